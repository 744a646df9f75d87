/*
 * Turns stored job, FAQ and company records into one short prompt block. build_job_facts_block
 * reads the two profiles and hands their contents to job_facts_from_contents, which does no
 * reading of its own. There the whitelists pick and order the fact lines, the FAQ gives its own
 * lines, and the three sections are joined under a fixed head sentence. When the block is too
 * long, whole lines are dropped from the end, so the order of sections and whitelist entries also
 * decides what is lost first.
 */
#include "src/agent_service/job_facts.hpp"

#include <array>
#include <exception>
#include <utility>
#include <vector>

#include "src/agent_service/prompt_blocks.hpp"
#include "src/core/log.hpp"
#include "src/core/text.hpp"
#include "src/domains/hr/repository/knowledge.hpp"

namespace korvana::agent_service {

namespace {

std::shared_ptr<spdlog::logger> job_facts_log() {
  return core::logger("src.agent_service.job_facts");
}

// One object of a profile content and the fields that may be quoted from it, in output order. A
// field is looked up only inside its own group, so "work_time" under another key is ignored.
struct JobFactsGroup {
  const char* group;
  std::vector<std::pair<const char*, const char*>> fields;  // (field, label)
};

// Keys outside this table do not reach the prompt, so a new profile field stays out until it is
// listed here. The table is built on the first call and shared afterwards.
const std::vector<JobFactsGroup>& job_facts_job_whitelist() {
  static const std::vector<JobFactsGroup> groups = {
      {"salary",
       {{"salary_range", "薪资范围"},
        {"base_salary", "底薪"},
        {"commission", "提成"},
        {"salary_months", "薪资月数"},
        {"probation", "试用期"}}},
      {"role",
       {{"summary", "职位概述"},
        {"responsibilities", "工作职责"},
        {"requirements", "任职要求"},
        {"nice_to_have", "加分项"}}},
      {"work",
       {{"location", "工作地点"},
        {"work_time", "工作时间"},
        {"travel", "出差"},
        {"remote", "远程"}}},
      {"team",
       {{"report_to", "汇报对象"},
        {"team_size", "团队规模"},
        {"support_roles", "支持岗位"},
        {"promotion_path", "晋升路径"}}},
  };
  return groups;
}

const std::vector<JobFactsGroup>& job_facts_company_whitelist() {
  static const std::vector<JobFactsGroup> groups = {
      {"business", {{"summary", "公司简介"}, {"selling_points", "亮点"}}},
      {"workplace",
       {{"city", "城市"},
        {"address", "地址"},
        {"work_time", "工作时间"},
        {"rest_policy", "休息制度"},
        {"overtime_policy", "加班制度"}}},
      {"benefits",
       {{"social_insurance", "社保"},
        {"housing_fund", "公积金"},
        {"annual_leave", "年假"},
        {"bonus", "奖金"}}},
      {"interview",
       {{"process", "面试流程"},
        {"result_timeline", "结果反馈时间"},
        {"has_written_test", "是否笔试"}}},
  };
  return groups;
}

// Matched by index with `sections` in job_facts_from_contents, so a change of order must be made
// in both places.
constexpr std::array<const char*, 3> kJobFactsSectionHeaders = {
    "【岗位事实】", "【HR预置问答(FAQ)】", "【公司事实】"};

// False and 0 are not empty, so a "no" to a yes/no field survives pruning. A string of blanks is
// not empty either; it drops out later, when its collapsed text has no characters left.
bool job_facts_empty(const Json& v) {
  return v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty()) ||
         ((v.is_array() || v.is_object()) && v.empty());
}

// The value with empty members removed at every depth.
Json job_facts_prune(const Json& v) {
  if (v.is_object()) {
    Json out = Json::object();
    for (const auto& [key, item] : v.items()) {
      Json pruned = job_facts_prune(item);
      // The test runs on the pruned item, so emptiness travels upwards: in {"a": {"b": ""}} the
      // inner object becomes {}, then "a" is left out as well.
      if (!job_facts_empty(pruned)) out[key] = std::move(pruned);
    }
    return out;
  }
  if (v.is_array()) {
    Json out = Json::array();
    for (const Json& item : v) {
      Json pruned = job_facts_prune(item);
      if (!job_facts_empty(pruned)) out.push_back(std::move(pruned));
    }
    return out;
  }
  return v;
}

// Runs of white space collapsed to one blank, trimmed.
std::string job_facts_collapse(std::string_view text) {
  std::string out;
  // A blank is held back until the next visible character, which trims both ends: "  a \n b "
  // gives "a b". Working on bytes is sound for UTF-8, whose multi-byte characters contain no ASCII
  // bytes.
  bool blank = false;
  for (char ch : text) {
    if (ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\f' || ch == '\v') {
      blank = true;
      continue;
    }
    if (blank && !out.empty()) out += ' ';
    blank = false;
    out += ch;
  }
  return out;
}

std::string job_facts_value_text(const Json& value) {
  if (value.is_array()) {
    std::vector<std::string> items;
    for (const Json& item : value) {
      // Items are trimmed one by one so that a blank item leaves no doubled separator in the
      // joined text.
      std::string text(core::trim(prompt_value(item)));
      if (!text.empty()) items.push_back(std::move(text));
    }
    return core::join(items, "、");
  }
  return prompt_value(value);
}

void job_facts_lines(const Json& content, const std::vector<JobFactsGroup>& whitelist,
                     std::vector<std::string>& lines) {
  // Pruning comes first so that a null field is skipped; prompt_value would print it as "None".
  // Content that is not an object, such as the null left by a failed read, adds no lines.
  const Json pruned = job_facts_prune(content);
  if (!pruned.is_object()) return;
  for (const JobFactsGroup& group : whitelist) {
    auto it = pruned.find(group.group);
    if (it == pruned.end() || !it->is_object()) continue;
    for (const auto& [field, label] : group.fields) {
      auto f = it->find(field);
      if (f == it->end()) continue;
      // White space is collapsed before the cut, so the limit is not spent on runs of blanks. The
      // dash and the label come on top of the limit.
      std::string text =
          core::utf8_prefix(job_facts_collapse(job_facts_value_text(*f)), kJobFactsFieldMax);
      if (!text.empty()) lines.push_back(std::string("- ") + label + "：" + text);
    }
  }
}

std::string job_facts_item_text(const Json& item, const char* key, const char* short_key) {
  // The long key wins; the short one serves when the long one is absent, empty or only blanks.
  // {"question": " ", "q": "Hours?"} gives "Hours?". `item` must be an object.
  for (const char* k : {key, short_key}) {
    auto it = item.find(k);
    if (it == item.end() || job_facts_empty(*it)) continue;
    std::string text(core::trim(prompt_value(*it)));
    if (!text.empty()) return text;
  }
  return "";
}

std::vector<std::string> job_facts_faq_lines(const Json& faq_value) {
  Json faq = faq_value;
  // The FAQ may arrive as JSON text; text that does not parse counts as an empty list.
  if (faq.is_string()) faq = parse_json_or(faq.get<std::string>(), Json::array());
  std::vector<std::string> lines;
  if (!faq.is_array()) return lines;
  for (const Json& item : faq) {
    // Counts lines written, not items read: if 3 of 10 items have no question, the other 7 still
    // get a line each.
    if (lines.size() >= kJobFactsFaqMaxItems) break;
    std::string question;
    std::string answer;
    if (item.is_string()) {
      question = std::string(core::trim(item.get<std::string>()));
    } else if (item.is_object()) {
      question = job_facts_item_text(item, "question", "q");
      answer = job_facts_item_text(item, "answer", "a");
    }
    // An answer without a question is dropped, while a question without an answer is kept as a
    // plain line.
    if (question.empty()) continue;
    if (!answer.empty()) {
      lines.push_back("- 问：" + core::utf8_prefix(question, kJobFactsFaqQaMax) + " 答：" +
                      core::utf8_prefix(answer, kJobFactsFaqQaMax));
    } else {
      lines.push_back("- " + core::utf8_prefix(question, kJobFactsFaqQaMax));
    }
  }
  return lines;
}

// Fact and question lines begin with "- ", so they cannot be mistaken for a header.
bool job_facts_is_header(const std::string& unit) {
  for (const char* h : kJobFactsSectionHeaders) {
    if (unit == h) return true;
  }
  return false;
}

std::string job_facts_render(const std::vector<std::string>& units) {
  return std::string(kJobFactsHead) + "\n" + core::join(units, "\n");
}

}  // namespace

