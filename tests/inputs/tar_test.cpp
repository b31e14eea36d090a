// The tar reader on archives made by GNU tar and python's tarfile, and on
// hand-made hostile headers.
#include "core/tar.h"

#include <gtest/gtest.h>

#include <cstring>

#include "core/os/os.h"
#include "tests/inputs/tar_fixture.h"
#include "tests/support/test_support.h"

namespace quelva {
namespace {

using test::run_shell;
using test::TempDir;

// Feeds archives held in memory to TarReader and compares what it lists with what was put in.
// list_tar drains a reader into a Listed, which keeps entries, data and a closing error apart for
// the checks. Three tests have the tar tool pack real files; others join blocks from header,
// padded and kEnd, with odd or damaged fields. The lending test drives TarReader by hand over a
// PieceLender. Either way next() comes first and the entry's data is drained before next() is
// called again. The last test calls the number and time helpers directly.
struct Listed {
  std::vector<TarEntry> entries;
  std::vector<std::string> data;
  std::optional<IoError> error;
};

// Lists until a clean end or the first error. Entries completed before an error stay in the
// result, so a caller must check error before trusting the counts.
Listed list_tar(const std::string& bytes) {
  MemoryReader in(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  TarReader tar(in);
  Listed out;
  for (;;) {
    auto next = tar.next();
    if (!next) {
      out.error = next.error();
      return out;
    }
    // An ok result that holds no entry is the clean end of the archive; error stays empty.
    if (!*next) return out;
    std::string data;
    // 7000 is no multiple of the 512-byte tar block, so reads of longer entries start and stop in
    // the middle of blocks.
    uint8_t buf[7000];
    for (;;) {
      auto n = tar.read_data(buf, sizeof buf);
      if (!n) {
        out.error = n.error();
        return out;
      }
      if (*n == 0) break;
      data.append(reinterpret_cast<char*>(buf), *n);
    }
    // Pushed only once the data is complete: an entry whose data fails to read appears in neither
    // vector, and entries[i] and data[i] belong together.
    out.entries.push_back(**next);
    out.data.push_back(std::move(data));
  }
}

// The default magic is written as two literals because "\0" followed directly by "00" would be
// read as one octal escape, giving a single NUL and no version digits.
std::string header(const std::string& name, char type, const std::string& size_field,
                   const char* magic = "ustar\0" "00") {
  return test::tar_header(name, type, size_field, "", magic);
}
std::string padded(const std::string& data) { return test::tar_padded(data); }
// Two zero blocks of 512 bytes, the end marker of a tar archive.
const std::string kEnd(1024, '\0');

// Lends a copy of some bytes in pieces of at most `piece` bytes, each a
// separate allocation like the chunks of a read-ahead thread.
class PieceLender final : public ByteReader {
 public:
  PieceLender(std::string bytes, size_t piece) : bytes_(std::move(bytes)), piece_(piece) {}
  // Reads through lend(), so a read also stops at a piece boundary and may return less than asked
  // before the input ends.
  IoResult<size_t> read(uint8_t* buf, size_t n) override {
    QV_TRY_ASSIGN(LentBytes lent, lend(n));
    // An empty loan has no bytes to copy from, so memcpy is not called for it.
    if (lent.size) std::memcpy(buf, lent.data, lent.size);
    return lent.size;
  }
  bool reads_from_memory() const override { return true; }
  bool can_lend() const override { return true; }
  // Hands out the rest of the current piece, at most n bytes. The returned LentBytes shares
  // ownership of the piece, so moving on to the next piece does not free bytes still held by a
  // caller.
  IoResult<LentBytes> lend(size_t n) override {
    // With n of 0 the position would not move, and at a piece boundary a later call would allocate
    // the same piece again.
    if (at_ == bytes_.size() || n == 0) return LentBytes{};
    // Each loan takes at least one byte and stops at the boundary, so this holds once per piece,
    // just as its first byte is wanted. With pieces of 4096, new ones begin at 0, 4096, 8192 and
    // so on.
    if (at_ % piece_ == 0) {
      const size_t len = std::min(piece_, bytes_.size() - at_);
      current_ = std::shared_ptr<uint8_t[]>(new uint8_t[len]);
      std::memcpy(current_.get(), bytes_.data() + at_, len);
    }
    const size_t in_piece = at_ % piece_;
    // The last term matters in a short final piece: of 10000 bytes in pieces of 4096, the third
    // piece holds only 1808.
    const size_t take = std::min({n, piece_ - in_piece, bytes_.size() - at_});
    LentBytes lent{current_, current_.get() + in_piece, take};
    at_ += take;
    return lent;
  }

 private:
  std::string bytes_;
  size_t piece_;
  size_t at_ = 0;
  std::shared_ptr<uint8_t[]> current_;
};

// Entry data lent by the input equals the data read, also where an entry
// spans two pieces of the input, and lent bytes outlive the reader; an
// input cut inside an entry's data ends with an unexpected end.
TEST(TarReader, LentDataIsTheEntryData) {
  std::vector<std::string> contents;
  std::string archive;
  // Sizes on both sides of the 512-byte block, plus larger ones that span several loans or pieces.
  // The empty entry must still be listed.
  for (size_t size : {0, 1, 511, 512, 3000, 4096, 9999, 20000}) {
    // The letter is taken before the push, so the first content uses 'a' and the last 'h'. Bytes
    // that leak from one entry into another would show.
    contents.push_back(std::string(size, char('a' + contents.size())));
    archive += test::tar_file("f" + std::to_string(contents.size()), contents.back());
  }
  archive += test::kTarEnd;
  // 512 puts each block in its own piece; 6000 is 11 blocks and 368 bytes, so piece boundaries
  // also fall inside blocks; the archive's own size gives a single piece.
  for (size_t piece : {size_t(512), size_t(4096), size_t(6000), archive.size()}) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    PieceLender in(archive, piece);
    TarReader tar(in);
    // Holds on to the loans while the lender moves on and drops its own reference to earlier
    // pieces. The bytes survive only if each LentBytes carries the owner along.
    std::vector<LentBytes> kept;
    std::vector<std::string> got;
    for (;;) {
      auto next = tar.next();
      ASSERT_TRUE(next.ok()) << next.error().text();
      if (!*next) break;
      ASSERT_TRUE(tar.can_lend_data());
      std::string data;
      for (;;) {
        auto lent = tar.lend_data(7000);
        ASSERT_TRUE(lent.ok()) << lent.error().text();
        // Zero bytes mean the end of this entry, not of the archive. A loan may be shorter than
        // asked without the entry being over.
        if (lent->size == 0) break;
        ASSERT_LE(lent->size, 7000u);
        data.append(reinterpret_cast<const char*>(lent->data), lent->size);
        kept.push_back(*lent);
      }
      got.push_back(data);
    }
    EXPECT_EQ(got, contents);
    // The lent bytes stay good after the reader and its input are gone.
    std::string again;
    for (const LentBytes& l : kept) again.append(reinterpret_cast<const char*>(l.data), l.size);
    std::string all;
    for (const auto& c : contents) all += c;
    EXPECT_EQ(again, all);
  }
  // Cut inside the last entry's data.
  PieceLender cut(archive.substr(0, archive.size() - test::kTarEnd.size() - 20000 + 100), 4096);
  // The last entry's 20000 bytes are padded to 20480, so the cut leaves 20480 - 20000 + 100 = 580
  // bytes of its data. Its header is whole, and the failure must come from lend_data, not from
  // next().
  TarReader tar(cut);
  std::optional<IoError> error;
  for (;;) {
    auto next = tar.next();
    ASSERT_TRUE(next.ok());
    ASSERT_TRUE(*next) << "the cut entry was not listed";
    // No other entry is 20000 bytes long, so the size alone picks out the cut one. Earlier entries
    // are drained and must end cleanly.
    if ((*next)->size != 20000) {
      while (true) {
        // The limit of 1 MiB is larger than any entry here, so the reader itself has to stop the
        // loan at the entry's end.
        auto lent = tar.lend_data(1 << 20);
        ASSERT_TRUE(lent.ok());
        if (lent->size == 0) break;
      }
      continue;
    }
    for (;;) {
      auto lent = tar.lend_data(1 << 20);
      if (!lent) {
        error = lent.error();
        break;
      }
      // The 580 bytes present may be lent first; after them an error must follow, since a loan of
      // zero bytes would pass the truncated entry off as complete.
      ASSERT_NE(lent->size, 0u) << "a cut entry ended cleanly";
    }
    break;
  }
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), IoKind::UnexpectedEof);
}

