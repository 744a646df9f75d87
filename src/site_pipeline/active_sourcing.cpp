/*
 * Finds people on a recruiting site's recommendation page for one job and greets those judged
 * suitable, within send limits. The live tick opens the owner's page once per window, scans cards,
 * adds the structured fields caught in a sink, and asks the judging code for a pick. A pick is
 * first stored as a candidate and then greeted, since the greeting moves the status of an
 * interaction. The greeting repeats its own checks under a process-wide mutex, so ticks and
 * console runs share one gate. Judging budget, send count and failure streak run across the
 * windows of a tick, and its JSON result explains a weak outcome.
 */
#include "src/site_pipeline/active_sourcing.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <random>
#include <set>

#include "src/config/config.hpp"
#include "src/context/tenant.hpp"
#include "src/core/cancel.hpp"
#include "src/core/clock.hpp"
#include "src/core/env.hpp"
#include "src/core/log.hpp"
#include "src/core/text.hpp"
#include "src/domains/hr/repository/automation.hpp"
#include "src/domains/hr/repository/candidates.hpp"
#include "src/domains/hr/repository/interactions.hpp"
#include "src/domains/hr/repository/jobs.hpp"
#include "src/domains/hr/tables/vocabulary.hpp"
#include "src/link/rpa_pause.hpp"
#include "src/speed_profile/speed_profile.hpp"

