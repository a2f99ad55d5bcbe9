/*
 * Checks the JSON wire format from both ends: text is read into records and events, these are
 * written out again, and the two forms are compared. Record tests mostly compare parsed Json
 * values, so spacing and member order do not matter there, while event tests compare encoded text
 * byte for byte. The reader tests pin down what happens to missing, null and wrongly typed
 * members, which mostly become empty values instead of errors. The tests share no state, and each
 * can run alone.
 */
#include <gtest/gtest.h>

#include "protocol/events.hpp"
#include "protocol/paths.hpp"
#include "protocol/records.hpp"

namespace kc::protocol {
namespace {

// Throws on malformed text, so a slip in a test's own JSON fails that test instead of passing as
// an empty value.
Json parse(std::string_view text) { return Json::parse(text); }

TEST(PathsTest, RoutesSitBelowThePrefixAndTakeTheirIdInPlaceOfTheStar) {
  EXPECT_EQ(LOGIN_PATH, "/api/v1/auth/login");
  EXPECT_EQ(REFRESH_PATH, "/api/v1/auth/refresh");
  EXPECT_EQ(CHATS_PATH, "/api/v1/chats");
  EXPECT_EQ(REALTIME_PATH, "/api/v1/ws");
  // The id goes in exactly as given: "c%2F1" keeps its percent sign, so an id with a slash has to
  // be escaped before the call.
  EXPECT_EQ(fill_route(CHAT_MESSAGES_PATH, "c%2F1"), "/api/v1/chats/c%2F1/messages");
  EXPECT_EQ(fill_route(MESSAGE_PATH, "m1"), "/api/v1/messages/m1");
  // A route without a place for an id comes back unchanged and the id is dropped.
  EXPECT_EQ(fill_route(ME_PATH, "ignored"), "/api/v1/users/me");
  EXPECT_EQ(api_path("/things"), "/api/v1/things");
}

TEST(TextMemberTest, TellsAbsentNullTextAndOtherKindsApart) {
  using Kind = TextMember::Kind;
  const Json record = parse(R"({"s":"x","e":"","n":null,"i":5,"o":{},"a":[]})");
  // Empty text is still Text, and null is told apart from a missing key. Number, object and array
  // all fall into Other.
  const struct {
    const char* key;
    Kind kind;
  } cases[] = {{"s", Kind::Text}, {"e", Kind::Text}, {"n", Kind::Null}, {"i", Kind::Other},
               {"o", Kind::Other}, {"a", Kind::Other}, {"missing", Kind::Absent}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(TextMember::read(record, c.key).kind(), c.kind);
  }
  EXPECT_EQ(TextMember::read(Json("s"), "s").kind(), Kind::Absent) << "a record that is not an object has no members";

  Json written = Json::object();
  TextMember("x").write(written, "s");
  TextMember::null().write(written, "n");
  // An absent member leaves no key behind, whereas the null one above writes an explicit null. The
  // comparison below fails if the two are ever merged.
  TextMember().write(written, "absent");
  // Only the kind of a non-text value survives reading: the 5 under "i" is written back as null.
  TextMember::read(record, "i").write(written, "other");
  EXPECT_EQ(written, parse(R"({"s":"x","n":null,"other":null})"));
}

TEST(RecordsTest, WhatTheServerWritesTheClientReadsBack) {
  Message message;
  // Marks the message as one that is really there. A message built by hand has to set this itself,
  // as no reader has seen it.
  message.is_object = true;
  message.id = "m1";
  message.chat_id = "c1";
  message.sender_id = "u1";
  message.text = "привет";
  message.created_at = "2026-01-01T10:00:00Z";
  // Null, not left at the default: the expected JSON holds "edited_at":null, and an absent member
  // would write no key.
  message.edited_at = TextMember::null();
  message.deleted_at = TextMember::null();
  message.is_read = true;
  message.send_status = "read";
  EXPECT_EQ(write(message), parse(R"({"id":"m1","chat_id":"c1","sender_id":"u1","text":"привет",
      "created_at":"2026-01-01T10:00:00Z","edited_at":null,"deleted_at":null,"is_read":true,"send_status":"read"})"));
  // Both sides are compared in written form, so a field lost in reading shows up as a difference
  // in the JSON.
  EXPECT_EQ(write(read_message(write(message))), write(message));

  ChatItem item;
  item.chat = Chat{"c1", "direct", TextMember::null(), {}};
  item.peer = User{"u2", "ivan", "Иван", ""};
  item.unread_count = 2;
  item.last_message = message;
  item.members = std::vector<Member>{{User{"u1", "olga", "", ""}, {}, "owner"}};
  const Json list = write_chat_list({item});
  EXPECT_EQ(list["chats"][0]["chat"], parse(R"({"id":"c1","type":"direct","title":null})"));
  EXPECT_EQ(list["chats"][0]["members"], parse(R"([{"user":{"id":"u1","username":"olga","first_name":"","last_name":""},
      "role":"owner"}])"));
  const std::vector<ChatItem> read = read_chat_list(list);
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(write(read[0]), write(item));
  // The direct chat's own title is null, so the peer supplies it, and by username: "ivan", not the
  // first name "Иван".
  EXPECT_EQ(read[0].title(), "ivan");

