#include "core/stream.h"

#include <bzlib.h>
#include <lzma.h>
#include <zstd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "core/channel.h"
#include "core/checksum.h"
#include "core/deflate/inflate_stream.h"
#include "core/disk.h"
#include "core/os/os.h"
#include "core/pool.h"
#include "core/whole.h"
#include "core/xz_parallel.h"

namespace quelva {

namespace {

constexpr size_t kInputBuffer = 1u << 20;  // compressed input is read in 1 MiB
constexpr size_t kChunk = 1u << 20;        // decoded data moves in 1 MiB chunks
constexpr size_t kChannelDepth = 16;       // chunks decoded ahead of the reader
constexpr size_t kPeek = 512;              // bytes looked at for the tar magic

IoError invalid_input(const char* text) { return IoError::with_message(IoKind::InvalidInput, text); }
IoError invalid_data(const char* text) { return IoError::with_message(IoKind::InvalidData, text); }
IoError unexpected_end(const char* text) { return IoError::with_message(IoKind::UnexpectedEof, text); }
IoError other_error(const char* text) { return IoError::with_message(IoKind::Other, text); }

// The compressed input, read through a 1 MiB buffer.
class InputBuffer {
 public:
  explicit InputBuffer(std::unique_ptr<ByteReader> source)
      : source_(std::move(source)), buf_(new (std::nothrow) uint8_t[kInputBuffer]) {}

  bool allocated() const { return buf_ != nullptr; }
  const uint8_t* data() const { return buf_.get() + pos_; }
  size_t available() const { return len_ - pos_; }
  void consume(size_t n) { pos_ += n; }
  bool at_end() const { return eof_ && pos_ == len_; }

  // Refills the buffer when it is used up. False: the input has ended.
  IoResult<bool> fill() {
    if (pos_ < len_) return true;
    if (eof_) return false;
    pos_ = len_ = 0;
    for (;;) {
      auto got = source_->read(buf_.get(), kInputBuffer);
      if (!got) {
        if (got.error().kind() == IoKind::Interrupted) continue;
        return std::move(got).error();
      }
      if (*got == 0) {
        eof_ = true;
        return false;
      }
      len_ = *got;
      return true;
    }
  }

 private:
  std::unique_ptr<ByteReader> source_;
  std::unique_ptr<uint8_t[]> buf_;
  size_t pos_ = 0, len_ = 0;
  bool eof_ = false;
};

IoError no_memory() { return IoError::with_message(IoKind::OutOfMemory, "can't allocate memory"); }

// ---------------------------------------------------------------------------
// gzip (RFC 1952): members one after another, each a header, raw Deflate
// data and a trailer of CRC-32 and length. The engine's streaming decoder
// inflates straight from a 1 MiB slice buffer through its window; the
// header and trailer are handled here so that every error has its own clear
// text. The decoded bytes are pushed to `emit` as the window slides; the
// window is the caller's (one that lends its buffers lets `emit` keep the
// bytes without a copy).

using Emit = std::function<bool(std::span<const uint8_t>)>;
// Something that keeps the bytes last handed to the consumer valid while it
// lives (null when nothing does: they may be written over once the
// consumer returns).
using Hold = std::function<std::shared_ptr<const void>()>;

// The CRC-32 of a gzip member, its large pieces checked on a helper thread.
//
// The CRC-32 costs about a twentieth of a one-thread .gz decode. Pieces of
// at least kHelped bytes whose memory is held for it go to a helper thread,
// which checks them while the decoder goes on; smaller ones are checked
// inline. Every piece gets a CRC of its own, and the member's is joined
// from them in order (crc32_combine) at its end, where the decoder waits
// for the helper's last pieces. Without the helper (its thread did not
// start) every piece is checked inline. A helper that has gone idle is woken
// once two pieces wait for it (or at the member's end), not for each: a
// wake-up costs the decoder thread a system call and an interrupt.
class MemberCrc {
 public:
  static constexpr size_t kHelped = size_t{256} << 10;

  MemberCrc() {
    auto t = start_named_thread("Quelva-crc", [this] { help(); });
    if (t) helper_ = std::move(*t);
  }
  ~MemberCrc() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_helper_.notify_one();
    if (helper_.joinable()) helper_.join();
  }
  MemberCrc(const MemberCrc&) = delete;
  MemberCrc& operator=(const MemberCrc&) = delete;

  // The member's next bytes; `hold` (or null) keeps them valid.
  void add(std::span<const uint8_t> bytes, std::shared_ptr<const void> hold) {
    if (hold && bytes.size() >= kHelped && helper_.joinable()) {
      bool wake;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        end_inline();
        pieces_.push_back(Piece{0, bytes.size(), bytes.data(), std::move(hold)});
        pending_++;
        wake = helper_idle_ && pending_ >= 2;
      }
      if (wake) wake_helper_.notify_one();
      return;
    }
    inline_crc_ = crc32_update(inline_crc_, bytes.data(), bytes.size());
    inline_len_ += bytes.size();
  }

  // The CRC-32 of the member's bytes; the next add starts a new member.
  uint32_t finish() {
    std::unique_lock<std::mutex> lock(mutex_);
    end_inline();
    if (helper_idle_ && pending_ > 0) wake_helper_.notify_one();
    piece_done_.wait(lock, [&] { return pending_ == 0; });
    uint32_t crc = 0;
    for (const Piece& p : pieces_) crc = crc32_combine(crc, p.crc, p.len);
    pieces_.clear();
    taken_ = 0;
    return crc;
  }

 private:
  struct Piece {
    uint32_t crc;
    uint64_t len;
    const uint8_t* data;  // for the helper; null once checked (or inline)
    std::shared_ptr<const void> hold;
  };

