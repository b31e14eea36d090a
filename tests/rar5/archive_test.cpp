// The RAR 5 header walk over archives made by `rar`: records, entry
// indices, volumes, encrypted headers and files, checksums, and everything
// that sends the whole archive to the UnRAR path.
#include <gtest/gtest.h>

#include <cstring>

#include "core/checksum.h"
#include "tests/rar5/rar5_fixture.h"

namespace quelva {
namespace {

using test::TempDir;

Options with_password(const std::string& pw) {
  Options o;
  o.password = pw;
  return o;
}

TEST(Rar5Archive, RecordsAndEntryIndices) {
  QV_REQUIRE_TOOLS("rar");
  TempDir dir;
  fs::create_directories(dir / "d");
  test::write_file(dir / "d/a.txt", test::make_data(5000, 1, true));
  test::write_file(dir / "b.bin", test::make_data(3000, 2, false));
  test::write_file(dir / "empty", std::string());
  test::make_rar(dir.path(), "-m0", "s.rar", "b.bin");
  test::make_rar(dir.path(), "-m3 -htb", "a.rar", "d b.bin empty");
  auto a = test::read_native(dir / "a.rar");
  ASSERT_EQ(a.files.size(), 4u);
  for (size_t i = 0; i < a.files.size(); ++i) EXPECT_EQ(a.files[i].entry_index, i);
  const Rar5File* d = test::find_file(a, "d");
  ASSERT_NE(d, nullptr);
  EXPECT_TRUE(d->folder);
  EXPECT_FALSE(d->eligible);
  const Rar5File* txt = test::find_file(a, "d/a.txt");
  ASSERT_NE(txt, nullptr);
  EXPECT_TRUE(txt->eligible);
  EXPECT_EQ(txt->checksum.kind, Rar5Checksum::Blake2sp);
  EXPECT_EQ(txt->unpacked_size, 5000u);
  EXPECT_TRUE(txt->mtime.has_value());
  EXPECT_FALSE(a.solid);
  for (const auto& f : a.files) {
    if (f.folder) continue;
    auto got = test::decode_native(a, f);
    ASSERT_TRUE(got.has_value()) << f.name;
    EXPECT_EQ(*got, test::read_file(dir / f.name)) << f.name;
  }
  auto s = test::read_native(dir / "s.rar");
  ASSERT_EQ(s.files.size(), 1u);
  EXPECT_EQ(s.files[0].method, 0);
  EXPECT_EQ(s.files[0].checksum.kind, Rar5Checksum::Crc32);
  EXPECT_EQ(s.files[0].packed_size, 3000u);

  test::make_rar(dir.path(), "-s", "solid.rar", "d b.bin");
  EXPECT_TRUE(test::read_native(dir / "solid.rar").solid);
}

TEST(Rar5Archive, FileSplitOverVolumes) {
  QV_REQUIRE_TOOLS("rar");
  TempDir dir;
  auto data = test::make_data(300000, 3, false);
  test::write_file(dir / "big", data);
  test::write_file(dir / "small", std::string("after the split"));
  test::make_rar(dir.path(), "-m0 -v100k", "v.rar", "big small");
  ASSERT_TRUE(fs::exists(dir / "v.part3.rar"));
  auto a = test::read_native(dir / "v.part1.rar");
  ASSERT_EQ(a.files.size(), 2u);
  ASSERT_EQ(a.volumes.size(), 3u);
  const Rar5File& big = a.files[0];
  ASSERT_GE(big.pieces.size(), 3u);
  uint64_t sum = 0;
  for (size_t i = 0; i < big.pieces.size(); ++i) {
    sum += big.pieces[i].size;
    EXPECT_EQ(big.pieces[i].volume, i);
    // Every piece but the last carries the checksum of its packed bytes.
    EXPECT_EQ(big.pieces[i].checksum.kind, i + 1 < big.pieces.size() ? Rar5Checksum::Crc32 : Rar5Checksum::None);
  }
  EXPECT_EQ(sum, big.packed_size);
  EXPECT_EQ(big.checksum.crc, crc32_update(0, data.data(), data.size()));
  EXPECT_EQ(a.files[1].entry_index, 1u);
  auto got = test::decode_native(a, big);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(*got == data);
  // Any range, across piece boundaries.
  auto handles = open_volume_handles(a.volumes);
  ASSERT_TRUE(handles.ok());
  for (auto [s, e] : {std::pair<uint64_t, uint64_t>{0, 1}, {99990, 100100}, {123, 250001}, {299999, 300000}}) {
    std::vector<uint8_t> out = {7};
    ASSERT_FALSE(read_packed_range(big, *handles, s, e, out));
    ASSERT_EQ(out.size(), 1 + e - s);
    EXPECT_EQ(std::memcmp(out.data() + 1, data.data() + s, e - s), 0);
  }
  std::vector<uint8_t> out;
  EXPECT_TRUE(read_packed_range(big, *handles, 0, big.packed_size + 1, out));

  // A missing middle volume, found in a search folder, or not at all.
  fs::create_directories(dir / "moved");
  fs::rename(dir / "v.part2.rar", dir / "moved/v.part2.rar");
  EXPECT_FALSE(test::is_native(dir / "v.part1.rar"));
  Options o;
  o.volumes.search->folders.push_back(dir / "moved");
  auto found = test::read_native(dir / "v.part1.rar", o);
  EXPECT_EQ(found.volumes[1], dir / "moved/v.part2.rar");
  // A damaged header in a later volume sends the whole archive away.
  auto v3 = test::read_file(dir / "v.part3.rar");
  v3[14] ^= 0x01;
  test::write_file(dir / "v.part3.rar", v3);
  EXPECT_FALSE(test::is_native(dir / "v.part1.rar", o));
}

TEST(Rar5Archive, EncryptedFilesAndHeaders) {
  QV_REQUIRE_TOOLS("rar");
  TempDir dir;
  auto data = test::make_data(70000, 4, true);
  test::write_file(dir / "f.txt", data);
  test::write_file(dir / "g.bin", test::make_data(60000, 5, false));
  test::make_rar(dir.path(), "-m3 -psecret", "p.rar", "f.txt g.bin");
  test::make_rar(dir.path(), "-m3 -hpsecret -v20k", "h.rar", "f.txt g.bin");

  // File encryption: the right password decodes (checksums in MAC form).
  auto p = test::read_native(dir / "p.rar", with_password("secret"));
  ASSERT_EQ(p.files.size(), 2u);
  for (const auto& f : p.files) {
    EXPECT_TRUE(f.eligible);
    EXPECT_TRUE(f.encrypted());
    EXPECT_NE(f.hash_key, nullptr);
    EXPECT_EQ(f.file_key, p.files[0].file_key);  // one salt, one derivation
  }
  auto got = test::decode_native(p, p.files[0]);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(*got == data);
  // Encrypted ranges: unaligned starts, the IV below 16, a cut last block.
  auto handles = open_volume_handles(p.volumes);
  ASSERT_TRUE(handles.ok());
  const Rar5File& f = p.files[0];
  std::vector<uint8_t> all;
  ASSERT_FALSE(read_packed_range(f, *handles, 0, f.packed_size, all));
  for (auto [s, e] : {std::pair<uint64_t, uint64_t>{3, 20}, {16, 32}, {17, 100}, {f.packed_size - 5, f.packed_size}}) {
    std::vector<uint8_t> out;
    ASSERT_FALSE(read_packed_range(f, *handles, s, e, out));
    ASSERT_EQ(out.size(), e - s);
    EXPECT_EQ(std::memcmp(out.data(), all.data() + s, e - s), 0) << s;
  }
  // A wrong or missing password leaves the archive native, the files not.
  for (const Options& o : {with_password("wrong"), Options{}}) {
    auto w = test::read_native(dir / "p.rar", o);
    ASSERT_EQ(w.files.size(), 2u);
    EXPECT_FALSE(w.files[0].eligible);
  }

  // Header encryption: every volume has its own encryption header.
  auto h = test::read_native(dir / "h.part1.rar", with_password("secret"));
  ASSERT_EQ(h.files.size(), 2u);
  EXPECT_GE(h.volumes.size(), 2u);
  got = test::decode_native(h, h.files[0]);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(*got == data);
  EXPECT_FALSE(test::is_native(dir / "h.part1.rar", with_password("wrong")));
  EXPECT_FALSE(test::is_native(dir / "h.part1.rar"));
}

TEST(Rar5Archive, WhatIsNotNative) {
  QV_REQUIRE_TOOLS("rar");
  TempDir dir;
  test::write_file(dir / "a.txt", test::make_data(2000, 6, true));
  // The mark of RAR 1.5 to 4.x archives.
  test::write_file(dir / "old.rar", std::string("Rar!\x1a\x07\x00\xcf\x90\x73\x00\x00\x0d\x00", 14));
  EXPECT_FALSE(test::is_native(dir / "old.rar"));
  test::make_rar(dir.path(), "", "a.rar", "a.txt");
  auto bytes = test::read_file(dir / "a.rar");
  // One flipped byte in any header.
  for (size_t at : {size_t(12), bytes.size() - 3}) {
    auto bad = bytes;
    bad[at] ^= 0x10;
    test::write_file(dir / "bad.rar", bad);
    EXPECT_FALSE(test::is_native(dir / "bad.rar")) << at;
  }
  test::write_file(dir / "short.rar", std::vector<uint8_t>(bytes.begin(), bytes.begin() + 7));
  EXPECT_FALSE(test::is_native(dir / "short.rar"));
  // Cut inside the file's data: the headers still read, but the file is
  // left to the UnRAR path, which reports the damage; nothing is sized
  // from the size the header claims.
  auto whole = test::read_native(dir / "a.rar");
  ASSERT_EQ(whole.files.size(), 1u);
  const uint64_t cut = whole.files[0].pieces[0].offset + whole.files[0].packed_size / 2;
  test::write_file(dir / "cut.rar", std::vector<uint8_t>(bytes.begin(), bytes.begin() + cut));
  auto c = test::read_native(dir / "cut.rar");
  ASSERT_EQ(c.files.size(), 1u);
  EXPECT_FALSE(c.files[0].eligible);
  // A volume that cannot be mapped is the walk's one error.
  auto missing = read_rar5_archive(dir / "none.rar", Options{});
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().is(CoreErrorKind::Io));
}

TEST(Rar5Archive, FileTimeRecord) {
  auto rec = [](std::vector<uint8_t> v) { return rar5_time_record(v.data(), v.size()); };
  const uint64_t epoch = 116444736000000000ull;
  // Windows form: taken from 1970 on; earlier or overflowing: none.
  std::vector<uint8_t> win = {0x02};
  for (int i = 0; i < 8; ++i) win.push_back(uint8_t((epoch + 5) >> (8 * i)));
  EXPECT_EQ(rec(win), epoch + 5);
  for (int i = 0; i < 8; ++i) win[1 + i] = uint8_t((epoch - 1) >> (8 * i));
  EXPECT_EQ(rec(win), std::nullopt);
  for (int i = 0; i < 8; ++i) win[1 + i] = 0xFF;
  EXPECT_EQ(rec(win), std::nullopt);
  // Unix form with nanoseconds after the ctime and atime fields.
  std::vector<uint8_t> unix_ns = {0x02 | 0x01 | 0x04 | 0x08 | 0x10, 10, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2,
                                  0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(rec(unix_ns), epoch + 10 * 10000000ull + 999999999 / 100);
  unix_ns.pop_back();
  EXPECT_EQ(rec(unix_ns), std::nullopt);
  EXPECT_EQ(rec({0x01, 1, 0, 0, 0}), std::nullopt);  // no mtime flag
}

}  // namespace
}  // namespace quelva
