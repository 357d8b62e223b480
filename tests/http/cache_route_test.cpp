// "/api/cache": the samplers' histories as they stand, null slots included.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <regex>

#include "api_fixture.h"

namespace agent::http {
namespace {

using json = nlohmann::json;
using testing::ApiParts;
using testing::ServedRoutes;

// Fetches a path with a client of its own and parses the body as JSON. The expectations only
// record a failure, so a request without an answer must return here, before `res` is dereferenced;
// the JSON null it yields then goes on into the caller's own checks.
json getJson(ServedRoutes& served, const std::string& path) {
  auto res = served.Client().Get(path);
  EXPECT_TRUE(res) << path;
  if (!res) return nullptr;
  EXPECT_EQ(res->status, 200) << path;
  return json::parse(res->body);
}

// One sample with a different value in each CPU field, so that two fields swapped in the answer
// would show. The fixed fields add up to 1 + 2 + ... + 8 = 36, hence a Total of 236 for a user of
// 200.
sys::ProcStat procStat(uint64_t user, uint64_t ctxt) {
  sys::ProcStat s;
  s.Cpus["cpu"] = sys::CpuUsage{.User = user,
                                .Nice = 1,
                                .System = 2,
                                .Idle = 3,
                                .Iowait = 4,
                                .Irq = 5,
                                .SoftIrq = 6,
                                .Steal = 7,
                                .Guest = 8,
                                .Total = user + 36};
  s.Cpus["cpu0"] = s.Cpus["cpu"];
  s.Ctxt = ctxt;
  s.Processes = 10;
  s.ProcsRunning = 2;
  s.ProcsBlocked = 1;
  return s;
}

TEST(CacheRoute, AnUnknownOrMissingTypeIsAnsweredNoThisMap) {
  ApiParts parts;
  ServedRoutes served(parts.Deps());
  // The type is matched by case, so "DISK" is as unknown as "net"; each answer is a JSON string
  // with status 200, not an error status.
  for (const char* path : {"/api/cache", "/api/cache?type=", "/api/cache?type=net", "/api/cache?type=DISK"}) {
    EXPECT_EQ(getJson(served, path), "No this Map") << path;
  }
}

TEST(CacheRoute, TheCpuPairHasNullSlotsUntilTheSecondSample) {
  ApiParts parts;
  ServedRoutes served(parts.Deps());
  EXPECT_EQ(getJson(served, "/api/cache?type=proc"), json::array({nullptr, nullptr}));

  // Pushed after the routes were built: the answer has to follow `parts.cpu` itself, not a copy
  // taken by Deps().
  parts.cpu.Push(procStat(100, 1000));
  json one = getJson(served, "/api/cache?type=proc");
  // Must stop the test on a wrong size: indexing a non-const json array past its end fills it with
  // nulls, and the null check below would then pass on a missing slot.
  ASSERT_EQ(one.size(), 2u);
  EXPECT_TRUE(one[1].is_null());
  EXPECT_EQ(one[0]["Ctxt"], 1000);

  parts.cpu.Push(procStat(200, 2000));
  json two = getJson(served, "/api/cache?type=proc");
  // The newest sample comes first; the push moved 1000 to the second slot.
  EXPECT_EQ(two[0]["Ctxt"], 2000);
  EXPECT_EQ(two[1]["Ctxt"], 1000);
  EXPECT_EQ(two[0]["Cpus"]["cpu"], json({{"User", 200},
                                         {"Nice", 1},
                                         {"System", 2},
                                         {"Idle", 3},
                                         {"Iowait", 4},
                                         {"Irq", 5},
                                         {"SoftIrq", 6},
                                         {"Steal", 7},
                                         {"Guest", 8},
                                         {"Total", 236}}));
  EXPECT_TRUE(two[0]["Cpus"].contains("cpu0"));
  for (const char* key : {"Processes", "ProcsRunning", "ProcsBlocked"}) {
    EXPECT_TRUE(two[0].contains(key)) << key;
  }
}

TEST(CacheRoute, TheDiskTableHasEachDevicesPairWithItsFieldsAndAnRfc3339Stamp) {
  ApiParts parts;
  ServedRoutes served(parts.Deps());
  // Unlike the CPU pair, there are no empty slots before the first sample, as no device is known
  // yet.
  EXPECT_EQ(getJson(served, "/api/cache?type=disk"), json::object());

  sys::DiskStats sda;
  sda.Major = 8;
  sda.Device = "sda";
  sda.ReadRequests = 5;
  sda.TS = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  parts.disk.Push({sda});
  json one = getJson(served, "/api/cache?type=disk");
  ASSERT_TRUE(one.contains("sda"));
  ASSERT_EQ(one["sda"].size(), 2u);
  EXPECT_TRUE(one["sda"][1].is_null());
  const json& newest = one["sda"][0];
  for (const char* key :
       {"Major", "Minor", "Device", "ReadRequests", "ReadMerged", "ReadSectors", "MsecRead", "WriteRequests",
        "WriteMerged", "WriteSectors", "MsecWrite", "IosInProgress", "MsecTotal", "MsecWeightedTotal", "TS"}) {
    EXPECT_TRUE(newest.contains(key)) << key;
  }
  // With the 15 keys found above, this rules out any further one.
  EXPECT_EQ(newest.size(), 15u);
  EXPECT_EQ(newest["Device"], "sda");
  EXPECT_EQ(newest["ReadRequests"], 5);
  // The whole string must match, so fractional seconds fail; either Z or an offset passes,
  // whatever the machine's time zone.
  EXPECT_TRUE(std::regex_match(newest["TS"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))")))
      << newest["TS"];

  sda.TS += std::chrono::seconds(1);
  sda.ReadRequests = 9;
  parts.disk.Push({sda});
  json two = getJson(served, "/api/cache?type=disk");
  EXPECT_EQ(two["sda"][0]["ReadRequests"], 9);
  EXPECT_EQ(two["sda"][1]["ReadRequests"], 5);
}

}  // namespace
}  // namespace agent::http
