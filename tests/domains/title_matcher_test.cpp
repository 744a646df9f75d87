/*
 * Checks how a job title from a candidate card is resolved to one of the stored jobs: by string
 * comparison first, then by asking a scripted language model. The model's answer is stored as a
 * title mapping, which settles later lookups of that title. The tests compare the number of
 * recorded requests before and after a call to prove whether the model was asked.
 */
#include "src/domains/hr/pipeline/title_matcher.hpp"

#include <gtest/gtest.h>

#include "src/domains/hr/repository/jobs.hpp"
#include "src/domains/hr/tables/core_tables.hpp"
#include "tests/domains/pipeline/llm_task_fixture.hpp"

namespace korvana::domains::hr {
namespace {

using testing::FakeLlmReply;
using testing::LlmTaskTest;

class TitleMatcherTest : public LlmTaskTest {
 protected:
  // The base setup comes first because seeding needs its database. Owner 7's description has 150
  // characters so that the prompt has something to cut, and owner 9 has only an inactive job,
  // which leaves that owner's pool empty.
  void SetUp() override {
    LlmTaskTest::SetUp();
    seed(jobs_table(), {{"id", 1}, {"title", "AI 工程师"}, {"owner_user_id", 7}, {"is_active", true},
                        {"description", std::string(150, 'd')}});
    seed(jobs_table(), {{"id", 2}, {"title", "跨境电商运营"}, {"owner_user_id", 8}, {"is_active", true}});
    seed(jobs_table(), {{"id", 3}, {"title", "停招岗位"}, {"owner_user_id", 9}, {"is_active", false}});
  }
  // Puts prose around the JSON so that the parser has to find the block. The id and confidence are
  // Json values, so a case can pass text in place of a number.
  std::string answer(const Json& job_id, const Json& confidence) {
    return "结论：" + Json{{"job_id", job_id}, {"confidence", confidence}, {"reason", "语义等价"}}.dump() +
           "\n以上";
  }
};

TEST_F(TitleMatcherTest, StringMatchesAndEmptyPoolsNeverAskTheModel) {
  EXPECT_EQ(json_int(*pipeline::resolve_job_by_title("ai工程师"), "id"), 1);  // normalised title
  EXPECT_FALSE(pipeline::resolve_job_by_title(""));
  EXPECT_FALSE(pipeline::resolve_job_by_title("跨境电商运营专家", 9));  // owner 9 has no active job
  EXPECT_TRUE(llm_.bodies().empty());
  // A match by string is not written to the mapping table.
  EXPECT_FALSE(repo::get_title_mapping("ai工程师"));
}

TEST_F(TitleMatcherTest, AnswersAreStoredByConfidenceAndAskedOnce) {
  // With no threshold set, 0.95 matches and 0.88 does not, yet the unsure answer still keeps its
  // job id. Job 99 is not in the pool and the id "1" is text, so both are stored without a job. A
  // confidence given as text is still read, and an unreadable reply is stored with 0.0.
  struct Case {
    const char* title;
    std::string reply;
    std::string threshold;
    bool matched;
    std::optional<int64_t> stored_job;
    std::string source;
    double confidence;
  } cases[] = {
      {"AI全栈工程师", answer(1, 0.95), "", true, 1, "ai", 0.95},
      {"AI开发", answer(1, 0.88), "", false, 1, "ai_unsure", 0.88},
      {"大模型工程师", answer(1, 0.85), "0.8", true, 1, "ai", 0.85},
      {"不存在的岗位", answer(99, 0.99), "", false, std::nullopt, "ai_unsure", 0.99},
      {"文本编号", answer("1", 0.99), "", false, std::nullopt, "ai_unsure", 0.99},
      {"无法读取", "我不知道", "", false, std::nullopt, "ai_unsure", 0.0},
      {"置信度文本", answer(1, "0.99"), "", true, 1, "ai", 0.99},
      // A long run before the block is read in one pass.
      {"长回复", "好的 {" + std::string(300000, ' ') + answer(1, 0.95), "", true, 1, "ai", 0.95},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    // Unsetting the variable keeps the 0.8 of one case from reaching the next.
    if (c.threshold.empty()) env().unset("AI_TITLE_MATCH_THRESHOLD");
    else env().set("AI_TITLE_MATCH_THRESHOLD", c.threshold);
    llm_.script({FakeLlmReply::text(c.reply)});
    const auto asked = llm_.bodies().size();
    auto job = pipeline::resolve_job_by_title(c.title);
    EXPECT_EQ(job.has_value(), c.matched);
    EXPECT_EQ(llm_.bodies().size(), asked + 1);
    auto m = repo::get_title_mapping(c.title);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->source, c.source);
    EXPECT_EQ(m->job_id, c.stored_job);
    // The fallback of -1 tells a missing confidence from a stored 0.0.
    EXPECT_DOUBLE_EQ(m->confidence.value_or(-1), c.confidence);
    // The stored answer settles the title: no second question.
    EXPECT_EQ(pipeline::resolve_job_by_title(c.title).has_value(), c.matched);
    EXPECT_EQ(llm_.bodies().size(), asked + 1);
  }
}

TEST_F(TitleMatcherTest, PromptShowsTheOwnersPoolAndFailuresAreNotStored) {
  // A failed request says nothing about the title, so no mapping is stored and the next call may
  // ask again.
  llm_.script({FakeLlmReply::status(400)});
  EXPECT_FALSE(pipeline::resolve_job_by_title("算法工程师", 7));
  EXPECT_FALSE(repo::get_title_mapping("算法工程师"));
  const std::string user = messages(0)[1]["content"];
  // Job 2 is active too but belongs to another owner, so it must not be listed. The description is
  // cut to 120 characters and ends in an ellipsis.
  EXPECT_EQ(user, "BOSS 候选人卡片上的岗位名：算法工程师\n\n系统活跃岗位列表（id / title / 描述摘要）：\n"
                  "- id=1 | title=AI 工程师 | desc=" + std::string(120, 'd') + "…\n\n请判断并输出 JSON。");
  llm_.script({FakeLlmReply::text(answer(1, 0.97))});
  EXPECT_EQ(json_int(*pipeline::resolve_job_by_title("算法工程师", 7), "id"), 1);
  // An in-force mapping of a job gone inactive resolves to nothing without a call.
  repo::update_job(1, {{"is_active", false}});
  const auto asked = llm_.bodies().size();
  EXPECT_FALSE(pipeline::resolve_job_by_title("算法工程师"));
  EXPECT_EQ(llm_.bodies().size(), asked);
}

}  // namespace
}  // namespace korvana::domains::hr