TEST(TarReader, GnuLongNamesAndLinks) {
  QV_REQUIRE_TOOLS("tar");
  TempDir dir;
  std::string long_dir = std::string(120, 'd');
  // 120 + 1 + 150 + 4 = 275 bytes, far beyond the 100-byte name field of a tar header, so the name
  // has to travel in a long-name record ahead of the entry.
  std::string long_name = long_dir + "/" + std::string(150, 'f') + ".txt";
  test::write_file(dir / "src" / os::path_from_utf8(long_name), "long content");
  // The symlink has both a long name and a long target, so two such records precede one header.
  // The hard link makes tar store the same file a second time as a link entry.
  ASSERT_EQ(run_shell("cd src && ln -s " + long_name + " " + std::string(130, 'l') + " && ln " + long_name +
                          " hard && tar --format=gnu -cf ../g.tar *",
                      dir.path()),
            0);
  auto l = list_tar(test::read_text(dir / "g.tar"));
  ASSERT_FALSE(l.error) << l.error->text();
  bool saw_file = false, saw_link = false, saw_hard = false;
  // Entries are looked up by name because the archive also lists the long folder itself, which the
  // test does not check.
  for (size_t i = 0; i < l.entries.size(); ++i) {
    const TarEntry& e = l.entries[i];
    if (e.path == long_name && e.type == kTarRegular) {
      saw_file = true;
      EXPECT_EQ(l.data[i], "long content");
      EXPECT_EQ(e.size, 12u);
    }
    if (e.path == std::string(130, 'l')) {
      saw_link = true;
      EXPECT_EQ(e.type, kTarSymlink);
      EXPECT_EQ(e.link_name, long_name);
    }
    if (e.path == "hard" || (e.type == kTarHardLink)) saw_hard = true;
  }
  EXPECT_TRUE(saw_file && saw_link && saw_hard);
}

