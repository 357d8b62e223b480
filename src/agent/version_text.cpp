#include "agent/version_text.h"

#include "cron/heartbeat.h"
#include "http/version.h"

// The build system sets the date when it configures the build (from
// SOURCE_DATE_EPOCH when that is set, for a reproducible package).
#ifndef AGENT_BUILD_DATE
#define AGENT_BUILD_DATE "unknown"
#endif

namespace agent {
namespace {

#if defined(__clang__)
constexpr char kCompiler[] = "clang " __clang_version__;
#elif defined(__GNUC__)
constexpr char kCompiler[] = "g++ " __VERSION__;
#else
constexpr char kCompiler[] = "unknown";
#endif

}  // namespace

std::string VersionText() {
  return std::string("agent ") + cron::kAgentVersion + "\ncommit " + http::CommitNo() + "\nbuilt " + AGENT_BUILD_DATE +
         "\ncompiler " + kCompiler + "\n";
}

}  // namespace agent
