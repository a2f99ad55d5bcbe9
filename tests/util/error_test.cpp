/*
 * Pins the exact display texts of ApiError, which of its errors count as a rejected login, and how
 * Result and Status hold either success or an error.
 */
#include "util/error.hpp"

#include <gtest/gtest.h>

namespace kc {
namespace {

// Server and other errors show their message unchanged, even an empty one; network, JSON and IO
// errors put a prefix before it.
TEST(ApiErrorTest, DisplayTextsAreExact) {
  EXPECT_EQ(ApiError::unauthorized().text(), "не авторизован");
  EXPECT_EQ(ApiError::server(404, "error").text(), "error");
  EXPECT_EQ(ApiError::server(500, "Internal Server Error").text(), "Internal Server Error");
  EXPECT_EQ(ApiError::network("Connection refused").text(), "ошибка сети: Connection refused");
  EXPECT_EQ(ApiError::json("parse error").text(), "ошибка JSON: parse error");
  EXPECT_EQ(ApiError::io(std::make_error_code(std::errc::permission_denied)).text(),
            "ошибка IO: Permission denied");
  EXPECT_EQ(ApiError::other("").text(), "");
  EXPECT_EQ(ApiError::other("сервер недоступен").text(), "сервер недоступен");
}

// A server error with status 401 counts the same as unauthorized(), while 403 does not. An error
// that carries no HTTP status reports 0.
TEST(ApiErrorTest, AuthRejectionIsUnauthorizedOrServer401Only) {
  EXPECT_TRUE(ApiError::unauthorized().is_auth_rejection());
  EXPECT_TRUE(ApiError::server(401, "x").is_auth_rejection());
  EXPECT_FALSE(ApiError::server(403, "x").is_auth_rejection());
  EXPECT_FALSE(ApiError::network("x").is_auth_rejection());
  EXPECT_EQ(ApiError::server(401, "x").status(), 401);
  EXPECT_EQ(ApiError::network("x").status(), 0);
}

TEST(ResultTest, CarriesValueOrError) {
  Result<int> good = 7;
  // The assertion stops the test before the dereference, which needs a value to be present.
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);
  Result<int> bad = ApiError::unauthorized();
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), ApiError::Kind::Unauthorized);
  // A Status made without arguments means success.
  Status done;
  EXPECT_TRUE(done.ok());
  Status failed = ApiError::other("x");
  EXPECT_FALSE(failed.ok());
}

}  // namespace
}  // namespace kc
