/*
 * Turns a RAR 5 archive, one volume or a set, into a list of files and later serves byte ranges of
 * their packed data. Walker maps one volume at a time and follows its header chain, joining the
 * parts of a file split across volumes into one Rar5File with a piece per part. An archive it
 * cannot follow yields an empty optional, while a file that merely cannot be handled natively
 * stays listed with eligible false. read_packed_range needs its handles in the order of the
 * archive's volume list, since pieces name volumes by index.
 */
#include "core/rar5/mod.h"

#include <cstring>

#include "core/checksum.h"
#include "core/crypto.h"
#include "core/secret.h"
#include "core/utf8.h"
#include "core/volumes.h"

namespace quelva {

namespace {

// The Unix epoch in 100-nanosecond ticks of Windows file time; Unix seconds are multiplied by
// 10000000 before it is added.
constexpr uint64_t kUnixEpochFileTime = 116444736000000000ull;

uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint64_t le64(const uint8_t* p) { return uint64_t(le32(p)) | uint64_t(le32(p + 4)) << 32; }

// A bounded cursor over header bytes: every read checks the end first.
struct Fields {
  const uint8_t* data;
  size_t end;
  size_t pos;

  std::optional<uint64_t> vint() { return read_rar5_vint(data, end, &pos); }
  // Testing pos against end first keeps the subtraction from wrapping.
  bool has(size_t n) const { return pos <= end && n <= end - pos; }
  // On failure pos stays where it was, and null is the sign of a record that is too short.
  const uint8_t* take(size_t n) {
    if (!has(n)) return nullptr;
    const uint8_t* p = data + pos;
    pos += n;
    return p;
  }
};

// The file being read: its record and what the walk still needs to know.
struct OpenFile {
  Rar5File file;
  bool unsupported = false;
};

// What one file header says.
struct FileHeader {
  Rar5File file;
  bool unsupported = false;
  // Tells a stored CRC of 0 from no checksum at all, which file.checksum alone cannot do.
  bool has_checksum = false;
  uint64_t version = 0;
  bool unknown_size = false;
};

// NotNative gives up the whole archive. Ok may still come with unsupported set, which rules out
// just the one file.
enum class Parse { Ok, NotNative };

// File-encryption extra record (after its type vint).
Parse parse_encryption_record(Fields f, Rar5KeyCache& keys, FileHeader& out) {
  // f is a copy, so reading here does not move the caller's cursor; parse_extra_area steps over
  // the record by its size.
  auto version = f.vint();
  auto flags = f.vint();
  if (!version || !flags) return Parse::NotNative;
  const uint8_t* count = f.take(1);
  const uint8_t* salt = f.take(16);
  const uint8_t* iv = f.take(16);
  if (!count || !salt || !iv) return Parse::NotNative;
  const uint8_t* check = nullptr;
  if (*flags & 0x01) {
    check = f.take(8);
    if (!check) return Parse::NotNative;
  }
  if (*version != 0) {
    out.unsupported = true;
    return Parse::Ok;
  }
  Rar5KeyRef key = derive_rar5_key(keys, salt, *count);
  // A missing password, an exponent over the limit or a wrong password lands here. The archive can
  // still be walked, so the file is marked and the walk goes on.
  if (!key || (check && std::memcmp(check, key->check.data(), 8) != 0)) {
    out.unsupported = true;
    return Parse::Ok;
  }
  out.file.file_key = key;
  std::memcpy(out.file.iv.data(), iv, 16);
  // One derivation yields both keys, so hash_key points to the same object; it is set just when
  // the stored checksum is a MAC.
  if (*flags & 0x02) out.file.hash_key = key;
  return Parse::Ok;
}

Parse parse_extra_area(const Rar5Header& h, Rar5KeyCache& keys, FileHeader& out,
                       std::optional<std::array<uint8_t, 32>>& blake) {
  const uint8_t* b = h.bytes.data();
  const size_t end = h.bytes.size();
  size_t pos = h.extra_start;
  while (pos < end) {
    auto size = read_rar5_vint(b, end, &pos);
    if (!size || *size > end - pos) return Parse::NotNative;
    // The record's cursor ends here, so a short record cannot borrow bytes from the next one. A
    // record of size 0 fails at its type vint.
    const size_t rec_end = pos + static_cast<size_t>(*size);
    Fields f{b, rec_end, pos};
    auto type = f.vint();
    if (!type) return Parse::NotNative;
    switch (*type) {
      case 1:
        if (parse_encryption_record(f, keys, out) == Parse::NotNative) return Parse::NotNative;
        break;
      case 2: {
        auto hash_type = f.vint();
        if (!hash_type) return Parse::NotNative;
        if (*hash_type != 0) {
          out.unsupported = true;
          break;
        }
        const uint8_t* d = f.take(32);
        if (!d) return Parse::NotNative;
        blake.emplace();
        std::memcpy(blake->data(), d, 32);
        break;
      }
      case 3:
        // The time record replaces a time from the header's own fields; if it holds no usable
        // time, the earlier one stays.
        if (auto t = rar5_time_record(b + f.pos, rec_end - f.pos)) out.file.mtime = FileTime{*t};
        break;
      // An older version of a file: the UnRAR path names it "name;n" rather
      // than letting it overwrite the current version.
      case 4: out.unsupported = true; break;
      case 5:  // links and junctions
        out.unsupported = true;
        out.file.link = true;
        break;
      default: break;  // the unknown
    }
    // Jumps by the declared size, whatever the cases above have read, which is how unknown records
    // and trailing fields are skipped.
    pos = rec_end;
  }
  return Parse::Ok;
}

std::optional<FileHeader> parse_file_header(const Rar5Header& h, Rar5KeyCache& keys) {
  // The type's own fields end where the extra area begins.
  if (h.body > h.extra_start) return std::nullopt;
  // The cursor stops at the extra area, so an overlong name fails instead of running into the
  // extra records.
  Fields f{h.bytes.data(), h.extra_start, h.body};
  FileHeader out;
  Rar5File& file = out.file;
  auto file_flags = f.vint();
  auto unpacked = f.vint();
  auto attributes = f.vint();
  if (!file_flags || !unpacked || !attributes) return std::nullopt;
  file.folder = *file_flags & 0x01;
  out.unknown_size = *file_flags & 0x08;
  file.unpacked_size = *unpacked;
  file.attributes = static_cast<uint32_t>(*attributes);
  if (*file_flags & 0x02) {
    const uint8_t* t = f.take(4);
    if (!t) return std::nullopt;
    file.mtime = FileTime{uint64_t(le32(t)) * 10000000 + kUnixEpochFileTime};
  }
  std::optional<uint32_t> crc;
  if (*file_flags & 0x04) {
    const uint8_t* c = f.take(4);
    if (!c) return std::nullopt;
    crc = le32(c);
  }
  auto info = f.vint();
  auto host = f.vint();
  auto name_len = f.vint();
  if (!info || !host || !name_len) return std::nullopt;
  // info packs several fields: bits 0-5 the version, bits 7-9 the method, and from bit 10 the
  // dictionary exponent, four bits wide for version 0 and five otherwise.
  out.version = *info & 0x3F;
  file.method = static_cast<uint8_t>((*info >> 7) & 7);
  const unsigned exponent = static_cast<unsigned>(out.version == 0 ? (*info >> 10) & 0x0F : (*info >> 10) & 0x1F);
  file.dictionary_size = uint64_t(0x20000) << exponent;
  // Version 1 adds up to 31 steps of 1/32 of the base size. With exponent 3 and 5 in the upper
  // field, the base is 1048576 and 5 << 15 = 163840 is added, which makes 1212416 bytes.
  if (out.version == 1) file.dictionary_size += ((*info >> 15) & 0x1F) << (exponent + 12);
  file.format_v1 = out.version == 1;
  file.unix = *host == 1;
  // The length is checked as a 64-bit value before it is narrowed to size_t.
  if (*name_len > f.end - std::min(f.pos, f.end)) return std::nullopt;
  const uint8_t* name = f.take(static_cast<size_t>(*name_len));
  if (!name) return std::nullopt;
  file.name = utf8_lossy(std::string_view(reinterpret_cast<const char*>(name), static_cast<size_t>(*name_len)));

  std::optional<std::array<uint8_t, 32>> blake;
  if (parse_extra_area(h, keys, out, blake) == Parse::NotNative) return std::nullopt;
  // A CRC-32 in the header fields wins over a BLAKE2sp record when both are present.
  if (crc) {
    file.checksum.kind = Rar5Checksum::Crc32;
    file.checksum.crc = *crc;
    out.has_checksum = true;
  } else if (blake) {
    file.checksum.kind = Rar5Checksum::Blake2sp;
    file.checksum.digest = *blake;
    out.has_checksum = true;
  } else {
    file.checksum.kind = Rar5Checksum::Crc32;
    file.checksum.crc = 0;
  }
  // A hash key converts a checksum, so without one it has no use.
  if (!out.has_checksum) file.hash_key = nullptr;
  return out;
}

bool eligible_header(const FileHeader& fh) {
  // The method field is three bits wide, so 6 and 7 can occur and are refused here, as are folders
  // and files of unknown size.
  return fh.version < 2 && fh.file.method < 6 && !fh.file.folder && !fh.unknown_size && !fh.unsupported;
}

// The archive encryption header: the key of the rest of this volume, or
// nothing (not native).
Rar5KeyRef header_key_of(const Rar5Header& h, Rar5KeyCache& keys) {
  Fields f{h.bytes.data(), h.bytes.size(), h.body};
  auto version = f.vint();
  auto flags = f.vint();
  if (!version || !flags) return nullptr;
  const uint8_t* count = f.take(1);
  const uint8_t* salt = f.take(16);
  if (!count || !salt) return nullptr;
  Rar5KeyRef key = derive_rar5_key(keys, salt, *count);
  // Null makes walk_volume give up the archive, because the headers that follow could not be read.
  if (!key || *version != 0) return nullptr;
  // The check value is optional. Without it a wrong password shows up later, as a CRC32 mismatch
  // in the first encrypted header.
  if (*flags & 0x01) {
    const uint8_t* check = f.take(8);
    if (!check || std::memcmp(check, key->check.data(), 8) != 0) return nullptr;
  }
  return key;
}

// The walk over every volume; nothing when the archive is not native.
class Walker {
 public:
  // options is kept by reference and must outlive the walker.
  Walker(const fs::path& archive, const Options& options)
      : options_(options), keys_(options.password), naming_(rar_volume_set(archive)) {
    result_.volumes.push_back(archive);
  }

