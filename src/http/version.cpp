/*
 * Returns the AGENT_COMMIT text fixed at compile time, or forty zeros without one.
 */
#include "http/version.h"

#ifndef AGENT_COMMIT
#define AGENT_COMMIT "0000000000000000000000000000000000000000"
#endif

namespace agent::http {

const char* CommitNo() { return AGENT_COMMIT; }

}  // namespace agent::http
