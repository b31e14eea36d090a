/*
 * Walks a tar stream strictly forwards and hands out its entries one at a time. TarReader::next
 * skips what is left of the previous entry, gathers the extension headers that describe the coming
 * member, and returns its merged metadata; read_data or lend_data then deliver the contents. They
 * share data_left_ (stored bytes not yet taken), padding_ (the fill up to the next 512-byte
 * border) and, for sparse files, a block map with a position in the expanded file. Each entry's
 * data must be taken before the following call of next, which passes over the remainder. Bytes
 * held in buf_ between pos_ and len_ come before anything still in the source, so each path uses
 * them up first.
 */
#include "core/tar.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string_view>

#include "core/detect.h"

namespace quelva {

namespace {

constexpr size_t kBlock = 512;
// Size of the read buffer, and also the request size from which raw_read bypasses that buffer.
constexpr size_t kBuffer = 1u << 20;
// Extension records held in memory. Real long names are a few KiB and pax
// headers rarely more than some KiB of extended attributes; anything past
// these caps is refused instead of allocated.
constexpr uint64_t kLongNameLimit = 1u << 20;
constexpr uint64_t kPaxLimit = 16u << 20;
// Blocks of one sparse file's map, held in memory.
constexpr uint64_t kMaxSparseBlocks = 1u << 20;

// Takes the finished text; every format error of this reader has the kind Other.
IoError tar_error(std::string text) { return IoError::with_message(IoKind::Other, std::move(text)); }

// Header field offsets.
constexpr size_t kName = 0, kNameLen = 100;
constexpr size_t kMode = 100, kModeLen = 8;
constexpr size_t kSize = 124, kSizeLen = 12;
constexpr size_t kMtime = 136, kMtimeLen = 12;
constexpr size_t kChksum = 148, kChksumLen = 8;
constexpr size_t kType = 156;
constexpr size_t kLink = 157, kLinkLen = 100;
constexpr size_t kMagic = 257;
constexpr size_t kPrefix = 345, kPrefixLen = 155;
// GNU sparse fields.
constexpr size_t kGnuSparse = 386;  // 4 entries of offset (12) + numbytes (12)
constexpr size_t kGnuIsExtended = 482;
constexpr size_t kGnuRealSize = 483, kGnuRealSizeLen = 12;

// The literal is split because "\000" would be read as one octal escape; as written it is a NUL
// followed by the two digits "00", eight bytes in all.
bool is_ustar(const uint8_t* h) { return std::memcmp(h + kMagic, "ustar\0" "00", 8) == 0; }
// The same eight bytes hold two spaces and a NUL here, so a header can match at most one of the
// two tests.
bool is_gnu(const uint8_t* h) { return std::memcmp(h + kMagic, "ustar  \0", 8) == 0; }

// The text of a NUL-terminated field.
std::string field_text(const uint8_t* h, size_t off, size_t len) {
  // The field may fill its whole width without a NUL, so the scan is bounded by len as well.
  const uint8_t* p = h + off;
  size_t n = 0;
  while (n < len && p[n] != 0) ++n;
  return std::string(reinterpret_cast<const char*>(p), n);
}

bool all_zero(const uint8_t* block) {
  for (size_t i = 0; i < kBlock; ++i)
    if (block[i]) return false;
  return true;
}

// For the data of long name records, which may carry their terminating NUL inside the counted
// size. Without this the NUL would become part of the path.
std::string_view trim_trailing_nuls(std::string_view s) {
  while (!s.empty() && s.back() == '\0') s.remove_suffix(1);
  return s;
}

// What one pax extension says about the member after it. An unset optional means that the header's
// own value holds. A key given twice keeps its last value, except that sparse_map collects every
// number in the order of the records.
struct PaxRecords {
  std::optional<std::string> path;
  std::optional<std::string> linkpath;
  std::optional<uint64_t> size;
  // GNU sparse files in pax form: 0.0 (offset/numbytes records), 0.1 (one
  // map record) and 1.0 (the map at the start of the data).
  bool sparse = false;
  uint64_t sparse_major = 0, sparse_minor = 0;
  std::optional<std::string> sparse_name;
  std::optional<uint64_t> sparse_real_size;
  std::vector<uint64_t> sparse_map;  // offset, length, offset, length ...
};

std::optional<uint64_t> parse_decimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    // The bound is tested before the multiplication, so v * 10 + 9 cannot wrap. The largest value
    // returned is therefore 18446744073709551609; an empty string or any sign or blank gives
    // nothing.
    if (c < '0' || c > '9' || v > (UINT64_MAX - 9) / 10) return std::nullopt;
    v = v * 10 + uint64_t(c - '0');
  }
  return v;
}

