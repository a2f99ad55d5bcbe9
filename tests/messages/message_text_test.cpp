/*
 * Checks, table by table, what text a message's JSON is displayed as: its own trimmed text, an
 * attachment caption, or one of two fixed notices for deleted and unsupported messages. Each row
 * goes through protocol::read_message and then message_text, so odd JSON types are tested along
 * the whole path. The tables also fix precedence: deletion wins over attachments, attachments over
 * the text, and a caption over the marker rules.
 */
#include "messages/message_text.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace kc {
namespace {

// Held as std::string, the type of Case::expected, so that table rows can name the notices
// directly.
const std::string UNSUPPORTED(UNSUPPORTED_FORMAT_TEXT);
const std::string DELETED(DELETED_MESSAGE_TEXT);

// One table row. The message stays plain JSON, so a row can hold null, a number or an array where
// an object belongs.
struct Case {
  std::string name;
  Json message;
  std::string expected;
};

// A message object holding only a text.
Json text_message(std::string text) { return Json{{"text", std::move(text)}}; }

void check(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // Names the row in a failure; the trace ends with the iteration, and EXPECT_EQ lets the
    // remaining rows run.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(message_text(protocol::read_message(c.message)), c.expected) << c.message.dump();
  }
}

// A message wrapped in an array is not unwrapped. Text of nothing but white space, U+00A0 and
// U+3000 included, trims to empty and counts as no text.
TEST(MessageTextTest, ValuesWithoutText) {
  check({
      {"null", Json(), UNSUPPORTED},
      {"a string", Json("hello"), UNSUPPORTED},
      {"an array", Json::array({text_message("hi")}), UNSUPPORTED},
      {"a number", Json(5), UNSUPPORTED},
      {"no members", Json::object(), UNSUPPORTED},
      {"text null", Json{{"text", nullptr}}, UNSUPPORTED},
      {"text a number", Json{{"text", 5}}, UNSUPPORTED},
      {"white space only", text_message(" \t\r\n\u00a0\u3000 "), UNSUPPORTED},
  });
}

// Presence decides, not truth: false, 0, "" and {} all mean deleted, and null alone counts as not
// set.
TEST(MessageTextTest, DeletedComesFirst) {
  check({
      {"deleted_at a date", Json{{"deleted_at", "2024-01-01T00:00:00Z"}, {"text", "hi"}}, DELETED},
      {"deleted_at false", Json{{"deleted_at", false}, {"text", "hi"}}, DELETED},
      {"deleted_at empty string", Json{{"deleted_at", ""}, {"text", "hi"}}, DELETED},
      {"deleted_at zero", Json{{"deleted_at", 0}}, DELETED},
      {"deleted_at empty object", Json{{"deleted_at", Json::object()}}, DELETED},
      {"deleted before attachments", Json{{"deleted_at", 1}, {"attachments", {1}}, {"text", "hi"}}, DELETED},
      {"deleted_at null shows the text", Json{{"deleted_at", nullptr}, {"text", "hi"}}, "hi"},
  });
}

TEST(MessageTextTest, Attachments) {
  // Brace depth sets the JSON type. {{"url", "x"}} is an object, which does not hide the text,
  // while one more pair of braces makes the first row an array holding one object, which does.
  check({
      {"non-empty array hides the text", Json{{"attachments", {{{"url", "/uploads/a.png"}}}}, {"text", "hi"}},
       UNSUPPORTED},
      {"empty array", Json{{"attachments", Json::array()}, {"text", "hi"}}, "hi"},
      {"not an array", Json{{"attachments", {{"url", "x"}}}, {"text", "hi"}}, "hi"},
      {"a string", Json{{"attachments", "x"}, {"text", "hi"}}, "hi"},
      {"empty array and no text", Json{{"attachments", Json::array()}}, UNSUPPORTED},
  });
}

// Trimming touches the ends only: "  привет\n мир \r\n" loses two spaces in front and " \r\n"
// behind, but keeps the "\n " in the middle.
TEST(MessageTextTest, TrimsUnicodeWhiteSpaceAndKeepsInnerLineBreaks) {
  check({
      {"spaces and line breaks", text_message("  привет\n мир \r\n"), "привет\n мир"},
      {"CR LF inside", text_message("\n  a\r\nb  \n"), "a\r\nb"},
      {"no-break and em spaces", text_message("\u00a0hi\u2003"), "hi"},
      {"zero-width space is not white space", text_message("\u200bhi"), "\u200bhi"},
  });
}

// After trimming, the text must be [[attach]] followed by exactly one JSON object with a string
// caption that is not blank. Anything else that holds the marker ends as unsupported.
TEST(MessageTextTest, CaptionedAttachment) {
  check({
      {"caption trimmed", text_message(R"([[attach]]{"caption":" word "})"), "word"},
      {"white space around the JSON",
       text_message("[[attach]] \n\t{\"caption\":\"подпись\",\"url\":\"/uploads/a.png\"}\r\n "), "подпись"},
      {"leading white space of the text", text_message(R"(  [[attach]]{"caption":"x"})"), "x"},
      {"inner line break kept", text_message(R"([[attach]]{"caption":"a\nb"})"), "a\nb"},
      {"caption is returned before the marker rules", text_message(R"([[attach]]{"caption":"[[call]]"})"),
       "[[call]]"},
      {"empty caption", text_message(R"([[attach]]{"caption":""})"), UNSUPPORTED},
      {"white space caption", text_message(R"([[attach]]{"caption":" \u3000 "})"), UNSUPPORTED},
      {"no caption", text_message(R"([[attach]]{"url":"/uploads/a.png"})"), UNSUPPORTED},
      {"caption a number", text_message(R"([[attach]]{"caption":5})"), UNSUPPORTED},
      {"caption null", text_message(R"([[attach]]{"caption":null})"), UNSUPPORTED},
      {"broken JSON", text_message(R"([[attach]]{"caption":"x")"), UNSUPPORTED},
      {"JSON followed by text", text_message(R"([[attach]]{"caption":"x"} more)"), UNSUPPORTED},
      {"two JSON values", text_message(R"([[attach]]{"caption":"x"}{})"), UNSUPPORTED},
      {"a JSON string", text_message(R"([[attach]]"x")"), UNSUPPORTED},
      {"an array", text_message(R"([[attach]][{"caption":"x"}])"), UNSUPPORTED},
      {"marker alone", text_message("[[attach]]"), UNSUPPORTED},
      {"no-break space is not JSON white space", text_message("[[attach]]\u00a0{\"caption\":\"x\"}"), UNSUPPORTED},
      {"byte-order mark before the JSON", text_message("[[attach]]\xEF\xBB\xBF{\"caption\":\"x\"}"), UNSUPPORTED},
      {"marker not at the start", text_message(R"(see [[attach]]{"caption":"x"})"), UNSUPPORTED},
  });
}

