/*
 * Draws the chat list as text and turns the typed answer into quit, reload or open. show_chat_list
 * is the path through it: render, prompt, decide, then report a wrong number. Rendering and
 * deciding do not touch the console, so they work on plain values.
 */
#include "tui/chat_list.hpp"

#include <charconv>
#include <optional>

#include "messages/message_text.hpp"
#include "tui/frame.hpp"
#include "util/unicode.hpp"

namespace kc {
namespace {

constexpr std::string_view TITLE_SEPARATOR = " — ";
constexpr std::string_view PREVIEW_CUT_MARK = "...";
constexpr std::string_view COMMAND_LINE = "номер = открыть | r = обновить | 0 = выход";
constexpr std::string_view ANSWER_PROMPT = "\nоткрыть чат: ";
constexpr std::string_view EMPTY_LIST_LINE = "  нет чатов";
constexpr std::string_view WRONG_NUMBER = "неверный номер\n";

// " [N]" for a positive count.
std::string unread_mark(const protocol::ChatItem& item) {
  return item.unread_count > 0 ? " [" + std::to_string(item.unread_count) + "]" : std::string{};
}

// The chat's number right-aligned in two characters; longer numbers are written whole.
std::string item_number(std::size_t k) {
  std::string digits = std::to_string(k);
  return digits.size() < 2 ? " " + digits : digits;
}

// An optional "+" and at least one digit, within 64 bits.
std::optional<std::uint64_t> parse_chat_number(std::string_view answer) {
  // from_chars accepts no plus sign, so one is removed first. A lone "+" is then empty and "++5"
  // still fails, as does "-1".
  if (answer.starts_with('+')) answer.remove_prefix(1);
  if (answer.empty()) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(answer.data(), answer.data() + answer.size(), n);
  // The end must be reached, or "12a" would pass as 12. A number too large for 64 bits fails
  // through ec.
  if (ec != std::errc{} || end != answer.data() + answer.size()) return std::nullopt;
  return n;
}

}  // namespace

std::string last_message_preview(const protocol::ChatItem& item) {
  std::string text = message_text(item.last_message);
  for (char& c : text) {
    // One byte replaces one byte, so the length stays the same. No multi-byte UTF-8 character
    // contains this byte.
    if (c == '\n') c = ' ';
  }
  // The limit counts characters, not bytes, and leaves out the mark: 40 characters stay whole,
  // while 41 become the first 40 plus three dots.
  if (count_chars(text) <= PREVIEW_CHARS) return text;
  std::string cut(first_chars(text, PREVIEW_CHARS));
  cut.append(PREVIEW_CUT_MARK);
  return cut;
}

std::string render_chat_list(const std::vector<protocol::ChatItem>& items, std::string_view username) {
  std::string out = screen_header();
  out.append(CHAT_LIST_TITLE_LINE).append("\n");
  out.append(chat_list_frame_line(username)).append("\n");
  out.append(FRAME_BORDER).append("\n");
  out.append("\n");
  if (items.empty()) {
    out.append(EMPTY_LIST_LINE).append("\n");
  } else {
    for (std::size_t i = 0; i < items.size(); ++i) {
      const protocol::ChatItem& item = items[i];
      out.append("  ").append(item_number(i + 1)).append(". ");
      out.append(item.title()).append(unread_mark(item));
      out.append(TITLE_SEPARATOR).append(last_message_preview(item)).append("\n");
    }
  }
  out.append("\n");
  out.append(COMMAND_LINE).append("\n");
  return out;
}

ChatListChoice decide_chat_list_answer(std::string_view answer, std::size_t item_count, bool& out_of_range) {
  using Kind = ChatListChoice::Kind;
  out_of_range = false;
  const std::string lower = to_lower_full(answer);
  if (lower.empty()) return {Kind::Reload};
  // "0" has to be caught before the number is parsed. "00" gets past this line and is reported as
  // out of range.
  if (lower == "0" || lower == "q" || lower == "quit" || lower == "exit") return {Kind::Quit};
  if (lower == "r") return {Kind::Reload};

  const std::optional<std::uint64_t> n = parse_chat_number(lower);
  // Text that is no number reloads without a complaint; the flag is kept for numbers that match no
  // chat.
  if (!n) return {Kind::Reload};
  // With three chats, "3" opens the last one and "4" sets the flag.
  if (*n == 0 || *n > item_count) {
    out_of_range = true;
    return {Kind::Reload};
  }
  // Counted from 1 as on the screen, so the chat is items[number - 1].
  return {Kind::Open, *n};
}

ChatListChoice show_chat_list(const std::vector<protocol::ChatItem>& items, std::string_view username, Console& console) {
  console.print_out(render_chat_list(items, username));
  const std::string answer = console.prompt_line(ANSWER_PROMPT);
  bool out_of_range = false;
  ChatListChoice choice = decide_chat_list_answer(answer, items.size(), out_of_range);
  // The choice is a plain Reload here too, so the flag is the only sign that a message is due.
  if (out_of_range) console.print_err(WRONG_NUMBER);
  return choice;
}

}  // namespace kc
