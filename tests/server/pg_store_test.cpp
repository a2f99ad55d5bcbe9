// The PostgreSQL store: the storage contract, and what is particular to a
// database that several instances share: schema versions, notifications at
// commit, message order across instances, the connection pool's bound, and
// connections the server ends.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <set>
#include <thread>

#include "server/store/pg_schema.hpp"
#include "server/store/pg_store.hpp"
#include "server_support.hpp"
#include "store_contract.hpp"
#include "support/postgres.hpp"
#include "support/needs_service.hpp"

namespace kc::server::test {

// Why the PostgreSQL tests cannot run here; nothing when they must (they then
// fail, saying why, where the server is missing).
std::optional<std::string> postgres_skip_reason() {
  auto reason = support::postgres_unavailable();
  if (reason && !support::postgres_required()) return reason;
  return std::nullopt;
}

struct PostgresStoreFactory {
  static constexpr int transactions_at_once = 3;

  std::optional<std::string> unavailable() { return postgres_skip_reason(); }

  std::unique_ptr<Store> open(const std::filesystem::path& /*scratch*/) {
    if (auto reason = support::postgres_unavailable()) {
      ADD_FAILURE() << *reason;
      return nullptr;
    }
    database.emplace();
    auto store = open_postgres_store(database->uri(), PgStoreOptions{.pool_size = transactions_at_once});
    EXPECT_TRUE(store) << store.error().message;
    return store ? std::move(*store) : nullptr;
  }

  std::optional<support::TestDatabase> database;
};
INSTANTIATE_TYPED_TEST_SUITE_P(Postgres, StoreContract, PostgresStoreFactory);

namespace {

using namespace std::chrono_literals;
using RawConnection = std::unique_ptr<PGconn, decltype(&PQfinish)>;
using RawResult = std::unique_ptr<PGresult, decltype(&PQclear)>;

RawConnection connect_raw(const support::TestDatabase& database) {
  RawConnection c(PQconnectdb(("dbname=" + database.name() + " connect_timeout=10").c_str()), &PQfinish);
  EXPECT_EQ(PQstatus(c.get()), CONNECTION_OK) << PQerrorMessage(c.get());
  return c;
}

// The first value of the first row; "" when there is none.
std::string scalar(PGconn* c, const std::string& sql) {
  RawResult result(PQexec(c, sql.c_str()), &PQclear);
  const ExecStatusType status = PQresultStatus(result.get());
  EXPECT_TRUE(status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK) << sql << ": " << PQerrorMessage(c);
  if (status != PGRES_TUPLES_OK || PQntuples(result.get()) == 0) return "";
  return PQgetvalue(result.get(), 0, 0);
}

// A raw libpq connection LISTENing on one channel.
class Listener {
 public:
  Listener(const support::TestDatabase& database, const std::string& channel) : c_(connect_raw(database)) {
    scalar(c_.get(), "LISTEN " + channel);
  }

  // The payloads of the next `count` notifications, fewer if they do not come in time.
  std::vector<std::string> next(std::size_t count, std::chrono::milliseconds timeout = 10s) {
    std::vector<std::string> payloads;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (payloads.size() < count) {
      while (PGnotify* n = PQnotifies(c_.get())) {
        payloads.emplace_back(n->extra);
        PQfreemem(n);
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (payloads.size() >= count || left <= 0ms) break;
      pollfd readable{PQsocket(c_.get()), POLLIN, 0};
      ::poll(&readable, 1, static_cast<int>(left.count()));
      if (PQconsumeInput(c_.get()) == 0) break;
    }
    return payloads;
  }

 private:
  RawConnection c_;
};

class PostgresStoreTest : public testing::Test {
 protected:
  void SetUp() override {
    KC_NEEDS(support::postgres_unavailable());
    database_.emplace();
  }

  std::unique_ptr<Store> open(const PgStoreOptions& options = {}) {
    auto store = open_postgres_store(database_->uri(), options);
    EXPECT_TRUE(store) << store.error().message;
    return store ? std::move(*store) : nullptr;
  }

  const support::TestDatabase& database() { return *database_; }

