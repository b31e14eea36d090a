// Compression workers of ZIP creation.
//
// A file is cut into pieces of 1 MiB that are compressed independently, so
// one large file keeps every thread busy. Each piece is compressed with the
// 32 KiB of file data before it as the preset dictionary, which lets its
// back-references reach into the previous piece exactly as a serial
// compressor's would. Every piece but the last ends with a sync flush (an
// empty stored block that byte-aligns the output without ending the stream),
// the last with a finish, so the pieces written one after the other form one
// valid raw Deflate stream.
//
// Workers take job indexes in increasing order from an atomic counter and
// never start a job more than `job_window` jobs past the writer's position,
// which bounds the finished pieces waiting in memory.
#include <zlib.h>

#include <algorithm>
#include <new>

#include "core/checksum.h"
#include "core/create.h"
#include "core/zip_crypto.h"

namespace quelva {
namespace {

CoreError zlib_error(const char* what, int code) {
  return CoreError::raw_io(
      IoError::with_message(code == Z_MEM_ERROR ? IoKind::OutOfMemory : IoKind::Other,
                            std::string("deflate ") + what + " failed (zlib " + std::to_string(code) + ")"));
}

// Waits while the job is paused; true when it is cancelled.
bool wait_while_paused(JobProgress* progress) {
  if (!progress) return false;
  while (progress->pause.load() && !progress->cancel.load()) os::sleep_ms(50);
  return progress->cancel.load();
}

// Reads `n` bytes at `offset` of the input file into `buf`, which keeps its
// capacity from job to job.
Status read_piece(const InputEntry& in, uint64_t offset, size_t n, std::vector<uint8_t>& buf) {
  auto file = os::File::open_read(in.path);
  if (!file) return CoreError::io_at(in.path, std::move(file).error());
  if (buf.size() < n) buf.resize(n);
  auto read = file->read_exact_at(offset, buf.data(), n);
  if (!read) {
    IoError e = std::move(read).error();
    if (e.kind() == IoKind::UnexpectedEof)
      e = IoError::with_message(IoKind::UnexpectedEof, "the file changed while it was being added");
    return CoreError::io_at(in.path, std::move(e));
  }
  return {};
}

CoreResult<PieceResult> run_job(const CompressJob& job, const InputEntry& in, PieceCompressor* compressor,
                                const std::optional<std::string>& password, JobProgress* progress,
                                std::vector<uint8_t>& input) {
  if (wait_while_paused(progress)) return CoreError::cancelled();

  // Stored files need no dictionary.
  const size_t dict_len = (job.first || in.stored) ? 0 : static_cast<size_t>(std::min<uint64_t>(job.offset, kDictionaryBytes));
  const auto n = static_cast<size_t>(job.length);
  if (n > 0) QV_TRY(read_piece(in, job.offset - dict_len, dict_len + n, input));
  const uint8_t* piece = input.data() + dict_len;

  PieceResult r;
  r.length = n;
  r.crc = crc32_update(0, piece, n);

  if (password && job.first) {
    auto random = os::fill_random(r.salt.data(), r.salt.size());
    if (!random) return CoreError::raw_io(std::move(random).error());
    const auto& pw = *password;
    std::vector<uint8_t> keys = pbkdf2_hmac_sha1(reinterpret_cast<const uint8_t*>(pw.data()), pw.size(),
                                                 r.salt.data(), r.salt.size(), kAesKeyBytes);
    if (keys.size() != kAesKeyMaterialBytes)
      return CoreError::raw_io(IoError::with_message(IoKind::Other, "AES key derivation failed"));
    r.key_material.emplace();
    std::copy(keys.begin(), keys.end(), r.key_material->begin());
  }

  if (in.stored || compressor == nullptr) {
    r.stored = true;
    r.data.assign(piece, piece + n);
    return r;
  }

  QV_TRY_ASSIGN(r.data, compressor->compress(input.data(), dict_len, piece, n, job.last));
  // A file of one piece that did not shrink is stored instead; a file of
  // several pieces stays one Deflate stream whatever a piece did.
  if (job.first && job.last && r.data.size() >= n) {
    r.stored = true;
    r.data.assign(piece, piece + n);
  }
  return r;
}

// Hands a result to the writer, waking it when it waits for this very job.
void publish(CreateShared& shared, uint64_t j, CoreResult<PieceResult> result) {
  bool wake = false;
  {
    std::lock_guard lock(shared.mutex);
    if (shared.stop) return;  // the writer has gone; nobody will take it
    shared.results.emplace(j, std::move(result));
    wake = shared.writer_waiting && shared.writer_wants == j;
  }
  if (wake) shared.result_ready.notify_one();
}

}  // namespace

PieceCompressor::PieceCompressor(int level) : level_(level) {}

PieceCompressor::~PieceCompressor() {
  if (stream_) {
    auto* s = static_cast<z_stream*>(stream_);
    deflateEnd(s);
    delete s;
  }
}

CoreResult<std::vector<uint8_t>> PieceCompressor::compress(const uint8_t* dict, size_t dict_len, const uint8_t* data,
                                                           size_t len, bool last) {
  auto* s = static_cast<z_stream*>(stream_);
  if (!s) {
    s = new z_stream{};
    // Raw Deflate (negative window bits), 32 KiB window, default memory.
    const int rc = deflateInit2(s, level_, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    if (rc != Z_OK) {
      delete s;
      return zlib_error("init", rc);
    }
    stream_ = s;
  } else {
    // Reusing the stream keeps its window and hash tables allocated.
    const int rc = deflateReset(s);
    if (rc != Z_OK) return zlib_error("reset", rc);
  }
  if (level_ == 6) {
    // The default level searches less than zlib's own level 6: matches of 4
    // or more already shorten the search of the next position to a quarter,
    // and hash chains are followed 64 links deep instead of 128. That takes
    // about a third less time for output 0.3-2% larger (log-like text loses
    // most). Set after every reset, which restores the level's own values.
    const int rc = deflateTune(s, /*good_length=*/4, /*max_lazy=*/16, /*nice_length=*/128, /*max_chain=*/64);
    if (rc != Z_OK) return zlib_error("tuning", rc);
  }
  if (dict_len > 0) {
    const int rc = deflateSetDictionary(s, dict, static_cast<uInt>(dict_len));
    if (rc != Z_OK) return zlib_error("dictionary", rc);
  }

  // Compressed into a buffer kept from piece to piece; the result gets an
  // exact copy.
  constexpr size_t kMinRoom = 4096;
  constexpr size_t kGrowBy = 64 * 1024;
  std::vector<uint8_t>& out = scratch_;
  if (out.size() < len + len / 64 + 256) out.resize(len + len / 64 + 256);
  size_t produced = 0;
  const int flush = last ? Z_FINISH : Z_SYNC_FLUSH;
  s->next_in = const_cast<Bytef*>(data);
  s->avail_in = static_cast<uInt>(len);
  for (;;) {
    if (out.size() - produced < kMinRoom) out.resize(out.size() + std::max(kGrowBy, out.size() / 4));
    s->next_out = out.data() + produced;
    s->avail_out = static_cast<uInt>(out.size() - produced);
    const int rc = deflate(s, flush);
    produced = out.size() - s->avail_out;
    if (rc == Z_STREAM_END) break;
    if (rc != Z_OK && rc != Z_BUF_ERROR) return zlib_error("compression", rc);
    // A sync flush is complete once all input is taken and deflate stopped
    // with room to spare.
    if (!last && s->avail_in == 0 && s->avail_out >= kMinRoom) break;
  }
  return std::vector<uint8_t>(out.begin(), out.begin() + static_cast<ptrdiff_t>(produced));
}

uint64_t job_window_for(uint64_t threads) { return 4 * std::max<uint64_t>(threads, 1) + 4; }

std::vector<CompressJob> make_compress_jobs(std::vector<InputEntry>& inputs, int level) {
  std::vector<CompressJob> jobs;
  for (uint64_t i = 0; i < inputs.size(); ++i) {
    InputEntry& in = inputs[i];
    if (in.is_dir) continue;
    if (level == 0) in.stored = true;
    const uint64_t pieces = std::max<uint64_t>(1, (in.size + kPieceBytes - 1) / kPieceBytes);
    for (uint64_t k = 0; k < pieces; ++k) {
      CompressJob job;
      job.input_index = i;
      job.offset = k * kPieceBytes;
      job.length = std::min(in.size - job.offset, kPieceBytes);
      job.first = k == 0;
      job.last = k + 1 == pieces;
      jobs.push_back(job);
    }
  }
  return jobs;
}

void compress_worker(CreateShared& shared, const std::vector<CompressJob>& jobs,
                     const std::vector<InputEntry>& inputs, int level,
                     const std::optional<std::string>& password, JobProgress* progress) {
  std::optional<PieceCompressor> compressor;
  if (level > 0) compressor.emplace(std::min(level, 9));
  const std::optional<std::string> no_password;
  const auto& pw = (password && !password->empty()) ? password : no_password;
  std::vector<uint8_t> input;  // the piece and its dictionary, reused

  for (;;) {
    const uint64_t j = shared.next_job.fetch_add(1);
    if (j >= jobs.size()) return;
    {
      std::unique_lock lock(shared.mutex);
      if (j >= shared.next_to_write + shared.job_window && !shared.stop) {
        std::condition_variable admitted;
        shared.window_waiters.emplace(j, &admitted);
        while (j >= shared.next_to_write + shared.job_window && !shared.stop) admitted.wait(lock);
        shared.window_waiters.erase(j);
      }
      if (shared.stop) return;
    }

    const CompressJob& job = jobs[j];
    CoreResult<PieceResult> result = CoreError::cancelled();
    try {
      result = run_job(job, inputs[job.input_index], compressor ? &*compressor : nullptr, pw, progress, input);
    } catch (const std::bad_alloc&) {
      result = CoreError::raw_io(IoError::from_kind(IoKind::OutOfMemory));
    }
    try {
      publish(shared, j, std::move(result));
    } catch (const std::bad_alloc&) {
      // Without its result the writer would wait for this job forever.
      {
        std::lock_guard lock(shared.mutex);
        shared.broken = true;
      }
      shared.result_ready.notify_all();
      return;
    }
  }
}

}  // namespace quelva
