/*
 * Builds the API's JSON answers and copies stored records into the form they travel in. Error
 * answers go through error_response and from there through json_response, so their shape is set in
 * one place. from_failure turns a Fault into a status with a fixed text and leaves failure.message
 * out. The to_record overloads build on each other: the one for a ChatSummary converts its chat,
 * peer, last message and members through the others.
 */
#include "server/handlers/answers.hpp"

#include <algorithm>

namespace kc::server {

ApiResponse json_response(unsigned status, const Json& body) {
  ApiResponse answer;
  answer.status = status;
  // The replace handler puts U+FFFD in place of invalid UTF-8, where the default one would throw.
  answer.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
  return answer;
}

ApiResponse error_response(unsigned status, std::string_view code, std::string_view message) {
  return json_response(status, protocol::write(protocol::ErrorBody{std::string(code), std::string(message)}));
}

ApiResponse unauthorized() { return error_response(401, "unauthorized", "требуется авторизация"); }
ApiResponse bad_request(std::string_view message) { return error_response(400, "bad_request", message); }
ApiResponse chat_not_found() { return error_response(404, "not_found", "чат не найден"); }
ApiResponse message_not_found() { return error_response(404, "not_found", "сообщение не найдено"); }

// The caller supplies the answer for NotFound, such as chat_not_found or message_not_found,
// because the fault alone does not tell what was missing.
ApiResponse from_failure(const Failure& failure, ApiResponse (*not_found)()) {
  switch (failure.fault) {
    case Fault::NotFound:
      return not_found();
    case Fault::Forbidden:
      return error_response(403, "forbidden", "изменять и удалять можно только свои сообщения");
    case Fault::Invalid:
      return bad_request("неверный запрос");
    case Fault::Exists:
      return error_response(409, "conflict", "уже существует");
    case Fault::Unauthorized:
      return unauthorized();
    case Fault::Throttled:
      return error_response(429, "too_many_requests", "слишком много попыток, попробуйте позже");
    case Fault::Unavailable:
      return error_response(503, "unavailable", "сервер временно недоступен");
  }
  // Reached only with a value outside the enumerators, as each named Fault returns above.
  return error_response(500, "internal", "внутренняя ошибка сервера");
}

protocol::User to_record(const User& user) { return {user.id, user.username, user.first_name, user.last_name}; }

protocol::Message to_record(const Message& message) {
  protocol::Message record;
  record.is_object = true;
  record.id = message.id;
  record.chat_id = message.chat_id;
  record.sender_id = message.sender_id;
  record.text = message.text;
  record.created_at = message.created_at;
  record.edited_at = protocol::TextMember::text_or_null(message.edited_at);
  record.deleted_at = protocol::TextMember::text_or_null(message.deleted_at);
  record.is_read = message.is_read;
  // Derived from is_read, so the two cannot disagree in an answer.
  record.send_status = message.is_read ? "read" : "sent";
  return record;
}

protocol::Chat to_record(const Chat& chat) {
  return {chat.id, chat.type, protocol::TextMember::text_or_null(chat.title), {}};
}

protocol::ChatItem to_record(const ChatSummary& summary) {
  protocol::ChatItem item;
  item.chat = to_record(summary.chat);
  if (summary.peer) item.peer = to_record(*summary.peer);
  // The cast is to an unsigned type: without the lower bound of 0, a count of -1 would go out as
  // 18446744073709551615.
  item.unread_count = static_cast<std::uint64_t>(std::max<std::int64_t>(summary.unread_count, 0));
  if (summary.last_message) item.last_message = to_record(*summary.last_message);
  item.members = to_records(summary.members);
  return item;
}

std::vector<protocol::Member> to_records(const std::vector<Member>& members) {
  std::vector<protocol::Member> records;
  records.reserve(members.size());
  for (const auto& member : members) records.push_back({to_record(member.user), {}, member.role});
  return records;
}

}  // namespace kc::server
