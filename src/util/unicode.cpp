/*
 * Walks UTF-8 text one character at a time through next_char, which decodes at a position and
 * moves it forward. Trimming, splitting, counting and cutting are all loops over that step, so
 * they cut only where a decoding step ended. Functions that return string_view point into the
 * caller's text, which must outlive the result.
 */
#include "util/unicode.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace kc {
namespace {

// Decodes the character at `pos`; invalid bytes decode as a negative value, one byte long.
UChar32 next_char(std::string_view text, std::size_t& pos) {
  UChar32 c = 0;
  auto i = static_cast<int32_t>(pos);
  U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), i, static_cast<int32_t>(text.size()), c);
  pos = static_cast<std::size_t>(i);
  return c;
}

// A decoding error is negative and counts as non-white, so trimming keeps broken bytes and
// splitting makes them part of a word.
bool is_white(UChar32 c) { return c >= 0 && u_isUWhiteSpace(c); }

}  // namespace

bool is_valid_utf8(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (next_char(text, pos) < 0) return false;
  }
  return true;
}

std::string trim_unicode(std::string_view text) {
  std::size_t begin = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t start = pos;
    if (!is_white(next_char(text, pos))) {
      begin = start;
      break;
    }
    begin = pos;
  }
  // `end` moves past each non-white character, so it finally rests after the last one and inner
  // spaces stay. For " a b ", begin is 1 and end is 4, giving "a b". Text that is all white leaves
  // begin and end at its size, giving an empty result.
  std::size_t end = begin;
  pos = begin;
  while (pos < text.size()) {
    if (!is_white(next_char(text, pos))) end = pos;
  }
  return std::string(text.substr(begin, end - begin));
}

std::string to_lower_full(std::string_view text) {
  std::string out;
  // The text goes through UTF-16 and back, so its byte length may change, and ill-formed input
  // comes back as U+FFFD. The root locale keeps the result independent of the user's language
  // settings.
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t pos = 0;
  // npos means that no word is open; otherwise this is the byte offset where the current word
  // began.
  std::size_t word_start = std::string_view::npos;
  while (pos < text.size()) {
    std::size_t start = pos;
    bool white = is_white(next_char(text, pos));
    if (white && word_start != std::string_view::npos) {
      words.push_back(text.substr(word_start, start - word_start));
      word_start = std::string_view::npos;
    } else if (!white && word_start == std::string_view::npos) {
      word_start = start;
    }
  }
  // A word that runs to the end of the text has no white space after it to close it in the loop.
  if (word_start != std::string_view::npos) words.push_back(text.substr(word_start));
  return words;
}

std::size_t count_chars(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size(); ++count) next_char(text, pos);
  return count;
}

std::string_view first_chars(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < n && pos < text.size(); ++i) next_char(text, pos);
  return text.substr(0, pos);
}

std::string_view prefix_on_char_boundary(std::string_view text, std::size_t max_bytes) {
  std::size_t pos = 0;
  std::size_t end = 0;
  while (pos < text.size()) {
    next_char(text, pos);
    // `end` still holds the previous boundary here. With "Вход" and a limit of 5, the boundaries
    // are 2, 4 and 6, so the result is the 4 bytes of "Вх".
    if (pos > max_bytes) break;
    end = pos;
  }
  return text.substr(0, end);
}

void pop_last_char(std::string& text) {
  if (text.empty()) return;
  std::size_t pos = text.size() - 1;
  // Step back over continuation bytes to the lead byte of the last sequence.
  while (pos > 0 && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80 && text.size() - pos < 4) --pos;
  // Decodes from the presumed lead byte to see whether the sequence reaches exactly to the end. In
  // "a" followed by a stray 80, the step back lands on "a", which decodes as one byte, so only the
  // 80 is dropped and "a" stays.
  std::size_t check = pos;
  next_char(text, check);
  if (check != text.size()) pos = text.size() - 1;  // not one valid sequence: drop a single byte
  text.resize(pos);
}

// `cp` must be a Unicode scalar value, as only its size is looked at here. The lead byte carries
// the top bits and each later byte six more: U+0416 gives D0 (C0 | 10) and 96 (80 | 16).
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace kc
