// The recommendation feed on a fixture of the recommendation page and its
// feed frame in headless chromium, plus the pure parts: job ids from
// addresses and the site's candidate-list responses merged into cards.
// Fixed waits go through a sleep that records them and lets the page settle instead.
#include "src/browser/recommend/recommend_feed.hpp"

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <utility>

#include "src/browser/guards/site_errors.hpp"
#include "tests/browser/browser_fixture.hpp"
#include "tests/support/env_guard.hpp"
#include "tests/support/wait.hpp"

namespace korvana::testing {
namespace {

namespace rec = browser::recommend;
using std::chrono::milliseconds;

// ---------------------------------------------------------------- pure parts

TEST(RecommendJobId, ReadFromAddress) {
  // The key must match whole, so "xjobid" does not count, and the fragment after "#" is cut off.
  // An empty value or the word null in any letter case means no job, which is how the feed frame's
  // address looks before a job is chosen.
  struct Case {
    std::string url;
    std::optional<std::string> want;
  } cases[] = {
      {"https://x/web/frame/recommend/?jobid=abc123&status=0", "abc123"},
      {"https://x/web/chat/recommend?status=0&jobid=J~9#top", "J~9"},
      {"https://x/web/frame/recommend/?jobid=null&status=0", std::nullopt},
      {"https://x/web/frame/recommend/?jobid=NuLL", std::nullopt},
      {"https://x/web/frame/recommend/?jobid=&status=0", std::nullopt},
      {"https://x/web/frame/recommend/?xjobid=abc", std::nullopt},
      {"https://x/web/chat/recommend", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(rec::jobid_from_url(c.url), c.want) << c.url;
}

// Tests for filling the candidate sink from response bodies and merging it into cards. They need
// no browser, because address and body are handed over as plain strings.
class GeekListSinkTest : public ::testing::Test {
 protected:
  // Fixes the site origin that list_url belongs to, so a value already set in the environment
  // can't change which responses are accepted.
  void SetUp() override { env.set("BOSS_WEB_ORIGIN", "https://www.zhipin.com"); }
  const std::string list_url = "https://www.zhipin.com/wapi/zpjob/rec/geek/list?page=1";
  EnvGuard env;
};

TEST_F(GeekListSinkTest, ResponsesAreFilteredAndIndexedByEveryIdVariant) {
  auto sink = rec::make_geek_list_sink();
  // The first-choice fields are left empty on purpose to force the fallbacks. The job id comes
  // from expectId because encryptJobId is blank and jobId is all digits, the age from geekAge
  // because age is null, the years from totalWorkYears, and the description from expectDesc. The
  // second person has no id and so can't be stored.
  Json ok = {{"zpData",
              {{"jobId", "12345"},
               {"encryptJobId", ""},
               {"expectId", "enc-job-1"},
               {"geekList",
                Json::array({Json{{"encryptGeekId", "E1"}, {"geekId", 101}, {"geekAge", 27},
                                  {"age", nullptr}, {"eduLevel", "本科"}, {"cityName", "上海"},
                                  {"isFreshGraduate", false}, {"workYears", ""},
                                  {"totalWorkYears", 4}, {"geekDesc", ""}, {"expectDesc", "做后端"}},
                             Json{{"name", "无 id"}, {"age", 30}}})}}}};
  // Ignored: another host, no hint, not JSON, no list.
  rec::ingest_geek_list_response(*sink, "https://evil.example/wapi/geek/list", ok.dump());
  // The body is the valid one, so only the address can be the reason for ignoring it. The next two
  // calls turn this round, with the right address and an unusable body.
  rec::ingest_geek_list_response(*sink, "https://www.zhipin.com/wapi/zpjob/other", ok.dump());
  rec::ingest_geek_list_response(*sink, list_url, "<html>");
  rec::ingest_geek_list_response(*sink, list_url, R"({"zpData":{"geekList":{}}})");
  EXPECT_TRUE(sink->by_id.empty());
  // Ignored responses do not mark the sink as degraded.
  EXPECT_FALSE(sink->degraded);

  rec::ingest_geek_list_response(*sink, list_url, ok.dump());
  EXPECT_EQ(sink->resp_jobid_encrypt, "enc-job-1");
  // Two entries are one person under two keys, the encrypted id and the numeric id as text, so a
  // card carrying either of them finds the same fields.
  ASSERT_EQ(sink->by_id.size(), 2u);
  Json want = {{"age", 27},           {"degree", "本科"}, {"city", "上海"},
               {"fresh_graduate", false}, {"work_years", 4}, {"desc", "做后端"}};
  EXPECT_EQ(sink->by_id.at("E1"), want);
  EXPECT_EQ(sink->by_id.at("101"), want);

  // All-digit job ids leave the encrypted job id empty.
  auto digits = rec::make_geek_list_sink();
  // A friendId alone is enough to store a person. 777 and "888" are rejected as encrypted job ids,
  // whether given as number or text.
  rec::ingest_geek_list_response(
      *digits, list_url, R"({"zpData":{"jobId":777,"jid":"888","geekList":[{"friendId":"F"}]}})");
  EXPECT_EQ(digits->resp_jobid_encrypt, "");
  EXPECT_EQ(digits->by_id.at("F")["age"], nullptr);
}

TEST_F(GeekListSinkTest, MergeAddsFieldsWithoutChangingTheGivenCards) {
  auto sink = rec::make_geek_list_sink();
  rec::ingest_geek_list_response(
      *sink, list_url,
      R"({"zpData":{"geekList":[{"securityId":"S1","geekId":"G1","age":"25岁","geekDesc":""},
                                {"geekid":"G2","jobDesc":"带团队"}]}})");
  // Two cards with a match, one with an unknown id and one with no id. The first is found by its
  // geekId although the response also gives a securityId.
  std::vector<rec::RecommendCard> cards(4);
  cards[0].boss_id = "G1";
  cards[0].name = "甲";
  cards[1].boss_id = "G2";
  cards[2].boss_id = "nobody";
  cards[3].boss_id = "";
  auto merged = rec::merge_geek_fields(cards, *sink);

