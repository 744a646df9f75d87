/*
 * Checks both directions of the candidate sync against a fake Feishu platform: listing the resume
 * records of a table, and creating or updating a candidate's record. The listing tests fill a
 * table and then cut the paging short with an intercept. The writing tests call the upsert
 * repeatedly on one table, so each call depends on the records left by those before it. Stored
 * candidates, jobs and interactions are turned into fields for the job's own table, and the record
 * id goes back to the interaction.
 */
#include "src/domains/hr/feishu/feishu_candidate_sync.hpp"

#include "src/context/tenant.hpp"
#include "src/domains/hr/feishu/feishu_sync.hpp"
#include "src/domains/hr/repository/interactions.hpp"
#include "src/domains/hr/repository/jobs.hpp"
#include "src/domains/hr/tables/core_tables.hpp"
#include "src/feishu/open_api.hpp"
#include "tests/domains/feishu_domain_fixture.hpp"

namespace korvana::domains::hr::feishu {
namespace {

using testing::FakeAnswer;
using testing::FeishuDomainTest;
using testing::RecordedRequest;

// Builds the value of an attachment column as the platform gives it: a list of objects, here with
// one file token.
Json attachment(const std::string& token) { return Json::array({{{"file_token", token}}}); }

// Each record keeps its own name, site id and resume: a name and an id
// never stand for each other, and two records of one name stay two.
TEST_F(FeishuDomainTest, ResumeRecordsKeepEachRecordsNameIdAndResume) {
  feishu_.add_record("app1", table_,
                     {{"姓名", "张三"}, {"BOSS_DATA_ID", "c1"}, {"简历附件", attachment("box1")}});
  feishu_.add_record("app1", table_,
                     {{"姓名", "张三"}, {"BOSS_DATA_ID", "c2"}, {"简历附件", attachment("box2")}});
  feishu_.add_record("app1", table_, {{"姓名", "李四"}, {"简历附件", Json::array()}});
  // The name is a list of text segments here, not a plain string, and the reader must return the
  // bare text 王五 for both forms.
  feishu_.add_record("app1", table_,
                     {{"姓名", Json::array({{{"type", "text"}, {"text", "王五"}}})},
                      {"简历附件", attachment("box3")}});
  // Turns each record into name/id/token, so an empty part shows as nothing between the slashes:
  // 李四 with neither id nor file gives "李四//". It also checks that the record id is filled, since
  // the text leaves it out.
  auto shown = [](const ResumeRecords& read) {
    std::vector<std::string> out;
    for (const auto& r : read.records) {
      EXPECT_FALSE(r.record_id.empty());
      out.push_back(r.name + "/" + r.data_id + "/" + r.file_token);
    }
    return out;
  };
  // An empty attachment list does not drop a record: 李四 is still returned, with an empty token.
  const ResumeRecords all = list_records_with_resume(table_);
  EXPECT_TRUE(all.complete);
  EXPECT_EQ(shown(all), (std::vector<std::string>{"张三/c1/box1", "张三/c2/box2", "李四//",
                                                  "王五//box3"}));
  // The filter gets the record's fields under their column names, and only records it accepts are
  // returned.
  EXPECT_EQ(shown(list_records_with_resume(
                table_, [](const Json& f) { return json_str(f, "BOSS_DATA_ID") == "c2"; })),
            (std::vector<std::string>{"张三/c2/box2"}));
}

TEST_F(FeishuDomainTest, ResumeMapReadsAtMostFivePagesAndKeepsWhatARefusalLeft) {
  for (int i = 0; i < 3000; ++i)
    feishu_.add_record("app1", table_,
                       {{"BOSS_DATA_ID", "c" + std::to_string(i)},
                        {"简历附件", attachment("b" + std::to_string(i))}});
  // A page holds 500 records and reading stops after five, so 2500 of the 3000 come back, c0 to
  // c2499. complete is false then, so a caller can tell that an absent candidate may merely not
  // have been read.
  ResumeRecords read = list_records_with_resume(table_);
  EXPECT_EQ(read.records.size(), 2500u);
  EXPECT_EQ(read.records.back().data_id, "c2499");
  EXPECT_FALSE(read.complete);

  int pages = 0;
  // The path is tested first, so pages counts search requests alone. The first search makes it 1
  // and passes through; from the second on, the fake answers with an error code.
  feishu_.set_intercept([&](const RecordedRequest& r) -> std::optional<FakeAnswer> {
    if (r.path.find("/records/search") == std::string::npos || ++pages < 2) return std::nullopt;
    return FakeAnswer::json({{"code", 1254607}, {"msg", "data not ready"}});
  });
  read = list_records_with_resume(table_);
  // The first page is kept when the second is refused, and complete tells that the rest is
  // missing.
  EXPECT_EQ(read.records.size(), 500u);
  EXPECT_FALSE(read.complete);

  feishu_.set_intercept([](const RecordedRequest& r) -> std::optional<FakeAnswer> {
    if (r.path.find("/records/search") == std::string::npos) return std::nullopt;
    return FakeAnswer::dropped();
  });
  // When even the first page fails there is nothing to keep, so the call raises. An empty list
  // would look like a table without resumes.
  EXPECT_THROW(list_records_with_resume(table_), std::exception);
}

// Without a third argument the record is looked up by 邮件UID. The calls build on each other:
// create, update the same record, then add two without a key.
TEST_F(FeishuDomainTest, UpsertFindsTheRecordAndUploadsOnlyAMissingResume) {
  testing::TempDir dir;
  testing::write_file(dir / "r.pdf", "%PDF resume");
  const std::string pdf = (dir / "r.pdf").string();

  // New record: created with the attachment.
  auto made = upsert_candidate_record({{"姓名", "张三"}, {"邮件UID", "u1"}}, pdf);
  EXPECT_EQ(made.action, "created");
  EXPECT_FALSE(made.attachment_error);
  auto recs = feishu_.records("app1", table_);
  ASSERT_EQ(recs.size(), 1u);
  // The platform chose this token at upload; fetching the file by it shows that the record points
  // to the bytes that were sent.
  std::string token = json_str(recs[0]["fields"]["简历附件"][0], "file_token");
  EXPECT_EQ(feishu_.media(token), "%PDF resume");

  // Same de-duplication value, resume already there: no second upload.
  auto again = upsert_candidate_record({{"姓名", "张三丰"}, {"邮件UID", "u1"}}, pdf);
  EXPECT_EQ(again.action, "updated");
  EXPECT_EQ(again.record_id, made.record_id);
  // The count covers both calls so far: one upload for the creation and none for the update,
  // although the same path was passed again.
  EXPECT_EQ(feishu_.http().count("POST", "/open-apis/drive/v1/medias/upload_all"), 1u);
  EXPECT_EQ(feishu_.records("app1", table_)[0]["fields"]["姓名"], "张三丰");

  // Empty de-duplication value: always a new record.
  upsert_candidate_record({{"姓名", "无名"}});
  upsert_candidate_record({{"姓名", "无名"}});
  // One record for u1 and two for 无名: an empty key must not match other records whose key is empty
  // too.
  EXPECT_EQ(feishu_.records("app1", table_).size(), 3u);
}

// Separates two kinds of failure: a lost attachment is reported in the result beside a written
// record, while a refused record raises.
TEST_F(FeishuDomainTest, AFailedUploadStillWritesAndARefusedWriteRaises) {
  auto r = upsert_candidate_record({{"姓名", "赵六"}, {"BOSS_DATA_ID", "c6"}}, "/nowhere/r.pdf",
                                   "BOSS_DATA_ID");
  EXPECT_EQ(r.action, "created");
  ASSERT_TRUE(r.attachment_error);
  // Searching backwards from position 0 can match only at the start, so this tests the prefix and
  // leaves the rest of the message open.
  EXPECT_EQ(r.attachment_error->rfind("attachment_upload_failed: ", 0), 0u);

  // Without a de-duplication value this goes to a create, which the fake refuses because the table
  // has no such column.
  try {
    upsert_candidate_record({{"不存在的列", "x"}});
    // FAIL returns from the test and throws nothing, so the catch below cannot swallow it.
    FAIL() << "expected a refusal";
  } catch (const korvana::feishu::FeishuError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("飞书 create 失败: ", 0), 0u);
  }
  try {
    // The record c6 from the first call exists, so the same unknown column is now refused on the
    // update path, and the message names that action.
    upsert_candidate_record({{"BOSS_DATA_ID", "c6"}, {"不存在的列", "x"}}, std::nullopt,
                            "BOSS_DATA_ID");
    FAIL() << "expected a refusal";
  } catch (const korvana::feishu::FeishuError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("飞书 update 失败: ", 0), 0u);
  }
}

