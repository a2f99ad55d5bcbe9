#include "api/client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <mutex>
#include <utility>

#include "net/http_connection.hpp"
#include "net/token.hpp"
#include "net/url.hpp"
#include "protocol/paths.hpp"
#include "util/secret.hpp"
#include "util/text.hpp"

namespace kc {

namespace {

namespace asio = boost::asio;

// Compact JSON, members in ascending key order.
Result<std::string> serialize(const Json& value) {
  try {
    return value.dump();
  } catch (const Json::exception& e) {
    return ApiError::json(e.what());
  }
}

Result<std::optional<std::string>> serialize(const std::optional<Json>& body) {
  if (!body) return std::optional<std::string>{};
  Result<std::string> text = serialize(*body);
  if (!text) return std::move(text).error();
  return std::optional<std::string>(std::move(text).value());
}

std::string chat_path(std::string_view route, std::string_view chat_id) {
  return protocol::fill_route(route, net::encode_path_segment(chat_id));
}

// One HTTP exchange with `url` on `transport`; with a `token`, authorised with it.
asio::awaitable<Result<net::HttpAnswer>> exchange(net::HttpTransport& transport, HttpMethod method,
                                                  std::string_view url, const std::string* token,
                                                  std::optional<std::string> json_body) {
  Result<net::RequestUrl> parsed = net::parse_request_url(url);
  if (!parsed) co_return std::move(parsed).error();
  net::HttpRequest request{method, std::move(parsed).value(), {}, std::move(json_body)};
  if (token != nullptr) {
    if (!net::token_fits_http_header(*token)) co_return ApiError::network("token contains a control character");
    request.authorization = "Bearer " + *token;
  }
  co_return co_await transport.exchange(std::move(request));
}

// Renewals take turns, first come first served: a channel with room for one
// message is the lock (sending takes it, receiving gives it back).
class RenewalLock {
 public:
  explicit RenewalLock(const asio::any_io_executor& executor) : channel_(executor, 1) {}

  // False only if the wait was cut short, which nothing here does.
  asio::awaitable<bool> lock() {
    auto [ec] = co_await channel_.async_send(boost::system::error_code{}, asio::as_tuple(asio::use_awaitable));
    co_return !ec;
  }
  void unlock() { channel_.try_receive([](boost::system::error_code) {}); }

  // Gives the lock back when it goes.
  struct Held {
    RenewalLock& lock;
    ~Held() { lock.unlock(); }
  };

 private:
  asio::experimental::concurrent_channel<void(boost::system::error_code)> channel_;
};

// The token pair of one client and the one road to renewing it, shared with the
// realtime channel (a worker thread) through net::TokenSource.
class ClientTokens final : public net::TokenSource {
 public:
  ClientTokens(const asio::any_io_executor& executor, std::string refresh_url, net::HttpSettings settings)
      : refresh_url_(std::move(refresh_url)), settings_(std::move(settings)), renewing_(executor) {}

  std::string access_token() const override {
    std::lock_guard lock(mutex_);
    return access_;
  }

  std::string refresh_token() const {
    std::lock_guard lock(mutex_);
    return refresh_;
  }

  void set(std::string access, std::string refresh) {
    std::lock_guard lock(mutex_);
    access_ = std::move(access);
    refresh_ = std::move(refresh);
    ++generation_;
  }

  void on_renewed(ApiClient::TokensRenewed observer) {
    std::lock_guard lock(mutex_);
    observer_ = std::move(observer);
  }

  // For the realtime channel, whose executor is not the client's: the request
  // goes on a connection of its own, made on the caller's executor, so it never
  // waits for the thread that runs the client's requests (that thread blocks
  // in console reads between them).
  asio::awaitable<Status> renew(std::string rejected) override {
    net::HttpTransport transport(co_await asio::this_coro::executor, settings_);
    co_return co_await renew_on(transport, std::move(rejected));
  }

  // The one road: under the renewal lock, and only while `rejected` is still
  // the newest access token held, the refresh request goes out on `transport`.
  asio::awaitable<Status> renew_on(net::HttpTransport& transport, std::string rejected) {
    if (!co_await renewing_.lock()) co_return ApiError::network("the token renewal was interrupted");
    RenewalLock::Held held{renewing_};
    co_return co_await renew_locked(transport, rejected);
  }

