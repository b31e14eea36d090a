// Positional writes: one streamed entry of known size written at offsets by
// several threads at once, so that pieces decoded in parallel go to disk as
// soon as each is ready instead of one after another on a single writer.
//
// A PositionalOutput takes over an opened output (open_output) and keeps
// the Sink's contract for it: the conflict was settled when it was opened;
// every write is cut into pieces of at most kWritePiece bytes with
// progress, pause and cancel after each; the first write error is kept and
// returned once, by finish(); an entry that does not complete (a write
// error, a cancel, a failed size or CRC check) leaves no file (a file it
// was to replace stays); the file's time is set when it is finished.
//
// The disk space of the whole entry is reserved first where the system can
// (one contiguous file; a disk too full for it fails at once).
//
// The writes themselves take turns: the system writes one file one call at
// a time anyway (Linux holds the file's lock for each write and its waiters
// spin on it; Windows serialises a handle's I/O), and waiting on a mutex
// sleeps instead, which leaves the processors to the decoding (a 16-thread
// extraction spent 40% less system time for the same or a shorter run).
// A writer keeps its turn for all the pieces of one call (a pause gives it
// up): fewer hand-overs to a sleeping thread keep the file busy (a 16-thread
// extraction of a 1 GiB entry to tmpfs, 3% shorter).
//
// Where the file lives in memory (tmpfs), share_writes() lifts that limit:
// the file is set to its size and mapped, and the writers store into the
// mapping side by side, without turns (os::SharedFileView: no signal on a
// full file system, the error of pwrite instead; the pages leave the
// process's memory as they are written).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>

#include "core/os/os.h"
#include "core/sink.h"

namespace quelva {

class PositionalOutput {
 public:
  // `out` is fresh from open_output (nothing written to it); `size` is the
  // entry's exact size.
  PositionalOutput(OutputFile out, uint64_t size);
  PositionalOutput(const PositionalOutput&) = delete;
  PositionalOutput& operator=(const PositionalOutput&) = delete;
  // Gives the output up unless finished or released.
  ~PositionalOutput();

  // Reserves the disk space of the whole entry (nothing is checked without
  // a file, or where the system cannot reserve). On failure the output is
  // given up (no file left) and the error returned here.
  Status reserve();
  // After reserve(), before any write: lets several writes proceed at once
  // where the system allows (see above). True when they do; false leaves
  // everything as it was (but the file's size, set already).
  bool share_writes();
  bool shares_writes() const { return view_.size() > 0; }
  // With shared writes: gives [offset, offset + n) of the file its pages
  // ahead of the writes to it, so that they only copy (safe beside
  // write_at from other threads). False when not shared, stopped, or the
  // system could not (the writes then find out for themselves).
  bool prepare(uint64_t offset, uint64_t n);

  // Puts data[0, n) at `offset` of the entry (offset + n within the size).
  // Safe from several threads at once, in any order, each range written
  // once. False: the output has stopped (a cancel, or this or an earlier
  // write failed); nothing more should be written.
  bool write_at(uint64_t offset, const uint8_t* data, size_t n);
  // Whether a cancel or a failed write has stopped the output. Cheap.
  bool stopped() const;
  // Whether a write has failed (finish() then returns its error).
  bool write_failed() const { return failed_.load(); }

  // After the last write_at has returned, on every thread. With `complete`
  // (every byte written and checked by the caller) and no stop, the file
  // gets its time, is closed, moved over a file it replaces and counted
  // (finish_output). Otherwise the output is given up and its progress
  // taken back; the result is then the first write error, Cancelled after a
  // cancel, or success when the caller gave it up itself.
  Status finish(bool complete);

  // Takes the output back for another route (after the last write_at):
  // `written` holds the bytes written here, for take_back_progress.
  OutputFile release();

  uint64_t size() const { return size_; }
  // Bytes written so far.
  uint64_t written() const { return written_.load(); }

 private:
  void fail(CoreError error);

  std::optional<OutputFile> out_;
  const uint64_t size_;
  os::SharedFileView view_;  // when shared: the file, mapped
  std::atomic<uint64_t> written_{0};
  std::atomic<uint64_t> counted_{0};  // added to the progress, taken back on failure
  std::atomic<bool> failed_{false};
  std::mutex write_mutex_;  // one file write at a time
  std::mutex error_mutex_;
  std::optional<CoreError> error_;  // the first write error; set once, before failed_
};

}  // namespace quelva
