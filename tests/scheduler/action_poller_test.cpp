#include "src/scheduler/action_poller.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "src/browser/agent/browser_agent.hpp"
#include "src/browser/chat/click_guard.hpp"
#include "src/browser/cookies/cookie_owner.hpp"
#include "src/domains/hr/repository/interactions.hpp"
#include "src/domains/hr/repository/write_hold.hpp"
#include "src/domains/hr/tables/core_tables.hpp"
#include "src/config/config.hpp"
#include "src/core/digest.hpp"
#include "src/core/text.hpp"
#include "src/link/device.hpp"
#include "src/link/link_state.hpp"
#include "src/link/rpa_pause.hpp"
#include "src/scheduler/action_executor.hpp"
#include "src/scheduler/job_bodies.hpp"
#include "src/auth/product_spec.hpp"
#include "src/scheduler/job_table.hpp"
#include "src/scheduler/runner.hpp"
#include "src/scheduler/watchdog.hpp"
#include "src/storage/platform_tables.hpp"
#include "src/storage/table.hpp"
#include "tests/browser/browser_fixture.hpp"
#include "tests/browser/chat_fixture.hpp"
#include "tests/domains/domains_fixture.hpp"
#include "tests/scheduler/page_site.hpp"
#include "tests/support/fake_http_server.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/wait.hpp"

namespace korvana::scheduler {
namespace {

namespace hr = domains::hr;
using korvana::testing::FakeAnswer;
using korvana::testing::FakeHttpServer;
using namespace std::chrono_literals;

Json pending_item(int id, const std::string& type, const std::string& data_id, Json payload) {
  return Json{{"id", id}, {"action_type", type}, {"data_id", data_id}, {"payload", payload}};
}

// A client database, a fake server behind SYNC_SERVER_URL and a recording
// executor; every action's result is answered 200 unless scripted.
class ActionPollerTest : public korvana::testing::HrDbTest {
 protected:
  void SetUp() override {
    HrDbTest::SetUp();
    storage::init_db();
    storage::db().transaction([](storage::Connection& c) { storage::create_all(c); });
    iso_->env().set("SYNC_SERVER_URL", server_.base_url());
    iso_->env().set("AGENT_TOKEN", "tok-1");
    iso_->env().unset("SYNC_TOKEN");
    link::resume();
    reset_run_state_for_tests();
    link::reset_device_caches_for_tests();
    link::reset_link_state_for_tests();
    server_.on("POST", "/api/sync/device-register",
               FakeAnswer::json({{"ok", true}, {"device_id", 5}, {"primary_user_id", 1}}));
    // Claims and reports answer 200 unless a status is scripted for the id.
    for (const char* what : {"claim", "result"})
      server_.on("POST", std::string("/api/action-queue/{id}/") + what,
                 [this, what = std::string(what)](const korvana::testing::RecordedRequest& req) {
                   std::lock_guard g(mu_);
                   const std::string id = req.path.substr(std::string("/api/action-queue/").size(),
                                                          req.path.rfind('/') - 18);
                   if (what == "result" && result_script_)
                     if (auto scripted = result_script_(id)) return *scripted;
                   auto& table = what == "claim" ? claim_answers_ : result_answers_;
                   auto it = table.find(id);
                   return it == table.end() ? FakeAnswer::json({{"ok", true}, {"id", std::stoll(id)}})
                                            : it->second;
                 });
    install_hooks();
  }
  // A restart of the client: everything this process held is forgotten,
  // the disk stays.
  void restart() {
    reset_action_poll_hooks_for_tests();
    link::reset_device_caches_for_tests();
    link::reset_link_state_for_tests();
    install_hooks();
  }
  void install_hooks() {
    ActionPollHooks hooks;
    hooks.execute = [this](const std::string& type, const std::string& data_id, const Json& payload,
                           const core::CancelToken& cancel) {
      {
        std::lock_guard g(mu_);
        executed_.push_back(data_id);
      }
      if (behaviour_) return behaviour_(type, data_id, payload, cancel);
      return Json{{"success", true}, {"details", {{"data_id", data_id}}}};
    };
    hooks.time_limit = [this](std::string_view) { return limit_; };
    // The steady clock moves on by `steady_step_` at every reading (an hour
    // unless a test drives it): every back-off has passed at the next poll.
    hooks.steady_now = [this] {
      std::lock_guard g(mu_);
      steady_ += steady_step_;
      return steady_;
    };
    hooks.poll_lost_locks = [this] { return lost_; };
    hooks.handle_lost_locks = [this](const Json& n) { handled_ = n; };
    set_action_poll_hooks(hooks);
  }
  void TearDown() override {
    reset_action_poll_hooks_for_tests();
    link::reset_device_caches_for_tests();
    link::reset_link_state_for_tests();
    link::resume();
    reset_run_state_for_tests();
    HrDbTest::TearDown();
  }
  void queue(Json items) { server_.on("GET", "/api/action-queue/pending", FakeAnswer::json({{"items", items}})); }
  Json report_of(int id) {
    auto r = server_.requests("POST", "/api/action-queue/" + std::to_string(id) + "/result");
    return r.empty() ? Json() : r.back().json();
  }

  void advance(std::chrono::seconds d) {
    std::lock_guard g(mu_);
    steady_ += d;
  }

