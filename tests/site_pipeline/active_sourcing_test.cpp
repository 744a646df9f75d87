// Proactive sourcing on a fixture of the recommendation feed in headless
// chromium, with a real database, the fake LLM provider and scripted
// decision functions. The feed pauses last until the feed shows; greeting
// pauses are skipped.
#include "src/site_pipeline/active_sourcing.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "src/browser/cdp/page/browser.hpp"
#include "src/domains/hr/repository/automation.hpp"
#include "src/domains/hr/repository/candidates.hpp"
#include "src/domains/hr/repository/interactions.hpp"
#include "src/domains/hr/tables/core_tables.hpp"
#include "src/site_pipeline/sourcing_runs.hpp"
#include "tests/browser/browser_fixture.hpp"
#include "tests/domains/pipeline/llm_task_fixture.hpp"
#include "tests/support/chromium_harness.hpp"
#include "tests/support/fake_http_server.hpp"
#include "tests/support/wait.hpp"

namespace korvana::site_pipeline {
namespace {

namespace cdp = browser::cdp;
namespace rec = browser::recommend;
namespace repo = domains::hr::repo;
namespace hr = domains::hr;
using std::chrono::milliseconds;
using testing::FakeAnswer;

// The deadline of the test's own browser calls: a guard against a hung
// chromium, which a loaded machine does not outrun.
core::Deadline limit() { return core::Deadline::after(std::chrono::minutes(1)); }

// One card that can be greeted. The id reaches the database with a prefix, so card `B` becomes
// `geek:B`. Both arguments go into the markup unescaped and must not contain HTML characters.
std::string greet_card(const std::string& id, const std::string& name) {
  return "<li class=\"card-item\"><div data-geekid=\"" + id + "\"><span class=\"name\">" + name +
         "</span></div><div class=\"base-info\"><span>28岁</span></div>"
         "<button class=\"btn-greet\">打招呼</button></li>";
}

// Joins the sourcing code to a fake site and a real page. `site_` serves the feed, `page_` shows
// it, and `env_` hands the code callbacks that read or write the fixture's own fields. A test
// therefore steers a run by changing those fields and afterwards reads what the run left in
// `page_stays_` and `spacing_`. The callbacks capture `this`, so they must not be used after the
// fixture is gone.
class SourcingFeedTest : public testing::LlmTaskTest {
 protected:
  void SetUp() override {
    LlmTaskTest::SetUp();
    // The feed's address is built from this origin, which sends the page to the fake server.
    env().set("BOSS_WEB_ORIGIN", site_.base_url());
    env().set("ACTIVE_SOURCING_FEED_WAIT", "5");
    // One scroll is enough for most tests; the test of an exhausted feed raises it.
    env().set("ACTIVE_SOURCING_SCAN_MAX_SCROLLS", "1");
    page_.emplace(testing::shared_browser().new_page("about:blank", limit()));
    page_->set_default_timeout(testing::kPageGuard);

    feed_opts_.pacer = &pacer_;
    // The code's pauses stand for the feed showing: each lasts until every
    // feed frame holds the document its address names, loaded and rendered.
    feed_opts_.sleep = [this](milliseconds, const core::CancelToken&) {
      // The requested length is ignored: the pause ends as soon as the feed is there, so slow
      // machines wait longer and fast ones do not wait for nothing.
      testing::wait_until([this] { return feed_shown(); });
    };
    feed_opts_.scroll_pause_min_ms = 30;
    feed_opts_.scroll_pause_max_ms = 40;
    owner_env_.server_account_id = [](int64_t) { return std::optional<int64_t>(50); };
    // Stands in for opening the owner's account page. The work runs inside this call, so one call
    // is one page stay, and the counter tells how often the code went to the feed.
    owner_env_.with_account_page = [this](int64_t, int64_t,
                                          const std::function<void(const cdp::Page&)>& work) {
      // Each stay gets a fresh page, as a kept-alive account page would
      // show the feed anew.
      if (page_stays_++ > 0) {
        // The first stay uses the page from `SetUp`; later ones close it and open another, so that
        // no scroll position or clicked button carries over.
        page_->close(limit());
        page_.emplace(testing::shared_browser().new_page("about:blank", limit()));
        page_->set_default_timeout(testing::kPageGuard);
      }
      work(*page_);
    };
    // Only the address of `owner_env_` is stored here, so that member has to outlive `env_`; the
    // order of the declarations below sees to it.
    env_.feed = rec::OwnerFeedOptions{.settle_sec = 0.3, .feed = feed_opts_, .env = &owner_env_};
    // Pauses between greetings are recorded instead of waited for, which lets a test count them.
    env_.sleep = [this](milliseconds d) { spacing_.push_back(d); };
    // The flag is read on each call, so a test can switch greeting off and on in the middle of a
    // page stay.
    env_.greeting_enabled = [this](std::string_view, int64_t) { return greeting_on_; };
    env_.rpa_paused = [] { return false; };
  }
  void TearDown() override {
    try {
      // The browser is shared by the tests, so a page left open would stay in it. A failed close
      // is swallowed because it says nothing about the sourcing code.
      if (page_ && !page_->is_closed()) page_->close(limit());
    } catch (const std::exception&) {
      // The page may already be gone with its socket.
    }
    LlmTaskTest::TearDown();
  }

