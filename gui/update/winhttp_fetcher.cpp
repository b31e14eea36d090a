// The updater's HTTPS client on WinHTTP: see winhttp_fetcher.h.
#include "gui/update/winhttp_fetcher.h"

#include <windows.h>

#include <winhttp.h>

#include "gui/win/dialogs.h"

namespace quelva::gui {

namespace {

// Fetches an address with one GET through WinHTTP and hands back an open answer, whose body the
// caller reads piece by piece. get() splits the address, opens session, connection and request in
// that order, sends, and waits for the headers. The answer owns the three handles, so on an early
// return those already opened close by themselves. A redirect comes back like any other answer,
// with its status and location() for the caller to act on.
struct Address {
  std::wstring host, path;
  INTERNET_PORT port = INTERNET_DEFAULT_HTTPS_PORT;
  bool secure = true;
};

// Splits "https://host/path"; with `loopback`, also "http://127.0.0.1:port/path".
std::optional<Address> split_address(const std::string& url, bool loopback) {
  Address a;
  std::string rest;
  if (url.starts_with("https://")) {
    rest = url.substr(8);
  } else if (loopback && url.starts_with("http://127.0.0.1:")) {
    // Cuts only the 7 characters of the scheme. The prefix just tested ends in a colon, so the
    // search for one below always succeeds.
    rest = url.substr(7);
    a.secure = false;
  } else {
    return std::nullopt;
  }
  size_t slash = rest.find('/');
  std::string host = rest.substr(0, slash);
  // Everything from the first slash on is the path, including a query. Without a slash, the substr
  // above takes the whole rest as host and the path becomes "/".
  a.path = slash == std::string::npos ? L"/" : widen(rest.substr(slash));
  if (!a.secure) {
    size_t colon = host.find(':');
    unsigned long port = std::strtoul(host.c_str() + colon + 1, nullptr, 10);
    // Text without digits parses as 0 and is refused. The upper bound has to be tested before the
    // cast to 16 bits, which would turn 65616 into port 80.
    if (port == 0 || port > 65535) return std::nullopt;
    a.port = static_cast<INTERNET_PORT>(port);
    host.resize(colon);
  }
  a.host = widen(host);
  return a;
}

// Sole owner of one WinHTTP handle. Moving from a Handle leaves it null, so the same handle is
// never closed twice.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HINTERNET h) : h_(h) {}
  Handle(Handle&& o) noexcept : h_(o.h_) { o.h_ = nullptr; }
  Handle& operator=(Handle&& o) noexcept {
    // The swap passes the old handle to the source object, whose destructor closes it.
    std::swap(h_, o.h_);
    return *this;
  }
  ~Handle() {
    if (h_) WinHttpCloseHandle(h_);
  }
  HINTERNET get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  HINTERNET h_ = nullptr;
};

// An open answer; its handles close in reverse order: request, connection, session.
class WinHttpResponse : public Response {
 public:
  Handle session, connection, request;
  uint32_t code = 0;

  uint32_t status() const override { return code; }
  Result<std::string, Failure> location() override {
    // Room for 2048 wide characters. WinHTTP counts this size in bytes both going in and coming
    // out, hence the multiplication and the division. A longer location makes the query fail and
    // is reported as a Failure, not cut short.
    std::vector<wchar_t> buf(4096 / sizeof(wchar_t));
    DWORD size = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
    if (!WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_LOCATION, WINHTTP_HEADER_NAME_BY_INDEX, buf.data(), &size,
                             WINHTTP_NO_HEADER_INDEX))
      return Failure{winhttp_message(GetLastError())};
    return narrow_lossy(buf.data(), size / sizeof(wchar_t));
  }
  std::optional<uint64_t> content_length() override {
    DWORD length = 0, size = sizeof length;
    // A missing header, as in a chunked answer, gives nothing rather than 0, so callers can tell
    // an unknown length from an empty body.
    if (!WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_CONTENT_LENGTH | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &length, &size, WINHTTP_NO_HEADER_INDEX))
      return std::nullopt;
    return length;
  }
  UpdateResult<size_t> read(uint8_t* buf, size_t n) override {
    DWORD got = 0;
    // Asks for at most 1,048,576 bytes per call, so the cast to DWORD can't truncate a huge n.
    // Fewer bytes than asked may arrive, and a successful read of 0 marks the end of the body, so
    // the caller has to loop.
    if (!WinHttpReadData(request.get(), buf, static_cast<DWORD>(std::min<size_t>(n, 1u << 20)), &got))
      return "the download stopped: " + winhttp_message(GetLastError());
    return size_t(got);
  }
};

}  // namespace

