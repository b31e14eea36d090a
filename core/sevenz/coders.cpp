// The 7z method table, the coder graph walk and the 7zAES reader.
#include "core/sevenz/coders.h"

#include <algorithm>
#include <cstring>

#include "core/bcj.h"
#include "core/crypto.h"
#include "core/lzma.h"
#include "core/ppmd.h"
#include "core/secret.h"
#include "core/sevenz/frames.h"
#include "core/stream.h"
#include "core/whole.h"
#include "core/zip_reader.h"

namespace quelva {

IoError sevenz_block_damaged() { return IoError::invalid_data("damaged 7z block"); }
CoreError sevenz_block_error() { return CoreError::raw_io(sevenz_block_damaged()); }

// Advances pos_ only after read_at succeeds, so a failed read leaves the position where it was. A
// success counts as m whole bytes. Zero means that end_ was reached or that n was 0.
IoResult<size_t> PackStreamReader::read(uint8_t* buf, size_t n) {
  uint64_t m = std::min<uint64_t>({n, end_ - pos_, uint64_t{1} << 20});
  if (m == 0) return size_t(0);
  QV_TRY(source_.read_at(pos_, buf, size_t(m)));
  pos_ += m;
  return size_t(m);
}

// left_ falls by the bytes inner_ really delivered, not by those asked for. Zero may mean that the
// limit is used up or that inner_ ended early; a caller that needs the exact size has to count for
// itself.
IoResult<size_t> LimitedReader::read(uint8_t* buf, size_t n) {
  if (left_ == 0 || n == 0) return size_t(0);
  QV_TRY_ASSIGN(size_t got, inner_->read(buf, size_t(std::min<uint64_t>(n, left_))));
  left_ -= got;
  return got;
}

// Even codes give a power of two and odd codes one and a half times that: 0 gives 2 << 11 = 4096,
// 1 gives 3 << 11 = 6144, 39 gives 3 << 30, which is 3 GiB. Code 40 would give 4 GiB, one more
// than 32 bits hold, so it is set to the largest 32-bit value instead.
std::optional<uint64_t> lzma2_dictionary(uint8_t code) {
  if (code > 40) return std::nullopt;
  if (code == 40) return 0xFFFFFFFFull;
  return (uint64_t{2} | (code & 1)) << (code / 2 + 11);
}

namespace {

// ---------------------------------------------------------------- 7zAES

// AES-256-CBC over the input, decrypted in batches of 64 KiB; a last
// partial block is dropped (the output limit cuts the fill bytes).
class SevenzAesReader final : public ByteReader {
 public:
  SevenzAesReader(crypto::AesCbcDecryptor dec, std::unique_ptr<ByteReader> inner)
      : dec_(std::move(dec)), inner_(std::move(inner)), buf_(kBatch) {}
  // Serves decrypted bytes from buf_ between pos_ and len_, and refills only when they are used
  // up. ended_ remembers that inner_ has returned 0, so it is not asked again once the last batch
  // is handed out.
  IoResult<size_t> read(uint8_t* out, size_t n) override {
    if (pos_ == len_) {
      if (ended_) return size_t(0);
      size_t filled = 0;
      // inner_ may return fewer bytes than asked, so the batch is gathered until it is full.
      // kBatch is a multiple of 16, so only the final batch can end in a partial block; decrypting
      // after a single short read could drop bytes from the middle of the stream.
      while (filled < kBatch) {
        QV_TRY_ASSIGN(size_t got, inner_->read(buf_.data() + filled, kBatch - filled));
        if (got == 0) {
          ended_ = true;
          break;
        }
        filled += got;
      }
      // Rounds down to whole 16-byte blocks: 100 bytes become 96, a full batch stays 65536. Fewer
      // than 16 bytes can only occur after inner_ has ended, so the 0 returned next is a true end
      // of data.
      const size_t whole = filled & ~size_t{15};
      if (whole == 0) return size_t(0);
      // CBC mixes each block with the ciphertext block before it, so batches must pass through the
      // same dec_ in stream order.
      dec_.decrypt(buf_.data(), whole);
      pos_ = 0;
      len_ = whole;
    }
    const size_t m = std::min(n, len_ - pos_);
    std::memcpy(out, buf_.data() + pos_, m);
    pos_ += m;
    return m;
  }

