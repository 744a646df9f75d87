/*
 * Computes eight service indicators over a window of whole days and sums them up in one verdict.
 * The route checks the day count, then compute_sla_metrics builds one window and passes it to a
 * function for each kind of indicator, which returns a Json item with value, target and grade.
 * Failures are caught per indicator, so one broken query doesn't cost the rest of the panel. The
 * grades are then counted and sla_verdict turns the counts into the result. Nothing is cached:
 * each call queries the repositories and reads the log again.
 */
#include "webapp/routers/metrics_api.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <fstream>

#include "src/auth/rbac.hpp"
#include "src/core/clock.hpp"
#include "src/core/log.hpp"
#include "src/domains/hr/repository/events.hpp"
#include "src/domains/hr/repository/pending_actions.hpp"
#include "src/domains/hr/repository/site_accounts.hpp"
#include "src/http/http.hpp"

namespace korvana::webapp {
namespace {

auto sla_log() { return core::logger("webapp.routers.metrics_api"); }

// The line the web shell prints at every start (the banner's first line).
constexpr const char* kSlaStartupMarker = "AI Korvana - 本机后台进程";

// The target itself passes in both directions: 0.8 against 0.8 passes when higher is better, and 0
// restarts against 0 passes when lower is better. No value gives "na", which the verdict treats
// differently from "fail".
std::string sla_grade(std::optional<double> value, double target, bool higher_is_better) {
  if (!value) return "na";
  return (higher_is_better ? *value >= target : *value <= target) ? "pass" : "fail";
}

// Needs at least one value, which the caller checks. The vector is taken by value because it is
// sorted here. An odd count gives the middle value, {5, 90, 7} -> 7; an even count gives the mean
// of the middle two, {10, 40, 20, 30} -> 25.
double sla_median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

// Formats in the server's local time zone and writes no offset. localtime_r fills the local
// struct, so concurrent requests don't share a buffer.
std::string sla_local_iso(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return buf;
}

struct SlaWindow {
  int days;
  core::Timestamp start;  // included
  core::Timestamp end;    // excluded
};

// m1..m3: the window's event count per day against the daily target.
Json sla_event_count(const SlaWindow& w, const std::string& type, double target,
                     const std::string& label) {
  // Starts out as an ungraded item, so a failed query still answers with target and label and
  // counts as "na". The grade is set only once the count is known.
  Json item = {{"value", nullptr},
               {"target", target},
               {"grade", "na"},
               {"label", label},
               {"window_hours", w.days * 24}};
  try {
    const int64_t count = domains::hr::repo::count_events_between(type, w.start, w.end);
    // The cast keeps the fraction, and days must not be 0. For example, 35 events in 7 days give
    // 5.0, which passes a target of 5; 34 give about 4.86 and fail.
    const double per_day = static_cast<double>(count) / w.days;
    item["value"] = per_day;
    item["count"] = count;
    item["grade"] = sla_grade(per_day, target, true);
  } catch (const std::exception& e) {
    sla_log()->warn("[sprint15] event_count({}) 异常: {}", type, e.what());
    item["error"] = e.what();
  }
  return item;
}

// m4..m8 share the failure shape: no value, the error and the short label.
template <class F>
Json sla_guarded(const char* number, const char* short_label, F&& fn) {
  // Whatever std::exception the indicator throws is logged and becomes an item, so the caller can
  // go on with the next one.
  try {
    return fn();
  } catch (const std::exception& e) {
    sla_log()->warn("[sprint15] {} 异常: {}", number, e.what());
    return Json{{"value", nullptr}, {"error", e.what()}, {"label", short_label}};
  }
}

Json sla_dispatch_success(const SlaWindow& w) {
  const auto counts = domains::hr::repo::pool_dispatch_counts(w.start, w.end);
  const int64_t settled = counts.settled;
  const int64_t done = counts.done;
  std::optional<double> value;
  // With nothing settled there is no ratio: the value stays empty and the grade is "na" instead of
  // a division by zero. With 10 settled and 8 done the value is 0.8, which just passes.
  if (settled > 0) value = static_cast<double>(done) / static_cast<double>(settled);
  return {{"value", value ? Json(*value) : Json()},
          {"target", 0.8},
          {"grade", sla_grade(value, 0.8, true)},
          {"label", "pool_dispatch 派单成功率"},
          {"window_hours", w.days * 24},
          {"settled_total", settled},
          {"done", done}};
}

// m5 (claim - request) and m6 (completion - claim) of priority-0 actions.
Json sla_dispatch_seconds(const SlaWindow& w, bool completion) {
  // One function serves both indicators: the flag picks the pair of timestamps, the target and the
  // label together, so these must be changed together.
  std::vector<double> samples;
  for (const Json& r : domains::hr::repo::claimed_immediate_actions(w.start, w.end, completion)) {
    auto from = core::parse_timestamp(json_str(r, completion ? "claimed_at" : "requested_at"));
    auto to = core::parse_timestamp(json_str(r, completion ? "completed_at" : "claimed_at"));
    // A row where either time can't be parsed is left out, so "samples" in the answer counts the
    // rows measured, not the rows fetched.
    if (!from || !to) continue;
    samples.push_back(std::chrono::duration<double>(*to - *from).count());
  }
  // Seconds, where lower is better: a median of up to 60 to the claim, or up to 360 from claim to
  // completion, passes.
  const double target = completion ? 360 : 60;
  std::optional<double> value;
  if (!samples.empty()) value = sla_median(samples);
  return {{"value", value ? Json(*value) : Json()},
          {"target", target},
          {"grade", sla_grade(value, target, false)},
          {"label",
           completion ? "dispatch-one 完成时长（中位数 s）" : "dispatch-one 启动延迟（中位数 s）"},
          {"window_hours", w.days * 24},
          {"samples", samples.size()}};
}

Json sla_cookie_health(const SlaWindow& w) {
  // The account counts are taken without the window, so they show the state at the time of the
  // call; w only fills window_hours. With a target of 1.0, one active account that isn't ok is
  // enough to fail: 9 of 10 gives 0.9.
  const auto counts = domains::hr::repo::site_account_counts();
  const int64_t active = counts.active;
  const int64_t ok_active = counts.ok_active;
  const int64_t all = counts.all;
  std::optional<double> value;
  if (active > 0) value = static_cast<double>(ok_active) / static_cast<double>(active);
  return {{"value", value ? Json(*value) : Json()},
          {"target", 1.0},
          {"grade", sla_grade(value, 1.0, true)},
          {"label", "boss_cookie_health (active ok 比例)"},
          {"window_hours", w.days * 24},
          {"total_active", active},
          {"ok_active", ok_active},
          {"total_all", all},
          {"note", "连续 5 天指标需 1.5 期每日快照累计后看 7d 序列"}};
}

Json sla_restarts(const SlaWindow& w, const std::filesystem::path& log_file) {
  Json item = {{"target", 0}, {"label", "webapp 异常重启次数"}, {"window_hours", w.days * 24}};
  // A missing log means unknown, not zero restarts, so the item is graded "na" and carries the
  // reason.
  if (!std::filesystem::exists(log_file)) {
    item["value"] = nullptr;
    item["error"] = "/tmp/webapp.log 不存在（server 端 stdout 走 docker logs，本指标仅本机有效）";
    item["grade"] = "na";
    return item;
  }
  std::ifstream in(log_file, std::ios::binary);
  std::string line;
  int64_t starts = 0;
  // Counts the lines containing the marker over the whole file, wherever the marker stands in the
  // line. The window comes in below, through the file's modification time.
  while (std::getline(in, line))
    if (line.find(kSlaStartupMarker) != std::string::npos) ++starts;
  struct stat st {};
  ::stat(log_file.c_str(), &st);
  const std::time_t now = static_cast<std::time_t>(core::epoch_seconds());
  const bool recent = st.st_mtime >= now - static_cast<std::time_t>(w.days) * 86400;
  // The first start is not a restart, so 4 marker lines give 3. The max keeps a log without a
  // marker at 0 instead of -1. A log last written before the window counts as 0 restarts.
  const int64_t value = recent ? std::max<int64_t>(0, starts - 1) : 0;
  item["value"] = value;
  item["grade"] = sla_grade(static_cast<double>(value), 0, false);
  item["startup_lines"] = starts;
  item["log_mtime"] = sla_local_iso(st.st_mtime);
  item["note"] = "value = 启动行数 - 1（首次启动不计）；日志轮转或截断会使该值失真";
  return item;
}

}  // namespace

// Treats each "na" as a pass that might still come: 4 passes and 2 "na" could reach 6, so
// "partial"; 4 passes and 1 "na" could not, so "fail".
std::string sla_verdict(int pass, int na) {
  if (pass >= 6) return "pass";
  return pass + na < 6 ? "fail" : "partial";
}

Json compute_sla_metrics(int days, const std::filesystem::path& log_file) {
  // The clock is read once, so the indicators that query by time share the same start and end.
  const core::Timestamp now = core::now_utc();
  SlaWindow w{days, now - std::chrono::hours(24 * days), now};
  Json items = Json::object();
  // The first three items handle their own failures inside sla_event_count; the other five go
  // through sla_guarded. A new indicator needs one of the two, or its exception would end the
  // whole answer.
  items["m1_stage_transitioned"] =
      sla_event_count(w, "stage_transitioned", 5, "每日 stage_transitioned 增量");
  items["m2_ai_decision"] =
      sla_event_count(w, "ai_decision_made", 20, "每日 ai_decision_made 增量");
  items["m3_task_notification"] =
      sla_event_count(w, "task_notification", 5, "每日 task_notification 增量");
  items["m4_dispatch_success"] =
      sla_guarded("m4", "pool_dispatch 派单成功率", [&] { return sla_dispatch_success(w); });
  items["m5_dispatch_latency"] =
      sla_guarded("m5", "dispatch-one 启动延迟", [&] { return sla_dispatch_seconds(w, false); });
  items["m6_dispatch_duration"] =
      sla_guarded("m6", "dispatch-one 完成时长", [&] { return sla_dispatch_seconds(w, true); });
  items["m7_boss_cookie"] =
      sla_guarded("m7", "boss_cookie_health", [&] { return sla_cookie_health(w); });
  items["m8_webapp_restart"] =
      sla_guarded("m8", "webapp 异常重启次数", [&] { return sla_restarts(w, log_file); });
  int pass = 0, fail = 0, na = 0;
  // Each comparison adds 0 or 1, so an item raises at most one of the three counters.
  for (const auto& [key, item] : items.items()) {
    const std::string g = json_str(item, "grade");
    pass += g == "pass";
    fail += g == "fail";
    na += g == "na";
  }
  const std::string verdict = sla_verdict(pass, na);
  return {{"window_days", days},
          {"computed_at", sla_local_iso(static_cast<std::time_t>(core::epoch_seconds()))},
          {"summary",
           {{"pass", pass},
            {"fail", fail},
            {"na", na},
            {"verdict", verdict},
            {"threshold", "Sprint 1.5 通过条件：≥ 6/8 pass"},
            {"doc_ref", "docs/saas-ready/最终方案与执行书_v1.1.md §5b.4"}}},
          {"items", items}};
}

http::Router metrics_router() {
  http::Router router(kMetricsPrefix);
  // method  path       guard         handler
  // GET     /metrics   super_admin   the eight indicators
  router
      .get("/metrics",
           [](http::Request& req) {
             long long days = req.query_int("days", 1);
             // Checked before the cast to int, so the narrowing can't change the number. The lower
             // bound also keeps the per-day division away from zero.
             if (days < 1 || days > 30)
               throw http::validation_error({"query", "days"},
                                            "ensure this value is within 1 and 30",
                                            "value_error.number.not_in_range");
             return http::Response::json(compute_sla_metrics(static_cast<int>(days)));
           })
      .guard(auth::require_role(auth::SUPER_ADMIN_ROLES));
  return router;
}

}  // namespace korvana::webapp
