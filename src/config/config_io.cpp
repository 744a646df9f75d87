/*
 * Merges two key=value files with the schema's defaults and writes changes back to both the files
 * and the process environment. load() builds the merged view, which schema() and load_masked()
 * turn into what the page may show. Requests enter through save_from_request(), which strips masks
 * and refuses unknown keys before calling save(). save() checks the entire update before it takes
 * the lock, then rebuilds each file from that file's own contents plus the update, and sets the
 * environment last. SCHEMA drives all of this: defaults, masking, cloud-managed keys and the
 * layout of the written files.
 */
#include "src/config/config_io.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "src/config/config.hpp"
#include "src/core/env.hpp"
#include "src/core/log.hpp"
#include "src/core/text.hpp"

namespace korvana::config::config_io {
namespace fs = std::filesystem;

namespace {

auto config_io_log() { return core::logger("webapp.config_io"); }

// Serialises saves: each rewrites two files and the environment.
std::mutex g_config_io_save_mu;

// Fields are assigned by name because the parameter order differs from the struct's: here the hint
// comes before the two flags. An absent `def` means load() adds nothing for the key, while an
// empty string would be a real default.
SchemaEntry entry(std::string key, std::string group, std::string type, std::string label,
                  std::optional<std::string> def = std::nullopt, std::string hint = "",
                  bool required = false, bool cloud_managed = false) {
  SchemaEntry e;
  e.key = std::move(key);
  e.group = std::move(group);
  e.type = std::move(type);
  e.label = std::move(label);
  e.default_value = std::move(def);
  e.hint = std::move(hint);
  e.required = required;
  e.cloud_managed = cloud_managed;
  return e;
}

constexpr bool kRequired = true;
constexpr bool kCloud = true;
// Lets an entry give a hint or flag, which come after the default, without gaining a default.
const std::nullopt_t kNoDefault = std::nullopt;

// The order here is both the page order and the order of groups and keys in the written files. A
// group need not be contiguous: DRY_RUN stands last but is written under "反检测" with the limits and
// intervals. Defaults are text even for numbers and booleans, since that is what the files hold.
std::vector<SchemaEntry> build_schema() {
  const std::string cloud_hint = "由后台速度档位管理（标准/激进），本地不可改";
  return {
      entry("DEEPSEEK_API_KEY", "AI", "password", "DeepSeek API Key", kNoDefault,
            "https://platform.deepseek.com 申请", kRequired),
      entry("BOSS_COOKIE_FILE", "BOSS", "text", "Cookie 文件路径", "./cookie.md",
            "Chrome 扩展导出 zhipin.com 的 cookie JSON 数组到此文件"),
      entry("JOB_TITLE", "岗位", "text", "岗位名称", "亚马逊跨境电商运营", "", kRequired),
      entry("JOB_CITY", "岗位", "text", "工作城市", "南京"),
      entry("JOB_SALARY", "岗位", "text", "薪资范围", "5-12K"),
      entry("JOB_REQUIREMENTS", "岗位", "textarea", "岗位要求"),
      entry("SCREENING_QUESTIONS", "岗位", "textarea", "初筛 3 题（用 ||| 分隔）", kNoDefault,
            "候选人答 是/否，AI 自动判定通过"),
      entry("IMAP_HOST", "邮箱", "text", "IMAP 主机", "imap.qq.com"),
      entry("IMAP_PORT", "邮箱", "number", "IMAP 端口", "993"),
      entry("IMAP_USER", "邮箱", "text", "邮箱地址", kNoDefault, "", kRequired),
      entry("IMAP_PASSWORD", "邮箱", "password", "邮箱授权码（不是密码）", kNoDefault,
            "QQ：https://mail.qq.com → 设置 → 账户 → POP3/IMAP/SMTP", kRequired),
      entry("RESUME_SINCE_DATE", "邮箱", "text", "只抓此日期之后的邮件", "2026-04-01"),
      entry("SMTP_HOST", "邮箱", "text", "SMTP 发件主机（选填）", kNoDefault,
            "发面试邀约邮件用。留空自动按 IMAP 主机推导（imap.qq.com→smtp.qq.com），"
            "账号复用上面的邮箱+授权码"),
      entry("SMTP_PORT", "邮箱", "number", "SMTP 端口（选填）", "465"),
      entry("FEISHU_APP_ID", "飞书", "text", "App ID", kNoDefault,
            "https://open.feishu.cn/app 创建自建应用"),
      entry("FEISHU_APP_SECRET", "飞书", "password", "App Secret"),
      entry("FEISHU_WIKI_NODE_TOKEN", "飞书", "text", "Wiki 节点 Token", kNoDefault,
            "多维表 URL 含 /wiki/xxx 时填这里（xxx 部分）"),
      entry("FEISHU_BITABLE_APP_TOKEN", "飞书", "text", "Bitable App Token", kNoDefault,
            "多维表 URL 含 /base/xxx 时填这里（与 Wiki Token 二选一）"),
      entry("FEISHU_CANDIDATE_TABLE_ID", "飞书", "text", "数据表 ID（tbl 开头）"),
      entry("FEISHU_BITABLE_APP_URL", "飞书", "text", "多维表访问链接", kNoDefault,
            "系统自动建表时填入，点击可打开"),
      entry("FEISHU_SYNC_ENABLED", "飞书", "bool", "启用飞书同步", "false",
            "关闭时只本地存数据，不写飞书"),
      entry("DAILY_SEND_MESSAGE_LIMIT", "反检测", "number", "日消息上限", "50", cloud_hint, false,
            kCloud),
      entry("DAILY_REQUEST_RESUME_LIMIT", "反检测", "number", "日求简历上限", "25", cloud_hint,
            false, kCloud),
      entry("ACTIVE_HOUR_START", "反检测", "number", "工作时段开始（小时）", "9"),
      entry("ACTIVE_HOUR_END", "反检测", "number", "工作时段结束（小时）", "22"),
      entry("CANDIDATE_INTERVAL_MIN", "反检测", "number", "候选人间隔最小秒数", "1",
            "两个候选人之间最少等待秒数（保守 25-50；追求速度 1-3）"),
      entry("CANDIDATE_INTERVAL_MAX", "反检测", "number", "候选人间隔最大秒数", "3",
            "两个候选人之间最多等待秒数"),
      entry("PIPELINE_SCREEN_FLOW_ENABLED", "流程开关", "bool", "智能筛选流程", "true",
            "一键开关：初筛三题 + 判定答案 + 根据结果自动通过/委婉拒绝；关闭后这批候选人人工决定"),
      entry("PIPELINE_SMART_REPLY_ENABLED", "流程开关", "bool", "智能客服回复", "true",
            "候选人发消息后 AI 自动回复（被动响应，和筛选无关）"),
      entry("SMART_REPLY_JOB_SCOPE_ONLY", "流程开关", "bool", "仅回答岗位范围内问题", "true",
            "开：AI 判定候选人问题是否属于岗位描述范围，是则基于 JD "
            "回答，否则不自动回复（话术库完善前推荐）。关：任何问题都自动回复"),
      entry("PIPELINE_AUTO_GREETING", "流程开关", "bool", "自动发送问候（新候选人）", "true",
            "开（默认）：新候选人自动用 AI 生成问候语。关：跳过问候环节（调试或话术有问题时用）"),
      entry("PIPELINE_AUTO_REQUEST_RESUME", "流程开关", "bool", "自动点求简历", "true",
            "开（默认）：已问候且候选人未发简历时自动点「求简历」按钮。关：不点，等人工"),
      entry("PIPELINE_AUTO_TRANSITION_REPLY", "流程开关", "bool", "自动回复「简历评估中」过渡话术",
            "true",
            "开（默认）：已收到简历的候选人再发消息时，自动回「简历已收到，评估中」。关：不自动回，"
            "留给人工"),
      entry("PIPELINE_AUTO_INVITE_INTERVIEW", "流程开关", "bool", "自动发送面试邀约（初筛通过）",
            "true",
            "开（默认）：初筛判定通过后自动发「方便约个时间深入聊聊吗」。关：只标 "
            "screening_pass，由人工约具体时间"),
      entry("PIPELINE_AUTO_REJECT", "流程开关", "bool", "自动委婉拒绝（初筛不通过）", "false",
            "开：候选人初筛不通过时自动发 AI 生成的委婉拒绝话术。关（默认）：只把 DB 标记为 "
            "screening_fail，不发消息，等人工跟进。建议在话术库成熟前保持关闭"),
      entry(
          "BOSS_POLL_UNREAD_ONLY", "流程开关", "bool", "轮询仅处理未读候选人", "true",
          "开（推荐）：每轮只处理 BOSS「全部 → "
          "未读」tab 下的候选人（新消息/新招呼），速度快且不重复打扰已处理的。关：全量扫描所有 40+ "
          "候选人（兜底）"),
      entry("DRY_RUN", "反检测", "bool", "干跑模式", "true", "只日志不真发（调试用）"),
  };
}

std::vector<std::string> build_cloud_keys(const std::vector<SchemaEntry>& schema) {
  std::vector<std::string> keys;
  for (const auto& e : schema)
    if (e.cloud_managed) keys.push_back(e.key);
  return keys;
}

// A key outside the schema is not cloud-managed, so save() keeps it.
bool is_cloud_key(std::string_view key) {
  const SchemaEntry* e = find_entry(key);
  return e && e->cloud_managed;
}

// An environment key name: a letter or "_", then letters, digits or "_".
bool is_key_name(std::string_view key) {
  if (key.empty()) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    char c = key[i];
    // Excluding "=", "#" and blanks also keeps a key readable by parse_lines: a key "A=B" would
    // come back as key "A".
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' ||
              (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// The text an update value is saved as.
std::string update_text(const std::string& key, const Json& value) {
  // Text is taken directly because dump() would put JSON quotes around it. Numbers do go through
  // dump(), so 25 is saved as "25".
  if (value.is_string()) return value.get<std::string>();
  // Null empties the value but keeps the key: the file gets "KEY=", and load() then does not fill
  // in the default.
  if (value.is_null()) return "";
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  if (value.is_number()) return value.dump();
  // Arrays and objects end here. save() converts each value before it writes, so one such value
  // stops the whole update.
  throw ConfigInputError("配置项 " + key + " 的值必须是文本、数字或布尔值");
}

// ['A', 'B']
std::string key_list(const std::vector<std::string>& keys) {
  std::string out = "[";
  for (size_t i = 0; i < keys.size(); ++i) out += (i ? ", '" : "'") + keys[i] + "'";
  return out + "]";
}

// Replaces `path` whole: a 0600 temp file beside it, written, flushed to
// disk, then renamed over it. Throws std::runtime_error.
void replace_file(const fs::path& path, const std::string& text) {
  // The error code is ignored because a folder that is still missing makes mkstemp fail below,
  // which is reported.
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  // The temp file sits in the target's own folder so that the rename stays within one file system.
  // mkstemp overwrites the X's in this string, so `temp` then holds the real name: for ".env" it
  // starts as "..env.XXXXXX".
  std::string temp = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
  int fd = ::mkstemp(temp.data());
  // Ends in a throw, so nothing after a failing step runs. errno is copied first because close and
  // unlink may change it.
  auto fail = [&](const std::string& what) {
    int err = errno;
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    throw std::runtime_error("写入配置文件失败: " + path.string() + ": " + what + ": " +
                             std::strerror(err));
  };
  if (fd < 0) fail("mkstemp");
  // The renamed file brings its own mode along, so the target ends up 0600 whatever mode the old
  // one had.
  if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0) fail("chmod");
  size_t done = 0;
  // write may take only part of the text: if 60 of 100 bytes go out, `done` becomes 60 and the
  // next call offers the remaining 40. A call interrupted by a signal is simply repeated.
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("write");
    }
    done += static_cast<size_t>(n);
  }
  // The data must reach the disk before the rename; otherwise a crash could leave the final name
  // on an incomplete file.
  if (::fsync(fd) != 0) fail("fsync");
  if (::close(fd) != 0) {
    // Stops fail() from closing the descriptor a second time; by then its number could belong to a
    // file opened by another thread.
    fd = -1;
    fail("close");
  }
  fd = -1;
  // Readers see either the old file or the complete new one. If the rename fails, the old file is
  // still in place.
  if (::rename(temp.c_str(), path.c_str()) != 0) fail("rename");
}

}  // namespace

