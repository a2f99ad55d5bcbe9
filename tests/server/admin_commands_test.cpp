// The operator's commands as the real executable runs them, on a data folder
// and on a shared PostgreSQL database alike: what each prints, its usage
// errors (exit 2) and its failures (exit 1, one line).
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "server_support.hpp"
#include "support/needs_service.hpp"
#include "support/pty.hpp"

namespace kc::server::test {
namespace {

// True when the only newline is the last character: "a\n" passes, "a\nb\n" finds its first newline
// too early. The test for empty text is needed, because size() - 1 would wrap round to npos and
// equal the failed search.
bool one_line(const std::string& text) { return !text.empty() && text.find('\n') == text.size() - 1; }

// Splits at newlines and leaves them out. Text after the last newline is dropped, so "a\nb" gives
// only "a"; an output that lacks its final newline therefore shows up as a missing line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  for (std::size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    lines.push_back(text.substr(at, end - at));
  }
  return lines;
}

// What --random-password makes: 20 characters, none that looks like another.
bool looks_generated(const std::string& password) {
  // The alphabet leaves out l, o, I, O, 0 and 1, the characters easily taken for one another.
  return password.size() == 20 && password.find_first_not_of("abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789") ==
                                      std::string::npos;
}

// One command and what it must end with; "{name}" in an argument or an
// expected text stands for an id the test learnt before.
struct Step {
  // Shown with any failure of this step, so it has to tell the steps of one list apart.
  const char* name;
  // The command's name comes first; admin() inserts the place of the store right after it.
  std::vector<std::string> args;
  // Given to the command as its standard input, which is where a password is read from when no
  // terminal is used.
  std::string input;
  // 0 for success, 1 for a refused or failed command, 2 for wrong usage. run_steps() picks its
  // checks by this value.
  int code;
  std::string part;  // in standard output on success, in the one error line otherwise
};

// The commands run on a data folder or on a fresh PostgreSQL database.
class AdminCommandsTest : public testing::TestWithParam<std::string> {
 protected:
  // database_ stays empty for the SQLite run, and where() and open() tell the two kinds of store
  // apart by that alone. The service is checked for before a database is created on it.
  void SetUp() override {
    if (GetParam() == "postgresql") {
      KC_NEEDS(support::postgres_unavailable());
      database_.emplace();
    }
  }

  std::vector<std::string> where() const {
    if (database_) return {"--database", database_->uri()};
    return {"--data", dir_.path().string()};
  }

  // Puts learnt ids in place of their names: with ids_["olga"] set, "{olga}" is replaced over its
  // 4 + 2 characters. The search starts over after each replacement, so a value must never contain
  // its own placeholder or the loop would not end. A name not yet in ids_ stays as written.
  std::string expand(std::string text) const {
    for (const auto& [name, value] : ids_) {
      for (std::size_t at; (at = text.find("{" + name + "}")) != std::string::npos;) {
        text.replace(at, name.size() + 2, value);
      }
    }
    return text;
  }

  // Runs one command on this test's store. The arguments are a copy, so expanding them leaves the
  // caller's steps untouched.
  CommandResult admin(std::vector<std::string> args, const std::string& input = "") {
    for (auto& arg : args) arg = expand(arg);
    const auto place = where();
    // Options go after the command and before its operands: "add-user olga" becomes "add-user
    // --data <folder> olga". The list must hold at least the command, or begin() + 1 would be out
    // of range.
    args.insert(args.begin() + 1, place.begin(), place.end());
    return run_server_command(args, input);
  }

