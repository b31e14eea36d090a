#include "core/zip_own.h"

#include <lzma.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "core/checksum.h"
#include "core/lzma.h"

namespace quelva {

uint32_t zip_crc32(uint32_t crc, const uint8_t* data, size_t n) { return crc32_update(crc, data, n); }

// --- WinZip AES key derivation ------------------------------------------------

size_t winzip_aes_key_length(uint8_t strength) {
  return strength >= 1 && strength <= 3 ? 8 + 8 * size_t(strength) : 0;
}

size_t winzip_aes_salt_length(uint8_t strength) { return winzip_aes_key_length(strength) / 2; }

std::vector<uint8_t> pbkdf2_hmac_sha1(const uint8_t* password, size_t password_len, const uint8_t* salt,
                                      size_t salt_len, size_t key_len) {
  return crypto::pbkdf2_sha1(password, password_len, salt, salt_len, 1000, 2 * key_len + 2);
}

std::optional<WinZipAesEncryptor> WinZipAesEncryptor::create(const std::vector<uint8_t>& key_material,
                                                             size_t key_len) {
  if (key_material.size() < 2 * key_len) return std::nullopt;
  auto ctr = crypto::AesCtrLe::create(key_material.data(), key_len);
  if (!ctr) return std::nullopt;
  return WinZipAesEncryptor(std::move(*ctr), crypto::HmacSha1(key_material.data() + key_len, key_len));
}

void WinZipAesEncryptor::encrypt(uint8_t* data, size_t n) {
  ctr_.apply(data, n);
  mac_.update(data, n);
}

std::array<uint8_t, 10> WinZipAesEncryptor::authentication_code() {
  crypto::Sha1Digest d = mac_.finish();
  std::array<uint8_t, 10> code;
  std::memcpy(code.data(), d.data(), 10);
  return code;
}

// --- SectionReader ---------------------------------------------------------------

IoResult<size_t> SectionReader::read(uint8_t* buf, size_t n) {
  size_t m = size_t(std::min<uint64_t>({uint64_t(n), end_ - pos_, uint64_t(1) << 20}));
  if (m == 0) return size_t(0);
  auto r = read_at_(pos_, buf, m);
  if (!r.ok()) {
    if (failure_ && r.error().kind() != IoKind::UnexpectedEof && !*failure_) *failure_ = r.error();
    return std::move(r).error();
  }
  pos_ += m;
  return m;
}

// --- ZipCrypto ---------------------------------------------------------------

namespace {

struct CrcTable {
  uint32_t t[256];
  CrcTable() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
      t[i] = c;
    }
  }
};
const CrcTable kCrcTable;

inline uint32_t crc32_byte(uint32_t c, uint8_t b) { return (c >> 8) ^ kCrcTable.t[(c ^ b) & 0xFF]; }

}  // namespace

void ZipCryptoReader::Keys::update(uint8_t plain) {
  k0 = crc32_byte(k0, plain);
  k1 = (k1 + (k0 & 0xFF)) * 134775813u + 1;
  k2 = crc32_byte(k2, uint8_t(k1 >> 24));
}

uint8_t ZipCryptoReader::Keys::stream_byte() const {
  uint32_t t = (k2 & 0xFFFF) | 2;
  return uint8_t((t * (t ^ 1)) >> 8);
}

ZipCryptoReader::Keys ZipCryptoReader::keys_for(const std::string& password) {
  Keys k;
  for (unsigned char c : password) k.update(c);
  return k;
}

IoResult<size_t> ZipCryptoReader::read(uint8_t* buf, size_t n) {
  QV_TRY_ASSIGN(size_t got, inner_->read(buf, n));
  for (size_t i = 0; i < got; ++i) buf[i] = keys_.decrypt(buf[i]);
  return got;
}

IoResult<ZipCryptoReader::Keys> read_zipcrypto_header(ByteReader& r, const std::string& password,
                                                      uint8_t check) {
  uint8_t header[12];
  auto got = read_exact(r, header, sizeof header);
  if (!got.ok()) {
    // Fewer than 12 bytes is a damaged entry, whatever the password.
    if (got.error().kind() == IoKind::UnexpectedEof) return IoError::invalid_data("damaged (encryption header)");
    return std::move(got).error();
  }
  auto keys = ZipCryptoReader::keys_for(password);
  uint8_t last = 0;
  for (uint8_t c : header) last = keys.decrypt(c);
  if (last != check) return IoError::with_message(IoKind::PermissionDenied, "wrong password");
  return keys;
}

