// The built program on a new data root: starting from its empty schema
// gives the same database as creating every table.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <thread>

#include "src/storage/schema_template.hpp"
#include "tests/support/env_guard.hpp"
#include "tests/support/loopback.hpp"

// Starts the built executable twice, once with the schema template beside it and once as a lone
// copy, then compares the SQLite files the two runs leave. Once a spawn succeeds, start_once reaps
// the child before returning, so shape_of reads a database that process no longer writes. Each
// start therefore has to come before the reading of its own file.
extern char** environ;

namespace korvana::testing {
namespace {

namespace fs = std::filesystem;

// Starts `program` in local mode on `root`, waits until it listens, stops it.
void start_once(const fs::path& program, const fs::path& root) {
  const int port = free_loopback_port();
  // The log opened below lies in this directory, and opening it with O_CREAT makes the file but no
  // missing parent.
  fs::create_directories(root);
  std::vector<std::string> vars;
  for (char** e = environ; *e; ++e) vars.emplace_back(*e);
  for (std::string kv : {"DEPLOY_MODE=local", "TUNNEL_ENABLED=0", "WEB_OPEN_BROWSER=0",
                         "WEB_HOST=127.0.0.1"})
    vars.push_back(kv);
  vars.push_back("WEB_PORT=" + std::to_string(port));
  vars.push_back("USER_DATA_ROOT=" + root.string());
  vars.push_back("HOME=" + root.string());
  std::vector<char*> envp;
  // envp holds bare pointers into the strings of vars, so vars must be complete by now: a later
  // push_back could move the strings and leave these dangling.
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::string path = program.string();
  char* argv[] = {path.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string log = (root / "start.log").string();
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Stderr becomes a copy of descriptor 1 after that has become the log; in the other order it
  // would keep the parent's stdout.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool up = false;
  while (!up && std::chrono::steady_clock::now() < until) {
    up = accepts_on_loopback(port);
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Checked after the wait, so a start that missed the 60 seconds still has its child stopped and
  // reaped before the test gives up.
  ASSERT_TRUE(up) << read_file(log);
}

struct DbShape {
  std::map<std::string, std::string> schema;  // name -> sql
  std::map<std::string, int64_t> rows;        // table -> row count
};

DbShape shape_of(const fs::path& file) {
  DbShape out;
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  // SQLite stores NULL as the sql of automatic indexes, and sqlite3_column_text then gives a null
  // pointer; coalesce keeps that out of std::string.
  sqlite3_prepare_v2(db, "SELECT type, name, coalesce(sql, '') FROM sqlite_master", -1, &st,
                     nullptr);
  std::vector<std::string> tables;
  while (sqlite3_step(st) == SQLITE_ROW) {
    std::string type = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    std::string name = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
    out.schema[name] = reinterpret_cast<const char*>(sqlite3_column_text(st, 2));
    if (type == "table") tables.push_back(name);
  }
  sqlite3_finalize(st);
  for (const auto& t : tables) {
    // The double quotes make the name an identifier even where it would read as a keyword.
    sqlite3_prepare_v2(db, ("SELECT count(*) FROM \"" + t + "\"").c_str(), -1, &st, nullptr);
    if (sqlite3_step(st) == SQLITE_ROW) out.rows[t] = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return out;
}

TEST(SchemaTemplateStart, NewDataRootFromTemplateEqualsOneBuiltByStatements) {
  const fs::path program = KORVANA_PROGRAM;
  const fs::path tmpl = program.parent_path() / storage::kSchemaTemplateName;
  // The build writes the template beside the program.
  ASSERT_TRUE(fs::exists(tmpl)) << tmpl;
  TempDir dir;
  // The same executable without a template beside it creates every table.
  fs::create_directories(dir / "bare");
  fs::copy_file(program, dir / "bare" / "ai-korvana");

  start_once(program, dir / "seeded");
  start_once(dir / "bare" / "ai-korvana", dir / "built");

  DbShape seeded = shape_of(dir / "seeded" / "data" / "app.db");
  DbShape built = shape_of(dir / "built" / "data" / "app.db");
  // Two empty maps would also be equal; this floor shows that the starts really created a schema.
  EXPECT_GT(built.schema.size(), 100u);
  EXPECT_EQ(seeded.schema, built.schema);
  EXPECT_EQ(seeded.rows, built.rows);
  // Seeds still come from the start-up, not from the template.
  EXPECT_GT(seeded.rows["available_time_slots"], 0);
}

}  // namespace
}  // namespace korvana::testing
