// Quelva-GUI's command line: every form and its request, with a fake of the
// system's part that records what start-up asked of it.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "gui/main/command_line.h"
#include "tests/support/test_support.h"

namespace quelva::gui {
namespace {

namespace fs = std::filesystem;

// Feeds argument lists to read_command_line and checks the decision that comes back, with
// FakeSystem standing in for the picker, the list files, the gathering and the elevated start. A
// test first sets the fake's fields to the answers it wants, then builds the arguments with args
// and takes the decision apart with job_of, extract_of or error_of. The fake also logs what it was
// asked. Its logs grow over every call made on one object, so a test either counts the running
// total or clears the log before the step it checks.
struct FakeSystem : StartServices {
  Path cwd = "/work/cwd";
  std::set<Path> existing;
  std::set<Path> folders;
  // A path missing here reads as "not found". Keys must equal the argument after it was made
  // absolute.
  std::map<Path, TextResult<std::vector<std::string>>> item_files;
  std::vector<Path> items_read;
  FolderPick pick{PickOutcome::Chosen, "/picked", ""};
  int picks = 0;
  std::optional<std::vector<Path>> gathered;  // nothing: hand the inputs on
  bool gather_alone = true;                   // return the inputs unchanged
  std::vector<std::pair<std::vector<Path>, bool>> gathers;
  bool store = false;
  std::set<Path> admin_folders;
  // A list and not a set, so a second check of the same folder would show up.
  std::vector<Path> admin_checks;
  // Holds either the outcome of the Windows prompt or an error text, and relaunch_as_admin returns
  // it as it is.
  TextResult<Relaunch> relaunch = Relaunch::Started;
  std::vector<std::pair<Path, ExtractJob>> relaunches;

