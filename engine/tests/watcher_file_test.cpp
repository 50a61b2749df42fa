/*
 * Tests the file watcher end to end through the real queue, parser, metrics and logs. Each fixture
 * test gets a fresh temporary inbox and queue, starts a FileWatcher against a shutdown signal,
 * drops entries into the inbox, and then waits by polling or on log lines until they reach
 * processed or failed. Metric counters are shared by the whole process, so each test reads them
 * before start() and checks how far they moved. sync() drops a valid marker file, so a test can
 * check that something did not happen once everything reported before the marker has been handled.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "common/error.h"
#include "common/log_text.h"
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
using pelorin::testing::mode_of;
using pelorin::testing::read_file;
using pelorin::testing::TempDir;

// Upper bound for every polling or log wait, so a failing test stops after this time instead of
// hanging.
constexpr auto kDeadline = 10s;
// The valid input used throughout, with segments separated by carriage returns. Tests compare
// queued content with its parsed and re-serialised form, not with these raw bytes.
constexpr std::string_view kMessage =
    "MSH|^~\\&|LAB|NORTH|EHR|SOUTH|20250203090507||ORU^R01|CTRL0001|P|2.5\r"
    "PID|1||12345^^^MRN||Doe^Jane\r"
    "OBX|1|NM|GLU^Glucose||5.4|mmol/L\r";

// Binary mode keeps the carriage returns as they are. An existing file is truncated, and the
// stream closes when `out` leaves scope.
void write_file(const fs::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
}

// The counters are process-wide: tests look at how much they moved.
std::uint64_t files_processed(const char* result) {
  // with() selects the series for one label value, and get() reads its current count.
  return metrics::files_processed_total().with(result).get();
}
std::uint64_t files_moved(const char* destination) {
  return metrics::files_moved_total().with(destination).get();
}
std::uint64_t failed_inputs(const char* reason) {
  // This counter carries two labels, the source ("file") and the failure reason.
  return metrics::messages_failed_total().with("file", reason).get();
}

// Waits for a condition on the file system, looking again every few milliseconds.
bool eventually(const std::function<bool()>& condition) {
  // The deadline is fixed once, before the first check, so it bounds the whole wait rather than
  // each check.
  auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (!condition()) {
    // Returns false instead of asserting, so callers can choose EXPECT or ASSERT and add their own
    // context.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::vector<fs::path> entries(const fs::path& dir) {
  std::vector<fs::path> names;
  // Only file names are kept, so results compare directly with literals such as "failed".
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  // Directory iteration order is unspecified, so sorting makes comparisons with literal vectors
  // stable.
  std::sort(names.begin(), names.end());
  return names;
}

// What a folder holds, to tell whether anything in it was changed: each entry by its relative
// path, with its content (a link's target) and mode.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    // symlink_status describes a link itself without following it, so building a snapshot never
    // reads through a planted link.
    auto status = e.symlink_status();
    // The permission bits lead each entry, so a change of mode alone makes two snapshots differ.
    std::string what = std::to_string(static_cast<unsigned>(status.permissions())) + " ";
    if (fs::is_symlink(status)) {
      what += "-> " + fs::read_symlink(e.path()).string();
    } else if (fs::is_regular_file(status)) {
      what += read_file(e.path());
    }
    // Keys are relative to `dir`, and std::map keeps them ordered, so two snapshots of the same
    // folder compare equal with ==.
    out[fs::relative(e.path(), dir).string()] = what;
  }
  return out;
}

// True when no line holds a control character: each event stayed on its own line.
bool all_single_lines(const std::vector<std::string>& lines) {
  return std::all_of(lines.begin(), lines.end(), [](const std::string& line) {
    return std::none_of(line.begin(), line.end(), [](char c) {
      auto b = static_cast<unsigned char>(c);
      // Bytes below 0x20 (newline, carriage return, escape) and DEL fail the check. Bytes from
      // 0x80 up pass, so UTF-8 text in a path is allowed.
      return b < 0x20 || b == 0x7F;
    });
  });
}

// The table shows that only the last extension counts, compared without regard to letter case. A
// name that is just ".hl7" is refused while "..hl7" is taken. A stray non-UTF-8 byte in the stem
// does not stop a file, but one in the extension does.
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
  // The path is streamed on failure to identify which row broke.
  for (const auto& c : cases) EXPECT_EQ(FileWatcher::should_process(c.path), c.taken) << c.path;
}

class FileWatcherTest : public ::testing::Test {
 protected:
  // The inbox is not created here. Some tests create it before start(), and the others rely on
  // start() to make it with its subfolders.
  FileWatcherTest()
      : inbox_(tmp_ / "inbox"),
        queue_(queue::MessageQueue::open(config::RedbConfig{tmp_ / "queue"}, 10)) {}

  // Shutdown fires first so the watching stops, and the watcher is then destroyed in the body,
  // before queue_, shutdown_ and logs_, which it uses.
  ~FileWatcherTest() override {
    shutdown_.fire();
    watcher_.reset();
  }

  // The returned future becomes ready once watching has stopped. It is kept in finished_ so a test
  // can wait on it.
  void start() {
    config::WatcherConfig config;
    config.directory = inbox_;
    config.enabled = true;
    watcher_ = std::make_unique<FileWatcher>(config, queue_);
    finished_ = watcher_->start(shutdown_.signal());
  }

  // Reads the queue as it is now, so callers wait for the files to settle before counting.
  std::vector<queue::QueuedMessage> records() const { return queue_->list(std::nullopt, 100, 0); }

  // Checks only that the name exists in the folder, polling until kDeadline.
  bool in_processed(const std::string& name) const {
    return eventually([&] { return fs::exists(inbox_ / "processed" / name); });
  }
  bool in_failed(const std::string& name) const {
    return eventually([&] { return fs::exists(inbox_ / "failed" / name); });
  }

  // Drops a valid marker and waits until it is in "processed"; changes reported before it
  // have been looked at by then.
  void sync() {
    // The counter gives every marker a new name, so a marker already in processed cannot satisfy a
    // later wait. Markers are queued too, which is why record counts include them.
    auto name = "marker" + std::to_string(++markers_) + ".hl7";
    write_file(inbox_ / name, kMessage);
    // A fatal assertion here returns only from sync(), and the calling test keeps running.
    ASSERT_TRUE(in_processed(name)) << name;
  }

  // Declared first because inbox_ and queue_ are built from it, and members are initialised in
  // declaration order.
  TempDir tmp_;
  // Created before the watcher, so every line the watcher logs is captured.
  LogCapture logs_;
  fs::path inbox_;
  std::shared_ptr<queue::MessageQueue> queue_;
  ShutdownSender shutdown_;
  std::unique_ptr<FileWatcher> watcher_;
  std::future<void> finished_;
  int markers_ = 0;
};

TEST_F(FileWatcherTest, ValidFileIsQueuedFromItsPathAndMovedToProcessed) {
  // Baselines are taken before start(), because other tests have already moved these process-wide
  // counters.
  const auto received = metrics::messages_received_total().with("file").get();
  const auto succeeded = files_processed("success");
  const auto moved = files_moved("processed");
  start();
  // The subfolders exist as soon as start() returns, before any file is dropped.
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
  // The source records the path where the file was dropped, not where it ends up.
  EXPECT_EQ(record.source.details, "file:" + path.string());
  EXPECT_EQ(record.priority, queue::Priority::Normal);
  EXPECT_EQ(record.content, parser::Message::parse(kMessage).to_hl7_string());
  EXPECT_TRUE(logs_.contains({"INFO pelorin::watcher: Processing file: " + path.string()}));
  // The enqueue line may be written after the move is already visible, so the test waits for it
  // instead of checking at once.
  EXPECT_TRUE(logs_.wait_for(
      {"INFO pelorin::watcher: Enqueued message " + record.id + " from " + path.string()}));
  EXPECT_EQ(metrics::messages_received_total().with("file").get(), received + 1);
  // The success counter may rise just after the move, so it is polled.
  EXPECT_TRUE(eventually([&] { return files_processed("success") == succeeded + 1; }));
  EXPECT_EQ(files_moved("processed"), moved + 1);
}

// Entries that anyone who may drop files could plant: nothing outside the inbox is read,
// written or moved, and every event stays one log line.
TEST_F(FileWatcherTest, HostileEntriesReachNothingOutsideTheInbox) {
  const auto outside = tmp_ / "outside";
  fs::create_directories(outside / "elsewhere");
  // The extra note segment is searched for in every record at the end, which proves the file was
  // never read through the link.
  write_file(outside / "patient.hl7", std::string(kMessage) + "NTE|1||readable by us alone\r");
  // Owner-only mode. The snapshot records it, so any change of mode shows up too.
  fs::permissions(outside / "patient.hl7", fs::perms::owner_read | fs::perms::owner_write);
  write_file(outside / "elsewhere" / "kept.hl7", "kept");
  // Taken before the watcher starts, so anything it touches outside the inbox changes the later
  // snapshot.
  const auto before = snapshot(outside);
  start();

  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    std::string folder;  // where the entry ends
    std::string log;     // after the path in "... {path}..."
  };
  // The first case is a link to the private file, which must be moved unread to failed. The second
  // is a valid file whose name holds a newline, a forged log prefix and a terminal escape. It must
  // be processed, and its name must appear only in escaped form.
  const std::vector<Case> cases = {
      {"linked.hl7", [&](const fs::path& p) { fs::create_symlink(outside / "patient.hl7", p); },
       "failed", ": Not a regular file: a symbolic link is never read"},
      {"evil\n2026-01-01T00:00:00.000000Z ERROR pelorin::api: forged\x1b[2J.hl7",
       [](const fs::path& p) { write_file(p, kMessage); }, "processed", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The entry is staged outside and renamed in, so the watcher's first sight of it is the
    // finished entry.
    c.make(tmp_ / c.name);  // staged beside the inbox, then moved in whole
    fs::rename(tmp_ / c.name, inbox_ / c.name);
    const auto moved = inbox_ / c.folder / c.name;
    // symlink_status is used so a moved link is found even though its target lies outside.
    EXPECT_TRUE(eventually([&] { return fs::exists(fs::symlink_status(moved)); }));
    EXPECT_FALSE(fs::exists(fs::symlink_status(inbox_ / c.name)));
    // The path is matched in escaped form, so a raw newline or escape written to the log would
    // fail this wait.
    EXPECT_TRUE(
        logs_.wait_for({log::escape_control_characters((inbox_ / c.name).string()) + c.log}));
  }
  // The link itself was moved, not a copy of what it points to.
  EXPECT_TRUE(fs::is_symlink(inbox_ / "failed" / "linked.hl7"));

  // processed/ swapped for a link to another folder while the watcher runs: files stay put.
  fs::remove(inbox_ / "processed" / cases[1].name);
  fs::remove(inbox_ / "processed");
  fs::create_directory_symlink(outside / "elsewhere", inbox_ / "processed");
  const auto stuck = inbox_ / "stuck.hl7";
  write_file(stuck, kMessage);
  // The move is refused because processed is now a link leading outside the inbox.
  EXPECT_TRUE(logs_.wait_for({"ERROR pelorin::watcher: Failed to move " + stuck.string() +
                              " to processed: " + (inbox_ / "processed").string() +
                              " is a symbolic link, not a folder"}));
  EXPECT_TRUE(fs::exists(stuck));

  EXPECT_EQ(snapshot(outside), before);
  for (const auto& record : records()) {
    EXPECT_EQ(record.content.find("readable by us alone"), std::string::npos);
  }
  // stuck.hl7 is queued even though its move failed afterwards.
  EXPECT_EQ(records().size(), 2u);  // the evil name and stuck.hl7
  EXPECT_TRUE(all_single_lines(logs_.lines()));
}

// Patient files go where only the engine's user can read them.
TEST_F(FileWatcherTest, FoldersAreMadePrivateAndMovedFilesOwnerOnly) {
  fs::create_directories(inbox_);
  // fs::permissions sets these bits exactly, without the process umask.
  fs::permissions(inbox_, fs::perms::owner_all | fs::perms::group_all | fs::perms::others_all);
  start();
  EXPECT_EQ(mode_of(inbox_ / "processed"), 0700u);
  EXPECT_EQ(mode_of(inbox_ / "failed"), 0700u);
  // The inbox stays open to everyone, while the subfolders it holds are private.
  EXPECT_EQ(mode_of(inbox_), 0777u);  // the inbox keeps its mode: others drop files into it

  const std::vector<std::pair<std::string, std::string>> files = {
      {"good.hl7", std::string(kMessage)}, {"bad.hl7", "garbage"}};
  for (const auto& [name, content] : files) {
    write_file(tmp_ / name, content);
    // The files arrive readable by everyone, so the 0600 checked below must come from the watcher.
    fs::permissions(tmp_ / name, fs::perms::owner_read | fs::perms::owner_write |
                                     fs::perms::group_read | fs::perms::others_read);
    fs::rename(tmp_ / name, inbox_ / name);
  }
  ASSERT_TRUE(in_processed("good.hl7"));
  ASSERT_TRUE(in_failed("bad.hl7"));
  // The mode is narrowed to owner-only whether the file succeeded or failed.
  EXPECT_EQ(mode_of(inbox_ / "processed" / "good.hl7"), 0600u);
  EXPECT_EQ(mode_of(inbox_ / "failed" / "bad.hl7"), 0600u);
}

TEST_F(FileWatcherTest, OnlyHl7NamesAreTakenAndTheRestLeftUntouched) {
  start();
  const std::vector<std::string> taken = {"a.hl7", "b.HL7", "c.Hl7"};
  const std::vector<std::string> left = {"a.hl7.tmp", "a.txt", "noext", ".hl7"};
  // The refused names are written first. Once the taken ones and the marker are through, those
  // earlier events have been handled too.
  for (const auto& name : left) write_file(inbox_ / name, kMessage);
  for (const auto& name : taken) write_file(inbox_ / name, kMessage);
  for (const auto& name : taken) EXPECT_TRUE(in_processed(name)) << name;
  sync();
  for (const auto& name : left) EXPECT_EQ(read_file(inbox_ / name), kMessage) << name;
  EXPECT_TRUE(entries(inbox_ / "failed").empty());
  // The +1 is the marker.
  EXPECT_EQ(records().size(), taken.size() + 1);
}

TEST_F(FileWatcherTest, TempFileRenamedToHl7IsTaken) {
  start();
  write_file(inbox_ / "a.hl7.tmp", kMessage);
  fs::rename(inbox_ / "a.hl7.tmp", inbox_ / "a.hl7");
  ASSERT_TRUE(in_processed("a.hl7"));
  EXPECT_EQ(records().size(), 1u);
  // Only the two subfolders remain, so no trace of the temporary name is left behind.
  EXPECT_EQ(entries(inbox_), (std::vector<fs::path>{"failed", "processed"}));
}

TEST_F(FileWatcherTest, SlowlyWrittenFileIsTakenOnceAndWhole) {
  start();
  // Written in sittings (open, append, close), each close reported on its own.
  const auto path = inbox_ / "slow.hl7";
  std::string whole(kMessage);
  // The first sitting already writes a complete, valid message. Taking the file at the first close
  // would store only part of it.
  std::ofstream(path, std::ios::binary) << kMessage;
  for (int i = 2; i <= 8; ++i) {
    std::this_thread::sleep_for(60ms);  // the writer's own pace
    auto segment = "OBX|" + std::to_string(i) + "|NM|GLU^Glucose||5." + std::to_string(i) + "\r";
    std::ofstream(path, std::ios::binary | std::ios::app) << segment;
    whole += segment;
  }
  ASSERT_TRUE(in_processed("slow.hl7"));
  // The marker gives a second, partial take time to show up, and the count below rules one out.
  sync();
  auto stored = records();
  ASSERT_EQ(stored.size(), 2u);  // the file and the marker
  auto it = std::find_if(stored.begin(), stored.end(), [&](const auto& r) {
    return r.source.details == "file:" + path.string();
  });
  ASSERT_NE(it, stored.end());
  // The stored message holds every segment appended by later sittings.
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
         // One byte past the limit. The file is extended without writing data.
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
  // Each of the six cases counts once as a failure.
  EXPECT_TRUE(eventually([&] { return files_processed("failure") == failed + cases.size(); }));
  EXPECT_EQ(files_moved("failed"), moved + cases.size());
  EXPECT_EQ(failed_inputs("decode"), unreadable + 4);  // not UTF-8, too large, folder, pipe
  // The empty file and the one with bytes before MSH.
  EXPECT_EQ(failed_inputs("parse"), unparsable + 2);
}

TEST_F(FileWatcherTest, SecondFailedFileOfOneNameIsKeptBesideTheFirst) {
  start();
  write_file(inbox_ / "bad.hl7", "first garbage");
  ASSERT_TRUE(in_failed("bad.hl7"));
  // A new file with the same name, written after the first one has moved.
  write_file(inbox_ / "bad.hl7", "second garbage");
  ASSERT_TRUE(eventually([&] { return entries(inbox_ / "failed").size() == 2; }));

  auto names = entries(inbox_ / "failed");
  std::vector<std::string> contents;
  for (const auto& name : names) {
    EXPECT_EQ(name.extension(), ".hl7");
    // rfind with position 0 tests for a "bad" prefix. The exact form of the second name is left
    // open.
    EXPECT_EQ(name.string().rfind("bad", 0), 0u) << name;
    contents.push_back(read_file(inbox_ / "failed" / name));
  }
  std::sort(contents.begin(), contents.end());
  EXPECT_EQ(contents, (std::vector<std::string>{"first garbage", "second garbage"}));
  // The first file keeps its original name.
  EXPECT_TRUE(fs::exists(inbox_ / "failed" / "bad.hl7"));
}

TEST_F(FileWatcherTest, SameNameInProcessedIsReplaced) {
  start();
  write_file(inbox_ / "a.hl7", kMessage);
  ASSERT_TRUE(in_processed("a.hl7"));
  std::string second = std::string(kMessage) + "NTE|1||second\r";
  write_file(inbox_ / "a.hl7", second);
  // The second record shows the new content was queued, although the name matches a processed
  // file.
  ASSERT_TRUE(eventually([&] { return records().size() == 2; }));
  // The record can appear before the move, so the test also waits for the inbox copy to go.
  ASSERT_TRUE(eventually([&] { return !fs::exists(inbox_ / "a.hl7"); }));
  EXPECT_EQ(read_file(inbox_ / "processed" / "a.hl7"), second);
  // The earlier copy was overwritten, not kept beside the new one.
  EXPECT_EQ(entries(inbox_ / "processed"), std::vector<fs::path>{"a.hl7"});
}

TEST_F(FileWatcherTest, FilePresentAtStartIsProcessed) {
  fs::create_directories(inbox_);
  write_file(inbox_ / "early.hl7", kMessage);
  start();
  // The file was present before start(), so no change event announced it, yet it must still be
  // taken.
  ASSERT_TRUE(in_processed("early.hl7"));
  EXPECT_EQ(records().size(), 1u);
}

// Files already in the subfolders at start, and files written there later, must all be ignored.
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
  // A plain file where the folder should be, so every move into processed fails with "Not a
  // directory".
  write_file(inbox_ / "processed", "");
  const auto path = inbox_ / "stuck.hl7";
  write_file(path, kMessage);
  ASSERT_TRUE(logs_.wait_for({"ERROR pelorin::watcher: Failed to move " + path.string() +
                              " to processed: Not a directory"}));
  // Reported again without a change (opened for writing and closed): not stored again.
  ::close(::open(path.c_str(), O_WRONLY));
  // after.hl7 serves as the sync point here, because the usual marker cannot reach processed. Once
  // its failure is logged, the earlier reopen has been dealt with.
  write_file(inbox_ / "after.hl7", kMessage);
  ASSERT_TRUE(logs_.wait_for({"Failed to move " + (inbox_ / "after.hl7").string()}));
  // One record for stuck.hl7 and one for after.hl7.
  EXPECT_EQ(records().size(), 2u);
  EXPECT_TRUE(fs::exists(path));
}

TEST_F(FileWatcherTest, ShutdownStopsTheWatching) {
  start();
  write_file(inbox_ / "a.hl7", kMessage);
  ASSERT_TRUE(in_processed("a.hl7"));
  shutdown_.fire();
  ASSERT_EQ(finished_.wait_for(kDeadline), std::future_status::ready);
  // get() rethrows any exception the watching ended with.
  finished_.get();
  EXPECT_TRUE(logs_.contains({"Stopped watching directory: " + inbox_.string()}));

  write_file(inbox_ / "late.hl7", kMessage);
  std::this_thread::sleep_for(700ms);  // longer than debounce and settle together
  EXPECT_TRUE(fs::exists(inbox_ / "late.hl7"));
  EXPECT_EQ(records().size(), 1u);
}

TEST_F(FileWatcherTest, StartFailsWithoutADirectoryOrWhenItsFoldersCannotBeMade) {
  // The default config has no directory, so start() throws before anything is watched.
  FileWatcher unconfigured(config::WatcherConfig{}, queue_);
  try {
    unconfigured.start(shutdown_.signal());
    FAIL() << "start() must throw";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Watch directory not configured");
  }

  write_file(tmp_ / "plain-file", "");
  config::WatcherConfig config;
  // The configured directory is a plain file, so the watcher's folders cannot be made under it.
  config.directory = tmp_ / "plain-file";
  config.enabled = true;
  FileWatcher blocked(config, queue_);
  try {
    blocked.start(shutdown_.signal());
    FAIL() << "start() must throw";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Not a directory");
  }

  // A failed/ that leads elsewhere is refused, and nothing is moved through it.
  fs::create_directories(inbox_ / "processed");
  fs::create_directories(tmp_ / "elsewhere");
  fs::create_directory_symlink(tmp_ / "elsewhere", inbox_ / "failed");
  config.directory = inbox_;
  FileWatcher linked(config, queue_);
  try {
    linked.start(shutdown_.signal());
    FAIL() << "start() must throw";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), (inbox_ / "failed").string() +
                                         " is a symbolic link, not a folder; refusing to move "
                                         "files there");
  }
  // Nothing was created or moved through the link.
  EXPECT_TRUE(fs::is_empty(tmp_ / "elsewhere"));
}

}  // namespace
}  // namespace pelorin::watcher