  FakeHttpServer server_;
  std::mutex mu_;
  std::chrono::steady_clock::time_point steady_{};
  std::chrono::seconds steady_step_ = std::chrono::hours(1);
  std::function<std::optional<FakeAnswer>(const std::string& id)> result_script_;
  std::vector<std::string> executed_;
  std::chrono::milliseconds limit_ = 5s;
  Json lost_ = Json::array();
  Json handled_;
  std::map<std::string, FakeAnswer> claim_answers_, result_answers_;
  std::function<Json(const std::string&, const std::string&, const Json&, const core::CancelToken&)> behaviour_;
};

TEST_F(ActionPollerTest, MissingAddressOrCredentialSkipsWithoutAnyCall) {
  for (const char* key : {"SYNC_SERVER_URL", "AGENT_TOKEN"}) {
    korvana::testing::EnvGuard g;
    g.unset(key);
    Json r = poll_actions_once();
    EXPECT_EQ(r, (Json{{"skipped", true}, {"reason", "env not set"}})) << key;
  }
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(ActionPollerTest, EmptyQueueAnswersZeroCountsAndSendsCredentialAndLimit) {
  queue(Json::array());
  Json r = poll_actions_once();
  EXPECT_EQ(r, (Json{{"fetched", 0}, {"executed", 0}, {"errors", 0}, {"actions", Json::array()}}));
  auto req = server_.requests("GET", "/api/action-queue/pending").at(0);
  EXPECT_EQ(req.query_param("limit"), "10");
  EXPECT_EQ(req.header("Authorization"), "Bearer tok-1");
}

TEST_F(ActionPollerTest, FetchFailureIsASkipRecord) {
  server_.on("GET", "/api/action-queue/pending", FakeAnswer::status_only(502));
  Json r = poll_actions_once();
  EXPECT_EQ(r["skipped"], true);
  EXPECT_EQ(r["reason"].get<std::string>().rfind("fetch failed: ", 0), 0u);
}

TEST_F(ActionPollerTest, GroupsByOwnerRunSideBySideAndInOrderWithinAnOwner) {
  queue(Json::array({pending_item(1, "send_greeting", "a", {{"boss_account_owner_user_id", 3}}),
                     pending_item(2, "send_greeting", "b", {{"boss_account_owner_user_id", 3}}),
                     pending_item(3, "send_greeting", "c", {{"boss_account_owner_user_id", 5}})}));
  // Owner 5's action waits until owner 3's first action has started; owner
  // 3's first waits for owner 5's: only side-by-side groups get through.
  std::atomic<bool> a_started{false}, c_started{false};
  std::map<int64_t, int> running;
  int max_running_owner3 = 0;
  std::map<std::string, bool> overlapped;
  behaviour_ = [&](const std::string&, const std::string& data_id, const Json& payload,
                   const core::CancelToken&) {
    const int64_t owner = payload["boss_account_owner_user_id"];
    {
      std::lock_guard g(mu_);
      max_running_owner3 = std::max(max_running_owner3, owner == 3 ? ++running[3] : 0);
    }
    if (data_id == "a") a_started = true;
    if (data_id == "c") c_started = true;
    auto& other = data_id == "a" ? c_started : a_started;
    if (data_id != "b") {
      korvana::testing::wait_until([&] { return other.load(); }, 60s);
      std::lock_guard g(mu_);
      overlapped[data_id] = other.load();
    }
    {
      std::lock_guard g(mu_);
      if (owner == 3) --running[3];
    }
    return Json{{"success", data_id != "b"}, {"error", data_id == "b" ? Json("nope") : Json()}};
  };
  Json r = poll_actions_once();
  EXPECT_EQ(overlapped, (std::map<std::string, bool>{{"a", true}, {"c", true}}));
  EXPECT_EQ(max_running_owner3, 1);
  EXPECT_EQ(r["fetched"], 3);
  EXPECT_EQ(r["executed"], 3);
  EXPECT_EQ(r["errors"], 0);
  // Within owner 3 the order is kept.
  std::vector<std::string> owner3;
  for (auto& d : executed_)
    if (d != "c") owner3.push_back(d);
  EXPECT_EQ(owner3, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(report_of(2), (Json{{"success", false}, {"error", "nope"}, {"details", Json::object()}}));
  EXPECT_EQ(report_of(1)["success"], true);
  EXPECT_EQ(r["actions"].size(), 3u);
}

TEST_F(ActionPollerTest, ClaimRefusalsSkipAndOtherClaimFailuresCount) {
  queue(Json::array({pending_item(1, "send_greeting", "a", {}), pending_item(2, "send_greeting", "b", {}),
                     pending_item(3, "send_greeting", "c", {}), pending_item(4, "send_greeting", "d", {})}));
  claim_answers_["1"] = FakeAnswer::status_only(409);
  claim_answers_["2"] = FakeAnswer::json({{"detail", {{"code", "not_lock_holder"}}}}, 403);
  claim_answers_["3"] = FakeAnswer::status_only(500);
  Json r = poll_actions_once();
  EXPECT_EQ(executed_, (std::vector<std::string>{"d"}));
  EXPECT_EQ(r["executed"], 1);
  EXPECT_EQ(r["errors"], 1);
}

// A hold this computer keeps lifts at the claim when the server's answer
// says HR released it there (the server's record no longer held): a marked
// hold whose mark the release names, a hold from before the marks whose
// record was written before the release, whatever the record's key (a
// `mail:` record too). A hold made here after that release, one the
// release does not name, or an answer without the server's state keeps
// it; the lift comes before the action runs. A write whose claim says the
// server holds the candidate never runs (a `browser.*` write too). A write
// refused for the hold of the row its open reached asks the server about
// that row, lifts the hold HR released there and tries once more.
TEST_F(ActionPollerTest, AHoldReleasedOnTheServerLiftsAtTheClaimAndNoOtherDoes) {
  struct Case {
    std::string data_id;
    bool marked;
    int written_min_ago;  // the held record's last write (holds without a mark)
    std::string state;    // "released", "other_release", "still_held", "none", "held_again"
    bool lifted;
    bool runs = true;
    std::string type = "send_greeting";
    std::string row = "";  // the row the open reaches, held here too (released on the server)
  };
  const std::vector<Case> cases = {
      {"a", true, 0, "released", true},          {"b", true, 0, "other_release", false},
      {"c", false, 120, "released", true},       {"d", false, 10, "released", false},
      {"mail:u7", true, 0, "released", true},    {"mail:u8", false, 120, "released", true},
      {"e", true, 0, "none", false},             {"f", true, 0, "still_held", false, false},
      {"g", true, 0, "held_again", false},
      {"h", true, 0, "still_held", false, false, "browser.type"},
      {"mail:u9", true, 0, "released", true, true, "send_greeting", "r9"},
  };
  Json items = Json::array();
  int id = 40;
  std::map<std::string, std::string> status_at_run;
  std::map<std::string, std::string> row_of;
  Json row_states = Json::object();
  for (const auto& c : cases) {
    hr::repo::update_interaction(c.data_id, {{"status", "needs_human_followup"}, {"wait_action", "escalate"}});
    const std::string mark = json_str(hr::repo::get_interaction(c.data_id).value(), "hold_mark");
    ASSERT_EQ(mark.size(), 16u);
    if (!c.marked) {
      const std::string written = core::to_stored_text(core::now_utc() - std::chrono::minutes(c.written_min_ago));
      storage::db().transaction([&](storage::Connection& conn) {
        conn.exec("UPDATE interactions SET hold_mark = NULL, updated_at = ? WHERE data_id = ?", {written, c.data_id});
      });
    }
    // Held again here after HR's release on the server: a mark of its own.
    if (c.state == "held_again")
      hr::repo::hold_misdirected_write({.action = "send_message", .data_id = c.data_id, .row_id = "", .name = "",
                                         .other_id = "g-other", .other_name = "", .detail = ""});
    if (!c.row.empty()) {
      row_of[c.data_id] = c.row;
      hr::repo::update_interaction(c.row, {{"status", "needs_human_followup"}, {"wait_action", "escalate"}});
      row_states[c.row] = {{"interaction_status", "replied"},
                           {"released_hold_marks", json_str(hr::repo::get_interaction(c.row).value(), "hold_mark")},
                           {"hold_released_ago_s", 3600}};
    }
    // Released an hour ago by the server's clock.
    Json state = {{"interaction_status", "replied"},
                  {"released_hold_marks", c.marked ? "00000000000000aa " + mark : ""},
                  {"hold_released_ago_s", 3600}};
    if (c.state == "other_release") state["released_hold_marks"] = "00000000000000aa";
    if (c.state == "still_held") state["interaction_status"] = "needs_human_followup";
    Json answer = {{"ok", true}, {"id", id}};
    if (c.state != "none") answer["hold_state"] = state;
    claim_answers_[std::to_string(id)] = FakeAnswer::json(answer);
    Json payload = c.type == "browser.type" ? Json{{"params", {{"selector", "#in"}, {"text", "您好"}}}} : Json();
    items.push_back(pending_item(id++, c.type, c.data_id, payload));
  }
  server_.on("POST", "/api/sync/candidate-state-batch", FakeAnswer::json({{"items", row_states}}));
  queue(items);
  // The executor refuses as the guard at the click does: the action's
  // record or the row its open reached held here.
  behaviour_ = [&](const std::string&, const std::string& data_id, const Json&, const core::CancelToken&) {
    std::lock_guard g(mu_);
    status_at_run[data_id] = json_str(hr::repo::get_interaction(data_id).value_or(Json::object()), "status");
    const auto row = row_of.find(data_id);
    if (auto held = hr::repo::find_write_hold({data_id, row == row_of.end() ? "" : row->second}))
      return Json{{"success", true}, {"details", hr::repo::held_write_details(*held)}};
    return Json{{"success", true}, {"details", {{"sent", true}}}};
  };
  poll_actions_once();
  id = 40;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data_id);
    const std::string want = c.lifted ? "replied" : "needs_human_followup";
    EXPECT_EQ(status_at_run.count(c.data_id), c.runs ? 1u : 0u);
    if (c.runs) {
      EXPECT_EQ(status_at_run[c.data_id], want);
    }
    EXPECT_EQ(json_str(hr::repo::get_interaction(c.data_id).value(), "status"), want);
    const Json details = report_of(id++)["details"];
    if (!c.runs) {
      EXPECT_EQ(details["skip_reason"], "held_for_human_review");
      EXPECT_EQ(details["held_by"], "server");
    }
    if (!c.row.empty()) {
      EXPECT_EQ(json_str(hr::repo::get_interaction(c.row).value(), "status"), "replied");
      EXPECT_EQ(details["sent"], true) << "tried once more after the row's hold lifted";
    }
  }
  EXPECT_EQ(std::count(executed_.begin(), executed_.end(), "mail:u9"), 2);
}

// Another computer may hold the candidate after this client claimed a
// queued write: right before each press the client asks the server about
// the candidate (the action's record and the press's own, the requested id
// and the row its open reached), once per press. Held there: nothing is
// pressed and the answer is the skip answer. No answer of the server's
// own: nothing is pressed, and the action is not reported as done. A read
// asks nothing. The `browser.*` writes run for real on the chat page: each
// click and each typed text asks right before it touches the page, every
// writing step of a batch too.
TEST_F(ActionPollerTest, AQueuedWriteIsNotPressedForACandidateTheServerHoldsAfterTheClaim) {
  struct Case {
    std::string data_id;
    std::string type;
    std::string row;     // the row the open reached ("" : the requested id's)
    FakeAnswer answer;   // the server's answer at the press
    bool pressed;
    std::string result;  // "skip", "failed", "sent"
    size_t asks;
    // What happens while the server is asked: "held_here" (this computer
    // holds the candidate before the answer arrives), "late_once" (the first
    // ask gets no answer within its limit, the second one does), "late" (no
    // ask is answered within its limit).
    std::string during = "";
  };
  auto state = [](const std::string& id, const char* key, const char* value) {
    return FakeAnswer::json({{"ok", true}, {"items", {{id, {{key, value}}}}}});
  };
  const std::vector<Case> cases = {
      {"h1", "send_rejection", "", state("h1", "interaction_status", "needs_human_followup"), false, "skip", 1},
      {"h2", "request_resume", "", state("h2", "current_stage", "needs_human_followup"), false, "skip", 1},
      {"mail:u3", "send_greeting", "r3", state("r3", "interaction_status", "needs_human_followup"), false, "skip", 1},
      {"u5", "send_greeting", "", FakeAnswer::text("down", 503), false, "failed", 1},
      {"u6", "send_greeting", "", FakeAnswer::text("<html>proxy</html>", 200, "text/html"), false, "failed", 1},
      {"n8", "send_greeting", "", state("n8", "interaction_status", "replied"), true, "sent", 1},
      {"n9", "send_greeting", "", FakeAnswer::json({{"ok", true}, {"items", Json::object()}}), true, "sent", 1},
      {"n10", "scan_state_bundle", "", state("n10", "interaction_status", "needs_human_followup"), true, "sent", 0},
      {"l11", "send_greeting", "", state("l11", "interaction_status", "replied"), false, "skip", 1, "held_here"},
      {"l12", "send_greeting", "", state("l12", "interaction_status", "replied"), true, "sent", 2, "late_once"},
      {"l13", "send_greeting", "", state("l13", "interaction_status", "replied"), false, "failed", 2, "late"},
      {"l14", "send_greeting", "", state("l14", "interaction_status", "needs_human_followup"), false, "skip", 2,
       "late_once"},
      // Typing focuses its field with a click: held, that click is not made.
      {"3001", "browser.type", "", state("3001", "interaction_status", "needs_human_followup"), false, "skip", 1},
      {"3002", "browser.batch", "", state("3002", "current_stage", "needs_human_followup"), false, "skip", 1},
      // Not held: the batch's focusing click, its keys and its click each ask.
      {"3003", "browser.batch", "", state("3003", "interaction_status", "replied"), true, "done", 3},
  };
  // The `browser.*` rows: the candidate's chat open on the site's chat page,
  // its interaction open here, this Chrome's login the owner's.
  testing::FakeHttpServer site;
  iso_->env().set("BOSS_WEB_ORIGIN", site.base_url());
  const auto page_limit = [] { return core::Deadline::after(testing::scaled(std::chrono::seconds(15))); };
  browser::cdp::Page page = testing::shared_browser().new_page("about:blank", page_limit());
  ExecutorHooks executor;
  executor.with_site = [&](std::optional<int64_t>, const std::string&, const core::CancelToken&,
                           const std::function<void(ExecutorSite&)>& fn) {
    testing::PageSite s(page);
    fn(s);
  };
  set_executor_hooks(executor);
  browser::set_owner_record_for_tests(config::config().chrome_cdp_url, 2, true);
  const Json batch_steps = Json::array(
      {{{"type", "type"}, {"params", {{"selector", ".chat-job-search"}, {"text", "客服"}}}},
       {{"type", "click"}, {"params", {{"selector", ".chat-label-item"}}}}});
  std::map<std::string, Json> primitive_params = {
      {"3001", {{"selector", ".chat-job-search"}, {"text", "客服"}}},
      {"3002", {{"steps", batch_steps}}},
      {"3003", {{"steps", batch_steps}}}};
  for (const auto& [id, params] : primitive_params) {
    storage::insert(hr::interactions_table(), {{"data_id", id}, {"status", "new"}});
    Json rows = Json::array({{{"id", id}, {"name", "张三"}, {"job", "客服"}, {"msg", "你好"}}});
    site.on("GET", "/web/chat/" + id,
            FakeAnswer::text(testing::chat_page_fixture({{"rows", rows}, {"selected", id}}), 200,
                             "text/html; charset=utf-8"));
  }
  limit_ = 120s;
  std::map<std::string, const Case*> case_of;
  std::map<std::string, std::string> row_of;
  for (const auto& c : cases) {
    case_of[c.data_id] = &c;
    row_of[c.data_id] = c.row;
  }
  std::map<std::string, int> asked_so_far;
  server_.on("POST", "/api/sync/candidate-state-batch", [&](const korvana::testing::RecordedRequest& req) {
    const Json ids = req.json()["data_ids"];
    if (!ids.is_array() || ids.empty()) return FakeAnswer::status_only(422);
    const Case& c = *case_of.at(ids[0].get<std::string>());
    const int nth = ++asked_so_far[c.data_id];
    if (c.during == "held_here")
      hr::repo::update_interaction(c.data_id, {{"status", "needs_human_followup"}, {"wait_action", "escalate"}});
    if (c.during == "late" || (c.during == "late_once" && nth == 1)) return FakeAnswer::stalled();
    return c.answer;
  });
  // A stalled answer is never sent: the ask ends at its limit (long enough
  // for a loopback answer on a loaded machine, and each ask is made twice).
  set_press_hold_ask_limit_for_tests(testing::scaled(std::chrono::milliseconds(600)));
  Json items = Json::array();
  int id = 60;
  for (const auto& c : cases) {
    const bool primitive = primitive_params.count(c.data_id) > 0;
    items.push_back(pending_item(id++, c.type, c.data_id,
                                 primitive ? Json{{"boss_account_owner_user_id", 2},
                                                  {"params", primitive_params[c.data_id]}}
                                           : Json::object()));
  }
  queue(items);
  // The executor presses as every guarded press does: the checks right
  // before the button goes down, then the press.
  std::map<std::string, int> pressed;
  std::map<std::string, std::string> typed;
  behaviour_ = [&](const std::string& type, const std::string& data_id, const Json& payload,
                   const core::CancelToken& cancel) -> Json {
    if (type.starts_with("browser.")) {
      // Every mouse button and key that goes down on the page is counted.
      page.go_to(site.base_url() + "/web/chat/" + data_id, page_limit());
      page.evaluate(
          "() => { window.downs = 0; for (const t of ['mousedown', 'keydown'])"
          " window.addEventListener(t, () => window.downs++, true); return true; }");
      Json r = execute_action(type, data_id, payload, cancel);
      std::lock_guard g(mu_);
      pressed[data_id] = page.evaluate("window.downs").get<int>() > 0 ? 1 : 0;
      typed[data_id] = page.evaluate("document.querySelector('.chat-job-search').value").get<std::string>();
      return r;
    }
    browser::chat::GuardTarget target;
    target.data_id = data_id;
    target.row = row_of[data_id].empty() ? data_id : row_of[data_id];
    try {
      browser::chat::check_hold_before_press(target);
    } catch (const browser::HeldForReviewError& e) {
      return Json{{"success", true}, {"details", hr::repo::held_write_details({e.held_data_id, e.held_by})}};
    } catch (const browser::chat::ArmingGoneError& e) {
      return Json{{"success", false}, {"error", e.what()}, {"details", {{"sent", false}}}};
    }
    std::lock_guard g(mu_);
    ++pressed[data_id];
    return Json{{"success", true}, {"details", {{"sent", true}}}};
  };
  poll_actions_once();
  const auto asked = server_.requests("POST", "/api/sync/candidate-state-batch");
  id = 60;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data_id);
    EXPECT_EQ(pressed[c.data_id], c.pressed ? 1 : 0);
    size_t asks = 0;
    for (const auto& r : asked)
      if (r.json()["data_ids"][0] == c.data_id) {
        ++asks;
        Json want = Json::array({c.data_id});
        if (!c.row.empty()) want.push_back(c.row);
        EXPECT_EQ(r.json()["data_ids"], want);
        EXPECT_EQ(r.header("Authorization"), "Bearer tok-1");
      }
    EXPECT_EQ(asks, c.asks);
    const Json report = report_of(id++);
    EXPECT_EQ(report["success"], c.result != "failed") << report.dump();
    EXPECT_EQ(json_bool(report["details"], "sent", false), c.result == "sent") << report.dump();
    if (primitive_params.count(c.data_id)) {
      EXPECT_EQ(typed[c.data_id], c.pressed ? "客服" : "");
      if (c.result == "done") {
        EXPECT_EQ(report["details"]["status"], "complete") << report.dump();
      }
    }
    if (c.result == "skip") {
      EXPECT_EQ(report["details"]["skip_reason"], "held_for_human_review");
      EXPECT_EQ(report["details"]["needs_human_review"], true);
      EXPECT_EQ(report["details"]["held_by"], c.during == "held_here" ? "local" : "server");
    } else {
      EXPECT_FALSE(report["details"].contains("skip_reason"));
    }
  }
  reset_executor_hooks_for_tests();
  browser::reset_owner_records_for_tests();
  page.close(page_limit());
}

