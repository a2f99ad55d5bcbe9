#pragma once
// UTF-8 text helpers: Unicode white space, full lower-casing, character counts.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kc {

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates).
bool is_valid_utf8(std::string_view text);

// Removes leading and trailing Unicode white space (White_Space property).
std::string trim_unicode(std::string_view text);

// Full Unicode lower-casing with the root locale (KELVIN SIGN becomes "k").
std::string to_lower_full(std::string_view text);

// Maximal runs of characters that are not Unicode white space.
std::vector<std::string_view> split_words(std::string_view text);

// Number of Unicode scalar values (each invalid byte counts as one).
std::size_t count_chars(std::string_view text);

// The first `n` characters of `text` (all of it when shorter).
std::string_view first_chars(std::string_view text, std::size_t n);

// The longest prefix of at most `max_bytes` bytes that ends on a character boundary.
std::string_view prefix_on_char_boundary(std::string_view text, std::size_t max_bytes);

// Removes the last character (a whole UTF-8 sequence) from `text`; no-op when empty.
void pop_last_char(std::string& text);

// Appends the UTF-8 encoding of `cp`.
void append_utf8(std::string& out, char32_t cp);

}  // namespace kc
