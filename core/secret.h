// Wiping secrets: every copy of a password the engine makes is overwritten
// with zeros before its memory is given back, the whole buffer and not only
// its first byte, in a way the compiler may not drop as a dead store.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace quelva {

// Overwrites n bytes at p with zeros.
void wipe_bytes(void* p, size_t n);

// Wipes the whole capacity of a string or vector, then empties it.
template <class C>
void wipe_container(C& c) {
  c.resize(c.capacity());
  if (!c.empty()) wipe_bytes(c.data(), c.size() * sizeof(c[0]));
  c.clear();
}

// Text that is wiped when it goes. Move-only, so that no copy escapes the
// wiping; a moved-from value is empty.
template <class Char>
class SecretText {
 public:
  SecretText() = default;
  // A short text lives inside the string object itself, and moving it
  // copies the characters: the moved-from string is wiped too (taken by
  // reference, so that no parameter copy is left unwiped in between).
  explicit SecretText(std::basic_string<Char>&& s) : s_(std::move(s)) { wipe_container(s); }
  SecretText(SecretText&& o) noexcept : s_(std::move(o.s_)) { wipe_container(o.s_); }
  SecretText& operator=(SecretText&& o) noexcept {
    if (this != &o) {
      wipe_container(s_);
      s_ = std::move(o.s_);
      wipe_container(o.s_);
    }
    return *this;
  }
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  ~SecretText() { wipe_container(s_); }

  const std::basic_string<Char>& get() const { return s_; }

 private:
  std::basic_string<Char> s_;
};

}  // namespace quelva