TEST_F(ActionPollerTest, FailingHandlerIsReportedAsExecutionException) {
  queue(Json::array({pending_item(7, "request_resume", "a", nullptr)}));
  behaviour_ = [](auto&&...) -> Json { throw std::runtime_error("page gone"); };
  Json r = poll_actions_once();
  EXPECT_EQ(report_of(7)["error"], "execution exception: page gone");
  EXPECT_EQ(r["executed"], 1);
  EXPECT_EQ(r["actions"][0], (Json{{"id", 7}, {"type", "request_resume"}, {"data_id", "a"}, {"success", false}}));
}

TEST_F(ActionPollerTest, TimeLimitCancelsTheActionAndFreesItsLockForTheNext) {
  limit_ = 1s;
  queue(Json::array({pending_item(1, "send_greeting", "slow", {{"boss_account_owner_user_id", 2}}),
                     pending_item(2, "send_greeting", "next", {{"boss_account_owner_user_id", 2}})}));
  // The session lock as a flag under a mutex and a condition rather than a
  // std::timed_mutex: ThreadSanitizer does not follow the clock-based lock of
  // the latter and reports its unlock as one of an unlocked mutex.
  std::mutex session_mu;
  std::condition_variable session_cv;
  bool session_held = false;
  bool next_got_lock = false;
  behaviour_ = [&](const std::string&, const std::string& data_id, const Json&, const core::CancelToken& cancel) {
    // The slow action lets go of the lock as it unwinds; however late that
    // is, the next one gets it.
    {
      std::unique_lock g(session_mu);
      if (!session_cv.wait_for(g, 60s, [&] { return !session_held; })) return Json{{"success", false}};
      session_held = true;
    }
    struct Release {
      std::mutex& mu;
      std::condition_variable& cv;
      bool& held;
      ~Release() {
        std::lock_guard g(mu);
        held = false;
        cv.notify_all();
      }
    } release{session_mu, session_cv, session_held};
    if (data_id == "next") {
      next_got_lock = true;
      return Json{{"success", true}};
    }
    core::sleep_for(60s, cancel);  // unwinds by core::Cancelled at the limit
    return Json{{"success", true}};
  };
  Json r = poll_actions_once();
  EXPECT_EQ(report_of(1)["error"], "execution timeout 1s (send_greeting)");
  EXPECT_TRUE(next_got_lock);
  EXPECT_EQ(r["executed"], 2);
}

// A report that fails is tried once in the run's poll, with no wait there:
// it counts an error and waits for its back-off.
TEST_F(ActionPollerTest, AFailedReportIsTriedOnceThenWaitsForItsBackOff) {
  queue(Json::array({pending_item(4, "send_greeting", "a", {})}));
  result_answers_["4"] = FakeAnswer::status_only(500);
  Json r = poll_actions_once();
  EXPECT_EQ(server_.count("POST", "/api/action-queue/4/result"), 1u);
  EXPECT_EQ(r["results_waiting"], 1);
  EXPECT_EQ(r["errors"], 1);
  EXPECT_EQ(r["executed"], 0);
  EXPECT_TRUE(r["actions"].empty());
}

