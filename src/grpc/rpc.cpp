/*
 * Makes one typed unary call by framing the serialized request, passing it to the channel and
 * parsing the bytes that come back, and turns configured seconds into a deadline.
 */
#include "grpc/rpc.h"

#include "common/duration.h"
#include "grpc/wire.h"

namespace agent::grpc {

RpcStatus UnaryCall(Channel& channel, std::string_view method, const google::protobuf::MessageLite& req,
                    google::protobuf::MessageLite& rsp, Deadline deadline, int cancelFd) {
  const size_t size = req.ByteSizeLong();
  // The prefix has a 32-bit length field; the cast below would silently cut a larger size.
  if (size > UINT32_MAX) {
    return {Code::kResourceExhausted, "request of " + std::to_string(size) + " bytes is too large to send"};
  }
  std::string framed(kPrefixSize + size, '\0');
  WritePrefix(framed.data(), static_cast<uint32_t>(size));
  auto* begin = reinterpret_cast<uint8_t*>(framed.data() + kPrefixSize);
  // Relies on the sizes cached by ByteSizeLong above, so the request must not change in between.
  if (req.SerializeWithCachedSizesToArray(begin) != begin + size) {
    return {Code::kInternal, "cannot serialize the request"};
  }
  std::string answer;
  RpcStatus st = channel.Call(method, framed, answer, deadline, cancelFd);
  if (!st.ok()) {
    return st;
  }
  if (!rsp.ParseFromString(answer)) {
    return {Code::kInternal, "Failed to parse server response"};
  }
  return {};
}

Deadline DeadlineIn(int64_t seconds, int64_t fallbackSeconds) {
  return std::chrono::steady_clock::now() + ConfiguredSeconds(seconds > 0 ? seconds : fallbackSeconds);
}

}  // namespace agent::grpc
