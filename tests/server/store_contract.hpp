/*
 * Runs one set of typed gtest cases against whatever Store a factory opens, so that stores of
 * different kinds must give the same results and the same Fault for the same calls. Each test gets
 * a scratch folder, a factory and a store of its own, and is skipped when the factory gives a
 * reason. The test bodies set up their users, chats and messages through the fixture's helpers,
 * then call the store's parts directly and compare what comes back. The later tests go beyond
 * single calls to transactions: what is undone, what others see and how many may run at once.
 */
#pragma once
// What every Store promises, written once against the interface. A store's own
// test file instantiates the suite with a factory, which each test keeps until
// its store is gone:
//
//   struct MyStoreFactory {
//     // A fresh, empty store; `scratch` is an empty folder it may use.
//     std::unique_ptr<Store> open(const std::filesystem::path& scratch);
//     // Optional: why the store cannot be tried here; the test is then skipped.
//     std::optional<std::string> unavailable();
//     // Optional: how many transactions the store runs side by side (1 if absent).
//     static constexpr int transactions_at_once = 1;
//   };
//   INSTANTIATE_TYPED_TEST_SUITE_P(MyStore, StoreContract, MyStoreFactory);
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/store/store.hpp"
#include "server_support.hpp"

namespace kc::server::test {

// Reads the factory's own figure if it has one and falls back to 1. The last test uses it to learn
// how many transactions it must open before none is free.
template <class Factory>
constexpr int transactions_at_once() {
  // The branch not taken is discarded at compile time, so a factory without this member still
  // compiles.
  if constexpr (requires { Factory::transactions_at_once; }) {
    return Factory::transactions_at_once;
  } else {
    return 1;
  }
}

// The tests derive from this template with a type that depends on the factory, so they must reach
// its members through `this->`; a bare name would not be looked up here.
template <class Factory>
class StoreContract : public testing::Test {
 protected:
  // This is done here rather than in a constructor because the skip and the ASSERT both leave by a
  // plain return. After either one gtest does not run the test's body, so no test meets a store
  // that was not opened.
  void SetUp() override {
    // The check is for a callable `unavailable()` on a factory object, so a static function and an
    // ordinary member both count. Without one, the whole check drops out.
    if constexpr (requires(Factory f) { f.unavailable(); }) {
      if (auto reason = factory_.unavailable()) GTEST_SKIP() << *reason;
    }
    store_ = factory_.open(scratch_.path());
    ASSERT_TRUE(store_);
  }

  // Valid only once SetUp has opened the store; before that the pointer is null.
  Store& store() { return *store_; }

  // Derives the first name and the password hash from the name, and tests rely on both: "olga"
  // gives "Имя olga" and "hash-of-olga". It uses EXPECT because ASSERT cannot be used in a
  // function that returns a value, so after a failure the test goes on with an empty User.
  User add(const std::string& name) {
    auto user = store().users().add_user(NewUser{name, "Имя " + name, "", "hash-of-" + name});
    EXPECT_TRUE(user) << user.error().message;
    return user ? *user : User{};
  }

  // Takes user names, not ids, as add_direct_chat does. A failure is recorded and an empty Chat
  // returned.
  Chat direct(const std::string& a, const std::string& b) {
    auto chat = store().chats().add_direct_chat(a, b);
    EXPECT_TRUE(chat) << chat.error().message;
    return chat ? *chat : Chat{};
  }

  // Every message gets the same time, so tests of order cannot be satisfied by the time alone: the
  // store has to keep the order of posting. Only the message itself is returned; a test that needs
  // the members or the messages turned read calls post_message directly.
  Message post(const Chat& chat, const User& sender, const std::string& text) {
    auto posted = store().messages().post_message(chat.id, sender.id, text, "2026-01-01T00:00:00.000Z");
    EXPECT_TRUE(posted) << posted.error().message;
    return posted ? posted->change.message : Message{};
  }