  CoreResult<std::optional<Rar5Archive>> run() {
    for (;;) {
      const fs::path volume = result_.volumes.back();
      QV_TRY_ASSIGN(ArchiveMapping map, map_archive(volume));
      auto more = walk_volume(map.data(), map.size());
      if (!more) return std::optional<Rar5Archive>();
      if (!*more) break;
      if (!naming_) return std::optional<Rar5Archive>();
      // Volume numbers count from 1, so after one volume has been walked this asks for number 2.
      auto next = find_volume(*options_.volumes.search, rar_volume_name(*naming_, result_.volumes.size() + 1));
      if (!next) return std::optional<Rar5Archive>();
      result_.volumes.push_back(*next);
    }
    // A file is still waiting for its next part although the last volume has ended, so the set is
    // incomplete.
    if (open_) return std::optional<Rar5Archive>();
    return std::optional<Rar5Archive>(std::move(result_));
  }

 private:
  // Whether more volumes follow; nothing: not native.
  std::optional<bool> walk_volume(const uint8_t* data, size_t size) {
    if (size < 8 || std::memcmp(data, kRar5Mark, 8) != 0) return std::nullopt;
    Rar5KeyRef header_key;  // never carries over to the next volume
    uint64_t offset = 8;
    for (;;) {
      // With a null key this reads the plain form; once an encryption header has set the key, the
      // following blocks of this volume are read as encrypted.
      auto h = read_rar5_header(data, size, offset, header_key.get());
      if (!h) return std::nullopt;
      Fields body{h->bytes.data(), h->bytes.size(), h->body};
      switch (h->type) {
        case kRar5MainHeader: {
          auto flags = body.vint();
          if (flags) result_.solid = *flags & 0x04;
          break;
        }
        case kRar5FileHeader:
          if (!add_file_header(*h, size)) return std::nullopt;
          break;
        case kRar5EncryptionHeader:
          header_key = header_key_of(*h, keys_);
          if (!header_key) return std::nullopt;
          break;
        case kRar5EndHeader: {
          auto flags = body.vint();
          if (!flags) return std::nullopt;
          // Flag 0x01 on the end header says that another volume follows.
          return (*flags & 0x01) != 0;
        }
        default: break;  // service headers and the unknown
      }
      // A volume may stop without an end header; it then counts as the last one.
      if (h->next_offset >= size) return false;
      offset = h->next_offset;
    }
  }

