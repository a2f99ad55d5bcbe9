/*
 * Turns the process environment into the server URL, the data directory and the extra PEM trust
 * anchors. The directory and the PEM text are computed on first use and kept in function-local
 * statics, so later changes to the environment do not reach them; the server URL is worked out
 * anew on each call. The session file's path is built on the cached directory.
 */
#include "config/config.hpp"

#include <cstdint>
#include <fstream>
#include <string>

#include "platform/process.hpp"

namespace kc {

namespace {

constexpr const char* kServerUrlVariable = "MESSENGER_SERVER_URL";
constexpr const char* kDataDirVariable = "MESSENGER_DATA_DIR";
constexpr const char* kCaFileVariable = "MESSENGER_CA_FILE";
// A bundle of a few hundred certificates fits; anything larger is no PEM file we want.
constexpr std::uintmax_t kCaFileLimit = 4 * 1024 * 1024;
constexpr std::string_view kDataDirName = "data";
constexpr std::string_view kSessionFileName = "session.json";

// An environment setting counts only when it is set, valid Unicode and not empty.
std::optional<std::string> setting(const char* name) {
  std::optional<std::string> value = platform::environment_variable(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

// Going through u8string makes the path read the bytes as UTF-8; a plain char string would be
// taken in the platform's narrow encoding, which can garble non-ASCII names on Windows.
std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::filesystem::path compute_data_dir() {
  if (std::optional<std::string> configured = setting(kDataDirVariable)) return path_from_utf8(*configured);

  const std::filesystem::path relative(kDataDirName);
  std::error_code ec;
  std::filesystem::file_status status = std::filesystem::status(relative / kSessionFileName, ec);
  // The session file decides, not the directory: a "data" folder without it is passed over for the
  // one beside the executable.
  if (!ec && std::filesystem::exists(status)) return relative;

  if (std::optional<std::filesystem::path> executable = platform::executable_path()) {
    if (executable->has_parent_path()) return executable->parent_path() / kDataDirName;
  }
  return relative;
}

std::string read_ca_file() {
  std::optional<std::string> name = setting(kCaFileVariable);
  if (!name) return {};
  const std::filesystem::path path = path_from_utf8(*name);
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec || size > kCaFileLimit) return {};
  std::ifstream in(path, std::ios::binary);
  std::string text(static_cast<std::size_t>(size), '\0');
  // A file that cannot be opened, or that shrank since its size was taken, fails here, so a
  // partial bundle is never returned.
  if (!in.read(text.data(), static_cast<std::streamsize>(text.size()))) return {};
  return text;
}

}  // namespace

const std::string& extra_trust_anchors_pem() {
  static const std::string pem = read_ca_file();
  return pem;
}

std::string resolve_server_url(const std::optional<std::string>& saved) {
  // Only presence is tested, so even an empty saved URL wins over the environment.
  if (saved) return *saved;
  std::optional<std::string> configured = setting(kServerUrlVariable);
  return trim_trailing_slashes(configured ? *configured : DEFAULT_SERVER_URL);
}

const std::filesystem::path& data_dir() {
  // A function-local static is initialised exactly once, even with concurrent first calls.
  static const std::filesystem::path dir = compute_data_dir();
  return dir;
}

std::filesystem::path session_path() { return data_dir() / kSessionFileName; }

}  // namespace kc
