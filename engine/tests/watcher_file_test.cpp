#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "common/error.h"
#include "config/sections.h"
#include "metrics/metrics.h"
#include "parser/message.h"
#include "queue/message_queue.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "watcher/file_watcher.h"

namespace pelorin::watcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pelorin::testing::LogCapture;
using pelorin::testing::TempDir;

constexpr auto kDeadline = 10s;
constexpr std::string_view kMessage =
    "MSH|^~\\&|LAB|NORTH|EHR|SOUTH|20250203090507||ORU^R01|CTRL0001|P|2.5\r"
    "PID|1||12345^^^MRN||Doe^Jane\r"
    "OBX|1|NM|GLU^Glucose||5.4|mmol/L\r";

void write_file(const fs::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The counters are process-wide: tests look at how much they moved.
std::uint64_t files_processed(const char* result) {
  return metrics::files_processed_total().with(result).get();
}
std::uint64_t files_moved(const char* destination) {
  return metrics::files_moved_total().with(destination).get();
}
std::uint64_t failed_inputs(const char* reason) {
  return metrics::messages_failed_total().with("file", reason).get();
}

// Waits for a condition on the file system, looking again every few milliseconds.
bool eventually(const std::function<bool()>& condition) {
  auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::vector<fs::path> entries(const fs::path& dir) {
  std::vector<fs::path> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ShouldProcessTest, TakesTheHl7ExtensionInAnyLetterCase) {
  struct Case {
    const char* path;
    bool taken;
  };
  const Case cases[] = {
      {"in/a.hl7", true}, {"in/a.HL7", true},      {"in/b.Hl7", true},     {"in/x.y.hL7", true},
      {"in/..hl7", true}, {"in/a.hl7.tmp", false}, {"in/a.txt", false},    {"in/noext", false},
      {"in/.hl7", false}, {"in/a.hl", false},      {"in/a.hl77", false},   {"in/a.h17", false},
      {"in/a.", false},   {"in/processed", false}, {"in/a\xff.hl7", true}, {"in/a.hl\xff", false},
  };
  for (const auto& c : cases) EXPECT_EQ(FileWatcher::should_process(c.path), c.taken) << c.path;
}

class FileWatcherTest : public ::testing::Test {
 protected:
  FileWatcherTest()
      : inbox_(tmp_ / "inbox"),
        queue_(queue::MessageQueue::open(config::RedbConfig{tmp_ / "queue"}, 10)) {}

  ~FileWatcherTest() override {
    shutdown_.fire();
    watcher_.reset();
  }

  void start() {
    config::WatcherConfig config;
    config.directory = inbox_;
    config.enabled = true;
    watcher_ = std::make_unique<FileWatcher>(config, queue_);
    finished_ = watcher_->start(shutdown_.signal());
  }

  std::vector<queue::QueuedMessage> records() const { return queue_->list(std::nullopt, 100, 0); }

  bool in_processed(const std::string& name) const {
    return eventually([&] { return fs::exists(inbox_ / "processed" / name); });
  }
  bool in_failed(const std::string& name) const {
    return eventually([&] { return fs::exists(inbox_ / "failed" / name); });
  }

  // Drops a valid marker and waits until it is in "processed"; changes reported before it
  // have been looked at by then.
  void sync() {
    auto name = "marker" + std::to_string(++markers_) + ".hl7";
    write_file(inbox_ / name, kMessage);
    ASSERT_TRUE(in_processed(name)) << name;
  }

  TempDir tmp_;
  LogCapture logs_;
  fs::path inbox_;
  std::shared_ptr<queue::MessageQueue> queue_;
  ShutdownSender shutdown_;
  std::unique_ptr<FileWatcher> watcher_;
  std::future<void> finished_;
  int markers_ = 0;
};

TEST_F(FileWatcherTest, ValidFileIsQueuedFromItsPathAndMovedToProcessed) {
  const auto received = metrics::messages_received_total().with("file").get();
  const auto succeeded = files_processed("success");
  const auto moved = files_moved("processed");
  start();
  EXPECT_TRUE(fs::is_directory(inbox_ / "processed"));
  EXPECT_TRUE(fs::is_directory(inbox_ / "failed"));
  EXPECT_TRUE(logs_.contains({"INFO pelorin::watcher: Watching directory: " + inbox_.string()}));

  const auto path = inbox_ / "a.hl7";
  write_file(path, kMessage);
  ASSERT_TRUE(in_processed("a.hl7"));
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(read_file(inbox_ / "processed" / "a.hl7"), kMessage);

  auto stored = records();
  ASSERT_EQ(stored.size(), 1u);
  const auto& record = stored.front();
  EXPECT_EQ(record.source.source_type, queue::SourceType::File);
  EXPECT_EQ(record.source.details, "file:" + path.string());
  EXPECT_EQ(record.priority, queue::Priority::Normal);
  EXPECT_EQ(record.content, parser::Message::parse(kMessage).to_hl7_string());
  EXPECT_TRUE(logs_.contains({"INFO pelorin::watcher: Processing file: " + path.string()}));
  EXPECT_TRUE(logs_.wait_for(
      {"INFO pelorin::watcher: Enqueued message " + record.id + " from " + path.string()}));
  EXPECT_EQ(metrics::messages_received_total().with("file").get(), received + 1);
  EXPECT_TRUE(eventually([&] { return files_processed("success") == succeeded + 1; }));
  EXPECT_EQ(files_moved("processed"), moved + 1);
}

TEST_F(FileWatcherTest, OnlyHl7NamesAreTakenAndTheRestLeftUntouched) {
  start();
  const std::vector<std::string> taken = {"a.hl7", "b.HL7", "c.Hl7"};
  const std::vector<std::string> left = {"a.hl7.tmp", "a.txt", "noext", ".hl7"};
  for (const auto& name : left) write_file(inbox_ / name, kMessage);
  for (const auto& name : taken) write_file(inbox_ / name, kMessage);
  for (const auto& name : taken) EXPECT_TRUE(in_processed(name)) << name;
  sync();
  for (const auto& name : left) EXPECT_EQ(read_file(inbox_ / name), kMessage) << name;
  EXPECT_TRUE(entries(inbox_ / "failed").empty());
  EXPECT_EQ(records().size(), taken.size() + 1);
}

TEST_F(FileWatcherTest, TempFileRenamedToHl7IsTaken) {
  start();
  write_file(inbox_ / "a.hl7.tmp", kMessage);
  fs::rename(inbox_ / "a.hl7.tmp", inbox_ / "a.hl7");
  ASSERT_TRUE(in_processed("a.hl7"));
  EXPECT_EQ(records().size(), 1u);
  EXPECT_EQ(entries(inbox_), (std::vector<fs::path>{"failed", "processed"}));
}

TEST_F(FileWatcherTest, SlowlyWrittenFileIsTakenOnceAndWhole) {
  start();
  // Written in sittings (open, append, close), each close reported on its own.
  const auto path = inbox_ / "slow.hl7";
  std::string whole(kMessage);
  std::ofstream(path, std::ios::binary) << kMessage;
  for (int i = 2; i <= 8; ++i) {
    std::this_thread::sleep_for(60ms);  // the writer's own pace
    auto segment = "OBX|" + std::to_string(i) + "|NM|GLU^Glucose||5." + std::to_string(i) + "\r";
    std::ofstream(path, std::ios::binary | std::ios::app) << segment;
    whole += segment;
  }
  ASSERT_TRUE(in_processed("slow.hl7"));
  sync();
  auto stored = records();
  ASSERT_EQ(stored.size(), 2u);  // the file and the marker
  auto it = std::find_if(stored.begin(), stored.end(), [&](const auto& r) {
    return r.source.details == "file:" + path.string();
  });
  ASSERT_NE(it, stored.end());
  EXPECT_EQ(it->content, parser::Message::parse(whole).to_hl7_string());
}

TEST_F(FileWatcherTest, UnreadableOrBadFilesGoToFailedWithTheReasonLogged) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"empty.hl7", [](const fs::path& p) { write_file(p, ""); }, "Empty message"},
      {"bom.hl7", [](const fs::path& p) { write_file(p, "\xEF\xBB\xBF" + std::string(kMessage)); },
       "Message must start with MSH segment"},
      {"latin1.hl7", [](const fs::path& p) { write_file(p, "MSH|^~\\&|M\xfcller\r"); },
       "File is not valid UTF-8"},
      {"huge.hl7",
       [](const fs::path& p) {
         write_file(p, kMessage);
         fs::resize_file(p, FileWatcher::kMaxFileSize + 1);  // sparse: costs no disk
       },
       "File exceeds the maximum size of 67108864 bytes"},
      {"folder.hl7", [](const fs::path& p) { fs::create_directory(p); }, "Is a directory"},
      // A reader that waited for a writer here would hang its task for ever.
      {"pipe.hl7", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "Not a regular file"},
  };
  const auto failed = files_processed("failure");
  const auto moved = files_moved("failed");
  const auto unreadable = failed_inputs("decode");
  const auto unparsable = failed_inputs("parse");
  start();
  for (const auto& c : cases) {
    // Made beside the inbox and moved in whole, as a careful sender would.
    auto staged = tmp_ / c.name;
    c.make(staged);
    fs::rename(staged, inbox_ / c.name);
  }
  for (const auto& c : cases) {
    const auto path = inbox_ / c.name;
    EXPECT_TRUE(in_failed(c.name)) << c.name;
    EXPECT_TRUE(logs_.wait_for(
        {"ERROR pelorin::watcher: Failed to process " + path.string() + ": " + c.error}))
        << c.name;
    EXPECT_FALSE(fs::exists(path)) << c.name;
  }
  EXPECT_TRUE(records().empty());
  EXPECT_TRUE(eventually([&] { return files_processed("failure") == failed + cases.size(); }));
  EXPECT_EQ(files_moved("failed"), moved + cases.size());
  EXPECT_EQ(failed_inputs("decode"), unreadable + 4);  // not UTF-8, too large, folder, pipe
  EXPECT_EQ(failed_inputs("parse"), unparsable + 2);
}

