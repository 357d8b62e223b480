#pragma once

// The Top collector: CPU, memory and open files of the five busiest processes.

#include "funcs/collector.h"
#include "sys/process_table.h"
#include "sys/top.h"

namespace agent::funcs {

// Three values per process of sys::Top on the cycle's reading of `table`,
// tagged "pid=%d,process=%s,user=%s"; no list when the reading failed or found
// no process.
CollectResult Top(sys::ProcessTable& table, const sys::FdCounter& countFds);

}  // namespace agent::funcs