  bool feed_shown() const {
    // A new iframe first holds an empty document that may already report `complete`, so the script
    // also compares the frame's address with its `src` and asks for the `feedReady` flag. A page
    // without frames is judged by its own window, and a frame that cannot be read counts as not
    // shown.
    static const std::string script = R"JS(() => {
  const shown = (w) => w.document.readyState === 'complete' && w.feedReady === true;
  if (document.readyState !== 'complete') return false;
  const frames = Array.from(document.querySelectorAll('iframe'));
  if (frames.length === 0) return shown(window);
  return frames.every((f) => {
    try { return f.contentWindow.location.href === f.src && shown(f.contentWindow); }
    catch (e) { return false; }
  });
})JS";
    try {
      return page_->evaluate(script, Json::array(), limit()) == true;
    } catch (const std::exception&) {
      return false;  // the page is between documents: look again
    }
  }

  // Serves the recommendation page whose feed frame shows `cards` (and
  // `grow` more greetable cards once scrolled to the bottom).
  void serve_feed(const std::vector<std::string>& cards, int grow = 0) {
    std::ifstream in(std::filesystem::path(KORVANA_SOURCE_ROOT) /
                     "tests/browser/fixtures/recommend_frame.html");
    std::stringstream ss;
    ss << in.rdbuf();
    std::string frame = ss.str();
    Json setup = {{"cards", cards}};
    if (grow > 0) {
      // The feed grows a single time by this many cards: 5 cards with `grow` 12 end at 17.
      setup["grow"] = grow;
      setup["grow_times"] = 1;
    }
    // The 9 is the length of the marker. If the file is missing or has no marker, `find` returns
    // `npos` and `replace` throws, so the test fails here and not later on an empty feed.
    frame.replace(frame.find("/*SETUP*/"), 9, "window.SETUP = " + dump_http(setup) + ";");
    site_.on("GET", "/web/frame/recommend/",
             FakeAnswer::text(frame, 200, "text/html; charset=utf-8"));
    site_.on("GET", "/web/chat/recommend",
             FakeAnswer::text("<!doctype html><html><head><meta charset=\"utf-8\"></head><body>"
                              "<iframe src=\"/web/frame/recommend/?jobid=null&status=0\" "
                              "style=\"width:900px;height:600px\"></iframe></body></html>",
                              200, "text/html; charset=utf-8"));
  }

