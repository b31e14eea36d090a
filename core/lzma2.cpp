// LZMA2 chunk decoding and the two streaming LZMA readers.
//
// LZMA2 chunk headers (numbers big-endian):
//   0x00                end of stream
//   0x01 / 0x02         stored chunk with / without dictionary reset;
//                       2 bytes: size - 1
//   0x80..0xFF          LZMA chunk; bits 5-6 say what is reset (0: nothing,
//                       1: state, 2: state + new properties, 3: everything
//                       including the dictionary); bits 0-4 are bits 16-20
//                       of unpacked size - 1, then 2 bytes of unpacked
//                       size - 1, 2 bytes of packed size - 1 and, from 0xC0
//                       on, the properties byte.
#include <algorithm>
#include <cstring>
#include <new>

#include "core/lzma.h"

namespace quelva {

namespace {

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kReaderInput = kMiB;     // LzmaReader input buffer (plus kLzmaPad)
constexpr uint64_t kReaderStep = 4 * kMiB;  // LzmaReader output per step
constexpr uint64_t kLzma2Step = 8 * kMiB;   // Lzma2Reader window step
constexpr size_t kMaxChunk = 6 + 65536;     // largest LZMA2 chunk (header + payload)

uint32_t be16(const uint8_t* p) { return (uint32_t{p[0]} << 8) | p[1]; }

// Compacts for `need` bytes and confirms the room is really there: a window
// built smaller than the sizing rule must fail cleanly, not overrun.
bool make_room(LzmaWindow& w, uint64_t need) {
  window_compact(w, need);
  return w.capacity - w.pos >= need + kLzmaWindowSlack;
}

}  // namespace

Lzma2ChunkResult decode_lzma2_chunk(Lzma2Decoder& dec, std::span<const uint8_t> input, LzmaWindow& w) {
  constexpr Lzma2ChunkResult kCorrupt{Lzma2ChunkResult::Corrupt, 0};
  if (input.empty()) return kCorrupt;
  const uint8_t control = input[0];
  if (control == 0x00) return {Lzma2ChunkResult::EndOfStream, 0};

  if (control == 0x01 || control == 0x02) {
    if (input.size() < 3) return kCorrupt;
    const uint64_t size = be16(&input[1]) + 1;
    if (input.size() < 3 + size) return kCorrupt;
    if (!make_room(w, size)) return kCorrupt;
    if (control == 0x01) w.reset_dictionary();
    std::memcpy(w.buf.get() + w.pos, &input[3], size);
    w.pos += size;
    return {Lzma2ChunkResult::Decoded, size + 3};
  }
  if (control < 0x80 || input.size() < 5) return kCorrupt;

  if (control >= 0xC0) {
    if (input.size() < 6) return kCorrupt;
    auto props = lzma_props_from_byte(input[5]);
    if (!props) return kCorrupt;
    dec.props_known = true;
    dec.props = *props;
  } else if (!dec.props_known) {
    return kCorrupt;
  }
  // LZMA2 limits the literal table: lc + lp <= 4.
  if (dec.props.lc + dec.props.lp > 4) return kCorrupt;

  const uint64_t unpacked = (uint64_t{control & 0x1Fu} << 16) + be16(&input[1]) + 1;
  const uint64_t packed = be16(&input[3]) + 1;
  const uint64_t header = control >= 0xC0 ? 6 : 5;
  if (!make_room(w, unpacked)) return kCorrupt;
  if (control >= 0xE0) w.reset_dictionary();

  if (!dec.lzma) {
    dec.lzma = LzmaDecoder::create(dec.props);
    if (!dec.lzma) return kCorrupt;  // a table of at most 24 KiB: the heap is exhausted
  } else if (control & 0x60) {
    if (!dec.lzma->reset(dec.props)) return kCorrupt;
  }

  // Decode in place when kLzmaPad bytes follow the chunk, else from a copy
  // with zeros behind it.
  std::span<const uint8_t> data;
  if (input.size() < header + packed + kLzmaPad) {
    if (input.size() < header + packed) return kCorrupt;
    try {
      dec.scratch.assign(input.begin() + header, input.begin() + header + packed);
      dec.scratch.resize(packed + kLzmaPad, 0);
    } catch (const std::bad_alloc&) {
      return kCorrupt;
    }
    data = dec.scratch;
  } else {
    data = input.subspan(header);
  }

  auto rc = start_range_decoder(data.first(packed));
  if (!rc) return kCorrupt;
  const uint64_t end = w.pos + unpacked;
  const LzmaRunOutcome outcome = lzma_decode_run(*dec.lzma, *rc, data, packed, w, end, true);
  // A pending normalisation would still take one byte.
  const uint64_t used = rc->pos + (rc->range < (1u << 24) ? 1 : 0);
  if (outcome != LzmaRunOutcome::Stopped || used > packed || w.pos != end) return kCorrupt;
  return {Lzma2ChunkResult::Decoded, header + packed};
}

// ---------------------------------------------------------------- LzmaReader

IoResult<std::unique_ptr<LzmaReader>> new_lzma_reader(std::unique_ptr<ByteReader> inner,
                                                      std::span<const uint8_t> props, uint64_t expected_size) {
  if (props.size() != 5) return lzma_damaged();
  auto lzma_props = lzma_props_from_byte(props[0]);
  if (!lzma_props) return lzma_damaged();
  const uint64_t dict = uint64_t{props[1]} | (uint64_t{props[2]} << 8) | (uint64_t{props[3]} << 16) |
                        (uint64_t{props[4]} << 24);
  // The window never needs more history than the stream has output.
  const uint64_t rounded = dict < 4096 ? 4096 : round_up_4k(std::min(dict, std::max<uint64_t>(expected_size, 4096)));

  QV_TRY_ASSIGN(LzmaWindow w, LzmaWindow::create(rounded + kReaderStep + kLzmaWindowExtra, rounded));
  auto dec = LzmaDecoder::create(*lzma_props);
  if (!dec) return lzma_out_of_memory();
  try {
    return std::unique_ptr<LzmaReader>(new LzmaReader(std::move(inner), std::move(*dec), std::move(w), expected_size));
  } catch (const std::bad_alloc&) {
    return lzma_out_of_memory();
  }
}

LzmaReader::LzmaReader(std::unique_ptr<ByteReader> inner, LzmaDecoder dec, LzmaWindow w, uint64_t expected)
    : inner_(std::move(inner)),
      dec_(std::move(dec)),
      w_(std::move(w)),
      in_(kReaderInput + kLzmaPad),
      expected_(expected) {}

// Moves the unconsumed input to the front, tops the buffer up to 1 MiB and
// zero-fills behind the data (the decoder's padding).
IoResult<void> LzmaReader::refill(uint64_t consumed) {
  std::memmove(in_.data(), in_.data() + consumed, filled_ - consumed);
  filled_ -= consumed;
  while (filled_ < kReaderInput && !input_at_end_) {
    QV_TRY_ASSIGN(size_t got, inner_->read(in_.data() + filled_, kReaderInput - filled_));
    if (got == 0) input_at_end_ = true;
    filled_ += got;
  }
  std::memset(in_.data() + filled_, 0, in_.size() - filled_);
  rc_.pos = 0;
  return {};
}

// Decodes up to 4 MiB more output into the window.
IoResult<void> LzmaReader::decode_step() {
  if (!rc_started_) {
    QV_TRY(refill(0));
    auto rc = start_range_decoder(std::span<const uint8_t>(in_.data(), filled_));
    if (!rc) return lzma_damaged();
    rc_ = *rc;
    rc_started_ = true;
  }
  w_.flushed = w_.pos;
  const uint64_t step = std::min(expected_ - (w_.base + w_.pos), kReaderStep);
  window_compact(w_, step);
  const uint64_t target = w_.pos + step;
  read_pos_ = w_.pos;

  const std::span<const uint8_t> input(in_.data(), in_.size());
  while (w_.pos < target) {
    uint64_t limit;
    if (!input_at_end_) {
      limit = filled_ >= kLzmaPad ? filled_ - kLzmaPad : 0;
      if (rc_.pos > limit) {
        QV_TRY(refill(rc_.pos));
        continue;
      }
    } else {
      limit = filled_;
      if (rc_.pos > filled_) return lzma_damaged();  // ran out before the expected size
    }
    switch (lzma_decode_run(dec_, rc_, input, limit, w_, target, false)) {
      case LzmaRunOutcome::Corrupt:
        return lzma_damaged();
      case LzmaRunOutcome::EndMarker:
        expected_ = w_.base + w_.pos;  // the stream ends at the marker
        return {};
      case LzmaRunOutcome::Stopped:
        break;
    }
  }
  return {};
}

IoResult<size_t> LzmaReader::read(uint8_t* buf, size_t n) {
  if (error_) return *error_;
  auto available = [&](uint64_t& want) {
    const uint64_t produced = w_.base + read_pos_;
    want = std::min<uint64_t>(n, expected_ > produced ? expected_ - produced : 0);
    return std::min(w_.pos - read_pos_, want);
  };
  uint64_t want;
  uint64_t count = available(want);
  while (count == 0) {
    if (want == 0 || finished_) return size_t{0};
    if (w_.base + w_.pos < expected_) {
      auto r = decode_step();
      if (!r) {
        error_ = r.error();
        return std::move(r).error();
      }
      finished_ = false;
    } else {
      finished_ = true;
    }
    count = available(want);
  }
  std::memcpy(buf, w_.buf.get() + read_pos_, count);
  read_pos_ += count;
  return static_cast<size_t>(count);
}

// ---------------------------------------------------------------- Lzma2Reader

IoResult<std::unique_ptr<Lzma2Reader>> new_lzma2_reader(std::unique_ptr<ByteReader> inner, uint32_t dict_size) {
  const uint64_t rounded = round_up_4k(dict_size);
  QV_TRY_ASSIGN(LzmaWindow w, LzmaWindow::create(rounded + kLzma2Step + kLzmaWindowExtra, rounded));
  try {
    return std::unique_ptr<Lzma2Reader>(new Lzma2Reader(std::move(inner), std::move(w)));
  } catch (const std::bad_alloc&) {
    return lzma_out_of_memory();
  }
}

Lzma2Reader::Lzma2Reader(std::unique_ptr<ByteReader> inner, LzmaWindow w)
    : w_(std::move(w)), chunk_(kMaxChunk), inner_(std::move(inner)) {}

// Reads one chunk from the inner reader and decodes it into the window.
IoResult<void> Lzma2Reader::next_chunk() {
  uint8_t* const c = chunk_.data();
  QV_TRY_ASSIGN(size_t got, inner_->read(c, 1));
  if (got == 0 || c[0] == 0x00) {  // the end byte is optional at the end of input
    finished_ = true;
    return {};
  }
  const size_t header = lzma2_header_size(c[0]);
  if (header == 0) return lzma_damaged();
  QV_TRY(read_exact(*inner_, c + 1, header - 1));
  const size_t length = header == 3 ? be16(c + 1) + 1 + 3 : header + be16(c + 3) + 1;
  QV_TRY(read_exact(*inner_, c + header, length - header));

  w_.flushed = w_.pos;
  const uint64_t old_pos = w_.pos;
  const uint64_t old_base = w_.base;
  if (decode_lzma2_chunk(dec_, std::span<const uint8_t>(c, length), w_).kind != Lzma2ChunkResult::Decoded)
    return lzma_damaged();
  read_pos_ = old_pos + old_base - w_.base;  // follow a compaction
  return {};
}

IoResult<size_t> Lzma2Reader::read(uint8_t* buf, size_t n) {
  if (error_) return *error_;
  if (n == 0) return size_t{0};
  while (w_.pos == read_pos_) {
    if (finished_) return size_t{0};
    auto r = next_chunk();
    if (!r) {
      error_ = r.error();
      return std::move(r).error();
    }
  }
  const size_t count = static_cast<size_t>(std::min<uint64_t>(w_.pos - read_pos_, n));
  std::memcpy(buf, w_.buf.get() + read_pos_, count);
  read_pos_ += count;
  return count;
}

}  // namespace quelva