// These two must stay in this order: objects in one source file are initialised top to bottom, and
// the second reads the first.
const std::vector<SchemaEntry> SCHEMA = build_schema();
const std::vector<std::string> CLOUD_MANAGED_KEYS = build_cloud_keys(SCHEMA);

Json SchemaEntry::to_json() const {
  Json j = {{"key", key}, {"group", group}, {"type", type}, {"label", label}};
  if (default_value) j["default"] = *default_value;
  if (required) j["required"] = true;
  if (cloud_managed) j["cloud_managed"] = true;
  if (!hint.empty()) j["hint"] = hint;
  return j;
}

// The pointer leads into SCHEMA, which is const and never resized, so it stays valid while the
// process runs.
const SchemaEntry* find_entry(std::string_view key) {
  for (const auto& e : SCHEMA)
    if (e.key == key) return &e;
  return nullptr;
}

fs::path project_env_path() { return config::find_project_root() / ".env"; }
fs::path config_env_path() { return config::home_app_dir() / "config.env"; }

Json parse_lines(std::string_view text) {
  Json out = Json::object();
  for (const std::string& raw : core::split(text, "\n")) {
    std::string_view line = core::trim(raw);
    if (line.empty() || line.front() == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    // Only the first "=" separates, so "A = b=c" gives key "A" and value "b=c". Assigning to an
    // existing key replaces its value, which is how a later line wins.
    out[std::string(core::trim(line.substr(0, eq)))] = std::string(core::trim(line.substr(eq + 1)));
  }
  return out;
}

Json read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened counts as empty, so load() still returns the defaults when
  // neither file exists.
  if (!in) return Json::object();
  std::ostringstream text;
  text << in.rdbuf();
  return parse_lines(text.str());
}

