// CoreError: construction, texts, cause chain and the classification rules
// (data errors become Damaged, or WrongPassword when a password was in use).
#include "core/error.h"

#include <cstdio>

#include "core/os/os.h"
#include "core/utf8.h"

namespace quelva {

// --- wrapped errors' texts -------------------------------------------------------

std::string ZipError::text() const {
  // `kind` decides which other field counts: `io` for Io, `message` for the two archive kinds,
  // `method` for UnsupportedMethod. The remaining kinds have fixed texts and ignore all three.
  switch (kind) {
    case Kind::Io: return "i/o error: " + io.text();
    case Kind::InvalidArchive: return "invalid Zip archive: " + message;
    case Kind::UnsupportedArchive: return "unsupported Zip archive: " + message;
    case Kind::PasswordRequired: return "unsupported Zip archive: Password required to decrypt file";
    case Kind::FileNotFound: return "specified file not found in archive";
    case Kind::InvalidPassword: return "provided password is incorrect";
    case Kind::UnsupportedMethod: return "compression method not supported: " + std::to_string(method);
  }
  return "invalid Zip archive: " + message;
}

// The same code can mean different things at different moments, so `stage` picks the wording for
// bad data, unknown formats and failed opens. An error built with the wrong stage still gives a
// text, but a misleading one.
std::string UnrarError::text() const {
  switch (code) {
    case kSuccess: return "Success";
    case kEndArchive: return "Archive end";
    case kNoMemory: return "Not enough memory";
    case kBadData:
      if (stage == Open) return "Archive header damaged";
      if (stage == Read) return "File header damaged";
      return "File CRC error";
    case kBadArchive: return "Not a RAR archive";
    case kUnknownFormat: return stage == Open ? "Unknown encryption" : "Unknown archive format";
    // While an entry is being processed the archive itself is already open, so a failed open at
    // that stage concerns the next volume.
    case kOpen: return stage == Process ? "Could not open next volume" : "Could not open archive";
    case kCreate: return "Could not create file";
    case kClose: return "Could not close file";
    case kRead: return "Read error";
    case kWrite: return "Write error";
    case kSmallBuffer: return "Archive comment was truncated to fit to buffer";
    case kUnknown: return "Unknown error";
    case kMissingPassword: return "Password for encrypted archive not specified";
    case kReference: return "Cannot open file source for reference record";
    case kBadPassword: return "Wrong password was specified";
    case kNoHandle: return "The library opened no archive and reported no error";
    case kPasswordHasNul: return "The password contains a NUL character";
    case kClosed: return "The archive was closed after an earlier error";
    default: return "Unknown result code " + std::to_string(code);
  }
}

// --- construction ------------------------------------------------------------------

#define QV_CORE_ERROR_BUILDER(kind_name) \
  CoreError e;                           \
  e.kind_ = CoreErrorKind::kind_name

// The macro declares the local `e` and sets its kind; each builder then fills only the fields that
// kind uses. Readers must therefore look at the kind before they trust a path, name or wrapped
// error.
CoreError CoreError::io_at(const std::filesystem::path& path, IoError source) {
  QV_CORE_ERROR_BUILDER(Io);
  e.path_ = path;
  e.io_ = std::move(source);
  return e;
}
CoreError CoreError::raw_io(IoError err) {
  QV_CORE_ERROR_BUILDER(RawIo);
  e.io_ = std::move(err);
  return e;
}
CoreError CoreError::zip(ZipError err) {
  QV_CORE_ERROR_BUILDER(Zip);
  e.zip_ = std::move(err);
  return e;
}
CoreError CoreError::rar(UnrarError err) {
  QV_CORE_ERROR_BUILDER(Rar);
  e.rar_ = std::move(err);
  return e;
}
CoreError CoreError::unknown_format() {
  QV_CORE_ERROR_BUILDER(UnknownFormat);
  return e;
}
CoreError CoreError::unsafe_path(std::string name) {
  QV_CORE_ERROR_BUILDER(UnsafePath);
  e.name_ = std::move(name);
  return e;
}
CoreError CoreError::cancelled() {
  QV_CORE_ERROR_BUILDER(Cancelled);
  return e;
}
CoreError CoreError::password_required() {
  QV_CORE_ERROR_BUILDER(PasswordRequired);
  return e;
}
CoreError CoreError::wrong_password() {
  QV_CORE_ERROR_BUILDER(WrongPassword);
  return e;
}
CoreError CoreError::damaged(std::string name) {
  QV_CORE_ERROR_BUILDER(Damaged);
  e.name_ = std::move(name);
  return e;
}
// `name_` holds the damaged entry and `path_` the volume it was found in. The full path is kept
// here; `format_core_error` shortens it to the file name, while `debug_core_error` prints it
// whole.
CoreError CoreError::damaged_in(std::string name, std::filesystem::path part) {
  QV_CORE_ERROR_BUILDER(DamagedIn);
  e.name_ = std::move(name);
  e.path_ = std::move(part);
  return e;
}
CoreError CoreError::missing_volume(std::filesystem::path part) {
  QV_CORE_ERROR_BUILDER(MissingVolume);
  e.path_ = std::move(part);
  return e;
}
// The feature text travels in `name_`, the field other kinds use for an entry name, so `name()`
// means something different for this kind.
CoreError CoreError::unsupported(std::string feature) {
  QV_CORE_ERROR_BUILDER(Unsupported);
  e.name_ = std::move(feature);
  return e;
}

#undef QV_CORE_ERROR_BUILDER

// The test that `password_error` and `entry_error` build on: true only for errors saying that the
// bytes themselves are bad. Damaged and WrongPassword answer false, so an error that has been
// classified once is not classified again.
bool CoreError::is_data_error() const {
  switch (kind_) {
    case CoreErrorKind::Io:
    // Other I/O kinds, such as UnexpectedEof or PermissionDenied, do not count, so they keep their
    // own text instead of being reported as damage.
    case CoreErrorKind::RawIo: return io_.kind() == IoKind::InvalidData;
    case CoreErrorKind::Zip: return zip_.kind == ZipError::Kind::InvalidArchive;
    // The stage is not looked at: a damaged archive header, a damaged file header and a failed CRC
    // all count.
    case CoreErrorKind::Rar: return rar_.code == UnrarError::kBadData;
    default: return false;
  }
}

// --- texts ----------------------------------------------------------------------------

namespace {

// Control characters and other code points that have no visible form.
bool printable(uint32_t cp) {
  // The C0 controls, DEL and the C1 controls; the plain blank, 0x20, passes.
  if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) return false;
  // Soft hyphen, zero-width characters, line and paragraph separators, direction marks and the
  // byte order mark. Shown raw, they could hide or reorder parts of a quoted name.
  if (cp == 0xAD || (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E) ||
      (cp >= 0x2060 && cp <= 0x206F) || cp == 0xFEFF)
    return false;
  // Surrogates, the private use area U+E000 to U+F8FF, and values beyond the last code point.
  if ((cp >= 0xD800 && cp <= 0xDFFF) || (cp >= 0xE000 && cp <= 0xF8FF) || cp > 0x10FFFF) return false;
  // The mask drops the plane number and the lowest bit, which catches the last two code points of
  // every plane: 0x1FFFF & 0xFFFE gives 0xFFFE, as does 0x1FFFE.
  if ((cp & 0xFFFE) == 0xFFFE) return false;
  return true;
}

std::string hex(uint32_t v) {
  // A 32-bit value needs at most 8 hex digits and the closing NUL, so 16 bytes are enough.
  char buf[16];
  std::snprintf(buf, sizeof buf, "%x", v);
  return buf;
}

std::string path_text(const std::filesystem::path& p) { return os::path_to_utf8(p); }

std::string io_debug(const IoError& e) {
  std::string kind;
  switch (e.kind()) {
    case IoKind::NotFound: kind = "NotFound"; break;
    case IoKind::PermissionDenied: kind = "PermissionDenied"; break;
    case IoKind::AlreadyExists: kind = "AlreadyExists"; break;
    case IoKind::InvalidData: kind = "InvalidData"; break;
    case IoKind::InvalidInput: kind = "InvalidInput"; break;
    case IoKind::UnexpectedEof: kind = "UnexpectedEof"; break;
    case IoKind::Interrupted: kind = "Interrupted"; break;
    case IoKind::WriteZero: kind = "WriteZero"; break;
    case IoKind::Unsupported: kind = "Unsupported"; break;
    case IoKind::OutOfMemory: kind = "OutOfMemory"; break;
    case IoKind::Other: kind = "Other"; break;
  }
  // With a system code the message is looked up from the code itself; without one, the error's own
  // text is all there is to show.
  if (e.os_code())
    return "Os { code: " + std::to_string(*e.os_code()) + ", kind: " + kind + ", message: " +
           quote_literal(os_error_message(*e.os_code())) + " }";
  return "Custom { kind: " + kind + ", error: " + quote_literal(e.text()) + " }";
}

}  // namespace