  // Returning false abandons the whole archive, so it is kept for headers that contradict the walk
  // so far. A file that is just not supported is added and returns true.
  bool add_file_header(const Rar5Header& h, uint64_t volume_size) {
    auto fh = parse_file_header(h, keys_);
    if (!fh) return false;
    // Data the volume does not hold is never read natively: no buffer is
    // sized from a header that the archive contradicts.
    if (h.data_offset > volume_size || h.data_size > volume_size - h.data_offset) fh->unsupported = true;
    const bool before = h.flags & kRar5SplitBefore;
    const bool after = h.flags & kRar5SplitAfter;
    const uint64_t volume = result_.volumes.size() - 1;

    Rar5Piece piece;
    piece.volume = volume;
    piece.offset = h.data_offset;
    piece.size = h.data_size;
    // A part that continues in the next volume carries a checksum of its own, kept with the piece;
    // the final part's checksum belongs to the whole file.
    if (after && fh->has_checksum) {
      piece.checksum = fh->file.checksum;
      piece.hash_key = fh->file.hash_key;
    }

    // A continuation needs an open file, and a new file needs none open. This refuses a set
    // entered in the middle as well as a split file whose next part never came.
    if (before != open_.has_value()) return false;
    if (before) {
      Rar5File& file = open_->file;
      // The name and the presence of encryption must agree with the first part, since the pieces
      // are read as one stream under the first part's key and IV.
      if (fh->file.name != file.name) return false;
      if ((fh->file.file_key != nullptr) != file.encrypted()) return false;
      if (h.data_size > UINT64_MAX - file.packed_size) return false;
      file.packed_size += h.data_size;
      file.pieces.push_back(std::move(piece));
      // One unsuitable part makes the whole file ineligible.
      file.eligible = file.eligible && eligible_header(*fh);
      // Each later part overwrites these, so when the file is complete they come from its last
      // header, while key, IV and method stay those of the first.
      file.hash_key = fh->file.hash_key;
      file.checksum = fh->file.checksum;
      open_has_checksum_ = fh->has_checksum;
    } else {
      open_.emplace();
      open_->file = std::move(fh->file);
      open_->file.packed_size = h.data_size;
      open_->file.pieces.push_back(std::move(piece));
      open_->file.eligible = eligible_header(*fh);
      open_has_checksum_ = fh->has_checksum;
    }
    if (after) return true;
    // The last header of a file names the file's checksum.
    Rar5File done = std::move(open_->file);
    open_.reset();
    done.eligible = done.eligible && open_has_checksum_;
    done.pieces.back().checksum = Rar5Checksum{};
    done.pieces.back().hash_key = nullptr;
    // Folders and ineligible files are listed too, so the index counts the archive's files in
    // header order, with a split file counted once.
    done.entry_index = result_.files.size();
    result_.files.push_back(std::move(done));
    return true;
  }

