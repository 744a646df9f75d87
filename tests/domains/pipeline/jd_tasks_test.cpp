/*
 * Checks the way from a pasted job text to structured fields: first the coercers and text scanners
 * on their own, then the parsing, salary and criteria tasks against a scripted fake model. The
 * model tests script the replies, run the task, and then read the request body, the result and the
 * stored events. Requests and events pile up within one test, so call counts are taken as
 * differences and the newest entry is read with back(). Parsing can ask for a salary suggestion by
 * itself, which then uses the next scripted reply.
 */
#include "src/domains/hr/pipeline/jd_tasks.hpp"

#include "src/core/regex.hpp"
#include "src/domains/hr/pipeline/jd_fields.hpp"
#include "src/domains/hr/pipeline/llm_task_common.hpp"
#include "src/domains/hr/pipeline/prompt_builders.hpp"
#include "tests/domains/pipeline/llm_task_fixture.hpp"

namespace korvana::domains::hr::pipeline {
namespace {

using testing::FakeLlmReply;
using testing::LlmTaskTest;

// Turns an absent value into JSON null, so a table row can expect nullptr and one comparison
// covers both outcomes.
Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// Each value goes through both coercers, so a row also shows that an education word gives no
// experience and the reverse; only the bare 不限 is accepted by both. A single number of years picks
// the range that starts there: 1年 gives 1-3年, 3年以上 gives 3-5年 and 10年 gives 10年以上. The full-width
// digit in ５-10年 reads as a plain 5.
TEST(JdFields, ExperienceAndEducationLandOnTheSiteOptions) {
  struct Case {
    // Json instead of a string because a model may answer with another type; the number 3 gives
    // null in both columns rather than a range.
    Json value;
    Json experience;  // coerce_experience
    Json education;   // coerce_education
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"3年以上", "3-5年", nullptr},
      {"1年以下", "1年以内", nullptr},
      {"1年", "1-3年", nullptr},
      {"0年", "1年以内", nullptr},
      {"应届生", "1年以内", nullptr},
      {"半年", "1年以内", nullptr},
      {"10年", "10年以上", nullptr},
      {"５-10年", "5-10年", nullptr},
      {"若干", nullptr, nullptr},
      {"经验不限", "不限", nullptr},
      {"不限", "不限", "不限"},
      {" None ", nullptr, nullptr},
      {"", nullptr, nullptr},
      {3, nullptr, nullptr},
      {"PhD", nullptr, "博士"},
      {"统招本科", nullptr, "本科"},
      {"研究生及以上", nullptr, "硕士"},
      {"高职", nullptr, "大专"},
      {"中职", nullptr, "中专/中技"},
      {"初中", nullptr, "初中及以下"},
      {"中专/中技", nullptr, "中专/中技"},
      {"学历不限", nullptr, "不限"},
      {"随便", nullptr, nullptr},
  };
  // clang-format on
  for (const auto& c : cases) {
    EXPECT_EQ(opt(coerce_experience(c.value)), c.experience) << c.value.dump();
    EXPECT_EQ(opt(coerce_education(c.value)), c.education) << c.value.dump();
  }
}

// Scanning free text follows other rules than coercing a value. Here 应届 stays a result of its own,
// while the coercer turns 应届生 into 1年以内, and 半年以上 gives 1-3年 where the coercer puts 半年 in 1年以内.
// Both 5年及以上 and 8 年+ land on 5-10年.
TEST(JdFields, RawTextIsScannedForExperienceEducationAndAddress) {
  struct Case {
    std::string text;
    Json experience;
    Json education;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"欢迎应届毕业生，本科以上", "应届", "本科"},
      {"要求 3 至 5 年开发经验，硕士优先", "3-5年", "硕士"},
      {"5年及以上经验，大专", "5-10年", "大专"},
      {"8 年+ 经验；博士", "5-10年", "博士"},
      {"有半年以上经验即可", "1-3年", nullptr},
      {"2年经验", "1-3年", nullptr},
      {"踏实肯干", nullptr, nullptr},
      {"", nullptr, nullptr},
  };
  // clang-format on
  for (const auto& c : cases) {
    EXPECT_EQ(opt(scan_experience_in_text(c.text)), c.experience) << c.text;
    EXPECT_EQ(opt(scan_education_in_text(c.text)), c.education) << c.text;
  }

