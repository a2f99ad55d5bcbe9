#pragma once
// One text member of a record as it travelled: absent, null, a string, or a
// value of another kind. The client's reading rules tell these apart (a present
// member of the wrong kind hides a fallback, a null one does not count as set).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "util/json.hpp"

namespace kc::protocol {

class TextMember {
 public:
  enum class Kind : std::uint8_t { Absent, Null, Text, Other };

  TextMember() = default;
  // A string member; implicit so that writers read like the records they fill.
  TextMember(std::string text) : kind_(Kind::Text), text_(std::move(text)) {}  // NOLINT(google-explicit-constructor)
  TextMember(const char* text) : TextMember(std::string(text)) {}             // NOLINT(google-explicit-constructor)
  static TextMember null() { return TextMember(Kind::Null); }
  // The text when there is one, else null.
  static TextMember text_or_null(const std::optional<std::string>& text) { return text ? TextMember(*text) : null(); }

  // The member `key` of `record`; absent when `record` is not an object.
  static TextMember read(const Json& record, std::string_view key);
  // Adds the member to `record`: nothing when absent, the text, or null otherwise.
  void write(Json& record, std::string_view key) const;

  Kind kind() const { return kind_; }
  bool present() const { return kind_ != Kind::Absent; }
  bool is_text() const { return kind_ == Kind::Text; }
  // The string, when the member is one.
  std::optional<std::string> text() const { return is_text() ? std::optional<std::string>(text_) : std::nullopt; }
  const std::string& text_or_empty() const { return text_; }
  bool equals(std::string_view expected) const { return is_text() && text_ == expected; }

  friend bool operator==(const TextMember&, const TextMember&) = default;

 private:
  explicit TextMember(Kind kind) : kind_(kind) {}
  Kind kind_ = Kind::Absent;
  std::string text_;  // empty unless kind_ is Text
};

// `first` when present, else `second`; the member taken counts only when it is
// a string, so a present `first` of another kind (null too) hides `second`.
inline std::optional<std::string> preferred(const TextMember& first, const TextMember& second) {
  return first.present() ? first.text() : second.text();
}

}  // namespace kc::protocol
