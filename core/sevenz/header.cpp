// The 7z header reader: signature header, encoded headers, and the property
// grammar of the plain header (streams info and files info).
#include "core/sevenz/header.h"

#include <algorithm>
#include <cstring>

#include "core/checksum.h"
#include "core/secret.h"
#include "core/sevenz/coders.h"
#include "core/utf8.h"
#include "core/whole.h"

namespace quelva {

// ---------------------------------------------------------------- records

IoResult<void> ArchiveSource::read_at(uint64_t offset, uint8_t* buf, size_t n) const {
  // The test subtracts instead of adding, so offset + n cannot wrap: with total 100, offset 90 and
  // n 20, 20 > 10 fails. Reading zero bytes exactly at the end is allowed.
  if (offset > total || n > total - offset) return IoError::unexpected_eof();
  if (volumes) return read_whole_at(*volumes, total, offset, buf, n);
  // An empty mapping may hold a null pointer, which memcpy must not get even for zero bytes.
  if (n) std::memcpy(buf, mapped.data() + offset, n);
  return {};
}

// The wipes run in the body because the members, and with them the buffers, are freed right after
// it.
SevenzPassword::~SevenzPassword() {
  if (utf16_) wipe_container(*utf16_);
  for (Entry& e : cache_) wipe_bytes(e.key.data(), e.key.size());
}

// Compares the whole lookup, length first, in a linear search. The key goes out by value, so it
// stays valid once the lock is released and a later remember() moves the entries.
std::optional<std::array<uint8_t, 32>> SevenzPassword::cached(std::span<const uint8_t> lookup) const {
  std::lock_guard lock(mutex_);
  for (const Entry& e : cache_) {
    if (e.lookup.size() == lookup.size() && std::equal(e.lookup.begin(), e.lookup.end(), lookup.begin())) return e.key;
  }
  return std::nullopt;
}

// Appends without looking for an equal lookup; should two threads both miss and derive the same
// key, the entry added first is the one cached() finds.
void SevenzPassword::remember(std::span<const uint8_t> lookup, const std::array<uint8_t, 32>& key) const {
  std::lock_guard lock(mutex_);
  cache_.push_back({std::vector<uint8_t>(lookup.begin(), lookup.end()), key});
}

// No password leaves utf16_ unset, so present() is false; an empty string still sets it, to an
// empty vector, and present() is true.
std::unique_ptr<SevenzPassword> make_7z_password(const std::optional<std::string>& password) {
  auto p = std::make_unique<SevenzPassword>();
  if (!password) return p;
  std::vector<uint8_t> out;
  // In valid UTF-8 a character gives no more UTF-16 units than it has bytes, so two bytes per
  // input byte suffice. Without the room, growth would leave unwiped pieces of the password in
  // freed memory.
  out.reserve(password->size() * 2 + 2);
  const std::string& s = *password;
  for (size_t i = 0; i < s.size();) {
    size_t len = 0;
    char16_t units[2];
    const size_t n = utf16_units(decode_utf8(s, i, len), units);
    i += len;
    for (size_t k = 0; k < n; k++) {
      // Low byte first: U+00E9 becomes E9 00. A character outside the basic plane passes here
      // twice, once per surrogate.
      out.push_back(uint8_t(units[k]));
      out.push_back(uint8_t(units[k] >> 8));
    }
  }
  p->utf16_ = std::move(out);
  return p;
}

// Outputs are numbered through all coders in order. With two coders of one output each and a bind
// pair that consumes output 0, the result is 1; nothing comes back when each output is bound or
// there are none.
std::optional<uint64_t> folder_main_output(const SevenzFolder& f) {
  uint64_t outputs = 0;
  for (const SevenzCoder& c : f.coders) outputs += c.outputs;
  for (uint64_t o = 0; o < outputs; ++o) {
    bool bound = std::any_of(f.bind_pairs.begin(), f.bind_pairs.end(), [&](const SevenzBindPair& b) { return b.output == o; });
    if (!bound) return o;
  }
  return std::nullopt;
}

uint64_t folder_unpack_size(const SevenzFolder& f) {
  auto main = folder_main_output(f);
  // The 0 for a missing main output looks the same as a real size of zero; callers that must tell
  // them apart have to ask folder_main_output.
  if (!main || *main >= f.unpack_sizes.size()) return 0;
  return f.unpack_sizes[*main];
}

bool folder_is_encrypted(const SevenzFolder& f) {
  static constexpr uint8_t kAes[4] = {0x06, 0xF1, 0x07, 0x01};
  return std::any_of(f.coders.begin(), f.coders.end(), [](const SevenzCoder& c) {
    return c.method.size() == 4 && std::memcmp(c.method.data(), kAes, 4) == 0;
  });
}

CoreError sevenz_header_error() { return CoreError::unsupported("damaged or unknown 7z header"); }

// A trailing odd byte is ignored, since only whole code units are counted.
std::string utf16le_to_utf8(std::span<const uint8_t> bytes) {
  // Most names are ASCII: those take one pass and no intermediate copy.
  const size_t n = bytes.size() / 2;
  std::string ascii(n, '\0');
  size_t i = 0;
  while (i < n && bytes[2 * i + 1] == 0 && bytes[2 * i] < 0x80) {
    ascii[i] = char(bytes[2 * i]);
    ++i;
  }
  if (i == n) return ascii;
  std::u16string units(n, u'\0');
  // Starts again at the first unit, as the ASCII prefix gathered so far is dropped. One unit that
  // is not ASCII sends the whole name this way.
  for (size_t i = 0; i < units.size(); ++i) units[i] = char16_t(bytes[2 * i] | bytes[2 * i + 1] << 8);
  return utf16_to_string_lossy(units);
}

// ---------------------------------------------------------------- parsing

namespace {

// Property ids of the header grammar. kEnd closes a list at several levels: pack info, streams
// info, files info and the header itself.
enum : uint8_t {
  kEnd = 0x00,
  kHeader = 0x01,
  kArchiveProperties = 0x02,
  kAdditionalStreamsInfo = 0x03,
  kMainStreamsInfo = 0x04,
  kFilesInfo = 0x05,
  kPackInfo = 0x06,
  kUnPackInfo = 0x07,
  kSubStreamsInfo = 0x08,
  kSize = 0x09,
  kCrc = 0x0A,
  kFolder = 0x0B,
  kCodersUnPackSize = 0x0C,
  kNumUnPackStream = 0x0D,
  kEmptyStream = 0x0E,
  kEmptyFile = 0x0F,
  kAnti = 0x10,
  kName = 0x11,
  kMTime = 0x14,
  kWinAttributes = 0x15,
  kEncodedHeader = 0x17,
};

// A cursor over one header buffer. Any read past the end, and any count
// beyond what the buffer could describe, sets `bad` and yields zeros; the
// parser tests `bad` before it trusts a value for anything that allocates.
struct HeaderReader {
  std::span<const uint8_t> b;
  uint64_t pos = 0;
  // Sticky: no method clears it, so a caller may make several reads in a row and test once
  // afterwards.
  bool bad = false;

