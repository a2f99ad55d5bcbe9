/*
 * Measures the figures of each layout in turn and prints them as rows. Bench::run sets the current
 * layout, then takes up to two deployments through seeding, start, logins, measuring and stop: one
 * for the crowd's figures, one for throughput. The measuring steps hand finished rows and
 * comparison lines to the Bench, which keeps them to the end, so standard output has a fixed order
 * while progress goes to standard error. An error returned by a step ends the run; the rows
 * gathered before it are still printed, and the exit code is 1.
 */
#include "server_bench.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <sstream>
#include <thread>

#include "clients.hpp"
#include "deployment.hpp"
#include "rows.hpp"
#include "storage.hpp"

namespace kc::bench {

using namespace std::chrono_literals;

namespace {

// Figure names without their layout's prefix (deployment.hpp).
constexpr const char* POST_TO_EVENT = "post-to-event";
constexpr const char* ACKNOWLEDGED = "acknowledged";
constexpr const char* FAN_OUT = "fan-out";
constexpr const char* IDLE_MEMORY = "idle-memory";
constexpr const char* LOGINS = "logins";
}  // namespace

// Each entry must equal a layout's prefix plus one of the figure constants above. The order here
// is the order of the printed rows, and main checks --only against this list.
const std::vector<std::string_view> SERVER_FIGURES = {
    "server.post-to-event",            "server.acknowledged",            "server.fan-out",
    "server.idle-memory",              "server.logins",                  "server.postgresql.post-to-event",
    "server.postgresql.acknowledged",  "server.postgresql.fan-out",      "server.postgresql.idle-memory",
    "server.postgresql.logins",        "server.cluster.post-to-event",   "server.cluster.acknowledged",
    "server.cluster.fan-out",          "server.cluster.idle-memory",     "server.cluster.logins"};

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
  int costly_logins;        // logins, per run
};

// The values follow the order of the fields in Sizes. With 5 runs of 15 rounds a full run times 75
// fan-out rounds; a quick one times 3.
constexpr Sizes FULL{5, 400, 1000, 15, 100, 500ms, 2000ms, 24};
constexpr Sizes QUICK{1, 20, 10, 3, 10, 50ms, 200ms, 2};

// Also the number of clients that log in at the same time, so there is one costly user for each
// client.
constexpr int COSTLY_USERS = 4;

// Progress goes to standard error, so standard output holds nothing but result lines; std::endl
// flushes, so each note shows while the run goes on.
void note(const std::string& text) { std::cerr << "kc_server_bench: " << text << std::endl; }

std::string thousands(long value) {
  std::string digits = std::to_string(value);
  // Works from the right so that positions still to come do not shift: 1234567 has 7 digits, gets
  // a comma at 4, then at 1, and becomes 1,234,567. With three digits or fewer the loop does not
  // run.
  for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3) digits.insert(static_cast<std::size_t>(at), ",");
  return digits;
}

std::string numbered(const std::string& prefix, int i, int width) {
  std::string digits = std::to_string(i);
  // Pads with zeros to the width: "member", 7 and 4 give member0007. The max keeps the count of
  // zeros from going negative when the number is longer than the width, and such a number is kept
  // whole.
  return prefix + std::string(static_cast<std::size_t>(std::max(0, width - static_cast<int>(digits.size()))), '0') +
         digits;
}

class Bench {
 public:
  // Rows are kept and printed in the order of FIGURES at the end, also after a failure.
  void print(Row row) { rows_.push_back(std::move(row)); }
  void print_rows() {
    // A row's rank is its position in FIGURES; a name not found there gets the list's size and so
    // sorts last.
    auto rank = [](const Row& row) { return std::find(FIGURES.begin(), FIGURES.end(), row.name) - FIGURES.begin(); };
    // The sort is stable, so rows of equal rank keep the order in which they were added.
    std::stable_sort(rows_.begin(), rows_.end(), [&](const Row& a, const Row& b) { return rank(a) < rank(b); });
    for (const auto& row : rows_) print_row(row);
    for (const auto& line : peer_lines_) std::cout << line << '\n';
    std::cout.flush();
  }

