/*
 * Turns a failing LMDB return code into a thrown error carrying LMDB's own text.
 */
#include "queue/lmdb_support.h"

namespace pelorin::queue {

void lmdb_fail(std::string_view what, int rc) {
  std::string message = std::string(what) + ": " + mdb_strerror(rc);
  if (rc == MDB_MAP_FULL) throw MapFullError(message, ErrorKind::Io);
  throw Error(message, ErrorKind::Io);
}

}  // namespace pelorin::queue