  // The merge works on a copy, so callers must use the returned cards; the given ones keep their
  // unmerged state.
  EXPECT_FALSE(cards[0].geek_merged);  // input untouched
  ASSERT_EQ(merged.size(), 4u);
  Json m0 = merged[0].to_json();
  EXPECT_EQ(m0["name"], "甲");
  // An age that arrives as text is passed on as it is, with no conversion to a number.
  EXPECT_EQ(m0["geek_age"], "25岁");
  EXPECT_EQ(m0["geek_city"], nullptr);
  // Tested with contains because indexing a missing key on this object would add it as null. It
  // shows that an empty description is left out altogether.
  EXPECT_FALSE(m0.contains("geek_desc"));
  EXPECT_FALSE(m0.contains("_geek_degraded"));
  EXPECT_EQ(merged[1].to_json()["geek_desc"], "带团队");
  // Cards without a match stay in the result and carry a flag instead of the extra fields, so a
  // reader can tell missing data from a person with blank data.
  for (int i : {2, 3}) {
    Json m = merged[i].to_json();
    EXPECT_EQ(m["_geek_degraded"], true) << i;
    EXPECT_FALSE(m.contains("geek_age")) << i;
  }
}

// ------------------------------------------------------------ on the browser

std::string recommend_frame_html() {
  // The path starts at the source root, so the test does not depend on the working directory. A
  // missing file gives an empty string, and open_feed then throws because its marker is not found.
  std::ifstream in(std::filesystem::path(KORVANA_SOURCE_ROOT) /
                   "tests/browser/fixtures/recommend_frame.html");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Serves a recommendation page and its feed frame from the fake site and replaces the feed code's
// pauses with a hook. A test calls open_feed to set up the answers, then show_feed or the code
// under test to load them. Each pause is recorded, may run a one-time action, and then waits for
// the page to settle, so the tests follow page state and not the clock.
class RecommendFeedTest : public BrowserTest {
 protected:
  void SetUp() override {
    // The base class goes first because the next line already needs the address of its fake site.
    BrowserTest::SetUp();
    env.set("BOSS_WEB_ORIGIN", site.base_url());
    // Leaves the feed wait at its built-in default, on which the count of twenty pauses below
    // depends.
    env.unset("ACTIVE_SOURCING_FEED_WAIT");
    opts.pacer = &pacer;
    opts.sleep = [this](milliseconds d, const core::CancelToken&) {
      {
        // The lock covers just the recording. It is released before the hook and settle run, since
        // both talk to the browser and can take long.
        std::lock_guard g(mu);
        sleeps.push_back(d);
      }
      // The hook is cleared before it runs, so a pause made from inside it would not start it
      // again. It comes before settle so that whatever it changes on the page has taken effect
      // when the pause ends.
      if (on_pause) std::exchange(on_pause, nullptr)();
      if (real_waits) settle();
    };
    opts.scroll_pause_min_ms = 60;
    opts.scroll_pause_max_ms = 80;
  }

  // A fresh page showing the recommendation page whose feed frame renders
  // `setup` (cards, delay_ms, grow, grow_times, lazy, notice, list_url).
  // Without a frame the page itself is the feed.
  void open_feed(const Json& setup, bool with_frame = true, const std::string& page_text = "") {
    std::string frame = recommend_frame_html();
    frame.replace(frame.find("/*SETUP*/"), 9, "window.SETUP = " + dump_http(setup) + ";");
    site.on("GET", "/web/frame/recommend/", FakeAnswer::text(frame, 200, "text/html; charset=utf-8"));
    // The frame starts with jobid=null, so it names no job until the code under test points it at
    // one. The page text sits in the outer page, outside the frame.
    std::string outer =
        "<!doctype html><html><head><meta charset=\"utf-8\"></head><body><div>" + page_text +
        "</div>" +
        (with_frame ? "<iframe src=\"/web/frame/recommend/?jobid=null&status=0\" "
                      "style=\"width:900px;height:600px\"></iframe>"
                    : "") +
        "</body></html>";
    site.on("GET", "/web/chat/recommend",
            FakeAnswer::text(with_frame ? outer : frame, 200, "text/html; charset=utf-8"));
    // A new page drops listeners and scroll state left by an earlier feed in the same test. It
    // starts blank, so nothing is requested from the site until the test navigates.
    page->close(limit());
    page.emplace(shared_browser().new_page("about:blank", limit()));
    page->set_default_timeout(testing::kPageGuard);
  }
  void show_feed() {
    // The outer address names job J1 while the frame says null, which lets a test tell which of
    // the two addresses was read.
    page->go_to(site.base_url() + "/web/chat/recommend?jobid=J1", limit());
    if (auto f = page->frame_by_url([](const std::string& u) { return u.find("frame/recommend") != std::string::npos; }))
      f->wait_for_load_state(cdp::LoadState::kLoad, limit());
  }
  // Stands in for a pause of the code under test: instead of some time
  // passing, waits until the page has done what a pause lets it do. The feed
  // frame shows the address its element points at, has loaded and done its
  // own work (cards shown, list fetched), and has rendered a frame since
  // (so a scroll has fired its handlers).
  void settle() {
    auto is_feed = [](const std::string& u) { return u.find("frame/recommend") != std::string::npos; };
    // Polls because the frame may be replaced at any moment. A failed ASSERT only leaves this
    // function; the code that asked for the pause goes on.
    ASSERT_TRUE(wait_until([&] {
      try {
        // Looked up again on each try, since a handle from before a navigation may no longer be
        // valid.
        auto frame = page->frame_by_url(is_feed);
        if (!frame) return true;  // the page itself is the feed
        // Right after the code points the iframe at a job, the element already has the new address
        // while the frame still shows the old document. Comparing the two keeps the old document
        // from passing as settled.
        Json src = page->evaluate(
            "() => { const e = document.querySelector('iframe'); return e ? e.src : ''; }",
            Json::array(), limit());
        if (!src.is_string() || frame->url() != src.get<std::string>()) return false;
        // The animation-frame callback runs in a rendering step, after that step's scroll events,
        // and the zero timeout puts the check behind it. Handlers started by a scroll have
        // therefore run before the page is judged settled.
        return frame->evaluate(
                   "() => new Promise(r => requestAnimationFrame(() => setTimeout(() =>"
                   " r(document.readyState === 'complete' && window.settled === true), 0)))",
                   Json::array(), limit()) == Json(true);
      } catch (const std::exception&) {
        return false;  // the frame is between documents
      }
    }));
  }
  size_t recorded_sleeps() {
    std::lock_guard g(mu);
    return sleeps.size();
  }

  EnvGuard env;
  // Declared before opts, which keeps a pointer to it, so it is destroyed after opts. Its own
  // pause callback does nothing.
  browser::Pacer pacer{7, [](milliseconds, const core::CancelToken&) {}};
  rec::FeedOptions opts;
  // Guards sleeps, which the pause hook fills.
  std::mutex mu;
  std::vector<milliseconds> sleeps;
  // When false, pauses are recorded but the page is not waited for, which suits a feed that is
  // meant to stay as it is.
  bool real_waits = true;
  std::function<void()> on_pause;  // run once, at the next pause
};

// The cards cover two sets of class names and the fallbacks between them. The first has both name
// classes, and name-label wins; its salary is the part of base-info that looks like one. The
// second takes its salary from a separate element and leaves "3万" in base_info. The third counts
// as greeted from the text "继续沟通" alone, without an id. The fourth has an id but a blank name and
// is dropped.
TEST_F(RecommendFeedTest, CardParsingTable) {
  struct Case {
    const char* html;
    Json want;  // null: the card is not returned
  } cases[] = {
      {R"(<li class="geek-info-card"><div data-geekid="G1" data-jid="JX"><span class="name-label">  张
            三 </span><span class="name">别名</span></div><span class="label-text">刚刚活跃</span>
          <div class="base-info"><span>28岁</span><span> 5年 </span><span></span><span>本科</span><span>15-20K</span></div>
          <div class="geek-desc"><div class="content">熟悉 C++</div></div>
          <div class="geek-tags"><span class="tag-item">Go</span><span class="tag-item"> </span><span class="tag-item">k8s</span></div>
          <div class="geek-expect"><div class="content">上海 后端</div></div>
          <div class="work-exps">某公司 2019-2024</div><div class="edu-exps"><div class="content">某大学</div></div>
          <button class="btn-greet">打招呼</button></li>)",
       {{"boss_id", "G1"}, {"job_encrypt_id", "JX"}, {"name", "张 三"}, {"active", "刚刚活跃"},
        {"base_info", "28岁 · 5年 · 本科 · 15-20K"}, {"salary", "15-20K"}, {"advantage", "熟悉 C++"},
        {"tags", {"Go", "k8s"}}, {"expect", "上海 后端"}, {"work_exps", "某公司 2019-2024"},
        {"edu_exps", "某大学"}, {"greeted", false}, {"getcontact", false}}},
      {R"(<li class="card-item"><a data-geek="G2" data-suid="S2"></a><span class="name">李四</span>
          <span class="active-text">本周活跃</span><div class="salary-wrap">面议</div>
          <div class="base-info"><span>3万</span></div><div class="geek-desc-content">带过团队</div>
          <div class="tags"><span class="tag-item">Java</span></div><div class="expect-wrap"><p class="content">北京</p></div>
          <button class="btn-getcontact">联系Ta</button></li>)",
       {{"boss_id", "G2"}, {"job_encrypt_id", ""}, {"name", "李四"}, {"active", "本周活跃"},
        {"base_info", "3万"}, {"salary", "面议"}, {"advantage", "带过团队"}, {"tags", {"Java"}},
        {"expect", "北京"}, {"work_exps", ""}, {"edu_exps", ""}, {"greeted", false}, {"getcontact", true}}},
      {R"(<li class="card-item"><span class="name">王五</span><div class="base-info"><span>应届</span></div>
          <span>继续沟通</span></li>)",
       {{"boss_id", ""}, {"job_encrypt_id", ""}, {"name", "王五"}, {"active", ""}, {"base_info", "应届"},
        {"salary", ""}, {"advantage", ""}, {"tags", Json::array()}, {"expect", ""}, {"work_exps", ""},
        {"edu_exps", ""}, {"greeted", true}, {"getcontact", false}}},
      {R"(<li class="card-item"><div data-geekid="G4"><span class="name">  </span></div><button class="btn-greet"></button></li>)",
       nullptr},
  };
  Json html = Json::array();
  Json want = Json::array();
  // The HTML of a dropped card still goes onto the page; only its expectation is left out.
  // Comparing the arrays whole also checks order and number.
  for (const auto& c : cases) {
    html.push_back(c.html);
    if (!c.want.is_null()) want.push_back(c.want);
  }
  open_feed({{"cards", html}});
  show_feed();
  Json got = Json::array();
  for (const auto& card : rec::scan_recommend_cards(*page)) got.push_back(card.to_json());
  EXPECT_EQ(got, want);
}

