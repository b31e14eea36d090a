// Gathering of add requests. Explorer starts one Quelva-GUI per selected
// item for "Add to ZIP" and "Add to archive..."; the burst becomes one
// archive. The first process to create the lock file "<stem>.lock" in the
// program's temporary folder is the collector; the others append their
// paths to "<stem>.queue" and end. The stem is "add" or "add-ask", so the
// two verbs never mix.
//
// The collector creates the queue, waits until its size has not changed
// for the quiet period, then takes it over by renaming it to a name of its
// own. Senders open only an existing queue (with delete sharing, so the
// rename works under them) and write their lines with one appending write;
// the collector reads the renamed file only once it can open it with no
// sharing at all, that is once every sender that had it open is done. A
// sender that finds no queue (not made yet, or just taken over) tries
// again to become the collector, and once the collector has dropped the
// lock it does. So no late request is lost.
//
// A lock whose last write is more than 30 seconds old is stale: the next
// request deletes it and collects, reading what was queued meanwhile.
#pragma once

#include <chrono>
#include <optional>
#include <vector>

#include "gui/main/request.h"

namespace quelva::gui {

struct GatherTiming {
  std::chrono::milliseconds poll{30};
  std::chrono::milliseconds quiet{300};
  // How long a sender keeps trying while the lock is held but no queue exists.
  std::chrono::milliseconds sender_patience{3000};
};

// Stale age of a lock: more than this many 100 ns units.
constexpr uint64_t kStaleLockAge = 300'000'000;

// `inputs` are absolute. Returns the whole list (own inputs first) when this
// process collects or works alone, nothing when the inputs were handed to
// the collector.
std::optional<std::vector<Path>> gather_add_requests(const std::vector<Path>& inputs, bool ask,
                                                     const Path& temp_folder, const GatherTiming& timing = {});

}  // namespace quelva::gui
