#include "src/browser/rpa/selectors.hpp"

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>

#include "src/browser/rpa/site_origin.hpp"
#include "src/config/config.hpp"
#include "src/core/log.hpp"

namespace korvana::browser::selectors {

namespace fs = std::filesystem;

namespace {

auto selectors_log() { return core::logger("src.browser.rpa.selectors"); }

struct State {
  std::mutex reload_mu;  // serialises loads and reloads
  std::shared_ptr<const Json> tree;  // read with atomic_load
  std::atomic<double> loaded_at{0.0};
  std::string path;  // chosen at the first load
};

State& state() {
  static State s;
  return s;
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::shared_ptr<const Json> load_file(const fs::path& file) {
  if (!fs::exists(file)) {
    selectors_log()->warn("[selectors] {} 不存在，用空配置", file.string());
    return std::make_shared<const Json>(Json::object());
  }
  Json j = Json::parse(read_text(file));  // throws the parse error
  if (!j.is_object()) throw std::runtime_error("selectors file is not a JSON object: " + file.string());
  return std::make_shared<const Json>(std::move(j));
}

std::shared_ptr<const Json> loaded() {
  auto& s = state();
  auto t = std::atomic_load(&s.tree);
  if (t) return t;
  std::lock_guard g(s.reload_mu);
  t = std::atomic_load(&s.tree);
  if (t) return t;
  fs::path chosen = choose_file(user_copy_path(), default_file_path());
  s.path = chosen.string();
  t = load_file(chosen);
  std::atomic_store(&s.tree, t);
  return t;
}

const Json kJobPublishDefaults = {
    {"list_iframe_pattern", "/web/frame/job/list"},
    {"edit_iframe_pattern", "/web/frame/job/publish-edit"},
    {"edit_iframe_name", "jobEditFrame"},
    {"edit_iframe_src_attr", "/web/frame/job/edit"},
    {"add_btn_in_list_iframe", "div.add-btn, .publish-btn"},
    {"add_btn_text", "发布职位"},
    {"job_url_pattern", "encryptId=([A-Za-z0-9_-]+)"},
    {"success_indicators", {"发布成功", "已上线", "审核中", "审核通过", "审核已通过", "通过审核"}},
};

const Json kFormDefaults = {
    {"recruitment_type_tabs", ".recruitment-type-content p.job-type-item"},
    {"submit_button",
     "button.btn-v2.btn-sure-v2:not([disabled]):not(.disabled), button.btn-sure-v2:not([disabled])"},
    {"job_name_input", ""},
    {"description_textarea", ""},
    {"experience_dropdown", ""},
    {"education_dropdown", ""},
};

}  // namespace

fs::path user_copy_path() { return config::user_data_root() / "config" / "selectors.json"; }

fs::path default_file_path() { return config::root() / "webapp" / "static" / "config" / "selectors.json"; }

Freshness freshness(const fs::path& file) {
  Freshness f;
  try {
    Json j = Json::parse(read_text(file));
    const Json& meta = j.value("_meta", Json::object());
    if (!meta.is_object()) return f;
    std::string version = json_str(meta, "version");
    std::stringstream ss(version);
    std::string piece;
    while (std::getline(ss, piece, '.')) {
      if (piece.empty() || !std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        continue;
      }
      f.version.push_back(std::stoll(piece));
    }
    f.last_updated = json_str(meta, "last_updated");
  } catch (const std::exception&) {
    return Freshness{};
  }
  return f;
}

bool default_is_newer(const Freshness& bundled, const Freshness& user) {
  if (!bundled.last_updated.empty() || !user.last_updated.empty()) {
    return bundled.last_updated > user.last_updated;
  }
  return bundled.version > user.version;
}

fs::path choose_file(const fs::path& user, const fs::path& bundled) {
  if (!fs::exists(bundled)) return fs::exists(user) ? user : bundled;
  try {
    if (!fs::exists(user)) {
      fs::create_directories(user.parent_path());
      fs::copy_file(bundled, user, fs::copy_options::overwrite_existing);
      selectors_log()->info("[selectors] 首次启动：已把默认 selectors 拷到 {}", user.string());
      return user;
    }
    if (default_is_newer(freshness(bundled), freshness(user))) {
      fs::copy_file(bundled, user, fs::copy_options::overwrite_existing);
      selectors_log()->info("[selectors] 打包版更新 → 已刷新用户副本 {}(旧副本被中央新版覆盖)",
                            user.string());
    }
    return user;
  } catch (const std::exception& e) {
    selectors_log()->warn("[selectors] 同步用户副本失败: {}（fallback 读 bundled）", e.what());
    return bundled;
  }
}

std::shared_ptr<const Json> current() { return loaded(); }

Json at(std::string_view path) {
  auto tree = current();
  const Json* node = tree.get();
  size_t start = 0;
  while (start <= path.size()) {
    size_t dot = path.find('.', start);
    std::string key(path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (!node->is_object()) return Json();
    auto it = node->find(key);
    if (it == node->end()) return Json();
    node = &*it;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return *node;
}

std::vector<std::string> step_keywords(const std::string& name) {
  Json v = at("step_keywords." + name);
  if (!v.is_array()) throw std::runtime_error("selectors.json lacks step_keywords." + name);
  std::vector<std::string> out;
  for (const auto& k : v) {
    if (k.is_string()) out.push_back(k.get<std::string>());
  }
  return out;
}

Json job_publish(const std::string& key) {
  Json v = at("job_publish." + key);
  if (!v.is_null()) return v;
  if (key.rfind("form.", 0) == 0) {
    std::string k = key.substr(5);
    return kFormDefaults.contains(k) ? kFormDefaults[k] : Json();
  }
  if (key == "list_page_url") {
    return site_url("/web/chat/job/list");
  }
  if (key == "list_iframe_patterns") {
    return Json::array({job_publish("list_iframe_pattern"), "/web/frame/job_v2/list"});
  }
  if (key == "edit_iframe_patterns") {
    return Json::array({job_publish("edit_iframe_pattern"), "/web/frame/job_v2/publish-edit"});
  }
  return kJobPublishDefaults.contains(key) ? kJobPublishDefaults[key] : Json();
}

Json reload_selectors() {
  auto& s = state();
  std::lock_guard g(s.reload_mu);
  try {
    fs::path chosen = choose_file(user_copy_path(), default_file_path());
    if (s.path.empty()) s.path = chosen.string();
    auto tree = load_file(chosen);
    std::atomic_store(&s.tree, tree);
    double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    s.loaded_at = now;
    Json sections = Json::array();
    for (auto it = tree->begin(); it != tree->end(); ++it) {
      if (it.key().rfind('_', 0) != 0) sections.push_back(it.key());
    }
    selectors_log()->info("[selectors] 热加载完成，sections={}", sections.dump());
    const Json& meta = tree->value("_meta", Json::object());
    return {{"ok", true},
            {"version", meta.is_object() && meta.contains("version") ? meta["version"] : Json("unknown")},
            {"last_updated", meta.is_object() ? json_str(meta, "last_updated") : ""},
            {"sections", sections},
            {"loaded_at", now}};
  } catch (const std::exception& e) {
    selectors_log()->error("[selectors] 热加载失败: {}", e.what());
    return {{"ok", false}, {"error", e.what()}};
  }
}

double get_loaded_at() { return state().loaded_at.load(); }

std::string get_path() {
  current();
  std::lock_guard g(state().reload_mu);
  return state().path;
}

void reset_for_tests() {
  auto& s = state();
  std::lock_guard g(s.reload_mu);
  std::atomic_store(&s.tree, std::shared_ptr<const Json>());
  s.loaded_at = 0.0;
  s.path.clear();
}

}  // namespace korvana::browser::selectors
