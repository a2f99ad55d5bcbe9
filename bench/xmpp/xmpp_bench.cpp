/*
 * Measures an XMPP server as its client and prints one row per figure. Bench runs everything as
 * coroutines on one io_context driven by one thread, so they share counters and vectors without
 * locks. measure_all optionally registers the users, then times logins, one-to-one messages,
 * acknowledged sending, and last the memory and group fan-out of a connected crowd. in_parallel
 * spreads jobs over a few workers, while detached listen coroutines keep reading sessions and
 * report arrivals through a shared Tally. The first failed part ends the run.
 */
#include "xmpp_bench.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "countdown.hpp"
#include "support/child_process.hpp"
#include "support/statistics.hpp"
#include "xmpp_session.hpp"

namespace kc::bench::xmpp {

namespace {

using namespace std::chrono_literals;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using support::median;
using support::percentile;
using Samples = std::vector<double>;

// Gives the error code as a value of the co_await instead of throwing it.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The sizes of kc_server_bench (bench/server/server_bench.cpp).
struct Sizes {
  int runs;
  int latency_samples;
  int crowd;
  int fan_out_rounds;
  int senders;
  std::chrono::milliseconds warm_up;
  std::chrono::milliseconds window;
  int logins;           // per run
  int login_parallel;
};
// The values are in the order of the fields of Sizes, so adding or moving a field there shifts
// them. crowd must be at least 2: one member sends and another receives.
constexpr Sizes FULL{5, 400, 1000, 15, 100, 500ms, 2000ms, 24, 4};
constexpr Sizes QUICK{1, 20, 10, 3, 10, 50ms, 200ms, 2, 4};

constexpr int LATENCY_WARM_UP = 20;
constexpr int GROUP_WARM_UP_ROUNDS = 2;
constexpr std::size_t LOGIN_PARALLEL = 8;  // logins that set up the figures
constexpr std::size_t CROWD_PARALLEL = 50;
// How long an idle listener waits for its next stanza.
constexpr std::chrono::minutes LISTEN_LIMIT{30};

// Progress goes to stderr, apart from the result rows that print writes to stdout.
void note(const std::string& text) { std::cerr << "kc_xmpp_bench: " << text << std::endl; }

std::string fixed(double value, int digits) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", digits, value);
  return text;
}

// numbered("member", 7, 4) gives member0007. A number wider than width is kept whole: max stops
// the negative difference from becoming a huge unsigned count.
std::string numbered(const std::string& prefix, int i, int width) {
  std::string digits = std::to_string(i);
  return prefix + std::string(static_cast<std::size_t>(std::max(0, width - static_cast<int>(digits.size()))), '0') +
         digits;
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// VmRSS of /proc/PID/status in KiB.
Result<long> resident_kib(long pid) {
  // If the file cannot be opened, the loop does not run and the failure at the end covers that
  // case too.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (!line.starts_with("VmRSS:")) continue;
    std::istringstream fields(line.substr(6));
    long kib = 0;
    if (fields >> kib) return kib;
  }
  return fail(Fault::Unavailable, "no resident memory for process " + std::to_string(pid));
}

using SessionPtr = std::shared_ptr<XmppSession>;

// Counts the group messages that carry the current marker, across all listeners.
struct Tally {
  // Starts at zero with an empty marker, which listen takes as nothing to count; group sets both
  // before each round.
  explicit Tally(const asio::any_io_executor& executor) : arrived(executor, 0) {}
  std::string marker;
  Countdown arrived;
  std::size_t lost = 0;  // listeners whose connection ended
};

// Owns the io_context and the crowd's sessions. Coroutines started here use its members, so the
// object must stay in place until they are finished or destroyed.
class Bench {
 public:
  // options is kept by reference and must outlive the object. room_ joins name and service with an
  // @, the form of a room's address.
  explicit Bench(const XmppBenchOptions& options)
      : options_(options), sizes_(options.quick ? QUICK : FULL), room_(options.room + "@" + options.muc_service) {}

