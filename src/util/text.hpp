#pragma once
// Small text helpers shared by every layer.

#include <string>
#include <string_view>

namespace kc {

// Removes every trailing "/".
std::string trim_trailing_slashes(std::string_view url);

}  // namespace kc
