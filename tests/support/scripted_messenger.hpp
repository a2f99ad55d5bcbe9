#pragma once
// A scripted stand-in for the server, for the client's tests that need it to
// misbehave on purpose or to show what it was asked: sends, member or history
// requests that fail, refused refreshes, rejected chat lists, a login answer
// without tokens, a server that stops answering, accounts with fixed records,
// recorded requests. Tests that merely need a working server use the real one
// (e2e/real_server.hpp). In memory on loopback: health probe, login, token
// refresh, current user, chats, members, messages, sending, marking read, and
// the realtime WebSocket endpoint.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "support/test_server.hpp"
#include "support/ws_peer.hpp"
#include "util/json.hpp"

namespace kc::test {

class ScriptedMessenger {
 public:
  explicit ScriptedMessenger(std::uint16_t port = 0);
  ~ScriptedMessenger();

  std::string url() const { return http_.url(); }
  TestServer& http() { return http_; }
  WsPeer& ws() { return ws_; }
  void stop() { http_.stop(); }

  // Accounts: `record` is the user object the server returns (with "id").
  void add_user(const std::string& username, const std::string& password, Json record);
  // The elements of the chat list answer's "chats" array.
  void set_chats(std::vector<Json> chats);
  void set_members(const std::string& chat_id, std::vector<Json> members);
  void set_messages(const std::string& chat_id, std::vector<Json> messages);
  std::vector<Json> messages(const std::string& chat_id) const;

  // A token pair the server accepts for `username`, as a login would issue it.
  std::pair<std::string, std::string> issue_tokens(const std::string& username);
  // Every access token issued so far stops working; refresh tokens stay valid.
  void expire_access_tokens();

  // Behaviour switches.
  std::atomic<bool> send_answer_has_id{true};
  std::atomic<bool> fail_sends{false};
  std::atomic<bool> fail_members{false};
  std::atomic<bool> fail_history{false};  // the message list requests
  std::atomic<bool> refuse_refresh{false};
  std::atomic<bool> login_answer_without_tokens{false};
  std::atomic<int> chat_list_rejections{0};  // the next N chat list requests get 401
  // Every request is dropped without an answer, as by a server going away.
  std::atomic<bool> gone{false};

  // Requests recorded by the HTTP side whose target is `target`, or starts with it
  // when `target` ends in "*".
  std::vector<RecordedRequest> requests_to(const std::string& method, const std::string& prefix) const;

 private:
  Reply handle(const RecordedRequest& request);
  std::string authorised_user(const RecordedRequest& request) const;  // empty when refused

  TestServer http_;
  WsPeer ws_;
  mutable std::mutex mutex_;
  struct Account {
    std::string password;
    Json record;
  };
  std::map<std::string, Account> accounts_;
  std::map<std::string, std::string> access_tokens_;   // token -> username
  std::map<std::string, std::string> refresh_tokens_;  // token -> username
  std::vector<Json> chats_;
  std::map<std::string, std::vector<Json>> members_;
  std::map<std::string, std::vector<Json>> messages_;
  int next_token_ = 1;
  int next_message_ = 1000;
};

}  // namespace kc::test
