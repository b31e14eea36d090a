// The job runner: the replace-question protocol between the engine's thread
// and the window's thread (with a fake engine and with the real one), the
// Options a run gets, and outcomes that are never lost.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "gui/app/job.h"
#include "tests/support/test_support.h"

namespace quelva::gui {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Waits (bounded) until the job parks a question; the window's timer does
// the same by polling.
std::unique_ptr<ReplaceQuestion> wait_question(JobShared& shared) {
  // The steady clock is not moved by changes of the system time, so the bound stays at 20 seconds.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    // Taking empties the slot and makes the caller the owner: it must answer the question, put it
    // back or let it be destroyed, or the asking thread stays blocked.
    if (auto q = shared.take_question()) return q;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return nullptr;
}

std::optional<JobOutcome> wait_result(JobShared& shared, std::thread& t) {
  // Joining first means the job has stored its outcome by the time of the take. An empty result
  // then says that the outcome was lost, not that it is late.
  if (t.joinable()) t.join();
  return shared.take_result();
}

VolumeResolver no_volumes() { return VolumeResolver{}; }

// A fake engine that asks one question per name and records the answers.
struct AskingEngine {
  std::vector<std::string> targets;
  // Shared with the lambda that runs on the job's thread. The tests read it only after joining
  // that thread, so it needs no lock.
  std::shared_ptr<std::vector<ConflictAnswer>> answers = std::make_shared<std::vector<ConflictAnswer>>();
  JobEngine engine() {
    JobEngine e;
    // Local copies let the lambda own what it uses instead of pointing back at this object.
    auto answers_ = answers;
    auto targets_ = targets;
    e.extract = [answers_, targets_](const Path&, const std::optional<Path>&, const Options& o) -> JobOutcome {
      for (const std::string& t : targets_) {
        ConflictInfo info{os::path_from_utf8(t), 42, FileTime{777}};
        // Blocks the job's thread until the question is answered or released, so at most one
        // question from this engine is open at a time.
        answers_->push_back((*o.conflict.ask)(info));
      }
      // The loop goes on even after a Quit, so every target yields one recorded answer.
      return Summary{};
    };
    return e;
  }
};

TEST(GuiJob, EveryAnswerReachesTheEngine) {
  TempDir dir;
  test::write_file(dir / "existing.txt", std::string(5, 'x'));
  // Each of the four choices, with and without apply-to-all.
  const ReplaceReply replies[] = {
      {false, ConflictChoice::Overwrite}, {true, ConflictChoice::Overwrite}, {false, ConflictChoice::Skip},
      {true, ConflictChoice::Skip},       {false, ConflictChoice::Rename},   {true, ConflictChoice::Rename},
      {false, ConflictChoice::Quit},      {true, ConflictChoice::Quit},
  };
  AskingEngine fake;
  // The same file each time. Questions keep coming after an apply-to-all reply, so acting on that
  // flag is left to the engine and not done on the way to the window.
  for (size_t i = 0; i < std::size(replies); i++) fake.targets.push_back(os::path_to_utf8(dir / "existing.txt"));
  auto shared = std::make_shared<JobShared>();
  std::thread t = start_job({"/a.zip", ExtractJob{dir.path(), std::nullopt}}, std::nullopt, shared, no_volumes(),
                            fake.engine());
  for (const ReplaceReply& r : replies) {
    std::unique_ptr<ReplaceQuestion> q = wait_question(*shared);
    ASSERT_TRUE(q);
    EXPECT_EQ(q->path, dir / "existing.txt");
    // The five bytes written above. The 42 bytes and the time 777 come from the fake engine, so
    // swapped sides would be noticed.
    EXPECT_EQ(q->existing_size, 5u);
    EXPECT_TRUE(q->existing_modified);
    EXPECT_EQ(q->incoming_size, 42u);
    EXPECT_EQ(q->incoming_modified, FileTime{777});
    // This wakes the engine, which only then asks about the next target; the replies therefore
    // arrive in order.
    q->answer(r);
  }
  ASSERT_TRUE(wait_result(*shared, t));
  // Checked before the loop indexes both lists.
  ASSERT_EQ(fake.answers->size(), std::size(replies));
  for (size_t i = 0; i < std::size(replies); i++) {
    EXPECT_EQ((*fake.answers)[i].choice, replies[i].choice) << i;
    EXPECT_EQ((*fake.answers)[i].apply_to_all, replies[i].apply_to_all) << i;
  }
}

TEST(GuiJob, MissingTargetHasNoExistingFields) {
  AskingEngine fake;
  fake.targets = {"/no/such/file"};
  auto shared = std::make_shared<JobShared>();
  // A TestJob runs through the engine's extract function as well, so the fake can ask its question
  // here without an output folder.
  std::thread t = start_job({"/a.zip", TestJob{}}, std::nullopt, shared, no_volumes(), fake.engine());
  std::unique_ptr<ReplaceQuestion> q = wait_question(*shared);
  ASSERT_TRUE(q);
  // Empty and not zero: the window can tell a missing file from an empty one.
  EXPECT_FALSE(q->existing_size);
  EXPECT_FALSE(q->existing_modified);
  q->answer({false, ConflictChoice::Skip});
  ASSERT_TRUE(wait_result(*shared, t));
}

TEST(GuiJob, AWindowThatGoesAwayAnswersQuit) {
  // Released unanswered (the window was destroyed with the question
  // showing): quit without apply-to-all. Closing while the question still
  // waits in JobShared: quit with apply-to-all. Neither hangs.
  for (int way = 0; way < 2; way++) {
    AskingEngine fake;
    fake.targets = {"/x"};
    auto shared = std::make_shared<JobShared>();
    std::thread t = start_job({"/a.zip", TestJob{}}, std::nullopt, shared, no_volumes(), fake.engine());
    if (way == 0) {
      std::unique_ptr<ReplaceQuestion> q = wait_question(*shared);
      ASSERT_TRUE(q);
      // Destroying the unanswered question is itself the answer; the engine's thread would
      // otherwise wait for good and the join below would hang.
      q.reset();
    } else {
      // Put the question back once it is there, so it is waiting, then close.
      std::unique_ptr<ReplaceQuestion> q = wait_question(*shared);
      ASSERT_TRUE(q);
      shared->put_question(std::move(q));
      answer_waiting_question_with_quit(*shared);
    }
    ASSERT_TRUE(wait_result(*shared, t));
    ASSERT_EQ(fake.answers->size(), 1u);
    EXPECT_EQ((*fake.answers)[0].choice, ConflictChoice::Quit);
    // The flag is what tells the two ways apart: false for the released question, true for the one
    // still waiting.
    EXPECT_EQ((*fake.answers)[0].apply_to_all, way == 1);
  }
}

TEST(GuiJob, ANewerQuestionReleasesTheOlderOne) {
  auto shared = std::make_shared<JobShared>();
  ConflictAnswer first_answer;
  // ask_replace blocks its caller, so each asker needs a thread. Its answer may be read only after
  // the join.
  std::thread first([&] { first_answer = ask_replace(shared, ConflictInfo{"/one", {}, {}}); });
  std::unique_ptr<ReplaceQuestion> q = wait_question(*shared);
  ASSERT_TRUE(q);
  // Back in the slot, so that the next question finds it occupied.
  shared->put_question(std::move(q));
  // The second question replaces the first, whose asker then wakes with quit.
  ConflictAnswer second_answer;
  std::thread second([&] { second_answer = ask_replace(shared, ConflictInfo{"/two", {}, {}}); });
  // Returns although nobody answered the first question, which shows that being replaced was
  // enough to wake its asker. The second is still open at this point.
  first.join();
  EXPECT_EQ(first_answer.choice, ConflictChoice::Quit);
  EXPECT_FALSE(first_answer.apply_to_all);
  std::unique_ptr<ReplaceQuestion> q2 = wait_question(*shared);
  ASSERT_TRUE(q2);
  EXPECT_EQ(q2->path, Path("/two"));
  q2->answer({false, ConflictChoice::Rename});
  q2->answer({true, ConflictChoice::Overwrite});  // a second answer is ignored
  second.join();
  EXPECT_EQ(second_answer.choice, ConflictChoice::Rename);
  EXPECT_FALSE(second_answer.apply_to_all);
}

TEST(GuiJob, OptionsOfARun) {
  // The start values differ from what a run should set: 99 threads and two false flags cannot be
  // mistaken for values that were passed on.
  struct Seen {
    std::optional<std::string> password;
    std::optional<Selection> selection;
    std::optional<Path> dest;
    uint64_t threads = 99;
    bool progress = false, ask = false;
    CreateOptions create;
    std::vector<Path> inputs;
  };
  auto seen = std::make_shared<Seen>();
  JobEngine e;
  e.extract = [seen](const Path&, const std::optional<Path>& dest, const Options& o) -> JobOutcome {
    seen->password = o.password;
    seen->selection = o.selection;
    seen->dest = dest;
    seen->threads = o.threads;
    seen->progress = o.progress != nullptr;
    seen->ask = o.conflict.is_ask();
    // The 3 is a mark that must come back as the outcome's file count.
    return Summary{3, 0, 0, 0, 0};
  };
  e.create = [seen](const std::vector<Path>& inputs, const Path&, const CreateOptions& c) -> JobOutcome {
    seen->inputs = inputs;
    seen->create = c;
    return Summary{};
  };
  auto shared = std::make_shared<JobShared>();
  // Kept from before the run, to compare with the one the run installs.
  auto old_progress = shared->progress();

  std::thread t = start_job({"/a.zip", ExtractJob{"/out", Selection{{"d/x"}, "d"}}}, std::string("pw"), shared,
                            no_volumes(), e);
  std::optional<JobOutcome> r = wait_result(*shared, t);
  ASSERT_TRUE(r && r->ok());
  EXPECT_EQ(r->value().files, 3u);
  EXPECT_EQ(seen->password, "pw");
  ASSERT_TRUE(seen->selection);
  EXPECT_EQ(seen->selection->base, "d");
  EXPECT_EQ(seen->dest, Path("/out"));
  EXPECT_EQ(seen->threads, 0u);
  EXPECT_TRUE(seen->progress);
  EXPECT_TRUE(seen->ask);
  EXPECT_NE(shared->progress(), old_progress);  // every run gets a fresh JobProgress
  EXPECT_FALSE(shared->take_result());          // the slot was emptied by the take

  // The thread variable may be assigned again only because wait_result joined it; assigning over a
  // joinable std::thread ends the program.
  t = start_job({"/a.zip", TestJob{}}, std::nullopt, shared, no_volumes(), e);
  ASSERT_TRUE(wait_result(*shared, t));
  // The values of the first run were overwritten: a test passes neither a folder nor a selection.
  EXPECT_FALSE(seen->dest);
  EXPECT_FALSE(seen->selection);

  // A creation's password travels in the job, never in the run's password.
  CreateJob c{{"/in/a", "/in/b"}, std::string("zip-pw"), 12, true, false};
  t = start_job({"/new.zip", c}, std::string("ignored"), shared, no_volumes(), e);
  ASSERT_TRUE(wait_result(*shared, t));
  EXPECT_EQ(seen->inputs, c.inputs);
  EXPECT_EQ(seen->create.password, "zip-pw");
  // The job asked for 12, and the engine gets 9 at most.
  EXPECT_EQ(seen->create.level, 9);
  // The job's replace flag arrives under this name.
  EXPECT_TRUE(seen->create.overwrite);
  EXPECT_EQ(seen->create.threads, 0u);
  // The engine counts into the very object that the window reads.
  EXPECT_EQ(seen->create.progress, shared->progress());
}

TEST(GuiJob, AnEngineThatThrowsStillLeavesAnOutcome) {
  JobEngine e;
  e.extract = [](const Path&, const std::optional<Path>&, const Options&) -> JobOutcome {
    // An exception that leaves a thread's function ends the whole program, so the job must catch
    // it and store it as an outcome.
    throw std::runtime_error("boom");
  };
  auto shared = std::make_shared<JobShared>();
  std::thread t = start_job({"/a.zip", TestJob{}}, std::nullopt, shared, no_volumes(), e);
  std::optional<JobOutcome> r = wait_result(*shared, t);
  ASSERT_TRUE(r);
  ASSERT_FALSE(r->ok());
  EXPECT_EQ(format_core_error(r->error()), "the job ended abnormally: boom");
}

// The real engine: a ZIP made at test time with two files that already
// exist in the output folder.
class GuiJobRealEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_TOOLS("zip");
    test::write_file(dir / "src/a.txt", std::string("new a"));
    test::write_file(dir / "src/b.txt", std::string("new b"));
    // Run inside src, so the entries are plain a.txt and b.txt and meet the files of the same name
    // in out. The archive itself lands one folder up.
    ASSERT_EQ(test::run_shell("zip -q -r ../two.zip a.txt b.txt", dir / "src"), 0);
    fs::create_directories(dir / "out");
    test::write_file(dir / "out/a.txt", std::string("old a"));
    test::write_file(dir / "out/b.txt", std::string("old b"));
  }
  // Runs the extraction, answering each question with the next reply (quit
  // once they are used up) until the outcome arrives; returns how many
  // questions came.
  size_t run(const std::vector<ReplaceReply>& replies, std::optional<JobOutcome>& outcome) {
    auto shared = std::make_shared<JobShared>();
    // No engine is passed here, so the job uses the real one.
    std::thread t = start_job({dir / "two.zip", ExtractJob{dir / "out", std::nullopt}}, std::nullopt, shared,
                              no_volumes());
    size_t asked = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!(outcome = shared->take_result()) && std::chrono::steady_clock::now() < deadline) {
      if (std::unique_ptr<ReplaceQuestion> q = shared->take_question()) {
        // An unexpected extra question is still answered, so the run ends, and it shows up as a
        // count above the number of replies.
        q->answer(asked < replies.size() ? replies[asked] : ReplaceReply{true, ConflictChoice::Quit});
        asked++;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }
    // After a time-out the job may be stuck in a question, and the join would then never return.
    if (!outcome) answer_waiting_question_with_quit(*shared);
    t.join();
    // The outcome may have been stored between the last look and the join.
    if (!outcome) outcome = shared->take_result();
    return asked;
  }
  TempDir dir;
};

