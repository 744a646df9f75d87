// The DevTools page model against a real headless chromium.
#include <filesystem>
#include <fstream>

#include "src/browser/cdp/page/selector_engine.hpp"
#include "src/browser/cdp/session/connection.hpp"
#include "tests/browser/browser_fixture.hpp"
#include "tests/support/env_guard.hpp"
#include "tests/support/wait.hpp"

namespace korvana::testing {
namespace {

using cdp::WaitState;
using std::chrono::milliseconds;

TEST_F(BrowserTest, EvaluatePassesArgumentsAsJsonAndReturnsValues) {
  // A quote-laden argument would break a script built from text.
  std::string tricky = "'); throw new Error('x'); ('\"\\ 中文";
  // The array is spread over the parameters: a gets the string, b the object. The sum 2 + 3 = 5
  // and the type "object" show that b arrives as a value and not as JSON text.
  Json r = page->evaluate("(a, b) => ({echo: a, sum: b.x + b.y, type: typeof b})",
                          Json::array({tricky, {{"x", 2}, {"y", 3}}}), limit());
  EXPECT_EQ(r["echo"], tricky);
  EXPECT_EQ(r["sum"], 5);
  EXPECT_EQ(r["type"], "object");
  // A script need not be a function: a bare expression is evaluated as it stands. The calls after
  // it cover results with no plain JSON value: undefined becomes null, a promise is awaited, and
  // NaN arrives as the string "NaN".
  EXPECT_EQ(page->evaluate("1 + 1", Json::array(), limit()), 2);
  EXPECT_TRUE(page->evaluate("() => undefined", Json::array(), limit()).is_null());
  EXPECT_EQ(page->evaluate("async () => { await new Promise(r => setTimeout(r, 5)); return 'late'; }",
                           Json::array(), limit()),
            "late");
  EXPECT_EQ(page->evaluate("() => NaN", Json::array(), limit()), "NaN");
  // A thrown error and a rejected promise both fail the call with their text.
  for (const auto& [script, text] : std::vector<std::pair<std::string, std::string>>{
           {"() => { throw new Error('boom'); }", "boom"},
           {"async () => { await null; throw new Error('late boom'); }", "late boom"},
           {"() => Promise.reject(new Error('refused'))", "refused"}}) {
    try {
      page->evaluate(script, Json::array(), limit());
      ADD_FAILURE() << "no error from " << script;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << e.what();
    }
  }
}

TEST_F(BrowserTest, NavigationUpdatesAddressAndSurvivesReload) {
  open("/a", "<title>A</title><a id=go href='/b#frag'>b</a>");
  site.on("GET", "/b", FakeAnswer::text("<title>B</title>", 200, "text/html"));
  EXPECT_EQ(page->main_frame().title(limit()), "A");
  // The click only starts the navigation, so the new address has to be waited for. The predicate
  // sees the fragment too, although the server is asked for /b alone.
  page->click("#go", {}, limit());
  page->main_frame().wait_for_url([](const std::string& u) { return u.find("/b#frag") != std::string::npos; },
                                  limit());
  // The address can change before the new document has finished loading; the title is read only
  // after the load event.
  page->main_frame().wait_for_load_state(cdp::LoadState::kLoad, limit());
  EXPECT_EQ(page->main_frame().title(limit()), "B");
  page->reload(limit());
  EXPECT_EQ(page->main_frame().title(limit()), "B");
  // Nothing is expected to listen on port 1: a refused connection must surface as an exception,
  // not as a quiet arrival on an error page.
  EXPECT_THROW(page->go_to("http://127.0.0.1:1/", limit()), std::runtime_error);
}

TEST_F(BrowserTest, OnePageNavigatesManyTimesWithoutWaitingOut) {
  // Each navigation is a new document with a random loader id; the page
  // keeps the events of its latest documents, never loses the current one.
  for (int i = 0; i < 24; ++i) {
    const std::string path = "/nav" + std::to_string(i);
    // Each title is its own path, so a title read from the previous document, say /nav6 after
    // going to /nav7, fails the check.
    site.on("GET", path, FakeAnswer::text("<title>" + path + "</title>", 200, "text/html"));
    // A lost load event would wait out the deadline and throw.
    EXPECT_NO_THROW(page->go_to(site.base_url() + path, core::Deadline::after(std::chrono::seconds(60))))
        << path;
    EXPECT_EQ(page->main_frame().title(limit()), path);
  }
}

// One row per selector feature: the texts of the matched elements.
TEST_F(BrowserTest, SelectorEngineTable) {
  // r3 matches .row but is not displayed, which separates the plain selectors from those with
  // :visible. The two paragraphs differ in case and length, which separates exact from loose text
  // matching.
  open("/sel", R"(
    <div class=row id=r1><span>Alice</span><button class=act>打招呼</button></div>
    <div class=row id=r2><span>Bob Smith</span><button class=act disabled>已沟通</button></div>
    <div class=row id=r3 style="display:none"><span>Hidden Carol</span></div>
    <ul><li>one</li><li>two <b>bold</b></li></ul>
    <p>Exact Text</p><p>exact text and more</p>
  )");
  // Expected matches stand in document order, each named by its id or, if it has none, by its text
  // content.
  struct Case {
    std::string selector;
    std::vector<std::string> ids_or_texts;
  };
  // The has-text filter ignores case, so "bob" finds Bob Smith; it also sees hidden text, and it
  // is :visible that empties the carol row. Quoted text= wants the whole text in the same case,
  // unquoted text= takes any part in any case and so finds both paragraphs. The >> operator
  // searches within the matches to its left, while nth picks from them, counting from 0 or, when
  // negative, from the end: nth=1 is r2 and nth=-1 is r3.
  std::vector<Case> cases = {
      {".row", {"r1", "r2", "r3"}},
      {".row:visible", {"r1", "r2"}},
      {".row:has-text(\"bob\")", {"r2"}},
      {".row:has(button[disabled])", {"r2"}},
      {".row:has(span:has-text(\"alice\"))", {"r1"}},
      {".row:has-text(\"carol\"):visible", {}},
      {"text=\"Exact Text\"", {"Exact Text"}},
      {"text=exact text", {"Exact Text", "exact text and more"}},
      {"ul > li:has-text(\"two\") b", {"bold"}},
      {".row >> button", {"打招呼", "已沟通"}},
      {".row >> nth=1", {"r2"}},
      {".row >> nth=-1", {"r3"}},
      {"//li[1]", {"one"}},
      {"#nothing", {}},
  };
  for (const auto& c : cases) {
    auto found = page->main_frame().query_selector_all(c.selector, limit());
    std::vector<std::string> got;
    for (auto& h : found) {
      auto id = h.attribute("id", limit());
      got.push_back(id ? *id : h.text_content(limit()));
    }
    EXPECT_EQ(got, c.ids_or_texts) << c.selector;
  }
  EXPECT_TRUE(page->locator(".row:visible").first().is_visible(limit()));
  EXPECT_FALSE(page->locator("#r3").is_visible(limit()));
  EXPECT_EQ(page->locator(".row").count(limit()), 3);
  // A malformed selector has to throw; an empty result would look the same as #nothing, which is
  // valid and merely matches no element.
  EXPECT_THROW(page->main_frame().query_selector_all("div[", limit()), std::runtime_error);
}

TEST_F(BrowserTest, WaitsForSelectorTextFunctionAndTimeOut) {
  // The element comes after the page has loaded and stays until the test
  // asks the page to hide it: each wait starts before its change and no
  // change is missed by a wait that starts late.
  open("/wait", R"(<div id=box></div><script>
    setTimeout(() => { document.getElementById('box').innerHTML = '<i id=late>arrived now</i>'; }, 150);
    window.hideLate = () => setTimeout(() => {
      document.getElementById('late').style.visibility = 'hidden'; window.done = 7; }, 150);
  </script>)");
  // The element does not exist when the page loads, so the wait has to see it inserted and not
  // just look once.
  auto h = page->wait_for_selector("#late", WaitState::kVisible, limit());
  ASSERT_TRUE(h.has_value());
  // Text is matched in part and without regard to case: ARRIVED finds "arrived now", and the
  // handle returned is that of the element holding it.
  EXPECT_EQ(page->main_frame().wait_for_text("ARRIVED", limit()).text_content(limit()), "arrived now");
  page->evaluate("() => { window.hideLate(); }", Json::array(), limit());
  // A wait for the hidden state succeeds without a handle. The element is still in the document
  // here, only its visibility changed, so hidden does not mean removed.
  EXPECT_FALSE(page->wait_for_selector("#late", WaitState::kHidden, limit()).has_value());
  // The wait goes on while the function gives undefined and then hands back the first truthy value
  // itself, the 7 set by the timer that hid the element.
  EXPECT_EQ(page->main_frame().wait_for_function("() => window.done", Json::array(), limit()), 7);

  struct Case {
    std::function<void()> wait;
  };
  // A function and not one deadline, so each case starts its own 300 ms when its wait begins; a
  // shared deadline would already be spent after the first case.
  auto short_limit = [] { return core::Deadline::after(milliseconds(300)); };
  std::vector<Case> cases = {
      {[&] { page->wait_for_selector("#never", WaitState::kAttached, short_limit()); }},
      {[&] { page->main_frame().wait_for_text("never there", short_limit()); }},
      {[&] { page->main_frame().wait_for_function("() => false", Json::array(), short_limit()); }},
      {[&] {
        page->main_frame().wait_for_url([](const std::string& u) { return u == "x"; }, short_limit());
      }},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    try {
      cases[i].wait();
      ADD_FAILURE() << "case " << i << " did not time out";
    } catch (const cdp::TimeoutError& e) {
      EXPECT_NE(std::string(e.what()).find("Timeout"), std::string::npos) << i;
    }
  }
  core::CancelToken token;
  // The token is cancelled before the wait starts and the deadline is the long one, so the
  // exception can only stem from the token.
  token.cancel();
  EXPECT_THROW(page->wait_for_selector("#never", WaitState::kAttached, limit(), token), core::Cancelled);
}

TEST_F(BrowserTest, TypesAndClicksIntoAFormWithInjectedPressDelays) {
  // The handler keeps the browser from submitting the form, so the page is not replaced and
  // window.sent stays readable.
  open("/form", R"(
    <form onsubmit="event.preventDefault(); window.sent = {name: this.name.value, note: this.note.value}">
      <input name=name><textarea name=note></textarea>
      <button id=send style="margin-top:900px">发送</button>
    </form>
    <div id=cover style="position:fixed;left:0;top:0;width:100%;height:100%;z-index:9"></div>
    <script>setTimeout(() => document.getElementById('cover').remove(), 200);</script>)");
  std::vector<milliseconds> pauses;
  // The page's pauses are recorded and take no time, which makes their number and length exact to
  // check.
  page->set_sleep([&](milliseconds d, const core::CancelToken&) { pauses.push_back(d); });
  page->type("input[name=name]", "Zoë 王", milliseconds(30), limit());
  page->locator("textarea").fill("first\nsecond", limit());
  cdp::ClickOptions click;
  // A press length unlike the typing delay of 30 ms tells the two kinds of pause apart in the
  // record.
  click.press = milliseconds(77);
  click.steps = 5;
  // The button sits below the fold and under a cover at first: the click
  // scrolls, waits for the cover to go and then lands.
  page->click("#send", click, limit());
  Json sent = page->main_frame().wait_for_function("() => window.sent", Json::array(), limit());
  EXPECT_EQ(sent["name"], "Zoë 王");
  EXPECT_EQ(sent["note"], "first\nsecond");
  // One pause per character typed, then the button press.
  ASSERT_EQ(pauses.size(), 5u + 1u);
  EXPECT_EQ(pauses.back(), milliseconds(77));
  EXPECT_EQ(pauses.front(), milliseconds(30));
}

TEST_F(BrowserTest, AClickWaitsForAnElementThatIsStillMoving) {
  // A button that jumps sideways on each of its first frames (moved by a
  // script), and one whose box slides in as a dialog does (a CSS
  // animation): either press lands once the button has settled.
  const char* kClicked =
      "<script>window.clicks = []; window.moves = 0;"
      " const moving = () => window.moves > 0 || document.getAnimations().some(a => a.playState === 'running');"
      " document.addEventListener('click', (e) => { if (e.target.id === 'b') window.clicks.push(moving() ? 'moving' : 'still') });"
      "</script>";
  // kClicked is put in front of body, so its listener is in place before the button exists. It
  // notes for each click on the button whether movement was still under way, judged by the move
  // counter or by a running animation.
  struct Case {
    const char* name;
    // In the first case moves falls from 40 to 0, one per frame, and left flips between 400 and 0:
    // 39 gives 400, 38 gives 0, and the last step rests at 0. In the second the animated element
    // is the wrapper, so the button's own style never changes; its box still travels from 20 px to
    // 320 px below the top in 600 ms.
    std::string body;
  } cases[] = {
      {"moved by a script", R"html(
        <button id=b style="position:absolute;left:0;top:0;width:80px;height:30px">go</button>
        <script>
          window.moves = 40;
          const b = document.getElementById('b');
          const step = () => {
            if (window.moves <= 0) return;
            window.moves -= 1;
            b.style.left = (window.moves % 2 ? 400 : 0) + 'px';
            requestAnimationFrame(step);
          };
          requestAnimationFrame(step);
        </script>)html"},
      {"a sliding box", R"html(
        <style>@keyframes slide { from { transform: translateY(-300px) } to { transform: none } }</style>
        <div style="position:absolute;left:0;top:320px;animation:slide 600ms">
          <button id=b style="width:80px;height:30px">go</button>
        </div>)html"},
  };
  // A path of its own gives each case a fresh document with an empty click list.
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    open("/moving-" + std::to_string(i), kClicked + c.body);
    page->click("#b", {}, limit());
    page->main_frame().wait_for_function("() => window.clicks.length > 0", Json::array(), limit());
    // One entry, "still", is the whole list: the click neither landed early nor was repeated after
    // a press that missed.
    EXPECT_EQ(page->evaluate("() => window.clicks", Json::array(), limit()), Json::array({"still"}))
        << c.name;
  }
}

TEST_F(BrowserTest, ElementErrorsNameDetachedElements) {
  // The button removes itself when clicked, so the first click succeeds and leaves the handle
  // pointing at an element outside the document.
  open("/gone", "<button id=b onclick='this.remove()'>x</button>");
  auto h = page->query_selector("#b", limit());
  ASSERT_TRUE(h);
  h->click({}, limit());
  try {
    h->click({}, limit());
    FAIL() << "clicked a removed element";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("not attached to the DOM"), std::string::npos) << e.what();
  }

