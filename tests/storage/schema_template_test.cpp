/*
 * Builds a small SQLite database, has write_schema_template strip it to an empty template, and
 * checks when seed_from_template may turn that template into a new database. The helpers open and
 * close their own connection for every call, so none of their handles is open while the functions
 * under test copy files or the tests read raw bytes. A seed succeeds only when the identity text
 * passed in equals the text kept in the .id file beside the template.
 */
#include "src/storage/schema_template.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>


#include "tests/support/env_guard.hpp"

namespace korvana::testing {
namespace {

namespace fs = std::filesystem;

// A failed ASSERT returns from this helper only, so the calling test goes on after it.
void sql(const fs::path& file, const std::string& text) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  int rc = sqlite3_exec(db, text.c_str(), nullptr, nullptr, &err);
  // The error text is copied before it is freed, and the database is closed before the assert, so
  // a failing script leaks neither.
  std::string msg = err ? err : "";
  sqlite3_free(err);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << msg;
}

// Returns -1 when the query fails or gives no row, which keeps a failure apart from a real count
// of 0. Opening read-only also means a missing file is an error and is not created.
int64_t scalar(const fs::path& file, const std::string& query) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, query.c_str(), -1, &st, nullptr), SQLITE_OK) << query;
  int64_t out = -1;
  if (st && sqlite3_step(st) == SQLITE_ROW) out = sqlite3_column_int64(st, 0);
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

// A migrated database with rows, an AUTOINCREMENT counter and an index.
fs::path make_source(const fs::path& dir) {
  fs::path src = dir / "src.db";
  // The quote inside the second table name has to be doubled in SQL, so code that walks the tables
  // must quote names the same way. The two job rows leave the AUTOINCREMENT counter at 2.
  sql(src,
      "PRAGMA journal_mode=WAL;"
      "CREATE TABLE jobs (id INTEGER PRIMARY KEY AUTOINCREMENT, title VARCHAR(64));"
      "CREATE INDEX ix_jobs_title ON jobs (title);"
      "CREATE TABLE \"odd\"\"name\" (v TEXT);"
      "INSERT INTO jobs (title) VALUES ('a'), ('b');"
      "INSERT INTO \"odd\"\"name\" VALUES ('x');");
  return src;
}

TEST(SchemaTemplate, WrittenTemplateKeepsSchemaAndDropsEveryRow) {
  TempDir dir;
  fs::path src = make_source(dir.path());
  fs::path out = dir.path() / "schema_template.db";
  storage::write_schema_template(src, out, "build abc\nmode local\n");

  EXPECT_EQ(read_file(fs::path(out.string() + ".id")), "build abc\nmode local\n");
  EXPECT_FALSE(fs::exists(out.string() + ".partial"));
  EXPECT_EQ(scalar(out, "SELECT count(*) FROM jobs"), 0);
  EXPECT_EQ(scalar(out, "SELECT count(*) FROM \"odd\"\"name\""), 0);
  // The counter row must go too: left at 2, it would give the first new job id 3.
  EXPECT_EQ(scalar(out, "SELECT count(*) FROM sqlite_sequence"), 0);
  EXPECT_EQ(scalar(out, "SELECT count(*) FROM sqlite_master WHERE name='ix_jobs_title'"), 1);
  // Already in WAL mode, so a new data root needs no conversion.
  std::string head = read_file(out).substr(0, 20);
  // These two header bytes are SQLite's write and read format versions, and 2 means WAL.
  EXPECT_EQ(head[18], 2);
  EXPECT_EQ(head[19], 2);
  // Ids start again from 1 in a database made from the template.
  fs::path fresh = dir.path() / "fresh.db";
  ASSERT_TRUE(storage::seed_from_template(fresh, out, "build abc\nmode local\n"));
  sql(fresh, "INSERT INTO jobs (title) VALUES ('c')");
  EXPECT_EQ(scalar(fresh, "SELECT max(id) FROM jobs"), 1);
}

TEST(SchemaTemplate, SeedsOnlyANewFileFromAMatchingTemplate) {
  TempDir dir;
  fs::path out = dir.path() / "schema_template.db";
  storage::write_schema_template(make_source(dir.path()), out, "build abc\nmode local\n");
  const std::string identity = "build abc\nmode local\n";

  struct Case {
    const char* name;
    std::string identity;
    bool db_exists;
    bool drop_id_file;
    bool corrupt_template;
    bool seeded;
  };
  // The other build differs from the matching identity by one letter, abd for abc, so the whole
  // text has to be compared.
  const Case cases[] = {
      {"matching", identity, false, false, false, true},
      {"other build", "build abd\nmode local\n", false, false, false, false},
      {"other mode", "build abc\nmode remote\n", false, false, false, false},
      {"no build id", "", false, false, false, false},
      {"database already there", identity, true, false, false, false},
      {"identity file missing", identity, false, true, false, false},
      {"not a database", identity, false, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A directory per case keeps a damaged template or a removed identity file from reaching the
    // next case.
    fs::path tdir = dir.path() / c.name;
    fs::create_directories(tdir);
    fs::path tmpl = tdir / "schema_template.db";
    fs::copy_file(out, tmpl);
    fs::copy_file(out.string() + ".id", tmpl.string() + ".id");
    if (c.drop_id_file) fs::remove(tmpl.string() + ".id");
    if (c.corrupt_template) write_file(tmpl, "not sqlite");
    // The data directory exists beforehand only in the case with a database, so the matching case
    // also shows that seeding creates the parent.
    fs::path db = tdir / "data" / "app.db";
    if (c.db_exists) {
      fs::create_directories(db.parent_path());
      write_file(db, "kept");
    }
    EXPECT_EQ(storage::seed_from_template(db, tmpl, c.identity), c.seeded);
    if (c.seeded) {
      EXPECT_EQ(read_file(db), read_file(tmpl));
      struct stat st {};
      ASSERT_EQ(::stat(db.c_str(), &st), 0);
      // The mask drops the file type bits and leaves the permissions: read and write for the owner
      // alone.
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    } else if (c.db_exists) {
      EXPECT_EQ(read_file(db), "kept");
    } else {
      EXPECT_FALSE(fs::exists(db));
    }
    // No partial copy is ever left beside the database.
    if (fs::exists(db.parent_path())) {
      for (const auto& e : fs::directory_iterator(db.parent_path()))
        EXPECT_EQ(e.path().filename().string().find(".template-"), std::string::npos);
    }
  }
}

TEST(SchemaTemplate, RunningExecutableHasABuildId) {
  // The template's identity rests on it; a link without build ids would
  // silently turn the template off.
  std::string id = storage::own_build_id();
  EXPECT_GE(id.size(), 16u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
}

}  // namespace
}  // namespace korvana::testing
