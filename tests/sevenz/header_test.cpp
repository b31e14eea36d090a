// The 7z header reader on archives assembled byte by byte: the signature
// header, encoded layers, the folder and substream records, files info.
#include <gtest/gtest.h>

#include "core/checksum.h"
#include "core/lib.h"
#include "tests/support/test_support.h"
#include "core/sevenz/coders.h"
#include "core/sevenz/header.h"
#include "core/sevenz/mod.h"

namespace quelva {
namespace {

using Bytes = std::vector<uint8_t>;

struct B {
  Bytes v;
  B& u8(uint8_t x) {
    v.push_back(x);
    return *this;
  }
  B& le(uint64_t x, int n) {
    for (int i = 0; i < n; ++i) v.push_back(uint8_t(x >> (8 * i)));
    return *this;
  }
  // The 7z variable-length number.
  B& num(uint64_t x) {
    for (int n = 0; n <= 8; ++n) {
      if (n == 8 || x < (uint64_t{1} << (8 * n + 7 - n))) {
        const uint8_t mask = uint8_t(0xFF00 >> n);
        v.push_back(n == 8 ? 0xFF : uint8_t(mask | (x >> (8 * n))));
        return le(x, n);
      }
    }
    return *this;
  }
  B& add(const Bytes& b) {
    v.insert(v.end(), b.begin(), b.end());
    return *this;
  }
  B& utf16(const std::u16string& s) {
    for (char16_t c : s) le(c, 2);
    return *this;
  }
};

Bytes archive(const Bytes& packed, const Bytes& next) {
  B b;
  b.add({0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C, 0, 4});
  B tail;
  tail.le(packed.size(), 8).le(next.size(), 8).le(crc32_update(0, next.data(), next.size()), 4);
  b.le(crc32_update(0, tail.v.data(), tail.v.size()), 4).add(tail.v).add(packed).add(next);
  return b.v;
}

CoreResult<SevenzArchive> open_bytes(const Bytes& a, const std::optional<std::string>& pw = std::nullopt) {
  auto password = make_7z_password(pw);
  return open_7z(ArchiveSource::from_memory(a), *password);
}

bool is_header_error(const CoreResult<SevenzArchive>& r) {
  return !r.ok() && r.error().is(CoreErrorKind::Unsupported) && r.error().name() == "damaged or unknown 7z header";
}

// Streams info of one Copy folder over one pack stream of `size` bytes,
// with an optional folder CRC.
Bytes copy_streams(uint64_t size, std::optional<uint32_t> crc = std::nullopt) {
  B b;
  b.u8(0x04);                                                        // MainStreamsInfo
  b.u8(0x06).num(0).num(1).u8(0x09).num(size).u8(0x00);          // PackInfo
  b.u8(0x07).u8(0x0B).num(1).u8(0);                                  // UnPackInfo, 1 folder
  b.num(1).u8(0x01).u8(0x00);                                        // 1 coder: id size 1, Copy
  b.u8(0x0C).num(size);                                              // CodersUnPackSize
  if (crc) b.u8(0x0A).u8(1).le(*crc, 4);
  b.u8(0x00).u8(0x00);
  return b.v;
}

// Files info of `names` (all with data unless marked in `empty`), with
// extra property records appended before the end.
Bytes files_info(const std::vector<std::u16string>& names, const Bytes& extra = {}) {
  B b;
  b.u8(0x05).num(names.size());
  B text;
  text.u8(0);
  for (auto& n : names) text.utf16(n).le(0, 2);
  b.u8(0x11).num(text.v.size()).add(text.v);
  b.add(extra);
  b.u8(0x00);
  return b.v;
}

TEST(SevenzHeader, SignatureHeaderOnly) {
  Bytes empty = archive({}, {});
  auto r = open_bytes(empty);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->entries.empty() && r->folders.empty() && r->packs.empty());
  // Any version bytes.
  for (uint8_t minor : {3, 9}) {
    Bytes v = empty;
    v[7] = minor;
    EXPECT_TRUE(open_bytes(v).ok());
  }
  // A next header CRC with size 0.
  Bytes crc = empty;
  crc[28] = 1;
  uint32_t c = crc32_update(0, crc.data() + 12, 20);
  for (int i = 0; i < 4; ++i) crc[8 + i] = uint8_t(c >> (8 * i));
  EXPECT_TRUE(is_header_error(open_bytes(crc)));
}

TEST(SevenzHeader, DamagedSignatureHeadersAndNextHeaders) {
  Bytes data = {'a', 'b', 'c'};
  Bytes a = archive(data, B().u8(0x01).add(copy_streams(3)).add(files_info({u"x"})).u8(0).v);
  ASSERT_TRUE(open_bytes(a).ok());
  std::vector<Bytes> bad;
  bad.push_back(Bytes(a.begin(), a.begin() + 31));
  bad.push_back(a);
  bad.back()[2] ^= 1;  // signature
  for (size_t i = 12; i < 32; i += 3) {
    bad.push_back(a);
    bad.back()[i] ^= 0x10;  // start header fields
  }
  bad.push_back(a);
  bad.back()[a.size() - 3] ^= 0x01;  // next header
  // Next header size one byte larger than the archive allows (CRC fixed).
  Bytes big = a;
  big[20] += 1;
  uint32_t c = crc32_update(0, big.data() + 12, 20);
  for (int i = 0; i < 4; ++i) big[8 + i] = uint8_t(c >> (8 * i));
  bad.push_back(big);
  for (size_t k = 0; k < bad.size(); ++k) EXPECT_TRUE(is_header_error(open_bytes(bad[k]))) << k;
}

// A header packed in `layers` Copy layers of EncodedHeader.
Bytes layered(int layers) {
  Bytes data = {'h', 'i'};
  Bytes header = B().u8(0x01).add(copy_streams(2)).add(files_info({u"hi.txt"})).u8(0).v;
  Bytes packed = data;
  for (int k = 0; k < layers; ++k) {
    const uint64_t at = packed.size();
    packed.insert(packed.end(), header.begin(), header.end());
    B enc;
    enc.u8(0x17).u8(0x06).num(at).num(1).u8(0x09).num(header.size()).u8(0x00);
    enc.u8(0x07).u8(0x0B).num(1).u8(0).num(1).u8(0x01).u8(0x00).u8(0x0C).num(header.size());
    enc.u8(0x0A).u8(1).le(crc32_update(0, header.data(), header.size()), 4).u8(0x00).u8(0x00);
    header = enc.v;
  }
  return archive(packed, header);
}

TEST(SevenzHeader, EncodedLayers) {
  for (int layers : {1, 3}) {
    auto r = open_bytes(layered(layers));
    ASSERT_TRUE(r.ok()) << layers << format_core_error(r.error());
    ASSERT_EQ(r->entries.size(), 1u);
    EXPECT_EQ(r->entries[0].name, "hi.txt");
    EXPECT_EQ(r->entries[0].size, 2u);
  }
  EXPECT_TRUE(is_header_error(open_bytes(layered(4))));
}

TEST(SevenzHeader, CoderRecords) {
  auto with_coder = [](uint8_t flags, int coders, uint64_t inputs) {
    B b;
    b.u8(0x01).u8(0x04).u8(0x07).u8(0x0B).num(1).u8(0).num(coders);
    for (int k = 0; k < coders; ++k) {
      b.u8(flags).u8(0x00);
      if (flags & 0x10) b.num(inputs).num(1);
    }
    return b.v;
  };
  // Only the first test reaches the rest of the header; all must fail or
  // pass at the coder record.
  EXPECT_TRUE(is_header_error(open_bytes(archive({}, with_coder(0x81, 1, 1)))));
  EXPECT_TRUE(is_header_error(open_bytes(archive({}, with_coder(0x01, 65, 1)))));
  EXPECT_TRUE(is_header_error(open_bytes(archive({}, with_coder(0x11, 1, 65)))));
  // Bit 0x40 is accepted: a complete folder with it opens.
  B ok;
  ok.u8(0x01).u8(0x04).u8(0x06).num(0).num(1).u8(0x09).num(3).u8(0x00);
  ok.u8(0x07).u8(0x0B).num(1).u8(0).num(1).u8(0x41).u8(0x00).u8(0x0C).num(3).u8(0x00).u8(0x00);
  ok.add(files_info({u"a"})).u8(0x00);
  auto r = open_bytes(archive({'a', 'b', 'c'}, ok.v));
  ASSERT_TRUE(r.ok()) << format_core_error(r.error());
  EXPECT_EQ(r->entries[0].size, 3u);
}

// Main streams info with `folders` Copy folders of the given sizes and a
// SubStreamsInfo body.
Bytes substreams(const std::vector<uint64_t>& sizes, const Bytes& subs) {
  B b;
  uint64_t total = 0;
  for (uint64_t s : sizes) total += s;
  b.u8(0x06).num(0).num(sizes.size()).u8(0x09);
  for (uint64_t s : sizes) b.num(s);
  b.u8(0x00).u8(0x07).u8(0x0B).num(sizes.size()).u8(0);
  for (size_t k = 0; k < sizes.size(); ++k) b.num(1).u8(0x01).u8(0x00);
  b.u8(0x0C);
  for (uint64_t s : sizes) b.num(s);
  b.u8(0x00).u8(0x08).add(subs).u8(0x00).u8(0x00);
  return b.v;
}

TEST(SevenzHeader, Substreams) {
  const Bytes data(10, 'x');
  auto open_with = [&](const std::vector<uint64_t>& sizes, const Bytes& subs, const std::vector<std::u16string>& names) {
    return open_bytes(archive(data, B().u8(0x01).u8(0x04).add(substreams(sizes, subs)).add(files_info(names)).u8(0).v));
  };
  // Two substreams without sizes.
  EXPECT_TRUE(is_header_error(open_with({10}, B().u8(0x0D).num(2).v, {u"a", u"b"})));
  // Sizes adding up to more than the folder.
  EXPECT_TRUE(is_header_error(open_with({10}, B().u8(0x0D).num(3).u8(0x09).num(6).num(6).v, {u"a", u"b", u"c"})));
  // One substream without a Size record takes the folder's size.
  auto one = open_with({10}, B().u8(0x0D).num(1).v, {u"a"});
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->entries[0].size, 10u);
  // Sizes 3 + 7, and a folder with count 0 receiving nothing.
  auto r = open_with({4, 10}, B().u8(0x0D).num(0).num(2).u8(0x09).num(3).v, {u"a", u"b"});
  ASSERT_TRUE(r.ok()) << format_core_error(r.error());
  ASSERT_EQ(r->entries.size(), 2u);
  EXPECT_EQ(r->entries[0].folder, 1u);
  EXPECT_EQ(r->entries[0].size, 3u);
  EXPECT_EQ(r->entries[1].size, 7u);
}

