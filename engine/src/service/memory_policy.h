#pragma once

namespace pelorin::service {

// Has every block of a mebibyte or more (a large message and its copies) mapped apart and
// given back to the system as soon as it is freed. Left to itself, glibc raises its threshold
// for that to the largest block freed so far, and from then on such blocks come from, and stay
// in, the heap of whichever thread asked: a few large messages handled on several threads
// would leave the engine holding many times their size. Smaller blocks, those of every
// ordinary message, are served as before. Process-wide, set once; nothing elsewhere than glibc.
void give_large_blocks_back_when_freed();

}  // namespace pelorin::service
