// Kind detection for archives that do not start with their signature: old
// tars without the ustar magic, tars of zero blocks, Zstandard streams that
// begin with a skippable frame, ZIP archives with data in front of them.
// Heads and small archives are made by hand and with zlib and libzstd (they
// run under wine too); larger ones are made by the real tools. Whole
// archives go through extract_archive.
#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>

#include <cstring>

#include "core/detect.h"
#include "core/lib.h"
#include "core/volumes.h"
#include "tests/inputs/tar_fixture.h"
#include "tests/support/test_support.h"

namespace quelva {
namespace {

using test::TempDir;

// Handed to tar_header to blank the 6-byte magic and 2-byte version fields in one go, so a header
// built with it can be known by its checksum alone.
const char kNoMagic[8] = {0, 0, 0, 0, 0, 0, 0, 0};

std::vector<uint8_t> to_bytes(const std::string& s) { return {s.begin(), s.end()}; }

// Shifts the low byte out first, so the result does not depend on the byte order of the host:
// 0x184D2A50 becomes 50 2A 4D 18.
std::string le32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = char(v >> (8 * i));
  return s;
}

// A skippable frame with `payload` (the low nibble of the magic is free).
std::string skippable(const std::string& payload, uint8_t nibble = 0) {
  // The size field counts the payload without the 8 bytes of magic and size, so skippable("abcd")
  // is 12 bytes long. The nibble must stay within 0 to 15: adding 16 would give 0x184D2A60, the
  // near miss used below.
  return le32(0x184D2A50u + nibble) + le32(uint32_t(payload.size())) + payload;
}

// The Zstandard frame magic 0xFD2FB528 in file order, low byte first. It stands in for a whole
// frame where just the head is looked at.
const std::string kZstdMagic("\x28\xB5\x2F\xFD", 4);

TEST(DetectKind, HeadsWithoutASignatureAtTheStart) {
  std::string old_tar = test::tar_header("old.txt", '0', test::tar_size(3), "", kNoMagic);
  std::string bad_sum = old_tar;
  bad_sum[0] = 'x';  // the stored checksum no longer matches
  // Each 0xE9 byte counts 233 unsigned but -23 signed, so the two sums differ by 512. A plain
  // ASCII name would give the same sum both ways and the signed case would test nothing.
  std::string signed_sum = test::tar_header("\xE9t\xE9.txt", '0', test::tar_size(3), "", kNoMagic);
  {
    // Old tars summed signed bytes: store that sum instead.
    std::string h = signed_sum;
    // The checksum field (8 bytes at offset 148) is summed as if it held spaces, so it has to be
    // blanked before the loop adds up the header.
    std::memset(h.data() + 148, ' ', 8);
    long sum = 0;
    // The cast is needed because plain char is unsigned on some platforms, which would turn this
    // into the ordinary sum.
    for (char c : h) sum += static_cast<signed char>(c);
    char cks[8];
    // Six octal digits and the terminating NUL make 7 bytes. Copying just those leaves the eighth
    // byte of the field as the space set above.
    std::snprintf(cks, sizeof cks, "%06lo", static_cast<unsigned long>(sum));
    std::memcpy(h.data() + 148, cks, 7);
    signed_sum = h;
  }
  std::string digits_cut = old_tar;
  std::memcpy(digits_cut.data() + 148, "12x4567", 7);  // not a checksum at all

  // An empty kind means the head must not be recognised. The 600-byte payload makes a 608-byte
  // frame that outruns a 512-byte head, so what follows it can't be seen and the skippable magic
  // is enough. When the end of the frame is in view, as after "abcd", a real frame magic has to
  // come next.
  struct Case {
    const char* what;
    std::string head;
    std::optional<ArchiveKind> kind;
  } cases[] = {
      {"old tar header, right checksum", old_tar, ArchiveKind::Tar},
      {"old tar header, signed checksum", signed_sum, ArchiveKind::Tar},
      {"old tar header, wrong checksum", bad_sum, std::nullopt},
      {"old tar header, checksum not a number", digits_cut, std::nullopt},
      {"old tar header cut before 512 bytes", old_tar.substr(0, 511), std::nullopt},
      {"a block of zeros", std::string(512, '\0'), ArchiveKind::Tar},
      {"511 zeros", std::string(511, '\0'), std::nullopt},
      {"skippable frame, then a frame", skippable("abcd") + kZstdMagic, ArchiveKind::Zstd},
      {"two skippable frames, then a frame", skippable("") + skippable("xy", 0xF) + kZstdMagic, ArchiveKind::Zstd},
      {"skippable frame longer than the head", skippable(std::string(600, 'p')).substr(0, 512), ArchiveKind::Zstd},
      {"skippable frame, then no frame", skippable("abcd") + "not zstd", std::nullopt},
      {"skippable magic cut short", le32(0x184D2A50u).substr(0, 3), std::nullopt},
      {"a near miss of the skippable magic", le32(0x184D2A60u) + le32(0) + kZstdMagic, std::nullopt},
  };
  for (const auto& c : cases) {
    auto bytes = to_bytes(c.head);
    auto k = detect_kind(bytes.data(), std::min<size_t>(bytes.size(), 512));
    EXPECT_EQ(k.has_value(), c.kind.has_value()) << c.what;
    // EXPECT_EQ does not stop the test, so after a mismatch one of the two may be empty. Both are
    // checked before they are dereferenced.
    if (k && c.kind) {
      EXPECT_EQ(*k, *c.kind) << c.what << ": " << archive_kind_name(*k);
    }
  }
  // Inside a compressed stream, zeros are data, not an empty tar.
  std::vector<uint8_t> zeros(512, 0);
  EXPECT_TRUE(is_tar_head(zeros.data(), zeros.size(), true));
  EXPECT_FALSE(is_tar_head(zeros.data(), zeros.size(), false));
  auto old = to_bytes(old_tar);
  // Passing false rules out the block of zeros but not old tars: a header without the magic is
  // still taken on its checksum.
  EXPECT_TRUE(is_tar_head(old.data(), old.size(), false));
}

// An end record: entries, directory size and offset, comment length.
std::string end_record(uint16_t entries, uint32_t cd_size, uint32_t cd_offset, uint16_t comment = 0,
                       uint16_t disk = 0) {
  // The signature reads PK 05 06 in the file. With its fixed fields the record is 22 bytes long,
  // so the case cut to 21 bytes lacks just the last one.
  std::string s = le32(0x06054b50u);
  auto put16 = [&](uint16_t v) { s += char(v & 0xFF), s += char(v >> 8); };
  // The format has two disk numbers (this disk, and the one where the directory starts) and two
  // entry counts (on this disk, and in total). Each pair gets the same value here.
  put16(disk), put16(disk), put16(entries), put16(entries);
  s += le32(cd_size) + le32(cd_offset);
  // Writes the length alone. The caller appends the comment text itself, which lets a case claim 6
  // bytes and supply 5.
  put16(comment);
  return s;
}

TEST(DetectKind, ZipEndRecordInTheTail) {
  // The limits are tested from both sides: a directory of 50 bytes fits in the 100 in front of the
  // record and one of 101 does not, and a 5-byte comment is accepted where a claim of 6 runs past
  // the data. In the first case the directory ends at 30 + 150 = 180, short of the record at 200,
  // and is still accepted.
  struct Case {
    const char* what;
    std::string data;
    bool zip;
  } cases[] = {
      {"directory in front of the record", std::string(200, 'x') + end_record(2, 150, 30), true},
      {"empty archive", end_record(0, 0, 0), true},
      {"record with its comment", std::string(100, 'x') + end_record(1, 50, 0, 5) + "hello", true},
      {"comment longer than the data left", std::string(100, 'x') + end_record(1, 50, 0, 6) + "hello", false},
      {"directory larger than what precedes", std::string(100, 'x') + end_record(1, 101, 0), false},
      {"a volume of a spanned set", std::string(100, 'x') + end_record(1, 50, 0, 0, 2), false},
      {"no record", std::string(300, 'x'), false},
      {"a record cut short", std::string(100, 'x') + end_record(1, 50, 0).substr(0, 21), false},
  };
  for (const auto& c : cases) {
    auto bytes = to_bytes(c.data);
    // The last argument is the size of the whole file. Here the buffer is the whole file, so both
    // sizes are equal.
    EXPECT_EQ(zip_end_in_tail(bytes.data(), bytes.size(), bytes.size()), c.zip) << c.what;
  }
  // The tail of a longer file: offsets count from the file's start.
  auto tail = to_bytes(end_record(1, 150, 0));
  // The 22-byte record ends the file, so in a file of 1000 bytes it starts at 978 and a directory
  // of 150 bytes fits in front of it. In a file of 100 it starts at 78, and the same directory
  // can't fit.
  EXPECT_TRUE(zip_end_in_tail(tail.data(), tail.size(), 1000));
  EXPECT_FALSE(zip_end_in_tail(tail.data(), tail.size(), 100));
}

// The tree a tool-made archive must give: relative name and content.
using Tree = std::map<std::string, std::string>;

// Folders are left out, so an archive's folder entries are not compared. The iterator throws if
// root does not exist, so even an empty archive must have created its output folder before this is
// called.
Tree tree_of(const fs::path& root) {
  Tree t;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
    if (it->is_regular_file()) {
      auto data = test::read_file(it->path());
      t[fs::relative(it->path(), root).generic_string()] = std::string(data.begin(), data.end());
    }
  return t;
}

Options overwrite_options() {
  Options o;
  o.conflict = ConflictPolicy::overwrite();
  o.threads = 2;
  return o;
}

// The tool tests pack exactly "d c.txt" and one of them expects 3 files. A new file under d
// changes that count, and a new one beside d would not be packed at all, so the trees would
// differ.
void make_source(const fs::path& src) {
  test::write_file(src / "d/a.txt", std::string("alpha\n"));
  test::write_file(src / "d/sub/b.bin", test::make_data(5000, 7, false));
  test::write_file(src / "c.txt", std::string(70000, 'c'));
}

std::string gzip_of(const std::string& data) {
  z_stream z{};
  // Adding 16 to the 15 window bits asks zlib for a gzip header and trailer instead of its own
  // wrapper.
  EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound needs the initialised stream to know the settings. With room for the worst case,
  // one deflate call with Z_FINISH can reach Z_STREAM_END and no loop is needed.
  std::string out(deflateBound(&z, uLong(data.size())) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = uInt(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = uInt(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string zstd_of(const std::string& data) {
  std::string out(ZSTD_compressBound(data.size()), '\0');
  // The returned value is either the compressed length or an error code in the same type, so it is
  // tested before being used as a size.
  size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3);
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(n);
  return out;
}

TEST(DetectKind, HandMadeArchivesEndToEnd) {
  TempDir dir;
  // Type '\0' is the old way to mark a regular file and '5' marks a folder. Neither header has the
  // magic.
  const std::string v7 = test::tar_header("old/", '5', test::tar_size(0), "", kNoMagic) +
                         test::tar_header("old/a.txt", '\0', test::tar_size(5), "", kNoMagic) +
                         test::tar_padded("hello") + test::kTarEnd;
  const Tree v7_tree{{"old/a.txt", "hello"}};
  const std::string ustar = test::tar_file("u.txt", "ustar data") + test::kTarEnd;
  // The names matter as well as the data. A stream that holds no tar becomes one file named after
  // the archive without its last extension, so skip-twice.txt.zst gives skip-twice.txt and
  // zeros.gz gives zeros.
  struct Case {
    const char* name;
    std::string data;
    Tree tree;
  } cases[] = {
      {"v7.tar", v7, v7_tree},
      {"v7.tar.gz", gzip_of(v7), v7_tree},
      {"v7.tar.zst", zstd_of(v7), v7_tree},
      {"zeros.tar", std::string(10240, '\0'), Tree{}},
      {"skip.tar.zst", skippable("meta") + zstd_of(ustar), Tree{{"u.txt", "ustar data"}}},
      {"skip-twice.txt.zst", skippable("") + skippable("x", 3) + zstd_of("text"), Tree{{"skip-twice.txt", "text"}}},
      {"zeros.gz", gzip_of(std::string(1024, '\0')), Tree{{"zeros", std::string(1024, '\0')}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::write_file(dir / c.name, c.data);
    auto out = dir / (std::string("out-") + c.name);
    auto r = extract_archive(dir / c.name, out, overwrite_options());
    // Stops at the first failure, since tree_of throws if the output folder was never made.
    ASSERT_TRUE(r.ok()) << format_core_error(r.error());
    EXPECT_EQ(tree_of(out), c.tree);
  }
}

TEST(DetectKind, ZerosAreAnEmptyTarOnlyWhenNothingElseFollows) {
  TempDir dir;
  std::string one_bit(1024, '\0');
  // Byte 700 lies in the second block (512 to 1023), so the first 512 bytes are all zero and a
  // look at the head alone would take this for an empty tar.
  one_bit[700] = 1;
  // A run of zeros counts as a tar when it is made of whole 512-byte blocks, is at most
  // kEmptyTarMaxSize long and has nothing else after it. The last case shows that an end record
  // behind zeros still makes the file a ZIP.
  struct Case {
    const char* what;
    std::string data;
    std::optional<ArchiveKind> kind;
  } cases[] = {
      {"one record of zeros", std::string(10240, '\0'), ArchiveKind::Tar},
      {"one block", std::string(512, '\0'), ArchiveKind::Tar},
      {"the largest run taken", std::string(kEmptyTarMaxSize, '\0'), ArchiveKind::Tar},
      {"one block more", std::string(kEmptyTarMaxSize + 512, '\0'), std::nullopt},
      {"zeros, not whole blocks", std::string(1000, '\0'), std::nullopt},
      {"a set bit in the second block", one_bit, std::nullopt},
      {"zeros, then text", std::string(1024, '\0') + "text", std::nullopt},
      {"zero padding in front of a ZIP end record", std::string(4096, '\0') + end_record(0, 0, 0), ArchiveKind::Zip},
  };
  for (const auto& c : cases) {
    // Each case reuses one name without an extension, so the name gives no hint of the kind.
    test::write_file(dir / "z", c.data);
    auto in = open_input(dir / "z", overwrite_options());
    EXPECT_EQ(in.ok(), c.kind.has_value()) << c.what;
    if (in.ok() && c.kind) {
      EXPECT_EQ(in.value().kind, *c.kind) << c.what;
    }
    if (!in.ok()) {
      EXPECT_EQ(in.error().kind(), CoreErrorKind::UnknownFormat) << c.what;
    }
  }
}

TEST(DetectKind, OldTarsFromTheToolPlainAndCompressed) {
  QV_REQUIRE_TOOLS("tar", "gzip", "bzip2", "xz", "zstd");
  TempDir dir;
  make_source(dir / "src");
  const Tree want = tree_of(dir / "src");
  struct Case {
    const char* name;
    const char* command;  // run in src, writes ../<name>
  } cases[] = {
      {"v7.tar", "tar --format=v7 -cf ../v7.tar d c.txt"},
      {"v7.tar.gz", "tar --format=v7 -cf - d c.txt | gzip > ../v7.tar.gz"},
      {"v7.tar.bz2", "tar --format=v7 -cf - d c.txt | bzip2 > ../v7.tar.bz2"},
      {"v7.tar.xz", "tar --format=v7 -cf - d c.txt | xz > ../v7.tar.xz"},
      {"v7.tar.zst", "tar --format=v7 -cf - d c.txt | zstd -q > ../v7.tar.zst"},
      {"gnu.tar", "tar --format=gnu -cf ../gnu.tar d c.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(test::run_shell(c.command, dir / "src"), 0);
    auto out = dir / (std::string("out-") + c.name);
    auto r = extract_archive(dir / c.name, out, overwrite_options());
    ASSERT_TRUE(r.ok()) << format_core_error(r.error());
    EXPECT_EQ(tree_of(out), want);
    // Counts the three regular files; the entries for d and d/sub are not included.
    EXPECT_EQ(r.value().files, 3u);
  }
}

TEST(DetectKind, ZeroBlocksAreAnEmptyTarOnlyOutsideAStream) {
  QV_REQUIRE_TOOLS("tar", "gzip");
  TempDir dir;
  // -T /dev/null gives tar an empty list of names, so it writes nothing but zero blocks. gzip
  // needs -k because the plain archive is extracted too.
  ASSERT_EQ(test::run_shell("tar -cf empty.tar -T /dev/null && gzip -k empty.tar", dir.path()), 0);
  ASSERT_EQ(fs::file_size(dir / "empty.tar"), 10240u);
  auto r = extract_archive(dir / "empty.tar", dir / "out", overwrite_options());
  ASSERT_TRUE(r.ok()) << format_core_error(r.error());
  EXPECT_EQ(r.value().files, 0u);
  EXPECT_TRUE(tree_of(dir / "out").empty());
  // Compressed, the zeros are kept as the stream's one file.
  auto z = extract_archive(dir / "empty.tar.gz", dir / "outz", overwrite_options());
  ASSERT_TRUE(z.ok()) << format_core_error(z.error());
  EXPECT_EQ(tree_of(dir / "outz"), (Tree{{"empty.tar", std::string(10240, '\0')}}));
  // An empty file stays unknown.
  test::write_file(dir / "nothing", std::string());
  auto e = extract_archive(dir / "nothing", dir / "oute", overwrite_options());
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().kind(), CoreErrorKind::UnknownFormat);
}

TEST(DetectKind, ZstdStreamsThatBeginWithASkippableFrame) {
  QV_REQUIRE_TOOLS("tar", "zstd");
  TempDir dir;
  make_source(dir / "src");
  // The commands run in src but write to its parent, which keeps the results out of the tree that
  // is compared later.
  ASSERT_EQ(test::run_shell("tar -cf - d c.txt | zstd -q > ../t.zst && printf 'plain text\\n' | zstd -q > ../p.zst",
                            dir / "src"),
            0);
  // In the second case 4008 + 8 = 4016 bytes come before the real frame, far beyond a 512-byte
  // head, so the kind has to be settled from the skippable frame.
  struct Case {
    const char* name;
    const char* source;
    std::string before;
  } cases[] = {
      {"t1.tar.zst", "t.zst", skippable("user data")},
      {"t2.tar.zst", "t.zst", skippable(std::string(4000, 's'), 7) + skippable("")},
      {"p1.txt.zst", "p.zst", skippable("meta")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto frame = test::read_file(dir / c.source);
    // Zstandard allows frames to follow one another, so putting bytes in front of the tool's
    // output still gives a valid stream.
    test::write_file(dir / c.name, c.before + std::string(frame.begin(), frame.end()));
    auto out = dir / (std::string("out-") + c.name);
    auto r = extract_archive(dir / c.name, out, overwrite_options());
    ASSERT_TRUE(r.ok()) << format_core_error(r.error());
    if (std::string(c.source) == "t.zst") {
      EXPECT_EQ(tree_of(out), tree_of(dir / "src"));
    } else {
      EXPECT_EQ(tree_of(out), (Tree{{"p1.txt", "plain text\n"}}));
    }
  }
}

}  // namespace
}  // namespace quelva
