#include "src/domains/hr/product/startup.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <iterator>
#include <map>

#include "src/auth/product_host.hpp"
#include "src/context/tenant.hpp"
#include "src/domains/hr/evaluation/profiling.hpp"
#include "src/domains/hr/product/product.hpp"
#include "src/domains/hr/services/ops_progress.hpp"
#include "src/domains/hr/tables/core_tables.hpp"
#include "src/taskqueue/task_queue.hpp"
#include "src/storage/db.hpp"
#include "src/storage/table.hpp"
#include "tests/domains/repo_fixture.hpp"
#include "tests/domains/statement_probe.hpp"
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
  struct Want {
    const char* name;
    bool after_listen;
    bool stops;
  };
  // Before the listen only what costs nothing per stored row; the passes
  // over stored rows wait for it, and the stop ends those on threads.
  const Want want[] = {{"register_profile_handler", false, false},
                       {"note_orphaned_agent_runs", false, false},
                       {"recover_orphan_profiles", true, false},
                       {"sweep_orphaned_agent_runs", true, true},
                       {"backfill_agent_run_list", true, true},
                       {"fill_candidate_name_keys", true, true},
                       {"fill_candidate_owners", true, true},
                       {"fill_interaction_job_titles", true, true}};
  ASSERT_EQ(hooks.size(), std::size(want));
  for (size_t i = 0; i < hooks.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(hooks[i].name, want[i].name);
    EXPECT_EQ(hooks[i].deploy_modes, std::vector<std::string>{"remote"});
    EXPECT_EQ(hooks[i].after_listen, want[i].after_listen);
    EXPECT_EQ(static_cast<bool>(hooks[i].stop), want[i].stops);
  }
}

// Noted before the listen, failed after it: a run this process took up
// meanwhile (a batch run resumed from the queue, whose row started before
// this process) is never failed, nor is a run cancelled meanwhile
// overwritten.
TEST_F(HrStartupTest, TheSweepAfterTheListenEndsOnlyTheRunsNotedBeforeIt) {
  using namespace std::chrono_literals;
  const core::Timestamp start = now();
  const std::string before = core::to_stored_text(start - 10min);
  for (const char* id : {"left-a", "left-b", "cancelled-meanwhile"})
    seed(agent_runs_table(), {{"id", id}, {"tenant_id", "acme"}, {"trigger", "hr_adhoc"},
                              {"status", "running"}, {"started_at", before}});
  seed(agent_runs_table(), {{"id", "resumed"}, {"tenant_id", "acme"}, {"trigger", "batch"},
                            {"status", "queued"}, {"started_at", before}});
  EXPECT_EQ(product::note_orphaned_agent_runs(), 3u);
  // Between the listen and the sweep.
  storage::update(agent_runs_table(), {{"status", "running"}}, storage::Where().eq("id", "resumed"));
  seed(agent_runs_table(), {{"id", "mine"}, {"tenant_id", "acme"}, {"trigger", "hr_adhoc"},
                            {"status", "running"}, {"started_at", before}});
  storage::update(agent_runs_table(), {{"status", "cancelled"}},
                  storage::Where().eq("id", "cancelled-meanwhile"));
  std::vector<int> batches;
  product::set_orphaned_agent_run_sweep_hook([&](int failed) { batches.push_back(failed); });
  EXPECT_EQ(product::sweep_orphaned_agent_runs(start, core::CancelToken::none(), 1), 2);
  product::set_orphaned_agent_run_sweep_hook({});
  EXPECT_EQ(batches, (std::vector<int>{0, 1, 2, 2}));  // one run a batch, then none left
  for (const auto& [id, status] : std::map<std::string, std::string>{{"left-a", "failed"},
                                                                     {"left-b", "failed"},
                                                                     {"cancelled-meanwhile", "cancelled"},
                                                                     {"resumed", "running"},
                                                                     {"mine", "running"}}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(storage::select_one(agent_runs_table(), storage::Where().eq("id", id))->at("status"),
              status);
  }
  // What was handled is forgotten: a second sweep touches nothing.
  EXPECT_EQ(product::sweep_orphaned_agent_runs(start), 0);
}

// What runs before the listen visits only the runs left running, read
// from the status index without a page of any trace; the sweep after it
// finds each of those by its key. Their work is the same beside 20 stored
// runs as beside 400, each with a 20 KB trace.
TEST_F(HrStartupTest, TheRestartVisitsOnlyTheRunsLeftRunning) {
  using namespace std::chrono_literals;
  const std::string before = core::to_stored_text(now() - 10min);
  const Json trace = Json::array({{{"assistant_content", std::string(20000, 't')}}});
  const Json left_trace = Json::array({{{"assistant_content", std::string(60000, 'r')}}});
  struct Work {
    int64_t note_steps = 0, note_pages = 0, sweep_steps = 0;
    int failed = 0;
  };
  auto measure = [&](int stored) {
    storage::db().transaction([&](storage::Connection& c) {
      c.exec("DELETE FROM agent_runs");
      for (int i = 0; i < stored; ++i)
        storage::insert(c, agent_runs_table(),
                        {{"id", "done" + std::to_string(1000 + i)}, {"tenant_id", "acme"},
                         {"trigger", "hr_adhoc"}, {"status", "done"}, {"started_at", before},
                         {"turns_json", trace}});
      for (int i = 0; i < 3; ++i)
        storage::insert(c, agent_runs_table(),
                        {{"id", "left" + std::to_string(i)}, {"tenant_id", "acme"},
                         {"trigger", "hr_adhoc"}, {"status", "running"}, {"started_at", before},
                         {"turns_json", left_trace}});
    });
    // A fresh connection with the schema read: its page cache misses are
    // the pages the note reads.
    storage::release_connection_caches();
    storage::db().read([](storage::Connection& c) { c.query("SELECT id FROM agent_runs LIMIT 0"); });
    testing::StatementProbe probe;
    auto* handle = static_cast<sqlite3*>(
        storage::db().read([](storage::Connection& c) { return c.raw_handle(); }));
    int pages = 0, high = 0;
    sqlite3_db_status(handle, SQLITE_DBSTATUS_CACHE_MISS, &pages, &high, 1);
    Work w;
    EXPECT_EQ(product::note_orphaned_agent_runs(), 3u);
    sqlite3_db_status(handle, SQLITE_DBSTATUS_CACHE_MISS, &pages, &high, 1);
    w.note_pages = pages;
    w.note_steps = probe.steps("agent_runs");
    probe.clear();
    w.failed = product::sweep_orphaned_agent_runs(now());
    w.sweep_steps = probe.steps("agent_runs");
    return w;
  };
  const Work few = measure(20);
  const Work many = measure(400);
  EXPECT_EQ(few.failed, 3);
  EXPECT_EQ(many.failed, 3);
  EXPECT_GT(few.note_steps, 0);
  EXPECT_EQ(many.note_steps, few.note_steps);
  EXPECT_EQ(many.sweep_steps, few.sweep_steps);
  // The index and the three rows' first pages: not one 60 KB trace (15
  // pages) walked, nor a page per stored run.
  EXPECT_LT(many.note_pages, 15) << few.note_pages;
}

}  // namespace
}  // namespace korvana::domains::hr
