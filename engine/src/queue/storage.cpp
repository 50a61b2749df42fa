/*
 * Opens the queue's LMDB file at most once per process and creates its tables. The first writer
 * job then rebuilds or recounts the indexes. Reads run on the caller's thread, each in a read
 * transaction of its own, with map_mutex held shared; a read retries after adopting a map that
 * grew elsewhere. Every write goes through the CommitWriter. Records that fail to decode during a
 * read are collected and reported once after the read ends, and the writer is asked to set them
 * aside. The constructor's order is needed: claim the path, take the engine lock, create the lock
 * file, open the environment and tables, and only then start the writer.
 */
#include "queue/storage.h"

#include <set>

#include "common/log.h"
#include "config/sections.h"
#include "queue/commit_writer.h"
#include "queue/queue_directory.h"
#include "queue/record_codec.h"
#include "queue/storage_core.h"

namespace pelorin::queue {
namespace {

// The map never starts below 1 MiB, whatever the options ask for.
constexpr std::uint64_t kSmallestMap = std::uint64_t{1} << 20;
// Number of reader slots requested from LMDB; each open read transaction occupies one.
constexpr unsigned kMaxReaders = 1022;

// LMDB must not open one file twice in a process (its locks would be lost), so every open
// database file is claimed here.
std::mutex& open_files_mutex() {
  static std::mutex m;
  return m;
}
std::set<std::string>& open_files() {
  static std::set<std::string> files;
  return files;
}

// Two spellings of one file (relative, with "..", through a link) map to the same key. When
// canonicalisation fails, the path is used as given.
std::string claim_key(const std::filesystem::path& path) {
  std::error_code ec;
  auto canonical = std::filesystem::weakly_canonical(path, ec);
  return (ec ? path : canonical).string();
}

[[noreturn]] void not_found(std::string_view id) {
  throw Error("Message " + std::string(id) + " not found", ErrorKind::NotFound);
}

// Runs `fn(txn)` in a read transaction of its own on the calling thread.
template <class Fn>
auto read(StorageCore& core, Fn&& fn) {
  // MDB_MAP_RESIZED means the file's map grew beyond this process's map. The shared lock is
  // dropped and the exclusive one taken, which waits until no other transaction of this process is
  // open; a size of 0 then adopts the file's current size, and the loop begins again.
  for (;;) {
    std::shared_lock map_lock(core.map_mutex);
    MDB_txn* txn = nullptr;
    int rc = mdb_txn_begin(core.env, nullptr, MDB_RDONLY, &txn);
    if (rc == MDB_MAP_RESIZED) {
      map_lock.unlock();
      std::unique_lock resize(core.map_mutex);
      mdb_env_set_mapsize(core.env, 0);
      continue;
    }
    lmdb_check(rc, "Failed to begin queue read transaction");
    // The transaction is only ever aborted, on both paths, so `fn` must return nothing that points
    // into its pages.
    try {
      auto result = fn(txn);
      mdb_txn_abort(txn);
      return result;
    } catch (...) {
      mdb_txn_abort(txn);
      throw;
    }
  }
}

// The view points into the mapped page and is valid only until `txn` ends. A missing key gives
// nothing; any other LMDB error throws.
std::optional<std::string_view> read_value(MDB_txn* txn, MDB_dbi dbi, std::string_view key) {
  MDB_val k = to_val(key), v{};
  int rc = mdb_get(txn, dbi, &k, &v);
  if (rc == MDB_NOTFOUND) return std::nullopt;
  lmdb_check(rc, "Failed to read queue database");
  return to_view(v);
}

// A state with no stored count counts as zero; the array is indexed by the numeric value of
// MessageState.
std::array<std::uint64_t, kMessageStateCount> read_counts(MDB_txn* txn, const Tables& t) {
  std::array<std::uint64_t, kMessageStateCount> counts{};
  for (std::uint32_t s = 0; s < kMessageStateCount; ++s) {
    auto stored = read_value(txn, t.counts, count_key(static_cast<MessageState>(s)));
    if (stored) counts[s] = decode_u64(*stored);
  }
  return counts;
}

// Creates all seven tables in one write transaction. When the map is full, the transaction is
// abandoned, the map doubles (say 1 MiB to 2 MiB) and every table is opened again from the start.
void open_tables(StorageCore& core) {
  for (;;) {
    MDB_txn* txn = nullptr;
    lmdb_check(mdb_txn_begin(core.env, nullptr, 0, &txn), "Failed to open queue database");
    auto open = [&](const char* name, MDB_dbi& dbi) {
      int rc = mdb_dbi_open(txn, name, MDB_CREATE, &dbi);
      if (rc != MDB_SUCCESS) lmdb_fail(std::string("Failed to open table ") + name, rc);
    };
    try {
      auto& t = core.tables;
      open("messages", t.messages);
      open("by_state", t.by_state);
      open("by_created", t.by_created);
      open("eligible", t.eligible);
      open("retry_due", t.retry_due);
      open("counts", t.counts);
      open("info", t.info);
    } catch (const MapFullError&) {
      mdb_txn_abort(txn);
      MDB_envinfo info{};
      mdb_env_info(core.env, &info);
      lmdb_check(mdb_env_set_mapsize(core.env, info.me_mapsize * 2),
                 "Failed to grow queue database");
      continue;
    } catch (...) {
      mdb_txn_abort(txn);
      throw;
    }
    lmdb_check(mdb_txn_commit(txn), "Failed to open queue database");
    return;
  }
}

// Builds the index tables from "messages" when the file has none of ours (a new file, or one
// written by an earlier layout), and repairs the counts should they disagree with the indexes.
void prepare_indexes(WriteTxn::Impl& t) {
  const auto& tables = t.core.tables;
  auto schema = t.get(tables.info, "schema");
  // A missing or different schema marker empties every index table and the counts (mdb_drop with 0
  // keeps their handles). The legacy table is deleted outright (1), and the indexes are rebuilt
  // from a scan of "messages".
  if (!schema || *schema != kIndexSchema) {
    t.wrote = true;
    for (MDB_dbi dbi :
         {tables.by_state, tables.by_created, tables.eligible, tables.retry_due, tables.counts}) {
      lmdb_check(mdb_drop(t.txn, dbi, 0), "Failed to rebuild queue indexes");
    }
    MDB_dbi legacy;
    if (mdb_dbi_open(t.txn, kLegacyRecordKeysTable, 0, &legacy) == MDB_SUCCESS) {
      lmdb_check(mdb_drop(t.txn, legacy, 1), "Failed to rebuild queue indexes");
    }
    // Count changes gathered before the drop are discarded, since the counts table is now empty.
    t.count_delta = {};
    t.counts_changed = true;
    std::uint64_t indexed = 0;
    Cursor cursor(t.txn, tables.messages);
    MDB_val k{}, v{};
    // A record that fails to decode, or is stored under another key, is reported and left out of
    // every index, so it stays in "messages" but no index leads to it.
    for (bool more = cursor.get(k, v, MDB_FIRST); more; more = cursor.get(k, v, MDB_NEXT)) {
      auto id = to_view(k);
      try {
        auto record = decode_record(to_view(v));
        if (record.id != id)
          throw RecordDecodeError("Queue record is stored under another identifier");
        t.move_entries(id, std::nullopt, keys_of(record));
        ++indexed;
      } catch (const RecordDecodeError& e) {
        t.core.report_damaged(id, e.what());
      }
    }
    // The marker is written last, inside the same transaction, so the next open skips the rebuild
    // only once it has completed.
    t.put(tables.info, "schema", kIndexSchema);
    if (indexed > 0) {
      log::logger(log::Target::Storage)
          .info(log::with_fields("Rebuilt queue indexes", {{"count", std::to_string(indexed)}}));
    }
    return;
  }

  // Example: counts of 3 Pending and 2 Failed sum to 5, but by_created holds 6 entries, so every
  // state is recounted from by_state.
  MDB_stat stat{};
  // Every indexed record has exactly one entry in by_created.
  lmdb_check(mdb_stat(t.txn, tables.by_created, &stat), "Failed to read queue database");
  auto counts = read_counts(t.txn, tables);
  std::uint64_t sum = 0;
  for (auto c : counts) sum += c;
  if (sum == stat.ms_entries) return;
  std::array<std::uint64_t, kMessageStateCount> actual{};
  Cursor cursor(t.txn, tables.by_state);
  MDB_val k{}, v{};
  for (bool more = cursor.get(k, v, MDB_FIRST); more; more = cursor.get(k, v, MDB_NEXT)) {
    // Each by_state key starts with one state byte; a byte outside the known states is not
    // counted.
    auto state = static_cast<std::uint8_t>(to_view(k)[0]);
    if (state < kMessageStateCount) ++actual[state];
  }
  for (std::uint32_t s = 0; s < kMessageStateCount; ++s) {
    // Every state is written, zeros included, so no stale count survives.
    t.put(tables.counts, count_key(static_cast<MessageState>(s)), encode_u64(actual[s]));
  }
  t.counts_changed = true;
  log::logger(log::Target::Storage)
      .warn("Queue state counts did not match the stored records and were recounted");
}

}  // namespace

// The identifier is inserted under the lock, but logging happens after it is released; a repeated
// identifier returns false and logs nothing.
bool StorageCore::report_damaged(std::string_view id, std::string_view error) {
  {
    std::lock_guard lock(damaged_mutex);
    if (!damaged_reported.emplace(id).second) return false;
  }
  log::logger(log::Target::Storage)
      .error(log::with_fields("Skipping queue record that cannot be decoded",
                              {{"message_id", std::string(id)}, {"error", std::string(error)}}));
  return true;
}

// The environment closes first; the engine lock and the process-wide claim are released only once
// LMDB no longer uses the file.
StorageCore::~StorageCore() {
  if (env) mdb_env_close(env);
  engine_lock.reset();
  if (!claimed.empty()) {
    std::lock_guard lock(open_files_mutex());
    open_files().erase(claimed);
  }
}

QueueStorage::QueueStorage(const config::RedbConfig& redb, StorageOptions options)
    : core_(std::make_unique<StorageCore>()) {
  QueueDirectory directory(redb.data_dir);
  auto& core = *core_;
  core.path = queue_database_path(redb.data_dir);
  auto cache_size = redb.cache_size;
  log::logger(log::Target::Storage)
      .info(log::with_fields(
          "Initializing queue storage",
          {{"path", core.path.string()}, {"cache_size", std::to_string(cache_size)}}));

  auto key = claim_key(core.path);
  {
    std::lock_guard lock(open_files_mutex());
    // A second QueueStorage on the same path in this process throws here, before the file is
    // touched.
    if (!open_files().insert(key).second) {
      throw Error("Queue database " + core.path.string() + " is already open in this process");
    }
  }
  // Stored in core, so ~StorageCore drops the claim even when a later step of this constructor
  // throws.
  core.claimed = key;

  core.engine_lock.emplace(directory.open_file(kDatabaseFileName), core.path);
  // LMDB opens its lock file by name and follows links: it must already be a file of ours
  // when LMDB comes to it. (Closed at once: closing a descriptor of it later would drop the
  // locks LMDB takes on it.)
  directory.open_file(kLockFileName);

  auto fail = [&](int rc) { lmdb_fail("Failed to open queue database " + core.path.string(), rc); };
  // Cleared so that the destructor does not close an environment that was never created.
  if (int rc = mdb_env_create(&core.env); rc != MDB_SUCCESS) {
    core.env = nullptr;
    fail(rc);
  }
  // Room for the seven tables plus the legacy one that prepare_indexes may open.
  if (int rc = mdb_env_set_maxdbs(core.env, 16); rc != MDB_SUCCESS) fail(rc);
  if (int rc = mdb_env_set_maxreaders(core.env, kMaxReaders); rc != MDB_SUCCESS) fail(rc);
  // The default of 64 MiB passes unchanged; a request of 0 becomes 1 MiB.
  auto map_size = std::max(options.initial_map_size, kSmallestMap);
  if (int rc = mdb_env_set_mapsize(core.env, static_cast<std::size_t>(map_size)); rc != MDB_SUCCESS)
    fail(rc);
  // Through the directory checked above, so that its path cannot be turned elsewhere meanwhile.
  const auto opened = directory.pinned_path(kDatabaseFileName);
  // Read transactions are not tied to threads: readers run on whatever thread calls.
  if (int rc = mdb_env_open(core.env, opened.c_str(), MDB_NOSUBDIR | MDB_NOTLS, 0600);
      rc != MDB_SUCCESS) {
    fail(rc);
  }
  int stale_readers = 0;
  // Its result and count are ignored; opening continues either way.
  mdb_reader_check(core.env, &stale_readers);  // slots left by a process that died
  open_tables(core);

  writer_ = std::make_unique<CommitWriter>(core, std::move(options.on_commit));
  // `run` waits, so the constructor returns only once the indexes and counts agree with the stored
  // records.
  writer_->run([](WriteTxn& txn) { prepare_indexes(txn.impl()); });
}

QueueStorage::~QueueStorage() = default;

const std::filesystem::path& QueueStorage::path() const {
  return core_->path;
}

std::optional<QueuedMessage> QueueStorage::get(std::string_view id) const {
  // An identifier not in stored form is answered without opening a transaction. Unlike list, a
  // decode error here propagates to the caller.
  if (!is_message_id(id)) return std::nullopt;
  return read(*core_, [&](MDB_txn* txn) -> std::optional<QueuedMessage> {
    auto stored = read_value(txn, core_->tables.messages, id);
    if (!stored) return std::nullopt;
    return decode_record(*stored);
  });
}

std::vector<QueuedMessage> QueueStorage::list(std::optional<MessageState> filter,
                                              std::uint64_t limit, std::uint64_t offset) const {
  std::vector<QueuedMessage> page;
  list(filter, limit, offset, [&](QueuedMessage&& record) {
    page.push_back(std::move(record));
    return true;
  });
  return page;
}

void QueueStorage::list(std::optional<MessageState> filter, std::uint64_t limit,
                        std::uint64_t offset,
                        const std::function<bool(QueuedMessage&&)>& visit) const {
  // Taking nothing reads nothing.
  if (limit == 0) return;
  std::vector<std::pair<std::string, std::string>> damaged;
  read(*core_, [&](MDB_txn* txn) {
    const auto& t = core_->tables;
    auto counts = read_counts(txn, t);
    std::uint64_t total = 0;
    for (std::uint32_t s = 0; s < kMessageStateCount; ++s) {
      if (!filter || static_cast<std::uint32_t>(*filter) == s) total += counts[s];
    }
    // The stored counts let an offset at or past the end return at once: a filter of Pending with
    // 10 records and an offset of 10 lists none.
    if (offset >= total) return false;

    // With a filter, MDB_SET_RANGE places the cursor on the first by_state key at or after the
    // state's prefix, and in_range stops at the first key without it. The empty prefix matches
    // every key of by_created.
    std::string prefix = filter ? state_prefix(*filter) : std::string();
    Cursor cursor(txn, filter ? t.by_state : t.by_created);
    MDB_val k = to_val(prefix), v{};
    bool more = filter ? cursor.get(k, v, MDB_SET_RANGE) : cursor.get(k, v, MDB_FIRST);
    auto in_range = [&] { return more && to_view(k).substr(0, prefix.size()) == prefix; };
    // Skipping walks the keys one at a time, so its cost grows with the offset. Skipped entries
    // count whether or not their records exist or decode.
    for (std::uint64_t skipped = 0; skipped < offset && in_range(); ++skipped) {
      more = cursor.get(k, v, MDB_NEXT);
    }
    for (std::uint64_t listed = 0; in_range() && listed < limit;
         more = cursor.get(k, v, MDB_NEXT)) {
      auto id = id_of_index_key(to_view(k));
      auto stored = read_value(txn, t.messages, id);
      // An index entry whose record is gone is passed over and does not count toward the limit;
      // neither does a damaged record.
      if (!stored) continue;
      QueuedMessage record;
      try {
        record = decode_record(*stored);
      } catch (const RecordDecodeError& e) {
        // Copied, not reported here: reporting submits to the writer, and that happens only after
        // `read` has returned.
        damaged.emplace_back(std::string(id), e.what());
        continue;
      }
      ++listed;
      if (!visit(std::move(record))) break;
    }
    return true;
  });
  for (const auto& [id, error] : damaged) report_damaged_async(id, error);
}

std::uint64_t QueueStorage::count(std::optional<MessageState> filter) const {
  // Reads only the counts table, so the cost does not depend on how many records are stored.
  return read(*core_, [&](MDB_txn* txn) {
    if (filter) {
      auto stored = read_value(txn, core_->tables.counts, count_key(*filter));
      return stored ? decode_u64(*stored) : std::uint64_t{0};
    }
    std::uint64_t sum = 0;
    for (auto c : read_counts(txn, core_->tables)) sum += c;
    return sum;
  });
}

QueueStats QueueStorage::stats() const {
  auto counts = read(*core_, [&](MDB_txn* txn) { return read_counts(txn, core_->tables); });
  return QueueStats::from_counts(counts);
}

std::optional<QueuedMessage> QueueStorage::first_eligible(
    Timestamp now, const std::function<bool(std::string_view)>& skip) const {
  std::vector<std::pair<std::string, std::string>> damaged;
  auto found = read(*core_, [&](MDB_txn* txn) -> std::optional<QueuedMessage> {
    const auto& t = core_->tables;
    Cursor cursor(txn, t.eligible);
    MDB_val k{}, v{};
    for (bool more = cursor.get(k, v, MDB_FIRST); more; more = cursor.get(k, v, MDB_NEXT)) {
      auto id = id_of_index_key(to_view(k));
      // `skip` is asked before the record is fetched, so skipped identifiers cost no decode.
      if (skip(id)) continue;
      auto stored = read_value(txn, t.messages, id);
      if (!stored) continue;
      try {
        auto record = decode_record(*stored);
        // An eligible entry whose record is not deliverable at `now` is passed over, and the scan
        // goes on to the next one.
        if (deliverable_at(record, now)) return record;
      } catch (const RecordDecodeError& e) {
        damaged.emplace_back(std::string(id), e.what());
      }
    }
    return std::nullopt;
  });
  for (const auto& [id, error] : damaged) report_damaged_async(id, error);
  return found;
}

CommitHints QueueStorage::hints() const {
  return read(*core_, [&](MDB_txn* txn) {
    // hints only reads, so wrapping the read transaction in an Impl is enough.
    WriteTxn::Impl view{*core_, txn};  // only reads
    return view.hints();
  });
}

void QueueStorage::insert(const QueuedMessage& record) {
  // Encoding happens on the caller's thread, so an identifier or text that cannot be stored throws
  // before the writer is involved.
  auto encoded = encode_record(record);
  writer_->run([&](WriteTxn& txn) { txn.put(record, encoded); });
}

void QueueStorage::update(const QueuedMessage& record) {
  // The same put as insert, which replaces any record with that identifier.
  insert(record);
}

void QueueStorage::insert_many(const std::vector<QueuedMessage>& records) {
  std::vector<std::string> encoded;
  encoded.reserve(records.size());
  // Every record is encoded first: one that cannot be stored throws before any of them is written.
  for (const auto& r : records) encoded.push_back(encode_record(r));
  writer_->run([&](WriteTxn& txn) {
    for (std::size_t i = 0; i < records.size(); ++i) txn.put(records[i], encoded[i]);
  });
}

void QueueStorage::update_state(std::string_view id, MessageState state) {
  // Read, change and put happen in one writer transaction, so no other write lands between them.
  // The throw for an unknown identifier inside `apply` leaves nothing changed.
  writer_->run([&](WriteTxn& txn) {
    auto record = txn.get(id);
    if (!record) not_found(id);
    record->state = state;
    record->updated_at = now_utc();
    txn.put(*record);
  });
}

std::uint64_t QueueStorage::clear_all() {
  std::uint64_t removed = 0;
  writer_->run([&](WriteTxn& txn) { removed = txn.erase_all(); });
  {
    std::lock_guard lock(core_->damaged_mutex);
    // Cleared after the erase, so a damaged record stored later is reported again.
    core_->damaged_reported.clear();
  }
  return removed;
}

void QueueStorage::write(std::function<void(WriteTxn&)> apply, Durability durability) {
  writer_->run(std::move(apply), durability);
}

void QueueStorage::write_async(std::function<void(WriteTxn&)> apply,
                               std::function<void(std::exception_ptr)> done,
                               Durability durability) {
  writer_->submit(std::move(apply), std::move(done), durability);
}

void QueueStorage::report_damaged_async(std::string_view id, std::string_view error) const {
  if (!core_->report_damaged(id, error)) return;
  // The views are copied, since the job runs on the writer after this call has returned; no
  // completion callback is given.
  std::string key(id), text(error);
  try {
    writer_->submit([key, text](WriteTxn& txn) { txn.set_aside(key, text); }, nullptr);
  } catch (const std::exception&) {
    // Closing: the record is set aside when it is next met.
  }
}

}  // namespace pelorin::queue
