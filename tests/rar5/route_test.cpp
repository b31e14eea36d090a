// Which files of a RAR run the native decoders take and which go to the
// UnRAR path, whole or by entry index (the UnRAR path is faked here: it
// records what it was asked).
#include <gtest/gtest.h>

#include "core/rar5/route.h"
#include "tests/core/sink_helpers.h"
#include "tests/rar5/rar5_fixture.h"

namespace quelva {
namespace {

using test::SinkRun;
using test::TempDir;

// Each call is recorded and answered with success, and no file is written, so the files in a
// summary come from the native side. In `calls` an empty optional stands for the whole archive, a
// set for those entry indexes.
struct FakeUnrar {
  std::vector<std::optional<std::unordered_set<uint64_t>>> calls;
  // The returned function holds a pointer to this object, so the FakeUnrar must outlive it.
  Rar5UnrarPass pass() {
    return [this](const std::optional<std::unordered_set<uint64_t>>& redo) -> Status {
      calls.push_back(redo);
      return {};
    };
  }
  // A second call, or a call with a redo set, makes this false.
  bool asked_whole() const { return calls.size() == 1 && !calls[0].has_value(); }
};

struct Routed {
  Status status;
  Summary summary;
};

// `end_run` gets a good Status whatever the routing returned, so the counts can be checked after a
// failed run too; the routing result stays apart in `status`. If ending the run fails, the summary
// keeps its default values.
Routed route(SinkRun& run, const fs::path& archive, FakeUnrar& unrar) {
  Sink sink = run.make();
  Routed r{extract_rar_routed(archive, sink, run.options, unrar.pass()), {}};
  auto end = end_run(sink, Status{});
  if (end.ok()) r.summary = *end;
  return r;
}

TEST(Rar5Route, WholeArchiveToUnrar) {
  QV_REQUIRE_TOOLS("rar");
  TempDir dir;
  test::write_file(dir / "a.txt", test::make_data(3000, 1, true));
  test::make_rar(dir.path(), "", "a.rar", "a.txt");
  test::make_rar(dir.path(), "-s", "solid.rar", "a.txt");
  // The explicit length keeps the zero bytes, where a plain C string would end. The older format
  // has 0x00 after 0x07, RAR 5 has 0x01 there.
  test::write_file(dir / "old.rar", std::string("Rar!\x1a\x07\x00\x00", 8));
  struct Case {
    const char* archive;
    bool no_rar5;
    bool whole;  // else the engine takes the solid archive
  };
  for (Case c : {Case{"a.rar", true, true}, Case{"old.rar", false, true}, Case{"solid.rar", false, false}}) {
    std::optional<test::ScopedEnv> env;
    if (c.no_rar5) env.emplace("QUELVA_NO_RAR5", "");  // an empty value counts
    SinkRun run;
    FakeUnrar unrar;
    auto r = route(run, dir / c.archive, unrar);
    EXPECT_TRUE(r.status.ok()) << c.archive;
    EXPECT_EQ(unrar.asked_whole(), c.whole) << c.archive;
    EXPECT_EQ(unrar.calls.empty(), !c.whole) << c.archive;
    // The fake extracts nothing, so a handed-over archive counts 0 files and the native one its
    // single a.txt.
    EXPECT_EQ(r.summary.files, c.whole ? 0u : 1u) << c.archive;
  }
}

TEST(Rar5Route, NonSolidRedoSetAndFolders) {
  QV_REQUIRE_TOOLS("rar");
  TempDir dir;
  fs::create_directories(dir / "d");
  for (int i = 0; i < 5; ++i) test::write_file(dir / "d" / ("f" + std::to_string(i)), test::make_data(9000 + i, i, true));
  test::make_rar(dir.path(), "-m3", "a.rar", "d");
  // Adding d/f0 again replaces its entry in the same archive, which leaves one encrypted file
  // among four plain ones.
  test::make_rar(dir.path(), "-m3 -psecret", "a.rar", "d/f0");  // another password: not taken natively
  // Read before the damage, so offsets and entry indexes come from the intact archive. `f0` and
  // `f3` point into `a`, which must stay alive.
  auto a = test::read_native(dir / "a.rar");
  // Damage one file's data.
  const Rar5File* f3 = test::find_file(a, "d/f3");
  ASSERT_NE(f3, nullptr);
  auto bytes = test::read_file(dir / "a.rar");
  bytes[f3->pieces[0].offset + 10] ^= 0x80;
  test::write_file(dir / "a.rar", bytes);

  SinkRun run;
  FakeUnrar unrar;
  auto r = route(run, dir / "a.rar", unrar);
  ASSERT_TRUE(r.status.ok());
  ASSERT_EQ(unrar.calls.size(), 1u);
  ASSERT_TRUE(unrar.calls[0].has_value());
  const Rar5File* f0 = test::find_file(a, "d/f0");
  EXPECT_EQ(*unrar.calls[0], (std::unordered_set<uint64_t>{f0->entry_index, f3->entry_index}));
  EXPECT_EQ(r.summary.dirs, 1u);
  EXPECT_EQ(r.summary.files, 3u);
  // The total is 9000 + 9001 + 9002 + 9003 + 9004 = 45010, so the two files handed over are
  // counted as well.
  EXPECT_EQ(run.progress->total_bytes.load(), 9000u * 5 + 10);
  for (int i : {1, 2, 4}) EXPECT_TRUE(fs::exists(run.out() / "d" / ("f" + std::to_string(i))));
}

TEST(Rar5Route, SolidStoredFilesAreNativeAndLateDamageIsReported) {
  QV_REQUIRE_TOOLS("rar");
  TempDir dir;
  test::write_file(dir / "s.bin", test::make_data(9u << 20, 3, false));
  test::write_file(dir / "t.txt", std::string("small"));
  test::make_rar(dir.path(), "-m0", "s.rar", "s.bin t.txt");
  test::mark_solid(dir / "s.rar");
  ASSERT_TRUE(test::read_native(dir / "s.rar").solid);
  {
    SinkRun run;
    FakeUnrar unrar;
    auto r = route(run, dir / "s.rar", unrar);
    ASSERT_TRUE(r.status.ok());
    EXPECT_TRUE(unrar.calls.empty());
    EXPECT_EQ(r.summary.files, 2u);
  }
  // A large stored file damaged: streamed, then found wrong; the other
  // files are still done and the run ends with Damaged.
  auto a = test::read_native(dir / "s.rar");
  auto bytes = test::read_file(dir / "s.rar");
  // Byte 5000000 lies inside the 9 MiB of stored data. Stored bytes are copied as they are, so the
  // flipped bit reaches the output and shows up only in the checksum.
  bytes[a.files[0].pieces[0].offset + 5000000] ^= 1;
  test::write_file(dir / "s.rar", bytes);
  SinkRun run;
  FakeUnrar unrar;
  auto r = route(run, dir / "s.rar", unrar);
  ASSERT_FALSE(r.status.ok());
  EXPECT_TRUE(r.status.error().is(CoreErrorKind::Damaged));
  EXPECT_EQ(r.status.error().name(), "s.bin");
  EXPECT_TRUE(unrar.calls.empty());
  // t.txt was added after s.bin, so its presence shows that the run went on past the damaged file.
  EXPECT_TRUE(fs::exists(run.out() / "t.txt"));
  EXPECT_FALSE(fs::exists(run.out() / "s.bin"));
}

}  // namespace
}  // namespace quelva
