// Profiling a candidate whose resume arrived as a document (uploaded or
// mailed): the stored document is read after the company check, the text
// profiled from is kept, and a failure either waits for the next round
// (reader busy, model unreachable) or hands the candidate to HR with the
// reason (no text, a refused or unreadable document, an unusable answer).
#include <gtest/gtest.h>

#include <fstream>

#include "src/context/tenant.hpp"
#include "src/core/cancel.hpp"
#include "src/documents/resume_text.hpp"
#include "src/domains/hr/evaluation/profiling.hpp"
#include "src/domains/hr/tables/core_tables.hpp"
#include "src/paths/paths.hpp"
#include "src/storage/table.hpp"
#include "tests/domains/exam/exam_fixture.hpp"

namespace korvana::domains::hr::evaluation {
namespace {

using korvana::testing::ExamDbTest;
using korvana::testing::kExamTenant;

// A reply that profiling accepts. Its three scores come in the order skill 80, job_match 75,
// growth 70, and the first test expects the radar scores in that same order, so reordering the
// slots here changes its result.
constexpr const char* kGoodReply =
    R"({"dimensions":[{"slot":"skill","label":"技能","score":80},)"
    R"({"slot":"job_match","label":"岗位匹配","score":75},{"slot":"growth","label":"成长","score":70}],)"
    R"("tags":["Java"],"summary":"五年后端"})";

// Holds what the injected reader and model callbacks were given, so a test can check which path
// was read and what text reached the prompt, with no reader process or model involved.
class ProfilingDocumentTest : public ExamDbTest {
 protected:
  // Writes both rows a profile run needs: the candidate and its interaction. The interaction
  // starts as resume_received, which lets the failure cases tell an untouched row from one handed
  // to HR.
  void add_uploaded(const std::string& data_id, const std::string& path) {
    add_candidate(data_id, {{"name", "上传者"}, {"source", "upload"}});
    storage::insert(interactions_table(), {{"tenant_id", kExamTenant},
                                           {"data_id", data_id},
                                           {"status", "resume_received"},
                                           {"resume_pdf_path", path}});
  }
  // Dereferences the lookup without a check, so the row must exist: call add_uploaded for this id
  // first.
  Json interaction(const std::string& data_id) {
    return *storage::select_one(interactions_table(), storage::Where().eq("data_id", data_id));
  }
  std::vector<std::string> read_paths_;
  std::vector<std::string> prompts_;
};

TEST_F(ProfilingDocumentTest, AnUploadedDocumentBecomesAProfileWithItsText) {
  // The task payload below carries a data_id and no company, so the company has to come from this
  // scope.
  context::TenantScope scope(kExamTenant);
  add_uploaded("up1", "local://resumes/" + kExamTenant + "/cv.pdf");
  const Json out = run_profile_task(
      {{"data_id", "up1"}},
      [&](const std::string&, const std::string& user, int, double) {
        prompts_.push_back(user);
        return std::string(kGoodReply);
      },
      [&](const std::string& path) {
        read_paths_.push_back(path);
        return std::string("张三\n五年 Java 后端，熟悉 Spring");
      });
  EXPECT_EQ(out["data_id"], "up1");
  EXPECT_EQ(read_paths_, std::vector<std::string>{"local://resumes/" + kExamTenant + "/cv.pdf"});
  ASSERT_EQ(prompts_.size(), 1u);
  // Searches for a fragment because the prompt also holds wording this test does not fix; finding
  // it shows that the reader's text reached the model.
  EXPECT_NE(prompts_[0].find("五年 Java 后端"), std::string::npos);
  const Json profile =
      *storage::select_one(candidate_profile_v2_table(), storage::Where().eq("data_id", "up1"));
  EXPECT_EQ(profile["resume_text"], "张三\n五年 Java 后端，熟悉 Spring");
  EXPECT_EQ(profile["signals_json"]["radar_data"]["scores"], Json::array({80, 75, 70}));
  // A successful run fills in the score and leaves the status alone: profiling does not move the
  // candidate along by itself.
  EXPECT_FALSE(interaction("up1")["ai_score"].is_null());
  EXPECT_EQ(interaction("up1")["status"], "resume_received");

  // The next run profiles from the stored text, without reading the file.
  run_profile_task({{"data_id", "up1"}},
                   [](const std::string&, const std::string&, int, double) {
                     return std::string(kGoodReply);
                   },
                   [&](const std::string& path) {
                     // Should the second run read the file after all, this push would make
                     // read_paths_ two long and the size check at the end would fail.
                     read_paths_.push_back(path);
                     return std::string();
                   });
  EXPECT_EQ(read_paths_.size(), 1u);
}

TEST_F(ProfilingDocumentTest, AFailureWaitsForTheNextRoundOrGoesToHrForGood) {
  context::TenantScope scope(kExamTenant);
  using Reader = std::function<std::string(const std::string&)>;
  // Returns good text whatever the path, so in the cases refused for their address a skipped
  // company check would show up as a finished profile.
  const Reader reads_text = [](const std::string&) { return std::string("李四 产品经理 三年"); };
  const std::string mine = "local://resumes/" + kExamTenant + "/cv.pdf";
  const std::string own_file = (paths::resume_dir(kExamTenant) / "old.pdf").string();
  // A path is judged by the file it leads to: the company's own file is there.
  std::ofstream(own_file) << "%PDF-1.4";
  // Named but not written here: the refusal has to come from where the path leads, and the case
  // also expects that the reader is never called.
  const std::string other_file = (paths::resume_dir("c2") / "old.pdf").string();
  struct Case {
    const char* label;
    std::string path;
    Reader read;
    // An empty reply is how the injected model reports that it could not be reached; a non-empty
    // reply without dimensions counts as an answer that cannot be used. The first waits, the
    // second is final.
    std::string reply;
    bool profiled;
    bool for_good;         // when not profiled: marked for follow-up
    const char* reason;    // part of the reason
    // Separates the refusals made on the path alone, before any read, from the failures that come
    // after the document was opened.
    bool reader_called;
  };
  const Case cases[] = {
      {"another company's address", "local://resumes/c2/cv.pdf", reads_text, kGoodReply, false,
       true, "不属于本公司", false},
      {"a way out of the company's folder", "local://resumes/" + kExamTenant + "/../c2/cv.pdf",
       reads_text, kGoodReply, false, true, "不属于本公司", false},
      {"a bare storage key", "local://cv.pdf", reads_text, kGoodReply, false, true, "不属于本公司",
       false},
      {"another company's file", other_file, reads_text, kGoodReply, false, true, "不属于本公司",
       false},
      {"a relative file", "resumes/" + kExamTenant + "/cv.pdf", reads_text, kGoodReply, false,
       true, "不属于本公司", false},
      {"the company's own file", own_file, reads_text, kGoodReply, true, false, "", true},
      {"no reader free", mine,
       [](const std::string&) -> std::string { throw core::Overloaded(); }, kGoodReply, false,
       false, "文档读取进程", true},
      {"an unreadable document", mine,
       [](const std::string&) -> std::string {
         throw documents::ResumeFormatError("不支持的文档格式");
       },
       kGoodReply, false, true, "简历文件无法读取", true},
      {"a document without text", mine, [](const std::string&) { return std::string(" \n "); },
       kGoodReply, false, true, "没有可识别的文字", true},
      {"the model unreachable", mine, reads_text, "", false, false, "模型暂不可用", true},
      {"an unusable answer", mine, reads_text, "抱歉，无法评估", false, true, "无有效维度", true},
  };
  // Gives each case its own candidate, f0 to f10, so a profile or status left by one case cannot
  // satisfy the checks of the next.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string id = "f" + std::to_string(n++);
    add_uploaded(id, c.path);
    bool called = false;
    // Sets the flag before delegating, so a reader that throws still counts as called.
    auto read = [&](const std::string& p) {
      called = true;
      return c.read(p);
    };
    auto chat = [&](const std::string&, const std::string&, int, double) { return c.reply; };
    if (c.profiled) {
      EXPECT_NO_THROW(run_profile_task({{"data_id", id}}, chat, read));
      EXPECT_TRUE(storage::select_one(candidate_profile_v2_table(), storage::Where().eq("data_id", id)));
    } else {
      try {
        run_profile_task({{"data_id", id}}, chat, read);
        // Reached when the run returns normally. The failure is non-fatal, so the row checks below
        // still run and show what was stored.
        ADD_FAILURE() << "profiled";
      } catch (const ProfileError& e) {
        // The exception and the stored row must tell the same story: for_good here goes with
        // needs_human_followup below, and the same reason text appears in both.
        EXPECT_EQ(e.for_good(), c.for_good);
        EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
      }
      EXPECT_FALSE(storage::select_one(candidate_profile_v2_table(), storage::Where().eq("data_id", id)));
      const Json row = interaction(id);
      if (c.for_good) {
        EXPECT_EQ(row["status"], "needs_human_followup");
        EXPECT_NE(json_str(row, "rejection_text").find(c.reason), std::string::npos)
            << row.dump();
      } else {
        // Keeping resume_received is what leaves the candidate eligible for the next round after a
        // passing failure.
        EXPECT_EQ(row["status"], "resume_received");
      }
    }
    EXPECT_EQ(called, c.reader_called);
  }
}

}  // namespace
}  // namespace korvana::domains::hr::evaluation
