/*
 * Checks passwords and decrypts the stored bytes of ZIP entries, and supplies the key derivation
 * and encryption for writing AES ones. open_zip_decryption picks the scheme, consumes the header
 * in front of the data and returns a reader that decrypts as bytes are pulled. Both ciphers keep
 * running state, so bytes have to pass once and in order. The AES reader also feeds the encrypted
 * bytes to a MAC and learns whether they are authentic only at the end, so a consumer that stops
 * early has to call finish().
 */
#include "core/zip_crypto.h"

#include <algorithm>
#include <cstring>

#include "core/checksum.h"

namespace quelva {

namespace {

IoError wrong_password() { return IoError::with_message(IoKind::PermissionDenied, "wrong password"); }

// A header that the data cannot hold is damage, whatever the password.
IoError header_error(IoError e) {
  if (e.kind() == IoKind::UnexpectedEof) return IoError::invalid_data("damaged (encryption header)");
  return e;
}

}  // namespace

// --- ZipCrypto ---------------------------------------------------------------------

void ZipCryptoKeys::update(uint8_t plain) {
  k0 = crc32_byte_step(k0, plain);
  // The three updates depend on this order: k1 takes the low byte of the new k0, and k2 the high
  // byte of the new k1. The arithmetic wraps modulo 2^32.
  k1 = (k1 + (k0 & 0xFF)) * 134775813u + 1;
  k2 = crc32_byte_step(k2, uint8_t(k1 >> 24));
}

uint8_t ZipCryptoKeys::stream_byte() const {
  // The product fits 32 bits, as t is at most 0xFFFF. With k2 = 0x0100, t is 0x102, 258 * 259 =
  // 66822, and bits 8 to 15 give the byte 0x05.
  const uint32_t t = (k2 & 0xFFFF) | 2;
  return uint8_t((t * (t ^ 1)) >> 8);
}

ZipCryptoKeys ZipCryptoKeys::for_password(std::string_view password) {
  ZipCryptoKeys k;
  for (unsigned char c : password) k.update(c);
  return k;
}

uint8_t zipcrypto_check_byte(uint16_t flags, uint16_t dos_time, uint32_t crc32) {
  constexpr uint16_t kDataDescriptor = 0x0008;
  return (flags & kDataDescriptor) ? uint8_t(dos_time >> 8) : uint8_t(crc32 >> 24);
}

IoResult<ZipCryptoKeys> read_zipcrypto_header(ByteReader& r, std::string_view password, uint8_t check_byte) {
  uint8_t header[kZipCryptoHeaderSize];
  if (auto got = read_exact(r, header, sizeof header); !got.ok()) return header_error(std::move(got).error());
  auto keys = ZipCryptoKeys::for_password(password);
  uint8_t last = 0;
  // The whole header goes through the keys, not just its last byte, since each plain byte changes
  // them; the returned keys then fit the first byte of the entry's data.
  for (uint8_t c : header) last = keys.decrypt(c);
  if (last != check_byte) return wrong_password();
  return keys;
}

IoResult<size_t> ZipCryptoReader::read(uint8_t* buf, size_t n) {
  QV_TRY_ASSIGN(size_t got, inner_->read(buf, n));
  for (size_t i = 0; i < got; ++i) buf[i] = keys_.decrypt(buf[i]);
  return got;
}

// --- WinZip AES key derivation -------------------------------------------------------

size_t winzip_aes_key_length(uint8_t strength) {
  return strength >= 1 && strength <= 3 ? 8 + 8 * size_t(strength) : 0;
}

size_t winzip_aes_salt_length(uint8_t strength) { return winzip_aes_key_length(strength) / 2; }

// Strength 3 gives 16 + 2 + 10 = 28. An unknown strength would still give 12, so it has to be
// ruled out before, as open_winzip_aes does.
size_t winzip_aes_overhead(uint8_t strength) { return winzip_aes_salt_length(strength) + 2 + kWinZipAesCodeSize; }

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
  // The MAC covers the encrypted bytes, so the cipher has to overwrite the buffer first.
  ctr_.apply(data, n);
  mac_.update(data, n);
}

std::array<uint8_t, kWinZipAesCodeSize> WinZipAesEncryptor::authentication_code() {
  crypto::Sha1Digest d = mac_.finish();
  std::array<uint8_t, kWinZipAesCodeSize> code;
  std::memcpy(code.data(), d.data(), kWinZipAesCodeSize);
  return code;
}

