// A pass context, scripted decision services and a fake browser agent for
// the tests of the per-candidate decision, the AI-assisted reply and the
// server hand-off. Events, alerts, judge calls and server pushes are
// recorded.
#pragma once
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "src/browser/rpa/guarded_evaluate.hpp"
#include "src/core/cancel.hpp"
#include "src/domains/hr/repository/candidates.hpp"
#include "src/domains/hr/repository/interactions.hpp"
#include "src/domains/hr/repository/jobs.hpp"
#include "src/site_pipeline/candidate_decision.hpp"
#include "tests/domains/repo_fixture.hpp"
#include "tests/support/fake_browser_agent.hpp"

namespace korvana::site_pipeline::test {

// A fake agent whose open or scan can run out of time like a real page.
class SlowableAgent : public testing::FakeBrowserAgent {
 public:
  // Picks which call fails and with which exception. The two deadline values throw
  // core::DeadlineExceeded, while scan_step throws browser::RpaEvaluateTimeout, so a test can tell
  // apart how the decision treats each type.
  enum class Slow { none, open_deadline, scan_deadline, scan_step };
  Slow slow = Slow::none;
  void open_candidate(const std::string& data_id, const std::optional<std::string>& name,
                      const browser::AgentCall& call = {}) override {
    // Throws before the base class is reached, so the fake neither opens the chat nor sees the
    // call.
    if (slow == Slow::open_deadline) throw core::DeadlineExceeded("open took too long");
    FakeBrowserAgent::open_candidate(data_id, name, call);
  }
  browser::CandidateSnapshot scan_state_bundle(const browser::AgentCall& call = {}) override {
    if (slow == Slow::scan_deadline) throw core::DeadlineExceeded("scan took too long");
    if (slow == Slow::scan_step) throw browser::RpaEvaluateTimeout("detect_steps", 8);
    return FakeBrowserAgent::scan_state_bundle(call);
  }
};

// Wires process_one to in-memory services around one candidate, c1. The lambdas capture this and
// look at the members when they are called, so a test may change verdict_, session_ or resolve_to_
// after SetUp and before run(). What the decision sends out collects in the vectors at the end of
// the class.
class DecisionTest : public testing::RepoTest {
 protected:
  void SetUp() override {
    RepoTest::SetUp();
    ctx_.owner_id = 1;
    ctx_.services.trace = nullptr;
    ctx_.services.push_event = [this](std::string_view type, Json data) {
      // Keeps candidate_action events and drops the other types, so stages() lists only the steps
      // of the decision.
      if (type == "candidate_action") actions_.push_back(data);
    };
    ctx_.services.push_alert = [this](std::string_view level, std::string_view title,
                                      std::string_view message, std::string_view scope) {
      alerts_.push_back({{"level", level}, {"title", title}, {"message", message}, {"scope", scope}});
    };
    // Reports a count of 1 each time, so repeated failures never add up within a test.
    ctx_.services.record_transient_failure = [](const std::string&, const std::string&,
                                                const std::string&) { return 1; };
    auto& h = s_.handlers;
    // A pause that returns at once keeps the gates from slowing the tests down.
    h.gates.pause = [](double, double) {};
    h.gates.push_resume_file = nullptr;
    h.greeting = [](std::string_view, std::string_view, const Json&) {
      return std::string("您好，我们在招销售，您考虑吗？");
    };
    // Records the reason as well as returning a fixed text, since the text alone would not show
    // why the candidate was turned down.
    h.rejection = [this](std::string_view, std::string_view reason) {
      rejection_reasons_.emplace_back(reason);
      return std::string("感谢关注，暂不合适，祝好");
    };
    h.transition_reply = [](std::string_view) { return std::string("收到，我先看看"); };
    h.reply = [](std::string_view, std::string_view, const Json&) { return std::string("好的"); };
    h.job_scoped_reply = [](std::string_view, std::string_view, std::string_view) {
      return Json{{"category", "general"}, {"reply", "好的，稍后联系您"}};
    };
    // Screening passes by default; a test of a failed screening has to replace this handler.
    h.judge_screening = [](const std::vector<std::string>&, const std::vector<std::string>&) {
      return Json{{"passed", true}};
    };
    h.invite_session = nullptr;
    h.push_interview_response = nullptr;
    h.push_invite_inbound = nullptr;
    h.prompt_version = [] { return std::string("v1"); };
    h.mirror = [this](const std::string& id) { mirrored_.push_back(id); };
    // This service records and answers ok, while the handler of the same name above stays null, so
    // a push seen in pushed_ came through the service.
    s_.push_interview_response = [this](const std::string& id, const std::string& response,
                                        const std::string& text) -> std::optional<Json> {
      pushed_.push_back({{"data_id", id}, {"response", response}, {"text", text}});
      return Json{{"ok", true}};
    };
    s_.active_invite_session = [this](const std::string&) { return session_; };
    // Stores the stage, messages and context before answering, so a test can check both what the
    // judge was asked and how its verdict_ was used.
    s_.judge = [this](const std::string& stage, const std::vector<std::string>& messages,
                      const Json& context) {
      judged_.push_back({{"stage", stage}, {"messages", messages}, {"context", context}});
      return verdict_;
    };
    // Ignores the title and returns the job whose id is in resolve_to_, read from the database.
    // That row must have been seeded first; with resolve_to_ unset no job is found.
    s_.resolve_job = [this](const std::string& title, std::optional<int64_t>) -> std::optional<Json> {
      if (resolve_to_) return domains::hr::repo::get_job(*resolve_to_);
      (void)title;
      return std::nullopt;
    };
    s_.profile_trigger = nullptr;
    s_.batch_post = nullptr;
    s_.local_skill_run = nullptr;
    // Both skill-mode answers are false and local_skill_run is null, so a test that wants a skill
    // has to set these itself.
    s_.skill_mode_selects = [](std::optional<int64_t>) { return false; };
    s_.skill_mode_remote = [] { return false; };
    cand_.item.data_id = "c1";
    cand_.item.name = "张三";
    cand_.item.job = "销售";
  }

