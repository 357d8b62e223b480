/*
 * Turns /proc/net/dev into one record per selected interface that has carried packets. ParseNetDev
 * works on text alone, filling sixteen counters and the in-plus-out totals. NetIfs reads the file,
 * calls it, then looks up each interface's link speed in sysfs to add the percentages and a time
 * stamp.
 */
#include "sys/netdev.h"

#include <array>
#include <charconv>

#include "common/file.h"
#include "sys/text.h"

namespace agent::sys {
namespace {

constexpr size_t kCounters = 16;

// A signed decimal 64-bit integer, the whole text, with an optional sign.
std::optional<int64_t> parseInt(std::string_view s) {
  // from_chars takes a minus but no plus, so the plus is removed here. Without the second test
  // "+-5" would pass as -5.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return std::nullopt;
  }
  int64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // The end test refuses trailing text such as "12x"; ec covers a number outside the 64-bit range.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// Counters near the top of the range wrap around when added, as the
// kernel's own counters do, instead of overflowing.
int64_t wrappingSum(int64_t a, int64_t b) {
  // Signed overflow is undefined, so the sum is made in unsigned arithmetic: the largest int64_t
  // plus 1 gives the smallest.
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

bool selected(std::string_view name, const std::vector<std::string>& onlyPrefix) {
  // An empty list means no filter, so each interface is selected.
  if (onlyPrefix.empty()) return true;
  for (const std::string& prefix : onlyPrefix) {
    if (name.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace

std::vector<NetIf> ParseNetDev(std::string_view text, const std::vector<std::string>& onlyPrefix) {
  std::vector<NetIf> ifs;
  for (std::string_view line : Lines(text)) {
    const size_t colon = line.find(':');
    // The two heading lines of the file have no colon and drop out here.
    if (colon == std::string_view::npos) continue;
    const std::string_view name = TrimSpace(line.substr(0, colon));
    if (!selected(name, onlyPrefix)) continue;
    // Cutting at the colon rather than at blanks also handles a counter that follows it directly,
    // as in "eth0:1234".
    const std::vector<std::string_view> words = Fields(line.substr(colon + 1));
    // The exact count keeps words[1], words[9] and the column loop in range.
    if (words.size() != kCounters) continue;
    // Words 1 and 9 are the packets received and sent; an interface with none either way is left
    // out.
    if (words[1] == "0" && words[9] == "0") continue;

    NetIf nif;
    nif.Iface = std::string(name);
    // The order must follow the file's columns, eight for receiving and then eight for sending,
    // since the loop below pairs them by index.
    const std::array<int64_t*, kCounters> columns = {
        &nif.InBytes,     &nif.InPackages,    &nif.InErrors,       &nif.InDropped,
        &nif.InFifoErrs,  &nif.InFrameErrs,   &nif.InCompressed,   &nif.InMulticast,
        &nif.OutBytes,    &nif.OutPackages,   &nif.OutErrors,      &nif.OutDropped,
        &nif.OutFifoErrs, &nif.OutCollisions, &nif.OutCarrierErrs, &nif.OutCompressed,
    };
    for (size_t i = 0; i < kCounters; ++i) {
      *columns[i] = parseInt(words[i]).value_or(0);
    }
    nif.TotalBytes = wrappingSum(nif.InBytes, nif.OutBytes);
    nif.TotalPackages = wrappingSum(nif.InPackages, nif.OutPackages);
    nif.TotalErrors = wrappingSum(nif.InErrors, nif.OutErrors);
    nif.TotalDropped = wrappingSum(nif.InDropped, nif.OutDropped);
    ifs.push_back(std::move(nif));
  }
  return ifs;
}

std::optional<int64_t> ParseLinkSpeed(std::string_view text) {
  std::optional<int64_t> speed = parseInt(TrimSpace(text));
  // A speed of 0 would become the divisor in LinkPercent. Text that did not parse compares unequal
  // to 0 and is returned as the empty value it already is.
  if (speed == 0) return std::nullopt;
  return speed;
}

double LinkPercent(int64_t bytes, int64_t speedMbits) {
  // Bytes become bits and megabits become bits: 12500000 bytes at 1000 Mbit/s give 100 * 100000000
  // / 1000000000 = 10.
  return 100 * static_cast<double>(bytes) * 8 / (static_cast<double>(speedMbits) * 1000000);
}

Result<std::vector<NetIf>> NetIfs(const HostPaths& paths, const std::vector<std::string>& onlyPrefix, Clock& clock) {
  Result<std::string> text = file::ToString(paths.Proc("net/dev"));
  if (!text.ok()) {
    return text.error();
  }
  std::vector<NetIf> ifs = ParseNetDev(text.value(), onlyPrefix);
  for (NetIf& nif : ifs) {
    // A virtual interface has no speed file, or one that cannot be read while
    // the link is down: its utilisation reads 0.
    Result<std::string> speedText = file::ToString(paths.Sys("class/net/" + nif.Iface + "/speed"));
    std::optional<int64_t> speed = speedText.ok() ? ParseLinkSpeed(speedText.value()) : std::nullopt;
    if (speed) {
      nif.InPercent = LinkPercent(nif.InBytes, *speed);
      nif.OutPercent = LinkPercent(nif.OutBytes, *speed);
    }
    // Stamped after this interface's speed lookup, so the records of one call can carry slightly
    // different times.
    nif.TS = clock.Now();
  }
  return ifs;
}

}  // namespace agent::sys
