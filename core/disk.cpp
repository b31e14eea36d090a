/*
 * Chooses between the two storage kinds and reads archive bytes at explicit offsets.
 * `ReadAheadReader::read` serves small reads from its window and refills it through
 * `read_exact_at`, which splits a request into pieces. The reader's window and position have no
 * lock of their own, so a reader belongs to one thread at a time, while the context can be shared.
 */
#include "core/disk.h"

#include <algorithm>
#include <cstring>

namespace quelva {

std::optional<DiskKind> disk_kind_override(const std::optional<std::string>& env_value) {
  if (!env_value) return std::nullopt;
  if (*env_value == "hdd") return DiskKind::Hdd;
  if (*env_value == "ssd") return DiskKind::Ssd;
  return std::nullopt;
}

DiskKind detect_disk_kind(const std::filesystem::path& archive) {
  if (auto forced = disk_kind_override(os::get_env("QUELVA_DISK"))) return *forced;
  // No answer (a share, a mount point, tmpfs, wine) counts as solid-state.
  return os::incurs_seek_penalty(archive).value_or(false) ? DiskKind::Hdd : DiskKind::Ssd;
}

IoResult<void> read_exact_at(ArchiveReadContext& ctx, uint64_t offset, uint8_t* buf, size_t len) {
  while (len > 0) {
    if (ctx.keep_going && !ctx.keep_going()) return IoError::cancelled();
    size_t piece = std::min(len, kReadPiece);
    // Taken after the keep-going call and released at the end of each turn, so another thread's
    // piece can get in between two of ours.
    std::unique_lock<std::mutex> lock(ctx.lock, std::defer_lock);
    if (ctx.serialise) lock.lock();
    QV_TRY(ctx.file.read_exact_at(offset, buf, piece));
    offset += piece;
    buf += piece;
    len -= piece;
  }
  return {};
}

IoResult<size_t> ReadAheadReader::read(uint8_t* buf, size_t n) {
  if (position_ >= end_ || n == 0) return size_t{0};
  const uint64_t window_end = window_start_ + buffer_.size();
  if (position_ < window_start_ || position_ >= window_end) {
    // Reads that go on where the window ends double it; anything else
    // (the first read, a jump) starts small again.
    if (position_ == window_end && !buffer_.empty()) {
      window_size_ = std::min(window_size_ * 2, kMaxWindow);
    } else {
      window_size_ = kInitialWindow;
    }
    // Cut at `end_`, because a short file is an error below: with 10 KiB left, a 64 KiB window
    // asks for 10 KiB.
    size_t len = static_cast<size_t>(std::min<uint64_t>(end_ - position_, window_size_));
    buffer_.resize(len);
    window_start_ = position_;
    auto filled = read_exact_at(*source_, position_, buffer_.data(), len);
    if (!filled) {
      // `resize` has already set the new length, so unread bytes would pass for valid ones; an
      // empty window makes the next call read again from the unmoved position.
      buffer_.clear();
      return std::move(filled).error();
    }
  }
  size_t offset = static_cast<size_t>(position_ - window_start_);
  size_t take = std::min(n, buffer_.size() - offset);
  std::memcpy(buf, buffer_.data() + offset, take);
  position_ += take;
  return take;
}

}  // namespace quelva