  // The inline bytes since the last helped piece become a piece (under the lock).
  void end_inline() {
    if (inline_len_ == 0) return;
    pieces_.push_back(Piece{inline_crc_, inline_len_, nullptr, nullptr});
    inline_crc_ = 0;
    inline_len_ = 0;
  }

  // The helper: checks the held pieces in order.
  void help() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      while (taken_ < pieces_.size() && !pieces_[taken_].data) taken_++;
      if (taken_ == pieces_.size()) {
        if (stop_) return;
        helper_idle_ = true;
        wake_helper_.wait(lock);
        helper_idle_ = false;
        continue;
      }
      const size_t i = taken_++;
      const uint8_t* data = pieces_[i].data;
      const size_t len = size_t(pieces_[i].len);
      lock.unlock();
      const uint32_t crc = crc32_update(0, data, len);
      lock.lock();
      pieces_[i].crc = crc;
      pieces_[i].data = nullptr;
      pieces_[i].hold.reset();
      pending_--;
      piece_done_.notify_one();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_helper_, piece_done_;
  std::vector<Piece> pieces_;  // of the current member, in order
  size_t taken_ = 0;           // pieces the helper has gone past
  size_t pending_ = 0;         // helped pieces not yet checked
  bool stop_ = false;
  bool helper_idle_ = false;  // waiting to be woken
  uint32_t inline_crc_ = 0;  // the decoder's own, since the last piece
  uint64_t inline_len_ = 0;
  std::thread helper_;
};

class GzipMembers {
 public:
  // With `lends_padded`, the input lends its bytes in pieces followed by
  // kInputPadding readable bytes (a read-ahead thread's chunks): they are
  // decoded where they lie instead of being copied into a buffer first.
  GzipMembers(std::unique_ptr<ByteReader> input, bool lends_padded)
      : source_(std::move(input)), lends_padded_(lends_padded) {}

  // Decodes every member. A false from `emit` stops the decode quietly
  // (the receiver has gone): the result is then success. `hold` keeps the
  // bytes just emitted valid (see MemberCrc).
  IoResult<void> run(InflateWindow& window, const Emit& emit, const Hold& hold) {
    auto slices = lends_padded_ ? InflateSlices::lending([this] { return lend_piece(*source_, read_error_); })
                                : InflateSlices::allocate([this](std::span<uint8_t> dst) { return read_source(dst); });
    auto state = InflateState::create();
    if (!slices || !state) return no_memory();
    InflateSlices& in = *slices;
    bool stopped = false;
    MemberCrc crc;
    uint64_t size = 0;
    const InflateConsumer consume = [&](std::span<const uint8_t> bytes, size_t) {
      crc.add(bytes, bytes.size() >= MemberCrc::kHelped && hold ? hold() : nullptr);
      size += bytes.size();
      if (emit(bytes)) return true;
      stopped = true;
      return false;
    };
    for (bool first = true;; first = false) {
      QV_TRY_ASSIGN(bool member, read_header(in, first));
      if (!member) return {};
      size = 0;
      auto r = inflate_stream(*state, window, in, consume);
      if (!r.ok()) {
        switch (r.error().stop) {
          case InflateStreamStop::Stopped: return {};
          case InflateStreamStop::InputFailed: return read_failure();
          case InflateStreamStop::Truncated: return unexpected_end("incomplete deflate stream");
          default: return invalid_input("corrupt deflate stream");
        }
      }
      if (stopped) return {};
      uint8_t t[8];
      for (uint8_t& b : t) {
        QV_TRY_ASSIGN(int c, byte(in));
        if (c < 0) return unexpected_end("incomplete deflate stream");
        b = static_cast<uint8_t>(c);
      }
      const uint32_t want_crc = load_le32(t), isize = load_le32(t + 4);
      if (want_crc != crc.finish() || isize != static_cast<uint32_t>(size))
        return invalid_input("corrupt gzip stream does not have a matching checksum");
    }
  }

 private:
  static uint32_t load_le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
  }

  std::optional<size_t> read_source(std::span<uint8_t> dst) {
    for (;;) {
      auto got = source_->read(dst.data(), dst.size());
      if (got) return *got;
      if (got.error().kind() == IoKind::Interrupted) continue;
      read_error_ = std::move(got).error();
      return std::nullopt;
    }
  }

  IoError read_failure() {
    if (read_error_) return *read_error_;
    return other_error("read failed");
  }

  // One byte of the input; -1 at its end.
  IoResult<int> byte(InflateSlices& in) {
    if (!in.fill(1)) return read_failure();
    const auto a = in.available();
    if (a.empty()) return -1;
    in.consume(1);
    return int(a[0]);
  }

  // Parses a member header. False: the input ended cleanly before another
  // member (never for the first one).
  IoResult<bool> read_header(InflateSlices& in, bool first) {
    if (!in.fill(1)) return read_failure();
    if (in.available().empty() && !first) return false;
    uint8_t fixed[10];
    for (uint8_t& b : fixed) {
      QV_TRY_ASSIGN(int c, byte(in));
      if (c < 0) return unexpected_end("unexpected end of file");
      b = static_cast<uint8_t>(c);
    }
    const uint8_t flags = fixed[3];
    if (fixed[0] != 0x1F || fixed[1] != 0x8B || fixed[2] != 8 || (flags & 0xE0) != 0)
      return invalid_input("invalid gzip header");
    if (flags & 0x04) {  // FEXTRA: a 16-bit length and that many bytes
      QV_TRY_ASSIGN(int lo, byte(in));
      QV_TRY_ASSIGN(int hi, byte(in));
      if (lo < 0 || hi < 0) return unexpected_end("unexpected end of file");
      QV_TRY(skip(in, size_t(lo) | size_t(hi) << 8));
    }
    if (flags & 0x08) QV_TRY(skip_zero_terminated(in));  // FNAME
    if (flags & 0x10) QV_TRY(skip_zero_terminated(in));  // FCOMMENT
    if (flags & 0x02) QV_TRY(skip(in, 2));                // FHCRC
    return true;
  }

  IoResult<void> skip(InflateSlices& in, size_t n) {
    while (n > 0) {
      if (!in.fill(1)) return read_failure();
      const size_t take = std::min(n, in.available().size());
      if (take == 0) return unexpected_end("unexpected end of file");
      in.consume(take);
      n -= take;
    }
    return {};
  }

  // Names and comments are not used; a field longer than any real one is
  // refused rather than scanned to the end of a hostile file.
  IoResult<void> skip_zero_terminated(InflateSlices& in) {
    for (size_t len = 0;; ++len) {
      if (len > 65535) return invalid_input("gzip header field too long");
      QV_TRY_ASSIGN(int c, byte(in));
      if (c < 0) return unexpected_end("unexpected end of file");
      if (c == 0) return {};
    }
  }

  std::unique_ptr<ByteReader> source_;
  const bool lends_padded_;
  std::optional<IoError> read_error_;
};

