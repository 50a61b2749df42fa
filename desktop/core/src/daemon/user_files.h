#pragma once
// The files of the per-user service: whose home they live in and how they are written.
#include <filesystem>
#include <string>

namespace pelorin::desktop {

inline constexpr const char* kServiceLabel = "com.vantyr.pelorin";

// The per-user home folder: $HOME, else the password database. Throws pelorin::Error
// "Unable to locate home directory".
std::filesystem::path home_directory();

// Writes content as the file (create or truncate, mode 0644 whatever the umask, flushed to
// disk), creating its folder when missing. Throws pelorin::Error.
void write_job_file(const std::filesystem::path& file, const std::string& content);

// Deletes the job file; throws pelorin::Error when it cannot be deleted (also when missing).
void remove_job_file(const std::filesystem::path& file);

}  // namespace pelorin::desktop
