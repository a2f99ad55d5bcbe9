/*
 * Checks how a session is written to disk and read back: the exact bytes, the owner-only mode,
 * which texts are accepted, and what remains after a failure. Each test works in a fresh directory
 * from the fixture, mostly by saving or planting a file and then loading it or comparing its
 * bytes. Two POSIX tests do the failing save in a forked child, because the user id and the
 * file-size limit they change would otherwise stay changed for the whole test process. Those tests
 * also count the directory's entries, so a temporary file left behind makes them fail.
 */
#ifndef _WIN32
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "session/session.hpp"
#include "session/session_file.hpp"
#include "support/environment.hpp"
#include "support/files.hpp"
#include "support/file_access.hpp"

namespace kc {
namespace {

namespace fs = std::filesystem;

using support::read_file;

// Plants contents that a save would not produce. Binary mode keeps line ends and zero bytes as
// given, and an existing file is truncated first.
void write_file(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

class SessionStoreTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kc-session-" + std::to_string(test::process_id()));
    // A run that was stopped midway may have left files under the same process id, and the tests
    // that count entries need an empty directory.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // A test that stops at a failed assertion may leave the directory read-only, and nothing in it
    // could be removed then.
    fs::permissions(dir_, fs::perms::owner_all);
    fs::remove_all(dir_);
  }
  fs::path dir_;
};

// Gathers what a writer can easily get wrong: non-ASCII text, empty containers, a fraction, a
// negative number, null, an empty token, and quotes and backslashes inside a token.
Session golden_session() {
  Json user = Json::parse(R"({
    "username": "алиса", "id": "u-1",
    "profile": {"b": 7, "a": {"z": ["Привет"]}},
    "flags": [true, false, 1.5, -3, [], {}],
    "avatar": null
  })");
  user["bio"] = std::string("строка 1\nстрока 2\ttab\r\b\f\x01\x1f/path\x7f");
  return Session{"http://127.0.0.1:8080", "acc\"ess\\tok", "", user};
}

TEST_F(SessionStoreTest, WritesTheExactGoldenBytesOwnerOnly) {
  fs::path file = dir_ / "session.json";
  ASSERT_TRUE(save_session_file(file, golden_session()));
  // A round trip alone would miss a change of layout or escaping that reader and writer share, so
  // the bytes are compared with a stored file.
  EXPECT_EQ(read_file(file), read_file(fs::path(KC_TEST_SOURCE_DIR) / "golden" / "session.json"));
  EXPECT_EQ(test::owner_only_problem(file), "");
  // Nothing but the file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
  EXPECT_EQ(load_session_file(file), golden_session());
}

TEST_F(SessionStoreTest, ReplacingKeepsOwnerOnlyMode) {
  fs::path file = dir_ / "session.json";
  write_file(file, "old");
  // The old file starts open to everybody, so a save that merely kept the existing mode would fail
  // the check below.
  fs::permissions(file, fs::perms::all);
  Session session{"http://h", "a", "r", nullptr};
  ASSERT_TRUE(save_session_file(file, session));
  EXPECT_EQ(test::owner_only_problem(file), "");
  EXPECT_EQ(read_file(file), "{\n  \"server_url\": \"http://h\",\n  \"access_token\": \"a\",\n"
                             "  \"refresh_token\": \"r\",\n  \"user\": null\n}");
}

struct LoadCase {
  const char* name;
  const char* text;
  bool accepted;
};

