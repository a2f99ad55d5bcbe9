#pragma once
// Data for the measurements, written through the server's own store before the
// server starts, and the commit a posted message costs at the least.

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_result.hpp"

namespace kc::bench {

// A fresh, owner-only folder under the system's temporary folder, removed with the object.
class ScratchDir {
 public:
  static Result<ScratchDir> make(const std::string& label);
  ScratchDir(ScratchDir&& other) noexcept;
  ScratchDir& operator=(ScratchDir&&) = delete;
  ~ScratchDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit ScratchDir(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

struct SeedUser {
  std::string name;
  bool costly = false;  // the production Argon2id cost; otherwise libsodium's minimum
};

struct SeedPlan {
  std::vector<SeedUser> users;
  std::vector<std::vector<std::string>> groups;  // member names, owner first
  std::vector<std::pair<std::string, std::string>> directs;
};

struct Seeded {
  std::vector<std::string> group_ids;
  std::vector<std::string> direct_ids;
};

inline constexpr const char* BENCH_PASSWORD = "bench password 1";

// Users get real Argon2id hashes of BENCH_PASSWORD, one hash per cost shared by
// all of them: the salt is in the hash, so verifying is the same work per login.
// Into the PostgreSQL database `database` names, or else the data folder's.
Result<Seeded> seed(const std::filesystem::path& data_dir, const std::string& database, const SeedPlan& plan);

// Microseconds of each of `count` transactions of one message row each, on a
// database the server's store created (same schema and settings).
Result<std::vector<double>> single_row_commits(const std::filesystem::path& data_dir, std::size_t count);

// The Argon2id parameters logins are checked with, as text.
std::string password_cost_text();

}  // namespace kc::bench
