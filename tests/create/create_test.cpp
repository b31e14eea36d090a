// ZIP creation end to end: archives made by create_zip are read back by
// independent readers (unzip, 7-Zip, Python's zipfile) and by the test's own
// header inspector; the temporary-file protocol and failures are checked on
// disk.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "core/create.h"
#include "core/lib.h"
#include "tests/create/zip_dump.h"
#include "tests/support/test_support.h"

namespace quelva {
namespace {

namespace fs = std::filesystem;
using test::make_data;
using test::read_file;
using test::sh_quote;
using test::TempDir;
using test::write_file;

// Compares every entry of the archive with the tree under `root` (entry
// names are relative to it) and checks that nothing is missing.
constexpr const char* kPythonCompare = R"PY(
import os, sys, zipfile
archive, root = sys.argv[1], sys.argv[2]
with zipfile.ZipFile(archive) as z:
    assert z.testzip() is None
    names = z.namelist()
    for info in z.infolist():
        path = os.path.join(root, info.filename)
        if info.is_dir():
            assert os.path.isdir(path), info.filename
        else:
            with open(path, 'rb') as f:
                assert z.read(info) == f.read(), info.filename
want = []
for top in sys.argv[3:]:
    base = os.path.join(root, top)
    if os.path.isdir(base):
        want.append(top + '/')
        for d, dirs, files in os.walk(base):
            rel = os.path.relpath(d, root)
            want += [os.path.join(rel, x) + '/' for x in dirs]
            want += [os.path.join(rel, x) for x in files]
    else:
        want.append(top)
assert sorted(names) == sorted(want), (sorted(names), sorted(want))
print(len(names))
)PY";

// Runs the script above with the archive, the root and the top-level names that were archived, and
// takes its exit status: a failed Python assert ends it with a non-zero one. Without python3 the
// check is passed over. The script lies in a folder of its own, so it never becomes part of the
// tree being compared.
void check_with_python(const fs::path& archive, const fs::path& root, const std::vector<std::string>& tops) {
  if (!test::have_tool("python3")) return;
  TempDir t;
  write_file(t / "cmp.py", std::string(kPythonCompare));
  std::string cmd = "python3 " + sh_quote(t / "cmp.py") + " " + sh_quote(archive) + " " + sh_quote(root);
  for (const auto& top : tops) cmd += " " + sh_quote(top);
  EXPECT_EQ(test::run_shell(cmd + " >/dev/null"), 0) << cmd;
}

// Has other programs test the archive, as far as they are installed. unzip is asked only about
// archives without a password; 7zz takes both kinds. The archive must hold at least one entry,
// because the unzip part demands at least one line ending in OK.
void check_with_tools(const fs::path& archive, const std::string& password = {}) {
  if (password.empty() && test::have_tool("unzip")) {
    // Info-ZIP's unzip reads the local names of archives made on Windows
    // (host 0) with the UTF-8 flag through its code-page translation and
    // then warns that they differ from the central ones; the data is still
    // checked. Only that warning is let through.
    const auto report = test::shell_output("unzip -t " + sh_quote(archive) + " 2>&1; echo rc=$?");
    // ASSERT leaves only this helper, not the test that called it, and it needs a function
    // returning void.
    ASSERT_TRUE(report.has_value());
    size_t tested_ok = 0;
    bool only_name_warnings = true;
    std::istringstream lines(*report);
    for (std::string line; std::getline(lines, line);) {
      // An entry counts only if its line also ends in OK. One that failed falls through to the
      // list below, matches nothing there and fails the check. The length is tested first because
      // size() - 3 would wrap on a shorter line.
      if (line.find("testing: ") != std::string::npos && line.size() >= 3 && line.substr(line.size() - 3) == " OK") {
        ++tested_ok;
        continue;
      }
      // The exit code arrives as the last line, through the echo in the command. Codes 0 and 1 are
      // let through, since 1 is what a mere warning gives; a line such as rc=2 is not on the list
      // and fails.
      const bool allowed = line.rfind("Archive:", 0) == 0 || line.find("mismatching \"local\" filename") != std::string::npos ||
                           line.find("continuing with \"central\" filename") != std::string::npos ||
                           line.find("At least one warning-error") != std::string::npos ||
                           line.find("No errors detected") != std::string::npos || line == "rc=0" || line == "rc=1";
      if (!allowed) only_name_warnings = false;
    }
    EXPECT_TRUE(only_name_warnings) << *report;
    EXPECT_GT(tested_ok, 0u) << *report;
  }
  if (test::have_tool("7zz")) {
    const std::string pw = password.empty() ? "" : " -p" + sh_quote(password);
    EXPECT_EQ(test::run_shell("7zz t -bso0 -bsp0" + pw + " " + sh_quote(archive)), 0) << "7zz t " << archive;
  }
}

// The local header of every file agrees with its central header once the
// archive is complete (nothing is left unpatched).
void check_local_headers(const test::ArchiveView& v) {
  for (size_t i = 0; i < v.central.size(); ++i) {
    const auto& c = v.central[i];
    const auto l = v.local(i);
    SCOPED_TRACE(c.name);
    EXPECT_EQ(l.name, c.name);
    EXPECT_EQ(l.method, c.method);
    EXPECT_EQ(l.flags, c.flags);
    EXPECT_EQ(l.crc, c.crc);
    // The sizes start from the 32-bit fields. If the header has a Zip64 field, both must be
    // ffffffff and the real values come from there, the uncompressed size in the first 8 bytes and
    // the compressed one in the next 8.
    uint64_t lc = l.compressed32, lu = l.uncompressed32;
    if (const auto* z = test::find_extra(l.extra, 0x0001)) {
      EXPECT_EQ(lc, 0xffffffffu);
      EXPECT_EQ(lu, 0xffffffffu);
      lu = test::le(z->data, 0, 8);
      lc = test::le(z->data, 8, 8);
    }
    EXPECT_EQ(lc, v.compressed[i]);
    EXPECT_EQ(lu, v.uncompressed[i]);
    EXPECT_EQ(test::find_extra(c.extra, 0x000a) != nullptr, true);  // the NTFS times
  }
}

size_t index_of(const test::ArchiveView& v, const std::string& name) {
  for (size_t i = 0; i < v.central.size(); ++i)
    if (v.central[i].name == name) return i;
  // The failure is recorded here; the 0 returned after it only lets the caller go on.
  ADD_FAILURE() << "no entry " << name;
  return 0;
}

// A tree with the cases that matter: pieces, stored files, empty things.
void make_tree(const fs::path& root) {
  // The sizes lie around the piece size: three pieces and 5 bytes, exactly three, exactly one, and
  // one byte more than one. Tests count on this tree having 9 files and 6 folders under src and
  // one file beside it, so an addition changes their numbers.
  write_file(root / "src/text_3m.txt", make_data(3 * kPieceBytes + 5, 1, true));
  write_file(root / "src/random_3m.bin", make_data(3 * kPieceBytes, 2, false));
  write_file(root / "src/random_small.bin", make_data(100 * 1024, 3, false));
  write_file(root / "src/exact_1m.txt", make_data(kPieceBytes, 4, true));
  write_file(root / "src/one_more.txt", make_data(kPieceBytes + 1, 5, true));
  // Its bytes are made the same way as those of the text files, yet it is expected to be stored at
  // every level, so the choice follows from the name and not from the data.
  write_file(root / "src/picture.png", make_data(50 * 1024, 6, true));
  write_file(root / "src/empty", std::string());
  fs::create_directories(root / "src/empty_dir");
  // Goes through path_from_utf8 because a narrow string given straight to a path would be read in
  // the code page on Windows.
  write_file(root / os::path_from_utf8("src/caf\xc3\xa9/na\xc3\xafve.txt"), "accents");
  write_file(root / "src/deep/er/still/x.txt", "deep");
  write_file(root / "single.txt", make_data(5000, 7, true));
}

CreateOptions options_with(int level, uint64_t threads = 4) {
  CreateOptions o;
  o.level = level;
  o.threads = threads;
  return o;
}

CreateResult create_ok(const std::vector<fs::path>& inputs, const fs::path& archive, const CreateOptions& o) {
  auto r = create_zip(inputs, archive, o);
  // EXPECT, because ASSERT cannot be used in a function that returns a value. After a failure the
  // caller gets an empty result and carries on, so its own checks may fail as well.
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : format_core_error(r.error()));
  return r.ok() ? r.value() : CreateResult{};
}