  // A handle taken before a navigation names a document that is gone.
  struct Use {
    const char* what;
    std::function<void(const cdp::ElementHandle&)> run;
  } uses[] = {
      {"evaluate",
       [&](const cdp::ElementHandle& e) { e.evaluate("el => el.id", Json::array(), limit()); }},
      {"click", [&](const cdp::ElementHandle& e) { e.click({}, limit()); }},
      {"text", [&](const cdp::ElementHandle& e) { e.text_content(limit()); }},
  };
  // Every use gets a new pair of pages, because the handle must come from a document that has
  // since been replaced. All three must report the same error as the removed button, whether they
  // run a script, click or read text.
  for (const auto& use : uses) {
    open("/before", "<button id=old>old</button>");
    auto stale = page->query_selector("#old", limit());
    ASSERT_TRUE(stale);
    open("/after", "<button id=new>new</button>");
    try {
      use.run(*stale);
      ADD_FAILURE() << use.what << " reached an element of a replaced document";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("not attached to the DOM"), std::string::npos)
          << use.what << ": " << e.what();
    }
  }
}

TEST_F(BrowserTest, FramesSameAndCrossProcessWithAForm) {
  // 127.0.0.1 and localhost are different sites: the second iframe runs in
  // a process of its own.
  std::string cross = "http://localhost:" + std::to_string(site.port()) + "/inner?x=2";
  // The button copies the input into the body's dataset, which the test reads back within the same
  // frame. With type=button the form is not submitted and the frame does not reload.
  site.on("GET", "/inner", FakeAnswer::text(
                               "<form><input id=q><button type=button id=ok "
                               "onclick=\"document.body.dataset.v=document.getElementById('q').value\">ok</button></form>",
                               200, "text/html"));
  // The query tells the two copies of /inner apart. The margin pushes the first frame down, so a
  // point inside it has other coordinates in the page, and a click by mouse has to account for
  // that.
  open("/outer", "<iframe name=same src='/inner?x=1' style='margin-top:50px'></iframe><iframe name=cross src='" +
                     cross + "'></iframe>");
  page->wait_for_selector("iframe[name=cross]", WaitState::kAttached, limit());
  // The same steps run in both frames, each typing its own value, so text that went to the wrong
  // frame would be noticed.
  for (std::string name : {"same", "cross"}) {
    cdp::Frame f = page->main_frame().child_frame("iframe[name=" + name + "]", limit());
    f.wait_for_selector("#ok", WaitState::kVisible, limit());
    f.type("#q", "v-" + name, {}, limit());
    f.click("#ok", {}, limit());
    EXPECT_EQ(f.wait_for_function("() => document.body.dataset.v", Json::array(), limit()), "v-" + name);
  }
  // Only the second frame has x=2 in its address; finding it this way must give the frame that is
  // named cross. With the main frame the page then counts three.
  auto by_url = page->frame_by_url([](const std::string& u) { return u.find("x=2") != std::string::npos; });
  ASSERT_TRUE(by_url);
  EXPECT_EQ(by_url->name(), "cross");
  EXPECT_EQ(page->frames().size(), 3u);
}

