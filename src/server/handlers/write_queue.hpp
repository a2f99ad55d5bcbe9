#pragma once
// The one write queue. Writes waiting together form a group that runs in one
// transaction, each write a step of its own; answers are given and events
// announced only once the group has committed, in commit order. No sockets here:
// the network side hands a write in and awaits its answer.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server/core/metrics.hpp"
#include "server/handlers/answers.hpp"
#include "protocol/events.hpp"
#include "server/hub/hub.hpp"
#include "server/store/store.hpp"
#include "util/json.hpp"

namespace kc::server {

inline constexpr std::size_t WRITE_GROUP_LIMIT = 128;

class WriteQueue {
 public:
  // One write inside a group's transaction: its answer, and its events added to the list.
  using Handler = std::function<ApiResponse(Transaction&, const ApiRequest&, Announcements&)>;
  using Answer = std::function<void(ApiResponse)>;

  // At most `group_limit` writes share one transaction. Each group's duration
  // and the messages sent are counted in `metrics`, when given.
  WriteQueue(Store& store, EventHub& hub, Handler handler, std::size_t group_limit = WRITE_GROUP_LIMIT,
             Metrics* metrics = nullptr);
  // Answers every write still waiting, then ends the queue's thread.
  ~WriteQueue();
  WriteQueue(const WriteQueue&) = delete;
  WriteQueue& operator=(const WriteQueue&) = delete;

  // Runs the write at once on the calling thread when no group runs or waits
  // and the database's write lock is free: no hand-over to another thread.
  // Nothing, and nothing done, otherwise; the caller then submits it.
  std::optional<ApiResponse> try_now(const ApiRequest& request);
  // Queues the write for the next group; `answer` is called on the queue's
  // thread. The request must live until then.
  void submit(const ApiRequest& request, Answer answer);
  // Runs the writes as one group on the calling thread once no other group
  // runs. When the transaction as a whole is lost, every write answers 503 and
  // announces nothing.
  std::vector<ApiResponse> run_group(const std::vector<const ApiRequest*>& requests);
  // Returns once no write waits and no group runs: every answer has been given.
  void drain();

 private:
  struct Waiting {
    const ApiRequest* request;
    Answer answer;
  };

  // Nothing when `wait_for_lock` is false and the lock is taken.
  std::optional<std::vector<ApiResponse>> run(const std::vector<const ApiRequest*>& requests, bool wait_for_lock);
  void finish_turn();
  void serve_waiting();

  Store& store_;
  EventHub& hub_;
  Handler handler_;
  const std::size_t group_limit_;
  Metrics* metrics_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Waiting> waiting_;
  bool running_ = false;  // a group runs, on whichever thread
  std::size_t turn_waiters_ = 0;  // callers of run_group and drain waiting for the end of a turn
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace kc::server