  // The tag makes the digests predictable: "a" gives "access-a" and "refresh-a". Both expire at
  // the same moment, and the times are plain numbers that the tests choose, such as 2000 for a
  // login opened at 1000.
  static IssuedTokens tokens(const std::string& tag, std::int64_t expires_at) {
    return IssuedTokens{"access-" + tag, "refresh-" + tag, expires_at, expires_at};
  }

  // Keeps the order of the messages, so one comparison checks both which ones came back and how
  // they were sorted.
  static std::vector<std::string> texts(const std::vector<Message>& messages) {
    std::vector<std::string> list;
    for (const Message& m : messages) list.push_back(m.text);
    return list;
  }

 private:
  // The order of these three members matters: they are destroyed from the last to the first, so
  // the store is gone before its factory, and both before the folder the store may have files in.
  TempDir scratch_;
  Factory factory_;
  std::unique_ptr<Store> store_;
};

TYPED_TEST_SUITE_P(StoreContract);

TYPED_TEST_P(StoreContract, UsersAreAddedOnceAndFoundByIdAndName) {
  UserStore& users = this->store().users();
  EXPECT_EQ(*users.user_count(), 0);
  const User olga = this->add("olga");
  EXPECT_FALSE(olga.id.empty());
  EXPECT_EQ(olga.first_name, "Имя olga");
  // Everything but the name differs from the first olga, so the name alone makes this a duplicate.
  // The count below shows that the refused call added no user.
  auto again = users.add_user(NewUser{"olga", "", "", ""});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().fault, Fault::Exists);
  EXPECT_EQ(*users.user_count(), 1);

  auto by_id = users.user_by_id(olga.id);
  ASSERT_TRUE(by_id);
  EXPECT_EQ(by_id->username, "olga");
  auto credentials = users.credentials("olga");
  ASSERT_TRUE(credentials);
  EXPECT_EQ(credentials->user.id, olga.id);
  EXPECT_EQ(credentials->password_hash, "hash-of-olga");
  EXPECT_EQ(users.user_by_id("no-such-id").error().fault, Fault::NotFound);
  EXPECT_EQ(users.credentials("nobody").error().fault, Fault::NotFound);
}

TYPED_TEST_P(StoreContract, ANewPasswordRevokesEveryLoginOfItsUserOnly) {
  UserStore& users = this->store().users();
  const User olga = this->add("olga");
  const User ivan = this->add("ivan");
  // Two logins for olga and one for ivan: the new password must end both of hers, while his shows
  // that the change does not reach beyond its user.
  const auto first = users.open_login(olga.id, this->tokens("o1", 2000), 1000);
  const auto second = users.open_login(olga.id, this->tokens("o2", 2000), 1000);
  const auto other = users.open_login(ivan.id, this->tokens("i1", 2000), 1000);
  ASSERT_TRUE(first && second && other);
  EXPECT_EQ(users.open_login("no-such-id", this->tokens("x", 2000), 1000).error().fault, Fault::NotFound);

  ASSERT_TRUE(users.set_password_hash("olga", "new-hash"));
  EXPECT_EQ(users.credentials("olga")->password_hash, "new-hash");
  EXPECT_FALSE(*users.login_active(*first));
  EXPECT_FALSE(*users.login_active(*second));
  EXPECT_TRUE(*users.login_active(*other));
  EXPECT_EQ(users.set_password_hash("nobody", "x").error().fault, Fault::NotFound);

  // Ivan's login was still active after olga's change, so this shows that revoking a single login
  // by its id works too.
  ASSERT_TRUE(users.revoke_login(*other));
  EXPECT_FALSE(*users.login_active(*other));
}

