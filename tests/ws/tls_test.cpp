// wss:// against a loopback TLS peer: the same certificate checks as the API client.
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "support/pty.hpp"
#include "support/ws_peer.hpp"
#include "ws/manager.hpp"

namespace kc {
namespace {

using namespace std::chrono_literals;

constexpr const char* kOpenssl = "/usr/bin/openssl";

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A self-signed certificate with the given subject alternative names, made with
// the openssl tool; it serves as its own trust anchor.
std::optional<test::WsPeerTls> self_signed(const std::string& alt_names) {
  std::string dir_template = (std::filesystem::temp_directory_path() / "kc-ws-tls-XXXXXX").string();
  if (::mkdtemp(dir_template.data()) == nullptr) return std::nullopt;
  std::filesystem::path dir(dir_template);
  auto result = test::run_process(
      {{kOpenssl, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
        (dir / "key.pem").string(), "-out", (dir / "cert.pem").string(), "-days", "1", "-subj", "/CN=kc ws test",
        "-addext", "subjectAltName=" + alt_names}},
      std::nullopt, 30s);
  std::optional<test::WsPeerTls> identity;
  if (result.exit_code == 0) identity = test::WsPeerTls{read_file(dir / "cert.pem"), read_file(dir / "key.pem")};
  std::filesystem::remove_all(dir);
  return identity;
}

TEST(WsTlsTest, VerifiedServerGetsASessionAndUnverifiedOnesNever) {
  if (!std::filesystem::exists(kOpenssl)) GTEST_SKIP() << "no openssl tool to make certificates";
  struct Case {
    const char* name;
    const char* alt_names;
    bool trusted;
    bool connects;
  };
  const Case cases[] = {
      {"trusted certificate for the address", "IP:127.0.0.1", true, true},
      {"unknown issuer", "IP:127.0.0.1", false, false},
      {"trusted certificate for another name", "DNS:wrong-name.test", true, false},
  };
  // All certificates first: forking the openssl tool from a process that already
  // runs threads can hang under ThreadSanitizer.
  std::vector<std::optional<test::WsPeerTls>> identities;
  for (const Case& c : cases) identities.push_back(self_signed(c.alt_names));
  boost::asio::thread_pool pool(2);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const auto& identity = identities[i];
    ASSERT_TRUE(identity);
    test::WsPeer peer(*identity);
    ASSERT_EQ(peer.server_url().rfind("https://", 0), 0u);
    WsOptions options;
    if (c.trusted) options.extra_trust_anchors_pem = identity->certificate_chain_pem;
    auto [manager, events] = WsManager::create(pool.get_executor(), options);
    manager->start(peer.server_url(), "T");
    if (c.connects) {
      ASSERT_TRUE(peer.wait_for_session_frames(0, 1));
      EXPECT_EQ(peer.frames_of(0)[0].data, R"({"payload":{"reason":"console"},"type":"presence.active"})");
      EXPECT_EQ(peer.handshakes()[0].target, "/api/v1/ws?access_token=T");
      ASSERT_TRUE(peer.send_text(R"({"type":"message.new","payload":{}})"));
      auto event = events.receive_for(10s);
      ASSERT_TRUE(event);
      EXPECT_EQ(event->event_type, "message.new");
    } else {
      // The first attempt and the one after the 1 s back-off both fail in TLS.
      ASSERT_TRUE(peer.wait_for_tcp_connections(2));
      EXPECT_TRUE(peer.handshakes().empty());
    }
    manager->stop();
  }
}

}  // namespace
}  // namespace kc
