// The publishing flow end to end on a fixture job form in headless chromium,
// and the salary perception loop with a scripted decide step.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "src/browser/publish/publisher.hpp"
#include "src/browser/rpa/selectors.hpp"
#include "src/browser/site_agent/local_agent.hpp"
#include "src/config/config.hpp"
#include "tests/browser/browser_fixture.hpp"
#include "tests/support/env_guard.hpp"

namespace korvana::testing {
namespace {

namespace pub = korvana::browser::publish;
using std::chrono::milliseconds;

std::string publish_fixture(const std::string& name) {
  std::ifstream in(std::filesystem::path(KORVANA_SOURCE_ROOT) / "tests/browser/fixtures/publish" / name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class PublishFlowTest : public BrowserTest {
 protected:
  void SetUp() override {
    BrowserTest::SetUp();
    env.set("BOSS_WEB_ORIGIN", site.base_url());
    env.set("DRY_RUN", "false");
    page->set_sleep([](milliseconds, const core::CancelToken&) {});
    page->set_default_timeout(std::chrono::seconds(15));
    auto html = [](const std::string& f) {
      return FakeAnswer::text(publish_fixture(f), 200, "text/html; charset=utf-8");
    };
    site.on("GET", "/web/chat/job/list", html("outer.html"));
    site.on("GET", "/web/frame/job/list", html("list.html"));
    site.on("GET", "/web/frame/job/publish-edit", html("form.html"));
    site.on("POST", "/wapi/zpjob/job/add", FakeAnswer::json({{"code", 0}, {"zpData", {{"encryptJobId", "EJ123"}}}}));
    options.pacer = &pacer;
    options.screenshot_dir = (dir.path() / "data").string();
    options.chat = [this](const Json& messages, int) {
      llm_calls.push_back(messages);
      return std::string(R"({"terms":["数据挖掘"]})");
    };
  }

  Json job() const {
    return {{"id", 42},
            {"title", "高级机器学习工程师"},
            {"description", "负责推荐模型的训练与上线。"},
            {"job_type", "全职"},
            {"boss_job_category", "互联网/AI>人工智能"},
            {"experience", "3年以上"},
            {"education", "研究生"},
            {"salary_min", 8},
            {"salary_max", 20},
            {"keywords", "[\"Python\", \"深度\"]"}};
  }

  EnvGuard env;
  TempDir dir;
  // Pauses run at a twentieth of their length, so the page's own work
  // (the publish request) still gets the moment it needs.
  browser::Pacer pacer{11, [](milliseconds d, const core::CancelToken&) { std::this_thread::sleep_for(d / 20); }};
  pub::PublishOptions options;
  std::vector<Json> llm_calls;
};

TEST_F(PublishFlowTest, PublishesTheFixtureFormAndCapturesTheJobId) {
  auto r = pub::publish_job(*page, job(), options);
  ASSERT_TRUE(r.ok) << r.to_json().dump();
  EXPECT_EQ(r.boss_part_time_job_id, "EJ123");
  EXPECT_EQ(r.boss_job_url, site.base_url() + "/job_detail/EJ123.html");
  EXPECT_EQ(r.dry_run, false);
  ASSERT_TRUE(r.errors);
  // Two keywords matched skills; the third skill the site demands is a
  // default a person should look at.
  EXPECT_EQ(*r.errors, (std::vector<std::string>{"薪资上限 20k 超 BOSS 范围(最大 13k), 已截断",
                                                 "职位关键词无匹配，已默认选「SQL」，请人工核对"}));

  auto posts = site.requests("POST", "/wapi/zpjob/job/add");
  ASSERT_EQ(posts.size(), 1u);
  Json sent = Json::parse(posts[0].body);
  EXPECT_EQ(sent["jobName"], "高级机器学习工程师");
  EXPECT_EQ(sent["description"], "负责推荐模型的训练与上线。");
  EXPECT_EQ(sent["jobType"], "社招全职");
  EXPECT_EQ(sent["category"], "人工智能");
  EXPECT_EQ(sent["experience"], "3-5年");
  EXPECT_EQ(sent["education"], "硕士");
  EXPECT_EQ(sent["salary"], "8-13K");
  EXPECT_EQ(sent["keywords"], Json::array({"Python", "SQL", "深度学习"}));
  EXPECT_TRUE(llm_calls.empty()) << "an exact category card needs no LLM";
  // The focus emulation and the response listener end with the call; the
  // next publication starts from the chat page, as after a polling pass.
  site.on("GET", "/web/chat/index", FakeAnswer::text("<html><body>chat</body></html>", 200, "text/html"));
  page->go_to(site.base_url() + "/web/chat/index", limit());
  auto again = pub::publish_job(*page, job(), options);
  EXPECT_TRUE(again.ok);
  EXPECT_EQ(site.count("POST", "/wapi/zpjob/job/add"), 2u);
}

TEST_F(PublishFlowTest, KeywordFillersAreListedForReview) {
  Json j = job();
  j["keywords"] = Json::array({"Rust"});
  auto r = pub::publish_job(*page, j, options);
  ASSERT_TRUE(r.ok) << r.to_json().dump();
  Json sent = Json::parse(site.requests("POST", "/wapi/zpjob/job/add").at(0).body);
  EXPECT_EQ(sent["keywords"], Json::array({"Python", "SQL", "深度学习"}));
  EXPECT_EQ(r.errors->size(), 4u);  // the salary clamp and three defaulted skills
  EXPECT_EQ(r.errors->at(1), "职位关键词无匹配，已默认选「Python」，请人工核对");
}

TEST_F(PublishFlowTest, DryRunFillsTheFormAndSubmitsNothing) {
  env.unset("DRY_RUN");
  options.dry_run = true;
  auto r = pub::publish_job(*page, job(), options);
  ASSERT_TRUE(r.ok) << r.to_json().dump();
  EXPECT_EQ(r.dry_run, true);
  EXPECT_EQ(r.msg, "DRY_RUN：表单已填写，未点提交。检查截图后关闭 DRY_RUN 重跑。");
  ASSERT_TRUE(r.screenshot);
  EXPECT_EQ(*r.screenshot, (dir.path() / "data" / "publish_dryrun_42.png").string());
  EXPECT_GT(std::filesystem::file_size(*r.screenshot), 0u);
  EXPECT_EQ(site.count("POST", "/wapi/zpjob/job/add"), 0u);
}

TEST(PublishDryRun, ARequestedDryRunIsAlwaysOneAndTheSettingOnlyForcesItOn) {
  // The setting as the environment gives it and as tenant settings give it.
  struct Case {
    std::optional<std::string> env;
    Json tenant;  // null: no reader installed
    bool requested;
    bool effective;
  };
  const std::vector<Case> cases = {
      {std::nullopt, nullptr, true, true},  {std::nullopt, nullptr, false, false},
      {"true", nullptr, false, true},       {"true", nullptr, true, true},
      {"false", nullptr, true, true},       {"false", nullptr, false, false},
      {"0", nullptr, true, true},           {std::nullopt, false, true, true},
      {"true", false, true, true},          {std::nullopt, true, false, true},
      {"false", true, false, true},         {std::nullopt, false, false, false},
  };
  EnvGuard env;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env.value_or("-") + " tenant=" + c.tenant.dump() + " requested=" + std::to_string(c.requested));
    c.env ? env.set("DRY_RUN", *c.env) : env.unset("DRY_RUN");
    if (c.tenant.is_null())
      config::set_business_reader(nullptr);
    else
      config::set_business_reader([&](const std::string& key, const Json& def, const std::string&) {
        return key == "DRY_RUN" ? c.tenant : def;
      });
    EXPECT_EQ(pub::effective_dry_run(c.requested), c.effective);
  }
  config::set_business_reader(nullptr);
}

TEST_F(PublishFlowTest, CategoryWithoutExactMatchIsLeftToAPerson) {
  Json j = job();
  j["title"] = "机器学习";  // only the near match 机器学习工程师 exists
  j["boss_job_category"] = "";
  auto r = pub::publish_job(*page, j, options);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.needs_human, true);
  EXPECT_EQ(r.error->rfind("岗位『机器学习』找不到匹配的 BOSS 职位类型。", 0), 0u) << *r.error;
  EXPECT_EQ(llm_calls.size(), 1u);
  EXPECT_EQ(site.count("POST", "/wapi/zpjob/job/add"), 0u);
}

TEST_F(PublishFlowTest, PaymentWallAfterTheCategoryStopsThisJobOnly) {
  std::string outer = publish_fixture("outer.html");
  outer.replace(outer.find("paywall: false"), 14, "paywall: true");
  site.on("GET", "/web/chat/job/list", FakeAnswer::text(outer, 200, "text/html; charset=utf-8"));
  auto r = pub::publish_job(*page, job(), options);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.needs_payment, true);
  EXPECT_EQ(r.category_paywall, true);
  EXPECT_EQ(r.error->rfind("该职位类型需付费才能发布", 0), 0u);
  EXPECT_EQ(site.count("POST", "/wapi/zpjob/job/add"), 0u);
}

