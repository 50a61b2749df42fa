#include "app/context_thread.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>

#include "context/builtin_files.h"

namespace pelorin::desktop::app {

namespace {

struct Job {
  std::optional<WindowContext> context;
};

void* build(void* argument) {
  auto* job = static_cast<Job*>(argument);
  try {
    job->context = WindowContext{context::main_window(),
                                 context::find_builtin_file("/favicon-512x512.png").value_or("")};
  } catch (const std::exception&) {
    job->context.reset();
  }
  return nullptr;
}

}  // namespace

WindowContext build_context_on_own_thread() {
  Job job;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  // Deliberate: 8 MiB of stack on a thread of its own, as the product builds its context.
  pthread_attr_setstacksize(&attributes, 8 * 1024 * 1024);
  pthread_t thread;
  if (const int error = pthread_create(&thread, &attributes, build, &job); error != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(error));
    std::exit(1);
  }
  pthread_attr_destroy(&attributes);
  pthread_join(thread, nullptr);
  if (!job.context) {
    std::fprintf(stderr, "the generated application context failed during its creation\n");
    std::exit(101);  // deliberate: the product's status for a context that failed to build
  }
  return *job.context;
}

}  // namespace pelorin::desktop::app
