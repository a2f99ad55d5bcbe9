// Running the real executable as an operator does: a renewed certificate taken
// on SIGHUP, one serve per data folder, the forms of --listen, the start line.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <fstream>
#include <future>
#include <memory>
#include <regex>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include "kc_version.hpp"
#include "server/store/sqlite_store.hpp"
#include "server_support.hpp"
#include "support/test_tls.hpp"

namespace kc::server::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using TlsStream = beast::ssl_stream<tcp::socket>;

// Both streams are temporaries, so each file is flushed and closed by the end of its own
// statement. A caller may therefore signal or start the server as soon as this returns. Truncating
// lets a second call replace the pair at the same two paths, which is how the SIGHUP test renews a
// certificate.
void write_identity(const kc::test::TlsIdentity& identity, const std::filesystem::path& cert,
                    const std::filesystem::path& key) {
  std::ofstream(cert, std::ios::trunc) << identity.certificate_chain_pem;
  std::ofstream(key, std::ios::trunc) << identity.private_key_pem;
  std::filesystem::permissions(key, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// The DER form of the first certificate in `pem`, or of the peer's.
std::string der_of_pem(const std::string& pem) {
  // The BIO reads straight from the bytes of `pem` without copying them, so the string has to
  // outlive it. PEM_read_bio_X509 stops after one certificate: of a chain, only the leaf is taken,
  // which is also what the peer's side yields.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
  // Given a null pointer, i2d_X509 allocates the output itself, which is why the buffer goes back
  // through OPENSSL_free. Text that does not parse gives length 0 and an encoding error gives a
  // negative length; both come out as an empty string.
  unsigned char* der = nullptr;
  int length = cert ? i2d_X509(cert.get(), &der) : 0;
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(std::max(length, 0)));
  OPENSSL_free(der);
  return out;
}

std::string der_of_peer(TlsStream& stream) {
  // The get1 form hands over a reference of its own, so the certificate has to be freed here
  // although the connection still uses it.
  std::unique_ptr<X509, decltype(&X509_free)> cert(SSL_get1_peer_certificate(stream.native_handle()), X509_free);
  unsigned char* der = nullptr;
  int length = cert ? i2d_X509(cert.get(), &der) : 0;
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(std::max(length, 0)));
  OPENSSL_free(der);
  return out;
}

