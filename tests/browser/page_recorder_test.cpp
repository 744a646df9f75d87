// The page recorder and the input recorder against the headless chromium
// and a loopback fake site, writing into a trace store in a temp folder.
#include "src/browser/trace/page_recorder.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "src/storage/db.hpp"
#include "src/trace/trace_store.hpp"
#include "tests/browser/browser_fixture.hpp"
#include "tests/support/env_guard.hpp"
#include "tests/support/wait.hpp"

namespace korvana::testing {
namespace {

// Drives a headless page against the loopback site and judges the recorders by what lands in the
// trace store. Browser events arrive asynchronously, so the tests poll the store for a row before
// they assert on it. SetUp opens one session, whose id goes to the recorder and later filters the
// queries. A query yields index rows with summary, tag and status; the full record is then fetched
// by the row's id. The last test needs neither browser nor store and checks only the summary text.
class PageRecorderTest : public BrowserTest {
 protected:
  // The store lives in a folder under iso_'s data root, so the isolated configuration has to exist
  // before the store, and the store before its session.
  void SetUp() override {
    BrowserTest::SetUp();
    iso_.emplace(std::map<std::string, std::string>{{"BOSS_WEB_ORIGIN", site.base_url()}});
    store_.emplace(iso_->data_root() / "traffic-test");
    sid_ = store_->start_session("test");
  }
  // Undoes SetUp from the top: the recorder lets go of the page first, and the store is closed
  // before iso_, which holds its folder, is dropped.
  void TearDown() override {
    recorder_.detach();
    BrowserTest::TearDown();
    store_.reset();
    storage::reset_connections_for_tests();
    iso_.reset();
  }
  // Waits (up to 5 s) until the session holds `n` events of `kind`.
  Json wait_events(const std::string& kind, size_t n) {
    // Declared outside the lambda so that the rows of the last poll are returned even on a
    // timeout; the caller's size check then reports what is missing. More than `n` rows may come
    // back.
    Json rows;
    wait_until([&] {
      rows = store_->query_index({.session_id = sid_, .kinds = {kind}, .order = "ASC"});
      return rows.size() >= n;
    });
    return rows;
  }

  std::optional<IsolatedConfig> iso_;
  std::optional<trace::TraceStore> store_;
  browser::CdpRecorder recorder_{&*store_};
  std::string sid_;
};

TEST_F(PageRecorderTest, ResponsesCookiesAndTagsAreRecorded) {
  // The 403 is what makes this call an "error" row, while the other route answers normally and
  // only adds a cookie.
  site.on("GET", "/api/refused", FakeAnswer::json({{"code", 1}}, 403));
  site.on("GET", "/api/ok",
          FakeAnswer::json({{"code", 0}}).with_header("Set-Cookie", "wt2=secret; Path=/"));
  open("/web/chat/index", "<html><body>chat</body></html>");
  recorder_.attach(*page, sid_);
  EXPECT_TRUE(recorder_.active());
  EXPECT_EQ(recorder_.session_id(), sid_);
  {
    browser::ActionScope tag("publish_job", {{"title", "招聘"}});
    EXPECT_EQ(browser::get_current_action(), "publish_job");
    page->evaluate("async () => { await fetch('/api/refused'); await fetch('/api/ok'); }",
                   Json::array(), limit());
    // Waiting inside the tag's scope lets the cookie row be stored while the action is still
    // current; the row is later expected to carry "publish_job".
    wait_events("cookie", 1);
  }
  EXPECT_FALSE(browser::get_current_action().has_value());

  // Chromium's own favicon request is a site call too; only the fetch counts here.
  Json errors;
  // Cookie and error rows come from different calls, so having seen the cookie says nothing about
  // the error row, which gets its own wait.
  wait_until([&] {
    errors = store_->query_index({.session_id = sid_, .kinds = {"error"}, .status_code = 403});
    return !errors.empty();
  });
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["status_code"], 403);
  EXPECT_EQ(errors[0]["action_tag"], "publish_job");
  EXPECT_EQ(errors[0]["summary"], "GET " + site.base_url() + "/api/refused → 403");
  Json rec = *store_->get_payload(json_int(errors[0], "id"));
  EXPECT_EQ(rec["payload"]["response"]["body"], "{\"code\":1}");
  EXPECT_TRUE(rec["payload"]["duration_ms"].is_number());

