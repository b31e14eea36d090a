// The ordered ZIP writer: writes the archive front to back in one pass while
// the workers compress ahead of it.
//
// It walks the input list in order and takes the workers' pieces strictly in
// job order. A file of one piece gets its final local header right away; a
// file of several pieces gets a header with zero CRC and sizes, and the real
// values are patched in after its last piece. `ZipOutput` collects about
// 8 MiB before each positional write, so a patch usually lands in the
// buffer; when the header has already gone to the file, the few bytes are
// written there at their offset.
//
// Encryption (WinZip AES, AE-2) runs here rather than in the workers: the
// counter-mode keystream and the HMAC run over the whole file in order, and
// only the writer sees the pieces in order. The keys come with each file's
// first piece.
#include <algorithm>
#include <cstring>

#include "core/checksum.h"
#include "core/create.h"
#include "core/zip_crypto.h"

namespace quelva {
namespace {

struct CentralRecord {
  uint64_t input_index = 0;
  uint64_t compressed = 0;  // data plus the AES bytes when encrypted
  uint64_t local_header_offset = 0;
  uint32_t crc = 0;
  uint16_t method = kMethodStored;
};

CoreResult<PieceResult> take_result(CreateShared& shared, uint64_t j) {
  std::unique_lock lock(shared.mutex);
  for (;;) {
    auto it = shared.results.find(j);
    if (it != shared.results.end()) {
      CoreResult<PieceResult> r = std::move(it->second);
      shared.results.erase(it);
      return r;
    }
    if (shared.broken) return CoreError::raw_io(IoError::from_kind(IoKind::OutOfMemory));
    shared.writer_waiting = true;
    shared.writer_wants = j;
    shared.result_ready.wait(lock);
    shared.writer_waiting = false;
  }
}

// Lets the workers start one more job, waking only the worker that holds
// it. The notification happens under the lock: a woken worker removes its
// condition variable, which lives on its stack.
void advance_window(CreateShared& shared, uint64_t next) {
  std::lock_guard lock(shared.mutex);
  shared.next_to_write = next;
  const uint64_t limit = next + shared.job_window;
  for (auto it = shared.window_waiters.begin(); it != shared.window_waiters.end() && it->first < limit; ++it)
    it->second->notify_one();
}

// The most compressed data a file of `size` bytes in `pieces` pieces can
// produce: Deflate adds a few bytes per stored block and per sync flush when
// the data does not compress. Generous on purpose: it only decides whether
// the local header gets 64-bit size fields before the data is known.
uint64_t worst_case_packed(uint64_t size, uint64_t pieces, bool stored, bool encrypted) {
  uint64_t bound = stored ? size : size + (size >> 8) + pieces * 64;
  return bound + (encrypted ? kAesOverhead : 0);
}

void put_le(uint8_t* p, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

CoreError write_error(IoError e) { return CoreError::raw_io(std::move(e)); }

// Puts the final CRC-32 and sizes into a local header written before the
// file's data.
Status patch_local_header(ZipOutput& out, const InputEntry& in, uint64_t header_offset, bool zip64, uint32_t crc,
                          uint64_t compressed) {
  uint8_t b[8];
  put_le(b, crc, 4);
  if (auto r = zip_output_patch(out, header_offset + kLocalCrcOffset, b, 4); !r) return write_error(std::move(r).error());
  if (zip64) {
    const uint64_t field = header_offset + kLocalHeaderBytes + in.name.size() + 4;
    put_le(b, in.size, 8);
    if (auto r = zip_output_patch(out, field, b, 8); !r) return write_error(std::move(r).error());
    put_le(b, compressed, 8);
    if (auto r = zip_output_patch(out, field + 8, b, 8); !r) return write_error(std::move(r).error());
    return {};
  }
  if (compressed > kZip64Limit || in.size > kZip64Limit) {
    // Cannot happen with the bound above; refuse rather than write a header
    // that lies.
    return CoreError::raw_io(IoError::with_message(
        IoKind::InvalidData, "the compressed data of " + in.name + " outgrew its 32-bit local header"));
  }
  put_le(b, compressed, 4);
  if (auto r = zip_output_patch(out, header_offset + kLocalCompressedOffset, b, 4); !r)
    return write_error(std::move(r).error());
  put_le(b, in.size, 4);
  if (auto r = zip_output_patch(out, header_offset + kLocalUncompressedOffset, b, 4); !r)
    return write_error(std::move(r).error());
  return {};
}

IoResult<void> append(ZipOutput& out, const std::vector<uint8_t>& bytes) {
  return zip_output_write(out, bytes.data(), bytes.size());
}

// Writes one file: its local header and its pieces j, j+1, ... in order.
// Leaves `j` after the file's last job.
Status write_file_entry(ZipOutput& out, uint64_t index, const InputEntry& in, const std::vector<CompressJob>& jobs,
                        uint64_t& j, bool encrypted, JobProgress* progress, CreateShared& shared,
                        CentralRecord& record) {
  const uint64_t header_offset = out.length();
  uint32_t crc = 0;
  uint64_t compressed = 0;
  uint16_t method = kMethodStored;
  bool zip64 = false;
  bool several_pieces = false;
  std::optional<WinZipAesEncryptor> aes;

  for (;;) {
    if (j >= jobs.size() || jobs[j].input_index != index)
      return CoreError::raw_io(IoError::with_message(IoKind::InvalidInput, "job list out of step with the inputs"));
    const CompressJob& job = jobs[j];
    QV_TRY_ASSIGN(PieceResult piece, take_result(shared, j));

    if (job.first) {
      method = piece.stored ? kMethodStored : kMethodDeflate;
      several_pieces = !job.last;
      if (!several_pieces) {
        const uint64_t final_packed = piece.data.size() + (encrypted ? kAesOverhead : 0);
        if (auto r = write_local_header(out, in, method, encrypted ? 0 : piece.crc, final_packed, in.size, false,
                                        encrypted);
            !r)
          return write_error(std::move(r).error());
      } else {
        zip64 = local_header_needs_zip64(in.size, in.stored, encrypted);
        if (auto r = write_local_header(out, in, method, 0, 0, 0, zip64, encrypted); !r)
          return write_error(std::move(r).error());
      }
      if (encrypted) {
        if (!piece.key_material)
          return CoreError::raw_io(IoError::with_message(IoKind::Other, "missing AES keys for " + in.name));
        const auto& km = *piece.key_material;
        aes = WinZipAesEncryptor::create(std::vector<uint8_t>(km.begin(), km.end()), kAesKeyBytes);
        if (!aes) return CoreError::raw_io(IoError::with_message(IoKind::Other, "AES setup failed"));
        if (auto r = zip_output_write(out, piece.salt.data(), piece.salt.size()); !r)
          return write_error(std::move(r).error());
        if (auto r = zip_output_write(out, km.data() + 2 * kAesKeyBytes, 2); !r)
          return write_error(std::move(r).error());
      }
      crc = piece.crc;
    } else {
      crc = crc32_combine(crc, piece.crc, piece.length);
    }

    if (aes) aes->encrypt(piece.data.data(), piece.data.size());
    if (auto r = append(out, piece.data); !r) return write_error(std::move(r).error());
    compressed += piece.data.size();
    ++j;
    advance_window(shared, j);
    if (progress) progress->done_bytes.fetch_add(job.length);
    if (job.last) break;
  }

  if (aes) {
    const auto code = aes->authentication_code();
    if (auto r = zip_output_write(out, code.data(), code.size()); !r) return write_error(std::move(r).error());
    compressed += kAesOverhead;
  }
  if (encrypted) crc = 0;  // AE-2: the authentication code protects the data
  if (several_pieces) QV_TRY(patch_local_header(out, in, header_offset, zip64, crc, compressed));

  record.input_index = index;
  record.compressed = compressed;
  record.local_header_offset = header_offset;
  record.crc = crc;
  record.method = method;
  return {};
}

}  // namespace

bool local_header_needs_zip64(uint64_t size, bool stored, bool encrypted) {
  // Sizes up to this always leave the 32-bit fields usable for what the
  // readers of the format expect; above it the local header says Zip64.
  constexpr uint64_t kLocalZip64Size = 0xfffeffff;
  const uint64_t pieces = std::max<uint64_t>(1, (size + kPieceBytes - 1) / kPieceBytes);
  // A file that does not compress can come out larger than it went in; the
  // header written before its data must hold whatever comes.
  return size > kLocalZip64Size || worst_case_packed(size, pieces, stored, encrypted) > kZip64Limit;
}

ZipOutput::ZipOutput(os::File f, size_t threshold) : file(std::move(f)), flush_threshold(threshold) {
  // Room for one more piece (which may have grown a little) past the
  // threshold, so appends never reallocate.
  buffer.reserve(std::max(kBufferCapacity, threshold + kPieceBytes + 64 * 1024));
}

IoResult<void> zip_output_flush(ZipOutput& out) {
  if (out.buffer.empty()) return {};
  QV_TRY(out.file.write_all_at(out.file_position, out.buffer.data(), out.buffer.size()));
  out.file_position += out.buffer.size();
  out.buffer.clear();
  return {};
}

IoResult<void> zip_output_write(ZipOutput& out, const uint8_t* data, size_t n) {
  out.buffer.insert(out.buffer.end(), data, data + n);
  if (out.buffer.size() >= out.flush_threshold) return zip_output_flush(out);
  return {};
}

IoResult<void> zip_output_patch(ZipOutput& out, uint64_t offset, const uint8_t* data, size_t n) {
  if (offset + n > out.length())
    return IoError::with_message(IoKind::InvalidInput, "patch beyond the written archive");
  // The part that already went to the file.
  if (offset < out.file_position) {
    const size_t in_file = static_cast<size_t>(std::min<uint64_t>(n, out.file_position - offset));
    QV_TRY(out.file.write_all_at(offset, data, in_file));
    offset += in_file;
    data += in_file;
    n -= in_file;
  }
  // The part still in the buffer.
  if (n > 0) std::memcpy(out.buffer.data() + (offset - out.file_position), data, n);
  return {};
}

void close_zip_output(ZipOutput& out) {
  out.file.close();
  std::vector<uint8_t>().swap(out.buffer);
}

IoResult<void> write_local_header(ZipOutput& out, const InputEntry& entry, uint16_t method, uint32_t crc,
                                  uint64_t compressed, uint64_t uncompressed, bool zip64, bool encrypted) {
  LocalHeaderFields f;
  f.name = entry.name;
  f.dos_time = dos_date_time(entry.modified);
  f.method = method;
  f.crc = crc;
  f.compressed = compressed;
  f.uncompressed = uncompressed;
  f.zip64 = zip64;
  f.encrypted = encrypted && !entry.is_dir;
  QV_TRY_ASSIGN(auto header, build_local_header(f));
  return append(out, header);
}

void stop_compression(CreateShared& shared) {
  {
    std::lock_guard lock(shared.mutex);
    shared.stop = true;
    shared.results.clear();
    for (auto& [job, admitted] : shared.window_waiters) admitted->notify_one();
  }
  shared.result_ready.notify_all();
}

Status write_zip_archive(ZipOutput& out, const std::vector<InputEntry>& inputs,
                         const std::vector<CompressJob>& jobs, bool encrypted, JobProgress* progress,
                         Summary& summary, CreateShared& shared) {
  std::vector<CentralRecord> records;
  records.reserve(inputs.size());
  uint64_t j = 0;
  for (uint64_t i = 0; i < inputs.size(); ++i) {
    const InputEntry& in = inputs[i];
    if (progress) set_current_entry(*progress, in.name);
    CentralRecord record;
    if (in.is_dir) {
      record.input_index = i;
      record.local_header_offset = out.length();
      if (auto r = write_local_header(out, in, kMethodStored, 0, 0, 0, false, false); !r)
        return write_error(std::move(r).error());
    } else {
      QV_TRY(write_file_entry(out, i, in, jobs, j, encrypted, progress, shared, record));
      ++summary.files;
      summary.bytes += in.size;
      if (progress) progress->files_done.fetch_add(1);
    }
    records.push_back(record);
  }

  const uint64_t cd_offset = out.length();
  for (const CentralRecord& r : records) {
    const InputEntry& in = inputs[r.input_index];
    CentralHeaderFields f;
    f.name = in.name;
    f.dos_time = dos_date_time(in.modified);
    f.method = r.method;
    f.crc = r.crc;
    f.compressed = r.compressed;
    f.uncompressed = in.is_dir ? 0 : in.size;
    f.local_header_offset = r.local_header_offset;
    f.attributes = in.attributes;
    f.write_time = in.write_time;
    f.access_time = in.access_time;
    f.creation_time = in.creation_time;
    f.encrypted = encrypted && !in.is_dir;
    auto header = build_central_header(f);
    if (!header) return write_error(std::move(header).error());
    if (auto w = append(out, *header); !w) return write_error(std::move(w).error());
  }
  const uint64_t cd_size = out.length() - cd_offset;
  if (auto w = append(out, build_end_records(cd_offset, cd_size, records.size())); !w)
    return write_error(std::move(w).error());
  if (auto w = zip_output_flush(out); !w) return write_error(std::move(w).error());
  return {};
}

}  // namespace quelva
