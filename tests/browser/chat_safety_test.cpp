// The chat-page driver on headless chromium where a wrong answer would let
// an action go out unchecked or count as done: every full scan reads the
// list afresh, a long list answers what was read within its time budget,
// a cross-source candidate must be the one in the conversation's header,
// and a send that is not confirmed leaves nothing in the editor.
#include <gtest/gtest.h>

#include "src/browser/chat/chat_page.hpp"
#include "src/browser/chat/click_guard.hpp"
#include "src/browser/site_agent/local_agent.hpp"
#include "src/core/env.hpp"
#include "src/domains/hr/repository/interactions.hpp"
#include "src/storage/db.hpp"
#include "tests/browser/browser_fixture.hpp"
#include "tests/browser/chat_fixture.hpp"
#include "tests/support/env_guard.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/wait.hpp"

namespace korvana::testing {
namespace {

namespace chat = browser::chat;

Json numbered_rows(int n) {
  Json rows = Json::array();
  for (int i = 1; i <= n; ++i)
    rows.push_back({{"id", std::to_string(1000 + i)},
                    {"name", "候选人" + std::to_string(i)},
                    {"job", "Java开发"},
                    {"msg", "消息" + std::to_string(i)},
                    {"detail", "候选人" + std::to_string(i) + " 28岁 本科"}});
  return rows;
}

class ChatSafetyTest : public BrowserTest {
 protected:
  void open_chat(const Json& setup, int budget_ms = 0) {
    env.set("BOSS_WEB_ORIGIN", site.base_url());
    site.on("GET", "/web/chat/index", FakeAnswer::text(chat_page_fixture(setup), 200, "text/html; charset=utf-8"));
    driver.reset();
    page->close(limit());
    page.emplace(shared_browser().new_page("about:blank", limit()));
    page->set_default_timeout(testing::kPageGuard);
    page->go_to(site.base_url() + "/web/chat/index", limit(), core::CancelToken::none(),
                cdp::LoadState::kDomContentLoaded);
    chat::ChatPageOptions o;
    o.cdp_url = Chromium::shared().endpoint();
    o.pacer = &pacer;
    o.full_scan_budget_ms = budget_ms;
    o.keywords = {[](const std::string&) -> std::vector<std::string> { return {"您好"}; }};
    driver.emplace(*page, o);
  }
  std::vector<std::string> ids(const std::vector<browser::UnreadItem>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.data_id + "|" + i.name);
    return out;
  }