// The text is built from the values alone, so comment lines and spacing from an earlier file are
// not carried over.
std::string written_form(const Json& values) {
  std::string out = "# Auto-generated by AI Korvana Web UI\n";
  std::vector<std::string> groups;
  for (const auto& e : SCHEMA)
    if (std::find(groups.begin(), groups.end(), e.group) == groups.end()) groups.push_back(e.group);
  for (const std::string& group : groups) {
    std::string lines;
    for (const auto& e : SCHEMA)
      if (e.group == group && values.contains(e.key))
        lines += e.key + "=" + json_str(values, e.key) + "\n";
    // A group with none of its keys present gets no heading.
    if (!lines.empty()) out += "\n# ===== " + group + " =====\n" + lines;
  }
  // Keys outside the schema have to be written too, or each save would remove them from the file.
  std::string others;
  for (const auto& [key, value] : values.items())
    if (!find_entry(key))
      others += key + "=" + (value.is_string() ? value.get<std::string>() : "") + "\n";
  if (!others.empty()) out += "\n# ===== 其他 =====\n" + others;
  return out;
}

Json load() {
  std::error_code ec;
  fs::create_directories(config::home_app_dir(), ec);
  Json values = read_file(project_env_path());
  Json over = read_file(config_env_path());
  for (const auto& [key, value] : over.items()) values[key] = value;
  // The test is for presence, not content: "IMAP_PORT=" in a file stays empty and does not become
  // "993".
  for (const auto& e : SCHEMA)
    if (e.default_value && !values.contains(e.key)) values[e.key] = *e.default_value;
  return values;
}

