#pragma once

// The routes that change where the agent finds its servers, replace its
// configuration or expose its memory answer only callers on this host.

#include <string_view>

#include "http/request.h"

namespace agent::http {

// True for an IPv4 address in 127.0.0.0/8, for "::1" and for an IPv4-mapped
// loopback address ("::ffff:127.0.0.1"); false for anything else, text that is
// not an address included.
bool IsLoopbackPeer(std::string_view addr);

// `handler` for callers from the loopback range; 403 with a short text for
// the others.
Handler LoopbackOnly(Handler handler);

}  // namespace agent::http
