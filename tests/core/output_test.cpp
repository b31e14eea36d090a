/*
 * Checks what ends up on disk, in the Summary and in the progress counters when entries meet new
 * names, existing files, links or each other in the output folder. Most tests set a SinkRun's
 * options and fill its output folder, make a Sink, hand it entries and end the run, then read the
 * results. Whole-file writes can still be under way on the writer pool when write_file returns, so
 * files and counts are read after end_run, or after wait_for_pending in the quit test. Other tests
 * call the building blocks directly: file creation, path claims, rename targets and conflict
 * resolution.
 */
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "tests/core/sink_helpers.h"

namespace quelva {
namespace {

using test::bytes_of;
using test::read_text;
using test::SinkRun;

// Writes one whole entry and ends the run.
CoreResult<Summary> write_one(SinkRun& run, const char* name, const std::string& data, EntryMeta meta = {}) {
  Sink sink = run.make();
  Status st = write_file(sink, name, meta, bytes_of(data), true);
  // The write's status goes through end_run, so the caller sees one result whether the entry
  // failed when handed over or later on a writer.
  return end_run(sink, std::move(st));
}

TEST(OutputFiles, CreatesMissingParents) {
  SinkRun run;
  auto s = write_one(run, "a/b/c.txt", "hello");
  ASSERT_TRUE(s.ok()) << format_core_error(s.error());
  EXPECT_EQ(read_text(run.out() / "a" / "b" / "c.txt"), "hello");
  // The third field is the 5 bytes of "hello". The second stays 0 although the folders a and a/b
  // were made on the way.
  EXPECT_EQ(*s, (Summary{1, 0, 5, 0, 0}));
  EXPECT_EQ(run.progress->files_done.load(), 1u);
  EXPECT_EQ(run.progress->done_bytes.load(), 5u);
}

TEST(OutputFiles, CreateNewWithParentsRefusesAnyExistingName) {
  test::TempDir dir;
  auto f = create_new_with_parents(dir / "x" / "y" / "z.bin");
  ASSERT_TRUE(f.ok());
  auto again = create_new_with_parents(dir / "x" / "y" / "z.bin");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().kind(), IoKind::AlreadyExists);
  // A folder of that name must be refused with the same error kind as a file.
  auto folder = create_new_with_parents(dir / "x");
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().kind(), IoKind::AlreadyExists);
}

TEST(OutputFiles, SetsTheModificationTime) {
  SinkRun run;
  // Counted in 100 ns steps since 1601: 11,960,006,400 seconds times 10,000,000. It falls on a
  // whole second, so the exact comparison below does not depend on how finely the file system
  // keeps fractions.
  const uint64_t t = 119600064000000000ull;  // 1980-01-01
  ASSERT_TRUE(write_one(run, "t.txt", "x", EntryMeta{FileTime{t}, std::nullopt}).ok());
  auto info = os::stat(run.out() / "t.txt", true);
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->mtime.value, t);
}

TEST(Conflicts, OverwriteClearsReadOnly) {
  SinkRun run;
  run.options.conflict = ConflictPolicy::overwrite();
  test::write_file(run.out() / "r.txt", "old contents");
  ASSERT_TRUE(os::set_readonly(run.out() / "r.txt", true).ok());
  // Proves the flag took hold before the run; otherwise the check that it is gone afterwards would
  // pass without anything having been cleared.
  ASSERT_TRUE(os::stat(run.out() / "r.txt", false)->readonly);
  auto s = write_one(run, "r.txt", "new");
  ASSERT_TRUE(s.ok()) << format_core_error(s.error());
  EXPECT_EQ(read_text(run.out() / "r.txt"), "new");
  EXPECT_FALSE(os::stat(run.out() / "r.txt", false)->readonly);
  EXPECT_EQ(s->files, 1u);
}

TEST(Conflicts, SkipKeepsTheExistingFile) {
  SinkRun run;
  run.options.conflict = ConflictPolicy::skip();
  test::write_file(run.out() / "k.txt", "mine");
  auto s = write_one(run, "k.txt", "theirs!");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(read_text(run.out() / "k.txt"), "mine");
  // Only the last field counts the kept file. The byte total stays 0, while the progress counter
  // below still moves by the 7 bytes of "theirs!".
  EXPECT_EQ(*s, (Summary{0, 0, 0, 0, 1}));
  EXPECT_EQ(run.progress->done_bytes.load(), 7u);  // the data still counts as done
}

TEST(Conflicts, RenameTakesTheFirstFreeName) {
  SinkRun run;
  run.options.conflict = ConflictPolicy::rename();
  test::write_file(run.out() / "report.txt", "0");
  test::write_file(run.out() / "report (1).txt", "1");
  // The plain name and number 1 are both taken, so the search has to go on to number 2.
  auto s = write_one(run, "report.txt", "2");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(read_text(run.out() / "report (2).txt"), "2");
  EXPECT_EQ(read_text(run.out() / "report.txt"), "0");
}

