/*
 * Appends one line per call to fatal.log, holding the wall time and the monotonic time since
 * ProcessStart was first called. CatchFatalInfo builds the path, opens the file and writes what
 * FormatStartTime returns. A failure to open or write is only logged, so the caller goes on either
 * way.
 */
#include "agent/start_marker.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>

#include "common/errno_text.h"
#include "log/log.h"

namespace agent {

std::chrono::steady_clock::time_point ProcessStart() {
  // Set by the first call and kept, so elapsed times count from that call; it has to come early.
  static const auto start = std::chrono::steady_clock::now();
  return start;
}

std::string FormatStartTime(std::chrono::system_clock::time_point now, std::chrono::nanoseconds sinceStart) {
  auto seconds = std::chrono::time_point_cast<std::chrono::seconds>(now);
  // The cast truncates toward zero, which rounds times before 1970 up. Stepping back keeps nanos
  // from going negative: -0.25 s casts to 0, becomes -1, and nanos is 750000000.
  if (seconds > now) seconds -= std::chrono::seconds(1);
  long nanos = static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(now - seconds).count());
  std::time_t t = std::chrono::system_clock::to_time_t(seconds);
  std::tm local{};
  localtime_r(&t, &local);

  char date[64];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &local);
  std::string text = date;
  if (nanos != 0) {
    char fraction[16];
    std::snprintf(fraction, sizeof fraction, ".%09ld", nanos);
    // 120000000 gives ".120000000", cut to ".12"; as nanos is not 0, a nonzero digit ends the loop
    // before the point.
    std::string f = fraction;
    while (f.back() == '0') f.pop_back();
    text += f;
  }
  char zone[64];
  std::strftime(zone, sizeof zone, " %z %Z", &local);
  text += zone;

  long long total = sinceStart.count();
  char mono[64];
  // The sign is printed apart because -500000000 / 1000000000 is 0 and would lose it.
  std::snprintf(mono, sizeof mono, " m=%c%lld.%09lld", total < 0 ? '-' : '+', std::llabs(total) / 1000000000LL,
                std::llabs(total) % 1000000000LL);
  text += mono;
  return text;
}

void CatchFatalInfo(const std::string& logDir) {
  std::string path = (std::filesystem::path(logDir.empty() ? "." : logDir) / "fatal.log").lexically_normal().string();
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0660);
  if (fd < 0) {
    // Saved first, since building the message may change errno.
    int openErrno = errno;
    // The error names the call and the path, as every open error of the agent does.
    std::string err = "open " + path + ": " + ErrnoText(openErrno);
    log::INFOF("[main] open fatal path err: %s \n", err.c_str());
    std::printf("[main] open fatal path err: %s \n", err.c_str());
    // A reader of a pipe or file sees the line now, not whenever a later line
    // happens to flush the buffer.
    std::fflush(stdout);
    return;
  }
  std::string line =
      "agent start time: " +
      FormatStartTime(std::chrono::system_clock::now(), std::chrono::steady_clock::now() - ProcessStart()) + "\n";
  ssize_t written = ::write(fd, line.data(), line.size());
  if (written != static_cast<ssize_t>(line.size())) {
    std::string err = written < 0 ? ErrnoText(errno) : "short write";
    log::ERRORF("[main][catchFatalInfo]  write time info to fatal.log err: %s\n", err.c_str());
  }
  ::close(fd);
}

}  // namespace agent
