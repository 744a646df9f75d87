/*
 * Matches a card's job title to an active job in stages, each one ending the search if it can. A
 * repository lookup comes first, then the pool of active jobs is narrowed to the preferred owner,
 * and only a title with no stored mapping goes to the model. The reply is reduced to a JSON
 * object, its job id is checked against the pool and its confidence against the threshold. Both
 * verdicts are written back as mappings, which is what keeps a later call for the same title from
 * asking again.
 */
#include "src/domains/hr/pipeline/title_matcher.hpp"

#include <optional>
#include <string_view>

#include "src/ai/llm_client.hpp"
#include "src/core/env.hpp"
#include "src/core/log.hpp"
#include "src/core/text.hpp"
#include "src/domains/hr/repository/jobs.hpp"
#include "src/domains/hr/repository/repo_common.hpp"

namespace korvana::domains::hr::pipeline {

namespace {

auto title_matcher_log() { return core::logger("hr.title_matcher"); }

constexpr std::string_view kTitleMatcherSystemPrompt =
    R"(你负责把招聘网站候选人卡片上的岗位名，与系统中的活跃岗位列表进行匹配。任务：判断候选人应聘的是系统中的哪一个岗位，并给出置信度。
规则：
1. 只有语义明显等价时才算匹配，例如「AI全栈工程师」≈「ai开发工程师」≈「AI 工程师」。
2. 方向相近但职能不同，不算匹配，例如「海外仓客服」≠「跨境电商运营」，「AI 产品经理」≠「AI 工程师」。
3. 无法确定时输出低置信度（< 0.85），系统会拒绝使用，这是预期行为，不要硬套。
4. 只输出 JSON，不要任何解释。
输出格式：{"job_id": <int 或 null>, "confidence": <0-1 的小数>, "reason": "<一句话理由，中文>"})";

// Read at each call, so a changed setting applies to the next title. Text that does not parse as a
// number counts as 0.9.
double title_matcher_threshold() {
  return core::parse_double(core::trim(env::get_or("AI_TITLE_MATCH_THRESHOLD", "0.9")))
      .value_or(0.9);
}

// The first brace block of `reply` holding no other brace, read in one
// pass (the model's text may be long and hold any run of characters).
std::optional<std::string_view> title_matcher_flat_block(std::string_view reply) {
  // An opening brace followed by another opening brace is given up for the later one. For {"a":
  // {"b": 1}} the result is {"b": 1}, and text with no closed block gives nothing.
  size_t open = reply.find('{');
  while (open != std::string_view::npos) {
    const size_t next = reply.find_first_of("{}", open + 1);
    if (next == std::string_view::npos) return std::nullopt;
    if (reply[next] == '}') return reply.substr(open, next - open + 1);
    open = next;
  }
  return std::nullopt;
}

// The whole reply is tried first; the brace block only helps when prose or a code fence surrounds
// the JSON. Arrays, bare numbers and unreadable text all become an empty object, so the caller can
// look up keys without checking the type.
Json title_matcher_read_answer(const std::string& reply) {
  Json data = parse_json_or(reply, Json(Json::value_t::discarded));
  if (data.is_discarded()) {
    if (const auto block = title_matcher_flat_block(reply))
      data = parse_json_or(*block, Json(Json::value_t::discarded));
  }
  return data.is_object() ? data : Json::object();
}

std::string title_matcher_opt_id(const std::optional<int64_t>& id) {
  return id ? std::to_string(*id) : "None";
}

}  // namespace

