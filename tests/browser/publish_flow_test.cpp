// The publishing flow end to end on a fixture job form in headless chromium,
// and the salary perception loop with a scripted decide step. The Chrome
// holds owner 7's site login, established the way the action executor does
// it before publishing.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <thread>

#include "src/browser/publish/publisher.hpp"
#include "src/browser/rpa/selectors.hpp"
#include "src/browser/site_agent/local_agent.hpp"
#include "src/config/config.hpp"
#include "tests/browser/login_fixture.hpp"
#include "tests/browser/browser_fixture.hpp"
#include "tests/support/env_guard.hpp"
#include "tests/support/wait.hpp"

namespace korvana::testing {
namespace {

namespace pub = korvana::browser::publish;
using std::chrono::milliseconds;

// Runs the publishing and editing flows through a real page against the fake site, and judges them
// by the returned result, the requests the site received and the state left in the page. The
// fixture first establishes owner 7's login, then fills the options with that owner and the
// DevTools address, because the flows refuse to act without an established owner. Tests steer an
// outcome by replacing a site answer or an option before the call. The salary tests call the form
// filler directly, and the last test starts from the plain login fixture, where no owner is
// established.
std::string publish_fixture(const std::string& name) {
  std::ifstream in(std::filesystem::path(KORVANA_SOURCE_ROOT) / "tests/browser/fixtures/publish" / name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class PublishFlowTest : public SiteLoginTest {
 protected:
  // The base goes first, as it supplies the isolated environment, the empty cookie store and the
  // lock client. The login has to be established before any test calls a flow.
  void SetUp() override {
    SiteLoginTest::SetUp();
    // The form's selectors come from the source tree's configuration.
    iso_->env().set("AI_KORVANA_PROJECT_ROOT", KORVANA_SOURCE_ROOT);
    // Configuration and selectors are cached, so both are dropped after the project root has
    // changed; otherwise they could still reflect the temporary root.
    config::reload_for_tests();
    browser::selectors::reset_for_tests();
    fresh_page();
    // Owner 7's login, injected by the owner switch: established.
    account(7, login("tok7"));
    browser::EnsureOptions own;
    own.cdp_url = address();
    // The base emptied the cookie store, so "swap" shows that the stored login was injected. The
    // next check confirms that the owner gate is open for this address.
    ASSERT_EQ(browser::ensure(*ctx, 7, own).action, "swap");
    ASSERT_TRUE(browser::outbound_allowed(address(), 7));
    // Lets the flows really submit to the fake site; a test that wants a dry run asks for it
    // itself.
    env.set("DRY_RUN", "false");
    auto html = [](const std::string& f) {
      return FakeAnswer::text(publish_fixture(f), 200, "text/html; charset=utf-8");
    };
    site.on("GET", "/web/chat/job/list", html("outer.html"));
    site.on("GET", "/web/frame/job/list", html("list.html"));
    site.on("GET", "/web/frame/job/publish-edit", html("form.html"));
    site.on("POST", "/wapi/zpjob/job/add", FakeAnswer::json({{"code", 0}, {"zpData", {{"encryptJobId", "EJ123"}}}}));
    options.pacer = &pacer;
    options.screenshot_dir = (dir.path() / "data").string();
    // Stands in for the language model: keeps the messages for counting calls and gives the same
    // one-term answer each time.
    options.chat = [this](const Json& messages, int) {
      llm_calls.push_back(messages);
      return std::string(R"({"terms":["数据挖掘"]})");
    };
    options.owner_user_id = 7;
    options.cdp_url = address();
  }
  // The tab is closed while the base fixture is still up. The two caches are reset after the base
  // has dropped the isolated environment, so no value from it stays cached for the next test.
  void TearDown() override {
    if (page && !page->is_closed()) {
      try {
        page->close(limit());
      } catch (const std::exception&) {
        // a page the test closed itself
      }
    }
    SiteLoginTest::TearDown();
    browser::selectors::reset_for_tests();
    config::reload_for_tests();
  }
  // A new tab of the shared Chrome (same cookie store, same DevTools address).
  void fresh_page() {
    if (page && !page->is_closed()) page->close(limit());
    page.emplace(shared_browser().new_page("about:blank", limit()));
    // Page sleeps become no-ops, so the page's own pauses take no real time. The pacer is separate
    // and does still sleep a little.
    page->set_sleep([](milliseconds, const core::CancelToken&) {});
    page->set_default_timeout(testing::kPageGuard);
  }
  static core::Deadline limit(int seconds = testing::kPageGuard.count()) {
    return core::Deadline::after(std::chrono::seconds(seconds));
  }
  void open(const std::string& path, const std::string& html) {
    site.on("GET", path, FakeAnswer::text(html, 200, "text/html; charset=utf-8"));
    page->go_to(site.base_url() + path, limit());
  }
  // The outer job page with one fixture switch turned on.
  void outer_with(const std::string& from, const std::string& to) {
    // The text in `from` must occur in the fixture: if it does not, find yields npos and replace
    // throws, so a renamed switch fails the test loudly instead of going unnoticed.
    std::string outer = publish_fixture("outer.html");
    outer.replace(outer.find(from), from.size(), to);
    site.on("GET", "/web/chat/job/list", FakeAnswer::text(outer, 200, "text/html; charset=utf-8"));
  }

  // Several values deliberately differ from the form's own wording, so that the mapping is
  // exercised: "3年以上" becomes "3-5年", "研究生" becomes "硕士", "深度" finds "深度学习". The maximum of 20
  // exceeds the form's 13, and the keywords are a JSON array inside a string.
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

  std::optional<cdp::Page> page;
  EnvGuard env;
  TempDir dir;
  // Pauses run at a twentieth of their length, so the page's own work
  // (the publish request) still gets the moment it needs.
  browser::Pacer pacer{11, [](milliseconds d, const core::CancelToken&) { std::this_thread::sleep_for(d / 20); }};
  // Holds a pointer to the pacer member, so the options must not be used beyond the fixture.
  pub::PublishOptions options;
  std::vector<Json> llm_calls;
};

TEST_F(PublishFlowTest, PublishesTheFixtureFormAndCapturesTheJobId) {
  auto r = pub::publish_job(*page, job(), options);
  ASSERT_TRUE(r.ok) << r.to_json().dump();
  EXPECT_EQ(r.boss_part_time_job_id, "EJ123");
  // The address is put together from the site's origin and the id in the answer, here EJ123.
  EXPECT_EQ(r.boss_job_url, site.base_url() + "/job_detail/EJ123.html");
  EXPECT_EQ(r.dry_run, false);
  ASSERT_TRUE(r.errors);
  // Two keywords matched skills; the third skill the site demands is a
  // default a person should look at.
  EXPECT_EQ(*r.errors, (std::vector<std::string>{"薪资上限 20k 超 BOSS 范围(最大 13k), 已截断",
                                                 "职位关键词无匹配，已默认选「SQL」，请人工核对"}));

  auto posts = site.requests("POST", "/wapi/zpjob/job/add");
  // A single request shows that the flow did not press submit a second time while waiting for the
  // answer.
  ASSERT_EQ(posts.size(), 1u);
  // What the form actually sent is compared, not what the flow claims to have filled in.
  Json sent = Json::parse(posts[0].body);
  EXPECT_EQ(sent["jobName"], "高级机器学习工程师");
  EXPECT_EQ(sent["description"], "负责推荐模型的训练与上线。");
  EXPECT_EQ(sent["jobType"], "社招全职");
  EXPECT_EQ(sent["category"], "人工智能");
  EXPECT_EQ(sent["experience"], "3-5年");
  EXPECT_EQ(sent["education"], "硕士");
  // The minimum 8 is kept and the maximum 20 is cut to the form's limit of 13, matching the first
  // entry of the error list.
  EXPECT_EQ(sent["salary"], "8-13K");
  // "Python" and "深度学习" come from the job's keywords; "SQL" is the default that brings the count
  // to three.
  EXPECT_EQ(sent["keywords"], Json::array({"Python", "SQL", "深度学习"}));
  EXPECT_TRUE(llm_calls.empty()) << "an exact category card needs no LLM";
  // The focus emulation and the response listener end with the call; the
  // next publication starts from the chat page, as after a polling pass.
  site.on("GET", "/web/chat/index", FakeAnswer::text("<html><body>chat</body></html>", 200, "text/html"));
  page->go_to(site.base_url() + "/web/chat/index", limit());
  auto again = pub::publish_job(*page, job(), options);
  EXPECT_TRUE(again.ok);
  // The fake site's count covers the whole test, so two means one submission per call.
  EXPECT_EQ(site.count("POST", "/wapi/zpjob/job/add"), 2u);
}

TEST_F(PublishFlowTest, KeywordFillersAreListedForReview) {
  Json j = job();
  // A real array this time, where job() gives a string; both forms are accepted. "Rust" matches no
  // skill, so all three places are filled with defaults.
  j["keywords"] = Json::array({"Rust"});
  auto r = pub::publish_job(*page, j, options);
  ASSERT_TRUE(r.ok) << r.to_json().dump();
  Json sent = Json::parse(site.requests("POST", "/wapi/zpjob/job/add").at(0).body);
  EXPECT_EQ(sent["keywords"], Json::array({"Python", "SQL", "深度学习"}));
  EXPECT_EQ(r.errors->size(), 4u);  // the salary clamp and three defaulted skills
  // Entry 0 is the salary note, so the defaulted skills begin at entry 1.
  EXPECT_EQ(r.errors->at(1), "职位关键词无匹配，已默认选「Python」，请人工核对");
}

TEST_F(PublishFlowTest, DryRunFillsTheFormAndSubmitsNothing) {
  // Removes the fixture's "false", so the environment does not set the mode and the request comes
  // from the option alone.
  env.unset("DRY_RUN");
  options.dry_run = true;
  auto r = pub::publish_job(*page, job(), options);
  ASSERT_TRUE(r.ok) << r.to_json().dump();
  EXPECT_EQ(r.dry_run, true);
  EXPECT_EQ(r.msg, "DRY_RUN：表单已填写，未点提交。检查截图后关闭 DRY_RUN 重跑。");
  ASSERT_TRUE(r.screenshot);
  // The file name carries the job's id, 42, and the folder is the one given in the options.
  EXPECT_EQ(*r.screenshot, (dir.path() / "data" / "publish_dryrun_42.png").string());
  EXPECT_GT(std::filesystem::file_size(*r.screenshot), 0u);
  struct stat st {};
  ASSERT_EQ(::stat(r.screenshot->c_str(), &st), 0);
  // The mask drops the file-type bits and leaves the permissions: read and write for the owner,
  // nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the filled form is the company's own";
  EXPECT_EQ(site.count("POST", "/wapi/zpjob/job/add"), 0u);
}

TEST_F(PublishFlowTest, OutcomeFollowsWhatTheSiteAnswered) {
  struct Case {
    std::string name;
    Json answer;
    bool wall_after_submit;
    bool ok;
    bool needs_payment;
    std::string id;
    // An empty prefix matches any text, so the successful case puts no demand on the error.
    std::string error;  // prefix
    bool old_jobs = false;  // the job list frame shows an earlier job "已上线"
  };
  // Only code 0 without a payment wall counts as published. A refusal stays a refusal even when
  // its answer carries a job id or the list shows an older job as online, and behind the wall the
  // id is withheld although the code is 0.
  const std::vector<Case> cases = {
      {"refused over an old-job list", {{"code", 7}, {"message", "职位名称含违规词"}}, false, false, false, "",
       "发布未确认成功: BOSS 拒绝提交 (code=7 职位名称含违规词)", true},
      {"refused with a business code", {{"code", 7}, {"message", "职位名称含违规词"}}, false, false, false, "",
       "发布未确认成功: BOSS 拒绝提交 (code=7 职位名称含违规词)"},
      {"refused, the answer still carries a job id",
       {{"code", 9}, {"message", "发布数量已达上限"}, {"zpData", {{"jobId", 555}}}}, false, false, false, "",
       "发布未确认成功: BOSS 拒绝提交 (code=9 发布数量已达上限)"},
      {"accepted but behind the payment wall", {{"code", 0}, {"zpData", {{"encryptJobId", "EJ9"}}}}, true, false,
       true, "", "BOSS 必须付费才能发布此岗位。"},
      {"published", {{"code", 0}, {"zpData", {{"encryptJobId", "EJ123"}}}}, false, true, false, "EJ123", ""},
  };
  // Routes outlive a case, so each round sets all that it varies. The tab is new as well, so no
  // form or wall from the case before is left on the page.
  for (const auto& c : cases) {
    fresh_page();
    site.on("POST", "/wapi/zpjob/job/add", FakeAnswer::json(c.answer));
    std::string list = publish_fixture("list.html");
    // Puts another job's status text into the list, which must not be read as proof that this one
    // went online. The 7 is the length of "</body>".
    if (c.old_jobs)
      list.replace(list.find("</body>"), 7, "<ul class=\"job-list\"><li>数据分析师 已上线 审核中</li></ul></body>");
    site.on("GET", "/web/frame/job/list", FakeAnswer::text(list, 200, "text/html; charset=utf-8"));
    if (c.wall_after_submit) {
      outer_with("wallAfterSubmit: false", "wallAfterSubmit: true");
    } else {
      // Puts the unchanged outer page back, since an earlier case may have switched the wall on.
      site.on("GET", "/web/chat/job/list",
              FakeAnswer::text(publish_fixture("outer.html"), 200, "text/html; charset=utf-8"));
    }
    auto r = pub::publish_job(*page, job(), options);
    EXPECT_EQ(r.ok, c.ok) << c.name << ": " << r.to_json().dump();
    // The flag may be absent from a result; absent and false are treated alike.
    EXPECT_EQ(r.needs_payment.value_or(false), c.needs_payment) << c.name;
    EXPECT_FALSE(r.category_paywall.value_or(false)) << c.name << ": the wall came after submitting";
    EXPECT_EQ(r.boss_part_time_job_id.value_or(""), c.id) << c.name;
    EXPECT_EQ(r.error.value_or("").rfind(c.error, 0), 0u) << c.name << ": " << r.error.value_or("");
  }
  // Refused and walled jobs were submitted too, once each, so the five cases give five requests.
  EXPECT_EQ(site.count("POST", "/wapi/zpjob/job/add"), cases.size());
}

TEST(PublishDryRun, ARequestedDryRunIsAlwaysOneAndTheSettingOnlyForcesItOn) {
  // The setting as the environment gives it and as tenant settings give it.
  struct Case {
    std::optional<std::string> env;
    Json tenant;  // null: no reader installed
    bool requested;
    bool effective;
  };
  // A dry run takes place if either the caller or the setting asks for it. With "false" in the
  // environment and a request, the result is still true; with "false" there, a tenant value of
  // true and no request, it is true as well.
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
    // Unset and "false" are different inputs, so an absent value removes the variable instead of
    // writing an empty one.
    c.env ? env.set("DRY_RUN", *c.env) : env.unset("DRY_RUN");
    if (c.tenant.is_null())
      config::set_business_reader(nullptr);
    else
      config::set_business_reader([&](const std::string& key, const Json& def, const std::string&) {
        // Other keys get the default handed in, so the reader influences nothing but this setting.
        return key == "DRY_RUN" ? c.tenant : def;
      });
    EXPECT_EQ(pub::effective_dry_run(c.requested), c.effective);
  }
  // The last reader refers to the loop variable, which is gone by now; it must be removed before
  // other code reads a setting.
  config::set_business_reader(nullptr);
}

TEST_F(PublishFlowTest, CategoryWithoutExactMatchIsLeftToAPerson) {
  Json j = job();
  j["title"] = "机器学习";  // only the near match 机器学习工程师 exists
  // Without a category the flow has only the title to go by.
  j["boss_job_category"] = "";
  auto r = pub::publish_job(*page, j, options);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.needs_human, true);
  EXPECT_EQ(r.error->rfind("岗位『机器学习』找不到匹配的 BOSS 职位类型。", 0), 0u) << *r.error;
  // The model is asked once. Its term "数据挖掘" gives no exact match either, so the flow hands over
  // to a person instead of taking the nearest card.
  EXPECT_EQ(llm_calls.size(), 1u);
  EXPECT_EQ(site.count("POST", "/wapi/zpjob/job/add"), 0u);
}

TEST_F(PublishFlowTest, PaymentWallAfterTheCategoryStopsThisJobOnly) {
  // This switch raises the wall when the category is chosen, before submitting; the wall after
  // submitting has a switch of its own.
  outer_with("paywall: false", "paywall: true");
  auto r = pub::publish_job(*page, job(), options);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.needs_payment, true);
  // Sets this wall apart from the one after submitting, where only needs_payment is set.
  EXPECT_EQ(r.category_paywall, true);
  EXPECT_EQ(r.error->rfind("该职位类型需付费才能发布", 0), 0u);
  EXPECT_EQ(site.count("POST", "/wapi/zpjob/job/add"), 0u);
}

TEST_F(PublishFlowTest, SalaryTheFormCannotTakeAnswersBeforeTheSiteIsOpened) {
  struct Case {
    Json min, max;
    std::string error;
  };
  // One case per rule: minimum above maximum, below the range of 1 to 999, not a number, and not a
  // whole number. The message quotes the offending value.
  for (const Case& c : std::vector<Case>{{20, 8, "薪资最低 20K 高于最高 8K"},
                                         {-3, 8, "薪资最低 -3K 不在 1-999K 之间"},
                                         {8, "十五", "薪资最高值「十五」不是整数（单位 K/月）"},
                                         {8.5, 12, "薪资最低值「8.5」不是整数（单位 K/月）"}}) {
    Json j = job();
    j["salary_min"] = c.min;
    j["salary_max"] = c.max;
    auto r = pub::publish_job(*page, j, options);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, c.error);
  }
  // No case even requested the job list, so the salary is checked before navigation.
  EXPECT_TRUE(site.requests("GET", "/web/chat/job/list").empty());
}

