/*
 * Checks the values of a decoded record for mistakes that the JSON types cannot show, and words
 * each one for the person who wrote the file. CheckValues visits the sections that are present and
 * collects its messages in one list, while the host and port checks it calls stop at their first
 * error and return it as a Status. Nothing is changed in the record and no state is kept between
 * calls.
 */
#include "config/config_rules.h"

#include <string_view>

namespace agent::config {
namespace {

std::string inQuotes(std::string_view text) { return "\"" + std::string(text) + "\""; }

// Gives the form the decoder uses in its own errors, for example "http"."listen_port", so both
// kinds of message name a key alike.
std::string keyOf(std::string_view section, std::string_view key) { return inQuotes(section) + "." + inQuotes(key); }

// A number of 1 to 65535 written in decimal digits only.
bool isPort(std::string_view text) {
  // The limit of five digits also keeps the sum below from overflowing, as it cannot pass 99999.
  // Signs and blanks fail the digit test; leading zeros pass, so "00080" is port 80.
  if (text.empty() || text.size() > 5) return false;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return value >= 1 && value <= kMaxPort;
}

Status checkHostPort(std::string_view entry) {
  const std::string shown = inQuotes(entry);
  std::string_view host;
  std::string_view port;
  if (entry.starts_with('[')) {
    // The colon is searched together with the closing bracket, because the host itself contains
    // colons. What stands between the brackets is not checked to be a well-formed address.
    const auto close = entry.find("]:");
    if (close == std::string_view::npos) return Error{shown + " is not [IPv6 address]:port"};
    host = entry.substr(1, close - 1);
    port = entry.substr(close + 2);
  } else {
    // Split at the last colon: "a:b:80" gives the host "a:b" and the port "80", and the colon left
    // in the host is what exposes an IPv6 address without brackets.
    const auto colon = entry.rfind(':');
    if (colon == std::string_view::npos) return Error{shown + " has no port (want host:port)"};
    host = entry.substr(0, colon);
    port = entry.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return Error{shown + " is not host:port (an IPv6 host goes in brackets)"};
  }
  if (host.empty()) return Error{shown + " has no host (want host:port)"};
  // Also catches a list written with a blank after the comma: "a:1, b:2" has " b:2" as its second
  // entry.
  if (host.find_first_of(" \t") != std::string_view::npos) return Error{shown + " has a blank in its host"};
  if (!isPort(port)) return Error{shown + ": port " + inQuotes(port) + " is not a number of 1 to 65535"};
  return {};
}

// Durations and sizes. Where the agent reads 0 as its default, 0 is fine and
// only a negative value is a mistake; elsewhere the value must be above zero.
struct Bound {
  const char* section;
  const char* key;
  int64_t value;
  const char* zeroMeans;  // nullptr: 0 is as wrong as a negative value
};

void checkBound(const Bound& b, std::vector<std::string>& findings) {
  // With a `zeroMeans` text, 0 passes and -5 is reported; without one, both are. The text is only
  // quoted in the message, and nothing here applies the default it names.
  if (b.value > 0) return;
  if (b.zeroMeans != nullptr) {
    if (b.value < 0) {
      findings.push_back(keyOf(b.section, b.key) + ": " + std::to_string(b.value) + " must be above zero (0 or no key means " +
                         b.zeroMeans + ")");
    }
    return;
  }
  findings.push_back(keyOf(b.section, b.key) + ": " + std::to_string(b.value) + " must be above zero");
}

bool isLogLevel(const std::string& level) {
  for (const char* name : {"DEBUG", "INFO", "WARN", "ERROR"}) {
    std::string lower(name);
    // The shift works because the names above consist of capitals only. Mixed case such as "Info"
    // matches neither form and is refused.
    for (char& c : lower) c = static_cast<char>(c - 'A' + 'a');
    if (level == name || level == lower) return true;
  }
  return false;
}

}  // namespace

Status CheckHostPortList(const std::string& entries) {
  std::string::size_type start = 0;
  for (int index = 0;; ++index) {
    const auto end = entries.find(',', start);
    const std::string_view entry = std::string_view(entries).substr(start, end == std::string::npos ? end : end - start);
    // Entries are counted from 0: "a:1,,b:2" and "a:1," both report entry 1 as empty, and an empty
    // text reports entry 0. After a trailing comma `start` equals the length, which substr still
    // accepts.
    if (entry.empty()) return Error{"entry " + std::to_string(index) + " is empty"};
    if (Status one = checkHostPort(entry); !one.ok()) return one;
    if (end == std::string::npos) return {};
    start = end + 1;
  }
}

Status CheckListenPort(const GlobalConfig& cfg) {
  const int64_t port = cfg.Http().listen_port;
  if (port >= 0 && port <= kMaxPort) return {};
  return Error{keyOf("http", "listen_port") + ": " + std::to_string(port) +
               " is not a TCP port: use 1 to 65535, or 0 for any free port"};
}

std::vector<std::string> CheckValues(const GlobalConfig& cfg) {
  std::vector<std::string> findings;

  // Tested before the list check, which would only say that entry 0 is empty.
  if (cfg.zk.empty()) {
    findings.push_back(
        "\"zk\": not set: name the site's ZooKeeper servers as host:port, several separated by commas "
        "(the heartbeat and transfer servers are found there)");
  } else if (Status zk = CheckHostPortList(cfg.zk); !zk.ok()) {
    findings.push_back("\"zk\": " + zk.error().message);
  }
  // An empty address passes without a finding; only one that is set has to be host:port.
  if (cfg.transfer && !cfg.transfer->addr.empty()) {
    if (Status addr = checkHostPort(cfg.transfer->addr); !addr.ok()) {
      findings.push_back(keyOf("transfer", "addr") + ": " + addr.error().message);
    }
  }

  if (cfg.http) {
    if (Status port = CheckListenPort(cfg); !port.ok()) findings.push_back(port.error().message);
    checkBound({"http", "max_body_mb", cfg.http->max_body_mb, "32"}, findings);
  }
  if (cfg.log) {
    const LogSection& log = *cfg.log;
    // An empty level is not reported, so leaving the key out is fine.
    if (!log.loglevel.empty() && !isLogLevel(log.loglevel)) {
      findings.push_back(keyOf("log", "loglevel") + ": " + inQuotes(log.loglevel) +
                         " is not a level: use DEBUG, INFO, WARN or ERROR, in capitals or in small letters");
    }
    checkBound({"log", "logsize", log.logsize, nullptr}, findings);
    checkBound({"log", "logtotalsize", log.logtotalsize, nullptr}, findings);
    checkBound({"log", "logretention", log.logretention, "3600"}, findings);
  }
  if (cfg.interval) {
    const IntervalSection& i = *cfg.interval;
    for (const Bound& b : {Bound{"interval", "cpu", i.cpu, "60"}, Bound{"interval", "net", i.net, "60"},
                           Bound{"interval", "mem", i.mem, "60"}, Bound{"interval", "load", i.load, "60"},
                           Bound{"interval", "diskio", i.diskio, "60"}, Bound{"interval", "agent", i.agent, "60"}}) {
      checkBound(b, findings);
    }
  }
  if (cfg.transfer) {
    checkBound({"transfer", "interval", cfg.transfer->interval, "60"}, findings);
    checkBound({"transfer", "timeout", cfg.transfer->timeout, "the default deadline"}, findings);
  }
  if (cfg.heartbeat) {
    checkBound({"heartbeat", "timeout", cfg.heartbeat->timeout, "the default deadline"}, findings);
    checkBound({"heartbeat", "alive_interval", cfg.heartbeat->alive_interval, "60"}, findings);
  }
  if (cfg.package) {
    checkBound({"package", "size", cfg.package->size, nullptr}, findings);
    checkBound({"package", "frequency", cfg.package->frequency, nullptr}, findings);
    checkBound({"package", "queuelen", cfg.package->queuelen, nullptr}, findings);
  }
  // The values matter only while resending is on, so a section that is switched off is not
  // checked.
  if (cfg.resend && cfg.resend->enabled) {
    const ResendSection& r = *cfg.resend;
    checkBound({"resend", "splittime", r.splittime, nullptr}, findings);
    checkBound({"resend", "retentiontime", r.retentiontime, nullptr}, findings);
    // Compared only when both are above zero, since checkBound has already reported the others.
    // Equal values are a mistake too: 60 and 60 are reported, 61 against 60 is not.
    if (r.splittime > 0 && r.retentiontime > 0 && r.retentiontime <= r.splittime) {
      findings.push_back(keyOf("resend", "retentiontime") + ": " + std::to_string(r.retentiontime) +
                         " is not above \"resend\".\"splittime\" " + std::to_string(r.splittime) +
                         ": spill files would be dropped before they are complete");
    }
  }

  if (cfg.monitor) {
    const MonitorSection& m = *cfg.monitor;
    for (size_t i = 0; i < m.processes.size(); ++i) {
      // The index is the position in the decoded list, counted from 0.
      const std::string key = keyOf("monitor", "processes") + "[" + std::to_string(i) + "]";
      if (m.processes[i].name.empty()) findings.push_back(key + ": \"name\" is empty");
      if (m.processes[i].type != 1 && m.processes[i].type != 2) {
        findings.push_back(key + ": \"type\" " + std::to_string(m.processes[i].type) +
                           " is neither 1 (the command's name) nor 2 (a text in its arguments)");
      }
    }
    for (size_t i = 0; i < m.ports.size(); ++i) {
      // The decoder accepts any unsigned 32-bit number, so 0 and 70000 get this far and are caught
      // here.
      if (m.ports[i] < 1 || m.ports[i] > kMaxPort) {
        findings.push_back(keyOf("monitor", "ports") + "[" + std::to_string(i) + "]: " + std::to_string(m.ports[i]) +
                           " is not a TCP port of 1 to 65535");
      }
    }
    for (size_t i = 0; i < m.klog.size(); ++i) {
      if (m.klog[i].name.empty()) {
        findings.push_back(keyOf("monitor", "klog") + "[" + std::to_string(i) + "]: \"name\" is empty");
      }
    }
  }
  return findings;
}

}  // namespace agent::config
