// The jobs pages: the list with each job's latest publish action, the
// editor creating and changing a job, publishing followed until the client
// answers, and what a viewer is not offered.
#include <gtest/gtest.h>

#include "src/core/clock.hpp"
#include "src/domains/hr/repository/jobs.hpp"
#include "src/domains/hr/tables/core_tables.hpp"
#include "src/domains/hr/tables/interview_tables.hpp"
#include "src/storage/platform_tables.hpp"
#include "src/storage/table.hpp"
#include "src/ai/llm_client.hpp"
#include "src/config/config.hpp"
#include "tests/support/fake_llm_provider.hpp"
#include "tests/webui/webui_fixture.hpp"

namespace korvana::webui {
namespace {

namespace hr = domains::hr;

// Drives the job list and the job editor, and checks each result through the API, the tables or
// the page's URL. The tests share a world with a closed job and a failed publish added to the base
// one; the outside parties are played by the tests, which write the client's answer into the
// tables and script the model on loopback. Refusals are checked in two places, in the form before
// sending and from the route after it, and the job count is compared to show that nothing was
// saved.
class JobsTest : public WebUiTest {
 protected:
  // Waits for a success message containing `t` (older ones may still show).
  void wait_toast(const std::string& t) {
    // The text is passed as an argument of the page function and not pasted into its source, so
    // quotes in it need no escaping.
    wait_for("(t) => [...document.querySelectorAll('.el-message--success')].some(m => m.innerText.includes(t))",
             Json::array({t}));
  }
  // The base world comes first because the rows added here belong to its company and jobs.
  void seed_world() override {
    WebUiTest::seed_world();
    // An inactive job, which the list leaves out until all jobs are asked for.
    hr::repo::upsert_job_sync({{"id", 10}, {"title", "已停招的运营岗"}, {"is_active", false}}, World::kCompanyA);
    // An action is tied to its job by the text "job:" and the job's id, here job 2. The reason for
    // the failure is inside result_json, which is stored as serialised text and not as an object.
    storage::insert(hr::pending_action_table(),
                    {{"tenant_id", World::kCompanyA},
                     {"data_id", "job:2"},
                     {"action_type", "publish_job"},
                     {"status", "failed"},
                     {"requested_by", "web-ui"},
                     {"requested_at", core::to_stored_text(core::now_utc())},
                     {"completed_at", core::to_stored_text(core::now_utc())},
                     {"result_json", Json{{"success", false}, {"error", "BOSS 页面要求付费"}}.dump()}});
  }

