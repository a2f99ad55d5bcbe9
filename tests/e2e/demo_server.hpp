#pragma once
// Steps the end-to-end tests against the real server share: the demo server in
// a folder of its own, plain or with the test CA's certificate, and a demo user
// logged in through the client's own API client.

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include "api/client.hpp"
#include "e2e/real_server.hpp"
#include "support/async.hpp"
#include "support/test_tls.hpp"

namespace kc::test {

class DemoServer {
 public:
  // Seeds and starts it in a fresh folder named after `label`; over https when `tls`.
  DemoServer(const std::string& label, bool tls) {
    std::random_device random;
    base_ = std::filesystem::temp_directory_path() /
            ("kc-" + label + "-" + std::to_string(::getpid()) + "-" + std::to_string(random()));
    std::filesystem::create_directories(base_);
    if (!RealServer::seed_demo(base_ / "server")) return;
    support::ServerOptions options;
    options.data_dir = base_ / "server";
    if (tls) {
      const TlsIdentity& identity = localhost_identity();
      std::ofstream(base_ / "cert.pem") << identity.certificate_chain_pem;
      std::ofstream(base_ / "key.pem") << identity.private_key_pem;
      std::filesystem::permissions(base_ / "key.pem",
                                   std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
      options.tls = support::ServerOptions::TlsFiles{base_ / "cert.pem", base_ / "key.pem"};
    }
    server_ = std::make_unique<RealServer>(std::move(options));
  }
  ~DemoServer() {
    server_.reset();
    std::filesystem::remove_all(base_);
  }
  DemoServer(const DemoServer&) = delete;
  DemoServer& operator=(const DemoServer&) = delete;

  bool listening() const { return server_ && server_->listening(); }
  RealServer& server() { return *server_; }
  const std::filesystem::path& base() const { return base_; }
  std::string log() const { return server_ ? server_->log() : "the demo data was not seeded"; }
  // "http(s)://127.0.0.1:PORT".
  std::string url() const { return server_->url(); }
  // "127.0.0.1:PORT", as a CONNECT names it.
  std::string target() const { return "127.0.0.1:" + std::to_string(server_->port()); }

 private:
  std::filesystem::path base_;
  std::unique_ptr<RealServer> server_;
};

// Logs the demo user `name` in (password "NAME-demo") and keeps the tokens in `client`.
inline testing::AssertionResult log_in_demo_user(ApiClient& client, const std::string& name) {
  auto login = run_async([&](boost::asio::any_io_executor) { return client.login(name, name + "-demo"); });
  if (!login.ok()) return testing::AssertionFailure() << login.error().text();
  client.set_tokens((*login)["tokens"]["access_token"].get<std::string>(),
                    (*login)["tokens"]["refresh_token"].get<std::string>());
  return testing::AssertionSuccess();
}

// The id of the logged-in user's direct chat, into `chat_id`.
inline testing::AssertionResult find_direct_chat(ApiClient& client, std::string& chat_id) {
  auto chats = run_async([&](boost::asio::any_io_executor) { return client.chats(); });
  if (!chats.ok()) return testing::AssertionFailure() << chats.error().text();
  for (const protocol::ChatItem& item : *chats) {
    if (item.chat.type.equals("direct")) chat_id = item.id();
  }
  if (chat_id.empty()) return testing::AssertionFailure() << "no direct chat";
  return testing::AssertionSuccess();
}

}  // namespace kc::test
