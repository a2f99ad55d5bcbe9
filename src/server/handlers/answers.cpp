#include "server/handlers/answers.hpp"

namespace kc::server {

ApiResponse json_response(unsigned status, const Json& body) {
  ApiResponse answer;
  answer.status = status;
  answer.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
  return answer;
}

ApiResponse error_response(unsigned status, std::string_view code, std::string_view message) {
  return json_response(status, Json{{"error", {{"code", code}, {"message", message}}}});
}

ApiResponse unauthorized() { return error_response(401, "unauthorized", "требуется авторизация"); }
ApiResponse bad_request(std::string_view message) { return error_response(400, "bad_request", message); }
ApiResponse chat_not_found() { return error_response(404, "not_found", "чат не найден"); }
ApiResponse message_not_found() { return error_response(404, "not_found", "сообщение не найдено"); }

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
  return error_response(500, "internal", "внутренняя ошибка сервера");
}

Json to_json(const User& user) {
  return Json{{"id", user.id}, {"username", user.username}, {"first_name", user.first_name},
              {"last_name", user.last_name}};
}

Json to_json(const Message& message) {
  return Json{{"id", message.id},
              {"chat_id", message.chat_id},
              {"sender_id", message.sender_id},
              {"text", message.text},
              {"created_at", message.created_at},
              {"edited_at", message.edited_at ? Json(*message.edited_at) : Json(nullptr)},
              {"deleted_at", message.deleted_at ? Json(*message.deleted_at) : Json(nullptr)},
              {"is_read", message.is_read},
              {"send_status", message.is_read ? "read" : "sent"}};
}

Json to_json(const Chat& chat) {
  return Json{{"id", chat.id}, {"type", chat.type}, {"title", chat.title ? Json(*chat.title) : Json(nullptr)}};
}

Json members_json(const std::vector<Member>& members) {
  Json list = Json::array();
  for (const auto& member : members) list.push_back(Json{{"user", to_json(member.user)}, {"role", member.role}});
  return list;
}

}  // namespace kc::server
