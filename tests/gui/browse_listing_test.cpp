// The browse window's listing worker over every archive kind, with
// fixtures made at test time by real tools: the rows of each kind, the
// password errors told apart, the other errors passed on, and the delivery
// of outcomes (a late outcome of an older listing is dropped).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/sink.h"
#include "gui/browse/listing.h"
#include "gui/browse/rows.h"
#include "tests/support/test_support.h"

namespace quelva::gui {
namespace {

namespace fs = std::filesystem;
using test::run_shell;
using test::TempDir;
using test::write_file;

using Rows = CoreResult<std::vector<ListEntry>>;

// Rows by name.
std::map<std::string, ListEntry> by_name(const std::vector<ListEntry>& rows) {
  std::map<std::string, ListEntry> out;
  for (const auto& r : rows) out[r.name] = r;
  return out;
}

Rows list(const fs::path& archive, std::optional<std::string> password = std::nullopt) {
  return list_archive_rows(archive, browse_worker_options(password, VolumeResolver{}));
}

// The source tree every fixture packs: two files in a folder, one at the top.
class BrowseListing : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(dir_ / "src/docs/a.txt", std::string(3000, 'a'));
    write_file(dir_ / "src/docs/b.bin", test::make_data(5000, 1, false));
    write_file(dir_ / "src/top.txt", std::string("hello\n"));
  }
  int sh(const std::string& cmd) { return run_shell(cmd + " >/dev/null 2>&1", dir_.path()); }
  fs::path at(const std::string& rel) const { return dir_ / rel; }

  // Checks the three files' sizes and that every file row has a packed
  // size exactly when `packed` says so.
  void expect_files(const Rows& got, bool packed) {
    ASSERT_TRUE(got.ok()) << format_core_error(got.error());
    auto rows = by_name(*got);
    ASSERT_TRUE(rows.count("docs/a.txt")) << rows.size();
    EXPECT_EQ(rows["docs/a.txt"].size, 3000u);
    EXPECT_EQ(rows["docs/b.bin"].size, 5000u);
    EXPECT_EQ(rows["top.txt"].size, 6u);
    for (const char* f : {"docs/a.txt", "docs/b.bin", "top.txt"}) {
      EXPECT_EQ(rows[f].packed.has_value(), packed) << f;
      EXPECT_FALSE(rows[f].is_dir) << f;
      EXPECT_TRUE(rows[f].modified) << f;
    }
  }

  TempDir dir_;
};

TEST_F(BrowseListing, EveryKindListsItsRows) {
  QV_REQUIRE_TOOLS("zip", "7zz", "rar", "tar", "xz", "gzip", "zstd", "bzip2");
  struct Case {
    const char* archive;
    const char* make;  // run in the fixture folder
    bool packed;
  } cases[] = {
      {"plain.zip", "cd src && zip -qr ../plain.zip docs top.txt", true},
      {"s.7z", "cd src && 7zz a -bso0 ../s.7z docs top.txt", false},
      {"r.rar", "cd src && rar a -idq -r ../r.rar docs top.txt", true},
      {"t.tar", "tar -C src -cf t.tar docs top.txt", false},
      {"t.tar.gz", "tar -C src -czf t.tar.gz docs top.txt", false},
      {"t.tar.xz", "tar -C src -cJf t.tar.xz docs top.txt", false},
      {"t.tar.zst", "tar -C src -cf - docs top.txt | zstd -q -o t.tar.zst", false},
      {"t.tar.bz2", "tar -C src -cjf t.tar.bz2 docs top.txt", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.archive);
    ASSERT_EQ(sh(c.make), 0);
    Rows got = list(at(c.archive));
    expect_files(got, c.packed);
    // The folder "docs" is a folder row where the format stores one.
    auto rows = by_name(*got);
    for (auto& [name, r] : rows)
      if (normalize_entry_name(name) == "docs") EXPECT_TRUE(r.is_dir) << name;
  }
}

TEST_F(BrowseListing, SplitZipListsThroughItsParts) {
  QV_REQUIRE_TOOLS("zip", "split");
  ASSERT_EQ(sh("cd src && zip -qr -0 ../whole.zip docs top.txt"), 0);
  ASSERT_EQ(sh("split -b 3000 -d -a 3 --numeric-suffixes=1 whole.zip parts.zip."), 0);
  ASSERT_TRUE(fs::exists(at("parts.zip.003")));
  expect_files(list(at("parts.zip.001")), true);
}