// ---------------------------------------------------------------------------
// xz: liblzma's multi-threaded stream decoder. LZMA_CONCATENATED makes it
// decode every stream of the file (and the stream padding between them) and
// refuse anything else after the last one.

IoError lzma_error(lzma_ret ret) {
  switch (ret) {
    case LZMA_DATA_ERROR: return invalid_data("lzma data error");
    case LZMA_FORMAT_ERROR: return invalid_data("stream/file format not recognized");
    case LZMA_OPTIONS_ERROR: return invalid_input("invalid options");
    case LZMA_MEMLIMIT_ERROR: return other_error("memory limit reached");
    case LZMA_MEM_ERROR: return other_error("can't allocate memory");
    case LZMA_UNSUPPORTED_CHECK: return other_error("liblzma not built with check support");
    case LZMA_NO_CHECK: return invalid_input("no integrity check was available");
    case LZMA_BUF_ERROR: return invalid_data("corrupt xz stream");
    default: return other_error("liblzma internal error");
  }
}

class XzDecoder final : public ByteReader {
 public:
  explicit XzDecoder(std::unique_ptr<ByteReader> input) : in_(std::move(input)) {}
  ~XzDecoder() override { lzma_end(&strm_); }

  IoResult<void> init(uint32_t threads, uint64_t memlimit) {
    if (!in_.allocated()) return no_memory();
    lzma_mt mt{};
    mt.flags = LZMA_CONCATENATED;
    mt.threads = threads;
    mt.block_size = 0;
    mt.timeout = 0;
    // Above memlimit_threading liblzma falls back to one thread; above
    // memlimit_stop it refuses the stream.
    mt.memlimit_threading = memlimit;
    mt.memlimit_stop = memlimit;
    lzma_ret ret = lzma_stream_decoder_mt(&strm_, &mt);
    if (ret != LZMA_OK) return lzma_error(ret);
    return {};
  }

  IoResult<size_t> read(uint8_t* buf, size_t n) override {
    if (done_ || n == 0) return size_t{0};
    for (;;) {
      if (strm_.avail_in == 0 && !input_ended_) {
        QV_TRY_ASSIGN(bool more, in_.fill());
        if (more) {
          strm_.next_in = in_.data();
          strm_.avail_in = in_.available();
          in_.consume(in_.available());  // liblzma tracks its own position
        } else {
          input_ended_ = true;
        }
      }
      strm_.next_out = buf;
      strm_.avail_out = n;
      lzma_ret ret = lzma_code(&strm_, input_ended_ ? LZMA_FINISH : LZMA_RUN);
      size_t produced = n - strm_.avail_out;
      if (ret == LZMA_STREAM_END) {
        done_ = true;
        return produced;
      }
      if (ret != LZMA_OK) {
        if (ret == LZMA_BUF_ERROR && input_ended_) return unexpected_end("premature eof");
        return lzma_error(ret);
      }
      if (produced > 0) return produced;
    }
  }

 private:
  InputBuffer in_;
  lzma_stream strm_ = LZMA_STREAM_INIT;
  bool input_ended_ = false;
  bool done_ = false;
};

// ---------------------------------------------------------------------------
// zstd: every frame in sequence (skippable frames included); the data ends
// when the input ends after a complete frame.

class ZstdDecoder final : public ByteReader {
 public:
  explicit ZstdDecoder(std::unique_ptr<ByteReader> input) : in_(std::move(input)) {}
  ~ZstdDecoder() override { ZSTD_freeDCtx(ctx_); }

  IoResult<void> init() {
    if (!in_.allocated()) return no_memory();
    ctx_ = ZSTD_createDCtx();
    if (!ctx_) return other_error("zstd could not allocate a decompression context");
    size_t r = ZSTD_initDStream(ctx_);
    if (ZSTD_isError(r)) return IoError::with_message(IoKind::Other, ZSTD_getErrorName(r));
    r = ZSTD_DCtx_loadDictionary(ctx_, nullptr, 0);
    if (ZSTD_isError(r)) return IoError::with_message(IoKind::Other, ZSTD_getErrorName(r));
    return {};
  }

