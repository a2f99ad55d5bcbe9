#include "util/json_parse.hpp"

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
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

// The same value as nlohmann's parser gives for the same text: a non-negative
// integer is unsigned, a later duplicate key replaces an earlier one. Boost.JSON
// reads decimals faster but not always to the nearest double, and a decimal too
// large becomes infinity where nlohmann refuses it: a text with any decimal in
// it is left to nlohmann (`decimal` is set). The protocol's documents carry none.
Json to_json(const boost::json::value& value, bool& decimal) {
  switch (value.kind()) {
    case boost::json::kind::null:
      return nullptr;
    case boost::json::kind::bool_:
      return value.get_bool();
    case boost::json::kind::int64: {
      const std::int64_t number = value.get_int64();
      return number >= 0 ? Json(static_cast<std::uint64_t>(number)) : Json(number);
    }
    case boost::json::kind::uint64:
      return value.get_uint64();
    case boost::json::kind::double_:
      decimal = true;
      return value.get_double();
    case boost::json::kind::string:
      return std::string(value.get_string());
    case boost::json::kind::array: {
      Json array = Json::array();
      auto& items = array.get_ref<Json::array_t&>();
      items.reserve(value.get_array().size());
      for (const boost::json::value& item : value.get_array()) items.push_back(to_json(item, decimal));
      return array;
    }
    case boost::json::kind::object: {
      Json object = Json::object();
      auto& members = object.get_ref<Json::object_t&>();
      for (const auto& member : value.get_object()) {
        members.insert_or_assign(std::string(member.key()), to_json(member.value(), decimal));
      }
      return object;
    }
  }
  return nullptr;
}

}  // namespace

// Boost.JSON reads the text into a tree in one arena, and the tree is copied
// into nlohmann's: about half the time of nlohmann's own parser on the chat list.
// Both refuse the same texts (invalid UTF-8, comments, trailing commas, numbers
// out of range); the nesting bound is checked first, so the message is ours.
Json parse_json(std::string_view text, std::string* error, int max_depth) {
  if (!nesting_within(text, max_depth)) {
    if (error != nullptr) *error = "JSON nested deeper than " + std::to_string(max_depth) + " levels";
    return Json(Json::value_t::discarded);
  }
  unsigned char first_block[4096];
  boost::json::monotonic_resource arena(first_block, sizeof first_block);
  boost::json::parse_options options;
  options.max_depth = static_cast<std::size_t>(max_depth) + 1;  // already bounded above
  boost::system::error_code ec;
  const boost::json::value value = boost::json::parse(text, ec, &arena, options);
  if (ec) {
    if (error != nullptr) *error = "parse error: " + ec.message();
    return Json(Json::value_t::discarded);
  }
  bool decimal = false;
  Json result = to_json(value, decimal);
  if (decimal) return parse_json(text, Json::parser_callback_t{}, error, max_depth);
  return result;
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
