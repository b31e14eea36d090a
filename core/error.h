// CoreError: the one error type of the archive engine, with its texts, its
// cause chain and the classification rules the format drivers share.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/io_error.h"
#include "core/result.h"

namespace quelva {

// An error of the ZIP archive reader. PasswordRequired is an unsupported
// archive to its text ("unsupported Zip archive: Password required to
// decrypt file") but a kind of its own, so that nothing decides by the text.
struct ZipError {
  enum class Kind : uint8_t {
    Io,
    InvalidArchive,
    UnsupportedArchive,
    PasswordRequired,
    FileNotFound,
    InvalidPassword,
    UnsupportedMethod
  };
  Kind kind = Kind::InvalidArchive;
  IoError io;           // Kind::Io
  std::string message;  // InvalidArchive, UnsupportedArchive
  uint16_t method = 0;  // UnsupportedMethod

  static ZipError from_io(IoError e) { return {Kind::Io, std::move(e), {}, 0}; }
  static ZipError invalid(std::string m) { return {Kind::InvalidArchive, {}, std::move(m), 0}; }
  static ZipError unsupported(std::string m) { return {Kind::UnsupportedArchive, {}, std::move(m), 0}; }
  static ZipError password_required() { return {Kind::PasswordRequired, {}, {}, 0}; }
  static ZipError not_found() { return {Kind::FileNotFound, {}, {}, 0}; }
  static ZipError invalid_password() { return {Kind::InvalidPassword, {}, {}, 0}; }
  static ZipError unsupported_method(uint16_t m) { return {Kind::UnsupportedMethod, {}, {}, m}; }
  std::string text() const;
};

// The UnRAR library's result code and the stage at which it came.
struct UnrarError {
  // The library's result codes.
  enum Code : uint32_t {
    kSuccess = 0,
    kEndArchive = 10,
    kNoMemory = 11,
    kBadData = 12,  // damaged headers or data, or a CRC mismatch
    kBadArchive = 13,
    kUnknownFormat = 14,
    kOpen = 15,
    kCreate = 16,
    kClose = 17,
    kRead = 18,
    kWrite = 19,
    kSmallBuffer = 20,
    kUnknown = 21,
    kMissingPassword = 22,
    kReference = 23,
    kBadPassword = 24,
    // Failures of the program's wrapper around the library, numbered
    // outside the library's range.
    kNoHandle = 0x10000,        // the library returned no handle and no error
    kPasswordHasNul = 0x10001,  // a password with a NUL cannot be handed over
    kClosed = 0x10002,          // an operation after a failure closed the archive
  };
  enum Stage : uint8_t { Open = 0, Read = 1, Process = 2 };
  uint32_t code = kSuccess;
  uint8_t stage = Open;
  std::string text() const;
};

enum class CoreErrorKind : uint8_t {
  Io,
  RawIo,
  Zip,
  Rar,
  UnknownFormat,
  UnsafePath,
  Cancelled,
  PasswordRequired,
  WrongPassword,
  Damaged,
  DamagedIn,
  MissingVolume,
  Unsupported,
};

class CoreError {
 public:
  static CoreError io_at(const std::filesystem::path& path, IoError source);
  static CoreError raw_io(IoError e);
  static CoreError zip(ZipError e);
  static CoreError rar(UnrarError e);
  static CoreError unknown_format();
  static CoreError unsafe_path(std::string name);
  static CoreError cancelled();
  static CoreError password_required();
  static CoreError wrong_password();
  static CoreError damaged(std::string name);
  static CoreError damaged_in(std::string name, std::filesystem::path part);
  static CoreError missing_volume(std::filesystem::path part);
  static CoreError unsupported(std::string feature);

  CoreErrorKind kind() const { return kind_; }
  // Io, DamagedIn (the part), MissingVolume.
  const std::filesystem::path& path() const { return path_; }
  // Io (its source) and RawIo.
  const IoError& io() const { return io_; }
  // UnsafePath and Damaged (the entry name), DamagedIn (the name), Unsupported.
  const std::string& name() const { return name_; }
  const ZipError& zip_error() const { return zip_; }
  const UnrarError& rar_error() const { return rar_; }

  bool is(CoreErrorKind k) const { return kind_ == k; }
  // An invalid-data I/O error, the ZIP reader's invalid archive, or UnRAR's
  // bad-data code 12.
  bool is_data_error() const;

 private:
  CoreErrorKind kind_ = CoreErrorKind::Cancelled;
  std::filesystem::path path_;
  IoError io_;
  std::string name_;
  ZipError zip_;
  UnrarError rar_;
};

// The text users see, e.g. "wrong password".
std::string format_core_error(const CoreError& e);
// The diagnostic form, e.g. Io { path: "x", source: ... } or Damaged("a.txt").
std::string debug_core_error(const CoreError& e);
// Texts of the causes below `e`, outermost first; empty when it has none.
std::vector<std::string> error_causes(const CoreError& e);

CoreError password_error(CoreError e, bool password_in_use);
CoreError entry_error(CoreError e, const std::string& entry_name, bool password_in_use);
CoreError map_password_error(CoreError e);

// Quotes a name the way the diagnostic and UnsafePath texts show it.
std::string quote_literal(const std::string& s);

template <class T>
using CoreResult = Result<T, CoreError>;
using Status = Result<void, CoreError>;

}  // namespace quelva
