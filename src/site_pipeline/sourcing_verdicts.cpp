/*
 * Judges recommended candidates and remembers the answers, so that a card is asked about once per
 * judging basis until its verdict expires. build_job_context and verdict_fingerprint come first:
 * their results fill the SourcingJudgeState that judge_one and select_pick read, and both must see
 * the same fingerprint or stored verdicts are never found. select_pick reads the stored verdicts,
 * returns one card to greet and collects the cards that have none; judge_one turns such a card
 * into a stored verdict, which a later select_pick can use. masked_identity_blocked is called by
 * neither, so a caller has to run it itself.
 */
#include "src/site_pipeline/sourcing_verdicts.hpp"

#include <algorithm>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include "src/ai/llm_client.hpp"
#include "src/context/tenant.hpp"
#include "src/core/clock.hpp"
#include "src/core/digest.hpp"
#include "src/core/env.hpp"
#include "src/core/log.hpp"
#include "src/core/text.hpp"
#include "src/core/truthy.hpp"
#include "src/domains/hr/pipeline/llm_task_common.hpp"
#include "src/domains/hr/repository/candidates.hpp"
#include "src/domains/hr/repository/interactions.hpp"
#include "src/domains/hr/repository/jobs.hpp"

namespace korvana::site_pipeline {

namespace {

auto verdicts_log() { return core::logger("src.site_pipeline.sourcing_verdicts"); }

namespace hrp = domains::hr::pipeline;
namespace repo = domains::hr::repo;

// Rules 2 and 3 name the label 「经验要求」, which build_job_context writes in front of the job's
// experience; the two wordings have to change together. The fingerprint hashes kJudgePromptVersion
// and not this text, so an edit here leaves older verdicts in use unless the version changes too.
constexpr std::string_view kVerdictsJudgeSystem =
    "你是招聘方的助理，判断招聘网站推荐来的这位候选人是否值得我方主动打招呼。"
    "标准：方向对口，并且经验与岗位要求相匹配。\n"
    "1. 方向硬冲突（岗位所在领域与候选人的领域不相关，例如跨境电商岗位对国内电商平台运营、"
    "直播运营或外卖运营）：不打招呼。\n"
    "2. 方向对口，但经验明显低于岗位要求（岗位要资深或 3-5 年，候选人是应届生、没有相关经验或"
    "只想从基层做起）：不打招呼。\n"
    "3. 初级、助理或不限经验的岗位，经验少不是拒绝理由，方向对口即可打招呼。\n"
    "4. 方向对口且经验够：打招呼。\n"
    "第 2、3 条按岗位名称和岗位信息里的「经验要求」判断。只输出 JSON。";

constexpr std::string_view kVerdictsMaskedSystem =
    "判断招聘网站推荐的这位化名候选人（名字显示为「X先生/X女士/X小姐」）是否与我方历史接触记录中的"
    "某一人是同一个人。比对工作时段、公司、学校和年龄的先后顺序；只有高度确定时才算同一人，"
    "信息不足或不确定一律判为不同的人。只输出 JSON。";

// Tries the whole reply first, then the span that brace_span finds, which rescues JSON wrapped in
// prose. If both fail, the error carries the message of the first attempt.
Json verdicts_parse_answer(const std::string& raw) {
  std::string_view text = core::trim(raw);
  try {
    return Json::parse(text);
  } catch (const std::exception& whole) {
    if (auto span = hrp::brace_span(text)) {
      try {
        return Json::parse(*span);
      } catch (const std::exception&) {
      }
    }
    throw std::runtime_error(std::string("LLM 输出非法 JSON: ") + whole.what());
  }
}

// Keys sorted at every level, as the fingerprint's JSON text wants them.
Json verdicts_sorted(const Json& v) {
  if (v.is_object()) {
    std::vector<std::string> keys;
    for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
    std::sort(keys.begin(), keys.end());
    Json out = Json::object();
    for (const auto& k : keys) out[k] = verdicts_sorted(v.at(k));
    return out;
  }
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& e : v) out.push_back(verdicts_sorted(e));
    return out;
  }
  return v;
}

// A blank or unparsable setting gives 7. A parsed number is used as it stands, fractions included:
// 0.5 means twelve hours.
double verdicts_ttl_days() {
  std::string raw(core::trim(env::get_or("ACTIVE_SOURCING_VERDICT_TTL_DAYS", "")));
  if (raw.empty()) return 7;
  auto v = core::parse_double(raw);
  return v ? *v : 7;
}