  explicit HeaderReader(std::span<const uint8_t> bytes) : b(bytes) {}
  // Cannot go below zero, because byte() and take() alone move pos and neither lets it pass the
  // end.
  uint64_t left() const { return b.size() - pos; }
  // The densest list spends one bit per item, so a buffer of 100 bytes gives a bound of 808.
  uint64_t count_bound() const { return 8 * uint64_t(b.size()) + 8; }

  uint8_t byte() {
    if (bad || pos >= b.size()) {
      bad = true;
      return 0;
    }
    return b[pos++];
  }
  // The leading one bits of the first byte tell how many little-endian bytes follow, and its
  // remaining low bits go on top. For 81 02 one byte follows: 2 + (1 << 8) = 258.
  uint64_t number() {
    const uint8_t first = byte();
    if (bad) return 0;
    unsigned extra = 0;
    while (extra < 8 && (first & (0x80u >> extra))) ++extra;
    uint64_t v = 0;
    for (unsigned i = 0; i < extra; ++i) v |= uint64_t(byte()) << (8 * i);
    if (bad) return 0;
    // A first byte of FF has no value bits left, and a shift by 64 would be undefined.
    if (extra < 8) {
      const uint64_t mask = 0x80u >> extra;
      v += uint64_t(first & (mask - 1)) << (8 * extra);
    }
    return v;
  }
  // For numbers that size a list or steer a loop; plain sizes and offsets use number(), as they
  // may well exceed the header's length.
  uint64_t count() {
    uint64_t v = number();
    if (v > count_bound()) bad = true;
    return bad ? 0 : v;
  }
  uint32_t u32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= uint32_t(byte()) << (8 * i);
    return v;
  }
  uint64_t u64() {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= uint64_t(byte()) << (8 * i);
    return v;
  }
  // All or nothing: on failure pos stays put. The span views the header buffer, so whoever keeps
  // the bytes has to copy them.
  std::span<const uint8_t> take(uint64_t n) {
    if (bad || n > left()) {
      bad = true;
      return {};
    }
    auto s = b.subspan(size_t(pos), size_t(n));
    pos += n;
    return s;
  }
  // The highest bit comes first, and the vector fills whole bytes: 10 bits take two bytes, and the
  // low six of the second are ignored.
  std::vector<bool> bits(uint64_t n) {
    if (bad || (n + 7) / 8 > left()) {
      bad = true;
      return {};
    }
    std::vector<bool> v(static_cast<size_t>(n));
    uint8_t cur = 0;
    for (uint64_t i = 0; i < n; ++i) {
      if (i % 8 == 0) cur = byte();
      v[size_t(i)] = (cur >> (7 - i % 8)) & 1;
    }
    return v;
  }
  std::vector<std::optional<uint32_t>> digests(uint64_t n) {
    // Tested here as well because a caller may pass a sum of counts instead of one that came from
    // count().
    if (n > count_bound()) bad = true;
    if (bad) return {};
    const uint8_t all = byte();
    // Left empty when all digests are defined; the loop tests `all` first and so never indexes it
    // then.
    std::vector<bool> defined = all ? std::vector<bool>() : bits(n);
    if (bad) return {};
    std::vector<std::optional<uint32_t>> out;
    for (uint64_t i = 0; i < n && !bad; ++i) {
      if (all || defined[size_t(i)]) out.push_back(u32());
      else out.push_back(std::nullopt);
    }
    return out;
  }
};

// sub_sizes and sub_crcs run in parallel through all folders, and sub_counts cuts them up: with
// counts 2, 0, 1 the item at index 2 belongs to folder 2.
struct StreamsInfo {
  std::vector<SevenzPackStream> packs;
  std::vector<SevenzFolder> folders;
  std::vector<uint64_t> sub_counts;
  std::vector<uint64_t> sub_sizes;
  std::vector<std::optional<uint32_t>> sub_crcs;
};

bool parse_pack_info(HeaderReader& r, StreamsInfo& si) {
  const uint64_t pack_pos = r.number();
  const uint64_t n = r.count();
  if (r.bad) return false;
  // The zeros stand if no size property follows.
  std::vector<uint64_t> sizes(size_t(n), 0);
  for (;;) {
    const uint8_t id = r.byte();
    if (r.bad) return false;
    if (id == kEnd) break;
    if (id == kSize) {
      for (uint64_t i = 0; i < n; ++i) sizes[size_t(i)] = r.number();
    } else if (id == kCrc) {
      (void)r.digests(n);
    } else {
      return false;
    }
    if (r.bad) return false;
  }
  // Pack positions count from the end of the 32-byte signature header, so this keeps the absolute
  // offset from wrapping.
  if (pack_pos > UINT64_MAX - 32) return false;
  uint64_t off = 32 + pack_pos;
  // Streams lie back to back: position 0 with sizes 10 and 20 gives offsets 32 and 42. The last
  // size is not added, as no stream starts after it.
  for (size_t i = 0; i < sizes.size(); ++i) {
    si.packs.push_back({off, sizes[i]});
    if (i + 1 == sizes.size()) break;
    if (sizes[i] > UINT64_MAX - off) return false;
    off += sizes[i];
  }
  return true;
}

bool parse_folder(HeaderReader& r, SevenzFolder& f) {
  const uint64_t coders = r.count();
  if (r.bad || coders < 1 || coders > 64) return false;
  uint64_t inputs = 0, outputs = 0;
  for (uint64_t k = 0; k < coders; ++k) {
    const uint8_t flags = r.byte();
    if (r.bad || (flags & 0x80)) return false;
    SevenzCoder c;
    // The low four bits give the id's length, 0x10 announces explicit input and output counts,
    // 0x20 properties. Flags 0x23 thus mean a three-byte id, one input, one output and properties.
    auto id = r.take(flags & 0x0F);
    c.method.assign(id.begin(), id.end());
    if (flags & 0x10) {
      c.inputs = r.count();
      c.outputs = r.count();
      if (c.inputs > 64 || c.outputs > 64) return false;
    }
    if (flags & 0x20) {
      const uint64_t size = r.number();
      if (size > r.left()) return false;
      auto props = r.take(size);
      c.props.assign(props.begin(), props.end());
    }
    if (r.bad) return false;
    inputs += c.inputs;
    outputs += c.outputs;
    f.coders.push_back(std::move(c));
  }
  if (outputs == 0) return false;
  // One pair fewer than there are outputs, which leaves an output free to be the folder's result.
  for (uint64_t k = 0; k + 1 < outputs; ++k) {
    SevenzBindPair bp;
    bp.input = r.count();
    bp.output = r.count();
    if (r.bad) return false;
    f.bind_pairs.push_back(bp);
  }
  // Guards the subtraction below, which would wrap to a huge count.
  if (inputs < f.bind_pairs.size()) return false;
  const uint64_t packed = inputs - f.bind_pairs.size();
  // A single packed stream has no index in the header; it feeds the input that no pair names. Two
  // simple coders with a pair for input 1 leave 2 - 1 = 1 stream, for input 0.
  if (packed == 1) {
    bool found = false;
    for (uint64_t i = 0; i < inputs && !found; ++i) {
      if (std::none_of(f.bind_pairs.begin(), f.bind_pairs.end(), [&](const SevenzBindPair& b) { return b.input == i; })) {
        f.packed.push_back(i);
        found = true;
      }
    }
    if (!found) return false;
  } else {
    for (uint64_t k = 0; k < packed; ++k) {
      f.packed.push_back(r.count());
      if (r.bad) return false;
    }
  }
  // Placeholders of the right number: the sizes come in a block of their own after the last
  // folder, and parse_unpack_info fills them by this length.
  f.unpack_sizes.assign(size_t(outputs), 0);
  return true;
}

bool parse_unpack_info(HeaderReader& r, StreamsInfo& si) {
  if (r.byte() != kFolder || r.bad) return false;
  const uint64_t n = r.count();
  // A nonzero byte would mean definitions kept elsewhere, which is refused. The second test of
  // `bad` matters because a read past the end also yields 0.
  if (r.bad || r.byte() != 0 || r.bad) return false;
  // New folders are appended, so the sizes and CRCs below must start at the first one added by
  // this call.
  const size_t first = si.folders.size();
  uint64_t pack_index = 0;
  for (uint64_t k = 0; k < n; ++k) {
    SevenzFolder f;
    if (!parse_folder(r, f)) return false;
    // Folders take pack streams in sequence: if the first uses four, the second starts at stream
    // 4.
    f.first_pack = pack_index;
    pack_index += f.packed.size();
    si.folders.push_back(std::move(f));
  }
  if (r.byte() != kCodersUnPackSize || r.bad) return false;
  for (size_t k = first; k < si.folders.size(); ++k) {
    // Not tested one by one: after a failed read the rest are zeros, and the next id read reports
    // it.
    for (uint64_t& s : si.folders[k].unpack_sizes) s = r.number();
  }
  for (;;) {
    const uint8_t id = r.byte();
    if (r.bad) return false;
    if (id == kEnd) return true;
    if (id != kCrc) return false;
    auto d = r.digests(n);
    if (r.bad) return false;
    for (size_t k = 0; k < d.size() && first + k < si.folders.size(); ++k) si.folders[first + k].crc = d[k];
  }
}

// Works on the folders already in `si`, so unpack info has to come before it. The id read ahead
// decides which optional parts are present.
bool parse_substreams_info(HeaderReader& r, StreamsInfo& si) {
  const size_t nf = si.folders.size();
  si.sub_counts.assign(nf, 1);
  uint8_t id = r.byte();
  if (id == kNumUnPackStream) {
    for (size_t k = 0; k < nf; ++k) si.sub_counts[k] = r.count();
    id = r.byte();
  }
  if (r.bad) return false;
  // Sizes, folder by folder.
  uint64_t total_subs = 0;
  // Each count is already bounded and the sum is tested at every step, so it cannot wrap before it
  // is refused.
  for (uint64_t c : si.sub_counts) {
    total_subs += c;
    if (total_subs > r.count_bound()) return false;
  }
  for (size_t k = 0; k < nf; ++k) {
    const uint64_t c = si.sub_counts[k];
    if (c == 0) continue;
    const uint64_t folder_size = folder_unpack_size(si.folders[k]);
    if (id == kSize) {
      uint64_t sum = 0;
      // The last size is not stored but is what remains of the folder: 100 bytes with stored sizes
      // 30 and 50 leave 20 for the third.
      for (uint64_t j = 0; j + 1 < c; ++j) {
        const uint64_t s = r.number();
        if (r.bad || s > UINT64_MAX - sum) return false;
        sum += s;
        si.sub_sizes.push_back(s);
      }
      if (sum > folder_size) return false;
      si.sub_sizes.push_back(folder_size - sum);
    } else {
      // Without a size property, a folder can only be split one way: into a single file of its
      // full size.
      if (c != 1) return false;
      si.sub_sizes.push_back(folder_size);
    }
  }
  if (id == kSize) id = r.byte();
  // Digests of the substreams whose folder CRC does not already say it.
  uint64_t needed = 0;
  for (size_t k = 0; k < nf; ++k) {
    if (!(si.sub_counts[k] == 1 && si.folders[k].crc)) needed += si.sub_counts[k];
  }
  std::vector<std::optional<uint32_t>> digests;
  while (!r.bad && id == kCrc) {
    digests = r.digests(needed);
    id = r.byte();
  }
  if (r.bad || id != kEnd) return false;
  // Advances only for substreams without a folder CRC to use. The condition must match the one
  // that counted `needed`, or checksums would shift to other files.
  size_t next = 0;
  for (size_t k = 0; k < nf; ++k) {
    if (si.sub_counts[k] == 1 && si.folders[k].crc) {
      si.sub_crcs.push_back(si.folders[k].crc);
      continue;
    }
    for (uint64_t j = 0; j < si.sub_counts[k]; ++j) {
      si.sub_crcs.push_back(next < digests.size() ? digests[next] : std::nullopt);
      ++next;
    }
  }
  return true;
}

bool parse_streams_info(HeaderReader& r, StreamsInfo& si) {
  bool have_subs = false;
  for (;;) {
    const uint8_t id = r.byte();
    if (r.bad) return false;
    if (id == kEnd) break;
    // Stays false for an unknown id, which therefore ends the parse.
    bool ok = false;
    if (id == kPackInfo) ok = parse_pack_info(r, si);
    else if (id == kUnPackInfo) ok = parse_unpack_info(r, si);
    else if (id == kSubStreamsInfo) ok = have_subs = parse_substreams_info(r, si);
    if (!ok || r.bad) return false;
  }
  // No substreams info means one file per folder, with the folder's size and CRC.
  if (!have_subs) {
    si.sub_counts.assign(si.folders.size(), 1);
    for (const SevenzFolder& f : si.folders) {
      si.sub_sizes.push_back(folder_unpack_size(f));
      si.sub_crcs.push_back(f.crc);
    }
  }
  return true;
}

// The all-defined byte or a bit vector of `files`, then the external byte.
bool defined_vector(HeaderReader& r, uint64_t files, std::vector<bool>& defined) {
  const uint8_t all = r.byte();
  if (r.bad) return false;
  defined = all ? std::vector<bool>(size_t(files), true) : r.bits(files);
  if (r.bad || r.byte() != 0 || r.bad) return false;
  return true;
}

bool parse_files_info(HeaderReader& r, const StreamsInfo& si, SevenzArchive& ar) {
  const uint64_t files = r.count();
  if (r.bad) return false;
  std::vector<bool> empty_stream(size_t(files), false);
  std::vector<bool> empty_file, anti;
  std::vector<std::string> names;
  std::vector<std::optional<uint64_t>> mtimes(static_cast<size_t>(files));
  std::vector<std::optional<uint32_t>> modes(static_cast<size_t>(files));
  for (;;) {
    const uint8_t type = r.byte();
    if (r.bad) return false;
    if (type == kEnd) break;
    const uint64_t size = r.number();
    if (r.bad || size > r.left()) return false;
    // Each property gets a reader confined to its own bytes, while `r` is already past them. A
    // property read only in part or skipped leaves `r` in step, and one that overruns cannot eat
    // into the next.
    HeaderReader sub(r.take(size));
    // Counted from the vector as read so far, so the empty-stream property has to precede the two
    // that are sized by this number.
    const uint64_t empty_count = uint64_t(std::count(empty_stream.begin(), empty_stream.end(), true));
    switch (type) {
      case kEmptyStream: empty_stream = sub.bits(files); break;
      case kEmptyFile: empty_file = sub.bits(empty_count); break;
      case kAnti: anti = sub.bits(empty_count); break;
      case kName: {
        if (size == 0 || sub.byte() != 0) return false;
        auto text = sub.take(sub.left() & ~uint64_t{1});
        names.clear();
        const size_t units = text.size() / 2;
        names.reserve(size_t(std::min<uint64_t>(files, units + 1)));  // a name takes at least its terminator
        size_t start = 0;
        // With one file and no text at all, this still yields a single empty name, so the count of
        // names matches.
        bool more = true;  // the first name is always taken
        while (more && names.size() < files) {
          size_t u = start;
          while (u < units && (text[2 * u] | text[2 * u + 1]) != 0) ++u;
          names.push_back(utf16le_to_utf8(text.subspan(2 * start, 2 * (u - start))));
          more = u < units;  // a name without its terminator is the last
          start = u + 1;
        }
        break;
      }
      case kMTime: {
        if (size == 0) return false;
        std::vector<bool> defined;
        if (!defined_vector(sub, files, defined)) return false;
        for (size_t i = 0; i < defined.size(); ++i) {
          if (!defined[i]) continue;
          const uint64_t t = sub.u64();
          if (sub.bad) return false;
          // A time outside this range is dropped and the entry stays without one; the upper bound
          // means t * 100 still fits in 64 bits.
          if (t >= 116444736000000000ull && t <= UINT64_MAX / 100) mtimes[i] = t;
        }
        break;
      }
      case kWinAttributes: {
        if (size == 0) return false;
        std::vector<bool> defined;
        if (!defined_vector(sub, files, defined)) return false;
        for (size_t i = 0; i < defined.size(); ++i) {
          if (!defined[i]) continue;
          const uint32_t a = sub.u32();
          if (sub.bad) return false;
          // The high half counts as a mode only when this bit is set: 0x81A48000 gives 0x81A4,
          // octal 100644.
          if (a & 0x8000) modes[i] = a >> 16;
        }
        break;
      }
      default: break;  // CTime, ATime and the rest are skipped
    }
    if (sub.bad) return false;
  }
  // Also refuses a header with files but no name property, and makes names[i] valid for each file
  // below.
  if (names.size() != files) return false;
  // Entries: empty-stream files in their own order; the others take the
  // substreams in order, folder after folder.
  size_t e = 0, k = 0, folder = 0;
  uint64_t remaining = 0;
  bool have_folder = false;
  ar.entries.reserve(ar.entries.size() + files);  // as many as the names read
  for (size_t i = 0; i < files; ++i) {
    SevenzEntry en;
    en.name = std::move(names[i]);
    en.mtime = mtimes[i];
    en.mode = modes[i];
    if (empty_stream[i]) {
      // `e` counts empty-stream files only, as both vectors have one bit for each of those.
      // Without a bit that says empty file, the entry is a directory.
      en.is_dir = !(e < empty_file.size() && empty_file[e]);
      en.anti = e < anti.size() && anti[e];
      ++e;
    } else {
      // Moves on once the current folder's substreams are used up, passing folders that have none:
      // with counts 2, 0, 1 the third file with data lands in folder 2.
      if (!have_folder || remaining == 0) {
        size_t f = have_folder ? folder + 1 : 0;
        while (f < si.sub_counts.size() && si.sub_counts[f] == 0) ++f;
        // More files with data than substreams to give them.
        if (f >= si.sub_counts.size()) return false;
        folder = f;
        have_folder = true;
        remaining = si.sub_counts[f];
      }
      if (k >= si.sub_sizes.size()) return false;
      en.has_stream = true;
      en.folder = folder;
      en.size = si.sub_sizes[k];
      en.crc = k < si.sub_crcs.size() ? si.sub_crcs[k] : std::nullopt;
      ++k;
      --remaining;
    }
    ar.entries.push_back(std::move(en));
  }
  return true;
}

}  // namespace

