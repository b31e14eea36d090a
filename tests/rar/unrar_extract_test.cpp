// RAR archives through the engine entry and the UnRAR library path: the
// extracted trees against their sources for every kind of archive rar makes,
// passwords, volume sets, the parallel groups, conflicts around the entries
// the library streams, redo sets, links, unsafe names and damaged copies.
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <thread>

#include "core/rar5/header.h"
#include "core/sink.h"
#include "core/unrar/extract.h"
#include "core/unrar/open_archive.h"
#include "tests/rar/rar_fixture.h"

namespace quelva {
namespace {

using test::error_text;
using test::expect_same_tree;
using test::make_rar;
using test::TempDir;

// A source tree with what RAR extraction must get right, and archives of
// it, made once for all tests of the suite.
class RarArchives : public ::testing::Test {
 protected:
  // Runs once for each suite built on this fixture, so the archives are made for RarArchives and
  // again for RarArchivesByRoute. Without the rar program it returns with dir_ still null, and
  // SetUp then skips each test before one can reach src() or archive().
  static void SetUpTestSuite() {
    if (!test::have_tool("rar")) return;
    dir_ = new TempDir;
    const fs::path src = *dir_ / "src";
    fs::create_directories(src / "empty dir");
    fs::create_directories(src / "sub");
    fs::create_directories(src / os::path_from_utf8("ünï"));
    test::write_file(src / "a.txt", "alpha\n");
    test::write_file(src / "empty.txt", "");
    test::write_file(src / os::path_from_utf8("ünï/日本語.txt"), test::make_data(3000, 1, true));
    // Read into memory up to 8 MiB, streamed into its file above.
    test::write_file(src / "sub/exact.bin", test::make_data(kUnrarWholeEntryLimit, 2, true));
    test::write_file(src / "sub/over.bin", test::make_data(kUnrarWholeEntryLimit + 1, 3, false));
    // The sizes run from 0 bytes (f0.txt) to 39 * 997 = 38883 (f39.txt), and each file has its own
    // seed, so data written under a neighbour's name shows up in the tree comparison.
    for (int i = 0; i < 40; ++i)
      test::write_file(src / "many" / ("f" + std::to_string(i) + ".txt"), test::make_data(i * 997, 10 + i, true));
    // -psecret encrypts the data and leaves the names readable, while -hpsecret encrypts the
    // headers too, so hp.rar cannot even be listed without the password. vol.rar is stored
    // uncompressed so that its volume count does not hang on the compressor: two entries of about
    // 8 MiB in 3 MiB volumes need more than five parts, and each of the two has to cross a volume
    // boundary.
    const struct {
      const char* name;
      const char* switches;
    } archives[] = {
        {"plain.rar", "-r -m3"},          {"solid.rar", "-r -m1 -s"},       {"stored.rar", "-r -m0"},
        {"enc.rar", "-r -m1 -psecret"},  {"hp.rar", "-r -m1 -hpsecret"},   {"vol.rar", "-r -m0 -v3m"},
    };
    for (const auto& a : archives) ASSERT_EQ(make_rar(src, *dir_ / a.name, a.switches), 0) << a.name;
  }
  // Deleting a null pointer does nothing, so this also holds when rar was not found. The reset
  // leaves no dangling pointer for the next suite that shares this static member.
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override { QV_REQUIRE_TOOLS("rar"); }

  static fs::path src() { return *dir_ / "src"; }
  static fs::path archive(const std::string& name) { return *dir_ / name; }

