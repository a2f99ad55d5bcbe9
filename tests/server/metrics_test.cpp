// The figures for scraping: the exposition text checked line by line by a
// small reader of the format, and the scrape listener of a server on loopback
// whose counters must move by exactly what the requests made them.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kc_version.hpp"
#include "protocol/paths.hpp"
#include "server/core/metrics.hpp"
#include "server/handlers/routes.hpp"
#include "server/http/metrics_listener.hpp"
#include "server_support.hpp"

namespace kc::server::test {
namespace {

// One line of figures as read: the name keeps a histogram suffix such as _bucket, and label values
// are held with their escapes resolved. Labels sit in a map, so two samples compare equal whatever
// order the text lists their labels in.
struct Sample {
  std::string name;
  std::map<std::string, std::string> labels;
  double value = 0;
};

// Types and helps are keyed by family name, while samples keep the order of the text. The bucket
// checks in histogram_problem depend on that order, so samples must only be appended.
struct Exposition {
  std::map<std::string, std::string> types;
  std::map<std::string, std::string> helps;
  std::vector<Sample> samples;
};

// A digit is allowed anywhere but in first place. The same rule serves metric and label names, so
// a colon passes in both.
bool name_char(char c, bool first) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || (!first && c >= '0' && c <= '9');
}

// A metric or label name at the start of `line`, taken off it.
std::string take_name(std::string_view& line) {
  // Stops at the first character that cannot belong to a name. A line starting with a digit or a
  // brace gives an empty name and stays as it was, which callers report as a fault.
  std::size_t n = 0;
  while (n < line.size() && name_char(line[n], n == 0)) ++n;
  std::string name(line.substr(0, n));
  line.remove_prefix(n);
  return name;
}

// Reads a whole token as a number, or gives nullopt. The format's own spellings of the infinities
// and NaN are matched first, and empty text is turned away before strtod sees it.
std::optional<double> number(std::string_view text) {
  if (text == "+Inf") return HUGE_VAL;
  if (text == "-Inf") return -HUGE_VAL;
  if (text == "NaN") return NAN;
  if (text.empty()) return std::nullopt;
  // strtod needs a terminated string, and a view into the middle of the text has no terminator of
  // its own.
  std::string copy(text);
  char* end = nullptr;
  const double value = std::strtod(copy.c_str(), &end);
  // The whole token must be used up: for "1x" strtod stops at the x, so end falls short and the
  // value is refused.
  if (end != copy.c_str() + copy.size()) return std::nullopt;
  return value;
}

// The family a sample belongs to: its own name, or a histogram's without the suffix.
std::string family_of(const Exposition& e, const std::string& name) {
  // The suffix comes off only if the remaining base is already declared a histogram. With "# TYPE
  // h histogram" read, h_count belongs to h; a plain counter that happens to be called jobs_count
  // keeps its full name. The answer therefore depends on the TYPE lines read so far.
  for (std::string_view suffix : {"_bucket", "_sum", "_count"}) {
    if (name.size() > suffix.size() && name.ends_with(suffix)) {
      std::string base = name.substr(0, name.size() - suffix.size());
      auto type = e.types.find(base);
      if (type != e.types.end() && type->second == "histogram") return base;
    }
  }
  return name;
}

// Returns the first fault found, or an empty string for a sound histogram. Samples are first
// sorted into series, then each series is checked as a whole, because its buckets, sum and count
// arrive on separate lines. It must run after the whole text is read.
std::string histogram_problem(const Exposition& e, const std::string& family) {
  // Per label set without "le": the buckets in order, the sum and the count.
  struct Series {
    std::vector<std::pair<double, double>> buckets;
    std::optional<double> sum, count;
  };
  // The key is the label set with "le" removed, so the buckets of one series meet its sum and
  // count, which carry no "le", under the same key.
  std::map<std::map<std::string, std::string>, Series> series;
  for (const Sample& s : e.samples) {
    if (family_of(e, s.name) != family) continue;
    // A copy, because "le" is erased from it below while the sample itself has to stay intact for
    // value_of.
    auto labels = s.labels;
    if (s.name == family + "_bucket") {
      auto le = labels.find("le");
      if (le == labels.end()) return "a bucket of " + family + " without le";
      auto bound = number(le->second);
      if (!bound) return "a bucket bound that is no number: " + le->second;
      // Erased only after the bound has been read, since the iterator is invalid from here on.
      labels.erase(le);
      series[labels].buckets.emplace_back(*bound, s.value);
    } else if (s.name == family + "_sum") {
      series[labels].sum = s.value;
    } else if (s.name == family + "_count") {
      series[labels].count = s.value;
    } else {
      // Reached by a sample bearing the bare family name, which family_of hands back unchanged. A
      // histogram may have only the three suffixed kinds.
      return "a sample of histogram " + family + " named " + s.name;
    }
  }
  // A histogram that is declared but never sampled counts as a fault here, unlike a counter, which
  // may have HELP and TYPE alone.
  if (series.empty()) return "histogram " + family + " has no samples";
  for (const auto& [labels, one] : series) {
    // The emptiness test comes first because back() on an empty vector is undefined.
    if (one.buckets.empty() || !std::isinf(one.buckets.back().first)) return family + " does not end in +Inf";
    for (std::size_t i = 1; i < one.buckets.size(); ++i) {
      // Bounds must rise strictly, so a repeated bound fails. Counts in the next check may stay
      // equal, since a bucket can add nothing to the one before it.
      if (one.buckets[i].first <= one.buckets[i - 1].first) return family + " bounds not increasing";
      if (one.buckets[i].second < one.buckets[i - 1].second) return family + " buckets not cumulative";
    }
    if (!one.sum) return family + " has no _sum";
    if (!one.count) return family + " has no _count";
    if (*one.count != one.buckets.back().second) return family + " _count differs from its +Inf bucket";
  }
  return {};
}

// The text read and checked line by line; the first problem found otherwise.
std::variant<Exposition, std::string> parse_exposition(std::string_view text) {
  Exposition e;
  // This check also carries the loop below: with a line break at the very end, each find succeeds
  // while text remains, so end is never npos and end + 1 stays within the text.
  if (text.empty() || text.back() != '\n') return std::string("the text does not end in a line break");
  std::set<std::string> sampled;  // families with a sample already
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    // The line is eaten from the front as it is read, so a full copy is kept for the fault
    // messages.
    const std::string whole(line);
    if (line.empty()) continue;
    if (line.starts_with("# HELP ") || line.starts_with("# TYPE ")) {
      const bool help = line.starts_with("# HELP ");
      // Both prefixes are seven characters long, so one length serves for either.
      line.remove_prefix(7);
      std::string name = take_name(line);
      // The space after the name is required even if the help text after it is empty.
      if (name.empty() || line.empty() || line.front() != ' ') return "bad comment: " + whole;
      line.remove_prefix(1);
      if (help) {
        for (std::size_t i = 0; i < line.size(); ++i) {
          if (line[i] == '\\' && (i + 1 == line.size() || (line[i + 1] != '\\' && line[i + 1] != 'n'))) {
            return "bad escape in help: " + whole;
          }
          // Steps over the escaped character, so the second backslash of a pair is not taken for
          // the start of another escape.
          if (line[i] == '\\') ++i;
        }
        // emplace leaves an existing entry alone and reports false, which is how a repeat shows
        // up.
        if (!e.helps.emplace(name, line).second) return "a second HELP: " + whole;
      } else {
        static const std::set<std::string_view> kinds = {"counter", "gauge", "histogram", "summary", "untyped"};
        if (!kinds.contains(line)) return "unknown type: " + whole;
        // A family enters sampled only once its HELP and TYPE are known, so this catches a
        // repeated TYPE after samples; a repeat before any sample falls to the check below.
        if (sampled.contains(name)) return "TYPE after a sample: " + whole;
        if (!e.types.emplace(name, line).second) return "a second TYPE: " + whole;
      }
      continue;
    }
    // Any other comment is allowed and ignored.
    if (line.front() == '#') continue;
    Sample s;
    s.name = take_name(line);
    if (s.name.empty()) return "no metric name: " + whole;
    if (!line.empty() && line.front() == '{') {
      line.remove_prefix(1);
      // Each round takes one name="value" pair and its comma. An empty list {} skips the loop, and
      // a comma right before the closing brace is accepted.
      while (!line.empty() && line.front() != '}') {
        std::string label = take_name(line);
        if (label.empty() || !line.starts_with("=\"")) return "bad label: " + whole;
        line.remove_prefix(2);
        std::string value;
        // Read character by character because only an unescaped quote ends the value. In x="a"b"
        // the value ends after a, and the b left over is then refused as a bad label list.
        for (;;) {
          if (line.empty()) return "unterminated label value: " + whole;
          const char c = line.front();
          line.remove_prefix(1);
          if (c == '"') break;
          if (c != '\\') {
            value += c;
            continue;
          }
          if (line.empty()) return "bad escape: " + whole;
          const char escaped = line.front();
          line.remove_prefix(1);
          if (escaped == 'n') {
            value += '\n';
          } else if (escaped == '\\' || escaped == '"') {
            value += escaped;
          } else {
            return "bad escape: " + whole;
          }
        }
        if (!s.labels.emplace(label, value).second) return "a label twice: " + whole;
        if (line.starts_with(",")) line.remove_prefix(1);
        else if (!line.starts_with("}")) return "bad label list: " + whole;
      }
      // The loop ends at a closing brace or at the end of the line; the second happens for text
      // like a_total{ or a_total{x="a", and must be caught before the brace is removed.
      if (line.empty()) return "unterminated label list: " + whole;
      line.remove_prefix(1);
    }
    if (!line.starts_with(" ")) return "no value: " + whole;
    line.remove_prefix(1);
    // The value runs to the next space or the end of the line. A second space straight after the
    // first leaves it empty, which number refuses. What follows the value, where the format allows
    // a timestamp, is not examined.
    const std::string_view value_text = line.substr(0, line.find(' '));
    auto value = number(value_text);
    if (!value) return "bad value: " + whole;
    s.value = *value;
    const std::string family = family_of(e, s.name);
    // Both lines must precede the sample. Without its TYPE a name like h_bucket is not traced back
    // to h, so it is looked up under its full name and fails here.
    if (!e.types.contains(family) || !e.helps.contains(family)) return "no HELP and TYPE before: " + whole;
    // Written as a negation so that NaN fails too; a plain s.value < 0 would let it through.
    if (e.types[family] == "counter" && !(s.value >= 0)) return "a counter below zero: " + whole;
    sampled.insert(family);
    e.samples.push_back(std::move(s));
  }
  // Histograms wait until the end because only then are all their series complete.
  for (const auto& [family, type] : e.types) {
    if (type != "histogram") continue;
    if (std::string problem = histogram_problem(e, family); !problem.empty()) return problem;
  }
  return e;
}