  Json cookies = wait_events("cookie", 1);
  ASSERT_EQ(cookies.size(), 1u);
  EXPECT_EQ(cookies[0]["summary"], "Set-Cookie (1) @ 127.0.0.1");
  EXPECT_EQ(cookies[0]["action_tag"], "publish_job");
  // The value "secret" has six characters and is stored as <6>; the cookie's name and its
  // attributes stay readable.
  Json lines = (*store_->get_payload(json_int(cookies[0], "id")))["payload"]["set_cookie"];
  EXPECT_EQ(lines, Json::array({"wt2=<6>; Path=/"}));  // the value never reaches disk

  // Nothing the page does while the recorder is detached is recorded, also
  // when its events reach the recorder only after it is attached again: the
  // page's event delivery is held on the first call made while detached and
  // let go once the recorder is back.
  std::promise<void> release;
  // A shared future can be copied into the event handler, which a plain future cannot.
  std::shared_future<void> released = release.get_future().share();
  // Releases the held events at most once, since setting a promise twice throws. The destructor
  // covers an early exit through a failed assertion or an exception, which would otherwise leave
  // event delivery blocked.
  struct LetGo {
    std::promise<void>& p;
    bool done = false;
    void operator()() {
      if (!done) p.set_value();
      done = true;
    }
    ~LetGo() { (*this)(); }
  } let_go{release};
  // Blocks on the first detached call only, recognised by hold=1 in its URL; events queued behind
  // it wait as well.
  auto hold = page->on_event("Network.requestWillBeSent", [released](const Json& p) {
    if (json_str(p.value("request", Json::object()), "url").find("hold=1") != std::string::npos)
      released.wait();
  });
  recorder_.detach();
  page->evaluate(
      "async () => { await fetch('/api/ok?after=detach&hold=1'); await fetch('/api/refused?after=detach'); }",
      Json::array(), limit());
  // The order is the point here: attach first, release second, so the held events meet a recorder
  // that is active again.
  recorder_.attach(*page, sid_);
  let_go();
  // The page's events reach the recorder in order, so once the marker's row
  // is stored any late record of the calls made while detached would be too.
  page->evaluate("async () => { await fetch('/api/refused?marker=1'); }", Json::array(), limit());
  Json rows;
  // Must hold before the loop below means anything: without the marker's row, the absence of late
  // rows would prove nothing.
  ASSERT_TRUE(wait_until([&] {
    rows = store_->query_index({.session_id = sid_});
    for (const auto& row : rows)
      if (json_str(row, "summary").find("marker=1") != std::string::npos) return true;
    return false;
  }));
  for (const auto& row : rows)
    EXPECT_EQ(json_str(row, "summary").find("after=detach"), std::string::npos) << row.dump();
}

TEST_F(PageRecorderTest, AResponseToACallMadeBeforeTheAttachIsRecordedUnstamped) {
  FakeAnswer slow = FakeAnswer::json({{"code", 0}});
  slow.stall = true;
  site.on("GET", "/api/slow", slow);
  open("/web/chat/index", "<html><body>chat</body></html>");
  // The promise is parked on window and not returned, so evaluate comes back at once instead of
  // waiting for the stalled answer.
  page->evaluate("() => { window.slow = fetch('/api/slow').then(r => r.text()); }", Json::array(),
                 limit());
  // The request must have reached the site before the attach, or the recorder could still see its
  // start.
  ASSERT_TRUE(site.wait_for("GET", "/api/slow"));
  recorder_.attach(*page, sid_);
  site.release();
  // Awaits the parked promise, so the page has read the whole body before the store is polled.
  EXPECT_EQ(page->evaluate("() => window.slow", Json::array(), limit()), "{\"code\":0}");
  Json rows = wait_events("api", 1);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["summary"], "GET " + site.base_url() + "/api/slow → 200");
  // Its start was before the recorder was there: no duration, the store's time.
  EXPECT_TRUE((*store_->get_payload(json_int(rows[0], "id")))["payload"]["duration_ms"].is_null());
}

