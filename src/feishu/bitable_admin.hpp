// Setting up the bound bitable with a user access token: creating the
// bitable and its tables, renaming tables, views and column clean-up, and
// the bitable's browser address.
//
// Every function that calls the platform folds failures into its result
// ({ok: false, msg}); none throws.
//
//   Json made = feishu::bootstrap_bitable(user_token);   // {ok, app_token, table_id, url, msg}
//   Json parsed = feishu::parse_bitable_url(pasted);     // {wiki_node_token, app_token, table_id}
#pragma once
#include <string>

#include "src/core/json.hpp"

namespace korvana::feishu {

// Name of the candidate table that bootstrap creates.
inline constexpr const char* kCandidateTableName = "候选人";

// Field specifications of a candidate table ({field_name, type[, property]}),
// in column order; the candidate sync writes these columns, and the exam
// sync the exam_result_fields() at their end.
const Json& candidate_fields();
// The exam result columns of a candidate table: "CRT分数" (number),
// "CRT档位" (text), "CRT测评时间" (date), "MBTI类型" and "霍兰德代码" (text).
const Json& exam_result_fields();
// Field specifications of the job-configuration table, each posted as is
// to the create-field request.
const Json& job_config_fields();

// Creates a bitable with a candidate table. {ok, app_token, table_id, url, msg}.
Json bootstrap_bitable(const std::string& token);
// The browser address of the table (through the wiki node when given);
// "" without a wiki node and app token. Makes no call.
std::string fetch_bitable_url(const std::string& wiki, const std::string& app_token,
                              const std::string& table_id);
// {wiki_node_token, app_token, table_id}, each "" when the address has none.
Json parse_bitable_url(const std::string& url);

// Makes sure the table has its views: "全部候选人" (the first grid view,
// renamed), "待HR决定" (grid, filtered to rows without an HR decision when
// that column exists) and "按状态" (kanban grouped by status). Data and
// fields are left alone. {ok, created, renamed, msg}.
Json configure_views(const std::string& token, const std::string& app_token,
                     const std::string& table_id);
// Renames the table to `target_table_name` (when not empty), makes the
// primary column "姓名", removes the platform's default columns that no
// record holds a value in (the others stay and `kept` lists them
// [{field_name, reason}], also in `msg`) and adds the missing candidate
// columns; records are never rebuilt. A separate
// "姓名" column is merged into the primary one: its names are copied into
// the primary column's empty cells first, and only then is it removed;
// when that cannot be done safely (a primary cell holding another text, a
// failed read or write) both columns stay and `name_columns_kept` (also
// in `msg`) says why. {ok, renamed_table, removed, added, kept, msg,
// name_columns_kept?}.
Json cleanup_default_fields(const std::string& token, const std::string& app_token,
                            const std::string& table_id, const std::string& target_table_name);

// A candidate table named `title`. {ok, table_id, msg}.
Json create_table_for_job(const std::string& token, const std::string& app_token,
                          const std::string& title);
// {ok}.
Json rename_table(const std::string& token, const std::string& app_token,
                  const std::string& table_id, const std::string& title);
// The job-configuration table "岗位配置". {ok, table_id}.
Json create_job_config_table(const std::string& token, const std::string& app_token);

}  // namespace korvana::feishu
