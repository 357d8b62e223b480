/*
 * Decides per call whether to fail and how long to stall; a readable control file replaces the
 * command line's settings entirely, so an empty one means a normal answer.
 */
#include "behaviour.h"

#include <charconv>
#include <fstream>
#include <sstream>

namespace agent::sink {

Decision ParseControl(const std::string& text, const std::string& method) {
  Decision d;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string directive;
    words >> directive;
    if (directive == "fail") {
      std::string name;
      while (words >> name) {
        if (name == "all" || name == method) {
          // Directives only add failure; no later line, "ok" included, takes it back.
          d.fail = true;
        }
      }
    } else if (directive == "stall") {
      std::string ms;
      words >> ms;
      int64_t value = 0;
      const auto [end, ec] = std::from_chars(ms.data(), ms.data() + ms.size(), value);
      // The whole word must be a positive number: "250" stalls 250 ms, "250ms" is ignored. The
      // last valid stall wins.
      if (ec == std::errc() && end == ms.data() + ms.size() && value > 0) {
        d.stallMs = value;
      }
    }
  }
  return d;
}

Decision Behaviour::For(const std::string& method) const {
  if (!controlPath_.empty()) {
    std::ifstream in(controlPath_);
    if (in) {
      std::ostringstream text;
      text << in.rdbuf();
      return ParseControl(text.str(), method);
    }
  }
  return Decision{.fail = fail_.contains("all") || fail_.contains(method), .stallMs = stallMs_};
}

}  // namespace agent::sink
