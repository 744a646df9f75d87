/*
 * Tests the table layer against real SQLite files, from creating and extending the schema to typed
 * rows, conditions, transactions and locks. Rows go in and come out as Json objects, and the
 * column declarations decide their defaults, stored form and decoding. Tests that use widgets()
 * call it before init_db(), because init_db() creates the tables registered by then. The fixture
 * gives each test a new database, while the table registration is made once and shared between
 * tests.
 */
#include "src/storage/table.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <atomic>
#include <optional>
#include <thread>

#include "src/core/clock.hpp"
#include "src/storage/platform_tables.hpp"
#include "tests/storage/storage_fixture.hpp"

namespace korvana::storage {
namespace {

using core::make_timestamp;
using korvana::testing::StorageTest;

// A small tenant-owned table for layer tests, registered once.
const Table& widgets() {
  // clang-format off
  static const Table& t = registry().add(
      Table("test_widgets").tenant()
          .col("id", Int).pk().autoinc()
          .col("name", Varchar(32)).not_null()
          .col("active", Bool).default_value(true)
          .col("tags", JsonList)
          .col("meta", JsonObject)
          .col("score", Float)
          .col("seen_at", DateTime)
          .col("created_at", DateTime).default_now()
          .col("updated_at", DateTime).on_update_now());
  // clang-format on
  return t;
}

// Works on its own copy, so results can be compared as sets without changing the caller's list.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST_F(StorageTest, InitDbCreatesEveryRegisteredTableOnceAndFileIsPrivate) {
  // Registers the table before init_db(); otherwise test_widgets could be absent from the list
  // checked below.
  widgets();
  init_db();
  // The result is empty when nothing was left to create, so a second run over a complete schema
  // must be a no-op.
  auto created_again = db().transaction([](Connection& c) { return create_all(c); });
  EXPECT_TRUE(created_again.empty());
  db().read([](Connection& c) {
    for (const char* name :
         {"companies", "users", "teams", "team_memberships", "agent_tokens", "devices",
          "install_codes", "audit_logs", "announcements", "company_products", "user_product_roles",
          "role_permissions", "custom_roles", "tenant_configs", "tenant_secrets", "test_widgets"}) {
      EXPECT_TRUE(table_exists(c, name)) << name;
    }
    // Single-column indexes carry the conventional names; declared extra
    // indexes and unique constraints exist too.
    auto idx = c.query("SELECT name FROM sqlite_master WHERE type='index' AND tbl_name=?",
                       {"role_permissions"});
    std::vector<std::string> names;
    for (auto& r : idx) names.push_back(r["name"].get<std::string>());
    EXPECT_NE(std::find(names.begin(), names.end(), "ix_role_permissions_company_id"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "ix_role_perm_lookup"), names.end());
    auto mode = c.query_value("PRAGMA journal_mode");
    EXPECT_EQ(*mode, "wal");
    // Unlike the journal mode, which is stored in the file, these settings belong to the
    // connection and have to be applied whenever one is opened.
    EXPECT_EQ(*c.query_value("PRAGMA foreign_keys"), 1);
    EXPECT_EQ(*c.query_value("PRAGMA busy_timeout"), 30000);
    EXPECT_EQ(*c.query_value("PRAGMA synchronous"), 1);  // NORMAL
    // A negative cache size is counted in KiB, not pages, so this is 64000 KiB whatever the page
    // size.
    EXPECT_EQ(*c.query_value("PRAGMA cache_size"), -64000);
    EXPECT_EQ(*c.query_value("PRAGMA temp_store"), 2);  // MEMORY
  });
  struct stat st {};
  ASSERT_EQ(::stat(db().file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(StorageTest, InitDbAddsMissingColumnsToOlderFileAndLeavesExistingOnes) {
  db().read([](Connection& c) {
    // Stands in for a database from before some columns existed, so it has to be made before
    // init_db() runs. The read() call does not make the connection read-only: tables and a row are
    // created through it.
    c.exec_script(
        "CREATE TABLE devices (tenant_id VARCHAR(32) NOT NULL, id INTEGER PRIMARY KEY, "
        "uuid VARCHAR(64) NOT NULL, speed_profile INTEGER DEFAULT 7);"
        "CREATE TABLE jobs (id INTEGER PRIMARY KEY, title TEXT);"
        "INSERT INTO jobs (id, title) VALUES (1, 'x');");
  });
  init_db();
  db().read([](Connection& c) {
    auto cols = column_names(c, "devices");
    for (const char* name :
         {"speed_profile_state", "speed_profile_reported_at", "speed_profile_owners"}) {
      EXPECT_NE(std::find(cols.begin(), cols.end(), name), cols.end()) << name;
    }
    // Existing column with another type is not compared or changed.
    auto info = c.query("PRAGMA table_info(devices)");
    // The declared type is checked through the schema itself, because SQLite would let an INTEGER
    // column hold other kinds of value.
    for (auto& r : info) {
      if (r["name"] == "speed_profile") {
        EXPECT_EQ(r["type"], "INTEGER");
      }
    }
    // Late columns with a DEFAULT apply it to old rows; missing late tables
    // (exam_session here) are skipped without error.
    EXPECT_EQ(*c.query_value("SELECT priority FROM jobs WHERE id=1"), 5);
    EXPECT_FALSE(table_exists(c, "exam_session"));
    // The older devices table was not recreated: its rows and shape remain.
    EXPECT_FALSE(column_exists(c, "devices", "hostname"));
  });
}

TEST_F(StorageTest, ColumnExistsFollowsTheFileIncludingOtherConnectionsChanges) {
  korvana::testing::TempDir dir;
  const auto file = dir.path() / "columns.db";
  // Two separate connections to one file, each with its own view of the schema, stand for two
  // parts of the program.
  Connection mine(file), other(file);
  mine.exec_script(
      "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT);"
      "CREATE TABLE plain (v TEXT);"
      "CREATE VIEW v AS SELECT id, name AS label FROM t;");
  struct Case {
    const char* table;
    const char* column;
    bool exists;
  };
  // A view answers for its output names, so label exists and name does not. A missing table gives
  // false, not an error. SQLite resolves rowid and oid in queries although no one declared them,
  // so a check that merely tried to select the column would wrongly find them.
  const Case cases[] = {
      {"t", "name", true},      {"t", "id", true},        {"t", "nope", false},
      {"v", "label", true},     {"v", "name", false},     {"missing", "id", false},
      {"plain", "rowid", false}, {"plain", "oid", false}, {"t", "rowid", false},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(column_exists(mine, tc.table, tc.column), tc.exists)
        << tc.table << "." << tc.column;
  }
  // The other connection has read the schema before it changes here.
  EXPECT_FALSE(column_exists(other, "t", "added"));
  EXPECT_FALSE(column_exists(other, "later", "id"));
  // Both answers for the other connection were false just before this change, so a remembered
  // result would now be wrong.
  mine.exec_script("ALTER TABLE t ADD COLUMN added TEXT; CREATE TABLE later (id INTEGER)");
  EXPECT_TRUE(column_exists(other, "t", "added"));
  EXPECT_TRUE(column_exists(other, "later", "id"));
  // A malformed table name is a caller's error and throws, while a well-formed name that does not
  // exist gives false.
  EXPECT_THROW(column_exists(mine, "t;x", "id"), std::invalid_argument);
}

TEST_F(StorageTest, AutoAddColumnsRefusesUnsafeNamesBeforeAnyStatement) {
  struct Case {
    SchemaAdditions schema;
    std::string message;
  };
  // Each entry maps a table to pairs of column name and type. These parts cannot be bound as
  // parameters in ALTER TABLE, so they end up in the SQL text and must be checked first. The
  // message repeats the refused part exactly.
  std::vector<Case> cases = {
      {{{"bad-table", {{"c", "TEXT"}}}}, "unsafe table name: bad-table"},
      {{{"t1", {{"c;drop", "TEXT"}}}}, "unsafe column name: c;drop"},
      {{{"t1", {{"c", "TEXT); DROP TABLE t1"}}}}, "unsafe type spec: TEXT); DROP TABLE t1"},
      {{{"t1", {{"c", "INTEGER DEFAULT 1)"}}}}, "unsafe type spec: INTEGER DEFAULT 1)"},
  };
  // The table has to exist, so that the column and type cases are refused for their text and not
  // passed over as additions to a missing table.
  db().read([](Connection& c) { c.exec_script("CREATE TABLE t1 (id INTEGER)"); });
  for (const auto& tc : cases) {
    try {
      db().read([&](Connection& c) { auto_add_columns(c, tc.schema); });
      ADD_FAILURE() << "accepted: " << tc.message;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), tc.message);
    }
  }
  // Still only the id column, so no refused addition took effect in part.
  db().read([](Connection& c) { EXPECT_EQ(column_names(c, "t1").size(), 1u); });
}

TEST(TypeSpec, AcceptsDeclaredFormsOnly) {
  struct Case {
    const char* spec;
    bool ok;
  };
  // The check is about the shape of the text, not whether SQLite would accept it: a DEFAULT
  // without a value passes because it holds only letters and blanks. Brackets are accepted for a
  // size after the type, while a stray closing bracket, a semicolon or a second quoted value is
  // refused.
  for (auto tc : std::vector<Case>{{"TEXT", true},
                                   {"VARCHAR(20)", true},
                                   {"numeric(10,2)", true},
                                   {"INTEGER DEFAULT 5", true},
                                   {"VARCHAR DEFAULT 'combined'", true},
                                   {"VARCHAR(32) DEFAULT 'realtime_update'", true},
                                   {"FLOAT DEFAULT 1.5", true},
                                   {"INTEGER DEFAULT -1", true},
                                   {"", false},
                                   {"TEXT;", false},
                                   {"VARCHAR()", false},
                                   {"INTEGER DEFAULT", true},  // letters and blanks
                                   {"INTEGER DEFAULT 1)", false},
                                   {"INTEGER DEFAULT 1; DROP", false},
                                   {"TEXT DEFAULT 'a' 'b' x(y)", false}}) {
    EXPECT_EQ(is_safe_type_spec(tc.spec), tc.ok) << tc.spec;
  }
}

TEST_F(StorageTest, InsertAppliesDefaultsAndUpdateRefreshesUpdatedAt) {
  widgets();
  init_db();
  int64_t id;
  {
    // The clock is fixed for the insert only; its last argument, 6 microseconds, shows up as
    // .000006 in the stored text.
    core::ClockOverride clock([] { return make_timestamp(2026, 1, 2, 3, 4, 5, 6); });
    id = insert(widgets(), {{"name", "a"}, {"meta", {{"k", "值"}}}, {"tags", {1, 2}}});
  }
  auto row = select_one(widgets(), Where().eq("id", id));
  ASSERT_TRUE(row);
  // Neither the tenant nor the active flag was passed in, so both come from the table's
  // declaration.
  EXPECT_EQ((*row)["tenant_id"], "default");
  EXPECT_EQ((*row)["active"], true);
  EXPECT_EQ((*row)["created_at"], "2026-01-02 03:04:05.000006");
  // The column is declared only with on_update_now, yet an insert fills it as well, so a new row
  // has no null there.
  EXPECT_EQ((*row)["updated_at"], "2026-01-02 03:04:05.000006");
  EXPECT_EQ((*row)["meta"], Json({{"k", "值"}}));
  EXPECT_EQ((*row)["tags"], Json({1, 2}));
  EXPECT_TRUE((*row)["seen_at"].is_null());
  db().read([&](Connection& c) {
    // A plain query skips the column decoding and shows the stored form: booleans as 1, JSON as
    // text with a space after the colon and non-ASCII characters unescaped.
    auto raw = c.query_one("SELECT active, meta FROM test_widgets WHERE id=?", {id});
    EXPECT_EQ((*raw)["active"], 1);
    EXPECT_EQ((*raw)["meta"], "{\"k\": \"值\"}");
  });
  {
    core::ClockOverride clock([] { return make_timestamp(2026, 2, 1); });
    // The values do not mention updated_at; the update itself refreshes it. For seen_at, 05:06:07
    // at +08:00 is 21:06:07 UTC on the day before.
    EXPECT_EQ(update(widgets(), {{"active", false}, {"seen_at", "2026-03-04T05:06:07+08:00"}},
                     Where().eq("id", id)),
              1);
  }
  row = select_one(widgets(), Where().eq("id", id));
  EXPECT_EQ((*row)["active"], false);
  EXPECT_EQ((*row)["created_at"], "2026-01-02 03:04:05.000006");
  EXPECT_EQ((*row)["updated_at"], "2026-02-01 00:00:00.000000");
  EXPECT_EQ((*row)["seen_at"], "2026-03-03 21:06:07.000000");  // offset converted to UTC
  auto api = to_api_row(widgets(), *row);
  // The API form uses a T separator and leaves out the fraction when it is zero, as the next line
  // shows.
  EXPECT_EQ(api["created_at"], "2026-01-02T03:04:05.000006");
  EXPECT_EQ(api["updated_at"], "2026-02-01T00:00:00");
}

TEST_F(StorageTest, JsonColumnsReadDefensivelyAndUnknownColumnsAreRefused) {
  widgets();
  init_db();
  db().read([](Connection& c) {
    // Plain SQL goes around the encoding that insert() applies, which lets text that is not JSON,
    // and a list in an object column, reach the table.
    c.exec("INSERT INTO test_widgets (tenant_id, name, tags, meta) VALUES ('t', 'x', ?, ?)",
           {"not json", "[1]"});
  });
  auto row = select_one(widgets(), Where().eq("name", "x"));
  EXPECT_EQ((*row)["tags"], Json::array());   // bad JSON → empty list
  EXPECT_EQ((*row)["meta"], Json::object());  // wrong shape → empty object
  // Column names become part of the SQL text, in the values, in a condition or in the ordering, so
  // unknown ones are refused in all three places.
  EXPECT_THROW(insert(widgets(), {{"name", "y"}, {"nope", 1}}), std::invalid_argument);
  EXPECT_THROW(select(widgets(), Where().eq("name; --", 1)), std::invalid_argument);
  EXPECT_THROW(select(widgets(), {}, {{}, "name; DROP", -1, 0}), std::invalid_argument);
}

TEST_F(StorageTest, WhereFormsSelectOptionsAndConditionalUpdate) {
  widgets();
  init_db();
  // The explicit tenant replaces the default one, which the tenant conditions below depend on.
  for (const char* n : {"a", "b", "c"}) insert(widgets(), {{"name", n}, {"tenant_id", "t1"}});
  // Only b gets a score, so a and c keep null there for the null and comparison cases.
  update(widgets(), {{"score", 2.5}}, Where().eq("name", "b"));
  struct Case {
    Where where;
    std::vector<std::string> names;
  };
  // An empty list in in() matches no row, neither failing nor matching everything. The rows with a
  // null score do not satisfy ge(), since SQL comparisons with null are not true. The placeholders
  // in raw() take their values from the list that follows, in order.
  std::vector<Case> cases = {
      {Where().in("name", {"a", "c"}), {"a", "c"}},
      {Where().in("name", {}), {}},
      {Where().not_in("name", {"a"}), {"b", "c"}},
      {Where().is_null("score"), {"a", "c"}},
      {Where().not_null("score"), {"b"}},
      {Where().ge("score", 2), {"b"}},
      {Where().ne("name", "a").eq("tenant_id", "t1"), {"b", "c"}},
      {Where().like("name", "%b%"), {"b"}},
      {Where().raw("length(name) = ? AND name > ?", {1, "a"}), {"b", "c"}},
  };
  for (auto& tc : cases) {
    std::vector<std::string> got;
    // The options are columns, ordering, limit and offset, where a limit of -1 means no limit. The
    // rows arrive in descending order and are sorted before the comparison.
    for (auto& r : select(widgets(), tc.where, {{"name"}, "name DESC", -1, 0}))
      got.push_back(r["name"].get<std::string>());
    EXPECT_EQ(sorted(got), tc.names);
  }
  // In descending order the names are c, b, a; skipping one and taking one leaves b. The direction
  // is accepted in lower case too.
  auto page = select(widgets(), {}, {{"name"}, "name desc", 1, 1});
  ASSERT_EQ(page.size(), 1u);
  EXPECT_EQ(page[0]["name"], "b");
  EXPECT_EQ(count(widgets(), Where().eq("tenant_id", "t1")), 3);
  // A claim: only the first conditional update wins.
  Where unclaimed = Where().eq("name", "a").is_null("seen_at");
  // The condition is tested by the same statement that writes, so no separate read is needed: the
  // first call sets seen_at, the second no longer finds it null and changes 0 rows. The returned
  // count tells a caller whether it won.
  EXPECT_EQ(update(widgets(), {{"seen_at", now_text()}}, unclaimed), 1);
  EXPECT_EQ(update(widgets(), {{"seen_at", now_text()}}, unclaimed), 0);
  EXPECT_EQ(remove(widgets(), Where().eq("name", "c")), 1);
  EXPECT_EQ(remove(widgets(), Where().eq("name", "c")), 0);
}

TEST_F(StorageTest, SelectPagesColumnListsAndNestedReadsOfTheSameStatement) {
  widgets();
  init_db();
  for (const char* n : {"a", "b", "c"}) insert(widgets(), {{"name", n}});
  struct Page {
    int64_t limit, offset;
    std::vector<std::string> names;
  };
  // SQL in SQLite has no OFFSET without a LIMIT, so an offset with no limit is a case of its own.
  // A limit of 0 gives no rows and must not be taken for no limit.
  for (const Page& pc : std::vector<Page>{{-1, 0, {"a", "b", "c"}},
                                          {2, 0, {"a", "b"}},
                                          {-1, 1, {"b", "c"}},
                                          {1, 2, {"c"}},
                                          {0, 0, {}}}) {
    std::vector<std::string> got;
    for (auto& r : select(widgets(), {}, {{"name"}, "name", pc.limit, pc.offset}))
      got.push_back(r["name"].get<std::string>());
    EXPECT_EQ(got, pc.names) << pc.limit << "/" << pc.offset;
  }
  // A column named twice reads once, in first-mention order.
  auto row =
      select_one(widgets(), Where().eq("name", "b"), {{"active", "name", "active"}, "", -1, 0});
  ASSERT_TRUE(row);
  // Comparing the serialized text also checks the key order, which comparing the objects might not
  // show.
  EXPECT_EQ(dump_stored(*row), R"({"active": true, "name": "b"})");
  // A row callback that runs the statement it is stepping sees its own rows.
  db().read([](Connection& c) {
    const std::string sql = "SELECT name FROM test_widgets ORDER BY name";
    std::vector<std::string> outer;
    size_t inner_rows = 0;
    // The inner query has the same text as the statement being stepped. If both used one prepared
    // statement, the inner run would reset the outer one. Each of the 3 outer rows reads all 3
    // rows again, which makes 9.
    c.run_cached(sql, {}, [&](const Statement& st) {
      inner_rows += c.query(sql).size();
      outer.push_back(st.get_text(0));
    });
    EXPECT_EQ(outer, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(inner_rows, 9u);
  });
}

TEST_F(StorageTest, EachDbKeepsItsOwnConnectionOnOneThread) {
  korvana::testing::TempDir dir;
  // Both databases are used from one thread, so a connection kept per thread has to be kept per
  // database as well.
  Db first(dir.path() / "first.db"), second(dir.path() / "second.db");
  for (Db* d : {&first, &second}) {
    d->read([&](Connection& c) {
      c.exec("CREATE TABLE t (v TEXT)");
      c.exec("INSERT INTO t VALUES (?)", {d == &first ? "first" : "second"});
    });
  }
  auto value = [](Db& d) {
    return d.read(
        [](Connection& c) { return c.query_value("SELECT v FROM t")->get<std::string>(); });
  };
  // The order first, second, second, first covers both switching and staying. The reset closes the
  // connections after each round, so the second round reads the same files through new ones.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(value(first), "first");
    EXPECT_EQ(value(second), "second");
    EXPECT_EQ(value(second), "second");
    EXPECT_EQ(value(first), "first");
    reset_connections_for_tests();
  }
}

TEST_F(StorageTest, NestedTransactionsJoinAndRollBackTogether) {
  widgets();
  init_db();
  // Calls insert() without a connection, so the insert has to find the transaction already open on
  // this thread.
  auto inner = [] { insert(widgets(), {{"name", "inner"}}); };
  // The nested call receives the same connection, and its normal end does not commit. The
  // exception thrown afterwards therefore undoes both rows, and it still reaches the caller.
  EXPECT_THROW(db().transaction([&](Connection& c) {
    insert(c, widgets(), {{"name", "outer"}});
    db().transaction([&](Connection& c2) {
      EXPECT_EQ(&c, &c2);
      inner();
    });
    throw std::runtime_error("abort");
  }),
               std::runtime_error);
  EXPECT_EQ(count(widgets()), 0);
  db().transaction([&](Connection&) {
    inner();
    inner();
  });
  EXPECT_EQ(count(widgets()), 2);
  // Outside the transaction, other threads see only committed rows.
  db().transaction([&](Connection&) {
    inner();
    int64_t seen = -1;
    // The other thread has its own connection and, in WAL mode, can read while this one is
    // writing. It counts the 2 committed rows and not the third. Joining at once keeps the read
    // inside the open transaction and makes the result ready for the check.
    std::thread([&] { seen = count(widgets()); }).join();
    EXPECT_EQ(seen, 2);
  });
  EXPECT_EQ(count(widgets()), 3);
}

// SQLite keeps index names in one namespace for the whole database, so a clash has to be found
// across tables too. The index flag of a column generates a name from table and column: column p
// of test_ix_a gives ix_test_ix_a_p, which the first case then declares again.
TEST(RegistryIndexNames, TwoIndexesOfOneNameAreRefused) {
  // clang-format off
  struct Case {
    const char* why;
    std::function<Table()> build;
  } cases[] = {
      {"column flag and named index of one table",
       [] { return Table("test_ix_a").col("p", Int).index().col("q", Int)
                       .add_index("ix_test_ix_a_p", {"p", "q"}); }},
      {"two named indexes of one table",
       [] { return Table("test_ix_b").col("p", Int).col("q", Int)
                       .add_index("ix_test_ix_b_pq", {"p"}).add_index("ix_test_ix_b_pq", {"q"}); }},
      {"the name of another table's index",
       [] { return Table("test_ix_c").col("p", Int).add_index("ix_test_widgets_name_x", {"p"}); }},
  };
  // clang-format on
  registry().add(Table("test_ix_owner").col("x", Int).add_index("ix_test_widgets_name_x", {"x"}));
  for (const auto& c : cases) {
    Table t = c.build();
    // The name is copied because the table is moved into add() before the lookup needs it.
    const std::string name = t.name();
    EXPECT_THROW(registry().add(std::move(t)), std::invalid_argument) << c.why;
    // A refused table must not stay behind in the registry, where it would be found by name
    // although add() threw.
    EXPECT_EQ(registry().find(name), nullptr) << c.why;
  }
  const Table& fine = registry().add(Table("test_ix_d")
                                         .col("p", Int)
                                         .index()
                                         .col("q", Int)
                                         .add_index("ix_test_ix_d_pq", {"p", "q"}));
  // One index comes from the flag on p and one from the named declaration over p and q; their
  // names differ, so both are kept.
  EXPECT_EQ(fine.all_indexes().size(), 2u);
}

TEST_F(StorageTest, ConnectionOpenedWhileTheFileIsLockedWaitsInsteadOfFailing) {
  const auto file = db().file();
  // Held in an optional so that the test can close it at a chosen moment. It is a separate
  // connection, since only the path was taken from db().
  std::optional<Connection> holder(std::in_place, file);
  // In exclusive locking mode the holder keeps the file locked after its
  // first access, so a new connection cannot even read the header.
  holder->exec_script(
      "PRAGMA locking_mode=EXCLUSIVE; CREATE TABLE IF NOT EXISTS lock_probe (x); "
      "INSERT INTO lock_probe VALUES (1);");
  std::atomic<bool> opened{false};
  std::string error;
  // The error is caught inside the thread because an exception leaving a thread function ends the
  // whole program.
  std::thread opener([&] {
    try {
      Connection c(file);
      opened = true;
    } catch (const DbError& e) {
      error = e.what();
    }
  });
  // The pause is far shorter than the busy timeout of 30000 ms, so a connection that waits
  // properly is still waiting here, while one that gives up at once would have set the error.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(opened.load());
  EXPECT_EQ(error, "");
  // This has to come before the join: while the lock is held the opener cannot finish except by
  // running into its timeout.
  holder.reset();  // closing releases the lock
  opener.join();
  EXPECT_TRUE(opened.load()) << error;
}

TEST_F(StorageTest, PartialUniqueIndexRefusesSecondLiveRow) {
  init_db();
  db().read([](Connection& c) {
    // The fields are index name, table, columns, uniqueness and the condition that limits which
    // rows are indexed. Only rows with a boss account are covered.
    create_index(c, {"uniq_agent_company_boss",
                     "agent_tokens",
                     {"company_id", "boss_account_uid"},
                     true,
                     "boss_account_uid IS NOT NULL"});
    create_index(c, {"uniq_agent_company_boss",
                     "agent_tokens",
                     {"company_id", "boss_account_uid"},
                     true,
                     "boss_account_uid IS NOT NULL"});  // idempotent
  });
  // The rows differ only in hash and boss account, so with company and user fixed a conflict on h4
  // can come only from the boss account.
  auto token = [](const std::string& hash, Json boss) {
    return Json{
        {"company_id", "c1"}, {"user_id", 1}, {"token_hash", hash}, {"boss_account_uid", boss}};
  };
  insert(agent_tokens_table(), token("h1", "boss-1"));
  // Two rows without a boss account may exist side by side, because the condition leaves them out
  // of the index.
  insert(agent_tokens_table(), token("h2", nullptr));
  insert(agent_tokens_table(), token("h3", nullptr));
  try {
    insert(agent_tokens_table(), token("h4", "boss-1"));
    ADD_FAILURE() << "second live row accepted";
  } catch (const DbError& e) {
    // Tells a broken constraint apart from other database errors, so that a caller can treat a
    // duplicate as an expected outcome.
    EXPECT_TRUE(e.is_constraint());
  }
  // The refused fourth insert left no row, and the connection still works after the error.
  EXPECT_EQ(count(agent_tokens_table()), 3);
  EXPECT_EQ((*select_one(agent_tokens_table(), Where().eq("token_hash", "h2")))["name"],
            "default-agent");
  // An index name with a blank is refused as a bad argument, not passed on to fail as a database
  // error.
  EXPECT_THROW(db().read([](Connection& c) {
    create_index(c, {"x y", "agent_tokens", {"id"}, false, ""});
  }),
               std::invalid_argument);
}

}  // namespace
}  // namespace korvana::storage
