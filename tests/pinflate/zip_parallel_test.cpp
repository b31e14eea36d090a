// The ZIP driver's use of the parallel inflate: a Deflate entry of 64 MiB
// with four threads goes through it (the statistics lines show it) and
// comes out intact; a wrong CRC-32 ends as Damaged from the serial route,
// with no file left behind. Both ways in: straight from the mapped archive
// (solid-state disk) and read by the parallel inflate while it decodes
// (rotating disk).

#include <gtest/gtest.h>

#ifndef _WIN32
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#endif
#ifdef __linux__
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>
#endif

#include "tests/deflate/deflate_test_util.h"
#include "tests/zip/zip_test_util.h"

namespace quelva::test {
namespace {

std::vector<uint8_t> big_entry_data() {
  // Compressible but not trivial: lines of varying numbers.
  std::vector<uint8_t> d;
  d.reserve((64 << 20) + 64);
  uint64_t x = 12345;
  while (d.size() < (64u << 20)) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    std::string line = "2026-12-17 12:00:" + std::to_string((x >> 33) % 60) + " worker " +
                       std::to_string((x >> 40) % 97) + " processed item " + std::to_string(x >> 44) + "\n";
    d.insert(d.end(), line.begin(), line.end());
  }
  d.resize(64u << 20);
  return d;
}

fs::path write_zip(const TempDir& dir, const std::vector<uint8_t>& data, uint32_t crc) {
  ZipBuilder zb;
  ZipBuilder::Entry e;
  const std::string name = "big.log";
  e.name.assign(name.begin(), name.end());
  e.data = zlib_deflate(data, {1});
  e.method = 8;
  e.crc = crc;
  e.uncompressed = data.size();
  zb.add(std::move(e));
  const fs::path path = dir / "a.zip";
  write_file(path, zb.build());
  return path;
}

class ZipParallelInflate : public testing::TestWithParam<const char*> {
 protected:
  ScopedEnv disk_{"QUELVA_DISK", GetParam()};
};

TEST_P(ZipParallelInflate, LargeEntryGoesThroughTheParallelInflate) {
  const auto data = big_entry_data();
  TempDir dir;
  const fs::path zip = write_zip(dir, data, crc_of(data));
  ScopedEnv env("QUELVA_STATS", "1");
  testing::internal::CaptureStderr();
  auto r = run_zip(zip, dir / "out", options_with(std::nullopt, 4));
  const std::string stats = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.ok()) << error_text(r);
  EXPECT_EQ(r->files, 1u);
  EXPECT_EQ(r->bytes, data.size());
  EXPECT_NE(stats.find(" pieces, "), std::string::npos) << stats;
  EXPECT_NE(stats.find("output thread busy"), std::string::npos) << stats;
  EXPECT_TRUE(read_file(dir / "out/big.log") == data);
}

TEST_P(ZipParallelInflate, WrongCrcIsDamagedAndLeavesNoFile) {
  const auto data = big_entry_data();
  TempDir dir;
  const fs::path zip = write_zip(dir, data, crc_of(data) ^ 0x100);
  auto r = run_zip(zip, dir / "out", options_with(std::nullopt, 4));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), CoreErrorKind::Damaged);
  EXPECT_FALSE(fs::exists(dir / "out/big.log"));
#ifdef __linux__
  // The same with 16 threads into tmpfs, where the file was written side by
  // side through a shared mapping (and its pages allocated ahead) before
  // the serial route took the entry over.
  if (!fs::is_directory("/dev/shm")) return;
  ScopedEnv tmp("TMPDIR", "/dev/shm");
  TempDir in_memory;
  r = run_zip(zip, in_memory / "out", options_with(std::nullopt, 16));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), CoreErrorKind::Damaged);
  EXPECT_TRUE(fs::is_empty(in_memory / "out"));
#endif
}