TEST_F(GuiJobRealEngine, YesToAllOverwritesWithOneQuestion) {
  std::optional<JobOutcome> outcome;
  // Both files exist, yet one question came: the engine applied the first answer to the second
  // file too.
  EXPECT_EQ(run({{true, ConflictChoice::Overwrite}}, outcome), 1u);
  ASSERT_TRUE(outcome && outcome->ok());
  EXPECT_EQ(test::read_text(dir / "out/a.txt"), "new a");
  EXPECT_EQ(test::read_text(dir / "out/b.txt"), "new b");
}

TEST_F(GuiJobRealEngine, NoAsksAgainAndRenameKeepsTheOld) {
  std::optional<JobOutcome> outcome;
  EXPECT_EQ(run({{false, ConflictChoice::Skip}, {false, ConflictChoice::Rename}}, outcome), 2u);
  ASSERT_TRUE(outcome && outcome->ok());
  // Counts the skipped file only, not the renamed one.
  EXPECT_EQ(outcome->value().kept, 1u);
  // Whichever came first was kept, the other renamed.
  std::string a = test::read_text(dir / "out/a.txt"), b = test::read_text(dir / "out/b.txt");
  // Skip and Rename both leave the existing file as it was; a rename puts the new content beside
  // it, as in "a (1).txt".
  EXPECT_EQ(a, "old a");
  EXPECT_EQ(b, "old b");
  bool a_renamed = fs::exists(dir / "out/a (1).txt"), b_renamed = fs::exists(dir / "out/b (1).txt");
  EXPECT_NE(a_renamed, b_renamed);
  EXPECT_EQ(test::read_text(dir / (a_renamed ? "out/a (1).txt" : "out/b (1).txt")), a_renamed ? "new a" : "new b");
}

