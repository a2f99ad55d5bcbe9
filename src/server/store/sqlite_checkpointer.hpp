#pragma once
// Copies the write-ahead log into the database file on a thread and connection
// of its own. A checkpoint waits for the disk twice; done by the writer after
// its commit, as SQLite does by default, every write queued behind it waits too.

#include <SQLiteCpp/SQLiteCpp.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

struct sqlite3;

namespace kc::server::sqlite {

class Checkpointer {
 public:
  Checkpointer(const std::filesystem::path& file, int busy_timeout_ms);
  ~Checkpointer();
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;

  // Asks for one copy; requests made while one runs are served by one more.
  void request();

 private:
  void run();

  SQLite::Database db_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool requested_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

// Called by SQLite on the writer's thread after each commit, with the log's
// size: asks `checkpointer` for a copy every CHECKPOINT_PAGES new pages, and
// past LOG_PAGE_LIMIT copies the rest itself. `pages_at_request` belongs to the
// writer.
void on_log_grown(sqlite3* db, int pages, int& pages_at_request, Checkpointer& checkpointer);

}  // namespace kc::server::sqlite