// A fault is recorded as a test failure with the full text, and an empty Exposition is returned,
// so the calling test goes on and its later lookups read 0.
Exposition parsed(const std::string& text) {
  auto result = parse_exposition(text);
  if (auto* problem = std::get_if<std::string>(&result)) {
    ADD_FAILURE() << *problem << "\n--- text\n" << text;
    return {};
  }
  return std::get<Exposition>(std::move(result));
}

// A sample's value; 0 when absent, as a counter that has not moved is left out.
double value_of(const Exposition& e, const std::string& name, const std::map<std::string, std::string>& labels = {}) {
  for (const Sample& s : e.samples) {
    if (s.name == name && s.labels == labels) return s.value;
  }
  return 0;
}

// The other tests take their figures through this reader, so it is tried on faulty texts first.
// Only the verdict is compared, not which message was given.
TEST(ExpositionTest, TheReaderFindsEachKindOfFault) {
  const std::string head = "# HELP a_total A.\n# TYPE a_total counter\n";
  const std::string histogram_head = "# HELP h H.\n# TYPE h histogram\n";
  struct Case {
    const char* what;
    std::string text;
    bool good;
  };
  // The label value in the first case unescapes to q, a quote, a backslash and a line break, which
  // covers the three escapes a label value may hold. The other cases each spoil one thing.
  const Case cases[] = {
      {"well formed", head + "a_total{x=\"q\\\"\\\\\\n\"} 3\n" + histogram_head +
                          "h_bucket{le=\"0.5\"} 1\nh_bucket{le=\"+Inf\"} 2\nh_sum 0.7\nh_count 2\n",
       true},
      {"no TYPE", "# HELP b B.\nb 1\n", false},
      {"no HELP", "# TYPE b gauge\nb 1\n", false},
      {"TYPE after its sample", "# HELP b B.\nb 1\n# TYPE b gauge\n", false},
      {"two TYPEs", head + "# TYPE a_total gauge\n", false},
      {"raw quote in a label value", head + "a_total{x=\"a\"b\"} 1\n", false},
      {"unknown escape", head + "a_total{x=\"a\\q\"} 1\n", false},
      {"unterminated labels", head + "a_total{x=\"a\" 1\n", false},
      {"value not a number", head + "a_total 1x\n", false},
      {"no value", head + "a_total\n", false},
      {"no final line break", head + "a_total 1", false},
      {"negative counter", head + "a_total -1\n", false},
      {"buckets not cumulative", histogram_head + "h_bucket{le=\"1\"} 3\nh_bucket{le=\"+Inf\"} 2\nh_sum 1\nh_count 2\n",
       false},
      {"no +Inf bucket", histogram_head + "h_bucket{le=\"1\"} 2\nh_sum 1\nh_count 2\n", false},
      {"count not the +Inf bucket", histogram_head + "h_bucket{le=\"+Inf\"} 2\nh_sum 1\nh_count 3\n", false},
      {"no sum", histogram_head + "h_bucket{le=\"+Inf\"} 2\nh_count 2\n", false},
  };
  for (const Case& c : cases) {
    const auto result = parse_exposition(c.text);
    EXPECT_EQ(std::holds_alternative<Exposition>(result), c.good) << c.what;
  }
}

