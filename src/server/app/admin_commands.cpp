/*
 * Registers the operator's subcommands on the command line, then carries out the one that was
 * parsed. Registration binds options to the fields of one shared Args, so parsing fills it and the
 * code afterwards reads it; parsed() and run() mean something only once the app has parsed. run()
 * first looks for argument mistakes, then handles a backup by itself, and for the other commands
 * opens the store and passes it to a small function per task. Those functions print their result
 * on `out` and return 0, or hand a Failure to report() and return 1.
 */
#include "server/app/admin_commands.hpp"

#include <CLI/CLI.hpp>

#include <iostream>
#include <optional>
#include <vector>

#include "server/app/backup.hpp"
#include "server/app/instance.hpp"
#include "server/app/password_prompt.hpp"
#include "server/auth/auth.hpp"
#include "server/auth/passwords.hpp"
#include "server/store/sqlite_store.hpp"
#include "util/json.hpp"
#include "util/unicode.hpp"

namespace kc::server {

// What the command line names, for whichever of the commands was given.
struct AdminCommands::Args {
  // One target for the NAME of six commands, so it means the new user, the existing user or the
  // group member depending on which command was parsed.
  std::string username;
  std::string first_name;
  std::string last_name;
  bool random_password = false;
  bool direct = false;
  std::string group_title;
  // With --direct this must hold exactly two names; with --group the first one becomes the owner.
  std::vector<std::string> names;
  // Kept beside group_title because the string alone cannot tell a missing --group from one given
  // with an empty title.
  CLI::Option* group_option = nullptr;
  bool allow_duplicate_title = false;
  // Shared by list-users and list-chats.
  bool json = false;
  std::string chat_id;
  std::string title;
  std::string file;