TEST_F(BrowseListing, EmptyZipHasNoRows) {
  write_file(at("empty.zip"), std::string("PK\x05\x06", 4) + std::string(18, '\0'));
  Rows got = list(at("empty.zip"));
  ASSERT_TRUE(got.ok()) << format_core_error(got.error());
  EXPECT_TRUE(got->empty());
}

TEST_F(BrowseListing, EncryptedZipEntriesListWithoutPassword) {
  QV_REQUIRE_TOOLS("7zz");
  ASSERT_EQ(sh("cd src && 7zz a -tzip -psecret -mem=AES256 ../enc.zip docs top.txt"), 0);
  expect_files(list(at("enc.zip")), true);
}

TEST_F(BrowseListing, SingleStreamIsOneRow) {
  QV_REQUIRE_TOOLS("gzip", "xz", "split");
  write_file(at("notes.txt"), std::string(70000, 'n') + "end");
  ASSERT_EQ(sh("gzip -k notes.txt && xz -k notes.txt"), 0);
  for (const char* name : {"notes.txt.gz", "notes.txt.xz"}) {
    SCOPED_TRACE(name);
    Rows got = list(at(name));
    ASSERT_TRUE(got.ok()) << format_core_error(got.error());
    ASSERT_EQ(got->size(), 1u);
    const ListEntry& r = (*got)[0];
    EXPECT_EQ(r.name, "notes.txt");
    EXPECT_EQ(r.size, 70003u);
    EXPECT_EQ(r.packed, std::optional<uint64_t>(fs::file_size(at(name))));
    EXPECT_FALSE(r.modified);
    EXPECT_FALSE(r.is_dir);
  }
  // Split into numbered parts: no packed size.
  ASSERT_EQ(sh("split -b 100 -d -a 3 --numeric-suffixes=1 notes.txt.gz split.txt.gz."), 0);
  Rows split = list(at("split.txt.gz.001"));
  ASSERT_TRUE(split.ok()) << format_core_error(split.error());
  ASSERT_EQ(split->size(), 1u);
  EXPECT_EQ((*split)[0].size, 70003u);
  EXPECT_FALSE((*split)[0].packed);
}

TEST_F(BrowseListing, RarVolumesListEachFileOnce) {
  QV_REQUIRE_TOOLS("rar");
  write_file(at("src/big.bin"), test::make_data(200000, 7, false));
  ASSERT_EQ(sh("cd src && rar a -idq -m0 -v60k ../vol.rar big.bin top.txt"), 0);
  ASSERT_TRUE(fs::exists(at("vol.part3.rar")));
  Rows got = list(at("vol.part1.rar"));
  ASSERT_TRUE(got.ok()) << format_core_error(got.error());
  auto rows = by_name(*got);
  EXPECT_EQ(got->size(), 2u);
  EXPECT_EQ(rows["big.bin"].size, 200000u);
  EXPECT_FALSE(rows["big.bin"].packed);  // continued in the next volume
  EXPECT_EQ(rows["top.txt"].packed.has_value(), true);
  // A missing later volume names that part.
  fs::remove(at("vol.part2.rar"));
  Rows missing = list(at("vol.part1.rar"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), CoreErrorKind::MissingVolume) << format_core_error(missing.error());
}

TEST_F(BrowseListing, EncryptedHeadersAskForThePassword) {
  QV_REQUIRE_TOOLS("7zz", "rar");
  ASSERT_EQ(sh("cd src && 7zz a -bso0 -psecret -mhe=on ../h.7z docs top.txt"), 0);
  ASSERT_EQ(sh("cd src && rar a -idq -r -hpsecret ../h.rar docs top.txt"), 0);
  for (const char* name : {"h.7z", "h.rar"}) {
    SCOPED_TRACE(name);
    Rows none = list(at(name));
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().kind(), CoreErrorKind::PasswordRequired) << format_core_error(none.error());
    Rows wrong = list(at(name), "nope");
    ASSERT_FALSE(wrong.ok());
    EXPECT_EQ(wrong.error().kind(), CoreErrorKind::WrongPassword) << format_core_error(wrong.error());
    expect_files(list(at(name), "secret"), std::string(name) == "h.rar");
  }
}

