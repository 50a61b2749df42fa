/*
 * Sets glibc's mmap threshold once per process; elsewhere the call does nothing.
 */
#include "service/memory_policy.h"

#include <mutex>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace pelorin::service {

void give_large_blocks_back_when_freed() {
#if defined(__GLIBC__)
  static std::once_flag once;
  std::call_once(once, [] { mallopt(M_MMAP_THRESHOLD, 1024 * 1024); });
#endif
}

}  // namespace pelorin::service
