// The output side under faults: links already in the output folder, files
// the user had, entries that fail half-way, a full disk, names that come to
// nothing, names Windows would change, and the console interrupt.
#include <csignal>
#include <filesystem>
#include <set>

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include "core/lib.h"
#include "tests/core/sink_helpers.h"

namespace quelva {
namespace {

using test::bytes_of;
using test::read_text;
using test::SinkRun;
namespace stdfs = std::filesystem;
constexpr size_t MiB = 1u << 20;

// The four ways a driver hands an entry to the Sink.
enum class Route { Whole, Direct, Streamed, Reader };
constexpr Route kRoutes[] = {Route::Whole, Route::Direct, Route::Streamed, Route::Reader};

const char* route_name(Route r) {
  switch (r) {
    case Route::Whole: return "write_file";
    case Route::Direct: return "write_output_direct";
    case Route::Streamed: return "open_output";
    case Route::Reader: return "write_entry";
  }
  return "?";
}

// Gives `size` good bytes, then fails as a checksum mismatch would.
class FailingReader final : public ByteReader {
 public:
  explicit FailingReader(size_t good) : good_(good) {}
  IoResult<size_t> read(uint8_t* buf, size_t n) override {
    if (at_ == good_) return IoError::invalid_data("checksum mismatch");
    size_t k = std::min(n, good_ - at_);
    std::memset(buf, 'z', k);
    at_ += k;
    return k;
  }

 private:
  size_t good_;
  size_t at_ = 0;
};

// Writes one entry by `route` and ends the run.
CoreResult<Summary> write_by(Route route, SinkRun& run, const std::string& name, const std::string& text) {
  Sink sink = run.make();
  const std::vector<uint8_t> data = bytes_of(text);
  Status st;
  switch (route) {
    case Route::Whole: st = write_file(sink, name, {}, data, true); break;
    case Route::Direct: st = write_output_direct(sink, name, {}, data.data(), data.size()); break;
    case Route::Streamed: {
      auto out = open_output(sink, name, data.size(), {});
      if (!out) {
        st = std::move(out).error();
        break;
      }
      st = write_output(*out, data.data(), data.size());
      if (st) finish_output(std::move(*out));
      break;
    }
    case Route::Reader: {
      test::TrickleReader reader(data, 3);
      st = write_entry(sink, name, data.size(), {}, reader);
      break;
    }
  }
  return end_run(sink, std::move(st));
}

// Names in a folder, for "nothing else was left behind".
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& e : stdfs::directory_iterator(folder)) names.insert(e.path().filename().string());
  return names;
}

// A link to `target` at `link`; false where the system will not make one.
bool make_folder_link(const fs::path& target, const fs::path& link) {
  std::error_code ec;
  stdfs::create_directory_symlink(target, link, ec);
  return !ec;
}

TEST(OutputSafety, LinkedFolderInTheOutputFolderIsNeverFollowed) {
  const ConflictPolicy policies[] = {ConflictPolicy::overwrite(), ConflictPolicy::skip(), ConflictPolicy::rename()};
  for (Route route : kRoutes) {
    for (const ConflictPolicy& policy : policies) {
      SCOPED_TRACE(std::string(route_name(route)) + " policy " + std::to_string(int(policy.fixed)));
      SinkRun run;
      const fs::path victim = run.dir / "victim";
      test::write_file(victim / "f.txt", "precious");
      stdfs::create_directories(run.out() / "real");
      if (!make_folder_link(victim, run.out() / "sub") || !make_folder_link(victim, run.out() / "real" / "deep"))
        GTEST_SKIP() << "no folder links here";
      run.options.conflict = policy;
      for (const char* name : {"sub/f.txt", "sub/new.txt", "real/deep/f.txt", "real/deep/x/new.txt"}) {
        auto s = write_by(route, run, name, "attacker");
        ASSERT_FALSE(s.ok()) << name;
        EXPECT_TRUE(s.error().is(CoreErrorKind::UnsafePath)) << name << ": " << format_core_error(s.error());
      }
      EXPECT_EQ(read_text(victim / "f.txt"), "precious");
      EXPECT_EQ(names_in(victim), std::set<std::string>{"f.txt"});
      EXPECT_TRUE(stdfs::is_symlink(run.out() / "sub"));  // the user's link stays
    }
  }
  // Folder entries do not pass through a link either.
  SinkRun run;
  test::write_file(run.dir / "victim" / "f.txt", "precious");
  stdfs::create_directories(run.out());
  if (!make_folder_link(run.dir / "victim", run.out() / "sub")) GTEST_SKIP() << "no folder links here";
  Sink sink = run.make();
  auto st = create_dir_entry(sink, "sub/inner");
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().is(CoreErrorKind::UnsafePath));
  EXPECT_EQ(names_in(run.dir / "victim"), std::set<std::string>{"f.txt"});
  // Nor when the folder above the link was made or checked first in the run
  // (a new folder whose parent is known is made in one step).
  ASSERT_TRUE(create_dir_entry(sink, "real").ok());
  ASSERT_TRUE(make_folder_link(run.dir / "victim", run.out() / "real" / "deep"));
  for (const char* folder : {"real/deep", "real/deep/x"}) {
    auto again = create_dir_entry(sink, folder);
    ASSERT_FALSE(again.ok()) << folder;
    EXPECT_TRUE(again.error().is(CoreErrorKind::UnsafePath)) << folder;
  }
  ASSERT_TRUE(write_file(sink, "real/deep/new.txt", {}, test::bytes_of("attacker"), true).ok());
  auto s = end_run(sink, {});
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().is(CoreErrorKind::UnsafePath)) << format_core_error(s.error());
  EXPECT_EQ(names_in(run.dir / "victim"), std::set<std::string>{"f.txt"});
}

