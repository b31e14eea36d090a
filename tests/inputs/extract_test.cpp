// extract_archive end to end for tar archives and single compressed streams:
// fixtures made at test time with tar, gzip, xz, zstd, bzip2 and python's
// tarfile, extracted and tested through the engine entry.
#include "core/lib.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <map>

#include "core/os/os.h"
#include "tests/inputs/tar_fixture.h"
#include "tests/support/test_support.h"

namespace quelva {
namespace {

using test::generic_utf8;
using test::run_shell;
using test::sh_quote;
using test::TempDir;

// relative path -> file content, "<dir>" for folders, "<link>" for links.
std::map<std::string, std::string> tree_of(const fs::path& root) {
  std::map<std::string, std::string> out;
  // A destination that was never created counts as an empty tree, where the iterator would throw.
  if (!fs::exists(root)) return out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = generic_utf8(fs::relative(it->path(), root));
    // Links are tested first because is_directory follows them: a link to a folder would otherwise
    // be listed as "<dir>".
    if (it->is_symlink())
      out[rel] = "<link>";
    else if (it->is_directory())
      out[rel] = "<dir>";
    else
      out[rel] = test::read_text(it->path());
  }
  return out;
}

// Takes the options by value and sets the conflict policy and thread count over whatever the
// caller passed, so a test can write into the same folder twice. Without a dest the archive is
// tested and nothing is written.
CoreResult<Summary> extract(const fs::path& archive, const std::optional<fs::path>& dest, Options options = {}) {
  options.conflict = ConflictPolicy::overwrite();
  options.threads = 4;
  return extract_archive(archive, dest, options);
}

// A source tree of a few folders, text and binary files, one empty file.
void make_source(const fs::path& src) {
  // Four files of 6, 0, 300000 and 2000000 bytes. The expected counts and byte totals in the tests
  // below rest on these sizes.
  test::write_file(src / "a.txt", "alpha\n");
  test::write_file(src / "empty", "");
  test::write_file(src / "sub" / "b.bin", test::make_data(300000, 1, false));
  test::write_file(src / "sub" / "deeper" / "c.txt", test::make_data(2'000'000, 2, true));
  // Holds no file, so it reaches the output only if the archive's own folder entry is honoured.
  fs::create_directories(src / "emptydir");
}

// gzip of `data` made with zlib, so no tool is needed.
std::string gzip_of(const std::string& data) {
  z_stream z{};
  // The extra 16 selects the gzip wrapper around a window of the largest size.
  deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // Sized for the worst case, so a single deflate call can finish the stream.
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

TEST(ExtractArchive, HandMadeTarGzOnEveryPlatform) {
  TempDir dir;
  // top/sub has no entry of its own and must be made as the parent of b.txt. It is therefore in
  // the expected tree but not in the count of folders, which is 1 for "top/". The symbolic and the
  // hard link are the 2 skipped entries.
  std::string tar = test::tar_header("top/", '5', test::tar_size(0)) + test::tar_file("top/a.txt", "alpha") +
                    test::tar_file("top/sub/b.txt", std::string(100000, 'b')) +
                    test::tar_header("top/link", '2', test::tar_size(0), "a.txt") +
                    test::tar_header("top/hard", '1', test::tar_size(0), "top/a.txt") + test::kTarEnd;
  test::write_file(dir / "t.tar.gz", gzip_of(tar));
  auto summary = extract(dir / "t.tar.gz", dir / "out");
  ASSERT_TRUE(summary.ok()) << format_core_error(summary.error());
  std::map<std::string, std::string> expected = {
      {"top", "<dir>"}, {"top/a.txt", "alpha"}, {"top/sub", "<dir>"}, {"top/sub/b.txt", std::string(100000, 'b')}};
  EXPECT_EQ(tree_of(dir / "out"), expected);
  EXPECT_EQ(summary->files, 2u);
  EXPECT_EQ(summary->dirs, 1u);
  EXPECT_EQ(summary->skipped, 2u);
  auto info = os::stat(dir / "out" / "top" / "a.txt", true);
  ASSERT_TRUE(info.ok());
  // File times count 100 ns ticks, so the Unix time in seconds is multiplied by 10,000,000 and
  // then moved by the offset between the two epochs.
  EXPECT_EQ(info->mtime.value, 1700000000ull * 10'000'000 + os::kFileTimeUnixEpoch);

  // Unsafe names are refused on every platform.
  test::write_file(dir / "bad.tar", test::tar_file("../evil.txt", "evil") + test::kTarEnd);
  // The destination is one level deeper than needed, so a "../" that got through would land in
  // out2, inside the temporary folder, where the check below looks for it.
  auto bad = extract(dir / "bad.tar", dir / "out2" / "inner");
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().is(CoreErrorKind::UnsafePath));
  EXPECT_FALSE(fs::exists(dir / "out2" / "evil.txt"));

  // Split into numbered parts, the same archive extracts the same.
  std::string gz = gzip_of(tar);
  // The parts hold bytes 0 to 99, 100 to 149 and the rest. The run is started from the last one,
  // so it has to find its way back to the first. substr(150) throws if the gzip data is shorter
  // than that.
  test::write_file(dir / "p.tgz.001", gz.substr(0, 100));
  test::write_file(dir / "p.tgz.002", gz.substr(100, 50));
  test::write_file(dir / "p.tgz.003", gz.substr(150));
  auto parts = extract(dir / "p.tgz.003", dir / "out3");
  ASSERT_TRUE(parts.ok()) << format_core_error(parts.error());
  EXPECT_EQ(tree_of(dir / "out3"), expected);
}

TEST(ExtractArchive, TarInEveryWrapperAndDialect) {
  QV_REQUIRE_TOOLS("tar", "gzip", "xz", "zstd", "bzip2");
  TempDir dir;
  make_source(dir / "src");
  // Read once before packing; each wrapper and dialect must give this same tree, empty folder
  // included.
  const auto expected = tree_of(dir / "src");
  struct Case {
    const char* name;
    const char* make;
  } cases[] = {
      {"gnu.tar", "tar --format=gnu -C src -cf gnu.tar ."},
      {"pax.tar", "tar --format=pax -C src -cf pax.tar ."},
      {"ustar.tar", "tar --format=ustar -C src -cf ustar.tar ."},
      {"t.tar.gz", "tar -C src -cf - . | gzip -c > t.tar.gz"},
      {"t.tar.xz", "tar -C src -cf - . | xz -T0 -c > t.tar.xz"},
      {"t.tar.zst", "tar -C src -cf - . | zstd -q -c > t.tar.zst"},
      {"t.tar.bz2", "tar -C src -cf - . | bzip2 -c > t.tar.bz2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(run_shell(c.make, dir.path()), 0);
    fs::path out = dir / (std::string("out-") + c.name);
    auto summary = extract(dir / c.name, out);
    ASSERT_TRUE(summary.ok()) << format_core_error(summary.error());
    EXPECT_EQ(tree_of(out), expected);
    EXPECT_EQ(summary->files, 4u);
    // 6 bytes of a.txt, 300000 of b.bin and 2000000 of c.txt; the empty file adds to the file
    // count but not to this sum.
    EXPECT_EQ(summary->bytes, 6u + 300000 + 2'000'000);
    EXPECT_EQ(summary->skipped, 0u);
    // A test run decodes the same and counts the same files, creating nothing.
    auto tested = extract(dir / c.name, std::nullopt);
    ASSERT_TRUE(tested.ok()) << format_core_error(tested.error());
    EXPECT_EQ(tested->files, summary->files);
    EXPECT_EQ(tested->bytes, summary->bytes);
    EXPECT_EQ(tested->dirs, summary->dirs);
  }
}

// A plain tar file is read through a mapping (QUELVA_NO_TAR_MAP: through
// read calls); both give the same tree, and a cut copy the same error.
TEST(ExtractArchive, PlainTarMappedOrReadGivesTheSame) {
  QV_REQUIRE_TOOLS("tar");
  TempDir dir;
  make_source(dir / "src");
  // The 120-character name does not fit the 100-byte name field of a tar header, and with no slash
  // inside it can't be split, so each dialect must use its own long-name extension. At 9 MiB the
  // file also exceeds the 8 MiB size tested in EntriesAroundTheWholeFileLimit.
  test::write_file(dir / "src" / "big" / std::string(120, 'n'), test::make_data(9u << 20, 5, false));
  // Entries that end at various places of the 1 MiB pieces the input is
  // read in: some are lent whole, some span two pieces.
  for (int i = 0; i < 5; i++)
    test::write_file(dir / "src" / "mid" / ("m" + std::to_string(i)), test::make_data(400000 + i * 77777, 10 + i, i % 2));
  const auto expected = tree_of(dir / "src");
  ASSERT_EQ(run_shell("tar --format=gnu -C src -cf gnu.tar . && tar --format=pax -C src -cf pax.tar .", dir.path()), 0);
  const std::string whole = test::read_text(dir / "pax.tar");
  // A tar is made of 512-byte blocks, and GNU tar pads it to records of 10240, so half its size is
  // a block boundary. The extra 100 bytes put the cut inside a block.
  test::write_file(dir / "cut.tar", whole.substr(0, whole.size() / 2 + 100));
  for (const char* name : {"gnu.tar", "pax.tar", "cut.tar"}) {
    // Filled for the cut archive alone. For the whole ones both stay empty and the comparison
    // after the loop holds trivially; there the tree check does the work.
    std::optional<std::string> results[2];
    for (int mapped = 0; mapped < 2; mapped++) {
      SCOPED_TRACE(std::string(name) + (mapped ? " mapped" : " read"));
      // Turn 0 sets the variable and so goes through read calls; turn 1 goes through the mapping.
      test::ScopedEnv off("QUELVA_NO_TAR_MAP", mapped ? std::nullopt : std::optional<std::string>("1"));
      const fs::path out = dir / (std::string("out-") + name);
      // Both turns use the same folder. Files left by the first would hide ones the second failed
      // to write.
      fs::remove_all(out);
      auto summary = extract(dir / name, out);
      if (std::string(name) == "cut.tar") {
        ASSERT_FALSE(summary.ok()) << "a cut tar extracted cleanly";
        results[mapped] = format_core_error(summary.error());
        continue;
      }
      ASSERT_TRUE(summary.ok()) << format_core_error(summary.error());
      EXPECT_EQ(tree_of(out), expected);
    }
    EXPECT_EQ(results[0], results[1]);
  }
}

TEST(ExtractArchive, SplitPartsOfACompressedTar) {
  QV_REQUIRE_TOOLS("tar", "xz", "split");
  TempDir dir;
  make_source(dir / "src");
  // Splits the stream into parts of 200000 bytes with three-digit suffixes that start at 001,
  // where split would otherwise begin at 000.
  ASSERT_EQ(run_shell("tar -C src -cf - . | xz -c > t.tar.xz && split -b 200000 -d -a 3 --numeric-suffixes=1 "
                      "t.tar.xz t.tar.xz.",
                      dir.path()),
            0);
  // Makes sure there is a part on each side of .002, from which the extraction is started.
  ASSERT_TRUE(fs::exists(dir / "t.tar.xz.003"));
  auto summary = extract(dir / "t.tar.xz.002", dir / "out");
  ASSERT_TRUE(summary.ok()) << format_core_error(summary.error());
  EXPECT_EQ(tree_of(dir / "out"), tree_of(dir / "src"));
}

// python's tarfile writes entries no file system needs to hold.
const char* kSpecialTar = R"PY(
import io, tarfile, sys
t = tarfile.open(sys.argv[1], 'w', format=tarfile.PAX_FORMAT)
def add(name, type, data=b'', link=''):
    i = tarfile.TarInfo(name); i.type = type; i.linkname = link; i.size = len(data); i.mtime = 1700000000
    t.addfile(i, io.BytesIO(data) if data else None)
add('file.txt', tarfile.REGTYPE, b'regular data')
add('link', tarfile.SYMTYPE, link='target-file')
add('hard', tarfile.LNKTYPE, link='file.txt')
add('fifo', tarfile.FIFOTYPE)
add('chr', tarfile.CHRTYPE)
add('blk', tarfile.BLKTYPE)
t.close()
)PY";

TEST(ExtractArchive, LinksAndSpecialEntriesAreNeverCreated) {
  QV_REQUIRE_TOOLS("python3");
  TempDir dir;
  test::write_file(dir / "make.py", kSpecialTar);
  ASSERT_EQ(run_shell("python3 make.py special.tar", dir.path()), 0);
  auto summary = extract(dir / "special.tar", dir / "out");
  ASSERT_TRUE(summary.ok()) << format_core_error(summary.error());
  EXPECT_EQ(summary->files, 1u);
  // The symbolic link, the hard link, the fifo and the two device entries.
  EXPECT_EQ(summary->skipped, 5u);
  std::map<std::string, std::string> only_file = {{"file.txt", "regular data"}};
  EXPECT_EQ(tree_of(dir / "out"), only_file);
  auto info = os::stat(dir / "out" / "file.txt", true);
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->mtime.value, 1700000000ull * 10'000'000 + os::kFileTimeUnixEpoch);

