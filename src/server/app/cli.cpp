/*
 * Turns an argument vector into one run of one subcommand and an exit code. run_command_line
 * builds the CLI11 parser through add_commands, whose options write straight into an Args object.
 * Once parsing succeeds, run_command reads Args, settles the database and the data folder, and
 * hands over to the subcommand that was parsed. Numbers are checked by validators during parsing;
 * listen and proxy addresses are checked later, when serve's settings are built, and a bad one is
 * thrown as UsageError. Failures of the work itself come back as Result values and are printed by
 * report.
 */
#include "server/app/cli.hpp"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <CLI/CLI.hpp>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "kc_version.hpp"
#include "server/app/admin_commands.hpp"
#include "server/app/instance.hpp"
#include "server/app/serve_command.hpp"
#include "server/app/seed.hpp"
#include "server/auth/auth.hpp"
#include "server/store/pg_migrate.hpp"
#include "server/store/sqlite_store.hpp"
#include "util/unicode.hpp"

namespace kc::server {

std::optional<std::filesystem::path> default_data_dir(const Environment& env) {
  // An empty variable counts as unset in each of the three steps. This one names the folder
  // itself, while the others get the program's name appended: XDG_DATA_HOME=/x gives
  // /x/kalumbatiro-server.
  if (auto dir = env("KALUMBATIRO_SERVER_DATA"); dir && !dir->empty()) return *dir;
  if (auto xdg = env("XDG_DATA_HOME"); xdg && !xdg->empty()) return std::filesystem::path(*xdg) / "kalumbatiro-server";
  if (auto home = env("HOME"); home && !home->empty()) {
    return std::filesystem::path(*home) / ".local" / "share" / "kalumbatiro-server";
  }
  return std::nullopt;
}

namespace {

// Used for errors the parser finds and for a UsageError thrown after parsing, so a script sees the
// same code for both.
constexpr int EXIT_USAGE = 2;

// Not derived from std::exception, so run_command_line needs a catch clause of its own for it; the
// std::exception clause would let it through.
struct UsageError {
  std::string message;
};

// "HOST:PORT" (an address or a host name), "[V6]:PORT" or ":PORT" (every
// interface, which leaves `host` empty).
bool parse_listen(const std::string& text, std::string& host, std::uint16_t& port) {
  // The last colon splits off the port, so "[::1]:8080" becomes "[::1]" and "8080". `host` is
  // written before the port is checked: after a false answer its content means nothing.
  auto colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  host = text.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    // The brackets are dropped, "[::1]" to "::1". A bare "[]" is too short for this branch and is
    // refused by the next one.
    host = host.substr(1, host.size() - 2);
  } else if (host.find_first_of("[]:") != std::string::npos) {
    // Without brackets "::1:8080" would split into "::1" and 8080, a guess at what was meant; the
    // colon left in the host gives it away.
    return false;  // an IPv6 address goes in brackets
  }
  std::string digits = text.substr(colon + 1);
  // Five digits at most keep std::stoul from overflowing and throwing, and the digit test refuses
  // signs and blanks. "70000" passes here and falls at the range check below; port 0 is accepted.
  if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) return false;
  unsigned long value = std::stoul(digits);
  if (value > 65535) return false;
  port = static_cast<std::uint16_t>(value);
  return true;
}

// An IPv4 or IPv6 address in the form the server writes peers' addresses in.
std::optional<std::string> parse_ip_address(const std::string& text) {
  // Sixteen bytes hold the longer of the two, an IPv6 address; IPv4 uses the first four.
  unsigned char bytes[16];
  char out[INET6_ADDRSTRLEN];
  for (int family : {AF_INET, AF_INET6}) {
    // Reading the address and writing it back brings its spellings to one: "2001:DB8:0:0::1" comes
    // out as "2001:db8::1". A host name fails both families and gives none.
    if (::inet_pton(family, text.c_str(), bytes) == 1 && ::inet_ntop(family, bytes, out, sizeof out)) return out;
  }
  return std::nullopt;
}

