#pragma once

// Text comparison shared by the JSON readers, which match keys without regard
// to letter case.

#include <string_view>

namespace agent {

// Whether `a` and `b` are equal when the ASCII letters A to Z count as a to z.
// Other bytes, UTF-8 letters included, must be equal as they are.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace agent
