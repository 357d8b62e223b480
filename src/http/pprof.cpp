/*
 * Serves profiling data from whatever the running process offers and answers 501 for the kinds it
 * cannot give. Register puts each path behind the loopback gate. The CPU profile takes the mutex,
 * samples into a temporary file for the requested time, then reads that file back and removes it.
 * The thread list comes from the proc tree: ThreadProfile reads one stat file per thread and
 * passes its text through ParseTaskStat.
 */
#include "http/pprof.h"

#include <dlfcn.h>
#include <gperftools/profiler.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <vector>

#include "common/file.h"
#include "http/loopback_gate.h"
#include "sys/numbers.h"
#include "sys/text.h"

namespace agent::http {
namespace {

constexpr int kBadRequest = 400;
constexpr int kConflict = 409;
constexpr int kServerError = 500;
constexpr int kNotImplemented = 501;
constexpr std::chrono::seconds kDefaultProfile{30};
constexpr std::chrono::seconds kLongestProfile{300};

constexpr char kIndex[] =
    "/debug/pprof/\n"
    "\n"
    "profile?seconds=N  CPU profile (gperftools format), N seconds, 30 by default\n"
    "heap               heap profile, when the agent runs under tcmalloc with its heap profiler\n"
    "goroutine          the agent's threads with their states\n"
    "cmdline            the agent's command line\n";

void text(Response& res, int status, const std::string& body) {
  res.status = status;
  res.set_content(body, "text/plain; charset=utf-8");
}

// The handler outlives this call, so it keeps its own copy of `what`.
Handler unavailable(const std::string& what) {
  return [what](const Request&, Response& res) {
    text(res, kNotImplemented, what + " profile is not available on this platform\n");
  };
}

// tcmalloc's heap profiler, when the process runs under tcmalloc (looked up at
// run time, so the agent never links tcmalloc for it).
void heap(const Request&, Response& res) {
  using Running = int (*)();
  using Profile = char* (*)();
  auto running = reinterpret_cast<Running>(dlsym(RTLD_DEFAULT, "IsHeapProfilerRunning"));
  auto profile = reinterpret_cast<Profile>(dlsym(RTLD_DEFAULT, "GetHeapProfile"));
  // A lookup gives null when no loaded library exports the name, so both pointers must be checked
  // before either is called.
  if (running == nullptr || profile == nullptr) {
    text(res, kNotImplemented, "heap profile needs the agent running under tcmalloc\n");
    return;
  }
  if (running() == 0) {
    text(res, kNotImplemented, "heap profile needs tcmalloc's heap profiler: start the agent with HEAPPROFILE set\n");
    return;
  }
  // GetHeapProfile hands over a malloc'ed, zero-terminated string. It is copied into the response
  // first and then freed here, as the caller owns it.
  char* data = profile();
  res.set_content(std::string(data), "application/octet-stream");
  std::free(data);
}

void cmdline(const Request&, Response& res) {
  Result<std::string> args = file::ToString("/proc/self/cmdline");
  if (!args.ok()) {
    text(res, kServerError, args.error().message + "\n");
    return;
  }
  std::string line = std::move(args).value();
  // The kernel puts a zero byte after each argument. Just the last one is dropped, so
  // "agent\0-c\0" is answered as "agent\0-c", with the separators kept.
  if (!line.empty() && line.back() == '\0') {
    line.pop_back();
  }
  text(res, 200, line);
}

}  // namespace

Result<std::chrono::seconds> ProfileSeconds(const Request& req) {
  if (!req.has_param("seconds")) {
    return kDefaultProfile;
  }
  const std::string value = req.get_param_value("seconds");
  Result<uint64_t> n = sys::ParseUint(value);
  if (!n.ok() || n.value() == 0) {
    return Error{"seconds must be a whole number from 1 up, not \"" + value + "\""};
  }
  // The inner bound comes before the cast to a signed type, so a huge number cannot turn negative
  // and pass under the outer bound. 20 stays 20, 1000 becomes 300, and 2^63 becomes 1048576 and
  // then 300.
  return std::min(std::chrono::seconds(static_cast<int64_t>(std::min<uint64_t>(n.value(), 1u << 20))), kLongestProfile);
}

Result<ThreadState> ParseTaskStat(std::string_view text) {
  const size_t open = text.find('(');
  // A thread name may itself hold spaces and parentheses, so it runs from the first "(" to the
  // last ")". "42 (a) b) S 1" gives the id "42", the name "a) b" and the state "S".
  const size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return Error{"bad task stat: no thread name"};
  }
  std::vector<std::string_view> after = sys::Fields(text.substr(close + 1));
  std::string_view tid = sys::TrimSpace(text.substr(0, open));
  if (after.empty() || tid.empty()) {
    return Error{"bad task stat: no thread id or state"};
  }
  return ThreadState{std::string(tid), std::string(text.substr(open + 1, close - open - 1)), std::string(after[0])};
}

