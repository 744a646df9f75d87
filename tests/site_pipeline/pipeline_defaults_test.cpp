// What the pipeline installs into the scheduler and what its default
// services reach (speed profile, trace store, server resume upload), shown
// on the real code paths.
#include "src/domains/hr/services/action_trace.hpp"
#include "src/scheduler/autonomous_jobs.hpp"
#include "src/site_pipeline/active_sourcing.hpp"
#include "src/site_pipeline/outbound_gates.hpp"
#include "src/site_pipeline/pass_context.hpp"
#include "src/site_pipeline/pipeline_install.hpp"
#include "src/site_pipeline/polling_pass.hpp"
#include "src/speed_profile/speed_profile.hpp"
#include "tests/domains/repo_fixture.hpp"
#include "tests/support/fake_http_server.hpp"
#include "tests/support/log_capture.hpp"

namespace korvana::site_pipeline {
namespace {

// The defaults under test read the real environment and the process-wide speed profiles. Both are
// brought to a known state first, or settings on the machine running the tests could change the
// expected pacing and gates.
class PipelineDefaultsTest : public testing::RepoTest {
 protected:
  void SetUp() override {
    RepoTest::SetUp();
    env().unset("SPEED_PROFILE_LOCAL_OVERRIDE");
    env().unset("ACTIVE_HOURS_ALWAYS_ON");
    env().unset("BOSS_FORCE_RUN");
    env().unset("ACTIVE_SOURCING_SEND_SPACING");
    speed_profile::reset_for_tests();
  }
  void TearDown() override {
    speed_profile::reset_for_tests();
    RepoTest::TearDown();
  }
};

TEST_F(PipelineDefaultsTest, AutonomousPollHookRunsThePollingPass) {
  auto hooks = pipeline_autonomous_hooks();
  ASSERT_TRUE(hooks.boss_poll);
  ASSERT_TRUE(hooks.sourcing_tick);
  EXPECT_FALSE(hooks.probe_login_states);  // left to the scheduler's default
  at_cn(2026, 12, 19, 12, 0);              // a Saturday: the pass's own hours gate stops it
  testing::LogCapture log;
  // The result is ok with one job although the hours gate skipped the work: it says that the hook
  // ran, not that chats were handled. The log line is what proves the real pass was reached.
  Json r = hooks.boss_poll(7, {Json{{"id", 1}, {"title", "店长"}, {"owner_user_id", 7}}});
  EXPECT_EQ(r, (Json{{"ok", true}, {"owner_user_id", 7}, {"jobs", 1}}));
  EXPECT_TRUE(log.has("跳过 BOSS 轮询")) << log.text();
}

// The job id is a single space, which counts as missing. The refusal text comes from the tick
// itself, so getting it back shows that the hook is wired to the real code.
TEST_F(PipelineDefaultsTest, AutonomousSourcingHookRunsTheSourcingTick) {
  auto hooks = pipeline_autonomous_hooks();
  Json r = hooks.sourcing_tick(
      {.owner_user_id = 7, .job_id = 3, .job_title = "店长", .boss_job_id = " ", .limit = 2});
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["owner_user_id"], 7);
  EXPECT_EQ(r["job_id"], 3);
  EXPECT_EQ(r["msg"], "岗位缺 boss_part_time_job_id");
}

// Owners 7 and 8 have different profiles and owner 9 has none. No value for owner 9 means the
// caller must fall back to another source.
TEST_F(PipelineDefaultsTest, OwnerPacingComesFromTheSpeedProfile) {
  speed_profile::refresh_owner_profiles({{7, "aggressive"}, {8, "standard"}});
  PollServices poll = default_poll_services();
  ASSERT_TRUE(poll.owner_value);
  EXPECT_EQ(poll.owner_value(7, "BOSS_SCOPE_MAX_PER_ROUND"), "30");
  EXPECT_EQ(poll.owner_value(8, "BOSS_SCOPE_MAX_PER_ROUND"), "20");
  EXPECT_EQ(poll.owner_value(9, "BOSS_SCOPE_MAX_PER_ROUND"), std::nullopt);

  // Completing an empty SourcingEnv fills in the default services, so owner_value can be called
  // without being set here.
  const SourcingEnv sourcing = sourcing_detail::complete({});
  EXPECT_EQ(sourcing.owner_value(7, "ACTIVE_SOURCING_SEND_SPACING"), "4,12");
  EXPECT_EQ(sourcing_detail::send_spacing(sourcing, 7), (std::pair<double, double>{4, 12}));
  env().set("ACTIVE_SOURCING_SEND_SPACING", "1,2");
  // Owner 9 has no profile, so the spacing is read from the environment: "1,2" becomes the pair 1
  // and 2.
  EXPECT_EQ(sourcing_detail::send_spacing(sourcing, 9), (std::pair<double, double>{1, 2}));
  // The machine's own pacing wins when the local override is on.
  env().set("SPEED_PROFILE_LOCAL_OVERRIDE", "1");
  // poll was built before the override was set, so the override is looked up on each call and not
  // fixed when the services are made.
  EXPECT_EQ(poll.owner_value(7, "BOSS_SCOPE_MAX_PER_ROUND"), std::nullopt);
}

// The context has no trace callback set by the test, so the row found in the store got there
// through the defaults.
TEST_F(PipelineDefaultsTest, StepTracesGoToTheActionTraceStore) {
  PassContext ctx;
  auto r = timed_step(
      ctx, "handle_new_candidate", [] { return 1; }, "张三", "c1", "打招呼");
  EXPECT_EQ(r, 1);
  const auto recent = domains::hr::trace::list_recent_traces(5);
  ASSERT_EQ(recent.size(), 1u);
  EXPECT_EQ(recent[0]["action"], "handle_new_candidate");
  EXPECT_EQ(recent[0]["candidate_data_id"], "c1");
  EXPECT_EQ(recent[0]["success"], true);
}

TEST_F(PipelineDefaultsTest, DownloadedResumesAreHandedToTheServer) {
  testing::FakeHttpServer fake;
  env().set("SYNC_SERVER_URL", fake.base_url());
  env().set("AGENT_TOKEN", "agent-tok");
  testing::TempDir dir;
  const auto pdf = dir / "cv.pdf";
  testing::write_file(pdf, "%PDF-1.4 cv");
  // The two answers are given in order: the first accepts the file and names its path, the second
  // refuses it.
  fake.on("POST", "/api/sync/resume",
          {testing::FakeAnswer::json({{"ok", true}, {"path", "qiniu://resumes/coA/c1_ab.pdf"}}),
           testing::FakeAnswer::json({{"ok", false}, {"path", ""}})});
  // If the call returns a temporary, binding a reference to its member keeps the whole object
  // alive until the end of the test; if it returns a reference, nothing changes.
  const auto& push = default_gate_services().push_resume_file;
  ASSERT_TRUE(push);
  EXPECT_EQ(push("c1", pdf), "qiniu://resumes/coA/c1_ab.pdf");
  // The refusal arrives as a normal JSON answer with ok false, and push must turn it into nullopt
  // instead of returning the empty path.
  EXPECT_EQ(push("c1", pdf), std::nullopt);  // not taken: the caller keeps the file locally
  const auto sent = fake.requests("POST", "/api/sync/resume");
  ASSERT_EQ(sent.size(), 2u);
  // The token set in the environment above must be sent as a bearer header.
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer agent-tok");
  EXPECT_NE(sent[0].body.find("filename=\"cv.pdf\""), std::string::npos);
}

}  // namespace
}  // namespace korvana::site_pipeline
