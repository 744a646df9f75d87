// The live interview assistant: reply parsing, topic-line reconciliation,
// the sentinel, dimension scoring rules and the maintainer loop against a
// fake LLM provider and scripted model calls.
#include "src/domains/hr/interview/assist.hpp"

#include <condition_variable>
#include <mutex>

#include "src/ai/llm_client.hpp"
#include "src/config/config.hpp"
#include "src/domains/hr/interview/asr/transcript_store.hpp"
#include "src/domains/hr/interview/score_events.hpp"
#include "src/events/event_bus.hpp"
#include "tests/domains/interview/interview_fixture.hpp"
#include "tests/support/fake_llm_provider.hpp"
#include "tests/support/wait.hpp"

namespace korvana::domains::hr::interview {
namespace {

using korvana::testing::FakeLlmProvider;
using korvana::testing::FakeLlmReply;
using korvana::testing::InterviewTest;
using korvana::testing::kExamTenant;

TEST(AssistParse, RepliesAndUpdateEntries) {
  auto fenced = parse_maintainer("```json\n{\"open_question\": \"项目经历\", \"new_question\": \"\"}\n```");
  ASSERT_TRUE(fenced.has_value());
  EXPECT_EQ((*fenced)["open_question"], "项目经历");
  EXPECT_TRUE((*fenced)["new_question"].is_null());
  EXPECT_FALSE(parse_maintainer("[1, 2]").has_value());
  EXPECT_FALSE(parse_maintainer("not json").has_value());
  auto out = parse_maintainer(R"({"open_eval": "x", "dimension_updates": [
      {"slot": "A", "score": "88", "evidence": "e"},
      {"slot": "B", "score": 130, "evidence": "e", "confidence": "high", "reason": " r "},
      {"slot": "C", "score": "high", "evidence": "e"},
      {"slot": "D", "score": 50},
      {"slot": " ", "score": 50, "evidence": "e"},
      {"slot": "E", "score": 70.9, "evidence": "e"}]})");
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE((*out)["open_eval"].is_null());
  const Json& u = (*out)["dimension_updates"];
  ASSERT_EQ(u.size(), 3u);
  EXPECT_EQ(u[0]["score"], 88);
  EXPECT_EQ(u[0]["confidence"], "medium");
  EXPECT_EQ(u[1]["score"], 100);
  EXPECT_EQ(u[1]["reason"], "r");
  EXPECT_EQ(u[2]["score"], 70);
}

TEST(AssistReconcile, LinesOpenEvaluateAndSeal) {
  auto [l1, e1] = reconcile(Json::array(), {{"open_question", ""}, {"new_question", "项目经历"}});
  ASSERT_EQ(l1.size(), 1u);
  EXPECT_EQ(l1[0]["round"], 1);
  EXPECT_EQ(e1, Json::array({{{"kind", "round_open"}, {"round", 1}, {"question", "项目经历"}}}));
  auto [l2, e2] = reconcile(l1, {{"open_question", "项目经历"}, {"open_eval", {{"comment", "扎实"}, {"score", 72}}}});
  ASSERT_EQ(e2.size(), 1u);
  EXPECT_EQ(e2[0]["kind"], "eval");
  EXPECT_EQ(e2[0]["status"], "complete");
  EXPECT_EQ(e2[0]["score"], 72);
  auto [same, none] = reconcile(l2, {{"open_question", "项目经历"}, {"open_eval", {{"comment", "扎实"}, {"score", 72}}}});
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(same, l2);
  auto [l3, e3] = reconcile(l2, {{"new_question", "离职动机"}});
  ASSERT_EQ(l3.size(), 2u);
  EXPECT_EQ(l3[0]["status"], "sealed");
  EXPECT_EQ(l3[1]["round"], 2);
  EXPECT_EQ(e3, Json::array({{{"kind", "round_open"}, {"round", 2}, {"question", "离职动机"}}}));
  // An evaluation does not apply to a line this very reply opened.
  auto [fresh, fe] = reconcile(Json::array(), {{"open_question", "稳定性"}, {"open_eval", {{"comment", "c"}, {"score", 9}}}});
  EXPECT_TRUE(fresh[0]["score"].is_null());
  // After a restart the numbering continues after the stored rounds.
  auto [cont, ce] = reconcile(Json::array(), {{"new_question", "新话题"}}, 4);
  EXPECT_EQ(cont[0]["round"], 5);
}