  const TokenPair tokens{"a", "r", 900};
  const User user{"u1", "olga", "Ольга", ""};
  const AuthAnswer auth = read_auth_answer(write_auth_answer(tokens, &user));
  // Both parts are optional in an answer and are dereferenced below, so the test stops here if
  // either is missing.
  ASSERT_TRUE(auth.tokens && auth.user);
  EXPECT_EQ(auth.tokens->access_token.text(), "a");
  EXPECT_EQ(auth.tokens->expires_in, 900);
  EXPECT_EQ(*auth.user, write(user));

  EXPECT_EQ(read_error_body(write(ErrorBody{"not_found", "чат не найден"})).message.text(), "чат не найден");
}

TEST(RecordsTest, ReadersAreLenient) {
  // The member's id: the user's "id" when present, which must then be a string; else "user_id".
  EXPECT_EQ(read_member(parse(R"({"user":{"id":"u1"},"user_id":"u2"})")).id(), "u1");
  // A user id of the wrong type does not fall back to "user_id": the 5 gives no id at all,
  // although "u2" is there.
  EXPECT_EQ(read_member(parse(R"({"user":{"id":5},"user_id":"u2"})")).id(), std::nullopt);
  EXPECT_EQ(read_member(parse(R"({"user":null,"user_id":"u2"})")).id(), "u2");
  // A member may also be flat, with the user's fields directly in the record instead of under
  // "user".
  EXPECT_EQ(read_member(parse(R"({"id":"flat","username":"olga"})")).user.display_name(), "olga");
  EXPECT_EQ(read_member(parse("7")).id(), std::nullopt);

  // Only a non-negative whole number counts. The values -1, 2.5, "3" and a missing key all read as
  // 0.
  const struct {
    const char* item;
    std::uint64_t unread;
  } counts[] = {{R"({"unread_count":3})", 3},   {R"({"unread_count":0})", 0},   {R"({"unread_count":-1})", 0},
                {R"({"unread_count":2.5})", 0}, {R"({"unread_count":"3"})", 0}, {R"({})", 0}};
  for (const auto& c : counts) EXPECT_EQ(read_chat_item(parse(c.item)).unread_count, c.unread) << c.item;

  const ChatItem nested = read_chat_item(parse(R"({"chat":{"id":"c1"},"id":"flat","members":{}})"));
  EXPECT_EQ(nested.id(), "c1");
  EXPECT_FALSE(nested.members) << "members that are not an array are none";
  EXPECT_EQ(read_chat_item(parse(R"({"id":7})")).id(), "") << "an id that is not a string reads as empty";
  EXPECT_FALSE(read_chat_item(parse("[]")).last_message.is_object);

  const Message sender = read_message(parse(R"({"sender_id":null,"user_id":"u1"})"));
  EXPECT_EQ(sender.sender(), "") << "a present sender_id hides user_id";
  // Any deleted_at other than null marks the message deleted, even a number that is no timestamp.
  EXPECT_TRUE(read_message(parse(R"({"deleted_at":5})")).is_deleted());
  EXPECT_FALSE(read_message(parse(R"({"deleted_at":null})")).is_deleted());
  EXPECT_TRUE(read_message(parse(R"({"attachments":[1]})")).has_attachments);
  EXPECT_FALSE(read_message(parse(R"({"attachments":[]})")).has_attachments);

  EXPECT_TRUE(read_message_list(parse(R"({"messages":{}})")).empty());
  // Elements that are not objects still yield members, so the list keeps its length; as with the 7
  // above, such a member has no id.
  EXPECT_EQ(read_member_list(parse(R"({"members":[1,2]})")).size(), 2u);
  EXPECT_FALSE(read_auth_answer(parse(R"({"user":{}})")).tokens);
  EXPECT_FALSE(read_error_body(parse("[]")).message.present());
}

TEST(EventsTest, DecodesEveryTypeAndEncodesTheSameEnvelope) {
  const struct {
    const char* frame;
    // Position of the expected type within the Event variant. Reordering its alternatives changes
    // these numbers.
    std::size_t alternative;
  } cases[] = {
      {R"({"payload":{"chat_id":"c1","id":"m1"},"type":"message.new"})", 0},
      {R"({"payload":{"id":"m2","text":"привет \"мир\"\n\\"},"type":"message.new"})", 0},
      {R"({"payload":{"id":"m1"},"type":"message.edited"})", 1},
      {R"({"payload":{"deleted_at":"d","id":"m1"},"type":"message.deleted"})", 2},
      {R"({"payload":{"reason":"console"},"type":"presence.active"})", 3},
      {R"({"payload":{"reason":"console_exit"},"type":"presence.inactive"})", 4},
      {R"({"payload":[1,2],"type":"message.read"})", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame);
    const std::optional<Event> event = decode_event(c.frame);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->index(), c.alternative);
    // Holds only because the frames above are compact and have their keys in sorted order,
    // "payload" before "type".
    EXPECT_EQ(encode_event(*event), c.frame);
    const std::string payload = event_payload(*event).dump(-1, ' ', false, Json::error_handler_t::replace);
    // Wrapping a payload that is already serialized must give the same bytes as encoding the whole
    // event.
    EXPECT_EQ(encode_event_around(event_type(*event), payload), c.frame);
  }
}

