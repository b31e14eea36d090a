// The updater's logic: see update.h.
#include "gui/update/update.h"

#include <algorithm>
#include <charconv>

#include "gui/update/release_site.inc"  // made by the build from its settings

namespace quelva::gui {

namespace {

// Finds out whether a newer release exists, and keeps and words the updater's state. check_release
// reads the latest tag from a redirect, compares versions, then fetches the digest list through
// read_response_body to build a ReleaseInfo. Each request, redirect hops included, goes through
// get_allowed and so through address_refusal. state_after_check turns the outcome into an
// UpdateState, UpdateCell guards that state between threads, and panel_view turns it into text and
// buttons. A download can begin only from Available, so a successful check has to come first.
constexpr std::string_view kTagPath = "/releases/tag/";
constexpr int kMaxRedirects = 10;
constexpr size_t kMaxSumsBytes = 65536;

// Plain comparisons, so the result doesn't depend on the locale and any char value may be passed.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Blanks around a host and empty entries are dropped: "a; b;;" gives {"a", "b"}.
std::vector<std::string> split_hosts(std::string_view list) {
  std::vector<std::string> hosts;
  while (!list.empty()) {
    size_t cut = list.find(';');
    std::string_view host = trim(list.substr(0, cut));
    if (!host.empty()) hosts.emplace_back(host);
    if (cut == std::string_view::npos) break;
    list.remove_prefix(cut + 1);
  }
  return hosts;
}

// "https://host" of an absolute address; empty when it has no scheme.
std::string_view origin_of(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  size_t path = url.find('/', scheme + 3);
  return path == std::string_view::npos ? url : url.substr(0, path);
}

// A redirect's Location as an absolute address: absolute ones stay, a path
// from the root takes the origin of the address that answered.
std::string resolve_location(std::string_view from, std::string_view location) {
  // "//host/x" names another host, so it isn't treated as a path. It stays as it is and
  // address_refusal then rejects it for lacking the scheme.
  if (location.starts_with("/") && !location.starts_with("//")) return std::string(origin_of(from)) + std::string(location);
  return std::string(location);
}

// A tag names one release: letters, digits, ".", "-", "_" and "+", never
// a bare "." or "..", so it can be put into an address as it is.
bool plain_tag(std::string_view tag) {
  if (tag.empty() || tag == "." || tag == "..") return false;
  return std::all_of(tag.begin(), tag.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-' ||
           c == '_' || c == '+';
  });
}

struct Get {
  std::unique_ptr<Response> response;
  std::string url;  // the address that answered
};

}  // namespace

bool updates_from_release_site(InstallKind kind) {
  return kind == InstallKind::ReleaseMsix || kind == InstallKind::Installer || kind == InstallKind::Portable;
}

InstallKind install_kind_from(const std::optional<std::string>& package_family, const std::optional<Path>& folder,
                              const std::function<bool(const Path&)>& exists) {
  // A package family settles the kind without looking at the folder. Otherwise the marker files
  // decide, the installer's first: a folder holding both counts as Installer.
  if (package_family)
    return *package_family == kReleasePackageFamily ? InstallKind::ReleaseMsix : InstallKind::Store;
  if (!folder) return InstallKind::DevBuild;
  if (exists(*folder / "unins000.exe")) return InstallKind::Installer;
  if (exists(*folder / "unrar-license.txt")) return InstallKind::Portable;
  return InstallKind::DevBuild;
}

const ReleaseSite& release_site() {
  // Built on the first call and shared afterwards; the language makes this initialisation safe
  // between threads.
  static const ReleaseSite site{QUELVA_RELEASE_BASE, split_hosts(QUELVA_DOWNLOAD_HOSTS)};
  return site;
}

