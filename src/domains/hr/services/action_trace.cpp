/*
 * Appends timed step records as JSON lines to day files and turns them back into dashboard
 * figures. write_trace completes a record and appends it; find_trace, list_recent_traces and
 * read_window parse the files anew on each call, since no records stay in memory between calls.
 * The aggregating functions do no file work: they take the vector a reader returned, group it by
 * action or candidate name and build JSON rows. The trace_ helpers give a default for a missing or
 * mistyped field, so partial records can still be counted.
 */
#include "src/domains/hr/services/action_trace.hpp"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "src/config/config.hpp"
#include "src/context/tenant.hpp"
#include "src/core/clock.hpp"
#include "src/core/random.hpp"
#include "src/core/text.hpp"

namespace korvana::domains::hr::trace {
namespace {

// floor, not the bare cast, because a cast rounds toward zero and would put a fractional time
// before 1970 one second late. localtime_r fills the caller's own tm, so concurrent calls share no
// static buffer.
std::tm trace_local_tm(double epoch_seconds) {
  std::time_t t = static_cast<std::time_t>(std::floor(epoch_seconds));
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

// The buffer fits the formats used here, ten characters for a date and eight for a time. Text
// longer than 31 characters needs a larger one, as strftime then leaves its contents unspecified.
std::string trace_strftime(double epoch_seconds, const char* fmt) {
  std::tm tm = trace_local_tm(epoch_seconds);
  char buf[32];
  std::strftime(buf, sizeof buf, fmt, &tm);
  return buf;
}

// The lines of a file parsed as JSON objects; other lines skipped.
std::vector<Json> trace_read_file(const std::filesystem::path& file) {
  std::vector<Json> out;
  // A missing file opens as a failed stream, so the loop body does not run and the result is
  // empty.
  std::ifstream in(file, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    Json rec = parse_json_or(line, Json());
    if (rec.is_object()) out.push_back(std::move(rec));
  }
  return out;
}

// A missing or non-numeric value reads as 0, so a record without ts sorts before the dated ones
// and falls outside a normal window.
double trace_num(const Json& rec, const char* key) {
  auto it = rec.find(key);
  return it != rec.end() && it->is_number() ? it->get<double>() : 0.0;
}
int64_t trace_ms(const Json& rec) {
  auto it = rec.find("duration_ms");
  if (it == rec.end() || !it->is_number()) return 0;
  return static_cast<int64_t>(it->get<double>());
}
// Only an explicit boolean false is a failure; a record with no success field counts as succeeded.
bool trace_failed(const Json& rec) {
  auto it = rec.find("success");
  return it != rec.end() && it->is_boolean() && !it->get<bool>();
}
std::string trace_text(const Json& rec, const char* key) {
  auto it = rec.find(key);
  return it != rec.end() && it->is_string() ? it->get<std::string>() : "";
}
double trace_round1(double v) { return std::round(v * 10.0) / 10.0; }

}  // namespace

std::filesystem::path traces_dir() { return config::user_data_root() / "traces"; }
std::filesystem::path shots_dir() { return config::user_data_root() / "screenshots"; }

std::filesystem::path day_file(double epoch_seconds) {
  return traces_dir() / (trace_strftime(epoch_seconds, "%Y-%m-%d") + ".jsonl");
}

// Besides checking the form, this keeps slashes and dots out of the file name screenshot_path
// builds from the id.
bool is_trace_id(const std::string& id) {
  return id.size() == 12 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Six bytes give the twelve hex digits is_trace_id asks for. Throws when no random bytes are
// available instead of handing out an id that might repeat.
std::string new_trace_id() {
  unsigned char bytes[6];
  if (!core::secure_random(bytes, sizeof bytes)) throw std::runtime_error("no random bytes");
  return core::to_hex(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

std::optional<std::filesystem::path> screenshot_path(const std::string& trace_id) {
  if (!is_trace_id(trace_id)) return std::nullopt;
  return shots_dir() / (trace_id + ".png");
}

void write_trace(Json& record) {
  try {
    if (!record.is_object()) return;
    const double now = core::epoch_seconds();
    if (!record.contains("ts")) record["ts"] = now;
    if (!record.contains("ts_human")) record["ts_human"] = trace_strftime(now, "%H:%M:%S");
    if (!record.contains("tenant_id")) record["tenant_id"] = context::current_tenant();
    // With an error_code these calls report failure without throwing. If the folder cannot be
    // made, the stream below fails to open and the line is dropped silently.
    std::error_code ec;
    std::filesystem::create_directories(traces_dir(), ec);
    std::filesystem::create_directories(shots_dir(), ec);
    std::ofstream out(day_file(now), std::ios::binary | std::ios::app);
    out << dump_stored(record) << '\n';
  } catch (...) {
    // Tracing never disturbs the work it traces.
  }
}

Json find_trace(const std::string& trace_id) {
  if (!is_trace_id(trace_id)) return nullptr;
  const double now = core::epoch_seconds();
  for (int d = 0; d < 7; ++d) {
    auto file = day_file(now - d * 86400.0);
    if (!std::filesystem::exists(file)) continue;
    for (Json& rec : trace_read_file(file))
      if (trace_text(rec, "trace_id") == trace_id) return rec;
  }
  return nullptr;
}

std::vector<Json> list_recent_traces(int limit) {
  if (limit <= 0) return {};
  std::vector<Json> all = trace_read_file(day_file(core::epoch_seconds()));
  if (all.size() > static_cast<size_t>(limit)) all.erase(all.begin(), all.end() - limit);
  return all;
}

std::vector<Json> read_window(double hours, const std::string& tenant) {
  const double now = core::epoch_seconds();
  const double cutoff = now - hours * 3600.0;
  // Every day from today back to the cut-off's day, newest first.
  const std::string first_day = trace_strftime(cutoff, "%Y-%m-%d");
  std::vector<Json> out;
  std::set<std::string> seen_days;
  // At 01:00 with hours = 2 the cut-off is 23:00 yesterday: d = 0 reads today, d = 1 reads
  // yesterday and ends the loop. Dates written year first compare as text in calendar order. The d
  // > 400 test bounds the walk when hours is very large.
  for (int d = 0;; ++d) {
    const double at = now - d * 86400.0;
    const std::string day = trace_strftime(at, "%Y-%m-%d");
    // Steps are 24 hours, but a local day lasts 25 when clocks go back, so two steps can fall on
    // one date; the set keeps that file from being read twice.
    if (seen_days.insert(day).second) {
      for (Json& rec : trace_read_file(traces_dir() / (day + ".jsonl"))) {
        if (trace_num(rec, "ts") < cutoff) continue;
        if (!tenant.empty()) {
          // Records with no tenant_id belong to "default".
          std::string owner = trace_text(rec, "tenant_id");
          if ((owner.empty() ? "default" : owner) != tenant) continue;
        }
        out.push_back(std::move(rec));
      }
    }
    if (day <= first_day || d > 400) break;
  }
  return out;
}

std::string action_cn(const std::string& action) {
  static const std::map<std::string, std::string> labels = {
      {"open_candidate", "打开候选人对话"},
      {"detect_steps", "扫描已完成步骤"},
      {"has_resume", "判断是否已收简历"},
      {"has_pending_encrypted", "判断有无待接收简历"},
      {"has_new_msg", "判断是否有新消息"},
      {"scan_state", "扫描状态"},
      {"list_candidates", "拉候选人列表"},
      {"send_message", "发消息"},
      {"fetch_conversation", "读对话"},
      {"request_resume", "求简历"},
      {"accept_encrypted_resume", "同意附件简历"},
      {"dismiss_popup", "关浮层"}};
  if (action.empty()) return "未知动作";
  auto it = labels.find(action);
  return it == labels.end() ? action : it->second;
}

Json timings(const std::vector<Json>& records) {
  // Keeps first-seen order, which the map would lose; the stable sort below then leaves actions
  // with equal averages in that order.
  std::vector<std::string> order;
  std::map<std::string, std::vector<int64_t>> durations;
  std::map<std::string, int64_t> fails;
  for (const Json& r : records) {
    const std::string action = trace_text(r, "action");
    if (action.empty()) continue;
    if (!durations.count(action)) order.push_back(action);
    durations[action].push_back(trace_ms(r));
    if (trace_failed(r)) ++fails[action];
  }
  std::vector<Json> rows;
  for (const std::string& action : order) {
    auto& d = durations[action];
    // The percentiles and the maximum are picked by index, so the values must be sorted first. n
    // is at least 1, as a group exists only once a duration was added.
    std::sort(d.begin(), d.end());
    const size_t n = d.size();
    int64_t sum = 0;
    for (int64_t v : d) sum += v;
    // With 4 durations p50 is index 2, the third smallest; with 20, p95 is index 19, the largest.
    // One failure in 3 gives a rate of 33.3. fails[action] yields 0 for an action that had no
    // failure.
    rows.push_back({{"action", action},
                    {"action_cn", action_cn(action)},
                    {"count", n},
                    {"fail_count", fails[action]},
                    {"fail_rate", trace_round1(static_cast<double>(fails[action]) / n * 100.0)},
                    {"avg_ms", static_cast<int64_t>(static_cast<double>(sum) / n)},
                    {"p50_ms", d[n / 2]},
                    {"p95_ms", d[static_cast<size_t>(std::floor(static_cast<double>(n) * 0.95))]},
                    {"max_ms", d.back()}});
  }
  std::stable_sort(rows.begin(), rows.end(), [](const Json& a, const Json& b) {
    return a["avg_ms"].get<int64_t>() > b["avg_ms"].get<int64_t>();
  });
  return rows;
}

Json candidates(const std::vector<Json>& records, int64_t limit) {
  std::vector<std::string> order;
  std::map<std::string, std::vector<const Json*>> groups;
  for (const Json& r : records) {
    const std::string name = trace_text(r, "candidate_name");
    if (name.empty()) continue;
    if (!groups.count(name)) order.push_back(name);
    groups[name].push_back(&r);
  }
  std::vector<Json> entries;
  for (const std::string& name : order) {
    auto& g = groups[name];
    // read_window returns the newest day first, so records are put in time order here; front() is
    // then the first sighting and back() the last.
    std::stable_sort(g.begin(), g.end(), [](const Json* a, const Json* b) {
      return trace_num(*a, "ts") < trace_num(*b, "ts");
    });
    int64_t fail_count = 0, total = 0;
    for (const Json* r : g) {
      fail_count += trace_failed(*r);
      total += trace_ms(*r);
    }
    entries.push_back({{"candidate_name", name},
                       {"candidate_data_id", trace_text(*g.front(), "candidate_data_id")},
                       {"step_count", g.size()},
                       {"fail_count", fail_count},
                       {"total_duration_ms", total},
                       {"first_seen_ts", g.front()->value("ts", Json(0))},
                       {"last_seen_ts", g.back()->value("ts", Json(0))},
                       {"first_seen_human", trace_text(*g.front(), "ts_human")},
                       {"last_seen_human", trace_text(*g.back(), "ts_human")}});
  }
  std::stable_sort(entries.begin(), entries.end(), [](const Json& a, const Json& b) {
    return a["last_seen_ts"].get<double>() > b["last_seen_ts"].get<double>();
  });
  // A negative limit returns all entries, zero returns none.
  if (limit >= 0 && entries.size() > static_cast<size_t>(limit))
    entries.resize(static_cast<size_t>(limit));
  return entries;
}

Json candidate_timeline(const std::vector<Json>& records, const std::string& name) {
  std::vector<const Json*> steps;
  for (const Json& r : records)
    if (trace_text(r, "candidate_name") == name) steps.push_back(&r);
  std::stable_sort(steps.begin(), steps.end(), [](const Json* a, const Json* b) {
    return trace_num(*a, "ts") < trace_num(*b, "ts");
  });
  Json timeline = Json::array();
  for (const Json* r : steps) {
    const std::string step_cn = trace_text(*r, "step_cn");
    // A label stored with the step (step_cn) wins over the lookup; trace_id is null when the
    // record has none.
    timeline.push_back(
        {{"ts", r->value("ts", Json(0))},
         {"ts_human", trace_text(*r, "ts_human")},
         {"action", trace_text(*r, "action")},
         {"action_cn", step_cn.empty() ? action_cn(trace_text(*r, "action")) : step_cn},
         {"duration_ms", trace_ms(*r)},
         {"success", !trace_failed(*r)},
         {"reason", trace_text(*r, "reason")},
         {"trace_id", r->value("trace_id", Json())}});
  }
  return {{"candidate_name", name}, {"step_count", steps.size()}, {"timeline", timeline}};
}

Json summary(const std::vector<Json>& records) {
  std::set<std::string> names;
  // Both totals cover records without an action too, while the breakdown leaves those out, so its
  // counts can add up to less than trace_count.
  int64_t fails = 0, total_ms = 0;
  std::vector<std::string> order;
  std::map<std::string, std::pair<int64_t, int64_t>> breakdown;  // count, fails
  for (const Json& r : records) {
    const std::string name = trace_text(r, "candidate_name");
    if (!name.empty()) names.insert(name);
    fails += trace_failed(r);
    total_ms += trace_ms(r);
    const std::string action = trace_text(r, "action");
    if (action.empty()) continue;
    if (!breakdown.count(action)) order.push_back(action);
    ++breakdown[action].first;
    breakdown[action].second += trace_failed(r);
  }
  std::vector<Json> rows;
  for (const std::string& a : order)
    rows.push_back({{"action", a},
                    {"action_cn", action_cn(a)},
                    {"count", breakdown[a].first},
                    {"fails", breakdown[a].second}});
  std::stable_sort(rows.begin(), rows.end(), [](const Json& a, const Json& b) {
    return a["count"].get<int64_t>() > b["count"].get<int64_t>();
  });
  // Seconds are rounded to one decimal: 1250 ms is 1.25 and shows as 1.3.
  return {{"trace_count", records.size()},
          {"candidate_count", names.size()},
          {"fail_count", fails},
          {"total_duration_sec", trace_round1(static_cast<double>(total_ms) / 1000.0)},
          {"actions_breakdown", rows}};
}

}  // namespace korvana::domains::hr::trace