  // Shared by all tests of a suite, so a test must leave the folder as it found it; MovedVolume,
  // which takes a part away, puts it back for that reason. It is null outside the time between
  // set-up and tear-down.
  static TempDir* dir_;
};
TempDir* RarArchives::dir_ = nullptr;

// Each call makes a new JobProgress, so the counters a test reads belong to one run. Overwrite is
// the starting policy; tests about conflicts replace it before they extract.
Options options_with(std::optional<std::string> password, uint64_t threads) {
  Options o;
  o.password = std::move(password);
  o.threads = threads;
  o.conflict = ConflictPolicy::overwrite();
  o.progress = std::make_shared<JobProgress>();
  return o;
}

// The slow cases run once per route (the native decoders first, then all
// through the UnRAR library) as tests of their own, so each stays well
// inside the test time limit under the sanitizers.
class RarArchivesByRoute : public RarArchives, public ::testing::WithParamInterface<const char*> {};
INSTANTIATE_TEST_SUITE_P(Routes, RarArchivesByRoute, ::testing::ValuesIn(test::kRarRoutes));

// Extracts and then test-runs every kind of archive with 1 and with 8 threads, and holds the
// summary and the progress counters against numbers taken from the source tree itself. The thread
// count may change how the work is split but not a single total.
TEST_P(RarArchivesByRoute, ExtractAndTestGiveTheSourceTree) {
  // Counted from the source rather than written down, so a file added in SetUpTestSuite needs no
  // change here. The folder count below is a plain number and does have to follow such a change.
  const auto [files, bytes] = test::files_and_bytes(src());
  const uint64_t dirs = 4;  // empty dir, sub, ünï, many
  const struct {
    const char* archive;
    std::optional<std::string> password;
  } cases[] = {
      {"plain.rar", std::nullopt},   {"solid.rar", std::nullopt}, {"stored.rar", std::nullopt},
      {"enc.rar", "secret"},         {"hp.rar", "secret"},        {"vol.part1.rar", std::nullopt},
  };
  // A list of one: the suite parameter picks the route, and the loop keeps the body in the same
  // form as the tests that go through all of kRarRoutes themselves.
  for (const char* route : {GetParam()}) {
    // The route is chosen through the environment for as long as this object lives, so it has to
    // be declared ahead of the runs and outlast them.
    const test::RarRoute scope(route);
    for (const auto& c : cases) {
      for (uint64_t threads : {1, 8}) {
        SCOPED_TRACE(std::string(route) + ": " + c.archive + " with " + std::to_string(threads) + " threads");
        TempDir out;
        Options o = options_with(c.password, threads);
        auto done = extract_archive(archive(c.archive), out / "x", o);
        ASSERT_TRUE(done.ok()) << error_text(done);
        expect_same_tree(src(), out / "x");
        EXPECT_EQ(done->files, files);
        EXPECT_EQ(done->bytes, bytes);
        EXPECT_EQ(done->dirs, dirs);
        EXPECT_EQ(o.progress->total_bytes.load(), bytes);
        EXPECT_EQ(o.progress->done_bytes.load(), bytes);
        EXPECT_EQ(o.progress->files_done.load(), files);

        // New options, not the ones used above: their progress object already stands at the full
        // byte count, and a second run on it would add to that.
        Options t = options_with(c.password, threads);
        auto tested = extract_archive(archive(c.archive), std::nullopt, t);
        ASSERT_TRUE(tested.ok()) << error_text(tested);
        EXPECT_EQ(tested->files, files);
        EXPECT_EQ(tested->bytes, bytes);
        EXPECT_EQ(t.progress->done_bytes.load(), bytes);
      }
    }
  }
}

// An empty password is expected to count as none, hence PasswordRequired and not WrongPassword.
// enc.rar and hp.rar must give the same kinds of error although one is refused at an entry's data
// and the other already at the headers.
TEST_F(RarArchives, PasswordErrors) {
  const struct {
    const char* archive;
    std::optional<std::string> password;
    CoreErrorKind want;
  } cases[] = {
      {"enc.rar", std::nullopt, CoreErrorKind::PasswordRequired},
      {"enc.rar", "", CoreErrorKind::PasswordRequired},
      {"enc.rar", "wrong", CoreErrorKind::WrongPassword},
      {"hp.rar", std::nullopt, CoreErrorKind::PasswordRequired},
      {"hp.rar", "wrong", CoreErrorKind::WrongPassword},
  };
  for (const char* route : test::kRarRoutes) {
    const test::RarRoute scope(route);
    for (const auto& c : cases) {
      for (bool test_run : {false, true}) {
        SCOPED_TRACE(std::string(route) + ": " + c.archive + " password " +
                     (c.password ? "\"" + *c.password + "\"" : "none") + (test_run ? " test" : " extract"));
        TempDir out;
        auto r = extract_archive(archive(c.archive), test_run ? std::nullopt : std::optional<fs::path>(out / "x"),
                                 options_with(c.password, 4));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind(), c.want) << format_core_error(r.error());
        EXPECT_TRUE(test::temporary_files(out.path()).empty());
      }
    }
  }
}

// The password reaches the library as the wide characters of its UTF-8
// text, whatever the process's locale.
TEST(RarPasswords, NonAsciiPassword) {
  QV_REQUIRE_TOOLS("rar");
  TempDir dir;
  test::write_file(dir / "src/a.txt", "alpha\n");
  // The switches go into the shell command as they are, so the password carries its own single
  // quotes. make_rar sets a UTF-8 locale, which makes rar store the key for the same text that is
  // passed to the engine below.
  ASSERT_EQ(make_rar(dir / "src", dir / "u.rar", "-r -hp'pässwörd€'"), 0);
  for (const char* route : test::kRarRoutes) {
    SCOPED_TRACE(route);
    const test::RarRoute scope(route);
    for (const char* password : {"pässwörd€", "passwort"}) {
      // One folder for each route and password, so that an a.txt left by an earlier pass cannot
      // satisfy the check of a later one.
      const fs::path out = dir / route / os::path_from_utf8(password);
      auto r = extract_archive(dir / "u.rar", out, options_with(password, 1));
      // The std::string makes this a comparison of text; two const char pointers would be compared
      // by address.
      if (std::string(password) == "passwort") {
        ASSERT_FALSE(r.ok());
        EXPECT_TRUE(r.error().is(CoreErrorKind::WrongPassword)) << format_core_error(r.error());
      } else {
        ASSERT_TRUE(r.ok()) << error_text(r);
        EXPECT_EQ(test::read_text(out / "a.txt"), "alpha\n");
      }
    }
  }
}

// Moves a volume of vol.rar's set elsewhere for one test.
class MovedVolume {
 public:
  // The move is a rename, so both folders have to be on one file system. The set stays incomplete
  // for as long as the object lives.
  MovedVolume(const fs::path& set_dir, const fs::path& to, const std::string& name)
      : from_(set_dir / name), to_(to / name) {
    fs::create_directories(to);
    fs::rename(from_, to_);
  }
  // Puts the part back however the test ends, including the early return of a failed ASSERT; the
  // tests that follow read the same set.
  ~MovedVolume() { fs::rename(to_, from_); }
  const fs::path& where() const { return to_; }

