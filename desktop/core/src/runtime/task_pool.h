#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace pelorin::desktop {

// The shell's own threads for its tasks (start-up, commands, menu actions, update checks,
// shutdown). A task may block (a dialog waits for the user), so the pool adds a thread
// whenever every thread is busy, up to `max_threads`; beyond that tasks queue. The destructor
// runs what is queued and joins every thread.
class TaskPool {
 public:
  explicit TaskPool(std::size_t max_threads = 32);
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  void spawn(std::function<void()> task);

 private:
  void work();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  std::size_t max_threads_;
  bool stopping_ = false;
};

}  // namespace pelorin::desktop
