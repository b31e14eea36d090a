// 7z extraction end to end: archives made at test time with 7zz for every
// method and filter it writes, extracted and tested through the engine
// entry and compared with the source tree byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <mutex>

#include "core/lib.h"
#include "core/sevenz/mod.h"
#include "tests/support/test_support.h"

namespace quelva {
namespace {

using test::read_file;
using test::run_shell;
using test::TempDir;
using test::write_file;

// A small tree with text, random bytes, real x86 code, an empty file, an
// empty folder, and one file that is streamed (above 8 MiB) when `big`.
void make_tree(const fs::path& root, bool big) {
  fs::create_directories(root / "sub" / "deeper");
  fs::create_directories(root / "empty");
  write_file(root / "text.txt", test::make_data(300000, 1, true));
  write_file(root / "random.bin", test::make_data(70000, 2, false));
  write_file(root / "sub" / "zero.txt", std::string());
  write_file(root / "sub" / "deeper" / "small.txt", std::string("hello 7z\n"));
  // Code for the branch converters: this test program itself (x86 or
  // whatever the host runs) followed by patterns every converter matches.
  std::vector<uint8_t> code = read_file("/bin/ls");
  code.resize(std::min<size_t>(code.size(), 200000));
  for (uint32_t i = 0; i < 4096; ++i) {
    const uint8_t pat[16] = {0xE8, uint8_t(i), uint8_t(i >> 8), 0, 0, 0x12, 0x34, 0x56, 0xEB,
                             0x48, uint8_t(i), 0x00, 0x01, 0x40, 0x00, 0xF0};
    code.insert(code.end(), pat, pat + 16);
  }
  write_file(root / "code.bin", code);
  if (big) write_file(root / "big.bin", test::make_data(9u << 20, 3, true));
}

// Every file and folder under `root`, as relative generic paths.
std::vector<std::string> tree_of(const fs::path& root) {
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
    out.push_back(fs::relative(it->path(), root).generic_string() + (it->is_directory() ? "/" : ""));
  std::sort(out.begin(), out.end());
  return out;
}

void expect_same_tree(const fs::path& a, const fs::path& b) {
  ASSERT_EQ(tree_of(a), tree_of(b));
  for (const std::string& rel : tree_of(a)) {
    if (rel.back() == '/') continue;
    EXPECT_TRUE(read_file(a / rel) == read_file(b / rel)) << rel;
  }
}

Options opts(uint64_t threads, std::optional<std::string> password = std::nullopt) {
  Options o;
  o.threads = threads;
  o.password = std::move(password);
  o.conflict = ConflictPolicy::overwrite();
  return o;
}

struct MethodCase {
  const char* name;
  const char* switches;
};

// Each row: a method or filter chain as 7zz takes it.
const MethodCase kMethods[] = {
    {"copy", "-m0=Copy"},
    {"lzma", "-m0=LZMA -md=1m"},
    {"lzma2", "-m0=LZMA2 -mmt=1"},
    {"lzma2_blocks", "-m0=LZMA2:d=256k:c=512k -mmt=4"},
    {"ppmd", "-m0=PPMd"},
    {"bzip2", "-m0=BZip2"},
    {"deflate", "-m0=Deflate"},
    {"deflate64", "-m0=Deflate64"},
    {"bcj", "-mf=BCJ -m0=LZMA2"},
    {"bcj_lzma", "-mf=BCJ -m0=LZMA"},
    {"bcj_copy", "-mf=BCJ -m0=Copy"},
    {"bcj2", "-mf=BCJ2 -m0=LZMA"},
    {"arm", "-mf=ARM"},
    {"arm64", "-mf=ARM64"},
    {"armt", "-mf=ARMT"},
    {"ppc", "-mf=PPC"},
    {"sparc", "-mf=SPARC"},
    {"ia64", "-mf=IA64"},
    {"riscv", "-mf=RISCV"},
    {"delta", "-mf=Delta:4"},
    {"bcj_bzip2", "-mf=BCJ -m0=BZip2"},
};

class Methods : public ::testing::TestWithParam<MethodCase> {};

TEST_P(Methods, ExtractsAndTestsSolidAndNot) {
  QV_REQUIRE_TOOLS("7zz");
  const MethodCase& c = GetParam();
  TempDir dir;
  make_tree(dir / "src", false);
  for (const char* solid : {"-ms=on", "-ms=off"}) {
    SCOPED_TRACE(solid);
    const std::string cmd = std::string("cd src && 7zz a -bso0 -bsp0 ") + c.switches + " " + solid + " ../a.7z . >/dev/null";
    fs::remove(dir / "a.7z");
    ASSERT_EQ(run_shell(cmd, dir.path()), 0) << cmd;
    for (uint64_t threads : {1, 4}) {
      SCOPED_TRACE(threads);
      fs::remove_all(dir / "out");
      auto r = extract_archive(dir / "a.7z", dir / "out", opts(threads));
      ASSERT_TRUE(r.ok()) << format_core_error(r.error());
      expect_same_tree(dir / "src", dir / "out");
      EXPECT_EQ(r->files, 5u);
      auto t = extract_archive(dir / "a.7z", std::nullopt, opts(threads));
      ASSERT_TRUE(t.ok()) << format_core_error(t.error());
      EXPECT_EQ(t->files, 5u);
      EXPECT_EQ(t->bytes, r->bytes);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(SevenZip, Methods, ::testing::ValuesIn(kMethods),
                         [](const auto& info) { return std::string(info.param.name); });

// Route lines seen by the observer, under a lock (folder tasks call it).
std::mutex g_routes_mutex;
std::vector<std::string> g_routes;
void observe_route(const std::string& line) {
  std::lock_guard lock(g_routes_mutex);
  g_routes.push_back(line);
}
std::vector<std::string> take_routes() {
  std::lock_guard lock(g_routes_mutex);
  return std::exchange(g_routes, {});
}

TEST(SevenzRoutes, FastPathsAndTheChainByFolderAndSource) {
  QV_REQUIRE_TOOLS("7zz");
  TempDir dir;
  // One file, so that each archive has one folder.
  fs::create_directories(dir / "src");
  write_file(dir / "src" / "big.bin", test::make_data(9u << 20, 3, true));
  set_7z_route_observer(&observe_route);
  struct Case {
    const char* switches;
    bool split;
    uint64_t threads;
    const char* route;
  } cases[] = {
      // One LZMA2 stream cut by dictionary resets: parallel segments.
      {"-m0=LZMA2:d=1m:c=1m -mmt=4", false, 4, "fast mapped parallel"},
      {"-m0=LZMA2:d=1m:c=1m -mmt=4", false, 1, "fast mapped thread"},
      {"-m0=LZMA2:d=1m:c=1m -mmt=4", true, 4, "fast positional parallel"},
      {"-m0=LZMA2:d=1m:c=1m -mmt=4", true, 1, "fast positional serial"},
      {"-mf=BCJ -m0=LZMA", false, 4, "fast mapped thread"},
      {"-mf=BCJ -m0=Copy", false, 4, "fast mapped serial"},
      {"-m0=Copy", true, 4, "general positional chain"},
      {"-mf=BCJ2 -m0=LZMA", false, 4, "general mapped chain"},
      {"-m0=PPMd", false, 4, "general mapped chain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.switches) + (c.split ? " split" : ""));
    for (auto& e : fs::directory_iterator(dir.path()))
      if (e.path().filename() != "src") fs::remove_all(e.path());
    std::string cmd = std::string("cd src && 7zz a -bso0 -bsp0 -ms=on ") + c.switches + (c.split ? " -v3m" : "") +
                      " ../a.7z . >/dev/null";
    ASSERT_EQ(run_shell(cmd, dir.path()), 0);
    take_routes();
    auto r = extract_archive(dir / (c.split ? "a.7z.001" : "a.7z"), dir / "out", opts(c.threads));
    ASSERT_TRUE(r.ok()) << format_core_error(r.error());
    expect_same_tree(dir / "src", dir / "out");
    auto routes = take_routes();
    ASSERT_EQ(routes.size(), 1u);
    EXPECT_EQ(routes[0], std::string("7z: folder 0: ") + c.route);
  }
  // A folder of at most one 4 MiB block is decoded on its task's thread.
  write_file(dir / "small.txt", test::make_data(100000, 4, true));
  ASSERT_EQ(run_shell("7zz a -bso0 -bsp0 -m0=LZMA small.7z small.txt >/dev/null", dir.path()), 0);
  take_routes();
  auto small = extract_archive(dir / "small.7z", std::nullopt, opts(4));
  ASSERT_TRUE(small.ok()) << format_core_error(small.error());
  EXPECT_EQ(take_routes(), std::vector<std::string>{"7z: folder 0: fast mapped serial"});

  // Three folders on 4 threads (an even share of 1 each): the big one gets
  // the threads by its size and decodes its segments in parallel.
  fs::create_directories(dir / "three");
  fs::copy_file(dir / "src" / "big.bin", dir / "three" / "big.bin");
  write_file(dir / "three" / "a.txt", test::make_data(100000, 5, true));
  write_file(dir / "three" / "b.dat", test::make_data(100000, 6, true));
  ASSERT_EQ(run_shell("cd three && 7zz a -bso0 -bsp0 -ms=e -m0=LZMA2:d=1m:c=1m -mmt=4 ../three.7z . >/dev/null",
                      dir.path()),
            0);
  take_routes();
  fs::remove_all(dir / "out");
  auto three = extract_archive(dir / "three.7z", dir / "out", opts(4));
  ASSERT_TRUE(three.ok()) << format_core_error(three.error());
  expect_same_tree(dir / "three", dir / "out");
  auto routes = take_routes();
  std::sort(routes.begin(), routes.end());
  EXPECT_EQ(routes, (std::vector<std::string>{"7z: folder 0: fast mapped serial", "7z: folder 1: fast mapped serial",
                                              "7z: folder 2: fast mapped parallel"}));
  set_7z_route_observer(nullptr);
}

TEST(SevenzPasswords, DataAndHeadersRightWrongAndMissing) {
  QV_REQUIRE_TOOLS("7zz");
  TempDir dir;
  make_tree(dir / "src", false);
  ASSERT_EQ(run_shell("cd src && 7zz a -bso0 -psecret -mhe=off ../data.7z . >/dev/null", dir.path()), 0);
  ASSERT_EQ(run_shell("cd src && 7zz a -bso0 -psecret -mhe=on ../head.7z . >/dev/null", dir.path()), 0);
  for (const char* name : {"data.7z", "head.7z"}) {
    SCOPED_TRACE(name);
    fs::remove_all(dir / "out");
    auto ok = extract_archive(dir / name, dir / "out", opts(4, "secret"));
    ASSERT_TRUE(ok.ok()) << format_core_error(ok.error());
    expect_same_tree(dir / "src", dir / "out");
    auto missing = extract_archive(dir / name, std::nullopt, opts(4));
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(missing.error().is(CoreErrorKind::PasswordRequired)) << format_core_error(missing.error());
    auto wrong = extract_archive(dir / name, std::nullopt, opts(4, "Secret"));
    ASSERT_FALSE(wrong.ok());
    EXPECT_TRUE(wrong.error().is(CoreErrorKind::WrongPassword)) << format_core_error(wrong.error());
  }
  // The header of data.7z is plain: the listing needs no password.
  Options o = opts(1);
  auto input = open_input(dir / "data.7z", o);
  ASSERT_TRUE(input.ok());
  auto rows = list_7z_input(*input, o);
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(rows->size(), 8u);
}

TEST(SevenzPasswords, BeyondAsciiAsTheToolEncodesThem) {
  // The key is made from the password's UTF-16 form: a Latin letter and a
  // character outside the basic plane (a surrogate pair) must match 7zz's.
  QV_REQUIRE_TOOLS("7zz");
  TempDir dir;
  make_tree(dir / "src", false);
  const std::string pw = "p\xC3\xA4\xF0\x9F\x98\x80";  // "pä😀"
  ASSERT_EQ(run_shell("cd src && LC_ALL=C.UTF-8 7zz a -bso0 -p'" + pw + "' -mhe=on ../u.7z . >/dev/null", dir.path()), 0);
  auto ok = extract_archive(dir / "u.7z", dir / "out", opts(4, pw));
  ASSERT_TRUE(ok.ok()) << format_core_error(ok.error());
  expect_same_tree(dir / "src", dir / "out");
  auto wrong = extract_archive(dir / "u.7z", std::nullopt, opts(4, "p\xC3\xA4"));
  ASSERT_FALSE(wrong.ok());
  EXPECT_TRUE(wrong.error().is(CoreErrorKind::WrongPassword)) << format_core_error(wrong.error());
}

TEST(SevenzEntries, UnicodeNamesTimesSelectionAndLinks) {
  QV_REQUIRE_TOOLS("7zz");
  TempDir dir;
  fs::create_directories(dir / "src" / "dir");
  write_file(dir / "src" / "Grüße – 日本.txt", std::string("unicode\n"));
  write_file(dir / "src" / "dir" / "keep.txt", std::string("keep\n"));
  write_file(dir / "src" / "other.txt", std::string("other\n"));
  fs::create_symlink("other.txt", dir / "src" / "link");
  // 2001-09-09 01:46:40 UTC.
  ASSERT_EQ(run_shell("touch -d @1000000000 'src/Grüße – 日本.txt'", dir.path()), 0);
  ASSERT_EQ(run_shell("cd src && 7zz a -bso0 -snl ../a.7z . >/dev/null", dir.path()), 0);
  auto r = extract_archive(dir / "a.7z", dir / "out", opts(2));
  ASSERT_TRUE(r.ok()) << format_core_error(r.error());
  EXPECT_EQ(test::read_text(dir / "out" / "Grüße – 日本.txt"), "unicode\n");
  auto when = fs::last_write_time(dir / "out" / "Grüße – 日本.txt");
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::file_clock::to_sys(when).time_since_epoch()).count();
  EXPECT_EQ(secs, 1000000000);
  // The link is skipped, never created.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "out" / "link")));
  EXPECT_EQ(r->skipped, 1u);

  Options pick = opts(2);
  pick.selection = Selection{{"dir"}, ""};
  auto s = extract_archive(dir / "a.7z", dir / "picked", pick);
  ASSERT_TRUE(s.ok()) << format_core_error(s.error());
  EXPECT_EQ(tree_of(dir / "picked"), (std::vector<std::string>{"dir/", "dir/keep.txt"}));
}

// A byte of the packed data changed: the entry that holds it is named.
TEST(SevenzDamage, ChangedTruncatedAndCutArchives) {
  QV_REQUIRE_TOOLS("7zz");
  TempDir dir;
  write_file(dir / "one.txt", test::make_data(200000, 7, true));
  write_file(dir / "two.txt", test::make_data(9u << 20, 8, true));
  for (const char* m : {"-m0=LZMA2", "-m0=Copy", "-m0=PPMd"}) {
    SCOPED_TRACE(m);
    fs::remove(dir / "a.7z");
    ASSERT_EQ(run_shell(std::string("7zz a -bso0 -ms=off -mhc=off ") + m + " a.7z one.txt two.txt >/dev/null", dir.path()), 0);
    auto bytes = read_file(dir / "a.7z");
    // Into the end of the second file's data, the last pack stream before
    // the header (whose offset the signature header gives).
    uint64_t next = 0;
    for (int i = 7; i >= 0; --i) next = next << 8 | bytes[12 + i];
    auto changed = bytes;
    changed[32 + next - 1000] ^= 0x55;
    write_file(dir / "c.7z", changed);
    fs::remove_all(dir / "out");
    auto r = extract_archive(dir / "c.7z", dir / "out", opts(2));
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is(CoreErrorKind::Damaged)) << format_core_error(r.error());
    EXPECT_EQ(r.error().name(), "two.txt");
    EXPECT_FALSE(fs::exists(dir / "out" / "two.txt"));  // the streamed file is removed
    // Cut anywhere: a clear error, never a crash.
    for (size_t cut : {size_t(0), size_t(31), size_t(32), bytes.size() / 2, bytes.size() - 1}) {
      write_file(dir / "t.7z", std::vector<uint8_t>(bytes.begin(), bytes.begin() + cut));
      EXPECT_FALSE(extract_archive(dir / "t.7z", std::nullopt, opts(2)).ok()) << cut;
    }
  }
}

// Two damaged folders: the error of the lower-numbered one is reported,
// whatever order they finish in.
TEST(SevenzDriver, LowestNumberedFolderErrorWins) {
  QV_REQUIRE_TOOLS("7zz");
  TempDir dir;
  write_file(dir / "a.bin", test::make_data(400000, 21, false));
  write_file(dir / "b.bin", test::make_data(400000, 22, false));
  ASSERT_EQ(run_shell("7zz a -bso0 -ms=off -mhc=off -m0=Copy a.7z a.bin b.bin >/dev/null", dir.path()), 0);
  auto bytes = read_file(dir / "a.7z");
  bytes[32 + 1000] ^= 1;           // in a.bin
  bytes[32 + 400000 + 1000] ^= 1;  // in b.bin
  write_file(dir / "bad.7z", bytes);
  for (uint64_t threads : {1, 2, 8}) {
    auto r = extract_archive(dir / "bad.7z", std::nullopt, opts(threads));
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is(CoreErrorKind::Damaged));
    EXPECT_EQ(r.error().name(), "a.bin") << threads;
  }
}

// The consumer of the decoder thread fails at its first block (the output
// path of a streamed entry is a folder): the decoder thread, blocked on a
// full channel, ends and the run reports the output error.
TEST(SevenzDriver, DecoderThreadEndsWhenItsConsumerFails) {
  QV_REQUIRE_TOOLS("7zz");
  TempDir dir;
  write_file(dir / "first.bin", test::make_data(40u << 20, 31, true));
  ASSERT_EQ(run_shell("7zz a -bso0 -m0=LZMA a.7z first.bin >/dev/null", dir.path()), 0);
  fs::create_directories(dir / "out" / "first.bin" / "inside");
  set_7z_route_observer(&observe_route);
  take_routes();
  auto r = extract_archive(dir / "a.7z", dir / "out", opts(4));
  set_7z_route_observer(nullptr);
  EXPECT_EQ(take_routes(), std::vector<std::string>{"7z: folder 0: fast mapped thread"});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(CoreErrorKind::Io)) << format_core_error(r.error());
  EXPECT_TRUE(fs::is_directory(dir / "out" / "first.bin" / "inside"));
}

// One big entry from parallel LZMA2 segments: the segment workers write it
// at its offsets. Whole and split archives, extraction and test runs give
// the file and its progress; damage in any segment names the entry and
// leaves the file it was to replace as it was; an output that cannot be
// written is an Io error.
TEST(SevenzSegments, OneBigEntryIsWrittenAtItsOffsets) {
  QV_REQUIRE_TOOLS("7zz");
  TempDir dir;
  fs::create_directories(dir / "src");
  const auto data = test::make_data(10u << 20, 41, true);
  write_file(dir / "src" / "big.bin", data);
  ASSERT_EQ(run_shell("cd src && 7zz a -bso0 -bsp0 -m0=LZMA2:d=1m:c=1m -mmt=4 ../a.7z big.bin >/dev/null", dir.path()),
            0);
  ASSERT_EQ(run_shell("cd src && 7zz a -bso0 -bsp0 -m0=LZMA2:d=1m:c=1m -mmt=4 -v3m ../s.7z big.bin >/dev/null",
                      dir.path()),
            0);
  set_7z_route_observer(&observe_route);
  struct Case {
    const char* archive;
    bool extract;
    const char* route;
  } good[] = {{"a.7z", true, "fast mapped parallel"},
              {"a.7z", false, "fast mapped parallel"},
              {"s.7z.001", true, "fast positional parallel"},
              {"s.7z.001", false, "fast positional parallel"}};
  for (const Case& c : good) {
    SCOPED_TRACE(std::string(c.archive) + (c.extract ? " x" : " t"));
    fs::remove_all(dir / "out");
    take_routes();
    Options o = opts(4);
    o.progress = std::make_shared<JobProgress>();
    auto r = extract_archive(dir / c.archive, c.extract ? std::optional<fs::path>(dir / "out") : std::nullopt, o);
    ASSERT_TRUE(r.ok()) << format_core_error(r.error());
    EXPECT_EQ(take_routes(), std::vector<std::string>{std::string("7z: folder 0: ") + c.route});
    EXPECT_EQ(r->files, 1u);
    EXPECT_EQ(o.progress->done_bytes.load(), data.size());
    if (c.extract) {
      EXPECT_TRUE(read_file(dir / "out" / "big.bin") == data);
    }
  }

  // Damage early, in the middle and near the end of the packed data.
  const auto bytes = read_file(dir / "a.7z");
  uint64_t next = 0;  // the header's offset: the packed data lies before it
  for (int i = 7; i >= 0; --i) next = next << 8 | bytes[12 + i];
  for (uint64_t at : {uint64_t{200}, next / 2, next - 300}) {
    for (bool extract : {true, false}) {
      SCOPED_TRACE(std::to_string(at) + (extract ? " x" : " t"));
      auto changed = bytes;
      changed[32 + at] ^= 0x55;
      changed[32 + at + 1] ^= 0x55;
      write_file(dir / "c.7z", changed);
      fs::remove_all(dir / "out");
      write_file(dir / "out" / "big.bin", std::vector<uint8_t>{'o', 'l', 'd'});
      auto r = extract_archive(dir / "c.7z", extract ? std::optional<fs::path>(dir / "out") : std::nullopt, opts(4));
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(r.error().is(CoreErrorKind::Damaged)) << format_core_error(r.error());
      EXPECT_EQ(r.error().name(), "big.bin");
      EXPECT_TRUE(read_file(dir / "out" / "big.bin") == (std::vector<uint8_t>{'o', 'l', 'd'}));
      EXPECT_EQ(tree_of(dir / "out"), std::vector<std::string>{"big.bin"});  // no temporary file left
    }
  }

  // The output path is a folder: the file cannot be opened.
  fs::remove_all(dir / "out");
  fs::create_directories(dir / "out" / "big.bin" / "inside");
  auto r = extract_archive(dir / "a.7z", dir / "out", opts(4));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(CoreErrorKind::Io)) << format_core_error(r.error());
  EXPECT_TRUE(fs::is_directory(dir / "out" / "big.bin" / "inside"));
  set_7z_route_observer(nullptr);
}

// A solid folder of many entries in parallel segments: the segment workers
// write the entries that start in their segments, the entries running over
// a segment's end (also across whole segments) included. Every file
// written is whole and right; damage leaves the entry it hits unwritten
// and names it.
TEST(SevenzSegments, ManyEntriesAreWrittenByTheSegmentWorkers) {
  QV_REQUIRE_TOOLS("7zz");
  TempDir dir;
  const size_t sizes[] = {300000, 5, 700000, 2600000, 0, 90000, 1200000, 400000, 64, 1500000, 250000, 800000};
  for (size_t i = 0; i < std::size(sizes); i++)
    write_file(dir / "src" / ("f" + std::to_string(10 + i) + ".txt"), test::make_data(sizes[i], 60 + i, true));
  ASSERT_EQ(run_shell("cd src && 7zz a -bso0 -bsp0 -ms=on -m0=LZMA2:d=1m:c=1m -mmt=4 ../a.7z . >/dev/null",
                      dir.path()),
            0);
  for (bool extract : {true, false}) {
    SCOPED_TRACE(extract ? "x" : "t");
    fs::remove_all(dir / "out");
    Options o = opts(16);
    o.progress = std::make_shared<JobProgress>();
    auto r = extract_archive(dir / "a.7z", extract ? std::optional<fs::path>(dir / "out") : std::nullopt, o);
    ASSERT_TRUE(r.ok()) << format_core_error(r.error());
    EXPECT_EQ(r->files, std::size(sizes));
    EXPECT_EQ(o.progress->done_bytes.load(), o.progress->total_bytes.load());
    if (extract) expect_same_tree(dir / "src", dir / "out");
  }
  // A selection: the other entries are decoded and dropped.
  fs::remove_all(dir / "out");
  Options pick = opts(16);
  pick.selection = Selection{{"f13.txt", "f19.txt"}, ""};
  auto picked = extract_archive(dir / "a.7z", dir / "out", pick);
  ASSERT_TRUE(picked.ok()) << format_core_error(picked.error());
  EXPECT_EQ(tree_of(dir / "out"), (std::vector<std::string>{"f13.txt", "f19.txt"}));
  EXPECT_TRUE(read_file(dir / "out" / "f13.txt") == read_file(dir / "src" / "f13.txt"));

  const auto bytes = read_file(dir / "a.7z");
  uint64_t next = 0;  // the header's offset: the packed data lies before it
  for (int i = 7; i >= 0; --i) next = next << 8 | bytes[12 + i];
  for (uint64_t at : {uint64_t{1000}, next / 3, next / 2, next - 2000}) {
    SCOPED_TRACE(at);
    auto changed = bytes;
    for (int k = 0; k < 4; k++) changed[32 + at + k] ^= 0x5A;
    write_file(dir / "c.7z", changed);
    fs::remove_all(dir / "out");
    auto r = extract_archive(dir / "c.7z", dir / "out", opts(16));
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is(CoreErrorKind::Damaged)) << format_core_error(r.error());
    EXPECT_FALSE(fs::exists(dir / "out" / r.error().name())) << r.error().name();
    for (const std::string& rel : tree_of(dir / "out"))
      EXPECT_TRUE(read_file(dir / "out" / rel) == read_file(dir / "src" / rel)) << rel;
  }
  // An entry of a middle group cannot be written: the run ends with that
  // output error; what was written is right.
  fs::remove_all(dir / "out");
  fs::create_directories(dir / "out" / "f16.txt" / "inside");
  auto blocked = extract_archive(dir / "a.7z", dir / "out", opts(16));
  ASSERT_FALSE(blocked.ok());
  EXPECT_TRUE(blocked.error().is(CoreErrorKind::Io)) << format_core_error(blocked.error());
  EXPECT_TRUE(fs::is_directory(dir / "out" / "f16.txt" / "inside"));
  for (const std::string& rel : tree_of(dir / "out")) {
    if (rel.rfind("f16.txt", 0) == 0) continue;
    EXPECT_TRUE(read_file(dir / "out" / rel) == read_file(dir / "src" / rel)) << rel;
  }
}