 private:
  fs::path from_, to_;
};

TEST_P(RarArchivesByRoute, VolumeSetWithAMovedPart) {
  ASSERT_TRUE(fs::exists(archive("vol.part3.rar")));
  // Declared before the moved volume, so it is destroyed after it: the part returns to the shared
  // set first, and the folder is deleted then. In the other order the part would be deleted with
  // the folder.
  TempDir elsewhere;
  const MovedVolume moved(dir_->path(), elsewhere.path(), "vol.part3.rar");

  for (const char* route : {GetParam()}) {
    SCOPED_TRACE(route);
    const test::RarRoute scope(route);
    {
      SCOPED_TRACE("found in a search folder");
      TempDir out;
      Options o = options_with(std::nullopt, 4);
      o.volumes.search->folders.push_back(elsewhere.path());
      auto r = extract_archive(archive("vol.part1.rar"), out / "x", o);
      ASSERT_TRUE(r.ok()) << error_text(r);
      expect_same_tree(src(), out / "x");
    }
    {
      SCOPED_TRACE("supplied by the missing-volume question");
      TempDir out;
      Options o = options_with(std::nullopt, 4);
      std::vector<fs::path> asked;
      // The callback holds references to locals of this test. That works because extract_archive
      // has returned before the block ends.
      o.volumes.on_missing = std::make_shared<MissingVolumeCallback>([&](const fs::path& expected) {
        asked.push_back(expected);
        return std::optional<fs::path>(moved.where());
      });
      auto r = extract_archive(archive("vol.part1.rar"), out / "x", o);
      ASSERT_TRUE(r.ok()) << error_text(r);
      expect_same_tree(src(), out / "x");
      ASSERT_EQ(asked.size(), 1u);  // once, by the extraction; never by the planning listing
      EXPECT_EQ(asked[0].filename(), "vol.part3.rar");
    }
    // Neither a search folder nor a callback is given here, so the run has to fail, and the error
    // must name the part that was looked for, not the one that was opened.
    for (bool test_run : {false, true}) {
      SCOPED_TRACE(test_run ? "missing, test" : "missing, extract");
      TempDir out;
      auto r = extract_archive(archive("vol.part1.rar"), test_run ? std::nullopt : std::optional<fs::path>(out / "x"),
                               options_with(std::nullopt, 4));
      ASSERT_FALSE(r.ok());
      ASSERT_TRUE(r.error().is(CoreErrorKind::MissingVolume)) << format_core_error(r.error());
      EXPECT_EQ(r.error().path().filename(), "vol.part3.rar");
      // What was written is whole: the file cut by the missing part is gone.
      for (const auto& [name, data] : test::tree_of(out / "x"))
        EXPECT_EQ(data, test::tree_of(src())[name]) << name;
      EXPECT_TRUE(test::temporary_files(out.path()).empty());
    }
  }
}

// Walks the set from part1 with skip_rar_entry and collects the rows. sub/over.bin is larger than
// a 3 MiB volume, so its pieces are met in several parts, yet it may give one row, with the size
// of the whole file.
TEST_F(RarArchives, ListingShowsAContinuedFileOnce) {
  auto opened = open_rar_for_list(unrar_request(archive("vol.part1.rar"), Options{}));
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  // Kept alive for the whole loop, since the walk opens the later volumes as it gets to them.
  const ScopedVolumeResolver hook(volume_hook(Options{}, archive("vol.part1.rar")));
  std::map<std::string, ListEntry> rows;
  for (;;) {
    auto step = skip_rar_entry(*opened);
    ASSERT_TRUE(step.ok()) << step.error().text();
    // A step that succeeded but holds no entry is the end of the archive; a failure was caught by
    // the line above.
    if (!*step) break;
    if (auto row = rar_list_row(**step)) {
      EXPECT_FALSE(rows.count(row->name)) << "listed twice: " << row->name;
      rows[row->name] = *row;
    }
  }
  ASSERT_TRUE(rows.count("sub/over.bin"));
  EXPECT_EQ(rows["sub/over.bin"].size, kUnrarWholeEntryLimit + 1);
  EXPECT_FALSE(rows["sub/over.bin"].packed.has_value());  // split: no one volume's share
  EXPECT_TRUE(rows["a.txt"].packed.has_value());
  EXPECT_TRUE(rows["sub"].is_dir);
  EXPECT_FALSE(rows["sub"].packed.has_value());
}

TEST_F(RarArchives, SelectionAndBaseFolder) {
  for (const char* route : test::kRarRoutes) {
    SCOPED_TRACE(route);
    const test::RarRoute scope(route);
    TempDir out;
    Options o = options_with(std::nullopt, 4);
    // The names selected, then the base folder that is taken off the output paths: sub/exact.bin
    // lands as exact.bin, while a.txt, which is not below sub, keeps its name.
    o.selection = Selection{{"sub", "a.txt"}, "sub"};
    auto r = extract_archive(archive("plain.rar"), out / "x", o);
    ASSERT_TRUE(r.ok()) << error_text(r);
    auto tree = test::tree_of(out / "x");
    // Three files and nothing else: with the base taken off, no folder named sub may appear in the
    // output.
    EXPECT_EQ(tree.size(), 3u);
    EXPECT_EQ(tree["exact.bin"].size(), kUnrarWholeEntryLimit);
    EXPECT_EQ(tree["over.bin"].size(), kUnrarWholeEntryLimit + 1);
    EXPECT_EQ(tree["a.txt"], "alpha\n");
    // exact.bin has the limit, over.bin one byte more and a.txt the 6 bytes of "alpha" and its
    // newline. The planned total covers the selection, not the whole archive.
    EXPECT_EQ(o.progress->total_bytes.load(), 2 * kUnrarWholeEntryLimit + 1 + 6);
  }
}

// Parallel groups write their small files themselves: files already in the
// output folder are settled by the conflict policy exactly as on the
// sequential pass.
TEST_F(RarArchives, GroupsSettleExistingFilesByThePolicy) {
  // The groups belong to the library path, so the native decoders are switched off.
  const test::RarRoute scope("unrar");
  const auto [files, bytes] = test::files_and_bytes(src());
  // One file at the root, and one near the start and the last one of the forty in "many", so that
  // the conflicts are spread over the archive and do not all meet one worker.
  const std::vector<std::string> existing = {"a.txt", "many/f3.txt", "many/f39.txt"};
  const struct {
    const char* what;
    ConflictPolicy policy;
    uint64_t kept;
  } cases[] = {
      {"skip", ConflictPolicy::skip(), 3},
      {"rename", ConflictPolicy::rename(), 0},
      {"overwrite", ConflictPolicy::overwrite(), 0},
  };
  for (uint64_t threads : {1, 8}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + " with " + std::to_string(threads) + " threads");
      TempDir out;
      for (const auto& name : existing) test::write_file(out / "x" / name, "the user's " + name);
      Options o = options_with(std::nullopt, threads);
      o.conflict = c.policy;
      auto done = extract_archive(archive("plain.rar"), out / "x", o);
      ASSERT_TRUE(done.ok()) << error_text(done);
      EXPECT_EQ(done->kept, c.kept);
      // A kept file is not counted as extracted, so under skip the summary is three short of the
      // source; under rename and overwrite every entry still counts.
      EXPECT_EQ(done->files, files - c.kept);
      auto tree = test::tree_of(out / "x");
      const auto want = test::tree_of(src());
      for (const auto& name : existing) {
        const std::string users = "the user's " + name;
        if (std::string(c.what) == "overwrite") {
          EXPECT_EQ(tree[name], want.at(name)) << name;
        } else {
          EXPECT_EQ(tree[name], users) << name;
        }
        if (std::string(c.what) == "rename") {
          // The number goes before the extension: many/f3.txt becomes "many/f3 (1).txt". The names
          // in the list above have one dot each, so the last dot is the right place to cut.
          const size_t dot = name.rfind('.');
          const std::string renamed = name.substr(0, dot) + " (1)" + name.substr(dot);
          EXPECT_EQ(tree[renamed], want.at(name)) << renamed;
        }
      }
      // A file with no conflict, between f3 and f39, must arrive under each policy: settling its
      // neighbours may not drop it.
      EXPECT_EQ(tree["many/f20.txt"], want.at("many/f20.txt"));
      EXPECT_TRUE(test::temporary_files(out / "x").empty());
    }
  }
}