Json load_masked() {
  // Empty secrets are left empty, so the page can tell an unset password from a set one.
  Json values = load();
  for (const auto& e : SCHEMA)
    if (e.type == "password" && !json_str(values, e.key).empty()) values[e.key] = kMasked;
  // The SMTP password has no entry of its own on the page but is a secret too.
  if (!json_str(values, "SMTP_PASSWORD").empty()) values["SMTP_PASSWORD"] = kMasked;
  return values;
}

bool local_override_enabled() { return env::flag("SPEED_PROFILE_LOCAL_OVERRIDE", false); }

Json schema() {
  Json values = load();
  Json out = Json::array();
  for (const auto& e : SCHEMA) {
    Json item = e.to_json();
    std::string value = json_str(values, e.key, e.default_value.value_or(""));
    if (e.cloud_managed) {
      auto in_env = env::get(e.key);
      // Must be compared before the next line replaces `value`. With 50 in the file and 25 in the
      // environment, the source is "cloud_profile" and 25 is shown; with equal values or no
      // environment value it is "local".
      item["effective_source"] = in_env && *in_env != value ? "cloud_profile" : "local";
      if (in_env) value = *in_env;
      item["local_override"] = local_override_enabled();
    }
    // Taken from the real value, before masking, and a schema default counts as filled.
    bool filled = !value.empty();
    item["value"] = e.type == "password" && filled ? std::string(kMasked) : value;
    item["filled"] = filled;
    out.push_back(std::move(item));
  }
  return out;
}

