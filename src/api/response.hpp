#pragma once
// How an HTTP answer's status and body become a value or an error. Pure: no I/O.

#include <string_view>

#include "util/error.hpp"
#include "util/json.hpp"

namespace kc {

bool is_success(unsigned status);

// Turns an HTTP answer into a JSON value or an ApiError.
Result<Json> read_response(unsigned status, std::string_view body);

}  // namespace kc
