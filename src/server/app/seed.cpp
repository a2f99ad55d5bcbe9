/*
 * Fills an empty store with demo users, chats and message history taken from a JSON file.
 * seed_demo refuses a store that already has users, parses the file and gets the passwords hashed,
 * then hands the result to seed_records inside one transaction. There the users are added first,
 * because the map from user name to id built on the way is how history steps find their senders
 * and readers. Each chat follows with its own history, step by step, and the first failure ends
 * the run and is returned to the caller.
 */
#include "server/app/seed.hpp"

#include <fstream>
#include <iterator>
#include <map>
#include <vector>

#include "server/auth/auth.hpp"
#include "util/json.hpp"

namespace kc::server {

// On Linux /proc/self/exe links to the running program, so the file is looked for beside it
// whatever the working directory is. Only when that link cannot be read does the working directory
// take its place.
std::filesystem::path default_demo_file() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  std::filesystem::path dir = ec ? std::filesystem::current_path(ec) : exe.parent_path();
  return dir / "kalumbatiro-server-demo.json";
}

namespace {

Failure bad_file(const std::filesystem::path& file, const std::string& what) {
  return fail(Fault::Invalid, "demo file " + file.string() + ": " + what);
}

std::string text_of(const Json& value, std::string_view key) { return json_string_or_empty(value, key); }

Failure already_seeded() {
  return fail(Fault::Exists, "the data directory already holds users; seed-demo only fills an empty one");
}

// The slow password hashes come first, outside the transaction, so that a
// running server is not kept waiting on the database meanwhile.
Result<std::vector<NewUser>> hashed_users(const Json& user_list, PasswordHasher& hasher,
                                          const std::filesystem::path& file) {
  std::vector<NewUser> new_users;
  for (const auto& entry : user_list) {
    // The hash stays empty until name and password have passed the checks below. The first bad
    // entry ends the whole load, before anything is written to the store.
    NewUser user{text_of(entry, "username"), text_of(entry, "first_name"), text_of(entry, "last_name"), {}};
    std::string password = text_of(entry, "password");
    if (!valid_username(user.username)) return bad_file(file, "bad user name \"" + user.username + "\"");
    if (auto ok = check_new_password(password); !ok) return bad_file(file, ok.error().message);
    auto hash = hasher.hash(password);
    if (!hash) return hash.error();
    user.password_hash = *hash;
    new_users.push_back(std::move(user));
  }
  return new_users;
}

// What one entry of "chats" asks to seed.
struct SeedContext {
  // The database, file and ids are held by reference, so a context must not outlive the
  // seed_records call that builds it.
  Records& db;
  const std::filesystem::path& file;
  const std::map<std::string, std::string>& ids;  // user name -> id
  // One instant shared by all chats, so that "minutes_ago" counts back from the same moment
  // everywhere.
  std::chrono::system_clock::time_point now;
};

// A well-formed "direct" wins when an entry has "group" too. A "direct" that is not exactly two
// strings is passed over, and the entry fails only if it has no "group" either.
Result<Chat> seed_chat(const SeedContext& seed, const Json& entry) {
  // The array and size tests must come before the indexing: reading past the end of a const JSON
  // array is undefined behaviour.
  if (const Json* direct = json_member(entry, "direct"); direct && direct->is_array() && direct->size() == 2 &&
                                                        (*direct)[0].is_string() && (*direct)[1].is_string()) {
    return seed.db.chats().add_direct_chat((*direct)[0].get<std::string>(), (*direct)[1].get<std::string>());
  }
  if (auto title = json_string_member(entry, "group")) {
    std::vector<std::string> names;
    if (const Json* members = json_member(entry, "members"); members && members->is_array()) {
      for (const auto& name : *members) {
        // Members that are not strings are skipped, and without a "members" array the chat is
        // added with an empty list of names.
        if (name.is_string()) names.push_back(name.get<std::string>());
      }
    }
    return seed.db.chats().add_group_chat(*title, names);
  }
  return bad_file(seed.file, "a chat needs \"direct\" with two names or \"group\" with \"members\"");
}

// One step of a chat's "history": a reader catching up, or a message, perhaps deleted.
Status seed_step(const SeedContext& seed, const Chat& chat, const Json& step) {
  // A step with "read" is handled as a reader catching up, and its other keys are ignored. The
  // order of steps matters: the mark is set after the messages before it are posted and before the
  // later ones.
  if (auto reader = json_string_member(step, "read")) {
    auto id = seed.ids.find(*reader);
    if (id == seed.ids.end()) return bad_file(seed.file, "unknown reader " + *reader);
    if (auto read = seed.db.messages().mark_read(chat.id, id->second); !read) return read.error();
    return Status{};
  }
  std::string from = text_of(step, "from");
  auto id = seed.ids.find(from);
  if (id == seed.ids.end()) return bad_file(seed.file, "unknown sender \"" + from + "\"");
  const Json* minutes = json_member(step, "minutes_ago");
  // A missing or non-integer value counts as 0, which is the moment of seeding. With now at 12:00,
  // a value of 90 dates the message 10:30.
  auto ago = std::chrono::minutes(minutes && minutes->is_number_integer() ? minutes->get<int>() : 0);
  const std::string at = rfc3339_utc(seed.now - ago);
  auto posted = seed.db.messages().post_message(chat.id, id->second, text_of(step, "text"), at);
  if (!posted) return posted.error();
  // The type is tested first because get<bool> throws on anything but a boolean. A value such as
  // "yes" therefore leaves the message in place.
  if (const Json* deleted = json_member(step, "deleted"); deleted && deleted->is_boolean() && deleted->get<bool>()) {
    // The message is posted first and then deleted in the sender's name, with its own posting time
    // as the time of deletion.
    auto removed = seed.db.messages().delete_message(posted->change.message.id, id->second, at);
    if (!removed) return removed.error();
  }
  return Status{};
}

Status seed_records(Records& db, const std::vector<NewUser>& new_users, const Json& chat_list,
                    const std::filesystem::path& file, std::chrono::system_clock::time_point now) {
  auto count = db.users().user_count();  // again, now that the database is locked for writing
  if (!count) return count.error();
  // Users may have been added since seed_demo looked, as hashing the passwords takes a while. This
  // second count is the one that decides.
  if (*count > 0) return already_seeded();
  std::map<std::string, std::string> ids;
  for (const NewUser& user : new_users) {
    auto created = db.users().add_user(user);
    if (!created) return created.error();
    // Keyed by the name as the file spells it, so a "from" or "read" must match it exactly, letter
    // case included.
    ids[user.username] = created->id;
  }
  const SeedContext seed{db, file, ids, now};
  for (const auto& entry : chat_list) {
    Result<Chat> chat = seed_chat(seed, entry);
    if (!chat) return chat.error();
    const Json* history = json_member(entry, "history");
    // A chat without a history array is still added; it just gets no messages here.
    if (!history || !history->is_array()) continue;
    for (const auto& step : *history) {
      if (Status done = seed_step(seed, *chat, step); !done) return done;
    }
  }
  return Status{};
}

}  // namespace