// The server refuses results for a while (a restart or a deploy): the
// result is kept on disk and handed over at a later poll,
// before the pending list; the action, swept back to pending meanwhile, is
// neither claimed nor run again.
TEST_F(ActionPollerTest, AResultTheServerCannotTakeArrivesAtALaterPollAndTheActionRunsOnce) {
  queue(Json::array({pending_item(4, "publish_job", "job:9", {})}));
  result_answers_["4"] = FakeAnswer::status_only(503);
  Json first = poll_actions_once();
  EXPECT_EQ(first["errors"], 1);
  EXPECT_EQ(first["executed"], 0);
  EXPECT_EQ(first["results_waiting"], 1);
  EXPECT_EQ(server_.count("POST", "/api/action-queue/4/result"), 1u);
  const auto kept = config::user_data_root() / "action_results_pending.json";
  ASSERT_TRUE(std::filesystem::exists(kept));  // survives a restart of the client
  const Json sent = report_of(4);

  // Still down; the stale sweep has put the action back in the list.
  Json second = poll_actions_once();
  EXPECT_EQ(second["fetched"], 1);
  EXPECT_EQ(second["executed"], 0);
  EXPECT_EQ(second["results_waiting"], 1);
  EXPECT_EQ(server_.count("POST", "/api/action-queue/4/result"), 2u);

  // Back: the waiting result goes first, then the list.
  result_answers_.erase("4");
  queue(Json::array());
  Json third = poll_actions_once();
  EXPECT_EQ(third, (Json{{"fetched", 0},
                         {"executed", 1},
                         {"errors", 0},
                         {"actions", Json::array({{{"id", 4},
                                                   {"type", "publish_job"},
                                                   {"data_id", "job:9"},
                                                   {"success", true}}})}}));
  EXPECT_EQ(report_of(4), sent);
  {
    // Delivered: kept in the record, no longer sent, so it never runs here again.
    std::ifstream in(kept);
    const Json list = Json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["unsent"], "delivered");
  }
  EXPECT_EQ(server_.count("POST", "/api/action-queue/4/claim"), 1u);
  EXPECT_EQ(executed_.size(), 1u);
  auto all = server_.requests();
  size_t last_result = 0, last_fetch = 0;
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i].path == "/api/action-queue/4/result") last_result = i;
    if (all[i].path == "/api/action-queue/pending") last_fetch = i;
  }
  EXPECT_LT(last_result, last_fetch);
  EXPECT_EQ(poll_actions_once()["executed"], 0);  // sent once only
  EXPECT_EQ(server_.count("POST", "/api/action-queue/4/result"), 3u);
}

// A result the server itself says it no longer takes (the action was
// finished elsewhere, is gone, or is not this client's) leaves at once and is
// not sent again; the same statuses from something in front of the server
// (no code, no detail naming the action) keep it.
TEST_F(ActionPollerTest, OnlyTheServersOwn404Or409EndsAResult) {
  struct Case {
    const char* name;
    FakeAnswer answer;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"finished, with code", FakeAnswer::json({{"detail", "action 1 已结束 (status=done)"}, {"code", "action_finished"}}, 409), false},
      {"unknown, with code", FakeAnswer::json({{"detail", "action 2 不存在"}, {"code", "action_unknown"}}, 404), false},
      {"claimed elsewhere, with code", FakeAnswer::json({{"detail", "x"}, {"code", "action_not_claimed_here"}}, 409), false},
      {"older server: detail names the action", FakeAnswer::json({{"detail", "action 4 已被其他设备领取"}}, 409), false},
      {"a proxy's bare 404", FakeAnswer::text("<html>Not Found</html>", 404, "text/html"), true},
      {"a proxy's JSON 404", FakeAnswer::status_only(404), true},
      {"detail naming another action", FakeAnswer::json({{"detail", "action 77 不存在"}}, 404), true},
      {"an unknown code", FakeAnswer::json({{"detail", "action 8 x"}, {"code", "busy"}}, 409), true},
  };
  int id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++id;
    const std::string sid = std::to_string(id);
    queue(Json::array({pending_item(id, "send_greeting", "a" + sid, {})}));
    result_answers_[sid] = c.answer;
    Json r = poll_actions_once();
    EXPECT_EQ(r["errors"], 1);
    EXPECT_EQ(r.contains("results_waiting"), c.kept);
    queue(Json::array());
    poll_actions_once();
    EXPECT_EQ(server_.count("POST", "/api/action-queue/" + sid + "/result"), c.kept ? 2u : 1u);
    bool shown = false;
    for (const Json& p : link::link_problems())
      if (p["code"] == "result_reply_foreign") shown = true;
    EXPECT_EQ(shown, c.kept);
    // Taken at last: the result leaves and the console notice ends.
    result_answers_.erase(sid);
    poll_actions_once();
    EXPECT_FALSE(poll_actions_once().contains("results_waiting"));
    link::reset_link_state_for_tests();
  }
}

// A body the server can never take (422) is replaced by a minimal failed
// report with a warning and does not hold back the results behind it; a 5xx
// of one entry does not either.
TEST_F(ActionPollerTest, ARefusedResultEndsAndNeverHoldsBackTheOthers) {
  queue(Json::array({pending_item(1, "send_greeting", "a", {}), pending_item(2, "send_greeting", "b", {}),
                     pending_item(3, "send_greeting", "c", {})}));
  for (const char* id : {"1", "2", "3"}) result_answers_[id] = FakeAnswer::status_only(503);
  EXPECT_EQ(poll_actions_once()["results_waiting"], 3);

  result_answers_["1"] = FakeAnswer::json(
      {{"detail", Json::array({{{"loc", {"body", "error"}}, {"msg", "str type expected"}, {"type", "type_error.str"}}})}},
      422);
  result_answers_["2"] = FakeAnswer::status_only(500);
  result_answers_.erase("3");
  korvana::testing::LogCapture log;
  queue(Json::array());
  Json r = poll_actions_once();
  EXPECT_EQ(r["executed"], 1);
  EXPECT_EQ(r["actions"][0]["id"], 3);
  EXPECT_EQ(r["results_waiting"], 1);
  EXPECT_EQ(log.count("report 1 被服务器拒收"), 1);
  // The rejected one went once more as a minimal failed report and is not
  // sent again; the failing one is, quietly.
  poll_actions_once();
  EXPECT_EQ(server_.count("POST", "/api/action-queue/1/result"), 3u);
  EXPECT_EQ(report_of(1), (Json{{"success", false},
                                {"error", "结果被服务器拒收（HTTP 422）"},
                                {"details", Json::object()}}));
  EXPECT_EQ(server_.count("POST", "/api/action-queue/2/result"), 3u);
  EXPECT_EQ(log.count("补报 report 2 仍失败"), 1);
  EXPECT_EQ(executed_.size(), 3u);
}

// Results kept while server S1 was down are S1's: after the computer is
// pointed at S2 (new address, new token), S2's actions with the same ids
// are never closed with them; they are claimed and run here.
TEST_F(ActionPollerTest, ResultsOfAnotherServerNeverCloseItsActions) {
  queue(Json::array({pending_item(2, "publish_job", "job:1", {}), pending_item(3, "send_greeting", "a", {})}));
  behaviour_ = [](const std::string& type, const std::string&, const Json&, const core::CancelToken&) {
    if (type == "publish_job") return Json{{"success", true}, {"boss_part_time_job_id", "OLD-777"}};
    return Json{{"success", false}, {"error", "S1"}};
  };
  result_answers_["2"] = result_answers_["3"] = FakeAnswer::status_only(503);
  EXPECT_EQ(poll_actions_once()["results_waiting"], 2);

  FakeHttpServer s2;
  s2.on("POST", "/api/sync/device-register", FakeAnswer::json({{"ok", true}, {"device_id", 9}}));
  s2.on("GET", "/api/action-queue/pending",
        FakeAnswer::json({{"items", Json::array({pending_item(2, "send_greeting", "s2-x", {}),
                                                 pending_item(3, "send_greeting", "s2-y", {})})}}));
  for (const char* what : {"claim", "result"})
    s2.on("POST", std::string("/api/action-queue/{id}/") + what, [](const korvana::testing::RecordedRequest& r) {
      return FakeAnswer::json({{"ok", true}, {"id", std::stoll(r.path.substr(18, r.path.rfind('/') - 18))}});
    });
  iso_->env().set("SYNC_SERVER_URL", s2.base_url() + "/");
  iso_->env().set("AGENT_TOKEN", "tok-s2");
  behaviour_ = nullptr;
  Json r = poll_actions_once();
  EXPECT_EQ(r["executed"], 2);
  EXPECT_FALSE(r.contains("results_waiting"));
  for (const char* id : {"2", "3"}) {
    auto sent = s2.requests("POST", std::string("/api/action-queue/") + id + "/result");
    ASSERT_EQ(sent.size(), 1u) << id;
    EXPECT_EQ(sent[0].json()["success"], true) << id;
    EXPECT_FALSE(sent[0].json().contains("boss_part_time_job_id")) << id;
  }
  EXPECT_EQ(s2.count("POST", "/api/action-queue/2/claim"), 1u);
}

// Same server, new token of another company: the kept results are dropped;
// a new token of the same company sends them (it registers first).
TEST_F(ActionPollerTest, KeptResultsFollowTheCompanyTheyWereMadeFor) {
  struct Case {
    const char* name;
    const char* company_after;
    bool sent;
  };
  for (const Case& c : {Case{"another company", "coB", false}, Case{"same company", "coA", true}}) {
    SCOPED_TRACE(c.name);
    link::reset_device_caches_for_tests();
    iso_->env().set("AGENT_TOKEN", std::string("tok-a-") + c.name);
    server_.on("POST", "/api/sync/device-register",
               FakeAnswer::json({{"ok", true}, {"device_id", 5}, {"company_id", "coA"}}));
    const int id = c.sent ? 21 : 20;
    const std::string sid = std::to_string(id);
    queue(Json::array({pending_item(id, "send_greeting", "x", {})}));
    result_answers_[sid] = FakeAnswer::status_only(503);
    ASSERT_EQ(poll_actions_once()["results_waiting"], 1);
    result_answers_.erase(sid);

    server_.on("POST", "/api/sync/device-register",
               FakeAnswer::json({{"ok", true}, {"device_id", 6}, {"company_id", c.company_after}}));
    iso_->env().set("AGENT_TOKEN", std::string("tok-b-") + c.name);
    queue(Json::array());
    Json r = poll_actions_once();
    EXPECT_FALSE(r.contains("results_waiting"));
    auto sent = server_.requests("POST", "/api/action-queue/" + sid + "/result");
    EXPECT_EQ(sent.size(), c.sent ? 2u : 1u);
    if (c.sent) {
      EXPECT_EQ(sent.back().header("Authorization"), std::string("Bearer tok-b-") + c.name);
    }
  }
}

