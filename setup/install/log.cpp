/*
 * Reads, writes and updates the record that the uninstaller works from. Parsing goes from bytes to
 * a JsonValue tree and from there through record readers into a Log; formatting builds an ordered
 * document and prints it. An install begins with start_log, which continues or replaces the
 * earlier record, and the add functions then append items without duplicates. Paths are compared
 * by their components, not as raw text.
 */
#include "setup/install/log.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "setup/install/json_doc.h"
#include "setup/install/record_reader.h"

namespace quelva::setup {

namespace {

using namespace json;

bool read_reg_entry(const JsonValue& v, RegEntry& r) {
  return read_record(v,
                     {
                         req("root", text(r.root)),
                         req("key", text(r.key)),
                         opt("name", text_or_null(r.name)),
                         req("tree", boolean(r.tree)),
                     },
                     Unknown::Skip);
}

// Fills root and key only; name and tree keep their defaults, which matches what format_log writes
// for a created key.
bool read_reg_key(const JsonValue& v, RegEntry& r) {
  return read_record(v, {req("root", text(r.root)), req("key", text(r.key))}, Unknown::Skip);
}

bool read_logged_run(const JsonValue& v, LoggedRun& r) {
  return read_record(v,
                     {
                         req("file", text(r.file)),
                         req("args", text(r.args)),
                         req("hidden", boolean(r.hidden)),
                         req("wait", boolean(r.wait)),
                     },
                     Unknown::Skip);
}

// The components of a path as the log compares them.
std::vector<std::string_view> components(std::string_view p) {
  // The parts are views into `p`, so its text must outlive the result. "C:\a\\b\." gives "C:", "a"
  // and "b"; ".." is kept as an ordinary component.
  std::vector<std::string_view> out;
  size_t i = 0;
  // When no separator is left, j is the size and i becomes size + 1, which ends the loop.
  while (i <= p.size()) {
    size_t j = p.find_first_of("\\/", i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    if (!part.empty() && part != ".") out.push_back(part);
    i = j + 1;
  }
  return out;
}

bool is_drive(std::string_view c) {
  return c.size() == 2 && c[1] == ':' && ((c[0] >= 'A' && c[0] <= 'Z') || (c[0] >= 'a' && c[0] <= 'z'));
}

}  // namespace

std::optional<Log> parse_log(std::string_view bytes) {
  std::optional<JsonValue> doc = parse_json(bytes);
  if (!doc) return std::nullopt;
  Log log;
  bool ok = read_record(*doc,
                        {
                            req("name", text(log.name)),
                            req("id", text(log.id)),
                            req("machine", boolean(log.machine)),
                            req("tasks", texts(log.tasks)),
                            req("files", texts(log.files)),
                            req("dirs", texts(log.dirs)),
                            req("shortcuts", texts(log.shortcuts)),
                            req("registry", list(log.registry, read_reg_entry)),
                            req("paths", texts(log.paths)),
                            req("uninstall_run", list(log.uninstall_run, read_logged_run)),
                            opt("created_keys", list(log.created_keys, read_reg_key)),
                        },
                        Unknown::Skip);
  // A failed read may have filled some members already, so the partial log is dropped whole.
  if (!ok) return std::nullopt;
  return log;
}

std::optional<std::string> format_log(const Log& log) {
  // The library's pretty printer with two blanks of indentation and UTF-8
  // kept as it is gives exactly the log's form: one member or element a
  // line, "[]" for an empty list, \b \t \n \f \r and \u00xx (lower-case)
  // escapes for control characters, no final line feed.
  using Doc = nlohmann::ordered_json;
  // An ordered document prints members in the order they are assigned. The order of the
  // assignments below is therefore part of the file's form, and moving one changes the written
  // bytes.
  Doc registry = Doc::array();
  for (const RegEntry& r : log.registry) {
    Doc e = Doc::object();
    e["root"] = r.root;
    e["key"] = r.key;
    // The name is written even when there is none, as null, so each entry has the same four
    // members.
    e["name"] = r.name ? Doc(*r.name) : Doc(nullptr);
    e["tree"] = r.tree;
    registry.push_back(std::move(e));
  }
  Doc runs = Doc::array();
  for (const LoggedRun& r : log.uninstall_run) {
    Doc e = Doc::object();
    e["file"] = r.file;
    e["args"] = r.args;
    e["hidden"] = r.hidden;
    e["wait"] = r.wait;
    runs.push_back(std::move(e));
  }
  Doc doc = Doc::object();
  doc["name"] = log.name;
  doc["id"] = log.id;
  doc["machine"] = log.machine;
  doc["tasks"] = log.tasks;
  doc["files"] = log.files;
  doc["dirs"] = log.dirs;
  doc["shortcuts"] = log.shortcuts;
  doc["registry"] = std::move(registry);
  doc["paths"] = log.paths;
  doc["uninstall_run"] = std::move(runs);
  // parse_log treats this member as optional, so leaving it out for an empty list still reads back
  // as an equal log.
  if (!log.created_keys.empty()) {
    Doc keys = Doc::array();
    for (const RegEntry& k : log.created_keys) {
      Doc e = Doc::object();
      e["root"] = k.root;
      e["key"] = k.key;
      keys.push_back(std::move(e));
    }
    doc["created_keys"] = std::move(keys);
  }
  try {
    return doc.dump(2, ' ', false, Doc::error_handler_t::strict);
  } catch (const Doc::type_error&) {
    return std::nullopt;  // a text that is not UTF-8
  }
}

bool same_log_path(std::string_view a, std::string_view b) {
  auto ca = components(a), cb = components(b);
  if (ca.size() != cb.size()) return false;
  // A leading separator makes a path rooted; it must agree too.
  auto rooted = [](std::string_view p) { return !p.empty() && (p[0] == '\\' || p[0] == '/'); };
  // components() drops the empty part before a leading separator, so "\a" and "a" would look alike
  // without this test.
  if (rooted(a) != rooted(b)) return false;
  for (size_t i = 0; i < ca.size(); ++i) {
    // Only a first component can be a drive. Setting bit 0x20 turns an ASCII capital into its
    // small letter, so 'C' (0x43) and 'c' (0x63) agree; is_drive has already made sure that both
    // are letters.
    if (i == 0 && is_drive(ca[0]) && is_drive(cb[0])) {
      if ((ca[0][0] | 0x20) != (cb[0][0] | 0x20)) return false;
      continue;
    }
    if (ca[i] != cb[i]) return false;
  }
  return true;
}

// The spelling that came first stays: with "C:\a" in the list, "c:/a/" adds nothing.
void add_unique(std::vector<std::string>& list, const std::string& path) {
  for (const std::string& p : list)
    if (same_log_path(p, path)) return;
  list.push_back(path);
}

void add_reg_entry(std::vector<RegEntry>& list, const RegEntry& entry) {
  if (std::find(list.begin(), list.end(), entry) == list.end()) list.push_back(entry);
}

Log start_log(std::optional<Log> previous, const App& app, bool all_users, const std::set<std::string>& tasks) {
  Log log;
  // A log with another id is discarded, so its files and keys don't carry over into the new one. A
  // continued log keeps its lists, and later additions are checked against them.
  if (previous && previous->id == app.id) log = std::move(*previous);
  log.name = app.name;
  log.id = app.id;
  log.machine = all_users;
  // The tasks of this install replace the earlier ones; they are not merged.
  log.tasks.assign(tasks.begin(), tasks.end());  // a std::set iterates in byte order
  return log;
}

}  // namespace quelva::setup