TYPED_TEST_P(StoreContract, UsersAreListedByNameAndADisabledOneHasNoLoginLeftNorANewOne) {
  UserStore& users = this->store().users();
  const User olga = this->add("olga");
  const User ivan = this->add("ivan");
  // Added last and with a capital: in byte order 'Z' comes before 'i' and 'o', so Zoe must be
  // listed first. Order of adding or an order that ignores case would put her last.
  this->add("Zoe");
  const auto first = users.open_login(olga.id, this->tokens("o1", 2000), 1000);
  const auto other = users.open_login(ivan.id, this->tokens("i1", 2000), 1000);
  ASSERT_TRUE(first && other);

  auto listed = users.list_users();
  ASSERT_TRUE(listed) << listed.error().message;
  std::vector<std::string> names;
  for (const UserEntry& entry : *listed) names.push_back(entry.user.username);
  EXPECT_EQ(names, (std::vector<std::string>{"Zoe", "ivan", "olga"})) << "byte order on every store";
  EXPECT_EQ((*listed)[2].user.id, olga.id);
  EXPECT_EQ((*listed)[2].user.first_name, "Имя olga");
  EXPECT_FALSE((*listed)[2].disabled);

  // The value inside the result tells whether the flag changed, while an error is kept for an
  // unknown user. Hence the true, then the false, from the same call.
  EXPECT_TRUE(*users.set_disabled("olga", true));
  EXPECT_FALSE(*users.set_disabled("olga", true)) << "no change the second time";
  EXPECT_TRUE(users.credentials("olga")->disabled);
  EXPECT_TRUE(users.list_users()->back().disabled);
  EXPECT_FALSE(*users.login_active(*first));
  // The tokens of an ended login can still be found; they are marked as revoked rather than
  // removed.
  EXPECT_TRUE(this->store().tokens().find_token("access-o1", TokenKind::Access)->revoked);
  EXPECT_TRUE(this->store().tokens().find_token("refresh-o1", TokenKind::Refresh)->revoked);
  EXPECT_EQ(users.open_login(olga.id, this->tokens("o2", 2000), 1000).error().fault, Fault::NotFound)
      << "a password checked before the flag was set opens no login";
  EXPECT_TRUE(*users.login_active(*other)) << "other users keep theirs";
  EXPECT_EQ(users.set_disabled("nobody", true).error().fault, Fault::NotFound);

  // Enabling clears only the flag. The login opened before stays ended, and olga needs a new one,
  // which is allowed again.
  EXPECT_TRUE(*users.set_disabled("olga", false));
  EXPECT_FALSE(users.credentials("olga")->disabled);
  EXPECT_FALSE(*users.login_active(*first)) << "enabling revives no old login";
  EXPECT_TRUE(users.open_login(olga.id, this->tokens("o3", 2000), 1000));
}

