// The UnRAR library wrapper: opening, header records, entry operations, the
// one callback, the per-thread hook slots and the text conversions at the
// border. This is the only file that includes the library's header: it
// defines Windows type names (LONG, HANDLE, UINT ...) as macros on Linux.
#include "core/unrar/open_archive.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "core/os/os.h"
#include "core/utf8.h"
#include "core/volumes.h"

#include "core/os/windows_types.h"  // dll.hpp uses the Windows types without including them
#include <unrar/dll.hpp>

namespace quelva {

namespace {

// The library's volume-name buffer: NM wide characters in its sources (the
// Debian 6.2.6 library and the Windows build from the same source). An
// answer is written back only when it fits with its terminating NUL.
constexpr size_t kVolumeNameUnits = 2048;
// The name field of the header record (FileNameW), without a guaranteed NUL.
constexpr size_t kNameUnits = 1024;

// --- text at the border -------------------------------------------------------------

// The library's escape form of bytes it could not turn into wide
// characters (see os::library_wide_path).
constexpr wchar_t kEscapeMark = os::kWideEscapeMark;
constexpr wchar_t kEscapeBase = os::kWideEscapeBase;

// The library's wide text (up to a NUL or `max_units`) as UTF-8: UTF-16 on
// Windows, where an unpaired surrogate becomes U+FFFD; UTF-32 on Linux,
// where a value that is no code point does. On Linux the library turns the
// byte names of older archives into wide characters with the C library's
// locale; in the "C" locale every byte above 0x7F fails and comes back in
// its escape form, which is undone here: those bytes are the name's UTF-8
// (invalid sequences become U+FFFD).
std::string utf8_from_wide(const wchar_t* w, size_t max_units) {
  size_t n = 0;
  while (n < max_units && w[n] != 0) ++n;
  if constexpr (sizeof(wchar_t) == 2) {
    return utf16_to_string_lossy(std::u16string_view(reinterpret_cast<const char16_t*>(w), n));
  } else {
    const bool escaped = std::find(w, w + n, kEscapeMark) != w + n;
    std::string out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      const uint32_t u = static_cast<uint32_t>(w[i]);
      if (escaped && w[i] == kEscapeMark) continue;
      if (escaped && u >= kEscapeBase + 0x80 && u <= kEscapeBase + 0xFF) {
        out.push_back(static_cast<char>(u - kEscapeBase));
      } else {
        append_utf8(out, u);
      }
    }
    return escaped ? utf8_lossy(out) : out;
  }
}

// UTF-8 text in the library's wide characters. The result never needs more
// units than the input has bytes, so reserving that much first leaves no
// reallocated copy of a password behind.
std::wstring wide_from_utf8(std::string_view s) {
  std::wstring out;
  out.reserve(s.size());
  for (size_t i = 0, len = 0; i < s.size(); i += len) {
    const uint32_t cp = decode_utf8(s, i, len);
    if constexpr (sizeof(wchar_t) == 2) {
      char16_t units[2];
      for (size_t k = 0, n = utf16_units(cp, units); k < n; ++k) out.push_back(static_cast<wchar_t>(units[k]));
    } else {
      out.push_back(static_cast<wchar_t>(cp));
    }
  }
  return out;
}


// --- the hook slots ------------------------------------------------------------------

// Owned by the innermost guard of each kind on the thread (or null).
thread_local ScopedVolumeResolver::Slot* t_volume_slot = nullptr;
thread_local const UnrarDataHandler* t_data_handler = nullptr;
// A name that exists but cannot be opened would otherwise be offered
// forever: the same answer is given this many times in a row at most.
constexpr unsigned kMaxRepeatedAnswers = 1;

}  // namespace

// --- the archive state and the callback ---------------------------------------------

struct UnrarArchive::State {
  HANDLE handle = nullptr;
  uint32_t flags = 0;
  bool listed = false;  // list mode: the end or an error was reported, the listing is over
  std::optional<SecretText<wchar_t>> password;
  RARHeaderDataEx header{};  // zeroed once; the library fills it per header
  const UnrarBlockFn* consume = nullptr;  // during one entry operation

  ~State() {
    if (handle) RARCloseArchive(handle);
  }
};

