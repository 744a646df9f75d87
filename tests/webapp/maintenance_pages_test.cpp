// The chat-page part of the HR API's maintenance jobs on a scripted browser
// agent: screening answers read back, orphan candidates repaired, missing
// resumes downloaded.
#include "webapp/maintenance_pages.hpp"

#include "src/domains/hr/repository/candidates.hpp"
#include "src/domains/hr/repository/interactions.hpp"
#include "tests/domains/exam/exam_fixture.hpp"
#include "tests/support/fake_browser_agent.hpp"

namespace korvana::webapp {
namespace {

using korvana::testing::kExamTenant;

// Runs the page jobs against an agent that plays back prepared answers. The services record their
// calls, so a test can check what was judged, pushed, waited for and reported without a browser or
// a model.
class MaintenancePagesTest : public testing::ExamDbTest {
 protected:
  // The judge passes a candidate exactly when one question was asked, which shows that the
  // question list arrived. A forced push is recorded with "!" after the id, so "c2!" and "r3" tell
  // the two kinds apart.
  MaintenanceServices services() {
    MaintenanceServices s;
    s.judge = [this](const std::vector<std::string>& q, const std::vector<std::string>& m) {
      judged_.push_back(m);
      return Json{{"answers", Json::array()}, {"passed", q.size() == 1}, {"reason", "ok"}};
    };
    s.push = [this](const std::string& id, bool force) {
      pushed_.push_back(id + (force ? "!" : ""));
    };
    // Adds up the requested pauses instead of sleeping, so the waiting time can be checked
    // exactly.
    s.pause = [this](std::chrono::milliseconds d) { paused_ += d; };
    s.step = [this](int64_t i, const std::string& item) {
      steps_.push_back(std::to_string(i) + ":" + item);
    };
    return s;
  }
  // Evaluate answers are consumed in order. The first n go to scrolling the list, and `then`
  // supplies the look-ups that follow, so an extra or missing scroll shifts every later answer.
  static std::vector<Json> scrolls(int n, std::vector<Json> then) {
    std::vector<Json> out(static_cast<size_t>(n), Json(true));
    out.insert(out.end(), then.begin(), then.end());
    return out;
  }
  static Json row(const std::string& id, Json extra = Json::object()) {
    extra["tenant_id"] = kExamTenant;
    extra["data_id"] = id;
    return extra;
  }

