/*
 * Exercises QueueStorage, the database layer under the queue: where and with which permissions it
 * creates its folder and files, which planted folders, links and foreign files make it refuse to
 * open, how records survive reopening, and how its writer groups queued operations into shared
 * transactions. The later cases write raw bytes into the file with raw_put to build older layouts
 * and damaged records, then check that opening rebuilds the indexes and sets undecodable records
 * aside. Cases that need chown skip unless run as root.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>

#include "common/uuid.h"
#include "config/sections.h"
#include "queue/queue_directory.h"
#include "queue/record_codec.h"
#include "queue/storage.h"
#include "queue/storage_core.h"
#include "queue_raw_db.h"
#include "support/error_of.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace pelorin::queue {
namespace {

using testing::error_of;

using testing::LogCapture;
using testing::mode_of;
using testing::raw_put;
using testing::read_file;
using testing::TempDir;

// Only data_dir is set; every other storage setting keeps its default, so each test opens the
// queue with the same options apart from its folder.
config::RedbConfig redb(const std::filesystem::path& dir) {
  config::RedbConfig config;
  config.data_dir = dir;
  return config;
}

// Each call draws a fresh random identifier, so records made in a loop never replace one another;
// created_at and updated_at start equal.
QueuedMessage record(MessageState state = MessageState::Pending, std::string content = "MSH|1") {
  QueuedMessage r;
  r.id = new_uuid_v4();
  r.content = std::move(content);
  r.state = state;
  r.max_attempts = 10;
  r.source = {SourceType::Tcp, "127.0.0.1:5000"};
  r.created_at = r.updated_at = now_utc();
  return r;
}

// Points the system temporary directory somewhere private for one test.
class ScopedTmpdir {
 public:
  // An existing TMPDIR is kept so that the destructor can put it back; when there was none, the
  // destructor unsets the variable instead of leaving this test's value behind.
  explicit ScopedTmpdir(const std::filesystem::path& dir) {
    if (const char* old = std::getenv("TMPDIR")) previous_ = old;
    ::setenv("TMPDIR", dir.c_str(), 1);
  }
  ~ScopedTmpdir() {
    if (previous_) {
      ::setenv("TMPDIR", previous_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

 private:
  std::optional<std::string> previous_;
};

// With data_dir unset the database goes under TMPDIR in a pelorin folder; the storage is closed at
// the end of its block, before the modes are read.
TEST(QueueStorageTest, DefaultDirectoryIsPrivateToTheUser) {
  TempDir tmp;
  ScopedTmpdir scoped(tmp.path());
  LogCapture logs;
  {
    QueueStorage storage(config::RedbConfig{});
    EXPECT_EQ(storage.path(), tmp / "pelorin" / "queue.redb");
    EXPECT_EQ(storage.path(), queue_database_path(std::nullopt));
  }
  // 0700 and 0600: only the owner may list the folder or read and write the database.
  EXPECT_EQ(mode_of(tmp / "pelorin"), 0700u);
  EXPECT_EQ(mode_of(tmp / "pelorin" / "queue.redb"), 0600u);
  // Each listed fragment must appear in the captured log: the resolved path and the cache size.
  EXPECT_TRUE(logs.contains({"INFO pelorin::queue::storage: Initializing queue storage path=" +
                                 (tmp / "pelorin" / "queue.redb").string(),
                             "cache_size=268435456"}));
}

TEST(QueueStorageTest, RefusesADefaultDirectoryOwnedByAnotherUser) {
  // Handing a folder to another user with chown needs root, so other runs skip.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a directory away";
  TempDir tmp;
  ScopedTmpdir scoped(tmp.path());
  std::filesystem::create_directory(tmp / "pelorin");
  ASSERT_EQ(::chown((tmp / "pelorin").c_str(), 65534, 65534), 0);
  // error_of runs the constructor and returns the message it threw; the refusal comes before the
  // database file is created, as the next check shows.
  auto error = error_of([] { QueueStorage storage(config::RedbConfig{}); });
  EXPECT_NE(error.find("is owned by another user"), std::string::npos) << error;
  EXPECT_FALSE(std::filesystem::exists(tmp / "pelorin" / "queue.redb"));
}

TEST(QueueStorageTest, CreatesAMissingConfiguredDirectory) {
  TempDir tmp;
  const auto umask_before = ::umask(0);  // the modes are the engine's own, not the umask's
  QueueStorage storage(redb(tmp / "a" / "b"));
  ::umask(umask_before);
  EXPECT_TRUE(std::filesystem::exists(tmp / "a" / "b" / "queue.redb"));
  // QueueStats{} is all zeros: a newly created database holds nothing.
  EXPECT_EQ(storage.stats(), QueueStats{});
  // It holds patient data.
  EXPECT_EQ(mode_of(tmp / "a" / "b"), 0700u);
  EXPECT_EQ(mode_of(tmp / "a" / "b" / "queue.redb"), 0600u);
  // The lock file beside the database gets the same owner-only mode.
  EXPECT_EQ(mode_of(tmp / "a" / "b" / "queue.redb-lock"), 0600u);
}

// Whoever can write into the queue directory can plant links there that have the engine write
// into other files, so such a directory is refused, and so are links and other users' files in
// the place of the queue's own.
TEST(QueueStorageTest, RefusesADirectoryOrFilesAnotherUserCouldHavePlanted) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  namespace fs = std::filesystem;
  // The uid given as owner of every foreign folder and file; the test runs as root, so it differs
  // from the engine's user.
  constexpr uid_t kNobody = 65534;
  TempDir tmp;
  const auto ours = tmp / "ours.txt";  // a file of the engine's user that must stay as it is
  const auto planted = tmp / "planted";
  std::ofstream(ours) << "keep me";

  // Builds an arrange step that makes the folder, gives it to owner and then sets its mode; owner
  // defaults to the test's own user.
  auto folder = [](mode_t mode, uid_t owner = ::geteuid()) {
    return [=](const fs::path& dir) {
      fs::create_directory(dir);
      ASSERT_EQ(::chown(dir.c_str(), owner, owner), 0);
      ASSERT_EQ(::chmod(dir.c_str(), mode), 0);
    };
  };
  // Chains two arrange steps; the second is a std::function so that steps of different lambda
  // types can be passed.
  auto then = [](auto first, std::function<void(const fs::path&)> second) {
    return [=](const fs::path& dir) {
      first(dir);
      second(dir);
    };
  };
  // Plants a symbolic link called name inside the folder; its target need not exist, as the case
  // pointing at planted shows.
  auto link = [](const char* name, fs::path to) {
    return [=](const fs::path& dir) { fs::create_symlink(to, dir / name); };
  };
  // Plants an empty file called name owned by kNobody.
  auto foreign_file = [](const char* name) {
    return [=](const fs::path& dir) {
      std::ofstream(dir / name) << "";
      ASSERT_EQ(::chown((dir / name).c_str(), kNobody, kNobody), 0);
    };
  };
  struct Case {
    std::string name;
    std::function<void(const fs::path& dir)> arrange;
    std::string refused;  // the error after the path; empty when the queue opens
  };
  const std::string directory_refused = "; refusing to keep messages there";
  const std::string file_refused = "; refusing to use it";
  const Case cases[] = {
      {"another user's folder open to all, with a planted lock link",
       then(folder(0777, kNobody), link("queue.redb-lock", ours)),
       " is owned by another user" + directory_refused},
      {"another user's folder", folder(0755, kNobody),
       " is owned by another user" + directory_refused},
      {"a folder the group can write", folder(0770),
       " can be written by other users" + directory_refused},
      {"a folder everybody can write, sticky", folder(01777),
       " can be written by other users" + directory_refused},
      {"a linked database", then(folder(0700), link("queue.redb", ours)),
       "/queue.redb is a symbolic link" + file_refused},
      {"a linked lock file", then(folder(0700), link("queue.redb-lock", ours)),
       "/queue.redb-lock is a symbolic link" + file_refused},
      {"a lock link to nothing yet", then(folder(0700), link("queue.redb-lock", planted)),
       "/queue.redb-lock is a symbolic link" + file_refused},
      {"another user's database", then(folder(0700), foreign_file("queue.redb")),
       "/queue.redb is owned by another user" + file_refused},
      {"another user's lock file", then(folder(0700), foreign_file("queue.redb-lock")),
       "/queue.redb-lock is owned by another user" + file_refused},
      {"a pipe for a lock file",
       then(folder(0700),
            [](const fs::path& dir) { ::mkfifo((dir / "queue.redb-lock").c_str(), 0600); }),
       "/queue.redb-lock is not a regular file" + file_refused},
      {"a folder others may read, as older versions made it", folder(0755), ""},
  };
  // Gives each case a fresh folder, queue0, queue1 and so on, so no case sees another's leftovers.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto dir = tmp / ("queue" + std::to_string(n++));
    c.arrange(dir);
    // File refusals start with the file's name under the folder, such as "/queue.redb is a
    // symbolic link", while folder refusals start with a space; the first character picks the
    // prefix.
    const bool file_case = !c.refused.empty() && c.refused.front() == '/';
    // For example the linked database case expects "Queue file <dir>/queue.redb is a symbolic
    // link; refusing to use it"; a case with an empty refusal expects error_of's "(no error)".
    const auto expected = c.refused.empty() ? "(no error)"
                                            : (file_case ? "Queue file " + dir.string()
                                                         : "Queue directory " + dir.string()) +
                                                  c.refused;
    EXPECT_EQ(error_of([&] { QueueStorage storage(redb(dir)); }), expected);
    // Checked after every case, the accepted one included: no write may have followed a planted
    // link into ours.
    EXPECT_TRUE(read_file(ours) == "keep me") << "the file of ours was written";
    // The dangling lock link must not have led to its target being created.
    EXPECT_FALSE(fs::exists(planted));
  }
}

#if defined(__linux__)
// The queue's files are opened in the directory that was checked, even should its path lead
// elsewhere by then.
TEST(QueueDirectoryTest, OpensFilesInTheDirectoryThatWasChecked) {
  namespace fs = std::filesystem;
  TempDir tmp;
  // The folder is checked and pinned here; the rename below then sends its original path to a new,
  // empty folder.
  QueueDirectory directory(tmp / "queue");
  fs::rename(tmp / "queue", tmp / "moved");
  fs::create_directory(tmp / "queue");
  directory.open_file("a");
  // pinned_path yields a path that still reaches the pinned folder, so a stream opened through it
  // writes into moved as well.
  std::ofstream(directory.pinned_path("b")) << "b";
  EXPECT_TRUE(fs::exists(tmp / "moved" / "a"));
  EXPECT_TRUE(fs::exists(tmp / "moved" / "b"));
  EXPECT_TRUE(fs::is_empty(tmp / "queue"));
}
#endif

TEST(QueueStorageTest, ReopeningKeepsEveryRecord) {
  TempDir tmp;
  std::vector<QueuedMessage> stored;
  {
    // The first storage is closed at the end of its block, so the second can open the same file.
    QueueStorage storage(redb(tmp.path()));
    for (auto state : {MessageState::Pending, MessageState::Retrying, MessageState::Completed}) {
      stored.push_back(record(state));
      storage.insert(stored.back());
    }
  }
  QueueStorage storage(redb(tmp.path()));
  for (const auto& r : stored) EXPECT_EQ(storage.get(r.id), r);
  // QueueStats fields run pending, processing, retrying, completed, failed, cancelled, as the
  // three inserted states show in {1, 0, 1, 1, 0, 0}.
  EXPECT_EQ(storage.stats(), (QueueStats{1, 0, 1, 1, 0, 0}));
}

TEST(QueueStorageTest, InsertReplacesAndGetOfUnknownIsNothing) {
  TempDir tmp;
  QueueStorage storage(redb(tmp.path()));
  auto r = record();
  storage.insert(r);
  r.content = "MSH|2";
  r.state = MessageState::Failed;
  // update replaces the stored record whole, content and state alike.
  storage.update(r);
  EXPECT_EQ(storage.get(r.id), r);
  EXPECT_EQ(storage.stats(), (QueueStats{0, 0, 0, 0, 1, 0}));
  EXPECT_EQ(storage.get(new_uuid_v4()), std::nullopt);
  // A string that is not an identifier gives nothing rather than an error.
  EXPECT_EQ(storage.get("not an id"), std::nullopt);
}

TEST(QueueStorageTest, UpdateStateOfUnknownFailsAndWritesNothing) {
  TempDir tmp;
  QueueStorage storage(redb(tmp.path()));
  auto id = new_uuid_v4();
  // The unknown identifier throws, and the count stays zero, so no record was created for it.
  EXPECT_EQ(error_of([&] { storage.update_state(id, MessageState::Cancelled); }),
            "Message " + id + " not found");
  EXPECT_EQ(storage.count(std::nullopt), 0u);

  auto r = record();
  storage.insert(r);
  storage.update_state(r.id, MessageState::Cancelled);
  auto after = storage.get(r.id);
  EXPECT_EQ(after->state, MessageState::Cancelled);
  // update_state also moves updated_at forward; GE because the clock may not have advanced.
  EXPECT_GE(after->updated_at, r.updated_at);
}

TEST(QueueStorageTest, ClearAllReturnsTheNumberRemoved) {
  TempDir tmp;
  QueueStorage storage(redb(tmp.path()));
  EXPECT_EQ(storage.clear_all(), 0u);
  storage.insert_many({record(), record(MessageState::Completed), record(MessageState::Failed)});
  // The count includes records in every state, Completed and Failed too.
  EXPECT_EQ(storage.clear_all(), 3u);
  EXPECT_EQ(storage.stats(), QueueStats{});
  EXPECT_TRUE(storage.list(std::nullopt, 10, 0).empty());
}

TEST(QueueStorageTest, GrowsTheDatabaseWhenItFillsUp) {
  TempDir tmp;
  LogCapture logs;
  std::vector<QueuedMessage> stored;
  {
    StorageOptions options;
    // A 1 MiB map is far below the 24 records of about 200 KiB each, some 4.7 MiB in all, so the
    // map must grow during the inserts.
    options.initial_map_size = 1 << 20;
    QueueStorage storage(redb(tmp.path()), options);
    for (int i = 0; i < 24; ++i) {
      stored.push_back(record(MessageState::Pending, "MSH|" + std::string(200 * 1024, 'x')));
      storage.insert(stored.back());
    }
    // Re-inserts the first 12 with their same identifiers in one call; they replace themselves, so
    // the count stays 24 on reopening.
    storage.insert_many(std::vector<QueuedMessage>(stored.begin(), stored.begin() + 12));
  }
  EXPECT_TRUE(logs.contains({"Queue database map grown"}));
  // Reopened with default options, the grown file still holds every record unchanged.
  QueueStorage storage(redb(tmp.path()));
  EXPECT_EQ(storage.count(MessageState::Pending), stored.size());
  for (const auto& r : stored) EXPECT_EQ(storage.get(r.id), r);
}

// Operations handed over while the writer is busy are committed together in one transaction;
// one that fails is undone alone and the others in its group still commit.
TEST(QueueStorageTest, CommitsWaitingOperationsTogether) {
  TempDir tmp;
  std::atomic<int> commits = 0;
  StorageOptions options;
  options.on_commit = [&](const CommitHints&) { ++commits; };
  QueueStorage storage(redb(tmp.path()), options);
  // Commits made while opening are left out by taking this baseline.
  int commits_after_open = commits.load();

  std::promise<void> release, writer_busy;
  auto gate = release.get_future().share();
  storage.write_async(
      [&, gate](WriteTxn&) {
        // Signals that the writer is now inside this operation, then holds it there until release
        // is set, so every later write_async queues up behind it.
        writer_busy.set_value();
        gate.wait();
      },
      nullptr);
  // Waiting here makes sure the twenty operations are handed over while the writer is busy, not
  // picked up one at a time.
  writer_busy.get_future().wait();

  constexpr int kOps = 20;
  std::vector<QueuedMessage> records;
  std::vector<std::promise<std::exception_ptr>> outcomes(kOps);
  for (int i = 0; i < kOps; ++i) {
    records.push_back(record());
    storage.write_async(
        [&, i](WriteTxn& txn) {
          txn.put(records[i]);
          // Throws after its put: that put must be undone while the other nineteen in the same
          // group still commit.
          if (i == 7) throw Error("refused after writing");
        },
        [&, i](std::exception_ptr error) { outcomes[i].set_value(error); });
  }
  release.set_value();
  for (int i = 0; i < kOps; ++i) {
    auto error = outcomes[i].get_future().get();
    EXPECT_EQ(error != nullptr, i == 7) << i;
    EXPECT_EQ(storage.get(records[i].id).has_value(), i != 7) << i;
  }
  EXPECT_EQ(commits.load() - commits_after_open, 2);  // the blocker alone, then all 20 at once
  // All twenty minus the operation that threw.
  EXPECT_EQ(storage.count(MessageState::Pending), kOps - 1u);
}

// Only a commit of nothing but redeliverable writes may skip the meta page's sync; one enqueue
// or operator action in the group makes the whole commit fully synced.
TEST(QueueStorageTest, SkipsTheMetaSyncOnlyForGroupsOfRedeliverableWrites) {
  TempDir tmp;
  QueueStorage storage(redb(tmp.path()));
  // Reads the environment's flags from inside the operation, where the group's commit setting is
  // already in force; MDB_NOMETASYNC is the LMDB flag for committing without syncing the meta
  // page.
  auto meta_sync_skipped = [](WriteTxn& txn) {
    unsigned flags = 0;
    mdb_env_get_flags(txn.impl().core.env, &flags);
    return (flags & MDB_NOMETASYNC) != 0;
  };

  struct Case {
    const char* name;
    std::vector<Durability> group;
    bool skipped;
  };
  const std::vector<Case> cases = {
      {"workers only", {Durability::Redeliverable, Durability::Redeliverable}, true},
      {"worker then enqueue", {Durability::Redeliverable, Durability::Full}, false},
      {"enqueue then worker", {Durability::Full, Durability::Redeliverable}, false},
      {"worker alone", {Durability::Redeliverable}, true},
      {"enqueue alone", {Durability::Full}, false},
  };
  // Each case reuses the same open storage; the blocker is set up anew per case so each group
  // commits on its own.
  for (const auto& c : cases) {
    // Hold the writer so that the whole group is handed over before it commits.
    std::promise<void> release, writer_busy;
    auto gate = release.get_future().share();
    storage.write_async(
        [&, gate](WriteTxn&) {
          writer_busy.set_value();
          gate.wait();
        },
        nullptr);
    writer_busy.get_future().wait();
    std::vector<std::promise<bool>> seen(c.group.size());
    for (std::size_t i = 0; i < c.group.size(); ++i) {
      auto r = record();
      storage.write_async(
          [&, i, r](WriteTxn& txn) {
            txn.put(r);
            // Each operation reports what it saw, so every member of a group is checked, whichever
            // durability it asked for.
            seen[i].set_value(meta_sync_skipped(txn));
          },
          nullptr, c.group[i]);
    }
    release.set_value();
    for (auto& s : seen) EXPECT_EQ(s.get_future().get(), c.skipped) << c.name;
  }
}

TEST(QueueStorageTest, OneFileIsOpenedOncePerProcess) {
  TempDir tmp;
  QueueStorage storage(redb(tmp.path()));
  // A second QueueStorage on the same folder while the first is open throws.
  auto error = error_of([&] { QueueStorage again(redb(tmp.path())); });
  EXPECT_NE(error.find("is already open in this process"), std::string::npos) << error;
}

// A file holding only "messages" (an older layout) gets its indexes built on open; a record
// that cannot be decoded is reported once and kept out of every listing and count.
TEST(QueueStorageTest, IndexesAFileThatHasNoneAndSkipsDamagedRecords) {
  TempDir tmp;
  auto file = tmp / "queue.redb";
  auto good_pending = record();
  auto good_done = record(MessageState::Completed);
  auto damaged_id = new_uuid_v4();
  auto damaged = encode_record(record());
  damaged[8 + 16 + 8 + 5] = 9;  // the state index, after the identifier and "MSH|1"
  // These writes fill only the record table named in the comment above; no index exists yet when
  // the storage opens.
  raw_put(file, good_pending.id, encode_record(good_pending));
  raw_put(file, good_done.id, encode_record(good_done));
  raw_put(file, damaged_id, damaged);

  LogCapture logs;
  QueueStorage storage(redb(tmp.path()));
  // Only the two decodable records are counted, one pending and one completed; the damaged one is
  // in no count.
  EXPECT_EQ(storage.stats(), (QueueStats{1, 0, 0, 1, 0, 0}));
  EXPECT_EQ(storage.list(std::nullopt, 10, 0).size(), 2u);
  EXPECT_EQ(storage.get(good_pending.id), good_pending);
  // Reading the damaged record directly throws instead of skipping it.
  EXPECT_THROW(storage.get(damaged_id), RecordDecodeError);
  EXPECT_TRUE(
      logs.contains({"ERROR pelorin::queue::storage: Skipping queue record that cannot be decoded",
                     "message_id=" + damaged_id, "expected variant index 0 <= i < 6"}));
  EXPECT_TRUE(logs.contains({"Rebuilt queue indexes count=2"}));
  // Clearing removes three: the damaged record is still stored, only kept out of the indexes.
  EXPECT_EQ(storage.clear_all(), 3u);
}

// A file written with the earlier index layout (a per-record keys table beside the indexes)
// gets its indexes rebuilt and that table removed; every record and count stays.
TEST(QueueStorageTest, AFileOfTheEarlierIndexLayoutIsReindexed) {
  TempDir tmp;
  auto file = tmp / "queue.redb";
  auto pending = record();
  auto done = record(MessageState::Completed);
  auto retrying = record(MessageState::Retrying);
  retrying.next_retry = now_utc() + std::chrono::hours(1);
  {
    QueueStorage storage(redb(tmp.path()));
    storage.insert_many({pending, done, retrying});
  }
  // These raw writes add an info entry and a record_keys table, so the next open treats the file
  // as the earlier layout.
  raw_put(file, "schema", "1", "info");
  raw_put(file, pending.id, "old keys", "record_keys");

  LogCapture logs;
  QueueStorage storage(redb(tmp.path()));
  EXPECT_TRUE(logs.contains({"Rebuilt queue indexes count=3"}));
  EXPECT_EQ(storage.stats(), (QueueStats{1, 0, 1, 1, 0, 0}));
  EXPECT_EQ(storage.list(std::nullopt, 10, 0).size(), 3u);
  // Only the pending record is eligible; the completed one is not, and the retry waits an hour, so
  // it gives the earliest retry time instead.
  EXPECT_EQ(storage.hints().eligible, 1u);
  EXPECT_EQ(storage.hints().earliest_retry, retrying.next_retry);
  storage.update_state(pending.id, MessageState::Cancelled);
  EXPECT_EQ(storage.stats(), (QueueStats{0, 0, 1, 1, 0, 1}));
  // update_state keeps the eligible index in step: after the cancel nothing is eligible.
  EXPECT_EQ(storage.hints().eligible, 0u);
  auto gone = [&] {
    try {
      // with_table throws std::out_of_range when the named table does not exist, so reaching the
      // catch means the table was removed.
      testing::with_table(file, "record_keys", MDB_RDONLY, [](MDB_txn*, MDB_dbi) {});
    } catch (const std::out_of_range&) {
      return true;
    }
    return false;
  };
  EXPECT_TRUE(gone());
}

// A waiting retry whose record can no longer be read is found through the indexes and taken
// out of all of them: nothing waits for it, and the counts drop it.
TEST(QueueStorageTest, ADamagedRecordIsTakenOutOfEveryIndex) {
  TempDir tmp;
  auto file = tmp / "queue.redb";
  auto good = record();
  auto retrying = record(MessageState::Retrying);
  retrying.next_retry = now_utc() + std::chrono::hours(1);
  auto promoted = record(MessageState::Retrying);
  promoted.next_retry = now_utc() - std::chrono::seconds(1);
  {
    QueueStorage storage(redb(tmp.path()));
    storage.insert_many({good, retrying, promoted});
    // A dequeue's look moves the due retry to the eligible index.
    storage.write([](WriteTxn& txn) { txn.next_eligible(now_utc()); });
  }
  // Both retries are damaged after their index entries were written, one still waiting and one
  // already moved to the eligible index.
  raw_put(file, retrying.id, "damaged");
  raw_put(file, promoted.id, "damaged too");

  LogCapture logs;
  QueueStorage storage(redb(tmp.path()));
  // On reopening the indexes still count both damaged retries, as they were last written.
  EXPECT_EQ(storage.stats(), (QueueStats{1, 0, 2, 0, 0, 0}));
  EXPECT_EQ(storage.list(std::nullopt, 10, 0).size(), 1u);  // sets both aside
  storage.write([](WriteTxn&) {});  // after the set-asides the listing handed over
  // After the set-asides are committed, only the good pending record is counted.
  EXPECT_EQ(storage.stats(), (QueueStats{1, 0, 0, 0, 0, 0}));
  auto hints = storage.hints();
  EXPECT_EQ(hints.eligible, 1u);
  // The waiting retry no longer sets an earliest retry time, so nothing would wake for it.
  EXPECT_EQ(hints.earliest_retry, std::nullopt);
  EXPECT_EQ(storage.list(MessageState::Retrying, 10, 0).size(), 0u);
  // Three records remain stored, the two damaged ones among them.
  EXPECT_EQ(storage.clear_all(), 3u);
}

}  // namespace
}  // namespace pelorin::queue
