/*
 * Runs the tasks that write to or judge candidates against a scripted fake model, and checks how
 * their answers are read. A recorded call leaves two traces, which the tests compare with each
 * other: a call record held per thread, and an ai_decision_made event in the database. Failed
 * calls leave an event as well. The transition reply stands apart, since it writes no event and
 * falls back to a template instead of raising. The job context builder and the answer readers are
 * tested without any model call.
 */
#include "src/domains/hr/pipeline/llm_tasks.hpp"

#include <deque>
#include <functional>

#include "src/domains/hr/pipeline/llm_task_common.hpp"
#include "src/domains/hr/tables/core_tables.hpp"
#include "tests/domains/pipeline/llm_task_fixture.hpp"

namespace korvana::domains::hr::pipeline {
namespace {

using testing::FakeLlmReply;
using testing::LlmTaskTest;

class LlmTasksTest : public LlmTaskTest {};

TEST_F(LlmTasksTest, TextTasksSendTheirPromptAndTrimTheAnswerAndRecordTheCall) {
  struct Case {
    const char* task;
    const char* prompt;
    // Deferred as a function so that the reply can be scripted before the task runs.
    std::function<std::string()> run;
    std::string answer;
    std::string expected;
    double temperature;
    int max_tokens;
    std::string user_part;  // text the user message must hold
  };
  // Carries internal criteria and a budget so that the checks on the user message have something
  // to find if a prompt builder let them through.
  const Json job = {{"title", "Java 工程师"},
                    {"city", "南京"},
                    {"eval_criteria", "内部：只要 985"},
                    {"budget_actual", 30}};
  // clang-format off
  const std::vector<Case> cases = {
      {"generate_greeting", "greeting", [&] { return generate_greeting("5年 Java", "在吗", job); },
       "  「您好，看到您做过支付系统」 ", "您好，看到您做过支付系统", 0.9, 200, "5年 Java"},
      {"generate_reply", "reply", [&] { return generate_reply("HR: 您好", "几点上班", job); },
       "\"九点半上班\"\n", "九点半上班", 0.8, 300, "几点上班"},
      {"generate_rejection", "rejection",
       [] { return generate_rejection("张三", "学历不符"); }, "'感谢关注，后续有机会再联系'",
       "感谢关注，后续有机会再联系", 0.8, 200, "学历不符"},
  };
  // clang-format on
  for (const auto& c : cases) {
    llm_.script(FakeLlmReply::text(c.answer));
    EXPECT_EQ(c.run(), c.expected) << c.task;

    Json body = llm_.bodies().back();
    EXPECT_EQ(body["temperature"], c.temperature) << c.task;
    EXPECT_EQ(body["max_tokens"], c.max_tokens) << c.task;
    Json sent = body["messages"];
    ASSERT_EQ(sent.size(), 2u);
    // Taken from the prompt library instead of being written out, so the test follows a changed
    // prompt while text and version still have to belong together.
    auto system = ai::prompts::system_with_version(c.prompt);
    EXPECT_EQ(sent[0]["role"], "system");
    EXPECT_EQ(sent[0]["content"], system.text) << c.task;
    std::string user = sent[1]["content"];
    EXPECT_NE(user.find(c.user_part), std::string::npos) << c.task;
    // Texts for candidates never carry the internal criteria or budget.
    EXPECT_EQ(user.find("只要 985"), std::string::npos) << c.task;
    EXPECT_EQ(user.find("实际预算"), std::string::npos) << c.task;

    auto meta = last_llm_meta();
    EXPECT_EQ(meta.prompt_name, c.prompt);
    EXPECT_EQ(meta.prompt_version, system.version);
    // The fixture unsets DEEPSEEK_MODEL, so this is the name used when none is configured.
    EXPECT_EQ(meta.model_name, "deepseek-v4-flash");

    Json event = ai_events().back();
    EXPECT_EQ(event["data_id"], nullptr);
    EXPECT_TRUE(event["success"].get<bool>()) << c.task;
    // The whole payload is compared, so an added or missing key fails too. The preview is the text
    // after trimming, not the raw answer with its quotes.
    EXPECT_EQ(event["payload"], (Json{{"task", c.task},
                                      {"prompt_name", c.prompt},
                                      {"prompt_version", system.version},
                                      {"model", "deepseek-v4-flash"},
                                      {"output_preview", c.expected},
                                      {"output_type", "str"}}))
        << c.task;
  }
  // One event for each call, so no task wrote a second one.
  EXPECT_EQ(ai_events().size(), cases.size());
}

// A model answering a text task in JSON (another task's shape) gives no
// text to send: the task raises and the event records the failure; text
// that merely holds braces is still text.
TEST_F(LlmTasksTest, ATextTaskAnsweredInJsonIsRefused) {
  struct Case {
    const char* name;
    std::function<std::string()> run;
    std::string answer;
    // What counts is whether the answer reads as JSON, not whether it has braces. The list with
    // blanks around it is refused, while {您好} followed by words is not JSON and passes.
    bool refused;
  };
  const std::vector<Case> cases = {
      {"greeting as a record", [] { return generate_greeting("info", ""); }, R"({"terms":["数据挖掘"]})", true},
      {"greeting as a list", [] { return generate_greeting("info", ""); }, R"( ["您好"] )", true},
      {"reply as a record", [] { return generate_reply("h", "m"); }, R"({"reply":"九点"})", true},
      {"rejection as a record", [] { return generate_rejection("a", "b"); }, R"({"text":"感谢"})", true},
      {"text with braces", [] { return generate_greeting("info", ""); }, "{您好} 方便聊聊吗", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    llm_.script(FakeLlmReply::text(c.answer));
    if (c.refused) {
      EXPECT_THROW(c.run(), std::runtime_error);
      EXPECT_FALSE(ai_events().back()["success"].get<bool>());
    } else {
      // Compared with the raw answer: braces are not among the characters trimmed from the ends.
      EXPECT_EQ(c.run(), c.answer);
    }
  }
}

TEST_F(LlmTasksTest, FailedCallPropagatesAndIsRecordedAsFailedEvent) {
  // A name unlike the default shows that the event of a failed call still takes its model from the
  // setting.
  env().set("DEEPSEEK_MODEL", "label-model");
  // One reply is enough because this status is not retried; the transition test below counts a
  // single call for it.
  llm_.script(FakeLlmReply::status(400));
  EXPECT_THROW(generate_greeting("info", ""), ai::HttpStatusError);
  auto events = ai_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_FALSE(events[0]["success"].get<bool>());
  EXPECT_FALSE(events[0]["error"].get<std::string>().empty());
  // Counted in characters, not bytes, so a long Chinese error may take more than 200 bytes.
  EXPECT_LE(core::utf8_length(events[0]["error"].get<std::string>()), 200u);
  EXPECT_EQ(events[0]["payload"]["model"], "label-model");
  // Null rather than an empty string, which sets a failed call apart from one that returned empty
  // text.
  EXPECT_EQ(events[0]["payload"]["output_preview"], nullptr);
  EXPECT_EQ(events[0]["payload"]["output_type"], nullptr);

  // In dry-run mode the task still runs but no event is written.
  env().set("DRY_RUN", "true");
  llm_.script(FakeLlmReply::text("好的"));
  EXPECT_EQ(generate_rejection("x", "y"), "好的");
  // Still the one event of the failed call above, so the dry run added none.
  EXPECT_EQ(ai_events().size(), 1u);
}

TEST_F(LlmTasksTest, GreetingContextComesFromTheJobOrTheSettings) {
  // With the placeholder alone as the template, the user message is exactly the job context and
  // can be compared whole.
  write_prompt("greeting.user.md", "{job_context}");
  env().set("JOB_TITLE", "销售");
  env().set("JOB_CITY", "苏州");
  env().set("JOB_SALARY", "8K");
  env().set("JOB_REQUIREMENTS", "能吃苦");
  llm_.script(FakeLlmReply::text("您好"));

  // No job and no active job in the tenant: the settings fill the job.
  generate_greeting("info", "");
  // The salary setting 8K does not appear here. This form builds the salary from numeric bounds,
  // which the settings do not supply, so it reads 面议; the requirements setting takes the place of
  // the description.
  EXPECT_EQ(messages(0)[1]["content"],
            "岗位：销售\n城市：苏州\n学历要求：不限\n经验要求：不限\n薪资（发布）：面议\n关键词：\n"
            "岗位描述：能吃苦");

  // With an active job and no job given, the job is empty: the settings text.
  seed(jobs_table(), {{"title", "Go 工程师"}, {"is_active", true}});
  generate_greeting("info", "");
  // This is the shorter form with four lines, which takes the salary setting as text. An active
  // job that was not passed in therefore changes the context without lending it any of its own
  // fields.
  EXPECT_EQ(messages(1)[1]["content"], "岗位：销售\n城市：苏州\n薪资：8K\n要求：能吃苦");

  // A job given is described by its own fields.
  generate_greeting("info", "",
                    Json{{"title", "Go 工程师"},
                         {"salary_min", 10},
                         {"salary_max", 15},
                         {"keywords", {"Go", "K8s"}},
                         {"description", "写服务"}});
  // Fields the job lacks get their default words, and the keywords are joined with a comma and a
  // space.
  EXPECT_EQ(messages(2)[1]["content"],
            "岗位：Go 工程师\n城市：（未填）\n学历要求：不限\n经验要求：不限\n"
            "薪资（发布）：10-15K\n关键词：Go, K8s\n岗位描述：写服务");
}

// The second argument decides whether internal details may appear. The same record is changed step
// by step, so each expectation builds on the fields set before it.
TEST_F(LlmTasksTest, JobContextForEvaluationSwapsInCriteriaAndBudget) {
  JobRecord job;
  job.title = "数据分析";
  job.city = "杭州";
  job.education = "本科";
  job.experience = "3-5年";
  job.salary_min = 10;
  job.salary_max = 15;
  job.keywords = {"SQL"};
  job.description = "做报表";
  const std::string head =
      "岗位：数据分析\n城市：杭州\n学历要求：本科\n经验要求：3-5年\n薪资（发布）：10-15K\n";
  // Without criteria the internal form still shows the description, so the evaluation has
  // something to judge by.
  EXPECT_EQ(job_context_v2(job, true), head + "关键词：SQL\n岗位描述：做报表");
  // The blanks around the text are there to show that it is trimmed. Once set, the criteria
  // replace the description in the internal form only.
  job.eval_criteria = "  硬性：SQL  ";
  EXPECT_EQ(job_context_v2(job, false), head + "关键词：SQL\n岗位描述：做报表");
  EXPECT_EQ(job_context_v2(job, true),
            head + "关键词：SQL\n评估标准（内部，仅用于判断候选人是否匹配）：\n硬性：SQL");
  // The budget line goes between the published salary and the keywords, which is why the expected
  // text is split after head.
  job.budget_actual = 18;
  EXPECT_EQ(job_context_v2(job, true),
            head + "实际预算上限（内部，非发布金额）：18K/月 — 候选人期望超过此值应显著扣分\n" +
                "关键词：SQL\n评估标准（内部，仅用于判断候选人是否匹配）：\n硬性：SQL");
  // Without a maximum the salary reads 面议, although the minimum is still 10.
  job.salary_max = 0;
  EXPECT_NE(job_context_v2(job, false).find("薪资（发布）：面议"), std::string::npos);
}

TEST_F(LlmTasksTest, JobScopedReplyReadsItsCategory) {
  struct Case {
    std::string answer;
    // A category that is given wins, and is_job_related is used only when the category is empty or
    // absent: true then gives job_specific and false gives off_topic. The unknown chitchat also
    // becomes off_topic but keeps its reply. An answer that cannot be read gives off_topic with an
    // empty reply instead of raising.
    std::string category;
    std::string reply;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {R"({"category": "job_specific", "reply": "「在新街口，地铁直达」"})", "job_specific",
       "在新街口，地铁直达"},
      {R"(好的：{"category": "company_general", "reply": "五险一金都有"} 以上)", "company_general",
       "五险一金都有"},
      {R"({"is_job_related": true, "reply": "要会 Go"})", "job_specific", "要会 Go"},
      {R"({"category": "", "is_job_related": false, "reply": ""})", "off_topic", ""},
      {R"({"category": "chitchat", "reply": "哈哈"})", "off_topic", "哈哈"},
      {"今天天气不错", "off_topic", ""},
      {R"({"category": job_specific})", "off_topic", ""},
  };
  // clang-format on
  for (const auto& c : cases) {
    llm_.script(FakeLlmReply::text(c.answer));
    JobScopedReply r = generate_job_scoped_reply("HR: 你好", "问个问题", "");
    EXPECT_EQ(r.category, c.category) << c.answer;
    EXPECT_EQ(r.is_job_related, c.category == "job_specific") << c.answer;
    EXPECT_EQ(r.reply, c.reply) << c.answer;
    Json body = llm_.bodies().back();
    EXPECT_EQ(body["temperature"], 0.3);
    EXPECT_EQ(body["max_tokens"], 400);
    Json event = ai_events().back();
    // The event stores the finished result, not the model's text, so even an unreadable answer
    // leaves a dict whose preview is the normalised reply.
    EXPECT_EQ(event["payload"]["output_type"], "dict");
    EXPECT_EQ(event["payload"]["output_preview"], dump_stored(r.to_json()));
  }
  // The rows pass an empty job text, so the prompt has to say that no description is configured;
  // the first request stands for them all.
  EXPECT_NE(messages(0)[1]["content"].get<std::string>().find("（未配置岗位描述）"),
            std::string::npos);
}

TEST_F(LlmTasksTest, ScreeningJudgementIsReturnedAsParsedOrRaises) {
  // The scripted judgement answers only the first question. The task adds no entry for the second
  // and leaves passed as null, so a caller has to expect both.
  const std::vector<std::string> questions = {"能接受单休吗", "有本科学历吗"};
  llm_.script(FakeLlmReply::text(
      "判断如下：\n{\"answers\": [{\"question\": \"能接受单休吗\", \"answer\": \"yes\", "
      "\"evidence\": \"可以\"}], \"passed\": null, \"reason\": \"学历未答\"}\n完毕"));
  Json r = judge_screening(questions, {"可以"});
  EXPECT_EQ(r, Json::parse(R"({"answers": [{"question": "能接受单休吗", "answer": "yes",
                                "evidence": "可以"}], "passed": null, "reason": "学历未答"})"));
  Json body = llm_.bodies().back();
  EXPECT_EQ(body["temperature"], 0.2);
  EXPECT_EQ(body["max_tokens"], 800);
  EXPECT_EQ(last_llm_meta().prompt_name, "screening_judge");

