// The payload: one XZ stream whose decoded bytes are the packed files one
// after another, each exactly its manifest size, nothing before, between or
// after them. Read with liblzma, strictly in order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace quelva::setup {

class PayloadReader {
 public:
  explicit PayloadReader(std::span<const uint8_t> xz);
  ~PayloadReader();
  PayloadReader(const PayloadReader&) = delete;
  PayloadReader& operator=(const PayloadReader&) = delete;

  // Reads up to `size` decoded bytes; 0 only at the end of the stream. A
  // damaged stream (its checks fail) gives an error text.
  struct Read {
    size_t n = 0;
    std::optional<std::string> error;
  };
  Read read(uint8_t* out, size_t size);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// Decodes the whole payload once and checks that it holds exactly `total`
// bytes and that the stream's own checks pass. Nothing else is looked at, so
// an install can refuse a short, long or damaged payload before it changes
// anything on the machine. The error text says which it was.
std::optional<std::string> check_payload(std::span<const uint8_t> xz, uint64_t total);

}  // namespace quelva::setup