TEST_F(RecommendFeedTest, FeedOfAJobAndWaitingForItsCards) {
  // Blank id: nothing is loaded.
  open_feed({{"cards", Json::array()}});
  // A blank id is refused before any navigation, which the request count of 0 confirms.
  EXPECT_FALSE(rec::goto_recommend_job(*page, "  ", "t", opts));
  EXPECT_EQ(site.count("GET", "/web/chat/recommend"), 0u);

  // The frame is pointed at the job; cards arriving late (during the first
  // pause, shown by the test) are waited for.
  open_feed({{"cards", {"<li class=\"card-item\"><span class=\"name\">甲</span></li>"}}, {"delay_ms", -1}});
  // The id is trimmed before use. The test stops here on failure, since the checks below need the
  // frame to be on this job.
  ASSERT_TRUE(rec::goto_recommend_job(*page, " JOB-7 ", "t", opts));
  EXPECT_EQ(rec::current_scan_jobid(*page), "JOB-7");
  // The frame was first loaded with jobid=null, so the last request is the one that counts.
  // Checking the server side as well shows that the id really went out in the address.
  EXPECT_EQ(site.requests("GET", "/web/frame/recommend/").back().query_param("jobid"), "JOB-7");
  // Drops the pauses made while opening the job, so the next comparison sees only those of the
  // wait.
  sleeps.clear();
  on_pause = [this] {
    auto frame = page->frame_by_url([](const std::string& u) { return u.find("frame/recommend") != std::string::npos; });
    ASSERT_TRUE(frame);
    frame->evaluate("() => { window.showCards(); }", Json::array(), limit());
  };
  // One pause is the exact count: the first look finds no card, the hook shows one during the
  // pause, and the second look returns 1.
  EXPECT_EQ(rec::wait_recommend_feed(*page, std::nullopt, opts), 1);
  EXPECT_EQ(sleeps, std::vector<milliseconds>{milliseconds(1000)});

  // A feed that stays empty answers 0 after twenty 1 s pauses.
  open_feed({{"cards", Json::array()}});
  show_feed();
  EXPECT_EQ(rec::current_scan_jobid(*page), std::nullopt);  // frame says jobid=null
  // Set after the page has loaded, so the twenty pauses are only recorded and the test does not
  // wait for a page that will not change.
  real_waits = false;
  sleeps.clear();
  EXPECT_EQ(rec::wait_recommend_feed(*page, std::nullopt, opts), 0);
  EXPECT_EQ(sleeps, std::vector<milliseconds>(20, milliseconds(1000)));

  // Without a frame the page's own address names the job.
  open_feed({{"cards", Json::array()}}, false);
  show_feed();
  // Here the fixture is served as the page itself, so the J1 from show_feed is the job that is
  // found.
  EXPECT_EQ(rec::current_scan_jobid(*page), "J1");
}

