/*
 * Exercises the single-item sync calls, first against the fixture's own server with real rows,
 * then against a scripted HTTP fake whose address replaces SYNC_SERVER_URL. Results are checked
 * from both ends: the optional reply each call returns, and the rows, requests or refusal counts
 * it leaves behind. The fixture's waits_ collects the pauses between attempts, so retry timing is
 * asserted from the recorded values. The refusal counts in link outlive a single call, so the test
 * that reads them resets them at its start and end.
 */
#include "src/client_sync/push_calls.hpp"

#include <gtest/gtest.h>

#include "src/domains/hr/tables/interview_tables.hpp"
#include "src/link/link_state.hpp"
#include "tests/client_sync/client_sync_fixture.hpp"
#include "tests/support/fake_http_server.hpp"

namespace korvana::client_sync {
namespace {

using namespace std::chrono_literals;
namespace hr = domains::hr;
using korvana::testing::FakeAnswer;
using korvana::testing::FakeHttpServer;
using korvana::testing::SyncDataTest;
using korvana::testing::write_file;

class PushCallsTest : public SyncDataTest {
 protected:
  void SetUp() override {
    SyncDataTest::SetUp();
    // The token's user (1) owns the candidate: a client writes within its
    // user's sight.
    server_->insert(hr::candidates_table(),
                    {{"data_id", "c1"}, {"tenant_id", "coA"}, {"owner_user_id", 1}});
    // The upload test reads this row back to see the stored resume path.
    server_->insert(hr::interactions_table(), {{"data_id", "c1"}, {"tenant_id", "coA"}});
  }
};

TEST_F(PushCallsTest, InvitationDialogueCallsReachTheServer) {
  EXPECT_EQ(get_active_invite_session("c1"), std::nullopt);  // {session_id: null}
  server_->insert(hr::auto_invite_sessions_table(),
                  {{"tenant_id", "coA"}, {"data_id", "c1"}, {"rule_id", 4}, {"status", "waiting_reply"}});
  auto session = get_active_invite_session("c1");
  ASSERT_TRUE(session);
  EXPECT_EQ((*session)["status"], "waiting_reply");
  EXPECT_EQ((*session)["rule_id"], 4);
  // The inserted row sets no id, so it is taken from the server's answer; both inbound pushes
  // below must name the same session.
  const int64_t id = (*session)["session_id"];

  auto inbound = push_invite_inbound("c1", "14:05\n周三下午可以", "h1", id);
  ASSERT_TRUE(inbound);
  EXPECT_EQ((*inbound)["status"], "appended");
  // The reply moves the session on from the waiting_reply it was inserted with.
  EXPECT_EQ((*inbound)["session_status"], "time_proposed");
  // The text now lacks the 14:05 line, yet with the same h1 and session it still counts as a
  // duplicate.
  EXPECT_EQ((*push_invite_inbound("c1", "周三下午可以", "h1", id))["status"], "duplicate_skipped");

  auto response = push_interview_response("c1", "arrived");
  ASSERT_TRUE(response);
  EXPECT_EQ((*response)["ok"], true);
  EXPECT_EQ((*response)["status"], "arrived");
  // A refused call gives nothing.
  EXPECT_EQ(push_interview_response("c1", "maybe"), std::nullopt);
}

TEST_F(PushCallsTest, ConversationAndResumeUploadsAreStoredOnce) {
  Json messages = Json::array({{{"role", "candidate"}, {"text", "你好"}},
                               {{"role", "self"}, {"text", "您好，方便发份简历吗"}}});
  auto first = push_conversation("c1", messages, std::string("default"));
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["received"], 2);
  EXPECT_EQ((*first)["written"], 2);
  // Sending the same two messages again writes none of them, even with the third argument left
  // out.
  EXPECT_EQ((*push_conversation("c1", messages))["written"], 0);