namespace {

int answer_password(const UnrarArchive::State& st, wchar_t* buffer, size_t units) {
  if (!st.password || units == 0) return -1;
  const std::wstring& p = st.password->get();
  // The library keeps at most this much of any password.
  const size_t n = std::min(p.size(), units - 1);
  std::memcpy(buffer, p.data(), n * sizeof(wchar_t));
  buffer[n] = 0;
  return 0;
}

int on_data_block(const UnrarArchive::State& st, const uint8_t* data, size_t size) {
  if (st.consume && !(*st.consume)(data, size)) return -1;
  if (t_data_handler && *t_data_handler && !(*t_data_handler)(size)) return -1;
  return 0;
}

// The library calls this synchronously on the thread inside it. Nothing may
// leave it by exception: it would unwind through the library.
int CALLBACK unrar_callback(UINT msg, LPARAM user, LPARAM p1, LPARAM p2) {
  try {
    const auto* st = reinterpret_cast<const UnrarArchive::State*>(user);
    switch (msg) {
      case UCM_PROCESSDATA:
        return on_data_block(*st, reinterpret_cast<const uint8_t*>(p1), static_cast<size_t>(p2));
      case UCM_CHANGEVOLUMEW:
        if (p2 == RAR_VOL_NOTIFY) {
          if (t_volume_slot) t_volume_slot->repeats = 0;
          return 0;
        }
        return answer_volume_question(reinterpret_cast<wchar_t*>(p1), kVolumeNameUnits);
      case UCM_NEEDPASSWORDW:
        return answer_password(*st, reinterpret_cast<wchar_t*>(p1), static_cast<size_t>(p2));
      default:
        // The narrow volume and password messages follow an unanswered
        // wide one: nothing more to say.
        return 0;
    }
  } catch (...) {
    return -1;
  }
}

// Runs a library call; an exception it lets through (memory for a damaged
// header's fields) becomes a result code.
template <class F>
int guarded(F&& call) {
  try {
    return call();
  } catch (const std::bad_alloc&) {
    return static_cast<int>(UnrarError::kNoMemory);
  } catch (...) {
    return static_cast<int>(UnrarError::kUnknown);
  }
}

UnrarError failure(int code, uint8_t stage) { return UnrarError{static_cast<uint32_t>(code), stage}; }

UnrarResult<UnrarArchive> open_unrar(const UnrarOpenRequest& request, unsigned mode) {
  auto st = std::make_unique<UnrarArchive::State>();
  if (request.password) {
    const std::string& utf8 = request.password->get();
    if (utf8.find('\0') != std::string::npos) return UnrarError{UnrarError::kPasswordHasNul, UnrarError::Open};
    st->password.emplace(wide_from_utf8(utf8));
  }
  std::wstring name = os::library_wide_path(request.archive);
  RAROpenArchiveDataEx data{};
  data.ArcNameW = name.data();
  data.OpenMode = mode;
  // The callback is there from the start: the library asks for the password
  // while opening an archive whose headers are encrypted.
  data.Callback = unrar_callback;
  data.UserData = reinterpret_cast<LPARAM>(st.get());
  HANDLE handle = nullptr;
  const int thrown = guarded([&] {
    handle = RAROpenArchiveEx(&data);
    return 0;
  });
  if (thrown != 0) data.OpenResult = static_cast<unsigned>(thrown);
  st->handle = handle;  // closed by the state on every way out
  if (data.OpenResult != 0) return failure(static_cast<int>(data.OpenResult), UnrarError::Open);
  if (!handle) return UnrarError{UnrarError::kNoHandle, UnrarError::Open};
  st->flags = data.Flags;
  return UnrarArchive(std::move(st));
}

UnrarEntryHeader header_from_record(const RARHeaderDataEx& r, bool with_name) {
  UnrarEntryHeader h;
  if (with_name) h.name = utf8_from_wide(r.FileNameW, kNameUnits);
  h.unpacked_size = uint64_t(r.UnpSize) | (uint64_t(r.UnpSizeHigh) << 32);
  h.packed_size = uint64_t(r.PackSize) | (uint64_t(r.PackSizeHigh) << 32);
  h.mtime = uint64_t(r.MtimeLow) | (uint64_t(r.MtimeHigh) << 32);
  h.flags = r.Flags;
  h.crc = r.FileCRC;
  h.dos_time = r.FileTime;
  h.method = r.Method;
  h.attributes = r.FileAttr;
  h.redirection = r.RedirType;
  return h;
}

// One RARProcessFileW operation on the entry under the cursor. A failure
// closes the archive.
UnrarStatus process_entry(UnrarArchive& archive, int operation, const UnrarBlockFn* consume) {
  if (!archive.is_open()) return UnrarError{UnrarError::kClosed, UnrarError::Process};
  UnrarArchive::State& st = archive.state();
  st.consume = consume;
  const int code = guarded([&] { return RARProcessFileW(st.handle, operation, nullptr, nullptr); });
  st.consume = nullptr;
  if (code != 0) {
    archive.close();
    return failure(code, UnrarError::Process);
  }
  return {};
}

}  // namespace

