// The updater's HTTPS client on WinHTTP: one GET per call, redirects never
// followed by WinHTTP itself (the updater follows them after its own
// address check). Only "https://" addresses on port 443 are fetched; a
// test may allow plain "http://127.0.0.1:<port>/" addresses to reach a
// server of its own on the loopback address.
#pragma once

#include "gui/update/update.h"

namespace quelva::gui {

class WinHttpFetcher : public Fetcher {
 public:
  explicit WinHttpFetcher(bool allow_loopback_http = false) : allow_loopback_http_(allow_loopback_http) {}
  UpdateResult<std::unique_ptr<Response>> get(const std::string& url) override;

 private:
  bool allow_loopback_http_;
};

// The text of a WinHTTP or system error code.
std::string winhttp_message(unsigned long code);

}  // namespace quelva::gui
