// Starting a worker thread that runs on its own (detached): the window
// threads hand work to one and hear back through a message. Starting a
// thread can fail (the system is out of threads or memory); that must come
// back as an error the caller shows, never end the process.
#pragma once

#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace quelva::gui {

// Runs `work` on a new detached thread. Nothing when it started; else the
// reason it could not, and `work` was not run.
template <class Work>
std::optional<std::string> start_detached(Work&& work) {
  try {
    std::thread(std::forward<Work>(work)).detach();
    return std::nullopt;
  } catch (const std::system_error& e) {
    return std::string("cannot start a thread: ") + e.what();
  }
}

}  // namespace quelva::gui
