#include "setup/main/switches.h"

#include "setup/sys/text.h"

namespace quelva::setup {

std::optional<std::string> Switches::value(const std::string& name) const {
  auto it = named.find(name);
  if (it == named.end()) return std::nullopt;
  return it->second;
}

namespace {

template <class Ch>
std::vector<std::basic_string<Ch>> split_args(std::basic_string_view<Ch> line) {
  std::vector<std::basic_string<Ch>> args;
  size_t i = 0;
  // The program's path: up to the first blank or tab outside quotes; quotes
  // only toggle, backslashes are plain.
  bool quoted = false;
  while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
    if (line[i] == '"') quoted = !quoted;
    ++i;
  }
  for (;;) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    std::basic_string<Ch> arg;
    quoted = false;
    while (i < line.size()) {
      Ch c = line[i];
      if (!quoted && (c == ' ' || c == '\t')) break;
      if (c == '\\') {
        size_t n = 0;
        while (i < line.size() && line[i] == '\\') ++n, ++i;
        if (i < line.size() && line[i] == '"') {
          arg.append(n / 2, '\\');
          if (n % 2 == 1) {
            arg.push_back('"');  // an escaped, literal quote
            ++i;
          }
          // With an even run the quote keeps its meaning: handled next round.
        } else {
          arg.append(n, '\\');
        }
        continue;
      }
      if (c == '"') {
        if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          arg.push_back('"');  // "" inside quotes is one literal quote
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      arg.push_back(c);
      ++i;
    }
    args.push_back(std::move(arg));
  }
  return args;
}

}  // namespace

std::vector<std::string> split_command_line(std::string_view line) { return split_args(line); }
std::vector<std::wstring> split_command_line(std::wstring_view line) { return split_args(line); }

std::optional<std::string> strip_switch_prefix(std::string_view arg) {
  if (!arg.empty() && (arg[0] == '/' || arg[0] == '-')) return std::string(arg.substr(1));
  return std::nullopt;
}

std::optional<std::pair<std::string, std::string>> split_key_value(std::string_view s) {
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