TEST(ExpositionTest, TheRegistryWritesValidTextWithEscapedLabelsAndCumulativeBuckets) {
  // request() takes an index into this list: 0 is GET /plain and 1 is the odd path, which holds
  // the three characters that need escaping in a label value.
  Metrics metrics(std::vector<RouteLabel>{{"GET", "/plain"}, {"POST", "/odd \"quoted\" \\ and\nbroken"}});
  metrics.request(0, 200);
  metrics.request(0, 200);
  metrics.request(1, 201);
  metrics.request(0, 299);  // no slot of its own: status "other"
  metrics.request(7, 404);  // beyond the routes: route "other"
  metrics.add(Count::DroppedFrames, 5);
  metrics.raise(Level::WebSockets);
  metrics.raise(Level::WebSockets);
  metrics.lower(Level::WebSockets);
  using std::chrono::microseconds;
  // 100 and 500 µs fall within 0.0005 s, 700 µs within 0.001 and 3000 µs within 0.005, giving
  // cumulative counts 2, 3 and 4. Nine seconds exceed the bound of 5, so that bucket stays at 4
  // and only +Inf reaches 5. The sum is 0.0001 + 0.0005 + 0.0007 + 0.003 + 9 = 9.0043.
  for (auto d : {microseconds(100), microseconds(500), microseconds(700), microseconds(3000), microseconds(9'000'000)}) {
    metrics.commit_took(d);
  }

  const Exposition e = parsed(metrics.render());
  const std::string requests = "kalumbatiro_http_requests_total";
  EXPECT_EQ(value_of(e, requests, {{"route", "/plain"}, {"method", "GET"}, {"status", "200"}}), 2);
  EXPECT_EQ(value_of(e, requests, {{"route", "/odd \"quoted\" \\ and\nbroken"}, {"method", "POST"}, {"status", "201"}}),
            1);
  EXPECT_EQ(value_of(e, requests, {{"route", "/plain"}, {"method", "GET"}, {"status", "other"}}), 1);
  EXPECT_EQ(value_of(e, requests, {{"route", "other"}, {"method", "other"}, {"status", "404"}}), 1);
  EXPECT_EQ(value_of(e, "kalumbatiro_dropped_frames_total"), 5);
  EXPECT_EQ(value_of(e, "kalumbatiro_open_websockets"), 1);

  // A bound is inclusive: 500 µs lands in the first bucket.
  const std::string bucket = "kalumbatiro_write_commit_seconds_bucket";
  EXPECT_EQ(value_of(e, bucket, {{"le", "0.0005"}}), 2);
  EXPECT_EQ(value_of(e, bucket, {{"le", "0.001"}}), 3);
  EXPECT_EQ(value_of(e, bucket, {{"le", "0.005"}}), 4);
  EXPECT_EQ(value_of(e, bucket, {{"le", "5"}}), 4);
  EXPECT_EQ(value_of(e, bucket, {{"le", "+Inf"}}), 5);
  // Compared with a tolerance, as the sum is a fraction that floating point need not hold exactly.
  EXPECT_NEAR(value_of(e, "kalumbatiro_write_commit_seconds_sum"), 9.0043, 1e-9);
  EXPECT_EQ(value_of(e, "kalumbatiro_build_info", {{"version", std::string(kc::PRODUCT_VERSION)}}), 1);
}

