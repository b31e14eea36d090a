// The UnRAR library wrapper on its own: opening and its failures, header
// records, entry operations after a failure, the listing step of a damaged
// archive, the answers of the callback to volume questions, and the small
// rules of the UnRAR path (entry times, the group plan), and how much of
// the archive the library reads.
#include <gtest/gtest.h>

#include <fstream>

#include "core/unrar/extract.h"
#include "core/unrar/open_archive.h"
#include "tests/rar/rar_fixture.h"

namespace quelva {
namespace {

using test::make_rar;
using test::TempDir;

UnrarOpenRequest request(const fs::path& archive, std::optional<std::string> password = std::nullopt) {
  Options o;
  o.password = std::move(password);
  return unrar_request(archive, o);
}

TEST(UnrarOpen, FailuresAreErrorsOfTheOpen) {
  TempDir dir;
  test::write_file(dir / "not.rar", std::string(100, 'x'));
  test::write_file(dir / "mark.rar", std::string("Rar!\x1a\x07\x01\x00", 8));
  const struct {
    fs::path archive;
    std::optional<std::string> password;
    uint32_t code;
    const char* text;
  } cases[] = {
      {dir / "missing.rar", std::nullopt, UnrarError::kOpen, "Could not open archive"},
      {dir / "not.rar", std::nullopt, UnrarError::kBadArchive, "Not a RAR archive"},
      {dir / "not.rar", std::string("a\0b", 3), UnrarError::kPasswordHasNul, "The password contains a NUL character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(os::path_to_utf8(c.archive));
    for (bool list : {true, false}) {
      auto r = list ? open_rar_for_list(request(c.archive, c.password))
                    : open_rar_for_processing(request(c.archive, c.password));
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().code, c.code);
      EXPECT_EQ(r.error().stage, UnrarError::Open);
      EXPECT_EQ(r.error().text(), c.text);
    }
  }
  // A bare mark opens and lists as empty or fails; it never crashes.
  auto bare = open_rar_for_list(request(dir / "mark.rar"));
  if (bare.ok()) {
    auto step = skip_rar_entry(*bare);
    EXPECT_TRUE(!step.ok() || !*step);
  }
}

TEST(UnrarErrorText, CodesTheLibraryDoesNotName) {
  EXPECT_EQ(format_core_error(CoreError::rar(UnrarError{25, UnrarError::Process})), "rar: Unknown result code 25");
  EXPECT_EQ(format_core_error(CoreError::rar(UnrarError{UnrarError::kNoHandle, UnrarError::Open})),
            "rar: The library opened no archive and reported no error");
}

class UnrarSmall : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_TOOLS("rar");
    test::write_file(dir_ / "src/empty.txt", "");
    test::write_file(dir_ / "src/data.txt", test::make_data(5000, 1, true));
    ASSERT_EQ(make_rar(dir_ / "src", dir_ / "a.rar", "-m3", "empty.txt data.txt"), 0);
    auto bytes = test::read_file(dir_ / "a.rar");
    damaged_ = bytes;
    damaged_[damaged_.size() - 40] ^= 0x5A;  // inside data.txt's compressed data
    test::write_file(dir_ / "damaged.rar", damaged_);
  }
  TempDir dir_;
  std::vector<uint8_t> damaged_;
};

