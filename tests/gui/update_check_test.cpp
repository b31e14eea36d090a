// The updater's logic without a network: versions, install kinds, asset
// names, the digest list, the release check against a fake site, the
// shared state's one-check-at-a-time rule and what the panel shows.
#include <gtest/gtest.h>

#include "gui/update/update.h"
#include "tests/gui/fake_release_site.h"
#include "tests/support/test_support.h"

namespace quelva::gui {
namespace {

using fake::FakeAnswer;
using fake::FakeFetcher;
using fake::kBase;
// The digest that site_with_release lists for its assets, so a whole ReleaseInfo can be compared.
// It has 64 hex digits, the length of a SHA-256; find_digest passes over a line with 63.
const std::string kSha(64, 'a');

TEST(UpdateVersion, ParsesAndCompares) {
  struct Case {
    const char* text;
    std::optional<std::vector<uint64_t>> parsed;
  } cases[] = {
      {"1.5.4", std::vector<uint64_t>{1, 5, 4}},
      {"1.5.10", std::vector<uint64_t>{1, 5, 10}},
      {"+2.+0", std::vector<uint64_t>{2, 0}},
      {"18446744073709551615", std::vector<uint64_t>{UINT64_MAX}},
      {"18446744073709551616", std::nullopt},
      {"1.6-beta", std::nullopt},
      {"1..6", std::nullopt},
      {"", std::nullopt},
      {" 1.6", std::nullopt},
      {"1.-6", std::nullopt},
      {"++1", std::nullopt},
      {"1.6.", std::nullopt},
  };
  // One "+" before a part is accepted, but not a second one, a minus sign, a blank or an empty
  // part. The largest 64-bit value parses and the next number gives no version instead of wrapping
  // round to 0.
  for (const Case& c : cases) EXPECT_EQ(parse_version(c.text), c.parsed) << c.text;

  struct Newer {
    const char* release;
    bool newer;
  } newer[] = {{"1.5.10", true}, {"1.5.4", false}, {"1.5.3", false}, {"1.6.0", true},  {"1.5.4.0", true},
               {"1.5.4.1", true}, {"1.5", false},  {"2", true},       {"1.6-beta", false}, {"0.9.99", false}};
  // A release text that doesn't parse is never newer, so "1.6-beta" is refused although its
  // leading numbers are higher than 1.5.4.
  for (const Newer& c : newer) EXPECT_EQ(version_is_newer(c.release, "1.5.4"), c.newer) << c.release;
}

// A package family name decides before the folder is looked at: with the first family the kind is
// ReleaseMsix even beside the portable copy's marker file. The match is by exact case, so the same
// family in lower case counts as Store, as another publisher id does.
TEST(UpdateInstallKind, FromPackageAndFilesBesideTheProgram) {
  quelva::test::TempDir both, installer, portable, neither;
  quelva::test::write_file(both / "unins000.exe", "x");
  // With both marker files present the installer's one must win; otherwise an installed copy would
  // be updated as a portable one, by replacing its files instead of running the setup.
  quelva::test::write_file(both / "unrar-license.txt", "x");
  quelva::test::write_file(installer / "unins000.exe", "x");
  quelva::test::write_file(portable / "unrar-license.txt", "x");
  quelva::test::write_file(neither / "Quelva-GUI.exe", "x");
  // install_kind_from asks this function whether a file exists, so the rule itself needs no fixed
  // program folder. Here it looks at the real temporary folders.
  auto exists = [](const Path& p) { return os::exists_no_follow(p); };
  struct Case {
    std::optional<std::string> family;
    std::optional<Path> folder;
    InstallKind kind;
  } cases[] = {
      {"Dravik.Quelva_8vqh3nwxa7ze4", portable.path(), InstallKind::ReleaseMsix},
      {"dravik.quelva_8vqh3nwxa7ze4", std::nullopt, InstallKind::Store},
      {"Dravik.Quelva_storeid", installer.path(), InstallKind::Store},
      {std::nullopt, both.path(), InstallKind::Installer},
      {std::nullopt, installer.path(), InstallKind::Installer},
      {std::nullopt, portable.path(), InstallKind::Portable},
      {std::nullopt, neither.path(), InstallKind::DevBuild},
      {std::nullopt, std::nullopt, InstallKind::DevBuild},
  };
  // A missing folder is a valid input and gives DevBuild, the same as a folder without either
  // marker file.
  for (const Case& c : cases)
    EXPECT_EQ(install_kind_from(c.family, c.folder, exists), c.kind) << (c.folder ? c.folder->string() : "no folder");
  EXPECT_TRUE(updates_from_release_site(InstallKind::Portable));
  EXPECT_FALSE(updates_from_release_site(InstallKind::Store));
  EXPECT_FALSE(updates_from_release_site(InstallKind::DevBuild));
}

// The version goes into the name without the tag's leading "v". Kinds that aren't updated from the
// release site have an empty name, which release_of in the install tests has to work around.
TEST(UpdateAssets, NamesByInstallKind) {
  EXPECT_EQ(asset_name(InstallKind::ReleaseMsix, "1.6.0"), "Quelva-1.6.0-x64.msix");
  EXPECT_EQ(asset_name(InstallKind::Installer, "1.6.0"), "Quelva-Setup-1.6.0.exe");
  EXPECT_EQ(asset_name(InstallKind::Portable, "1.6.0"), "Quelva-1.6.0-portable-x64.zip");
  EXPECT_EQ(asset_name(InstallKind::Store, "1.6.0"), "");
  EXPECT_EQ(asset_name(InstallKind::DevBuild, "1.6.0"), "");
}

TEST(UpdateDigests, FindsTheAssetsLine) {
  // The digest comes back in lower case whatever the list uses: the line with 64 "A" must give 64
  // "a". The 63-digit and the non-hex value stand for lines that have the right name but no usable
  // digest.
  std::string upper(64, 'A'), lower(64, 'a'), short63(63, 'b'), other(64, 'c'), nonhex(64, 'g');
  struct Case {
    std::string body;
    std::optional<std::string> digest;
  } cases[] = {
      {lower + " *Quelva-1.6.0-x64.msix\n", lower},
      {upper + "  Quelva-1.6.0-x64.msix\r\n", lower},
      {short63 + " Quelva-1.6.0-x64.msix\n" + other + " Quelva-1.6.0-x64.msix\n", other},
      {nonhex + " Quelva-1.6.0-x64.msix\n" + other + " Quelva-1.6.0-x64.msix", other},
      {"\t " + other + "\t**Quelva-1.6.0-x64.msix  \n", other},
      {other + " Quelva-1.6.0-x64.msix.sig\n" + lower + " Quelva-1.6.0-x64.msixx\n", std::nullopt},
      {other + "\n" + lower + "\n", std::nullopt},
      {"", std::nullopt},
      {other + " Quelva-1.6.0-X64.msix\n", std::nullopt},
  };
  // An unusable line doesn't end the search: after the 63-digit digest the next line with the same
  // name is taken. Blanks round the fields, stars before the name and a carriage return are
  // dropped, but the name must then match whole and by case, so ".msix.sig" and "X64" find
  // nothing.
  for (const Case& c : cases) EXPECT_EQ(find_digest(c.body, "Quelva-1.6.0-x64.msix"), c.digest) << c.body;
}

// An address passes if it is https and lies under the base or on the download host. The character
// after the prefix counts: "quelvax" and "objects.example.com.evil" begin like allowed addresses
// but name other places. Parent folders, plain or percent-encoded, are refused because they would
// lead out of the base again.
TEST(UpdateSite, RefusesAddressesOffTheSite) {
  ReleaseSite site = fake::fake_site();
  struct Case {
    std::string url;
    bool allowed;
  } cases[] = {
      {std::string(kBase) + "/releases/latest", true},
      {std::string(kBase) + "/releases/download/v1.6.0/SHA256SUMS.txt", true},
      {"https://objects.example.com/abc?sig=1", true},
      {"http://github.com/dravik/quelva/releases/latest", false},
      {"https://github.com/dravik/quelvax/releases/latest", false},
      {"https://github.com/dravik/quelva", false},
      {"https://github.com/dravik/quelva/../other/releases", false},
      {"https://github.com/dravik/quelva/%2e%2e/other", false},
      {"https://github.com/dravik/quelva/a b", false},
      {"https://github.com/dravik/quelva/a\\b", false},
      {"https://github.com.evil.example/dravik/quelva/x", false},
      {"https://user@objects.example.com/x", false},
      {"https://objects.example.com", false},
      {"https://objects.example.com.evil/x", false},
      {"file:///C:/Windows/notepad.exe", false},
  };
  // address_refusal returns the reason for a refusal and nothing for an allowed address, hence the
  // negation.
  for (const Case& c : cases) EXPECT_EQ(!address_refusal(site, c.url), c.allowed) << c.url;
  EXPECT_EQ(address_refusal(site, "http://github.com/dravik/quelva/x"), "only https addresses");
  // The build's own site is https and has no trailing "/".
  EXPECT_TRUE(release_site().base.starts_with("https://"));
  // Paths such as "/releases/latest" are appended to the base, so a "/" at its end would double
  // the separator.
  EXPECT_FALSE(release_site().base.ends_with("/"));
}

// A site whose latest release is `tag`, with a digest list naming every asset.
FakeFetcher site_with_release(const std::string& tag) {
  // Two answers make a working site: the redirect from the latest release to its tag, and the
  // digest list. Tests break or replace single answers afterwards.
  FakeFetcher f;
  // The "/" at the end of the Location is deliberate input: the tag must be read without it, or
  // the address of the digest list would be wrong.
  f.answers[std::string(kBase) + "/releases/latest"] = {302, std::string(kBase) + "/releases/tag/" + tag + "/"};
  // Drops each leading lower-case "v": "vv1.5.4" gives "1.5.4", while "V1.6.0" stays as it is. The
  // tag needs at least one other character, because substr throws when find_first_not_of finds
  // none.
  std::string version = tag.substr(tag.find_first_not_of('v'));
  std::string sums;
  for (InstallKind k : {InstallKind::ReleaseMsix, InstallKind::Installer, InstallKind::Portable})
    sums += kSha + " *" + asset_name(k, version) + "\n";
  // The download folder is named by the full tag, "v1.6.0", while the asset names in the list
  // carry the bare version, "1.6.0".
  f.answers[std::string(kBase) + "/releases/download/" + tag + "/SHA256SUMS.txt"] = {200, "", sums};
  return f;
}

TEST(UpdateCheck, FollowsTheLatestRedirectToTheTagAndItsDigests) {
  FakeFetcher f = site_with_release("v1.6.0");
  CheckOutcome out = check_release(f, fake::fake_site(), InstallKind::Installer);
  // The text after the macro is evaluated only when the assertion fails, and then shows the error
  // that check_release returned.
  ASSERT_TRUE(std::holds_alternative<ReleaseInfo>(out)) << std::get<std::string>(out);
  // The release page is the redirect's target unchanged, with its final "/". The asset's address
  // is built from the tag and the file name from the version.
  ReleaseInfo want{"1.6.0", std::string(kBase) + "/releases/tag/v1.6.0/",
                   std::string(kBase) + "/releases/download/v1.6.0/Quelva-Setup-1.6.0.exe", "Quelva-Setup-1.6.0.exe",
                   kSha};
  EXPECT_EQ(std::get<ReleaseInfo>(out), want);
  // The order matters too: the tag has to be known before the digest list's address can be formed.
  // The asset itself isn't requested during a check.
  EXPECT_EQ(f.requests, (std::vector<std::string>{std::string(kBase) + "/releases/latest",
                                                  std::string(kBase) + "/releases/download/v1.6.0/SHA256SUMS.txt"}));
}

// The tags lie round 1.5.4, which the panel test below shows as the running version. Equal, older
// and unparsable versions all end as NoUpdate, not as an error.
TEST(UpdateCheck, VersionsThatAreNoUpdate) {
  for (const char* tag : {"1.5.4", "v1.5.4", "vv1.5.4", "1.6-beta", "v1.5.3", "V1.6.0"}) {
    FakeFetcher f = site_with_release(tag);
    EXPECT_TRUE(std::holds_alternative<NoUpdate>(check_release(f, fake::fake_site(), InstallKind::Portable))) << tag;
    // The version is judged right after the redirect, so without an update the digest list is
    // never fetched.
    EXPECT_EQ(f.requests.size(), 1u) << tag;
  }
  // Parts compare as numbers, 10 against 4. Compared as text, "1.5.10" would sort before "1.5.4"
  // and the update would be missed.
  FakeFetcher f = site_with_release("v1.5.10");
  CheckOutcome out = check_release(f, fake::fake_site(), InstallKind::Portable);
  ASSERT_TRUE(std::holds_alternative<ReleaseInfo>(out));
  EXPECT_EQ(std::get<ReleaseInfo>(out).asset_name, "Quelva-1.5.10-portable-x64.zip");
}

// Each case starts from a working v1.6.0 site and spoils one answer, so the expected text belongs
// to that one fault. Erasing an answer makes the fake site reply 404.
TEST(UpdateCheck, FailuresAndTheirTexts) {
  const std::string latest = std::string(kBase) + "/releases/latest";
  const std::string sums = std::string(kBase) + "/releases/download/v1.6.0/SHA256SUMS.txt";
  struct Case {
    const char* what;
    // The lambdas capture latest and sums by reference, so both strings must outlive the table.
    // The body of 65537 bytes is one more than 64 KiB and must be refused for its length.
    std::function<void(FakeFetcher&)> change;
    std::string error;
  } cases[] = {
      {"no redirect", [&](FakeFetcher& f) { f.answers[latest] = {200}; }, "GitHub answered 200"},
      {"not found", [&](FakeFetcher& f) { f.answers.erase(latest); }, "GitHub answered 404"},
      {"no Location", [&](FakeFetcher& f) { f.answers[latest] = {302, ""}; },
       "no redirect from GitHub: the header is missing"},
      {"no tag path", [&](FakeFetcher& f) { f.answers[latest] = {302, std::string(kBase) + "/releases"}; },
       "no release found on GitHub"},
      {"empty tag", [&](FakeFetcher& f) { f.answers[latest] = {302, std::string(kBase) + "/releases/tag///"}; },
       "no release found on GitHub"},
      {"odd tag", [&](FakeFetcher& f) { f.answers[latest] = {302, std::string(kBase) + "/releases/tag/v1.6?x=1"}; },
       "no release found on GitHub"},
      {"other site",
       [&](FakeFetcher& f) { f.answers[latest] = {302, "https://evil.example/dravik/quelva/releases/tag/v1.6.0"}; },
       "the address is outside the release site: https://evil.example/dravik/quelva/releases/tag/v1.6.0"},
      {"plain http",
       [&](FakeFetcher& f) { f.answers[latest] = {302, "http://github.com/dravik/quelva/releases/tag/v1.6.0"}; },
       "the address is outside the release site: http://github.com/dravik/quelva/releases/tag/v1.6.0"},
      {"sums missing", [&](FakeFetcher& f) { f.answers.erase(sums); }, "GitHub answered 404 for " + sums},
      {"sums too long", [&](FakeFetcher& f) { f.answers[sums].body = std::string(65537, '\n'); },
       "the answer is too long"},
      {"asset missing", [&](FakeFetcher& f) { f.answers[sums].body = kSha + " Quelva-1.6.0-x64.msix\n"; },
       "the update is missing from the release"},
      {"sums cut", [&](FakeFetcher& f) { f.answers[sums].fail_read = true; }, "the download stopped: reset by peer"},
      {"sums sent elsewhere", [&](FakeFetcher& f) { f.answers[sums] = {302, "https://evil.example/sums"}; },
       "the address is outside the release site: https://evil.example/sums"},
  };
  for (const Case& c : cases) {
    FakeFetcher f = site_with_release("v1.6.0");
    c.change(f);
    CheckOutcome out = check_release(f, fake::fake_site(), InstallKind::Installer);
    ASSERT_TRUE(std::holds_alternative<std::string>(out)) << c.what;
    EXPECT_EQ(std::get<std::string>(out), c.error) << c.what;
    // A refused redirect must not be fetched first and judged later: even in the cases that point
    // elsewhere, every recorded request begins with the base.
    for (const std::string& r : f.requests) EXPECT_TRUE(r.starts_with(kBase)) << c.what << ": " << r;
  }
}

TEST(UpdateCheck, RedirectsToADownloadHostAndRelativeLocations) {
  FakeFetcher f = site_with_release("v1.6.0");
  const std::string latest = std::string(kBase) + "/releases/latest";
  const std::string sums = std::string(kBase) + "/releases/download/v1.6.0/SHA256SUMS.txt";
  // A Location that begins with "/" replaces the whole path after the host, so it has to repeat
  // "/dravik/quelva". The release page expected below is the full address made from it.
  f.answers[latest].location = "/dravik/quelva/releases/tag/v1.6.0";
  // The list's answer is copied to the download host before the next line overwrites the original
  // with a redirect.
  f.answers["https://objects.example.com/sums?sig=1"] = f.answers[sums];
  f.answers[sums] = {302, "https://objects.example.com/sums?sig=1"};
  CheckOutcome out = check_release(f, fake::fake_site(), InstallKind::ReleaseMsix);
  ASSERT_TRUE(std::holds_alternative<ReleaseInfo>(out)) << std::get<std::string>(out);
  EXPECT_EQ(std::get<ReleaseInfo>(out).release_page, std::string(kBase) + "/releases/tag/v1.6.0");
  EXPECT_EQ(std::get<ReleaseInfo>(out).asset_name, "Quelva-1.6.0-x64.msix");
  EXPECT_EQ(f.requests.back(), "https://objects.example.com/sums?sig=1");

  // A loop of redirects ends.
  f.answers[sums] = {302, sums};
  out = check_release(f, fake::fake_site(), InstallKind::ReleaseMsix);
  ASSERT_TRUE(std::holds_alternative<std::string>(out));
  EXPECT_EQ(std::get<std::string>(out), "too many redirects for " + sums);
}

TEST(UpdateState, AfterACheckAndOnThePanel) {
  ReleaseInfo info{"1.6.0", "p", "u", "n", kSha};
  using namespace update_states;
  // The automatic check stays quiet: no update and a failure both lead back to Idle. If the user
  // asked, they become UpToDate and Failed. An available release is shown either way.
  struct AfterCheck {
    CheckOutcome outcome;
    bool user_asked;
    // Only the kind of state is compared, through the variant's index, so the default-made states
    // in the table needn't carry the same data.
    size_t state_index;
  } after[] = {
      {info, false, UpdateState(Available{}).index()},
      {info, true, UpdateState(Available{}).index()},
      {NoUpdate{}, false, UpdateState(Idle{}).index()},
      {NoUpdate{}, true, UpdateState(UpToDate{}).index()},
      {std::string("boom"), false, UpdateState(Idle{}).index()},
      {std::string("boom"), true, UpdateState(Failed{}).index()},
  };
  for (const AfterCheck& c : after)
    EXPECT_EQ(state_after_check(c.outcome, c.user_asked).index(), c.state_index) << c.state_index << c.user_asked;
  EXPECT_EQ(std::get<Failed>(state_after_check(std::string("boom"), true)).message, "boom");

  // The Downloading states below share this one object, so a change to the counters shows in the
  // next panel_view without a new state being set.
  auto counters = std::make_shared<DownloadCounters>();
  struct Shown {
    UpdateState state;
    PanelView view;
  } shown[] = {
      {Idle{}, {}},
      {Closed{}, {}},
      {Checking{false}, {}},
      {Checking{true}, {"Checking for updates...", 0, 0}},
      {UpToDate{}, {"You have the latest version (1.5.4).", 0, kCloseButton}},
      {Available{info}, {"Quelva 1.6.0 is available.", 0, kUpdateButton | kWhatsNewButton | kCloseButton}},
      {Downloading{info, counters}, {"Downloading Quelva 1.6.0... 0%", 0, 0}},
      {Failed{"the answer is too long"}, {"Update failed: the answer is too long", 2, kTryAgainButton | kCloseButton}},
  };
  // An empty view stands for nothing to show. A check that the user didn't ask for gives one too,
  // so only Checking{true} has a text.
  for (const Shown& c : shown) EXPECT_EQ(panel_view(c.state), c.view) << c.view.text;

  // The percentage is rounded down, so 999 of 1000 is still 99%. A total of 0 means an unknown
  // length and gives 0% without a division. With both at UINT64_MAX, multiplying by 100 in 64 bits
  // would overflow, and 2000 of 1000 is held at 100%.
  struct Percent {
    uint64_t done, total;
    const char* text;
  } percents[] = {{500, 0, "0%"},         {0, 1000, "0%"},          {999, 1000, "99%"},
                  {1000, 1000, "100%"},   {UINT64_MAX, UINT64_MAX, "100%"}, {2000, 1000, "100%"}};
  for (const Percent& p : percents) {
    counters->done = p.done;
    counters->total = p.total;
    EXPECT_EQ(panel_view(Downloading{info, counters}).text, std::string("Downloading Quelva 1.6.0... ") + p.text);
  }
}

// A check may start from any state but Checking and Downloading; a download may start only from
// Available, which holds the release to fetch.
TEST(UpdateState, OneCheckOrDownloadAtATime) {
  using namespace update_states;
  ReleaseInfo info{"1.6.0", "page", "u", "n", kSha};
  struct Case {
    UpdateState from;
    bool check_starts, download_starts;
  } cases[] = {
      {Idle{}, true, false},         {Closed{}, true, false},
      {UpToDate{}, true, false},     {Failed{"x"}, true, false},
      {Available{info}, true, true}, {Checking{true}, false, false},
      {Downloading{info, std::make_shared<DownloadCounters>()}, false, false},
  };
  for (const Case& c : cases) {
    UpdateCell cell;
    cell.set(c.from);
    EXPECT_EQ(cell.begin_download().has_value(), c.download_starts) << c.from.index();
    if (c.download_starts) EXPECT_TRUE(std::holds_alternative<Downloading>(cell.get()));
    // The state is set again because a successful begin_download has moved the cell to
    // Downloading, from where begin_check would be refused.
    cell.set(c.from);
    EXPECT_EQ(cell.begin_check(true), c.check_starts) << c.from.index();
    // A started check keeps who asked for it, which later decides what its outcome shows. A
    // refused one must leave the state alone, or it would displace the running check or download.
    if (c.check_starts) EXPECT_TRUE(std::get<Checking>(cell.get()).user_asked);
    else EXPECT_EQ(cell.get().index(), c.from.index());
  }
  UpdateCell cell;
  // A new cell has no release, so there is no page to give until the state is Available.
  EXPECT_FALSE(cell.available_page());
  cell.set(Available{info});
  EXPECT_EQ(cell.available_page(), "page");
}

}  // namespace
}  // namespace quelva::gui
