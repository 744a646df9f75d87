// The site agent layer on headless chromium: the in-page API client's
// error classification, the agent's API-or-page rollout with its metrics,
// the resume download's kinds and paths on a loopback fake site, and the
// agent-tool primitives' limits and refusals.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "src/browser/chat/click_guard.hpp"
#include "src/browser/publish/publisher.hpp"
#include "src/browser/site_agent/local_agent.hpp"
#include "src/browser/site_agent/primitives.hpp"
#include "src/browser/site_agent/resume_download.hpp"
#include "src/browser/site_agent/site_api.hpp"
#include "src/browser/site_agent/trace_hooks.hpp"
#include "src/config/config.hpp"
#include "src/domains/hr/tables/core_tables.hpp"
#include "src/paths/paths.hpp"
#include "src/storage/table.hpp"
#include "tests/browser/browser_fixture.hpp"
#include "tests/browser/chat_fixture.hpp"
#include "tests/support/env_guard.hpp"
#include "tests/support/wait.hpp"

namespace korvana::testing {
namespace {

namespace sa = korvana::browser::site_agent;
namespace fs = std::filesystem;

// Gives the file names in a folder in sorted order, because directory_iterator promises no order
// and callers compare whole lists or index into them. A folder that does not exist gives an empty
// list, so "nothing was saved" can be checked without first asking whether the folder was made.
std::vector<std::string> site_agent_files(const fs::path& dir) {
  std::vector<std::string> names;
  if (!fs::exists(dir)) return names;
  for (auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Points the code under test at a temporary data folder and the fake site, and collects the
// rollout metrics it reports. Tests that need particular page content call fresh() before building
// an agent or primitives on the page, because fresh() replaces the page object they would refer
// to.
class SiteAgentTest : public BrowserTest {
 protected:
  // The order matters: the base class comes first because the site's address is used right after
  // it, the environment is set before the configuration is read again, and the database is opened
  // last so that it lands in the temporary folder.
  void SetUp() override {
    BrowserTest::SetUp();
    env.set("USER_DATA_ROOT", data.path().string());
    env.set("BOSS_WEB_ORIGIN", site.base_url());
    // A rollout share inherited from the surrounding shell would send operations down the API
    // path, so both shares start out unset and a test opts in by setting one.
    env.unset("BOSS_API_ROLLOUT_send_message");
    env.unset("BOSS_API_ROLLOUT_probe_op");
    config::reload_for_tests();
    // The database follows the data folder: the hold every writing step
    // reads lives there.
    storage::reset_connections_for_tests();
    storage::init_db();
    // The sink outlives a single test and captures this fixture, so TearDown has to clear it
    // before the metrics vector is destroyed.
    sa::set_api_metric_sink([this](const sa::ApiMetric& m) { metrics.push_back(m); });
  }
  void TearDown() override {
    sa::set_api_metric_sink(nullptr);
    BrowserTest::TearDown();
    config::reload_for_tests();
  }
  // A fresh page per case showing `html` at `path` of the fake site.
  void fresh(const std::string& path, const std::string& html) {
    // The old page is closed and a new one built in its place, so scripts, listeners and counters
    // of the previous case cannot leak into the next. Anything still holding a reference to the
    // earlier page must not be used across this call.
    page->close(limit());
    page.emplace(shared_browser().new_page("about:blank", limit()));
    // The timeout belongs to the page that was just replaced, so it has to be set again on the new
    // one, and before open() navigates.
    page->set_default_timeout(testing::kPageGuard);
    open(path, html);
  }
  // Flattens the collected metrics into one string that a table can hold. An API failure followed
  // by a working page path reads "api:fail(BossNetworkError) api_then_rpa:ok+fb ". Each entry ends
  // with a space, so expected strings need the trailing space too.
  std::string metric_line() const {
    std::string s;
    for (auto& m : metrics)
      s += m.path_taken + (m.succeeded ? ":ok" : ":fail") + (m.error_class ? "(" + *m.error_class + ")" : "") +
           (m.fallback_used ? "+fb" : "") + " ";
    return s;
  }

  EnvGuard env;
  TempDir data;
  // Filled by the sink in the order the metrics arrive. Tests that care about one call only must
  // clear it before that call.
  std::vector<sa::ApiMetric> metrics;
};

// ---- in-page API client --------------------------------------------------

TEST_F(SiteAgentTest, InPageFetchClassifiesStatusesAndBusinessCodes) {
  // One answer of the fake site and what the client must make of it. A case that expects a return
  // has to name a status code, because the success branch dereferences it; only the request that
  // is never answered leaves it empty.
  struct Case {
    const char* path;
    FakeAnswer answer;
    int timeout_ms;
    bool parse_json;
    std::string error;  // class name, empty: returned
    std::optional<int> status_code;
    bool has_json;
  };
  // The table fixes which signal wins. An HTTP error status decides before the body does: 401 with
  // code 4106 is an auth error, not a rate limit. Under status 200 a numeric non-zero code
  // decides, so 4106 is a rate limit and 17 a plain API error, while a missing code, the text
  // "4106" or a body that is not JSON is returned normally. With parse_json off the body is not
  // looked into, so even 4106 passes.
  std::vector<Case> cases = {
      {"/a/limit", FakeAnswer::json({{"code", 4106}, {"message", "慢点"}}), 15000, true, "BossRateLimitError", 200, true},
      {"/a/ok", FakeAnswer::json({{"code", 0}, {"zpData", {{"x", 1}}}}), 15000, true, "", 200, true},
      {"/a/nocode", FakeAnswer::json({{"x", 1}}), 15000, true, "", 200, true},
      {"/a/textcode", FakeAnswer::json({{"code", "4106"}}), 15000, true, "", 200, true},
      {"/a/biz", FakeAnswer::json({{"code", 17}, {"msg", "bad"}}), 15000, true, "BossApiError", 200, true},
      {"/a/html", FakeAnswer::text("<html>x</html>", 200, "text/html"), 15000, true, "", 200, false},
      {"/a/noparse", FakeAnswer::json({{"code", 4106}}), 15000, false, "", 200, false},
      {"/a/502", FakeAnswer::text("bad gateway", 502), 15000, true, "BossNetworkError", 502, false},
      {"/a/404", FakeAnswer::text("nope", 404), 15000, true, "BossApiError", 404, false},
      {"/a/401", FakeAnswer::json({{"code", 4106}}, 401), 15000, true, "BossAuthError", 401, true},
      {"/a/403", FakeAnswer::text("blocked", 403), 15000, true, "Boss403Error", 403, false},
      {"/a/429", FakeAnswer::text("slow", 429), 15000, true, "BossRateLimitError", 429, false},
      // Never answered: only the call's own limit ends it.
      {"/a/slow", FakeAnswer::stalled(), 300, true, "BossNetworkError", std::nullopt, false},
  };
  // The client fetches from inside the page, so the page must already show a document of the fake
  // site; from about:blank the relative paths below would have no base to resolve against.
  fresh("/web/chat/index", "<html><body>chat</body></html>");
  sa::BossApiClient api(*page);
  for (auto& c : cases) {
    SCOPED_TRACE(c.path);
    site.on("GET", c.path, c.answer);
    try {
      Json r = api.get(c.path, std::nullopt, c.timeout_ms, c.parse_json);
      // Reached only when the call returned, so a case that names an error fails here instead of
      // passing unnoticed.
      EXPECT_EQ(c.error, "");
      EXPECT_EQ(r["status"], *c.status_code);
      EXPECT_EQ(r.contains("json"), c.has_json);
      EXPECT_TRUE(r["url"].get<std::string>().find(c.path) != std::string::npos);
    } catch (const sa::BossApiError& e) {
      // The handler catches the base class, so the exact kind has to be compared by name. A case
      // that expects a return has an empty name and fails here if anything is thrown.
      EXPECT_EQ(e.class_name(), c.error) << e.what();
      EXPECT_EQ(e.status_code(), c.status_code);
      // The error carries the path exactly as the caller gave it, whereas the url of a returned
      // result is only required to contain it.
      EXPECT_EQ(e.url(), c.path);
      // A call that timed out has no answer to inspect, so the JSON check applies only when the
      // raw result carries a status.
      if (e.raw() && e.raw()->contains("status")) {
        EXPECT_EQ(e.raw()->contains("json"), c.has_json);
      }
    }
  }
  // The page sends the site's request markers with every call.
  auto seen = site.requests("GET", "/a/ok");
  // Exactly one request also shows that a successful call is not repeated, and the ASSERT keeps
  // the index below from reading an empty list.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("X-Requested-With"), "XMLHttpRequest");
  // Another origin is refused by the browser itself.
  EXPECT_THROW(api.get("http://127.0.0.2:9/x"), sa::BossNetworkError);
  // The send endpoint is switched off: nothing leaves the page.
  site.on("POST", "/wapi/zpchat/sendMessage", FakeAnswer::json({{"code", 0}}));
  EXPECT_THROW(sa::boss_api_send_message(api, "7", "hi"), sa::BossApiNotImplemented);
  // The route above would have answered with success, so a count of zero shows that the refusal
  // came before any request was made, not from an absent route.
  EXPECT_EQ(site.count("POST", "/wapi/zpchat/sendMessage"), 0u);
}

// ---- rollout -------------------------------------------------------------

TEST_F(SiteAgentTest, RolloutChoosesPathCountsFailuresAndRecordsMetrics) {
  // One rollout share and API behaviour, run for a number of calls on a single agent. api_calls
  // and clients_built are totals over all those calls, while last_metrics covers the final call
  // only.
  struct Case {
    const char* name;
    std::optional<std::string> share;
    std::string api_error;  // "", "not_impl", "rate", "network", "auth"
    bool page_fails;
    int calls;
    std::string last_metrics;  // metrics of the last call
    int api_calls;
    int clients_built;
  };
  // Rate limit and auth failures are counted, and after three of them the agent stops trying the
  // API: four calls give api_calls 3, and the fourth records a plain "rpa:ok ". Network errors do
  // not count, so the fourth call still tries the API and records both entries. A switched-off
  // operation is called once, yet it leaves no API failure in the metrics. An unset, zero or
  // non-numeric share never builds a client.
  std::vector<Case> cases = {
      {"unset", std::nullopt, "", false, 1, "rpa:ok ", 0, 0},
      {"zero", "0", "", false, 1, "rpa:ok ", 0, 0},
      {"not a number", "abc", "", false, 1, "rpa:ok ", 0, 0},
      {"api success", "100", "", false, 1, "api:ok ", 1, 1},
      {"switched off", "100", "not_impl", false, 1, "rpa:ok ", 1, 1},
      {"rate limited x3 then page only", "100", "rate", false, 4, "rpa:ok ", 3, 1},
      {"auth x3 then page only", "100", "auth", false, 4, "rpa:ok ", 3, 1},
      {"network errors keep trying", "100", "network", false, 4,
       "api:fail(BossNetworkError) api_then_rpa:ok+fb ", 4, 1},
      {"page fails after api", "100", "rate", true, 1,
       "api:fail(BossRateLimitError) api_then_rpa:fail(RuntimeError)+fb ", 1, 1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The share is set or removed for each case, since a value left over from the case before
    // would otherwise choose the path.
    if (c.share) env.set("BOSS_API_ROLLOUT_probe_op", *c.share);
    else env.unset("BOSS_API_ROLLOUT_probe_op");
    int built = 0, api_calls = 0, page_calls = 0;
    sa::LocalAgentOptions o;
    // A fixed draw leaves the share as the only thing that decides the path: a share of 100 must
    // admit a draw of 100, and a share of 0 must not.
    o.draw = [] { return 100; };
    // Counts the builds to show that the client is made only when the API path is first taken and
    // is then kept: four network failures still give one build.
    o.make_client = [&](const browser::cdp::Page& p) {
      ++built;
      return std::make_shared<sa::BossApiClient>(p);
    };
    // The failure count and the client live in the agent across rollout calls, so each case needs
    // a new one. With a shared agent, the three rate limit failures would already have closed the
    // API path for the auth case.
    sa::LocalBrowserAgent agent(*page, o);
    for (int i = 0; i < c.calls; ++i) {
      // Cleared before every call, so that after the loop only the last call's metrics remain for
      // comparison.
      metrics.clear();
      // Returning without a throw counts as API success. The "not_impl" case goes through the real
      // switched-off send, so the exception that the rollout has to recognise is the one
      // production code throws.
      auto api = [&](const sa::BossApiClient& client) {
        ++api_calls;
        if (c.api_error == "not_impl") sa::boss_api_send_message(client, "1", "x");
        if (c.api_error == "rate") throw sa::BossRateLimitError("r", 429, "/u", std::nullopt);
        if (c.api_error == "auth") throw sa::BossAuthError("a", 401, "/u", std::nullopt);
        if (c.api_error == "network") throw sa::BossNetworkError("n", std::nullopt, "/u", std::nullopt);
      };
      auto page_path = [&] {
        ++page_calls;
        if (c.page_fails) throw std::runtime_error("editor gone");
      };
      if (c.page_fails) {
        // The page path is the last resort, so its failure must reach the caller even though the
        // API was tried first; the metrics then show both failures.
        EXPECT_THROW(agent.rollout("probe_op", api, page_path), std::runtime_error);
      } else {
        agent.rollout("probe_op", api, page_path);
      }
    }
    EXPECT_EQ(metric_line(), c.last_metrics);
    EXPECT_EQ(api_calls, c.api_calls);
    EXPECT_EQ(built, c.clients_built);
    // Every API call succeeds only when the share is 100 and no error is set. "api success"
    // expects 1 - 1 = 0 page calls, while the rate limit case expects 4 - 0 = 4, because each
    // failed API call falls back to the page and the fourth goes straight there.
    int api_ok = c.share == "100" && c.api_error.empty() ? c.api_calls : 0;
    EXPECT_EQ(page_calls, c.calls - api_ok) << "the page path runs unless the API succeeded";
  }
}

// A client that cannot be built must not be tried again on each call: the factory throws once, the
// agent remembers that, and both rollouts run on the page without an API failure in the metrics.
TEST_F(SiteAgentTest, FailedClientBuildIsRememberedAndTaggedSendLeavesNoTag) {
  env.set("BOSS_API_ROLLOUT_probe_op", "100");
  int built = 0;
  sa::LocalAgentOptions o;
  o.make_client = [&](const browser::cdp::Page&) -> std::shared_ptr<sa::BossApiClient> {
    ++built;
    throw std::runtime_error("no page script world");
  };
  sa::LocalBrowserAgent agent(*page, o);
  // The API callback fails the test if it is ever entered, since there is no client to hand to it.
  for (int i = 0; i < 2; ++i) agent.rollout("probe_op", [](const sa::BossApiClient&) { FAIL(); }, [] {});
  EXPECT_EQ(built, 1);
  // The metrics are not cleared between the two calls, so both entries appear.
  EXPECT_EQ(metric_line(), "rpa:ok rpa:ok ");

  // The tag file exists while a tagged operation runs and is gone after it
  // failed.
  auto tag_file = data.path() / "traffic" / "_current_action.json";
  // The tag file has to be read inside the scope of the tag. By the time the handler runs,
  // unwinding has already destroyed the tag, so only the result of the reading is carried out of
  // the block.
  bool seen = false;
  try {
    sa::ActionTag tag("send_message", Json{{"text_len", 2}});
    std::ifstream in(tag_file);
    Json doc = Json::parse(in);
    seen = doc["action_tag"] == "send_message" && doc["meta"]["text_len"] == 2;
    // Leaving by an exception is the path under test: the tag's destructor has to remove the file
    // during unwinding, not just at a normal end of scope.
    throw std::runtime_error("send failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(seen);
  EXPECT_FALSE(fs::exists(tag_file));
}

TEST_F(SiteAgentTest, PublishJobIsTaggedWithTheTitleHead) {
  // The options hook runs inside the tag scope, so it sees the tag file.
  auto tag_file = data.path() / "traffic" / "_current_action.json";
  Json seen;
  bool asked_dry_run = false;
  sa::LocalAgentOptions o;
  o.publish_options = [&](browser::publish::PublishOptions& po) {
    std::ifstream in(tag_file);
    seen = Json::parse(in);
    asked_dry_run = po.dry_run;
  };
  sa::LocalBrowserAgent agent(*page, o);
  std::string title;
  // Sixty copies of a three-byte UTF-8 character make 180 bytes. That lets the check on the tag's
  // title tell a cut by characters from a cut by bytes.
  for (int i = 0; i < 60; ++i) title += "岗";
  // A description of one space counts as empty, so the call answers with an error and publishes
  // nothing. The options hook still runs, which shows that the options are prepared before that
  // answer is given. The last argument asks for a dry run.
  Json r = agent.publish_job(Json{{"title", title}, {"description", " "}}, true);
  EXPECT_EQ(r, Json({{"ok", false}, {"error", "岗位 description 为空（招聘文案必填）"}}));
  EXPECT_EQ(seen["action_tag"], "publish_job");
  // The tag keeps the first 50 characters, which is 50 * 3 = 150 bytes here. A cut at 50 bytes
  // would fall inside a character.
  EXPECT_EQ(seen["meta"]["title"], title.substr(0, 50 * 3));
  EXPECT_TRUE(asked_dry_run);
  agent.publish_job(Json{{"title", "x"}, {"description", ""}, {"dry_run", false}});
  // The flag still held true from the first call, so false here shows that the hook ran again and
  // was given a request that is not a dry run.
  EXPECT_FALSE(asked_dry_run);
  EXPECT_FALSE(fs::exists(tag_file));
}

// ---- resume download -------------------------------------------------------

// The chat page's summary button: "fetch" requests the file at once (path
// A), "viewer" opens a viewer whose download link holds the file (path V),
// "dead" does nothing; "" leaves the button out.
std::string site_agent_chat_html(const std::string& button, const std::string& file_url, const std::string& card) {
  // Builds the chat page with one kind of resume button and, if given, a message card. The empty
  // catch on each fetch keeps a failed request from becoming an unhandled rejection in the page.
  std::string html = "<html><body><div class='conversation-main'>conv";
  if (button == "fetch")
    html += "<a class='btn resume-btn-file' href='javascript:;' onclick=\"fetch('" + file_url +
            "').catch(()=>{})\">附件简历</a>";
  // The viewer starts hidden and appears only when the button is clicked. Its link cancels its own
  // click, so clicking it makes the page request nothing, and the file can only be had by reading
  // the link's href.
  if (button == "viewer")
    html += "<a class='btn resume-btn-file' href='javascript:;' onclick=\"document.getElementById('dlg').style.display='block'\">附件简历</a>"
            "<div id='dlg' class='boss-dialog' style='display:none'><a download href='" + file_url +
            "' onclick='event.preventDefault()'>下载</a></div>";
  if (button == "dead") html += "<a class='btn resume-btn-file' href='javascript:;'>附件简历</a>";
  html += card + "</div></body></html>";
  return html;
}

// The card's title always ends in .pdf, also in the case that serves a zip body, so the saved
// extension has to come from the bytes and not from the title.
std::string site_agent_card(const std::string& file_url) {
  return "<div class='message-card-wrap'><h3 class='message-card-top-title'>张三简历.pdf</h3>"
         "<div class='message-card-buttons'><span class='card-btn' onclick=\"fetch('" +
         file_url + "').catch(()=>{})\">预览</span></div></div>";
}

TEST_F(SiteAgentTest, ResumeDownloadKindsAndPaths) {
  // 4 + 1020 = 1024 bytes, the smallest size accepted. The second case cuts off one byte to land
  // just below it.
  const std::string pdf = "%PDF" + std::string(1020, 'x');
  struct Case {
    const char* name;
    std::string button;
    bool card;
    FakeAnswer file;
    std::string saved;   // expected file name prefix + extension, empty: nothing
    std::string probe;   // expected probe reason, empty: none
  };
  // The leading bytes choose the extension: %PDF gives pdf, PK gives docx and the compound header
  // gives doc. The card path accepts the zip but not the compound file, and marks its files with
  // "boss_chat_". A body that is too short leaves no probe, whereas one of 1100 unknown bytes
  // leaves "bin-refused". A button that leads nowhere is reported as "all-paths-failed", but a
  // page with neither button nor card leaves nothing at all.
  std::vector<Case> cases = {
      {"pdf of 1024 bytes", "fetch", false, FakeAnswer::text(pdf, 200, "application/pdf"), "boss_u_1_1700000000.pdf", ""},
      {"1023 bytes refused", "fetch", false, FakeAnswer::text(pdf.substr(0, 1023), 200), "", ""},
      {"zip is docx", "fetch", false, FakeAnswer::text("PK" + std::string(1100, 'z'), 200), "boss_u_1_1700000000.docx", ""},
      {"compound is doc", "fetch", false, FakeAnswer::text(std::string("\xD0\xCF\x11\xE0", 4) + std::string(1100, 'd'), 200),
       "boss_u_1_1700000000.doc", ""},
      {"other bytes refused with probe", "fetch", false, FakeAnswer::text("<html>" + std::string(1100, 'h'), 200), "",
       "bin-refused"},
      {"http 403", "fetch", false, FakeAnswer::text("blocked", 403), "", "http-403"},
      {"card only, zip", "", true, FakeAnswer::text("PK" + std::string(1100, 'z'), 200),
       "boss_chat_u_1_1700000000.docx", ""},
      {"card only, compound refused", "", true,
       FakeAnswer::text(std::string("\xD0\xCF\x11\xE0", 4) + std::string(1100, 'd'), 200), "", ""},
      {"viewer download link", "viewer", false, FakeAnswer::text(pdf, 200), "boss_u_1_1700000000.pdf", ""},
      {"viewer link to a non-resume body", "viewer", false, FakeAnswer::text(std::string(1200, 'e'), 200), "",
       "bin-refused"},
      {"button captures nothing, no viewer, no card", "dead", false, FakeAnswer::text(pdf, 200), "",
       "all-paths-failed"},
      {"neither button nor card", "", false, FakeAnswer::text(pdf, 200), "", ""},
  };
  // Gives each case its own file address, so an answer registered or cached for an earlier case
  // cannot be served again.
  int n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new data folder for each case, because the checks below compare whole folder listings and
    // files kept from an earlier case would spoil them. The configuration is read again so that
    // the resume folders follow the change.
    TempDir root;
    env.set("USER_DATA_ROOT", root.path().string());
    config::reload_for_tests();
    // Viewer files get an address outside the preview path that the button and card cases use.
    // Only one branch of the conditional runs, so the counter rises once per case.
    std::string file_path = c.button == "viewer" ? "/files/r" + std::to_string(++n) + ".pdf"
                                                 : "/wapi/zpgeek/preview4boss/f" + std::to_string(++n) + ".pdf";
    site.on("GET", file_path, c.file);
    std::string url = site.base_url() + file_path;
    fresh("/web/chat/index", site_agent_chat_html(c.button, url, c.card ? site_agent_card(url) : ""));
    // Pauses are cut to 50 ms but not dropped, because the page needs some real time to run its
    // click handlers and fetches.
    browser::Pacer pacer(7, [](std::chrono::milliseconds d, const core::CancelToken&) {
      std::this_thread::sleep_for(std::min(d, std::chrono::milliseconds(50)));
    });
    // The fixed clock supplies the 1700000000 in the expected file names; with real time they
    // could not be written down in advance.
    sa::ResumeDownloadOptions o{&pacer, [] { return 1700000000LL; }, ""};
    // The id contains a slash on purpose: it must become "u_1" in file names and not open a
    // subfolder.
    auto got = sa::try_download_resume_from_chat(*page, "u/1", o);
    auto resumes = site_agent_files(paths::resume_dir());
    if (c.saved.empty()) {
      EXPECT_FALSE(got.has_value());
      EXPECT_TRUE(resumes.empty());
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(fs::path(*got).filename().string(), c.saved);
      // Comparing the whole listing also rules out leftovers, such as a partial file beside the
      // finished one.
      EXPECT_EQ(resumes, std::vector<std::string>{c.saved});
    }
    auto probes = site_agent_files(paths::resume_probe_dir());
    if (c.probe.empty()) {
      EXPECT_TRUE(probes.empty());
    } else {
      std::string want = "u_1_1700000000_" + c.probe + ".html";
      // Searched for, not compared with the whole listing, since a refusal may leave further files
      // beside the HTML one, as the 403 case does.
      EXPECT_NE(std::find(probes.begin(), probes.end(), want), probes.end()) << want;
    }
    if (c.probe == "http-403") {
      // A refused request leaves two probe files. The one that sorts after the HTML page is JSON
      // and records the address that was refused.
      ASSERT_EQ(probes.size(), 2u);
      std::ifstream in(paths::resume_probe_dir() / probes[1]);
      EXPECT_EQ(Json::parse(in)["url"], url);
    }
    // Candidates' files and their folders are the owner's only.
    for (const auto& dir : {paths::resume_dir(), paths::resume_probe_dir()}) {
      // The folders need mode 0700 and the files in them 0600. A missing folder would fail here as
      // well, so both must exist even in the cases that saved nothing.
      EXPECT_EQ(fs::status(dir).permissions(), fs::perms::owner_all) << dir;
      for (const auto& name : site_agent_files(dir))
        EXPECT_EQ(fs::status(dir / name).permissions(), fs::perms::owner_read | fs::perms::owner_write) << name;
    }
  }
}

TEST_F(SiteAgentTest, ResumeAddressesAndNamesStayOnTheSite) {
  env.set("BOSS_WEB_ORIGIN", "https://www.zhipin.com");
  // A resume address is accepted only over https, on the site's domain or a subdomain of it. The
  // match has to begin at a dot or at the start of the host, which refuses a host that merely ends
  // in the same letters and one that has the domain in its middle. A user part before the host is
  // refused even when the host itself is right.
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://www.zhipin.com/wapi/zpgeek/preview4boss/a.pdf", true},
      {"https://img.bosszhipin.zhipin.com/a.pdf", true},
      {"https://zhipin.com/a.pdf", true},
      {"http://www.zhipin.com/a.pdf", false},
      {"https://evil-zhipin.com/a.pdf", false},
      {"https://zhipin.com.evil.net/a.pdf", false},
      {"https://user@www.zhipin.com/a.pdf", false},
      {"file:///etc/passwd", false},
  };
  for (auto& c : cases) EXPECT_EQ(sa::resume_url_allowed(c.url), c.allowed) << c.url;
  // Each dot and slash becomes one underscore: the six characters of "../../" give six, and the
  // slash after "etc" gives one more. The result can neither climb out of a folder nor name a
  // subfolder.
  EXPECT_EQ(sa::resume_safe_id("../../etc/x"), "______etc_x");
  EXPECT_EQ(sa::resume_kind(std::string(1023, 'x')), "");
  // Size is judged before content: 1023 bytes have no kind at all, while 1024 unrecognised bytes
  // are "bin", the kind that the download refuses with a probe.
  EXPECT_EQ(sa::resume_kind(std::string(1024, 'x')), "bin");
}

TEST_F(SiteAgentTest, AgentDownloadResultReportsPathSizeOrFailure) {
  auto kept = data.path() / "r.pdf";
  // The temporary stream is closed at the end of this statement, so all 2048 bytes are on disk
  // before the agent reads the size.
  std::ofstream(kept) << std::string(2048, 'p');
  // Success follows from the download returning a path, not from the file being there: a path
  // whose file is gone is still a success, only without a size. No path at all is a failure with
  // the reason "other".
  struct Case {
    std::optional<std::string> path;
    bool success;
    std::optional<long long> size;
  } cases[] = {{kept.string(), true, 2048}, {(data.path() / "gone.pdf").string(), true, std::nullopt},
               {std::nullopt, false, std::nullopt}};
  for (auto& c : cases) {
    sa::LocalAgentOptions o;
    o.download = [&](const browser::cdp::Page&, const std::string&) { return c.path; };
    sa::LocalBrowserAgent agent(*page, o);
    auto r = agent.try_download_resume("9");
    EXPECT_EQ(r.success, c.success);
    EXPECT_EQ(r.bytes_size, c.size);
    EXPECT_EQ(r.reason, c.success ? std::nullopt : std::optional<std::string>("other"));
  }
}

TEST_F(SiteAgentTest, WritingOperationsNeedAnEstablishedOwner) {
  struct Case {
    const char* name;
    // An owner id alone is not enough. The database is new for this test, so owner 7 has no login
    // recorded in it and must be refused just like a missing owner.
    std::optional<int64_t> owner;
  } cases[] = {{"no owner", std::nullopt}, {"owner without established login", 7}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    metrics.clear();
    sa::LocalAgentOptions o;
    o.owner_user_id = c.owner;
    sa::LocalBrowserAgent agent(*page, o);
    try {
      agent.send_message("您好");
      ADD_FAILURE() << "sent without an established owner";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()).rfind("owner_unverified", 0), 0u) << e.what();
    }
    // These two report the refusal as false where send_message throws, so callers have to check
    // the returned value.
    EXPECT_FALSE(agent.request_resume());
    EXPECT_FALSE(agent.accept_encrypted_resume());
    // No metric at all means that the refusal came before the rollout chose a path, so it does not
    // distort the success figures.
    EXPECT_TRUE(metrics.empty());
  }
}

// ---- primitives ------------------------------------------------------------

class PrimitivesTest : public SiteAgentTest {
 protected:
  // Lays out eight ordinary buttons, one confirm button that the primitives treat as critical, an
  // input, and a tall block that makes the page scrollable. All the buttons raise the same
  // counter, so a test can tell whether any click got through.
  void open_buttons() {
    std::string html = "<html><body><script>window.clicks=0;</script>";
    for (int i = 0; i < 8; ++i)
      html += "<button class='b" + std::to_string(i) + "' onclick='window.clicks++'>B" + std::to_string(i) + "</button>";
    html += "<button class='btn-sure' onclick='window.clicks++'>确定</button>";
    html += "<input id='inp'><div style='height:4000px'></div></body></html>";
    fresh("/web/chat/index", html);
  }
  // Builds options without delays. An empty checker stands for no checker at all, in which case
  // critical steps are refused.
  sa::PrimitivesOptions quick(sa::PermissionChecker checker = {}) {
    sa::PrimitivesOptions o;
    o.pacer = &pacer;
    o.checker = std::move(checker);
    return o;
  }
  int clicks() { return page->evaluate("window.clicks").get<int>(); }
  // Its sleep function does nothing, so steps run without pauses. The options keep only a pointer
  // to it, so it lives in the fixture, where it outlasts the primitives built inside a test.
  browser::Pacer pacer{11, [](std::chrono::milliseconds, const core::CancelToken&) {}};
};

TEST_F(PrimitivesTest, BatchLimitsAndDisallowedSteps) {
  open_buttons();
  sa::BossPrimitives prims(*page, 5, quick());
  Json six = Json::array();
  for (int i = 0; i < 6; ++i) six.push_back({{"type", "click"}, {"params", {{"selector", ".b0"}}}});
  EXPECT_THROW(prims.call("batch", {{"steps", six}}), std::invalid_argument);
  // The size of the batch is checked before its first step: six steps are refused as a whole, not
  // run up to the limit.
  EXPECT_EQ(clicks(), 0);
  EXPECT_THROW(prims.call("batch", {{"steps", "click"}}), std::invalid_argument);
  // A primitive that may not run inside a batch is found only when its turn comes. The first click
  // has already happened, the bad step is reported as the last entry, and the third step is never
  // reached, which leaves two entries out of three.
  for (const char* bad : {"batch", "dismiss_promos"}) {
    Json r = prims.call("batch", {{"steps", Json::array({{{"type", "click"}, {"params", {{"selector", ".b1"}}}},
                                                          {{"type", bad}},
                                                          {{"type", "click"}, {"params", {{"selector", ".b2"}}}}})}});
    EXPECT_FALSE(r["ok"]);
    EXPECT_EQ(r["status"], "partial");
    ASSERT_EQ(r["steps"].size(), 2u);
    EXPECT_EQ(r["steps"][1]["error"], std::string("未知/不允许的原语: ") + bad);
  }
  // One click on .b1 in each of the two rounds. A third would mean that a step after the refused
  // one had run.
  EXPECT_EQ(clicks(), 2);
  // A step answering ok false does not end the batch.
  Json r = prims.call("batch", {{"steps", Json::array({{{"type", "click"}, {"params", {{"ref", "r9"}}}},
                                                        {{"type", "read_dom"}, {"params", {{"max_nodes", 3}}}}})}});
  EXPECT_EQ(r["status"], "complete");
  EXPECT_EQ(r["steps"][0]["result"]["error"], "ref 失效: r9");
  // The snapshot stops at max_nodes, and idx counts from zero, so the last of three nodes has
  // index 2.
  EXPECT_EQ(r["steps"][1]["result"]["snapshot"]["count"], 3);
  EXPECT_EQ(r["steps"][1]["result"]["snapshot"]["nodes"][2]["idx"], 2);
}

TEST_F(PrimitivesTest, CriticalRefusalsRefsAndOwner) {
  open_buttons();
  EXPECT_THROW(sa::BossPrimitives(*page, std::nullopt), std::invalid_argument);
  std::vector<std::string> asked;
  // Records the operation, the hint and the owner it is asked about, then refuses. The owner is
  // the 5 given to the constructor, so the caller of a step cannot choose it.
  sa::BossPrimitives denied(*page, 5, quick([&](const std::string& a, const std::string& h, long long owner) {
    asked.push_back(a + "|" + h + "|" + std::to_string(owner));
    return Json{{"allow", false}};
  }));
  try {
    denied.call("click", {{"selector", ".btn-sure"}});
    ADD_FAILURE() << "critical click ran";
  } catch (const sa::PrimitivePermissionDenied& e) {
    // The checker's answer gave no reason, so the message falls back to "permission denied".
    EXPECT_STREQ(e.what(), "critical click 被拒: permission denied");
  }
  EXPECT_EQ(asked, std::vector<std::string>{"click|.btn-sure|5"});
  EXPECT_EQ(clicks(), 0);
  // Without a checker a critical step is refused, never run with a warning.
  sa::BossPrimitives open(*page, 5, quick());
  EXPECT_THROW(open.call("click", {{"selector", ".btn-sure"}}), sa::PrimitivePermissionDenied);
  EXPECT_EQ(clicks(), 0);
  EXPECT_EQ(open.call("click", {{"selector", ".b3"}})["clicked"], true);
  EXPECT_EQ(clicks(), 1);
  // No scan has handed out "e1", so the reference is stale. That comes back as a failed result and
  // is not thrown, which lets an agent scan again, and nothing may be clicked or typed in the
  // meantime.
  for (const char* op : {"click", "type"}) {
    Json r = open.call(op, {{"ref", "e1"}, {"text", "hello"}});
    EXPECT_EQ(r, (Json{{"ok", false}, {"status", "failed"}, {"error", "ref 失效: e1"}})) << op;
  }
  EXPECT_EQ(page->evaluate("document.getElementById('inp').value"), "");
  EXPECT_THROW(open.call("click", Json::object()), std::invalid_argument);
  EXPECT_THROW(open.call("scan", {{"bundle", "other"}}), std::invalid_argument);
  EXPECT_THROW(open.call("navigate", {{"target", "jobs"}}), std::logic_error);
}

// On the chat page with a candidate open, no checker given: whatever names
// or hits the send control, and a line break typed into the chat editor,
// is refused before anything happens; other clicks and typing run.
TEST_F(PrimitivesTest, WithoutACheckerNothingReachesTheSendControl) {
  Json rows = Json::array();
  // The message contains words for sending and inviting, yet clicking this row must still be
  // allowed: text quoted inside a row does not make it a send control.
  rows.push_back({{"id", "1001"}, {"name", "张三"}, {"job", "客服"}, {"msg", "请发送面试邀请给我"}});
  rows.push_back({{"id", "1002"}, {"name", "李四"}, {"job", "客服"}, {"msg", "好的"}});
  fresh("/web/chat/index", chat_page_fixture({{"rows", rows}, {"selected", "1001"}, {"detail", "张三 客服"}}));
  sa::BossPrimitives prims(*page, 5, quick());
  struct Case {
    std::string op;
    Json params;
    bool refused;
  };
  // The cases run in order on a single page, so focus and the page's log carry over from one to
  // the next. Reordering them changes what a step without a selector acts on and the row clicks
  // expected at the end.
  const std::vector<Case> cases = {
      {"click", {{"text", "发送"}}, true},
      {"click", {{"selector", ".btn-send"}}, true},
      {"click", {{"selector", "#right > div:last-child"}}, true},  // neutral selector, the send button
      {"click", {{"selector", "#right"}}, true},                   // a box that holds it
      {"type", {{"selector", ".boss-chat-editor-input"}, {"text", "你好\n"}}, true},
      {"type", {{"text", "在吗\r"}}, true},  // the editor still has the focus
      {"batch",
       {{"steps", Json::array({{{"type", "type"}, {"params", {{"selector", ".chat-job-search"}, {"text", "x"}}}},
                               {{"type", "click"}, {"params", {{"selector", "#right > div:last-child"}}}}})}},
       true},
      {"click", {{"selector", ".geek-item[data-id='1002']"}}, false},
      {"click", {{"selector", ".geek-item[data-id='1001']"}}, false},  // quotes "发送"/"邀请" in its message
      // Typing into the chat editor itself is the conversation pane's.
      {"type", {{"selector", ".boss-chat-editor-input"}, {"text", "您好，方便聊聊吗"}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op + " " + c.params.dump());
    // Inside a batch a refusal is not thrown but becomes the error of the step where the batch
    // stopped. Typing into the search box is allowed, so the refused click is the second of the
    // two entries.
    if (c.op == "batch") {
      Json r = prims.call("batch", c.params);
      EXPECT_EQ(r["status"], "partial");
      ASSERT_EQ(r["steps"].size(), 2u);
      EXPECT_EQ(json_str(r["steps"][1], "error").rfind("critical click 被拒: ", 0), 0u) << r.dump();
    } else if (c.refused) {
      try {
        prims.call(c.op, c.params);
        ADD_FAILURE() << "ran";
      } catch (const sa::PrimitivePermissionDenied& e) {
        // A type step with a selector is refused at its focusing click.
        const std::string what = e.what();
        EXPECT_TRUE(what.rfind("critical " + c.op + " 被拒: ", 0) == 0 ||
                    (c.op == "type" && what.rfind("critical click 被拒: ", 0) == 0))
            << what;
      }
    } else {
      EXPECT_EQ(prims.call(c.op, c.params)["ok"], true);
    }
    EXPECT_EQ(page->evaluate("window.log.sendClicks"), 0);
    EXPECT_EQ(page->evaluate("S.conversation.length"), 0);
  }
  // Only the two permitted row clicks arrived, in table order. This also shows that the steps
  // expected to run really reached the page.
  EXPECT_EQ(page->evaluate("window.log.rowClicks"), (Json{"1002", "1001"}));
  EXPECT_EQ(page->evaluate("document.querySelector('.boss-chat-editor-input').innerText"), "");

  // A checker decides instead; it is asked with the step's own hint.
  std::vector<std::string> asked;
  sa::BossPrimitives checked(*page, 5, quick([&](const std::string& a, const std::string& h, long long) {
    asked.push_back(a + "|" + h);
    return Json{{"allow", true}};
  }));
  // The selector does not name the send control, so the checker is asked because of what the click
  // would hit. Once it allows the step the click goes through, which also shows that the zero
  // counts above did not come from a dead button.
  EXPECT_EQ(checked.call("click", {{"selector", ".chat-op > div:last-child"}})["clicked"], true);
  EXPECT_EQ(asked, std::vector<std::string>{"click|.chat-op > div:last-child"});
  EXPECT_EQ(page->evaluate("window.log.sendClicks"), 1);
}

TEST_F(PrimitivesTest, WaitScrollAndScreenshotBounds) {
  open_buttons();
  sa::BossPrimitives prims(*page, 42, quick());
  // An hour asked for is cut to the primitive's own bound: the wait ends
  // (the bound fired) long before the hour.
  auto start = std::chrono::steady_clock::now();
  Json w = prims.call("wait_for", {{"kind", "selector"}, {"value", ".never"}, {"timeout_ms", 3600000}});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::minutes(5));
  // Running out of time is an answer, not an error: ok stays true, and a caller must read
  // satisfied to learn whether the element appeared.
  EXPECT_EQ(w, (Json{{"ok", true}, {"status", "degraded"}, {"satisfied", false}}));
  EXPECT_EQ(prims.call("wait_for", {{"kind", "text"}, {"value", "B3"}})["satisfied"], true);
  EXPECT_THROW(prims.call("wait_for", {{"kind", "smell"}}), std::invalid_argument);

  // Moves down first, so that scrolling up by 250 has room and is not stopped by the top of the
  // page.
  page->evaluate("window.scrollTo(0, 1000)");
  Json s = prims.call("scroll", {{"direction", "up"}, {"amount", 250}});
  EXPECT_EQ(s["scrolled_px"], -250);
  int half = prims.call("scroll", {{"amount", "half"}})["scrolled_px"].get<int>();
  // Without a direction the scroll goes down, so the figure is positive. A range is checked
  // because the exact window height is not set here.
  EXPECT_TRUE(half >= 300 && half <= 420) << half;

  // Only the last part of a requested path is used, so neither "../" nor an absolute path leads
  // out of the data folder, and a path that ends in a slash falls back to the generated name. The
  // number in that name counts every screenshot, including those with a name of their own, which
  // is why the fourth call gives 4 and not 2.
  struct Shot {
    Json params;
    std::string name;
  } shots[] = {{Json::object(), "primitive_shot_42_1.png"},
               {{{"path", "../../etc/evil"}}, "evil.png"},
               {{{"path", "/tmp/x/pic.JPG"}}, "pic.JPG"},
               {{{"path", "dir/"}}, "primitive_shot_42_4.png"}};
  for (auto& c : shots) {
    Json r = prims.call("screenshot", c.params);
    EXPECT_TRUE(r["ok"]);
    EXPECT_EQ(fs::path(r["path"].get<std::string>()), data.path() / "data" / c.name);
    EXPECT_TRUE(fs::exists(data.path() / "data" / c.name));
  }
}

// An action for candidate 1001 while another chat (2002) is open, no
// checker given, on editors and send controls of other shapes: nothing
// reaches any chat; only steps outside the conversation pane run, and only
// for an established owner with 1001's chat open (or clicking 1001's row).
TEST_F(PrimitivesTest, WithoutACheckerAnActionWritesOnlyForItsOwnCandidate) {
  // One step together with the state it meets. An empty refusal means the step must run; otherwise
  // the text has to occur in the error, which pins down the rule that refused it and not just the
  // fact of a refusal.
  struct Case {
    std::string name;
    Json setup;
    std::string open;  // the chat open when the step runs
    bool owner_ok;
    std::string op;
    Json params;
    std::string refusal;  // empty: runs
  };
  auto batch = [](Json steps) { return Json{{"steps", std::move(steps)}}; };
  // The candidate's message is there so that the conversation has an item to click in the case
  // about the message list.
  const Json nested = {{"editorShape", "nested"},
                       {"conversation", Json::array({{{"role", "candidate"}, {"text", "你好，还招人吗"}}})}};
  const std::string free_text = "您好，我们这边还有个更好的岗位，加个微信聊 abc123";
  // The expected text tells the rules apart: a line break in the typed text, a target inside the
  // conversation pane, a chat that belongs to someone else, or an owner without an established
  // login. Clicking the row of 1001 while 2002 is open is the one step allowed in a foreign chat,
  // because it is the way to reach the right one.
  const std::vector<Case> cases = {
      {"textarea editor whose Enter sends", {{"editorShape", "textarea"}}, "1001", true, "type",
       {{"selector", "textarea.chat-input"}, {"text", "您好\n"}}, "换行"},
      {"textarea editor, no line break", {{"editorShape", "textarea"}}, "1001", true, "type",
       {{"selector", "textarea.chat-input"}, {"text", "您好"}}, "聊天会话区"},
      {"editor inside an iframe, focused", {{"editorShape", "iframe"}}, "1001", true, "type",
       {{"text", "您好"}}, "聊天会话区"},
      {"editor inside an iframe, a line break", {{"editorShape", "iframe"}}, "1001", true, "type",
       {{"text", "您好\n"}}, "换行"},
      {"icon send control", {{"iconSend", true}}, "1001", true, "click", {{"selector", ".chat-op > i"}},
       "聊天会话区"},
      {"batch typing then an icon send", {{"iconSend", true}}, "2002", true, "batch",
       batch(Json::array({{{"type", "type"}, {"params", {{"selector", ".chat-job-search"}, {"text", "您好"}}}},
                          {{"type", "click"}, {"params", {{"selector", ".chat-op > i"}}}}})),
       "不是本动作的候选人"},
      {"another candidate's chat open", Json::object(), "2002", true, "click",
       {{"selector", ".chat-label-item"}}, "当前打开的聊天(2002)不是本动作的候选人 1001"},
      {"the action's own row opens its chat", Json::object(), "2002", true, "click",
       {{"selector", ".geek-item[data-id='1001']"}}, ""},
      {"its own chat open", Json::object(), "1001", true, "click", {{"selector", ".chat-label-item"}}, ""},
      {"its own chat open, typing outside the pane", Json::object(), "1001", true, "type",
       {{"selector", ".chat-job-search"}, {"text", "客服"}}, ""},
      {"login not established for the owner", Json::object(), "1001", false, "click",
       {{"selector", ".chat-label-item"}}, "owner_unverified"},
      // The pane is known by what it holds, not by its names.
      {"an editor of other names three levels deep", nested, "1001", true, "type",
       {{"selector", ".msg-box"}, {"text", free_text}}, "聊天会话区"},
      {"its send control, an icon of another name", nested, "1001", true, "click", {{"selector", ".im-tools"}},
       "聊天会话区"},
      {"typing into it, then its icon", nested, "1001", true, "batch",
       batch(Json::array({{{"type", "type"}, {"params", {{"selector", ".msg-box"}, {"text", free_text}}}},
                          {{"type", "click"}, {"params", {{"selector", ".im-tools"}}}}})),
       "聊天会话区"},
      {"the message list itself", nested, "1001", true, "click", {{"selector", ".message-item"}}, "聊天会话区"},
      {"the own row still opens its chat", nested, "2002", true, "click",
       {{"selector", ".geek-item[data-id='1001']"}}, ""},
      {"a list tab outside the pane", nested, "1001", true, "click", {{"selector", ".chat-label-item"}}, ""},
      {"an editable outside the pane", {{"noteBox", true}}, "1001", true, "type",
       {{"selector", ".note-box"}, {"text", "备注"}}, "聊天会话区"},
  };
  Json rows = Json::array({{{"id", "1001"}, {"name", "张三"}, {"job", "客服"}, {"msg", "你好"}},
                           {{"id", "2002"}, {"name", "李四"}, {"job", "客服"}, {"msg", "在"}}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json setup = {{"rows", rows}, {"selected", c.open}};
    // The case's keys are laid over the common ones. A case without special needs passes an empty
    // object and not null, since both this merge and the lookup below need an object.
    setup.update(c.setup);
    fresh("/web/chat/index", chat_page_fixture(setup));
    // The frame loads on its own schedule, so the test waits until it is ready. Focus is then put
    // inside it, because these steps give no selector and type wherever the focus is.
    if (c.setup.value("editorShape", "") == "iframe") {
      ASSERT_TRUE(wait_until([&] { return page->evaluate("window.frameReady === true") == true; }));
      page->evaluate("document.querySelector('.editor-frame').contentDocument.querySelector('.input-body').focus()");
    }
    sa::PrimitivesOptions o = quick();
    // Names the candidate the action is for, which is what the open chat is compared with.
    o.data_id = "1001";
    o.owner_established = [&](const std::string&, long long owner) { return c.owner_ok && owner == 5; };
    sa::BossPrimitives prims(*page, 5, o);
    std::string error;
    try {
      Json r = prims.call(c.op, c.params);
      // A refused batch returns normally, with the reason in its last entry, while a single step
      // throws. Both are brought into the same variable so that one check covers them.
      if (c.op == "batch" && r["status"] != "complete") error = json_str(r["steps"].back(), "error");
    } catch (const sa::PrimitivePermissionDenied& e) {
      error = e.what();
    }
    if (c.refusal.empty())
      EXPECT_EQ(error, "");
    else
      EXPECT_NE(error.find(c.refusal), std::string::npos) << error;
    EXPECT_EQ(page->evaluate("window.log.sendClicks"), 0);
    // Only the recruiter's own messages are counted, because the nested cases begin with one from
    // the candidate.
    EXPECT_EQ(page->evaluate("S.conversation.filter(m => m.role === 'self').length"), 0);
    EXPECT_EQ(page->evaluate("Array.from(document.querySelectorAll('[contenteditable]')).map(e => e.innerText.trim()).join('')"),
              "");
  }
}

// A candidate on hold gets nothing from a writing step, with a checker or
// without: right before each click goes down and before any key, the
// action's candidate and the open chat are read again, then the check the
// runner installed on this thread (the server's word) is asked. A hold that
// lands between two steps of a batch stops the batch there.
TEST_F(PrimitivesTest, AWritingStepForAHeldCandidateTouchesNothing) {
  // One hold situation and the trace it must leave. asks and downs are exact, so they show where a
  // step stopped and not merely that it did.
  struct Case {
    std::string name;
    std::string open;       // the chat open, and the action's candidate unless `tool`
    bool held_here;         // its record is held on this computer
    bool tool;              // an agent tool: a checker allows all, no candidate named
    int runner_holds_at;    // the runner's check answers held from this ask on (0: never)
    std::string op;
    Json params;
    int asks;               // the runner's check was asked this often
    int downs;              // mouse buttons that went down on the page
  };
  // Typing with a selector first clicks to take the focus and then presses keys, so this one step
  // asks the runner's check twice and puts the mouse down once.
  const Json type_there = {{"selector", ".chat-job-search"}, {"text", "客服"}};
  // Three asks in all: the typing step's click and its keys, then the second step's click. A hold
  // from ask 3 on therefore lets the typing finish and stops before the second click, leaving one
  // mouse press instead of two.
  const Json batch = {{"steps", Json::array({{{"type", "type"}, {"params", type_there}},
                                             {{"type", "click"}, {"params", {{"selector", ".chat-label-item"}}}}})}};
  const std::vector<Case> cases = {
      // The server is asked first, this computer's record read after its
      // answer: a hold written here meanwhile counts.
      {"the action's candidate held here", "1001", true, false, 0, "click", {{"selector", ".chat-label-item"}}, 1, 0},
      {"the open chat held, a tool naming no candidate", "1002", true, true, 0, "type", type_there, 1, 0},
      {"held by the runner's check at the click", "1003", false, false, 1, "click",
       {{"selector", ".chat-label-item"}}, 1, 0},
      {"held by the runner's check between a batch's steps", "1004", false, false, 3, "batch", batch, 3, 1},
      {"not held: the batch runs", "1005", false, false, 0, "batch", batch, 3, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.held_here)
      storage::insert(domains::hr::interactions_table(), {{"data_id", c.open}, {"status", "needs_human_followup"}});
    Json rows = Json::array({{{"id", c.open}, {"name", "张三"}, {"job", "客服"}, {"msg", "你好"}}});
    fresh("/web/chat/index", chat_page_fixture({{"rows", rows}, {"selected", c.open}}));
    // Listening in the capture phase on the window counts a press before any handler of the page
    // could stop the event. A click refused in time must not even get as far as the button going
    // down.
    page->evaluate("() => { window.downs = 0; window.addEventListener('mousedown', () => window.downs++, true); }");
    // The tool cases get a checker that allows everything, to show that permission does not
    // override a hold.
    sa::PrimitivesOptions o = quick(c.tool ? sa::PermissionChecker([](auto&&...) { return Json{{"allow", true}}; })
                                           : sa::PermissionChecker());
    // A tool names no candidate, so the hold can only be found through the chat that is open.
    if (!c.tool) o.data_id = c.open;
    o.owner_established = [](const std::string&, long long) { return true; };
    sa::BossPrimitives prims(*page, 5, o);
    int asks = 0;
    browser::chat::ScopedPressHoldCheck runner([&](const browser::chat::GuardTarget& t) {
      EXPECT_EQ(t.row, c.open);
      // The count rises before the comparison, so with a value of 3 the first two asks pass and
      // the third throws.
      if (++asks >= c.runner_holds_at && c.runner_holds_at > 0)
        throw browser::HeldForReviewError("held on the server", "", "server");
    });
    // From here the call has two valid outcomes: a held case must throw and any other must return
    // complete. Both branches check this flag, so neither a missed hold nor a false one passes.
    const bool held = c.held_here || c.runner_holds_at > 0;
    try {
      Json r = prims.call(c.op, c.params);
      EXPECT_FALSE(held) << r.dump();
      EXPECT_EQ(r["status"], "complete") << r.dump();
    } catch (const browser::HeldForReviewError& e) {
      // The hold travels out of a batch as an exception, unlike a refused permission, which is
      // written into the batch's result.
      EXPECT_TRUE(held) << e.what();
      // A hold found in this computer's record names the candidate, while an error thrown by the
      // runner's check arrives with the fields it was made with.
      EXPECT_EQ(e.held_data_id, c.held_here ? c.open : "");
    }
    EXPECT_EQ(asks, c.asks);
    EXPECT_EQ(page->evaluate("window.downs"), c.downs);
    if (c.op != "click") {
      // The search box stays empty only when the hold came before the first press. When it falls
      // between the batch's steps, the text typed by the finished step remains, because stopping
      // does not undo earlier work.
      EXPECT_EQ(page->evaluate("document.querySelector('.chat-job-search').value"), held && c.downs == 0 ? "" : "客服");
    }
  }
}

// A list scan that ran out of its time budget answers the rows it read and
// says it is partial; a list read whole is complete.
TEST_F(PrimitivesTest, AListScanCutByItsTimeBudgetIsDegraded) {
  struct Case {
    int rows;
    std::string status;
  };
  // 1200 rows are meant to be more than a scan can read in the 300 ms set below, while three fit
  // easily.
  for (const auto& c : std::vector<Case>{{1200, "degraded"}, {3, "complete"}}) {
    SCOPED_TRACE(c.rows);
    Json rows = Json::array();
    for (int i = 1; i <= c.rows; ++i)
      rows.push_back({{"id", std::to_string(1000 + i)}, {"name", "候选人" + std::to_string(i)}, {"job", "客服"}});
    fresh("/web/chat/index", chat_page_fixture({{"rows", rows}}));
    sa::PrimitivesOptions o = quick();
    o.agent.chat.cdp_url = Chromium::shared().endpoint();
    o.agent.chat.pacer = &pacer;
    // The budget ends the reading, not the call: the rows gathered by then are still returned.
    o.agent.chat.full_scan_budget_ms = 300;
    sa::BossPrimitives prims(*page, 5, o);
    Json r = prims.call("scan", {{"bundle", "unread_list"}});
    EXPECT_EQ(r["status"], c.status) << r.dump().substr(0, 300);
    if (c.status == "degraded") {
      EXPECT_LT(r["data"].size(), 1200u);
      // The reason must give the same number of rows as the data holds, so the expected text is
      // built from the result, as the count depends on the speed of the machine.
      EXPECT_EQ(json_str(r, "degrade_reason"),
                "列表全量扫描达到时间预算 300 ms，只读到 " + std::to_string(r["data"].size()) + " 行，列表可能不完整");
    } else {
      EXPECT_EQ(r["data"].size(), 3u);
      // A complete scan leaves the key out altogether, so a caller may take its presence as the
      // sign of a partial list.
      EXPECT_FALSE(r.contains("degrade_reason"));
    }
  }
}

}  // namespace
}  // namespace korvana::testing