// These names match in lower case only. "[[CALL]]" is therefore plain text in mid-sentence, yet at
// the start it falls under the rule for any closed [[...]].
TEST(MessageTextTest, MarkersAnywhereAreCaseSensitive) {
  check({
      {"attach", text_message("a [[attach]] b"), UNSUPPORTED},
      {"video_note", text_message("привет [[video_note]] пока"), UNSUPPORTED},
      {"vcircle", text_message("x[[vcircle]]"), UNSUPPORTED},
      {"call mid-text", text_message("звонок [[call]] завершён"), UNSUPPORTED},
      {"invite", text_message("join [[invite]]"), UNSUPPORTED},
      {"invite_status", text_message("x [[invite_status]] y"), UNSUPPORTED},
      {"CALL mid-text is shown", text_message("звонок [[CALL]] был"), "звонок [[CALL]] был"},
      {"CALL at the start is a bracket marker", text_message("[[CALL]] начат"), UNSUPPORTED},
  });
}

TEST(MessageTextTest, StickerStemAfterFullLowerCasing) {
  check({
      {"plain", text_message("[[sticker:cat]]"), UNSUPPORTED},
      {"upper case, no closing brackets", text_message("look [[STICKER"), UNSUPPORTED},
      {"mixed case mid-text", text_message("a [[Sticker]] b"), UNSUPPORTED},
      {"longer word", text_message("x [[stickers"), UNSUPPORTED},
      {"KELVIN SIGN lowers to k", text_message("x [[stic\u212Aer"), UNSUPPORTED},
      {"stem cut short", text_message("x [[stic\u212Ae"), "x [[stic\u212Ae"},
      // Full mapping turns U+0130 into "i" and a combining dot, so this is no stem.
      {"dotted capital I", text_message("x [[ST\u0130CKER"), "x [[ST\u0130CKER"},
  });
}

// Needs "[[" as the first characters and an unbroken "]]" somewhere after it, with anything or
// nothing between. "[[a] ]" fails because a space parts the closing brackets.
TEST(MessageTextTest, BracketMarkerAtTheStart) {
  check({
      {"unknown marker", text_message("[[poll]] вопрос"), UNSUPPORTED},
      {"closing brackets far away", text_message("[[ a b c ]]"), UNSUPPORTED},
      {"empty marker", text_message("[[]]"), UNSUPPORTED},
      {"no closing brackets", text_message("[[ not closed"), "[[ not closed"},
      {"single closing bracket", text_message("[[a] ]"), "[[a] ]"},
      {"marker not at the start", text_message("text [[poll]]"), "text [[poll]]"},
      {"single opening bracket", text_message("[ [x]]"), "[ [x]]"},
  });
}

// Links hide the text only when no other word is present; "смотри" after a link brings back the
// whole text, double space included. With a scheme, case is ignored and /uploads/ follows the
// host. Without one, the text must begin with lower-case /uploads/. Words split at Unicode white
// space, so U+00A0 separates two links but U+200B leaves one word.
TEST(MessageTextTest, BareUploadLinks) {
  check({
      {"https link alone", text_message("https://chat.example/uploads/a.png"), UNSUPPORTED},
      {"http link alone", text_message("http://chat.example/uploads/a.png"), UNSUPPORTED},
      {"upper-case link", text_message("HTTPS://CHAT.EXAMPLE/UPLOADS/A.PNG"), UNSUPPORTED},
      {"upper-case path with a scheme", text_message("https://h/Uploads/a.png"), UNSUPPORTED},
      {"two links on two lines", text_message("https://h/uploads/a.png\nhttps://h/uploads/b.png"), UNSUPPORTED},
      {"links split by a no-break space", text_message("https://h/uploads/a.png\u00a0https://h/uploads/b.png"),
       UNSUPPORTED},
      {"zero-width space joins one word", text_message("https://h/uploads/a.png\u200bword"), UNSUPPORTED},
      {"link and a word", text_message("https://h/uploads/a.png  смотри"), "https://h/uploads/a.png  смотри"},
      {"path alone", text_message("/uploads/a.png"), UNSUPPORTED},
      {"path with spacing and a word", text_message("/uploads/a.png  и\n текст"), "/uploads/a.png  и\n текст"},
      {"path and a plain link", text_message("/uploads/a.png http://example.com"),
       "/uploads/a.png http://example.com"},
      {"upper-case path without a scheme", text_message("/UPLOADS/a.png"), "/UPLOADS/a.png"},
      {"path mid-text without a scheme", text_message("see/uploads/a.png"), "see/uploads/a.png"},
      {"scheme without the path", text_message("https://example.com"), "https://example.com"},
  });
}

}  // namespace
}  // namespace kc
