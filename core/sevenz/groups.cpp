// Entry groups; see groups.h.
#include "core/sevenz/groups.h"

#include <algorithm>

#include "core/sevenz/coders.h"

namespace quelva {

// Assigns each entry to the segment in which it starts and works out which leading bytes of a
// segment, its prefix, belong to an entry begun earlier. Segments of 100, 100 and 100 bytes with
// entries of 150, 100 and 50 give groups that begin at 0, 150 and 250, with prefixes of 0, 50 and
// 50 bytes. Returns nullptr when the entries cannot be split this way. At least one segment is
// required.
std::unique_ptr<EntryGroups> EntryGroups::plan(const std::vector<const SevenzEntry*>& entries,
                                               const std::vector<Lzma2Segment>& segments) {
  auto g = std::make_unique<EntryGroups>();
  const size_t n = segments.size();
  uint64_t total = 0;
  for (const Lzma2Segment& seg : segments) {
    g->seg_start.push_back(total);
    total += seg.unpacked;
    g->seg_end.push_back(total);
  }
  g->groups.resize(n);
  g->prefixes.resize(n);
  uint64_t offset = 0;
  size_t s = 0;
  for (const SevenzEntry* e : entries) {
    while (s + 1 < n && offset >= g->seg_end[s]) s++;
    // Written as a subtraction so that a huge entry size cannot wrap the sum around.
    if (offset > total || e->size > total - offset) return nullptr;
    Group& grp = g->groups[s];
    if (grp.entries.empty()) grp.begin = offset;
    grp.entries.push_back(e);
    offset += e->size;
  }
  if (offset != total) return nullptr;
  uint64_t prefix_bytes = 0;
  size_t with_entries = 0;
  uint64_t next_begin = total;
  // Runs backwards so that next_begin is known: a group ends where the next group with entries
  // begins, which may be several segments later.
  for (size_t k = n; k-- > 0;) {
    Group& grp = g->groups[k];
    // No entry starts in this segment, so all of it is prefix for an earlier group.
    if (grp.entries.empty()) grp.begin = g->seg_end[k];
    prefix_bytes += grp.begin - g->seg_start[k];
    if (!grp.entries.empty()) {
      grp.end = next_begin;
      next_begin = grp.begin;
      with_entries++;
    }
  }
  if (g->groups[0].entries.empty() || g->groups[0].begin != 0) return nullptr;
  // Prefixes are held in memory until the earlier group takes them, hence the cap on their sum.
  // Fewer than two groups leave nothing to write side by side.
  if (prefix_bytes > kMaxPrefixBytes || with_entries < 2) return nullptr;
  return g;
}

// The first failure sticks: later data is refused without calling the writer again, so the outcome
// keeps the original cause.
bool EntryGroups::feed(Group& grp, const uint8_t* data, size_t n) {
  if (grp.outcome != FolderWriter::Outcome::Ok) return false;
  grp.outcome = grp.writer->write(data, n);
  return grp.outcome == FolderWriter::Outcome::Ok;
}

bool EntryGroups::piece(size_t s, uint64_t offset, const uint8_t* data, size_t n) {
  Group& grp = groups[s];
  // Splits the piece at grp.begin. With begin 150, a piece of 80 bytes at offset 100 has 50 prefix
  // bytes, and the other 30 go to this group's writer.
  const size_t head = size_t(std::min<uint64_t>(n, grp.begin > offset ? grp.begin - offset : 0));
  if (head) prefixes[s].bytes.insert(prefixes[s].bytes.end(), data, data + head);
  if (offset < grp.begin && offset + n >= grp.begin) {
    // The prefix is whole: the entry it ends can be finished even if this
    // segment fails later.
    {
      // Setting ready under the mutex publishes the bytes stored before it to the waiting worker.
      // This worker does not touch them afterwards, since later pieces lie past grp.begin.
      std::lock_guard lock(mutex);
      prefixes[s].ready = true;
    }
    changed.notify_all();
  }
  if (n > head && !feed(grp, data + head, n - head)) return false;
  // Only the piece that completes the segment goes on to finish the group; a segment without
  // entries has nothing to finish.
  if (offset + n != seg_end[s] || grp.entries.empty()) return true;
  // The group's last entry may run on into the prefixes of later segments.
  for (size_t k = s + 1; k < groups.size() && grp.end > seg_start[k]; k++) {
    {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return prefixes[k].ready || prefixes[k].lost || aborted; });
      // ready outranks lost, because a segment may fail after its prefix was complete. Giving up
      // here leaves outcome at Ok, which tells decode_groups that this group was not itself the
      // cause.
      if (!prefixes[k].ready) return false;
    }
    std::vector<uint8_t> bytes = std::move(prefixes[k].bytes);  // done with by its worker
    if (!feed(grp, bytes.data(), bytes.size())) return false;
  }
  if (!grp.writer->complete()) {
    grp.outcome = FolderWriter::Outcome::ChecksumMismatch;
    return false;
  }
  grp.outcome = grp.writer->commit();
  grp.done = grp.outcome == FolderWriter::Outcome::Ok;
  return grp.done;
}

