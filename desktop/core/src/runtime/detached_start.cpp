/*
 * Starts a process that is detached from this one. argv becomes a null-terminated char* array, and
 * posix_spawn runs it with every descriptor from 3 upward closed and with a new session.
 * start_new_instance only adds a line on standard error when the start fails.
 */
#include "runtime/detached_start.h"

#include <spawn.h>

#include <cstdio>
#include <cstring>

extern char** environ;

namespace pelorin::desktop {

std::variant<pid_t, std::string> start_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) return std::string("No program given");
  std::vector<char*> args;
  // posix_spawn takes char* const[], so the strings are cast but never written. They stay alive in
  // argv for the whole call.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  // Libraries open descriptors without close-on-exec (the web engine's among them); a
  // relaunched instance holding them would keep its predecessor's connections and ports alive.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // With a session of its own, the child has no controlling terminal, so job-control signals sent
  // to our terminal's process group do not reach it.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  // posix_spawn returns its error number rather than setting errno. args[0] is used as a path,
  // with no PATH search.
  const int error = ::posix_spawn(&pid, args[0], &actions, &attributes, args.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) return std::string(std::strerror(error));
  return pid;
}

void start_new_instance(const std::vector<std::string>& argv) {
  const auto started = start_detached(argv);
  if (const auto* failure = std::get_if<std::string>(&started)) {
    // An empty argv already failed inside start_detached, so the program name printed is then
    // empty.
    const std::string program = argv.empty() ? std::string() : argv.front();
    std::fprintf(stderr, "❌ Failed to start %s again: %s\n", program.c_str(), failure->c_str());
    std::fflush(stderr);
  }
}

}  // namespace pelorin::desktop
