#include "queue/commit_writer.h"

#include <algorithm>
#include <future>

#include "common/log.h"
#include "common/log_text.h"
#include "queue/storage_core.h"

namespace pelorin::queue {
namespace {

// Operations committed together at most; bounds how long one transaction holds the writer.
constexpr std::size_t kMaxBatch = 1024;
// While messages keep arriving, workers' writes wait this long for the next enqueue and share
// its commit, rather than take a sync of their own that the enqueue would then wait behind.
constexpr auto kWorkerWriteLinger = std::chrono::milliseconds(1);
// ... when the last enqueue (or operator action) was taken at most this long ago.
constexpr auto kArrivalsRecent = std::chrono::milliseconds(10);
constexpr std::uint64_t kMaxGrowthStep = std::uint64_t{4} << 30;
constexpr std::uint64_t kMaxMapSize = std::uint64_t{1} << 40;

}  // namespace

CommitWriter::CommitWriter(StorageCore& core, std::function<void(const CommitHints&)> on_commit)
    : core_(core),
      on_commit_(std::move(on_commit)),
      thread_([this] { loop(); }),
      completion_thread_([this] { complete_loop(); }) {}

CommitWriter::~CommitWriter() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
  // A worker's last commit may still wait for its meta page; a clean stop keeps it.
  if (!meta_sync_) mdb_env_sync(core_.env, 1);
  {
    std::lock_guard lock(completion_mutex_);
    writer_done_ = true;
  }
  completion_wake_.notify_all();
  completion_thread_.join();
}

void CommitWriter::submit(Apply apply, Done done, Durability durability) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) throw Error("Queue is closed");
    ops_.push_back(Op{std::move(apply), std::move(done), durability});
    if (durability == Durability::Full) ++full_waiting_;
  }
  wake_.notify_one();
}

void CommitWriter::run(Apply apply, Durability durability) {
  auto self = std::this_thread::get_id();
  if (self == thread_.get_id() || self == completion_thread_.get_id()) {
    throw Error("Blocking queue operation called on the queue's writer thread");
  }
  std::promise<void> finished;
  auto result = finished.get_future();
  submit(
      std::move(apply),
      [&finished](std::exception_ptr error) {
        if (error) {
          finished.set_exception(error);
        } else {
          finished.set_value();
        }
      },
      durability);
  result.get();
}

void CommitWriter::loop() {
  std::vector<Op> batch;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || !ops_.empty(); });
      if (ops_.empty()) return;  // stopping, and everything handed over is done
      take_batch(lock, batch);
    }
    execute(batch);
    batch = {};  // its operations went to the completion thread
  }
}

// Moves the next batch out of ops_ (not empty), after the linger for worker-only writes.
void CommitWriter::take_batch(std::unique_lock<std::mutex>& lock, std::vector<Op>& batch) {
  auto now = std::chrono::steady_clock::now();
  if (full_waiting_ == 0 && now - last_full_ <= kArrivalsRecent) {
    wake_.wait_until(lock, now + kWorkerWriteLinger,
                     [&] { return stopping_ || full_waiting_ > 0 || ops_.size() >= kMaxBatch; });
  }
  auto n = std::min(ops_.size(), kMaxBatch);
  batch.assign(std::make_move_iterator(ops_.begin()), std::make_move_iterator(ops_.begin() + n));
  ops_.erase(ops_.begin(), ops_.begin() + n);
  auto full = static_cast<std::size_t>(std::count_if(
      batch.begin(), batch.end(), [](const Op& op) { return op.durability == Durability::Full; }));
  full_waiting_ -= full;
  if (full > 0) last_full_ = std::chrono::steady_clock::now();
}

// What became of each operation of a batch while the writer commits it.
struct CommitWriter::Group {
  explicit Group(std::vector<Op>& ops) : ops(ops), errors(ops.size()), live(ops.size(), 1) {}

  // Every operation still waiting for its commit fails with `error`.
  void fail(const std::exception_ptr& error) {
    for (std::size_t i = 0; i < ops.size(); ++i) {
      if (live[i]) errors[i] = error;
    }
  }
  void fail_with_current() { fail(std::current_exception()); }

  std::vector<Op>& ops;
  std::vector<std::exception_ptr> errors;
  std::vector<char> live;  // not yet failed on its own
};

void CommitWriter::execute(std::vector<Op>& batch) {
  Group group(batch);
  std::optional<CommitHints> hints;
  if (choose_sync(group)) hints = commit(group);
  if (hints) publish(*hints);
  finish(group);
}

// A batch of nothing but worker writes (dequeue, marks) may leave its meta page to the next
// commit's sync: a crash then undoes at most this last transaction, and a record whose
// dequeue or mark is undone is Processing or Pending, which the queue returns to Pending when
// it opens - a redelivery, never a loss. LMDB keeps its integrity either way and lets
// MDB_NOMETASYNC change between transactions. One enqueue or operator action in the batch
// makes the whole commit fully synced (and its sync also flushes every earlier meta page).
bool CommitWriter::choose_sync(Group& group) {
  bool full = std::any_of(group.ops.begin(), group.ops.end(),
                          [](const Op& op) { return op.durability == Durability::Full; });
  try {
    set_meta_sync(full);
    return true;
  } catch (...) {
    group.fail_with_current();
    return false;
  }
}

