// ByteReader: the one interface of every byte stream in the engine:
// decryptors, decompressors, filters, checksum checks, archive sources.
// A reader that wraps another owns it (std::unique_ptr), so releasing the top
// of a chain releases the whole chain.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/io_error.h"

namespace quelva {

// Bytes a reader lends out of its own memory instead of copying them:
// valid for as long as `owner` (or a copy of it) is held, from any thread.
struct LentBytes {
  std::shared_ptr<const void> owner;
  const uint8_t* data = nullptr;
  size_t size = 0;
};

class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Reads at most `n` bytes into `buf`. Returns 0 only at the end of the data
  // (or when n is 0). Decoders report damage as IoKind::InvalidData.
  virtual IoResult<size_t> read(uint8_t* buf, size_t n) = 0;
  // True when a read is a plain copy out of memory: a consumer then gains
  // nothing from buffering it and reads straight into its own buffer.
  virtual bool reads_from_memory() const { return false; }
  // Whether lend() works: the reader's bytes are in memory it can share.
  virtual bool can_lend() const { return false; }
  // Like read(), but the next at most `n` bytes are lent instead of copied
  // (fewer when the reader's memory ends sooner; size 0 at the end of the
  // data). Only when can_lend().
  virtual IoResult<LentBytes> lend(size_t n) {
    return IoError::with_message(IoKind::Unsupported, "this reader does not lend its bytes");
  }
};

// Reads exactly n bytes; an early end is "failed to fill whole buffer".
IoResult<void> read_exact(ByteReader& r, uint8_t* buf, size_t n);

// A reader over bytes in memory that it does not own.
class MemoryReader final : public ByteReader {
 public:
  MemoryReader(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}
  IoResult<size_t> read(uint8_t* buf, size_t n) override;
  bool reads_from_memory() const override { return true; }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

}  // namespace quelva
