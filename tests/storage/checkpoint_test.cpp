#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "src/storage/db.hpp"
#include "tests/storage/storage_fixture.hpp"
#include "tests/support/wait.hpp"

namespace korvana::testing {
namespace {

namespace fs = std::filesystem;

// Frames in the log and frames already copied back, as a passive
// checkpoint of this connection reports them.
std::pair<int64_t, int64_t> checkpoint_wal_frames(storage::Connection& c) {
  Json row = *c.query_one("PRAGMA wal_checkpoint(PASSIVE)");
  return {row.at("log").get<int64_t>(), row.at("checkpointed").get<int64_t>()};
}

void checkpoint_fill(storage::Connection& c, int rows) {
  const std::string text(3000, 'x');
  for (int i = 0; i < rows; ++i) {
    c.exec("BEGIN IMMEDIATE");
    c.exec("INSERT INTO cp_rows (body) VALUES (?)", {text + std::to_string(i)});
    c.exec("COMMIT");
  }
}

TEST_F(StorageTest, CommitsPastTheThresholdLeaveTheCheckpointToTheBackground) {
  const fs::path file = iso_->data_root() / "cp.db";
  storage::Connection c(file);
  c.exec("CREATE TABLE cp_rows (id INTEGER PRIMARY KEY, body TEXT)");
  ASSERT_TRUE(storage::wait_background_checkpoints(std::chrono::seconds(10)));
  const uint64_t before = storage::background_checkpoints_done();

  // About 1200 pages of log: past the threshold, short of the inline one.
  checkpoint_fill(c, 1200);
  ASSERT_TRUE(storage::wait_background_checkpoints(std::chrono::seconds(10)));
  EXPECT_GT(storage::background_checkpoints_done(), before);

  // A pass that finds the writer gone copies the whole log back, so the
  // next commit starts the log over instead of appending to it. (The pass
  // asked for above may have run while the last rows were still coming.)
  storage::checkpoint_in_background(file);
  ASSERT_TRUE(storage::wait_background_checkpoints(std::chrono::seconds(10)));
  checkpoint_fill(c, 1);
  auto [log, done] = checkpoint_wal_frames(c);
  EXPECT_LT(log, 50);
  EXPECT_EQ(log, done);
  storage::Connection other(file);
  EXPECT_EQ(*other.query_value("SELECT COUNT(*) FROM cp_rows"), Json(1201));
}

// Threads of this process named `name`.
int threads_named(const std::string& name) {
  int n = 0;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++n;
  }
  return n;
}

// Passes are asked for rarely: the thread that runs them is there only
// while one waits, and ten requests at once after it left are served by a
// thread started again, which leaves in turn.
TEST_F(StorageTest, TheCheckpointThreadLeavesOnceNoPassWaitsAndTheNextRequestsStartOneAgain) {
  const fs::path file = iso_->data_root() / "cp-thread.db";
  storage::Connection c(file);
  c.exec("CREATE TABLE cp_rows (id INTEGER PRIMARY KEY, body TEXT)");
  checkpoint_fill(c, 20);
  storage::checkpoint_in_background(file);
  ASSERT_TRUE(storage::wait_background_checkpoints(std::chrono::seconds(10)));
  ASSERT_TRUE(wait_until([] { return threads_named("db-checkpoint") == 0; }));

  const uint64_t before = storage::background_checkpoints_done();
  checkpoint_fill(c, 20);
  std::vector<std::thread> askers;
  for (int i = 0; i < 10; ++i) askers.emplace_back([&] { storage::checkpoint_in_background(file); });
  for (auto& t : askers) t.join();
  ASSERT_TRUE(storage::wait_background_checkpoints(std::chrono::seconds(10)));
  EXPECT_GT(storage::background_checkpoints_done(), before);
  EXPECT_TRUE(wait_until([] { return threads_named("db-checkpoint") == 0; }));
  // The passes did their work: the log was copied back.
  auto [log, done] = checkpoint_wal_frames(c);
  EXPECT_EQ(log, done);
}

TEST_F(StorageTest, ALogHeldByAReaderIsStillStartedOverOnceTheReaderLetsGo) {
  const fs::path file = iso_->data_root() / "long.db";
  storage::Connection c(file);
  c.exec("CREATE TABLE cp_rows (id INTEGER PRIMARY KEY, body TEXT)");
  // A reader holding its snapshot keeps every pass from finishing, so the
  // log only grows until the committer steps in.
  storage::Connection reader(file);
  reader.exec("BEGIN");
  reader.query_value("SELECT COUNT(*) FROM cp_rows");
  checkpoint_fill(c, 4200);
  reader.exec("COMMIT");
  ASSERT_TRUE(storage::wait_background_checkpoints(std::chrono::seconds(10)));
  checkpoint_fill(c, 2);
  auto [log, done] = checkpoint_wal_frames(c);
  EXPECT_LT(log, 50);
  EXPECT_EQ(log, done);
  EXPECT_EQ(*c.query_value("SELECT COUNT(*) FROM cp_rows"), Json(4202));
}

// Frames in the log file: the largest length the log ever reached.
int64_t checkpoint_wal_file_frames(const fs::path& file) {
  std::error_code ec;
  const auto size = fs::file_size(fs::path(file.string() + "-wal"), ec);
  if (ec || size < 32) return 0;
  return static_cast<int64_t>((size - 32) / (4096 + 24));  // header, then frames
}

// Writers that never pause and readers that never stop leave no moment in
// which a passive checkpoint could start the log over. A reader that holds
// its snapshot keeps the background passes asked for at each threshold
// crossing from starting it over; once it lets go, the commit that leaves
// the log past the far bound starts it over itself, while writers and
// readers go on.
TEST_F(StorageTest, TheLogStaysBoundedUnderWritersThatNeverPause) {
  const fs::path file = iso_->data_root() / "busy.db";
  storage::Db busy(file);
  busy.transaction(
      [](storage::Connection& c) { c.exec("CREATE TABLE cp_rows (id INTEGER PRIMARY KEY, body TEXT)"); });
  ASSERT_TRUE(storage::wait_background_checkpoints(std::chrono::seconds(30)));
  const uint64_t passes_before = storage::background_checkpoints_done();
  const std::string text(3000, 'x');
  std::atomic<int> inserted{0};
  auto insert_row = [&] {
    busy.transaction([&](storage::Connection& c) { c.exec("INSERT INTO cp_rows (body) VALUES (?)", {text}); });
    ++inserted;
  };
  storage::Connection probe(file);

  // The held snapshot: every frame stays in the log, past three crossings.
  storage::Connection reader(file);
  reader.exec("BEGIN");
  reader.query_value("SELECT COUNT(*) FROM cp_rows");
  while (checkpoint_wal_frames(probe).first < 3200) insert_row();
  ASSERT_TRUE(storage::wait_background_checkpoints(std::chrono::seconds(120)));
  EXPECT_GT(storage::background_checkpoints_done(), passes_before);
  const int64_t held = checkpoint_wal_frames(probe).first;
  EXPECT_GE(held, 3200) << "the log started over under a held snapshot";
  reader.exec("COMMIT");

  // Writers and readers that never pause, until the log has passed the
  // far bound; a reader that cannot find its row reads too early.
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < 2; ++w)
    threads.emplace_back([&] {
      while (!stop.load()) insert_row();
    });
  for (int r = 0; r < 2; ++r)
    threads.emplace_back([&] {
      while (!stop.load())
        busy.read([](storage::Connection& c) { c.query_value("SELECT id FROM cp_rows ORDER BY id DESC LIMIT 1"); });
    });
  while (checkpoint_wal_file_frames(file) < 4000) insert_row();
  // A few more commits by every writer: each would append past the bound
  // if the log had not started over.
  const int target = inserted.load() + 200;
  while (inserted.load() < target) insert_row();
  stop = true;
  for (auto& t : threads) t.join();

