/*
 * Checks which route choose_candidate_path picks for a candidate and what a server route leaves
 * behind. The tests swap the decision services in s_, set the scope job on the shared ctx_, then
 * call choose(). A buffered candidate waits in ctx_.handoff_buffer until flush_handoff_buffer
 * posts it, so the scope job has to be set before the choice, and the choice made before the
 * flush. The last test runs that whole path against a fake HTTP server, including its failures.
 */
#include "src/site_pipeline/server_handoff.hpp"

#include "src/domains/hr/repository/candidates.hpp"
#include "src/domains/hr/tables/core_tables.hpp"
#include "src/link/agent_handoff.hpp"
#include "tests/site_pipeline/decision_fixture.hpp"
#include "tests/support/fake_http_server.hpp"

namespace korvana::site_pipeline {
namespace {

namespace repo = domains::hr::repo;
namespace hr = domains::hr;
using test::DecisionTest;
using testing::FakeAnswer;

class HandoffTest : public DecisionTest {
 protected:
  void SetUp() override {
    DecisionTest::SetUp();
    // Both lambdas read the members through this at call time, so a test can flip selects_ or
    // remote_ between two choices without installing them again.
    s_.skill_mode_selects = [this](std::optional<int64_t>) { return selects_; };
    s_.skill_mode_remote = [this] { return remote_; };
  }
  // Reads the interaction afresh on each call, and for "c1" even after a test has moved cand_ to
  // another id. The status is a separate argument, so a test can vary it without writing a row.
  CandidatePath choose(std::optional<std::string> status) {
    return choose_candidate_path(ctx_, *agent_, cand_, repo::get_interaction("c1"), status, s_);
  }
  bool selects_ = true;
  bool remote_ = true;
};

TEST_F(HandoffTest, PathChoice) {
  int64_t job = seed(hr::jobs_table(), {{"title", "销售"}});
  ctx_.scope_job = repo::get_job(job);

  selects_ = false;  // remote on, job not selected
  EXPECT_EQ(choose("greeted"), CandidatePath::deterministic);

  selects_ = true;  // a greeted candidate is buffered without touching the page
  EXPECT_EQ(choose("greeted"), CandidatePath::server_buffered);
  EXPECT_TRUE(agent_->calls().empty());
  ASSERT_EQ(ctx_.handoff_buffer.size(), 1u);
  EXPECT_EQ(ctx_.handoff_buffer[0]["job_id"], job);
  EXPECT_EQ(ctx_.handoff_buffer[0]["db_status"], "greeted");
  EXPECT_EQ(ctx_.handoff_buffer[0]["_candidate"]["data_id"], "c1");

  // A new candidate whose list job misses the scope and whose stored base
  // information confirms it is never sent.
  ctx_.handoff_buffer.clear();
  // The scope job is 销售 while both the list job and the stored base information say Java开发, so the
  // two sources agree on the mismatch.
  cand_.item.job = "Java开发工程师";
  Json cand{{"data_id", "c1"}, {"name", "张三"}, {"base_info", "期望：北京·Java开发 20-30K"},
            {"source", "boss"}};
  repo::upsert_candidate(cand);
  EXPECT_EQ(choose(std::nullopt), CandidatePath::server_skipped);
  EXPECT_TRUE(ctx_.handoff_buffer.empty());
  EXPECT_EQ(status(), "skipped_scope_mismatch");

  // Without stored base information the page gives it, and it goes along.
  cand["data_id"] = "c2";
  cand["base_info"] = nullptr;
  cand_.item.data_id = "c2";
  cand_.item.job = "销售";
  Json dims{{"age", {{"enabled", true}, {"mode", "hard_filter"}, {"max", 35}}}};
  storage::update(hr::jobs_table(), {{"special_dimensions", dims}}, storage::Where().eq("id", job));
  // scope_job is a copy of the row taken earlier, so it is loaded again to carry the new age
  // limit.
  ctx_.scope_job = repo::get_job(job);
  // The page text has a space at each end, which the buffered entry and the stored row must both
  // lose. Its 28岁 is within the limit of 35.
  agent_->script_one("fetch_detail", Json{{"base_text", " 28岁 5年销售 "}, {"work_items", {"某公司 销售"}}});
  EXPECT_EQ(choose("new"), CandidatePath::server_buffered);
  ASSERT_EQ(ctx_.handoff_buffer.size(), 1u);
  EXPECT_EQ(ctx_.handoff_buffer[0]["base_text"], "28岁 5年销售");
  EXPECT_EQ(ctx_.handoff_buffer[0]["work_items"], Json::array({"某公司 销售"}));
  EXPECT_EQ(repo::get_candidate("c2").value()["base_info"], "28岁 5年销售");
}

TEST_F(HandoffTest, LocalSkillRunFallsBackOnlyOnItsMarker) {
  remote_ = false;
  std::string answer = "processed_by_agent_v2";
  // answer is captured by reference, so assigning to it below changes what the next run reports.
  s_.local_skill_run = [&](const Json&, const Json&, const std::optional<std::string>&,
                           std::optional<int64_t>, std::optional<int64_t>, const std::string&) {
    return Json{{"status", answer}};
  };
  EXPECT_EQ(choose("greeted"), CandidatePath::local_handled);
  answer = "failed";  // any end of a run counts as handled
  EXPECT_EQ(choose("greeted"), CandidatePath::local_handled);
  answer = "fallback_to_legacy";
  EXPECT_EQ(choose("greeted"), CandidatePath::deterministic);
  // A run that throws must not escape the choice: the candidate takes the deterministic path, as
  // with the marker.
  s_.local_skill_run = [](auto&&...) -> Json { throw std::runtime_error("runtime down"); };
  EXPECT_EQ(choose("greeted"), CandidatePath::deterministic);
}

TEST_F(HandoffTest, DeliveryPerScopeAndFailures) {
  testing::FakeHttpServer server;
  env().set("SYNC_SERVER_URL", server.base_url());
  env().set("AGENT_TOKEN", "agt_x");
  // Uses the real link call, so the request body and the handling of HTTP errors are exercised
  // rather than stubbed.
  s_.batch_post = [](const Json& c, const Json& j, int64_t o, std::optional<int64_t> a,
                     const std::string& t) { return link::batch_post_candidates(c, j, o, a, t, 5); };
  ctx_.target_jobs = {Json{{"id", 1}, {"title", "销售"}}, Json{{"id", 2}, {"title", "客服"}},
                      Json{{"id", 3}, {"title", "运营"}}};
  // The local account id 5 and the server's id 77 differ on purpose: the body must carry 77.
  ctx_.site_account = Json{{"id", 5}, {"server_account_id", 77}};
  ctx_.owner_id = 3;
  server.on("POST", "/api/agent/process_candidates",
            FakeAnswer::json({{"ok", true}, {"agent_run_ids", {"r1"}}, {"spawned", 1}}));
  // One flush per scope gives three requests. Each lists all three target jobs, but its single
  // candidate belongs to the scope that was current when it was buffered.
  for (int scope = 0; scope < 3; ++scope) {
    ctx_.scope_job = ctx_.target_jobs[scope];
    EXPECT_EQ(choose("greeted"), CandidatePath::server_buffered);
    flush_handoff_buffer(ctx_, s_);
    EXPECT_TRUE(ctx_.handoff_buffer.empty());
  }
  auto sent = server.requests("POST", "/api/agent/process_candidates");
  ASSERT_EQ(sent.size(), 3u);
  for (const auto& r : sent) {
    Json body = r.json();
    EXPECT_EQ(body["target_jobs"].size(), 3u);
    EXPECT_EQ(body["owner_user_id"], 3);
    EXPECT_EQ(body["boss_account_id"], 77);
    EXPECT_EQ(body["tenant_id"], "default");
    ASSERT_EQ(body["candidates"].size(), 1u);
    // Buffered entries hold underscore keys such as _candidate for local use, and none of them may
    // reach the server.
    for (auto it = body["candidates"][0].begin(); it != body["candidates"][0].end(); ++it)
      EXPECT_FALSE(it.key().starts_with("_")) << it.key();
  }
  EXPECT_EQ(sent[2].json()["candidates"][0]["job_id"], 3);
  EXPECT_TRUE(alerts_.empty());

  struct Case {
    const char* name;
    FakeAnswer answer;
    size_t alerts;
  };
  // Only a refused credential (401) and a failing server (502) raise the alert; a rejected batch
  // or a reply without run ids ends without one.
  const std::vector<Case> cases = {
      {"credential refused", FakeAnswer::text("revoked", 401), 1},
      {"server down", FakeAnswer::text("bad gateway", 502), 1},
      {"batch refused", FakeAnswer::text("bad batch", 422), 0},
      {"reply without run ids", FakeAnswer::json({{"ok", true}}), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    alerts_.clear();
    server.on("POST", "/api/agent/process_candidates", c.answer);
    // Two candidates share one flush, so a failure gives one alert for the batch, not one per
    // candidate.
    EXPECT_EQ(choose("greeted"), CandidatePath::server_buffered);
    EXPECT_EQ(choose("greeted"), CandidatePath::server_buffered);
    flush_handoff_buffer(ctx_, s_);
    // The buffer is emptied after a failed delivery too, so the next case starts with no
    // leftovers.
    EXPECT_TRUE(ctx_.handoff_buffer.empty());
    ASSERT_EQ(alerts_.size(), c.alerts);
    if (c.alerts) {
      EXPECT_EQ(alerts_[0]["scope"], "agent_proxy_unreachable");
      EXPECT_EQ(alerts_[0]["title"], "服务器 agent runtime 不可达");
    }
  }
  // Nothing buffered: nothing sent.
  size_t before = server.requests("POST", "/api/agent/process_candidates").size();
  flush_handoff_buffer(ctx_, s_);
  EXPECT_EQ(server.requests("POST", "/api/agent/process_candidates").size(), before);
}

}  // namespace
}  // namespace korvana::site_pipeline
