// Quelva-Setup's entry: one program, two roles. With its PAYLOAD resource
// it installs (ui/run.h); without it, as the unins000.exe an install leaves
// behind, it is the uninstaller.
#include <windows.h>

#include "setup/main/switches.h"
#include "setup/sys/sys.h"
#include "setup/sys/text.h"
#include "setup/ui/run.h"
#include "setup/uninstall/uninstall.h"

namespace quelva::setup {
namespace {

// The command line as UTF-8 arguments; an argument that is not valid
// UTF-16 (an unpaired surrogate) is dropped.
std::vector<std::string> command_line_arguments() {
  std::wstring_view line = GetCommandLineW();
  std::vector<std::wstring> wide = split_command_line(line);
  std::vector<std::string> args;
  for (const std::wstring& w : wide)
    if (std::optional<std::string> a = narrow_strict(w)) args.push_back(std::move(*a));
  return args;
}

int uninstall(const Switches& switches) {
  Result<std::string> self = own_program_path();
  if (!self.ok()) return 1;
  bool quiet = is_silent(switches) || has_switch(switches, "SUPPRESSMSGBOXES");
  if (std::optional<std::string> folder = switches.value("APPDIR")) return run_uninstall(*folder, self.value(), quiet);
  return start_uninstall(switches, self.value(), quiet);
}

int setup_main() {
  Switches switches = parse_switches(command_line_arguments());
  if (std::optional<std::span<const uint8_t>> payload = load_rcdata(L"PAYLOAD")) return run_setup(switches, *payload);
  return uninstall(switches);
}

}  // namespace
}  // namespace quelva::setup

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  ExitProcess(static_cast<UINT>(quelva::setup::setup_main()));
}
