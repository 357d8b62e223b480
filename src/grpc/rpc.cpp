#include "grpc/rpc.h"

#include "common/duration.h"

namespace agent::grpc {
namespace {

const char* codeName(::grpc::StatusCode code) {
  switch (code) {
    case ::grpc::StatusCode::OK:
      return "OK";
    case ::grpc::StatusCode::CANCELLED:
      return "Canceled";
    case ::grpc::StatusCode::UNKNOWN:
      return "Unknown";
    case ::grpc::StatusCode::INVALID_ARGUMENT:
      return "InvalidArgument";
    case ::grpc::StatusCode::DEADLINE_EXCEEDED:
      return "DeadlineExceeded";
    case ::grpc::StatusCode::NOT_FOUND:
      return "NotFound";
    case ::grpc::StatusCode::ALREADY_EXISTS:
      return "AlreadyExists";
    case ::grpc::StatusCode::PERMISSION_DENIED:
      return "PermissionDenied";
    case ::grpc::StatusCode::RESOURCE_EXHAUSTED:
      return "ResourceExhausted";
    case ::grpc::StatusCode::FAILED_PRECONDITION:
      return "FailedPrecondition";
    case ::grpc::StatusCode::ABORTED:
      return "Aborted";
    case ::grpc::StatusCode::OUT_OF_RANGE:
      return "OutOfRange";
    case ::grpc::StatusCode::UNIMPLEMENTED:
      return "Unimplemented";
    case ::grpc::StatusCode::INTERNAL:
      return "Internal";
    case ::grpc::StatusCode::UNAVAILABLE:
      return "Unavailable";
    case ::grpc::StatusCode::DATA_LOSS:
      return "DataLoss";
    case ::grpc::StatusCode::UNAUTHENTICATED:
      return "Unauthenticated";
    default:
      return "Unknown";
  }
}

}  // namespace

std::string RpcErrorText(const ::grpc::Status& status) {
  return std::string("rpc error: code = ") + codeName(status.error_code()) + " desc = " + status.error_message();
}

std::chrono::system_clock::time_point DeadlineIn(int64_t seconds, int64_t fallbackSeconds) {
  return std::chrono::system_clock::now() + ConfiguredSeconds(seconds > 0 ? seconds : fallbackSeconds);
}

}  // namespace agent::grpc
