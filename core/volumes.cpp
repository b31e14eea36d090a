/*
 * Turns an archive path into an input whose format is told from its bytes, and supplies the
 * readers and volume lookups behind it. open_input first settles which file or parts to read, then
 * examines the head, and turns to the end of the input when the head settles nothing. Joined parts
 * are read through spans that record where each part begins, while each reader holds its own
 * position. Volume lookups share one VolumeSearch, whose folder and missing lists are used under
 * its mutex. After a failed RAR run, explain_failure uses that missing list and the files on disk
 * to name an absent volume.
 */
#include "core/volumes.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>

#include "core/rar5/header.h"

namespace quelva {

namespace {

bool is_ascii_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Decimal digits to a 64-bit number; nothing when it does not fit.
std::optional<uint64_t> parse_u64(std::string_view s) {
  if (!is_ascii_digits(s)) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests v * 10 + d <= UINT64_MAX without computing it, since the product itself could wrap.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Changes single ASCII bytes only, so the length stays the same. rar_volume_set relies on this
// when it cuts the original name at offsets found in the lowered one.
std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

// n in decimal, zero-padded to `width` digits; longer numbers in full.
std::string zero_padded(uint64_t n, unsigned width) {
  std::string digits = std::to_string(n);
  if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
  return digits;
}

// A bare file name has an empty parent; "." gives list_dir and the folder list a real folder to
// work with.
fs::path folder_of(const fs::path& path) {
  fs::path parent = path.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

// A part on disk: a regular file (links followed) of at least `min_len`
// bytes. Only regular files: a FIFO or device named like a part would block
// or never end.
bool is_usable_part(const fs::path& path, uint64_t min_len) {
  auto info = os::stat(path, /*follow=*/true);
  return info.ok() && info->type == os::FileType::Regular && info->size >= min_len;
}

// Paths are compared as written, so two spellings of one folder are both kept. Callers hold the
// search mutex.
void add_folder_once(std::vector<fs::path>& folders, const fs::path& folder) {
  if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(folder);
}

// A sequential reader over an archive file.
class FileReader final : public ByteReader {
 public:
  explicit FileReader(os::File file) : file_(std::move(file)) {}
  IoResult<size_t> read(uint8_t* buf, size_t n) override { return file_.read(buf, n); }

 private:
  os::File file_;
};

const char* const kRarInParts = "a RAR archive split into .001/.002 files; join the parts into one file first";

// Numbered-part discovery for a path whose extension is `width` digits.
CoreResult<Input> open_numbered_parts(const fs::path& path, unsigned width, const Options& options) {
  auto name = file_name_utf8(path);
  std::string stem;
  if (name) stem = name->substr(0, name->rfind('.'));

  // The highest number among siblings named exactly stem + '.' + width digits.
  uint64_t count = 1;
  if (auto entries = os::list_dir(folder_of(path)); entries.ok()) {
    for (const fs::path& entry : *entries) {
      auto entry_name = file_name_utf8(entry);
      // The exact length keeps other widths out: for data.zip.001, data.zip.0001 is not counted as
      // a sibling.
      if (!entry_name || entry_name->size() != stem.size() + 1 + width) continue;
      if (!starts_with(*entry_name, stem) || (*entry_name)[stem.size()] != '.') continue;
      auto n = parse_u64(std::string_view(*entry_name).substr(stem.size() + 1));
      if (n && *n > count) count = *n;
    }
  }

  std::vector<fs::path> parts;
  // Up to `count` a gap is an error: with .001 and .003 in the folder, .002 must be located or the
  // open fails. Past `count` the lookup asks nobody, and the first part not found ends the set.
  // This picks up later parts that lie in the extra folders.
  for (uint64_t n = 1;; ++n) {
    fs::path candidate = path;
    candidate.replace_extension(os::path_from_utf8("." + zero_padded(n, width)));
    if (n <= count) {
      auto located = locate_next_volume(options.volumes, candidate);
      if (!located) return CoreError::missing_volume(candidate);
      parts.push_back(std::move(*located));
    } else {
      auto found = find_volume(*options.volumes.search, candidate);
      if (!found) break;
      parts.push_back(std::move(*found));
    }
  }

  auto set = std::make_shared<VolumeSet>();
  uint64_t total = 0;
  for (const fs::path& part : parts) {
    auto file = os::File::open_read(part);
    if (!file) return CoreError::io_at(part, std::move(file).error());
    auto len = file->size();
    if (!len) return CoreError::io_at(part, std::move(len).error());
    // Compared before adding, so the running total cannot wrap and the span starts stay in
    // ascending order, which the binary searches in the readers need.
    if (*len > UINT64_MAX - total) return CoreError::io_at(part, IoError::invalid_data("parts too large"));
    // `total` still holds the sum of the earlier parts, which is this part's start. Lengths 100, 0
    // and 50 give starts 0, 100 and 100.
    set->spans.push_back(VolumeSpan{std::move(*file), total, *len});
    total += *len;
  }

  Input input;
  input.path = parts.front();
  input.name_path = parts.front();
  // Drops only the number: data.zip.001 becomes data.zip, from which output names can be derived.
  input.name_path.replace_extension();
  input.volumes.emplace(std::shared_ptr<const VolumeSet>(std::move(set)), total, 0);
  return input;
}

}  // namespace

// ---------------------------------------------------------------------------
// Byte sources.

IoResult<void> read_whole_at(const VolumeSet& set, uint64_t end, uint64_t offset, uint8_t* buf, size_t len) {
  // Each round reads from one part. With parts of 100 and 50 bytes, 30 bytes at offset 90 become
  // 10 from the first part and 20 from the start of the second. After a failure the buffer may be
  // partly filled.
  while (len > 0) {
    if (offset >= end) return IoError::unexpected_eof();
    // The last span starting at or before `offset`; empty spans share their
    // start with the next span, which wins.
    auto it = std::upper_bound(set.spans.begin(), set.spans.end(), offset,
                               [](uint64_t off, const VolumeSpan& s) { return off < s.start; });
    if (it == set.spans.begin()) return IoError::unexpected_eof();
    const VolumeSpan& span = *(it - 1);
    uint64_t in_span = offset - span.start;
    // Reached when `end` lies beyond the last span. Without this test, the subtraction below would
    // give zero or wrap around.
    if (in_span >= span.len) return IoError::unexpected_eof();
    size_t piece = static_cast<size_t>(std::min<uint64_t>(len, span.len - in_span));
    QV_TRY(span.file.read_exact_at(in_span, buf, piece));
    offset += piece;
    buf += piece;
    len -= piece;
  }
  return {};
}

// Returns 0 only at the end or for an empty request; at a part boundary it returns a short count
// instead. At position 90 of a 100-byte part, a request for 4096 bytes gives 10, and the next call
// goes on in the following part. Callers that need a full buffer must loop.
IoResult<size_t> VolumeReader::read(uint8_t* buf, size_t n) {
  if (position_ >= end_ || n == 0) return size_t{0};
  const auto& spans = set_->spans;
  auto it = std::upper_bound(spans.begin(), spans.end(), position_,
                             [](uint64_t off, const VolumeSpan& s) { return off < s.start; });
  if (it == spans.begin()) return IoError::unexpected_eof();
  const VolumeSpan& span = *(it - 1);
  uint64_t left_in_span = span.start + span.len - position_;
  size_t want = static_cast<size_t>(std::min<uint64_t>({n, left_in_span, end_ - position_}));
  QV_TRY(read_whole_at(*set_, end_, position_, buf, want));
  // Moved only after a successful read, so a failed call leaves the position where it was.
  position_ += want;
  return want;
}

CoreResult<ArchiveMapping> map_archive(const fs::path& path) {
  auto file = os::File::open_read(path);
  if (!file) return CoreError::io_at(path, std::move(file).error());
  auto len = file->size();
  if (!len) return CoreError::io_at(path, std::move(len).error());
  // Checked before mapping, because offsets within the image must fit a pointer difference.
  if (*len > static_cast<uint64_t>(std::numeric_limits<std::ptrdiff_t>::max()))
    return CoreError::io_at(path, IoError::invalid_data("memory map length overflows isize"));
  auto mapping = os::Mapping::map(*file);
  if (!mapping) return CoreError::io_at(path, std::move(mapping).error());
  return ArchiveMapping(std::move(*mapping));
}

// ---------------------------------------------------------------------------
// Names.

std::optional<std::string> file_extension(const std::string& file_name) {
  size_t dot = file_name.rfind('.');
  // ".." needs its own test, as its last dot is at index 1. A name that ends in a dot, such as
  // "data.", yields an empty extension rather than nothing.
  if (dot == std::string::npos || dot == 0 || file_name == "..") return std::nullopt;
  return file_name.substr(dot + 1);
}

// A path that ends in a separator has no file name and gives nothing, just like a name that cannot
// be converted exactly.
std::optional<std::string> file_name_utf8(const fs::path& path) {
  const fs::path name = path.filename();
  if (name.empty()) return std::nullopt;
  return os::path_to_utf8_exact(name);
}

std::string single_stream_name(const fs::path& name_path) {
  fs::path name = name_path.filename();
  if (name.empty()) return os::path_to_utf8(name_path) + ".out";
  std::string text = os::path_to_utf8(name);
  size_t dot = text.rfind('.');
  // A leading dot does not start an extension: ".gz" becomes ".gz.out", not an empty name.
  if (dot == std::string::npos || dot == 0) return text + ".out";
  return text.substr(0, dot);
}

// ---------------------------------------------------------------------------
// Opening.

CoreResult<std::unique_ptr<ByteReader>> open_input_reader(const Input& input) {
  if (input.volumes)
    return std::unique_ptr<ByteReader>(
        std::make_unique<VolumeReader>(input.volumes->set(), input.volumes->end(), input.volumes->position()));
  auto file = os::File::open_read(input.path);
  if (!file) return CoreError::io_at(input.path, std::move(file).error());
  return std::unique_ptr<ByteReader>(std::make_unique<FileReader>(std::move(*file)));
}

namespace {

// Whether the input ends with a ZIP end record: a ZIP archive with data in
// front of it (a self-extracting program, padding).
CoreResult<bool> has_zip_end(const Input& input) {
  std::optional<os::File> file;
  uint64_t total = 0;
  if (input.volumes) {
    total = input.volumes->end();
  } else {
    auto opened = os::File::open_read(input.path);
    if (!opened) return CoreError::io_at(input.path, std::move(opened).error());
    auto size = opened->size();
    if (!size) return CoreError::io_at(input.path, std::move(size).error());
    total = *size;
    file = std::move(*opened);
  }
  const size_t n = static_cast<size_t>(std::min<uint64_t>(total, kZipTailLen));
  std::vector<uint8_t> tail(n);
  // Cannot go below zero, since n is at most `total`.
  const uint64_t start = total - n;
  auto read = input.volumes ? read_whole_at(*input.volumes->set(), total, start, tail.data(), n)
                            : file->read_exact_at(start, tail.data(), n);
  if (!read) return CoreError::io_at(input.path, std::move(read).error());
  return zip_end_in_tail(tail.data(), n, total);
}

// Whether the input is whole zero blocks and nothing else, read up to
// kEmptyTarMaxSize bytes.
CoreResult<bool> only_zero_blocks(const Input& input) {
  QV_TRY_ASSIGN(auto reader, open_input_reader(input));
  std::vector<uint8_t> buf(64 * 1024);
  uint64_t total = 0;
  for (;;) {
    auto got = reader->read(buf.data(), buf.size());
    if (!got) {
      if (got.error().kind() == IoKind::Interrupted) continue;
      return CoreError::io_at(input.path, std::move(got).error());
    }
    if (*got == 0) break;
    total += *got;
    // Bounds the work on a huge file of zeros. Beyond the limit the answer is "no", even if the
    // remainder is zero too.
    if (total > kEmptyTarMaxSize) return false;
    if (!std::all_of(buf.data(), buf.data() + *got, [](uint8_t b) { return b == 0; })) return false;
  }
  // 1024 zero bytes are two whole blocks and pass; 1000 do not.
  return total % 512 == 0;
}

}  // namespace

// The name only selects which files to read. Numbered parts are tried first, then RAR volume
// names, then the path as a plain file; the kind is settled afterwards from the bytes.
CoreResult<Input> open_input(const fs::path& path, const Options& options) {
  Input input;
  std::string name_text = os::path_to_utf8(path.filename());
  auto ext = file_extension(name_text);
  // At least three digits are needed, so "notes.1" or "data.01" is opened as a plain file.
  if (ext && ext->size() >= 3 && is_ascii_digits(*ext)) {
    QV_TRY_ASSIGN(input, open_numbered_parts(path, static_cast<unsigned>(ext->size()), options));
  } else if (auto naming = rar_volume_set(path)) {
    // Any volume of the set leads to the first: x.part3.rar opens x.part1.rar.
    fs::path first = rar_volume_name(*naming, 1);
    auto located = locate_next_volume(options.volumes, first);
    if (!located) return CoreError::missing_volume(first);
    input.path = *located;
    input.name_path = *located;
  } else {
    input.path = path;
    input.name_path = path;
  }
  // A pipe would be read twice (detection, then the format), the second
  // open waiting for a writer that never comes; a folder or a device is no
  // archive either. Refused before anything is opened.
  if (auto info = os::stat(input.path, /*follow=*/true); info && info->type != os::FileType::Regular)
    return CoreError::io_at(input.path, IoError::with_message(IoKind::InvalidInput,
                                                              "not a regular file (a folder, pipe or device)"));

  uint8_t head[512];
  size_t n = 0;
  {
    QV_TRY_ASSIGN(auto reader, open_input_reader(input));
    // One read may return less than asked, above all at a part boundary: with a first part of 100
    // bytes, the head takes at least two reads. An input shorter than 512 bytes ends the loop with
    // a smaller n.
    while (n < sizeof head) {
      auto got = reader->read(head + n, sizeof head - n);
      if (!got) {
        if (got.error().kind() == IoKind::Interrupted) continue;
        return CoreError::io_at(input.path, std::move(got).error());
      }
      if (*got == 0) break;
      n += *got;
    }
  }
  auto kind = detect_kind(head, n);
  if (kind == ArchiveKind::Tar && n >= 512 && std::all_of(head, head + 512, [](uint8_t b) { return b == 0; })) {
    // Zeros make an empty tar only when nothing but zero blocks follows;
    // zero padding in front of a ZIP archive goes on to the end record.
    QV_TRY_ASSIGN(bool empty_tar, only_zero_blocks(input));
    if (!empty_tar) kind.reset();
  }
  if (!kind) {
    QV_TRY_ASSIGN(bool zip, has_zip_end(input));
    if (zip) kind = ArchiveKind::Zip;
  }
  if (!kind) return CoreError::unknown_format();
  // Tested after detection because the name does not tell it: x.rar.001 takes the numbered-parts
  // path, and only the bytes show a RAR archive. The RAR driver opens files by itself and cannot
  // use the joined range.
  if (*kind == ArchiveKind::Rar && input.volumes) return CoreError::unsupported(kRarInParts);
  input.kind = *kind;
  return input;
}

// ---------------------------------------------------------------------------
// RAR volume names.

std::optional<RarVolumeNaming> rar_volume_set(const fs::path& path) {
  auto name = file_name_utf8(path);
  if (!name) return std::nullopt;
  const std::string lower = ascii_lower(*name);
  RarVolumeNaming naming;
  naming.folder = path.parent_path();

  if (ends_with(lower, ".rar")) {
    std::string_view base = std::string_view(lower).substr(0, lower.size() - 4);
    size_t part = base.rfind(".part");
    // The last ".part" counts: a.part1.part02.rar has the stem "a.part1" and width 2. If no digits
    // follow it, the name is treated as a plain .rar name below.
    if (part != std::string_view::npos) {
      std::string_view digits = base.substr(part + 5);
      if (is_ascii_digits(digits)) {
        naming.style = RarVolumeNaming::Style::PartNumbered;
        naming.width = static_cast<unsigned>(digits.size());
        naming.stem = name->substr(0, part);
        return naming;
      }
    }
    // x.rar is the first of x.rar, x.r00, x.r01 ... only when x.r00 exists.
    naming.style = RarVolumeNaming::Style::ExtensionNumbered;
    naming.stem = name->substr(0, name->size() - 4);
    // Volume 2 of this style is name.r00.
    auto info = os::stat(rar_volume_name(naming, 2), /*follow=*/true);
    if (info.ok() && info->type == os::FileType::Regular) return naming;
    return std::nullopt;
  }

  size_t dot = lower.rfind('.');
  if (dot != std::string::npos) {
    std::string_view ext = std::string_view(lower).substr(dot + 1);
    if (ext.size() == 3 && ext[0] == 'r' && is_ascii_digits(ext.substr(1))) {
      naming.style = RarVolumeNaming::Style::ExtensionNumbered;
      naming.stem = name->substr(0, dot);
      return naming;
    }
  }
  return std::nullopt;
}

// Numbered extensions run two behind the volume number: volumes 1, 2 and 12 are x.rar, x.r00 and
// x.r10. In the other style, volume 3 with width 2 is x.part03.rar.
fs::path rar_volume_name(const RarVolumeNaming& naming, uint64_t n) {
  std::string name;
  if (naming.style == RarVolumeNaming::Style::PartNumbered) {
    name = naming.stem + ".part" + zero_padded(n, naming.width) + ".rar";
  } else if (n <= 1) {
    name = naming.stem + ".rar";
  } else {
    name = naming.stem + ".r" + zero_padded(n - 2, 2);
  }
  return naming.folder / os::path_from_utf8(name);
}

// ---------------------------------------------------------------------------
// The volume resolver.

std::optional<fs::path> find_volume(VolumeSearch& search, const fs::path& path) {
  if (is_usable_part(path, 1)) return path;
  fs::path name = path.filename();
  if (name.empty()) return std::nullopt;
  std::lock_guard<std::mutex> lock(search.mutex);
  for (const fs::path& folder : search.folders) {
    fs::path candidate = folder / name;
    if (is_usable_part(candidate, 1)) return candidate;
  }
  return std::nullopt;
}

std::optional<fs::path> locate_next_volume(const VolumeResolver& resolver, const fs::path& path) {
  VolumeSearch& search = *resolver.search;
  // Looked up before the missing list, so a part that has turned up since it was recorded as
  // missing is still found.
  if (auto found = find_volume(search, path)) return found;
  {
    std::lock_guard<std::mutex> lock(search.mutex);
    if (std::find(search.missing.begin(), search.missing.end(), path) != search.missing.end()) return std::nullopt;
  }
  if (resolver.on_missing && *resolver.on_missing) {
    // No lock while the user is asked: another thread may ask too.
    std::optional<fs::path> answer = (*resolver.on_missing)(path);
    // The answer may have any file name and may even be empty, unlike a part found by the search.
    // An unusable answer is handled like a refusal.
    if (answer && is_usable_part(*answer, 0)) {
      std::lock_guard<std::mutex> lock(search.mutex);
      // Remembering the folder lets find_volume pick up later parts beside this one without
      // another question. The folder of the requested path is added too.
      add_folder_once(search.folders, folder_of(*answer));
      add_folder_once(search.folders, folder_of(path));
      return answer;
    }
  }
  std::lock_guard<std::mutex> lock(search.mutex);
  // Keeps the order of failure, and explain_failure reports the first entry.
  search.missing.push_back(path);
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Explaining a failed RAR run.

namespace {

// The highest volume number of the set present in its folder, at least 1.
uint64_t count_rar_volumes(const RarVolumeNaming& naming) {
  uint64_t count = 1;
  fs::path folder = naming.folder.empty() ? fs::path(".") : naming.folder;
  auto entries = os::list_dir(folder);
  if (!entries) return count;
  const std::string stem = ascii_lower(naming.stem);
  for (const fs::path& entry : *entries) {
    auto name = file_name_utf8(entry);
    if (!name) continue;
    std::string lower = ascii_lower(*name);
    if (!starts_with(lower, stem)) continue;
    std::string_view rest = std::string_view(lower).substr(stem.size());
    std::optional<uint64_t> number;
    if (naming.style == RarVolumeNaming::Style::PartNumbered) {
      // ".part" and ".rar" take 9 characters, so a longer rest has at least one character between
      // them for parse_u64 to judge.
      if (starts_with(rest, ".part") && ends_with(rest, ".rar") && rest.size() > 9)
        number = parse_u64(rest.substr(5, rest.size() - 9));
    } else if (starts_with(rest, ".r") && rest.size() > 2) {
      auto v = parse_u64(rest.substr(2));
      // The inverse of rar_volume_name: .r00 is volume 2. The bound keeps the addition from
      // wrapping.
      if (v && *v <= UINT64_MAX - 2) number = *v + 2;
    }
    if (number && *number > count) count = *number;
  }
  return count;
}

bool is_regular_volume(const fs::path& path) {
  auto info = os::stat(path, /*follow=*/true);
  return info.ok() && info->type == os::FileType::Regular;
}

// Whether the last volume on disk is a RAR 5 volume whose end header says
// that more volumes follow. Walks the headers with strictly increasing
// offsets; any unreadable header ends the walk with "no".
bool rar5_says_more_volumes(const fs::path& volume) {
  auto mapping = map_archive(volume);
  if (!mapping) return false;
  const uint8_t* data = mapping->data();
  const size_t size = mapping->size();
  if (size < 8 || std::memcmp(data, kRar5Mark, 8) != 0) return false;
  uint64_t offset = 8;
  for (;;) {
    auto header = read_rar5_header(data, size, offset);
    if (!header) return false;
    if (header->type == kRar5EndHeader) {
      size_t pos = header->body;
      auto end_flags = read_rar5_vint(header->bytes.data(), header->bytes.size(), &pos);
      return end_flags && (*end_flags & 1);
    }
    // An offset that does not grow would make the walk go round for ever on damaged headers.
    if (header->next_offset <= offset) return false;
    offset = header->next_offset;
  }
}

}  // namespace

// Goes from the surest cause to the least direct: a password error or cancellation, a part already
// recorded as missing, a gap in the files on disk, and last a set whose final volume announces
// another. If none applies, the error comes back as map_password_error left it.
CoreError explain_failure(const fs::path& archive, VolumeSearch& search, CoreError e) {
  e = map_password_error(std::move(e));
  if (e.is(CoreErrorKind::Cancelled) || e.is(CoreErrorKind::PasswordRequired) ||
      e.is(CoreErrorKind::WrongPassword))
    return e;
  {
    std::lock_guard<std::mutex> lock(search.mutex);
    if (!search.missing.empty()) return CoreError::missing_volume(search.missing.front());
  }
  auto naming = rar_volume_set(archive);
  if (!naming) return e;
  uint64_t count = count_rar_volumes(*naming);
  for (uint64_t i = 1; i <= count; ++i) {
    fs::path volume = rar_volume_name(*naming, i);
    if (!is_regular_volume(volume)) return CoreError::missing_volume(volume);
  }
  // With no gaps up to `count`, only the end header can show that the set is cut short. The bound
  // keeps count + 1 from wrapping to 0.
  if (count < UINT64_MAX && rar5_says_more_volumes(rar_volume_name(*naming, count)))
    return CoreError::missing_volume(rar_volume_name(*naming, count + 1));
  return e;
}

}  // namespace quelva
