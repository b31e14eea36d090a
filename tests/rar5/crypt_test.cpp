// RAR 5 keys, CBC decryption and checksums.
#include <gcrypt.h>
#include <gtest/gtest.h>

#include <cstring>

#include "core/checksum.h"
#include "core/crypto.h"
#include "core/rar5/crypt.h"

namespace quelva {
namespace {

// Single-block PBKDF2-HMAC-SHA256 with libgcrypt's own derivation.
std::array<uint8_t, 32> pbkdf2(const std::string& pw, const uint8_t salt[16], unsigned long iterations) {
  std::array<uint8_t, 32> out{};
  // A fatal ASSERT only compiles in a function returning void, so a failed derivation is recorded
  // here and the caller goes on to compare whatever out holds.
  EXPECT_EQ(gcry_kdf_derive(pw.data(), pw.size(), GCRY_KDF_PBKDF2, GCRY_MD_SHA256, salt, 16, iterations, 32,
                            out.data()),
            0);
  return out;
}

const uint8_t kSalt[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

TEST(Rar5Keys, ThreeValuesFromOneChain) {
  (void)crypto::sha256("", 0);  // initialises the library
  // The exponents give 1, 2 and 16 iterations, so the smallest count, where the chain has a single
  // step before the AES key, is covered too.
  for (unsigned n : {0u, 1u, 4u}) {
    Rar5Key k;
    rar5_kdf(reinterpret_cast<const uint8_t*>("secret"), 6, kSalt, n, k);
    // n is the base-2 logarithm of the iteration count. For n = 4 the AES key is the result after
    // 16 iterations, the hash key after 32 and the password check after 48, each compared with a
    // separate full derivation.
    const unsigned long base = 1ul << n;
    EXPECT_EQ(k.aes_key, pbkdf2("secret", kSalt, base)) << n;
    EXPECT_EQ(k.hash_key, pbkdf2("secret", kSalt, base + 16)) << n;
    auto c = pbkdf2("secret", kSalt, base + 32);
    // The 32-byte result is folded to 8 bytes by XOR of the bytes 8 apart, so check[0] is c[0] ^
    // c[8] ^ c[16] ^ c[24].
    for (size_t i = 0; i < 8; ++i) EXPECT_EQ(k.check[i], c[i] ^ c[i + 8] ^ c[i + 16] ^ c[i + 24]);
  }
}

TEST(Rar5Keys, LongPasswordActsAsItsDigest) {
  // HMAC-SHA256 first hashes a key longer than its 64-byte block. At 100 bytes the password takes
  // that branch, while its 32-byte digest is used as it is, and both must end in the same keys.
  const std::string long_pw(100, 'p');
  auto digest = crypto::sha256(long_pw.data(), long_pw.size());
  Rar5Key a, b;
  rar5_kdf(reinterpret_cast<const uint8_t*>(long_pw.data()), long_pw.size(), kSalt, 2, a);
  rar5_kdf(digest.data(), digest.size(), kSalt, 2, b);
  EXPECT_EQ(a.aes_key, b.aes_key);
  EXPECT_EQ(a.check, b.check);
  // The empty password is a password too.
  Rar5Key e;
  rar5_kdf(reinterpret_cast<const uint8_t*>(""), 0, kSalt, 0, e);
  EXPECT_NE(e.aes_key, a.aes_key);
}

TEST(Rar5Keys, CacheSharesKeysBySaltAndExponent) {
  // A cache built without a password has nothing to derive from and answers null.
  Rar5KeyCache none(std::nullopt);
  EXPECT_EQ(none.derive(kSalt, 1), nullptr);

  Rar5KeyCache cache(std::string("pw"));
  auto a = cache.derive(kSalt, 3);
  auto b = cache.derive(kSalt, 3);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, b);  // the very same shared key
  auto c = cache.derive(kSalt, 4);
  ASSERT_NE(c, nullptr);
  EXPECT_NE(a, c);
  uint8_t other[16] = {};
  EXPECT_NE(cache.derive(other, 3), a);
  // Four calls, three derivations: salt and exponent 3, the same salt with 4, and the other salt
  // with 3. The repeated call was answered from the cache.
  EXPECT_EQ(cache.derivations(), 3u);
  // 2^24 is the largest count taken; 25 gives no key, whatever the password.
  EXPECT_EQ(cache.derive(kSalt, kRar5MaxKdfExponent + 1), nullptr);
  // A refused exponent is turned away before any derivation is counted.
  EXPECT_EQ(cache.derivations(), 3u);
}

TEST(Rar5Keys, CbcChainCarriesAcrossCalls) {
  uint8_t key[32], iv[16], plain[256];
  for (int i = 0; i < 32; ++i) key[i] = uint8_t(i * 3);
  for (int i = 0; i < 16; ++i) iv[i] = uint8_t(200 - i);
  for (int i = 0; i < 256; ++i) plain[i] = uint8_t(i * 11);
  // Encrypt with libgcrypt's CBC.
  gcry_cipher_hd_t h;
  ASSERT_EQ(gcry_cipher_open(&h, GCRY_CIPHER_AES256, GCRY_CIPHER_MODE_CBC, 0), 0);
  gcry_cipher_setkey(h, key, 32);
  gcry_cipher_setiv(h, iv, 16);
  uint8_t cipher[256];
  gcry_cipher_encrypt(h, cipher, 256, plain, 256);
  gcry_cipher_close(h);

  // Each split is a multiple of the 16-byte block. With 0 or 256 one of the two calls gets no data
  // and must leave the chain value as it found it.
  for (size_t first : {size_t(0), size_t(16), size_t(48), size_t(128), size_t(256)}) {
    uint8_t data[256], chain[16];
    std::memcpy(data, cipher, 256);
    std::memcpy(chain, iv, 16);
    // Decryption is in place and chain is updated: after this call it has to hold the last
    // ciphertext block of the first part, which the second call needs for its first block.
    aes256_cbc_decrypt(key, chain, data, first);
    aes256_cbc_decrypt(key, chain, data + first, 256 - first);
    EXPECT_EQ(std::memcmp(data, plain, 256), 0) << first;
    // The last ciphertext block starts at 256 - 16 = 240, and it is what a further call would
    // continue from.
    EXPECT_EQ(std::memcmp(chain, cipher + 240, 16), 0);
  }
}

TEST(Rar5Checksums, PlainMacAndKindRules) {
  const uint8_t abc[] = {'a', 'b', 'c'};
  Rar5Checksum crc{Rar5Checksum::Crc32, crc32_update(0, abc, 3), {}};
  {
    Rar5Hasher h(Rar5Checksum::Crc32);
    h.update(abc, 3);
    EXPECT_TRUE(verify_rar5_hash(nullptr, crc, std::move(h)));
  }
  // A "none" expectation compares like a CRC.
  Rar5Checksum none{Rar5Checksum::None, crc.crc, {}};
  {
    Rar5Hasher h(Rar5Checksum::None);
    h.update(abc, 3);
    EXPECT_TRUE(verify_rar5_hash(nullptr, none, std::move(h)));
  }
  // With a hash key the stored value is the folded MAC, also of CRC 0.
  Rar5Key key;
  rar5_kdf(reinterpret_cast<const uint8_t*>("k"), 1, kSalt, 0, key);
  // Zero is included because a CRC of 0 must go through the MAC like any other value and not pass
  // as an absent checksum.
  for (uint32_t c : {0u, crc.crc}) {
    auto m = crypto::HmacSha256(key.hash_key.data(), 32).mac(&c, 4);  // little-endian host
    uint32_t folded = 0;
    // The 32-byte MAC is read as eight 32-bit words, which are XORed together into a value that
    // fits the CRC field.
    for (int i = 0; i < 8; ++i) {
      uint32_t w;
      std::memcpy(&w, m.data() + 4 * i, 4);
      folded ^= w;
    }
    EXPECT_EQ(rar5_crc_mac(key, c), folded);
    Rar5Hasher h(Rar5Checksum::Crc32);
    // A hasher that was fed nothing ends with CRC 0, which matches the first round of the loop.
    if (c) h.update(abc, 3);
    // Once a key is given, the plain CRC of the right data no longer verifies; only the folded
    // form does.
    EXPECT_FALSE(verify_rar5_hash(&key, Rar5Checksum{Rar5Checksum::Crc32, c, {}}, Rar5Hasher(std::move(h))));
    Rar5Hasher h2(Rar5Checksum::Crc32);
    if (c) h2.update(abc, 3);
    EXPECT_TRUE(verify_rar5_hash(&key, Rar5Checksum{Rar5Checksum::Crc32, folded, {}}, std::move(h2)));
  }
  // BLAKE2sp: its MAC is the full HMAC of the digest.
  Rar5Hasher b(Rar5Checksum::Blake2sp);
  b.update(abc, 3);
  auto digest = b.blake2sp_digest();
  Rar5Checksum bl{Rar5Checksum::Blake2sp, 0, rar5_digest_mac(key, digest)};
  Rar5Hasher b2(Rar5Checksum::Blake2sp);
  b2.update(abc, 3);
  EXPECT_TRUE(verify_rar5_hash(&key, bl, std::move(b2)));
  // Kind mismatches fail both ways.
  Rar5Hasher b3(Rar5Checksum::Blake2sp);
  EXPECT_FALSE(verify_rar5_hash(nullptr, crc, std::move(b3)));
  Rar5Hasher c3(Rar5Checksum::Crc32);
  EXPECT_FALSE(verify_rar5_hash(nullptr, bl, std::move(c3)));
}

TEST(Rar5Checksums, CombineCrc) {
  const uint8_t abc[] = {'a', 'b', 'c'};
  Rar5Hasher whole(Rar5Checksum::Crc32), part(Rar5Checksum::Crc32), empty(Rar5Checksum::Crc32);
  whole.update(abc, 2);
  part.update(abc + 2, 1);
  // The second CRC is appended as if its bytes followed the first: "ab" and "c" give the CRC of
  // "abc" and a length of 3. The order of the arguments therefore matters.
  combine_crc(whole, part);
  EXPECT_EQ(whole.crc(), crc32_update(0, abc, 3));
  EXPECT_EQ(whole.length(), 3u);
  // Appending a part of length 0 must change nothing.
  combine_crc(whole, empty);
  EXPECT_EQ(whole.crc(), crc32_update(0, abc, 3));
}

}  // namespace
}  // namespace quelva