TEST_F(RecommendFeedTest, RiskPageOnTheFeedRaises) {
  // The warning stands in the outer page and not in the feed frame, so looking at the frame alone
  // would miss it.
  open_feed({{"cards", Json::array()}}, true, "操作过于频繁，请稍后再试");
  EXPECT_THROW(rec::goto_recommend_job(*page, "J1", "t", opts), browser::BossRiskTriggered);
}

TEST_F(RecommendFeedTest, ScrollingStopRules) {
  auto greet_cards = [](int n) {
    Json a = Json::array();
    for (int i = 0; i < n; ++i)
      a.push_back("<li class=\"card-item\"><span class=\"name\">c" + std::to_string(i) +
                  "</span><button class=\"btn-greet\">打招呼</button></li>");
    return a;
  };
  // The first value of a result is the number of scrolls. "Grows until enough" goes 4, 7, 10 and
  // stops after two, since 10 reaches the target of 9. "Grows, then stops" reaches 6 on the first
  // scroll, and two more without growth end it at 3 with the last flag set. "Scroll budget spent"
  // goes 4, 5, 6, 7 and ends on its limit of 3 with the flag unset, as the feed was still growing.
  struct Case {
    const char* what;
    Json setup;
    int target_new, max_scrolls;
    rec::ScrollResult want;
  } cases[] = {
      {"enough new cards already", {{"cards", greet_cards(4)}}, 3, 8, {0, 4, 4, false}},
      {"a feed that never grows", {{"cards", greet_cards(4)}}, 10, 8, {3, 4, 4, true}},
      {"grows until enough", {{"cards", greet_cards(4)}, {"grow", 3}}, 9, 8, {2, 10, 10, false}},
      {"grows, then stops", {{"cards", greet_cards(4)}, {"grow", 2}, {"grow_times", 1}}, 10, 8, {3, 6, 6, true}},
      {"scroll budget spent", {{"cards", greet_cards(4)}, {"grow", 1}}, 50, 3, {3, 7, 7, false}},
  };
  for (const auto& c : cases) {
    open_feed(c.setup);
    show_feed();
    // Scrolling starts only once cards are shown; otherwise the counts would start from an empty
    // feed.
    ASSERT_GT(rec::wait_recommend_feed(*page, 5.0, opts), 0) << c.what;
    auto got = rec::scroll_recommend_to_accumulate(*page, c.target_new, c.max_scrolls, 2, opts);
    EXPECT_EQ(got.to_json(), c.want.to_json()) << c.what;
  }
}