  // The description is tried before the raw text. In the third row the description offers only
  // 地址：南京, which is not enough for an address, so the result comes from the raw text and ends at
  // 90号, without the building name. A floor after the number is kept, as in 1号5楼. Labels and
  // closing punctuation are not part of the result.
  struct AddressCase {
    std::string description;
    std::string raw;
    Json expected;
  };
  // clang-format off
  const std::vector<AddressCase> addresses = {
      {"工作地点：南京市鼓楼区中山北路 88 号。其他", "", "南京市鼓楼区中山北路 88 号"},
      {"", "办公地址: 江苏省苏州市工业园区星湖街 328 号；", "江苏省苏州市工业园区星湖街 328 号"},
      {"地址：南京", "公司位于 杭州市西湖区文三路90号东部软件园，交通便利",
       "杭州市西湖区文三路90号"},
      {"职责：写代码", "上海市浦东新区张江路1号5楼", "上海市浦东新区张江路1号5楼"},
      {"地址：待定", "远程办公", nullptr},
  };
  // clang-format on
  for (const auto& c : addresses) {
    EXPECT_EQ(opt(extract_work_address_fallback(c.description, c.raw)), c.expected) << c.raw;
  }
}

class JdTasksTest : public LlmTaskTest {};

// A usable answer has its fields normalised one by one. An answer without usable JSON does not
// raise: the fields are then built from the caller's title, raw text and city, the weights are the
// neutral defaults, and _warning names the reason.
TEST_F(JdTasksTest, ParsingReadsTheAnswerAndNormalisesFieldsAndWeights) {
  // Holds an experience, an education and a full address on purpose. The second row's answer
  // leaves all three out, so they are filled from here; the first row's answer gives 南京 as its
  // address, and that is kept although this text has a longer one.
  const std::string raw =
      "招聘 Java 工程师，3-5年经验，本科。工作地点：南京市建邺区江东中路 100 号";
  struct Case {
    const char* name;
    std::string answer;
    // Compared as a whole object, so the unknown key extra has to survive, and the given city must
    // not show up in the rows where the model's fields were usable.
    Json fields;  // expected boss_fields
    Json weights;
    std::string reasoning;
    // A grade outside the known ones, such as great, becomes sparse; the rows without usable JSON
    // report very_sparse.
    std::string quality;
    Json warning;
  };
  // The expected weights start from the defaults because a bad entry leaves its default in place:
  // 成长性 given as the word 高 changes nothing, and the unknown name 别的 is dropped. Numbers are held
  // between 0 and 10, so 12 becomes 10.0 and -3 becomes 0.0, and a number sent as text is still
  // read.
  Json neutral = default_weights();
  Json mixed = neutral;
  mixed["经历相关度"] = 10.0;
  mixed["技术深度"] = 7.2;  // 7.25 rounds to the even tenth
  mixed["诚实感"] = 0.0;
  // clang-format off
  const std::vector<Case> cases = {
      {"fenced block",
       "```json\n{\"boss_fields\": {\"title\": \"Java 工程师\", \"experience\": \"3年以上\", "
       "\"education\": \"统招本科\", \"salary_min\": 15, \"salary_max\": 20, \"work_address\": "
       "\"南京\", \"extra\": 1}, \"weights\": {\"经历相关度\": 12, \"技术深度\": \"7.25\", "
       "\"诚实感\": -3, \"成长性\": \"高\", \"别的\": 9}, \"reasoning\": \" 看重经验 \", "
       "\"input_quality\": \"rich\"}\n```",
       {{"title", "Java 工程师"}, {"experience", "3-5年"}, {"education", "本科"},
        {"salary_min", 15}, {"salary_max", 20}, {"work_address", "南京"}, {"extra", 1}},
       mixed, "看重经验", "rich", nullptr},
      {"prose around one object; fields from the raw text",
       "结果如下：{\"boss_fields\": {\"title\": \"Java 工程师\", \"salary_min\": 15, "
       "\"salary_max\": 20}, \"input_quality\": \"great\"} 请查收",
       {{"title", "Java 工程师"}, {"salary_min", 15}, {"salary_max", 20},
        {"experience", "3-5年"}, {"education", "本科"},
        {"work_address", "南京市建邺区江东中路 100 号"}},
       neutral, "", "sparse", nullptr},
      {"no JSON at all", "我无法完成这个任务",
       {{"title", "Java"}, {"description", raw}, {"city", "南京"}}, neutral,
       "AI 未返回有效 JSON，已使用中性默认权重。", "very_sparse", "ai_no_json"},
      {"braces without JSON", "{boss_fields: 坏}",
       {{"title", "Java"}, {"description", raw}, {"city", "南京"}}, neutral,
       "AI 返回格式异常，已使用中性默认权重。请检查输入或重试。", "very_sparse",
       "ai_json_parse_failed"},
  };
  // clang-format on
  // A fence opened, then a long run of blanks of any kind: an answer
  // without JSON, read in one pass (the fences are cut in code).
  std::vector<Case> all = cases;
  // In UTF-8 the last two blanks take three and two bytes, so their runs are 60000 and 40000 bytes
  // long. A search that started again at each blank would do work growing with the square of that
  // length.
  for (const std::string blank : {" ", "\t", "\u3000", "\u00a0"}) {
    std::string run;
    for (int i = 0; i < 20000; ++i) run += blank;
    // The closing x keeps the run from being trimmed away at the end of the answer, and the fence
    // is left unclosed.
    all.push_back({"a fence and a long run of blanks", "```" + run + "x",
                   {{"title", "Java"}, {"description", raw}, {"city", "南京"}}, neutral,
                   "AI 未返回有效 JSON，已使用中性默认权重。", "very_sparse", "ai_no_json"});
  }
  for (const auto& c : all) {
    llm_.script(FakeLlmReply::text(c.answer));
    size_t before = llm_.count();
    Json r = parse_job_from_text({.raw_jd = raw, .title = "Java", .city = "南京"});
    // One call also holds for the rows without JSON. Their fields have a title and no salary, yet
    // no salary suggestion is asked for after a fallback.
    EXPECT_EQ(llm_.count() - before, 1u) << c.name;
    EXPECT_EQ(r["boss_fields"], c.fields) << c.name;
    EXPECT_EQ(r["weights"], c.weights) << c.name;
    EXPECT_EQ(r["reasoning"], c.reasoning) << c.name;
    EXPECT_EQ(r["input_quality"], c.quality) << c.name;
    EXPECT_EQ(r.contains("_warning") ? r["_warning"] : Json(nullptr), c.warning) << c.name;
    Json body = llm_.bodies().back();
    EXPECT_EQ(body["temperature"], 0.3);
    EXPECT_EQ(body["max_tokens"], 2400);
    EXPECT_EQ(body["messages"][0]["content"], system_text("PARSE_JD_SYSTEM"));
    Json event = ai_events().back();
    // The event names the task and the prompt separately, and neither is the key under which the
    // system text was looked up above.
    EXPECT_EQ(event["payload"]["task"], "parse_job_from_text");
    EXPECT_EQ(event["payload"]["prompt_name"], "parse_jd");
  }

  // Valid JSON of the wrong shape is a different case from missing JSON: a list raises instead of
  // falling back to the defaults, and the call is recorded as failed.
  llm_.script(FakeLlmReply::text("[1, 2]"));
  EXPECT_THROW(parse_job_from_text({.raw_jd = raw}), std::runtime_error);
  EXPECT_FALSE(ai_events().back()["success"].get<bool>());
}

