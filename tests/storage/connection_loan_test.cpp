// An idle connection lent by a waiting thread to one working for it. A
// connection is told by a temporary table, which only it can see.
#include <malloc.h>
#include <sqlite3.h>

#include <atomic>
#include <latch>
#include <stdexcept>
#include <thread>
#include <vector>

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

// A server thread once idle gives back its connections' page caches and
// keeps the connections: the next read opens nothing (no schema to parse,
// no log index to rebuild) and finds its data; a connection inside a
// transaction keeps its cache.
TEST_F(StorageTest, ReleasingThisThreadsPageCachesKeepsItsConnectionsOpen) {
  db().transaction([](storage::Connection& c) {
    c.exec("CREATE TABLE filler (x TEXT)");
    for (int i = 0; i < 2000; ++i) c.exec("INSERT INTO filler VALUES (?)", {std::string(200, 'x')});
  });
  auto read_all = [this] {
    return db().read([](storage::Connection& c) {
      return c.query_value("SELECT COUNT(*) FROM filler WHERE length(x) = 200");
    });
  };
  ASSERT_EQ(read_all(), Json(2000));
  mark_connection(db());
  const uint64_t opened = storage::connections_opened();
  EXPECT_GT(storage::release_thread_connection_caches(), 200 * 1024);
  EXPECT_TRUE(marked_connection(db()));
  EXPECT_EQ(read_all(), Json(2000));
  EXPECT_EQ(storage::connections_opened(), opened);

  db().transaction([&](storage::Connection& c) {
    c.query_value("SELECT COUNT(*) FROM filler WHERE length(x) = 200");
    EXPECT_EQ(storage::release_thread_connection_caches(), 0);
    c.exec("INSERT INTO filler VALUES ('y')");
  });
  EXPECT_EQ(read_all(), Json(2000));
  EXPECT_EQ(storage::connections_opened(), opened);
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

// About 4 MB over 2,000 rows, so a full read fills the cache with a
// thousand pages.
constexpr int kBigRows = 2000;
void fill_big_table(storage::Db& db) {
  db.transaction([](storage::Connection& c) {
    c.exec("CREATE TABLE big (id INTEGER PRIMARY KEY, v BLOB)");
    c.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
           std::to_string(kBigRows) + ") INSERT INTO big SELECT i, randomblob(2000) FROM n");
  });
}
Json read_big_table(storage::Connection& c) {
  return c.query_value("SELECT COUNT(*) || ':' || SUM(length(v)) FROM big").value_or(Json());
}
const Json kBigTable = Json(std::to_string(kBigRows) + ":" + std::to_string(kBigRows * 2000));

// What this thread's connection to `db` holds: its page cache and schema.
int64_t connection_bytes(storage::Db& db) {
  return db.read([](storage::Connection& c) {
    auto* handle = static_cast<sqlite3*>(c.raw_handle());
    int cache = 0, schema = 0, high = 0;
    sqlite3_db_status(handle, SQLITE_DBSTATUS_CACHE_USED, &cache, &high, 0);
    sqlite3_db_status(handle, SQLITE_DBSTATUS_SCHEMA_USED, &schema, &high, 0);
    return int64_t{cache} + schema;
  });
}

// Bytes the allocator has handed out and not had back, over every arena.
int64_t allocated_bytes() {
  const struct mallinfo2 m = mallinfo2();
  return static_cast<int64_t>(m.uordblks + m.hblkhd);
}

