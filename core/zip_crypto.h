// ZIP decryption, and the WinZip AES key derivation that creation shares.
//
// ZipCrypto (the traditional PKWARE scheme) is a byte-wise stream cipher
// over three 32-bit keys. The password's bytes are fed through the key
// update, then every data byte is XORed with a byte derived from the third
// key, and the plain byte is fed back into the keys. The data starts with a
// 12-byte encryption header whose last byte, decrypted, must equal a check
// byte (see zipcrypto_check_byte): a 1-in-256 password check, so a wrong
// password that passes it is found out later by the decompressor or the
// CRC-32.
//
// WinZip AES (AE-1/AE-2): PBKDF2-HMAC-SHA1 with 1000 rounds turns password
// and salt into an AES key, an HMAC key and a 2-byte password verifier. The
// entry's data is the salt, the verifier, the AES data in counter mode with a
// little-endian counter starting at 1, and the first 10 bytes of an
// HMAC-SHA1 over the encrypted bytes. The reader holds the last 10 bytes back
// so it can compare them when the data ends; the ZIP entry's CRC reader makes
// sure that end is always reached, so tampered data never passes as good.
//
// Errors of the decrypting side, by kind: PermissionDenied "wrong password"
// when a password check fails; InvalidData for damage that no password
// explains (a header cut short, an AES strength the format does not have, a
// wrong authentication code); anything else comes from the reader below.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "core/crypto.h"
#include "core/io_error.h"
#include "core/reader.h"

namespace quelva {

// --- what an entry is encrypted with ---------------------------------------------

struct NoEncryption {};
struct ZipCryptoEncryption {
  uint8_t check_byte = 0;  // zipcrypto_check_byte of the entry
};
struct WinZipAesEncryption {
  uint8_t strength = 0;  // 1, 2, 3: AES-128, -192, -256
};
using ZipEncryption = std::variant<NoEncryption, ZipCryptoEncryption, WinZipAesEncryption>;

// --- ZipCrypto ---------------------------------------------------------------------

inline constexpr size_t kZipCryptoHeaderSize = 12;

struct ZipCryptoKeys {
  uint32_t k0 = 0x12345678, k1 = 0x23456789, k2 = 0x34567890;

  // The keys after the password's bytes.
  static ZipCryptoKeys for_password(std::string_view password);
  void update(uint8_t plain);
  uint8_t stream_byte() const;
  uint8_t decrypt(uint8_t c) {
    const uint8_t p = c ^ stream_byte();
    update(p);
    return p;
  }
};

// The byte the encryption header's last byte decrypts to with the right
// password: the high byte of the entry's CRC-32, or of its DOS time when a
// data descriptor follows the data (the writer did not know the CRC-32 when
// it wrote the header).
uint8_t zipcrypto_check_byte(uint16_t flags, uint16_t dos_time, uint32_t crc32);

// Reads the 12-byte header and checks its last byte: InvalidData "damaged
// (encryption header)" when fewer than 12 bytes exist, PermissionDenied
// "wrong password" when the check byte differs, else the keys to go on with.
IoResult<ZipCryptoKeys> read_zipcrypto_header(ByteReader& r, std::string_view password, uint8_t check_byte);

// Decrypts the bytes after the header.
class ZipCryptoReader final : public ByteReader {
 public:
  ZipCryptoReader(std::unique_ptr<ByteReader> inner, ZipCryptoKeys keys) : inner_(std::move(inner)), keys_(keys) {}
  IoResult<size_t> read(uint8_t* buf, size_t n) override;

 private:
  std::unique_ptr<ByteReader> inner_;
  ZipCryptoKeys keys_;
};

// --- WinZip AES ----------------------------------------------------------------------

inline constexpr size_t kWinZipAesCodeSize = 10;

// Strength 1/2/3: key length 16/24/32, salt length 8/12/16; 0 otherwise.
size_t winzip_aes_key_length(uint8_t strength);
size_t winzip_aes_salt_length(uint8_t strength);
// Bytes an AES entry's data has beyond the encrypted data: salt, verifier
// and authentication code.
size_t winzip_aes_overhead(uint8_t strength);
// PBKDF2-HMAC-SHA1 with 1000 rounds; 2L + 2 bytes: AES key [0, L), HMAC key
// [L, 2L), password verifier [2L, 2L + 2).
std::vector<uint8_t> pbkdf2_hmac_sha1(const uint8_t* password, size_t password_len, const uint8_t* salt,
                                      size_t salt_len, size_t key_len);

// The writing side: encrypts pieces in place and authenticates them.
class WinZipAesEncryptor {
 public:
  static std::optional<WinZipAesEncryptor> create(const std::vector<uint8_t>& key_material, size_t key_len);
  void encrypt(uint8_t* data, size_t n);
  // After the last piece: the 10-byte authentication code.
  std::array<uint8_t, kWinZipAesCodeSize> authentication_code();

 private:
  WinZipAesEncryptor(crypto::AesCtrLe ctr, crypto::HmacSha1 mac) : ctr_(std::move(ctr)), mac_(std::move(mac)) {}
  crypto::AesCtrLe ctr_;
  crypto::HmacSha1 mac_;
};

// WinZip AES decryption with authentication (see the file comment).
class AesCtrHmacReader final : public ByteReader {
 public:
  AesCtrHmacReader(std::unique_ptr<ByteReader> inner, crypto::AesCtrLe ctr, crypto::HmacSha1 mac)
      : inner_(std::move(inner)), ctr_(std::move(ctr)), mac_(std::move(mac)) {}
  IoResult<size_t> read(uint8_t* buf, size_t n) override;
  // Authenticates whatever encrypted bytes the consumer did not ask for and
  // checks the code; InvalidData "damaged (authentication code)" on a
  // mismatch. Idempotent.
  IoResult<void> finish();

 private:
  IoResult<void> check_code();

  std::unique_ptr<ByteReader> inner_;
  crypto::AesCtrLe ctr_;
  crypto::HmacSha1 mac_;
  std::vector<uint8_t> work_;
  std::array<uint8_t, kWinZipAesCodeSize> held_{};
  size_t held_count_ = 0;
  bool finished_ = false;
  std::optional<IoError> end_error_;
};

// Reads salt and verifier, derives the keys and builds the reader.
IoResult<std::unique_ptr<AesCtrHmacReader>> open_winzip_aes(std::unique_ptr<ByteReader> inner,
                                                            std::string_view password, uint8_t strength);

// --- either ----------------------------------------------------------------------------

// An entry's data with its decryption in front.
struct DecryptedData {
  std::unique_ptr<ByteReader> reader;
  AesCtrHmacReader* aes = nullptr;  // inside `reader`, for the end check; null unless AES
  uint64_t overhead = 0;            // encryption bytes in the stored data
};

// Puts the decryption of `encryption` in front of `inner` (the entry's
// stored bytes), checking the password. NoEncryption passes `inner` through
// and ignores the password.
IoResult<DecryptedData> open_zip_decryption(std::unique_ptr<ByteReader> inner, const ZipEncryption& encryption,
                                            std::string_view password);

}  // namespace quelva
