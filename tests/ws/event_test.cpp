/*
 * Checks the texts that pass between the client and the server, without any connection. Encoding
 * is compared with exact strings, since key order and spacing are part of what is promised.
 * Decoding runs over a table that separates texts yielding an event, if need be with an empty type
 * or null payload, from texts yielding none. The last table fixes how the WebSocket address is
 * derived from the server address and the token. The cases share no state, so they can run in any
 * order.
 */
#include "ws/event.hpp"

#include <gtest/gtest.h>

#include "ws/realtime_channel.hpp"

namespace kc {
namespace {

// The payload comes before the type because the keys are written in ascending order, whatever
// order the arguments have.
TEST(WsEventTest, PresenceEnvelopesAreExactTexts) {
  EXPECT_EQ(encode_event("presence.active", Json::object({{"reason", "console"}})),
            R"({"payload":{"reason":"console"},"type":"presence.active"})");
  EXPECT_EQ(encode_event("presence.inactive", Json::object({{"reason", "console_exit"}})),
            R"({"payload":{"reason":"console_exit"},"type":"presence.inactive"})");
}

TEST(WsEventTest, EnvelopeIsCompactWithKeysAscendingAtEveryLevel) {
  struct Case {
    const char* type;
    Json payload;
    const char* expected;
  };
  const Case cases[] = {
      {"t", Json::parse(R"({"z":1,"a":{"y":[1,2],"b":null},"M":"x"})"),
       R"({"payload":{"M":"x","a":{"b":null,"y":[1,2]},"z":1},"type":"t"})"},
      {"t", Json(), R"({"payload":null,"type":"t"})"},
      {"t", Json::array({1, "two", 3.5}), R"({"payload":[1,"two",3.5],"type":"t"})"},
      {"", Json::object(), R"({"payload":{},"type":""})"},
      {"q\"uote", Json("line\nbreak"), R"({"payload":"line\nbreak","type":"q\"uote"})"},
      {"t", Json("привет"), "{\"payload\":\"привет\",\"type\":\"t\"}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encode_event(c.type, c.payload), c.expected) << c.expected;
  }
}

// The JSON library's default serializer throws on a byte that is not UTF-8, so the encoder has to
// handle it differently.
TEST(WsEventTest, WritingNeverFailsOnInvalidUtf8) {
  std::string text;
  EXPECT_NO_THROW(text = encode_event("t", Json(std::string("\xff"))));
  // Parsing without exceptions gives a discarded value for bad input. The test asks for readable
  // JSON and leaves open what takes the place of the bad byte.
  EXPECT_FALSE(Json::parse(text, nullptr, false).is_discarded());
}

TEST(WsEventTest, DecodeTable) {
  struct Case {
    std::string text;
    bool yields;
    std::string type;
    Json payload;
  };
  // Any complete JSON text yields an event. A missing or non-string type becomes "", and a missing
  // payload becomes null: {"type":5,"payload":{}} gives "" with {}, while [1,2] gives "" with
  // null. Trailing white space is accepted, but other trailing text, a cut-off object or invalid
  // UTF-8 yields nothing.
  const Case cases[] = {
      {R"({"type":"message.new","payload":{"chat_id":"c","id":"m"}})", true, "message.new",
       Json::parse(R"({"chat_id":"c","id":"m"})")},
      {R"({"payload":{"id":"m"},"type":"message.edited"})", true, "message.edited", Json::parse(R"({"id":"m"})")},
      {R"({"type":"x"})", true, "x", Json()},
      {R"({"type":"x","payload":null})", true, "x", Json()},
      {R"({"type":"x","payload":[1,"a"]})", true, "x", Json::parse(R"([1,"a"])")},
      {R"({"type":5,"payload":{}})", true, "", Json::object()},
      {R"({"payload":7})", true, "", Json(7)},
      {R"([1,2])", true, "", Json()},
      {R"([{"type":"x","payload":1}])", true, "", Json()},
      {"42", true, "", Json()},
      {R"("message.new")", true, "", Json()},
      {"null", true, "", Json()},
      {"{\"type\":\"x\"} \n", true, "x", Json()},
      {"not json", false, "", Json()},
      {"", false, "", Json()},
      {R"({"type":"x"} trailing)", false, "", Json()},
      {R"({"type":"x")", false, "", Json()},
      {"{\"type\":\"\xff\"}", false, "", Json()},
      // Nested deeper than any record: skipped like any undecodable frame.
      {R"({"type":"message.new","payload":)" + std::string(2000, '[') + std::string(2000, ']') + "}", false, "",
       Json()},
  };
  for (const Case& c : cases) {
    std::optional<WsEvent> event = decode_event(c.text);
    // Must stop the test on a mismatch, since the checks below read the event.
    ASSERT_EQ(event.has_value(), c.yields) << c.text;
    // Rows that yield nothing end here, so their type and payload columns are mere fillers.
    if (!event) continue;
    EXPECT_EQ(event->event_type, c.type) << c.text;
    EXPECT_EQ(event->payload, c.payload) << c.text;
  }
}

TEST(WsUrlTest, DerivationTable) {
  struct Case {
    const char* server;
    const char* token;
    const char* expected;
  };
  const Case cases[] = {
      {"http://localhost:8080", "T", "ws://localhost:8080/api/v1/ws?access_token=T"},
      {"https://chat.example", "T", "wss://chat.example/api/v1/ws?access_token=T"},
      {"https://h/x?u=https://a&v=http://b", "T", "wss://h/x?u=wss://a&v=ws://b/api/v1/ws?access_token=T"},
      {"http://h/https://", "T", "ws://h/wss:///api/v1/ws?access_token=T"},
      {"http://localhost:8080/", "T", "ws://localhost:8080//api/v1/ws?access_token=T"},
      {"http://h", "a+b&c=d/e==", "ws://h/api/v1/ws?access_token=a+b&c=d/e=="},
      {"http://h", "%41 x", "ws://h/api/v1/ws?access_token=%41 x"},
      {"http://h", "", "ws://h/api/v1/ws?access_token="},
      {"ftp://h", "T", "ftp://h/api/v1/ws?access_token=T"},
      {"HTTP://h", "T", "HTTP://h/api/v1/ws?access_token=T"},
      {"", "T", "/api/v1/ws?access_token=T"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(build_ws_url(c.server, c.token), c.expected) << c.server << " " << c.token;
  }
}

}  // namespace
}  // namespace kc