// Ten idle threads close their connections at once (an idle server's I/O
// threads and a job's thread after its run): the memory their caches and
// schemas held goes back, and each next read opens a new connection and
// reads the same rows.
TEST_F(StorageTest, TenThreadsClosingTheirConnectionsAtOnceGiveTheirMemoryBackAndReadTheSameAfter) {
  fill_big_table(db());
  storage::close_thread_connections();  // the writer's cache is not the readers'
  constexpr int kThreads = 10;
  std::latch filled(kThreads + 1), measured(kThreads + 1), closed(kThreads + 1),
      checked(kThreads + 1);
  std::vector<Json> first(kThreads), again(kThreads);
  std::vector<bool> same_connection(kThreads, true);
  std::atomic<int64_t> connections_held{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      mark_connection(db());
      first[t] = db().read([](storage::Connection& c) { return read_big_table(c); });
      connections_held += connection_bytes(db());
      filled.arrive_and_wait();
      measured.arrive_and_wait();
      storage::close_thread_connections();
      closed.arrive_and_wait();
      checked.arrive_and_wait();
      same_connection[t] = marked_connection(db());
      again[t] = db().read([](storage::Connection& c) { return read_big_table(c); });
    });
  filled.arrive_and_wait();
  const int64_t held = allocated_bytes();
  measured.arrive_and_wait();
  closed.arrive_and_wait();
  const int64_t left = allocated_bytes();
  checked.arrive_and_wait();
  for (auto& t : threads) t.join();
  EXPECT_GT(connections_held.load(), int64_t{kThreads} * 3'000'000);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // (A sanitizer's allocator keeps its own books.)
  EXPECT_GT(held - left, connections_held.load() * 9 / 10)
      << held << " bytes allocated before, " << left << " after; the connections held "
      << connections_held.load();
#endif
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(first[t], kBigTable) << t;
    EXPECT_EQ(again[t], kBigTable) << t;
    EXPECT_FALSE(same_connection[t]) << t;
  }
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

// SQLite keeps no process-wide count of its allocations: with the count on,
// every allocation of every connection takes one process-wide mutex, and a
// burst of threads opening connections (each parsing the schema) made every
// other request's statements queue on it.
TEST_F(StorageTest, ConnectionsOnManyThreadsShareNoAllocationCount) {
  fill_big_table(db());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      EXPECT_EQ(db().read([](storage::Connection& c) { return read_big_table(c); }), kBigTable);
      storage::close_thread_connections();
    });
  for (auto& t : threads) t.join();
  sqlite3_int64 used = -1, high = -1, allocations = -1;
  sqlite3_status64(SQLITE_STATUS_MEMORY_USED, &used, &high, 0);
  sqlite3_status64(SQLITE_STATUS_MALLOC_COUNT, &allocations, &high, 0);
  EXPECT_EQ(used, 0);
  EXPECT_EQ(allocations, 0);
}

// A read snapshot holds one moment for its scope, whatever another
// connection commits meanwhile, and ends with it: the next read sees the
// commit. A write inside it is refused (it would skip the writers' turn),
// and inside a thread's open transaction it joins that one.
TEST_F(StorageTest, AReadSnapshotHoldsOneMomentAndEndsWithItsScope) {
  db().transaction([](storage::Connection& c) {
    c.exec("CREATE TABLE moments (x INTEGER)");
    c.exec("INSERT INTO moments VALUES (1)");
  });
  auto rows = [this] {
    return db().read([](storage::Connection& c) {
      return c.query_value("SELECT COUNT(*) FROM moments");
    });
  };
  {
    storage::ReadSnapshot snapshot(db());
    EXPECT_EQ(rows(), Json(1));
    std::thread([this] {
      db().transaction([](storage::Connection& c) { c.exec("INSERT INTO moments VALUES (2)"); });
    }).join();
    EXPECT_EQ(rows(), Json(1));
    EXPECT_THROW(
        db().transaction([](storage::Connection& c) { c.exec("INSERT INTO moments VALUES (3)"); }),
        std::logic_error);
  }
  EXPECT_FALSE(db().read([](storage::Connection& c) { return c.in_transaction(); }));
  EXPECT_EQ(rows(), Json(2));

  db().transaction([&](storage::Connection& c) {
    c.exec("INSERT INTO moments VALUES (4)");
    storage::ReadSnapshot joined(db());
    EXPECT_EQ(rows(), Json(3));
  });
  EXPECT_EQ(rows(), Json(3));
}

}  // namespace
}  // namespace korvana::testing