// While results wait, or while the registration is refused, nothing new is
// claimed; the waiting results themselves still go (the server takes them
// by the claiming token).
TEST_F(ActionPollerTest, NoClaimWhileResultsWaitOrTheRegistrationIsRefused) {
  queue(Json::array({pending_item(1, "send_greeting", "a", {})}));
  result_answers_["1"] = FakeAnswer::status_only(503);
  poll_actions_once();
  queue(Json::array({pending_item(2, "send_greeting", "b", {})}));
  Json held = poll_actions_once();
  EXPECT_EQ(held["claims_held"], "results_waiting");
  EXPECT_EQ(server_.count("POST", "/api/action-queue/2/claim"), 0u);

  // A new token whose registration is refused: the waiting result (made
  // with the old token, same server) is sent anyway; no claim.
  server_.on("POST", "/api/sync/device-register",
             FakeAnswer::json({{"detail", "device_uuid 已绑定其他用户的有效凭证"}}, 403));
  iso_->env().set("AGENT_TOKEN", "tok-held");
  result_answers_.erase("1");
  Json refused = poll_actions_once();
  EXPECT_EQ(refused["claims_held"], "device_not_registered");
  EXPECT_EQ(refused["executed"], 1);
  EXPECT_EQ(server_.requests("POST", "/api/action-queue/1/result").back().header("Authorization"),
            "Bearer tok-held");
  EXPECT_EQ(server_.count("POST", "/api/action-queue/2/claim"), 0u);
  EXPECT_EQ(executed_, (std::vector<std::string>{"a"}));
}

// A result refused for the credential (401 / 403) is not held for a new
// token: it goes again on its back-off with whichever token is current,
// also when an earlier version marked it as refused for this token.
TEST_F(ActionPollerTest, AResultRefusedForTheCredentialGoesAgainOnItsBackOff) {
  queue(Json::array({pending_item(1, "send_greeting", "a", {})}));
  result_answers_["1"] = FakeAnswer::status_only(403);
  EXPECT_EQ(poll_actions_once()["results_waiting"], 1);
  EXPECT_EQ(server_.count("POST", "/api/action-queue/1/result"), 1u);
  queue(Json::array());
  poll_actions_once();
  EXPECT_EQ(server_.count("POST", "/api/action-queue/1/result"), 2u);
  result_answers_.erase("1");
  iso_->env().set("AGENT_TOKEN", "tok-2");
  EXPECT_EQ(poll_actions_once()["executed"], 1);
  EXPECT_EQ(server_.requests("POST", "/api/action-queue/1/result").back().header("Authorization"),
            "Bearer tok-2");

  const std::string fingerprint = core::sha256_hex("Authorization:Bearer tok-2\n").substr(0, 16);
  const Json old{{"id", 7},
                 {"type", "send_greeting"},
                 {"data_id", "b"},
                 {"report", {{"success", true}, {"error", nullptr}, {"details", Json::object()}}},
                 {"server", server_.base_url()},
                 {"company", ""},
                 {"token", fingerprint},
                 {"held_for", fingerprint}};
  { std::ofstream(config::user_data_root() / "action_results_pending.json") << dump_stored(Json::array({old})); }
  EXPECT_EQ(poll_actions_once()["executed"], 1);
  EXPECT_EQ(report_of(7)["success"], true);
}

// The waiting-results file: a damaged one is kept aside (not overwritten)
// with one warning; when it cannot be written (a folder in its place) the
// log says the result was not saved, the result is still sent from memory
// and the action is not run again.
TEST_F(ActionPollerTest, TheWaitingResultsFileIsNeverLostInSilence) {
  const auto kept = config::user_data_root() / "action_results_pending.json";
  std::filesystem::create_directories(kept.parent_path());
  struct Case {
    const char* name;
    std::string content;
  };
  for (const Case& c : {Case{"cut short", R"([{"id": 1, "type": "send_gre)"}, Case{"not a list", "{}"}}) {
    SCOPED_TRACE(c.name);
    { std::ofstream(kept) << c.content; }
    korvana::testing::LogCapture log;
    queue(Json::array());
    poll_actions_once();
    poll_actions_once();
    EXPECT_EQ(log.count("待补报结果文件无法解析"), 1);
    int aside = 0;
    for (const auto& e : std::filesystem::directory_iterator(kept.parent_path()))
      if (e.path().filename().string().rfind("action_results_pending.json.corrupt-", 0) == 0) {
        ++aside;
        std::ifstream in(e.path());
        std::string text((std::istreambuf_iterator<char>(in)), {});
        EXPECT_EQ(text, c.content);
        std::filesystem::remove(e.path());
      }
    EXPECT_EQ(aside, 1);
  }

  std::filesystem::create_directories(kept);  // a folder where the file goes
  korvana::testing::LogCapture log;
  queue(Json::array({pending_item(5, "send_greeting", "a", {})}));
  result_answers_["5"] = FakeAnswer::status_only(503);
  Json r = poll_actions_once();
  EXPECT_EQ(r["results_waiting"], 1);
  EXPECT_TRUE(log.has("结果未保存到磁盘"));
  EXPECT_FALSE(log.has("结果已保存"));
  poll_actions_once();
  poll_actions_once();
  EXPECT_EQ(log.count("写待补报结果失败"), 1);
  EXPECT_EQ(log.count("位置被占用"), 1);
  result_answers_.erase("5");
  queue(Json::array());  // taken: the server no longer lists it
  EXPECT_EQ(poll_actions_once()["executed"], 1);
  EXPECT_EQ(executed_.size(), 1u);
  EXPECT_EQ(server_.count("POST", "/api/action-queue/5/claim"), 1u);
}

// A token written anew without a restart: the device registers with it
// once, before the next claim.
TEST_F(ActionPollerTest, ANewTokenRegistersTheDeviceOnceBeforeTheNextClaim) {
  queue(Json::array());
  poll_actions_once();
  poll_actions_once();
  ASSERT_EQ(server_.count("POST", "/api/sync/device-register"), 1u);

  iso_->env().set("AGENT_TOKEN", "tok-2");
  queue(Json::array({pending_item(8, "send_greeting", "a", {})}));
  EXPECT_EQ(poll_actions_once()["executed"], 1);
  queue(Json::array());
  poll_actions_once();
  auto registrations = server_.requests("POST", "/api/sync/device-register");
  ASSERT_EQ(registrations.size(), 2u);
  EXPECT_EQ(registrations[1].header("Authorization"), "Bearer tok-2");
  auto all = server_.requests();
  size_t registered_at = all.size(), claimed_at = all.size();
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i].path == "/api/sync/device-register" &&
        all[i].header("Authorization") == "Bearer tok-2" && registered_at == all.size())
      registered_at = i;
    if (all[i].path == "/api/action-queue/8/claim") claimed_at = i;
  }
  EXPECT_LT(registered_at, claimed_at);
  EXPECT_EQ(all[claimed_at].header("Authorization"), "Bearer tok-2");
}

// ---- One execution per action, whatever comes between run and report ----

// The server's queue as the real one keeps it: a claim moves an action to
// running on the claiming device (every token of this computer registers as
// device 5), a report from that device ends it once, the lease returns a
// running action to pending. Something in front of the server (`front`)
// may answer a report first.
struct QueueModel {
  struct Action {
    std::string status = "pending";
    std::optional<int64_t> claimer;
  };
  std::mutex mu;
  std::map<int, Action> actions;
  // Answers that stand in for the server's while they last.
  std::function<std::optional<FakeAnswer>(const Json& body)> front;
  std::string company = "coA";
  std::string server_id = "srv-1";

  // The server's own answer: it names the server in its id header.
  FakeAnswer own(FakeAnswer a) const {
    a.with_header(link::kServerIdHeader, server_id);
    return a;
  }
  void serve(FakeHttpServer& server) {
    server.on("POST", "/api/sync/device-register", [this](const korvana::testing::RecordedRequest&) {
      std::lock_guard g(mu);
      return own(FakeAnswer::json({{"ok", true},
                               {"device_id", 5},
                               {"primary_user_id", 1},
                               {"company_id", company},
                               {"server_id", server_id}}));
    });
    server.on("GET", "/api/action-queue/pending", [this](const korvana::testing::RecordedRequest&) {
      std::lock_guard g(mu);
      Json items = Json::array();
      for (const auto& [id, a] : actions)
        if (a.status == "pending") items.push_back(pending_item(id, "send_greeting", "d" + std::to_string(id), {}));
      return own(FakeAnswer::json({{"items", items}}));
    });
    server.on("POST", "/api/action-queue/{id}/claim", [this](const korvana::testing::RecordedRequest& r) {
      std::lock_guard g(mu);
      const int id = std::stoi(r.path.substr(18));
      Action& a = actions[id];
      if (a.status != "pending") return own(FakeAnswer::json({{"detail", "action 不在 pending 状态"}}, 409));
      a.status = "running";
      a.claimer = 5;
      return own(FakeAnswer::json({{"ok", true}, {"id", id}, {"data_id", "d" + std::to_string(id)},
                                   {"action_type", "send_greeting"}, {"payload", Json::object()}}));
    });
    server.on("POST", "/api/action-queue/{id}/result", [this](const korvana::testing::RecordedRequest& r) {
      std::lock_guard g(mu);
      if (front)
        if (auto answer = front(r.json())) return *answer;
      const int id = std::stoi(r.path.substr(18));
      auto it = actions.find(id);
      const std::string name = "action " + std::to_string(id);
      if (it == actions.end())
        return own(FakeAnswer::json({{"detail", name + " 不存在"}, {"code", "action_unknown"}}, 404));
      if (it->second.status != "pending" && it->second.status != "running")
        return own(FakeAnswer::json({{"detail", name + " 已结束"}, {"code", "action_finished"}}, 409));
      if (it->second.claimer != 5)
        return own(FakeAnswer::json({{"detail", name + " 未被本设备领取"}, {"code", "action_not_claimed_here"}}, 409));
      it->second.status = r.json().value("success", false) ? "done" : "failed";
      return own(FakeAnswer::json({{"ok", true}, {"id", id}, {"status", it->second.status}}));
    });
  }
  void lease() {
    std::lock_guard g(mu);
    for (auto& [id, a] : actions)
      if (a.status == "running") a.status = "pending";
  }
  std::string status_of(int id) {
    std::lock_guard g(mu);
    return actions[id].status;
  }
};

