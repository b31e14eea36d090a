// The console program's pure pieces: value checks, size and summary texts,
// answers to the questions, derived paths, the listing table.
#include <gtest/gtest.h>

#include "cli/args.h"
#include "cli/listing.h"
#include "cli/output.h"
#include "cli/paths.h"
#include "cli/prompts.h"

namespace quelva::cli {
namespace {

namespace fs = std::filesystem;

// One leading "+" is allowed but no minus sign, not even for zero. The range is the full 64 bits:
// the largest value passes and the next one is refused rather than wrapped.
TEST(CliValues, ThreadCount) {
  EXPECT_EQ(parse_thread_count("0"), 0u);
  EXPECT_EQ(parse_thread_count("+8"), 8u);
  EXPECT_EQ(parse_thread_count("010"), 10u);  // decimal, never octal
  EXPECT_EQ(parse_thread_count("18446744073709551615"), UINT64_MAX);
  for (const char* bad : {"", "+", "-1", "-0", "2x", " 4", "0x10", "18446744073709551616", "99999999999999999999"})
    EXPECT_EQ(parse_thread_count(bad), std::nullopt) << bad;
}

// Unlike the thread count, a level may carry a minus sign, so "-0" is 0 while "-1" falls outside 0
// to 9. The value is what counts, not the number of digits: "007" is 7.
TEST(CliValues, Level) {
  EXPECT_EQ(parse_level("0"), 0);
  EXPECT_EQ(parse_level("9"), 9);
  EXPECT_EQ(parse_level("+5"), 5);
  EXPECT_EQ(parse_level("-0"), 0);
  EXPECT_EQ(parse_level("007"), 7);
  for (const char* bad : {"", "-", "10", "-1", "5a", "99999999999999999999999"})
    EXPECT_EQ(parse_level(bad), std::nullopt) << bad;
}

// The unit is chosen before rounding: 1048575 is one byte short of a MiB, so it stays in KiB and
// 1023.999 rounds to "1024.0 KiB". TiB is the largest unit, so the 64-bit maximum shows as 2^24 of
// them.
TEST(CliOutput, FormatSize) {
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {1048575, "1024.0 KiB"},
      {1048576, "1.0 MiB"},
      {5ull << 30, "5.0 GiB"},
      {UINT64_MAX, "16777216.0 TiB"},
  };
  for (const auto& [n, text] : cases) EXPECT_EQ(format_size(n), text) << n;
}

TEST(CliOutput, SummaryLine) {
  Summary s;
  s.files = 12;
  s.dirs = 3;
  s.bytes = 4718592;  // 4.5 MiB
  s.kept = 2;
  // 4.5 MiB over 0.12 s gives 37.5 MiB/s. The zero `skipped` count adds no text; below, the same
  // holds for `kept`.
  EXPECT_EQ(summary_line("Extracted", s, 0.12),
            "Extracted 12 files, 3 dirs, 4.5 MiB in 0.12s (37.5 MiB/s), kept 2 existing");
  s.kept = 0;
  s.skipped = 1;
  EXPECT_EQ(summary_line("OK", s, 1.0),
            "OK 12 files, 3 dirs, 4.5 MiB in 1.00s (4.5 MiB/s), skipped 1 links/special entries");
  // Faster than the clock: the divisor is one nanosecond, the time shows 0.
  Summary one;
  // One byte over a nanosecond is 10^9 bytes per second, and 10^9 / 1048576 is 953.7 MiB/s.
  one.bytes = 1;
  EXPECT_EQ(summary_line("OK", one, 0.0), "OK 0 files, 0 dirs, 1 B in 0.00s (953.7 MiB/s)");
  // The true rate would not fit 64 bits, so it stops at the largest value instead of wrapping.
  Summary huge;
  huge.bytes = UINT64_MAX;
  EXPECT_EQ(summary_line("OK", huge, 0.0), "OK 0 files, 0 dirs, 16777216.0 TiB in 0.00s (16777216.0 TiB/s)");
}

// Each layer is joined with ": ", from the outer context inwards. The doubled "denied" is the
// expected text for an I/O error; a cause without one, such as the wrong password, appears once,
// and an error without a cause is its own text alone.
TEST(CliOutput, ErrorChainShowsIoTextTwice) {
  const fs::path file = "out/a.txt";
  CliError e = with_context("extracting {}", "a.zip",
                            CoreError::io_at(file, IoError::with_message(IoKind::PermissionDenied, "denied")));
  EXPECT_EQ(cli_error_text(e), "extracting a.zip: out/a.txt: denied: denied");
  EXPECT_EQ(cli_error_text(with_context("testing {}", "b.zip", CoreError::wrong_password())),
            "testing b.zip: wrong password");
  EXPECT_EQ(cli_error_text(CliError{"plain", std::nullopt}), "plain");
}

// Case and surrounding space do not matter, including the multi-byte UTF-8 spaces of the last
// accepted row. Only yes, no and all may be spelled out: "s" skips everything that follows, yet
// "skip" is refused.
TEST(CliPrompts, ConflictAnswers) {
  struct Case {
    const char* line;
    ConflictChoice choice;
    bool all;
  };
  const Case accepted[] = {
      {"y", ConflictChoice::Overwrite, false}, {"  YES \t", ConflictChoice::Overwrite, false},
      {"n", ConflictChoice::Skip, false},      {"No", ConflictChoice::Skip, false},
      {"A", ConflictChoice::Overwrite, true},  {"all", ConflictChoice::Overwrite, true},
      {"s", ConflictChoice::Skip, true},       {"r", ConflictChoice::Rename, false},
      {"q", ConflictChoice::Quit, false},      {"\xC2\xA0y\xE3\x80\x80", ConflictChoice::Overwrite, false},
  };
  for (const Case& c : accepted) {
    auto a = parse_conflict_answer(c.line);
    // Stops the test here on a refused answer, since the next lines read through the optional.
    ASSERT_TRUE(a.has_value()) << c.line;
    EXPECT_EQ(a->choice, c.choice) << c.line;
    EXPECT_EQ(a->apply_to_all, c.all) << c.line;
  }
  for (const char* refused : {"", "skip", "rename", "quit", "overwrite", "ye", "y y"})
    EXPECT_FALSE(parse_conflict_answer(refused).has_value()) << refused;
}

// Inner spaces stay, and a text of nothing but space becomes empty.
TEST(CliPrompts, TrimSpace) {
  EXPECT_EQ(trim_space("  a b \r"), "a b");
  EXPECT_EQ(trim_space("\xE2\x80\x83x\xE2\x80\x83"), "x");  // em spaces
  EXPECT_EQ(trim_space(" \t "), "");
}

// The name is cut at its first dot, so "a.b.c.zip" gives "a". Where that leaves nothing, as with
// ".hidden.zip", the folder is called "extracted". ".." and "/" have no name to cut, so
// "extracted" goes inside them.
TEST(CliPaths, DefaultOutputFolder) {
  const std::pair<const char*, const char*> cases[] = {
      {"some.zip", "some"},
      {"dl/photos.2024.zip", "dl/photos"},
      {"backup.tar.gz", "backup"},
      {"a.b.c.zip", "a"},
      {"dir/.hidden.zip", "dir/extracted"},
      {"noext", "noext"},
      {"dir/a.zip/", "dir/a"},
      {"..", "../extracted"},
      {"/", "/extracted"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(default_output_folder(in), fs::path(out)) << in;
}

// A bare file name gives ".", not an empty path. A trailing slash does not hide the last name, but
// ".." and the root have none and give an empty text.
TEST(CliPaths, ArchiveFolderAndName) {
  EXPECT_EQ(archive_folder("a.zip"), fs::path("."));
  EXPECT_EQ(archive_folder("d/e/a.zip"), fs::path("d/e"));
  EXPECT_EQ(archive_folder("/a.zip"), fs::path("/"));
  EXPECT_EQ(last_component_text("d/e/a.zip"), "a.zip");
  EXPECT_EQ(last_component_text("d/e/a.zip/"), "a.zip");
  EXPECT_EQ(last_component_text("d/.."), "");
  EXPECT_EQ(last_component_text("/"), "");
}

// Directories show "<dir>" and are left out of the file count, so three rows make 2 files. The
// total stops at the 64-bit maximum; wrapped, 1536 more would have shown as 1.5 KiB.
TEST(CliListing, Table) {
  std::vector<ListEntry> rows(3);
  rows[0].name = "docs/";
  rows[0].is_dir = true;
  rows[0].packed = 0;
  rows[1].name = "docs/a.txt";
  rows[1].size = 1536;
  rows[1].packed = 700;
  // `packed` is left unset here, which prints as a blank cell. The size text is 14 characters in a
  // column of 12, so the name moves two places right instead of the size being cut.
  rows[2].name = "big.bin";
  rows[2].size = UINT64_MAX;
  EXPECT_EQ(format_listing(rows),
            "        size        packed  name\n"
            "       <dir>           0 B  docs/\n"
            "     1.5 KiB         700 B  docs/a.txt\n"
            "16777216.0 TiB                big.bin\n"
            "2 files, 16777216.0 TiB\n");
  // An empty listing still prints its heading and totals.
  EXPECT_EQ(format_listing({}), "        size        packed  name\n0 files, 0 B\n");
}

}  // namespace
}  // namespace quelva::cli
