/*
 * Answers the HR requests that have a model draft or judge job text, and stores nothing itself.
 * Each handler checks the body against a schema, refuses or degrades on missing input where it
 * needs some, then calls either a function from JobAuthoringDeps or the real task, and wraps the
 * result in JSON. Parsing a JD chains two model stages, fields first and a rubric built from them,
 * and the target profile in turn starts from such a rubric. The registration function at the end
 * gives each handler its own copy of the dependencies.
 */
#include "webapp/routers/jobs_ai_api.hpp"

#include <exception>

#include "src/ai/llm_client.hpp"
#include "src/auth/web_guard.hpp"
#include "src/core/log.hpp"
#include "src/core/text.hpp"
#include "src/domains/hr/evaluation/authoring.hpp"
#include "src/domains/hr/pipeline/jd_tasks.hpp"
#include "src/http/http.hpp"

namespace korvana::webapp {

namespace {

using http::Field;
using http::HttpException;
using http::Request;
using http::Response;
namespace jobs_ai_eval = domains::hr::evaluation;
namespace jobs_ai_pipe = domains::hr::pipeline;

// Shares its logger name with jobs_api.cpp, so warnings from both files appear under one name; the
// bracketed tag in each message tells them apart.
auto jobs_ai_log() { return core::logger("webapp.routers.jobs_api"); }

// Cap for one-line inputs such as title and city.
constexpr size_t kJobsAiShort = 255;
// Cap for pasted or generated text, which goes into a model prompt.
constexpr size_t kJobsAiLong = 50000;
// The model's own time limit, below the slow lane's request deadline.
constexpr double kJobsAiChatTimeout = 90.0;

// Absent, null and empty are all accepted here, so a handler that needs the value must test for it
// itself, as the title check of the salary route does.
Field jobs_ai_short(const char* name) {
  return Field::text(name).optional("").allow_null().max_len(kJobsAiShort);
}
Field jobs_ai_long(const char* name) {
  return Field::text(name).optional("").allow_null().max_len(kJobsAiLong);
}

// Copies the trimmed text into a new string, so the result does not depend on the lifetime of the
// body.
std::string jobs_ai_text(const Json& body, const char* key) {
  return std::string(core::trim(json_str(body, key)));
}

// Missing, null and non-integer values give nullopt. Zero comes back as a real 0, so a caller that
// treats 0 as "not given" has to test for it.
std::optional<long long> jobs_ai_int(const Json& body, const char* key) {
  const Json& v = body.value(key, Json());
  if (v.is_number_integer()) return v.get<long long>();
  return std::nullopt;
}

// Returned rather than thrown, so the throw stays visible in each handler's catch block. The text
// of the underlying error reaches the client.
HttpException jobs_ai_llm_failure(const std::exception& e) {
  return HttpException(500, std::string("DeepSeek 调用失败: ") + e.what());
}

// Fences (```json / ```) that open or close a line, with the white space
// after an opening fence and before a closing one.
std::string jobs_ai_strip_fences(std::string text) {
  // Traced on "```json\n{}\n```": the opening fence, the word json and the newline are skipped,
  // "{}\n" is copied, and the last fence, being at a line start, is dropped by the first branch
  // too. The newline before it stays in the result, which is why the caller trims again.
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    const bool line_start = i == 0 || text[i - 1] == '\n';
    // compare() with fewer than three characters left simply finds a difference, so the end of the
    // text needs no extra check.
    if (line_start && text.compare(i, 3, "```") == 0) {
      i += 3;
      // After the skip i may equal the size. compare() accepts that position and throws only
      // beyond it.
      if (text.compare(i, 4, "json") == 0) i += 4;
      while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
      continue;
    }
    // Takes a closing fence that follows content on the same line, as in "{}```". Backticks with
    // other text after them fail this test and are copied as content.
    if (text.compare(i, 3, "```") == 0 && (i + 3 == text.size() || text[i + 3] == '\n')) {
      while (!out.empty() && std::isspace(static_cast<unsigned char>(out.back()))) out.pop_back();
      i += 3;
      continue;
    }
    out += text[i++];
  }
  return out;
}

// Built once on first use and shared by later requests; initialisation of a local static is
// thread-safe.
const http::Schema& jobs_ai_expand_schema() {
  static const http::Schema schema = {jobs_ai_short("title"), jobs_ai_short("job_type"),
                                      jobs_ai_short("city"), jobs_ai_long("brief")};
  return schema;
}

Response jobs_ai_expand(Request& req, const JobAuthoringDeps& deps) {
  Json body = http::validated_body(req, jobs_ai_expand_schema());
  const std::string prompt =
      job_expand_prompt(jobs_ai_text(body, "title"), jobs_ai_text(body, "job_type"),
                        jobs_ai_text(body, "city"), jobs_ai_text(body, "brief"));
  // The chat call takes a list of messages, so the single user message is wrapped in an array.
  const Json messages = Json::array({{{"role", "user"}, {"content", prompt}}});
  std::string raw;
  try {
    // The injected function receives temperature and token limit only. The time limit below
    // applies to the real client alone.
    if (deps.chat) {
      raw = deps.chat(messages, 0.7, 1500);
    } else {
      ai::ChatOptions o;
      o.temperature = 0.7;
      o.max_tokens = 1500;
      o.timeout = kJobsAiChatTimeout;
      raw = ai::chat(messages, o);
    }
  } catch (const std::exception& e) {
    // Covers both branches above, so an injected function that throws is reported in the same way
    // as the real client.
    throw jobs_ai_llm_failure(e);
  }
  std::string text(core::trim(raw));
  // Fences are stripped only if the reply starts with one. A reply that starts with a brace is
  // left alone, so backticks inside its strings survive. Prose before a fence is not removed and
  // ends in the parse error below.
  if (text.rfind("```", 0) == 0) text = std::string(core::trim(jobs_ai_strip_fences(text)));
  Json parsed;
  try {
    // Accepts whatever valid JSON the model sent and passes it on unchanged; the keys the prompt
    // asks for are not checked here.
    parsed = Json::parse(text);
  } catch (const std::exception& e) {
    // Quotes the start of the raw reply, not the stripped text, so that fences or prose around the
    // JSON can be seen in the error.
    throw HttpException(500, std::string("AI 输出非 JSON: ") + e.what() + "\n原始: " +
                                 core::utf8_prefix(raw, 300));
  }
  return Response::json({{"ok", true}, {"result", parsed}});
}

// The trimmed text is used only for the emptiness test. The formatter gets raw_input as it was
// sent, with its own line breaks and outer white space.
Response jobs_ai_format_criteria(Request& req, const JobAuthoringDeps& deps) {
  static const http::Schema schema = {jobs_ai_long("raw_input"), jobs_ai_short("title"),
                                      jobs_ai_short("city")};
  Json body = http::validated_body(req, schema);
  const std::string raw = json_str(body, "raw_input");
  if (core::trim(raw).empty()) throw HttpException(400, "raw_input 为空，没有可格式化的内容");
  std::string out;
  try {
    out = deps.format_criteria
              ? deps.format_criteria(raw, json_str(body, "title"), json_str(body, "city"))
              : jobs_ai_pipe::format_eval_criteria(raw, json_str(body, "title"),
                                                   json_str(body, "city"));
  } catch (const std::exception& e) {
    throw jobs_ai_llm_failure(e);
  }
  return Response::json({{"ok", true}, {"eval_criteria", out}});
}

// All fields are optional here. The injected function gets the whole validated body plus the
// finished salary text, while the real task gets the fields one by one.
Response jobs_ai_eval_criteria(Request& req, const JobAuthoringDeps& deps) {
  static const http::Schema schema = {
      jobs_ai_short("title"),      jobs_ai_short("city"),
      jobs_ai_long("description"), Field::int32("salary_min").optional().allow_null(),
      Field::int32("salary_max").optional().allow_null(),
      jobs_ai_short("experience"), jobs_ai_short("education")};
  Json body = http::validated_body(req, schema);
  auto smin = jobs_ai_int(body, "salary_min");
  auto smax = jobs_ai_int(body, "salary_max");
  // Both bounds must be present and non-zero: 20 and 35 give "20-35K", while 20 alone, or 0 and
  // 35, give an empty string. The order of the two bounds is not checked.
  const std::string salary = smin && smax && *smin != 0 && *smax != 0
                                 ? std::to_string(*smin) + "-" + std::to_string(*smax) + "K"
                                 : "";
  std::string out;
  try {
    out = deps.eval_criteria
              ? deps.eval_criteria(body, salary)
              : jobs_ai_pipe::generate_eval_criteria(
                    json_str(body, "title"), json_str(body, "city"), json_str(body, "description"),
                    salary, json_str(body, "experience"), json_str(body, "education"));
  } catch (const std::exception& e) {
    throw jobs_ai_llm_failure(e);
  }
  return Response::json({{"ok", true}, {"eval_criteria", out}});
}

// Title is the one required input, and a title of blanks counts as missing. The injected function
// sees the body as validated, whereas the real task gets the trimmed title.
Response jobs_ai_suggest_salary(Request& req, const JobAuthoringDeps& deps) {
  static const http::Schema schema = {jobs_ai_short("title"),      jobs_ai_short("city"),
                                      jobs_ai_short("experience"), jobs_ai_short("education"),
                                      jobs_ai_long("description"), jobs_ai_short("job_type")};
  Json body = http::validated_body(req, schema);
  if (jobs_ai_text(body, "title").empty()) throw HttpException(400, "title 必填");
  Json out;
  try {
    if (deps.suggest_salary) {
      out = deps.suggest_salary(body);
    } else {
      jobs_ai_pipe::SalaryRequest r;
      r.title = jobs_ai_text(body, "title");
      r.city = json_str(body, "city");
      r.experience = json_str(body, "experience");
      r.education = json_str(body, "education");
      r.description = json_str(body, "description");
      // Assigned only when given, so that an empty string does not overwrite the request's own
      // initial job_type.
      if (!json_str(body, "job_type").empty()) r.job_type = json_str(body, "job_type");
      out = jobs_ai_pipe::suggest_salary_for_job(r).to_json();
    }
  } catch (const jobs_ai_pipe::SalaryValueError& e) {
    // Handlers are tried in order, so this narrower one has to stay ahead of the general one for
    // an unusable reply to be answered with 422 instead of 500.
    throw HttpException(422, std::string("AI 输出格式异常: ") + e.what());
  } catch (const std::exception& e) {
    throw jobs_ai_llm_failure(e);
  }
  // value() needs an object, so an injected function must return one. Keys missing from it become
  // null bounds and an empty reasoning.
  return Response::json({{"ok", true},
                         {"salary_min", out.value("salary_min", Json())},
                         {"salary_max", out.value("salary_max", Json())},
                         {"reasoning", out.value("reasoning", Json(""))}});
}

// The explicit GradeChatFn gives both arms of the conditional the same type. The rubric and the
// target profile both get their model call from here.
jobs_ai_eval::GradeChatFn jobs_ai_grader(const JobAuthoringDeps& deps) {
  return deps.grade_chat ? deps.grade_chat : jobs_ai_eval::GradeChatFn(jobs_ai_eval::grade_chat);
}

// Runs in two stages with different failure rules. If the parse fails the request fails with 500,
// since nothing useful is left; if the rubric fails the parsed fields are still returned, with a
// null rubric and empty weights.
Response jobs_ai_parse_jd(Request& req, const JobAuthoringDeps& deps) {
  static const http::Schema schema = {
      jobs_ai_long("raw_jd"),       jobs_ai_short("title"),
      jobs_ai_short("city"),        jobs_ai_short("experience"),
      jobs_ai_short("education"),   Field::int32("salary_min").optional().allow_null(),
      Field::int32("salary_max").optional().allow_null(),
      Field::list("keywords").optional(Json::array()).allow_null().max_len(200)};
  Json body = http::validated_body(req, schema);
  // Null becomes an empty list before the loop, and a parse_jd function given in deps then sees a
  // list as well.
  if (body["keywords"].is_null()) body["keywords"] = Json::array();
  std::vector<std::string> keywords;
  for (const Json& k : body["keywords"]) {
    // The schema checks that keywords is a list of limited size; the type of its elements is
    // checked here.
    if (!k.is_string()) {
      throw http::validation_error({"body", "keywords"}, "str type expected", "type_error.str");
    }
    keywords.push_back(k.get<std::string>());
  }
  const std::string raw = jobs_ai_text(body, "raw_jd");
  const std::string title = jobs_ai_text(body, "title");
  // City and salary do not count as enough input: a body with only those two is refused, while a
  // title, a pasted text, an experience, an education or one keyword is accepted.
  if (raw.empty() && title.empty() && jobs_ai_text(body, "experience").empty() &&
      jobs_ai_text(body, "education").empty() && keywords.empty()) {
    throw HttpException(400, "请至少填写岗位标题，或粘贴一段 JD 原文");
  }
  Json parsed;
  try {
    if (deps.parse_jd) {
      // Works on a copy, so only the injected function sees the trimmed raw_jd and body stays as
      // validated.
      Json request = body;
      request["raw_jd"] = raw;
      parsed = deps.parse_jd(request);
    } else {
      jobs_ai_pipe::JdParseRequest r;
      r.raw_jd = raw;
      r.title = json_str(body, "title");
      r.city = json_str(body, "city");
      r.experience = json_str(body, "experience");
      r.education = json_str(body, "education");
      r.salary_min = jobs_ai_int(body, "salary_min");
      r.salary_max = jobs_ai_int(body, "salary_max");
      r.keywords = keywords;
      parsed = jobs_ai_pipe::parse_job_from_text(r);
    }
  } catch (const std::exception& e) {
    throw HttpException(500, std::string("parse_job_from_text 失败: ") + e.what());
  }
  // A reply that is not an object is treated as an empty one. The lookups below then fall through
  // to their defaults instead of failing on the wrong kind of value.
  if (!parsed.is_object()) parsed = Json::object();
  Json fields = parsed.value("boss_fields", Json());
  if (!fields.is_object()) fields = Json::object();
  std::string eff_title = title.empty() ? json_str(fields, "title") : title;
  if (eff_title.empty()) eff_title = "（未指定岗位）";
  // The pasted text is preferred to the model's description. With a title and no pasted text, the
  // rubric rests on the description from the first stage.
  std::string eff_desc = raw.empty() ? json_str(fields, "description") : raw;
  if (eff_desc.empty()) eff_desc = "（无 JD）";
  std::string experience = json_str(body, "experience");
  if (experience.empty()) experience = json_str(fields, "experience");
  Json rubric = nullptr;
  try {
    rubric = jobs_ai_eval::generate_rubric(eff_title, eff_desc, experience, jobs_ai_grader(deps));
  } catch (const std::exception& e) {
    // Logged and not rethrown: the first stage already succeeded, and its fields are worth
    // returning without a rubric.
    jobs_ai_log()->warn("[ai_parse_jd] rubric 生成失败: {}", e.what());
    rubric = nullptr;
  }
  Json weights = Json::object();
  if (!rubric.is_null()) {
    // The weights are derived from the rubric just generated, so the two match. Weights in the
    // parse result are not read.
    Json w = jobs_ai_eval::rubric_to_default_weights(rubric);
    if (w.is_object()) weights = w;
  }
  std::string reasoning = json_str(parsed, "reasoning");
  // The rubric's rationale is used only when the parse gave no reasoning of its own.
  if (reasoning.empty() && rubric.is_object()) reasoning = json_str(rubric, "rationale");
  std::string quality = json_str(parsed, "input_quality");
  if (quality.empty()) quality = "sparse";
  return Response::json({{"ok", true},
                         {"boss_fields", fields},
                         {"dynamic_rubric", rubric},
                         {"weights", weights},
                         {"reasoning", reasoning},
                         {"input_quality", quality}});
}

// Missing dimensions and a failed generation are both answered with ok false and a degrade_reason
// rather than an exception, so the page can offer a retry or manual entry.
Response jobs_ai_target_profile(Request& req, const JobAuthoringDeps& deps) {
  static const http::Schema schema = {
      jobs_ai_short("title"),         jobs_ai_long("description"),
      jobs_ai_long("raw_jd"),         jobs_ai_long("eval_criteria"),
      Field::any("dynamic_rubric").optional(), Field::any("dimension_weights").optional(),
      jobs_ai_long("extra_requirements")};
  Json body = http::validated_body(req, schema);
  Json rubric = body["dynamic_rubric"];
  // The rubric may arrive as an object or as JSON text, the form in which the save route in
  // jobs_api.cpp keeps it. Text that does not parse ends in the degraded answer below.
  if (rubric.is_string()) rubric = parse_json_or(rubric.get<std::string>(), Json());
  const Json dims = rubric.is_object() ? rubric.value("dimensions", Json()) : Json();
  // Dimensions may be an object or a list, but not empty. Testing this before the prompt is built
  // avoids a model call that would have nothing to score.
  if (!(dims.is_object() || dims.is_array()) || dims.empty()) {
    return Response::json({{"ok", false},
                           {"status", "degraded"},
                           {"degrade_reason", "缺少 rubric 维度，请先生成/确认评分维度"}});
  }
  std::string description = json_str(body, "description");
  // Appends a labelled section to description and skips blank text. With description "A" and
  // raw_jd "B" the result is "A", an empty line, the label, then "B" on its own line.
  auto add = [&](const char* label, const std::string& text) {
    if (!core::trim(text).empty()) description += "\n\n" + std::string(label) + "\n" + text;
  };
  add("【JD 原文】", json_str(body, "raw_jd"));
  add("【评估标准】", json_str(body, "eval_criteria"));
  add("【评分维度】", dump_stored(dims));
  // Null is tested before the dump, so that absent weights add no section.
  if (!body["dimension_weights"].is_null()) add("【维度权重】", dump_stored(body["dimension_weights"]));
  add("【补充要求】", json_str(body, "extra_requirements"));
  Json profile = nullptr;
  try {
    profile = jobs_ai_eval::generate_target_profile(json_str(body, "title"), description,
                                                    jobs_ai_grader(deps));
  } catch (const std::exception& e) {
    // The profile stays null after a failure, which the next check turns into the degraded answer.
    jobs_ai_log()->warn("[target_profile] 生成失败: {}", e.what());
  }
  // An empty object from the generator counts as a failure too, so ok true comes with some
  // content.
  if (profile.is_null() || (profile.is_object() && profile.empty())) {
    return Response::json({{"ok", false},
                           {"status", "degraded"},
                           {"degrade_reason", "画像生成失败，可重试或手动填写"}});
  }
  return Response::json({{"ok", true}, {"profile", profile}});
}

}  // namespace

