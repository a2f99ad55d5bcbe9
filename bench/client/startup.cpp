// Start-up and footprint of the client as a person starts it, against curl.
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "figures.hpp"
#include "main/chat_phase.hpp"
#include "rows.hpp"
#include "support/child_process.hpp"

namespace kc::bench {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// These must match what the client prints, trailing space included, because they are the texts
// waited for on its output. If the client's wording changes, the wait runs out and the run ends
// with an exception.
constexpr std::string_view kLoginPrompt = "логин: ";
constexpr std::string_view kChatListPrompt = "открыть чат: ";
constexpr std::string_view kChatPrompt = "введите текст: ";
constexpr milliseconds kPromptLimit{15'000};

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Standard input a pipe kept open (the client then reads it as bytes), standard
// output read until an expected text, standard error discarded.
Launch client_launch(const Setup& setup, const std::string& data_dir) {
  Launch launch;
  launch.argv = {setup.client};
  // The data directory decides which prompt comes up: startup_figures passes an empty one to reach
  // the login prompt and the saved session's one to reach the chat list.
  launch.env = {{"MESSENGER_SERVER_URL", setup.server_url}, {"MESSENGER_DATA_DIR", data_dir}};
  launch.pipe_input = true;
  launch.errors = support::Sink::Discard;
  return launch;
}

std::unique_ptr<support::ChildProcess> start(const Launch& launch) {
  auto child = support::ChildProcess::start(launch);
  if (!child) throw std::runtime_error(child.error().message);
  return std::move(*child);
}

// Exec until `prompt` shows on standard output, in milliseconds.
double time_to_prompt(const Launch& launch, std::string_view prompt) {
  // Read before the launch, so creating the process counts as part of the figure.
  const auto start_time = Clock::now();
  auto child = start(launch);
  if (!child->wait_for_output(prompt, kPromptLimit)) {
    throw std::runtime_error("the client never showed \"" + std::string(prompt) + "\"; it printed:\n" +
                             child->output());
  }
  // The time is taken while the child still exists, so its teardown is not counted.
  return ms_since(start_time);
}

// Covers the process from launch to exit. A non-zero code throws, so a curl that could not connect
// ends the run instead of adding a misleadingly short time to the median.
double time_to_exit(const Launch& launch) {
  const auto start_time = Clock::now();
  if (int code = run_to_exit(launch); code != 0) {
    throw std::runtime_error(launch.argv[0] + " ended with code " + std::to_string(code));
  }
  return ms_since(start_time);
}

std::string fresh_dir() {
  // mkdtemp replaces the six X's in place, which is why the pattern is a mutable string and is
  // itself returned. Removing the directory is left to the caller.
  std::string pattern = (std::filesystem::temp_directory_path() / "kc-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
  return pattern;
}

std::string mib(long kib) { return fixed(static_cast<double>(kib) / 1024.0, 1) + " MiB"; }

}  // namespace

void startup_figures(const Setup& setup) {
  const int runs = setup.quick ? 1 : 15;
  const std::string empty_dir = fresh_dir();
  const Launch client_login = client_launch(setup, empty_dir);
  const Launch client_chats = client_launch(setup, setup.session_dir);
  const Launch curl_health = quiet({setup.curl, "-s", setup.server_url + "/health"});
  const std::string bearer = "Authorization: Bearer " + setup.access_token;
  // What the client asks before its chat list: health, who am I, the chats.
  const Launch curl_chats = quiet({setup.curl, "-s", "-H", bearer, setup.server_url + "/health",
                                   setup.server_url + "/api/v1/users/me", setup.server_url + "/api/v1/chats"});

  // One unmeasured round brings everything into the page cache.
  time_to_prompt(client_login, kLoginPrompt);
  time_to_exit(curl_health);
  time_to_prompt(client_chats, kChatListPrompt);
  time_to_exit(curl_chats);

  std::vector<double> login, health, chats, curl_same;
  // The four launches take turns within a round, so a slow spell of the machine falls on both
  // sides of each ratio instead of on one.
  for (int i = 0; i < runs; ++i) {
    login.push_back(time_to_prompt(client_login, kLoginPrompt));
    health.push_back(time_to_exit(curl_health));
    // The client's fixed pause is taken off: with 500 ms, a prompt seen after 540 ms counts as 40
    // ms. The row's label spells the 500 ms out as text, so it has to follow the constant by hand.
    chats.push_back(time_to_prompt(client_chats, kChatListPrompt) -
                    std::chrono::duration<double, std::milli>(REALTIME_START_PAUSE).count());
    curl_same.push_back(time_to_exit(curl_chats));
  }
  std::filesystem::remove_all(empty_dir);

  // The verdict uses the unrounded ratio: medians of 7.04 ms and 10 ms give 0.704, printed as
  // 0.70× and still missed. The limit stands both in the target text and in the comparison, so
  // change the two together.
  const double r1 = median(login) / median(health);
  print_row({"startup.login-prompt", "exec → login prompt (local server)", fixed(median(login), 1) + " ms",
             "curl -s /health " + fixed(median(health), 1) + " ms", ratio_text(r1), "≤ 0.7×", verdict(r1 <= 0.7)});
  const double r2 = median(chats) / median(curl_same);
  print_row({"startup.chat-list", "exec → chat list, saved session, minus the 500 ms pause", fixed(median(chats), 1) + " ms",
             "one curl: health, me, chats " + fixed(median(curl_same), 1) + " ms", ratio_text(r2), "≤ 1.0×",
             verdict(r2 <= 1.0)});
}

void footprint_figures(const Setup& setup) {
  const milliseconds idle = setup.quick ? milliseconds(300) : milliseconds(10'000);
  auto child = start(client_launch(setup, setup.session_dir));
  if (!child->wait_for_output(kChatListPrompt, kPromptLimit)) throw std::runtime_error("no chat list:\n" + child->output());
  // Answers the chat list with entry 1, so the saved session must have at least one chat.
  if (!child->write_input("1\n")) throw std::runtime_error("writing to the client's input failed");
  if (!child->wait_for_output(kChatPrompt, kPromptLimit)) throw std::runtime_error("no chat screen:\n" + child->output());
  // The baseline, taken once start-up and loading are over: 42 ms of CPU here and 45.5 ms after
  // the wait give 3.50 ms for the idle time alone.
  const ProcessFigures at_chat = figures_of(child->pid());
  std::this_thread::sleep_for(idle);  // the idle time being measured
  const ProcessFigures after_idle = figures_of(child->pid());
  (void)child->kill_and_wait();

  const long limit_kib = 8 * 1024;
  print_row({"footprint.memory", "client peak resident memory at the chat screen, 50 messages", mib(at_chat.peak_resident_kib) + ", " +
             std::to_string(at_chat.threads) + " threads", "-", "-", "≤ 8 MiB",
             verdict(at_chat.peak_resident_kib <= limit_kib)});
  const double cpu = after_idle.cpu_ms - at_chat.cpu_ms;
  print_row({"footprint.idle-cpu", "client CPU in " + fixed(idle.count() / 1000.0, 1) + " s idle, live WebSocket",
             fixed(cpu, 2) + " ms", "-", "-", "≤ 10 ms", verdict(cpu <= 10)});

  // strip writes to a copy, leaving the client itself untouched. The size is read before the
  // directory goes, and is shown in decimal megabytes: 3,450,000 bytes give 3.45 MB.
  const std::string stripped = fresh_dir() + "/client";
  if (run_to_exit(quiet({"strip", "-o", stripped, setup.client})) != 0) {
    throw std::runtime_error("strip failed");
  }
  const auto bytes = std::filesystem::file_size(stripped);
  std::filesystem::remove_all(std::filesystem::path(stripped).parent_path());
  print_row({"footprint.size", "client executable, stripped", fixed(static_cast<double>(bytes) / 1e6, 2) + " MB", "-", "-",
             "report", "report"});
}

}  // namespace kc::bench
