/*
 * Carries one job from a request to a stored outcome, with two threads meeting in the slots of
 * JobShared. start_job publishes a fresh JobProgress, packs the engine options into a JobRecord
 * and hands it to a new thread, where run_job calls the engine and stores what comes back. When
 * the engine meets an existing file, ask_replace blocks that thread on a future until the other
 * side answers or drops the question. The slots are swapped under short locks, so neither side
 * holds one while it waits for the other.
 */
#include "gui/app/job.h"

#include <exception>
#include <utility>

#include "core/lib.h"

namespace quelva::gui {

void ReplaceQuestion::answer(ReplaceReply r) {
  // Setting a promise twice throws std::future_error, so the flag is tested before set_value.
  if (answered_) return;
  answered_ = true;
  reply.set_value(r);
}

JobShared::JobShared() : progress_(std::make_shared<JobProgress>()) {}

void JobShared::put_result(JobOutcome outcome) {
  // Declared outside the block so that a replaced outcome is destroyed after the mutex is
  // released.
  std::optional<JobOutcome> old;
  {
    std::lock_guard<std::mutex> lock(result_mutex_);
    old = std::exchange(result_, std::move(outcome));
  }
}

std::optional<JobOutcome> JobShared::take_result() {
  std::lock_guard<std::mutex> lock(result_mutex_);
  return std::exchange(result_, std::nullopt);
}

std::shared_ptr<JobProgress> JobShared::progress() const {
  // The caller gets its own shared_ptr, which keeps that JobProgress alive even when set_progress
  // swaps in another.
  std::lock_guard<std::mutex> lock(progress_mutex_);
  return progress_;
}

void JobShared::set_progress(std::shared_ptr<JobProgress> p) {
  std::lock_guard<std::mutex> lock(progress_mutex_);
  progress_ = std::move(p);
}

void JobShared::put_question(std::unique_ptr<ReplaceQuestion> q) {
  std::unique_ptr<ReplaceQuestion> old;
  {
    std::lock_guard<std::mutex> lock(question_mutex_);
    old = std::exchange(question_, std::move(q));
  }
  // `old` is released here, outside the lock: its engine thread wakes with quit.
}

std::unique_ptr<ReplaceQuestion> JobShared::take_question() {
  std::lock_guard<std::mutex> lock(question_mutex_);
  return std::exchange(question_, nullptr);
}

JobEngine JobEngine::real() {
  JobEngine e;
  e.extract = [](const Path& archive, const std::optional<Path>& dest, const Options& options) {
    return extract_archive(archive, dest, options);
  };
  e.create = [](const std::vector<Path>& inputs, const Path& archive,
                const CreateOptions& options) -> CoreResult<Summary> {
    CoreResult<CreateResult> r = create_zip(inputs, archive, options);
    if (!r) return std::move(r).error();
    return r->summary;
  };
  return e;
}

ConflictAnswer ask_replace(const std::shared_ptr<JobShared>& shared, const ConflictInfo& info) {
  auto q = std::make_unique<ReplaceQuestion>();
  q->path = info.path;
  if (IoResult<os::FileInfo> meta = os::stat(info.path, true)) {
    q->existing_size = meta->size;
    q->existing_modified = meta->mtime;
  }
  q->incoming_size = info.size;
  q->incoming_modified = info.mtime;
  // The future has to be taken before the question is moved away: from then on the window's thread
  // may answer and destroy it at any moment.
  std::future<ReplaceReply> answer = q->reply.get_future();
  shared->put_question(std::move(q));
  ConflictAnswer result{ConflictChoice::Quit, false};
  try {
    ReplaceReply r = answer.get();
    result = ConflictAnswer{r.choice, r.apply_to_all};
  } catch (const std::future_error&) {
    // The question was released unanswered: quit.
  }
  // Quit ends the whole run: other writers that meet an existing file
  // meanwhile must not ask again.
  if (result.choice == ConflictChoice::Quit) {
    if (std::shared_ptr<JobProgress> p = shared->progress()) p->cancel.store(true);
  }
  return result;
}

void answer_waiting_question_with_quit(JobShared& shared) {
  if (std::unique_ptr<ReplaceQuestion> q = shared.take_question()) q->answer({true, ConflictChoice::Quit});
}

namespace {

CoreError job_failure(const std::string& what) {
  return CoreError::raw_io(IoError::with_message(IoKind::Other, what));
}

JobOutcome run_engine(JobRecord& r) {
  // A test goes through the same engine call as an extraction, only without a destination.
  if (const auto* x = std::get_if<ExtractJob>(&r.kind)) return r.engine.extract(r.archive, x->output, r.options);
  if (std::holds_alternative<TestJob>(r.kind)) return r.engine.extract(r.archive, std::nullopt, r.options);
  const CreateJob& c = std::get<CreateJob>(r.kind);
  CreateOptions co;
  // Clamped before the narrowing cast: 12 becomes 9, and a huge value cannot turn into a negative
  // int.
  co.level = static_cast<int>(std::min<uint32_t>(c.level, 9));
  co.password = c.password;
  co.overwrite = c.replace;
  co.progress = r.options.progress;
  co.threads = 0;
  return r.engine.create(c.inputs, r.archive, co);
}

}  // namespace

void run_job(JobRecord record) {
  std::shared_ptr<JobShared> shared = record.shared;
  JobOutcome outcome = job_failure("the job ended without a result");
  try {
    // std::bad_alloc derives from std::exception, so its handler must stand first to be reached.
    outcome = run_engine(record);
  } catch (const std::bad_alloc&) {
    outcome = CoreError::raw_io(IoError::from_kind(IoKind::OutOfMemory));
  } catch (const std::exception& e) {
    outcome = job_failure(std::string("the job ended abnormally: ") + e.what());
  } catch (...) {
    outcome = job_failure("the job ended abnormally");
  }
  // Stored as the last step, so whoever takes the outcome and joins the thread waits for little
  // more than the record's destruction.
  shared->put_result(std::move(outcome));
}

std::thread start_job(const JobRequest& request, const std::optional<std::string>& password,
                      const std::shared_ptr<JobShared>& shared, VolumeResolver volumes, JobEngine engine) {
  // A new object per run keeps the counters and the cancel flag of an earlier attempt out of a
  // retry.
  auto progress = std::make_shared<JobProgress>();
  shared->set_progress(progress);

  Options options;
  // A creation carries its password in its CreateJob, where run_engine reads it.
  if (!std::holds_alternative<CreateJob>(request.kind)) options.password = password;
  if (const auto* x = std::get_if<ExtractJob>(&request.kind)) options.selection = x->selection;
  options.volumes = std::move(volumes);
  options.threads = 0;
  options.progress = progress;
  // The callback holds its own reference to JobShared, so the slots outlive a window that lets go
  // of them first.
  options.conflict = ConflictPolicy::ask_with(
      [shared](const ConflictInfo& info) { return ask_replace(shared, info); });

  JobRecord record{request.archive, std::move(options), request.kind, shared, std::move(engine)};
  try {
    return std::thread(run_job, std::move(record));
  } catch (const std::exception& e) {
    // The record has been moved from by now, so the failure goes through the separate `shared`
    // parameter.
    shared->put_result(job_failure(std::string("couldn't start the job: ") + e.what()));
    return std::thread();
  }
}

}  // namespace quelva::gui