std::string quote_literal(const std::string& s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    size_t len;
    const uint32_t cp = decode_utf8(s, i, len);
    switch (cp) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case 0: out += "\\0"; break;
      default:
        // Copies the original bytes rather than encoding `cp` again.
        if (printable(cp)) out.append(s, i, len);
        else out += "\\u{" + hex(cp) + "}";
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string format_core_error(const CoreError& e) {
  switch (e.kind()) {
    case CoreErrorKind::Io: return path_text(e.path()) + ": " + e.io().text();
    case CoreErrorKind::RawIo: return e.io().text();
    case CoreErrorKind::Zip: return "zip: " + e.zip_error().text();
    case CoreErrorKind::Rar: return "rar: " + e.rar_error().text();
    case CoreErrorKind::UnknownFormat: return "unrecognized archive format";
    case CoreErrorKind::UnsafePath: return "unsafe path in archive: " + quote_literal(e.name());
    case CoreErrorKind::Cancelled: return "cancelled";
    case CoreErrorKind::PasswordRequired: return "the archive is encrypted; a password is required";
    case CoreErrorKind::WrongPassword: return "wrong password";
    case CoreErrorKind::Damaged:
      return "\"" + e.name() + "\" is damaged (checksum mismatch); the archive is corrupt or incomplete";
    case CoreErrorKind::DamagedIn:
      // Only the file name of the part is shown: /data/set.part2.rar reads as set.part2.rar.
      return "\"" + e.name() + "\" is damaged (checksum mismatch) in " + path_text(e.path().filename()) +
             "; download or copy that part again";
    case CoreErrorKind::MissingVolume: return "missing part: " + path_text(e.path());
    case CoreErrorKind::Unsupported: return "not supported: " + e.name();
  }
  return "cancelled";
}

// Shows the structure of the error, with the kind's name around its fields, where
// `format_core_error` gives a sentence. Strings go through `quote_literal`, so a name with quotes
// or line breaks stays on one line: Damaged("a\nb").
std::string debug_core_error(const CoreError& e) {
  switch (e.kind()) {
    case CoreErrorKind::Io:
      return "Io { path: " + quote_literal(path_text(e.path())) + ", source: " + io_debug(e.io()) + " }";
    case CoreErrorKind::RawIo: return "RawIo(" + io_debug(e.io()) + ")";
    case CoreErrorKind::Zip: return "Zip(" + quote_literal(e.zip_error().text()) + ")";
    case CoreErrorKind::Rar:
      return "Rar(UnrarError { code: " + std::to_string(e.rar_error().code) +
             ", stage: " + std::to_string(e.rar_error().stage) + " })";
    case CoreErrorKind::UnknownFormat: return "UnknownFormat";
    case CoreErrorKind::UnsafePath: return "UnsafePath(" + quote_literal(e.name()) + ")";
    case CoreErrorKind::Cancelled: return "Cancelled";
    case CoreErrorKind::PasswordRequired: return "PasswordRequired";
    case CoreErrorKind::WrongPassword: return "WrongPassword";
    case CoreErrorKind::Damaged: return "Damaged(" + quote_literal(e.name()) + ")";
    case CoreErrorKind::DamagedIn:
      return "DamagedIn { name: " + quote_literal(e.name()) + ", part: " + quote_literal(path_text(e.path())) + " }";
    case CoreErrorKind::MissingVolume: return "MissingVolume(" + quote_literal(path_text(e.path())) + ")";
    case CoreErrorKind::Unsupported: return "Unsupported(" + quote_literal(e.name()) + ")";
  }
  return "Cancelled";
}

// The texts beneath the error's own message, outermost first. A ZIP error that wraps an I/O error
// gives two entries: "i/o error: X", then "X".
std::vector<std::string> error_causes(const CoreError& e) {
  std::vector<std::string> out;
  switch (e.kind()) {
    case CoreErrorKind::Io:
      // The source; an I/O error's own cause is that of a wrapped value,
      // and the I/O errors here wrap only other I/O errors, which have none.
      out.push_back(e.io().text());
      break;
    case CoreErrorKind::Zip:
      out.push_back(e.zip_error().text());
      if (e.zip_error().kind == ZipError::Kind::Io) out.push_back(e.zip_error().io.text());
      break;
    case CoreErrorKind::Rar: out.push_back(e.rar_error().text()); break;
    // RawIo has no entry because its message already is the I/O error's text; listing it would say
    // the same thing twice.
    default: break;
  }
  return out;
}

// --- classification -----------------------------------------------------------------

CoreError password_error(CoreError e, bool password_in_use) {
  // Decrypting with a wrong key yields garbage that tends to show up as bad data, so with a
  // password in use the password is blamed first. Without one, the error passes through unchanged.
  if (password_in_use && e.is_data_error()) return CoreError::wrong_password();
  return e;
}

// The password rule has to run first: once an error is Damaged it is no longer a data error, and a
// wrong password would be reported as corruption. A RAR CRC failure becomes WrongPassword with a
// password in use, and Damaged with the entry's name without one. Errors that are not data errors
// come back as they were, without the name.
CoreError entry_error(CoreError e, const std::string& entry_name, bool password_in_use) {
  CoreError classified = password_error(std::move(e), password_in_use);
  if (classified.is_data_error()) return CoreError::damaged(entry_name);
  return classified;
}

// Handles the cases where the ZIP or RAR layer itself reports a password problem, while
// `password_error` infers one from bad data. Both layers' reports end in the same two kinds, so
// callers need not know the format. Anything else is returned unchanged, kBadData included.
CoreError map_password_error(CoreError e) {
  if (e.is(CoreErrorKind::Zip)) {
    const ZipError& z = e.zip_error();
    if (z.kind == ZipError::Kind::PasswordRequired) return CoreError::password_required();
    if (z.kind == ZipError::Kind::InvalidPassword) return CoreError::wrong_password();
  }
  if (e.is(CoreErrorKind::Rar)) {
    if (e.rar_error().code == UnrarError::kMissingPassword) return CoreError::password_required();
    if (e.rar_error().code == UnrarError::kBadPassword) return CoreError::wrong_password();
  }
  return e;
}

}  // namespace quelva
