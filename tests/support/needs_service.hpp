#pragma once
// KC_NEEDS(reasons...) inside SetUp or a test body: each argument is why a
// service the test needs cannot be used here, or nothing when it can. The test
// is skipped, saying why, unless the run asked for every service
// (KC_REQUIRE_POSTGRES, set by the test command): then it fails.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/postgres.hpp"

#define KC_NEEDS(...)                                                  \
  for (const std::optional<std::string>& kc_why_ : {__VA_ARGS__}) {     \
    if (!kc_why_) continue;                                             \
    if (::kc::support::postgres_required()) FAIL() << *kc_why_;         \
    GTEST_SKIP() << *kc_why_;                                           \
  }
