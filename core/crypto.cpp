#include "core/crypto.h"

#include <gcrypt.h>

#include <cstring>
#include <mutex>

namespace quelva::crypto {

namespace detail {
struct CipherHandle {
  gcry_cipher_hd_t h;
};
struct HashHandle {
  gcry_md_hd_t h;
};
void CipherDeleter::operator()(CipherHandle* c) const {
  if (c) gcry_cipher_close(c->h);
  delete c;
}
void HashDeleter::operator()(HashHandle* c) const {
  if (c) gcry_md_close(c->h);
  delete c;
}
}  // namespace detail

namespace {

// libgcrypt wants one initialisation per process before first use. We use no
// secure memory (keys live in ordinary buffers anyway).
void ensure_library() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (!gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) {
      gcry_check_version(nullptr);
      gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
      gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    }
  });
}

int aes_algo(size_t key_len) {
  switch (key_len) {
    case 16: return GCRY_CIPHER_AES128;
    case 24: return GCRY_CIPHER_AES192;
    case 32: return GCRY_CIPHER_AES256;
    default: return 0;
  }
}

detail::CipherPtr open_cipher(const uint8_t* key, size_t key_len, int mode) {
  ensure_library();
  int algo = aes_algo(key_len);
  if (algo == 0) return nullptr;
  gcry_cipher_hd_t h;
  if (gcry_cipher_open(&h, algo, mode, 0) != 0) return nullptr;
  detail::CipherPtr p(new detail::CipherHandle{h});
  if (gcry_cipher_setkey(h, key, key_len) != 0) return nullptr;
  return p;
}

// A hash handle; libgcrypt fails here only when out of memory, which we
// treat like any other allocation failure of the process.
detail::HashPtr open_hash(int algo) {
  ensure_library();
  gcry_md_hd_t h;
  if (gcry_md_open(&h, algo, 0) != 0) std::abort();
  return detail::HashPtr(new detail::HashHandle{h});
}

detail::HashPtr copy_hash(const detail::HashPtr& src) {
  gcry_md_hd_t h;
  if (gcry_md_copy(&h, src->h) != 0) std::abort();
  return detail::HashPtr(new detail::HashHandle{h});
}

template <size_t N>
std::array<uint8_t, N> read_digest(const detail::HashPtr& h, int algo) {
  std::array<uint8_t, N> out;
  std::memcpy(out.data(), gcry_md_read(h->h, algo), N);
  return out;
}

}  // namespace

// --- AES ---------------------------------------------------------------------

std::optional<Aes> Aes::create(const uint8_t* key, size_t key_len) {
  auto h = open_cipher(key, key_len, GCRY_CIPHER_MODE_ECB);
  if (!h) return std::nullopt;
  return Aes(std::move(h));
}

void Aes::encrypt_blocks(const uint8_t* in, uint8_t* out, size_t nblocks) const {
  if (nblocks == 0) return;
  if (in == out)
    gcry_cipher_encrypt(h_->h, out, nblocks * 16, nullptr, 0);
  else
    gcry_cipher_encrypt(h_->h, out, nblocks * 16, in, nblocks * 16);
}

std::optional<AesCtrLe> AesCtrLe::create(const uint8_t* key, size_t key_len) {
  auto h = open_cipher(key, key_len, GCRY_CIPHER_MODE_CFB);
  if (!h) return std::nullopt;
  return AesCtrLe(std::move(h));
}

