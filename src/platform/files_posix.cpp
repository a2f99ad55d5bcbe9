/*
 * Writes the bytes to a temporary file next to the target, syncs and closes it, and only then
 * renames it over the target. The first error is kept in one variable that switches off the later
 * steps, though the close still runs. On failure the temporary file is unlinked and that first
 * error is returned.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <string>

#include "platform/files.hpp"

namespace kc::platform {
namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

std::string temporary_name(const std::filesystem::path& path) {
  std::random_device random;
  return path.string() + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(random());
}

}  // namespace

std::error_code replace_file_privately(const std::filesystem::path& path, std::string_view bytes) {
  const std::string temp = temporary_name(path);
  // O_EXCL fails if the name already exists, so the owner-only mode applies to a file created
  // here.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0) return last_error();
  std::error_code failure;
  while (!bytes.empty() && !failure) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    // An interrupted write is retried; a short one only shortens the view and loops.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failure = last_error();
    } else {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  if (!failure && ::fsync(fd) != 0) failure = last_error();
  if (::close(fd) != 0 && !failure) failure = last_error();
  if (!failure && ::rename(temp.c_str(), path.c_str()) != 0) failure = last_error();
  if (failure) {
    ::unlink(temp.c_str());
    return failure;
  }
  // Make the rename itself durable; a failure here leaves a complete file either way.
  std::filesystem::path dir = path.parent_path();
  int dir_fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
  return {};
}

}  // namespace kc::platform
