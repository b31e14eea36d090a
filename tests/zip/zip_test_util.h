// Helpers of the ZIP tests: running the ZIP driver on an archive, reading
// an extracted tree, and a small ZIP writer for archives no tool makes
// (hostile sizes, odd names, methods 93 and 95, damaged records).
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/os/os.h"
#include "core/records.h"
#include "core/sink.h"
#include "core/volumes.h"
#include "core/zip.h"
#include "tests/support/test_support.h"

namespace quelva::test {

// Opens the input as the engine does and runs the ZIP driver; dest absent
// is a test run.
inline CoreResult<Summary> run_zip(const fs::path& archive, const std::optional<fs::path>& dest,
                                   const Options& options) {
  QV_TRY_ASSIGN(Input input, open_input(archive, options));
  // A test run touches no folder here. Missing parents are made too, and a folder that already
  // exists is accepted.
  if (dest) fs::create_directories(*dest);
  QV_TRY_ASSIGN(Sink sink, make_sink(options, dest));
  // The status is passed on instead of returned early, so the sink reaches end_run after a failed
  // extraction as well.
  Status st = extract_zip(input, sink, options);
  return end_run(sink, std::move(st));
}

inline Options options_with(std::optional<std::string> password = std::nullopt, uint64_t threads = 4) {
  Options o;
  o.password = std::move(password);
  o.threads = threads;
  o.conflict = ConflictPolicy::overwrite();
  return o;
}

// The same CRC-32 that ZIP headers hold, so it serves both for building entries and for comparing
// trees. Empty data gives 0.
inline uint32_t crc_of(const std::vector<uint8_t>& d) { return uint32_t(::crc32(0, d.data(), uInt(d.size()))); }

// A folder keeps size 0 and crc 0, as an empty file has, so only is_dir tells the two apart.
struct TreeFile {
  uint64_t size = 0;
  uint32_t crc = 0;
  bool is_dir = false;
};

// Relative path (with '/') -> file facts, for every file and folder below root.
inline std::map<std::string, TreeFile> read_tree(const fs::path& root) {
  std::map<std::string, TreeFile> out;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    // Keys leave out the root, so trees extracted to different places can be compared name by
    // name.
    std::string rel = generic_utf8(fs::relative(e.path(), root));
    TreeFile t;
    if (e.is_directory()) {
      t.is_dir = true;
    } else {
      auto data = read_file(e.path());
      t.size = data.size();
      t.crc = crc_of(data);
    }
    out[rel] = t;
  }
  return out;
}

inline std::string error_text(const CoreResult<Summary>& r) { return r.ok() ? "ok" : format_core_error(r.error()); }

// Writes ZIP archives record by record.
class ZipBuilder {
 public:
  // Nothing ties the fields together: crc and uncompressed describe the plain content, data the
  // stored bytes. Whoever puts compressed bytes into data must also set method, crc and
  // uncompressed.
  struct Entry {
    std::vector<uint8_t> name;
    std::vector<uint8_t> data;  // as stored (compressed/encrypted)
    uint16_t method = 0;
    uint16_t flags = 0;
    uint32_t crc = 0;
    uint64_t uncompressed = 0;
    std::vector<uint8_t> local_extra, central_extra;
    // 0x21 is month 1 shifted left by 5 plus day 1, in year 0 of the DOS calendar: 1 January 1980.
    // A zero date would have no valid month or day.
    uint16_t dos_time = 0, dos_date = 0x21;
    uint32_t external = 0;
    // The high byte names the host system (3 is Unix), the low byte the ZIP version times ten
    // (0x1E is 3.0).
    uint16_t made_by = 0x031E;
    // Overrides of the stored sizes (to lie about them).
    std::optional<uint32_t> central_compressed, central_uncompressed;
  };

  static Entry stored(const std::string& name, const std::vector<uint8_t>& data) {
    Entry e;
    e.name.assign(name.begin(), name.end());
    e.data = data;
    e.crc = crc_of(data);
    e.uncompressed = data.size();
    return e;
  }