  // Longer than the 200 characters quoted in the error message, so the expected text below shows
  // the cut.
  std::string plain(300, 'x');
  llm_.script(FakeLlmReply::text(plain));
  try {
    judge_screening(questions, {"可以"});
    FAIL() << "plain text must raise";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "判断初筛模型未返回 JSON: " + std::string(200, 'x'));
  }
  llm_.script(FakeLlmReply::text("{passed: yes}"));
  // Braces around text that is not JSON raise as well, but the test accepts any standard exception
  // here, since the kind of error differs from the plain text case.
  EXPECT_THROW(judge_screening(questions, {"可以"}), std::exception);

  auto events = ai_events();
  // Asserted before the entries are read by index. They come oldest first, so they match the order
  // of the three calls above.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_TRUE(events[0]["success"].get<bool>());
  EXPECT_FALSE(events[1]["success"].get<bool>());
  EXPECT_FALSE(events[2]["success"].get<bool>());
}

TEST_F(LlmTasksTest, TransitionReplyIsMostlyATemplateAndNeverFails) {
  struct Case {
    const char* name;
    // The first draw picks the way: below 0.8 a template is used at once, from 0.8 on the model is
    // asked. A second draw is made only when a template is needed, and it picks the entry in
    // proportion to the 12 templates: 0.25 gives 3, 0.5 gives 6 and 0.99 gives 11.
    std::vector<double> draws;  // the random source's answers, in order
    std::vector<FakeLlmReply> replies;
    std::string expected;
    size_t calls;
  };
  const std::string long_text(41 * 3, 'a');  // 123 characters
  // clang-format off
  const std::vector<Case> cases = {
      {"template without a call", {0.79, 0.0}, {}, std::string(TRANSITION_TEMPLATES[0]), 0},
      {"model text, quotes and full stop removed",
       {0.8},
       {FakeLlmReply::text(" 「收到，我先看看。」 ")},
       "收到，我先看看",
       1},
      {"exactly 40 characters is kept",
       {0.95},
       {FakeLlmReply::text(std::string(40, 'b'))},
       std::string(40, 'b'),
       1},
      {"too long: template", {0.9, 0.99}, {FakeLlmReply::text(long_text)},
       std::string(TRANSITION_TEMPLATES[11]), 1},
      {"empty after trimming: template", {0.9, 0.5}, {FakeLlmReply::text("。")},
       std::string(TRANSITION_TEMPLATES[6]), 1},
      {"failing call: template", {0.9, 0.25}, {FakeLlmReply::status(400)},
       std::string(TRANSITION_TEMPLATES[3]), 1},
  };
  // clang-format on
  for (const auto& c : cases) {
    if (!c.replies.empty()) llm_.script(c.replies);
    size_t before = llm_.count();
    std::deque<double> draws(c.draws.begin(), c.draws.end());
    // Hands out the draws in order. Taking the front of an empty deque is undefined, so a row must
    // list as many draws as the task makes.
    auto uniform = [&] {
      double d = draws.front();
      draws.pop_front();
      return d;
    };
    EXPECT_EQ(generate_transition_reply("这是我的简历", uniform), c.expected) << c.name;
    EXPECT_EQ(llm_.count() - before, c.calls) << c.name;
    // A draw left over would mean that the task drew less often than expected, for instance that
    // it skipped the second draw before a template.
    EXPECT_TRUE(draws.empty()) << c.name;
    if (c.calls) {
      Json body = llm_.bodies().back();
      EXPECT_EQ(body["temperature"], 0.85);
      EXPECT_EQ(body["max_tokens"], 120);
    }
  }
  EXPECT_TRUE(ai_events().empty()) << "the transition reply writes no event";
  // The shared random source works without an injected one.
  llm_.script(FakeLlmReply::status(400));
  // The draws are random here, so the call may or may not reach the model. The scripted failure
  // makes both ways end in a template, which keeps the check stable.
  std::string any = generate_transition_reply("简历");
  EXPECT_NE(std::find(TRANSITION_TEMPLATES.begin(), TRANSITION_TEMPLATES.end(), any),
            TRANSITION_TEMPLATES.end());
}

