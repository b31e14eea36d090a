/*
 * Turns the manifest, the command line and traces of an earlier install into one set of options,
 * then installs with them. run_setup loads the manifest first, because the search for an earlier
 * install needs its app id and settle_options needs both results. A run that isn't silent goes to
 * the wizard; a silent one installs here or in an elevated copy, and its failure goes through
 * report_failure.
 */
#include "setup/ui/run.h"

#include "setup/install/log.h"
#include "setup/install/relaunch.h"
#include "setup/sys/sys.h"
#include "setup/sys/text.h"
#include "setup/ui/wizard.h"

namespace quelva::setup {

namespace {

const char kDamaged[] = "This setup is damaged. Download it again.";

// Uses one channel at most: an ERRFILE switch takes the text and no box appears, even if the write
// fails. Without it, a box is shown unless SUPPRESSMSGBOXES is set.
void report_failure(const Manifest& m, const Switches& switches, const std::string& text) {
  if (std::optional<std::string> errfile = switches.value("ERRFILE")) {
    // The elevated copy writes only a new file of the expected name, in a
    // real folder (no link) of the expected name, which its parent made;
    // never an existing path it was handed.
    if (has_switch(switches, "ELEVATED")) {
      (void)write_elevated_error_file(*errfile, text);
    } else {
      (void)write_whole_file(*errfile, text);
    }
    return;
  }
  if (has_switch(switches, "SUPPRESSMSGBOXES")) return;
  error_box("Couldn't install " + m.app.name + ".\n\n" + text, m.app.name + " Setup");
}

}  // namespace

std::optional<PreviousInstall> find_previous_install(const std::string& app_id) {
  std::string key = uninstall_key_path(app_id);
  // The user's hive is searched first, so a per-user install wins when both hives hold the same
  // id.
  for (HKEY hive : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
    std::optional<std::string> location = reg_read_string(hive, key, std::string("InstallLocation"));
    if (!location) continue;
    PreviousInstall prev;
    prev.dir = trim_trailing_backslash(*location);
    prev.machine = hive == HKEY_LOCAL_MACHINE;
    // A log that can't be read or parsed leaves tasks unset, which settle_options treats
    // differently from an empty set: unset falls back to the manifest's checked tasks.
    if (auto text = read_whole_file(prev.dir + "\\" + std::string(kLogFileName)))
      if (auto log = parse_log(*text)) prev.tasks = log->tasks;
    return prev;
  }
  return std::nullopt;
}

InstallOptions settle_options(const Manifest& m, const Switches& switches,
                              const std::optional<PreviousInstall>& previous) {
  InstallOptions o;
  // The scope must be settled first, since the default folder below depends on it.
  switch (m.app.scope) {
    case Scope::User: o.all_users = false; break;
    case Scope::Machine: o.all_users = true; break;
    case Scope::Ask:
      if (has_switch(switches, "ALLUSERS")) o.all_users = true;
      else if (has_switch(switches, "CURRENTUSER")) o.all_users = false;
      else o.all_users = previous && previous->machine;
      break;
  }
  if (std::optional<std::string> dir = switches.value("DIR")) {
    o.dir = trim_trailing_backslash(*dir);
  } else {
    o.dir = default_install_dir(m.app.dir, placeholder_table("", o.all_users), o.all_users,
                                previous ? &*previous : nullptr);
  }
  if (std::optional<std::string> tasks = switches.value("TASKS")) {
    size_t i = 0;
    // The <= lets the text after the last comma count as an item. "a,,b" inserts a and b, because
    // the empty middle item has j == i. An empty TASKS value selects nothing and still overrides
    // the earlier tasks and the defaults.
    while (i <= tasks->size()) {
      size_t j = tasks->find(',', i);
      if (j == std::string::npos) j = tasks->size();
      if (j > i) o.tasks.insert(tasks->substr(i, j - i));
      i = j + 1;
    }
  } else if (previous && previous->tasks) {
    o.tasks.insert(previous->tasks->begin(), previous->tasks->end());
  } else {
    for (const Task& t : m.tasks)
      if (t.checked) o.tasks.insert(t.name);
  }
  o.params = switches.named;
  o.elevated = has_switch(switches, "ELEVATED");
  return o;
}

int run_setup(const Switches& switches, std::span<const uint8_t> payload) {
  std::optional<std::span<const uint8_t>> resource = load_rcdata(L"MANIFEST");
  std::optional<Manifest> manifest;
  if (resource)
    manifest = parse_manifest(std::string_view(reinterpret_cast<const char*>(resource->data()), resource->size()));
  if (!manifest) {
    error_box(kDamaged, "Setup");  // shown whatever the switches say
    return 1;
  }
  std::optional<PreviousInstall> previous = find_previous_install(manifest->app.id);
  InstallOptions options = settle_options(*manifest, switches, previous);
  if (!is_silent(switches)) return run_wizard(*manifest, payload, options, previous);

  // The silent path has no progress display, so the callback drops each fraction.
  Status result = needs_elevation(options)
                      ? relaunch_elevated(manifest->run, options)
                      : run_install(*manifest, payload, options, [](double) {});
  if (result.ok()) return 0;
  report_failure(*manifest, switches, result.error());
  return 1;
}

}  // namespace quelva::setup
