// The job runner: one extraction, test or ZIP creation on a thread of its
// own, and the state it shares with the window that follows it.
//
// The window never touches the engine. start_job builds the engine's
// Options and starts the job thread; the thread runs the engine and leaves
// the outcome in JobShared. While the engine runs it reaches the window only
// through what start_job put into the Options: the JobProgress (counters,
// pause and cancel), the conflict callback ask_replace, which parks a
// ReplaceQuestion in JobShared and blocks until the window answers it, and
// the volume resolver whose callback asks for a missing part.
//
// JobShared has three slots, each behind its own lock, and no code holds
// two of them at once:
//
//   result    the outcome of the run, put by the job thread, taken by the
//             window's timer
//   progress  the JobProgress of the current run
//   question  at most one ReplaceQuestion waiting for the window
//
// A question carries the sending end of a one-answer channel. Releasing it
// unanswered (the window went away, or a newer question replaced it) wakes
// the engine thread with "quit", so a closed window never leaves the job
// hanging.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "core/create.h"
#include "core/error.h"
#include "core/records.h"
#include "gui/main/request.h"

namespace quelva::gui {

// The window's answer; the choice is numbered as the engine numbers it
// (0 overwrite, 1 skip, 2 rename, 3 quit).
struct ReplaceReply {
  bool apply_to_all = false;
  ConflictChoice choice = ConflictChoice::Quit;
};

// One question about an output file that already exists.
struct ReplaceQuestion {
  Path path;  // the existing output file
  std::optional<uint64_t> existing_size;
  std::optional<FileTime> existing_modified;  // both absent when its metadata cannot be read
  std::optional<uint64_t> incoming_size;
  std::optional<FileTime> incoming_modified;
  std::promise<ReplaceReply> reply;  // exactly one answer is expected

  // Sends the answer; a second answer is ignored.
  void answer(ReplaceReply r);

 private:
  bool answered_ = false;
};

using JobOutcome = CoreResult<Summary>;

class JobShared {
 public:
  JobShared();
  JobShared(const JobShared&) = delete;
  JobShared& operator=(const JobShared&) = delete;

  // Stores the outcome, releasing one still stored.
  void put_result(JobOutcome outcome);
  // Takes the outcome out, leaving the slot empty.
  std::optional<JobOutcome> take_result();

  std::shared_ptr<JobProgress> progress() const;
  void set_progress(std::shared_ptr<JobProgress> p);

  // Stores the question; one still waiting is released, which answers it
  // with quit.
  void put_question(std::unique_ptr<ReplaceQuestion> q);
  std::unique_ptr<ReplaceQuestion> take_question();

 private:
  mutable std::mutex result_mutex_;
  std::optional<JobOutcome> result_;
  mutable std::mutex progress_mutex_;
  std::shared_ptr<JobProgress> progress_;
  std::mutex question_mutex_;
  std::unique_ptr<ReplaceQuestion> question_;
};

// The engine calls a job makes; tests replace them with fakes.
struct JobEngine {
  std::function<CoreResult<Summary>(const Path& archive, const std::optional<Path>& dest, const Options& options)>
      extract;
  std::function<CoreResult<Summary>(const std::vector<Path>& inputs, const Path& archive,
                                    const CreateOptions& options)>
      create;
  // extract_archive and create_zip.
  static JobEngine real();
};

// What the job thread owns for one run.
struct JobRecord {
  Path archive;
  Options options;
  JobKind kind;
  std::shared_ptr<JobShared> shared;
  JobEngine engine;
};

// The conflict callback: asks the window through `shared` and waits for the
// answer; an unanswered question is quit without apply-to-all. A quit also
// sets the run's cancel flag, so no other question follows it.
ConflictAnswer ask_replace(const std::shared_ptr<JobShared>& shared, const ConflictInfo& info);

// Answers a question still waiting in `shared` with quit and apply-to-all,
// as a window does when it closes.
void answer_waiting_question_with_quit(JobShared& shared);

// Runs the job and stores its outcome in the record's JobShared. Whatever
// happens inside (an exception included), an outcome is stored.
void run_job(JobRecord record);

// Starts one run: a fresh JobProgress in `shared`, the Options (the
// password, the selection of an extraction, `volumes`, all processors,
// progress, ask through ask_replace), and the job thread. When the thread
// cannot be started the failure is stored as the outcome and the returned
// thread is empty.
std::thread start_job(const JobRequest& request, const std::optional<std::string>& password,
                      const std::shared_ptr<JobShared>& shared, VolumeResolver volumes,
                      JobEngine engine = JobEngine::real());

}  // namespace quelva::gui