  // Runs the steps in order on one store, so each sees what the earlier ones changed; "disable
  // again" means something only after "disable". A failed expectation does not stop the list.
  void run_steps(const std::vector<Step>& steps) {
    for (const Step& step : steps) {
      SCOPED_TRACE(step.name);
      const CommandResult result = admin(step.args, step.input);
      EXPECT_EQ(result.exit_code, step.code) << result.err;
      // Expanded here and not when the step is written, so expected texts can name ids just as
      // arguments do.
      const std::string part = expand(step.part);
      if (step.code == 0) {
        EXPECT_NE(result.out.find(part), std::string::npos) << result.out;
        EXPECT_TRUE(result.err.empty()) << result.err;
        continue;
      }
      // A command that fails must leave standard output empty, so that a script reading it gets no
      // half result.
      EXPECT_TRUE(result.out.empty()) << result.out;
      // An empty part is found in any text, so steps that give none check only the exit code and
      // the empty output.
      EXPECT_NE(result.err.find(part), std::string::npos) << result.err;
      // Usage errors are told as the argument parser tells them, with a pointer to --help.
      if (step.code == 1) {
        EXPECT_TRUE(one_line(result.err)) << result.err;
        // rfind() with position 0 looks only at the start, so this asks for the prefix and not for
        // the name somewhere in the line.
        EXPECT_EQ(result.err.rfind("kalumbatiro-server: ", 0), 0u) << result.err;
      }
    }
  }

  // The store the commands work on, for what they cannot show themselves.
  std::unique_ptr<Store> open() {
    // An empty address selects the data folder, the same choice where() makes for the executable.
    auto store = open_store(dir_.path(), database_ ? database_->uri() : std::string());
    EXPECT_TRUE(store) << store.error().message;
    // Null after a failed opening, which is reported above; callers assert on the pointer before
    // using it.
    return store ? std::move(*store) : nullptr;
  }

  // Adds users straight through the store, without starting a process for each. All get the
  // password "password1", hashed at the lowest cost to keep the setup quick.
  void add_users(const std::vector<std::string>& names) {
    auto store = open();
    ASSERT_TRUE(store);
    PasswordHasher hasher(PasswordCost::minimum(), 1);
    for (const auto& name : names) {
      ASSERT_TRUE(store->users().add_user(NewUser{name, "", "", *hasher.hash("password1")}));
    }
  }

  // Made for the PostgreSQL run too, because open() passes its path in both cases.
  TempDir dir_;
  std::optional<support::TestDatabase> database_;
  // Ids by the name used between braces, without the braces. Tests fill it as commands print new
  // ids.
  std::map<std::string, std::string> ids_;
};