TEST(AssistSentinel, Cases) {
  const std::string answer20 = "我在上家公司负责订单系统的重构工作呢";  // 18 chars
  struct Case {
    const char* name;
    std::string window;
    const char* mode;
    const char* decision;
    Json hits;
  } cases[] = {
      {"direct question and answer", "面试官: 你为什么离开上一家公司？\n候选人: " + answer20 + "啊啊",
       "direct_qa", "trigger", Json::array({"candidate_text"})},
      {"explaining with an acknowledgement",
       "面试官: 我们这边主要是做跨境电商的平台业务，整个团队大概有三十个人左右，分成四个小组\n"
       "面试官: 岗位主要负责订单和支付相关的后端服务开发与日常维护工作\n候选人: 嗯嗯好的",
       "interviewer_explaining", "skip", Json::array({"candidate_text", "monologue_context"})},
      {"explaining with a proactive question",
       "面试官: 我们这边主要是做跨境电商的平台业务，整个团队大概有三十个人左右，分成四个小组\n"
       "面试官: 岗位主要负责订单和支付相关的后端服务开发与日常维护工作\n候选人: 我想问一下团队的晋升机制是怎样",
       "candidate_proactive", "trigger", Json::array({"candidate_text", "monologue_context"})},
      {"one character", "候选人: 嗯", "small_talk", "skip", Json::array()},
      {"speaker transition", "候选人: " + answer20 + "\n面试官: 好", "candidate_elaboration", "trigger",
       Json::array({"candidate_text", "speaker_transition"})},
  };
  for (const auto& c : cases) {
    Json s = sentinel_decision(c.window);
    EXPECT_EQ(s["conversation_mode"], c.mode) << c.name;
    EXPECT_EQ(s["decision"], c.decision) << c.name;
    EXPECT_EQ(s["rule_hits"], c.hits) << c.name;
  }
  Json ack = sentinel_decision(cases[1].window);
  EXPECT_EQ(ack["candidate_signal"], "passive_acknowledgement");
  EXPECT_EQ(ack["no_score_reason"], "面试官正在介绍岗位情况，候选人仅确认理解");
  EXPECT_EQ(sentinel_decision(cases[0].window)["candidate_signal"], "direct_answer");
}

TEST(AssistScoringRules, RubricSlotsAndStepLimits) {
  EXPECT_EQ(rubric_slots("岗位: x\n评分标准: {\"dimensions\": {\"A\": {}, \"B\": {}}}"),
            (std::set<std::string>{"A", "B"}));
  EXPECT_TRUE(rubric_slots("岗位: x\n评分标准: 看能力").empty());
  EXPECT_TRUE(rubric_slots("岗位: x").empty());
  EXPECT_EQ(step_limit("high"), 12);
  EXPECT_EQ(step_limit("medium"), 8);
  EXPECT_EQ(step_limit("whatever"), 3);
}

class AssistScoringTest : public InterviewTest {
 protected:
  AssistSession session(int64_t iv) {
    AssistSession s;
    s.interview_id = iv;
    s.tenant_id = kExamTenant;
    s.rubric = "岗位: 后端\n评分标准: {\"dimensions\": {\"A\": {}, \"B\": {}, \"C\": {}}}";
    return s;
  }
  static Json line(int round, const std::string& status = "open") {
    return {{"round", round}, {"question", "话题" + std::to_string(round)}, {"comment", nullptr},
            {"score", nullptr}, {"status", status}};
  }
  static Json update(const std::string& slot, int score, const std::string& confidence) {
    return {{"slot", slot}, {"score", score}, {"evidence", "原话"}, {"reason", "依据"},
            {"confidence", confidence}};
  }
  void seed_event(int64_t iv, const std::string& slot, int score, std::optional<int64_t> prev,
                  std::optional<int64_t> round, const std::string& actor = "ai") {
    ScoreEventInput in;
    in.interview_id = iv;
    in.data_id = "c1";
    in.slot = slot;
    in.score = score;
    in.previous_score = prev;
    in.source_round = round;
    in.actor = actor;
    append_event(in, kExamTenant);
    advance(1);
  }
  const Json trigger_ = {{"decision", "trigger"}};
};