  ~Bench() { close_all(); }

  Status run() {
    // Every session is a socket of this process, 1,000 at once in the full crowd.
    long files = support::raise_file_limit();
    note("open-file limit " + std::to_string(files));
    boost::system::error_code ec;
    auto address = asio::ip::make_address(options_.host, ec);
    if (ec) return fail(Fault::Invalid, "--host " + options_.host + " is not an IP address");
    server_ = tcp::endpoint(address, options_.port);

    std::optional<Status> outcome;
    asio::co_spawn(ioc_, measure_all(), [&outcome](std::exception_ptr thrown, Status status) {
      if (!thrown) {
        outcome = std::move(status);
        return;
      }
      try {
        std::rethrow_exception(thrown);
      } catch (const std::exception& error) {
        outcome = fail(Fault::Unavailable, std::string("unexpected: ") + error.what());
      }
    });
    // Handlers are run one at a time until the outcome is set. Plain run would go on waiting for
    // listeners that may still be reading; 0 means no work is left to produce an outcome.
    while (!outcome) {
      if (ioc_.run_one() == 0) break;
    }
    close_all();
    if (!outcome) return fail(Fault::Unavailable, "the client loop stopped");
    return *outcome;
  }

 private:
  asio::awaitable<Status> measure_all() {
    if (options_.register_users) {
      if (auto done = co_await register_all(); !done) co_return done;
    }
    // Logins first: after the crowd a server is still ending 1,000 sessions and a
    // room for seconds, and the logins would measure that.
    if (auto done = co_await logins(); !done) co_return done;
    if (auto done = co_await one_to_one(); !done) co_return done;
    if (auto done = co_await acknowledged(); !done) co_return done;
    co_return co_await crowd_figures();
  }

  std::vector<std::string> crowd_names() const {
    std::vector<std::string> names;
    for (int i = 0; i < sizes_.crowd; ++i) names.push_back(numbered("member", i, 4));
    return names;
  }
  std::vector<std::string> sender_names() const {
    std::vector<std::string> names;
    for (int i = 0; i < sizes_.senders; ++i) names.push_back(numbered("sender", i, 3));
    return names;
  }

  SessionPtr new_session() {
    SessionOptions session_options{options_.domain, options_.step_limit, {}};
    return std::make_shared<XmppSession>(ioc_.get_executor(), std::move(session_options));
  }
  // The counter gives each session a resource of its own, such as kc-login-7, so several sessions
  // of one user do not ask for the same address.
  std::string next_resource(const std::string& purpose) { return "kc-" + purpose + "-" + std::to_string(++resources_); }

  asio::awaitable<Result<SessionPtr>> log_in(const std::string& user, const std::string& purpose, bool presence,
                                             bool stream_management = false) {
    auto session = new_session();
    LoginSteps steps{user, options_.password, next_resource(purpose), stream_management, presence};
    // The fault is passed on as it is; the user's name is put before the message, since many
    // logins run at once.
    if (auto done = co_await session->log_in(server_, steps); !done) {
      co_return fail(done.error().fault, "login of " + user + ": " + done.error().message);
    }
    co_return session;
  }

  // job(i) for every i below `count`, `parallel` at a time; the first failure stops the others.
  template <class Job>
  asio::awaitable<Status> in_parallel(std::size_t count, std::size_t parallel, Job& job, Clock::duration limit) {
    std::size_t next = 0;
    std::optional<Failure> failure;
    // Two jobs with parallel 4 get two workers. At least one is started even for no jobs or a
    // parallel of 0; with no jobs it arrives at once.
    parallel = std::max<std::size_t>(1, std::min(parallel, count));
    Countdown workers(ioc_.get_executor(), parallel);
    auto worker = [&]() -> asio::awaitable<void> {
      while (!failure && next < count) {
        // The index is claimed before the job is awaited. Nothing suspends between the test and
        // the increment, so two workers cannot take the same job.
        std::size_t at = next++;
        auto done = co_await job(at);
        // Workers look at failure before taking another job: those already running finish, and
        // later errors do not replace the first.
        if (!done && !failure) failure = done.error();
      }
      workers.arrive();
    };
    for (std::size_t w = 0; w < parallel; ++w) asio::co_spawn(ioc_, worker, asio::detached);
    if (!co_await workers.wait(limit)) co_return fail(Fault::Unavailable, "workers did not finish in time");
    if (failure) co_return *failure;
    co_return Status{};
  }

