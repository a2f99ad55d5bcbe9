#pragma once
// The request and answer of the API as plain values, and the travelling forms
// of the records and errors they carry.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/records.hpp"
#include "server/core/result.hpp"
#include "server/store/records.hpp"
#include "util/json.hpp"

namespace kc::server {

struct ApiRequest {
  std::string method;  // "GET", "POST", ...
  std::string target;  // path and query, as sent
  std::string authorization;
  std::string body;
  std::string source;  // the client's address, for limits and the log
};

struct ApiResponse {
  unsigned status = 200;
  std::string body;  // JSON text
  std::vector<std::pair<std::string, std::string>> headers;
  std::string log_detail;  // appended to the request's log line; already safe for it
};

ApiResponse json_response(unsigned status, const Json& body);
// The error answer {"error":{"code","message"}}.
ApiResponse error_response(unsigned status, std::string_view code, std::string_view message);

ApiResponse unauthorized();
ApiResponse bad_request(std::string_view message);
ApiResponse chat_not_found();
ApiResponse message_not_found();
// Storage trouble and other unexpected faults; the details stay in the server.
ApiResponse from_failure(const Failure& failure, ApiResponse (*not_found)());

// The stored records in the form they travel in.
protocol::User to_record(const User& user);
protocol::Message to_record(const Message& message);
protocol::Chat to_record(const Chat& chat);
protocol::ChatItem to_record(const ChatSummary& summary);
std::vector<protocol::Member> to_records(const std::vector<Member>& members);

}  // namespace kc::server
