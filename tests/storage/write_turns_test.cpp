#include "src/storage/write_turns.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "src/core/turn_yield.hpp"
#include "src/storage/db.hpp"
#include "tests/storage/storage_fixture.hpp"
#include "tests/support/wait.hpp"

namespace korvana::storage {
namespace {

using korvana::testing::StorageTest;

class WriteTurnsTest : public StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    db().transaction([](Connection& c) {
      c.exec("CREATE TABLE turn_log (seq INTEGER PRIMARY KEY AUTOINCREMENT, who TEXT)");
    });
  }
  void TearDown() override {
    for (auto& t : threads_)
      if (t.joinable()) t.join();
    StorageTest::TearDown();
  }

  std::string file() { return db().file().native(); }

  // Waits (bounded only against a hung test) until `n` write transactions
  // queue on the main file.
  void await_queued(size_t n) {
    ASSERT_TRUE(korvana::testing::wait_until([&] { return queued_write_transactions(file()) >= n; }))
        << "expected " << n << " queued writers";
  }

  // Starts a writer that logs `who` in its own transaction, and waits until
  // it is queued behind the ones before it.
  enum class Kind { kOrdinary, kUrgent, kYielding };
  void queue_writer(const std::string& who, bool urgent = false) {
    queue_writer(who, urgent ? Kind::kUrgent : Kind::kOrdinary);
  }
  void queue_writer(const std::string& who, Kind kind) {
    const size_t before = queued_write_transactions(file());
    threads_.emplace_back([this, who, kind] {
      auto write = [&] {
        db().transaction(
            [&](Connection& c) { c.exec("INSERT INTO turn_log (who) VALUES (?)", {who}); });
      };
      if (kind == Kind::kUrgent) {
        UrgentWriteScope scope;
        write();
      } else if (kind == Kind::kYielding) {
        core::YieldTurnsScope scope;
        write();
      } else {
        write();
      }
    });
    await_queued(before + 1);
  }

  std::vector<std::string> log() {
    std::vector<std::string> out;
    for (const Json& row : db().read([](Connection& c) {
           return c.query("SELECT who FROM turn_log ORDER BY seq");
         }))
      out.push_back(row["who"].get<std::string>());
    return out;
  }

  // Holds the write turn on its own thread until `release` is set.
  void hold_turn(std::atomic<bool>& holding, std::atomic<bool>& release) {
    threads_.emplace_back([&] {
      db().transaction([&](Connection& c) {
        c.exec("INSERT INTO turn_log (who) VALUES ('holder')");
        holding = true;
        while (!release) std::this_thread::yield();
      });
    });
    while (!holding) std::this_thread::yield();
  }

  static std::vector<std::string> sorted_tail(const std::vector<std::string>& v, size_t from) {
    std::vector<std::string> tail(v.begin() + static_cast<long>(from), v.end());
    std::sort(tail.begin(), tail.end());
    return tail;
  }

  void join_all() {
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

  std::vector<std::thread> threads_;
};

TEST_F(WriteTurnsTest, QueuedWritersEachGetTheLockOnceItIsFree) {
  std::atomic<bool> holding{false}, release{false};
  hold_turn(holding, release);
  for (const char* who : {"a", "b", "c", "d"}) queue_writer(who);
  EXPECT_EQ(queued_write_transactions(file()), 4u);
  EXPECT_EQ(log(), std::vector<std::string>{});  // the holder has not committed yet
  release = true;
  join_all();
  auto got = log();
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0], "holder");
  EXPECT_EQ(sorted_tail(got, 1), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(queued_write_transactions(file()), 0u);
}

TEST_F(WriteTurnsTest, UrgentWritersGoAheadOfOrdinaryOnesInTheirOwnOrder) {
  std::atomic<bool> holding{false}, release{false};
  hold_turn(holding, release);
  queue_writer("a");
  queue_writer("b");
  queue_writer("u1", true);
  queue_writer("c");
  queue_writer("u2", true);
  release = true;
  join_all();
  auto got = log();
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 3),
            (std::vector<std::string>{"holder", "u1", "u2"}));
  EXPECT_EQ(sorted_tail(got, 3), (std::vector<std::string>{"a", "b", "c"}));
}