// --- UnrarArchive --------------------------------------------------------------------

UnrarArchive::UnrarArchive(std::unique_ptr<State> state) : state_(std::move(state)) {}
UnrarArchive::UnrarArchive(UnrarArchive&&) noexcept = default;
UnrarArchive& UnrarArchive::operator=(UnrarArchive&&) noexcept = default;
UnrarArchive::~UnrarArchive() = default;

bool UnrarArchive::is_open() const { return state_ && state_->handle; }
uint32_t UnrarArchive::flags() const { return state_ ? state_->flags : 0; }

void UnrarArchive::close() {
  if (state_ && state_->handle) {
    RARCloseArchive(state_->handle);
    state_->handle = nullptr;
  }
  if (state_) state_->password.reset();  // wiped
}

// --- opening and operations ------------------------------------------------------------

UnrarOpenRequest unrar_request(const fs::path& archive, const Options& options) {
  UnrarOpenRequest r;
  r.archive = archive;
  if (options.password) r.password.emplace(std::string(*options.password));
  return r;
}

UnrarResult<UnrarArchive> open_rar_for_list(const UnrarOpenRequest& request) {
  return open_unrar(request, RAR_OM_LIST);
}

UnrarResult<UnrarArchive> open_rar_for_processing(const UnrarOpenRequest& request) {
  return open_unrar(request, RAR_OM_EXTRACT);
}

UnrarResult<std::optional<UnrarEntryHeader>> read_rar_header(UnrarArchive& archive, bool with_name) {
  if (!archive.is_open()) return UnrarError{UnrarError::kClosed, UnrarError::Read};
  UnrarArchive::State& st = archive.state();
  RARHeaderDataEx& r = st.header;
  // Offer no comment buffer and no link-target buffer.
  r.CmtBuf = nullptr;
  r.CmtBufSize = 0;
  r.RedirName = nullptr;
  r.RedirNameSize = 0;
  const int code = guarded([&] { return RARReadHeaderEx(st.handle, &r); });
  if (code == static_cast<int>(UnrarError::kEndArchive)) return std::optional<UnrarEntryHeader>();
  if (code != 0) return failure(code, UnrarError::Read);
  return std::optional<UnrarEntryHeader>(header_from_record(r, with_name));
}

std::string rar_header_name(UnrarArchive& archive) {
  if (!archive.is_open()) return {};
  return utf8_from_wide(archive.state().header.FileNameW, kNameUnits);
}

UnrarResult<std::optional<UnrarEntryHeader>> skip_rar_entry(UnrarArchive& archive) {
  if (!archive.is_open() || archive.state().listed) return std::optional<UnrarEntryHeader>();
  UnrarArchive::State& st = archive.state();
  auto header = read_rar_header(archive);
  if (!header || !*header) {
    st.listed = true;
    return header;
  }
  const int code = guarded([&] { return RARProcessFileW(st.handle, RAR_SKIP, nullptr, nullptr); });
  if (code != 0) {
    st.listed = true;
    return failure(code, UnrarError::Process);
  }
  return header;
}

UnrarStatus skip_rar_data(UnrarArchive& archive) { return process_entry(archive, RAR_SKIP, nullptr); }

UnrarStatus test_rar_entry(UnrarArchive& archive) { return process_entry(archive, RAR_TEST, nullptr); }

UnrarStatus stream_rar_entry(UnrarArchive& archive, const UnrarBlockFn& consume) {
  return process_entry(archive, RAR_TEST, &consume);
}

UnrarStatus read_rar_entry(UnrarArchive& archive, std::vector<uint8_t>& out, uint64_t limit) {
  uint64_t got = 0;
  bool too_long = false;
  const UnrarBlockFn append = [&](const uint8_t* data, size_t size) {
    if (size > limit - got) {
      too_long = true;
      return false;
    }
    if (got + size > out.size()) out.resize(static_cast<size_t>(got + size));
    std::memcpy(out.data() + got, data, size);
    got += size;
    return true;
  };
  UnrarStatus st = process_entry(archive, RAR_TEST, &append);
  if (!st) {
    if (too_long) return UnrarError{UnrarError::kBadData, UnrarError::Process};
    return st;
  }
  out.resize(static_cast<size_t>(got));
  return {};
}

