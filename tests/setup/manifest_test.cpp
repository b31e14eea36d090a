// The manifest reader: strict keys, nulls, defaults, the DWORD range and the
// JSON syntax rules.
#include <gtest/gtest.h>

#include <string>

#include "setup/install/manifest.h"

namespace quelva::setup {
namespace {

// Pins what parse_manifest accepts and what it refuses, using JSON documents built in memory.
// Cases that need only a valid app record add their members through with(); cases about the app
// record or the outer document spell the text out. A refused document gives an empty result, so
// each accepting test asserts the result before it reads a field. The raw string keeps JSON's own
// escaping: dir is written {pf}\\N here and parses to {pf}\N.
const std::string kApp = R"("app": {"id": "X", "name": "N", "version": "1", "dir": "{pf}\\N"})";

// A manifest of the minimal app plus `rest` (members after "app").
std::string with(const std::string& rest) { return "{" + kApp + (rest.empty() ? "" : ", " + rest) + "}"; }

TEST(Manifest, MinimalDocumentTakesEveryDefault) {
  auto m = parse_manifest(with(""));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->app.id, "X");
  EXPECT_EQ(m->app.dir, "{pf}\\N");
  EXPECT_EQ(m->app.scope, Scope::Ask);
  EXPECT_EQ(m->app.publisher, "");
  EXPECT_EQ(m->app.url, "");
  EXPECT_EQ(m->app.support_url, "");
  EXPECT_EQ(m->app.output, "");
  // Unset is not the same as empty: the icon and the licence text have no value at all, while
  // publisher and the URLs default to empty text.
  EXPECT_FALSE(m->app.uninstall_icon);
  EXPECT_TRUE(m->app.delete_patterns.empty());
  EXPECT_TRUE(m->tasks.empty() && m->shortcuts.empty() && m->registry.empty() && m->paths.empty());
  EXPECT_TRUE(m->run.empty() && m->uninstall_run.empty() && m->packed.empty());
  EXPECT_FALSE(m->license_text);
}

TEST(Manifest, DefaultsOfRecords) {
  auto m = parse_manifest(with(R"("task": [{"name": "t", "label": "L"}],
      "run": [{"file": "f"}],
      "registry": [{"root": "HKA", "key": "K", "value": "v"}],
      "packed": [{"dest": "{app}\\a", "size": 3}])"));
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->tasks[0].checked);
  EXPECT_TRUE(m->run[0].wait);
  EXPECT_FALSE(m->run[0].hidden || m->run[0].launch || m->run[0].as_user);
  EXPECT_EQ(m->run[0].args, "");
  EXPECT_EQ(m->registry[0].uninstall, RegUninstall::Value);
  EXPECT_FALSE(m->registry[0].name);
  // No type is filled in for a missing one, so a consumer has to go by which alternative the value
  // variant holds.
  EXPECT_FALSE(m->registry[0].type);
  EXPECT_EQ(m->packed[0].size, 3u);
  EXPECT_FALSE(m->packed[0].task);
}

TEST(Manifest, RegistryValueIsStringOrDword) {
  // Splices v in as raw JSON, so a caller passes the token itself: 1 is a number, while "1" needs
  // its own quotes.
  auto value_of = [](const std::string& v) {
    return parse_manifest(with(R"("registry": [{"root": "HKA", "key": "K", "value": )" + v + "}]"));
  };
  auto max = value_of("4294967295");
  ASSERT_TRUE(max);
  EXPECT_EQ(std::get<uint32_t>(max->registry[0].value), 0xFFFFFFFFu);
  // Quoted digits stay text. Were they converted to a number, std::get<std::string> would throw
  // instead of returning "1".
  auto digits = value_of(R"("1")");
  ASSERT_TRUE(digits);
  EXPECT_EQ(std::get<std::string>(digits->registry[0].value), "1");
  // The first entry is one above the largest DWORD. 1.0 and 1e3 are whole numbers in value, but a
  // fraction or an exponent is refused by its spelling.
  for (const char* bad : {"4294967296", "-1", "1.0", "1e3", "true", "null", "[]", "{}"})
    EXPECT_FALSE(value_of(bad)) << bad;
}

TEST(Manifest, RefusesWhatBreaksARule) {
  struct Case {
    const char* what;
    std::string doc;
  };
  // Two cases leave the raw literals on purpose: \xC3\x28 must reach the parser as real bytes (a
  // lead byte without its continuation), and \t as a real tab, since in a raw literal it would be
  // a legal JSON escape. The oversized size is 2^64, one more than the field can hold.
  const Case cases[] = {
      {"unknown key in Shortcut", with(R"("shortcut": [{"path": "p", "target": "t", "extra": 1}])")},
      {"unknown top-level key", with(R"("files": [])")},
      {"key in another case", with(R"("Task": [])")},
      {"two name keys in one Task", with(R"("task": [{"name": "a", "name": "b", "label": "L"}])")},
      {"required key missing", with(R"("task": [{"name": "a"}])")},
      {"app missing", R"({"task": []})"},
      {"scope in capitals", R"({"app": {"id": "X", "name": "N", "version": "1", "dir": "d", "scope": "Machine"}})"},
      {"publisher null", R"({"app": {"id": "X", "name": "N", "version": "1", "dir": "d", "publisher": null}})"},
      {"checked null", with(R"("task": [{"name": "a", "label": "L", "checked": null}])")},
      {"uninstall not a spelling", with(R"("registry": [{"root": "R", "key": "K", "value": 1, "uninstall": "all"}])")},
      {"size too large", with(R"("packed": [{"dest": "d", "size": 18446744073709551616}])")},
      {"size negative", with(R"("packed": [{"dest": "d", "size": -1}])")},
      {"size as string", with(R"("packed": [{"dest": "d", "size": "3"}])")},
      {"skipped key twice in Packed", with(R"("packed": [{"dest": "d", "size": 1, "x": 1, "x": 2}])")},
      {"list not an array", with(R"("task": {})")},
      {"trailing comma", with(R"("task": [],)")},
      {"second value", with("") + "{}"},
      {"text after the value", with("") + " x"},
      {"byte-order mark", "\xEF\xBB\xBF" + with("")},
      {"invalid UTF-8 in a string", R"({"app": {"id": "X)" "\xC3\x28" R"(", "name": "N", "version": "1", "dir": "d"}})"},
      {"control character in a string", "{\"app\": {\"id\": \"a\tb\", \"name\": \"N\", \"version\": \"1\", \"dir\": \"d\"}}"},
      {"top level not an object", "[]"},
      {"empty document", ""},
  };
  for (const Case& c : cases) EXPECT_FALSE(parse_manifest(c.doc)) << c.what;
}

TEST(Manifest, AcceptsWhatTheRulesAllow) {
  // Unknown keys of a packed record are skipped with their (well-formed) value.
  auto m = parse_manifest(with(R"("packed": [{"dest": "d", "size": 18446744073709551615, "sha": {"a": [1, 2]}}])") +
                          " \t\r\n");
  ASSERT_TRUE(m);
  // 2^64 - 1 has to survive exactly; a detour through a double would round it up to 2^64.
  EXPECT_EQ(m->packed[0].size, 18446744073709551615ull);
  // license_text null is no licence; repeated names in lists/defines keep the later value.
  m = parse_manifest(with(R"("license_text": null, "defines": {"a": "1", "a": "2"}, "lists": {"l": ["x"]})"));
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->license_text);
  // Defines are a map keyed by free names, so a repeat overwrites, unlike a repeated key inside a
  // Task, which is refused.
  EXPECT_EQ(m->defines.at("a"), "2");
  EXPECT_EQ(m->lists.at("l"), std::vector<std::string>{"x"});
  // Escapes, a surrogate pair included, give UTF-8 text.
  m = parse_manifest(R"({"app": {"id": "\u00e9\ud83d\ude00\"\\", "name": "N", "version": "1", "dir": "d"}})");
  ASSERT_TRUE(m);
  // The pair d83d de00 joins to 0x10000 + 0x3D * 0x400 + 0x200 = U+1F600, four bytes in UTF-8.
  // Encoding each half by itself would give invalid UTF-8.
  EXPECT_EQ(m->app.id, "\xC3\xA9\xF0\x9F\x98\x80\"\\");
}

}  // namespace
}  // namespace quelva::setup