std::optional<std::string> address_refusal(const ReleaseSite& site, std::string_view url) {
  std::string_view base_origin = origin_of(site.base);
  // Without a scheme in the base, base_origin is empty and so is this prefix, which every address
  // starts with. The test for an empty origin below is what refuses those.
  std::string_view scheme = base_origin.substr(0, base_origin.find("://") + 3);
  if (base_origin.empty() || !url.starts_with(scheme)) return std::string("only https addresses");
  bool plain = std::none_of(url.begin(), url.end(), [](char c) {
    // The cast keeps bytes from 0x80 up from being negative and so counting as control characters.
    return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f || c == '\\';
  });
  // Only the part before the first path slash is searched for "@", where it would separate user
  // information from the real host.
  std::string_view origin = origin_of(url);
  if (!plain || url.find("..") != std::string_view::npos || origin.find('@') != std::string_view::npos ||
      url.find("%2e") != std::string_view::npos || url.find("%2E") != std::string_view::npos)
    return std::string("the address is not a plain address: ") + std::string(url);
  // The added "/" matters: with a base ending in "/app", an address under "/app2" doesn't match.
  if (url.starts_with(site.base + "/")) return std::nullopt;
  for (const std::string& host : site.download_hosts)
    if (origin == "https://" + host && url.size() > origin.size()) return std::nullopt;
  return std::string("the address is outside the release site: ") + std::string(url);
}

std::optional<std::vector<uint64_t>> parse_version(std::string_view text) {
  std::vector<uint64_t> parts;
  for (;;) {
    size_t dot = text.find('.');
    std::string_view part = text.substr(0, dot);
    // from_chars doesn't accept a leading "+", so one is taken off first; a second one fails the
    // digit test.
    if (part.starts_with("+")) part.remove_prefix(1);
    if (part.empty() || !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
    // A number above 64 bits is reported as out of range, which makes the whole version unparsable
    // instead of wrapping.
    if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
    parts.push_back(n);
    if (dot == std::string_view::npos) return parts;
    text.remove_prefix(dot + 1);
  }
}

bool version_is_newer(std::string_view release, std::string_view current) {
  auto a = parse_version(release);
  auto b = parse_version(current);
  if (!a || !b) return false;
  // Asks whether current sorts before release, number by number: {1, 5, 4} is before {1, 5, 10}
  // because 4 < 10, though as text "1.5.10" would come first. Equal versions give false.
  return std::lexicographical_compare(b->begin(), b->end(), a->begin(), a->end());
}

// The result has to match the name in the release's digest list character for character, since
// find_digest compares it exactly.
std::string asset_name(InstallKind kind, std::string_view version) {
  std::string v(version);
  switch (kind) {
    case InstallKind::ReleaseMsix: return "Quelva-" + v + "-x64.msix";
    case InstallKind::Installer: return "Quelva-Setup-" + v + ".exe";
    case InstallKind::Portable: return "Quelva-" + v + "-portable-x64.zip";
    default: return {};
  }
}

std::optional<std::string> find_digest(std::string_view sums, std::string_view asset) {
  while (!sums.empty()) {
    size_t nl = sums.find('\n');
    // Trimming also removes the "\r" of lists with Windows line ends.
    std::string_view line = trim(sums.substr(0, nl));
    sums = nl == std::string_view::npos ? std::string_view() : sums.substr(nl + 1);
    auto gap = std::find_if(line.begin(), line.end(), is_space);
    // A line with a single word has no name and is skipped, as blank lines are.
    if (gap == line.end()) continue;
    std::string_view digest = line.substr(0, gap - line.begin());
    std::string_view name = trim(line.substr(gap - line.begin()));
    while (name.starts_with("*")) name.remove_prefix(1);
    // A line with the right name but a malformed digest is passed over, so a later good line can
    // still match.
    if (name != asset || digest.size() != 64 || !std::all_of(digest.begin(), digest.end(), is_hex)) continue;
    std::string lower(digest);
    // The installer compares the digest as text with its own lower-case digits, so upper case is
    // folded here.
    for (char& c : lower)
      if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    return lower;
  }
  return std::nullopt;
}

UpdateState UpdateCell::get() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Returns a copy, so callers work without the lock. A copied Downloading still shares its
  // counters with the install thread.
  return state_;
}

