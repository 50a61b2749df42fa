#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace pelorin::watcher {

// What tells one state of a directory entry from another: the same path holding another
// file (a different inode) or changed content (size, modification time) reads differently.
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;

  bool same_file(const FileStamp& other) const {
    return device == other.device && inode == other.inode;
  }
  bool operator==(const FileStamp&) const = default;
};

// The entry's own stamp (a symbolic link's, not its target's); none when nothing is there.
std::optional<FileStamp> stamp_of(const std::filesystem::path& path);

struct InboxFile {
  std::string text;
  FileStamp stamp;  // of the file that was read
};

// Reads a regular file whole as UTF-8 text, refusing anything larger than `max_size` bytes.
// A symbolic link is never followed. Whatever it opens, other than a folder, is left readable
// by its owner alone (the file holds patient data and goes on into "processed" or "failed").
// Throws pelorin::Error with the operating system's message ("No such file or directory",
// "Is a directory", ...) or with what is wrong with the entry or its content.
InboxFile read_inbox_file(const std::filesystem::path& path, std::uint64_t max_size);

}  // namespace pelorin::watcher
