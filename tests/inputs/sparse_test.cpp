// Sparse files in tar archives (GNU and pax forms, made by GNU tar at test
// time): holes stay holes on disk, the data lands at its offsets, a file
// that ends in a hole keeps its length, and a test run counts the full size.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "core/lib.h"
#include "core/os/os.h"
#include "tests/support/test_support.h"

namespace quelva {
namespace {

using test::run_shell;
using test::TempDir;

constexpr uint64_t kGiB = uint64_t(1) << 30;

// Reads `n` bytes at `offset` of a file.
std::string read_at(const fs::path& path, uint64_t offset, size_t n) {
  auto f = os::File::open_read(path);
  EXPECT_TRUE(f.ok());
  std::string out(n, '\0');
  EXPECT_TRUE(f->read_exact_at(offset, reinterpret_cast<uint8_t*>(out.data()), n).ok());
  return out;
}

TEST(SparseTar, HolesStayHoles) {
  QV_REQUIRE_TOOLS("tar", "truncate", "dd");
  TempDir dir;
  // 8 GiB: data at the start, in the middle, and (for "tail") at the end;
  // "hole-end" ends in a hole.
  const std::string make =
      "set -e; truncate -s 8G tail hole-end; "
      "for f in tail hole-end; do printf head | dd of=$f conv=notrunc status=none; "
      "printf middle | dd of=$f bs=1 seek=4294967296 conv=notrunc status=none; done; "
      "printf tail | dd of=tail bs=1 seek=8589934588 conv=notrunc status=none; "
      "tar --format=gnu -cSf gnu.tar tail hole-end; tar --format=posix -cSf pax.tar tail hole-end";
  ASSERT_EQ(run_shell(make, dir.path()), 0);
  for (const char* archive : {"gnu.tar", "pax.tar"}) {
    SCOPED_TRACE(archive);
    const fs::path out = dir / (std::string("out-") + archive);
    // Also over a file of the user's, which is replaced as a whole.
    test::write_file(out / "tail", "old");
    Options options;
    options.conflict = ConflictPolicy::overwrite();
    auto s = extract_archive(dir / archive, out, options);
    ASSERT_TRUE(s.ok()) << format_core_error(s.error());
    EXPECT_EQ(s->files, 2u);
    EXPECT_EQ(s->bytes, 16 * kGiB);
    for (const char* name : {"tail", "hole-end"}) {
      SCOPED_TRACE(name);
      EXPECT_EQ(fs::file_size(out / name), 8 * kGiB);
      EXPECT_EQ(read_at(out / name, 0, 4), "head");
      EXPECT_EQ(read_at(out / name, 4 * kGiB - 2, 10), std::string("\0\0middle\0\0", 10));
#ifndef _WIN32
      struct stat st;
      ASSERT_EQ(::stat((out / name).c_str(), &st), 0);
      EXPECT_LT(uint64_t(st.st_blocks) * 512, uint64_t(64) << 20) << "the holes were written as zeros";
#endif
    }
    EXPECT_EQ(read_at(out / "tail", 8 * kGiB - 6, 6), std::string("\0\0tail", 6));
    EXPECT_EQ(read_at(out / "hole-end", 8 * kGiB - 6, 6), std::string(6, '\0'));

    auto t = extract_archive(dir / archive, std::nullopt, Options{});
    ASSERT_TRUE(t.ok()) << format_core_error(t.error());
    EXPECT_EQ(t->bytes, 16 * kGiB);
  }
}

}  // namespace
}  // namespace quelva
