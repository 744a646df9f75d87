/*
 * Tests the daily log file, which starts a new file at a set hour and survives failing opens and
 * writes, along with the packaged environment defaults and the descriptor tee that feeds the log.
 * The fixture swaps the disk for an in-memory FakeFs and the clock for a variable, so a test moves
 * time by assigning now and causes faults by setting flags. Two tests use a real temporary folder
 * to cover the path down to the disk.
 */
#include <unistd.h>

#include "src/entry_support/daily_log.hpp"
#include "src/entry_support/frozen.hpp"
#include "tests/support/env_guard.hpp"

namespace korvana::entry_support {
namespace {

using core::make_timestamp;
using core::Timestamp;

// Files kept in memory; opening can be made to fail.
struct FakeFs {
  // Keyed by bare file name and kept outside the handles, so text survives the closing of a handle
  // and a reopened file is appended to.
  std::map<std::string, std::string> files;
  std::vector<std::string> opened;
  bool fail_open = false;
  bool fail_write = false;

  struct Handle : LogHandle {
    // Not owned: the handles and the opener point back at the FakeFs, which must stay in place and
    // outlive the log using them.
    FakeFs* fs;
    std::string name;
    bool write(std::string_view d) override {
      if (fs->fail_write) return false;
      fs->files[name] += d;
      return true;
    }
    bool flush() override { return true; }
  };