std::string title_match_user_prompt(std::string_view boss_title, const std::vector<Json>& pool) {
  std::vector<std::string> lines = {"BOSS 候选人卡片上的岗位名：" + std::string(boss_title), "",
                                    "系统活跃岗位列表（id / title / 描述摘要）："};
  for (const auto& job : pool) {
    std::string desc(core::trim(json_str(job, "description")));
    // Line breaks would split a job over several lines of the list, which holds one job per line.
    desc = core::replace_all(desc, "\n", " ");
    // Length is counted in characters, not bytes, so Chinese text is not cut inside a character. A
    // description of 121 characters becomes its first 120 plus the ellipsis.
    if (core::utf8_length(desc) > 120) desc = core::utf8_prefix(desc, 120) + "…";
    lines.push_back("- id=" + std::to_string(json_int(job, "id")) +
                    " | title=" + json_str(job, "title") + " | desc=" + desc);
  }
  lines.push_back("");
  lines.push_back("请判断并输出 JSON。");
  return core::join(lines, "\n");
}

std::optional<Json> resolve_job_by_title(std::string_view boss_title,
                                         std::optional<int64_t> prefer_owner_user_id) {
  if (boss_title.empty()) return std::nullopt;
  if (auto hit = repo::find_job_by_title(boss_title, {}, prefer_owner_user_id)) return hit;

  std::vector<Json> pool = repo::list_jobs({.only_active = true});
  if (prefer_owner_user_id) {
    std::erase_if(pool, [&](const Json& job) {
      return repo::as_int(job.value("owner_user_id", Json())) != prefer_owner_user_id;
    });
  }
  if (pool.empty()) return std::nullopt;
  // Any stored mapping stops here, whatever its confidence, because the title has already been
  // judged.
  if (repo::get_title_mapping(boss_title)) return std::nullopt;

  const std::string title(boss_title);
  std::string reply;
  try {
    ai::ChatOptions options;
    options.temperature = 0.1;
    options.max_tokens = 200;
    reply = ai::chat(Json::array({Json{{"role", "system"}, {"content", kTitleMatcherSystemPrompt}},
                                  Json{{"role", "user"},
                                       {"content", title_match_user_prompt(title, pool)}}}),
                     options);
  } catch (const std::exception& e) {
    title_matcher_log()->warn("[岗位AI匹配] LLM 调用失败 title={} err={}", dump_python(title),
                              e.what());
    // Nothing is stored on this path, so the next call for the title asks the model again.
    return std::nullopt;
  }

  const Json answer = title_matcher_read_answer(reply);
  std::optional<int64_t> job_id;
  if (answer.contains("job_id") && answer["job_id"].is_number_integer()) {
    // Only an id from the pool sent to the model is accepted. An invented id leaves job_id empty
    // and the answer is stored as unsure.
    const int64_t candidate = answer["job_id"].get<int64_t>();
    for (const auto& job : pool)
      if (json_int(job, "id") == candidate) job_id = candidate;
  }
  double confidence = 0.0;
  if (answer.contains("confidence")) {
    // A number in quotes such as "0.95" is accepted too; anything else leaves 0.0.
    const Json& c = answer["confidence"];
    if (c.is_number()) confidence = c.get<double>();
    else if (c.is_string()) confidence = core::parse_double(core::trim(c.get<std::string>())).value_or(0.0);
  }
  const std::string reason =
      core::utf8_prefix(answer.contains("reason") ? repo::as_text(answer["reason"]) : "", 500);

  const double threshold = title_matcher_threshold();
  // With the default threshold, 0.92 is stored as "ai" and returns the job, while 0.87 goes to the
  // unsure branch even when the id is valid.
  if (job_id && confidence >= threshold) {
    repo::upsert_title_mapping(title, job_id, confidence, "ai", reason);
    title_matcher_log()->warn("[岗位AI匹配] {} → job_id={} (conf={:.2f}) {}", dump_python(title),
                              *job_id, confidence, reason);
    return repo::get_job(*job_id);
  }
  repo::upsert_title_mapping(title, job_id, confidence, "ai_unsure", reason);
  title_matcher_log()->warn(
      "[岗位AI匹配·低置信·跳过] {} → job_id={} (conf={:.2f}) 阈值={:.2f} reason={}",
      dump_python(title), title_matcher_opt_id(job_id), confidence, threshold, reason);
  return std::nullopt;
}

}  // namespace korvana::domains::hr::pipeline
