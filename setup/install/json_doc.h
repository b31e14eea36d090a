// A JSON document as a plain tree, read through nlohmann-json's SAX
// interface. The tree keeps what the strict readers of the manifest and the
// uninstall log must see and a DOM would hide: object members in document
// order with repeated keys kept, and the kind of each number (unsigned,
// negative or with a fraction/exponent).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quelva::setup {

struct JsonValue;
struct JsonMember;
using JsonArray = std::vector<JsonValue>;
using JsonObject = std::vector<JsonMember>;

// A number that is not a decimal integer without sign (negative, fraction,
// exponent, or too large for 64 bits).
struct JsonOtherNumber {};

struct JsonValue {
  std::variant<std::nullptr_t, bool, uint64_t, JsonOtherNumber, std::string, JsonArray, JsonObject> v;

  bool is_null() const { return std::holds_alternative<std::nullptr_t>(v); }
  const bool* as_bool() const { return std::get_if<bool>(&v); }
  const uint64_t* as_uint() const { return std::get_if<uint64_t>(&v); }
  const std::string* as_string() const { return std::get_if<std::string>(&v); }
  const JsonArray* as_array() const { return std::get_if<JsonArray>(&v); }
  const JsonObject* as_object() const { return std::get_if<JsonObject>(&v); }
};

struct JsonMember {
  std::string key;
  JsonValue value;
};

// Parses one JSON value followed by nothing but whitespace. Refuses a
// byte-order mark, invalid UTF-8 and control characters in strings, trailing
// commas and a second value.
std::optional<JsonValue> parse_json(std::string_view text);

}  // namespace quelva::setup
