/*
 * Builds host paths beneath configurable roots: a non-empty configured value replaces the default
 * root, and the three accessors share one join that settles the slashes.
 */
#include "sys/host_paths.h"

namespace agent::sys {
namespace {

std::string join(std::string_view root, std::string_view rel) {
  while (!rel.empty() && rel.front() == '/') {
    rel.remove_prefix(1);
  }
  // "/" itself must stay; any other root loses its final slashes.
  while (root.size() > 1 && root.back() == '/') {
    root.remove_suffix(1);
  }
  // By now "/host/proc/" and "/net/dev" have become "/host/proc" and "net/dev", which join to
  // "/host/proc/net/dev".
  std::string path(root);
  if (rel.empty()) {
    return path;
  }
  // The root "/" already ends in the separator, so "etc" gives "/etc" and not "//etc".
  if (path.empty() || path.back() != '/') {
    path += '/';
  }
  path += rel;
  return path;
}

}  // namespace

std::string HostPaths::Proc(std::string_view rel) const { return join(procfs, rel); }
std::string HostPaths::Sys(std::string_view rel) const { return join(sysfs, rel); }
std::string HostPaths::Root(std::string_view rel) const { return join(rootfs, rel); }

HostPaths HostPathsFrom(const config::GlobalConfig& config) {
  const config::PathSection& section = config.Path();
  HostPaths paths;
  if (!section.procfs.empty()) {
    paths.procfs = section.procfs;
  }
  if (!section.sysfs.empty()) {
    paths.sysfs = section.sysfs;
  }
  if (!section.rootfs.empty()) {
    paths.rootfs = section.rootfs;
  }
  return paths;
}

}  // namespace agent::sys
