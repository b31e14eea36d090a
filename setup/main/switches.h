// The setup program's command line: "/" or "-" switches, case-insensitive.
// A switch with "=" is a named value (NAME upper-cased, VALUE as typed);
// one without is a bare switch (upper-cased). Anything else is ignored.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quelva::setup {

struct Switches {
  std::set<std::string> bare;
  std::map<std::string, std::string> named;

  // The named value of `name` (upper case), present and possibly empty, or nothing.
  std::optional<std::string> value(const std::string& name) const;
};

// Removes one leading "/" or else one leading "-"; nothing when neither.
std::optional<std::string> strip_switch_prefix(std::string_view arg);

// Splits at the first "="; the value keeps any further "=".
std::optional<std::pair<std::string, std::string>> split_key_value(std::string_view s);

Switches parse_switches(const std::vector<std::string>& args);

bool has_switch(const Switches& s, std::string_view name);
// SILENT, VERYSILENT or S.
bool is_silent(const Switches& s);

}  // namespace quelva::setup
