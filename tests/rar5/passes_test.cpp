// Routing the files of a non-solid RAR 5 archive and the native passes.
#include <gtest/gtest.h>

#include "core/rar5/passes.h"
#include "core/whole.h"
#include "tests/core/sink_helpers.h"
#include "tests/rar5/rar5_fixture.h"

namespace quelva {
namespace {

using test::SinkRun;
using test::TempDir;

// Checks how files are divided among the decoding routes, then runs the native passes on a real
// archive. The routing tests use made-up records with sizes, a method and flags but no data, so
// gigabyte cases cost nothing. The pass test follows the full order: read the archive, plan, open
// the volumes, run the passes, end the run, and only then look at the output folder.
Rar5File record(const std::string& name, uint64_t packed, uint64_t unpacked, uint8_t method, bool eligible = true) {
  Rar5File f;
  f.name = name;
  f.packed_size = packed;
  f.unpacked_size = unpacked;
  f.method = method;
  f.eligible = eligible;
  return f;
}

// Comparing these lists checks the order of a plan as well as its members.
std::vector<std::string> names(const std::vector<const Rar5File*>& v) {
  std::vector<std::string> out;
  for (auto* f : v) out.push_back(f->name);
  return out;
}

TEST(Rar5Routing, Thresholds) {
  const uint64_t MiB = 1 << 20, GiB = MiB << 10;
  EXPECT_EQ(rar5_big_file_threshold(10 * GiB, 1), std::nullopt);
  EXPECT_EQ(rar5_big_file_threshold(10 * GiB, 8), 10 * GiB / 8);
  // An eighth of 100 MiB would be 12.5 MiB, but the threshold does not drop below 64 MiB here.
  EXPECT_EQ(rar5_big_file_threshold(100 * MiB, 8), 64 * MiB);
}

TEST(Rar5Routing, PlanSplitsTheSelectedFiles) {
  const uint64_t MiB = 1 << 20, GiB = MiB << 10;
  Rar5Archive a;
  a.files = {record("dir", 0, 0, 0), record("huge", 3 * GiB, 3 * GiB, 3), record("s1", 1 * MiB, 1 * MiB, 3),
             record("big", 200 * MiB, 300 * MiB, 3), record("stored", 900 * MiB, 900 * MiB, 0),
             record("link", 10, 10, 3, false), record("s2", 2 * MiB, 4 * MiB, 3), record("s3", 1 * MiB, 1 * MiB, 3)};
  a.files[0].folder = true;
  // The plan reports files for UnRAR by entry index, not by pointer, so the made-up records need
  // theirs set; link gets 5.
  for (size_t i = 0; i < a.files.size(); ++i) a.files[i].entry_index = i;
  SinkRun run;
  Sink sink = run.make(true);
  // The budget lies between huge (3 GiB) and every other file, so huge goes to the engine whatever
  // the thread count.
  const uint64_t budget = 2 * GiB;

  struct Case {
    uint64_t threads;
    std::vector<std::string> engine, small;
  };
  // Only big changes sides between the cases. The stored file stays in the small list despite its
  // 900 MiB, as it has nothing to decompress. Small files come largest first, and s1 and s3, equal
  // in size, keep their archive order.
  const Case cases[] = {
      // Candidates: 1 + 300 + 900 + 4 + 1 MiB; 8 threads: threshold 64 MiB.
      {8, {"huge", "big"}, {"stored", "s2", "s1", "s3"}},
      // One thread: only what does not fit the budget.
      {1, {"huge"}, {"stored", "big", "s2", "s1", "s3"}},
  };
  for (const Case& c : cases) {
    Rar5Plan plan = plan_rar5_files(a, sink, budget, c.threads);
    EXPECT_EQ(names(plan.engine), c.engine) << c.threads;
    EXPECT_EQ(names(plan.small), c.small) << c.threads;
    EXPECT_EQ(names(plan.folders), std::vector<std::string>{"dir"});
    EXPECT_EQ(plan.unrar, std::vector<uint64_t>{5});
  }
  // The statistics line.
  Rar5Plan plan;
  plan.small = {&a.files[2], &a.files[6], &a.files[7]};
  plan.engine = {&a.files[3]};
  plan.unrar = {5};
  Rar5PassResult none;
  EXPECT_EQ(rar5_stats_line(plan, none),
            "rar5: 3 files by Quelva's decoder, 1 big files by the engine (multithreaded), 0 failed the check, 1 "
            "not supported -> unRAR\n");
}

TEST(Rar5Passes, SmallFilesDecodeAndRedoIsCollected) {
  QV_REQUIRE_TOOLS("rar");
  TempDir dir;
  for (int i = 0; i < 12; ++i) test::write_file(dir / ("f" + std::to_string(i)), test::make_data(20000 + i * 999, i, true));
  test::make_rar(dir.path(), "-m3", "a.rar", "f*");
  auto a = test::read_native(dir / "a.rar");
  ASSERT_EQ(a.files.size(), 12u);
  // Damage the data of one file: it comes back for the UnRAR path.
  auto bytes = test::read_file(dir / "a.rar");
  // Entry 5 need not be the file f5, as f10 and f11 may sort before f2, so later checks go by the
  // victim's own index and name.
  const Rar5File& victim = a.files[5];
  bytes[victim.pieces[0].offset + victim.packed_size / 2] ^= 0xFF;
  test::write_file(dir / "a.rar", bytes);

  SinkRun run;
  Sink sink = run.make();
  Rar5Plan plan = plan_rar5_files(a, sink, decode_budget_limit(), 4);
  EXPECT_TRUE(plan.engine.empty());
  // The volumes are opened after the patched archive is written, so the passes read the damaged
  // bytes.
  auto handles = open_volume_handles(a.volumes);
  ASSERT_TRUE(handles.ok());
  Rar5PassResult r = run_rar5_passes(plan.engine, plan.small, *handles, sink, 4);
  ASSERT_TRUE(end_run(sink, Status{}).ok());
  EXPECT_FALSE(r.error.has_value());
  // A failed check is not an error of the pass: the entry is handed back for another decoder while
  // the rest go on.
  EXPECT_EQ(r.small_redo, std::vector<uint64_t>{victim.entry_index});
  for (const Rar5File& f : a.files) {
    // Output that failed its check must not be left under the final name.
    if (f.entry_index == victim.entry_index)
      EXPECT_FALSE(fs::exists(run.out() / f.name));
    else
      EXPECT_EQ(test::read_file(run.out() / f.name), test::read_file(dir / f.name)) << f.name;
  }
}

TEST(Rar5Passes, DamagedErrorNamesTheVolume) {
  const std::vector<fs::path> vols = {"a.part1.rar", "a.part2.rar"};
  auto in = make_damaged_error(vols, "x", 1);
  EXPECT_TRUE(in.is(CoreErrorKind::DamagedIn));
  EXPECT_EQ(in.path(), fs::path("a.part2.rar"));
  EXPECT_TRUE(make_damaged_error(vols, "x", std::nullopt).is(CoreErrorKind::Damaged));
  // Index 7 lies beyond the two volumes, so the error falls back to the kind without a path, as it
  // does with no index.
  EXPECT_TRUE(make_damaged_error(vols, "x", 7).is(CoreErrorKind::Damaged));
}

}  // namespace
}  // namespace quelva