void UpdateCell::set(UpdateState s) {
  std::lock_guard<std::mutex> lock(mutex_);
  state_ = std::move(s);
}

bool UpdateCell::begin_check(bool user_asked) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The test and the change happen under one lock, so of two threads asking at once only one gets
  // true.
  if (std::holds_alternative<update_states::Checking>(state_) ||
      std::holds_alternative<update_states::Downloading>(state_))
    return false;
  state_ = update_states::Checking{user_asked};
  return true;
}

std::optional<update_states::Downloading> UpdateCell::begin_download() {
  std::lock_guard<std::mutex> lock(mutex_);
  auto* available = std::get_if<update_states::Available>(&state_);
  if (!available) return std::nullopt;
  // Built before the assignment, because `available` points into state_ and is no longer valid
  // once the state is replaced.
  update_states::Downloading d{available->info, std::make_shared<DownloadCounters>()};
  state_ = d;
  return d;
}

std::optional<std::string> UpdateCell::available_page() const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto* available = std::get_if<update_states::Available>(&state_);
  if (!available) return std::nullopt;
  return available->info.release_page;
}

namespace {

// One GET of an allowed address.
UpdateResult<std::unique_ptr<Response>> get_allowed(Fetcher& fetcher, const ReleaseSite& site, const std::string& url) {
  if (auto refusal = address_refusal(site, url)) return *refusal;
  return fetcher.get(url);
}

// GETs `url` and follows redirects to allowed addresses until an answer
// that is no redirect.
UpdateResult<Get> get_following(Fetcher& fetcher, const ReleaseSite& site, std::string url) {
  for (int hop = 0;; hop++) {
    auto response = get_allowed(fetcher, site, url);
    if (!response) return std::move(response).error();
    uint32_t status = (*response)->status();
    bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    if (!redirect) return Get{std::move(response).value(), url};
    // The first request is hop 0, so up to 11 requests are made: ten redirects are followed and an
    // eleventh is an error.
    if (hop == kMaxRedirects) return std::string("too many redirects for ") + url;
    auto location = (*response)->location();
    if (!location) return "no redirect from GitHub: " + location.error().text;
    // Resolved against the address that just answered, not the first one, so a root path after a
    // change of host stays on the new host. The next round checks the result before fetching it.
    url = resolve_location(url, *location);
  }
}

}  // namespace

std::optional<std::string> read_response_body(Fetcher& fetcher, const ReleaseSite& site, const std::string& url,
                                              std::atomic<uint64_t>& total, const BodySink& sink) {
  auto got = get_following(fetcher, site, url);
  if (!got) return std::move(got).error();
  Response& response = *got->response;
  if (response.status() != 200) return "GitHub answered " + std::to_string(response.status()) + " for " + url;
  // Without an announced length, total keeps its value, and the panel shows 0% while it is zero.
  if (auto length = response.content_length()) total.store(*length);
  std::vector<uint8_t> buf(65536);
  for (;;) {
    auto n = response.read(buf.data(), buf.size());
    if (!n) return std::move(n).error();
    if (*n == 0) return std::nullopt;
    // A text from the sink ends the reading at once and becomes this function's error.
    if (auto stop = sink(buf.data(), *n)) return stop;
  }
}

