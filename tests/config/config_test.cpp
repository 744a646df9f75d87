/*
 * Checks how configuration values are layered from the process environment, packaged defaults, the
 * project .env, config.env and per-mode defaults, and how settings and tenant folders built on
 * them come out. Tests fix their environment and files through an IsolatedConfig, call into config
 * or paths, then compare what the environment, the config object or the disk holds. The inputs
 * have to be in place before settings() runs, because it writes defaults into the environment
 * itself. The business reader is process-wide state, so the test that installs one removes it at
 * its end.
 */
#include "src/config/config.hpp"
#include "src/context/tenant.hpp"
#include "src/core/env.hpp"
#include "src/entry_support/frozen.hpp"
#include "src/paths/paths.hpp"
#include "tests/support/env_guard.hpp"

namespace korvana {
namespace {

namespace fs = std::filesystem;
using testing::IsolatedConfig;
using testing::TempDir;
using testing::write_file;

// A process started through the web shell: process environment, packaged
// defaults (when packaged), project .env, config.env, per-mode defaults.
struct Layering : ::testing::Test {
  IsolatedConfig iso;
  TempDir project;
  void SetUp() override {
    fs::create_directories(project.path() / "webapp");
    iso.env().set("AI_KORVANA_PROJECT_ROOT", project.path().string());
    for (const char* k : {"K_PROC", "K_DOTENV", "K_CFG", "RPA_FAST_MODE", "TUNNEL_ENABLED"})
      iso.env().unset(k);
  }
  // Packaged defaults enter the environment before the files are loaded, so .env finds those keys
  // already set and leaves them, while config.env overwrites them. settings() is called for its
  // side effect: it fills the mode defaults last, and only into keys still unset.
  void start(bool packaged) {
    if (packaged) entry_support::apply_frozen_env_defaults();
    config::load_environment_files();
    config::reload_for_tests();
    config::settings();
  }
};

TEST_F(Layering, PrecedenceIsConfigEnvThenProcessThenPackagedThenDotenvThenModeDefaults) {
  iso.env().set("K_PROC", "process");
  // Reading this must skip the comment line, drop the export prefix and strip the quotes, leaving
  // the value from dotenv with its inner space.
  write_file(project / ".env",
             "K_PROC=dotenv\nK_DOTENV=dotenv\nK_CFG=dotenv\nRPA_FAST_MODE=dotenv\n"
             "# comment\nexport FEISHU_SYNC_ENABLED=\"from dotenv\"\n"
             "K_TWICE=first\nK_TWICE=second\n");
  write_file(iso.home() / ".ai-korvana" / "config.env", "K_CFG=config\n");
  start(/*packaged=*/true);
  struct Case {
    const char* key;
    const char* want;
  } cases[] = {
      {"K_PROC", "process"},
      {"K_DOTENV", "dotenv"},
      {"K_CFG", "config"},
      {"RPA_FAST_MODE", "true"},               // packaged beats .env
      {"FEISHU_SYNC_ENABLED", "from dotenv"},  // .env beats mode default
      {"LOCAL_BROWSER_AVAILABLE", "true"},     // local mode default
      {"K_TWICE", "second"},                   // the later line wins
  };
  for (const auto& c : cases) EXPECT_EQ(env::get_or(c.key), c.want) << c.key;
}

TEST_F(Layering, PackagedDefaultNeverOverridesAnExplicitValue) {
  iso.env().set("RPA_FAST_MODE", "false");
  start(true);
  EXPECT_EQ(env::get_or("RPA_FAST_MODE"), "false");
}

TEST_F(Layering, ConfigEnvWinsOverPackagedDefaultAndCanSwitchTheMode) {
  write_file(iso.home() / ".ai-korvana" / "config.env",
             "RPA_FAST_MODE=false\nDEPLOY_MODE=remote\nTUNNEL_ENABLED=true\n");
  start(true);
  EXPECT_EQ(env::get_or("RPA_FAST_MODE"), "false");
  EXPECT_TRUE(config::is_remote());
  // With the key unset the fallback of true would pass too, but remote mode fills an unset
  // TUNNEL_ENABLED with false. A true here therefore shows that the file's value was in place
  // before the mode defaults.
  EXPECT_TRUE(env::flag("TUNNEL_ENABLED", true));
}

TEST_F(Layering, StandAloneProcessReadsNoConfigEnv) {
  write_file(iso.home() / ".ai-korvana" / "config.env", "K_CFG=config\n");
  write_file(project / ".env", "K_DOTENV=dotenv\n");
  config::reload_for_tests();
  config::settings();  // loads the project .env only
  EXPECT_EQ(env::get_or("K_DOTENV"), "dotenv");
  EXPECT_FALSE(env::is_set("K_CFG"));
}

TEST(DeployMode, Normalisation) {
  struct Case {
    const char* raw;
    const char* mode;
  } cases[] = {{" Remote ", "remote"}, {"REMOTE", "remote"}, {"staging", "local"},
               {"", "local"},          {"local", "local"}};
  for (const auto& c : cases) EXPECT_EQ(config::normalize_deploy_mode(c.raw), c.mode) << c.raw;
}

TEST(ModeDefaults, RemoteAndLocalFillOnlyUnsetKeys) {
  {
    IsolatedConfig iso({{"DEPLOY_MODE", "remote"}, {"DRY_RUN", "true"}});
    const auto& s = config::settings();
    EXPECT_TRUE(s.is_remote);
    EXPECT_TRUE(s.local_ai_enabled);
    EXPECT_EQ(env::get_or("TUNNEL_ENABLED"), "false");
    EXPECT_EQ(env::get_or("PIPELINE_AUTO_GREETING"), "0");
    EXPECT_EQ(env::get_or("DRY_RUN"), "true");  // already set: kept
    EXPECT_FALSE(env::flag("TUNNEL_ENABLED", true));  // no tunnel in remote by default
  }
  {
    // The block above had TUNNEL_ENABLED filled in, and this one expects it unset, so the two must
    // not share one IsolatedConfig.
    IsolatedConfig iso;
    const auto& s = config::settings();
    EXPECT_TRUE(s.is_local);
    EXPECT_FALSE(s.local_ai_enabled);
    EXPECT_EQ(env::get_or("LOCAL_BROWSER_AVAILABLE"), "true");
    EXPECT_FALSE(env::is_set("TUNNEL_ENABLED"));
  }
}

TEST(ConfigFields, DbPathAndUserDataRoot) {
  TempDir abs;
  struct Case {
    std::string db_path;
    bool honoured;
  } cases[] = {{(abs.path() / "x.db").string(), true}, {"~/x.db", false}, {"rel/x.db", false}};
  // Only an absolute DB_PATH is taken. A leading tilde is not expanded and a relative path is not
  // resolved; both give way to data/app.db under the data root, whose folder must exist once
  // config() has returned.
  for (const auto& c : cases) {
    IsolatedConfig iso(std::map<std::string, std::string>{{"DB_PATH", c.db_path}});
    fs::path want = c.honoured ? fs::path(c.db_path) : iso.data_root() / "data" / "app.db";
    EXPECT_EQ(config::config().db_path, want) << c.db_path;
    EXPECT_TRUE(fs::is_directory(want.parent_path()));
  }
  IsolatedConfig iso(std::map<std::string, std::string>{{"USER_DATA_ROOT", ""}});
  EXPECT_EQ(config::user_data_root(), iso.home() / ".ai-korvana");
  EXPECT_TRUE(fs::is_directory(iso.home() / ".ai-korvana"));
}

TEST(ConfigFields, ReadOnceVersusEachAccess) {
  IsolatedConfig iso({{"DAILY_SEND_MESSAGE_LIMIT", "abc"}, {"ACTIVE_HOUR_START", "7"}});
  const auto& c = config::config();
  // The limits are methods that read the environment on each call, with a fallback for text that
  // is no number (abc gives 50). active_hour_start is a plain field fixed when the object was
  // built, so it stays 7 after the variable becomes 10.
  EXPECT_EQ(c.daily_send_message_limit(), 50);
  EXPECT_EQ(c.daily_request_resume_limit(), 25);
  EXPECT_EQ(c.active_hour_start, 7);
  iso.env().set("DAILY_SEND_MESSAGE_LIMIT", "80");
  iso.env().set("ACTIVE_HOUR_START", "10");
  EXPECT_EQ(c.daily_send_message_limit(), 80);
  EXPECT_EQ(c.active_hour_start, 7);
  EXPECT_EQ(c.model_fast, "deepseek-v4-flash");
  EXPECT_EQ(c.chrome_cdp_url, "http://localhost:9222");
}

TEST(ConfigFields, JobContextAndScreeningQuestionsFromTheEnvironment) {
  IsolatedConfig iso({{"JOB_TITLE", "后端工程师"},
                      {"JOB_CITY", "上海"},
                      {"JOB_SALARY", "20-30K"},
                      {"JOB_REQUIREMENTS", "三年经验"},
                      {"SCREENING_QUESTIONS", "  能否到岗？ ||| 期望薪资？|||"}});
  config::set_business_reader(nullptr);
  const auto& c = config::config();
  EXPECT_EQ(c.job_context(), "岗位：后端工程师\n城市：上海\n薪资：20-30K\n要求：三年经验");
  // The text splits at ||| into three pieces; each is trimmed and the empty one after the last
  // separator is dropped, leaving two.
  EXPECT_EQ(c.screening_questions(), (std::vector<std::string>{"能否到岗？", "期望薪资？"}));
}

TEST(ConfigFields, BusinessKeysGoThroughTheReaderAndFallBackWhenItFails) {
  IsolatedConfig iso({{"DRY_RUN", "yes"}, {"JOB_TITLE", "env title"}});
  config::set_business_reader([](const std::string& key, const Json& def, const std::string&) {
    if (key == "JOB_TITLE") return Json("stored title");
    if (key == "JOB_CITY") return Json(nullptr);
    return def;
  });
  EXPECT_EQ(config::config().job_title(), "stored title");
  EXPECT_EQ(config::config().job_city(), "");
  // The reader hands back the default it was given, and the result is false although DRY_RUN is
  // yes: that default does not come from the environment. The variable counts only once the reader
  // throws, as below.
  EXPECT_FALSE(config::is_dry_run());
  config::set_business_reader(
      [](const std::string&, const Json&, const std::string&) -> Json { throw std::runtime_error("db down"); });
  EXPECT_EQ(config::config().job_title(), "env title");
  EXPECT_TRUE(config::is_dry_run());
  config::set_business_reader(nullptr);
}

TEST(TenantFolders, LayoutAndRefusedNames) {
  IsolatedConfig iso;
  auto root = iso.data_root();
  EXPECT_EQ(paths::resume_dir("t1"), root / "data/tenants/t1/resumes");
  EXPECT_TRUE(fs::is_directory(root / "data/tenants/t1/resumes"));
  auto log = paths::manual_interventions_log("t1");
  EXPECT_EQ(log, root / "data/tenants/t1/logs/manual_interventions.log");
  EXPECT_TRUE(fs::is_directory(log.parent_path()));
  // Asking for the log's path creates its folder but not the file.
  EXPECT_FALSE(fs::exists(log));
  EXPECT_EQ(paths::shared_prompts_dir(), root / "config/prompts");
  {
    context::TenantScope scope("acme");
    EXPECT_EQ(paths::screenshots_dir(), root / "data/tenants/acme/screenshots");
  }
  // A tenant name must be one plain path component, so dots and either kind of slash are refused
  // before a folder can land outside the tenant tree.
  for (const char* bad : {"..", ".", "a/b", "a\\b", "../../etc"})
    EXPECT_THROW(paths::tenant_data_dir(bad), std::invalid_argument) << bad;
}

}  // namespace
}  // namespace korvana
