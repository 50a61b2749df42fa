#include "queue/queue_directory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "common/error.h"

namespace pelorin::queue {
namespace {

[[noreturn]] void fail(const std::string& what, int error) {
  throw Error(what + ": " + std::strerror(error));
}

void prepare_default_directory(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir.parent_path(), ec);
  if (ec)
    throw Error("Failed to create directory " + dir.parent_path().string() + ": " + ec.message());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    fail("Failed to create queue directory " + dir.string(), errno);
  }
  struct stat link_info {};
  if (::lstat(dir.c_str(), &link_info) != 0)
    fail("Failed to inspect queue directory " + dir.string(), errno);
  struct stat info {};
  if (::stat(dir.c_str(), &info) != 0)
    fail("Failed to inspect queue directory " + dir.string(), errno);
  if (!S_ISDIR(info.st_mode))
    throw Error("Queue directory " + dir.string() + " is not a directory");
  auto me = ::geteuid();
  if (link_info.st_uid != me || info.st_uid != me) {
    throw Error("Queue directory " + dir.string() +
                " is owned by another user; refusing to keep messages there");
  }
  if ((info.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    fail("Failed to make queue directory " + dir.string() + " private", errno);
  }
}

}  // namespace

std::filesystem::path queue_directory(const std::optional<std::filesystem::path>& data_dir) {
  if (data_dir) return *data_dir;
  std::error_code ec;
  auto tmp = std::filesystem::temp_directory_path(ec);
  if (ec) throw Error("Failed to find the system temporary directory: " + ec.message());
  return tmp / "pelorin";
}

std::filesystem::path queue_database_path(const std::optional<std::filesystem::path>& data_dir) {
  return queue_directory(data_dir) / "queue.redb";
}

void prepare_queue_directory(const std::optional<std::filesystem::path>& data_dir) {
  auto dir = queue_directory(data_dir);
  if (!data_dir) {
    prepare_default_directory(dir);
    return;
  }
  if (!dir.has_filename()) dir = dir.parent_path();  // "/data/queue/" names "/data/queue"
  std::error_code ec;
  if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path(), ec);
  if (!ec && ::mkdir(dir.c_str(), 0700) != 0) {
    if (errno != EEXIST) {
      ec = std::error_code(errno, std::system_category());
    } else if (!std::filesystem::is_directory(dir, ec) && !ec) {
      ec = std::make_error_code(std::errc::not_a_directory);
    }
  }
  if (ec) throw Error("Failed to create queue directory " + dir.string() + ": " + ec.message());
}

}  // namespace pelorin::queue
