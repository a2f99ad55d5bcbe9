#include "api/response.hpp"

#include <boost/beast/http/status.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "protocol/records.hpp"
#include "util/json_parse.hpp"

namespace kc {
namespace {

namespace http = boost::beast::http;

// The registered reason phrase of `status`, "error" for a code without one.
std::string reason_phrase(unsigned status) {
  http::status known = http::int_to_status(status);
  if (known == http::status::unknown) return "error";
  return std::string(http::obsolete_reason(known));
}

}  // namespace

bool is_success(unsigned status) { return status >= 200 && status <= 299; }

Result<Json> read_response(unsigned status, std::string_view body) {
  if (!is_success(status)) {
    // Without exceptions: an unparsable error body just means no message of its own.
    std::optional<std::string> message = protocol::read_error_body(parse_json(body)).message.text();
    if (!message) message = reason_phrase(status);
    return ApiError::server(static_cast<std::uint16_t>(status), std::move(*message));
  }
  if (body.empty()) return Json(nullptr);
  std::string error;
  Json parsed = parse_json(body, &error);
  if (parsed.is_discarded()) return ApiError::json(std::move(error));
  return parsed;
}

}  // namespace kc