TEST(SevenzHeader, FilesInfo) {
  const Bytes data = {'a', 'b', 'c'};
  // Four files: one with data, then three empty-stream ones.
  auto open_files = [&](const Bytes& extra, uint64_t files = 4, const Bytes& names = {}) {
    B b;
    b.u8(0x01).add(copy_streams(3)).u8(0x05).num(files);
    B text;
    if (names.empty()) {
      text.u8(0);
      for (uint64_t i = 0; i < files; ++i) text.utf16(u"f" + std::u16string(1, char16_t(u'0' + i))).le(0, 2);
    } else {
      text.add(names);
    }
    b.u8(0x11).num(text.v.size()).add(text.v);
    b.u8(0x0E).num(1).u8(0x70);  // empty streams: files 1, 2, 3
    b.add(extra).u8(0x00).u8(0x00);
    return open_bytes(archive(data, b.v));
  };
  // EmptyFile marks file 2, Anti marks file 3; file 1 is a folder.
  auto r = open_files(B().u8(0x0F).num(1).u8(0x40).u8(0x10).num(1).u8(0x20).v);
  ASSERT_TRUE(r.ok()) << format_core_error(r.error());
  ASSERT_EQ(r->entries.size(), 4u);
  EXPECT_TRUE(r->entries[0].has_stream);
  EXPECT_TRUE(r->entries[1].is_dir);
  EXPECT_FALSE(r->entries[2].is_dir);
  EXPECT_FALSE(r->entries[2].anti);
  EXPECT_TRUE(r->entries[3].anti);

  // Times: 0, below 1970, exactly 1970, later.
  const uint64_t epoch = 116444736000000000ull;
  B t;
  t.u8(0x14).num(2 + 32).u8(1).u8(0).le(0, 8).le(epoch - 1, 8).le(epoch, 8).le(epoch + 5, 8);
  auto times = open_files(t.v);
  ASSERT_TRUE(times.ok());
  EXPECT_FALSE(times->entries[0].mtime);
  EXPECT_FALSE(times->entries[1].mtime);
  EXPECT_EQ(times->entries[2].mtime, epoch);
  EXPECT_EQ(times->entries[3].mtime, epoch + 5);

  // Attributes: the high half is the mode only with bit 0x8000; a folder
  // attribute (0x10) on the file with data does not make it a folder.
  B a;
  a.u8(0x15).num(2 + 16).u8(1).u8(0).le(0x81A48010u, 4).le(0x81A40000u, 4).le(0, 4).le(0x41ED8010u, 4);
  auto attrs = open_files(a.v);
  ASSERT_TRUE(attrs.ok());
  EXPECT_EQ(attrs->entries[0].mode, 0x81A4u);
  EXPECT_FALSE(attrs->entries[0].is_dir);
  EXPECT_FALSE(attrs->entries[1].mode);
  EXPECT_EQ(attrs->entries[3].mode, 0x41EDu);

  // Names: a last name without its terminator still counts; after the
  // last terminator one further file gets an empty name.
  auto unterminated = open_files({}, 4, B().u8(0).utf16(u"a").le(0, 2).utf16(u"b").le(0, 2).utf16(u"c").le(0, 2).utf16(u"d").v);
  ASSERT_TRUE(unterminated.ok());
  EXPECT_EQ(unterminated->entries[3].name, "d");
  auto trailing = open_files({}, 4, B().u8(0).utf16(u"a").le(0, 2).utf16(u"b").le(0, 2).utf16(u"c").le(0, 2).v);
  ASSERT_TRUE(trailing.ok());
  EXPECT_EQ(trailing->entries[3].name, "");
  // Too few names, and a lone surrogate.
  EXPECT_TRUE(is_header_error(open_files({}, 4, B().u8(0).utf16(u"a").le(0, 2).v)));
  auto lone = open_files({}, 4, B().u8(0).le(0xD800, 2).le(0, 2).utf16(u"b").le(0, 2).utf16(u"c").le(0, 2).utf16(u"d").v);
  ASSERT_TRUE(lone.ok());
  EXPECT_EQ(lone->entries[0].name, "\xEF\xBF\xBD");
}