namespace korvana::site_pipeline {

namespace {

auto sourcing_log() { return core::logger("src.site_pipeline.active_sourcing"); }

namespace repo = domains::hr::repo;
namespace status = domains::hr::status;
namespace rec = browser::recommend;

// Serialises the checks and the click of one greeting across ticks and
// console runs, so two of them never pass the same last quota place.
std::mutex& sourcing_greeting_mutex() {
  static std::mutex mu;
  return mu;
}

// Gives the refusals one shape; a missing `data_id` becomes JSON null. `ok` is passed separately
// because a refusal may still mean the goal is met, as with `already_greeted`.
Json sourcing_refusal(std::string_view status, bool ok, const std::optional<std::string>& data_id,
                      const std::string& name) {
  return Json{{"ok", ok},
              {"status", status},
              {"data_id", data_id ? Json(*data_id) : Json()},
              {"name", name}};
}

// Only a non-null `greeted_at` counts: a person with no interaction, or with one that lacks the
// field, is not greeted yet.
bool sourcing_greeted(const std::string& data_id, std::string_view tenant) {
  auto interaction = repo::get_interaction(data_id, tenant);
  return interaction && !interaction->value("greeted_at", Json()).is_null();
}

// Only "0", after trimming, switches a flag off; a value such as "false" or "no" leaves it on.
bool sourcing_env_is_zero(std::string_view key, std::string_view def) {
  return std::string(core::trim(env::get_or(key, def))) == "0";
}

// These four outcomes feed the tick's failure streak. Refusals such as `greeting_disabled` or
// `already_greeted` neither raise nor reset it.
bool sourcing_click_failure(const std::string& status) {
  return status == "click_failed" || status == "not_found" || status == "no_button" ||
         status == "verify_failed";
}

}  // namespace

namespace sourcing_detail {

// Works on a copy and fills only the hooks left empty, so hooks set by the caller survive. The
// tick passes its completed environment on to the greeting, where a second call finds nothing left
// to fill.
SourcingEnv complete(const SourcingEnv& env) {
  SourcingEnv e = env;
  if (!e.sleep) e.sleep = [](std::chrono::milliseconds d) { core::sleep_for(d); };
  if (!e.uniform)
    e.uniform = [](double a, double b) {
      // The generator is static and shared by all threads that use the default hook, so each draw
      // needs the mutex.
      static std::mutex mu;
      static std::mt19937_64 gen{std::random_device{}()};
      std::lock_guard lock(mu);
      // uniform_real_distribution requires a <= b; the swap lets a spacing written as "20,6" work
      // like "6,20".
      if (b < a) std::swap(a, b);
      return std::uniform_real_distribution<double>(a, b)(gen);
    };
  if (!e.owner_value)
    e.owner_value = [](int64_t owner, std::string_view key) {
      return speed_profile::owner_value(std::optional<int64_t>(owner), key);
    };
  if (!e.greeting_enabled) e.greeting_enabled = active_greeting_enabled;
  if (!e.rpa_paused) e.rpa_paused = [] { return link::is_paused(); };
  return e;
}

// Falls back to `def` when the text does not parse as an integer. Zero and negative numbers pass
// through, so callers clamp them or give them a meaning, such as "no limit".
long long env_int(std::string_view key, long long def) {
  auto v = core::parse_int(core::trim(env::get_or(key, "")));
  return v ? *v : def;
}

// Pause range in seconds: the owner's own value wins, then the environment, then 6 to 20. A blank
// value falls through to the next source, but a non-blank one without numbers goes straight to 6
// and 20. The first and last numbers count: "8" gives {8, 8} and "5,10,30" gives {5, 30}.
std::pair<double, double> send_spacing(const SourcingEnv& env, int64_t owner_user_id) {
  std::string raw;
  if (env.owner_value)
    if (auto v = env.owner_value(owner_user_id, "ACTIVE_SOURCING_SEND_SPACING")) raw = *v;
  if (core::trim(raw).empty()) raw = env::get_or("ACTIVE_SOURCING_SEND_SPACING", "");
  if (core::trim(raw).empty()) raw = "6,20";
  std::vector<double> nums;
  for (const auto& part : core::split(raw, ","))
    if (auto v = core::parse_double(core::trim(part))) nums.push_back(*v);
  if (nums.empty()) return {6, 20};
  return {nums.front(), nums.back()};
}

}  // namespace sourcing_detail

// Splits the budget by priority, with a missing or zero priority counting as 5. Budget 10 with
// priorities 8 and 2 gives 8 and 2. Rounding and the minimum of 1 mean the sum can differ from the
// budget: budget 5 over two equal jobs gives 2 and 2, and budget 1 over three equal jobs gives 1
// each.
std::vector<int> sourcing_job_limits(int budget,
                                     const std::vector<std::optional<int>>& priorities) {
  std::vector<int> p;
  for (const auto& v : priorities) p.push_back(v && *v != 0 ? *v : 5);
  long long total = 0;
  for (int v : p) total += v;
  // Keeps the division below defined when the priorities add up to zero, for example 5 and -5.
  if (total == 0) total = 1;
  std::vector<int> out;
  for (int v : p) {
    // nearbyint rounds halves to even under the default rounding mode.
    double share = std::nearbyint(static_cast<double>(budget) * v / static_cast<double>(total));
    out.push_back(std::max(1, static_cast<int>(share)));
  }
  return out;
}

// The argument order flips here: tenant first for callers, owner first for the repository.
bool active_greeting_enabled(std::string_view tenant_id, int64_t owner_user_id) {
  return repo::active_greeting_enabled(owner_user_id, tenant_id);
}

// Reads the quota under the same action name, "active_greeting", that a successful greeting logs.
GreetingQuota active_greeting_quota_ok(std::string_view tenant_id) {
  auto q = repo::quota_ok("active_greeting", tenant_id);
  return GreetingQuota{q.allowed, q.used, q.limit};
}

// Stores the scanned cards as candidates and returns how many were written, skipped or had no key.
// Input order is kept and one card without a key does not stop the rest.
Json upsert_recommend_candidates(const std::vector<RecommendCard>& cards,
                                 std::optional<int64_t> job_id, std::string_view job_title,
                                 int64_t owner_user_id, std::string_view tenant_id) {
  int upserted = 0, skipped = 0, no_id = 0;
  for (const auto& card : cards) {
    auto key = data_id_for(card);
    if (!key) {
      ++no_id;
      continue;
    }
    // People already greeted are left untouched, so a new scan does not overwrite their job or
    // owner.
    if (sourcing_greeted(*key, tenant_id)) {
      ++skipped;
      continue;
    }
    Json record = {{"data_id", *key},
                   {"name", card.name},
                   {"job", job_title},
                   {"job_id", job_id ? Json(*job_id) : Json()},
                   {"base_info", card.base_info},
                   {"source", "recommend"},
                   {"owner_user_id", owner_user_id}};
    repo::upsert_candidate(record, tenant_id);
    // Only known values go into the update: an empty title or absent job id is left out, so it
    // cannot blank what the interaction already holds.
    Json fields = Json::object();
    if (!job_title.empty()) fields["boss_job_title"] = job_title;
    if (job_id) fields["job_id"] = *job_id;
    if (!fields.empty()) repo::update_interaction(*key, fields, tenant_id);
    ++upserted;
  }
  sourcing_log()->info(
      "[active_sourcing] upsert recommend: upserted={} skipped(已招呼)={} no_id={}", upserted,
      skipped, no_id);
  return Json{{"upserted", upserted}, {"skipped", skipped}, {"no_id", no_id}};
}

// Runs the gates in order and clicks only when none refuses; the result's `status` names the gate
// that stopped it. A failure in either of the two identity checks is logged and does not block,
// while exceptions from the other steps reach the caller.
Json greet_recommend_candidate(const browser::cdp::Page& page, const RecommendCard& card,
                               int64_t owner_user_id, std::string_view tenant_id,
                               const SourcingEnv& env_in) {
  const SourcingEnv env = sourcing_detail::complete(env_in);
  auto key = data_id_for(card);
  if (!key) return sourcing_refusal("no_id", false, std::nullopt, card.name);
  // Dry run ends here, before the lock, so it reads neither the owner's switch nor the quota and
  // reports only `dry_run_skipped`.
  if (config::is_dry_run()) return sourcing_refusal("dry_run_skipped", false, key, card.name);

  // Held until the function returns, so the click, the new status and the logged action are
  // finished before another greeting reads them. Releasing it earlier would let two runs pass the
  // same checks.
  std::lock_guard lock(sourcing_greeting_mutex());
  if (!env.greeting_enabled(tenant_id, owner_user_id))
    return sourcing_refusal("greeting_disabled", false, key, card.name);
  if (sourcing_greeted(*key, tenant_id))
    return sourcing_refusal("already_greeted", true, key, card.name);
  // Looks for earlier real contact under the same name, which a check by `data_id` alone cannot
  // find.
  try {
    if (repo::name_has_prior_engagement(card.name, tenant_id)) {
      sourcing_log()->info("[active_sourcing] 防骚扰闸拦截：{} 已有实质接触史(其它渠道)，不外联",
                           card.name);
      return sourcing_refusal("already_in_pipeline", false, key, card.name);
    }
  } catch (const std::exception& e) {
    sourcing_log()->warn("[active_sourcing] 接触史反查失败(不拦，继续): {}", e.what());
  }
  try {
    if (masked_identity_blocked(card, tenant_id)) {
      sourcing_log()->info("[active_sourcing] 化名指纹比对拦截：{} 判定为库内已接触同一人，不外联",
                           card.name);
      return sourcing_refusal("already_in_pipeline", false, key, card.name);
    }
  } catch (const std::exception& e) {
    sourcing_log()->warn("[active_sourcing] 化名指纹比对异常(不拦，继续): {}", e.what());
  }
  // The quota is read last, directly before the click and still under the lock, so the count is as
  // fresh as possible.
  auto quota = active_greeting_quota_ok(tenant_id);
  if (!quota.ok) {
    sourcing_log()->info("[active_sourcing] 限额闸拦截真发 used={}/{}", quota.used, quota.limit);
    Json r = sourcing_refusal("quota_exceeded", false, key, card.name);
    r["used"] = quota.used;
    r["limit"] = quota.limit;
    return r;
  }
  auto greet = rec::greet_candidate(page, std::string(core::trim(card.boss_id)), card.name, 3.0,
                                    env.feed.feed);
  Json result = greet.to_json();
  result["data_id"] = *key;
  // Only "sent" changes stored state. After any other outcome `greeted_at` stays unset, so the
  // person can be tried again later.
  if (greet.status == "sent") {
    // Writes `greeted_at`, the field `sourcing_greeted` reads to refuse a second greeting.
    repo::move_interaction_status(
        *key, status::kGreeted, {{"greeted_at", core::to_stored_text(core::now_utc())}}, tenant_id);
    repo::log_action(*key, "active_greeting", true,
                     "active_sourcing greet owner=" + std::to_string(owner_user_id), tenant_id);
    sourcing_log()->info("[active_sourcing] 真发成功 {} ({})", card.name, *key);
  }
  return result;
}

// One sourcing round for one owner and job. The result starts out as failed, so the early returns
// need only add a message.
Json tick_recommend_sourcing_greet_live(int64_t owner_user_id, std::optional<int64_t> job_id,
                                        const std::string& job_title,
                                        const std::string& boss_job_id, int limit,
                                        DecisionFn decide, std::optional<std::string> tenant_in,
                                        const SourcingEnv& env_in) {
  const SourcingEnv env = sourcing_detail::complete(env_in);
  const std::string tenant = tenant_in ? *tenant_in : context::current_tenant();
  Json result = {{"ok", false},
                 {"status", "failed"},
                 {"owner_user_id", owner_user_id},
                 {"job_id", job_id ? Json(*job_id) : Json()},
                 {"job_title", job_title}};
  if (core::trim(boss_job_id).empty()) {
    result["msg"] = "岗位缺 boss_part_time_job_id";
    return result;
  }

  // A limit of zero or below still gives one window.
  const int windows = std::max(1, limit);
  const long long judge_budget = sourcing_detail::env_int("ACTIVE_SOURCING_JUDGE_BUDGET", 25);
  // Unless configured, the tick may send as many greetings as it has windows: limit 3 means 3 in
  // total, even if one window could send them all.
  const long long tick_send_cap =
      sourcing_detail::env_int("ACTIVE_SOURCING_TICK_SEND_CAP", windows);
  const bool dry = config::is_dry_run();
  std::optional<Json> job = job_id ? repo::get_job(*job_id, tenant) : std::nullopt;
  SourcingJudgeState state;
  state.job_id = job_id;
  state.job_title = job_title;
  state.special_dimensions = job ? job->value("special_dimensions", Json()) : Json();
  state.job_context = build_job_context(job_id, job_title, tenant, job);
  // Computed from the job context and special dimensions, so both must be set before this line.
  state.fingerprint = verdict_fingerprint(state.job_context, state.special_dimensions);
  state.tenant_id = tenant;
  state.decide = std::move(decide);
  // Text that is missing or not a number, zero and negative values all give 45 seconds.
  state.deadline_seconds = [] {
    auto v = core::parse_double(core::trim(env::get_or("ACTIVE_SOURCING_JUDGE_DEADLINE", "")));
    return v && *v > 0 ? *v : 45.0;
  }();

  // Distinct ids over all windows and rescans; its size becomes `scanned`, so a person seen in
  // three windows counts once.
  std::set<std::string> seen;
  Json window_records = Json::array();
  int sent = 0;
  bool quota_hit = false, cap_hit = false, any_pick = false;
  int fail_streak = 0;
  std::optional<std::string> structured_reason;
  const long long mult =
      std::max<long long>(1, sourcing_detail::env_int("ACTIVE_SOURCING_SCAN_MULTIPLIER", 3));
  // However high the setting, a window asks for at most 15 scrolls.
  const long long max_scrolls =
      std::min<long long>(sourcing_detail::env_int("ACTIVE_SOURCING_SCAN_MAX_SCROLLS", 8), 15);
  // Zero or below turns the streak check off.
  const long long fail_streak_limit =
      sourcing_detail::env_int("ACTIVE_SOURCING_CLICK_FAIL_STREAK", 3);

  for (int w = 1; w <= windows; ++w) {
    // This loop reads the pause only between windows. Stopping here keeps the results so far, and
    // the summary below still runs.
    if (env.rpa_paused()) {
      sourcing_log()->warn(
          "[active_sourcing] live tick 窗口循环内检测到 RPA 已暂停(风控)，剩余窗口(已用 "
          "{}/{})不再执行",
          w - 1, windows);
      break;
    }
    // Each window gets its own sink, so structured fields caught for an earlier page load do not
    // mix with this one.
    auto sink = rec::make_geek_list_sink();
    std::vector<RecommendCard> new_faces;
    Json record = {{"window", w}, {"status", "no_pick"},    {"picked", false},
                   {"sent_n", 0}, {"inlock_judged", false}, {"feed_switched", false}};
    // The sink is attached to a copy, which leaves the shared environment unchanged for the next
    // window.
    rec::OwnerFeedOptions feed = env.feed;
    feed.geek_sink = sink;

    // The callback captures locals by reference, and the code after the call reads `record` and
    // `new_faces`, so the callback must have finished when the call returns.
    rec::with_recommend_page_for_owner(
        owner_user_id, boss_job_id,
        [&](const browser::cdp::Page& page) {
          auto current = rec::current_scan_jobid(page);
          // Without this check people from another job's list would be judged and greeted for this
          // job. The window is marked failed and the loop goes on to the next one.
          if (!current || *current != boss_job_id) {
            record["status"] = "failed";
            record["msg"] = "推荐页岗位与系统岗位不一致";
            return;
          }
          if (!sourcing_env_is_zero("ACTIVE_SOURCING_LIVE_SCROLL", "1")) {
            try {
              // The target is windows times multiplier, but at least 12: 2 windows at 3 ask for 12
              // cards, 5 windows ask for 15. A failed scroll only means fewer cards.
              rec::scroll_recommend_to_accumulate(
                  page, static_cast<int>(std::max<long long>(windows * mult, 12)),
                  static_cast<int>(max_scrolls), 2, env.feed.feed);
            } catch (const std::exception& e) {
              sourcing_log()->warn("[active_sourcing] live 滚动拉新失败(降级只扫首屏): {}",
                                   e.what());
            }
          }
          auto cards = rec::scan_recommend_cards(page);
          for (const auto& c : cards)
            if (!core::trim(c.boss_id).empty()) seen.insert(std::string(core::trim(c.boss_id)));
          std::string resp_jobid;
          bool sink_degraded = false;
          std::string sink_reason;
          {
            // Copies the sink's state under its mutex; the block ends the lock before the sink is
            // handed to the merge below.
            std::lock_guard g(sink->mu);
            resp_jobid = sink->resp_jobid_encrypt;
            sink_degraded = sink->degraded;
            sink_reason = sink->reason;
          }
          // Structured data for another job must not be merged, so the cards are marked degraded
          // and judged on page text alone. An empty job id counts as no mismatch.
          if (!resp_jobid.empty() && resp_jobid != boss_job_id) {
            for (auto& c : cards) c.geek_degraded = true;
            structured_reason = "结构化字段降级(resp_jobid_encrypt 与岗位不一致)，纯 DOM 判定";
          } else {
            cards = rec::merge_geek_fields(cards, *sink);
            // Keeps a reason noted in an earlier window, while a job mismatch above replaces it.
            if (sink_degraded && !structured_reason)
              structured_reason = "结构化字段降级，纯 DOM 判定(" + sink_reason + ")";
          }

          const bool inlock = !sourcing_env_is_zero("ACTIVE_SOURCING_INLOCK_JUDGE", "1");
          const long long inlock_max =
              sourcing_detail::env_int("ACTIVE_SOURCING_INLOCK_JUDGE_MAX", 20);
          // Zero or below, the default, means no cap per window; the tick cap and the quota still
          // apply.
          const long long window_cap =
              sourcing_detail::env_int("ACTIVE_SOURCING_WINDOW_SEND_CAP", 0);
          // The ids of the first scan stay fixed for the whole window, as the reference for
          // noticing later that the list has changed.
          std::set<std::string> baseline;
          for (const auto& c : cards)
            if (!core::trim(c.boss_id).empty()) baseline.insert(std::string(core::trim(c.boss_id)));
          std::set<std::string> tried;
          int window_sent = 0;
          long long inlock_n = 0;

          while ((window_cap <= 0 || window_sent < window_cap) && !quota_hit) {
            // `new_faces` starts empty and is handed to `select_pick` before anything reads it, so
            // the faces judged below come from that call.
            auto pick = select_pick(cards, tried, new_faces, state);
            if (!pick && inlock) {
              // With no ready pick, judges new faces on the spot until one is kept. It stops at
              // the window's limit, counted over all picks of the window, or at the tick's budget.
              // Each face is removed before judging, so the later pass over the leftovers does not
              // judge it again.
              while (!new_faces.empty() && inlock_n < inlock_max && state.judged < judge_budget) {
                RecommendCard face = new_faces.front();
                new_faces.erase(new_faces.begin());
                ++inlock_n;
                auto keep = judge_one(face, state);
                if (keep && *keep) {
                  pick = face;
                  record["inlock_judged"] = true;
                  break;
                }
              }
            }
            if (!pick) break;
            // Recorded before the identity check, so that a person skipped by `continue` is
            // already in the set given to the next `select_pick`.
            tried.insert(std::string(core::trim(pick->boss_id)));
            try {
              // The greeting makes this check too; doing it here keeps a blocked person from being
              // stored, counted as a pick or followed by a pause.
              if (masked_identity_blocked(*pick, tenant)) {
                sourcing_log()->info(
                    "[active_sourcing] live tick 化名指纹比对拦截：{}，跳过找下一个", pick->name);
                continue;
              }
            } catch (const std::exception& e) {
              sourcing_log()->warn("[active_sourcing] 化名指纹比对异常(不拦，继续): {}", e.what());
            }
            any_pick = true;
            record["picked"] = true;
            upsert_recommend_candidates({*pick}, job_id, job_title, owner_user_id, tenant);
            Json g = greet_recommend_candidate(page, *pick, owner_user_id, tenant, env);
            const std::string status = json_str(g, "status");
            // Holds the outcome of the latest pick only; a window that sent two and then failed
            // shows the failure here, with the two in `sent_n`.
            record["status"] = status;
            record["name"] = pick->name;
            if (status == "sent") {
              ++sent;
              ++window_sent;
              fail_streak = 0;
              if (sent >= tick_send_cap) cap_hit = true;
            } else if (sourcing_click_failure(status)) {
              ++fail_streak;
              // The streak spans windows and only a sent greeting resets it. At the default of 3,
              // three click failures end the tick even if an `already_greeted` fell between them.
              if (fail_streak_limit > 0 && fail_streak >= fail_streak_limit) {
                // Comes before the warning because that message says no risk control was found; a
                // normal return is taken to mean so.
                rec::detect_recommend_risk(page);
                sourcing_log()->warn(
                    "[active_sourcing] 连续 {} 次 click/verify "
                    "失败无风控，疑似会话/浮层异常，结束本 "
                    "tick(不再机械换人点)",
                    fail_streak);
                // Reuses the cap flag to leave both loops, so the result then carries
                // `tick_send_cap_hit` as well.
                cap_hit = true;
              }
            }
            if (status == "quota_exceeded") {
              quota_hit = true;
              break;
            }
            // Leaves before the pause and the rescan, which only serve a further pick.
            if ((window_cap > 0 && window_sent >= window_cap) || cap_hit) break;
            // Read again before each pause, so a changed setting takes effect within the tick. The
            // pause follows refusals as well as sends; a draw of 7.5 becomes 7500 ms.
            auto [lo, hi] = sourcing_detail::send_spacing(env, owner_user_id);
            env.sleep(
                std::chrono::milliseconds(static_cast<long long>(env.uniform(lo, hi) * 1000)));
            auto again = rec::scan_recommend_cards(page);
            size_t overlap = 0;
            for (const auto& c : again) {
              std::string id(core::trim(c.boss_id));
              if (id.empty()) continue;
              seen.insert(id);
              if (baseline.count(id)) ++overlap;
            }
            cards = std::move(again);
            // Ends the window when under half of the first scan's ids are still listed: of 10, 4
            // left gives 0.4 and stops, 5 left gives 0.5 and goes on. Testing for an empty
            // baseline first avoids dividing by zero.
            if (baseline.empty() || static_cast<double>(overlap) / baseline.size() < 0.5) {
              record["feed_switched"] = true;
              sourcing_log()->info(
                  "[active_sourcing] 发后重扫：列表已切走(重叠<50%)，出窗(本窗已发 {})",
                  window_sent);
              break;
            }
          }
          record["sent_n"] = window_sent;
        },
        feed);

    sourcing_log()->info("[active_sourcing] live window {}/{} job={} status={} pending_new={}", w,
                         windows, job_title, json_str(record, "status"), new_faces.size());
    window_records.push_back(record);
    // Judges the leftover faces after the page callback has ended, so deciding on them does not
    // hold up work on the page. The answers are not used here, only kept for later picks.
    for (size_t i = 0; i < new_faces.size() && state.judged < judge_budget; ++i)
      judge_one(new_faces[i], state);

    if (quota_hit || cap_hit) break;
    // Another window would have neither budget to judge anyone nor a keep from this tick to greet,
    // so opening the page again is pointless.
    if (json_str(record, "status") == "no_pick" && state.judged >= judge_budget &&
        state.kept == 0) {
      sourcing_log()->info(
          "[active_sourcing] keep 池空(本tick零keep)且判定预算已耗尽，提前结束剩余窗口(已用 {}/{})",
          w, windows);
      break;
    }
  }

  result["scanned"] = seen.size();
  result["sent"] = sent;
  result["judged"] = state.judged;
  result["windows"] = window_records;
  result["live_scan"] = true;

  // With no windows at all, as when paused before the first, this stays false; the round then ends
  // as degraded, and `window_records[0]` below is never read from an empty array.
  bool all_failed = !window_records.empty();
  for (const auto& r : window_records) all_failed = all_failed && json_str(r, "status") == "failed";
  if (all_failed) {
    // The first window's message stands for all of them.
    std::string msg = json_str(window_records[0], "msg");
    result["sent"] = 0;
    result["msg"] = msg.empty() ? "全部窗口失败，已停止外联" : msg;
    sourcing_log()->info("[active_sourcing] tick(live_scan) 汇总 job={} windows={} 全部失败: {}",
                         job_title, window_records.size(), json_str(result, "msg"));
    return result;
  }

  result["ok"] = true;
  // Provisional: any reason collected below turns it into "degraded", so "complete" needs at least
  // one greeting sent and no reason.
  result["status"] = sent > 0 ? "complete" : "degraded";
  if (dry)
    result["dry_run_note"] =
        "dry-run：本轮判定不落库，「命中在场 keep→发」通路未走，sent 恒为 "
        "0；发送通路验证请用真机非 "
        "dry-run 或单测";
  if (cap_hit) result["tick_send_cap_hit"] = true;
  std::vector<std::string> reasons;
  if (quota_hit) {
    result["quota_exhausted"] = true;
    reasons.push_back("日限额打满，本轮已发 " + std::to_string(sent) + " 人后停止外联");
  }
  if (structured_reason) reasons.push_back(*structured_reason);
  // Explains a round without sends, unless the quota already does. Either picks were made and
  // failed, or there was nobody to pick.
  if (sent == 0 && !quota_hit) {
    if (any_pick) {
      // A set, so each outcome is listed once and in sorted order, however many windows ended with
      // it.
      std::set<std::string> statuses;
      for (const auto& r : window_records)
        if (json_bool(r, "picked")) statuses.insert(json_str(r, "status"));
      reasons.push_back(
          "命中在场 keep 但发送未成功(状态:" +
          core::join(std::vector<std::string>(statuses.begin(), statuses.end()), ",") +
          ")，本轮判定 judged=" + std::to_string(state.judged));
    } else {
      reasons.push_back("keep池空/未命中在场，本轮只判不发(judged=" + std::to_string(state.judged) +
                        ")，下轮现发");
    }
  }
  if (!reasons.empty()) {
    result["status"] = "degraded";
    result["degrade_reason"] = core::join(reasons, "；");
  }
  sourcing_log()->info(
      "[active_sourcing] tick(live_scan) 汇总 job={} windows={} scanned={} sent={} judged={} "
      "quota_hit={} degrade={}",
      job_title, window_records.size(), seen.size(), sent, state.judged, quota_hit,
      json_str(result, "degrade_reason"));
  return result;
}

}  // namespace korvana::site_pipeline