TEST_F(UnrarSmall, HeadersAndReads) {
  auto opened = open_rar_for_processing(request(dir_ / "a.rar"));
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  UnrarArchive& a = *opened;
  EXPECT_EQ(a.flags() & kRarArchiveSolid, 0u);

  auto h = read_rar_header(a);
  ASSERT_TRUE(h.ok() && *h);
  EXPECT_EQ((*h)->name, "empty.txt");
  EXPECT_EQ((*h)->unpacked_size, 0u);
  std::vector<uint8_t> buf(16, 0xEE);
  ASSERT_TRUE(read_rar_entry(a, buf, 0).ok());
  EXPECT_TRUE(buf.empty());

  h = read_rar_header(a, /*with_name=*/false);
  ASSERT_TRUE(h.ok() && *h);
  EXPECT_EQ((*h)->name, "");  // converted only when asked for
  EXPECT_EQ(rar_header_name(a), "data.txt");
  EXPECT_EQ((*h)->unpacked_size, 5000u);
  EXPECT_LT((*h)->packed_size, 5000u);
  EXPECT_FALSE((*h)->is_dir() || (*h)->is_link() || (*h)->is_encrypted());
  ASSERT_TRUE(read_rar_entry(a, buf, 5000).ok());
  EXPECT_EQ(buf, test::make_data(5000, 1, true));

  h = read_rar_header(a);
  ASSERT_TRUE(h.ok());
  EXPECT_FALSE(*h);  // the end
}

TEST_F(UnrarSmall, AFailedOperationClosesTheArchive) {
  auto opened = open_rar_for_processing(request(dir_ / "damaged.rar"));
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  UnrarArchive& a = *opened;
  ASSERT_TRUE(read_rar_header(a).ok());
  ASSERT_TRUE(skip_rar_data(a).ok());
  ASSERT_TRUE(read_rar_header(a).ok());
  auto failed = test_rar_entry(a);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().code, UnrarError::kBadData);
  EXPECT_EQ(failed.error().text(), "File CRC error");
  EXPECT_FALSE(a.is_open());
  // Later operations report the closed archive instead of reaching the library.
  EXPECT_EQ(read_rar_header(a).error().code, UnrarError::kClosed);
  EXPECT_EQ(skip_rar_data(a).error().code, UnrarError::kClosed);
}

TEST_F(UnrarSmall, ReadingStopsAtTheAnnouncedSize) {
  auto opened = open_rar_for_processing(request(dir_ / "a.rar"));
  ASSERT_TRUE(opened.ok());
  ASSERT_TRUE(read_rar_header(*opened).ok());
  ASSERT_TRUE(skip_rar_data(*opened).ok());
  ASSERT_TRUE(read_rar_header(*opened).ok());
  std::vector<uint8_t> buf;
  auto r = read_rar_entry(*opened, buf, 4999);  // one byte short of what comes
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, UnrarError::kBadData);
}

TEST_F(UnrarSmall, AListingEndsOnceAndForAll) {
  auto opened = open_rar_for_list(request(dir_ / "a.rar"));
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  std::vector<std::string> names;
  for (auto step = skip_rar_entry(*opened); step.ok() && *step; step = skip_rar_entry(*opened))
    names.push_back((*step)->name);
  EXPECT_EQ(names, (std::vector<std::string>{"empty.txt", "data.txt"}));
  for (int i = 0; i < 3; ++i) {
    auto again = skip_rar_entry(*opened);
    ASSERT_TRUE(again.ok()) << again.error().text();
    EXPECT_FALSE(again->has_value());
  }
  EXPECT_TRUE(opened->is_open());  // the owner of the listing closes it
}

TEST_F(UnrarSmall, ADamagedListingReportsOnceThenEnds) {
  // The header of data.txt is cut off.
  test::write_file(dir_ / "cut.rar", std::vector<uint8_t>(damaged_.begin(), damaged_.begin() + 70));
  auto opened = open_rar_for_list(request(dir_ / "cut.rar"));
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  int errors = 0, rows = 0, ends = 0;
  for (int i = 0; i < 5; ++i) {
    auto step = skip_rar_entry(*opened);
    if (!step.ok()) {
      ++errors;
    } else if (*step) {
      ++rows;
    } else {
      ++ends;
    }
  }
  EXPECT_LE(rows, 1);
  EXPECT_EQ(rows + errors + ends, 5);
  EXPECT_GE(ends, 3);
  EXPECT_LE(errors, 1);
}

// --- the callback's answers to volume questions --------------------------------------