  // The same figure in the comparison with other servers: PEER, key, server, number, text.
  void print_peer(const char* key, double number, const std::string& text) {
    // The layout's label is taken now, not when the line is printed, so this must be called while
    // layout_ is still the one measured. The number has three decimals for programs to read; the
    // text is the same result for people.
    peer_lines_.push_back(std::string("PEER\t") + key + "\t" + peer_label(layout_) + "\t" + fixed(number, 3) + "\t" +
                          text);
  }

  // A row of the layout being measured; only the single SQLite server is held to a target.
  void print_figure(const char* figure, const std::string& text, std::string value, std::string anchor,
                    std::string ratio, const std::string& target, bool met) {
    // A target of "report" means the figure is shown without a verdict, and `met` is then ignored.
    // The other layouts always get "report", whatever target the caller names.
    const bool judged = layout_ == Layout::Sqlite && target != "report";
    print({name(figure), layout_text(layout_) + ": " + text, std::move(value), std::move(anchor), std::move(ratio),
           layout_ == Layout::Sqlite ? target : "report", judged ? verdict(met) : "report"});
  }

  // Only a reference to the options is kept, so they must outlive the Bench; the sizes are copied.
  explicit Bench(const BenchOptions& options) : options_(options), sizes_(options.quick ? QUICK : FULL) {}

  // A figure of the layout being measured, by its name without the prefix.
  std::string name(const char* figure) const { return figure_prefix(layout_) + figure; }
  // The answer depends on layout_, because the name it looks up carries that layout's prefix.
  bool wanted(const char* figure) const { return options_.only.wants(name(figure)); }

  Status run() {
    // Has to come before any server starts, since a child process inherits the limit in force at
    // its start. Each socket of the crowd takes a file descriptor on both sides.
    long files = support::raise_file_limit();
    note("open-file limit " + std::to_string(files) + " (raised to the hard limit; the servers inherit it)");
    std::vector<Layout> layouts = {Layout::Sqlite};
    if (options_.postgresql) {
      if (auto why = postgresql_unavailable()) {
        // Where PostgreSQL is required its absence fails the run before anything is measured;
        // elsewhere those layouts are left out with a note and the SQLite figures go on.
        if (support::postgres_required()) return fail(Fault::Unavailable, "PostgreSQL figures: " + *why);
        note("no PostgreSQL figures: " + *why);
      } else {
        layouts.insert(layouts.end(), {Layout::Postgresql, Layout::Cluster});
      }
    }
    for (Layout layout : layouts) {
      // Set before the calls to wanted and the measuring below, which all read it for names,
      // labels and targets.
      layout_ = layout;
      // Seeding and logging in a crowd is slow, so the deployment is made only when at least one
      // of its four figures is wanted.
      if (wanted(POST_TO_EVENT) || wanted(FAN_OUT) || wanted(IDLE_MEMORY) || wanted(LOGINS)) {
        if (auto done = crowd_server(); !done) return done;
      }
      if (wanted(ACKNOWLEDGED)) {
        if (auto done = throughput_server(); !done) return done;
      }
    }
    return Status{};
  }

 private:
  // POST → event, fan-out, idle memory and logins share one deployment: a group of `crowd` users, a
  // direct chat, and a few users whose hashes have the production cost.
  Status crowd_server() {
    auto deployment = Deployment::prepare(layout_, "crowd");
    if (!deployment) return deployment.error();
    SeedPlan plan;
    std::vector<std::string> names;
    // A full run gives member0000 to member0999, a quick one member0000 to member0009.
    for (int i = 0; i < sizes_.crowd; ++i) names.push_back(numbered("member", i, 4));
    for (const auto& name : names) plan.users.push_back({name});
    std::vector<std::string> costly;
    for (int i = 0; i < COSTLY_USERS; ++i) costly.push_back(numbered("costly", i, 1));
    for (const auto& name : costly) plan.users.push_back({name, true});
    plan.groups = {names};
    // The first two members share the direct chat; post_to_event uses accounts[0] as sender and
    // accounts[1] as receiver, so these indexes belong together.
    plan.directs = {{names[0], names[1]}};
    note(layout_text(layout_) + ": seeding " + std::to_string(plan.users.size()) + " users");
    auto seeded = (*deployment)->seed(plan);
    if (!seeded) return seeded.error();

    Deployment& servers = **deployment;
    if (auto started = start(servers); !started) return started;
    std::uint16_t port = servers.port();
    // Read before the logins. It also serves as the fan-out's memory baseline should the later
    // reading fail.
    auto before = servers.figures();
    if (!before) return before.error();
    note("listening on port " + std::to_string(port) + ": " + std::to_string(before->threads) + " threads, " +
         fixed(static_cast<double>(before->resident_kib) / 1024, 1) + " MiB resident at start");

    note("logging in " + std::to_string(names.size()) + " users");
    auto started = std::chrono::steady_clock::now();
    // The measurements pick accounts by index, so they rely on the accounts coming back in the
    // order of the names.
    auto accounts = clients_.log_in(port, names, 8);
    if (!accounts) return accounts.error();
    note("logged in in " +
         fixed(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), 2) + " s");