  // Olga and Ivan with their direct chat.
  static Chat seed_chat(Store& store, User& olga, User& ivan) {
    olga = *store.users().add_user(NewUser{"olga", "", "", ""});
    ivan = *store.users().add_user(NewUser{"ivan", "", "", ""});
    return *store.chats().add_direct_chat("olga", "ivan");
  }

  // Ends every backend of the store's connections and waits until they are gone.
  void end_store_connections() {
    RawConnection admin = connect_raw(database());
    scalar(admin.get(),
           "SELECT count(pg_terminate_backend(pid, 5000)) FROM pg_stat_activity "
           "WHERE datname = current_database() AND application_name = 'kalumbatiro-server'");
  }

 private:
  std::optional<support::TestDatabase> database_;
};

TEST_F(PostgresStoreTest, MigrationsAreRecordedAppliedOnceAndANewerDatabaseIsRefused) {
  // Instances starting together: each migration is applied by one of them.
  std::vector<std::future<bool>> starts;
  for (int i = 0; i < 4; ++i) {
    starts.push_back(std::async(std::launch::async, [&] { return open_postgres_store(database().uri()).ok(); }));
  }
  for (auto& start : starts) EXPECT_TRUE(start.get());
  RawConnection raw = connect_raw(database());
  EXPECT_EQ(scalar(raw.get(), "SELECT count(*) || ':' || max(version) FROM schema_version"),
            "1:" + std::to_string(pg::latest_schema_version()));

  auto store = open(PgStoreOptions{});
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->users().add_user(NewUser{"olga", "", "", ""}));
  store.reset();
  // Opening again keeps the data: nothing is applied twice.
  store = open(PgStoreOptions{});
  ASSERT_TRUE(store);
  EXPECT_EQ(*store->users().user_count(), 1);