TEST_F(FileWatcherTest, SecondFailedFileOfOneNameIsKeptBesideTheFirst) {
  start();
  write_file(inbox_ / "bad.hl7", "first garbage");
  ASSERT_TRUE(in_failed("bad.hl7"));
  write_file(inbox_ / "bad.hl7", "second garbage");
  ASSERT_TRUE(eventually([&] { return entries(inbox_ / "failed").size() == 2; }));

  auto names = entries(inbox_ / "failed");
  std::vector<std::string> contents;
  for (const auto& name : names) {
    EXPECT_EQ(name.extension(), ".hl7");
    EXPECT_EQ(name.string().rfind("bad", 0), 0u) << name;
    contents.push_back(read_file(inbox_ / "failed" / name));
  }
  std::sort(contents.begin(), contents.end());
  EXPECT_EQ(contents, (std::vector<std::string>{"first garbage", "second garbage"}));
  EXPECT_TRUE(fs::exists(inbox_ / "failed" / "bad.hl7"));
}

TEST_F(FileWatcherTest, SameNameInProcessedIsReplaced) {
  start();
  write_file(inbox_ / "a.hl7", kMessage);
  ASSERT_TRUE(in_processed("a.hl7"));
  std::string second = std::string(kMessage) + "NTE|1||second\r";
  write_file(inbox_ / "a.hl7", second);
  ASSERT_TRUE(eventually([&] { return records().size() == 2; }));
  ASSERT_TRUE(eventually([&] { return !fs::exists(inbox_ / "a.hl7"); }));
  EXPECT_EQ(read_file(inbox_ / "processed" / "a.hl7"), second);
  EXPECT_EQ(entries(inbox_ / "processed"), std::vector<fs::path>{"a.hl7"});
}

