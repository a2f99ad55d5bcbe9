// kc_client_bench: the client's figures against a running local server with the
// demo data. Prints one ROW line per figure on standard output.
//
//   kc_client_bench --server http://127.0.0.1:PORT --client PATH [--curl PATH] [--server-log PATH] [--quick] [--only NAME]...
//
// --server-log PATH is the server's request log: the server's own time for each
// chat list request is read from it.
// --only NAME measures the figures with that name or name prefix (startup,
// requests, events, footprint, or one figure's full name), e.g. under a profiler;
// a group whose figures are measured together runs whole.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "api/client.hpp"
#include "figures.hpp"
#include "session/session.hpp"
#include "util/json.hpp"

namespace {

namespace asio = boost::asio;

constexpr std::string_view kUser = "olga";
constexpr std::string_view kPassword = "olga-demo";
constexpr int kChatMessages = 50;

// Logs the bench user in, saves the session in a data directory of its own and
// gives the first chat (the one the client lists first) 50 messages.
void prepare(kc::bench::Setup& setup) {
  char dir[] = "/tmp/kc-bench-session-XXXXXX";
  if (::mkdtemp(dir) == nullptr) throw std::runtime_error("mkdtemp");
  setup.session_dir = dir;
  ::setenv("MESSENGER_DATA_DIR", dir, 1);

  asio::io_context io;
  kc::ApiClient client(io.get_executor(), setup.server_url);
  auto steps = [&]() -> asio::awaitable<void> {
    kc::Result<kc::Json> answer = co_await client.login(std::string(kUser), std::string(kPassword));
    if (!answer) throw std::runtime_error("login failed: " + answer.error().text());
    kc::Result<kc::Session> session = kc::session_from_auth_response(setup.server_url, *answer);
    if (!session) throw std::runtime_error("no session in the login answer");
    if (!kc::save_session(*session)) throw std::runtime_error("cannot save the session");
    setup.access_token = session->access_token;
    setup.refresh_token = session->refresh_token;
    client.set_tokens(session->access_token, session->refresh_token);

    kc::Result<std::vector<kc::protocol::ChatItem>> chats = co_await client.chats();
    if (!chats || chats->empty()) throw std::runtime_error("the bench user has no chats");
    const std::string chat_id = chats->front().id();
    for (int i = 1; i <= kChatMessages; ++i) {
      auto sent = co_await client.send_message(chat_id, "сообщение для замера " + std::to_string(i));
      if (!sent) throw std::runtime_error("sending failed: " + sent.error().text());
    }
  };
  asio::co_spawn(io, steps(), [](std::exception_ptr failure) {
    if (failure) std::rethrow_exception(failure);
  });
  io.run();
}

}  // namespace

int main(int argc, char** argv) {
  kc::bench::Setup setup;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::invalid_argument(std::string(arg) + " needs a value");
      return argv[++i];
    };
    try {
      if (arg == "--server") {
        setup.server_url = value();
      } else if (arg == "--client") {
        setup.client = value();
      } else if (arg == "--curl") {
        setup.curl = value();
      } else if (arg == "--server-log") {
        setup.server_log = value();
      } else if (arg == "--quick") {
        setup.quick = true;
      } else if (arg == "--only") {
        setup.only.add(value());
      } else {
        throw std::invalid_argument("unknown argument " + std::string(arg));
      }
    } catch (const std::exception& e) {
      std::fprintf(stderr, "kc_client_bench: %s\n", e.what());
      return 2;
    }
  }
  if (setup.server_url.empty() || setup.client.empty()) {
    std::fprintf(stderr, "usage: kc_client_bench --server URL --client PATH [--curl PATH] [--server-log PATH] [--quick] [--only NAME]...\n");
    return 2;
  }
  std::vector<std::string_view> all;
  for (const auto* group : {&kc::bench::STARTUP_FIGURES, &kc::bench::REQUEST_FIGURES, &kc::bench::EVENT_FIGURES,
                            &kc::bench::FOOTPRINT_FIGURES}) {
    all.insert(all.end(), group->begin(), group->end());
  }
  if (std::string unknown = setup.only.unmatched(all); !unknown.empty()) {
    std::fprintf(stderr, "kc_client_bench: --only %s names no figure\n", unknown.c_str());
    return 2;
  }
  try {
    prepare(setup);
    if (setup.only.wants_any(kc::bench::STARTUP_FIGURES)) kc::bench::startup_figures(setup);
    if (setup.only.wants_any(kc::bench::REQUEST_FIGURES)) kc::bench::request_figures(setup);
    if (setup.only.wants_any(kc::bench::EVENT_FIGURES)) kc::bench::event_figures(setup);
    if (setup.only.wants_any(kc::bench::FOOTPRINT_FIGURES)) kc::bench::footprint_figures(setup);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kc_client_bench: %s\n", e.what());
    if (!setup.session_dir.empty()) std::filesystem::remove_all(setup.session_dir);
    return 1;
  }
  std::filesystem::remove_all(setup.session_dir);
  return 0;
}
