#pragma once

#include <memory>

namespace pelorin::config {
struct Config;
}
namespace pelorin::queue {
class MessageQueue;
}

namespace pelorin::api {

// What every handler works with: the queue the whole engine shares and the configuration the
// engine was started with (never changed while it runs). Copying it copies two references.
struct ApiState {
  std::shared_ptr<queue::MessageQueue> queue;
  std::shared_ptr<const config::Config> config;
};

}  // namespace pelorin::api
