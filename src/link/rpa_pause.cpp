/*
 * Keeps a timed pause as one JSON record on disk and alerts HR when it is raised or lifted.
 * pause() and the queries read it through read_flag() and flag_paused_until(), which turn a bad
 * record into an empty optional, so callers need no error handling. An expired record stays on
 * disk until pause() overwrites it or resume() removes it. The keyword check touches no state and
 * leaves calling pause() to its caller.
 */
#include "src/link/rpa_pause.hpp"

#include <cmath>
#include <fstream>
#include <sstream>

#include "src/config/config.hpp"
#include "src/core/clock.hpp"
#include "src/core/log.hpp"
#include "src/core/text.hpp"
#include "src/core/whole_file.hpp"
#include "src/link/event_pusher.hpp"

namespace korvana::link {
namespace {

auto pause_log() { return core::logger("src.sync.rpa_pause"); }

constexpr std::string_view kRiskKeywords[] = {
    "账号异常",   "请重新登录", "验证",    "异常访问", "操作过于频繁",
    "请稍后再试", "请完成验证", "captcha", "risk",     "滑动"};

// The flag's record, or nothing when no usable record is there.
std::optional<Json> read_flag() {
  // An exception here counts as no record, so a read failure lets RPA go on instead of throwing
  // into its callers.
  try {
    std::ifstream in(rpa_pause_flag_path(), std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    Json rec = parse_json_or(ss.str(), Json());
    if (!rec.is_object()) return std::nullopt;
    return rec;
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<double> flag_paused_until(const Json& rec) {
  auto it = rec.find("paused_until");
  if (it == rec.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

}  // namespace

std::filesystem::path rpa_pause_flag_path() { return config::home_app_dir() / "rpa_pause.flag"; }

bool is_paused() {
  auto rec = read_flag();
  if (!rec) return false;
  auto until = flag_paused_until(*rec);
  return until && core::epoch_seconds() < *until;
}

std::optional<Json> pause_info() {
  auto rec = read_flag();
  if (!rec) return std::nullopt;
  auto until = flag_paused_until(*rec);
  // One clock reading serves both the test and the remainder: 299.6 s left gives 299, and 0.4 s
  // left gives 0 while still paused.
  double now = core::epoch_seconds();
  if (!until || now >= *until) return std::nullopt;
  Json triggered = rec->contains("triggered_at") ? (*rec)["triggered_at"] : Json();
  return Json{{"paused_until", *until},
              {"remaining_seconds", static_cast<long long>(std::floor(*until - now))},
              {"reason", json_str(*rec, "reason")},
              {"triggered_at", triggered}};
}

void pause(int seconds, std::string_view reason) {
  double now = core::epoch_seconds();
  double current_end = 0;
  if (auto rec = read_flag()) current_end = flag_paused_until(*rec).value_or(0);
  // With 100 s left, pause(300) moves the end to now + 300; with 600 s left the old end stays.
  double new_end = std::max(current_end, now + seconds);
  try {
    Json rec{{"paused_until", new_end}, {"reason", std::string(reason)}, {"triggered_at", now}};
    core::write_file_whole(rpa_pause_flag_path(), dump_stored(rec));
  } catch (const std::exception& e) {
    pause_log()->warn("[rpa_pause] 写 flag 失败: {}", e.what());
  }
  pause_log()->warn("[rpa_pause] BOSS 风控检测到，RPA 暂停 {}s: {}", seconds, reason);
  std::string why = reason.empty() ? std::string("未指定") : core::utf8_prefix(reason, 200);
  push_alert("warning", "RPA 已暂停 " + std::to_string(seconds) + "s",
             "原因: " + why + "\nHR 处理完后在 SPA 点「✓ 恢复 RPA」", "rpa_paused", std::nullopt,
             std::nullopt,
             Json{{"paused_until_ts", new_end},
                  {"remaining_seconds", static_cast<long long>(new_end - now)}});
}

bool resume() {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path path = rpa_pause_flag_path();
  if (!fs::exists(path, ec)) return false;
  // remove() returns false without an error when the file went away after exists(), hence the two
  // log texts; neither case sends an alert.
  if (!fs::remove(path, ec) || ec) {
    pause_log()->warn("[rpa_pause] resume 失败: {}", ec ? ec.message() : "file vanished");
    return false;
  }
  pause_log()->info("[rpa_pause] HR 手动恢复 RPA");
  push_alert("info", "RPA 已恢复", "HR 手动 resume — RPA 继续处理后续 PA", "rpa_resumed");
  return true;
}

std::optional<std::string> check_risk_in_message(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string lowered = core::lower(text);
  for (std::string_view kw : kRiskKeywords) {
    // List order decides the word returned: "请完成验证" yields "验证", which stands earlier. "CAPTCHA"
    // matches only through the lowered text.
    if (text.find(kw) != std::string_view::npos ||
        lowered.find(core::lower(kw)) != std::string::npos) {
      return std::string(kw);
    }
  }
  return std::nullopt;
}

}  // namespace korvana::link
