// The command line: forms, exit codes, standard output and error, data directory
// defaults and the demo data.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "kc_version.hpp"
#include "server/app/cli.hpp"
#include "server_support.hpp"
#include "util/unicode.hpp"

namespace kc::server::test {
namespace {

// Runs the server's command line inside the test process and checks its exit code, standard output
// and standard error. Arguments and input go through run() into run_command_line over string
// streams, and come back as one Run. Commands that store something are pointed at a temporary
// folder with --data, and later runs on the same folder see what earlier ones left there, so the
// order of runs within a test matters. The demo data test goes one step further: it starts a
// server on the seeded folder and reads the result back over HTTP.
struct Run {
  int code;
  std::string out;
  std::string err;
};

Run run(std::vector<std::string> args, const std::string& input = "") {
  // The name goes in before any pointer is taken: an insert can move the strings, and pointers
  // collected earlier would then dangle. For the same reason args must stay unchanged until
  // run_command_line returns.
  args.insert(args.begin(), "kalumbatiro-server");
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  std::istringstream in(input);
  std::ostringstream out, err;
  // The last argument stands in for the environment and finds no variable, so the outcome does not
  // depend on the machine that runs the tests.
  int code = run_command_line(static_cast<int>(argv.size()), argv.data(), in, out, err,
                              [](const std::string&) { return std::nullopt; });
  return {code, out.str(), err.str()};
}

// True for exactly one line with its line break: "ab\n" has its first break at 2, which is size 3
// minus 1. The check for empty text is needed because size() - 1 wraps round to npos there, which
// is also what find returns, so empty text would pass.
bool one_line(const std::string& text) { return !text.empty() && text.find('\n') == text.size() - 1; }

// The cases run in order of precedence. The server's own variable wins and is taken as it stands,
// XDG_DATA_HOME gets the program's name appended, and HOME gets .local/share and the name. A
// variable set to empty text counts as not set, so the second case falls through to /x and the
// fourth has nowhere left to go.
TEST(CommandLineTest, DataDirectoryDefaultsFollowTheEnvironment) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    Env env;
    std::optional<std::filesystem::path> expected;
  };
  std::vector<Case> cases = {
      {{{"KALUMBATIRO_SERVER_DATA", "/srv/kc"}, {"XDG_DATA_HOME", "/x"}, {"HOME", "/home/u"}}, "/srv/kc"},
      {{{"KALUMBATIRO_SERVER_DATA", ""}, {"XDG_DATA_HOME", "/x"}, {"HOME", "/home/u"}}, "/x/kalumbatiro-server"},
      {{{"HOME", "/home/u"}}, "/home/u/.local/share/kalumbatiro-server"},
      {{{"HOME", ""}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    // Keeps a missing variable (nullopt) apart from one set to empty text, so that both reach
    // default_data_dir as they would from a real environment.
    auto env = [&](const std::string& name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      return it == c.env.end() ? std::nullopt : std::optional(it->second);
    };
    EXPECT_EQ(default_data_dir(env), c.expected);
  }
}

// Without HOME and without a data setting a command refuses in one line and
// creates nothing under the current folder.
TEST(CommandLineTest, NoDataDirectoryWithoutHomeIsAUsageError) {
  TempDir dir;
  // The current folder belongs to the whole process, so it is noted here and put back at the end;
  // otherwise later tests would run inside this test's folder.
  const auto before = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  for (auto args : {std::vector<std::string>{"seed-demo"}, std::vector<std::string>{"serve"}}) {
    auto r = run(args);  // the environment here holds nothing
    EXPECT_EQ(r.code, 2) << args[0];
    EXPECT_TRUE(one_line(r.err)) << r.err;
    // The message has to name the variable that would settle the matter.
    EXPECT_NE(r.err.find("KALUMBATIRO_SERVER_DATA"), std::string::npos) << r.err;
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  // The checks above are EXPECT and not ASSERT so that a failure still reaches this line: an
  // ASSERT would leave the test with the folder changed.
  std::filesystem::current_path(before);
}

TEST(CommandLineTest, VersionIsPrintedByTheFlagAndTheSubcommand) {
  const std::string expected = "kalumbatiro-server " + std::string(PRODUCT_VERSION) + "\n";
  for (auto args : {std::vector<std::string>{"--version"}, std::vector<std::string>{"version"}}) {
    auto r = run(args);
    EXPECT_EQ(r.code, 0) << args[0];
    EXPECT_EQ(r.out, expected) << args[0];
  }
}

// Code 2 marks a mistake in the command line itself. Code 1 marks a well-formed command that could
// not be carried out, here because --data names a plain file.
TEST(CommandLineTest, MistakesAreNamedPlainlyWithTheUsageCode) {
  TempDir dir;
  const std::string file = (dir.path() / "a-file").string();
  // The unnamed stream is closed at the end of the statement, so the file exists with its content
  // before the first case runs.
  std::ofstream(file) << "x";
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string first_line;
  };
  // The cases without --data also fix the order of checks: run() offers no environment to find a
  // folder in, yet the bad option is what gets named, not the missing folder. "::1:80" is refused
  // because an IPv6 address needs brackets to set its port apart.
  const std::vector<Case> cases = {
      {{"serve", "--port", "9000"}, 2, "kalumbatiro-server: unknown option --port"},
      {{"serve", "--access-ttl", "1h"}, 2,
       "kalumbatiro-server: --access-ttl: \"1h\" is not a whole number of seconds from 1 to 31536000"},
      {{"serve", "--max-connections", "-5"}, 2,
       "kalumbatiro-server: --max-connections: \"-5\" is not a whole number from 1 to 1000000"},
      {{"serve", "--send-rate", "fast"}, 2, "kalumbatiro-server: --send-rate: \"fast\" is not a number from 0 to 1e+06"},
      {{"serve", "--data", dir.path().string(), "--listen", "localhost"}, 2,
       "kalumbatiro-server: --listen wants HOST:PORT, [IPV6]:PORT or :PORT, got \"localhost\""},
      {{"serve", "--data", dir.path().string(), "--listen", "::1:80"}, 2, "kalumbatiro-server: --listen wants HOST:PORT, [IPV6]:PORT or :PORT, got \"::1:80\""},
      {{"serve", "--log-format", "xml"}, 2, "kalumbatiro-server: --log-format: \"xml\" is neither text nor json"},
      {{"add-user", "olga", "extra"}, 2, "kalumbatiro-server: not expected: extra"},
      {{"add-user", "--data", file, "olga"}, 1, "kalumbatiro-server: the data folder " + file + " is a file, not a folder"},
  };
  for (const Case& c : cases) {
    // A usable password is always supplied, so the add-user cases fail on their arguments and not
    // for want of input.
    auto r = run(c.args, "password1\n");
    // Reads args[1], so a case added here needs at least two arguments.
    EXPECT_EQ(r.code, c.code) << c.args[1];
    // Compares the first line alone, which leaves room for further text after it. Without a line
    // break find gives npos and substr returns the whole text.
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.first_line) << r.err;
  }
}

TEST(CommandLineTest, AdminCommandsPrintIdsAndFailWithOneLineAndTheRightCode) {
  TempDir dir;
  std::string d = dir.path().string();
  auto olga = run({"add-user", "--data", d, "olga", "--first-name", "Ольга", "--last-name", "Смирнова"}, "secret-pw\n");
  ASSERT_EQ(olga.code, 0) << olga.err;
  EXPECT_EQ(olga.out.size(), 37u) << olga.out;  // a UUID and a line break
  // The password line ends in CR LF and more input follows it; the command must still succeed.
  ASSERT_EQ(run({"add-user", "--data", d, "ivan"}, "secret-pw2\r\nignored second line\n").code, 0);
  ASSERT_EQ(run({"add-user", "--data", d, "masha"}, "secret-pw3").code, 0);  // no final line break

  // An empty error_part matches whatever was printed, as find("") returns 0. Such a case checks
  // just the code and the silent standard output.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    int code;
    std::string error_part;
  };
  // These cases lean on olga and ivan added above. petr is refused twice for his password and so
  // is never stored.
  std::vector<Case> cases = {
      {"no command", {}, "", 2, ""},
      {"unknown command", {"frobnicate"}, "", 2, ""},
      {"add-user without name", {"add-user", "--data", d}, "secret-pw\n", 2, ""},
      {"bad user name", {"add-user", "--data", d, "ольга"}, "secret-pw\n", 2, "user name"},
      {"name too long", {"add-user", "--data", d, std::string(65, 'a')}, "secret-pw\n", 2, "user name"},
      {"existing user", {"add-user", "--data", d, "olga"}, "secret-pw\n", 1, "already exists"},
      {"short password", {"add-user", "--data", d, "petr"}, "short\n", 1, "8 characters"},
      {"no password", {"add-user", "--data", d, "petr"}, "", 1, "standard input"},
      {"set-password of unknown", {"set-password", "--data", d, "nobody"}, "secret-pw\n", 1, "unknown user"},
      {"direct with one name", {"add-chat", "--data", d, "--direct", "olga"}, "", 2, "two"},
      {"direct and group", {"add-chat", "--data", d, "--direct", "--group", "T", "olga", "ivan"}, "", 2, ""},
      {"neither kind", {"add-chat", "--data", d, "olga", "ivan"}, "", 2, "--direct or --group"},
      {"direct with unknown", {"add-chat", "--data", d, "--direct", "olga", "nobody"}, "", 1, "unknown user nobody"},
      {"group with unknown", {"add-chat", "--data", d, "--group", "T", "olga", "nobody"}, "", 1, "unknown user"},
      {"direct with oneself", {"add-chat", "--data", d, "--direct", "olga", "olga"}, "", 1, "two different"},
      {"bad listen", {"serve", "--data", d, "--listen", "localhost"}, "", 2, "HOST:PORT"},
      {"bad metrics listen", {"serve", "--data", d, "--metrics-listen", "127.0.0.1"}, "", 2, "HOST:PORT"},
      {"cert without key", {"serve", "--data", d, "--tls-cert", "c.pem"}, "", 2, ""},
      {"bad ttl", {"serve", "--data", d, "--access-ttl", "0"}, "", 2, ""},
      {"no connections", {"serve", "--data", d, "--max-connections", "0"}, "", 2, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = run(c.args, c.input);
    EXPECT_EQ(result.code, c.code) << result.err;
    // An id is what standard output carries on success, so a failure must leave it empty or a
    // script could take an error for an id.
    EXPECT_TRUE(result.out.empty()) << result.out;
    // The one-line rule is held against code 1 alone; a usage mistake may print more.
    if (c.code == 1) {
      EXPECT_TRUE(one_line(result.err)) << result.err;
    }
    EXPECT_NE(result.err.find(c.error_part), std::string::npos) << result.err;
  }

  // Succeeds only if the refused add-chat cases above stored nothing: two of them named this same
  // pair, and a leftover chat would answer "already exists".
  auto direct = run({"add-chat", "--data", d, "--direct", "olga", "ivan"});
  ASSERT_EQ(direct.code, 0) << direct.err;
  EXPECT_EQ(direct.out.size(), 37u);
  // The names are swapped on purpose: a direct chat belongs to the pair, whichever comes first.
  auto again = run({"add-chat", "--data", d, "--direct", "ivan", "olga"});
  EXPECT_EQ(again.code, 1);
  EXPECT_NE(again.err.find("already exists"), std::string::npos) << again.err;
  auto group = run({"add-chat", "--data", d, "--group", "Команда", "masha", "olga", "ivan"});
  ASSERT_EQ(group.code, 0) << group.err;

  auto help = run({"--help"});
  EXPECT_EQ(help.code, 0);
  for (const char* command : {"serve", "add-user", "set-password", "add-chat", "seed-demo"}) {
    EXPECT_NE(help.out.find(command), std::string::npos) << command;
  }
}

// Every limit an administrator may need to set is on the command line, with its
// default beside it.
TEST(CommandLineTest, ServeHelpListsEveryLimitWithItsDefault) {
  auto help = run({"serve", "--help"});
  ASSERT_EQ(help.code, 0) << help.err;
  // The space after "--max-connections" keeps the search from stopping at
  // "--max-connections-per-source", which begins the same way.
  const std::pair<const char*, const char*> options[] = {
      {"--max-connections ", "(default 1024)"},         {"--max-connections-per-source", "(default 256)"},
      {"--max-websockets-per-user", "(default 16)"},   {"--login-failures", "(default 5)"},
      {"--login-source-failures", "(default 30)"},     {"--login-window", "(default 900)"},
      {"--password-queue", "(default 64)"},            {"--send-rate", "(default 20)"},
      {"--send-burst", "(default 100)"},               {"--login-ttl", "(default 90 days)"},
      {"--trusted-proxy", "(default none)"},
  };
  for (const auto& [option, default_text] : options) {
    const std::size_t at = help.out.find(option);
    // Has to be fatal: with at equal to npos the substr below would throw.
    ASSERT_NE(at, std::string::npos) << option;
    // The option's entry runs to the next option's.
    const std::string entry = help.out.substr(at, help.out.find("\n  --", at) - at);
    // Looks within one entry, so a default printed beside another option does not count. For the
    // last option the search for the next one gives npos, and the entry runs to the end of the
    // text.
    EXPECT_NE(entry.find(default_text), std::string::npos) << entry;
  }
  EXPECT_EQ(run({"serve", "--trusted-proxy", "proxy.example"}).code, 2);
  EXPECT_EQ(run({"serve", "--max-websockets-per-user", "0"}).code, 2);
}

// The data/demo.json built into the program, with no file beside it.
TEST(CommandLineTest, SeedDemoFillsAnEmptyDirectoryOnceWithTheBuiltInData) {
  TempDir dir;
  std::string d = dir.path().string();
  auto seeded = run({"seed-demo", "--data", d});
  ASSERT_EQ(seeded.code, 0) << seeded.err;
  // The folder now holds data, so a second seeding must refuse and not add to it.
  auto twice = run({"seed-demo", "--data", d});
  EXPECT_EQ(twice.code, 1);
  EXPECT_TRUE(one_line(twice.err)) << twice.err;

  ServeSettings settings = ServerFixture::fixture_settings();
  // Replaces the fixture's folder with the seeded one, so the server reads what the command wrote.
  settings.data_dir = dir.path();
  auto instance = ServerInstance::start(settings);
  ASSERT_TRUE(instance);
  auto port = (*instance)->port();
  auto login = http_call(port, "POST", "/api/v1/auth/login", {}, R"({"username":"olga","password":"olga-demo"})");
  ASSERT_EQ(login.status, 200u) << login.body;
  std::string token = login.json["tokens"]["access_token"];
  auto chats = http_call(port, "GET", "/api/v1/chats", token).json["chats"];
  ASSERT_EQ(chats.size(), 2u);

  // Gathered over both chats together: each kind of message has to turn up somewhere, not in each
  // chat.
  bool captioned = false, sticker = false, deleted = false, long_text = false;
  int unread = 0;
  for (const auto& item : chats) {
    unread += item["unread_count"].get<int>();
    // Asks for one page of up to 200 messages; a longer demo chat would be checked in part.
    auto messages = http_call(port, "GET", "/api/v1/chats/" + item["chat"]["id"].get<std::string>() + "/messages?limit=200",
                              token).json["messages"];
    for (const auto& m : messages) {
      std::string text = m["text"];
      // rfind with position 0 tries the start of the text alone, so it works as a "begins with"
      // test.
      captioned |= text.rfind("[[attach]]", 0) == 0 && text.find("caption") != std::string::npos;
      sticker |= text.find("[[sticker") != std::string::npos;
      // A deleted message stays in the history and is known by a deleted_at that is not null.
      deleted |= !m["deleted_at"].is_null();
      // Goes through count_chars and not size(), since a Cyrillic letter takes two bytes in UTF-8:
      // 21 of them already fill 42 bytes.
      long_text |= count_chars(text) > 40;
      // unsigned char matters: where char is signed, the bytes of non-ASCII letters are negative
      // and would fail the comparison. Line breaks and tabs are below 0x20 and are refused too.
      for (unsigned char c : text) EXPECT_TRUE(c >= 0x20) << text;  // no control characters in demo text
    }
  }
  EXPECT_TRUE(captioned && sticker && deleted && long_text);
  EXPECT_GT(unread, 0);
  for (const char* user : {"ivan", "masha"}) {
    auto other = http_call(port, "POST", "/api/v1/auth/login", {},
                           Json{{"username", user}, {"password", std::string(user) + "-demo"}}.dump());
    EXPECT_EQ(other.status, 200u) << user;
  }
}

}  // namespace
}  // namespace kc::server::test
