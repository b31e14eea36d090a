// The engine's block scanner and its phase A decode workers.
//
// The scanner reads only the 2-5 header bytes of each block and cuts the
// block chain into batches of at least 1 MiB of packed data, always in
// front of a block that carries tables, so a worker can decode a batch
// without any earlier one. A worker turns a batch into a SymbolBuffer:
// literal bytes, plus one 16-byte record per match, repeat, filter or file
// change. What a batch cannot know (the repeat distances and the last match
// length from before it) stays a placeholder that phase B resolves.
#include <algorithm>
#include <exception>

#include "core/rar5/parallel_internal.h"
#include "core/rar5/unpack.h"

namespace quelva::engine {

namespace {

constexpr uint64_t kBatchBytes = 1u << 20;

// Parses a block header from its first bytes; the block's end offset, or
// nothing when the header is not valid or the block passes `packed`.
std::optional<std::pair<uint64_t, uint8_t>> parse_block_header(const std::vector<uint8_t>& h, uint64_t p,
                                                                uint64_t packed) {
  if (h.size() < 2) return std::nullopt;
  const uint8_t flags = h[0];
  const unsigned n = ((flags >> 3) & 3) + 1;
  if (n == 4 || h.size() < 2 + n) return std::nullopt;
  const uint64_t header_end = p + 2 + n;
  if (header_end > packed) return std::nullopt;
  uint8_t check = 0x5A ^ flags;
  uint64_t size = 0;
  for (unsigned i = 0; i < n; ++i) {
    check ^= h[2 + i];
    size |= uint64_t(h[2 + i]) << (8 * i);
  }
  if (check != h[1]) return std::nullopt;
  const uint64_t end = header_end + size;
  if (end > packed) return std::nullopt;
  return std::make_pair(end, flags);
}

void push_batch(EngineShared& sh, std::shared_ptr<const BlockBatch> batch) {
  std::lock_guard<std::mutex> lock(sh.mutex);
  sh.batches.push_back(std::move(batch));
  sh.slots.emplace_back();
  sh.batch_changed.notify_all();
}

// Walks the headers of every engine file; true when all were valid.
bool scan_files(EngineRun& run, uint64_t& blocks) {
  auto batch = std::make_shared<BlockBatch>();
  uint64_t batch_bytes = 0;
  std::vector<uint8_t> header;
  for (uint64_t i = 0; i < run.files.size(); ++i) {
    const Rar5File& f = *run.files[i];
    if (f.packed_size == 0) continue;
    for (uint64_t p = 0;;) {
      if (run.abort.load()) return true;  // phase B failed; it reports why
      if (p >= f.packed_size) return false;  // the data ends without a last block
      header.clear();
      if (read_packed_range(f, run.volumes, p, std::min(p + 5, f.packed_size), header)) return false;
      const auto parsed = parse_block_header(header, p, f.packed_size);
      if (!parsed) return false;
      const auto [end, flags] = *parsed;
      const bool tables = flags & 0x80;
      if (tables && batch_bytes >= kBatchBytes) {
        push_batch(run.shared, std::move(batch));
        batch = std::make_shared<BlockBatch>();
        batch_bytes = 0;
      }
      if (!tables && batch->blocks.empty()) return false;
      batch->blocks.push_back({i, p, end, tables});
      batch_bytes += end - p;
      ++blocks;
      if (flags & 0x40) break;
      p = end;
    }
  }
  if (!batch->blocks.empty()) push_batch(run.shared, std::move(batch));
  return true;
}

// --- phase A --------------------------------------------------------------------

void add_op(SymbolBuffer& sb, uint64_t& mark, uint64_t arg, uint32_t code) {
  uint64_t run = sb.literals.size() - mark;
  while (run > UINT32_MAX) {
    sb.ops.push_back({0, UINT32_MAX, kOpLiterals});
    run -= UINT32_MAX;
  }
  sb.ops.push_back({arg, static_cast<uint32_t>(run), code});
  mark = sb.literals.size();
}

// Decodes the symbols of one block up to bit `end`.
void decode_symbols(const Rar5Tables& t, Rar5Bits& bits, uint64_t end, SymbolBuffer& sb, uint64_t& mark) {
  uint64_t* rep = sb.rep;
  while (bits.pos < end) {
    const uint32_t c = t.main.decode(bits);
    if (c & kRar5Literal) {
      sb.literals.push_back(static_cast<uint8_t>(c >> 8));
      continue;
    }
    const uint32_t v = c >> 8;
    if (c & kRar5Length) {
      uint64_t len = (v >> 4) + bits.bits(v & 15);
      const uint64_t dist = rar5_read_distance(t, bits);
      len += (dist > 0x100) + (dist > 0x2000) + (dist > 0x40000);
      rep[3] = rep[2];
      rep[2] = rep[1];
      rep[1] = rep[0];
      rep[0] = dist;
      sb.last_length = len;
      add_op(sb, mark, dist, kOpMatch | static_cast<uint32_t>(len));
    } else if (v == 256) {
      const Rar5Filter f = read_filter_record(bits, 0);
      add_op(sb, mark, f.length << 32 | (f.start & 0xFFFFFFFF), kOpFilter | uint32_t(f.type) << 8 | f.channels);
    } else if (v == 257) {
      const uint64_t last = sb.last_length;
      add_op(sb, mark, rep[0], is_placeholder(last) ? kOpRepeatLast : kOpMatch | static_cast<uint32_t>(last));
    } else {
      const unsigned k = v - 258;
      const uint64_t dist = rep[k];
      for (unsigned i = k; i > 0; --i) rep[i] = rep[i - 1];
      rep[0] = dist;
      const uint64_t len = rar5_length_of_slot(bits, t.rep.decode(bits));
      sb.last_length = len;
      add_op(sb, mark, dist, kOpMatch | static_cast<uint32_t>(len));
    }
  }
}

struct WorkerState {
  Rar5Tables tables;
  std::vector<uint8_t> packed;
};

// Decodes one batch into `sb`; false on any failure.
bool decode_batch(EngineRun& run, const BlockBatch& batch, SymbolBuffer& sb, WorkerState& ws) {
  sb.literals.clear();
  sb.ops.clear();
  for (unsigned k = 0; k < 4; ++k) sb.rep[k] = kPlaceholder + k;
  sb.last_length = kPlaceholder;
  uint64_t mark = 0;
  const auto& blocks = batch.blocks;
  for (size_t k = 0; k < blocks.size();) {
    // The run of consecutive blocks of one file.
    size_t j = k + 1;
    while (j < blocks.size() && blocks[j].file == blocks[k].file) ++j;
    const Rar5File& f = *run.files[blocks[k].file];
    if (k != 0) add_op(sb, mark, blocks[k].file, kOpFile);
    ws.packed.clear();
    if (read_packed_range(f, run.volumes, blocks[k].start, blocks[j - 1].end, ws.packed)) return false;
    const uint64_t bytes = ws.packed.size();
    ws.packed.resize(ws.packed.size() + kRar5InputPadding, 0);
    const uint64_t limit = bytes * 8 + 128;
    const unsigned dist_symbols = f.format_v1 ? 80 : 64;
    Rar5Bits bits{ws.packed.data(), 0};
    for (size_t m = k; m < j; ++m) {
      bits.pos = (blocks[m].start - blocks[k].start) * 8;
      const auto h = read_rar5_block_header(bits);
      if (!h) return false;
      if (h->has_tables() && !read_huffman_tables(bits, limit, dist_symbols, ws.tables)) return false;
      decode_symbols(ws.tables, bits, std::min(h->end_bit, limit), sb, mark);
    }
    k = j;
  }
  if (sb.literals.size() > mark) add_op(sb, mark, 0, kOpLiterals);
  sb.literals.reserve(sb.literals.size() + 32);  // room for phase B's 16-byte copies
  return true;
}

std::unique_ptr<SymbolBuffer> take_buffer(EngineRun& run) {
  {
    std::lock_guard<std::mutex> lock(run.pool_mutex);
    if (!run.pool.empty()) {
      auto b = std::move(run.pool.back());
      run.pool.pop_back();
      return b;
    }
  }
  auto b = std::make_unique<SymbolBuffer>();
  b->literals.reserve(4u << 20);
  return b;
}

void store(EngineRun& run, uint64_t i, std::unique_ptr<SymbolBuffer> result) {
  EngineShared& sh = run.shared;
  std::lock_guard<std::mutex> lock(sh.mutex);
  Slot& slot = sh.slots[i];
  if (result) {
    slot.state = Slot::State::Filled;
    slot.buffer = std::move(result);
  } else {
    slot.state = Slot::State::Failed;
  }
  sh.slot_changed.notify_all();
}

// Decodes a claimed batch; a result or a failed slot in every case.
void decode_claimed(EngineRun& run, uint64_t i, const BlockBatch& batch, std::unique_ptr<WorkerState>& ws) {
  std::unique_ptr<SymbolBuffer> sb;
  try {
    if (!ws) ws = std::make_unique<WorkerState>();
    sb = take_buffer(run);
    if (!decode_batch(run, batch, *sb, *ws)) sb.reset();
  } catch (const std::exception&) {
    sb.reset();  // no memory: the batch fails, the run gives its files back
  }
  store(run, i, std::move(sb));
}

}  // namespace

void scan_rar5_blocks(EngineRun& run) {
  uint64_t blocks = 0;
  bool ok = false;
  try {
    ok = scan_files(run, blocks);
  } catch (const std::exception&) {
    ok = false;
  }
  EngineShared& sh = run.shared;
  std::lock_guard<std::mutex> lock(sh.mutex);
  sh.scan = ok ? ScanState::Finished : ScanState::Failed;
  sh.blocks = blocks;
  sh.scan_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - run.start).count();
  sh.batch_changed.notify_all();
  sh.slot_changed.notify_all();
}

void decode_rar5_blocks(EngineRun& run) {
  EngineShared& sh = run.shared;
  std::unique_ptr<WorkerState> ws;
  for (;;) {
    // Batches i and i + 1 are this worker's alone.
    const uint64_t i = run.claim.fetch_add(2);
    std::shared_ptr<const BlockBatch> first, second;
    {
      std::unique_lock<std::mutex> lock(sh.mutex);
      for (;;) {
        if (run.abort.load()) break;
        const uint64_t n = sh.batches.size();
        const bool running = sh.scan == ScanState::Running;
        if (i < n) {
          if (i + 1 < sh.consumed + run.lead) {
            if (i + 1 < n) {
              first = sh.batches[i];
              second = sh.batches[i + 1];
              break;
            }
            if (!running) {
              first = sh.batches[i];
              break;
            }
          }
        } else if (!running) {
          break;
        }
        sh.batch_changed.wait(lock);
      }
    }
    if (!first) break;
    decode_claimed(run, i, *first, ws);
    if (second) decode_claimed(run, i + 1, *second, ws);
  }
  run.phase_a_cycles.fetch_add(os::thread_cycles());
}

}  // namespace quelva::engine
