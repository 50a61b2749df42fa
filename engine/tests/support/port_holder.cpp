/*
 * Finds out whether fixed test ports are free and, when one is not, who holds it. can_bind tries a
 * dual-stack wildcard bind. Only when that fails are the kernel's TCP tables searched for
 * listening sockets on the port and /proc walked for a process with a descriptor linked to one of
 * them. Each taken port yields one sentence naming the process's comm and pid, or an unknown
 * holder.
 */
#include "support/port_holder.h"

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

namespace pelorin::testing {
namespace {

bool can_bind(std::uint16_t port) {
  // An IPv6 socket with IPV6_V6ONLY off covers IPv4 as well, so a listener of either family makes
  // the bind fail. SO_REUSEADDR keeps leftover TIME_WAIT connections from counting as a holder.
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  int off = 0;
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_any;
  address.sin6_port = htons(port);
  bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return bound;
}

// The socket inodes listening on `port`, from the kernel's socket tables.
std::vector<std::string> listening_inodes(std::uint16_t port) {
  std::vector<std::string> inodes;
  char wanted[8];
  // Local addresses in these tables end in the port as four uppercase hex digits. Example: port
  // 7888 gives ":1ED0".
  std::snprintf(wanted, sizeof wanted, ":%04X", port);
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      // State 0A is LISTEN. Comparing the last five characters fits both the short IPv4 and the
      // long IPv6 address forms. The tenth field is the socket inode.
      if (state == "0A" && local.size() > 5 && local.substr(local.size() - 5) == wanted) {
        inodes.push_back(inode);
      }
    }
  }
  return inodes;
}

std::string read_first_line(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// "name (pid N)" of the process holding one of `inodes`.
std::optional<std::string> holder_of(const std::vector<std::string>& inodes) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return std::nullopt;
  std::optional<std::string> found;
  while (dirent* entry = ::readdir(proc)) {
    std::string pid = entry->d_name;
    // Only numeric entries are processes. The fd directories of processes this user may not read
    // fail to open and are skipped, so their holder stays unknown.
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string fd_dir = "/proc/" + pid + "/fd";
    DIR* fds = ::opendir(fd_dir.c_str());
    if (fds == nullptr) continue;
    while (dirent* fd = ::readdir(fds)) {
      char target[PATH_MAX];
      auto path = fd_dir + "/" + fd->d_name;
      // readlink adds no terminating NUL, so the string is built from the returned length.
      auto length = ::readlink(path.c_str(), target, sizeof target - 1);
      if (length <= 0) continue;
      std::string link(target, static_cast<std::size_t>(length));
      for (const auto& inode : inodes) {
        // A socket descriptor's link reads "socket:[inode]".
        if (link == "socket:[" + inode + "]") {
          found = read_first_line("/proc/" + pid + "/comm") + " (pid " + pid + ")";
        }
      }
      if (found) break;
    }
    ::closedir(fds);
    if (found) break;
  }
  ::closedir(proc);
  return found;
}

}  // namespace

std::string port_taken_text(std::uint16_t port) {
  // A free port gives the empty string, so taken_ports_text skips it.
  if (can_bind(port)) return "";
  auto holder = holder_of(listening_inodes(port));
  return "port " + std::to_string(port) + " is taken by " +
         holder.value_or("a process this test cannot see") + ": stop it and run the test again";
}

std::string taken_ports_text(std::initializer_list<std::uint16_t> ports) {
  std::string text;
  for (auto port : ports) {
    auto taken = port_taken_text(port);
    if (taken.empty()) continue;
    // The newline goes only between texts, so a single taken port has no line break.
    if (!text.empty()) text += "\n";
    text += taken;
  }
  return text;
}

}  // namespace pelorin::testing