TEST(CreateZip, RoundTripAtEveryKindOfLevel) {
  TempDir t;
  make_tree(t / "in");
  for (int level = 0; level <= 9; ++level) {
    SCOPED_TRACE(level);
    const fs::path archive = t / ("out" + std::to_string(level) + ".zip");
    const auto result = create_ok({t / "in/src", t / "in/single.txt"}, archive, options_with(level));
    // Nine files under src and single.txt make 10. The folders are src, empty_dir, the accented
    // one, deep, er and still.
    EXPECT_EQ(result.summary.files, 10u);
    EXPECT_EQ(result.summary.dirs, 6u);
    EXPECT_EQ(result.archive_size, fs::file_size(archive));
    EXPECT_FALSE(fs::exists(temporary_archive_path(archive)));
    check_with_tools(archive);
    check_with_python(archive, t / "in", {"src", "single.txt"});

    const auto v = test::inspect_zip(read_file(archive));
    check_local_headers(v);
    // A folder comes before its contents, and the inputs keep the order in which they were given.
    EXPECT_EQ(v.central.front().name, "src/");
    EXPECT_EQ(v.central.back().name, "single.txt");
    auto method = [&](const std::string& n) { return v.central[index_of(v, n)].method; };
    EXPECT_EQ(method("src/empty"), kMethodStored);
    EXPECT_EQ(method("src/picture.png"), kMethodStored);
    if (level == 0) {
      for (const auto& c : v.central) EXPECT_EQ(c.method, kMethodStored) << c.name;
    } else {
      EXPECT_EQ(method("src/random_small.bin"), kMethodStored);  // one piece that did not shrink
      EXPECT_EQ(method("src/random_3m.bin"), kMethodDeflate);    // several pieces stay Deflate
      EXPECT_EQ(method("src/text_3m.txt"), kMethodDeflate);
      // More than three pieces of text must shrink to less than one, so the method is not just
      // named Deflate but does its work.
      EXPECT_LT(v.compressed[index_of(v, "src/text_3m.txt")], kPieceBytes);
    }
    // A name outside ASCII needs bit 11 of the flags, which marks it as UTF-8; without it a reader
    // may take the bytes in some older code page. Folder names end in a slash, also when looked up
    // here.
    const auto& cafe = v.central[index_of(v, "src/caf\xc3\xa9/")];
    EXPECT_EQ(cafe.flags & 0x0800, 0x0800);
    EXPECT_EQ(cafe.attributes & kAttrDirectory, kAttrDirectory);
  }
  // Higher levels never do worse here.
  EXPECT_LE(fs::file_size(t / "out9.zip"), fs::file_size(t / "out1.zip"));
}

