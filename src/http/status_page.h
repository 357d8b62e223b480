#pragma once

// The status page of "/status": one self-contained HTML document kept in
// src/http/status_page.html and embedded into the agent when the build is
// configured.

#include <string_view>

namespace agent::http {

std::string_view StatusPage();

}  // namespace agent::http