// A TLS client that trusts the test authority, connected and past its handshake.
class TlsClient {
 public:
  // Uses the throwing overloads of connect and handshake, so a constructed client has already
  // verified the server's certificate; a refused one surfaces as an exception in the test.
  explicit TlsClient(std::uint16_t port) : tls_(asio::ssl::context::tls_client), stream_(ioc_, tls_) {
    tls_.add_certificate_authority(asio::buffer(kc::test::test_ca().certificate_pem()));
    tls_.set_verify_mode(asio::ssl::verify_peer);
    stream_.set_verify_callback(asio::ssl::host_name_verification("localhost"));
    // SSL_ctrl takes a non-const pointer, hence the writable array. OpenSSL keeps its own copy of
    // the name, and it must be set before the handshake because it travels in the first message.
    char server_name[] = "localhost";
    SSL_ctrl(stream_.native_handle(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, server_name);
    beast::get_lowest_layer(stream_).connect({asio::ip::make_address("127.0.0.1"), port});
    stream_.handshake(asio::ssl::stream_base::client);
  }
  TlsStream& stream() { return stream_; }

  // Sends one HTTP/1.1 request and blocks for its whole response on the connection opened by the
  // constructor. An empty token or body leaves out the matching header. Once the stream has been
  // upgraded to a WebSocket it can no longer be used for this.
  beast::http::response<beast::http::string_body> call(beast::http::verb verb, const std::string& target,
                                                        const std::string& token = {}, const std::string& body = {}) {
    beast::http::request<beast::http::string_body> request{verb, target, 11};
    request.set(beast::http::field::host, "localhost");
    if (!token.empty()) request.set(beast::http::field::authorization, "Bearer " + token);
    if (!body.empty()) {
      request.set(beast::http::field::content_type, "application/json");
      request.body() = body;
    }
    // Derives Content-Length from the body, so it has to follow the assignment of the body.
    request.prepare_payload();
    beast::http::write(stream_, request);
    beast::flat_buffer buffer;
    beast::http::response<beast::http::string_body> response;
    beast::http::read(stream_, buffer, response);
    return response;
  }

 private:
  // The order of these members matters: the stream refers to both the I/O context and the TLS
  // context, so it is built last and destroyed first.
  asio::io_context ioc_;
  asio::ssl::context tls_;
  TlsStream stream_;
};

// Probes by binding a socket to ::1 on a port the system picks. A failed open leaves its error in
// `ec` and skips the bind; the socket closes on return, so nothing stays occupied.
bool ipv6_loopback() {
  asio::io_context ioc;
  tcp::acceptor acceptor(ioc);
  boost::system::error_code ec;
  acceptor.open(tcp::v6(), ec);
  if (!ec) acceptor.bind({asio::ip::make_address("::1"), 0}, ec);
  return !ec;
}

// Logs in over a connection of its own, leaving the caller's sockets untouched. A failure is
// recorded without stopping the test and normally yields an empty token.
std::string tls_login(std::uint16_t port, const std::string& name) {
  TlsClient client(port);
  auto reply = client.call(beast::http::verb::post, "/api/v1/auth/login", {},
                           Json{{"username", name}, {"password", "password1"}}.dump());
  EXPECT_EQ(reply.result_int(), 200u) << reply.body();
  // With exceptions turned off, a body that is not JSON parses to a discarded value, which
  // is_object() rejects.
  Json answer = Json::parse(reply.body(), nullptr, false);
  return answer.is_object() ? answer["tokens"].value("access_token", "") : "";
}

TEST(OperationsTest, SighupServesARenewedCertificateToNewClientsAndKeepsOpenSockets) {
  TempDir dir;
  add_users(dir.path() / "data", {"olga", "ivan"});
  std::string chat;
  {
    // The inner scope closes the store before the server opens the same folder.
    auto store = open_data_dir(dir.path() / "data");
    chat = (*store)->chats().add_direct_chat("olga", "ivan")->id;
  }
  const auto cert = dir.path() / "cert.pem";
  const auto key = dir.path() / "key.pem";
  const kc::test::TlsIdentity& first = kc::test::localhost_identity();
  write_identity(first, cert, key);
  auto server = start_server(dir.path() / "data", {"--tls-cert", cert.string(), "--tls-key", key.string()});
  ASSERT_TRUE(server);
  const std::uint16_t port = server->port();

  // Olga's WebSocket, over TLS with the first certificate.
  TlsClient olga_socket(port);
  EXPECT_EQ(der_of_peer(olga_socket.stream()), der_of_pem(first.certificate_chain_pem));
  // The WebSocket only borrows the TLS stream, so `olga_socket` is declared first and outlives it.
  beast::websocket::stream<TlsStream&> ws(olga_socket.stream());
  ws.handshake("localhost", "/api/v1/ws?access_token=" + tls_login(port, "olga"));

  // Issued by the same authority TlsClient trusts, so new handshakes still verify and the DER
  // comparison alone tells which certificate is served.
  const kc::test::TlsIdentity renewed = kc::test::test_ca().issue({"localhost"}, {"127.0.0.1"});
  // Both files are replaced before the signal; a reload between the two writes would meet a new
  // certificate beside the old key.
  write_identity(renewed, cert, key);
  ::kill(server->pid(), SIGHUP);
  // kill() returns before the server has acted on the signal. The log line is what makes it
  // certain that the next connection comes after the reload.
  ASSERT_TRUE(server->wait_for_log("SIGHUP: reloaded the TLS certificate")) << server->log();
  {
    TlsClient fresh(port);
    EXPECT_EQ(der_of_peer(fresh.stream()), der_of_pem(renewed.certificate_chain_pem));
  }

  // A file that is no certificate: the renewed pair stays in use.
  std::ofstream(cert, std::ios::trunc) << "not a certificate\n";
  ::kill(server->pid(), SIGHUP);
  ASSERT_TRUE(server->wait_for_log("SIGHUP: kept the TLS certificate in use: ")) << server->log();
  {
    TlsClient fresh(port);
    EXPECT_EQ(der_of_peer(fresh.stream()), der_of_pem(renewed.certificate_chain_pem));
  }

  // The socket opened before both reloads still gets live events.
  TlsClient ivan(port);
  auto sent = ivan.call(beast::http::verb::post, "/api/v1/chats/" + chat + "/messages", tls_login(port, "ivan"),
                        R"({"text":"после обновления"})");
  ASSERT_EQ(sent.result_int(), 201u) << sent.body();
  beast::flat_buffer frame;
  // The read ends in 10 s at most: the socket is shut down under it when nothing came.
  std::promise<void> read_done;
  // The blocking read has no timeout of its own, so a second thread waits on the promise. It shuts
  // the socket down rather than closing it: that wakes the read while the descriptor stays owned
  // by the stream.
  auto watchdog = std::async(std::launch::async, [&, done = read_done.get_future()] {
    if (done.wait_for(std::chrono::seconds(10)) == std::future_status::timeout) {
      ::shutdown(beast::get_lowest_layer(olga_socket.stream()).native_handle(), SHUT_RDWR);
    }
  });
  boost::system::error_code read_error;
  // The error-code overload makes a failed read return normally, so the next line releases the
  // watchdog.
  ws.read(frame, read_error);
  // Must come before the assertion: the future from std::async blocks in its destructor, so an
  // early return without this would wait out the ten seconds.
  read_done.set_value();
  ASSERT_FALSE(read_error) << read_error.message();
  EXPECT_NE(beast::buffers_to_string(frame.data()).find("после обновления"), std::string::npos);
  boost::system::error_code ignored;
  ws.close(beast::websocket::close_code::normal, ignored);
  EXPECT_TRUE(server->stop());
}

TEST(OperationsTest, AMixedUpCertificateOrKeyIsNamedAndTheServerDoesNotStart) {
  TempDir dir;
  const auto cert = dir.path() / "cert.pem";
  const auto key = dir.path() / "key.pem";
  const auto other_key = dir.path() / "other-key.pem";
  write_identity(kc::test::localhost_identity(), cert, key);
  // The second pair is written for its key, a valid one that belongs to a different certificate.
  write_identity(kc::test::wrong_name_identity(), dir.path() / "other-cert.pem", other_key);
  const auto missing = dir.path() / "missing.pem";
  struct Case {
    std::filesystem::path cert, key;
    std::string line;
  };
  const std::vector<Case> cases = {
      {cert, cert, "the file given as --tls-key, " + cert.string() + ", holds a certificate, not a private key"},
      {key, key, "the file given as --tls-cert, " + key.string() + ", holds a private key, not a certificate"},
      {cert, other_key, "the private key " + other_key.string() + " does not belong to the certificate " + cert.string()},
      {missing, key, "cannot read the TLS certificate " + missing.string() + ": No such file or directory"},
  };
  // The first case passes the certificate file as the key, so it gets the same owner-only mode
  // write_identity gives a real key.
  std::filesystem::permissions(cert, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  for (const Case& c : cases) {
    auto r = run_server_command({"serve", "--data", (dir.path() / "data").string(), "--listen", "127.0.0.1:0",
                                 "--tls-cert", c.cert.string(), "--tls-key", c.key.string()});
    EXPECT_EQ(r.exit_code, 1);
    // Compares the whole error output, so an extra line fails the test as much as a wrong one.
    EXPECT_EQ(r.err, "kalumbatiro-server: " + c.line + "\n");
  }
}

TEST(OperationsTest, ASecondServeOnTheSameDataFolderIsRefusedWithOneLine) {
  TempDir dir;
  auto first = start_server(dir.path());
  ASSERT_TRUE(first);
  // Port 0 asks for any free port, so the refusal cannot come from a clash over the address.
  auto second = run_server_command({"serve", "--data", dir.path().string(), "--listen", "127.0.0.1:0"});
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_EQ(second.err, "kalumbatiro-server: the data folder " + dir.path().string() +
                            " is in use by another serve (process " + std::to_string(first->pid()) + ")\n");
  // Admin commands still work beside it, and the folder is free again once it stops.
  EXPECT_EQ(run_server_command({"add-user", "--data", dir.path().string(), "olga"}, "password1\n").exit_code, 0);
  // The folder is held for as long as the first process runs, so it has to be stopped before the
  // next start can succeed.
  ASSERT_TRUE(first->stop());
  EXPECT_TRUE(start_server(dir.path()));
}

TEST(OperationsTest, ListenTakesHostNamesBracketedIpv6AndABarePortAndSaysWhereItListens) {
  struct Case {
    std::string listen;
    std::string printed_host;  // the address part of the start line, before the port
  };
  std::vector<Case> cases = {
      {"localhost:0", "127.0.0.1"},
      {"127.0.0.1:0", "127.0.0.1"},
  };
  if (ipv6_loopback()) {
    cases.push_back({"[::1]:0", "[::1]"});
    cases.push_back({":0", "[::]"});
  } else {
    cases.push_back({":0", "0.0.0.0"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.listen);
    TempDir dir;
    support::ChildOptions options;
    options.argv = {KC_SERVER_EXE, "serve", "--data", dir.path().string(), "--listen", c.listen};
    options.errors = support::Sink::Capture;
    auto server = support::ChildProcess::start(options);
    ASSERT_TRUE(server);
    // The closing bracket and newline end the start line, so the captured text holds all of it
    // before the pattern is applied.
    ASSERT_TRUE((*server)->wait_for_errors(")\n", std::chrono::seconds(20))) << (*server)->errors();
    // std::smatch keeps iterators into the searched string, so the log is held in a named variable
    // for as long as the groups are read.
    const std::string log = (*server)->errors();
    std::smatch match;
    ASSERT_TRUE(std::regex_search(log, match, std::regex("^kalumbatiro-server: listening on http://(.*):(\\d+) "
                                                         "\\(version ([^,]+), data folder (.*)\\)\n")))
        << log;
    EXPECT_EQ(match[1], c.printed_host);
    EXPECT_EQ(match[3], std::string(PRODUCT_VERSION));
    EXPECT_EQ(match[4], dir.path().string());
    // Reachable over IPv4 loopback wherever it listens on it.
    if (c.printed_host != "[::1]") {
      // The case asked for port 0, so the port really in use is known only from the start line.
      EXPECT_EQ(http_call(static_cast<std::uint16_t>(std::stoi(match[2])), "GET", "/health").status, 200u);
    }
    (*server)->signal(SIGTERM);
    EXPECT_EQ((*server)->wait_exit(std::chrono::seconds(20)), 0);
  }
}

}  // namespace
}  // namespace kc::server::test
