#pragma once
// Record ids: random for users and chats, time-ordered for messages.

#include <chrono>
#include <string>

namespace kc::server {

// A new id for a user or chat: a random version-4 UUID.
std::string random_uuid();

// A new message id: a version-7 UUID, the time in milliseconds and then 74
// random bits. Messages written one after another get neighbouring ids, so their
// unique index grows at one end instead of touching a random page per message.
std::string time_ordered_uuid(std::chrono::system_clock::time_point now);

}  // namespace kc::server