// Parses "<len> <key>=<value>\n" records. Unknown keys are ignored.
IoResult<PaxRecords> parse_pax(std::string_view data) {
  PaxRecords out;
  const IoError malformed = tar_error("malformed pax extension");
  while (!data.empty()) {
    size_t space = data.find(' ');
    if (space == std::string_view::npos || space == 0) return malformed;
    uint64_t len = 0;
    for (char c : data.substr(0, space)) {
      if (c < '0' || c > '9' || len > (UINT64_MAX - 9) / 10) return malformed;
      len = len * 10 + uint64_t(c - '0');
    }
    // The length counts the whole record: its own digits, the space and the newline. For "12
    // path=a/b\n" that is 2 + 1 + 8 + 1 = 12. At least one byte must follow the space, which also
    // keeps the subtraction for kv from going below zero.
    if (len <= space + 1 || len > data.size()) return malformed;
    std::string_view record = data.substr(0, static_cast<size_t>(len));
    data.remove_prefix(static_cast<size_t>(len));
    // A record without its closing newline (seen as "4 x=", an empty value
    // cut short) ends the extension unapplied; the records before it hold,
    // as other readers have it. One without '=' is no record at all.
    const bool cut = record.back() != '\n';
    // In the example of 12 bytes space is 2, so kv starts at 3 and is 12 - 2 - 2 = 8 bytes long:
    // "path=a/b". A cut record has no newline to leave off.
    std::string_view kv = record.substr(space + 1, record.size() - space - (cut ? 1 : 2));
    // The first '=' splits the record, so a value may itself contain '='.
    size_t eq = kv.find('=');
    if (eq == std::string_view::npos) return malformed;
    if (cut) break;
    std::string_view key = kv.substr(0, eq), value = kv.substr(eq + 1);
    if (key == "path") {
      out.path = std::string(value);
    } else if (key == "linkpath") {
      out.linkpath = std::string(value);
    } else if (key == "size") {
      auto v = parse_decimal(value);
      if (!v) return malformed;
      out.size = *v;
    } else if (key.substr(0, 11) == "GNU.sparse.") {
      std::string_view k = key.substr(11);
      out.sparse = true;
      if (k == "name") {
        out.sparse_name = std::string(value);
        // The name is text and the map is a list, so both leave before the single-number parse
        // below, which would refuse them.
        continue;
      }
      if (k == "map") {
        while (!value.empty()) {
          size_t comma = value.find(',');
          auto v = parse_decimal(value.substr(0, comma));
          if (!v) return malformed;
          out.sparse_map.push_back(*v);
          // "0,5,100,7" adds four numbers. An empty item between two commas fails in
          // parse_decimal, while a single comma at the very end just leaves an empty rest and ends
          // the loop.
          value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
        }
        continue;
      }
      // Every other GNU.sparse key must hold a decimal number, even one that none of the branches
      // below stores.
      auto v = parse_decimal(value);
      if (!v) return malformed;
      if (k == "major") out.sparse_major = *v;
      else if (k == "minor") out.sparse_minor = *v;
      else if (k == "size" || k == "realsize") out.sparse_real_size = *v;
      else if (k == "offset" || k == "numbytes") out.sparse_map.push_back(*v);
    }
  }
  return out;
}

}  // namespace

