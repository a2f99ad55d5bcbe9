#pragma once
// The client's only road to the server's REST interface.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/response.hpp"
#include "net/http_connection.hpp"
#include "net/token_source.hpp"
#include "protocol/records.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace kc {

inline constexpr int HEALTH_ATTEMPTS = 3;
inline constexpr std::chrono::milliseconds HEALTH_RETRY_DELAY{500};
inline constexpr std::uint32_t MESSAGE_PAGE_SIZE = 50;

struct ApiClientOptions {
  std::chrono::milliseconds connect_timeout = CONNECT_TIMEOUT;  // name resolution and connect
  std::chrono::milliseconds request_timeout = REQUEST_TIMEOUT;  // the whole request
  std::chrono::milliseconds health_retry_delay = HEALTH_RETRY_DELAY;
  std::size_t max_answer_bytes = MAX_ANSWER_BYTES;
  // Extra trust anchors (PEM) on top of the built-in roots; only tests set this.
  std::string extra_trust_anchors_pem;
  // Host name lookup; empty for the system's. Tests inject one that never answers.
  net::Resolve resolve;
  // The HTTP proxy for each request; empty: direct. The program passes net::system_proxy().
  net::FindProxy find_proxy;
};

class ApiClient {
 public:
  // Never fails; the base URL is stored without trailing slashes.
  ApiClient(boost::asio::any_io_executor executor, std::string_view base_url, ApiClientOptions options = {});
  ~ApiClient();
  ApiClient(ApiClient&&) noexcept;
  ApiClient& operator=(ApiClient&&) noexcept;

  const std::string& base_url() const;

  // The token pair; any thread.
  std::string access_token() const;
  std::string refresh_token() const;
  void set_tokens(std::string access_token, std::string refresh_token);

  // The same pair for whoever else authorises with it (the realtime channel),
  // renewed through the same single road as this client's requests. It may
  // outlive the client.
  std::shared_ptr<net::TokenSource> token_source() const;

  // Told the new pair each time a renewal replaced the tokens, on the thread
  // that renewed them (a request's, or the realtime channel's), one renewal at
  // a time and with the pair's lock held: it must not call back into the
  // client. Empty: nobody is told.
  using TokensRenewed = std::function<void(const std::string& access_token, const std::string& refresh_token)>;
  void on_tokens_renewed(TokensRenewed observer);

  // Authorised request to `path` on the server (the API prefix included); on 401 the pair is renewed once (unless a newer access
  // token is already held) and the request is sent again.
  boost::asio::awaitable<Result<Json>> request(HttpMethod method, std::string path, std::optional<Json> body = {});

  // Server operations.
  boost::asio::awaitable<bool> health();
  // The whole answer: its user is kept as it came (see protocol::AuthAnswer).
  boost::asio::awaitable<Result<Json>> login(std::string username, std::string password);
  // The user record as it came.
  boost::asio::awaitable<Result<Json>> me();
  boost::asio::awaitable<Result<std::vector<protocol::ChatItem>>> chats();
  boost::asio::awaitable<Result<std::vector<protocol::Message>>> messages(std::string chat_id, std::uint32_t limit);
  boost::asio::awaitable<Result<std::vector<protocol::Member>>> members(std::string chat_id);
  // The message as the server stored it; none when the answer names no message.
  boost::asio::awaitable<Result<std::optional<protocol::Message>>> send_message(std::string chat_id, std::string text);
  boost::asio::awaitable<Status> mark_read(std::string chat_id);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kc
