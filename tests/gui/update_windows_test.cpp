// The updater's WinHTTP client under wine, against a server of the test's
// own on the loopback address: the release check end to end, a download
// with and without an announced length, and the addresses it refuses.
#ifdef _WIN32
// winsock2.h before windows.h
#include "tests/gui/tools/loopback_server.h"

#include <gtest/gtest.h>

#include "gui/update/install.h"
#include "gui/update/update_win.h"
#include "gui/update/winhttp_fetcher.h"
#include "tests/support/test_support.h"

namespace quelva::gui {
namespace {

// The tests drive the real WinHTTP client against a server in the same process: its table of
// answers is filled before run(), and a ReleaseSite points at its origin. WinHttpFetcher(true)
// admits the plain http loopback address, which a fetcher built without the argument refuses.
// Where requests matter, the server's record is read after stop() and compared with the exact list
// expected. The install-kind test needs no server, but it changes the update hooks and has to put
// them back.
const std::string kSha(64, 'e');
const std::string kRepo = "/dravik/quelva";

// Serves a release v1.6.0 whose latest-release answer is `latest_location`
// (a path on the server; the full address when `absolute`).
void publish(loopback::Server& server, bool absolute) {
  std::string tag_page = kRepo + "/releases/tag/v1.6.0";
  // The tag page gets no answer of its own: the client has to take the version from the redirect's
  // address and must not follow it.
  server.answers[kRepo + "/releases/latest"] = {302, absolute ? server.origin() + tag_page : tag_page, "moved"};
  // Both lines carry the same hash, so the asset address, not the hash, shows whether the
  // installer or the portable zip was picked.
  server.answers[kRepo + "/releases/download/v1.6.0/SHA256SUMS.txt"] = {
      200, "", kSha + " *Quelva-1.6.0-portable-x64.zip\n" + kSha + " *Quelva-Setup-1.6.0.exe\n"};
}

TEST(UpdateWinHttp, ChecksAReleaseOnALoopbackServer) {
  for (bool absolute : {true, false}) {
    loopback::Server server;
    ASSERT_TRUE(server.listen());
    publish(server, absolute);
    server.run();
    ReleaseSite site{server.origin() + kRepo, {}};
    WinHttpFetcher fetcher(true);
    CheckOutcome out = check_release(fetcher, site, InstallKind::Installer);
    // The text after << is evaluated only on failure, so std::get<std::string> cannot throw while
    // a ReleaseInfo is held.
    ASSERT_TRUE(std::holds_alternative<ReleaseInfo>(out)) << std::get<std::string>(out);
    const ReleaseInfo& info = std::get<ReleaseInfo>(out);
    EXPECT_EQ(info.version, "1.6.0");
    EXPECT_EQ(info.release_page, server.origin() + kRepo + "/releases/tag/v1.6.0");
    EXPECT_EQ(info.asset_url, server.origin() + kRepo + "/releases/download/v1.6.0/Quelva-Setup-1.6.0.exe");
    EXPECT_EQ(info.sha256, kSha);
    server.stop();
    EXPECT_EQ(server.paths(), (std::vector<std::string>{kRepo + "/releases/latest",
                                                        kRepo + "/releases/download/v1.6.0/SHA256SUMS.txt"}));
    for (const std::string& agent : server.agents()) EXPECT_EQ(agent, "Quelva/1.5.4");
  }
}

TEST(UpdateWinHttp, ReadsBodiesWithAndWithoutALength) {
  std::string big(300000, '\0');
  // i * 7 repeats every 256 bytes and i >> 9 adds one per 512, so neighbouring blocks differ: byte
  // 0 is 0, byte 512 is 1. A lost or swapped block shows.
  for (size_t i = 0; i < big.size(); i++) big[i] = char(i * 7 + (i >> 9));
  loopback::Server server;
  ASSERT_TRUE(server.listen());
  server.answers["/with"] = {200, "", big, true};
  server.answers["/without"] = {200, "", big, false};
  server.answers["/hop"] = {307, server.origin() + "/with", ""};
  server.answers["/away"] = {302, "http://127.0.0.2:9/x", ""};
  server.run();
  ReleaseSite site{server.origin(), {}};
  WinHttpFetcher fetcher(true);
  struct Case {
    std::string path;
    std::optional<std::string> error;
    // The length the server announced; 0 stands for none, and also for a failed request.
    uint64_t total;
  } cases[] = {
      {"/with", std::nullopt, big.size()},
      {"/without", std::nullopt, 0},
      {"/hop", std::nullopt, big.size()},
      {"/missing", "GitHub answered 404 for " + server.origin() + "/missing", 0},
      {"/away", "the address is outside the release site: http://127.0.0.2:9/x", 0},
  };
  for (const Case& c : cases) {
    std::string got;
    std::atomic<uint64_t> total{0};
    auto error = read_response_body(fetcher, site, server.origin() + c.path, total,
                                    [&](const uint8_t* d, size_t n) -> std::optional<std::string> {
                                      got.append(reinterpret_cast<const char*>(d), n);
                                      return std::nullopt;
                                    });
    EXPECT_EQ(error, c.error) << c.path;
    EXPECT_EQ(total.load(), c.total) << c.path;
    if (!c.error) {
      EXPECT_TRUE(got == big) << c.path << " gave " << got.size() << " bytes";
    }
  }
}

TEST(UpdateWinHttp, OnlyHttpsAddresses) {
  loopback::Server server;
  ASSERT_TRUE(server.listen());
  server.run();
  WinHttpFetcher program;  // the program's own: no loopback exception
  // The server is up, so an empty path list proves the refusal came before any request. The last
  // address shows that the scheme is matched in lower case only.
  for (std::string url : {server.origin() + "/x", std::string("http://github.com/dravik/quelva"),
                          std::string("ftp://github.com/x"), std::string("HTTPS://github.com/x")}) {
    auto r = program.get(url);
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error(), "only https addresses") << url;
  }
  server.stop();
  EXPECT_TRUE(server.paths().empty());
}

TEST(UpdateWinHttp, InstallKindFromTheProgramsFolder) {
  // The test program is not packaged and has neither file beside it.
  EXPECT_EQ(detect_install_kind(), InstallKind::DevBuild);
  // The third member overrides the detection. The check below is an EXPECT, not an ASSERT, so the
  // reset after it runs even on failure.
  set_update_hooks({nullptr, std::nullopt, InstallKind::Portable});
  EXPECT_EQ(detect_install_kind(), InstallKind::Portable);
  set_update_hooks({});
}

}  // namespace
}  // namespace quelva::gui
#endif