  // Runs the decision; the skip reason, or "" for a normal end.
  std::string run(std::optional<std::string> status = std::nullopt) {
    auto inter = domains::hr::repo::get_interaction("c1");
    // Without an explicit status, the stored one is used if it is a string. With no row, or a
    // status that is not a string, nullopt is passed on.
    if (!status && inter && inter->contains("status") && (*inter)["status"].is_string())
      status = (*inter)["status"].get<std::string>();
    try {
      process_one(ctx_, 0, cand_, inter, status, *agent_, s_);
      return "";
    } catch (const GatedSkip& g) {
      return g.reason();
    }
  }
  // Empties the named tables between the cases of a table.
  static void clear_rows(std::initializer_list<const char*> tables) {
    // The deletes share one transaction, so either all the named tables are emptied or none. Table
    // names cannot be bound as SQL parameters and are joined into the text, so pass literals only.
    storage::db().transaction([&](storage::Connection& conn) {
      for (const char* t : tables) conn.exec(std::string("DELETE FROM ") + t);
    });
  }
  // Replaces the agent, which drops its scripts, recorded calls and slow setting. References to
  // the old agent are invalid afterwards.
  void fresh_agent() { agent_ = std::make_unique<SlowableAgent>(); }
  void set_interaction(const Json& fields) { domains::hr::repo::update_interaction("c1", fields); }
  // A missing row reads as an empty object, so status() gives JSON null and a test can compare it
  // without checking for the row first.
  Json interaction() { return domains::hr::repo::get_interaction("c1").value_or(Json::object()); }
  Json status() { return interaction().value("status", Json()); }
  // Keeps the order in which the events arrived; an event without a stage shows up as an empty
  // string instead of being left out.
  std::vector<std::string> stages() const {
    std::vector<std::string> out;
    for (const auto& a : actions_) out.push_back(a.value("stage", ""));
    return out;
  }
  void scan(const Json& snapshot) { agent_->script_one("scan_state_bundle", snapshot); }

  PassContext ctx_;
  DecisionServices s_;
  PassCandidate cand_;
  std::unique_ptr<SlowableAgent> agent_ = std::make_unique<SlowableAgent>();
  // The default verdict is a confident request for a reply; tests of other actions assign their
  // own before run().
  Json verdict_ = Json{{"intent", "询问薪资"}, {"action", "reply"}, {"confidence", 0.9}};
  // Empty means that no invite session is active.
  std::optional<Json> session_;
  std::optional<int64_t> resolve_to_;
  std::vector<Json> actions_, alerts_, pushed_, judged_;
  std::vector<std::string> mirrored_, rejection_reasons_;
};

}  // namespace korvana::site_pipeline::test