std::string job_expand_prompt(const std::string& title, const std::string& job_type,
                              const std::string& city, const std::string& brief) {
  const std::string t = title.empty() ? "（未填）" : title;
  const std::string jt = job_type.empty() ? "社招全职" : job_type;
  const std::string c = city.empty() ? "（未填）" : city;
  const std::string b = brief.empty() ? "（无补充要求，请按行业通用情况填）" : brief;
  // Neighbouring literals are joined by the compiler, and each + needs a std::string on one side;
  // a + between two plain literals would not compile. Apart from work_address_hint, the requested
  // keys are names of fields in the save schema of jobs_api.cpp, so renaming one here breaks that
  // match.
  return "你是资深 HR 招聘文案助手。请根据下面的信息，写一份可以直接粘贴到招聘网站（BOSS 直聘）的岗位文案，"
         "并给出岗位要求字段的建议值和 3 个初筛问题。\n\n"
         "岗位名称：" + t + "\n招聘类型：" + jt + "\n城市：" + c + "\nHR 补充要求：" + b +
         "\n\n严格只输出一个 JSON 对象，不要任何其它文字，不要代码块标记。字段如下：\n"
         "- description: 完整岗位文案，250-400 字，分三部分：岗位职责（4-6 条）、任职要求（4-6 条）、"
         "福利待遇（2-4 条），每条以“• ”开头\n"
         "- experience: 只能是 应届 / 1年以下 / 1-3年 / 3-5年 / 5-10年 / 10年以上 / 经验不限 之一\n"
         "- education: 只能是 初中及以下 / 中专/中技 / 高中 / 大专 / 本科 / 硕士 / 博士 / 学历不限 之一\n"
         "- salary_min, salary_max: 整数，单位 K/月，salary_max 大于 salary_min\n"
         "- salary_months: 整数，通常 12 或 13\n"
         "- keywords: 5 个关键词（字符串数组）\n"
         "- screening_q1, screening_q2, screening_q3: 可用“是/否”回答的初筛问题，"
         "第一个针对最关键的硬性要求\n"
         "- work_address_hint: 建议的工作地点；不知道公司地址时，给出该城市常见的办公区域\n";
}

