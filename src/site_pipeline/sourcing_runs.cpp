/*
 * Turns recommended candidate cards into greetings, either sent on the page or only planned. The
 * runs share one path: confirm which job the page shows, read the cards, let
 * filter_recommend_candidates pick the keepers, upsert those, then greet or write an opener for
 * each. tick_recommend_sourcing_greet picks the live or the legacy run from an environment
 * setting. The legacy run reopens the page for each greeting, while run_recommend_sourcing_greet
 * does all its work in one page session. Sending requires the page's job id to equal the expected
 * one; the dry run sends nothing and merely reports a missing id.
 */
#include "src/site_pipeline/sourcing_runs.hpp"

#include <algorithm>
#include <map>
#include <mutex>

#include "src/ai/llm_client.hpp"
#include "src/context/tenant.hpp"
#include "src/core/env.hpp"
#include "src/core/log.hpp"
#include "src/core/text.hpp"
#include "src/domains/hr/pipeline/llm_task_common.hpp"
#include "src/domains/hr/pipeline/llm_tasks.hpp"
#include "src/skills/loader.hpp"

namespace korvana::site_pipeline {

namespace {

auto runs_log() { return core::logger("src.site_pipeline.sourcing_runs"); }

namespace rec = browser::recommend;

constexpr std::string_view kRunsOpenerSkill = "hr-candidate-active-greeting";

// Used as the system text when the skill body is blank, so an opener can still be written without
// the skill files.
constexpr std::string_view kRunsOpenerRule =
    "你是招聘方本人，在招聘网站上第一次主动联系一位推荐来的候选人。根据候选人的推荐卡片和岗位，"
    "写一句 30 到 60 字的中文破冰招呼：以招聘方身份先开口，贴合候选人的经历和岗位，"
    "引导对方发一份简历过来。不要感谢对方的招呼或关注，不要说看过对方的简历，不要透露你是 AI，"
    "不要使用「OK」「好嘞」「啦」「哈」「~」。";

// The third argument, a job context, is ignored and an empty one passed on: the default verdict
// rests on the card and the job title.
DecisionFn runs_default_decide() {
  return [](const RecommendCard& c, const std::string& title, const std::string&,
            const core::CancelToken& token) { return judge_active_match(c, title, "", token); };
}

// The opener's system text: the shipped skill's body, read once per
// process (a missing or failed body is remembered as empty).
const std::string& runs_opener_skill_body() {
  static std::once_flag once;
  static std::string body;
  std::call_once(once, [] {
    // The catch has to stay inside the lambda: if an exception escaped, std::call_once would not
    // count as done and each later call would load the skills again.
    try {
      for (const auto& s : skills::load_all_skills(std::nullopt))
        if (s && s->name() == kRunsOpenerSkill) body = s->body;
    } catch (const std::exception& e) {
      runs_log()->warn("[active_sourcing] 加载 active-greeting skill 失败: {}", e.what());
      body.clear();
    }
  });
  return body;
}

// Starts out as a failure, so an early return needs to add only its message and whatever ids help
// to explain it. A missing job id is written as null, which keeps the key present.
Json runs_base(int64_t owner, std::optional<int64_t> job_id, const std::string& title) {
  return Json{{"ok", false},
              {"status", "failed"},
              {"owner_user_id", owner},
              {"job_id", job_id ? Json(*job_id) : Json()},
              {"job_title", title}};
}

// An id that could not be read counts as a mismatch, so an unknown page job stops the sending just
// as a wrong one does.
bool runs_jobid_matches(const std::optional<std::string>& current, const std::string& expected) {
  return current && *current == expected;
}

std::string runs_short_id(const std::string& id) { return core::utf8_prefix(id, 14); }

std::vector<RecommendCard> runs_kept_cards(const FilterResult& f) {
  std::vector<RecommendCard> out;
  for (const auto& k : f.kept) out.push_back(k.card);
  return out;
}

void runs_log_greet(size_t i, size_t n, const RecommendCard& card, const Json& r) {
  runs_log()->info("[active_sourcing] greet {}/{} {}({}) → status={}", i, n, card.name,
                   runs_short_id(card.boss_id), json_str(r, "status"));
}

}  // namespace

// Cards are judged in their given order, and each examined card lands in exactly one of the two
// lists. Judging stops once max_keep cards are kept, so the cards behind that point are in neither
// list: with 20 cards and a limit of 3, if card 7 is the third keeper, then 4 are dropped and 13
// were not looked at.
FilterResult filter_recommend_candidates(const std::vector<RecommendCard>& cards,
                                         const std::string& job_title, const DecisionFn& decide_in,
                                         std::optional<int> max_keep) {
  const DecisionFn decide = decide_in ? decide_in : runs_default_decide();
  FilterResult out;
  for (const auto& card : cards) {
    // These three checks come before the verdict so that cards which cannot be greeted cost no
    // model call.
    if (core::trim(card.name).empty()) {
      out.dropped.push_back({card, "prefilter", "无姓名"});
      continue;
    }
    if (card.greeted) {
      out.dropped.push_back({card, "prefilter", "已招呼(卡片继续沟通态)"});
      continue;
    }
    if (card.getcontact) {
      out.dropped.push_back({card, "prefilter", "热搜牛人(联系Ta 耗畅聊卡，免费招呼不可用)"});
      continue;
    }
    MatchVerdict v;
    try {
      // A failed verdict drops only this card, under its own stage name, so errors can be told
      // from real rejections; the loop goes on with the next card.
      v = decide(card, job_title, "", core::CancelToken::none());
    } catch (const std::exception& e) {
      out.dropped.push_back({card, "llm_error", e.what()});
      continue;
    }
    if (v.keep) {
      out.kept.push_back({card, v.reason});
      // Tested after the card is added, so the smallest limit that has a meaning is one; the
      // callers here pass at least 1.
      if (max_keep && static_cast<int>(out.kept.size()) >= *max_keep) break;
    } else {
      out.dropped.push_back({card, "llm", v.reason.empty() ? std::string("不匹配") : v.reason});
    }
  }
  runs_log()->info("[active_sourcing] filter: kept={} dropped={} (job={})", out.kept.size(),
                   out.dropped.size(), job_title);
  return out;
}

// Fills the prompt with the card and either job_context or, when that is empty, the bare title.
// Errors from the model call are not caught here; plan_recommend_outreach handles them per
// candidate.
std::string generate_active_greeting(const RecommendCard& card, const std::string& job_title,
                                     const std::string& job_context) {
  std::string system = runs_opener_skill_body();
  if (core::trim(system).empty()) system = std::string(kRunsOpenerRule);
  std::string user = "岗位：" + (job_context.empty() ? job_title : job_context) +
                     "\n候选人推荐卡片：" + card_to_candidate_info(card) +
                     "\n（我方主动外联，候选人未发过任何消息、我们也没看过他简历）"
                     "\n只输出一条中文破冰招呼，不要前缀或引号。";
  ai::ChatOptions o;
  o.temperature = 0.9;
  o.max_tokens = 200;
  const std::string raw = ai::chat(domains::hr::pipeline::system_user_messages(system, user), o);
  // The model may wrap its answer in quotes although the prompt forbids it, so they are stripped
  // before the text is checked as a message to a candidate.
  return domains::hr::pipeline::candidate_text_answer(
      "active_greeting", domains::hr::pipeline::strip_answer(raw, domains::hr::pipeline::kAnswerQuotes));
}

// Filters, upserts the keepers and writes one opener each without touching the page. Although
// nothing is sent, the upsert does run, so a plan is not free of side effects. Unset decide and
// opener functions fall back to the model-based ones.
Json plan_recommend_outreach(const std::vector<RecommendCard>& cards, std::optional<int64_t> job_id,
                             const std::string& job_title, int64_t owner_user_id,
                             const DecisionFn& decide, const OpenerFn& opener_in,
                             std::optional<int> max_keep, std::optional<std::string> tenant_in) {
  const std::string tenant = tenant_in ? *tenant_in : context::current_tenant();
  const OpenerFn opener =
      opener_in ? opener_in : OpenerFn([](const RecommendCard& c, const std::string& t) {
        return generate_active_greeting(c, t);
      });
  FilterResult f = filter_recommend_candidates(cards, job_title, decide, max_keep);
  Json upsert =
      upsert_recommend_candidates(runs_kept_cards(f), job_id, job_title, owner_user_id, tenant);
  Json plan = Json::array();
  for (const auto& k : f.kept) {
    // A card without a usable key is left out of the plan, as is one whose opener fails below. The
    // plan can therefore be shorter than the kept list, and neither case is added to the dropped
    // count.
    auto key = data_id_for(k.card);
    if (!key) continue;
    try {
      std::string greeting = opener(k.card, job_title);
      plan.push_back({{"data_id", *key},
                      {"name", k.card.name},
                      {"greeting", greeting},
                      {"match_reason", k.reason}});
    } catch (const std::exception& e) {
      runs_log()->warn("[active_sourcing] greet_fn 失败 {}: {}", k.card.name, e.what());
    }
  }
  runs_log()->info("[active_sourcing] dry-run 计划：拟打招呼 {} 人(筛掉 {})", plan.size(),
                   f.dropped.size());
  return Json{{"plan", plan}, {"dropped", f.dropped.size()}, {"upsert", upsert}};
}

Json tick_recommend_sourcing_greet(int64_t owner_user_id, std::optional<int64_t> job_id,
                                   const std::string& job_title, const std::string& boss_job_id,
                                   int limit, DecisionFn decide,
                                   std::optional<std::string> tenant_id, const SourcingEnv& env) {
  // Trimmed and lowercased first, so " OFF " selects the legacy run; a value outside the four
  // below, such as "yes", selects the live one.
  std::string mode = core::lower(core::trim(env::get_or("ACTIVE_SOURCING_LIVE_SCAN", "1")));
  // The legacy run takes its tenant from the context; tenant_id reaches the live run alone.
  if (mode == "0" || mode == "false" || mode == "no" || mode == "off")
    return tick_recommend_sourcing_greet_legacy(owner_user_id, job_id, job_title, boss_job_id,
                                                limit, std::move(decide), env);
  return tick_recommend_sourcing_greet_live(owner_user_id, job_id, job_title, boss_job_id, limit,
                                            std::move(decide), std::move(tenant_id), env);
}

// Works in separate page sessions: one to scroll and scan, then one for each greeting, with the
// verdicts and the upsert made between them, outside any page callback. As the page may have
// changed in between, the job id is compared again before each greeting. Per-candidate failures
// become result entries, while an exception from the scan session leaves the function.
Json tick_recommend_sourcing_greet_legacy(int64_t owner_user_id, std::optional<int64_t> job_id,
                                          const std::string& job_title,
                                          const std::string& boss_job_id, int limit,
                                          DecisionFn decide, const SourcingEnv& env_in) {
  const SourcingEnv env = sourcing_detail::complete(env_in);
  const std::string tenant = context::current_tenant();
  Json result = runs_base(owner_user_id, job_id, job_title);
  if (core::trim(boss_job_id).empty()) {
    result["msg"] = "岗位缺 boss_part_time_job_id";
    return result;
  }
  const int kept_max = std::max(1, limit);
  const long long mult =
      std::max<long long>(1, sourcing_detail::env_int("ACTIVE_SOURCING_SCAN_MULTIPLIER", 3));
  // Scans for more new cards than it will greet, since the filter drops some. With the default
  // multiplier of 3, a limit of 2 gives 6 and is raised to the floor of 12; a limit of 10 gives
  // 30.
  const int target_new = static_cast<int>(std::max<long long>(kept_max * mult, 12));
  // Eight scrolls unless configured otherwise, and 15 at most however high the setting.
  const int max_scrolls = static_cast<int>(
      std::min<long long>(sourcing_detail::env_int("ACTIVE_SOURCING_SCAN_MAX_SCROLLS", 8), 15));

  std::vector<RecommendCard> cards;
  std::optional<std::string> scanned_jobid;
  bool mismatch = false;
  rec::ScrollResult scroll;
  rec::with_recommend_page_for_owner(
      owner_user_id, boss_job_id,
      [&](const browser::cdp::Page& page) {
        scanned_jobid = rec::current_scan_jobid(page);
        if (!runs_jobid_matches(scanned_jobid, boss_job_id)) {
          // Returning leaves only the callback, so the flag carries the mismatch out to the
          // function, which then stops before any card is judged or stored.
          mismatch = true;
          return;
        }
        scroll =
            rec::scroll_recommend_to_accumulate(page, target_new, max_scrolls, 2, env.feed.feed);
        // Read after the scrolling, so the scan sees the cards that it loaded.
        cards = rec::scan_recommend_cards(page);
      },
      env.feed);
  if (mismatch) {
    result["scanned_jobid"] = scanned_jobid ? Json(*scanned_jobid) : Json();
    result["expected_jobid"] = boss_job_id;
    result["msg"] = "推荐页岗位与系统岗位不一致，已停止真发";
    return result;
  }
  std::optional<std::string> scan_degraded;
  // Both conditions are needed: 7 new cards of 12 is degraded only if the feed also ran out.
  // Stopping short for another reason, such as the scroll limit, is not reported here.
  if (scroll.exhausted && scroll.new_cards < target_new)
    scan_degraded = "feed 已到底，本轮新人不足(new=" + std::to_string(scroll.new_cards) +
                    "/target=" + std::to_string(target_new) + ")";
  result["scanned_jobid"] = scanned_jobid ? Json(*scanned_jobid) : Json();
  result["scan_new"] = scroll.new_cards;
  // An empty page is a successful run, not a failure; it is degraded only when the scan above fell
  // short.
  if (cards.empty()) {
    result["ok"] = true;
    result["status"] = scan_degraded ? "degraded" : "complete";
    if (scan_degraded) result["degrade_reason"] = *scan_degraded;
    result["scanned"] = 0;
    result["sent"] = 0;
    result["results"] = Json::array();
    result["msg"] = "推荐页无候选人";
    return result;
  }

  FilterResult f = filter_recommend_candidates(cards, job_title, decide, kept_max);
  Json upsert =
      upsert_recommend_candidates(runs_kept_cards(f), job_id, job_title, owner_user_id, tenant);
  Json results = Json::array();
  bool quota_hit = false;
  for (size_t i = 0; i < f.kept.size(); ++i) {
    const auto& k = f.kept[i];
    Json r;
    try {
      rec::with_recommend_page_for_owner(
          owner_user_id, boss_job_id,
          [&](const browser::cdp::Page& page) {
            // Each session checks the job again, because a match during the scan says nothing
            // about the page now. On a mismatch this candidate is skipped and the loop tries the
            // next one.
            if (!runs_jobid_matches(rec::current_scan_jobid(page), boss_job_id)) {
              r = Json{{"ok", false},
                       {"status", "failed"},
                       {"data_id", data_id_for(k.card) ? Json(*data_id_for(k.card)) : Json()},
                       {"name", k.card.name},
                       {"msg", "重进锁后岗位不一致，跳过该候选人（不错岗真发）"}};
              return;
            }
            r = greet_recommend_candidate(page, k.card, owner_user_id, tenant, env);
          },
          env.feed);
    } catch (const std::exception& e) {
      runs_log()->warn("[active_sourcing] tick greet {} 重进锁失败(跳过): {}", k.card.name,
                       e.what());
      // Covers any exception of the session, including one thrown by the greeting itself, not just
      // a failure to get the page.
      r = Json{{"ok", false},
               {"status", "acquire_failed"},
               {"data_id", data_id_for(k.card) ? Json(*data_id_for(k.card)) : Json()},
               {"name", k.card.name},
               {"msg", e.what()}};
    }
    r["match_reason"] = k.reason;
    runs_log_greet(i + 1, f.kept.size(), k.card, r);
    results.push_back(r);
    // The refused attempt is already in results when the loop stops; the remaining count further
    // down relies on that.
    if (json_str(r, "status") == "quota_exceeded") {
      quota_hit = true;
      break;
    }
  }

  int sent = 0, not_found = 0;
  std::map<std::string, int> by_status;
  for (const auto& r : results) {
    const std::string s = json_str(r, "status");
    ++by_status[s];
    if (s == "sent") ++sent;
    // Both statuses mean that the card was not reached this time. A job mismatch has status
    // "failed" and is not counted here.
    if (s == "not_found" || s == "acquire_failed") ++not_found;
  }
  result["ok"] = true;
  // Compared with the attempts made, not with the kept cards. If nothing was kept, 0 equals 0 and
  // the run is complete.
  result["status"] = sent == static_cast<int>(results.size()) ? "complete" : "partial";
  result["scanned"] = cards.size();
  result["kept"] = f.kept.size();
  result["dropped"] = f.dropped.size();
  result["upsert"] = upsert;
  result["sent"] = sent;
  result["results"] = results;
  std::optional<std::string> not_found_reason;
  // A short scan outranks the other outcomes: it replaces complete or partial, and its reason is
  // not overwritten by the two cases below.
  if (scan_degraded) {
    result["status"] = "degraded";
    result["degrade_reason"] = *scan_degraded;
  } else if (result["status"] == "partial" && not_found > 0) {
    not_found_reason = std::to_string(not_found) + " 人卡片跨轮失效/首屏外未定位到，下轮重扫";
    result["degrade_reason"] = *not_found_reason;
  }
  // The flag is set even after a degraded scan; only the reason text gives way to the scan's.
  if (quota_hit) {
    result["quota_exhausted"] = true;
    if (!scan_degraded) {
      // The extra 1 puts the refused candidate back among those not contacted: with 5 kept and the
      // quota refused on the third attempt, 5 - 3 + 1 = 3 remain.
      const long long remaining =
          static_cast<long long>(f.kept.size()) - static_cast<long long>(results.size()) + 1;
      std::string reason = "日限额打满，剩余 " + std::to_string(remaining) + " 人本轮未外联";
      if (not_found_reason) reason += "；另 " + *not_found_reason;
      result["degrade_reason"] = reason;
    }
  }
  std::string counts;
  // std::map keeps the statuses in alphabetical order, giving for example "not_found=1 sent=4".
  for (const auto& [s, n] : by_status)
    counts += (counts.empty() ? "" : " ") + s + "=" + std::to_string(n);
  runs_log()->info("[active_sourcing] legacy tick 汇总 job={} scanned={} kept={} {}", job_title,
                   cards.size(), f.kept.size(), counts);
  return result;
}

// Holds one page session from the job check to the last greeting, including the verdicts, so a
// single id comparison covers the whole run. It reads the cards that are on the page without
// scrolling. An exception from a greeting is not caught here and ends the run without a result.
Json run_recommend_sourcing_greet(int64_t owner_user_id, std::optional<int64_t> job_id,
                                  const std::string& job_title, const std::string& boss_job_id,
                                  int limit, DecisionFn decide, const SourcingEnv& env_in) {
  const SourcingEnv env = sourcing_detail::complete(env_in);
  const std::string tenant = context::current_tenant();
  Json result = runs_base(owner_user_id, job_id, job_title);
  if (core::trim(boss_job_id).empty()) {
    result["msg"] = "岗位缺 boss_part_time_job_id";
    return result;
  }
  const int kept_max = std::max(1, limit);
  rec::with_recommend_page_for_owner(
      owner_user_id, boss_job_id,
      [&](const browser::cdp::Page& page) {
        auto scanned_jobid = rec::current_scan_jobid(page);
        // Recorded before the comparison, so a refused run reports the id found beside the
        // expected one.
        result["scanned_jobid"] = scanned_jobid ? Json(*scanned_jobid) : Json();
        if (!runs_jobid_matches(scanned_jobid, boss_job_id)) {
          result["expected_jobid"] = boss_job_id;
          result["msg"] = "推荐页岗位与系统岗位不一致，已停止真发";
          // Ends only the callback; result, captured by reference, still has its initial failed
          // status.
          return;
        }
        auto cards = rec::scan_recommend_cards(page);
        if (cards.empty()) {
          result["ok"] = true;
          result["status"] = "complete";
          result["scanned"] = 0;
          result["sent"] = 0;
          result["results"] = Json::array();
          result["msg"] = "推荐页无候选人";
          return;
        }
        FilterResult f = filter_recommend_candidates(cards, job_title, decide, kept_max);
        Json upsert = upsert_recommend_candidates(runs_kept_cards(f), job_id, job_title,
                                                  owner_user_id, tenant);
        Json results = Json::array();
        int sent = 0;
        for (size_t i = 0; i < f.kept.size(); ++i) {
          Json r = greet_recommend_candidate(page, f.kept[i].card, owner_user_id, tenant, env);
          r["match_reason"] = f.kept[i].reason;
          runs_log_greet(i + 1, f.kept.size(), f.kept[i].card, r);
          if (json_str(r, "status") == "sent") ++sent;
          results.push_back(r);
        }
        result["ok"] = true;
        // Zero kept cards also count as complete, as 0 sent equals 0 results.
        result["status"] = sent == static_cast<int>(results.size()) ? "complete" : "partial";
        result["scanned"] = cards.size();
        result["kept"] = f.kept.size();
        result["dropped"] = f.dropped.size();
        result["upsert"] = upsert;
        result["sent"] = sent;
        result["results"] = results;
      },
      env.feed);
  return result;
}

// Scans through its own entry point and then lets plan_recommend_outreach do the rest. The page's
// job id is reported back but not compared with boss_job_id, so the caller has to look at
// scanned_jobid to see which job the cards came from.
Json run_recommend_sourcing_dryrun(int64_t owner_user_id, std::optional<int64_t> job_id,
                                   const std::string& job_title,
                                   const std::optional<std::string>& boss_job_id, int limit,
                                   DecisionFn decide, OpenerFn opener, const SourcingEnv& env_in) {
  const SourcingEnv env = sourcing_detail::complete(env_in);
  rec::OwnerFeedOptions feed = env.feed;
  Json scan = rec::scan_recommend_for_owner(owner_user_id, boss_job_id, feed);
  // A failed scan keeps the plan as an empty array, so callers can read the same keys and take the
  // reason from msg.
  if (!json_bool(scan, "ok"))
    return Json{{"ok", false},
                {"scanned", 0},
                {"plan", Json::array()},
                {"msg", scan.value("msg", Json(""))}};
  std::vector<RecommendCard> cards;
  for (const auto& c : scan.value("cards", Json::array()))
    cards.push_back(RecommendCard::from_json(c));
  const Json jobid = scan.value("jobid", Json());
  if (cards.empty())
    return Json{{"ok", true},
                {"scanned", 0},
                {"plan", Json::array()},
                {"scanned_jobid", jobid},
                {"msg", "推荐页无候选人(未选岗位 / feed 空)，选岗后再试"}};
  Json out = {{"ok", true}, {"scanned", cards.size()}, {"scanned_jobid", jobid}};
  // A missing id is a warning here and not a stop, because nothing is sent; the openers are
  // written from job_title either way. The status key is set only in this case, so its absence
  // means an ordinary result.
  if (!jobid.is_string() || jobid.get<std::string>().empty()) {
    std::string reason = "未能确认推荐页当前选中岗位(jobid 缺失)，话术按入参 job_title='" +
                         job_title + "' 生成，可能与页面实际岗位不符";
    runs_log()->warn("[active_sourcing] {}", reason);
    out["status"] = "degraded";
    out["degrade_reason"] = reason;
  }
  // Raises a limit of 0 or less to 1, as the sending runs do. No tenant is passed, so the plan
  // takes the current one from the context.
  Json planned = plan_recommend_outreach(cards, job_id, job_title, owner_user_id, decide, opener,
                                         std::max(1, limit));
  out["plan"] = planned["plan"];
  out["dropped"] = planned["dropped"];
  out["upsert"] = planned["upsert"];
  return out;
}

}  // namespace korvana::site_pipeline