// The evidence text is blanked for a null value, so that no source is cited for a field the card
// lacks.
Json verdicts_attr(const Json& value, std::string evidence_when_present) {
  return Json{{"value", value},
              {"evidence", value.is_null() ? std::string() : std::move(evidence_when_present)},
              {"confidence", "high"},
              {"source", "structured"}};
}

// Runs the decision function with a deadline: on expiry the call's token
// is cancelled and the call is left to finish on its own thread.
MatchVerdict verdicts_decide_with_deadline(const DecisionFn& fn, const RecommendCard& card,
                                           const std::string& title, const std::string& ctx,
                                           double seconds) {
  // The token and promise are shared, and the lambda copies its other inputs, because the thread
  // may outlive this call and must not touch the caller's references.
  auto token = std::make_shared<core::CancelToken>();
  auto promise = std::make_shared<std::promise<MatchVerdict>>();
  auto future = promise->get_future();
  // Detached so that expiry can return at once; a future from std::async would wait for the call
  // in its destructor.
  std::thread(context::carry([fn, card, title, ctx, token, promise] {
    try {
      promise->set_value(fn(card, title, ctx, *token));
    } catch (...) {
      // An exception leaving the thread function would end the process. Stored in the promise, it
      // is rethrown to the caller by future.get().
      promise->set_exception(std::current_exception());
    }
  })).detach();
  auto wait = std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
  if (future.wait_for(wait) != std::future_status::ready) {
    // Cancelling only signals: a decision function that ignores its token runs on, and its late
    // result lands in a promise nobody reads.
    token->cancel();
    throw core::DeadlineExceeded("判定超时");
  }
  return future.get();
}

}  // namespace

std::optional<std::string> data_id_for(const RecommendCard& card) {
  auto id = core::trim(card.boss_id);
  if (id.empty()) return std::nullopt;
  return "geek:" + std::string(id);
}

// Empty fields vanish together with their label and separator: a card with only the name 张三 and
// the expectation 运营 gives "姓名:张三 / 期望:运营".
std::string card_to_candidate_info(const RecommendCard& card) {
  std::vector<std::string> parts;
  auto add = [&parts](std::string_view label, const std::string& value) {
    if (!value.empty()) parts.push_back(std::string(label) + value);
  };
  add("姓名:", card.name);
  add("", card.base_info);
  add("期望:", card.expect);
  add("期望薪资:", card.salary);
  add("优势:", card.advantage);
  add("经历:", card.work_exps);
  add("院校:", card.edu_exps);
  if (!card.tags.empty()) add("技能:", core::join(card.tags, "、"));
  return core::join(parts, " / ");
}

std::string build_job_context(std::optional<int64_t> job_id, std::string_view job_title,
                              std::string_view tenant_id, const std::optional<Json>& job_record) {
  std::optional<Json> job = job_record;
  // The repository is asked only when no record was handed in, which spares a second read for
  // callers that already hold the job.
  if (!job && job_id) job = repo::get_job(*job_id, tenant_id);
  if (!job || !job->is_object()) return std::string(job_title);
  std::vector<std::string> parts;
  std::string title = json_str(*job, "title");
  parts.push_back(title.empty() ? std::string(job_title) : title);
  std::string experience(core::trim(json_str(*job, "experience")));
  if (!experience.empty()) parts.push_back("经验要求：" + experience);
  const Json profile = job->value("target_candidate_profile", Json());
  // A text profile goes in verbatim, any other non-empty value as JSON. Null and empty ones add no
  // line.
  if (profile.is_string() && !profile.get<std::string>().empty())
    parts.push_back("目标候选人画像：" + profile.get<std::string>());
  else if (!profile.is_null() && !profile.is_string() && !profile.empty())
    parts.push_back("目标候选人画像：" + dump_stored(profile));
  std::string desc(core::trim(json_str(*job, "description")));
  if (!desc.empty()) {
    // Counted in characters, not bytes, so Chinese text is not cut inside a character. A text of
    // exactly 400 stays whole. Edits beyond the 400th character leave the context, and so the
    // fingerprint, unchanged.
    if (core::utf8_length(desc) > 400) desc = core::utf8_prefix(desc, 400) + "…";
    parts.push_back("招聘文案：" + desc);
  }
  std::vector<std::string> kept;
  // Only the title can be empty here, when both the record and the argument lack one; the other
  // pieces were checked before being added.
  for (auto& p : parts)
    if (!p.empty()) kept.push_back(std::move(p));
  return core::join(kept, "\n");
}

