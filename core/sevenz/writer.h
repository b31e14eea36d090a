// The folder writer: one decoded 7z folder stream, cut into its entries.
//
// A folder decodes to the data of its entries back to back. FolderWriter
// takes that stream in pieces of any size, cuts it at the entry sizes,
// checks each entry's CRC-32 (and the folder's), and hands each entry to
// the Sink: entries up to 8 MiB are gathered in memory and written whole in
// the background, larger ones are streamed to their file as they come,
// unselected ones are only checked.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/sevenz/header.h"
#include "core/sink.h"
#include "core/sink_positional.h"

namespace quelva {

class FolderWriter {
 public:
  enum class Outcome : uint8_t { Ok, NoMoreEntries, ChecksumMismatch, Failed };

  FolderWriter(const Sink& sink, std::vector<const SevenzEntry*> entries, std::optional<uint32_t> folder_crc,
               bool encrypted);

  // Begins and finishes the leading entries of size 0.
  Outcome start();
  // The next decoded bytes.
  Outcome write(const uint8_t* data, size_t n);
  // After the last byte: every entry finished and the folder CRC right.
  bool complete() const;
  // Hands the entries held for the folder CRC to the Sink (after complete()).
  Outcome commit();
  // The error of a failed folder (abandons the entry in progress).
  CoreError fail(Outcome outcome);

  // Positional writing, for a folder that is one selected entry streamed to
  // its file (above kSevenzStreamAbove, or any size in a test run; not a
  // link): pieces decoded in parallel are written at their offsets by the
  // threads that decoded them, instead of in order through write().
  bool positional_possible() const;
  // Opens the entry's output and reserves its space (instead of start()).
  Outcome begin_positional();
  // data[0, n) at `offset` of the entry; from several threads at once, each
  // range once. False: the output has stopped (a cancel, a failed write).
  bool write_at(uint64_t offset, const uint8_t* data, size_t n);
  // After the last write_at: `total` bytes were decoded with CRC-32 `crc`.
  // Checks size and CRCs and finishes the file (a commit, no complete()).
  Outcome finish_positional(uint64_t total, uint32_t crc);

  // The Sink error of an outcome Failed.
  std::optional<CoreError> error;

 private:
  Outcome begin_next();
  Outcome finish_current();
  Outcome release(size_t entry, std::optional<OutputFile> out, std::vector<uint8_t> data);

  // Entries finished but held back until the folder CRC is known, so that a
  // folder whose CRC fails leaves none of its files behind: when the folder
  // has a CRC and more than one entry (or an entry without a CRC of its own).
  struct Held {
    size_t entry;
    std::optional<OutputFile> out;  // a streamed entry, still open
    std::vector<uint8_t> data;      // a buffered one
  };
  bool hold_ = false;
  std::vector<Held> held_;
  uint64_t held_bytes_ = 0;

  enum class State : uint8_t { NoFile, Streamed, Buffered, Discarded };
  const Sink& sink_;
  std::vector<const SevenzEntry*> entries_;
  size_t index_ = 0;
  uint64_t left_ = 0;
  State state_ = State::NoFile;
  std::optional<OutputFile> out_;
  std::unique_ptr<PositionalOutput> positional_;
  std::vector<uint8_t> buf_;
  size_t buf_pos_ = 0;
  uint32_t file_crc_ = 0;
  std::optional<uint32_t> want_folder_crc_;
  uint32_t folder_crc_ = 0;
  bool encrypted_;
};

// Held entries beyond these bounds are released early (their folder CRC is
// then checked after they reached the Sink).
inline constexpr uint64_t kSevenzHoldBytes = 64u << 20;
inline constexpr size_t kSevenzHoldStreams = 8;

// Entries above this size are streamed; up to it they are buffered.
inline constexpr uint64_t kSevenzStreamAbove = 8u << 20;

}  // namespace quelva
