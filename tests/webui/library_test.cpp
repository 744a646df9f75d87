// The resume library: tabs and counts, filters in the URL, an upload found
// again with its PDF shown, and the mail sync's progress and result.
#include <gtest/gtest.h>

#include "src/core/clock.hpp"
#include "src/domains/hr/tables/core_tables.hpp"
#include "src/storage/table.hpp"
#include "tests/support/env_guard.hpp"
#include "tests/webui/webui_fixture.hpp"

namespace korvana::webui {
namespace {

namespace hr = domains::hr;

const std::string kPdf = "%PDF-1.4\n1 0 obj << >> endobj\ntrailer << >>\n%%EOF\n";

class LibraryTest : public WebUiTest {
 protected:
  void seed_world() override {
    WebUiTest::seed_world();
    // 张三's resume came from the site's chat; 王五's waits in the pool.
    for (const char* f : {"zhang.pdf", "wang.pdf"})
      korvana::testing::write_file(iso_->data_root() / "data/storage/resumes/coA" / f, kPdf);
    storage::update(hr::interactions_table(),
                    {{"resume_pdf_path", "local://resumes/coA/zhang.pdf"},
                     {"resume_received_at", core::to_stored_text(core::now_utc())}},
                    storage::Where().eq("data_id", "c-zhang"));
    storage::update(hr::interactions_table(),
                    {{"resume_pdf_path", "local://resumes/coA/wang.pdf"},
                     {"status", "resume_pooled"},
                     {"rejection_text", "岗位已下架"},
                     {"boss_job_title", "产品经理"}},
                    storage::Where().eq("data_id", "c-wang"));
  }
};

// A file chosen in the page's file input, as a user would pick it.
const char* kPickFile =
    "(name, text) => { const input = document.querySelector('[data-test=upload-input]');"
    " const dt = new DataTransfer(); dt.items.add(new File([text], name, { type: 'application/pdf' }));"
    " input.files = dt.files; input.dispatchEvent(new Event('change', { bubbles: true })); return true }";

TEST_F(LibraryTest, TabsCountsAndFiltersLiveInTheUrl) {
  open(Who::kHr, "/app/resume-library");
  wait_text("[data-test=library-table]", "张三");
  wait_text("[data-test=library-table]", "王五");
  wait_text("[data-test=library-counts]", "本类共 2 份");
  EXPECT_EQ(text("[data-test=tab-count-auto]"), "2");
  EXPECT_EQ(text("[data-test=tab-count-manual]"), "0");

  go("/app/resume-library?pooled=only");
  wait_text("[data-test=library-table]", "岗位已下架");
  EXPECT_EQ(text("[data-test=library-table]").find("张三"), std::string::npos);

  go("/app/resume-library?q=%E5%BC%A0");  // 张
  wait_text("[data-test=library-table]", "张三");
  EXPECT_EQ(text("[data-test=library-table]").find("王五"), std::string::npos);
  EXPECT_EQ(eval("() => document.querySelector('[data-test=library-search]').value"), "张");

  click_text("[data-test=library-tabs] .el-tabs__item", "手动上传");
  wait_for("() => new URLSearchParams(location.search).get('category') === 'manual'");
  wait_text("[data-test=library-table]", "暂无简历");
}

TEST_F(LibraryTest, AnUploadedResumeIsFoundWithItsPdf) {
  open(Who::kHr, "/app/resume-library");
  wait_text("[data-test=library-table]", "张三");
  click("[data-test=upload-open]");
  wait_for("() => !!document.querySelector('[data-test=upload-input]')");
  eval(kPickFile, Json::array({"孙七的简历.pdf", kPdf}));
  eval(kPickFile, Json::array({"notes.txt", "plain text"}));
  allow_console_error("status of 400");
  click("[data-test=upload-start]");
  // Each file has its own result: the PDF stored, the text file refused.
  wait_text("[data-test=upload-results]", "已上传");
  wait_text("[data-test=upload-failed]", "仅支持 .pdf/.doc/.docx");
  click_text("[data-test=upload-dialog] button", "完成");

  wait_for("() => new URLSearchParams(location.search).get('category') === 'manual'");
  wait_text("[data-test=library-table]", "孙七的简历");
  EXPECT_NE(text("[data-test=library-table]").find("可预览"), std::string::npos);
  click_text("[data-test=library-name]", "孙七的简历");
  wait_for("() => document.querySelector('[data-test=resume-drawer] [data-test=resume-frame]')?.dataset.state === 'ready'");
  EXPECT_EQ(eval("() => document.querySelector('[data-test=resume-drawer] [data-test=resume-doc]').src.startsWith('blob:')"),
            true);
  EXPECT_EQ(eval("() => document.querySelector('[data-test=resume-drawer] [data-test=resume-frame]').dataset.bytes"),
            std::to_string(kPdf.size()));
}

TEST_F(LibraryTest, AMailSyncShowsItsProgressAndItsResult) {
  // No mailbox is configured here: the sync ends at once with its alert.
  for (const char* k : {"IMAP_USER", "IMAP_PASSWORD", "IMAP_HOST"}) iso_->env().unset(k);
  open(Who::kHr, "/app/resume-library");
  wait_text("[data-test=library-table]", "张三");
  click("[data-test=mail-sync]");
  click("[data-test=mail-sync-start]");
  wait_text("[data-test=mail-sync-result]", "邮箱同步失败");
  EXPECT_NE(text("[data-test=mail-sync-result]").find("IMAP 未配置"), std::string::npos)
      << text("[data-test=mail-sync-result]");
  EXPECT_FALSE(exists("[data-test=mail-sync-running]"));
}

TEST_F(LibraryTest, AViewerSeesNoEditingControl) {
  open(Who::kViewer, "/app/resume-library");
  wait_text("[data-test=library-table]", "张三");
  for (const char* css : {"[data-test=upload-open]", "[data-test=mail-sync]", "[data-test=bulk-profile]",
                          "[data-test=bulk-invite]"})
    EXPECT_FALSE(exists(css)) << css;
  click_text("[data-test=library-name]", "张三");
  wait_for("() => !!document.querySelector('[data-test=resume-drawer] [data-test=resume-frame]')");
  EXPECT_EQ(count_visible(".el-tabs__item", "编辑"), 0);
}

}  // namespace
}  // namespace korvana::webui
