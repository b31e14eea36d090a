/*
 * Sorts command line arguments into bare switches and NAME=value pairs and answers lookups on
 * them. Names are stored in upper case and compared exactly, so callers must ask in upper case.
 * Arguments without a leading "/" or "-" are passed over.
 */
#include "setup/main/switches.h"

#include "setup/sys/text.h"

namespace quelva::setup {

std::optional<std::string> Switches::value(const std::string& name) const {
  auto it = named.find(name);
  if (it == named.end()) return std::nullopt;
  return it->second;
}


std::optional<std::string> strip_switch_prefix(std::string_view arg) {
  if (!arg.empty() && (arg[0] == '/' || arg[0] == '-')) return std::string(arg.substr(1));
  return std::nullopt;
}

std::optional<std::pair<std::string, std::string>> split_key_value(std::string_view s) {
  // Splits at the first "=", so a value may hold more of them: "DIR=C:\a=b" gives "DIR" and
  // "C:\a=b".
  size_t eq = s.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  return std::pair{std::string(s.substr(0, eq)), std::string(s.substr(eq + 1))};
}

Switches parse_switches(const std::vector<std::string>& args) {
  Switches s;
  for (const std::string& arg : args) {
    std::optional<std::string> rest = strip_switch_prefix(arg);
    if (!rest) continue;
    if (auto kv = split_key_value(*rest)) {
      // A name given twice keeps its last value.
      s.named[upper_case(kv->first)] = kv->second;
    } else {
      s.bare.insert(upper_case(*rest));
    }
  }
  return s;
}

bool has_switch(const Switches& s, std::string_view name) { return s.bare.count(std::string(name)) > 0; }

bool is_silent(const Switches& s) {
  return has_switch(s, "SILENT") || has_switch(s, "VERYSILENT") || has_switch(s, "S");
}

}  // namespace quelva::setup
