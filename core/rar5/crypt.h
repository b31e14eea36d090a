// RAR 5 keys, decryption and checksums.
//
// Keys. An encrypted RAR 5 file (or header area) names a 16-byte salt and a
// count exponent n. From the password, PBKDF2-HMAC-SHA256 over one 32-byte
// block gives three values, taken from one running chain of HMACs:
//
//   U1 = HMAC(password, salt || 00 00 00 01),  U(k+1) = HMAC(password, U(k))
//   T(m) = U1 ^ U2 ^ ... ^ U(m)
//   AES-256 key = T(2^n),  hash key = T(2^n + 16),  check = T(2^n + 32)
//
// and the 8-byte password check value is the check source folded onto
// itself (byte i = c[i] ^ c[i+8] ^ c[i+16] ^ c[i+24]). Archives usually use
// one salt for every file, so a per-archive cache keyed by (salt, n) makes
// each distinct salt cost one derivation.
//
// Data is AES-256-CBC; every range a caller decrypts is whole blocks, and
// the chaining value carries over from call to call.
//
// Checksums. A file's unpacked data is checked against a CRC-32 or a 32-byte
// BLAKE2sp digest. When the file's encryption record asks for it, the stored
// value is a MAC of the checksum under the hash key, so the checksum says
// nothing about the plain data:
//   BLAKE2sp: HMAC-SHA256(hash key, digest);
//   CRC-32:   the eight little-endian 32-bit words of
//             HMAC-SHA256(hash key, crc as 4 LE bytes), XORed together.
//
// Key material (the password copy, derived keys, HMAC states) is wiped when
// it is dropped.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace quelva {

// --- keys ---------------------------------------------------------------------

// Everything derived from one (password, salt, exponent). Immutable; shared
// by the file records and every thread that decrypts or verifies.
struct Rar5Key {
  std::array<uint8_t, 32> aes_key{};
  std::array<uint8_t, 32> hash_key{};
  std::array<uint8_t, 8> check{};
  Rar5Key() = default;
  Rar5Key(const Rar5Key&) = delete;
  Rar5Key& operator=(const Rar5Key&) = delete;
  ~Rar5Key();
};
using Rar5KeyRef = std::shared_ptr<const Rar5Key>;

// The largest count exponent derived (2^24 + 32 HMACs); above it the
// archive is left to the UnRAR library.
inline constexpr unsigned kRar5MaxKdfExponent = 24;

// The keys of one archive's run, by (salt, exponent). Used by one thread.
class Rar5KeyCache {
 public:
  // The password bytes exactly as given; nothing: no password.
  explicit Rar5KeyCache(std::optional<std::string> password);
  ~Rar5KeyCache();
  Rar5KeyCache(const Rar5KeyCache&) = delete;
  Rar5KeyCache& operator=(const Rar5KeyCache&) = delete;

  bool has_password() const { return password_.has_value(); }
  // The cached or newly derived key; nothing without a password or for an
  // exponent above kRar5MaxKdfExponent.
  Rar5KeyRef derive(const uint8_t salt[16], uint8_t exponent);
  // Derivations done so far (tests check the cache with it).
  size_t derivations() const { return derivations_; }

 private:
  std::optional<std::string> password_;
  std::map<std::pair<std::array<uint8_t, 16>, uint8_t>, Rar5KeyRef> keys_;
  size_t derivations_ = 0;
};

inline Rar5KeyRef derive_rar5_key(Rar5KeyCache& cache, const uint8_t salt[16], uint8_t exponent) {
  return cache.derive(salt, exponent);
}

// The three values of one derivation, before they become a Rar5Key.
void rar5_kdf(const uint8_t* password, size_t password_len, const uint8_t salt[16], unsigned exponent,
              Rar5Key& out);

// Decrypts data[0, n) in place (n a multiple of 16) under `key` with the
// chaining value `chain`, which afterwards holds the last ciphertext block,
// so the next call continues the same chain. Safe on many threads at once.
void aes256_cbc_decrypt(const uint8_t key[32], uint8_t chain[16], uint8_t* data, size_t n);
inline void aes256_cbc_decrypt(const Rar5Key& key, uint8_t chain[16], uint8_t* data, size_t n) {
  aes256_cbc_decrypt(key.aes_key.data(), chain, data, n);
}

// --- checksums ------------------------------------------------------------------

// What a file or a piece of one is verified against.
struct Rar5Checksum {
  enum Kind : uint8_t { Crc32 = 0, Blake2sp = 1, None = 2 };
  Kind kind = None;
  uint32_t crc = 0;
  std::array<uint8_t, 32> digest{};
};

// The running checksum of unpacked bytes, of the kind its expectation needs
// (BLAKE2sp for BLAKE2sp, CRC-32 otherwise). Movable; the BLAKE2sp state is
// on the heap.
class Rar5Hasher {
 public:
  explicit Rar5Hasher(Rar5Checksum::Kind expected);
  ~Rar5Hasher();
  Rar5Hasher(Rar5Hasher&&) noexcept;
  Rar5Hasher& operator=(Rar5Hasher&&) noexcept;

  void update(const uint8_t* data, size_t n);
  bool is_blake2sp() const { return blake_ != nullptr; }
  uint32_t crc() const { return crc_; }
  uint64_t length() const { return length_; }
  // This CRC-32 hasher becomes the CRC of its bytes followed by `part`'s
  // (without reading them again); lengths add. Both must be CRC-32.
  void combine(const Rar5Hasher& part);
  // The 32-byte BLAKE2sp digest (BLAKE2sp hashers only; once).
  std::array<uint8_t, 32> blake2sp_digest();

 private:
  struct Blake;
  uint32_t crc_ = 0;
  uint64_t length_ = 0;
  std::unique_ptr<Blake> blake_;
};

inline void combine_crc(Rar5Hasher& whole, const Rar5Hasher& part) { whole.combine(part); }

// Whether `computed` matches `expected` (converted with `hash_key` when
// present); a kind mismatch is a mismatch. Consumes the hasher.
bool verify_rar5_hash(const Rar5Key* hash_key, const Rar5Checksum& expected, Rar5Hasher computed);

// The MAC forms, for tests and for the verification above.
uint32_t rar5_crc_mac(const Rar5Key& key, uint32_t crc);
std::array<uint8_t, 32> rar5_digest_mac(const Rar5Key& key, const std::array<uint8_t, 32>& digest);

}  // namespace quelva