  // Builds a scripted judge that keeps exactly the given ids. The set is copied into the function,
  // but `asked` is only a pointer and must outlive every run that uses the judge. Ids are logged
  // before the verdict, so dropped cards appear there too, in the order of judging.
  static DecisionFn keep_ids(std::set<std::string> ids, std::vector<std::string>* asked = nullptr) {
    return [ids, asked](const RecommendCard& c, const std::string&, const std::string&,
                        const core::CancelToken&) {
      if (asked) asked->push_back(c.boss_id);
      bool keep = ids.count(c.boss_id) > 0;
      return MatchVerdict{keep, keep ? "门店经验对口" : "方向不符"};
    };
  }

  // The `J1` stored here is the same page job id that the tests pass to the runs.
  int64_t job(const std::string& title = "店长") {
    return seed(hr::jobs_table(), {{"title", title}, {"boss_part_time_job_id", "J1"}});
  }

  testing::FakeHttpServer site_;
  std::optional<cdp::Page> page_;
  // Its sleep function does nothing, so paced page actions do not wait. It stands before
  // `feed_opts_`, which keeps a pointer to it.
  browser::Pacer pacer_{7, [](milliseconds, const core::CancelToken&) {}};
  rec::FeedOptions feed_opts_;
  rec::OwnerFeedEnv owner_env_;
  SourcingEnv env_;
  bool greeting_on_ = true;
  // Zero after a run means that the feed was never opened.
  int page_stays_ = 0;
  std::vector<milliseconds> spacing_;
};

TEST_F(SourcingFeedTest, FirstTickJudgesInsideTheWindowAndGreetsTheFirstKeep) {
  serve_feed({greet_card("A", "甲"), greet_card("B", "乙"), greet_card("C", "丙")});
  const int64_t job_id = job();
  std::vector<std::string> asked;
  // The send limit is 1 and only B is kept. A is judged and dropped, B is judged and greeted in
  // the same page stay, and C is judged once the limit has been reached.
  Json r = tick_recommend_sourcing_greet_live(7, job_id, "店长", "J1", 1, keep_ids({"B"}, &asked),
                                              "default", env_);
  EXPECT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["status"], "complete");
  EXPECT_EQ(r["sent"], 1);
  EXPECT_EQ(r["scanned"], 3);
  EXPECT_EQ(r["judged"], 3);  // A and B in the window, C after it
  EXPECT_EQ(r["tick_send_cap_hit"], true);
  EXPECT_EQ(r["live_scan"], true);
  ASSERT_EQ(r["windows"].size(), 1u);
  EXPECT_EQ(r["windows"][0]["status"], "sent");
  EXPECT_EQ(r["windows"][0]["inlock_judged"], true);
  EXPECT_EQ(r["windows"][0]["name"], "乙");
  EXPECT_EQ(asked, (std::vector<std::string>{"A", "B", "C"}));

  // A sent greeting leaves its mark in several places: the interaction's status and time, the
  // action log that the quota counts, and the candidate row with its owner.
  auto interaction = *repo::get_interaction("geek:B");
  EXPECT_EQ(interaction["status"], "greeted");
  EXPECT_FALSE(interaction["greeted_at"].is_null());
  EXPECT_EQ(interaction["boss_job_title"], "店长");
  EXPECT_TRUE(repo::has_action("geek:B", "active_greeting"));
  auto cand = *repo::get_candidate("geek:B");
  EXPECT_EQ(cand["source"], "recommend");
  EXPECT_EQ(cand["owner_user_id"], 7);
  // A dropped card keeps only its verdict, in a bare interaction row.
  EXPECT_FALSE(repo::get_candidate("geek:A"));
  EXPECT_TRUE(repo::get_sourcing_verdict("geek:A"));
  EXPECT_EQ(repo::quota_ok("active_greeting").used, 1);

  // The next tick greets the stored keep without judging again.
  serve_feed({greet_card("B", "乙"), greet_card("D", "丁")});
  // The fingerprint is made from the same job id and title that the tick below receives, so the
  // stored verdict fits that tick's job.
  write_verdict("geek:D", true, "对口", job_id,
                verdict_fingerprint(build_job_context(job_id, "店长", "default"), nullptr),
                "default");
  asked.clear();
  // This judge would drop everyone, so a greeting can only come from a stored verdict. B is on the
  // feed as well but was greeted by the first tick, which leaves D.
  r = tick_recommend_sourcing_greet_live(7, job_id, "店长", "J1", 1, keep_ids({}, &asked),
                                         "default", env_);
  EXPECT_EQ(r["sent"], 1);
  EXPECT_EQ(r["windows"][0]["name"], "丁");
  EXPECT_EQ(r["windows"][0]["inlock_judged"], false);
  EXPECT_TRUE(asked.empty());
}

