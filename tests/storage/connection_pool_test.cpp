// The database connections shared by every thread: an operation takes an
// idle one or opens one, and gives it back when it ends. A connection is
// told by a temporary table, which only it can see.
#include <malloc.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <latch>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tests/storage/storage_fixture.hpp"
#include "tests/support/wait.hpp"

namespace korvana::testing {
namespace {

void mark_connection(storage::Db& db) {
  db.read([](storage::Connection& c) { c.exec("CREATE TEMP TABLE pool_mark (x INTEGER)"); });
}

bool marked_connection(storage::Db& db) {
  return db.read([](storage::Connection& c) {
    return c.query_value("SELECT COUNT(*) FROM sqlite_temp_master WHERE name = 'pool_mark'") ==
           Json(1);
  });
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

// The page cache a connection holds now.
int cache_bytes(storage::Connection& c) {
  int cache = 0, high = 0;
  sqlite3_db_status(static_cast<sqlite3*>(c.raw_handle()), SQLITE_DBSTATUS_CACHE_USED, &cache,
                    &high, 0);
  return cache;
}

// An idle spell gives back the idle connections' page caches and keeps
// the connections: the next read opens nothing (no schema to parse, no log
// index to rebuild) and finds its data. The connection the next operation
// takes keeps the pages it read last, up to 2 MiB (what the next request
// would read again); the others keep none; a connection a transaction
// holds keeps its cache. Two connections are in use at once, then idle.
TEST_F(StorageTest, ReleasingThePageCachesKeepsTheConnectionsOpenAndTheWarmestItsLastPages) {
  fill_big_table(db());
  storage::reset_connections_for_tests();
  // A second thread alive meanwhile, so two idle connections are kept.
  std::latch done(1);
  std::thread keeper([&] {
    db().read([](storage::Connection&) {});
    done.wait();
  });
  auto both_at_once = [this](auto&& each) {
    std::latch inside(2);
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
      threads.emplace_back([&, t] {
        db().read([&](storage::Connection& c) {
          each(t, c);
          inside.arrive_and_wait();
        });
      });
    for (auto& t : threads) t.join();
  };
  both_at_once([](int, storage::Connection& c) { EXPECT_EQ(read_big_table(c), kBigTable); });
  const uint64_t opened = storage::connections_opened();
  const uint64_t reopened = storage::connections_reopened();
  EXPECT_GT(storage::release_connection_caches(true), 2 * 4'000'000 - 2'300'000);
  std::vector<int> kept(2);
  both_at_once([&](int t, storage::Connection& c) { kept[t] = cache_bytes(c); });
  std::sort(kept.begin(), kept.end());
  EXPECT_LT(kept[0], 64 * 1024);
  EXPECT_GT(kept[1], 1536 * 1024);
  EXPECT_LT(kept[1], 2200 * 1024);
  EXPECT_EQ(storage::connections_opened(), opened);

  // The bound it kept under goes back: a later read fills the cache again.
  EXPECT_EQ(db().read([](storage::Connection& c) {
              read_big_table(c);
              return cache_bytes(c) > 3'000'000;
            }),
            true);
  db().transaction([&](storage::Connection& c) {
    EXPECT_EQ(read_big_table(c), kBigTable);
    EXPECT_EQ(storage::release_connection_caches(true), 0);
    EXPECT_GT(cache_bytes(c), 3'000'000);
    c.exec("INSERT INTO big (v) VALUES (x'00')");
  });
  EXPECT_EQ(storage::connections_opened(), opened);
  EXPECT_EQ(storage::connections_reopened(), reopened);
  done.count_down();
  keeper.join();
}

// At the end of start-up the idle connections drop the statements they
// keep prepared (what start-up ran) and stay open: the next read opens
// nothing, prepares what it runs, and reads the same.
TEST_F(StorageTest, ForgettingTheCachedStatementsKeepsTheConnectionsOpen) {
  db().transaction([](storage::Connection& c) {
    c.exec("CREATE TABLE kept (x INTEGER)");
    c.exec("INSERT INTO kept VALUES (1), (2)");
  });
  auto prepared = [this] {
    return db().read([](storage::Connection& c) {
      int n = 0;
      auto* handle = static_cast<sqlite3*>(c.raw_handle());
      for (sqlite3_stmt* st = sqlite3_next_stmt(handle, nullptr); st; st = sqlite3_next_stmt(handle, st)) ++n;
      return n;
    });
  };
  auto sum = [this] {
    return db().read([](storage::Connection& c) {
      Json total;
      c.run_cached("SELECT SUM(x) FROM kept", {}, [&](const storage::Statement& st) { total = st.get(0); });
      return total;
    });
  };
  ASSERT_EQ(sum(), Json(3));
  ASSERT_GE(prepared(), 1);
  mark_connection(db());
  const uint64_t opened = storage::connections_opened();
  storage::forget_cached_statements();
  EXPECT_EQ(prepared(), 0);
  EXPECT_EQ(sum(), Json(3));
  EXPECT_GE(prepared(), 1);
  EXPECT_TRUE(marked_connection(db()));
  EXPECT_EQ(storage::connections_opened(), opened);
}

// Page caches given back while a thread reads one statement after another
// (the scheduler's parked worker does so while requests run): the reader
// always finds the idle connection and opens no other.
TEST_F(StorageTest, GivingCachesBackBesideReadsOpensNoConnection) {
  fill_big_table(db());
  const uint64_t opened = storage::connections_opened();
  std::atomic<bool> done{false};
  std::atomic<int> releases{0};
  std::thread releaser([&] {
    while (!done) {
      storage::release_connection_caches();
      ++releases;
    }
  });
  for (int i = 0; i < 2000 || releases.load() < 100; ++i)
    db().read([](storage::Connection& c) { c.query_value("SELECT COUNT(*) FROM big WHERE id % 7 = 0"); });
  done = true;
  releaser.join();
  EXPECT_EQ(storage::connections_opened(), opened);
}

// Rows: how many threads run an operation, and how many of them at one
// moment (those wait inside their scope for each other; the rest run one
// after the other, after them). Each operation is a read that nests a
// transaction and a second read, all on one connection. Connections
// opened: as many as were in use at once, never one per thread, and none
// again afterwards.
TEST_F(StorageTest, ConnectionsNeverOutnumberTheOperationsRunAtOnce) {
  db().transaction([](storage::Connection& c) { c.exec("CREATE TABLE ops (t INTEGER)"); });
  const uint64_t reopened = storage::connections_reopened();
  struct Row {
    int threads;
    int together;
  };
  const int burst = 40;
  for (const Row row : {Row{10, 1}, Row{10, 4}, Row{10, 10}, Row{burst, burst}, Row{1, 1}}) {
    SCOPED_TRACE(::testing::Message() << row.threads << " threads, " << row.together << " at once");
    storage::reset_connections_for_tests();
    const uint64_t opened = storage::connections_opened();
    std::latch inside(row.together);
    std::atomic<int> nested_same{0};
    auto operation = [&](int t, bool together) {
      db().read([&](storage::Connection& outer) {
        if (together) inside.arrive_and_wait();
        db().transaction([&](storage::Connection& c) {
          c.exec("INSERT INTO ops VALUES (?)", {t});
          db().read([&](storage::Connection& inner) {
            if (&inner == &outer && &c == &outer) ++nested_same;
          });
        });
      });
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < row.together; ++t) threads.emplace_back(operation, t, true);
    for (auto& t : threads) t.join();
    for (int t = row.together; t < row.threads; ++t) std::thread(operation, t, false).join();
    EXPECT_EQ(storage::connections_opened() - opened, static_cast<uint64_t>(row.together));
    // The threads have ended: what they opened beyond the threads still
    // alive (this one) went with them.
    EXPECT_LE(storage::connections_open(), 1u);
    EXPECT_EQ(nested_same.load(), row.threads);
    const uint64_t after = storage::connections_opened();
    std::thread([&] { mark_connection(db()); }).join();
    EXPECT_TRUE(marked_connection(db()));  // the connection given back last
    EXPECT_EQ(storage::connections_opened(), after);
  }
  EXPECT_EQ(storage::connections_reopened(), reopened);
  EXPECT_EQ(db().read([](storage::Connection& c) { return c.query_value("SELECT COUNT(*) FROM ops"); }),
            Json(31 + burst));
}

// No connection is ever in two threads' hands at once: eight threads run
// reads, writes, nested scopes and read snapshots without pause, and each
// notes the connection it holds for the length of its scope.
TEST_F(StorageTest, AConnectionInUseIsNeverHandedToAnotherThread) {
  db().transaction([](storage::Connection& c) { c.exec("CREATE TABLE busy (t INTEGER)"); });
  std::mutex mu;
  std::set<const storage::Connection*> in_use;
  std::atomic<int> clashes{0};
  auto hold = [&](storage::Connection& c, const std::function<void()>& body) {
    {
      std::lock_guard lock(mu);
      if (!in_use.insert(&c).second) ++clashes;
    }
    body();
    std::lock_guard lock(mu);
    in_use.erase(&c);
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        switch ((t + i) % 3) {
          case 0:
            db().read([&](storage::Connection& c) {
              hold(c, [&] { c.query_value("SELECT COUNT(*) FROM busy"); });
            });
            break;
          case 1:
            db().transaction([&](storage::Connection& c) {
              hold(c, [&] {
                c.exec("INSERT INTO busy VALUES (?)", {t});
                db().read([](storage::Connection& inner) { inner.query_value("SELECT 1"); });
              });
            });
            break;
          default: {
            storage::ReadSnapshot snapshot(db());
            db().read([&](storage::Connection& c) {
              hold(c, [&] { c.query_value("SELECT MAX(t) FROM busy"); });
            });
          }
        }
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(clashes.load(), 0);
  EXPECT_LE(storage::connections_open(), 8u);
  EXPECT_EQ(db().read([](storage::Connection& c) { return c.query_value("SELECT COUNT(*) FROM busy"); }),
            Json(800));
}

// A transaction a scope leaves open (a BEGIN of the caller's own) keeps its
// connection with its thread until it ends: another thread's read does not
// see its write and opens a connection of its own meanwhile.
TEST_F(StorageTest, AnOpenTransactionKeepsItsConnectionWithItsThread) {
  db().transaction([](storage::Connection& c) { c.exec("CREATE TABLE t (x INTEGER)"); });
  db().read([](storage::Connection& c) {
    c.exec("BEGIN IMMEDIATE");
    c.exec("INSERT INTO t VALUES (1)");
  });
  mark_connection(db());
  Json seen;
  bool other_marked = true;
  std::thread([&] {
    seen = *db().read([](storage::Connection& c) { return c.query_value("SELECT COUNT(*) FROM t"); });
    other_marked = marked_connection(db());
  }).join();
  EXPECT_EQ(seen, Json(0));
  EXPECT_FALSE(other_marked);
  db().read([](storage::Connection& c) { c.exec("COMMIT"); });
  std::thread([&] {
    seen = *db().read([](storage::Connection& c) { return c.query_value("SELECT COUNT(*) FROM t"); });
  }).join();
  EXPECT_EQ(seen, Json(1));
}

// Connections closed by a reset (a test removing its files) are never
// handed out again: not the idle ones, nor one a thread held meanwhile.
TEST_F(StorageTest, AConnectionFromBeforeAResetIsNeverUsedAgain) {
  mark_connection(db());
  storage::reset_connections_for_tests();
  EXPECT_FALSE(marked_connection(db()));

  db().read([&](storage::Connection&) {
    mark_connection(db());
    storage::reset_connections_for_tests();
  });
  EXPECT_FALSE(marked_connection(db()));
  bool other_marked = true;
  std::thread([&] { other_marked = marked_connection(db()); }).join();
  EXPECT_FALSE(other_marked);
}

// Bytes the allocator has handed out and not had back, over every arena.
int64_t allocated_bytes() {
  const struct mallinfo2 m = mallinfo2();
  return static_cast<int64_t>(m.uordblks + m.hblkhd);
}

// Ten threads read a large table at once (ten connections in use) and stay;
// at the idle spell the memory their page caches held goes back, the
// connections stay, and the next reads on every thread read the same
// without opening one. Once the threads end, their connections go too.
TEST_F(StorageTest, TenConnectionsGiveTheirPageCachesBackAtOnceAndReadTheSameAfter) {
  fill_big_table(db());
  storage::release_connection_caches();  // the writer's cache is not the readers'
  constexpr int kThreads = 10;
  std::latch inside(kThreads), given_back(kThreads + 1), released(kThreads + 1);
  std::vector<Json> first(kThreads), again(kThreads);
  std::atomic<int64_t> caches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      db().read([&](storage::Connection& c) {
        first[t] = read_big_table(c);
        int cache = 0, high = 0;
        sqlite3_db_status(static_cast<sqlite3*>(c.raw_handle()), SQLITE_DBSTATUS_CACHE_USED, &cache,
                          &high, 0);
        caches += cache;
        inside.arrive_and_wait();
      });
      given_back.arrive_and_wait();
      released.arrive_and_wait();
      again[t] = db().read([](storage::Connection& c) { return read_big_table(c); });
    });
  given_back.arrive_and_wait();
  const uint64_t opened = storage::connections_opened();
  const int64_t held = allocated_bytes();
  const int64_t freed = storage::release_connection_caches();
  const int64_t left = allocated_bytes();
  released.arrive_and_wait();
  for (auto& t : threads) t.join();
  EXPECT_GT(caches.load(), int64_t{kThreads} * 3'000'000);
  EXPECT_GE(freed, caches.load() * 9 / 10);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // (A sanitizer's allocator keeps its own books.)
  EXPECT_GT(held - left, caches.load() * 9 / 10)
      << held << " bytes allocated before, " << left << " after; the caches held " << caches.load();
#endif
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(first[t], kBigTable) << t;
    EXPECT_EQ(again[t], kBigTable) << t;
  }
  EXPECT_EQ(storage::connections_opened(), opened);
  EXPECT_LE(storage::connections_open(), 1u);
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