// An entry that expands far more than eight times goes the serial route
// (one core outruns the disk on it); lines of a log the parallel one.
TEST_P(ZipParallelInflate, OnlyEntriesOfModestRatioGoParallel) {
  const std::vector<uint8_t> lines = big_entry_data();
  std::vector<uint8_t> repetitive(72u << 20);
  for (size_t i = 0; i < repetitive.size(); i++) repetitive[i] = uint8_t("the same line again\n"[i % 20]);
  struct Case {
    const char* name;
    const std::vector<uint8_t>* data;
    bool parallel;
  };
  for (const Case& c : {Case{"lines", &lines, true}, Case{"repetitive", &repetitive, false}}) {
    const std::vector<uint8_t>* data = c.data;
    SCOPED_TRACE(c.name);
    TempDir dir;
    ZipBuilder zb;
    ZipBuilder::Entry e;
    e.name = {'b', 'i', 'g'};
    e.data = zlib_deflate(*data, {6});
    e.method = 8;
    e.crc = crc_of(*data);
    e.uncompressed = data->size();
    const bool steep = data->size() / 8 >= e.data.size();
    EXPECT_EQ(steep, !c.parallel);
    zb.add(std::move(e));
    write_file(dir / "a.zip", zb.build());
    ScopedEnv env("QUELVA_STATS", "1");
    testing::internal::CaptureStderr();
    auto r = run_zip(dir / "a.zip", dir / "out", options_with(std::nullopt, 8));
    const std::string stats = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r.ok()) << error_text(r);
    EXPECT_EQ(stats.find(" pieces, ") != std::string::npos, c.parallel) << stats;
    EXPECT_TRUE(read_file(dir / "out/big") == *data);
  }
}

// Every thread count gives the data and the entry's time (set after the
// last piece is written, whichever thread wrote it); one thread is the
// serial route.
TEST_P(ZipParallelInflate, ThreadCountsGiveTheSameFileAndTime) {
  // 64 MiB: the least output that goes parallel (from 4 threads on).
  std::vector<uint8_t> data = big_entry_data();
  // Stretches of noise among the lines: stored blocks between Huffman ones.
  for (size_t at = 1u << 20; at + 300000 < data.size(); at += 7u << 20)
    for (size_t i = 0; i < 300000; i++) data[at + i] = uint8_t((at + i) * 2654435761u >> 11);
  TempDir dir;
  ZipBuilder zb;
  ZipBuilder::Entry e;
  e.name = {'b', 'i', 'g'};
  e.data = zlib_deflate(data, {6});
  e.method = 8;
  e.crc = crc_of(data);
  e.uncompressed = data.size();
  e.dos_date = (40 << 9) | (3 << 5) | 14;  // 2020-03-14
  e.dos_time = (15 << 11) | (9 << 5) | 13;
  zb.add(std::move(e));
  write_file(dir / "a.zip", zb.build());
  // Also into a file system in memory, where 8 and 16 threads write side by
  // side through a shared mapping.
  std::optional<TempDir> in_memory;
#ifdef __linux__
  if (fs::is_directory("/dev/shm")) {
    ScopedEnv tmp("TMPDIR", "/dev/shm");
    in_memory.emplace();
  }
#endif
  std::optional<uint64_t> first_time;
  for (int k = 0; k < 10; k++) {
    const bool memory = k >= 5;
    const uint64_t threads = uint64_t(1) << (k % 5);  // 1, 2, 4, 8, 16
    if (memory && !in_memory) continue;
    SCOPED_TRACE(testing::Message() << threads << (memory ? " threads, tmpfs" : " threads"));
    const fs::path out = (memory ? in_memory->path() : dir.path()) / ("out" + std::to_string(threads));
    ScopedEnv stats_env("QUELVA_STATS", "1");
    testing::internal::CaptureStderr();
    auto r = run_zip(dir / "a.zip", out, options_with(std::nullopt, threads));
    const std::string stats = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r.ok()) << error_text(r);
    EXPECT_EQ(stats.find(" pieces, ") != std::string::npos, threads >= 4) << stats;
    EXPECT_TRUE(read_file(out / "big") == data);
    auto f = os::File::open_read(out / "big");
    ASSERT_TRUE(f.ok());
    auto t = f->mtime();
    ASSERT_TRUE(t.ok());
    if (!first_time) first_time = t->value;
    EXPECT_EQ(t->value, *first_time);
  }
  // 2020, not the time of the run.
  EXPECT_LT(*first_time, os::FileTime{132500000000000000ull}.value);
}

