#include "util/json_parse.hpp"

#include <string>

namespace kc {
namespace {

// Whether no container in `text` opens deeper than `max_depth` levels. Brackets
// inside strings do not count. Exact for valid JSON; for anything else the
// parser gives the verdict. A scan like this costs a small fraction of a parse,
// where a parser callback on every value made reading ten times slower or more.
bool nesting_within(std::string_view text, int max_depth) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > max_depth) return false;
        break;
      case ']':
      case '}':
        --depth;
        break;
      default:
        break;
    }
  }
  return true;
}

}  // namespace

Json parse_json(std::string_view text, std::string* error, int max_depth) {
  return parse_json(text, Json::parser_callback_t{}, error, max_depth);
}

Json parse_json(std::string_view text, const Json::parser_callback_t& callback, std::string* error, int max_depth) {
  if (!nesting_within(text, max_depth)) {
    if (error != nullptr) *error = "JSON nested deeper than " + std::to_string(max_depth) + " levels";
    return Json(Json::value_t::discarded);
  }
  try {
    return Json::parse(text, callback);
  } catch (const Json::exception& e) {
    if (error != nullptr) *error = e.what();
  }
  return Json(Json::value_t::discarded);
}

}  // namespace kc
