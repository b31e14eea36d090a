// Entry names are UTF-8 texts; on disk they must become the same characters,
// not the bytes read in some code page (what std::filesystem::path does with
// a narrow string on Windows). The expected names are written in the
// system's own form (UTF-16 on Windows), so a conversion that is wrong both
// ways still fails here.
#include <algorithm>

#include "core/error.h"
#include "core/os/os.h"
#include "tests/core/sink_helpers.h"

namespace quelva {
namespace {

using test::bytes_of;
using test::SinkRun;

#ifdef _WIN32
#define QV_NATIVE(s) L##s
#else
#define QV_NATIVE(s) s
#endif

// The names in a folder as the system spells them.
std::vector<os::Path::string_type> native_names(const os::Path& folder) {
  std::vector<os::Path::string_type> out;
  auto names = os::list_dir(folder);
  EXPECT_TRUE(names.ok()) << names.error().text();
  if (names)
    for (const os::Path& n : *names) out.push_back(n.native());
  std::sort(out.begin(), out.end());
  return out;
}

// "Übersicht" (folder), "café – 日本.txt", "😀.bin", in UTF-8.
constexpr const char* kFolder = "\xC3\x9C" "bersicht";
constexpr const char* kFile = "caf\xC3\xA9 \xE2\x80\x93 \xE6\x97\xA5\xE6\x9C\xAC.txt";
constexpr const char* kEmoji = "\xF0\x9F\x98\x80.bin";

TEST(Utf8Names, SinkWritesTheCharactersOfTheName) {
  SinkRun run;
  run.options.conflict = ConflictPolicy::rename();
  Sink sink = run.make();
  const std::string folder = kFolder;
  ASSERT_TRUE(create_dir_entry(sink, folder).ok());
  ASSERT_TRUE(write_file(sink, folder + "/" + kFile, {}, bytes_of("whole"), true).ok());
  ASSERT_TRUE(write_file(sink, folder + "\\" + kEmoji, {}, bytes_of("four byte"), true).ok());
  ASSERT_TRUE(end_run(sink, {}).ok());

  // The same name again, streamed: the rename policy adds " (1)" to the
  // non-ASCII stem.
  Sink again = run.make();
  auto out = open_output(again, folder + "/" + kFile, 8, {});
  ASSERT_TRUE(out.ok()) << format_core_error(out.error());
  ASSERT_TRUE(out->has_file());
  const std::string data = "streamed";
  ASSERT_TRUE(write_output(*out, reinterpret_cast<const uint8_t*>(data.data()), data.size()).ok());
  finish_output(std::move(*out));
  ASSERT_TRUE(end_run(again, {}).ok());

  EXPECT_EQ(native_names(run.out()), std::vector<os::Path::string_type>{QV_NATIVE("\u00DCbersicht")});
  const os::Path on_disk = run.out() / os::Path(QV_NATIVE("\u00DCbersicht"));
  std::vector<os::Path::string_type> want = {QV_NATIVE("caf\u00E9 \u2013 \u65E5\u672C (1).txt"),
                                             QV_NATIVE("caf\u00E9 \u2013 \u65E5\u672C.txt"),
                                             QV_NATIVE("\U0001F600.bin")};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(native_names(on_disk), want);
  EXPECT_EQ(test::read_text(on_disk / os::Path(QV_NATIVE("caf\u00E9 \u2013 \u65E5\u672C.txt"))), "whole");
  EXPECT_EQ(test::read_text(on_disk / os::Path(QV_NATIVE("caf\u00E9 \u2013 \u65E5\u672C (1).txt"))), "streamed");
}

// The two conversions of the OS layer against the system's own spelling,
// both ways, including a character outside the basic plane.
TEST(Utf8Names, PathConversionsAreUtf8) {
  const std::string text = std::string(kFolder) + "/" + kEmoji;
  const os::Path path = os::path_from_utf8(text);
#ifdef _WIN32
  EXPECT_EQ(path.native(), L"\u00DCbersicht/\U0001F600.bin");
#else
  EXPECT_EQ(path.native(), text);
#endif
  EXPECT_EQ(os::path_to_utf8(path), text);
  EXPECT_EQ(os::path_to_utf8(path.filename()), kEmoji);
  EXPECT_EQ(os::path_to_utf8(os::path_from_utf8("")), "");
}

// Error texts name the file in UTF-8 too.
TEST(Utf8Names, ErrorTextsCarryTheNameInUtf8) {
  SinkRun run;
  Sink sink = run.make();
  // A file where the folder of the entry must go.
  ASSERT_TRUE(write_file(sink, kFolder, {}, bytes_of("x"), true).ok());
  ASSERT_TRUE(end_run(sink, {}).ok());
  run.options.conflict = ConflictPolicy::overwrite();  // skipping would settle it
  Sink blocked = run.make();
  const std::string name = std::string(kFolder) + "/" + kFile;
  Status written = write_file(blocked, name, {}, bytes_of("y"), true);
  auto ended = end_run(blocked, written);
  ASSERT_FALSE(ended.ok());
  EXPECT_NE(format_core_error(ended.error()).find(kFolder), std::string::npos) << format_core_error(ended.error());
}

}  // namespace
}  // namespace quelva
