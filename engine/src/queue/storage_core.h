#pragma once

// State shared by the queue's writer thread and its readers; internal to the queue module.

#include <array>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_set>

#include "queue/engine_lock.h"
#include "queue/index_layout.h"
#include "queue/lmdb_support.h"
#include "queue/storage.h"
#include "queue/write_txn.h"

namespace pelorin::queue {

struct StorageCore {
  StorageCore() = default;
  ~StorageCore();  // closes the database
  StorageCore(const StorageCore&) = delete;
  StorageCore& operator=(const StorageCore&) = delete;

  std::filesystem::path path;
  std::string claimed;                    // key in the process's list of open database files
  std::optional<EngineLock> engine_lock;  // held while the queue is open
  MDB_env* env = nullptr;
  Tables tables{};
  // Held shared by every transaction; held exclusively to change the size of the map, which
  // LMDB allows only while no transaction of this process is open.
  std::shared_mutex map_mutex;

  std::mutex damaged_mutex;
  std::unordered_set<std::string> damaged_reported;

  // Logs a record that cannot be decoded, once per record per run; true the first time.
  bool report_damaged(std::string_view id, std::string_view error);
};

struct WriteTxn::Impl {
  StorageCore& core;
  MDB_txn* txn;
  std::array<std::int64_t, 6> count_delta{};
  bool wrote = false;  // set by the first change, so a failing operation can be undone
  bool counts_changed = false;

  std::optional<std::string_view> get(MDB_dbi dbi, std::string_view key);
  void put(MDB_dbi dbi, std::string_view key, std::string_view value);
  void del(MDB_dbi dbi, std::string_view key);

  bool has(MDB_dbi dbi, std::string_view key);

  // The index entries of the stored record `id`, as RecordKeys; none when it is not indexed.
  // Call before the record is overwritten.
  std::optional<RecordKeys> keys(std::string_view id);
  std::optional<RecordKeys> find_keys(std::string_view id);
  // Moves the index entries of `id` from `before` (none: not indexed) to `after` (none: drop).
  void move_entries(std::string_view id, const std::optional<RecordKeys>& before,
                    const std::optional<RecordKeys>& after);
  void flush_counts();
  QueueStats read_counts();
  CommitHints hints();
};

}  // namespace pelorin::queue
