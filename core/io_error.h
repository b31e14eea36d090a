// IoError: the platform's I/O error value. It has a kind and one of four
// forms: an operating-system error code, a bare kind, a kind with a fixed
// message, or a kind that wraps another error.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/result.h"

namespace quelva {

enum class IoKind : uint8_t {
  Other,
  NotFound,
  PermissionDenied,
  AlreadyExists,
  InvalidData,
  InvalidInput,
  UnexpectedEof,
  Interrupted,
  WriteZero,
  Unsupported,
  OutOfMemory,
};

class IoError {
 public:
  IoError() = default;

  // An operating-system error: errno on POSIX, GetLastError() on Windows.
  static IoError from_os(int code);
  // The calling thread's last operating-system error.
  static IoError last_os_error();
  static IoError from_kind(IoKind kind);
  static IoError with_message(IoKind kind, std::string message);
  // Wraps another error; the text is the wrapped error's text.
  static IoError wrapping(IoKind kind, IoError inner);

  IoKind kind() const { return kind_; }
  std::optional<int> os_code() const { return os_code_; }
  // The text shown to users: "<system message> (os error N)" for an OS
  // error, else the message, else the kind's own description.
  std::string text() const;
  // The wrapped error, for a wrapping error; else null.
  const IoError* inner() const { return inner_.get(); }

  // The common readers' errors.
  static IoError unexpected_eof() { return with_message(IoKind::UnexpectedEof, "unexpected end of file"); }
  static IoError fill_whole_buffer() {
    return with_message(IoKind::UnexpectedEof, "failed to fill whole buffer");
  }
  static IoError invalid_data(std::string message) {
    return with_message(IoKind::InvalidData, std::move(message));
  }
  static IoError cancelled() { return with_message(IoKind::Other, "cancelled"); }

 private:
  IoKind kind_ = IoKind::Other;
  std::optional<int> os_code_;
  std::string message_;
  std::shared_ptr<const IoError> inner_;
};

// The system's message for an operating-system code (defined by the OS layer).
std::string os_error_message(int code);

// Description of a bare kind, e.g. "entity not found", "unexpected end of file".
const char* io_kind_text(IoKind kind);

template <class T>
using IoResult = Result<T, IoError>;

}  // namespace quelva