TEST(CreateZip, SameArchiveWhateverTheThreadCount) {
  TempDir t;
  write_file(t / "in/a.txt", make_data(5 * kPieceBytes + 123, 11, true));
  write_file(t / "in/b.bin", make_data(2 * kPieceBytes, 12, false));
  // The sizes run from 0 to 39 * 997 = 38883 bytes, so with many workers the jobs can finish in
  // another order than they began. The archives lie beside the input folder, not in it, so a later
  // run does not pick up an earlier one.
  for (int i = 0; i < 40; ++i) write_file(t / "in/many" / std::to_string(i), make_data(i * 997, i, true));
  create_ok({t / "in"}, t / "one.zip", options_with(6, 1));
  create_ok({t / "in"}, t / "sixteen.zip", options_with(6, 16));
  // Compares every byte: neither the order of the entries nor the cuts between pieces may depend
  // on which worker is done first.
  EXPECT_EQ(read_file(t / "one.zip"), read_file(t / "sixteen.zip"));
  check_with_python(t / "one.zip", t.path(), {"in"});
  // An absurd thread option is held to what a pool may start; it once sized
  // the job window so that it wrapped to zero and the workers waited forever.
  create_ok({t / "in"}, t / "huge.zip", options_with(6, UINT64_MAX));
  EXPECT_EQ(read_file(t / "one.zip"), read_file(t / "huge.zip"));
}

