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
    return v && v->is_string() ? v->get<std::string>() : std::string();
  }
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
  const std::vector<Case> cases = {
      {.label = "dry run", .dry_run = true, .step = "greeting", .sent = false,
       .refusal = GateRefusal::dry_run},
      {.label = "other chat", .open_id = "c2", .step = "greeting", .sent = false,
       .refusal = GateRefusal::wrong_chat},
      {.label = "page shows step", .step = "greeting", .step_on_page = true, .sent = false,
       .refusal = GateRefusal::step_on_page, .logged_detail = "DETECTED_EXISTING:greeting"},
      {.label = "page outranks log", .step = "greeting", .key_logged = true, .sent = true,
       .refusal = GateRefusal::none, .logged_detail = "TEXT"},
      {.label = "log without step", .key_logged = true, .sent = false,
       .refusal = GateRefusal::logged_before},
      {.label = "text already sent", .step = "greeting", .already_in_chat = true, .sent = false,
       .refusal = GateRefusal::already_sent, .logged_detail = "DEDUP_CONTENT:您好，看了您的简历，想和您聊聊这个岗位的情况，方便的话我们约"},
      {.label = "plain send", .sent = true, .refusal = GateRefusal::none, .logged_detail = "TEXT"},
  };
  const std::string text = "您好，看了您的简历，想和您聊聊这个岗位的情况，方便的话我们约个时间电话沟通吗？";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    clear_logs();
    FakeBrowserAgent agent;
    env().set("DRY_RUN", c.dry_run ? "true" : "false");
    if (c.key_logged) repo::log_action("c1", "send_greeting", true, "old");
    agent.open_candidate(c.open_id, "张三");
    agent.script_one("detect_steps_done", Json{{"greeting", c.step_on_page}});
    if (c.already_in_chat) agent.script_one("i_have_sent_containing", true);
    auto r = safe_send_message(agent, "c1", "张三", text, c.step, std::string("send_greeting"),
                               services_);
    EXPECT_EQ(r.sent, c.sent);
    EXPECT_EQ(r.refusal, c.refusal);
    EXPECT_EQ(agent.sent_messages().size(), c.sent ? 1u : 0u);
    auto msgs = repo::list_candidate_messages("c1");
    EXPECT_EQ(msgs.size(), c.sent ? 1u : 0u);
    if (c.sent) {
      EXPECT_EQ(msgs[0]["msg_hash"], msg_hash(text));
    }
    std::string detail = newest_detail("send_greeting");
    std::string expected = c.logged_detail == "TEXT" ? text : c.logged_detail;
    if (expected.empty()) expected = c.key_logged ? "old" : "";
    EXPECT_EQ(detail, expected);
  }
}

}  // namespace
}  // namespace korvana::site_pipeline
