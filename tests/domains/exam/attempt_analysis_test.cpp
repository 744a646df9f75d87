/*
 * Checks how an exam attempt is judged, from the separate rules up to the stored analysis. The
 * first tests hand JSON straight to the score, validity, profile and text-cleaning functions and
 * compare what comes back. AttemptAnalysisTest then runs the whole path: it inserts a session and
 * an attempt, scripts a reply in a fake provider, runs the analysis, and compares the result with
 * the stored row and the request sent. A reply has to be scripted before the call that uses it,
 * and the provider's request count tells whether a stored analysis was used instead.
 */
#include <gtest/gtest.h>

#include "src/ai/llm_client.hpp"
#include "src/config/config.hpp"
#include "src/domains/exam/attempt_analysis.hpp"
#include "src/http/response.hpp"
#include "src/taskqueue/task_queue.hpp"
#include "tests/domains/exam/exam_fixture.hpp"
#include "tests/support/env_guard.hpp"
#include "tests/support/fake_llm_provider.hpp"

namespace korvana::testing {
namespace {

namespace exam = domains::exam;

// Without a job fit score, cognition and personality count half each; with one the weights are
// 0.35, 0.15 and 0.50, so 72, 70 and 90 give 25.2 + 10.5 + 45 = 80.7, rounded to 81. Points are
// cut to whole numbers and held within 1 to 100 first: 0 becomes 1 and 40.9 becomes 40, and their
// mean of 20.5 rounds to the even 20.
TEST(AttemptAnalysisScore, WeightsBandsAndDefaults) {
  struct Case {
    Json reply;
    bool has_job;
    Json score;
    const char* band;
    const char* reason;
    bool job_pts;
  } cases[] = {
      {{{"cognitive", {{"score_pts", 72}}}, {"personality", {{"score_pts", 70}}}}, false, 71, "推荐",
       "综合 71（cog 72×0.50 + pers 70×0.50）", false},
      {{{"cognitive", {{"score_pts", 72}}}, {"personality", {{"score_pts", 70}}}, {"job_fit", {{"score", 90}}}},
       true, 81, "强烈推荐", "综合 81（cog 72×0.35 + pers 70×0.15 + job_fit 90×0.50）", true},
      {{{"cognitive", {{"score_pts", 72}}}, {"personality", {{"score_pts", 70}}}, {"job_fit", nullptr}}, true, 71,
       "推荐", "综合 71（cog 72×0.50 + pers 70×0.50）", false},
      // Missing cognition counts 50, 130 clamps to 100: 75.
      {{{"personality", {{"score_pts", 130}}}}, false, 75, "推荐", "综合 75（cog 50×0.50 + pers 100×0.50）", false},
      // "80" as text counts as missing; 71 + 50 = 60.5 -> 60 (half to even).
      {{{"cognitive", {{"score_pts", "80"}}}, {"personality", {{"score_pts", 71}}}}, false, 60, "谨慎",
       "综合 60（cog 50×0.50 + pers 71×0.50）", false},
      {{{"cognitive", {{"score_pts", 73}}}, {"personality", {{"score_pts", 50}}}}, false, 62, "谨慎",
       "综合 62（cog 73×0.50 + pers 50×0.50）", false},
      {{{"cognitive", {{"score_pts", 0}}}, {"personality", {{"score_pts", 40.9}}}}, false, 20, "不推荐",
       "综合 20（cog 1×0.50 + pers 40×0.50）", false},
  };
  // Not const, because aggregate_score writes its results into the reply it is given.
  for (Case& c : cases) {
    exam::aggregate_score(c.reply, c.has_job);
    EXPECT_EQ(c.reply["overall_score"], c.score) << c.reason;
    EXPECT_EQ(c.reply["recommendation"], c.band) << c.reason;
    EXPECT_EQ(c.reply["recommendation_reason"], c.reason);
    // has_job alone is not enough: in the third case job_fit is null, so the key is absent and the
    // weights go back to one half each.
    EXPECT_EQ(c.reply.contains("job_fit_pts"), c.job_pts) << c.reason;
    EXPECT_TRUE(c.reply["score_caps_applied"].is_null());
  }
}

// Builds the paper in the order crt, holland, essay. The crt ids start at 37 by default while the
// other kinds start at 1, so an item's id differs from its place in the paper. The answers in
// these tests are keyed by place, counted from 1.
exam::ItemList analysis_items(int crt, int holland = 0, int essay = 0, int64_t first_crt = 37) {
  exam::ItemList items;
  for (int i = 0; i < crt; ++i) items.push_back({"crt", first_crt + i});
  for (int i = 0; i < holland; ++i) items.push_back({"holland", i + 1});
  for (int i = 0; i < essay; ++i) items.push_back({"essay", i + 1});
  return items;
}

// An impossible speed or one repeated choice makes an attempt invalid, while a crt result below
// chance only makes it questionable. The speed limit is 2 s per item: 108 items need 216 s, and
// exactly 216 s passes.
TEST(AttemptAnalysisValidity, SignalsAndStatus) {
  // The first `same` answers share choice 3 and the rest are 5. The two are stored in different
  // shapes, an object with "answer" and a bare number, and both have to be read as choices.
  auto same_answers = [](int answered, int same) {
    Json a = Json::object();
    for (int i = 1; i <= answered; ++i)
      a[std::to_string(i)] = i <= same ? Json({{"answer", 3}}) : Json(5);
    return a;
  };
  // total and correct are the crt counts. A total of 0 leaves the chance check out, so the other
  // cases show one signal at a time. Note that 23 identical answers are still valid: there are too
  // few of them to judge.
  struct Case {
    const char* name;
    Json attempt;
    int items;
    Json answers;
    int64_t total, correct;
    const char* status;
    std::vector<std::string> codes;
  } cases[] = {
      {"24 of 25 same", Json::object(), 36, same_answers(25, 24), 0, 0, "invalid", {"same_choice"}},
      {"23 answered", Json::object(), 36, same_answers(23, 23), 0, 0, "valid", {}},
      {"too fast", {{"duration_sec", 200}}, 108, Json::object(), 0, 0, "invalid", {"impossible_speed"}},
      {"just in time", {{"duration_sec", 216}}, 108, Json::object(), 0, 0, "valid", {}},
      // The server's clock from start to hand-in decides, in fractions of a
      // second and without the reported pause; a stored 0 hides nothing.
      {"0.55 s, stored as 0", {{"duration_sec", 0}, {"started_at", "2026-12-14 02:00:00.000000"},
                               {"finished_at", "2026-12-14 02:00:00.550000"}},
       127, Json::object(), 0, 0, "invalid", {"impossible_speed"}},
      {"a pause cannot make it slower", {{"duration_sec", 300}, {"started_at", "2026-12-14 02:00:00.000000"},
                                        {"finished_at", "2026-12-14 02:03:00.000000"}},
       108, Json::object(), 0, 0, "invalid", {"impossible_speed"}},
      {"216 s by the clock", {{"duration_sec", 100}, {"started_at", "2026-12-14 02:00:00.000000"},
                              {"finished_at", "2026-12-14 02:03:36.000000"}},
       108, Json::object(), 0, 0, "valid", {}},
      {"3 of 36", Json::object(), 36, Json::object(), 36, 3, "questionable", {"below_chance_crt"}},
      {"4 of 36", Json::object(), 36, Json::object(), 36, 4, "valid", {}},
  };
  for (const Case& c : cases) {
    const Json v = exam::compute_validity(c.attempt, analysis_items(c.items), c.answers, c.total, c.correct);
    EXPECT_EQ(v["status"], c.status) << c.name;
    std::vector<std::string> codes;
    for (const Json& s : v["signals"]) codes.push_back(s["code"]);
    // The whole list is compared, so an extra signal fails the case as surely as a missing one.
    EXPECT_EQ(codes, c.codes) << c.name;
  }
  // The label counts answered items, 25, and not the 36 on the paper.
  EXPECT_EQ(exam::compute_validity({}, analysis_items(36), same_answers(25, 24), 0, 0)["signals"][0]["label"],
            "CRT 25 题中 24 题选了同一选项，疑似未看题作答");
}

TEST(AttemptAnalysisProfiles, ClarityDifferentiationNotesAndFlags) {
  // The ratio is the difference over the pair's sum: E 6 against I 4 gives 2 / 10 = 0.2. F is
  // absent and counts as 0, which makes T very clear. With neither J nor P there is no sum to
  // divide by, so the ratio is 0 and nothing is dominant.
  const Json c = exam::compute_mbti_clarity({{"E", 6}, {"I", 4}, {"S", 5}, {"N", 5}, {"T", 10}});
  EXPECT_EQ(c["EI"], Json({{"clarity", "Moderate"}, {"diff", 2}, {"ratio", 0.2}, {"dominant", "E"}}));
  EXPECT_EQ(c["SN"]["clarity"], "Slight");
  EXPECT_EQ(c["SN"]["dominant"], "tied");
  EXPECT_EQ(c["TF"]["clarity"], "Very Clear");
  EXPECT_EQ(c["JP"], Json({{"clarity", "—"}, {"diff", 0}, {"ratio", 0}, {"dominant", nullptr}}));

  // The level rests on the gap between the first and the third score, 10 - 7 = 3, and not on the
  // gap to the second or the last.
  const Json h = {{"R", 10}, {"I", 9}, {"A", 7}, {"S", 1}, {"E", 0}, {"C", 0}};
  // The second argument decides whether a level is given at all: 3 is too few for the same scores
  // that 8 reads as flat. 0 does not count as too few, as the next cases show.
  EXPECT_EQ(exam::compute_holland_differentiation(h, 3)["level"], "not_assessed");
  EXPECT_EQ(exam::compute_holland_differentiation(h, 8),
            Json({{"level", "flat"}, {"top1", 10}, {"top3", 7}, {"range", 3}}));
  EXPECT_EQ(exam::compute_holland_differentiation({{"R", 20}, {"I", 1}}, 0)["level"], "high");
  EXPECT_EQ(exam::compute_holland_differentiation(Json::object(), 0)["level"], "—");

  // Only EI is noted, being level at 5 to 5. SN is 9 to 1, and the two pairs without scores give
  // no note.
  const auto notes = exam::reliability_notes({{"scores", {{"E", 5}, {"I", 5}, {"S", 9}, {"N", 1}}}},
                                             {{"scores", h}}, analysis_items(0, 48));
  EXPECT_EQ(notes, (std::vector<std::string>{
                       "MBTI EI 维度接近平手（差 0），该维度解读仅供参考",
                       "Holland 兴趣分化度低（top1-top3 差 <4，测量误差内）— 兴趣广泛与未定向均可能，不构成负面"}));
  // A section that was not answered gets a note of its own, so the reader does not take silence
  // for a good result.
  EXPECT_EQ(exam::reliability_notes(nullptr, nullptr, {}),
            (std::vector<std::string>{"MBTI 段未作答，性格维度缺失", "Holland 段未作答，职业兴趣维度缺失"}));

  // Flags that only restate a test result or judge intelligence are dropped, in lower case too,
  // and so are blank ones. What remains is the remark on how the candidate answered.
  EXPECT_EQ(exam::filter_red_flags({"简答敷衍", "mbti 倾向弱", "  ", "智力偏低"}), Json({"简答敷衍"}));
  EXPECT_EQ(exam::filter_red_flags("不是列表"), Json::array());

  // The language word is removed with or without a fence around it, and a fence on a single line
  // works as well.
  EXPECT_EQ(exam::strip_json_fence("```json\n{\"a\": 1}\n```  "), "{\"a\": 1}");
  EXPECT_EQ(exam::strip_json_fence("JSON\n[1]"), "[1]");
  EXPECT_EQ(exam::strip_json_fence("```{}```"), "{}");
}

// Runs the analysis against a fake provider that lives as long as the test, so no request leaves
// the machine.
class AttemptAnalysisTest : public ExamDbTest {
 protected:
  // The order matters: the base set-up comes first because iso_ is used right after it, the
  // variables are set before the configuration is read again, and the model state is reset last so
  // that nothing built from earlier settings is used.
  void SetUp() override {
    ExamDbTest::SetUp();
    iso_->env().set("DEPLOY_MODE", "remote");
    iso_->env().set("DEEPSEEK_API_KEY", "sk-test");
    iso_->env().set("DEEPSEEK_BASE_URL", llm_.base_url());
    config::reload_for_tests();
    ai::reset_llm_state_for_tests();
  }
  // The model state goes first, while the test's environment is still in place.
  void TearDown() override {
    ai::reset_llm_state_for_tests();
    ExamDbTest::TearDown();
  }
  // Entries in `extra` are written after the defaults and so replace them. The counter gives each
  // session in a test its own token.
  int64_t session(const exam::ItemList& items, Json extra = Json::object()) {
    Json row = {{"tenant_id", kExamTenant}, {"token", "t" + std::to_string(++tokens_)}, {"test_type", "combined"},
                {"question_ids_json", dump_stored(exam::items_to_json(items))}};
    for (auto& [k, v] : extra.items()) row[k] = v;
    return storage::insert(domains::hr::exam_session_table(), row);
  }
  // Handed in now after half an hour, unless `extra` says otherwise.
  int64_t attempt(int64_t sid, Json extra = Json::object()) {
    // The half hour between start and finish keeps small papers clear of the speed check. A test
    // of that check has to set started_at itself.
    Json row = {{"tenant_id", kExamTenant}, {"session_id", sid}, {"candidate_name", "李四"},
                {"started_at", core::to_stored_text(core::now_utc() - std::chrono::minutes(30))},
                {"finished_at", core::to_stored_text(core::now_utc())}, {"answers_json", R"({"1": 1, "2": 2})"}};
    for (auto& [k, v] : extra.items()) row[k] = v;
    return storage::insert(domains::hr::exam_attempt_table(), row);
  }
  // Reads the row afresh from the database. The id must exist, as the result is used without a
  // check.
  static Json row(int64_t id) {
    return *storage::select_one(domains::hr::exam_attempt_table(), storage::Where().eq("id", id));
  }
  FakeLlmProvider llm_;
  int tokens_ = 0;
};

TEST_F(AttemptAnalysisTest, AnalysesOnceCachesAndReanalysesWhenForced) {
  const int64_t job = add_job("数据分析师");
  // The essay is the third item, after two crt items, which is why its answer is stored under "3".
  const int64_t aid = attempt(session(analysis_items(2, 0, 1), {{"linked_job_id", job}}),
                              {{"raw_score", 30},
                               {"essay_questions_json", R"(["谈谈你的项目"])"},
                               {"essay_answers_json", R"({"3": "做了推荐"})"}});
  llm_.script(FakeLlmReply::text(
      "```json\n{\"cognitive\": {\"score_pts\": 72}, \"personality\": {\"score_pts\": 70}, "
      "\"job_fit\": {\"score\": 90}, \"red_flags\": [\"CRT 偏低\", \"回答敷衍\"], \"extra\": 1}\n```"));
  // Counts the tasks waiting in the io queue, 0 if the queue is not listed. The tests compare two
  // readings, so tasks that were there before do not matter.
  const auto io_waiting = [] {
    return taskqueue::task_queue().stats()["queues"].value("io", Json(0)).get<int64_t>();
  };
  const int64_t io_before = io_waiting();
  const Json r = exam::run_attempt_analysis(aid);
  EXPECT_EQ(io_waiting(), io_before);  // no data_id, no pre-interview task
  EXPECT_EQ(r["cached"], false);
  // The linked job brings the job fit of 90 into the score; without it the same reply would give
  // 71.
  EXPECT_EQ(r["analysis"]["overall_score"], 81);
  // The flag about CRT is filtered out before storing, while a key the code does not know, extra,
  // is kept.
  EXPECT_EQ(r["analysis"]["red_flags"], Json({"回答敷衍"}));
  EXPECT_EQ(r["analysis"]["extra"], 1);
  EXPECT_EQ(r["analysis"]["validity"]["status"], "valid");
  EXPECT_EQ(r["analyzed_at"], "2026-12-14T10:00:00");
  const Json body = llm_.bodies().at(0);
  EXPECT_EQ(body["temperature"], 0.0);
  EXPECT_EQ(body["max_tokens"], 1800);
  const std::string user = body["messages"][1]["content"];
  EXPECT_NE(user.find("关联岗位：数据分析师"), std::string::npos);
  EXPECT_NE(user.find("  Q: 谈谈你的项目\n  A: 做了推荐\n"), std::string::npos);
  // What is stored equals what was returned, computed fields included, so a cached read can give
  // the same analysis.
  EXPECT_EQ(parse_json_or(row(aid)["ai_analysis_json"].get<std::string>(), nullptr), r["analysis"]);

  const Json cached = exam::run_attempt_analysis(aid);
  EXPECT_EQ(cached["cached"], true);
  EXPECT_EQ(cached["analyzed_at"], "2026-12-14T10:00:00");
  // Still one request: the second run was answered from the row.
  EXPECT_EQ(llm_.count(), 1u);

  llm_.script(FakeLlmReply::text("{\"cognitive\": {\"score_pts\": 30}}"));
  // Personality is missing and counts 50, and without job_fit the weights are one half each: (30 +
  // 50) / 2 = 40, even though a job is linked.
  EXPECT_EQ(exam::run_attempt_analysis(aid, true)["analysis"]["overall_score"], 40);
  EXPECT_EQ(llm_.count(), 2u);
}

TEST_F(AttemptAnalysisTest, FailuresStoreNothingAndRoutesAnswerTheirTexts) {
  const Json admin = viewer(5, "company_admin");
  const int64_t sid = session(analysis_items(10));
  // Six of ten items are answered, enough for the route to go on to the model. The attempt with a
  // single answer further down is refused before that.
  const int64_t aid = attempt(sid, {{"answers_json", R"({"1": 1, "2": 1, "3": 1, "4": 1, "5": 1, "6": 1})"}});
  // Turns an HttpException into its status and text, and a normal return into 200 with no text.
  // Other exceptions pass through and fail the test.
  auto status_of = [&](auto&& fn) {
    try {
      fn();
      return std::pair<int, std::string>{200, ""};
    } catch (const http::HttpException& e) {
      return std::pair<int, std::string>{e.status(), e.detail().get<std::string>()};
    }
  };
  using Expect = std::pair<int, std::string>;
  for (const char* reply : {"", "这不是 JSON"}) {
    llm_.script(FakeLlmReply::text(reply));
    const auto got = status_of([&] { exam::analyze_attempt_route(admin, kExamTenant, aid, false); });
    EXPECT_EQ(got.first, 502);
    // Compares the start only, since what follows the prefix depends on the reply.
    EXPECT_EQ(got.second.rfind("AI 返回非 JSON: ", 0), 0u) << got.second;
    // Nothing is stored, so the next round asks the model again and does not find a cached
    // failure.
    EXPECT_TRUE(row(aid)["ai_analysis_json"].is_null());
  }
  // This is valid JSON but not an object, and it is reported as a failed call, not as unreadable
  // text.
  llm_.script(FakeLlmReply::text("[1, 2]"));
  EXPECT_EQ(status_of([&] { exam::analyze_attempt_route(admin, kExamTenant, aid, false); }).second.rfind(
                "AI 调用失败: ", 0),
            0u);

  EXPECT_EQ(status_of([&] { exam::read_attempt_analysis(admin, kExamTenant, aid); }), Expect(404, "尚未分析"));
  // A record that does not decode reads as not yet analysed, the same answer as for none.
  storage::update(domains::hr::exam_attempt_table(), {{"ai_analysis_json", "{broken"}}, storage::Where().eq("id", aid));
  EXPECT_EQ(status_of([&] { exam::read_attempt_analysis(admin, kExamTenant, aid); }), Expect(404, "尚未分析"));
  EXPECT_EQ(status_of([&] { exam::read_attempt_analysis(admin, "c2", aid); }), Expect(404, "attempt 不存在"));
  // Only the analyse route replaces a record that no longer decodes.
  llm_.script(FakeLlmReply::text("{\"cognitive\": {\"score_pts\": 60}}"));
  // force is false here: a broken record does not count as cached.
  EXPECT_EQ(exam::analyze_attempt_route(admin, kExamTenant, aid, false)["cached"], false);
  EXPECT_EQ(exam::read_attempt_analysis(admin, kExamTenant, aid)["analysis"]["cognitive_pts"], 60);

  const int64_t open = attempt(sid, {{"finished_at", nullptr}});
  EXPECT_EQ(status_of([&] { exam::analyze_attempt_route(admin, kExamTenant, open, false); }),
            Expect(400, "候选人尚未交卷，无法分析"));
  const int64_t thin = attempt(sid, {{"answers_json", R"({"1": 1})"}});
  EXPECT_EQ(status_of([&] { exam::analyze_attempt_route(admin, kExamTenant, thin, false); }),
            Expect(400, "本卷答题未完成（作废），无有效结果可分析"));
  // An intern gets the same 404 as for an attempt that does not exist, so the reply does not
  // reveal that it does.
  EXPECT_EQ(status_of([&] { exam::analyze_attempt_route(viewer(6, "intern"), kExamTenant, aid, false); }),
            Expect(404, "attempt 不存在"));
}

TEST_F(AttemptAnalysisTest, InvalidAttemptGetsNoScore) {
  // started_at has to be moved as well as duration_sec, because the clock decides: 200 s is below
  // the 216 s that 108 items need.
  const int64_t aid = attempt(
      session(analysis_items(108)),
      {{"duration_sec", 200},
       {"data_id", "d9"},
       {"started_at", core::to_stored_text(core::now_utc() - std::chrono::seconds(200))}});
  llm_.script(FakeLlmReply::text("{\"cognitive\": {\"score_pts\": 90}, \"personality\": {\"score_pts\": 90}}"));
  const auto io_waiting = [] {
    return taskqueue::task_queue().stats()["queues"].value("io", Json(0)).get<int64_t>();
  };
  const int64_t io_before = io_waiting();
  const Json a = exam::run_attempt_analysis(aid)["analysis"];
  // One task more than before: this attempt has a data_id, and the low validity does not hold the
  // task back.
  EXPECT_EQ(io_waiting(), io_before + 1);
  // The model's two marks of 90 are not turned into a score once the attempt is invalid.
  EXPECT_TRUE(a["overall_score"].is_null());
  EXPECT_EQ(a["recommendation"], "结果不可信");
  EXPECT_EQ(a["recommendation_reason"],
            "作答效度异常：总用时 200s 低于 108 题的物理下限（2s/题）；CRT 0/36 低于随机作答期望，疑似随意作答。"
            "建议安排重测或面试核实，不给出综合分。");
}

TEST_F(AttemptAnalysisTest, EssayEvaluationIsStoredOnce) {
  add_candidate("d1", {{"name", "王五"}});
  // Three questions but only one answer, under "2". The questions set the number of pairs, and the
  // answers are matched to them by place.
  const int64_t aid = attempt(session(analysis_items(0, 0, 2)),
                              {{"data_id", "d1"}, {"essay_questions_json", R"(["甲", "乙", "丙"])"},
                               {"essay_answers_json", R"({"2": "答乙"})"}});
  std::vector<std::pair<std::string, std::string>> seen;
  std::string name;
  int calls = 0;
  // Keeps what it was called with, so the test can check the pairs and the name as well as the
  // number of calls.
  auto evaluator = [&](const auto& pairs, const std::string& n, const std::string&) {
    ++calls;
    seen = pairs;
    name = n;
    return Json{{"overall", {{"score", 70}}}};
  };
  EXPECT_EQ(exam::run_essay_evaluation_if_needed(aid, evaluator)["overall"]["score"], 70);
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{{"甲", ""}, {"乙", "答乙"}, {"丙", ""}}));
  // The name comes from the linked candidate, not from the 李四 entered on the attempt.
  EXPECT_EQ(name, "王五");
  // The first result is stored, so a second run returns null without calling the evaluator.
  EXPECT_TRUE(exam::run_essay_evaluation_if_needed(aid, evaluator).is_null());
  EXPECT_EQ(calls, 1);
  // An attempt without essay questions is skipped in the same way.
  const int64_t none = attempt(session(analysis_items(2)));
  EXPECT_TRUE(exam::run_essay_evaluation_if_needed(none, evaluator).is_null());
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace korvana::testing