TEST_F(SourcingFeedTest, TickEndingsQuotaEmptyPoolAndMissingJob) {
  serve_feed({greet_card("A", "甲"), greet_card("B", "乙")});
  const int64_t job_id = job();

  // A page job id of one blank counts as missing. The tick fails before any page stay, which the
  // zero counter below confirms.
  Json r = tick_recommend_sourcing_greet_live(7, job_id, "店长", " ", 2, keep_ids({"A"}), "default",
                                              env_);
  EXPECT_EQ(r["status"], "failed");
  EXPECT_EQ(r["msg"], "岗位缺 boss_part_time_job_id");
  EXPECT_EQ(page_stays_, 0);

  // Nothing kept: judged but nothing sent.
  r = tick_recommend_sourcing_greet_live(7, job_id, "店长", "J1", 1, keep_ids({}), "default", env_);
  // An empty pool is not an error: `ok` stays true, while status and reason tell that nobody was
  // greeted. The 2 in the reason counts A and B.
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["status"], "degraded");
  EXPECT_EQ(r["degrade_reason"], "keep池空/未命中在场，本轮只判不发(judged=2)，下轮现发");

  // The daily quota used up mid-tick stops it.
  env().set("DAILY_ACTIVE_GREETING_LIMIT", "0");
  // The limit is taken from the loaded configuration, so a changed variable needs a reload.
  config::reload_for_tests();
  // The tick above stored a drop for A. Without clearing it, A would not be judged again, and the
  // tick would never get as far as the quota.
  repo::update_interaction("geek:A", {{"sourcing_verdict_json", nullptr}});
  r = tick_recommend_sourcing_greet_live(7, job_id, "店长", "J1", 2, keep_ids({"A"}), "default",
                                         env_);
  EXPECT_EQ(r["quota_exhausted"], true);
  EXPECT_EQ(r["status"], "degraded");
  // `rfind` with position 0 is a test for a prefix; the rest of the text is left open. With a
  // limit of 0 the very first greeting is refused.
  EXPECT_EQ(json_str(r, "degrade_reason").rfind("日限额打满，本轮已发 0 人后停止外联", 0), 0u);
  // Two greetings were allowed, yet the tick ends after one window, because the remaining cards
  // would meet the same quota.
  EXPECT_EQ(r["windows"].size(), 1u);
  EXPECT_FALSE(repo::has_action("geek:A", "active_greeting"));
}

TEST_F(SourcingFeedTest, ClickFailuresInARowEndTheTick) {
  std::vector<std::string> cards;
  // Unlike those of `greet_card`, these buttons carry `data-onclick="none"`, and each greeting
  // ends as `verify_failed`.
  for (const char* id : {"F1", "F2", "F3", "F4"})
    cards.push_back(
        std::string("<li class=\"card-item\"><div data-geekid=\"") + id +
        "\"><span class=\"name\">" + id +
        "</span></div><button class=\"btn-greet\" data-onclick=\"none\">打招呼</button></li>");
  serve_feed(cards);
  Json r = tick_recommend_sourcing_greet_live(7, job(), "店长", "J1", 3,
                                              keep_ids({"F1", "F2", "F3", "F4"}), "default", env_);
  EXPECT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["sent"], 0);
  // The flag is set although `sent` is 0, so it must not be read as proof that greetings went out.
  EXPECT_EQ(r["tick_send_cap_hit"], true);
  EXPECT_EQ(r["windows"].size(), 1u);
  EXPECT_EQ(r["status"], "degraded");
  EXPECT_EQ(
      json_str(r, "degrade_reason").rfind("命中在场 keep 但发送未成功(状态:verify_failed)", 0), 0u);
  // Two pauses mean three attempts, so F4 is left alone although the judge keeps it.
  EXPECT_EQ(spacing_.size(), 2u);  // a pause after each failed greeting but the last
  EXPECT_FALSE(repo::has_action("geek:F1", "active_greeting"));
}

