// The program's own ZIP entry readers and the own-decoder route.
//
// An entry streams through a chain of byte readers, each owning the one below:
//
//   SectionReader (the entry's bytes in the archive)
//     -> ZipCryptoReader | AesCtrHmacReader | nothing   (decryption)
//     -> LZMA reader | XZ reader | ...                   (decompression)
//     -> Crc32CheckReader                                (size and CRC-32)
//
// WinZip AES (AE-1/AE-2): PBKDF2-HMAC-SHA1 with 1000 rounds turns password
// and salt into an AES key, an HMAC key and a 2-byte password verifier. The
// data is AES in counter mode with a little-endian counter starting at 1, and
// the entry ends with the first 10 bytes of an HMAC-SHA1 over the encrypted
// bytes. The reader holds the last 10 bytes back so it can compare them when
// the data ends; the CRC reader makes sure that end is always reached, even
// when the decompressor has delivered the declared size before the
// encrypted data ran out, so tampered data never passes as good.
//
// ZipCrypto (the traditional PKWARE scheme) is a byte-wise stream cipher over
// three 32-bit keys; a 12-byte header whose last byte must match a check
// byte (CRC-32 high byte, or DOS time high byte with a data descriptor)
// gives a 1-in-256 password check.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/crypto.h"
#include "core/error.h"
#include "core/reader.h"
#include "core/zip.h"

namespace quelva {

// CRC-32 of the ZIP format, continuing from `crc` (0 to start).
uint32_t zip_crc32(uint32_t crc, const uint8_t* data, size_t n);

// --- WinZip AES, shared with ZIP creation ---------------------------------

// Strength 1/2/3: key length 16/24/32, salt length 8/12/16; 0 otherwise.
size_t winzip_aes_key_length(uint8_t strength);
size_t winzip_aes_salt_length(uint8_t strength);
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
  std::array<uint8_t, 10> authentication_code();

 private:
  WinZipAesEncryptor(crypto::AesCtrLe ctr, crypto::HmacSha1 mac) : ctr_(std::move(ctr)), mac_(std::move(mac)) {}
  crypto::AesCtrLe ctr_;
  crypto::HmacSha1 mac_;
};

// --- readers -----------------------------------------------------------------

// The bytes [start, start + length) of the archive, at most 1 MiB per read.
// A read of the archive that fails (other than by the archive being short)
// is also noted in `failure`, which outlives the reader: the route reports
// it as the archive's I/O error even after the chain is gone.
class SectionReader final : public ByteReader {
 public:
  using FailureSlot = std::shared_ptr<std::optional<IoError>>;
  SectionReader(ReadAtFn read_at, uint64_t start, uint64_t length, FailureSlot failure = nullptr)
      : read_at_(std::move(read_at)), pos_(start), end_(start + length), failure_(std::move(failure)) {}
  IoResult<size_t> read(uint8_t* buf, size_t n) override;
  uint64_t remaining() const { return end_ - pos_; }

 private:
  ReadAtFn read_at_;
  uint64_t pos_;
  uint64_t end_;
  FailureSlot failure_;
};

// Traditional PKWARE decryption over the bytes after the 12-byte header.
class ZipCryptoReader final : public ByteReader {
 public:
  struct Keys {
    uint32_t k0 = 0x12345678, k1 = 0x23456789, k2 = 0x34567890;
    void update(uint8_t plain);
    uint8_t stream_byte() const;
    uint8_t decrypt(uint8_t c) {
      uint8_t p = c ^ stream_byte();
      update(p);
      return p;
    }
  };
  // The keys after the password.
  static Keys keys_for(const std::string& password);
  ZipCryptoReader(std::unique_ptr<ByteReader> inner, Keys keys) : inner_(std::move(inner)), keys_(keys) {}
  IoResult<size_t> read(uint8_t* buf, size_t n) override;

 private:
  std::unique_ptr<ByteReader> inner_;
  Keys keys_;
};

// Reads the 12-byte header and checks its last byte. Invalid data "damaged
// (encryption header)" when fewer than 12 bytes exist; PermissionDenied
// "wrong password" when the check byte differs; else the keys to go on with.
IoResult<ZipCryptoReader::Keys> read_zipcrypto_header(ByteReader& r, const std::string& password, uint8_t check);

// WinZip AES decryption with authentication (see the file comment).
class AesCtrHmacReader final : public ByteReader {
 public:
  AesCtrHmacReader(std::unique_ptr<ByteReader> inner, crypto::AesCtrLe ctr, crypto::HmacSha1 mac)
      : inner_(std::move(inner)), ctr_(std::move(ctr)), mac_(std::move(mac)) {}
  IoResult<size_t> read(uint8_t* buf, size_t n) override;
  // Authenticates whatever encrypted bytes the consumer did not ask for and
  // checks the code; invalid data "damaged (authentication code)" on a
  // mismatch. Idempotent.
  IoResult<void> finish();

 private:
  IoResult<size_t> fill(size_t want);
  IoResult<void> check_code();

  std::unique_ptr<ByteReader> inner_;
  crypto::AesCtrLe ctr_;
  crypto::HmacSha1 mac_;
  std::vector<uint8_t> work_;
  std::array<uint8_t, 10> held_{};
  size_t held_count_ = 0;
  bool finished_ = false;
  std::optional<IoError> end_error_;
};

// Reads salt and verifier, derives the keys and builds the reader. Invalid
// data for a strength outside 1-3 or a header cut short; PermissionDenied
// "wrong password" when the verifier differs.
IoResult<std::unique_ptr<AesCtrHmacReader>> open_winzip_aes(std::unique_ptr<ByteReader> inner,
                                                            const std::string& password, uint8_t strength);

// Delivers at most `size` bytes and, at the end, checks that exactly `size`
// came and (when `check_crc`) that their CRC-32 matches; invalid data
// "checksum mismatch" otherwise. With an AES reader below, its code is
// checked too before the end is reported.
class Crc32CheckReader final : public ByteReader {
 public:
  Crc32CheckReader(std::unique_ptr<ByteReader> inner, uint64_t size, uint32_t expected, bool check_crc,
                   AesCtrHmacReader* aes = nullptr)
      : inner_(std::move(inner)), remaining_(size), expected_(expected), check_(check_crc), aes_(aes) {}
  IoResult<size_t> read(uint8_t* buf, size_t n) override;

 private:
  std::unique_ptr<ByteReader> inner_;
  uint64_t remaining_;
  uint32_t expected_;
  uint32_t crc_ = 0;
  bool check_;
  AesCtrHmacReader* aes_;  // inside inner_'s chain, or null
  bool done_ = false;
};

// liblzma's auto decoder (XZ, LZMA-alone) over concatenated streams.
IoResult<std::unique_ptr<ByteReader>> new_xz_reader(std::unique_ptr<ByteReader> inner);

// --- the own-decoder route -----------------------------------------------------

// Decodes one LZMA or XZ entry, plain or encrypted, into the Sink.
Status decode_zip_entry_own(const ZipRun& run, const ZipEntryPlan& plan);

}  // namespace quelva
