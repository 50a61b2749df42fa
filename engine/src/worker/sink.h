#pragma once

#include <cstddef>
#include <string_view>

namespace pelorin::parser {
class Message;
}

namespace pelorin::worker {

class DeliveryBatch;

// A delivery target. One sink object serves every worker at once, from several threads, so an
// implementation holds nothing that changes after construction. A sink makes one attempt per
// message; retries are the queue's business.
class Sink {
 public:
  virtual ~Sink() = default;

  // The kind of sink, as the configuration names it ("webhook").
  virtual std::string_view type() const = 0;

  // Adds the delivery of `message` to `batch` as its entry `slot`. The batch runs all its
  // entries together and takes each one's outcome (see DeliveryBatch).
  virtual void add_to(DeliveryBatch& batch, std::size_t slot,
                      const parser::Message& message) const = 0;
};

}  // namespace pelorin::worker
