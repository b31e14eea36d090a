/*
 * Decodes LZMA and XZ entries by stacking readers and letting the sink pull from the top.
 * decode_zip_entry_own checks the password and the stored range, then moves `current` into one
 * reader after another, reading the encryption and LZMA headers on the way. Two things are shared
 * across the stack: a slot in which the section reader leaves an archive read failure, and a
 * pointer to the AES reader for the final check. route_error uses the slot to tell an unreadable
 * archive from damaged data.
 */
#include "core/zip_own.h"

#include <lzma.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "core/lzma.h"
#include "core/zip_crypto.h"

namespace quelva {

// --- XZ -----------------------------------------------------------------------

namespace {

// Pulls input into in_ and drives liblzma until it yields output or ends. strm_ keeps pointers
// into in_ between calls, so the object has to stay where it was built.
class XzReader final : public ByteReader {
 public:
  explicit XzReader(std::unique_ptr<ByteReader> inner) : inner_(std::move(inner)) {}
  ~XzReader() override { lzma_end(&strm_); }
  IoResult<void> init() {
    // UINT64_MAX sets no memory limit. With LZMA_CONCATENATED the decoder looks for another stream
    // after each one and reports LZMA_STREAM_END only once it is given LZMA_FINISH.
    lzma_ret r = lzma_auto_decoder(&strm_, UINT64_MAX, LZMA_CONCATENATED);
    if (r != LZMA_OK) return IoError::with_message(IoKind::OutOfMemory, "xz decoder cannot start");
    return {};
  }
  IoResult<size_t> read(uint8_t* buf, size_t n) override {
    if (n == 0 || ended_) return size_t(0);
    strm_.next_out = buf;
    strm_.avail_out = n;
    for (;;) {
      if (strm_.avail_in == 0 && !input_end_) {
        // in_ is refilled only when the decoder has used it up, since the read overwrites it. A
        // read of 0 switches the next calls to LZMA_FINISH.
        QV_TRY_ASSIGN(size_t got, inner_->read(in_, sizeof in_));
        if (got == 0) input_end_ = true;
        strm_.next_in = in_;
        strm_.avail_in = got;
      }
      size_t before_in = strm_.avail_in;
      lzma_ret r = lzma_code(&strm_, input_end_ ? LZMA_FINISH : LZMA_RUN);
      size_t produced = n - strm_.avail_out;
      if (r == LZMA_STREAM_END) {
        ended_ = true;
        return produced;
      }
      if (r == LZMA_BUF_ERROR) {
        // No progress with all input handed over means that the stream stops in the middle.
        if (input_end_) return IoError::with_message(IoKind::UnexpectedEof, "premature eof");
        if (produced == 0 && before_in == strm_.avail_in) return IoError::invalid_data("corrupt xz stream");
      } else if (r == LZMA_DATA_ERROR || r == LZMA_FORMAT_ERROR) {
        return IoError::invalid_data("corrupt xz stream");
      } else if (r == LZMA_MEM_ERROR || r == LZMA_MEMLIMIT_ERROR) {
        return IoError::with_message(IoKind::OutOfMemory, "xz decoder out of memory");
      } else if (r == LZMA_UNSUPPORTED_CHECK || r == LZMA_OPTIONS_ERROR) {
        return IoError::with_message(IoKind::Unsupported, "unsupported xz stream");
      } else if (r != LZMA_OK && r != LZMA_NO_CHECK && r != LZMA_GET_CHECK) {
        return IoError::with_message(IoKind::Other, "xz decoder failed");
      }
      // No output yet: go on (liblzma reports LZMA_BUF_ERROR once it can
      // make no progress at all, handled above).
      if (produced > 0) return produced;
    }
  }

