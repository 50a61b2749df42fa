#include "queue/commit_writer.h"

#include <algorithm>
#include <future>

#include "common/log.h"
#include "queue/storage_core.h"

namespace pelorin::queue {
namespace {

// Operations committed together at most; bounds how long one transaction holds the writer.
constexpr std::size_t kMaxBatch = 1024;
constexpr std::uint64_t kMaxGrowthStep = std::uint64_t{4} << 30;
constexpr std::uint64_t kMaxMapSize = std::uint64_t{1} << 40;

}  // namespace

CommitWriter::CommitWriter(StorageCore& core, std::function<void(const CommitHints&)> on_commit)
    : core_(core), on_commit_(std::move(on_commit)), thread_([this] { loop(); }) {}

CommitWriter::~CommitWriter() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
  // A worker's last commit may still wait for its meta page; a clean stop keeps it.
  if (!meta_sync_) mdb_env_sync(core_.env, 1);
}

void CommitWriter::submit(Apply apply, Done done, Durability durability) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) throw Error("Queue is closed");
    ops_.push_back(Op{std::move(apply), std::move(done), durability});
  }
  wake_.notify_one();
}

void CommitWriter::run(Apply apply, Durability durability) {
  if (std::this_thread::get_id() == thread_.get_id()) {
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
      auto n = std::min(ops_.size(), kMaxBatch);
      batch.assign(std::make_move_iterator(ops_.begin()),
                   std::make_move_iterator(ops_.begin() + n));
      ops_.erase(ops_.begin(), ops_.begin() + n);
    }
    execute(batch);
    batch.clear();
  }
}

void CommitWriter::execute(std::vector<Op>& batch) {
  std::vector<std::exception_ptr> errors(batch.size());
  std::vector<char> live(batch.size(), 1);
  bool batch_failed = false;
  auto fail_live = [&](std::exception_ptr error) {
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (live[i]) errors[i] = error;
    }
  };
  std::optional<CommitHints> hints;

  // A batch of nothing but worker writes (dequeue, marks) may leave its meta page to the next
  // commit's sync: a crash then undoes at most this last transaction, and a record whose
  // dequeue or mark is undone is Processing or Pending, which the queue returns to Pending when
  // it opens - a redelivery, never a loss. LMDB keeps its integrity either way and lets
  // MDB_NOMETASYNC change between transactions. One enqueue or operator action in the batch
  // makes the whole commit fully synced (and its sync also flushes every earlier meta page).
  bool full = std::any_of(batch.begin(), batch.end(),
                          [](const Op& op) { return op.durability == Durability::Full; });
  try {
    set_meta_sync(full);
  } catch (...) {
    fail_live(std::current_exception());
    batch_failed = true;
  }

  for (bool again = !batch_failed; again;) {
    again = false;
    bool grow = false;
    {
      std::shared_lock map_lock(core_.map_mutex);
      MDB_txn* txn = nullptr;
      int rc = mdb_txn_begin(core_.env, nullptr, 0, &txn);
      if (rc == MDB_MAP_RESIZED) {
        // Another process grew the file; adopt its size and start over.
        map_lock.unlock();
        std::unique_lock resize(core_.map_mutex);
        mdb_env_set_mapsize(core_.env, 0);
        again = true;
        continue;
      }
      if (rc != MDB_SUCCESS) {
        try {
          lmdb_fail("Failed to begin queue transaction", rc);
        } catch (...) {
          fail_live(std::current_exception());
        }
        break;
      }
      WriteTxn::Impl impl{core_, txn};
      WriteTxn txn_view(impl);
      bool aborted = false;
      for (std::size_t i = 0; i < batch.size() && !aborted; ++i) {
        if (!live[i]) continue;
        impl.wrote = false;
        try {
          batch[i].apply(txn_view);
        } catch (const MapFullError&) {
          grow = aborted = true;
        } catch (...) {
          errors[i] = std::current_exception();
          live[i] = 0;
          // A half-done change must not be committed: drop the transaction and redo the rest.
          if (impl.wrote) aborted = again = true;
        }
      }
      if (aborted) {
        mdb_txn_abort(txn);
      } else {
        bool begun_commit = false;
        try {
          impl.flush_counts();
          auto next_hints = impl.hints();
          begun_commit = true;
          lmdb_check(mdb_txn_commit(txn), "Failed to commit queue transaction");
          hints = next_hints;
        } catch (const MapFullError&) {
          if (!begun_commit) mdb_txn_abort(txn);
          grow = true;
        } catch (...) {
          if (!begun_commit) mdb_txn_abort(txn);
          fail_live(std::current_exception());
        }
      }
    }
    if (grow) {
      try {
        grow_map();
        again = true;
      } catch (...) {
        fail_live(std::current_exception());
      }
    }
  }

  if (hints && on_commit_) {
    try {
      on_commit_(*hints);
    } catch (const std::exception& e) {
      log::get("pelorin::queue::storage")->error("Queue commit listener failed: {}", e.what());
    }
  }
  for (std::size_t i = 0; i < batch.size(); ++i) {
    try {
      if (batch[i].done) batch[i].done(errors[i]);
    } catch (const std::exception& e) {
      log::get("pelorin::queue::storage")->error("Queue completion callback failed: {}", e.what());
    } catch (...) {
      log::get("pelorin::queue::storage")->error("Queue completion callback failed");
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
  log::get("pelorin::queue::storage")
      ->info(log::with_fields("Queue database map grown", {{"size", std::to_string(next)}}));
}

}  // namespace pelorin::queue
