// The program itself in remote mode on loopback, as the cloud server of the
// client under test: its own data root and database file, no scheduler, no
// tunnel. The test reaches the server's database through a connection of
// its own (seeding tokens and rows, reading what the pushes wrote).
//
//   RemoteServer server({{"QINIU_AK", "AK"}});
//   std::string token = server.add_agent_token("coA", 1);
//   env.set("SYNC_SERVER_URL", server.base_url());
#pragma once
#include <map>
#include <string>
#include <vector>

#include "src/auth/security.hpp"
#include "src/core/json.hpp"
#include "src/storage/db.hpp"
#include "src/storage/auth_tables.hpp"
#include "src/storage/platform_tables.hpp"
#include "src/storage/table.hpp"
#include "tests/support/env_guard.hpp"
#include "tests/support/mail_servers.hpp"

namespace korvana::testing {

class RemoteServer {
 public:
  // `port` 0: a free loopback port of its own.
  explicit RemoteServer(const std::map<std::string, std::string>& extra = {}, int port = 0) {
    port_ = port ? port : free_loopback_port();
    std::vector<std::string> argv = {"/usr/bin/env", "-i", "PATH=/usr/bin:/bin"};
    std::map<std::string, std::string> vars = {
        {"HOME", dir_.path().string()},
        {"USER_DATA_ROOT", (dir_ / "data").string()},
        {"DB_PATH", db_path().string()},
        {"DEPLOY_MODE", "remote"},
        {"WEB_HOST", "127.0.0.1"},
        {"WEB_PORT", std::to_string(port_)},
        {"WEB_OPEN_BROWSER", "0"},
        {"TUNNEL_ENABLED", "0"},
        {"AUTO_START_SCHEDULER", "false"},
        {"JWT_SECRET", "remote-server-test-secret-0123456789"},
        {"STORAGE_BACKEND", "local"},
    };
    for (const auto& [k, v] : extra) vars[k] = v;
    for (const auto& [k, v] : vars) argv.push_back(k + "=" + v);
    argv.push_back(KORVANA_PROGRAM);
    child_.start(argv, log_path());
    wait_for_port(port_, kStartGuardSeconds, log_path(), child_);
  }
  ~RemoteServer() { child_.stop(); }
  RemoteServer(const RemoteServer&) = delete;
  RemoteServer& operator=(const RemoteServer&) = delete;

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::filesystem::path db_path() const { return dir_ / "server.db"; }
  std::filesystem::path log_path() const { return dir_ / "server.log"; }

  // A user of `company` and an agent token for it; the token's plain text.
  std::string add_agent_token(const std::string& company, int64_t user_id) {
    storage::Connection c(db_path());
    storage::insert(c, storage::users_table(),
                    {{"id", user_id}, {"company_id", company}, {"password_hash", "x"}});
    // A recruiter of the company (a read-only account's token writes nothing).
    storage::insert(c, storage::user_product_roles_table(),
                    {{"company_id", company}, {"user_id", user_id}, {"product", "hr"}, {"role", "hr"}});
    auto t = auth::generate_agent_token();
    storage::insert(c, storage::agent_tokens_table(), {{"company_id", company},
                                                       {"user_id", user_id},
                                                       {"name", "client"},
                                                       {"token_hash", t.token_hash},
                                                       {"token_prefix", t.display_prefix}});
    return t.plain;
  }
  void insert(const storage::Table& t, const Json& row) {
    storage::Connection c(db_path());
    storage::insert(c, t, row);
  }
  std::vector<Json> select(const storage::Table& t, const storage::Where& where = {}) {
    storage::Connection c(db_path());
    return storage::select(c, t, where);
  }
  std::optional<Json> row(const storage::Table& t, const std::string& data_id) {
    storage::Connection c(db_path());
    return storage::select_one(c, t, storage::Where().eq("data_id", data_id));
  }
  int exec(const std::string& sql, const storage::Params& params = {}) {
    storage::Connection c(db_path());
    return c.exec(sql, params);
  }

 private:
  TempDir dir_;
  ChildProcess child_;
  int port_ = 0;
};

}  // namespace korvana::testing
