/*
 * Builds I/O error values from a kind plus an optional message or wrapped error, and picks the one
 * text that describes each.
 */
#include "core/io_error.h"

namespace quelva {

IoError IoError::from_kind(IoKind kind) {
  IoError e;
  e.kind_ = kind;
  return e;
}

IoError IoError::with_message(IoKind kind, std::string message) {
  IoError e;
  e.kind_ = kind;
  e.message_ = std::move(message);
  return e;
}

IoError IoError::wrapping(IoKind kind, IoError inner) {
  IoError e;
  e.kind_ = kind;
  // Copies of the outer error share this one immutable inner error.
  e.inner_ = std::make_shared<const IoError>(std::move(inner));
  return e;
}

const char* io_kind_text(IoKind kind) {
  switch (kind) {
    case IoKind::NotFound: return "entity not found";
    case IoKind::PermissionDenied: return "permission denied";
    case IoKind::AlreadyExists: return "entity already exists";
    case IoKind::InvalidData: return "invalid data";
    case IoKind::InvalidInput: return "invalid input parameter";
    case IoKind::UnexpectedEof: return "unexpected end of file";
    case IoKind::Interrupted: return "operation interrupted";
    case IoKind::WriteZero: return "write zero";
    case IoKind::Unsupported: return "unsupported";
    case IoKind::OutOfMemory: return "out of memory";
    case IoKind::Other: break;
  }
  return "other error";
}

std::string IoError::text() const {
  // First match wins: wrapping(InvalidData, unexpected_eof()) reads "unexpected end of file",
  // although kind() stays InvalidData. An empty message counts as none and falls through to the
  // kind's description.
  if (os_code_) return os_error_message(*os_code_) + " (os error " + std::to_string(*os_code_) + ")";
  if (inner_) return inner_->text();
  if (!message_.empty()) return message_;
  return io_kind_text(kind_);
}

}  // namespace quelva
