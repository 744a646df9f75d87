/*
 * Builds the process settings on first use and keeps them for later calls, while some values stay
 * live. The first load finds the project root, reads its .env, picks the deploy mode, applies that
 * mode's defaults and then fills the cached fields. Job texts, the dry run switch and the two
 * limits with methods of their own are looked up at every call instead. Business keys go to an
 * installed reader first and to the environment when there is none or it throws.
 * load_environment_files must run before the first settings() call if its values are to reach the
 * cached fields.
 */
#include "src/config/config.hpp"

#include <atomic>

#include <unistd.h>

#include <mutex>

#include "src/core/env.hpp"
#include "src/core/reader_process.hpp"
#include "src/core/text.hpp"

namespace korvana::config {
namespace fs = std::filesystem;
namespace {

// Guards g_settings and is held during the whole of load(). Nothing called from load() may use
// settings() or its shortcuts such as is_remote(), because this mutex is not recursive.
std::mutex g_mu;
std::unique_ptr<Settings> g_settings;
// Separate from g_mu and held only while the reader is copied or replaced, never while it runs.
std::mutex g_reader_mu;
BusinessReader g_reader;

fs::path home_dir() {
  auto home = env::get_nonempty("HOME");
  return home.empty() ? fs::path("/root") : fs::path(home);
}

// With HOME=/home/a, "~/x" becomes "/home/a/x". Only a leading tilde is replaced.
fs::path expand_user(std::string_view p) {
  std::string s(p);
  if (!s.empty() && s[0] == '~') s = home_dir().string() + s.substr(1);
  return s;
}

int int_setting(std::string_view key, int def) {
  return static_cast<int>(env::get_int(key, def));
}

// The reader may answer with any JSON type: null becomes empty text, and a number such as 15
// becomes "15".
std::string business_text(const char* key) {
  Json v = read_business_key(key, "", "str");
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return dump_http(v);
}

// The order matters: the root locates .env, .env may set the data root and the mode, and the mode
// selects the defaults read after it. A throw leaves g_settings empty, so the next settings() call
// loads again.
std::unique_ptr<Settings> load() {
  auto s = std::make_unique<Settings>();
  s->root = find_project_root();
  env::load_dotenv((s->root / ".env").string(), false);

  auto raw_root = env::get_nonempty("USER_DATA_ROOT");
  if (!raw_root.empty()) {
    // A relative value is resolved against the current directory; in /srv, "a/../u" gives /srv/u.
    // The normalising is textual and doesn't follow symbolic links.
    s->user_data_root = fs::absolute(expand_user(core::trim(raw_root))).lexically_normal();
  } else {
    s->user_data_root = home_app_dir();
  }
  fs::create_directories(s->user_data_root);

  s->deploy_mode = normalize_deploy_mode(env::get_or("DEPLOY_MODE"));
  s->is_remote = s->deploy_mode == "remote";
  s->is_local = !s->is_remote;
  core::set_reader_slots_for_many_companies(s->is_remote);
  // Must come before the next line, because the table supplies LOCAL_AI_ENABLED: "true" for
  // remote, "false" for local.
  apply_mode_defaults(s->deploy_mode);
  s->local_ai_enabled = env::flag("LOCAL_AI_ENABLED", false);

  Config& c = s->config;
  c.deepseek_api_key = env::get_or("DEEPSEEK_API_KEY");
  c.deepseek_base_url = env::get_or("DEEPSEEK_BASE_URL", "https://api.deepseek.com");
  c.model_fast = env::get_or("DEEPSEEK_MODEL_FAST", "deepseek-v4-flash");
  c.model_reasoner = env::get_or("DEEPSEEK_MODEL_REASONER", "deepseek-v4-pro");
  c.openrouter_api_key = env::get_or("OPENROUTER_API_KEY");
  c.openrouter_base_url = env::get_or("OPENROUTER_BASE_URL", "https://openrouter.ai/api/v1");
  c.chrome_cdp_url = env::get_or("CHROME_CDP_URL", "http://localhost:9222");
  auto db = env::get_or("DB_PATH");
  // A relative DB_PATH is not resolved but passed over: "my.db" still gives data/app.db under the
  // user data root.
  if (!db.empty() && fs::path(db).is_absolute()) {
    c.db_path = fs::path(db);
  } else {
    c.db_path = s->user_data_root / "data" / "app.db";
  }
  // This limit and the active hours are fixed at load; later changes in the environment don't
  // reach them.
  c.daily_active_greeting_limit = int_setting("DAILY_ACTIVE_GREETING_LIMIT", 20);
  c.active_hour_start = int_setting("ACTIVE_HOUR_START", 9);
  c.active_hour_end = int_setting("ACTIVE_HOUR_END", 22);
  if (c.db_path.has_parent_path()) fs::create_directories(c.db_path.parent_path());
  return s;
}

}  // namespace

fs::path home_app_dir() { return home_dir() / ".ai-korvana"; }

fs::path find_project_root() {
  // An explicit root wins without a check that it exists. The fallbacks follow in order: the
  // build-time source tree, the executable's place, the current directory.
  auto explicit_root = env::get_nonempty("AI_KORVANA_PROJECT_ROOT");
  if (!explicit_root.empty()) return fs::absolute(expand_user(explicit_root)).lexically_normal();
  std::error_code ec;
#ifdef KORVANA_SOURCE_ROOT
  fs::path built_from(KORVANA_SOURCE_ROOT);
  // The source tree counts only if it holds a webapp directory, so a binary run where that tree is
  // absent falls through to its own location.
  if (fs::is_directory(built_from / "webapp", ec)) return built_from;
#endif
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  // Two levels up: /opt/app/bin/server gives /opt/app.
  if (!ec) return exe.parent_path().parent_path();
  return fs::current_path();
}

std::string normalize_deploy_mode(std::string_view raw) {
  std::string mode = core::lower(core::trim(raw));
  // Every other value, including empty or misspelt text, means local; " Remote " means remote. The
  // rest of the code can rely on just these two names.
  return mode == "remote" ? "remote" : "local";
}

namespace {
using Defaults = std::vector<std::pair<const char*, const char*>>;
// The tables are built once and live until exit, so the returned reference and its key pointers
// stay valid.
const Defaults& mode_defaults(std::string_view mode) {
  static const Defaults kRemote = {
      {"LOCAL_BROWSER_AVAILABLE", "false"}, {"AUTO_START_SCHEDULER", "true"},
      {"FEISHU_SYNC_ENABLED", "true"},      {"BOSS_POLL_INTERVAL", "0"},
      {"IMAP_POLL_INTERVAL", "0"},          {"PIPELINE_AUTO_GREETING", "0"},
      {"PIPELINE_AUTO_REQUEST_RESUME", "0"}, {"PIPELINE_AUTO_INVITE_INTERVIEW", "0"},
      {"PIPELINE_AUTO_REJECT", "0"},        {"PIPELINE_AUTO_TRANSITION_REPLY", "0"},
      {"PIPELINE_SCREEN_FLOW_ENABLED", "0"}, {"PIPELINE_SMART_REPLY_ENABLED", "0"},
      {"DRY_RUN", "false"},                 {"TUNNEL_ENABLED", "false"},
      {"SYNC_PUSH_INTERVAL", "0"},          {"ACTION_POLL_INTERVAL", "0"},
      {"LOCAL_AI_ENABLED", "true"}};
  static const Defaults kLocal = {
      {"LOCAL_BROWSER_AVAILABLE", "true"},
      {"FEISHU_SYNC_ENABLED", "false"},
      {"LOCAL_AI_ENABLED", "false"}};
  return mode == "remote" ? kRemote : kLocal;
}
}  // namespace

void apply_mode_defaults(std::string_view mode) {
  for (const auto& [k, v] : mode_defaults(mode)) env::set_default(k, v);
}

std::vector<std::string> mode_default_keys() {
  std::vector<std::string> keys;
  // Keys keep the remote table's order and appear once. The three local keys are all in the remote
  // table too, so at present the second pass adds none.
  for (const char* mode : {"remote", "local"})
    for (const auto& [k, _] : mode_defaults(mode))
      if (std::find(keys.begin(), keys.end(), k) == keys.end()) keys.emplace_back(k);
  return keys;
}

bool load_environment_files() {
  env::load_dotenv((find_project_root() / ".env").string(), false);
  fs::path cfg = home_app_dir() / "config.env";
  std::error_code ec;
  // False means only that config.env was not found or could not be checked; the project's .env has
  // been loaded by then.
  if (!fs::exists(cfg, ec)) return false;
  env::load_dotenv(cfg.string(), true);
  return true;
}

// The reference stays valid until reload_for_tests() destroys the object behind it.
const Settings& settings() {
  std::lock_guard lock(g_mu);
  if (!g_settings) g_settings = load();
  return *g_settings;
}

const Config& config() { return settings().config; }
const fs::path& root() { return settings().root; }
const fs::path& user_data_root() { return settings().user_data_root; }
const std::string& deploy_mode() { return settings().deploy_mode; }
bool is_remote() { return settings().is_remote; }
bool is_local() { return settings().is_local; }
bool local_ai_enabled() { return settings().local_ai_enabled; }
bool is_dry_run() { return config().dry_run(); }

void reload_for_tests() {
  std::lock_guard lock(g_mu);
  // Drops the cached object only. Environment values set during the earlier load are not undone,
  // so the next load sees them.
  g_settings.reset();
}

void set_business_reader(BusinessReader reader) {
  std::lock_guard lock(g_reader_mu);
  g_reader = std::move(reader);
}

Json read_business_key(const std::string& key, const Json& def, const std::string& type) {
  BusinessReader reader;
  {
    std::lock_guard lock(g_reader_mu);
    // Copying under the lock lets the call run outside it, so a slow reader blocks nobody and a
    // reader may itself use this module.
    reader = g_reader;
  }
  if (reader) {
    try {
      // The answer is passed on unchecked, whatever its type, which is why callers test the type
      // themselves.
      return reader(key, def, type);
    } catch (...) {
      // The settings store cannot be read: fall back to the environment.
    }
  }
  auto raw = env::get(key);
  if (!raw) return def;
  if (type == "bool") return env::parse_flag(std::string_view(*raw), false);
  if (type == "int") {
    auto v = core::parse_int(*raw);
    // Text that doesn't parse as a number yields the caller's default: "12" gives 12, "abc" gives
    // def.
    return v ? Json(*v) : def;
  }
  if (type == "float") {
    auto v = core::parse_double(*raw);
    return v ? Json(*v) : def;
  }
  return *raw;
}

// Read from the environment at each call, without asking the business reader.
int Config::daily_send_message_limit() const { return int_setting("DAILY_SEND_MESSAGE_LIMIT", 50); }
int Config::daily_request_resume_limit() const {
  return int_setting("DAILY_REQUEST_RESUME_LIMIT", 25);
}
std::string Config::job_title() const { return business_text("JOB_TITLE"); }
std::string Config::job_city() const { return business_text("JOB_CITY"); }
std::string Config::job_salary() const { return business_text("JOB_SALARY"); }
std::string Config::job_requirements() const { return business_text("JOB_REQUIREMENTS"); }
std::string Config::screening_questions_raw() const { return business_text("SCREENING_QUESTIONS"); }

namespace {
// A one-way switch: once set, nothing here clears it, not even reload_for_tests(). It is atomic
// because it is read without a lock.
std::atomic<bool> config_forced_dry_run{false};
}  // namespace

void force_dry_run() { config_forced_dry_run = true; }

bool Config::dry_run() const {
  if (config_forced_dry_run) return true;
  // Asked at every call, so a changed setting takes effect without a reload. A number counts as on
  // unless it is 0; null or any other type counts as off.
  Json v = read_business_key("DRY_RUN", false, "bool");
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string()) return env::parse_flag(v.get<std::string>(), false);
  return false;
}

std::string Config::job_context() const {
  // Four separate look-ups, so a change between them can mix old and new values. An empty field
  // still leaves its label in the text.
  return "岗位：" + job_title() + "\n城市：" + job_city() + "\n薪资：" + job_salary() + "\n要求：" +
         job_requirements();
}

std::vector<std::string> Config::screening_questions() const {
  std::vector<std::string> out;
  // "A||| |||B" gives two questions, A and B; the blank piece between them is dropped.
  for (const auto& piece : core::split(screening_questions_raw(), "|||")) {
    auto t = core::trim(piece);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

}  // namespace korvana::config