TYPED_TEST_P(StoreContract, AGroupChangesMembersAndTitleByItsRulesAndADirectChatNever) {
  ChatStore& chats = this->store().chats();
  for (const char* name : {"olga", "ivan", "masha", "petr"}) this->add(name);
  const Chat direct = this->direct("olga", "ivan");
  // The first name given becomes the owner, here masha, which is why removing her below is
  // Forbidden.
  auto group = chats.add_group_chat("Север", {"masha", "olga"});
  ASSERT_TRUE(group);
  struct Case {
    const char* name;
    Status result;
    Fault fault;
  };
  // The calls run in this order while the array is being built, before the loop looks at any
  // result. Each must be refused and leave the chats as they were, since the checks further down
  // count on the original members.
  const Case cases[] = {
      {"add to a direct chat", chats.add_member(direct.id, "masha"), Fault::Invalid},
      {"remove from a direct chat", chats.remove_member(direct.id, "ivan"), Fault::Invalid},
      {"rename a direct chat", chats.rename_chat(direct.id, "x"), Fault::Invalid},
      {"add to no chat", chats.add_member("no-such-id", "masha"), Fault::NotFound},
      {"add nobody", chats.add_member(group->id, "nobody"), Fault::NotFound},
      {"add a member again", chats.add_member(group->id, "olga"), Fault::Exists},
      {"remove a non-member", chats.remove_member(group->id, "ivan"), Fault::NotFound},
      {"remove the owner", chats.remove_member(group->id, "masha"), Fault::Forbidden},
      {"rename no chat", chats.rename_chat("no-such-id", "x"), Fault::NotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Must come before the next line, which reads the error: a call that wrongly succeeded has
    // none to read.
    ASSERT_FALSE(c.result);
    EXPECT_EQ(c.result.error().fault, c.fault);
  }

  // Petr joins before ivan so that the order of joining, masha, petr, ivan, differs from the order
  // by name, ivan, masha, petr. The lists below can therefore pass only if the store keeps the
  // order of joining.
  ASSERT_TRUE(chats.add_member(group->id, "petr"));
  ASSERT_TRUE(chats.add_member(group->id, "ivan"));
  ASSERT_TRUE(chats.remove_member(group->id, "olga"));
  ASSERT_TRUE(chats.rename_chat(group->id, "Юг"));
  const User ivan = this->store().users().credentials("ivan")->user;
  // The second argument is the id of the user who asks: ivan, now a member, gets the list, while
  // olga, just removed, gets NotFound.
  auto members = chats.members(group->id, ivan.id);
  ASSERT_TRUE(members);
  std::vector<std::string> names;
  for (const Member& m : *members) names.push_back(m.user.username + ":" + m.role);
  EXPECT_EQ(names, (std::vector<std::string>{"masha:owner", "petr:member", "ivan:member"})) << "newcomers last";
  const User olga = this->store().users().credentials("olga")->user;
  EXPECT_EQ(chats.members(group->id, olga.id).error().fault, Fault::NotFound) << "a removed member sees nothing";

  auto listed = chats.list_chats();
  ASSERT_TRUE(listed) << listed.error().message;
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_LT((*listed)[0].chat.id, (*listed)[1].chat.id) << "by id";
  // Which of the two ids is the smaller is not fixed, so each entry is recognised by its id
  // instead of its place in the list.
  for (const ChatEntry& entry : *listed) {
    if (entry.chat.id == group->id) {
      EXPECT_EQ(entry.chat.type, "group");
      EXPECT_EQ(entry.chat.title, "Юг");
      EXPECT_EQ(entry.member_names, (std::vector<std::string>{"masha", "petr", "ivan"}));
    } else {
      EXPECT_EQ(entry.chat.type, "direct");
      EXPECT_FALSE(entry.chat.title);
      EXPECT_EQ(entry.member_names, (std::vector<std::string>{"olga", "ivan"}));
    }
  }

  // Down to the owner alone: the last member stays.
  ASSERT_TRUE(chats.remove_member(group->id, "petr"));
  ASSERT_TRUE(chats.remove_member(group->id, "ivan"));
  // The owner cannot be removed even when nobody else is left, so this way a group never becomes
  // empty.
  EXPECT_EQ(chats.remove_member(group->id, "masha").error().fault, Fault::Forbidden);
}

TYPED_TEST_P(StoreContract, TokensAreFoundByDigestAndKindRotateOnceAndExpire) {
  UserStore& users = this->store().users();
  TokenStore& tokens = this->store().tokens();
  const User olga = this->add("olga");
  const auto login = users.open_login(olga.id, this->tokens("a", 2000), 1000);
  ASSERT_TRUE(login);

  auto access = tokens.find_token("access-a", TokenKind::Access);
  ASSERT_TRUE(access);
  EXPECT_EQ(access->digest, "access-a");
  EXPECT_EQ(access->login_id, *login);
  EXPECT_EQ(access->user_id, olga.id);
  EXPECT_EQ(access->expires_at, 2000);
  // This is the 1000 given to open_login as the present time, not a time read from a clock.
  EXPECT_EQ(access->login_started_at, 1000);
  EXPECT_FALSE(access->used || access->revoked);
  // A digest is found only under its own kind, so a refresh token cannot be looked up as an access
  // token or the other way round.
  EXPECT_EQ(tokens.find_token("access-a", TokenKind::Refresh).error().fault, Fault::NotFound);

  // The first rotation marks "refresh-a" as used and stores the pair "b" under the same login. The
  // second returns false, not an error, and stores nothing: "access-c" is not found below.
  EXPECT_TRUE(*tokens.rotate_refresh("refresh-a", *login, this->tokens("b", 3000)));
  EXPECT_FALSE(*tokens.rotate_refresh("refresh-a", *login, this->tokens("c", 3000))) << "used once already";
  EXPECT_TRUE(tokens.find_token("refresh-a", TokenKind::Refresh)->used);
  EXPECT_EQ(tokens.find_token("refresh-b", TokenKind::Refresh)->login_id, *login);
  EXPECT_EQ(tokens.find_token("access-c", TokenKind::Access).error().fault, Fault::NotFound);

  ASSERT_TRUE(users.revoke_login(*login));
  // The pair made by rotation belongs to the original login, so revoking that login reaches it as
  // well.
  EXPECT_TRUE(tokens.find_token("access-b", TokenKind::Access)->revoked);

  // Expired at or before the time given: gone.
  ASSERT_TRUE(tokens.purge_expired_tokens(2000));
  EXPECT_FALSE(tokens.find_token("access-a", TokenKind::Access));
  // "access-b" was revoked above but expires at 3000, so a purge at 2000 leaves it: purging goes
  // by expiry alone. "access-a", which expires at exactly 2000, is gone.
  EXPECT_TRUE(tokens.find_token("access-b", TokenKind::Access));
}

TYPED_TEST_P(StoreContract, ChatsKeepTheirRules) {
  ChatStore& chats = this->store().chats();
  for (const char* name : {"olga", "ivan", "masha"}) this->add(name);
  // Needed by the case "the same direct again" below, which names the pair the other way round: a
  // direct chat is the same whichever user comes first.
  this->direct("olga", "ivan");
  struct Case {
    const char* name;
    Result<Chat> result;
    Fault fault;
  };
  // As each refused call runs while the array is built, a group that names somebody unknown or
  // somebody twice is turned down as a whole.
  const Case cases[] = {
      {"direct with oneself", chats.add_direct_chat("olga", "olga"), Fault::Invalid},
      {"direct with nobody", chats.add_direct_chat("olga", "nobody"), Fault::NotFound},
      {"the same direct again", chats.add_direct_chat("ivan", "olga"), Fault::Exists},
      {"group of none", chats.add_group_chat("g", {}), Fault::Invalid},
      {"group naming one twice", chats.add_group_chat("g", {"olga", "ivan", "olga"}), Fault::Invalid},
      {"group with nobody", chats.add_group_chat("g", {"olga", "nobody"}), Fault::NotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.result);
    EXPECT_EQ(c.result.error().fault, c.fault);
  }

  auto group = chats.add_group_chat("Север", {"masha", "olga"});
  ASSERT_TRUE(group);
  EXPECT_EQ(group->type, "group");
  EXPECT_EQ(group->title, "Север");
  const User olga = this->store().users().credentials("olga")->user;
  auto members = chats.members(group->id, olga.id);
  ASSERT_TRUE(members);
  ASSERT_EQ(members->size(), 2u);
  // Masha was created after olga but is named first, so the place in the list decides the owner,
  // not the age of the account.
  EXPECT_EQ((*members)[0].user.username, "masha");
  EXPECT_EQ((*members)[0].role, "owner");
  EXPECT_EQ((*members)[1].role, "member");
  const User ivan = this->store().users().credentials("ivan")->user;
  EXPECT_EQ(chats.members(group->id, ivan.id).error().fault, Fault::NotFound);
}

TYPED_TEST_P(StoreContract, AChatListShowsLatestActivityFirstWithPeerUnreadAndLastMessage) {
  const User olga = this->add("olga");
  const User ivan = this->add("ivan");
  this->add("masha");
  const Chat with_ivan = this->direct("olga", "ivan");
  auto group = this->store().chats().add_group_chat("Север", {"olga", "masha"});
  ASSERT_TRUE(group);
  // The group is the newer chat, so the direct chat can lead the list only through its messages.
  // Both are from ivan, which makes two unread for olga, and the second is the last message.
  this->post(with_ivan, ivan, "первое");
  this->post(with_ivan, ivan, "второе");

  auto list = this->store().chats().chats_of(olga.id);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].chat.id, with_ivan.id);
  ASSERT_TRUE((*list)[0].peer);
  EXPECT_EQ((*list)[0].peer->id, ivan.id);
  EXPECT_EQ((*list)[0].unread_count, 2);
  ASSERT_TRUE((*list)[0].last_message);
  EXPECT_EQ((*list)[0].last_message->text, "второе");
  EXPECT_EQ((*list)[0].members.size(), 2u);
  EXPECT_EQ((*list)[1].chat.id, group->id);
  EXPECT_FALSE((*list)[1].peer);
  EXPECT_FALSE((*list)[1].last_message);

  // The list must now turn round. This message has the same time as those in the direct chat, so
  // the group has to come first because it was posted to last.
  this->post(*group, olga, "в группу");
  list = this->store().chats().chats_of(olga.id);
  EXPECT_EQ((*list)[0].chat.id, group->id);
  EXPECT_EQ((*list)[0].unread_count, 0) << "one's own messages are not unread";
  // An unknown user gets an empty list, not an error, unlike the lookups by id.
  EXPECT_TRUE(this->store().chats().chats_of("no-such-id")->empty());
}

