/*
 * Fakes command-line tools: one shell script is copied under each tool name into a temporary
 * folder that becomes the only PATH entry. Each run of a tool appends its call to calls.log and
 * answers from per-key files that answer() and hang() leave beside it.
 */
#include "support/fake_tools.h"

#include <sstream>

namespace pelorin::desktop::testing {
namespace {

// The key is the first argument, or the second after "--user". A hang file wins and replaces the
// script with a long sleep; otherwise out, then err, then the exit status from rc are used, and
// with no rc file the exit status is 0.
constexpr const char* kScript = R"sh(#!/bin/sh
d="${0%/*}"
printf '%s' "${0##*/}" >> "$d/calls.log"
for a in "$@"; do printf ' %s' "$a" >> "$d/calls.log"; done
printf '\n' >> "$d/calls.log"
key="$1"
if [ "$1" = "--user" ]; then key="$2"; fi
if [ -f "$d/$key.hang" ]; then exec /bin/sleep 600; fi
if [ -f "$d/$key.out" ]; then /bin/cat "$d/$key.out"; fi
if [ -f "$d/$key.err" ]; then /bin/cat "$d/$key.err" >&2; fi
if [ -f "$d/$key.rc" ]; then exit "$(/bin/cat "$d/$key.rc")"; fi
exit 0
)sh";

}  // namespace

// path_ is constructed before the body runs, then PATH is set to the folder alone.
FakeTools::FakeTools(const std::vector<std::string>& tools) : path_("PATH", "") {
  ::setenv("PATH", folder_.path().c_str(), 1);
  for (const auto& tool : tools) write_file(folder_.path() / tool, kScript, 0755);
}

void FakeTools::answer(const std::string& subcommand, int exit_code, const std::string& out,
                       const std::string& err) {
  const auto base = folder_.path() / subcommand;
  // All three files are written every time, so an empty `out` or `err` replaces an earlier answer
  // for that sub-command.
  write_file(base.string() + ".rc", std::to_string(exit_code));
  write_file(base.string() + ".out", out);
  write_file(base.string() + ".err", err);
}

void FakeTools::hang(const std::string& subcommand) {
  // Only the file's existence matters to the script, so it is left empty.
  write_file(folder_.path() / (subcommand + ".hang"), "");
}

std::vector<std::string> FakeTools::calls() const {
  std::vector<std::string> lines;
  // The script ends each run with a newline, so each line read back is one call.
  std::istringstream in(read_file(folder_.path() / "calls.log"));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace pelorin::desktop::testing
