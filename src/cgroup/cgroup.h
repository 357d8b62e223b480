#pragma once

// The agent's own CPU weight: at start-up the agent moves itself into the cpu
// group "orvane3_agent" that the installation prepared and gives it a low
// weight, so that it yields to the host's workload when the CPUs are contended.
// The same step records the kernel release for the disk sampler.

#include <sys/types.h>

#include <cstdint>
#include <ostream>
#include <string>

#include "common/clock.h"
#include "common/result.h"
#include "sys/host_paths.h"
#include "sys/kernel_release.h"

namespace agent::cgroup {

// Built in and on: start-up applies the limit.
inline constexpr bool CGroupSwitch = true;

// The cpu controller's share of the agent under cgroup version 1 (the default
// weight is 1024).
inline constexpr int kCpuShares = 110;

// The same weight under cgroup version 2. The weight range [1, 10000] is a
// linear map of the shares range [2, 262144]: 1 + ((shares - 2) * 9999) /
// 262142. This is the conversion the OCI runtimes (runc, crun) and systemd
// apply to a version 1 share; the kernel itself keeps no such formula.
constexpr int64_t SharesToWeight(int64_t shares) { return 1 + ((shares - 2) * 9999) / 262142; }

// The agent's cpu group as the mount table shows it.
struct ArmCpuGroup {
  std::string CGroupDirArmCpu;       // the group directory, made by the installation
  std::string CGroupDirArmCpuShare;  // its weight file: "cpu.shares" (v1) or "cpu.weight" (v2)
  std::string weight;                // the text written into that file
};

// Records the release field of uname; a failed call is logged and leaves the
// release empty.
Result<std::string> UnameRelease();
void SetCGroupSwitch(sys::KernelRelease& release, const Result<std::string>& uname = UnameRelease());

// The group from the mount table at paths.Proc("self/mounts"). The first
// "cgroup" (version 1) mount decides: its mount point cut at its last "/",
// followed by "/cpu/orvane3_agent". A host with no version 1 mount uses the
// first "cgroup2" mount, when "orvane3_agent" exists right under it. Otherwise
// the error "cgroup arm is not mount".
Result<ArmCpuGroup> findCGroupsMountPoint(const sys::HostPaths& paths);

// Prints "add <pid>" on `out` and moves the whole process `pid`, every thread
// of it, into the group through its "cgroup.procs". A failure is logged here.
void AddTaskArm(const ArmCpuGroup& group, pid_t pid, std::ostream& out);

// After a 2-second pause on `clock`: finds the group, prints the path of its
// weight file on `out`, writes the weight and moves the agent in. Every
// failure is logged and ends the step; start-up goes on without a limit.
void StartCGroup(const sys::HostPaths& paths, Clock& clock, std::ostream& out);

}  // namespace agent::cgroup
