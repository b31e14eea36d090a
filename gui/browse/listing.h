// The browse window's archive listing worker and the record it shares with
// the window.
//
// A listing runs on a thread of its own: it lists the archive with the
// engine (every kind: ZIP plain and split, 7z, RAR, tar, single streams),
// builds the folder tree of the rows there too, with every folder's
// children already in name order (a large archive would otherwise stall
// the window: building and sorting 100,000 rows take about 0.4 s under
// wine), leaves the tree or the one error that
// stopped it in BrowseShared and calls the job's `notify` (the window posts
// itself WM_APP+1 there). It touches no window. An error replaces all rows: no partial listing is ever
// delivered. Password errors come back as PasswordRequired or
// WrongPassword whatever the archive kind.
//
// Listings cannot be cancelled. Each one carries the generation number the
// window took when it started it; an outcome of an older generation (a
// listing still running when another archive was opened or a password was
// typed) is dropped when it arrives, so a late outcome never replaces the
// current archive's. Open results carry the generation too.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "core/error.h"
#include "core/records.h"
#include "gui/browse/tree.h"
#include "gui/main/request.h"

namespace quelva::gui {

// The folder tree of the archive's rows (build_folder_tree, then
// presort_children), or the error that stopped the listing.
using ListingOutcome = CoreResult<std::vector<BrowseEntry>>;

// The result of one Open extraction: the entry, and the extracted file's
// path or the extraction's error.
struct OpenResult {
  EntryIndex entry = 0;
  uint64_t generation = 0;  // the listing generation when the Open started
  CoreResult<Path> result = CoreError::cancelled();
};

// Shared by the window and its workers; one lock, held only to put or
// take. Workers put, the window takes.
class BrowseShared {
 public:
  // Starts a new listing generation and returns its number; outcomes of
  // earlier generations are dropped from now on (one already stored too).
  uint64_t begin_listing();
  uint64_t generation() const;

  // Stores the outcome of generation `gen`, replacing one still stored.
  // Returns false (and drops it) when `gen` is not the current generation.
  bool put_listing(uint64_t gen, ListingOutcome outcome);
  // Takes the stored outcome, leaving none.
  std::optional<ListingOutcome> take_listing();

  void push_open(OpenResult r);
  // Takes the whole queue, in the order the results came.
  std::vector<OpenResult> take_opens();

 private:
  mutable std::mutex mutex_;
  uint64_t generation_ = 0;
  std::optional<ListingOutcome> listing_;
  std::vector<OpenResult> open_results_;
};

// What a listing thread owns from its start to its end.
struct ListingJob {
  Path archive;
  Options options;  // browse_worker_options: password, volumes, all processors, overwrite
  std::shared_ptr<BrowseShared> shared;
  uint64_t generation = 0;  // from shared->begin_listing()
  std::function<void()> notify;  // called after the outcome is stored; may be empty
};

// The rows of the archive at `archive` in archive order, or the error
// (password errors told apart). Runs on the calling thread.
CoreResult<std::vector<ListEntry>> list_archive_rows(const Path& archive, const Options& options);

// The thread's body: lists, builds the tree, stores the outcome, notifies.
void list_archive_worker(ListingJob job);

// Starts a detached thread running list_archive_worker. When no thread can
// be started the failure is delivered as the outcome (and notified) on the
// calling thread; returns false then.
bool start_listing_thread(ListingJob job);

}  // namespace quelva::gui
