// Branch converters, the Delta filter and the four-stream BCJ2 decoder.
//
// Executable code compresses better when the relative targets of its
// branches and calls are stored as absolute addresses: a call to the same
// function then looks the same wherever it sits. The encoder rewrote every
// recognised branch that way; the decoders here turn the addresses back
// into relative ones. Each kind knows its own instruction shapes (x86
// E8/E9 calls and jumps, ARM BL, Thumb BL pairs, ARM64 BL and ADRP,
// PowerPC B, SPARC CALL, IA-64 bundles, RISC-V JAL and AUIPC pairs). Delta
// is the simplest filter of all: each byte was stored as its difference to
// the byte `distance` places before it.
//
// bcj_convert is the kernel: it converts, in place, the longest prefix of a
// buffer that it can decide with the bytes given and tells how long it is;
// the rest (an instruction cut by the end of the buffer) must be passed
// again with the bytes that follow. BcjFilterReader applies a kernel to the
// output of another reader; Bcj2Reader merges the four BCJ2 streams.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/reader.h"

namespace quelva {

enum class BcjKind : uint8_t { X86 = 0, Arm, ArmThumb, Arm64, PowerPc, Sparc, Ia64, RiscV, Delta };

// The state of one kernel over one stream.
struct BcjState {
  BcjKind kind = BcjKind::X86;
  uint32_t position = 0;  // stream offset of the next byte to convert (wraps)
  // x86: which of the last bytes were E8/E9 candidates, and where the last
  // candidate was.
  uint32_t x86_mask = 0;
  uint32_t x86_prev = 0xFFFFFFFBu;
  // Delta: the distance (1..256) and the last 256 output bytes.
  uint32_t delta_distance = 1;
  std::array<uint8_t, 256> delta_history{};
  uint8_t delta_index = 0;

  static BcjState make(BcjKind kind, uint32_t delta_distance = 1) {
    BcjState s;
    s.kind = kind;
    s.delta_distance = delta_distance;
    return s;
  }
};

// Converts buf[0, n) in place as far as it can and returns how many leading
// bytes are final; the position advances by that count. Bytes from the
// returned count on are unchanged and must come again in the next call,
// in front of the following bytes.
size_t bcj_convert(BcjState& state, uint8_t* buf, size_t n);

// A kernel over the output of `inner`. The last bytes of the stream that
// form no complete instruction come out unconverted. Reads of 1 byte or of
// 64 KiB give the same output.
class BcjFilterReader final : public ByteReader {
 public:
  BcjFilterReader(std::unique_ptr<ByteReader> inner, BcjState state)
      : inner_(std::move(inner)), state_(state) {}
  IoResult<size_t> read(uint8_t* buf, size_t n) override;

 private:
  std::unique_ptr<ByteReader> inner_;
  BcjState state_;
  std::vector<uint8_t> work_;  // converted bytes [0, ready_end), then the kept tail
  size_t ready_pos_ = 0;
  size_t ready_end_ = 0;
  bool ended_ = false;
};

// The BCJ2 decoder over its four inputs: the main code, the CALL targets,
// the JMP/Jcc targets (both big-endian absolute addresses) and the range
// coded bits that say which candidate opcodes had their target moved out.
class Bcj2Reader final : public ByteReader {
 public:
  Bcj2Reader(std::unique_ptr<ByteReader> main, std::unique_ptr<ByteReader> call, std::unique_ptr<ByteReader> jump,
             std::unique_ptr<ByteReader> selector);
  IoResult<size_t> read(uint8_t* buf, size_t n) override;

 private:
  // One input with its own buffer.
  struct Input {
    std::unique_ptr<ByteReader> reader;
    std::vector<uint8_t> buf;
    size_t pos = 0, len = 0;
    // Exactly n bytes (n <= 4); a short input is "unexpected end of file".
    IoResult<void> take(uint8_t* out, size_t n);
  };
  IoResult<uint32_t> take_be32(Input& in);

  Input main_, call_, jump_, selector_;
  uint32_t range_ = 0xFFFFFFFFu;
  uint32_t code_ = 0;
  bool started_ = false;
  std::array<uint16_t, 258> probs_;
  uint8_t prev_ = 0;
  uint32_t out_pos_ = 0;
  uint32_t pending_ = 0;
  unsigned pending_done_ = 4;  // bytes of `pending_` produced; 4: none pending
};

}  // namespace quelva
