#include "server/app/cli.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <arpa/inet.h>
#include <sys/stat.h>

#include <CLI/CLI.hpp>

#include <cstdlib>
#include <iostream>

#include "server/app/instance.hpp"
#include "server/app/seed.hpp"
#include "server/auth/auth.hpp"
#include "util/unicode.hpp"

namespace kc::server {

std::filesystem::path default_data_dir(const Environment& env) {
  if (auto dir = env("KALUMBATIRO_SERVER_DATA"); dir && !dir->empty()) return *dir;
  if (auto xdg = env("XDG_DATA_HOME"); xdg && !xdg->empty()) return std::filesystem::path(*xdg) / "kalumbatiro-server";
  if (auto home = env("HOME"); home && !home->empty()) {
    return std::filesystem::path(*home) / ".local" / "share" / "kalumbatiro-server";
  }
  return std::filesystem::path(".local") / "share" / "kalumbatiro-server";
}

namespace {

constexpr int EXIT_USAGE = 2;

struct UsageError {
  std::string message;
};

// "HOST:PORT", "[V6]:PORT".
bool parse_listen(const std::string& text, std::string& host, std::uint16_t& port) {
  auto colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  host = text.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string digits = text.substr(colon + 1);
  if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) return false;
  unsigned long value = std::stoul(digits);
  if (value > 65535) return false;
  port = static_cast<std::uint16_t>(value);
  return true;
}

// An IPv4 or IPv6 address in the form the server writes peers' addresses in.
std::optional<std::string> parse_ip_address(const std::string& text) {
  unsigned char bytes[16];
  char out[INET6_ADDRSTRLEN];
  for (int family : {AF_INET, AF_INET6}) {
    if (::inet_pton(family, text.c_str(), bytes) == 1 && ::inet_ntop(family, bytes, out, sizeof out)) return out;
  }
  return std::nullopt;
}

std::optional<std::string> read_password(std::istream& in) {
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

int report(std::ostream& err, const Failure& failure) {
  err << "kalumbatiro-server: " << failure.message << "\n";
  return 1;
}

// Every connection holds a descriptor, and the usual soft limit of 1024 is about
// the default connection cap: the soft limit is raised to the hard one.
void raise_file_limit() {
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur >= files.rlim_max) return;
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);
}

int serve(ServeSettings settings, std::ostream& err) {
  raise_file_limit();
  // Signals are taken by sigwait below; every thread started from here on
  // inherits the blocked mask, so none of them is interrupted.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  std::string host = settings.http.host;
  auto instance = ServerInstance::start(std::move(settings));
  if (!instance) return report(err, instance.error());
  // One write, so that a reader of the log never sees half of this line.
  std::string ready = "kalumbatiro-server: listening on " + host + ":" + std::to_string((*instance)->port()) + "\n";
  err << ready << std::flush;
  int received = 0;
  sigwait(&signals, &received);
  err << "kalumbatiro-server: stopping" << std::endl;
  (*instance)->stop();
  instance->reset();  // the database is closed here
  err << "kalumbatiro-server: stopped" << std::endl;
  return 0;
}

}  // namespace

