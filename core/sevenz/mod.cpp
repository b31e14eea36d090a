/*
 * Turns a parsed 7z archive into written, tested or listed entries. The extracting side collects
 * the entries of each folder in archive order, gives a folder to one pool task as a FolderJob, and
 * lets that task choose between the planned fast decode and the general coder chain. On most
 * routes decoded bytes pass through the optional x86 step into a FolderWriter, which splits them
 * into entries and checks them. A writer failure travels back to the decoder as a cancelled
 * result, while the writer keeps the real reason. Tasks share the archive, the source and the
 * lowest failing folder number, and the error returned is that of the lowest-numbered failed
 * folder.
 */
#include "core/sevenz/mod.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

#include "core/bcj.h"
#include "core/channel.h"
#include "core/checksum.h"
#include "core/os/os.h"
#include "core/pool.h"
#include "core/sevenz/coders.h"
#include "core/sevenz/groups.h"
#include "core/sevenz/writer.h"
#include "core/sink.h"
#include "core/whole.h"

namespace quelva {

namespace {

// The environment is read once, on the first call; the static's initialisation is thread-safe, so
// folder tasks may race to it. A later change of the variable has no effect.
bool stats_wanted() {
  static const bool wanted = os::get_env("QUELVA_STATS").has_value();
  return wanted;
}

// Atomic because folder tasks load it while another thread may be setting it.
std::atomic<SevenzRouteObserver> route_observer{nullptr};

// The observer is loaded once, so the null test and the call use the same pointer even if it is
// replaced in between. snprintf cuts a line at 127 characters instead of overrunning the buffer.
void print_route(uint64_t folder, const char* route, const char* where, const char* how) {
  const SevenzRouteObserver observer = route_observer.load();
  if (!stats_wanted() && !observer) return;
  char line[128];
  std::snprintf(line, sizeof line, "7z: folder %llu: %s %s %s", static_cast<unsigned long long>(folder), route, where,
                how);
  if (stats_wanted()) std::fprintf(stderr, "%s\n", line);
  if (observer) observer(line);
}

// The sizes are compared first, so std::equal never reads past the end of the shorter wanted list.
bool id_is(const std::vector<uint8_t>& id, std::initializer_list<uint8_t> want) {
  return id.size() == want.size() && std::equal(id.begin(), id.end(), want.begin());
}

// A converter that carries properties is not matched; its folder then gets no fast plan and goes
// through the coder chain.
bool is_bcj_x86(const SevenzCoder& c) {
  return id_is(c.method, {0x03, 0x03, 0x01, 0x03}) && c.props.empty() && c.inputs == 1 && c.outputs == 1;
}

// ---------------------------------------------------------------- BCJ step

// The x86 converter over blocks of decoded bytes: the last bytes that may
// start an instruction cut by the block end wait for the next block.
struct BcjX86Step {
  // Carried from block to block, so one step must see the folder's bytes in order and from the
  // start.
  BcjState state = BcjState::make(BcjKind::X86);
  std::vector<uint8_t> scratch;
  // Between calls scratch holds exactly these bytes, so its size equals tail.
  size_t tail = 0;  // unconverted bytes at the front of scratch
};

// Puts the kept tail in front of the new bytes, converts in place, writes the converted part and
// keeps the rest. With a tail of 3 and 100 new bytes, scratch holds 103; if 99 are converted, 99
// are written and 4 move to the front as the new tail. Without a step the bytes go to the writer
// unchanged.
FolderWriter::Outcome bcj_x86_step(BcjX86Step* bcj, FolderWriter& w, std::span<const uint8_t> bytes) {
  if (!bcj) return w.write(bytes.data(), bytes.size());
  auto& s = bcj->scratch;
  s.resize(bcj->tail + bytes.size());
  std::memcpy(s.data() + bcj->tail, bytes.data(), bytes.size());
  const size_t n = bcj_convert(bcj->state, s.data(), s.size());
  // The clamp keeps the subtraction below from wrapping around.
  const size_t done = std::min(n, s.size());
  auto o = w.write(s.data(), done);
  if (s.size() > done) std::memmove(s.data(), s.data() + done, s.size() - done);
  bcj->tail = s.size() - done;
  s.resize(bcj->tail);
  return o;
}

// ---------------------------------------------------------------- decoder thread

// Full 4 MiB blocks from the decoder thread to the folder's task, and the
// emptied blocks back for reuse (taken without waiting).
struct BlockChannel {
  // The bound on finished blocks that wait for the writer: a decoder that runs ahead is held back
  // instead of filling memory.
  static constexpr size_t kCapacity = 3;
  static constexpr size_t kBlock = 4u << 20;
  Channel<std::vector<uint8_t>> full{kCapacity};
  Channel<std::vector<uint8_t>> emptied{0};
};

// The decoder thread's body: the stream decoded into blocks.
LzmaStreamResult decode_into_blocks(const StreamSource& src, const StreamMethod& method, uint64_t size,
                                    unsigned threads, BlockChannel& ch) {
  // Gathers the decoder's pieces until a block is full. Pieces are appended whole, so a block can
  // grow somewhat past kBlock.
  std::vector<uint8_t> current;
  current.reserve(BlockChannel::kBlock);
  ByteSink sender = [&](std::span<const uint8_t> bytes) -> Result<void, CoreError> {
    current.insert(current.end(), bytes.begin(), bytes.end());
    if (current.size() >= BlockChannel::kBlock) {
      std::vector<uint8_t> next = ch.emptied.try_recv().value_or(std::vector<uint8_t>{});
      if (next.capacity() < BlockChannel::kBlock) next.reserve(BlockChannel::kBlock);
      // After the swap, next is the full block to send and current is the empty one to fill.
      // Recycled blocks arrive cleared but with their capacity, which saves a new allocation.
      std::swap(next, current);
      if (!ch.full.send(std::move(next))) return CoreError::cancelled();  // the receiver has its own error
    }
    return {};
  };
  LzmaStreamResult r;
  // An exception that left the thread's body would end the process, and close_sender below would
  // be skipped. It is turned into a failed result instead.
  try {
    r = decode_lzma_stream(src, method, size, threads, sender);
  } catch (...) {
    r = LzmaStreamResult::failed(CoreError::raw_io(IoError::with_message(IoKind::Other, "the decoder thread panicked")));
  }
  // The last, partly filled block is sent only after a full decode; after an error the folder
  // fails anyway and the rest is dropped.
  if (r.kind == LzmaStreamResult::Done && !current.empty()) (void)ch.full.send(std::move(current));
  // Ends the receive loop in decode_fast, so it has to happen on every outcome.
  ch.full.close_sender();
  return r;
}

// ---------------------------------------------------------------- folders

struct FolderJob {
  // What one folder task needs. The pointers are borrowed from extract_7z, whose locals outlive
  // the tasks, and entries point into the archive's entry list, which must not change while they
  // run.
  uint64_t index = 0;
  const SevenzArchive* archive = nullptr;
  const SevenzPassword* password = nullptr;
  const ArchiveSource* source = nullptr;
  std::vector<const SevenzEntry*> entries;
  uint64_t threads = 1;
  const Sink* sink = nullptr;
};

// Outcome of a route before classification.
struct RouteResult {
  FolderWriter::Outcome outcome = FolderWriter::Outcome::Ok;
  std::optional<CoreError> error;  // a failure that is no data error of the folder
};

// Common end of the serial and threaded fast decodes. The consumer's outcome is tested first,
// because a writer failure also shows up as a failed decode that says no more than cancelled. A
// corrupt stream is reported like a wrong checksum. Held entries are committed only after size,
// entries and folder CRC agree.
Status finish_fast(FolderWriter& w, BcjX86Step* bcj, const LzmaStreamResult& r, FolderWriter::Outcome consumer,
                   uint64_t produced_total, uint64_t unpack_size) {
  if (consumer != FolderWriter::Outcome::Ok) return w.fail(consumer);
  if (r.kind == LzmaStreamResult::Failed) return w.fail(FolderWriter::Outcome::Failed);
  if (r.kind == LzmaStreamResult::Corrupt) return w.fail(FolderWriter::Outcome::ChecksumMismatch);
  // No further block can complete an instruction, so the last bytes are written as they are. This
  // must come before complete(), which would otherwise find the last entry short.
  if (bcj && bcj->tail) {
    auto o = w.write(bcj->scratch.data(), bcj->tail);
    bcj->tail = 0;
    if (o != FolderWriter::Outcome::Ok) return w.fail(o);
  }
  if (produced_total != unpack_size || !w.complete()) return w.fail(FolderWriter::Outcome::ChecksumMismatch);
  if (auto o = w.commit(); o != FolderWriter::Outcome::Ok) return w.fail(o);
  return {};
}

// Checks the memory need, writes leading empty entries, then takes the first way that fits: groups
// of entries by segment workers, one entry at its offsets, decoding on this thread, or a decoder
// thread feeding this one. Failures after the writer exists go through w.fail, which gives up
// unfinished output.
Status decode_fast(const FolderJob& job, const SevenzFolder& folder, const FastPathPlan& plan,
                   const StreamSource& src, bool mapped) {
  const uint64_t size = folder_unpack_size(folder);
  // The window the header asks for must fit the decode budget (parallel
  // segments have a budget of their own).
  uint64_t dict = plan.method.dict_size;
  // LZMA properties hold the dictionary size in bytes 1 to 4, lowest byte first: 00 00 00 04 gives
  // 0x04000000, which is 64 MiB.
  if (plan.method.kind == StreamMethod::Lzma && plan.method.lzma_props.size() == 5) {
    const auto& p = plan.method.lzma_props;
    dict = uint32_t(p[1]) | uint32_t(p[2]) << 8 | uint32_t(p[3]) << 16 | uint32_t(p[4]) << 24;
  }
  // A window larger than the output is never filled, so the smaller of the two counts: a 1 GiB
  // dictionary for a 10 MiB folder is charged as 10 MiB. Copy needs no window.
  if (plan.method.kind != StreamMethod::Copy && std::min(dict, size) > decode_budget_limit())
    return CoreError::raw_io(IoError::with_message(IoKind::OutOfMemory, "7z coder memory larger than the decode budget"));
  // Encrypted is false here because the plan accepts no encrypting coder.
  FolderWriter w(*job.sink, job.entries, folder.crc, false);
  if (auto o = w.start(); o != FolderWriter::Outcome::Ok) return w.fail(o);
  std::optional<BcjX86Step> bcj;
  if (plan.bcj_x86) bcj.emplace();
  BcjX86Step* step = bcj ? &*bcj : nullptr;
  // Capped before the cast, so a huge 64-bit count cannot wrap to a small one.
  const unsigned threads = unsigned(std::min<uint64_t>(job.threads, 1024));
  const char* where = mapped ? "mapped" : "positional";

  FolderWriter::Outcome consumer = FolderWriter::Outcome::Ok;
  // Keeps the writer's outcome in consumer, since the decoder is told only that it was cancelled.
  ByteSink direct = [&](std::span<const uint8_t> bytes) -> Result<void, CoreError> {
    consumer = bcj_x86_step(step, w, bytes);
    if (consumer != FolderWriter::Outcome::Ok) return CoreError::cancelled();  // the writer keeps the reason
    return {};
  };

  // A folder that fits one block gains nothing from a decoder thread: it is
  // decoded on the task's own thread (archives of many small folders would
  // otherwise start one thread per folder).
  // A Copy stream is already in memory: the thread would only copy it.
  bool on_caller = !src.is_memory() || size <= BlockChannel::kBlock || plan.method.kind == StreamMethod::Copy;
  const char* how = "serial";
  std::optional<std::vector<Lzma2Segment>> segments;
  // From here on, segments has a value only if the parallel decode was found eligible; the
  // branches below rely on that. A single thread skips the scan.
  if (plan.method.kind == StreamMethod::Lzma2 && threads >= 2) {
    segments = scan_lzma2_segments(src);
    if (segments && parallel_lzma2_eligible(threads, *segments)) {
      on_caller = true;
      how = "parallel";
    } else {
      segments.reset();
    }
  }

  // Many entries from parallel segments: groups of entries written by the
  // segment workers (when every segment has its worker and all fit the
  // budget at once).
  if (segments && !step && !folder.crc && threads >= segments->size()) {
    uint64_t sum = 0;
    for (const Lzma2Segment& seg : *segments) sum += seg.unpacked;
    if (sum <= lzma_budget()) {
      // The folder's leading empty entries are written already (start()).
      auto first = std::find_if(job.entries.begin(), job.entries.end(), [](const SevenzEntry* e) { return e->size; });
      // No plan means falling through to the next route. On success w is simply dropped: without a
      // folder CRC it holds nothing back, so its leading empty entries are already released.
      if (auto eg = EntryGroups::plan(std::vector<const SevenzEntry*>(first, job.entries.end()), *segments)) {
        print_route(job.index, "fast", where, how);
        return decode_groups(*job.sink, *eg, src, *segments, threads);
      }
    }
  }

  // One big entry from parallel segments: each segment worker checksums
  // its segment and writes it at its offset as it decodes; this thread only
  // combines the CRCs, so nothing waits for one writer at the end.
  if (segments && !step && w.positional_possible()) {
    print_route(job.index, "fast", where, how);
    // Must come before the workers start, because write_at uses the output opened here.
    if (auto o = w.begin_positional(); o != FolderWriter::Outcome::Ok) return w.fail(o);
    std::vector<uint32_t> crcs(segments->size());  // each written by its own segment's worker
    SegmentHooks hooks;
    // Runs on the workers. A segment's CRC is chained from piece to piece, so its pieces have to
    // arrive in order; different segments touch different elements and need no lock.
    hooks.piece = [&](size_t index, uint64_t offset, std::span<const uint8_t> bytes) {
      crcs[index] = crc32_update(crcs[index], bytes.data(), bytes.size());
      return w.write_at(offset, bytes.data(), bytes.size());
    };
    auto r = decode_lzma2_segments(src, *segments, threads, hooks);
    // The workers have ended: their CRCs are all in place.
    if (r.kind == LzmaStreamResult::Failed) return w.fail(FolderWriter::Outcome::Failed);
    if (r.kind == LzmaStreamResult::Corrupt) return w.fail(FolderWriter::Outcome::ChecksumMismatch);
    uint32_t crc = 0;
    // Combining needs the length of the right-hand part. For segments of 5 and 3 bytes, the first
    // round yields the CRC of the 5 bytes, the second appends the other 3 and yields the CRC of
    // all 8.
    for (size_t i = 0; i < crcs.size(); i++) crc = crc32_combine(crc, crcs[i], (*segments)[i].unpacked);
    if (auto o = w.finish_positional(r.total, crc); o != FolderWriter::Outcome::Ok) return w.fail(o);
    return {};
  }

  uint64_t produced = 0;
  if (on_caller) {
    print_route(job.index, "fast", where, how);
    auto r = decode_lzma_stream(src, plan.method, size, threads, direct);
    produced = r.total;
    // The decoder's own error is merely the cancel from the sink in this case; storing it would
    // hide the writer's reason.
    if (r.kind == LzmaStreamResult::Failed && consumer != FolderWriter::Outcome::Ok) return w.fail(consumer);
    if (r.kind == LzmaStreamResult::Failed) {
      w.error = r.failure;
    }
    return finish_fast(w, step, r, consumer, produced, size);
  }

  // The decoder thread: decoding overlaps CRC and writing.
  BlockChannel ch;
  // The channel and the result are declared outside the thread, which refers to both, and must
  // live until the join.
  LzmaStreamResult thread_result;
  std::thread decoder;
  try {
    decoder = std::thread([&] { thread_result = decode_into_blocks(src, plan.method, size, 1, ch); });
  } catch (...) {
    // No thread to be had: decode here.
    print_route(job.index, "fast", where, "serial");
    // Starting the thread failed before a byte was decoded, so the writer and the x86 step are
    // still fresh and the stream can begin here.
    auto r = decode_lzma_stream(src, plan.method, size, 1, direct);
    if (r.kind == LzmaStreamResult::Failed && consumer == FolderWriter::Outcome::Ok) w.error = r.failure;
    return finish_fast(w, step, r, consumer, r.total, size);
  }
  print_route(job.index, "fast", where, "thread");
  // Runs until the decoder has closed its side and the queue is drained, or until the writer
  // fails.
  while (auto block = ch.full.recv()) {
    produced += block->size();
    consumer = bcj_x86_step(step, w, *block);
    if (consumer != FolderWriter::Outcome::Ok) break;
    // Clearing keeps the capacity, which is what makes the block worth sending back.
    block->clear();
    (void)ch.emptied.send(std::move(*block));
  }
  // Has to precede the join: after a break the decoder may be waiting to send into a full queue,
  // and closing makes that send fail so the thread can end.
  ch.full.close_receiver();
  // The join also makes thread_result readable here; before it the decoder may still be writing to
  // it.
  decoder.join();
  if (consumer != FolderWriter::Outcome::Ok) return w.fail(consumer);
  if (thread_result.kind == LzmaStreamResult::Failed) w.error = thread_result.failure;
  if (thread_result.kind == LzmaStreamResult::Done) thread_result.total = produced;
  return finish_fast(w, step, thread_result, consumer, produced, size);
}

// Pulls the folder's main output through the coder chain in pieces of up to 1 MiB. The writer is
// created after the chain is built, so a folder whose chain cannot be built opens no output.
Status decode_general(const FolderJob& job, const SevenzFolder& folder, bool encrypted) {
  print_route(job.index, "general", job.source->is_mapped() ? "mapped" : "positional", "chain");
  auto main = folder_main_output(folder);
  if (!main) return sevenz_block_error();
  QV_TRY_ASSIGN(auto reader, build_folder_decoder(*job.source, job.archive->packs, folder, *job.password, *main));
  FolderWriter w(*job.sink, job.entries, folder.crc, encrypted);
  if (auto o = w.start(); o != FolderWriter::Outcome::Ok) return w.fail(o);
  const uint64_t size = folder_unpack_size(folder);
  std::vector<uint8_t> buf(1u << 20);
  uint64_t total = 0;
  for (;;) {
    auto got = reader->read(buf.data(), buf.size());
    if (!got.ok()) {
      const IoKind k = got.error().kind();
      // An interrupted read is tried again. A short or invalid stream counts as damaged data and
      // is reported as a checksum mismatch, while other errors keep their own cause.
      if (k == IoKind::Interrupted) continue;
      if (k == IoKind::UnexpectedEof || k == IoKind::InvalidData) return w.fail(FolderWriter::Outcome::ChecksumMismatch);
      w.error = CoreError::raw_io(std::move(got).error());
      return w.fail(FolderWriter::Outcome::Failed);
    }
    if (*got == 0) break;
    total += *got;
    if (auto o = w.write(buf.data(), *got); o != FolderWriter::Outcome::Ok) return w.fail(o);
  }
  // Both tests are needed: the first compares with the size the folder declares, the second with
  // its entries and CRC.
  if (total != size || !w.complete()) return w.fail(FolderWriter::Outcome::ChecksumMismatch);
  if (auto o = w.commit(); o != FolderWriter::Outcome::Ok) return w.fail(o);
  return {};
}

// Picks the route for one folder. The fast path needs a plan and a packed stream that lies inside
// the mapping, or LZMA2 when reading split parts; the rest goes to decode_general. Errors are
// passed on with the information whether a password was in play.
Status extract_7z_folder(const FolderJob& job) {
  const SevenzFolder& folder = job.archive->folders[job.index];
  const bool encrypted = folder_is_encrypted(folder) && job.password->present();
  auto plan = plan_7z_fast_path(folder);
  const auto& packs = job.archive->packs;
  const bool pack_ok = folder.first_pack < packs.size();
  Status st;
  // Offset is tested first, so the subtraction cannot wrap, and offset plus size is never formed,
  // as that sum could overflow. With a total of 100, offset 90 and size 20 fail, since 20 is more
  // than the 10 left.
  if (plan && pack_ok && job.source->is_mapped() && packs[folder.first_pack].offset <= job.source->total &&
      packs[folder.first_pack].size <= job.source->total - packs[folder.first_pack].offset) {
    const auto& p = packs[folder.first_pack];
    st = decode_fast(job, folder, *plan, StreamSource::in_memory(job.source->mapped.subspan(size_t(p.offset), size_t(p.size))),
                     true);
  } else if (plan && pack_ok && !job.source->is_mapped() && plan->method.kind == StreamMethod::Lzma2) {
    const auto& p = packs[folder.first_pack];
    const ArchiveSource* source = job.source;
    const uint64_t start = p.offset;
    const uint64_t length = p.size;
    // Offsets count from the start of the packed stream. The check stops a read at the stream's
    // end, where it would otherwise return bytes that belong to whatever follows in the archive.
    // The values are captured by copy, so the function does not depend on this block's locals.
    ReadAt read_at = [source, start, length](uint64_t offset, std::span<uint8_t> dst) -> IoResult<void> {
      if (offset > length || dst.size() > length - offset) return IoError::unexpected_eof();
      return source->read_at(start + offset, dst.data(), dst.size());
    };
    st = decode_fast(job, folder, *plan, StreamSource::positional(length, std::move(read_at)), false);
  } else {
    st = decode_general(job, folder, encrypted);
  }
  if (!st.ok()) return password_error(std::move(st).error(), encrypted);
  return st;
}

EntryMeta meta_of(const SevenzEntry& e) {
  EntryMeta m;
  if (e.mtime) m.mtime = FileTime{*e.mtime};
  m.mode = e.mode;
  return m;
}

// For a single file the returned source points into mapping, so the caller must keep mapping alive
// as long as the source. With volumes, mapping stays empty.
CoreResult<ArchiveSource> source_of(const Input& input, std::optional<ArchiveMapping>& mapping) {
  if (input.volumes) return ArchiveSource::from_volumes(input.volumes->set());
  QV_TRY_ASSIGN(ArchiveMapping m, map_archive(input.path));
  mapping = std::move(m);
  // A self-extracting archive is read from its signature on: the offsets
  // inside a 7z archive count from there.
  const size_t start = static_cast<size_t>(std::min<uint64_t>(input.start, mapping->size()));
  return ArchiveSource::from_memory(std::span<const uint8_t>(mapping->data(), mapping->size()).subspan(start));
}

}  // namespace

void set_7z_route_observer(SevenzRouteObserver observer) { route_observer.store(observer); }

// Eight threads give 2 each for 3 folders, 1 each for 100 folders and all 8 for a single one. Zero
// threads count as one, and zero folders as one folder.
uint64_t threads_per_folder(uint64_t threads, uint64_t folders) {
  const uint64_t t = std::max<uint64_t>(1, threads);
  return std::max<uint64_t>(1, t / std::max<uint64_t>(1, std::min(folders, t)));
}

// With 8 threads, 4 folders and a total of 1000, the even share is 2. Size 900 gives 8199 / 1000 =
// 8 threads; size 100 gives 1799 / 1000 = 1, raised to 2. The results are limits for single
// folders and may add up to more than the thread count.
uint64_t folder_threads(uint64_t threads, uint64_t folders, uint64_t size, uint64_t total) {
  const uint64_t t = std::max<uint64_t>(1, threads);
  const uint64_t even = threads_per_folder(t, folders);
  if (total == 0 || size == 0) return even;
  // t * size / total rounded up, without overflow for sizes up to 2^64.
  const unsigned __int128 share = (static_cast<unsigned __int128>(t) * size + total - 1) / total;
  // The share is cut to t before the cast, since a 128-bit value could lose its upper bits. The
  // even share is never above t, as clamp requires.
  return std::clamp<uint64_t>(static_cast<uint64_t>(std::min<unsigned __int128>(share, t)), even, t);
}

// Accepts a folder only if its shape matches exactly; returning nothing is no error but sends the
// folder to the general chain.
std::optional<FastPathPlan> plan_7z_fast_path(const SevenzFolder& f) {
  if (f.packed.size() != 1) return std::nullopt;
  size_t main = 0;
  FastPathPlan plan;
  if (f.coders.size() == 1) {
    // A lone coder must have no binding, and the packed stream must feed its input 0.
    if (!f.bind_pairs.empty() || f.packed[0] != 0) return std::nullopt;
  } else if (f.coders.size() == 2) {
    // The header may list the two coders in either order, so the converter is looked for in both
    // places.
    size_t bcj;
    if (is_bcj_x86(f.coders[0])) {
      main = 1;
      bcj = 0;
    } else if (is_bcj_x86(f.coders[1])) {
      main = 0;
      bcj = 1;
    } else {
      return std::nullopt;
    }
    // The wiring must be packed stream to main coder to converter. With the converter as coder 0
    // and LZMA2 as coder 1, that is a binding of input 0 to output 1 and a packed stream at input
    // 1.
    const SevenzCoder& m = f.coders[main];
    if (m.inputs != 1 || m.outputs != 1) return std::nullopt;
    // Indices: coder k has input k and output k (both coders are 1-in, 1-out).
    if (f.bind_pairs.size() != 1 || f.bind_pairs[0].input != bcj || f.bind_pairs[0].output != main ||
        f.packed[0] != main)
      return std::nullopt;
    plan.bcj_x86 = true;
  } else {
    return std::nullopt;
  }
  const SevenzCoder& m = f.coders[main];
  if (m.inputs != 1 || m.outputs != 1) return std::nullopt;
  if (id_is(m.method, {0x03, 0x01, 0x01})) {
    plan.method.kind = StreamMethod::Lzma;
    plan.method.lzma_props = m.props;
  } else if (id_is(m.method, {0x00})) {
    plan.method.kind = StreamMethod::Copy;
  } else if (id_is(m.method, {0x21})) {
    // LZMA2's dictionary size comes from its first property byte; if that is absent or not
    // accepted, there is no plan.
    if (m.props.empty()) return std::nullopt;
    auto d = lzma2_dictionary(m.props[0]);
    if (!d) return std::nullopt;
    plan.method.kind = StreamMethod::Lzma2;
    plan.method.dict_size = *d;
  } else {
    return std::nullopt;
  }
  return plan;
}

// Entries without data are handled before any folder is decoded. Header and setup errors return at
// once, whereas folder errors are gathered until the parallel loop has ended.
Status extract_7z(const Options& options, const Sink& sink, const ArchiveSource& source) {
  auto password = make_7z_password(options.password);
  QV_TRY_ASSIGN(SevenzArchive ar, open_7z(source, *password));
  const size_t nf = ar.folders.size();

  std::vector<bool> selected(ar.entries.size());
  uint64_t total = 0;
  for (size_t i = 0; i < ar.entries.size(); ++i) {
    const SevenzEntry& e = ar.entries[i];
    selected[i] = is_selected(sink, e.name);
    if (selected[i] && !e.is_dir) total += e.size;
  }
  // Set before the first entry is written, so progress has its total from the start.
  if (sink.shared->progress) sink.shared->progress->total_bytes.store(total);

  // Unselected entries are listed too: their bytes lie in the same stream and must be counted off
  // to find where the selected ones begin.
  std::vector<std::vector<const SevenzEntry*>> lists(nf);
  std::vector<bool> folder_selected(nf, false);
  for (size_t i = 0; i < ar.entries.size(); ++i) {
    const SevenzEntry& e = ar.entries[i];
    if (e.has_stream) {
      // The folder number comes from the header and is checked before it is used as an index.
      if (e.folder >= nf) return sevenz_header_error();
      lists[size_t(e.folder)].push_back(&e);
      if (selected[i]) folder_selected[size_t(e.folder)] = true;
    } else if (e.anti) {
      // Tested before is_dir, so an anti item that names a directory does not create it.
      continue;
    } else if (e.is_dir) {
      QV_TRY(create_dir_entry(sink, e.name));
    } else {
      QV_TRY(write_file(sink, e.name, meta_of(e), {}, true));
    }
  }

  const uint64_t t = worker_count(options.threads);
  uint64_t decoded_total = 0;  // unpacked bytes of the folders to decode
  for (size_t k = 0; k < nf; ++k) {
    // The sum stops at UINT64_MAX instead of wrapping: 10 below the maximum, a folder of 50 bytes
    // adds just 10.
    if (folder_selected[k]) decoded_total += std::min(folder_unpack_size(ar.folders[k]), UINT64_MAX - decoded_total);
  }
  QV_TRY_ASSIGN(auto pool, make_decode_pool(options.threads));

  // After a failure only the folders before the failing one still start:
  // the lowest-numbered failing folder is then the one a serial run would
  // report, however the tasks were timed.
  std::atomic<size_t> lowest_failed{nf};
  std::vector<std::optional<CoreError>> errors(nf);  // each written by its own task only
  pool->parallel_for(0, nf, [&](size_t k) {
    if (!folder_selected[k] || k > lowest_failed.load()) return;
    FolderJob job;
    job.index = k;
    job.archive = &ar;
    job.password = password.get();
    job.source = &source;
    job.entries = lists[k];
    // The even share counts every folder of the archive, but the share by size counts only those
    // decoded, so skipped folders do not reduce what a large selected one may get.
    job.threads = folder_threads(t, nf, folder_unpack_size(ar.folders[k]), decoded_total);
    job.sink = &sink;
    Status st = extract_7z_folder(job);
    if (!st.ok()) {
      errors[k] = std::move(st).error();
      size_t seen = lowest_failed.load();
      // Lowers the value to k unless a smaller one is there. A failed exchange reloads seen, so
      // the test is repeated on the current value: if 2 is stored first, folder 5 leaves it alone;
      // if 5 is stored first, folder 2 replaces it.
      while (k < seen && !lowest_failed.compare_exchange_weak(seen, k)) {
      }
    }
  });
  // Scanning upwards finds the lowest failing folder first.
  for (auto& e : errors) {
    if (e) return std::move(*e);
  }
  return {};
}

// The mapping is declared before the source that points into it, so it is destroyed after it.
Status extract_7z_input(const Input& input, const Sink& sink, const Options& options) {
  std::optional<ArchiveMapping> mapping;
  QV_TRY_ASSIGN(ArchiveSource source, source_of(input, mapping));
  return extract_7z(options, sink, source);
}

// Rows follow the archive's order and come from the header records, regardless of any selection;
// no folder is run through the extraction routes.
CoreResult<std::vector<ListEntry>> list_7z(const Options& options, const ArchiveSource& source) {
  auto password = make_7z_password(options.password);
  QV_TRY_ASSIGN(SevenzArchive ar, open_7z(source, *password));
  std::vector<ListEntry> rows;
  for (const SevenzEntry& e : ar.entries) {
    if (e.anti) continue;
    ListEntry row;
    row.name = e.name;
    row.size = e.size;
    if (e.mtime) row.modified = FileTime{*e.mtime};
    row.is_dir = e.is_dir;
    rows.push_back(std::move(row));
  }
  return rows;
}

// Holds the mapping for the whole listing, as extract_7z_input does for extraction.
CoreResult<std::vector<ListEntry>> list_7z_input(const Input& input, const Options& options) {
  std::optional<ArchiveMapping> mapping;
  QV_TRY_ASSIGN(ArchiveSource source, source_of(input, mapping));
  return list_7z(options, source);
}

}  // namespace quelva