// The progress total is the selected files' sizes (folders count nothing),
// and every byte of them is reported done, buffered or streamed.
TEST(SevenzDriver, ProgressCountsSelectedFileBytes) {
  QV_REQUIRE_TOOLS("7zz");
  TempDir dir;
  make_tree(dir / "src", true);
  ASSERT_EQ(run_shell("cd src && 7zz a -bso0 ../a.7z . >/dev/null", dir.path()), 0);
  uint64_t all = 0, sub = 0;
  for (auto& e : fs::recursive_directory_iterator(dir / "src")) {
    if (!e.is_regular_file()) continue;
    all += e.file_size();
    if (fs::relative(e.path(), dir / "src").generic_string().rfind("sub/", 0) == 0) sub += e.file_size();
  }
  struct Case {
    std::optional<Selection> selection;
    uint64_t want;
  } cases[] = {{std::nullopt, all}, {Selection{{"sub"}, ""}, sub}};
  for (auto& c : cases) {
    for (bool extract : {true, false}) {
      Options o = opts(4);
      o.selection = c.selection;
      o.progress = std::make_shared<JobProgress>();
      fs::remove_all(dir / "out");
      auto r = extract_archive(dir / "a.7z", extract ? std::optional<fs::path>(dir / "out") : std::nullopt, o);
      ASSERT_TRUE(r.ok()) << format_core_error(r.error());
      EXPECT_EQ(o.progress->total_bytes.load(), c.want) << extract;
      EXPECT_EQ(o.progress->done_bytes.load(), c.want) << extract;
    }
  }
}