  // The step limit for each of `count` jobs `parallel` at a time, with room to spare.
  Clock::duration limit_for(std::size_t count, std::size_t parallel) const {
    // The division rounds up to the number of rounds: 1,000 jobs at 50 make 20, so the limit is 4
    // + 8 * 20 = 164 step limits. parallel must not be 0.
    return options_.step_limit * static_cast<long>(4 + 8 * ((count + parallel - 1) / parallel));
  }

  // Keeps reading a session until it ends; group messages with the marker count.
  static asio::awaitable<void> listen(SessionPtr session, std::shared_ptr<Tally> tally, bool counts) {
    for (;;) {
      // The parameters are held by value, so a detached listener keeps its session and tally
      // alive. Sessions that do not count are read as well, to take in what the server sends them.
      auto stanza = co_await session->next_stanza(LISTEN_LIMIT);
      if (!stanza) {
        // Any failed read ends the listener, the idle limit included, and raises lost.
        ++tally->lost;
        co_return;
      }
      if (!counts || tally->marker.empty() || stanza->name != "message") continue;
      const Element* body = stanza->child("body");
      // The text must equal the current marker, so a late copy from an earlier round does not
      // count towards this one.
      if (body != nullptr && body->text == tally->marker && stanza->attribute_or_empty("type") == "groupchat") {
        tally->arrived.arrive();
      }
    }
  }

  asio::awaitable<Status> register_all() {
    // Together these are the users the measurements log in as: the crowd, the senders and the one
    // peer.
    std::vector<std::string> names = crowd_names();
    for (auto& name : sender_names()) names.push_back(std::move(name));
    names.push_back("peer");
    std::size_t created = 0;
    auto job = [&](std::size_t i) -> asio::awaitable<Status> {
      auto session = new_session();
      if (auto done = co_await session->connect(server_); !done) co_return done;
      if (auto done = co_await session->open_stream(); !done) co_return done;
      auto registered = co_await session->register_account(names[i], options_.password);
      session->close();
      if (!registered) co_return registered.error();
      // A true result is a new account and false one that existed already; the summary below
      // relies on that.
      created += *registered ? 1 : 0;
      co_return Status{};
    };
    note("registering " + std::to_string(names.size()) + " users");
    if (auto done = co_await in_parallel(names.size(), LOGIN_PARALLEL, job, limit_for(names.size(), LOGIN_PARALLEL));
        !done) {
      co_return fail(done.error().fault, "registration: " + done.error().message);
    }
    note(std::to_string(created) + " registered, " + std::to_string(names.size() - created) + " existed already");
    co_return Status{};
  }

  // Fields are separated by tabs, so key, label and text must not contain one. Flushing at once
  // keeps finished rows even if a later part fails.
  void print(const std::string& key, double number, int digits, const std::string& text) {
    std::printf("PEER\t%s\t%s\t%s\t%s\n", key.c_str(), options_.label.c_str(), fixed(number, digits).c_str(), text.c_str());
    std::fflush(stdout);
  }

