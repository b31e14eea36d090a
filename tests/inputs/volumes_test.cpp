// Archive inputs: kind detection, numbered parts, byte sources, RAR volume
// names and the volume resolver.
#include "core/volumes.h"

#include <gtest/gtest.h>

#include <cstring>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "core/rar5/header.h"
#include "tests/support/test_support.h"

namespace quelva {
namespace {

using test::TempDir;
using test::write_file;

// Checks how an archive on disk becomes a readable input: its leading bytes decide the kind, and
// its name decides whether it belongs to a set. Tests write small files into a TempDir and call
// open_input, which steps back to the first part or volume and joins numbered parts into a
// VolumeSet. When a part is absent, the search state inside Options carries found folders and
// refused parts from one lookup to the next, so tests that need a fresh search make new Options.
// The last groups cover how a failure is explained from that state and the disk, and the RAR 5
// header reader.
std::vector<uint8_t> bytes(std::initializer_list<int> v) {
  std::vector<uint8_t> out;
  for (int b : v) out.push_back(static_cast<uint8_t>(b));
  return out;
}

std::optional<ArchiveKind> kind_of(const std::vector<uint8_t>& head) { return detect_kind(head.data(), head.size()); }

TEST(DetectKind, SignaturesInOrder) {
  // The tar magic sits at offset 257, so 257 + 5 = 262 bytes is the shortest head that shows it.
  // The table also tries the first 261 bytes, which must give no kind.
  std::vector<uint8_t> tar(262, 0);
  std::memcpy(tar.data() + 257, "ustar", 5);
  std::vector<uint8_t> zip_with_tar_magic = tar;
  // The head now carries a zip signature at the front and the tar magic at 257. The front must
  // win, since a zip's own content can hold any bytes at that offset.
  zip_with_tar_magic[0] = 0x50, zip_with_tar_magic[1] = 0x4B, zip_with_tar_magic[2] = 3, zip_with_tar_magic[3] = 4;

  // Truncated signatures, such as five of the RAR bytes or a lone 0x1F, must give no kind rather
  // than a guess or a read past the head.
  struct Case {
    std::vector<uint8_t> head;
    std::optional<ArchiveKind> kind;
  } cases[] = {
      {bytes({0x50, 0x4B, 0x03, 0x04}), ArchiveKind::Zip},
      {bytes({0x50, 0x4B, 0x05, 0x06}), ArchiveKind::Zip},
      {bytes({0x50, 0x4B, 0x07, 0x08}), ArchiveKind::Zip},
      {bytes({0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x00}), ArchiveKind::Rar},
      {bytes({0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x01, 0x00}), ArchiveKind::Rar},
      {bytes({0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C}), ArchiveKind::SevenZip},
      {bytes({0x1F, 0x8B}), ArchiveKind::Gzip},
      {bytes({0x28, 0xB5, 0x2F, 0xFD}), ArchiveKind::Zstd},
      {bytes({0x42, 0x5A, 0x68}), ArchiveKind::Bzip2},
      {bytes({0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x00}), ArchiveKind::Xz},
      {tar, ArchiveKind::Tar},
      {std::vector<uint8_t>(tar.begin(), tar.begin() + 261), std::nullopt},
      {zip_with_tar_magic, ArchiveKind::Zip},
      {bytes({0x1F}), std::nullopt},
      {bytes({}), std::nullopt},
      {bytes({0x52, 0x61, 0x72, 0x21, 0x1A}), std::nullopt},
      {bytes({0xFD, 0x37, 0x7A, 0x58, 0x5A}), std::nullopt},
  };
  for (const auto& c : cases) {
    auto k = kind_of(c.head);
    // Compared before the values, so that a wrong "no kind" is reported too; the block below then
    // runs only if both sides have one.
    EXPECT_EQ(k.has_value(), c.kind.has_value()) << "head of " << c.head.size() << " bytes";
    if (k && c.kind) {
      EXPECT_EQ(*k, *c.kind) << archive_kind_name(*k);
    }
  }
}

TEST(SingleStreamName, Table) {
  // Only the last extension goes, as in "a.b.c.zst". A name without one gets ".out", so that the
  // output differs from the input; the leading dot of ".bashrc" starts no extension, while the
  // bare dot of "report." is dropped. Folders are left out of the result.
  struct Case {
    const char* path;
    const char* name;
  } cases[] = {{"data.tar.gz", "data.tar"}, {"notes", "notes.out"},     {".bashrc", ".bashrc.out"},
               {"report.", "report"},       {"dir/x.gz", "x"},          {"a.b.c.zst", "a.b.c"}};
  for (const auto& c : cases) EXPECT_EQ(single_stream_name(c.path), c.name) << c.path;
}

TEST(OpenInput, KindComesFromBytesNotName) {
  TempDir dir;
  // The first two bytes are the gzip signature, in contradiction to the .zip name.
  write_file(dir / "looks.zip", std::string("\x1F\x8B", 2) + std::string(30, 'x'));
  write_file(dir / "empty.tar", std::string());
  write_file(dir / "one.gz", std::string("\x1F"));
  Options options;
  auto in = open_input(dir / "looks.zip", options);
  ASSERT_TRUE(in.ok()) << format_core_error(in.error());
  EXPECT_EQ(in->kind, ArchiveKind::Gzip);
  EXPECT_FALSE(in->volumes.has_value());
  EXPECT_EQ(in->path, dir / "looks.zip");
  // Both files open and read well but are too short for a signature, so the error concerns the
  // format and is not an I/O error, whatever the name promises.
  for (const char* name : {"empty.tar", "one.gz"}) {
    auto bad = open_input(dir / name, options);
    ASSERT_FALSE(bad.ok());
    EXPECT_TRUE(bad.error().is(CoreErrorKind::UnknownFormat)) << name;
  }
  auto missing = open_input(dir / "nope.tar", options);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().is(CoreErrorKind::Io));
  EXPECT_EQ(missing.error().path(), dir / "nope.tar");
}

// A pipe, a folder or a device given as the archive: a clear error at once,
// never a wait for a writer.
TEST(OpenInput, OnlyRegularFilesAreArchives) {
  TempDir dir;
  std::filesystem::create_directories(dir / "folder.zip");
  std::vector<fs::path> cases = {dir / "folder.zip"};
#ifndef _WIN32
  // Opening a pipe for reading normally blocks until some process opens it for writing. None does
  // here, so an open without a prior check of the file type would hang the test.
  ASSERT_EQ(::mkfifo((dir / "pipe.tar").c_str(), 0600), 0);
  cases.push_back(dir / "pipe.tar");
  // The null device reads as an empty file, which would otherwise pass for an unknown format.
  cases.push_back("/dev/null");
#endif
  for (const fs::path& p : cases) {
    auto in = open_input(p, Options{});
    ASSERT_FALSE(in.ok()) << p;
    EXPECT_TRUE(in.error().is(CoreErrorKind::Io)) << p;
    EXPECT_EQ(in.error().path(), p);
    // Tells the refusal by file type apart from other I/O errors such as a missing file.
    EXPECT_EQ(in.error().io().kind(), IoKind::InvalidInput) << format_core_error(in.error());
  }
}

// Writes `total` bytes of a tar-looking stream split into parts of `part` bytes.
std::string make_parts(const TempDir& dir, const std::string& stem, size_t total, size_t part, unsigned width = 3) {
  std::string all(total, '\0');
  // A running alphabet makes misplaced parts visible: with parts of 1000 bytes, the second begins
  // at 1000 % 26 = 12, an 'm', not at 'a' again.
  for (size_t i = 0; i < total; ++i) all[i] = static_cast<char>('a' + i % 26);
  // Gives the first part the gzip signature, so that open_input accepts the joined bytes under
  // whatever stem a test picks.
  std::memcpy(all.data(), "\x1F\x8B", 2);
  // Parts count from 1. The last is shorter when total is no multiple of part, as substr stops at
  // the end.
  for (size_t off = 0, n = 1; off < total; off += part, ++n) {
    std::string num = std::to_string(n);
    // Pads to the width, so part 2 becomes "002". The comparison keeps the unsigned subtraction
    // from wrapping for numbers longer than the width.
    num.insert(0, width > num.size() ? width - num.size() : 0, '0');
    write_file(dir / (stem + "." + num), all.substr(off, part));
  }
  return all;
}

TEST(NumberedParts, StartsAtPartOneWhicheverPartIsNamed) {
  TempDir dir;
  std::string all = make_parts(dir, "data.zip", 3000, 1000);
  Options options;
  auto in = open_input(dir / "data.zip.002", options);
  ASSERT_TRUE(in.ok()) << format_core_error(in.error());
  ASSERT_TRUE(in->volumes.has_value());
  // path is the part that opening starts from, while name_path drops the number, so that names
  // derived from it do not carry ".001".
  EXPECT_EQ(in->path, dir / "data.zip.001");
  EXPECT_EQ(in->name_path, dir / "data.zip");
  EXPECT_EQ(in->volumes->set()->spans.size(), 3u);
  // The end of the set is the sum of the part lengths.
  EXPECT_EQ(in->volumes->end(), 3000u);
  EXPECT_EQ(in->kind, ArchiveKind::Gzip);

  // Reading through the whole set gives the joined bytes.
  auto reader = open_input_reader(*in);
  ASSERT_TRUE(reader.ok());
  std::string got(3000, '\0');
  ASSERT_TRUE(read_exact(**reader, reinterpret_cast<uint8_t*>(got.data()), got.size()).ok());
  EXPECT_EQ(got, all);
}

TEST(NumberedParts, LoneFirstPartAndProbing) {
  TempDir dir;
  make_parts(dir, "solo.tgz", 100, 100);
  // A neighbour with the right stem and width but the number 0. It must not become a span or shift
  // the start of the set.
  write_file(dir / "solo.tgz.000", "zero is never a part");
  Options options;
  auto in = open_input(dir / "solo.tgz.001", options);
  ASSERT_TRUE(in.ok());
  ASSERT_TRUE(in->volumes.has_value());
  EXPECT_EQ(in->volumes->set()->spans.size(), 1u);
  EXPECT_TRUE(options.volumes.search->missing.empty()) << "probing beyond the count never notes a part missing";
}

TEST(NumberedParts, MissingMiddlePartGoesToTheResolver) {
  TempDir dir;
  make_parts(dir, "data.zip", 3000, 1000);
  fs::rename(dir / "data.zip.002", dir / "elsewhere.bin");
  {
    Options options;
    auto in = open_input(dir / "data.zip.001", options);
    ASSERT_FALSE(in.ok());
    // No callback is set, so a gap becomes an error at once. Part 3 on disk is what shows that
    // part 2 must exist.
    EXPECT_TRUE(in.error().is(CoreErrorKind::MissingVolume));
    EXPECT_EQ(in.error().path(), dir / "data.zip.002");
    ASSERT_EQ(options.volumes.search->missing.size(), 1u);
  }
  {
    // The user points at the moved part: the set opens with three spans.
    TempDir other;
    // The folder has to exist before the rename moves the part into it; create_directories accepts
    // one that is already there.
    fs::create_directories(other.path());
    fs::rename(dir / "elsewhere.bin", other / "data.zip.002");
    // New Options, because a part once noted as missing is not asked for again and the callback
    // would stay silent.
    Options options;
    int asked = 0;
    // Plays the user: gets the path where the part was expected and returns where it really is.
    options.volumes.on_missing = std::make_shared<MissingVolumeCallback>([&](const fs::path& expected) {
      ++asked;
      EXPECT_EQ(expected, dir / "data.zip.002");
      return std::optional<fs::path>(other / "data.zip.002");
    });
    // Opened by the last part, so the search has to go back to part 1 and still meet the gap at 2.
    auto in = open_input(dir / "data.zip.003", options);
    ASSERT_TRUE(in.ok()) << format_core_error(in.error());
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(in->volumes->set()->spans.size(), 3u);
    EXPECT_EQ(in->volumes->end(), 3000u);
    // Both folders are searched from now on.
    ASSERT_EQ(options.volumes.search->folders.size(), 2u);
    // The folder of the user's answer is tried before the folder of the archive.
    EXPECT_EQ(options.volumes.search->folders[0], other.path());
    EXPECT_EQ(options.volumes.search->folders[1], dir.path());
  }
}

TEST(NumberedParts, WidthFromTheGivenNameAndCaseOfTheStem) {
  TempDir dir;
  make_parts(dir, "photo", 10, 10, 4);
  Options options;
  // A lone photo.1234 counts as part 1234: parts 1 .. 1233 are asked for.
  write_file(dir / "pic.1234", "x");
  auto lone = open_input(dir / "pic.1234", options);
  ASSERT_FALSE(lone.ok());
  // The number is padded to the four digits of the given name, so the first part looked for is
  // 0001 and not 001.
  EXPECT_EQ(lone.error().path(), dir / "pic.0001");
  // Two digits are no numbered part: backup.01 is a plain file.
  write_file(dir / "backup.01", std::string("\x42\x5A\x68", 3));
  auto plain = open_input(dir / "backup.01", options);
  ASSERT_TRUE(plain.ok());
  EXPECT_FALSE(plain->volumes.has_value());
  EXPECT_EQ(plain->kind, ArchiveKind::Bzip2);
  // A sibling whose stem differs in case does not raise the count.
  make_parts(dir, "set.gz", 30, 10);
  // If this file counted, the set would have nine parts, and part 4 would be reported missing.
  write_file(dir / "Set.gz.009", "x");
  auto set = open_input(dir / "set.gz.001", options);
  ASSERT_TRUE(set.ok()) << format_core_error(set.error());
  EXPECT_EQ(set->volumes->set()->spans.size(), 3u);
}

TEST(NumberedParts, RarDataInNumberedPartsIsRefused) {
  TempDir dir;
  // The length is given because the signature ends in a NUL, which a string made from the bare
  // literal would lose.
  write_file(dir / "x.rar.001", std::string("Rar!\x1A\x07\x01\x00", 8) + std::string(50, 'a'));
  // The second part exists, so the refusal comes from the RAR signature and not from a gap in the
  // set.
  write_file(dir / "x.rar.002", std::string(50, 'b'));
  Options options;
  auto in = open_input(dir / "x.rar.001", options);
  ASSERT_FALSE(in.ok());
  EXPECT_EQ(format_core_error(in.error()),
            "not supported: a RAR archive split into .001/.002 files; join the parts into one file first");
}

TEST(ByteSources, ReadsCrossPartsAndPassOverEmptyParts) {
  TempDir dir;
  write_file(dir / "p1", "0123456789");
  write_file(dir / "p2", "");
  write_file(dir / "p3", "abcdefghij");
  auto set = std::make_shared<VolumeSet>();
  uint64_t start = 0;
  // The spans start at 0, 10 and 10: the empty part shares its start with the next one, so a
  // lookup by offset must not stop at it.
  for (const char* name : {"p1", "p2", "p3"}) {
    auto f = os::File::open_read(dir / name);
    ASSERT_TRUE(f.ok());
    uint64_t len = *f->size();
    // The length is taken before the file is moved into the span. The starts must rise without
    // gaps, as offsets into the set are resolved against them.
    set->spans.push_back(VolumeSpan{std::move(*f), start, len});
    start += len;
  }
  char buf[10];
  // The arguments after the set are its end, the offset and, last, the count. Bytes 6 to 15 are
  // "6789" from p1 and "abcdef" from p3.
  ASSERT_TRUE(read_whole_at(*set, 20, 6, reinterpret_cast<uint8_t*>(buf), 10).ok());
  EXPECT_EQ(std::string(buf, 10), "6789abcdef");
  // One byte at the very end is an error, while zero bytes at the same offset succeed below:
  // nothing is asked for, so nothing is missing.
  auto at_end = read_whole_at(*set, 20, 20, reinterpret_cast<uint8_t*>(buf), 1);
  ASSERT_FALSE(at_end.ok());
  EXPECT_EQ(at_end.error().text(), "unexpected end of file");
  EXPECT_TRUE(read_whole_at(*set, 20, 20, reinterpret_cast<uint8_t*>(buf), 0).ok());

  // A sequential reader stops at each part boundary.
  VolumeReader r(set, 20, 6);
  auto n = r.read(reinterpret_cast<uint8_t*>(buf), 10);
  ASSERT_TRUE(n.ok());
  // From offset 6 the first part has 10 - 6 = 4 bytes left, so the read is short although more
  // data follows. Callers must loop.
  EXPECT_EQ(*n, 4u);
  n = r.read(reinterpret_cast<uint8_t*>(buf), 10);
  ASSERT_TRUE(n.ok());
  // The empty part is skipped inside the call. Returning its 0 bytes would look like the end of
  // the input.
  EXPECT_EQ(*n, 10u);
  EXPECT_EQ(std::string(buf, 10), "abcdefghij");
  n = r.read(reinterpret_cast<uint8_t*>(buf), 10);
  ASSERT_TRUE(n.ok());
  // Only here, at offset 20, does 0 mean the end.
  EXPECT_EQ(*n, 0u);

  // A part shorter than recorded is an unexpected end, not a short read.
  set->spans.back().len = 15;
  // Recorded as 15 bytes, the last part seems to reach offset 25, but its file ends at 20. Of the
  // bytes 18 to 22 only two exist.
  auto short_part = read_whole_at(*set, 25, 18, reinterpret_cast<uint8_t*>(buf), 5);
  ASSERT_FALSE(short_part.ok());
  EXPECT_EQ(short_part.error().kind(), IoKind::UnexpectedEof);
}

TEST(ByteSources, MapArchive) {
  TempDir dir;
  write_file(dir / "empty", "");
  write_file(dir / "some", "hello");
  // An empty file cannot be mapped by mmap, which rejects a length of zero, yet the caller must
  // get a valid result of size 0.
  auto empty = map_archive(dir / "empty");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->size(), 0u);
  auto some = map_archive(dir / "some");
  ASSERT_TRUE(some.ok());
  ASSERT_EQ(some->size(), 5u);
  EXPECT_EQ(std::memcmp(some->data(), "hello", 5), 0);
  auto missing = map_archive(dir / "missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().is(CoreErrorKind::Io));
}

// --- RAR volume names -----------------------------------------------------

TEST(RarVolumeNames, Recognition) {
  TempDir dir;
  // The file need not exist: the name alone decides here. "part" and the extension match in any
  // case, the stem keeps its own, and built names use lower case.
  auto part = rar_volume_set(dir / "Backup.PART07.RAR");
  ASSERT_TRUE(part.has_value());
  EXPECT_EQ(part->style, RarVolumeNaming::Style::PartNumbered);
  // Taken from the two digits of "07", so that volume 8 is named part08 and not part8.
  EXPECT_EQ(part->width, 2u);
  EXPECT_EQ(part->stem, "Backup");
  EXPECT_EQ(rar_volume_name(*part, 8), dir / "Backup.part08.rar");
  EXPECT_EQ(rar_volume_name(*part, 1), dir / "Backup.part01.rar");

  // In the older scheme volume 1 is .rar and volume n is .r followed by n - 2, so .r05 would be
  // the seventh volume.
  auto r05 = rar_volume_set(dir / "x.R05");
  ASSERT_TRUE(r05.has_value());
  EXPECT_EQ(r05->style, RarVolumeNaming::Style::ExtensionNumbered);
  EXPECT_EQ(r05->stem, "x");
  EXPECT_EQ(rar_volume_name(*r05, 1), dir / "x.rar");
  EXPECT_EQ(rar_volume_name(*r05, 2), dir / "x.r00");
  EXPECT_EQ(rar_volume_name(*r05, 101), dir / "x.r99");
  // Past .r99 the number simply grows to three digits.
  EXPECT_EQ(rar_volume_name(*r05, 102), dir / "x.r100");

  // The older scheme needs two digits, so .r5 and .r005 do not match. "part" without a clean
  // number is no numbered part either, and a plain .rar is ambiguous.
  for (const char* none : {"x.r5", "x.r005", "x.rar", "x.zip", "x.part.rar", "x.part2a.rar"})
    EXPECT_FALSE(rar_volume_set(dir / none).has_value()) << none << " (no .r00 beside it)";

  // x.rar, x.part.rar and x.part2a.rar are first volumes once their .r00 exists.
  for (const char* stem : {"x", "x.part", "x.part2a"}) {
    // The neighbour settles the ambiguity. The whole name before .rar becomes the stem, even where
    // it ends in ".part" or ".part2a".
    write_file(dir / (std::string(stem) + ".r00"), "r");
    auto ext = rar_volume_set(dir / (std::string(stem) + ".rar"));
    ASSERT_TRUE(ext.has_value()) << stem;
    EXPECT_EQ(ext->style, RarVolumeNaming::Style::ExtensionNumbered);
    EXPECT_EQ(ext->stem, stem);
  }

  // The width is a minimum, not a limit: volume 10 still gets both digits at width 1.
  RarVolumeNaming one{RarVolumeNaming::Style::PartNumbered, 1, dir.path(), "v"};
  EXPECT_EQ(rar_volume_name(one, 10), dir / "v.part10.rar");
}

TEST(RarVolumeNames, OpenInputStartsAtVolumeOne) {
  TempDir dir;
  // Just the RAR 5 signature and filler. That is enough for detection, and no header is parsed by
  // this test.
  std::string rar5 = std::string("Rar!\x1A\x07\x01\x00", 8) + std::string(20, '\0');
  write_file(dir / "x.part1.rar", rar5);
  // Volume 2 is left out. Opening goes straight from volume 3 to volume 1 and does not look for
  // what lies between.
  write_file(dir / "x.part3.rar", rar5);
  Options options;
  auto in = open_input(dir / "x.part3.rar", options);
  ASSERT_TRUE(in.ok());
  EXPECT_EQ(in->path, dir / "x.part1.rar");
  EXPECT_EQ(in->kind, ArchiveKind::Rar);
  // RAR volumes are not joined into a VolumeSet as .001 parts are; each has its own signature and
  // headers.
  EXPECT_FALSE(in->volumes.has_value());
  // Neither volume of y exists. The error names volume 1, where reading would have to start, and
  // not the name that was given.
  auto missing = open_input(dir / "y.part2.rar", options);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().path(), dir / "y.part1.rar");
}