TEST(TarReader, PaxPathsAndUstarPrefix) {
  QV_REQUIRE_TOOLS("tar");
  TempDir dir;
  // 265 bytes, with a first non-ASCII character in the last part. A ustar header holds at most 155
  // bytes of prefix and 100 of name, so the path fits only in a pax record.
  std::string deep = std::string(90, 'a') + "/" + std::string(90, 'b') + "/" + "\xC3\xBC-" + std::string(80, 'c');
  test::write_file(dir / "src" / os::path_from_utf8(deep), "pax!");
  // 130 bytes, too long for the name field alone but divisible at the slash: 120 bytes go into the
  // prefix and "short.txt" into the name. The reader has to join them with a slash again.
  std::string prefixed = std::string(120, 'p') + "/" + "short.txt";
  test::write_file(dir / "src" / os::path_from_utf8(prefixed), "ustar!");
  ASSERT_EQ(run_shell("cd src && tar --format=pax -cf ../p.tar " + deep + " && tar --format=ustar -cf ../u.tar " +
                          prefixed,
                      dir.path()),
            0);
  auto p = list_tar(test::read_text(dir / "p.tar"));
  ASSERT_FALSE(p.error) << p.error->text();
  // Only the file was named to tar, so one entry is expected: the pax header must be applied to
  // it, not listed beside it.
  ASSERT_EQ(p.entries.size(), 1u);
  EXPECT_EQ(p.entries[0].path, deep);
  EXPECT_EQ(p.data[0], "pax!");
  auto u = list_tar(test::read_text(dir / "u.tar"));
  ASSERT_FALSE(u.error) << u.error->text();
  ASSERT_EQ(u.entries.size(), 1u);
  EXPECT_EQ(u.entries[0].path, prefixed);
  EXPECT_EQ(u.data[0], "ustar!");
}