  auto pdf = iso_->data_root() / "cv.pdf";
  write_file(pdf, "%PDF-1.4 resume");
  auto stored = push_resume_file("c1", pdf);
  ASSERT_TRUE(stored);
  // The 8 characters of %PDF-1.4, a space and the 6 of resume make 15 bytes.
  EXPECT_EQ((*stored)["size"], 15);
  EXPECT_EQ((*server_->row(hr::interactions_table(), "c1"))["resume_pdf_path"], (*stored)["path"]);
  EXPECT_EQ(push_resume_file("c1", iso_->data_root() / "missing.pdf"), std::nullopt);
  // Covers the missing file too: it fails without a single retry wait.
  EXPECT_TRUE(waits_.empty());
}

TEST_F(PushCallsTest, OnlyConversationAndResumeRetryWithGrowingWaits) {
  FakeHttpServer fake;
  env().set("SYNC_SERVER_URL", fake.base_url());
  fake.on("POST", "/api/sync/conversation", FakeAnswer::status_only(500));
  EXPECT_EQ(push_conversation("c1", Json::array({{{"role", "candidate"}, {"text", "x"}}})),
            std::nullopt);
  EXPECT_EQ(fake.count("POST", "/api/sync/conversation"), 3u);
  // Three attempts have two gaps, so the wait doubles once and none follows the last failure.
  EXPECT_EQ(waits_, (std::vector<std::chrono::milliseconds>{1000ms, 2000ms}));

  // The list keeps growing across calls, so it is emptied before the next sequence is measured.
  waits_.clear();
  auto pdf = iso_->data_root() / "cv.pdf";
  write_file(pdf, "%PDF");
  // Answers are used up in order: a dropped connection and a 502 both lead to another attempt, and
  // the third succeeds.
  fake.on("POST", "/api/sync/resume",
          {FakeAnswer::dropped(), FakeAnswer::status_only(502), FakeAnswer::json({{"ok", true}})});
  auto reply = push_resume_file("c1", pdf);
  ASSERT_TRUE(reply);
  EXPECT_EQ(waits_, (std::vector<std::chrono::milliseconds>{1000ms, 2000ms}));
  // Index 2 is the accepted third attempt, which shows that a retry still carries the whole file
  // and the credential.
  auto sent = fake.requests("POST", "/api/sync/resume").at(2);
  EXPECT_NE(sent.body.find("filename=\"cv.pdf\""), std::string::npos);
  EXPECT_NE(sent.body.find("application/pdf"), std::string::npos);
  EXPECT_EQ(sent.header("Authorization"), "Bearer " + token_);

  waits_.clear();
  fake.on("POST", "/api/sync/auto-invite/interview-response", FakeAnswer::status_only(500));
  EXPECT_EQ(push_interview_response("c1", "accepted"), std::nullopt);
  // The same 500 that gave three conversation attempts gives just one here.
  EXPECT_EQ(fake.count("POST", "/api/sync/auto-invite/interview-response"), 1u);
  EXPECT_TRUE(waits_.empty());
}

// A conversation or resume the server refuses for the token's user (out of
// sight, read-only) is not tried again in the call, counts on the console
// until the same call is taken, and a read-only one no longer counts once
// a push gets a change taken.
TEST_F(PushCallsTest, CallsRefusedForTheUserCountUntilTakenAndAreNotRetried) {
  link::reset_link_state_for_tests();
  FakeHttpServer fake;
  env().set("SYNC_SERVER_URL", fake.base_url());
  const Json messages = Json::array({{{"role", "candidate"}, {"text", "x"}}});
  auto pdf = iso_->data_root() / "cv.pdf";
  write_file(pdf, "%PDF");
  fake.on("POST", "/api/sync/conversation",
          FakeAnswer::json({{"detail", "你没有权限操作该候选人"}}, 403));
  // Both refusals are 403; the detail text decides whether one counts as out of sight or
  // read-only.
  fake.on("POST", "/api/sync/resume",
          FakeAnswer::json({{"detail", "只读角色无权管理客户端凭证"}}, 403));
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(push_conversation("c1", messages), std::nullopt);
    EXPECT_EQ(push_resume_file("c1", pdf), std::nullopt);
  }
  EXPECT_EQ(fake.count("POST", "/api/sync/conversation"), 2u);
  EXPECT_EQ(fake.count("POST", "/api/sync/resume"), 2u);
  EXPECT_TRUE(waits_.empty());
  // Two refusals of the same call count once, so this stays at 1 after two rounds.
  EXPECT_EQ(link::rows_refused(link::RowRefusal::kOutOfSight), 1u);
  EXPECT_EQ(link::rows_refused(link::RowRefusal::kReadOnly), 1u);
  Json problems = link::link_problems();
  ASSERT_EQ(problems.size(), 2u);
  EXPECT_EQ(problems[0]["message"], "1 条改动因无权限未同步");
  EXPECT_EQ(problems[1]["message"], "本机凭证的用户为只读，改动未同步");

  fake.on("POST", "/api/sync/conversation", FakeAnswer::json({{"ok", true}}));
  ASSERT_TRUE(push_conversation("c1", messages));
  // Only the conversation was taken, so its count drops while the resume's read-only refusal
  // remains.
  EXPECT_EQ(link::rows_refused(link::RowRefusal::kOutOfSight), 0u);
  // A push whose rows are taken: the user writes again.
  link::set_push_refused_rows({}, false);
  // With false no change was taken, so the read-only refusal still stands; true on the next call
  // clears it.
  EXPECT_EQ(link::rows_refused(link::RowRefusal::kReadOnly), 1u);
  link::set_push_refused_rows({}, true);
  EXPECT_EQ(link::link_problems(), Json::array());
  link::reset_link_state_for_tests();
}

TEST_F(PushCallsTest, NothingIsSentWithoutAddressCredentialOrContent) {
  FakeHttpServer fake;
  env().set("SYNC_SERVER_URL", fake.base_url());
  // Checked while the token is still set, so the empty list alone explains the missing result.
  EXPECT_EQ(push_conversation("c1", Json::array()), std::nullopt);
  env().unset("AGENT_TOKEN");
  auto pdf = iso_->data_root() / "cv.pdf";
  write_file(pdf, "%PDF");
  EXPECT_EQ(get_active_invite_session("c1"), std::nullopt);
  EXPECT_EQ(push_interview_response("c1", "arrived"), std::nullopt);
  EXPECT_EQ(push_invite_inbound("c1", "t", "h", 1), std::nullopt);
  EXPECT_EQ(push_conversation("c1", Json::array({{{"role", "self"}, {"text", "x"}}})),
            std::nullopt);
  EXPECT_EQ(push_resume_file("c1", pdf), std::nullopt);
  // Without arguments this covers every path, so none of the calls above reached the server.
  EXPECT_TRUE(fake.requests().empty());
}

}  // namespace
}  // namespace korvana::client_sync
