// Strict reading of JSON records into plain structs, shared by the manifest
// and the uninstall log. A record is a JSON object whose members are matched
// against a table of fields: a key given twice fails, an unknown key fails
// (or is skipped where the record allows it), and a required field that is
// absent fails. Field readers check the JSON type of their value.
#pragma once

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "setup/install/json_doc.h"

namespace quelva::setup::json {

using ReadFn = std::function<bool(const JsonValue&)>;

struct Field {
  std::string_view key;
  bool required;
  ReadFn read;
};

enum class Unknown { Refuse, Skip };

bool read_record(const JsonValue& v, std::initializer_list<Field> fields, Unknown unknown = Unknown::Refuse);

inline Field req(std::string_view key, ReadFn fn) { return {key, true, std::move(fn)}; }
inline Field opt(std::string_view key, ReadFn fn) { return {key, false, std::move(fn)}; }

// Field readers into a destination.
ReadFn text(std::string& out);                  // a string
ReadFn text_or_null(std::optional<std::string>& out);  // a string, or null for none
ReadFn boolean(bool& out);
ReadFn uint64(uint64_t& out);
ReadFn texts(std::vector<std::string>& out);    // an array of strings

// A string that is one of the names of `values`; `out` gets its value.
template <class E>
ReadFn one_of(E& out, std::initializer_list<std::pair<std::string_view, E>> values) {
  return [&out, table = std::vector<std::pair<std::string_view, E>>(values)](const JsonValue& v) {
    const std::string* s = v.as_string();
    if (!s) return false;
    for (const auto& [name, value] : table) {
      if (*s == name) {
        out = value;
        return true;
      }
    }
    return false;
  };
}

// An array whose elements are read by `read_one` into new elements of `out`.
template <class T, class F>
ReadFn list(std::vector<T>& out, F read_one) {
  return [&out, read_one](const JsonValue& v) {
    const JsonArray* arr = v.as_array();
    if (!arr) return false;
    for (const JsonValue& e : *arr) {
      T item{};
      if (!read_one(e, item)) return false;
      out.push_back(std::move(item));
    }
    return true;
  };
}

}  // namespace quelva::setup::json
