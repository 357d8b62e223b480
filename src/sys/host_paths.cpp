#include "sys/host_paths.h"

namespace agent::sys {
namespace {

std::string join(std::string_view base, std::string_view rel) {
  while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
  std::string path(base);
  if (path.empty() || path.back() != '/') path += '/';
  path += rel;
  return path;
}

}  // namespace

std::string HostPaths::Proc(std::string_view rel) const { return join(procfs, rel); }
std::string HostPaths::Sys(std::string_view rel) const { return join(sysfs, rel); }
std::string HostPaths::Root(std::string_view rel) const { return join(rootfs, rel); }

}  // namespace agent::sys
