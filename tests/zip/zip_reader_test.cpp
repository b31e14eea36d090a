// The ZIP reader and the driver on archives written record by record:
// names, times, modes, routes, the strict and searching open, listing, and
// hostile or damaged records.
#include <gtest/gtest.h>
#include <lzma.h>
#include <zstd.h>

#include "core/zip_crypto.h"
#include "tests/zip/zip_test_util.h"

namespace quelva::test {
namespace {

// Each char goes to a byte modulo 256, so an escape such as "\xC3" arrives as 0xC3 whether or not
// char is signed. No terminating zero is added; "" gives an empty vector.
std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

// A failed open is a non-fatal failure and hands back an empty archive, so a caller should check
// size() before it indexes entries. The memory source ends with this call, while callers go on
// reading the returned archive's entries.
ZipArchive open_ok(const std::vector<uint8_t>& zip, bool strict = true) {
  MemoryZipSource src(zip.data(), zip.size());
  auto a = ZipArchive::open(src, strict);
  EXPECT_TRUE(a.ok()) << (a.ok() ? "" : a.error().text());
  return a.ok() ? std::move(a).value() : ZipArchive{};
}

fs::path write_zip(const TempDir& dir, const std::vector<uint8_t>& zip, const std::string& name = "a.zip") {
  write_file(dir / name, zip);
  return dir / name;
}

// The names are set as raw bytes after stored("") because the test is about how those bytes are
// decoded. The third entry repeats the second's bytes without the UTF-8 flag: 0xC3 and 0xBC then
// become two code page 437 characters instead of one ü.
TEST(ZipNames, CodePage437Utf8AndUnicodePath) {
  ZipBuilder b;
  auto e1 = ZipBuilder::stored("", bytes("1"));
  e1.name = {0x81};
  b.add(e1);
  auto e2 = ZipBuilder::stored("", bytes("2"));
  e2.name = {0xC3, 0xBC};
  e2.flags = kZipFlagUtf8;
  b.add(e2);
  auto e3 = ZipBuilder::stored("", bytes("3"));
  e3.name = {0xC3, 0xBC};
  e3.made_by = 0x0014;  // MS-DOS: no flag means code page 437
  b.add(e3);
  // A Unicode Path field made for this very name replaces it; one made for
  // another name is ignored.
  for (uint32_t crc_delta : {0u, 1u}) {
    auto e = ZipBuilder::stored("old.txt", bytes("4"));
    // Extra fields are little-endian: id 0x7075, a two-byte size, version 1, then the CRC-32 of
    // the name in the header and the UTF-8 name. The size stays zero until the whole field is
    // known.
    std::vector<uint8_t> f = {0x75, 0x70, 0, 0, 1};
    ZipBuilder::put32(f, crc_of(e.name) + crc_delta);
    auto utf = bytes("new-\xC3\xA9.txt");
    f.insert(f.end(), utf.begin(), utf.end());
    // The size leaves out the four bytes of id and size: 5 + 4 + 10 name bytes make 19, so 15 is
    // stored. The high size byte stays 0, which holds only while the field is short.
    f[2] = uint8_t(f.size() - 4);
    e.central_extra = f;
    b.add(e);
  }
  auto a = open_ok(b.build());
  ASSERT_EQ(a.size(), 5u);
  EXPECT_EQ(a.entry(0).name, "\xC3\xBC");          // ü from CP437 0x81
  EXPECT_EQ(a.entry(1).name, "\xC3\xBC");          // ü as UTF-8
  EXPECT_EQ(a.entry(2).name, "\xE2\x94\x9C\xE2\x95\x9D");  // ├╝
  EXPECT_EQ(a.entry(3).name, "new-\xC3\xA9.txt");
  EXPECT_EQ(a.entry(4).name, "old.txt");
}

TEST(ZipMeta, ModesFromAttributes) {
  // The second argument is the host system of the "made by" field: 0 is MS-DOS, 3 Unix, 11 NTFS.
  // Unix modes sit in the upper 16 bits of the attributes; all-zero attributes give no mode rather
  // than mode 0.
  EXPECT_EQ(zip_entry_mode(0, 3), std::nullopt);
  // The set-user-ID bit is dropped on the way: 0104755 comes out as 0100755, with the file type
  // and the permissions kept.
  EXPECT_EQ(zip_entry_mode(0104755u << 16, 3), 0100755u);
  // With host 0 the low DOS bits decide: 0x01 read-only, 0x10 folder, 0x20 archive. Read-only
  // takes away all write bits, so a file goes from 0664 to 0444 and a folder from 0775 to 0555.
  EXPECT_EQ(zip_entry_mode(0x21, 0), 0100444u);
  EXPECT_EQ(zip_entry_mode(0x20, 0), 0100664u);
  EXPECT_EQ(zip_entry_mode(0x10, 0), 040775u);
  EXPECT_EQ(zip_entry_mode(0x11, 0), 040555u);
  // For host 11 the DOS archive bit alone yields no mode, but a Unix mode in the upper half is
  // taken as it is, here a symbolic link.
  EXPECT_EQ(zip_entry_mode(0x20, 11), std::nullopt);
  EXPECT_EQ(zip_entry_mode(0120777u << 16, 11), 0120777u);
}

TEST(ZipMeta, TimesFromExtraFieldsAndDos) {
  ZipEntry e;
  // An extended timestamp field: id 0x5455, size 5, flags 1 (modification time present), then the
  // seconds. 0xFFFFFFFF must be read as unsigned, 4294967295 seconds after 1970; a signed reading
  // would give one second before it.
  e.extra = {0x55, 0x54, 5, 0, 1, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(zip_entry_filetime(e)->value, 0xFFFFFFFFull * 10000000 + os::kFileTimeUnixEpoch);

  // NTFS time before 1970: no time at all, even with a valid DOS time.
  ZipEntry n;
  n.dos_date = uint16_t((2020 - 1980) << 9 | 5 << 5 | 17);
  n.dos_time = uint16_t(12 << 11 | 30 << 5 | 10);
  // NTFS field 0x000a of 32 bytes: four reserved, then tag 1 with 24 bytes holding three 8-byte
  // times. The first is 0x0101010101010101 units of 100 ns since 1601, about 229 years, which
  // falls in 1830. The DOS time set above must not step in for it.
  std::vector<uint8_t> ntfs = {0x0a, 0, 32, 0, 0, 0, 0, 0, 1, 0, 24, 0};
  for (int i = 0; i < 24; ++i) ntfs.push_back(i < 8 ? 0x01 : 0);
  n.extra = ntfs;
  EXPECT_EQ(zip_entry_filetime(n), std::nullopt);

  // With the extra field gone the DOS fields count. They store seconds halved, so the 10 packed
  // into dos_time comes back as 20.
  n.extra.clear();
  EXPECT_EQ(zip_entry_filetime(n), local_datetime_to_filetime(2020, 5, 17, 12, 30, 20));
  n.dos_date = uint16_t((2020 - 1980) << 9 | 5 << 5 | 0);  // day 0
  EXPECT_EQ(zip_entry_filetime(n), std::nullopt);
}

TEST(ZipRoutes, ChosenByMethodSizeAndEncryption) {
  // Sizes in these cases are chosen around a 256 MiB budget: the stored entry's two sizes add up
  // to 200 MiB, the large Deflate entry's to 300 MiB.
  const uint64_t budget = 256ull << 20;
  ZipEntry stored;
  stored.compressed_size = stored.uncompressed_size = 100ull << 20;
  EXPECT_EQ(choose_route(stored, budget), EntryRoute::Inflate);
  ZipEntry big;
  big.method = kZipDeflated;
  big.compressed_size = 100ull << 20;
  big.uncompressed_size = 200ull << 20;
  EXPECT_EQ(choose_route(big, budget), EntryRoute::Library);
  // Packed and unpacked size together stay below the budget here, so a check on their sum alone
  // would let this entry through; the claimed ratio has to count as well.
  ZipEntry bomb = big;  // 1 KiB claiming 200 MiB: streamed, never allocated
  bomb.compressed_size = 1024;
  EXPECT_EQ(choose_route(bomb, budget), EntryRoute::Library);
  // Ten bytes fit any budget, so it is the encryption flag alone that keeps this Deflate entry off
  // the Inflate route.
  ZipEntry crypt = big;
  crypt.compressed_size = crypt.uncompressed_size = 10;
  crypt.flags = kZipFlagEncrypted;
  EXPECT_EQ(choose_route(crypt, budget), EntryRoute::Library);
  ZipEntry lzma;
  lzma.method = kZipLzma;
  lzma.flags = kZipFlagEncrypted;
  EXPECT_EQ(choose_route(lzma, budget), EntryRoute::OwnDecoder);
  // For AES entries the method field only says "AES"; the real method is in aes_method. The route
  // must follow the latter, or this XZ entry would not reach the program's own decoder.
  ZipEntry aes_xz;
  aes_xz.method = kZipAes;
  aes_xz.has_aes = true;
  aes_xz.aes_method = kZipXz;
  EXPECT_EQ(choose_route(aes_xz, budget), EntryRoute::OwnDecoder);
  ZipEntry bz;
  bz.method = kZipBzip2;
  EXPECT_EQ(choose_route(bz, budget), EntryRoute::Library);
}

// With true the plans are ordered by rising offset, so a disk reads forward through the archive;
// with false the largest packed size comes first. Offsets and sizes are picked so that the two
// orders differ: 0, 100, 500 against packed sizes 900, 10, 5.
TEST(ZipRoutes, JobOrderByDiskKind) {
  std::vector<ZipEntryPlan> plans(3);
  plans[0].local_header_offset = 500, plans[0].compressed_size = 10;
  plans[1].local_header_offset = 0, plans[1].compressed_size = 5;
  plans[2].local_header_offset = 100, plans[2].compressed_size = 900;
  sort_plans(plans, true);
  EXPECT_EQ(plans[0].local_header_offset, 0u);
  EXPECT_EQ(plans[1].local_header_offset, 100u);
  EXPECT_EQ(plans[2].local_header_offset, 500u);
  sort_plans(plans, false);
  EXPECT_EQ(plans[0].compressed_size, 900u);
  EXPECT_EQ(plans[2].compressed_size, 5u);
}

// Each route's plan carries what its decoder needs: the stored flag, or the
// real method and the encryption with its parameter (the AES field's
// strength, or ZipCrypto's check byte, which comes from the DOS time when a
// data descriptor follows the data).
TEST(ZipRoutes, PlanPerRoute) {
  // The top bytes of the CRC (0xA1) and of the DOS time (0x5E) differ, so a check byte taken from
  // the wrong field shows up. The index 7 and the data offset 100 passed below differ for the same
  // reason.
  const uint64_t budget = 256ull << 20;
  ZipEntry base;
  base.name = "a";
  base.crc32 = 0xA1B2C3D4;
  base.dos_time = 0x5E21;
  base.compressed_size = base.uncompressed_size = 10;

  ZipEntry stored = base;
  auto p = plan_entry(stored, 7, 100, budget);
  ASSERT_TRUE(std::holds_alternative<InflatePlan>(p.route));
  EXPECT_TRUE(std::get<InflatePlan>(p.route).stored);
  EXPECT_EQ(std::get<InflatePlan>(p.route).entry.data_offset, 100u);

  ZipEntry deflated = base;
  deflated.method = kZipDeflated;
  p = plan_entry(deflated, 7, 100, budget);
  ASSERT_TRUE(std::holds_alternative<InflatePlan>(p.route));
  EXPECT_FALSE(std::get<InflatePlan>(p.route).stored);

  struct OwnCase {
    const char* name;
    uint16_t flags;
    bool aes;
    ZipEncryption want;
  };
  // The check byte is the high byte of its source: 0xA1B2C3D4 >> 24 is 0xA1, and with a data
  // descriptor 0x5E21 >> 8 is 0x5E. In the AES case 3 is the strength for a 256-bit key.
  const OwnCase own_cases[] = {
      {"plain", 0, false, NoEncryption{}},
      {"zipcrypto", kZipFlagEncrypted, false, ZipCryptoEncryption{0xA1}},
      {"zipcrypto with descriptor", kZipFlagEncrypted | kZipFlagDataDescriptor, false, ZipCryptoEncryption{0x5E}},
      {"winzip aes", kZipFlagEncrypted, true, WinZipAesEncryption{3}},
  };
  for (const auto& c : own_cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh copy of base, so no flag or AES setting carries over from the
    // case before.
    ZipEntry e = base;
    e.flags = c.flags;
    e.method = kZipXz;
    if (c.aes) {
      e.method = kZipAes;
      e.has_aes = true;
      e.aes_method = kZipXz;
      e.aes_strength = 3;
    }
    p = plan_entry(e, 7, 100, budget);
    ASSERT_TRUE(std::holds_alternative<OwnDecoderPlan>(p.route));
    const auto& own = std::get<OwnDecoderPlan>(p.route);
    EXPECT_EQ(own.method, kZipXz);
    // This has to be a fatal check: the std::get calls below throw if the plan and the expected
    // value hold different alternatives.
    ASSERT_EQ(own.encryption.index(), c.want.index());
    if (auto* zc = std::get_if<ZipCryptoEncryption>(&own.encryption))
      EXPECT_EQ(zc->check_byte, std::get<ZipCryptoEncryption>(c.want).check_byte);
    if (auto* aes = std::get_if<WinZipAesEncryption>(&own.encryption))
      EXPECT_EQ(aes->strength, std::get<WinZipAesEncryption>(c.want).strength);
  }

  ZipEntry bz = base;
  bz.method = kZipBzip2;
  p = plan_entry(bz, 7, 100, budget);
  ASSERT_TRUE(std::holds_alternative<LibraryPlan>(p.route));
  EXPECT_EQ(std::get<LibraryPlan>(p.route).index, 7u);
}

TEST(ZipOpen, SearchingOpenFindsShiftedDirectory) {
  ZipBuilder b;
  b.add(ZipBuilder::stored("x.txt", bytes("hello")));
  auto zip = b.build();
  // A hundred foreign bytes in front make every offset recorded in the archive 100 too low. The
  // strict open refuses that; the searching open works out the difference and reports it as
  // base_offset.
  std::vector<uint8_t> shifted(100, 0x90);
  shifted.insert(shifted.end(), zip.begin(), zip.end());
  MemoryZipSource src(shifted.data(), shifted.size());
  EXPECT_FALSE(ZipArchive::open(src, true).ok());
  auto a = ZipArchive::open(src, false);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a.value().base_offset(), 100u);

  TempDir dir;
  Options o = options_with();
  // The sink is made and the run ended by hand here because the call under test is
  // extract_zip_file on a path. Its status goes through end_run, which gives the result that is
  // checked. The shifted archive extracts, so this route does not stop at what the strict open
  // accepts.
  auto sink = make_sink(o, dir / "out");
  ASSERT_TRUE(sink.ok());
  write_file(dir / "sfx.bin", shifted);
  auto st = extract_zip_file(dir / "sfx.bin", sink.value(), o);
  auto r = end_run(sink.value(), std::move(st));
  ASSERT_TRUE(r.ok()) << error_text(r);
  EXPECT_EQ(read_text(dir / "out/x.txt"), "hello");
}

TEST(ZipOpen, EmptyArchive) {
  TempDir dir;
  auto zip = ZipBuilder().build();
  // An end record without a comment is 22 bytes, so the archive consists of nothing else.
  ASSERT_EQ(zip.size(), 22u);
  Options o = options_with();
  o.progress = std::make_shared<JobProgress>();
  // A leftover total from before the run. Finding 0 afterwards proves that the run published its
  // own total even with no entries; had it skipped that step, 77 would remain.
  o.progress->total_bytes = 77;
  auto r = run_zip(write_zip(dir, zip), dir / "out", o);
  ASSERT_TRUE(r.ok()) << error_text(r);
  EXPECT_EQ(r.value(), Summary{});
  EXPECT_EQ(o.progress->total_bytes.load(), 0u);
}

TEST(ZipOpen, NoEndRecordIsAZipError) {
  TempDir dir;
  // The bytes begin with a local header signature, so the file looks like a ZIP at its start. The
  // open must still fail, because it depends on the end record and there is none in the 200 bytes.
  std::vector<uint8_t> junk = {0x50, 0x4b, 0x03, 0x04};
  junk.resize(200, 0);
  auto r = run_zip(write_zip(dir, junk), dir / "out", options_with());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(error_text(r), "zip: invalid Zip archive: could not find EOCD");
}

TEST(ZipList, RowsAndADamagedLocalHeader) {
  ZipBuilder b;
  b.add(ZipBuilder::stored("a.txt", bytes("aaa")));
  // A trailing backslash marks a folder just as a slash does; the second row is expected to be
  // one.
  b.add(ZipBuilder::stored("d\\", {}));
  b.add(ZipBuilder::stored("c.txt", bytes("ccc")));
  auto zip = b.build();
  TempDir dir;
  auto rows = list_zip_file(write_zip(dir, zip));
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows.value().size(), 3u);
  EXPECT_EQ(rows.value()[0].name, "a.txt");
  EXPECT_EQ(rows.value()[0].packed, 3u);
  EXPECT_EQ(rows.value()[0].size, 3u);
  EXPECT_TRUE(rows.value()[1].is_dir);
  EXPECT_FALSE(rows.value()[2].is_dir);