TEST_F(PageRecorderTest, OtherHostsAreNotRecorded) {
  FakeHttpServer other;
  other.on("GET", "/x", FakeAnswer::json({{"ok", true}}).with_header("Access-Control-Allow-Origin", "*"));
  // SetUp pointed the origin at the loopback site; the host rules are checked against the real
  // domain instead.
  iso_->env().set("BOSS_WEB_ORIGIN", "https://www.zhipin.com");
  EXPECT_TRUE(browser::is_site_url("https://img.bosszhipin.com/a.png"));  // the image domain
  EXPECT_TRUE(browser::is_site_url("https://static.zhipin.com/a.png"));
  // Here the site's domain is only the beginning of a longer host name, which must not match.
  EXPECT_FALSE(browser::is_site_url("https://zhipin.com.evil.net/"));
}

TEST_F(PageRecorderTest, TheOperatorsInputIsRecorded) {
  open("/web/chat/index",
       "<html><body><button id='go' class='btn primary extra'>发送</button>"
       "<input id='name'><input id='pw' type='password'></body></html>");
  const int64_t rid = browser::start_input_recording(*page, sid_, "greet", &*store_);
  page->click("#go", {}, limit());
  page->main_frame().type("#name", "ab", {}, limit());
  page->main_frame().type("#pw", "x", {}, limit());
  // Waits for the last key press (the password field's) to arrive.
  Json inputs;
  // Two flags keep "the key press never arrived" apart from "it arrived with its key or code
  // readable".
  bool secret_seen = false;
  bool secret_hidden = false;
  // Each round reads all input rows again. The password key is typed last, so its arrival ends the
  // wait.
  wait_until([&] {
    inputs = wait_events("input", 1);
    for (const auto& r : inputs) {
      Json ev = (*store_->get_payload(json_int(r, "id")))["payload"];
      EXPECT_EQ(ev["recording_id"], rid);
      if (json_str(ev, "kind") == "keydown" && json_str(ev, "target") == "input#pw") {
        secret_seen = true;
        secret_hidden = json_str(ev, "key").empty() && json_str(ev, "code").empty();
      }
    }
    return secret_seen;
  });
  browser::stop_input_recording(*page, rid, "done", &*store_);
  std::vector<std::string> summaries;
  for (const auto& r : inputs) summaries.push_back(json_str(r, "summary"));
  // rfind with position 0 matches only at the start of the string, so this is a prefix test.
  auto has = [&](const std::string& prefix) {
    for (const auto& s : summaries)
      if (s.rfind(prefix, 0) == 0) return true;
    return false;
  };
  EXPECT_TRUE(has("click (")) << dump_http(Json(summaries));
  EXPECT_TRUE(has("key a"));
  // Typing "ab" is summarised by its length, 2, and not by its text.
  EXPECT_TRUE(has("input 'input#name' len=2"));
  EXPECT_TRUE(secret_seen);
  EXPECT_TRUE(secret_hidden);
  Json rec = *store_->get_recording(rid);
  EXPECT_EQ(rec["notes"], "done");
  EXPECT_FALSE(rec["ended_at_ms"].is_null());
}

TEST_F(PageRecorderTest, AClosedPageIsNeverReportedAsRecording) {
  // A page of its own, so that closing it leaves the fixture's page open for TearDown.
  auto other = shared_browser().new_page("about:blank", limit());
  recorder_.attach(other, sid_);
  EXPECT_TRUE(recorder_.active());
  other.close(limit());
  EXPECT_FALSE(recorder_.active());
  EXPECT_THROW(recorder_.attach(other, sid_), std::runtime_error);
}

TEST(InputSummary, EachKindHasItsForm) {
  // Modifiers come before the key as single letters: ctrl gives C, shift gives S, then the key A,
  // hence "CSA".
  EXPECT_EQ(browser::input_summary({{"kind", "keydown"}, {"key", "A"}, {"ctrl", true}, {"shift", true}}),
            "key CSA");
  EXPECT_EQ(browser::input_summary({{"kind", "keydown"}, {"key", "Enter"}}), "key Enter");
  EXPECT_EQ(browser::input_summary({{"kind", "click"}, {"x", 3}, {"y", 4.5}, {"target", "button#go"}}),
            "click (3,4.5) button#go");
  EXPECT_EQ(browser::input_summary({{"kind", "mousemove"}, {"x", 1}, {"y", 2}}), "move (1,2)");
  EXPECT_EQ(browser::input_summary({{"kind", "input_change"}, {"target", "input#q"}, {"value_len", 3}}),
            "input 'input#q' len=3");
  // Without a kind the summary falls back to a question mark and keeps the separating blank.
  EXPECT_EQ(browser::input_summary(Json::object()), "? ");
}

}  // namespace
}  // namespace korvana::testing