#ifndef _WIN32
TEST(OutputSafety, HardLinkAtTheNameIsReplacedNotWrittenThrough) {
  for (Route route : kRoutes) {
    SCOPED_TRACE(route_name(route));
    SinkRun run;
    run.options.conflict = ConflictPolicy::overwrite();
    test::write_file(run.dir / "victim.txt", "precious");
    stdfs::create_directories(run.out());
    stdfs::create_hard_link(run.dir / "victim.txt", run.out() / "h.txt");
    auto s = write_by(route, run, "h.txt", "new data");
    ASSERT_TRUE(s.ok()) << format_core_error(s.error());
    EXPECT_EQ(read_text(run.out() / "h.txt"), "new data");
    EXPECT_EQ(read_text(run.dir / "victim.txt"), "precious");
  }
}
#endif

TEST(OutputSafety, ReplacementLeavesNoTemporaryFileBehind) {
  for (Route route : kRoutes) {
    SCOPED_TRACE(route_name(route));
    SinkRun run;
    run.options.conflict = ConflictPolicy::overwrite();
    test::write_file(run.out() / "r.txt", "old contents");
    ASSERT_TRUE(os::set_readonly(run.out() / "r.txt", true).ok());
    auto s = write_by(route, run, "r.txt", "new");
    ASSERT_TRUE(s.ok()) << format_core_error(s.error());
    EXPECT_EQ(*s, (Summary{1, 0, 3, 0, 0}));
    EXPECT_EQ(read_text(run.out() / "r.txt"), "new");
    EXPECT_EQ(names_in(run.out()), std::set<std::string>{"r.txt"});
  }
}

// An entry that fails half-way: the reader fails its checksum after 3 MiB,
// or a streamed entry is given up, or dropped, after its first piece.
enum class Failure { ReaderChecksum, Discarded, Dropped };

Status fail_half_way(Failure how, const Sink& sink, const std::string& name) {
  const std::vector<uint8_t> piece = test::make_data(MiB, 7, false);
  if (how == Failure::ReaderChecksum) {
    FailingReader reader(3 * MiB);
    return write_entry(sink, name, 4 * MiB, {}, reader);
  }
  QV_TRY_ASSIGN(OutputFile out, open_output(sink, name, 4 * MiB, {}));
  QV_TRY(write_output(out, piece.data(), piece.size()));
  if (how == Failure::Discarded) discard_output(std::move(out));
  return CoreError::damaged(name);  // a dropped output goes here
}

TEST(OutputSafety, FailedEntryLeavesTheUserFileAndNothingElse) {
  for (Failure how : {Failure::ReaderChecksum, Failure::Discarded, Failure::Dropped}) {
    for (bool existing : {true, false}) {
      SCOPED_TRACE(std::to_string(int(how)) + (existing ? " over a file" : " new"));
      SinkRun run;
      run.options.conflict = ConflictPolicy::overwrite();
      if (existing) test::write_file(run.out() / "e.bin", "the user's own bytes");
      stdfs::create_directories(run.out());
      Sink sink = run.make();
      Status st = fail_half_way(how, sink, "e.bin");
      auto s = end_run(sink, std::move(st));
      ASSERT_FALSE(s.ok());
      if (existing) {
        EXPECT_EQ(read_text(run.out() / "e.bin"), "the user's own bytes");
        EXPECT_EQ(names_in(run.out()), std::set<std::string>{"e.bin"});
      } else {
        EXPECT_TRUE(names_in(run.out()).empty());
      }
      EXPECT_EQ(sink.shared->files.load(), 0u);
    }
  }
}

