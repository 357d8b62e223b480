#include "grpc/channel.h"

#include <grpcpp/grpcpp.h>

#include <charconv>

namespace agent::grpc {
namespace {

// Accepts "host:port" and "[v6]:port" with a port from 1 to 65535.
Status checkAddress(const std::string& addr) {
  const auto colon = addr.rfind(':');
  if (addr.empty() || colon == std::string::npos || colon == 0) {
    return Error{"invalid address \"" + addr + "\": want host:port"};
  }
  const std::string_view port(addr.data() + colon + 1, addr.size() - colon - 1);
  int value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value < 1 || value > 65535) {
    return Error{"invalid address \"" + addr + "\": bad port"};
  }
  return {};
}

}  // namespace

Result<ChannelPtr> Dial(const std::string& addr, DialKind kind) {
  if (auto st = checkAddress(addr); !st) {
    return st.error();
  }
  ::grpc::ChannelArguments args;
  if (kind == DialKind::kPooled) {
    args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
    // Channels share connections through a process-wide subchannel pool by
    // default; a pooled channel must stand for one connection of its own.
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  }
  ChannelPtr channel = ::grpc::CreateCustomChannel(addr, ::grpc::InsecureChannelCredentials(), args);
  if (!channel) {
    return Error{"cannot create a channel to " + addr};
  }
  return channel;
}

bool IsBroken(const ChannelPtr& channel) {
  if (!channel) {
    return true;
  }
  const grpc_connectivity_state state = channel->GetState(/*try_to_connect=*/false);
  return state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN;
}

Status CloseChannel(ChannelPtr& channel) {
  if (!channel) {
    return Error{"channel already closed"};
  }
  channel.reset();
  return {};
}

}  // namespace agent::grpc
