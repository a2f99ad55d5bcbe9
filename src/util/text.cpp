#include "util/text.hpp"

namespace kc {

std::string trim_trailing_slashes(std::string_view url) {
  // "/" is a single byte that never occurs inside a multi-byte UTF-8 sequence.
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

}  // namespace kc
