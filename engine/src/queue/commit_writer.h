#pragma once

// The queue's single writer thread (group commit); internal to the queue module.
//
// Callers learn of their commits on a second thread: waking a caller costs the kernel a wake-up
// each, and a group holds many callers, so the writer hands the whole group over at once and
// starts on the next transaction while they are woken.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "queue/storage.h"
#include "queue/write_txn.h"

namespace pelorin::queue {

struct StorageCore;

class CommitWriter {
 public:
  using Apply = std::function<void(WriteTxn&)>;
  using Done = std::function<void(std::exception_ptr)>;

  CommitWriter(StorageCore& core, std::function<void(const CommitHints&)> on_commit);
  // Commits what was handed over before, then stops.
  ~CommitWriter();
  CommitWriter(const CommitWriter&) = delete;
  CommitWriter& operator=(const CommitWriter&) = delete;

  // Throws when the writer has stopped. `done` runs on the completion thread, in commit order.
  void submit(Apply apply, Done done, Durability durability = Durability::Full);
  // submit() and wait; rethrows the operation's error. Not from the writer or completion thread.
  void run(Apply apply, Durability durability = Durability::Full);

 private:
  struct Op {
    Apply apply;
    Done done;
    Durability durability = Durability::Full;
  };

  struct Group;
  // A committed (or failed) group's callers and their outcomes.
  struct Finished {
    std::vector<Op> ops;
    std::vector<std::exception_ptr> errors;
  };
  // How one try at a group's transaction ended.
  enum class Attempt { Committed, Redo, Grow, Failed };

  void loop();
  void take_batch(std::unique_lock<std::mutex>& lock, std::vector<Op>& batch);
  void execute(std::vector<Op>& batch);
  bool choose_sync(Group& group);
  std::optional<CommitHints> commit(Group& group);
  Attempt attempt(Group& group, CommitHints& hints);
  Attempt apply(Group& group, WriteTxn::Impl& impl);
  Attempt end(Group& group, WriteTxn::Impl& impl, CommitHints& hints);
  void publish(const CommitHints& hints);
  void finish(Group& group);
  void complete_loop();
  void grow_map();
  void set_meta_sync(bool full);

  StorageCore& core_;
  std::function<void(const CommitHints&)> on_commit_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Op> ops_;
  std::size_t full_waiting_ = 0;  // operations in ops_ that need a full sync
  std::chrono::steady_clock::time_point last_full_{};
  bool stopping_ = false;
  // Only the writer thread reads or changes it (with the environment's MDB_NOMETASYNC flag).
  bool meta_sync_ = true;
  std::mutex completion_mutex_;
  std::condition_variable completion_wake_;
  std::deque<Finished> finished_;
  bool writer_done_ = false;
  // Last, so that everything they use exists before they start.
  std::thread thread_;
  std::thread completion_thread_;
};

}  // namespace pelorin::queue
