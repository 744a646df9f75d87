// Recruiting record operations on a Feishu candidate table (the bitable
// client's tenant token and app): writing one candidate record with its
// resume attachment, found again by a de-duplication field, and reading the
// table's resume attachments by candidate.
//
// Errors: refused writes throw korvana::feishu::FeishuError ("飞书 update 失败: " /
// "飞书 create 失败: " + the answer); transport failures throw
// core::HttpError. The caller books the outcome in feishu_health().
// Blocking: run off the server's I/O threads.
//
//   auto r = feishu::upsert_candidate_record({{"姓名", "张三"}}, "/r/a.pdf",
//                                                    "BOSS_DATA_ID", "c1", job_table);
#pragma once
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "src/core/json.hpp"

namespace korvana::domains::hr::feishu {

inline constexpr int kResumePageSize = 500;
inline constexpr int kResumeMaxPages = 5;

// Which records of a shared table the reader may see (by the record's
// fields); an empty function keeps every record.
using RecordFilter = std::function<bool(const Json& fields)>;

// One record of a candidate table as read for resumes.
struct ResumeRecord {
  std::string record_id;
  std::string name;        // the flattened "姓名"
  std::string data_id;     // the flattened "BOSS_DATA_ID"
  std::string file_token;  // the first "简历附件" file; "" when it has none
};
struct ResumeRecords {
  std::vector<ResumeRecord> records;  // in table order, with or without a resume
  bool complete = true;               // false: more records than were read
};
// The records of a table that `keep` keeps, each with its own name, site
// id and resume: names and ids stay apart, so a record is found by its id
// or by a name it alone carries, never by one key standing for the other.
// At most 5 pages of 500 records. A refused page ends the reading with what
// was read (not complete); transport failures and unreadable answers throw.
ResumeRecords list_records_with_resume(const std::string& table_id, const RecordFilter& keep = {});

struct UpsertResult {
  std::string record_id;
  std::string action;                           // "created" or "updated"
  std::optional<std::string> attachment_error;  // "attachment_upload_failed: ..."
};

// Writes one record (`fields`: column name -> value) into `table_id` (the
// default candidate table when none). The record is found by
// `dedup_field` = `dedup_value` (default: the value of `dedup_field` in
// `fields`; empty: always a new record). A `record_id_hint` (the record id
// stored from an earlier write) is used first when that record still
// exists in the table and carries the same de-duplication value (or none).
// The attachment is uploaded when the record is new, has no resume, or its
// resume cannot be read; a failed upload still writes the record.
UpsertResult upsert_candidate_record(
    Json fields, const std::optional<std::string>& attachment_path = std::nullopt,
    const std::string& dedup_field = "邮件UID",
    const std::optional<std::string>& dedup_value = std::nullopt,
    const std::optional<std::string>& table_id = std::nullopt,
    const std::optional<std::string>& record_id_hint = std::nullopt);

}  // namespace korvana::domains::hr::feishu