// --- the resolver -----------------------------------------------------------

TEST(VolumeResolver, FindVolumeSkipsEmptyFilesAndSearchesFolders) {
  TempDir dir, other;
  // An empty file under the right name counts as absent, so the search goes on to the other
  // folders.
  write_file(dir / "x.part2.rar", "");
  write_file(other / "x.part2.rar", "data");
  VolumeSearch search;
  EXPECT_FALSE(find_volume(search, dir / "x.part2.rar").has_value());
  search.folders.push_back(other.path());
  // Same call as before, now with a folder to search: the file name is looked up there, without
  // its original folder.
  auto found = find_volume(search, dir / "x.part2.rar");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, other / "x.part2.rar");
  // A folder that carries a volume's name is no volume.
  fs::create_directories(dir / "dir.part3.rar");
  EXPECT_FALSE(find_volume(search, dir / "dir.part3.rar").has_value());
}

TEST(VolumeResolver, AnswersAreRememberedAndRefusalsNotAskedAgain) {
  TempDir dir, other;
  write_file(other / "x.part2.rar", "2");
  write_file(other / "x.part3.rar", "3");
  fs::create_directories(other / "a-folder");
  Options options;
  std::vector<fs::path> asked;
  // Gives a good file for part 2, a folder for part 4 and no answer for anything else. asked
  // records each question, so repeated ones show up.
  options.volumes.on_missing = std::make_shared<MissingVolumeCallback>([&](const fs::path& p) {
    asked.push_back(p);
    if (p.filename() == "x.part2.rar") return std::optional<fs::path>(other / "x.part2.rar");
    if (p.filename() == "x.part4.rar") return std::optional<fs::path>(other / "a-folder");
    return std::optional<fs::path>();
  });
  // Accepting this answer also adds its folder to the search, which later lookups depend on.
  auto two = locate_next_volume(options.volumes, dir / "x.part2.rar");
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(*two, other / "x.part2.rar");
  // part 3 is now found in the other folder without a question.
  auto three = locate_next_volume(options.volumes, dir / "x.part3.rar");
  ASSERT_TRUE(three.has_value());
  EXPECT_EQ(*three, other / "x.part3.rar");
  EXPECT_EQ(asked.size(), 1u);
  // A folder as the answer is refused; the part is then missing and never asked again.
  EXPECT_FALSE(locate_next_volume(options.volumes, dir / "x.part4.rar").has_value());
  EXPECT_FALSE(locate_next_volume(options.volumes, dir / "x.part4.rar").has_value());
  // One question for part 2 and one for part 4: the second lookup of part 4 ends at the noted
  // refusal.
  EXPECT_EQ(asked.size(), 2u);
  // The repeated lookup does not add the part a second time.
  ASSERT_EQ(options.volumes.search->missing.size(), 1u);
  EXPECT_EQ(options.volumes.search->missing[0], dir / "x.part4.rar");
}