 private:
  std::unique_ptr<ByteReader> inner_;
  lzma_stream strm_ = LZMA_STREAM_INIT;
  uint8_t in_[8192];
  bool input_end_ = false;
  bool ended_ = false;
};

}  // namespace

IoResult<std::unique_ptr<ByteReader>> new_xz_reader(std::unique_ptr<ByteReader> inner) {
  auto r = std::make_unique<XzReader>(std::move(inner));
  QV_TRY(r->init());
  return std::unique_ptr<ByteReader>(std::move(r));
}

// --- the own-decoder route --------------------------------------------------------

namespace {

// Turns a failure of the route into the run's error: an archive that could
// not be read is Io with the archive's path; damage that no password can
// explain stays Damaged; the rest follows the shared classification.
CoreError route_error(const ZipRun& run, const ZipEntryData& entry, const SectionReader::FailureSlot& failure,
                      CoreError e, bool password_in_use) {
  // The slot alone is not enough: an error of another kind keeps its own classification even when
  // an archive read failed before.
  if (*failure && (e.is(CoreErrorKind::RawIo) || e.is(CoreErrorKind::Io)))
    return CoreError::io_at(run.archive_path, **failure);
  return entry_error(std::move(e), entry.name, password_in_use);
}

}  // namespace

Status decode_zip_entry_own(const ZipRun& run, const OwnDecoderPlan& plan) {
  const ZipEntryData& entry = plan.entry;
  const ZipEncryption& encryption = plan.encryption;
  const bool encrypted = !std::holds_alternative<NoEncryption>(encryption);
  if (encrypted && !run.password) return CoreError::password_required();
  // Sizes the archive cannot hold are damage, found before any read.
  if (entry.data_offset > run.archive_size || entry.compressed_size > run.archive_size - entry.data_offset)
    return CoreError::damaged(entry.name);
  // WinZip AES: past the verifier, a failing authentication code is damage
  // (see extract_library_entry).
  const bool password_in_use =
      encrypted && run.password.has_value() && !std::holds_alternative<WinZipAesEncryption>(encryption);

  // Shared, because the section reader that fills the slot ends up deep inside the chain, while
  // the errors are classified here.
  auto archive_failure = std::make_shared<std::optional<IoError>>();
  std::unique_ptr<ByteReader> current =
      std::make_unique<SectionReader>(run.read_at, entry.data_offset, entry.compressed_size, archive_failure);

  auto fail_io = [&](IoError e) -> CoreError {
    return route_error(run, entry, archive_failure, CoreError::raw_io(std::move(e)), password_in_use);
  };

  auto decrypted = open_zip_decryption(std::move(current), encryption, run.password ? *run.password : "");
  if (!decrypted.ok()) {
    // A strength the format does not have, or a header cut short, is
    // damage: no password would make it readable.
    if (decrypted.error().kind() == IoKind::InvalidData) return CoreError::damaged(entry.name);
    if (decrypted.error().kind() == IoKind::PermissionDenied) return CoreError::wrong_password();
    return fail_io(std::move(decrypted).error());
  }
  AesCtrHmacReader* aes = decrypted->aes;
  current = std::move(decrypted->reader);

  if (plan.method == kZipLzma) {
    // The LZMA data starts with a 4-byte header: two version bytes, ignored here, and the
    // little-endian length of the properties. Bytes 05 00 give 5; the field allows at most 65,535,
    // which bounds the allocation below.
    uint8_t head[4];
    auto got = read_exact(*current, head, 4);
    // Passing false classifies a header cut short as if no password were in play.
    if (!got.ok()) return route_error(run, entry, archive_failure, CoreError::raw_io(std::move(got).error()), false);
    size_t props_len = size_t(head[2]) | size_t(head[3]) << 8;
    std::vector<uint8_t> props(props_len);
    got = read_exact(*current, props.data(), props_len);
    if (!got.ok()) return route_error(run, entry, archive_failure, CoreError::raw_io(std::move(got).error()), false);
    // The LZMA reader is given the expected size, while XZ data marks its own end.
    auto lz = new_lzma_reader(std::move(current), props, entry.uncompressed_size);
    if (!lz.ok()) return fail_io(std::move(lz).error());
    current = std::move(lz).value();
  } else if (plan.method == kZipXz) {
    auto xz = new_xz_reader(std::move(current));
    if (!xz.ok()) return fail_io(std::move(xz).error());
    current = std::move(xz).value();
  } else {
    return CoreError::unsupported("ZIP compression method");
  }

  // It owns the whole chain below, so the aes pointer into that chain stays valid until this
  // function returns.
  Crc32CheckReader checked(std::move(current), entry.uncompressed_size, entry.crc32,
                           zip_crc_checked(encryption, entry.crc32), aes);
  auto st = write_entry(*run.sink, entry.name, entry.uncompressed_size, entry.meta, checked);
  if (!st.ok()) return route_error(run, entry, archive_failure, std::move(st).error(), password_in_use);
  return {};
}

}  // namespace quelva
