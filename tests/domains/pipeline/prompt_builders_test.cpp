/*
 * Checks the text the pipeline gives the model: user prompts filled from templates and system
 * prompts looked up by constant name. The tests write small templates with write_prompt, call the
 * builders and compare the whole result, so a misplaced or unfilled value changes the string.
 * System texts go through a cache, so an edited prompt shows only after reload_prompts.
 */
#include "src/domains/hr/pipeline/prompt_builders.hpp"

#include <functional>

#include "tests/domains/pipeline/llm_task_fixture.hpp"

namespace korvana::domains::hr::pipeline {
namespace {

using testing::LlmTaskTest;

class PromptBuildersTest : public LlmTaskTest {};

TEST_F(PromptBuildersTest, BuildersFillEveryPlaceholderWithFixedWordsForEmptyValues) {
  // Questions become lines numbered from Q1 and messages become dashed lines. Each list is joined
  // without a trailing newline; the breaks round -- come from the template.
  write_prompt("screening_judge.user.md", "{questions}\n--\n{candidate_messages}");
  write_prompt("parse_jd.user.md",
               "{raw_jd}|{title}|{city}|{experience}|{education}|{salary_min}|{salary_max}|"
               "{keywords}");
  // The slots are not in the builder's argument order: description is the third argument but the
  // last slot, education the sixth argument but the third slot. A swapped argument therefore shows
  // in the result.
  write_prompt("eval_criteria.user.md",
               "{title}|{city}|{education}|{experience}|{salary}|{description}");
  write_prompt("job_scoped_reply.user.md", "{job_description}|{history}|{candidate_msg}");
  write_prompt("grade.user.md", "{job_context}|{extracted}|{resume_text}");
  struct Case {
    const char* name;
    std::function<std::string()> build;
    std::string expected;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"three questions, two messages",
       [] {
         return screening_judge_user_prompt({"能接受出差吗", "有驾照吗", "本科吗"},
                                            {"可以出差", "有 C1"});
       },
       "Q1. 能接受出差吗\nQ2. 有驾照吗\nQ3. 本科吗\n--\n- 可以出差\n- 有 C1"},
      {"jd: bound 0 kept, absent bound and keywords filled",
       [] { return parse_jd_user_prompt("", "", "", "", "", 0, std::nullopt, std::nullopt); },
       "（用户未提供原始 JD）|（未填）|（未填）|（未填）|（未填）|0|（未填）|（未填）"},
      {"jd: values kept, keywords joined",
       [] {
         return parse_jd_user_prompt("招 Java", "Java 工程师", "南京", "3-5年", "本科", 15, 20,
                                     std::vector<std::string>{"Java", "Spring"});
       },
       "招 Java|Java 工程师|南京|3-5年|本科|15|20|Java, Spring"},
      {"jd: empty keyword list",
       [] {
         // An engaged but empty vector gives the same word as nullopt. The salary bounds are
         // filled independently: the lower one is absent while the upper stays 9.
         return parse_jd_user_prompt("x", "t", "c", "e", "d", std::nullopt, 9,
                                     std::vector<std::string>{});
       },
       "x|t|c|e|d|（未填）|9|（未填）"},
      {"eval criteria: every empty value has its word",
       [] { return eval_criteria_user_prompt("", "", "", "", "", ""); },
       "（未填）|（未填）|（未限）|（未限）|（面议）|（未填）"},
      {"eval criteria: values in their places",
       [] { return eval_criteria_user_prompt("运营", "苏州", "负责社群", "8-12K", "1-3年", "大专"); },
       "运营|苏州|大专|1-3年|8-12K|负责社群"},
      {"job-scoped reply without a description",
       [] { return job_scoped_reply_user_prompt("", "HR: 您好", "有双休吗"); },
       "（未配置岗位描述）|HR: 您好|有双休吗"},
      {"grade passes the extracted JSON text as given",
       [] { return grade_user_prompt("岗位：A", R"({"candidate_years": 3})", "简历"); },
       R"(岗位：A|{"candidate_years": 3}|简历)"},
      {"restructuring text is built inline",
       [] { return format_criteria_user_prompt("", "杭州", ""); },
       "【岗位标题】（未填）\n【城市】杭州\n\n【用户写的原始评估要求（口语化）】\n（空）\n\n"
       "请按格式化规则输出标准化后的评估标准："},
  };
  // clang-format on
  for (const auto& c : cases) EXPECT_EQ(c.build(), c.expected) << c.name;
}

TEST_F(PromptBuildersTest, SystemTextsAreReadByConstantNameAndEditsShowAfterReload) {
  // GREETING_SYSTEM maps to greeting.system.md, and the blanks and newline round the text are
  // trimmed.
  write_prompt("greeting.system.md", "  打招呼 v1\n");
  EXPECT_EQ(system_text("GREETING_SYSTEM"), "打招呼 v1");
  write_prompt("greeting.system.md", "打招呼 v2");
  EXPECT_EQ(system_text("GREETING_SYSTEM"), "打招呼 v1") << "cached until the reload";
  ai::prompts::reload_prompts();
  EXPECT_EQ(system_text("GREETING_SYSTEM"), "打招呼 v2");

  // Every shipped prompt the tasks read has a system text.
  for (const char* name : {"EXTRACT_SYSTEM", "GRADE_SYSTEM", "REPLY_SYSTEM",
                           "JOB_SCOPED_REPLY_SYSTEM", "SCREENING_JUDGE_SYSTEM", "REJECTION_SYSTEM",
                           "TRANSITION_REPLY_SYSTEM", "EVAL_CRITERIA_SYSTEM", "PARSE_JD_SYSTEM"}) {
    EXPECT_FALSE(system_text(name).empty()) << name;
  }
  // The restructuring text is fixed and asks for the four headings.
  std::string fixed = system_text("FORMAT_CRITERIA_SYSTEM");
  EXPECT_EQ(fixed, FORMAT_CRITERIA_SYSTEM);
  for (const char* heading : {"核心画像：", "硬性要求（缺一不可）：", "加分项（任一命中都加分）：",
                              "排除项（命中即不匹配）：", "- 暂无明确排除项"}) {
    EXPECT_NE(fixed.find(heading), std::string::npos) << heading;
  }
  // Without the _SYSTEM suffix the name itself is refused, even though greeting has a prompt file.
  // A well-formed name with no file fails with a different exception type.
  EXPECT_THROW(system_text("GREETING"), std::invalid_argument);
  EXPECT_THROW(system_text("NO_SUCH_SYSTEM"), ai::prompts::PromptFileNotFound);
}

}  // namespace
}  // namespace korvana::domains::hr::pipeline
