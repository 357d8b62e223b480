/*
 * Checks how Rfc3339 writes an instant as text in the zone that TZ names, with and without a
 * fraction of a second. Each row of the table runs under its own LocalZone, so the process
 * environment is changed for one row at a time.
 */
#include "http/time_text.h"

#include <gtest/gtest.h>
#include <time.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace agent::http {
namespace {

// Sets TZ for the test and restores it after.
class LocalZone {
 public:
  explicit LocalZone(const char* tz) {
    // The value is copied because a later setenv may invalidate the pointer from getenv; an empty
    // old_ means TZ was unset.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~LocalZone() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(Rfc3339, LocalTimeWithItsOffsetAndTheFractionWithoutTrailingZeros) {
  using namespace std::chrono;
  const system_clock::time_point base(seconds(1'700'000'000));
  struct Case {
    const char* tz;
    system_clock::time_point t;
    bool fraction;
    const char* expected;
  };
  // POSIX zone strings count west as positive, so XST+3:30 prints -03:30, and 22:13:20 becomes
  // 18:43:20.
  const Case cases[] = {
      {"UTC0", base, true, "2023-11-14T22:13:20Z"},
      {"UTC0", base + milliseconds(250), true, "2023-11-14T22:13:20.25Z"},
      {"UTC0", base + nanoseconds(1), true, "2023-11-14T22:13:20.000000001Z"},
      {"UTC0", base + milliseconds(250), false, "2023-11-14T22:13:20Z"},
      {"CST-8", base, false, "2023-11-15T06:13:20+08:00"},
      {"XST+3:30", base + microseconds(5), true, "2023-11-14T18:43:20.000005-03:30"},
      {"UTC0", system_clock::time_point(-milliseconds(500)), true, "1969-12-31T23:59:59.5Z"},
  };
  for (const Case& c : cases) {
    LocalZone zone(c.tz);
    EXPECT_EQ(Rfc3339(c.t, c.fraction), c.expected) << c.tz;
  }
}

}  // namespace
}  // namespace agent::http
