// Where the parallel RAR 5 engine's output goes.
//
// The engine never creates files: its drain thread hands every decoded byte
// of every engine file to one EntryWriter, in order, file by file:
//
//   begin(i)  write(bytes)...  end(i)
//
// with at most one file open, and end(i) only after the file's checksum
// matched. RarEntryWriter turns these calls into Sink operations: a file of
// at most kWholeFileLimit bytes is collected in one buffer of exactly its
// size and written whole by the Sink's writer pool; a larger one is
// streamed from the calling thread.
//
// It also keeps the list of files this engine run created, so that a run
// that has to give its files back to the UnRAR path can remove them first.
// Only files that did not exist before are listed: a file the user had is
// never removed, even when the conflict policy replaced it (its new bytes
// passed their check, and the UnRAR path meets it like any existing file).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/error.h"
#include "core/rar5/mod.h"
#include "core/sink.h"

namespace quelva {

namespace fs = std::filesystem;

class EntryWriter {
 public:
  virtual ~EntryWriter() = default;
  // Starts engine file `index`.
  virtual Status begin(uint64_t index) = 0;
  // The next bytes of the open file.
  virtual Status write(const uint8_t* data, size_t size) = 0;
  // Finishes engine file `index` (its checksum has matched).
  virtual Status end(uint64_t index) = 0;
};

// Files above this size are streamed; up to it they are written whole.
inline constexpr uint64_t kEngineWholeFileLimit = kWholeFileLimit;

class RarEntryWriter final : public EntryWriter {
 public:
  // `files`: the engine file list; indices of the calls refer to it.
  RarEntryWriter(const Sink& sink, const std::vector<const Rar5File*>& files);
  ~RarEntryWriter() override;
  RarEntryWriter(const RarEntryWriter&) = delete;
  RarEntryWriter& operator=(const RarEntryWriter&) = delete;

  Status begin(uint64_t index) override;
  Status write(const uint8_t* data, size_t size) override;
  Status end(uint64_t index) override;

  // The files this run created, in the order they were completed; waits
  // for the Sink's background writes first (they create the buffered ones).
  std::vector<fs::path> outputs() const;
  // Whether a file is open (the run stopped in the middle of it).
  bool has_open_entry() const { return !std::holds_alternative<std::monostate>(open_); }
  // Drops a file left open: a streamed file's counted bytes are taken back
  // out of the progress and its partial file removed; a buffer is freed.
  void clean_open_entry();
  // Waits until the Sink has no background write pending, then removes
  // every listed file (errors ignored) and empties the list.
  void remove_outputs();

 private:
  const Rar5File& file(uint64_t index) const;

  const Sink& sink_;
  const std::vector<const Rar5File*>& files_;
  // A whole-file buffer of exactly the file's size, and how much is filled.
  struct Whole {
    std::vector<uint8_t> bytes;
    size_t filled = 0;
  };
  std::variant<std::monostate, OutputFile, Whole> open_;
  // Streamed files are added by end(), buffered ones by their background job.
  std::shared_ptr<CreatedFiles> created_;
};

}  // namespace quelva