// Slow work's writes (a hand-in's, beside quick answers) give way: however
// many yielding writers queued first, every ordinary and urgent writer
// waiting gets the turn before any of them, and each of them still gets
// it once the others are through. Counted in turns, not timed.
TEST_F(WriteTurnsTest, YieldingWritersLetEveryWaitingWriterGoFirst) {
  // They give way for as long as the test runs.
  set_write_yield_bound(std::chrono::hours(1));
  struct Restore {
    ~Restore() { set_write_yield_bound(kDefaultWriteYieldBound); }
  } restore;
  for (const size_t yielding : {size_t{1}, size_t{6}}) {
    SCOPED_TRACE(yielding);
    db().transaction([](Connection& c) { c.exec("DELETE FROM turn_log"); });
    std::atomic<bool> holding{false}, release{false};
    hold_turn(holding, release);
    std::vector<std::string> slow;
    for (size_t i = 0; i < yielding; ++i) {
      slow.push_back("slow" + std::to_string(i));
      queue_writer(slow.back(), Kind::kYielding);
    }
    queue_writer("a");
    queue_writer("u", Kind::kUrgent);
    queue_writer("b");
    EXPECT_EQ(queued_write_transactions(file()), yielding + 3);
    release = true;
    join_all();
    const auto got = log();
    ASSERT_EQ(got.size(), yielding + 4);
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 2),
              (std::vector<std::string>{"holder", "u"}));
    std::vector<std::string> quick(got.begin() + 2, got.begin() + 4);
    std::sort(quick.begin(), quick.end());
    EXPECT_EQ(quick, (std::vector<std::string>{"a", "b"}));
    std::sort(slow.begin(), slow.end());
    EXPECT_EQ(sorted_tail(got, 4), slow);
  }
}

// With no other writer waiting, a yielding writer takes a free turn at
// once, and ordinary writers arriving while it holds the turn wait for it
// as for anyone.
TEST_F(WriteTurnsTest, AYieldingWriterTakesAFreeTurnAndHoldsItLikeAnyOther) {
  std::atomic<bool> holding{false}, release{false};
  threads_.emplace_back([&] {
    core::YieldTurnsScope scope;
    db().transaction([&](Connection& c) {
      c.exec("INSERT INTO turn_log (who) VALUES ('slow')");
      holding = true;
      while (!release) std::this_thread::yield();
    });
  });
  while (!holding) std::this_thread::yield();
  queue_writer("a");
  release = true;
  join_all();
  EXPECT_EQ(log(), (std::vector<std::string>{"slow", "a"}));
}

TEST_F(WriteTurnsTest, UrgentScopeEndsWithItsBlockAndNests) {
  std::atomic<bool> holding{false}, release{false};
  hold_turn(holding, release);
  queue_writer("a");
  auto start = [&](const std::string& who, bool nested) {
    const size_t before = queued_write_transactions(file());
    threads_.emplace_back([this, who, nested] {
      auto write = [&] {
        db().transaction(
            [&](Connection& c) { c.exec("INSERT INTO turn_log (who) VALUES (?)", {who}); });
      };
      if (nested) {
        UrgentWriteScope outer;
        { UrgentWriteScope inner; }
        write();  // still inside the outer scope: urgent
      } else {
        { UrgentWriteScope ended; }
        write();  // after its scope: ordinary
      }
    });
    await_queued(before + 1);
  };
  start("late", false);
  start("nested", true);
  release = true;
  join_all();
  auto got = log();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 2),
            (std::vector<std::string>{"holder", "nested"}));
  EXPECT_EQ(sorted_tail(got, 2), (std::vector<std::string>{"a", "late"}));
}

