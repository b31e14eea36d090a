// Installing a release on temporary folders: the download and its digest,
// the hand-over by install kind, and the portable replacement (success, a
// folder the user may not write to, a wrong digest, a failure half way).
#include <gtest/gtest.h>

#include "core/checksum.h"
#include "core/crypto.h"
#include "gui/update/install.h"
#include "tests/gui/fake_release_site.h"
#include "tests/support/test_support.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace quelva::gui {
namespace {

namespace fs = std::filesystem;
using fake::FakeFetcher;
using fake::kBase;
using quelva::test::read_text;
using quelva::test::TempDir;
using quelva::test::write_file;

// Gives the digest as 64 lower-case hex digits, the form in which the release's digests are
// compared.
std::string sha256_hex(const std::string& data) {
  auto d = crypto::sha256(data.data(), data.size());
  std::string s;
  for (uint8_t b : d) {
    static const char digits[] = "0123456789abcdef";
    // The high four bits come first: the byte 0x3c gives digits[3] and digits[12], "3c".
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

// The system's part of an install, recorded; file operations go to the
// real file system unless `fault` names an error for them.
class FakeSystem : public InstallSystem {
 public:
  struct Start {
    Path exe;
    std::vector<std::string> args;
  };
  std::vector<Start> starts;
  std::vector<Path> opened;
  // Returned by both open_package and start_program; no value means that the start succeeded.
  std::optional<std::string> start_error;
  std::function<void(const Path&)> on_start;  // runs while the program "starts"
  // Asked before each file operation. If it returns an error, the real operation isn't run and the
  // disk stays as it was; an empty function lets them all through.
  std::function<std::optional<IoError>(const std::string& op, const Path& from, const Path& to)> fault;

  std::optional<std::string> open_package(const Path& file) override {
    opened.push_back(file);
    // Runs before the result is returned, so the callback sees the file as it is while the
    // installing code is still waiting for the start. The call is recorded and the callback runs
    // even if start_error then reports a failure.
    if (on_start) on_start(file);
    return start_error;
  }
  std::optional<std::string> start_program(const Path& exe, const std::vector<std::string>& args) override {
    starts.push_back({exe, args});
    if (on_start) on_start(exe);
    return start_error;
  }
  IoResult<void> rename(const Path& from, const Path& to) override {
    if (auto e = injected("rename", from, to)) return *e;
    return InstallSystem::rename(from, to);
  }
  IoResult<void> rename_replace(const Path& from, const Path& to) override {
    if (auto e = injected("rename_replace", from, to)) return *e;
    return InstallSystem::rename_replace(from, to);
  }
  IoResult<void> copy(const Path& from, const Path& to) override {
    if (auto e = injected("copy", from, to)) return *e;
    return InstallSystem::copy(from, to);
  }
  IoResult<void> remove(const Path& file) override {
    // A removal has only one path, passed as both from and to, so a fault that looks at the target
    // folder catches removals as well.
    if (auto e = injected("remove", file, file)) return *e;
    return InstallSystem::remove(file);
  }

 private:
  std::optional<IoError> injected(const std::string& op, const Path& from, const Path& to) {
    return fault ? fault(op, from, to) : std::nullopt;
  }
};

// Every file of a folder (not its subfolders' contents) with its text.
std::map<std::string, std::string> folder_files(const Path& folder) {
  std::map<std::string, std::string> files;
  // Subfolders are entered as "<folder>", so a folder left behind by mistake also makes a
  // comparison fail.
  for (const auto& e : fs::directory_iterator(folder))
    files[e.path().filename().string()] = e.is_regular_file() ? read_text(e.path()) : "<folder>";
  return files;
}

struct Release {
  FakeFetcher fetcher;
  InstallJob job;
};

// A release whose asset is `body`, listed with `digest` (its own when empty).
Release release_of(InstallKind kind, const std::string& body, const Path& download_folder,
                   std::optional<Path> program_folder, std::string digest = "") {
  Release r;
  // The name is empty for kinds without an asset, so such a job has to be built with another kind
  // and changed afterwards.
  std::string name = asset_name(kind, "1.6.0");
  std::string url = std::string(kBase) + "/releases/download/v1.6.0/" + name;
  // The asset is reached through a redirect to the download host, so a test can spoil either the
  // redirect or the final answer.
  r.fetcher.answers[url] = {302, "https://objects.example.com/asset?sig=1"};
  r.fetcher.answers["https://objects.example.com/asset?sig=1"] = {200, "", body};
  r.job.info = ReleaseInfo{"1.6.0", std::string(kBase) + "/releases/tag/v1.6.0", url, name,
                           digest.empty() ? sha256_hex(body) : digest};
  r.job.counters = std::make_shared<DownloadCounters>();
  r.job.kind = kind;
  r.job.download_folder = download_folder;
  r.job.program_folder = std::move(program_folder);
  return r;
}

TEST(UpdateInstall, SetupStartsSilentlyFromTheHeldVerifiedFile) {
  TempDir tmp;
  std::string body = quelva::test::read_text(__FILE__);  // any bytes will do
  Release r = release_of(InstallKind::Installer, body, tmp / "update", tmp.path());
  FakeSystem sys;
  // Starts as true so that the check after the install fails if the callback never ran.
  bool writable_while_starting = true;
  sys.on_start = [&](const Path& file) {
    // The whole body must already be on disk and readable when the setup starts.
    EXPECT_EQ(read_text(file), body);
#ifdef _WIN32
    // Nobody may change the verified file until it has started.
    HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
    // The request shares reading, writing and deleting, so it can only be refused because of how
    // the installing code holds the file, not because of its own sharing mode.
    writable_while_starting = h != INVALID_HANDLE_VALUE;
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    // Moving the file must fail as well: otherwise another file could take its name between the
    // digest check and the start.
    EXPECT_FALSE(MoveFileW(file.c_str(), (file.native() + L".moved").c_str()));
#else
    // The hold is tested only on Windows; elsewhere the flag is cleared so that the common check
    // below passes.
    writable_while_starting = false;
#endif
  };
  EXPECT_EQ(install_update(r.fetcher, fake::fake_site(), sys, r.job), std::nullopt);
  ASSERT_EQ(sys.starts.size(), 1u);
  EXPECT_EQ(sys.starts[0].exe, tmp / "update" / "Quelva-Setup-1.6.0.exe");
  EXPECT_EQ(sys.starts[0].args,
            (std::vector<std::string>{"/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART", "/UPDATE=1"}));
  EXPECT_FALSE(writable_while_starting);
  // Both counters end at the body's size: done counts the bytes received and total comes from the
  // announced length.
  EXPECT_EQ(r.job.counters->done.load(), body.size());
  EXPECT_EQ(r.job.counters->total.load(), body.size());
  EXPECT_TRUE(fs::exists(tmp / "update" / "Quelva-Setup-1.6.0.exe"));  // stays for the setup
}

TEST(UpdateInstall, FailuresOfDownloadVerifyAndStart) {
  struct Case {
    const char* what;
    InstallKind kind;
    // Runs after the job is complete and may spoil the release, the system or both.
    std::function<void(Release&, FakeSystem&)> change;
    // A 404 from the download host is reported with the asset's own address on the release site,
    // not the one it was redirected to.
    std::string error;
    // True where the download passed its digest and only the start failed. In the other cases
    // nothing may remain in the download folder, above all no file with a wrong digest.
    bool file_stays;
  } cases[] = {
      {"wrong digest", InstallKind::Installer, [](Release& r, FakeSystem&) { r.job.info.sha256 = std::string(64, '0'); },
       "the download doesn't match the release's checksum", false},
      {"cut download", InstallKind::Installer,
       [](Release& r, FakeSystem&) { r.fetcher.answers["https://objects.example.com/asset?sig=1"].fail_read = true; },
       "the download stopped: reset by peer", false},
      {"redirect off the site", InstallKind::Installer,
       [](Release& r, FakeSystem&) { r.fetcher.answers[r.job.info.asset_url].location = "https://evil.example/a.exe"; },
       "the address is outside the release site: https://evil.example/a.exe", false},
      {"asset gone", InstallKind::Installer,
       [](Release& r, FakeSystem&) { r.fetcher.answers.erase("https://objects.example.com/asset?sig=1"); },
       "GitHub answered 404 for " + std::string(kBase) + "/releases/download/v1.6.0/Quelva-Setup-1.6.0.exe", false},
      {"setup won't start", InstallKind::Installer,
       [](Release&, FakeSystem& s) { s.start_error = "Access is denied."; },
       "couldn't start the update: Access is denied.", true},
      {"package handler fails", InstallKind::ReleaseMsix,
       [](Release&, FakeSystem& s) { s.start_error = "no program is set to open this file"; },
       "no program is set to open this file", true},
      {"store copy", InstallKind::Store, [](Release&, FakeSystem&) {}, "this copy of Quelva isn't updated from GitHub",
       false},
      {"name with a folder", InstallKind::Installer,
       [](Release& r, FakeSystem&) { r.job.info.asset_name = "../Quelva-Setup-1.6.0.exe"; },
       "the update is missing from the release", false},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    // A Store copy has no asset name, so its release is built as an installer's and the kind is
    // set on the next line. The job is then complete except for its kind, which must be what gets
    // it refused.
    Release r = release_of(c.kind == InstallKind::Store ? InstallKind::Installer : c.kind, "setup bytes",
                           tmp / "update", tmp.path());
    r.job.kind = c.kind;
    FakeSystem sys;
    c.change(r, sys);
    EXPECT_EQ(install_update(r.fetcher, fake::fake_site(), sys, r.job), c.error) << c.what;
    // The folder may be missing, when the job was refused early, or empty, when the file was
    // deleted again; both count as no file.
    bool exists = fs::exists(tmp / "update") && !fs::is_empty(tmp / "update");
    EXPECT_EQ(exists, c.file_stays) << c.what;
    // The name "../Quelva-Setup-1.6.0.exe" would land here, one level above the download folder,
    // if it were joined to the folder unchecked.
    EXPECT_FALSE(fs::exists(tmp / "Quelva-Setup-1.6.0.exe")) << c.what;
  }
}

TEST(UpdateInstall, ServerWithoutLengthKeepsTotalAtZero) {
  TempDir tmp;
  Release r = release_of(InstallKind::ReleaseMsix, "package", tmp / "update", tmp.path());
  r.fetcher.answers["https://objects.example.com/asset?sig=1"].announce_length = false;
  FakeSystem sys;
  EXPECT_EQ(install_update(r.fetcher, fake::fake_site(), sys, r.job), std::nullopt);
  // Without an announced length the total stays 0, which the panel shows as 0%, while done still
  // counts the 7 bytes of "package".
  EXPECT_EQ(r.job.counters->total.load(), 0u);
  EXPECT_EQ(r.job.counters->done.load(), 7u);
  // A package is opened as a file by the system's handler, unlike a setup, which is started as a
  // program with arguments.
  ASSERT_EQ(sys.opened.size(), 1u);
  EXPECT_EQ(sys.opened[0], tmp / "update" / "Quelva-1.6.0-x64.msix");
}

// A ZIP of stored entries, for systems without a zip tool (wine).
std::string stored_zip(const std::map<std::string, std::string>& files) {
  // out collects the local headers with their data; central collects the directory, which may only
  // follow the last entry and is appended at the end.
  std::string out, central;
  // ZIP numbers are little-endian, so the low byte goes first. The signature 0x04034b50 becomes
  // the bytes 50 4b 03 04, which begin with "PK".
  auto u16 = [](std::string& s, uint16_t v) { s += char(v & 255), s += char(v >> 8); };
  auto u32 = [&](std::string& s, uint32_t v) { u16(s, uint16_t(v)), u16(s, uint16_t(v >> 16)); };
  for (const auto& [name, text] : files) {
    uint32_t crc = crc32_update(0, reinterpret_cast<const uint8_t*>(text.data()), text.size());
    // Taken before the header is written, because the directory entry must point to the start of
    // the local header and not to the data.
    uint32_t offset = uint32_t(out.size());
    // Signature, version needed, flags, method 0 for stored data, time and date. The date 0x21 is
    // 1 January 1980: year 0, month 1 in the bits from 5 up, day 1. A date of 0 would have no
    // valid month or day.
    u32(out, 0x04034b50), u16(out, 10), u16(out, 0), u16(out, 0), u16(out, 0), u16(out, 0x21);
    // Stored data isn't compressed, so the packed and the unpacked size are the same number.
    u32(out, crc), u32(out, uint32_t(text.size())), u32(out, uint32_t(text.size()));
    u16(out, uint16_t(name.size())), u16(out, 0);
    out += name + text;
    // The directory entry repeats the local header's values; they must agree, since a reader may
    // take them from either place. The lengths of the extra field and the comment, the disk number
    // and the attributes are 0.
    u32(central, 0x02014b50), u16(central, 20), u16(central, 10), u16(central, 0), u16(central, 0);
    u16(central, 0), u16(central, 0x21), u32(central, crc), u32(central, uint32_t(text.size()));
    u32(central, uint32_t(text.size())), u16(central, uint16_t(name.size())), u16(central, 0), u16(central, 0);
    u16(central, 0), u16(central, 0), u32(central, 0), u32(central, offset);
    central += name;
  }
  // Must be read before central is appended, as it is the offset where the directory begins.
  uint32_t cd_offset = uint32_t(out.size());
  out += central;
  // The end record holds the entry count twice, for this disk and for the whole archive. Sizes are
  // cut to 32 bits and counts to 16, which is ample for these small test files.
  u32(out, 0x06054b50), u16(out, 0), u16(out, 0), u16(out, uint16_t(files.size())), u16(out, uint16_t(files.size()));
  u32(out, uint32_t(central.size())), u32(out, cd_offset), u16(out, 0);
  return out;
}

// A portable release ZIP made with a real zip tool from `files` (where
// there is none, one of stored entries).
std::string portable_zip(const TempDir& tmp, const std::map<std::string, std::string>& files) {
  if (!quelva::test::have_tool("zip")) return stored_zip(files);
  fs::path src = tmp / "zipsrc";
  for (const auto& [name, text] : files) {
    // A name may contain a folder, as in "Quelva-1.6.0/Quelva-GUI.exe", so the parent is made
    // first.
    fs::create_directories((src / name).parent_path());
    write_file(src / name, text);
  }
  fs::path zip = tmp / "release.zip";
  // The tool runs inside the source folder, so the entries have no "zipsrc/" before them. With it,
  // Quelva-GUI.exe wouldn't be at the archive's top and the update would be refused.
  EXPECT_EQ(quelva::test::run_shell("zip -qr " + quelva::test::sh_quote(zip) + " .", src), 0);
  std::string body = read_text(zip);
  fs::remove_all(src);
  fs::remove(zip);
  return body;
}

// notes.txt isn't part of a release and must come through each update, successful or not, with its
// text unchanged.
const std::map<std::string, std::string> kOldCopy{
    {"Quelva-GUI.exe", "old gui"}, {"Quelva.exe", "old console"}, {"unrar-license.txt", "old licence"},
    {"notes.txt", "the user's own"}};
// whatsnew.txt has no older version in the folder, so putting it in place needs one rename instead
// of two and leaves no ".old" copy.
const std::map<std::string, std::string> kNewFiles{
    {"Quelva-GUI.exe", "new gui"}, {"Quelva.exe", "new console"}, {"unrar-license.txt", "new licence"},
    {"whatsnew.txt", "added"}};

// Made on the heap, so the one TempDir stays in place when the setup is returned, and its folder
// lives as long as the setup does.
struct PortableSetup {
  TempDir tmp;
  Path program;
  Release release;
};

std::unique_ptr<PortableSetup> portable_setup(const std::map<std::string, std::string>& zip_files,
                                              std::string digest = "") {
  auto s = std::make_unique<PortableSetup>();
  s->program = s->tmp / "Quelva";
  fs::create_directories(s->program);
  for (const auto& [name, text] : kOldCopy) write_file(s->program / name, text);
  // An empty digest makes release_of list the ZIP's real one; another value makes the verification
  // fail.
  s->release = release_of(InstallKind::Portable, portable_zip(s->tmp, zip_files), s->tmp / "update", s->program, digest);
  return s;
}

TEST(UpdatePortable, ReplacesTheFilesKeepsOldOnesAndStartsTheNewProgram) {
  auto s = portable_setup(kNewFiles);
  FakeSystem sys;
  EXPECT_EQ(install_update(s->release.fetcher, fake::fake_site(), sys, s->release.job), std::nullopt);
  // Compares the whole folder: each replaced file leaves its former text under ".old", and no
  // staging file may remain.
  EXPECT_EQ(folder_files(s->program), (std::map<std::string, std::string>{
                                          {"Quelva-GUI.exe", "new gui"},
                                          {"Quelva-GUI.exe.old", "old gui"},
                                          {"Quelva.exe", "new console"},
                                          {"Quelva.exe.old", "old console"},
                                          {"unrar-license.txt", "new licence"},
                                          {"unrar-license.txt.old", "old licence"},
                                          {"whatsnew.txt", "added"},
                                          {"notes.txt", "the user's own"},
                                      }));
  ASSERT_EQ(sys.starts.size(), 1u);
  EXPECT_EQ(sys.starts[0].exe, s->program / "Quelva-GUI.exe");
  EXPECT_TRUE(sys.starts[0].args.empty());
  EXPECT_TRUE(fs::is_empty(s->tmp / "update"));  // the archive and "unpacked" are gone
}

TEST(UpdatePortable, FailuresLeaveTheOldProgramWhole) {
  // Fails each operation whose target lies directly in the program's folder, as in a folder the
  // user can't write to. Work in the download folder still succeeds, so the failure comes only
  // after download and verification.
  auto denied = [](const Path& program) {
    return [program](const std::string&, const Path&, const Path& to) -> std::optional<IoError> {
      if (to.parent_path() == program) return IoError::from_kind(IoKind::PermissionDenied);
      return std::nullopt;
    };
  };
  // The n-th operation of a kind onto the program's folder fails.
  auto nth = [](std::string kind, int n) {
    // The count is shared because std::function copies the lambda; each copy must go on counting
    // from the same number.
    auto count = std::make_shared<int>(0);
    return [kind, n, count](const std::string& op, const Path&, const Path& to) -> std::optional<IoError> {
      // The order of the conditions matters: only operations of the right kind raise the count,
      // and the rename that makes "unpacked" isn't one of them. Only the n-th fails, since the
      // test is for equality, so the renames that roll the update back can succeed.
      if (op == kind && to.filename() != "unpacked" && ++*count == n)
        return IoError::with_message(IoKind::Other, "the disk went away");
      return std::nullopt;
    };
  };
  // In name order the files are Quelva-GUI.exe, Quelva.exe, unrar-license.txt and whatsnew.txt.
  // After four staging renames, 5 and 6 swap the first and 7 and 8 the second. Rename 4 + 5 = 9
  // moves the old licence aside, 10 puts the new one in place, and 11 places whatsnew.txt, which
  // has no old copy. A changed file list changes these numbers.
  struct Case {
    const char* what;
    std::map<std::string, std::string> zip_files;
    bool wrong_digest;
    std::function<void(FakeSystem&, const Path& program)> change;
    // A function of the folder, because the path in the message is known only once the case's
    // temporary folder exists.
    std::function<std::string(const Path& program)> error;
  } cases[] = {
      {"folder not writable", kNewFiles, false, [&](FakeSystem& s, const Path& p) { s.fault = denied(p); },
       [](const Path& p) {
         return "Quelva can't write to " + os::path_to_utf8(p) + ": move it to a folder of yours, or download the update";
       }},
      {"wrong digest", kNewFiles, true, [](FakeSystem&, const Path&) {},
       [](const Path&) { return "the download doesn't match the release's checksum"; }},
      {"files in a subfolder", {{"Quelva-1.6.0/Quelva-GUI.exe", "new"}}, false, [](FakeSystem&, const Path&) {},
       [](const Path&) { return "the update has no Quelva-GUI.exe"; }},
      // Staging moves four files; renames 5.. are the swap pass: old aside,
      // new in, for each file in name order.
      {"third file's old copy can't move aside", kNewFiles, false,
       [&](FakeSystem& s, const Path&) { s.fault = nth("rename", 4 + 5); },
       [](const Path& p) { return os::path_to_utf8(p) + ": the disk went away"; }},
      {"third file can't be put in place", kNewFiles, false,
       [&](FakeSystem& s, const Path&) { s.fault = nth("rename", 4 + 6); },
       [](const Path& p) { return os::path_to_utf8(p) + ": the disk went away"; }},
      {"the added file can't be put in place", kNewFiles, false,
       [&](FakeSystem& s, const Path&) { s.fault = nth("rename", 4 + 7); },
       [](const Path& p) { return os::path_to_utf8(p) + ": the disk went away"; }},
      {"staging fails half way", kNewFiles, false,
       [&](FakeSystem& s, const Path&) {
         // Created outside the inner lambda, so its count runs on from call to call and the third
         // staging rename fails.
         auto rename_fails = nth("rename", 3);
         s.fault = [rename_fails](const std::string& op, const Path& from, const Path& to) -> std::optional<IoError> {
           // Copies fail too, so a copy can't stand in for the failed rename and hide the failure.
           if (op == "copy") return IoError::with_message(IoKind::Other, "the disk went away");
           return rename_fails(op, from, to);
         };
       },
       [](const Path& p) { return os::path_to_utf8(p) + ": the disk went away"; }},
  };
  for (const Case& c : cases) {
    auto s = portable_setup(c.zip_files, c.wrong_digest ? std::string(64, 'f') : "");
    FakeSystem sys;
    c.change(sys, s->program);
    EXPECT_EQ(install_update(s->release.fetcher, fake::fake_site(), sys, s->release.job), c.error(s->program))
        << c.what;
    // Equality with the old copy also proves that no staged file, ".old" copy or added
    // whatsnew.txt was left behind, and that files already swapped were put back.
    EXPECT_EQ(folder_files(s->program), kOldCopy) << c.what;
    EXPECT_TRUE(sys.starts.empty()) << c.what;
  }
}

TEST(UpdatePortable, ARealFailureHalfWayIsRolledBack) {
  // A folder where "unrar-license.txt.old" must go can be neither deleted
  // nor replaced: the swap pass stops at that file (after two others).
  auto s = portable_setup(kNewFiles);
  // The inner folder keeps the outer one from being empty, so a plain removal can't clear the way
  // either. No fault is injected here: the error comes from the real file system.
  fs::create_directories(s->program / "unrar-license.txt.old" / "inside");
  FakeSystem sys;
  auto error = install_update(s->release.fetcher, fake::fake_site(), sys, s->release.job);
  ASSERT_TRUE(error);
  // Only the beginning is compared, as the rest is the system's own text and differs between
  // platforms.
  EXPECT_TRUE(error->starts_with(os::path_to_utf8(s->program) + ": ")) << *error;
  auto want = kOldCopy;
  // The blocking folder was there before the update, so the rollback has to leave it in place
  // beside the restored files.
  want["unrar-license.txt.old"] = "<folder>";
  EXPECT_EQ(folder_files(s->program), want);
  EXPECT_TRUE(sys.starts.empty());
}

}  // namespace
}  // namespace quelva::gui
