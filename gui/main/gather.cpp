/*
 * Settles through two files in one folder which of several processes started together returns the
 * merged path list and which return nothing. Control starts in gather_add_requests: a stale lock
 * goes first, then creating the lock decides the role. A sender alternates between append_to_queue
 * and create_lock until one succeeds, an append fails outright or its patience ends. A collector
 * runs wait_quiet, take_over_queue, the deletion of the lock and merge_add_paths, in that order.
 * The processes share no memory, so exclusive creation, appending writes and the rename are what
 * keeps them in step.
 */
#include "gui/main/gather.h"

#include <windows.h>

#include <string>
#include <thread>

#include "gui/main/item_lists.h"

namespace quelva::gui {

namespace {

using Clock = std::chrono::steady_clock;

struct Handle {
  HANDLE h = INVALID_HANDLE_VALUE;
  explicit Handle(HANDLE x) : h(x) {}
  ~Handle() {
    if (ok()) CloseHandle(h);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  bool ok() const { return h != INVALID_HANDLE_VALUE; }
};

uint64_t now_filetime() {
  FILETIME ft;
  GetSystemTimePreciseAsFileTime(&ft);
  return (uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

std::optional<WIN32_FILE_ATTRIBUTE_DATA> attributes(const Path& p) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(p.c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
  return data;
}

void delete_stale_lock(const Path& lock) {
  std::optional<WIN32_FILE_ATTRIBUTE_DATA> a = attributes(lock);
  if (!a) return;
  uint64_t written = (uint64_t(a->ftLastWriteTime.dwHighDateTime) << 32) | a->ftLastWriteTime.dwLowDateTime;
  uint64_t now = now_filetime();
  // The first test guards the unsigned subtraction: a write time ahead of the clock would wrap to
  // a huge age and the lock would go at once. A lock exactly 30 seconds old still stays.
  if (now >= written && now - written > kStaleLockAge) DeleteFileW(lock.c_str());
}

// CREATE_NEW fails on an existing file, so one of many competing processes gets true. The handle
// closes on return; the lock is the file's existence, so it outlives a collector that crashes.
bool create_lock(const Path& lock) {
  Handle h(CreateFileW(lock.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                       FILE_ATTRIBUTE_NORMAL, nullptr));
  return h.ok();
}

enum class Append { Done, NoQueue, Failed };

Append append_to_queue(const Path& queue, const std::string& text) {
  // Append access without general write access makes the system place each write at the current
  // end of the file, so senders writing at the same time do not overwrite one another.
  Handle h(CreateFileW(queue.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.ok()) {
    DWORD e = GetLastError();
    // Missing, or being deleted: the collector has it or has not made it yet.
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_ACCESS_DENIED || e == ERROR_DELETE_PENDING) return Append::NoQueue;
    return Append::Failed;
  }
  DWORD written = 0;
  if (!WriteFile(h.h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) || written != text.size())
    return Append::Failed;
  return Append::Done;
}

uint64_t file_size_or_zero(const Path& p) {
  std::optional<WIN32_FILE_ATTRIBUTE_DATA> a = attributes(p);
  return a ? (uint64_t(a->nFileSizeHigh) << 32) | a->nFileSizeLow : 0;
}

void wait_quiet(const Path& queue, const GatherTiming& t) {
  std::optional<uint64_t> last;
  Clock::time_point start = Clock::now();
  while (Clock::now() - start < t.quiet) {
    std::this_thread::sleep_for(t.poll);
    uint64_t size = file_size_or_zero(queue);
    // The empty `last` differs from any size, so the first reading restarts the period too, even
    // at 0. With the default timing, a queue that last grows after 200 ms holds the collector
    // until at least 500 ms.
    if (size != last) {
      last = size;
      start = Clock::now();
    }
  }
}

// Renames the queue to a name of this process and reads it once no sender
// has it open any more; the file is deleted when the handle closes.
std::string take_over_queue(const Path& queue, const Path& taken) {
  Clock::time_point give_up = Clock::now() + std::chrono::seconds(5);
  while (!MoveFileExW(queue.c_str(), taken.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    DWORD e = GetLastError();
    if (e == ERROR_FILE_NOT_FOUND || Clock::now() > give_up) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  HANDLE raw = INVALID_HANDLE_VALUE;
  for (;;) {
    // New senders cannot reach the renamed file, so the handles that block this exclusive open
    // only grow fewer. The deadline is shared with the rename above.
    raw = CreateFileW(taken.c_str(), GENERIC_READ | DELETE, 0, nullptr, OPEN_EXISTING,
                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (raw != INVALID_HANDLE_VALUE || GetLastError() != ERROR_SHARING_VIOLATION || Clock::now() > give_up) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  Handle h(raw);
  if (!h.ok()) return {};
  std::string text;
  char buf[65536];
  DWORD got = 0;
  while (ReadFile(h.h, buf, sizeof buf, &got, nullptr) && got > 0) {
    text.append(buf, got);
    if (text.size() > (64u << 20)) break;  // far more than any selection
  }
  return text;
}

bool path_exists(const Path& p) { return GetFileAttributesW(p.c_str()) != INVALID_FILE_ATTRIBUTES; }

}  // namespace

std::optional<std::vector<Path>> gather_add_requests(const std::vector<Path>& inputs, bool ask,
                                                     const Path& temp_folder, const GatherTiming& timing) {
  std::error_code ec;
  std::filesystem::create_directories(temp_folder, ec);
  if (ec && !std::filesystem::is_directory(temp_folder, ec)) return inputs;

  const std::wstring stem = ask ? L"add-ask" : L"add";
  const Path lock = temp_folder / (stem + L".lock");
  const Path queue = temp_folder / (stem + L".queue");

  delete_stale_lock(lock);
  bool collector = create_lock(lock);
  if (!collector) {
    const std::string text = queue_lines(inputs);
    Clock::time_point give_up = Clock::now() + timing.sender_patience;
    for (;;) {
      Append a = append_to_queue(queue, text);
      if (a == Append::Done) return std::nullopt;
      if (a == Append::Failed) return inputs;
      if (create_lock(lock)) {
        collector = true;
        break;
      }
      if (Clock::now() > give_up) return inputs;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // The collector: make the queue the senders append to (one left by an
  // abandoned collector keeps its lines), wait for the burst to end, take
  // the queue, and only then let the next burst begin.
  {
    // The inner block closes this handle before take_over_queue asks for the file with no sharing,
    // which this process's own handle would otherwise block.
    Handle q(CreateFileW(queue.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  }
  wait_quiet(queue, timing);
  const Path taken =
      temp_folder / (stem + L".taken-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                     std::to_wstring(GetCurrentThreadId()));
  std::string text = take_over_queue(queue, taken);
  DeleteFileW(lock.c_str());
  return merge_add_paths(inputs, text, path_exists);
}

}  // namespace quelva::gui
