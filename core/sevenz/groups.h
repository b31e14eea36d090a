// A folder of many entries decoded in parallel segments: the entries that
// start in segment s form group s, written by a FolderWriter of its own on
// the worker that decodes segment s, while the segment decodes. The head of
// a segment that still belongs to an entry running over from an earlier
// group (the segment's prefix) is copied aside; that group's writer takes it
// once its own segment is through, so every writer sees its bytes in order
// and files are created throughout the decoding, not after it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "core/error.h"
#include "core/lzma_stream.h"
#include "core/sevenz/header.h"
#include "core/sevenz/writer.h"
#include "core/sink.h"

namespace quelva {

struct EntryGroups {
  // Prefixes of all segments together stay below this (else the folder goes
  // the ordered way): they are copies besides the segments' windows.
  static constexpr uint64_t kMaxPrefixBytes = 64u << 20;

  struct Group {
    std::vector<const SevenzEntry*> entries;
    uint64_t begin = 0;  // offset of its first entry (the segment's end without entries)
    uint64_t end = 0;    // where the next group begins, or the folder's end
    std::unique_ptr<FolderWriter> writer;
    // Touched only by the worker of this group's segment, read after the
    // workers have ended.
    FolderWriter::Outcome outcome = FolderWriter::Outcome::Ok;
    bool done = false;
  };
  struct Prefix {
    std::vector<uint8_t> bytes;  // written by its segment's worker until ready
    bool ready = false;
    bool lost = false;  // its segment ended without it
  };

  std::vector<uint64_t> seg_start, seg_end;
  std::vector<Group> groups;  // one per segment
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Prefix> prefixes;  // flags under `mutex`
  bool aborted = false;          // under `mutex`

  // Groups for `entries` over `segments`, or nothing when the folder is not
  // cut that way (sizes that disagree, prefixes too big, fewer than two
  // groups).
  static std::unique_ptr<EntryGroups> plan(const std::vector<const SevenzEntry*>& entries,
                                           const std::vector<Lzma2Segment>& segments);

  // The SegmentHooks of decode_groups. The piece hook of segment s gets
  // [offset, offset + n) of the folder; at the segment's end it goes on
  // into the prefixes of later segments its group's last entry runs into.
  bool piece(size_t s, uint64_t offset, const uint8_t* data, size_t n);
  void ended(size_t s, bool decoded);
  void stopped();

 private:
  // The next bytes of a group; false once its writer has failed.
  bool feed(Group& grp, const uint8_t* data, size_t n);
};

// Decodes a folder by entry groups (see EntryGroups), every group's writer
// on its segment's worker. The error is the first unfinished group's: its
// own failure, else the first real failure of a later group (it stopped the
// others), else damaged data at that group's entry.
Status decode_groups(const Sink& sink, EntryGroups& eg, const StreamSource& src,
                     const std::vector<Lzma2Segment>& segments, unsigned threads);

}  // namespace quelva
