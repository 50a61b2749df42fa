/*
 * Writes a shell script named systemctl into a temporary folder and makes that folder PATH for the
 * object's lifetime. The script keeps the unit's process id in unit.pid and its output in unit.log
 * beside itself. Both the script and running() count a zombie as gone. The destructor stops
 * whatever process unit.pid still names, first with SIGTERM and then, after 40 s, with SIGKILL.
 */
#include "support/systemd_stand_in.h"

#include <signal.h>

#include <chrono>
#include <thread>

namespace pelorin::desktop::testing {
namespace {

constexpr const char* kScript = R"sh(#!/bin/sh
d="${0%/*}"
[ "$1" = "--user" ] && shift
units="${XDG_CONFIG_HOME:-$HOME/.config}/systemd/user"
# A process that has ended but not been reaped yet counts as gone.
running() { [ -r "/proc/$1/stat" ] && [ "$(/usr/bin/sed -e 's/^.*) \(.\).*/\1/' "/proc/$1/stat")" != Z ]; }
alive() { [ -f "$d/unit.pid" ] && running "$(/usr/bin/cat "$d/unit.pid")"; }
start() {
  alive && return 0
  unit="$units/$1"
  [ -f "$unit" ] || { echo "Unit $1 not found." >&2; exit 5; }
  set --
  while IFS= read -r line; do
    case "$line" in
      Environment=*) v="${line#Environment=\"}"; set -- "$@" "${v%\"}" ;;
      ExecStart=*) exe="${line#ExecStart=\"}"; exe="${exe%\"}" ;;
    esac
  done < "$unit"
  /usr/bin/env "$@" /usr/bin/setsid "$exe" >> "$d/unit.log" 2>&1 < /dev/null &
  echo $! > "$d/unit.pid"
}
stop() {
  alive || return 0
  pid="$(/usr/bin/cat "$d/unit.pid")"
  kill -TERM "$pid"
  for i in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15; do
    running "$pid" || { /usr/bin/rm -f "$d/unit.pid"; return 0; }
    /usr/bin/sleep 0.2
  done
  kill -KILL "$pid"
  /usr/bin/rm -f "$d/unit.pid"
}
case "$1" in
  show)
    case "$2" in
      --property=Version) echo "Version=252" ;;
      *) eval "unit=\${$#}"
         if [ -f "$units/$unit" ]; then echo "LoadState=loaded"; else echo "LoadState=not-found"; fi
         if alive; then echo "ActiveState=active"; else echo "ActiveState=inactive"; fi ;;
    esac ;;
  daemon-reload) ;;
  enable) [ "$2" = "--now" ] && start "$3" ;;
  disable) [ "$2" = "--now" ] && stop ;;
  start) start "$2" ;;
  stop) stop ;;
  *) echo "unsupported: $*" >&2; exit 1 ;;
esac
exit 0
)sh";

// An ended process that nobody has reaped yet counts as gone.
bool alive(pid_t pid) {
  // The state letter follows the last ") ", because the command name in parentheses may itself
  // contain ") "; a missing stat file reads as empty and counts as not alive.
  const auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto end = stat.rfind(") ");
  return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] != 'Z';
}

}  // namespace

// PATH becomes this one folder, which is why the script calls every other program by its full
// /usr/bin path.
SystemdStandIn::SystemdStandIn() : path_("PATH", folder_.path().string()) {
  write_file(folder_.path() / "systemctl", kScript, 0755);
}

SystemdStandIn::~SystemdStandIn() {
  // running() already returns nothing for a unit that never started or has ended.
  const auto pid = running();
  if (!pid) return;
  ::kill(*pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
  // The 50 ms polling stops early once the process is gone or has become a zombie.
  while (alive(*pid) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Only a process still running after the 40 s wait gets SIGKILL.
  if (alive(*pid)) ::kill(*pid, SIGKILL);
}

std::optional<pid_t> SystemdStandIn::running() const {
  const auto text = read_file(folder_.path() / "unit.pid");
  if (text.empty()) return std::nullopt;
  // std::stol reads the leading number and ignores the newline that the script's echo wrote after
  // it.
  const pid_t pid = static_cast<pid_t>(std::stol(text));
  return alive(pid) ? std::optional(pid) : std::nullopt;
}

std::string SystemdStandIn::log() const {
  return read_file(folder_.path() / "unit.log");
}

}  // namespace pelorin::desktop::testing
