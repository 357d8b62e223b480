#pragma once

// The Top collector: CPU, memory and open files of the five busiest processes.

#include "funcs/collector.h"
#include "sys/shell_run.h"
#include "sys/top.h"

namespace agent::funcs {

// Three values per process of sys::Top, tagged "pid=%d,process=%s,user=%s";
// no list when the reader failed or found no process.
CollectResult Top(const sys::ShellRunner& run, const sys::FdCounter& countFds);

}  // namespace agent::funcs
