// Whole-stream decoding for the 7z fast path and parallel LZMA2 segments.
#include "core/lzma_stream.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "core/lzma.h"
#include "core/os/os.h"
#include "core/whole.h"

namespace quelva {

namespace {

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kSerialStep = 8 * kMiB;   // output between sink calls
constexpr uint64_t kSegmentExtra = 1 * kMiB;  // segment windows never compact
constexpr uint64_t kPiece = 1 * kMiB;         // sink pieces of the positional path
// The longest chunk: a 6-byte header plus the largest packed size, since the 16-bit field holds
// the size minus one (FF FF means 65536). The positional path allocates its chunk buffer once at
// this size and never grows it.
constexpr size_t kMaxChunk = 6 + 65536;

uint32_t be16(const uint8_t* p) { return (uint32_t{p[0]} << 8) | p[1]; }

LzmaStreamResult no_memory() { return LzmaStreamResult::failed(CoreError::raw_io(lzma_out_of_memory())); }

// A read failure: invalid data is a damaged stream, anything else passes on.
LzmaStreamResult read_failure(IoError e) {
  if (e.kind() == IoKind::InvalidData) return LzmaStreamResult::corrupt();
  return LzmaStreamResult::failed(CoreError::raw_io(std::move(e)));
}

// Hands window bytes [flushed, pos) to the sink, at most `limit` in total
// (the LZMA path cuts a match that ran past the expected size), in pieces
// of at most `piece` bytes.
Result<void, CoreError> hand_out(LzmaWindow& w, const ByteSink& sink, uint64_t& total, uint64_t limit,
                                 uint64_t piece = UINT64_MAX) {
  while (w.flushed < w.pos && total < limit) {
    // The smallest of three amounts: what the window still holds, what the limit still allows, and
    // one piece. With 25 bytes pending, total 90 and limit 100, n is 10.
    const uint64_t n = std::min({w.pos - w.flushed, limit - total, piece});
    // On a sink failure `flushed` and `total` stay where they were, so total counts only bytes the
    // sink accepted.
    QV_TRY(sink(std::span<const uint8_t>(w.buf.get() + w.flushed, n)));
    w.flushed += n;
    total += n;
  }
  // Bytes beyond the limit are dropped here by marking them flushed (the other 15 in the example
  // above), so they are not offered again.
  w.flushed = w.pos;
  return {};
}

IoResult<LzmaWindow> lzma2_window(uint64_t dict_size, uint64_t expected_size) {
  // A match cannot reach back further than the output produced so far, so a small stream needs no
  // full dictionary: with a 64 MiB dictionary and 1,000,000 bytes expected, the expected size
  // decides the window.
  const uint64_t dict = round_up_4k(std::min(dict_size, expected_size));
  return LzmaWindow::create(dict + kSerialStep + kLzmaWindowExtra, dict);
}

// LZMA2 from positional reads, one chunk at a time.
LzmaStreamResult decode_lzma2_positional(const StreamSource& src, uint64_t dict_size, uint64_t expected_size,
                                         const ByteSink& sink) {
  auto window = lzma2_window(dict_size, expected_size);
  if (!window) return no_memory();
  LzmaWindow& w = *window;
  Lzma2Decoder dec;
  std::vector<uint8_t> chunk;
  try {
    chunk.resize(kMaxChunk);
  } catch (const std::bad_alloc&) {
    return no_memory();
  }
  uint64_t total = 0, off = 0;
  for (;;) {
    // Sits at the top of the loop so that the window is flushed before each further chunk is
    // decoded, and so that the last chunk has reached the sink before either break below.
    if (auto r = hand_out(w, sink, total, UINT64_MAX, kPiece); !r) return LzmaStreamResult::failed(r.error());
    if (off >= src.length) break;  // the end byte is optional
    // Each chunk takes three reads, because the control byte tells the header length and the
    // header tells the chunk length. Reading a fixed 6 bytes could run past the end of the source,
    // which is an error for read_at.
    if (auto r = src.read_at(off, std::span<uint8_t>(chunk.data(), 1)); !r) return read_failure(r.error());
    if (chunk[0] == 0x00) break;
    const size_t header = lzma2_header_size(chunk[0]);
    if (header == 0) return LzmaStreamResult::corrupt();
    if (auto r = src.read_at(off + 1, std::span<uint8_t>(chunk.data() + 1, header - 1)); !r)
      return read_failure(r.error());
    // Size fields hold the size minus one. A 3-byte header belongs to an uncompressed chunk: 01 00
    // 09 gives 9 + 1 + 3 = 13 bytes in all. Longer headers keep the packed size in bytes 3 and 4,
    // behind the low bits of the unpacked size.
    const size_t length = header == 3 ? be16(&chunk[1]) + 1 + 3 : header + be16(&chunk[3]) + 1;
    if (auto r = src.read_at(off + header, std::span<uint8_t>(chunk.data() + header, length - header)); !r)
      return read_failure(r.error());
    // The end byte was handled above, so a result other than Decoded means damage here.
    if (decode_lzma2_chunk(dec, std::span<const uint8_t>(chunk.data(), length), w).kind !=
        Lzma2ChunkResult::Decoded)
      return LzmaStreamResult::corrupt();
    off += length;
  }
  return LzmaStreamResult::done(total);
}

// LZMA2 in memory, decoded in place.
LzmaStreamResult decode_lzma2_memory(std::span<const uint8_t> input, uint64_t dict_size, uint64_t expected_size,
                                     const ByteSink& sink) {
  auto window = lzma2_window(dict_size, expected_size);
  if (!window) return no_memory();
  LzmaWindow& w = *window;
  Lzma2Decoder dec;
  uint64_t total = 0, off = 0;
  // Input that runs out without an end byte is accepted, as in the positional path.
  while (off < input.size()) {
    if (auto r = hand_out(w, sink, total, UINT64_MAX); !r) return LzmaStreamResult::failed(r.error());
    const auto chunk = decode_lzma2_chunk(dec, input.subspan(off), w);
    if (chunk.kind == Lzma2ChunkResult::Corrupt) return LzmaStreamResult::corrupt();
    if (chunk.kind == Lzma2ChunkResult::EndOfStream) break;
    off += chunk.consumed;
  }
  // The loop flushes before it decodes, so when the input ends without an end byte the last chunk
  // is still in the window. After an end byte nothing is left and this does nothing.
  if (auto r = hand_out(w, sink, total, UINT64_MAX); !r) return LzmaStreamResult::failed(r.error());
  return LzmaStreamResult::done(total);
}

// Raw LZMA in memory: decoded in place up to 64 bytes before the end of the
// input, the rest from a copy with zeros behind it.
LzmaStreamResult decode_lzma_memory(std::span<const uint8_t> input, const std::vector<uint8_t>& props,
                                    uint64_t expected_size, const ByteSink& sink) {
  if (props.size() != 5) return LzmaStreamResult::corrupt();
  auto lzma_props = lzma_props_from_byte(props[0]);
  if (!lzma_props) return LzmaStreamResult::corrupt();
  // Little-endian: the bytes 00 00 00 04 after the first property byte give 4 << 24, a dictionary
  // of 64 MiB.
  const uint64_t dict = uint64_t{props[1]} | (uint64_t{props[2]} << 8) | (uint64_t{props[3]} << 16) |
                        (uint64_t{props[4]} << 24);
  // The dictionary is cut to the expected size but never goes below 4096, whether the stream
  // declares less or the output is tiny or empty.
  const uint64_t rounded =
      dict < 4096 ? 4096 : round_up_4k(std::min(dict, std::max<uint64_t>(expected_size, 4096)));
  auto window = LzmaWindow::create(rounded + kSerialStep + kLzmaWindowExtra, rounded);
  if (!window) return no_memory();
  LzmaWindow& w = *window;
  auto dec = LzmaDecoder::create(*lzma_props);
  if (!dec) return no_memory();
  // Runs before the check for empty output, so a stream of expected size 0 still has to begin with
  // a valid range coder header.
  auto rc = start_range_decoder(input);
  if (!rc) return LzmaStreamResult::corrupt();
  if (expected_size == 0) return LzmaStreamResult::done(0);

  // Up to this input position the decoder may run on the caller's bytes without a bounds problem
  // at the end. An input of 1000 bytes gives 936 with a pad of 64; an input shorter than the pad
  // gives 0, and the copy then holds all of it.
  const uint64_t fast_limit = input.size() >= kLzmaPad ? input.size() - kLzmaPad : 0;
  std::vector<uint8_t> tail;  // the input from fast_limit on, then kLzmaPad zeros
  uint64_t total = 0;
  bool ended = false;
  // `base + pos` is the position in the whole output, while `pos` alone is an index into the
  // window. An expected size of 20 MiB takes steps of about 8, 8 and 4 MiB.
  while (!ended && w.base + w.pos < expected_size) {
    const uint64_t step = std::min(expected_size - (w.base + w.pos), kSerialStep);
    // Has to come before window_compact, which makes room by giving up old window bytes; those
    // must have reached the sink first.
    if (auto r = hand_out(w, sink, total, expected_size); !r) return LzmaStreamResult::failed(r.error());
    window_compact(w, step);
    // Computed after the compaction, since that can change `pos`. A match may carry `pos` a little
    // past the target; the next step is then shorter, and hand_out cuts whatever exceeds the
    // expected size.
    const uint64_t target = w.pos + step;
    while (w.pos < target) {
      LzmaRunOutcome outcome;
      // Once the tail exists, decoding stays on it: `rc->pos` is then an offset into the tail and
      // may no longer be compared with fast_limit.
      if (tail.empty() && rc->pos <= fast_limit) {
        outcome = lzma_decode_run(*dec, *rc, input, fast_limit, w, target, false);
      } else {
        if (tail.empty()) {
          try {
            tail.assign(input.begin() + fast_limit, input.end());
            tail.resize(tail.size() + kLzmaPad, 0);
          } catch (const std::bad_alloc&) {
            return no_memory();
          }
          // Rebases the read position from the input to the tail: with a fast_limit of 936,
          // position 940 becomes 4. Done only when the tail is created; a second subtraction would
          // lose the position.
          rc->pos -= fast_limit;
        }
        const uint64_t tail_len = tail.size() - kLzmaPad;
        // tail_len counts the real input bytes only. A position beyond it means the decoder has
        // consumed padding zeros, so the stream was cut short.
        if (rc->pos > tail_len) return LzmaStreamResult::corrupt();
        outcome = lzma_decode_run(*dec, *rc, tail, tail_len, w, target, false);
        if (outcome == LzmaRunOutcome::Stopped && w.pos < target) return LzmaStreamResult::corrupt();  // used up
      }
      if (outcome == LzmaRunOutcome::Corrupt) return LzmaStreamResult::corrupt();
      // An end marker before the expected size is no error: the result is Done with the smaller
      // total, and the caller has to compare.
      if (outcome == LzmaRunOutcome::EndMarker) {
        ended = true;
        break;
      }
    }
  }
  if (auto r = hand_out(w, sink, total, expected_size); !r) return LzmaStreamResult::failed(r.error());
  return LzmaStreamResult::done(total);
}

// ---------------------------------------------------------------- segments

struct SegmentOutput {
  // The whole window buffer of the segment, larger than its output; only the first `size` bytes
  // are decoded data.
  std::unique_ptr<uint8_t[]> data;
  uint64_t size = 0;
};

// Takes the next decoded bytes of a segment (see SegmentHook): their offset
// within the segment and the bytes. False stops the segment.
using PieceFn = std::function<bool(uint64_t offset, std::span<const uint8_t> bytes)>;

// Decoded bytes go to a PieceFn in pieces of about this size while the
// segment decodes, so that writing them overlaps the decoding of the rest.
constexpr uint64_t kHookPiece = 4 * kMiB;

// Decodes one segment into a window that holds all of it; nothing when
// reading or decoding fails, or when `piece` (if given) refused bytes
// (then `refused` is set).
std::optional<SegmentOutput> decode_segment(const Lzma2Segment& seg, const FetchSegment& fetch,
                                            const PieceFn* piece = nullptr, bool* refused = nullptr) {
  auto bytes = fetch(seg.packed_start, seg.packed_end);
  if (!bytes) return std::nullopt;
  // The dictionary covers the complete segment, so every valid match distance stays within the
  // window.
  const uint64_t dict = round_up_4k(seg.unpacked);
  auto window = LzmaWindow::create(dict + kSegmentExtra + kLzmaWindowExtra, dict);
  if (!window) return std::nullopt;
  LzmaWindow& w = *window;
  Lzma2Decoder dec;
  if (seg.props_known) {
    auto props = lzma_props_from_byte(seg.props);
    if (!props) return std::nullopt;
    dec.props_known = true;
    dec.props = *props;
  }
  // The window never slides, so bytes below its position stay as they are
  // and can be handed out while later chunks decode.
  uint64_t handed = 0;
  auto hand = [&](uint64_t min_piece) {
    // Reports success without a call when there is no hook or too little is pending. Output beyond
    // the scanned size is withheld too; the size check after the loop then rejects the segment.
    if (!piece || w.pos - handed < min_piece || w.pos > seg.unpacked) return true;
    if (!(*piece)(handed, std::span<const uint8_t>(w.buf.get() + handed, w.pos - handed))) {
      *refused = true;
      return false;
    }
    handed = w.pos;
    return true;
  };
  const std::span<const uint8_t> in = bytes->bytes;
  uint64_t off = 0;
  while (off < in.size()) {
    // `handed` tracks what the hook has had; `flushed` is only moved along so that the window
    // counts no bytes as pending.
    w.flushed = w.pos;
    const auto chunk = decode_lzma2_chunk(dec, in.subspan(off), w);
    if (chunk.kind == Lzma2ChunkResult::Corrupt) return std::nullopt;
    if (chunk.kind == Lzma2ChunkResult::EndOfStream) break;
    off += chunk.consumed;
    // With chunks of 2 MiB, a segment of 9 MiB goes out as 4 and 4 MiB here and the last 1 MiB
    // after the loop.
    if (!hand(kHookPiece)) return std::nullopt;
  }
  // The output has to match the size found by the scan exactly. With a hook, earlier pieces may
  // already be out when this fails, so a hook's owner must not treat them as verified.
  if (w.base != 0 || w.pos != seg.unpacked) return std::nullopt;
  if (!hand(1)) return std::nullopt;
  return SegmentOutput{std::move(w.buf), seg.unpacked};
}

}  // namespace

uint64_t lzma_budget() {
  // Queried once per process. 2 GiB of memory is raised to the 512 MiB floor, 16 GiB gives 2 GiB,
  // and 64 GiB is held to the 4 GiB ceiling.
  static const uint64_t limit = [] {
    auto total = os::physical_memory();
    if (!total) return decode_budget_limit();
    return std::clamp<uint64_t>(*total / 8, 512 * kMiB, 4096 * kMiB);
  }();
  return limit;
}

std::optional<std::vector<Lzma2Segment>> scan_lzma2_segments(const ReadAt& read_at, uint64_t length) {
  if (length == 0) return std::nullopt;
  std::vector<Lzma2Segment> segs;
  bool props_known = false;
  uint8_t props = 0;
  uint64_t s = 0;
  while (s < length) {
    uint8_t h[6] = {};
    // Asks for the longest header whatever the chunk type; surplus bytes are payload and are
    // ignored. Near the end the read is shorter and the rest of `h` stays zero.
    if (!read_at(s, std::span<uint8_t>(h, std::min<uint64_t>(6, length - s)))) return std::nullopt;
    const uint8_t c = h[0];
    if (c == 0x00) {
      if (segs.empty()) return std::nullopt;
      segs.back().packed_end = s;
      return segs;
    }
    // These control bytes reset the dictionary, so nothing after them refers to earlier output.
    // The new segment records the properties in force before it, for a first LZMA chunk that
    // brings none of its own.
    if (c == 0x01 || c >= 0xE0) {
      if (!segs.empty()) segs.back().packed_end = s;
      segs.push_back({s, 0, 0, props_known, props});
    }
    uint64_t size;
    if (c >= 0x80) {
      if (segs.empty()) return std::nullopt;
      // The low five control bits are bits 16 to 20 of the unpacked size minus one: E1 00 00 gives
      // 65536 + 0 + 1 = 65537.
      segs.back().unpacked += (uint64_t{c & 0x1Fu} << 16) + be16(&h[1]) + 1;
      size = (c >= 0xC0 ? 6 : 5) + be16(&h[3]) + 1;
      if (c >= 0xC0) {
        props_known = true;
        props = h[5];
      }
    } else if (c == 0x01 || c == 0x02) {
      if (segs.empty()) return std::nullopt;
      segs.back().unpacked += be16(&h[1]) + 1;
      size = be16(&h[1]) + 1 + 3;
    } else {
      return std::nullopt;
    }
    // Skips the payload unread. A truncated last chunk can push `s` past `length`; the loop then
    // ends and the segment is closed at `length`, leaving the damage for the decoder to find.
    s += size;
  }
  // There is at least one segment here: length is not 0, and a first chunk without a dictionary
  // reset has already returned.
  segs.back().packed_end = length;
  return segs;
}

bool parallel_lzma2_eligible(unsigned threads, const std::vector<Lzma2Segment>& segments) {
  if (threads < 2 || segments.size() < 2) return false;
  // With a budget of 2 GiB, one segment above 512 MiB sends the whole stream down the serial path.
  const uint64_t max_segment = lzma_budget() >> 2;
  return std::all_of(segments.begin(), segments.end(), [&](const Lzma2Segment& s) { return s.unpacked <= max_segment; });
}

std::optional<std::vector<Lzma2Segment>> scan_lzma2_segments(const StreamSource& source) {
  if (!source.is_memory()) return scan_lzma2_segments(source.read_at, source.length);
  const std::span<const uint8_t> input = source.memory;
  const ReadAt read_at = [input](uint64_t offset, std::span<uint8_t> dst) -> IoResult<void> {
    // The first test keeps the subtraction from wrapping, and subtracting instead of adding keeps
    // a huge offset from overflowing.
    if (offset > input.size() || dst.size() > input.size() - offset) return IoError::unexpected_eof();
    std::memcpy(dst.data(), input.data() + offset, dst.size());
    return {};
  };
  return scan_lzma2_segments(read_at, input.size());
}

LzmaStreamResult decode_lzma2_parallel(const std::vector<Lzma2Segment>& segments, unsigned threads,
                                       const FetchSegment& fetch, const ByteSink& sink, const SegmentHooks* hooks) {
  const SegmentHook* hook = hooks ? &hooks->piece : nullptr;
  struct Slot {
    // Refused: the hook said stop.
    enum State : uint8_t { Pending, Failed, Refused, Ready } state = Pending;
    SegmentOutput out;
    // Budget still held for `out`. Whoever takes the slot must release it; 0 when nothing is held.
    uint64_t charged = 0;
  };
  MemoryBudget budget(lzma_budget());
  std::mutex next_mutex;  // taken before slots_mutex and the budget's lock
  size_t next = 0;
  std::mutex slots_mutex;
  std::condition_variable stored;
  std::vector<Slot> slots(segments.size());
  bool stop = false;
  // With a hook: each segment's pieces go to it at their stream offsets,
  // until the consumer has its result.
  std::vector<PieceFn> piece_of;
  if (hook) {
    uint64_t offset = 0;
    for (size_t i = 0; i < segments.size(); i++) {
      // Index and offset are captured by value because both change with each turn: segments of 10,
      // 20 and 5 MiB start at 0, 10 and 30 MiB. The vector is complete before a worker starts and
      // is not changed afterwards.
      piece_of.push_back([&, i, offset](uint64_t at, std::span<const uint8_t> bytes) {
        {
          std::lock_guard slots_lock(slots_mutex);
          // After a stop this looks like a refusal to decode_segment, which ends the segment
          // early; the worker then drops the result.
          if (stop) return false;
        }
        return (*hook)(i, offset + at, bytes);
      });
      offset += segments[i].unpacked;
    }
  }

  auto worker = [&] {
    for (;;) {
      size_t index;
      uint64_t charge;
      {
        // Held across the budget wait, so no later segment can be charged first. slots_mutex is
        // not held meanwhile, so other workers can still store results and the consumer can take
        // them and release budget.
        std::lock_guard next_lock(next_mutex);
        if (next >= segments.size()) return;
        {
          std::lock_guard slots_lock(slots_mutex);
          if (stop) return;
        }
        index = next++;
        // Charged in stream order: the segment the consumer waits for is
        // always charged already, so the budget cannot deadlock it.
        charge = segments[index].unpacked;
        budget.acquire(charge);
      }
      Slot result;
      bool refused = false;
      if (auto out = decode_segment(segments[index], fetch, hook ? &piece_of[index] : nullptr, &refused)) {
        result.state = Slot::Ready;
        result.out = std::move(*out);
        result.charged = charge;
        if (hook) {
          // Only the size travels on: the hook has had the bytes.
          result.out.data.reset();
          result.charged = 0;
          budget.release(charge);
        }
      } else {
        result.state = refused ? Slot::Refused : Slot::Failed;
        budget.release(charge);
      }
      if (hooks && hooks->ended) hooks->ended(index, result.state == Slot::Ready);
      {
        std::lock_guard slots_lock(slots_mutex);
        // The consumer has already cleared the slots, so a result stored now would keep its
        // charge. Failed and refused segments released theirs above.
        if (stop) {
          if (result.state == Slot::Ready) budget.release(result.charged);
          return;
        }
        slots[index] = std::move(result);
      }
      stored.notify_all();
    }
  };

  std::vector<std::thread> workers;
  const size_t wanted = std::min<size_t>(threads, segments.size());
  for (size_t i = 0; i < wanted; i++) {
    try {
      workers.emplace_back(worker);
    } catch (const std::system_error&) {
      break;  // fewer workers; with none the calling thread decodes below
    }
  }

  bool stopped_told = false;
  // Runs at most once in effect: both the shortage of workers below and the end of the decode lead
  // here.
  auto tell_stopped = [&] {
    if (hooks && hooks->stopped && !stopped_told) hooks->stopped();
    stopped_told = true;
  };
  // Hooks that wait for later segments cannot run with fewer workers.
  if (hooks && hooks->all_at_once && workers.size() < segments.size()) tell_stopped();

  LzmaStreamResult result = LzmaStreamResult::done(0);
  uint64_t total = 0;
  for (size_t index = 0; index < segments.size(); index++) {
    Slot slot;
    // No budget is charged on this route: one segment is alive at a time, and `charged` stays 0.
    if (workers.empty()) {
      // No thread could start: decode in order on this thread.
      bool refused = false;
      if (auto out = decode_segment(segments[index], fetch, hook ? &piece_of[index] : nullptr, &refused)) {
        slot.state = Slot::Ready;
        slot.out = std::move(*out);
      } else {
        slot.state = refused ? Slot::Refused : Slot::Failed;
      }
      if (hooks && hooks->ended) hooks->ended(index, slot.state == Slot::Ready);
    } else {
      std::unique_lock lock(slots_mutex);
      // Waits for this very index even if later ones are ready, which gives the sink stream order.
      stored.wait(lock, [&] { return slots[index].state != Slot::Pending; });
      slot = std::move(slots[index]);
      // Emptied so that the cleanup below does not release the same charge twice.
      slots[index] = Slot{};
    }
    if (slot.state == Slot::Failed) {
      result = LzmaStreamResult::corrupt();
      break;
    }
    if (slot.state == Slot::Refused) {
      result = LzmaStreamResult::failed(CoreError::cancelled());
      break;
    }
    if (hook) {
      total += slot.out.size;
      continue;
    }
    // Called without the lock, so a slow sink does not keep workers from storing results. The
    // charge is released afterwards, whether or not the sink failed.
    auto r = sink(std::span<const uint8_t>(slot.out.data.get(), slot.out.size));
    if (slot.charged) budget.release(slot.charged);
    if (!r) {
      result = LzmaStreamResult::failed(r.error());
      break;
    }
    total += slot.out.size;
  }
  {
    std::lock_guard lock(slots_mutex);
    stop = true;
    // Giving back the charges of results nobody will take lets a worker blocked in acquire go on,
    // see `stop` and finish; otherwise the joins below could wait forever.
    for (Slot& s : slots) {
      if (s.state == Slot::Ready) budget.release(s.charged);
      s = Slot{};
    }
  }
  tell_stopped();  // outside the lock: the owner's waits end
  // The workers use this function's locals by reference, so all must have ended before it returns.
  for (auto& t : workers) t.join();
  if (result.kind == LzmaStreamResult::Done) result.total = total;
  return result;
}

namespace {

// Segment bytes from `source`: views into memory, or vectors read for them.
FetchSegment fetch_from(const StreamSource& source) {
  // Both lambdas hold `source` by reference, so the returned function must not outlive it.
  if (source.is_memory()) {
    return [&source](uint64_t start, uint64_t end) -> IoResult<SegmentBytes> {
      SegmentBytes b;
      // No copy: `owned` stays empty. The range must lie within the memory, as the ranges from
      // scan_lzma2_segments do.
      b.bytes = source.memory.subspan(start, end - start);
      return b;
    };
  }
  return [&source](uint64_t start, uint64_t end) -> IoResult<SegmentBytes> {
    SegmentBytes b;
    try {
      b.owned.resize(end - start);
    } catch (const std::bad_alloc&) {
      return lzma_out_of_memory();
    }
    QV_TRY(source.read_at(start, b.owned));
    // The view points into the vector's heap storage, which stays in place when `b` is moved. A
    // copy of a SegmentBytes would still point into the original.
    b.bytes = b.owned;
    return b;
  };
}

}  // namespace

LzmaStreamResult decode_lzma2_segments(const StreamSource& source, const std::vector<Lzma2Segment>& segments,
                                       unsigned threads, const SegmentHooks& hooks) {
  // Satisfies the sink parameter only: with hooks set, decode_lzma2_parallel does not call the
  // sink.
  const ByteSink none = [](std::span<const uint8_t>) -> Result<void, CoreError> { return {}; };
  return decode_lzma2_parallel(segments, threads, fetch_from(source), none, &hooks);
}

LzmaStreamResult decode_lzma_stream(const StreamSource& source, const StreamMethod& method, uint64_t expected_size,
                                    unsigned threads, const ByteSink& sink) {
  if (!source.is_memory()) {
    if (method.kind != StreamMethod::Lzma2) return LzmaStreamResult::corrupt();
    // A failed scan is not an error yet: the serial decoder gets the stream and decides whether it
    // is damaged or unreadable.
    auto segments = scan_lzma2_segments(source);
    if (segments && parallel_lzma2_eligible(threads, *segments)) {
      return decode_lzma2_parallel(*segments, threads, fetch_from(source), sink);
    }
    return decode_lzma2_positional(source, method.dict_size, expected_size, sink);
  }

  const std::span<const uint8_t> input = source.memory;
  switch (method.kind) {
    case StreamMethod::Copy: {
      // The entire input goes out in one call, without a check against expected_size.
      if (auto r = sink(input); !r) return LzmaStreamResult::failed(r.error());
      return LzmaStreamResult::done(input.size());
    }
    case StreamMethod::Lzma:
      return decode_lzma_memory(input, method.lzma_props, expected_size, sink);
    case StreamMethod::Lzma2: {
      auto segments = scan_lzma2_segments(source);
      if (segments && parallel_lzma2_eligible(threads, *segments)) {
        return decode_lzma2_parallel(*segments, threads, fetch_from(source), sink);
      }
      return decode_lzma2_memory(input, method.dict_size, expected_size, sink);
    }
  }
  return LzmaStreamResult::corrupt();
}

}  // namespace quelva
