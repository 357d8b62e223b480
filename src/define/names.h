#pragma once

// The metric names of the collectors whose families the catalogue
// (define/metrics.h) does not list. A collector sends a catalogued metric
// under its catalogue entry's Name and every other metric under one of these.

#include <array>

namespace agent::define {

// Memory, in KiB and percent.
inline constexpr const char* MemUsed = "sys.host.memory.used";
inline constexpr const char* MemFree = "sys.host.memory.free";
inline constexpr const char* MemSwapUsed = "sys.host.memory.swap.used";
inline constexpr const char* MemSwapFree = "sys.host.memory.swap.free";
inline constexpr const char* MemFreePercent = "sys.host.memory.free.percent";
inline constexpr const char* MemUsedPercent = "sys.host.memory.used.percent";
inline constexpr const char* MemSwapFreePercent = "sys.host.memory.swap.free.percent";
inline constexpr const char* MemSwapUsedPercent = "sys.host.memory.swap.used.percent";

// Open file handles; the "percent" is a fraction between 0 and 1.
inline constexpr const char* OpenFileUsed = "sys.host.open.file.used";
inline constexpr const char* OpenFileUsedPercent = "sys.host.open.file.used.percent";
inline constexpr const char* OpenFileMax = "sys.host.open.file.max";

// TCP sockets per state.
inline constexpr const char* TcpEstablishCount = "sys.host.tcp.establish.count";
inline constexpr const char* TcpTimeWaitCount = "sys.host.tcp.timewait.count";
inline constexpr const char* TcpCloseWaitCount = "sys.host.tcp.closewait.count";

// Network interfaces, tag "iface".
inline constexpr const char* NetInBytes = "sys.host.net.in.bytes";
inline constexpr const char* NetOutBytes = "sys.host.net.out.bytes";
inline constexpr const char* NetInPackets = "sys.host.net.in.packets";
inline constexpr const char* NetOutPackets = "sys.host.net.out.packets";
inline constexpr const char* NetInErrors = "sys.host.net.in.errors";
inline constexpr const char* NetOutErrors = "sys.host.net.out.errors";
inline constexpr const char* NetInDropped = "sys.host.net.in.dropped";
inline constexpr const char* NetOutDropped = "sys.host.net.out.dropped";
inline constexpr const char* NetInPercent = "sys.host.net.in.percent";
inline constexpr const char* NetOutPercent = "sys.host.net.out.percent";
inline constexpr const char* NetInDroppedPercent = "sys.host.net.in.dropped.percent";
inline constexpr const char* NetOutDroppedPercent = "sys.host.net.out.dropped.percent";

// Kernel-log keyword alarms, tag "type".
inline constexpr const char* KernelLog = "sys.host.kernel.log";

// The agent itself and its updater.
inline constexpr const char* AgentAlive = "sys.host.agent.alive";
inline constexpr const char* AgentCpuUsage = "sys.host.agent.cpu.usage";
inline constexpr const char* AgentMemoryUsed = "sys.host.agent.memory.used";
inline constexpr const char* AgentUpdateCpuUsage = "sys.host.agentupdate.cpu.usage";
inline constexpr const char* AgentUpdateMemoryUsed = "sys.host.agentupdate.memory.used";
inline constexpr const char* AgentAddrResolution = "sys.host.agent.addr.resolution";
inline constexpr const char* AgentRetry = "sys.host.agent.retry";
inline constexpr const char* AgentGrayRetry = "sys.host.agent.gray.retry";
inline constexpr const char* FilledDataVolume = "sys.host.filled.data.volume";

// Monitored ports, tag "port".
inline constexpr const char* PortAlive = "sys.host.port.alive";

// The five busiest processes, tags "pid", "process" and "user".
inline constexpr const char* TopProcessCpuUsage = "sys.host.topprocess.cpu.usage";
inline constexpr const char* TopProcessMemoryUsage = "sys.host.topprocess.memory.usage";
inline constexpr const char* TopProcessOpenFile = "sys.host.topprocess.open.file";

// Every name above, so a check can tell a name of this list from one a
// collector made up.
inline constexpr std::array CollectorNames = {
    MemUsed,
    MemFree,
    MemSwapUsed,
    MemSwapFree,
    MemFreePercent,
    MemUsedPercent,
    MemSwapFreePercent,
    MemSwapUsedPercent,
    OpenFileUsed,
    OpenFileUsedPercent,
    OpenFileMax,
    TcpEstablishCount,
    TcpTimeWaitCount,
    TcpCloseWaitCount,
    NetInBytes,
    NetOutBytes,
    NetInPackets,
    NetOutPackets,
    NetInErrors,
    NetOutErrors,
    NetInDropped,
    NetOutDropped,
    NetInPercent,
    NetOutPercent,
    NetInDroppedPercent,
    NetOutDroppedPercent,
    KernelLog,
    AgentAlive,
    AgentCpuUsage,
    AgentMemoryUsed,
    AgentUpdateCpuUsage,
    AgentUpdateMemoryUsed,
    AgentAddrResolution,
    AgentRetry,
    AgentGrayRetry,
    FilledDataVolume,
    PortAlive,
    TopProcessCpuUsage,
    TopProcessMemoryUsage,
    TopProcessOpenFile,
};

}  // namespace agent::define