// Each section may be absent, but their order is fixed: `id` always holds the next unread one, and
// a section out of place fails the final test for kEnd.
std::optional<SevenzArchive> parse_7z_header(std::span<const uint8_t> bytes) {
  HeaderReader r(bytes);
  SevenzArchive ar;
  StreamsInfo main;
  uint8_t id = r.byte();
  if (id == kArchiveProperties) {
    for (;;) {
      const uint8_t type = r.byte();
      if (r.bad) return std::nullopt;
      if (type == 0) break;
      const uint64_t size = r.number();
      if (r.bad || size > r.left()) return std::nullopt;
      r.take(size);
    }
    id = r.byte();
  }
  if (id == kAdditionalStreamsInfo) {
    // Parsed only to get past it; its content is dropped.
    StreamsInfo extra;
    if (!parse_streams_info(r, extra)) return std::nullopt;
    id = r.byte();
  }
  if (id == kMainStreamsInfo) {
    if (!parse_streams_info(r, main)) return std::nullopt;
    id = r.byte();
  }
  if (id == kFilesInfo) {
    if (!parse_files_info(r, main, ar)) return std::nullopt;
    id = r.byte();
  }
  // A read past the end yields 0, the same as kEnd, so `bad` has to be tested too.
  if (r.bad || id != kEnd) return std::nullopt;
  // Moved only now, since parse_files_info reads the counts and sizes in `main` while it builds
  // the entries.
  ar.packs = std::move(main.packs);
  ar.folders = std::move(main.folders);
  return ar;
}