// Makes the keystream of the next kBatchBlocks counters c+1 .. c+n: CFB
// decryption with IV = block(c+1) over block(c+2) .. block(c+n+1) gives
// block(c+2+i) XOR AES(block(c+1+i)); XORing the counter back out leaves
// AES(block(c+1+i)). Only the low 8 bytes of a counter block are nonzero,
// and they are the counter in the host's (little-endian, x86-64) order.
void AesCtrLe::refill() {
  uint8_t iv[16] = {};
  const uint64_t first = counter_ + 1;
  std::memcpy(iv, &first, 8);
  uint8_t* s = stream_.data();
  for (size_t b = 0; b < kBatchBlocks; ++b) {
    const uint64_t next = first + 1 + b;
    std::memcpy(s + b * 16, &next, 8);
    std::memset(s + b * 16 + 8, 0, 8);
  }
  gcry_cipher_setiv(cfb_->h, iv, 16);
  gcry_cipher_decrypt(cfb_->h, s, stream_.size(), nullptr, 0);
  for (size_t b = 0; b < kBatchBlocks; ++b) {
    uint64_t k;
    std::memcpy(&k, s + b * 16, 8);
    k ^= first + 1 + b;
    std::memcpy(s + b * 16, &k, 8);
  }
  counter_ += kBatchBlocks;
  pos_ = 0;
}

void AesCtrLe::apply(uint8_t* data, size_t n) {
  while (n > 0) {
    if (pos_ == stream_.size()) refill();
    size_t take = std::min(n, stream_.size() - pos_);
    const uint8_t* ks = stream_.data() + pos_;
    // XOR eight bytes at a time; the compiler vectorises this loop.
    size_t i = 0;
    for (; i + 8 <= take; i += 8) {
      uint64_t a, k;
      std::memcpy(&a, data + i, 8);
      std::memcpy(&k, ks + i, 8);
      a ^= k;
      std::memcpy(data + i, &a, 8);
    }
    for (; i < take; ++i) data[i] ^= ks[i];
    data += take;
    n -= take;
    pos_ += take;
  }
}

std::optional<AesCbcDecryptor> AesCbcDecryptor::create(const uint8_t* key, size_t key_len,
                                                       const uint8_t iv[16]) {
  auto h = open_cipher(key, key_len, GCRY_CIPHER_MODE_CBC);
  if (!h) return std::nullopt;
  if (gcry_cipher_setiv(h->h, iv, 16) != 0) return std::nullopt;
  return AesCbcDecryptor(std::move(h));
}

void AesCbcDecryptor::decrypt(uint8_t* data, size_t n) {
  if (n == 0) return;
  gcry_cipher_decrypt(h_->h, data, n, nullptr, 0);
}

// --- Hashes ------------------------------------------------------------------

Sha1::Sha1() : h_(open_hash(GCRY_MD_SHA1)) {}
void Sha1::update(const void* data, size_t n) { gcry_md_write(h_->h, data, n); }
Sha1Digest Sha1::finish() { return read_digest<20>(h_, GCRY_MD_SHA1); }

Sha256::Sha256() : h_(open_hash(GCRY_MD_SHA256)) {}
void Sha256::update(const void* data, size_t n) { gcry_md_write(h_->h, data, n); }
Sha256Digest Sha256::finish() { return read_digest<32>(h_, GCRY_MD_SHA256); }

Sha1Digest sha1(const void* data, size_t n) {
  ensure_library();
  Sha1Digest d;
  gcry_md_hash_buffer(GCRY_MD_SHA1, d.data(), data, n);
  return d;
}

Sha256Digest sha256(const void* data, size_t n) {
  ensure_library();
  Sha256Digest d;
  gcry_md_hash_buffer(GCRY_MD_SHA256, d.data(), data, n);
  return d;
}

// --- HMAC-SHA1 ---------------------------------------------------------------

HmacSha1::HmacSha1(const uint8_t* key, size_t key_len)
    : inner_(open_hash(GCRY_MD_SHA1)), outer_(open_hash(GCRY_MD_SHA1)) {
  uint8_t block[64] = {};
  if (key_len > 64) {
    Sha1Digest d = sha1(key, key_len);
    std::memcpy(block, d.data(), d.size());
  } else if (key_len > 0) {
    std::memcpy(block, key, key_len);
  }
  uint8_t pad[64];
  for (int i = 0; i < 64; ++i) pad[i] = block[i] ^ 0x36;
  gcry_md_write(inner_->h, pad, 64);
  for (int i = 0; i < 64; ++i) pad[i] = block[i] ^ 0x5c;
  gcry_md_write(outer_->h, pad, 64);
}

