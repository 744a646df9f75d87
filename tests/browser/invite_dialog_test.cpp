// The send gate, the invitation dialog and its pickers on a fixture of the
// chat page's conversation area, toolbar and invitation dialog in headless
// chromium. Human pauses and the pickers' fixed waits go through a pacer
// that records instead of sleeping.
#include "src/browser/invite/invite_dialog.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "src/browser/chat/chat_page.hpp"
#include "src/browser/chat/click_guard.hpp"
#include "src/browser/invite/pickers.hpp"
#include "src/browser/invite/send_gate.hpp"
#include "src/config/config.hpp"
#include "src/domains/hr/repository/interactions.hpp"
#include "tests/browser/browser_fixture.hpp"
#include "tests/support/env_guard.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/wait.hpp"

namespace korvana::testing {
namespace {

namespace inv = browser::invite;
using std::chrono::milliseconds;

// Reads the whole fixture page into a string. A file that cannot be opened gives an empty string,
// and open_invite then fails with std::out_of_range because the setup marker is not found.
std::string invite_fixture_html() {
  std::ifstream in(std::filesystem::path(KORVANA_SOURCE_ROOT) /
                   "tests/browser/fixtures/invite_page.html");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Builds one conversation line as the fixture page takes it. The roles used here are "self" for
// the recruiter's side, "candidate" and "system" for the site's own notices.
Json msg(const std::string& role, const std::string& text) {
  return {{"role", role}, {"text", text}};
}

// Gives each test its own data root and HR database and a page on the fixture. Tests steer the
// page through the setup object and read what happened from window.log, so they judge the clicks
// the page received and not only the returned result.
class InviteTest : public BrowserTest {
 protected:
  void SetUp() override {
    BrowserTest::SetUp();
    // The variables must be set before the configuration is reloaded, and the database is opened
    // after that, so that both use the temporary folder.
    env.set("USER_DATA_ROOT", data.path().string());
    env.set("TYPE_DELAY_MIN", "1");
    env.set("TYPE_DELAY_MAX", "2");
    config::reload_for_tests();
    // The HR database of this data root: every writing click reads the
    // candidate's record before it is armed.
    storage::reset_connections_for_tests();
    storage::init_db();
  }
  void TearDown() override {
    BrowserTest::TearDown();
    config::reload_for_tests();
  }
  // A fresh page per case on the fixture with `setup`.
  void open_invite(const Json& setup) {
    env.set("BOSS_WEB_ORIGIN", site.base_url());
    std::string html = invite_fixture_html();
    // The marker is 9 characters long, which is the length replaced. The setup is written into the
    // page as a script assignment, so it is there when the page loads and needs no later call.
    html.replace(html.find("/*SETUP*/"), 9, "window.SETUP = " + dump_http(setup) + ";");
    site.on("GET", "/web/chat/index", FakeAnswer::text(html, 200, "text/html; charset=utf-8"));
    // A new page instead of a reload drops scripts and overrides that an earlier case put into the
    // old one, such as the replaced getComputedStyle of the gate test.
    page->close(limit());
    page.emplace(shared_browser().new_page("about:blank", limit()));
    page->set_default_timeout(testing::kPageGuard);
    page->go_to(site.base_url() + "/web/chat/index", limit(), core::CancelToken::none(),
                cdp::LoadState::kDomContentLoaded);
    // Cleared last, so a test that compares the recorded pauses sees none from before the page was
    // opened.
    waits.clear();
  }
  Json js(const std::string& expr) { return page->evaluate(expr, Json::array(), limit()); }
  inv::InviteOptions opts() { return {.pacer = &pacer}; }
  inv::DialogPage dialog_page() { return {*page, &pacer, core::CancelToken::none()}; }
  // Clicks the trigger from a script and not through the pacer, so opening the dialog adds nothing
  // to waits.
  void open_dialog() { js("document.querySelector('.operate-btn .interview').click()"); }

  EnvGuard env;
  TempDir data;
  // Declared before the pacer, whose callback writes into it. Members are destroyed in reverse
  // order, so the vector outlives the callback.
  std::vector<milliseconds> waits;
  browser::Pacer pacer{7, [this](milliseconds d, const core::CancelToken&) { waits.push_back(d); }};
};

// Runs the send gate on real pages: first the decision for each conversation state, then what it
// answers when the perception script fails or is too slow. Neither failure may turn into
// "proceed".
TEST_F(InviteTest, GateOnThePage) {
  struct Case {
    std::string name;
    Json setup;
    inv::SendGateRequest req;
    std::string status, decision, reason;
  };
  // The candidate has the last word here. A new greeting text may therefore go out as a reply,
  // while the text already sent is refused, even with the blanks that one case puts around it.
  Json greeted = Json::array({msg("self", "您好，方便聊聊吗"), msg("candidate", "可以的")});
  // In the card case the two signals disagree: the card's cancel button says sent, the list
  // preview says declined, and the card wins. An empty job in the row cannot be compared with the
  // wanted job, so it goes to a person instead of counting as a match.
  std::vector<Case> cases = {
      {"empty conversation placeholder",
       {{"conversation", {msg("system", "未选中联系人")}}},
       {.intent = "greeting"},
       "no_candidate_selected",
       "human_review",
       "no_candidate_selected"},
      {"cancel button of a sent card; the list preview does not count",
       {{"conversation", {{{"role", "system"}, {"text", "邀请对方面试"}, {"button", "取消面试"}}}},
        {"rowMsg", "拒绝了面试邀请"}},
       {.intent = "request_resume"},
       "sent",
       "skip_already_done",
       "invite_in_progress_sent"},
      {"candidate wrote after our greeting",
       {{"conversation", greeted}},
       {.intent = "greeting", .text = "您好，这是新的问候"},
       "none",
       "proceed",
       "reply_to_unanswered_candidate_msg"},
      {"same text already sent",
       {{"conversation", greeted}},
       {.intent = "greeting", .text = " 您好，方便聊聊吗 "},
       "none",
       "skip_already_done",
       "manual_or_self_text_present"},
      {"scope job with an empty row job",
       {{"rowJob", ""}},
       {.intent = "invite_card", .scope_job = browser::chat::ScopeJob{"Java开发", {}}},
       "none",
       "human_review",
       "scope_unreadable_at_send"},
      {"scope job matches the row",
       {{"rowJob", "Java开发"}},
       {.intent = "invite_card", .scope_job = browser::chat::ScopeJob{"Java开发", {}}},
       "none",
       "proceed",
       "no_conflict_signal"},
  };
  for (const auto& c : cases) {
    open_invite(c.setup);
    browser::chat::ChatPageOptions o;
    o.cdp_url = Chromium::shared().endpoint();
    o.pacer = &pacer;
    // Fixed keyword lists keep the case results independent of the configured ones. Names other
    // than the two handled here get the greeting word.
    o.keywords = {[](const std::string& name) -> std::vector<std::string> {
      if (name == "rejection_keywords") return {"很遗憾"};
      if (name == "invite_interview_keywords") return {"面试邀请"};
      return {"您好"};
    }};
    browser::chat::ChatPage chat(*page, o);
    auto g = inv::perceive_send_gate(chat, c.req);
    EXPECT_EQ(g.boss_invitation_status, c.status) << c.name;
    EXPECT_EQ(inv::send_decision_word(g.decision), c.decision) << c.name;
    EXPECT_EQ(g.reason, c.reason) << c.name;
  }
  // A page whose script fails reads "unknown" with the failure's name.
  open_invite({});
  // The perception script depends on computed styles, so this makes it raise inside the page. The
  // override stays in place for the gate call further down.
  js("window.getComputedStyle = () => { throw new Error('gone'); }");
  auto r = inv::perceive_interview_invite_state(*page);
  EXPECT_EQ(r.status, "unknown");
  EXPECT_EQ(r.error.rfind("perception_failed:RuntimeError: ", 0), 0u) << r.error;
  EXPECT_NE(r.error.find("gone"), std::string::npos) << r.error;
  // Through the gate a failing script is an "unknown" status (degraded, no
  // reason of its own); running out of time is the gate's failure.
  browser::chat::ChatPageOptions o;
  o.pacer = &pacer;
  o.keywords = {[](const std::string&) { return std::vector<std::string>{"您好"}; }};
  browser::chat::ChatPage chat(*page, o);
  // The same broken page seen through the gate: the status is "unknown" and the decision is
  // degraded, but degrade_reason stays empty because the perception itself returned an answer.
  auto failed = inv::perceive_send_gate(chat, {.intent = "greeting"});
  EXPECT_EQ(failed.reason, "perception_degraded");
  EXPECT_EQ(failed.boss_invitation_status, "unknown");
  EXPECT_FALSE(failed.degrade_reason);
  // Keeps the page's script busy for 1500 ms per call, well over the 0.4 seconds the gate gets
  // below, so the perception cannot finish in time.
  js("window.getComputedStyle = () => { const t = Date.now(); while (Date.now() - t < 1500) {} "
     "return {}; }");
  auto slow = inv::perceive_send_gate(chat, {.intent = "greeting", .timeout_s = 0.4});
  EXPECT_EQ(slow.reason, "perception_degraded");
  ASSERT_TRUE(slow.degrade_reason);
  // A timeout is reported in two places: as readable text in degrade_reason and as a short code
  // among the signals.
  EXPECT_EQ(slow.degrade_reason->rfind("邀面态感知失败:TimeoutError: ", 0), 0u)
      << *slow.degrade_reason;
  EXPECT_EQ(slow.signals["invite_card_reason"], "invite_state_failed:TimeoutError");
}

TEST_F(InviteTest, TriggerMaskWait) {
  open_invite({{"maskMs", -1}});
  // With maskMs at -1 the mask stays, so the 300 ms budget runs out. The result must then say what
  // lies over the button, list the masks and show the button texts, which is what a person needs
  // to find the cause.
  Json blocked = inv::wait_invite_trigger_unblocked(*page, 300);
  EXPECT_EQ(blocked["ok"], false);
  EXPECT_EQ(blocked["diagnostic"]["blocker"]["in_mask"], true);
  EXPECT_EQ(blocked["diagnostic"]["masks"].size(), 1u);
  EXPECT_EQ(blocked["diagnostic"]["buttonTexts"][0], "约面试");
  // A mask that goes by itself is waited for; the budget only guards
  // against a hung test, since a loaded machine can run the page's timer late.
  const int guard_ms = static_cast<int>(korvana::testing::kHangGuard.count());
  open_invite({{"maskMs", 300}});
  // The mask leaves after 300 ms while the budget is far longer, so success here means that the
  // wait noticed the change.
  EXPECT_EQ(inv::wait_invite_trigger_unblocked(*page, guard_ms)["ok"], true);
  open_invite({{"maskMs", -1}, {"miniHide", true}});  // hidden trigger: nothing to wait for
  EXPECT_EQ(inv::wait_invite_trigger_unblocked(*page, guard_ms)["ok"], true);
}

// Runs whole invitations against the fixture and compares the result with the page's click
// counters. A refusal before the dialog opens leaves the counters at 0, 0, 0; one after the
// trigger click must show one cancel and no send, so no half-filled dialog is left behind.
TEST_F(InviteTest, InvitationDialogFlows) {
  // The three counters and job_picks come from the page's log. The error is compared as a prefix,
  // since the messages may go on with details; job_picks holds the full labels chosen from the
  // list, and an empty array means that nothing was picked.
  struct Case {
    std::string name;
    Json setup;
    inv::InviteRequest req;
    bool ok;
    std::string error;  // prefix; empty: no error
    std::string mode;
    int triggers, cancels, sends;
    Json job_picks;
  };
  // Starts from a complete, valid request so that a case states just what it changes. dry_run is
  // not set here and defaults to true, so a real send has to ask for it.
  auto req = [](auto&& edit) {
    inv::InviteRequest r{.data_id = "1001",
                         .job_title = "Java开发",
                         .date_str = "2026-12-20",
                         .start_time = "14:00"};
    edit(r);
    return r;
  };
  auto plain = req([](auto&) {});
  auto send = req([](auto& r) { r.dry_run = false; });
  // Keeping the dialog open and preparing a card also need dry_run switched off; the dry-run case
  // shows that the dialog would otherwise be cancelled.
  auto keep = req([](auto& r) { r.dry_run = false, r.keep_open_for_manual = true; });
  auto prepare = req([](auto& r) { r.dry_run = false, r.prepare_only = true; });
  // The request names "Java开发" while the list shows the title followed by place and pay, so the
  // pick is logged with the longer label.
  Json java = Json::array({"Java开发 _ 北京 20-30K"});
  // Several cases differ in one detail that decides about the send. A question arriving during the
  // fill cancels, but a resume does not. A candidate found by name needs the row the chat was
  // opened on: without it nothing opens, with it the dialog is sent, and if row 2002 is selected
  // under the dialog it is cancelled. Times are read back before the send, so a 14:30 that became
  // 14:00 is refused.
  std::vector<Case> cases = {
      {"dry run fills, screenshots and cancels", Json::object(),
       req([](auto& r) { r.online = true, r.location = "北京市海淀区", r.note = "带简历"; }), true,
       "", "", 1, 1, 0, java},
      {"keep open for a person", Json::object(), keep, true, "", "keep_open_for_manual", 1, 0, 0,
       java},
      {"prepare only leaves a pending card",
       {{"prepareOnCancel", true}},
       prepare,
       true,
       "",
       "prepared",
       1,
       1,
       0,
       java},
      {"prepare only without a card", Json::object(), prepare, false,
       "prepare_only 模式：BOSS 上没找到「待发送」邀请卡片。", "prepared", 1, 1, 0, java},
      {"send", {{"miniHide", true}, {"maskMs", 200}}, send, true, "", "", 1, 0, 1, java},
      {"send without a send button",
       {{"noSendButton", true}},
       send,
       false,
       "找不到「发送」按钮",
       "",
       1,
       1,
       0,
       java},
      {"job by containment, full-width brackets",
       Json::object(),
       req([](auto& r) { r.job_title = " 产品经理(上海) "; }),
       true,
       "",
       "",
       1,
       1,
       0,
       {"产品经理（上海） _ 15-25K"}},
      {"prefilled job kept without opening the list",
       {{"prefilledJob", "Java开发 _ 北京 20-30K"}},
       plain,
       true,
       "",
       "",
       1,
       1,
       0,
       Json::array()},
      {"missing job cancels even over a prefilled one",
       {{"prefilledJob", "产品经理（上海） _ 15-25K"}},
       req([](auto& r) { r.job_title = "运维工程师"; }),
       false,
       "找不到岗位 '运维工程师' 在邀面弹窗的下拉里",
       "",
       1,
       1,
       0,
       Json::array()},
      {"disabled day: the read-back cancels",
       {{"disabledDays", {20}}},
       send,
       false,
       "邀面弹窗的日期/时间未按要求填上（日期=''",
       "",
       1,
       1,
       0,
       java},
      {"minute not offered: the site's 14:00 is refused",
       {{"minutes", {"00", "15", "45"}}},
       req([](auto& r) { r.start_time = "14:30", r.dry_run = false; }),
       false,
       "邀面弹窗的日期/时间未按要求填上（日期='2026-12-20' 开始='14:00'",
       "",
       1,
       1,
       0,
       java},
      {"a later month is switched to", {{"calMonth", 11}}, plain, true, "", "", 1, 1, 0, java},
      {"single time field: only the start",
       {{"timeFields", 1}},
       plain,
       true,
       "",
       "",
       1,
       1,
       0,
       java},
      {"decline detail on open: only date and time",
       {{"declinedDetailOnOpen", true}},
       keep,
       true,
       "",
       "keep_open_for_manual",
       1,
       0,
       0,
       Json::array()},
      {"decline detail already open",
       {{"detailOpen", true}},
       keep,
       true,
       "",
       "keep_open_for_manual",
       0,
       0,
       0,
       Json::array()},
      {"no trigger: the declined card reopens it",
       {{"noTrigger", true}, {"conversation", {msg("system", "对方拒绝了面试邀请")}}},
       req([](auto& r) {
         // The dialog is reached through the declined card here, so triggerClicks stays 0 although
         // the flow succeeds.
         r.dry_run = false, r.keep_open_for_manual = true, r.location = "新地址";
       }),
       true,
       "",
       "keep_open_for_manual",
       0,
       0,
       0,
       Json::array()},
      {"no trigger and no card",
       {{"noTrigger", true}},
       plain,
       false,
       "邀面按钮不存在（no_btn）+ 重新邀约 fallback 失败",
       "",
       0,
       0,
       0,
       Json::array()},
      {"bad start time opens nothing", Json::object(), req([](auto& r) { r.start_time = "9:30"; }),
       false, "面试开始时间格式应为 HH:MM", "", 0, 0, 0, Json::array()},
      {"late start without an end in the day opens nothing", Json::object(),
       req([](auto& r) { r.start_time = "23:15", r.dry_run = false; }), false, "面试开始时间 23:15 过晚", "", 0,
       0, 0, Json::array()},
      {"another chat is open: nothing is opened",
       Json::object(),
       req([](auto& r) { r.data_id = "2002", r.dry_run = false; }),
       false,
       "当前打开的聊天不是候选人 2002（选中的是 1001）",
       "",
       0,
       0,
       0,
       Json::array()},
      // No input.time-select: the dialog would go out without a time.
      {"a time control of another shape cancels",
       {{"otherTimeControl", true}},
       send,
       false,
       "邀面弹窗的日期/时间未按要求填上（日期='2026-12-20' 弹窗里没有时间字段",
       "",
       1,
       1,
       0,
       java},
      {"a question during the fill cancels for a person",
       {{"conversation", {msg("self", "您好")}},
        {"messageDuringFill", msg("candidate", "请问面试可以改到下午吗？")}},
       send,
       false,
       "candidate_new_question_before_invite",
       "",
       1,
       1,
       0,
       java},
      // A candidate found by name is checked against the row its open reached.
      {"found by name: another chat selected under the dialog",
       {{"selectOnTrigger", "2002"}},
       req([](auto& r) { r.data_id = "mail:abc", r.expected_row_id = "1001", r.dry_run = false; }),
       false,
       "当前打开的聊天不是候选人 mail:abc（聊天行 1001）（选中的是 2002）",
       "",
       1,
       1,
       0,
       java},
      {"found by name: its own row still selected sends",
       Json::object(),
       req([](auto& r) { r.data_id = "mail:abc", r.expected_row_id = "1001", r.dry_run = false; }),
       true,
       "",
       "",
       1,
       0,
       1,
       java},
      {"found by name without the row it was opened on: nothing is opened",
       Json::object(),
       req([](auto& r) { r.data_id = "mail:abc", r.dry_run = false; }),
       false,
       "当前打开的聊天无法确认是候选人 mail:abc 的",
       "",
       0,
       0,
       0,
       Json::array()},
      {"site id: another chat selected under the dialog",
       {{"selectOnTrigger", "2002"}},
       send,
       false,
       "当前打开的聊天不是候选人 1001（选中的是 2002）",
       "",
       1,
       1,
       0,
       java},
      {"a resume arriving during the fill still sends",
       {{"conversation", {msg("self", "您好")}},
        {"messageDuringFill", msg("candidate", "张三_简历.pdf 点击预览附件简历")}},
       send,
       true,
       "",
       "",
       1,
       0,
       1,
       java},
  };
  for (const auto& c : cases) {
    open_invite(c.setup);
    auto res = inv::invite_interview(*page, c.req, opts());
    EXPECT_EQ(res.ok, c.ok) << c.name << ": " << res.to_json().dump();
    if (c.error.empty()) {
      // The message is built only when the check fails, which means an error is present, so
      // reading *res.error is valid there.
      EXPECT_FALSE(res.error) << c.name << ": " << *res.error;
    } else {
      // Ends the test instead of going on, because the next check reads the value behind the
      // optional.
      ASSERT_TRUE(res.error) << c.name;
      // rfind with position 0 tests whether the text starts with the expected one, a form used
      // throughout this file.
      EXPECT_EQ(res.error->rfind(c.error, 0), 0u) << c.name << ": " << *res.error;
    }
    EXPECT_EQ(res.mode.value_or(""), c.mode) << c.name;
    Json log = js("window.log");
    EXPECT_EQ(log["triggerClicks"], c.triggers) << c.name;
    EXPECT_EQ(log["cancelClicks"], c.cancels) << c.name;
    EXPECT_EQ(log["sendClicks"], c.sends) << c.name;
    EXPECT_EQ(log["jobPicks"], c.job_picks) << c.name;
    // The result carries the id from the request, also where the chat was checked by its row:
    // "mail:abc" comes back and not "1001".
    EXPECT_EQ(res.data_id, c.req.data_id) << c.name;
  }
}

// A screenshot is an extra of the dry run. Failing to take it must neither fail the result nor
// skip the cancel that follows it.
TEST_F(InviteTest, AScreenshotThatCannotBeTakenIsLoggedAndTheDialogStillCancelled) {
  // The folder cannot be made: a file stands where its parent should be.
  write_file(data.path() / "not_a_dir", "x");
  open_invite({});
  // Created before the call so that the warning is captured.
  LogCapture logs;
  auto res = inv::invite_interview(*page,
                                   {.data_id = "1001",
                                    .job_title = "Java开发",
                                    .date_str = "2026-12-20",
                                    .start_time = "14:00",
                                    .screenshot_dir = (data.path() / "not_a_dir" / "shots").string()},
                                   opts());
  EXPECT_TRUE(res.ok) << res.to_json().dump();
  EXPECT_FALSE(res.screenshot_path);
  EXPECT_TRUE(logs.has("[invite] 截图失败"));
  EXPECT_EQ(js("window.log.cancelClicks"), 1) << "a dry run never leaves a filled dialog open";
  EXPECT_EQ(js("!!document.querySelector('.interview-invite-dialog-ui')"), false);
  EXPECT_EQ(js("window.log.sendClicks"), 0);
}

TEST_F(InviteTest, APreparedCardIsOnlyConfirmedInItsOwnChat) {
  // The button "编辑面试邀请" together with "待发送" in the text marks an invitation that was prepared but
  // not sent.
  Json card = Json::array(
      {{{"role", "system"}, {"text", "邀请对方面试 待发送"}, {"button", "编辑面试邀请"}}});
  open_invite({{"conversation", card}});
  // The fixture has row 1001 selected and the call asks for 2002. The refusal has to come before
  // the card's edit button is pressed, which the missing dialog shows.
  auto r = inv::confirm_prepared_invite(*page, "2002", opts());
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error.value_or("").rfind("当前打开的聊天不是候选人 2002", 0), 0u) << r.error.value_or("");
  EXPECT_EQ(js("window.log.sendClicks"), 0);
  EXPECT_EQ(js("!!document.querySelector('.interview-invite-dialog-ui')"), false) << "the card was not opened";
}

// Four invitations in turn: one left open with its fields filled, one to a candidate who declined
// earlier, one sent and one the site refuses. The values are read from the page, so a field that
// was reported as filled but did not take would be noticed.
TEST_F(InviteTest, FilledFieldsSendAndDiagnostic) {
  // Keep-open shows what was filled; a late start with its end in the day.
  open_invite({{"minutes", {"00", "30", "59"}}});
  // The start at 23:30 is accepted because an end within the same day is given. The flow test
  // shows the other side: 23:15 without an end is refused.
  auto kept = inv::invite_interview(*page,
                                    {.data_id = "1001",
                                     .job_title = "Java开发",
                                     .date_str = "2026-12-20",
                                     .start_time = "23:30",
                                     .end_time = "23:59",
                                     .location = "北京市海淀区",
                                     .note = "带简历",
                                     .online = true,
                                     .dry_run = false,
                                     .keep_open_for_manual = true},
                                    opts());
  ASSERT_TRUE(kept.ok) << kept.to_json().dump();
  EXPECT_EQ(kept.note, "字段已填，请 HR 在 BOSS 弹窗里手动点「发送」按钮");
  // Collects the visible values in one script, so they all come from the same moment of the page.
  Json fields = js(R"(({date: document.querySelector('.datepicker-wrap input.input').value,
    times: Array.from(document.querySelectorAll('input.time-select')).map(i => i.value),
    address: document.querySelector('.interview-address input').value,
    note: document.querySelector('.interview-invite-dialog-ui textarea').value,
    radio: window.log.radio}))");
  EXPECT_EQ(fields, Json::parse(R"({"date":"2026-12-20","times":["23:30","23:59"],
    "address":"北京市海淀区","note":"带简历","radio":["线上面试"]})"));