TEST_F(PublishFlowTest, EmptyTitleOrDescriptionAnswersAtOnce) {
  for (const char* key : {"title", "description"}) {
    Json j = job();
    j[key] = "  ";
    auto r = pub::publish_job(*page, j, options);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.to_json().size(), 2u) << "only ok and error";
  }
  EXPECT_TRUE(site.requests("GET", "/web/chat/job/list").empty());
}

// A salary control of no known style, driven by a scripted decide step.
const char* kUnknownSalaryPage = R"HTML(<!doctype html><html><head><meta charset="utf-8">
<style>.menu{display:none}.menu.open{display:block}</style></head><body>
<div class="publish-edit-form-row" id="row"><span class="publish-title">薪资</span>
  <span class="pay-low">最低</span><ul class="menu low"><li class="ui-select-item">每月8日</li><li class="ui-select-item">8k</li></ul>
  <span class="pay-high">最高</span><ul class="menu high"><li class="ui-select-item">12k</li><li class="ui-select-item">13k</li></ul>
  <span class="shown"></span></div>
<button class="btn-sure-v2" onclick="document.title='submitted'">发布</button>
<script>
  const show = () => { document.querySelector('.shown').textContent = (window.low||'') + '-' + (window.high||''); };
  document.querySelector('.pay-low').onclick = () => document.querySelector('.low').classList.add('open');
  document.querySelector('.pay-high').onclick = () => document.querySelector('.high').classList.add('open');
  document.querySelectorAll('.low li').forEach(li => li.onclick = () => { window.low = li.textContent; show(); li.parentNode.classList.remove('open'); });
  document.querySelectorAll('.high li').forEach(li => li.onclick = () => { window.high = li.textContent; show(); li.parentNode.classList.remove('open'); });
