// The text of /proc/diskstats with the kernel release it is read against.
// Input: the release, a line feed, then the file's text; without a line feed
// the whole input is the file and the release is that of a current kernel.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sys/diskstats.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view release = "5.10.0-28-amd64";
  std::string_view text = input;
  if (auto end = input.find('\n'); end != std::string_view::npos) {
    release = input.substr(0, end);
    text = input.substr(end + 1);
  }
  agent::sys::GeneKernelVersion(release);
  agent::sys::ParseDiskStats(text, release, std::chrono::system_clock::time_point{});
  return 0;
}
