#include "server_bench.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <optional>
#include <sstream>
#include <thread>

#include "clients.hpp"
#include "rows.hpp"
#include "storage.hpp"
#include "support/server_process.hpp"

namespace kc::bench {

using namespace std::chrono_literals;

namespace {

constexpr const char* POST_TO_EVENT = "server.post-to-event";
constexpr const char* ACKNOWLEDGED = "server.acknowledged";
constexpr const char* FAN_OUT = "server.fan-out";
constexpr const char* IDLE_MEMORY = "server.idle-memory";
constexpr const char* LOGINS = "server.logins";
}  // namespace

const std::vector<std::string_view> SERVER_FIGURES = {POST_TO_EVENT, ACKNOWLEDGED, FAN_OUT, IDLE_MEMORY, LOGINS};

namespace {
const std::vector<std::string_view>& FIGURES = SERVER_FIGURES;

// How much of each figure a run measures.
struct Sizes {
  int runs;                 // each figure is the median of this many runs
  int latency_samples;      // per run, of POST → event and its echo floor
  int crowd;                // group members, each with a live socket (fan-out, idle memory)
  int fan_out_rounds;       // of the fan-out
  int senders;              // acknowledged messages
  std::chrono::milliseconds warm_up;
  std::chrono::milliseconds window;
  std::size_t floor_rows;   // per run of the storage floor
  int costly_logins;        // logins, per run
};

constexpr Sizes FULL{5, 400, 1000, 15, 100, 500ms, 2000ms, 50000, 24};
constexpr Sizes QUICK{1, 20, 10, 3, 10, 50ms, 200ms, 2000, 2};

constexpr std::size_t FLOOR_ROWS_PER_TRANSACTION = 100;

using support::ServerProcess;
constexpr int COSTLY_USERS = 4;

void note(const std::string& text) { std::cerr << "kc_server_bench: " << text << std::endl; }

std::string thousands(long value) {
  std::string digits = std::to_string(value);
  for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3) digits.insert(static_cast<std::size_t>(at), ",");
  return digits;
}

std::string numbered(const std::string& prefix, int i, int width) {
  std::string digits = std::to_string(i);
  return prefix + std::string(static_cast<std::size_t>(std::max(0, width - static_cast<int>(digits.size()))), '0') +
         digits;
}

class Bench {
 public:
  // Rows are kept and printed in the order of FIGURES at the end, also after a failure.
  void print(Row row) { rows_.push_back(std::move(row)); }
  void print_rows() {
    auto rank = [](const Row& row) { return std::find(FIGURES.begin(), FIGURES.end(), row.name) - FIGURES.begin(); };
    std::stable_sort(rows_.begin(), rows_.end(), [&](const Row& a, const Row& b) { return rank(a) < rank(b); });
    for (const auto& row : rows_) print_row(row);
  }

  explicit Bench(const BenchOptions& options) : options_(options), sizes_(options.quick ? QUICK : FULL) {}

  bool wanted(std::string_view figure) const { return options_.only.wants(figure); }

  Status run() {
    long files = support::raise_file_limit();
    note("open-file limit " + std::to_string(files) + " (raised to the hard limit; the servers inherit it)");
    if (wanted(POST_TO_EVENT) || wanted(FAN_OUT) || wanted(IDLE_MEMORY) || wanted(LOGINS)) {
      if (auto done = crowd_server(); !done) return done;
    }
    if (wanted(ACKNOWLEDGED)) {
      if (auto done = throughput_server(); !done) return done;
    }
    return Status{};
  }

 private:
  // POST → event, fan-out, idle memory and logins share one server: a group of `crowd` users, a
  // direct chat, and a few users whose hashes have the production cost.
  Status crowd_server() {
    auto dir = ScratchDir::make("crowd");
    if (!dir) return dir.error();
    SeedPlan plan;
    std::vector<std::string> names;
    for (int i = 0; i < sizes_.crowd; ++i) names.push_back(numbered("member", i, 4));
    for (const auto& name : names) plan.users.push_back({name});
    std::vector<std::string> costly;
    for (int i = 0; i < COSTLY_USERS; ++i) costly.push_back(numbered("costly", i, 1));
    for (const auto& name : costly) plan.users.push_back({name, true});
    plan.groups = {names};
    plan.directs = {{names[0], names[1]}};
    note("seeding " + std::to_string(plan.users.size()) + " users");
    auto seeded = seed(dir->path(), plan);
    if (!seeded) return seeded.error();

    auto server = start_server(dir->path());
    if (!server) return server.error();
    std::uint16_t port = (*server)->port();
    auto before = status_of(**server);
    if (!before) return before.error();
    note("server on port " + std::to_string(port) + ": " + std::to_string(before->threads) + " threads, " +
         fixed(static_cast<double>(before->resident_kib) / 1024, 1) + " MiB resident at start");

    note("logging in " + std::to_string(names.size()) + " users");
    auto started = std::chrono::steady_clock::now();
    auto accounts = clients_.log_in(port, names, 8);
    if (!accounts) return accounts.error();
    note("logged in in " +
         fixed(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), 2) + " s");