TEST_F(ActionPollerTest, AnActionRunsOnceWhateverComesBetweenRunAndReport) {
  struct Answer {
    const char* name;
    FakeAnswer answer;
    // The server's own refusal of this body: it stands while the body is the
    // full report. Anything else answers the first `times` reports.
    bool refuses_the_body = false;
    int times = 3;
  };
  // A proxy that copied the server's id onto an end of its own: the report
  // is closed, and the action offered again must still not run twice.
  FakeAnswer forged_with_id = FakeAnswer::json({{"detail", "x"}, {"code", "action_unknown"}}, 404);
  forged_with_id.with_header(link::kServerIdHeader, "srv-1");
  const std::vector<Answer> answers = {
      {"server 400", FakeAnswer::json({{"detail", Json::array({{{"loc", {"body"}}, {"msg", "x"}, {"type", "t"}}})}}, 400), true},
      {"server 413", FakeAnswer::json({{"detail", "Request Entity Too Large"}}, 413), true},
      {"server 422", FakeAnswer::json({{"detail", Json::array({{{"loc", {"body"}}, {"msg", "x"}, {"type", "t"}}})}}, 422), true},
      {"400 of another shape", FakeAnswer::json({{"detail", "bad"}}, 400)},
      {"422 of another shape", FakeAnswer::json({{"detail", "bad"}}, 422)},
      {"a forged end without the server's id",
       FakeAnswer::json({{"detail", "x"}, {"code", "action_unknown"}}, 404)},
      {"a forged end carrying the server's id", forged_with_id, false, 1},
      {"a 2xx page", FakeAnswer::text("<html>ok</html>", 200, "text/html")},
      {"2xx of another shape", FakeAnswer::json({{"status", "ok"}})},
      {"400 page", FakeAnswer::text("<html>400</html>", 400, "text/html")},
      {"413 page", FakeAnswer::text("<html>413</html>", 413, "text/html")},
      {"422 page", FakeAnswer::text("<html>422</html>", 422, "text/html")},
      {"401 page", FakeAnswer::text("<html>401</html>", 401, "text/html")},
      {"server 403", FakeAnswer::json({{"detail", "只读角色无权管理客户端凭证"}}, 403)},
      {"404 without code", FakeAnswer::json({{"detail", "Not Found"}}, 404)},
      {"409 without code", FakeAnswer::text("<html>409</html>", 409, "text/html")},
      {"cut", FakeAnswer::dropped()},
      {"500", FakeAnswer::status_only(500)},
  };
  enum Between { kLease, kHandOver, kAlias, kRestart, kKilledDuringRun };
  const std::vector<std::pair<Between, const char*>> betweens = {
      {kLease, "lease"},
      {kHandOver, "hand-over to another user"},
      {kAlias, "another spelling of the address"},
      {kRestart, "restart"},
      {kKilledDuringRun, "killed during the run"}};
  const auto record = config::user_data_root() / "action_results_pending.json";
  const std::string address = server_.base_url();
  int id = 100;
  for (const Answer& answer : answers) {
    for (const auto& [between, between_name] : betweens) {
      SCOPED_TRACE(std::string(answer.name) + " / " + between_name);
      ++id;
      iso_->env().set("SYNC_SERVER_URL", address);
      iso_->env().set("AGENT_TOKEN", "tok-1");
      std::filesystem::remove(record);
      restart();
      executed_.clear();
      QueueModel model;
      model.actions[id];
      int fronted = 0;
      model.front = [&](const Json& body) -> std::optional<FakeAnswer> {
        if (answer.refuses_the_body)
          return body["details"].empty() ? std::nullopt : std::optional(model.own(answer.answer));
        return fronted++ < answer.times ? std::optional(answer.answer) : std::nullopt;
      };
      model.serve(server_);
      std::string at_kill;
      behaviour_ = [&](const std::string&, const std::string& data_id, const Json&, const core::CancelToken&) {
        std::ifstream in(record);
        at_kill.assign(std::istreambuf_iterator<char>(in), {});
        return Json{{"success", true}, {"details", {{"greeted", data_id}}}};
      };
      poll_actions_once();

      model.lease();
      switch (between) {
        case kLease:
          break;
        case kHandOver:
          iso_->env().set("AGENT_TOKEN", "tok-colleague");
          break;
        case kAlias: {
          std::string alias = address;
          alias.replace(alias.find("127.0.0.1"), 9, "LOCALHOST");
          iso_->env().set("SYNC_SERVER_URL", alias + "/");
          break;
        }
        case kRestart:
          restart();
          break;
        case kKilledDuringRun:
          ASSERT_NE(at_kill.find("started_at"), std::string::npos);
          { std::ofstream(record, std::ios::trunc) << at_kill; }
          restart();
          break;
      }
      for (int round = 0; round < 4; ++round) poll_actions_once();
      EXPECT_EQ(executed_.size(), 1u);
      EXPECT_NE(model.status_of(id), "running");
      EXPECT_NE(model.status_of(id), "pending");
      EXPECT_FALSE(poll_actions_once().contains("results_waiting"));
      if (between == kKilledDuringRun)
        EXPECT_EQ(server_.requests("POST", "/api/action-queue/" + std::to_string(id) + "/result")
                      .back()
                      .json()["error"],
                  "本机已执行过，结果未知，未重试");
    }
  }
}

// The record keeps at most 500 entries (the earliest kept leave first) and
// none started more than 14 days ago; each leaves with one warning.
TEST_F(ActionPollerTest, TheRecordOfStartedActionsKeepsItsBounds) {
  const auto record = config::user_data_root() / "action_results_pending.json";
  std::filesystem::create_directories(record.parent_path());
  const core::Timestamp now = core::now_utc();
  auto entry = [&](int id, core::Timestamp started) {
    return Json{{"id", id},
                {"type", "send_greeting"},
                {"data_id", "x"},
                {"server", "http://elsewhere:1"},
                {"company", "coZ"},
                {"started_at", core::to_stored_text(started)},
                {"report", {{"success", true}, {"error", nullptr}, {"details", Json::object()}}}};
  };
  Json list = Json::array();
  list.push_back(entry(0, now - std::chrono::hours(24 * 14) - std::chrono::minutes(1)));
  for (int i = 1; i < 500; ++i) list.push_back(entry(i, now - std::chrono::minutes(10)));
  list.push_back(entry(500, now - std::chrono::hours(24 * 14) + std::chrono::hours(1)));
  { std::ofstream(record) << dump_stored(list); }

  korvana::testing::LogCapture log;
  queue(Json::array({pending_item(9000, "send_greeting", "a", {})}));
  EXPECT_EQ(poll_actions_once()["executed"], 1);
  std::ifstream in(record);
  const Json kept = Json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
  std::set<int> ids;
  for (const Json& e : kept) ids.insert(e["id"].get<int>());
  EXPECT_EQ(ids.size(), 500u);  // 501 + the run's own, less the two past the bounds
  EXPECT_FALSE(ids.count(0));    // past the age
  EXPECT_FALSE(ids.count(1));    // the earliest kept, past the count
  EXPECT_TRUE(ids.count(500));
  EXPECT_TRUE(ids.count(9000));  // taken, and kept so that it never runs here again
  EXPECT_EQ(log.count("超出保留上限"), 2);
}