// The sequential pass hands its small files to a writer thread of its own:
// many more files than can wait at once, tiny ones decoded far faster than
// files are created, all arrive (and the run ends).
TEST(RarSequentialPass, ManySmallFilesAllArrive) {
  QV_REQUIRE_TOOLS("rar");
  TempDir dir;
  // The sizes go round from 0 to 49 bytes, so twelve of the 600 files are empty, and the files are
  // spread over seven folders that have to be created on the way.
  for (int i = 0; i < 600; ++i)
    test::write_file(dir / "src" / ("d" + std::to_string(i % 7)) / ("f" + std::to_string(i)),
                     test::make_data(i % 50, i, true));
  // In a solid archive an entry depends on the data before it, so the entries have to be decoded
  // in order, even when 16 threads are offered.
  ASSERT_EQ(make_rar(dir / "src", dir / "s.rar", "-r -m1 -s"), 0);
  const test::RarRoute scope("unrar");
  for (uint64_t threads : {1, 16}) {
    SCOPED_TRACE(threads);
    TempDir out;
    auto r = extract_archive(dir / "s.rar", out / "x", options_with(std::nullopt, threads));
    ASSERT_TRUE(r.ok()) << error_text(r);
    EXPECT_EQ(r->files, 600u);
    expect_same_tree(dir / "src", out / "x");
  }
}

// --- conflicts around an entry the library streams ------------------------------------

class RarLargeEntry : public ::testing::Test {
 protected:
  // The fixture's folder is a plain member, so each test gets its own archives and its own user's
  // file at the target. The entry is 4096 bytes over the whole-entry limit, which puts it on the
  // streamed side.
  void SetUp() override {
    QV_REQUIRE_TOOLS("rar");
    data_ = test::make_data(kUnrarWholeEntryLimit + 4096, 7, false);
    test::write_file(dir_ / "src/big.bin", data_);
    ASSERT_EQ(make_rar(dir_ / "src", dir_ / "big.rar", "-r -m1"), 0);
    // The same archive with a byte of the file's data changed.
    auto bytes = test::read_file(dir_ / "big.rar");
    // With one large entry and small headers, the middle of the archive lies in the file's data,
    // so the headers still read well and the fault comes out in decoding or at the checksum. XOR
    // with a value other than zero is sure to change the byte.
    bytes[bytes.size() / 2] ^= 0x55;
    test::write_file(dir_ / "damaged.rar", bytes);
    test::write_file(dir_ / "out/big.bin", "the user's file");
  }
  std::string user_file() { return test::read_text(dir_ / "out/big.bin"); }

  TempDir dir_;
  std::vector<uint8_t> data_;
};