TEST(SevenzHeader, NamesFromUtf16) {
  auto utf16 = [](std::u16string_view units) {
    Bytes b;
    for (char16_t u : units) {
      b.push_back(uint8_t(u));
      b.push_back(uint8_t(u >> 8));
    }
    return b;
  };
  struct NameCase {
    const char* name;
    std::u16string units;
    std::string want;
  };
  const NameCase cases[] = {
      {"empty", u"", ""},
      {"ASCII", u"usr/lib/x.so", "usr/lib/x.so"},
      {"ASCII, then two-byte", u"caf\u00e9", "caf\xc3\xa9"},
      {"three-byte first", u"\u20ac1", "\xe2\x82\xac" "1"},
      {"a byte 0x80 is no ASCII", u"a\u0080", "a\xc2\x80"},
      {"surrogate pair", u"x\xd83d\xde00", "x\xf0\x9f\x98\x80"},
      {"unpaired surrogate", u"ab\xd800", "ab\xef\xbf\xbd"},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes b = utf16(c.units);
    EXPECT_EQ(utf16le_to_utf8(b), c.want);
  }
  // An odd byte at the end is no unit.
  const Bytes odd = {'a', 0, 'b'};
  EXPECT_EQ(utf16le_to_utf8(odd), "a");
}

TEST(SevenzHeader, CountsAreBoundedByTheHeaderLength) {
  // A million files in a short header; a million pack streams.
  Bytes files = B().u8(0x01).u8(0x05).num(1000000).u8(0x00).u8(0x00).v;
  EXPECT_TRUE(is_header_error(open_bytes(archive({}, files))));
  Bytes packs = B().u8(0x01).u8(0x04).u8(0x06).num(0).num(1000000).u8(0x00).u8(0x00).u8(0x00).v;
  EXPECT_TRUE(is_header_error(open_bytes(archive({}, packs))));
  // No names with files.
  Bytes nameless = B().u8(0x01).u8(0x05).num(1).u8(0x00).u8(0x00).v;
  EXPECT_TRUE(is_header_error(open_bytes(archive({}, nameless))));
}