std::string version_line() { return "kalumbatiro-server " + std::string(PRODUCT_VERSION); }

int report(std::ostream& err, const Failure& failure) {
  err << "kalumbatiro-server: " << failure.message << "\n";
  return 1;
}

// What the command line names, subcommand by subcommand.
struct ServeArgs {
  std::string listen = "127.0.0.1:8080";
  std::string metrics_listen;  // none: no metrics listener
  std::string tls_cert;
  std::string tls_key;
  // These two defaults, 900 seconds and 30 days, are written out again in the help text of their
  // options; change both places together.
  long long access_ttl = 900;
  long long refresh_ttl = 30LL * 24 * 3600;
  // Defaults read from a default-made options struct follow that struct when it changes. Where the
  // help text prints the field, it does so at registration, before parsing can overwrite it.
  std::size_t max_connections = HttpOptions{}.max_connections;
  long long login_ttl = TokenLifetimes{}.login.count();
  long long login_check = std::chrono::duration_cast<std::chrono::seconds>(HttpOptions{}.ws_login_check).count();
  std::size_t per_source = HttpOptions{}.max_connections_per_source;
  std::size_t per_user = HttpOptions{}.max_websockets_per_user;
  std::size_t password_queue = HttpOptions{}.password_queue_limit;
  int login_failures = LoginLimits{}.max_failures;
  int source_failures = LoginLimits{}.max_source_failures;
  long long login_window = LoginLimits{}.window.count();
  // The help texts of --send-rate and --send-burst spell their defaults out as 20 and 100, so a
  // change of RateLimits has to be carried there by hand.
  double send_rate = RateLimits{}.per_second;
  double send_burst = RateLimits{}.burst;
  std::vector<std::string> trusted_proxies;
  LogFormat log_format = LogFormat::Text;
};

// Numbers on the command line, refused with what was wanted when they are not
// numbers at all, not only when they are out of range.
CLI::Validator whole_number(long long low, long long high, const std::string& unit = "") {
  // With the unit " of seconds" and the range 1 to 3600 this reads "a whole number of seconds from
  // 1 to 3600". The text is copied into the validator, which lives on after this function returns.
  const std::string wanted = "a whole number" + unit + " from " + std::to_string(low) + " to " + std::to_string(high);
  return CLI::Validator(
      [low, high, wanted](std::string& text) -> std::string {
        long long value = 0;
        auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        // std::from_chars stops at the first character it cannot use, so the end must be compared
        // too: "10s" parses as 10 but stops before the "s" and is refused. A number too large for
        // long long sets `error`. The bound field is converted by CLI11 afterwards, so `high` must
        // also fit the field's own type, an int for --login-failures.
        if (error != std::errc{} || end != text.data() + text.size() || value < low || value > high) {
          return "\"" + text + "\" is not " + wanted;
        }
        // An empty string is how a CLI11 validator says that the value is good; anything else is
        // the error message.
        return {};
      },
      "INT");
}

CLI::Validator real_number(double low, double high) {
  char wanted[96];
  // %g keeps the bounds short, at the price of exponents: 1e6 is shown as "1e+06".
  std::snprintf(wanted, sizeof wanted, "a number from %g to %g", low, high);
  return CLI::Validator(
      [low, high, what = std::string(wanted)](std::string& text) -> std::string {
        double value = 0;
        auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        // The range test is written as a negation because of NaN, which std::from_chars reads from
        // "nan". Each comparison with NaN is false, so `value < low || value > high` would let it
        // pass.
        if (error != std::errc{} || end != text.data() + text.size() || !(value >= low && value <= high)) {
          return "\"" + text + "\" is not " + what;
        }
        return {};
      },
      "NUMBER");
}