// The order of the blocks matters. Skip, damage and cancel each have to leave the user's file, and
// the block after relies on it being there; rename adds a second file beside it, and overwrite
// comes last because it destroys it.
TEST_F(RarLargeEntry, PoliciesAndFailuresKeepTheUsersFile) {
  for (const char* route : test::kRarRoutes) {
    SCOPED_TRACE(route);
    const test::RarRoute scope(route);
    // The pass of the route before left an overwritten big.bin and a "big (1).bin". Without a
    // clean folder the checks for the user's text would fail, and the rename would find its name
    // taken.
    fs::remove_all(dir_ / "out");
    test::write_file(dir_ / "out/big.bin", "the user's file");
    {
      SCOPED_TRACE("skip");
      Options o = options_with(std::nullopt, 2);
      o.conflict = ConflictPolicy::skip();
      auto r = extract_archive(dir_ / "big.rar", dir_ / "out", o);
      ASSERT_TRUE(r.ok()) << error_text(r);
      EXPECT_EQ(r->kept, 1u);
      EXPECT_EQ(r->files, 0u);
      EXPECT_EQ(user_file(), "the user's file");
    }
    {
      SCOPED_TRACE("damaged data under overwrite");
      auto r = extract_archive(dir_ / "damaged.rar", dir_ / "out", options_with(std::nullopt, 2));
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(r.error().is(CoreErrorKind::Damaged)) << format_core_error(r.error());
      EXPECT_EQ(user_file(), "the user's file");
      EXPECT_TRUE(test::temporary_files(dir_ / "out").empty());
    }
    {
      SCOPED_TRACE("cancelled while the library writes");
      Options o = options_with(std::nullopt, 2);
      // A second owner of the same progress object: the callback captures this pointer, not the
      // options that are to hold the callback.
      std::shared_ptr<JobProgress> progress = o.progress;
      o.conflict = ConflictPolicy::ask_with([progress](const ConflictInfo&) {
        progress->cancel.store(true);  // as a Cancel button pressed right after the answer
        return ConflictAnswer{ConflictChoice::Overwrite, false};
      });
      auto r = extract_archive(dir_ / "big.rar", dir_ / "out", o);
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(r.error().is(CoreErrorKind::Cancelled)) << format_core_error(r.error());
      EXPECT_EQ(user_file(), "the user's file");
      EXPECT_TRUE(test::temporary_files(dir_ / "out").empty());
    }
    {
      SCOPED_TRACE("rename");
      Options o = options_with(std::nullopt, 2);
      o.conflict = ConflictPolicy::rename();
      auto r = extract_archive(dir_ / "big.rar", dir_ / "out", o);
      ASSERT_TRUE(r.ok()) << error_text(r);
      EXPECT_EQ(user_file(), "the user's file");
      EXPECT_EQ(test::read_file(dir_ / "out/big (1).bin"), data_);
    }
    {
      SCOPED_TRACE("overwrite");
      auto r = extract_archive(dir_ / "big.rar", dir_ / "out", options_with(std::nullopt, 2));
      ASSERT_TRUE(r.ok()) << error_text(r);
      EXPECT_EQ(test::read_file(dir_ / "out/big.bin"), data_);
      EXPECT_TRUE(test::temporary_files(dir_ / "out").empty());
    }
  }
}

// A large entry goes to its file in chunks written on a thread of their
// own while the library decodes on: an entry of many chunks, its size not a
// multiple of one, arrives whole and in order, and replaces the user's file.
TEST_F(RarLargeEntry, ManyChunksArriveWholeAndInOrder) {
  // 41 MiB and 3 bytes is 42991619, an odd number, so the last chunk is a short one for any even
  // chunk size. A lost tail or two swapped chunks would show in the comparison.
  const std::vector<uint8_t> many = test::make_data((41u << 20) + 3, 11, false);
  test::write_file(dir_ / "src2/many.bin", many);
  ASSERT_EQ(make_rar(dir_ / "src2", dir_ / "many.rar", "-m1"), 0);
  test::write_file(dir_ / "out/many.bin", "the user's file");
  const test::RarRoute scope("unrar");
  for (unsigned threads : {1u, 4u}) {
    SCOPED_TRACE(threads);
    auto r = extract_archive(dir_ / "many.rar", dir_ / "out", options_with(std::nullopt, threads));
    ASSERT_TRUE(r.ok()) << error_text(r);
    EXPECT_EQ(r->files, 1u);
    EXPECT_EQ(r->bytes, many.size());
    EXPECT_TRUE(test::read_file(dir_ / "out/many.bin") == many);
    EXPECT_TRUE(test::temporary_files(dir_ / "out").empty());
  }
}

// Pause and cancel reach the library while it decodes a large entry: the
// run holds inside the entry while paused (its temporary output stands, the
// user's file is untouched), and a cancel then ends it there.
TEST_F(RarLargeEntry, PauseHoldsAndCancelStopsInsideAnEntry) {
  // The extraction runs on a second thread and is held by the pause flag, while this thread
  // watches the output folder. The flag is set in the answer to the conflict question, before the
  // entry's data is written, so the test does not depend on catching a fast run in time.
  const test::RarRoute scope("unrar");
  Options o = options_with(std::nullopt, 1);
  std::shared_ptr<JobProgress> progress = o.progress;
  o.conflict = ConflictPolicy::ask_with([progress](const ConflictInfo&) {
    progress->pause.store(true);  // Pause pressed while the question was open
    return ConflictAnswer{ConflictChoice::Overwrite, false};
  });
  // Filled by the other thread and read after join(), which is what makes the access without a
  // lock correct.
  std::optional<CoreResult<Summary>> result;
  std::thread run([&] { result.emplace(extract_archive(dir_ / "big.rar", dir_ / "out", o)); });
  // The entry's temporary output appears and stays while the run is paused.
  bool held = false;
  // Up to 6000 waits of 10 ms, about a minute, as a slow machine may need long to get to the
  // entry; the loop ends as soon as the temporary file is seen.
  for (int i = 0; i < 6000 && !held; ++i) {
    held = !test::temporary_files(dir_ / "out").empty();
    if (!held) os::sleep_ms(10);
  }
  // EXPECT and not ASSERT: an early return here would destroy a thread that is still joinable,
  // which ends the whole process, and the paused run would not have been cancelled.
  EXPECT_TRUE(held) << "the run did not hold inside the entry";
  EXPECT_EQ(user_file(), "the user's file");
  // The pause flag is still set, so this also shows that a cancel gets through to a run that is
  // held.
  progress->cancel.store(true);
  run.join();
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->ok());
  EXPECT_TRUE(result->error().is(CoreErrorKind::Cancelled)) << format_core_error(result->error());
  // Fewer bytes than the entry has: the run ended inside it and did not finish the entry before it
  // noticed the cancel.
  EXPECT_LT(progress->done_bytes.load(), data_.size());
  EXPECT_EQ(user_file(), "the user's file");
  EXPECT_TRUE(test::temporary_files(dir_ / "out").empty());
}

