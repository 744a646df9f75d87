// The verdict layer of proactive sourcing against a real database and the
// fake LLM provider.
#include "src/site_pipeline/sourcing_verdicts.hpp"

#include "src/core/cancel.hpp"
#include "src/domains/hr/repository/interactions.hpp"
#include "src/domains/hr/tables/core_tables.hpp"
#include "src/site_pipeline/active_sourcing.hpp"
#include "src/site_pipeline/sourcing_runs.hpp"
#include "tests/domains/pipeline/llm_task_fixture.hpp"

namespace korvana::site_pipeline {
namespace {

namespace repo = domains::hr::repo;
using testing::FakeLlmReply;
namespace hr = domains::hr;

// Leaves the structured fields such as geek_age unset, and the fixed base_info appears word for
// word in the prompts expected below.
RecommendCard card(std::string id, std::string name = "张三") {
  RecommendCard c;
  c.boss_id = std::move(id);
  c.name = std::move(name);
  c.base_info = "28岁 5年 本科";
  return c;
}

class VerdictsTest : public testing::LlmTaskTest {
 protected:
  // With no decide function the judge asks the model, here the fake LLM; passing one replaces that
  // call.
  SourcingJudgeState state(DecisionFn decide = {}) {
    SourcingJudgeState s;
    s.job_id = 3;
    s.job_title = "店长";
    s.job_context = "店长\n经验要求：3年";
    // Verdicts are looked up by this fingerprint, so tests that store one for the judge to find
    // must write it with s.fingerprint.
    s.fingerprint = verdict_fingerprint(s.job_context, nullptr);
    s.tenant_id = "default";
    s.decide = std::move(decide);
    return s;
  }
  static DecisionFn keep_if(std::set<std::string> ids, int* calls = nullptr) {
    return [ids, calls](const RecommendCard& c, const std::string&, const std::string&,
                        const core::CancelToken&) {
      if (calls) ++*calls;
      return MatchVerdict{ids.count(c.boss_id) > 0, ids.count(c.boss_id) ? "对口" : "不对口"};
    };
  }
};

// The id is trimmed before it gets its prefix, so "  abc " and "abc" share one key, and a blank id
// has no key at all.
TEST(SourcingCards, KeysAndText) {
  struct Case {
    std::string id;
    std::optional<std::string> key;
  };
  for (const auto& c : std::vector<Case>{
           {"abc", "geek:abc"}, {"  abc ", "geek:abc"}, {"", std::nullopt}, {"   ", std::nullopt}})
    EXPECT_EQ(data_id_for(card(c.id)), c.key) << "'" << c.id << "'";

  RecommendCard c = card("g1");
  c.expect = "上海 店长";
  c.salary = "8-10K";
  c.tags = {"零售", "排班"};
  c.work_exps = "某超市 2019-2024";
  // Filled fields are joined with " / " in a fixed order and empty ones leave no label behind, so
  // a bare card gives an empty string.
  EXPECT_EQ(card_to_candidate_info(c),
            "姓名:张三 / 28岁 5年 本科 / 期望:上海 店长 / 期望薪资:8-10K / 经历:某超市 2019-2024 / "
            "技能:零售、排班");
  RecommendCard bare;
  EXPECT_EQ(card_to_candidate_info(bare), "");
}

TEST_F(VerdictsTest, JobContextAndFingerprint) {
  const std::string long_desc(450, 'x');
  Json job = {{"title", "店长"},
              {"experience", " 3-5年 "},
              {"target_candidate_profile", "有连锁门店经验"},
              {"description", long_desc}};
  // The title comes from the job passed in, not from the title argument. The experience is
  // trimmed, and the 450-character description is cut to 400 plus an ellipsis.
  const std::string ctx = build_job_context(3, "忽略", "default", job);
  EXPECT_EQ(ctx, "店长\n经验要求：3-5年\n目标候选人画像：有连锁门店经验\n招聘文案：" +
                     std::string(400, 'x') + "…");
  // With no job id, or an id that matches no row, the title argument is the whole context.
  EXPECT_EQ(build_job_context(std::nullopt, "收银员", "default"), "收银员");
  EXPECT_EQ(build_job_context(999, "收银员", "default"), "收银员");
  const int64_t id = seed(hr::jobs_table(), {{"title", "店员"}, {"description", "门店销售"}});
  EXPECT_EQ(build_job_context(id, "x", "default"), "店员\n招聘文案：门店销售");

  const Json dims = {{"age", {{"max_age", 35}, {"enabled", true}}}};
  // Key order must not matter, or the same settings would miss verdicts already stored for them.
  const Json same_dims_other_order = {{"age", {{"enabled", true}, {"max_age", 35}}}};
  const std::string fp = verdict_fingerprint(ctx, dims);
  EXPECT_EQ(fp.size(), 16u);
  EXPECT_EQ(verdict_fingerprint(ctx, same_dims_other_order), fp);
  EXPECT_NE(verdict_fingerprint(ctx + "改", dims), fp);
  EXPECT_NE(verdict_fingerprint(ctx, {{"age", {{"max_age", 30}, {"enabled", true}}}}), fp);
  // Missing dimensions and an empty object count as the same basis.
  EXPECT_EQ(verdict_fingerprint(ctx, nullptr), verdict_fingerprint(ctx, Json::object()));
}

TEST_F(VerdictsTest, SlotsLifetimeAndEviction) {
  // An old single verdict reads as its own slot; without a fingerprint as none.
  repo::update_interaction(
      "geek:a",
      {{"sourcing_verdict_json",
        R"({"keep": true, "reason": "r", "judged_at": "2026-12-14T03:00:00", "fingerprint": "fpold"})"}});
  EXPECT_TRUE(read_cached_verdict("geek:a", "default", "fpold"));
  repo::update_interaction(
      "geek:b", {{"sourcing_verdict_json",
                  R"({"keep": true, "judged_at": "2026-12-14T03:00:00", "fingerprint": ""})"}});
  EXPECT_FALSE(read_cached_verdict("geek:b", "default", ""));
  // Stored JSON that is not an object reads as no verdict instead of failing.
  repo::update_interaction("geek:c", {{"sourcing_verdict_json", "[1, 2]"}});
  EXPECT_FALSE(read_cached_verdict("geek:c", "default", "x"));

  // Exactly the lifetime still counts; a second more does not.
  at_utc(core::make_timestamp(2026, 12, 1, 4, 0));
  // Judged on 1 December at 04:00, so the reads on 8 December fall exactly seven days later and
  // then one second past that.
  write_verdict("geek:d", true, "对口", 3, "fp1", "default");
  at_utc(core::make_timestamp(2026, 12, 8, 4, 0));
  EXPECT_TRUE(read_cached_verdict("geek:d", "default", "fp1"));
  at_utc(core::make_timestamp(2026, 12, 8, 4, 0, 1));
  EXPECT_FALSE(read_cached_verdict("geek:d", "default", "fp1"));
  // The lifetime is applied on reading and an expired verdict stays stored, so a longer one makes
  // the same row valid again.
  env().set("ACTIVE_SOURCING_VERDICT_TTL_DAYS", "30");
  EXPECT_TRUE(read_cached_verdict("geek:d", "default", "fp1"));

  // A fifth basis evicts the oldest judgement; the interaction's job is untouched.
  for (int i = 2; i <= 5; ++i) {
    // Writes fp2 to fp5 on 10 to 13 December, and the distinct times settle which slot is oldest.
    // The lifetime is still 30 days, so fp1, twelve days old at the last write, goes because of
    // the limit of four slots and not its age.
    at_utc(core::make_timestamp(2026, 12, 8 + i, 4, 0));
    write_verdict("geek:d", i % 2 == 0, "r", 3, "fp" + std::to_string(i), "default");
  }
  Json stored = *repo::get_sourcing_verdict("geek:d");
  EXPECT_EQ(stored.size(), 4u);
  EXPECT_FALSE(stored.contains("fp1"));
  EXPECT_EQ(stored["fp2"]["keep"], true);
  EXPECT_EQ(stored["fp5"]["job_id"], 3);
  // The job id is kept inside the verdict slot only.
  EXPECT_TRUE((*repo::get_interaction("geek:d"))["job_id"].is_null());
}

TEST_F(VerdictsTest, JudgingOneCard) {
  auto s = state();
  s.special_dimensions = {{"age", {{"max_age", 35}, {"enabled", true}, {"mode", "hard_filter"}}}};
  // The hard filter drops a card with a structured age above the limit
  // without asking the model.
  RecommendCard old = card("old");
  old.geek_age = 48;
  // The result has three states: true and false are verdicts, while nullopt means that no verdict
  // was reached.
  EXPECT_EQ(judge_one(old, s), false);
  auto v = read_cached_verdict("geek:old", "default", s.fingerprint);
  ASSERT_TRUE(v);
  // rfind with position 0 tests for a prefix; the text after it depends on the filter that was
  // hit.
  EXPECT_EQ(json_str(*v, "reason").rfind("硬门槛命中:", 0), 0u);
  EXPECT_EQ(llm_.count(), 0u);

  // Missing structured values fail open: the model decides.
  llm_.script(FakeLlmReply::text("判断如下 {\"keep\": true, \"reason\": \"门店经验对口\"}"));
  EXPECT_EQ(judge_one(card("fresh"), s), true);
  EXPECT_EQ(json_str(*read_cached_verdict("geek:fresh", "default", s.fingerprint), "reason"),
            "门店经验对口");
  // The card dropped by the hard filter counts as judged too, which makes two judged and one kept.
  EXPECT_EQ(s.judged, 2);
  EXPECT_EQ(s.kept, 1);
  // The first request belongs to the card "fresh", because the hard filter settled the earlier one
  // without a call.
  const Json body = llm_.bodies()[0];
  EXPECT_DOUBLE_EQ(body["temperature"].get<double>(), 0.2);
  EXPECT_EQ(body["max_tokens"], 120);
  EXPECT_NE(body["messages"][1]["content"].get<std::string>().find(
                "岗位：店长\n经验要求：3年\n候选人：姓名:张三"),
            std::string::npos);

  // An unusable answer or a judge past its deadline stores nothing.
  llm_.script(FakeLlmReply::text("不知道"));
  EXPECT_EQ(judge_one(card("junk"), s), std::nullopt);
  // The slow judge answers only once the deadline has cancelled it.
  auto slow = state([](const RecommendCard&, const std::string&, const std::string&,
                       const core::CancelToken& cancel) {
    core::sleep_for(std::chrono::hours(1), cancel);
    return MatchVerdict{true, "late"};
  });
  // The judge would sleep for an hour, so this test also depends on the deadline's cancel token
  // waking it.
  slow.deadline_seconds = 0.05;
  EXPECT_EQ(judge_one(card("slow"), slow), std::nullopt);
  EXPECT_FALSE(repo::get_sourcing_verdict("geek:junk"));
  EXPECT_FALSE(repo::get_sourcing_verdict("geek:slow"));
  // A blank id has no key to store a verdict under, so the card is not judged.
  EXPECT_EQ(judge_one(card(" "), s), std::nullopt);

  // Called directly, the model judge throws on an answer without JSON; judge_one turned the same
  // kind of answer into nullopt above.
  try {
    llm_.script(FakeLlmReply::text("no json"));
    judge_active_match(card("x"), "店长");
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("LLM 输出非法 JSON: ", 0), 0u);
  }
  // A quoted "false" must read as false; testing only for a non-empty string would keep the card.
  llm_.script(FakeLlmReply::text(R"({"keep": "false", "reason": "方向不符"})"));
  EXPECT_FALSE(judge_active_match(card("x"), "店长").keep);
}

TEST_F(VerdictsTest, PickSelection) {
  auto s = state();
  for (const char* id : {"k1", "k2", "k3", "k4"})
    write_verdict(std::string("geek:") + id, true, "对口", 3, s.fingerprint, "default");
  write_verdict("geek:d1", false, "不对口", 3, s.fingerprint, "default");
  // k1 has a keep verdict but a stored greeting time, which rules it out.
  repo::update_interaction("geek:k1", {{"greeted_at", "2026-12-13 02:00:00.000000"}});
  // An engaged namesake blocks k2.
  seed(hr::candidates_table(), {{"data_id", "chat-1"}, {"name", "李雷"}});
  repo::update_interaction("chat-1", {{"status", "screening"}});

  // In order: n1 is new, k1 already greeted, k2 blocked by its namesake, d1 judged unfit, the next
  // has no id, and k3 is the first card that can be picked. After it come n2, k4 and a repeat of
  // n1.
  std::vector<RecommendCard> cards = {
      card("n1", "新人甲"), card("k1", "已招呼"), card("k2", "李雷"),
      card("d1", "丢弃"),   card("", "无id"),     card("k3", "韩梅"),
      card("n2", "新人乙"), card("k4", "王五"),   card("n1", "新人甲")};
  // Index 7 is k4: here the card itself says it was greeted, with no stored greeting behind it.
  cards[7].greeted = true;
  std::vector<RecommendCard> new_faces;
  auto pick = select_pick(cards, {}, new_faces, s);
  ASSERT_TRUE(pick);
  EXPECT_EQ(pick->boss_id, "k3");
  ASSERT_EQ(new_faces.size(), 2u);  // scanned to the end, n1 once
  EXPECT_EQ(new_faces[0].boss_id, "n1");
  EXPECT_EQ(new_faces[1].boss_id, "n2");

  new_faces.clear();
  // With k3 excluded no judged card is left, and unjudged new faces are never picked in its place.
  EXPECT_FALSE(select_pick(cards, {"k3"}, new_faces, s));
}

TEST_F(VerdictsTest, MaskedNameCheck) {
  // An ordinary name or a surname without engaged records never asks the model.
  EXPECT_FALSE(masked_identity_blocked(card("m1", "张三"), "default"));
  // 王女士 hides the given name, but no engaged 王 is on record yet, so there is nobody to compare
  // with.
  EXPECT_FALSE(masked_identity_blocked(card("m2", "王女士"), "default"));
  EXPECT_EQ(llm_.count(), 0u);

  seed(hr::candidates_table(), {{"data_id", "chat-9"}, {"name", "王芳"}, {"base_info", "30岁"}});
  repo::update_interaction("chat-9", {{"status", "screening"}});
  // Now 王芳 is on record as engaged, so the model is asked, and its yes blocks the card.
  llm_.script(FakeLlmReply::text(R"({"same_person": true, "matched_name": "王芳"})"));
  EXPECT_TRUE(masked_identity_blocked(card("m2", "王女士"), "default"));
  const std::string user = llm_.bodies()[0]["messages"][1]["content"];
  EXPECT_NE(user.find("历史接触记录(同姓氏，共 1 条)：\n1. 姓名:王芳 / 30岁 / 经历:"),
            std::string::npos);

  // Neither an unusable answer nor a no blocks the card: only a clear match does.
  for (auto reply :
       {FakeLlmReply::text("说不准"), FakeLlmReply::text(R"({"same_person": false})")}) {
    llm_.script(reply);
    EXPECT_FALSE(masked_identity_blocked(card("m2", "王女士"), "default"));
  }
}

TEST_F(VerdictsTest, DryRunStoresNoVerdict) {
  env().set("DRY_RUN", "true");
  // The changed DRY_RUN has to be loaded into the configuration before the write that should see
  // it.
  config::reload_for_tests();
  write_verdict("geek:z", true, "r", 3, "fp", "default");
  EXPECT_FALSE(read_cached_verdict("geek:z", "default", "fp"));
}

TEST(SourcingBudget, SharesFollowPriorities) {
  struct Case {
    int budget;
    std::vector<std::optional<int>> priorities;
    std::vector<int> want;
  };
  const std::vector<Case> cases = {
      {6, {3, 1}, {4, 2}},                   // 4.5 and 1.5: halves to even
      {6, {std::nullopt, 0, 5}, {2, 2, 2}},  // absent or 0 counts as 5
      {2, {10, 1, 1}, {2, 1, 1}},            // never below 1
      {6, {}, {}},
      {5, {-1, 1}, {1, 5}},  // a zero sum divides by 1
  };
  // A share is budget times priority over the sum of priorities, rounded, then raised to at least
  // 1. For budget 2 and priorities 10, 1, 1 that is 1.67 and twice 0.17, giving 2, 1, 1, so the
  // shares can add up to more than the budget. With -1 and 1 the divisor becomes 1, and -5 is
  // raised to 1 while 5 stays.
  for (const auto& c : cases) EXPECT_EQ(sourcing_job_limits(c.budget, c.priorities), c.want);
}

TEST_F(VerdictsTest, OpenerIsOneCleanLine) {
  // The reply comes with outer spaces and corner quotes, and both must be gone from the greeting.
  llm_.script(FakeLlmReply::text(" 「您好，看您做过门店管理，方便发份简历吗」 "));
  RecommendCard c = card("o1");
  EXPECT_EQ(generate_active_greeting(c, "店长"), "您好，看您做过门店管理，方便发份简历吗");
  const Json body = llm_.bodies()[0];
  EXPECT_DOUBLE_EQ(body["temperature"].get<double>(), 0.9);
  EXPECT_EQ(body["max_tokens"], 200);
  // The whole message is compared, so any change to the prompt's wording or to the card text has
  // to be made here too.
  EXPECT_EQ(body["messages"][1]["content"],
            "岗位：店长\n候选人推荐卡片：姓名:张三 / 28岁 5年 本科\n"
            "（我方主动外联，候选人未发过任何消息、我们也没看过他简历）\n"
            "只输出一条中文破冰招呼，不要前缀或引号。");
  // The system prompt is only required to exist, so its wording can change freely.
  EXPECT_FALSE(body["messages"][0]["content"].get<std::string>().empty());
}

}  // namespace
}  // namespace korvana::site_pipeline
