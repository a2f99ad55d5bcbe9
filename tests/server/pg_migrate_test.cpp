// Moving a server's data from its SQLite file into PostgreSQL: what the copy
// keeps, what it refuses, and the migrate command around it.
#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <sstream>

#include "server/store/pg_migrate.hpp"
#include "server/store/pg_store.hpp"
#include "server/store/sqlite_store.hpp"
#include "server_support.hpp"
#include "support/postgres.hpp"
#include "support/needs_service.hpp"

namespace kc::server::test {
namespace {

// The rows as the SQLite store returned them, ids included, so that the same ids can be looked up
// in the target. Users are olga, ivan, masha in that order; chats[0] is the direct chat and
// chats[1] the group.
struct Seeded {
  std::vector<User> users;
  std::vector<Chat> chats;
};

// Texts that an array literal or a NULL could get wrong.
const char* const AWKWARD_TEXTS[] = {"NULL", "", "{a,b}", "в \"кавычках\"", "back\\slash", "запятая, и всё"};

// Users with and without passwords, a direct chat and a group, messages with
// edits, a deletion and read marks, and a login with its tokens.
Seeded seed(Store& s) {
  Seeded d;
  for (const char* name : {"olga", "ivan", "masha"}) {
    const std::string n = name;
    d.users.push_back(*s.users().add_user(NewUser{n, "Имя " + n, "Фамилия", "hash-" + n}));
  }
  // Deliberately not put into `d.users`, so everything() reports this user on a separate line and
  // the copy test checks its empty password hash by itself.
  EXPECT_TRUE(s.users().add_user(NewUser{"no-password", "", "", ""}));
  EXPECT_TRUE(s.users().set_disabled("no-password", true));
  const User& olga = d.users[0];
  const User& ivan = d.users[1];
  d.chats.push_back(*s.chats().add_direct_chat("olga", "ivan"));
  d.chats.push_back(*s.chats().add_group_chat("Север \"и\" {юг}", {"masha", "olga", "ivan"}));
  // All six carry the same timestamp, so their times cannot tell them apart in order.
  for (const char* text : AWKWARD_TEXTS) {
    EXPECT_TRUE(s.messages().post_message(d.chats[0].id, ivan.id, text, "2026-01-01T00:00:00.000Z"));
  }
  auto edited = s.messages().post_message(d.chats[1].id, olga.id, "было", "2026-01-02T00:00:00.000Z");
  auto deleted = s.messages().post_message(d.chats[1].id, ivan.id, "уйдёт", "2026-01-02T00:00:01.000Z");
  EXPECT_TRUE(edited && deleted);
  EXPECT_TRUE(s.messages().edit_message(edited->change.message.id, olga.id, "стало", "2026-01-03T00:00:00.000Z"));
  EXPECT_TRUE(s.messages().delete_message(deleted->change.message.id, ivan.id, "2026-01-04T00:00:00.000Z"));
  // Placed between the two batches on purpose: the six texts above become read for olga and the
  // one posted next stays unread, leaving her one unread message when the copy is made.
  EXPECT_TRUE(s.messages().mark_read(d.chats[0].id, olga.id));
  EXPECT_TRUE(s.messages().post_message(d.chats[0].id, ivan.id, "непрочитанное", "2026-01-05T00:00:00.000Z"));
  // Gives the source a live login, so the copy test can show that its tokens are not found in the
  // target.
  EXPECT_TRUE(s.users().open_login(olga.id, IssuedTokens{"access-o", "refresh-o", 4000, 5000}, 1000));
  return d;
}

// Everything a client could see of the data, as one text to compare.
std::string everything(Store& s, const Seeded& d) {
  // Run once on each store with the same `Seeded`, and the two texts must be equal. Ids are
  // printed too, so a copy that renumbered rows would differ. Lookups that fail print "?" or leave
  // their lines out, which shows up as a difference instead of ending the run.
  std::ostringstream out;
  // An absent time prints as "-", so a NULL that arrived as an empty string changes the text.
  auto message = [&](const Message& m) {
    out << "  " << m.id << "|" << m.chat_id << "|" << m.sender_id << "|" << m.text << "|" << m.created_at << "|"
        << m.edited_at.value_or("-") << "|" << m.deleted_at.value_or("-") << "|" << m.is_read << "\n";
  };
  auto disabled = s.users().credentials("no-password");
  out << "no-password " << (disabled ? (disabled->disabled ? "disabled" : "enabled") : "?") << "\n";
  for (const User& user : d.users) {
    auto credentials = s.users().credentials(user.username);
    out << "user " << user.username << " "
        << (credentials ? credentials->user.id + " " + credentials->password_hash : "?") << "\n";
    // Asked once per user because the peer, the unread count and the read marks depend on who is
    // looking.
    auto chats = s.chats().chats_of(user.id);
    for (const ChatSummary& c : chats ? *chats : std::vector<ChatSummary>{}) {
      out << " chat " << c.chat.id << "|" << c.chat.type << "|" << c.chat.title.value_or("-") << "|"
          << (c.peer ? c.peer->id : "-") << "|unread " << c.unread_count << "\n";
      for (const Member& m : c.members) {
        out << "  member " << m.user.id << "|" << m.user.first_name << "|" << m.role << "\n";
      }
      if (c.last_message) message(*c.last_message);
      // The limit of 100 is far above the seven messages of the fuller chat, so the history comes
      // back whole.
      auto history = s.messages().history(HistoryQuery{c.chat.id, user.id, 100, std::nullopt});
      for (const Message& m : history ? *history : std::vector<Message>{}) message(m);
    }
  }
  return out.str();
}

// Googletest builds a new fixture object for each test, so every test starts with its own empty
// source folder and its own target database.
class SqliteToPostgresTest : public testing::Test {
 protected:
  void SetUp() override {
    KC_NEEDS(support::postgres_unavailable());
    target_.emplace();
  }

