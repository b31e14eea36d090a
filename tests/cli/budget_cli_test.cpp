// A ZIP archive whose central directory lists more entries than the decode
// budget can hold (100,000 empty files, a 9 MB archive) ends with a clear
// error under a small budget and is read under a larger one.
#include <gtest/gtest.h>

#include "tests/cli/run_quelva.h"
#include "tests/support/test_support.h"

namespace quelva::test {
namespace {

constexpr const char* kManyEntries = R"PY(
import struct, sys, zlib
n = int(sys.argv[1]); out = open(sys.argv[2], 'wb')
local = bytearray(); central = bytearray()
for i in range(n):
    name = b'e%07d' % i
    off = len(local)
    local += struct.pack('<IHHHHHIIIHH', 0x04034b50, 10, 0, 0, 0, 0x21, 0, 0, 0, len(name), 0) + name
    central += struct.pack('<IHHHHHHIIIHHHHHII', 0x02014b50, 20, 10, 0, 0, 0, 0x21, 0, 0, 0, len(name), 0, 0, 0, 0, 0, off) + name
end = struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, n & 0xFFFF, n & 0xFFFF, len(central), len(local), 0)
out.write(local + central + end)
)PY";

TEST(CliBudget, EntryListIsHeldToTheDecodeBudget) {
  if (!can_run_program()) GTEST_SKIP() << "the program cannot run as a child here";
  QV_REQUIRE_TOOLS("python3");
  TempDir dir;
  write_file(dir / "many.py", std::string(kManyEntries));
  ASSERT_EQ(run_shell("python3 many.py 100000 many.zip", dir.path()), 0);
  const std::string program = sh_quote(quelva_program().string());
  const int small = run_shell("QUELVA_BUDGET_MB=16 " + program + " t many.zip > out.txt 2> err.txt", dir.path());
  EXPECT_EQ(small, 1);
  EXPECT_NE(read_text(dir / "err.txt").find("decode budget"), std::string::npos) << read_text(dir / "err.txt");
  const int large = run_shell("QUELVA_BUDGET_MB=256 " + program + " t many.zip > out.txt 2> err.txt", dir.path());
  EXPECT_EQ(large, 0) << read_text(dir / "err.txt");
  EXPECT_NE(read_text(dir / "out.txt").find("OK 100000 files"), std::string::npos) << read_text(dir / "out.txt");
}

}  // namespace
}  // namespace quelva::test
