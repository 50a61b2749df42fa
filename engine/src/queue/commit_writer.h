#pragma once

// The queue's single writer thread (group commit); internal to the queue module.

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

  // Throws when the writer has stopped.
  void submit(Apply apply, Done done, Durability durability = Durability::Full);
  // submit() and wait; rethrows the operation's error.
  void run(Apply apply, Durability durability = Durability::Full);

 private:
  struct Op {
    Apply apply;
    Done done;
    Durability durability = Durability::Full;
  };

  struct Group;
  // How one try at a group's transaction ended.
  enum class Attempt { Committed, Redo, Grow, Failed };

  void loop();
  void execute(std::vector<Op>& batch);
  bool choose_sync(Group& group);
  std::optional<CommitHints> commit(Group& group);
  Attempt attempt(Group& group, CommitHints& hints);
  Attempt apply(Group& group, WriteTxn::Impl& impl);
  Attempt end(Group& group, WriteTxn::Impl& impl, CommitHints& hints);
  void publish(const CommitHints& hints);
  void finish(Group& group);
  void grow_map();
  void set_meta_sync(bool full);

  StorageCore& core_;
  std::function<void(const CommitHints&)> on_commit_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Op> ops_;
  bool stopping_ = false;
  // Only the writer thread reads or changes it (with the environment's MDB_NOMETASYNC flag).
  bool meta_sync_ = true;
  std::thread thread_;
};

}  // namespace pelorin::queue
