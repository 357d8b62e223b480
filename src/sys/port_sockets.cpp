#include "sys/port_sockets.h"

#include <cerrno>
#include <string>
#include <utility>

#include "common/errno_text.h"
#include "common/file.h"
#include "sys/text.h"

namespace agent::sys {
namespace {

bool allHex(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

// The kernel's TCP state numbers of the states the summary counts, by the
// names ss prints for them.
constexpr std::pair<unsigned long, const char*> kCountedStates[] = {
    {0x01, "ESTAB"}, {0x06, "TIME-WAIT"}, {0x08, "CLOSE-WAIT"}};

Error badLine(size_t number, std::string_view line) {
  return Error{"bad socket table line " + std::to_string(number) + ": \"" + std::string(TrimSpace(line)) + "\""};
}

// One socket line of a table: its local port, and for a TCP table its state.
Status addSocketLine(std::string_view line, size_t number, bool tcp, SocketTables& tables) {
  const std::vector<std::string_view> words = Fields(line);
  // "sl:" then "ADDRESS:PORT": 8 hex digits for IPv4, 32 for IPv6, and the
  // port in 4.
  if (words.size() < 2 || words[0].back() != ':') return badLine(number, line);
  const std::string_view local = words[1];
  const size_t colon = local.find(':');
  if (colon == std::string_view::npos) return badLine(number, line);
  const std::string_view address = local.substr(0, colon);
  const std::string_view port = local.substr(colon + 1);
  if ((address.size() != 8 && address.size() != 32) || !allHex(address) || port.size() != 4 || !allHex(port)) {
    return badLine(number, line);
  }
  if (tcp) {
    if (words.size() < 4 || words[3].size() != 2 || !allHex(words[3])) return badLine(number, line);
    const unsigned long state = std::stoul(std::string(words[3]), nullptr, 16);
    for (const auto& [code, name] : kCountedStates) {
      if (state == code) ++tables.TcpStates[name];
    }
  }
  ++tables.Ports[static_cast<uint32_t>(std::stoul(std::string(port), nullptr, 16))];
  return {};
}

// The table line by line: a host with many sockets (tens of thousands in
// TIME-WAIT) has tables of megabytes, and a reading of the whole text each
// cycle left that much in the heap's free pages for good.
Status addSocketLines(file::Reader& reader, bool tcp, SocketTables& tables) {
  std::string line;
  size_t number = 0;
  for (;;) {
    Result<bool> more = file::ReadLine(reader, line);
    if (!more.ok()) return more.error();
    if (!more.value()) break;
    ++number;
    if (number == 1) {
      if (line.find("local_address") == std::string::npos) return Error{"bad socket table: no header line"};
      continue;
    }
    if (TrimSpace(line).empty()) continue;
    if (Status added = addSocketLine(line, number, tcp, tables); !added.ok()) return added;
  }
  if (number == 0) return Error{"bad socket table: no header line"};
  return {};
}

}  // namespace

Status AddSocketTable(std::string_view text, bool tcp, SocketTables& tables) {
  file::Reader reader{std::string(text)};
  return addSocketLines(reader, tcp, tables);
}

Result<SocketTables> ReadSocketTables(const HostPaths& paths) {
  struct Table {
    const char* name;
    bool ipv6;
    bool tcp;
  };
  static constexpr Table kTables[] = {
      {"net/tcp", false, true}, {"net/tcp6", true, true}, {"net/udp", false, false}, {"net/udp6", true, false}};
  SocketTables tables;
  for (const auto& [code, name] : kCountedStates) tables.TcpStates[name] = 0;
  for (const Table& table : kTables) {
    const std::string path = paths.Proc(table.name);
    Result<std::unique_ptr<file::Reader>> reader = file::Reader::Open(path);
    if (!reader.ok()) {
      if (table.ipv6 && !file::IsExist(path)) continue;
      return reader.error();
    }
    Status added = addSocketLines(*reader.value(), table.tcp, tables);
    if (!added.ok()) return Error{path + ": " + added.error().message};
  }
  return tables;
}

SocketTableReader::SocketTableReader(HostPaths paths, Clock& clock, std::chrono::nanoseconds reuseWithin)
    : paths_(std::move(paths)), clock_(clock), reuseWithin_(reuseWithin) {}

Result<std::shared_ptr<const SocketTables>> SocketTableReader::Current() {
  std::lock_guard lock(mu_);
  const auto now = clock_.Monotonic();
  if (latest_ != nullptr && now - readAt_ < reuseWithin_) return latest_;
  Result<SocketTables> read = ReadSocketTables(paths_);
  if (!read.ok()) return read.error();
  latest_ = std::make_shared<const SocketTables>(std::move(read).value());
  readAt_ = now;
  return latest_;
}

}  // namespace agent::sys