#ifndef _WIN32
// A full disk, as the file-size limit makes it: every write past 64 KiB
// fails. Many new entries leave nothing, an existing file stays whole, and
// the run reports the first failure.
TEST(OutputSafety, FullDiskLeavesNoPartialFiles) {
  SinkRun run;
  run.options.conflict = ConflictPolicy::overwrite();
  test::write_file(run.out() / "keep.bin", "the user's own bytes");
  Sink sink = run.make();
  struct rlimit old_limit;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  small.rlim_cur = 64 * 1024;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const std::vector<uint8_t> data = test::make_data(100 * 1024, 3, false);
  Status replaced = write_output_direct(sink, "keep.bin", {}, data.data(), data.size());
  // Each call hands on a failure of an earlier background write (and then
  // queues nothing); the run's end reports one still held.
  std::vector<Status> results;
  for (int i = 0; i < 40; ++i) results.push_back(write_file(sink, "f" + std::to_string(i) + ".bin", {}, data, true));
  auto s = end_run(sink, {});
  setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(replaced.ok());
  EXPECT_TRUE(replaced.error().is(CoreErrorKind::Io)) << format_core_error(replaced.error());
  EXPECT_EQ(replaced.error().path(), run.out() / "keep.bin");
  size_t io_errors = !s.ok() && s.error().is(CoreErrorKind::Io);
  for (const Status& r : results) io_errors += !r.ok() && r.error().is(CoreErrorKind::Io);
  EXPECT_GE(io_errors, 1u);
  EXPECT_EQ(names_in(run.out()), std::set<std::string>{"keep.bin"});
  EXPECT_EQ(read_text(run.out() / "keep.bin"), "the user's own bytes");
  EXPECT_EQ(sink.shared->files.load(), 0u);
}
#endif

TEST(OutputSafety, FileNamesThatComeToNothingAreUnsafe) {
  for (Route route : kRoutes) {
    for (const char* name : {".", "./", "", "/", ".//", "\\", "./."}) {
      SCOPED_TRACE(std::string(route_name(route)) + " '" + name + "'");
      SinkRun run;
      run.options.conflict = ConflictPolicy::rename();
      stdfs::create_directories(run.out());
      auto s = write_by(route, run, name, "data");
      ASSERT_FALSE(s.ok());
      EXPECT_TRUE(s.error().is(CoreErrorKind::UnsafePath));
      EXPECT_EQ(names_in(run.dir.path()), std::set<std::string>{"out"});
      EXPECT_TRUE(names_in(run.out()).empty());
    }
  }
  // As a folder entry the same name is the output folder itself: fine.
  SinkRun run;
  Sink sink = run.make();
  EXPECT_TRUE(create_dir_entry(sink, "./").ok());
  EXPECT_EQ(sink.shared->dirs.load(), 1u);
}

TEST(OutputSafety, FileWhereAFolderStandsIsAConflict) {
  const std::pair<ConflictPolicy, bool> cases[] = {{ConflictPolicy::skip(), true}, {ConflictPolicy::overwrite(), false}};
  for (const auto& [policy, ok] : cases) {
    SinkRun run;
    run.options.conflict = policy;
    test::write_file(run.out() / "d" / "inside.txt", "kept");
    auto s = write_by(Route::Whole, run, "d", "a file");
    ASSERT_EQ(s.ok(), ok);
    if (ok) {
      EXPECT_EQ(s->kept, 1u);
    }
    EXPECT_EQ(read_text(run.out() / "d" / "inside.txt"), "kept");
  }
}