  const Options& options_;
  Rar5KeyCache keys_;
  std::optional<RarVolumeNaming> naming_;
  Rar5Archive result_;
  // Lives across volumes: set while a file's last seen part says it continues.
  std::optional<OpenFile> open_;
  // Whether the latest part of the open file named a checksum; the value left by the last part
  // decides eligibility.
  bool open_has_checksum_ = false;
};

// Reads [start, end) of the file's packed data without decrypting.
bool read_raw_range(const Rar5File& file, const std::vector<os::File>& volumes, uint64_t start, uint64_t end,
                    uint8_t* out) {
  // Positions count through the pieces as if they were joined. For pieces of 100 and 50 bytes, the
  // range [90, 120) takes 10 bytes from offset 90 of the first piece and 20 from the start of the
  // second, stored at out + 10.
  uint64_t piece_start = 0;
  for (const Rar5Piece& p : file.pieces) {
    const uint64_t piece_end = piece_start + p.size;
    if (piece_end > start && piece_start < end) {
      const uint64_t from = std::max(start, piece_start);
      const uint64_t to = std::min(end, piece_end);
      // True means failure throughout this function and in read_packed_range.
      if (p.volume >= volumes.size()) return true;
      if (p.offset > UINT64_MAX - (from - piece_start)) return true;
      if (!volumes[p.volume].read_exact_at(p.offset + (from - piece_start), out + (from - start),
                                           static_cast<size_t>(to - from)))
        return true;
    }
    piece_start = piece_end;
    if (piece_start >= end) break;
  }
  return false;
}

}  // namespace

EntryMeta Rar5File::meta() const {
  EntryMeta m;
  m.mtime = mtime;
  // For other hosts the attributes are not a Unix mode, so the mode keeps its default.
  if (unix) m.mode = attributes;
  return m;
}

std::optional<uint64_t> rar5_time_record(const uint8_t* rec, size_t n) {
  Fields f{rec, n, 0};
  auto flags = f.vint();
  // Flag 0x02 marks a modification time; without it the record says nothing useful here.
  if (!flags || !(*flags & 0x02)) return std::nullopt;
  if (*flags & 0x01) {
    const uint8_t* t = f.take(4);
    if (!t) return std::nullopt;
    uint64_t value = uint64_t(le32(t)) * 10000000 + kUnixEpochFileTime;
    if (*flags & 0x10) {
      // The nanoseconds follow all three times.
      if (*flags & 0x04 && !f.take(4)) return std::nullopt;
      // Flags 0x04 and 0x08 mark further times that are stepped over to reach the nanoseconds.
      if (*flags & 0x08 && !f.take(4)) return std::nullopt;
      const uint8_t* ns = f.take(4);
      if (!ns) return std::nullopt;
      // The clamp keeps the fraction below one second, at most 9999999 ticks; 500 nanoseconds add
      // 5 ticks.
      value += std::min<uint32_t>(le32(ns), 999999999) / 100;
    }
    return value;
  }
  const uint8_t* t = f.take(8);
  if (!t) return std::nullopt;
  // Without flag 0x01 the time is already in file-time ticks. Values before the Unix epoch or
  // above UINT64_MAX / 100 are refused.
  const uint64_t value = le64(t);
  if (value > UINT64_MAX / 100 || value < kUnixEpochFileTime) return std::nullopt;
  return value;
}

std::optional<Rar5Header> read_rar5_header(const uint8_t* data, size_t size, uint64_t offset,
                                           const Rar5Key* header_key) {
  if (!header_key) return read_rar5_header(data, size, offset);
  // The smallest encrypted header is a 16-byte IV and one 16-byte block.
  if (offset > size || size - offset < 32) return std::nullopt;
  const uint8_t* iv = data + offset;
  const uint8_t* enc = iv + 16;
  // The first block alone tells the CRC and the header size.
  uint8_t first[16];
  uint8_t chain[16];
  std::memcpy(first, enc, 16);
  std::memcpy(chain, iv, 16);
  aes256_cbc_decrypt(*header_key, chain, first, 16);
  size_t pos = 4;
  // The size field starts after the 4 CRC bytes and takes at most 10, so it ends by byte 14 and
  // fits the first block.
  auto header_size = read_rar5_vint(first, 16, &pos);
  if (!header_size) return std::nullopt;
  const size_t field_len = pos - 4;
  // Keeps both sums below, including the rounding by 15, from overflowing.
  if (*header_size > UINT64_MAX - 4 - field_len - 15) return std::nullopt;
  const uint64_t total = 4 + field_len + *header_size;
  // With a one-byte size field and a header size of 30, total is 35 and padded is 48, so the data
  // area starts 64 bytes after offset.
  const uint64_t padded = (total + 15) & ~uint64_t(15);
  if (padded > size - offset - 16) return std::nullopt;
  std::vector<uint8_t> block(enc, enc + padded);
  // The first decryption moved chain on, so it is set back to the IV before the block is decrypted
  // again from its start.
  std::memcpy(chain, iv, 16);
  aes256_cbc_decrypt(*header_key, chain, block.data(), block.size());
  // The padding is left out of the CRC. A wrong key is also caught here, as a mismatch.
  if (crc32_update(0, block.data() + 4, static_cast<size_t>(total - 4)) != le32(block.data())) return std::nullopt;
  // Drops the CRC and the size field, so the parser sees the same bytes as from a plain block.
  std::vector<uint8_t> bytes(block.begin() + 4 + field_len, block.begin() + static_cast<ptrdiff_t>(total));
  wipe_bytes(block.data(), block.size());
  return parse_rar5_header(std::move(bytes), offset + 16 + padded);
}

CoreResult<std::optional<Rar5Archive>> read_rar5_archive(const fs::path& archive, const Options& options) {
  Walker walker(archive, options);
  // run moves the result out, so a Walker serves for one call.
  return walker.run();
}

CoreResult<std::vector<os::File>> open_volume_handles(const std::vector<fs::path>& volumes) {
  std::vector<os::File> handles;
  handles.reserve(volumes.size());
  for (const fs::path& v : volumes) {
    auto f = os::File::open_read(v);
    if (!f) return CoreError::io_at(v, std::move(f).error());
    // The handles keep the order of volumes, which is what Rar5Piece::volume indexes; the first
    // file that cannot be opened ends the call with its path in the error.
    handles.push_back(std::move(*f));
  }
  return handles;
}

bool read_packed_range(const Rar5File& file, const std::vector<os::File>& volumes, uint64_t start, uint64_t end,
                       std::vector<uint8_t>& out) {
  // New bytes are appended after what out already holds. After a failure out may have grown, so
  // its new tail must not be used.
  if (start > end || end > file.packed_size) return true;
  const size_t base = out.size();
  if (!file.file_key) {
    out.resize(base + static_cast<size_t>(end - start));
    return read_raw_range(file, volumes, start, end, out.data() + base);
  }
  // Decrypt from the block holding `start`; its chaining value is the block
  // before it, or the file's IV.
  const uint64_t a = start & ~uint64_t(15);
  // For the range [20, 40) the blocks [16, 48) are read and bytes 0 to 15 supply the chaining
  // value; then 4 bytes are skipped and 20 kept.
  uint64_t b = (end + 15) & ~uint64_t(15);
  if (b > file.packed_size) return true;  // the packed data is whole blocks
  uint8_t chain[16];
  if (a == 0) {
    std::memcpy(chain, file.iv.data(), 16);
  } else if (read_raw_range(file, volumes, a - 16, a, chain)) {
    return true;
  }
  out.resize(base + static_cast<size_t>(b - a));
  if (read_raw_range(file, volumes, a, b, out.data() + base)) return true;
  aes256_cbc_decrypt(*file.file_key, chain, out.data() + base, static_cast<size_t>(b - a));
  const size_t skip = static_cast<size_t>(start - a);
  // Source and destination can overlap, hence memmove; the resize after it cuts off the rest of
  // the last block.
  if (skip) std::memmove(out.data() + base, out.data() + base + skip, static_cast<size_t>(end - start));
  out.resize(base + static_cast<size_t>(end - start));
  return false;
}

}  // namespace quelva