// Reads a numeric header field in either of its two forms. The top bit of the first byte marks the
// binary form; otherwise the field is octal text, ended by a NUL or the field's end. "0000644"
// gives 6 * 64 + 4 * 8 + 4 = 420.
IoResult<uint64_t> parse_tar_number(const uint8_t* field, size_t len) {
  if (len > 0 && (field[0] & 0x80)) {
    // Base-256: big-endian in the low bytes. A negative number (first byte
    // 0xFF) or one that needs more than 64 bits does not parse.
    if (field[0] == 0xFF) return tar_error("numeric field was not a number: negative");
    uint64_t v = field[0] & 0x7F;
    for (size_t i = 1; i < len; ++i) {
      // With the top byte of v in use, one more shift by 8 would lose it. Leading zero bytes are
      // harmless, so a 12-byte field passes as long as its value fits in 64 bits.
      if (v >> 56) return tar_error("numeric field was not a number: too large");
      v = (v << 8) | field[i];
    }
    return v;
  }
  // A field that starts with a NUL is empty and reads as 0: old writers
  // left fields they had no value for unset, and some wrote the digits
  // behind a run of NULs.
  if (len == 0 || field[0] == 0) return uint64_t{0};
  size_t n = 0;
  while (n < len && field[n] != 0) ++n;
  std::string_view text(reinterpret_cast<const char*>(field), n);
  for (unsigned char c : text)
    if (c >= 0x80) return tar_error("numeric field did not have utf-8 text: " + std::string(text));
  std::string_view t = text;
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
  // A field of blanks alone is an error, unlike one that starts with a NUL, which has already
  // returned 0.
  if (t.empty()) return tar_error("numeric field was not a number: " + std::string(text));
  uint64_t v = 0;
  for (char c : t) {
    // Each digit adds three bits, so v must have its top three bits clear before the shift. Blanks
    // between digits fail here, as only the ends were trimmed.
    if (c < '0' || c > '7' || (v >> 61)) return tar_error("numeric field was not a number: " + std::string(text));
    v = (v << 3) | uint64_t(c - '0');
  }
  return v;
}

// Turns seconds since 1970 into 100 ns ticks since 1601: 0 gives 116444736000000000 and 1 gives
// 10000000 more. Times whose result would not fit in a signed 64-bit number give nothing.
std::optional<uint64_t> tar_time_to_filetime(uint64_t seconds) {
  constexpr uint64_t kTicks = 10'000'000, kEpoch = 116'444'736'000'000'000ull;
  // Must come before the multiplication, which would otherwise wrap and yield a plausible but
  // wrong date.
  if (seconds > (UINT64_MAX / kTicks)) return std::nullopt;
  uint64_t product = seconds * kTicks;
  if (product >= (uint64_t(1) << 63)) return std::nullopt;
  if (product > uint64_t(INT64_MAX) - kEpoch) return std::nullopt;
  return product + kEpoch;
}

// ---------------------------------------------------------------------------

TarReader::TarReader(ByteReader& source) : source_(source), buf_(new (std::nothrow) uint8_t[kBuffer]) {}
TarReader::~TarReader() = default;

// The common way to the input's bytes. It may return fewer than n, because one call serves either
// the buffer or the source and does not join the two; callers that need an exact count loop. 0
// means the end of the source, or n == 0.
IoResult<size_t> TarReader::raw_read(uint8_t* buf, size_t n) {
  if (pos_ == len_) {
    // The end is remembered, so the source is not read again once it has reported it.
    if (source_ended_ || n == 0) return size_t{0};
    // A large read, or any read of a source in memory, goes straight to
    // the caller's buffer.
    if (n >= kBuffer || !buf_ || source_.reads_from_memory()) {
      // The buffer is empty at this point, so reading past it keeps the order of the bytes. pos_
      // and len_ stay equal.
      for (;;) {
        auto got = source_.read(buf, n);
        if (!got && got.error().kind() == IoKind::Interrupted) continue;
        if (got && *got == 0) source_ended_ = true;
        return got;
      }
    }
    pos_ = len_ = 0;
    for (;;) {
      auto got = source_.read(buf_.get(), kBuffer);
      if (!got) {
        if (got.error().kind() == IoKind::Interrupted) continue;
        return std::move(got).error();
      }
      if (*got == 0) {
        source_ended_ = true;
        return size_t{0};
      }
      len_ = *got;
      break;
    }
  }
  size_t take = std::min(n, len_ - pos_);
  std::memcpy(buf, buf_.get() + pos_, take);
  pos_ += take;
  return take;
}