TYPED_TEST_P(StoreContract, HistoryPagesBackwardsOldestFirstAndOnlyForMembers) {
  const User olga = this->add("olga");
  const User ivan = this->add("ivan");
  const User masha = this->add("masha");
  const Chat chat = this->direct("olga", "ivan");
  std::vector<Message> sent;
  // The index is one less than the text, so sent[3] is the message "4".
  for (const char* text : {"1", "2", "3", "4", "5"}) sent.push_back(this->post(chat, olga, text));
  MessageStore& messages = this->store().messages();

  // A limit of 2 takes the two newest messages but returns them oldest first: "4", "5", not "5",
  // "4".
  auto newest = messages.history(HistoryQuery{chat.id, ivan.id, 2, std::nullopt});
  ASSERT_TRUE(newest);
  EXPECT_EQ(this->texts(*newest), (std::vector<std::string>{"4", "5"}));
  // The message named as the limit of the page is itself left out: before "4" come "1", "2", "3".
  // A client can pass the oldest message it has and get no duplicate.
  auto older = messages.history(HistoryQuery{chat.id, ivan.id, 10, sent[3].id});
  ASSERT_TRUE(older);
  EXPECT_EQ(this->texts(*older), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(older->front().id, sent[0].id);
  EXPECT_EQ(older->front().sender_id, olga.id);
  EXPECT_EQ(older->front().chat_id, chat.id);

  // The two refusals differ: a member who names an unknown message gets Invalid, while a user
  // outside the chat gets NotFound, for reading and for posting alike.
  EXPECT_EQ(messages.history(HistoryQuery{chat.id, ivan.id, 10, "no-such-id"}).error().fault, Fault::Invalid);
  EXPECT_EQ(messages.history(HistoryQuery{chat.id, masha.id, 10, std::nullopt}).error().fault, Fault::NotFound);
  EXPECT_EQ(messages.post_message(chat.id, masha.id, "чужой", "t").error().fault, Fault::NotFound);
}

TYPED_TEST_P(StoreContract, ReadingTurnsOthersMessagesReadForTheirSender) {
  const User olga = this->add("olga");
  const User ivan = this->add("ivan");
  const Chat chat = this->direct("olga", "ivan");
  const Message first = this->post(chat, ivan, "раз");
  EXPECT_FALSE(first.is_read);
  this->post(chat, ivan, "два");
  MessageStore& messages = this->store().messages();

  // Olga reads, and what comes back is the messages from ivan that this very call turned read,
  // oldest first. A second call finds none left and returns an empty list, which is not an error.
  auto read = messages.mark_read(chat.id, olga.id);
  ASSERT_TRUE(read);
  EXPECT_EQ(this->texts(read->turned_read), (std::vector<std::string>{"раз", "два"}));
  for (const Message& m : read->turned_read) EXPECT_TRUE(m.is_read);
  EXPECT_TRUE(messages.mark_read(chat.id, olga.id)->turned_read.empty()) << "nothing new";
  EXPECT_TRUE(messages.history(HistoryQuery{chat.id, ivan.id, 10, std::nullopt})->front().is_read);

  // A reply moves its sender's mark too.
  this->post(chat, ivan, "три");
  // Answering counts as reading: "три" turns read in the same call. The reply itself is not in
  // that list, as it is olga's own.
  auto reply = messages.post_message(chat.id, olga.id, "ответ", "t");
  ASSERT_TRUE(reply);
  EXPECT_EQ(this->texts(reply->read.turned_read), (std::vector<std::string>{"три"}));
  // Both members are named, the sender included.
  EXPECT_EQ(reply->change.member_ids.size(), 2u);
  EXPECT_EQ(messages.mark_read(chat.id, "no-such-id").error().fault, Fault::NotFound);
}

TYPED_TEST_P(StoreContract, OnlyTheAuthorEditsOrDeletesAndADeletedMessageStaysDeleted) {
  const User olga = this->add("olga");
  const User ivan = this->add("ivan");
  const User masha = this->add("masha");
  const Chat chat = this->direct("olga", "ivan");
  const Message sent = this->post(chat, olga, "было");
  MessageStore& messages = this->store().messages();

  // Ivan is in the chat and sees the message, so he gets Forbidden; masha is outside it and gets
  // NotFound, as if there were no such message.
  EXPECT_EQ(messages.edit_message(sent.id, ivan.id, "x", "t").error().fault, Fault::Forbidden);
  EXPECT_EQ(messages.edit_message(sent.id, masha.id, "x", "t").error().fault, Fault::NotFound);
  EXPECT_EQ(messages.delete_message(sent.id, ivan.id, "t").error().fault, Fault::Forbidden);
  auto edited = messages.edit_message(sent.id, olga.id, "стало", "2026-01-02T00:00:00.000Z");
  ASSERT_TRUE(edited);
  EXPECT_EQ(edited->message.text, "стало");
  EXPECT_EQ(edited->message.edited_at, "2026-01-02T00:00:00.000Z");
  EXPECT_EQ(edited->member_ids.size(), 2u);

  // Deleting keeps the message but empties its text and records the time. From then on even its
  // author cannot edit it.
  auto deleted = messages.delete_message(sent.id, olga.id, "2026-01-03T00:00:00.000Z");
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->message.text, "");
  EXPECT_EQ(deleted->message.deleted_at, "2026-01-03T00:00:00.000Z");
  EXPECT_EQ(messages.edit_message(sent.id, olga.id, "снова", "t").error().fault, Fault::Invalid);
  // Deleting again succeeds, so a repeated request does no harm, but it keeps the time of the 3rd
  // and ignores that of the 4th.
  auto again = messages.delete_message(sent.id, olga.id, "2026-01-04T00:00:00.000Z");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->message.deleted_at, "2026-01-03T00:00:00.000Z") << "the first deletion stands";
}

