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

// An error of the ZIP archive reader.
struct ZipError {
  enum class Kind : uint8_t { Io, InvalidArchive, UnsupportedArchive, FileNotFound, InvalidPassword, UnsupportedMethod };
  Kind kind = Kind::InvalidArchive;
  IoError io;           // Kind::Io
  std::string message;  // InvalidArchive, UnsupportedArchive
  uint16_t method = 0;  // UnsupportedMethod

  static ZipError from_io(IoError e) { return {Kind::Io, std::move(e), {}, 0}; }
  static ZipError invalid(std::string m) { return {Kind::InvalidArchive, {}, std::move(m), 0}; }
  static ZipError unsupported(std::string m) { return {Kind::UnsupportedArchive, {}, std::move(m), 0}; }
  static ZipError not_found() { return {Kind::FileNotFound, {}, {}, 0}; }
  static ZipError invalid_password() { return {Kind::InvalidPassword, {}, {}, 0}; }
  static ZipError unsupported_method(uint16_t m) { return {Kind::UnsupportedMethod, {}, {}, m}; }
  std::string text() const;
};

// The UnRAR library's result codes, and failures of the program's wrapper
// around it, numbered outside the library's range.
namespace unrar_code {
constexpr uint32_t kSuccess = 0;
constexpr uint32_t kEndArchive = 10;
constexpr uint32_t kNoMemory = 11;
constexpr uint32_t kBadData = 12;
constexpr uint32_t kBadArchive = 13;
constexpr uint32_t kUnknownFormat = 14;
constexpr uint32_t kEOpen = 15;
constexpr uint32_t kECreate = 16;
constexpr uint32_t kEClose = 17;
constexpr uint32_t kERead = 18;
constexpr uint32_t kEWrite = 19;
constexpr uint32_t kSmallBuf = 20;
constexpr uint32_t kUnknown = 21;  // also: a callback stopped the operation
constexpr uint32_t kMissingPassword = 22;
constexpr uint32_t kEReference = 23;
constexpr uint32_t kBadPassword = 24;
// The library returned no handle and no error.
constexpr uint32_t kNoHandle = 0x10000;
// A password with a NUL character cannot be handed to the library.
constexpr uint32_t kPasswordHasNul = 0x10001;
// An operation on an archive that an earlier failure closed.
constexpr uint32_t kClosed = 0x10002;
}  // namespace unrar_code

// The UnRAR library's result code and the stage at which it came.
struct UnrarError {
  enum Stage : uint8_t { Open = 0, Read = 1, Process = 2 };
  uint32_t code = 0;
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