TEST(TarReader, SparseFilesReadAsTheirFullSize) {
  QV_REQUIRE_TOOLS("tar", "truncate");
  TempDir dir;
  // The file is a 3 MiB hole with six bytes written at 1500000 and three appended, 3145731 bytes
  // in all. conv=notrunc matters: without it dd would cut the file at the seek position and lose
  // the hole behind "middle".
  ASSERT_EQ(run_shell("mkdir src && cd src && truncate -s 3M sp && printf 'middle' | dd of=sp bs=1 seek=1500000 "
                      "conv=notrunc status=none && printf 'end' >> sp",
                      dir.path()),
            0);
  const std::string expected = test::read_text(dir / "src" / "sp");
  // The old GNU format marks a sparse file by its own type 'S'. The pax formats keep type '0' and
  // describe the holes in pax records or, for version 1.0, at the start of the data.
  struct Case {
    const char* options;
    char type;
  } cases[] = {{"--format=oldgnu", 'S'},
               {"--format=pax --sparse-version=0.0", '0'},
               {"--format=pax --sparse-version=0.1", '0'},
               {"--format=pax --sparse-version=1.0", '0'}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    ASSERT_EQ(run_shell(std::string("tar -C src -S ") + c.options + " -cf s.tar sp", dir.path()), 0);
    auto l = list_tar(test::read_text(dir / "s.tar"));
    ASSERT_FALSE(l.error) << l.error->text();
    ASSERT_EQ(l.entries.size(), 1u);
    EXPECT_EQ(l.entries[0].type, c.type);
    // Newer pax sparse versions put a substitute name in the plain header and the real one in a
    // record, so this checks that the record wins.
    EXPECT_EQ(l.entries[0].path, "sp");
    // The size reported is that of the expanded file, not of the few blocks stored in the archive.
    EXPECT_EQ(l.entries[0].size, expected.size());
    // Compared as a bool so that a failure does not print two strings of 3 MB.
    EXPECT_TRUE(l.data[0] == expected);
  }
}

TEST(TarReader, EndsAtZeroBlockOrBlockBoundary) {
  std::string one = header("a.txt", '0', "00000000003") + padded("abc");
  auto l = list_tar(one + kEnd + header("after.txt", '0', "00000000000"));
  ASSERT_FALSE(l.error);
  ASSERT_EQ(l.entries.size(), 1u) << "entries after the end marker are not read";
  // No end marker at all: input that stops exactly between two blocks is also a clean end.
  l = list_tar(one);
  ASSERT_FALSE(l.error);
  EXPECT_EQ(l.entries.size(), 1u);
  // 100 stray bytes are neither a full header block nor the end of the input.
  l = list_tar(one + std::string(100, 'x'));
  ASSERT_TRUE(l.error);
  EXPECT_EQ(l.error->text(), "failed to read entire block");
}

TEST(TarReader, DamagedHeadersGiveTheirTexts) {
  // The size fields are octal: "00000000012" is 10 bytes, just the length of "10 path=x\n", whose
  // leading number counts the whole record with digits, space and newline. "99 path=x\n" claims
  // more than those 10 bytes, and "3 x" has no '='. The checksum case changes the name after the
  // sum was made.
  struct Case {
    std::string archive;
    std::string text;
  } cases[] = {
      {[] {
         std::string h = header("a", '0', "00000000001");
         h[0] = 'b';
         return h;
       }(),
       "archive header checksum mismatch"},
      {header("a", '0', "0000000009x"), "numeric field was not a number: 0000000009x when getting size for a"},
      {header("a", 'L', "00000000004") + padded("name"), "members found describing a future member but no future "
                                                         "member found"},
      {header("a", 'L', "00000000001") + padded("x") + header("b", 'L', "00000000001") + padded("y"),
       "two long name entries describing the same member"},
      {header("a", 'x', "00000000003") + padded("3 x") + header("b", '0', "0"), "malformed pax extension"},
      {header("a", 'x', "00000000012") + padded("99 path=x\n") + header("b", '0', "0"), "malformed pax extension"},
      {header("a", 'x', "00000000012") + padded("10 path=x\n") + header("b", 'x', "00000000012") +
           padded("10 path=y\n"),
       "two pax extensions entries describing the same member"},
      {header("a", 'S', "00000000000"), "sparse entry type listed but not GNU header"},
  };
  for (const auto& c : cases) {
    // The end marker lets a dangling long-name record meet a proper end of the archive, so the
    // error is about the missing member and not about cut input.
    auto l = list_tar(c.archive + kEnd);
    ASSERT_TRUE(l.error) << "expected: " << c.text;
    EXPECT_EQ(l.error->text(), c.text);
  }
  // Data cut short inside an entry.
  auto l = list_tar(header("a", '0', "00000000010") + "abc");
  ASSERT_TRUE(l.error);
  // Octal 10 asks for 8 bytes, and only 3 follow.
  EXPECT_EQ(l.error->text(), "unexpected end of file");
}