  // member0000 → member0001, each message after the previous one arrived.
  asio::awaitable<Status> one_to_one() {
    auto sender = co_await log_in("member0000", "latency", true);
    if (!sender) co_return sender.error();
    auto receiver = co_await log_in("member0001", "latency", true);
    if (!receiver) co_return receiver.error();
    SessionPtr from = *sender;
    SessionPtr to = *receiver;
    // Goes on counting through the warm-up and all runs, so no two messages here have the same
    // marker.
    int sequence = 0;
    auto round_trips = [&](int count, Samples& samples) -> asio::awaitable<Status> {
      for (int i = 0; i < count; ++i) {
        std::string marker = "one-to-one " + std::to_string(++sequence);
        std::string message = message_xml(to->jid(), "chat", marker);
        auto started = Clock::now();
        if (auto sent = co_await from->send(message); !sent) co_return sent.error();
        // Stanzas other than the expected message, such as presence, are skipped, and waiting for
        // them is part of the measured time.
        for (;;) {
          auto stanza = co_await to->next_stanza();
          if (!stanza) co_return fail(stanza.error().fault, "waiting for a chat message: " + stanza.error().message);
          const Element* body = stanza->name == "message" ? stanza->child("body") : nullptr;
          if (body != nullptr && body->text == marker) break;
        }
        samples.push_back(micros(Clock::now() - started));
      }
      co_return Status{};
    };
    // The warm-up samples are not used.
    Samples warm;
    if (auto done = co_await round_trips(LATENCY_WARM_UP, warm); !done) co_return done;
    std::vector<double> p50, p99;
    for (int run = 0; run < sizes_.runs; ++run) {
      Samples samples;
      if (auto done = co_await round_trips(sizes_.latency_samples, samples); !done) co_return done;
      // Percentiles are taken per run and the printed figure is their median: with 5 runs, the
      // third largest p50, which a single disturbed run moves little.
      p50.push_back(percentile(samples, 50));
      p99.push_back(percentile(samples, 99));
      note("run " + std::to_string(run + 1) + ": one-to-one p50 " + fixed(p50.back(), 0) + " µs p99 " +
           fixed(p99.back(), 0) + " µs");
    }
    from->close();
    to->close();
    print("one-to-one", median(p50), 0,
          "p50 " + fixed(median(p50), 0) + " µs, p99 " + fixed(median(p99), 0) + " µs");
    co_return Status{};
  }

  // Every sender: a message to peer, then the server's acknowledgement, then the next.
  asio::awaitable<Status> acknowledged() {
    auto peer = co_await log_in("peer", "peer", true);
    if (!peer) co_return peer.error();
    // Only there because listen needs a tally; counting is off. The peer must be read all the
    // time, or its unread messages could slow down the server.
    auto drained = std::make_shared<Tally>(ioc_.get_executor());
    asio::co_spawn(ioc_, listen(*peer, drained, false), asio::detached);
    std::vector<std::string> names = sender_names();
    // Sized beforehand, so each login job fills its own slot and senders[i] belongs to names[i],
    // whatever order the logins finish in.
    std::vector<SessionPtr> senders(names.size());
    auto log_in_sender = [&](std::size_t i) -> asio::awaitable<Status> {
      auto session = co_await log_in(names[i], "sender", false, true);
      if (!session) co_return session.error();
      senders[i] = *session;
      co_return Status{};
    };
    note("logging in " + std::to_string(names.size()) + " senders");
    if (auto done = co_await in_parallel(names.size(), LOGIN_PARALLEL, log_in_sender,
                                         limit_for(names.size(), LOGIN_PARALLEL));
        !done) {
      co_return done;
    }
    // Stream management was asked for at login, but each session says whether it has it. The count
    // decides how the acknowledgement is described in the result.
    std::size_t managed = static_cast<std::size_t>(
        std::count_if(senders.begin(), senders.end(), [](const SessionPtr& s) { return s->stream_management(); }));
    std::string acknowledgement =
        managed == senders.size() ? "XEP-0198 stream management <r/> → <a/>"
        : managed == 0            ? "XEP-0199 ping to the server"
                                  : "XEP-0198 on " + std::to_string(managed) + " senders, XEP-0199 ping on the others";
    note("acknowledgement: " + acknowledgement);
    std::string peer_jid = "peer@" + options_.domain;
    std::vector<double> rates;
    for (int run = 0; run < sizes_.runs; ++run) {
      // One pair of times for all senders in a run. In the full sizes they send for 500 ms
      // uncounted and then for 2,000 ms counted.
      auto counted_from = Clock::now() + sizes_.warm_up;
      auto until = counted_from + sizes_.window;
      std::size_t acknowledged = 0;
      auto send_until = [&](std::size_t i) -> asio::awaitable<Status> {
        XmppSession& sender = *senders[i];
        for (int n = 0; Clock::now() < until; ++n) {
          std::string message = message_xml(peer_jid, "chat", "bench message " + std::to_string(n));
          sender.queue(message);
          // The next message waits for this, so a sender has at most one unacknowledged message.
          if (auto done = co_await sender.acknowledge(); !done) {
            co_return fail(done.error().fault, names[i] + ": " + done.error().message);
          }
          auto now = Clock::now();
          // The time of the acknowledgement decides: a message sent inside the window but
          // acknowledged after its end is not counted.
          if (now >= counted_from && now < until) ++acknowledged;
        }
        co_return Status{};
      };
      // As many workers as senders, so all send at the same time. The two extra step limits leave
      // time for exchanges begun just before the end.
      if (auto done = co_await in_parallel(senders.size(), senders.size(), send_until,
                                           sizes_.warm_up + sizes_.window + options_.step_limit * 2);
          !done) {
        co_return done;
      }
      // 50,000 acknowledgements in a window of 2,000 ms make 25,000 messages/s.
      rates.push_back(static_cast<double>(acknowledged) / std::chrono::duration<double>(sizes_.window).count());
      note("run " + std::to_string(run + 1) + ": " + fixed(rates.back(), 0) + " messages/s acknowledged");
    }
    for (auto& sender : senders) sender->close();
    (*peer)->close();
    print("acknowledged", median(rates), 0,
          fixed(median(rates), 0) + " messages/s, " + std::to_string(senders.size()) +
              " concurrent senders, each message acknowledged by " + acknowledgement + " before the next");
    co_return Status{};
  }

