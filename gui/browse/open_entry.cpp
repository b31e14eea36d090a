#include "gui/browse/open_entry.h"

namespace quelva::gui {

Path browse_temp_folder(const Path& program_temp, uint32_t pid) { return program_temp / std::to_string(pid); }
bool remove_tree_no_follow(const Path&) { return false; }
size_t remove_stale_temp_folders(const Path&, uint32_t, const std::function<bool(uint32_t)>&) { return 0; }
CoreResult<OpenJob> plan_open(const std::vector<BrowseEntry>&, EntryIndex, const Path&, const Path&, uint32_t,
                              Options) {
  return CoreError::cancelled();
}
void extract_for_open(OpenJob, const ExtractFn&) {}
bool start_open_thread(OpenJob) { return false; }
Path items_file_path(const Path& temp_folder, uint32_t n) {
  return temp_folder / ("items-" + std::to_string(n) + ".txt");
}
IoResult<Path> write_items_file(const Path& temp_folder, uint32_t n, const std::vector<std::string>&) {
  return items_file_path(temp_folder, n);
}
}  // namespace quelva::gui