  // A test run counts the link as a file the length of its target.
  auto tested = extract(dir / "special.tar", std::nullopt);
  ASSERT_TRUE(tested.ok());
  EXPECT_EQ(tested->files, 2u);
  // 12 bytes of "regular data" and the 11 characters of "target-file". With the symbolic link
  // counted as a file, the skipped entries drop from 5 to 4.
  EXPECT_EQ(tested->bytes, 12u + 11u);
  EXPECT_EQ(tested->skipped, 4u);
}

TEST(ExtractArchive, UnsafeNamesAreRefused) {
  QV_REQUIRE_TOOLS("python3");
  TempDir dir;
  // The first climbs straight out, the second goes down one folder and up two, so it also ends one
  // level above the destination, and the third is a Windows path relative to a drive.
  for (const char* name : {"../evil.txt", "a/../../evil.txt", "c:evil.txt"}) {
    SCOPED_TRACE(name);
    test::write_file(dir / "make.py", std::string("import io, tarfile\n"
                                                  "t = tarfile.open('bad.tar', 'w')\n"
                                                  "i = tarfile.TarInfo('") +
                                          name + "'); i.size = 4\n"
                                                 "t.addfile(i, io.BytesIO(b'evil'))\nt.close()\n");
    ASSERT_EQ(run_shell("python3 make.py", dir.path()), 0);
    // From out/inner one step up is out, so both climbing names would write out/evil.txt. The
    // parent of out is checked as well.
    auto summary = extract(dir / "bad.tar", dir / "out" / "inner");
    ASSERT_FALSE(summary.ok());
    EXPECT_TRUE(summary.error().is(CoreErrorKind::UnsafePath)) << format_core_error(summary.error());
    EXPECT_FALSE(fs::exists(dir / "out" / "evil.txt"));
    EXPECT_FALSE(fs::exists(dir / "evil.txt"));
  }
}