  // The log started over at the crossing: the file never grew much past
  // the bound, and the log holds only what came after the restart.
  EXPECT_LT(checkpoint_wal_file_frames(file), 4000 + 100);
  insert_row();
  EXPECT_LT(checkpoint_wal_frames(probe).first, 4000);
  EXPECT_EQ(*busy.read([](storage::Connection& c) { return c.query_value("SELECT COUNT(*) FROM cp_rows"); }),
            Json(inserted.load()));
}

TEST_F(StorageTest, CommitsBelowTheThresholdAskForNoCheckpoint) {
  const fs::path file = iso_->data_root() / "small.db";
  storage::Connection c(file);
  c.exec("CREATE TABLE cp_rows (id INTEGER PRIMARY KEY, body TEXT)");
  ASSERT_TRUE(storage::wait_background_checkpoints(std::chrono::seconds(10)));
  const uint64_t before = storage::background_checkpoints_done();
  checkpoint_fill(c, 50);
  ASSERT_TRUE(storage::wait_background_checkpoints(std::chrono::seconds(10)));
  EXPECT_EQ(storage::background_checkpoints_done(), before);
  EXPECT_EQ(*c.query_value("SELECT COUNT(*) FROM cp_rows"), Json(50));
}

TEST_F(StorageTest, BackgroundCheckpointOfARemovedFileCreatesNothing) {
  const fs::path file = iso_->data_root() / "gone.db";
  storage::checkpoint_in_background(file);
  ASSERT_TRUE(storage::wait_background_checkpoints(std::chrono::seconds(10)));
  EXPECT_FALSE(fs::exists(file));
}

}  // namespace
}  // namespace korvana::testing
