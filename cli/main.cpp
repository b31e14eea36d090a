// Quelva: the console program. Everything happens in cli_main; this file
// only prepares the console and turns the process's arguments into the
// platform's strings.
#include <string>
#include <vector>

#include "cli/driver.h"
#include "core/os/os.h"

#ifdef _WIN32
// The wide command line, so that names outside the ANSI code page survive;
// the arguments travel as UTF-8 from here on.
int wmain(int argc, wchar_t** argv) {
  quelva::os::init_console();
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(quelva::os::path_to_utf8(std::filesystem::path(argv[i])));
  return quelva::cli::cli_main(args);
}
#else
int main(int argc, char** argv) {
  quelva::os::init_console();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return quelva::cli::cli_main(args);
}
#endif
