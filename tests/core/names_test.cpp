/*
 * Checks how an entry's name becomes a path below the output folder. normalize_entry_name tidies
 * the text, is_selected compares names with the selection, and output_path gives an error for an
 * unsafe name, an empty optional in a test run, or else the joined path. The folder tests then
 * check what create_dir_entry does with such names on disk and in the counters of sink.shared.
 * Options are set on the SinkRun before make(), which builds the Sink from them.
 */
#include "tests/core/sink_helpers.h"

namespace quelva {
namespace {

using test::SinkRun;

// Backslashes become slashes, and "./" and slashes at the start and slashes at the end are
// removed. Inner "." and empty parts stay, and so does "..", which leaves it to output_path to
// refuse it.
TEST(EntryNames, Normalize) {
  const std::pair<const char*, const char*> cases[] = {
      {"a\\b\\c.txt", "a/b/c.txt"}, {"/a/b/", "a/b"},     {"///x", "x"},       {"./a", "a"},
      {".//./a/", "a"},             {"./", ""},           {".", ""},           {"", ""},
      {"a/./b", "a/./b"},           {"a//b", "a//b"},     {"..", ".."},        {"../x", "../x"},
      {".\\docs", "docs"},          {"./.hidden", ".hidden"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalize_entry_name(in), want) << in;
}

TEST(EntryNames, SelectionTable) {
  SinkRun run;
  // Selected names are normalised too, so "docs/" covers "docs" and everything below it. The last
  // two normalise to nothing and must not match every entry, as "other" shows.
  run.options.selection = Selection{{"docs/", "./single/a.txt", "Deep/x", "", "."}, ""};
  Sink sink = run.make();
  // A match has to end at a slash, so "docsx/a.txt" is out; case counts; and choosing a file does
  // not choose its folder "single".
  const std::pair<const char*, bool> cases[] = {
      {"docs", true},           {"docs/a.txt", true},  {"docs/x/y/z.bin", true}, {"docsx/a.txt", false},
      {"single/a.txt", true},   {"single", false},     {"single/b.txt", false},  {"Docs/a.txt", false},
      {"\\docs\\a.txt", true},  {"Deep/x/y", true},    {"deep/x/y", false},      {"other", false},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(is_selected(sink, name), want) << name;
}

TEST(EntryNames, SelectionEdges) {
  SinkRun none;
  Sink all = none.make();
  EXPECT_TRUE(is_selected(all, "anything/at/all"));

  SinkRun empty;
  // A selection without names picks nothing, whereas no selection at all, as above, picks
  // everything.
  empty.options.selection = Selection{{}, ""};
  Sink nothing = empty.make();
  EXPECT_FALSE(is_selected(nothing, "a"));

  SinkRun only_empty;  // names that normalise to nothing are dropped
  only_empty.options.selection = Selection{{"./", "/"}, ""};
  // Dropping both names must leave an empty selection, not turn it into none, which would extract
  // the whole archive.
  EXPECT_FALSE(is_selected(only_empty.make(), "a"));
}

TEST(EntryNames, OutputPathsWithBase) {
  SinkRun run;
  // The base "./docs/" is normalised and then cut from names below it: "docs/a/b.txt" lands at
  // a/b.txt, while names outside it keep their full path.
  run.options.selection = Selection{{"docs", "other"}, "./docs/"};
  Sink sink = run.make();
  auto path_of = [&](const char* name) { return output_path(sink, name).value().value(); };
  EXPECT_EQ(path_of("docs"), run.out());
  EXPECT_EQ(path_of("docs/a/b.txt"), run.out() / "a" / "b.txt");
  EXPECT_EQ(path_of("other/c.txt"), run.out() / "other" / "c.txt");
  // "docsx" merely begins like the base, so nothing is cut. It is not selected either, yet it gets
  // a path: output_path does not look at the selection.
  EXPECT_EQ(path_of("docsx/a"), run.out() / "docsx" / "a");
}

TEST(EntryNames, OutputPathsAndUnsafeNames) {
  SinkRun run;
  Sink sink = run.make();
  // Besides "..", parts made only of dots and spaces and names with a colon are refused, on every
  // system.
  const char* unsafe[] = {"a/../b", "..", "a/.../b", "a/ /b", "C:/x", "file.txt:stream", "a\\..\\b", ". ./x"};
  for (const char* name : unsafe) {
    auto p = output_path(sink, name);
    ASSERT_FALSE(p.ok()) << name;
    EXPECT_TRUE(p.error().is(CoreErrorKind::UnsafePath));
    // The error carries the name as the archive gave it, with its backslashes, not the normalised
    // form.
    EXPECT_EQ(p.error().name(), name);
  }
  auto nul = output_path(sink, std::string("a\0b", 3));
  EXPECT_FALSE(nul.ok());

  const char* same[] = {"a/./b", "./a//b/", "/a/b", "\\a\\b"};
  // Inner "." and empty parts, which normalising keeps, disappear when the path is built.
  for (const char* name : same) EXPECT_EQ(output_path(sink, name).value().value(), run.out() / "a" / "b") << name;
#ifdef _WIN32
  // Windows would store these as "a" and "b": another entry's names.
  EXPECT_TRUE(output_path(sink, "a./b ").error().is(CoreErrorKind::UnsafePath));
#else
  EXPECT_EQ(output_path(sink, "a./b ").value().value(), run.out() / "a." / "b ");
#endif
  EXPECT_EQ(output_path(sink, "./").value().value(), run.out());
  EXPECT_FALSE(std::filesystem::exists(run.out()));  // nothing is created by naming
}

// Entry paths are built as text; they must come out exactly as the path
// operator "/" would join them, whatever form the output folder was given in.
TEST(EntryNames, OutputPathTextForEveryFolderForm) {
  test::TempDir dir;
  const fs::path plain = dir.path() / "out";
  const fs::path::string_type sep(1, fs::path::preferred_separator);
  // The second form already ends in a separator, so joining must not add another.
  const fs::path forms[] = {plain, fs::path(plain.native() + sep), fs::path("rel") / "out", fs::path("out")};
  for (const fs::path& dest : forms) {
    auto sink = make_sink(Options{}, dest);
    ASSERT_TRUE(sink.ok());
    for (const char* name : {"a", "a/b/c.txt", "./x//y/", "\\w\\v"}) {
      auto p = output_path(*sink, name);
      ASSERT_TRUE(p.ok() && p->has_value()) << name;
      fs::path expected = dest;
      for (const auto& part : fs::path(normalize_entry_name(name)).relative_path()) expected /= part;
      // The native texts are compared because path equality works by parts and would overlook a
      // doubled separator.
      EXPECT_EQ((*p)->native(), expected.native()) << dest << " + " << name;
    }
    EXPECT_EQ(output_path(*sink, "./").value()->native(), dest.native());
  }
}

TEST(EntryNames, TestRunRejectsNothing) {
  SinkRun run;
  Sink sink = run.make(/*test_run=*/true);
  auto p = output_path(sink, "../x");
  ASSERT_TRUE(p.ok());
  // A test run writes nothing, so "../x" is accepted but yields no path, and folders are still
  // counted.
  EXPECT_FALSE(p->has_value());
  ASSERT_TRUE(create_dir_entry(sink, "../dir").ok());
  EXPECT_EQ(sink.shared->dirs.load(), 1u);
}

TEST(EntryNames, FolderEntries) {
  SinkRun run;
  Sink sink = run.make();
  ASSERT_TRUE(create_dir_entry(sink, "a/b/c/").ok());
  ASSERT_TRUE(create_dir_entry(sink, "a/b/c").ok());
  EXPECT_TRUE(std::filesystem::is_directory(run.out() / "a" / "b" / "c"));
  EXPECT_EQ(sink.shared->dirs.load(), 2u);  // the same folder twice counts twice

  auto bad = create_dir_entry(sink, "../up");
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().is(CoreErrorKind::UnsafePath));

  // A file where the folder goes: skipped like any existing name under the
  // skip policy, an error under the others; the file stays.
  test::write_file(run.out() / "file", "x");
  ASSERT_TRUE(create_dir_entry(sink, "file/sub").ok());
  ASSERT_TRUE(create_dir_entry(sink, "file").ok());
  // Both calls succeed and count as kept, whether the file stands at the folder's own place or at
  // its parent's.
  EXPECT_EQ(sink.shared->kept.load(), 2u);
  EXPECT_EQ(sink.shared->dirs.load(), 2u);
  run.options.conflict = ConflictPolicy::overwrite();
  // A second make() is needed for the new policy to apply; this sink has its own counters,
  // starting at 0.
  Sink overwriting = run.make();
  auto under_file = create_dir_entry(overwriting, "file/sub");
  ASSERT_FALSE(under_file.ok());
  EXPECT_TRUE(under_file.error().is(CoreErrorKind::Io));
  // The error names the folder that was asked for, not the file standing in its way.
  EXPECT_EQ(under_file.error().path(), run.out() / "file" / "sub");
  EXPECT_EQ(overwriting.shared->dirs.load(), 0u);
  EXPECT_EQ(test::read_text(run.out() / "file"), "x");
}

// An unselected folder is passed over as a success, without being created or counted.
TEST(EntryNames, UnselectedFolderIsNotCounted) {
  SinkRun run;
  run.options.selection = Selection{{"keep"}, ""};
  Sink sink = run.make();
  ASSERT_TRUE(create_dir_entry(sink, "skip").ok());
  EXPECT_EQ(sink.shared->dirs.load(), 0u);
  EXPECT_FALSE(std::filesystem::exists(run.out() / "skip"));
}

}  // namespace
}  // namespace quelva