TEST(SevenzHeader, NumbersOfEveryLength) {
  for (uint64_t v : {uint64_t{0}, uint64_t{0x7F}, uint64_t{0x80}, uint64_t{0x3FFF}, uint64_t{0x4000},
                     uint64_t{0x1FFFFF}, uint64_t{1} << 40, UINT64_MAX - 5}) {
    // A pack stream with this size and position: the offsets overflow
    // checks aside, the value comes back exactly.
    Bytes h = B().u8(0x01).u8(0x04).u8(0x06).num(0).num(1).u8(0x09).num(v).u8(0x00).u8(0x00).u8(0x00).v;
    auto r = open_bytes(archive({}, h));
    ASSERT_TRUE(r.ok()) << v << " " << format_core_error(r.error());
    ASSERT_EQ(r->packs.size(), 1u);
    EXPECT_EQ(r->packs[0].size, v);
    EXPECT_EQ(r->packs[0].offset, 32u);
  }
}

TEST(SevenzRecords, FolderHelpersAndPasswords) {
  SevenzFolder f;
  f.coders.resize(2);
  f.bind_pairs = {{1, 0}, {0, 1}};
  f.unpack_sizes = {5, 6};
  EXPECT_EQ(folder_unpack_size(f), 0u);  // every output bound
  f.bind_pairs = {{1, 0}};
  EXPECT_EQ(folder_unpack_size(f), 6u);
  EXPECT_FALSE(folder_is_encrypted(f));
  f.coders[1].method = {0x06, 0xF1, 0x07, 0x01};
  EXPECT_TRUE(folder_is_encrypted(f));
  EXPECT_FALSE(make_7z_password(std::nullopt)->present());
  auto empty = make_7z_password(std::string());
  EXPECT_TRUE(empty->present());
  EXPECT_TRUE(empty->bytes().empty());
  auto p = make_7z_password(std::string("a\xC3\xA9\xF0\x9F\x98\x80"));
  EXPECT_EQ(Bytes(p->bytes().begin(), p->bytes().end()), (Bytes{'a', 0, 0xE9, 0, 0x3D, 0xD8, 0x00, 0xDE}));
}

