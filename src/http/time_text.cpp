/*
 * Formats a time point as local RFC 3339 text, adding the date and time, the optional fraction and
 * the zone offset in turn.
 */
#include "http/time_text.h"

#include <time.h>

#include <cstdio>
#include <cstdlib>

namespace agent::http {

std::string Rfc3339(std::chrono::system_clock::time_point t, bool fraction) {
  using std::chrono::duration_cast;
  const auto since = t.time_since_epoch();
  auto secs = duration_cast<std::chrono::seconds>(since);
  auto nanos = duration_cast<std::chrono::nanoseconds>(since - secs).count();
  // Before 1970 the cast rounds toward zero: -0.25 s gives 0 s and -250000000 ns, corrected here
  // to -1 s and 750000000 ns.
  if (nanos < 0) {
    secs -= std::chrono::seconds(1);
    nanos += 1000000000;
  }
  const time_t when = secs.count();
  tm local{};
  localtime_r(&when, &local);
  char text[64];
  size_t n = strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  std::string out(text, n);
  if (fraction && nanos != 0) {
    std::snprintf(text, sizeof text, ".%09lld", static_cast<long long>(nanos));
    std::string digits(text);
    // ".120000000" becomes ".12".
    digits.erase(digits.find_last_not_of('0') + 1);
    out += digits;
  }
  const long offset = local.tm_gmtoff;
  if (offset == 0) {
    return out + "Z";
  }
  // The sign is written separately: -12600 s gives 210 minutes, hence "-03:30".
  const long minutes = std::labs(offset) / 60;
  std::snprintf(text, sizeof text, "%c%02ld:%02ld", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
  return out + text;
}

}  // namespace agent::http