HmacSha1::HmacSha1(const HmacSha1& o) : inner_(copy_hash(o.inner_)), outer_(copy_hash(o.outer_)) {}

HmacSha1& HmacSha1::operator=(const HmacSha1& o) {
  if (this != &o) {
    inner_ = copy_hash(o.inner_);
    outer_ = copy_hash(o.outer_);
  }
  return *this;
}

void HmacSha1::update(const void* data, size_t n) { gcry_md_write(inner_->h, data, n); }

Sha1Digest HmacSha1::finish() {
  Sha1Digest inner = read_digest<20>(inner_, GCRY_MD_SHA1);
  gcry_md_write(outer_->h, inner.data(), inner.size());
  return read_digest<20>(outer_, GCRY_MD_SHA1);
}

// --- HMAC-SHA256 -------------------------------------------------------------

// libgcrypt keeps the states after the inner and outer pad blocks and
// restores them on reset, so a message costs no key block.
HmacSha256::HmacSha256(const uint8_t* key, size_t key_len) {
  ensure_library();
  gcry_md_hd_t h;
  if (gcry_md_open(&h, GCRY_MD_SHA256, GCRY_MD_FLAG_HMAC) != 0) std::abort();
  h_.reset(new detail::HashHandle{h});
  static const uint8_t kNoKey = 0;
  // An empty key is the zero block; libgcrypt wants at least one byte, and
  // a single zero byte pads to the same block.
  if (gcry_md_setkey(h, key_len ? key : &kNoKey, key_len ? key_len : 1) != 0) std::abort();
}

Sha256Digest HmacSha256::mac(const void* data, size_t n) {
  gcry_md_reset(h_->h);
  gcry_md_write(h_->h, data, n);
  return read_digest<32>(h_, GCRY_MD_SHA256);
}

// --- PBKDF2 ------------------------------------------------------------------

namespace {

// The textbook loop, used only when the library's own derivation refuses the
// input (libgcrypt rejects an empty password, which archives may still use).
std::vector<uint8_t> pbkdf2_sha1_slow(const uint8_t* password, size_t password_len, const uint8_t* salt,
                                      size_t salt_len, uint32_t iterations, size_t out_len) {
  std::vector<uint8_t> out(out_len);
  HmacSha1 keyed(password, password_len);
  for (uint32_t block = 1, done = 0; done < out_len; ++block) {
    HmacSha1 h = keyed;
    h.update(salt, salt_len);
    uint8_t be[4] = {uint8_t(block >> 24), uint8_t(block >> 16), uint8_t(block >> 8), uint8_t(block)};
    h.update(be, 4);
    Sha1Digest u = h.finish();
    Sha1Digest t = u;
    for (uint32_t r = 1; r < iterations; ++r) {
      HmacSha1 hr = keyed;
      hr.update(u.data(), u.size());
      u = hr.finish();
      for (size_t i = 0; i < t.size(); ++i) t[i] ^= u[i];
    }
    size_t take = std::min<size_t>(t.size(), out_len - done);
    std::memcpy(out.data() + done, t.data(), take);
    done += uint32_t(take);
  }
  return out;
}

}  // namespace

std::vector<uint8_t> pbkdf2_sha1(const uint8_t* password, size_t password_len, const uint8_t* salt,
                                 size_t salt_len, uint32_t iterations, size_t out_len) {
  ensure_library();
  std::vector<uint8_t> out(out_len);
  if (out_len == 0) return out;
  static const uint8_t kEmpty = 0;
  if (password_len > 0 && salt_len > 0 && iterations > 0 &&
      gcry_kdf_derive(password, password_len, GCRY_KDF_PBKDF2, GCRY_MD_SHA1, salt, salt_len, iterations,
                      out_len, out.data()) == 0)
    return out;
  return pbkdf2_sha1_slow(password_len ? password : &kEmpty, password_len, salt_len ? salt : &kEmpty,
                          salt_len, iterations == 0 ? 1 : iterations, out_len);
}

}  // namespace quelva::crypto