// Paths are relative to the prefix of the router passed in.
void register_job_authoring_routes(http::Router& router, JobAuthoringDeps deps) {
  // Read permission is enough because these handlers only return proposals; keeping them takes a
  // separate save.
  auto read = auth::require_feature("hr", "job", "read");
  // Turns a plain handler function into a route callback. The dependencies are captured by value
  // in both lambdas, so the callbacks stay valid after this function returns.
  auto bind = [deps](Response (*fn)(Request&, const JobAuthoringDeps&)) {
    return [deps, fn](Request& req) { return fn(req, deps); };
  };
  // clang-format off
  router.post( "/ai-expand",                  bind(jobs_ai_expand)).guard(read).slow();
  router.post( "/ai-format-criteria",         bind(jobs_ai_format_criteria)).guard(read).slow();
  router.post( "/ai-eval-criteria",           bind(jobs_ai_eval_criteria)).guard(read).slow();
  router.post( "/ai-suggest-salary",          bind(jobs_ai_suggest_salary)).guard(read).slow();
  router.post( "/ai-parse-jd",                bind(jobs_ai_parse_jd)).guard(read).slow();
  router.post( "/generate-target-profile",    bind(jobs_ai_target_profile)).guard(read).slow();
  // clang-format on
}

}  // namespace korvana::webapp
