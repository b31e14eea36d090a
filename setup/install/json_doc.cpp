/*
 * Turns a text into a JsonValue tree while the library's SAX parser reads it. The parser's
 * callbacks drive a builder that keeps the open containers on a stack. A finished value goes to
 * the innermost open container, or becomes the root when none is open. The tree is handed out only
 * when the whole parse succeeded.
 */
#include "setup/install/json_doc.h"

#include <nlohmann/json.hpp>

namespace quelva::setup {

namespace {

// Builds the tree: a stack of open containers, each value attached to the
// innermost one (to the pending key of an object).
class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return put(JsonValue{nullptr}); }
  bool boolean(bool b) override { return put(JsonValue{b}); }
  // The parser calls this for integers with a minus sign; one without a sign that is too large for
  // 64 bits arrives as a float, so both end as JsonOtherNumber.
  bool number_integer(number_integer_t) override { return put(JsonValue{JsonOtherNumber{}}); }
  bool number_unsigned(number_unsigned_t u) override { return put(JsonValue{uint64_t{u}}); }
  bool number_float(number_float_t, const string_t&) override { return put(JsonValue{JsonOtherNumber{}}); }
  bool string(string_t& s) override { return put(JsonValue{std::move(s)}); }
  bool binary(binary_t&) override { return false; }

  bool start_object(std::size_t) override {
    stack_.push_back(Open{JsonValue{JsonObject{}}, {}});
    return true;
  }
  bool key(string_t& k) override {
    stack_.back().key = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override {
    stack_.push_back(Open{JsonValue{JsonArray{}}, {}});
    return true;
  }
  bool end_array() override { return close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    failed_ = true;
    return false;
  }

  // Moves the root out, so it can be called once per parse.
  std::optional<JsonValue> result() {
    if (failed_ || !root_) return std::nullopt;
    return std::move(root_);
  }

 private:
  struct Open {
    JsonValue value;
    std::string key;
  };

  bool put(JsonValue v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Open& top = stack_.back();
    if (auto* arr = std::get_if<JsonArray>(&top.value.v)) {
      arr->push_back(std::move(v));
    } else {
      std::get<JsonObject>(top.value.v).push_back(JsonMember{std::move(top.key), std::move(v)});
    }
    return true;
  }

  // A container joins its parent only when complete. For {"a":[1]} the key "a" waits in the
  // object's entry while the array is filled; popping first makes that object the top again, so
  // put() files the array under "a".
  bool close() {
    JsonValue done = std::move(stack_.back().value);
    stack_.pop_back();
    return put(std::move(done));
  }

  std::vector<Open> stack_;
  std::optional<JsonValue> root_;
  bool failed_ = false;
};

}  // namespace

std::optional<JsonValue> parse_json(std::string_view text) {
  // The library skips a byte-order mark; our documents must not have one.
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") return std::nullopt;
  TreeBuilder builder;
  bool ok = false;
  try {
    // The last argument demands the end of the input after the value; without it "1 2" would pass
    // as 1.
    ok = nlohmann::json::sax_parse(text, &builder, nlohmann::json::input_format_t::json, true);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!ok) return std::nullopt;
  return builder.result();
}

}  // namespace quelva::setup
