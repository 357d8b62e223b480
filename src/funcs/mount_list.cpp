#include "funcs/mount_list.h"

#include <string_view>
#include <unordered_map>

namespace agent::funcs {
namespace {

RegexpList whiteOf(const std::optional<config::BlackWhiteList>& list) {
  return list ? RegexpList(list->whitelist) : RegexpList();
}

RegexpList blackOf(const std::optional<config::BlackWhiteList>& list) {
  return list ? RegexpList(list->blacklist) : RegexpList();
}

// The lines a statfs of their mount point measures. Mounts stacked on one
// mount point hide all but the last, the one on top, so each mount point
// stands once, at the place of its first line, for its last line: a stacked
// mount of one filesystem (twice "tmpfs /dev/shm") is one series, and an
// over-mounted point is reported with the device whose figures it shows, as
// df does.
std::vector<const sys::MountLine*> visibleMounts(const std::vector<sys::MountLine>& lines) {
  std::unordered_map<std::string_view, size_t> top;
  for (size_t i = 0; i < lines.size(); ++i) {
    top[lines[i].mountPoint] = i;
  }
  std::vector<const sys::MountLine*> visible;
  visible.reserve(top.size());
  for (const sys::MountLine& line : lines) {
    auto it = top.find(line.mountPoint);
    if (it == top.end()) {
      continue;  // placed at its first line already
    }
    visible.push_back(&lines[it->second]);
    top.erase(it);
  }
  return visible;
}

}  // namespace

MountFilter::MountFilter(const config::FileSysSection& section)
    : deviceWhite_(whiteOf(section.mountDevice)),
      deviceBlack_(blackOf(section.mountDevice)),
      pointWhite_(whiteOf(section.mountPoint)),
      pointBlack_(blackOf(section.mountPoint)),
      typeWhite_(whiteOf(section.fileSystem)),
      typeBlack_(blackOf(section.fileSystem)) {}

bool MountFilter::Selects(const sys::MountLine& line) const {
  const bool white = CheckRegexpList(line.device, deviceWhite_, true) ||
                     CheckRegexpList(line.mountPoint, pointWhite_, true) ||
                     CheckRegexpList(line.fsType, typeWhite_, true);
  return white && CheckRegexpList(line.device, deviceBlack_, false) &&
         CheckRegexpList(line.mountPoint, pointBlack_, false) && CheckRegexpList(line.fsType, typeBlack_, false);
}

std::vector<RegexpList::Rejected> MountFilter::Invalid() const {
  std::vector<RegexpList::Rejected> invalid;
  for (const RegexpList* list : {&deviceWhite_, &deviceBlack_, &pointWhite_, &pointBlack_, &typeWhite_, &typeBlack_}) {
    invalid.insert(invalid.end(), list->Invalid().begin(), list->Invalid().end());
  }
  return invalid;
}

std::vector<MountEntry> SelectMounts(const std::vector<sys::MountLine>& lines, const MountFilter& filter) {
  std::vector<MountEntry> entries;
  // Device under /dev -> its entry, so a host with thousands of mounts is
  // merged in one pass.
  std::unordered_map<std::string, size_t> devEntries;
  for (const sys::MountLine* visible : visibleMounts(lines)) {
    const sys::MountLine& line = *visible;
    if (!filter.Selects(line)) {
      continue;
    }
    if (line.device.starts_with("/dev")) {
      auto [it, added] = devEntries.emplace(line.device, entries.size());
      if (!added) {
        std::string& stored = entries[it->second].MountPoint;
        if (line.mountPoint.size() < stored.size()) {
          stored = line.mountPoint;
        }
        continue;
      }
    }
    entries.push_back({line.device, line.mountPoint, line.options.starts_with("ro,") ? "1" : "0"});
  }
  return entries;
}

Result<std::vector<MountEntry>> ListMountPoint(const sys::HostPaths& paths, const MountFilter& filter) {
  Result<std::vector<sys::MountLine>> lines = sys::ReadMounts(paths);
  if (!lines.ok()) {
    return lines.error();
  }
  return SelectMounts(lines.value(), filter);
}

}  // namespace agent::funcs
