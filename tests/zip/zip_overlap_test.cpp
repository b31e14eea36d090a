// Central records that point into bytes another entry takes: a hundred
// records sharing one local entry, and a record whose local header lies
// inside another entry's stored data. Each byte of the archive belongs to
// one entry; these are damage, found before anything is written.
#include <gtest/gtest.h>

#include "tests/zip/zip_test_util.h"

namespace quelva::test {
namespace {

// Writes the three archives with Python's zipfile and byte surgery on the
// central directory.
constexpr const char* kMakeArchives = R"PY(
import io, struct, sys, zipfile

def parts(data):
    e = data.rfind(b'PK\x05\x06')
    n, size, off = struct.unpack('<HII', data[e + 10:e + 20])
    return data[:off], data[off:off + size], n

def eocd(n, size, off):
    return b'PK\x05\x06' + struct.pack('<HHHHIIH', 0, 0, n, n, size, off, 0)

def record(name, offset, template):
    # A central record like `template` with another name and local offset.
    fixed = bytearray(template[:46])
    struct.pack_into('<H', fixed, 28, len(name))
    struct.pack_into('<HH', fixed, 30, 0, 0)
    struct.pack_into('<I', fixed, 42, offset)
    return bytes(fixed) + name

def one(name, payload):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, 'w', zipfile.ZIP_DEFLATED) as z:
        z.writestr(name, payload)
    return buf.getvalue()

kind, out = sys.argv[1], sys.argv[2]
if kind == 'shared':
    local, central, _ = parts(one('a.txt', b'x' * 100000))
    recs = b''.join(record(b'f%04d.txt' % i, 0, central) for i in range(100))
    data = local + recs + eocd(100, len(recs), len(local))
elif kind == 'inside':
    inner_local, inner_central, _ = parts(one('inner.txt', b'hidden ' * 1000))
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, 'w', zipfile.ZIP_STORED) as z:
        z.writestr('outer.bin', inner_local)
    local, central, _ = parts(buf.getvalue())
    inner_at = 30 + len('outer.bin')
    recs = central + record(b'inner.txt', inner_at, inner_central)
    data = local + recs + eocd(2, len(recs), len(local))
else:
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, 'w', zipfile.ZIP_DEFLATED) as z:
        for i in range(3): z.writestr('g%d.txt' % i, b'good %d ' % i * 500)
    data = buf.getvalue()
open(out, 'wb').write(data)
)PY";

TEST(ZipOverlap, EntriesSharingBytesAreDamage) {
  QV_REQUIRE_TOOLS("python3");
  TempDir dir;
  write_file(dir / "mk.py", std::string(kMakeArchives));
  const std::pair<const char*, const char*> cases[] = {{"shared", "f0001.txt"}, {"inside", "inner.txt"}};
  for (const auto& [kind, damaged] : cases) {
    SCOPED_TRACE(kind);
    ASSERT_EQ(run_shell(std::string("python3 mk.py ") + kind + " " + kind + ".zip", dir.path()), 0);
    const fs::path zip = dir / (std::string(kind) + ".zip");
    auto tested = run_zip(zip, std::nullopt, options_with());
    ASSERT_FALSE(tested.ok());
    EXPECT_TRUE(tested.error().is(CoreErrorKind::Damaged)) << error_text(tested);
    EXPECT_NE(error_text(tested).find(damaged), std::string::npos) << error_text(tested);
    const fs::path out = dir / (std::string("out-") + kind);
    auto extracted = run_zip(zip, out, options_with());
    ASSERT_FALSE(extracted.ok());
    EXPECT_TRUE(extracted.error().is(CoreErrorKind::Damaged)) << error_text(extracted);
    EXPECT_TRUE(!fs::exists(out) || fs::is_empty(out));  // found before anything is written
  }
  // The same script's ordinary archive reads as it should.
  ASSERT_EQ(run_shell("python3 mk.py good good.zip", dir.path()), 0);
  auto good = run_zip(dir / "good.zip", dir / "out-good", options_with());
  ASSERT_TRUE(good.ok()) << error_text(good);
  EXPECT_EQ(good->files, 3u);
}

// One name forty times, stored, each copy larger than the one before (the
// driver starts the largest first): written in archive order, so under
// overwrite the last copy is the file, and under skip the first.
TEST(ZipSameName, CopiesAreAppliedInArchiveOrder) {
  QV_REQUIRE_TOOLS("python3");
  TempDir dir;
  ASSERT_EQ(run_shell("python3 -W ignore -c \"import zipfile\n"
                      "with zipfile.ZipFile('d.zip', 'w', zipfile.ZIP_STORED) as z:\n"
                      "    for i in range(40): z.writestr('dir/a.txt', 'v%d\\n' % i + 'x' * (3000 * i))\"",
                      dir.path()),
            0);
  for (bool overwrite : {true, false}) {
    SCOPED_TRACE(overwrite ? "overwrite" : "skip");
    Options options = options_with(std::nullopt, 8);
    options.conflict = overwrite ? ConflictPolicy::overwrite() : ConflictPolicy::skip();
    const fs::path out = dir / (overwrite ? "out-o" : "out-s");
    auto r = run_zip(dir / "d.zip", out, options);
    ASSERT_TRUE(r.ok()) << error_text(r);
    const std::string text = read_text(out / "dir" / "a.txt");
    EXPECT_EQ(text.substr(0, text.find('\n')), overwrite ? "v39" : "v0");
    EXPECT_EQ(r->kept, overwrite ? 0u : 39u);
  }
}

}  // namespace
}  // namespace quelva::test