// Runs the group's transaction until it commits or fails as a whole; the hints when it
// committed.
std::optional<CommitHints> CommitWriter::commit(Group& group) {
  for (;;) {
    CommitHints hints;
    switch (attempt(group, hints)) {
      case Attempt::Committed:
        return hints;
      case Attempt::Redo:
        break;
      case Attempt::Grow:
        try {
          grow_map();
        } catch (...) {
          group.fail_with_current();
          return std::nullopt;
        }
        break;
      case Attempt::Failed:
        return std::nullopt;
    }
  }
}

// One transaction over the live operations of the group.
CommitWriter::Attempt CommitWriter::attempt(Group& group, CommitHints& hints) {
  std::shared_lock map_lock(core_.map_mutex);
  MDB_txn* txn = nullptr;
  int rc = mdb_txn_begin(core_.env, nullptr, 0, &txn);
  if (rc == MDB_MAP_RESIZED) {
    // Another process grew the file; adopt its size and start over.
    map_lock.unlock();
    std::unique_lock resize(core_.map_mutex);
    mdb_env_set_mapsize(core_.env, 0);
    return Attempt::Redo;
  }
  if (rc != MDB_SUCCESS) {
    try {
      lmdb_fail("Failed to begin queue transaction", rc);
    } catch (...) {
      group.fail_with_current();
    }
    return Attempt::Failed;
  }
  WriteTxn::Impl impl{core_, txn};
  auto applied = apply(group, impl);
  if (applied != Attempt::Committed) {
    mdb_txn_abort(txn);
    return applied;
  }
  return end(group, impl, hints);
}

// Applies each live operation; Committed here means "ready to commit".
CommitWriter::Attempt CommitWriter::apply(Group& group, WriteTxn::Impl& impl) {
  WriteTxn txn(impl);
  for (std::size_t i = 0; i < group.ops.size(); ++i) {
    if (!group.live[i]) continue;
    impl.wrote = false;
    try {
      group.ops[i].apply(txn);
    } catch (const MapFullError&) {
      return Attempt::Grow;
    } catch (...) {
      group.errors[i] = std::current_exception();
      group.live[i] = 0;
      // A half-done change must not be committed: drop the transaction and redo the rest.
      if (impl.wrote) return Attempt::Redo;
    }
  }
  return Attempt::Committed;
}

// Writes the counts and commits; mdb_txn_commit ends the transaction whatever its result.
CommitWriter::Attempt CommitWriter::end(Group& group, WriteTxn::Impl& impl, CommitHints& hints) {
  try {
    impl.flush_counts();
    hints = impl.hints();
  } catch (const MapFullError&) {
    mdb_txn_abort(impl.txn);
    return Attempt::Grow;
  } catch (...) {
    mdb_txn_abort(impl.txn);
    group.fail_with_current();
    return Attempt::Failed;
  }
  try {
    lmdb_check(mdb_txn_commit(impl.txn), "Failed to commit queue transaction");
    return Attempt::Committed;
  } catch (const MapFullError&) {
    return Attempt::Grow;
  } catch (...) {
    group.fail_with_current();
    return Attempt::Failed;
  }
}

void CommitWriter::publish(const CommitHints& hints) {
  if (!on_commit_) return;
  try {
    on_commit_(hints);
  } catch (const std::exception& e) {
    log::logger(log::Target::Storage)
        .error("Queue commit listener failed: {}", log::bounded(e.what()));
  }
}

// Hands the group's outcomes to the completion thread.
void CommitWriter::finish(Group& group) {
  Finished finished{std::move(group.ops), std::move(group.errors)};
  {
    std::lock_guard lock(completion_mutex_);
    finished_.push_back(std::move(finished));
  }
  completion_wake_.notify_one();
}

// Reports each operation's outcome to its caller, group by group in commit order.
void CommitWriter::complete_loop() {
  for (;;) {
    std::deque<Finished> groups;
    {
      std::unique_lock lock(completion_mutex_);
      completion_wake_.wait(lock, [&] { return writer_done_ || !finished_.empty(); });
      if (finished_.empty()) return;  // the writer has stopped and everything is reported
      groups.swap(finished_);
    }
    for (auto& group : groups) {
      for (std::size_t i = 0; i < group.ops.size(); ++i) {
        try {
          if (group.ops[i].done) group.ops[i].done(group.errors[i]);
        } catch (const std::exception& e) {
          log::logger(log::Target::Storage)
              .error("Queue completion callback failed: {}", log::bounded(e.what()));
        } catch (...) {
          log::logger(log::Target::Storage).error("Queue completion callback failed");
        }
      }
    }
  }
}

void CommitWriter::set_meta_sync(bool full) {
  if (meta_sync_ == full) return;
  // Readers of other threads look at the environment's flags when they begin; they are kept
  // out while the flag changes, as for a resize.
  std::unique_lock lock(core_.map_mutex);
  lmdb_check(mdb_env_set_flags(core_.env, MDB_NOMETASYNC, full ? 0 : 1),
             "Failed to set queue sync mode");
  meta_sync_ = full;
}

void CommitWriter::grow_map() {
  MDB_envinfo info{};
  lmdb_check(mdb_env_info(core_.env, &info), "Failed to read queue database size");
  std::uint64_t size = info.me_mapsize;
  std::uint64_t next = size + std::min(size, kMaxGrowthStep);
  if (next > kMaxMapSize) throw Error("Queue database is full: it reached its size limit");
  {
    std::unique_lock resize(core_.map_mutex);
    lmdb_check(mdb_env_set_mapsize(core_.env, next), "Failed to grow queue database");
  }
  log::logger(log::Target::Storage)
      .info(log::with_fields("Queue database map grown", {{"size", std::to_string(next)}}));
}

}  // namespace pelorin::queue
