// The chat-page records and the scripted agent the pipeline's tests use.
#include <gtest/gtest.h>

#include "src/browser/agent/records.hpp"
#include "tests/support/fake_browser_agent.hpp"

namespace korvana::browser {
namespace {

// Checks how the chat-page records are built and carried as JSON, then how the scripted agent
// behaves that stands in for a browser. Messages go through make, which cleans the text and
// derives the flags from the role; the JSON tests then write records out, read them back and leave
// fields out to see which are required. The agent test is one sequence on a single agent, so later
// counts and the final look at the call log depend on the calls before them.
TEST(ChatPageRecords, MessagesAreTrimmedCutAndFlaggedByRole) {
  struct Case {
    std::string text;
    std::string role;
    std::string want_text;
    bool is_self;
    bool is_system;
  } cases[] = {
      {"  你好，方便聊聊吗？\n", "candidate", "你好，方便聊聊吗？", false, false},
      {"\t ok ", "self", "ok", true, false},
      {"   ", "system", "", false, true},
      {" " + std::string(1200, 'a'), "self", std::string(1000, 'a'), true, false},
      {"王" + std::string(1000, 'x'), "candidate",  // "王" counts as one character
       "王" + std::string(999, 'x'), false, false},
  };
  for (const auto& c : cases) {
    // Trimming comes before the cut: a blank plus 1200 letters gives 1000 letters, where cutting
    // first would leave 999. The limit counts characters, not bytes, so "王" with 1000 letters
    // keeps 999 of them although "王" takes three bytes in UTF-8.
    ConversationMessage m = ConversationMessage::make(c.text, c.role);
    EXPECT_EQ(m.text, c.want_text) << c.role;
    EXPECT_EQ(m.role, c.role);
    EXPECT_EQ(m.is_self, c.is_self) << c.role;
    EXPECT_EQ(m.is_system, c.is_system) << c.role;
    // The JSON form carries the flags and reads back to the same message.
    Json j = m;
    EXPECT_EQ(j["is_self"], c.is_self);
    ConversationMessage back = j.get<ConversationMessage>();
    EXPECT_EQ(back.text, m.text);
    EXPECT_EQ(back.is_system, m.is_system);
  }
}

TEST(ChatPageRecords, JsonFormsRoundTripAndOlderPeersKeepWorking) {
  CandidateSnapshot snap;
  snap.steps.greeting = true;
  snap.has_resume = true;
  // The last field, left as nullopt, is epoch_boundary_text; the check below expects its key to be
  // left out of the JSON.
  snap.interview_state =
      InterviewState{"accepted", "好的，周三见", "candidate", "text", false, std::nullopt};
  snap.conversation_epoch = ConversationEpoch{4, "职位已变更"};
  Json j = snap;
  EXPECT_FALSE(j["interview_state"].contains("epoch_boundary_text"));  // absent, not null
  CandidateSnapshot back = j.get<CandidateSnapshot>();
  EXPECT_TRUE(back.steps.greeting);
  EXPECT_EQ(back.interview_state->evidence, "好的，周三见");
  EXPECT_EQ(back.interview_state->epoch_boundary_ignored, false);
  EXPECT_EQ(back.conversation_epoch->boundary_index, 4);

  // Fields added later carry defaults when a peer leaves them out.
  struct Case {
    // More than a label: its first word selects the record type in the lambda below. A new case
    // must start with snapshot, epoch, unread or download, or nothing is read for it.
    const char* what;
    Json json;
    bool reads;
  } cases[] = {
      {"snapshot without the later fields",
       {{"steps", Json::object()},
        {"has_resume", false},
        {"has_pending_encrypted", false},
        {"has_new_msg", true}},
       true},
      {"snapshot without steps", {{"has_resume", false}}, false},
      {"epoch without fields", Json::object(), true},
      {"unread item without preview",
       {{"data_id", "a"},
        {"name", "n"},
        {"job", "j"},
        {"time", "t"},
        {"has_unread", false},
        {"unread_count", ""},
        {"avatar_url", ""}},
       false},
      {"download without path", {{"success", false}, {"reason", "http_error"}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto read = [&] {
      std::string what = c.what;
      if (what.rfind("snapshot", 0) == 0) (void)c.json.get<CandidateSnapshot>();
      if (what.rfind("epoch", 0) == 0) {
        auto e = c.json.get<ConversationEpoch>();
        // An empty object reads as boundary_index -1, a value that cannot be mistaken for a real
        // position such as 0.
        EXPECT_EQ(e.boundary_index, -1);
      }
      if (what.rfind("unread", 0) == 0) (void)c.json.get<UnreadItem>();
      if (what.rfind("download", 0) == 0) {
        auto r = c.json.get<ResumeDownloadResult>();
        EXPECT_FALSE(r.path);
        EXPECT_EQ(r.reason, RESUME_FAIL_HTTP);
      }
    };
    // A missing required field must throw, not turn into a default. Thus a snapshot without steps
    // and an unread item without preview are refused, while an epoch or download with gaps is
    // read.
    if (c.reads) {
      EXPECT_NO_THROW(read());
    } else {
      EXPECT_ANY_THROW(read());
    }
  }
}

TEST(FakeBrowserAgentTest, ScriptsFailuresCallsAndDefaults) {
  korvana::testing::FakeBrowserAgent agent;
  agent.script("candidate_has_new_msg_after_me", {true, false});
  EXPECT_TRUE(agent.candidate_has_new_msg_after_me());
  EXPECT_FALSE(agent.candidate_has_new_msg_after_me());
  EXPECT_FALSE(agent.candidate_has_new_msg_after_me());  // the last answer repeats

  // script_one takes the array as one whole answer, while script takes a list of answers, one for
  // each call.
  agent.script_one("fetch_unread_list", Json::array({{{"data_id", "a1"},
                                                      {"name", "张三"},
                                                      {"job", "司机"},
                                                      {"time", ""},
                                                      {"preview", "在吗"},
                                                      {"has_unread", false},
                                                      {"unread_count", ""},
                                                      {"avatar_url", ""}}}));
  auto list = agent.fetch_unread_list();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "张三");

  // A failure is thrown once, the call still recorded; a failed send is
  // not counted as sent.
  agent.fail_next("send_message", "editor not found");
  EXPECT_THROW(agent.send_message("第一条"), std::runtime_error);
  agent.send_message("您好，请发一份简历");
  // Both attempts are counted, the failed one included, but setting up the failure is not.
  // sent_messages holds only the one that went through.
  EXPECT_EQ(agent.count("send_message"), 2u);
  EXPECT_EQ(agent.sent_messages(), std::vector<std::string>{"您好，请发一份简历"});
  // The blank is in the searched text, not in the message sent, so the comparison has to drop
  // blanks from the search text too.
  EXPECT_TRUE(agent.i_have_sent_containing("请发 一份简历"));  // blanks ignored
  EXPECT_FALSE(agent.i_have_sent_containing("面试"));

  // The opened candidate answers assert_on_candidate until scripted.
  EXPECT_FALSE(agent.current_candidate());
  agent.open_candidate("a1", std::string("张三"));
  EXPECT_EQ(agent.current_candidate(), "a1");
  EXPECT_TRUE(agent.assert_on_candidate("a1"));
  EXPECT_FALSE(agent.assert_on_candidate("b2"));
  // Arguments are recorded as a JSON object keyed by parameter name, so tests can compare a whole
  // call at once.
  EXPECT_EQ(agent.calls("open_candidate").at(0).args, (Json{{"data_id", "a1"}, {"name", "张三"}}));

  // Unscripted answers.
  EXPECT_TRUE(agent.switch_chat_filter("全部"));
  EXPECT_FALSE(agent.candidate_has_sent_resume());
  // Without a script the agent still returns usable values: a download reports a failure reason
  // and publishing an error, so neither passes for a success.
  EXPECT_EQ(agent.try_download_resume("a1").reason, RESUME_FAIL_OTHER);
  EXPECT_EQ(json_str(agent.publish_job(Json::object()), "error"), "not scripted");
  EXPECT_TRUE(agent.scan_state_bundle().conversation_epoch.has_value());
  // The outer braces are the list of answers and hold just one, the array of three. The limit of 2
  // then keeps the newest end of it, "2" and "3".
  agent.script("get_candidate_messages", {Json::array({"1", "2", "3"})});
  EXPECT_EQ(agent.get_candidate_messages(2), (std::vector<std::string>{"2", "3"}));
  // Without an operation name, calls() returns the calls of all operations in the order they were
  // made, so the front is the first call of this test.
  EXPECT_EQ(agent.calls().front().op, "candidate_has_new_msg_after_me");
}

}  // namespace
}  // namespace korvana::browser