TEST_F(LlmTasksTest, CallRecordIsPerThreadAndScoped) {
  llm_.script(FakeLlmReply::text("好"));
  generate_rejection("a", "b");
  EXPECT_EQ(last_llm_meta().prompt_name, "rejection");
  {
    // The scope starts with an empty record and gives the outer one back when it ends, so the
    // reply made inside must not replace the rejection seen afterwards.
    LlmMetaScope scope;
    EXPECT_EQ(last_llm_meta().prompt_name, "");
    generate_reply("", "在吗");
    EXPECT_EQ(last_llm_meta().prompt_name, "reply");
  }
  EXPECT_EQ(last_llm_meta().prompt_name, "rejection");
  // Starts with a word the record would not hold, so the empty string at the end shows that the
  // thread ran and saw a record of its own.
  std::string other_thread = "unset";
  std::thread([&] { other_thread = last_llm_meta().prompt_name; }).join();
  EXPECT_EQ(other_thread, "");
}

// The JSON is taken from the first opening brace to the last closing one. A stray brace after the
// object therefore spoils the span and gives the default, as do braces in reverse order; words
// before and after are harmless.
TEST(LlmAnswerReading, JsonSpanAndTrimming) {
  struct Case {
    std::string answer;
    Json expected;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"", Json("default")},
      {"没有 JSON", Json("default")},
      {"} 反了 {", Json("default")},
      {"前 {\"a\": 1} 后", Json{{"a", 1}}},
      {"{\"a\": {\"b\": [1]}} 尾巴 }", Json("default")},
      {"```json\n{\"a\": 2}\n```", Json{{"a", 2}}},
  };
  // clang-format on
  for (const auto& c : cases) EXPECT_EQ(extract_json(c.answer, "default"), c.expected) << c.answer;

  EXPECT_EQ(strip_answer("\u3000 「'你好'」\n", kAnswerQuotes), "你好");
  // Outer blanks go first and quotes after them, with no second pass for blanks, so the spaces
  // inside the quotes stay.
  EXPECT_EQ(strip_answer("「 你好 」", kAnswerQuotes), " 你好 ");
  // The full stop goes only because it is in the set passed here.
  EXPECT_EQ(strip_answer("好的。", "「」\"'。."), "好的");
}

}  // namespace
}  // namespace korvana::domains::hr::pipeline