</script></body></html>)HTML";

TEST_F(PublishFlowTest, PerceptionLoopFollowsTheDecideStepAndChecksTheResult) {
  open("/salary", kUnknownSalaryPage);
  pub::FormScope f{*page, page->main_frame(), &pacer};
  pub::SalaryIntent intent{8, 13, "k"};
  struct Case {
    std::string name;
    std::vector<Json> script;
    bool ok;
    std::string reason;
    int rounds;
  };
  const Json pick8 = {{"op", "pick"}, {"target", "8k"}};
  const std::vector<Case> cases = {
      {"converges",
       {{{"op", "click"}, {"selector", ".pay-low"}}, pick8, {{"op", "click"}, {"selector", ".pay-high"}},
        {{"op", "pick"}, {"target", "13k"}}, {{"op", "done"}}},
       true, "", 4},
      {"done at once fails the read-back", {{{"op", "done"}}}, false, "verify 读回与目标不符", 0},
      {"submit is refused", {{{"op", "submit"}}}, false, "LLM 越界动作 'submit'", 0},
      {"never converges", {{{"op", "click"}, {"selector", "button.btn-sure-v2"}}}, false, "迭代超上限(未收敛)", 0},
  };
  for (const auto& c : cases) {
    page->reload(limit());
    size_t step = 0;
    Json last_history;
    auto decide = [&](const std::string& field, const Json& obs, const pub::SalaryIntent&, const Json& history) {
      EXPECT_EQ(field, "salary");
      EXPECT_EQ(obs["phase"], "inline");
      last_history = history;
      return c.script[std::min(step++, c.script.size() - 1)];
    };
    auto r = pub::fill_salary_field(f, intent, decide);
    EXPECT_EQ(r.ok, c.ok) << c.name;
    EXPECT_EQ(r.degrade_reason, c.reason) << c.name;
    if (c.ok) {
      EXPECT_EQ(r.tier, "llm");
      EXPECT_EQ(r.rounds, c.rounds);
      EXPECT_EQ(page->evaluate("() => window.low"), "8k") << "the pay-day option is never picked";
    }
    if (c.name == "never converges") {
      EXPECT_EQ(last_history.size(), 7u);
      EXPECT_EQ(last_history[0]["ok"], false);
      EXPECT_NE(page->main_frame().title(), "submitted");
    }
  }
}

