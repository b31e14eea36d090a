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
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/sevenz/header.h"
#include "core/sink.h"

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
  // The error of a failed folder (abandons the entry in progress).
  CoreError fail(Outcome outcome);

  // The Sink error of an outcome Failed.
  std::optional<CoreError> error;

 private:
  Outcome begin_next();
  Outcome finish_current();

  enum class State : uint8_t { NoFile, Streamed, Buffered, Discarded };
  const Sink& sink_;
  std::vector<const SevenzEntry*> entries_;
  size_t index_ = 0;
  uint64_t left_ = 0;
  State state_ = State::NoFile;
  std::optional<OutputFile> out_;
  std::vector<uint8_t> buf_;
  size_t buf_pos_ = 0;
  uint32_t file_crc_ = 0;
  std::optional<uint32_t> want_folder_crc_;
  uint32_t folder_crc_ = 0;
  bool encrypted_;
};

// Entries above this size are streamed; up to it they are buffered.
inline constexpr uint64_t kSevenzStreamAbove = 8u << 20;

}  // namespace quelva