// Shows the next 512 bytes without consuming them, or null when fewer are left. The pointer goes
// into buf_ and holds only until the next read refills or moves the buffer. Needs buf_, which next
// has checked.
IoResult<const uint8_t*> TarReader::peek_block() {
  if (len_ - pos_ < kBlock) {
    // The block must lie in one piece, so the rest moves to the front and new data is read in
    // behind it: with 200 bytes left they go to offset 0 and reading continues at 200.
    std::memmove(buf_.get(), buf_.get() + pos_, len_ - pos_);
    len_ -= pos_;
    pos_ = 0;
    while (len_ < kBlock && !source_ended_) {
      auto got = source_.read(buf_.get() + len_, kBuffer - len_);
      if (!got) {
        if (got.error().kind() == IoKind::Interrupted) continue;
        return std::move(got).error();
      }
      // Bytes of an incomplete last block stay in the buffer; raw_read still hands them out, since
      // it looks at source_ended_ only once the buffer is empty.
      if (*got == 0) source_ended_ = true;
      len_ += *got;
    }
    if (len_ < kBlock) return static_cast<const uint8_t*>(nullptr);
  }
  return static_cast<const uint8_t*>(buf_.get() + pos_);
}

// Gives false only when the input ends exactly on a block border. An end inside a block is an
// error, so a cut header is not taken for the end of the archive.
IoResult<bool> TarReader::read_block(uint8_t* block) {
  size_t got = 0;
  while (got < kBlock) {
    QV_TRY_ASSIGN(size_t n, raw_read(block + got, kBlock - got));
    if (n == 0) {
      if (got == 0) return false;
      return tar_error("failed to read entire block");
    }
    got += n;
  }
  return true;
}

IoResult<void> TarReader::skip_raw(uint64_t n) {
  uint8_t scratch[8192];
  while (n > 0) {
    // Buffered bytes go first, as they precede whatever the source would lend or read. Skipping
    // 700 with 512 buffered takes those 512, then 188 from the source.
    size_t want = static_cast<size_t>(std::min<uint64_t>(n, pos_ < len_ ? len_ - pos_ : sizeof scratch));
    if (pos_ < len_) {
      pos_ += want;
    } else if (source_.can_lend()) {
      // Nothing to copy: the input's bytes are passed over in its memory.
      QV_TRY_ASSIGN(LentBytes passed, source_.lend(static_cast<size_t>(std::min<uint64_t>(n, SIZE_MAX))));
      if (passed.size == 0) return tar_error("unexpected EOF during skip");
      want = passed.size;
    } else {
      // After a refill through raw_read the next round finds the buffer filled and merely moves
      // pos_, so little is copied.
      QV_TRY_ASSIGN(size_t got, raw_read(scratch, want));
      if (got == 0) return tar_error("unexpected EOF during skip");
      want = got;
    }
    n -= want;
  }
  return {};
}

IoResult<std::string> TarReader::read_extension(uint64_t size, uint64_t limit) {
  // Checked before the allocation, because the size comes straight from the header.
  if (size > limit) return tar_error("tar extension header too large");
  std::string data(static_cast<size_t>(size), '\0');
  size_t got = 0;
  while (got < data.size()) {
    auto n = raw_read(reinterpret_cast<uint8_t*>(data.data()) + got, data.size() - got);
    if (!n || *n == 0) return tar_error("failed to read extension");
    got += *n;
  }
  // For 700 bytes the fill is 512 - 188 = 324; the outer modulo turns 512 into 0 when the size is
  // already a multiple. The next read_block then starts on a header.
  uint64_t pad = (kBlock - size % kBlock) % kBlock;
  QV_TRY(skip_raw(pad));
  return data;
}