TEST_F(WriteTurnsTest, AFailedTransactionRollsBackAndPassesTheTurnOn) {
  std::atomic<bool> holding{false}, release{false};
  threads_.emplace_back([&] {
    EXPECT_THROW(db().transaction([&](Connection& c) {
      c.exec("INSERT INTO turn_log (who) VALUES ('undone')");
      holding = true;
      while (!release) std::this_thread::yield();
      throw std::runtime_error("boom");
    }),
                 std::runtime_error);
  });
  while (!holding) std::this_thread::yield();
  queue_writer("a");
  queue_writer("b");
  release = true;
  join_all();
  EXPECT_EQ(sorted_tail(log(), 0), (std::vector<std::string>{"a", "b"}));
  // The turn is free again: this thread writes at once.
  db().transaction([](Connection& c) { c.exec("INSERT INTO turn_log (who) VALUES ('me')"); });
  EXPECT_EQ(log().back(), "me");
}

TEST_F(WriteTurnsTest, TransactionsOnTwoFilesNestAndFreeBothTurns) {
  Db other(std::filesystem::path(file()).parent_path() / "other.db");
  other.transaction([](Connection& c) { c.exec("CREATE TABLE t (x INTEGER)"); });
  db().transaction([&](Connection& c) {
    c.exec("INSERT INTO turn_log (who) VALUES ('outer')");
    other.transaction([](Connection& o) { o.exec("INSERT INTO t (x) VALUES (1)"); });
    // The inner commit freed the other file's turn while this one is held.
    std::thread peer([&] {
      other.transaction([](Connection& o) { o.exec("INSERT INTO t (x) VALUES (2)"); });
    });
    peer.join();
  });
  std::thread peer([&] {
    db().transaction([](Connection& c) { c.exec("INSERT INTO turn_log (who) VALUES ('peer')"); });
  });
  peer.join();
  EXPECT_EQ(log(), (std::vector<std::string>{"outer", "peer"}));
  EXPECT_EQ(other.read([](Connection& o) { return *o.query_value("SELECT COUNT(*) FROM t"); }), 2);
}

TEST_F(WriteTurnsTest, ConcurrentWritersLoseNothing) {
  constexpr int kThreads = 8, kEach = 200;
  for (int t = 0; t < kThreads; ++t) {
    threads_.emplace_back([this, t] {
      for (int i = 0; i < kEach; ++i) {
        auto write = [&] {
          db().transaction([&](Connection& c) {
            c.exec("INSERT INTO turn_log (who) VALUES (?)", {std::to_string(t)});
          });
        };
        if (i % 3 == 0) {
          UrgentWriteScope urgent;
          write();
        } else {
          write();
        }
      }
    });
  }
  join_all();
  EXPECT_EQ(log().size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(queued_write_transactions(file()), 0u);
}

// Checkpoints still run for commits made in turns: the log stays bounded
// rather than growing with every commit, and is copied back in full once
// the background pass is done.
TEST_F(WriteTurnsTest, CheckpointsStillKeepTheLogShort) {
  const std::string filler(3000, 'x');  // about a page per row
  for (int i = 0; i < 6000; ++i)
    db().transaction(
        [&](Connection& c) { c.exec("INSERT INTO turn_log (who) VALUES (?)", {filler}); });
  // (busy, frames in the log, frames checkpointed)
  auto frames = [this] {
    auto row = db().read([](Connection& c) { return c.query("PRAGMA wal_checkpoint(PASSIVE)"); });
    return std::make_pair(row.at(0)["log"].get<int64_t>(),
                          row.at(0)["checkpointed"].get<int64_t>());
  };
  EXPECT_LT(frames().first, 4400);
  ASSERT_TRUE(wait_background_checkpoints(std::chrono::seconds(20)));
  auto [log, copied] = frames();
  EXPECT_EQ(log, copied);
}

}  // namespace
}  // namespace korvana::storage