  testing::FakeBrowserAgent agent_;
  std::vector<std::vector<std::string>> judged_;
  std::vector<std::string> pushed_, steps_;
  std::chrono::milliseconds paused_{0};
};

// Three rows take three ways: c1 has no questions, c2 is found and judged, c3 has no card. Just
// two look-up answers are scripted, so c1 must be skipped before its card is sought.
TEST_F(MaintenancePagesTest, ScreeningAnswersAreJudgedAndStoredReadOnly) {
  // Only c2 has a candidate row. That is why the progress steps show its name but the plain ids of
  // the other two.
  add_candidate("c2", {{"name", "张三"}});
  for (const char* id : {"c1", "c2", "c3"})
    storage::insert(domains::hr::interactions_table(),
                    {{"tenant_id", kExamTenant}, {"data_id", id}});
  agent_.script("evaluate", scrolls(8, {{{"found", true}}, {{"found", false}}}));
  agent_.script_one("get_candidate_messages", Json::array({"三年 Java", "可以到岗"}));
  const Json r =
      screening_backfill_pages(agent_,
                               {row("c1", {{"screening_questions_text", "[]"}}),
                                row("c2", {{"screening_questions_text", R"(["几年经验？"])"}}),
                                row("c3", {{"screening_questions_text", R"(["到岗？"])"}})},
                               services());
  EXPECT_EQ(r, (Json{{"updated", 1}, {"skipped", 2}, {"failed", 0}}));
  EXPECT_EQ(agent_.calls("switch_chat_filter")[0].args["label"], "全部");
  EXPECT_EQ(paused_, std::chrono::milliseconds(4000));  // 8 scrolls, 0.5 s each
  EXPECT_EQ(steps_, (std::vector<std::string>{"1:c1", "2:张三", "3:c3"}));
  ASSERT_EQ(judged_.size(), 1u);
  EXPECT_EQ(judged_[0], (std::vector<std::string>{"三年 Java", "可以到岗"}));
  const Json stored = *domains::hr::repo::get_interaction("c2", kExamTenant);
  // The answers are stored as JSON text, so they are parsed before the verdict is read. It is true
  // because c2 has exactly one question.
  EXPECT_EQ(parse_json_or(json_str(stored, "screening_answers_json"), nullptr)["passed"], true);
  EXPECT_FALSE(stored["screening_judged_at"].is_null());
  EXPECT_EQ(pushed_, std::vector<std::string>{"c2!"});
  // The job reads the candidates' chats but must not write to them.
  EXPECT_EQ(agent_.count("send_message"), 0u);
}

// The card of o1 is complete, while that of o2 has an empty name and is skipped, since a candidate
// row needs one.
TEST_F(MaintenancePagesTest, OrphansGetTheirCandidateRowFromTheCard) {
  const int64_t job = add_job("Java 工程师");
  agent_.script(
      "evaluate",
      scrolls(8, {{{"found", true}, {"name", "李四"}, {"job", "Java 工程师"}, {"time", "10:30"}},
                  {{"found", true}, {"name", ""}}}));
  agent_.script_one("fetch_detail", {{"base_text", "5年经验"}, {"work_items", {"甲公司"}}});
  // The first detail fails to open, so the scripted detail text must not appear in the row. The
  // candidate still counts as repaired, with name, job and time taken from the card.
  agent_.fail_next("open_candidate", "detail timeout");
  const Json r = repair_orphan_pages(agent_, {row("o1"), row("o2")}, services());
  EXPECT_EQ(r, (Json{{"repaired", 1}, {"skipped", 1}, {"failed", 0}}));
  const Json cand = *domains::hr::repo::get_candidate("o1", kExamTenant);
  EXPECT_EQ(cand["name"], "李四");
  EXPECT_EQ(cand["job_id"], job);
  EXPECT_EQ(cand["time"], "10:30");
  EXPECT_EQ(json_str(cand, "base_info"), "");  // the detail failed: the card's data only
  EXPECT_EQ(pushed_, std::vector<std::string>{"o1!"});
}

// Rows are handled by job, not in the order given: Java with r0 and r3, then Go with r1. The
// scripted failure and download answers are used up in that order, so r0 fails, r3 gets the file
// and r1 has no button.
TEST_F(MaintenancePagesTest, ResumesAreDownloadedPerJobGroupAndCollected) {
  // Only r1 and r3 get an interaction row. r0 fails before there is a path to store.
  storage::insert(domains::hr::interactions_table(),
                  {{"tenant_id", kExamTenant}, {"data_id", "r1"}});
  storage::insert(domains::hr::interactions_table(),
                  {{"tenant_id", kExamTenant}, {"data_id", "r3"}});
  agent_.script_one("evaluate", false);  // no "已获取简历" tab: all chats
  agent_.script("try_download_resume",
                {{{"success", true}, {"path", "/r/r1.pdf"}}, {{"success", false}}});
  agent_.fail_next("open_candidate", "card gone");
  const Json r = resume_download_pages(
      agent_,
      {row("r0", {{"name", "甲"}, {"job", "Java"}}), row("r1", {{"name", "乙"}, {"job", "Go"}}),
       row("r3", {{"name", "丙"}, {"job", "Java"}})},
      services());
  EXPECT_EQ(r["pending"], 3);
  EXPECT_EQ(r["failed"], 1);
  EXPECT_EQ(r["detail"]["failed"][0]["reason"], "open_candidate: card gone");
  EXPECT_EQ(r["detail"]["succeeded"][0]["data_id"], "r3");
  EXPECT_EQ(r["detail"]["succeeded"][0]["pdf"], "/r/r1.pdf");
  EXPECT_EQ(r["detail"]["no_button"][0]["data_id"], "r1");
  // Result items are for display, so the internal tenant id must be left out of them.
  EXPECT_FALSE(r["detail"]["no_button"][0].contains("tenant_id"));
  EXPECT_EQ(json_str(*domains::hr::repo::get_interaction("r3", kExamTenant), "resume_pdf_path"),
            "/r/r1.pdf");
  std::vector<Json> jobs;
  for (const auto& c : agent_.calls("switch_job_filter"))
    jobs.push_back(c.args.value("job_title", Json()));
  EXPECT_EQ(jobs, (std::vector<Json>{"Java", "Go",
                                     nullptr}));  // groups in first-seen order, then cleared
  // The chat filter ends on the unread tab, and the job filter was cleared just before, so the
  // page is not left narrowed to the last group.
  EXPECT_EQ(agent_.calls("switch_chat_filter").back().args["label"], "未读");
  EXPECT_EQ(pushed_, std::vector<std::string>{"r3"});  // not forced
}

}  // namespace
}  // namespace korvana::webapp
