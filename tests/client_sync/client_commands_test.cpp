// The client's command-line runs, each started as the built program: the
// data push and the jobs pull against the program's own remote mode, and
// the update check, all with the settings the client itself reads.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "src/client_sync/push.hpp"
#include "src/config/config.hpp"
#include "tests/client_sync/client_sync_fixture.hpp"
#include "tests/support/fake_http_server.hpp"

namespace korvana::client_sync {
namespace {

namespace fs = std::filesystem;
namespace hr = domains::hr;
using korvana::testing::FakeAnswer;
using korvana::testing::FakeHttpServer;
using korvana::testing::read_file;
using korvana::testing::write_file;

struct ProgramRun {
  int status = -1;     // exit status
  std::string output;  // standard output and error
  Json printed;        // the indented JSON record printed last (null: none)
};

// The record a command printed: the last block that starts with a line
// holding only "{" (log lines start with their time).
Json last_printed_record(const std::string& output) {
  size_t start = 0;
  if (size_t at = output.rfind("\n{\n"); at != std::string::npos) {
    start = at + 1;
  } else if (output.rfind("{\n", 0) != 0) {
    return nullptr;
  }
  const size_t end = output.find("\n}\n", start);
  if (end == std::string::npos) return nullptr;
  return parse_json_or(output.substr(start, end + 2 - start), nullptr);
}

// Runs the built program with `args` in an environment of exactly `vars`
// (plus PATH) and waits for it to end.
ProgramRun run_program(const std::vector<std::string>& args,
                       const std::map<std::string, std::string>& vars, const fs::path& log) {
  std::vector<std::string> env_text = {"PATH=/usr/bin:/bin"};
  for (const auto& [k, v] : vars) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& v : env_text) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::string program = KORVANA_PROGRAM;
  std::vector<std::string> argv_text = {program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  ProgramRun run;
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return run;
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.output = read_file(log);
  run.printed = last_printed_record(run.output);
  return run;
}

// The client under test shares this test's database file and data root; its
// server address and credential stand only in ~/.ai-korvana/config.env, as
// the setup page writes them.
class ClientCommandsTest : public korvana::testing::SyncDataTest {
 protected:
  void SetUp() override {
    SyncDataTest::SetUp();
    write_config_env(server_->base_url(), token_);
  }
  void write_config_env(const std::string& url, const std::string& token,
                        const std::string& extra = "") {
    write_file(iso_->home() / ".ai-korvana" / "config.env",
               "# written by the setup page\nSYNC_SERVER_URL=" + url + "\nAGENT_TOKEN=\"" + token +
                   "\"\n" + extra);
  }
  ProgramRun run(const std::vector<std::string>& args,
                 std::map<std::string, std::string> extra = {}) {
    std::map<std::string, std::string> vars = {
        {"HOME", iso_->home().string()},
        {"USER_DATA_ROOT", iso_->data_root().string()},
        {"DB_PATH", config::config().db_path.string()},
        {"DEPLOY_MODE", "local"},
        {"AI_KORVANA_PROJECT_ROOT", config::root().string()},
    };
    for (auto& [k, v] : extra) vars[k] = v;
    return run_program(args, vars, iso_->data_root() / "command.log");
  }
};

TEST_F(ClientCommandsTest, SyncPushRunsOncePrintsItsStatisticsAndSaysWhenItWasSkipped) {
  seed(hr::candidates_table(), {{"data_id", "c1"}, {"name", "张三"}});
  seed(hr::interactions_table(), {{"data_id", "c1"}, {"status", "greeted"}});
  ProgramRun ok = run({"sync-push"});
  ASSERT_EQ(ok.status, 0) << ok.output;
  EXPECT_EQ(ok.printed, (Json{{"candidates", 1},
                              {"interactions", 1},
                              {"profiles", 0},
                              {"resumes", 0},
                              {"errors", 0},
                              {"error_detail", Json::array()}}))
      << ok.output;
  EXPECT_NE(ok.output.find("\n{\n  \"candidates\": 1,\n"), std::string::npos) << ok.output;
  EXPECT_EQ((*server_->row(hr::candidates_table(), "c1"))["tenant_id"], "coA");

  // A row the server refuses is counted, and the run still happened.
  server_->insert(hr::interactions_table(), {{"data_id", "theirs"}, {"tenant_id", "coB"}});
  seed(hr::interactions_table(), {{"data_id", "theirs"}});
  fs::remove(push_state_path());  // the rows' times come from this test's clock
  ProgramRun refused = run({"sync-push"});
  EXPECT_EQ(refused.status, 0) << refused.output;
  EXPECT_EQ(refused.printed["errors"], 1) << refused.output;

  // Unreachable server, or no credential: skipped, non-zero.
  write_config_env("http://127.0.0.1:9", token_);
  ProgramRun down = run({"sync-push"});
  EXPECT_EQ(down.status, 1) << down.output;
  EXPECT_EQ(down.printed["skipped"], true);
  EXPECT_EQ(down.printed["reason"].get<std::string>().rfind("server unreachable: ", 0), 0u);
  write_config_env(server_->base_url(), "");
  ProgramRun unset = run({"sync-push"});
  EXPECT_EQ(unset.status, 1) << unset.output;
  EXPECT_EQ(unset.printed, (Json{{"skipped", true}, {"reason", "env not set"}}));
}

TEST_F(ClientCommandsTest, JobsPullRunsInTheDefaultTenant) {
  server_->insert(hr::jobs_table(), {{"id", 41}, {"tenant_id", "coA"}, {"title", "Java 工程师"}});
  server_->insert(hr::jobs_table(), {{"id", 42}, {"tenant_id", "coB"}, {"title", "not ours"}});
  ProgramRun ok = run({"jobs-pull"});
  ASSERT_EQ(ok.status, 0) << ok.output;
  EXPECT_EQ(ok.printed["fetched"], 1) << ok.output;
  EXPECT_EQ(ok.printed["written"], 1);
  EXPECT_EQ(ok.printed["tenant_id"], "coA");
  auto job = storage::select_one(hr::jobs_table(), storage::Where().eq("id", 41));
  ASSERT_TRUE(job);
  EXPECT_EQ((*job)["tenant_id"], "default");
  EXPECT_EQ((*job)["title"], "Java 工程师");
  EXPECT_FALSE(storage::select_one(hr::jobs_table(), storage::Where().eq("id", 42)));

  write_config_env(server_->base_url(), "");
  ProgramRun unset = run({"jobs-pull"});
  EXPECT_EQ(unset.status, 1) << unset.output;
  EXPECT_EQ(unset.printed["error"], "AGENT_TOKEN 未配置");
  FakeHttpServer refusing;
  refusing.on("GET", "/api/sync/jobs", FakeAnswer::status_only(503));
  write_config_env(refusing.base_url(), token_);
  ProgramRun failed = run({"jobs-pull"});
  EXPECT_EQ(failed.status, 1) << failed.output;
  EXPECT_EQ(failed.printed["error"], "http 503");
}

// `update` reads what the client reads: ~/.ai-korvana/config.env (over the
// environment), whatever USER_DATA_ROOT says; a config.env in a custom
// data root is not a settings file of the client.
TEST_F(ClientCommandsTest, UpdateUsesTheClientsSettingsWithACustomDataRoot) {
  FakeHttpServer bundles;
  bundles.on("GET", "/api/sync/client-bundle/info",
             FakeAnswer::json({{"version", "2.0"}, {"sha256", "abc"}, {"size", 10}}));
  write_config_env(bundles.base_url(), token_, "UPDATE_PUBLIC_KEY=some-key\n");
  const fs::path custom = iso_->data_root() / "custom root";
  write_file(custom / "config.env", "SYNC_SERVER_URL=http://127.0.0.1:9\n");
  ProgramRun check = run({"update", "--check"}, {{"USER_DATA_ROOT", custom.string()},
                                                  {"SYNC_SERVER_URL", "http://127.0.0.1:9"}});
  EXPECT_EQ(check.status, 0) << check.output;
  EXPECT_EQ(check.printed["ok"], true) << check.output;
  EXPECT_EQ(check.printed["has_update"], true);
  EXPECT_EQ(check.printed["latest_version"], "2.0");
  ASSERT_EQ(bundles.count("GET", "/api/sync/client-bundle/info"), 1u);
  EXPECT_EQ(bundles.requests("GET", "/api/sync/client-bundle/info")[0].header("Authorization"),
            "Bearer " + token_);

  // Without the key updates are off: no request, and the launcher goes on.
  write_config_env(bundles.base_url(), token_);
  ProgramRun off = run({"update", "--check"}, {{"USER_DATA_ROOT", custom.string()}});
  EXPECT_EQ(off.status, 0) << off.output;
  EXPECT_EQ(off.printed, (Json{{"ok", false}, {"reason", "未配置更新公钥 UPDATE_PUBLIC_KEY，自动更新已关闭"}}));
  ProgramRun launcher = run({"update"}, {{"USER_DATA_ROOT", custom.string()}});
  EXPECT_EQ(launcher.status, 0);
  EXPECT_NE(launcher.output.find("[auto-update] 跳过（未配置更新公钥 UPDATE_PUBLIC_KEY，自动更新已关闭），继续启动"),
            std::string::npos)
      << launcher.output;
  EXPECT_EQ(bundles.count("GET", "/api/sync/client-bundle/info"), 1u);
}

}  // namespace
}  // namespace korvana::client_sync