 private:
  asio::awaitable<Status> renew_locked(net::HttpTransport& transport, const std::string& rejected) {
    std::string token;
    std::uint64_t generation = 0;
    {
      std::lock_guard lock(mutex_);
      // Renewed (or logged in again) while this caller waited: nothing to do.
      if (access_ != rejected) co_return Status{};
      token = refresh_;
      generation = generation_;
    }
    if (token.empty()) co_return ApiError::unauthorized();
    Result<std::string> body = serialize(Json{{"refresh_token", token}});
    if (!body) co_return ApiError::unauthorized();

    Result<net::HttpAnswer> answer =
        co_await exchange(transport, HttpMethod::Post, refresh_url_, nullptr, std::move(body).value());
    if (!answer) co_return std::move(answer).error();
    // Whatever went wrong with the answer itself, the outcome is "not authorised".
    if (answer->body_error) co_return ApiError::unauthorized();
    Result<Json> parsed = read_response(answer->status, answer->body);
    if (!parsed) co_return ApiError::unauthorized();

    const protocol::TokenPair tokens = protocol::read_auth_answer(*parsed).tokens.value_or(protocol::TokenPair{});
    std::string access = tokens.access_token.text_or_empty();
    std::string renewed = tokens.refresh_token.text_or_empty();
    if (access.empty() || renewed.empty()) co_return ApiError::unauthorized();

    std::lock_guard lock(mutex_);
    // A new login replaced the pair while the request was out: its token is newer.
    if (generation_ != generation) co_return Status{};
    access_ = access;
    refresh_ = renewed;
    ++generation_;
    // Told under the lock, so that a new login cannot come between the pair
    // and whatever the observer does with it.
    if (observer_) observer_(access, renewed);
    co_return Status{};
  }

  const std::string refresh_url_;
  const net::HttpSettings settings_;
  RenewalLock renewing_;
  mutable std::mutex mutex_;
  std::string access_;     // guarded by mutex_, like the members below
  std::string refresh_;
  std::uint64_t generation_ = 0;  // one more for every pair stored
  ApiClient::TokensRenewed observer_;
};

}  // namespace

struct ApiClient::Impl {
  Impl(const asio::any_io_executor& executor, std::string_view base, ApiClientOptions options_in)
      : base_url(trim_trailing_slashes(base)),
        settings{options_in.connect_timeout, options_in.request_timeout, options_in.max_answer_bytes,
                 std::move(options_in.extra_trust_anchors_pem), std::move(options_in.resolve),
                 std::move(options_in.find_proxy)},
        transport(executor, settings),
        tokens(std::make_shared<ClientTokens>(executor, api_url(protocol::REFRESH_PATH), settings)),
        health_retry_delay(options_in.health_retry_delay) {}

  // One attempt to `url`; with a `token`, authorised with it.
  asio::awaitable<Result<net::HttpAnswer>> send(HttpMethod method, std::string_view url, const std::string* token,
                                                std::optional<std::string> json_body) {
    co_return co_await exchange(transport, method, url, token, std::move(json_body));
  }

  // One attempt to base URL + `path`, turned into JSON.
  asio::awaitable<Result<Json>> send_api(HttpMethod method, std::string_view path, const std::string* token,
                                         std::optional<std::string> json_body) {
    Result<net::HttpAnswer> answer = co_await send(method, api_url(path), token, std::move(json_body));
    if (!answer) co_return std::move(answer).error();
    if (answer->body_error) co_return std::move(*answer->body_error);
    co_return read_response(answer->status, answer->body);
  }

  std::string api_url(std::string_view path) const { return base_url + std::string(path); }

