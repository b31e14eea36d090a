/*
 * Decodes one file and answers with an outcome that tells the caller whether to go on, stop or
 * hand the file over. Compressed files and small stored ones are built and verified in memory, and
 * written after the check passes. Large stored files are written chunk by chunk while PieceChecks
 * hashes the same bytes, so their check comes after the writing and a failed one has to undo the
 * output. Progress counted for a file is taken back when it is given back as Redo, so that its
 * bytes are not counted twice.
 */
#include "core/rar5/single.h"

#include <new>

#include "core/rar5/unpack.h"
#include "core/sink.h"

namespace quelva {

namespace {

// A stored file's packed size: the data itself, or for an encrypted file
// the data padded to whole AES blocks.
bool stored_sizes_fit(const Rar5File& f) {
  if (f.packed_size == f.unpacked_size) return true;
  // An encrypted file of 20 bytes packed to 32 has 12 bytes of fill and fits; packed to 48 it does
  // not. The order of the tests keeps the subtraction from wrapping.
  return f.encrypted() && f.unpacked_size <= f.packed_size && f.packed_size - f.unpacked_size <= 15;
}

Rar5Outcome hand_over(const Sink& sink, const Rar5File& file, std::vector<uint8_t> bytes) {
  Status st = bytes.size() > kWholeFileLimit
                  ? write_output_direct(sink, file.name, file.meta(), bytes.data(), bytes.size())
                  : write_file(sink, file.name, file.meta(), std::move(bytes), /*add_progress=*/true);
  if (!st) return Rar5Outcome::failed(std::move(st).error());
  return Rar5Outcome::done();
}

Rar5Outcome decode_in_memory(const std::vector<os::File>& volumes, const Rar5File& file, const Sink& sink,
                             MemoryBudget& budget) {
  if (sink.shared->progress) set_current_entry(*sink.shared->progress, file.name);
  // The sum stops at the largest value instead of wrapping, or a huge file would reserve a tiny
  // amount.
  const uint64_t need = file.packed_size > UINT64_MAX - file.unpacked_size ? UINT64_MAX
                                                                           : file.packed_size + file.unpacked_size;
  BudgetReservation reservation(budget, need);
  if (file.packed_size > SIZE_MAX - kRar5InputPadding || file.unpacked_size > SIZE_MAX - kRar5OutputSlack)
    return Rar5Outcome::redo();
  try {
    std::vector<uint8_t> in;
    in.reserve(static_cast<size_t>(file.packed_size) + kRar5InputPadding);
    if (read_packed_range(file, volumes, 0, file.packed_size, in)) return Rar5Outcome::redo();
    // The bit reader can run past the data before a limit test stops it; the added bytes are
    // readable and zero.
    in.resize(static_cast<size_t>(file.packed_size) + kRar5InputPadding, 0);

    const Rar5Checksum& sum = file.checksum;
    auto verified = [&](const uint8_t* data, size_t n) {
      Rar5Hasher hasher(sum.kind);
      hasher.update(data, n);
      return verify_rar5_hash(file.hash_key.get(), sum, std::move(hasher));
    };
    const size_t size = static_cast<size_t>(file.unpacked_size);
    if (!file.compressed()) {
      if (!stored_sizes_fit(file)) return Rar5Outcome::redo();
      // Cuts the padding and any AES fill in one step. After the size check above this can only
      // shrink the buffer: for 20 bytes packed to 32, the first 20 stay.
      in.resize(size);
      if (!verified(in.data(), size)) return Rar5Outcome::redo();
      return hand_over(sink, file, std::move(in));
    }
    Rar5DecoderLease decoder;
    if (size > kWholeFileLimit) {
      // Large output: pages mapped as touched (large pages where the system
      // has them), written from here.
      os::BigBuffer out = os::BigBuffer::allocate(size + kRar5OutputSlack);
      if (out.empty()) return Rar5Outcome::redo();
      if (!unpack_rar5(in.data(), file.packed_size, out.data(), size, file.format_v1, *decoder))
        return Rar5Outcome::redo();
      // Swapping with an empty vector frees the packed data before hashing and writing; clear()
      // would keep the memory.
      std::vector<uint8_t>().swap(in);
      if (!verified(out.data(), size)) return Rar5Outcome::redo();
      Status st = write_output_direct(sink, file.name, file.meta(), out.data(), size);
      if (!st) return Rar5Outcome::failed(std::move(st).error());
      return Rar5Outcome::done();
    }
    // A match that starts just before the end may be copied past it, so the buffer has slack, cut
    // off again before the hash.
    std::vector<uint8_t> bytes(size + kRar5OutputSlack);
    if (!unpack_rar5(in.data(), file.packed_size, bytes.data(), size, file.format_v1, *decoder))
      return Rar5Outcome::redo();
    bytes.resize(size);
    if (!verified(bytes.data(), size)) return Rar5Outcome::redo();
    return hand_over(sink, file, std::move(bytes));
  } catch (const std::bad_alloc&) {
    // The UnRAR library decodes it through its window instead.
    return Rar5Outcome::redo();
  }
}

// Feeds a stored file's chunks to the whole-file hasher and, for a split
// unencrypted file, to one hasher per piece checked at the piece's end.
class PieceChecks {
 public:
  explicit PieceChecks(const Rar5File& file)
      : file_(file), whole_(file.checksum.kind),
        by_piece_(!file.encrypted() && file.pieces.size() >= 2), piece_(file.checksum.kind) {}

