/*
 * Builds the value digit by digit, giving up at the first bad character or overflow.
 */
#include "core/decimal.h"

namespace quelva {

std::optional<uint64_t> parse_decimal_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // A lone '+' also ends here; the loop would otherwise return 0.
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, which would wrap silently: after 1844674407370955161, digit 5
    // passes and 6 fails.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;  // does not fit 64 bits
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace quelva
