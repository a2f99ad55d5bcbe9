/*
 * Turns a session into JSON text and back, and keeps that text in a file. Saving builds the whole
 * text first and then replaces the file; loading reads all bytes and passes them through the
 * strict parser. Loading has one answer for a missing, unreadable or malformed file: no session.
 * Saving and deleting report their errors.
 */
#include "session/session_file.hpp"

#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <vector>

#include "platform/files.hpp"
#include "util/json_parse.hpp"
#include "util/unicode.hpp"

namespace kc {
namespace {

// The order matters: parse_session_text collects members in this order and then addresses them by
// position, and the array form of the file uses the same positions.
constexpr std::string_view kFieldNames[] = {"server_url", "access_token", "refresh_token", "user"};

std::string indent_nested(std::string pretty) {
  // Nested lines sit two spaces deeper than the member line that opens them.
  // Strings never hold a raw line feed (it is escaped), so every '\n' is a line break.
  std::string out;
  out.reserve(pretty.size() + pretty.size() / 8);
  for (char c : pretty) {
    out += c;
    // A member that dump(2) puts at two spaces moves to four, and the closing brace moves from
    // column zero to two. An empty object is dumped as {} with no line break and stays as it is.
    if (c == '\n') out += "  ";
  }
  return out;
}

// Parses `text` as JSON, noting whether any object repeats a member name.
std::optional<Json> parse_without_duplicates(std::string_view text) {
  // One set of names for each object still open, innermost last. The same name may therefore
  // appear at different depths, and only a repeat within one object counts.
  std::vector<std::set<std::string>> open_objects;
  bool duplicate = false;
  auto callback = [&](int /*depth*/, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case Json::parse_event_t::key:
        if (!open_objects.empty() && !open_objects.back().insert(parsed.get<std::string>()).second) {
          duplicate = true;
        }
        break;
      default:
        break;
    }
    // True keeps the parsed value; false would make the parser drop it from the result.
    return true;
  };
  Json value = parse_json(text, callback);
  // A failed parse shows up as a discarded value. Duplicates are refused here because the parser
  // itself would quietly keep just one of the values.
  if (value.is_discarded() || duplicate) return std::nullopt;
  return value;
}

}  // namespace

Result<std::string> session_file_text(const Session& session) {
  try {
    std::string text = "{\n";
    text += "  \"server_url\": " + Json(session.server_url).dump() + ",\n";
    text += "  \"access_token\": " + Json(session.access_token).dump() + ",\n";
    text += "  \"refresh_token\": " + Json(session.refresh_token).dump() + ",\n";
    text += "  \"user\": " + indent_nested(session.user.dump(2)) + "\n";
    text += "}";
    return text;
  } catch (const Json::exception& e) {
    return ApiError::json(e.what());  // a text that is not valid UTF-8
  }
}

std::optional<Session> parse_session_text(std::string_view text) {
  // A byte-order mark is not white space: such a file is not ours.
  if (text.starts_with("\xEF\xBB\xBF") || !is_valid_utf8(text)) return std::nullopt;
  std::optional<Json> value = parse_without_duplicates(text);
  if (!value) return std::nullopt;

  std::vector<const Json*> fields;
  if (value->is_object()) {
    // Members beyond these four are ignored, while a missing one rejects the file.
    for (std::string_view name : kFieldNames) {
      const Json* member = json_member(*value, name);
      if (member == nullptr) return std::nullopt;
      fields.push_back(member);
    }
  } else if (value->is_array() && value->size() == 4) {
    for (const Json& element : *value) fields.push_back(&element);
  } else {
    return std::nullopt;
  }
  // Both branches above leave exactly four fields. The first three must be strings; the fourth,
  // the user, may be any JSON value, null included.
  for (int i = 0; i < 3; ++i) {
    if (!fields[i]->is_string()) return std::nullopt;
  }
  return Session{fields[0]->get<std::string>(), fields[1]->get<std::string>(), fields[2]->get<std::string>(),
                 *fields[3]};
}

std::optional<Session> load_session_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return parse_session_text(text);
}

Status save_session_file(const std::filesystem::path& file, const Session& session) {
  std::error_code ec;
  // A bare file name has no parent path, so there is no directory to create.
  if (file.has_parent_path()) {
    std::filesystem::create_directories(file.parent_path(), ec);
    if (ec) return ApiError::io(ec);
  }
  Result<std::string> text = session_file_text(session);
  // Text that cannot be encoded stops here, before the existing file is touched.
  if (!text) return std::move(text).error();
  if (std::error_code write_error = platform::replace_file_privately(file, *text)) return ApiError::io(write_error);
  return {};
}

Status delete_session_file(const std::filesystem::path& file) {
  std::error_code ec;
  // Looks at the link itself, not its target, so a dangling link is still found and removed.
  auto status = std::filesystem::symlink_status(file, ec);
  if (ec || status.type() == std::filesystem::file_type::not_found) return {};  // nothing to remove
  // remove() answers false without an error when the file vanished after the check above; that
  // counts as deleted.
  if (!std::filesystem::remove(file, ec) && ec) return ApiError::io(ec);
  return {};
}

}  // namespace kc
