#include "messages/message_text.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "util/json_parse.hpp"
#include "util/unicode.hpp"

namespace kc {
namespace {

constexpr std::string_view ATTACH_MARKER = "[[attach]]";

// Content the console cannot show, matched case-sensitively anywhere in the text.
constexpr std::array<std::string_view, 6> MESSAGE_MARKERS = {
    "[[attach]]", "[[video_note]]", "[[vcircle]]", "[[call]]", "[[invite]]", "[[invite_status]]",
};

// Matched in the lower-cased text, so "[[STICKER" and "[[stic\u212Aer" count too.
constexpr std::string_view STICKER_STEM = "[[sticker";

constexpr std::string_view UPLOAD_PATH = "/uploads/";
constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The trimmed, non-empty caption of a captioned attachment: `rest` (the text after the
// attach marker) must be exactly one JSON object, with JSON white space around it.
std::optional<std::string> attachment_caption(std::string_view rest) {
  // The JSON reader would skip a byte-order mark in front of the value; here it is
  // just another character before the value, so the caption does not count.
  if (rest.starts_with(UTF8_BOM)) return std::nullopt;
  const Json value = parse_json(rest);
  if (value.is_discarded()) return std::nullopt;
  std::optional<std::string> caption = json_string_member(value, "caption");
  if (!caption) return std::nullopt;
  std::string trimmed = trim_unicode(*caption);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// A text that mentions upload paths is hidden when nothing but upload links is in it.
// The check applies only to absolute links and to texts that start with the path.
bool is_bare_upload_links(std::string_view text) {
  const std::string lower = to_lower_full(text);
  if (!contains(lower, UPLOAD_PATH)) return false;
  const bool applies = contains(lower, "http://") || contains(lower, "https://") || text.starts_with(UPLOAD_PATH);
  if (!applies) return false;
  const std::vector<std::string_view> words = split_words(text);
  return std::all_of(words.begin(), words.end(),
                     [](std::string_view word) { return contains(to_lower_full(word), UPLOAD_PATH); });
}

}  // namespace

std::string message_text(const protocol::Message& message) {
  if (!message.is_object) return std::string(UNSUPPORTED_FORMAT_TEXT);
  if (message.is_deleted()) return std::string(DELETED_MESSAGE_TEXT);
  if (message.has_attachments) return std::string(UNSUPPORTED_FORMAT_TEXT);

  const std::string text = trim_unicode(message.text.text_or_empty());
  if (text.empty()) return std::string(UNSUPPORTED_FORMAT_TEXT);

  if (text.starts_with(ATTACH_MARKER)) {
    if (std::optional<std::string> caption = attachment_caption(std::string_view(text).substr(ATTACH_MARKER.size()))) {
      return *caption;
    }
    // Without a usable caption the marker itself makes the text unsupported below.
  }

  for (std::string_view marker : MESSAGE_MARKERS) {
    if (contains(text, marker)) return std::string(UNSUPPORTED_FORMAT_TEXT);
  }

  if (contains(to_lower_full(text), STICKER_STEM)) return std::string(UNSUPPORTED_FORMAT_TEXT);

  // Any other bracket marker that opens the message.
  if (text.starts_with("[[") && contains(text, "]]")) return std::string(UNSUPPORTED_FORMAT_TEXT);

  if (is_bare_upload_links(text)) return std::string(UNSUPPORTED_FORMAT_TEXT);

  return text;
}

}  // namespace kc
