#pragma once
// Loads demo data (users, chats, history) from a JSON file into an empty store.

#include <filesystem>
#include <string>

#include "server/auth/passwords.hpp"
#include "server/core/clock.hpp"
#include "server/store/store.hpp"

namespace kc::server {

// The demo file installed beside the executable.
std::filesystem::path default_demo_file();

// Refuses (Exists) when the store already holds users.
Status seed_demo(Store& store, PasswordHasher& hasher, const std::filesystem::path& file, WallClock clock);

}  // namespace kc::server
