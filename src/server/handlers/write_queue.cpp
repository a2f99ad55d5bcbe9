#include "server/handlers/write_queue.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "server/handlers/routes.hpp"

namespace kc::server {

WriteQueue::WriteQueue(Store& store, EventHub& hub, Handler handler, std::size_t group_limit, Metrics* metrics)
    : store_(store),
      hub_(hub),
      handler_(std::move(handler)),
      group_limit_(std::max<std::size_t>(1, group_limit)),
      metrics_(metrics) {
  thread_ = std::thread([this] { serve_waiting(); });
}

WriteQueue::~WriteQueue() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

std::optional<ApiResponse> WriteQueue::try_now(const ApiRequest& request) {
  {
    std::lock_guard lock(mutex_);
    if (running_ || !waiting_.empty()) return std::nullopt;
    running_ = true;
  }
  std::optional<std::vector<ApiResponse>> answers = run({&request}, false);
  finish_turn();
  if (!answers) return std::nullopt;
  return std::move(answers->front());
}

void WriteQueue::submit(const ApiRequest& request, Answer answer) {
  {
    std::lock_guard lock(mutex_);
    waiting_.push_back(Waiting{&request, std::move(answer)});
  }
  changed_.notify_all();
}

std::vector<ApiResponse> WriteQueue::run_group(const std::vector<const ApiRequest*>& requests) {
  {
    std::unique_lock lock(mutex_);
    ++turn_waiters_;
    changed_.wait(lock, [this] { return !running_; });
    --turn_waiters_;
    running_ = true;
  }
  std::vector<ApiResponse> answers = *run(requests, true);
  finish_turn();
  return answers;
}

void WriteQueue::drain() {
  std::unique_lock lock(mutex_);
  ++turn_waiters_;
  changed_.wait(lock, [this] { return !running_ && waiting_.empty(); });
  --turn_waiters_;
}

// Wakes only a thread that has something to do now: after a lone write with
// nothing queued, waking the queue's thread for nothing cost a futex call and a
// context switch on every post.
void WriteQueue::finish_turn() {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    running_ = false;
    wake = !waiting_.empty() || turn_waiters_ > 0 || stopping_;
  }
  if (wake) changed_.notify_all();
}

// The queue's thread: one group after another, while writes wait.
void WriteQueue::serve_waiting() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return (!running_ && !waiting_.empty()) || (stopping_ && waiting_.empty()); });
    if (waiting_.empty()) return;
    running_ = true;
    const std::size_t take = std::min(waiting_.size(), group_limit_);
    std::vector<Waiting> group(std::make_move_iterator(waiting_.begin()),
                               std::make_move_iterator(waiting_.begin() + static_cast<std::ptrdiff_t>(take)));
    waiting_.erase(waiting_.begin(), waiting_.begin() + static_cast<std::ptrdiff_t>(take));
    lock.unlock();
    std::vector<const ApiRequest*> requests;
    for (const Waiting& w : group) requests.push_back(w.request);
    std::vector<ApiResponse> answers = *run(requests, true);
    for (std::size_t i = 0; i < group.size(); ++i) group[i].answer(std::move(answers[i]));
    lock.lock();
    running_ = false;
    changed_.notify_all();  // a caller of run_group may be waiting its turn
  }
}

std::optional<std::vector<ApiResponse>> WriteQueue::run(const std::vector<const ApiRequest*>& requests,
                                                        bool wait_for_lock) {
  auto begun = wait_for_lock ? std::optional(store_.begin()) : store_.begin_if_free();
  if (!begun) return std::nullopt;
  const auto began = std::chrono::steady_clock::now();
  std::vector<ApiResponse> answers;
  Announcements events;
  Status committed = begun->ok() ? Status{} : Status(begun->error());
  if (committed) {
    // Even a lone write runs this way: its token check then reads through the
    // writer's warm cache instead of the reader's, which the last write made stale.
    std::unique_ptr<Transaction> transaction = std::move(**begun);
    for (const ApiRequest* request : requests) answers.push_back(handler_(*transaction, *request, events));
    // Events that cannot go out with the transaction must not let it commit:
    // a write its readers never hear of looks lost to them.
    Result<bool> carried = hub_.send_with(*transaction, events);
    if (!carried) {
      committed = carried.error();
    } else {
      committed = transaction->commit();
      if (*carried) events.clear();
      if (committed && metrics_) metrics_->commit_took(std::chrono::steady_clock::now() - began);
    }
  }
  if (!committed) {
    // Nothing of the group is kept: what looked done is not.
    const ApiResponse lost = from_failure(fail(Fault::Unavailable, ""), chat_not_found);
    answers.resize(requests.size(), lost);
    for (ApiResponse& answer : answers) {
      if (answer.status < 300) answer = lost;
    }
    return answers;
  }
  if (metrics_) {
    for (std::size_t i = 0; i < requests.size(); ++i) {
      const RouteMatch match = find_route(requests[i]->method, requests[i]->target);
      if (answers[i].status < 300 && match.route && match.route->endpoint == Endpoint::Send) {
        metrics_->add(Count::MessagesSent);
      }
    }
  }
  // Still this group's turn: events go out in commit order.
  for (const Announcement& announcement : events) hub_.announce(announcement);
  return answers;
}

}  // namespace kc::server
