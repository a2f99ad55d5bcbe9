#pragma once
// One blocking HTTP/1.1 exchange with a server on loopback, for tests and
// benchmarks: a fresh connection per call, closed after the answer.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "util/json.hpp"

namespace kc::support {

struct HttpReply {
  unsigned status = 0;  // 0: no answer
  std::string body;
  Json json;  // the body parsed, or null
  std::map<std::string, std::string> headers;
  // The "message" of an error answer's "error" object; empty when there is none.
  std::string error_message() const;
};

// `token` goes out as a bearer token unless empty; `body`, when given, as JSON.
// An answer that does not come within 10 s counts as none.
HttpReply http_call(std::uint16_t port, const std::string& method, const std::string& target,
                    const std::string& token = {}, const std::optional<std::string>& body = std::nullopt,
                    const std::map<std::string, std::string>& headers = {});

}  // namespace kc::support
