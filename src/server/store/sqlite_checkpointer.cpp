#include "server/store/sqlite_checkpointer.hpp"

#include <sqlite3.h>

#include "server/store/sqlite_store.hpp"

namespace kc::server::sqlite {

Checkpointer::Checkpointer(const std::filesystem::path& file, int busy_timeout_ms)
    : db_(file.string(), SQLite::OPEN_READWRITE, busy_timeout_ms) {
  // A connection finds the log on its first read; until then a checkpoint does nothing.
  configure_connection(db_);
  db_.exec("SELECT count(*) FROM sqlite_master");
  thread_ = std::thread([this] { run(); });
}

Checkpointer::~Checkpointer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void Checkpointer::request() {
  {
    std::lock_guard lock(mutex_);
    requested_ = true;
  }
  wake_.notify_one();
}

void Checkpointer::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return requested_ || stopping_; });
    if (stopping_) return;
    requested_ = false;
    lock.unlock();
    // Passive: copies what is committed without holding up writers or
    // readers. Busy only while another checkpoint runs; the next request retries.
    sqlite3_wal_checkpoint_v2(db_.getHandle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    lock.lock();
  }
}

// The log starts over only when a write begins with all of it copied, so the
// request counts new pages rather than asking after every commit.
void on_log_grown(sqlite3* db, int pages, int& pages_at_request, Checkpointer& checkpointer) {
  if (pages < pages_at_request) pages_at_request = 0;  // the log started over
  if (pages >= LOG_PAGE_LIMIT) {
    // Copies the rest and lets the next write start the log over.
    sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  } else if (pages - pages_at_request >= CHECKPOINT_PAGES) {
    pages_at_request = pages;
    checkpointer.request();
  }
}

}  // namespace kc::server::sqlite