  // The same file the executable uses when this folder is passed as --data, so a test can seed it
  // through the store and then run commands on it.
  std::filesystem::path sqlite_file() const { return database_path(dir_.path()); }
  std::string uri() const { return target_->uri(); }

  // ASSERT macros need a function returning void, so a failure here is only recorded and a null
  // pointer returned; callers assert on the result before using it.
  std::unique_ptr<Store> open_sqlite() {
    auto store = open_sqlite_store(sqlite_file());
    EXPECT_TRUE(store) << store.error().message;
    return store ? std::move(*store) : nullptr;
  }

  // Opening also sets up the tables, which the trigger test depends on: it opens the target once
  // and then creates a trigger on `members`.
  std::unique_ptr<Store> open_target() {
    auto store = open_postgres_store(uri());
    EXPECT_TRUE(store) << store.error().message;
    return store ? std::move(*store) : nullptr;
  }

  // Goes round the store with plain libpq, naming just the database and leaving host and user to
  // libpq's defaults. Several statements in one string run as one transaction. Only statements
  // that return no rows pass the status check, and a failure ends this helper, not the calling
  // test.
  void run_on_target(const std::string& sql) {
    std::unique_ptr<PGconn, decltype(&PQfinish)> c(PQconnectdb(("dbname=" + target_->name()).c_str()), &PQfinish);
    std::unique_ptr<PGresult, decltype(&PQclear)> result(PQexec(c.get(), sql.c_str()), &PQclear);
    ASSERT_EQ(PQresultStatus(result.get()), PGRES_COMMAND_OK) << PQerrorMessage(c.get());
  }

  TempDir dir_;