// Pins the border between accepted and refused texts. Members are found by name in an object and
// by position in an array, so ["s","a","r",{"id":"1"}] gives server, access token, refresh token
// and user. An object may carry extra members, but an array must have exactly four elements.
TEST_F(SessionStoreTest, ReadingRules) {
  const LoadCase cases[] = {
      {"members in any order", R"({"user":{"id":"1"},"refresh_token":"r","access_token":"a","server_url":"s"})", true},
      {"array of four", R"(["s","a","r",{"id":"1"}])", true},
      {"fifth member ignored", R"({"server_url":"s","access_token":"a","refresh_token":"r","user":1,"x":2})", true},
      {"null user", R"({"server_url":"s","access_token":"a","refresh_token":"r","user":null})", true},
      {"trailing white space", "{\"server_url\":\"s\",\"access_token\":\"a\",\"refresh_token\":\"r\",\"user\":1} \r\n\t", true},
      {"duplicate member", R"({"server_url":"s","server_url":"t","access_token":"a","refresh_token":"r","user":1})", false},
      {"duplicate inside user", R"({"server_url":"s","access_token":"a","refresh_token":"r","user":{"a":1,"a":2}})", false},
      {"missing user", R"({"server_url":"s","access_token":"a","refresh_token":"r"})", false},
      {"token not a string", R"({"server_url":"s","access_token":1,"refresh_token":"r","user":1})", false},
      {"trailing garbage", R"({"server_url":"s","access_token":"a","refresh_token":"r","user":1} x)", false},
      {"second value", R"({"server_url":"s","access_token":"a","refresh_token":"r","user":1}{})", false},
      {"array of three", R"(["s","a","r"])", false},
      {"array of five", R"(["s","a","r",1,2])", false},
      {"byte-order mark", "\xEF\xBB\xBF[\"s\",\"a\",\"r\",1]", false},
      {"not json", "session", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_session_text(c.text).has_value(), c.accepted) << c.name;
  }
  auto array_form = parse_session_text(R"(["s","a","r",{"id":"1"}])");
  ASSERT_TRUE(array_form);
  // The extra parentheses keep the macro from splitting the braced list at its commas.
  EXPECT_EQ(*array_form, (Session{"s", "a", "r", Json{{"id", "1"}}}));
}

TEST_F(SessionStoreTest, MissingFileLoadsNothingAndDeletesFine) {
  EXPECT_FALSE(load_session_file(dir_ / "session.json"));
  // Deleting what is not there counts as success, so a caller need not check first.
  EXPECT_TRUE(delete_session_file(dir_ / "session.json"));
  // An empty object is no valid session, yet it must still be deletable.
  write_file(dir_ / "session.json", "{}");
  EXPECT_TRUE(delete_session_file(dir_ / "session.json"));
  EXPECT_FALSE(fs::exists(dir_ / "session.json"));
}

TEST_F(SessionStoreTest, SaveCreatesMissingDirectoriesSeveralLevelsDeep) {
  fs::path file = dir_ / "a" / "b" / "c" / "session.json";
  ASSERT_TRUE(save_session_file(file, Session{"s", "a", "r", Json::object()}));
  EXPECT_EQ(load_session_file(file), (Session{"s", "a", "r", Json::object()}));
}

TEST_F(SessionStoreTest, SavesAndLoadsUnderANonAsciiDirectory) {
  // The u8 literal makes the path from UTF-8 whatever narrow encoding the platform uses.
  fs::path file = dir_ / fs::path(u8"данные пользователя") / "session.json";
  const Session session{"http://h", "a", "r", Json{{"username", "ольга"}}};
  ASSERT_TRUE(save_session_file(file, session));
  EXPECT_EQ(test::owner_only_problem(file), "");
  EXPECT_EQ(load_session_file(file), session);
  EXPECT_TRUE(delete_session_file(file));
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(SessionStoreTest, DirectoryThatCannotBeCreatedIsAnIoError) {
  // A plain file in place of the parent directory blocks its creation even for root, so no change
  // of user is needed here.
  write_file(dir_ / "blocker", "a file where a directory should be");
  Status saved = save_session_file(dir_ / "blocker" / "session.json", Session{"s", "a", "r", 1});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind(), ApiError::Kind::Io);
  EXPECT_TRUE(saved.error().text().starts_with("ошибка IO: "));
}

