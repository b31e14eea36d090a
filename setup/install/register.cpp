/*
 * Performs the registering steps of an install in the file system and the registry. Shortcuts,
 * registry values and Path entries go through the same stages: skip the entry if its task is not
 * selected, expand its placeholders, write it, then note it in the shared log. Noting comes after
 * writing, so an entry whose write failed is not logged as done. The uninstaller copy and its
 * registry key take no log. COM must be initialized on the calling thread before shortcuts are
 * made.
 */
#include "setup/install/register.h"

#include <objbase.h>
#include <shlobj.h>
#include <shobjidl.h>
#include <windows.h>

#include "setup/sys/sys.h"
#include "setup/sys/text.h"

namespace quelva::setup {

namespace {

const char kEnvironmentMachine[] = "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";
const char kEnvironmentUser[] = "Environment";

// Cuts at the last separator of either kind. "C:\a.exe" gives "C:\", since "C:" alone would mean
// the current folder of that drive; "C:\x\a.exe" gives "C:\x", and a bare "a.exe" gives an empty
// text.
std::string parent_of(const std::string& path) {
  size_t slash = path.find_last_of("\\/");
  if (slash == std::string::npos) return {};
  if (slash == 2 && path[1] == ':') return path.substr(0, 3);
  return path.substr(0, slash);
}

// One shell link: target, arguments and, when the target has a folder, that
// folder as the working folder.
Status save_link(const std::string& link, const std::string& target, const std::string& args) {
  IShellLinkW* sl = nullptr;
  HRESULT hr = CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                reinterpret_cast<void**>(&sl));
  if (FAILED(hr)) return fail_on(link, hresult_text(hr));
  std::string dir = parent_of(target);
  // From here each call runs only while `hr` is a success, so the code of the first failure is
  // still there for the report after both interfaces are released.
  hr = sl->SetPath(widen(target).c_str());
  if (SUCCEEDED(hr)) hr = sl->SetArguments(widen(args).c_str());
  if (SUCCEEDED(hr) && !dir.empty()) hr = sl->SetWorkingDirectory(widen(dir).c_str());
  IPersistFile* pf = nullptr;
  if (SUCCEEDED(hr)) hr = sl->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&pf));
  if (SUCCEEDED(hr)) hr = pf->Save(widen(link).c_str(), TRUE);
  if (pf) pf->Release();
  sl->Release();
  if (FAILED(hr)) return fail_on(link, hresult_text(hr));
  return {};
}

// A resource type or name: an integer id or a text.
struct ResourceId {
  // Empty for an integer id; ptr() goes by this to choose the form.
  std::wstring text;
  WORD id = 0;

  // Copies a text name, so that the item stays usable after the enumeration callback that received
  // the pointer has returned.
  static ResourceId of(LPCWSTR p) {
    if (IS_INTRESOURCE(p)) return {{}, static_cast<WORD>(reinterpret_cast<ULONG_PTR>(p))};
    return {p, 0};
  }
  LPCWSTR ptr() const { return text.empty() ? MAKEINTRESOURCEW(id) : text.c_str(); }
};

struct ResourceItem {
  ResourceId type, name;
  WORD lang = 0;
};

// Every resource of the running program, by type, name and language.
struct ResourceWalk {
  std::vector<ResourceItem> items;
  // The type and name being enumerated at the moment: the two outer callbacks set them, the
  // language callback copies them into each item.
  ResourceId type, name;
};

BOOL CALLBACK on_resource_lang(HMODULE, LPCWSTR, LPCWSTR, WORD lang, LONG_PTR p) {
  ResourceWalk& w = *reinterpret_cast<ResourceWalk*>(p);
  w.items.push_back({w.type, w.name, lang});
  // TRUE keeps the enumeration going; FALSE would end it with the rest unseen.
  return TRUE;
}

BOOL CALLBACK on_resource_name(HMODULE, LPCWSTR type, LPWSTR name, LONG_PTR p) {
  // Stored before the nested enumeration starts, because on_resource_lang takes the name from the
  // walk and not from its own parameters.
  reinterpret_cast<ResourceWalk*>(p)->name = ResourceId::of(name);
  EnumResourceLanguagesW(nullptr, type, name, on_resource_lang, p);
  return TRUE;
}

BOOL CALLBACK on_resource_type(HMODULE, LPWSTR type, LONG_PTR p) {
  reinterpret_cast<ResourceWalk*>(p)->type = ResourceId::of(type);
  EnumResourceNamesW(nullptr, type, on_resource_name, p);
  return TRUE;
}

