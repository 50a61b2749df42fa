/*
 * Starts a Python listener as user nobody, with group nogroup and no supplementary groups, passing
 * each port as one host/port argument. The constructor builds the command, and wait_holding counts
 * the "holding " lines the script prints. The script retries each failed bind about every half
 * millisecond, so a port is taken as soon as it is released. Each bound socket is answered on its
 * own daemon thread. The child's output goes to a file in this object's temporary folder, which
 * wait_holding reads again and again until the count matches.
 */
#include "support/other_user_listener.h"

#include <pwd.h>
#include <unistd.h>

#include <thread>

namespace pelorin::desktop::testing {
namespace {

constexpr const char* kSetpriv = "/usr/bin/setpriv";
constexpr const char* kPython = "/usr/bin/python3";

// Arguments: host/port or host/port/v6only, one per port.
constexpr const char* kScript = R"py(
import socket, sys, threading, time

def answer(listener):
    while True:
        conn, _ = listener.accept()
        try:
            conn.recv(65536)
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok")
        except OSError:
            pass
        conn.close()

pending = [a.split("/") for a in sys.argv[1:]]
while pending:
    for entry in list(pending):
        host, port = entry[0], int(entry[1])
        s = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if ":" in host:
            s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, int(len(entry) > 2))
        try:
            s.bind((host, port))
        except OSError:
            s.close()
            continue
        s.listen(16)
        print(f"holding {host}/{port}", flush=True)
        threading.Thread(target=answer, args=(s,), daemon=True).start()
        pending.remove(entry)
    time.sleep(0.0005)
threading.Event().wait()
)py";

}  // namespace

OtherUserListener::OtherUserListener(const std::vector<PortToTake>& ports) : count_(ports.size()) {
  // setpriv switches to the other user and then runs python3 -c with the script; the port
  // arguments come after the script, so the script sees them as sys.argv[1:].
  std::vector<std::string> argv{
      kSetpriv, "--reuid=nobody", "--regid=nogroup", "--clear-groups", kPython, "-c", kScript};
  for (const auto& p : ports)
    argv.push_back(p.host + "/" + std::to_string(p.port) + (p.v6_only ? "/v6only" : ""));
  // folder_ is declared before process_, so the folder already exists when its path names the
  // output file.
  process_ = std::make_unique<pelorin::testing::ChildProcess>(
      argv, std::map<std::string, std::optional<std::string>>{}, folder_.path() / "output");
}

std::string OtherUserListener::unavailable() {
  // The checks run in order and return the first reason, so a run without root reports root even
  // when python3 is also absent.
  if (::geteuid() != 0) return "running a program as another user needs root";
  if (!::getpwnam("nobody")) return "no user nobody";
  for (const char* program : {kSetpriv, kPython})
    if (::access(program, X_OK) != 0) return std::string("no ") + program;
  return {};
}

bool OtherUserListener::wait_holding(std::chrono::seconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto text = process_->output();
    std::size_t held = 0;
    // Each pass counts "holding " across the whole output from the start, one per bound port, so
    // equality with count_ means every port is held.
    for (auto at = text.find("holding "); at != std::string::npos;
         at = text.find("holding ", at + 1))
      ++held;
    if (held == count_) return true;
    // The deadline is tested only after a fresh read, so a port taken just before it still counts.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace pelorin::desktop::testing