  asio::awaitable<void> pause(Clock::duration d) {
    asio::steady_timer timer(ioc_.get_executor(), d);
    // The error code in the result is ignored; a cancelled timer just ends the pause early.
    co_await timer.async_wait(use_tuple);
  }

  // Idle memory with the crowd connected, then the crowd's room and its fan-out.
  asio::awaitable<Status> crowd_figures() {
    // Must be read before the crowd connects, as the memory per connection is the growth from
    // here.
    auto baseline = resident_kib(options_.server_pid);
    if (!baseline) co_return baseline.error();
    std::vector<std::string> names = crowd_names();
    // A member rather than a local, so that close_all can close the sessions when a later step
    // fails. Slots whose login failed stay null.
    crowd_.assign(names.size(), nullptr);
    auto log_in_member = [&](std::size_t i) -> asio::awaitable<Status> {
      auto session = co_await log_in(names[i], "crowd", true);
      if (!session) co_return session.error();
      crowd_[i] = *session;
      co_return Status{};
    };
    note("connecting " + std::to_string(names.size()) + " members");
    auto started = Clock::now();
    if (auto done = co_await in_parallel(names.size(), CROWD_PARALLEL, log_in_member,
                                         limit_for(names.size(), CROWD_PARALLEL));
        !done) {
      co_return done;
    }
    note("connected in " + fixed(std::chrono::duration<double>(Clock::now() - started).count(), 2) + " s");
    std::vector<double> samples;
    // Three readings, each after a pause of 100 ms; the median ignores one that stands out.
    for (int i = 0; i < 3; ++i) {
      co_await pause(100ms);
      auto kib = resident_kib(options_.server_pid);
      if (!kib) co_return kib.error();
      samples.push_back(static_cast<double>(*kib));
    }
    double idle_kib = median(samples);
    // From a baseline of 51200 KiB to 71200 KiB with 1,000 members is 20 KiB each. The result is
    // negative if the server's memory shrank meanwhile.
    double per_connection = (idle_kib - static_cast<double>(*baseline)) / static_cast<double>(names.size());
    print("idle-memory", per_connection, 1,
          fixed(per_connection, 1) + " KiB per connection; " + fixed(idle_kib / 1024, 1) + " MiB with " +
              std::to_string(names.size()) + " idle authenticated connections (baseline " +
              fixed(static_cast<double>(*baseline) / 1024, 1) + " MiB)");

    if (auto done = co_await group(); !done) co_return done;
    close_crowd();
    co_return Status{};
  }