    if (wanted(POST_TO_EVENT)) {
      if (auto done = post_to_event(port, *accounts, seeded->direct_ids[0]); !done) return done;
    }
    if (wanted(FAN_OUT) || wanted(IDLE_MEMORY)) {
      if (auto done = fan_out(**server, *accounts, seeded->group_ids[0], before->resident_kib); !done) return done;
    }
    if (wanted(LOGINS)) {
      if (auto done = logins(port, costly); !done) return done;
    }
    return stopped(**server);
  }

  Status post_to_event(std::uint16_t port, const std::vector<Account>& accounts, const std::string& chat_id) {
    Sender sender{accounts[0], chat_id};
    const Account& receiver = accounts[1];
    // The first messages warm both sides up and tell the event's size.
    auto warm = clients_.post_to_event(port, sender, receiver, 20);
    if (!warm) return warm.error();
    std::size_t frame_bytes = warm->frame_bytes;
    std::vector<double> p50, p99, echo_p50, echo_p99;
    for (int run = 0; run < sizes_.runs; ++run) {
      auto echo = clients_.echo_round_trips(sizes_.latency_samples, frame_bytes);
      if (!echo) return echo.error();
      auto measured = clients_.post_to_event(port, sender, receiver, sizes_.latency_samples);
      if (!measured) return measured.error();
      p50.push_back(percentile(measured->latencies, 50));
      p99.push_back(percentile(measured->latencies, 99));
      echo_p50.push_back(percentile(*echo, 50));
      echo_p99.push_back(percentile(*echo, 99));
      note("run " + std::to_string(run + 1) + ": POST→event p50 " + fixed(p50.back(), 0) + " µs p99 " +
           fixed(p99.back(), 0) + " µs; echo p50 " + fixed(echo_p50.back(), 0) + " µs p99 " +
           fixed(echo_p99.back(), 0) + " µs");
    }
    double ratio = median(p50) / median(echo_p50);
    print({POST_TO_EVENT, "server: POST of a message → \"message.new\" on another client's WebSocket, p50 and p99",
           "p50 " + fixed(median(p50), 0) + " µs, p99 " + fixed(median(p99), 0) + " µs",
           "WebSocket echo of " + std::to_string(frame_bytes) + " B: p50 " + fixed(median(echo_p50), 0) +
               " µs, p99 " + fixed(median(echo_p99), 0) + " µs",
           fixed(ratio, 1) + "× (p50)", "p50 ≤ 4×", ratio <= 4.0 ? "met" : "missed"});
    return Status{};
  }

  Status fan_out(ServerProcess& server, const std::vector<Account>& accounts, const std::string& group_id,
                 long start_kib) {
    note("opening " + std::to_string(accounts.size()) + " WebSockets");
    if (auto opened = clients_.open_crowd(server.port(), accounts, 50); !opened) return opened;
    // The server finishes each socket's set-up just after its handshake answer;
    // resident memory is then sampled a few times and the median taken.
    std::vector<double> resident;
    for (int sample = 0; sample < 3; ++sample) {
      std::this_thread::sleep_for(100ms);
      auto status = status_of(server);
      if (!status) return status.error();
      resident.push_back(static_cast<double>(status->resident_kib) / 1024);
    }
    double idle_mib = median(resident);
    std::string crowd = thousands(static_cast<long>(accounts.size()));
    if (wanted(IDLE_MEMORY)) {
      double per_socket_kib = (idle_mib * 1024 - static_cast<double>(start_kib)) / static_cast<double>(accounts.size());
      note("resident: " + fixed(static_cast<double>(start_kib) / 1024, 1) + " MiB at start, " + fixed(idle_mib, 1) +
           " MiB with the sockets: " + fixed(per_socket_kib, 1) + " KiB a socket");
      print({IDLE_MEMORY, "server: resident memory with " + crowd + " idle authenticated WebSocket connections",
             fixed(idle_mib, 1) + " MiB", "-", "-", "≤ 40 MiB", idle_mib <= 40 ? "met" : "missed"});
    }
    if (wanted(FAN_OUT)) {
      Sender sender{accounts[0], group_id};
      auto warm = clients_.fan_out(server.port(), sender, 2);
      if (!warm) return warm.error();
      auto rounds = clients_.fan_out(server.port(), sender, sizes_.fan_out_rounds * sizes_.runs);
      if (!rounds) return rounds.error();
      std::vector<double> ms;
      for (double us : *rounds) ms.push_back(us / 1000);
      double typical = median(ms);
      note("fan-out to " + std::to_string(accounts.size() - 1) + " sockets over " + std::to_string(ms.size()) +
           " rounds: median " + fixed(typical, 2) + " ms, fastest " + fixed(*std::min_element(ms.begin(), ms.end()), 2) +
           " ms, slowest " + fixed(*std::max_element(ms.begin(), ms.end()), 2) + " ms");
      auto after = status_of(server);
      if (after) note("resident after the fan-out: " + fixed(static_cast<double>(after->resident_kib) / 1024, 1) + " MiB");
      print({FAN_OUT, "server: one message to a " + crowd + "-member group with " + crowd +
                    " live connections: time until the last delivery",
             fixed(typical, 2) + " ms (median of " + std::to_string(ms.size()) + ", slowest " +
                 fixed(*std::max_element(ms.begin(), ms.end()), 2) + " ms)",
             "-", "-", "≤ 20 ms", typical <= 20 ? "met" : "missed"});
    }
    clients_.close_crowd();
    return Status{};
  }

