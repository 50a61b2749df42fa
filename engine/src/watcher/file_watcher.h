#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include "common/shutdown.h"
#include "config/sections.h"

namespace pelorin::queue {
class MessageQueue;
}

namespace pelorin::watcher {

class WatchSession;

// The inbox watcher: takes HL7 messages from files dropped into a directory. Each file whose
// extension is "hl7" is read whole, parsed, stored in the queue and moved into the inbox's
// "processed" folder, or into "failed" when any of that fails (the reason is logged).
class FileWatcher {
 public:
  // Larger files go to "failed"; the same bound as an MLLP frame.
  static constexpr std::uint64_t kMaxFileSize = std::uint64_t{64} << 20;
  // Files read and stored at the same time (each holds its content in memory meanwhile).
  static constexpr std::size_t kMaxFilesAtOnce = 4;

  FileWatcher(config::WatcherConfig config, std::shared_ptr<queue::MessageQueue> queue);
  // Stops watching, if it still does, and waits for the file tasks.
  ~FileWatcher();
  FileWatcher(const FileWatcher&) = delete;
  FileWatcher& operator=(const FileWatcher&) = delete;

  // Creates "processed" and "failed" in the inbox and starts watching it; files already
  // there are processed first. Throws pelorin::Error when the directory is not configured
  // ("Watch directory not configured"), a folder cannot be created, or the inbox cannot be
  // watched. Otherwise it watches until `shutdown` fires; the future is ready once the
  // watching has stopped and every file task already started has ended. Errors on single
  // files are logged and never end it. Call once.
  std::future<void> start(const ShutdownSignal& shutdown);

  // True when the file name's extension (after its last dot; a name whose only dot is its
  // first character has none) is "hl7" in any letter case.
  static bool should_process(const std::filesystem::path& path);

  // The inbox's own folders, for the files it has taken and for those it could not take.
  static std::filesystem::path processed_folder(const std::filesystem::path& inbox);
  static std::filesystem::path failed_folder(const std::filesystem::path& inbox);

  // Processes one file and moves it into "processed" or "failed"; every failure is logged.
  void process_file(const std::filesystem::path& path) const;

  // Reads, parses and stores one file; gives the queue record's identifier. Throws
  // pelorin::Error.
  std::string try_process_file(const std::filesystem::path& path) const;

 private:
  config::WatcherConfig config_;
  std::shared_ptr<queue::MessageQueue> queue_;
  std::unique_ptr<WatchSession> session_;
};

}  // namespace pelorin::watcher