TEST(ExtractArchive, EntriesAroundTheWholeFileLimit) {
  QV_REQUIRE_TOOLS("tar", "zstd");
  TempDir dir;
  // One file of exactly 8 MiB and one a single byte longer, so that both sides of the limit are
  // extracted and compared in full.
  auto exact = test::make_data(8u << 20, 3, false);
  auto over = test::make_data((8u << 20) + 1, 4, false);
  test::write_file(dir / "src" / "exact", exact);
  test::write_file(dir / "src" / "over", over);
  ASSERT_EQ(run_shell("tar -C src -cf - . | zstd -q -1 -c > big.tar.zst", dir.path()), 0);
  auto summary = extract(dir / "big.tar.zst", dir / "out");
  ASSERT_TRUE(summary.ok()) << format_core_error(summary.error());
  EXPECT_TRUE(test::read_file(dir / "out" / "exact") == exact);
  EXPECT_TRUE(test::read_file(dir / "out" / "over") == over);
  EXPECT_EQ(summary->bytes, (16u << 20) + 1);
}

TEST(ExtractArchive, SingleStreamBecomesOneFile) {
  QV_REQUIRE_TOOLS("gzip", "bzip2");
  TempDir dir;
  test::write_file(dir / "notes.txt", "just some text, no tar here\n");
  // touch runs after gzip has written the file, or the write would reset the time. The old fixed
  // date keeps the output from matching just because both files are new.
  ASSERT_EQ(run_shell("gzip -c notes.txt > notes.txt.gz && touch -d '2020-01-02 03:04:05 UTC' notes.txt.gz && "
                      "bzip2 -c notes.txt > noext",
                      dir.path()),
            0);
  auto summary = extract(dir / "notes.txt.gz", dir / "out");
  ASSERT_TRUE(summary.ok()) << format_core_error(summary.error());
  EXPECT_EQ(summary->files, 1u);
  EXPECT_EQ(test::read_text(dir / "out" / "notes.txt"), "just some text, no tar here\n");
  auto archive_time = os::stat(dir / "notes.txt.gz", true);
  auto out_time = os::stat(dir / "out" / "notes.txt", true);
  ASSERT_TRUE(archive_time.ok() && out_time.ok());
  // The output takes the time of the archive file itself, the 2020 date set by touch, and not the
  // time of the extraction.
  EXPECT_EQ(out_time->mtime.value, archive_time->mtime.value);

  auto noext = extract(dir / "noext", dir / "out2");
  ASSERT_TRUE(noext.ok());
  // With no extension to remove, the output would have the archive's own name, so ".out" is added.
  EXPECT_TRUE(fs::exists(dir / "out2" / "noext.out"));

  auto tested = extract(dir / "notes.txt.gz", std::nullopt);
  ASSERT_TRUE(tested.ok());
  EXPECT_EQ(tested->files, 1u);
  // The length of the text line with its newline.
  EXPECT_EQ(tested->bytes, 28u);
}