TEST_F(BrowserTest, ResponseListenerReadsBodies) {
  site.on("GET", "/api/list", FakeAnswer::json({{"rows", Json::array({1, 2, 3})}}));
  open("/net", "<script>window.go = () => fetch('/api/list').then(r => r.json())</script>");
  std::mutex m;
  std::condition_variable cv;
  std::optional<Json> body;
  int status = 0;
  // The listener hears of other responses too, so it filters by address first. The subscription is
  // declared after the mutex, the condition variable and the results, and is therefore destroyed
  // before the variables its callback writes to.
  auto sub = page->on_response([&](const cdp::Response& r) {
    if (r.url().find("/api/list") == std::string::npos) return;
    // The body is fetched before the lock is taken: this call goes back to the browser, and the
    // waiting test needs the same mutex.
    Json j = r.json(limit());
    std::lock_guard g(m);
    body = j;
    status = r.status();
    cv.notify_all();
  });
  // This returns once the page has read the answer, which says nothing about whether the listener
  // has finished; hence the wait on the condition below.
  page->evaluate("() => window.go()", Json::array(), limit());
  std::unique_lock lk(m);
  core::wait_for_condition(cv, lk, [&] { return body.has_value(); }, core::CancelToken::none(), limit());
  EXPECT_EQ(status, 200);
  EXPECT_EQ((*body)["rows"].size(), 3u);
}