// Returns the next member, or an empty optional at the first zero block or at the end of the
// input. Extension headers do not come out as entries; the loop stores them until the header they
// describe arrives.
IoResult<std::optional<TarEntry>> TarReader::next() {
  if (!buf_) return IoError::with_message(IoKind::OutOfMemory, "can't allocate memory");
  // Whatever the caller did not read of the previous entry.
  if (data_left_ > 0 || padding_ > 0) {
    // For a sparse entry this counts stored bytes, not holes, so it is the right distance in the
    // input there too.
    uint64_t left = data_left_;
    data_left_ = 0;
    if (left > UINT64_MAX - padding_) return tar_error("size overflow");
    QV_TRY(skip_raw(left + padding_));
    padding_ = 0;
  }
  // Must be cleared for each entry, or read_data would serve a plain file through the previous
  // file's map.
  sparse_ = false;
  sparse_blocks_.clear();

  // Local to the call, so a long name or pax record applies to one member and cannot reach a later
  // one.
  std::optional<std::string> long_name, long_link;
  std::optional<PaxRecords> pax;

  for (;;) {
    uint8_t h[kBlock];
    QV_TRY_ASSIGN(bool have, read_block(h));
    if (!have || all_zero(h)) {
      // An extension with nothing behind it points to a cut archive, so this is not reported as a
      // normal end.
      if (long_name || long_link || pax)
        return tar_error("members found describing a future member but no future member found");
      return std::optional<TarEntry>();
    }

    // The path as far as known, for the texts of numeric field errors.
    std::string shown_path = long_name ? std::string(trim_trailing_nuls(*long_name)) : field_text(h, kName, kNameLen);
    auto cksum = parse_tar_number(h + kChksum, kChksumLen);
    if (!cksum) return tar_error(cksum.error().text() + " when getting cksum for " + shown_path);
    // Comes before the size and type are used, so that a damaged size does not steer the reads
    // that follow.
    if (!tar_checksum_matches(h, *cksum)) return tar_error("archive header checksum mismatch");
    auto size = parse_tar_number(h + kSize, kSizeLen);
    if (!size) return tar_error(size.error().text() + " when getting size for " + shown_path);

    const char type = static_cast<char>(h[kType]);
    // Any type not listed here, a global pax header 'g' included, goes on to be returned as an
    // entry with its data.
    if (type == 'L' || type == 'K' || type == 'x') {
      if (type == 'x') {
        if (pax) return tar_error("two pax extensions entries describing the same member");
        QV_TRY_ASSIGN(std::string data, read_extension(*size, kPaxLimit));
        QV_TRY_ASSIGN(PaxRecords records, parse_pax(data));
        pax = std::move(records);
      } else {
        std::optional<std::string>& slot = type == 'L' ? long_name : long_link;
        if (slot) return tar_error("two long name entries describing the same member");
        QV_TRY_ASSIGN(std::string data, read_extension(*size, kLongNameLimit));
        slot = std::move(data);
      }
      continue;
    }

    TarEntry e;
    e.type = type;
    // A pax path wins over a long name, and that over the header's own fields.
    if (pax && pax->path) {
      e.path = *pax->path;
    } else if (long_name) {
      e.path = std::string(trim_trailing_nuls(*long_name));
    } else {
      std::string name = field_text(h, kName, kNameLen);
      // Only ustar headers keep a path prefix at this offset; GNU headers use the space for other
      // fields. Prefix "usr/share" and name "doc/a" give "usr/share/doc/a".
      std::string prefix = is_ustar(h) ? field_text(h, kPrefix, kPrefixLen) : std::string();
      e.path = prefix.empty() ? name : prefix + "/" + name;
    }
    if (pax && pax->linkpath) {
      e.link_name = *pax->linkpath;
    } else if (long_link) {
      e.link_name = std::string(trim_trailing_nuls(*long_link));
    } else {
      e.link_name = field_text(h, kLink, kLinkLen);
    }
    // An empty time or mode field is no value (an empty size is 0 bytes).
    if (h[kMtime] != 0)
      if (auto m = parse_tar_number(h + kMtime, kMtimeLen)) e.mtime = *m;
    // A mode that does not parse or exceeds 32 bits is left unset, as is a bad time, instead of
    // failing the entry.
    if (h[kMode] != 0)
      if (auto m = parse_tar_number(h + kMode, kModeLen); m && *m <= UINT32_MAX) e.mode = static_cast<uint32_t>(*m);

    // The bytes that really follow in the archive. The pax size wins because eleven octal digits
    // end just below 8 GiB.
    uint64_t stored = (pax && pax->size) ? *pax->size : *size;
    // Old tars wrote a folder as a regular entry whose name ends in '/'; a
    // size it gives has no data behind it.
    if ((type == kTarRegular || type == kTarRegularOld) && !e.path.empty() && e.path.back() == '/') {
      e.type = kTarDirectory;
      stored = 0;
    }
    // Writers disagree on a hard link's size: old ones gave the size of the
    // linked file and stored no data. Unless a pax record gives the size,
    // data follows only when the next block is neither a header, nor zeros,
    // nor past the end of the input.
    if (type == kTarHardLink && stored > 0 && !(pax && pax->size)) {
      // Only a look: the block is either this entry's data or the next header, and must still be
      // there for whoever reads it.
      QV_TRY_ASSIGN(const uint8_t* after, peek_block());
      if (!after || all_zero(after) || is_tar_head(after, kBlock, false)) stored = 0;
    }
    // Leaves room for the fill of up to 511 bytes, so stored plus padding cannot wrap.
    if (stored > UINT64_MAX - (kBlock - 1)) return tar_error("size overflow");
    data_left_ = stored;
    // 1300 bytes need 236 more to reach 1536, three blocks.
    padding_ = (kBlock - stored % kBlock) % kBlock;
    e.size = stored;
    if (type == 'S') {
      if (!is_gnu(h)) return tar_error("sparse entry type listed but not GNU header");
      auto real = parse_tar_number(h + kGnuRealSize, kGnuRealSizeLen);
      if (!real) return tar_error(real.error().text() + " when getting size for " + e.path);
      // data_left_ has to be set by now, because the map's lengths are checked against it.
      QV_TRY(read_gnu_sparse_map(h, *real));
      e.size = *real;
    } else if (pax && pax->sparse && pax->sparse_real_size) {
      if (pax->sparse_name) e.path = *pax->sparse_name;
      std::vector<uint64_t> map = std::move(pax->sparse_map);
      if (pax->sparse_major == 1 && pax->sparse_minor == 0) {
        // The map lies in the entry's data and lowers data_left_. It takes up whole blocks, so the
        // padding_ worked out above stays right.
        QV_TRY_ASSIGN(map, read_pax_sparse_map());
      }
      QV_TRY(start_sparse(map, *pax->sparse_real_size));
      e.size = *pax->sparse_real_size;
    }
    return std::optional<TarEntry>(std::move(e));
  }
}