// The Status that the function returns decides the outcome: success keeps its steps, an error
// undoes them all. A step that fails inside does not decide it, unless the function returns that
// error.
TYPED_TEST_P(StoreContract, AFailedStepIsUndoneAloneAndAFailedWholeLeavesNothing) {
  Store& s = this->store();
  // A step that fails is rolled back by itself; the steps around it stay.
  Status kept = s.atomically([&](Records& db) -> Status {
    EXPECT_TRUE(db.users().add_user(NewUser{"olga", "", "", ""}));
    // The refused duplicate falls between two good steps and its error is not returned. Olga
    // before it and ivan after it must both be kept, hence the count of 2 below.
    EXPECT_FALSE(db.users().add_user(NewUser{"olga", "", "", ""}));
    auto ivan = db.users().add_user(NewUser{"ivan", "", "", ""});
    if (!ivan) return ivan.error();
    auto chat = db.chats().add_direct_chat("olga", "ivan");
    return chat ? Status{} : chat.error();
  });
  ASSERT_TRUE(kept) << kept.error().message;
  EXPECT_EQ(*s.users().user_count(), 2);
  auto olga = s.users().credentials("olga");
  ASSERT_TRUE(olga);
  EXPECT_EQ(s.chats().chats_of(olga->user.id)->size(), 1u);

  // A failure of the whole undoes every step, reads inside it included.
  Status undone = s.atomically([&](Records& db) -> Status {
    EXPECT_TRUE(db.users().add_user(NewUser{"masha", "", "", ""}));
    // Two users were kept by the first transaction and masha is the third. Once this one is
    // undone, the count outside is 2 again.
    EXPECT_EQ(*db.users().user_count(), 3) << "the transaction sees its own writes";
    EXPECT_TRUE(db.chats().add_group_chat("Команда", {"masha", "olga"}));
    return fail(Fault::Invalid, "stop here");
  });
  ASSERT_FALSE(undone);
  // The caller gets the function's own error back unchanged, not a general one about a failed
  // transaction.
  EXPECT_EQ(undone.error().message, "stop here");
  EXPECT_EQ(*s.users().user_count(), 2);
  EXPECT_FALSE(s.users().credentials("masha"));
  EXPECT_EQ(s.chats().chats_of(olga->user.id)->size(), 1u);
}

