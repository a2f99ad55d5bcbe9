/*
 * Holds parse_json() to two promises: it refuses input nested deeper than MAX_JSON_DEPTH, and
 * otherwise accepts, refuses and produces the same as nlohmann's parser. Failure is reported
 * without an exception, as a discarded value together with an error text.
 */
#include "util/json_parse.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kc {
namespace {

// A depth of 2 gives [[]], so the innermost array is empty and still counts as a level.
std::string arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// A depth of 2 gives {"a":{"a":1}}; the number at the centre adds no level.
std::string objects(int depth) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += R"({"a":)";
  text += "1";
  text += std::string(depth, '}');
  return text;
}

// The bound itself is allowed and one more is not, with arrays and objects counted together: one
// object around MAX_JSON_DEPTH arrays is already too deep. The unclosed row must end in an
// ordinary error, although no closing bracket ever comes.
TEST(ParseJsonTest, NestingIsBoundedAtEveryKindOfContainer) {
  struct Case {
    const char* name;
    std::string text;
    bool parses;
  };
  const Case cases[] = {
      {"arrays at the bound", arrays(MAX_JSON_DEPTH), true},
      {"arrays one deeper", arrays(MAX_JSON_DEPTH + 1), false},
      {"objects at the bound", objects(MAX_JSON_DEPTH), true},
      {"objects one deeper", objects(MAX_JSON_DEPTH + 1), false},
      {"mixed one deeper", "{\"a\":" + arrays(MAX_JSON_DEPTH) + "}", false},
      {"2,000 levels", arrays(2000), false},
      {"unclosed, deep", std::string(100'000, '['), false},
      {"brackets inside a string do not count", "[\"" + arrays(2000) + "\"]", true},
      {"a scalar", "7", true},
  };
  for (const Case& c : cases) {
    std::string error;
    const Json value = parse_json(c.text, &error);
    // The value and the error text must agree: a discarded value comes with a reason, and a parsed
    // one leaves the text empty.
    EXPECT_EQ(!value.is_discarded(), c.parses) << c.name;
    EXPECT_EQ(error.empty(), c.parses) << c.name << ": " << error;
  }
  std::string error;
  (void)parse_json(arrays(MAX_JSON_DEPTH + 1), &error);
  // The number is written out here, so changing MAX_JSON_DEPTH means changing this text as well.
  EXPECT_EQ(error, "JSON nested deeper than 256 levels");
}

TEST(ParseJsonTest, SyntaxErrorsKeepTheParsersReasonAndTheCallbackStillSeesEvents) {
  std::string error;
  EXPECT_TRUE(parse_json("{\"a\":", &error).is_discarded());
  EXPECT_NE(error.find("parse error"), std::string::npos) << error;

  int keys = 0;
  // Returning true keeps each parsed value. The callback should see one key event for "a" and one
  // for "b", hence 2.
  const Json value = parse_json(R"({"a":{"b":1}})", [&](int, Json::parse_event_t event, Json&) {
    if (event == Json::parse_event_t::key) ++keys;
    return true;
  });
  EXPECT_EQ(value, Json::parse(R"({"a":{"b":1}})"));
  EXPECT_EQ(keys, 2);
}

// The reader behind parse_json is not nlohmann's own; what it gives must be.
TEST(ParseJsonTest, ValuesAndRefusalsAreThoseOfNlohmannsParser) {
  const std::string texts[] = {
      R"({"chats":[{"id":"a","n":1,"neg":-2,"big":18446744073709551615,"f":1.5,"e":1e3,"t":true,"z":null}]})",
      R"({"a":1,"a":2})",                    // the later duplicate wins
      R"(["\u0000","\ud83d\ude00","\"","é"])",
      "  7  ",
      R"("text")",
      "[]",
      "{}",
      "-0",
      "123456789012345678901234567890",  // beyond 64 bits: a double
      "",
      "[1,]",
      R"({"a":1,})",
      "[1] 2",
      "/* no */ 1",
      "NaN",
      "1e400",
      "888888888800000000000000000572811152",  // a decimal Boost.JSON rounds differently
      "[0.1,2.5e-308,1.7976931348623157e308]",
      "\xff",
      "\"\xc3\"",
      "\"\xed\xa0\x80\"",  // a lone surrogate in UTF-8
      "[\"a\\x\"]",
      "{\"a\" 1}",
      "tru",
      "01",
  };
  for (const std::string& text : texts) {
    std::string error;
    const Json ours = parse_json(text, &error);
    Json theirs;
    bool theirs_parses = true;
    try {
      // This parser throws on refusal, also for a number out of range such as 1e400, so the common
      // base exception is caught below.
      theirs = Json::parse(text);
    } catch (const Json::exception&) {
      theirs_parses = false;
    }
    // A disagreement on acceptance ends the test, since there would be no two values left to
    // compare.
    ASSERT_EQ(!ours.is_discarded(), theirs_parses) << text << ": " << error;
    if (theirs_parses) {
      // Equality alone treats the integer 1 and the double 1.0 as the same, so the written forms
      // are compared too.
      EXPECT_EQ(ours, theirs) << text;
      EXPECT_EQ(ours.dump(), theirs.dump()) << text;  // number kinds too
    }
  }
}

}  // namespace
}  // namespace kc