  // Break the third local header's signature: two rows, then the error.
  auto a = open_ok(zip);
  // The offset comes from the intact archive. Only the local header is broken, so the central
  // directory still opens below and the damage shows when the listing reaches the third entry.
  zip[a.entry(2).local_header_offset] ^= 0xFF;
  auto shared = std::make_shared<std::vector<uint8_t>>(zip);
  ZipRowCursor c;
  c.archive = std::make_shared<ZipArchive>(open_ok(*shared));
  // The lambda holds its own reference to the bytes, so a source it makes stays valid for as long
  // as the cursor keeps the lambda.
  c.make_source = [shared] { return std::make_unique<MemoryZipSource>(shared->data(), shared->size()); };
  c.count = c.archive->size();
  EXPECT_TRUE(list_zip(c));
  EXPECT_TRUE(list_zip(c));
  // A false return ends the listing, and c.error tells why: here it must be set, since the third
  // row could not be produced.
  EXPECT_FALSE(list_zip(c));
  ASSERT_TRUE(c.error);
  EXPECT_TRUE(c.error->is(CoreErrorKind::Zip));
}

// --- hostile and damaged records ----------------------------------------------------

struct HostileCase {
  const char* what;
  // Builds the entry when its case runs. The lambdas below capture the test's data by reference,
  // so the cases must not outlive it.
  std::function<ZipBuilder::Entry()> make;
  std::string error;  // expected text
};

TEST(ZipHostile, RecordsThatLie) {
  auto data = make_data(4000, 1, true);
  std::vector<HostileCase> cases = {
      {"stored sizes differ",
       [&] {
         auto e = ZipBuilder::stored("s.bin", data);
         // The data is stored, so both sizes should be 4000; a claim of 10 contradicts the bytes
         // that are there.
         e.uncompressed = 10;
         return e;
       },
       "\"s.bin\" is damaged (checksum mismatch); the archive is corrupt or incomplete"},
      {"deflate claims 4 GiB",
       [&] {
         auto e = ZipBuilder::stored("d.bin", raw_deflate(data));
         e.method = kZipDeflated;
         // Sixteen below 4 GiB, and below 0xFFFFFFFF, the value that would send the reader to a
         // ZIP64 field. It is therefore taken as a literal size, and must end as damage when the
         // stream yields just 4000 bytes.
         e.uncompressed = 0xFFFFFFF0u;
         return e;
       },
       "\"d.bin\" is damaged (checksum mismatch); the archive is corrupt or incomplete"},
      {"crc differs",
       [&] {
         auto e = ZipBuilder::stored("c.bin", raw_deflate(data));
         e.method = kZipDeflated;
         e.uncompressed = data.size();
         // Flipping one bit leaves the stream and both sizes right, so the checksum comparison
         // alone can find this.
         e.crc = crc_of(data) ^ 1;
         return e;
       },
       "\"c.bin\" is damaged (checksum mismatch); the archive is corrupt or incomplete"},
      {"compressed size past the archive",
       [&] {
         auto e = ZipBuilder::stored("p.bin", data);
         // The central record claims 1 GiB of packed data for an entry that has 4000 bytes.
         e.central_compressed = 1u << 30;
         return e;
       },
       "\"p.bin\" is damaged (checksum mismatch); the archive is corrupt or incomplete"},
      {"name leaves the folder", [&] { return ZipBuilder::stored("../evil.txt", data); },
       "unsafe path in archive: \"../evil.txt\""},
      {"name with a colon", [&] { return ZipBuilder::stored("a:b.txt", data); },
       "unsafe path in archive: \"a:b.txt\""},
      {"unsupported method",
       [&] {
         auto e = ZipBuilder::stored("m.bin", data);
         e.method = 200;
         return e;
       },
       "zip: compression method not supported: 200"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    ZipBuilder b;
    b.add(c.make());
    // The target is two levels deep so that "../evil.txt", if it were followed, would land in
    // "out" inside the temporary folder, where the checks below look for it.
    auto r = run_zip(write_zip(dir, b.build()), dir / "out" / "in", options_with());
    EXPECT_EQ(error_text(r), c.error);
    EXPECT_FALSE(fs::exists(dir / "out" / "evil.txt"));
    EXPECT_FALSE(fs::exists(dir / "evil.txt"));
  }
}

// Extraction refuses a name like this one, as RecordsThatLie shows. A test run has no target
// folder for the name to leave, so it reads the entry and counts it.
TEST(ZipHostile, TestRunRejectsNoName) {
  TempDir dir;
  ZipBuilder b;
  b.add(ZipBuilder::stored("../x.txt", bytes("x")));
  auto r = run_zip(write_zip(dir, b.build()), std::nullopt, options_with());
  ASSERT_TRUE(r.ok()) << error_text(r);
  EXPECT_EQ(r.value().files, 1u);
}

TEST(ZipHostile, FolderMarkedOnlyByAttributes) {
  TempDir dir;
  ZipBuilder b;
  // The name has no trailing slash; the folder bit 0x10 of the MS-DOS attributes is all that marks
  // it. Taken for an empty file, "def" would stand in the way of "def/foo".
  auto d = ZipBuilder::stored("def", {});
  d.made_by = 0;  // MS-DOS
  d.external = 0x10;
  b.add(d);
  b.add(ZipBuilder::stored("def/foo", bytes("foo")));
  auto r = run_zip(write_zip(dir, b.build()), dir / "out", options_with(std::nullopt, 1));
  ASSERT_TRUE(r.ok()) << error_text(r);
  EXPECT_EQ(read_text(dir / "out/def/foo"), "foo");
}

// --- methods no common tool writes: Zstandard (93) and XZ (95) ----------------------------

std::vector<uint8_t> xz_compress(const std::vector<uint8_t>& d) {
  // The spare 1024 bytes hold the container's own overhead, needed when the data does not shrink.
  // The encoder leaves the used length in pos, and the buffer is cut to it.
  std::vector<uint8_t> out(d.size() + 1024);
  size_t pos = 0;
  EXPECT_EQ(lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr, d.data(), d.size(), out.data(), &pos, out.size()),
            LZMA_OK);
  out.resize(pos);
  return out;
}

std::vector<uint8_t> zstd_compress(const std::vector<uint8_t>& d) {
  // ZSTD_compressBound gives the worst-case size, so one call has enough room; the resize then
  // trims the buffer to the length returned.
  std::vector<uint8_t> out(ZSTD_compressBound(d.size()));
  out.resize(ZSTD_compress(out.data(), out.size(), d.data(), d.size(), 3));
  return out;
}

// ZIP's LZMA layout: version (2 bytes), property size (2 bytes), properties,
// then the raw stream.
std::vector<uint8_t> zip_lzma(const std::vector<uint8_t>& d, size_t props_len = 5) {
  lzma_options_lzma opt;
  lzma_lzma_preset(&opt, 6);
  // The raw encoder writes no container, so the decoder learns the filter settings only from the
  // properties stored in front. LZMA_VLI_UNKNOWN ends the filter list.
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
  std::vector<uint8_t> raw(d.size() + 1024);
  size_t pos = 0;
  EXPECT_EQ(lzma_raw_buffer_encode(filters, nullptr, d.data(), d.size(), raw.data(), &pos, raw.size()), LZMA_OK);
  raw.resize(pos);
  uint32_t props_size = 0;
  lzma_properties_size(&props_size, &filters[0]);
  std::vector<uint8_t> props(props_size);
  lzma_properties_encode(&filters[0], props.data());
  // LZMA1 properties take 5 bytes. With props_len 4 the last is cut off and the header below says
  // 4 as well, so the layout agrees with itself but the properties are unusable.
  props.resize(props_len, 0);
  std::vector<uint8_t> out = {9, 20, uint8_t(props_len), 0};
  out.insert(out.end(), props.begin(), props.end());
  out.insert(out.end(), raw.begin(), raw.end());
  return out;
}

ZipBuilder::Entry method_entry(const std::string& name, uint16_t method, const std::vector<uint8_t>& packed,
                               const std::vector<uint8_t>& plain) {
  // Starting from a stored entry keeps the packed bytes and their length; the unpacked size and
  // the CRC are then replaced, since they must describe the plain data.
  auto e = ZipBuilder::stored(name, packed);
  e.method = method;
  e.uncompressed = plain.size();
  e.crc = crc_of(plain);
  return e;
}

TEST(ZipMethods, ZstdXzAndLzmaBuiltByHand) {
  auto data = make_data(300000, 7, true);
  // The first stream holds 1000 bytes and the second the other 299000. A decoder that stopped at
  // the end of the first stream would come up short of the entry's size.
  auto xz2 = xz_compress(std::vector<uint8_t>(data.begin(), data.begin() + 1000));
  auto xz_tail = xz_compress(std::vector<uint8_t>(data.begin() + 1000, data.end()));
  xz2.insert(xz2.end(), xz_tail.begin(), xz_tail.end());  // two concatenated streams
  ZipBuilder b;
  b.add(method_entry("z.bin", kZipZstd, zstd_compress(data), data));
  b.add(method_entry("x.bin", kZipXz, xz2, data));
  b.add(method_entry("l.bin", kZipLzma, zip_lzma(data), data));
  TempDir dir;
  auto r = run_zip(write_zip(dir, b.build()), dir / "out", options_with());
  ASSERT_TRUE(r.ok()) << error_text(r);
  EXPECT_EQ(r.value().files, 3u);
  for (const char* n : {"z.bin", "x.bin", "l.bin"}) EXPECT_EQ(read_file(dir / "out" / n), data) << n;
}

TEST(ZipMethods, DamagedOwnDecoderEntries) {
  auto data = make_data(20000, 3, true);
  struct Case {
    const char* what;
    ZipBuilder::Entry entry;
  };
  auto bad_xz = xz_compress(data);
  bad_xz[bad_xz.size() / 2] ^= 0x55;
  auto short_lzma = zip_lzma(data);
  auto lz = method_entry("l.bin", kZipLzma, short_lzma, data);
  lz.uncompressed = data.size() + 100;  // stream ends before the declared size
  Case cases[] = {
      {"xz data", method_entry("x.bin", kZipXz, bad_xz, data)},
      {"lzma props of 4 bytes", method_entry("p.bin", kZipLzma, zip_lzma(data, 4), data)},
      {"lzma cut short of its size", lz},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    ZipBuilder b;
    b.add(c.entry);
    auto r = run_zip(write_zip(dir, b.build()), std::nullopt, options_with());
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is(CoreErrorKind::Damaged)) << error_text(r);
  }
}

