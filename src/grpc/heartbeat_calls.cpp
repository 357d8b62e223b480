/*
 * Makes the agent's unary calls to its heartbeat server through one shared helper, which checks
 * out a connection, works out the deadline, counts a new connection, runs the caller's lambda and
 * gives the connection back. Each lambda fills a request with a new session id, sends it and turns
 * a failed RPC into an Error. Where a method returns the answer, its lambda writes it into a
 * variable of that method, which hands it on once the helper reports success. The other functions
 * mostly build the text forms for log lines.
 */
#include "grpc/heartbeat_calls.h"

#include <nlohmann/json.hpp>

#include <chrono>

#include "config/config.h"
#include "grpc/grpc_cache.h"
#include "grpc/rpc.h"
#include "grpc/session_id.h"
#include "log/log.h"
#include "metrics/gauges.h"
#include "metrics/stats.h"
#include "proto/json.h"
#include "proto/orvane3.pb.h"

namespace agent::grpc {
namespace {

// Used when "heartbeat"."timeout" is 0 or absent.
constexpr int64_t kDefaultTimeoutSeconds = 10;

using ordered_json = nlohmann::ordered_json;

// Bytes that are not valid UTF-8 are replaced, because the library's default handler throws on
// them and a log line must not end a call. The indent of -1 keeps the text on one line.
std::string dump(const ordered_json& j) { return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace); }

// Wall-clock seconds for the request's time stamp; deadlines use the steady clock, which clock
// changes do not move.
int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The requests hold no floating-point field, so their JSON form always exists.
std::string json(const google::protobuf::Message& msg) {
  // When the conversion fails, the error text takes the place of the JSON in the log line.
  auto text = proto::ToJson(msg);
  return text ? text.value() : text.error().message;
}

// Checks out a heartbeat connection, runs `call` on it with the deadline set,
// and gives the connection back whatever the outcome.
template <typename Call>
Status withHbsConn(const HeartbeatClient::Deps& deps, const char* connectFailedLine, Call&& call) {
  Checkout co = deps.pool.GetOneHbsConn();
  if (!co.status) {
    // `connectFailedLine` serves as the format, so it must hold exactly two %s: the address, then
    // the error. The address is empty when no server was chosen.
    log::ERRORF(connectFailedLine, co.addr.c_str(), co.status.error().message.c_str());
    return co.status;
  }
  // Taken after the checkout, so the name-service lookup does not use up the call's time.
  // Connecting does, since a new channel connects only inside its first call. The timeout is read
  // from the configuration on each call.
  const Deadline deadline = DeadlineIn(deps.config.Get()->Heartbeat().timeout, kDefaultTimeoutSeconds);
  if (co.isNewCreated) {
    // Counted before the call runs, so a new connection counts even when its first call fails.
    const int64_t created = deps.stats.HbsCreateGrpcConnections.fetch_add(1) + 1;
    deps.gauges.HbsConnCreateNums().Add({{"connections", "HbsCreate"}}).Set(static_cast<double>(created));
  }
  // The status is kept rather than returned at once, so that the connection is given back after a
  // failed call too. Close() then tests the channel and pools it only when it still works.
  const Status st = call(*co.conn->C, deadline, co.addr);
  co.conn->Close();
  return st;
}

}  // namespace

klogResponse formatKlogResponse(const orvane3::KernelLogConfResponse& rsp) {
  klogResponse out;
  out.SessionId = rsp.sessionid();
  out.Items.reserve(rsp.klogconfs_size());
  for (const auto& c : rsp.klogconfs()) {
    out.Items.push_back(
        config::KlogConf{.Id = c.id(), .Name = c.name(), .Content = c.content(), .ShortName = c.shortname()});
  }
  return out;
}

std::string klogResponseJson(const klogResponse& rsp) {
  // Starting from an empty array makes a response without rows print "Items" as [] and not as
  // null.
  ordered_json items = ordered_json::array();
  for (const auto& c : rsp.Items) {
    items.push_back(ordered_json{{"Id", c.Id}, {"Name", c.Name}, {"Content", c.Content}, {"ShortName", c.ShortName}});
  }
  return dump(ordered_json{{"Items", std::move(items)}, {"SessionId", rsp.SessionId}});
}

// Fields the server left unset are printed with their protobuf default values, so the line keeps
// its three keys.
std::string formatAgentAliveResponse(const orvane3::HeartbeatAliveResponse& rsp) {
  return dump(ordered_json{{"Ip", rsp.ip()}, {"Count", rsp.count()}, {"TimeStamp", rsp.timestamp()}});
}

Result<orvane3::HeartbeatAliveResponse> HeartbeatClient::MineHeartbeatAlive(int64_t count, const std::string& ip) {
  // Declared outside the lambda, which fills it by reference and itself returns only a status.
  orvane3::HeartbeatAliveResponse rsp;
  const Status st = withHbsConn(
      deps_, "[grpc][MineHeartbeatAlive] connect to hbs failed, add:%s, error:%s\n",
      [&](Channel& channel, Deadline deadline, const std::string& addr) -> Status {
        orvane3::HeartbeatAliveRequest req;
        req.set_ip(ip);
        req.set_sessionid(NewSessionId());
        req.set_timestamp(unixNow());
        req.set_count(count);
        // The level is tested first so that the JSON is not built when debug lines are off.
        if (log::Enabled(log::kDebug)) {
          log::DEBUGF("[grpc][MineHeartbeatAlive] request to hbs %s,body: %s", addr.c_str(), json(req).c_str());
        }
        const RpcStatus rpc = UnaryCall(channel, kHeartbeatAlive, req, rsp, deadline);
        if (!rpc.ok()) {
          const std::string text = RpcErrorText(rpc);
          log::ERRORF("[grpc][MineHeartbeatAlive]get response from hbs %s failed: %s", addr.c_str(), text.c_str());
          return Error{text};
        }
        log::INFOF("[grpc][MineHeartbeatAlive] response from hbs %s,body: %s", addr.c_str(),
                   formatAgentAliveResponse(rsp).c_str());
        return {};
      });
  // A failed checkout and a failed call both arrive here as an error, and `rsp` is then dropped,
  // whatever it holds.
  if (!st) {
    return st.error();
  }
  return rsp;
}

