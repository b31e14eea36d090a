// One RAR 5 file extracted natively through the Sink: written, tested, or
// given back (Redo) whenever it cannot be verified; damage found only after
// a large stored file was streamed out names the volume at fault.
#include <gtest/gtest.h>

#include "core/rar5/single.h"
#include "tests/core/sink_helpers.h"
#include "tests/rar5/rar5_fixture.h"

namespace quelva {
namespace {

using test::SinkRun;
using test::TempDir;
using Kind = Rar5Outcome::Kind;

// The outcome is what the decoder says about the file, the summary what the Sink counted for it;
// the tests check that the two agree.
struct Decoded {
  Rar5Outcome outcome;
  Summary summary;
};

// Opens the volumes, decodes `f` into a new Sink and then ends the run with a good Status, so the
// summary is available for Redo and damage outcomes too. `f` may be an altered copy that no longer
// matches `a`, because only the volume paths are taken from `a`.
Decoded run_one(SinkRun& run, const Rar5Archive& a, const Rar5File& f, bool test_run = false) {
  Sink sink = run.make(test_run);
  auto handles = open_volume_handles(a.volumes);
  EXPECT_TRUE(handles.ok());
  MemoryBudget budget(decode_budget_limit());
  Decoded d{decode_rar5_file(*handles, f, sink, budget), {}};
  auto end = end_run(sink, Status{});
  EXPECT_TRUE(end.ok());
  if (end.ok()) d.summary = *end;
  return d;
}

TEST(Rar5SingleFile, WritesVerifiedFiles) {
  QV_REQUIRE_TOOLS("rar");
  TempDir dir;
  auto text = test::make_data(200000, 7, true);
  test::write_file(dir / "t.txt", text);
  test::write_file(dir / "e", std::string());
  test::make_rar(dir.path(), "-m3", "a.rar", "t.txt e");
  test::make_rar(dir.path(), "-m3 -psecret", "p.rar", "t.txt");
  // An empty password string means that none is set in the options. The file `e` goes through the
  // same checks with zero bytes.
  for (auto [archive, pw] : {std::pair<const char*, const char*>{"a.rar", ""}, {"p.rar", "secret"}}) {
    Options o;
    if (*pw) o.password = pw;
    auto a = test::read_native(dir / archive, o);
    for (const Rar5File& f : a.files) {
      SinkRun run;
      auto d = run_one(run, a, f);
      ASSERT_EQ(d.outcome.kind, Kind::Done) << f.name;
      EXPECT_EQ(test::read_file(run.out() / f.name), test::read_file(dir / f.name));
      EXPECT_EQ(d.summary.files, 1u);
      // Progress counts unpacked bytes, not the packed bytes read: 200000 for t.txt and 0 for `e`.
      EXPECT_EQ(run.progress->done_bytes.load(), f.unpacked_size);
    }
  }
  // A test run counts without writing.
  auto a = test::read_native(dir / "a.rar");
  SinkRun run;
  auto d = run_one(run, a, a.files[0], /*test_run=*/true);
  EXPECT_EQ(d.outcome.kind, Kind::Done);
  EXPECT_EQ(d.summary.files, 1u);
  EXPECT_FALSE(fs::exists(run.out()));
}

TEST(Rar5SingleFile, RedoWhenItCannotVerify) {
  QV_REQUIRE_TOOLS("rar");
  TempDir dir;
  test::write_file(dir / "t.txt", test::make_data(50000, 8, true));
  test::write_file(dir / "s.bin", test::make_data(100, 9, false));
  test::make_rar(dir.path(), "-m3", "a.rar", "t.txt");
  test::make_rar(dir.path(), "-m0 -psecret", "s.rar", "s.bin");
  auto a = test::read_native(dir / "a.rar");
  // A copy, so that the altered variants made from it below leave `a` intact.
  Rar5File f = a.files[0];

  // Redo must leave no trace, neither a counted file nor one on disk, because another decoder is
  // then to produce the same file. Each call has its own SinkRun, so no earlier case can affect
  // these checks.
  auto expect_redo = [&](const Rar5Archive& arch, const Rar5File& file, const char* why) {
    SinkRun run;
    auto d = run_one(run, arch, file);
    EXPECT_EQ(d.outcome.kind, Kind::Redo) << why;
    EXPECT_EQ(d.summary.files, 0u) << why;
    EXPECT_FALSE(fs::exists(run.out() / file.name)) << why;
  };
  // Damaged packed data (checksum mismatch or a broken stream).
  auto bytes = test::read_file(dir / "a.rar");
  bytes[f.pieces[0].offset + f.packed_size / 2] ^= 0x55;
  test::write_file(dir / "bad.rar", bytes);
  // Only the volume path changes. The damaged copy has the same length, so the offsets in `f`
  // still fit it.
  Rar5Archive bad = a;
  bad.volumes[0] = dir / "bad.rar";
  expect_redo(bad, f, "damaged data");
  // Packed data past the end of the volume.
  Rar5File cut = f;
  // The piece and the total grow together, so the sizes still agree with each other and the
  // missing bytes are what is wrong.
  cut.pieces[0].size += 1000;
  cut.packed_size += 1000;
  expect_redo(a, cut, "beyond the volume");
  // One byte short of the unpacked size.
  Rar5File longer = f;
  // The stream holds 50000 bytes and 50001 are asked for.
  longer.unpacked_size += 1;
  expect_redo(a, longer, "short output");
  // Stored sizes: an encrypted 100-byte file may carry 112 packed bytes,
  // not 128; an unencrypted one exactly its size.
  auto s = test::read_native(dir / "s.rar", [] {
    Options o;
    o.password = "secret";
    return o;
  }());
  // Encryption pads to blocks of 16 bytes: 100 rounds up to 7 * 16 = 112.
  ASSERT_EQ(s.files[0].packed_size, 112u);
  {
    SinkRun run;
    EXPECT_EQ(run_one(run, s, s.files[0]).outcome.kind, Kind::Done);
  }
  // 128 is a multiple of 16 as well, so a check of the alignment alone would accept it; the size
  // must be the smallest multiple that holds the file.
  Rar5File padded = s.files[0];
  padded.packed_size = 128;
  padded.pieces[0].size = 128;
  expect_redo(s, padded, "encrypted stored, 128 packed");
  // The packed bytes of t.txt are declared as stored, with one byte more than the unpacked size.
  // Without encryption there is no padding that could explain the extra byte.
  Rar5File plain = f;
  plain.method = 0;
  plain.file_key = nullptr;
  plain.unpacked_size = plain.packed_size - 1;
  expect_redo(a, plain, "stored, packed one more");
}

TEST(Rar5SingleFile, LargeFiles) {
  // Stored files of exactly 8 MiB are held in memory, one byte more
  // streams; compressed files above 8 MiB are written from the decoder.
  QV_REQUIRE_TOOLS("rar");
  TempDir dir;
  const size_t eight = 8u << 20;
  test::write_file(dir / "exact", test::make_data(eight, 10, false));
  test::write_file(dir / "over", test::make_data(eight + 1, 11, false));
  test::write_file(dir / "text", test::make_data(eight + 4096, 13, true));
  test::make_rar(dir.path(), "-m0", "a.rar", "exact over");
  // Adds to the archive made above, so one archive holds two stored files and a compressed one.
  test::make_rar(dir.path(), "-m1", "a.rar", "text");
  auto a = test::read_native(dir / "a.rar");
  ASSERT_EQ(a.files.size(), 3u);
  for (const Rar5File& f : a.files) {
    SinkRun run;
    auto d = run_one(run, a, f);
    ASSERT_EQ(d.outcome.kind, Kind::Done) << f.name;
    // Comparing inside EXPECT_TRUE keeps a failure from printing megabytes of data.
    EXPECT_TRUE(test::read_file(run.out() / f.name) == test::read_file(dir / f.name));
    EXPECT_EQ(run.progress->done_bytes.load(), f.unpacked_size);
    // A separate SinkRun, since the output directory of `run` already exists by now.
    SinkRun test_run;
    EXPECT_EQ(run_one(test_run, a, f, true).outcome.kind, Kind::Done);
    EXPECT_FALSE(fs::exists(test_run.out()));
  }
}

TEST(Rar5SingleFile, DamageAfterStreamingNamesTheVolume) {
  QV_REQUIRE_TOOLS("rar");
  TempDir dir;
  test::write_file(dir / "big", test::make_data(10u << 20, 12, false));
  // 10 MiB in volumes of 4 MB gives three pieces, one in each volume.
  test::make_rar(dir.path(), "-m0 -v4m", "v.rar", "big");
  test::make_rar(dir.path(), "-m0", "one.rar", "big");
  auto clean = test::read_native(dir / "v.part1.rar");
  const Rar5File& f = clean.files[0];
  ASSERT_EQ(f.pieces.size(), 3u);

  struct Case {
    size_t piece;  // whose data gets one flipped byte
    // The expected index into `volumes`, counted from 0, so 1 is the second volume.
    std::optional<uint64_t> named;
  };
  for (Case c : {Case{1, 1}, Case{2, 2}}) {
    // Each case damages its own copy of the volumes, so one flipped byte is the only difference
    // from the clean set. Offsets taken from `clean` hold for the copies.
    TempDir copy;
    for (const auto& v : clean.volumes) fs::copy_file(v, copy / v.filename());
    const Rar5Piece& p = f.pieces[c.piece];
    auto bytes = test::read_file(copy / clean.volumes[p.volume].filename());
    bytes[p.offset + p.size / 2] ^= 1;
    test::write_file(copy / clean.volumes[p.volume].filename(), bytes);
    auto a = test::read_native(copy / "v.part1.rar");
    SinkRun run;
    auto d = run_one(run, a, a.files[0]);
    EXPECT_EQ(d.outcome.kind, Kind::DamagedAfterWrite);
    EXPECT_EQ(d.outcome.part, c.named);
    EXPECT_FALSE(fs::exists(run.out() / "big"));  // the partial file is gone
  }
  auto one = test::read_file(dir / "one.rar");
  // Read before the byte is flipped. The file is rewritten at the same length, so `a1` still
  // describes it.
  auto a1 = test::read_native(dir / "one.rar");
  one[a1.files[0].pieces[0].offset + 12345] ^= 1;
  test::write_file(dir / "one.rar", one);
  SinkRun run;
  auto d = run_one(run, a1, a1.files[0]);
  EXPECT_EQ(d.outcome.kind, Kind::DamagedAfterWrite);
  // With a single volume there is no part to tell apart, so none is named.
  EXPECT_EQ(d.outcome.part, std::nullopt);
}

}  // namespace
}  // namespace quelva