  asio::awaitable<Status> group() {
    tally_ = std::make_shared<Tally>(ioc_.get_executor());
    // Needs the crowd logged in. member0000 joins before the others, so that a new room is
    // configured before they come.
    auto created = co_await crowd_[0]->join_room(room_, "member0000");
    if (!created) co_return created.error();
    // A room that existed before is left alone, so its own settings then shape the figure.
    if (*created) {
      RoomSettings settings{sizes_.crowd + 10, true, true};
      auto configured = co_await crowd_[0]->configure_room(room_, settings);
      if (!configured) co_return fail(configured.error().fault, "room set-up: " + configured.error().message);
      note("created " + room_ + ": " + *configured);
    } else {
      note(room_ + " exists: its settings as they are");
    }
    // Started after joining and set-up are done, since from here on listen takes the stanzas of
    // this session. It does not count: the sender's own copy is not among the crowd_.size() - 1
    // expected.
    asio::co_spawn(ioc_, listen(crowd_[0], tally_, false), asio::detached);
    // Members 1.. of the crowd; member0000 joined first.
    auto join = [&](std::size_t from_second) -> asio::awaitable<Status> {
      // Job 0 is crowd_[1], which joins as member0001; hence one job fewer than the crowd has
      // members.
      std::size_t i = from_second + 1;
      std::string nick = numbered("member", static_cast<int>(i), 4);
      auto joined = co_await crowd_[i]->join_room(room_, nick);
      if (!joined) co_return joined.error();
      asio::co_spawn(ioc_, listen(crowd_[i], tally_, true), asio::detached);
      co_return Status{};
    };
    note("joining " + std::to_string(crowd_.size() - 1) + " more members to " + room_);
    auto started = Clock::now();
    if (auto done = co_await in_parallel(crowd_.size() - 1, CROWD_PARALLEL, join,
                                         limit_for(crowd_.size(), CROWD_PARALLEL));
        !done) {
      co_return done;
    }
    note("joined in " + fixed(std::chrono::duration<double>(Clock::now() - started).count(), 2) + " s");

    int sequence = 0;
    auto rounds = [&](int count, Samples& ms) -> asio::awaitable<Status> {
      for (int r = 0; r < count; ++r) {
        std::string marker = "group round " + std::to_string(++sequence);
        // Marker and count are set before the message is sent; otherwise the first copies could
        // arrive while the listeners still look for the previous round.
        tally_->marker = marker;
        tally_->arrived.reset(crowd_.size() - 1);
        std::string message = message_xml(room_, "groupchat", marker);
        auto sent_at = Clock::now();
        if (auto sent = co_await crowd_[0]->send(message); !sent) co_return sent.error();
        if (!co_await tally_->arrived.wait(options_.step_limit)) {
          co_return fail(Fault::Unavailable, std::to_string(tally_->arrived.left()) +
                                                 " members did not get the group message (" +
                                                 std::to_string(tally_->lost) + " connections ended)");
        }
        // last gives the time of the final arrival, which leaves out the delay until this
        // coroutine runs again. Dividing by 1000 turns microseconds into milliseconds.
        ms.push_back(micros(tally_->arrived.last() - sent_at) / 1000);
      }
      co_return Status{};
    };
    Samples warm, ms;
    if (auto done = co_await rounds(GROUP_WARM_UP_ROUNDS, warm); !done) co_return done;
    // One series instead of separate runs: 15 rounds times 5 runs give 75 samples, the quick sizes
    // 3. At least one is needed, as the slowest and fastest are dereferenced below.
    if (auto done = co_await rounds(sizes_.fan_out_rounds * sizes_.runs, ms); !done) co_return done;
    double typical = median(ms);
    double slowest = *std::max_element(ms.begin(), ms.end());
    note("group message to " + std::to_string(crowd_.size() - 1) + " members over " + std::to_string(ms.size()) +
         " rounds: median " + fixed(typical, 2) + " ms, fastest " + fixed(*std::min_element(ms.begin(), ms.end()), 2) +
         " ms, slowest " + fixed(slowest, 2) + " ms");
    print("group", typical, 2,
          fixed(typical, 2) + " ms (median of " + std::to_string(ms.size()) + ", slowest " + fixed(slowest, 2) +
              " ms) until the last of " + std::to_string(crowd_.size() - 1) + " room members read the message");
    co_return Status{};
  }