// Any change to the job context, the thresholds or the version yields a new key, so older verdicts
// simply stop matching and need no deletion. Null and {} thresholds give the same key.
std::string verdict_fingerprint(std::string_view job_context, const Json& special_dimensions) {
  Json dims = special_dimensions.is_null() ? Json::object() : special_dimensions;
  std::string text = std::string(kJudgePromptVersion) + std::string(job_context) +
                     dump_stored(verdicts_sorted(dims));
  return core::sha256_hex(text).substr(0, 16);
}

// City and work periods are present with a null value and their own explanation, so the filter
// receives the attribute names but nothing to compare.
Json geek_card_to_attrs(const RecommendCard& card) {
  const std::string ev = "geek/list 结构化字段";
  return Json{
      {"age", verdicts_attr(card.geek_age, ev)},
      {"education_level", verdicts_attr(card.geek_degree, ev)},
      {"is_fresh_grad", verdicts_attr(card.geek_fresh_graduate, ev)},
      {"expected_city",
       {{"value", nullptr},
        {"evidence", "推荐卡片的城市字段不参与判定"},
        {"confidence", "low"},
        {"source", "structured"}}},
      {"work_periods",
       {{"value", nullptr},
        {"evidence", "推荐卡片不提供精确工作时段"},
        {"confidence", "low"},
        {"source", "structured"}}},
  };
}

hrp::RejectDecision hard_filter_recommend_card(const RecommendCard& card,
                                               const Json& special_dimensions) {
  if (special_dimensions.is_null() || special_dimensions.empty()) return {};
  return hrp::evaluate_hard_filter(geek_card_to_attrs(card), special_dimensions);
}

Json normalize_verdict_slots(const Json& stored) {
  if (!stored.is_object()) return Json::object();
  // The key "fingerprint" tells the old single verdict from a slot map, whose keys are the hashes
  // themselves. {"fingerprint":"ab12","keep":true} becomes {"ab12":{…}}, and the next
  // write_verdict stores it in the new shape.
  if (stored.contains("fingerprint")) {
    const Json& fp = stored["fingerprint"];
    if (!fp.is_string() || fp.get<std::string>().empty()) return Json::object();
    return Json{{fp.get<std::string>(), stored}};
  }
  return stored;
}

// Every doubtful case (no row, no slot, a missing or unreadable time) counts as a miss, which
// leads to a fresh judgement instead of a guess.
std::optional<Json> read_cached_verdict(std::string_view data_id, std::string_view tenant_id,
                                        std::string_view fingerprint,
                                        std::optional<double> ttl_days) {
  const double ttl = ttl_days ? *ttl_days : verdicts_ttl_days();
  auto stored = repo::get_sourcing_verdict(data_id, tenant_id);
  if (!stored) return std::nullopt;
  Json slots = normalize_verdict_slots(*stored);
  auto it = slots.find(std::string(fingerprint));
  if (it == slots.end() || !it->is_object()) return std::nullopt;
  const Json judged = it->value("judged_at", Json());
  if (!judged.is_string()) return std::nullopt;
  auto at = core::parse_timestamp(judged.get<std::string>());
  if (!at) return std::nullopt;
  const auto age = core::now_utc() - *at;
  // Days become microseconds: 7 gives 604,800,000,000. A verdict exactly at the limit still
  // counts, and one dated in the future has a negative age and counts as fresh.
  const auto limit = std::chrono::microseconds(static_cast<long long>(ttl * 86400.0 * 1e6));
  if (age > limit) return std::nullopt;
  return *it;
}