// Three nested enumerations, type, then name, then language. Each runs to its end inside the
// callback above it, so the walk can live on the stack and be passed as a plain pointer. The null
// module stands for the running program.
std::vector<ResourceItem> own_resources() {
  ResourceWalk walk;
  EnumResourceTypesW(nullptr, on_resource_type, reinterpret_cast<LONG_PTR>(&walk));
  return walk.items;
}

// Adds every resource of the running program except the RCDATA items
// MANIFEST and PAYLOAD to a pending resource update.
bool copy_resources_except_setup_data(HANDLE update) {
  for (const ResourceItem& it : own_resources()) {
    // Both the type and the name must fit: an item called MANIFEST under another type is still
    // copied.
    bool setup_data = it.type.text.empty() && it.type.id == 10 /* RT_RCDATA */ &&
                      (it.name.text == L"MANIFEST" || it.name.text == L"PAYLOAD");
    if (setup_data) continue;
    // Each lookup needs the one before it. A null from any of them ends in the return of false,
    // and the caller then discards the whole update.
    HRSRC res = FindResourceExW(nullptr, it.type.ptr(), it.name.ptr(), it.lang);
    HGLOBAL mem = res ? LoadResource(nullptr, res) : nullptr;
    void* data = mem ? LockResource(mem) : nullptr;
    if (!data || !UpdateResourceW(update, it.type.ptr(), it.name.ptr(), it.lang, data, SizeofResource(nullptr, res)))
      return false;
  }
  return true;
}

// The keys on the way to `key` (itself included) that do not exist yet,
// deepest first: writing a value below creates them.
std::vector<std::string> missing_keys(HKEY hive, const std::string& key) {
  // Climbs from the key to the first ancestor that opens and stops there, as an existing key has
  // all its parents. With only "Software" present, "Software\A\B" gives {"Software\A\B",
  // "Software\A"}.
  std::vector<std::string> missing;
  std::string k = trim_trailing_backslash(key);
  while (!k.empty()) {
    std::optional<HKEY> h = reg_open_key(hive, k, KEY_READ);
    if (h) {
      RegCloseKey(*h);
      break;
    }
    missing.push_back(k);
    size_t slash = k.find_last_of('\\');
    // No separator is left, so `k` was directly below the hive and has no parent to try.
    if (slash == std::string::npos) break;
    k.resize(slash);
  }
  return missing;
}

}  // namespace

Status create_shortcuts(const std::vector<Shortcut>& shortcuts, const InstallOptions& options,
                        const PlaceholderTable& table, Log& log) {
  for (const Shortcut& s : shortcuts) {
    if (!task_selected(s.task, options.tasks)) continue;
    std::string link = expand_placeholders(table, s.path) + ".lnk";
    std::string parent = parent_of(link);
    // Saving a link does not create its folder, so the folder has to be there first.
    if (!parent.empty()) QV_SETUP_TRY(create_dirs_logged(parent, log));
    QV_SETUP_TRY(save_link(link, expand_placeholders(table, s.target), expand_placeholders(table, s.args)));
    add_unique(log.shortcuts, link);
  }
  return {};
}

Status write_registry_values(const std::vector<Registry>& entries, const InstallOptions& options,
                             const PlaceholderTable& table, Log& log) {
  for (const Registry& r : entries) {
    if (!task_selected(r.task, options.tasks)) continue;
    // HKA follows the scope of the install: HKLM for all users, else HKCU. The resolved name is
    // what goes into the log, so a log entry names a real hive.
    std::string root = r.root == "HKA" ? (options.all_users ? "HKLM" : "HKCU") : r.root;
    HKEY hive = hkey_from_name(root);
    // Must be asked before the write: the write creates the missing keys, and afterwards they
    // could not be told from keys that were there already.
    std::vector<std::string> created = missing_keys(hive, r.key);
    if (const uint32_t* dword = std::get_if<uint32_t>(&r.value)) {
      QV_SETUP_TRY(reg_write_dword(hive, r.key, r.name, *dword));
    } else {
      std::string text = expand_placeholders(table, std::get<std::string>(r.value));
      QV_SETUP_TRY(reg_write_string(hive, r.key, r.name, text, r.type && *r.type == "expand"));
    }
    for (const std::string& k : created) add_reg_entry(log.created_keys, {root, k, std::nullopt, false});
    // Keep leaves the value out of this list, though keys created for it are still logged above.
    // For the other modes the last field says whether the entry means the whole key or just the
    // value.
    if (r.uninstall != RegUninstall::Keep)
      add_reg_entry(log.registry, {root, r.key, r.name, r.uninstall == RegUninstall::Key});
  }
  return {};
}

