/*
 * Carries out the queue's writes inside one LMDB write transaction. Each record lives in the
 * messages table, with four index tables (by state, by creation time, eligible, retry due) and
 * per-state counts kept in step with it. put has keys derive the record's current index keys
 * before overwriting it, then move_entries swaps old index entries for new ones and gathers count
 * deltas, which flush_counts later adds to the stored counts. next_eligible promotes due retries,
 * then walks the eligible index, repairing entries that disagree with their record.
 */
#include "queue/write_txn.h"

#include "common/log.h"
#include "queue/record_codec.h"
#include "queue/storage_core.h"

namespace pelorin::queue {
namespace {

void sync_key(WriteTxn::Impl& t, MDB_dbi dbi, const std::optional<std::string>& before,
              const std::optional<std::string>& after) {
  // Equal keys leave the table untouched, so a put that changes no indexed field writes no index
  // entry.
  if (before == after) return;
  if (before) t.del(dbi, *before);
  if (after) t.put(dbi, *after, {});
}

}  // namespace

// --- raw access ---

std::optional<std::string_view> WriteTxn::Impl::get(MDB_dbi dbi, std::string_view key) {
  MDB_val k = to_val(key), v{};
  int rc = mdb_get(txn, dbi, &k, &v);
  if (rc == MDB_NOTFOUND) return std::nullopt;
  lmdb_check(rc, "Failed to read queue database");
  return to_view(v);
}

void WriteTxn::Impl::put(MDB_dbi dbi, std::string_view key, std::string_view value) {
  wrote = true;
  MDB_val k = to_val(key), v = to_val(value);
  lmdb_check(mdb_put(txn, dbi, &k, &v, 0), "Failed to write queue database");
}

void WriteTxn::Impl::del(MDB_dbi dbi, std::string_view key) {
  wrote = true;
  MDB_val k = to_val(key);
  int rc = mdb_del(txn, dbi, &k, nullptr);
  // Deleting an absent key is allowed, so a stale key may be deleted without checking first.
  if (rc != MDB_NOTFOUND) lmdb_check(rc, "Failed to write queue database");
}

bool WriteTxn::Impl::has(MDB_dbi dbi, std::string_view key) {
  return get(dbi, key).has_value();
}

std::optional<RecordKeys> WriteTxn::Impl::keys(std::string_view id) {
  // A record that cannot be decoded, or whose stored identifier differs, is searched for through
  // the indexes instead.
  auto stored = get(core.tables.messages, id);
  if (!stored) return std::nullopt;
  QueuedMessage record;
  try {
    record = decode_record(*stored);
  } catch (const RecordDecodeError&) {
    return find_keys(id);
  }
  if (record.id != id) return find_keys(id);
  auto k = keys_of(record);
  // A record that was never indexed (or was set aside) has no entry in by_created.
  if (!has(core.tables.by_created, created_key(k.created, id))) return std::nullopt;
  if (k.state == MessageState::Retrying && k.next_retry) {
    // Whether a retrying record has been promoted is not in the record, so it is read from the
    // eligible index.
    k.promoted = has(core.tables.eligible, eligible_key(k.priority, k.created, id));
  }
  return k;
}

// Only for a record that cannot be read: its entries are searched for by identifier, which
// walks the indexes once; the record is then set aside and never searched for again.
std::optional<RecordKeys> WriteTxn::Impl::find_keys(std::string_view id) {
  const auto& t = core.tables;
  auto find = [&](MDB_dbi dbi) -> std::optional<std::string> {
    Cursor cursor(txn, dbi);
    MDB_val k{}, v{};
    for (bool more = cursor.get(k, v, MDB_FIRST); more; more = cursor.get(k, v, MDB_NEXT)) {
      if (id_of_index_key(to_view(k)) == id) return std::string(to_view(k));
    }
    return std::nullopt;
  };
  auto created_entry = find(t.by_created);
  if (!created_entry) return std::nullopt;
  RecordKeys k;
  k.created = time_of_created_key(*created_entry);
  bool found_state = false;
  // The first state with a by_state entry is taken; with none, the record has no keys.
  for (std::uint32_t s = 0; s < kMessageStateCount && !found_state; ++s) {
    auto state = static_cast<MessageState>(s);
    if (has(t.by_state, state_key(state, k.created, id))) {
      k.state = state;
      found_state = true;
    }
  }
  if (!found_state) return std::nullopt;
  // The loop does not stop at a match, so if entries exist under several priorities the last one
  // found wins; promoted is set only for Retrying.
  for (std::uint32_t p = 0; p < kPriorityCount; ++p) {
    auto priority = static_cast<Priority>(p);
    if (has(t.eligible, eligible_key(priority, k.created, id))) {
      k.priority = priority;
      k.promoted = k.state == MessageState::Retrying;
    }
  }
  if (k.state == MessageState::Retrying) {
    // Retry keys lead with the due time, so the whole index is scanned for this identifier.
    if (auto retry_entry = find(t.retry_due)) {
      k.next_retry = time_of_retry_key(*retry_entry);
    } else if (k.promoted) {
      k.next_retry = 0;  // its entry is in the eligible index; the time no longer matters
    }
  }
  return k;
}

void WriteTxn::Impl::move_entries(std::string_view id, const std::optional<RecordKeys>& before,
                                  const std::optional<RecordKeys>& after) {
  const auto& t = core.tables;
  auto state_of = [&](const std::optional<RecordKeys>& k) -> std::optional<std::string> {
    if (!k) return std::nullopt;
    return state_key(k->state, k->created, id);
  };
  auto created_of = [&](const std::optional<RecordKeys>& k) -> std::optional<std::string> {
    if (!k) return std::nullopt;
    return created_key(k->created, id);
  };
  auto eligible_of = [&](const std::optional<RecordKeys>& k) -> std::optional<std::string> {
    if (!k || !in_eligible_index(*k)) return std::nullopt;
    return eligible_key(k->priority, k->created, id);
  };
  auto retry_of = [&](const std::optional<RecordKeys>& k) -> std::optional<std::string> {
    if (!k || !in_retry_index(*k)) return std::nullopt;
    return retry_key(*k->next_retry, id);
  };
  // Each index gets its old key removed and its new key written only where they differ; a missing
  // `before` only inserts and a missing `after` only deletes.
  sync_key(*this, t.by_state, state_of(before), state_of(after));
  sync_key(*this, t.by_created, created_of(before), created_of(after));
  sync_key(*this, t.eligible, eligible_of(before), eligible_of(after));
  sync_key(*this, t.retry_due, retry_of(before), retry_of(after));
  // Counts are not written here; deltas collect until flush_counts, so many moves in one batch
  // touch each stored count once.
  if (before) --count_delta[static_cast<std::size_t>(before->state)];
  if (after) ++count_delta[static_cast<std::size_t>(after->state)];
}

void WriteTxn::Impl::flush_counts() {
  for (std::uint32_t s = 0; s < kMessageStateCount; ++s) {
    if (count_delta[s] == 0) continue;
    auto key = count_key(static_cast<MessageState>(s));
    auto stored = get(core.tables.counts, key);
    auto current = static_cast<std::int64_t>(stored ? decode_u64(*stored) : 0);
    auto next = current + count_delta[s];
    // A count that would drop below zero is stored as zero; e.g. stored 2 with delta -3 stores 0.
    put(core.tables.counts, key, encode_u64(static_cast<std::uint64_t>(next < 0 ? 0 : next)));
    count_delta[s] = 0;
    counts_changed = true;
  }
}

QueueStats WriteTxn::Impl::read_counts() {
  std::array<std::uint64_t, kMessageStateCount> c{};
  for (std::uint32_t s = 0; s < kMessageStateCount; ++s) {
    auto stored = get(core.tables.counts, count_key(static_cast<MessageState>(s)));
    if (stored) c[s] = decode_u64(*stored);
  }
  return QueueStats::from_counts(c);
}

CommitHints WriteTxn::Impl::hints() {
  CommitHints out;
  MDB_stat stat{};
  lmdb_check(mdb_stat(txn, core.tables.eligible, &stat), "Failed to read queue database");
  out.eligible = stat.ms_entries;
  Cursor cursor(txn, core.tables.retry_due);
  MDB_val k{}, v{};
  // Retry keys sort by due time, so the first key gives the earliest retry.
  if (cursor.get(k, v, MDB_FIRST)) {
    out.earliest_retry = from_unix_nanos(time_of_retry_key(to_view(k)));
  }
  // Counts are read back only when this transaction changed them or report_counts asked for them.
  if (counts_changed) out.counts = read_counts();
  return out;
}

// --- operations ---

std::optional<QueuedMessage> WriteTxn::get(std::string_view id) {
  if (!is_message_id(id)) return std::nullopt;
  auto stored = impl_.get(impl_.core.tables.messages, id);
  if (!stored) return std::nullopt;
  return decode_record(*stored);
}

void WriteTxn::put(const QueuedMessage& record) {
  put(record, encode_record(record));
}

void WriteTxn::put(const QueuedMessage& record, std::string_view encoded) {
  // The old keys must be read before the record is overwritten, since keys derives them from the
  // stored record.
  auto before = impl_.keys(record.id);
  impl_.put(impl_.core.tables.messages, record.id, encoded);
  impl_.move_entries(record.id, before, keys_of(record));
}

std::optional<QueuedMessage> WriteTxn::next_eligible(
    Timestamp now, const std::function<bool(std::string_view)>& skip) {
  const auto& t = impl_.core.tables;
  auto now_ns = to_unix_nanos(now);

  // Retries that have come due join the eligible index, where priority and age decide.
  std::vector<std::string> due;
  {
    Cursor cursor(impl_.txn, t.retry_due);
    MDB_val k{}, v{};
    for (bool more = cursor.get(k, v, MDB_FIRST); more; more = cursor.get(k, v, MDB_NEXT)) {
      auto key = to_view(k);
      // Keys sort by due time, so the scan stops at the first retry still ahead; they are copied
      // into `due` because the loop below writes to the table the cursor walks.
      if (time_of_retry_key(key) > now_ns) break;
      due.emplace_back(key);
    }
  }
  for (const auto& key : due) {
    auto id = id_of_index_key(key);
    auto keys = impl_.keys(id);
    // The entry stays only if the record's own keys produce exactly this retry key.
    if (!keys || !in_retry_index(*keys) || retry_key(*keys->next_retry, id) != key) {
      impl_.del(t.retry_due, key);  // an entry no record stands behind
      continue;
    }
    auto promoted = *keys;
    // Only index entries move; the stored record is not rewritten, which is why keys learns of
    // promotion from the eligible index.
    promoted.promoted = true;
    impl_.move_entries(id, keys, promoted);
  }

  std::string after;  // the smallest key still to look at; empty: from the first
  for (;;) {
    std::string key;
    {
      Cursor cursor(impl_.txn, t.eligible);
      MDB_val k = to_val(after), v{};
      // The cursor is reopened each round because the body writes to the eligible index;
      // MDB_SET_RANGE finds the first key not below `after`.
      if (!cursor.get(k, v, after.empty() ? MDB_FIRST : MDB_SET_RANGE)) return std::nullopt;
      key = std::string(to_view(k));
    }
    std::string id(id_of_index_key(key));
    if (skip && skip(id)) {
      // Appending a zero byte gives the smallest string greater than `key`, so the next lookup
      // resumes just past it.
      after = key + '\0';  // the next key after this one
      continue;
    }
    auto stored = impl_.get(t.messages, id);
    if (!stored) {
      impl_.move_entries(id, impl_.keys(id), std::nullopt);
      impl_.del(t.eligible, key);
      continue;
    }
    QueuedMessage record;
    try {
      record = decode_record(*stored);
    } catch (const RecordDecodeError& e) {
      // set_aside takes the record out of its indexes; the eligible key is deleted too, so the
      // next round passes it.
      set_aside(id, e.what());
      impl_.del(t.eligible, key);
      continue;
    }
    if (!deliverable_at(record, now)) {
      // The index disagrees with the record: trust the record.
      impl_.del(t.eligible, key);
      // Rebuilds the entries from what the record says; its eligible key was deleted first, so
      // that key is not rewritten unless the record still calls for it.
      impl_.move_entries(id, impl_.keys(id), keys_of(record));
      continue;
    }
    return record;
  }
}

std::size_t WriteTxn::eligible_count() {
  MDB_stat stat{};
  lmdb_check(mdb_stat(impl_.txn, impl_.core.tables.eligible, &stat),
             "Failed to read queue database");
  return stat.ms_entries;
}

std::vector<std::string> WriteTxn::ids_in_state(MessageState state) {
  std::vector<std::string> ids;
  auto prefix = state_prefix(state);
  Cursor cursor(impl_.txn, impl_.core.tables.by_state);
  MDB_val k = to_val(prefix), v{};
  // by_state keys begin with a one-byte state prefix, so the scan stops at the first key with
  // another prefix.
  for (bool more = cursor.get(k, v, MDB_SET_RANGE); more; more = cursor.get(k, v, MDB_NEXT)) {
    auto key = to_view(k);
    if (key.substr(0, 1) != prefix) break;
    ids.emplace_back(id_of_index_key(key));
  }
  return ids;
}

void WriteTxn::set_aside(std::string_view id, std::string_view error) {
  if (auto stored = impl_.get(impl_.core.tables.messages, id)) {
    try {
      decode_record(*stored);
      return;  // replaced by a readable record since it was met
    } catch (const RecordDecodeError&) {
    }
  }
  // The damage is reported even when the record has no index entries left to remove.
  impl_.core.report_damaged(id, error);
  auto keys = impl_.keys(id);
  if (keys) impl_.move_entries(id, keys, std::nullopt);
}

void WriteTxn::report_counts() {
  impl_.counts_changed = true;
}

std::uint64_t WriteTxn::erase_all() {
  const auto& t = impl_.core.tables;
  MDB_stat stat{};
  // The record count is read before the tables are emptied, since it is what this returns.
  lmdb_check(mdb_stat(impl_.txn, t.messages, &stat), "Failed to read queue database");
  impl_.wrote = true;
  for (MDB_dbi dbi : {t.messages, t.by_state, t.by_created, t.eligible, t.retry_due, t.counts}) {
    lmdb_check(mdb_drop(impl_.txn, dbi, 0), "Failed to clear queue database");
  }
  // Deltas gathered earlier in the batch are discarded, since the counts they apply to are now
  // gone.
  impl_.count_delta = {};
  impl_.counts_changed = true;
  return stat.ms_entries;
}

}  // namespace pelorin::queue