  void add(Entry e) { entries_.push_back(std::move(e)); }

  // Local records go out first and their offsets are noted for the central directory, which
  // follows. One entry "a" holding one byte gives 30+1+1 local bytes, so cd_start is 32; then come
  // 46+1 central bytes and 22 for the end record, 101 in all. No Zip64 records are written, so
  // counts must fit 16 bits and offsets 32.
  std::vector<uint8_t> build() const {
    std::vector<uint8_t> out, cd;
    std::vector<uint64_t> offsets;
    for (const Entry& e : entries_) {
      // Offsets count from the archive's own start; bytes later put in front shift the data but
      // not these values.
      offsets.push_back(out.size());
      put32(out, 0x04034b50);
      put16(out, 20);
      put16(out, e.flags);
      put16(out, e.method);
      put16(out, e.dos_time);
      put16(out, e.dos_date);
      put32(out, e.crc);
      put32(out, uint32_t(e.data.size()));
      put32(out, uint32_t(e.uncompressed));
      put16(out, uint16_t(e.name.size()));
      put16(out, uint16_t(e.local_extra.size()));
      append(out, e.name);
      append(out, e.local_extra);
      append(out, e.data);
    }
    uint64_t cd_start = out.size();
    for (size_t i = 0; i < entries_.size(); ++i) {
      const Entry& e = entries_[i];
      put32(cd, 0x02014b50);
      put16(cd, e.made_by);
      put16(cd, 20);
      put16(cd, e.flags);
      put16(cd, e.method);
      put16(cd, e.dos_time);
      put16(cd, e.dos_date);
      put32(cd, e.crc);
      put32(cd, e.central_compressed.value_or(uint32_t(e.data.size())));
      put32(cd, e.central_uncompressed.value_or(uint32_t(e.uncompressed)));
      put16(cd, uint16_t(e.name.size()));
      put16(cd, uint16_t(e.central_extra.size()));
      put16(cd, 0);
      put16(cd, 0);
      put16(cd, 0);
      put32(cd, e.external);
      put32(cd, uint32_t(offsets[i]));
      append(cd, e.name);
      append(cd, e.central_extra);
    }
    append(out, cd);
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, uint16_t(entries_.size()));
    put16(out, uint16_t(entries_.size()));
    put32(out, uint32_t(cd.size()));
    put32(out, uint32_t(cd_start));
    // With no archive comment, the end record is exactly the last 22 bytes.
    put16(out, 0);
    return out;
  }

  // Low byte first, as ZIP wants: 0x031E becomes 1E 03.
  static void put16(std::vector<uint8_t>& v, uint16_t x) {
    v.push_back(uint8_t(x));
    v.push_back(uint8_t(x >> 8));
  }
  static void put32(std::vector<uint8_t>& v, uint32_t x) {
    put16(v, uint16_t(x));
    put16(v, uint16_t(x >> 16));
  }
  static void append(std::vector<uint8_t>& v, const std::vector<uint8_t>& w) { v.insert(v.end(), w.begin(), w.end()); }

 private:
  std::vector<Entry> entries_;
};

// Raw Deflate of `data` by zlib.
inline std::vector<uint8_t> raw_deflate(const std::vector<uint8_t>& data) {
  z_stream z{};
  // Negative window bits leave out the zlib header and checksum trailer, which ZIP method 8
  // doesn't have.
  deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
  // The bound depends on the stream's settings, so it comes after deflateInit2. With that much
  // room a single Z_FINISH call can complete the stream.
  std::vector<uint8_t> out(deflateBound(&z, uLong(data.size())) + 16);
  z.next_in = const_cast<uint8_t*>(data.data());
  z.avail_in = uInt(data.size());
  z.next_out = out.data();
  z.avail_out = uInt(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace quelva::test
