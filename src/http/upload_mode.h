#pragma once

// The upload mode of the command line: hands one push body to the running
// agent's own "/api/update" on the loopback address and reports the outcome.

#include <ostream>
#include <string>

namespace agent::config {
struct GlobalConfig;
}  // namespace agent::config

namespace agent::http {

// Posts `data` to http://127.0.0.1:<http.listen_port>/api/update and prints
// "success", or "error: " and why, on `out`; a body under 32 bytes is printed
// as "invalid input <data>" and never sent. Returns the exit status: 0 on
// success, 1 otherwise. "http.enabled" is not consulted: a disabled API
// refuses the connection.
int Update(const config::GlobalConfig& cfg, const std::string& data, std::ostream& out);

}  // namespace agent::http