TEST_F(BrowserTest, RoutesFulfillAndAbortRequests) {
  open("/route", "<p>x</p>");
  // The pattern covers both requests of the script, and the handler decides by address: /fake/ok
  // gets a made-up answer, /fake/blocked is aborted, which the page sees as a rejected fetch.
  auto sub = page->route(
      "*/fake/*",
      [](cdp::Route& r) {
        if (r.request().url().find("blocked") != std::string::npos) {
          r.abort();
        } else {
          r.fulfill(201, "{\"from\":\"route\"}", {{"Content-Type", "application/json"}});
        }
      },
      limit());
  Json r = page->evaluate(
      "async () => { const a = await fetch('/fake/ok'); let b = 'none';"
      " try { await fetch('/fake/blocked'); } catch (e) { b = 'failed'; }"
      " return {status: a.status, body: await a.json(), b}; }",
      Json::array(), limit());
  EXPECT_EQ(r["status"], 201);
  EXPECT_EQ(r["body"]["from"], "route");
  EXPECT_EQ(r["b"], "failed");
  // The site never received the fulfilled request, so the 201 came from the route alone.
  EXPECT_EQ(site.count("GET", "/fake/ok"), 0u);
}

// A listener that calls the page while an unrelated route exists: the
// request its call makes is not held behind the listener.
TEST_F(BrowserTest, ListenersCallThePageWhileUnrelatedRoutesExist) {
  site.on("GET", "/api/first", FakeAnswer::json({{"n", 1}}));
  site.on("GET", "/api/second", FakeAnswer::json({{"n", 2}}));
  open("/listen", "<p>x</p>");
  // Counts calls of the route's handler; it must stay 0, as neither address fetched by this part
  // of the test matches the pattern.
  std::atomic<int> routed{0};
  auto route = page->route(
      "*/unrelated/*", [&](cdp::Route&) { ++routed; }, limit());
  std::mutex m;
  std::condition_variable cv;
  std::optional<std::string> outcome;
  // The filter also ends the chain: the listener's own request for /api/second produces another
  // response, for which the listener returns at once.
  auto sub = page->on_response([&](const cdp::Response& r) {
    if (r.url().find("/api/first") == std::string::npos) return;
    std::string what;
    // A failure is kept as text, so the test ends with a readable mismatch and does not sit out
    // its deadline waiting for an outcome.
    try {
      Json n = page->evaluate("async () => (await (await fetch('/api/second')).json()).n",
                              Json::array(), limit());
      what = "second=" + n.dump();
    } catch (const std::exception& e) {
      what = e.what();
    }
    std::lock_guard g(m);
    outcome = what;
    cv.notify_all();
  });
  // The braces drop the promise, so evaluate returns without waiting for the fetch, and the
  // listener makes its call while no other call of the test is open.
  page->evaluate("() => { fetch('/api/first'); }", Json::array(), limit());
  {
    std::unique_lock lk(m);
    core::wait_for_condition(
        cv, lk, [&] { return outcome.has_value(); }, core::CancelToken::none(), limit());
  }
  EXPECT_EQ(*outcome, "second=2");
  EXPECT_EQ(routed, 0);

  // Once the last route is gone nothing is intercepted any more; a route
  // added later intercepts again.
  route.reset();
  // The request now reaches the site, which has no answer registered for this path: 404 shows that
  // the route is gone, as its handler would only have counted the request.
  Json plain =
      page->evaluate("async () => (await fetch('/unrelated/x')).status", Json::array(), limit());
  EXPECT_EQ(plain, 404);
  auto again = page->route(
      "*/unrelated/*", [](cdp::Route& r) { r.fulfill(202, "ok"); }, limit());
  EXPECT_EQ(
      page->evaluate("async () => (await fetch('/unrelated/x')).status", Json::array(), limit()),
      202);
}

