// The readings of /proc on the fixture trees the tests use: every parser on
// the text of its file already in memory, and every reader (open, read,
// parse) as a collection cycle calls it.

#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/file.h"
#include "funcs/openfile.h"
#include "funcs/process_count.h"
#include "sys/diskstats.h"
#include "sys/host_paths.h"
#include "sys/kernel_release.h"
#include "sys/loadavg.h"
#include "sys/meminfo.h"
#include "sys/mounts.h"
#include "sys/netdev.h"
#include "sys/proc_stat.h"
#include "sys/process.h"
#include "sys/process_table.h"

namespace agent::bench {
namespace {

// Must stay above the registration at the end of the file: namespace-scope objects are initialised
// in order of definition, and registering the read cases already builds paths from this string.
const std::string kFixtures = AGENT_FIXTURES_DIR;
// Given to both the diskstats parser and the diskstats reader, so the two work with the same
// release whatever kernel the benchmark runs on.
constexpr std::string_view kRelease = "5.10.0-28-amd64";

struct ParseCase {
  const char* name;
  const char* fixture;                          // under tests/fixtures
  std::function<bool(std::string_view)> parse;  // true when the text parsed
};

const std::vector<ParseCase>& parseCases() {
  // What counts as parsed depends on what the parser returns: a status is checked with ok(), a
  // container must not be empty, and meminfo must yield a nonzero MemTotal. Diskstats needs both a
  // good status and at least one disk.
  static const std::vector<ParseCase> cases{
      {"stat", "host-golden/s0/proc/stat", [](std::string_view t) { return !sys::ParseProcStat(t).Cpus.empty(); }},
      {"stat_btime", "host-golden/s0/proc/stat", [](std::string_view t) { return sys::ParseBootTime(t).ok(); }},
      {"meminfo", "host-golden/s0/proc/meminfo", [](std::string_view t) { return sys::ParseMemInfo(t).MemTotal != 0; }},
      {"loadavg", "proc-load-typical/proc/loadavg", [](std::string_view t) { return sys::ParseLoadAvg(t).ok(); }},
      {"diskstats", "host-typical/proc/diskstats",
       [](std::string_view t) {
         // A fixed time point, the clock's epoch, keeps a clock read out of the measured parse.
         auto disks = sys::ParseDiskStats(t, kRelease, std::chrono::system_clock::time_point{});
         return disks.ok() && !disks.value().empty();
       }},
      {"net_dev", "net-dev/s1/proc/net/dev", [](std::string_view t) { return !sys::ParseNetDev(t, {}).empty(); }},
      {"mounts", "proc-mounts-typical/proc/mounts", [](std::string_view t) { return !sys::ParseMounts(t).empty(); }},
      {"pid_stat", "proc-processes/proc/100/stat", [](std::string_view t) { return sys::ParsePidStat(t).ok(); }},
      {"pid_cmdline", "proc-processes/proc/100/cmdline",
       [](std::string_view t) { return !sys::ParseCmdline(t).empty(); }},
      {"pid_statm", "proc-processes/proc/100/statm",
       [](std::string_view t) { return sys::ParseStatmResident(t).ok(); }},
  };
  return cases;
}

void parseBench(benchmark::State& state, const ParseCase& c) {
  // The file is read once before the loop, so only parsing is timed. An unreadable fixture ends
  // this benchmark with its error and leaves the others to run.
  auto text = file::ToString(kFixtures + "/" + c.fixture);
  if (!text.ok()) {
    state.SkipWithError(text.error().message.c_str());
    return;
  }
  const std::string& content = text.value();
  for (auto _ : state) {
    if (!c.parse(content)) {
      // SkipWithError only marks the run as failed; the break is what leaves the loop.
      state.SkipWithError("the fixture did not parse");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  // Each iteration parses the whole text, so the bytes are its length times the iterations.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(content.size()));
}

sys::HostPaths tree(const std::string& name) {
  const std::string root = kFixtures + "/" + name;
  // All three roots lie inside the fixture tree: for host-typical, procfs becomes
  // host-typical/proc under the fixtures directory.
  return sys::HostPaths{.procfs = root + "/proc", .sysfs = root + "/sys", .rootfs = root};
}

// A parse or a read that fails ends its benchmark: a failing path would
// measure the error, not the reading.
struct ReadCase {
  const char* name;
  std::function<bool()> read;  // true when the reading succeeded
};

const std::vector<ReadCase>& readCases() {
  // The objects the readers work on are static because the lambdas below name them without
  // capturing them and run long after this function has returned.
  static const sys::HostPaths host = tree("host-typical");
  static const sys::HostPaths processes = tree("proc-processes");
  static sys::KernelRelease release;
  release.Set(std::string(kRelease));
  // Process 1 of the host-typical fixture tree, not of the machine running the benchmark.
  static const sys::Process init(host, 1);
  // Read anew on every call: the benchmark measures the reading, not its reuse.
  static sys::ProcessTable table(processes, SystemClock(), std::chrono::nanoseconds(0));
  static const std::vector<ReadCase> cases{
      {"stat", [] { return sys::CurrentProcStat(host).ok(); }},
      {"meminfo", [] { return sys::MemInfo(host).ok(); }},
      {"loadavg", [] { return sys::LoadAvg(host).ok(); }},
      {"diskstats", [] { return sys::ListDiskStats(host, release, SystemClock()).ok(); }},
      {"net_dev", [] { return sys::NetIfs(host, {}, SystemClock()).ok(); }},
      {"mounts", [] { return sys::ReadMounts(host).ok(); }},
      {"pid_stat", [] { return init.Stat().ok(); }},
      {"pid_cmdline", [] { return init.Cmdline().ok(); }},
      {"pid_rss", [] { return init.RssBytes().ok(); }},
      {"open_files", [] { return funcs::OpenFileNum(host).has_value(); }},
      {"process_table", [] { return sys::ReadProcessSnapshot(processes, SystemClock()).ok(); }},
      {"process_count", [] { return funcs::ProcessPercentThread(table).ok(); }},
  };
  return cases;
}

// Opening and reading the files is part of each iteration here, unlike in parseBench. Only items
// are reported, since a case returns success or failure and no size.
void readBench(benchmark::State& state, const ReadCase& c) {
  for (auto _ : state) {
    if (!c.read()) {
      state.SkipWithError("the fixture tree did not read");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// The initialiser runs for its side effect: it registers one benchmark per table entry during
// static initialisation, before main. The table name becomes the suffix, as in BM_ProcParse/stat
// and BM_ProcRead/stat, so a new entry in either table needs no further registration.
const bool registered = [] {
  for (const ParseCase& c : parseCases()) {
    benchmark::RegisterBenchmark((std::string("BM_ProcParse/") + c.name).c_str(), parseBench, c);
  }
  for (const ReadCase& c : readCases()) {
    benchmark::RegisterBenchmark((std::string("BM_ProcRead/") + c.name).c_str(), readBench, c);
  }
  return true;
}();

}  // namespace
}  // namespace agent::bench