IoResult<void> TarReader::read_gnu_sparse_map(const uint8_t* header, uint64_t real_size) {
  std::vector<uint64_t> map;
  auto add = [&](const uint8_t* entry) -> IoResult<void> {
    // An entry of empty fields ends the list.
    if (entry[0] == 0 && entry[12] == 0) return {};
    QV_TRY_ASSIGN(uint64_t off, parse_tar_number(entry, 12));
    QV_TRY_ASSIGN(uint64_t len, parse_tar_number(entry + 12, 12));
    // Each block takes two numbers in the map, hence twice the block limit.
    if (map.size() >= 2 * kMaxSparseBlocks) return tar_error("too many sparse blocks");
    map.push_back(off);
    map.push_back(len);
    return {};
  };
  // Four entries of 24 bytes from offset 386 end at 482, where the extension flag lies.
  for (int i = 0; i < 4; ++i) QV_TRY(add(header + kGnuSparse + 24 * i));
  // Extension blocks of 21 more entries follow the header, before the data.
  bool extended = header[kGnuIsExtended] != 0;
  while (extended) {
    uint8_t ext[kBlock];
    // These blocks are not part of the size in the header, so data_left_ is left alone.
    QV_TRY_ASSIGN(bool have, read_block(ext));
    if (!have) return tar_error("failed to read entire block");
    // 21 entries of 24 bytes fill 504 bytes, and the byte after them tells whether another block
    // follows.
    for (int i = 0; i < 21; ++i) QV_TRY(add(ext + 24 * i));
    extended = ext[504] != 0;
  }
  return start_sparse(map, real_size);
}