// An XZ stream cut short is an early end of the data, not a data error.
TEST(ZipMethods, XzCutShort) {
  // Random data hardly compresses, so half of the XZ file is still a long, valid beginning and the
  // decoder runs out of input in the middle of it.
  auto data = make_data(50000, 12, false);
  auto xz = xz_compress(data);
  xz.resize(xz.size() / 2);
  ZipBuilder b;
  b.add(method_entry("x.bin", kZipXz, xz, data));
  TempDir dir;
  auto r = run_zip(write_zip(dir, b.build()), std::nullopt, options_with());
  EXPECT_EQ(error_text(r), "premature eof");
}

// --- WinZip AES written by hand -------------------------------------------------------------

// An AES entry: salt, verifier, encrypted data, authentication code.
ZipBuilder::Entry aes_entry(const std::string& name, const std::string& password, uint8_t strength,
                            uint16_t method, const std::vector<uint8_t>& packed, const std::vector<uint8_t>& plain,
                            uint16_t version = 2) {
  // The salt is half as long as the key: 8, 12 or 16 bytes for strengths 1 to 3. The derived
  // material is the encryption key, the authentication key and two verifier bytes, which is why
  // the verifier is read at 2 * key_len, or 64 and 65 for AES-256.
  size_t key_len = winzip_aes_key_length(strength);
  std::vector<uint8_t> salt(key_len / 2, 0x42);
  auto km = pbkdf2_hmac_sha1(reinterpret_cast<const uint8_t*>(password.data()), password.size(), salt.data(),
                             salt.size(), key_len);
  auto enc = WinZipAesEncryptor::create(km, key_len);
  if (!enc) throw std::runtime_error("no AES");
  std::vector<uint8_t> body = packed;
  // Encrypts in place. The authentication code covers the encrypted bytes, so it can be taken only
  // after this call.
  enc->encrypt(body.data(), body.size());
  auto code = enc->authentication_code();
  std::vector<uint8_t> stored = salt;
  stored.push_back(km[2 * key_len]);
  stored.push_back(km[2 * key_len + 1]);
  stored.insert(stored.end(), body.begin(), body.end());
  stored.insert(stored.end(), code.begin(), code.end());
  // The packed size includes the AES overhead; at strength 3 that is 16 + 2 + 10 = 28 bytes beyond
  // the data.
  auto e = ZipBuilder::stored(name, stored);
  e.method = kZipAes;
  e.flags = kZipFlagEncrypted;
  e.uncompressed = plain.size();
  // Version 2 (AE-2) stores a zero CRC and relies on the authentication code; version 1 keeps the
  // real CRC, which is then checked too.
  e.crc = version == 2 ? 0 : crc_of(plain);
  // Field 0x9901 with 7 bytes: version, the letters AE, strength, and the real method in
  // little-endian order. The strength sits at index 8, which BadStrengthOrShortHeaderIsDamage
  // overwrites.
  e.central_extra = {0x01, 0x99, 7, 0, uint8_t(version), 0, 'A', 'E', strength, uint8_t(method), uint8_t(method >> 8)};
  e.local_extra = e.central_extra;
  return e;
}