TEST_F(FileWatcherTest, FilePresentAtStartIsProcessed) {
  fs::create_directories(inbox_);
  write_file(inbox_ / "early.hl7", kMessage);
  start();
  ASSERT_TRUE(in_processed("early.hl7"));
  EXPECT_EQ(records().size(), 1u);
}

TEST_F(FileWatcherTest, NothingInsideProcessedOrFailedIsPickedUp) {
  fs::create_directories(inbox_ / "processed");
  fs::create_directories(inbox_ / "failed");
  write_file(inbox_ / "processed" / "old.hl7", kMessage);
  start();
  write_file(inbox_ / "processed" / "new.hl7", kMessage);
  write_file(inbox_ / "failed" / "broken.hl7", kMessage);
  sync();
  EXPECT_EQ(records().size(), 1u);  // the marker only
  EXPECT_EQ(read_file(inbox_ / "failed" / "broken.hl7"), kMessage);
  EXPECT_TRUE(fs::exists(inbox_ / "processed" / "old.hl7"));
  EXPECT_TRUE(fs::exists(inbox_ / "processed" / "new.hl7"));
}

TEST_F(FileWatcherTest, FileThatCannotBeMovedIsNotQueuedAgain) {
  start();
  // "processed" replaced by a plain file: every move into it fails.
  fs::remove(inbox_ / "processed");
  write_file(inbox_ / "processed", "");
  const auto path = inbox_ / "stuck.hl7";
  write_file(path, kMessage);
  ASSERT_TRUE(logs_.wait_for({"ERROR pelorin::watcher: Failed to move " + path.string() +
                              " to processed: Not a directory"}));
  // Reported again without a change (opened for writing and closed): not stored again.
  ::close(::open(path.c_str(), O_WRONLY));
  write_file(inbox_ / "after.hl7", kMessage);
  ASSERT_TRUE(logs_.wait_for({"Failed to move " + (inbox_ / "after.hl7").string()}));
  EXPECT_EQ(records().size(), 2u);
  EXPECT_TRUE(fs::exists(path));
}

TEST_F(FileWatcherTest, ShutdownStopsTheWatching) {
  start();
  write_file(inbox_ / "a.hl7", kMessage);
  ASSERT_TRUE(in_processed("a.hl7"));
  shutdown_.fire();
  ASSERT_EQ(finished_.wait_for(kDeadline), std::future_status::ready);
  finished_.get();
  EXPECT_TRUE(logs_.contains({"Stopped watching directory: " + inbox_.string()}));

  write_file(inbox_ / "late.hl7", kMessage);
  std::this_thread::sleep_for(700ms);  // longer than debounce and settle together
  EXPECT_TRUE(fs::exists(inbox_ / "late.hl7"));
  EXPECT_EQ(records().size(), 1u);
}

TEST_F(FileWatcherTest, StartFailsWithoutADirectoryOrWhenItsFoldersCannotBeMade) {
  FileWatcher unconfigured(config::WatcherConfig{}, queue_);
  try {
    unconfigured.start(shutdown_.signal());
    FAIL() << "start() must throw";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Watch directory not configured");
  }

  write_file(tmp_ / "plain-file", "");
  config::WatcherConfig config;
  config.directory = tmp_ / "plain-file";
  config.enabled = true;
  FileWatcher blocked(config, queue_);
  try {
    blocked.start(shutdown_.signal());
    FAIL() << "start() must throw";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Not a directory");
  }
}

}  // namespace
}  // namespace pelorin::watcher