CheckOutcome check_release(Fetcher& fetcher, const ReleaseSite& site, InstallKind kind) {
  // Uses get_allowed and not get_following because the redirect itself is the answer: its Location
  // carries the tag.
  auto response = get_allowed(fetcher, site, site.base + "/releases/latest");
  if (!response) return std::move(response).error();
  uint32_t status = (*response)->status();
  if (status < 300 || status > 399) return "GitHub answered " + std::to_string(status);
  auto location_text = (*response)->location();
  if (!location_text) return "no redirect from GitHub: " + location_text.error().text;
  // Lets go of the first answer before further requests are made; location_text is a string of its
  // own and stays usable.
  response->reset();
  std::string location = resolve_location(site.base, *location_text);

  // The release's page must lie on the site itself: it becomes "What's new".
  size_t at = location.rfind(kTagPath);
  if (at == std::string::npos) return std::string("no release found on GitHub");
  if (!location.starts_with(site.base + std::string(kTagPath))) return "the address is outside the release site: " + location;
  if (auto refusal = address_refusal(site, location)) return *refusal;
  std::string tag = location.substr(at + kTagPath.size());
  while (tag.ends_with("/")) tag.pop_back();
  if (!plain_tag(tag)) return std::string("no release found on GitHub");
  // Drops leading "v"s, so "v1.5.10" gives "1.5.10". A tag of nothing but "v" finds no other
  // character, and min turns that into an empty version.
  std::string version = tag.substr(std::min(tag.find_first_not_of('v'), tag.size()));

  // An unparsable version such as "1.6.0-beta" is never newer, so it ends as NoUpdate and not as
  // an error.
  if (!version_is_newer(version, kProgramVersion)) return NoUpdate{};
  std::string asset = asset_name(kind, version);
  if (asset.empty()) return std::string("this copy of Quelva isn't updated from GitHub");

  // The address needs the tag as published, with its "v", while the asset's name uses the bare
  // version.
  std::string download = site.base + "/releases/download/" + tag + "/";
  std::string sums;
  std::atomic<uint64_t> announced{0};
  auto failed = read_response_body(fetcher, site, download + "SHA256SUMS.txt", announced,
                                   [&](const uint8_t* data, size_t n) -> std::optional<std::string> {
                                     // Tested before appending, so the text never grows past the
                                     // limit whatever length was announced.
                                     if (sums.size() + n > kMaxSumsBytes) return std::string("the answer is too long");
                                     sums.append(reinterpret_cast<const char*>(data), n);
                                     return std::nullopt;
                                   });
  if (failed) return *failed;
  auto digest = find_digest(sums, asset);
  if (!digest) return std::string("the update is missing from the release");
  return ReleaseInfo{version, location, download + asset, asset, *digest};
}

UpdateState state_after_check(const CheckOutcome& outcome, bool user_asked) {
  if (auto* info = std::get_if<ReleaseInfo>(&outcome)) return update_states::Available{*info};
  // A check the user didn't ask for hides both errors and "up to date", returning to Idle.
  if (!user_asked) return update_states::Idle{};
  if (auto* error = std::get_if<std::string>(&outcome)) return update_states::Failed{*error};
  return update_states::UpToDate{};
}

PanelView panel_view(const UpdateState& state) {
  using namespace update_states;
  // A silent check yields an empty text, which keeps the panel hidden.
  if (auto* s = std::get_if<Checking>(&state)) return s->user_asked ? PanelView{"Checking for updates...", 0, 0} : PanelView{};
  if (std::holds_alternative<UpToDate>(state))
    return {std::string("You have the latest version (") + kProgramVersion + ").", 0, kCloseButton};
  if (auto* s = std::get_if<Available>(&state))
    return {"Quelva " + s->info.version + " is available.", 0, kUpdateButton | kWhatsNewButton | kCloseButton};
  if (auto* s = std::get_if<Downloading>(&state)) {
    // The two counters are read separately while the download runs, so the pair may not match
    // exactly; the cap at 100 below covers that. The product is taken in 128 bits so it can't
    // overflow, and division rounds down: 3 of 8 bytes shows 37%.
    uint64_t done = s->counters->done.load(), total = s->counters->total.load();
    uint64_t percent = 0;
    if (total != 0)
      percent = static_cast<uint64_t>(std::min<unsigned __int128>(static_cast<unsigned __int128>(done) * 100 / total, 100));
    return {"Downloading Quelva " + s->info.version + "... " + std::to_string(percent) + "%", 0, 0};
  }
  if (auto* s = std::get_if<Failed>(&state)) return {"Update failed: " + s->message, 2, kTryAgainButton | kCloseButton};
  // Idle and Closed end here, with the panel hidden.
  return {};
}

}  // namespace quelva::gui