TEST(SevenzDriver, ThreadsPerFolder) {
  struct Case {
    uint64_t t, f, want;
  } cases[] = {{8, 2, 4}, {8, 1, 8}, {8, 20, 1}, {8, 0, 8}, {1, 5, 1}, {16, 3, 5}};
  for (auto& c : cases) EXPECT_EQ(threads_per_folder(c.t, c.f), c.want) << c.t << " " << c.f;
}

TEST(SevenzDriver, FolderThreadsFollowTheWork) {
  struct Case {
    uint64_t t, f, size, total, want;
  } cases[] = {
      {16, 3, 747, 810, 15},            // the big folder of a solid archive: ceil(16 * 747 / 810)
      {16, 3, 63, 810, 5},              // a small one keeps its even share
      {16, 3, 0, 810, 5},               // an empty folder too
      {16, 1, 100, 100, 16},            // one folder: all threads
      {8, 20, 50, 100, 4},              // half the work of many folders
      {8, 20, 1, 1000, 1},              // a tiny folder among many
      {8, 2, 0, 0, 4},                  // nothing to decode: the even share
      {4, 2, UINT64_MAX, UINT64_MAX, 4},  // no overflow, never above T
      {0, 3, 10, 20, 1},                // T 0 counts as 1
  };
  for (auto& c : cases)
    EXPECT_EQ(folder_threads(c.t, c.f, c.size, c.total), c.want) << c.t << " " << c.f << " " << c.size << " " << c.total;
}

}  // namespace
}  // namespace quelva
