/*
 * Joins a root directory and an absolute path, dropping the root's trailing slashes first.
 */
#include "sys/root_path.h"

namespace agent::sys {

std::string RootPath(const std::string& root, std::string_view path) {
  std::string base = root;
  while (!base.empty() && base.back() == '/') {
    base.pop_back();
  }
  return base + std::string(path);
}

}  // namespace agent::sys