Status add_to_path(const std::vector<PathEntry>& entries, const InstallOptions& options,
                   const PlaceholderTable& table, Log& log, bool& path_changed) {
  // Hive and key path are chosen by the same flag and belong together; the machine's path does not
  // fit the user's hive.
  HKEY hive = options.all_users ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
  const char* key = options.all_users ? kEnvironmentMachine : kEnvironmentUser;
  for (const PathEntry& e : entries) {
    if (!task_selected(e.task, options.tasks)) continue;
    std::string folder = expand_placeholders(table, e.dir);
    // Read again for each entry, so that several entries all land.
    std::string current = reg_read_string(hive, key, std::string("Path")).value_or("");
    // path_with gives nothing when the folder is already an item; then no write happens and
    // `path_changed` keeps the value it came with.
    if (std::optional<std::string> updated = path_with(current, folder)) {
      QV_SETUP_TRY(reg_write_string(hive, key, std::string("Path"), *updated, true));
      path_changed = true;
    }
    // Listed whether or not this run wrote it, so a reinstall that finds its folder already in the
    // Path still has it in the log. The search keeps two entries for one folder from listing it
    // twice.
    if (std::find(log.paths.begin(), log.paths.end(), folder) == log.paths.end()) log.paths.push_back(folder);
  }
  return {};
}

Status write_uninstaller(const std::string& install_dir) {
  Result<std::string> self = own_program_path();
  if (!self.ok()) return self.status();
  std::string dest = install_dir + "\\" + std::string(kUninstallerName);
  std::wstring wdest = widen(dest);
  // FALSE lets the copy replace an uninstaller that an earlier install left at this place.
  if (!CopyFileW(widen(self.value()).c_str(), wdest.c_str(), FALSE)) return fail_on(dest, os_error_text(GetLastError()));
  // Without its MANIFEST and PAYLOAD the program is the uninstaller. The
  // copy's resources are written anew from the running program's, all but
  // those two (deleting single resources is not done by every system that
  // runs Windows programs; rewriting the set is).
  HANDLE update = BeginUpdateResourceW(wdest.c_str(), TRUE);
  if (!update) return fail_on(dest, os_error_text(GetLastError()));
  bool copied = copy_resources_except_setup_data(update);
  // Saved at once, because EndUpdateResourceW can set another error code.
  DWORD err = copied ? 0 : GetLastError();
  // Passing !copied discards the pending update when a resource could not be added. That failure
  // is reported with the saved code, a failed write of the update with the current one.
  if (!EndUpdateResourceW(update, !copied) || !copied) return fail_on(dest, os_error_text(err ? err : GetLastError()));
  return {};
}

Status write_uninstall_key(const App& app, const std::string& install_dir, bool all_users,
                           const PlaceholderTable& table, uint64_t total_size) {
  HKEY hive = all_users ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
  std::string key = uninstall_key_path(app.id);
  reg_delete_tree(hive, key);  // nothing of an earlier install survives
  std::string uninstaller = install_dir + "\\" + std::string(kUninstallerName);
  // Windows runs the uninstall text as a command line, so a folder with blanks in its name needs
  // the quotes.
  std::string quoted = "\"" + uninstaller + "\"";
  const std::pair<const char*, std::string> values[] = {
      {"DisplayName", app.name},
      {"DisplayVersion", app.version},
      {"Publisher", app.publisher},
      {"DisplayIcon", app.uninstall_icon ? expand_placeholders(table, *app.uninstall_icon) : uninstaller},
      {"InstallLocation", install_dir},
      {"UninstallString", quoted},
      {"QuietUninstallString", quoted + " /VERYSILENT"},
      {"URLInfoAbout", app.url},
      {"HelpLink", app.support_url},
  };
  // An empty text writes no value: an app without a publisher gets no Publisher entry instead of a
  // blank one.
  for (const auto& [name, text] : values)
    if (!text.empty()) QV_SETUP_TRY(reg_write_string(hive, key, std::string(name), text, false));
  QV_SETUP_TRY(reg_write_dword(hive, key, std::string("NoModify"), 1));
  QV_SETUP_TRY(reg_write_dword(hive, key, std::string("NoRepair"), 1));
  // Counted in units of 1024 bytes with the remainder dropped: 5,000,000 bytes give 4882.
  QV_SETUP_TRY(reg_write_dword(hive, key, std::string("EstimatedSize"), static_cast<uint32_t>(total_size / 1024)));
  return {};
}

}  // namespace quelva::setup