TEST_F(PublishFlowTest, EmptyTitleOrDescriptionAnswersAtOnce) {
  for (const char* key : {"title", "description"}) {
    Json j = job();
    // Blanks only: text counts as empty when nothing but white space is in it.
    j[key] = "  ";
    auto r = pub::publish_job(*page, j, options);
    EXPECT_FALSE(r.ok);
    // Fields that were not set are left out of the JSON, so a rejected job yields just two keys.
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
  // This page has no inner frame, so the main frame plays the part of the form.
  pub::FormScope f{*page, page->main_frame(), &pacer};
  pub::SalaryIntent intent{8, 13, "k"};
  // `rounds` counts the actions carried out before "done": the converging script has four and then
  // stops, while a script that begins with "done" has none.
  struct Case {
    std::string name;
    std::vector<Json> script;
    bool ok;
    std::string reason;
    int rounds;
  };
  // The menu also offers "每月8日", which contains an 8 but is a day of the month, so a loose match
  // on the number would pick the wrong entry.
  const Json pick8 = {{"op", "pick"}, {"target", "8k"}};
  // Each failure has its own reason text. A "done" is not believed until the value read back
  // agrees with the intent, and a submit operation is refused outright.
  const std::vector<Case> cases = {
      {"converges",
       {{{"op", "click"}, {"selector", ".pay-low"}}, pick8, {{"op", "click"}, {"selector", ".pay-high"}},
        {{"op", "pick"}, {"target", "13k"}}, {{"op", "done"}}},
       true, "", 4},
      {"done at once fails the read-back", {{{"op", "done"}}}, false, "verify 读回与目标不符", 0},
      {"submit is refused", {{{"op", "submit"}}}, false, "LLM 越界动作 'submit'", 0},
      {"no action at all", std::vector<Json>{Json::object()}, false, "LLM 未给出动作", 0},
      {"never converges", {{{"op", "click"}, {"selector", "button.btn-sure-v2"}}}, false, "迭代超上限(未收敛)", 0},
  };
  for (const auto& c : cases) {
    // Clears window.low and window.high, so a salary picked in one case cannot satisfy the
    // read-back of the next.
    page->reload(limit());
    size_t step = 0;
    Json last_history;
    auto decide = [&](const std::string& field, const Json& obs, const pub::SalaryIntent&, const Json& history) {
      EXPECT_EQ(field, "salary");
      EXPECT_EQ(obs["phase"], "inline");
      last_history = history;
      // Past its end the script repeats its last step, so a script with one step can go on until
      // the loop gives up.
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
      // The final decide call was shown seven earlier tries. The first is marked as failed,
      // because the click was aimed at the publish button; had it gone through, the button's
      // handler would have changed the page title to "submitted".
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
  // Takes whatever arguments a decide step gets and only counts. The known path must leave the
  // count at 0, which the tier "known" confirms.
  auto r = pub::fill_salary_field(f, {8, 13, "k"}, [&](auto&&...) {
    ++calls;
    return Json{{"op", "done"}};
  });
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.tier, "known");
  EXPECT_EQ(calls, 0);
  // Reads the salary from the page itself, so the result does not rest on the filler's own report.
  EXPECT_EQ(page->evaluate("() => document.querySelector('.salary-detail-select-container').textContent"), "8-13K");
}

// The job list: a card whose id merely contains the asked id comes first;
// each edit button notes which card it opened and loads that card's form.
const char* kEditListPage = R"HTML(<!doctype html><html><head><meta charset="utf-8"></head><body>
<div id="toast"></div>
<div class="job-list-item" data-job-id="EJ1234"><span>Java开发工程师</span>
  <button onclick="window.opened=(window.opened||[]).concat('EJ1234');document.getElementById('slot').innerHTML='<iframe src=&quot;/web/chat/job/edit?id=EJ1234&quot;></iframe>'">编辑</button></div>
<div class="job-list-item" data-job-id="EJ123"><span>销售</span>
  <button onclick="window.opened=(window.opened||[]).concat('EJ123');document.getElementById('slot').innerHTML='<iframe src=&quot;/web/chat/job/edit?id=EJ123&quot;></iframe>'">编辑</button></div>
<div id="slot"></div></body></html>)HTML";

// The form; its save counts itself and shows `answer` in a toast that is
// gone again at once (the flow must see it however briefly it stood).
std::string edit_form_page(const std::string& answer) {
  // The form runs in a frame, so the save counter and the toast are placed in the parent page.
  // `answer` ends up in a script string inside an HTML attribute and must therefore contain no
  // quotes.
  return R"HTML(<!doctype html><html><head><meta charset="utf-8"></head><body>
<div class="publish-edit-form-row"><span class="publish-title">职位名称</span><input name="jobName" placeholder="请输入职位名称"></div>
<button onclick="parent.saves=(parent.saves||0)+1;const t=parent.document.getElementById('toast');t.innerHTML='<div class=&quot;toast&quot;>)HTML" +
         answer + R"HTML(</div>';setTimeout(()=>{t.innerHTML=''},0)">保存</button>
</body></html>)HTML";
}

