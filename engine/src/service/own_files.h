#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace pelorin::config {
struct Config;
}

namespace pelorin::service {

// Older versions left what the engine keeps on disk readable by every local user: the queue's
// files (`queue.redb` and its lock file), the inbox's "processed" and "failed" folders, and
// the per-user queue folder the engine makes itself. Each of these still open to group or
// others is narrowed to its owner alone (files 0600, folders 0700), and one INFO line names
// them, each in a field of its own. Never touched: the inbox, a queue folder the user
// configured, and whatever is missing, is a link, is another user's, or (a file) has other
// names too. Gives what it narrowed, each as "{path} {old mode}->{new mode}".
std::vector<std::string> narrow_own_files(const config::Config& config);

}  // namespace pelorin::service
