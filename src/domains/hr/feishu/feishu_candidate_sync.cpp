/*
 * Reads candidate records out of a Feishu bitable and writes single records into it, with the
 * resume as an attachment. Both directions resolve the app token first and send their own requests
 * through call_with_tenant_token. Reading walks the search endpoint page by page and reduces each
 * kept record to four strings. Writing first settles which record is meant, then whether a file
 * has to be uploaded, and only then sends one PUT or POST.
 */
#include "src/domains/hr/feishu/feishu_candidate_sync.hpp"

#include "src/core/log.hpp"
#include "src/feishu/bitable.hpp"
#include "src/feishu/open_api.hpp"

namespace korvana::domains::hr::feishu {
namespace {

auto& candidate_sync_log() {
  static auto l = core::logger("src.domains.hr.feishu_candidate_sync");
  return l;
}

constexpr const char* kResumeField = "简历附件";

// The file token of a record's first attachment ("" when none).
std::string candidate_sync_file_token(const Json& fields) {
  auto it = fields.find(kResumeField);
  // A missing column, a null, an empty list or a first entry that is not an object all count as
  // "no resume" instead of throwing.
  if (it == fields.end() || !it->is_array() || it->empty() || !(*it)[0].is_object()) return "";
  return json_str((*it)[0], "file_token");
}

bool candidate_sync_has_attachment(const Json& value) { return value.is_array() && !value.empty(); }

}  // namespace

ResumeRecords list_records_with_resume(const std::string& table_id, const RecordFilter& keep) {
  ResumeRecords out;
  std::string app = korvana::feishu::app_token();
  if (app.empty() || table_id.empty()) return out;
  const std::string path = korvana::feishu::table_path(app, table_id) + "/records/search";
  std::string page_token;
  bool more = true;
  for (int page = 0; page < kResumeMaxPages && more; ++page) {
    Json body = {{"page_size", kResumePageSize}};
    if (!page_token.empty()) body["page_token"] = page_token;
    korvana::feishu::FeishuReply r =
        korvana::feishu::call_with_tenant_token("POST", path, body, std::chrono::seconds(30));
    if (!r.ok()) {
      candidate_sync_log()->warn("[feishu_resume] 读表 {} 失败: code={} msg={}", table_id, r.code(),
                                 r.msg());
      break;
    }
    const Json& data = r.data();
    for (const Json& item : data.value("items", Json::array())) {
      const Json fields = item.value("fields", Json::object());
      // The filter sees the raw column values, before any flattening. A record it drops does not
      // affect `complete`.
      if (keep && !keep(fields)) continue;
      out.records.push_back(
          {json_str(item, "record_id"),
           korvana::feishu::flatten_field(fields.value("姓名", Json())),
           korvana::feishu::flatten_field(fields.value("BOSS_DATA_ID", Json())),
           candidate_sync_file_token(fields)});
    }
    page_token = json_str(data, "page_token");
    // A token is needed as well as has_more: without one the next request would carry no
    // page_token and read the first page again.
    more = json_bool(data, "has_more") && !page_token.empty();
  }
  // `more` is still true after a refused page (the break skips its update) and when the page limit
  // ends the loop: of 2,600 records 2,500 are read, the fifth page still reports has_more, and
  // `complete` becomes false.
  out.complete = !more;
  return out;
}

UpsertResult upsert_candidate_record(Json fields, const std::optional<std::string>& attachment_path,
                                     const std::string& dedup_field,
                                     const std::optional<std::string>& dedup_value,
                                     const std::optional<std::string>& table_id,
                                     const std::optional<std::string>& record_id_hint) {
  // A given dedup_value wins even when it is empty, which switches the search by value off.
  std::string value = dedup_value
                          ? *dedup_value
                          : korvana::feishu::flatten_field(fields.value(dedup_field, Json()));
  std::string table = table_id && !table_id->empty() ? *table_id : korvana::feishu::table_id();
  std::string app = korvana::feishu::app_token();
  if (app.empty() || table.empty()) throw korvana::feishu::FeishuError("飞书多维表未配置");

  std::string record_id;
  if (record_id_hint && !record_id_hint->empty()) {
    try {
      const std::string held = korvana::feishu::flatten_field(
          korvana::feishu::get_record_field(table, *record_id_hint, dedup_field));
      // With the value "c1", a record holding "" or "c1" keeps the hint; one holding "c2" stands
      // for somebody else and must not be overwritten, so the hint is dropped.
      if (held.empty() || held == value) record_id = *record_id_hint;
    } catch (const std::exception&) {
      // The stored record is gone from this table: found by value below.
    }
  }
  if (record_id.empty() && !value.empty())
    record_id = korvana::feishu::find_record_by(dedup_field, value, table);
  UpsertResult result;
  if (attachment_path && !attachment_path->empty()) {
    // A new record needs the file in any case; for an existing one the column is looked at first,
    // so that a resume already there is not replaced.
    bool upload = record_id.empty();
    if (!upload) {
      try {
        upload = !candidate_sync_has_attachment(
            korvana::feishu::get_record_field(table, record_id, kResumeField));
      } catch (const std::exception&) {
        upload = true;
      }
    }
    if (upload) {
      try {
        std::string token = korvana::feishu::upload_attachment(*attachment_path);
        // The new token joins `fields` only after the upload succeeded; otherwise the write below
        // goes out without it and attachment_error tells the caller.
        fields[kResumeField] = Json::array({{{"file_token", token}}});
      } catch (const std::exception& e) {
        candidate_sync_log()->warn("[feishu_sync] 附件上传失败: {}", e.what());
        result.attachment_error = std::string("attachment_upload_failed: ") + e.what();
      }
    }
  }
  const std::string base = korvana::feishu::table_path(app, table) + "/records";
  if (!record_id.empty()) {
    korvana::feishu::FeishuReply r = korvana::feishu::call_with_tenant_token(
        "PUT", base + "/" + core::url_encode(record_id), Json{{"fields", fields}});
    // A refused update throws rather than falling through to the create, which could leave the
    // candidate in the table twice.
    if (!r.ok()) throw korvana::feishu::FeishuError("飞书 update 失败: " + dump_http(r.body));
    result.record_id = record_id;
    result.action = "updated";
    return result;
  }
  korvana::feishu::FeishuReply r =
      korvana::feishu::call_with_tenant_token("POST", base, Json{{"fields", fields}});
  if (!r.ok()) throw korvana::feishu::FeishuError("飞书 create 失败: " + dump_http(r.body));
  const Json& data = r.data();
  result.record_id = data.contains("record") ? json_str(data["record"], "record_id") : "";
  result.action = "created";
  return result;
}

}  // namespace korvana::domains::hr::feishu