// Labels must come from the route table, never from the request: ids become {id}, queries are
// dropped, and an unknown path or a known path with the wrong method becomes "other" for both
// route and method. Otherwise callers could create endless label sets and put tokens into the
// figures.
TEST(ExpositionTest, TheRouteLabelsAreTemplatesOfTheRouteTable) {
  const std::string realtime(protocol::REALTIME_PATH);
  struct Case {
    std::string method, target, route, label_method;
  };
  const Case cases[] = {
      {"POST", "/api/v1/chats/0b6c1a4e-1111-4222-8333-944445555666/messages?x=1", "/api/v1/chats/{id}/messages", "POST"},
      {"GET", "/api/v1/chats/abc/messages", "/api/v1/chats/{id}/messages", "GET"},
      {"DELETE", "/api/v1/messages/abc", "/api/v1/messages/{id}", "DELETE"},
      {"GET", "/health", "/health", "GET"},
      {"GET", realtime + "?token=secret", realtime, "GET"},
      {"GET", "/secret/path/of/a/probe", "other", "other"},
      {"PUT", "/health", "other", "other"},
  };
  for (const Case& c : cases) {
    // A fresh registry per case, so the count of 1 can only come from this case's request.
    Metrics one(metric_routes());
    one.request(metric_route(c.method, c.target), 200);
    const std::string text = one.render();
    const Exposition e = parsed(text);
    EXPECT_EQ(value_of(e, "kalumbatiro_http_requests_total",
                       {{"route", c.route}, {"method", c.label_method}, {"status", "200"}}),
              1)
        << c.method << " " << c.target << "\n"
        << text;
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  }
}