struct VolumeQuestion {
  std::vector<wchar_t> buffer = std::vector<wchar_t>(unrar_volume_name_units(), 0);
  explicit VolumeQuestion(const std::string& asked) {
    for (size_t i = 0; i < asked.size(); ++i) buffer[i] = static_cast<wchar_t>(asked[i]);
  }
  int ask() { return answer_volume_question(buffer.data(), buffer.size()); }
  std::string text() const {
    std::string s;
    for (size_t i = 0; i < buffer.size() && buffer[i]; ++i) s.push_back(static_cast<char>(buffer[i]));
    return s;
  }
};

TEST(UnrarVolumeQuestion, AnswersFitTheLibrarysBuffer) {
  const size_t units = unrar_volume_name_units();
  {
    SCOPED_TRACE("no resolver on this thread");
    VolumeQuestion q("x.part2.rar");
    EXPECT_EQ(q.ask(), -1);
  }
  for (size_t length : {size_t(1), units - 1, units, units + 5}) {
    SCOPED_TRACE(length);
    const std::string answer = "/" + std::string(length - 1, 'a');
    const ScopedVolumeResolver r([&](const fs::path&) { return std::optional<fs::path>(answer); });
    VolumeQuestion q("x.part2.rar");
    if (length < units) {
      EXPECT_EQ(q.ask(), 0);
      EXPECT_EQ(q.text(), answer);
    } else {
      EXPECT_EQ(q.ask(), -1);
      EXPECT_EQ(q.text(), "x.part2.rar");  // nothing written
    }
  }
  {
    SCOPED_TRACE("the resolver finds nothing");
    std::vector<fs::path> asked;
    const ScopedVolumeResolver r([&](const fs::path& p) {
      asked.push_back(p);
      return std::optional<fs::path>();
    });
    VolumeQuestion q("/in/x.part2.rar");
    EXPECT_EQ(q.ask(), -1);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0], fs::path("/in/x.part2.rar"));
  }
}

// A found part that the library still cannot open is offered once more,
// then refused, so the library cannot ask forever.
TEST(UnrarVolumeQuestion, TheSameNameIsNotOfferedForever) {
  const ScopedVolumeResolver r([](const fs::path& p) { return std::optional<fs::path>(p); });
  VolumeQuestion q("/in/x.part2.rar");
  EXPECT_EQ(q.ask(), 0);
  EXPECT_EQ(q.ask(), -1);
}

TEST(UnrarHooks, ScopesPutBackWhatWasThere) {
  const ScopedVolumeResolver outer([](const fs::path&) { return std::optional<fs::path>("/outer"); });
  {
    const ScopedVolumeResolver inner([](const fs::path&) { return std::optional<fs::path>("/inner"); });
    VolumeQuestion q("a");
    ASSERT_EQ(q.ask(), 0);
    EXPECT_EQ(q.text(), "/inner");
  }
  VolumeQuestion q("a");
  ASSERT_EQ(q.ask(), 0);
  EXPECT_EQ(q.text(), "/outer");
}

// --- rules of the UnRAR path ---------------------------------------------------------------

TEST(UnrarEntryTime, FiletimeElseDosTime) {
  auto dos = [](int y, int mo, int d, int h, int mi, int s) {
    return uint32_t((y - 1980) << 25 | mo << 21 | d << 16 | h << 11 | mi << 5 | s / 2);
  };
  const uint64_t unix_epoch = 116444736000000000ull;
  const struct {
    uint64_t filetime;
    uint32_t dos_time;
    std::optional<uint64_t> want;
  } cases[] = {
      {unix_epoch, 0, unix_epoch},
      {unix_epoch + 10'000'000, 0, unix_epoch + 10'000'000},
      {unix_epoch - 1, dos(2020, 1, 1, 0, 0, 0), std::nullopt},  // before 1970: no time
      {UINT64_MAX / 100, 0, UINT64_MAX / 100},
      {UINT64_MAX / 100 + 1, 0, std::nullopt},
      {0, dos(2021, 6, 15, 12, 30, 44), local_datetime_to_filetime(2021, 6, 15, 12, 30, 44)->value},
      {0, dos(2021, 2, 30, 0, 0, 0), std::nullopt},  // no such day
  };
  for (const auto& c : cases) {
    UnrarEntryHeader h;
    h.mtime = c.filetime;
    h.dos_time = c.dos_time;
    auto t = rar_entry_time(h);
    EXPECT_EQ(t.has_value(), c.want.has_value()) << c.filetime;
    if (t && c.want) {
      EXPECT_EQ(t->value, *c.want) << c.filetime;
    }
  }
}