 private:
  static constexpr size_t kBatch = 64 * 1024;
  crypto::AesCbcDecryptor dec_;
  std::unique_ptr<ByteReader> inner_;
  std::vector<uint8_t> buf_;
  size_t pos_ = 0, len_ = 0;
  bool ended_ = false;
};

// A dictionary, window or model the header asks for that is larger than the
// decode budget is refused before anything is allocated.
CoreResult<void> within_budget(uint64_t bytes) {
  if (bytes <= decode_budget_limit()) return {};
  return CoreError::raw_io(IoError::with_message(IoKind::OutOfMemory, "7z coder memory larger than the decode budget"));
}

// The size test comes first because std::equal takes its length from id alone. It also keeps a
// short id such as 03 from matching a longer one that starts with the same byte.
bool id_is(std::span<const uint8_t> id, std::initializer_list<uint8_t> want) {
  return id.size() == want.size() && std::equal(id.begin(), id.end(), want.begin());
}

std::unique_ptr<ByteReader> filter(std::unique_ptr<ByteReader> in, BcjKind kind, uint32_t distance = 1) {
  return std::make_unique<BcjFilterReader>(std::move(in), BcjState::make(kind, distance));
}

}  // namespace

// Declaring a destructor leaves the struct without an implicit move constructor, so handing a key
// on copies it, and each copy wipes its own bytes when it goes.
SevenzAesKey::~SevenzAesKey() {
  wipe_bytes(key.data(), key.size());
  wipe_bytes(iv.data(), iv.size());
}

// Splits the property bytes into round count, salt and IV, then takes the key from the password's
// cache or derives it from salt and password. The low six bits of the first byte give the round
// count as a power of two; its top two bits say whether sizes for salt and IV follow.
CoreResult<SevenzAesKey> derive_7z_aes_key(const SevenzPassword& password, std::span<const uint8_t> props) {
  if (!password.present()) return CoreError::password_required();
  const CoreError settings = CoreError::unsupported("7z encryption settings");
  if (props.empty()) return settings;
  size_t salt_size = 0, iv_size = 0;
  if (props[0] & 0xC0) {
    if (props.size() < 2) return settings;
    // Each size is a four-bit field plus one flag bit, so neither exceeds 16, the length of the IV
    // array. For the bytes 53 07 (hex), salt_size is 0 + 0 and iv_size is 7 + 1 = 8, and props
    // must hold at least 10 bytes.
    salt_size = (props[1] >> 4) + ((props[0] >> 7) & 1);
    iv_size = (props[1] & 0x0F) + ((props[0] >> 6) & 1);
    if (props.size() < 2 + salt_size + iv_size) return settings;
  }
  std::span<const uint8_t> salt = props.size() >= 2 ? props.subspan(2, salt_size) : std::span<const uint8_t>();
  SevenzAesKey out;
  // An IV shorter than 16 bytes keeps zeros in its tail, because the array starts zeroed.
  if (iv_size) std::memcpy(out.iv.data(), props.data() + 2 + salt_size, iv_size);
  // The key does not depend on the IV, so the last iv_size bytes are left out of the cache lookup.
  // Coders that differ only in an IV at the end of their properties then share one derivation.
  const auto lookup = props.first(props.size() - iv_size);
  if (auto k = password.cached(lookup)) {
    out.key = *k;
    wipe_bytes(k->data(), k->size());
    return out;
  }
  const unsigned cycles = props[0] & 0x3F;
  const auto pw = password.bytes();
  // The value 63 means no hashing: the key is the first 32 bytes of salt followed by password.
  // Shorter input leaves the rest of the key at zero.
  if (cycles == 63) {
    std::vector<uint8_t> raw(salt.begin(), salt.end());
    raw.insert(raw.end(), pw.begin(), pw.end());
    std::memcpy(out.key.data(), raw.data(), std::min<size_t>(32, raw.size()));
    wipe_container(raw);
  } else {
    // The count comes from the archive, and each step doubles the work; 24 already means
    // 16,777,216 rounds.
    if (cycles > 24) return settings;
    // Each round hashes salt, password and the round number; many rounds
    // are gathered into one buffer per hash update.
    const size_t unit = salt.size() + pw.size() + 8;
    const uint64_t rounds = uint64_t{1} << cycles;
    // With no salt and an 8-byte password, unit is 16 and a batch holds 1024 rounds, so 2^19
    // rounds take 512 hash updates. The lower bound of 1 keeps the loop advancing when a unit is
    // larger than 16384 bytes.
    const uint64_t per_batch = std::max<uint64_t>(1, 16384 / unit);
    std::vector<uint8_t> batch(size_t(std::min(rounds, per_batch) * unit));
    // Salt and password are the same in each round, so they are laid out once here; the loop below
    // rewrites only the 8 counter bytes of each unit.
    for (size_t r = 0; r < batch.size() / unit; ++r) {
      uint8_t* p = batch.data() + r * unit;
      if (!salt.empty()) std::memcpy(p, salt.data(), salt.size());
      if (!pw.empty()) std::memcpy(p + salt.size(), pw.data(), pw.size());
    }
    crypto::Sha256 sha;
    for (uint64_t done = 0; done < rounds;) {
      const uint64_t now = std::min(rounds - done, per_batch);
      for (uint64_t r = 0; r < now; ++r) {
        uint8_t* c = batch.data() + r * unit + salt.size() + pw.size();
        // The counter runs on across batches and is stored low byte first: round 258 becomes 02 01
        // followed by six zeros. Restarting it per batch would give a different key.
        const uint64_t v = done + r;
        for (int b = 0; b < 8; ++b) c[b] = uint8_t(v >> (8 * b));
      }
      // The last batch may hold fewer rounds than the buffer, so only the units renumbered in this
      // pass are hashed.
      sha.update(batch.data(), size_t(now * unit));
      done += now;
    }
    auto digest = sha.finish();
    std::memcpy(out.key.data(), digest.data(), 32);
    wipe_bytes(digest.data(), digest.size());
    wipe_container(batch);
  }
  password.remember(lookup, out.key);
  return out;
}

CoreResult<std::unique_ptr<ByteReader>> make_coder_reader(std::span<const uint8_t> id, std::span<const uint8_t> props,
                                                          std::vector<std::unique_ptr<ByteReader>> inputs,
                                                          uint64_t unpack_size, const SevenzPassword& password) {
  const bool bcj2 = id_is(id, {0x03, 0x03, 0x01, 0x1B});
  // Checked before any element of inputs is touched: BCJ2 joins four streams, and the other
  // methods here read exactly one.
  if (inputs.size() != (bcj2 ? 4u : 1u)) return sevenz_block_error();
  if (bcj2) {
    return std::unique_ptr<ByteReader>(std::make_unique<Bcj2Reader>(std::move(inputs[0]), std::move(inputs[1]),
                                                                    std::move(inputs[2]), std::move(inputs[3])));
  }
  std::unique_ptr<ByteReader> in = std::move(inputs[0]);
  if (id_is(id, {0x00})) return in;
  // The property byte stores the distance minus one, so 0 to 255 stand for 1 to 256.
  if (id_is(id, {0x03})) return filter(std::move(in), BcjKind::Delta, props.empty() ? 1u : props[0] + 1u);
  if (id_is(id, {0x0A})) return filter(std::move(in), BcjKind::Arm64);
  if (id_is(id, {0x0B})) return filter(std::move(in), BcjKind::RiscV);
  if (id_is(id, {0x03, 0x03, 0x01, 0x03})) return filter(std::move(in), BcjKind::X86);
  if (id_is(id, {0x03, 0x03, 0x02, 0x05})) return filter(std::move(in), BcjKind::PowerPc);
  if (id_is(id, {0x03, 0x03, 0x04, 0x01})) return filter(std::move(in), BcjKind::Ia64);
  if (id_is(id, {0x03, 0x03, 0x05, 0x01})) return filter(std::move(in), BcjKind::Arm);
  if (id_is(id, {0x03, 0x03, 0x07, 0x01})) return filter(std::move(in), BcjKind::ArmThumb);
  if (id_is(id, {0x03, 0x03, 0x08, 0x05})) return filter(std::move(in), BcjKind::Sparc);
  if (id_is(id, {0x21})) {
    if (props.empty()) return sevenz_block_error();
    auto dict = lzma2_dictionary(props[0]);
    if (!dict) return sevenz_block_error();
    // A match cannot reach back past the start of the output, so a 64 MiB dictionary for 1 MiB of
    // output counts, and is passed on, as 1 MiB.
    const uint64_t d = std::min<uint64_t>(*dict, unpack_size);
    QV_TRY(within_budget(d));
    auto r = new_lzma2_reader(std::move(in), uint32_t(std::min<uint64_t>(d, 0xFFFFFFFFull)));
    if (!r.ok()) return CoreError::raw_io(std::move(r).error());
    return std::unique_ptr<ByteReader>(std::move(r).value());
  }
  if (id_is(id, {0x03, 0x01, 0x01})) {
    if (props.size() == 5) {
      // The dictionary size follows the first property byte, low byte first: 00 00 01 00 is 65536.
      // Only the budget test uses the smaller of it and unpack_size; the reader gets the property
      // bytes unchanged.
      const uint64_t dict = uint32_t(props[1]) | uint32_t(props[2]) << 8 | uint32_t(props[3]) << 16 | uint32_t(props[4]) << 24;
      QV_TRY(within_budget(std::min(dict, unpack_size)));
    }
    auto r = new_lzma_reader(std::move(in), props, unpack_size);
    if (!r.ok()) return CoreError::raw_io(std::move(r).error());
    return std::unique_ptr<ByteReader>(std::move(r).value());
  }
  if (id_is(id, {0x03, 0x04, 0x01})) {
    if (props.size() < 5) return sevenz_block_error();
    const uint32_t mem = uint32_t(props[1]) | uint32_t(props[2]) << 8 | uint32_t(props[3]) << 16 | uint32_t(props[4]) << 24;
    // Tested at its full size, unlike the dictionaries above: a PPMd model restarts when its
    // memory runs out, so a smaller one would decode to different data.
    QV_TRY(within_budget(mem));
    auto r = new_ppmd7_reader(std::move(in), props[0], mem, unpack_size);
    if (!r.ok()) return CoreError::raw_io(std::move(r).error());
    return std::move(r).value();
  }
  if (id_is(id, {0x04, 0x01, 0x08})) return make_raw_inflate_reader(std::move(in));
  if (id_is(id, {0x04, 0x01, 0x09})) {
    return make_deflate64_reader(std::move(in), std::nullopt, unpack_size);
  }
  if (id_is(id, {0x04, 0x02, 0x02})) return make_bzip2_decoder(std::move(in));
  if (id_is(id, {0x04, 0xF7, 0x11, 0x01})) {
    auto r = make_zstd_decoder(std::move(in));
    if (!r.ok()) return CoreError::raw_io(IoError::invalid_data(r.error().text()));
    return std::move(r).value();
  }
  if (id_is(id, {0x04, 0xF7, 0x11, 0x02})) return make_frame_reader(FrameCodec::Brotli, std::move(in));
  if (id_is(id, {0x04, 0xF7, 0x11, 0x04})) return make_frame_reader(FrameCodec::Lz4, std::move(in));
  if (id_is(id, {0x06, 0xF1, 0x07, 0x01})) {
    QV_TRY_ASSIGN(SevenzAesKey key, derive_7z_aes_key(password, props));
    auto dec = crypto::AesCbcDecryptor::create(key.key.data(), 32, key.iv.data());
    if (!dec) return CoreError::raw_io(IoError::with_message(IoKind::OutOfMemory, "AES cannot start"));
    return std::unique_ptr<ByteReader>(std::make_unique<SevenzAesReader>(std::move(*dec), std::move(in)));
  }
  return CoreError::unsupported("7z compression method");
}

CoreResult<std::unique_ptr<ByteReader>> build_folder_decoder(const ArchiveSource& source,
                                                             const std::vector<SevenzPackStream>& packs,
                                                             const SevenzFolder& folder,
                                                             const SevenzPassword& password, uint64_t output,
                                                             uint64_t depth) {
  // Bind pairs come from the archive and may form a loop. A path without one visits each coder at
  // most once, so a depth beyond the coder count proves a loop and ends the recursion.
  if (depth > folder.coders.size()) return sevenz_block_error();
  // The coder whose outputs hold `output`, and its first input index.
  uint64_t out_base = 0, in_base = 0;
  const SevenzCoder* coder = nullptr;
  for (const SevenzCoder& c : folder.coders) {
    // Subtracting nothing, the walk adds up the outputs and inputs of the coders passed over. With
    // two coders of one input and one output each, output 1 belongs to the second coder, whose
    // first input is 1.
    if (output < out_base + c.outputs) {
      coder = &c;
      break;
    }
    out_base += c.outputs;
    in_base += c.inputs;
  }
  if (!coder) return sevenz_block_error();
  if (coder->outputs > 1) return CoreError::unsupported("7z coder with several outputs");
  std::vector<std::unique_ptr<ByteReader>> inputs;
  for (uint64_t i = in_base; i < in_base + coder->inputs; ++i) {
    // The place of the input in folder.packed, not its own number, selects the packed stream. If
    // packed is {1} and first_pack is 5, input 1 reads packs[5].
    auto packed = std::find(folder.packed.begin(), folder.packed.end(), i);
    if (packed != folder.packed.end()) {
      const uint64_t j = uint64_t(packed - folder.packed.begin());
      const uint64_t n = folder.first_pack + j;
      // The first comparison catches a sum that wrapped around 64 bits and would otherwise look
      // like a small valid index.
      if (n < folder.first_pack || n >= packs.size()) return sevenz_block_error();
      inputs.push_back(std::make_unique<PackStreamReader>(source, packs[n].offset, packs[n].size));
      continue;
    }
    auto bp = std::find_if(folder.bind_pairs.begin(), folder.bind_pairs.end(),
                           [&](const SevenzBindPair& b) { return b.input == i; });
    if (bp == folder.bind_pairs.end()) return sevenz_block_error();
    // The input is fed by another coder's output, so that coder's whole chain is built first and
    // its reader becomes this input.
    QV_TRY_ASSIGN(auto inner, build_folder_decoder(source, packs, folder, password, bp->output, depth + 1));
    inputs.push_back(std::move(inner));
  }
  if (output >= folder.unpack_sizes.size()) return sevenz_block_error();
  const uint64_t size = folder.unpack_sizes[output];
  QV_TRY_ASSIGN(auto reader, make_coder_reader(coder->method, coder->props, std::move(inputs), size, password));
  // The cut matters between coders too: AES output is padded to whole blocks, and the next coder
  // must not see the fill bytes.
  return std::unique_ptr<ByteReader>(std::make_unique<LimitedReader>(std::move(reader), size));
}

CoreResult<std::unique_ptr<ByteReader>> decode_7z_header_folder(const ArchiveSource& source,
                                                                const std::vector<SevenzPackStream>& packs,
                                                                const SevenzFolder& folder,
                                                                const SevenzPassword& password) {
  auto main = folder_main_output(folder);
  if (!main) return sevenz_block_error();
  return build_folder_decoder(source, packs, folder, password, *main, 0);
}

}  // namespace quelva