TEST_F(SourcingFeedTest, GreetingRefusals) {
  serve_feed({greet_card("A", "甲")});
  // Calls the single greeting directly within one page stay, without a tick around it, so that
  // each refusal can be seen by its own status.
  rec::with_recommend_page_for_owner(
      7, "J1",
      [&](const cdp::Page& page) {
        // `arrange` runs just before its case, and what it changes stays in force for the cases
        // after it. The order of the table therefore matters.
        struct Case {
          std::function<void()> arrange;
          RecommendCard card;
          std::string status;
          bool ok;
        };
        RecommendCard a;
        a.boss_id = "A";
        a.name = "甲";
        RecommendCard no_id;
        no_id.name = "无 id";
        // The engaged card shares no id with the stored chat candidate `chat-1`; only the name 李雷
        // connects them. That candidate is already in screening, so the card is refused.
        RecommendCard engaged;
        engaged.boss_id = "E";
        engaged.name = "李雷";
        RecommendCard done;
        done.boss_id = "G";
        done.name = "已招呼";
        seed(hr::candidates_table(), {{"data_id", "chat-1"}, {"name", "李雷"}});
        repo::update_interaction("chat-1", {{"status", "screening"}});
        // A recorded greeting time is enough to count as greeted. This is the one refusal in the
        // table with `ok` true, since the wanted state already exists.
        repo::update_interaction("geek:G", {{"greeted_at", "2026-12-13 02:00:00.000000"}});
        const std::vector<Case> cases = {
            {[] {}, no_id, "no_id", false},
            {[this] { greeting_on_ = false; }, a, "greeting_disabled", false},
            {[this] { greeting_on_ = true; }, done, "already_greeted", true},
            {[] {}, engaged, "already_in_pipeline", false},
            {[this] {
               env().set("DAILY_ACTIVE_GREETING_LIMIT", "0");
               config::reload_for_tests();
             },
             a, "quota_exceeded", false},
            {[this] {
               // Lifts the quota again, so that the dry run is the only reason left to refuse A.
               env().set("DAILY_ACTIVE_GREETING_LIMIT", "20");
               env().set("DRY_RUN", "true");
               config::reload_for_tests();
             },
             a, "dry_run_skipped", false},
        };
        for (const auto& c : cases) {
          c.arrange();
          Json r = greet_recommend_candidate(page, c.card, 7, "default", env_);
          EXPECT_EQ(r["status"], c.status) << r.dump();
          EXPECT_EQ(r["ok"], c.ok) << c.status;
        }
      },
      env_.feed);
  EXPECT_FALSE(repo::has_action("geek:A", "active_greeting"));

  // The switch itself: the environment key and the owner's row.
  env().set("AGENT_ACTIVE_GREETING_ENABLED", "true");
  // Both switches are needed: the variable alone is not enough, the owner's row completes it, and
  // turning the variable off wins over the row.
  EXPECT_FALSE(active_greeting_enabled("default", 7));
  repo::upsert_auto_process_setting_sync(7, "__active_greeting__", true, std::nullopt);
  EXPECT_TRUE(active_greeting_enabled("default", 7));
  env().set("AGENT_ACTIVE_GREETING_ENABLED", "false");
  EXPECT_FALSE(active_greeting_enabled("default", 7));
}