  IoResult<size_t> read(uint8_t* buf, size_t n) override {
    if (n == 0) return size_t{0};
    for (;;) {
      QV_TRY_ASSIGN(bool more, in_.fill());
      if (!more) {
        if (frame_open_) {
          // The decoder may still hold decoded bytes of the last input.
          size_t produced = 0;
          QV_TRY(step(nullptr, 0, buf, n, &produced));
          if (produced > 0) return produced;
          if (frame_open_) return unexpected_end("incomplete frame");
        }
        return size_t{0};
      }
      size_t produced = 0;
      QV_TRY(step(in_.data(), in_.available(), buf, n, &produced));
      if (produced > 0) return produced;
    }
  }

 private:
  IoResult<void> step(const uint8_t* src, size_t src_len, uint8_t* dst, size_t dst_len, size_t* produced) {
    ZSTD_inBuffer in{src, src_len, 0};
    ZSTD_outBuffer out{dst, dst_len, 0};
    size_t r = ZSTD_decompressStream(ctx_, &out, &in);
    if (ZSTD_isError(r)) return IoError::with_message(IoKind::Other, ZSTD_getErrorName(r));
    if (src) in_.consume(in.pos);
    *produced = out.pos;
    // r == 0: a frame has just ended and everything of it was flushed.
    frame_open_ = r != 0;
    if (src && in.pos == 0 && out.pos == 0 && src_len > 0)
      return IoError::with_message(IoKind::Other, "corrupt zstd stream");
    return {};
  }

  InputBuffer in_;
  ZSTD_DCtx* ctx_ = nullptr;
  bool frame_open_ = false;
};

// ---------------------------------------------------------------------------
// bzip2: every stream in sequence; a fresh decoder continues with the next
// stream when input remains after one.

IoError bzip2_error(int ret) {
  switch (ret) {
    case BZ_DATA_ERROR: return invalid_input("bzip2: invalid data");
    case BZ_DATA_ERROR_MAGIC: return invalid_input("bzip2: bz2 header missing");
    case BZ_SEQUENCE_ERROR: return invalid_input("bzip2: sequence of operations invalid");
    case BZ_PARAM_ERROR: return invalid_input("bzip2: invalid parameters");
    case BZ_MEM_ERROR: return no_memory();
    default: return invalid_input("bzip2: invalid data");
  }
}

class Bzip2Decoder final : public ByteReader {
 public:
  explicit Bzip2Decoder(std::unique_ptr<ByteReader> input) : in_(std::move(input)) {}
  ~Bzip2Decoder() override {
    if (in_stream_) BZ2_bzDecompressEnd(&bz_);
  }

  IoResult<size_t> read(uint8_t* buf, size_t n) override {
    if (n == 0 || done_) return size_t{0};
    if (!in_.allocated()) return no_memory();
    n = std::min<size_t>(n, std::numeric_limits<unsigned>::max());
    for (;;) {
      QV_TRY_ASSIGN(bool more, in_.fill());
      if (!in_stream_) {
        if (!more && started_) {
          done_ = true;
          return size_t{0};
        }
        std::memset(&bz_, 0, sizeof bz_);
        int r = BZ2_bzDecompressInit(&bz_, 0, 0);
        if (r != BZ_OK) return bzip2_error(r);
        in_stream_ = started_ = true;
      }
      bz_.next_in = const_cast<char*>(reinterpret_cast<const char*>(in_.data()));
      bz_.avail_in = static_cast<unsigned>(std::min<size_t>(in_.available(), std::numeric_limits<unsigned>::max()));
      bz_.next_out = reinterpret_cast<char*>(buf);
      bz_.avail_out = static_cast<unsigned>(n);
      const unsigned in_before = bz_.avail_in;
      int r = BZ2_bzDecompress(&bz_);
      in_.consume(in_before - bz_.avail_in);
      size_t produced = n - bz_.avail_out;
      if (r == BZ_STREAM_END) {
        BZ2_bzDecompressEnd(&bz_);
        in_stream_ = false;
      } else if (r != BZ_OK) {
        return bzip2_error(r);
      } else if (!more && produced == 0) {
        return unexpected_end("decompression not finished but EOF reached");
      }
      if (produced > 0) return produced;
    }
  }

 private:
  InputBuffer in_;
  bz_stream bz_{};
  bool in_stream_ = false;
  bool started_ = false;
  bool done_ = false;
};

// ---------------------------------------------------------------------------
// The decoder thread and its channel.

struct Chunk {
  std::shared_ptr<uint8_t[]> data;  // shared once bytes of it are lent
  size_t size = 0;                  // the bytes are data[begin, size)
  size_t begin = 0;
};

// One message: a chunk of decoded bytes, a decoder error, or the end.
struct Message {
  enum class Kind : uint8_t { Data, Error, End } kind;
  Chunk chunk;
  IoError error;
};

// Decoded chunks on their way to the reader; either side can leave.
using StreamChannel = Channel<Message>;

// The chunks of one decoder thread, kept for reuse once nothing holds them
// any more (the reader has gone past them and every byte lent out of them is
// written): the thread then writes into memory it already has, instead of
// faulting in fresh pages for every chunk.
//
// Bytes lent out of a chunk keep all of it until they are written, so the
// chunks in use are capped: past kMaxLive the thread waits until some come
// back (the writers give them back on their own). Without the cap, small
// entries waiting to be written could each hold a whole chunk, beyond any
// bound the write budget sets on their bytes.
class ChunkPool : public std::enable_shared_from_this<ChunkPool> {
 public:
  explicit ChunkPool(size_t bytes = kChunk) : bytes_(bytes) {}