std::string winhttp_message(unsigned long code) {
  wchar_t* buf = nullptr;
  // The texts for WinHTTP's own codes are stored in winhttp.dll, while other codes are found in
  // the system's table. With FORMAT_MESSAGE_ALLOCATE_BUFFER the function allocates the text and
  // writes its address to buf, which LocalFree must release.
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS,
                           GetModuleHandleW(L"winhttp.dll"), code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  // Trailing line breaks, spaces and full stops are trimmed so that the text fits at the end of a
  // longer message: "Timed out.\r\n" becomes "Timed out".
  if (n && buf) {
    while (n && (buf[n - 1] == L'\n' || buf[n - 1] == L'\r' || buf[n - 1] == L' ' || buf[n - 1] == L'.')) n--;
    text = narrow_lossy(buf, n);
  }
  if (buf) LocalFree(buf);
  // Two fallbacks follow, so the result is never empty: the system's message, then the bare
  // number.
  if (text.empty()) text = system_message(code);
  if (text.empty()) text = "error " + std::to_string(code);
  return text;
}

UpdateResult<std::unique_ptr<Response>> WinHttpFetcher::get(const std::string& url) {
  auto address = split_address(url, allow_loopback_http_);
  if (!address) return std::string("only https addresses");
  auto r = std::make_unique<WinHttpResponse>();
  r->session = Handle(WinHttpOpen(widen(kUserAgent).c_str(), WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                                  WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  // Older systems reject the automatic proxy type with this error, so only then is the session
  // opened again with the default proxy setting.
  if (!r->session && GetLastError() == ERROR_INVALID_PARAMETER)  // systems before Windows 8.1
    r->session = Handle(WinHttpOpen(widen(kUserAgent).c_str(), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                    WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  if (!r->session) return "couldn't start WinHTTP: " + winhttp_message(GetLastError());
  // This only records host and port; the network is first used when the request is sent, so an
  // unreachable host shows up there.
  r->connection = Handle(WinHttpConnect(r->session.get(), address->host.c_str(), address->port, 0));
  if (!r->connection) return "couldn't connect: " + winhttp_message(GetLastError());
  r->request = Handle(WinHttpOpenRequest(r->connection.get(), L"GET", address->path.c_str(), nullptr,
                                         WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                         address->secure ? WINHTTP_FLAG_SECURE : 0));
  if (!r->request) return "couldn't open the request: " + winhttp_message(GetLastError());
  // Has to be set before sending. Otherwise WinHTTP would follow a redirect itself and the caller
  // would never see the new address.
  DWORD off = WINHTTP_DISABLE_REDIRECTS;
  if (!WinHttpSetOption(r->request.get(), WINHTTP_OPTION_DISABLE_FEATURE, &off, sizeof off))
    return winhttp_message(GetLastError());
  if (!WinHttpSendRequest(r->request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0))
    return "couldn't reach GitHub: " + winhttp_message(GetLastError());
  // Waits for the answer's headers, which must have arrived before the status, location or length
  // can be queried.
  if (!WinHttpReceiveResponse(r->request.get(), nullptr))
    return "no answer from GitHub: " + winhttp_message(GetLastError());
  DWORD status = 0, size = sizeof status;
  // If the status can't be read, the answer is still returned with code 0, which is no valid HTTP
  // status.
  if (!WinHttpQueryHeaders(r->request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
    status = 0;
  r->code = status;
  return std::unique_ptr<Response>(std::move(r));
}

}  // namespace quelva::gui