TEST(CreateZip, MultiPieceHeaderPatchedAfterItLeftTheBuffer) {
  // More than 8 MiB follows the local header, so it is in the file when its
  // values are known.
  TempDir t;
  // Eleven pieces, the last of 17 bytes, of data that does not shrink. Data that compressed well
  // might fit in the buffer, and the header would then be patched there instead of in the file.
  write_file(t / "big.bin", make_data(10 * kPieceBytes + 17, 21, false));
  create_ok({t / "big.bin"}, t / "a.zip", options_with(6));
  const auto v = test::inspect_zip(read_file(t / "a.zip"));
  check_local_headers(v);
  EXPECT_EQ(v.central[0].method, kMethodDeflate);
  EXPECT_GT(v.compressed[0], 10 * kPieceBytes);
  check_with_tools(t / "a.zip");
}

TEST(CreateZip, EncryptedWithAes256) {
  TempDir t;
  make_tree(t / "in");
  // The third-last letters aside, the point is the second character, which is two bytes in UTF-8:
  // both sides must derive the key from the same bytes.
  const std::string password = "p\xc3\xa4ssword";
  CreateOptions o = options_with(6);
  o.password = password;
  const fs::path archive = t / "secret.zip";
  create_ok({t / "in/src"}, archive, o);
  check_with_tools(archive, password);

  const auto v = test::inspect_zip(read_file(archive));
  check_local_headers(v);
  std::set<std::vector<uint8_t>> salts;
  for (size_t i = 0; i < v.central.size(); ++i) {
    const auto& c = v.central[i];
    SCOPED_TRACE(c.name);
    const bool dir = c.name.back() == '/';
    // An encrypted file carries the AES method in its header, and the 9901 extra field goes with
    // it. Folders have no data to encrypt, so they stay stored, without the flag and without the
    // field.
    EXPECT_EQ(c.method, dir ? kMethodStored : kMethodAes);
    EXPECT_EQ(c.flags & 1, dir ? 0 : 1);
    // The checksum is left at zero, as in the AE-2 form of this encryption, where an
    // authentication code after the data does its work. For folders it is zero because there is no
    // data.
    EXPECT_EQ(c.crc, 0u);
    EXPECT_EQ(test::find_extra(c.extra, 0x9901) != nullptr, !dir);
    if (dir) continue;
    const auto l = v.local(i);
    // With AES-256 the data of an entry begins with its 16-byte salt. The set drops duplicates, so
    // a salt used twice would make it smaller than the number of files.
    salts.emplace(v.bytes.begin() + l.data_offset, v.bytes.begin() + l.data_offset + 16);
    if (c.name == "src/empty") {
      // Even an empty file takes 16 bytes of salt, 2 of password check and 10 of authentication
      // code: 28 in all.
      EXPECT_EQ(v.compressed[i], 28u);
    }
  }
  EXPECT_EQ(salts.size(), 9u);  // a fresh salt for every file

  if (test::have_tool("7zz")) {
    EXPECT_EQ(test::run_shell("7zz x -bso0 -bsp0 -p" + sh_quote(password) + " -o" + sh_quote(t / "x") + " " +
                              sh_quote(archive)),
              0);
    EXPECT_EQ(read_file(t / "x/src/text_3m.txt"), read_file(t / "in/src/text_3m.txt"));
    EXPECT_EQ(read_file(t / "x/src/random_3m.bin"), read_file(t / "in/src/random_3m.bin"));
    // A wrong password must make the reader fail; its error output is switched off because the
    // failure is expected.
    EXPECT_NE(test::run_shell("7zz t -bso0 -bse0 -bsp0 -pwrong " + sh_quote(archive)), 0);
  }
}

