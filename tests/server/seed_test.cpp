// seed-demo is all or nothing: a file it cannot use leaves no data directory, a
// fault part-way through the demo file leaves it empty, and a second run with a
// good file then works.
#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "server/app/cli.hpp"
#include "server/store/sqlite_store.hpp"
#include "server_support.hpp"

namespace kc::server::test {
namespace {

// Standard output is not kept, so a test judges a run by its exit code and what it wrote to
// standard error.
struct SeedRun {
  int code;
  std::string err;
};

// Runs the command inside the test process, with string streams in place of the standard ones. The
// callback passed last returns nullopt for every string, so its answers are the same on every
// machine.
SeedRun seed(const std::filesystem::path& data_dir, const std::filesystem::path& file) {
  std::vector<std::string> args = {"kalumbatiro-server", "seed-demo", "--data", data_dir.string(), "--file",
                                   file.string()};
  // These are pointers into the strings of `args`, so `args` is complete before the first c_str()
  // and must not change until the call returns.
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  std::istringstream in;
  std::ostringstream out, err;
  int code = run_command_line(static_cast<int>(argv.size()), argv.data(), in, out, err,
                              [](const std::string&) { return std::nullopt; });
  return {code, err.str()};
}

// Rows in each table that seed-demo fills.
std::map<std::string, int> row_counts(const std::filesystem::path& data_dir) {
  // Read-only mode does not create a missing file: the constructor throws, so a database that was
  // never made cannot pass for an empty one.
  SQLite::Database db(database_path(data_dir).string(), SQLite::OPEN_READONLY);
  std::map<std::string, int> counts;
  for (const char* table : {"users", "chats", "members", "messages"}) {
    counts[table] = db.execAndGet(std::string("SELECT count(*) FROM ") + table).getInt();
  }
  return counts;
}

// Compared as a whole map, so a failure prints the counts of all four tables at once.
const std::map<std::string, int> kEmpty = {{"users", 0}, {"chats", 0}, {"members", 0}, {"messages", 0}};

// Read and checked before the database is created.
TEST(SeedDemoTest, AFileThatCannotBeUsedLeavesNoDataDirectory) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no file at all
    const char* expected_error;
  };
  // The cases run from a file that is missing, through one that does not parse, to one that parses
  // but holds unusable values. Each expected text is a fragment looked for anywhere in the error
  // output.
  const Case cases[] = {
      {"no file", std::nullopt, "cannot read"},
      {"not JSON", "{\"users\": [", "not a JSON object"},
      {"no chats", R"({"users": []})", "\"chats\""},
      {"a bad user name", R"({"users": [{"username": "o lga", "password": "olga-demo"}], "chats": []})", "o lga"},
      {"a short password", R"({"users": [{"username": "olga", "password": "short"}], "chats": []})", "demo file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, so a data directory left by one cannot fail the next.
    TempDir dir;
    const auto file = dir.path() / "demo.json";
    // The stream is a temporary: it is flushed and closed at the end of this statement, before
    // seed() reads the file.
    if (c.content) std::ofstream(file) << *c.content;
    const auto data = dir.path() / "data";
    SeedRun failed = seed(data, file);
    EXPECT_EQ(failed.code, 1);
    EXPECT_NE(failed.err.find(c.expected_error), std::string::npos) << failed.err;
    // Exactly one newline means a single line of error output; a second message or a usage text
    // would fail here.
    EXPECT_EQ(std::count(failed.err.begin(), failed.err.end(), '\n'), 1) << failed.err;
    EXPECT_FALSE(std::filesystem::exists(data));
  }
}

TEST(SeedDemoTest, AFaultPartWayLeavesNothingAndARetryWithAGoodFileWorks) {
  const std::string users = R"("users": [
      {"username": "olga", "first_name": "Ольга", "password": "olga-demo"},
      {"username": "ivan", "first_name": "Иван", "password": "ivan-demo"}])";
  // A plain message, a read mark and a deleted message, so the first chat has members and history
  // to undo, not just a chat row.
  const std::string good_chat = R"({"direct": ["olga", "ivan"], "history": [
      {"from": "ivan", "minutes_ago": 5, "text": "Привет"}, {"read": "olga"},
      {"from": "olga", "minutes_ago": 4, "text": "Удалю", "deleted": true}]})";
  struct Case {
    const char* name;
    std::string second_chat;  // written after the users and a whole first chat
    const char* expected_error;
  };
  // The first case names the pair of the good chat in reverse order, ivan then olga, so it also
  // checks that order does not make a direct chat a different one.
  const Case cases[] = {
      // Refused by the database itself, after every write before it.
      {"the same direct chat twice", R"({"direct": ["ivan", "olga"]})", "already exists"},
      {"a group member who is not a user", R"({"group": "Команда", "members": ["olga", "nobody"]})", "nobody"},
      {"a sender who is not a user",
       R"({"group": "Команда", "members": ["olga", "ivan"], "history": [
           {"from": "olga", "text": "первое"}, {"from": "masha", "text": "второе"}]})",
       "masha"},
      {"a reader who is not a user",
       R"({"group": "Команда", "members": ["olga", "ivan"], "history": [
           {"from": "olga", "text": "первое"}, {"read": "masha"}]})",
       "masha"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto file = dir.path() / "demo.json";
    std::ofstream(file) << "{" << users << ", \"chats\": [" << good_chat << ", " << c.second_chat << "]}";
    const auto data = dir.path() / "data";

    SeedRun failed = seed(data, file);
    EXPECT_EQ(failed.code, 1);
    EXPECT_NE(failed.err.find(c.expected_error), std::string::npos) << failed.err;
    EXPECT_EQ(std::count(failed.err.begin(), failed.err.end(), '\n'), 1) << failed.err;
    // Unlike in the test above, the database must exist by now, since row_counts() throws without
    // it; it is the rows that must be gone.
    EXPECT_EQ(row_counts(data), kEmpty);

    // The same data directory on purpose: anything left by the failed run would meet the retry.
    // The file is the demo file of the source tree, not the one written above.
    SeedRun retried = seed(data, std::filesystem::path(KC_SOURCE_DIR) / "data" / "demo.json");
    EXPECT_EQ(retried.code, 0) << retried.err;
    // The number of users in data/demo.json; adding or removing one there means changing it here.
    EXPECT_EQ(row_counts(data)["users"], 3);
  }
}

}  // namespace
}  // namespace kc::server::test
