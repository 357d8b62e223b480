#pragma once

// The JSON answers of "/api/cache": copies of the samplers' histories.

#include <string>

#include "funcs/cpu.h"
#include "funcs/diskio.h"

namespace agent::http {

// Device name -> [newest, previous], each record with its counters by field
// name and "TS" in RFC 3339; a previous sample not yet taken is null.
std::string DiskCacheJson(const funcs::DiskStatsTable& table);

// [newest, previous], each with "Cpus", "Ctxt", "Processes", "ProcsRunning"
// and "ProcsBlocked"; a reading not yet taken is null.
std::string ProcCacheJson(const funcs::ProcStatPair& pair);

}  // namespace agent::http
