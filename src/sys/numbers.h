#pragma once

// Number parsing with the error texts the agent's log lines have always
// carried ("strconv.ParseUint: parsing \"x\": invalid syntax"), so that log
// searches written for them keep working.

#include <cstdint>
#include <string_view>

#include "common/result.h"

namespace agent::sys {

// An unsigned decimal 64-bit number: digits only, no sign, no blanks.
Result<uint64_t> ParseUint(std::string_view s);

// A decimal or exponent floating-point number, optionally signed; "inf" and
// "nan" are accepted as the kernel never writes them but other tools may.
Result<double> ParseFloat(std::string_view s);

}  // namespace agent::sys