// The real server on loopback, with its scrape listener.
ServeSettings with_metrics(MetricsOptions options = {}) {
  ServeSettings settings = ServerFixture::fixture_settings();
  // Overrides whatever the caller set: port 0 lets the system pick a free one, so several servers
  // can run side by side. Tests ask metrics_port() for the real number.
  options.port = 0;
  settings.metrics = options;
  // A low limit lets the login test reach the throttled answer after a few wrong passwords.
  settings.login_limits.max_failures = 2;
  return settings;
}

// Fetches the figures from the scrape port, not the main one, and puts them through the format
// checks, so each scrape is also a test of the text.
Exposition scrape(ServerFixture& server) {
  const HttpReply reply = http_call(server.instance().metrics_port(), "GET", "/metrics");
  EXPECT_EQ(reply.status, 200u);
  // The count is asked first because at() throws on a missing header; this way a missing one shows
  // as a plain mismatch.
  EXPECT_EQ(reply.headers.count("Content-Type") ? reply.headers.at("Content-Type") : "",
            "text/plain; version=0.0.4; charset=utf-8");
  return parsed(reply.body);
}

// Checks differences between two scrapes, not totals, since the logins and the socket set up
// beforehand may have moved counters already.
TEST(MetricsTest, CountersMoveByWhatRequestsDid) {
  ServerFixture server(with_metrics());
  server.add_user("olga");
  server.add_user("ivan");
  const std::string chat = server.direct_chat("olga", "ivan");
  const LoggedIn olga = server.login("olga"), ivan = server.login("ivan");
  // Declared before the socket that is connected through it, and so destroyed after it.
  ClientLoop loop;
  auto socket = WsClient::connect(loop, server.port(), ivan.access);
  ASSERT_NE(socket, nullptr);

  const Exposition before = scrape(server);
  // Looks for HELP and TYPE, not samples, because a counter that has not moved has no sample line
  // yet.
  for (const char* family : {"http_requests_total", "open_connections", "open_websockets", "messages_sent_total",
                             "failed_logins_total", "throttled_logins_total", "dropped_frames_total",
                             "write_commit_seconds", "build_info"}) {
    const std::string name = std::string("kalumbatiro_") + family;
    EXPECT_TRUE(before.types.contains(name) && before.helps.contains(name)) << name;
  }
  EXPECT_EQ(value_of(before, "kalumbatiro_open_websockets"), 1);
  EXPECT_GE(value_of(before, "kalumbatiro_open_connections"), 1);
  EXPECT_EQ(value_of(before, "kalumbatiro_build_info", {{"version", std::string(kc::PRODUCT_VERSION)}}), 1);

  // Failed logins until the limiter steps in, a message, a path nobody serves.
  int refused = 0, throttled = 0;
  // Ends at the first 429. The bound of ten refusals keeps a limiter that never steps in from
  // looping forever; the assertion after the loop then fails instead.
  while (throttled == 0 && refused < 10) {
    auto reply = http_call(server.port(), "POST", "/api/v1/auth/login", {},
                           Json{{"username", "olga"}, {"password", "wrong-password"}}.dump());
    ASSERT_TRUE(reply.status == 401 || reply.status == 429) << reply.status;
    (reply.status == 401 ? refused : throttled)++;
  }
  ASSERT_EQ(throttled, 1);
  const std::string messages = "/api/v1/chats/" + chat + "/messages";
  ASSERT_EQ(server.post(messages, olga.access, Json{{"text", "привет"}}).status, 201u);
  // The access token is put in the path so that the last checks can prove an unserved path does
  // not leak into the figures.
  ASSERT_EQ(server.get("/no/such/path/" + olga.access, "").status, 404u);
  ASSERT_TRUE(socket->next());  // the message reached ivan's socket

  const Exposition after = scrape(server);
  // A sample missing from a scrape reads as 0, so a counter that first appears in the second
  // scrape still gives the right difference.
  auto moved = [&](const std::string& name, const std::map<std::string, std::string>& labels = {}) {
    return value_of(after, name, labels) - value_of(before, name, labels);
  };
  const std::string requests = "kalumbatiro_http_requests_total";
  // Exactly the 401 answers: the throttled attempt must not count as a failed login too, but only
  // in the counter below.
  EXPECT_EQ(moved("kalumbatiro_failed_logins_total"), refused);
  EXPECT_EQ(moved("kalumbatiro_throttled_logins_total"), 1);
  EXPECT_EQ(moved("kalumbatiro_messages_sent_total"), 1);
  EXPECT_EQ(moved(requests, {{"route", "/api/v1/auth/login"}, {"method", "POST"}, {"status", "401"}}), refused);
  EXPECT_EQ(moved(requests, {{"route", "/api/v1/auth/login"}, {"method", "POST"}, {"status", "429"}}), 1);
  EXPECT_EQ(moved(requests, {{"route", "/api/v1/chats/{id}/messages"}, {"method", "POST"}, {"status", "201"}}), 1);
  EXPECT_EQ(moved(requests, {{"route", "other"}, {"method", "other"}, {"status", "404"}}), 1);
  // Only a lower bound, as the test does not fix how many commits the requests cause.
  EXPECT_GE(moved("kalumbatiro_write_commit_seconds_count"), 1);
  EXPECT_GT(moved("kalumbatiro_write_commit_seconds_sum"), 0);
  EXPECT_EQ(value_of(after, "kalumbatiro_open_websockets"), 1);
  // The raw path, with the token in it, is nowhere in the figures.
  const HttpReply raw = http_call(server.instance().metrics_port(), "GET", "/metrics");
  EXPECT_EQ(raw.body.find(olga.access), std::string::npos);
  EXPECT_EQ(raw.body.find("/no/such/path"), std::string::npos);
}