// A pattern that gives up on the model's text (its match limit) makes the
// answer one without JSON, with the neutral defaults; no pattern text
// reaches the caller.
TEST_F(JdTasksTest, AnAnswerNoPatternCanDecideFallsBackToTheNeutralDefaults) {
  // This answer is well formed and has both salary bounds, so the warning expected below comes
  // from the match limit and not from the text.
  llm_.script(FakeLlmReply::text(
      R"({"boss_fields": {"title": "Java", "experience": "3-5年经验", "salary_min": 15, "salary_max": 20}})"));
  // The limit is static and would carry over into later tests. EXPECT_NO_THROW catches whatever
  // the call raises, so the line that sets it back to 0 is reached either way.
  core::Regex::set_match_limit_for_tests(1);
  Json r;
  EXPECT_NO_THROW(r = parse_job_from_text({.raw_jd = "招聘 Java 工程师", .title = "Java"}));
  core::Regex::set_match_limit_for_tests(0);
  EXPECT_EQ(r["_warning"], "ai_no_json");
  EXPECT_EQ(r["weights"], default_weights());
  EXPECT_EQ(r.dump().find("pattern"), std::string::npos) << r.dump();
}

// A bound of 0 counts as missing, just like an absent one. When either bound is missing both are
// replaced: the last row starts with 9 and 0 and ends with 5 and 8. A suggestion that cannot be
// read changes nothing, so the second row keeps its 0 and its absent maximum.
TEST_F(JdTasksTest, MissingSalaryIsSuggestedWhenATitleIsKnown) {
  const std::string no_salary =
      R"({"boss_fields": {"title": "运营专员", "city": "苏州", "salary_min": 0}, "reasoning": "一般"})";
  struct Case {
    const char* name;
    std::string parse_answer;
    std::string given_title;
    // The replies for the second request; empty where no suggestion may be asked for.
    std::vector<FakeLlmReply> suggestion;
    size_t calls;
    Json salary_min, salary_max;
    std::string reasoning;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"suggested", no_salary, "",
       {FakeLlmReply::text(R"({"salary_min": 7, "salary_max": 10, "reasoning": "苏州行情"})")}, 2,
       7, 10, "一般\n\n（薪资兜底）苏州行情"},
      {"suggestion fails: bounds stay", no_salary, "", {FakeLlmReply::text("不知道")}, 2, 0,
       nullptr, "一般"},
      {"no title anywhere: no suggestion", R"({"boss_fields": {}, "reasoning": ""})", "", {}, 1,
       nullptr, nullptr, ""},
      {"given title used; empty reasoning gets no blank line",
       R"({"boss_fields": {"salary_min": 9, "salary_max": 0}})", "客服",
       {FakeLlmReply::text(R"({"salary_min": 5, "salary_max": 8, "reasoning": "常规"})")}, 2, 5,
       8, "（薪资兜底）常规"},
  };
  // clang-format on
  for (const auto& c : cases) {
    std::vector<FakeLlmReply> replies = {FakeLlmReply::text(c.parse_answer)};
    // Order matters here: the parse answer has to come first, because the suggestion is requested
    // only after the parsed fields show a missing salary.
    replies.insert(replies.end(), c.suggestion.begin(), c.suggestion.end());
    llm_.script(replies);
    size_t before = llm_.count();
    Json r = parse_job_from_text({.raw_jd = "招人", .title = c.given_title});
    EXPECT_EQ(llm_.count() - before, c.calls) << c.name;
    const Json& f = r["boss_fields"];
    // The key may be absent altogether, as with the empty boss_fields of the third row, so
    // contains is asked before the lookup on the const reference.
    EXPECT_EQ(f.contains("salary_min") ? f["salary_min"] : Json(nullptr), c.salary_min) << c.name;
    EXPECT_EQ(f.contains("salary_max") ? f["salary_max"] : Json(nullptr), c.salary_max) << c.name;
    EXPECT_EQ(r["reasoning"], c.reasoning) << c.name;
    if (c.calls == 2) {
      // The parse request sits at index before, so the suggestion of the same row is the one after
      // it. It is sent as a single user message, with no system message.
      Json suggestion = llm_.bodies()[before + 1];
      ASSERT_EQ(suggestion["messages"].size(), 1u);
      EXPECT_EQ(suggestion["messages"][0]["role"], "user");
    }
    // The salary suggestion records no call: the event names the parse prompt.
    EXPECT_EQ(ai_events().back()["payload"]["prompt_name"], "parse_jd") << c.name;
  }
}