TEST_F(RecommendFeedTest, GreetStatusTable) {
  // E's id contains a double quote, so a selector that pasted the id in unescaped would break. Its
  // button is marked so that a click does not change the card, which leads to verify_failed.
  const std::string cards[] = {
      R"(<li class="card-item"><div data-geekid="A"><span class="name">阿甲</span></div><button class="btn-greet">打招呼</button></li>)",
      R"(<li class="card-item"><div data-geekid="B"><span class="name">阿乙</span></div><span>继续沟通</span></li>)",
      R"(<li class="card-item"><div data-geekid="C"><span class="name">阿丙</span></div><button class="btn-getcontact">联系Ta</button></li>)",
      R"(<li class="card-item"><div data-geekid="D"><span class="name">阿丁</span></div></li>)",
      R"(<li class="card-item"><div data-geek="E&quot;x"><span class="name">阿戊</span></div><button class="btn-greet" data-onclick="none">打招呼</button></li>)",
  };
  // Confirmation text alone is not success: E reports it and still ends with ok false. A card
  // already greeted counts as ok although nothing is sent. Where the card is found, its own name
  // is returned; the caller's name "给定" appears only for Z, which is not on the page.
  struct Case {
    std::string id;
    bool notice;
    Json want;
  } cases[] = {
      {"A", true, {{"ok", true}, {"status", "sent"}, {"boss_id", "A"}, {"name", "阿甲"}, {"sent_confirm", "已向牛人发送招呼"}}},
      {"B", false, {{"ok", true}, {"status", "already_greeted"}, {"boss_id", "B"}, {"name", "阿乙"}}},
      {"C", false, {{"ok", false}, {"status", "skipped_getcontact"}, {"boss_id", "C"}, {"name", "阿丙"},
                    {"msg", "热搜牛人(联系Ta 耗畅聊卡)，本模块跳过"}}},
      {"D", false, {{"ok", false}, {"status", "no_button"}, {"boss_id", "D"}, {"name", "阿丁"}}},
      {"E\"x", false, {{"ok", false}, {"status", "verify_failed"}, {"boss_id", "E\"x"}, {"name", "阿戊"},
                       {"sent_confirm", "已向牛人发送招呼"}}},
      {"Z", false, {{"ok", false}, {"status", "not_found"}, {"boss_id", "Z"}, {"name", "给定"}}},
      // Appears only after scrolling to the bottom.
      {"L", false, {{"ok", true}, {"status", "sent"}, {"boss_id", "L"}, {"name", "阿懒"}, {"sent_confirm", "已向牛人发送招呼"}}},
  };
  Json filler = Json::array();
  for (const auto& c : cards) filler.push_back(c);
  // The filler cards have no ids, so they can't be mistaken for a person being looked up.
  for (int i = 0; i < 4; ++i)
    filler.push_back("<li class=\"card-item\"><span class=\"name\">填充" + std::to_string(i) + "</span></li>");
  // The feed is opened anew for each person, so a greeting sent in one row can't show up as
  // already greeted in the next.
  for (const auto& c : cases) {
    open_feed({{"cards", filler},
               {"notice", c.notice},
               {"lazy", R"(<li class="card-item"><div data-geekid="L"><span class="name">阿懒</span></div><button class="btn-greet">打招呼</button></li>)"}});
    show_feed();
    ASSERT_GT(rec::wait_recommend_feed(*page, 5.0, opts), 0);
    auto got = rec::greet_candidate(*page, c.id, std::string("给定"), 3.0, opts);
    EXPECT_EQ(got.to_json(), c.want) << c.id;
    if (c.notice) {
      auto frame = page->frame_by_url([](const std::string& u) { return u.find("frame/recommend") != std::string::npos; });
      ASSERT_TRUE(frame);
      // The notice must have been muted and closed; left open, it would still lie over the feed
      // for the next greeting.
      EXPECT_EQ(frame->evaluate("() => [!!window.noticeMuted, document.querySelectorAll('.dialog-chat-greeting').length]"),
                Json::array({true, 0}));
    }
  }
}