TEST_F(AssistScoringTest, StepLimitsFollowConfidence) {
  struct Case {
    const char* confidence;
    bool projected;
    int stored;
  } cases[] = {{"medium", true, 78}, {"high", true, 82}, {"low", true, 73}, {"medium", false, 95}};
  for (const auto& c : cases) {
    const int64_t iv = seed_candidate(std::string("c") + c.confidence + (c.projected ? "p" : ""));
    if (c.projected) seed_event(iv, "A", 70, std::nullopt, std::nullopt, "hr");
    AssistSession s = session(iv);
    auto ids = apply_dimension_updates(s, {{"dimension_updates", {update("A", 95, c.confidence)}}},
                                       Json::array({line(1)}), "c1", "", &trigger_);
    ASSERT_EQ(ids.size(), 1u) << c.confidence;
    Json events = list_events(iv, kExamTenant);
    const Json& e = events.back();
    EXPECT_EQ(e["score"], c.stored) << c.confidence;
    EXPECT_EQ(e["source_round"], 1);
    EXPECT_EQ(e["actor"], "ai");
    if (c.projected) {
      EXPECT_EQ(e["previous_score"], 70);
      EXPECT_EQ(e["reason"], "依据（步长限幅:模型原始95）");
    }
  }
}

TEST_F(AssistScoringTest, RefusedProposalsOnlyReachTheTrace) {
  const int64_t iv = seed_candidate("c1");
  AssistSession s = session(iv);
  auto ids = apply_dimension_updates(s, {{"dimension_updates", {update("G", 80, "high")}}},
                                     Json::array({line(1)}), "c1", "", &trigger_);
  EXPECT_TRUE(ids.empty());
  EXPECT_EQ(list_trace(iv, "scoring", kExamTenant).back()["degrade_reason"], "unknown_dimension_slot");

  for (int i = 0; i < 4; ++i)
    apply_dimension_updates(s, {{"dimension_updates", {update("A", 60 + i, "high")}}},
                            Json::array({line(1)}), "c1", "", &trigger_);
  EXPECT_EQ(list_events(iv, kExamTenant).size(), 3u);
  EXPECT_EQ(list_trace(iv, "scoring", kExamTenant).back()["degrade_reason"], "dimension_round_throttled");
  apply_dimension_updates(s, {{"dimension_updates", {update("A", 64, "high")}}},
                          Json::array({line(1, "sealed"), line(2)}), "c1", "", &trigger_);
  EXPECT_EQ(list_events(iv, kExamTenant).size(), 4u);

  const Json skip = {{"decision", "skip"}};
  ids = apply_dimension_updates(s, {{"dimension_updates", {update("A", 10, "high"), update("B", 10, "high")}}},
                                Json::array({line(2)}), "c1", "", &skip);
  EXPECT_TRUE(ids.empty());
  const Json last = list_trace(iv, "scoring", kExamTenant).back();
  EXPECT_EQ(last["validation_status"], "degraded");
  EXPECT_EQ(last["degrade_reason"], "sentinel_skip_but_agent_returned_updates");
  EXPECT_EQ(last["parsed_updates"].size(), 2u);
}

TEST_F(AssistScoringTest, SealedLineRollsBackContradictingMovement) {
  const int64_t iv = seed_candidate("c1");
  seed_event(iv, "C", 60, 80, 1);
  seed_event(iv, "C", 40, 60, 1);
  seed_event(iv, "A", 75, 70, 1);
  AssistSession s = session(iv);
  Json sealed = line(1, "sealed");
  EXPECT_TRUE(reconcile_sealed_round(s, sealed, "c1").empty());  // no score
  sealed["score"] = 50;
  EXPECT_TRUE(reconcile_sealed_round(s, sealed, "c1").empty());
  sealed["score"] = 70;
  sealed["comment"] = "表现稳定";
  auto ids = reconcile_sealed_round(s, sealed, "c1");
  ASSERT_EQ(ids.size(), 1u);
  const Json e = list_events(iv, kExamTenant).back();
  EXPECT_EQ(e["dimension_slot"], "C");
  EXPECT_EQ(e["score"], 80);
  EXPECT_EQ(e["previous_score"], 40);
  EXPECT_EQ(e["event_kind"], "round_reconcile");
  EXPECT_EQ(e["evidence"], "表现稳定");
  EXPECT_EQ(e["reason"], "轮末对账:该轮卡片结论(70分)与维度净变动(-40)方向矛盾,回滚到轮前基线");
  EXPECT_EQ(list_trace(iv, "scoring", kExamTenant).back()["kind"], "round_reconcile");
}

