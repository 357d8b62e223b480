/*
 * Turns a syslog line into a klogInfo by splitting it at blanks and picking the fields by
 * position. analysisKlogString checks the facility first, then hands the month, day and time words
 * to formatTime, and finally joins the remaining words into the message. formatTime consumes its
 * stamp from the front with takeNumber and takeLiteral, and takes the missing year and zone from
 * the LocalZone it is given, so a caller can supply a fixed clock.
 */
#include "funcs/kernel_log_parse.h"

#include <chrono>
#include <ctime>
#include <vector>

#include <re2/re2.h>

#include "common/text.h"

namespace agent::funcs {
namespace {

constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Reads 1 to `maxDigits` decimal digits from the front of `text`.
std::optional<int> takeNumber(std::string_view& text, size_t minDigits, size_t maxDigits) {
  size_t n = 0;
  int value = 0;
  // With the limit of two digits used in this file the value stays below 100, so it cannot
  // overflow.
  while (n < text.size() && n < maxDigits && text[n] >= '0' && text[n] <= '9') {
    value = value * 10 + (text[n] - '0');
    ++n;
  }
  // The view is left untouched on failure; it moves on only once enough digits were read.
  if (n < minDigits) return std::nullopt;
  text.remove_prefix(n);
  return value;
}

bool takeLiteral(std::string_view& text, std::string_view literal) {
  if (text.substr(0, literal.size()) != literal) return false;
  text.remove_prefix(literal.size());
  return true;
}

// Neighbouring blanks give empty words: "Jan  2" becomes "Jan", "", "2". An empty text gives one
// empty word, so the result is never empty.
std::vector<std::string_view> splitBlanks(std::string_view text) {
  std::vector<std::string_view> words;
  for (;;) {
    size_t blank = text.find(' ');
    words.push_back(text.substr(0, blank));
    if (blank == std::string_view::npos) return words;
    text.remove_prefix(blank + 1);
  }
}

// Undoes splitBlanks from word `from` on, so runs of blanks inside a message survive. A `from` at
// or past the end gives an empty string.
std::string joinBlanks(const std::vector<std::string_view>& words, size_t from) {
  std::string out;
  for (size_t i = from; i < words.size(); ++i) {
    if (i > from) out += ' ';
    out.append(words[i]);
  }
  return out;
}

int64_t civilYear(int64_t unixSeconds) {
  using namespace std::chrono;
  // Rounding down, not toward zero, puts a moment before 1970 on the right day: -1 falls on 31
  // December 1969.
  year_month_day ymd{floor<days>(sys_seconds{seconds{unixSeconds}})};
  return static_cast<int>(ymd.year());
}

}  // namespace

LocalZone SystemZone() {
  return LocalZone{
      .now = [] { return static_cast<int64_t>(std::time(nullptr)); },
      .offsetAt =
          [](int64_t unixSeconds) {
            std::time_t t = static_cast<std::time_t>(unixSeconds);
            std::tm local{};
            // A moment that cannot be converted is treated as UTC.
            if (localtime_r(&t, &local) == nullptr) return int64_t{0};
            return static_cast<int64_t>(local.tm_gmtoff);
          },
  };
}

Result<int64_t> formatTime(std::string_view month, std::string_view day, std::string_view timeInfo,
                           const LocalZone& zone) {
  const std::string stamp = std::string(month) + " " + std::string(day) + " " + std::string(timeInfo);
  auto bad = [&stamp] { return Error{"parsing time \"" + stamp + "\": not a syslog time stamp"}; };
  // A view into `stamp`, which therefore has to stay unchanged while the parsing goes on.
  std::string_view rest = stamp;
  int monthNumber = 0;
  for (int i = 0; i < 12; ++i) {
    if (rest.size() >= 3 && EqualFold(rest.substr(0, 3), kMonths[i])) monthNumber = i + 1;
  }
  if (monthNumber == 0) return bad();
  rest.remove_prefix(3);
  if (!takeLiteral(rest, " ")) return bad();
  takeLiteral(rest, " ");  // the padding of a day below 10
  auto dayNumber = takeNumber(rest, 1, 2);
  if (!dayNumber || !takeLiteral(rest, " ")) return bad();
  auto hour = takeNumber(rest, 1, 2);
  if (!hour || !takeLiteral(rest, ":")) return bad();
  auto minute = takeNumber(rest, 2, 2);
  if (!minute || !takeLiteral(rest, ":")) return bad();
  auto second = takeNumber(rest, 2, 2);
  // Leftover text fails the stamp, and so does a leap second written as 60.
  if (!second || !rest.empty() || *hour > 23 || *minute > 59 || *second > 59) return bad();

  using namespace std::chrono;
  const int64_t now = zone.now();
  // The offset is added before the year is taken: at 23:30 UTC on 31 December, a zone one hour
  // east is already in the new year.
  const auto ymd = year_month_day{year{static_cast<int>(civilYear(now + zone.offsetAt(now)))},
                                  std::chrono::month{static_cast<unsigned>(monthNumber)},
                                  std::chrono::day{static_cast<unsigned>(*dayNumber)}};
  // Catches days the month does not have, such as 30 February, or 29 February outside a leap year.
  if (!ymd.ok()) return Error{"parsing time \"" + stamp + "\": day out of range"};
  // The wall-clock time is first counted as if it were UTC, then the offset is taken off: 12:00:00
  // in a zone at +3600 becomes 11:00:00 UTC.
  const int64_t asUtc = sys_seconds{sys_days{ymd}}.time_since_epoch().count() + *hour * 3600 + *minute * 60 + *second;
  return asUtc - zone.offsetAt(asUtc);
}

std::optional<klogInfo> analysisKlogString(std::string_view text, const LocalZone& zone) {
  static const RE2 uptimeStamp(R"(\[\d+\.\d+\])");
  const std::vector<std::string_view> words = splitBlanks(text);
  if (words.size() < 6) return std::nullopt;
  // A day below 10 is padded with a blank, which moves the fixed fields one
  // word to the right. `n` counts from 1: words[n - 1] is the n-th word.
  const size_t n = words[1].empty() ? 7 : 6;
  std::string_view facility = words[n - 2];
  // "kernel:" is cut to "kernel"; a word without a colon is kept whole.
  facility = facility.substr(0, facility.find(':'));
  if (facility != "kernel") return std::nullopt;
  Result<int64_t> when = formatTime(words[0], words[n - 5], words[n - 4], zone);
  if (!when.ok()) return std::nullopt;

  klogInfo info;
  info.timeStamp = when.value();
  info.facility = "kernel";
  size_t from = n - 1;
  // With a padded day n is 7 and a line of six words ends at its facility, so `from` can equal the
  // word count. An uptime word such as "[12.345678]" is left out of the message.
  if (from < words.size() && RE2::PartialMatch(words[from], uptimeStamp)) ++from;
  info.message = joinBlanks(words, from);
  return info;
}

}  // namespace agent::funcs
