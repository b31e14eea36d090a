// Ctrl+C in the middle of an extraction: the run is cancelled, what it had
// begun is removed, a file it was replacing stays as it was, and the
// program says so and exits with 1.
#include <gtest/gtest.h>

#include "tests/cli/run_quelva.h"
#include "tests/support/test_support.h"

namespace quelva::test {
namespace {

// A .gz of 1 GiB of zeros, 64 gzip members of 16 MiB each: a small file
// whose extraction takes long enough to be interrupted.
void make_big_gz(const fs::path& dir) {
  ASSERT_EQ(run_shell("head -c 16M /dev/zero | gzip -1 > m.gz && for i in $(seq 64); do cat m.gz; done > big.gz",
                      dir),
            0);
}

// Whether the folder holds anything but `except`.
bool holds_other_than(const fs::path& folder, const std::string& except) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec))
    if (e.path().filename() != except) return true;
  return false;
}

TEST(CliInterrupt, CtrlCCancelsAndCleansUp) {
  if (!can_run_program()) GTEST_SKIP() << "the program cannot run as a child here";
  QV_REQUIRE_TOOLS("gzip");
  TempDir dir;
  make_big_gz(dir.path());
  // A new file, and a file of the user's that the entry replaces.
  for (bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "replacing" : "new");
    const fs::path out = dir / (existing ? "out-existing" : "out-new");
    fs::create_directories(out);
    if (existing) write_file(out / "big", "the user's own bytes");
    bool interrupted = false;
    // The output (or its temporary sibling) appears only once the run has
    // begun, and with it the interrupt route.
    ProgramRun run = run_quelva_interrupted({"x", "big.gz", "-o", out.string(), "-y"}, dir.path(),
                                            [&] { return holds_other_than(out, existing ? "big" : ""); }, interrupted);
    ASSERT_TRUE(interrupted) << "the extraction ended before it could be interrupted: " << run.out;
    EXPECT_EQ(run.code, 1) << run.err;
    EXPECT_NE(run.err.find("cancelled"), std::string::npos) << run.err;
    if (existing) {
      EXPECT_EQ(read_text(out / "big"), "the user's own bytes");
      EXPECT_FALSE(holds_other_than(out, "big"));
    } else {
      EXPECT_FALSE(holds_other_than(out, ""));
    }
  }
}

}  // namespace
}  // namespace quelva::test