TEST_F(PublishFlowTest, KnownDialogPathNeedsNoDecideStep) {
  open("/web/frame/job/publish-edit", publish_fixture("form.html"));
  pub::FormScope f{*page, page->main_frame(), &pacer};
  int calls = 0;
  auto r = pub::fill_salary_field(f, {8, 13, "k"}, [&](auto&&...) {
    ++calls;
    return Json{{"op", "done"}};
  });
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.tier, "known");
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(page->evaluate("() => document.querySelector('.salary-detail-select-container').textContent"), "8-13K");
}

// The job list with one published card whose edit button opens the form.
const char* kEditListPage = R"HTML(<!doctype html><html><head><meta charset="utf-8"></head><body>
<div id="toast"></div>
<div class="job-list-item" data-job-id="EJ123"><span>Java开发</span>
  <button onclick="document.getElementById('slot').innerHTML='<iframe src=&quot;/web/chat/job/edit?id=EJ123&quot;></iframe>'">编辑</button></div>
<div id="slot"></div></body></html>)HTML";

const char* kEditFormPage = R"HTML(<!doctype html><html><head><meta charset="utf-8"></head><body>
<div class="publish-edit-form-row"><span class="publish-title">职位名称</span><input name="jobName" placeholder="请输入职位名称"></div>
<button onclick="parent.document.getElementById('toast').innerHTML='<div class=&quot;toast&quot;>保存成功</div>'">保存</button>
</body></html>)HTML";

TEST_F(PublishFlowTest, EditAppliesFieldsAndReportsSalaryItCouldNotApply) {
  site.on("GET", "/web/chat/job/list", FakeAnswer::text(kEditListPage, 200, "text/html; charset=utf-8"));
  site.on("GET", "/web/chat/job/edit", FakeAnswer::text(kEditFormPage, 200, "text/html; charset=utf-8"));
  options.decide = [](auto&&...) { return Json{{"op", "done"}}; };

  Json title_only = pub::edit_published_job(*page, "EJ123", {{"title", "Java高级开发"}}, options);
  EXPECT_EQ(title_only["ok"], true) << title_only.dump();
  EXPECT_EQ(title_only["applied_updates"], Json({{"title", "Java高级开发"}}));
  EXPECT_EQ(title_only["success_signal"]["txt"], "保存成功");

  Json with_salary =
      pub::edit_published_job(*page, "EJ123", {{"title", "Java高级开发"}, {"salary_min", 10}, {"salary_max", 15}}, options);
  EXPECT_EQ(with_salary["ok"], false);
  EXPECT_EQ(with_salary["not_applied"], Json::array({"salary_min", "salary_max"}));
  EXPECT_EQ(with_salary["error"], "以下修改未能应用: salary_min, salary_max");
  EXPECT_EQ(with_salary["applied_updates"], Json({{"title", "Java高级开发"}}));

  // The agent's editor (the one the action executor uses) runs the same flow.
  browser::site_agent::LocalAgentOptions agent_options;
  agent_options.publish_options = [this](pub::PublishOptions& o) {
    o.pacer = options.pacer;
    o.decide = options.decide;
  };
  browser::site_agent::LocalBrowserAgent agent(*page, agent_options);
  Json by_agent = agent.edit_published_job("EJ123", {{"title", "Java资深开发"}});
  EXPECT_EQ(by_agent["ok"], true) << by_agent.dump();
  EXPECT_EQ(by_agent["applied_updates"], Json({{"title", "Java资深开发"}}));

  Json missing = pub::edit_published_job(*page, "NOPE", {{"title", "x"}}, options);
  EXPECT_EQ(missing["scaffold"], true);
  EXPECT_EQ(pub::edit_published_job(*page, "", {{"title", "x"}}, options)["error"],
            "缺 boss_part_time_job_id（岗位还没发布过）");
  EXPECT_EQ(pub::edit_published_job(*page, "EJ123", Json::object(), options)["error"], "updates 为空");
}

}  // namespace
}  // namespace korvana::testing