  EnvGuard env;
  // Runs at each of the flows' pauses (none by default).
  std::function<void()> on_pause;
  browser::Pacer pacer{7, [this](std::chrono::milliseconds, const core::CancelToken&) {
                         if (on_pause) on_pause();
                       }};
  std::optional<chat::ChatPage> driver;
};

TEST_F(ChatSafetyTest, AMiddleRowReplacedWithTheSizeUnchangedIsSeenByTheNextScan) {
  open_chat({{"rows", numbered_rows(60)}});
  auto first = driver->fetch_candidates();
  ASSERT_EQ(first.size(), 60u);
  EXPECT_EQ(first[30].data_id, "1031");
  // A new conversation takes the place of row 31, far from the rendered
  // rows at the top; the list's size and top rows stay as they were.
  driver->cdp_eval(
      "() => { rows[30] = {id: '3001', name: '新来的', job: 'Java开发', msg: '在吗'}; render(); }");
  auto again = driver->fetch_candidates();
  ASSERT_EQ(again.size(), 60u);
  EXPECT_EQ(again[30].data_id + "|" + again[30].name, "3001|新来的");
  Json truth = driver->cdp_eval("() => rows.map(r => r.id + '|' + r.name)");
  EXPECT_EQ(ids(again), truth.get<std::vector<std::string>>());
  EXPECT_EQ(driver->stats().full_scans, 2);
}

TEST_F(ChatSafetyTest, ALongListAnswersTheRowsReadWithinItsTimeBudget) {
  // 1,200 rows in the 300 px pane take far longer to scroll through than
  // the budget: the scan answers the rows read so far, once, and says so.
  open_chat({{"rows", numbered_rows(1200)}}, 300);
  LogCapture logs;
  auto rows = driver->fetch_candidates();
  EXPECT_FALSE(rows.empty());
  EXPECT_LT(rows.size(), 1200u);
  EXPECT_EQ(rows.front().data_id, "1001");
  Json meta = driver->last_fetch_meta();
  EXPECT_EQ(meta["time_budget_hit"], true);
  EXPECT_EQ(meta["max_items_hit"], false);
  EXPECT_EQ(meta["total"], rows.size());
  EXPECT_EQ(driver->stats().full_scans, 1);
  EXPECT_EQ(driver->stats().raw_evals, 1);  // no retry of a scan that answered
  EXPECT_TRUE(logs.has("full_scan hit its time budget"));
}

// The agent applies a call's deadline and cancel token to the page's
// waits: a list read that cannot end before its deadline (1,200 rows take
// far longer than the deadline to scroll through) unwinds with
// DeadlineExceeded; a cancelled caller gets Cancelled.
TEST_F(ChatSafetyTest, AgentCallsKeepTheirDeadlines) {
  open_chat({{"rows", numbered_rows(1200)}});
  browser::site_agent::LocalAgentOptions o;
  o.chat.cdp_url = Chromium::shared().endpoint();
  o.chat.pacer = &pacer;
  browser::site_agent::LocalBrowserAgent agent(*page, o);
  EXPECT_THROW(agent.fetch_unread_list({.deadline = core::Deadline::after(std::chrono::milliseconds(300))}),
               core::DeadlineExceeded);
  EXPECT_THROW(agent.fetch_unread_list({.deadline = core::Deadline::after(std::chrono::milliseconds(-1))}),
               core::DeadlineExceeded);
  core::CancelToken stop;
  stop.cancel();
  EXPECT_THROW(agent.fetch_unread_list({.cancel = stop}), core::Cancelled);
  // The driver's own waits are free again afterwards.
  open_chat({{"rows", numbered_rows(3)}});
  browser::site_agent::LocalBrowserAgent fresh_agent(*page, o);
  EXPECT_EQ(fresh_agent.fetch_unread_list({.deadline = core::Deadline::after(std::chrono::seconds(20))}).size(), 3u);
  EXPECT_EQ(fresh_agent.fetch_unread_list().size(), 3u);
}

TEST_F(ChatSafetyTest, ACrossSourceCandidateMustBeTheOneInTheHeader) {
  struct Case {
    std::string id;
    std::optional<std::string> name;
    bool want;
  };
  // Row 1001 is selected; the header shows 张三.
  const std::vector<Case> cases = {
      {"mail:zs@example.com", std::string("张三"), true},
      {"mail:zs@example.com", std::string("李四"), false},  // another person's chat is open
      {"mail:zs@example.com", std::nullopt, false},         // no name to compare
      {"mail:zs@example.com", std::string(""), false},
      {"exam:17", std::string("李四"), false},
      {"exam:17", std::string("张三"), true},
      {"1001", std::nullopt, true},
      {"1002", std::string("张三"), false},
  };
  Json rows = Json::array({{{"id", "1001"}, {"name", "张三"}, {"job", "客服"}, {"msg", "你好"}},
                           {{"id", "1002"}, {"name", "李四"}, {"job", "客服"}, {"msg", "在"}}});
  open_chat({{"rows", rows}, {"selected", "1001"}, {"detail", "张三 28岁 本科"}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + " " + c.name.value_or("(none)"));
    EXPECT_EQ(driver->assert_on_candidate(c.id, c.name), c.want);
  }
}

TEST_F(ChatSafetyTest, AnUnconfirmedSendLeavesNothingInTheEditor) {
  open_chat({{"rows", numbered_rows(2)}, {"selected", "1001"}, {"detail", "候选人1 28岁 本科"}, {"swallowSend", true}});
  driver->set_opened(chat::OpenedChat{"1001", "候选人1", "1001"});
  try {
    driver->send_message("您好，方便聊聊吗");
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    const std::string what = e.what();
    EXPECT_NE(what.find("发送未确认"), std::string::npos) << what;
    EXPECT_NE(what.find("编辑框里的这条文案已删除"), std::string::npos) << what;
    // The click may have sent something else: a person looks.
    EXPECT_NE(what.find("候选人可能已收到另一条消息，请人工核对"), std::string::npos) << what;
  }
  EXPECT_EQ(page->evaluate("document.querySelector('.boss-chat-editor-input').innerText.trim()"), "");
  EXPECT_EQ(page->evaluate("window.log.sendClicks"), 1);
  EXPECT_EQ(page->evaluate("S.conversation.length"), 0);
}

// Where each text went: per chat, the texts of our messages.
Json sent_by_chat(chat::ChatPage& d) {
  return d.cdp_eval(
      "() => { const out = {}; for (const r of rows) { const mine = (r.conversation || [])"
      ".filter(m => m.role === 'self').map(m => m.text); if (mine.length) out[r.id] = mine; }"
      " return out; }");
}

Json person(const std::string& id, const std::string& name, const std::string& detail) {
  return {{"id", id}, {"name", name}, {"job", "客服"}, {"msg", "你好"}, {"detail", detail},
          {"conversation", Json::array()}};
}

// A text goes to the opened candidate or nowhere: the chat may change at
// the editor click, the selected row may vanish, a quick-reply panel may
// offer its own "发送" first, a candidate found by name may have a
// namesake or a longer name.
TEST_F(ChatSafetyTest, ATextReachesTheOpenedCandidateOnly) {
  struct Case {
    std::string name;
    Json setup;
    std::string id, who;
    std::string error;  // empty: sent
    Json want_sent;      // chat id → our texts
    int send_clicks;
  };
  const Json rows = Json::array({person("1001", "张三", "张三 28岁 本科"), person("2002", "李四", "李四 30岁 大专")});
  const Json search = Json::array(
      {{{"id", "3003"}, {"name", "张三丰"}, {"detail", "张三丰 35岁"}, {"conversation", Json::array()}},
       {{"id", "3001"}, {"name", "张三"}, {"detail", "张三 26岁"}, {"conversation", Json::array()}},
       {{"id", "4001"}, {"name", "李四"}, {"detail", "李四 22岁"}, {"conversation", Json::array()}},
       {{"id", "4002"}, {"name", "李四"}, {"detail", "李四 41岁"}, {"conversation", Json::array()}},
       {{"id", "5001"}, {"name", "王五六"}, {"detail", "王五六 29岁"}, {"conversation", Json::array()}}});
  const std::vector<Case> cases = {
      {"the opened chat", Json::object(), "1001", "张三", "", {{"1001", {"您好"}}}, 1},
      {"chat switched at the editor click", {{"switchOnEditorClick", "2002"}}, "1001", "张三",
       "当前打开的聊天不是候选人 张三（1001），选中的是 李四（2002）", Json::object(), 0},
      {"row re-rendered unselected", {{"unselectOnEditorClick", true}}, "1001", "张三",
       "没有选中的聊天行", Json::object(), 0},
      {"quick-reply panel with its own 发送 first", {{"quickReplies", {"请发一份简历", "方便电话沟通吗"}}},
       "1001", "张三", "", {{"1001", {"您好"}}}, 1},
      {"no send control by the editor", {{"noSendButton", true}}, "1001", "张三", "没有唯一的发送按钮",
       Json::object(), 0},
      {"cross-source: the exact name, not a longer one", Json::object(), "mail:abc", "张三", "",
       {{"3001", {"您好"}}}, 1},
      {"cross-source: width-folded name", Json::object(), "mail:abc", "张三 ", "", {{"3001", {"您好"}}}, 1},
      {"cross-source: two chats of that name", Json::object(), "mail:def", "李四", "请人工选择",
       Json::object(), 0},
      {"cross-source: only a longer name", Json::object(), "mail:ghi", "王五", "未找到元素：", Json::object(), 0},
      {"cross-source: one search result, two list rows of that name",
       {{"rows", Json::array({person("1001", "张三", "张三 28岁 本科"), person("2002", "李四", "李四 30岁 大专"),
                              person("2003", "李四", "李四 24岁 本科")})},
        {"searchIndex", Json::array({{{"id", "2002"}, {"name", "李四"}, {"detail", "李四 30岁 大专"}}})}},
       "mail:jkl", "李四", "请人工选择", Json::object(), 0},
      // Names fold alike on both sides: format characters are not part of a name.
      {"cross-source: a namesake that differs by a zero-width space",
       {{"rows", Json::array({person("6001", "王五", "王五 28岁 本科"), person("6002", "王\u200b五", "王五 33岁 大专")})},
        {"searchIndex", Json::array({{{"id", "6001"}, {"name", "王五"}, {"detail", "王五 28岁 本科"}}})}},
       "mail:zw", "王五", "请人工选择", Json::object(), 0},
      {"cross-source: a name with a bidi mark", Json::object(), "mail:abc", "\u200e张三\ufeff", "",
       {{"3001", {"您好"}}}, 1},
      {"cross-source: a full-width name is searched folded",
       {{"searchIndex", Json::array({{{"id", "7001"}, {"name", "Lina"}, {"detail", "Lina 27岁"},
                                      {"conversation", Json::array()}}})}},
       "mail:lina", "Ｌｉｎａ", "", {{"7001", {"您好"}}}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json setup = {{"rows", rows}, {"searchIndex", search}};
    setup.update(c.setup);
    open_chat(setup);
    std::string error;
    try {
      driver->open_candidate(c.id, c.who);
      driver->send_message("您好");
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
    if (c.error.empty()) {
      EXPECT_EQ(error, "");
    } else {
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
    EXPECT_EQ(sent_by_chat(*driver), c.want_sent);
    EXPECT_EQ(page->evaluate("window.log.sendClicks"), c.send_clicks);
    EXPECT_EQ(page->evaluate("window.log.quickSends"), 0);
    EXPECT_EQ(page->evaluate("document.querySelector('.boss-chat-editor-input').innerText.trim()"), "");
  }
}

// Every chat's draft, the open one's read from the editor.
Json drafts_by_chat(chat::ChatPage& d) {
  return d.cdp_eval(
      "() => { const out = Object.assign({}, S.drafts); if (selectedId) out[selectedId] = "
      "document.querySelector('.boss-chat-editor-input').innerText.trim(); return out; }");
}

// The clean-up after a write empties only the intended candidate's editor:
// the site keeps a draft per chat, and another candidate's draft (a
// recruiter's own words) is never deleted. When the intended chat cannot
// be opened again, no editor is touched and the answer says the text may
// remain as that candidate's draft.
TEST_F(ChatSafetyTest, TheCleanUpClearsOnlyTheIntendedChat) {
  const std::string hr_draft = "（HR草稿）明天下午三点方便来面试吗";
  const std::string text = "您好，周末也可以面试，方便吗";
  struct Case {
    std::string name;
    Json setup;
    std::string error;
    std::string left_in_1001;  // the intended candidate's draft afterwards
  };
  const Json on_mousedown = {{"type", "mousedown"}, {"sel", ".btn-send"}, {"to", "2002"}};
  const std::vector<Case> cases = {
      {"the chat moves on the send's mousedown", {{"switchOn", on_mousedown}}, "点击已被拦下，未发送", ""},
      {"the chat moves and the intended one cannot be opened again",
       {{"switchOn", on_mousedown}, {"ignoreSelect", {"1001"}}}, "的草稿留在其编辑框里", text},
      {"refused before the click, the intended chat open", {{"noSendButton", true}}, "没有唯一的发送按钮", ""},
      {"not confirmed, the intended chat open", {{"swallowSend", true}}, "编辑框里的这条文案已删除", ""},
  };
  const Json rows = Json::array({person("1001", "张三", "张三 28岁 本科"), person("2002", "李四", "李四 30岁 大专")});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json setup = {{"rows", rows}, {"selected", "1001"}, {"detail", "张三 28岁 本科"},
                  {"drafts", {{"2002", hr_draft}}}};
    setup.update(c.setup);
    open_chat(setup);
    driver->set_opened(chat::OpenedChat{"1001", "张三", "1001"});
    std::string error;
    try {
      driver->send_message(text);
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    EXPECT_EQ(sent_by_chat(*driver), Json::object());
    Json drafts = drafts_by_chat(*driver);
    EXPECT_EQ(drafts.value("2002", ""), hr_draft) << drafts.dump();
    EXPECT_EQ(drafts.value("1001", ""), c.left_in_1001) << drafts.dump();
  }
}

// "求简历" and "确定" are the conversation pane's: a list row's own
// "求简历" earlier in the page, however it is hidden or shown, is never
// clicked, and only the opened candidate is asked.
TEST_F(ChatSafetyTest, ResumeRequestClicksOnlyTheConversationPanesControls) {
  struct Case {
    std::string name;
    Json hover;
  };
  const std::vector<Case> cases = {
      {"transparent until hovered", {{"id", "2002"}, {"style", "opacity:0"}}},
      {"transparent wrapper", {{"id", "2002"}, {"style", "opacity:0"}, {"wrap", true}}},
      {"visibility hidden", {{"id", "2002"}, {"style", "visibility:hidden"}}},
      {"zero box", {{"id", "2002"}, {"style", "display:inline-block;width:0;height:0;overflow:hidden"}}},
      {"plainly shown in the row", {{"id", "2002"}, {"style", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    open_chat({{"rows", Json::array({person("2002", "李四", "李四 30岁 大专"), person("1001", "张三", "张三 28岁 本科")})},
               {"hoverAsk", c.hover}});
    driver->open_candidate("1001", "张三");
    EXPECT_TRUE(driver->request_resume());
    EXPECT_EQ(page->evaluate("window.log.hoverAsks"), 0);
    EXPECT_EQ(driver->cdp_eval("() => rows.map(r => [r.id, (r.conversation || []).filter(m => m.text === "
                               "'简历请求已发送').length])"),
              Json::parse(R"([["2002",0],["1001",1]])"));
  }
}

// Per chat, what our writes left there: our texts, the site's
// "简历请求已发送" notices and "同意" for a consented resume card.
Json writes_by_chat(chat::ChatPage& d) {
  return d.cdp_eval(
      "() => { const out = {}; for (const r of rows) { const w = (r.conversation || [])"
      ".filter(m => m.role === 'self' || m.text === '简历请求已发送' || (m.card && m.disabled))"
      ".map(m => m.card ? '同意' : m.text); if (w.length) out[r.id] = w; } return out; }");
}

// A click meant for the pane's "求简历" that lands on something outside the
// pane (here a list row's own button drawn over it as the pointer goes
// down) is refused, and the answer says another candidate may have been
// asked.
TEST_F(ChatSafetyTest, AResumeRequestClickThatLandsOffThePaneIsRefusedAndSaysSo) {
  open_chat({{"rows", Json::array({person("2002", "李四", "李四 30岁 大专"), person("1001", "张三", "张三 28岁 本科")})},
             {"coverAskOn", "pointerdown"}});
  driver->open_candidate("1001", "张三");
  EXPECT_FALSE(driver->request_resume());
  const std::string note = driver->last_write_note();
  EXPECT_NE(note.find("点击落在了聊天区之外"), std::string::npos) << note;
  EXPECT_NE(note.find("可能问到了另一位候选人"), std::string::npos) << note;
  EXPECT_EQ(page->evaluate("!!document.querySelector('.cover-ask')"), true) << "the cover was drawn";
  EXPECT_EQ(page->evaluate("window.log.hoverAsks"), 0);
  EXPECT_EQ(page->evaluate("window.log.askClicks"), 0);
  EXPECT_EQ(writes_by_chat(*driver), Json::object());
}

// The resume request and the consent click check the open chat too: a
// chat switched after the open gets neither click.
TEST_F(ChatSafetyTest, ResumeRequestAndConsentClickOnlyInTheOpenedChat) {
  Json card = Json::array({{{"role", "candidate"}, {"text", "对方想发送附件简历给您，您是否同意"}, {"card", true}}});
  Json other = person("2002", "李四", "李四 30岁 大专");
  other["conversation"] = card;
  Json rows = Json::array({person("1001", "张三", "张三 28岁 本科"), other});
  for (const std::string op : {"request_resume", "accept_encrypted_resume"}) {
    SCOPED_TRACE(op);
    open_chat({{"rows", rows}});
    driver->open_candidate("1001", "张三");
    driver->cdp_eval("() => select('2002')");
    try {
      op == "request_resume" ? driver->request_resume() : driver->accept_encrypted_resume();
      ADD_FAILURE() << "no error";
    } catch (const chat::WrongChatError& e) {
      EXPECT_NE(std::string(e.what()).find("选中的是 李四（2002）"), std::string::npos) << e.what();
    }
    EXPECT_EQ(page->evaluate("window.log.askClicks + window.log.consentClicks"), 0);
  }
}


// The guard lives in the program's own script world: the page can neither
// see nor disarm it. Added to a loaded document it says so; every document
// loaded afterwards has it from its start.
TEST_F(ChatSafetyTest, TheClickGuardIsHiddenFromThePageAndListensFromTheNextDocumentsStart) {
  open_chat(with_open_chat());
  EXPECT_FALSE(chat::ensure_click_guard(*page, core::CancelToken::none()));
  EXPECT_FALSE(chat::ensure_click_guard(*page, core::CancelToken::none())) << "still the late one";
  EXPECT_EQ(page->evaluate("typeof window.__korvanaClickGuard"), "undefined");
  page->reload(limit());
  EXPECT_TRUE(chat::ensure_click_guard(*page, core::CancelToken::none()));
  EXPECT_EQ(page->evaluate("typeof window.__korvanaClickGuard"), "undefined");
  // Armed for another chat, the page's own click is refused; disarmed, it
  // goes through.
  {
    chat::ArmedClick armed(
        *page, {.row = "2002", .name = "李四", .cross = false, .in_pane = true, .data_id = "2002", .server_stage = ""},
        core::CancelToken::none());
    page->click(".chat-label-item", {}, limit());
    EXPECT_EQ(page->evaluate("document.querySelector('.chat-label-item').classList.contains('selected')"), false);
    chat::GuardReport seen = armed.disarm();
    EXPECT_TRUE(seen.refused);
    EXPECT_EQ(seen.reason, "selected_row_is_another");
    EXPECT_EQ(seen.selected_id, "1001");
    EXPECT_FALSE(seen.late);
  }
  page->click(".chat-label-item", {}, limit());
  EXPECT_EQ(page->evaluate("document.querySelector('.chat-label-item').classList.contains('selected')"), true);
}


// A write goes to the opened candidate or the result names both: the
// chat may change during the pacer's mouse movement, at any event of the
// click, or after the site took the click. The guard at the click refuses
// every event once the chat changed; a switch the guard cannot see (inside
// the site's own handling of the click) is found after the click, and the
// opened candidate's chat is opened again to look.
TEST_F(ChatSafetyTest, AWriteReachesTheOpenedCandidateOrTheResultNamesBoth) {
  const std::string text = "您好，这是给张三的消息";
  const Json card = Json::array({{{"role", "candidate"}, {"text", "对方想发送附件简历给您，您是否同意"}, {"card", true}}});
  struct Case {
    std::string name;
    std::string op;  // "send", "resume", "consent"
    Json switch_on;
    std::string error;  // empty: done for 张三
    std::string kind;   // "wrong" (nothing went out), "misdirected", ""
    Json writes;
    std::string also_held = {};  // done for 张三, and this chat held too
  };
  auto on = [](std::string type, std::string sel, std::string phase = "before", int n = 1, bool rerender = false) {
    return Json{{"type", type}, {"sel", sel}, {"to", "2002"}, {"phase", phase}, {"n", n}, {"rerender", rerender}};
  };
  auto to_namesake = [&](Json w) {
    w["to"] = "3001";
    return w;
  };
  // A page of another shape (`page`: the fixture's settings), with or
  // without a switch.
  auto shaped = [](Json page, Json w = Json::object()) {
    w["page"] = std::move(page);
    return w;
  };
  auto back = [](Json w, std::string how) {
    w["back"] = std::move(how);
    return w;
  };
  const Json at_once = {{"askAtOnce", true}};
  const Json outside = {{"confirmOutside", true}};
  const std::string held = "点击已被拦下";
  const std::vector<Case> cases = {
      {"send: pointerdown", "send", on("pointerdown", ".btn-send"), held, "wrong", Json::object()},
      {"send: mousedown", "send", on("mousedown", ".btn-send"), held, "wrong", Json::object()},
      {"send: mouseup", "send", on("mouseup", ".btn-send"), held, "wrong", Json::object()},
      {"send: the second mousemove over the button", "send", on("mousemove", ".btn-send", "before", 2), held,
       "wrong", Json::object()},
      {"send: mousedown, the button drawn anew", "send", on("mousedown", ".btn-send", "before", 1, true), held,
       "wrong", Json::object()},
      {"send: inside the click, ahead of the site's send", "send", on("click", ".btn-send"),
       "文案可能已发到 李四（2002）", "misdirected", {{"2002", {text}}}},
      {"send: right after the site took the click", "send", on("click", ".btn-send", "after"), "", "",
       {{"1001", {text}}}},
      // A namesake's chat is another chat.
      {"send: a namesake's chat at mousedown", "send", to_namesake(on("mousedown", ".btn-send")), held, "wrong",
       Json::object()},
      {"resume: 求简历 mousedown", "resume", on("mousedown", "#ask"), held, "wrong", Json::object()},
      {"resume: 确定 mousedown", "resume", on("mousedown", "#ok"), held, "wrong", Json::object()},
      {"resume: inside 确定's click", "resume", on("click", "#ok"), "求简历请求可能已发到 李四（2002）",
       "misdirected", {{"2002", {"简历请求已发送"}}}},
      {"resume: right after 确定", "resume", on("click", "#ok", "after"), "", "", {{"1001", {"简历请求已发送"}}}},
      {"consent: mousedown", "consent", on("mousedown", ".card-btn"), held, "wrong", Json::object()},
      {"consent: right after the click", "consent", on("click", ".card-btn", "after"), "", "",
       {{"1001", {"同意"}}}},
      // A resume request is two writes, each checked after itself.
      {"resume: 求简历 asks at once", "resume", shaped(at_once), "", "", {{"1001", {"简历请求已发送"}}}},
      {"resume: 求简历 asks at once, inside its click", "resume", shaped(at_once, on("click", "#ask")),
       "求简历请求可能已发到 李四（2002）", "misdirected", {{"2002", {"简历请求已发送"}}}},
      {"resume: inside 求简历's click, its 确定 then left open", "resume", on("click", "#ask"),
       "求简历请求可能已发到 李四（2002）", "misdirected", Json::object()},
      {"resume: 确定 in a dialog outside the pane", "resume", shaped(outside), "", "", {{"1001", {"简历请求已发送"}}}},
      {"resume: 确定 outside the pane beside an older 确定", "resume",
       shaped({{"confirmOutside", true}, {"staleConfirm", true}}), "", "", {{"1001", {"简历请求已发送"}}}},
      {"resume: inside the click of a 确定 outside the pane", "resume", shaped(outside, on("click", "#ok")),
       "求简历请求可能已发到 李四（2002）", "misdirected", {{"2002", {"简历请求已发送"}}}},
      // A switch and back: every chat selected from arming to the look
      // after the click counts, not only the end state.
      {"send: to 2002 inside the click, back after it", "send", back(on("click", ".btn-send"), "bubble"),
       "文案可能已发到 李四（2002）", "misdirected", {{"2002", {text}}}},
      // Back before the site's own handler ran: the text went where it should.
      {"send: to 2002 inside the click, back in a microtask", "send", back(on("click", ".btn-send"), "microtask"),
       "", "", {{"1001", {text}}}},
      {"send: to 2002 inside the click, back in a timer", "send", back(on("click", ".btn-send"), "timer"),
       "文案可能已发到 李四（2002）", "misdirected", {{"2002", {text}}}},
      {"send: to 2002 and back inside one mousedown handler", "send", back(on("mousedown", ".btn-send"), "same"), "",
       "", {{"1001", {text}}}},
      // Back after the site's handler, our text in both chats: done for
      // 张三, and the other chat, which shows it too, waits for a person.
      {"send: to 2002 inside the click, the text in both chats", "send", back(on("click", ".btn-send"), "both"),
       "", "", {{"1001", {text}}, {"2002", {text}}}, "2002"},
      {"resume: to 2002 inside 确定's click, back after it", "resume", back(on("click", "#ok"), "bubble"),
       "求简历请求可能已发到 李四（2002）", "misdirected", {{"2002", {"简历请求已发送"}}}},
      {"consent: to 2002 inside the click, back after it", "consent", back(on("click", ".card-btn"), "bubble"),
       "「同意」可能点在了 李四（2002）", "misdirected", Json::object()},
      // The page's mousedown handler outlasts the guard's fallback limit;
      // the chat moves after it: the press is still guarded.
      {"send: a gesture slower than the fallback limit", "send",
       shaped({{"slowOn", {{"type", "mousedown"}, {"sel", ".btn-send"}, {"ms", 900}}}, {"guardLimit", "0.3"}},
              on("mousedown", ".btn-send", "after")),
       held, "wrong", Json::object()},
      // The arming is gone between arming and the press: the page stalled
      // the approach past the fallback limit (the arming lapsed), or it
      // reloaded (the guard's world is a new one). Nothing is pressed, so a
      // switch at the press never comes, and the answer says not sent.
      {"send: the approach stalls past the fallback limit", "send",
       shaped({{"slowOn", {{"type", "mousemove"}, {"sel", ".btn-send"}, {"ms", 400}, {"once", true}}},
               {"guardLimit", "0.1"}},
              on("mousedown", ".btn-send")),
       "手势停顿超过保护时限），未按下，未发送", "wrong", Json::object()},
      {"resume: 求简历's approach stalls past the fallback limit", "resume",
       shaped({{"slowOn", {{"type", "mousemove"}, {"sel", "#ask"}, {"ms", 400}, {"once", true}}}, {"guardLimit", "0.1"}},
              on("mousedown", "#ask")),
       "手势停顿超过保护时限），未按下，未发送", "wrong", Json::object()},
      {"send: the page reloads before the press", "send", shaped({{"reloadOver", ".btn-send"}}),
       "页面已重新加载或保护已重置），未按下，未发送", "wrong", Json::object()},
      {"consent: the page reloads before the press", "consent", shaped({{"reloadOver", ".card-btn"}}),
       "页面已重新加载或保护已重置），未按下，未发送", "wrong", Json::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json zhang = person("1001", "张三", "张三 28岁 本科");
    if (c.op == "consent") zhang["conversation"] = card;
    storage::db().transaction([](storage::Connection& conn) { conn.exec("DELETE FROM interactions"); });
    Json switch_on = c.switch_on;
    Json setup = {{"rows", Json::array({zhang, person("2002", "李四", "李四 30岁 大专"), person("3001", "张三", "张三 41岁 大专")})}};
    if (switch_on.contains("page")) {
      setup.update(switch_on["page"]);
      switch_on.erase("page");
    }
    if (setup.contains("guardLimit")) env.set("CLICK_GUARD_FALLBACK_S", setup["guardLimit"].get<std::string>());
    else env.unset("CLICK_GUARD_FALLBACK_S");
    if (!switch_on.empty()) setup["switchOn"] = switch_on;
    // {reloadOver: sel}: the page reloads at the flow's first pause once
    // the pointer is over the control (the send's only with the text
    // written, so inside the guarded gesture).
    on_pause = nullptr;
    if (setup.contains("reloadOver")) {
      const std::string sel = setup["reloadOver"];
      setup["markOver"] = {{"sel", sel}, {"typed", sel == ".btn-send"}};
      on_pause = [this, done = false]() mutable {
        if (done || page->evaluate("!!(window.log && window.log.over)") != true) return;
        done = true;
        page->reload(limit());
      };
    }
    open_chat(setup);
    driver->open_candidate("1001", "张三");
    std::string error, kind;
    bool answer = true;
    try {
      if (c.op == "send") driver->send_message(text);
      if (c.op == "resume") answer = driver->request_resume();
      if (c.op == "consent") answer = driver->accept_encrypted_resume();
    } catch (const chat::WrongChatError& e) {
      error = e.what(), kind = "wrong";
    } catch (const chat::MisdirectedWriteError& e) {
      error = e.what(), kind = "misdirected";
      EXPECT_EQ(e.other_id, "2002");
      EXPECT_NE(error.find("张三（1001）"), std::string::npos) << error;
      EXPECT_NE(error.find("请人工核对两位候选人的聊天"), std::string::npos) << error;
      // Held where it was found, before the error left the driver.
      EXPECT_EQ(e.intended_id, "1001");
      EXPECT_EQ(e.hold["held"], Json::array({"1001", "2002"})) << e.hold.dump();
      EXPECT_NE(error.find("已将两位候选人都标记为待人工核对"), std::string::npos) << error;
    } catch (const std::runtime_error& e) {
      error = e.what(), kind = "other";
    }
    on_pause = nullptr;
    // Nothing pressed: no event of a press reached the page.
    const bool unpressed = c.error.find("未按下") != std::string::npos;
    EXPECT_EQ(page->evaluate("window.log.switchedOn || ''"), unpressed ? "" : switch_on.value("type", ""));
    if (unpressed) {
      EXPECT_EQ(page->evaluate("window.log.sendClicks + window.log.askClicks + window.log.consentClicks"), 0);
    }
    EXPECT_EQ(page->evaluate("window.log.staleClicks"), 0);
    EXPECT_EQ(kind, c.kind) << error;
    if (c.error.empty()) {
      EXPECT_EQ(error, "");
      EXPECT_TRUE(answer);
    } else {
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
    if (kind == "wrong" && !unpressed) {
      const std::string other = switch_on.value("to", "") == "3001" ? "选中的是 张三（3001）" : "选中的是 李四（2002）";
      EXPECT_NE(error.find(other), std::string::npos) << error;
    }
    EXPECT_EQ(writes_by_chat(*driver), c.writes);
    EXPECT_EQ(page->evaluate("document.querySelector('.boss-chat-editor-input').innerText.trim()"), "");
    // Both wait for a person exactly when the write may have gone astray.
    for (const std::string id : {"1001", "2002"}) {
      auto row = domains::hr::repo::get_interaction(id);
      const bool held = kind == "misdirected" || id == c.also_held;
      EXPECT_EQ(row ? json_str(*row, "status") : std::string(), held ? "needs_human_followup" : "") << id;
    }
  }
}

}  // namespace
}  // namespace korvana::testing
