// Outcomes of the setup's steps: success, or one line of text for the user.
// The setup reports every failure as such a line (shown in a box, written
// to the error file, or shown on the wizard's page); no caller decides
// anything by the text.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace quelva::setup {

class [[nodiscard]] Status {
 public:
  Status() = default;
  static Status fail(std::string text) {
    Status s;
    s.error_ = std::move(text);
    return s;
  }
  bool ok() const { return !error_; }
  const std::string& error() const { return *error_; }

 private:
  std::optional<std::string> error_;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}
  Result(Status failed) : error_(failed.error()) {}
  bool ok() const { return value_.has_value(); }
  T& value() { return *value_; }
  const std::string& error() const { return error_; }
  Status status() const { return ok() ? Status() : Status::fail(error_); }

 private:
  std::optional<T> value_;
  std::string error_;
};

// Returns from the enclosing function with the failure of a Status.
#define QV_SETUP_TRY(expr)            \
  do {                                \
    ::quelva::setup::Status s_ = (expr); \
    if (!s_.ok()) return s_;          \
  } while (0)

}  // namespace quelva::setup
