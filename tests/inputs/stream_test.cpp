// The single-stream decoders and their decoder thread: fixtures made with
// gzip, xz, zstd and bzip2, concatenated files, truncated and damaged copies.
#include "core/stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "tests/support/test_support.h"

namespace quelva {
namespace {

using test::run_shell;
using test::sh_quote;
using test::TempDir;

// Both members can be set at once: `data` keeps what was decoded before the failure, so a test can
// check the partial output as well as the error. An empty `error` means the stream reached a
// proper end.
struct Decoded {
  std::string data;
  std::optional<IoError> error;
};

// Opens `path` as an input and reads the whole decoded stream.
Decoded decode_file(const fs::path& path, bool* is_tar = nullptr, uint64_t threads = 2) {
  Options options;
  auto input = open_input(path, options);
  // Opening failures are folded into the same result with a prefix and no data. Tests that compare
  // the exact text or kind of a read error therefore cannot mistake a failed opening for it.
  if (!input) return {{}, IoError::with_message(IoKind::Other, "open: " + format_core_error(input.error()))};
  auto opened = open_single_stream(*input, input->kind, threads);
  if (!opened) return {{}, IoError::with_message(IoKind::Other, "stream: " + format_core_error(opened.error()))};
  if (is_tar) *is_tar = opened->is_tar;
  Decoded out;
  std::vector<uint8_t> buf(100000);
  for (;;) {
    auto n = opened->reader->read(buf.data(), buf.size());
    if (!n) {
      out.error = n.error();
      return out;
    }
    // A read of zero bytes is the only clean end; a short read just means another turn of the
    // loop.
    if (*n == 0) return out;
    out.data.append(reinterpret_cast<char*>(buf.data()), *n);
  }
}

std::string text_of(size_t size, uint64_t seed, bool compressible = true) {
  auto v = test::make_data(size, seed, compressible);
  return std::string(v.begin(), v.end());
}

// Both files are read completely before `to` is rewritten, so the result is the old content
// followed by the new.
void append_file(const fs::path& to, const fs::path& from) {
  std::string a = test::read_text(to), b = test::read_text(from);
  test::write_file(to, a + b);
}

struct Tool {
  const char* name;
  const char* compress;  // shell command reading stdin, writing stdout
  const char* ext;
};
// gzip has to stay first: GzipTrailingBytesTexts picks it as kTools[0].
const Tool kTools[] = {{"gzip", "gzip -c", "gz"}, {"xz", "xz -c", "xz"}, {"zstd", "zstd -q -c", "zst"},
                       {"bzip2", "bzip2 -c", "bz2"}};

// Writes `data` compressed by the tool to dir/name.
fs::path compress(const TempDir& dir, const Tool& tool, const std::string& name, const std::string& data) {
  // Both file names derive from `name`, so two calls in one folder need different names or the
  // second replaces the first one's files.
  fs::path plain = dir / (name + ".plain");
  test::write_file(plain, data);
  fs::path out = dir / (name + "." + tool.ext);
  // EXPECT rather than ASSERT, because a fatal gtest check can only be used in a function
  // returning void.
  EXPECT_EQ(run_shell(std::string(tool.compress) + " < " + sh_quote(plain) + " > " + sh_quote(out)), 0);
  return out;
}

// A decoder that stopped at the first member's end would deliver 1,300,000 of the 1,600,000 bytes
// and report no error, so the whole content is compared.
TEST(SingleStream, EveryMemberOfAConcatenatedFileIsDecoded) {
  for (const Tool& tool : kTools) {
    if (!test::have_tool(tool.name)) continue;
    SCOPED_TRACE(tool.name);
    TempDir dir;
    std::string a = text_of(1'300'000, 1), b = text_of(300'000, 2, false);
    fs::path f = compress(dir, tool, "a", a);
    append_file(f, compress(dir, tool, "b", b));
    auto got = decode_file(f);
    ASSERT_FALSE(got.error) << got.error->text();
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of data; the message
    // gives the two lengths instead.
    EXPECT_TRUE(got.data == a + b) << "decoded " << got.data.size() << " of " << a.size() + b.size();
  }
}

TEST(SingleStream, TruncatedAndDamagedCopiesFail) {
  for (const Tool& tool : kTools) {
    if (!test::have_tool(tool.name)) continue;
    SCOPED_TRACE(tool.name);
    TempDir dir;
    // Data that hardly compresses keeps the compressed file large, so the cuts at a third and a
    // half fall well inside the data. For gzip, whose trailer is 8 bytes, the cut 5 bytes before
    // the end leaves 3 of them.
    std::string data = text_of(1'200'000, 3, false);
    fs::path f = compress(dir, tool, "d", data);
    std::string whole = test::read_text(f);
    // Cut at several places, including inside the trailer.
    for (size_t cut : {whole.size() / 3, whole.size() / 2, whole.size() - 5, whole.size() - 1}) {
      test::write_file(dir / "cut", whole.substr(0, cut));
      auto got = decode_file(dir / "cut");
      EXPECT_TRUE(got.error.has_value()) << "cut at " << cut << " of " << whole.size() << " decoded as success";
    }
    // Flipped bytes in the middle of the data.
    std::string bad = whole;
    // XOR with a value other than zero changes each of the eight bytes, whatever it held before.
    for (size_t i = whole.size() / 2; i < whole.size() / 2 + 8; ++i) bad[i] ^= 0x5A;
    test::write_file(dir / "bad", bad);
    auto got = decode_file(dir / "bad");
    // The two checks separate the outcomes: if damage goes unnoticed and the data is still equal,
    // both fail; if wrong data comes out with no error, only the second does.
    EXPECT_TRUE(got.error.has_value() || got.data != data) << "damaged data decoded unchanged";
    EXPECT_TRUE(got.error.has_value()) << "damage not reported";
  }
}

TEST(SingleStream, GarbageAfterTheLastMemberIsAnError) {
  for (const Tool& tool : kTools) {
    if (!test::have_tool(tool.name)) continue;
    SCOPED_TRACE(tool.name);
    TempDir dir;
    // With so little data the error may come from the opening or from a read; decode_file reports
    // both in `error`, and this test accepts either.
    fs::path f = compress(dir, tool, "g", text_of(5000, 4));
    test::write_file(dir / "tail", std::string("this is not another member"));
    append_file(f, dir / "tail");
    auto got = decode_file(f);
    ASSERT_TRUE(got.error.has_value()) << "trailing garbage ignored";
  }
}

TEST(SingleStream, GzipTrailingBytesTexts) {
  QV_REQUIRE_TOOLS("gzip");
  TempDir dir;
  // More than one window of data, so the errors come from reads, after it.
  const std::string data = text_of(1'500'000, 8);
  fs::path f = compress(dir, kTools[0], "g", data);
  std::string whole = test::read_text(f);
  // Twelve bytes are more than the 10 of a fixed gzip header, so the decoder has a full header to
  // reject and the error is about its content, not about a missing end.
  test::write_file(dir / "long", whole + "0123456789ab");
  auto got = decode_file(dir / "long");
  ASSERT_TRUE(got.error.has_value());
  EXPECT_EQ(got.error->text(), "invalid gzip header");
  EXPECT_TRUE(got.data == data) << "the member, checked whole, arrives before the error";
  // These three bytes are a correct start of a gzip header that breaks off after 3 of its 10
  // bytes, so the error is an early end instead of an invalid header.
  test::write_file(dir / "short", whole + "\x1F\x8B\x08");
  got = decode_file(dir / "short");
  ASSERT_TRUE(got.error.has_value());
  EXPECT_EQ(got.error->kind(), IoKind::UnexpectedEof);
  // A damaged first header fails the opening, naming the archive.
  std::string bad = whole;
  // Byte 2 is the compression method, where gzip uses 8 for deflate. The two magic bytes before it
  // stay intact, so the file still looks like gzip.
  bad[2] = 7;
  test::write_file(dir / "badhead.gz", bad);
  Options options;
  auto input = open_input(dir / "badhead.gz", options);
  ASSERT_TRUE(input.ok());
  // The first header is checked here, before any read, which is why this error carries the
  // archive's path while the one from a later member above does not.
  auto opened = open_single_stream(*input, input->kind, 1);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(format_core_error(opened.error()), os::path_to_utf8(dir / "badhead.gz") + ": invalid gzip header");
}

// gzip files of every shape the encoders make, each decoded whole: one
// member, members of a few bytes by the hundred, pigz's blocks ending in
// sync flushes, stored data, the empty member, and a header carrying every
// optional field.
TEST(SingleStream, GzipShapes) {
  QV_REQUIRE_TOOLS("gzip");
  TempDir dir;
  struct Case {
    const char* name;
    std::string data;
    std::string file;  // the .gz bytes
  };
  std::vector<Case> cases;
  // Each call reuses the files "in" and "out.gz", so the result is read back into a string before
  // the next call overwrites it.
  auto gz = [&](const std::string& data, const char* cmd) {
    test::write_file(dir / "in", data);
    EXPECT_EQ(run_shell(std::string(cmd) + " < " + sh_quote(dir / "in") + " > " + sh_quote(dir / "out.gz")), 0);
    return test::read_text(dir / "out.gz");
  };
  std::string mixed;
  // Six rounds of 500,000 compressible and 200,000 incompressible bytes, 4,200,000 in all, so the
  // encoder meets both kinds of data in turn within one member.
  for (int i = 0; i < 6; i++) mixed += text_of(500'000, 40 + i) + text_of(200'000, 50 + i, false);
  cases.push_back({"mixed -1", mixed, gz(mixed, "gzip -1 -c")});
  cases.push_back({"mixed -9", mixed, gz(mixed, "gzip -9 -c")});
  cases.push_back({"noise (stored)", text_of(3'000'000, 60, false), ""});
  // The data is compressed from where it already lies in the vector, so this must follow its own
  // push_back directly; after another one, back() would be a different case.
  cases.back().file = gz(cases.back().data, "gzip -c");
  cases.push_back({"empty", "", gz("", "gzip -c")});
  // pigz is optional: without it the list is one case shorter and the rest still runs.
  if (test::have_tool("pigz")) cases.push_back({"pigz blocks", mixed, gz(mixed, "pigz -b 128 -p 4 -c")});
  {
    Case many{"400 members", "", ""};
    for (int i = 0; i < 400; i++) {
      // The sizes grow from 100 to 14,863 bytes (100 + 399 * 37), and every third piece, starting
      // with the first, is incompressible.
      const std::string piece = text_of(100 + i * 37, 70 + i, i % 3 != 0);
      many.data += piece;
      many.file += gz(piece, "gzip -c");
    }
    cases.push_back(std::move(many));
  }
  {
    // FHCRC, FEXTRA, FNAME and FCOMMENT around gzip's own deflate data.
    const std::string data = text_of(2'000'000, 80);
    const std::string plain = gz(data, "gzip -n -c");
    // 18 bytes are the 10 of the fixed header plus the 8 of the trailer, the least that the
    // cutting below can work on.
    ASSERT_GE(plain.size(), 18u);
    std::string head = plain.substr(0, 10);
    // Byte 3 holds the flags. The decoder has to skip the fields they announce in the order the
    // format fixes: extra, name, comment, header checksum.
    head[3] = char(0x02 | 0x04 | 0x08 | 0x10);
    // The extra field starts with its length, 5, as two bytes with the low one first; the explicit
    // length 2 keeps the zero byte, which would otherwise end the literal. Name and comment each
    // end in a zero byte. "hc" fills the two bytes of the header checksum, and the case expects
    // decoding to go through with them.
    head += std::string("\x05\x00", 2) + "extra" + "name.txt" + '\0' + "a comment" + '\0' + "hc";
    // The original trailer still fits, since its checksum and length cover only the uncompressed
    // data and not the header.
    cases.push_back({"every header field", data, head + plain.substr(10)});
  }
  {
    // Members of every size around the decoder's window and the smallest
    // piece it passes on without a copy, in turns: what is passed on as it
    // is and what is gathered must keep their order.
    Case sizes{"members of mixed sizes", "", ""};
    // Large and tiny members alternate, and 65,000 and 65,536 sit just below and exactly at 64
    // KiB. A piece handed on ahead of bytes gathered earlier would show up as a wrong order in the
    // comparison.
    const size_t lengths[] = {100, 2'500'000, 300, 70'000, 65'000, 1'200'000, 5, 900'000, 64 << 10, 1};
    for (size_t i = 0; i < std::size(lengths); i++) {
      const std::string piece = text_of(lengths[i], 90 + i, i % 2 == 0);
      sizes.data += piece;
      sizes.file += gz(piece, "gzip -c");
    }
    cases.push_back(std::move(sizes));
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::write_file(dir / "f.gz", c.file);
    auto got = decode_file(dir / "f.gz");
    ASSERT_FALSE(got.error) << got.error->text();
    // The sizes are compared first so that a failure shows numbers; the content check alone would
    // only say false.
    EXPECT_EQ(got.data.size(), c.data.size());
    EXPECT_TRUE(got.data == c.data);
  }
}

// A tar split into gzip members, the first of a few bytes and the next of
// megabytes: the head of the data is still seen whole, so the stream is
// known for a tar.
TEST(SingleStream, TarInMembersStartingSmallIsATar) {
  QV_REQUIRE_TOOLS("gzip", "tar");
  TempDir dir;
  test::write_file(dir / "big.txt", text_of(3'000'000, 123));
  ASSERT_EQ(run_shell("tar -C " + sh_quote(dir.path()) + " -cf " + sh_quote(dir / "t.tar") + " big.txt"), 0);
  const std::string tar = test::read_text(dir / "t.tar");
  std::string file;
  size_t at = 0;
  // The first member holds 100 bytes, less than one 512-byte tar header, so it cannot show a tar
  // by itself. The last length is larger than what remains, and substr shortens it to the rest.
  for (size_t len : {size_t(100), size_t(2'000'000), tar.size()}) {
    const std::string piece = tar.substr(at, len);
    at += piece.size();
    test::write_file(dir / "in", piece);
    ASSERT_EQ(run_shell("gzip -c < " + sh_quote(dir / "in") + " > " + sh_quote(dir / "p.gz")), 0);
    file += test::read_text(dir / "p.gz");
  }
  test::write_file(dir / "t.tar.gz", file);
  bool is_tar = false;
  auto got = decode_file(dir / "t.tar.gz", &is_tar);
  ASSERT_FALSE(got.error) << got.error->text();
  EXPECT_TRUE(is_tar);
  EXPECT_TRUE(got.data == tar);
}

// Damage in the deflate data, the trailer or at its end: the kind and text
// of each error.
TEST(SingleStream, GzipDamageTexts) {
  QV_REQUIRE_TOOLS("gzip");
  TempDir dir;
  const std::string data = text_of(3'000'000, 90);
  test::write_file(dir / "in", data);
  ASSERT_EQ(run_shell("gzip -c < " + sh_quote(dir / "in") + " > " + sh_quote(dir / "g.gz")), 0);
  const std::string whole = test::read_text(dir / "g.gz");
  // Flips a single bit in a copy, leaving `whole` intact for the other rows.
  auto flipped = [&](size_t at) {
    std::string s = whole;
    s[at] ^= 0x01;
    return s;
  };
  struct Row {
    const char* name;
    std::string file;
    IoKind kind;
    const char* text;
  };
  // A cut inside the trailer is expected to give the same text as a cut inside the deflate data.
  const char* const kIncomplete = "incomplete deflate stream";
  const char* const kChecksum = "corrupt gzip stream does not have a matching checksum";
  // A small member after the large one: the large one's check still fails.
  test::write_file(dir / "small", "a small member");
  ASSERT_EQ(run_shell("gzip -c < " + sh_quote(dir / "small") + " > " + sh_quote(dir / "s.gz")), 0);
  const std::string small = test::read_text(dir / "s.gz");
  // The gzip trailer is the CRC in 4 bytes and then the length in 4, low byte first. So size - 8
  // is the first CRC byte and size - 1 the highest length byte. Cutting 12 bytes removes the
  // trailer and 4 bytes of deflate data, while cutting 3 leaves 5 trailer bytes.
  const Row rows[] = {
      {"cut in the data", whole.substr(0, whole.size() / 2), IoKind::UnexpectedEof, kIncomplete},
      {"cut near its end", whole.substr(0, whole.size() - 12), IoKind::UnexpectedEof, kIncomplete},
      {"cut in the trailer", whole.substr(0, whole.size() - 3), IoKind::UnexpectedEof, kIncomplete},
      {"crc", flipped(whole.size() - 8), IoKind::InvalidInput, kChecksum},
      {"size", flipped(whole.size() - 1), IoKind::InvalidInput, kChecksum},
      {"crc, then a member", flipped(whole.size() - 8) + small, IoKind::InvalidInput, kChecksum},
      {"a member, then crc", small + flipped(whole.size() - 8), IoKind::InvalidInput, kChecksum},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test::write_file(dir / "bad.gz", row.file);
    auto got = decode_file(dir / "bad.gz");
    ASSERT_TRUE(got.error.has_value());
    EXPECT_EQ(got.error->kind(), row.kind);
    EXPECT_EQ(got.error->text(), row.text);
    // Only a row whose file begins with the small member should yield that member's text first.
    // The conditional makes a new string, which the reference keeps alive until the end of the
    // loop body.
    const std::string& want = row.file.compare(0, small.size(), small) == 0 ? "a small member" + data : data;
    // This accepts any prefix, even an empty one, but output longer than `want` or differing from
    // it fails.
    EXPECT_TRUE(want.compare(0, got.data.size(), got.data) == 0) << "what arrived is the data's start";
  }
}

TEST(SingleStream, XzMultiBlockAndConcatenatedStreams) {
  QV_REQUIRE_TOOLS("xz");
  TempDir dir;
  std::string a = text_of(4'000'000, 5), b = text_of(300'000, 6, false);
  test::write_file(dir / "a", a);
  test::write_file(dir / "b", b);
  // With 1 MiB blocks the first stream's 4,000,000 bytes make four blocks, which can be decoded in
  // parallel. The second stream is appended, then 12 zero bytes as valid stream padding.
  ASSERT_EQ(run_shell("xz -T0 --block-size=1MiB -c a > ab.xz && xz -c b >> ab.xz && "
                      "dd if=/dev/zero bs=4 count=3 status=none >> ab.xz",
                      dir.path()),
            0);
  // One thread and four must give the same bytes, in the same order.
  for (uint64_t threads : {1, 4}) {
    auto got = decode_file(dir / "ab.xz", nullptr, threads);
    ASSERT_FALSE(got.error) << got.error->text();
    EXPECT_TRUE(got.data == a + b) << "threads " << threads;
  }
  // Stream padding must come in multiples of four bytes.
  std::string padded = test::read_text(dir / "ab.xz");
  // Together with the 12 zero bytes already there this makes 14, which is not a multiple of four.
  test::write_file(dir / "badpad.xz", padded + std::string(2, '\0'));
  auto got = decode_file(dir / "badpad.xz");
  EXPECT_TRUE(got.error.has_value());
}

TEST(SingleStream, XzMemoryIsBoundedAndOptionsChecked) {
  QV_REQUIRE_TOOLS("xz");
  TempDir dir;
  test::write_file(dir / "d", text_of(100000, 7));
  // The dictionary size is recorded in the file's header whatever the amount of data, so 100,000
  // bytes are enough to ask for 192 MiB of memory.
  ASSERT_EQ(run_shell("xz --lzma2=dict=192MiB -c d > big-dict.xz", dir.path()), 0);
  std::string compressed = test::read_text(dir / "big-dict.xz");
  auto source = std::make_unique<MemoryReader>(reinterpret_cast<const uint8_t*>(compressed.data()), compressed.size());
  auto d = make_xz_decoder(std::move(source), 1, 64u << 20);
  ASSERT_TRUE(d.ok());
  uint8_t buf[4096];
  // Creating the decoder succeeds, as the dictionary size is only known once the header has been
  // read; the limit therefore shows at the first read.
  auto n = (*d)->read(buf, sizeof buf);
  ASSERT_FALSE(n.ok()) << "a 192 MiB dictionary passed a 64 MiB limit";
  EXPECT_EQ(n.error().text(), "memory limit reached");

  // The source is empty and the memory limit generous, so the refusal can only come from the
  // thread count, and it comes at creation.
  auto too_many = make_xz_decoder(std::make_unique<MemoryReader>(nullptr, 0), 20000, 1u << 30);
  ASSERT_FALSE(too_many.ok());
  EXPECT_EQ(too_many.error().text(), "invalid options");

  Options options;
  ASSERT_EQ(run_shell("xz -c d > d.xz", dir.path()), 0);
  auto input = open_input(dir / "d.xz", options);
  ASSERT_TRUE(input.ok());
  // The same thread count through the public opening: the error arrives wrapped as an Io error
  // with its inner text unchanged.
  auto opened = open_single_stream(*input, ArchiveKind::Xz, 20000);
  ASSERT_FALSE(opened.ok());
  EXPECT_TRUE(opened.error().is(CoreErrorKind::Io));
  EXPECT_EQ(opened.error().io().text(), "invalid options");
}

TEST(SingleStream, TarVerdict) {
  QV_REQUIRE_TOOLS("tar", "gzip", "zstd");
  TempDir dir;
  test::write_file(dir / "src" / "f.txt", "content");
  ASSERT_EQ(run_shell("tar -C src -cf t.tar f.txt && gzip -c t.tar > t.tar.gz && printf 'short' | gzip -c > s.gz && "
                      "printf '' | zstd -q -c > empty.zst",
                      dir.path()),
            0);
  bool is_tar = false;
  auto got = decode_file(dir / "t.tar.gz", &is_tar);
  ASSERT_FALSE(got.error);
  EXPECT_TRUE(is_tar);
  // `is_tar` is still true from the call before, so this passes only if the opening really reports
  // false.
  got = decode_file(dir / "s.gz", &is_tar);
  ASSERT_FALSE(got.error);
  EXPECT_FALSE(is_tar);
  EXPECT_EQ(got.data, "short");
  // An empty zstd stream is a valid one: it must open, end at once without an error and not count
  // as a tar.
  got = decode_file(dir / "empty.zst", &is_tar);
  ASSERT_FALSE(got.error);
  EXPECT_FALSE(is_tar);
  EXPECT_EQ(got.data, "");
  // An uncompressed tar takes the same path and must come out byte for byte.
  got = decode_file(dir / "t.tar", &is_tar);
  ASSERT_FALSE(got.error);
  EXPECT_TRUE(is_tar);
  EXPECT_EQ(got.data, test::read_text(dir / "t.tar"));
}

// A decoder that yields `good` bytes and then fails, or never ends.
class ScriptedDecoder final : public ByteReader {
 public:
  // `good` set to UINT64_MAX means endless. `destroyed` may be null; otherwise the flag has to
  // outlive the decoder, whose destructor sets it.
  ScriptedDecoder(uint64_t good, bool fail, std::atomic<bool>* destroyed = nullptr)
      : good_(good), fail_(fail), destroyed_(destroyed) {}
  ~ScriptedDecoder() override {
    if (destroyed_) *destroyed_ = true;
  }
  IoResult<size_t> read(uint8_t* buf, size_t n) override {
    // Once the good bytes are used up, each further read gives the same answer again, either the
    // error or the end.
    if (good_ == 0) {
      if (fail_) return IoError::invalid_data("scripted damage");
      return size_t{0};
    }
    size_t take = static_cast<size_t>(std::min<uint64_t>(n, good_));
    std::memset(buf, 'x', take);
    // The endless value is never counted down, so such a decoder cannot reach its end.
    if (good_ != UINT64_MAX) good_ -= take;
    return take;
  }

 private:
  uint64_t good_;
  bool fail_;
  std::atomic<bool>* destroyed_;
};

TEST(DecoderThread, AnErrorArrivesAfterTheCompleteChunksAndStays) {
  // The shift binds before the or, so this is 3,145,728 + 5 bytes. The last 5 do not fill a chunk
  // when the error strikes, and the total below expects them to be dropped.
  auto r = start_decoder_thread(std::make_unique<ScriptedDecoder>(3u << 20 | 5, true));
  ASSERT_TRUE(r.ok());
  std::vector<uint8_t> buf(1 << 20);
  uint64_t total = 0;
  // Declared outside the loop so that the result that ended it, an error or a zero, can be
  // examined afterwards.
  IoResult<size_t> n = size_t{0};
  for (;;) {
    n = (*r)->read(buf.data(), buf.size());
    if (!n || *n == 0) break;
    total += *n;
  }
  ASSERT_FALSE(n.ok()) << "a failing decoder looked like a clean end";
  EXPECT_EQ(n.error().text(), "scripted damage");
  EXPECT_EQ(total, 3u << 20) << "only complete chunks are delivered before the error";
  auto again = (*r)->read(buf.data(), buf.size());
  ASSERT_FALSE(again.ok()) << "the error must not turn into an end of data";
}

TEST(DecoderThread, DroppingTheReaderStopsAnEndlessDecoder) {
  // The flag lives outside the inner scope because the decoder's destructor writes to it when the
  // reader goes away.
  std::atomic<bool> destroyed{false};
  {
    auto r = start_decoder_thread(std::make_unique<ScriptedDecoder>(UINT64_MAX, false, &destroyed));
    ASSERT_TRUE(r.ok());
    uint8_t buf[100];
    ASSERT_TRUE((*r)->read(buf, sizeof buf).ok());
    // Let the thread fill the channel and block on it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Nothing waits between the end of the scope and this check, so dropping the reader must not
  // return before the decoder is destroyed, even if its thread was blocked on a full channel.
  EXPECT_TRUE(destroyed.load()) << "the decoder thread still runs after its reader is gone";
}

// Pieces lent out of the decoder thread's chunks stay good after the reader
// and its thread are gone, and dropping the reader while they are held does
// not wait for them.
TEST(DecoderThread, LentPiecesOutliveTheReader) {
  std::atomic<bool> destroyed{false};
  // Declared outside the scope so the pieces are still held while the reader is destroyed.
  std::vector<LentBytes> held;
  {
    auto r = start_decoder_thread(std::make_unique<ScriptedDecoder>(UINT64_MAX, false, &destroyed));
    ASSERT_TRUE(r.ok());
    ASSERT_TRUE((*r)->can_lend());
    for (int i = 0; i < 40; ++i) {
      // A lend may return less than asked for but never nothing here, as the decoder has no end.
      // Forty pieces hold at most 28,000,000 bytes.
      auto lent = (*r)->lend(700000);
      ASSERT_TRUE(lent.ok());
      ASSERT_GT(lent->size, 0u);
      ASSERT_LE(lent->size, 700000u);
      held.push_back(*lent);
    }
  }
  // `held` is still full at this point, so the thread's end cannot depend on the pieces being
  // given back.
  EXPECT_TRUE(destroyed.load()) << "the decoder thread still runs after its reader is gone";
  // Samples each piece at steps a little under 4 KiB, enough to touch memory all through it
  // without checking every byte.
  for (const LentBytes& piece : held)
    for (size_t i = 0; i < piece.size; i += 4093) ASSERT_EQ(piece.data[i], 'x');
}

TEST(DecoderThread, AnEndIsOnlyAnEndWhenTheDecoderSaysSo) {
  // Ten bytes do not fill a chunk either, but after a clean end the partial chunk must be
  // delivered, unlike the one before an error.
  auto r = start_decoder_thread(std::make_unique<ScriptedDecoder>(10, false));
  ASSERT_TRUE(r.ok());
  uint8_t buf[64];
  auto n = (*r)->read(buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 10u);
  n = (*r)->read(buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0u);
}

TEST(SingleStream, SplitPartsOfACompressedStream) {
  QV_REQUIRE_TOOLS("zstd", "split");
  TempDir dir;
  // Incompressible data keeps the compressed file near 1.5 MB, so pieces of 100,000 bytes give
  // well over the three parts needed here.
  std::string data = text_of(1'500'000, 9, false);
  test::write_file(dir / "x", data);
  ASSERT_EQ(run_shell("zstd -q -c x > x.zst && split -b 100000 -d -a 3 --numeric-suffixes=1 x.zst x.zst.", dir.path()),
            0);
  ASSERT_TRUE(fs::exists(dir / "x.zst.002"));
  // Opening starts from the third part, so the earlier and later ones must be found from its name
  // and joined from .001 on.
  auto got = decode_file(dir / "x.zst.003");
  ASSERT_FALSE(got.error) << got.error->text();
  EXPECT_TRUE(got.data == data);
}

}  // namespace
}  // namespace quelva
