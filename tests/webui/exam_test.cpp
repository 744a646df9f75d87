// Exams: a session opened from the page, taken from its link in a second
// page, its score on the board and on the shared leaderboard without
// signing in; closing it; who sees what.
#include <gtest/gtest.h>

#include "src/domains/exam/question_bank.hpp"
#include "src/domains/hr/tables/core_tables.hpp"
#include "src/domains/hr/tables/exam_tables.hpp"
#include "src/storage/table.hpp"
#include "webapp/pages.hpp"
#include "tests/webui/webui_fixture.hpp"

namespace korvana::webui {
namespace {

namespace hr = domains::hr;

class ExamTest : public WebUiTest {
 protected:
  void seed_world() override {
    WebUiTest::seed_world();
    // The reasoning questions with their pictures, as the start-up loads them.
    domains::exam::load_crt_questions(webapp::static_dir() / "exam");
  }
  void SetUp() override {
    WebUiTest::SetUp();
    // The address candidates reach: this server.
    iso_->env().set("EXAM_PUBLIC_BASE_URL", base_url());
  }

  // Takes the exam at `url` in a page of its own: name, phone, consent,
  // the first option of every question, hand in. Returns the result page's text.
  std::string take_exam(const std::string& url, const std::string& name, const std::string& phone) {
    browser::cdp::Page taker = browser()->new_page(url, limit());
    auto wait = [&](const std::string& fn, const Json& args = Json::array()) {
      try {
        taker.main_frame().wait_for_function(fn, args, limit());
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what() << "\nwaiting for " << fn << "\ntaker page: "
                      << taker.evaluate("() => (document.body?.innerText ?? '') + (document.querySelector('#question')?.outerHTML ?? '')", Json::array(), limit())
                             .dump();
        throw;
      }
    };
    wait("() => { const f = document.querySelector('#start-form'); return !!f && !f.classList.contains('hidden') }");
    taker.evaluate(
        "(name, phone) => { document.querySelector('#name').value = name;"
        " document.querySelector('#phone').value = phone;"
        " document.querySelector('#consent-general').checked = true;"
        " document.querySelector('#consent-sensitive').checked = true;"
        " document.querySelector('#start').click(); return true }",
        Json::array({name, phone}), limit());
    for (int seq = 1;; ++seq) {
      wait(
          "(seq) => document.querySelector('#result')?.dataset.done === '1' ||"
          " !!document.querySelector('#error')?.textContent ||"
          " (document.querySelector('#question')?.dataset.seq === String(seq) &&"
          "  !!document.querySelector('#question .opt'))",
          Json::array({seq}));
      Json state = taker.evaluate(
          "() => ({ done: document.querySelector('#result').dataset.done === '1',"
          " error: document.querySelector('#error').textContent })",
          Json::array(), limit());
      if (json_str(state, "error") != "") {
        ADD_FAILURE() << json_str(state, "error");
        break;
      }
      if (state["done"] == true) break;
      if (seq >= 40) {
        ADD_FAILURE() << "the exam does not end";
        break;
      }
      taker.evaluate("() => { document.querySelector('#question .opt').click(); return true }",
                     Json::array(), limit());
    }
    const std::string result =
        taker.evaluate("() => document.querySelector('#result').innerText", Json::array(), limit())
            .get<std::string>();
    taker.close(limit());
    return result;
  }
};

TEST_F(ExamTest, ASessionIsTakenFromItsLinkAndScoredOnTheBoardAndTheLeaderboard) {
  // The company administrator: an hr user sees only their teams' sessions,
  // and the seeded one belongs to no team.
  open(Who::kAdmin, "/app/exam");
  wait_text("[data-test=exam-session-table]", "暂无测评场次");
  click("[data-test=exam-new]");
  // The adult reasoning module, whole: its 36 items give a score and a band.
  wait_for("() => !!document.querySelector('[data-test=exam-module-crt_adult] input[type=checkbox]')");
  // No module: said under the field, and nothing is made.
  click("[data-test=exam-create]");
  wait_text("[data-test=exam-modules-item] .el-form-item__error", "请至少选择一个测评模块");
  EXPECT_FALSE(storage::select_one(hr::exam_session_table(),
                                   storage::Where().eq("tenant_id", World::kCompanyA)));
  click("[data-test=exam-module-crt_adult] .el-checkbox");
  wait_for("() => document.querySelector('[data-test=exam-count-crt_adult] input')?.value === '36'");
  click("[data-test=exam-create]");

  // The link is on this server's address, with a QR code drawn by the server.
  wait_for("() => !!document.querySelector('[data-test=exam-url]')");
  const std::string url = text("[data-test=exam-url]");
  ASSERT_EQ(url.rfind(base_url() + "/exam/s/", 0), 0u) << url;
  wait_for("() => { const i = document.querySelector('[data-test=exam-qr]');"
           " return i && i.complete && i.naturalWidth > 0 }");
  auto session = storage::select_one(hr::exam_session_table(),
                                     storage::Where().eq("tenant_id", World::kCompanyA));
  ASSERT_TRUE(session.has_value());
  const int64_t sid = (*session)["id"].get<int64_t>();

  take_exam(url, "周八", "13812345678");
  auto attempt = storage::select_one(hr::exam_attempt_table(),
                                     storage::Where().eq("session_id", sid));
  ASSERT_TRUE(attempt.has_value());
  ASSERT_TRUE((*attempt)["raw_score"].is_number_integer()) << attempt->dump();
  const std::string score = std::to_string((*attempt)["raw_score"].get<int64_t>()) + " / 36";

  // The board: the taker, the score, the distribution.
  go("/app/exam");
  wait_text("[data-test=exam-session-table]", "1 / 1");
  click("[data-test=exam-session-name]");
  wait_text("[data-test=exam-board-table]", "周八");
  EXPECT_NE(text("[data-test=exam-board-table]").find(score), std::string::npos);
  EXPECT_NE(text("[data-test=exam-board-table]").find("13812345678"), std::string::npos);
  wait_for("() => !!document.querySelector('[data-test=exam-distribution] canvas')");

  // A share link shows the board to anyone, phones masked.
  click("[data-test=exam-share]");
  wait_for("() => !!document.querySelector('[data-test=exam-share-url]')");
  const std::string shared = text("[data-test=exam-share-url]");
  ASSERT_NE(shared.find("/app/exam/leaderboard/"), std::string::npos) << shared;
  eval("() => { localStorage.clear(); return true }");
  page().go_to(shared, limit());
  wait_text("[data-test=exam-board-table]", "周八");
  EXPECT_NE(text("[data-test=exam-board-table]").find(score), std::string::npos);
  EXPECT_NE(text("[data-test=exam-board-table]").find("138****5678"), std::string::npos);
  EXPECT_EQ(text("[data-test=exam-board-table]").find("13812345678"), std::string::npos);
  EXPECT_NE(page().main_frame().url().find("/app/exam/leaderboard/"), std::string::npos);

  // Revoked, the same link answers with the route's text, still without sign-in.
  open(Who::kAdmin, "/app/exam/sessions/" + std::to_string(sid));
  wait_text("[data-test=exam-board-table]", "周八");
  click("[data-test=exam-unshare]");
  click_text(".el-message-box__btns button", "确定");
  wait_text(".el-message--success", "已关闭 1 个分享链接");
  eval("() => { localStorage.clear(); return true }");
  allow_console_error("410");
  page().go_to(shared, limit());
  wait_text("[data-test=exam-leaderboard-error]", "分享链接已被关闭，请联系发起方");
  EXPECT_NE(page().main_frame().url().find("/app/exam/leaderboard/"), std::string::npos);

  // Closing the session takes it off the list of open sessions.
  open(Who::kAdmin, "/app/exam");
  wait_text("[data-test=exam-session-table]", "进行中");
  click("[data-test=exam-close]");
  click_text(".el-message-box__btns button", "确定");
  wait_text("[data-test=exam-session-table]", "暂无测评场次");
  go("/app/exam?include_inactive=1");
  wait_text("[data-test=exam-session-table]", "已关闭");
}

// Without a configured public address, the cloud server's exam links are
// on its own listening port (not the desktop client's 8765).
class ExamOwnPortTest : public ExamTest {
 protected:
  void SetUp() override {
    ExamTest::SetUp();
    iso_->env().unset("EXAM_PUBLIC_BASE_URL");
    const std::string base = base_url();
    iso_->env().set("WEB_PORT", base.substr(base.rfind(':') + 1));
  }
};

TEST_F(ExamTest, ARowWithoutAnAdultScoreShowsTheCountTheTakerWasShown) {
  open(Who::kAdmin, "/app/exam");
  wait_text("[data-test=exam-session-table]", "暂无测评场次");
  click("[data-test=exam-new]");
  // Three items of the whole reasoning bank: no adult section, so no score
  // of the adult section on the board row.
  wait_for("() => !!document.querySelector('[data-test=exam-module-crt] input[type=checkbox]')");
  click("[data-test=exam-module-crt] .el-checkbox");
  fill("[data-test=exam-count-crt]", "3");
  eval("() => { document.activeElement?.blur(); return true }");
  wait_for("() => document.querySelector('[data-test=exam-count-crt] input')?.value === '3'");
  click("[data-test=exam-create]");
  wait_for("() => !!document.querySelector('[data-test=exam-url]')");
  const std::string url = text("[data-test=exam-url]");

  const std::string told = take_exam(url, "郑九", "13812340000");
  const size_t at = told.find("推理题答对 ");
  ASSERT_NE(at, std::string::npos) << told;
  const std::string score = told.substr(at + std::string("推理题答对 ").size(), told.find('\n', at) - at -
                                                                               std::string("推理题答对 ").size());
  ASSERT_NE(score.find(" / 3"), std::string::npos) << told;
  auto attempt = storage::select_one(hr::exam_attempt_table(), storage::Where().eq("candidate_name", "郑九"));
  ASSERT_TRUE(attempt.has_value());
  EXPECT_TRUE((*attempt)["raw_score"].is_null()) << attempt->dump();

  go("/app/exam");
  wait_text("[data-test=exam-session-table]", "1 / 1");
  click("[data-test=exam-session-name]");
  wait_text("[data-test=exam-board-table]", "郑九");
  EXPECT_EQ(text("[data-test=exam-board-table] [data-test=exam-score]"), score);
  EXPECT_NE(text("[data-test=exam-board]").find("已交卷 1 人"), std::string::npos) << text("[data-test=exam-board]");
}

TEST_F(ExamOwnPortTest, TheLinkOfTheServerLeadsToItsOwnPort) {
  const std::string port = base_url().substr(base_url().rfind(':') + 1);
  // The address this request reached, and a fixed host: both on this
  // server's port.
  Reply own = call(Who::kAdmin, "GET", "/api/exam/network-host");
  ASSERT_EQ(own.status, 200) << own.body.dump();
  EXPECT_EQ(own.body["source"], "request");
  EXPECT_EQ(std::to_string(own.body["port"].get<int>()), port);
  EXPECT_EQ(json_str(own.body, "base_url"), "http://" + json_str(own.body, "host") + ":" + port);

  iso_->env().set("EXAM_HOST_IP", "127.0.0.1");
  open(Who::kAdmin, "/app/exam");
  wait_text("[data-test=exam-session-table]", "暂无测评场次");
  click("[data-test=exam-new]");
  wait_for("() => !!document.querySelector('[data-test=exam-module-crt_adult] input[type=checkbox]')");
  click("[data-test=exam-module-crt_adult] .el-checkbox");
  click("[data-test=exam-create]");
  wait_for("() => !!document.querySelector('[data-test=exam-url]')");
  const std::string url = text("[data-test=exam-url]");
  ASSERT_EQ(url.rfind(base_url() + "/exam/s/", 0), 0u) << url;
  // The link opens the exam on this server.
  browser::cdp::Page taker = browser()->new_page(url, limit());
  taker.main_frame().wait_for_function(
      "() => { const f = document.querySelector('#start-form'); return !!f && !f.classList.contains('hidden') }",
      Json::array(), limit());
  taker.close(limit());
}

TEST_F(ExamTest, ACandidateTheExamDoubledIsMergedBack) {
  // The exam's taker came in as a second 张三.
  storage::insert(hr::candidates_table(), {{"tenant_id", World::kCompanyA},
                                           {"data_id", "exam:zhang"},
                                           {"name", "张三"},
                                           {"source", "exam"},
                                           {"owner_user_id", seeded(Who::kAdmin).id}});
  open(Who::kAdmin, "/app/exam");
  click("[data-test=exam-more]");
  wait_text("[data-test=duplicate-group]", "exam:zhang");
  click_text("[data-test=duplicate-group] .el-radio", "c-zhang");
  click("[data-test=duplicate-merge]");
  click_text(".el-message-box__btns button", "确定");
  wait_text(".el-message--success", "已合并 exam:zhang");
  wait_text("[data-test=exam-duplicates]", "没有疑似重复的候选人");
  EXPECT_FALSE(storage::select_one(hr::candidates_table(),
                                   storage::Where().eq("data_id", "exam:zhang"))
                   .has_value());
}

TEST_F(ExamTest, AViewerReadsResultsButOpensNothing) {
  Reply made = call(Who::kHr, "POST", "/api/exam/sessions",
                    {{"composition", Json::array({{{"key", "crt"}, {"count", 3}}})}});
  ASSERT_EQ(made.status, 200) << made.body.dump();
  open(Who::kViewer, "/app/exam");
  wait_text("[data-test=exam-session-table]", "进行中");
  EXPECT_FALSE(exists("[data-test=exam-new]"));
  EXPECT_FALSE(exists("[data-test=exam-close]"));
  click("[data-test=exam-session-name]");
  wait_text("[data-test=exam-board-table]", "暂无作答");
  EXPECT_FALSE(exists("[data-test=exam-share]"));

  // Another company's administrator does not find the session.
  allow_console_error("404");
  open(Who::kOtherAdmin, "/app/exam/sessions/" + std::to_string(made.body["id"].get<int64_t>()));
  wait_text("[data-test=exam-board]", "场次不存在");
}

}  // namespace
}  // namespace korvana::webui