Status seed_demo(Store& store, PasswordHasher& hasher, const std::filesystem::path& file, WallClock clock) {
  // An early look that spares reading the file and hashing when the answer is already clear.
  auto users = store.users().user_count();
  if (!users) return users.error();
  if (*users > 0) return already_seeded();

  std::ifstream in(file, std::ios::binary);
  if (!in) return fail(Fault::NotFound, "cannot read demo file " + file.string());
  std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // With exceptions turned off, malformed text gives a discarded value instead of a throw, and the
  // next line turns that into a Failure.
  Json demo = Json::parse(content, nullptr, false);
  if (demo.is_discarded() || !demo.is_object()) return bad_file(file, "not a JSON object");
  const Json* user_list = json_member(demo, "users");
  const Json* chat_list = json_member(demo, "chats");
  if (!user_list || !user_list->is_array() || !chat_list || !chat_list->is_array()) {
    return bad_file(file, "needs the arrays \"users\" and \"chats\"");
  }
  auto new_users = hashed_users(*user_list, hasher, file);
  if (!new_users) return new_users.error();

  // Everything else is one transaction: a fault half-way leaves the data
  // directory as empty as it was, and seed-demo can simply be run again.
  const auto now = clock();
  return store.atomically(
      [&](Records& db) -> Status { return seed_records(db, *new_users, *chat_list, file, now); });
}

}  // namespace kc::server