// The maintainer loop with scripted model calls.
class AssistLoopTest : public InterviewTest {
 protected:
  void SetUp() override {
    InterviewTest::SetUp();
    set_assist_chat([this](const std::string& system, const std::string& user, const core::CancelToken& cancel) {
      std::unique_lock g(mu_);
      users_.push_back(user);
      system_ = system;
      ++calls_;
      cv_.notify_all();
      while (hold_) {
        if (cancel.cancelled()) throw core::Cancelled();
        cv_.wait_for(g, std::chrono::milliseconds(5));
      }
      std::string r = replies_.empty() ? R"({"open_question": "", "dimension_updates": []})" : replies_.front();
      if (replies_.size() > 1) replies_.erase(replies_.begin());
      return r;
    });
  }
  void say(int64_t iv, int index, int speaker, const std::string& text) {
    asr::ensure(iv, kExamTenant);
    asr::append(iv, {"v1", index, speaker, text, std::nullopt, std::nullopt});
    note_bubble(iv, kExamTenant, "", text);
  }
  void wait_calls(int n) {
    std::unique_lock g(mu_);
    ASSERT_TRUE(cv_.wait_for(g, korvana::testing::kHangGuard, [&] { return calls_ >= n; }))
        << "the model was called " << calls_ << " times, not " << n;
  }
  void hold(bool on) {
    std::lock_guard g(mu_);
    hold_ = on;
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> replies_;
  std::vector<std::string> users_;
  std::string system_;
  int calls_ = 0;
  bool hold_ = false;
};

TEST_F(AssistLoopTest, StepOpensLineScoresPublishesAndStores) {
  const int64_t iv = seed_candidate("c1");
  auto sub = events::subscribe(kExamTenant);
  replies_ = {R"({"open_question": "", "new_question": "后端项目经历", "open_eval": null,
      "dimension_updates": [{"slot": "B", "score": 82, "evidence": "负责订单系统重构", "reason": "有深度", "confidence": "high"}]})"};
  asr::ensure(iv, kExamTenant);
  asr::append(iv, {"v1", 0, 0, "你为什么做订单系统重构？", std::nullopt, std::nullopt});
  say(iv, 1, 1, "我负责订单系统重构，把接口延迟降了一半");
  wait_assist_idle();
  EXPECT_EQ(note_bubble(iv, kExamTenant, "", "   "), "ignored");
  EXPECT_NE(system_.find("评分标准: {\"dimensions\""), std::string::npos);
  EXPECT_NE(system_.find("## 任务:滚动维护考察线"), std::string::npos);
  EXPECT_NE(users_.back().find("面试官: 你为什么做订单系统重构？\n候选人: 我负责订单系统重构"), std::string::npos);
  const Json lines = assist_session_lines(iv);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["question"], "后端项目经历");
  auto event = sub.next(std::chrono::seconds(2));
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ((*event)["data"], (Json{{"interview_id", iv}, {"kind", "round_open"}, {"round", 1},
                                    {"question", "后端项目经历"}}));
  const Json stored = parse_json_or(record(iv)["assist_cards_json"].get<std::string>(), nullptr);
  EXPECT_EQ(stored["kind"], "scores");
  EXPECT_EQ(stored["list"], lines);
  const Json events = list_events(iv, kExamTenant);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["score"], 82);
  EXPECT_EQ(events[0]["source_round"], 1);
  const Json dims = parse_json_or(record(iv)["interview_dimensions_json"].get<std::string>(), nullptr);
  EXPECT_EQ(dims["B"]["interview_score"], 82);
  EXPECT_EQ(list_trace(iv, "assist", kExamTenant).back()["status"], "applied");
}

TEST_F(AssistLoopTest, BurstDuringOneCallCostsExactlyOneMoreStep) {
  const int64_t iv = seed_candidate("c1");
  hold(true);
  say(iv, 0, 0, "第一句");
  wait_calls(1);
  for (int i = 1; i <= 5; ++i) say(iv, i, 1, "补充" + std::to_string(i));
  hold(false);
  wait_assist_idle();
  ASSERT_EQ(calls_, 2);
  for (int i = 1; i <= 5; ++i)
    EXPECT_NE(users_[1].find("补充" + std::to_string(i)), std::string::npos);
}

