// os::incurs_seek_penalty: the storage kind behind a path, as the system
// reports it, or unknown.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#ifdef _WIN32
#include <windows.h>
#endif

#include "core/os/os.h"
#include "tests/support/test_support.h"

namespace quelva {
namespace {

namespace fs = std::filesystem;

#ifndef _WIN32
// What /sys says about the file system mounted at `mount_point`, found by
// another road than the code under test: the device number comes from
// /proc/self/mountinfo, and a partition is told by its sysfs folder name
// being inside its disk's folder. Nothing when the mount has no block
// device in /sys.
std::optional<bool> rotational_from_mountinfo(const std::string& mount_point) {
  std::ifstream info("/proc/self/mountinfo");
  std::string line;
  while (std::getline(info, line)) {
    std::istringstream fields(line);
    std::string id, parent, device, root, mount;
    fields >> id >> parent >> device >> root >> mount;
    if (mount != mount_point) continue;
    std::error_code ec;
    fs::path dir = fs::canonical(fs::path("/sys/dev/block") / device, ec);
    if (ec) return std::nullopt;
    // A partition (vda1) lives in the folder of its disk (vda), which has
    // the queue.
    if (!fs::exists(dir / "queue") && fs::exists(dir.parent_path() / "queue")) dir = dir.parent_path();
    std::ifstream rotational(dir / "queue" / "rotational");
    std::string value;
    if (!(rotational >> value)) return std::nullopt;
    return value == "1";
  }
  return std::nullopt;
}

bool mounted_as(const std::string& mount_point, const std::string& type) {
  std::ifstream mounts("/proc/mounts");
  std::string device, mount, fstype, rest;
  while (mounts >> device >> mount >> fstype && std::getline(mounts, rest))
    if (mount == mount_point && fstype == type) return true;
  return false;
}

TEST(SeekPenalty, RootFileSystemAnswersAsSysfsSays) {
  const auto answer = os::incurs_seek_penalty("/");
  EXPECT_EQ(answer, rotational_from_mountinfo("/"));
  // A file on it answers like its mount point.
  EXPECT_EQ(os::incurs_seek_penalty("/etc/hostname"), answer);
}

TEST(SeekPenalty, MemoryFileSystemIsUnknown) {
  if (!mounted_as("/dev/shm", "tmpfs")) GTEST_SKIP() << "no tmpfs at /dev/shm";
  EXPECT_EQ(os::incurs_seek_penalty("/dev/shm"), std::nullopt);
}
#else
// Wine answers no storage query (error 50, not supported).
bool under_wine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

TEST(SeekPenalty, DriveOfTheTemporaryFolder) {
  test::TempDir dir;
  const auto answer = os::incurs_seek_penalty(dir.path());
  if (under_wine()) {
    EXPECT_EQ(answer, std::nullopt);
  } else {
    // A folder answers as the root of its drive.
    EXPECT_EQ(answer, os::incurs_seek_penalty(dir.path().root_path()));
  }
}
#endif

TEST(SeekPenalty, MissingPathIsUnknownOrItsVolume) {
  test::TempDir dir;
  const auto answer = os::incurs_seek_penalty(dir / "no" / "such" / "file");
#ifdef _WIN32
  // Windows finds the volume from the path's text alone.
  EXPECT_EQ(answer, os::incurs_seek_penalty(dir.path()));
#else
  EXPECT_EQ(answer, std::nullopt);
#endif
}

}  // namespace
}  // namespace quelva