// A pattern has to cover the whole address: "*.png" fails once a query follows. A star stands for
// any run of characters, slashes included, and a question mark for exactly one. A backslash takes
// the next character literally, and the empty pattern matches only the empty string.
TEST(UrlPatterns, WildcardsAndEscapes) {
  struct Case {
    const char* pattern;
    const char* url;
    // The pairs around "*a*b*c" check that the letters are found in order: in "xxaxxcxxb" no c
    // follows the b, so the match fails even though all three occur.
    bool match;
  } cases[] = {
      {"*", "http://a/b", true},
      {"*/fake/*", "http://127.0.0.1:80/fake/ok", true},
      {"*/fake/*", "http://127.0.0.1:80/fakes/ok", false},
      {"http://a/?", "http://a/b", true},
      {"http://a/?", "http://a/bc", false},
      {"*.png", "http://a/x.png", true},
      {"*.png", "http://a/x.png?v=1", false},
      {"*a*b*c", "xxaxxbxxc", true},
      {"*a*b*c", "xxaxxcxxb", false},
      {"\\*x", "*x", true},
      {"\\*x", "ax", false},
      {"", "", true},
      {"", "a", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cdp::url_pattern_matches(c.pattern, c.url), c.match) << c.pattern << " " << c.url;
  }
}

