// Promotion papers: a Word paper uploaded with its parse result, one
// question proofread (a missing score refused by the checks, then mended),
// published; a viewer reads without changing.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "src/core/base64.hpp"
#include "src/domains/hr/tables/exam_tables.hpp"
#include "src/storage/table.hpp"
#include "tests/domains/assessment/paper_fixture.hpp"
#include "tests/webui/webui_fixture.hpp"

namespace korvana::webui {
namespace {

namespace hr = domains::hr;

// A Word file put into the page's file input, as a user would pick it.
const char* kPickDocx =
    "(name, b64) => { const bytes = Uint8Array.from(atob(b64), c => c.charCodeAt(0));"
    " const input = document.querySelector('[data-test=paper-file]'); const dt = new DataTransfer();"
    " dt.items.add(new File([bytes], name, { type: 'application/vnd.openxmlformats-officedocument."
    "wordprocessingml.document' })); input.files = dt.files;"
    " input.dispatchEvent(new Event('change', { bubbles: true })); return true }";

// Drives the promotion papers pages in a browser and checks what the pages show against what
// storage holds. The first test carries one Word paper from upload through a refused publish to a
// published state, each step needing the state the one before left. The second writes a finished
// paper straight into storage and opens it as a viewer. Page texts are waited for before storage
// or missing elements are checked, so a check never runs ahead of the page.
class PromotionTest : public WebUiTest {
 protected:
  // Two written questions of 50 points, 100 in all.
  std::string paper_docx() {
    // The figures agree: the section heading gives 50 a question, two questions make 100, and 100
    // is the stated total. The upload therefore passes, and the only failing check is the one the
    // test causes itself.
    const auto path = files_.write("paper.docx", {"晋升考试", "总分：100分", "一、简答题（每题50分）",
                                                  "1. 说说你带过的项目", "2. 如何做绩效面谈"});
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Looks up by company alone, so it names a definite paper only while the company holds one. With
  // no row it gives an empty Json.
  Json paper_row() {
    auto row = storage::select_one(hr::promotion_paper_table(),
                                   storage::Where().eq("tenant_id", World::kCompanyA));
    return row ? *row : Json();
  }
  korvana::testing::PaperFiles files_;
};

TEST_F(PromotionTest, APaperIsUploadedProofreadAndPublished) {
  open(Who::kHr, "/app/promotion-papers");
  wait_text("[data-test=paper-table]", "暂无试卷");
  click("[data-test=paper-upload-open]");
  wait_for("() => !!document.querySelector('[data-test=paper-file]')");
  // Script arguments travel as JSON, which cannot hold raw bytes, so the file goes over as base64
  // and the page decodes it.
  eval(kPickDocx, Json::array({"晋升考试.docx", core::base64_encode(paper_docx())}));
  click("[data-test=paper-upload]");
  wait_text("[data-test=paper-upload-result]", "2 题");
  EXPECT_NE(text("[data-test=paper-upload-result]").find("待校对后发布"), std::string::npos);
  click_text("[data-test=paper-upload-result] a", "晋升考试");

  // Proofread: the first question's stem, and the second one's score cleared.
  wait_for("() => !!document.querySelector('[data-test=paper-q-0-0] textarea')");
  fill("[data-test=paper-q-0-0] textarea", "说说你带过的最难的项目");
  // Indexes in these selectors count from 0: paper-q-0-1 is the second question of the first
  // section.
  fill("[data-test=paper-q-0-1] [data-test=q-score]", "");
  click("[data-test=paper-save]");
  wait_text("[data-test=paper-state]", "需修订");
  wait_text("[data-test=paper-report]", "未通过");
  // Has to stand before the click, since the refused publish puts the 400 in the browser's
  // console.
  allow_console_error("400");
  click("[data-test=paper-publish]");
  wait_text(".api-error", "分值未对齐 / 题目缺失，发布前请在校对页修订");

  // Brings the sum back to 50 + 50 = 100, so the next save leaves the revision state.
  fill("[data-test=paper-q-0-1] [data-test=q-score]", "50");
  click("[data-test=paper-save]");
  wait_text("[data-test=paper-state]", "待校对");
  // Read only after the new state shows, when the save has reached storage.
  const Json saved = paper_row();
  EXPECT_NE(json_str(saved, "sections_json").find("说说你带过的最难的项目"), std::string::npos);

  click("[data-test=paper-publish]");
  wait_text("[data-test=paper-state]", "已发布");
  EXPECT_EQ(paper_row()["status"], "published");
  EXPECT_FALSE(exists("[data-test=paper-publish]"));

  // A title past the route's 200 characters is said under the field and
  // nothing is sent.
  eval("() => { const t = document.querySelector('[data-test=paper-title-input]');"
       " t.value = '题'.repeat(201); t.dispatchEvent(new Event('input')); return true }");
  click("[data-test=paper-save]");
  wait_text("[data-test=paper-title-item] .el-form-item__error", "最多 200 字");
  // Three in a row would also betray a title cut to 200 and stored.
  EXPECT_EQ(json_str(paper_row(), "title").find("题题题"), std::string::npos);

  go("/app/promotion-papers?status=published");
  wait_text("[data-test=paper-table]", "晋升考试");
}

TEST_F(PromotionTest, AViewerReadsPapersButChangesNothing) {
  // The single question's 10 points equal the total. Its seq values start at 1, yet the page
  // addresses it as paper-q-0-0.
  const int64_t id = storage::insert(
      hr::promotion_paper_table(),
      {{"tenant_id", World::kCompanyA},
       {"title", "主管晋升卷"},
       {"total_score", 10},
       {"status", "reviewing"},
       {"sections_json", Json::array({{{"seq", 1},
                                       {"title", "一、简答题"},
                                       {"questions", Json::array({{{"seq", 1},
                                                                   {"stem", "谈谈团队管理"},
                                                                   {"question_type", "subjective"},
                                                                   {"max_score", 10}}})}}})
                             .dump()}});
  open(Who::kViewer, "/app/promotion-papers");
  wait_text("[data-test=paper-table]", "主管晋升卷");
  EXPECT_FALSE(exists("[data-test=paper-upload-open]"));
  go("/app/promotion-papers/" + std::to_string(id));
  wait_for("() => !!document.querySelector('[data-test=paper-q-0-0] textarea')");
  EXPECT_EQ(eval("() => document.querySelector('[data-test=paper-q-0-0] textarea').value"),
            "谈谈团队管理");
  EXPECT_EQ(eval("() => document.querySelector('[data-test=paper-q-0-0] textarea').disabled"), true);
  for (const char* button : {"[data-test=paper-save]", "[data-test=paper-publish]",
                             "[data-test=paper-delete]", "[data-test=paper-reparse]"})
    EXPECT_FALSE(exists(button)) << button;
}

}  // namespace
}  // namespace korvana::webui