  // The commands as add_data returned them. The CLI app owns them, so it must outlive the use of
  // parsed() and run(). They are null until the constructor has registered the commands.
  CLI::App* add_user = nullptr;
  CLI::App* set_password = nullptr;
  CLI::App* add_chat = nullptr;
  CLI::App* list_users = nullptr;
  CLI::App* list_chats = nullptr;
  CLI::App* disable_user = nullptr;
  CLI::App* enable_user = nullptr;
  CLI::App* add_member = nullptr;
  CLI::App* remove_member = nullptr;
  CLI::App* rename_chat = nullptr;
  CLI::App* backup = nullptr;
};

namespace {

using Args = AdminCommands::Args;

// Differs from the 1 of report(), so a script can tell a wrongly written command from one that
// failed.
constexpr int EXIT_USAGE = 2;
constexpr const char* DUPLICATE_TITLE_HELP =
    "add the group even when another has the same title (compared without surrounding blanks)";

// Returns the exit status so that a caller can print and leave in one statement.
int report(std::ostream& err, const Failure& failure) {
  err << "kalumbatiro-server: " << failure.message << "\n";
  return 1;
}

int usage(std::ostream& err, const std::string& message) {
  err << "kalumbatiro-server: " << message << "\n";
  return EXIT_USAGE;
}

// One field of a tab-separated row: tabs, line breaks and other control
// characters become spaces, so that every item stays one row.
std::string field(std::string_view text) {
  std::string clean(text);
  for (char& c : clean) {
    // Plain char may be signed: the UTF-8 byte 0xC3 would then be -61, below 0x20, and letters
    // beyond ASCII would turn into blanks. As unsigned it is 195 and stays, while a tab (9)
    // becomes a space.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) c = ' ';
  }
  return clean;
}

// Indents by two and leaves non-ASCII text unescaped. The replace handler puts U+FFFD in place of
// invalid UTF-8; the default handler would throw and lose the whole listing over one bad name.
void print_json(std::ostream& out, const nlohmann::ordered_json& value) {
  out << value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << "\n";
}

// The options keep references into `a` and write through them during parsing, so `a` must stay at
// the same address until then.
void add_user_commands(CLI::App& app, Args& a, const std::function<CLI::App*(CLI::App*)>& add_data) {
  a.add_user = add_data(app.add_subcommand(
      "add-user", "add a user; the password is typed twice on a terminal, else the first line of standard input"));
  a.add_user->add_option("NAME", a.username, "user name: 1 to 64 of A-Z a-z 0-9 _ . -")->required();
  a.add_user->add_option("--first-name", a.first_name, "first name");
  a.add_user->add_option("--last-name", a.last_name, "last name");
  a.add_user->add_flag("--random-password", a.random_password,
                       "make up a strong password and print it on a second line, after the id");
  a.set_password = add_data(app.add_subcommand(
      "set-password", "set a new password (typed twice on a terminal, else the first line of standard input); "
                      "ends every login of the user"));
  a.set_password->add_option("NAME", a.username, "user name")->required();
  a.set_password->add_flag("--random-password", a.random_password,
                           "make up a strong password and print it instead of the confirmation");
  a.disable_user = add_data(app.add_subcommand(
      "disable-user", "turn a user off: every login ends at once and no new one is let in"));
  a.disable_user->add_option("NAME", a.username, "user name")->required();
  a.enable_user = add_data(app.add_subcommand("enable-user", "let a disabled user log in again"));
  a.enable_user->add_option("NAME", a.username, "user name")->required();
  a.list_users = add_data(app.add_subcommand(
      "list-users", "print every user by name: id, name, first name, last name, enabled or disabled (tab-separated)"));
  a.list_users->add_flag("--json", a.json, "a JSON array of objects instead");
}

void add_chat_commands(CLI::App& app, Args& a, const std::function<CLI::App*(CLI::App*)>& add_data) {
  a.add_chat = add_data(
      app.add_subcommand("add-chat", "add a direct chat (--direct A B) or a group (--group TITLE OWNER ...)"));
  auto* direct_opt = a.add_chat->add_flag("--direct", a.direct, "a direct chat of the two users named");
  a.group_option = a.add_chat->add_option("--group", a.group_title, "a group with this title; the first user owns it");
  // Giving both is refused by the parser itself; giving neither passes here and is caught in
  // usage_problem().
  direct_opt->excludes(a.group_option);
  a.add_chat->add_flag("--allow-duplicate-title", a.allow_duplicate_title, DUPLICATE_TITLE_HELP);
  // Takes the words the options leave over: `--group Team ann bob` sets the title to Team and the
  // names to ann and bob.
  a.add_chat->add_option("NAMES", a.names, "user names")->required();
  a.list_chats = add_data(app.add_subcommand(
      "list-chats", "print every chat by id: id, kind, title, member names joined by commas (tab-separated)"));
  a.list_chats->add_flag("--json", a.json, "a JSON array of objects instead");
  a.add_member = add_data(app.add_subcommand("add-member", "add a user to a group"));
  a.add_member->add_option("CHAT_ID", a.chat_id, "the group's id (see list-chats)")->required();
  a.add_member->add_option("NAME", a.username, "user name")->required();
  a.remove_member = add_data(
      app.add_subcommand("remove-member", "take a user out of a group; they lose its history and events at once"));
  a.remove_member->add_option("CHAT_ID", a.chat_id, "the group's id (see list-chats)")->required();
  a.remove_member->add_option("NAME", a.username, "user name")->required();
  a.rename_chat = add_data(app.add_subcommand("rename-chat", "give a group a new title"));
  a.rename_chat->add_option("CHAT_ID", a.chat_id, "the group's id (see list-chats)")->required();
  a.rename_chat->add_option("TITLE", a.title, "the new title")->required();
  a.rename_chat->add_flag("--allow-duplicate-title", a.allow_duplicate_title, DUPLICATE_TITLE_HELP);
  a.backup = add_data(app.add_subcommand(
      "backup", "copy the data folder's database into a new file while the server runs; "
                "for PostgreSQL use pg_dump"));
  a.backup->add_option("FILE", a.file, "the copy to write; an existing file is not overwritten")->required();
}

// ---- users ----

Result<std::string> new_password(const Args& a, std::istream& in, std::ostream& err) {
  // Comes first so that neither the terminal nor `in` is touched when no password has to be
  // entered.
  if (a.random_password) return random_password();
  // Only the process's own standard input can be a terminal to prompt on.
  if (&in == &std::cin && standard_input_is_terminal()) return ask_new_password(in, err, a.username);
  return read_password_line(in);
}

// add-user, or set-password when `adding` is false.
int run_user_command(Store& store, const Args& a, bool adding, std::istream& in, std::ostream& out,
                     std::ostream& err) {
  // The password is obtained, checked and hashed before the first store call, so a refused
  // password or a failed hash changes no user.
  auto password = new_password(a, in, err);
  if (!password) return report(err, password.error());
  // Applies to a password from any of the three sources, the random one included.
  if (auto ok = check_new_password(*password); !ok) return report(err, ok.error());
  PasswordHasher hasher(PasswordCost::interactive(), 1);
  auto hash = hasher.hash(*password);
  if (!hash) return report(err, hash.error());
  if (!adding) {
    if (auto done = store.users().set_password_hash(a.username, *hash); !done) return report(err, done.error());
    // Printed after the store took the hash, so a password that was not set never reaches the
    // operator. It stands alone on its line, ready for a script to read.
    if (a.random_password) {
      out << *password << "\n";
    } else {
      out << "password of " << a.username << " set; its logins ended\n";
    }
    return 0;
  }
  auto user = store.users().add_user(NewUser{a.username, a.first_name, a.last_name, *hash});
  if (!user) {
    // Reworded to name the user; other failures keep the store's own message.
    if (user.error().fault == Fault::Exists) {
      return report(err, fail(Fault::Exists, "user " + a.username + " already exists"));
    }
    return report(err, user.error());
  }
  // The id is the first line in both cases, so a reader of the output finds it in the same place
  // with or without --random-password.
  out << user->id << "\n";
  if (a.random_password) out << *password << "\n";
  return 0;
}

// The outcome has two layers: a failed Result is an error, while a false inside it means the user
// was in that state already. The latter still counts as success and changes just the wording, so
// repeating the command is harmless to a script.
int run_set_disabled(Store& store, const Args& a, bool disabled, std::ostream& out, std::ostream& err) {
  auto changed = store.users().set_disabled(a.username, disabled);
  if (!changed) return report(err, changed.error());
  if (disabled) {
    out << "user " << a.username << (*changed ? " disabled" : " was disabled already") << "; its logins ended\n";
  } else {
    out << "user " << a.username << (*changed ? " enabled" : " was enabled already") << "\n";
  }
  return 0;
}

int run_list_users(Store& store, bool json, std::ostream& out, std::ostream& err) {
  auto users = store.users().list_users();
  if (!users) return report(err, users.error());
  if (json) {
    // Starts as an array so that an empty list prints as [] and not as null.
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const UserEntry& entry : *users) {
      // The ordered type keeps the keys in the order written here; plain nlohmann::json would sort
      // them by name.
      list.push_back(nlohmann::ordered_json{{"id", entry.user.id},
                          {"username", entry.user.username},
                          {"first_name", entry.user.first_name},
                          {"last_name", entry.user.last_name},
                          {"disabled", entry.disabled}});
    }
    print_json(out, list);
    return 0;
  }
  for (const UserEntry& entry : *users) {
    // First and last names go through field() because usage_problem() checks the form of the user
    // name but not of these two.
    out << entry.user.id << '\t' << entry.user.username << '\t' << field(entry.user.first_name) << '\t'
        << field(entry.user.last_name) << '\t' << (entry.disabled ? "disabled" : "enabled") << '\n';
  }
  return 0;
}

// ---- chats ----

// Fails when another group than `except_id` has `title` once both are trimmed
// as the server trims titles.
Status refuse_taken_title(Records& db, const std::string& title, std::string_view except_id) {
  // `title` must come already trimmed, since only the stored side is trimmed below. The comparison
  // is exact: a stored " Team " clashes with "Team", but "team" does not.
  auto chats = db.chats().list_chats();
  if (!chats) return chats.error();
  for (const ChatEntry& entry : *chats) {
    // Direct chats do not take up titles. Skipping `except_id` lets a group be renamed to the
    // title it already has; add-chat passes an empty id because its group does not exist yet.
    if (entry.chat.type != "group" || entry.chat.id == except_id) continue;
    if (trim_unicode(entry.chat.title.value_or("")) == title) {
      return fail(Fault::Exists, "a group titled \"" + title + "\" exists already (chat " + entry.chat.id +
                                     "); give --allow-duplicate-title to have two");
    }
  }
  return Status{};
}

int run_add_chat(Store& store, const Args& a, std::ostream& out, std::ostream& err) {
  // Carries the new chat out of the transaction, whose callback can return nothing but a Status.
  // It is read only after `done` has been found good, which implies that the callback reached its
  // end and filled it.
  std::optional<Chat> added;
  // The check and the write in one transaction: two commands at once cannot both pass it.
  Status done = store.atomically([&](Records& db) -> Status {
    ChatStore& chats = db.chats();
    // Trimmed once, so the title that is compared is the very one that is stored.
    const std::string title = trim_unicode(a.group_title);
    if (!a.direct && !a.allow_duplicate_title) {
      if (Status free = refuse_taken_title(db, title, {}); !free) return free;
    }
    // Indexing two names relies on usage_problem(), which has refused --direct with any other
    // number.
    auto chat = a.direct ? chats.add_direct_chat(a.names[0], a.names[1]) : chats.add_group_chat(title, a.names);
    if (!chat) return chat.error();
    added = *chat;
    return Status{};
  });
  if (!done) return report(err, done.error());
  out << added->id << "\n";
  return 0;
}

int run_rename_chat(Store& store, const Args& a, std::ostream& out, std::ostream& err) {
  const std::string title = trim_unicode(a.title);
  Status done = store.atomically([&](Records& db) -> Status {
    if (!a.allow_duplicate_title) {
      // The chat's own id is the exception: renaming "Team" to "Team " trims to the same title and
      // is not refused on its own account.
      if (Status free = refuse_taken_title(db, title, a.chat_id); !free) return free;
    }
    return db.chats().rename_chat(a.chat_id, title);
  });
  if (!done) return report(err, done.error());
  // Shows the trimmed title, which may differ from what was typed.
  out << "chat " << a.chat_id << " renamed to \"" << title << "\"\n";
  return 0;
}

int run_member_change(Store& store, const Args& a, bool adding, std::ostream& out, std::ostream& err) {
  ChatStore& chats = store.chats();
  // A single store call with no check of its own before it, so unlike add-chat it opens no
  // transaction here.
  Status done = adding ? chats.add_member(a.chat_id, a.username) : chats.remove_member(a.chat_id, a.username);
  if (!done) return report(err, done.error());
  out << a.username << (adding ? " added to chat " : " removed from chat ") << a.chat_id << "\n";
  return 0;
}

int run_list_chats(Store& store, bool json, std::ostream& out, std::ostream& err) {
  auto chats = store.chats().list_chats();
  if (!chats) return report(err, chats.error());
  if (json) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const ChatEntry& entry : *chats) {
      // A chat without a title gets an empty string in both forms of output, so the key and the
      // column are there for every chat.
      list.push_back(nlohmann::ordered_json{{"id", entry.chat.id},
                          {"kind", entry.chat.type},
                          {"title", entry.chat.title.value_or("")},
                          {"members", entry.member_names}});
    }
    print_json(out, list);
    return 0;
  }
  for (const ChatEntry& entry : *chats) {
    std::string members;
    // The comma goes before every name but the first: ann and bob become "ann,bob", and no members
    // give an empty column.
    for (const std::string& name : entry.member_names) members += (members.empty() ? "" : ",") + name;
    out << entry.chat.id << '\t' << entry.chat.type << '\t' << field(entry.chat.title.value_or("")) << '\t' << members
        << '\n';
  }
  return 0;
}