TEST_F(BrowserTest, CookiesRoundTrip) {
  auto& b = shared_browser();
  // The browser is shared between tests, so its cookies are cleared before the exact comparisons
  // and again at the end.
  b.clear_cookies(limit());
  // A cookie may say where it belongs by domain and path or by an address alone; expires of -1
  // makes it a session cookie.
  b.add_cookies(Json::array({{{"name", "wt2"}, {"value", "abc"}, {"domain", "127.0.0.1"}, {"path", "/"}},
                             {{"name", "sess"}, {"value", "1"}, {"url", site.base_url()}, {"expires", -1}}}),
                limit());
  open("/c", "<p>c</p>");
  // Both cookies have the path "/", so the browser lists them in the order they were created.
  EXPECT_EQ(page->evaluate("document.cookie", Json::array(), limit()), "wt2=abc; sess=1");
  Json all = b.cookies(limit());
  std::set<std::string> names;
  for (auto& c : all) names.insert(c["name"].get<std::string>());
  EXPECT_EQ(names, (std::set<std::string>{"wt2", "sess"}));
  EXPECT_EQ(page->cookies(limit()).size(), 2u);
  b.clear_cookies(limit());
  EXPECT_TRUE(b.cookies(limit()).empty());
  // A cookie with nothing but a name is refused with invalid_argument, because it does not say
  // which site it belongs to.
  EXPECT_THROW(b.add_cookies(Json::array({{{"name", "x"}}}), limit()), std::invalid_argument);
}

TEST_F(BrowserTest, DialogsGoToListenersOrAreDismissed) {
  open("/d", "<p>d</p>");
  // No listener is registered yet. The dialog has to be dismissed for the script to go on, and a
  // dismissed confirm returns false.
  EXPECT_EQ(page->evaluate("() => confirm('sure?')", Json::array(), limit()), false);
  std::string seen;
  auto sub = page->on_dialog([&](cdp::Dialog& d) {
    // The text is stored before the dialog is accepted, and the script cannot return until then,
    // so seen is complete when evaluate comes back.
    seen = d.type() + ":" + d.message();
    d.accept("typed");
  });
  EXPECT_EQ(page->evaluate("() => prompt('name?')", Json::array(), limit()), "typed");
  EXPECT_EQ(seen, "prompt:name?");
}