std::optional<std::string> job_facts_from_contents(const Json& job_content, const Json& faq,
                                                   const Json& company_content) {
  std::vector<std::string> job_lines;
  job_facts_lines(job_content, job_facts_job_whitelist(), job_lines);
  const std::vector<std::string> faq_lines = job_facts_faq_lines(faq);
  std::vector<std::string> company_lines;
  job_facts_lines(company_content, job_facts_company_whitelist(), company_lines);
  if (job_lines.empty() && faq_lines.empty() && company_lines.empty()) return std::nullopt;

  std::vector<std::string> units;
  const std::array<const std::vector<std::string>*, 3> sections = {&job_lines, &faq_lines,
                                                                   &company_lines};
  for (size_t i = 0; i < sections.size(); ++i) {
    if (sections[i]->empty()) continue;
    units.push_back(kJobFactsSectionHeaders[i]);
    units.insert(units.end(), sections[i]->begin(), sections[i]->end());
  }
  // The head sentence counts towards the limit, hence the full render on each round. At 950
  // characters with a last line of 60, dropping that line and its line break leaves 889, which
  // fits into 900. A header left without lines is then removed too.
  while (!units.empty() && core::utf8_length(job_facts_render(units)) > kJobFactsMaxLen) {
    units.pop_back();
  }
  while (!units.empty() && job_facts_is_header(units.back())) units.pop_back();
  if (units.empty()) return std::nullopt;
  return job_facts_render(units);
}

std::optional<std::string> build_job_facts_block(std::optional<int64_t> job_id,
                                                 std::string_view tenant_id) {
  namespace repo = domains::hr::repo;
  // Company facts are not given on their own: without a job id neither profile is read.
  if (!job_id) return std::nullopt;
  Json job_content;
  Json faq;
  Json company_content;
  // Each read has its own try, so when one fails the facts of the other still reach the block.
  try {
    if (auto supplement = repo::get_job_supplement_profile(*job_id, tenant_id, false)) {
      job_content = supplement->value("job_content_json", Json());
      faq = supplement->value("faq_json", Json());
    }
  } catch (const std::exception& e) {
    job_facts_log()->warn("[agent_runner] job supplement 读取失败 job_id={} err={}", *job_id,
                          e.what());
  }
  try {
    if (auto company = repo::get_default_company_recruiting_profile(tenant_id, false)) {
      company_content = company->value("content_json", Json());
    }
  } catch (const std::exception& e) {
    job_facts_log()->warn("[agent_runner] company profile 读取失败 err={}", e.what());
  }
  return job_facts_from_contents(job_content, faq, company_content);
}

}  // namespace korvana::agent_service