  // Full logins (connect, stream, SASL PLAIN, restart, bind), several at once.
  asio::awaitable<Status> logins() {
    // These are the crowd's first names, so login_parallel must not exceed crowd if registration
    // is to cover them.
    std::vector<std::string> names;
    for (int i = 0; i < sizes_.login_parallel; ++i) names.push_back(numbered("member", i, 4));
    std::vector<double> rates;
    for (int run = 0; run < sizes_.runs; ++run) {
      auto job = [&](std::size_t i) -> asio::awaitable<Status> {
        auto session = new_session();
        std::string resource = next_resource("login");
        // The names are used in turn: of 24 logins over 4 names, job 5 logs in as member0001.
        LoginSteps steps{names[i % names.size()], options_.password, resource, false, false};
        auto done = co_await session->log_in(server_, steps);
        // Closed after success and failure alike, so sessions do not pile up during a run.
        session->close();
        co_return done;
      };
      auto started = Clock::now();
      auto count = static_cast<std::size_t>(sizes_.logins);
      auto parallel = static_cast<std::size_t>(sizes_.login_parallel);
      if (auto done = co_await in_parallel(count, parallel, job, limit_for(count, parallel)); !done) co_return done;
      // 24 logins in 0.5 s make 48 logins/s, the closing of the sessions included.
      rates.push_back(static_cast<double>(count) / std::chrono::duration<double>(Clock::now() - started).count());
      note("run " + std::to_string(run + 1) + ": " + fixed(rates.back(), 1) + " logins/s");
    }
    print("logins", median(rates), 1,
          fixed(median(rates), 1) + " logins/s, " + std::to_string(sizes_.login_parallel) +
              " at a time: connect, stream, SASL PLAIN, stream restart, bind");
    co_return Status{};
  }

  void close_crowd() {
    for (auto& member : crowd_) {
      // Slots are null when a login failed or was not reached.
      if (member) member->close();
    }
    crowd_.clear();
    // Lets the listeners see their connections closed.
    ioc_.restart();
    ioc_.poll();
  }

  // run calls this before it returns and the destructor calls it again; by then crowd_ is empty
  // and only waiting handlers are run.
  void close_all() {
    close_crowd();
    // An io_context that ran out of work stays stopped, and poll would run nothing without this.
    ioc_.restart();
    ioc_.poll();
  }

  const XmppBenchOptions& options_;
  Sizes sizes_;
  std::string room_;
  tcp::endpoint server_;
  std::size_t resources_ = 0;
  // Declared before crowd_ and tally_, which are therefore destroyed first, while the context
  // their executors refer to still exists.
  asio::io_context ioc_;
  std::vector<SessionPtr> crowd_;
  std::shared_ptr<Tally> tally_;
};

}  // namespace

// Returns 0 or 1 for use as an exit code. After a failure, the rows of the parts that finished are
// already on stdout and the reason goes to stderr.
int run_xmpp_bench(const XmppBenchOptions& options) {
  Bench bench(options);
  auto done = bench.run();
  if (!done) {
    note("failed: " + done.error().message);
    return 1;
  }
  return 0;
}

}  // namespace kc::bench::xmpp
