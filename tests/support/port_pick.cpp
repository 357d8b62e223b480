#include "support/port_pick.h"

#include <fstream>
#include <random>

namespace agent::testing {
namespace {

constexpr int kFirstUnprivileged = 1024;
constexpr int kLastPort = 65535;

}  // namespace

int PortOutsideEphemeralRange() {
  // Linux's default when the file cannot be read.
  int low = 32768;
  int high = 60999;
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  int readLow = 0;
  int readHigh = 0;
  // A range that leaves no port outside it keeps the default.
  if (range >> readLow >> readHigh && readLow >= kFirstUnprivileged && readLow <= readHigh && readHigh <= kLastPort &&
      (readLow > kFirstUnprivileged || readHigh < kLastPort)) {
    low = readLow;
    high = readHigh;
  }
  const int below = low - kFirstUnprivileged;  // ports 1024 .. low-1
  const int above = kLastPort - high;          // ports high+1 .. 65535
  static thread_local std::mt19937 random{std::random_device{}()};
  const int pick = std::uniform_int_distribution<int>(0, below + above - 1)(random);
  return pick < below ? kFirstUnprivileged + pick : high + 1 + (pick - below);
}

bool TellsAddressInUse(const std::string& text) { return text.find("Address already in use") != std::string::npos; }

}  // namespace agent::testing