// The options keep references to the fields of `a`, so it must stay where it is until parsing is
// over.
void add_serve_basics(CLI::App& serve_cmd, ServeArgs& a) {
  serve_cmd.add_option("--listen", a.listen,
                       "HOST:PORT, [IPV6]:PORT, or :PORT for every interface (default 127.0.0.1:8080)");
  // The check runs before the function, which therefore only has to tell "json" from "text".
  serve_cmd
      .add_option_function<std::string>(
          "--log-format", [&a](const std::string& text) { a.log_format = text == "json" ? LogFormat::Json : LogFormat::Text; },
          "text (default) or json: one JSON object a line")
      ->check(CLI::Validator(
          [](std::string& text) -> std::string {
            return text == "text" || text == "json" ? std::string() : "\"" + text + "\" is neither text nor json";
          },
          "text|json"));
  serve_cmd.add_option("--metrics-listen", a.metrics_listen,
                       "HOST:PORT to serve GET /metrics on, plain HTTP (default: not served)");
  auto* cert_opt = serve_cmd.add_option("--tls-cert", a.tls_cert, "PEM certificate chain: serve https and wss");
  auto* key_opt = serve_cmd.add_option("--tls-key", a.tls_key, "PEM private key of the certificate");
  // Each option needs the other, so giving a certificate without its key, or a key without its
  // certificate, is already a parse error.
  cert_opt->needs(key_opt);
  key_opt->needs(cert_opt);
  serve_cmd.add_option("--access-ttl", a.access_ttl, "access token lifetime in seconds (default 900)")
      ->check(whole_number(1, 365LL * 24 * 3600, " of seconds"));
  serve_cmd.add_option("--refresh-ttl", a.refresh_ttl, "refresh token lifetime in seconds (default 30 days)")
      ->check(whole_number(1, 3650LL * 24 * 3600, " of seconds"));
  serve_cmd.add_option("--max-connections", a.max_connections,
                       "open connections at most, WebSockets included; more are closed at once (default " +
                           std::to_string(a.max_connections) + ")")
      ->check(whole_number(1, 1'000'000));
  serve_cmd.add_option("--login-ttl", a.login_ttl,
                       "seconds a login lasts from its password check, refreshes included (default 90 days)")
      ->check(whole_number(1, 3650LL * 24 * 3600, " of seconds"));
  serve_cmd.add_option("--login-check", a.login_check,
                       "seconds between checks that an open WebSocket's login still holds, so a revoked or "
                       "disabled one is closed (default " + std::to_string(a.login_check) + ")")
      ->check(whole_number(1, 3600, " of seconds"));
}

