#pragma once

// Direct access to the tables of a closed queue.redb, to plant records and layouts the queue
// would never write itself.

#include <lmdb.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>

namespace pelorin::testing {

// Runs fn(txn, dbi) on the named table, made when missing unless `txn_flags` is MDB_RDONLY;
// a missing table in a read throws std::out_of_range.
template <class Fn>
void with_table(const std::filesystem::path& file, const char* table, unsigned txn_flags, Fn&& fn) {
  MDB_env* env = nullptr;
  auto check = [&](int rc) {
    if (rc != MDB_SUCCESS) throw std::runtime_error(mdb_strerror(rc));
  };
  check(mdb_env_create(&env));
  mdb_env_set_maxdbs(env, 16);
  mdb_env_set_mapsize(env, std::size_t{64} << 20);
  check(mdb_env_open(env, file.c_str(), MDB_NOSUBDIR, 0600));
  MDB_txn* txn = nullptr;
  check(mdb_txn_begin(env, nullptr, txn_flags, &txn));
  MDB_dbi dbi;
  int rc = mdb_dbi_open(txn, table, (txn_flags & MDB_RDONLY) ? 0 : MDB_CREATE, &dbi);
  if (rc == MDB_NOTFOUND) {
    mdb_txn_abort(txn);
    mdb_env_close(env);
    throw std::out_of_range(std::string("no table ") + table);
  }
  check(rc);
  fn(txn, dbi);
  check(mdb_txn_commit(txn));
  mdb_env_close(env);
}

template <class Fn>
void with_messages_table(const std::filesystem::path& file, unsigned txn_flags, Fn&& fn) {
  with_table(file, "messages", txn_flags, std::forward<Fn>(fn));
}

inline void raw_put(const std::filesystem::path& file, const std::string& key,
                    const std::string& value, const char* table = "messages") {
  with_table(file, table, 0, [&](MDB_txn* txn, MDB_dbi dbi) {
    MDB_val k{key.size(), const_cast<char*>(key.data())};
    MDB_val v{value.size(), const_cast<char*>(value.data())};
    if (mdb_put(txn, dbi, &k, &v, 0) != MDB_SUCCESS) throw std::runtime_error("raw put failed");
  });
}

inline std::string raw_get(const std::filesystem::path& file, const std::string& key) {
  std::string out;
  with_messages_table(file, MDB_RDONLY, [&](MDB_txn* txn, MDB_dbi dbi) {
    MDB_val k{key.size(), const_cast<char*>(key.data())};
    MDB_val v{};
    if (mdb_get(txn, dbi, &k, &v) != MDB_SUCCESS) throw std::runtime_error("raw get failed");
    out.assign(static_cast<const char*>(v.mv_data), v.mv_size);
  });
  return out;
}

}  // namespace pelorin::testing