TEST(Conflicts, ConcurrentRenamesNeverShareAName) {
  SinkRun run;
  run.options.threads = 8;
  run.options.conflict = ConflictPolicy::rename();
  test::write_file(run.out() / "same.txt", "original");
  Sink sink = run.make();
  for (int i = 1; i <= 16; ++i)
    ASSERT_TRUE(write_file(sink, "same.txt", {}, bytes_of("v" + std::to_string(i)), true).ok());
  auto s = end_run(sink, {});
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->files, 16u);
  // With 16 entries and one file already there, exactly the numbers 1 to 16 must be used. Two
  // writers settling on one number would lose a text and leave fewer than 16 different ones. Which
  // entry gets which number is not checked here.
  std::set<std::string> contents;
  for (int i = 1; i <= 16; ++i) contents.insert(read_text(run.out() / ("same (" + std::to_string(i) + ").txt")));
  EXPECT_EQ(contents.size(), 16u);
  EXPECT_EQ(read_text(run.out() / "same.txt"), "original");
}

// Two entries with one output name: the second waits until the first is
// written and closed, then overwrites it whole. Without the wait it would
// truncate the file while the first was still writing into it, and the
// result would hold the end of the first entry behind the second.
TEST(Conflicts, SameNameTwiceIsWrittenOneAfterTheOther) {
  SinkRun run;
  run.options.threads = 4;
  run.options.conflict = ConflictPolicy::overwrite();
  Sink sink = run.make();
  // A streamed entry holds its name from opening until it is finished, so this one stays in the
  // way of the next, half written.
  auto first = open_output(sink, "same.bin", 8, {});
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(write_output(*first, bytes_of("1111").data(), 4).ok());
  // The second entry goes to the writer pool and must wait for the first.
  ASSERT_TRUE(write_file(sink, "same.bin", {}, bytes_of("22"), true).ok());
  // Gives a pool writer time to reach the name while the first entry is still open; without the
  // pause, a missing wait could go unnoticed.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(write_output(*first, bytes_of("1111").data(), 4).ok());
  // Finishing gives up the name and lets the queued write go ahead, so it has to come before the
  // run is ended.
  finish_output(std::move(*first));
  auto s = end_run(sink, {});
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(read_text(run.out() / "same.bin"), "22");
  // Both entries count as written, though only one file remains.
  EXPECT_EQ(s->files, 2u);
}

