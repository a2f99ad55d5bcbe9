#pragma once
// Runs the real client under a pseudo-terminal against a ScriptedMessenger.

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "support/environment.hpp"
#include "support/files.hpp"
#include "support/scripted_messenger.hpp"
#include "support/pty.hpp"

namespace kc::test {

inline constexpr std::string_view PRESENCE_ACTIVE = R"({"payload":{"reason":"console"},"type":"presence.active"})";
inline constexpr std::string_view PRESENCE_INACTIVE =
    R"({"payload":{"reason":"console_exit"},"type":"presence.inactive"})";

// What the terminal showed, with the terminal's CR LF turned back into LF and
// without the switch back to the main screen buffer written on the way out.
inline std::string as_lines(std::string text) {
  for (std::size_t at; (at = text.find("\x1b[?1049l")) != std::string::npos;) text.erase(at, 8);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

using support::read_file;

class ClientTest : public testing::Test {
 protected:
  void SetUp() override {
    data_dir_ = std::filesystem::temp_directory_path() /
                ("kc-e2e-" + std::to_string(::getpid()) + "-" +
                 testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(data_dir_);
    std::filesystem::create_directories(data_dir_);
  }
  void TearDown() override { std::filesystem::remove_all(data_dir_); }

  std::filesystem::path session_file() const { return data_dir_ / "session.json"; }

  // Starts the client with the given server URL in its environment.
  std::unique_ptr<PtyProcess> start_client(const std::string& server_url) {
    ProcessOptions options;
    options.argv = {kc::test::client_executable()};
    options.env["MESSENGER_SERVER_URL"] = server_url;
    options.env["MESSENGER_DATA_DIR"] = data_dir_.string();
    options.separate_stderr = true;
    return std::make_unique<PtyProcess>(options);
  }

  std::filesystem::path data_dir_;
};

}  // namespace kc::test