int run_backup(const std::filesystem::path& dir, const std::string& database, const std::string& file,
               std::ostream& out, std::ostream& err) {
  // A non-empty `database` means the shared database is in use, where there is no file in the data
  // folder to copy.
  if (!database.empty()) {
    return report(err, fail(Fault::Invalid, "backup copies a data folder's database; back up PostgreSQL with "
                                            "pg_dump"));
  }
  const std::filesystem::path source = database_path(dir);
  // The source is not changed or created by this command, and a failed copy is reported with the
  // message that back_up_database() built.
  auto size = back_up_database(source, file);
  if (!size) return report(err, size.error());
  out << "backup of " << source.string() << " written to " << file << " (" << *size << " bytes)\n";
  return 0;
}

// What the arguments break before anything is opened, if anything.
std::optional<std::string> usage_problem(const Args& a) {
  // Each test asks first whether its command was parsed, because the fields are shared or empty
  // otherwise. The form of a name is tested just where a user is created; the other commands pass
  // theirs on to the store.
  if (a.add_user->parsed() && !valid_username(a.username)) {
    return "bad user name \"" + a.username + "\": use 1 to 64 of A-Z a-z 0-9 _ . -";
  }
  if (a.add_chat->parsed()) {
    // Order matters for the message: `add-chat ann bob` is told to choose a kind, while `--group "
    // " ann` gets past this line and is told that the title is empty.
    if (!a.direct && a.group_option->empty()) return "give either --direct or --group";
    // run_add_chat() reads names[0] and names[1] unchecked, so a single name let through here
    // would be read past the end of the vector.
    if (a.direct && a.names.size() != 2) return "--direct takes exactly two user names";
    if (!a.direct && trim_unicode(a.group_title).empty()) return "the group title is empty";
  }
  if (a.rename_chat->parsed() && trim_unicode(a.title).empty()) return "the group title is empty";
  return std::nullopt;
}

}  // namespace

