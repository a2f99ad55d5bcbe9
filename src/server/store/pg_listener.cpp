#include "server/store/pg_listener.hpp"

#include <libpq-fe.h>
#include <poll.h>
#include <unistd.h>
#include <fcntl.h>

#include <cerrno>
#include <optional>
#include <thread>

namespace kc::server {

namespace {

using Connection = std::unique_ptr<PGconn, decltype(&PQfinish)>;
using QueryResult = std::unique_ptr<PGresult, decltype(&PQclear)>;

constexpr const char* READ_SPILLED = "read_spilled_notification";

// The last line of libpq's message, without the password it never contains.
std::string error_text(PGconn* connection) {
  std::string text = connection != nullptr ? PQerrorMessage(connection) : "out of memory";
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text.empty() ? "connection lost" : text;
}

bool succeeded(PGresult* result, ExecStatusType wanted) { return result != nullptr && PQresultStatus(result) == wanted; }

}  // namespace

struct PgListener::Impl {
  std::string uri;
  std::string channel;
  ListenerEvents events;
  ListenerOptions options;
  Connection connection{nullptr, &PQfinish};
  int wake[2] = {-1, -1};
  std::thread thread;

  ~Impl() {
    for (int fd : wake) {
      if (fd >= 0) ::close(fd);
    }
  }

  // Connects, prepares the read-back of long payloads and listens; the reason when it cannot.
  std::optional<std::string> listen() {
    const std::string timeout = std::to_string(options.connect_timeout.count());
    // The URI is expanded first; the settings after it add to it. Keep-alives
    // find a connection whose peer vanished without a word.
    const char* keys[] = {"dbname", "connect_timeout", "keepalives", "keepalives_idle", "keepalives_interval",
                          "keepalives_count", "application_name", nullptr};
    const char* values[] = {uri.c_str(), timeout.c_str(), "1", "10", "5", "3", "kalumbatiro-server listener", nullptr};
    Connection fresh(PQconnectdbParams(keys, values, 1), &PQfinish);
    if (!fresh || PQstatus(fresh.get()) != CONNECTION_OK) return error_text(fresh.get());
    // The server's notices (its reason for ending the connection among them)
    // reach the owner through `lost`, not standard error.
    PQsetNoticeProcessor(fresh.get(), [](void*, const char*) {}, nullptr);
    QueryResult prepared(PQprepare(fresh.get(), READ_SPILLED, "SELECT payload FROM notifications WHERE seq = $1", 1,
                                   nullptr),
                         &PQclear);
    // A database without the table yet (an older schema) still carries short payloads.
    std::unique_ptr<char, decltype(&PQfreemem)> quoted(
        PQescapeIdentifier(fresh.get(), channel.c_str(), channel.size()), &PQfreemem);
    if (!quoted) return error_text(fresh.get());
    QueryResult listening(PQexec(fresh.get(), ("LISTEN " + std::string(quoted.get())).c_str()), &PQclear);
    if (!succeeded(listening.get(), PGRES_COMMAND_OK)) return error_text(fresh.get());
    connection = std::move(fresh);
    return std::nullopt;
  }

  // The payload as sent: a reference is read back from the database.
  std::optional<std::string> resolve(const char* payload) {
    std::string_view text(payload);
    if (text.empty() || text.front() != NOTIFY_REFERENCE_MARK) return std::string(text);
    const std::string seq(text.substr(1));
    const char* params[] = {seq.c_str()};
    QueryResult row(PQexecPrepared(connection.get(), READ_SPILLED, 1, params, nullptr, nullptr, 0), &PQclear);
    if (!succeeded(row.get(), PGRES_TUPLES_OK) || PQntuples(row.get()) != 1) return std::nullopt;
    return std::string(PQgetvalue(row.get(), 0, 0), static_cast<std::size_t>(PQgetlength(row.get(), 0, 0)));
  }

  void lose(const std::string& why) {
    connection.reset();
    if (events.lost) events.lost(why);
  }

  // False when stop() woke it: waits `delay`, or for the connection to have input.
  bool wait(int fd, int timeout_ms) {
    pollfd fds[2] = {{wake[0], POLLIN, 0}, {fd, POLLIN, 0}};
    const nfds_t count = fd >= 0 ? 2 : 1;
    while (::poll(fds, count, timeout_ms) < 0) {
      if (errno != EINTR) return false;
    }
    return (fds[0].revents & POLLIN) == 0;
  }

  // Takes whatever arrived; false when the connection broke meanwhile.
  bool take_input() {
    if (PQconsumeInput(connection.get()) == 0) return false;
    while (PGnotify* notice = PQnotifies(connection.get())) {
      std::optional<std::string> payload = resolve(notice->extra);
      PQfreemem(notice);
      if (!payload) return false;  // read back failed: treat as lost, so nothing is silently missed
      if (events.payload) events.payload(*payload);
    }
    return PQstatus(connection.get()) == CONNECTION_OK;
  }

  void run() {
    for (;;) {
      if (!connection) {
        if (!wait(-1, static_cast<int>(options.retry_delay.count()))) return;
        if (listen()) continue;
        if (events.listening) events.listening();
      }
      if (!wait(PQsocket(connection.get()), -1)) return;
      if (!take_input()) lose(error_text(connection.get()));
    }
  }
};

Result<std::unique_ptr<PgListener>> PgListener::start(const std::string& uri, const std::string& channel,
                                                      ListenerEvents events, ListenerOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->uri = uri;
  impl->channel = channel;
  impl->events = std::move(events);
  impl->options = options;
  if (::pipe2(impl->wake, O_CLOEXEC) != 0) return fail(Fault::Unavailable, "cannot make the listener's wake pipe");
  if (auto why = impl->listen()) return fail(Fault::Unavailable, "cannot listen for events: " + *why);
  Impl* raw = impl.get();
  raw->thread = std::thread([raw] { raw->run(); });
  return std::unique_ptr<PgListener>(new PgListener(std::move(impl)));
}

PgListener::PgListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

PgListener::~PgListener() {
  const char stop = 1;
  (void)!::write(impl_->wake[1], &stop, 1);
  impl_->thread.join();
}

}  // namespace kc::server