TEST(CreateZip, EmptyPasswordMeansNotEncrypted) {
  TempDir t;
  write_file(t / "a.txt", "hello");
  CreateOptions o = options_with(6);
  o.password = "";
  create_ok({t / "a.txt"}, t / "a.zip", o);
  const auto v = test::inspect_zip(read_file(t / "a.zip"));
  EXPECT_EQ(v.central[0].method, kMethodStored);
  // Encrypted entries here have a checksum of zero, so a real one shows that the entry was written
  // plain.
  EXPECT_NE(v.central[0].crc, 0u);
}

TEST(CreateZip, NoInputsGiveTheBareEndRecord) {
  TempDir t;
  const auto r = create_ok({}, t / "empty.zip", options_with(6));
  // With no entries there is nothing in front of the end record, so the whole file can be compared
  // with it.
  EXPECT_EQ(read_file(t / "empty.zip"), build_end_records(0, 0, 0));
  EXPECT_EQ(r.summary, Summary{});
  // unzip calls an archive without entries empty and exits with 1.
  if (test::have_tool("7zz")) {
    EXPECT_EQ(test::run_shell("7zz t -bso0 -bsp0 " + sh_quote(t / "empty.zip")), 0);
  }
}

TEST(CreateZip, RefusesAnExistingArchiveUnlessOverwriting) {
  TempDir t;
  write_file(t / "in/a.txt", "a");
  // The archive's own path lies inside the folder being archived, so the scan comes across the old
  // archive.
  write_file(t / "in/out.zip", "old");
  const fs::path archive = t / "in/out.zip";

  auto r = create_zip({t / "in"}, archive, options_with(6));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), CoreErrorKind::Io);
  EXPECT_EQ(r.error().io().kind(), IoKind::AlreadyExists);
  EXPECT_EQ(r.error().io().text(), "the archive already exists");
  EXPECT_EQ(test::read_text(archive), "old");

  // Replacing it: the old archive inside the input folder is not archived.
  CreateOptions o = options_with(6);
  o.overwrite = true;
  create_ok({t / "in"}, archive, o);
  const auto v = test::inspect_zip(read_file(archive));
  // Just the folder and a.txt. The old archive is left out, and so is the temporary file, which is
  // made next to it and therefore also in the input folder.
  ASSERT_EQ(v.central.size(), 2u);
  EXPECT_EQ(v.central[0].name, "in/");
  EXPECT_EQ(v.central[1].name, "in/a.txt");
}

TEST(CreateZip, TemporaryFileIsCreatedExclusively) {
  TempDir t;
  write_file(t / "a.txt", "a");
  const fs::path archive = t / "out.zip";
  write_file(t / "victim", "keep me");
  const fs::path temp = temporary_archive_path(archive);
  EXPECT_EQ(temp, t / "out.zip.quelva-tmp");

  // A leftover file of that name is neither truncated nor used.
  write_file(temp, "leftover");
  auto r = create_zip({t / "a.txt"}, archive, options_with(6));
  ASSERT_FALSE(r.ok());
  // The error names the temporary file, not the archive, since that is the path in the way.
  EXPECT_EQ(r.error().path(), temp);
  EXPECT_EQ(test::read_text(temp), "leftover");
  EXPECT_FALSE(fs::exists(archive));
  // Frees the name, so that the link below can take it.
  fs::remove(temp);

#ifndef _WIN32
  // A link of that name is not written through.
  fs::create_symlink(t / "victim", temp);
  r = create_zip({t / "a.txt"}, archive, options_with(6));
  ASSERT_FALSE(r.ok());
  // Opening through the link would have emptied or overwritten the file it points to.
  EXPECT_EQ(test::read_text(t / "victim"), "keep me");
  EXPECT_FALSE(fs::exists(archive));
#endif
}