// Args lives on the heap, so the addresses bound to the options stay valid for the life of this
// object.
AdminCommands::AdminCommands(CLI::App& app, const std::function<CLI::App*(CLI::App*)>& add_data)
    : args_(std::make_unique<Args>()) {
  add_user_commands(app, *args_, add_data);
  add_chat_commands(app, *args_, add_data);
}

// Defined here and not in the header, where Args is incomplete and the unique_ptr could not delete
// it.
AdminCommands::~AdminCommands() = default;

bool AdminCommands::parsed() const {
  const Args& a = *args_;
  // A new command has to be added to this list as well as to run(); left out, it would count as
  // not given.
  for (const CLI::App* command : {a.add_user, a.set_password, a.add_chat, a.list_users, a.list_chats, a.disable_user,
                                  a.enable_user, a.add_member, a.remove_member, a.rename_chat, a.backup}) {
    if (command->parsed()) return true;
  }
  return false;
}

int AdminCommands::run(const std::filesystem::path& dir, const std::string& database, std::istream& in,
                       std::ostream& out, std::ostream& err) const {
  const Args& a = *args_;
  if (auto problem = usage_problem(a)) return usage(err, *problem);
  // Before the store is opened: a copy never creates the database it copies.
  if (a.backup->parsed()) return run_backup(dir, database, a.file, out, err);
  // Holds the store until run() returns; the reference below must not outlive it.
  auto opened = open_store(dir, database);
  if (!opened) return report(err, opened.error());
  // The first star opens the Result, the second follows the pointer inside it.
  Store& store = **opened;
  // Commands that differ in one step share a function, and the flag passed along tells which of
  // the two was given.
  if (a.add_user->parsed() || a.set_password->parsed()) {
    return run_user_command(store, a, a.add_user->parsed(), in, out, err);
  }
  if (a.disable_user->parsed() || a.enable_user->parsed()) {
    return run_set_disabled(store, a, a.disable_user->parsed(), out, err);
  }
  if (a.list_users->parsed()) return run_list_users(store, a.json, out, err);
  if (a.add_chat->parsed()) return run_add_chat(store, a, out, err);
  if (a.list_chats->parsed()) return run_list_chats(store, a.json, out, err);
  if (a.add_member->parsed() || a.remove_member->parsed()) {
    return run_member_change(store, a, a.add_member->parsed(), out, err);
  }
  if (a.rename_chat->parsed()) return run_rename_chat(store, a, out, err);
  // Reached only when none of the commands was parsed, since the tests above cover them all; a
  // caller that asks parsed() first does not get here.
  return EXIT_USAGE;
}

}  // namespace kc::server
