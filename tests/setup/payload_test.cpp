// The payload reader and the shipped manifest made by setup/pack.py, with
// fixtures made at test time by xz and the packing script.
#include <gtest/gtest.h>

#include "setup/install/manifest.h"
#include "setup/install/payload.h"
#include "tests/support/test_support.h"

namespace quelva::setup {
namespace {

using test::TempDir;

// Checks the payload decoder against streams made by the real xz tool, then the manifest and
// payload that the packing script writes. xz_of compresses a fixture, read_all drains a
// PayloadReader, and check_payload compares the decoded length with an expected one, returning an
// error text or nothing. The last test runs the script in a temporary folder, parses its JSON with
// parse_manifest and walks the registry list by position, so the order of the entries is part of
// what is pinned.
std::vector<uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

// `data` compressed by xz as the installer's payload is.
std::vector<uint8_t> xz_of(const TempDir& dir, const std::string& data, const std::string& extra_args = "") {
  test::write_file(dir / "in", data);
  // -c sends the stream to standard output and leaves the input in place; the shell then redirects
  // it to in.xz. EXPECT is used because a fatal ASSERT can't appear in a function that returns a
  // value.
  EXPECT_EQ(test::run_shell("xz --format=xz --check=crc64 --x86 --lzma2=preset=6 -c " + extra_args +
                            " in > in.xz", dir.path()), 0);
  return test::read_file(dir / "in.xz");
}

// Collects the whole payload through a buffer of `chunk` bytes, which must be above zero for any
// data to arrive. A read of zero bytes marks the end.
std::string read_all(PayloadReader& r, size_t chunk) {
  std::string out;
  std::vector<uint8_t> buf(chunk);
  for (;;) {
    auto got = r.read(buf.data(), buf.size());
    EXPECT_FALSE(got.error) << *got.error;
    // An error has to end the loop too: the EXPECT above only records the failure and carries on.
    if (got.n == 0 || got.error) break;
    out.append(buf.begin(), buf.begin() + static_cast<long>(got.n));
  }
  return out;
}

TEST(Payload, DecodesAndChecksItsLength) {
  QV_REQUIRE_TOOLS("xz");
  TempDir dir;
  auto data = test::make_data(300000, 7, false);
  std::string text(data.begin(), data.end());
  std::vector<uint8_t> xz = xz_of(dir, text);

  PayloadReader reader(xz);
  // 300000 bytes need at least 37 reads of 8192, so the decoder must keep its state from one call
  // to the next.
  EXPECT_EQ(read_all(reader, 8192), text);
  EXPECT_FALSE(check_payload(xz, text.size()));

  // One byte either way must be noticed. Asking for one byte more makes the payload the shorter
  // side, and asking for one less makes it the longer.
  auto shorter = check_payload(xz, text.size() + 1);
  ASSERT_TRUE(shorter);
  EXPECT_EQ(*shorter, "the setup's payload is shorter than its manifest says");
  auto longer = check_payload(xz, text.size() - 1);
  ASSERT_TRUE(longer);
  EXPECT_EQ(*longer, "the setup's payload holds more data than its manifest lists");
  // XZ stream padding after the stream is allowed; a second stream is more data.
  std::vector<uint8_t> padded = xz;
  // The XZ format wants stream padding in multiples of four zero bytes; eight keeps to that.
  padded.insert(padded.end(), 8, 0);
  EXPECT_FALSE(check_payload(padded, text.size()));
  std::vector<uint8_t> twice = xz;
  twice.insert(twice.end(), xz.begin(), xz.end());
  // Only the presence of an error is checked here, not its wording.
  EXPECT_TRUE(check_payload(twice, text.size()));
}

TEST(Payload, RefusesDamagedAndTruncatedStreams) {
  QV_REQUIRE_TOOLS("xz");
  TempDir dir;
  auto data = test::make_data(100000, 3, true);
  std::string text(data.begin(), data.end());
  std::vector<uint8_t> xz = xz_of(dir, text);

  std::vector<uint8_t> flipped = xz;
  flipped[flipped.size() / 2] ^= 0x40;
  // The stream footer takes 12 bytes, so losing 20 also cuts into the index before it. The
  // compressed data itself is untouched, so the reader has to insist on a proper end of stream.
  std::vector<uint8_t> cut(xz.begin(), xz.begin() + static_cast<long>(xz.size() - 20));
  std::vector<uint8_t> junk = bytes_of("not xz at all");
  // Pointers spare a copy of each vector, which a braced list of values would make.
  for (const auto* bad : {&flipped, &cut, &junk}) {
    auto err = check_payload(*bad, text.size());
    ASSERT_TRUE(err);
    // rfind with position 0 can match only at the start, so this is a prefix test that leaves the
    // rest of the message open.
    EXPECT_EQ(err->rfind("the setup's payload", 0), 0u) << *err;
  }
}

// The manifest the build packs into Quelva-Setup: parsed by the installer's
// own reader, its registry entries in order with the exact command strings,
// and a payload that holds the files in manifest order.
TEST(ShippedManifest, RegistryEntriesAndPackedFiles) {
  QV_REQUIRE_TOOLS("python3", "xz");
  TempDir dir;
  // The contents are short so that sizes can be counted by hand: 10 bytes here and 17 in the
  // licence (8 + 9 with the line breaks).
  test::write_file(dir / "Quelva.exe", std::string("MZ console"));
  test::write_file(dir / "LICENSE.txt", std::string("Licence\nline two\n"));
  // Each packed file is given as destination=source. The single quotes keep the shell from
  // touching the backslash and braces of the destination.
  int rc = test::run_shell(std::string("python3 ") + test::sh_quote(QUELVA_PACK_SCRIPT) +
                               " --manifest m.json --payload p.xz --license LICENSE.txt --url https://u"
                               " --support-url https://s '{app}\\Quelva.exe=Quelva.exe' '{app}\\LICENSE.txt=LICENSE.txt'",
                           dir.path());
  ASSERT_EQ(rc, 0);
  auto m = parse_manifest(test::read_text(dir / "m.json"));
  ASSERT_TRUE(m);

  EXPECT_EQ(m->app.id, "5D19C7A4-2E80-4F3B-8C66-91AE03D27B5F");
  EXPECT_EQ(m->app.name, "Quelva");
  // No version is passed on the command line, so this literal must change together with what the
  // script writes.
  EXPECT_EQ(m->app.version, "1.5.4");
  EXPECT_EQ(m->app.publisher, "Dravik");
  EXPECT_EQ(m->app.dir, "{pf}\\Quelva");
  EXPECT_EQ(m->app.scope, Scope::Ask);
  EXPECT_EQ(m->app.delete_patterns, std::vector<std::string>{"{app}\\*.old"});
  EXPECT_EQ(m->app.uninstall_icon, "{app}\\Quelva-GUI.exe");
  EXPECT_EQ(m->license_text, "Licence\nline two\n");
  ASSERT_EQ(m->tasks.size(), 2u);
  EXPECT_EQ(m->tasks[0].name, "addtopath");
  EXPECT_TRUE(m->tasks[0].checked);
  EXPECT_EQ(m->tasks[1].name, "desktopicon");
  EXPECT_FALSE(m->tasks[1].checked);
  ASSERT_EQ(m->shortcuts.size(), 2u);
  EXPECT_EQ(m->shortcuts[1].path, "{desktop}\\Quelva");
  EXPECT_EQ(m->shortcuts[1].task, "desktopicon");
  ASSERT_EQ(m->paths.size(), 1u);
  EXPECT_EQ(m->paths[0].dir, "{app}");
  ASSERT_EQ(m->run.size(), 2u);
  EXPECT_TRUE(m->run[0].launch && m->run[0].wait);
  EXPECT_FALSE(m->run[1].launch || m->run[1].wait);
  EXPECT_EQ(m->run[1].if_param, "UPDATE=1");
  EXPECT_TRUE(m->uninstall_run.empty());

  // Registry: every entry in the scope's hive, REG_SZ, no task.
  ASSERT_EQ(m->registry.size(), 229u);
  for (const Registry& r : m->registry) {
    EXPECT_EQ(r.root, "HKA");
    EXPECT_FALSE(r.type);
    EXPECT_FALSE(r.task);
  }
  auto str = [](const Registry& r) { return std::get<std::string>(r.value); };
  // The path is quoted because the chosen folder may contain blanks, and the trailing blank lets
  // arguments be appended directly.
  const std::string gui = "\"{app}\\Quelva-GUI.exe\" ";
  const std::string cls = "Software\\Classes\\";
  const auto& reg = m->registry;
  EXPECT_EQ(reg[0].key, cls + "Quelva.Archive");
  EXPECT_EQ(reg[0].uninstall, RegUninstall::Key);
  EXPECT_EQ(str(reg[0]), "Archive");
  EXPECT_EQ(str(reg[1]), "{app}\\Quelva-GUI.exe,0");
  EXPECT_EQ(reg[2].key, cls + "Quelva.Archive\\shell\\open\\command");
  EXPECT_EQ(str(reg[2]), gui + "\"%1\"");
  EXPECT_EQ(reg[3].name, "FriendlyAppName");
  EXPECT_EQ(reg[3].uninstall, RegUninstall::Key);
  EXPECT_EQ(reg[4].key, cls + "Applications\\Quelva-GUI.exe\\shell\\open\\command");

  // Rows 6 to 19, each for the 15 extensions in order.
  const std::vector<std::string> exts = {".zip", ".7z",  ".rar", ".tar", ".gz",  ".tgz", ".xz",  ".txz",
                                         ".zst", ".tzst", ".bz2", ".tbz", ".tbz2", ".001", ".r00"};
  // One expected entry without its extension. An empty optional in `name` expects an entry with no
  // value name, as in the command keys, where Windows reads the key's default value.
  struct Row {
    std::string sub;  // below ...\<ext>\shell\Quelva ("" for the menu root)
    std::optional<std::string> name;
    std::string value;
    RegUninstall uninstall;
  };
  // Only the first row carries RegUninstall::Key; the other twelve, subkeys included, carry Value.
  const std::vector<Row> rows = {
      {"", "MUIVerb", "Quelva", RegUninstall::Key},
      {"", "Icon", "{app}\\Quelva-GUI.exe,0", RegUninstall::Value},
      {"", "SubCommands", "", RegUninstall::Value},
      {"\\shell\\1open", "MUIVerb", "Open in Quelva", RegUninstall::Value},
      {"\\shell\\1open\\command", std::nullopt, gui + "\"%1\"", RegUninstall::Value},
      {"\\shell\\2ask", "MUIVerb", "Extract files...", RegUninstall::Value},
      {"\\shell\\2ask\\command", std::nullopt, gui + "x \"%1\" --ask", RegUninstall::Value},
      {"\\shell\\3folder", "MUIVerb", "Extract to folder", RegUninstall::Value},
      {"\\shell\\3folder\\command", std::nullopt, gui + "x \"%1\"", RegUninstall::Value},
      {"\\shell\\4here", "MUIVerb", "Extract here", RegUninstall::Value},
      {"\\shell\\4here\\command", std::nullopt, gui + "x \"%1\" --here", RegUninstall::Value},
      {"\\shell\\5test", "MUIVerb", "Test archive", RegUninstall::Value},
      {"\\shell\\5test\\command", std::nullopt, gui + "t \"%1\"", RegUninstall::Value},
  };
  // Entries 0 to 4 were checked by hand above. This cursor runs on through all the loops below, so
  // a missing or extra entry shifts every later comparison.
  size_t i = 5;
  for (const std::string& ext : exts) {
    const Registry& r = reg[i++];
    EXPECT_EQ(r.key, cls + ext + "\\OpenWithProgids");
    EXPECT_EQ(r.name, "Quelva.Archive");
    EXPECT_EQ(str(r), "");
    // OpenWithProgids is shared by all programs that register for an extension, so the entry is
    // tied to its own value and not to the key.
    EXPECT_EQ(r.uninstall, RegUninstall::Value);
  }
  // Rows are the outer loop, so one row covers all extensions before the next starts. Row r with
  // extension e sits at 20 + 15r + e: the open command (row 4) for .7z (extension 1) is entry 81.
  for (const Row& row : rows) {
    for (const std::string& ext : exts) {
      const Registry& r = reg[i++];
      EXPECT_EQ(r.key, cls + "SystemFileAssociations\\" + ext + "\\shell\\Quelva" + row.sub);
      EXPECT_EQ(r.name, row.name);
      EXPECT_EQ(str(r), row.value) << r.key;
      EXPECT_EQ(r.uninstall, row.uninstall) << r.key;
    }
  }
  // The all-files and folder menus, row by row, all files first.
  const std::vector<Row> add_rows = {
      rows[0], rows[1], rows[2],
      {"\\shell\\6add", "MUIVerb", "Add to archive...", RegUninstall::Value},
      {"\\shell\\6add\\command", std::nullopt, gui + "a --ask \"%1\"", RegUninstall::Value},
      {"\\shell\\7zip", "MUIVerb", "Add to ZIP", RegUninstall::Value},
      {"\\shell\\7zip\\command", std::nullopt, gui + "a \"%1\"", RegUninstall::Value},
  };
  // Here the two menus alternate within a row, from entry 215 on: row r sits at 215 + 2r for all
  // files and one later for folders, ending at 228.
  for (const Row& row : add_rows) {
    for (const char* menu : {"*", "Directory"}) {
      const Registry& r = reg[i++];
      EXPECT_EQ(r.key, cls + menu + "\\shell\\Quelva" + row.sub);
      EXPECT_EQ(r.name, row.name);
      EXPECT_EQ(str(r), row.value) << r.key;
      EXPECT_EQ(r.uninstall, row.uninstall) << r.key;
    }
  }
  // Proves that the loops used up the whole list, leaving no entry unchecked at its end.
  EXPECT_EQ(i, 229u);

  // The packed files in the order given, with their sizes; the payload is
  // their bytes one after another.
  ASSERT_EQ(m->packed.size(), 2u);
  EXPECT_EQ(m->packed[0].dest, "{app}\\Quelva.exe");
  EXPECT_EQ(m->packed[0].size, 10u);
  EXPECT_EQ(m->packed[1].dest, "{app}\\LICENSE.txt");
  std::vector<uint8_t> xz = test::read_file(dir / "p.xz");
  // The payload has no separators, so the manifest sizes alone say where a file ends; their sum
  // must equal the decoded length.
  EXPECT_FALSE(check_payload(xz, 10 + 17));
  PayloadReader reader(xz);
  // With 5-byte reads the text takes at least six calls, and the licence starts straight after the
  // tenth byte.
  EXPECT_EQ(read_all(reader, 5), "MZ consoleLicence\nline two\n");
}

}  // namespace
}  // namespace quelva::setup