// --- explain_failure and the RAR 5 header walk -----------------------------------

TEST(ExplainFailure, PasswordErrorsWinWithoutLookingAtTheDisk) {
  VolumeSearch search;
  // Already noted as missing, so this volume would explain the failure if the password codes did
  // not come first. None of the paths exist, so the disk has nothing to add.
  search.missing.push_back("somewhere.part2.rar");
  auto e = explain_failure("nowhere.part1.rar", search, CoreError::rar(UnrarError{24, UnrarError::Process}));
  EXPECT_TRUE(e.is(CoreErrorKind::WrongPassword));
  e = explain_failure("nowhere.part1.rar", search, CoreError::rar(UnrarError{22, UnrarError::Open}));
  EXPECT_TRUE(e.is(CoreErrorKind::PasswordRequired));
  // Code 21 says nothing about a password, so the noted volume becomes the explanation.
  e = explain_failure("nowhere.part1.rar", search, CoreError::rar(UnrarError{21, UnrarError::Open}));
  ASSERT_TRUE(e.is(CoreErrorKind::MissingVolume));
  EXPECT_EQ(e.path(), fs::path("somewhere.part2.rar"));
}

TEST(ExplainFailure, NamesTheMissingVolume) {
  QV_REQUIRE_TOOLS("rar");
  TempDir dir;
  test::write_file(dir / "big.bin", test::make_data(200000, 7, false));
  // -m0 stores without compression, which makes the volume count predictable: 200000 bytes at 60
  // kB a volume need four.
  ASSERT_EQ(test::run_shell("rar a -m0 -v60k -idq x.rar big.bin", dir.path()), 0);
  ASSERT_TRUE(fs::exists(dir / "x.part4.rar"));
  // An error that is not about a password, used for all three situations below, so only the files
  // on disk change the outcome.
  const CoreError original = CoreError::rar(UnrarError{15, UnrarError::Process});

  // The last volume on disk says more follow.
  fs::remove(dir / "x.part4.rar");
  // Nothing is noted as missing here, so the explanation has to come from the volumes themselves.
  VolumeSearch search;
  auto e = explain_failure(dir / "x.part1.rar", search, original);
  ASSERT_TRUE(e.is(CoreErrorKind::MissingVolume)) << format_core_error(e);
  EXPECT_EQ(e.path(), dir / "x.part4.rar");

  // A gap below the highest volume on disk.
  fs::remove(dir / "x.part2.rar");
  // Now only volumes 1 and 3 are left. Both 2 and 4 are missing, and the lower one is reported.
  e = explain_failure(dir / "x.part1.rar", search, original);
  ASSERT_TRUE(e.is(CoreErrorKind::MissingVolume));
  EXPECT_EQ(e.path(), dir / "x.part2.rar");

  // A complete single archive keeps the original error.
  ASSERT_EQ(test::run_shell("rar a -m0 -idq single.rar big.bin", dir.path()), 0);
  // With no volume missing there is nothing better to say than what the library reported.
  e = explain_failure(dir / "single.rar", search, original);
  EXPECT_TRUE(e.is(CoreErrorKind::Rar));
}