TEST(ExtractArchive, DamagedStreamsFailWithTheArchiveNamed) {
  QV_REQUIRE_TOOLS("tar", "gzip", "xz", "zstd", "bzip2");
  TempDir dir;
  make_source(dir / "src");
  // Each entry gets " -c" appended, so it must be a command that accepts that option and writes to
  // standard output.
  for (const char* comp : {"gzip", "xz", "zstd -q", "bzip2"}) {
    SCOPED_TRACE(comp);
    ASSERT_EQ(run_shell(std::string("tar -C src -cf - . | ") + comp + " -c > t.bin", dir.path()), 0);
    std::string whole = test::read_text(dir / "t.bin");
    // The compressed stream loses its last third, so it ends without its closing data whatever the
    // compressor.
    test::write_file(dir / "cut.bin", whole.substr(0, whole.size() * 2 / 3));
    auto summary = extract(dir / "cut.bin", dir / "out");
    ASSERT_FALSE(summary.ok()) << "a cut archive extracted as a success";
  }
  // Plain tar cut inside an entry's data.
  ASSERT_EQ(run_shell("tar -C src -cf t.tar .", dir.path()), 0);
  std::string tar = test::read_text(dir / "t.tar");
  // c.txt makes up 2000000 of the roughly 2300000 bytes, so the middle of the archive falls in its
  // data whichever order tar stored the files in.
  test::write_file(dir / "cut.tar", tar.substr(0, tar.size() / 2 + 100));
  auto cut = extract(dir / "cut.tar", dir / "out");
  ASSERT_FALSE(cut.ok());
  // The test run writes nothing, so it has to notice the cut from reading alone.
  auto tested = extract(dir / "cut.tar", std::nullopt);
  ASSERT_FALSE(tested.ok());
}

