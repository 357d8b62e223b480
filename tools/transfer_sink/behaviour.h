#pragma once

// Whether a call fails or stalls: from the command line, or from the control
// file while it exists, so an outage test can switch the sink at run time.

#include <cstdint>
#include <set>
#include <string>

namespace agent::sink {

struct Decision {
  bool fail = false;
  int64_t stallMs = 0;
};

// Reads a control text: one directive a line, "fail all", "fail METHOD...",
// "stall MS" or "ok"; unknown lines are ignored.
Decision ParseControl(const std::string& text, const std::string& method);

class Behaviour {
 public:
  Behaviour(std::set<std::string> fail, int64_t stallMs, std::string controlPath)
      : fail_(std::move(fail)), stallMs_(stallMs), controlPath_(std::move(controlPath)) {}

  Decision For(const std::string& method) const;

 private:
  std::set<std::string> fail_;
  int64_t stallMs_;
  std::string controlPath_;
};

}  // namespace agent::sink
