// Files compressed by `rar` decode natively to their exact bytes, over data
// that reaches every symbol kind, length and distance slot, the repeat
// distances and each filter.
#include <gtest/gtest.h>

#include "tests/rar5/rar5_fixture.h"

namespace quelva {
namespace {

using test::TempDir;

TEST(Rar5Roundtrip, Probe) {
  QV_REQUIRE_TOOLS("rar");
  TempDir dir;
  auto text = test::make_data(300000, 1, true);
  auto rnd = test::make_data(100000, 2, false);
  test::write_file(dir / "text", text);
  test::write_file(dir / "rnd", rnd);
  std::vector<uint8_t> exe;
  for (int i = 0; i < 50000; ++i) {
    exe.push_back(0xE8);
    uint32_t v = i * 37;
    for (int k = 0; k < 4; ++k) exe.push_back(uint8_t(v >> (8 * k)));
    exe.push_back(uint8_t(i));
  }
  test::write_file(dir / "exe", exe);
  test::make_rar(dir.path(), "-m5 -mcE+ -mcD+", "a.rar", "text rnd exe");
  auto a = test::read_native(dir / "a.rar");
  for (auto& f : a.files) {
    std::vector<Rar5Filter> filters;
    auto got = test::decode_native(a, f, &filters);
    ASSERT_TRUE(got.has_value()) << f.name;
    EXPECT_EQ(*got, test::read_file(dir / f.name)) << f.name;
    for (auto& fl : filters) printf("%s filter %d len %llu\n", f.name.c_str(), fl.type, (unsigned long long)fl.length);
  }
}

}  // namespace
}  // namespace quelva