    // Runs before the crowd's sockets open, so the latency is taken without a thousand idle
    // connections, and the request log holds no fan-out POSTs yet.
    if (wanted(POST_TO_EVENT)) {
      if (auto done = post_to_event(servers, *accounts, seeded->direct_ids[0]); !done) return done;
    }
    if (wanted(FAN_OUT) || wanted(IDLE_MEMORY)) {
      if (auto done = fan_out(servers, *accounts, seeded->group_ids[0], before->resident_kib); !done) return done;
    }
    if (wanted(LOGINS)) {
      if (auto done = logins(port, costly); !done) return done;
    }
    // An unclean end counts as a failure of the run, even though the figures are already stored.
    // The early returns above leave the servers to the Deployment's destructor.
    return servers.stop();
  }

  Status post_to_event(const Deployment& servers, const std::vector<Account>& accounts, const std::string& chat_id) {
    const std::uint16_t port = servers.port();
    Sender sender{accounts[0], chat_id};
    const Account& receiver = accounts[1];
    // The first messages warm both sides up and tell the event's size.
    auto warm = clients_.post_to_event(port, sender, receiver, 20);
    if (!warm) return warm.error();
    // The echo below uses frames of this size, so that both sides of the ratio carry the same
    // number of bytes.
    std::size_t frame_bytes = warm->frame_bytes;
    // The floor: a WebSocket round trip of the event's size plus one commit of one
    // message row in the server's schema and settings. The commit is SQLite's, so
    // only the SQLite server is held to it.
    const bool with_commit = layout_ == Layout::Sqlite;
    std::vector<double> p50, p99, echo_p50, commit_p50;
    // Each run takes the echo, the commits and the real measurement one after the other, so a
    // change in the machine's load touches the floor as well as the figure.
    for (int run = 0; run < sizes_.runs; ++run) {
      auto echo = clients_.echo_round_trips(sizes_.latency_samples, frame_bytes);
      if (!echo) return echo.error();
      if (with_commit) {
        auto commits = single_row_commits(static_cast<std::size_t>(sizes_.latency_samples));
        if (!commits) return commits.error();
        commit_p50.push_back(percentile(*commits, 50));
      }
      auto measured = clients_.post_to_event(port, sender, receiver, sizes_.latency_samples);
      if (!measured) return measured.error();
      p50.push_back(percentile(measured->latencies, 50));
      p99.push_back(percentile(measured->latencies, 99));
      echo_p50.push_back(percentile(*echo, 50));
      note("run " + std::to_string(run + 1) + ": POST→event p50 " + fixed(p50.back(), 0) + " µs p99 " +
           fixed(p99.back(), 0) + " µs; echo p50 " + fixed(echo_p50.back(), 0) + " µs" +
           (with_commit ? "; one-row commit p50 " + fixed(commit_p50.back(), 0) + " µs" : std::string()));
    }
    // The median of the runs' percentiles, not a percentile over all samples together, so one
    // disturbed run out of five does not decide the result.
    const std::string value = "p50 " + fixed(median(p50), 0) + " µs, p99 " + fixed(median(p99), 0) + " µs";
    // Which side the time is on: the server's own, first byte read to last byte
    // written, from its request log (written once it is idle).
    std::this_thread::sleep_for(200ms);
    // Asks for as many entries as one run has, so these are times from the end of the log. There
    // can be fewer, because only part of the log is kept and a cluster gives the first server's
    // log alone; the note therefore states how many were found.
    std::vector<double> own = post_times(servers.log(), static_cast<std::size_t>(sizes_.latency_samples));
    if (!own.empty()) {
      note("the server's own time for those POSTs (its log, the last " + std::to_string(own.size()) + "): p50 " +
           fixed(percentile(own, 50), 0) + " µs, p99 " + fixed(percentile(own, 99), 0) + " µs");
    }
    const std::string text = "POST of a message → \"message.new\" on another client's WebSocket, p50 and p99";
    const std::string echo_text =
        "WebSocket echo of " + std::to_string(frame_bytes) + " B p50 " + fixed(median(echo_p50), 0) + " µs";
    print_peer("one-to-one", median(p50), value);
    // Without a comparable commit the ratio is to the echo alone, and there is no target.
    if (!with_commit) {
      print_figure(POST_TO_EVENT, text, value, echo_text, fixed(median(p50) / median(echo_p50), 1) + "× (p50)",
                   "report", true);
      return Status{};
    }
    // With an echo of 50 µs and a commit of 100 µs the floor is 150 µs: a p50 of 210 µs gives
    // 1.40× and meets the target, 240 µs gives 1.60× and does not. The verdict uses the unrounded
    // ratio, so 1.504 prints as 1.50× and still misses.
    const double floor = median(echo_p50) + median(commit_p50);
    const double ratio = median(p50) / floor;
    print_figure(POST_TO_EVENT, text, value,
                 echo_text + " + one-row SQLite commit p50 " + fixed(median(commit_p50), 0) + " µs = " +
                     fixed(floor, 0) + " µs",
                 fixed(ratio, 2) + "× (p50)", "p50 ≤ 1.5×", ratio <= 1.5);
    return Status{};
  }

  // Microseconds of the last `count` answered POSTs of messages in a server's log.
  static std::vector<double> post_times(const std::string& log, std::size_t count) {
    // The number after the status is taken as milliseconds: " 201 1.25" yields 1250 µs. Lines with
    // another status are passed over, so refused POSTs do not count.
    const std::string marker = " 201 ";
    std::vector<double> times;
    std::size_t at = 0;
    while ((at = log.find(" POST /api/v1/chats/", at)) != std::string::npos) {
      const std::size_t end = log.find('\n', at);
      const std::string line = log.substr(at, end == std::string::npos ? std::string::npos : end - at);
      // The search goes on from the line's end. A last line without a newline moves it to the end
      // of the log, where the next find fails and the loop stops.
      at = end == std::string::npos ? log.size() : end;
      const std::size_t status = line.find(marker);
      if (status != std::string::npos) times.push_back(std::strtod(line.c_str() + status + marker.size(), nullptr) * 1000);
    }
    // The log runs from old to new, so dropping from the front keeps the latest entries.
    if (times.size() > count) times.erase(times.begin(), times.end() - static_cast<std::ptrdiff_t>(count));
    return times;
  }

  Result<std::vector<double>> single_row_commits(std::size_t count) const {
    auto floor_dir = ScratchDir::make("commits");
    if (!floor_dir) return floor_dir.error();
    // The qualified name is needed: inside the class the plain one would find this method, not the
    // storage function.
    return kc::bench::single_row_commits(floor_dir->path(), count);
  }

  Status fan_out(Deployment& servers, const std::vector<Account>& accounts, const std::string& group_id,
                 long start_kib) {
    // The baseline: the server with its users logged in, before any socket opens.
    if (auto idle = servers.figures()) start_kib = idle->resident_kib;
    note("opening " + std::to_string(accounts.size()) + " WebSockets");
    // The crowd is needed for both figures, so it opens even when only one of them is wanted.
    if (auto opened = clients_.open_crowd(servers.port(), accounts, 50); !opened) return opened;
    // The server finishes each socket's set-up just after its handshake answer;
    // resident memory is then sampled a few times and the median taken.
    std::vector<double> resident;
    for (int sample = 0; sample < 3; ++sample) {
      std::this_thread::sleep_for(100ms);
      auto status = servers.figures();
      if (!status) return status.error();
      resident.push_back(static_cast<double>(status->resident_kib) / 1024);
    }
    double idle_mib = median(resident);
    std::string crowd = thousands(static_cast<long>(accounts.size()));
    if (wanted(IDLE_MEMORY)) {
      // 30 MiB with the sockets, 20480 KiB before them and 1000 accounts give (30720 - 20480) /
      // 1000 = 10.24, printed as 10.2 KiB. For a cluster both readings are sums over its two
      // servers. The target further down is for the total, not for this share.
      double per_socket_kib = (idle_mib * 1024 - static_cast<double>(start_kib)) / static_cast<double>(accounts.size());
      note("resident: " + fixed(static_cast<double>(start_kib) / 1024, 1) + " MiB before the sockets, " + fixed(idle_mib, 1) +
           " MiB with the sockets: " + fixed(per_socket_kib, 1) + " KiB a socket");
      print_figure(IDLE_MEMORY,
                   "resident memory with " + crowd + " idle authenticated WebSocket connections" +
                       (servers.servers() > 1 ? ", all servers added up" : ""),
                   fixed(idle_mib, 1) + " MiB (" + fixed(per_socket_kib, 1) + " KiB a connection above the server before them)",
                   "-", "-", "≤ 40 MiB", idle_mib <= 40);
      print_peer("idle-memory", per_socket_kib,
                 fixed(per_socket_kib, 1) + " KiB a connection (" + fixed(idle_mib, 1) + " MiB in all, " +
                     fixed(static_cast<double>(start_kib) / 1024, 1) + " MiB before them)");
    }
    if (wanted(FAN_OUT)) {
      Sender sender{accounts[0], group_id};
      // Two rounds whose times are thrown away, so that first-use costs do not enter the figure.
      auto warm = clients_.fan_out(servers.port(), sender, 2);
      if (!warm) return warm.error();
      // All runs' rounds are made in one call, and the median is taken over every round, not first
      // within each run.
      auto rounds = clients_.fan_out(servers.port(), sender, sizes_.fan_out_rounds * sizes_.runs);
      if (!rounds) return rounds.error();
      std::vector<double> ms;
      for (double us : *rounds) ms.push_back(us / 1000);
      double typical = median(ms);
      double slowest = *std::max_element(ms.begin(), ms.end());
      // One less than the accounts, because the sender's own sockets are not waited for.
      note("fan-out to " + std::to_string(accounts.size() - 1) + " sockets over " + std::to_string(ms.size()) +
           " rounds: median " + fixed(typical, 2) + " ms, fastest " + fixed(*std::min_element(ms.begin(), ms.end()), 2) +
           " ms, slowest " + fixed(slowest, 2) + " ms");
      auto after = servers.figures();
      // For information only, so a failed reading here is passed over and does not end the run.
      if (after) note("resident after the fan-out: " + fixed(static_cast<double>(after->resident_kib) / 1024, 1) + " MiB");
      print_peer("group", typical,
                 fixed(typical, 2) + " ms (median of " + std::to_string(ms.size()) + ", slowest " + fixed(slowest, 2) +
                     " ms)");
      print_figure(FAN_OUT,
                   "one message to a " + crowd + "-member group with " + crowd +
                       " live connections: time until the last delivery",
                   fixed(typical, 2) + " ms (median of " + std::to_string(ms.size()) + ", slowest " +
                       fixed(slowest, 2) + " ms)",
                   "-", "-", "≤ 20 ms", typical <= 20);
    }
    // The same Clients object serves all layouts, so the crowd is closed here, before the logins
    // are timed and the servers stop.
    clients_.close_crowd();
    return Status{};
  }

  Status logins(std::uint16_t port, const std::vector<std::string>& costly) {
    std::vector<double> rates;
    for (int run = 0; run < sizes_.runs; ++run) {
      // Four clients at a time, one costly user each; a full run makes 24 logins, so each user
      // logs in more than once.
      auto rate = clients_.login_rate(port, costly, COSTLY_USERS, sizes_.costly_logins);
      if (!rate) return rate.error();
      rates.push_back(*rate);
      note("run " + std::to_string(run + 1) + ": " + fixed(*rate, 1) + " logins/s");
    }
    // The standard lets this be 0 when the number of cores cannot be told, and the row would then
    // say 0.
    unsigned cores = std::thread::hardware_concurrency();
    print_figure(LOGINS, "logins per second on " + std::to_string(cores) + " cores, " + password_cost_text(),
                 fixed(median(rates), 1) + " logins/s", "-", "-", "report", true);
    print_peer("logins", median(rates), fixed(median(rates), 1) + " logins/s, " + password_cost_text());
    return Status{};
  }

  // Acknowledged messages on a deployment of their own: every sender has a direct chat with one peer.
  Status throughput_server() {
    auto deployment = Deployment::prepare(layout_, "senders");
    if (!deployment) return deployment.error();
    SeedPlan plan;
    std::vector<std::string> names;
    for (int i = 0; i < sizes_.senders; ++i) names.push_back(numbered("sender", i, 3));
    for (const auto& name : names) plan.users.push_back({name});
    // Seeded as the other end of every chat but never logged in, since only the senders post.
    plan.users.push_back({"peer"});
    for (const auto& name : names) plan.directs.emplace_back(name, "peer");
    auto seeded = (*deployment)->seed(plan);
    if (!seeded) return seeded.error();
    Deployment& servers = **deployment;
    if (auto started = start(servers); !started) return started;
    auto accounts = clients_.log_in(servers.port(), names, 8);
    if (!accounts) return accounts.error();
    std::vector<Sender> senders;
    // Chat i was planned for name i, so account, chat and name are joined by the same index; a
    // change to the order of plan.directs would give senders chats that are not theirs.
    for (std::size_t i = 0; i < names.size(); ++i) senders.push_back({(*accounts)[i], seeded->direct_ids[i]});

    std::vector<double> rates;
    for (int run = 0; run < sizes_.runs; ++run) {
      // The warm-up is repeated in each run, and messages acknowledged during it are not counted.
      auto rate = clients_.acknowledged_rate(servers.port(), senders, sizes_.warm_up, sizes_.window);
      if (!rate) return rate.error();
      rates.push_back(*rate);
      note("run " + std::to_string(run + 1) + ": " + fixed(*rate, 0) + " messages/s acknowledged");
    }
    // The median is rounded to a whole number before the commas go in: 1234.6 becomes 1,235.
    const std::string value = thousands(std::lround(median(rates))) + " messages/s";
    print_figure(ACKNOWLEDGED,
                 "messages acknowledged per second, " + std::to_string(senders.size()) +
                     " concurrent senders, each acknowledged after its commit",
                 value, "-", "-", "report", true);
    print_peer("acknowledged", median(rates), value + ", each 201 after its commit");
    return servers.stop();
  }

  // The figures measure the servers' own capacity from one loopback address and a
  // few users: the limits meant for abuse are lifted.
  Status start(Deployment& servers) const {
    // The whole crowd connects from one address, so a limit per source would otherwise count all
    // its sockets together. A cluster's servers get their proxy option from Deployment::start in
    // addition to these.
    return servers.start(options_.server,
                         {"--send-rate", "0", "--max-connections-per-source", "1000000", "--password-queue", "100000"});
  }

  const BenchOptions& options_;
  Sizes sizes_;
  // The layout being measured. Rows, peer lines and wanted all read it, so only run changes it,
  // between deployments.
  Layout layout_ = Layout::Sqlite;
  Clients clients_;
  // Filled while measuring and written out only by print_rows.
  std::vector<Row> rows_;
  std::vector<std::string> peer_lines_;
};

}  // namespace

int run_server_bench(const BenchOptions& options) {
  Bench bench(options);
  auto done = bench.run();
  // Comes before the error check, so that what was measured before a failure is not lost.
  bench.print_rows();
  if (!done) {
    note("failed: " + done.error().message);
    // Means a figure could not be measured; a missed target shows only in its row and leaves the
    // exit code at 0.
    return 1;
  }
  return 0;
}

}  // namespace kc::bench
