// What Quelva-GUI is asked to do: the JobRequest that start-up hands the
// progress window, and the JobKind with each job's data.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/os/os.h"
#include "core/records.h"

namespace quelva::gui {

using os::Path;

// Extract into `output`: every entry, or only those `selection` names (its
// base folder is cut from the front of written paths).
struct ExtractJob {
  Path output;
  std::optional<Selection> selection;
};

// Test the whole archive.
struct TestJob {};

// Create a ZIP archive from `inputs` (absolute, in order). `replace` lets an
// existing archive of that name be replaced; `ask` shows the Add page first.
struct CreateJob {
  std::vector<Path> inputs;
  std::optional<std::string> password;
  uint32_t level = 6;
  bool replace = false;
  bool ask = false;
};

using JobKind = std::variant<ExtractJob, TestJob, CreateJob>;

struct JobRequest {
  Path archive;  // the archive to read, or for CreateJob the one to write
  JobKind kind;
};

}  // namespace quelva::gui