#ifndef _WIN32
// A file size limit makes the positional writes fail part way (EFBIG), as a
// full disk would: the I/O error, and no file. The output goes to tmpfs,
// where no space is reserved up front, so the failure comes from the writes
// of the pieces, not from the reservation.
TEST_P(ZipParallelInflate, WriteErrorInTheMiddleLeavesNoFile) {
  const auto data = big_entry_data();
  TempDir dir;
  const fs::path zip = write_zip(dir, data, crc_of(data));
  char shm[] = "/dev/shm/quelva-test-XXXXXX";
  if (!fs::is_directory("/dev/shm") || !mkdtemp(shm)) GTEST_SKIP() << "no tmpfs at /dev/shm";
  const fs::path out = shm;
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < data.size()) {
    fs::remove_all(out);
    GTEST_SKIP() << "file size already limited";
  }
  const auto old_handler = signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  small.rlim_cur = 20u << 20;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  auto r = run_zip(zip, out, options_with(std::nullopt, 4));
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, old_handler);
  const bool empty = fs::is_empty(out);
  fs::remove_all(out);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), CoreErrorKind::Io) << error_text(r);
  EXPECT_TRUE(empty);
}
#endif

// On a rotating disk an entry already in the file cache is decoded by the
// workers straight from a mapping of the archive (also when a few of its
// pages were dropped: those are read in order first); one that is not is
// read in archive order while it decodes. The same file comes out either
// way (and with every thread count).
TEST(ZipParallelInflateRotating, EntryInTheCacheOrNotGivesTheSameFile) {
  ScopedEnv disk("QUELVA_DISK", "hdd");
  const auto data = big_entry_data();
  TempDir dir;
  const fs::path zip = write_zip(dir, data, crc_of(data));
  const uint64_t zip_size = fs::file_size(zip);
  enum class Cache { All, Most, None };
  for (const Cache cache : {Cache::All, Cache::Most, Cache::None}) {
    for (uint64_t threads : {4, 16}) {
      SCOPED_TRACE(testing::Message() << "cache " << int(cache) << ", " << threads << " threads");
      // Most: 64 KiB in the middle of the entry not in the cache.
      const bool dropped = cache == Cache::All || (cache == Cache::Most && cache_all_but(zip, zip_size / 2, 65536)) ||
                           (cache == Cache::None && drop_from_file_cache(zip));
      if (!dropped) GTEST_SKIP() << "cannot drop the archive from the file cache";
      const fs::path out = dir / ("out" + std::to_string(int(cache)) + std::to_string(threads));
      auto r = run_zip(zip, out, options_with(std::nullopt, threads));
      ASSERT_TRUE(r.ok()) << error_text(r);
      EXPECT_TRUE(read_file(out / "big.log") == data);
    }
  }
}

#ifdef __linux__
// A tmpfs of `megabytes` mounted on a fresh folder in a mount namespace of
// this process's own (gone with the process); mounted() is false where
// that is not allowed (no privilege, or threads running already).
class SmallTmpfs {
 public:
  explicit SmallTmpfs(int megabytes) {
    char dir[] = "/tmp/quelva-full-XXXXXX";
    if (!mkdtemp(dir)) return;
    dir_ = dir;
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return;
    const std::string size = "size=" + std::to_string(megabytes) + "m";
    mounted_ = mount("tmpfs", dir, "tmpfs", 0, size.c_str()) == 0;
  }
  ~SmallTmpfs() {
    if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
    if (!dir_.empty()) rmdir(dir_.c_str());
  }
  bool mounted() const { return mounted_; }
  fs::path dir() const { return dir_; }

 private:
  std::string dir_;
  bool mounted_ = false;
};

// A file system that fills up part way (a tmpfs of 24 MiB for an entry of
// 64 MiB): the I/O error and no file, whether one output thread writes the
// pieces (4 threads) or the workers do, side by side (8 and 16).
TEST(ZipParallelInflateFull, FileSystemFullInTheMiddleIsAnIoErrorAndNoFile) {
  const auto data = big_entry_data();
  TempDir dir;
  const fs::path zip = write_zip(dir, data, crc_of(data));
  SmallTmpfs small(24);
  if (!small.mounted()) GTEST_SKIP() << "cannot mount a small tmpfs here";
  for (uint64_t threads : {4, 8, 16}) {
    SCOPED_TRACE(threads);
    const fs::path out = small.dir() / ("out" + std::to_string(threads));
    auto r = run_zip(zip, out, options_with(std::nullopt, threads));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), CoreErrorKind::Io) << error_text(r);
    EXPECT_TRUE(fs::is_empty(out));
  }
  // The space is all free again.
  struct statvfs st {};
  ASSERT_EQ(statvfs(small.dir().c_str(), &st), 0);
  EXPECT_GE(uint64_t(st.f_bfree) * st.f_frsize, uint64_t(23) << 20);
}
#endif

INSTANTIATE_TEST_SUITE_P(Disks, ZipParallelInflate, testing::Values("ssd", "hdd"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace quelva::test