 private:
  // Optional so that the database is created in SetUp, after the check for PostgreSQL; a plain
  // member would be constructed before that check could run.
  std::optional<support::TestDatabase> target_;
};

TEST_F(SqliteToPostgresTest, ThePostgresStoreAnswersAsTheSqliteStoreDidAndGoesOnFromThere) {
  auto sqlite = open_sqlite();
  ASSERT_TRUE(sqlite);
  const Seeded d = seed(*sqlite);
  const std::string before = everything(*sqlite, d);
  // Closes the store, so the copy reads the file with no other connection open on it.
  sqlite.reset();

  auto copied = copy_sqlite_to_postgres(sqlite_file(), uri());
  ASSERT_TRUE(copied) << copied.error().message;
  // The counts follow from seed(): three named users plus no-password; two members in the direct
  // chat plus three in the group; six awkward texts, one edited, one deleted and one unread
  // message. The deleted message still counts as a row.
  EXPECT_EQ(copied->users, 4);
  EXPECT_EQ(copied->chats, 2);
  EXPECT_EQ(copied->members, 5);
  EXPECT_EQ(copied->messages, 9);

  auto pg = open_target();
  ASSERT_TRUE(pg);
  EXPECT_EQ(everything(*pg, d), before);
  // everything() prints hashes for the users in `d` only, so this one needs its own check.
  EXPECT_EQ(pg->users().credentials("no-password")->password_hash, "");
  // Logins stay behind: their tokens open nothing.
  EXPECT_EQ(pg->tokens().find_token("access-o", TokenKind::Access).error().fault, Fault::NotFound);
  EXPECT_EQ(pg->tokens().find_token("refresh-o", TokenKind::Refresh).error().fault, Fault::NotFound);

  // New rows are numbered after the copied ones, and read marks stay right.
  const User& olga = d.users[0];
  const User& ivan = d.users[1];
  auto posted = pg->messages().post_message(d.chats[0].id, ivan.id, "после переезда", "2026-02-01T00:00:00.000Z");
  ASSERT_TRUE(posted) << posted.error().message;
  auto history = pg->messages().history(HistoryQuery{d.chats[0].id, olga.id, 100, std::nullopt});
  ASSERT_TRUE(history);
  // History ends with the newest message. An id handed out below the copied ones would collide or
  // put the new message somewhere else.
  EXPECT_EQ(history->back().id, posted->change.message.id);
  // Two unread: the one left by seed() and the one just posted; the six marked read before the
  // copy must not come back. The direct chat is expected first, having just received the newest
  // message.
  EXPECT_EQ(pg->chats().chats_of(olga.id)->front().unread_count, 2);
  auto read = pg->messages().mark_read(d.chats[0].id, olga.id);
  ASSERT_TRUE(read);
  // The same two messages, now turned from unread to read.
  EXPECT_EQ(read->turned_read.size(), 2u);
  // These three inserts check that users, groups and logins also accept new rows beside the copied
  // ones.
  EXPECT_TRUE(pg->users().add_user(NewUser{"petr", "", "", ""}));
  EXPECT_TRUE(pg->chats().add_group_chat("Новая", {"petr", "olga"}));
  EXPECT_TRUE(pg->users().open_login(olga.id, IssuedTokens{"access-n", "refresh-n", 4000, 5000}, 1000));

  // Only into an empty database.
  auto again = copy_sqlite_to_postgres(sqlite_file(), uri());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().fault, Fault::Exists);
}

// A target that drops rows on the way (here a trigger skipping group owners)
// is found out by the counts, and nothing of the copy is kept.
TEST_F(SqliteToPostgresTest, CountsThatDoNotMatchKeepNothing) {
  auto sqlite = open_sqlite();
  ASSERT_TRUE(sqlite);
  seed(*sqlite);
  sqlite.reset();
  // Creates the tables so that the trigger has something to attach to. It also means the copy
  // meets a target whose tables exist but are empty.
  ASSERT_TRUE(open_target());
  // When a BEFORE ROW trigger returns NULL, PostgreSQL skips that row without raising an error.
  // The insert seems to succeed, so comparing counts is what reveals the loss.
  run_on_target(
      "CREATE FUNCTION skip_row() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RETURN NULL; END $$;"
      "CREATE TRIGGER skip_owners BEFORE INSERT ON members FOR EACH ROW WHEN (NEW.role = 'owner') "
      "EXECUTE FUNCTION skip_row()");

  auto copied = copy_sqlite_to_postgres(sqlite_file(), uri());
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().fault, Fault::Unavailable);
  EXPECT_NE(copied.error().message.find("members"), std::string::npos) << copied.error().message;
  // The trigger does not touch users, so finding none of them shows that the whole copy was
  // undone, not just the table that came up short.
  EXPECT_EQ(*open_target()->users().user_count(), 0);

  // With the trigger gone the same target takes the copy, so the failed attempt left nothing that
  // would make it count as occupied.
  run_on_target("DROP TRIGGER skip_owners ON members");
  EXPECT_TRUE(copy_sqlite_to_postgres(sqlite_file(), uri()));
}

TEST_F(SqliteToPostgresTest, ASourceOrTargetItCannotUseIsRefused) {
  {
    // Leaves a usable source file behind for the third case, so there only the target can be at
    // fault.
    auto sqlite = open_sqlite();
    ASSERT_TRUE(sqlite);
  }
  TempDir other;
  const std::filesystem::path newer = database_path(other.path());
  // The temporary store creates a complete database and closes at the end of the statement; the
  // next line then raises its version number through a separate connection.
  ASSERT_TRUE(open_sqlite_store(newer));
  SQLite::Database(newer.string(), SQLite::OPEN_READWRITE).exec("PRAGMA user_version = 99");
  struct Case {
    const char* name;
    std::filesystem::path file;
    std::string uri;
  };
  // The last address points at a loopback port where no PostgreSQL is expected, and
  // connect_timeout keeps the attempt to about two seconds.
  const Case cases[] = {
      {"no such file", other.path() / "missing.db", uri()},
      {"a newer SQLite schema", newer, uri()},
      {"no server at the target", sqlite_file(), "postgresql://127.0.0.1:1/kc?connect_timeout=2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto copied = copy_sqlite_to_postgres(c.file, c.uri);
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error().fault, Fault::Unavailable);
  }
  // SQLite can create a file merely by opening a path, so this checks that a mistyped source
  // leaves no empty database behind.
  EXPECT_FALSE(std::filesystem::exists(other.path() / "missing.db"));
}

