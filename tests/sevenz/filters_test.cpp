// The branch converters, Delta, BCJ2 and the 7zAES key on small inputs with
// known answers, and the reader forms against different read sizes.
#include <gtest/gtest.h>

#include "core/bcj.h"
#include "core/sevenz/coders.h"
#include "core/sevenz/header.h"
#include "core/sevenz/mod.h"
#include "tests/sevenz/readers.h"
#include "tests/support/test_support.h"

namespace quelva {
namespace {

using Bytes = std::vector<uint8_t>;

using test::OwnedReader;

using test::read_all;

TEST(Bcj, KnownConversions) {
  struct Case {
    BcjKind kind;
    Bytes in;
    Bytes want;
    size_t done;
  } cases[] = {
      // x86: a call at offset 0 to absolute 0 is relative -5.
      {BcjKind::X86, {0xE8, 0, 0, 0, 0}, {0xE8, 0xFB, 0xFF, 0xFF, 0xFF}, 5},
      // Fewer than 5 bytes: nothing converted.
      {BcjKind::X86, {0xE8, 0, 0, 0}, {0xE8, 0, 0, 0}, 0},
      // An E8 at N - 4 waits for the next call.
      {BcjKind::X86, {0x90, 0xE8, 0, 0, 0}, {0x90, 0xE8, 0, 0, 0}, 1},
      // ARM over 10 bytes converts 8: BL at 0 to absolute 8 is relative 0.
      {BcjKind::Arm, {2, 0, 0, 0xEB, 0, 0, 0, 0, 1, 2}, {0, 0, 0, 0xEB, 0, 0, 0, 0, 1, 2}, 8},
      // Delta distance 1 over 01 01 01.
      {BcjKind::Delta, {1, 1, 1}, {1, 2, 3}, 3},
      // IA64 template 0 is never converted but counts its bundle.
      {BcjKind::Ia64, Bytes(16, 0), Bytes(16, 0), 16},
      // PowerPC B at 0 to absolute 8 is relative 8.
      {BcjKind::PowerPc, {0x48, 0, 0, 9}, {0x48, 0, 0, 9}, 4},
      {BcjKind::PowerPc, {0x48, 0, 0, 9, 0x48, 0, 0, 9}, {0x48, 0, 0, 9, 0x48, 0, 0, 5}, 8},
  };
  for (auto& c : cases) {
    BcjState s = BcjState::make(c.kind);
    Bytes b = c.in;
    EXPECT_EQ(bcj_convert(s, b.data(), b.size()), c.done) << int(c.kind);
    EXPECT_EQ(b, c.want) << int(c.kind);
    EXPECT_EQ(s.position, c.done);
  }
}

TEST(Bcj, DeltaDistance256AndHistoryAcrossCalls) {
  BcjState s = BcjState::make(BcjKind::Delta, 256);
  Bytes a(256, 1), b(2, 1);
  bcj_convert(s, a.data(), a.size());
  EXPECT_EQ(a, Bytes(256, 1));  // the first 256 bytes add zero
  bcj_convert(s, b.data(), b.size());
  EXPECT_EQ(b, (Bytes{2, 2}));
}

// Delta against the byte-by-byte rule (history ring, index counting down)
// for distances around the 16-byte steps, fed in pieces of varying size.
TEST(Bcj, DeltaMatchesTheByteRule) {
  const Bytes data = test::make_data(5000, 13, false);
  for (uint32_t dist : {1u, 2u, 4u, 15u, 16u, 17u, 31u, 255u, 256u}) {
    std::array<uint8_t, 256> hist{};
    uint8_t idx = 0;
    Bytes want = data;
    for (auto& b : want) {
      b = uint8_t(b + hist[uint8_t(dist + idx)]);
      hist[idx] = b;
      --idx;
    }
    BcjState s = BcjState::make(BcjKind::Delta, dist);
    Bytes got = data;
    size_t at = 0, piece = 1;
    while (at < got.size()) {
      const size_t m = std::min(piece, got.size() - at);
      EXPECT_EQ(bcj_convert(s, got.data() + at, m), m);
      at += m;
      piece = piece * 3 % 700 + 1;
    }
    EXPECT_EQ(got, want) << dist;
  }
}

// Every kind gives the same output whether read 1 byte, 7 bytes or 64 KiB
// at a time, and the unconverted tail comes out at the end.
TEST(Bcj, ReaderOutputDoesNotDependOnReadSizes) {
  Bytes data = test::make_data(200003, 11, false);
  for (size_t i = 0; i + 16 < data.size(); i += 97) {
    data[i] = 0xE8;
    data[i + 3] = 0xEB;
    data[i + 4] = 0x00;
    data[i + 9] = 0xF0;
    data[i + 11] = 0xF8;
  }
  for (int k = 0; k <= int(BcjKind::Delta); ++k) {
    SCOPED_TRACE(k);
    const BcjKind kind = BcjKind(k);
    BcjState whole = BcjState::make(kind, 7);
    Bytes expect = data;
    size_t done = bcj_convert(whole, expect.data(), expect.size());
    EXPECT_GE(done + 16, expect.size());
    for (size_t piece : {size_t(1), size_t(7), size_t(65536)}) {
      BcjFilterReader r(std::make_unique<OwnedReader>(data), BcjState::make(kind, 7));
      EXPECT_EQ(read_all(r, piece), expect) << piece;
    }
  }
}

Bytes bcj2_decode(Bytes main, Bytes call, Bytes jump, Bytes rc, size_t piece) {
  Bcj2Reader r(std::make_unique<OwnedReader>(std::move(main)), std::make_unique<OwnedReader>(std::move(call)),
               std::make_unique<OwnedReader>(std::move(jump)), std::make_unique<OwnedReader>(std::move(rc)));
  return read_all(r, piece);
}

TEST(Bcj2, SelectorZeroKeepsTheMainStream) {
  Bytes main = {0x55, 0xE8, 1, 2, 3, 4, 0x0F, 0x85, 9, 9, 9, 9, 0xE9, 0};
  for (size_t piece : {size_t(1), size_t(3), size_t(100)}) {
    EXPECT_EQ(bcj2_decode(main, {}, {}, Bytes(16, 0), piece), main) << piece;
  }
}

TEST(Bcj2, MovedTargetIsMadeRelative) {
  // The first bit decoded with code 0xFFFFFFFF is 1: the target 0x1000
  // comes from the call stream; the E8 ends at output position 0x10.
  Bytes main(15, 0x90);
  main.push_back(0xE8);
  Bytes rc = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0};
  for (size_t piece : {size_t(1), size_t(17), size_t(100)}) {
    Bytes out = bcj2_decode(main, {0x00, 0x00, 0x10, 0x00}, {}, rc, piece);
    ASSERT_EQ(out.size(), 20u) << piece;
    EXPECT_EQ(Bytes(out.begin() + 16, out.end()), (Bytes{0xEC, 0x0F, 0x00, 0x00})) << piece;
  }
  // The call stream runs short: an error, not an end.
  Bcj2Reader cut(std::make_unique<OwnedReader>(main), std::make_unique<OwnedReader>(Bytes{0, 0}),
                 std::make_unique<OwnedReader>(Bytes{}), std::make_unique<OwnedReader>(rc));
  Bytes buf(64);
  EXPECT_FALSE(cut.read(buf.data(), buf.size()).ok());
}

TEST(SevenzAes, KeyDerivation) {
  auto pw = make_7z_password(std::string("ab"));
  // Cycles 63: the salt and password bytes themselves.
  auto raw = derive_7z_aes_key(*pw, Bytes{0x3F});
  ASSERT_TRUE(raw.ok());
  Bytes want(32, 0);
  want[0] = 'a';
  want[2] = 'b';
  EXPECT_EQ(Bytes(raw->key.begin(), raw->key.end()), want);
  EXPECT_EQ(raw->iv, (std::array<uint8_t, 16>{}));
  // Salt and IV sizes from the flags: 1 and 16 need 19 bytes.
  Bytes props = {0xD3, 0x0F, 0x42};
  props.resize(19, 0x07);
  EXPECT_TRUE(derive_7z_aes_key(*pw, props).ok());
  props.resize(18);
  auto short_props = derive_7z_aes_key(*pw, props);
  ASSERT_FALSE(short_props.ok());
  EXPECT_EQ(short_props.error().name(), "7z encryption settings");
  // Cycle limits, no properties, no password.
  EXPECT_TRUE(derive_7z_aes_key(*pw, Bytes{0x18}).ok());
  EXPECT_FALSE(derive_7z_aes_key(*pw, Bytes{0x19}).ok());
  EXPECT_FALSE(derive_7z_aes_key(*pw, Bytes{}).ok());
  auto none = make_7z_password(std::nullopt);
  auto missing = derive_7z_aes_key(*none, Bytes{0x13});
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().is(CoreErrorKind::PasswordRequired));
}