// One file packed by the coder `id` (4 bytes), its data `packed`, with the
// folder CRC of `plain`.
Bytes one_coder_archive(const Bytes& id, const Bytes& packed, const std::string& plain) {
  B b;
  b.u8(0x01).u8(0x04).u8(0x06).num(0).num(1).u8(0x09).num(packed.size()).u8(0x00);
  b.u8(0x07).u8(0x0B).num(1).u8(0).num(1).u8(uint8_t(id.size())).add(id).u8(0x0C).num(plain.size());
  b.u8(0x0A).u8(1).le(crc32_update(0, reinterpret_cast<const uint8_t*>(plain.data()), plain.size()), 4);
  b.u8(0x00).u8(0x00);
  b.add(files_info({u"out.txt"})).u8(0x00);
  return archive(packed, b.v);
}

// Zstandard and LZ4 data made by their command-line tools, Brotli laid out
// by hand (stored meta-blocks), each in a 7z archive of one file.
TEST(SevenzHeader, ZstandardBrotliAndLz4Coders) {
  test::TempDir dir;
  const std::string plain = "frames of the 7z coders, frames of the 7z coders\n";
  test::write_file(dir / "plain.txt", plain);
  Options o;
  o.conflict = ConflictPolicy::overwrite();
  auto extract = [&](const Bytes& a) {
    test::write_file(dir / "a.7z", a);
    fs::remove_all(dir / "out");
    return extract_archive(dir / "a.7z", dir / "out", o);
  };
  if (test::have_tool("zstd")) {
    ASSERT_EQ(test::run_shell("zstd -q -f plain.txt -o plain.zst", dir.path()), 0);
    auto r = extract(one_coder_archive({0x04, 0xF7, 0x11, 0x01}, test::read_file(dir / "plain.zst"), plain));
    ASSERT_TRUE(r.ok()) << format_core_error(r.error());
    EXPECT_EQ(test::read_text(dir / "out" / "out.txt"), plain);
  }
  {
    const uint32_t bits = (uint32_t(plain.size() - 1) << 4) | (1u << 20);
    Bytes br = {uint8_t(bits), uint8_t(bits >> 8), uint8_t(bits >> 16)};
    br.insert(br.end(), plain.begin(), plain.end());
    br.push_back(0x03);
    auto r = extract(one_coder_archive({0x04, 0xF7, 0x11, 0x02}, br, plain));
    if (r.ok()) {
      EXPECT_EQ(test::read_text(dir / "out" / "out.txt"), plain);
    } else {
      EXPECT_EQ(r.error().name(), "7z compression method");  // a build without Brotli
    }
    // A damaged Brotli stream names the file.
    br[5] ^= 0xFF;
    auto d = extract(one_coder_archive({0x04, 0xF7, 0x11, 0x02}, Bytes(br.begin(), br.begin() + 2), plain));
    EXPECT_FALSE(d.ok());
  }
  if (test::have_tool("lz4")) {
    ASSERT_EQ(test::run_shell("lz4 -q -f plain.txt plain.lz4", dir.path()), 0);
    auto r = extract(one_coder_archive({0x04, 0xF7, 0x11, 0x04}, test::read_file(dir / "plain.lz4"), plain));
    if (r.ok()) {
      EXPECT_EQ(test::read_text(dir / "out" / "out.txt"), plain);
      // The chunked form: each half compressed alone behind its skippable
      // frame (payload: the chunk's length).
      const std::string halves[2] = {plain.substr(0, 20), plain.substr(20)};
      Bytes chunked;
      for (int k = 0; k < 2; ++k) {
        test::write_file(dir / "half.txt", halves[k]);
        ASSERT_EQ(test::run_shell("lz4 -q -f half.txt half.lz4", dir.path()), 0);
        const Bytes c = test::read_file(dir / "half.lz4");
        B f;
        f.le(0x184D2A50, 4).le(4, 4).le(c.size(), 4).add(c);
        chunked.insert(chunked.end(), f.v.begin(), f.v.end());
      }
      auto c = extract(one_coder_archive({0x04, 0xF7, 0x11, 0x04}, chunked, plain));
      ASSERT_TRUE(c.ok()) << format_core_error(c.error());
      EXPECT_EQ(test::read_text(dir / "out" / "out.txt"), plain);
    } else {
      EXPECT_EQ(r.error().name(), "7z compression method");  // a build without LZ4
    }
  }
}

