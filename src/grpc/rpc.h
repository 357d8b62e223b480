#pragma once

// Pieces shared by the .cpp files that make calls: a typed unary call on a
// channel, the deadline of a configured time-out, and the loggable text of a
// request.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <google/protobuf/message_lite.h>

#include "common/result.h"
#include "grpc/channel.h"
#include "grpc/status.h"

namespace agent::grpc {

// Full method paths of the servers' services.
inline constexpr std::string_view kTransferUpdate = "/orvane3.Transfer/Update";
inline constexpr std::string_view kTransferStringUpdate = "/orvane3.Transfer/StringUpdate";
inline constexpr std::string_view kHeartbeatAlive = "/orvane3.HeartBeater/HeartbeatAlive";
inline constexpr std::string_view kReportVersion = "/orvane3.HeartBeater/ReportVersion";
inline constexpr std::string_view kMonitorItems = "/orvane3.HeartBeater/MonitorItems";
inline constexpr std::string_view kKernelLogConf = "/orvane3.HeartBeater/KernelLogConf";

// One unary call: `req` goes out, the answer is parsed into `rsp`. An answer
// that does not parse fails the call as Internal. `cancelFd` (-1 for none)
// ends the call early when it turns readable.
RpcStatus UnaryCall(Channel& channel, std::string_view method, const google::protobuf::MessageLite& req,
                    google::protobuf::MessageLite& rsp, Deadline deadline, int cancelFd = -1);

inline Error RpcError(const RpcStatus& status) { return Error{RpcErrorText(status)}; }

// Seconds of a configured deadline from now; 0 or less takes
// `fallbackSeconds`, since a zero deadline would fail every call before it is
// sent.
Deadline DeadlineIn(int64_t seconds, int64_t fallbackSeconds);

// Single-line text form of `msg` for log lines, without its "Token" field.
template <typename Message>
std::string TextWithoutToken(Message& msg) {
  std::string token;
  token.swap(*msg.mutable_token());
  std::string text = msg.ShortDebugString();
  token.swap(*msg.mutable_token());
  return text;
}

}  // namespace agent::grpc