Result<std::string> ThreadProfile(const std::string& procRoot) {
  const std::string dir = procRoot + "/self/task";
  std::error_code error;
  // Keyed by the number, not the text, so that thread 9 is listed before thread 10.
  std::map<int64_t, std::string> lines;
  // If the directory cannot be opened, the iterator is already at its end: the body is skipped and
  // the check after the loop returns the error.
  for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
    Result<std::string> stat = file::ToString(entry.path().string() + "/stat");
    if (!stat.ok()) {
      continue;  // the thread ended meanwhile
    }
    Result<ThreadState> thread = ParseTaskStat(stat.value());
    // Unlike a stat file that cannot be read, one that does not parse ends the whole listing with
    // an error.
    if (!thread.ok()) {
      return thread.error();
    }
    const ThreadState& t = thread.value();
    lines[std::atoll(t.tid.c_str())] = t.tid + " " + t.name + " " + t.state + "\n";
  }
  if (error) {
    return Error{"read " + dir + ": " + error.message()};
  }
  std::string out = "threads: " + std::to_string(lines.size()) + "\n";
  for (const auto& [tid, line] : lines) {
    out += line;
  }
  return out;
}

Pprof::Pprof(Clock& clock, std::string procRoot) : clock_(clock), procRoot_(std::move(procRoot)) {}

void Pprof::profile(const Request& req, Response& res) {
  Result<std::chrono::seconds> seconds = ProfileSeconds(req);
  if (!seconds.ok()) {
    text(res, kBadRequest, seconds.error().message + "\n");
    return;
  }
  // A second caller gets its 409 at once instead of waiting, perhaps for minutes, behind the
  // first. The lock is held until the handler returns, so it also covers reading and removing the
  // file.
  std::unique_lock lock(profiling_, std::try_to_lock);
  if (!lock.owns_lock()) {
    text(res, kConflict, "a CPU profile is already being taken\n");
    return;
  }
  std::error_code error;
  const auto path =
      std::filesystem::temp_directory_path(error) / ("agent-cpu-" + std::to_string(getpid()) + "-" +
                                                     std::to_string(clock_.Now().time_since_epoch().count()) + ".prof");
  if (ProfilerStart(path.c_str()) == 0) {
    text(res, kServerError, "the CPU profiler could not start\n");
    return;
  }
  // The request's thread is held here for the whole profile. The file may be read only after
  // ProfilerStop, which writes out the samples still buffered.
  clock_.Sleep(seconds.value());
  ProfilerStop();
  Result<std::string> data = file::ToString(path.string());
  // Removed before the read result is looked at, so a failed read leaves no file behind. A failed
  // removal does not change the answer.
  std::filesystem::remove(path, error);
  if (!data.ok()) {
    text(res, kServerError, data.error().message + "\n");
    return;
  }
  res.set_header("Content-Disposition", "attachment; filename=\"profile\"");
  res.set_content(std::move(data).value(), "application/octet-stream");
}

// The profile and goroutine handlers capture `this`, so the Pprof object must outlive the router.
void Pprof::Register(Router& router) {
  router.Get("/debug/pprof/",
             LoopbackOnly([](const Request&, Response& res) { text(res, 200, kIndex); }));
  router.Get("/debug/pprof/profile",
             LoopbackOnly([this](const Request& req, Response& res) { profile(req, res); }));
  router.Get("/debug/pprof/heap", LoopbackOnly(heap));
  router.Get("/debug/pprof/goroutine", LoopbackOnly([this](const Request&, Response& res) {
               Result<std::string> threads = ThreadProfile(procRoot_);
               text(res, threads.ok() ? 200 : kServerError,
                    threads.ok() ? threads.value() : threads.error().message + "\n");
             }));
  router.Get("/debug/pprof/cmdline", LoopbackOnly(cmdline));
  for (const char* name : {"block", "threadcreate", "mutex", "trace"}) {
    router.Get(std::string("/debug/pprof/") + name, LoopbackOnly(unavailable(name)));
  }
  router.Get("/debug/pprof/symbol", LoopbackOnly(unavailable("symbol")));
  router.Post("/debug/pprof/symbol", LoopbackOnly(unavailable("symbol")));
}

}  // namespace agent::http
