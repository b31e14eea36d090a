/*
 * Matches the members of a JSON object against a field table and hands each value to its field's
 * reader, which checks the type and stores it. Readers hold their destination by reference, so the
 * destination must outlive the ReadFn. The first failure ends the read, and what earlier members
 * stored stays in place.
 */
#include "setup/install/record_reader.h"

namespace quelva::setup::json {

bool read_record(const JsonValue& v, std::initializer_list<Field> fields, Unknown unknown) {
  const JsonObject* obj = v.as_object();
  if (!obj) return false;
  // Runs parallel to `fields`: with fields a and b and only b given it ends as {false, true}, and
  // the read fails if a is required.
  std::vector<bool> seen(fields.size(), false);
  std::vector<std::string_view> skipped;
  for (const auto& [key, value] : *obj) {
    size_t i = 0;
    for (const Field& f : fields) {
      if (f.key == key) break;
      ++i;
    }
    if (i == fields.size()) {
      if (unknown == Unknown::Refuse) return false;
      // A skipped key may still not be given twice.
      for (std::string_view s : skipped)
        if (s == key) return false;
      skipped.push_back(key);
      continue;
    }
    if (seen[i]) return false;
    seen[i] = true;
    if (!(fields.begin() + i)->read(value)) return false;
  }
  size_t i = 0;
  for (const Field& f : fields) {
    if (f.required && !seen[i]) return false;
    ++i;
  }
  return true;
}

namespace {

// A value of the one JSON type that the accessor `As` gives.
template <class T, const T* (JsonValue::*As)() const>
ReadFn typed(T& out) {
  return [&out](const JsonValue& v) {
    const T* p = (v.*As)();
    if (!p) return false;
    out = *p;
    return true;
  };
}

}  // namespace

ReadFn text(std::string& out) { return typed<std::string, &JsonValue::as_string>(out); }

ReadFn text_or_null(std::optional<std::string>& out) {
  return [&out](const JsonValue& v) {
    if (v.is_null()) {
      // Null clears what `out` held before; an absent optional key never gets here and leaves it
      // unchanged.
      out.reset();
      return true;
    }
    const std::string* s = v.as_string();
    if (!s) return false;
    out = *s;
    return true;
  };
}

ReadFn boolean(bool& out) { return typed<bool, &JsonValue::as_bool>(out); }

ReadFn uint64(uint64_t& out) { return typed<uint64_t, &JsonValue::as_uint>(out); }

ReadFn texts(std::vector<std::string>& out) {
  return list(out, [](const JsonValue& e, std::string& s) { return text(s)(e); });
}

}  // namespace quelva::setup::json
