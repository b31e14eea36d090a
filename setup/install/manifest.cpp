/*
 * Reads the setup's description from JSON into typed records and accepts it only as a whole. The
 * text first becomes a JsonValue tree; then one table of keys for each kind of record says which
 * are required and which reader fills which field. Readers nest: the top table hands the "app"
 * object and each list element to the reader of its record. A single failure anywhere makes
 * parse_manifest return nothing.
 */
#include "setup/install/manifest.h"

#include "setup/install/json_doc.h"
#include "setup/install/record_reader.h"

namespace quelva::setup {

namespace {

using namespace json;

// A string, or an integer that fits a DWORD; nothing else.
ReadFn reg_value(RegValue& out) {
  // The reader holds a reference to `out`, so the field must outlive it. In parse_manifest the
  // record is a local that lives past the read_record call.
  return [&out](const JsonValue& v) {
    if (const std::string* s = v.as_string()) {
      out = *s;
      return true;
    }
    const uint64_t* u = v.as_uint();
    // 4294967295 is the largest number taken and 4294967296 is refused. A negative number or a
    // fraction is a JsonOtherNumber, so as_uint gives null and it is refused too.
    if (!u || *u > 0xFFFFFFFFull) return false;
    out = static_cast<uint32_t>(*u);
    return true;
  };
}

// An object mapping names to values; a repeated name keeps its later value.
template <class T>
ReadFn name_map(std::map<std::string, T>& out, ReadFn (*reader)(T&)) {
  return [&out, reader](const JsonValue& v) {
    const JsonObject* obj = v.as_object();
    if (!obj) return false;
    for (const auto& [key, value] : *obj) {
      T item{};
      if (!reader(item)(value)) return false;
      // The JSON tree keeps repeated members in document order, so {"a":"1","a":"2"} assigns twice
      // and leaves "2". Names here are free, unlike the fixed keys of a record.
      out[key] = std::move(item);
    }
    return true;
  };
}

bool read_app(const JsonValue& v, App& a) {
  return read_record(v, {
      req("id", text(a.id)),
      req("name", text(a.name)),
      req("version", text(a.version)),
      opt("publisher", text(a.publisher)),
      opt("url", text(a.url)),
      opt("support_url", text(a.support_url)),
      req("dir", text(a.dir)),
      opt("scope", one_of(a.scope, {{"user", Scope::User}, {"machine", Scope::Machine}, {"ask", Scope::Ask}})),
      opt("delete", texts(a.delete_patterns)),
      opt("uninstall_icon", text_or_null(a.uninstall_icon)),
      opt("icon", text_or_null(a.icon)),
      opt("license", text_or_null(a.license)),
      opt("output", text(a.output)),
  });
}

bool read_task(const JsonValue& v, Task& t) {
  return read_record(v, {
      req("name", text(t.name)),
      req("label", text(t.label)),
      opt("checked", boolean(t.checked)),
  });
}

bool read_file(const JsonValue& v, File& f) {
  return read_record(v, {
      req("source", text(f.source)),
      req("dest", text(f.dest)),
      opt("rename", text_or_null(f.rename)),
      opt("task", text_or_null(f.task)),
  });
}

// Unknown keys are skipped in this record alone; the other tables here pass no such choice and
// stay strict.
bool read_packed(const JsonValue& v, Packed& p) {
  return read_record(v,
                     {
                         req("dest", text(p.dest)),
                         req("size", uint64(p.size)),
                         opt("task", text_or_null(p.task)),
                     },
                     Unknown::Skip);
}

bool read_shortcut(const JsonValue& v, Shortcut& s) {
  return read_record(v, {
      req("path", text(s.path)),
      req("target", text(s.target)),
      opt("args", text(s.args)),
      opt("task", text_or_null(s.task)),
  });
}

bool read_registry(const JsonValue& v, Registry& r) {
  return read_record(v, {
      req("root", text(r.root)),
      req("key", text(r.key)),
      opt("name", text_or_null(r.name)),
      req("value", reg_value(r.value)),
      opt("type", text_or_null(r.type)),
      opt("uninstall", one_of(r.uninstall, {{"value", RegUninstall::Value},
                                            {"key", RegUninstall::Key},
                                            {"keep", RegUninstall::Keep}})),
      opt("task", text_or_null(r.task)),
      opt("each", text_or_null(r.each)),
  });
}

bool read_path(const JsonValue& v, PathEntry& p) {
  return read_record(v, {
      req("dir", text(p.dir)),
      opt("task", text_or_null(p.task)),
  });
}

// Serves both "run" and "uninstall_run", so a key added here is accepted in both lists.
bool read_run(const JsonValue& v, Run& r) {
  return read_record(v, {
      req("file", text(r.file)),
      opt("args", text(r.args)),
      opt("hidden", boolean(r.hidden)),
      opt("wait", boolean(r.wait)),
      opt("launch", boolean(r.launch)),
      opt("if_param", text_or_null(r.if_param)),
      opt("as_user", boolean(r.as_user)),
      opt("task", text_or_null(r.task)),
  });
}

// Wraps read_app as a ReadFn bound to its target, because "app" is one object and not a list whose
// elements are passed to the record function.
ReadFn app(App& out) {
  return [&out](const JsonValue& v) { return read_app(v, out); };
}

}  // namespace

std::optional<Manifest> parse_manifest(std::string_view bytes) {
  std::optional<JsonValue> doc = parse_json(bytes);
  if (!doc) return std::nullopt;
  Manifest m;
  // Several keys are singular while their fields are plural ("task" fills m.tasks). The key is the
  // document's format, so renaming a field must leave it alone.
  bool ok = read_record(*doc, {
      req("app", app(m.app)),
      opt("lists", name_map<std::vector<std::string>>(m.lists, &texts)),
      opt("defines", name_map<std::string>(m.defines, &text)),
      opt("task", list(m.tasks, read_task)),
      opt("file", list(m.files, read_file)),
      opt("shortcut", list(m.shortcuts, read_shortcut)),
      opt("registry", list(m.registry, read_registry)),
      opt("path", list(m.paths, read_path)),
      opt("run", list(m.run, read_run)),
      opt("uninstall_run", list(m.uninstall_run, read_run)),
      opt("packed", list(m.packed, read_packed)),
      opt("license_text", text_or_null(m.license_text)),
  });
  if (!ok) return std::nullopt;
  return m;
}

}  // namespace quelva::setup