IoResult<std::vector<uint64_t>> TarReader::read_pax_sparse_map() {
  // Decimal numbers, one a line: the block count, then offset and length of
  // each block; padded to a whole block, all inside the entry's data.
  std::vector<uint64_t> numbers;
  uint64_t consumed = 0;
  std::optional<uint64_t> count;
  std::string digits;
  bool comment = false;  // lines starting with '#' carry no number
  // The count comes first and sets how many numbers are still due; a count of 0 ends the loop at
  // once. Its limit is checked on arrival, so the doubling cannot overflow.
  while (!count || numbers.size() < 2 * *count) {
    uint8_t c;
    if (data_left_ == 0) return tar_error("mismatch in sparse file chunks and size in header");
    QV_TRY_ASSIGN(size_t got, raw_read(&c, 1));
    if (got == 0) return IoError::unexpected_eof();
    --data_left_;
    ++consumed;
    if (comment) {
      comment = c != '\n';
      continue;
    }
    if (c == '#' && digits.empty()) {
      comment = true;
      continue;
    }
    if (c != '\n') {
      // The length check keeps a line without end from growing the string; a number too large for
      // 64 bits is refused by parse_decimal, as is an empty line.
      if (c < '0' || c > '9' || digits.size() > 20) return tar_error("malformed pax extension");
      digits.push_back(static_cast<char>(c));
      continue;
    }
    auto v = parse_decimal(digits);
    digits.clear();
    if (!v) return tar_error("malformed pax extension");
    if (!count) {
      if (*v > kMaxSparseBlocks) return tar_error("too many sparse blocks");
      count = *v;
    } else {
      numbers.push_back(*v);
    }
  }
  // The map "2\n0\n5\n100\n7\n" is 12 bytes long, so 500 are skipped and the file's first stored
  // byte starts the next block.
  uint64_t pad = (kBlock - consumed % kBlock) % kBlock;
  if (pad > data_left_) return tar_error("previous block in sparse file was not aligned to 512-byte boundary");
  QV_TRY(skip_raw(pad));
  data_left_ -= pad;
  return numbers;
}

// Checks a map and makes it current. Blocks must be in order, may touch but not overlap, and must
// end within real_size. With the map 0,5,100,7 and a real size of 200, end is 107 and the stored
// sum 12, which data_left_ must equal.
IoResult<void> TarReader::start_sparse(const std::vector<uint64_t>& map, uint64_t real_size) {
  if (map.size() % 2 != 0) return tar_error("malformed pax extension");
  std::vector<SparseBlock> blocks;
  uint64_t stored_sum = 0, end = 0;
  for (size_t i = 0; i < map.size(); i += 2) {
    SparseBlock b{map[i], map[i + 1]};
    if (b.offset < end) return tar_error("out of order or overlapping sparse blocks");
    if (b.len > UINT64_MAX - b.offset) return tar_error("more bytes listed in sparse file than u64 can hold");
    end = b.offset + b.len;
    if (b.len > UINT64_MAX - stored_sum) return tar_error("more bytes listed in sparse file than u64 can hold");
    stored_sum += b.len;
    // An empty block still takes part in the order and end checks, but has nothing to read.
    if (b.len > 0) blocks.push_back(b);
  }
  if (end > real_size) return tar_error("mismatch in sparse file chunks and entry size in header");
  if (stored_sum != data_left_) return tar_error("mismatch in sparse file chunks and size in header");
  // The state changes only after all checks have passed.
  sparse_ = true;
  sparse_blocks_ = std::move(blocks);
  sparse_index_ = 0;
  sparse_pos_ = 0;
  sparse_size_ = real_size;
  return {};
}

