// The host's five readings off the gauges: the whole machine's CPU line, not
// a single CPU; the busiest disk and interface by name; nothing made up for a
// collector that has not run.

#include "metrics/host_reading.h"

#include <gtest/gtest.h>

#include "metrics/gauges.h"

namespace agent::metrics {
namespace {

TEST(HostReading, BeforeAnyCollectorRanOnlyTheLoadGaugeReads) {
  Gauges gauges;
  const HostReading r = ReadHost(gauges);
  EXPECT_EQ(r, (HostReading{.load1 = 0.0}));
  EXPECT_EQ(gauges.MemGaugesIfRegistered(), nullptr);  // reading did not register them
}

TEST(HostReading, TakesTheMachineLineAndTheBusiestDiskAndInterface) {
  Gauges gauges;
  gauges.ProCpuUsage().Add({{"cpu", "cpu0"}}).Set(90);
  gauges.ProCpuUsage().Add({{"cpu", "cpu"}}).Set(37.5);
  gauges.ProCpuUsage().Add({{"cpu", "cpu1"}}).Set(5);
  gauges.RegisterMemGauges().ProMemUsedPercent.Set(61.25);
  gauges.ProLoadAvg1Min().Set(2.5);
  gauges.ProIoUtil().Add({{"device", "sda"}}).Set(12);
  gauges.ProIoUtil().Add({{"device", "sdb"}}).Set(80);
  gauges.ProIoUtil().Add({{"device", "vda"}}).Set(80);  // a tie keeps the first by name
  // eth1 receives the most, eth0 moves the most both ways together.
  gauges.ProNetInBytes().Add({{"iface", "eth0"}}).Set(1000);
  gauges.ProNetOutBytes().Add({{"iface", "eth0"}}).Set(500);
  gauges.ProNetInBytes().Add({{"iface", "eth1"}}).Set(1200);
  gauges.ProNetOutBytes().Add({{"iface", "eth1"}}).Set(0);
  gauges.ProNetOutBytes().Add({{"iface", "eth2"}}).Set(1400);  // only sent so far

  EXPECT_EQ(ReadHost(gauges), (HostReading{.cpuBusyPercent = 37.5,
                                           .memUsedPercent = 61.25,
                                           .load1 = 2.5,
                                           .diskUtilPercent = 80,
                                           .disk = "sdb",
                                           .netBytesPerSecond = 1500,
                                           .iface = "eth0"}));
}

}  // namespace
}  // namespace agent::metrics
