// The configuration: where user data lives, which deployment mode runs,
// which per-mode defaults fill the environment, and the settings fixed for
// the life of the process (infrastructure) as opposed to those read on
// every use (business settings, through the tenant settings).
#pragma once
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "src/core/json.hpp"

namespace korvana::config {

class Config {
 public:
  // Read once, when the configuration loads.
  std::string deepseek_api_key;
  std::string deepseek_base_url;
  std::string model_fast;
  std::string model_reasoner;
  std::string openrouter_api_key;
  std::string openrouter_base_url;
  std::string chrome_cdp_url;
  std::filesystem::path db_path;
  int daily_active_greeting_limit = 20;
  int active_hour_start = 9;
  int active_hour_end = 22;

  // Read from the environment at each access.
  int daily_send_message_limit() const;
  int daily_request_resume_limit() const;

  // Business keys, read through the tenant settings of the current tenant
  // at each access (environment fallback when those cannot be read).
  std::string job_title() const;
  std::string job_city() const;
  std::string job_salary() const;
  std::string job_requirements() const;
  std::string screening_questions_raw() const;
  bool dry_run() const;

  // "岗位：…\n城市：…\n薪资：…\n要求：…"
  std::string job_context() const;
  // screening_questions_raw split at "|||", trimmed, empties dropped.
  std::vector<std::string> screening_questions() const;
};

// The module values, settled once on first use.
struct Settings {
  std::filesystem::path root;            // ROOT: holds src/ and webapp/
  std::filesystem::path user_data_root;  // USER_DATA_ROOT, created
  std::string deploy_mode;               // "local" or "remote"
  bool is_remote = false;
  bool is_local = true;
  bool local_ai_enabled = false;
  Config config;
};

// Loads on first call: the project .env (unset keys only), USER_DATA_ROOT,
// DEPLOY_MODE, the per-mode defaults, LOCAL_AI_ENABLED, the fields read once,
// and the folder of db_path.
const Settings& settings();
const Config& config();
const std::filesystem::path& root();
const std::filesystem::path& user_data_root();
const std::string& deploy_mode();
bool is_remote();
bool is_local();
bool local_ai_enabled();
bool is_dry_run();
// Process-level dry run (the command line's --dry-run): once set, every
// dry-run check answers true whatever the settings say; nothing unsets it.
void force_dry_run();

// Test seam: forgets the loaded settings so the next call loads again from
// the environment as it is then.
void reload_for_tests();

// The project root as the program finds it: AI_KORVANA_PROJECT_ROOT when
// set, else the source tree the binary was built from when it exists, else
// the folder above the executable's folder.
std::filesystem::path find_project_root();

// DEPLOY_MODE normalised: trimmed, lower-cased, "local" unless "remote".
std::string normalize_deploy_mode(std::string_view raw);

// Writes the per-mode defaults for keys that are unset.
void apply_mode_defaults(std::string_view mode);
// Every key that either mode's defaults write.
std::vector<std::string> mode_default_keys();

// The environment files of a process started through the web shell: the
// project .env (unset keys only), then config.env in ~/.ai-korvana with
// override. Returns whether config.env existed.
bool load_environment_files();

// The folder ~/.ai-korvana (whatever USER_DATA_ROOT says).
std::filesystem::path home_app_dir();

// How business keys reach the tenant settings. The settings store installs
// a reader at start; until then (or when it throws) the environment is read.
// `type` is "str", "int", "float", "bool" or "json".
using BusinessReader =
    std::function<Json(const std::string& key, const Json& def, const std::string& type)>;
void set_business_reader(BusinessReader reader);
Json read_business_key(const std::string& key, const Json& def, const std::string& type);

}  // namespace korvana::config
