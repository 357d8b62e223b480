#pragma once

// Client channels to the transfer and heartbeat servers. Every channel is
// plaintext and created without waiting: connecting happens in the background
// and a call made before the connection is up waits for it within its own
// deadline.

#include <memory>
#include <string>

#include "common/result.h"

namespace grpc {
class Channel;
}

namespace agent::grpc {

using ChannelPtr = std::shared_ptr<::grpc::Channel>;

enum class DialKind {
  // Kept in a pool: bypasses any proxy of the environment and owns its own
  // connection, so closing it really closes the connection to that server.
  kPooled,
  // Made for one call and closed afterwards.
  kOneShot,
};

// A channel to `addr` (host:port). Fails only when the address cannot name a
// server; an unreachable server shows in the call, not here.
Result<ChannelPtr> Dial(const std::string& addr, DialKind kind);

// True when the channel is in transient failure or shut down. Reading the state
// never starts a connection attempt.
bool IsBroken(const ChannelPtr& channel);

// Releases the channel; an error when it was already closed.
Status CloseChannel(ChannelPtr& channel);

}  // namespace agent::grpc