  // A re-invitation keeps the earlier address.
  open_invite({{"declinedDetailOnOpen", true}});
  ASSERT_TRUE(inv::invite_interview(*page,
                                    {.data_id = "1001",
                                     .job_title = "Java开发",
                                     .date_str = "2026-12-22",
                                     .start_time = "10:00",
                                     .location = "新地址",
                                     .dry_run = false,
                                     .keep_open_for_manual = true},
                                    opts())
                  .ok);
  // The request asked for "新地址", yet the field still holds the address of the declined invitation,
  // while the date has moved to the new one. Date and time are what a re-invitation changes.
  EXPECT_EQ(js("document.querySelector('.interview-address input').value"), "公司地址");
  EXPECT_EQ(js("document.querySelector('.datepicker-wrap input.input').value"), "2026-12-22");
  EXPECT_EQ(js("window.log.reinvite"), 1);

  // A send: the dialog goes, the chat shows the invitation, the notice closes.
  open_invite({});
  auto sent = inv::invite_interview(*page,
                                    {.data_id = "1001",
                                     .job_title = "Java开发",
                                     .date_str = "2026-12-20",
                                     .start_time = "14:00",
                                     .end_time = "15:30",
                                     .dry_run = false},
                                    opts());
  ASSERT_TRUE(sent.ok) << sent.to_json().dump();
  ASSERT_TRUE(sent.sent_at);
  // Both times are as the page saw them at the send, which shows that the given end of 15:30
  // reached the site together with the start.
  EXPECT_EQ(js("window.log.sent.times"), Json::array({"14:00", "15:30"}));
  EXPECT_EQ(js("window.log.noticeClosed"), true);
  // Looks at the chat independently of the returned result, so an "ok" without an invitation in
  // the conversation would fail here.
  EXPECT_EQ(inv::perceive_interview_invite_state(*page).status, "sent");