TEST(PathClaims, OneFileOneHolder) {
  PathClaims claims;
  const fs::path a = fs::path("out") / "a.txt";
  PathClaims::Claim held = claims.claim(a);
  std::atomic<bool> second{false};
  std::thread waiter([&] {
    PathClaims::Claim c = claims.claim(a);
    second = true;
  });
  {
    // The first claim is still held by this same thread, so if claims on different files blocked
    // each other the test would hang here.
    PathClaims::Claim other = claims.claim(fs::path("out") / "b.txt");  // another file: no wait
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The sleep can only make this check stricter: a slow waiter leaves the flag false, and only a
  // claim granted too early sets it.
  EXPECT_FALSE(second.load());
  // Must come before the join, since the waiter cannot finish while the claim is held.
  held.release();
  waiter.join();
  EXPECT_TRUE(second.load());
}

TEST(PathClaims, NamesThatDifferOnlyInCase) {
  const fs::path upper = os::path_from_utf8("out/\xd0\x9f\xd0\xa0\xd0\x98\xd0\x92\xd0\x95\xd0\xa2");  // ПРИВЕТ
  const fs::path lower = os::path_from_utf8("out/\xd0\xbf\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82");  // привет
#ifdef _WIN32
  EXPECT_EQ(os::path_identity(upper), os::path_identity(lower));
  // These differ in the separator as well as in case, and must still count as one file.
  EXPECT_EQ(os::path_identity(fs::path("out/Readme.TXT")), os::path_identity(fs::path("out\\README.txt")));
#else
  // Here the two spellings can be two separate files, so they must not share an identity.
  EXPECT_NE(os::path_identity(upper), os::path_identity(lower));
#endif
}

// The obstacle is a parent of the entry, not its last name. Renaming the entry would not get round
// it, and overwriting must not remove a file to make room for a folder, so both fail.
TEST(Conflicts, FileInTheWayOfAFolderIsSkippedOnlyBySkipping) {
  for (auto policy : {ConflictPolicy::skip(), ConflictPolicy::rename(), ConflictPolicy::overwrite()}) {
    SinkRun run;
    run.options.conflict = policy;
    test::write_file(run.out() / "plain", "a file");
    auto s = write_one(run, "plain/x.txt", "data");
    if (policy.fixed == ConflictChoice::Skip) {
      ASSERT_TRUE(s.ok()) << format_core_error(s.error());
      EXPECT_EQ(*s, (Summary{0, 0, 0, 0, 1}));
    } else {
      ASSERT_FALSE(s.ok());
      EXPECT_TRUE(s.error().is(CoreErrorKind::Io));
      // The error names the entry's own path, not the file that blocks it.
      EXPECT_EQ(s.error().path(), run.out() / "plain" / "x.txt");
    }
    EXPECT_EQ(read_text(run.out() / "plain"), "a file");
  }
}

TEST(Conflicts, RenameTargetNames) {
  test::TempDir dir;
  // The number goes before the last dot, and a leading dot does not start an extension. "README"
  // does not exist here and still gets a number: the function looks for a free numbered name, not
  // for whether the plain one is free.
  const std::pair<const char*, const char*> cases[] = {
      {"archive.tar.gz", "archive.tar (1).gz"}, {".profile", ".profile (1)"}, {"README", "README (1)"},
      {"a.", "a (1)."},                         {"..", ".. (1)"},             {"x.y.", "x.y (1)."},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(rename_target(dir / name), dir / want) << name;
  // A folder (or anything else) of the candidate's name takes it.
  std::filesystem::create_directory(dir / "x (1)");
  EXPECT_EQ(rename_target(dir / "x"), dir / "x (2)");
}

TEST(Links, NeverCreated) {
  SinkRun run;
  // The mode is octal 120777, a symbolic link with full permissions, and the entry's data is the
  // link's target.
  auto s = write_one(run, "link", "target/file", EntryMeta{std::nullopt, 0xA1FF});
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(*s, (Summary{0, 0, 0, 1, 0}));
  // The check must not follow links: the target does not exist, so a following check would say
  // "absent" even if the link had been made.
  EXPECT_FALSE(os::exists_no_follow(run.out() / "link"));

  SinkRun test_run;
  Sink sink = test_run.make(true);
  ASSERT_TRUE(write_file(sink, "link", EntryMeta{std::nullopt, 0xA1FF}, bytes_of("12345678901"), true).ok());
  auto t = end_run(sink, {});
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(*t, (Summary{1, 0, 11, 0, 0}));  // a test run counts it as a file of its target's length
}

TEST(Links, UnsafeLinkNameStillFails) {
  SinkRun run;
  Sink sink = run.make();
  // The name is checked before the entry is passed over as a link, and the refusal comes from this
  // call rather than from the end of the run.
  auto st = write_file(sink, "../evil", EntryMeta{std::nullopt, 0xA1FF}, bytes_of("x"), true);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().is(CoreErrorKind::UnsafePath));
}

#ifndef _WIN32
TEST(Links, OverwriteReplacesALinkAndNeverWritesThroughIt) {
  SinkRun run;
  run.options.conflict = ConflictPolicy::overwrite();
  test::write_file(run.dir / "outside.txt", "precious");
  std::filesystem::create_directories(run.out());
  std::filesystem::create_symlink(run.dir / "outside.txt", run.out() / "f.txt");
  // Overwriting clears the read-only flag of what it replaces. Setting it on the target shows
  // whether that clearing, too, stays off the far side of the link.
  ASSERT_TRUE(os::set_readonly(run.dir / "outside.txt", true).ok());
  auto s = write_one(run, "f.txt", "new");
  ASSERT_TRUE(s.ok()) << format_core_error(s.error());
  EXPECT_EQ(read_text(run.dir / "outside.txt"), "precious");
  EXPECT_TRUE(os::stat(run.dir / "outside.txt", false)->readonly);  // the target is left alone
  EXPECT_FALSE(std::filesystem::is_symlink(run.out() / "f.txt"));
  EXPECT_EQ(read_text(run.out() / "f.txt"), "new");
}

TEST(Links, CreateNewNeverFollowsADanglingLink) {
  test::TempDir dir;
  // A check that follows the link finds nothing there, and an ordinary create would then make
  // nowhere.txt through it.
  std::filesystem::create_symlink(dir / "nowhere.txt", dir / "dangling");
  auto f = create_new_with_parents(dir / "dangling");
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().kind(), IoKind::AlreadyExists);
  EXPECT_FALSE(std::filesystem::exists(dir / "nowhere.txt"));

  // Under the skip policy the link stays and nothing is created through it.
  SinkRun run;
  std::filesystem::create_directories(run.out());
  std::filesystem::create_symlink(run.dir / "made.txt", run.out() / "d");
  auto s = write_one(run, "d", "data");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->kept, 1u);
  EXPECT_FALSE(std::filesystem::exists(run.dir / "made.txt"));
}
#endif

