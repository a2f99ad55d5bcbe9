#include "util/json_parse.hpp"

#include <string>

namespace kc {
namespace {

// Thrown from the parser callback to abandon a value nested too deeply.
struct TooDeep {};

}  // namespace

Json parse_json(std::string_view text, std::string* error, int max_depth) {
  return parse_json(text, Json::parser_callback_t{}, error, max_depth);
}

Json parse_json(std::string_view text, const Json::parser_callback_t& callback, std::string* error, int max_depth) {
  // The callback sees a container's start at the depth of its parent: the
  // outermost value starts at depth 0.
  auto bounded = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
        depth >= max_depth) {
      throw TooDeep{};
    }
    return callback ? callback(depth, event, parsed) : true;
  };
  try {
    return Json::parse(text, bounded);
  } catch (const TooDeep&) {
    if (error != nullptr) *error = "JSON nested deeper than " + std::to_string(max_depth) + " levels";
  } catch (const Json::exception& e) {
    if (error != nullptr) *error = e.what();
  }
  return Json(Json::value_t::discarded);
}

}  // namespace kc
