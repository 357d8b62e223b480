#pragma once

#include <string>

namespace agent::testing {

// Root of the checked-in fixture trees (tests/fixtures).
inline std::string FixturesDir() { return AGENT_FIXTURES_DIR; }
inline std::string FixturePath(const std::string& relative) { return FixturesDir() + "/" + relative; }

// The built agent executable, for tests that run the real binary.
inline std::string AgentBinary() { return AGENT_BINARY; }
inline std::string SourceDir() { return AGENT_SOURCE_DIR; }

}  // namespace agent::testing
