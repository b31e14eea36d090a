// A tar reader: ustar, GNU (long names and links, old-style sparse files)
// and pax (path, linkpath and size records, GNU sparse files 0.0, 0.1, 1.0).
//
// A tar stream is a sequence of 512-byte header blocks, each followed by the
// entry's data padded to a multiple of 512 bytes. Extension records come as
// entries of their own and describe the entry that follows them:
//
//   'L' / 'K'  GNU long name / long link name: the data is the text;
//   'x'        pax extended header: "<len> <key>=<value>\n" records;
//   'S'        GNU sparse file: the data holds only the listed blocks, the
//              rest of the file reads as zeros (pax GNU.sparse.* records
//              describe the same in the pax form).
//
// Old tars (v7, old BSD tars, star) have no magic and no prefix field; they
// wrote folders as regular entries whose names end in '/', and hard links
// with the linked file's size but no data. The reader yields such a folder
// as a folder, and gives a hard link data only when data follows it (the
// next block is no header).
//
// The reader applies them and yields the real entries in archive order; a pax
// global header ('g') is yielded as an entry of its own. The archive ends at
// the first all-zero header block or where the data ends exactly at a block
// boundary.
//
// The input is read through a 1 MiB buffer, so walking many small entries
// costs few system calls; large data reads go straight to the caller's
// buffer. Extension records are the only data held in memory, and their size
// is capped, so a hostile size field cannot make the reader allocate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/io_error.h"
#include "core/reader.h"

namespace quelva {

struct TarEntry {
  std::string path;       // bytes: pax path, GNU long name, or ustar prefix + name
  std::string link_name;  // bytes: pax linkpath, GNU long link, or the header's link name
  char type = '0';        // the header's type byte
  uint64_t size = 0;      // bytes of data the entry yields (a sparse file's full size)
  std::optional<uint64_t> mtime;  // the header's time field, seconds since 1970
  std::optional<uint32_t> mode;   // the header's mode field
};

// Type bytes.
inline constexpr char kTarRegular = '0';
inline constexpr char kTarRegularOld = '\0';
inline constexpr char kTarHardLink = '1';
inline constexpr char kTarSymlink = '2';
inline constexpr char kTarCharDevice = '3';
inline constexpr char kTarBlockDevice = '4';
inline constexpr char kTarDirectory = '5';
inline constexpr char kTarFifo = '6';
inline constexpr char kTarContiguous = '7';
inline constexpr char kTarGnuSparse = 'S';

class TarReader {
 public:
  explicit TarReader(ByteReader& source);
  ~TarReader();
  TarReader(const TarReader&) = delete;
  TarReader& operator=(const TarReader&) = delete;

  // Moves to the next entry, skipping what is left of the current one's
  // data. Nothing at the end of the archive.
  IoResult<std::optional<TarEntry>> next();

  // Reads the current entry's data: at most n bytes, 0 at its end. An input
  // that ends inside the data is "unexpected end of file".
  IoResult<size_t> read_data(uint8_t* buf, size_t n);

  // Whether lend_data() can lend the current entry's next bytes: the input
  // lends, the entry is not sparse, and no input bytes wait in this
  // reader's own buffer.
  bool can_lend_data() const;
  // Like read_data, but the bytes are lent by the input instead of copied
  // (at most n; fewer where the input's memory ends; size 0 at the entry's
  // end). Only when can_lend_data().
  IoResult<LentBytes> lend_data(size_t n);

  // The current entry's data as a reader (valid until next()).
  ByteReader& entry_reader() { return entry_reader_; }

  // Sparse files: whether the current entry is one, the bytes of zeros
  // from the read position to the next stored block (or the end; 0 inside
  // a block), and a skip over those zeros without reading them.
  bool is_sparse() const { return sparse_; }
  uint64_t hole_ahead() const;
  void skip_hole(uint64_t n);
  // Stored data bytes of the current entry not read yet.
  uint64_t stored_left() const { return data_left_; }

 private:
  class EntryReader final : public ByteReader {
   public:
    explicit EntryReader(TarReader& r) : r_(r) {}
    IoResult<size_t> read(uint8_t* buf, size_t n) override { return r_.read_data(buf, n); }

   private:
    TarReader& r_;
  };

  struct SparseBlock {
    uint64_t offset;
    uint64_t len;
  };

  IoResult<size_t> raw_read(uint8_t* buf, size_t n);
  // The next block of the input without taking it; null when fewer than
  // 512 bytes are left.
  IoResult<const uint8_t*> peek_block();
  // Reads a whole header block; false at a clean end of the input.
  IoResult<bool> read_block(uint8_t* block);
  IoResult<void> skip_raw(uint64_t n);
  IoResult<std::string> read_extension(uint64_t size, uint64_t limit);
  IoResult<void> read_gnu_sparse_map(const uint8_t* header, uint64_t real_size);
  IoResult<std::vector<uint64_t>> read_pax_sparse_map();
  IoResult<void> start_sparse(const std::vector<uint64_t>& map, uint64_t real_size);
  IoResult<size_t> read_sparse(uint8_t* buf, size_t n);

  ByteReader& source_;
  std::unique_ptr<uint8_t[]> buf_;
  size_t pos_ = 0, len_ = 0;
  bool source_ended_ = false;

  EntryReader entry_reader_{*this};
  uint64_t data_left_ = 0;  // stored data bytes of the current entry not read yet
  uint64_t padding_ = 0;    // padding after the current entry's data

  // Sparse file state of the current entry.
  bool sparse_ = false;
  std::vector<SparseBlock> sparse_blocks_;
  size_t sparse_index_ = 0;
  uint64_t sparse_pos_ = 0;   // logical position in the file
  uint64_t sparse_size_ = 0;  // the file's full size
};

// Parses a numeric header field: octal text (leading blanks, ended by NUL
// or blank), or base-256 when the top bit of the first byte is set. The
// error texts are the ones users see.
IoResult<uint64_t> parse_tar_number(const uint8_t* field, size_t len);

// The FILETIME of a header time (seconds since 1970), or nothing when it does
// not fit.
std::optional<uint64_t> tar_time_to_filetime(uint64_t seconds);

}  // namespace quelva
