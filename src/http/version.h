#pragma once

namespace agent::http {

// The source revision the agent was built from: 40 lowercase hexadecimal
// digits, all zeros when it was built outside a git tree.
const char* CommitNo();

}  // namespace agent::http