void write_verdict(std::string_view data_id, bool keep, std::string_view reason,
                   std::optional<int64_t> job_id, std::string_view fingerprint,
                   std::string_view tenant_id) {
  Json verdict = {{"keep", keep},
                  {"reason", reason},
                  {"judged_at", core::to_iso(core::now_utc())},
                  {"job_id", job_id ? Json(*job_id) : Json()},
                  {"fingerprint", fingerprint}};
  // The column holds all slots in one JSON text, so the stored ones are read and merged first;
  // writing the new verdict alone would lose those of other judging bases.
  auto stored = repo::get_sourcing_verdict(data_id, tenant_id);
  Json slots = normalize_verdict_slots(stored ? *stored : Json());
  slots.erase(std::string(fingerprint));
  slots[std::string(fingerprint)] = verdict;
  // Times are compared as text, which gives the right order as long as all of them have the one
  // format that to_iso writes here. With four slots stored, a new fingerprint makes five and the
  // loop removes one; replacing an existing fingerprint removes none.
  while (slots.size() > kMaxVerdictSlots) {
    auto oldest = slots.begin();
    std::string oldest_at = json_str(*oldest, "judged_at");
    for (auto it = slots.begin(); it != slots.end(); ++it) {
      std::string at = json_str(*it, "judged_at");
      if (at < oldest_at) {
        oldest = it;
        oldest_at = at;
      }
    }
    slots.erase(oldest.key());
  }
  repo::update_interaction(data_id, {{"sourcing_verdict_json", dump_stored(slots)}}, tenant_id);
}

MatchVerdict judge_active_match(const RecommendCard& card, const std::string& job_title,
                                const std::string& job_context, const core::CancelToken& cancel) {
  std::string user = "岗位：" + (job_context.empty() ? job_title : job_context) + "\n候选人：" +
                     card_to_candidate_info(card) +
                     "\n请只输出 JSON：{\"keep\": true 或 false, \"reason\": \"一句话理由\"}";
  ai::ChatOptions o;
  o.temperature = 0.2;
  o.max_tokens = 120;
  o.json_mode = true;
  // Passes on the token that verdicts_decide_with_deadline cancels on expiry, so the chat call can
  // learn that nobody is waiting.
  o.cancel = cancel;
  const std::string raw =
      ai::chat(hrp::system_user_messages(std::string(kVerdictsJudgeSystem), user), o);
  Json answer = verdicts_parse_answer(raw);
  MatchVerdict v;
  // Valid JSON that is not an object does not throw: keep is then decided from null and the reason
  // stays empty. Only unparsable text throws, which judge_one treats as undecided.
  v.keep = core::yes_answer(answer.is_object() ? answer.value("keep", Json()) : Json());
  v.reason = answer.is_object() ? json_str(answer, "reason") : std::string();
  return v;
}

bool masked_identity_blocked(const RecommendCard& card, std::string_view tenant_id) {
  const std::string name(core::trim(card.name));
  // Unmasked names leave here, before the database query and the LLM call.
  if (!repo::is_masked_name(name)) return false;
  // The first character serves as the surname: 张先生 looks up the records under 张.
  const std::string surname = core::utf8_prefix(name, 1);
  std::vector<repo::EngagedRecord> records;
  try {
    records = repo::engaged_records_by_surname(surname, tenant_id);
  } catch (const std::exception& e) {
    verdicts_log()->warn("[active_sourcing] 化名指纹比对：接触史查询失败(放行): {}", e.what());
    return false;
  }
  if (records.empty()) return false;
  std::string user = "推荐候选人：" + card_to_candidate_info(card) + "\n历史接触记录(同姓氏，共 " +
                     std::to_string(records.size()) + " 条)：\n";
  for (size_t i = 0; i < records.size(); ++i) {
    const auto& r = records[i];
    std::string text = "姓名:" + r.name + " / " + r.base_info.value_or("") +
                       " / 经历:" + r.work_items.value_or("");
    // Each record is cut to 300 characters so that a long work history cannot dominate the prompt;
    // the number of records is not limited.
    user += std::to_string(i + 1) + ". " + core::utf8_prefix(text, 300) + "\n";
  }
  user +=
      "请只输出 JSON：{\"same_person\": true 或 false, \"matched_name\": \"命中记录的姓名或空串\"}";
  std::string raw;
  try {
    ai::ChatOptions o;
    o.temperature = 0.1;
    o.max_tokens = 200;
    o.json_mode = true;
    o.timeout = 30;
    raw = ai::chat(hrp::system_user_messages(std::string(kVerdictsMaskedSystem), user), o);
  } catch (const std::exception& e) {
    verdicts_log()->warn("[active_sourcing] 化名指纹比对：LLM 调用异常/超时(放行): {}", e.what());
    return false;
  }
  Json answer;
  try {
    answer = verdicts_parse_answer(raw);
  } catch (const std::exception& e) {
    verdicts_log()->warn("[active_sourcing] 化名指纹比对：LLM 输出解析失败(放行): {} raw={}",
                         e.what(), core::utf8_prefix(raw, 200));
    return false;
  }
  if (!answer.is_object() || !core::yes_answer(answer.value("same_person", Json()))) return false;
  verdicts_log()->info("[active_sourcing] 化名指纹比对命中：{} 判定与库内 {} 是同一人，拦截", name,
                       json_str(answer, "matched_name"));
  return true;
}

