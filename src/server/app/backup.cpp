#include "server/app/backup.hpp"

#include <SQLiteCpp/Backup.h>
#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kc::server {
namespace {

namespace fs = std::filesystem;

// As long as the server's own connections wait for the write lock.
constexpr int BUSY_TIMEOUT_MS = 5000;

// The copy and whatever SQLite put beside it.
void remove_copy(const fs::path& copy) {
  std::error_code ignored;
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) fs::remove(copy.string() + suffix, ignored);
}

// PRAGMA quick_check's findings, one line; "ok" for a sound file.
// A file too damaged to be read at all says so as its one finding.
std::string quick_check(const fs::path& file) {
  std::string findings;
  try {
    SQLite::Database db(file.string(), SQLite::OPEN_READONLY);
    SQLite::Statement check(db, "PRAGMA quick_check");
    while (check.executeStep()) {
      if (!findings.empty()) findings += "; ";
      findings += check.getColumn(0).getString();
    }
  } catch (const SQLite::Exception& e) {
    findings = e.what();
  }
  for (char& c : findings) {
    if (c == '\n') c = ' ';
  }
  return findings;
}

Status copy_pages(const fs::path& database, const fs::path& copy) {
  // Read-write without create: a read-only connection cannot always join a
  // write-ahead log; nothing is written through it.
  SQLite::Database source(database.string(), SQLite::OPEN_READWRITE, BUSY_TIMEOUT_MS);
  SQLite::Database target(copy.string(), SQLite::OPEN_READWRITE, BUSY_TIMEOUT_MS);
  {
    // Every page in one step, under one read snapshot of the source: the
    // server's writers go on meanwhile (they append to the log).
    SQLite::Backup backup(target, source);
    const int result = backup.executeStep(-1);
    if (result != SQLITE_DONE) {
      return fail(Fault::Unavailable, "backup: " + database.string() + " stayed locked; try again");
    }
  }
  // The copy came with the source's journal mode: it is made to stand alone.
  target.exec("PRAGMA journal_mode = DELETE");
  return Status{};
}

}  // namespace

Result<std::uintmax_t> back_up_database(const fs::path& database, const fs::path& copy) {
  std::error_code ec;
  if (!fs::is_regular_file(database, ec)) return fail(Fault::NotFound, "backup: no database at " + database.string());
  if (fs::exists(fs::symlink_status(copy, ec))) {
    return fail(Fault::Exists, "backup: " + copy.string() + " exists already; it is not overwritten");
  }
  // Created here, exclusively and owner-only, before SQLite opens it: no race
  // with another file of that name, and no moment when others may read it.
  const int fd = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0) {
    const int error = errno;
    if (error == EEXIST) return fail(Fault::Exists, "backup: " + copy.string() + " exists already; it is not overwritten");
    return fail(Fault::Unavailable, "backup: cannot create " + copy.string() + ": " + std::strerror(error));
  }
  const bool private_mode = ::fchmod(fd, S_IRUSR | S_IWUSR) == 0;
  ::close(fd);
  if (!private_mode) {
    remove_copy(copy);
    return fail(Fault::Unavailable, "backup: cannot make " + copy.string() + " owner-only");
  }
  try {
    if (Status copied = copy_pages(database, copy); !copied) {
      remove_copy(copy);
      return copied.error();
    }
    if (std::string findings = quick_check(copy); findings != "ok") {
      remove_copy(copy);
      return fail(Fault::Unavailable, "backup: the copy " + copy.string() + " failed its check (" + findings +
                                          "); it was deleted");
    }
  } catch (const SQLite::Exception& e) {
    remove_copy(copy);
    return fail(Fault::Unavailable, "backup of " + database.string() + " into " + copy.string() + " failed: " +
                                        e.what() + "; nothing was kept");
  }
  const std::uintmax_t size = fs::file_size(copy, ec);
  if (ec) {
    remove_copy(copy);
    return fail(Fault::Unavailable, "backup: cannot read the size of " + copy.string() + ": " + ec.message());
  }
  return size;
}

}  // namespace kc::server
