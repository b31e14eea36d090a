/*
 * Turns the process's arguments into one StartDecision: open the browse window, run a job, show an
 * error or end quietly. The first argument picks the branch in read_command_line; extract_or_test
 * and add then read the rest from left to right and build the job. Dialogs, file checks, elevation
 * and the gathering of add requests go through StartServices. Archive and input paths are made
 * absolute before they enter a decision, and the first failure ends the reading.
 */
#include "gui/main/command_line.h"

#include <string_view>

namespace quelva::gui {

std::string usage_text() {
  return "usage:\n"
         "  Quelva-GUI <archive>\n"
         "  Quelva-GUI x <archive> [--here | --ask | -o <dir>] [--items <file> [--base <folder>]]\n"
         "  Quelva-GUI t <archive>\n"
         "  Quelva-GUI a [--ask] <paths>...";
}

std::string declined_elevation_text(const Path& output) {
  return "Quelva needs administrator permission to extract into\n" + os::path_to_utf8(output) +
         "\n\nChoose another folder, or allow the Windows prompt.";
}

Path parent_or_empty(const Path& p) {
  // A root ("C:\", "/") or a lone name has no folder in front of it.
  if (!p.has_relative_path()) return Path();
  return p.parent_path();
}

// Cuts the name at its first dot, so "a.tar.gz" gives folder "a" beside the archive; ".zip" leaves
// nothing and falls back to "extracted".
Path default_output_folder(const Path& archive) {
  std::string name = os::path_to_utf8(archive.filename());
  name = name.substr(0, name.find('.'));
  if (name.empty()) name = "extracted";
  return parent_or_empty(archive) / os::path_from_utf8(name);
}

namespace {

// Matches case and all. An argument without an exact UTF-8 form equals no option.
bool is_arg(const Path& arg, std::string_view text) {
  std::optional<std::string> exact = os::path_to_utf8_exact(arg);
  return exact && *exact == text;
}

// The value after an option; the usage text when the arguments ran out.
const Path* next_value(const std::vector<Path>& args, size_t& i) {
  // Moving `i` onto the value makes the caller's loop step past it instead of reading it as an
  // option. The pointer refers into `args`.
  if (i + 1 >= args.size()) return nullptr;
  return &args[++i];
}

StartDecision extract_or_test(const std::vector<Path>& args, StartServices& sys) {
  const bool test = is_arg(args[0], "t");
  if (args.size() < 2) return StartError{usage_text()};
  TextResult<Path> archive = sys.absolute_arg(args[1]);
  if (!archive) return StartError{archive.error()};
  // A test needs no output folder, so whatever follows the archive is not read.
  if (test) return RunJob{JobRequest{*archive, TestJob{}}};

  // --here, --ask and -o all write this one value, so the last of them wins.
  std::optional<Path> output;
  std::optional<std::vector<std::string>> items;
  std::string base;
  for (size_t i = 2; i < args.size(); i++) {
    const Path& arg = args[i];
    if (is_arg(arg, "-o")) {
      const Path* value = next_value(args, i);
      if (!value) return StartError{usage_text()};
      output = *value;
    } else if (is_arg(arg, "--here")) {
      output = parent_or_empty(*archive);
    } else if (is_arg(arg, "--ask")) {
      FolderPick pick = sys.pick_folder(*archive);
      // Cancelling the picker is the user's choice and shows no message, unlike a picker that
      // failed.
      if (pick.outcome == PickOutcome::Cancelled) return EndQuietly{};
      if (pick.outcome == PickOutcome::Failed) return StartError{pick.failure};
      output = pick.folder;
    } else if (is_arg(arg, "--items")) {
      const Path* value = next_value(args, i);
      if (!value) return StartError{usage_text()};
      TextResult<std::vector<std::string>> list = sys.read_items_file(*value);
      if (!list) return StartError{list.error()};
      items = std::move(*list);
    } else if (is_arg(arg, "--base")) {
      const Path* value = next_value(args, i);
      if (!value) return StartError{usage_text()};
      base = os::path_to_utf8(*value);
    } else {
      return StartError{"unknown option " + os::path_to_utf8(arg) + "\n\n" + usage_text()};
    }
  }

  if (!output) output = default_output_folder(*archive);
  // A relative folder is resolved here, once, against this process's
  // current folder: the elevation check and an elevated copy (which starts
  // in another folder) then mean the same place.
  if (!output->empty() && !output->is_absolute()) {
    TextResult<Path> abs = sys.absolute_arg(*output);
    if (!abs) return StartError{abs.error()};
    output = *abs;
  }

  // Without --items the selection stays nullopt, which is distinct from a selection whose list is
  // empty. --base has an effect only together with --items.
  ExtractJob job{*output, std::nullopt};
  if (items) job.selection = Selection{std::move(*items), std::move(base)};

  // A store install is never asked about admin rights. Once the relaunch is accepted, this process
  // must end without running the job, or it would be done twice.
  if (!sys.is_store_install() && sys.folder_needs_admin(job.output)) {
    TextResult<Relaunch> r = sys.relaunch_as_admin(*archive, job);
    if (!r) return StartError{r.error()};
    if (*r == Relaunch::Declined) return StartError{declined_elevation_text(job.output)};
    return EndQuietly{};
  }
  return RunJob{JobRequest{*archive, std::move(job)}};
}

StartDecision add(const std::vector<Path>& args, StartServices& sys) {
  CreateJob job;
  bool all = false;
  for (size_t i = 1; i < args.size(); i++) {
    if (is_arg(args[i], "--ask")) {
      job.ask = true;
    } else if (is_arg(args[i], "--all")) {
      all = true;
    } else {
      TextResult<Path> input = sys.absolute_arg(args[i]);
      if (!input) return StartError{input.error()};
      job.inputs.push_back(std::move(*input));
    }
  }
  if (job.inputs.empty()) return StartError{usage_text()};
  if (!all) {
    // No value means this process has nothing left to do; an empty list keeps its own inputs; a
    // filled list replaces them.
    std::optional<std::vector<Path>> gathered = sys.gather_add_requests(job.inputs, job.ask);
    if (!gathered) return EndQuietly{};
    if (!gathered->empty()) job.inputs = std::move(*gathered);
  }
  // Named only after gathering, because the number of inputs decides the name, and before `job` is
  // moved away.
  TextResult<Path> archive = add_archive_path(job.inputs, sys);
  if (!archive) return StartError{archive.error()};
  return RunJob{JobRequest{*archive, std::move(job)}};
}

}  // namespace

// `inputs` must not be empty, or at() throws. One file "notes.txt" gives "notes.zip", one folder
// "v1.2" keeps its dot as "v1.2.zip", and several inputs take the name of the first one's folder.
// Directly under a root that name is empty, hence "Archive".
TextResult<Path> add_archive_path(const std::vector<Path>& inputs, StartServices& sys) {
  const Path& first = inputs.at(0);
  Path folder = parent_or_empty(first);
  Path name_source;
  if (inputs.size() == 1)
    name_source = sys.is_folder(first) ? first.filename() : first.stem();
  else
    name_source = folder.filename();
  std::string name = os::path_to_utf8(name_source);
  if (name.empty()) name = "Archive";

  // The numbers are bounded so that a folder full of candidates ends with
  // an error instead of a very long search.
  constexpr uint64_t kLastCandidate = 100000;
  // With "notes.zip" and "notes (2).zip" present, n = 3 returns "notes (3).zip".
  for (uint64_t n = 1; n <= kLastCandidate; n++) {
    std::string file = n == 1 ? name + ".zip" : name + " (" + std::to_string(n) + ").zip";
    Path candidate = folder / os::path_from_utf8(file);
    if (!sys.exists(candidate)) return candidate;
  }
  return std::string("no free archive name for ") + name + " in " + os::path_to_utf8(folder);
}

StartDecision read_command_line(const std::vector<Path>& args, StartServices& sys) {
  if (args.empty()) return OpenBrowse{std::nullopt};
  // The command words are compared before anything is treated as a path, so an archive named just
  // "x" has to be given as "./x" to be opened.
  if (is_arg(args[0], "a")) return add(args, sys);
  if (is_arg(args[0], "x") || is_arg(args[0], "t")) return extract_or_test(args, sys);
  TextResult<Path> archive = sys.absolute_arg(args[0]);
  if (!archive) return StartError{archive.error()};
  return OpenBrowse{*archive};
}

}  // namespace quelva::gui
