#include "config_commands/config_saver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>

#include "common/error.h"
#include "common/log.h"
#include "common/unique_fd.h"
#include "config/json_form.h"
#include "config/yaml_form.h"
#include "service/embedded_service.h"

namespace pelorin::desktop {
namespace {

namespace fs = std::filesystem;

const std::shared_ptr<spdlog::logger>& logger() {
  static auto instance = log::get("app_lib");
  return instance;
}

std::string os_error(int error) {
  return std::strerror(error);
}

fs::path with_extension(fs::path path, std::string_view extension) {
  return path.replace_extension(extension);
}

// Windows-style separators in the two directory values; every other text is kept as typed.
void normalise_directories(config::Config& config) {
  auto slashes = [](fs::path& path) {
    auto text = path.string();
    std::replace(text.begin(), text.end(), '\\', '/');
    path = text;
  };
  if (config.watcher.directory) slashes(*config.watcher.directory);
  if (config.redb.data_dir) slashes(*config.redb.data_dir);
}

// Writes all of `text` and syncs it; false with errno on the first failure.
bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return ::fsync(fd) == 0;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::system_error(errno, std::generic_category());
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) throw std::system_error(EIO, std::generic_category());
  return text.str();
}

// Copies `from` into `to`, created or truncated with mode 0600, not through a link.
void copy_private(const fs::path& from, const fs::path& to) {
  auto text = read_file(from);
  UniqueFd fd(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0 || ::fchmod(fd.get(), 0600) != 0 || !write_all(fd.get(), text) || !fd.close()) {
    throw std::system_error(errno, std::generic_category());
  }
}

// The temporary file, created exclusively with mode 0600. A leftover of an interrupted save
// (saves here are serialised) is removed once; a link there is removed, never followed.
int create_temporary(const fs::path& path) {
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0 && errno == EEXIST && ::unlink(path.c_str()) == 0) {
    fd = ::open(path.c_str(), flags, 0600);
  }
  return fd;
}

void sync_directory(const fs::path& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) ::fsync(fd.get());
}

bool present(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// The page never sends `redb`; a file that has one keeps it.
void keep_file_redb(const nlohmann::json& object, const fs::path& file, config::Config& config) {
  if (object.contains("redb") || !present(file)) return;
  try {
    config.redb = config::from_yaml(read_file(file)).redb;
  } catch (const std::exception&) {
    // A file that no longer reads (the user is correcting it) has no section to keep.
  }
}

}  // namespace

void ConfigSaver::rename(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    throw std::system_error(errno, std::generic_category());
  }
}

void ConfigSaver::save(const nlohmann::json& object) {
  const auto& log = logger();
  log->info("Saving Pelorin configuration...");
  config::Config config;
  try {
    config = config::from_json(object);
  } catch (const std::exception& e) {
    throw Error(std::string("Invalid configuration format: ") + e.what());
  }
  try {
    config::Config::validate(config);
  } catch (const std::exception& e) {
    throw Error(std::string("Configuration validation failed: ") + e.what());
  }
  log->info("Configuration validated successfully");

  fs::path path;
  try {
    path = service::get_config_file_path();
  } catch (const std::exception& e) {
    throw Error(std::string("Failed to get config file path: ") + e.what());
  }

  std::lock_guard one_save_at_a_time(mutex_);
  keep_file_redb(object, path, config);

  auto backup = with_extension(path, "yaml.backup");
  bool made_backup = false;
  if (present(path)) {
    try {
      copy_private(path, backup);
    } catch (const std::system_error& e) {
      throw Error("Failed to create config backup: " + os_error(e.code().value()));
    }
    made_backup = true;
    log->info("Created config backup: {}", backup.string());
  }

  normalise_directories(config);
  std::string yaml;
  try {
    yaml = config::to_yaml(config);
  } catch (const std::exception& e) {
    throw Error(std::string("Failed to serialize config to YAML: ") + e.what());
  }
  log->info("Configuration serialized to YAML with normalized paths");

  auto temporary = with_extension(path, "yaml.tmp");
  {
    UniqueFd fd(create_temporary(temporary));
    if (fd.get() < 0 || !write_all(fd.get(), yaml) || !fd.close()) {
      int error = errno;
      if (fd.get() >= 0 || error != EEXIST) ::unlink(temporary.c_str());
      throw Error("Failed to write temp config file: " + os_error(error));
    }
  }
  try {
    rename(temporary, path);
  } catch (const std::system_error& e) {
    ::unlink(temporary.c_str());
    if (made_backup) {
      try {
        copy_private(backup, path);
      } catch (const std::system_error&) {
        // The backup stays for the user; the rename's failure is what we report.
      }
    }
    throw Error("Failed to save config file: " + os_error(e.code().value()));
  }
  sync_directory(path.parent_path().empty() ? fs::path(".") : path.parent_path());
  log->info("✅ Configuration saved to: {}", path.string());
  log->info("⚠️  Application restart required for changes to take effect");
}

}  // namespace pelorin::desktop