// A Copy folder of two files without CRCs of their own, under a folder CRC:
// when the folder CRC fails, neither file is left behind.
TEST(SevenzHeader, FolderCrcFailureLeavesNoFiles) {
  test::TempDir dir;
  const Bytes data = {'a', 'b', 'c', 'd', 'e', 'f'};
  auto make = [&](uint32_t crc) {
    B b;
    b.u8(0x01).u8(0x04).u8(0x06).num(0).num(1).u8(0x09).num(6).u8(0x00);
    b.u8(0x07).u8(0x0B).num(1).u8(0).num(1).u8(0x01).u8(0x00).u8(0x0C).num(6).u8(0x0A).u8(1).le(crc, 4).u8(0x00);
    b.u8(0x08).u8(0x0D).num(2).u8(0x09).num(3).u8(0x00).u8(0x00);
    b.add(files_info({u"one.txt", u"two.txt"})).u8(0x00);
    return archive(data, b.v);
  };
  Options o;
  o.conflict = ConflictPolicy::overwrite();
  const uint32_t good = crc32_update(0, data.data(), data.size());
  test::write_file(dir / "good.7z", make(good));
  auto ok = extract_archive(dir / "good.7z", dir / "good", o);
  ASSERT_TRUE(ok.ok()) << format_core_error(ok.error());
  EXPECT_EQ(test::read_text(dir / "good" / "one.txt"), "abc");
  EXPECT_EQ(test::read_text(dir / "good" / "two.txt"), "def");
  test::write_file(dir / "bad.7z", make(good ^ 1));
  auto bad = extract_archive(dir / "bad.7z", dir / "bad", o);
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().is(CoreErrorKind::Damaged)) << format_core_error(bad.error());
  EXPECT_EQ(bad.error().name(), "two.txt");
  EXPECT_FALSE(fs::exists(dir / "bad" / "one.txt"));
  EXPECT_FALSE(fs::exists(dir / "bad" / "two.txt"));
}