// One name handed over many times, from one thread, by whole-file writes
// on eight writers mixed with direct writes: applied in the order handed
// over, whatever order the writers run in.
TEST(SameNameTwice, AppliedInTheOrderHandedOver) {
  constexpr int kCopies = 120;
  for (ConflictChoice policy : {ConflictChoice::Overwrite, ConflictChoice::Skip, ConflictChoice::Rename}) {
    SCOPED_TRACE(int(policy));
    SinkRun run;
    run.options.threads = 8;
    run.options.conflict = ConflictPolicy{policy, nullptr};
    Sink sink = run.make();
    for (int i = 0; i < kCopies; ++i) {
      const std::string text = "v" + std::to_string(i);
      Status st = i % 10 == 9 ? write_output_direct(sink, "dup.txt", {}, bytes_of(text).data(), text.size())
                              : write_file(sink, "dup.txt", {}, bytes_of(text), true);
      ASSERT_TRUE(st.ok()) << format_core_error(st.error());
    }
    auto s = end_run(sink, {});
    ASSERT_TRUE(s.ok()) << format_core_error(s.error());
    switch (policy) {
      case ConflictChoice::Overwrite:
        EXPECT_EQ(read_text(run.out() / "dup.txt"), "v" + std::to_string(kCopies - 1));
        EXPECT_EQ(s->files, uint64_t(kCopies));
        EXPECT_EQ(names_in(run.out()).size(), 1u);
        break;
      case ConflictChoice::Skip:
        EXPECT_EQ(read_text(run.out() / "dup.txt"), "v0");
        EXPECT_EQ(s->kept, uint64_t(kCopies - 1));
        break;
      default:
        EXPECT_EQ(read_text(run.out() / "dup.txt"), "v0");
        for (int k = 1; k < kCopies; ++k)
          EXPECT_EQ(read_text(run.out() / ("dup (" + std::to_string(k) + ").txt")), "v" + std::to_string(k));
        break;
    }
  }
}

// An incremental tar holds one name many times: the last copy wins.
TEST(SameNameTwice, LastCopyInATarWins) {
  QV_REQUIRE_TOOLS("tar");
  test::TempDir dir;
  std::string script = "set -e; for i in $(seq 0 39); do echo v$i > a.txt; tar rf t.tar a.txt; done";
  ASSERT_EQ(test::run_shell(script, dir.path()), 0);
  Options options;
  options.threads = 8;
  options.conflict = ConflictPolicy::overwrite();
  auto s = extract_archive(dir / "t.tar", dir / "out", options);
  ASSERT_TRUE(s.ok()) << format_core_error(s.error());
  EXPECT_EQ(s->files, 40u);
  EXPECT_EQ(read_text(dir / "out" / "a.txt"), "v39\n");
}

TEST(OutputNames, WindowsRule) {
  const std::pair<const char*, bool> cases[] = {
      {"CON", true},        {"con", true},       {"NUL.txt", true},  {"nul.tar.gz", true}, {"COM1", true},
      {"lpt9.log", true},   {"COM0", true},      {"AUX .txt", true}, {"PRN", true},        {"CONIN$", true},
      {"a.", true},         {"e ", true},        {"x. ", true},      {"COM\xC2\xB9", true},
      {"CONSOLE", false},   {"COM10", false},    {"LPT", false},     {"NULL.txt", false},  {"a.b", false},
      {"normal.txt", false}, {".profile", false}, {" lead", false},   {"xCON", false},      {"COMa", false},
  };
  for (const auto& [part, refused] : cases) EXPECT_EQ(os::windows_name_part_refused(part), refused) << part;
}

TEST(OutputNames, DeviceNamesAndTrailingDotsOnThisSystem) {
  test::TempDir dir;
  for (const char* name : {"NUL.txt", "sub/CON", "com1", "a.", "e /y.txt", "lpt1/x"}) {
    auto p = join_entry_path(dir.path(), name);
#ifdef _WIN32
    ASSERT_FALSE(p.ok()) << name;
    EXPECT_TRUE(p.error().is(CoreErrorKind::UnsafePath)) << name;
#else
    EXPECT_TRUE(p.ok()) << name;  // ordinary names here
#endif
  }
}

#ifndef _WIN32
TEST(Interrupt, FirstSetsTheFlagSecondEndsTheProcess) {
  std::atomic<bool> flag{false};
  os::route_interrupt(&flag);
  std::raise(SIGINT);
  EXPECT_TRUE(flag.load());
  os::route_interrupt(nullptr);
  EXPECT_EXIT(
      {
        std::atomic<bool> again{false};
        os::route_interrupt(&again);
        std::raise(SIGINT);
        if (!again.load()) std::_Exit(3);
        std::raise(SIGINT);
        std::_Exit(4);
      },
      testing::ExitedWithCode(130), "");
}
#endif

}  // namespace
}  // namespace quelva