// Whatever answers a result (a page of something in front of the server
// included), its first failed try makes it wait: the console shows it at
// once, before the poll's next action runs, and a restart shows it again
// before any poll, with what last answered. It is tried again on its
// back-off (first step 10 s, doubling, last step 300 s; a restart tries at
// the first poll) until it gets through, and the next action is claimed in
// the poll that gets it through.
TEST_F(ActionPollerTest, NoAnswerStopsTheClientForGood) {
  struct Case {
    const char* name;
    FakeAnswer answer;
    int refused;              // reports answered so before the server takes them (-1: never)
    std::string last_answer;  // how the console's last answer begins
    bool restart = false;
  };
  const std::vector<Case> cases = {
      {"401 page", FakeAnswer::text("<html>401</html>", 401, "text/html"), 5, "HTTP 401"},
      {"403 page", FakeAnswer::text("<html>403</html>", 403, "text/html"), 5, "HTTP 403"},
      {"server 403, then the role given back",
       FakeAnswer::json({{"detail", "只读角色无权管理客户端凭证"}}, 403), 6,
       "HTTP 403 只读角色无权管理客户端凭证"},
      {"always cut", FakeAnswer::dropped(), -1, ""},
      {"always 500", FakeAnswer::status_only(500), -1, "HTTP 500"},
      {"first cut, second taken", FakeAnswer::dropped(), 1, ""},
      {"restart while waiting", FakeAnswer::status_only(503), 4, "HTTP 503", true},
      {"restart while a page answers", FakeAnswer::text("<html>403</html>", 403, "text/html"), 2,
       "HTTP 403", true},
      {"400 of another shape", FakeAnswer::json({{"detail", "bad"}}, 400), 2, "HTTP 400 bad"},
      {"422 of another shape", FakeAnswer::json({{"detail", "bad"}}, 422), 2, "HTTP 422 bad"},
  };
  const std::vector<std::chrono::seconds> steps = {10s, 20s, 40s, 80s, 160s, 300s, 300s};
  // Whether the console shows `action` waiting, its last answer beginning so.
  auto waiting_shown = [](const Json& problems, const std::string& action,
                          const std::string& answer) {
    for (const Json& p : problems)
      if (p["code"] == "result_waiting" && p["action_id"] == action) {
        const std::string last = p["last_answer"];
        return !last.empty() && last != "尚未补报" && last.rfind(answer, 0) == 0;
      }
    return false;
  };
  int id = 300;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    id += 3;
    const std::string first = std::to_string(id), second = std::to_string(id + 2);
    std::filesystem::remove(config::user_data_root() / "action_results_pending.json");
    restart();
    executed_.clear();
    steady_step_ = 0s;
    int answered = 0;
    result_script_ = [&](const std::string& which) -> std::optional<FakeAnswer> {
      if (which != first || (c.refused >= 0 && answered >= c.refused)) return std::nullopt;
      ++answered;
      return c.answer;
    };
    // The same owner's next action runs right after, in the same poll: it
    // looks at the console as it runs.
    Json seen_by_next;
    behaviour_ = [&](const std::string&, const std::string& data_id, const Json&,
                     const core::CancelToken&) {
      if (data_id == "next in the poll") seen_by_next = link::link_problems();
      return Json{{"success", true}};
    };
    const Json owner = {{"boss_account_owner_user_id", 3}};
    queue(Json::array({pending_item(id, "send_greeting", "a", owner),
                       pending_item(id + 1, "send_greeting", "next in the poll", owner)}));
    Json r = poll_actions_once();
    EXPECT_EQ(r["results_waiting"], 1);
    EXPECT_TRUE(waiting_shown(seen_by_next, first, c.last_answer)) << seen_by_next.dump();
    EXPECT_TRUE(waiting_shown(link::link_problems(), first, c.last_answer));
    queue(Json::array({pending_item(id + 2, "send_greeting", "b", {})}));
    if (c.restart) {
      restart();
      show_results_waiting();  // what the console asks before it answers
      EXPECT_TRUE(waiting_shown(link::link_problems(), first, c.last_answer));
    }
    size_t sent = server_.count("POST", "/api/action-queue/" + first + "/result");
    ASSERT_EQ(sent, 1u);
    // A restart forgets the back-off: the first poll tries at once.
    std::vector<std::chrono::seconds> waits = steps;
    if (c.restart) waits.insert(waits.begin(), 0s);
    for (size_t step = 0; step < waits.size(); ++step) {
      const auto wait = waits[step];
      if (wait > 0s) {
        advance(wait - 1s);
        poll_actions_once();
        EXPECT_EQ(server_.count("POST", "/api/action-queue/" + first + "/result"), sent) << step;
        advance(1s);
      }
      poll_actions_once();
      EXPECT_EQ(server_.count("POST", "/api/action-queue/" + first + "/result"), ++sent) << step;
      const bool through = c.refused >= 0 && static_cast<int>(sent) > c.refused;
      EXPECT_EQ(server_.count("POST", "/api/action-queue/" + second + "/claim"), through ? 1u : 0u)
          << step;
      if (through) break;
      EXPECT_TRUE(waiting_shown(link::link_problems(), first, c.last_answer)) << step;
    }
    EXPECT_EQ(executed_.size(), c.refused < 0 ? 2u : 3u);
    // What went through is the run's own report, not one put in its place.
    if (c.refused >= 0) EXPECT_EQ(report_of(id)["success"], true);
    result_script_ = nullptr;
    behaviour_ = nullptr;
  }

  // The other routes the link reads: only the server's own refusal holds
  // the link back (a refused token on its back-off); anything else is a
  // failed try, shown on the console within the poll, and a registration
  // that does not complete is tried again on its own back-off (10 s,
  // doubling), never at every poll. Once the server answers, the next
  // action is claimed in that poll and the console is clear.
  enum class Route { kPending, kRegistration };
  struct LinkCase {
    const char* name;
    Route route;
    FakeAnswer answer;
    std::string shown;  // the console's problem code
  };
  const std::vector<LinkCase> link_cases = {
      {"pending: a proxy's 401 page", Route::kPending,
       FakeAnswer::text("<html><body><h1>401</h1>proxy page</body></html>", 401, "text/html"),
       "reply_foreign"},
      {"pending: 401 JSON of another shape", Route::kPending,
       FakeAnswer::json({{"error", "unauthorized"}}, 401), "reply_foreign"},
      {"pending: the server's own 401", Route::kPending,
       FakeAnswer::json({{"detail", "invalid or revoked agent token"}}, 401), "token_revoked"},
      {"registration: 2xx of another shape", Route::kRegistration,
       FakeAnswer::json({{"ok", true}, {"device_id", "x"}}), "registration_pending"},
      {"registration: a 404 page", Route::kRegistration,
       FakeAnswer::text("<html>404</html>", 404, "text/html"), "registration_pending"},
      {"registration: cut", Route::kRegistration, FakeAnswer::dropped(), "registration_pending"},
  };
  steady_step_ = 0s;
  link::set_link_steady_clock_for_tests([this] {
    std::lock_guard g(mu_);
    return steady_;
  });
  auto shown = [](const std::string& code) {
    for (const Json& p : link::link_problems())
      if (p["code"] == code) return true;
    return false;
  };
  const std::string pending = "/api/action-queue/pending", registration = "/api/sync/device-register";
  for (const LinkCase& c : link_cases) {
    SCOPED_TRACE(c.name);
    id += 3;
    std::filesystem::remove(config::user_data_root() / "action_results_pending.json");
    restart();
    server_.reset();
    const FakeAnswer registered = FakeAnswer::json({{"ok", true}, {"device_id", 5}, {"primary_user_id", 1}});
    server_.on("POST", registration, c.route == Route::kRegistration ? c.answer : registered);
    if (c.route == Route::kPending)
      server_.on("GET", pending, c.answer);
    else
      queue(Json::array({pending_item(id, "send_greeting", "c", {})}));
    for (const char* what : {"claim", "result"})
      server_.on("POST", std::string("/api/action-queue/{id}/") + what,
                 [](const korvana::testing::RecordedRequest& r) {
                   return FakeAnswer::json({{"ok", true}, {"id", std::stoll(r.path.substr(18, r.path.rfind('/') - 18))}});
                 });
    const bool server_refused = c.shown == "token_revoked";
    Json r = poll_actions_once();
    EXPECT_TRUE(shown(c.shown)) << link::link_problems().dump();
    if (!server_refused) EXPECT_FALSE(shown("token_revoked"));
    // The next poll: a page on the pending list is asked again at once; the
    // server's own refusal and an unfinished registration wait.
    const size_t fetched = server_.count("GET", pending);
    size_t registered_n = server_.count("POST", registration);
    r = poll_actions_once();
    if (c.route == Route::kPending) {
      EXPECT_EQ(server_.count("GET", pending), server_refused ? fetched : fetched + 1);
      EXPECT_EQ(r["reason"] == "token_revoked", server_refused) << r.dump();
    } else {
      EXPECT_EQ(server_.count("POST", registration), registered_n);
      EXPECT_EQ(r["claims_held"], "device_not_registered") << r.dump();
      for (const auto step : {10s, 20s}) {
        advance(step - 1s);
        poll_actions_once();
        EXPECT_EQ(server_.count("POST", registration), registered_n);
        advance(1s);
        poll_actions_once();
        EXPECT_EQ(server_.count("POST", registration), ++registered_n);
      }
      EXPECT_EQ(server_.count("POST", "/api/action-queue/" + std::to_string(id) + "/claim"), 0u);
    }
    // The server answers again.
    server_.on("POST", registration, registered);
    queue(Json::array({pending_item(id + 1, "send_greeting", "d", {})}));
    advance(server_refused ? link::kLinkBackoffFirst : link::kRegisterRetryMax);
    r = poll_actions_once();
    EXPECT_EQ(r["executed"], 1) << r.dump();
    EXPECT_EQ(server_.count("POST", "/api/action-queue/" + std::to_string(id + 1) + "/claim"), 1u);
    EXPECT_EQ(link::link_problems(), Json::array());
  }
  link::set_link_steady_clock_for_tests(nullptr);
}

TEST_F(ActionPollerTest, PauseWithoutResumeSignalSkipsBeforeLocksAndFetch) {
  link::pause(300, "test");
  server_.on("GET", "/api/sync/should-resume", FakeAnswer::json({{"should_resume", false}}));
  Json r = poll_actions_once();
  EXPECT_EQ(r["reason"], "rpa_paused");
  EXPECT_GT(r["remaining_seconds"].get<int64_t>(), 200);
  EXPECT_EQ(server_.count("GET", "/api/action-queue/pending"), 0u);
  EXPECT_TRUE(handled_.is_null());
  EXPECT_TRUE(link::is_paused());
}

