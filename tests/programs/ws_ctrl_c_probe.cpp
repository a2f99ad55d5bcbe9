// Starts the realtime channel with the server URL and token given as arguments,
// installs the Ctrl+C watcher and then waits in console prompts until the input ends.
#include <string>

#include "main/entry.hpp"
#include "tui/terminal.hpp"
#include "ws/ctrl_c_watcher.hpp"
#include "ws/realtime_channel.hpp"

int main(int argc, char** argv) {
  const std::string server_url = argc > 1 ? argv[1] : "";
  const std::string token = argc > 2 ? argv[2] : "";
  kc::run_entry([server_url, token](const kc::Runtime& runtime) -> boost::asio::awaitable<kc::Status> {
    auto created = kc::RealtimeChannel::create(runtime.background);
    created.channel->start(server_url, token);
    kc::spawn_ctrl_c_watcher(runtime.background, created.channel, [] { kc::end_process(0); });
    while (!kc::input_ended()) (void)kc::prompt_line("> ");
    co_return kc::Status{};
  });
}