TEST(ZipAes, HandMadeEntriesOnBothRoutes) {
  auto data = make_data(50000, 9, true);
  ZipBuilder b;
  b.add(aes_entry("s128.bin", "pw", 1, kZipStored, data, data));
  // The one AE-1 entry, so a run over this archive meets both a real CRC and the zero CRC of AE-2.
  b.add(aes_entry("s192.bin", "pw", 2, kZipStored, data, data, 1));
  b.add(aes_entry("x256.bin", "pw", 3, kZipXz, xz_compress(data), data));
  TempDir dir;
  auto path = write_zip(dir, b.build());
  auto r = run_zip(path, dir / "out", options_with("pw"));
  ASSERT_TRUE(r.ok()) << error_text(r);
  for (const char* n : {"s128.bin", "s192.bin", "x256.bin"}) EXPECT_EQ(read_file(dir / "out" / n), data) << n;
  EXPECT_EQ(error_text(run_zip(path, std::nullopt, options_with("wrong"))), "wrong password");
  EXPECT_EQ(error_text(run_zip(path, std::nullopt, options_with())),
            "the archive is encrypted; a password is required");
}

// Tampering anywhere in the encrypted data or the code never passes as good,
// also when the data itself is complete (stored, AE-2: no CRC to catch it).
TEST(ZipAes, TamperingIsCaughtOnBothRoutes) {
  auto data = make_data(3000, 4, true);
  struct Case {
    const char* what;
    uint16_t method;
    std::vector<uint8_t> packed;
    bool flip_code;  // else flip a data byte
  } cases[] = {
      {"stored, code", kZipStored, data, true},
      {"stored, data", kZipStored, data, false},
      {"xz, code", kZipXz, xz_compress(data), true},
      {"xz, data", kZipXz, xz_compress(data), false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto e = aes_entry("t.bin", "pw", 3, c.method, c.packed, data);
    // The last byte belongs to the authentication code. Index 20 is the third encrypted byte, past
    // the 16 of salt and 2 of verifier; a flip before index 18 would disturb the password check
    // and could be reported as a wrong password instead.
    e.data[c.flip_code ? e.data.size() - 1 : 20] ^= 0x01;
    ZipBuilder b;
    b.add(e);
    TempDir dir;
    auto path = write_zip(dir, b.build());
    // The verifier passed: the password is right and the data is damaged.
    for (auto r : {run_zip(path, std::nullopt, options_with("pw")), run_zip(path, dir / "out", options_with("pw"))}) {
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(r.error().is(CoreErrorKind::Damaged)) << error_text(r);
    }
    EXPECT_FALSE(fs::exists(dir / "out" / "t.bin"));
  }
}

TEST(ZipAes, BadStrengthOrShortHeaderIsDamage) {
  auto data = make_data(100, 4, true);
  for (uint16_t method : {kZipStored, kZipXz}) {
    SCOPED_TRACE(method);
    auto bad = aes_entry("b.bin", "pw", 3, method, method == kZipXz ? xz_compress(data) : data, data);
    // Strengths run from 1 to 3, so 4 names no key length.
    bad.central_extra[8] = 4;
    auto short_e = aes_entry("c.bin", "pw", 3, method, {}, {});
    // Five bytes do not even hold the 16-byte salt, so there is no verifier to compare the
    // password with.
    short_e.data.resize(5);
    for (auto& e : {bad, short_e}) {
      ZipBuilder b;
      b.add(e);
      TempDir dir;
      auto r = run_zip(write_zip(dir, b.build()), std::nullopt, options_with("pw"));
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(r.error().is(CoreErrorKind::Damaged)) << error_text(r);
    }
  }
}

// Encrypted data shorter than the authentication code cannot be
// authenticated: past the password verifier, that is damage.
TEST(ZipAes, DataShorterThanTheCode) {
  auto e = aes_entry("s.bin", "pw", 3, kZipXz, {}, make_data(10, 1, true));
  // Salt and verifier stay whole, so the password is accepted; what follows is 5 of the code's 10
  // bytes.
  e.data.resize(16 + 2 + 5);
  ZipBuilder b;
  b.add(e);
  TempDir dir;
  auto r = run_zip(write_zip(dir, b.build()), std::nullopt, options_with("pw"));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(CoreErrorKind::Damaged)) << error_text(r);
}