// Checks the signature header, loads the next header it points to, then unwraps encoded headers
// until a plain one turns up.
CoreResult<SevenzArchive> open_7z(const ArchiveSource& source, const SevenzPassword& password) {
  static constexpr uint8_t kSignature[6] = {0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C};
  uint8_t sh[32];
  if (source.total < 32 || !source.read_at(0, sh, 32).ok()) return sevenz_header_error();
  if (std::memcmp(sh, kSignature, 6) != 0) return sevenz_header_error();
  auto le32 = [](const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; };
  auto le64 = [&](const uint8_t* p) { return uint64_t(le32(p)) | uint64_t(le32(p + 4)) << 32; };
  // Covers the 20 bytes that hold the next header's offset, size and CRC, so these are checked
  // before use.
  if (crc32_update(0, sh + 12, 20) != le32(sh + 8)) return sevenz_header_error();
  const uint64_t next_offset = le64(sh + 12);
  const uint64_t next_size = le64(sh + 20);
  const uint32_t next_crc = le32(sh + 28);
  if (next_offset > UINT64_MAX - 33) return sevenz_header_error();
  const uint64_t start = next_offset + 32;
  // Zero when the offset lies beyond the archive, which a plain subtraction would turn into a huge
  // number.
  const uint64_t room = source.total > start ? source.total - start : 0;
  if (next_size > room) return sevenz_header_error();
  // An archive without entries has no next header.
  if (next_size == 0) {
    if (next_crc != 0) return sevenz_header_error();
    return SevenzArchive{};
  }
  std::vector<uint8_t> buf;
  try {
    // The size is at most the archive's own, but that can still exceed free memory; the failure
    // becomes the usual error.
    buf.resize(size_t(next_size));
  } catch (const std::bad_alloc&) {
    return sevenz_header_error();
  }
  if (!source.read_at(start, buf.data(), buf.size()).ok()) return sevenz_header_error();
  if (crc32_update(0, buf.data(), buf.size()) != next_crc) return sevenz_header_error();

  // Allows three encoded layers: they use budgets 4, 3 and 2, and at 1 the header has to be plain.
  // This ends a chain of headers that keep unpacking to encoded ones.
  for (int budget = 4; budget > 0; --budget) {
    if (buf.empty()) return sevenz_header_error();
    if (buf[0] == kHeader) {
      auto ar = parse_7z_header(std::span<const uint8_t>(buf).subspan(1));
      if (!ar) return sevenz_header_error();
      return std::move(*ar);
    }
    if (buf[0] != kEncodedHeader || budget == 1) return sevenz_header_error();
    HeaderReader r(std::span<const uint8_t>(buf).subspan(1));
    StreamsInfo si;
    if (!parse_streams_info(r, si) || si.folders.empty()) return sevenz_header_error();
    const SevenzFolder& folder = si.folders[0];
    const bool encrypted = folder_is_encrypted(folder);
    const uint64_t want = folder_unpack_size(folder);
    // A wrong key shows up as garbage, so failures in an encrypted folder are reported as a wrong
    // password. A missing password or an unsupported method keeps its own error.
    auto fail = [&](const CoreError& e) -> CoreError {
      if (e.is(CoreErrorKind::PasswordRequired) || e.is(CoreErrorKind::Unsupported)) return e;
      return encrypted ? CoreError::wrong_password() : sevenz_header_error();
    };
    // The decoded header must fit the decode budget like any buffer; it
    // grows as bytes come, so a size the data does not back costs nothing.
    if (want > decode_budget_limit()) return encrypted ? CoreError::wrong_password() : sevenz_header_error();
    auto reader = decode_7z_header_folder(source, si.packs, folder, password);
    if (!reader.ok()) return fail(reader.error());
    std::vector<uint8_t> decoded;
    // Room for a header of ordinary size up front (a large one grows in
    // steps): no copies on the way. Untouched room costs no memory.
    decoded.reserve(std::min<size_t>(size_t(want) + 1, size_t{64} << 20));
    size_t got = 0;
    for (;;) {
      // Asks for one byte more than declared, to notice output that is too long: with want 100, a
      // count of 101 ends the loop and fails the size test below.
      if (got == size_t(want) + 1) break;
      // Grows by at most 1 MiB, and only once the bytes so far have filled the buffer.
      if (got == decoded.size()) decoded.resize(std::min<size_t>(size_t(want) + 1, got + (1u << 20)));
      auto n = (*reader)->read(decoded.data() + got, decoded.size() - got);
      if (!n.ok()) {
        if (n.error().kind() == IoKind::Interrupted) continue;
        return fail(CoreError::raw_io(std::move(n).error()));
      }
      if (*n == 0) break;
      got += *n;
    }
    // Runs over the bytes received, not the buffer's length, which may include unused room. A
    // folder without a CRC is judged by its size alone.
    const bool crc_bad = folder.crc && crc32_update(0, decoded.data(), got) != *folder.crc;
    if (got != want || crc_bad) return encrypted ? CoreError::wrong_password() : sevenz_header_error();
    // Cuts the unused room off, or the parser would take it for header bytes.
    decoded.resize(got);
    buf = std::move(decoded);
  }
  return sevenz_header_error();
}

}  // namespace quelva
