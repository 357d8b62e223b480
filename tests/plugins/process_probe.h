#pragma once

// What the tests look at after a command ran: which processes of a process
// group still live, and which threads the test process has.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace agent::testing {

// Processes of group `pgid` that are not zombies (a zombie has ended; reaping
// the grandchildren of a killed shell is the job of the system's init).
inline std::vector<pid_t> LiveGroupMembers(pid_t pgid) {
  std::vector<pid_t> live;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    std::ifstream in(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t close = stat.rfind(')');
    if (close == std::string::npos) {
      continue;
    }
    std::istringstream rest(stat.substr(close + 1));
    char state = 0;
    pid_t ppid = 0;
    pid_t pgrp = 0;
    rest >> state >> ppid >> pgrp;
    if (pgrp == pgid && state != 'Z' && state != 'X') {
      live.push_back(static_cast<pid_t>(std::stoi(name)));
    }
  }
  return live;
}

// The ids of the test process's threads. Tests compare sets, not counts: a
// task of an earlier test may still be ending while a later one starts.
inline std::set<pid_t> ThreadIds() {
  std::set<pid_t> ids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    ids.insert(static_cast<pid_t>(std::stoi(entry.path().filename())));
  }
  return ids;
}

// Threads of the test process that are not in `before`.
inline std::set<pid_t> ThreadsSince(const std::set<pid_t>& before) {
  std::set<pid_t> added;
  for (pid_t id : ThreadIds()) {
    if (before.count(id) == 0) {
      added.insert(id);
    }
  }
  return added;
}

// Polls `done` for up to `limit`, generous for a busy host; true as soon as
// it holds.
inline bool Eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

}  // namespace agent::testing