#ifndef _WIN32
TEST_F(RarLargeEntry, ALinkAtTheTargetIsReplacedNotWrittenThrough) {
  for (const char* route : test::kRarRoutes) {
    SCOPED_TRACE(route);
    const test::RarRoute scope(route);
    test::write_file(dir_ / "victim.txt", "outside");
    // Removes the entry at that path itself, not what a link points to. On the second route it is
    // the regular file the first one wrote, and create_symlink fails if the name is taken.
    fs::remove(dir_ / "out/big.bin");
    fs::create_symlink(dir_ / "victim.txt", dir_ / "out/big.bin");
    auto r = extract_archive(dir_ / "big.rar", dir_ / "out", options_with(std::nullopt, 2));
    ASSERT_TRUE(r.ok()) << error_text(r);
    EXPECT_EQ(test::read_text(dir_ / "victim.txt"), "outside");
    // The data could also be read through a link, so the content check alone would not tell a
    // replaced link from one that was followed.
    EXPECT_FALSE(fs::is_symlink(dir_ / "out/big.bin"));
    EXPECT_EQ(test::read_file(dir_ / "out/big.bin"), data_);
  }
}
#endif

// --- redo sets ------------------------------------------------------------------------------

// Runs the UnRAR path directly with a redo set, as the native RAR5 paths will.
CoreResult<Summary> extract_redo(const fs::path& archive, const fs::path& out, const RarRedoSet& redo,
                                 uint64_t threads) {
  // Follows the steps of a run by hand: make the sink, set the volume hook, extract, end the run.
  // The redo set is passed by address and has to live until the extraction returns.
  Options o = options_with(std::nullopt, threads);
  auto sink = make_sink(o, out);
  if (!sink.ok()) return std::move(sink).error();
  const ScopedVolumeResolver hook(volume_hook(o, archive));
  Status st = extract_rar_unrar(archive, *sink, o, &redo);
  // The status is handed on whatever it is, so a failed extraction is ended through the same call
  // as a good one.
  return end_run(*sink, std::move(st));
}

