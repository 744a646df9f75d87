// A tenant's jobs in its Feishu bitable: one candidate table per open job
// (named after the job, renamed with it) and one shared job-configuration
// table with a row per job.
//
// The job's configuration row is keyed by the job (its record id is kept in
// the job's `feishu_job_config_record_id`), so a re-sync or a renamed job
// updates its own row; a closed job's row is marked "已关闭". Nothing here
// throws: every outcome is a short message (joined by " · ") for the save's
// `feishu_msg`. Blocking (Feishu calls of at most 10 s or 15 s each).
//
//   std::string msg = sync_feishu_job_table(previous_job_or_null, saved_job);
#pragma once
#include <functional>
#include <string>

#include "src/core/json.hpp"

namespace korvana::domains::hr::feishu {

struct FeishuJobTableDeps {
  // The configuration (FEISHU_APP_ID, FEISHU_APP_SECRET,
  // FEISHU_BITABLE_APP_TOKEN, FEISHU_JOB_CONFIG_TABLE_ID); config::config_io::load
  // when empty.
  std::function<Json()> load_settings;
  // Saves one configuration key; config::config_io::save when empty.
  std::function<void(const std::string& key, const std::string& value)> save_setting;
  // A user access token ("" for none); the stored Feishu authorisation when
  // empty.
  std::function<std::string(const std::string& app_id, const std::string& app_secret)> user_token;
};

// The job-configuration row of a job (entries with null or empty values
// left out); `candidate_table_url` may be empty.
Json job_config_row(const Json& job, const std::string& candidate_table_url,
                    const std::string& status = "招聘中");

// Brings the bitable in step with the saved job `curr` (`prev` the job
// before the save, null for a new or duplicated one); the message.
std::string sync_feishu_job_table(const Json& prev, const Json& curr,
                                  const FeishuJobTableDeps& deps = {});

}  // namespace korvana::domains::hr::feishu
