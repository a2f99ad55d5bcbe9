/*
 * Copies the bytes through stream buffer iterators; a stream that did not open yields none.
 */
#include "support/files.hpp"

#include <fstream>
#include <iterator>

namespace kc::support {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace kc::support
