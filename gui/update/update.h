// The updater's logic, free of windows and of any network library: how
// the running copy was installed, versions, the release check, the digest
// list, the shared UpdateState and what the update panel shows for it.
//
// The release site is reached only through a Fetcher, one GET that never
// follows redirects by itself: read_response_body and check_release follow
// them here, and only to addresses the ReleaseSite allows (https under the
// configured repository address, or a configured download host). So every
// address the updater fetches or hands to the shell passes one rule, and
// the tests run the whole check against a fetcher of their own.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/os/os.h"
#include "core/result.h"

namespace quelva::gui {

using os::Path;

template <class T>
using UpdateResult = Result<T, std::string>;  // a value, or the error text the panel shows

inline constexpr char kProgramVersion[] = "1.5.4";
inline constexpr char kUserAgent[] = "Quelva/1.5.4";
// The package family of the release page's MSIX package.
inline constexpr char kReleasePackageFamily[] = "Dravik.Quelva_8vqh3nwxa7ze4";

enum class InstallKind : uint8_t { Store = 0, ReleaseMsix = 1, Installer = 2, Portable = 3, DevBuild = 4 };

// Whether copies of this kind update themselves from the release site.
bool updates_from_release_site(InstallKind kind);

// The install kind from the package family name (absent when the program
// is not packaged), the program's folder (absent when unknown) and an
// existence test for files in it.
InstallKind install_kind_from(const std::optional<std::string>& package_family, const std::optional<Path>& folder,
                              const std::function<bool(const Path&)>& exists);

// Where releases come from: `base` is the repository's address without a
// trailing "/"; a download may be redirected to `download_hosts` (https).
struct ReleaseSite {
  std::string base;
  std::vector<std::string> download_hosts;
};
// The build's release site (QUELVA_RELEASE_BASE, QUELVA_DOWNLOAD_HOSTS).
const ReleaseSite& release_site();
// Why the updater refuses `url`, or nothing when it may follow it: it
// must use the scheme of the site's base (https for the program's own
// site) and lie under the base or on a download host, with no "..", no
// backslash, no blank or control character and no "@" before its path.
std::optional<std::string> address_refusal(const ReleaseSite& site, std::string_view url);

// "1.5.10" as {1, 5, 10}; nothing when a part is not a plain decimal
// number of 64 bits (one leading "+" allowed).
std::optional<std::vector<uint64_t>> parse_version(std::string_view text);
// Whether `release` is newer than `current`; false when either is unparsable.
bool version_is_newer(std::string_view release, std::string_view current);

// The release asset for the install kind and version; empty for kinds
// that do not update from the release site.
std::string asset_name(InstallKind kind, std::string_view version);

// The SHA-256 digest (lower case) that a SHA256SUMS.txt body gives for
// `asset`: the first line "<64 hex digits> <name>" (name may start with
// "*") whose name is exactly `asset`.
std::optional<std::string> find_digest(std::string_view sums, std::string_view asset);

struct ReleaseInfo {
  std::string version;       // the tag without leading "v"
  std::string release_page;  // the release's page
  std::string asset_url;     // the asset for this install kind
  std::string asset_name;
  std::string sha256;        // 64 lower-case hex digits
  friend bool operator==(const ReleaseInfo&, const ReleaseInfo&) = default;
};

// The download's progress, written by the install thread without a lock.
struct DownloadCounters {
  std::atomic<uint64_t> done{0};
  std::atomic<uint64_t> total{0};
};

namespace update_states {
struct Idle {};
struct Checking {
  bool user_asked = false;
};
struct UpToDate {};
struct Available {
  ReleaseInfo info;
};
struct Downloading {
  ReleaseInfo info;
  std::shared_ptr<DownloadCounters> counters;
};
struct Failed {
  std::string message;
};
struct Closed {};
}  // namespace update_states

using UpdateState = std::variant<update_states::Idle, update_states::Checking, update_states::UpToDate,
                                 update_states::Available, update_states::Downloading, update_states::Failed,
                                 update_states::Closed>;

// The state shared by the window and the update threads: one value behind
// one lock, held only to read or replace it.
class UpdateCell {
 public:
  UpdateState get() const;
  void set(UpdateState s);
  // Checking with `user_asked`, unless a check or download runs: false then.
  bool begin_check(bool user_asked);
  // From Available only: Downloading with new counters; its release and
  // counters for the install thread.
  std::optional<update_states::Downloading> begin_download();
  // The release page while the state is Available.
  std::optional<std::string> available_page() const;

 private:
  mutable std::mutex mutex_;
  UpdateState state_;
};

// An error text where the value is text too.
struct Failure {
  std::string text;
};

// One GET of `url` that never follows a redirect.
class Response {
 public:
  virtual ~Response() = default;
  virtual uint32_t status() const = 0;  // 0 when unknown
  // The Location header, or the error text of reading it.
  virtual Result<std::string, Failure> location() = 0;
  virtual std::optional<uint64_t> content_length() = 0;
  // Reads at most n bytes of the body; 0 at its end.
  virtual UpdateResult<size_t> read(uint8_t* buf, size_t n) = 0;
};
class Fetcher {
 public:
  virtual ~Fetcher() = default;
  virtual UpdateResult<std::unique_ptr<Response>> get(const std::string& url) = 0;
};

// Each piece of a body; an error text stops the reading with that error.
using BodySink = std::function<std::optional<std::string>(const uint8_t* data, size_t n)>;

// GETs `url`, following up to 10 redirects to addresses the site allows,
// and hands a 200 answer's body to `sink`; `total` receives an announced
// length. Nothing on success, else the error text.
std::optional<std::string> read_response_body(Fetcher& fetcher, const ReleaseSite& site, const std::string& url,
                                              std::atomic<uint64_t>& total, const BodySink& sink);

struct NoUpdate {};
using CheckOutcome = std::variant<ReleaseInfo, NoUpdate, std::string>;  // std::string: the error

// The release check: the latest release's tag from the redirect of
// base + "/releases/latest", the version comparison, the asset for `kind`
// and its digest from the release's SHA256SUMS.txt.
CheckOutcome check_release(Fetcher& fetcher, const ReleaseSite& site, InstallKind kind);
// The state a finished check leaves: a silent check shows only a release.
UpdateState state_after_check(const CheckOutcome& outcome, bool user_asked);

// What the panel shows for a state.
enum PanelButtons : unsigned { kUpdateButton = 1, kWhatsNewButton = 2, kTryAgainButton = 4, kCloseButton = 8 };
struct PanelView {
  std::string text;  // empty: the panel is hidden
  uint8_t style = 0;  // 2: the error colour
  unsigned buttons = 0;
  friend bool operator==(const PanelView&, const PanelView&) = default;
};
PanelView panel_view(const UpdateState& state);

}  // namespace quelva::gui
