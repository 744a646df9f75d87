#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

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

  // The pass copied the whole log back, so the next commit starts the log
  // over instead of appending to 1200 pages.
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
