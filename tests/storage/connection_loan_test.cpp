// An idle connection lent by a waiting thread to one working for it. A
// connection is told by a temporary table, which only it can see.
#include <atomic>
#include <thread>

#include "tests/storage/storage_fixture.hpp"
#include "tests/support/wait.hpp"

namespace korvana::testing {
namespace {

void mark_connection(storage::Db& db) {
  db.read([](storage::Connection& c) { c.exec("CREATE TEMP TABLE lent_mark (x INTEGER)"); });
}

bool marked_connection(storage::Db& db) {
  return db.read([](storage::Connection& c) {
    return c.query_value("SELECT COUNT(*) FROM sqlite_temp_master WHERE name = 'lent_mark'") ==
           Json(1);
  });
}

// A thread done with the database for a while closes its connections to
// every file (their caches go with them); one inside a transaction, and
// other threads' connections, stay.
TEST_F(StorageTest, ClosingThisThreadsConnectionsSparesATransactionAndOtherThreads) {
  korvana::testing::TempDir dir;
  storage::Db other(dir.path() / "other.db");
  mark_connection(db());
  mark_connection(other);
  std::atomic<int> step{0};
  bool kept_by_other_thread = false;
  std::thread neighbour([&] {
    mark_connection(db());
    step = 1;
    korvana::testing::wait_until([&] { return step.load() == 2; });
    kept_by_other_thread = marked_connection(db());
  });
  ASSERT_TRUE(korvana::testing::wait_until([&] { return step.load() == 1; }));
  storage::close_thread_connections();
  step = 2;
  neighbour.join();
  EXPECT_TRUE(kept_by_other_thread);
  EXPECT_FALSE(marked_connection(db()));
  EXPECT_FALSE(marked_connection(other));

  db().transaction([&](storage::Connection& c) {
    c.exec("CREATE TABLE t (x INTEGER)");
    storage::close_thread_connections();
    c.exec("INSERT INTO t VALUES (1)");
  });
  EXPECT_EQ(db().read([](storage::Connection& c) { return c.query_value("SELECT COUNT(*) FROM t"); }),
            Json(1));
  // Twice in a row, with nothing open, is harmless.
  storage::close_thread_connections();
  storage::close_thread_connections();
  EXPECT_FALSE(marked_connection(db()));
}

TEST_F(StorageTest, ALentConnectionServesTheBorrowerAndComesBack) {
  mark_connection(db());
  storage::ConnectionLoan loan = db().lend_thread_connection();
  ASSERT_TRUE(loan);

  bool borrowed_mine = false;
  storage::ConnectionLoan returned;
  std::thread([&] {
    db().borrow(std::move(loan));
    borrowed_mine = marked_connection(db());
    db().transaction([](storage::Connection& c) { c.exec("CREATE TABLE t (x INTEGER)"); });
    returned = db().lend_thread_connection();
  }).join();
  EXPECT_TRUE(borrowed_mine);

  db().borrow(std::move(returned));
  EXPECT_TRUE(marked_connection(db()));
  EXPECT_EQ(db().read([](storage::Connection& c) { return c.query_value("SELECT COUNT(*) FROM t"); }),
            Json(0));
}

TEST_F(StorageTest, WhatCannotBeLentOrBorrowedLeavesEachThreadItsOwnConnection) {
  // Nothing opened yet: nothing to lend.
  EXPECT_FALSE(db().lend_thread_connection());

  // A connection inside a transaction stays with its thread.
  db().transaction([&](storage::Connection& c) {
    EXPECT_FALSE(db().lend_thread_connection());
    c.exec("CREATE TABLE t (x INTEGER)");
  });
  EXPECT_EQ(db().read([](storage::Connection& c) { return c.query_value("SELECT COUNT(*) FROM t"); }),
            Json(0));

  // A thread with a connection of its own keeps it.
  mark_connection(db());
  storage::ConnectionLoan loan = db().lend_thread_connection();
  ASSERT_TRUE(loan);
  bool kept_own = false;
  std::thread([&] {
    EXPECT_FALSE(marked_connection(db()));
    db().borrow(std::move(loan));
    kept_own = !marked_connection(db());
  }).join();
  EXPECT_TRUE(kept_own);

  // A loan made before the connections were reset is not used.
  mark_connection(db());
  storage::ConnectionLoan stale = db().lend_thread_connection();
  ASSERT_TRUE(stale);
  storage::reset_connections_for_tests();
  bool used_stale = true;
  std::thread([&] {
    db().borrow(std::move(stale));
    used_stale = marked_connection(db());
  }).join();
  EXPECT_FALSE(used_stale);
}

}  // namespace
}  // namespace korvana::testing