TEST_F(FeishuDomainTest, CandidateUpsertWritesTheJobsTableWithItsOwnColumnsOnly) {
  // There is no column for the phone or the status, though the candidate and the interaction
  // seeded below have both. The platform refuses a write with an unknown column, so they must be
  // left out or the whole record would fail.
  std::string job_table =
      feishu_.add_table("app1", "Java", {"姓名", "BOSS_DATA_ID", "匹配度", "亮点", "租户"});
  seed(jobs_table(), {{"id", 7}, {"title", "Java 工程师"}, {"feishu_table_id", job_table}});
  seed(candidates_table(), {{"data_id", "c1"}, {"name", "张三"}, {"phone", "13800000000"}});
  // The interaction ties c1 to job 7, whose feishu_table_id leads to the table above. It also
  // supplies the score and the highlights.
  seed(interactions_table(), {{"data_id", "c1"},
                              {"job_id", 7},
                              {"ai_score", 81.5},
                              {"status", "greeted"},
                              {"ai_profile_json", {{"highlights", {"十年经验", "带过团队"}}}}});

  auto r = feishu::upsert_candidate("c1", false);
  ASSERT_TRUE(r);
  EXPECT_EQ(json_str(*r, "action"), "created");
  auto recs = feishu_.records("app1", job_table);
  ASSERT_EQ(recs.size(), 1u);
  // The comparison is exact, so a stray phone or status would fail it. The two highlights end up
  // in one text cell, separated by a line break.
  EXPECT_EQ(recs[0]["fields"], (Json{{"姓名", "张三"},
                                     {"BOSS_DATA_ID", "c1"},
                                     {"匹配度", 81.5},
                                     {"亮点", "十年经验\n带过团队"},
                                     {"租户", "default"}}));
  // The new record's id is stored on the interaction, where the next upsert can find it.
  EXPECT_EQ(json_str(*repo::get_interaction("c1"), "feishu_record_id"), json_str(*r, "record_id"));

  EXPECT_EQ(json_str(*feishu::upsert_candidate("c1", true), "action"), "updated");
  // An unknown candidate gives an empty result, not an exception.
  EXPECT_FALSE(feishu::upsert_candidate("c_missing", false));
  {
    // The block limits the other tenant to this one check; the default tenant is back for the
    // next.
    context::TenantScope other("acme");
    EXPECT_FALSE(feishu::upsert_candidate("c1", false));  // another company's candidate
  }
  // Comes last, since from here on the app is no longer bound. The upsert then returns empty for a
  // candidate it could write before.
  env().unset("FEISHU_APP_ID");
  EXPECT_FALSE(feishu::upsert_candidate("c1", false));
}