TYPED_TEST_P(StoreContract, ATransactionIsSeenByOthersOnlyOnceCommittedAndHoldsTheWriteLock) {
  Store& s = this->store();
  auto begun = s.begin();
  ASSERT_TRUE(begun) << begun.error().message;
  std::unique_ptr<Transaction> transaction = std::move(*begun);
  ASSERT_TRUE(transaction->users().add_user(NewUser{"olga", "", "", ""}));
  // Asked of the store, not of the transaction, so this read goes on beside the open write and
  // must see the last committed state.
  EXPECT_EQ(*s.users().user_count(), 0) << "not committed yet";
  // Once the store runs as many transactions as it can at once, another thread
  // finds none free, and gets nothing rather than waiting.
  EXPECT_FALSE(std::async(std::launch::async, [&] {
                 std::vector<std::unique_ptr<Transaction>> others;
                 // Starts at 1 because the transaction above already takes one place. With a
                 // figure of 1 the loop does nothing; with 3 it opens two more, and only then must
                 // none be free.
                 for (int i = 1; i < transactions_at_once<TypeParam>(); ++i) {
                   auto other = s.begin();
                   // Fewer ran side by side than the factory promised. Returning true fails the
                   // EXPECT_FALSE around it.
                   if (!other) return true;
                   others.push_back(std::move(*other));
                 }
                 return s.begin_if_free().has_value();
               }).get());
  ASSERT_TRUE(transaction->commit());
  transaction.reset();
  EXPECT_EQ(*s.users().user_count(), 1);

  // Dropped without a commit: nothing is kept.
  auto free = s.begin_if_free();
  // There are two things to check: whether a transaction was free at all, and whether it could be
  // begun. The next line unwraps both to reach it.
  ASSERT_TRUE(free && *free);
  ASSERT_TRUE((**free)->users().add_user(NewUser{"ivan", "", "", ""}));
  // Destroying the transaction is what undoes it: ivan is not kept, and the count stays at 1 for
  // olga.
  free.reset();
  EXPECT_EQ(*s.users().user_count(), 1);
  EXPECT_TRUE(s.ping());
}

// Each test above has to be named here as well; gtest reports one that is defined but not listed.
// New tests must also be defined before this point, as the suite is closed by it.
REGISTER_TYPED_TEST_SUITE_P(StoreContract, UsersAreAddedOnceAndFoundByIdAndName,
                            ANewPasswordRevokesEveryLoginOfItsUserOnly,
                            UsersAreListedByNameAndADisabledOneHasNoLoginLeftNorANewOne,
                            AGroupChangesMembersAndTitleByItsRulesAndADirectChatNever,
                            TokensAreFoundByDigestAndKindRotateOnceAndExpire, ChatsKeepTheirRules,
                            AChatListShowsLatestActivityFirstWithPeerUnreadAndLastMessage,
                            HistoryPagesBackwardsOldestFirstAndOnlyForMembers,
                            ReadingTurnsOthersMessagesReadForTheirSender,
                            OnlyTheAuthorEditsOrDeletesAndADeletedMessageStaysDeleted,
                            AFailedStepIsUndoneAloneAndAFailedWholeLeavesNothing,
                            ATransactionIsSeenByOthersOnlyOnceCommittedAndHoldsTheWriteLock);

}  // namespace kc::server::test