// Serves one stretch a call, either hole or stored data. The map 0,5,100,7 with size 200 gives a
// large buffer 5, 95, 7 and 93 bytes, then 0.
IoResult<size_t> TarReader::read_sparse(uint8_t* buf, size_t n) {
  if (sparse_pos_ >= sparse_size_ || n == 0) return size_t{0};
  // Positions only grow, so the index moves forward and does not need to search from the start.
  while (sparse_index_ < sparse_blocks_.size() &&
         sparse_pos_ >= sparse_blocks_[sparse_index_].offset + sparse_blocks_[sparse_index_].len)
    ++sparse_index_;
  uint64_t left = sparse_size_ - sparse_pos_;
  if (sparse_index_ == sparse_blocks_.size() || sparse_pos_ < sparse_blocks_[sparse_index_].offset) {
    // A hole up to the next block (or the end): zeros.
    uint64_t hole_end = sparse_index_ < sparse_blocks_.size() ? sparse_blocks_[sparse_index_].offset : sparse_size_;
    size_t take = static_cast<size_t>(std::min<uint64_t>({n, hole_end - sparse_pos_, left}));
    std::memset(buf, 0, take);
    sparse_pos_ += take;
    return take;
  }
  const SparseBlock& b = sparse_blocks_[sparse_index_];
  size_t want = static_cast<size_t>(std::min<uint64_t>({n, b.offset + b.len - sparse_pos_, left}));
  // Keeps the subtraction from data_left_ below from wrapping.
  if (want > data_left_) return tar_error("sparse file consumed more data than the header listed");
  QV_TRY_ASSIGN(size_t got, raw_read(buf, want));
  if (got == 0) return IoError::unexpected_eof();
  // Stored data moves both counters; a hole moves sparse_pos_ alone, as it has no bytes in the
  // input.
  data_left_ -= got;
  sparse_pos_ += got;
  return got;
}

// Length of the hole at the current position, or 0 inside a block, at the end and for plain
// entries. It walks a copy of the index, so asking changes nothing; at position 5 of the example
// it gives 95.
uint64_t TarReader::hole_ahead() const {
  if (!sparse_ || sparse_pos_ >= sparse_size_) return 0;
  size_t i = sparse_index_;
  while (i < sparse_blocks_.size() && sparse_pos_ >= sparse_blocks_[i].offset + sparse_blocks_[i].len) ++i;
  const uint64_t hole_end = i < sparse_blocks_.size() ? sparse_blocks_[i].offset : sparse_size_;
  return hole_end > sparse_pos_ ? hole_end - sparse_pos_ : 0;
}

// Capped at the hole's end: going further would pass stored bytes without consuming them, and
// later reads would return data from the wrong place.
void TarReader::skip_hole(uint64_t n) { sparse_pos_ += std::min(n, hole_ahead()); }

// Buffered bytes would be jumped over by lending from the source, so the buffer must be empty. The
// answer can thus turn true in the middle of an entry, once the buffer has been drained.
bool TarReader::can_lend_data() const { return !sparse_ && pos_ == len_ && source_.can_lend(); }

IoResult<LentBytes> TarReader::lend_data(size_t n) {
  if (!can_lend_data()) return IoError::with_message(IoKind::Unsupported, "the tar input does not lend its bytes");
  if (data_left_ == 0 || n == 0) return LentBytes{};
  // The cap keeps the lent bytes within this entry, clear of its padding and the next header.
  const size_t want = static_cast<size_t>(std::min<uint64_t>(n, data_left_));
  QV_TRY_ASSIGN(LentBytes lent, source_.lend(want));
  // An empty loan while data is still due means the input was cut short, so it is an error and not
  // the end of the entry.
  if (lent.size == 0) {
    source_ended_ = true;
    return IoError::unexpected_eof();
  }
  data_left_ -= lent.size;
  return lent;
}

// Returns 0 at the entry's end and may return less than asked before it. The padding is left for
// next to skip.
IoResult<size_t> TarReader::read_data(uint8_t* buf, size_t n) {
  if (sparse_) return read_sparse(buf, n);
  if (data_left_ == 0 || n == 0) return size_t{0};
  size_t want = static_cast<size_t>(std::min<uint64_t>(n, data_left_));
  QV_TRY_ASSIGN(size_t got, raw_read(buf, want));
  if (got == 0) return IoError::unexpected_eof();
  data_left_ -= got;
  return got;
}

}  // namespace quelva