TEST_F(BrowserTest, ScreenshotsViewportAndFullPage) {
  // The page is made taller than the viewport, so the two images must differ: the full one has at
  // least the 3000 px of the box, the default one fewer.
  open("/shot", "<div style='height:3000px;background:linear-gradient(red,blue)'></div>");
  TempDir dir;
  std::string png = page->screenshot({}, limit());
  ASSERT_GT(png.size(), 8u);
  // The first byte of a PNG file is not a letter; the name follows in bytes 1 to 3.
  EXPECT_EQ(png.substr(1, 3), "PNG");
  page->screenshot_to((dir / "full.png").string(), {.full_page = true}, limit());
  std::ifstream in(dir / "full.png", std::ios::binary);
  std::string full((std::istreambuf_iterator<char>(in)), {});
  // PNG height is bytes 20..23 of the header.
  auto height = [](const std::string& p) {
    // The height is stored with its highest byte first: 0, 0, 11, 184 gives 11 * 256 + 184 = 3000.
    // The casts keep bytes above 127 from turning negative where char is signed.
    return (static_cast<unsigned char>(p[20]) << 24) | (static_cast<unsigned char>(p[21]) << 16) |
           (static_cast<unsigned char>(p[22]) << 8) | static_cast<unsigned char>(p[23]);
  };
  EXPECT_GE(height(full), 3000u);
  EXPECT_LT(height(png), 3000u);
}

TEST(CdpConnection, ClosedSocketFailsEveryPendingCallAtOnce) {
  const std::string endpoint = Chromium::shared().endpoint();  // started first
  // The test opens a connection of its own, so dropping it leaves other connections to the shared
  // chromium alone.
  auto b = cdp::Browser::connect(endpoint, core::Deadline::after(testing::kPageGuard));
  auto p = b.new_page("about:blank", core::Deadline::after(testing::kPageGuard));
  std::vector<std::thread> waiters;
  std::atomic<int> closed{0};
  // Each thread raises the page's counter and then waits for a promise that never settles, so only
  // the loss of the connection can end its call before the deadline.
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      try {
        p.evaluate("() => { window.__pending = (window.__pending || 0) + 1; return new Promise(() => {}); }",
                   Json::array(), core::Deadline::after(std::chrono::seconds(60)));
      } catch (const cdp::TargetClosedError& e) {
        if (std::string(e.what()).find("Target closed") != std::string::npos) ++closed;
      }
    });
  }
  // The socket goes once all three calls run in the page.
  ASSERT_TRUE(wait_until([&] {
    // Pending promises do not block the page, so a fourth call can read the counter; 3 means that
    // all the calls have begun there. Disconnecting sooner could catch a call that was not yet
    // sent.
    return p.evaluate("() => window.__pending || 0", Json::array(), core::Deadline::after(std::chrono::seconds(30))) == 3;
  }));
  b.disconnect();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(closed.load(), 3);
  // A call made after the disconnect must fail for the same reason as the pending ones, not by
  // running into its deadline.
  EXPECT_THROW(p.evaluate("1", Json::array(), core::Deadline::after(std::chrono::seconds(1))),
               cdp::TargetClosedError);
  EXPECT_TRUE(p.is_closed());
}

// All ten threads share one page and one socket, so the answers have to be matched to their calls
// and not handed out by order of arrival.
TEST(CdpConnection, TenCallersAtOnceEachGetTheirOwnAnswer) {
  const std::string endpoint = Chromium::shared().endpoint();
  auto b = cdp::Browser::connect(endpoint, core::Deadline::after(testing::kPageGuard));
  auto p = b.new_page("about:blank", core::Deadline::after(testing::kPageGuard));
  std::atomic<int> wrong{0}, right{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < 10; ++c)
    callers.emplace_back([&, c] {
      for (int i = 0; i < 20; ++i) {
        // Every argument is unique over all threads: caller 3 in its round 4 sends 3004 and
        // accepts only 3005. An answer meant for another call therefore counts as wrong, and 10
        // callers with 20 rounds make the 200 expected.
        const int a = c * 1000 + i;
        Json r = p.evaluate("(a) => a + 1", Json::array({a}),
                            core::Deadline::after(testing::kPageGuard));
        (r == a + 1 ? right : wrong)++;
      }
    });
  for (auto& t : callers) t.join();
  EXPECT_EQ(right.load(), 200);
  EXPECT_EQ(wrong.load(), 0);
  b.disconnect();
}

