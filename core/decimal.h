// Reading an unsigned decimal number given as text (an environment
// variable, a command-line value, a link's id): the digits 0-9 with one
// optional leading '+', nothing else (no blanks, no sign '-', no base
// prefix), and the value must fit 64 bits. Everything else is refused, not
// clamped, so a typing error is never taken for some other number.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quelva {

std::optional<uint64_t> parse_decimal_u64(std::string_view text);

}  // namespace quelva