  // A chunk of the pool's size; null when there is no memory for one, or when
  // the reader has left while the thread waited for one.
  std::shared_ptr<uint8_t[]> take(const StreamChannel& channel) {
    std::unique_ptr<uint8_t[]> bytes;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // The channel is looked at now and then: a reader that has gone
      // gives nothing back.
      while (live_ >= kMaxLive) {
        if (channel.receiver_gone()) return nullptr;
        returned_.wait_for(lock, std::chrono::milliseconds(20));
      }
      if (!free_.empty()) {
        bytes = std::move(free_.back());
        free_.pop_back();
      }
      live_ += 1;
    }
    if (!bytes) bytes.reset(new (std::nothrow) uint8_t[bytes_]);
    if (!bytes) {
      std::lock_guard<std::mutex> lock(mutex_);
      live_ -= 1;
      return nullptr;
    }
    // The deleter keeps the pool alive; a failed construction calls it.
    return std::shared_ptr<uint8_t[]>(bytes.release(), [pool = shared_from_this()](uint8_t* p) { pool->give_back(p); });
  }

 private:
  // Chunks in use at most: the channel's, the reader's, the one being
  // filled, and those held by lent bytes not yet written.
  static constexpr size_t kMaxLive = 4 * kChannelDepth;
  // Chunks kept for reuse.
  static constexpr size_t kKept = 2 * kChannelDepth;

  void give_back(uint8_t* p) {
    std::unique_ptr<uint8_t[]> bytes(p);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      live_ -= 1;
      if (free_.size() < kKept) {
        try {
          free_.push_back(std::move(bytes));
        } catch (const std::bad_alloc&) {
        }
      }
    }
    returned_.notify_one();
  }

  const size_t bytes_;
  std::mutex mutex_;
  std::condition_variable returned_;
  size_t live_ = 0;
  std::vector<std::unique_ptr<uint8_t[]>> free_;
};

// Decodes into 1 MiB chunks until the end, an error, or the reader leaves.
// Every way out ends with an End or Error message or a gone receiver; the
// sender is closed last, so a reader that sees the channel close without
// End knows the thread died. Every chunk's bytes are followed by
// kInputPadding zero bytes, so that the inflate engine can read a lent
// chunk where it lies.
void stream_decoder_thread(StreamChannel& channel, std::unique_ptr<ByteReader> decoder) {
  try {
    auto pool = std::make_shared<ChunkPool>(kChunk + kInputPadding);
    for (;;) {
      Chunk chunk;
      chunk.data = pool->take(channel);
      if (!chunk.data) {
        channel.send(Message{Message::Kind::Error, {}, no_memory()});
        break;
      }
      bool ended = false;
      while (chunk.size < kChunk) {
        auto got = decoder->read(chunk.data.get() + chunk.size, kChunk - chunk.size);
        if (!got) {
          if (got.error().kind() == IoKind::Interrupted) continue;
          channel.send(Message{Message::Kind::Error, {}, std::move(got).error()});
          decoder.reset();
          channel.close_sender();
          return;
        }
        if (*got == 0) {
          ended = true;
          break;
        }
        chunk.size += *got;
      }
      std::memset(chunk.data.get() + chunk.size, 0, kInputPadding);
      if (chunk.size > 0 && !channel.send(Message{Message::Kind::Data, std::move(chunk), {}})) break;
      if (ended) {
        channel.send(Message{Message::Kind::End, {}, {}});
        break;
      }
    }
  } catch (const std::bad_alloc&) {
    channel.send(Message{Message::Kind::Error, {}, no_memory()});
  }
  decoder.reset();  // releases the library contexts and the input
  channel.close_sender();
}

// The gzip decoder decodes straight into the chunks: its window lends
// buffers of the pool, and each piece of output it hands out goes into the
// channel as a chunk over the buffer that holds it, without a copy. Small
// pieces (the ends of small members) are gathered into chunks of their own
// instead, and so are the first kPeek bytes, which the first chunk holds
// whole for the look at the data. Every way out ends like
// stream_decoder_thread's.
void gzip_decoder_thread(StreamChannel& channel, std::unique_ptr<GzipMembers> gzip) {
  constexpr size_t kSmallPiece = size_t{64} << 10;
  try {
    auto pool = std::make_shared<ChunkPool>(InflateWindow::buffer_size());
    auto small_pool = std::make_shared<ChunkPool>();
    std::shared_ptr<uint8_t[]> current;  // the window's buffer
    bool gone = false, no_memory_left = false;
    InflateWindow window = InflateWindow::over([&]() -> uint8_t* {
      current = pool->take(channel);
      if (!current) {
        if (channel.receiver_gone())
          gone = true;
        else
          no_memory_left = true;
        return nullptr;
      }
      return current.get();
    });
    Chunk gathered;
    uint64_t emitted = 0;
    const auto send = [&](Chunk chunk) {
      if (channel.send(Message{Message::Kind::Data, std::move(chunk), {}})) return true;
      gone = true;
      return false;
    };
    const auto send_gathered = [&] { return gathered.size == 0 || send(std::exchange(gathered, Chunk{})); };
    // Copies bytes into gathered chunks, sending each when full.
    const auto gather = [&](std::span<const uint8_t> bytes) {
      while (!bytes.empty()) {
        if (!gathered.data) {
          gathered.data = small_pool->take(channel);
          if (!gathered.data) {
            if (channel.receiver_gone())
              gone = true;
            else
              no_memory_left = true;
            return false;
          }
        }
        const size_t take = std::min(bytes.size(), kChunk - gathered.size);
        std::memcpy(gathered.data.get() + gathered.size, bytes.data(), take);
        gathered.size += take;
        bytes = bytes.subspan(take);
        if (gathered.size == kChunk && !send_gathered()) return false;
      }
      return true;
    };
    const Emit emit = [&](std::span<const uint8_t> bytes) {
      const uint64_t before = emitted;
      emitted += bytes.size();
      if (bytes.size() < kSmallPiece) return gather(bytes);
      if (before < kPeek) {
        const size_t head = size_t(kPeek - before);
        if (!gather(bytes.first(head))) return false;
        bytes = bytes.subspan(head);
      }
      if (!send_gathered()) return false;
      const size_t begin = size_t(bytes.data() - current.get());
      return send(Chunk{current, begin + bytes.size(), begin});
    };
    auto done = gzip->run(window, emit, [&] { return std::shared_ptr<const void>(current); });
    current.reset();
    if (no_memory_left && !gone) {
      channel.send(Message{Message::Kind::Error, {}, no_memory()});
    } else if (!done) {
      channel.send(Message{Message::Kind::Error, {}, std::move(done).error()});
    } else if (!gone && send_gathered()) {
      channel.send(Message{Message::Kind::End, {}, {}});
    }
  } catch (const std::bad_alloc&) {
    channel.send(Message{Message::Kind::Error, {}, no_memory()});
  }
  gzip.reset();  // releases the buffers and the input
  channel.close_sender();
}

