// Interview tests: the exam database fixture plus a candidate with an
// interview record, a resume radar and a job with weights and a rubric.
#pragma once
#include <chrono>
#include <string>

#include "src/domains/hr/interview/asr/audio_archive.hpp"
#include "src/domains/hr/interview/asr/transcript_store.hpp"
#include "src/domains/hr/interview/assist.hpp"
#include "src/domains/hr/tables/core_tables.hpp"
#include "src/domains/hr/tables/interview_tables.hpp"
#include "src/storage/table.hpp"
#include "tests/domains/exam/exam_fixture.hpp"

namespace korvana::testing {

// Gives interview tests a database with one candidate ready to be scored. Setup runs after the
// exam fixture's own, clears transcripts left in the process, then installs a trigger that records
// into triggered_ instead of starting real work. A test calls seed_candidate first, keeps the
// interview id it returns, and passes that id to the code under test or to record. Teardown undoes
// the process-wide hooks before the base fixture goes.
class InterviewTest : public ExamDbTest {
 protected:
  void SetUp() override {
    ExamDbTest::SetUp();
    domains::hr::interview::asr::reset_transcripts_for_tests();
    domains::hr::interview::asr::set_post_interview_trigger(
        [this](const std::string& data_id, const std::string& tenant) {
          // Tenant comes first, so a trigger for data id "c1" is recorded as the tenant, a slash
          // and "c1".
          triggered_.push_back(tenant + "/" + data_id);
        });
  }
  void TearDown() override {
    domains::hr::interview::reset_assist_for_tests();
    // Empty functions replace the hooks here and below. The trigger captures this fixture, so it
    // must not stay installed once the test object is destroyed.
    domains::hr::interview::set_assist_chat({});
    domains::hr::interview::asr::reset_transcripts_for_tests();
    domains::hr::interview::asr::set_post_interview_trigger({});
    domains::hr::interview::asr::set_archive_hooks({});
    domains::hr::interview::asr::reset_archive_tenants_for_tests();
    ExamDbTest::TearDown();
  }

  // Candidate `data_id` (owner 1) of a job with weights {A:1,B:1,C:2} and a
  // rubric with dimensions A, B, C; resume radar A 60, B 70, C 80.
  int64_t seed_candidate(const std::string& data_id, bool with_radar = true) {
    // Each call inserts a new job, so after seeding two candidates job_id_ refers to the second
    // one's job.
    job_id_ = storage::insert(
        domains::hr::jobs_table(),
        {{"tenant_id", kExamTenant},
         {"title", "后端工程师"},
         {"description", "负责后端服务"},
         {"dimension_weights", Json{{"A", 1}, {"B", 1}, {"C", 2}}},
         {"dynamic_rubric", R"({"dimensions": {"A": {}, "B": {}, "C": {}}})"}});
    add_candidate(data_id, {{"name", "张三"}, {"owner_user_id", 1}});
    storage::insert(domains::hr::interactions_table(),
                    {{"tenant_id", kExamTenant}, {"data_id", data_id}, {"job_id", job_id_},
                     {"ai_summary", "后端三年"}, {"ai_score", 72.0}});
    if (with_radar)
      storage::insert(domains::hr::candidate_profile_v2_table(),
                      {{"tenant_id", kExamTenant},
                       {"data_id", data_id},
                       {"job_id", job_id_},
                       {"signals_json", Json{{"radar_data",
                                              {{"slots", {"A", "B", "C"}},
                                               {"labels", {"沟通", "技术", "稳定"}},
                                               {"scores", {60, 70, 80}}}}}}});
    // The result is the id of the interview record, not of the candidate.
    return storage::insert(domains::hr::interview_record_table(),
                           {{"tenant_id", kExamTenant},
                            {"data_id", data_id},
                            {"round", 1},
                            {"match_code", "M" + data_id}});
  }

  static Json record(int64_t interview_id) {
    // The result is dereferenced unchecked, so the id must belong to an existing record.
    return *storage::select_one(domains::hr::interview_record_table(),
                                storage::Where().eq("id", interview_id));
  }
  void advance(int seconds) { clock_->advance(std::chrono::seconds(seconds)); }
  EnvGuard& env() { return iso_->env(); }

  int64_t job_id_ = 0;
  std::vector<std::string> triggered_;
};

}  // namespace korvana::testing