// Calls sent together and then awaited (as a page's set-up does): each
// answer or failure reaches its own call, whichever of the callers reads.
TEST(CdpConnection, CallsSentTogetherFailAloneAndAllFailWhenTheSocketCloses) {
  const std::string endpoint = Chromium::shared().endpoint();
  auto guard = [] { return core::Deadline::after(testing::kPageGuard); };
  // This test works on the bare connection, below Browser and Page, because it needs to send a
  // call and wait for it as two separate steps.
  auto conn = cdp::Connection::open(cdp::fetch_version(endpoint, guard()).ws_url, guard(),
                                    core::CancelToken::none());
  auto browser = conn->browser_session();
  Json target = browser->call("Target.createTarget", {{"url", "about:blank"}}, guard());
  // With flatten set, the page's session runs over the same socket as the browser's and is told
  // apart by its session id; closing the connection therefore ends both.
  auto page = conn->session(json_str(
      browser->call("Target.attachToTarget", {{"targetId", json_str(target, "targetId")}, {"flatten", true}},
                    guard()),
      "sessionId"));

  // The middle one of three fails; the others are answered.
  auto first = page->send("Runtime.evaluate", {{"expression", "1 + 1"}, {"returnByValue", true}});
  auto bad = page->send("Runtime.noSuchMethod", Json::object());
  // This one goes through the browser session, so the group of calls spans two sessions on the one
  // socket.
  auto last = browser->send("Target.getTargets", Json::object());
  // A missing field falls back to 0, which fails the comparison with 2 instead of throwing from
  // the lookup.
  EXPECT_EQ(page->wait(first, guard()).value("result", Json::object()).value("value", 0), 2);
  EXPECT_THROW(page->wait(bad, guard()), cdp::ProtocolError);
  EXPECT_TRUE(browser->wait(last, guard()).contains("targetInfos"));

  // Three calls that are never answered, awaited by three callers at once:
  // closing the socket fails each, whichever of them is reading.
  const char* never = "new Promise(() => {})";
  // The states are shared pointers, and each thread takes its own copy of one, as the loop
  // variable is gone by the time the thread may run.
  std::vector<std::shared_ptr<cdp::CallState>> calls;
  for (int i = 0; i < 3; ++i)
    calls.push_back(page->send("Runtime.evaluate", {{"expression", never}, {"awaitPromise", true}}));
  std::atomic<int> closed{0};
  std::vector<std::thread> waiters;
  for (auto& c : calls)
    waiters.emplace_back([&, c] {
      try {
        page->wait(c, guard());
      } catch (const cdp::TargetClosedError&) {
        ++closed;
      }
    });
  // An answered call after them shows the three are in the page.
  page->call("Runtime.evaluate", {{"expression", "0"}}, guard());
  conn->close();
  for (auto& w : waiters) w.join();
  EXPECT_EQ(closed.load(), 3);
  // The connection stays closed: a new call is refused as well, not just those that were open.
  EXPECT_THROW(page->call("Runtime.evaluate", {{"expression", "0"}}, guard()), cdp::TargetClosedError);
  // Closing the socket does not close the tab. It is attached again by its id over a fresh
  // connection and closed, so the shared chromium does not keep it.
  cdp::Browser::connect(endpoint, guard()).attach(json_str(target, "targetId"), guard()).close(guard());
}

TEST(CdpDiscovery, ListsAndOpensTargetsOverHttp) {
  auto& chrome = Chromium::shared();
  auto d = core::Deadline::after(testing::kPageGuard);
  auto v = cdp::fetch_version(chrome.endpoint(), d);
  EXPECT_NE(v.ws_url.find("ws://"), std::string::npos);
  // The tab is opened over HTTP, before any socket connection exists in this test, and must then
  // turn up in the list under the id returned here.
  auto t = cdp::open_target(chrome.endpoint(), "about:blank#opened", d);
  bool listed = false;
  for (auto& e : cdp::list_targets(chrome.endpoint(), d)) listed |= e.id == t.id;
  EXPECT_TRUE(listed);
  auto b = cdp::Browser::connect(chrome.endpoint(), d);
  // Attaching by the HTTP id shows that it names the same target over the socket; closing it
  // tidies the shared chromium.
  b.attach(t.id, d).close(d);
  // With nothing expected to listen on port 1, discovery has to report the failed request by
  // throwing, not by returning an empty version.
  EXPECT_THROW(cdp::fetch_version("http://127.0.0.1:1", d), std::runtime_error);
}

}  // namespace
}  // namespace korvana::testing
