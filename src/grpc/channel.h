#pragma once

// A client connection to one transfer or heartbeat server: one TCP socket with
// one HTTP/2 session (prior-knowledge cleartext, as gRPC's plaintext channels
// speak it), carrying unary gRPC calls one at a time. It has no task of its
// own: the caller's thread connects, sends and waits within the call's
// deadline, and nothing runs between calls, so an idle connection costs no
// wake-up.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "grpc/address.h"
#include "grpc/proxy.h"
#include "grpc/status.h"

namespace agent::grpc {

using Deadline = std::chrono::steady_clock::time_point;

class Channel {
 public:
  enum class State {
    kIdle,        // not connected yet
    kConnecting,  // during a call's connect
    kReady,       // connected, the session usable
    kFailed,      // the connect failed, or the server went away or broke the session
    kShutdown,    // closed by the agent
  };

  // Connects nothing: the first call does, through `proxy` when given.
  Channel(std::string target, Address address, std::optional<HttpProxy> proxy = std::nullopt);
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // The state after reading, without blocking, what the server sent since the
  // last call: a GOAWAY or a closed socket shows here as kFailed. Never starts
  // a connect.
  State CheckState();

  // One unary call of `method` ("/package.Service/Method") with `framed`, a
  // message with its five-byte prefix. On success `message` holds the
  // answer's message without its prefix. Connects first unless connected,
  // within `deadline`. A call ends early when `cancelFd` (-1 for none) becomes
  // readable.
  RpcStatus Call(std::string_view method, std::string_view framed, std::string& message, Deadline deadline,
                 int cancelFd);

  // Ends the session and closes the socket; an error when already closed.
  Status Close();

 private:
  struct Session;

  RpcStatus connect(Deadline deadline, int cancelFd);
  RpcStatus tunnel(int fd, Deadline deadline, int cancelFd, std::string& early);
  void fail();

  const std::string target_;
  const Address address_;
  const std::optional<HttpProxy> proxy_;
  State state_ = State::kIdle;
  std::unique_ptr<Session> session_;
};

using ChannelPtr = std::unique_ptr<Channel>;

enum class DialKind {
  // Kept in a pool: bypasses any proxy of the environment.
  kPooled,
  // Made for one call and closed afterwards: through the environment's proxy
  // when one is set (grpc/proxy.h).
  kOneShot,
};

// A channel to `addr` (host:port or [v6]:port). Fails only when the address
// cannot name a server; an unreachable server shows in the call, not here.
Result<ChannelPtr> Dial(const std::string& addr, DialKind kind, const EnvLookup& env = ProcessEnv);

// True when the channel failed or is closed. Never blocks, never connects.
bool IsBroken(const ChannelPtr& channel);

// Releases the channel; an error when it was already closed.
Status CloseChannel(ChannelPtr& channel);

}  // namespace agent::grpc