TEST(CreateZip, CancelledRunLeavesNothingBehind) {
  TempDir t;
  write_file(t / "in/a.txt", make_data(3 * kPieceBytes, 31, true));
  write_file(t / "out.zip", "old archive");
  CreateOptions o = options_with(6);
  // Without this the run would be refused for the existing archive and never get as far as the
  // cancel.
  o.overwrite = true;
  o.progress = std::make_shared<JobProgress>();
  o.progress->cancel = true;
  auto r = create_zip({t / "in"}, t / "out.zip", o);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), CoreErrorKind::Cancelled);
  EXPECT_FALSE(fs::exists(temporary_archive_path(t / "out.zip")));
  // The old archive is given up only when the new one is complete, so a cancelled run leaves it as
  // it was.
  EXPECT_EQ(test::read_text(t / "out.zip"), "old archive");
}

TEST(CreateZip, ProgressCountsBytesAndFiles) {
  TempDir t;
  write_file(t / "in/a.txt", make_data(2 * kPieceBytes + 1, 41, true));
  write_file(t / "in/b.txt", "bb");
  CreateOptions o = options_with(6);
  o.progress = std::make_shared<JobProgress>();
  create_ok({t / "in"}, t / "out.zip", o);
  // 2 * kPieceBytes + 1 from a.txt and 2 from b.txt. The total and the count of finished bytes
  // must meet exactly at the end.
  EXPECT_EQ(o.progress->total_bytes.load(), 2 * kPieceBytes + 3);
  EXPECT_EQ(o.progress->done_bytes.load(), 2 * kPieceBytes + 3);
  // The input folder is an entry of the archive too, but it is not counted as a file.
  EXPECT_EQ(o.progress->files_done.load(), 2u);
  EXPECT_EQ(o.progress->current_entry(), "in/b.txt");
}

TEST(CreateZip, FileThatShrankAfterTheScanFailsTheRun) {
  TempDir t;
  write_file(t / "in/a.txt", make_data(3 * kPieceBytes, 51, true));
  // The steps of creating an archive are called one by one here, because the file has to change
  // between the scan, which records its size, and the compression.
  auto meta = read_input_meta(t / "in");
  ASSERT_TRUE(meta.ok());
  std::vector<InputEntry> entries;
  Summary summary;
  ASSERT_TRUE(scan_input_tree(t / "in", "in", meta.value(), std::nullopt, entries, summary).ok());
  const auto jobs = make_compress_jobs(entries, 6);
  // The jobs were made for three pieces. Now the first can still be read in full, the second finds
  // 10 bytes, and nothing is left for the third.
  fs::resize_file(t / "in/a.txt", kPieceBytes + 10);

  auto file = os::File::create_new(t / "out.zip");
  ASSERT_TRUE(file.ok());
  auto st = compress_and_write(std::move(file.value()), entries, jobs, 6, options_with(6), summary);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind(), CoreErrorKind::Io);
  // The error must point to the input that changed, not to the archive being written.
  EXPECT_EQ(st.error().path(), t / "in/a.txt");
  EXPECT_EQ(st.error().io().text(), "the file changed while it was being added");
}

// The extension is compared without regard to case and must be the last one. A name that is
// nothing but .zip has no stem and is refused.
TEST(CreateZip, NameCheck) {
  EXPECT_TRUE(is_zip_archive_name("a/out.zip"));
  EXPECT_TRUE(is_zip_archive_name("out.ZIP"));
  EXPECT_TRUE(is_zip_archive_name("out.Zip"));
  EXPECT_FALSE(is_zip_archive_name("out.zip.bak"));
  EXPECT_FALSE(is_zip_archive_name("out"));
  EXPECT_FALSE(is_zip_archive_name(".zip"));
  EXPECT_FALSE(is_zip_archive_name("out.zipx"));
}