TEST(ExtractArchive, OutputFolderUnderAFileFailsFirst) {
  QV_REQUIRE_TOOLS("tar");
  TempDir dir;
  make_source(dir / "src");
  ASSERT_EQ(run_shell("tar -C src -cf t.tar .", dir.path()), 0);
  // A regular file can't hold a folder, so creating afile/out must fail.
  test::write_file(dir / "afile", "x");
  auto summary = extract(dir / "t.tar", dir / "afile" / "out");
  ASSERT_FALSE(summary.ok());
  EXPECT_TRUE(summary.error().is(CoreErrorKind::Io));
  // The error names the output folder and not the archive, so the user learns which path could not
  // be made.
  EXPECT_EQ(summary.error().path(), dir / "afile" / "out");
}

TEST(ExtractArchive, SelectionLimitsTheRunAndCountsNothingElse) {
  QV_REQUIRE_TOOLS("tar", "gzip");
  TempDir dir;
  make_source(dir / "src");
  ASSERT_EQ(run_shell("tar -C src -czf t.tgz a.txt sub", dir.path()), 0);
  Options options;
  // Names a folder, which selects what lies below it: c.txt with its 2000000 bytes is the one file
  // extracted and counted.
  options.selection = Selection{{"sub/deeper"}, ""};
  auto summary = extract(dir / "t.tgz", dir / "out", options);
  ASSERT_TRUE(summary.ok()) << format_core_error(summary.error());
  EXPECT_EQ(summary->files, 1u);
  EXPECT_EQ(summary->bytes, 2'000'000u);
  EXPECT_FALSE(fs::exists(dir / "out" / "a.txt"));
  EXPECT_TRUE(fs::exists(dir / "out" / "sub" / "deeper" / "c.txt"));
}

