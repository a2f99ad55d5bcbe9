#pragma once
// The access token a login holds, as seen by everyone who authorises with it:
// the API client's requests and the realtime channel. They run on different
// threads, and a server that rotates refresh tokens treats a second use of one
// as theft and ends the login, so the pair is renewed on one road only, one
// renewal at a time. The API client owns the pair; the realtime channel sees it
// through this interface, so neither depends on the other.

#include <boost/asio/awaitable.hpp>

#include <string>

#include "util/error.hpp"

namespace kc::net {

class TokenSource {
 public:
  virtual ~TokenSource() = default;

  // The newest access token held. Any thread.
  virtual std::string access_token() const = 0;

  // The server refused `rejected`: makes sure a newer access token is held.
  // When one already is (a renewal or a new login came first), returns at once;
  // otherwise renews the pair, after any renewal under way has finished, on
  // the caller's executor. Any thread.
  // Success: access_token() now gives a newer token. ApiError::Kind::Unauthorized:
  // the server refused the refresh token (expired, revoked, or the answer was
  // unusable), so no renewal can help. Any other error: no answer; try later.
  virtual boost::asio::awaitable<Status> renew(std::string rejected) = 0;
};

}  // namespace kc::net