TEST(Conflicts, EightWritersAskOnceWithApplyToAll) {
  SinkRun run;
  run.options.threads = 8;
  std::atomic<int> questions{0};
  run.options.conflict = ConflictPolicy::ask_with([&](const ConflictInfo& info) {
    questions.fetch_add(1);
    EXPECT_TRUE(info.size.has_value());
    // Keeps the first question open long enough for other writers to reach their own conflicts.
    // Those already waiting must take over the answer instead of asking again.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));  // the user thinks
    return ConflictAnswer{ConflictChoice::Overwrite, true};
  });
  const int n = 64;
  for (int i = 0; i < n; ++i) test::write_file(run.out() / ("f" + std::to_string(i)), "old");
  Sink sink = run.make();
  for (int i = 0; i < n; ++i)
    ASSERT_TRUE(write_file(sink, "f" + std::to_string(i), {}, bytes_of("new" + std::to_string(i)), true).ok());
  auto s = end_run(sink, {});
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(questions.load(), 1);
  EXPECT_EQ(s->files, uint64_t(n));
  for (int i = 0; i < n; ++i) EXPECT_EQ(read_text(run.out() / ("f" + std::to_string(i))), "new" + std::to_string(i));
}

TEST(Conflicts, AskedOncePerFileAndOneAtATime) {
  SinkRun run;
  run.options.threads = 8;
  std::atomic<int> questions{0}, inside{0}, most_inside{0};
  run.options.conflict = ConflictPolicy::ask_with([&](const ConflictInfo&) {
    int now = inside.fetch_add(1) + 1;
    int prev = most_inside.load();
    // Raises the recorded maximum without a lock. A failed exchange reloads prev, so the loop ends
    // once this value is stored or another thread has recorded one at least as high.
    while (now > prev && !most_inside.compare_exchange_weak(prev, now)) {
    }
    questions.fetch_add(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    inside.fetch_sub(1);
    // The answer is not applied to all, so each of the 16 files brings its own question.
    return ConflictAnswer{ConflictChoice::Skip, false};
  });
  for (int i = 0; i < 16; ++i) test::write_file(run.out() / ("f" + std::to_string(i)), "old");
  Sink sink = run.make();
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(write_file(sink, "f" + std::to_string(i), {}, bytes_of("n"), true).ok());
  auto s = end_run(sink, {});
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(questions.load(), 16);
  EXPECT_EQ(most_inside.load(), 1);
  EXPECT_EQ(s->kept, 16u);
}

TEST(Conflicts, QuitCancelsTheRun) {
  SinkRun run;
  run.options.conflict = ConflictPolicy::ask_with(
      [](const ConflictInfo&) { return ConflictAnswer{ConflictChoice::Quit, false}; });
  test::write_file(run.out() / "a", "old");
  Sink sink = run.make();
  ASSERT_TRUE(write_file(sink, "a", {}, bytes_of("new"), true).ok());
  // The hand-over above succeeds because the conflict is met on a writer; the cancel flag can be
  // relied on only after that write has ended.
  wait_for_pending(*sink.shared);
  EXPECT_TRUE(run.progress->cancel.load());
  auto next = write_file(sink, "b", {}, bytes_of("x"), true);
  ASSERT_FALSE(next.ok());
  EXPECT_TRUE(next.error().is(CoreErrorKind::Cancelled));
  EXPECT_TRUE(create_dir_entry(sink, "d").error().is(CoreErrorKind::Cancelled));
  // Nothing failed on the caller's side, yet the run must still report the cancellation.
  auto s = end_run(sink, {});
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().is(CoreErrorKind::Cancelled));
  EXPECT_EQ(read_text(run.out() / "a"), "old");
}

TEST(Conflicts, CancelDuringPauseEndsTheQuestionUnasked) {
  SinkRun run;
  std::atomic<int> questions{0};
  run.options.conflict = ConflictPolicy::ask_with([&](const ConflictInfo&) {
    questions.fetch_add(1);
    return ConflictAnswer{ConflictChoice::Overwrite, false};
  });
  test::write_file(run.out() / "a", "old");
  Sink sink = run.make();
  // Set before the thread starts, so the question cannot be asked ahead of the pause.
  run.progress->pause = true;
  std::optional<CoreResult<std::optional<fs::path>>> result;
  std::thread asker([&] { result.emplace(resolve_conflict(*sink.shared, run.out() / "a", 3, std::nullopt)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  EXPECT_FALSE(result.has_value());  // waiting for the pause to end
  // The pause is still on, so the waiting call has to watch for cancellation as well; otherwise
  // the join would never return.
  run.progress->cancel = true;
  asker.join();
  ASSERT_FALSE(result->ok());
  EXPECT_TRUE(result->error().is(CoreErrorKind::Cancelled));
  EXPECT_EQ(questions.load(), 0);
}

}  // namespace
}  // namespace quelva
