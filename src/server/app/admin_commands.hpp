#pragma once
// The operator's commands beside `serve`: users and their passwords, chats and
// their members, listings and backups, on the data folder or the shared
// database alike. cli.cpp registers them and hands the parsed one over.

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>

namespace CLI {
class App;
}

namespace kc::server {

class AdminCommands {
 public:
  // Registers the subcommands on `app`; `add_data` gives each of them the
  // --data and --database options.
  AdminCommands(CLI::App& app, const std::function<CLI::App*(CLI::App*)>& add_data);
  ~AdminCommands();
  AdminCommands(const AdminCommands&) = delete;
  AdminCommands& operator=(const AdminCommands&) = delete;

  // Whether one of them was on the command line.
  bool parsed() const;
  // Runs that one on the data folder `dir`, or on `database` when it is not
  // empty. 0; 1 with one line on `err`; 2 for arguments it cannot take.
  int run(const std::filesystem::path& dir, const std::string& database, std::istream& in, std::ostream& out,
          std::ostream& err) const;

  struct Args;

 private:
  std::unique_ptr<Args> args_;
};

}  // namespace kc::server