  // Relative paths are joined to the fixed cwd, so "rel.zip" becomes /work/cwd/rel.zip wherever
  // the test runs. The error starts with a colon because the path that would stand before it is
  // empty.
  TextResult<Path> absolute_arg(const Path& arg) override {
    if (arg.empty()) return std::string(": cannot make an empty path absolute");
    return arg.is_absolute() ? arg : cwd / arg;
  }
  FolderPick pick_folder(const Path&) override {
    picks++;
    return pick;
  }
  TextResult<std::vector<std::string>> read_items_file(const Path& path) override {
    // Logged before the lookup, so a failed read counts as an attempt too.
    items_read.push_back(path);
    auto it = item_files.find(path);
    if (it == item_files.end()) return os::path_to_utf8(path) + ": not found";
    return it->second;
  }
  std::optional<std::vector<Path>> gather_add_requests(const std::vector<Path>& inputs, bool ask) override {
    gathers.emplace_back(inputs, ask);
    // This flag is looked at first: a test that sets gathered must also clear gather_alone, or its
    // value is never returned.
    if (gather_alone) return inputs;
    return gathered;
  }
  // Folders count as existing, so a test need not list them twice.
  bool exists(const Path& p) override { return existing.count(p) || folders.count(p); }
  bool is_folder(const Path& p) override { return folders.count(p) > 0; }
  bool is_store_install() override { return store; }
  bool folder_needs_admin(const Path& folder) override {
    admin_checks.push_back(folder);
    return admin_folders.count(folder) > 0;
  }
  TextResult<Relaunch> relaunch_as_admin(const Path& archive, const ExtractJob& job) override {
    relaunches.emplace_back(archive, job);
    return relaunch;
  }
};

// The list starts at the command itself, without the program's name.
std::vector<Path> args(std::initializer_list<const char*> list) {
  std::vector<Path> out;
  for (const char* a : list) out.emplace_back(a);
  return out;
}

// Copies, as the decisions are mostly temporaries.
JobRequest job_of(const StartDecision& d) {
  if (!std::holds_alternative<RunJob>(d)) {
    // ASSERT macros work only in functions returning void, so the failure is recorded here and a
    // dummy job returned. Without the check std::get would throw.
    ADD_FAILURE() << "no job";
    return JobRequest{"", TestJob{}};
  }
  return std::get<RunJob>(d).request;
}
ExtractJob extract_of(const StartDecision& d) {
  JobRequest r = job_of(d);
  if (!std::holds_alternative<ExtractJob>(r.kind)) {
    ADD_FAILURE() << "no extraction";
    return ExtractJob{};
  }
  return std::get<ExtractJob>(r.kind);
}
std::string error_of(const StartDecision& d) {
  EXPECT_TRUE(std::holds_alternative<StartError>(d));
  // The expectation above does not stop the function, so the kind is checked again before
  // std::get.
  return std::holds_alternative<StartError>(d) ? std::get<StartError>(d).text : "";
}

TEST(GuiCommandLine, UsageTextIsExact) {
  // The one place that spells the wording out. Other tests compare against usage_text() itself and
  // would follow a change of it unnoticed.
  EXPECT_EQ(usage_text(),
            "usage:\n  Quelva-GUI <archive>\n  Quelva-GUI x <archive> [--here | --ask | -o <dir>] "
            "[--items <file> [--base <folder>]]\n  Quelva-GUI t <archive>\n  Quelva-GUI a [--ask] <paths>...");
}

TEST(GuiCommandLine, BrowseForms) {
  FakeSystem sys;
  StartDecision none = read_command_line({}, sys);
  ASSERT_TRUE(std::holds_alternative<OpenBrowse>(none));
  // No arguments is a valid start: the browse window opens without an archive.
  EXPECT_FALSE(std::get<OpenBrowse>(none).archive);

  // A capital X is no command: it names an archive, made absolute; the rest is ignored.
  StartDecision bare = read_command_line(args({"X", "--whatever"}), sys);
  ASSERT_TRUE(std::holds_alternative<OpenBrowse>(bare));
  EXPECT_EQ(std::get<OpenBrowse>(bare).archive, Path("/work/cwd/X"));

  // An empty argument is still an argument, so it is not the same as none; the failure to make it
  // absolute becomes the error text unchanged.
  EXPECT_EQ(error_of(read_command_line(args({""}), sys)), ": cannot make an empty path absolute");
}

TEST(GuiCommandLine, UsageErrors) {
  FakeSystem sys;
  const std::string usage = usage_text();
  // A missing value, a missing archive or an add without paths gives the bare usage. An unknown
  // option puts its own line and a blank line in front.
  struct Case {
    std::vector<Path> argv;
    std::string want;
  } cases[] = {
      {args({"x"}), usage},
      {args({"t"}), usage},
      {args({"x", "a.zip", "-o"}), usage},
      {args({"x", "a.zip", "--items"}), usage},
      {args({"x", "a.zip", "--base"}), usage},
      {args({"a"}), usage},
      {args({"a", "--ask", "--all"}), usage},
      {args({"x", "a.zip", "--verbose"}), "unknown option --verbose\n\n" + usage},
      // The first error stops the reading: the second option is never looked at.
      {args({"x", "a.zip", "-q", "-o"}), "unknown option -q\n\n" + usage},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(read_command_line(c.argv, sys)), c.want) << c.argv.size();
  }
}

TEST(GuiCommandLine, OutputFolderRules) {
  // Without an option the folder lies beside the archive and is named by the text before the first
  // dot: photos.2020.tar.gz gives photos, and .hidden.zip, with nothing before its dot, gives
  // extracted. Of --here, --ask and -o the last one wins.
  struct Case {
    std::vector<Path> argv;
    Path want;
  } cases[] = {
      {args({"x", "/d/photos.2020.tar.gz"}), "/d/photos"},
      {args({"x", "/d/.hidden.zip"}), "/d/extracted"},
      {args({"x", "/d/a.zip", "--here"}), "/d"},
      {args({"x", "/d/a.zip", "--here", "-o", "/out"}), "/out"},
      {args({"x", "/d/a.zip", "-o", "/out", "--here"}), "/d"},
      {args({"x", "/d/a.zip", "-o", "/out", "--ask"}), "/picked"},
      {args({"x", "/d/a.zip", "--ask", "-o", "/out"}), "/out"},
      // A relative folder is made absolute against the current folder at once.
      {args({"x", "/d/a.zip", "-o", "rel/out"}), "/work/cwd/rel/out"},
      {args({"x", "rel.zip"}), "/work/cwd/rel"},
  };
  for (const Case& c : cases) {
    FakeSystem sys;
    StartDecision d = read_command_line(c.argv, sys);
    EXPECT_EQ(extract_of(d).output, c.want) << c.argv.back();
    EXPECT_FALSE(extract_of(d).selection);
  }
}

TEST(GuiCommandLine, AskPickerOutcomes) {
  FakeSystem sys;
  sys.pick = {PickOutcome::Cancelled, {}, {}};
  EXPECT_TRUE(std::holds_alternative<EndQuietly>(read_command_line(args({"x", "/d/a.zip", "--ask"}), sys)));
  sys.pick = {PickOutcome::Failed, {}, "folder picker failed: no"};
  EXPECT_EQ(error_of(read_command_line(args({"x", "/d/a.zip", "--ask"}), sys)), "folder picker failed: no");
  // The picker opened once for each of the two command lines; neither outcome made it open again.
  EXPECT_EQ(sys.picks, 2);
}

TEST(GuiCommandLine, ItemsAndBase) {
  FakeSystem sys;
  sys.item_files.insert_or_assign("/t/list1", std::vector<std::string>{"docs/a.txt", "img"});
  sys.item_files.insert_or_assign("/t/list2", std::vector<std::string>{"b"});

  const ExtractJob with_base =
      extract_of(read_command_line(args({"x", "/d/a.zip", "--items", "/t/list1", "--base", "docs"}), sys));
  ASSERT_TRUE(with_base.selection);
  // The base does not filter: "img" lies outside "docs" and is still in the list.
  EXPECT_EQ(with_base.selection->files, (std::vector<std::string>{"docs/a.txt", "img"}));
  EXPECT_EQ(with_base.selection->base, "docs");

  // A later --items replaces the earlier; no --base gives an empty base.
  StartDecision later = read_command_line(args({"x", "/d/a.zip", "--items", "/t/list1", "--items", "/t/list2"}), sys);
  ASSERT_TRUE(extract_of(later).selection);
  EXPECT_EQ(extract_of(later).selection->files, (std::vector<std::string>{"b"}));
  EXPECT_EQ(extract_of(later).selection->base, "");

  // --base without --items: the whole archive, no prefix cut.
  EXPECT_FALSE(extract_of(read_command_line(args({"x", "/d/a.zip", "--base", "docs"}), sys)).selection);

  // An unreadable list is the error.
  EXPECT_EQ(error_of(read_command_line(args({"x", "/d/a.zip", "--items", "/t/none"}), sys)), "/t/none: not found");

  // t ignores every option: the list file is neither read nor deleted.
  sys.items_read.clear();
  // With x, --bogus would be a usage error; here it does no harm.
  StartDecision test = read_command_line(args({"t", "/d/a.zip", "--items", "/t/list1", "--bogus"}), sys);
  EXPECT_TRUE(std::holds_alternative<TestJob>(job_of(test).kind));
  EXPECT_EQ(job_of(test).archive, Path("/d/a.zip"));
  EXPECT_TRUE(sys.items_read.empty());
}

TEST(GuiCommandLine, Elevation) {
  FakeSystem sys;
  // The fake matches this exact path, so folders below it do not count as protected.
  sys.admin_folders = {"/protected/a"};
  sys.item_files.insert_or_assign("/t/l", std::vector<std::string>{"x"});

  // Writable folder: the job runs here, after one check of that very folder.
  StartDecision here = read_command_line(args({"x", "/d/a.zip", "-o", "free"}), sys);
  EXPECT_EQ(extract_of(here).output, Path("/work/cwd/free"));
  // One entry, and already absolute: the check comes after "free" was joined to the current
  // folder.
  EXPECT_EQ(sys.admin_checks, std::vector<Path>{"/work/cwd/free"});
  EXPECT_TRUE(sys.relaunches.empty());

  // Needs rights: handed to the elevated copy with the absolute folder and the selection.
  StartDecision up = read_command_line(args({"x", "/d/a.zip", "-o", "/protected/a", "--items", "/t/l"}), sys);
  // The elevated copy does the work, so this process must end without a job or a message.
  EXPECT_TRUE(std::holds_alternative<EndQuietly>(up));
  ASSERT_EQ(sys.relaunches.size(), 1u);
  EXPECT_EQ(sys.relaunches[0].first, Path("/d/a.zip"));
  EXPECT_EQ(sys.relaunches[0].second.output, Path("/protected/a"));
  ASSERT_TRUE(sys.relaunches[0].second.selection);

  // A refused prompt is an error that names the folder, whereas a failed start below passes its
  // own text on.
  sys.relaunch = Relaunch::Declined;
  EXPECT_EQ(error_of(read_command_line(args({"x", "/d/a.zip", "-o", "/protected/a"}), sys)),
            "Quelva needs administrator permission to extract into\n/protected/a\n\n"
            "Choose another folder, or allow the Windows prompt.");
  sys.relaunch = std::string("couldn't start Quelva as administrator: boom");
  EXPECT_EQ(error_of(read_command_line(args({"x", "/d/a.zip", "-o", "/protected/a"}), sys)),
            "couldn't start Quelva as administrator: boom");

  // A Store copy never checks; a test never checks.
  sys.admin_checks.clear();
  sys.store = true;
  EXPECT_EQ(extract_of(read_command_line(args({"x", "/d/a.zip", "-o", "/protected/a"}), sys)).output,
            Path("/protected/a"));
  // Must be reset before the next call, or the Store rule alone would keep admin_checks empty and
  // the line would prove nothing about t.
  sys.store = false;
  read_command_line(args({"t", "/protected/a/z.zip"}), sys);
  EXPECT_TRUE(sys.admin_checks.empty());
}

TEST(GuiCommandLine, AddForm) {
  FakeSystem sys;
  sys.existing = {"/d/report.pdf", "/d/x.txt", "/d/y.txt"};
  // The folder keeps its whole name, photos.2020.zip, while the file report.pdf loses its
  // extension. Several inputs take the name of the folder they lie in: /d gives /d/d.zip.
  sys.folders = {"/d/photos.2020", "/"};

  struct Case {
    std::vector<Path> argv;
    Path want_archive;
    bool want_ask;
  } cases[] = {
      {args({"a", "/d/report.pdf"}), "/d/report.zip", false},
      {args({"a", "--ask", "/d/photos.2020"}), "/d/photos.2020.zip", true},
      {args({"a", "/d/x.txt", "/d/y.txt", "--ask"}), "/d/d.zip", true},
      // A drive root: no name, no folder in front.
      {args({"a", "/"}), "Archive.zip", false},
      // Anything else, also what looks like an option, is an input.
      {args({"a", "-x"}), "/work/cwd/-x.zip", false},
  };
  // The cases can share one fake because deciding creates nothing, so no archive name becomes
  // taken.
  for (const Case& c : cases) {
    StartDecision d = read_command_line(c.argv, sys);
    const JobRequest r = job_of(d);
    EXPECT_EQ(r.archive, c.want_archive);
    const CreateJob& job = std::get<CreateJob>(r.kind);
    EXPECT_EQ(job.ask, c.want_ask);
    // The command line has no option for these, so they hold for each case.
    EXPECT_EQ(job.level, 6u);
    EXPECT_FALSE(job.replace);
    EXPECT_FALSE(job.password);
  }
  EXPECT_EQ(std::get<CreateJob>(job_of(read_command_line(args({"a", "-x"}), sys)).kind).inputs,
            std::vector<Path>{"/work/cwd/-x"});
}

TEST(GuiCommandLine, AddNumbersTakenNames) {
  FakeSystem sys;
  sys.existing = {"/d/report.pdf"};
  EXPECT_EQ(*add_archive_path({"/d/report.pdf"}, sys), Path("/d/report.zip"));
  // Numbering starts at 2 and goes up until a name is free: with report.zip and report (2).zip
  // taken, the result is report (3).zip.
  sys.existing.insert("/d/report.zip");
  EXPECT_EQ(*add_archive_path({"/d/report.pdf"}, sys), Path("/d/report (2).zip"));
  sys.existing.insert("/d/report (2).zip");
  EXPECT_EQ(*add_archive_path({"/d/report.pdf"}, sys), Path("/d/report (3).zip"));
}

TEST(GuiCommandLine, AddGathering) {
  FakeSystem sys;
  sys.existing = {"/d/x.txt", "/e/y.txt"};
  // Handed to the collecting process: end quietly.
  sys.gather_alone = false;
  // Nothing returned means another process took the inputs over, so this one has no job.
  sys.gathered = std::nullopt;
  EXPECT_TRUE(std::holds_alternative<EndQuietly>(read_command_line(args({"a", "--ask", "/d/x.txt"}), sys)));
  ASSERT_EQ(sys.gathers.size(), 1u);
  // The --ask flag travels with the inputs to the gathering.
  EXPECT_TRUE(sys.gathers[0].second);

  // Collector: the gathered list replaces the inputs and names the archive.
  sys.gathered = std::vector<Path>{"/d/x.txt", "/e/y.txt"};
  const JobRequest r = job_of(read_command_line(args({"a", "/d/x.txt"}), sys));
  // The inputs lie in different folders; the first one, /d/x.txt, decides both place and name.
  EXPECT_EQ(r.archive, Path("/d/d.zip"));
  EXPECT_EQ(std::get<CreateJob>(r.kind).inputs, (std::vector<Path>{"/d/x.txt", "/e/y.txt"}));

  // --all: the command line holds everything, nothing is gathered.
  sys.gathers.clear();
  job_of(read_command_line(args({"a", "--all", "/d/x.txt", "/e/y.txt"}), sys));
  // The fake would still return the same two paths, so only the empty log shows that it was not
  // asked.
  EXPECT_TRUE(sys.gathers.empty());
}

TEST(GuiCommandLine, DefaultOutputFolder) {
  EXPECT_EQ(default_output_folder("/d/photos.2020.tar.gz"), Path("/d/photos"));
  EXPECT_EQ(default_output_folder("/d/.hidden.zip"), Path("/d/extracted"));
  // Without a dot nothing is cut, so the folder has the same path as the archive. A relative
  // archive gives a relative folder, since this function does not make paths absolute.
  EXPECT_EQ(default_output_folder("/d/noext"), Path("/d/noext"));
  EXPECT_EQ(default_output_folder("plain.zip"), Path("plain"));
}

}  // namespace
}  // namespace quelva::gui