void EntryGroups::ended(size_t s, bool decoded) {
  // A decoded segment has already marked its prefix ready in piece(). Otherwise lost must wake the
  // waiting worker, which would sleep on without it.
  if (decoded) return;
  {
    std::lock_guard lock(mutex);
    prefixes[s].lost = true;
  }
  changed.notify_all();
}

void EntryGroups::stopped() {
  {
    std::lock_guard lock(mutex);
    aborted = true;
  }
  changed.notify_all();
}

Status decode_groups(const Sink& sink, EntryGroups& eg, const StreamSource& src,
                     const std::vector<Lzma2Segment>& segments, unsigned threads) {
  for (auto& grp : eg.groups) {
    if (grp.entries.empty()) continue;
    grp.writer = std::make_unique<FolderWriter>(sink, grp.entries, std::nullopt, false);
    // All writers are started before any decoding. If one cannot start, its error is returned and
    // the writers created before it are failed as well.
    if (auto o = grp.writer->start(); o != FolderWriter::Outcome::Ok) {
      CoreError e = grp.writer->fail(o);
      for (auto& other : eg.groups)
        if (other.writer && &other != &grp) (void)other.writer->fail(FolderWriter::Outcome::Failed);
      return e;
    }
  }
  SegmentHooks hooks;
  hooks.piece = [&](size_t s, uint64_t offset, std::span<const uint8_t> bytes) {
    return eg.piece(s, offset, bytes.data(), bytes.size());
  };
  hooks.ended = [&](size_t s, bool decoded) { eg.ended(s, decoded); };
  hooks.stopped = [&] { eg.stopped(); };
  // A worker in piece() may block on the prefixes of later segments, so those have to be decoded
  // while it waits.
  hooks.all_at_once = true;
  const auto r = decode_lzma2_segments(src, segments, threads, hooks);
  // The workers have ended: the groups are this thread's again.
  EntryGroups::Group* first = nullptr;
  EntryGroups::Group* failing = nullptr;
  for (auto& grp : eg.groups) {
    if (!grp.writer || grp.done) continue;
    if (!first) first = &grp;
    // first is the earliest unfinished group, failing the earliest with an error of its own. They
    // differ when group 1 gave up waiting and group 2 could not write: group 2's error is then
    // returned.
    if (!failing && grp.outcome != FolderWriter::Outcome::Ok) failing = &grp;
  }
  if (!first) {
    if (r.kind == LzmaStreamResult::Done) return {};
    // Everything written, yet the stream says otherwise: cannot happen with
    // the hooks above; report the folder's last entry.
    return eg.groups.back().writer ? eg.groups.back().writer->fail(FolderWriter::Outcome::ChecksumMismatch)
                                   : sevenz_block_error();
  }
  std::optional<CoreError> error;
  if (first->outcome != FolderWriter::Outcome::Ok) {
    error = first->writer->fail(first->outcome);
  } else if (failing) {
    error = failing->writer->fail(failing->outcome);
    (void)first->writer->fail(FolderWriter::Outcome::Failed);
  } else {
    // No writer failed, so the data itself broke off; that is reported as a checksum mismatch at
    // the first unfinished group.
    error = first->writer->fail(FolderWriter::Outcome::ChecksumMismatch);
  }
  for (auto& grp : eg.groups) {
    // first and failing were dealt with above, so each unfinished writer gets exactly one fail()
    // call.
    if (grp.writer && !grp.done && &grp != first && &grp != failing)
      (void)grp.writer->fail(FolderWriter::Outcome::Failed);
  }
  return std::move(*error);
}

}  // namespace quelva
