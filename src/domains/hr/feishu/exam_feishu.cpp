/*
 * Supplies the exam board with two callbacks, one that lists resume records of a Feishu table and
 * one that downloads an attachment. Listed records pass a tenant filter first, and the results are
 * moved into the exam domain's own types. The pair is then wrapped so that resume keys are cached.
 */
#include "src/domains/hr/feishu/exam_feishu.hpp"

#include "src/context/tenant.hpp"
#include "src/domains/hr/feishu/feishu_candidate_sync.hpp"
#include "src/domains/hr/tables/core_tables.hpp"
#include "src/feishu/bitable.hpp"
#include "src/storage/table.hpp"

namespace korvana::domains::hr::feishu {
namespace {

// Keeps the records of the current tenant.
RecordFilter exam_feishu_tenant_filter() {
  // The tenant is captured when the filter is made, so one listing is judged against one tenant
  // throughout.
  return [tenant = context::current_tenant()](const Json& fields) {
    const std::string marked = korvana::feishu::flatten_field(fields.value("租户", Json()));
    // A mark decides alone; the database is asked only about unmarked records.
    if (!marked.empty()) return marked == tenant;
    const std::string data_id =
        korvana::feishu::flatten_field(fields.value("BOSS_DATA_ID", Json()));
    if (data_id.empty()) return false;
    const storage::Where mine = storage::Where().eq("tenant_id", tenant).eq("data_id", data_id);
    return storage::count(domains::hr::interactions_table(), mine) > 0 ||
           storage::count(domains::hr::candidates_table(), mine) > 0;
  };
}

}  // namespace

domains::exam::FeishuResumes exam_feishu_resumes() {
  domains::exam::FeishuResumes f;
  f.rows = [](const std::string& table_id) {
    // The filter is built on each call, so the session's tenant must be set when rows runs, not
    // merely when the callbacks are created.
    ResumeRecords read = list_records_with_resume(table_id, exam_feishu_tenant_filter());
    domains::exam::FeishuRows out;
    // Passed on so that the board can tell a partial listing from a full one.
    out.complete = read.complete;
    for (ResumeRecord& r : read.records)
      out.rows.push_back({std::move(r.record_id), std::move(r.name), std::move(r.data_id),
                          std::move(r.file_token)});
    return out;
  };
  f.download = [](const std::string& file_token) {
    korvana::feishu::Attachment a = korvana::feishu::download_attachment(file_token);
    return domains::exam::FeishuAttachment{std::move(a.bytes), std::move(a.content_type),
                                           std::move(a.file_name)};
  };
  // Every view of a shared board would search the table again.
  return domains::exam::with_cached_resume_keys(std::move(f));
}

}  // namespace korvana::domains::hr::feishu