  // A send the site refuses stays open: the site's text is in the diagnostic.
  open_invite({{"sendRefuses", true}});
  auto refused = inv::invite_interview(*page,
                                       {.data_id = "1001",
                                        .job_title = "Java开发",
                                        .date_str = "2026-12-20",
                                        .start_time = "14:00",
                                        .dry_run = false},
                                       opts());
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error, "发送后弹窗未关闭，可能字段缺失或被风控");
  ASSERT_TRUE(refused.diagnostic);
  // The site's own error line and the values of the four inputs have to be collected while the
  // dialog is still up.
  EXPECT_EQ((*refused.diagnostic)["errors"], Json::array({"请选择面试时间"}));
  EXPECT_EQ((*refused.diagnostic)["final_inputs"].size(), 4u);
  // The refused dialog is gone in the end: the flow closes it after taking the diagnostic, so the
  // next action on the page finds no dialog in its way.
  EXPECT_EQ(js("!!document.querySelector('.interview-invite-dialog-ui')"), false);
}

// The candidate id becomes part of the file name, so an id with path characters must not lead out
// of the screenshot folder. The picture shows personal data, so folder and file are open to their
// owner alone.
TEST_F(InviteTest, ScreenshotsStayOwnerOnly) {
  open_invite({});
  auto res = inv::invite_interview(*page,
                                   {.data_id = "../../etc/x",
                                    .job_title = "Java开发",
                                    .date_str = "2026-12-20",
                                    .start_time = "14:00",
                                    .expected_row_id = "1001"},
                                   opts());
  ASSERT_TRUE(res.ok) << res.to_json().dump();
  EXPECT_EQ(res.dry_run, true);
  ASSERT_TRUE(res.screenshot_path);
  std::filesystem::path shot = *res.screenshot_path;
  EXPECT_EQ(shot.parent_path(), data.path() / "invite_screenshots");
  // The six characters of "../../" and the later slash become underscores. Together with the
  // separator after "invite" that makes seven in a row before "etc_x".
  EXPECT_EQ(shot.filename().string().rfind("invite_______etc_x_", 0), 0u) << shot;
  EXPECT_GT(std::filesystem::file_size(shot), 1000u);
  struct stat st {};
  ASSERT_EQ(::stat(shot.parent_path().c_str(), &st), 0);
  // The mask leaves just the permission bits: 0700 for the folder and 0600 for the file below.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(shot.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The first part checks how often a time is tried and when the picker gives up, the second which
// pauses a clean run makes, the third how the date grid finds its month and what a bad date does
// to the times.
TEST_F(InviteTest, TimePickerRetries) {
  struct Case {
    std::string name;
    Json setup;
    int idx;
    std::string hh_mm;
    bool want;
    int attempts;
  };
  // A value counts as set once the input shows it, and there are at most three tries. Two lost
  // commits still succeed on the third, five do not. An hour that is missing or disabled uses up
  // the three tries, while a field that does not exist is not tried at all.
  std::vector<Case> cases = {
      {"first attempt commits", Json::object(), 0, "14:15", true, 1},
      {"two lost commits, third takes", {{"timeCommitFailures", 2}}, 1, "16:45", true, 3},
      {"never commits", {{"timeCommitFailures", 5}}, 0, "14:15", false, 3},
      {"one-digit hour matches no item", Json::object(), 0, "9:30", false, 3},
      {"disabled hour is not chosen", Json::object(), 0, "07:00", false, 3},
      {"no second field", {{"timeFields", 1}}, 1, "15:00", false, 0},
  };
  for (const auto& c : cases) {
    open_invite(c.setup);
    open_dialog();
    LogCapture logs;
    EXPECT_EQ(inv::fill_time_input(dialog_page(), c.idx, c.hh_mm), c.want) << c.name;
    // Each try writes one log line with this text, so counting the lines counts the tries.
    EXPECT_EQ(logs.count("] 尝试"), c.attempts) << c.name;
    // Leaves out the case that succeeds on its third try and the one with no field, neither of
    // which may report that the retries ran out.
    if (c.attempts == 3 && !c.want) {
      EXPECT_TRUE(logs.has("3 次重试后 input 仍空")) << c.name;
    }
  }
  // The waits of one clean attempt are fixed: open, hour, minute, close.
  open_invite({});
  open_dialog();
  ASSERT_TRUE(inv::fill_time_input(dialog_page(), 0, "10:00"));
  EXPECT_EQ(waits, (std::vector<milliseconds>{milliseconds(600), milliseconds(400),
                                              milliseconds(300), milliseconds(300)}));
  // The date: the header already shows the month, one day click.
  waits.clear();
  // Empty start and end mean that the times are left alone. The three pauses checked below are
  // those of the date, with none added by a time picker.
  inv::fill_date_time(dialog_page(), "2026-12-08", "", "");
  EXPECT_EQ(js("window.log.days"), Json::array({"12/8"}));
  EXPECT_EQ(waits,
            (std::vector<milliseconds>{milliseconds(600), milliseconds(400), milliseconds(300)}));
  // "一月" inside the header's "十一月" is not January: the grid is switched.
  open_invite({{"calMonth", 11}});
  // Opens on November 2026 with January wanted. Searching the header for "一月" would already match
  // "十一月", and the click on day 5 would then land in November; the logged "1/5" rules that out.
  open_dialog();
  inv::fill_date_time(dialog_page(), "2026-01-05", "", "");
  EXPECT_EQ(js("window.log.days"), Json::array({"1/5"}));
  EXPECT_EQ(js("document.querySelector('.datepicker-wrap input.input').value"), "2026-01-05");
  // A malformed date is logged and the times are still filled.
  LogCapture logs;
  inv::fill_date_time(dialog_page(), "20261208", "11:00", "");
  EXPECT_TRUE(logs.has("[invite] 日期填充异常: "));
  // The date and the times are filled separately, so the failed date does not stop the start time.
  // Callers have to compare the values read back to notice the missing date, as the invitation
  // flow does.
  EXPECT_EQ(inv::read_back_date_time(dialog_page()).start, "11:00");
}

// A prepared card is confirmed by opening it for editing and sending it from the dialog. Success
// needs evidence: either the site's success notice or, if the dialog just closes, a chat that
// shows the invitation as sent.
TEST_F(InviteTest, ConfirmPreparedCard) {
  Json card = Json::array(
      {{{"role", "system"}, {"text", "邀请对方面试 待发送"}, {"button", "编辑面试邀请"}}});
  // signal says which evidence ended the flow and verify holds the chat's status where that had to
  // be read. Both stay empty when the flow stopped before the send was pressed.
  struct Case {
    std::string name;
    Json setup;
    bool ok;
    std::string signal, verify, error;
  };
  // The two quiet cases return the same signal and differ in the chat alone: status "sent" makes
  // the result ok, "prepared" makes it a failure. The last two change the chat after the edit
  // click, which shows that the checks run again right before the send.
  std::vector<Case> cases = {
      {"success notice", {{"conversation", card}}, true, "boss_success_dialog", "", ""},
      {"closed quietly, the chat shows it sent",
       {{"conversation", card}, {"confirmShowsSuccess", false}},
       true,
       "dialog_closed_verify",
       "sent",
       ""},
      {"closed quietly, nothing sent",
       {{"conversation", card}, {"confirmPostsSent", false}},
       false,
       "dialog_closed_verify",
       "prepared",
       "confirm 后弹窗关闭但现场未感知到已发出（status=prepared），转复核避免误判已发"},
      {"no pending card", Json::object(), false, "", "",
       "聊天框找不到「编辑面试邀请」按钮 — 待发送邀请卡可能不存在或已被发送/取消"},
      // The last lines before the card's send, as for a new invitation.
      {"a question after the edit click",
       {{"conversation", card},
        {"onEditPrepared", {{"message", {{"role", "candidate"}, {"text", "请问面试可以改到下午吗？我上午要上班"}}}}}},
       false, "", "",
       "candidate_new_question_before_invite：确认待发送面试邀请时候选人发来新消息，已取消发送，请人工回复"},
      {"another chat selected after the edit click",
       {{"conversation", card}, {"onEditPrepared", {{"select", "2002"}}}},
       false, "", "",
       "当前打开的聊天不是候选人 1001（选中的是 2002），已拒绝发送面试邀请以免发错人"},
  };
  for (const auto& c : cases) {
    open_invite(c.setup);
    auto r = inv::confirm_prepared_invite(*page, "1001", opts());
    EXPECT_EQ(r.ok, c.ok) << c.name << ": " << r.to_json().dump();
    EXPECT_EQ(r.mode, "confirm_prepared") << c.name;
    EXPECT_EQ(r.signal.value_or(""), c.signal) << c.name;
    EXPECT_EQ(r.verify_status.value_or(""), c.verify) << c.name;
    EXPECT_EQ(r.error.value_or(""), c.error) << c.name;
    EXPECT_EQ(r.sent_at.has_value(), c.ok) << c.name;
    // A failure without a signal must have stopped before the press. "closed quietly, nothing
    // sent" has a signal and did press the button, so it is left out of this check.
    if (!c.ok && c.signal.empty()) {
      EXPECT_EQ(js("window.log.sendClicks"), 0) << c.name;
    }
    if (c.signal == "boss_success_dialog") {
      // The success notice is a dialog of its own and has to be closed too; the result records
      // that it was found and closed by its icon.
      EXPECT_EQ(r.dialog_closed, Json::parse(R"({"found":true,"via":"close-icon"})")) << c.name;
    }
  }
}


// The invitation's send and the prepared card's send are guarded at the
// click: a chat switched at the click's first events gets nothing and the
// invitation is not sent; a switch the guard cannot see (inside the site's
// own handling of the click, or right after it) is followed by opening the
// candidate again: the invitation found in the candidate's own chat is
// sent, else the result is unsent, names the other chat and asks a person
// to check both. A guard added to the loaded page says so in the result.
// A guarded press is made at most once per arming. A send whose click
// raised after its button went down is taken as pressed: no fallback
// presses it again (a second invitation), and the look after the click
// reads what it did. The arming itself refuses a second press.
TEST_F(InviteTest, ASendIsPressedOnceEvenWhenItsClickRaisesAfterThePress) {
  const Json card = Json::array({{{"role", "system"}, {"text", "邀请对方面试 待发送"}, {"button", "编辑面试邀请"}}});
  for (const bool prepared : {false, true}) {
    SCOPED_TRACE(prepared ? "prepared card" : "invitation");
    // Both rounds use candidate 1001 and share one database, so a record left by the first round
    // must not influence the second.
    storage::db().transaction([](storage::Connection& conn) { conn.exec("DELETE FROM interactions"); });
    open_invite(prepared ? Json{{"conversation", card}} : Json::object());
    // Every click of the flow goes down for real; the send's then raises,
    // as a lost mouse-up would.
    pacer.set_click_for_tests([](const cdp::ElementHandle& h, cdp::Point, milliseconds, int timeout_ms) {
      // A real click with the time limit the pacer passes in, so the page reacts to it as usual
      // before the exception below is thrown.
      h.click({}, core::Deadline::after(milliseconds(timeout_ms)), core::CancelToken::none());
      // Only the send button raises. The other clicks return normally, or the flow would never get
      // as far as the send.
      if (h.evaluate("(e) => e.classList.contains('send')", Json::array(), limit(), core::CancelToken::none()) ==
          true)
        throw std::runtime_error("mouse up lost");
    });
    inv::InviteResult r =
        prepared ? inv::confirm_prepared_invite(*page, "1001", opts())
                 : inv::invite_interview(*page,
                                         {.data_id = "1001", .job_title = "Java开发", .date_str = "2026-12-20",
                                          .start_time = "14:00", .dry_run = false},
                                         opts());
    // The replacement belongs to this loop and is removed before the arming is tested below.
    pacer.set_click_for_tests(nullptr);
    EXPECT_EQ(js("window.log.sendClicks"), 1);
    // The result is ok despite the exception, because the chat shows the invitation. Reporting a
    // failure here would invite a person to send it a second time.
    EXPECT_TRUE(r.ok) << r.to_json().dump();
  }
  // The arming: one press, then every check before a press refuses.
  open_invite(Json::object());
  browser::chat::GuardTarget target;
  target.row = "1001";
  browser::chat::ArmedClick armed(*page, target, core::CancelToken::none());
  // The first check uses up the arming's one press. No mouse event is sent in this part, so the
  // second call is refused, and disarm reports "pressed", because of this call alone.
  armed.require_live();
  try {
    armed.require_live();
    ADD_FAILURE() << "a second press under one arming";
  } catch (const browser::chat::ArmingGoneError& e) {
    EXPECT_EQ(e.why, "pressed");
  }
  EXPECT_TRUE(armed.disarm().pressed);
}

// Switches the selected chat at different moments of the send click and checks four things
// together: the result, the records of both candidates, the number of presses and the chat in
// which the invitation ended up.
TEST_F(InviteTest, AnInvitationGoesToTheOpenedChatOrTheResultNamesBoth) {
  Json card = Json::array(
      {{{"role", "system"}, {"text", "邀请对方面试 待发送"}, {"button", "编辑面试邀请"}}});
  // none passes no re-open callback, works selects 1001 again, fails raises an error, and
  // elsewhere selects 3003, a chat that is neither the candidate's nor the one switched to.
  enum class Reopen { none, works, fails, elsewhere };
  struct Case {
    std::string name;
    bool prepared;
    Json switch_on;
    Reopen reopen;
    bool guard_from_start;
    bool ok;
    std::string error;  // the start of it; "" when ok
    bool review;
    int sends;
    std::string invitation_in;  // the chat holding the sent invitation, "" for none
  };
  // Tells the fixture to select row 2002 when the given event reaches the send button. With phase
  // "before" the switch precedes the site's own handling, so a send lands in 2002; with "after"
  // the invitation is already in 1001 when the chat changes.
  auto on = [](std::string type, std::string phase = "before") {
    return Json{{"type", type}, {"sel", ".send"}, {"to", "2002"}, {"phase", phase}};
  };
  // The two outcomes need different words. held means the press was blocked and nothing went out,
  // so no review is needed; maybe means the press went through and the receiver is in doubt.
  const std::string held = "点击「发送」时打开的聊天已不是候选人 1001（选中的是 李四（2002）），点击已被拦下，面试邀请未发送";
  const std::string maybe = "面试邀请可能已发到聊天行 2002";
  const Reopen no = Reopen::none, yes = Reopen::works, broken = Reopen::fails, astray = Reopen::elsewhere;
  // A switch at pointerdown or mousedown is stopped, with 0 sends. One inside or after the click
  // gets through with 1 send, and only finding the invitation in the re-opened chat 1001 turns
  // that into ok. Without a re-open, or after one that fails or lands elsewhere, the result stays
  // unsent even where the invitation did reach 1001.
  const std::vector<Case> cases = {
      {"invitation: pointerdown", false, on("pointerdown"), no, false, false, held, false, 0, ""},
      {"invitation: mousedown", false, on("mousedown"), no, false, false, held, false, 0, ""},
      {"invitation: mousedown, guard from the page's start", false, on("mousedown"), yes, true, false, held, false,
       0, ""},
      {"invitation: inside the click", false, on("click"), no, false, false, maybe, true, 1, "2002"},
      {"invitation: inside the click, not in the re-opened chat", false, on("click"), yes, false, false, maybe, true,
       1, "2002"},
      {"invitation: right after the click", false, on("click", "after"), no, false, false, maybe, true, 1, "1001"},
      {"invitation: right after the click, found in the re-opened chat", false, on("click", "after"), yes, false,
       true, "", false, 1, "1001"},
      {"invitation: right after the click, re-open fails", false, on("click", "after"), broken, false, false, maybe,
       true, 1, "1001"},
      {"invitation: right after the click, re-open lands on a third chat", false, on("click", "after"), astray,
       false, false, maybe, true, 1, "1001"},
      {"invitation: no switch", false, nullptr, yes, false, true, "", false, 1, "1001"},
      {"invitation: no switch, guard from the page's start", false, nullptr, yes, true, true, "", false, 1, "1001"},
      {"prepared card: mousedown", true, on("mousedown"), no, false, false, held, false, 0, ""},
      {"prepared card: inside the click", true, on("click"), no, false, false, maybe, true, 1, "2002"},
      // The card still waits in the candidate's chat: not taken for sent.
      {"prepared card: inside the click, not in the re-opened chat", true, on("click"), yes, false, false, maybe,
       true, 1, "2002"},
      {"prepared card: right after the click, found in the re-opened chat", true, on("click", "after"), yes, false,
       true, "", false, 1, "1001"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json setup = {{"switchOn", c.switch_on}};
    if (c.prepared) setup["conversation"] = card;
    // The cases share one database, and a hold recorded for 1001 or 2002 by an earlier case would
    // break the check that nobody is marked.
    storage::db().transaction([](storage::Connection& conn) { conn.exec("DELETE FROM interactions"); });
    open_invite(setup);
    if (c.guard_from_start) {
      // The reload lets the guard be in place from the page's start. Without it the guard joins a
      // page that is already loaded, which the result reports as "added_late".
      browser::chat::ensure_click_guard(*page, core::CancelToken::none());
      page->reload(limit());
    }
    int reopens = 0;
    inv::InviteOptions o = opts();
    if (c.reopen != Reopen::none)
      o.reopen = [&](const core::CancelToken&) {
        ++reopens;
        if (c.reopen == Reopen::fails) throw std::runtime_error("未找到元素：.geek-item 张三");
        // Re-opening is played by the fixture's own row selection, so the flow has to look at the
        // selected row afterwards instead of relying on the callback having returned.
        js(c.reopen == Reopen::elsewhere ? "selectRow('3003')" : "selectRow('1001')");
      };
    inv::InviteResult r =
        c.prepared ? inv::confirm_prepared_invite(*page, "1001", o)
                   : inv::invite_interview(*page,
                                           {.data_id = "1001", .job_title = "Java开发", .date_str = "2026-12-20",
                                            .start_time = "14:00", .dry_run = false},
                                           o);
    const Json out = r.to_json();
    const std::string switched = c.switch_on.is_object() ? c.switch_on["type"].get<std::string>() : "";
    // Proves that the planned switch took place on the planned event; otherwise a case could pass
    // without having tested anything.
    EXPECT_EQ(js("window.log.switchedOn || ''"), switched);
    EXPECT_EQ(r.ok, c.ok) << out.dump();
    EXPECT_EQ(r.sent_at.has_value(), c.ok);
    EXPECT_EQ(r.error.value_or("").rfind(c.error, 0), 0u) << r.error.value_or("");
    // Needed beside the prefix check, which an empty expected text always passes.
    EXPECT_EQ(r.error.has_value(), !c.ok);
    EXPECT_EQ(r.needs_human_review.value_or(false), c.review);
    // Where the invitation may have gone elsewhere, both candidates wait
    // for a person, each record naming both chats; nobody otherwise.
    auto status_of = [](const std::string& id) {
      // A candidate without a record gives an empty status, which is what the cases without a
      // review expect for both ids.
      auto row = domains::hr::repo::get_interaction(id);
      return row ? json_str(*row, "status") : std::string();
    };
    if (c.review) {
      EXPECT_NE(r.error.value_or("").find("请人工核对两位候选人的聊天"), std::string::npos);
      EXPECT_NE(r.error.value_or("").find("已将两位候选人都标记为待人工核对"), std::string::npos);
      EXPECT_EQ(r.other_row_id.value_or(""), "2002");
      // Both candidates are held because the invitation may be with either of them. Each reason
      // must name both rows, so a person who opens one record finds the other chat.
      EXPECT_EQ(out["hold"]["held"], Json::array({"1001", "2002"})) << out.dump();
      for (const std::string id : {"1001", "2002"}) {
        EXPECT_EQ(status_of(id), "needs_human_followup") << id;
        const std::string reason = json_str(domains::hr::repo::get_interaction(id).value_or(Json::object()), "rejection_text");
        EXPECT_NE(reason.find("1001"), std::string::npos) << reason;
        EXPECT_NE(reason.find("2002"), std::string::npos) << reason;
      }
    } else {
      EXPECT_EQ(status_of("1001"), "");
      EXPECT_EQ(status_of("2002"), "");
    }
    EXPECT_EQ(js("window.log.sendClicks"), c.sends);
    // Where the invitation went, as the page saw it.
    const std::string where = js(R"(
      (() => {
        const sel = document.querySelector('.geek-item.selected').getAttribute('data-id');
        const all = Object.assign({}, window.convs || {}, {[sel]: S.conversation});
        const has = (id) => (all[id] || []).some(m => m.text === '发送了面试邀请');
        return has('1001') ? '1001' : has('2002') ? '2002' : '';
      })())").get<std::string>();
    EXPECT_EQ(where, c.invitation_in);
    // A re-open happens only after a switch the guard let through.
    const bool through = c.switch_on.is_object() && c.sends == 1;
    // No re-open is expected when nothing was switched or when the click was held back, since the
    // answer is then already known.
    EXPECT_EQ(reopens, through && c.reopen != Reopen::none ? 1 : 0);
    if (c.reopen == Reopen::fails) {
      EXPECT_NE(r.error.value_or("").find("重新打开候选人 1001 失败: 未找到元素"), std::string::npos);
    }
    if (c.reopen == Reopen::elsewhere) {
      EXPECT_NE(r.error.value_or("").find("重新打开后选中的仍不是候选人 1001"), std::string::npos);
    }
    // The re-open succeeded, but the candidate's chat lacks the invitation, so the message has to
    // say that this was looked at and not merely that the receiver is unknown.
    if (through && c.reopen == Reopen::works && !c.ok) {
      EXPECT_NE(r.error.value_or("").find("重新打开候选人 1001 后，其聊天里没有看到这份邀请"), std::string::npos);
    }
    // Marks a success that was proved by opening the chat again. An ordinary send leaves it false,
    // and a confirmed one still names row 2002 in its note, so the switch is not hidden.
    EXPECT_EQ(r.confirmed_after_reopen, through && c.ok);
    if (r.confirmed_after_reopen) {
      EXPECT_EQ(out["confirmed_in"], "reopened_chat");
      EXPECT_NE(r.note.value_or("").find("聊天行 2002"), std::string::npos) << r.note.value_or("");
    }
    // Every click made under a guard added to the loaded page says so.
    EXPECT_EQ(r.click_guard_added_late, !c.guard_from_start);
    EXPECT_EQ(out.value("click_guard", ""), c.guard_from_start ? "" : "added_late");
  }
}

}  // namespace
}  // namespace korvana::testing