  // The job of company A with this title, as the API answers it.
  Json job_titled(const std::string& title) {
    // Closed jobs are included, so a null answer means that no job has the title, not that it is
    // hidden.
    const Json items = call(Who::kHr, "GET", "/api/jobs?show_all=true").body["items"];
    for (const Json& j : items)
      if (j["title"] == title) return j;
    // A null Json stands for no match; callers test it with is_object or is_null before using a
    // field.
    return nullptr;
  }
};

TEST_F(JobsTest, TheListShowsJobsWithTheirLatestPublishAction) {
  open(Who::kHr, "/app/jobs");
  wait_text("[data-test=job-table]", "Java 后端工程师");
  wait_text("[data-test=job-table]", "发布失败");
  EXPECT_NE(text("[data-test=job-table]").find("BOSS 页面要求付费"), std::string::npos);
  EXPECT_NE(text("[data-test=job-table]").find("20-35K"), std::string::npos);
  // This absence counts because the waits above have already seen rows in the table.
  EXPECT_EQ(text("[data-test=job-table]").find("已停招的运营岗"), std::string::npos);
  click("[data-test=show-all]");
  wait_text("[data-test=job-table]", "已停招的运营岗");
  // The switch is kept in the URL, so a reload or a shared address shows the same list.
  wait_for("() => location.search.includes('show_all=true')");
}

// Creates a job through the form, then renames it and checks that the rename touched nothing else.
TEST_F(JobsTest, HrCreatesAJobAndChangesIt) {
  open(Who::kHr, "/app/jobs");
  click("[data-test=job-new]");
  wait_for("() => location.pathname === '/app/jobs/new'");
  fill("[data-test=f-salary-min]", "15");
  fill("[data-test=f-salary-max]", "25");
  fill("[data-test=f-title]", "数据分析师");
  fill("[data-test=f-city]", "北京");
  fill("[data-test=f-work-address]", "朝阳区望京 SOHO");
  fill("[data-test=f-description]", "• 负责业务数据分析");
  click("[data-test=job-save]");
  // Saving replaces /app/jobs/new with the address of the stored job, whose last part is its
  // numeric id. Until then there is no row to look up.
  wait_for("() => /^\\/app\\/jobs\\/\\d+$/.test(location.pathname)");
  Json job = job_titled("数据分析师");
  ASSERT_TRUE(job.is_object());
  EXPECT_EQ(job["city"], "北京");
  EXPECT_EQ(job["work_address"], "朝阳区望京 SOHO");
  EXPECT_EQ(job["salary_min"], 15);
  EXPECT_EQ(job["salary_max"], 25);
  // No owner is entered in the form; the job belongs to the HR user who created it.
  EXPECT_EQ(job["owner_user_id"], seeded(Who::kHr).id);
  EXPECT_EQ(job["is_active"], true);

  // The editor reloads the saved job; a change keeps every other field.
  wait_for("() => document.querySelector('[data-test=f-city]')?.value === '北京'");
  // The old title is selected so that the typed one takes its place.
  eval("() => { const el = document.querySelector('[data-test=f-title]'); el.select(); return true }");
  fill("[data-test=f-title]", "高级数据分析师");
  click("[data-test=job-save]");
  wait_toast("已保存");
  Json changed = job_titled("高级数据分析师");
  ASSERT_TRUE(changed.is_object());
  // The same id shows that the save changed the job and did not create a second one.
  EXPECT_EQ(changed["id"], job["id"]);
  EXPECT_EQ(changed["work_address"], "朝阳区望京 SOHO");
  EXPECT_EQ(changed["salary_max"], 25);
  // Titles are compared whole, so the new title, which contains the old one, does not match here.
  EXPECT_TRUE(job_titled("数据分析师").is_null());

  go("/app/jobs");
  wait_text("[data-test=job-table]", "高级数据分析师");
}

// Follows one publish from the row's menu to its result. The test plays the client by writing the
// answer into the tables, and the page has to notice it without a reload.
TEST_F(JobsTest, APublishIsFollowedUntilTheClientAnswers) {
  // The owner's client is online and has an active site account; the job has
  // every field the site needs.
  storage::insert(storage::agent_tokens_table(), {{"company_id", World::kCompanyA},
                                                  {"user_id", seeded(Who::kHr).id},
                                                  {"token_hash", "h-webui"},
                                                  {"last_seen_at", core::to_stored_text(core::now_utc())}});
  storage::insert(hr::boss_accounts_table(), {{"tenant_id", World::kCompanyA},
                                              {"owner_user_id", seeded(Who::kHr).id},
                                              {"phone", "13911112222"},
                                              {"is_active", true}});
  // The seeded job lacks these texts or may differ in them; they are set before the page opens so
  // that the publish is not held up by a missing field.
  storage::update(hr::jobs_table(),
                  {{"description", "负责后端服务"}, {"experience", "3-5年"}, {"education", "本科"},
                   {"work_address", "杭州西湖区"}},
                  storage::Where().eq("id", World::kJobBackend));
  open(Who::kHr, "/app/jobs");
  wait_text("[data-test=job-table]", "Java 后端工程师");
  click("[data-test=row-menu][data-job='1']");
  click("[data-test=publish-real]");
  wait_text("[data-test=job-table]", "等待客户端");
  // One action is being followed, so the notice counts 1.
  wait_text("[data-test=publish-following]", "正在跟踪 1 个发布任务");

  // The client reports the publish done and the job's site address.
  auto action = storage::select_one(hr::pending_action_table(),
                                    storage::Where().eq("data_id", "job:1").eq("action_type", "publish_job"));
  ASSERT_TRUE(action.has_value());
  // The answer has the same shape as the seeded failure, with success true and a null error.
  storage::update(hr::pending_action_table(),
                  {{"status", "done"},
                   {"completed_at", core::to_stored_text(core::now_utc())},
                   {"result_json", Json{{"success", true}, {"error", nullptr}}.dump()}},
                  storage::Where().eq("id", (*action)["id"]));
  storage::update(hr::jobs_table(), {{"boss_job_url", "https://www.zhipin.com/job_detail/abcdefghij12.html"}},
                  storage::Where().eq("id", World::kJobBackend));
  wait_toast("「Java 后端工程师」发布完成");
  wait_text("[data-test=job-table]", "发布成功");
  // With its only action answered, the notice must be gone and not stay at a count of 0.
  EXPECT_FALSE(exists("[data-test=publish-following]"));
}

// The editor's AI helpers against a model on loopback.
class JobAiTest : public WebUiTest {
 protected:
  // The variables have to be set before the configuration is reloaded, or the reload would not see
  // the address of the fake model. The model state is reset last, so nothing kept from an earlier
  // test is used.
  void SetUp() override {
    WebUiTest::SetUp();
    iso_->env().set("DEEPSEEK_API_KEY", "sk-test");
    iso_->env().set("DEEPSEEK_BASE_URL", llm_.base_url());
    config::reload_for_tests();
    ai::reset_llm_state_for_tests();
  }
  // The state is reset again so that a later test does not meet what this one left in it.
  void TearDown() override {
    WebUiTest::TearDown();
    ai::reset_llm_state_for_tests();
  }
  // As a member it exists before SetUp runs, which needs its address.
  korvana::testing::FakeLlmProvider llm_;
};

// The model's answer is wrapped in a Markdown code fence, which must be taken off before the JSON
// is read. It is shown as a proposal first and reaches the form only when applied.
TEST_F(JobAiTest, AnExpandedJobTextIsReviewedThenTakenIntoTheForm) {
  llm_.script({korvana::testing::FakeLlmReply::text(
      "```json\n" +
      Json{{"description", "• 负责数据仓库建设"},
           {"experience", "3-5年"},
           {"education", "本科"},
           {"salary_min", 18},
           {"salary_max", 23},
           {"salary_months", 13},
           {"keywords", {"SQL", "Hive"}},
           {"screening_q1", "是否熟悉 Hive？"},
           {"screening_q2", "能否接受加班？"},
           {"screening_q3", "是否本科及以上？"},
           {"work_address_hint", "望京"}}
          .dump() +
      "\n```")});
  open(Who::kHr, "/app/jobs/new");
  fill("[data-test=f-title]", "数据工程师");
  click("[data-test=ai-expand]");
  fill("[data-test=ai-expand-brief]", "熟悉 Hive");
  click("[data-test=ai-expand-run]");
  wait_text("[data-test=ai-proposal]", "负责数据仓库建设");
  click("[data-test=ai-apply]");
  wait_for("() => document.querySelector('[data-test=f-description]')?.value === '• 负责数据仓库建设'");
  EXPECT_EQ(eval("() => document.querySelector('[data-test=f-salary-min] input').value"), "18");
  EXPECT_NE(text("[data-test=f-experience]").find("3-5年"), std::string::npos);
  // The first request must carry both what the form already held, the title, and the brief typed
  // in the dialog.
  const std::string prompt = llm_.bodies().at(0).dump();
  EXPECT_NE(prompt.find("数据工程师"), std::string::npos);
  EXPECT_NE(prompt.find("熟悉 Hive"), std::string::npos);
}

// A plain sentence in place of JSON makes the route fail with status 500. The browser logs that,
// so the console error is allowed before the page is opened.
TEST_F(JobAiTest, AnUnusableAnswerShowsTheServersText) {
  llm_.script({korvana::testing::FakeLlmReply::text("抱歉，我无法回答")});
  allow_console_error("status of 500");
  open(Who::kHr, "/app/jobs/new");
  fill("[data-test=f-title]", "数据工程师");
  click("[data-test=ai-expand]");
  click("[data-test=ai-expand-run]");
  wait_text(".api-error", "AI 输出非 JSON");
  // There is nothing to choose from when the answer could not be read.
  EXPECT_FALSE(exists("[data-test=ai-proposal] .el-checkbox"));
}

TEST_F(JobAiTest, AHelpersRefusalOfAFieldIsShownAtThatFieldInChinese) {
  allow_console_error("422");
  open(Who::kHr, "/app/jobs/new");
  fill("[data-test=f-title]", "数据工程师");
  click("[data-test=ai-expand]");
  wait_for("() => !!document.querySelector('[data-test=ai-expand-brief]')");
  // The box itself stops typing at 50000 characters, which is why the next step has to go round
  // it.
  EXPECT_EQ(eval("() => document.querySelector('[data-test=ai-expand-brief]').maxLength"), 50000);
  // Past the box's limit (pasted by a script, say): the route's refusal
  // comes back under the box, in Chinese, and no model is asked.
  eval("() => { const t = document.querySelector('[data-test=ai-expand-brief]');"
       " t.value = 'x'.repeat(50001); t.dispatchEvent(new Event('input')); return true }");
  click("[data-test=ai-expand-run]");
  wait_text("[data-test=ai-expand-brief-error]", "最多 50000 字");
  // The refusal belongs to the field, so it must not appear a second time as a general error.
  EXPECT_FALSE(exists(".api-error"));
  // The length is checked before the model is called: 50001 characters cost no request.
  EXPECT_TRUE(llm_.bodies().empty());
}

TEST_F(JobsTest, OnlyAWebAddressOfTheSiteBecomesALink) {
  // Saved through the route, a foreign address is refused with its reason.
  Json job = job_titled("Java 后端工程师");
  ASSERT_TRUE(job.is_object());
  // The job's id is sent along, so this is a change to the existing job and not a new one.
  Reply refused = call(Who::kHr, "POST", "/api/jobs",
                       {{"id", World::kJobBackend},
                        {"title", "Java 后端工程师"},
                        {"boss_job_url", "javascript:alert(localStorage.getItem('korvana.access_token'))"}});
  EXPECT_EQ(refused.status, 400) << refused.body.dump();
  EXPECT_NE(json_str(refused.body, "detail").find("BOSS 岗位链接必须是招聘网站"), std::string::npos);

  // Whatever an older version stored is shown without a link; a site
  // address is a link.
  storage::update(hr::jobs_table(), {{"boss_job_url", "javascript:alert(1)"}},
                  storage::Where().eq("id", World::kJobBackend));
  // The other job gets an address of the site as a counterpart: without it, a page that makes no
  // links at all would pass.
  storage::update(hr::jobs_table(), {{"boss_job_url", "https://www.zhipin.com/job_detail/pm.html"}},
                  storage::Where().eq("id", World::kJobProduct));
  open(Who::kHr, "/app/jobs");
  wait_text("[data-test=job-table]", "Java 后端工程师");
  wait_for("() => !!document.querySelector('[data-test=job-site-link]')");
  // Counts the links in the table whose resolved protocol is neither http nor https. The address
  // is resolved against the page, so relative links count by the page's own protocol.
  EXPECT_EQ(eval("() => [...document.querySelectorAll('[data-test=job-table] a')]"
                 ".filter(a => !/^https?:$/.test(new URL(a.href, location.href).protocol)).length"),
            0);
  // The list is compared whole: one link, that of the product job, and none for the backend job.
  EXPECT_EQ(eval("() => [...document.querySelectorAll('[data-test=job-site-link]')].map(a => a.href)"),
            Json::array({"https://www.zhipin.com/job_detail/pm.html"}));
}

TEST_F(JobsTest, TheEditorStatesItsRulesAtTheFields) {
  // Counted before the page opens; each refusal below must leave this number unchanged.
  const int64_t jobs_before = storage::count(hr::jobs_table());
  open(Who::kHr, "/app/jobs/new");
  wait_for("() => !!document.querySelector('[data-test=job-form]')");
  // Before sending: a missing title, a salary range upside down.
  fill("[data-test=f-salary-min]", "30");
  fill("[data-test=f-salary-max]", "20");
  // Both mistakes are reported by the same save, so HR need not mend one to learn of the other.
  click("[data-test=job-save]");
  wait_text("[data-test=f-title-item] .el-form-item__error", "请填写岗位名称");
  wait_text("[data-test=f-salary-item] .el-form-item__error", "最高薪资不能低于最低薪资");
  EXPECT_EQ(storage::count(hr::jobs_table()), jobs_before);
  // The text areas show their limits.
  EXPECT_NE(eval("() => document.querySelector('[data-test=f-description]').parentElement.innerText")
                .get<std::string>()
                .find("/ 50000"),
            std::string::npos);

  // The server's refusal of a field lands at that field.
  fill("[data-test=f-title]", "测试工程师");
  eval("() => { const el = document.querySelector('[data-test=f-salary-max] input'); el.select(); return true }");
  // With 30 to 40 and a title the form's own checks pass, and the save reaches the server.
  fill("[data-test=f-salary-max]", "40");
  // An https address on a foreign host: the scheme alone is not enough, the host has to be the
  // site's.
  fill("[data-test=f-boss-url]", "https://evil.example/job/1");
  allow_console_error("400");
  click("[data-test=job-save]");
  wait_for("() => [...document.querySelectorAll('.el-form-item__error')].some(e => e.innerText.includes('BOSS 岗位链接必须是招聘网站'))");
  // The earlier title error is gone, and the server's message has not landed at the wrong field.
  EXPECT_FALSE(exists("[data-test=f-title-item] .el-form-item__error"));
  EXPECT_EQ(storage::count(hr::jobs_table()), jobs_before);
}

// A field the server refuses where the form has no place for its message
// (a weight's dimension name is checked by the route only) is told as a
// message naming it in the page's words; nothing is saved.
TEST_F(JobsTest, ARefusalOfAFieldWithoutAPlaceIsToldAsAMessage) {
  const int64_t jobs_before = storage::count(hr::jobs_table());
  open(Who::kHr, "/app/jobs/new");
  wait_for("() => !!document.querySelector('[data-test=job-form]')");
  fill("[data-test=f-title]", "测试工程师");
  click_text("[data-test=job-form] button", "添加维度权重");
  wait_for("() => !!document.querySelector('.weight-row input')");
  // 300 characters exceed the limit of 255, and the form does not stop them. The selector names
  // the row; its input was awaited above.
  fill(".weight-row", std::string(300, 'a'));
  allow_console_error("422");
  click("[data-test=job-save]");
  wait_text(".el-message.api-error", "维度权重：最多 255 字");
  // With no place for the message, no other field may show it either.
  EXPECT_EQ(count_visible(".el-form-item__error"), 0);
  EXPECT_EQ(storage::count(hr::jobs_table()), jobs_before);
}

TEST_F(JobsTest, SixtyJobsPageByFiftyWithOneMenuForTheRowClicked) {
  // The ids run from 100 to 159, clear of the seeded jobs 1, 2 and 10.
  for (int i = 0; i < 60; ++i)
    hr::repo::upsert_job_sync({{"id", 100 + i}, {"title", "批量岗位 " + std::to_string(100 + i)}},
                              World::kCompanyA);
  const std::string rows =
      "() => document.querySelectorAll('[data-test=job-table] .el-table__body tr').length";
  open(Who::kHr, "/app/jobs");
  wait_text("[data-test=job-table]", "批量岗位");
  EXPECT_EQ(eval(rows), 50);
  // No menu is made until one is asked for.
  EXPECT_FALSE(exists("[data-test=row-menu-items]"));
  // A menu for each of the 50 rows would be costly, so the page may hold none before a click.
  EXPECT_EQ(eval("() => document.querySelectorAll('.el-dropdown').length"), 0);
  click("[data-test=job-pager] .btn-next");
  wait_for("() => new URLSearchParams(location.search).get('page') === '2'");
  // 60 added jobs and the 2 active seeded ones make 62; the first page takes 50 and leaves 12. The
  // closed job is not counted.
  wait_for("(n) => document.querySelectorAll('[data-test=job-table] .el-table__body tr').length === n",
           Json::array({62 - 50}));

  // The menu of the row clicked, and only of it: its copy copies that job.
  const std::string id = eval("() => document.querySelector('[data-test=row-menu]').dataset.job")
                             .get<std::string>();
  click("[data-test=row-menu][data-job='" + id + "']");
  wait_for("() => document.querySelectorAll('[data-test=row-menu-items]').length === 1");
  // The title comes from the API and not from the row, where it could be cut or mixed with other
  // text.
  const std::string title =
      call(Who::kHr, "GET", "/api/jobs/" + id).body["title"].get<std::string>();
  click("[data-test=row-menu-items] [data-test=duplicate]");
  wait_toast("已复制");
  EXPECT_TRUE(job_titled(title + " - 副本").is_object());
  // The menu is taken out of the page after use, so the next click starts again with none.
  wait_for("() => !document.querySelector('[data-test=row-menu-items]')");
}

TEST_F(JobsTest, AViewerSeesNoEditingControl) {
  open(Who::kViewer, "/app/jobs");
  wait_text("[data-test=job-table]", "Java 后端工程师");
  // The controls must be absent, not just disabled; the selector is printed to tell which one was
  // found.
  for (const char* css : {"[data-test=job-new]", "[data-test=row-menu]", "[data-test=publish-real]",
                          "[data-test=duplicate]", "[data-test=delete]", "[data-test=process-candidates]"})
    EXPECT_FALSE(exists(css)) << css;
  // The editor still opens for a viewer, filled in but locked and without its save and AI buttons.
  go("/app/jobs/1");
  wait_for("() => document.querySelector('[data-test=f-title]')?.value === 'Java 后端工程师'");
  EXPECT_FALSE(exists("[data-test=job-save]"));
  EXPECT_FALSE(exists("[data-test=ai-expand]"));
  EXPECT_EQ(eval("() => document.querySelector('[data-test=f-title]').disabled"), true);
}

}  // namespace
}  // namespace korvana::webui