TEST(Rar5Header, WalksARealArchiveAndRefusesDamage) {
  QV_REQUIRE_TOOLS("rar");
  TempDir dir;
  test::write_file(dir / "a.txt", "hello hello hello");
  ASSERT_EQ(test::run_shell("rar a -idq a.rar a.txt", dir.path()), 0);
  auto data = test::read_file(dir / "a.rar");
  ASSERT_GT(data.size(), 8u);
  ASSERT_EQ(std::memcmp(data.data(), kRar5Mark, 8), 0);
  std::vector<uint64_t> types;
  // The headers start right after the 8-byte signature.
  uint64_t off = 8;
  while (auto h = read_rar5_header(data.data(), data.size(), off)) {
    types.push_back(h->type);
    // The next offset must lie beyond the current one, or this walk would not end on a damaged
    // archive.
    ASSERT_GT(h->next_offset, off);
    if (h->type == kRar5EndHeader) break;
    off = h->next_offset;
  }
  // Main, file and end header are the least; rar may write further ones in between, so only the
  // first two and the last are checked by position.
  ASSERT_GE(types.size(), 3u);
  EXPECT_EQ(types.front(), kRar5MainHeader);
  EXPECT_EQ(types[1], kRar5FileHeader);
  EXPECT_EQ(types.back(), kRar5EndHeader);

  // One flipped byte inside the main header fails its CRC.
  auto bad = data;
  // The header starts at 8 with its four CRC bytes, so byte 12 is the first one the CRC covers.
  // The stored sum stays, and the computed one no longer matches.
  bad[12] ^= 0x40;
  EXPECT_FALSE(read_rar5_header(bad.data(), bad.size(), 8).has_value());
  // Offsets at or past the end, and cut data, fail.
  EXPECT_FALSE(read_rar5_header(data.data(), data.size(), data.size()).has_value());
  // Twelve bytes hold the signature and the CRC but nothing of the header behind them.
  EXPECT_FALSE(read_rar5_header(data.data(), 12, 8).has_value());
  // Adding even a few bytes to this offset wraps around to a small number, so the bounds check
  // must not rely on such a sum.
  EXPECT_FALSE(read_rar5_header(data.data(), data.size(), UINT64_MAX - 2).has_value());
}

TEST(Rar5Header, VintLimits) {
  // Each byte carries seven bits, lowest first, and its high bit says that more follow. Nine bytes
  // give 63 bits, and the 0x01 in the tenth supplies the last, which makes 2^64 - 1.
  std::vector<uint8_t> ten(9, 0xFF);
  ten.push_back(0x01);
  size_t pos = 0;
  auto v = read_rar5_vint(ten.data(), ten.size(), &pos);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, UINT64_MAX);
  // Ten bytes that all announce another one go past 64 bits. The number is refused although the
  // eleventh byte would add nothing.
  std::vector<uint8_t> eleven(10, 0xFF);
  eleven.push_back(0x00);
  pos = 0;
  EXPECT_FALSE(read_rar5_vint(eleven.data(), eleven.size(), &pos).has_value());
  // Both bytes promise a successor, but the data ends, so there is no value to return.
  std::vector<uint8_t> cut = {0x80, 0x80};
  pos = 0;
  EXPECT_FALSE(read_rar5_vint(cut.data(), cut.size(), &pos).has_value());
}

}  // namespace
}  // namespace quelva