#ifndef _WIN32
// Directory permissions in this form exist only on POSIX.
TEST_F(SessionStoreTest, ReadOnlyDirectoryFailsAndKeepsTheOldFile) {
  fs::path file = dir_ / "session.json";
  ASSERT_TRUE(save_session_file(file, Session{"old", "a", "r", 1}));
  const std::string before = read_file(file);
  // Everybody may list and enter the directory, but no entry can be created, renamed or removed in
  // it.
  fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                            fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  // Root ignores directory permissions, so the save runs as an unprivileged user then.
  pid_t child = ::fork();
  // The child answers by exit code: 0 for the expected IO error, 1 for a save that succeeded or
  // failed in another way, 3 when it could not change its user. It leaves through _exit so that it
  // never returns into the test framework or runs the fixture's cleanup.
  if (child == 0) {
    if (::geteuid() == 0 && ::setuid(65534) != 0) ::_exit(3);
    Status saved = save_session_file(file, Session{"new", "a", "r", 1});
    ::_exit(!saved && saved.error().kind() == ApiError::Kind::Io ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  fs::permissions(dir_, fs::perms::owner_all);
  EXPECT_EQ(read_file(file), before);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

// A write cut short by the file-size limit is an IO error, and the file that was
// there stays whole and readable: the new text never replaces it half-written.
TEST_F(SessionStoreTest, WriteCutShortByTheFileSizeLimitKeepsTheOldFileWhole) {
  fs::path file = dir_ / "session.json";
  ASSERT_TRUE(save_session_file(file, Session{"old", "a", "r", 1}));
  const std::string before = read_file(file);
  Json big_user = Json::object();
  // 64 KiB of text is well past the 4096 bytes allowed below, so the write must fail part-way and
  // not merely at opening.
  big_user["bio"] = std::string(64 * 1024, 'x');
  // The child has its own copy of memory, so the error text has to come back through a pipe.
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  pid_t child = ::fork();
  if (child == 0) {
    ::close(report[0]);
    ::signal(SIGXFSZ, SIG_IGN);
    // With SIGXFSZ ignored, a write over the limit fails with an error; by default the signal
    // would end the child before it could report.
    rlimit limit{};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    // Only the soft limit is lowered, and only in the child; the parent still writes files freely.
    limit.rlim_cur = 4096;
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(3);
    Status saved = save_session_file(file, Session{"new", "a", "r", big_user});
    // An unexpected success sends "saved", which fails the prefix check in the parent and appears
    // in its message.
    const std::string text = saved ? std::string("saved") : saved.error().text();
    (void)!::write(report[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(report[1]);
  std::string text;
  char chunk[256];
  // Reading ends when the last write end closes, which is why the parent has closed its own copy
  // first.
  for (ssize_t n; (n = ::read(report[0], chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<std::size_t>(n));
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(text.starts_with("ошибка IO: ")) << text;
  EXPECT_EQ(read_file(file), before);
  EXPECT_EQ(load_session_file(file), (Session{"old", "a", "r", 1}));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

#endif

// A damaged file is no session: the client asks for a login instead.
TEST_F(SessionStoreTest, DamagedFilesLoadAsNoSession) {
  fs::path file = dir_ / "session.json";
  ASSERT_TRUE(save_session_file(file, golden_session()));
  const std::string whole = read_file(file);
  // The cuts leave an empty file, a single byte, half the text, and a text that lacks only its end
  // with the closing brace.
  for (std::size_t cut : {std::size_t{0}, std::size_t{1}, whole.size() / 2, whole.size() - 2}) {
    write_file(file, whole.substr(0, cut));
    EXPECT_FALSE(load_session_file(file)) << "cut at " << cut;
  }
  // The length is given because the text begins with a zero byte, which would otherwise end the
  // string at once. The 12 bytes are the 11 written out and the literal's terminating zero.
  write_file(file, std::string("\0\xff\xfe garbage", 12));
  EXPECT_FALSE(load_session_file(file));
  // The brackets balance, so this is well-formed but extremely deep nesting. The loader has to
  // answer "no session" here too, and not fall over.
  write_file(file, std::string(5000, '[') + std::string(5000, ']'));
  EXPECT_FALSE(load_session_file(file));
}

}  // namespace
}  // namespace kc