// A span wider than 5 is cut from above: 8 to 15 becomes 8 to 8 + 5 = 13, and a note is added to
// the reasoning. A maximum that is not above the minimum raises instead. A missing bound counts as
// 0, so a lone minimum of 10 fails as min=10 max=0.
TEST_F(JdTasksTest, SalarySuggestionKeepsWithinTheSiteLimits) {
  struct Case {
    const char* name;
    std::string answer;
    // Left at 0 in the rows that raise, where they are not read.
    long long min, max;
    std::string reasoning;
    std::string error;  // when it must raise SalaryValueError
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"plain", R"({"salary_min": 8, "salary_max": 12, "reasoning": " 行情 "})", 8, 12, "行情", ""},
      {"span cut to 5", R"({"salary_min": 8, "salary_max": 15, "reasoning": "偏高"})", 8, 13,
       "偏高（已按 BOSS 5K 限制截断 max）", ""},
      {"fenced, fractions cut, text numbers",
       "```json\n{\"salary_min\": 9.8, \"salary_max\": \"12\"}\n```", 9, 12, "", ""},
      {"prose around the object", "建议：{\"salary_min\": 6, \"salary_max\": 9} 供参考", 6, 9, "",
       ""},
      {"equal bounds", R"({"salary_min": 10, "salary_max": 10})", 0, 0, "",
       "AI 输出薪资非法：min=10 max=10"},
      {"missing bound", R"({"salary_min": 10})", 0, 0, "", "AI 输出薪资非法：min=10 max=0"},
      {"not JSON", "大概一万左右", 0, 0, "", "AI 输出非 JSON：大概一万左右"},
  };
  // clang-format on
  for (const auto& c : cases) {
    llm_.script(FakeLlmReply::text(c.answer));
    SalaryRequest request{.title = "测试工程师", .city = "成都"};
    if (c.error.empty()) {
      SalarySuggestion s = suggest_salary_for_job(request);
      EXPECT_EQ(s.salary_min, c.min) << c.name;
      EXPECT_EQ(s.salary_max, c.max) << c.name;
      EXPECT_EQ(s.reasoning, c.reasoning) << c.name;
    } else {
      // Caught by hand because the message is compared too, including the model's own text when it
      // is not JSON. ADD_FAILURE notes a missing exception and lets the remaining rows run.
      try {
        suggest_salary_for_job(request);
        ADD_FAILURE() << c.name << " did not raise";
      } catch (const SalaryValueError& e) {
        EXPECT_EQ(std::string(e.what()), c.error) << c.name;
      }
    }
  }
  // Each row sends the same request, so checking the last body is enough. Only title and city are
  // set, which makes the other prompt lines show their default wording.
  Json body = llm_.bodies().back();
  EXPECT_EQ(body["temperature"], 0.3);
  EXPECT_EQ(body["max_tokens"], 400);
  std::string prompt = body["messages"][0]["content"];
  for (const char* line : {"城市：成都", "岗位名称：测试工程师", "招聘类型：社招全职",
                           "经验要求：经验不限", "学历要求：学历不限", "岗位描述：（未填）"})
    EXPECT_NE(prompt.find(line), std::string::npos) << line;

  size_t before = llm_.count();
  EXPECT_THROW(suggest_salary_for_job({.title = "  "}), SalaryValueError);
  EXPECT_EQ(llm_.count(), before) << "a blank title is refused before any call";
  EXPECT_TRUE(ai_events().empty()) << "the suggestion writes no event";
}