TEST_F(SqliteToPostgresTest, TheMigrateCommandCopiesOnceAndSaysHowMuch) {
  {
    auto sqlite = open_sqlite();
    ASSERT_TRUE(sqlite);
    seed(*sqlite);
  }
  const std::string data = dir_.path().string();
  CommandResult first = run_server_command({"migrate", "--data", data, "--to", uri()});
  EXPECT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.out, "copied 4 users, 2 chats, 5 members, 9 messages\n");

  // The first run filled the target, so the identical command is now refused: status 1 for a run
  // that failed, against 2 below for a command line that is incomplete.
  CommandResult second = run_server_command({"migrate", "--data", data, "--to", uri()});
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_TRUE(second.err.starts_with("kalumbatiro-server: ")) << second.err;
  EXPECT_NE(second.err.find("empty"), std::string::npos) << second.err;

  EXPECT_EQ(run_server_command({"migrate", "--data", data}).exit_code, 2) << "--to is required";
}

// The demo data as `scripts/run` seeds it, moved with the command: the same user
// logs in on an instance of the shared database and sees the same chats and history.
TEST_F(SqliteToPostgresTest, MigratedDemoDataShowsTheSameChatsAndHistoryThroughAnInstance) {
  const std::string data = dir_.path().string();
  CommandResult seeded = run_server_command({"seed-demo", "--data", data});
  ASSERT_EQ(seeded.exit_code, 0) << seeded.err;
  // The copy is finished before either server starts, so the logins made below cannot be part of
  // it.
  CommandResult moved = run_server_command({"migrate", "--data", data, "--to", uri()});
  ASSERT_EQ(moved.exit_code, 0) << moved.err;

  auto before = start_server(dir_.path());
  ASSERT_TRUE(before);
  ServeSettings settings = ServerFixture::fixture_settings();
  // Points the second server at the migrated database, while `before` goes on serving the SQLite
  // folder.
  settings.database = uri();
  ServerFixture after(settings);

  const std::string credentials = R"({"username":"olga","password":"olga-demo"})";
  auto old_login = http_call(before->port(), "POST", "/api/v1/auth/login", {}, credentials);
  auto new_login = http_call(after.port(), "POST", "/api/v1/auth/login", {}, credentials);
  ASSERT_EQ(old_login.status, 200u) << old_login.body;
  ASSERT_EQ(new_login.status, 200u) << new_login.body;
  // Only the user part is compared: each server issues its own tokens, and each token is used
  // below with the server that gave it.
  EXPECT_EQ(old_login.json["user"], new_login.json["user"]);
  const std::string old_token = old_login.json["tokens"]["access_token"];
  const std::string new_token = new_login.json["tokens"]["access_token"];

  auto old_chats = http_call(before->port(), "GET", "/api/v1/chats", old_token);
  auto new_chats = after.get("/api/v1/chats", new_token);
  ASSERT_EQ(old_chats.status, 200u);
  EXPECT_EQ(old_chats.json, new_chats.json);
  // Two empty lists would be equal and the loop would then check nothing, so an empty answer has
  // to fail here. The same reason holds for the history check inside the loop.
  ASSERT_FALSE(old_chats.json["chats"].empty()) << old_chats.body;
  for (const Json& chat : old_chats.json["chats"]) {
    const std::string target = "/api/v1/chats/" + chat["chat"]["id"].get<std::string>() + "/messages?limit=200";
    auto old_history = http_call(before->port(), "GET", target, old_token);
    auto new_history = after.get(target, new_token);
    ASSERT_EQ(old_history.status, 200u);
    EXPECT_FALSE(old_history.json["messages"].empty());
    // JSON arrays compare element by element, so the order of the messages has to match as well as
    // their content.
    EXPECT_EQ(old_history.json, new_history.json) << target;
  }
}

}  // namespace
}  // namespace kc::server::test