  scalar(raw.get(), "UPDATE schema_version SET version = 99");
  auto newer = open_postgres_store(database().uri());
  ASSERT_FALSE(newer);
  EXPECT_EQ(newer.error().fault, Fault::Unavailable);
  EXPECT_NE(newer.error().message.find("newer"), std::string::npos) << newer.error().message;
}

// A database of the schema before users could be disabled is upgraded in place
// when an instance opens it, its users kept and able to log in.
TEST_F(PostgresStoreTest, ADatabaseOfAnEarlierSchemaIsUpgradedInPlaceKeepingItsUsers) {
  ASSERT_TRUE(open());
  RawConnection raw = connect_raw(database());
  scalar(raw.get(), "ALTER TABLE users DROP COLUMN disabled");
  scalar(raw.get(), "UPDATE schema_version SET version = 2");
  scalar(raw.get(), "INSERT INTO users(id, username, password_hash, created_at) VALUES('u1', 'olga', 'h', 't')");
  auto store = open();
  ASSERT_TRUE(store);
  auto olga = store->users().credentials("olga");
  ASSERT_TRUE(olga) << olga.error().message;
  EXPECT_FALSE(olga->disabled);
  EXPECT_TRUE(store->users().open_login("u1", IssuedTokens{"a", "r", 2000, 2000}, 1000));
  EXPECT_TRUE(*store->users().set_disabled("olga", true));
  EXPECT_EQ(scalar(raw.get(), "SELECT version FROM schema_version"), std::to_string(pg::latest_schema_version()));
  EXPECT_EQ(pg::latest_schema_version(), 3);
}

TEST_F(PostgresStoreTest, AFailedOpenSaysWhyWithoutRepeatingThePassword) {
  struct Case {
    const char* name;
    std::string uri;
  };
  const Case cases[] = {
      {"nothing listens", "postgresql://kc_user:Secret-Word-1@127.0.0.1:1/kc"},
      {"unknown database", database().uri() + "_missing?password=Secret-Word-1"},
      {"malformed", "postgresql://kc_user:Secret-Word-1@[::1/kc"},
      {"a setting libpq quotes, holding the password's text",
       "postgresql://kc_user:Secret-Word-1@127.0.0.1/kc?sslmode=Secret-Word-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = open_postgres_store(c.uri, PgStoreOptions{.connect_timeout = 2s});
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().fault, Fault::Unavailable);
    EXPECT_EQ(opened.error().message.find("Secret-Word"), std::string::npos) << opened.error().message;
    EXPECT_EQ(opened.error().message.find('\n'), std::string::npos) << opened.error().message;
  }
}

TEST_F(PostgresStoreTest, NotificationsReachListenersOnlyWhenTheirTransactionCommitsInCommitOrder) {
  auto store = open();
  ASSERT_TRUE(store);
  Listener listener(database(), "kc_events");

  auto first = store->begin();
  auto second = store->begin();
  auto dropped = store->begin();
  ASSERT_TRUE(first && second && dropped);
  ASSERT_TRUE((*first)->notify("kc_events", "первая"));
  ASSERT_TRUE((*second)->notify("kc_events", "вторая"));
  ASSERT_TRUE((*dropped)->notify("kc_events", "отменённая"));
  dropped->reset();  // rolled back
  // Outside a transaction: at once, while the others are still open.
  ASSERT_TRUE(store->notify("kc_events", "сразу"));
  EXPECT_EQ(listener.next(1), std::vector<std::string>{"сразу"});

  ASSERT_TRUE((*second)->commit());
  ASSERT_TRUE((*first)->commit());
  ASSERT_TRUE(store->notify("kc_events", "конец"));
  EXPECT_EQ(listener.next(3), (std::vector<std::string>{"вторая", "первая", "конец"}));
}

// Two instances on one database post into one chat at once, each post in a
// transaction that announces the message when it commits. Every message is
// kept, and history lists them in the order they were announced.
TEST_F(PostgresStoreTest, PostsOfTwoInstancesIntoOneChatAreNumberedInCommitOrder) {
  auto one = open(PgStoreOptions{.pool_size = 4});
  auto two = open(PgStoreOptions{.pool_size = 4});
  ASSERT_TRUE(one && two);
  User olga;
  User ivan;
  const Chat chat = seed_chat(*one, olga, ivan);
  Listener listener(database(), "kc_posts");

  constexpr int WRITERS_PER_INSTANCE = 3;
  constexpr int POSTS_PER_WRITER = 25;
  auto write = [&](Store& store, const User& sender) {
    for (int i = 0; i < POSTS_PER_WRITER; ++i) {
      auto transaction = store.begin();
      if (!transaction) return false;
      auto posted = (*transaction)->messages().post_message(chat.id, sender.id, "сообщение", "t");
      if (!posted || !(*transaction)->notify("kc_posts", posted->change.message.id)) return false;
      if (!(*transaction)->commit()) return false;
    }
    return true;
  };
  std::vector<std::future<bool>> writers;
  for (int i = 0; i < WRITERS_PER_INSTANCE; ++i) {
    writers.push_back(std::async(std::launch::async, write, std::ref(*one), std::cref(olga)));
    writers.push_back(std::async(std::launch::async, write, std::ref(*two), std::cref(ivan)));
  }
  for (auto& writer : writers) ASSERT_TRUE(writer.get());

  constexpr std::size_t TOTAL = 2 * WRITERS_PER_INSTANCE * POSTS_PER_WRITER;
  const std::vector<std::string> announced = listener.next(TOTAL);
  ASSERT_EQ(announced.size(), TOTAL);
  auto history = two->messages().history(HistoryQuery{chat.id, ivan.id, 1000, std::nullopt});
  ASSERT_TRUE(history);
  std::vector<std::string> stored;
  for (const Message& m : *history) stored.push_back(m.id);
  EXPECT_EQ(stored, announced);
  EXPECT_EQ(std::set<std::string>(stored.begin(), stored.end()).size(), TOTAL);
}

TEST_F(PostgresStoreTest, TwoInstancesAddingTheSameDirectChatMakeOne) {
  auto one = open();
  auto two = open();
  ASSERT_TRUE(one && two);
  for (const char* name : {"olga", "ivan"}) ASSERT_TRUE(one->users().add_user(NewUser{name, "", "", ""}));

  auto held = one->begin();
  ASSERT_TRUE(held);
  ASSERT_TRUE((*held)->chats().add_direct_chat("olga", "ivan"));
  // The other instance's insert waits on the uncommitted key, then finds it taken.
  auto other = std::async(std::launch::async, [&] { return two->chats().add_direct_chat("ivan", "olga"); });
  ASSERT_TRUE((*held)->commit());
  auto refused = other.get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().fault, Fault::Exists);
  const User olga = two->users().credentials("olga")->user;
  EXPECT_EQ(two->chats().chats_of(olga.id)->size(), 1u);
}

TEST_F(PostgresStoreTest, ConnectionsAreBoundedAndATakeWaitsOnlyAsLongAsAllowed) {
  auto store = open(PgStoreOptions{.pool_size = 1, .wait = 300ms});
  ASSERT_TRUE(store);
  auto held = store->begin();
  ASSERT_TRUE(held);
  EXPECT_FALSE(store->begin_if_free().has_value());

  const auto started = std::chrono::steady_clock::now();
  auto refused = store->begin();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().fault, Fault::Unavailable);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  EXPECT_EQ(store->users().user_count().error().fault, Fault::Unavailable);