TEST(EventsTest, AnythingJsonIsAnEventAndNothingElseIs) {
  EXPECT_FALSE(decode_event("{"));
  EXPECT_FALSE(decode_event(""));
  EXPECT_FALSE(decode_event("\xff"));
  // Valid JSON of any shape decodes to an event; without a string "type" its type is empty text.
  for (const char* frame : {"5", "null", R"({"type":5})", R"({"payload":{}})", "[]"}) {
    const std::optional<Event> event = decode_event(frame);
    ASSERT_TRUE(event) << frame;
    EXPECT_EQ(event_type(*event), "") << frame;
  }
  const std::optional<Event> unframed = decode_event(R"({"type":"message.new"})");
  ASSERT_TRUE(unframed);
  EXPECT_FALSE(std::get<MessageNew>(*unframed).message.is_object) << "no payload is no message";

  // The byte FF cannot occur in UTF-8. Encoding puts U+FFFD, the bytes EF BF BD, in its place
  // instead of throwing.
  const std::string invalid_utf8 = encode_event(PresenceInactive{"\xff"});
  EXPECT_EQ(invalid_utf8, "{\"payload\":{\"reason\":\"\xEF\xBF\xBD\"},\"type\":\"presence.inactive\"}");
}

}  // namespace
}  // namespace kc::protocol
