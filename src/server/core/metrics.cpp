/*
 * Keeps running figures in atomics and turns them into scrape text on demand. The recording
 * methods pick a cell by index and change it with relaxed operations, so they take no lock and
 * order no other memory. render loads the cells one after another while recording may go on, so
 * its text is not a snapshot of a single moment. The index arithmetic ties the tables together:
 * the lists here and the array sizes in the header have to agree.
 */
#include "server/core/metrics.hpp"

#include <algorithm>
#include <charconv>
#include <string_view>

#include "kc_version.hpp"

namespace kc::server {
namespace {

// The statuses the server answers with get a slot each; any other shares one.
constexpr std::array<unsigned, 23> STATUSES = {101, 200, 201, 204, 301, 302, 304, 400, 401, 403, 404, 405,
                                               408, 409, 413, 415, 422, 429, 431, 500, 502, 503, 504};
constexpr std::size_t STATUS_SLOTS = STATUSES.size() + 1;

std::size_t status_slot(unsigned status) {
  const auto found = std::find(STATUSES.begin(), STATUSES.end(), status);
  // For an unlisted status, find returns end(), whose distance from begin() is 23, the spare slot:
  // 404 gives 10, 418 gives 23.
  return static_cast<std::size_t>(found - STATUSES.begin());  // the last slot when not found
}

// Upper bounds of the commit histogram: half a millisecond, where a commit
// without a disk flush lands, to seconds, where a stalled disk does.
struct Bound {
  // commit_took compares with the number and render prints the text, so the two have to change
  // together.
  std::int64_t nanoseconds;
  std::string_view text;
};
// The order must be ascending, as commit_took stops at the first bound not exceeded and render
// sums upwards. commit_buckets_ has 14 cells, for these 13 and the rest, so another bound needs
// another cell there.
constexpr std::array<Bound, 13> COMMIT_BOUNDS = {{{500'000, "0.0005"},
                                                  {1'000'000, "0.001"},
                                                  {2'500'000, "0.0025"},
                                                  {5'000'000, "0.005"},
                                                  {10'000'000, "0.01"},
                                                  {25'000'000, "0.025"},
                                                  {50'000'000, "0.05"},
                                                  {100'000'000, "0.1"},
                                                  {250'000'000, "0.25"},
                                                  {500'000'000, "0.5"},
                                                  {1'000'000'000, "1"},
                                                  {2'500'000'000, "2.5"},
                                                  {5'000'000'000, "5"}}};

constexpr std::string_view PREFIX = "kalumbatiro_";

// Escapes the three characters that would end or break a quoted label value: a"b comes out as
// a\"b.
void label_value(std::string& out, std::string_view value) {
  for (char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
}

void family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out.append("# HELP ").append(PREFIX).append(name).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(PREFIX).append(name).append(" ").append(type).append("\n");
}

template <class T>
void number(std::string& out, T value) {
  char text[32];
  auto [end, ec] = std::to_chars(std::begin(text), std::end(text), value);
  // 32 characters hold any 64-bit integer and the shortest form of a double. If to_chars failed,
  // nothing would be appended.
  out.append(text, ec == std::errc{} ? end : text);
}

void sample(std::string& out, std::string_view name, std::int64_t value) {
  out.append(PREFIX).append(name).append(" ");
  number(out, value);
  out += '\n';
}

}  // namespace

// The table is flat, with a row of STATUS_SLOTS cells per route and one more for other_route():
// two routes need 3 x 24 = 72 cells. Its size reads routes_, which is initialised first because
// the class declares it before requests_.
Metrics::Metrics(std::vector<RouteLabel> routes)
    : routes_(std::move(routes)), requests_(new std::atomic<std::uint64_t>[(routes_.size() + 1) * STATUS_SLOTS]) {
  for (std::size_t i = 0; i < (routes_.size() + 1) * STATUS_SLOTS; ++i) requests_[i].store(0);
}

void Metrics::request(std::size_t route, unsigned status) noexcept {
  route = std::min(route, other_route());
  // Row first, then column: route 1 with status 404 is cell 1 * 24 + 10 = 34.
  requests_[route * STATUS_SLOTS + status_slot(status)].fetch_add(1, std::memory_order_relaxed);
}

void Metrics::add(Count count, std::uint64_t n) noexcept {
  counts_[static_cast<std::size_t>(count)].fetch_add(n, std::memory_order_relaxed);
}

void Metrics::raise(Level level) noexcept {
  levels_[static_cast<std::size_t>(level)].fetch_add(1, std::memory_order_relaxed);
}

// Each call has to match an earlier raise, or the gauge drifts; LevelHold pairs the two by its
// lifetime.
void Metrics::lower(Level level) noexcept {
  levels_[static_cast<std::size_t>(level)].fetch_sub(1, std::memory_order_relaxed);
}

void Metrics::commit_took(std::chrono::nanoseconds duration) noexcept {
  // A negative duration would wrap to a huge value in the unsigned sum, so it counts as 0.
  const std::int64_t ns = std::max<std::int64_t>(0, duration.count());
  // Bounds are inclusive: 3 ms passes the first three and lands in bucket 3 (5 ms), exactly 1 ms
  // lands in bucket 1, and anything above 5 s ends in bucket 13.
  std::size_t bucket = 0;
  while (bucket < COMMIT_BOUNDS.size() && ns > COMMIT_BOUNDS[bucket].nanoseconds) ++bucket;
  commit_nanoseconds_.fetch_add(static_cast<std::uint64_t>(ns), std::memory_order_relaxed);
  commit_buckets_[bucket].fetch_add(1, std::memory_order_relaxed);
}

std::string Metrics::render() const {
  std::string out;
  out.reserve(4096);

  family(out, "http_requests_total", "counter", "HTTP requests answered, by route template, method and status.");
  // The `<=` takes in the extra row, which has no RouteLabel and is printed as "other".
  for (std::size_t route = 0; route <= routes_.size(); ++route) {
    for (std::size_t slot = 0; slot < STATUS_SLOTS; ++slot) {
      const std::uint64_t value = requests_[route * STATUS_SLOTS + slot].load(std::memory_order_relaxed);
      if (value == 0) continue;  // only what happened: most pairs never do
      out.append(PREFIX).append("http_requests_total{route=\"");
      label_value(out, route < routes_.size() ? routes_[route].route : "other");
      out.append("\",method=\"");
      label_value(out, route < routes_.size() ? routes_[route].method : "other");
      out.append("\",status=\"");
      if (slot < STATUSES.size()) {
        number(out, STATUSES[slot]);
      } else {
        out.append("other");
      }
      out.append("\"} ");
      number(out, value);
      out += '\n';
    }
  }

  auto level = [this](Level l) { return levels_[static_cast<std::size_t>(l)].load(std::memory_order_relaxed); };
  auto count = [this](Count c) {
    return static_cast<std::int64_t>(counts_[static_cast<std::size_t>(c)].load(std::memory_order_relaxed));
  };
  family(out, "open_connections", "gauge", "Open client connections, WebSockets included.");
  sample(out, "open_connections", level(Level::Connections));
  family(out, "open_websockets", "gauge", "Open WebSocket connections.");
  sample(out, "open_websockets", level(Level::WebSockets));
  family(out, "messages_sent_total", "counter", "Messages sent and committed.");
  sample(out, "messages_sent_total", count(Count::MessagesSent));
  family(out, "failed_logins_total", "counter", "Logins refused for a wrong user name or password.");
  sample(out, "failed_logins_total", count(Count::FailedLogins));
  family(out, "throttled_logins_total", "counter", "Logins refused because of too many failures before.");
  sample(out, "throttled_logins_total", count(Count::ThrottledLogins));
  family(out, "dropped_frames_total", "counter", "Live event frames dropped for readers too slow to take them.");
  sample(out, "dropped_frames_total", count(Count::DroppedFrames));

  family(out, "write_commit_seconds", "histogram", "Duration of the write queue's group transactions, begin to commit.");
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i <= COMMIT_BOUNDS.size(); ++i) {
    // A cell holds only its own range, while the format wants each bucket to include the smaller
    // ones: cells 2, 0, 3 are printed as 2, 2, 5.
    cumulative += commit_buckets_[i].load(std::memory_order_relaxed);
    out.append(PREFIX).append("write_commit_seconds_bucket{le=\"");
    out.append(i < COMMIT_BOUNDS.size() ? COMMIT_BOUNDS[i].text : "+Inf").append("\"} ");
    number(out, cumulative);
    out += '\n';
  }
  out.append(PREFIX).append("write_commit_seconds_sum ");
  // Converted before dividing, to keep the fraction: 1,500,000 ns becomes 0.0015.
  number(out, static_cast<double>(commit_nanoseconds_.load(std::memory_order_relaxed)) / 1e9);
  out += '\n';
  // The count is the last bucket's, read once: the two always agree.
  out.append(PREFIX).append("write_commit_seconds_count ");
  number(out, cumulative);
  out += '\n';

  family(out, "build_info", "gauge", "The server's version; always 1.");
  out.append(PREFIX).append("build_info{version=\"");
  label_value(out, PRODUCT_VERSION);
  out.append("\"} 1\n");
  return out;
}

}  // namespace kc::server
