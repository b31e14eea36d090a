/*
 * Derives RAR 5 keys from a password, decrypts packed data and checks unpacked data against stored
 * checksums. Rar5KeyCache runs rar5_kdf on a miss and hands out shared keys, which stay valid
 * after the cache is gone. Decryption uses the AES key of such an object, while verification feeds
 * its hash key to the MAC functions. A Rar5Hasher must see its bytes in file order.
 */
#include "core/rar5/crypt.h"

#include <blake2.h>

#include <cstring>

#include "core/checksum.h"
#include "core/crypto.h"
#include "core/secret.h"

namespace quelva {

// --- keys ---------------------------------------------------------------------

Rar5Key::~Rar5Key() {
  wipe_bytes(aes_key.data(), aes_key.size());
  wipe_bytes(hash_key.data(), hash_key.size());
  wipe_bytes(check.data(), check.size());
}

void rar5_kdf(const uint8_t* password, size_t password_len, const uint8_t salt[16], unsigned exponent,
              Rar5Key& out) {
  crypto::HmacSha256 hmac(password, password_len);
  uint8_t first[20];
  std::memcpy(first, salt, 16);
  // The block index 1 as four big-endian bytes after the salt; a 32-byte result needs just this
  // first PBKDF2 block.
  first[16] = 0, first[17] = 0, first[18] = 0, first[19] = 1;
  crypto::Sha256Digest u = hmac.mac(first, sizeof first);
  crypto::Sha256Digest t = u;
  // T after `count` HMACs in all; the chain never restarts.
  uint64_t done = 1;
  auto run_to = [&](uint64_t count) {
    for (; done < count; ++done) {
      u = hmac.mac(u.data(), u.size());
      for (size_t i = 0; i < t.size(); ++i) t[i] ^= u[i];
    }
  };
  // With exponent 15 the three values are taken after 32768, 32784 and 32800 HMACs. The run_to
  // calls must stay in rising order, since t can only move forward. With exponent 0 the first call
  // does nothing, because done is already 1.
  const uint64_t base = uint64_t(1) << exponent;
  run_to(base);
  std::memcpy(out.aes_key.data(), t.data(), 32);
  run_to(base + 16);
  std::memcpy(out.hash_key.data(), t.data(), 32);
  run_to(base + 32);
  for (size_t i = 0; i < 8; ++i) out.check[i] = t[i] ^ t[i + 8] ^ t[i + 16] ^ t[i + 24];
  wipe_bytes(u.data(), u.size());
  wipe_bytes(t.data(), t.size());
}

Rar5KeyCache::Rar5KeyCache(std::optional<std::string> password) : password_(std::move(password)) {}

Rar5KeyCache::~Rar5KeyCache() {
  if (password_) wipe_container(*password_);
}

Rar5KeyRef Rar5KeyCache::derive(const uint8_t salt[16], uint8_t exponent) {
  // Null covers both a missing password and an exponent over the limit; neither is cached.
  if (!password_ || exponent > kRar5MaxKdfExponent) return nullptr;
  std::pair<std::array<uint8_t, 16>, uint8_t> id;
  std::memcpy(id.first.data(), salt, 16);
  id.second = exponent;
  if (auto it = keys_.find(id); it != keys_.end()) return it->second;
  auto key = std::make_shared<Rar5Key>();
  rar5_kdf(reinterpret_cast<const uint8_t*>(password_->data()), password_->size(), salt, exponent, *key);
  ++derivations_;
  keys_.emplace(id, key);
  return key;
}

// libgcrypt's CBC decryption pipelines the blocks on the processor's AES
// instructions. A handle holds the chaining state, so each call opens its
// own: the key is shared by many threads, the handle never.
void aes256_cbc_decrypt(const uint8_t key[32], uint8_t chain[16], uint8_t* data, size_t n) {
  if (n == 0) return;
  uint8_t last[16];
  // Decryption overwrites data in place, so the last ciphertext block, which the next call chains
  // from, has to be saved first.
  std::memcpy(last, data + n - 16, 16);
  auto dec = crypto::AesCbcDecryptor::create(key, 32, chain);
  // A 32-byte AES key is always accepted; without one nothing can be read.
  if (!dec) std::abort();
  dec->decrypt(data, n);
  std::memcpy(chain, last, 16);
}

// --- checksums ------------------------------------------------------------------

struct Rar5Hasher::Blake {
  blake2sp_state state;
};

Rar5Hasher::Rar5Hasher(Rar5Checksum::Kind expected) {
  if (expected == Rar5Checksum::Blake2sp) {
    blake_ = std::make_unique<Blake>();
    blake2sp_init(&blake_->state, 32);
  }
}

Rar5Hasher::~Rar5Hasher() = default;
Rar5Hasher::Rar5Hasher(Rar5Hasher&&) noexcept = default;
Rar5Hasher& Rar5Hasher::operator=(Rar5Hasher&&) noexcept = default;

void Rar5Hasher::update(const uint8_t* data, size_t n) {
  length_ += n;
  if (blake_)
    blake2sp_update(&blake_->state, data, n);
  else
    crc_ = crc32_update(crc_, data, n);
}

void Rar5Hasher::combine(const Rar5Hasher& part) {
  // The length tells crc32_combine how many bytes follow this CRC, so part has to cover the bytes
  // directly after these.
  crc_ = crc32_combine(crc_, part.crc_, part.length_);
  length_ += part.length_;
}

std::array<uint8_t, 32> Rar5Hasher::blake2sp_digest() {
  std::array<uint8_t, 32> d{};
  if (blake_) blake2sp_final(&blake_->state, d.data(), d.size());
  // Finalising uses the state up, so it is dropped: is_blake2sp() turns false and a second call
  // returns zeros.
  blake_.reset();
  return d;
}

std::array<uint8_t, 32> rar5_digest_mac(const Rar5Key& key, const std::array<uint8_t, 32>& digest) {
  crypto::HmacSha256 hmac(key.hash_key.data(), key.hash_key.size());
  return hmac.mac(digest.data(), digest.size());
}

uint32_t rar5_crc_mac(const Rar5Key& key, uint32_t crc) {
  crypto::HmacSha256 hmac(key.hash_key.data(), key.hash_key.size());
  const uint8_t le[4] = {uint8_t(crc), uint8_t(crc >> 8), uint8_t(crc >> 16), uint8_t(crc >> 24)};
  crypto::Sha256Digest m = hmac.mac(le, 4);
  uint32_t folded = 0;
  for (size_t i = 0; i < 32; i += 4)
    folded ^= uint32_t(m[i]) | uint32_t(m[i + 1]) << 8 | uint32_t(m[i + 2]) << 16 | uint32_t(m[i + 3]) << 24;
  return folded;
}

bool verify_rar5_hash(const Rar5Key* hash_key, const Rar5Checksum& expected, Rar5Hasher computed) {
  if (expected.kind == Rar5Checksum::Blake2sp) {
    if (!computed.is_blake2sp()) return false;
    std::array<uint8_t, 32> d = computed.blake2sp_digest();
    if (hash_key) d = rar5_digest_mac(*hash_key, d);
    return d == expected.digest;
  }
  // Kinds other than BLAKE2sp are compared as CRC-32, the same split the Rar5Hasher constructor
  // makes, so a hasher built from expected.kind fits.
  if (computed.is_blake2sp()) return false;
  uint32_t c = computed.crc();
  if (hash_key) c = rar5_crc_mac(*hash_key, c);
  return c == expected.crc;
}

}  // namespace quelva
