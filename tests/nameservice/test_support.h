#pragma once

// Helpers shared by the name-service tests of this folder.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "log/log.h"
#include "support/subprocess.h"
#include "support/zk_server.h"

namespace agent::nameservice::test {

// A payload carrying `reserved` and a field this agent does not know.
inline std::string WithReservedAndUnknownFields(const std::string& ip, uint32_t port) {
  std::string payload = testing::NameNodePayload(ip, port);
  payload += std::string("\xA2\x01\x03", 3) + "abc";  // reserved (20), bytes
  payload += std::string("\x98\x06\x01", 3);          // field 99, varint 1
  return payload;
}

// The agent log of this test program, written to a temporary directory.
inline std::string LoggedText() {
  // Removed at exit; lines logged after that go nowhere.
  static testing::TempDir dir;
  static bool started = [] {
    log::InitLogger(dir.path(), "test_", ".log", 50, "DEBUG");
    return true;
  }();
  (void)started;
  log::Flush();
  std::string text;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    text += testing::ReadFile(entry.path().string());
  }
  return text;
}

inline bool WaitUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace agent::nameservice::test
