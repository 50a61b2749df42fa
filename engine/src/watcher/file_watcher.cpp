/*
 * Takes HL7 files from a configured inbox. start makes the private processed and failed folders,
 * then hands a WatchSession the static should_process filter and a callback into process_file,
 * which the session runs on its own pool threads. process_file reads, parses and enqueues one
 * file, records its metrics, and moves the file into processed, or into failed when a step throws.
 * Before either move it compares the device and inode now at the path with those it read, so a
 * file put under the same name meanwhile is left where it is.
 */
#include "watcher/file_watcher.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <system_error>

#include "common/error.h"
#include "common/log.h"
#include "common/log_text.h"
#include "metrics/metrics.h"
#include "parser/message.h"
#include "queue/message_queue.h"
#include "watcher/file_moves.h"
#include "watcher/inbox_file.h"
#include "watcher/watch_session.h"

namespace pelorin::watcher {
namespace {

namespace fs = std::filesystem;

bool is_hl7_extension(std::string_view ext) {
  if (ext.size() != 3) return false;
  // The third character is a digit, so it is compared as it stands; "a.HL7" and "a.Hl7" both pass.
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return lower(ext[0]) == 'h' && lower(ext[1]) == 'l' && ext[2] == '7';
}

// Creates one of the inbox's own folders, readable by the engine's user alone: the files moved
// into it hold patient data. One that is there already must be a real folder, not a link to
// somewhere else.
void create_private_folder(const fs::path& folder) {
  std::error_code ec;
  // Makes the inbox and its parents when they are missing, so a fresh install can start.
  fs::create_directories(folder.parent_path(), ec);
  if (ec) throw Error(ec.message());
  // Mode 0700 applies only when the folder is new; an existing one is checked below, not changed.
  if (::mkdir(folder.c_str(), 0700) == 0) return;
  if (errno != EEXIST) throw Error(std::system_category().message(errno));
  struct stat st {};
  // lstat rather than stat, so a link in the folder's place is seen as a link and not as its
  // target.
  if (::lstat(folder.c_str(), &st) != 0) throw Error(std::system_category().message(errno));
  if (S_ISLNK(st.st_mode)) {
    throw Error(folder.string() +
                " is a symbolic link, not a folder; refusing to move files there");
  }
  if (!S_ISDIR(st.st_mode)) {
    throw Error(folder.string() + " is not a folder; refusing to move files there");
  }
}

std::string store(queue::MessageQueue& queue, const fs::path& path,
                  const parser::Message& message) {
  queue::MessageSource source{queue::SourceType::File, "file:" + path.string()};
  // The queue gets the parsed message written out again in HL7 form, not the file's raw bytes.
  return queue.enqueue_text(message.to_hl7_string(), std::move(source), queue::Priority::Normal);
}

}  // namespace

FileWatcher::FileWatcher(config::WatcherConfig config, std::shared_ptr<queue::MessageQueue> queue)
    : config_(std::move(config)), queue_(std::move(queue)) {}

// Defined here, where WatchSession is complete. session_ is declared last, so it is destroyed
// first and its tasks end before config_ and queue_ go.
FileWatcher::~FileWatcher() = default;

fs::path FileWatcher::processed_folder(const fs::path& inbox) {
  return inbox / "processed";
}
fs::path FileWatcher::failed_folder(const fs::path& inbox) {
  return inbox / "failed";
}

std::future<void> FileWatcher::start(const ShutdownSignal& shutdown) {
  // Both checks come before any folder is made, so a failed call leaves the inbox untouched.
  if (!config_.directory) throw Error("Watch directory not configured");
  if (session_) throw Error("File watcher already started");
  const fs::path& dir = *config_.directory;
  create_private_folder(processed_folder(dir));
  create_private_folder(failed_folder(dir));
  log::logger(log::Target::Watcher).info("Watching directory: {}", dir.string());

  WatchSession::Options options;
  options.inbox = dir;
  options.max_files_at_once = kMaxFilesAtOnce;
  session_ = std::make_unique<WatchSession>(
      options, [](const fs::path& path) { return should_process(path); },
      [this](const fs::path& path) { process_file(path); });
  try {
    return session_->start(shutdown);
  } catch (...) {
    // Clears session_ so the "already started" check lets a later start try again.
    session_.reset();
    throw;
  }
}

bool FileWatcher::should_process(const fs::path& path) {
  auto name = path.filename().native();
  auto dot = name.rfind('.');
  // ".hl7" gives dot 0 and counts as having no extension; "a.b.hl7" is judged by "hl7" after the
  // last dot.
  if (dot == std::string::npos || dot == 0) return false;
  return is_hl7_extension(std::string_view(name).substr(dot + 1));
}

// Unlike process_file, it neither logs, records metrics nor moves the file; every failure reaches
// the caller.
std::string FileWatcher::try_process_file(const fs::path& path) const {
  auto file = read_inbox_file(path, kMaxFileSize);
  return store(*queue_, path, parser::Message::parse(file.text));
}

void FileWatcher::process_file(const fs::path& path) const {
  const auto started = std::chrono::steady_clock::now();
  // File names come from whoever may write to the inbox.
  const auto text = log::bounded(path.string());
  log::logger(log::Target::Watcher).info("Processing file: {}", text);

  std::optional<FileStamp> read_stamp;
  // A sender may have put a new file under this name while the old one was being read; the
  // new one is not ours to move (it gets its own turn once this task has ended).
  auto replaced = [&] {
    auto now_there = stamp_of(path);
    // No entry now (moved or removed) or no stamp yet (the read failed) counts as not replaced, so
    // a file that could not be read still goes to failed. The same device and inode with a new
    // size counts as the same file.
    if (!now_there || !read_stamp || now_there->same_file(*read_stamp)) return false;
    log::logger(log::Target::Watcher)
        .warn(log::with_fields(
            "File was replaced while it was processed; the new file is processed next",
            {{"path", text}}));
    return true;
  };
  auto finish = [&](std::string_view result) {
    metrics::files_processed_total().with(result).inc();
    metrics::file_processing_duration_seconds().with(result).observe_duration(
        std::chrono::steady_clock::now() - started);
  };

  std::string id;
  // Each step sets the stage before it runs, so the label is the step that threw; a missing,
  // oversized or non-UTF-8 file all count as "decode".
  const char* stage = "decode";  // what failed, for the input failure count
  try {
    auto file = read_inbox_file(path, kMaxFileSize);
    read_stamp = file.stamp;
    stage = "parse";
    auto message = parser::Message::parse(file.text);
    stage = "enqueue";
    id = store(*queue_, path, message);
    // Counted only once the queue has accepted the record.
    metrics::messages_received_total().with(label(queue::SourceType::File)).inc();
  } catch (const std::exception& e) {
    auto& log = log::logger(log::Target::Watcher);
    log.error(log::with_cause(fmt::format("Failed to process {}: {}", text, log::bounded(e.what())),
                              log, e));
    metrics::messages_failed_total().with(label(queue::SourceType::File), stage).inc();
    if (!replaced()) {
      try {
        // Keeping both means a later failed file never overwrites an earlier one of the same name
        // in failed.
        auto moved_to = move_keeping_both(path, failed_folder(*config_.directory));
        metrics::files_moved_total().with("failed").inc();
        // The names differ only when the plain name was taken and a unique one was chosen.
        if (moved_to.filename() != path.filename()) {
          log::logger(log::Target::Watcher)
              .warn("Moved {} to failed as {}: an earlier file of that name is kept there", text,
                    log::bounded(moved_to.filename().string()));
        }
      } catch (const std::exception& move_error) {
        // The file stays in the inbox; the session then finds it unchanged and leaves it alone
        // until it changes.
        log::logger(log::Target::Watcher)
            .error("Failed to move {} to failed: {}", text, log::bounded(move_error.what()));
      }
    }
    // Counted as a failure whether or not the move succeeded.
    finish("failure");
    return;
  }

  log::logger(log::Target::Watcher).info("Enqueued message {} from {}", id, text);
  if (!replaced()) {
    try {
      // In processed a newer file of the same name replaces the older one.
      move_replacing(path, processed_folder(*config_.directory));
      metrics::files_moved_total().with("processed").inc();
    } catch (const std::exception& e) {
      log::logger(log::Target::Watcher)
          .error("Failed to move {} to processed: {}", text, log::bounded(e.what()));
    }
  }
  finish("success");
}

}  // namespace pelorin::watcher