Status HeartbeatClient::ReportVersion(const std::string& ip, const std::string& version) {
  // The helper's status is the whole result: the answer stays inside the lambda and is used only
  // for the debug line.
  return withHbsConn(
      deps_, "[grpc][ReportVersion] connect to hbs failed, add:%s, error:%s\n",
      [&](Channel& channel, Deadline deadline, const std::string& addr) -> Status {
        orvane3::ReportVersionRequest req;
        req.set_ip(ip);
        req.set_version(version);
        req.set_sessionid(NewSessionId());
        if (log::Enabled(log::kDebug)) {
          log::DEBUGF("[grpc][ReportVersion] request to hbs %s,body: %s", addr.c_str(), req.ShortDebugString().c_str());
        }
        orvane3::ReportVersionResponse rsp;
        const RpcStatus rpc = UnaryCall(channel, kReportVersion, req, rsp, deadline);
        if (!rpc.ok()) {
          const std::string text = RpcErrorText(rpc);
          // The one placeholder carries both the error and the server it came from.
          log::ERRORF("[grpc][ReportVersion] failed: %s", (text + ", addr:" + addr).c_str());
          return Error{text};
        }
        if (log::Enabled(log::kDebug)) {
          log::DEBUGF("[grpc][ReportVersion] response from hbs %s,body: %s", addr.c_str(),
                      rsp.ShortDebugString().c_str());
        }
        return {};
      });
}

Result<orvane3::MonitorItemsResponse> HeartbeatClient::MinePlugins(const std::string& ip) {
  orvane3::MonitorItemsResponse rsp;
  const Status st = withHbsConn(
      deps_, "[grpc][MinePlugins] connect to hbs failed, add:%s, error:%s\n",
      [&](Channel& channel, Deadline deadline, const std::string& addr) -> Status {
        orvane3::MonitorItemsRequest req;
        req.set_ip(ip);
        req.set_sessionid(NewSessionId());
        if (log::Enabled(log::kDebug)) {
          log::DEBUGF("[grpc][MinePlugins] request to hbs %s,body: %s", addr.c_str(), req.ShortDebugString().c_str());
        }
        const RpcStatus rpc = UnaryCall(channel, kMonitorItems, req, rsp, deadline);
        if (!rpc.ok()) {
          const std::string text = RpcErrorText(rpc);
          log::ERRORF("[grpc][MinePlugins] sync my plugins from hbs %s failed: %s", addr.c_str(), text.c_str());
          return Error{text};
        }
        if (log::Enabled(log::kInfo)) {
          // ShortDebugString keeps the whole answer on one line, and the level test avoids
          // building that text when info lines are off.
          log::INFOF("[grpc][MinePlugins] response from hbs %s,body: %s", addr.c_str(), rsp.ShortDebugString().c_str());
        }
        return {};
      });
  if (!st) {
    return st.error();
  }
  return rsp;
}

Result<orvane3::KernelLogConfResponse> HeartbeatClient::MineKernelLogKeywords(const std::string& ip) {
  orvane3::KernelLogConfResponse rsp;
  const Status st = withHbsConn(
      deps_, "[grpc][MineKernelLogKeywords] connect to hbs failed, add:%s, error:%s\n",
      [&](Channel& channel, Deadline deadline, const std::string& addr) -> Status {
        orvane3::KernelLogConfRequest req;
        req.set_ip(ip);
        req.set_sessionid(NewSessionId());
        // Unix seconds, as in the alive request; the version and plugin requests are sent without
        // setting a time stamp.
        req.set_timestamp(unixNow());
        if (log::Enabled(log::kDebug)) {
          log::DEBUGF("[grpc][MineKernelLogKeywords] request to hbs %s,body: %s", addr.c_str(), json(req).c_str());
        }
        const RpcStatus rpc = UnaryCall(channel, kKernelLogConf, req, rsp, deadline);
        if (!rpc.ok()) {
          const std::string text = RpcErrorText(rpc);
          log::ERRORF("[grpc][MineKernelLogKeywords] get response from hbs %s failed: %s", addr.c_str(), text.c_str());
          return Error{text};
        }
        if (log::Enabled(log::kInfo)) {
          // Only the log line goes through the reduced form; the caller gets `rsp` itself, with
          // the fields that formatKlogResponse leaves out.
          log::INFOF("[grpc][MineKernelLogKeywords] response from hbs %s,body: %s", addr.c_str(),
                     klogResponseJson(formatKlogResponse(rsp)).c_str());
        }
        return {};
      });
  // `rsp` is returned only after a successful call, so a caller can tell an answer without
  // keywords from a failure.
  if (!st) {
    return st.error();
  }
  return rsp;
}

}  // namespace agent::grpc
