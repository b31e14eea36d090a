// Secrets are wiped in every copy the engine makes: also the characters a
// move leaves behind in a short string's inline buffer.
#include <gtest/gtest.h>

#include <string>

#include "core/secret.h"

namespace quelva {
namespace {

// Whether any of the `capacity` characters at `p` is not zero. The string
// object stays alive, so its buffer (inline or not) is still readable.
template <class Char>
bool any_left(const Char* p, size_t capacity) {
  for (size_t i = 0; i < capacity; ++i)
    if (p[i] != 0) return true;
  return false;
}

TEST(SecretText, MovesLeaveNoCopyBehind) {
  // Short texts live inside the string object: a move copies them.
  for (const std::string& text : {std::string("pw"), std::string("secret12"), std::string(40, 'k')}) {
    SCOPED_TRACE(text);
    std::string source = text;
    const char* inline_or_heap = source.data();
    const size_t capacity = source.capacity();
    const bool inline_buffer = source.capacity() < 16;
    SecretText<char> a(std::move(source));
    EXPECT_EQ(a.get(), text);
    // A heap buffer changed owner; an inline one stayed in `source`.
    if (inline_buffer) {
      EXPECT_FALSE(any_left(inline_or_heap, capacity));
    }

    SecretText<char> b(std::move(a));
    EXPECT_EQ(b.get(), text);
    EXPECT_TRUE(a.get().empty());
    EXPECT_FALSE(any_left(a.get().data(), a.get().capacity()));

    SecretText<char> c;
    c = std::move(b);
    EXPECT_EQ(c.get(), text);
    EXPECT_FALSE(any_left(b.get().data(), b.get().capacity()));
  }
  // Wide text, as handed to the UnRAR library.
  std::wstring wide = L"pw";
  const wchar_t* inline_w = wide.data();
  const size_t cap_w = wide.capacity();
  const bool inline_wide = cap_w * sizeof(wchar_t) < 16;
  SecretText<wchar_t> w(std::move(wide));
  EXPECT_EQ(w.get(), L"pw");
  if (inline_wide) {
    EXPECT_FALSE(any_left(inline_w, cap_w));
  }
}

}  // namespace
}  // namespace quelva