// The reader of the channel. Owns the decoder thread and joins it when
// dropped (after telling it to stop).
class ChannelReader final : public ByteReader {
 public:
  explicit ChannelReader(size_t depth = kChannelDepth) : channel_(std::make_shared<StreamChannel>(depth)) {}
  ~ChannelReader() override {
    channel_->close_receiver();
    if (thread_.joinable()) thread_.join();
  }

  std::shared_ptr<StreamChannel> channel() const { return channel_; }
  void adopt(std::thread t) { thread_ = std::move(t); }

  // The unread bytes of the current chunk, receiving one when needed; empty
  // at the end of the data.
  IoResult<std::pair<const uint8_t*, size_t>> peek() {
    if (pos_ == current_.size && !finished_) QV_TRY(receive());
    return std::pair<const uint8_t*, size_t>(current_.data.get() + pos_, current_.size - pos_);
  }

  IoResult<size_t> read(uint8_t* buf, size_t n) override {
    if (n == 0) return size_t{0};
    while (pos_ == current_.size) {
      if (finished_) return size_t{0};
      QV_TRY(receive());
    }
    size_t take = std::min(n, current_.size - pos_);
    std::memcpy(buf, current_.data.get() + pos_, take);
    pos_ += take;
    return take;
  }
  // A read copies out of a received chunk (after waiting for it).
  bool reads_from_memory() const override { return true; }
  // Bytes of a received chunk, lent with a share of it.
  bool can_lend() const override { return true; }
  IoResult<LentBytes> lend(size_t n) override {
    if (n == 0) return LentBytes{};
    while (pos_ == current_.size) {
      if (finished_) return LentBytes{};
      QV_TRY(receive());
    }
    const size_t take = std::min(n, current_.size - pos_);
    LentBytes lent{current_.data, current_.data.get() + pos_, take};
    pos_ += take;
    return lent;
  }

 private:
  IoResult<void> receive() {
    if (failure_) return *failure_;
    std::optional<Message> m = channel_->recv();
    if (!m) {
      failure_ = other_error("the decoder thread ended before the end of the data");
      return *failure_;
    }
    switch (m->kind) {
      case Message::Kind::Data:
        current_ = std::move(m->chunk);
        pos_ = current_.begin;
        return {};
      case Message::Kind::End:
        finished_ = true;
        current_ = Chunk{};
        pos_ = 0;
        return {};
      case Message::Kind::Error:
        // Kept: every later read reports it again instead of a clean end.
        failure_ = std::move(m->error);
        return *failure_;
    }
    return {};
  }

  std::shared_ptr<StreamChannel> channel_;
  std::thread thread_;
  Chunk current_;
  size_t pos_ = 0;
  bool finished_ = false;
  std::optional<IoError> failure_;
};

uint32_t xz_thread_count(uint64_t threads) {
  uint64_t n = threads ? threads : std::max(1u, os::logical_processors());
  return static_cast<uint32_t>(std::min<uint64_t>(n, std::numeric_limits<uint32_t>::max()));
}

// Positional reads of the input for the parallel xz path: the joined parts,
// or the archive when it is a regular file (a pipe or a device cannot be
// read at offsets). Nothing when the input cannot be read so.
struct PositionalInput {
  ReadAt read_at;
  uint64_t size = 0;
};

std::optional<PositionalInput> positional_input(const Input& input) {
  if (input.volumes) {
    auto set = input.volumes->set();
    const uint64_t end = input.volumes->end();
    return PositionalInput{[set, end](uint64_t offset, std::span<uint8_t> dst) -> IoResult<void> {
                             return read_whole_at(*set, end, offset, dst.data(), dst.size());
                           },
                           end};
  }
  auto info = os::stat(input.path, true);
  if (!info || info->type != os::FileType::Regular) return std::nullopt;
  auto file = os::File::open_read(input.path);
  if (!file) return std::nullopt;
  auto size = file->size();
  if (!size) return std::nullopt;
  auto shared = std::make_shared<os::File>(std::move(*file));
  return PositionalInput{[shared](uint64_t offset, std::span<uint8_t> dst) -> IoResult<void> {
                           return shared->read_exact_at(offset, dst.data(), dst.size());
                         },
                         *size};
}