TEST_F(SourcingFeedTest, LegacyTickStopsAtTheQuotaWithTheRemainingCount) {
  std::vector<std::string> cards;
  for (int i = 1; i <= 5; ++i)
    cards.push_back(greet_card("K" + std::to_string(i), "候选" + std::to_string(i)));
  // The 12 cards that appear after the scroll are not in the judge's set. They count as new faces,
  // but only K1 to K5 are kept.
  serve_feed(cards, 12);
  env().set("ACTIVE_SOURCING_SCAN_MULTIPLIER", "1");
  // With the live scan off, the same entry point takes the older path, which scans first and
  // greets afterwards. The missing `live_scan` key below shows which path ran.
  env().set("ACTIVE_SOURCING_LIVE_SCAN", "off");
  env().set("DAILY_ACTIVE_GREETING_LIMIT", "1");
  config::reload_for_tests();
  const int64_t job_id = job();
  Json r = tick_recommend_sourcing_greet(7, job_id, "店长", "J1", 5,
                                         keep_ids({"K1", "K2", "K3", "K4", "K5"}), "default", env_);
  EXPECT_EQ(r["ok"], true) << r.dump();
  EXPECT_FALSE(r.contains("live_scan"));
  EXPECT_GE(json_int(r, "scan_new"), 12);  // enough new faces: not degraded
  EXPECT_EQ(r["kept"], 5);
  EXPECT_EQ(r["upsert"]["upserted"], 5);
  // With a limit of 1, K1 is sent, K2 is refused by the quota, and K3 to K5 are not tried, which
  // gives two results for five kept cards.
  ASSERT_EQ(r["results"].size(), 2u);
  EXPECT_EQ(r["results"][0]["status"], "sent");
  EXPECT_EQ(r["results"][0]["match_reason"], "门店经验对口");
  EXPECT_EQ(r["results"][1]["status"], "quota_exceeded");
  EXPECT_EQ(r["status"], "partial");
  EXPECT_EQ(r["quota_exhausted"], true);
  // The 4 is the five kept cards less the one sent, so the refused K2 is among them.
  EXPECT_EQ(r["degrade_reason"], "日限额打满，剩余 4 人本轮未外联");
  EXPECT_EQ(page_stays_, 3);  // one scan, one stay per greeting
}

TEST_F(SourcingFeedTest, ExhaustedFeedAndUnknownPageJobDegrade) {
  serve_feed({greet_card("A", "甲")});
  // Leaves the scan room to scroll on and notice that the feed has ended, instead of stopping at
  // the single scroll set in `SetUp`.
  env().set("ACTIVE_SOURCING_SCAN_MAX_SCROLLS", "4");
  const int64_t job_id = job();
  // The legacy tick on a feed that cannot grow: degraded, the greeting still goes out.
  Json r = tick_recommend_sourcing_greet_legacy(7, job_id, "店长", "J1", 1, keep_ids({"A"}), env_);
  EXPECT_EQ(r["status"], "degraded") << r.dump();
  // The number of new faces is left open between the two checks; only the start of the reason and
  // the target of 12 are fixed.
  EXPECT_EQ(json_str(r, "degrade_reason").rfind("feed 已到底，本轮新人不足(new=", 0), 0u);
  EXPECT_NE(json_str(r, "degrade_reason").find("/target=12)"), std::string::npos);
  EXPECT_EQ(r["sent"], 1);

  // A dry run on the feed without a chosen job still plans, flagged degraded.
  Json d = run_recommend_sourcing_dryrun(
      7, job_id, "店长", std::nullopt, 3, keep_ids({"A"}),
      [](const RecommendCard&, const std::string&) { return std::string("您好"); }, env_);
  EXPECT_EQ(d["ok"], true) << d.dump();
  EXPECT_EQ(d["status"], "degraded") << d.dump();
  EXPECT_NE(json_str(d, "degrade_reason").find("job_title='店长'"), std::string::npos);
  // The served card still shows its greet button, so A passes the filter and gets a draft even
  // though it was greeted above.
  EXPECT_EQ(d["plan"].size(), 1u);
  EXPECT_EQ(d["upsert"]["skipped"], 1);  // greeted above: not stored again
}

