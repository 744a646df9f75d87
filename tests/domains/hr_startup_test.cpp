#include "src/domains/hr/product/startup.hpp"

#include <gtest/gtest.h>

#include "src/auth/product_host.hpp"
#include "src/context/tenant.hpp"
#include "src/domains/hr/evaluation/profiling.hpp"
#include "src/domains/hr/product/product.hpp"
#include "src/domains/hr/services/ops_progress.hpp"
#include "src/domains/hr/tables/core_tables.hpp"
#include "src/taskqueue/task_queue.hpp"
#include "tests/domains/repo_fixture.hpp"
#include "tests/support/wait.hpp"

namespace korvana::domains::hr {
namespace {

using testing::RepoTest;

class HrStartupTest : public RepoTest {
 protected:
  int64_t waiting(const taskqueue::TaskQueue& q) {
    return q.stats()["queues"].value("ai", Json(0)).get<int64_t>();
  }
};

TEST_F(HrStartupTest, OrphanProfilesAreQueuedOncePerTenantAndAtMostFiftyARun) {
  struct Row {
    const char* tenant;
    const char* data_id;
    const char* status;
    Json resume;
    bool profiled;
  } rows[] = {
      {"default", "empty-path", "resume_received", "", false},
      {"default", "no-path", "resume_received", nullptr, false},
      {"default", "profiled", "resume_received", "r/p.pdf", true},
      {"default", "followup", "needs_human_followup", "r/f.pdf", false},
      {"acme", "other-tenant", "resume_requested", "r/o.pdf", false},
  };
  for (const auto& r : rows) {
    seed(interactions_table(), {{"tenant_id", r.tenant}, {"data_id", r.data_id},
                                {"status", r.status}, {"resume_pdf_path", r.resume}});
    if (r.profiled) seed(candidate_profile_v2_table(), {{"tenant_id", r.tenant}, {"data_id", r.data_id}});
  }
  taskqueue::TaskQueue q;
  EXPECT_EQ(product::recover_orphan_profiles(q), 1);
  EXPECT_EQ(waiting(q), 1);
  EXPECT_EQ(product::recover_orphan_profiles(q), 0);  // still waiting: not queued twice

  for (int i = 0; i < 79; ++i)
    seed(interactions_table(), {{"data_id", "o" + std::to_string(i)},
                                {"status", "resume_received"}, {"resume_pdf_path", "r.pdf"}});
  EXPECT_EQ(product::recover_orphan_profiles(q), 50);
  EXPECT_EQ(product::recover_orphan_profiles(q), 29);
  EXPECT_EQ(product::recover_orphan_profiles(q), 0);

  // Once the handler has taken the tasks, a later pass queues the candidates again.
  product::register_profile_handler(q, [](const Json&) {});
  EXPECT_EQ(q.stats()["handlers"], Json::array({"v2_profile"}));
  env().set("Q_AI_WORKERS", "2");
  q.start_workers();
  ASSERT_TRUE(q.wait_idle(korvana::testing::kHangGuard.count()));
  EXPECT_EQ(q.stats()["stats"]["completed"], 80);
  q.stop();
  taskqueue::TaskQueue fresh;
  EXPECT_EQ(product::recover_orphan_profiles(fresh), 50);
  fresh.stop();
}

// The queue's profile handler tells the run that counts a profile how it
// went, whatever the profile threw; a profile outside any run counts nowhere.
TEST_F(HrStartupTest, EachCountedProfileTellsItsRunHowItWent) {
  const std::string key = evaluation::profile_run_key("acme");
  ops_progress::clear(key);
  taskqueue::TaskQueue q;
  product::register_profile_handler(q, [](const Json& payload) {
    const std::string id = json_str(payload, "data_id");
    if (id == "none") throw evaluation::ProfileError(true, "简历文件中没有可识别的文字");
    if (id == "odd") throw 7;
  });
  context::TenantScope tenant("acme");
  const int64_t run = ops_progress::open_counted(key, "n", false);
  auto enqueue = [&](std::string_view channel, std::string type, Json payload) {
    return q.enqueue(channel, std::move(type), std::move(payload));
  };
  for (const char* id : {"ok", "none", "odd", "outside"}) {
    seed(interactions_table(), {{"tenant_id", "acme"}, {"data_id", id}});
    if (std::string(id) == "outside") {
      evaluation::trigger(id, enqueue);
      continue;
    }
    ops_progress::expect(key, run);
    evaluation::trigger(id, enqueue, std::string("人") + id, run);
  }
  ops_progress::close_counted(key, run);
  env().set("Q_AI_WORKERS", "2");
  q.start_workers();
  ASSERT_TRUE(q.wait_idle(korvana::testing::kHangGuard.count()));
  q.stop();
  const Json s = ops_progress::status(key);
  EXPECT_EQ(s["status"], "done");
  EXPECT_EQ(s["result"]["msg"], "已完成 1/3，失败 2");
  std::map<std::string, std::string> reasons;
  for (const Json& f : s["failures"]) reasons[json_str(f, "name")] = json_str(f, "reason");
  EXPECT_EQ(reasons, (std::map<std::string, std::string>{{"人none", "简历文件中没有可识别的文字"},
                                                          {"人odd", "画像失败"}}));
  ops_progress::clear(key);
}

// A run an earlier process left "running" has no thread any more: the next
// start ends it, so pages stop polling it and cancel finds it finished.
TEST_F(HrStartupTest, RunsLeftRunningByAnEarlierProcessEndFailed) {
  using namespace std::chrono_literals;
  const core::Timestamp start = now();
  struct Row {
    const char* id;
    const char* tenant;
    const char* status;
    core::Timestamp started;
    const char* after;  // the status after the start's pass
  } rows[] = {
      {"old-running", "acme", "running", start - 10min, "failed"},
      {"old-running-b", "coB", "running", start - 1s, "failed"},
      {"old-done", "acme", "done", start - 10min, "done"},
      {"new-running", "acme", "running", start + 1s, "running"},
  };
  for (const auto& r : rows)
    seed(agent_runs_table(), {{"id", r.id},
                              {"tenant_id", r.tenant},
                              {"trigger", "hr_adhoc"},
                              {"status", r.status},
                              {"started_at", core::to_stored_text(r.started)}});
  at_utc(start + 5s);
  EXPECT_EQ(product::fail_orphaned_agent_runs(start), 2);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.id);
    const Json row = *storage::select_one(agent_runs_table(), storage::Where().eq("id", r.id));
    EXPECT_EQ(row["status"], r.after);
    if (std::string(r.after) == "failed") {
      EXPECT_EQ(row["error_message"], "服务重启，运行中断");
      EXPECT_EQ(row["ended_at"], core::to_stored_text(start + 5s));
    } else {
      EXPECT_TRUE(row["error_message"].is_null());
    }
  }
  EXPECT_EQ(product::fail_orphaned_agent_runs(start), 0);
}

TEST(HrStartupHooks, TheProductDeclaresItsHooksForTheServerOnly) {
  product::install_hr_product();
  auth::ProductHost host(auth::PRODUCT_ENTRYPOINTS, auth::installed_product_factories());
  auto hooks = host.collect_startup_hooks();
  ASSERT_EQ(hooks.size(), 5u);
  EXPECT_EQ(hooks[0].name, "register_profile_handler");
  EXPECT_EQ(hooks[1].name, "recover_orphan_profiles");
  EXPECT_EQ(hooks[2].name, "fail_orphaned_agent_runs");
  EXPECT_EQ(hooks[3].name, "release_orphaned_agent_run_claims");
  EXPECT_EQ(hooks[4].name, "backfill_agent_run_list");
  for (const auto& h : hooks) EXPECT_EQ(h.deploy_modes, std::vector<std::string>{"remote"});
  // Only the pass over stored runs waits for the listen, and the stop ends it.
  for (size_t i = 0; i < hooks.size(); ++i) {
    EXPECT_EQ(hooks[i].after_listen, i == 4) << hooks[i].name;
    EXPECT_EQ(static_cast<bool>(hooks[i].stop), i == 4) << hooks[i].name;
  }
}

}  // namespace
}  // namespace korvana::domains::hr
