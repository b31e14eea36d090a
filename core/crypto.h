// Crypto primitives shared by the archive formats: AES (encryption of single
// blocks, the little-endian counter mode WinZip AES uses, CBC decryption for
// 7z and RAR), SHA-1, SHA-256, HMAC-SHA1, HMAC-SHA256 and PBKDF2-HMAC-SHA1.
//
// Everything sits on libgcrypt, which picks the processor's AES and SHA
// instructions itself. The library is initialised once, lazily, by the first
// object made here; no caller has to do anything.
//
// WinZip's counter mode counts in little-endian order (the low byte first),
// which libgcrypt's CTR mode (big-endian) cannot do, and the library's ECB
// mode runs one block at a time (about 1.2 GB/s here). AesCtrLe makes its
// keystream with CFB decryption instead, which the library runs on its
// pipelined AES path (about 10 GB/s): CFB decryption of the blocks
// X1..Xn with IV X0 gives P[i] = X[i+1] XOR AES(X[i]), so with X[i] the
// counter values, AES(counter) = P XOR the next counter value.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace quelva::crypto {

using Sha1Digest = std::array<uint8_t, 20>;
using Sha256Digest = std::array<uint8_t, 32>;

namespace detail {
struct CipherHandle;
struct HashHandle;
struct CipherDeleter {
  void operator()(CipherHandle* h) const;
};
struct HashDeleter {
  void operator()(HashHandle* h) const;
};
using CipherPtr = std::unique_ptr<CipherHandle, CipherDeleter>;
using HashPtr = std::unique_ptr<HashHandle, HashDeleter>;
}  // namespace detail

// AES in the encryption direction, over a 16, 24 or 32-byte key.
class Aes {
 public:
  // Nothing for a key of another length or when the library refuses.
  static std::optional<Aes> create(const uint8_t* key, size_t key_len);
  // ECB over whole blocks; `in` and `out` may be the same buffer.
  void encrypt_blocks(const uint8_t* in, uint8_t* out, size_t nblocks) const;

 private:
  explicit Aes(detail::CipherPtr h) : h_(std::move(h)) {}
  detail::CipherPtr h_;
};

// Counter mode with a 16-byte little-endian counter that starts at 1 for the
// first block. The keystream runs on across calls, so data handed over in
// pieces of any length gives the same bytes as one pass. Encrypting and
// decrypting are the same operation.
class AesCtrLe {
 public:
  static std::optional<AesCtrLe> create(const uint8_t* key, size_t key_len);
  void apply(uint8_t* data, size_t n);

 private:
  explicit AesCtrLe(detail::CipherPtr cfb) : cfb_(std::move(cfb)) {}
  void refill();

  // Keystream made ahead in batches: 1024 blocks (16 KiB) per library call.
  static constexpr size_t kBatchBlocks = 1024;
  detail::CipherPtr cfb_;
  uint64_t counter_ = 0;  // the counter of the last block made
  std::array<uint8_t, kBatchBlocks * 16> stream_{};
  size_t pos_ = kBatchBlocks * 16;  // next unused keystream byte
};

// AES-CBC decryption. Lengths must be multiples of 16; the chaining value
// carries over from one call to the next.
class AesCbcDecryptor {
 public:
  static std::optional<AesCbcDecryptor> create(const uint8_t* key, size_t key_len, const uint8_t iv[16]);
  void decrypt(uint8_t* data, size_t n);

 private:
  explicit AesCbcDecryptor(detail::CipherPtr h) : h_(std::move(h)) {}
  detail::CipherPtr h_;
};

class Sha1 {
 public:
  Sha1();
  void update(const void* data, size_t n);
  Sha1Digest finish();

 private:
  detail::HashPtr h_;
};

class Sha256 {
 public:
  Sha256();
  void update(const void* data, size_t n);
  Sha256Digest finish();

 private:
  detail::HashPtr h_;
};

Sha1Digest sha1(const void* data, size_t n);
Sha256Digest sha256(const void* data, size_t n);

// HMAC-SHA1 (RFC 2104). Construction is the keyed start (a key longer than 64
// bytes is hashed first); finish gives the 20-byte value. Copies are cheap
// snapshots of the state, so PBKDF2 keys once and copies per block.
class HmacSha1 {
 public:
  HmacSha1(const uint8_t* key, size_t key_len);
  HmacSha1(const HmacSha1& o);
  HmacSha1& operator=(const HmacSha1& o);
  HmacSha1(HmacSha1&&) noexcept = default;
  HmacSha1& operator=(HmacSha1&&) noexcept = default;
  void update(const void* data, size_t n);
  Sha1Digest finish();

 private:
  detail::HashPtr inner_;
  detail::HashPtr outer_;
};

// HMAC-SHA256 (RFC 2104) under one key, for many messages: the padded key
// states are prepared once, so each message costs its own blocks plus one
// outer block. A key longer than 64 bytes is hashed first. Not for use by
// two threads at once; the key states are wiped when it goes.
class HmacSha256 {
 public:
  HmacSha256(const uint8_t* key, size_t key_len);
  Sha256Digest mac(const void* data, size_t n);

 private:
  detail::HashPtr h_;
};

// PBKDF2 (RFC 8018) with HMAC-SHA1 as its pseudo-random function.
std::vector<uint8_t> pbkdf2_sha1(const uint8_t* password, size_t password_len, const uint8_t* salt,
                                 size_t salt_len, uint32_t iterations, size_t out_len);

}  // namespace quelva::crypto