TEST(UnrarGroups, LargestFirstToTheLightestGroup) {
  constexpr uint64_t MiB = 1 << 20, KiB = 1 << 10;
  const struct {
    std::vector<uint64_t> sizes;
    std::vector<bool> selected;
    uint32_t groups;
    std::vector<uint32_t> want;
  } cases[] = {
      {{100 * MiB, 10 * KiB, 50 * MiB, 60 * MiB}, {true, true, true, true}, 2, {0, 0, 1, 1}},
      {{5, 5, 5}, {true, true, true}, 2, {0, 1, 0}},
      // Small entries weigh 64 KiB each: they spread instead of piling on.
      {{1, 2, 3, 4}, {true, true, true, true}, 2, {1, 0, 1, 0}},
      // Unselected entries (folders, others) stay in group 0.
      {{9 * MiB, 8 * MiB, 7 * MiB}, {false, true, true}, 3, {0, 0, 1}},
      {{}, {}, 4, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(plan_unrar_groups(c.sizes, c.selected, c.groups), c.want);
}

#ifdef __linux__
// The bytes this thread has read from files so far, as the kernel counts
// them.
uint64_t bytes_read_by_this_thread() {
  std::ifstream io("/proc/thread-self/io");
  std::string key;
  uint64_t value = 0;
  while (io >> key >> value)
    if (key == "rchar:") return value;
  ADD_FAILURE() << "no rchar in /proc/thread-self/io";
  return 0;
}

// Archives that rar makes carry a quick-open record with copies of the
// headers of small files. Taking the entries one after another reads the
// archive about once: the library never goes back to the start of that
// record after an entry whose successor it holds no copy of (that would
// read up to 64 KiB again per entry, and walk the copies up to the entry,
// so the time per entry would grow with its position).
TEST(UnrarReads, EveryEntryTakenReadsTheArchiveAboutOnce) {
  QV_REQUIRE_TOOLS("rar");
  TempDir dir;
  constexpr int kFiles = 1000;
  // Every other file is too big for a copy of its header in the record.
  for (int i = 0; i < kFiles; ++i)
    test::write_file(dir / "src" / ("f" + std::to_string(i)), test::make_data(i % 2 ? 50 : 10000, i, false));
  ASSERT_EQ(make_rar(dir / "src", dir / "q.rar", "-m1"), 0);
  const uint64_t size = fs::file_size(dir / "q.rar");
  for (const bool read_into_memory : {false, true}) {
    SCOPED_TRACE(read_into_memory ? "read" : "test");
    auto opened = open_rar_for_processing(request(dir / "q.rar"));
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    const uint64_t before = bytes_read_by_this_thread();
    int entries = 0;
    std::vector<uint8_t> buf;
    for (;;) {
      auto h = read_rar_header(*opened);
      ASSERT_TRUE(h.ok()) << h.error().text();
      if (!*h) break;
      auto done = read_into_memory ? read_rar_entry(*opened, buf, (*h)->unpacked_size) : test_rar_entry(*opened);
      ASSERT_TRUE(done.ok()) << (*h)->name << ": " << done.error().text();
      ++entries;
    }
    const uint64_t read = bytes_read_by_this_thread() - before;
    EXPECT_EQ(entries, kFiles);
    EXPECT_GE(read, size / 2);  // the count does see the library's reads
    EXPECT_LT(read, size + size / 2) << "archive of " << size << " bytes";
  }
}
#endif

}  // namespace
}  // namespace quelva
