/*
 * Runs an archive listing away from the window and passes its outcome back through BrowseShared.
 * The job's number must come from begin_listing first, since put_listing accepts the current
 * generation alone. The worker stores the outcome before it notifies, and a thread that cannot
 * start is reported along the same path.
 */
#include "gui/browse/listing.h"

#include <exception>
#include <utility>

#include "core/lib.h"
#include "gui/app/detached.h"
#include "gui/browse/rows.h"

namespace quelva::gui {

uint64_t BrowseShared::begin_listing() {
  std::lock_guard<std::mutex> lock(mutex_);
  listing_.reset();
  return ++generation_;
}

uint64_t BrowseShared::generation() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return generation_;
}

bool BrowseShared::put_listing(uint64_t gen, ListingOutcome outcome) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Checked under the lock begin_listing takes, so the generation cannot change between this test
  // and the store.
  if (gen != generation_) return false;
  listing_ = std::move(outcome);
  return true;
}

std::optional<ListingOutcome> BrowseShared::take_listing() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::optional<ListingOutcome> out = std::move(listing_);
  // A moved-from optional still holds a value; without the reset a second take would return an
  // emptied outcome.
  listing_.reset();
  return out;
}

void BrowseShared::push_open(OpenResult r) {
  std::lock_guard<std::mutex> lock(mutex_);
  open_results_.push_back(std::move(r));
}

std::vector<OpenResult> BrowseShared::take_opens() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<OpenResult> out;
  out.swap(open_results_);
  return out;
}

CoreResult<std::vector<ListEntry>> list_archive_rows(const Path& archive, const Options& options) {
  return list_archive(archive, options);
}

void list_archive_worker(ListingJob job) {
  ListingOutcome outcome = [&]() -> ListingOutcome {
    try {
      CoreResult<std::vector<ListEntry>> rows = list_archive_rows(job.archive, job.options);
      if (!rows.ok()) return std::move(rows).error();
      std::vector<BrowseEntry> tree = build_folder_tree(std::move(rows).value());
      presort_children(tree);
      return tree;
    } catch (const std::bad_alloc&) {
      return CoreError::raw_io(IoError::with_message(IoKind::OutOfMemory, "out of memory"));
    }
  }();
  // A dropped outcome is notified too, so the window may find nothing to take.
  job.shared->put_listing(job.generation, std::move(outcome));
  // The post follows the unlock, so the window finds the outcome.
  if (job.notify) job.notify();
}

bool start_listing_thread(ListingJob job) {
  // Shared with the lambda, so the job is still whole here when no thread starts; a started worker
  // moves it out.
  auto owned = std::make_shared<ListingJob>(std::move(job));
  const std::optional<std::string> failed = start_detached([owned] { list_archive_worker(std::move(*owned)); });
  if (!failed) return true;
  owned->shared->put_listing(owned->generation, CoreError::raw_io(IoError::with_message(IoKind::Other, *failed)));
  if (owned->notify) owned->notify();
  return false;
}

}  // namespace quelva::gui
