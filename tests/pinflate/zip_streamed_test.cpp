// The serial route of a large Deflate entry decodes through a window and
// writes as it goes: the file (or a test run) must see exactly the data, a
// wrong CRC-32 or size must leave no file under the entry's name (and keep
// a file it was to replace), and a write that fails in the middle must end
// with the I/O error and leave nothing behind.

#include <gtest/gtest.h>

#include <algorithm>

#ifndef _WIN32
#include <signal.h>
#include <sys/resource.h>
#endif

#include "tests/deflate/deflate_test_util.h"
#include "tests/zip/zip_test_util.h"

namespace quelva::test {
namespace {

constexpr size_t kEntrySize = 24u << 20;  // several windows, beyond a whole-file write

const std::vector<uint8_t>& entry_data() {
  static const std::vector<uint8_t> d = make_data(kEntrySize, 77, true);
  return d;
}

// `spoil`: 4 KiB in the middle of the compressed data are overwritten.
fs::path write_zip(const fs::path& dir, uint32_t crc, uint64_t declared_size, bool spoil = false) {
  const auto& data = entry_data();
  ZipBuilder zb;
  ZipBuilder::Entry e;
  const std::string name = "big.txt";
  e.name.assign(name.begin(), name.end());
  e.data = zlib_deflate(data, {1});
  if (spoil) std::fill_n(e.data.begin() + e.data.size() / 2, 4096, uint8_t{0xFF});
  e.method = 8;
  e.crc = crc;
  e.uncompressed = declared_size;
  zb.add(std::move(e));
  const fs::path path = dir / "a.zip";
  write_file(path, zb.build());
  return path;
}

struct Case {
  const char* name;
  bool extract;        // else a test run
  uint32_t crc_flip;   // XORed into the stored CRC-32
  int64_t size_delta;  // added to the stored size
  bool old_file;       // a file of the entry's name is there already
  bool ok;
  bool spoil = false;  // the compressed data damaged in the middle
};

TEST(ZipStreamedInflate, SerialRouteWritesAndChecks) {
  const Case cases[] = {
      {"extract", true, 0, 0, false, true},
      {"test_run", false, 0, 0, false, true},
      {"replaces", true, 0, 0, true, true},
      {"bad_crc", true, 0x10, 0, false, false},
      {"bad_crc_keeps_old", true, 0x10, 0, true, false},
      {"bad_crc_test_run", false, 0x10, 0, false, false},
      {"size_too_big", true, 0, 1, false, false},
      {"size_too_small", true, 0, -1, false, false},
      {"spoiled_stream", true, 0, 0, false, false, true},
      {"spoiled_stream_test_run", false, 0, 0, false, false, true},
  };
  const auto& data = entry_data();
  const std::vector<uint8_t> old = {'o', 'l', 'd'};
  // From the mapped archive and read rather than mapped (a rotating disk),
  // each read ahead on a thread of its own or by the decoding thread itself
  // (from the mapping, or in slices).
  struct Route {
    const char* disk;
    bool read_ahead;
  };
  for (const Route route : {Route{"ssd", true}, Route{"ssd", false}, Route{"hdd", true}, Route{"hdd", false}})
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SCOPED_TRACE(std::string(route.disk) + (route.read_ahead ? ", read ahead" : ""));
    ScopedEnv disk_env("QUELVA_DISK", route.disk);
    ScopedEnv ahead_env("QUELVA_NO_ZIP_READ_AHEAD",
                        route.read_ahead ? std::nullopt : std::optional<std::string>("1"));
    TempDir dir;
    const fs::path zip =
        write_zip(dir.path(), crc_of(data) ^ c.crc_flip, uint64_t(int64_t(kEntrySize) + c.size_delta), c.spoil);
    const fs::path out = dir.path() / "out";
    fs::create_directories(out);
    if (c.old_file) write_file(out / "big.txt", old);
    // One thread: below the parallel inflate's minimum, the serial route.
    auto r = run_zip(zip, c.extract ? std::optional<fs::path>(out) : std::nullopt, options_with(std::nullopt, 1));
    if (c.ok) {
      ASSERT_TRUE(r.ok()) << error_text(r);
      EXPECT_EQ(r->bytes, data.size());
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind(), CoreErrorKind::Damaged);
    }
    const auto tree = read_tree(out);
    if (c.ok && c.extract) {
      EXPECT_EQ(tree.size(), 1u);
      EXPECT_TRUE(read_file(out / "big.txt") == data);
    } else if (c.old_file) {
      EXPECT_EQ(tree.size(), 1u);  // no temporary sibling left
      EXPECT_TRUE(read_file(out / "big.txt") == old);
    } else {
      EXPECT_TRUE(tree.empty());
    }
  }
}

#ifndef _WIN32
// A file size limit makes the writes fail part way (EFBIG), as a full disk
// would.
void write_error_in_the_middle() {
  const auto& data = entry_data();
  TempDir dir;
  const fs::path zip = write_zip(dir.path(), crc_of(data), kEntrySize);
  const fs::path out = dir.path() / "out";
  fs::create_directories(out);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < kEntrySize) GTEST_SKIP() << "file size already limited";
  const auto old_handler = signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  small.rlim_cur = 5u << 20;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  auto r = run_zip(zip, out, options_with(std::nullopt, 1));
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), CoreErrorKind::Io) << error_text(r);
  EXPECT_TRUE(read_tree(out).empty());
}

TEST(ZipStreamedInflate, WriteErrorInTheMiddleLeavesNoFile) {
  for (const char* disk : {"ssd", "hdd"}) {
    SCOPED_TRACE(disk);
    ScopedEnv disk_env("QUELVA_DISK", disk);
    write_error_in_the_middle();
  }
}
#endif

}  // namespace
}  // namespace quelva::test