TEST_F(BrowseListing, OtherErrorsPassUnchanged) {
  QV_REQUIRE_TOOLS("zip", "gzip");
  write_file(at("text.txt"), std::string("just some text, no archive\n"));
  Rows unknown = list(at("text.txt"));
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().kind(), CoreErrorKind::UnknownFormat);

  Rows absent = list(at("absent.zip"));
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(absent.error().kind(), CoreErrorKind::Io);

  // A ZIP archive whose central directory is cut: a reader error, never a
  // password error, and no partial rows.
  ASSERT_EQ(sh("cd src && zip -qr ../cut.zip docs top.txt"), 0);
  auto bytes = test::read_file(at("cut.zip"));
  const size_t cd = std::search(bytes.begin(), bytes.end(), std::begin("PK\x01\x02"), std::end("PK\x01\x02") - 1) -
                    bytes.begin();
  ASSERT_LT(cd, bytes.size());
  bytes[cd + 28] = 0xFF;  // the first name length: past the end
  bytes[cd + 29] = 0xFF;
  write_file(at("cut.zip"), bytes);
  Rows cut = list(at("cut.zip"));
  ASSERT_FALSE(cut.ok());
  EXPECT_NE(cut.error().kind(), CoreErrorKind::PasswordRequired);
  EXPECT_NE(cut.error().kind(), CoreErrorKind::WrongPassword);

  // A damaged compressed stream: an error naming the archive.
  ASSERT_EQ(sh("tar -C src -czf bad.tar.gz docs top.txt"), 0);
  auto gz = test::read_file(at("bad.tar.gz"));
  gz.resize(gz.size() / 2);
  write_file(at("bad.tar.gz"), gz);
  Rows bad = list(at("bad.tar.gz"));
  ASSERT_FALSE(bad.ok());
  EXPECT_FALSE(format_core_error(bad.error()).empty());
}

// Waits for notify calls from another thread.
struct Notifications {
  std::mutex mutex;
  std::condition_variable cv;
  int count = 0;
  void notify() {
    std::lock_guard<std::mutex> lock(mutex);
    ++count;
    cv.notify_all();
  }
  bool wait_for(int n) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(60), [&] { return count >= n; });
  }
};

TEST_F(BrowseListing, WorkerDeliversThenNotifies) {
  QV_REQUIRE_TOOLS("zip");
  ASSERT_EQ(sh("cd src && zip -qr ../plain.zip top.txt docs"), 0);
  auto shared = std::make_shared<BrowseShared>();
  auto seen = std::make_shared<Notifications>();
  // The outcome is already stored when notify runs.
  auto stored_at_notify = std::make_shared<std::atomic<bool>>(false);
  ListingJob job;
  job.archive = at("plain.zip");
  job.options = browse_worker_options(std::nullopt, VolumeResolver{});
  job.shared = shared;
  job.generation = shared->begin_listing();
  job.notify = [shared, seen, stored_at_notify] {
    auto outcome = shared->take_listing();
    // The tree: the root, docs and its two files, top.txt; children in
    // name order, folders first.
    bool ok = outcome.has_value() && outcome->ok() && (*outcome)->size() == 5 && (**outcome)[0].file_count == 3;
    if (ok) {
      const auto& t = **outcome;
      ok = build_rows(t, 0, "", {}) == t[0].children && t[t[0].children[0]].name == "docs";
    }
    stored_at_notify->store(ok);
    seen->notify();
  };
  EXPECT_TRUE(start_listing_thread(std::move(job)));
  ASSERT_TRUE(seen->wait_for(1));
  EXPECT_TRUE(stored_at_notify->load());
  EXPECT_FALSE(shared->take_listing());  // taken, none left
}

TEST(BrowseShared, LateOutcomesAreDropped) {
  BrowseShared shared;
  const uint64_t first = shared.begin_listing();
  EXPECT_TRUE(shared.put_listing(first, CoreError::unknown_format()));
  const uint64_t second = shared.begin_listing();  // drops the stored one
  EXPECT_FALSE(shared.take_listing());
  EXPECT_FALSE(shared.put_listing(first, std::vector<BrowseEntry>(3)));
  EXPECT_FALSE(shared.take_listing());
  EXPECT_TRUE(shared.put_listing(second, std::vector<BrowseEntry>(1)));
  EXPECT_TRUE(shared.put_listing(second, std::vector<BrowseEntry>(2)));  // the later one replaces it
  auto got = shared.take_listing();
  ASSERT_TRUE(got && got->ok());
  EXPECT_EQ((*got)->size(), 2u);
  EXPECT_FALSE(shared.take_listing());

  shared.push_open({1, second, Path("x")});
  shared.push_open({2, second, CoreError::wrong_password()});
  auto opens = shared.take_opens();
  ASSERT_EQ(opens.size(), 2u);
  EXPECT_EQ(opens[0].entry, 1u);
  EXPECT_EQ(opens[1].result.error().kind(), CoreErrorKind::WrongPassword);
  EXPECT_TRUE(shared.take_opens().empty());
}

}  // namespace
}  // namespace quelva::gui