TEST(SevenzAes, CacheGivesTheSameKeyForEveryIv) {
  auto pw = make_7z_password(std::string("pw"));
  Bytes a = {0xD3, 0x0F, 0x42};
  a.resize(19, 0x01);
  Bytes b = a;
  b.back() = 0x02;  // another IV
  auto ka = derive_7z_aes_key(*pw, a);
  auto kb = derive_7z_aes_key(*pw, b);
  ASSERT_TRUE(ka.ok() && kb.ok());
  EXPECT_EQ(ka->key, kb->key);
  EXPECT_NE(ka->iv, kb->iv);
  // The cache holds the key under the properties without the IV.
  EXPECT_TRUE(pw->cached(std::span<const uint8_t>(a).first(3)).has_value());
}

TEST(SevenzCoders, MethodTableRefusals) {
  auto pw = make_7z_password(std::nullopt);
  auto make = [&](Bytes id, Bytes props, size_t inputs) {
    std::vector<std::unique_ptr<ByteReader>> in;
    for (size_t i = 0; i < inputs; ++i) in.push_back(std::make_unique<OwnedReader>(Bytes{}));
    return make_coder_reader(id, props, std::move(in), 100, *pw);
  };
  auto is_block = [](const auto& r) { return !r.ok() && r.error().is(CoreErrorKind::RawIo) && r.error().io().text() == "damaged 7z block"; };
  auto is_method = [](const auto& r) { return !r.ok() && r.error().is(CoreErrorKind::Unsupported) && r.error().name() == "7z compression method"; };
  EXPECT_TRUE(is_method(make({0x03, 0x03, 0x03, 0x01}, {}, 1)));
  EXPECT_TRUE(is_method(make({0x04, 0xF7, 0x11, 0x03}, {}, 1)));
  EXPECT_TRUE(is_block(make({0x03, 0x03, 0x01, 0x1B}, {}, 3)));
  EXPECT_TRUE(is_block(make({0x21}, {41}, 1)));
  EXPECT_TRUE(is_block(make({0x21}, {}, 1)));
  EXPECT_TRUE(make({0x21}, {40}, 1).ok());
  EXPECT_TRUE(is_block(make({0x03, 0x04, 0x01}, {6, 0, 0, 0}, 1)));
  EXPECT_TRUE(is_block(make({0x00}, {}, 2)));
  auto aes = make({0x06, 0xF1, 0x07, 0x01}, {0x13}, 1);
  ASSERT_FALSE(aes.ok());
  EXPECT_TRUE(aes.error().is(CoreErrorKind::PasswordRequired));
  EXPECT_EQ(lzma2_dictionary(0), 4096u);
  EXPECT_EQ(lzma2_dictionary(1), 6144u);
  EXPECT_EQ(lzma2_dictionary(18), 2u << 20);
  EXPECT_EQ(lzma2_dictionary(39), 3ull << 30);
}

