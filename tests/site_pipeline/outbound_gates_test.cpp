/*
 * Tests the gates that stand between the pipeline and the browser agent: sending a message,
 * requesting a resume and accepting one. Each gate checks dry run, the open chat, the page and the
 * action log before it acts, and reports either sent or a GateRefusal. The tests script what the
 * page shows, seed the log, and then compare the agent's calls with the rows written. The
 * fingerprint tests cover msg_hash and the check for a new candidate message.
 */
#include "src/site_pipeline/outbound_gates.hpp"

#include <fstream>

#include "src/domains/hr/repository/events.hpp"
#include "src/domains/hr/repository/interactions.hpp"
#include "tests/domains/repo_fixture.hpp"
#include "tests/support/fake_browser_agent.hpp"

namespace korvana::site_pipeline {
namespace {

namespace repo = domains::hr::repo;
using testing::FakeBrowserAgent;

class GatesTest : public testing::RepoTest {
 protected:
  void SetUp() override {
    RepoTest::SetUp();
    // Counts instead of sleeping, so gates that wait before a retry finish at once.
    services_.pause = [this](double, double) { ++pauses_; };
  }
  // Detail of the newest row of `key` for c1, "" when none.
  std::string newest_detail(const std::string& key) {
    auto v = storage::db().read([&](storage::Connection& conn) {
      return conn.query_value(
          "SELECT detail FROM action_log WHERE data_id = 'c1' AND action = ? ORDER BY id DESC "
          "LIMIT 1",
          {key});
    });
    // A null detail reads as an empty string too, so "" does not prove that no row exists;
    // has_action() is the check for that.
    return v && v->is_string() ? v->get<std::string>() : std::string();
  }
  // Needed between the cases of a table, since a row left by one case could make the next one
  // refuse as logged before.
  void clear_logs() {
    storage::db().transaction([](storage::Connection& conn) {
      conn.exec("DELETE FROM action_log");
      conn.exec("DELETE FROM candidate_messages");
      conn.exec("DELETE FROM events");
    });
  }
  GateServices services_;
  int pauses_ = 0;
};

// Whitespace includes the ideographic space U+3000 and the no-break space U+00A0. The fingerprint
// is the first 16 hex digits of the SHA-1, so "abc" gives a9993e364706816a. A page that lays out
// the same text with other spacing still matches.
TEST(MessageFingerprint, IgnoresEveryKindOfWhitespace) {
  EXPECT_EQ(msg_hash("您好 我想\t了解\n一下"), msg_hash("您好我想了解一下"));
  EXPECT_EQ(msg_hash("a\u3000b\u00a0c"), msg_hash("abc"));
  EXPECT_EQ(msg_hash(""), "da39a3ee5e6b4b0d");  // SHA-1 of nothing
  EXPECT_EQ(msg_hash("abc"), "a9993e364706816a");
  EXPECT_NE(msg_hash("abc"), msg_hash("abd"));
}

// One row per situation of safe_send_message: what the page and the log
// hold beforehand, and what the gate must do.
TEST_F(GatesTest, SendMessageChecksInOrder) {
  struct Case {
    std::string label{};
    bool dry_run = false;
    std::string open_id = "c1";
    std::optional<std::string> step{};
    bool step_on_page = false;
    bool key_logged = false;  // an old successful "send_greeting" row
    bool already_in_chat = false;
    bool sent = false;
    GateRefusal refusal = GateRefusal::none;
    std::string logged_detail{};  // detail of the key's newest row, "" = no new row
  };
  // The page is asked before the log. When a step is named and the page does not show it, an old
  // log row does not stop the send; without a step there is nothing to look for on the page, and
  // the log row decides. Refusals for a step or text found on the page also write a row, while dry
  // run and wrong chat write none.
  const std::vector<Case> cases = {
      {.label = "dry run",
       .dry_run = true,
       .step = "greeting",
       .sent = false,
       .refusal = GateRefusal::dry_run},
      {.label = "other chat",
       .open_id = "c2",
       .step = "greeting",
       .sent = false,
       .refusal = GateRefusal::wrong_chat},
      {.label = "page shows step",
       .step = "greeting",
       .step_on_page = true,
       .sent = false,
       .refusal = GateRefusal::step_on_page,
       .logged_detail = "DETECTED_EXISTING:greeting"},
      {.label = "page outranks log",
       .step = "greeting",
       .key_logged = true,
       .sent = true,
       .refusal = GateRefusal::none,
       .logged_detail = "TEXT"},
      {.label = "log without step",
       .key_logged = true,
       .sent = false,
       .refusal = GateRefusal::logged_before},
      {.label = "text already sent",
       .step = "greeting",
       .already_in_chat = true,
       .sent = false,
       .refusal = GateRefusal::already_sent,
       .logged_detail =
           "DEDUP_CONTENT:您好，看了您的简历，想和您聊聊这个岗位的情况，方便的话我们约"},
      {.label = "plain send", .sent = true, .refusal = GateRefusal::none, .logged_detail = "TEXT"},
  };
  // Longer than 30 characters, so the DEDUP_CONTENT detail shows the cut: it keeps the first 30
  // characters, up to 我们约, counted as characters and not as UTF-8 bytes.
  const std::string text =
      "您好，看了您的简历，想和您聊聊这个岗位的情况，方便的话我们约个时间电话沟通吗？";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    clear_logs();
    FakeBrowserAgent agent;
    env().set("DRY_RUN", c.dry_run ? "true" : "false");
    if (c.key_logged) repo::log_action("c1", "send_greeting", true, "old");
    // Decides which chat is open before the gate runs. With c2 open, a message meant for c1 must
    // be refused.
    agent.open_candidate(c.open_id, "张三");
    agent.script_one("detect_steps_done", Json{{"greeting", c.step_on_page}});
    if (c.already_in_chat) agent.script_one("i_have_sent_containing", true);
    auto r = safe_send_message(agent, "c1", "张三", text, c.step, std::string("send_greeting"),
                               services_);
    EXPECT_EQ(r.sent, c.sent);
    EXPECT_EQ(r.refusal, c.refusal);
    EXPECT_EQ(agent.sent_messages().size(), c.sent ? 1u : 0u);
    auto msgs = repo::list_candidate_messages("c1");
    // The message table gets a row only for a real send; refusals that write to the action log
    // leave it empty.
    EXPECT_EQ(msgs.size(), c.sent ? 1u : 0u);
    if (c.sent) {
      EXPECT_EQ(msgs[0]["msg_hash"], msg_hash(text));
    }
    std::string detail = newest_detail("send_greeting");
    std::string expected = c.logged_detail == "TEXT" ? text : c.logged_detail;
    // When the gate adds no row, the newest one is the seeded row, if there is one. "log without
    // step" thus expects "old", and "dry run" expects an empty string.
    if (expected.empty()) expected = c.key_logged ? "old" : "";
    EXPECT_EQ(detail, expected);
  }
}

TEST_F(GatesTest, RequestResumeRealignsOnceAndLetsThePageDecide) {
  struct Case {
    std::string label{};
    // Traces the steps of realigning: false, true succeeds after a pause without re-opening;
    // false, false, true re-opens the chat once; a gate that is still off target after that gives
    // up with wrong_chat.
    std::vector<Json> on_target{};  // successive assert_on_candidate answers
    bool request_on_page = false;
    bool click_ok = true;
    bool sent = false;
    GateRefusal refusal = GateRefusal::none;
    int opens = 0;             // open_candidate calls by the gate
    std::string detail{};      // newest "request_resume" detail
    bool row_success = false;  // a successful row exists afterwards
  };
  const std::vector<Case> cases = {
      {.label = "on target", .on_target = {true}, .sent = true, .row_success = true},
      {.label = "aligned after pause",
       .on_target = {false, true},
       .sent = true,
       .row_success = true},
      {.label = "re-opened",
       .on_target = {false, false, true},
       .sent = true,
       .opens = 1,
       .row_success = true},
      {.label = "never aligned",
       .on_target = {false},
       .refusal = GateRefusal::wrong_chat,
       .opens = 1},
      {.label = "page shows request",
       .on_target = {true},
       .request_on_page = true,
       .refusal = GateRefusal::step_on_page,
       .detail = "DETECTED_EXISTING",
       .row_success = true},
      {.label = "click failed",
       .on_target = {true},
       .click_ok = false,
       .refusal = GateRefusal::action_failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    clear_logs();
    FakeBrowserAgent agent;
    agent.script("assert_on_candidate", c.on_target);
    agent.script_one("detect_steps_done", Json{{"request_resume", c.request_on_page}});
    agent.script_one("request_resume", c.click_ok);
    auto r = safe_request_resume(agent, "c1", "张三", services_);
    EXPECT_EQ(r.sent, c.sent);
    EXPECT_EQ(r.refusal, c.refusal);
    // The test never opens a chat itself here, so each counted call was made by the gate.
    EXPECT_EQ(agent.count("open_candidate"), static_cast<size_t>(c.opens));
    // The click is tried only once the chat and page checks have passed, so the count is 1 for a
    // success or a failed click and 0 for the other refusals.
    EXPECT_EQ(agent.count("request_resume"),
              c.refusal == GateRefusal::none || c.refusal == GateRefusal::action_failed ? 1u : 0u);
    EXPECT_EQ(newest_detail("request_resume"), c.detail);
    // A request already shown on the page is logged as successful although nothing was clicked, so
    // the log catches up with the page. A failed click leaves no successful row.
    EXPECT_EQ(repo::has_action("c1", "request_resume"), c.row_success);
  }
}

TEST_F(GatesTest, DryRunTouchesNeitherPageNorLogs) {
  env().set("DRY_RUN", "true");
  FakeBrowserAgent agent;
  EXPECT_EQ(safe_send_message(agent, "c1", "张三", "您好", "greeting", std::string("send_greeting"),
                              services_)
                .refusal,
            GateRefusal::dry_run);
  EXPECT_EQ(safe_request_resume(agent, "c1", "张三", services_).refusal, GateRefusal::dry_run);
  EXPECT_EQ(safe_accept_encrypted_resume(agent, "c1", "张三", services_).refusal,
            GateRefusal::dry_run);
  // Not even a reading call is allowed: the dry-run check comes before the agent is touched.
  EXPECT_TRUE(agent.calls().empty());
  env().set("DRY_RUN", "false");
  EXPECT_FALSE(repo::has_action("c1", "send_greeting", false));
  EXPECT_TRUE(repo::list_candidate_messages("c1").empty());
}

TEST_F(GatesTest, AcceptedResumeIsStoredOnceAndNotAcceptedAgain) {
  testing::TempDir dir;
  auto file = dir.path() / "张三 简历.pdf";
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // gate picks it up.
  std::ofstream(file) << "%PDF-1.4 resume";
  FakeBrowserAgent agent;
  agent.open_candidate("c1", "张三");
  agent.script_one("accept_encrypted_resume", true);
  agent.script_one("try_download_resume", Json{{"success", true}, {"path", file.string()}});
  std::vector<std::string> pushed;
  // The value returned by this hook, not the local download path, ends up as resume_pdf_path on
  // the interaction.
  services_.push_resume_file = [&](const std::string& id, const std::filesystem::path& f) {
    pushed.push_back(id + ":" + f.filename().string());
    return std::optional<std::string>("qiniu://resumes/default/c1_x.pdf");
  };
  auto r = safe_accept_encrypted_resume(agent, "c1", "张三", services_);
  EXPECT_TRUE(r.sent);
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_EQ(repo::get_interaction("c1")->at("resume_pdf_path"), "qiniu://resumes/default/c1_x.pdf");

  auto again = safe_accept_encrypted_resume(agent, "c1", "张三", services_);
  // The first call left a log row, so the second is refused before it reaches the page, and the
  // accept count stays at 1.
  EXPECT_EQ(again.refusal, GateRefusal::logged_before);
  EXPECT_EQ(agent.count("accept_encrypted_resume"), 1u);
}

TEST(ConversationFingerprint, LastCandidateMessageDecides) {
  FakeBrowserAgent agent;
  // The first answer serves the capture and the second the comparison. In the first, the
  // candidate's 在吗 is taken although our own 您好 is newer, because messages with role self are
  // passed over.
  agent.script("fetch_conversation",
               {Json::array({{{"text", "在吗"}, {"role", "candidate"}},
                             {{"text", "您好"}, {"role", "self"}}}),
                Json::array({{{"text", "在吗"}, {"role", "candidate"}},
                             {{"text", "我想问下薪资"}, {"role", "candidate"}}})});
  auto [text, hash] = capture_last_candidate_hash(agent);
  EXPECT_EQ(text, "在吗");
  EXPECT_EQ(hash, msg_hash("在吗"));
  auto [unchanged, current] = conversation_unchanged(agent, hash);
  // The candidate wrote again between the two reads, so the hash differs and the new one is
  // returned with the answer.
  EXPECT_FALSE(unchanged);
  EXPECT_EQ(current, msg_hash("我想问下薪资"));
  // With no earlier hash there is nothing to compare, and the conversation counts as unchanged.
  EXPECT_EQ(conversation_unchanged(agent, ""), std::make_pair(true, std::string()));
}

}  // namespace
}  // namespace korvana::site_pipeline