TEST_F(FeishuDomainTest, CandidateRecordFieldsLeaveEmptyValuesOut) {
  // There is no name in the input, so it is taken from the id: "mail:王五" gives 王五, and the full id
  // also fills 邮件UID. The time is read as UTC: 04:00:00 on that day is 1797220800000 milliseconds.
  // The null score yields no column at all.
  Json f = feishu::candidate_record_fields({{"data_id", "mail:王五"},
                                            {"status", "resume_received"},
                                            {"greeted_at", "2026-12-14 04:00:00.000000"},
                                            {"ai_score", nullptr}},
                                           Json::object(), "", "acme");
  EXPECT_EQ(f, (Json{{"姓名", "王五"},
                     {"BOSS_DATA_ID", "mail:王五"},
                     {"状态", "resume_received"},
                     {"打招呼时间", 1797220800000LL},
                     {"邮件UID", "mail:王五"},
                     {"租户", "acme"}}));
}

}  // namespace
}  // namespace korvana::domains::hr::feishu

namespace korvana::domains::hr::feishu {
namespace {

// A stored record id saves a lookup but may be out of date. It is followed when the record has no
// id yet, and passed over when the record carries another candidate's id or no longer exists.
TEST_F(FeishuDomainTest, AStoredRecordIdIsUsedOnlyWhileItStillBelongsToTheCandidate) {
  // This record has a name but no id, so a lookup by BOSS_DATA_ID could not find it; the first
  // upsert reaches it through the stored id alone.
  const std::string held = feishu_.add_record("app1", table_, {{"姓名", "张三"}});
  const std::string other =
      feishu_.add_record("app1", table_, {{"姓名", "李四"}, {"BOSS_DATA_ID", "c2"}});
  auto r = upsert_candidate_record({{"BOSS_DATA_ID", "c1"}, {"状态", "greeted"}}, std::nullopt,
                                   "BOSS_DATA_ID", std::nullopt, std::nullopt, held);
  // The same write puts c1 in the record's id column. The two calls below rely on that, as they
  // find the record by it.
  EXPECT_EQ(r.record_id, held);
  EXPECT_EQ(r.action, "updated");
  // A hint naming another candidate's record, or a record that is gone, is
  // ignored: the record is found by its id field.
  EXPECT_EQ(upsert_candidate_record({{"BOSS_DATA_ID", "c1"}}, std::nullopt, "BOSS_DATA_ID",
                                    std::nullopt, std::nullopt, other)
                .record_id,
            held);
  EXPECT_EQ(upsert_candidate_record({{"BOSS_DATA_ID", "c1"}}, std::nullopt, "BOSS_DATA_ID",
                                    std::nullopt, std::nullopt, "rec_gone")
                .record_id,
            held);
  // Neither unusable id led to a new record.
  EXPECT_EQ(feishu_.records("app1", table_).size(), 2u);
  // The record named by the wrong hint keeps its own id: had the hint been followed, c2 would have
  // become c1.
  EXPECT_EQ(feishu_.records("app1", table_)[1]["fields"]["BOSS_DATA_ID"], "c2");
}

}  // namespace
}  // namespace korvana::domains::hr::feishu