  // Held in this order: base URL, the HTTP settings, the HTTP transport, the token pair.
  const std::string base_url;
  const net::HttpSettings settings;
  net::HttpTransport transport;
  const std::shared_ptr<ClientTokens> tokens;
  const std::chrono::milliseconds health_retry_delay;
};

ApiClient::ApiClient(asio::any_io_executor executor, std::string_view base_url, ApiClientOptions options)
    : impl_(std::make_unique<Impl>(executor, base_url, std::move(options))) {}

ApiClient::~ApiClient() = default;
ApiClient::ApiClient(ApiClient&&) noexcept = default;
ApiClient& ApiClient::operator=(ApiClient&&) noexcept = default;

const std::string& ApiClient::base_url() const { return impl_->base_url; }

std::string ApiClient::access_token() const { return impl_->tokens->access_token(); }

std::string ApiClient::refresh_token() const { return impl_->tokens->refresh_token(); }

std::shared_ptr<net::TokenSource> ApiClient::token_source() const { return impl_->tokens; }

void ApiClient::on_tokens_renewed(TokensRenewed observer) { impl_->tokens->on_renewed(std::move(observer)); }

void ApiClient::set_tokens(std::string access_token, std::string refresh_token) {
  impl_->tokens->set(std::move(access_token), std::move(refresh_token));
}

asio::awaitable<Result<Json>> ApiClient::request(HttpMethod method, std::string path, std::optional<Json> body) {
  std::string token = access_token();
  if (token.empty()) co_return ApiError::unauthorized();
  Result<std::optional<std::string>> text = serialize(body);
  if (!text) co_return std::move(text).error();

  // The body goes out again, unchanged, on the retry.
  Result<Json> first = co_await impl_->send_api(method, path, &token, *text);
  if (first.ok() || !first.error().is_auth_rejection()) co_return first;

  // On the client's own connection: this task is the one that waits.
  Status renewed = co_await impl_->tokens->renew_on(impl_->transport, token);
  if (!renewed) co_return std::move(renewed).error();
  token = access_token();
  co_return co_await impl_->send_api(method, path, &token, std::move(text).value());
}

asio::awaitable<bool> ApiClient::health() {
  const std::string url = impl_->base_url + std::string(protocol::HEALTH_PATH);
  for (int attempt = 1; attempt <= HEALTH_ATTEMPTS; ++attempt) {
    Result<net::HttpAnswer> answer = co_await impl_->send(HttpMethod::Get, url, nullptr, std::nullopt);
    if (answer) {
      // Any 2xx is success, whatever the body holds or whether it arrived whole.
      if (is_success(answer->status)) co_return true;
      continue;  // a refusal is asked again at once
    }
    if (attempt < HEALTH_ATTEMPTS) {
      asio::steady_timer pause(co_await asio::this_coro::executor, impl_->health_retry_delay);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }
  co_return false;
}

asio::awaitable<Result<Json>> ApiClient::login(std::string username, std::string password) {
  Json body{{"password", password}, {"username", std::move(username)}};
  // The password is not kept once the request is out: clear every copy we hold.
  wipe_secret(password);
  Result<std::string> text = serialize(body);
  wipe_secret(body["password"].get_ref<std::string&>());
  if (!text) co_return std::move(text).error();
  co_return co_await impl_->send_api(HttpMethod::Post, protocol::LOGIN_PATH, nullptr, std::move(text).value());
}

asio::awaitable<Result<Json>> ApiClient::me() {
  co_return co_await request(HttpMethod::Get, std::string(protocol::ME_PATH));
}

asio::awaitable<Result<std::vector<protocol::ChatItem>>> ApiClient::chats() {
  Result<Json> answer = co_await request(HttpMethod::Get, std::string(protocol::CHATS_PATH));
  if (!answer) co_return std::move(answer).error();
  co_return protocol::read_chat_list(*answer);
}

asio::awaitable<Result<std::vector<protocol::Message>>> ApiClient::messages(std::string chat_id, std::uint32_t limit) {
  std::string path = chat_path(protocol::CHAT_MESSAGES_PATH, chat_id) + "?limit=" + std::to_string(limit);
  Result<Json> answer = co_await request(HttpMethod::Get, std::move(path));
  if (!answer) co_return std::move(answer).error();
  co_return protocol::read_message_list(*answer);
}

asio::awaitable<Result<std::vector<protocol::Member>>> ApiClient::members(std::string chat_id) {
  Result<Json> answer = co_await request(HttpMethod::Get, chat_path(protocol::CHAT_MEMBERS_PATH, chat_id));
  if (!answer) co_return std::move(answer).error();
  co_return protocol::read_member_list(*answer);
}

asio::awaitable<Result<std::optional<protocol::Message>>> ApiClient::send_message(std::string chat_id,
                                                                                 std::string text) {
  Json body = Json::object();
  body["text"] = std::move(text);
  Result<Json> answer = co_await request(HttpMethod::Post, chat_path(protocol::CHAT_MESSAGES_PATH, chat_id),
                                         std::move(body));
  if (!answer) co_return std::move(answer).error();
  if (json_member(*answer, "id") == nullptr) co_return std::optional<protocol::Message>{};
  co_return std::optional<protocol::Message>(protocol::read_message(*answer));
}

asio::awaitable<Status> ApiClient::mark_read(std::string chat_id) {
  Result<Json> answer = co_await request(HttpMethod::Post, chat_path(protocol::CHAT_READ_PATH, chat_id), Json::object());
  if (!answer) co_return std::move(answer).error();
  co_return Status{};
}

}  // namespace kc