TEST_F(SourcingFeedTest, ConsoleRuns) {
  serve_feed(
      {greet_card("A", "甲"), greet_card("B", "乙"),
       "<li class=\"card-item\"><div data-geekid=\"C\"><span class=\"name\">丙</span></div><button "
       "class=\"btn-getcontact\">联系Ta</button></li>"});
  const int64_t job_id = job();

  // Dry run: scan, filter, store and draft without sending; an opener that
  // fails leaves its card out of the plan.
  Json d = run_recommend_sourcing_dryrun(
      7, job_id, "店长", std::string("J1"), 3, keep_ids({"A", "B"}),
      [](const RecommendCard& c, const std::string&) -> std::string {
        // B fails only in drafting, after it was kept. It is therefore missing from the plan but
        // still among the two stored cards.
        if (c.boss_id == "B") throw std::runtime_error("LLM 超时");
        return "您好，看到您有门店经验，方便发份简历吗";
      },
      env_);
  EXPECT_EQ(d["ok"], true) << d.dump();
  EXPECT_EQ(d["scanned"], 3);
  EXPECT_EQ(d["scanned_jobid"], "J1");
  ASSERT_EQ(d["plan"].size(), 1u);
  EXPECT_EQ(d["plan"][0]["data_id"], "geek:A");
  EXPECT_EQ(d["plan"][0]["match_reason"], "门店经验对口");
  EXPECT_EQ(d["upsert"]["upserted"], 2);
  EXPECT_EQ(d["dropped"], 1);  // the contact-only card
  EXPECT_FALSE(repo::has_action("geek:A", "active_greeting"));

  // Controlled run: one page stay, real greetings of the kept cards.
  const int stays_before = page_stays_;
  // Being stored by the dry run does not count as being greeted, so A and B are both still open
  // here.
  Json g = run_recommend_sourcing_greet(7, job_id, "店长", "J1", 3, keep_ids({"A", "B"}), env_);
  EXPECT_EQ(g["ok"], true) << g.dump();
  EXPECT_EQ(g["status"], "complete");
  EXPECT_EQ(g["sent"], 2) << g.dump();
  // The difference is taken because the dry run had page stays of its own. Unlike the older tick
  // with one stay per greeting, this run does everything in one.
  EXPECT_EQ(page_stays_ - stays_before, 1);
  EXPECT_TRUE(repo::has_action("geek:B", "active_greeting"));

  // Filter prefilters without asking.
  std::vector<std::string> asked;
  // Each card trips one rule: the greeted and the contact card have names, so the rule for a
  // missing name cannot catch them first. The judge logs every question, and the empty log shows
  // that these rules decide before it is asked.
  RecommendCard nameless, greeted, contact;
  nameless.boss_id = "N";
  greeted.boss_id = "G";
  greeted.name = "乙";
  greeted.greeted = true;
  contact.boss_id = "H";
  contact.name = "丙";
  contact.getcontact = true;
  auto f = filter_recommend_candidates({nameless, greeted, contact}, "店长", keep_ids({}, &asked));
  EXPECT_TRUE(asked.empty());
  ASSERT_EQ(f.dropped.size(), 3u);
  EXPECT_EQ(f.dropped[0].reason, "无姓名");
  EXPECT_EQ(f.dropped[1].reason, "已招呼(卡片继续沟通态)");
  EXPECT_EQ(f.dropped[2].reason, "热搜牛人(联系Ta 耗畅聊卡，免费招呼不可用)");
}

}  // namespace
}  // namespace korvana::site_pipeline