// An archive of a file, a folder, an empty file and an anti item: the anti
// item is neither created nor listed.
TEST(SevenzHeader, AntiItemsAreIgnoredByExtractionAndListing) {
  test::TempDir dir;
  B b;
  b.u8(0x01).add(copy_streams(3)).u8(0x05).num(4);
  B text;
  text.u8(0);
  for (auto n : {u"data.txt", u"folder", u"empty.txt", u"gone.txt"}) text.utf16(n).le(0, 2);
  b.u8(0x11).num(text.v.size()).add(text.v);
  b.u8(0x0E).num(1).u8(0x70);                 // files 1..3 without data
  b.u8(0x0F).num(1).u8(0x60);                 // the 2nd and 3rd of them are files
  b.u8(0x10).num(1).u8(0x20);                 // the 3rd is an anti item
  b.u8(0x00).u8(0x00);
  test::write_file(dir / "a.7z", archive({'x', 'y', 'z'}, b.v));
  Options o;
  o.conflict = ConflictPolicy::overwrite();
  auto r = extract_archive(dir / "a.7z", dir / "out", o);
  ASSERT_TRUE(r.ok()) << format_core_error(r.error());
  EXPECT_EQ(test::read_text(dir / "out" / "data.txt"), "xyz");
  EXPECT_TRUE(fs::is_directory(dir / "out" / "folder"));
  EXPECT_EQ(fs::file_size(dir / "out" / "empty.txt"), 0u);
  EXPECT_FALSE(fs::exists(dir / "out" / "gone.txt"));
  EXPECT_EQ(r->files, 2u);
  EXPECT_EQ(r->dirs, 1u);
  auto input = open_input(dir / "a.7z", o);
  ASSERT_TRUE(input.ok());
  auto rows = list_7z_input(*input, o);
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[1].name, "folder");
  EXPECT_TRUE((*rows)[1].is_dir);
  EXPECT_FALSE((*rows)[0].packed);
  EXPECT_EQ((*rows)[0].size, 3u);
}

// A header that asks for a 4 GiB dictionary over a 1 TiB folder: refused
// before any window is allocated, on both routes (plain LZMA2, and LZMA2
// behind a Delta filter), and by PPMd with a 4 GiB model.
TEST(SevenzHeader, HugeDictionariesAreRefusedBeforeAllocation) {
  test::TempDir dir;
  auto make = [&](const Bytes& coders, int n) {
    B b;
    b.u8(0x01).u8(0x04).u8(0x06).num(0).num(1).u8(0x09).num(3).u8(0x00);
    b.u8(0x07).u8(0x0B).num(1).u8(0).num(n).add(coders);
    if (n == 2) b.num(1).num(0);  // coder 1 reads coder 0's output
    b.u8(0x0C);
    for (int i = 0; i < n; ++i) b.num(uint64_t{1} << 40);
    b.u8(0x00).u8(0x00);
    b.add(files_info({u"huge.bin"})).u8(0x00);
    return archive({0, 0, 0}, b.v);
  };
  const Bytes lzma2 = {0x21, 0x21, 0x01, 40};
  const Bytes ppmd = {0x23, 0x03, 0x04, 0x01, 0x05, 6, 0xFF, 0xFF, 0xFF, 0xFF};
  Bytes delta_lzma2 = {0x01, 0x03};
  delta_lzma2.insert(delta_lzma2.end(), lzma2.begin(), lzma2.end());
  Bytes delta_ppmd = {0x01, 0x03};
  delta_ppmd.insert(delta_ppmd.end(), ppmd.begin(), ppmd.end());
  struct Case {
    const char* what;
    Bytes coders;
    int n;
  } cases[] = {{"lzma2", lzma2, 1}, {"delta lzma2", delta_lzma2, 2}, {"ppmd", ppmd, 1}, {"delta ppmd", delta_ppmd, 2}};
  Options o;
  for (auto& c : cases) {
    test::write_file(dir / "a.7z", make(c.coders, c.n));
    auto r = extract_archive(dir / "a.7z", std::nullopt, o);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_TRUE(r.error().is(CoreErrorKind::RawIo)) << c.what << ": " << format_core_error(r.error());
    EXPECT_EQ(r.error().io().kind(), IoKind::OutOfMemory) << c.what << ": " << format_core_error(r.error());
  }
}

}  // namespace
}  // namespace quelva
