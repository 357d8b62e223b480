#include "sys/port_sockets.h"

#include <cerrno>
#include <string>

#include "common/errno_text.h"
#include "common/file.h"
#include "sys/text.h"

namespace agent::sys {
namespace {

bool allHex(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

Error badLine(size_t number, std::string_view line) {
  return Error{"bad socket table line " + std::to_string(number) + ": \"" + std::string(TrimSpace(line)) + "\""};
}

}  // namespace

Status AddSocketTablePorts(std::string_view text, LocalPorts& ports) {
  const std::vector<std::string_view> lines = Lines(text);
  if (lines.empty() || lines[0].find("local_address") == std::string_view::npos) {
    return Error{"bad socket table: no header line"};
  }
  for (size_t i = 1; i < lines.size(); ++i) {
    if (TrimSpace(lines[i]).empty()) continue;
    const std::vector<std::string_view> words = Fields(lines[i]);
    // "sl:" then "ADDRESS:PORT": 8 hex digits for IPv4, 32 for IPv6, and the
    // port in 4.
    if (words.size() < 2 || words[0].back() != ':') return badLine(i + 1, lines[i]);
    const std::string_view local = words[1];
    const size_t colon = local.find(':');
    if (colon == std::string_view::npos) return badLine(i + 1, lines[i]);
    const std::string_view address = local.substr(0, colon);
    const std::string_view port = local.substr(colon + 1);
    if ((address.size() != 8 && address.size() != 32) || !allHex(address) || port.size() != 4 || !allHex(port)) {
      return badLine(i + 1, lines[i]);
    }
    ++ports[static_cast<uint32_t>(std::stoul(std::string(port), nullptr, 16))];
  }
  return {};
}

Result<LocalPorts> ReadLocalPorts(const HostPaths& paths) {
  struct Table {
    const char* name;
    bool ipv6;
  };
  static constexpr Table kTables[] = {{"net/tcp", false}, {"net/tcp6", true}, {"net/udp", false}, {"net/udp6", true}};
  LocalPorts ports;
  for (const Table& table : kTables) {
    const std::string path = paths.Proc(table.name);
    Result<std::string> text = file::ToString(path);
    if (!text.ok()) {
      if (table.ipv6 && !file::IsExist(path)) continue;
      return text.error();
    }
    Status added = AddSocketTablePorts(text.value(), ports);
    if (!added.ok()) return Error{path + ": " + added.error().message};
  }
  return ports;
}

}  // namespace agent::sys