  LogOpener opener() {
    return [this](const std::filesystem::path& p) -> std::unique_ptr<LogHandle> {
      // Recorded before the failure check, so opened counts attempts, not successes.
      opened.push_back(p.filename().string());
      if (fail_open) return nullptr;
      auto h = std::make_unique<Handle>();
      h->fs = this;
      h->name = p.filename().string();
      return h;
    };
  }
};

struct DailyLogTest : ::testing::Test {
  // Declaration order matters: log is built from fs and reads now through its clock, so it must
  // come last and be destroyed first.
  FakeFs fs;
  Timestamp now = make_timestamp(2026, 5, 2, 3, 59, 0);
  DailyLogFile log{"/logs", 4, "client-", 30, fs.opener(), [this] { return now; }};
};

TEST_F(DailyLogTest, DayRunsFromFourToFourAndRollsOverAtOnce) {
  log.write("before four\n");
  // One minute later the same object changes files: 03:59 on 2 May still belongs to 1 May, and
  // 04:00 begins 2 May.
  now = make_timestamp(2026, 5, 2, 4, 0, 0);
  log.write("at four\n");
  EXPECT_EQ(fs.files["client-2026-05-01.log"], "before four\n");
  EXPECT_EQ(fs.files["client-2026-05-02.log"], "at four\n");
}

TEST_F(DailyLogTest, RollOverIsNotHeldBackByARecentFailedOpen) {
  now = make_timestamp(2026, 5, 2, 3, 59, 40);
  log.write("a\n");  // opens 05-01
  fs.fail_write = true;
  log.write("lost\n");  // closes the handle
  fs.fail_write = false;
  now += std::chrono::seconds(5);
  log.write("throttled\n");  // no handle, last attempt 5 s ago: dropped
  EXPECT_EQ(log.failed_writes(), 2);
  now = make_timestamp(2026, 5, 2, 4, 0, 1);  // a new day, 21 s after the last attempt
  log.write("new day\n");
  // The notice goes ahead of the first text that gets through, and its 2 counts the write that
  // failed and the one that was throttled.
  EXPECT_EQ(fs.files["client-2026-05-02.log"],
            "[log] logging recovered after 2 failed write(s)\nnew day\n");
}

TEST_F(DailyLogTest, RollOverRightAfterAFailedOpenOpensTheNewDay) {
  now = make_timestamp(2026, 5, 2, 3, 59, 59);
  fs.fail_open = true;
  log.write("lost\n");  // the failed open of 05-01
  fs.fail_open = false;
  now = make_timestamp(2026, 5, 2, 4, 0, 0);  // one second later, a new day
  // No file was ever open here, so the change of day has to be noticed from the failed attempt
  // alone.
  log.write("new day\n");
  EXPECT_EQ(fs.opened,
            (std::vector<std::string>{"client-2026-05-01.log", "client-2026-05-02.log"}));
  EXPECT_EQ(fs.files["client-2026-05-02.log"],
            "[log] logging recovered after 1 failed write(s)\nnew day\n");
}

TEST_F(DailyLogTest, UnwritableFolderIsRetriedEveryThirtySeconds) {
  now = make_timestamp(2026, 5, 2, 12, 0, 0);
  fs.fail_open = true;
  log.write("1\n");
  now += std::chrono::seconds(10);
  log.write("2\n");
  now += std::chrono::seconds(10);
  log.write("3\n");
  EXPECT_EQ(fs.opened.size(), 1u);  // one attempt only within 30 s
  EXPECT_EQ(log.failed_writes(), 3);
  fs.fail_open = false;
  now += std::chrono::seconds(11);  // 31 s after the attempt
  log.write("back\n");
  EXPECT_EQ(fs.opened.size(), 2u);
  // The three lost lines are counted, not kept for later, and the count returns to zero once the
  // notice is written.
  EXPECT_EQ(fs.files["client-2026-05-02.log"],
            "[log] logging recovered after 3 failed write(s)\nback\n");
  EXPECT_EQ(log.failed_writes(), 0);
}

TEST_F(DailyLogTest, NeverThrowsWhenTheOpenerOrClockThrow) {
  DailyLogFile broken("/logs", 4, "client-", 30,
                      [](const std::filesystem::path&) -> std::unique_ptr<LogHandle> {
                        throw std::runtime_error("disk gone");
                      },
                      [] { return make_timestamp(2026, 1, 1); });
  EXPECT_NO_THROW(broken.write("x"));
  EXPECT_NO_THROW(broken.flush());
  // The throwing open counts as one failed write; the flush with no open file adds none.
  EXPECT_EQ(broken.failed_writes(), 1);
}

TEST(DailyLogFileOnDisk, AppendsToTheRealFile) {
  testing::TempDir dir;
  DailyLogFile log(dir.path(), 4, "client-", 30, nullptr,
                   [] { return make_timestamp(2026, 5, 2, 10, 0, 0); });
  log.write("one\n");
  log.write("two\n");
  // Read while the log is still open, so each write has to reach the file without waiting for a
  // close.
  EXPECT_EQ(testing::read_file(dir / "client-2026-05-02.log"), "one\ntwo\n");
}

TEST(FrozenDefaults, FillOnlyUnsetKeys) {
  std::map<std::string, std::string> environ{{"RPA_FAST_MODE", "false"}};
  apply_frozen_env_defaults(environ);
  EXPECT_EQ(environ["RPA_FAST_MODE"], "false");
  EXPECT_EQ(environ["DAILY_ACTIVE_GREETING_LIMIT"], "55");
  EXPECT_EQ(environ["AGENT_SKILL_MODE_JOB_IDS"], "*");
  // Six keys were filled in; the seventh is the one set beforehand.
  EXPECT_EQ(environ.size(), 7u);
}

TEST(FdTee, CopiesADescriptorIntoTheLogAndItsOriginalTarget) {
  testing::TempDir dir;
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  // With the original write end closed, fd and whatever the tee holds are the only writers, so the
  // read below meets end of file instead of hanging if nothing was copied.
  int fd = ::dup(pipefd[1]);  // stands for a console
  ::close(pipefd[1]);
  auto log = std::make_shared<DailyLogFile>(dir.path(), 4, "client-", 30, nullptr,
                                            [] { return make_timestamp(2026, 5, 2, 10, 0, 0); });
  {
    // The tee ends with this block, before both targets are read: its end has to wait until the
    // bytes are copied.
    auto tee = FdTee::start(fd, log);
    ASSERT_TRUE(tee);
    ASSERT_EQ(::write(fd, "hello\n", 6), 6);
  }
  ::close(fd);
  char buf[32] = {};
  ssize_t n = ::read(pipefd[0], buf, sizeof buf);
  ::close(pipefd[0]);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "hello\n");
  EXPECT_EQ(testing::read_file(dir / "client-2026-05-02.log"), "hello\n");
}

}  // namespace
}  // namespace korvana::entry_support