TEST(ExtractArchive, ZipArchivesAndTheirNumberedPartsGoToTheZipDriver) {
  QV_REQUIRE_TOOLS("zip", "split");
  TempDir dir;
  make_source(dir / "src");
  // zip runs inside src so that entry names are relative to it. The parts are plain cuts of the
  // finished archive, not zip's own split format, and have to be joined before the directory at
  // the end can be used.
  ASSERT_EQ(run_shell("cd src && zip -q -r ../a.zip . && cd .. && split -b 300000 -d -a 3 --numeric-suffixes=1 "
                      "a.zip parts.zip.",
                      dir.path()),
            0);
  for (const char* name : {"a.zip", "parts.zip.002"}) {
    SCOPED_TRACE(name);
    fs::path out = dir / (std::string("out-") + name);
    auto summary = extract(dir / name, out);
    ASSERT_TRUE(summary.ok()) << format_core_error(summary.error());
    EXPECT_EQ(tree_of(out), tree_of(dir / "src"));
  }
}

TEST(ExtractArchive, ACancelledRunReturnsCancelled) {
  QV_REQUIRE_TOOLS("tar");
  TempDir dir;
  make_source(dir / "src");
  ASSERT_EQ(run_shell("tar -C src -cf t.tar .", dir.path()), 0);
  Options options;
  options.progress = std::make_shared<JobProgress>();
  // Set before the run starts, so the outcome does not depend on how fast the extraction is.
  options.progress->cancel = true;
  auto summary = extract(dir / "t.tar", dir / "out", options);
  ASSERT_FALSE(summary.ok());
  EXPECT_TRUE(summary.error().is(CoreErrorKind::Cancelled));
}

}  // namespace
}  // namespace quelva