  // A waiting take gets the connection once it comes back.
  auto patient = open(PgStoreOptions{.pool_size = 1, .wait = 10s});
  ASSERT_TRUE(patient);
  auto first = patient->begin();
  ASSERT_TRUE(first);
  auto waiting = std::async(std::launch::async, [&] { return patient->begin(); });
  ASSERT_TRUE((*first)->users().add_user(NewUser{"olga", "", "", ""}));
  ASSERT_TRUE((*first)->commit());
  first->reset();
  auto second = waiting.get();
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(*(*second)->users().user_count(), 1);
}

// The server may end a connection (restart, administrator, idle limit). The
// store opens another and the next call goes through, whatever its kind.
TEST_F(PostgresStoreTest, AConnectionTheServerEndedIsReplaced) {
  auto store = open(PgStoreOptions{.pool_size = 1});
  ASSERT_TRUE(store);
  User olga;
  User ivan;
  const Chat chat = seed_chat(*store, olga, ivan);
  struct Case {
    const char* name;
    std::function<bool(Store&)> call;
  };
  const Case cases[] = {
      {"lookup", [](Store& s) { return s.users().user_count().ok(); }},
      {"read", [&](Store& s) { return s.chats().chats_of(olga.id).ok(); }},
      {"write", [&](Store& s) { return s.messages().post_message(chat.id, olga.id, "после", "t").ok(); }},
      {"transaction", [](Store& s) {
         auto t = s.begin();
         return t && (*t)->users().add_user(NewUser{"masha", "", "", ""}) && (*t)->commit();
       }},
      {"notify", [](Store& s) { return s.notify("kc_events", "x").ok(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(store->ping());
    end_store_connections();
    EXPECT_TRUE(c.call(*store));
  }

  // Ended inside a transaction: that transaction is lost, the next one is not.
  auto open_transaction = store->begin();
  ASSERT_TRUE(open_transaction);
  ASSERT_TRUE((*open_transaction)->users().add_user(NewUser{"petr", "", "", ""}));
  end_store_connections();
  EXPECT_EQ((*open_transaction)->users().add_user(NewUser{"anna", "", "", ""}).error().fault, Fault::Unavailable);
  EXPECT_EQ((*open_transaction)->commit().error().fault, Fault::Unavailable);
  open_transaction->reset();
  EXPECT_FALSE(store->users().credentials("petr"));
  EXPECT_TRUE(store->users().credentials("masha"));
}

TEST_F(PostgresStoreTest, TextThatPostgresCannotHoldIsRefusedWhole) {
  auto store = open();
  ASSERT_TRUE(store);
  User olga;
  User ivan;
  const Chat chat = seed_chat(*store, olga, ivan);
  auto posted = store->messages().post_message(chat.id, olga.id, std::string("до\0после", 15), "t");
  ASSERT_FALSE(posted);
  EXPECT_EQ(posted.error().fault, Fault::Invalid);
  EXPECT_TRUE(store->messages().history(HistoryQuery{chat.id, olga.id, 10, std::nullopt})->empty());
}

}  // namespace
}  // namespace kc::server::test