TEST_P(AdminCommandsTest, UsersAreAddedListedDisabledEnabledAndGivenPasswords) {
  auto olga = admin({"add-user", "olga", "--first-name", "Ольга", "--last-name", "Tab\there"}, "secret-pw1\n");
  ASSERT_EQ(olga.exit_code, 0) << olga.err;
  // The id is 36 characters and the newline makes 37, so nothing else may be printed when the
  // password was given on input.
  ASSERT_EQ(olga.out.size(), 37u) << olga.out;
  ids_["olga"] = olga.out.substr(0, 36);
  auto ivan = admin({"add-user", "ivan", "--random-password"});
  ASSERT_EQ(ivan.exit_code, 0) << ivan.err;
  const auto ivan_lines = lines_of(ivan.out);
  // With a generated password there are two lines, first the id and then the password, which is
  // shown nowhere else in this test.
  ASSERT_EQ(ivan_lines.size(), 2u) << ivan.out;
  ids_["ivan"] = ivan_lines[0];
  EXPECT_TRUE(looks_generated(ivan_lines[1])) << ivan_lines[1];
  // The capital letter is there for the order below: "Z" is byte 5A and sorts before the "i" of
  // ivan.
  auto zoe = admin({"add-user", "Zoe"}, "secret-pw3\n");
  ASSERT_EQ(zoe.exit_code, 0) << zoe.err;
  ids_["zoe"] = zoe.out.substr(0, 36);

  // By name in byte order; a tab inside a name cannot split its row.
  auto listed = admin({"list-users"});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  // Five columns: id, username, first name, last name and state. Empty names keep their tabs, so
  // the columns stay in place, and olga's "Tab\there" is printed with a space.
  EXPECT_EQ(listed.out, expand("{zoe}\tZoe\t\t\tenabled\n"
                               "{ivan}\tivan\t\t\tenabled\n"
                               "{olga}\tolga\tОльга\tTab here\tenabled\n"));

  // Disabling twice is no error: the second call exits 0 with another text. An unknown user exits
  // 1, while a missing or surplus argument exits 2. The rejected password changes are made while
  // olga is disabled, which the JSON below still shows.
  run_steps({
      {"disable", {"disable-user", "olga"}, "", 0, "user olga disabled; its logins ended\n"},
      {"disable again", {"disable-user", "olga"}, "", 0, "user olga was disabled already"},
      {"disable nobody", {"disable-user", "nobody"}, "", 1, "unknown user nobody"},
      {"disable without a name", {"disable-user"}, "", 2, ""},
      {"enable nobody", {"enable-user", "nobody"}, "", 1, "unknown user nobody"},
      {"enable two", {"enable-user", "olga", "ivan"}, "", 2, ""},
      {"list with an argument", {"list-users", "olga"}, "", 2, ""},
      {"list with an unknown option", {"list-users", "--csv"}, "", 2, ""},
      {"new password of nobody", {"set-password", "nobody"}, "secret-pw9\n", 1, "unknown user nobody"},
      {"random password of nobody", {"set-password", "nobody", "--random-password"}, "", 1, "unknown user nobody"},
      {"short password", {"set-password", "olga"}, "short\n", 1, "8 characters"},
  });

  auto json = admin({"list-users", "--json"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  const Json users = Json::parse(json.out, nullptr, false);
  ASSERT_TRUE(users.is_array()) << json.out;
  ASSERT_EQ(users.size(), 3u);
  // JSON can escape a tab, so the last name comes out as stored here, unlike in the table. Index 2
  // is olga because the order is the same in both forms.
  EXPECT_EQ(users[2], (Json{{"id", ids_["olga"]},
                            {"username", "olga"},
                            {"first_name", "Ольга"},
                            {"last_name", "Tab\there"},
                            {"disabled", true}}));
  EXPECT_EQ(users[0]["disabled"], false);

  // Enabling comes before the password change, so the last check of the test can show that setting
  // a password leaves the account enabled.
  run_steps({
      {"enable", {"enable-user", "olga"}, "", 0, "user olga enabled\n"},
      {"enable again", {"enable-user", "olga"}, "", 0, "user olga was enabled already\n"},
      {"new password", {"set-password", "olga"}, "secret-pw2\n", 0, "password of olga set; its logins ended\n"},
  });
  auto random = admin({"set-password", "ivan", "--random-password"});
  ASSERT_EQ(random.exit_code, 0) << random.err;
  ASSERT_TRUE(one_line(random.out)) << random.out;
  const std::string password = random.out.substr(0, random.out.size() - 1);
  EXPECT_TRUE(looks_generated(password)) << password;
  // A repeated generated password would mean that the old one was kept or that the generator gives
  // the same result on each run.
  EXPECT_NE(password, ivan_lines[1]);

  // The passwords given are the ones kept.
  auto store = open();
  ASSERT_TRUE(store);
  PasswordHasher hasher(PasswordCost::minimum(), 1);
  const auto ivan_hash = store->users().credentials("ivan")->password_hash;
  EXPECT_TRUE(hasher.verify(&ivan_hash, password));
  const auto olga_credentials = store->users().credentials("olga");
  EXPECT_TRUE(hasher.verify(&olga_credentials->password_hash, "secret-pw2"));
  EXPECT_FALSE(olga_credentials->disabled);
}

TEST_P(AdminCommandsTest, ChatsAreListedAndGroupsChangeMembersAndTitlesByTheRules) {
  add_users({"olga", "ivan", "masha", "petr"});
  auto direct = admin({"add-chat", "--direct", "olga", "ivan"});
  ASSERT_EQ(direct.exit_code, 0) << direct.err;
  ids_["direct"] = direct.out.substr(0, 36);
  // Stored as the server trims titles.
  auto group = admin({"add-chat", "--group", "  Север ", "masha", "olga"});
  ASSERT_EQ(group.exit_code, 0) << group.err;
  ids_["group"] = group.out.substr(0, 36);
  // Titles are compared after trimming: "Север\t" and the stored "  Север " both come down to
  // "Север". The error names the chat that has the title by its id.
  run_steps({
      {"a group of the same title", {"add-chat", "--group", "Север\t", "ivan"}, "", 1, "{group}"},
  });
  auto twin = admin({"add-chat", "--group", "Север", "ivan", "--allow-duplicate-title"});
  ASSERT_EQ(twin.exit_code, 0) << twin.err;
  ids_["twin"] = twin.out.substr(0, 36);

  // By id, members in their order in the chat, no title for a direct chat.
  std::vector<std::string> expected = {expand("{direct}\tdirect\t\tolga,ivan"), expand("{group}\tgroup\tСевер\tmasha,olga"),
                                       expand("{twin}\tgroup\tСевер\tivan")};
  // The ids are generated, so their order is not known beforehand. Each row begins with its id,
  // which makes sorting whole rows the same as sorting by id.
  std::sort(expected.begin(), expected.end());
  auto listed = admin({"list-chats"});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_EQ(lines_of(listed.out), expected);

  // The first member named at creation owns a group, so masha cannot be removed from {group} nor
  // ivan from {twin}. The order matters: petr has to be in before he can be refused, and {group}
  // must be called "Юг" before {twin} is denied that title. Keeping its own title is no clash. A
  // blank title is wrong usage, exit 2, while a taken one is a failure, exit 1.
  run_steps({
      {"add a member", {"add-member", "{group}", "petr"}, "", 0, "petr added to chat {group}\n"},
      {"add a member again", {"add-member", "{group}", "petr"}, "", 1, "petr is a member of chat {group} already"},
      {"remove a member", {"remove-member", "{group}", "olga"}, "", 0, "olga removed from chat {group}\n"},
      {"remove a non-member", {"remove-member", "{group}", "olga"}, "", 1, "olga is not a member of chat {group}"},
      {"remove the owner", {"remove-member", "{group}", "masha"}, "", 1, "masha owns chat {group}"},
      {"remove the last member", {"remove-member", "{twin}", "ivan"}, "", 1, "ivan owns chat {twin}"},
      {"add to a direct chat", {"add-member", "{direct}", "masha"}, "", 1, "chat {direct} is a direct chat"},
      {"remove from a direct chat", {"remove-member", "{direct}", "ivan"}, "", 1, "chat {direct} is a direct chat"},
      {"add to no chat", {"add-member", "no-such-chat", "masha"}, "", 1, "unknown chat no-such-chat"},
      {"add nobody", {"add-member", "{group}", "nobody"}, "", 1, "unknown user nobody"},
      {"remove nobody", {"remove-member", "{group}", "nobody"}, "", 1, "unknown user nobody"},
      {"rename", {"rename-chat", "{group}", " Юг "}, "", 0, "chat {group} renamed to \"Юг\"\n"},
      {"rename to a taken title", {"rename-chat", "{twin}", "Юг"}, "", 1, "{group}"},
      {"rename to its own title", {"rename-chat", "{group}", "Юг"}, "", 0, "renamed"},
      {"rename a direct chat", {"rename-chat", "{direct}", "x"}, "", 1, "chat {direct} is a direct chat"},
      {"rename no chat", {"rename-chat", "no-such-chat", "x"}, "", 1, "unknown chat no-such-chat"},
      {"rename to blanks", {"rename-chat", "{group}", "  "}, "", 2, "title is empty"},
      {"rename without a title", {"rename-chat", "{group}"}, "", 2, ""},
      {"add without a name", {"add-member", "{group}"}, "", 2, ""},
      {"remove without arguments", {"remove-member"}, "", 2, ""},
      {"list with an argument", {"list-chats", "x"}, "", 2, ""},
      {"group without a title", {"add-chat", "--group", " ", "ivan"}, "", 2, "title is empty"},
  });
  // The same rename was refused in the steps above; only the option makes the difference.
  auto allowed = admin({"rename-chat", "{twin}", "Юг", "--allow-duplicate-title"});
  EXPECT_EQ(allowed.exit_code, 0) << allowed.err;

  auto json = admin({"list-chats", "--json"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  const Json chats = Json::parse(json.out, nullptr, false);
  ASSERT_TRUE(chats.is_array()) << json.out;
  // Keyed by id, since the position of a chat in the list depends on generated ids.
  std::map<std::string, Json> by_id;
  for (const Json& chat : chats) by_id[chat["id"]] = chat;
  // Sums up the steps: olga is gone, petr has joined behind masha, and the title is the trimmed
  // one.
  EXPECT_EQ(by_id[ids_["group"]],
            (Json{{"id", ids_["group"]}, {"kind", "group"}, {"title", "Юг"}, {"members", {"masha", "petr"}}}));
  EXPECT_EQ(by_id[ids_["direct"]],
            (Json{{"id", ids_["direct"]}, {"kind", "direct"}, {"title", ""}, {"members", {"olga", "ivan"}}}));
  EXPECT_EQ(by_id[ids_["twin"]]["title"], "Юг");
}

// Each test runs once per store, and the value itself becomes the end of the test's name. Anything
// other than "postgresql" is treated as a data folder.
INSTANTIATE_TEST_SUITE_P(Stores, AdminCommandsTest, testing::Values("sqlite", "postgresql"),
                         [](const testing::TestParamInfo<std::string>& store) { return store.param; });

// The password prompt on a real terminal: asked twice, never shown.
TEST(AdminPasswordPromptTest, APasswordTypedTwiceOnATerminalIsKeptAndNeverShown) {
  TempDir dir;
  kc::test::ProcessOptions options;
  options.argv = {KC_SERVER_EXE, "add-user", "--data", dir.path().string(), "olga"};
  // Keeps the result apart from what the terminal shows, so the prompts can be checked in one and
  // the id in the other.
  options.separate_stdout = true;
  kc::test::PtyProcess process(options);
  ASSERT_TRUE(process.wait_for("New password of olga: ")) << process.output();
  // Enter on a terminal sends a carriage return. Waiting for the prompt first means the answer is
  // typed only once it has been asked for.
  process.send("pty-secret-1\r");
  ASSERT_TRUE(process.wait_for("again: ")) << process.output();
  process.send("pty-secret-1\r");
  ASSERT_EQ(process.wait_exit(60s), 0) << process.output();
  // Only the id and its newline: the prompts must not end up in standard output.
  EXPECT_EQ(process.standard_output().size(), 37u) << process.standard_output();
  // Searches for the common beginning, so even a partly echoed password is caught.
  EXPECT_EQ(process.output().find("pty-secret"), std::string::npos) << "echoed: " << process.output();

  auto store = open_data_dir(dir.path());
  ASSERT_TRUE(store);
  PasswordHasher hasher(PasswordCost::minimum(), 1);
  const auto hash = (*store)->users().credentials("olga")->password_hash;
  EXPECT_TRUE(hasher.verify(&hash, "pty-secret-1"));
}

TEST(AdminPasswordPromptTest, TwoDifferentAnswersChangeNothingAndSaySoInOneLine) {
  TempDir dir;
  // The first password comes through standard input, which needs no second answer. It gives the
  // test an old hash that must survive.
  ASSERT_EQ(run_server_command({"add-user", "--data", dir.path().string(), "olga"}, "old-secret-1\n").exit_code, 0);
  kc::test::ProcessOptions options;
  options.argv = {KC_SERVER_EXE, "set-password", "--data", dir.path().string(), "olga"};
  options.separate_stdout = true;
  kc::test::PtyProcess process(options);
  ASSERT_TRUE(process.wait_for("New password of olga: ")) << process.output();
  process.send("new-secret-1\r");
  ASSERT_TRUE(process.wait_for("again: ")) << process.output();
  process.send("new-secret-2\r");
  ASSERT_EQ(process.wait_exit(60s), 1) << process.output();
  EXPECT_NE(process.output().find("kalumbatiro-server: the two passwords differ"), std::string::npos)
      << process.output();
  // Nothing was set, so nothing is reported as done.
  EXPECT_TRUE(process.standard_output().empty()) << process.standard_output();

  auto store = open_data_dir(dir.path());
  ASSERT_TRUE(store);
  PasswordHasher hasher(PasswordCost::minimum(), 1);
  const auto hash = (*store)->users().credentials("olga")->password_hash;
  // The old password still fits, which shows that the two answers were compared before anything
  // was stored.
  EXPECT_TRUE(hasher.verify(&hash, "old-secret-1"));
}

}  // namespace
}  // namespace kc::server::test