// --- WinZip AES decryption --------------------------------------------------------------

namespace {
constexpr size_t kAesPiece = 65536;
}  // namespace

IoResult<void> AesCtrHmacReader::check_code() {
  crypto::Sha1Digest d = mac_.finish();
  if (held_count_ == kWinZipAesCodeSize && std::memcmp(d.data(), held_.data(), kWinZipAesCodeSize) == 0) return {};
  return IoError::invalid_data("damaged (authentication code)");
}

// Puts the held-back bytes in front of new input and releases everything but the last ten. If the
// source first gives 8 bytes and then 100, the loop runs twice, 98 bytes are returned and 10 are
// held.
IoResult<size_t> AesCtrHmacReader::read(uint8_t* buf, size_t n) {
  if (n == 0) return size_t(0);
  // The MAC is used up once the end is reached, so later calls repeat the stored outcome instead
  // of computing it again.
  if (finished_) {
    if (end_error_) return *end_error_;
    return size_t(0);
  }
  const size_t want = std::min(n, kAesPiece);
  work_.resize(want + kWinZipAesCodeSize);
  std::memcpy(work_.data(), held_.data(), held_count_);
  size_t have = held_count_;
  // With ten bytes or fewer nothing can be released yet, and returning 0 would tell the consumer
  // the data had ended.
  while (have <= kWinZipAesCodeSize) {
    QV_TRY_ASSIGN(size_t got, inner_->read(work_.data() + have, work_.size() - have));
    if (got == 0) {
      // The data ended: what is held back must be exactly the code.
      finished_ = true;
      std::memcpy(held_.data(), work_.data(), std::min(have, kWinZipAesCodeSize));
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
  const size_t m = have - kWinZipAesCodeSize;
  // The MAC needs the encrypted bytes, so it reads work_; decryption happens in buf, which leaves
  // the tail of work_ encrypted, ready to be held back as it came.
  mac_.update(work_.data(), m);
  std::memcpy(buf, work_.data(), m);
  ctr_.apply(buf, m);
  std::memcpy(held_.data(), work_.data() + m, kWinZipAesCodeSize);
  held_count_ = kWinZipAesCodeSize;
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
                                                            std::string_view password, uint8_t strength) {
  const size_t key_len = winzip_aes_key_length(strength);
  if (key_len == 0) return IoError::invalid_data("damaged (AES strength)");
  const size_t salt_len = key_len / 2;
  uint8_t header[16 + 2];
  if (auto got = read_exact(*inner, header, salt_len + 2); !got.ok()) return header_error(std::move(got).error());
  auto key = pbkdf2_hmac_sha1(reinterpret_cast<const uint8_t*>(password.data()), password.size(), header,
                              salt_len, key_len);
  // For a 16-byte key these are bytes 32 and 33 against header bytes 8 and 9. About one wrong
  // password in 65,536 passes and is found out by the authentication code.
  if (key[2 * key_len] != header[salt_len] || key[2 * key_len + 1] != header[salt_len + 1]) return wrong_password();
  auto ctr = crypto::AesCtrLe::create(key.data(), key_len);
  if (!ctr) return IoError::with_message(IoKind::Other, "AES is not available");
  crypto::HmacSha1 mac(key.data() + key_len, key_len);
  return std::make_unique<AesCtrHmacReader>(std::move(inner), std::move(*ctr), std::move(mac));
}

// --- either ------------------------------------------------------------------------------

IoResult<DecryptedData> open_zip_decryption(std::unique_ptr<ByteReader> inner, const ZipEncryption& encryption,
                                            std::string_view password) {
  DecryptedData out;
  if (const auto* zc = std::get_if<ZipCryptoEncryption>(&encryption)) {
    QV_TRY_ASSIGN(ZipCryptoKeys keys, read_zipcrypto_header(*inner, password, zc->check_byte));
    out.reader = std::make_unique<ZipCryptoReader>(std::move(inner), keys);
    out.overhead = kZipCryptoHeaderSize;
  } else if (const auto* aes = std::get_if<WinZipAesEncryption>(&encryption)) {
    QV_TRY_ASSIGN(auto reader, open_winzip_aes(std::move(inner), password, aes->strength));
    out.aes = reader.get();
    out.reader = std::move(reader);
    out.overhead = winzip_aes_overhead(aes->strength);
  } else {
    out.reader = std::move(inner);
  }
  return out;
}

}  // namespace quelva
