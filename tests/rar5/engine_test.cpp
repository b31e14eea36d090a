// The parallel RAR 5 engine: sizing, the entry writer over the Sink, and
// output equal to the single-file decoder's and the UnRAR library's on
// archives made with `rar` at test time (non-solid and solid, empty files,
// files over and under the whole-file limit, volumes, encryption, filters);
// files given back (Redo) are removed again, a cancel leaves no partial
// file.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <thread>

#include "core/rar5/entry_writer.h"
#include "core/rar5/parallel.h"
#include "core/rar5/passes.h"
#include "core/rar5/route.h"
#include "tests/core/sink_helpers.h"
#include "tests/rar5/rar5_fixture.h"

namespace quelva {
namespace {

using test::SinkRun;
using test::TempDir;

constexpr uint64_t MiB = 1 << 20;

std::vector<const Rar5File*> compressed_files(const Rar5Archive& a) {
  std::vector<const Rar5File*> out;
  for (const auto& f : a.files)
    if (!f.folder && f.compressed()) out.push_back(&f);
  return out;
}

// Runs the engine over `files` into run.out() and ends the run.
Rar5Outcome::Kind run_engine(SinkRun& run, const Rar5Archive& a, const std::vector<const Rar5File*>& files,
                             uint64_t threads, std::optional<CoreError>* error = nullptr) {
  auto handles = open_volume_handles(a.volumes);
  EXPECT_TRUE(handles.ok());
  if (!handles.ok()) return Rar5Outcome::Kind::Failed;
  Sink sink = run.make();
  Rar5Outcome out = run_rar5_engine(*handles, files, sink, threads);
  (void)end_run(sink, Status{});  // a cancelled run ends cancelled
  if (error && out.error) *error = std::move(out.error);
  return out.kind;
}

std::vector<std::string> files_under(const fs::path& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out.push_back(fs::relative(e.path(), dir).generic_string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Rar5EngineSizing, WorkersLeadAndWindow) {
  const std::pair<uint64_t, uint64_t> workers[] = {{0, 1}, {1, 1}, {2, 2}, {7, 7}, {8, 6}, {9, 7}, {10, 8}, {64, 8}};
  for (auto [threads, want] : workers) EXPECT_EQ(rar5_engine_workers(threads), want) << threads;

  struct Case {
    uint64_t dict, size, threads;
    uint64_t span, window, lead;
  };
  const Case cases[] = {
      {128 << 10, 1000, 8, 1000, 17400, 14},
      {32 * MiB, 10ull << 30, 1, 32 * MiB, 100671496, 4},
      {4096 * MiB, 8ull << 30, 16, 4096 * MiB, 5 * 1024 * MiB + 8200, 18},
  };
  for (const Case& c : cases) {
    Rar5File f;
    f.dictionary_size = c.dict;
    f.unpacked_size = c.size;
    const auto s = rar5_engine_sizing({&f}, c.threads);
    EXPECT_EQ(s.span, c.span);
    EXPECT_EQ(s.window, c.window);
    EXPECT_EQ(s.lead, c.lead);
  }
  // Engine files side by side in a non-solid pass, and threads per engine.
  const std::tuple<uint64_t, uint64_t, uint64_t> widths[] = {{3, 8, 3}, {2, 1, 1}, {10, 16, 4}, {1, 16, 1}};
  for (auto [files, threads, want] : widths) EXPECT_EQ(rar5_engine_pass_width(files, threads), want);
}

TEST(Rar5EngineSizing, DictionaryAbove4GiBIsGivenBackUntouched) {
  SinkRun run;
  Sink sink = run.make();
  Rar5File f;
  f.name = "huge";
  f.method = 3;
  f.dictionary_size = (4096 * MiB) + 1;
  f.unpacked_size = 8ull << 30;
  std::vector<os::File> none;
  EXPECT_EQ(run_rar5_engine(none, {&f}, sink, 4).kind, Rar5Outcome::Kind::Redo);
  EXPECT_TRUE(files_under(run.out()).empty());
}

// The fixture files: compressible text, incompressible bytes (so batches
// of 1 MiB packed data follow each other), both over and under 8 MiB, an
// empty file and x86 code (filters).
void make_sources(const fs::path& dir) {
  test::write_file(dir / "text", test::make_data(300000, 1, true));
  test::write_file(dir / "empty", std::vector<uint8_t>());
  std::vector<uint8_t> big = test::make_data(5 * MiB, 2, false);
  auto more = test::make_data(5 * MiB, 3, true);
  big.insert(big.end(), more.begin(), more.end());
  test::write_file(dir / "big", big);  // 10 MiB: streamed
  std::vector<uint8_t> exact = test::make_data(4 * MiB, 4, false);
  more = test::make_data(4 * MiB, 5, true);
  exact.insert(exact.end(), more.begin(), more.end());
  test::write_file(dir / "exact", exact);  // 8 MiB: written whole
  std::vector<uint8_t> code;
  for (const char* exe : {"/bin/ls", "/bin/cp", "/bin/sh"}) {
    auto b = test::read_file(exe);
    code.insert(code.end(), b.begin(), b.end());
  }
  test::write_file(dir / "code", code);
}

struct DecodeCase {
  const char* name;
  const char* switches;
  const char* archive;  // the first volume's name
  uint64_t threads;
  const char* password;
};

TEST(Rar5Engine, OutputEqualsTheSingleFileDecoderAndUnrar) {
  QV_REQUIRE_TOOLS("rar", "unrar");
  TempDir dir;
  make_sources(dir.path());
  const DecodeCase cases[] = {
      {"one worker", "-m3", "a.rar", 1, ""},
      {"many workers", "-m5", "b.rar", 16, ""},
      {"encrypted", "-m3 -psecret", "p.rar", 8, "secret"},
      {"volumes", "-m3 -v3m", "v.part1.rar", 4, ""},
      {"solid one worker", "-s -m3", "s.rar", 1, ""},
      {"solid many workers", "-s -m5 -md64m", "s5.rar", 12, ""},
      {"solid encrypted volumes", "-s -m3 -psecret -v4m", "sv.part1.rar", 6, "secret"},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string base = c.archive;
    if (auto at = base.find(".part1"); at != std::string::npos) base = base.substr(0, at) + ".rar";
    test::make_rar(dir.path(), c.switches, base, "text empty big exact code");
    Options o;
    if (*c.password) o.password = c.password;
    Rar5Archive a = test::read_native(dir / c.archive, o);
    auto files = compressed_files(a);
    ASSERT_GE(files.size(), 4u);  // the empty file may be stored
    std::vector<std::vector<const Rar5File*>> runs;
    if (a.solid) {
      runs.push_back(files);
    } else {
      for (const Rar5File* f : files) runs.push_back({f});
    }
    SinkRun run;
    for (const auto& r : runs) ASSERT_EQ(run_engine(run, a, r, c.threads), Rar5Outcome::Kind::Done);
    for (const Rar5File* f : files) {
      SCOPED_TRACE(f->name);
      const auto got = test::read_file(run.out() / f->name);
      EXPECT_TRUE(got == test::read_file(dir / f->name));
      if (!a.solid) EXPECT_TRUE(test::decode_native(a, *f) == got);
      EXPECT_TRUE(test::unrar_print(dir / c.archive, f->name, c.password) == got);
    }
  }
}

// Data that rar filters: x86 code (E8/E8E9) and 16-bit stereo samples
// (DELTA).
std::vector<uint8_t> stereo_samples(size_t frames) {
  std::vector<uint8_t> out;
  uint32_t noise = 1;
  for (size_t i = 0; i < frames; ++i) {
    noise = noise * 1103515245 + 12345;
    const int16_t l = static_cast<int16_t>(8000 * std::sin(double(i) / 30) + int(noise >> 26) - 32);
    const int16_t r = static_cast<int16_t>(6000 * std::sin(double(i) / 47) + int((noise >> 20) & 63) - 32);
    for (int16_t v : {l, r}) {
      out.push_back(static_cast<uint8_t>(v));
      out.push_back(static_cast<uint8_t>(uint16_t(v) >> 8));
    }
  }
  return out;
}

// The filters rar used, by type, with the engine applying them at their
// place in the window, also far into a solid stream.
TEST(Rar5Engine, FilteredDataMatches) {
  QV_REQUIRE_TOOLS("rar", "unrar");
  TempDir dir;
  make_sources(dir.path());
  test::write_file(dir / "samples.wav", stereo_samples(400000));
  std::set<uint8_t> types;
  for (const char* name : {"code", "samples.wav"}) {
    test::make_rar(dir.path(), "-m3", std::string(name) + ".rar", name);
    Rar5Archive a = test::read_native(dir / (std::string(name) + ".rar"));
    std::vector<Rar5Filter> filters;
    ASSERT_TRUE(test::decode_native(a, a.files[0], &filters));
    for (const auto& f : filters) types.insert(f.type);
  }
  EXPECT_TRUE(types.count(0));                    // DELTA
  EXPECT_TRUE(types.count(1) || types.count(2));  // E8 or E8E9
  test::make_rar(dir.path(), "-s -m3", "sc.rar", "text code big samples.wav code");
  Rar5Archive s = test::read_native(dir / "sc.rar");
  for (uint64_t threads : {1, 6}) {
    SinkRun run;
    ASSERT_EQ(run_engine(run, s, compressed_files(s), threads), Rar5Outcome::Kind::Done);
    for (const char* name : {"code", "samples.wav"})
      EXPECT_TRUE(test::read_file(run.out() / name) == test::read_file(dir / name)) << name;
  }
}

// --- the entry writer --------------------------------------------------------------

TEST(Rar5EntryWriter, WholeOrStreamedAndWhatItRecords) {
  struct Case {
    uint64_t size;
    bool test_run;
  };
  const Case cases[] = {{0, false}, {8 * MiB, false}, {8 * MiB + 1, false}, {8 * MiB + 1, true}, {5, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + (c.test_run ? " test" : ""));
    SinkRun run;
    Sink sink = run.make(c.test_run);
    Rar5File f;
    f.name = "d/f";
    f.unpacked_size = c.size;
    const std::vector<const Rar5File*> files{&f};
    const auto data = test::make_data(static_cast<size_t>(c.size), 7, true);
    std::vector<fs::path> outputs;
    {
      RarEntryWriter w(sink, files);
      ASSERT_TRUE(w.begin(0).ok());
      // In pieces of 1 MiB and a bit, as the drain thread hands them over.
      for (size_t at = 0; at < data.size(); at += MiB + 3) {
        const size_t n = std::min<size_t>(MiB + 3, data.size() - at);
        ASSERT_TRUE(w.write(data.data() + at, n).ok());
      }
      ASSERT_TRUE(w.end(0).ok());
      EXPECT_FALSE(w.has_open_entry());
      outputs = w.outputs();
    }
    auto end = end_run(sink, Status{});
    ASSERT_TRUE(end.ok());
    EXPECT_EQ(end->files, 1u);
    EXPECT_EQ(run.progress->done_bytes.load(), c.size);
    if (c.test_run) {
      EXPECT_TRUE(outputs.empty());
      EXPECT_TRUE(files_under(run.out()).empty());
    } else {
      EXPECT_EQ(outputs, std::vector<fs::path>{run.out() / "d" / "f"});
      EXPECT_TRUE(test::read_file(run.out() / "d/f") == data);
    }
  }
}

TEST(Rar5EntryWriter, ExistingFilesAreNeverRecorded) {
  struct Case {
    ConflictPolicy policy;
    uint64_t size;
    std::vector<std::string> recorded;  // relative to the output folder
  };
  const Case cases[] = {
      {ConflictPolicy::skip(), 100, {}},
      {ConflictPolicy::skip(), 9 * MiB, {}},
      {ConflictPolicy::overwrite(), 100, {}},
      {ConflictPolicy::overwrite(), 9 * MiB, {}},  // the user's file, replaced: kept on a Redo
      // The new file under the free name is this run's, written whole in
      // the background or streamed.
      {ConflictPolicy::rename(), 100, {"f (1)"}},
      {ConflictPolicy::rename(), 9 * MiB, {"f (1)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    SinkRun run;
    run.options.conflict = c.policy;
    fs::create_directories(run.out());
    test::write_file(run.out() / "f", std::string("mine"));
    Sink sink = run.make();
    Rar5File f;
    f.name = "f";
    f.unpacked_size = c.size;
    const std::vector<const Rar5File*> files{&f};
    const auto data = test::make_data(static_cast<size_t>(c.size), 8, true);
    RarEntryWriter w(sink, files);
    ASSERT_TRUE(w.begin(0).ok());
    ASSERT_TRUE(w.write(data.data(), data.size()).ok());
    ASSERT_TRUE(w.end(0).ok());
    std::vector<std::string> recorded;
    for (const auto& p : w.outputs()) recorded.push_back(p.filename().string());
    EXPECT_EQ(recorded, c.recorded);
    w.remove_outputs();
    EXPECT_TRUE(fs::exists(run.out() / "f"));
    EXPECT_FALSE(fs::exists(run.out() / "f (1)"));
    ASSERT_TRUE(end_run(sink, Status{}).ok());
  }
}

TEST(Rar5EntryWriter, UnsafeNamesEndTheFile) {
  for (uint64_t size : {uint64_t(10), 9 * MiB}) {
    SinkRun run;
    Sink sink = run.make();
    Rar5File f;
    f.name = "../evil";
    f.unpacked_size = size;
    const std::vector<const Rar5File*> files{&f};
    RarEntryWriter w(sink, files);
    Status st = w.begin(0);
    if (st.ok()) {
      std::vector<uint8_t> data(static_cast<size_t>(size), 1);
      ASSERT_TRUE(w.write(data.data(), data.size()).ok());
      st = w.end(0);
    }
    ASSERT_FALSE(st.ok()) << size;
    EXPECT_TRUE(st.error().is(CoreErrorKind::UnsafePath)) << size;
    EXPECT_TRUE(w.outputs().empty());
    (void)end_run(sink, Status{});
    EXPECT_FALSE(fs::exists(run.dir / "evil"));
  }
}

// --- Redo and cancel ---------------------------------------------------------------------

// A checksum that fails on the last file of a solid run: the whole run is
// given back, every file it created is removed, the user's file stays.
TEST(Rar5Engine, RedoRemovesWhatTheRunCreated) {
  QV_REQUIRE_TOOLS("rar");
  TempDir dir;
  make_sources(dir.path());
  test::make_rar(dir.path(), "-s -m3", "s.rar", "text big exact code");
  Rar5Archive a = test::read_native(dir / "s.rar");
  for (uint64_t threads : {1, 8}) {
    SCOPED_TRACE(threads);
    std::vector<Rar5File> copies;
    for (const Rar5File* f : compressed_files(a)) copies.push_back(*f);
    ASSERT_EQ(copies.size(), 4u);
    const std::string kept = copies.front().name;  // the user has a file of that name
    copies.back().checksum.crc ^= 1;
    copies.back().checksum.digest[0] ^= 1;
    std::vector<const Rar5File*> files;
    for (const auto& f : copies) files.push_back(&f);
    SinkRun run;
    run.options.conflict = ConflictPolicy::skip();
    fs::create_directories(run.out());
    test::write_file(run.out() / kept, std::string("mine"));
    EXPECT_EQ(run_engine(run, a, files, threads), Rar5Outcome::Kind::Redo);
    EXPECT_GE(run.progress->files_done.load(), 2u);  // written, then removed
    EXPECT_EQ(files_under(run.out()), std::vector<std::string>{kept});
    EXPECT_EQ(test::read_file(run.out() / kept), test::bytes_of("mine"));
  }
}

// Damaged data in a solid archive: the driver gives the whole archive to
// the UnRAR path with the progress the engine counted taken back.
TEST(Rar5Engine, DamagedSolidArchiveGoesBackWhole) {
  QV_REQUIRE_TOOLS("rar");
  TempDir dir;
  make_sources(dir.path());
  test::make_rar(dir.path(), "-s -m3", "s.rar", "text big exact code");
  Rar5Archive a = test::read_native(dir / "s.rar");
  const Rar5File* last = test::find_file(a, "code");
  ASSERT_TRUE(last);
  auto bytes = test::read_file(dir / "s.rar");
  bytes[last->pieces[0].offset + last->packed_size / 2] ^= 0x40;
  test::write_file(dir / "s.rar", bytes);
  ASSERT_TRUE(test::is_native(dir / "s.rar"));

  SinkRun run;
  run.progress->done_bytes.store(5);  // what came before this archive
  Sink sink = run.make();
  int whole = 0;
  test::ScopedEnv stats_on("QUELVA_STATS", "");
  testing::internal::CaptureStderr();
  Status st = extract_rar_routed(dir / "s.rar", sink, run.options,
                                 [&](const std::optional<std::unordered_set<uint64_t>>& redo) -> Status {
                                   whole += !redo.has_value();
                                   return {};
                                 });
  const std::string stats = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(st.ok());
  // The engine's line is printed for a run given back too.
  EXPECT_NE(stats.find("engine: window "), std::string::npos) << stats;
  EXPECT_NE(stats.find("rar5: solid archive, 4 files by unRAR, 0 stored"), std::string::npos) << stats;
  ASSERT_TRUE(end_run(sink, Status{}).ok());
  EXPECT_EQ(whole, 1);
  EXPECT_EQ(run.progress->done_bytes.load(), 5u);
  EXPECT_TRUE(files_under(run.out()).empty());
}

// A cancel in the middle of a streamed file (here answered from the
// conflict question of that very file): the run ends Cancelled, the
// partial file is gone, the user's file and the progress are as before.
TEST(Rar5Engine, CancelInTheMiddleOfAFile) {
  QV_REQUIRE_TOOLS("rar");
  TempDir dir;
  make_sources(dir.path());
  test::make_rar(dir.path(), "-m3", "a.rar", "big");
  Rar5Archive a = test::read_native(dir / "a.rar");
  SinkRun run;
  auto progress = run.progress;
  run.options.conflict = ConflictPolicy::ask_with([progress](const ConflictInfo&) {
    progress->cancel.store(true);
    return ConflictAnswer{ConflictChoice::Overwrite, false};
  });
  fs::create_directories(run.out());
  test::write_file(run.out() / "big", std::string("mine"));
  std::optional<CoreError> error;
  EXPECT_EQ(run_engine(run, a, compressed_files(a), 4, &error), Rar5Outcome::Kind::Failed);
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->is(CoreErrorKind::Cancelled));
  EXPECT_EQ(files_under(run.out()), std::vector<std::string>{"big"});
  EXPECT_EQ(test::read_file(run.out() / "big"), test::bytes_of("mine"));
  EXPECT_EQ(run.progress->done_bytes.load(), 0u);
}

// The engine pass of a non-solid archive: several engine files at once;
// a file that fails its check is given back alone, by entry index.
TEST(Rar5Engine, PassRunsEngineFilesSideBySide) {
  QV_REQUIRE_TOOLS("rar");
  TempDir dir;
  make_sources(dir.path());
  test::make_rar(dir.path(), "-m3", "a.rar", "text big exact code");
  Rar5Archive a = test::read_native(dir / "a.rar");
  auto handles = open_volume_handles(a.volumes);
  ASSERT_TRUE(handles.ok());
  for (uint64_t threads : {1, 8, 16}) {
    SCOPED_TRACE(threads);
    std::vector<Rar5File> copies;
    for (const Rar5File* f : compressed_files(a)) copies.push_back(*f);
    ASSERT_EQ(copies.size(), 4u);
    copies[1].checksum.crc ^= 1;
    copies[1].checksum.digest[0] ^= 1;
    std::vector<const Rar5File*> engine;
    for (const auto& f : copies) engine.push_back(&f);
    SinkRun run;
    Sink sink = run.make();
    Rar5PassResult r = run_rar5_passes(engine, {}, *handles, sink, threads);
    ASSERT_TRUE(end_run(sink, Status{}).ok());
    EXPECT_FALSE(r.error);
    EXPECT_EQ(r.engine_redo, std::vector<uint64_t>{copies[1].entry_index});
    for (size_t i = 0; i < copies.size(); ++i) {
      const fs::path out = run.out() / copies[i].name;
      if (i == 1) {
        EXPECT_FALSE(fs::exists(out));
      } else {
        EXPECT_TRUE(test::read_file(out) == test::read_file(dir / copies[i].name)) << copies[i].name;
      }
    }
  }
}

// Damaged packed data anywhere (block headers, tables, symbols, filter
// records): the run ends (no crash, no hang) and either every file checks
// or the run gives them back and leaves nothing behind.
TEST(Rar5Engine, DamagedDataNeverLeavesFilesBehind) {
  QV_REQUIRE_TOOLS("rar");
  TempDir dir;
  make_sources(dir.path());
  test::make_rar(dir.path(), "-s -m3", "s.rar", "text code exact");
  const auto original = test::read_file(dir / "s.rar");
  Rar5Archive a = test::read_native(dir / "s.rar");
  const auto files = compressed_files(a);
  ASSERT_FALSE(files.empty());
  // Offsets spread over the packed data of the first and the last file.
  std::vector<uint64_t> offsets;
  for (const Rar5File* f : {files.front(), files.back()})
    for (uint64_t k = 0; k < 8; ++k) offsets.push_back(f->pieces[0].offset + f->packed_size * k / 8);
  int redo = 0;
  for (uint64_t at : offsets) {
    SCOPED_TRACE(at);
    auto bytes = original;
    bytes[at] ^= 0x5A;
    test::write_file(dir / "d.rar", bytes);
    Rar5Archive d = test::read_native(dir / "d.rar");
    SinkRun run;
    const auto kind = run_engine(run, d, compressed_files(d), 4);
    ASSERT_NE(kind, Rar5Outcome::Kind::Failed);
    if (kind == Rar5Outcome::Kind::Redo) {
      ++redo;
      EXPECT_TRUE(files_under(run.out()).empty());
    } else {
      for (const Rar5File* f : compressed_files(d))
        EXPECT_TRUE(test::read_file(run.out() / f->name) == test::read_file(dir / f->name));
    }
  }
  EXPECT_GT(redo, 8);  // most damage is found
}

}  // namespace
}  // namespace quelva