std::vector<std::string> save(const Json& updates) {
  if (!updates.is_object()) throw ConfigInputError("配置更新必须是 key → 值 的对象");
  std::vector<std::pair<std::string, std::string>> kept;
  std::vector<std::string> dropped;
  bool override_on = local_override_enabled();
  for (const auto& [key, value] : updates.items()) {
    if (!is_key_name(key))
      throw ConfigInputError("配置项名称不合法（只允许字母、数字和下划线）: " + key);
    std::string text = update_text(key, value);
    // The length 3 is needed because the NUL would otherwise end the literal. A line break would
    // turn the rest of the value into a line of its own: "x\nDRY_RUN=false" would set a second
    // key.
    if (text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
      throw ConfigInputError("配置项 " + key + " 的值不能包含换行或空字符");
    // Comes after the name and value checks, so a malformed value for a cloud-managed key still
    // throws instead of being dropped.
    if (is_cloud_key(key) && !override_on) {
      dropped.push_back(key);
      continue;
    }
    kept.emplace_back(key, std::move(text));
  }
  if (!dropped.empty())
    config_io_log()->warn("[config] 丢弃 cloud_managed key 写入（由后台速度档位管理）: {}",
                          key_list(dropped));
  if (kept.empty()) return dropped;

  // Covers reading as well as writing: two saves that both started from the old contents would
  // lose one another's keys.
  std::lock_guard lock(g_config_io_save_mu);
  std::error_code ec;
  fs::create_directories(config::home_app_dir(), ec);
  // Each file keeps what it holds and takes the update on top. On the
  // server only config.env is written: the project folder is the install
  // tree, and config.env lies on top of it in load() anyway.
  std::vector<fs::path> files = {config_env_path()};
  if (config::normalize_deploy_mode(env::get_or("DEPLOY_MODE")) != "remote")
    files.push_back(project_env_path());
  for (const fs::path& path : files) {
    // Each file is read afresh, so keys held by only one of them do not spread to the other.
    Json values = read_file(path);
    for (const auto& [key, text] : kept) values[key] = text;
    replace_file(path, written_form(values));
  }
  // Reached only once the files are replaced, so a failed write leaves the running process on its
  // old values.
  for (const auto& [key, text] : kept) env::set(key, text);
  return dropped;
}

void check_request_keys(const Json& updates) {
  if (!updates.is_object()) throw ConfigInputError("配置更新必须是 key → 值 的对象");
  Json known = read_file(project_env_path());
  Json in_config = read_file(config_env_path());
  std::vector<std::string> unknown;
  // Collects the unknown keys first so that the error can name them together. Cloud-managed keys
  // pass, being in the schema; save() drops them later.
  for (const auto& [key, value] : updates.items())
    if (!find_entry(key) && !known.contains(key) && !in_config.contains(key))
      unknown.push_back(key);
  if (!unknown.empty()) throw ConfigInputError("不支持的配置项: " + core::join(unknown, ", "));
}

std::vector<std::string> save_from_request(const Json& updates) {
  if (!updates.is_object()) throw ConfigInputError("配置更新必须是 key → 值 的对象");
  Json kept = Json::object();
  // Without this filter an untouched password would be overwritten by the mask itself. The test
  // looks at the value alone, so it applies to every key, whatever its type.
  for (const auto& [key, value] : updates.items())
    if (!(value.is_string() && value.get<std::string>() == kMasked)) kept[key] = value;
  // save() accepts any well-formed key name, so unknown keys have to be refused here.
  check_request_keys(kept);
  return save(kept);
}

}  // namespace korvana::config::config_io
