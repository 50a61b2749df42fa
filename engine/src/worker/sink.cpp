/*
 * Delivers one message through a one-entry batch, so a throwing add_to or a failed outcome
 * surfaces as a thrown Error.
 */
#include "worker/sink.h"

#include <exception>

#include "common/error.h"
#include "worker/delivery_batch.h"

namespace pelorin::worker {

void Sink::deliver(const parser::Message& message) const {
  DeliveryBatch batch;
  batch.begin(1);
  try {
    add_to(batch, 0, message);
  } catch (...) {
    batch.complete(0, std::current_exception());
  }
  if (auto error = batch.finish().front().error) throw Error(std::move(*error));
}

}  // namespace pelorin::worker