TEST_F(RecommendFeedTest, ListenerIsDetachedOnEveryExit) {
  // The answer repeats the id from the request, so each fetch leaves its own key in a sink that is
  // still listening.
  site.on("GET", "/wapi/zpjob/rec/geek/list", [](const RecordedRequest& r) {
    std::string id = r.query_param("id");
    return FakeAnswer::json({{"zpData", {{"encryptJobId", "EJ"}, {"geekList", {{{"encryptGeekId", id}, {"age", 30}}}}}}});
  });
  // Makes the feed frame fetch the candidate list after the block under test has ended. A listener
  // left behind would then put the new id into the sink.
  auto fetch_in_frame = [this](const std::string& id) {
    // Waits until the response reached the page's listeners.
    std::atomic<bool> seen{false};
    auto sub = page->on_response([&](const cdp::Response& r) {
      if (r.url().find("id=" + id) != std::string::npos) seen = true;
    });
    // The feed frame may attach a moment after the navigation returns.
    auto frame = page->frame_by_url([](const std::string& u) { return u.find("frame/recommend") != std::string::npos; });
    wait_until([&] {
      frame = page->frame_by_url([](const std::string& u) { return u.find("frame/recommend") != std::string::npos; });
      return frame.has_value();
    });
    ASSERT_TRUE(frame);
    // The script returns at once without waiting for the fetch, so the wait below is what shows
    // that the response arrived.
    frame->evaluate("(u) => { fetch(u).then(r => r.text()); return true; }",
                    Json::array({"/wapi/zpjob/rec/geek/list?id=" + id}), limit());
    ASSERT_TRUE(wait_until([&] { return seen.load(); }));
  };
  rec::OwnerFeedEnv fake_env;
  // Owner 9 has no account and any other owner has account 50, which gives the test both the
  // working and the refused path.
  fake_env.server_account_id = [](int64_t owner) -> std::optional<int64_t> {
    return owner == 9 ? std::nullopt : std::optional<int64_t>(50);
  };
  // Hands over the fixture's page and runs the work directly, so an exception from the work passes
  // straight through to the caller.
  fake_env.with_account_page = [this](int64_t, int64_t, const std::function<void(const cdp::Page&)>& work) {
    work(*page);
  };

  struct Case {
    const char* what;
    std::string page_text;
    bool body_throws;
    std::string want_error;  // empty: a normal exit
  } cases[] = {
      {"normal exit", "", false, ""},
      {"the caller's work raises", "", true, "caller failed"},
      {"risk page on the feed", "账号异常", false, "推荐页风控"},
  };
  for (const auto& c : cases) {
    // The feed fetches its own list while loading, with the id of the card it shows. That response
    // is where the age checked below comes from.
    open_feed({{"cards", {"<li class=\"card-item\"><div data-geekid=\"first\"><span class=\"name\">甲</span></div></li>"}},
               {"list_url", "/wapi/zpjob/rec/geek/list?id=first"}},
              true, c.page_text);
    auto sink = rec::make_geek_list_sink();
    rec::OwnerFeedOptions o{.settle_sec = 0.5, .geek_sink = sink, .feed = opts, .env = &fake_env};
    bool body_ran = false;
    std::string error;
    try {
      rec::with_recommend_page_for_owner(1, "J1", [&](const cdp::Page& p) {
        body_ran = true;
        auto cards = rec::merge_geek_fields(rec::scan_recommend_cards(p), *sink);
        // 30 is found only in the list response, so this shows that the listener was attached
        // before the feed loaded and that its data reached the sink in time.
        EXPECT_EQ(cards.at(0).to_json()["geek_age"], 30) << c.what;
        // Leaves the block through an exception, so detaching has to work during unwinding too.
        if (c.body_throws) throw std::runtime_error("caller failed");
      }, o);
    } catch (const std::exception& e) {
      error = e.what();
    }
    if (c.want_error.empty())
      EXPECT_EQ(error, "") << c.what;
    else
      EXPECT_NE(error.find(c.want_error), std::string::npos) << c.what << ": " << error;
    // With a risk page the error comes before the caller's work starts, so the work must not have
    // run.
    EXPECT_EQ(body_ran, c.want_error != "推荐页风控") << c.what;
    // The pointer difference is the row index, which gives the ids after-0, after-1 and after-2.
    fetch_in_frame(std::string("after-") + std::to_string(&c - cases));
    // A listener that was still attached could be writing at this moment, so the map is read under
    // the sink's lock.
    std::lock_guard g(sink->mu);
    // rfind with position 0 tests for a prefix. Ids from before the exit, such as "first", may be
    // there; an id fetched afterwards means the listener is still attached.
    for (const auto& [id, f] : sink->by_id) EXPECT_EQ(id.rfind("after-", 0), std::string::npos) << c.what;
  }

  // No cloud account: the block raises, the one-shot scan answers ok false.
  EXPECT_THROW(
      {
        try {
          // The inner try checks the exact message and throws again, because EXPECT_THROW by
          // itself checks just the type.
          rec::with_recommend_page_for_owner(9, "J1", [](const cdp::Page&) {}, {.env = &fake_env});
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "owner=9 无 cloud BossAccount(server_account_id)");
          throw;
        }
      },
      std::runtime_error);
  // The same condition comes back here as a result with ok false and an empty card list, so
  // callers of the one-shot scan must look at ok instead of catching an exception.
  EXPECT_EQ(rec::scan_recommend_for_owner(9, std::nullopt, {.env = &fake_env}),
            Json({{"ok", false}, {"owner_user_id", 9}, {"count", 0}, {"cards", Json::array()},
                  {"msg", "owner=9 无 cloud BossAccount(server_account_id)，Phase 0 仅支持 cloud 多账号模式"}}));
}

