// A release site in memory for the updater's tests: each address answers
// with a status, a Location, a body and an announced length, and every
// request is recorded in order.
#pragma once

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "gui/update/update.h"

namespace quelva::gui::fake {

struct FakeAnswer {
  uint32_t status = 200;
  std::string location;  // empty: reading the Location fails
  std::string body;
  bool announce_length = true;
  bool fail_read = false;  // the body stops half way with an error
};

class FakeFetcher : public Fetcher {
 public:
  std::map<std::string, FakeAnswer> answers;
  std::vector<std::string> requests;

  UpdateResult<std::unique_ptr<Response>> get(const std::string& url) override {
    requests.push_back(url);
    auto it = answers.find(url);
    return std::unique_ptr<Response>(new FakeResponse(it == answers.end() ? FakeAnswer{404} : it->second));
  }

 private:
  class FakeResponse : public Response {
   public:
    explicit FakeResponse(FakeAnswer a) : a_(std::move(a)) {}
    uint32_t status() const override { return a_.status; }
    Result<std::string, Failure> location() override {
      if (a_.location.empty()) return Failure{"the header is missing"};
      return a_.location;
    }
    std::optional<uint64_t> content_length() override {
      if (!a_.announce_length) return std::nullopt;
      return a_.body.size();
    }
    UpdateResult<size_t> read(uint8_t* buf, size_t n) override {
      size_t left = a_.body.size() - pos_;
      if (a_.fail_read && pos_ >= a_.body.size() / 2) return std::string("the download stopped: reset by peer");
      size_t take = std::min({n, left, a_.fail_read ? a_.body.size() / 2 - pos_ : left, size_t(1000)});
      std::copy_n(a_.body.data() + pos_, take, buf);
      pos_ += take;
      return take;
    }

   private:
    FakeAnswer a_;
    size_t pos_ = 0;
  };
};

inline const char kBase[] = "https://github.com/dravik/quelva";
inline ReleaseSite fake_site() { return ReleaseSite{kBase, {"objects.example.com"}}; }

}  // namespace quelva::gui::fake
