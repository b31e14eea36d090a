// Crypto primitives against published test vectors, and the WinZip AES
// scheme's own rules (little-endian counter from 1, key material layout).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/crypto.h"
#include "core/zip_crypto.h"

namespace quelva::crypto {
namespace {

// Takes two digits at a time, so "0f10" gives 15 and 16; an odd digit at the end is dropped.
std::vector<uint8_t> unhex(const std::string& h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(uint8_t(std::stoul(h.substr(i, 2), nullptr, 16)));
  return out;
}

// A template so that digests and vectors can both be printed. The high half of a byte comes first:
// 0xa9 gives "a9".
template <class C>
std::string hex(const C& c) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t b : c) {
    s += d[b >> 4];
    s += d[b & 15];
  }
  return s;
}

std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

TEST(Crypto, HashesMatchPublishedVectors) {
  EXPECT_EQ(hex(sha1("abc", 3)), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(hex(sha256("abc", 3)), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The same message in two updates must give the digest of the one-shot call, which shows that a
  // partly filled block is kept between calls.
  Sha1 s;
  s.update("a", 1);
  s.update("bc", 2);
  EXPECT_EQ(hex(s.finish()), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(Crypto, HmacSha1Rfc2202) {
  std::vector<uint8_t> key(20, 0x0b);
  HmacSha1 h(key.data(), key.size());
  h.update("Hi There", 8);
  EXPECT_EQ(hex(h.finish()), "b617318655057264e28bc0b6fb378c8ef146be00");
  // A key longer than the 64-byte block is hashed first.
  std::vector<uint8_t> long_key(80, 0xaa);
  std::string msg = "Test Using Larger Than Block-Size Key - Hash Key First";
  HmacSha1 l(long_key.data(), long_key.size());
  l.update(msg.data(), msg.size());
  EXPECT_EQ(hex(l.finish()), "aa4ae5e15272d00e95705637ce8a3b55ed402112");
}

// One round is a single HMAC per block, and two rounds bring in the XOR of successive results. The
// 20-byte outputs fill exactly one SHA-1 block; the 34-byte one below needs a second block, cut to
// 14 bytes, and so also checks the block counter.
TEST(Crypto, Pbkdf2Rfc6070) {
  auto p = bytes("password"), s = bytes("salt");
  EXPECT_EQ(hex(pbkdf2_sha1(p.data(), p.size(), s.data(), s.size(), 1, 20)), "0c60c80f961f0e71f3a9b524af6012062fe037a6");
  EXPECT_EQ(hex(pbkdf2_sha1(p.data(), p.size(), s.data(), s.size(), 2, 20)), "ea6c014dc72d6f8ccd1ed92ace1d41f0d8de8957");
  EXPECT_EQ(hex(pbkdf2_sha1(p.data(), p.size(), s.data(), s.size(), 4096, 20)),
            "4b007901b765489abead49d926f721d065a429c1");
  // An empty password still derives (archives may use one); the value is
  // Python's hashlib.pbkdf2_hmac('sha1', b'', b'salt', 1000, 34).
  EXPECT_EQ(hex(pbkdf2_sha1(nullptr, 0, s.data(), s.size(), 1000, 34)),
            "ea0add357d61a71039c093d7841509873e2a528512459134177aeaa0f47e3d879d0e");
}

TEST(Crypto, AesFips197) {
  auto pt = unhex("00112233445566778899aabbccddeeff");
  struct Case {
    std::string key, ct;
  } cases[] = {
      {"000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
      {"000102030405060708090a0b0c0d0e0f1011121314151617", "dda97ca4864cdfe06eaf70a0ec0d7191"},
      {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "8ea2b7ca516745bfeafc49904b496089"},
  };
  for (auto& c : cases) {
    auto key = unhex(c.key);
    auto aes = Aes::create(key.data(), key.size());
    ASSERT_TRUE(aes);
    std::vector<uint8_t> out(16);
    aes->encrypt_blocks(pt.data(), out.data(), 1);
    EXPECT_EQ(hex(out), c.ct) << c.key;
  }
  // AES keys have 16, 24 or 32 bytes; for 20, create must return nothing rather than pad or cut
  // the key.
  std::vector<uint8_t> bad(20);
  EXPECT_FALSE(Aes::create(bad.data(), bad.size()));
}

TEST(Crypto, AesCbcDecryptSp800_38a) {
  auto key = unhex("2b7e151628aed2a6abf7158809cf4f3c");
  auto iv = unhex("000102030405060708090a0b0c0d0e0f");
  // Two blocks, decrypted in place. The second needs the first block's ciphertext, which the first
  // call overwrites with plaintext, so the decryptor has to keep a copy of its own.
  auto ct = unhex("7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2");
  auto dec = AesCbcDecryptor::create(key.data(), key.size(), iv.data());
  ASSERT_TRUE(dec);
  // Two calls: the chaining value carries over.
  dec->decrypt(ct.data(), 16);
  dec->decrypt(ct.data() + 16, 16);
  EXPECT_EQ(hex(ct), "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51");
}

TEST(Crypto, CounterModeIsLittleEndianFromOne) {
  std::vector<uint8_t> key(32, 7);
  auto aes = Aes::create(key.data(), key.size());
  auto ctr = AesCtrLe::create(key.data(), key.size());
  ASSERT_TRUE(aes && ctr);
  // 17 zero bytes give the keystream: blocks for counters 1 and 2.
  std::vector<uint8_t> data(17, 0);
  ctr->apply(data.data(), data.size());
  // The counter's lowest byte comes first, so 1 is a 1 followed by fifteen zeros. Encrypting that
  // block directly gives the expected keystream without going through AesCtrLe.
  uint8_t block[16] = {1}, ks[16];
  aes->encrypt_blocks(block, ks, 1);
  EXPECT_EQ(hex(std::vector<uint8_t>(data.begin(), data.begin() + 16)), hex(std::vector<uint8_t>(ks, ks + 16)));
  block[0] = 2;
  aes->encrypt_blocks(block, ks, 1);
  // Byte 16 is the first of the second block, so it matches only if the counter moved on to 2.
  EXPECT_EQ(data[16], ks[0]);

  // Pieces of odd lengths give the bytes of one pass, across the batches
  // the keystream is made in.
  std::vector<uint8_t> one(10000), pieces(10000);
  for (size_t i = 0; i < one.size(); ++i) one[i] = pieces[i] = uint8_t(i * 31);
  // Fresh objects, because ctr has already used up 17 bytes of its keystream.
  auto a = AesCtrLe::create(key.data(), key.size());
  auto b = AesCtrLe::create(key.data(), key.size());
  a->apply(one.data(), one.size());
  // The steps run 1, 4, 13, 40, 121, 364, 1093, 3280, 1643 and so on, so pieces start at offsets
  // 0, 1, 5, 18, 58 and others mostly off a block boundary. The + 1 keeps a step from being 0,
  // which would loop forever, and min cuts the last piece to the 116 bytes left at 9884.
  for (size_t at = 0, step = 1; at < pieces.size(); at += step, step = step * 3 % 4099 + 1)
    b->apply(pieces.data() + at, std::min(step, pieces.size() - at));
  EXPECT_EQ(one, pieces);
}

TEST(WinZipAes, KeyMaterialLayout) {
  EXPECT_EQ(winzip_aes_key_length(1), 16u);
  EXPECT_EQ(winzip_aes_key_length(3), 32u);
  // Strengths run from 1 to 3; a length of 0 marks an unknown one.
  EXPECT_EQ(winzip_aes_key_length(4), 0u);
  EXPECT_EQ(winzip_aes_salt_length(2), 12u);
  // The salt has the 16 bytes the longest key takes; the shorter cases use its first 12 or 8.
  auto pw = bytes("secret"), salt = bytes("0123456789abcdef");
  // The material is an encryption key, an authentication key of the same length and a 2-byte
  // password check: 2 * 32 + 2 = 66, and likewise 50 and 34 for the shorter keys.
  EXPECT_EQ(pbkdf2_hmac_sha1(pw.data(), pw.size(), salt.data(), 16, 32).size(), 66u);
  EXPECT_EQ(pbkdf2_hmac_sha1(pw.data(), pw.size(), salt.data(), 12, 24).size(), 50u);
  auto m = pbkdf2_hmac_sha1(pw.data(), pw.size(), salt.data(), 8, 16);
  EXPECT_EQ(m.size(), 34u);
  // Ties the wrapper to the plain derivation with 1000 rounds, the count the WinZip scheme fixes.
  EXPECT_EQ(m, pbkdf2_sha1(pw.data(), pw.size(), salt.data(), 8, 1000, 34));
}

}  // namespace
}  // namespace quelva::crypto