TEST_F(ActionPollerTest, ResumeSignalLiftsThePauseAcksAndGoesOn) {
  link::pause(300, "test");
  server_.on("GET", "/api/sync/should-resume", FakeAnswer::json({{"should_resume", true}}));
  server_.on("POST", "/api/sync/resume-ack", FakeAnswer::status_only(500));
  lost_ = Json::array({Json{{"boss_account_id", 9}}});
  queue(Json::array());
  Json r = poll_actions_once();
  EXPECT_FALSE(link::is_paused());
  EXPECT_EQ(server_.count("POST", "/api/sync/resume-ack"), 1u);
  EXPECT_EQ(r["fetched"], 0);
  EXPECT_EQ(handled_, lost_);
}

TEST_F(ActionPollerTest, GroupKeyComesFromPayloadThenCandidateJobElseOne) {
  storage::insert(hr::jobs_table(), {{"id", 11}, {"title", "岗位"}, {"owner_user_id", 4}});
  storage::insert(hr::candidates_table(), {{"data_id", "c-job"}, {"name", "张三"}, {"job_id", 11}});
  storage::insert(hr::candidates_table(), {{"data_id", "c-nojob"}, {"name", "李四"}});
  struct Case {
    Json payload;
    std::string data_id;
    int64_t owner;
  };
  for (const Case& c : {Case{{{"boss_account_owner_user_id", 9}}, "c-job", 9},
                        Case{{{"boss_account_owner_user_id", "8"}}, "x", 8},
                        Case{{{"boss_account_owner_user_id", 0}}, "c-job", 4},
                        Case{Json::object(), "c-nojob", 1}, Case{Json::object(), "unknown", 1}})
    EXPECT_EQ(action_group_owner(c.payload, c.data_id), c.owner) << c.data_id;
}

TEST_F(ActionPollerTest, JobBodyMarksTheHeartbeatAndRecordsItsResult) {
  clear_ticks_for_tests();
  iso_->env().unset("SYNC_SERVER_URL");
  Json r = run_action_poll_once();
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["stats"]["reason"], "env not set");
  EXPECT_TRUE(get_last_tick("action_poll").has_value());
  EXPECT_EQ(status()["last_result"]["action_poll"], r);
}

// A client installed without a server: the setup page later writes the
// address and token into the live settings. The jobs planned at start run
// them from the next tick on: the device registers and the queued action is
// claimed and run, with no restart.
TEST_F(ActionPollerTest, ALinkWrittenAfterStartIsUsedByThePlannedJobsWithoutARestart) {
  iso_->env().unset("SYNC_SERVER_URL");
  iso_->env().unset("AGENT_TOKEN");
  iso_->env().set("DEPLOY_MODE", "local");
  const JobPlan plan = plan_jobs({}, [] {});
  auto job = [&](const std::string& id) -> const PlannedJob* {
    for (const auto& j : plan.jobs)
      if (j.id == id) return &j;
    return nullptr;
  };
  ASSERT_TRUE(job("action_poll"));
  ASSERT_TRUE(job("sync_push"));
  queue(Json::array({pending_item(3, "send_greeting", "a", {})}));
  job("action_poll")->fn();
  job("sync_push")->fn();
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_EQ(status()["last_result"]["sync_push"]["stats"]["reason"], "env not set");

  iso_->env().set("SYNC_SERVER_URL", server_.base_url());
  iso_->env().set("AGENT_TOKEN", "tok-new");
  job("action_poll")->fn();
  EXPECT_EQ(server_.count("POST", "/api/sync/device-register"), 1u);
  EXPECT_EQ(server_.count("POST", "/api/action-queue/3/claim"), 1u);
  EXPECT_EQ(executed_, (std::vector<std::string>{"a"}));
  EXPECT_EQ(report_of(3)["success"], true);
}

TEST_F(ActionPollerTest, IdleClientAcknowledgesAServerStopButABusyOneLeavesIt) {
  server_.on("GET", "/api/sync/should-stop", FakeAnswer::json({{"should_stop", true}}));
  server_.on("POST", "/api/sync/stop-ack", FakeAnswer::json({{"ok", true}}));
  queue(Json::array());
  run_action_poll_once();
  EXPECT_EQ(server_.count("POST", "/api/sync/stop-ack"), 1u);
  auto ticket = try_take_current_task("boss_once");
  ASSERT_TRUE(ticket);
  run_action_poll_once();
  release_current_task(*ticket);
  EXPECT_EQ(server_.count("GET", "/api/sync/should-stop"), 1u);
  EXPECT_EQ(server_.count("POST", "/api/sync/stop-ack"), 1u);
}

TEST(ActionPollerTables, TimeLimitsByType) {
  for (auto [type, secs] : std::vector<std::pair<std::string, int>>{{"process_candidates", 1800},
                                                                    {"process_one_candidate", 360},
                                                                    {"publish_job", 300},
                                                                    {"edit_published_job", 300},
                                                                    {"scan_state_bundle", 240},
                                                                    {"send_greeting", 120},
                                                                    {"browser.click", 120}})
    EXPECT_EQ(action_time_limit(type).count(), secs) << type;
}

TEST(ActionPollerTables, ReportCarriesPublishFieldsOnlyForPublish) {
  Json publish = action_result_report("publish_job", Json{{"success", 1}, {"boss_job_url", "u"}});
  EXPECT_EQ(publish, (Json{{"success", true},
                           {"error", nullptr},
                           {"details", Json::object()},
                           {"boss_job_url", "u"},
                           {"boss_part_time_job_id", ""},
                           {"needs_payment", false},
                           {"dry_run", false},
                           {"errors", Json::array()}}));
  Json other = action_result_report("send_greeting", Json{{"success", false}, {"needs_payment", true}, {"x", 1}});
  EXPECT_EQ(other, (Json{{"success", false}, {"error", nullptr}, {"details", Json::object()}}));
}

TEST(ActionPollerTables, OneTableSaysWhatAReplyMeansForAResult) {
  using R = ResultReply;
  struct Case {
    int status;
    std::string body;
    R expected;
  };
  const std::vector<Case> cases = {
      {200, R"j({"ok":true,"id":12,"status":"done"})j", R::kTaken},
      {200, "{}", R::kTransient},
      {204, "", R::kTransient},
      {400, R"j({"detail":[{"loc":["body"],"msg":"x","type":"t"}]})j", R::kRejected},
      {422, R"j({"detail":[{"loc":["body","success"],"msg":"field required","type":"value_error.missing"}]})j", R::kRejected},
      {413, R"j({"detail":"Request Entity Too Large"})j", R::kRejected},
      // Refusals not in the server's words or shapes.
      {400, R"j({"detail":"bad"})j", R::kTransient},
      {422, R"j({"detail":"bad"})j", R::kTransient},
      {422, R"j({"detail":[]})j", R::kTransient},
      {413, "", R::kTransient},
      {401, R"j({"detail":"invalid sync token"})j", R::kHeld},
      {403, R"j({"detail":"只读角色无权管理客户端凭证"})j", R::kHeld},
      {404, R"j({"detail":"action 12 不存在","code":"action_unknown"})j", R::kEnded},
      {409, R"j({"detail":"action 12 已结束 (status=done)","code":"action_finished"})j", R::kEnded},
      {409, R"j({"detail":"action 12 未被本设备领取","code":"action_not_claimed_here"})j", R::kNotClaimedHere},
      {409, R"j({"detail":"action 12 已被其他设备领取"})j", R::kEnded},
      {404, R"j({"detail":"action 12"})j", R::kEnded},
      {404, R"j({"detail":"action 123 不存在"})j", R::kTransient},
      {404, R"j({"detail":"Not Found"})j", R::kTransient},
      {404, "<html>404</html>", R::kTransient},
      {409, "", R::kTransient},
      {409, R"j({"code":"other"})j", R::kTransient},
      {408, "", R::kTransient},
      {429, "", R::kTransient},
      {500, "", R::kTransient},
      {503, R"j({"detail":"action 12 不存在","code":"action_unknown"})j", R::kTransient},
      {0, "", R::kTransient},
  };
  for (const Case& c : cases)
    EXPECT_EQ(result_reply_outcome(c.status, c.body, 12), c.expected) << c.status << " " << c.body;
}

TEST(ActionPollerTables, ReportsAreCutToWhatTheServerTakes) {
  const std::string long_error(3091, 'x');
  const std::string chinese_error(2100 * 1, 'y');
  Json errors = Json::array();
  for (int i = 0; i < 250; ++i) errors.push_back("e" + std::to_string(i));
  std::string han;
  for (int i = 0; i < 3000; ++i) han += "错";

  Json cut = action_result_report("send_greeting", Json{{"success", false}, {"error", long_error}});
  EXPECT_EQ(cut["error"], std::string(2048, 'x'));

  cut = bounded_result_report(Json{{"success", false}, {"error", han}});
  EXPECT_EQ(core::utf8_length(cut["error"].get<std::string>()), 2048u);  // characters, not bytes

  cut = action_result_report("publish_job", Json{{"success", true},
                                                 {"boss_part_time_job_id", std::string(65, '7')},
                                                 {"boss_job_url", "https://site/job/" + std::string(2100, 'a')},
                                                 {"errors", errors}});
  EXPECT_TRUE(cut["boss_part_time_job_id"].is_null());
  EXPECT_TRUE(cut["boss_job_url"].is_null());
  EXPECT_EQ(cut["errors"].size(), 200u);
  EXPECT_EQ(cut["errors"][199], "e199");
  const std::string said = cut["error"];
  EXPECT_NE(said.find("boss_part_time_job_id 过长（65 字符），未上报"), std::string::npos);
  EXPECT_NE(said.find("boss_job_url 过长"), std::string::npos);

  // Within the bounds nothing changes.
  Json fine{{"success", true}, {"error", std::string(2048, 'x')}, {"boss_part_time_job_id", std::string(64, '7')},
            {"errors", Json::array({"a"})}};
  EXPECT_EQ(bounded_result_report(fine), fine);
}

}  // namespace
}  // namespace korvana::scheduler