// --- WinZip AES ---------------------------------------------------------------

namespace {
constexpr size_t kAesPiece = 65536;
constexpr size_t kAuthCodeLen = 10;
}  // namespace

IoResult<void> AesCtrHmacReader::check_code() {
  crypto::Sha1Digest d = mac_.finish();
  if (held_count_ == kAuthCodeLen && std::memcmp(d.data(), held_.data(), kAuthCodeLen) == 0) return {};
  return IoError::invalid_data("damaged (authentication code)");
}

IoResult<size_t> AesCtrHmacReader::read(uint8_t* buf, size_t n) {
  if (n == 0) return size_t(0);
  if (finished_) {
    if (end_error_) return *end_error_;
    return size_t(0);
  }
  size_t want = std::min(n, kAesPiece);
  work_.resize(want + kAuthCodeLen);
  std::memcpy(work_.data(), held_.data(), held_count_);
  size_t have = held_count_;
  while (have <= kAuthCodeLen) {
    QV_TRY_ASSIGN(size_t got, inner_->read(work_.data() + have, work_.size() - have));
    if (got == 0) {
      // The data ended: what is held back must be exactly the code.
      finished_ = true;
      std::memcpy(held_.data(), work_.data(), std::min(have, kAuthCodeLen));
      held_count_ = have;
      auto ok = check_code();
      if (!ok.ok()) {
        end_error_ = ok.error();
        return std::move(ok).error();
      }
      return size_t(0);
    }
    have += got;
  }
  // Everything but the last 10 bytes is data; those may be the code.
  size_t m = have - kAuthCodeLen;
  mac_.update(work_.data(), m);
  std::memcpy(buf, work_.data(), m);
  ctr_.apply(buf, m);
  std::memcpy(held_.data(), work_.data() + m, kAuthCodeLen);
  held_count_ = kAuthCodeLen;
  return m;
}

IoResult<void> AesCtrHmacReader::finish() {
  uint8_t scratch[8192];
  for (;;) {
    QV_TRY_ASSIGN(size_t got, read(scratch, sizeof scratch));
    if (got == 0) return {};
  }
}

IoResult<std::unique_ptr<AesCtrHmacReader>> open_winzip_aes(std::unique_ptr<ByteReader> inner,
                                                            const std::string& password, uint8_t strength) {
  size_t key_len = winzip_aes_key_length(strength);
  if (key_len == 0) return IoError::invalid_data("damaged (AES strength)");
  size_t salt_len = key_len / 2;
  uint8_t header[16 + 2];
  auto got = read_exact(*inner, header, salt_len + 2);
  if (!got.ok()) {
    if (got.error().kind() == IoKind::UnexpectedEof) return IoError::invalid_data("damaged (encryption header)");
    return std::move(got).error();
  }
  auto key = pbkdf2_hmac_sha1(reinterpret_cast<const uint8_t*>(password.data()), password.size(), header,
                              salt_len, key_len);
  if (key[2 * key_len] != header[salt_len] || key[2 * key_len + 1] != header[salt_len + 1])
    return IoError::with_message(IoKind::PermissionDenied, "wrong password");
  auto ctr = crypto::AesCtrLe::create(key.data(), key_len);
  if (!ctr) return IoError::with_message(IoKind::Other, "AES is not available");
  crypto::HmacSha1 mac(key.data() + key_len, key_len);
  return std::make_unique<AesCtrHmacReader>(std::move(inner), std::move(*ctr), std::move(mac));
}

// --- CRC-32 check ---------------------------------------------------------------

IoResult<size_t> Crc32CheckReader::read(uint8_t* buf, size_t n) {
  if (n == 0 || done_) return size_t(0);
  size_t ask = size_t(std::min<uint64_t>(n, remaining_));
  if (ask > 0) {
    QV_TRY_ASSIGN(size_t got, inner_->read(buf, ask));
    if (got > 0) {
      crc_ = zip_crc32(crc_, buf, got);
      remaining_ -= got;
      return got;
    }
  }
  // The end: all of the declared size, with the right checksum, and for an
  // AES entry an authentication code that matches all of the encrypted data.
  if (remaining_ != 0 || (check_ && crc_ != expected_)) return IoError::invalid_data("checksum mismatch");
  if (aes_) QV_TRY(aes_->finish());
  done_ = true;
  return size_t(0);
}

