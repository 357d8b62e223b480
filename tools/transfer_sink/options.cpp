/*
 * Turns the command line into Options, stopping at the first error. Switches without a value are
 * handled first; any other flag takes the next argument as its value, which is checked at once
 * where it has a fixed form. Rules that involve two options are checked after the loop, so the
 * order of flags does not matter. A request for help leaves as an error with an empty text, which
 * the caller must tell apart from a real one.
 */
#include "options.h"

#include <charconv>

namespace agent::sink {
namespace {

// Accepts plain decimal digits with an optional minus, within min and max inclusive. from_chars
// stops at the first character it cannot use, so comparing `end` with the end of the text rejects
// "80x"; blanks and a leading plus are refused too. The flag is passed in just for the message.
Result<int64_t> number(const std::string& flag, const std::string& text, int64_t min, int64_t max) {
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < min || value > max) {
    return Error{flag + ": want a whole number from " + std::to_string(min) + " to " + std::to_string(max) +
                 ", got \"" + text + "\""};
  }
  return value;
}

}  // namespace

// Built once on first use and kept until the program ends, so the returned reference stays valid.
const std::set<std::string>& MethodNames() {
  static const std::set<std::string> names = {"Update",        "StringUpdate", "HeartbeatAlive",
                                              "ReportVersion", "MonitorItems", "KernelLogConf"};
  return names;
}

// The defaults and method names are written out here by hand; a change to Options or MethodNames()
// needs the same change in this text.
std::string Usage() {
  return R"(usage: transfer-sink [options]
A development server for the agent's transfer and heartbeat calls, on 127.0.0.1.

  --port N             port to serve on (default 0: any free port; the port is printed
                       as "transfer-sink listening on 127.0.0.1:N" on standard error)
  --record PATH        append one JSON line per request to PATH ("-": standard output, default)
  --record-values      include the values of every batch in its line
  --summary            print one line per accepted batch on standard output: its number,
                       values, endpoints and values per metric family (needs --record PATH)
  --fail METHOD        answer METHOD with UNAVAILABLE; "all" for every method; repeatable
                       (Update StringUpdate HeartbeatAlive ReportVersion MonitorItems KernelLogConf)
  --stall-ms N         hold every call N milliseconds before answering
  --invalid N          report N values of each batch as rejected
  --control PATH       while PATH exists, it decides instead of --fail and --stall-ms; read
                       before every call, one directive a line: "fail all", "fail METHOD...",
                       "stall MS", "ok" (or an empty file: answer normally)
  --monitor-items PATH JSON of a MonitorItemsResponse, the answer to MonitorItems
  --klog PATH          JSON of a KernelLogConfResponse, the answer to KernelLogConf
  --expect-token TEXT  refuse transfer calls with another token (UNAUTHENTICATED)
  --zk HOSTS           ZooKeeper servers (host:port[,host:port...])
  --register NODE      register as an ephemeral child of the service node NODE (needs --zk);
                       repeatable
  --advertise-ip IP    ip written into the registration (default 127.0.0.1)
)";
}

Result<Options> ParseOptions(const std::vector<std::string>& args) {
  Options o;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& flag = args[i];
    // Recognised only where a flag is expected: in "--record -h" the "-h" is taken as the path.
    if (flag == "-h" || flag == "--help") {
      return Error{""};
    }
    if (flag == "--record-values") {
      o.recordValues = true;
      continue;
    }
    if (flag == "--summary") {
      o.summary = true;
      continue;
    }
    // Reached by a known flag at the end of the line and by an unknown one alike, hence the double
    // wording.
    if (i + 1 >= args.size()) {
      return Error{flag + ": unknown option or missing value"};
    }
    // Moves the index on to the value, and the loop then steps past it: with "--port 80
    // --summary", i goes from 0 to 1 here and to 2 for the next flag.
    const std::string& value = args[++i];
    if (flag == "--port") {
      auto n = number(flag, value, 0, 65535);
      if (!n) return n.error();
      o.port = static_cast<int>(n.value());
    } else if (flag == "--record") {
      o.record = value;
    } else if (flag == "--fail") {
      // A misspelt method is refused here, since it would otherwise match no call and the sink
      // would quietly answer normally.
      if (value != "all" && !MethodNames().contains(value)) {
        return Error{"--fail: unknown method \"" + value + "\""};
      }
      o.fail.insert(value);
    } else if (flag == "--stall-ms") {
      // The upper limit is one hour, 3,600,000 ms.
      auto n = number(flag, value, 0, 3600 * 1000);
      if (!n) return n.error();
      o.stallMs = n.value();
    } else if (flag == "--invalid") {
      // Needs no tighter limit, as the service caps the number at the size of each batch.
      auto n = number(flag, value, 0, INT64_MAX);
      if (!n) return n.error();
      o.invalid = n.value();
    } else if (flag == "--control") {
      o.control = value;
    } else if (flag == "--monitor-items") {
      o.monitorItems = value;
    } else if (flag == "--klog") {
      o.klog = value;
    } else if (flag == "--expect-token") {
      o.expectToken = value;
    } else if (flag == "--zk") {
      o.zk = value;
    } else if (flag == "--register") {
      if (value.empty() || value[0] != '/') {
        return Error{"--register: want an absolute node path, got \"" + value + "\""};
      }
      o.registerNodes.push_back(value);
    } else if (flag == "--advertise-ip") {
      o.advertiseIp = value;
    } else {
      return Error{flag + ": unknown option"};
    }
  }
  if (!o.registerNodes.empty() && o.zk.empty()) {
    return Error{"--register needs --zk"};
  }
  // "-" is also the default, so --summary without any --record is refused as well.
  if (o.summary && o.record == "-") {
    return Error{"--summary needs --record PATH: the record would share standard output with it"};
  }
  return o;
}

}  // namespace agent::sink