// --- entry helpers -------------------------------------------------------------------------

std::optional<FileTime> rar_entry_time(const UnrarEntryHeader& h) {
  // From 1970-01-01 on, and t * 100 must fit in 64 bits (nanoseconds).
  constexpr uint64_t kFirst = 116444736000000000ull;
  constexpr uint64_t kLast = UINT64_MAX / 100;
  if (h.mtime != 0) {
    if (h.mtime >= kFirst && h.mtime <= kLast) return FileTime{h.mtime};
    return std::nullopt;
  }
  const uint32_t d = h.dos_time;
  return local_datetime_to_filetime(static_cast<uint16_t>((d >> 25) + 1980), (d >> 21) & 15, (d >> 16) & 31,
                                    (d >> 11) & 31, (d >> 5) & 63, (d & 31) * 2);
}

std::optional<ListEntry> rar_list_row(const UnrarEntryHeader& h) {
  if (h.is_continuation()) return std::nullopt;
  ListEntry row;
  row.name = h.name;
  row.size = h.unpacked_size;
  // The packed size of a file continued in the next volume is only this
  // volume's share; a folder's means nothing.
  if (!h.is_dir() && !h.continues()) row.packed = h.packed_size;
  row.modified = rar_entry_time(h);
  row.is_dir = h.is_dir();
  return row;
}

// --- hooks ----------------------------------------------------------------------------------

ScopedVolumeResolver::ScopedVolumeResolver(UnrarVolumeResolver resolver) : previous_(t_volume_slot) {
  slot_.resolver = std::move(resolver);
  t_volume_slot = &slot_;
}
ScopedVolumeResolver::~ScopedVolumeResolver() {
  t_volume_slot = previous_;
  // The outer guard's resolver is asked anew from here on.
  if (previous_) previous_->repeats = 0;
}

ScopedDataHandler::ScopedDataHandler(UnrarDataHandler handler)
    : handler_(std::move(handler)), previous_(t_data_handler) {
  t_data_handler = &handler_;
}
ScopedDataHandler::~ScopedDataHandler() { t_data_handler = previous_; }

namespace {

// The part of that name beside the first volume, when the library asks for
// it somewhere else.
std::optional<fs::path> beside_first(VolumeSearch& search, const fs::path& first_volume, const fs::path& missing) {
  const fs::path home = first_volume.parent_path();
  if (missing.parent_path() == home) return std::nullopt;
  return find_volume(search, home / missing.filename());
}

}  // namespace

UnrarVolumeResolver volume_hook(const Options& options, const fs::path& first_volume) {
  return [volumes = options.volumes, first_volume](const fs::path& missing) -> std::optional<fs::path> {
    if (auto found = beside_first(*volumes.search, first_volume, missing)) return found;
    return locate_next_volume(volumes, missing);
  };
}

UnrarVolumeResolver volume_probe(const Options& options, const fs::path& first_volume, bool* missing) {
  return [search = options.volumes.search, first_volume, missing](const fs::path& wanted) {
    std::optional<fs::path> found = beside_first(*search, first_volume, wanted);
    if (!found) found = find_volume(*search, wanted);
    if (!found) *missing = true;
    return found;
  };
}

size_t unrar_volume_name_units() { return kVolumeNameUnits; }

int answer_volume_question(wchar_t* buffer, size_t units) {
  ScopedVolumeResolver::Slot* slot = t_volume_slot;
  if (!slot || !slot->resolver || units == 0) return -1;
  size_t n = 0;
  while (n < units && buffer[n] != 0) ++n;
  const std::wstring asked(buffer, n);
  std::optional<fs::path> answer = slot->resolver(os::path_from_library_wide(asked));
  if (!answer) return -1;
  const std::wstring wide = os::library_wide_path(*answer);
  if (wide.size() >= units || wide.find(L'\0') != std::wstring::npos) return -1;
  // The same name as the one the library just failed to open: once more
  // (it may have appeared meanwhile), then no more.
  if (wide == asked) {
    if (slot->repeated_answer == wide && slot->repeats >= kMaxRepeatedAnswers) return -1;
    if (slot->repeated_answer != wide) slot->repeats = 0;
    slot->repeated_answer = wide;
    ++slot->repeats;
  }
  std::memcpy(buffer, wide.data(), wide.size() * sizeof(wchar_t));
  buffer[wide.size()] = 0;
  return 0;
}

}  // namespace quelva