// Tight limits make the bounds quick to reach: 300 ms for a request, 1024 bytes of headers and two
// connections at a time.
TEST(MetricsTest, TheScrapeListenerServesNothingElseAndBoundsItsClients) {
  MetricsOptions options;
  options.request_timeout = 300ms;
  options.header_limit = 1024;
  options.max_connections = 2;
  ServerFixture server(with_metrics(options));
  const std::uint16_t port = server.instance().metrics_port();
  // A port of 0 would mean that no scrape listener is running.
  ASSERT_NE(port, 0);
  ASSERT_NE(port, server.port());

  struct Case {
    const char* method;
    const char* target;
    unsigned status;
  };
  // A query does not hide the page, paths of the main server are unknown here, and a wrong method
  // on the known path gives 405, not 404.
  for (const Case& c : {Case{"GET", "/metrics?fresh=1", 200}, Case{"GET", "/health", 404},
                        Case{"GET", "/api/v1/me", 404}, Case{"POST", "/metrics", 405}}) {
    EXPECT_EQ(http_call(port, c.method, c.target).status, c.status) << c.method << " " << c.target;
  }

  RawConnection oversized(port);
  // Over the header limit, yet read whole at once: no unread bytes turn the close into a reset.
  oversized.send("GET /metrics HTTP/1.1\r\nHost: x\r\nX-Filler: " + std::string(1200, 'a') + "\r\n\r\n");
  EXPECT_TRUE(oversized.closed_within(5s));
  EXPECT_NE(oversized.received().find(" 431 "), std::string::npos) << oversized.received();

  // Two connections hold the cap: a third is closed at once, unanswered; the
  // two are served, and one that stays silent ends at the time-out.
  RawConnection first(port), silent(port);
  // Has to connect after the other two, which then hold both places. It sends nothing, so the cap
  // is seen to act on the connection itself and not on a request.
  RawConnection refused(port);
  EXPECT_TRUE(refused.closed_within(5s));
  EXPECT_TRUE(refused.received().empty());
  // The wait for the refused connection counts against this one's 300 ms, so the request goes out
  // right after it; a long pause here would get it cut like the silent one.
  first.send("GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(first.read_until("kalumbatiro_build_info{")) << first.received();
  EXPECT_TRUE(silent.closed_within(5s));
  EXPECT_TRUE(silent.received().empty());
  EXPECT_TRUE(first.closed_within(5s));  // idle after its answer: the same time-out
  // With both places given back a new client is served, so the cap counts open connections and not
  // all those ever accepted.
  EXPECT_EQ(http_call(port, "GET", "/metrics").status, 200u);
}

// Without metrics settings there is no listener and the port reads 0. Two servers in one process
// must not share counters, so a request to the first may not show in the second.
TEST(MetricsTest, EachInstanceCountsItsOwnAndNoneListensUnasked) {
  ServerFixture plain;
  EXPECT_EQ(plain.instance().metrics_port(), 0);
  ServerFixture first(with_metrics()), second(with_metrics());
  ASSERT_EQ(http_call(first.port(), "GET", "/nowhere").status, 404u);
  const Exposition a = scrape(first), b = scrape(second);
  const std::map<std::string, std::string> labels = {{"route", "other"}, {"method", "other"}, {"status", "404"}};
  EXPECT_EQ(value_of(a, "kalumbatiro_http_requests_total", labels), 1);
  EXPECT_EQ(value_of(b, "kalumbatiro_http_requests_total", labels), 0);
}

}  // namespace
}  // namespace kc::server::test
