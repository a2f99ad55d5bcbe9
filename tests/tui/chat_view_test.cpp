/*
 * Exercises the chat view's text building and its event merging with JSON literals that are turned
 * into protocol types by the same readers for input and for expected results. Tests built on a
 * table walk it row by row, and SCOPED_TRACE puts the row's name or id into a failure. Message
 * lists are compared as JSON, after written() has turned both sides back, so a difference shows
 * the whole list. Events take the longer path: decode_all() serialises each one as an envelope and
 * decodes that text before apply_chat_events() changes the list in place. Printing to the console
 * is checked in a child process, whose output can be captured.
 */
#include "tui/chat_view.hpp"

#include <gtest/gtest.h>

#include <map>

#include "support/pty.hpp"

namespace kc {
namespace {

// Malformed text throws here, so a typing mistake in a test literal fails the test instead of
// passing as an empty value.
Json parse(std::string_view text) { return Json::parse(text); }

// The conversion to a vector also throws when the text is not a JSON array, so a single object
// cannot slip in as a list.
std::vector<Json> parse_list(std::string_view text) { return parse(text).get<std::vector<Json>>(); }

std::vector<protocol::Message> read_messages(const std::vector<Json>& records) {
  std::vector<protocol::Message> messages;
  for (const Json& record : records) messages.push_back(protocol::read_message(record));
  return messages;
}

// The messages as written back, for comparing lists whole.
Json written(const std::vector<protocol::Message>& messages) {
  // Starting from an explicit array makes an empty list come out as [], where a default Json would
  // stay null.
  Json list = Json::array();
  for (const protocol::Message& message : messages) list.push_back(protocol::write(message));
  return list;
}

// An event as the envelope carries it.
struct WireEvent {
  // The type is free text, so a row can hold an empty or unknown one, and the payload can be any
  // JSON value, not just an object.
  std::string type;
  Json payload;
};

std::vector<protocol::Event> decode_all(const std::vector<WireEvent>& wire) {
  std::vector<protocol::Event> events;
  for (const WireEvent& event : wire) {
    // The dereference relies on decode_event() giving a value for each row used here, including
    // those with unknown types or a payload that is null, a string or an array. A row whose
    // envelope is refused outright cannot be tested through this helper.
    events.push_back(*protocol::decode_event(Json{{"type", event.type}, {"payload", event.payload}}.dump()));
  }
  return events;
}

// It is 36 bytes long, and its first eight bytes, "0123abcd", are what the shortened forms below
// expect.
const std::string UUID = "0123abcd-4567-89ef-0123-456789abcdef";

// The limit counts bytes, and a character that would straddle it is dropped whole. "aaaaaaaп" is 7
// + 2 = 9 bytes, so a cut at 8 would leave half a letter and the result is the seven letters
// before it. "a😀😀" is 1 + 4 + 4 = 9 bytes and shrinks to 5. Nine 0xff bytes are not valid UTF-8,
// but none of them is a continuation byte, so the cut stays at exactly eight.
TEST(ShortIdTest, CutsToEightBytesOnACharacterBoundary) {
  struct Case {
    std::string id;
    std::string expected;
  };
  const Case cases[] = {
      {"", ""},
      {"abc", "abc"},
      {"12345678", "12345678"},
      {"123456789", "12345678"},
      {UUID, "0123abcd"},
      {"aaaaaaaп", "aaaaaaa"},       // the eighth byte starts a two-byte letter
      {"пппп", "пппп"},               // exactly eight bytes
      {"ппппп", "пппп"},
      {"a😀😀", "a😀"},                // would end inside the second four-byte character
      {"\xff\xff\xff\xff\xff\xff\xff\xff\xff", "\xff\xff\xff\xff\xff\xff\xff\xff"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(short_id(c.id), c.expected);
  }
}

// Names are entered in the order current user, peer, members, and a later entry replaces an
// earlier one with the same id, even when the later one has only a fallback name. The fallbacks
// differ by source: "me" for the current user, "user" for the peer and the shortened id for a
// member. A username that is present but null or of another type does not lead on to the first
// name: null with "Алиса" beside it still gives "me".
TEST(BuildUserNamesTest, Fallbacks) {
  using Names = std::map<std::string, std::string>;
  struct Case {
    // The name goes into failure output only. The next three fields are JSON text, where "null" or
    // "{}" stands for a source that adds no entry.
    const char* name;
    const char* user;
    const char* item;
    const char* members;
    Names expected;
  };
  const Case cases[] = {
      {"current user by username", R"({"id":"u1","username":"alice","first_name":"Alice"})", "{}", "[]",
       {{"u1", "alice"}}},
      {"current user by first_name", R"({"id":"u1","first_name":"Алиса"})", "{}", "[]", {{"u1", "Алиса"}}},
      {"null username gives me", R"({"id":"u1","username":null,"first_name":"Алиса"})", "{}", "[]", {{"u1", "me"}}},
      {"no names gives me", R"({"id":"u1"})", "{}", "[]", {{"u1", "me"}}},
      {"current user without a string id", R"({"id":1,"username":"alice"})", "{}", "[]", {}},
      {"no current user", "null", "{}", "[]", {}},
      {"peer by username", "{}", R"({"peer":{"id":"p1","username":"bob"}})", "[]", {{"p1", "bob"}}},
      {"peer without names gives user", "{}", R"({"peer":{"id":"p1","username":7}})", "[]", {{"p1", "user"}}},
      {"peer without id", "{}", R"({"peer":{"username":"bob"}})", "[]", {}},
      {"peer of a nested chat is not read", "{}", R"({"chat":{"peer":{"id":"p1","username":"bob"}}})", "[]", {}},
      {"member with a user record", "{}", "{}", R"([{"user":{"id":"m1","username":"carol"},"role":"admin"}])",
       {{"m1", "carol"}}},
      {"flat member", "{}", "{}", R"([{"user_id":"m2","first_name":"Дэн"}])", {{"m2", "Дэн"}}},
      {"member without names: short id", "{}", "{}", R"([{"user":{"id":"0123abcd-4567-89ef-0123-456789abcdef"}}])",
       {{UUID, "0123abcd"}}},
      {"member name from the user record only", "{}", "{}", R"([{"user":{"id":"m5"},"username":"outer"}])",
       {{"m5", "m5"}}},
      {"user null: id from user_id", "{}", "{}", R"([{"user":null,"user_id":"m3","username":"x"}])",
       {{"m3", "m3"}}},
      {"user id not a string hides user_id", "{}", "{}", R"([{"user":{"id":5},"user_id":"m4"}])", {}},
      {"member without any id", "{}", "{}", R"([{"user":{"username":"x"}},{"username":"y"}])", {}},
      {"non-ASCII id cut on a character boundary", "{}", "{}", R"([{"user_id":"пользователь"}])",
       {{"пользователь", "поль"}}},
      {"member replaces the current user and the peer",
       R"({"id":"u1","username":"alice"})", R"({"peer":{"id":"p1","username":"bob"}})",
       R"([{"user":{"id":"u1","username":"alice2"}},{"user_id":"p1"}])", {{"u1", "alice2"}, {"p1", "p1"}}},
      {"later member wins", "{}", "{}", R"([{"user_id":"m1","username":"first"},{"user_id":"m1","username":"second"}])",
       {{"m1", "second"}}},
      {"peer replaces the current user", R"({"id":"u1","username":"alice"})", R"({"peer":{"id":"u1"}})", "[]",
       {{"u1", "user"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Members go through read_member() one at a time, in the order written, which the row about
    // the later member winning depends on.
    std::vector<protocol::Member> members;
    for (const Json& member : parse_list(c.members)) members.push_back(protocol::read_member(member));
    UserNames names = build_user_names(protocol::read_user(parse(c.user)), protocol::read_chat_item(parse(c.item)), members);
    // Copying the pairs into a std::map compares the whole result whatever order UserNames
    // iterates in, so an extra entry fails just as a missing one does.
    EXPECT_EQ(Names(names.begin(), names.end()), c.expected);
  }
}

// A message from someone else is shown as read whatever its own flags say. One's own message needs
// is_read to be the boolean true, or a send_status equal to "read" in any letter case; " read"
// fails because nothing is trimmed, and the string "true" and the number 1 do not count. The
// sender comes from sender_id when that key is present, even with a wrong type: 5 beside a user_id
// of "me1" makes the message someone else's.
TEST(MessageLineTest, ReadMarks) {
  struct Case {
    const char* name;
    const char* message;
    const char* own_id;
    // The sender name passed in is "alice" for each row, so rows differ only in the mark and the
    // text after the colon.
    std::string expected;
  };
  const Case cases[] = {
      {"someone else's message is read", R"({"sender_id":"x","text":"привет","is_read":false})", "me1",
       "@alice[прочитано]:привет"},
      {"own, is_read true", R"({"sender_id":"me1","text":"t","is_read":true})", "me1", "@alice[прочитано]:t"},
      {"own, send_status READ", R"({"sender_id":"me1","text":"t","is_read":false,"send_status":"READ"})", "me1",
       "@alice[прочитано]:t"},
      {"own by user_id, send_status Read", R"({"user_id":"me1","text":"t","send_status":"Read"})", "me1",
       "@alice[прочитано]:t"},
      {"own, neither", R"({"sender_id":"me1","text":"t"})", "me1", "@alice[не прочитано]:t"},
      {"own, is_read a string", R"({"sender_id":"me1","text":"t","is_read":"true"})", "me1",
       "@alice[не прочитано]:t"},
      {"own, is_read 1", R"({"sender_id":"me1","text":"t","is_read":1})", "me1", "@alice[не прочитано]:t"},
      {"own, send_status delivered", R"({"sender_id":"me1","text":"t","send_status":"delivered"})", "me1",
       "@alice[не прочитано]:t"},
      {"own, send_status with a space", R"({"sender_id":"me1","text":"t","send_status":" read"})", "me1",
       "@alice[не прочитано]:t"},
      {"no sender and no own id count as own", R"({"text":"t"})", "", "@alice[не прочитано]:t"},
      {"non-string sender_id hides user_id", R"({"sender_id":5,"user_id":"me1","text":"t"})", "me1",
       "@alice[прочитано]:t"},
      {"text rules apply", R"({"sender_id":"x","deleted_at":"d","text":"t"})", "me1",
       "@alice[прочитано]:сообщение удалено"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(message_line(protocol::read_message(parse(c.message)), "alice", c.own_id), c.expected);
  }
  // An empty sender name is printed as "unknown", so the line does not start with a bare "@".
  EXPECT_EQ(message_line(protocol::read_message(parse(R"({"sender_id":"x","text":"t"})")), "", "me1"), "@unknown[прочитано]:t");
}

// The sender id is looked up in the map first, and a name found there is final: an empty one gives
// "@unknown", not the shortened id. For an id missing from the map, length in bytes decides. The
// five-byte "abcde" gives "@unknown", the eight-byte "abcdefgh" is shown in full, and the five
// letters "ааааа" take ten bytes and are cut to four letters.
TEST(RenderMessagesTest, SenderNames) {
  // "u1" is also the own id passed to render_messages() below, which is why its rows carry the
  // unread mark and the others the read one.
  const UserNames names = {{"u1", "alice"}, {"u2", ""}};
  struct Case {
    const char* name;
    std::string message;
    std::string expected;
  };
  const Case cases[] = {
      {"known sender", R"({"sender_id":"u1","text":"t"})", "@alice[не прочитано]:t"},
      {"known by user_id", R"({"user_id":"u1","text":"t"})", "@alice[не прочитано]:t"},
      {"unknown 36-byte id", R"({"sender_id":")" + UUID + R"(","text":"t"})", "@0123abcd[прочитано]:t"},
      {"unknown 8-byte id", R"({"sender_id":"abcdefgh","text":"t"})", "@abcdefgh[прочитано]:t"},
      {"unknown 5-byte id", R"({"sender_id":"abcde","text":"t"})", "@unknown[прочитано]:t"},
      {"unknown non-ASCII id", R"({"sender_id":"ааааа","text":"t"})", "@аааа[прочитано]:t"},
      {"no sender", R"({"text":"t"})", "@unknown[прочитано]:t"},
      {"empty name in the map", R"({"sender_id":"u2","text":"t"})", "@unknown[прочитано]:t"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first line break ends the message line and the second is the blank line printed after
    // the list.
    EXPECT_EQ(render_messages({protocol::read_message(parse(c.message))}, names, "u1"), c.expected + "\n\n");
  }
}

// Messages "m1" .. "m<count>" from someone else.
std::vector<protocol::Message> numbered_messages(int count) {
  std::vector<protocol::Message> messages;
  for (int i = 1; i <= count; ++i) {
    protocol::Message message;
    // These messages are filled in field by field rather than by read_message(), so the flag has
    // to be set by hand as well.
    message.is_object = true;
    message.id = "id" + std::to_string(i);
    message.sender_id = "x";
    message.text = "m" + std::to_string(i);
    messages.push_back(std::move(message));
  }
  return messages;
}

// The sender "x" is not in the empty name map and its id is short, hence "@unknown"; it is not the
// own id either, hence the read mark. The extra line break at the end belongs to the list, not to
// a message.
std::string expected_lines(int first, int last) {
  std::string out;
  for (int i = first; i <= last; ++i) out += "@unknown[прочитано]:m" + std::to_string(i) + "\n";
  return out + "\n";
}

// The window holds the last 30 messages in their original order. With 30 all are shown, with 31
// the first drops out, and with 45 the output starts at 45 - 30 + 1 = 16. An empty list prints a
// notice in place of lines.
TEST(RenderMessagesTest, LastThirtyMessages) {
  EXPECT_EQ(render_messages({}, {}, "u1"), "сообщений пока нет\n\n");
  EXPECT_EQ(render_messages(numbered_messages(1), {}, "u1"), expected_lines(1, 1));
  EXPECT_EQ(render_messages(numbered_messages(30), {}, "u1"), expected_lines(1, 30));
  EXPECT_EQ(render_messages(numbered_messages(31), {}, "u1"), expected_lines(2, 31));

  std::vector<protocol::Message> messages = numbered_messages(45);
  EXPECT_EQ(render_messages(messages, {}, "u1"), expected_lines(16, 45));

  // The new message becomes the 46th, so the window moves on to 17..46. It has no sender, yet it
  // renders like the others because the own id is not empty.
  apply_chat_events(messages, "c1", decode_all({{"message.new", parse(R"({"id":"n","chat_id":"c1","text":"m46"})")}}));
  EXPECT_EQ(render_messages(messages, {}, "u1"), expected_lines(17, 46)) << "a new message is printed last";
}

TEST(PrintMessagesTest, GoesThroughTheConsoleFilter) {
  auto result = test::run_process(
      {{test::test_program("screen_probe"), "messages", R"([{"sender_id":"x","text":"a\u001b]0;title\u0007b"}])", "u"}},
      std::nullopt);
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "@unknown[прочитано]:a\uFFFD]0;title\uFFFDb\n\n");
}

// A new message is appended only if its chat_id is the string of the open chat, it has an id key,
// and no listed message has the same string id. The key may hold null or a number, and such ids
// are never matched, so 5 can be listed twice. Edits and deletions look for the first message with
// the same string id, swap it whole and do not check chat_id; without a match they change nothing.
TEST(ApplyChatEventsTest, MergesMessageEvents) {
  // The list is uneven on purpose: "a" occurs twice to show that only the first match is replaced,
  // and the id 5 shows that numbers are not matched.
  const std::string base = R"([{"id":"a","chat_id":"c1","text":"first"},{"id":"b","chat_id":"c1","text":"second"},
                               {"id":"a","chat_id":"c1","text":"third"},{"id":5,"chat_id":"c1","text":"numeric"}])";
  struct Case {
    const char* name;
    // The events of a row are applied in one call, so a later event sees the result of an earlier
    // one, as when "n" is added and then edited.
    std::vector<WireEvent> events;
    std::string expected;
  };
  const Case cases[] = {
      {"a message announced twice is listed once",
       {{"message.new", parse(R"({"id":"n","chat_id":"c1","text":"new"})")},
        {"message.new", parse(R"({"id":"n","chat_id":"c1","text":"new"})")}},
       R"([{"id":"a","chat_id":"c1","text":"first"},{"id":"b","chat_id":"c1","text":"second"},
           {"id":"a","chat_id":"c1","text":"third"},{"id":5,"chat_id":"c1","text":"numeric"},
           {"id":"n","chat_id":"c1","text":"new"}])"},
      {"message.new for a message already listed leaves it as it is; an edit still applies",
       {{"message.new", parse(R"({"id":"b","chat_id":"c1","text":"stale copy"})")},
        {"message.edited", parse(R"({"id":"b","chat_id":"c1","text":"edited"})")},
        {"message.new", parse(R"({"id":"b","chat_id":"c1","text":"late copy"})")}},
       R"([{"id":"a","chat_id":"c1","text":"first"},{"id":"b","chat_id":"c1","text":"edited"},
           {"id":"a","chat_id":"c1","text":"third"},{"id":5,"chat_id":"c1","text":"numeric"}])"},
      {"only string ids are compared: a repeated non-string id is appended",
       {{"message.new", parse(R"({"id":5,"chat_id":"c1","text":"again"})")}},
       R"([{"id":"a","chat_id":"c1","text":"first"},{"id":"b","chat_id":"c1","text":"second"},
           {"id":"a","chat_id":"c1","text":"third"},{"id":5,"chat_id":"c1","text":"numeric"},
           {"id":5,"chat_id":"c1","text":"again"}])"},
      {"message.new with an id of any type",
       {{"message.new", parse(R"({"id":null,"chat_id":"c1"})")}},
       R"([{"id":"a","chat_id":"c1","text":"first"},{"id":"b","chat_id":"c1","text":"second"},
           {"id":"a","chat_id":"c1","text":"third"},{"id":5,"chat_id":"c1","text":"numeric"},
           {"id":null,"chat_id":"c1"}])"},
      {"message.new for another chat", {{"message.new", parse(R"({"id":"n","chat_id":"c2"})")}}, base},
      {"message.new with a numeric chat_id", {{"message.new", parse(R"({"id":"n","chat_id":1})")}}, base},
      {"message.new without id", {{"message.new", parse(R"({"chat_id":"c1","text":"x"})")}}, base},
      {"payload not an object",
       {{"message.new", parse(R"([{"id":"n","chat_id":"c1"}])")}, {"message.edited", Json()},
        {"message.deleted", Json("a")}},
       base},
      {"other and empty types",
       {{"message.read", parse(R"({"id":"a","chat_id":"c1"})")}, {"", parse(R"({"id":"a","chat_id":"c1"})")},
        {"MESSAGE.NEW", parse(R"({"id":"n","chat_id":"c1"})")}},
       base},
      {"edited with an unknown id", {{"message.edited", parse(R"({"id":"zz","text":"x"})")}}, base},
      {"edited with a numeric id", {{"message.edited", parse(R"({"id":5,"text":"x"})")}}, base},
      {"edited replaces only the first match and ignores chat_id",
       {{"message.edited", parse(R"({"id":"a","chat_id":"other","text":"edited"})")}},
       R"([{"id":"a","chat_id":"other","text":"edited"},{"id":"b","chat_id":"c1","text":"second"},
           {"id":"a","chat_id":"c1","text":"third"},{"id":5,"chat_id":"c1","text":"numeric"}])"},
      {"deleted replaces the whole message",
       {{"message.deleted", parse(R"({"id":"b","deleted_at":"2024-01-01"})")}},
       R"([{"id":"a","chat_id":"c1","text":"first"},{"id":"b","deleted_at":"2024-01-01"},
           {"id":"a","chat_id":"c1","text":"third"},{"id":5,"chat_id":"c1","text":"numeric"}])"},
      {"events apply in order",
       {{"message.new", parse(R"({"id":"n","chat_id":"c1","text":"new"})")},
        {"message.edited", parse(R"({"id":"n","chat_id":"c1","text":"fixed"})")}},
       R"([{"id":"a","chat_id":"c1","text":"first"},{"id":"b","chat_id":"c1","text":"second"},
           {"id":"a","chat_id":"c1","text":"third"},{"id":5,"chat_id":"c1","text":"numeric"},
           {"id":"n","chat_id":"c1","text":"fixed"}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The list is read afresh for each row because apply_chat_events() changes it in place.
    std::vector<protocol::Message> messages = read_messages(parse_list(base));
    apply_chat_events(messages, "c1", decode_all(c.events));
    // The expected list goes through the same reading and writing as the actual one, so only what
    // survives that trip is compared; a field lost on both sides would not show here.
    EXPECT_EQ(written(messages), written(read_messages(parse_list(c.expected))));
  }
}

// The deletion event replaces the record instead of adding to it, so is_read: true disappears with
// the old text. The message is the user's own, which makes the mark turn back to unread.
TEST(ApplyChatEventsTest, DeletedMessageReadsAsDeleted) {
  std::vector<protocol::Message> messages =
      read_messages(parse_list(R"([{"id":"a","sender_id":"u1","text":"hello","is_read":true}])"));
  apply_chat_events(messages, "c1",
                    decode_all({{"message.deleted", parse(R"({"id":"a","sender_id":"u1","deleted_at":"2024-01-01"})")}}));
  EXPECT_EQ(render_messages(messages, {{"u1", "alice"}}, "u1"), "@alice[не прочитано]:сообщение удалено\n\n");
}

}  // namespace
}  // namespace kc