// Folder entries need no jobs, which makes archives with many entries cheap.
std::vector<InputEntry> folders(size_t n) {
  std::vector<InputEntry> entries(n);
  for (size_t i = 0; i < n; ++i) {
    entries[i].name = "d" + std::to_string(i) + "/";
    entries[i].is_dir = true;
    entries[i].attributes = kAttrDirectory;
  }
  return entries;
}

TEST(CreateZip, Zip64EndRecordsFrom65535Entries) {
  TempDir t;
  // The count field in the end record has 16 bits, and ffff in it means that the real number is in
  // the Zip64 record. So 65534 is the last count that fits, and 65535 already needs Zip64 although
  // it would go into 16 bits.
  for (size_t n : {65534, 65535}) {
    SCOPED_TRACE(n);
    const fs::path archive = t / ("n" + std::to_string(n) + ".zip");
    auto entries = folders(n);
    Summary summary;
    auto file = os::File::create_new(archive);
    ASSERT_TRUE(file.ok());
    // The job list is empty, which is allowed because none of these entries has data.
    ASSERT_TRUE(compress_and_write(std::move(file.value()), entries, {}, 6, options_with(6), summary).ok());
    const auto v = test::inspect_zip(read_file(archive));
    EXPECT_EQ(v.zip64_end, n == 65535);
    EXPECT_EQ(v.entries, n);
    EXPECT_EQ(v.entries16, n == 65535 ? 0xffff : n);
    check_with_tools(archive);
    if (test::have_tool("python3")) {
      EXPECT_EQ(test::shell_output("python3 -c 'import sys,zipfile; print(len(zipfile.ZipFile(sys.argv[1]).namelist()))' " +
                                   sh_quote(archive)),
                std::to_string(n) + "\n");
    }
  }
}

TEST(ZipOutput, PatchesInTheFileTheBufferOrAcrossBoth) {
  TempDir t;
  auto file = os::File::create_new(t / "o");
  ASSERT_TRUE(file.ok());
  // The buffer limit is 64 bytes, small enough for a few writes to leave data on both sides of it.
  ZipOutput out(std::move(file.value()), 64);
  std::vector<uint8_t> data(100);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
  ASSERT_TRUE(zip_output_write(out, data.data(), 70).ok());  // reaches 64: flushed
  // A flush writes out all 70 bytes, not just the first 64, so the file ends at 70 and the buffer
  // starts there.
  EXPECT_EQ(out.file_position, 70u);
  EXPECT_TRUE(out.buffer.empty());
  ASSERT_TRUE(zip_output_write(out, data.data() + 70, 30).ok());
  EXPECT_EQ(out.length(), 100u);

  const uint8_t a[4] = {0xa0, 0xa1, 0xa2, 0xa3};
  ASSERT_TRUE(zip_output_patch(out, 10, a, 4).ok());  // in the file
  ASSERT_TRUE(zip_output_patch(out, 80, a, 4).ok());  // in the buffer
  // Bytes 68 and 69 are in the file already, 70 and 71 still in the buffer.
  ASSERT_TRUE(zip_output_patch(out, 68, a, 4).ok());  // two bytes each side
  EXPECT_FALSE(zip_output_patch(out, 98, a, 4).ok());  // past the end
  ASSERT_TRUE(zip_output_flush(out).ok());
  close_zip_output(out);

  std::vector<uint8_t> want = data;
  // The patch at 98 would have reached 102 and was refused. It is missing from the expected bytes,
  // so a refusal must not change even the two that were in range.
  for (size_t at : {10, 80, 68}) std::copy(a, a + 4, want.begin() + at);
  EXPECT_EQ(read_file(t / "o"), want);
}