std::optional<bool> judge_one(const RecommendCard& card, SourcingJudgeState& state) {
  auto key = data_id_for(card);
  if (!key) return std::nullopt;
  auto hard = hard_filter_recommend_card(card, state.special_dimensions);
  if (hard.reject) {
    // A hard-filter rejection is stored like an LLM verdict, so select_pick no longer reports the
    // card as new while the verdict is fresh. It counts as judged but never as kept.
    write_verdict(*key, false, "硬门槛命中:" + dump_python(hard.to_json()["hit_rules"]),
                  state.job_id, state.fingerprint, state.tenant_id);
    ++state.judged;
    return false;
  }
  DecisionFn fn = state.decide
                      ? state.decide
                      : DecisionFn([](const RecommendCard& c, const std::string& t,
                                      const std::string& ctx, const core::CancelToken& tok) {
                          return judge_active_match(c, t, ctx, tok);
                        });
  MatchVerdict v;
  try {
    v = verdicts_decide_with_deadline(fn, card, state.job_title, state.job_context,
                                      state.deadline_seconds);
  } catch (const std::exception& e) {
    verdicts_log()->warn("[active_sourcing] L2 判定失败({}): {}", card.name, e.what());
    // Nothing is stored and no counter moves, so the card still has no verdict and select_pick
    // will offer it for judging again.
    return std::nullopt;
  }
  // Outside the try block: an exception from storing reaches the caller and is not taken for an
  // undecided judgement. The counters move only after the write has returned.
  write_verdict(*key, v.keep, v.reason, state.job_id, state.fingerprint, state.tenant_id);
  ++state.judged;
  if (v.keep) ++state.kept;
  return v.keep;
}

// The loop runs to the end even after a pick, because new_faces must cover the whole list. For A
// (no verdict), B (keep), C (no verdict), D (keep), with B passing the checks, it returns B and
// adds A and C.
std::optional<RecommendCard> select_pick(const std::vector<RecommendCard>& cards,
                                         const std::set<std::string>& tried_ids,
                                         std::vector<RecommendCard>& new_faces,
                                         const SourcingJudgeState& state) {
  std::optional<RecommendCard> pick;
  for (const auto& card : cards) {
    if (card.greeted || card.getcontact) continue;
    auto key = data_id_for(card);
    if (!key) continue;
    if (tried_ids.count(std::string(core::trim(card.boss_id)))) continue;
    auto verdict = read_cached_verdict(*key, state.tenant_id, state.fingerprint);
    if (!verdict) {
      bool listed = false;
      // The caller owns new_faces and may pass it again after a further scan, so the duplicate
      // check covers cards from earlier calls as well.
      for (const auto& f : new_faces) listed = listed || data_id_for(f) == key;
      if (!listed) new_faces.push_back(card);
      continue;
    }
    // Once a pick exists, later keep cards stop here and cost no further interaction or contact
    // queries.
    if (!json_bool(*verdict, "keep") || pick) continue;
    auto interaction = repo::get_interaction(*key, state.tenant_id);
    // The stored greeting time is checked as well as the card's own flag, since the scanned card
    // may not show a greeting already recorded.
    if (interaction && !interaction->value("greeted_at", Json()).is_null()) continue;
    bool engaged = false;
    try {
      engaged = repo::name_has_prior_engagement(card.name, state.tenant_id);
    } catch (const std::exception& e) {
      verdicts_log()->warn("[active_sourcing] 接触史反查失败(不拦，继续): {}", e.what());
    }
    if (engaged) continue;
    pick = card;
  }
  return pick;
}

}  // namespace korvana::site_pipeline
