#pragma once
// Small helpers shared by the fuzz targets.

#include <cstdlib>
#include <string_view>
#include <vector>

namespace kc::fuzz {

// Fails the run with a sanitizer-style stack trace when a property does not hold.
inline void require(bool holds) {
  if (!holds) std::abort();
}

// `bytes` cut at every `separator`; the last piece may be empty.
inline std::vector<std::string_view> split(std::string_view bytes, char separator) {
  std::vector<std::string_view> pieces;
  for (;;) {
    const std::size_t at = bytes.find(separator);
    if (at == std::string_view::npos) {
      pieces.push_back(bytes);
      return pieces;
    }
    pieces.push_back(bytes.substr(0, at));
    bytes.remove_prefix(at + 1);
  }
}

}  // namespace kc::fuzz
