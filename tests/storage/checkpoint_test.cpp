#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "src/storage/db.hpp"
#include "tests/storage/storage_fixture.hpp"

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

// Writers that never pause and readers that never stop leave no moment in
// which a passive checkpoint could start the log over; the log must still
// stay bounded instead of growing with every commit.
TEST_F(StorageTest, TheLogStaysBoundedUnderWritersThatNeverPause) {
  const fs::path file = iso_->data_root() / "busy.db";
  storage::Db busy(file);
  busy.transaction(
      [](storage::Connection& c) { c.exec("CREATE TABLE cp_rows (id INTEGER PRIMARY KEY, body TEXT)"); });
  constexpr int kWriters = 4;
  constexpr int kEach = 1500;  // about 6000 pages in all
  std::atomic<bool> writing{true};
  std::vector<std::thread> threads;
  for (int r = 0; r < 2; ++r)
    threads.emplace_back([&] {
      while (writing.load())
        busy.read([](storage::Connection& c) { c.query_value("SELECT COUNT(*) FROM cp_rows"); });
      busy.close_thread_connection();
    });
  std::vector<std::thread> writers;
  const std::string text(3000, 'x');
  for (int w = 0; w < kWriters; ++w)
    writers.emplace_back([&] {
      for (int i = 0; i < kEach; ++i)
        busy.transaction([&](storage::Connection& c) {
          c.exec("INSERT INTO cp_rows (body) VALUES (?)", {text});
        });
      busy.close_thread_connection();
    });
  for (auto& t : writers) t.join();
  writing = false;
  for (auto& t : threads) t.join();
  ASSERT_TRUE(storage::wait_background_checkpoints(std::chrono::seconds(20)));
  // The log file keeps the largest size it ever reached.
  const auto wal = fs::file_size(fs::path(file.string() + "-wal"));
  EXPECT_LT(wal, 4500u * 4096u) << wal / 4096 << " pages";
  EXPECT_EQ(*busy.read([](storage::Connection& c) { return c.query_value("SELECT COUNT(*) FROM cp_rows"); }),
            Json(kWriters * kEach));
  busy.close_thread_connection();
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
