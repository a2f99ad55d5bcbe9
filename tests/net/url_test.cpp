#include "net/url.hpp"

#include <gtest/gtest.h>

namespace kc::net {
namespace {

struct UrlCase {
  const char* url;
  RequestUrl expected;
};

class ParseRequestUrlTest : public ::testing::TestWithParam<UrlCase> {};

TEST_P(ParseRequestUrlTest, SplitsIntoConnectionAndTarget) {
  Result<RequestUrl> parsed = parse_request_url(GetParam().url);
  ASSERT_TRUE(parsed.ok()) << parsed.error().text();
  EXPECT_EQ(*parsed, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Urls, ParseRequestUrlTest,
    ::testing::Values(
        UrlCase{"http://localhost:8080/api/v1/chats", {false, "localhost", "8080", "localhost:8080", "/api/v1/chats"}},
        UrlCase{"http://messenger.example/health", {false, "messenger.example", "80", "messenger.example", "/health"}},
        UrlCase{"https://messenger.example/health", {true, "messenger.example", "443", "messenger.example", "/health"}},
        UrlCase{"HTTPS://Host.Example:8443/x", {true, "Host.Example", "8443", "Host.Example:8443", "/x"}},
        UrlCase{"http://127.0.0.1:9/a?limit=50", {false, "127.0.0.1", "9", "127.0.0.1:9", "/a?limit=50"}},
        UrlCase{"http://[::1]:8080/a", {false, "::1", "8080", "[::1]:8080", "/a"}},
        UrlCase{"http://host", {false, "host", "80", "host", "/"}},
        UrlCase{"http://host:/p", {false, "host", "80", "host", "/p"}},
        UrlCase{"http://host:0065535/p", {false, "host", "65535", "host:0065535", "/p"}},
        UrlCase{"http://user:secret@host/p", {false, "host", "80", "host", "/p"}},
        UrlCase{"http://host/base/path/api/v1/chats/a%2Fb/messages?limit=50",
                {false, "host", "80", "host", "/base/path/api/v1/chats/a%2Fb/messages?limit=50"}}));

class RejectedUrlTest : public ::testing::TestWithParam<const char*> {};

TEST_P(RejectedUrlTest, FailsAsNetworkError) {
  Result<RequestUrl> parsed = parse_request_url(GetParam());
  ASSERT_FALSE(parsed.ok());
  EXPECT_EQ(parsed.error().kind(), ApiError::Kind::Network);
  EXPECT_FALSE(parsed.error().message().empty());
}

INSTANTIATE_TEST_SUITE_P(Urls, RejectedUrlTest,
                         ::testing::Values("", "/api/v1/chats", "localhost:8080/api", "ftp://host/file",
                                           "ws://host/api", "http:///api/v1", "http://ho st/api",
                                           "http://host/a b", "http://host/a\r\nX: y", "http://host:99999/", "http://host:0/", "http://host:65536/",
                                           "http://host#frag/api/v1", "http://ho%0d%0ast/",
                                           "http://[v1.x]/", "http://host\xff/", "ht:\xf7", "http:?", "http:/p", "http://host/\xd1\x87"));

struct SegmentCase {
  const char* text;
  const char* encoded;
};

class EncodePathSegmentTest : public ::testing::TestWithParam<SegmentCase> {};

TEST_P(EncodePathSegmentTest, KeepsOnlyUnreservedCharacters) {
  EXPECT_EQ(encode_path_segment(GetParam().text), GetParam().encoded);
}

INSTANTIATE_TEST_SUITE_P(
    Segments, EncodePathSegmentTest,
    ::testing::Values(SegmentCase{"", ""}, SegmentCase{"chat-1_a.b~C", "chat-1_a.b~C"},
                      SegmentCase{"a/b", "a%2Fb"}, SegmentCase{"a?limit=1", "a%3Flimit%3D1"},
                      SegmentCase{"a b", "a%20b"}, SegmentCase{"a\r\nb", "a%0D%0Ab"}, SegmentCase{"..", ".."},
                      SegmentCase{"%41", "%2541"}, SegmentCase{"#+&;@:", "%23%2B%26%3B%40%3A"},
                      SegmentCase{"чат", "%D1%87%D0%B0%D1%82"}));

}  // namespace
}  // namespace kc::net