TEST_F(JdTasksTest, CriteriaTasksSendTheirPromptsAndTrimTheAnswer) {
  // A template of bare placeholders lets the user message be compared exactly. The empty city
  // becomes （未填）, while the education and experience left out of the call become （未限）.
  write_prompt("eval_criteria.user.md",
               "{title}|{city}|{education}|{experience}|{salary}|{description}");
  llm_.script(FakeLlmReply::text("\n硬性要求（缺一不可）：\n- SQL\n  "));
  EXPECT_EQ(generate_eval_criteria("数据分析", "", "做报表", "10-15K"),
            "硬性要求（缺一不可）：\n- SQL");
  Json body = llm_.bodies().back();
  EXPECT_EQ(body["temperature"], 0.5);
  EXPECT_EQ(body["max_tokens"], 800);
  EXPECT_EQ(body["messages"][0]["content"], ai::prompts::system("eval_criteria"));
  EXPECT_EQ(body["messages"][1]["content"], "数据分析|（未填）|（未限）|（未限）|10-15K|做报表");

  llm_.script(FakeLlmReply::text(" 核心画像：能扛事 "));
  EXPECT_EQ(format_eval_criteria("要能扛事的", "客服"), "核心画像：能扛事");
  body = llm_.bodies().back();
  EXPECT_EQ(body["temperature"], 0.3);
  EXPECT_EQ(body["max_tokens"], 1000);
  EXPECT_EQ(body["messages"][0]["content"], std::string(FORMAT_CRITERIA_SYSTEM));
  // The argument order differs between the two functions: the task takes the raw criteria first
  // and the title second, the prompt builder takes the title first and the criteria last.
  EXPECT_EQ(body["messages"][1]["content"], format_criteria_user_prompt("客服", "", "要能扛事的"));

  EXPECT_TRUE(ai_events().empty());
  // The fixture opens an empty call record for the test, so an empty name after two calls shows
  // that neither of them wrote to it.
  EXPECT_EQ(last_llm_meta().prompt_name, "") << "neither task records its call";
}

}  // namespace
}  // namespace korvana::domains::hr::pipeline