void print_stats_line(const std::string& line) {
  if (!os::get_env("QUELVA_STATS").has_value()) return;
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

// A plain tar file read through a read-only mapping: the tar reader copies
// each entry's data once, straight from the page cache into the entry's
// buffer, instead of a read() copy into a buffer and a copy out of it.
class MappedTarReader final : public ByteReader {
 public:
  explicit MappedTarReader(ArchiveMapping map) : map_(std::make_shared<ArchiveMapping>(std::move(map))) {}
  IoResult<size_t> read(uint8_t* buf, size_t n) override {
    const size_t take = std::min(n, map_->size() - pos_);
    if (take == 0) return size_t{0};
    std::memcpy(buf, map_->data() + pos_, take);
    pos_ += take;
    return take;
  }
  bool reads_from_memory() const override { return true; }
  // Lent bytes keep the mapping alive until the last of them is written.
  bool can_lend() const override { return true; }
  IoResult<LentBytes> lend(size_t n) override {
    const size_t take = std::min(n, map_->size() - pos_);
    LentBytes lent{map_, map_->data() + pos_, take};
    pos_ += take;
    return lent;
  }

 private:
  std::shared_ptr<ArchiveMapping> map_;
  size_t pos_ = 0;
};

// The mapped reader of a plain tar that is a regular file on a disk without
// a seek penalty (where the ZIP path maps archives too); nothing otherwise.
std::unique_ptr<ByteReader> map_plain_tar(const Input& input) {
  if (input.volumes || os::get_env("QUELVA_NO_TAR_MAP").has_value()) return nullptr;
  auto info = os::stat(input.path, true);
  if (!info || info->type != os::FileType::Regular || info->size == 0) return nullptr;
  if (detect_disk_kind(input.path) != DiskKind::Ssd) return nullptr;
  auto map = map_archive(input.path);
  if (!map) return nullptr;
  return std::make_unique<MappedTarReader>(std::move(*map));
}

// Bytes read ahead of a reader, handed out before the rest of it.
class HeadThenRest final : public ByteReader {
 public:
  HeadThenRest(std::vector<uint8_t> head, std::unique_ptr<ByteReader> rest)
      : head_(std::move(head)), rest_(std::move(rest)) {}
  IoResult<size_t> read(uint8_t* buf, size_t n) override {
    if (pos_ == head_.size()) return rest_->read(buf, n);
    const size_t take = std::min(n, head_.size() - pos_);
    std::memcpy(buf, head_.data() + pos_, take);
    pos_ += take;
    return take;
  }

 private:
  std::vector<uint8_t> head_;
  size_t pos_ = 0;
  std::unique_ptr<ByteReader> rest_;
};

// The parallel xz path when it takes the input, else nothing (and the
// sequential decoder does the work). The statistics line says which;
// QUELVA_NO_XZ_BLOCKS (set to anything) leaves every file to liblzma.
std::unique_ptr<XzParallelReader> open_xz_blocks(const Input& input, uint64_t threads) {
  if (os::get_env("QUELVA_NO_XZ_BLOCKS").has_value()) {
    print_stats_line("xz: liblzma (QUELVA_NO_XZ_BLOCKS)\n");
    return nullptr;
  }
  auto source = positional_input(input);
  if (!source) {
    print_stats_line("xz: liblzma (not a file read at offsets)\n");
    return nullptr;
  }
  auto reader = open_xz_parallel(std::move(source->read_at), source->size, xz_thread_count(threads),
                                 decode_budget_limit());
  if (!reader) {
    print_stats_line("xz: liblzma (" + reader.error() + ")\n");
    return nullptr;
  }
  print_stats_line("xz: own decoder, " + (*reader)->description() + "\n");
  return std::move(*reader);
}

}  // namespace

// ---------------------------------------------------------------------------

IoResult<std::unique_ptr<ByteReader>> make_xz_decoder(std::unique_ptr<ByteReader> input, uint32_t threads,
                                                      uint64_t memlimit) {
  auto d = std::make_unique<XzDecoder>(std::move(input));
  QV_TRY(d->init(threads, memlimit));
  return std::unique_ptr<ByteReader>(std::move(d));
}

IoResult<std::unique_ptr<ByteReader>> make_zstd_decoder(std::unique_ptr<ByteReader> input) {
  auto d = std::make_unique<ZstdDecoder>(std::move(input));
  QV_TRY(d->init());
  return std::unique_ptr<ByteReader>(std::move(d));
}

std::unique_ptr<ByteReader> make_bzip2_decoder(std::unique_ptr<ByteReader> input) {
  return std::make_unique<Bzip2Decoder>(std::move(input));
}

namespace {

// Runs `body` on a new thread named `thread_name` sending into the channel
// of the reader it returns, which holds up to `depth` chunks.
IoResult<std::unique_ptr<ByteReader>> start_channel_thread(std::string thread_name,
                                                           std::function<void(StreamChannel&)> body,
                                                           size_t depth = kChannelDepth) {
  auto reader = std::make_unique<ChannelReader>(depth);
  std::shared_ptr<StreamChannel> channel = reader->channel();
  auto thread = start_named_thread(std::move(thread_name), [channel, body = std::move(body)] { body(*channel); });
  if (!thread) {
    channel->close_sender();
    return IoError::with_message(IoKind::Other, "failed to spawn decoder thread: " + thread.error().text());
  }
  reader->adopt(std::move(*thread));
  return std::unique_ptr<ByteReader>(std::move(reader));
}

}  // namespace

IoResult<std::unique_ptr<ByteReader>> start_read_ahead(std::unique_ptr<ByteReader> source, size_t depth) {
  auto owned = std::make_shared<std::unique_ptr<ByteReader>>(std::move(source));
  return start_channel_thread(
      "Quelva-read", [owned](StreamChannel& channel) { stream_decoder_thread(channel, std::move(*owned)); }, depth);
}

