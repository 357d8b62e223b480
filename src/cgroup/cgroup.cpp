/*
 * Puts the running process into a prepared cpu group. StartCGroup drives the sequence:
 * findCGroupsMountPoint picks the hierarchy and fills an ArmCpuGroup, the weight is written to its
 * weight file, and AddTaskArm then moves the process. Every step depends on the one before it, and
 * a failure is logged rather than returned to the caller. Recording the kernel release through
 * SetCGroupSwitch is independent of that sequence.
 */
#include "cgroup/cgroup.h"

#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "common/errno_text.h"
#include "common/file.h"
#include "log/log.h"

namespace agent::cgroup {
namespace {

constexpr std::string_view kGroupName = "orvane3_agent";

// The mount table's fields, separated by single blanks.
std::vector<std::string_view> splitBlanks(std::string_view line) {
  // The fields are views into `line` and stay valid only as long as its text does. Two blanks in a
  // row give an empty field between them.
  std::vector<std::string_view> fields;
  size_t start = 0;
  while (true) {
    size_t blank = line.find(' ', start);
    if (blank == std::string_view::npos) {
      fields.push_back(line.substr(start));
      return fields;
    }
    fields.push_back(line.substr(start, blank - start));
    start = blank + 1;
  }
}

// Replaces the content of `path`, creating it with `mode` when it is missing.
Status writeFile(const std::string& path, const std::string& text, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) {
    return Error{"open " + path + ": " + ErrnoText(errno)};
  }
  Status result;
  // The text goes out in a single call because a control file takes each write as a complete
  // value; a count short of the whole text is treated as a failure.
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    result = Error{"write " + path + ": " + ErrnoText(errno)};
  }
  ::close(fd);
  return result;
}

// A mount point "/sys/fs/cgroup/memory" is cut to "/sys/fs/cgroup" and gives
// "/sys/fs/cgroup/cpu/orvane3_agent". Whether that directory exists is not checked here; if it is
// missing, the open in writeFile fails.
ArmCpuGroup v1Group(std::string_view mountPoint) {
  size_t slash = mountPoint.rfind('/');
  std::string base(slash == std::string_view::npos ? std::string_view() : mountPoint.substr(0, slash));
  std::string dir = base + "/cpu/" + std::string(kGroupName);
  return {dir, dir + "/cpu.shares", std::to_string(kCpuShares)};
}

ArmCpuGroup v2Group(std::string_view mountPoint) {
  std::string dir = std::string(mountPoint) + "/" + std::string(kGroupName);
  // For 110 shares the integer division 108 * 9999 / 262142 gives 4, so the text written is "5".
  return {dir, dir + "/cpu.weight", std::to_string(SharesToWeight(kCpuShares))};
}

}  // namespace

Result<std::string> UnameRelease() {
  utsname name{};
  if (::uname(&name) != 0) {
    return Error{ErrnoText(errno)};
  }
  return std::string(name.release);
}

void SetCGroupSwitch(sys::KernelRelease& release, const Result<std::string>& uname) {
  if (!uname.ok()) {
    log::ERRORF("[cgroup][SetCGroupSwitch] Get uname info error: %s\n", uname.error().message.c_str());
    return;
  }
  release.Set(uname.value());
}

Result<ArmCpuGroup> findCGroupsMountPoint(const sys::HostPaths& paths) {
  Result<std::string> table = file::ToString(paths.Proc("self/mounts"));
  if (!table.ok()) {
    log::ERROR("[cgroup][findCGroupsMountPoint] read /proc/self/mounts failed:", table.error().message);
    return table.error();
  }
  file::Reader reader(std::move(table).value());
  std::optional<std::string> unifiedMount;
  while (true) {
    Result<std::optional<std::string>> line = file::ReadLine(reader);
    if (!line.ok()) {
      log::ERROR("[cgroup][findCGroupsMountPoint] readline /proc/self/mounts failed:", line.error().message);
      return line.error();
    }
    if (!line.value()) {
      break;
    }
    // In a mount table line, field 1 is the mount point and field 2 the file system type; shorter
    // lines are skipped below.
    std::vector<std::string_view> fields = splitBlanks(*line.value());
    if (fields.size() < 3) {
      continue;
    }
    // Any version 1 mount ends the search, whichever controller it carries, even if a "cgroup2"
    // line came earlier.
    if (fields[2] == "cgroup") {
      return v1Group(fields[1]);
    }
    if (fields[2] == "cgroup2" && !unifiedMount) {
      // Copied into a string, since the view refers to a line that is gone in the next iteration.
      // The version 2 mount is only remembered, as a version 1 mount may still follow.
      unifiedMount = std::string(fields[1]);
    }
  }
  // Only a host without any version 1 mount gets here: the unified hierarchy
  // is used when the installation prepared the group in it.
  if (unifiedMount) {
    ArmCpuGroup group = v2Group(*unifiedMount);
    std::error_code error;
    // The overload with an error code returns false when the check itself fails, instead of
    // throwing; the function then ends in the same error as a host without a mount.
    if (std::filesystem::is_directory(group.CGroupDirArmCpu, error)) {
      return group;
    }
  }
  return Error{"cgroup arm is not mount"};
}

void AddTaskArm(const ArmCpuGroup& group, pid_t pid, std::ostream& out) {
  out << "add " << pid << "\n" << std::flush;
  // "cgroup.procs" moves every thread of the process; "tasks" would move only
  // the one thread named, leaving the agent's running tasks outside.
  Status written = writeFile(group.CGroupDirArmCpu + "/cgroup.procs", std::to_string(pid), 0644);
  if (!written.ok()) {
    log::ERROR("[cgroup][AddTask] failed to add cpu tasks,", written.error().message);
  }
}

void StartCGroup(const sys::HostPaths& paths, Clock& clock, std::ostream& out) {
  clock.Sleep(std::chrono::seconds(2));
  Result<ArmCpuGroup> group = findCGroupsMountPoint(paths);
  if (!group.ok()) {
    log::ERROR("[cgroup][StartCGroup] start cgroup failed,", group.error().message);
    return;
  }
  const ArmCpuGroup& arm = group.value();
  const pid_t pid = ::getpid();
  out << arm.CGroupDirArmCpuShare << "\n" << std::flush;
  // The weight is set before the move, so the process never enters the group when its weight could
  // not be written.
  Status weighted = writeFile(arm.CGroupDirArmCpuShare, arm.weight, 0755);
  if (!weighted.ok()) {
    const std::string fileName = std::filesystem::path(arm.CGroupDirArmCpuShare).filename().string();
    log::ERROR("[cgroup][StartCGroup] failed to set cgroups " + fileName + ",", weighted.error().message);
    return;
  }
  AddTaskArm(arm, pid, out);
}

}  // namespace agent::cgroup