// Quelva reads back what it writes, plain and encrypted, through its own
// extraction engine.
TEST(CreateZip, OwnExtractionReadsItBack) {
  TempDir t;
  make_tree(t / "in");
  for (const std::string password : {"", "s3cret"}) {
    SCOPED_TRACE(password);
    CreateOptions o = options_with(6);
    if (!password.empty()) o.password = password;
    const fs::path archive = t / ("own" + password + ".zip");
    create_ok({t / "in/src"}, archive, o);

    Options x;
    x.conflict = ConflictPolicy::overwrite();
    if (!password.empty()) x.password = password;
    // Without a destination the archive is only tested: everything is read and checked, and
    // nothing is written.
    auto tested = extract_archive(archive, std::nullopt, x);
    ASSERT_TRUE(tested.ok()) << format_core_error(tested.error());
    EXPECT_EQ(tested->files, 9u);

    const fs::path out = t / ("x" + password);
    auto extracted = extract_archive(archive, out, x);
    ASSERT_TRUE(extracted.ok()) << format_core_error(extracted.error());
    for (const char* f : {"src/text_3m.txt", "src/random_3m.bin", "src/one_more.txt", "src/empty"})
      EXPECT_EQ(read_file(out / f), read_file(t / "in" / f)) << f;
    EXPECT_TRUE(fs::is_directory(out / "src/empty_dir"));

    if (!password.empty()) {
      // Tried only on the encrypted archive, since a plain one has no use for the password.
      x.password = "wrong";
      auto wrong = extract_archive(archive, std::nullopt, x);
      ASSERT_FALSE(wrong.ok());
      EXPECT_EQ(wrong.error().kind(), CoreErrorKind::WrongPassword);
    }
  }
}

// Archives past 4 GiB take minutes and gigabytes of disk: run them with
// QUELVA_BIG_TESTS=1 (bench/create_big.sh does).
TEST(CreateZipBig, FileLargerThan4GiBAndOffsetsPast4GiB) {
  if (!os::get_env("QUELVA_BIG_TESTS")) GTEST_SKIP() << "set QUELVA_BIG_TESTS=1";
  TempDir t;
  // Sparse: reads as zeros, costs no disk.
  fs::create_directories(t / "in");
  { std::ofstream f(t / "in/huge.bin", std::ios::binary); }
  fs::resize_file(t / "in/huge.bin", (4ull << 30) + 12345);
  // Has to come after huge.bin in the archive, so that its header lies behind the large data.
  write_file(t / "in/zz_after.txt", "after the big one");

  // Deflate: a file larger than 4 GiB, sizes in Zip64 fields.
  create_ok({t / "in"}, t / "deflate.zip", options_with(6, 0));
  // The whole archive is read into memory, which is fine for zeros packed with Deflate. The stored
  // one is over 4 GiB, so below only its size is taken and the other programs read it.
  auto v = test::inspect_zip(read_file(t / "deflate.zip"));
  check_local_headers(v);
  EXPECT_EQ(v.uncompressed[index_of(v, "in/huge.bin")], (4ull << 30) + 12345);
  check_with_tools(t / "deflate.zip");

  // Stored: the next entry's local header lies past 4 GiB.
  create_ok({t / "in"}, t / "stored.zip", options_with(0, 0));
  const auto size = fs::file_size(t / "stored.zip");
  EXPECT_GT(size, 4ull << 30);
  check_with_tools(t / "stored.zip");
  if (test::have_tool("python3")) {
    // Asks an independent reader for the header's position, which must be past what 32 bits can
    // hold, and then for the contents, which shows that the position is right.
    EXPECT_EQ(test::shell_output("python3 -c 'import sys,zipfile; z=zipfile.ZipFile(sys.argv[1]); "
                                 "i=z.getinfo(\"in/zz_after.txt\"); print(i.header_offset > 2**32, z.read(i).decode())' " +
                                 sh_quote(t / "stored.zip")),
              "True after the big one\n");
  }
}

}  // namespace
}  // namespace quelva