TEST(RarRedo, OnlyTheNamedEntriesCountingFoldersAndContinuations) {
  QV_REQUIRE_TOOLS("rar");
  TempDir dir;
  fs::create_directories(dir / "src/e");
  test::write_file(dir / "src/d/x.txt", "x");
  // Stored without compression, 300000 bytes are more than one 200k volume holds and less than
  // two, so the file is cut once.
  test::write_file(dir / "src/split.bin", test::make_data(300000, 4, false));
  test::write_file(dir / "src/y.txt", "y");
  test::write_file(dir / "src/z.txt", "z");
  // one.rar: e (a folder, added first), split.bin, y.txt, z.txt.
  ASSERT_EQ(make_rar(dir / "src", dir / "one.rar", "-m0", "e"), 0);
  // A second call on the same archive appends, which puts the folder at index 0. A single call
  // would leave the order to rar.
  ASSERT_EQ(make_rar(dir / "src", dir / "one.rar", "-m0", "split.bin y.txt z.txt"), 0);
  // set.part1.rar, set.part2.rar: d/x.txt, split.bin (over both volumes),
  // y.txt, z.txt, d.
  ASSERT_EQ(make_rar(dir / "src", dir / "set.rar", "-m0 -r -v200k", "d split.bin y.txt z.txt"), 0);
  // The set {0, 2, 3} leaves out index 1, split.bin, in both archives. In the volume set the
  // numbers are 0 d/x.txt, 1 split.bin, 2 y.txt, 3 z.txt, 4 d. If the rest of split.bin in the
  // second volume counted as an entry, 2 would mean that rest and 3 would mean y.txt, and z.txt
  // would be missing. The folder d appears although 4 is not in the set, as the parent of x.txt.
  const struct {
    const char* archive;
    std::vector<std::string> order;
    std::map<std::string, std::string> tree;  // after the redo set {0, 2, 3}
  } cases[] = {
      {"one.rar", {"e", "split.bin", "y.txt", "z.txt"}, {{"e", "dir"}, {"y.txt", "y"}, {"z.txt", "z"}}},
      {"set.part1.rar",
       {"d/x.txt", "split.bin", "y.txt", "z.txt", "d"},
       {{"d", "dir"}, {"d/x.txt", "x"}, {"y.txt", "y"}, {"z.txt", "z"}}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> listed;
    auto opened = open_rar_for_list(unrar_request(dir / c.archive, Options{}));
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    // Stops at the end or at the first failure. A listing cut off by a failure is then too short
    // and is caught by the comparison below.
    for (auto step = skip_rar_entry(*opened); step.ok() && *step; step = skip_rar_entry(*opened))
      if (!(*step)->is_continuation()) listed.push_back((*step)->name);
    // The redo numbers mean nothing if the entries are stored in another order, so the case is
    // given up here instead of failing later with a puzzling tree.
    ASSERT_EQ(listed, c.order) << "rar stored the entries in another order";
    for (uint64_t threads : {1, 4}) {
      SCOPED_TRACE(std::string(c.archive) + " with " + std::to_string(threads) + " threads");
      TempDir out;
      auto r = extract_redo(dir / c.archive, out / "x", RarRedoSet{0, 2, 3}, threads);
      ASSERT_TRUE(r.ok()) << error_text(r);
      EXPECT_EQ(test::tree_of(out / "x"), c.tree);

      // An empty set asks for no entry at all; it must not be taken for the lack of a set, which
      // would extract everything.
      TempDir none;
      auto empty = extract_redo(dir / c.archive, none / "x", RarRedoSet{}, threads);
      ASSERT_TRUE(empty.ok()) << error_text(empty);
      EXPECT_EQ(empty->files + empty->dirs, 0u);
      EXPECT_TRUE(test::tree_of(none / "x").empty());
    }
  }
}

// --- links, names, damage ------------------------------------------------------------------------

#ifndef _WIN32
TEST(RarLinks, LinksAreNeverCreated) {
  QV_REQUIRE_TOOLS("rar");
  TempDir dir;
  test::write_file(dir / "src/target.txt", "target");
  fs::create_symlink("target.txt", dir / "src/link");
  fs::create_symlink("/etc/passwd", dir / "src/abs");
  // With -ol rar stores the links as links; otherwise it would store the files they point to, and
  // there would be nothing to skip.
  ASSERT_EQ(make_rar(dir / "src", dir / "l.rar", "-r -ol"), 0);
  auto r = extract_archive(dir / "l.rar", dir / "out", options_with(std::nullopt, 2));
  ASSERT_TRUE(r.ok()) << error_text(r);
  EXPECT_EQ(r->files, 1u);
  EXPECT_EQ(r->skipped, 2u);
  // symlink_status looks at the link itself. A plain exists() follows it and would miss a link
  // whose target is not there.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "out/link")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "out/abs")));
  auto t = extract_archive(dir / "l.rar", std::nullopt, options_with(std::nullopt, 2));
  ASSERT_TRUE(t.ok()) << error_text(t);
  // The target and both links: a test run counts the links as files, where the extraction above
  // gave 1 file and 2 skipped.
  EXPECT_EQ(t->files, 3u);
}
#endif

// An archive made with rar's version control keeps the older version of a
// file beside the current one. The current version keeps its name; the
// older one is written as "name;1", never over the current one.
TEST(RarVersions, AnOlderVersionNeverReplacesTheCurrentOne) {
  QV_REQUIRE_TOOLS("rar");
  TempDir dir;
  test::write_file(dir / "src/v.txt", "one\n");
  ASSERT_EQ(make_rar(dir / "src", dir / "v.rar", "-ver -m3", "v.txt"), 0);
  test::write_file(dir / "src/v.txt", "two, longer\n");
  // With -ver, adding v.txt again keeps the stored copy as an older version; without it the update
  // would replace that copy.
  ASSERT_EQ(make_rar(dir / "src", dir / "v.rar", "-ver -m3", "v.txt"), 0);
  for (const char* route : test::kRarRoutes) {
    SCOPED_TRACE(route);
    const test::RarRoute scope(route);
    const fs::path out = dir / route;
    auto r = extract_archive(dir / "v.rar", out, options_with(std::nullopt, 4));
    ASSERT_TRUE(r.ok()) << error_text(r);
    EXPECT_EQ(test::tree_of(out), (std::map<std::string, std::string>{{"v.txt", "two, longer\n"},
                                                                       {"v.txt;1", "one\n"}}));
  }
}

// Renames an entry of a RAR5 archive in place (same length) and fixes the
// header's CRC32, as a hostile archive would carry the name.
void rename_rar5_entry(const fs::path& archive, const std::string& from, const std::string& to) {
  // With equal lengths the header's size and the offsets of everything after it stay valid, so the
  // checksum is the one other field to rewrite.
  ASSERT_EQ(from.size(), to.size());
  auto bytes = test::read_file(archive);
  // The first header follows the 8-byte RAR 5 mark, and from there next_offset leads from header
  // to header, past the data between them.
  for (uint64_t offset = 8; offset < bytes.size();) {
    auto h = read_rar5_header(bytes.data(), bytes.size(), offset);
    ASSERT_TRUE(h.has_value());
    // A header starts with 4 bytes of CRC32, then its size as a variable-length number.
    // read_rar5_vint moves pos past that number, so pos is then the first byte the size counts.
    size_t pos = offset + 4;
    auto size = read_rar5_vint(bytes.data(), bytes.size(), &pos);
    ASSERT_TRUE(size.has_value());
    const size_t begin = pos, end = pos + *size;
    // The search stays inside this header, so the same text in a file's data or in a later header
    // is not touched.
    auto at = std::search(bytes.begin() + begin, bytes.begin() + end, from.begin(), from.end());
    if (at != bytes.begin() + end) {
      std::copy(to.begin(), to.end(), at);
      // The checksum covers the size field as well, so it starts right after the 4 CRC bytes and
      // not at begin.
      const uint32_t crc = crc32(0, bytes.data() + offset + 4, static_cast<uInt>(end - offset - 4));
      // Lowest byte first: a CRC of 0x11223344 is stored as 44 33 22 11.
      for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<uint8_t>(crc >> (8 * i));
      test::write_file(archive, bytes);
      return;
    }
    offset = h->next_offset;
  }
  FAIL() << "no entry named " << from;
}

TEST(RarNames, UnsafeNamesNeverLeaveTheOutputFolder) {
  QV_REQUIRE_TOOLS("rar");
  // Each stored name is renamed to a hostile one of the same length.
  const struct {
    // Both names of a case need the same length, as "XX/evil.txt" and "../evil.txt" with 11
    // characters each. The second case goes down one folder and up two, so it ends one level above
    // the output folder. Backslash, drive and stream forms have to be refused on every platform;
    // leading slashes are dropped instead.
    const char* stored;
    const char* hostile;
    const char* lands;  // where an accepted name is written under out/x; nullptr: refused
  } cases[] = {
      {"XX/evil.txt", "../evil.txt", nullptr},
      {"XXXXXXX/evil", "a/../../evil", nullptr},
      {"XXXback.txt", "..\\back.txt", nullptr},
      {"XXevil.txt", "C:evil.txt", nullptr},
      {"XXXXXXXevil.txt", "evil.txt:stream", nullptr},
      {"XXabs.txt", "//abs.txt", "abs.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hostile);
    TempDir dir;
    test::write_file(dir / "src" / c.stored, "payload");
    ASSERT_EQ(make_rar(dir / "src", dir / "h.rar", "-m0 -r"), 0);
    rename_rar5_entry(dir / "h.rar", c.stored, c.hostile);
    for (bool test_run : {false, true}) {
      // The output folder is two levels down, so a name that climbs one level, as "../evil.txt" to
      // out/evil.txt, still lands inside the temporary folder, where the tree check below finds
      // it.
      auto r = extract_archive(dir / "h.rar", test_run ? std::nullopt : std::optional<fs::path>(dir / "out/x"),
                               options_with(std::nullopt, 2));
      if (c.lands && !test_run) {
        ASSERT_TRUE(r.ok()) << error_text(r);
        EXPECT_EQ(test::read_text(dir / "out/x" / c.lands), "payload");
      } else if (!test_run) {
        ASSERT_FALSE(r.ok());
        EXPECT_TRUE(r.error().is(CoreErrorKind::UnsafePath)) << format_core_error(r.error());
      } else {
        EXPECT_TRUE(r.ok()) << "a test run rejects no name: " << error_text(r);
      }
    }
    // Nothing beside the archive, its source and the output folder.
    for (const auto& [name, data] : test::tree_of(dir.path())) {
      // An escaped out/evil.txt matches none of these: it is not "out" itself and does not start
      // with "out/x".
      const bool inside = name == "h.rar" || name == "out" || name.rfind("src", 0) == 0 || name.rfind("out/x", 0) == 0;
      EXPECT_TRUE(inside) << "written outside: " << name;
    }
  }
}

// Truncated and damaged copies end with a clear error or extract what
// verifies; nothing written is anything but a whole, verified entry.
TEST_P(RarArchivesByRoute, DamagedCopiesFailCleanly) {
  // The damage may hit a header, an entry's data or the end of the archive, so the test does not
  // fix whether a copy opens. It asks that extraction and test run agree, and that what was
  // written equals the source.
  const auto want = test::tree_of(src());
  for (const char* route : {GetParam()}) {
    SCOPED_TRACE(route);
    const test::RarRoute scope(route);
    for (const char* name : {"plain.rar", "solid.rar", "hp.rar"}) {
      const auto original = test::read_file(archive(name));
      std::vector<std::pair<std::string, std::vector<uint8_t>>> copies;
      // The first two cuts fall among or near the first headers, the third inside the bulk of the
      // archive, and the last takes 7 bytes off its end.
      for (size_t keep : {size_t(20), size_t(100), original.size() / 3, original.size() - 7}) {
        copies.emplace_back("cut at " + std::to_string(keep),
                            std::vector<uint8_t>(original.begin(), original.begin() + keep));
      }
      // Offset 12 is just past the 8-byte mark and 40 and 90 are still near the start; the others
      // are taken from the archive's length, so they follow its size.
      for (size_t at : {size_t(12), size_t(40), size_t(90), original.size() / 5, original.size() / 2,
                        original.size() - 30}) {
        auto copy = original;
        copy[at] ^= 0xA5;
        copies.emplace_back("byte " + std::to_string(at) + " changed", std::move(copy));
      }
      for (const auto& [what, bytes] : copies) {
        SCOPED_TRACE(std::string(name) + ", " + what);
        TempDir dir;
        test::write_file(dir / "d.rar", bytes);
        const auto password = std::string(name) == "hp.rar" ? std::optional<std::string>("secret") : std::nullopt;
        auto r = extract_archive(dir / "d.rar", dir / "out", options_with(password, 4));
        auto t = extract_archive(dir / "d.rar", std::nullopt, options_with(password, 4));
        EXPECT_EQ(r.ok(), t.ok()) << error_text(r) << " / " << error_text(t);
        EXPECT_TRUE(test::temporary_files(dir.path()).empty());
        // Entries finished before the failure may remain, so missing names are fine here. A name
        // that the source does not have, or content that differs, is not.
        for (const auto& [entry, data] : test::tree_of(dir / "out")) {
          auto it = want.find(entry);
          ASSERT_NE(it, want.end()) << "unexpected " << entry;
          EXPECT_EQ(data, it->second) << entry;
        }
      }
    }
  }
}

}  // namespace
}  // namespace quelva