TEST_F(RecommendFeedTest, OneShotScanOfAJobsFeed) {
  // The list endpoint answers with nobody, so the card below comes from the page alone.
  site.on("GET", "/wapi/zpjob/rec/geek/list", FakeAnswer::json({{"zpData", {{"geekList", Json::array()}}}}));
  open_feed({{"cards", {"<li class=\"card-item\"><div data-geekid=\"G\"><span class=\"name\">甲</span></div></li>"}}});
  rec::OwnerFeedEnv fake_env;
  fake_env.server_account_id = [](int64_t) { return std::optional<int64_t>(50); };
  fake_env.with_account_page = [this](int64_t, int64_t, const std::function<void(const cdp::Page&)>& work) {
    work(*page);
  };
  // The page is not shown beforehand: the scan opens the job's feed itself, waits for the card and
  // returns the job id it was given next to the result.
  Json got = rec::scan_recommend_for_owner(3, std::string("JOB-9"),
                                           {.settle_sec = 0.5, .feed = opts, .env = &fake_env});
  EXPECT_EQ(got["ok"], true);
  EXPECT_EQ(got["owner_user_id"], 3);
  EXPECT_EQ(got["jobid"], "JOB-9");
  EXPECT_EQ(got["count"], 1);
  EXPECT_EQ(got["cards"][0]["boss_id"], "G");
}

}  // namespace
}  // namespace korvana::testing
