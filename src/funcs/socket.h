#pragma once

#include "funcs/collector.h"
#include "sys/port_sockets.h"

namespace agent::funcs {

// Established, time-wait and close-wait TCP socket counts of the cycle's
// socket table reading; all three are sent even when a state has no socket.
// No list when the tables cannot be read.
CollectResult SocketStatSummaryMetrics(sys::SocketTableReader& sockets);

}  // namespace agent::funcs