TEST(SevenzCoders, GraphFaults) {
  auto pw = make_7z_password(std::nullopt);
  Bytes data = {1, 2, 3};
  ArchiveSource src = ArchiveSource::from_memory(data);
  std::vector<SevenzPackStream> packs = {{0, 3}};
  // Two Copy coders feeding each other: a cycle.
  SevenzFolder cycle;
  cycle.coders.resize(2);
  for (auto& c : cycle.coders) c.method = {0x00};
  cycle.bind_pairs = {{0, 1}, {1, 0}};
  cycle.unpack_sizes = {3, 3};
  auto r = build_folder_decoder(src, packs, cycle, *pw, 0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().io().text(), "damaged 7z block");
  // A coder with two outputs.
  SevenzFolder two;
  two.coders.resize(1);
  two.coders[0].method = {0x00};
  two.coders[0].outputs = 2;
  two.packed = {0};
  two.unpack_sizes = {3, 3};
  auto t = build_folder_decoder(src, packs, two, *pw, 0);
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().name(), "7z coder with several outputs");
  // Copy yields the pack stream cut at the unpack size.
  SevenzFolder copy;
  copy.coders.resize(1);
  copy.coders[0].method = {0x00};
  copy.packed = {0};
  copy.unpack_sizes = {2};
  auto c = build_folder_decoder(src, packs, copy, *pw, 0);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(read_all(**c, 10), (Bytes{1, 2}));
}

// The fast path takes a BCJ + LZMA2 folder only when its bind pair feeds the
// main coder's output into the converter and the pack stream feeds the main
// coder; any other wiring goes to the coder chain.
TEST(SevenzFastPath, PlanFollowsTheBindPairs) {
  auto folder = [](uint64_t bind_in, uint64_t bind_out, uint64_t packed) {
    SevenzFolder f;
    f.coders.resize(2);
    f.coders[0].method = {0x03, 0x03, 0x01, 0x03};  // BCJ x86
    f.coders[1].method = {0x21};
    f.coders[1].props = {24};
    f.bind_pairs = {{bind_in, bind_out}};
    f.packed = {packed};
    f.unpack_sizes = {100, 100};
    return f;
  };
  auto good = plan_7z_fast_path(folder(0, 1, 1));
  ASSERT_TRUE(good.has_value());
  EXPECT_TRUE(good->bcj_x86);
  EXPECT_EQ(good->method.kind, StreamMethod::Lzma2);
  EXPECT_EQ(good->method.dict_size, 16u << 20);
  EXPECT_FALSE(plan_7z_fast_path(folder(1, 0, 0)));  // the converter feeds LZMA2
  EXPECT_FALSE(plan_7z_fast_path(folder(0, 1, 0)));  // the pack stream feeds the converter
  SevenzFolder one;
  one.coders.resize(1);
  one.coders[0].method = {0x03, 0x01, 0x01};
  one.coders[0].props = {0x5D, 0, 0, 1, 0};
  one.packed = {0};
  one.unpack_sizes = {5};
  auto lzma = plan_7z_fast_path(one);
  ASSERT_TRUE(lzma.has_value());
  EXPECT_FALSE(lzma->bcj_x86);
  EXPECT_EQ(lzma->method.kind, StreamMethod::Lzma);
  one.coders[0].method = {0x03, 0x04, 0x01};  // PPMd: no plan
  EXPECT_FALSE(plan_7z_fast_path(one));
}

}  // namespace
}  // namespace quelva
