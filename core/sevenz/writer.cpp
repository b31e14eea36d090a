/*
 * Cuts the decoded bytes of one folder into its entries, checks their CRCs and passes them to the
 * sink. The caller runs start, then write for the bytes in order, tests complete and ends with
 * commit; any failing outcome is handed to fail, which cleans up and builds the error. Small
 * entries are gathered in a buffer and large ones streamed, and both may be held back until the
 * folder CRC is known. For a single entry, begin_positional, write_at and finish_positional
 * replace the sequential writes.
 */
#include "core/sevenz/writer.h"

#include <cstdlib>
#include <cstring>
#include <algorithm>

#include "core/checksum.h"

namespace quelva {

namespace {

EntryMeta meta_of(const SevenzEntry& e) {
  EntryMeta m;
  if (e.mtime) m.mtime = FileTime{*e.mtime};
  m.mode = e.mode;
  return m;
}

}  // namespace

FolderWriter::FolderWriter(const Sink& sink, std::vector<const SevenzEntry*> entries,
                           std::optional<uint32_t> folder_crc, bool encrypted)
    : sink_(sink), entries_(std::move(entries)), want_folder_crc_(folder_crc), encrypted_(encrypted) {
  if (want_folder_crc_) {
    // Entries are held if the folder CRC tells more than their own CRCs do: with several entries,
    // or with one that has data but no CRC. A single entry with its own CRC is already covered by
    // that check.
    hold_ = entries_.size() > 1 ||
            std::any_of(entries_.begin(), entries_.end(), [](const SevenzEntry* e) { return !e->crc && e->size > 0; });
  }
}

// Hands a checked entry over for good: a streamed output is finished, a buffered or empty entry is
// written in one go.
FolderWriter::Outcome FolderWriter::release(size_t entry, std::optional<OutputFile> out, std::vector<uint8_t> data) {
  const SevenzEntry& e = *entries_[entry];
  if (out) {
    finish_output(std::move(*out));
    return Outcome::Ok;
  }
  auto st = write_file(sink_, e.name, meta_of(e), std::move(data), true);
  if (!st.ok()) {
    error = std::move(st).error();
    return Outcome::Failed;
  }
  return Outcome::Ok;
}

FolderWriter::Outcome FolderWriter::commit() {
  // The list is emptied before anything is released, so a later fail cannot treat the same outputs
  // again. After the first failure the remaining open outputs are discarded.
  auto held = std::move(held_);
  held_.clear();
  held_bytes_ = 0;
  Outcome result = Outcome::Ok;
  for (Held& h : held) {
    if (result != Outcome::Ok) {
      if (h.out) discard_output(std::move(*h.out));
      continue;
    }
    result = release(h.entry, std::move(h.out), std::move(h.data));
  }
  return result;
}

FolderWriter::Outcome FolderWriter::begin_next() {
  // Reached when the folder yields more bytes than its entries take; fail reports it as a checksum
  // mismatch.
  if (index_ == entries_.size()) return Outcome::NoMoreEntries;
  const SevenzEntry& e = *entries_[index_];
  left_ = e.size;
  file_crc_ = 0;
  // A discarded entry is still counted and checked, because the next entry starts where it ends.
  if (!is_selected(sink_, e.name)) {
    state_ = State::Discarded;
  } else if (e.size > kSevenzStreamAbove || (sink_.is_test() && !meta_of(e).is_symlink())) {
    // A test run writes nothing: every entry is only counted as it passes,
    // without gathering it first (links keep the whole-entry rule).
    auto out = open_output(sink_, e.name, e.size, meta_of(e));
    if (!out.ok()) {
      error = std::move(out).error();
      return Outcome::Failed;
    }
    out_ = std::move(out).value();
    state_ = State::Streamed;
  } else {
    // Entries that get here are no larger than kSevenzStreamAbove, which bounds the buffer.
    buf_ = take_buffer(*sink_.shared, size_t(e.size));
    buf_pos_ = 0;
    state_ = State::Buffered;
  }
  return Outcome::Ok;
}

FolderWriter::Outcome FolderWriter::finish_current() {
  const SevenzEntry& e = *entries_[index_];
  // Checked before index_ and state_ change, so fail still names this entry and discards its open
  // output.
  if (e.crc && *e.crc != file_crc_) return Outcome::ChecksumMismatch;
  const State s = state_;
  state_ = State::NoFile;
  std::optional<OutputFile> out;
  std::vector<uint8_t> data;
  if (s == State::Streamed) {
    out = std::move(out_);
    out_.reset();
  } else if (s == State::Buffered) {
    data = std::move(buf_);
    buf_ = {};
  }
  const size_t entry = index_++;
  if (s == State::Discarded) return Outcome::Ok;
  if (!hold_) return release(entry, std::move(out), std::move(data));
  size_t streams = 0;
  for (const Held& h : held_) streams += h.out ? 1 : 0;
  // Keeps the held data within its limits: if this entry would exceed the byte limit or is one
  // open output too many, the earlier ones are released first, before the folder CRC is known. The
  // new entry is then held itself.
  if (held_bytes_ + data.size() > kSevenzHoldBytes || (out && streams >= kSevenzHoldStreams)) {
    if (auto o = commit(); o != Outcome::Ok) {
      // The output has already left out_, so fail could no longer reach it.
      if (out) discard_output(std::move(*out));
      return o;
    }
  }
  held_bytes_ += data.size();
  held_.push_back({entry, std::move(out), std::move(data)});
  return Outcome::Ok;
}

// Ends the empty entries at the front. A folder made up of empty entries gets no data, so without
// this step complete would stay false.
FolderWriter::Outcome FolderWriter::start() {
  while (index_ < entries_.size() && entries_[index_]->size == 0) {
    if (auto o = begin_next(); o != Outcome::Ok) return o;
    if (auto o = finish_current(); o != Outcome::Ok) return o;
  }
  return Outcome::Ok;
}

FolderWriter::Outcome FolderWriter::write(const uint8_t* data, size_t n) {
  // The folder CRC covers all bytes, including those of discarded entries.
  if (want_folder_crc_) folder_crc_ = crc32_update(folder_crc_, data, n);
  while (n > 0) {
    if (state_ == State::NoFile) {
      if (auto o = begin_next(); o != Outcome::Ok) return o;
    }
    // One block may span several entries. With sizes 3, 0 and 5, a block of 8 gives 3 bytes to the
    // first, ends the empty one, and gives 5 to the last.
    const size_t take = size_t(std::min<uint64_t>(left_, n));
    file_crc_ = crc32_update(file_crc_, data, take);
    if (state_ == State::Streamed) {
      auto st = write_output(*out_, data, take);
      if (!st.ok()) {
        error = std::move(st).error();
        return Outcome::Failed;
      }
    } else if (state_ == State::Buffered) {
      std::memcpy(buf_.data() + buf_pos_, data, take);
      buf_pos_ += take;
    }
    data += take;
    n -= take;
    left_ -= take;
    if (left_ == 0) {
      if (auto o = finish_current(); o != Outcome::Ok) return o;
      // Empty entries after the last data must be ended here, as no further write may come.
      while (index_ < entries_.size() && entries_[index_]->size == 0) {
        if (auto o = begin_next(); o != Outcome::Ok) return o;
        if (auto o = finish_current(); o != Outcome::Ok) return o;
      }
    }
  }
  return Outcome::Ok;
}

// True once the last entry has ended and the folder CRC, if there is one, matches; a stream that
// stops early leaves index_ short of the end.
bool FolderWriter::complete() const {
  return index_ == entries_.size() && state_ == State::NoFile &&
         (!want_folder_crc_ || *want_folder_crc_ == folder_crc_);
}

// Meaningful after start and before the first write. An empty entry beside the big one also rules
// this mode out, because the folder must have exactly one entry.
bool FolderWriter::positional_possible() const {
  if (entries_.size() != 1 || index_ != 0 || state_ != State::NoFile) return false;
  const SevenzEntry& e = *entries_[0];
  if (e.size == 0 || !is_selected(sink_, e.name) || meta_of(e).is_symlink()) return false;
  return e.size > kSevenzStreamAbove || sink_.is_test();
}

FolderWriter::Outcome FolderWriter::begin_positional() {
  const SevenzEntry& e = *entries_[0];
  auto out = open_output(sink_, e.name, e.size, meta_of(e));
  if (!out.ok()) {
    error = std::move(out).error();
    return Outcome::Failed;
  }
  auto p = std::make_unique<PositionalOutput>(std::move(out).value(), e.size);
  if (auto st = p->reserve(); !st.ok()) {
    error = std::move(st).error();  // the output was given up
    return Outcome::Failed;
  }
  // Stored only after the reservation succeeded, so fail does not finish an output that was
  // already given up.
  positional_ = std::move(p);
  return Outcome::Ok;
}

// Called by several segment workers at once; it reads positional_ without changing the writer's
// own state, and begin_positional must have succeeded before.
bool FolderWriter::write_at(uint64_t offset, const uint8_t* data, size_t n) {
  return positional_->write_at(offset, data, n);
}

// On a mismatch positional_ stays set, so that fail gives the file up. After finish it is cleared
// before the status is tested, which keeps fail from finishing it twice.
FolderWriter::Outcome FolderWriter::finish_positional(uint64_t total, uint32_t crc) {
  const SevenzEntry& e = *entries_[0];
  // One entry: the folder's data is the entry's, so one CRC serves both.
  if (total != e.size || (e.crc && *e.crc != crc) || (want_folder_crc_ && *want_folder_crc_ != crc))
    return Outcome::ChecksumMismatch;
  auto st = positional_->finish(true);
  positional_.reset();
  if (!st.ok()) {
    error = std::move(st).error();
    return Outcome::Failed;
  }
  index_ = entries_.size();
  return Outcome::Ok;
}

// Gives up whatever is unfinished and returns the error with an entry name: the current entry, or
// the last one if the index is past the end. The stored error is used for Failed only; other
// outcomes become a checksum mismatch.
CoreError FolderWriter::fail(Outcome outcome) {
  std::string name;
  if (index_ < entries_.size()) name = entries_[index_]->name;
  else if (!entries_.empty()) name = entries_.back()->name;
  if (positional_) {
    // Gives the file up; its first write error (or a cancel) is the reason
    // when the decoding was stopped for it.
    auto st = positional_->finish(false);
    positional_.reset();
    if (outcome == Outcome::Failed && !error) error = st.ok() ? CoreError::cancelled() : std::move(st).error();
  }
  if (state_ == State::Streamed && out_) {
    // The progress counted for this output is taken back first, since the next line moves the
    // output away.
    take_back_progress(*out_);
    discard_output(std::move(*out_));
    out_.reset();
  }
  state_ = State::NoFile;
  buf_ = {};
  // Entries held for the folder CRC never reach the disk.
  for (Held& h : held_) {
    if (h.out) {
      take_back_progress(*h.out);
      discard_output(std::move(*h.out));
    }
  }
  held_.clear();
  held_bytes_ = 0;
  CoreError e = outcome == Outcome::Failed && error ? std::move(*error)
                                                    : CoreError::raw_io(IoError::invalid_data("checksum mismatch"));
  return entry_error(std::move(e), name, encrypted_);
}

}  // namespace quelva
