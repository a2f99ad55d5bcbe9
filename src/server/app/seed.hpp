#pragma once
// Loads demo data (users, chats, history) into an empty store: the data compiled
// into the program, or a JSON file of the same form.

#include <filesystem>
#include <optional>
#include <string>

#include "server/auth/passwords.hpp"
#include "server/core/clock.hpp"
#include "server/store/store.hpp"
#include "util/json.hpp"

namespace kc::server {

// Demo data read and checked, ready to seed.
struct DemoData {
  std::string source;  // "the built-in demo data" or "demo file PATH", for messages
  Json users;          // array of {username, first_name, last_name, password}
  Json chats;          // array of {direct | group + members, history}
};

// Reads and checks the data before any store is opened, so that a bad file
// leaves nothing behind: the built-in data without a file.
Result<DemoData> load_demo(const std::optional<std::filesystem::path>& file);

// Refuses (Exists) when the store already holds users.
Status seed_demo(Store& store, PasswordHasher& hasher, const DemoData& demo, WallClock clock);

}  // namespace kc::server
