// PPMd (ZIP method 98) entries of the conformance corpus, written by other
// archivers, checked against their CRC-32; fuzzer-found crash inputs must
// fail cleanly.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>

#include "core/ppmd.h"
#include "core/os/os.h"
#include "tests/lzma/lzma_helpers.h"
#include "tests/support/test_support.h"

namespace quelva::test {
namespace {

uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (uint32_t{b[at + 3]} << 24);
}
uint16_t le16(const std::vector<uint8_t>& b, size_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); }

struct CdEntry {
  uint16_t method, flags;
  uint32_t crc, packed, size, local;
};

// The central directory of a small ZIP without Zip64 records.
std::vector<CdEntry> central_directory(const std::vector<uint8_t>& zip) {
  std::vector<CdEntry> out;
  size_t eocd = zip.size() >= 22 ? zip.size() - 22 : 0;
  while (eocd > 0 && le32(zip, eocd) != 0x06054b50u) eocd--;
  EXPECT_EQ(le32(zip, eocd), 0x06054b50u);
  size_t at = le32(zip, eocd + 16);
  for (unsigned n = le16(zip, eocd + 10); n > 0; n--) {
    EXPECT_EQ(le32(zip, at), 0x02014b50u);
    out.push_back({le16(zip, at + 10), le16(zip, at + 8), le32(zip, at + 16), le32(zip, at + 20), le32(zip, at + 24),
                   le32(zip, at + 42)});
    at += 46 + le16(zip, at + 28) + le16(zip, at + 30) + le16(zip, at + 32);
  }
  return out;
}

TEST(PpmdCorpus, ZipEntriesMatchTheirCrc) {
  auto corpus = corpus_dir();
  if (!corpus) GTEST_SKIP() << "QUELVA_CORPUS is not set";
  int decoded = 0;
  for (const char* name : {"test_read_format_zip_ppmd8.zipx", "test_read_format_zip_ppmd8_multi.zipx"}) {
    const auto path = *corpus / "zip" / "libarchive" / os::path_from_utf8(name);
    if (!std::filesystem::exists(path)) continue;
    const auto zip = read_file(path);
    for (const CdEntry& e : central_directory(zip)) {
      if (e.method != 98 || (e.flags & 1)) continue;
      const size_t data = e.local + 30 + le16(zip, e.local + 26) + le16(zip, e.local + 28);
      std::vector<uint8_t> packed(zip.begin() + data, zip.begin() + data + e.packed);
      auto r = new_ppmd_zip_reader(std::make_unique<PieceReader>(std::move(packed)), e.size);
      ASSERT_TRUE(r.ok()) << name << ": " << r.error().text();
      auto out = read_all(**r);
      ASSERT_TRUE(out.ok()) << name << ": " << out.error().text();
      ASSERT_EQ(out->size(), e.size) << name;
      EXPECT_EQ(crc32(0, out->data(), static_cast<uInt>(out->size())), e.crc) << name;
      decoded++;
    }
  }
  if (decoded == 0) GTEST_SKIP() << "no PPMd entries in the corpus";
}

uint64_t le64(const std::vector<uint8_t>& b, size_t at) { return le32(b, at) | (uint64_t{le32(b, at + 4)} << 32); }

// A one-folder 7z archive with a plain header: its packed stream fills the
// space between the signature header and the header; the coder properties
// follow the PPMd coder id in the header. Size and CRC come from the
// corpus's expected tree.
TEST(PpmdCorpus, SevenzStreamMatchesExpectedTree) {
  auto corpus = corpus_dir();
  if (!corpus) GTEST_SKIP() << "QUELVA_CORPUS is not set";
  const auto path = *corpus / "7z" / "libarchive" / "test_read_format_7zip_ppmd.7z";
  const auto expected = *corpus / "expected" / "7z__libarchive__test_read_format_7zip_ppmd.7z.tsv";
  if (!std::filesystem::exists(path) || !std::filesystem::exists(expected)) GTEST_SKIP() << "not in the corpus";
  const auto archive = read_file(path);
  const uint64_t header = 32 + le64(archive, 12);
  ASSERT_EQ(archive[header], 0x01);  // a plain header
  const uint8_t coder[] = {0x23, 0x03, 0x04, 0x01, 0x05};
  auto it = std::search(archive.begin() + header, archive.end(), std::begin(coder), std::end(coder));
  ASSERT_NE(it, archive.end());
  const size_t props = (it - archive.begin()) + sizeof coder;

  // The row of the one file: name, type, size, crc32, ...
  const std::string tsv = read_text(expected);
  const size_t row = tsv.find("\tfile\t");
  ASSERT_NE(row, std::string::npos);
  const uint64_t size = std::stoull(tsv.substr(row + 6));
  const uint32_t crc = static_cast<uint32_t>(std::stoul(tsv.substr(tsv.find('\t', row + 6) + 1), nullptr, 16));

  std::vector<uint8_t> packed(archive.begin() + 32, archive.begin() + header);
  auto r = new_ppmd7_reader(std::make_unique<PieceReader>(std::move(packed)), archive[props], le32(archive, props + 1),
                            size);
  ASSERT_TRUE(r.ok()) << r.error().text();
  auto out = read_all(**r);
  ASSERT_TRUE(out.ok()) << out.error().text();
  ASSERT_EQ(out->size(), size);
  EXPECT_EQ(crc32(0, out->data(), static_cast<uInt>(out->size())), crc);
}

TEST(PpmdCorpus, CrashInputsFailCleanly) {
  auto corpus = corpus_dir();
  if (!corpus) GTEST_SKIP() << "QUELVA_CORPUS is not set";
  for (const char* name : {"test_read_format_zip_ppmd8_crash_1.zipx", "test_read_format_zip_ppmd8_crash_2.zipx"}) {
    const auto path = *corpus / "zip" / "libarchive" / os::path_from_utf8(name);
    if (!std::filesystem::exists(path)) continue;
    const auto bytes = read_file(path);
    // Every tail of the file as an entry's data: an error or a short
    // result, never a crash.
    for (size_t start = 0; start + 2 < bytes.size(); start++) {
      std::vector<uint8_t> tail(bytes.begin() + start, bytes.end());
      auto r = new_ppmd_zip_reader(std::make_unique<PieceReader>(std::move(tail)), 1 << 20);
      if (!r.ok()) continue;
      auto out = read_all(**r);
      if (out.ok()) {
        EXPECT_LE(out->size(), 1u << 20);
      } else {
        EXPECT_EQ(out.error().kind(), IoKind::InvalidData);
      }
    }
  }
}

}  // namespace
}  // namespace quelva::test