  Status logins(std::uint16_t port, const std::vector<std::string>& costly) {
    std::vector<double> rates;
    for (int run = 0; run < sizes_.runs; ++run) {
      auto rate = clients_.login_rate(port, costly, COSTLY_USERS, sizes_.costly_logins);
      if (!rate) return rate.error();
      rates.push_back(*rate);
      note("run " + std::to_string(run + 1) + ": " + fixed(*rate, 1) + " logins/s");
    }
    unsigned cores = std::thread::hardware_concurrency();
    print({LOGINS, "server: logins per second on " + std::to_string(cores) + " cores, " + password_cost_text(),
           fixed(median(rates), 1) + " logins/s", "-", "-", "report", "report"});
    return Status{};
  }

  // Acknowledged messages on a server of their own: every sender has a direct chat with one peer.
  Status throughput_server() {
    auto dir = ScratchDir::make("senders");
    if (!dir) return dir.error();
    SeedPlan plan;
    std::vector<std::string> names;
    for (int i = 0; i < sizes_.senders; ++i) names.push_back(numbered("sender", i, 3));
    for (const auto& name : names) plan.users.push_back({name});
    plan.users.push_back({"peer"});
    for (const auto& name : names) plan.directs.emplace_back(name, "peer");
    auto seeded = seed(dir->path(), plan);
    if (!seeded) return seeded.error();
    auto server = start_server(dir->path());
    if (!server) return server.error();
    auto accounts = clients_.log_in((*server)->port(), names, 8);
    if (!accounts) return accounts.error();
    std::vector<Sender> senders;
    for (std::size_t i = 0; i < names.size(); ++i) senders.push_back({(*accounts)[i], seeded->direct_ids[i]});

    std::vector<double> rates, floors;
    for (int run = 0; run < sizes_.runs; ++run) {
      auto rate = clients_.acknowledged_rate((*server)->port(), senders, sizes_.warm_up, sizes_.window);
      if (!rate) return rate.error();
      rates.push_back(*rate);
      auto floor_dir = ScratchDir::make("floor");
      if (!floor_dir) return floor_dir.error();
      auto floor = storage_floor(floor_dir->path(), sizes_.floor_rows, FLOOR_ROWS_PER_TRANSACTION);
      if (!floor) return floor.error();
      floors.push_back(*floor);
      note("run " + std::to_string(run + 1) + ": " + fixed(*rate, 0) + " messages/s acknowledged; floor " +
           fixed(*floor, 0) + " rows/s");
    }
    double ratio = median(rates) / median(floors);
    print({ACKNOWLEDGED, "server: messages acknowledged per second, " + std::to_string(senders.size()) +
                  " concurrent senders, each acknowledged after its commit",
           thousands(std::lround(median(rates))) + " messages/s",
           "SQLite floor " + thousands(std::lround(median(floors))) + " rows/s (" +
               std::to_string(FLOOR_ROWS_PER_TRANSACTION) + " rows a transaction)",
           fixed(ratio, 2) + "×", "≥ 0.5×", ratio >= 0.5 ? "met" : "missed"});
    return stopped(**server);
  }

  // The server on a free loopback port. The figures measure its own capacity from
  // one loopback address and a few users: the limits meant for abuse are lifted.
  Result<std::unique_ptr<ServerProcess>> start_server(const std::filesystem::path& data_dir) const {
    support::ServerOptions server;
    server.program = options_.server;
    server.data_dir = data_dir;
    server.extra = {"--send-rate", "0", "--max-connections-per-source", "1000000", "--password-queue", "100000"};
    server.kept_log_bytes = 64 * 1024;  // it writes a line per request
    auto started = ServerProcess::start(server);
    if (!started) return fail(Fault::Unavailable, started.error().message);
    return std::move(*started);
  }

  static Result<support::ProcessFigures> status_of(const ServerProcess& server) {
    auto figures = server.figures();
    if (!figures) return fail(Fault::Unavailable, figures.error().message);
    return *figures;
  }

  static Status stopped(ServerProcess& server) {
    auto stopped = server.stop();
    if (!stopped) return fail(Fault::Unavailable, stopped.error().message);
    return Status{};
  }

  const BenchOptions& options_;
  Sizes sizes_;
  Clients clients_;
  std::vector<Row> rows_;
};

}  // namespace

int run_server_bench(const BenchOptions& options) {
  Bench bench(options);
  auto done = bench.run();
  bench.print_rows();
  if (!done) {
    note("failed: " + done.error().message);
    return 1;
  }
  return 0;
}

}  // namespace kc::bench
