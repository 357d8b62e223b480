#pragma once

// Runs a piece of a test where the only processes are its own, for code that
// looks processes up host-wide (pgrep, a walk of /proc): other tests running
// at the same time start processes of the same kind.

#include <functional>
#include <string>

namespace agent::testing {

struct IsolatedRun {
  enum class Outcome {
    kRan,          // `text` is what the body returned
    kUnavailable,  // no namespace could be made: `text` says why
    kFailed,       // the body's process died: `text` says how
  };
  Outcome outcome = Outcome::kFailed;
  std::string text;
};

// Runs `body` as the first process of a PID namespace of its own, with /proc
// mounted for that namespace in a mount namespace of its own, so that a
// look-up through /proc finds only the processes `body` starts (they end
// with it). `body` runs in a forked child: it hands back what it found as
// text, since test assertions there would not reach the test. Making the
// namespaces needs CAP_SYS_ADMIN.
IsolatedRun RunInPrivatePidNamespace(const std::function<std::string()>& body);

}  // namespace agent::testing