std::optional<InflateSlices::Piece> lend_piece(ByteReader& input, std::optional<IoError>& error) {
  for (;;) {
    auto got = input.lend(SIZE_MAX);
    if (got) return InflateSlices::Piece{std::move(got->owner), {got->data, got->size}};
    if (got.error().kind() == IoKind::Interrupted) continue;
    error = std::move(got).error();
    return std::nullopt;
  }
}

IoResult<std::unique_ptr<ByteReader>> start_decoder_thread(std::unique_ptr<ByteReader> decoder,
                                                           std::string thread_name) {
  // The body owns the decoder; std::function needs a copyable callable.
  auto owned = std::make_shared<std::unique_ptr<ByteReader>>(std::move(decoder));
  return start_channel_thread(std::move(thread_name),
                              [owned](StreamChannel& channel) { stream_decoder_thread(channel, std::move(*owned)); });
}

IoResult<std::unique_ptr<ByteReader>> start_gzip_decoder(std::unique_ptr<ByteReader> input, bool lends_padded) {
  auto owned =
      std::make_shared<std::unique_ptr<GzipMembers>>(std::make_unique<GzipMembers>(std::move(input), lends_padded));
  return start_channel_thread("Quelva-inflate",
                              [owned](StreamChannel& channel) { gzip_decoder_thread(channel, std::move(*owned)); });
}

CoreResult<OpenedStream> open_single_stream(const Input& input, ArchiveKind kind, uint64_t threads) {
  if (kind == ArchiveKind::Tar) {
    if (auto mapped = map_plain_tar(input)) return OpenedStream{true, std::move(mapped)};
  }
  QV_TRY_ASSIGN(std::unique_ptr<ByteReader> source, open_input_reader(input));
  if (kind == ArchiveKind::Tar) {
    // Read ahead on a thread of its own: the tar loop, which hands every
    // entry over to the writers, then only copies out of memory and never
    // waits for a read of the archive.
    auto ahead = start_decoder_thread(std::move(source), "Quelva-read");
    if (ahead) return OpenedStream{true, std::move(*ahead)};
    QV_TRY_ASSIGN(source, open_input_reader(input));
    return OpenedStream{true, std::move(source)};
  }

  if (kind == ArchiveKind::Xz) {
    if (auto blocks = open_xz_blocks(input, threads)) {
      // The workers decode ahead on their own: no decoder thread.
      auto head = blocks->head();
      if (!head) return CoreError::io_at(input.path, std::move(head).error());
      if (head->size() >= kPeek) {
        const bool is_tar = is_tar_head(head->data(), kPeek, false);
        return OpenedStream{is_tar, std::move(blocks)};
      }
      // A first block smaller than the head: read the head across blocks.
      std::vector<uint8_t> first(kPeek);
      size_t n = 0;
      while (n < kPeek) {
        auto got = blocks->read(first.data() + n, kPeek - n);
        if (!got) return CoreError::io_at(input.path, std::move(got).error());
        if (*got == 0) break;
        n += *got;
      }
      first.resize(n);
      const bool is_tar = is_tar_head(first.data(), n, false);
      return OpenedStream{is_tar, std::make_unique<HeadThenRest>(std::move(first), std::move(blocks))};
    }
  }

  std::unique_ptr<ByteReader> decoder;
  std::optional<IoResult<std::unique_ptr<ByteReader>>> started;
  switch (kind) {
    case ArchiveKind::Gzip: {
      // The archive is read ahead on a thread of its own, as for a tar:
      // the read calls (a twentieth of a one-thread decode) then no longer
      // hold up the decoder, which only copies the bytes out of memory.
      // The reader keeps well ahead of the decoder, so four chunks are
      // enough (sixteen cost 12 MiB more for nothing).
      // The decoder reads the read-ahead chunks where they lie.
      bool ahead_started = false;
      if (auto ahead = start_read_ahead(std::move(source), 4)) {
        source = std::move(*ahead);
        ahead_started = true;
      } else {
        QV_TRY_ASSIGN(source, open_input_reader(input));
      }
      started = start_gzip_decoder(std::move(source), ahead_started);
      break;
    }
    case ArchiveKind::Xz: {
      auto d = make_xz_decoder(std::move(source), xz_thread_count(threads), decode_budget_limit());
      if (!d) return CoreError::io_at(input.path, std::move(d).error());
      decoder = std::move(*d);
      break;
    }
    case ArchiveKind::Zstd: {
      auto d = make_zstd_decoder(std::move(source));
      if (!d) return CoreError::io_at(input.path, std::move(d).error());
      decoder = std::move(*d);
      break;
    }
    case ArchiveKind::Bzip2: decoder = make_bzip2_decoder(std::move(source)); break;
    default: return CoreError::unsupported(std::string("single-stream reading of ") + archive_kind_name(kind));
  }

  if (!started) started = start_decoder_thread(std::move(decoder));
  if (!*started) return CoreError::raw_io(std::move(*started).error());
  auto* channel_reader = static_cast<ChannelReader*>((*started)->get());

  // The first chunk holds at least 512 bytes unless the data is shorter, so
  // looking at it is the whole peek; nothing is copied.
  // (The decoder thread retries interrupted reads itself.)
  auto head = channel_reader->peek();
  if (!head) return CoreError::io_at(input.path, std::move(head).error());
  auto [data, size] = *head;
  size_t n = std::min(size, kPeek);
  bool is_tar = is_tar_head(data, n, false);
  return OpenedStream{is_tar, std::move(**started)};
}

}  // namespace quelva