TEST(TarReader, WhatOldAndOddWritersLeave) {
  // A full array of zeros, so that the magic and version bytes of the header are blank as in the
  // v7 format.
  const char kNoMagic[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  std::string empty_size = header("empty", '0', "");
  // The explicit length of 12 keeps the NULs inside the string: seven NULs, four digits and a
  // final NUL. Read as octal 16 the field would claim 14 bytes of data that are not there; it must
  // count as 0.
  std::string nuls_then_digits = header("f.txt", '0', std::string("\0\0\0\0\0\0\0" "0016\0", 12));
  auto old_header = [&](const std::string& name, char type, size_t size, const std::string& link = "") {
    return test::tar_header(name, type, test::tar_size(size), link, kNoMagic);
  };
  // types holds one type byte per entry, in the order of names. A regular entry whose name ends in
  // '/' is expected as '5', and its size is ignored: taking the 1 of "d1/" as data would swallow
  // the header of "d2/". A hard link's size counts only if data really follows: "data" is
  // returned, but a header, zeros or the end of input after the link give an empty entry.
  struct Case {
    const char* what;
    std::string archive;
    bool end_blocks;
    std::vector<std::string> names;
    std::string types;
    std::vector<std::string> data;
  } cases[] = {
      {"v7 header without magic, with data",
       old_header("old/a.txt", '\0', 5) + padded("hello") + old_header("old/", '5', 0), true,
       {"old/a.txt", "old/"}, std::string("\0" "5", 2), {"hello", ""}},
      {"v7 folder as a regular entry named with '/', its size without data",
       old_header("d1/", '\0', 1) + old_header("d2/", '0', 0) + old_header("d2/f", '0', 2) + padded("hi"), true,
       {"d1/", "d2/", "d2/f"}, "550", {"", "", "hi"}},
      {"hard link with the linked file's size, a header after it",
       old_header("a", '0', 3) + padded("abc") + old_header("b", '1', 3, "a") + old_header("c", '0', 1) + padded("z"),
       true, {"a", "b", "c"}, "010", {"abc", "", "z"}},
      {"hard link with a size, the input ending after it",
       old_header("a", '0', 3) + padded("abc") + old_header("b", '1', 3, "a"), false,
       {"a", "b"}, "01", {"abc", ""}},
      {"hard link with a size, zeros after it", old_header("b", '1', 3, "a"), true, {"b"}, "1", {""}},
      {"hard link whose data follows it", header("b", '1', test::tar_size(4)) + padded("data"), true,
       {"b"}, "1", {"data"}},
      {"pax record cut before its newline, with an empty value",
       header("PaxHeader/empty", 'x', "00000000004") + padded("4 x=") + header("empty", '0', "00000000000"), true,
       {"empty"}, "0", {""}},
      {"records before a cut one still hold",
       header("PaxHeader/x", 'x', "00000000030") + padded("17 path=long.txt\n7 size=") +
           header("short", '0', test::tar_size(2)) + padded("ab"),
       true, {"long.txt"}, "0", {"ab"}},
      {"an empty size field", empty_size, true, {"empty"}, "0", {""}},
      {"digits behind NULs in the size field", nuls_then_digits, true, {"f.txt"}, "0", {""}},
  };
  for (const auto& c : cases) {
    // Only the case of a hard link at the very end of the input goes without end blocks.
    auto l = list_tar(c.archive + (c.end_blocks ? kEnd : std::string()));
    ASSERT_FALSE(l.error) << c.what << ": " << l.error->text();
    // Stops here on a wrong count, since the loop below indexes the listed entries by the expected
    // ones.
    ASSERT_EQ(l.entries.size(), c.names.size()) << c.what;
    for (size_t i = 0; i < c.names.size(); ++i) {
      EXPECT_EQ(l.entries[i].path, c.names[i]) << c.what;
      EXPECT_EQ(l.entries[i].type, c.types[i]) << c.what << ": " << c.names[i];
      EXPECT_EQ(l.data[i], c.data[i]) << c.what << ": " << c.names[i];
    }
  }
  // An empty time field is no time at all, not 1970.
  std::string no_time = header("t", '0', "00000000000");
  // The time field is 12 bytes at offset 136. Blanking it makes the checksum stale, so the sum is
  // made anew below; otherwise the test would fail on the checksum.
  std::memset(no_time.data() + 136, 0, 12);
  // A tar checksum counts its own 8 bytes as spaces, so they must be spaces before summing.
  std::memset(no_time.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char ch : no_time) sum += ch;
  char cks[8];
  std::snprintf(cks, sizeof cks, "%06o", sum);
  // Six octal digits and the NUL; the eighth byte stays a space. Six digits suffice, as 512 * 255
  // = 130560 is octal 377000.
  std::memcpy(no_time.data() + 148, cks, 7);
  auto l = list_tar(no_time + kEnd);
  ASSERT_FALSE(l.error) << l.error->text();
  ASSERT_EQ(l.entries.size(), 1u);
  EXPECT_FALSE(l.entries[0].mtime.has_value());
}

TEST(TarReader, HostileSizesAllocateNothing) {
  // A base-256 size near 2^63 on a data entry: the reader must not try to
  // hold it, and skipping it ends at the input's end.
  std::string huge(12, '\0');
  // The high bit of the first byte marks a base-256 number. Bytes 4 to 11 then read as
  // 0x7FFFFFFFFFFFFFFF, which is 2^63 - 1.
  huge[0] = char(0x80);
  huge[4] = char(0x7F);
  for (int i = 5; i < 12; ++i) huge[i] = char(0xFF);
  auto l = list_tar(header("big", '0', huge) + "tiny");
  ASSERT_TRUE(l.error);
  EXPECT_EQ(l.error->kind(), IoKind::UnexpectedEof);
  // The same size on a long-name record or a pax header is refused up front.
  for (char type : {'L', 'x'}) {
    // Unlike file data, the content of these two types has to be held in memory to be used, so the
    // size must be checked before any buffer is made for it.
    l = list_tar(header("ext", type, huge) + kEnd);
    ASSERT_TRUE(l.error);
    EXPECT_EQ(l.error->text(), "tar extension header too large");
  }
  // A pax record claiming a length beyond its header.
  l = list_tar(header("x", 'x', "00000000020") + padded("999999999999 path=") + header("b", '0', "0") + kEnd);
  ASSERT_TRUE(l.error);
  EXPECT_EQ(l.error->text(), "malformed pax extension");
}

TEST(TarReader, NumbersAndTimes) {
  // Passes the size along with the pointer, since the fields contain NULs and need not end in one.
  auto num = [](const std::string& f) { return parse_tar_number(reinterpret_cast<const uint8_t*>(f.data()), f.size()); };
  EXPECT_EQ(*num(std::string("0000644\0", 8)), 0644u);
  // Spaces may stand before and after the digits; octal 12 is 10.
  EXPECT_EQ(*num(std::string("   12 \0\0", 8)), 012u);
  // An empty field, or digits behind a run of NULs, reads as 0.
  EXPECT_EQ(*num(std::string(8, '\0')), 0u);
  EXPECT_EQ(*num(std::string("\0\0\0\0\0\0\0" "0016\0", 12)), 0u);
  // Spaces alone are refused, unlike the field of NULs above.
  EXPECT_FALSE(num(std::string("        ", 8)).ok());
  // Base 256, big-endian: the last two bytes 0x01 0x00 give 256.
  EXPECT_EQ(*num(std::string("\x80\0\0\0\0\0\0\0\0\0\x01\x00", 12)), 256u);
  // A leading 0xFF marks a negative base-256 number, here -2, which an unsigned result cannot
  // hold.
  EXPECT_FALSE(num(std::string("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFE", 12)).ok());
  // 8 is no octal digit. The text shows the field without its trailing NUL.
  EXPECT_EQ(num(std::string("8\0", 2)).error().text(), "numeric field was not a number: 8");

  // FILETIME counts steps of 100 ns from 1601, and 1970 lies 11644473600 seconds later; times
  // 10000000 that is the value here.
  EXPECT_EQ(*tar_time_to_filetime(0), 116444736000000000u);
  // The last second whose result fits a signed 64-bit number: one more would give
  // 9223372036860000000, above 9223372036854775807.
  EXPECT_EQ(*tar_time_to_filetime(910692730085ull), 9223372036850000000ull);
  EXPECT_FALSE(tar_time_to_filetime(910692730086ull).has_value());
  // Multiplying this by 10000000 would wrap around, so the range has to be checked before the
  // arithmetic.
  EXPECT_FALSE(tar_time_to_filetime(UINT64_MAX).has_value());
}

}  // namespace
}  // namespace quelva
