// The command line of the console program: the four commands with their
// arguments, parsed into plain records the driver reads.
//
// Parsing never fails towards the caller: help, version and usage errors are
// printed here and come back as an exit code (0 for help and version, 2 for a
// usage error), so a command only ever runs on a complete, checked record.
#pragma once

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quelva::cli {

inline constexpr const char* kProgramName = "Quelva";
inline constexpr const char* kProgramVersion = "1.5.4";

// The options every command takes.
struct Common {
  uint64_t threads = 0;  // 0: all logical processors
  std::optional<std::string> password;
  bool pause_on_error = false;
  bool pause = false;
};

struct Extract {
  std::filesystem::path archive;
  std::vector<std::string> files;  // archive paths; empty: everything
  std::optional<std::string> from;
  std::optional<std::filesystem::path> output;
  bool here = false;
  bool overwrite = false;
  bool skip_existing = false;
  bool rename_existing = false;
  Common common;
};

struct List {
  std::filesystem::path archive;
  Common common;
};

struct Test {
  std::filesystem::path archive;
  Common common;
};

struct Add {
  std::filesystem::path archive;
  std::vector<std::filesystem::path> files;
  uint8_t level = 6;
  bool overwrite = false;
  Common common;
};

using Cli = std::variant<Extract, List, Test, Add>;

const Common& common_of(const Cli& cli);

struct ParseOutcome {
  std::optional<Cli> cli;  // absent: stop with exit_code
  int exit_code = 0;
};

// Parses the arguments after the program name. The strings are the
// platform's own: UTF-8 on Windows, the raw bytes on POSIX. Help and version
// go to `out`; the help for an empty command line and usage errors go to
// `err`.
ParseOutcome parse_command_line(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// Value checks of the grammar, exposed for tests.
// An optional '+' and decimal digits, at most 2^64 - 1.
std::optional<uint64_t> parse_thread_count(const std::string& text);
// An optional sign and decimal digits whose value lies in 0..9.
std::optional<uint8_t> parse_level(const std::string& text);

}  // namespace quelva::cli
