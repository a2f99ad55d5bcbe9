// Credential rules without a network: user names, new passwords, token texts
// and digests, and the bounded memory of the login limiter.
#include <gtest/gtest.h>

#include <set>

#include "server/auth/auth.hpp"
#include "server/auth/tokens.hpp"

namespace kc::server::test {
namespace {

TEST(AuthRulesTest, UserNamesAndNewPasswords) {
  struct NameCase {
    std::string name;
    bool valid;
  };
  for (const auto& c : std::vector<NameCase>{{"olga", true},
                                              {"A.b-c_9", true},
                                              {std::string(64, 'x'), true},
                                              {"", false},
                                              {std::string(65, 'x'), false},
                                              {"ольга", false},
                                              {"olga smirnova", false},
                                              {"olga\n", false},
                                              {"o/../x", false}}) {
    EXPECT_EQ(valid_username(c.name), c.valid) << c.name;
  }
  struct PasswordCase {
    std::string password;
    bool accepted;
  };
  for (const auto& c : std::vector<PasswordCase>{{"1234567", false},
                                                  {"12345678", true},
                                                  {"пароль12", true},  // 8 characters, 14 bytes
                                                  {"парол", false},    // 10 bytes, 5 characters
                                                  {"\xff\xfe\xfd\xfc\xfb\xfa\xf9\xf8", false},
                                                  {std::string(1024, 'a'), true},
                                                  {std::string(1025, 'a'), false}}) {
    EXPECT_EQ(check_new_password(c.password).ok(), c.accepted) << c.password.size();
  }
}

TEST(AuthRulesTest, TokensAreRandomUrlSafeAndKeptAsDigests) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string token = new_token();
    EXPECT_TRUE(well_formed_token(token)) << token;
    EXPECT_TRUE(seen.insert(token).second);
    EXPECT_EQ(token_digest(token).size(), 32u);
  }
  std::string a = new_token();
  EXPECT_TRUE(digests_equal(token_digest(a), token_digest(a)));
  EXPECT_FALSE(digests_equal(token_digest(a), token_digest(a + "x")));
  EXPECT_FALSE(digests_equal(token_digest(a), token_digest(a).substr(0, 31)));
  for (const std::string& bad : {std::string(), std::string(42, 'a'), std::string(44, 'a'),
                                 std::string(42, 'a') + "=", std::string(42, 'a') + "+"}) {
    EXPECT_FALSE(well_formed_token(bad)) << bad;
  }
}

TEST(AuthRulesTest, LoginLimiterForgetsOldFailuresAndStaysBounded) {
  using namespace std::chrono;
  LoginLimiter limiter(LoginLimits{3, seconds(60), 100});
  auto t0 = steady_clock::time_point{} + hours(1000);
  for (int i = 0; i < 3; ++i) limiter.record_failure("10.0.0.1", "olga", t0 + seconds(i * 10));
  auto wait = limiter.blocked_for("10.0.0.1", "olga", t0 + seconds(25));
  ASSERT_TRUE(wait);
  EXPECT_EQ(*wait, seconds(35));  // the first failure leaves the window at t0 + 60 s
  EXPECT_FALSE(limiter.blocked_for("10.0.0.1", "olga", t0 + seconds(60)));

  // Two entries are kept at most (an address and an address with a name): a
  // failure from elsewhere pushes out the ones failed longest ago.
  LoginLimiter small(LoginLimits{1, seconds(600), 2, 1});
  small.record_failure("10.0.0.1", "a", t0);
  small.record_failure("10.0.0.2", "b", t0 + seconds(1));
  EXPECT_FALSE(small.blocked_for("10.0.0.1", "a", t0 + seconds(3)));
  EXPECT_TRUE(small.blocked_for("10.0.0.2", "b", t0 + seconds(3)));
}

// Layers instead of an account lockout: guesses at one account from one address
// keep that address out of that account only; an address trying many names is
// kept out of all of them; the owner elsewhere is never refused.
TEST(AuthRulesTest, LoginLimiterThrottlesByAddressAndAccountNotByAccountAlone) {
  using namespace std::chrono;
  LoginLimiter limiter(LoginLimits{5, seconds(900), 1000, 12});
  auto t0 = steady_clock::time_point{} + hours(1000);
  for (int i = 0; i < 5; ++i) limiter.record_failure("203.0.113.7", "masha", t0);
  EXPECT_TRUE(limiter.blocked_for("203.0.113.7", "masha", t0 + seconds(1)));
  EXPECT_FALSE(limiter.blocked_for("198.51.100.2", "masha", t0 + seconds(1))) << "the owner elsewhere";
  EXPECT_FALSE(limiter.blocked_for("203.0.113.7", "ivan", t0 + seconds(1))) << "below the address's own limit";

  for (int i = 0; i < 7; ++i) limiter.record_failure("203.0.113.7", "name" + std::to_string(i), t0);
  auto wait = limiter.blocked_for("203.0.113.7", "ivan", t0 + seconds(1));
  ASSERT_TRUE(wait) << "twelve failures from one address with many names";
  EXPECT_EQ(*wait, seconds(899));
  EXPECT_FALSE(limiter.blocked_for("198.51.100.2", "ivan", t0 + seconds(1)));

  // A success forgets that address's failures at that account only.
  limiter.record_success("198.51.100.2", "masha");
  EXPECT_TRUE(limiter.blocked_for("203.0.113.7", "masha", t0 + seconds(1)));
  EXPECT_FALSE(limiter.blocked_for("203.0.113.7", "masha", t0 + seconds(900)));
}

}  // namespace
}  // namespace kc::server::test