TEST_F(PublishFlowTest, EditSavesOnlyTheNamedJobAndOnlyWhatItAppliedAndReadsTheSiteAnswer) {
  site.on("GET", "/web/chat/job/list", FakeAnswer::text(kEditListPage, 200, "text/html; charset=utf-8"));
  auto answer = [&](const std::string& text) {
    site.on("GET", "/web/chat/job/edit", FakeAnswer::text(edit_form_page(text), 200, "text/html; charset=utf-8"));
  };
  // Gives up at once without setting anything, which is how the salary change in the last case
  // comes to be unapplied.
  options.decide = [](auto&&...) { return Json{{"op", "done"}}; };
  struct Case {
    const char* name;
    Json updates;
    std::string site_answer;  // "": a success toast
    bool ok;
    int saves;
    std::string error_part;
    // Null matches the fallback used when the result has no such key, so cases without unapplied
    // changes need not name it.
    Json not_applied = nullptr;
  };
  // An edit is all or nothing: if one change cannot be applied, the valid title is not saved
  // either and the save count stays 0. Once saved, only a success text counts; "已提交" is too vague
  // to pass.
  const std::vector<Case> cases = {
      {"title saved", {{"title", "Java高级开发"}}, "", true, 1, ""},
      {"refused save is a failure", {{"title", "Java高级开发"}}, "保存失败：职位名称含违规词", false, 1, "保存失败：职位名称含违规词"},
      {"error toast is a failure", {{"title", "Java高级开发"}}, "系统错误，请稍后重试", false, 1, "系统错误"},
      {"no answer is not a save", {{"title", "Java高级开发"}}, "已提交", false, 1, "没有看到保存成功"},
      {"unapplied change is never saved",
       {{"title", "Java高级开发"}, {"experience", "十年以上火星经验"}}, "", false, 0, "以下修改未能应用: experience",
       Json::array({"experience"})},
      {"salary it could not set is never saved",
       {{"title", "Java高级开发"}, {"salary_min", 10}, {"salary_max", 15}}, "", false, 0,
       "以下修改未能应用: salary_min, salary_max", Json::array({"salary_min", "salary_max"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer(c.site_answer.empty() ? "保存成功" : c.site_answer);
    Json r = pub::edit_published_job(*page, "EJ123", c.updates, options);
    EXPECT_EQ(r["ok"], c.ok) << r.dump();
    // The card EJ1234 comes first and contains the asked id, so a substring match would open it.
    // One entry per case also shows that the list page was loaded anew.
    EXPECT_EQ(page->evaluate("() => window.opened"), Json::array({"EJ123"})) << "only the card whose id is the id";
    EXPECT_EQ(page->evaluate("() => window.saves || 0"), c.saves);
    if (!c.error_part.empty()) {
      EXPECT_NE(json_str(r, "error").find(c.error_part), std::string::npos) << r.dump();
    }
    EXPECT_EQ(r.value("not_applied", Json()), c.not_applied) << r.dump();
  }

  // The agent's editor (the one the action executor uses) runs the same flow
  // under the same owner.
  answer("保存成功");
  browser::site_agent::LocalAgentOptions agent_options;
  agent_options.owner_user_id = 7;
  agent_options.chat.cdp_url = address();
  // The agent builds its own options; this hook adds the pacer and the decide step that the direct
  // calls used.
  agent_options.publish_options = [this](pub::PublishOptions& o) {
    o.pacer = options.pacer;
    o.decide = options.decide;
  };
  browser::site_agent::LocalBrowserAgent agent(*page, agent_options);
  Json by_agent = agent.edit_published_job("EJ123", {{"title", "Java资深开发"}});
  EXPECT_EQ(by_agent["ok"], true) << by_agent.dump();
  // The result names the changes that were made, so the caller can tell what is now on the site.
  EXPECT_EQ(by_agent["applied_updates"], Json({{"title", "Java资深开发"}}));

  Json missing = pub::edit_published_job(*page, "EJ12", {{"title", "x"}}, options);
  EXPECT_EQ(missing["scaffold"], true) << "a prefix of a card's id names no card";
  // A missing id and an empty set of changes are each turned down with a message of their own.
  EXPECT_EQ(pub::edit_published_job(*page, "", {{"title", "x"}}, options)["error"],
            "缺 boss_part_time_job_id（岗位还没发布过）");
  EXPECT_EQ(pub::edit_published_job(*page, "EJ123", Json::object(), options)["error"], "updates 为空");
}

// A form with several controls whose text holds "保存"; each counts its
// clicks in the list page (window.clicks). The site's answer to "保存" or
// "提交修改" (`answer`): "ok" a success toast, "refused" a refusal toast,
// "none" nothing, "draft_toast" a toast about the draft (another
// control's answer), "ask_ok" a question whose "确定" then answers
// success, "ask_refused" the same answered with a refusal, "ask_stuck" a
// question with no confirm control.
std::string edit_form_with(const std::vector<std::string>& buttons, const std::string& answer) {
  std::string html = R"HTML(<!doctype html><html><head><meta charset="utf-8"></head><body>
<div class="publish-edit-form-row"><span class="publish-title">职位名称</span><input name="jobName" placeholder="请输入职位名称"></div>
)HTML";
  // The shared class lets the script find each control whatever its caption, and the captions keep
  // the given order.
  for (const auto& b : buttons) html += "<button class=\"act\">" + b + "</button>\n";
  // Toasts, questions and the click list are created in the parent page, where the flow has to
  // find them outside the form's frame. dump_http turns `answer` into a quoted string that the
  // script can use as a literal.
  html += R"HTML(<script>
const P = parent, D = parent.document;
const toast = (t) => { const el = D.getElementById('toast'); el.innerHTML = '<div class="toast">' + t + '</div>';
                       setTimeout(() => { el.innerHTML = ''; }, 0); };
const ask = (q, withOk, then) => {
  const d = D.createElement('div');
  d.className = 'dialog'; d.setAttribute('role', 'dialog');
  d.innerHTML = '<p>' + q + '</p>' + (withOk ? '<button class="ok">确定</button>' : '') + '<button class="no">取消</button>';
  D.body.appendChild(d);
  if (withOk) d.querySelector('.ok').onclick = () => { P.clicks.push('确定'); d.remove(); then(); };
};
const ANSWER = )HTML" + dump_http(answer) + R"HTML(;
P.clicks = P.clicks || [];
for (const b of document.querySelectorAll('.act')) b.onclick = () => {
  const t = b.textContent.trim();
  P.clicks.push(t);
  if (t !== '保存' && t !== '提交修改') { toast('草稿保存成功'); return; }
  if (ANSWER === 'ok') toast('保存成功');
  else if (ANSWER === 'refused') toast('保存失败：职位名称含违规词');
  else if (ANSWER === 'draft_toast') toast('草稿自动保存成功');
  else if (ANSWER === 'ask_ok') ask('修改后需重新审核，确认提交吗？', true, () => toast('保存成功'));
  else if (ANSWER === 'ask_refused') ask('确认提交修改吗？', true, () => toast('保存失败：请稍后重试'));
  else if (ANSWER === 'ask_stuck') ask('修改后需重新审核，是否继续？', false, () => {});
};
</script></body></html>)HTML";
  return html;
}

// Adds nothing to the fixture; it only gives the save tests a suite name of their own.
class EditJobTest : public PublishFlowTest {};

// Only the form's own save control is pressed, and only the site's answer
// to it (a success text after that click, a question answered with its
// own confirm control first) counts as saved.
TEST_F(EditJobTest, OnlyTheSitesAnswerToTheSaveCountsAsSaved) {
  site.on("GET", "/web/chat/job/list", FakeAnswer::text(kEditListPage, 200, "text/html; charset=utf-8"));
  struct Case {
    const char* name;
    std::vector<std::string> buttons;
    std::string answer;
    bool saved;
    // The exact clicks in order, so a wrong control pressed on the way fails the case even if the
    // save then succeeds.
    Json clicks;
    std::string error_part;
  };
  // Captions must match as a whole: with only "保存草稿" and "保存并预览" nothing is clicked. A question
  // adds a second click on "确定" and the answer after it decides. If there is no such button, "取消"
  // is not pressed in its place and the save fails.
  const std::vector<Case> cases = {
      {"a draft control ahead of 保存", {"保存草稿", "保存"}, "ok", true, {"保存"}, ""},
      {"提交修改 beside 保存并发布", {"保存并发布", "提交修改"}, "ok", true, {"提交修改"}, ""},
      {"only controls that hold 保存", {"保存草稿", "保存并预览"}, "ok", false, Json::array(), "恰为「保存」"},
      {"a toast about the draft is not this save's answer", {"保存草稿", "保存"}, "draft_toast", false, {"保存"},
       "没有看到保存成功"},
      {"a refusal", {"保存"}, "refused", false, {"保存"}, "保存被站点拒绝"},
      {"no answer", {"保存"}, "none", false, {"保存"}, "没有看到保存成功"},
      {"a question answered with its 确定, then success", {"保存草稿", "保存"}, "ask_ok", true, {"保存", "确定"}, ""},
      {"a question answered with its 确定, then a refusal", {"保存"}, "ask_refused", false, {"保存", "确定"},
       "保存被站点拒绝"},
      {"a question without a confirm control", {"保存"}, "ask_stuck", false, {"保存"}, "找不到它的确认按钮"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    site.on("GET", "/web/chat/job/edit",
            FakeAnswer::text(edit_form_with(c.buttons, c.answer), 200, "text/html; charset=utf-8"));
    Json r = pub::edit_published_job(*page, "EJ123", {{"title", "Java开发工程师（急招）"}}, options);
    EXPECT_EQ(r["ok"], c.saved) << r.dump();
    // A result without the key counts as not saved, so failures need not carry it.
    EXPECT_EQ(r.value("saved", false), c.saved) << r.dump();
    EXPECT_EQ(page->evaluate("() => window.clicks || []"), c.clicks);
    if (!c.error_part.empty()) {
      EXPECT_NE(json_str(r, "error").find(c.error_part), std::string::npos) << r.dump();
    }
  }
}

// Publishing is public and may be paid: it takes the same owner gate as
// the chat's writing operations, before anything on the page is touched.
TEST_F(SiteLoginTest, PublishingWithoutAnEstablishedOwnerIsRefused) {
  // The routes are served although no request is expected, so a flow that slipped past the gate
  // would show up in the counts at the end.
  site.on("GET", "/web/chat/job/list", FakeAnswer::text(publish_fixture("outer.html"), 200, "text/html; charset=utf-8"));
  site.on("POST", "/wapi/zpjob/job/add", FakeAnswer::json({{"code", 0}, {"zpData", {{"encryptJobId", "E1"}}}}));
  // Only token tok7 is on record for owner 7, so the tokX put into the browser next matches no
  // stored account.
  account(7, login("tok7"));
  // Chrome holds a login that belongs to no known owner; owner 77 adopts
  // it at most (or is refused by the switch), never establishes it.
  browser_holds(login("tokX"));
  browser::EnsureOptions o;
  o.cdp_url = address();
  o.force_swap = true;
  // Owner 77 has no account row here. Both an exception and a normal return are acceptable; what
  // matters is the check that follows.
  try {
    browser::ensure(*ctx, 77, o);
  } catch (const std::exception&) {
    // a switch that refuses outright leaves nothing established either
  }
  // The starting condition for all that follows: were the gate open for 77, the refusals below
  // would test nothing.
  ASSERT_FALSE(browser::outbound_allowed(address(), 77));

  cdp::Page page = shared_browser().new_page("about:blank", core::Deadline::after(testing::kPageGuard));
  const Json job = {{"id", 5}, {"title", "客服专员"}, {"description", "在线答复客户咨询。"}};
  struct Case {
    std::string name;
    std::optional<int64_t> owner;
    std::string cdp_url;
  };
  // The gate needs an owner, and that owner must be established at the very address given. Each
  // case lacks one part: an unestablished owner, no owner, or an address with no record.
  const std::vector<Case> cases = {{"login of no known owner", 77, address()},
                                   {"no owner named", std::nullopt, address()},
                                   {"another Chrome's record", 7, "http://127.0.0.1:1"}};
  for (const auto& c : cases) {
    pub::PublishOptions po;
    po.owner_user_id = c.owner;
    po.cdp_url = c.cdp_url;
    auto r = pub::publish_job(page, job, po);
    EXPECT_FALSE(r.ok) << c.name;
    // The fixed prefix lets a caller recognise this refusal whatever text follows it.
    EXPECT_EQ(r.error.value_or("").rfind("owner_unverified: ", 0), 0u) << c.name << ": " << r.error.value_or("");
  }
  // Through the agent as the action executor calls it.
  browser::site_agent::LocalAgentOptions ao;
  ao.owner_user_id = 77;
  ao.chat.cdp_url = address();
  // The agent takes owner and address from its own options, so this checks that they reach the
  // same gate.
  browser::site_agent::LocalBrowserAgent agent(page, ao);
  Json r = agent.publish_job(job, false);
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(json_str(r, "error").rfind("owner_unverified: ", 0), 0u) << r.dump();
  // Editing a published job is refused the same way, before the job list.
  for (const auto& c : cases) {
    pub::PublishOptions po;
    po.owner_user_id = c.owner;
    po.cdp_url = c.cdp_url;
    Json e = pub::edit_published_job(page, "EJ1", {{"title", "销售"}}, po);
    EXPECT_EQ(e["ok"], false) << c.name;
    EXPECT_EQ(json_str(e, "error").rfind("owner_unverified: ", 0), 0u) << c.name << ": " << e.dump();
  }
  Json edited = agent.edit_published_job("EJ1", {{"title", "销售"}});
  EXPECT_EQ(json_str(edited, "error").rfind("owner_unverified: ", 0), 0u) << edited.dump();
  // Both flows begin by loading the job list, so zero requests place the refusal before any
  // navigation.
  EXPECT_EQ(site.count("GET", "/web/chat/job/list"), 0u) << "nothing on the page was touched";
  EXPECT_EQ(site.count("POST", "/wapi/zpjob/job/add"), 0u);
  page.close(core::Deadline::after(testing::kPageGuard));
}

}  // namespace
}  // namespace korvana::testing
