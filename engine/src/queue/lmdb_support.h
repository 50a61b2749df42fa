#pragma once

// LMDB helpers used inside the queue module only; LMDB stays out of every public header.

#include <lmdb.h>

#include <string>
#include <string_view>

#include "common/error.h"

namespace pelorin::queue {

// The memory map is full; the writer grows it and runs the transaction again.
class MapFullError : public Error {
 public:
  using Error::Error;
};

// Throws Error("{what}: {LMDB's text}"), or MapFullError for MDB_MAP_FULL.
[[noreturn]] void lmdb_fail(std::string_view what, int rc);
inline void lmdb_check(int rc, std::string_view what) {
  if (rc != MDB_SUCCESS) lmdb_fail(what, rc);
}

inline MDB_val to_val(std::string_view bytes) {
  return MDB_val{bytes.size(), const_cast<char*>(bytes.data())};
}
inline std::string_view to_view(const MDB_val& v) {
  return {static_cast<const char*>(v.mv_data), v.mv_size};
}

// The named databases in queue.redb.
struct Tables {
  MDB_dbi messages;    // id text -> binary record
  MDB_dbi by_state;    // state, created_at newest first, id -> (empty)
  MDB_dbi by_created;  // created_at newest first, id -> (empty)
  MDB_dbi eligible;    // priority highest first, created_at, id -> (empty)
  MDB_dbi retry_due;   // next_retry, id -> (empty)
  MDB_dbi counts;      // state byte -> u64 little-endian
  MDB_dbi info;        // "schema" -> layout version of the index tables
};

// A cursor closed when it goes out of scope.
class Cursor {
 public:
  Cursor(MDB_txn* txn, MDB_dbi dbi) {
    lmdb_check(mdb_cursor_open(txn, dbi, &cursor_), "Failed to open queue cursor");
  }
  ~Cursor() { mdb_cursor_close(cursor_); }
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;

  // Moves and fills key/value; false at the end (or when nothing matches).
  bool get(MDB_val& key, MDB_val& value, MDB_cursor_op op) {
    int rc = mdb_cursor_get(cursor_, &key, &value, op);
    if (rc == MDB_NOTFOUND) return false;
    lmdb_check(rc, "Failed to read queue database");
    return true;
  }

 private:
  MDB_cursor* cursor_ = nullptr;
};

}  // namespace pelorin::queue