  // Each chunk is cut at piece ends: with pieces of 6 and 4 MiB, the second 4 MiB chunk gives 2
  // MiB to each. BLAKE2sp bytes go to both hashers; for other kinds each byte is hashed once and
  // whole_ is joined from the pieces.
  void feed(const uint8_t* data, size_t n) {
    if (!by_piece_) {
      whole_.update(data, n);
      return;
    }
    while (n > 0) {
      const uint64_t left = file_.pieces[index_].size - in_piece_;
      const size_t take = static_cast<size_t>(std::min<uint64_t>(left, n));
      if (take == 0 && index_ + 1 == file_.pieces.size()) {
        // More bytes than the pieces hold: the sizes already said no.
        piece_.update(data, n);
        return;
      }
      piece_.update(data, take);
      if (whole_.is_blake2sp()) whole_.update(data, take);
      data += take;
      n -= take;
      in_piece_ += take;
      // A piece of size 0 between others gives take = 0 and is closed here at once, so the loop
      // moves on. The last piece stays open for finish().
      if (in_piece_ == file_.pieces[index_].size && index_ + 1 < file_.pieces.size()) end_piece();
    }
  }

  // The file's verdict: nothing when it matches, else the volume to name.
  std::optional<std::optional<uint64_t>> finish() {
    if (by_piece_) {
      // Pieces of size 0 at the end were never entered.
      while (index_ + 1 < file_.pieces.size()) end_piece();
      if (!whole_.is_blake2sp()) whole_.combine(piece_);
    }
    if (verify_rar5_hash(file_.hash_key.get(), file_.checksum, std::move(whole_))) return std::nullopt;
    if (file_.pieces.size() < 2) return std::optional<uint64_t>();
    // The last piece is not checked by itself: if the whole file fails and no earlier piece did,
    // the last piece's volume is named.
    return std::optional<uint64_t>(first_bad_ ? *first_bad_ : file_.pieces.back().volume);
  }

 private:
  void end_piece() {
    const Rar5Piece& p = file_.pieces[index_];
    // Joined before the move below, which gives the state of piece_ away; the pieces are joined in
    // file order.
    if (!whole_.is_blake2sp()) whole_.combine(piece_);
    Rar5Hasher done = std::move(piece_);
    piece_ = Rar5Hasher(file_.checksum.kind);
    if (!verify_rar5_hash(p.hash_key.get(), p.checksum, std::move(done)) && !first_bad_) first_bad_ = p.volume;
    ++index_;
    in_piece_ = 0;
  }

  const Rar5File& file_;
  Rar5Hasher whole_;
  bool by_piece_;
  Rar5Hasher piece_;
  size_t index_ = 0;
  uint64_t in_piece_ = 0;
  std::optional<uint64_t> first_bad_;
};

Rar5Outcome stream_stored(const std::vector<os::File>& volumes, const Rar5File& file, const Sink& sink) {
  if (!stored_sizes_fit(file)) return Rar5Outcome::redo();
  auto opened = open_output(sink, file.name, file.unpacked_size, file.meta());
  if (!opened) return Rar5Outcome::failed(std::move(opened).error());
  OutputFile out = std::move(*opened);
  PieceChecks checks(file);
  std::vector<uint8_t> chunk;
  try {
    chunk.reserve(static_cast<size_t>(kRar5StoredChunk));
  } catch (const std::bad_alloc&) {
    discard_output(std::move(out));
    return Rar5Outcome::redo();
  }
  for (uint64_t at = 0; at < file.unpacked_size; at += kRar5StoredChunk) {
    const uint64_t end = std::min(at + kRar5StoredChunk, file.unpacked_size);
    chunk.clear();
    if (read_packed_range(file, volumes, at, end, chunk)) {
      // Progress goes first, because discarding moves `out` away.
      take_back_progress(out);
      discard_output(std::move(out));
      return Rar5Outcome::redo();
    }
    checks.feed(chunk.data(), chunk.size());
    if (Status st = write_output(out, chunk.data(), chunk.size()); !st) {
      take_back_progress(out);
      discard_output(std::move(out));
      return Rar5Outcome::failed(std::move(st).error());
    }
  }
  auto bad = checks.finish();
  if (!bad) {
    finish_output(std::move(out));
    return Rar5Outcome::done();
  }
  if (file.encrypted()) {
    take_back_progress(out);
    discard_output(std::move(out));
    return Rar5Outcome::redo();
  }
  // The damaged file is not decoded again, so its progress stays counted.
  discard_output(std::move(out));
  return Rar5Outcome::damaged_after_write(*bad);
}

}  // namespace

Rar5Outcome decode_rar5_file(const std::vector<os::File>& volumes, const Rar5File& file, const Sink& sink,
                             MemoryBudget& budget) {
  if (Status st = check_running(*sink.shared); !st) return Rar5Outcome::failed(std::move(st).error());
  if (!file.compressed() && file.unpacked_size > kWholeFileLimit) return stream_stored(volumes, file, sink);
  return decode_in_memory(volumes, file, sink, budget);
}

}  // namespace quelva