// A ZipCrypto header cut short is damage, whatever the password, on the
// reader's route (Deflate) and on the program's own (LZMA).
TEST(ZipCrypto, ShortHeaderIsDamage) {
  for (uint16_t method : {kZipDeflated, kZipLzma}) {
    SCOPED_TRACE(method);
    // Five bytes where the ZipCrypto header alone needs 12. The entry ends before the check byte,
    // so the password cannot be judged at all.
    auto e = ZipBuilder::stored("c.bin", bytes("abcde"));
    e.method = method;
    e.flags = kZipFlagEncrypted;
    e.uncompressed = 100;
    ZipBuilder b;
    b.add(e);
    TempDir dir;
    auto r = run_zip(write_zip(dir, b.build()), std::nullopt, options_with("pw"));
    EXPECT_EQ(error_text(r), "\"c.bin\" is damaged (checksum mismatch); the archive is corrupt or incomplete");
  }
}

// Damage inside an entry's data, for every method the program decodes
// itself and both encryptions, at the coded data's first byte, its middle
// and seven eighths in (a range coder's last bytes may settle nothing the
// decoder still needs): the run fails, and the entry is reported damaged:
// for a plain entry the CRC-32 or the decoder notices, for an AES one the
// authentication code (its password verifier passed, so the password is
// right). Random damage anywhere in an archive is the ZIP fuzz target's work
// (fuzz/fuzz_zip.cpp).
TEST(ZipHostile, DamagedEntryDataIsReported) {
  const auto data = make_data(6000, 21, true);
  auto deflated = ZipBuilder::stored("d.bin", raw_deflate(data));
  deflated.method = kZipDeflated;
  deflated.uncompressed = data.size();
  deflated.crc = crc_of(data);
  struct Case {
    ZipBuilder::Entry entry;
    size_t header;  // bytes before the coded data: the LZMA version and
                    // properties, the AES salt and check value
    CoreErrorKind kind;
  };
  // The header lengths follow from the layouts: LZMA 4 + 5 = 9, AES-256 16 + 2 = 18, AES-128 8 + 2
  // = 10. Flips start behind them because a changed AES salt or verifier would look like a wrong
  // password.
  const Case cases[] = {
      {deflated, 0, CoreErrorKind::Damaged},
      {ZipBuilder::stored("s.bin", data), 0, CoreErrorKind::Damaged},
      {method_entry("z.bin", kZipZstd, zstd_compress(data), data), 0, CoreErrorKind::Damaged},
      {method_entry("x.bin", kZipXz, xz_compress(data), data), 0, CoreErrorKind::Damaged},
      {method_entry("l.bin", kZipLzma, zip_lzma(data), data), 9, CoreErrorKind::Damaged},
      {aes_entry("a.bin", "pw", 3, kZipStored, data, data), 18, CoreErrorKind::Damaged},
      {aes_entry("ax.bin", "pw", 1, kZipXz, xz_compress(data), data), 10, CoreErrorKind::Damaged},
  };
  TempDir dir;
  for (const auto& c : cases) {
    const std::string name(c.entry.name.begin(), c.entry.name.end());
    SCOPED_TRACE(name);
    ZipBuilder good;
    good.add(c.entry);
    // The intact entry must pass first, so that a failure below can be put down to the flipped
    // byte. The password is given for plain entries too and must do no harm there.
    ASSERT_TRUE(run_zip(write_zip(dir, good.build()), std::nullopt, options_with("pw", 2)).ok());
    const size_t size = c.entry.data.size();
    // Keeps the three positions apart and behind the header: with the largest header, 18, the size
    // is at least 83, which gives 18, 41 and 73.
    ASSERT_GT(size, c.header + 64);
    for (size_t at : {c.header, size / 2, size - size / 8}) {
      SCOPED_TRACE(at);
      ZipBuilder b;
      auto bad = c.entry;
      bad.data[at] ^= 0x5A;
      b.add(bad);
      auto r = run_zip(write_zip(dir, b.build(), "bad.zip"), std::nullopt, options_with("pw", 2));
      if (r.ok()) {
        // Recorded without ending the test, so the remaining positions and methods still run; the
        // continue avoids asking a successful result for its error.
        ADD_FAILURE() << "damage went unnoticed";
        continue;
      }
      EXPECT_EQ(r.error().kind(), c.kind) << error_text(r);
      if (c.kind == CoreErrorKind::Damaged) {
        EXPECT_EQ(r.error().name(), name) << error_text(r);
      }
    }
  }
}

}  // namespace
}  // namespace quelva::test
