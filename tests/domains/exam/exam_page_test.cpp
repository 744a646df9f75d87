// The exam page in headless chromium against the real routes: open the
// link, give consent, answer every item, hand in and see the result.
#include "src/browser/cdp/page/browser.hpp"
#include "tests/domains/exam/exam_public_fixture.hpp"
#include "tests/support/chromium_harness.hpp"
#include "tests/support/wait.hpp"

namespace korvana::webapp {
namespace {

using korvana::testing::ExamPublicTest;
namespace cdp = korvana::browser::cdp;

// Counts from the moment of the call, so each wait below gets its own 15 seconds and the test as a
// whole may run longer.
core::Deadline page_limit(int seconds = 15) {
  return core::Deadline::after(std::chrono::seconds(seconds));
}

class ExamPageTest : public ExamPublicTest {};

TEST_F(ExamPageTest, ATakerCompletesTheExamInTheBrowser) {
  // Seven places in all: 2 + 2 + 2 choice items take seq 1 to 6, and the essay takes seq 7.
  const Json session = open_session(Json::array({{{"key", "crt"}, {"count", 2}},
                                                 {{"key", "mbti"}, {"count", 2}},
                                                 {{"key", "holland"}, {"count", 2}},
                                                 {{"key", "essay"}, {"count", 1}}}));
  const std::string token = json_str(session, "token");
  const std::string url = base_url() + "/exam/s/" + token;

  // Kept out of the connect call: argument order is unspecified there, so the 30 seconds could
  // start running before Chromium is up.
  const std::string endpoint = korvana::testing::Chromium::shared().endpoint();  // started first
  cdp::Browser browser = cdp::Browser::connect(endpoint, page_limit(30));
  cdp::Page page = browser.new_page("about:blank", page_limit());
  page.set_default_timeout(testing::kPageGuard);
  page.go_to(url, page_limit());
  const cdp::Frame frame = page.main_frame();
  frame.wait_for_selector("#start", cdp::WaitState::kVisible, page_limit());
  EXPECT_EQ(frame.evaluate("() => document.getElementById('limit').textContent"), "10");

  // Without consent the page refuses to start.
  frame.fill("#name", "测试考生", page_limit());
  frame.click("#start", {}, page_limit());
  // Waiting for the message proves the first click was handled before the boxes are ticked;
  // otherwise that click could already find consent given.
  frame.wait_for_function("() => document.getElementById('error').textContent === '请先勾选同意说明'",
                          Json::array(), page_limit());
  frame.click("#consent-general", {}, page_limit());
  frame.click("#consent-sensitive", {}, page_limit());
  frame.click("#start", {}, page_limit());

  // Six choice items; the essay without a text is skipped by the page.
  for (int seq = 1; seq <= 6; ++seq) {
    SCOPED_TRACE(seq);
    // dataset values are strings, so seq is passed as text; a number would never satisfy ===.
    // Matching seq keeps the click off the previous item, and .opt waits until the options are
    // drawn.
    frame.wait_for_function(
        "(s) => { const q = document.getElementById('question');"
        " return q.dataset.seq === s && q.querySelector('.opt'); }",
        Json::array({std::to_string(seq)}), page_limit());
    frame.click("#question .opt", {}, page_limit());
  }
  // Nothing is clicked after item 6, so the page has to pass the essay and hand in by itself.
  frame.wait_for_function("() => document.getElementById('result').dataset.done === '1'",
                          Json::array(), page_limit());
  const std::string shown =
      frame.evaluate("() => document.getElementById('result').innerText").get<std::string>();
  EXPECT_NE(shown.find("已交卷"), std::string::npos);
  EXPECT_NE(shown.find("推理题答对"), std::string::npos);
  // Also shows that the earlier consent message was cleared.
  EXPECT_EQ(frame.evaluate("() => document.getElementById('error').textContent"), "");
  page.close(page_limit());

  const auto attempts = storage::select(domains::hr::exam_attempt_table(),
                                        storage::Where().eq("session_id", session["id"]));
  // One row means the refused first start left no attempt behind.
  ASSERT_EQ(attempts.size(), 1u);
  const Json& a = attempts[0];
  EXPECT_EQ(a["candidate_name"], "测试考生");
  EXPECT_FALSE(a["finished_at"].is_null());
  // The answers are stored as JSON text. Unreadable text becomes null, whose size is 0, so the
  // check fails instead of throwing. The skipped essay adds no seventh entry.
  EXPECT_EQ(parse_json_or(a["answers_json"].get<std::string>(), nullptr).size(), 6u);
  for (const char* column : {"consent_opened_at", "consent_general_at", "consent_sensitive_at",
                             "consent_submitted_at", "crt_finished_at", "mbti_finished_at",
                             "holland_finished_at"})
    EXPECT_FALSE(a[column].is_null()) << column;
}

}  // namespace
}  // namespace korvana::webapp