void add_serve_limits(CLI::App& serve_cmd, ServeArgs& a) {
  serve_cmd.add_option("--max-connections-per-source", a.per_source,
                       "open connections from one client address at most (default " + std::to_string(a.per_source) +
                           ")")
      ->check(whole_number(1, 1'000'000));
  serve_cmd.add_option("--max-websockets-per-user", a.per_user,
                       "live WebSockets of one user at most (default " + std::to_string(a.per_user) + ")")
      ->check(whole_number(1, 100'000));
  // The two failure limits are stored as int; their upper bound of a million fits it.
  serve_cmd.add_option("--login-failures", a.login_failures,
                       "failed logins at one account from one address before it must wait (default " +
                           std::to_string(a.login_failures) + ")")
      ->check(whole_number(1, 1'000'000));
  serve_cmd.add_option("--login-source-failures", a.source_failures,
                       "failed logins from one address, whatever the names, before it must wait (default " +
                           std::to_string(a.source_failures) + ")")
      ->check(whole_number(1, 1'000'000));
  serve_cmd.add_option("--login-window", a.login_window,
                       "seconds a failed login counts for (default " + std::to_string(a.login_window) + ")")
      ->check(whole_number(1, 7LL * 24 * 3600, " of seconds"));
  serve_cmd.add_option("--password-queue", a.password_queue,
                       "password checks waiting or running at most; more are answered 503 (default " +
                           std::to_string(a.password_queue) + ")")
      ->check(whole_number(1, 100'000));
  serve_cmd.add_option("--send-rate", a.send_rate,
                       "messages a second one user may send over time; 0: no limit (default 20)")
      ->check(real_number(0.0, 1e6));
  serve_cmd.add_option("--send-burst", a.send_burst, "messages one user may send at once (default 100)")
      ->check(real_number(1.0, 1e6));
  // A vector collects the values of repeated options. They are not checked here: serve_settings
  // reads each one as an address.
  serve_cmd.add_option("--trusted-proxy", a.trusted_proxies,
                       "IP address of a proxy in front of the server whose X-Forwarded-For names the client; "
                       "may be given more than once (default none)");
}

// Builds serve's settings from the parsed options and throws UsageError at the first address it
// cannot read. `database` is left unset; the caller fills it in.
ServeSettings serve_settings(const ServeArgs& a, const std::filesystem::path& dir) {
  ServeSettings settings;
  settings.data_dir = dir;
  if (!parse_listen(a.listen, settings.http.host, settings.http.port)) {
    throw UsageError{"--listen wants HOST:PORT, [IPV6]:PORT or :PORT, got \"" + a.listen + "\""};
  }
  if (!a.metrics_listen.empty()) {
    // The optional must hold a value before parse_listen can write into it. Left unset, it tells
    // ServerInstance::start to open no metrics listener.
    settings.metrics.emplace();
    if (!parse_listen(a.metrics_listen, settings.metrics->host, settings.metrics->port)) {
      throw UsageError{"--metrics-listen wants HOST:PORT, [IPV6]:PORT or :PORT, got \"" + a.metrics_listen + "\""};
    }
  }
  settings.http.tls_certificate_file = a.tls_cert;
  settings.http.tls_private_key_file = a.tls_key;
  settings.lifetimes.access = std::chrono::seconds(a.access_ttl);
  settings.lifetimes.refresh = std::chrono::seconds(a.refresh_ttl);
  settings.http.max_connections = a.max_connections;
  settings.http.max_connections_per_source = a.per_source;
  settings.http.max_websockets_per_user = a.per_user;
  settings.http.password_queue_limit = a.password_queue;
  for (const std::string& proxy : a.trusted_proxies) {
    auto address = parse_ip_address(proxy);
    if (!address) throw UsageError{"--trusted-proxy wants an IP address, got \"" + proxy + "\""};
    // The rewritten form is stored, not the text typed, so that it can be compared with peers'
    // addresses as a string.
    settings.http.trusted_proxies.push_back(*address);
  }
  settings.lifetimes.login = std::chrono::seconds(a.login_ttl);
  settings.http.ws_login_check = std::chrono::seconds(a.login_check);
  settings.login_limits.max_failures = a.login_failures;
  settings.login_limits.max_source_failures = a.source_failures;
  settings.login_limits.window = std::chrono::seconds(a.login_window);
  settings.send_limits.per_second = a.send_rate;
  settings.send_limits.burst = a.send_burst;
  settings.password_cost = PasswordCost::interactive();
  return settings;
}

// The success line goes to `err`, like the failures, and leaves standard output empty. Passwords
// are hashed at the same cost that serve_settings chooses.
int run_seed_demo(Store& store, const DemoData& demo, const std::string& where, std::ostream& err) {
  PasswordHasher hasher(PasswordCost::interactive(), 1);
  auto seeded = seed_demo(store, hasher, demo, system_wall_clock());
  if (!seeded) return report(err, seeded.error());
  err << "kalumbatiro-server: demo data loaded into " << where << "\n";
  return 0;
}

// The source is the SQLite file in `dir` and the target is the URI of --to; the --database option
// plays no part in the copy. A failure keeps its fault and gets "migrate: " in front of its
// message.
int run_migrate(const std::filesystem::path& dir, const std::string& uri, std::ostream& out, std::ostream& err) {
  auto copied = copy_sqlite_to_postgres(database_path(dir), uri);
  if (!copied) return report(err, fail(copied.error().fault, "migrate: " + copied.error().message));
  out << "copied " << copied->users << " users, " << copied->chats << " chats, " << copied->members << " members, "
      << copied->messages << " messages\n";
  return 0;
}

// The subcommands in the order --help lists them.
struct Commands {
  // The plain pointers belong to the CLI::App that made the subcommands, so they are good only as
  // long as it lives.
  CLI::App* serve = nullptr;
  // add-user, set-password, add-chat and the other commands of an operator
  std::unique_ptr<AdminCommands> admin;
  CLI::App* seed = nullptr;
  CLI::App* migrate = nullptr;
  CLI::App* version = nullptr;
};

// One `data_dir` and one `database` serve all subcommands that take them. They cannot clash, since
// just one subcommand is accepted per run.
struct Args {
  std::string data_dir;
  std::string database;
  ServeArgs serve;
  std::string demo_file;
  std::string migrate_to;
};

// Registers the subcommands and binds their options to `a` by reference. Both `app` and `a` must
// outlive the parse, and run_command reads the results from the same `a`.
Commands add_commands(CLI::App& app, Args& a) {
  // Gives a subcommand the two options that say where the data is. It is handed to AdminCommands
  // as well, so the operator's commands describe them in the same words.
  auto add_data = [&](CLI::App* command) {
    command->add_option("--data", a.data_dir,
                        "data directory (default: $KALUMBATIRO_SERVER_DATA, "
                        "$XDG_DATA_HOME/kalumbatiro-server or ~/.local/share/kalumbatiro-server)");
    command->add_option("--database", a.database,
                        "a shared PostgreSQL database as a libpq URI (postgresql://...) instead of the data "
                        "directory (default: $KALUMBATIRO_SERVER_DATABASE; set a password there or in ~/.pgpass, "
                        "not on the command line, where other users can read it)");
    return command;
  };
  Commands c;
  c.serve = add_data(app.add_subcommand("serve", "run the server until SIGINT or SIGTERM"));
  add_serve_basics(*c.serve, a.serve);
  add_serve_limits(*c.serve, a.serve);
  c.admin = std::make_unique<AdminCommands>(app, add_data);
  c.seed = add_data(app.add_subcommand("seed-demo", "fill an empty data directory with demo users, chats and history"));
  c.seed->add_option("--file", a.demo_file,
                     "demo data file (default: the demo data built into the program)");
  c.migrate = add_data(app.add_subcommand(
      "migrate", "copy users, chats and messages into an empty PostgreSQL database; users log in again there"));
  c.migrate->add_option("--to", a.migrate_to,
                        "PostgreSQL URI, postgresql://USER@HOST/DB (keep the password in PGPASSWORD or ~/.pgpass)")
      ->required();
  // Takes neither --data nor --database, and run_command answers it before it looks for either.
  c.version = app.add_subcommand("version", "print the version and exit");
  return c;
}

// Runs the subcommand that was parsed; UsageError for arguments it cannot take.
int run_command(const Commands& c, const Args& a, std::istream& in, std::ostream& out, std::ostream& err,
                const Environment& env) {
  // Comes first so that the version can be printed without HOME and with a malformed database
  // variable.
  if (c.version->parsed()) {
    out << version_line() << "\n";
    return 0;
  }
  std::string database = a.database;
  // The option wins over the variable. If both are empty, `database` stays empty, which selects
  // the SQLite file in the data folder.
  if (database.empty()) database = env("KALUMBATIRO_SERVER_DATABASE").value_or("");
  // Only the scheme is looked at. libpq's other form, "host=db user=x", is refused here too.
  if (!database.empty() && !database.starts_with("postgresql://") && !database.starts_with("postgres://")) {
    // Never echoed: it may carry a password.
    throw UsageError{"--database wants a postgresql:// URI"};
  }
  // --data wins over the environment, and default_data_dir is asked only without it.
  std::optional<std::filesystem::path> dir_or = a.data_dir.empty() ? default_data_dir(env) : a.data_dir;
  // Never a folder under wherever the program happened to start; a shared
  // database needs none, except as the source of a copy.
  if (!dir_or && (database.empty() || c.migrate->parsed())) {
    throw UsageError{"no data directory: HOME is not set; give --data DIR or set KALUMBATIRO_SERVER_DATA"};
  }
  const std::filesystem::path dir = dir_or.value_or(std::filesystem::path());
  if (c.serve->parsed()) {
    ServeSettings settings = serve_settings(a.serve, dir);
    settings.database = database;
    return serve(std::move(settings), a.serve.log_format, err);
  }
  // Runs before open_store below, because it works from the path of the SQLite file and not from
  // an opened store.
  if (c.migrate->parsed()) return run_migrate(dir, a.migrate_to, out, err);
  if (c.admin->parsed()) return c.admin->run(dir, database, in, out, err);
  // The demo data is read and checked before the store exists: a bad file leaves nothing behind.
  std::optional<DemoData> demo;
  if (c.seed->parsed()) {
    auto loaded = load_demo(a.demo_file.empty() ? std::nullopt : std::optional<std::filesystem::path>(a.demo_file));
    if (!loaded) return report(err, loaded.error());
    // Filled exactly when seed-demo was parsed, which is what makes `*demo` below valid.
    demo = std::move(*loaded);
  }
  auto store = open_store(dir, database);
  if (!store) return report(err, store.error());
  if (c.seed->parsed()) return run_seed_demo(**store, *demo, database.empty() ? dir.string() : "the database", err);
  // A subcommand added to add_commands needs a branch of its own above; without one it would end
  // here, after the store was opened.
  return EXIT_USAGE;
}

}  // namespace

// Streams and environment are passed in, so a caller can run a whole command line on its own. The
// umask is different: it is set for the entire process and not put back.
int run_command_line(int argc, const char* const* argv, std::istream& in, std::ostream& out, std::ostream& err,
                     const Environment& env) {
  // Whatever the server creates (data folder, database, its journal) is its own alone.
  ::umask(077);
  CLI::App app{"kalumbatiro-server: messaging server for kalumbatiro-console", "kalumbatiro-server"};
  // Exactly one subcommand: running the program bare is a parse error.
  app.require_subcommand(1);
  app.set_version_flag("--version", version_line(), "print the version and exit");
  Args args;
  const Commands commands = add_commands(app, args);
  try {
    // The clauses below go from special to general. CLI11 derives the help and version requests
    // and ExtrasError from ParseError, so with ParseError first, --help would be printed as an
    // error and end in 2 instead of 0.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e, out, err);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e, out, err);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e, out, err);
  } catch (const CLI::ExtrasError&) {
    // The library lists them last first; named here in the order given.
    const std::vector<std::string> extras = app.remaining(true);
    std::string text;
    // Puts a blank before each argument but the first: "a" and "b" become "a b".
    for (const std::string& arg : extras) (text += text.empty() ? "" : " ") += arg;
    // Only the first is named when it looks like an option, since what follows may be its value:
    // "--foo x" gives "unknown option --foo".
    if (!extras.empty() && extras.front().starts_with("-")) text = "unknown option " + extras.front();
    err << "kalumbatiro-server: " << (extras.empty() || text.starts_with("unknown") ? "" : "not expected: ") << text
        << "\nRun with --help for more information.\n";
    return EXIT_USAGE;
  } catch (const CLI::ParseError& e) {
    err << "kalumbatiro-server: " << e.what() << "\nRun with --help for more information.\n";
    return EXIT_USAGE;
  }
  try {
    return run_command(commands, args, in, out, err, env);
  } catch (const UsageError& e) {
    err << "kalumbatiro-server: " << e.message << "\n";
    return EXIT_USAGE;
  } catch (const std::exception& e) {
    // Catches what is thrown instead of returned, such as a filesystem error, so that it ends in a
    // message and not in std::terminate.
    err << "kalumbatiro-server: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace kc::server