int run_command_line(int argc, const char* const* argv, std::istream& in, std::ostream& out, std::ostream& err,
                     const Environment& env) {
  // Whatever the server creates (data folder, database, its journal) is its own alone.
  ::umask(077);
  CLI::App app{"kalumbatiro-server: messaging server for kalumbatiro-console", "kalumbatiro-server"};
  app.require_subcommand(1);
  std::string data_dir;
  auto add_data = [&](CLI::App* command) {
    command->add_option("--data", data_dir, "data directory (default: $KALUMBATIRO_SERVER_DATA, "
                                            "$XDG_DATA_HOME/kalumbatiro-server or ~/.local/share/kalumbatiro-server)");
  };

  auto* serve_cmd = app.add_subcommand("serve", "run the server until SIGINT or SIGTERM");
  add_data(serve_cmd);
  std::string listen = "127.0.0.1:8080";
  std::string tls_cert;
  std::string tls_key;
  long long access_ttl = 900;
  long long refresh_ttl = 30LL * 24 * 3600;
  std::size_t max_connections = HttpOptions{}.max_connections;
  serve_cmd->add_option("--listen", listen, "HOST:PORT to listen on (default 127.0.0.1:8080)");
  auto* cert_opt = serve_cmd->add_option("--tls-cert", tls_cert, "PEM certificate chain: serve https and wss");
  auto* key_opt = serve_cmd->add_option("--tls-key", tls_key, "PEM private key of the certificate");
  cert_opt->needs(key_opt);
  key_opt->needs(cert_opt);
  serve_cmd->add_option("--access-ttl", access_ttl, "access token lifetime in seconds (default 900)")
      ->check(CLI::Range(1LL, 365LL * 24 * 3600));
  serve_cmd->add_option("--refresh-ttl", refresh_ttl, "refresh token lifetime in seconds (default 30 days)")
      ->check(CLI::Range(1LL, 3650LL * 24 * 3600));
  serve_cmd->add_option("--max-connections", max_connections,
                        "open connections at most, WebSockets included; more are closed at once (default " +
                            std::to_string(max_connections) + ")")
      ->check(CLI::Range(std::size_t{1}, std::size_t{1'000'000}));
  const HttpOptions http_defaults;
  const LoginLimits login_defaults;
  const RateLimits send_defaults;
  long long login_ttl = TokenLifetimes{}.login.count();
  std::size_t per_source = http_defaults.max_connections_per_source;
  std::size_t per_user = http_defaults.max_websockets_per_user;
  std::size_t password_queue = http_defaults.password_queue_limit;
  int login_failures = login_defaults.max_failures;
  int source_failures = login_defaults.max_source_failures;
  long long login_window = login_defaults.window.count();
  double send_rate = send_defaults.per_second;
  double send_burst = send_defaults.burst;
  std::vector<std::string> trusted_proxies;
  serve_cmd->add_option("--login-ttl", login_ttl,
                        "seconds a login lasts from its password check, refreshes included (default 90 days)")
      ->check(CLI::Range(1LL, 3650LL * 24 * 3600));
  serve_cmd->add_option("--max-connections-per-source", per_source,
                        "open connections from one client address at most (default " + std::to_string(per_source) +
                            ")")
      ->check(CLI::Range(std::size_t{1}, std::size_t{1'000'000}));
  serve_cmd->add_option("--max-websockets-per-user", per_user,
                        "live WebSockets of one user at most (default " + std::to_string(per_user) + ")")
      ->check(CLI::Range(std::size_t{1}, std::size_t{100'000}));
  serve_cmd->add_option("--login-failures", login_failures,
                        "failed logins at one account from one address before it must wait (default " +
                            std::to_string(login_failures) + ")")
      ->check(CLI::Range(1, 1'000'000));
  serve_cmd->add_option("--login-source-failures", source_failures,
                        "failed logins from one address, whatever the names, before it must wait (default " +
                            std::to_string(source_failures) + ")")
      ->check(CLI::Range(1, 1'000'000));
  serve_cmd->add_option("--login-window", login_window,
                        "seconds a failed login counts for (default " + std::to_string(login_window) + ")")
      ->check(CLI::Range(1LL, 7LL * 24 * 3600));
  serve_cmd->add_option("--password-queue", password_queue,
                        "password checks waiting or running at most; more are answered 503 (default " +
                            std::to_string(password_queue) + ")")
      ->check(CLI::Range(std::size_t{1}, std::size_t{100'000}));
  serve_cmd->add_option("--send-rate", send_rate,
                        "messages a second one user may send over time; 0: no limit (default 20)")
      ->check(CLI::Range(0.0, 1e6));
  serve_cmd->add_option("--send-burst", send_burst, "messages one user may send at once (default 100)")
      ->check(CLI::Range(1.0, 1e6));
  serve_cmd->add_option("--trusted-proxy", trusted_proxies,
                        "IP address of a proxy in front of the server whose X-Forwarded-For names the client; "
                        "may be given more than once (default none)");

  auto* add_user_cmd = app.add_subcommand("add-user", "add a user; the password is the first line of standard input");
  add_data(add_user_cmd);
  std::string username;
  std::string first_name;
  std::string last_name;
  add_user_cmd->add_option("NAME", username, "user name: 1 to 64 of A-Z a-z 0-9 _ . -")->required();
  add_user_cmd->add_option("--first-name", first_name, "first name");
  add_user_cmd->add_option("--last-name", last_name, "last name");

  auto* set_password_cmd =
      app.add_subcommand("set-password", "set a new password from standard input; ends every login of the user");
  add_data(set_password_cmd);
  set_password_cmd->add_option("NAME", username, "user name")->required();

  auto* add_chat_cmd = app.add_subcommand("add-chat", "add a direct chat (--direct A B) or a group (--group TITLE OWNER ...)");
  add_data(add_chat_cmd);
  bool direct = false;
  std::string group_title;
  std::vector<std::string> names;
  auto* direct_opt = add_chat_cmd->add_flag("--direct", direct, "a direct chat of the two users named");
  auto* group_opt = add_chat_cmd->add_option("--group", group_title, "a group with this title; the first user owns it");
  direct_opt->excludes(group_opt);
  add_chat_cmd->add_option("NAMES", names, "user names")->required();

  auto* seed_cmd = app.add_subcommand("seed-demo", "fill an empty data directory with demo users, chats and history");
  add_data(seed_cmd);
  std::string demo_file;
  seed_cmd->add_option("--file", demo_file, "demo data file (default: kalumbatiro-server-demo.json beside the program)");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    int code = app.exit(e, out, err);
    return code == 0 ? 0 : EXIT_USAGE;
  }

  try {
    std::filesystem::path dir = data_dir.empty() ? default_data_dir(env) : std::filesystem::path(data_dir);
    PasswordCost cost = PasswordCost::interactive();

    if (serve_cmd->parsed()) {
      ServeSettings settings;
      settings.data_dir = dir;
      if (!parse_listen(listen, settings.http.host, settings.http.port)) {
        throw UsageError{"--listen wants HOST:PORT, got \"" + listen + "\""};
      }
      settings.http.tls_certificate_file = tls_cert;
      settings.http.tls_private_key_file = tls_key;
      settings.lifetimes.access = std::chrono::seconds(access_ttl);
      settings.lifetimes.refresh = std::chrono::seconds(refresh_ttl);
      settings.http.max_connections = max_connections;
      settings.http.max_connections_per_source = per_source;
      settings.http.max_websockets_per_user = per_user;
      settings.http.password_queue_limit = password_queue;
      for (const std::string& proxy : trusted_proxies) {
        auto address = parse_ip_address(proxy);
        if (!address) throw UsageError{"--trusted-proxy wants an IP address, got \"" + proxy + "\""};
        settings.http.trusted_proxies.push_back(*address);
      }
      settings.lifetimes.login = std::chrono::seconds(login_ttl);
      settings.login_limits.max_failures = login_failures;
      settings.login_limits.max_source_failures = source_failures;
      settings.login_limits.window = std::chrono::seconds(login_window);
      settings.send_limits.per_second = send_rate;
      settings.send_limits.burst = send_burst;
      settings.password_cost = cost;
      return serve(std::move(settings), err);
    }

    if (add_chat_cmd->parsed()) {
      if (!direct && group_opt->empty()) throw UsageError{"give either --direct or --group"};
      if (direct && names.size() != 2) throw UsageError{"--direct takes exactly two user names"};
      if (!direct && trim_unicode(group_title).empty()) throw UsageError{"the group title is empty"};
    }
    if (add_user_cmd->parsed() && !valid_username(username)) {
      throw UsageError{"bad user name \"" + username + "\": use 1 to 64 of A-Z a-z 0-9 _ . -"};
    }

    auto store = open_data_dir(dir);
    if (!store) return report(err, store.error());

    if (add_user_cmd->parsed() || set_password_cmd->parsed()) {
      auto password = read_password(in);
      if (!password) return report(err, fail(Fault::Invalid, "no password on standard input"));
      if (auto ok = check_new_password(*password); !ok) return report(err, ok.error());
      PasswordHasher hasher(cost, 1);
      auto hash = hasher.hash(*password);
      if (!hash) return report(err, hash.error());
      if (add_user_cmd->parsed()) {
        auto user = (*store)->users().add_user(NewUser{username, first_name, last_name, *hash});
        if (!user) {
          if (user.error().fault == Fault::Exists) {
            return report(err, fail(Fault::Exists, "user " + username + " already exists"));
          }
          return report(err, user.error());
        }
        out << user->id << "\n";
        return 0;
      }
      auto done = (*store)->users().set_password_hash(username, *hash);
      if (!done) return report(err, done.error());
      return 0;
    }

    if (add_chat_cmd->parsed()) {
      ChatStore& chats = (*store)->chats();
      auto chat = direct ? chats.add_direct_chat(names[0], names[1]) : chats.add_group_chat(group_title, names);
      if (!chat) return report(err, chat.error());
      out << chat->id << "\n";
      return 0;
    }

    if (seed_cmd->parsed()) {
      PasswordHasher hasher(cost, 1);
      auto file = demo_file.empty() ? default_demo_file() : std::filesystem::path(demo_file);
      auto seeded = seed_demo(**store, hasher, file, system_wall_clock());
      if (!seeded) return report(err, seeded.error());
      err << "kalumbatiro-server: demo data loaded into " << dir.string() << "\n";
      return 0;
    }
  } catch (const UsageError& e) {
    err << "kalumbatiro-server: " << e.message << "\n";
    return EXIT_USAGE;
  } catch (const std::exception& e) {
    err << "kalumbatiro-server: " << e.what() << "\n";
    return 1;
  }
  return EXIT_USAGE;
}

}  // namespace kc::server