TEST_F(GuiJobRealEngine, CancelEndsTheRunCancelled) {
  std::optional<JobOutcome> outcome;
  // Quit ends the run even without apply-to-all, so the second conflict is never asked about.
  EXPECT_EQ(run({{false, ConflictChoice::Quit}}, outcome), 1u);
  ASSERT_TRUE(outcome);
  ASSERT_FALSE(outcome->ok());
  EXPECT_EQ(outcome->error().kind(), CoreErrorKind::Cancelled);
}

TEST_F(GuiJobRealEngine, ATestNeverAsks) {
  auto shared = std::make_shared<JobShared>();
  std::thread t = start_job({dir / "two.zip", TestJob{}}, std::nullopt, shared, no_volumes());
  // Nobody answers questions here, so a job that asked one would hang in this join.
  std::optional<JobOutcome> outcome = wait_result(*shared, t);
  ASSERT_TRUE(outcome && outcome->ok());
  EXPECT_EQ(outcome->value().files, 2u);
  EXPECT_FALSE(shared->take_question());
}

TEST_F(GuiJobRealEngine, CreatingOverAnExistingArchiveNeedsReplace) {
  auto shared = std::make_shared<JobShared>();
  CreateJob c{{dir / "src/a.txt"}, std::nullopt, 6, false, false};
  std::thread t = start_job({dir / "two.zip", c}, std::nullopt, shared, no_volumes());
  std::optional<JobOutcome> outcome = wait_result(*shared, t);
  ASSERT_TRUE(outcome && !outcome->ok());
  EXPECT_EQ(outcome->error().kind(), CoreErrorKind::Io);
  // The error carries the archive's path apart from its text.
  EXPECT_EQ(outcome->error().path(), dir / "two.zip");
  EXPECT_EQ(outcome->error().io().text(), "the archive already exists");

  c.replace = true;
  t = start_job({dir / "two.zip", c}, std::nullopt, shared, no_volumes());
  outcome = wait_result(*shared, t);
  ASSERT_TRUE(outcome && outcome->ok());
  // One input, one file, though the archive it replaced held two.
  EXPECT_EQ(outcome->value().files, 1u);
  // Each run starts a fresh progress object, so the refused attempt before adds nothing to this
  // count.
  EXPECT_EQ(shared->progress()->files_done.load(), 1u);
}

}  // namespace
}  // namespace quelva::gui