// --- XZ -----------------------------------------------------------------------

namespace {

class XzReader final : public ByteReader {
 public:
  explicit XzReader(std::unique_ptr<ByteReader> inner) : inner_(std::move(inner)) {}
  ~XzReader() override { lzma_end(&strm_); }
  IoResult<void> init() {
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
CoreError route_error(const ZipRun& run, const ZipEntryPlan& plan, const SectionReader::FailureSlot& failure,
                      CoreError e, bool password_in_use) {
  if (*failure && (e.is(CoreErrorKind::RawIo) || e.is(CoreErrorKind::Io)))
    return CoreError::io_at(run.archive_path, **failure);
  return entry_error(std::move(e), plan.name, password_in_use);
}

}  // namespace

Status decode_zip_entry_own(const ZipRun& run, const ZipEntryPlan& plan) {
  const uint8_t kind = plan.stored_or_encryption;
  const bool encrypted = kind != kZipPlain;
  if (encrypted && !run.password) return CoreError::password_required();
  // Sizes the archive cannot hold are damage, found before any read.
  if (plan.data_offset > run.archive_size || plan.compressed_size > run.archive_size - plan.data_offset)
    return CoreError::damaged(plan.name);
  const bool password_in_use = encrypted && run.password.has_value();

  auto archive_failure = std::make_shared<std::optional<IoError>>();
  std::unique_ptr<ByteReader> current =
      std::make_unique<SectionReader>(run.read_at, plan.data_offset, plan.compressed_size, archive_failure);
  AesCtrHmacReader* aes = nullptr;

  auto fail_io = [&](IoError e) -> CoreError {
    return route_error(run, plan, archive_failure, CoreError::raw_io(std::move(e)), password_in_use);
  };

  if (kind == kZipCrypto) {
    auto keys = read_zipcrypto_header(*current, *run.password, plan.strength_or_check);
    if (!keys.ok()) {
      if (keys.error().kind() == IoKind::InvalidData) return CoreError::damaged(plan.name);
      if (keys.error().kind() == IoKind::PermissionDenied) return CoreError::wrong_password();
      return fail_io(std::move(keys).error());
    }
    current = std::make_unique<ZipCryptoReader>(std::move(current), keys.value());
  } else if (kind == kZipWinZipAes) {
    auto reader = open_winzip_aes(std::move(current), *run.password, plan.strength_or_check);
    if (!reader.ok()) {
      // A strength the format does not have, or a header cut short, is
      // damage: no password would make it readable.
      if (reader.error().kind() == IoKind::InvalidData) return CoreError::damaged(plan.name);
      if (reader.error().kind() == IoKind::PermissionDenied) return CoreError::wrong_password();
      return fail_io(std::move(reader).error());
    }
    aes = reader.value().get();
    current = std::move(reader).value();
  }

  if (plan.actual_method == kZipLzma) {
    uint8_t head[4];
    auto got = read_exact(*current, head, 4);
    if (!got.ok()) return route_error(run, plan, archive_failure, CoreError::raw_io(std::move(got).error()), false);
    size_t props_len = size_t(head[2]) | size_t(head[3]) << 8;
    std::vector<uint8_t> props(props_len);
    got = read_exact(*current, props.data(), props_len);
    if (!got.ok()) return route_error(run, plan, archive_failure, CoreError::raw_io(std::move(got).error()), false);
    auto lz = new_lzma_reader(std::move(current), props, plan.uncompressed_size);
    if (!lz.ok()) return fail_io(std::move(lz).error());
    current = std::move(lz).value();
  } else if (plan.actual_method == kZipXz) {
    auto xz = new_xz_reader(std::move(current));
    if (!xz.ok()) return fail_io(std::move(xz).error());
    current = std::move(xz).value();
  } else {
    return CoreError::unsupported("ZIP compression method");
  }

  const bool check_crc = !(kind == kZipWinZipAes && plan.crc32 == 0);
  Crc32CheckReader checked(std::move(current), plan.uncompressed_size, plan.crc32, check_crc, aes);
  auto st = write_entry(*run.sink, plan.name, plan.uncompressed_size, plan.meta, checked);
  if (!st.ok()) return route_error(run, plan, archive_failure, std::move(st).error(), password_in_use);
  return {};
}

}  // namespace quelva