TEST_F(AssistLoopTest, StopDuringTheCallPublishesAndStoresNothing) {
  const int64_t iv = seed_candidate("c1");
  auto sub = events::subscribe(kExamTenant);
  replies_ = {R"({"new_question": "话题"})"};
  hold(true);
  say(iv, 0, 0, "你好");
  wait_calls(1);
  reset_session(iv);
  wait_assist_idle();
  EXPECT_FALSE(sub.next(std::chrono::milliseconds(50)).has_value());
  EXPECT_TRUE(record(iv)["assist_cards_json"].is_null());
  EXPECT_TRUE(list_trace(iv, "assist", kExamTenant).empty());
}

TEST_F(AssistLoopTest, UnreadableReplyDegradesAndRestartContinuesNumbering) {
  const int64_t iv = seed_candidate("c1");
  auto sub = events::subscribe(kExamTenant);
  replies_ = {"not json"};
  say(iv, 0, 0, "你好");
  wait_assist_idle();
  auto degraded = sub.next(std::chrono::seconds(2));
  ASSERT_TRUE(degraded.has_value());
  EXPECT_EQ((*degraded)["data"]["status"], "degraded");
  EXPECT_EQ((*degraded)["data"]["reason"], "parse_failed");
  EXPECT_EQ(list_trace(iv, "assist", kExamTenant).back()["raw_output"], "not json");

  // An earlier session of this interview stored line 3; after a stop the
  // next session opens line 4.
  ScoreEventInput in;
  in.interview_id = iv;
  in.data_id = "c1";
  in.slot = "A";
  in.score = 70;
  in.actor = "ai";
  in.source_round = 3;
  append_event(in, kExamTenant);
  reset_session(iv);
  replies_ = {R"({"new_question": "新话题"})"};
  say(iv, 1, 1, "继续");
  wait_assist_idle();
  EXPECT_EQ(assist_session_lines(iv)[0]["round"], 4);
}

TEST_F(AssistLoopTest, KeepsTheNewestFiftyLines) {
  const int64_t iv = seed_candidate("c1");
  for (int i = 1; i <= 55; ++i) {
    replies_ = {R"({"new_question": "话题)" + std::to_string(i) + R"("})"};
    say(iv, i, i % 2, "句子" + std::to_string(i));
    wait_assist_idle();
  }
  const Json lines = assist_session_lines(iv);
  ASSERT_EQ(lines.size(), 50u);
  EXPECT_EQ(lines.front()["round"], 6);
  EXPECT_EQ(lines.back()["round"], 55);
  const Json stored = parse_json_or(record(iv)["assist_cards_json"].get<std::string>(), nullptr);
  EXPECT_EQ(stored["list"].size(), 50u);
}

class AssistLlmTest : public InterviewTest {
 protected:
  void SetUp() override {
    InterviewTest::SetUp();
    iso_->env().set("DEPLOY_MODE", "remote");
    iso_->env().set("DEEPSEEK_API_KEY", "sk-test");
    iso_->env().set("DEEPSEEK_BASE_URL", llm_.base_url());
    config::reload_for_tests();
    ai::reset_llm_state_for_tests();
  }
  void TearDown() override {
    ai::reset_llm_state_for_tests();
    InterviewTest::TearDown();
  }
  FakeLlmProvider llm_;
};

TEST_F(AssistLlmTest, MaintainerCallsTheProviderInJsonMode) {
  const int64_t iv = seed_candidate("c1");
  llm_.script(FakeLlmReply::text(R"({"open_question": "自我介绍", "open_eval": null, "new_question": null, "dimension_updates": []})"));
  asr::ensure(iv, kExamTenant);
  asr::append(iv, {"v1", 0, 0, "请介绍一下你自己", std::nullopt, std::nullopt});
  note_bubble(iv, kExamTenant, "interviewer", "请介绍一下你自己");
  wait_assist_idle();
  ASSERT_EQ(llm_.count(), 1u);
  const Json body = llm_.bodies()[0];
  EXPECT_EQ(body["max_tokens"], 400);
  EXPECT_EQ(body["temperature"], 0.3);
  EXPECT_EQ(body["response_format"]["type"], "json_object");
  EXPECT_EQ(body["messages"][0]["role"], "system");
  EXPECT_EQ(assist_session_lines(iv)[0]["question"], "自我介绍");
}

}  // namespace
}  // namespace korvana::domains::hr::interview
