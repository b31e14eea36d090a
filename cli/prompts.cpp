/*
 * Puts questions on the error stream, reads one line from standard input and turns it into a
 * decision for the running command. Answers to the conflict and volume questions are trimmed as
 * UTF-8 text before they are judged; one that can't be used brings the question back, while end of
 * input stops the asking. The rest of the program reaches these two questions through the policy
 * and callback objects built near the end, which wrap the asking functions.
 */
#include "cli/prompts.h"

#include <fmt/format.h>

#include <cstdint>

#include "cli/output.h"
#include "cli/paths.h"
#include "core/os/os.h"
#include "core/utf8.h"

namespace quelva::cli {

namespace fs = std::filesystem;

namespace {

bool is_unicode_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// Gives an empty text when the stat fails, so the conflict question is still asked, only without
// the old size.
std::string size_text_of_existing(const fs::path& path) {
  auto info = os::stat(path, /*follow=*/true);
  return info.ok() ? format_size(info->size) : std::string();
}

}  // namespace

std::string_view trim_space(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    size_t len;
    if (!is_unicode_space(decode_utf8(text, begin, len))) break;
    begin += len;
  }
  // From the end: find the start of the last non-space character.
  size_t end = begin;
  // UTF-8 is decoded forwards here, so the scan covers the whole rest and moves `end` past each
  // non-space character. For "a b " it stops at 1, then at 3, and the last space stays outside.
  // Text of nothing but spaces leaves `end` at `begin`, which gives an empty view.
  for (size_t i = begin; i < text.size();) {
    size_t len;
    const uint32_t cp = decode_utf8(text, i, len);
    i += len;
    if (!is_unicode_space(cp)) end = i;
  }
  // The view points into the caller's text, which must outlive it.
  return text.substr(begin, end - begin);
}

std::string last_component_text(const fs::path& path) {
  auto last = last_component(path);
  return last ? os::path_to_utf8(*last) : std::string();
}

std::optional<ConflictAnswer> parse_conflict_answer(std::string_view line) {
  std::string answer(trim_space(line));
  for (char& c : answer)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (answer == "y" || answer == "yes") return ConflictAnswer{ConflictChoice::Overwrite, false};
  if (answer == "n" || answer == "no") return ConflictAnswer{ConflictChoice::Skip, false};
  if (answer == "a" || answer == "all") return ConflictAnswer{ConflictChoice::Overwrite, true};
  if (answer == "s") return ConflictAnswer{ConflictChoice::Skip, true};
  if (answer == "r") return ConflictAnswer{ConflictChoice::Rename, false};
  if (answer == "q") return ConflictAnswer{ConflictChoice::Quit, false};
  return std::nullopt;
}

ConflictAnswer ask_overwrite(const ConflictInfo& question) {
  const std::string existing = size_text_of_existing(question.path);
  const std::string incoming = question.size ? format_size(*question.size) : std::string("?");
  for (;;) {
    write_err(fmt::format("\n{} already exists ({}; new: {}).\n[y]es, [n]o, [a]ll, [s]kip all, [r]ename, [q]uit: ",
                          os::path_to_utf8(question.path), existing, incoming));
    std::optional<std::string> line = os::read_line();
    if (!line) return {ConflictChoice::Quit, false};
    if (auto answer = parse_conflict_answer(*line)) return *answer;
  }
}

std::optional<fs::path> ask_next_volume(const fs::path& expected) {
  const std::string name_text = last_component_text(expected);
  const std::string folder_text = os::path_to_utf8(folder_part(expected));
  // Without a name, as for a path ending in "..", a folder given as the answer can't be completed
  // and is refused below.
  const auto name = last_component(expected);
  for (;;) {
    write_err(fmt::format(
        "\n{} (the next part of the archive) isn't in {}.\nPath to it or to its folder (Enter to stop): ", name_text,
        folder_text));
    std::optional<std::string> line = os::read_line();
    if (!line) return std::nullopt;
    std::string_view answer = trim_space(*line);
    while (!answer.empty() && answer.front() == '"') answer.remove_prefix(1);
    while (!answer.empty() && answer.back() == '"') answer.remove_suffix(1);
    if (answer.empty()) return std::nullopt;

    fs::path candidate = os::path_from_utf8(answer);
    auto info = os::stat(candidate, /*follow=*/true);
    // With a.z02 expected, the answer "parts" becomes parts/a.z02. The second stat replaces
    // `info`, so the test below judges the completed path and not the folder.
    if (info.ok() && info->type == os::FileType::Directory && name) {
      candidate /= *name;
      info = os::stat(candidate, /*follow=*/true);
    }
    if (info.ok() && info->type != os::FileType::Directory) return candidate;
    write_err(fmt::format("{} isn't there.\n", os::path_to_utf8(candidate)));
  }
}

ConflictPolicy conflict_prompt_policy() { return ConflictPolicy::ask_with(ask_overwrite); }

std::shared_ptr<MissingVolumeCallback> volume_prompt_closure() {
  return std::make_shared<MissingVolumeCallback>(ask_next_volume);
}

IoResult<std::string> ask_password(const std::string& prompt) { return os::read_password(prompt); }

void pause_for_enter() {
  write_err("\nPress Enter to close...\n");
  (void)os::read_line();
}

}  // namespace quelva::cli
