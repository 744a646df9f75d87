/*
 * Creates and maintains candidate and job tables through the bitable API, with a token handed in
 * by the caller. The column lists built here serve both to create tables and to find what an
 * existing table lacks. Internal helpers report trouble by exception or by a reason text, while
 * the exported operations that call the API catch standard exceptions and answer a JSON object
 * with "ok" and, on failure, "msg". Bootstrapping makes an app and then its candidate table;
 * cleanup merges the name columns, drops empty default columns and adds missing ones, in that
 * order, so that no column is deleted before its content has been checked.
 */
#include "src/feishu/bitable_admin.hpp"

#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "src/core/http_client.hpp"
#include "src/core/log.hpp"
#include "src/core/text.hpp"
#include "src/feishu/bitable.hpp"
#include "src/feishu/open_api.hpp"

namespace korvana::feishu {
namespace {

auto& admin_log() {
  static auto l = core::logger("src.feishu.bitable_admin");
  return l;
}

// Field type codes, sent as "type" in the column specs below; a changed value alters the columns
// created from then on, not those already in a table.
constexpr int kText = 1;
constexpr int kNumber = 2;
constexpr int kSingleSelect = 3;
constexpr int kDate = 5;
constexpr int kUrl = 15;
constexpr int kAttachment = 17;

Json admin_field(const char* name, int type) { return Json{{"field_name", name}, {"type", type}}; }

// The formatter carries hours and minutes, so these columns show a time of day and not just the
// date.
Json admin_date_field(const char* name) {
  Json f = admin_field(name, kDate);
  f["property"] = {{"date_formatter", "yyyy/MM/dd HH:mm"}};
  return f;
}

// A refused request comes back as a reply whose ok() is false, so each caller decides whether to
// stop, log or carry on. The token is the caller's own and is passed on unchanged.
FeishuReply admin_call(const std::string& method, const std::string& path, const Json& body,
                       const std::string& token, int seconds = 15) {
  return call(method, path, body,
              CallOptions{.bearer = token, .timeout = std::chrono::seconds(seconds)});
}

std::string admin_apps_path(const std::string& app_token) {
  return "/open-apis/bitable/v1/apps/" + core::url_encode(app_token);
}

Json admin_fail(const std::string& msg) { return Json{{"ok", false}, {"msg", msg}}; }

// Together these allow 500 * 50 = 25,000 records. A larger table is an error instead of a
// shortened list, because cleanup deletes columns on the strength of what was read.
constexpr int kAdminRecordPage = 500;
constexpr int kAdminRecordPages = 50;

// Every record of the table ({record_id, fields}); throws FeishuError when
// a page cannot be read or the table is larger than the pages allowed.
std::vector<Json> admin_all_records(const std::string& token, const std::string& app_token,
                                    const std::string& table_id) {
  std::vector<Json> out;
  std::string page_token;
  for (int page = 0; page < kAdminRecordPages; ++page) {
    Json body = {{"page_size", kAdminRecordPage}};
    if (!page_token.empty()) body["page_token"] = page_token;
    FeishuReply r = admin_call("POST", table_path(app_token, table_id) + "/records/search", body, token, 20);
    if (!r.ok()) throw FeishuError("读记录失败: " + r.msg());
    for (const Json& item : r.data().value("items", Json::array())) out.push_back(item);
    // The list is returned only once the platform says there are no more pages. When has_more is
    // set but page_token is missing, going on would read the first page again, so that case
    // throws.
    if (!json_bool(r.data(), "has_more")) return out;
    page_token = json_str(r.data(), "page_token");
    if (page_token.empty()) throw FeishuError("读记录失败: 缺少 page_token");
  }
  throw FeishuError("记录超过 " + std::to_string(kAdminRecordPage * kAdminRecordPages) + " 条");
}

// Copies the "姓名" column's values into the empty cells of the primary
// column `primary_name`. "" when every name is now in the primary column;
// else why the two columns must stay (a record whose primary cell holds
// another text, or a failed read or write), with nothing removed.
std::string admin_copy_names(const std::string& token, const std::string& app_token,
                             const std::string& table_id, const std::string& primary_name) {
  // Works in two passes: the first compares all records and collects the copies, the second writes
  // them, so a conflict is found before anything is changed. For 姓名 "Li", an empty primary cell is
  // queued, a primary cell "Li" is skipped, and a primary cell "Wang" ends the whole merge with a
  // reason.
  std::vector<Json> records;
  try {
    records = admin_all_records(token, app_token, table_id);
  } catch (const std::exception& e) {
    // The failure becomes a reason text, so the caller keeps both columns and goes on with the
    // rest of its cleanup.
    return e.what();
  }
  std::vector<std::pair<std::string, std::string>> copies;  // record id, name
  for (const Json& r : records) {
    const Json fields = r.value("fields", Json::object());
    // Both sides are flattened and trimmed before they are compared, so rich text against plain
    // text, or stray spaces, does not count as a conflict.
    std::string name(core::trim(flatten_field(fields.value("姓名", Json()))));
    if (name.empty()) continue;
    std::string held(core::trim(flatten_field(fields.value(primary_name, Json()))));
    if (held == name) continue;
    if (!held.empty())
      return "主列「" + primary_name + "」与「姓名」列内容不一致（记录 " + json_str(r, "record_id") + "）";
    copies.emplace_back(json_str(r, "record_id"), name);
  }
  for (const auto& [id, name] : copies) {
    FeishuReply w = admin_call("PUT", table_path(app_token, table_id) + "/records/" + core::url_encode(id),
                               Json{{"fields", {{primary_name, name}}}}, token, 15);
    // Names written before a refusal stay in the primary column. A later run finds them equal to
    // 姓名, skips them and takes up the remaining ones.
    if (!w.ok()) return "复制姓名到主列失败: " + w.msg();
  }
  return "";
}

// Whether a cell holds anything (an unticked checkbox and empty texts,
// lists and objects hold nothing).
bool admin_cell_holds_value(const Json& v) {
  if (v.is_null() || (v.is_boolean() && !v.get<bool>())) return false;
  if (v.is_string()) return !core::trim(v.get<std::string>()).empty();
  if (v.is_array() || v.is_object()) return !v.empty();
  return true;
}

// The text after `marker` up to the next "/", "?" or "#".
std::string admin_segment_after(const std::string& url, const std::string& marker) {
  auto at = url.find(marker);
  if (at == std::string::npos) return "";
  std::string rest = url.substr(at + marker.size());
  auto end = rest.find_first_of("/?#");
  return end == std::string::npos ? rest : rest.substr(0, end);
}

std::string admin_query_value(const std::string& url, const std::string& key) {
  auto q = url.find('?');
  if (q == std::string::npos) return "";
  std::string query = url.substr(q + 1);
  // The fragment goes first, or "?table=t1#top" would give "t1#top".
  if (auto h = query.find('#'); h != std::string::npos) query.resize(h);
  for (const std::string& pair : core::split(query, "&")) {
    // The match is anchored at the start of the pair and includes the "=", so "mytable=x" does not
    // answer for "table". The first match wins, and its value is returned without
    // percent-decoding.
    if (pair.rfind(key + "=", 0) == 0) return pair.substr(key.size() + 1);
  }
  return "";
}

// The table's fields ({field_id, field_name, type, is_primary}); throws on refusal.
Json admin_list_fields(const std::string& token, const std::string& app_token,
                       const std::string& table_id) {
  FeishuReply r = admin_call("GET", table_path(app_token, table_id) + "/fields?page_size=100",
                             nullptr, token, 10);
  if (!r.ok()) throw FeishuError("读字段失败: " + r.msg());
  const Json& data = r.data();
  return data.contains("items") && data["items"].is_array() ? data["items"] : Json::array();
}

// Adds every candidate column missing from the table; the names added.
Json admin_add_missing(const std::string& token, const std::string& app_token,
                       const std::string& table_id, const Json& existing, const Json& specs) {
  std::set<std::string> have;
  for (const Json& f : existing) have.insert(json_str(f, "field_name"));
  Json added = Json::array();
  for (const Json& spec : specs) {
    std::string name = json_str(spec, "field_name");
    if (have.count(name)) continue;
    FeishuReply r =
        admin_call("POST", table_path(app_token, table_id) + "/fields", spec, token, 10);
    if (r.ok())
      added.push_back(name);
    else
      admin_log()->warn("[feishu_admin] 建字段 {} 失败: {}", name, r.msg());
  }
  return added;
}

}  // namespace

// The result lives as long as the program and is shared by table creation and cleanup. Because
// cleanup matches by name, renaming an entry here makes it add a new column to existing tables and
// leave the old one with its data in place.
const Json& candidate_fields() {
  static const Json fields = Json::array({
      admin_field("姓名", kText),           admin_field("BOSS_DATA_ID", kText),
      admin_field("应聘岗位", kText),       admin_field("状态", kText),
      admin_field("匹配度", kNumber),       admin_field("推荐等级", kText),
      admin_field("AI画像", kText),         admin_field("亮点", kText),
      admin_field("风险", kText),           admin_field("建议提问", kText),
      admin_field("工龄", kText),           admin_field("期望", kText),
      admin_field("手机号", kText),         admin_field("邮箱", kText),
      admin_field("来源", kText),           admin_field("基本信息", kText),
      admin_field("最新消息", kText),       admin_field("意向岗位", kText),
      admin_field("筛选结果", kText),       admin_date_field("打招呼时间"),
      admin_date_field("收到简历时间"),     admin_date_field("邀约时间"),
      admin_date_field("拒绝时间"),         admin_date_field("最后回复时间"),
      admin_field("简历附件", kAttachment), admin_field("邮件UID", kText),
      admin_field("租户", kText),           admin_date_field("更新时间"),
  });
  // Built once from the 28 columns above plus the 5 exam columns, 33 in all. The exam list comes
  // from a function with its own static, so it is ready whichever of the two is called first.
  static const Json with_exam = [] {
    Json all = fields;
    for (const Json& f : exam_result_fields()) all.push_back(f);
    return all;
  }();
  return with_exam;
}

const Json& exam_result_fields() {
  static const Json fields = Json::array({
      admin_field("CRT分数", kNumber),
      admin_field("CRT档位", kText),
      admin_date_field("CRT测评时间"),
      admin_field("MBTI类型", kText),
      admin_field("霍兰德代码", kText),
  });
  return fields;
}

const Json& job_config_fields() {
  static const Json fields = [] {
    Json f = Json::array({
        admin_field("岗位名称", kText),
        admin_field("招聘类型", kText),
        admin_field("城市", kText),
        admin_field("工作地点", kText),
        admin_field("薪资范围", kText),
        admin_field("经验", kText),
        admin_field("学历", kText),
        admin_field("关键词", kText),
        admin_field("岗位描述", kText),
        admin_field("评估标准", kText),
        admin_field("初筛问题1", kText),
        admin_field("初筛问题2", kText),
        admin_field("初筛问题3", kText),
        admin_field("BOSS_partTimeJobId", kText),
        admin_field("BOSS链接", kUrl),
        admin_field("候选人表链接", kUrl),
    });
    // Built apart from the plain columns because a single-select column needs its options in
    // "property".
    Json status = admin_field("状态", kSingleSelect);
    status["property"] = {
        {"options",
         Json::array({{{"name", "招聘中"}}, {{"name", "已暂停"}}, {{"name", "已关闭"}}})}};
    f.push_back(status);
    return f;
  }();
  return fields;
}

Json create_table_for_job(const std::string& token, const std::string& app_token,
                          const std::string& title) {
  try {
    Json body = {
        {"table",
         {{"name", title}, {"default_view_name", "全部候选人"}, {"fields", candidate_fields()}}}};
    FeishuReply r = admin_call("POST", admin_apps_path(app_token) + "/tables", body, token, 20);
    std::string table_id = json_str(r.data(), "table_id");
    // An accepted reply without a table_id also counts as failure, since the id is what the caller
    // needs for later calls. When the platform gives no message, the whole body is reported so
    // that the failure is not left blank.
    if (!r.ok() || table_id.empty())
      return admin_fail(r.msg().empty() ? dump_http(r.body) : r.msg());
    return Json{{"ok", true}, {"table_id", table_id}, {"msg", "ok"}};
  } catch (const std::exception& e) {
    return admin_fail(e.what());
  }
}

// A refusal or an exception both come back as "ok" false, which lets cleanup_default_fields treat
// the rename as optional and carry on.
Json rename_table(const std::string& token, const std::string& app_token,
                  const std::string& table_id, const std::string& title) {
  try {
    FeishuReply r =
        admin_call("PATCH", table_path(app_token, table_id), Json{{"name", title}}, token, 10);
    if (!r.ok()) return Json{{"ok", false}, {"msg", r.msg()}};
    return Json{{"ok", true}};
  } catch (const std::exception& e) {
    return admin_fail(e.what());
  }
}

Json create_job_config_table(const std::string& token, const std::string& app_token) {
  try {
    Json body = {{"table",
                  {{"name", "岗位配置"},
                   {"default_view_name", "全部岗位"},
                   {"fields", job_config_fields()}}}};
    FeishuReply r = admin_call("POST", admin_apps_path(app_token) + "/tables", body, token, 20);
    std::string table_id = json_str(r.data(), "table_id");
    // As with candidate tables, success needs both an accepted reply and a table id.
    if (!r.ok() || table_id.empty()) return admin_fail(r.msg());
    return Json{{"ok", true}, {"table_id", table_id}};
  } catch (const std::exception& e) {
    return admin_fail(e.what());
  }
}

// Two requests that depend on each other: the app must exist before a table can be made in it, and
// the app_token from the first reply addresses the second. The prefix in "msg" tells which of the
// two failed.
Json bootstrap_bitable(const std::string& token) {
  try {
    FeishuReply r = admin_call("POST", "/open-apis/bitable/v1/apps",
                               Json{{"name", "AI Korvana 候选人库"}}, token, 20);
    const Json& data = r.data();
    const Json app = data.contains("app") && data["app"].is_object() ? data["app"] : Json::object();
    std::string app_token = json_str(app, "app_token");
    if (!r.ok() || app_token.empty()) return admin_fail("建多维表失败: " + r.msg());
    Json made = create_table_for_job(token, app_token, kCandidateTableName);
    if (!json_bool(made, "ok")) return admin_fail("建候选人表失败: " + json_str(made, "msg"));
    std::string table_id = json_str(made, "table_id");
    std::string url = json_str(app, "url");
    // A url from the platform may already carry a query, which decides the joining character:
    // "x/base/abc" gets "?table=t1", while "x/base/abc?a=b" gets "&table=t1". Without a url, one
    // is put together from the app token.
    if (url.empty())
      url = fetch_bitable_url("", app_token, table_id);
    else
      url += (url.find('?') == std::string::npos ? "?table=" : "&table=") + table_id;
    return Json{{"ok", true},
                {"app_token", app_token},
                {"table_id", table_id},
                {"url", url},
                {"msg", "已自动建多维表「AI Korvana 候选人库」"}};
  } catch (const std::exception& e) {
    return admin_fail(std::string("建多维表异常: ") + e.what());
  }
}

// Builds the address from its parts and sends no request. A wiki node wins over the app token, the
// same preference app_token() has; with neither, the result is "" even when a table id is given.
std::string fetch_bitable_url(const std::string& wiki, const std::string& app_token,
                              const std::string& table_id) {
  std::string base;
  if (!wiki.empty())
    base = web_base() + "/wiki/" + core::url_encode(wiki);
  else if (!app_token.empty())
    base = web_base() + "/base/" + core::url_encode(app_token);
  else
    return "";
  if (!table_id.empty()) base += "?table=" + core::url_encode(table_id);
  return base;
}

// Reads back the parts that fetch_bitable_url puts in. A path such as "/wiki/N1?table=t1" gives
// wiki_node_token "N1", table_id "t1" and an empty app_token, as the node is not resolved here.
Json parse_bitable_url(const std::string& url) {
  return Json{{"wiki_node_token", admin_segment_after(url, "/wiki/")},
              {"app_token", admin_segment_after(url, "/base/")},
              {"table_id", admin_query_value(url, "table")}};
}

// Views are recognised by name, so running this again creates no view whose name is already
// listed. Views that exist are not altered, apart from the one possible rename.
Json configure_views(const std::string& token, const std::string& app_token,
                     const std::string& table_id) {
  try {
    const std::string views_path = table_path(app_token, table_id) + "/views";
    FeishuReply listed = admin_call("GET", views_path + "?page_size=100", nullptr, token, 10);
    if (!listed.ok()) return admin_fail("读视图失败: " + listed.msg());
    Json views = listed.data().value("items", Json::array());
    Json created = Json::array();
    Json renamed = Json::array();
    std::set<std::string> names;
    std::string first_grid;
    for (const Json& v : views) {
      names.insert(json_str(v, "view_name"));
      // Remembers the first grid view in the listed order, as the candidate for the rename below.
      if (first_grid.empty() && json_str(v, "view_type") == "grid")
        first_grid = json_str(v, "view_id");
    }
    // The rename reuses an existing grid view instead of creating another. It is skipped when a
    // view already has the name, and a refusal just leaves it out of "renamed".
    if (!names.count("全部候选人") && !first_grid.empty()) {
      FeishuReply r = admin_call("PATCH", views_path + "/" + core::url_encode(first_grid),
                                 Json{{"view_name", "全部候选人"}}, token, 10);
      if (r.ok()) renamed.push_back("全部候选人");
    }
    Json fields = admin_list_fields(token, app_token, table_id);
    // Gives "" for an unknown column, which callers must test before putting the id into a filter.
    auto field_id = [&](const std::string& name) {
      for (const Json& f : fields)
        if (json_str(f, "field_name") == name) return json_str(f, "field_id");
      return std::string();
    };
    // Takes two requests, since the property can be set only with the view_id that the creation
    // returns. The view is counted as created before the filter is sent, and the outcome of that
    // second request does not change the count.
    auto ensure = [&](const std::string& name, const std::string& type, const Json& property) {
      if (names.count(name)) return;
      FeishuReply r =
          admin_call("POST", views_path, Json{{"view_name", name}, {"view_type", type}}, token, 10);
      if (!r.ok()) {
        admin_log()->warn("[feishu_admin] 建视图 {} 失败: {}", name, r.msg());
        return;
      }
      created.push_back(name);
      std::string view_id = r.data().contains("view") ? json_str(r.data()["view"], "view_id") : "";
      if (!property.empty() && !view_id.empty())
        admin_call("PATCH", views_path + "/" + core::url_encode(view_id),
                   Json{{"property", property}}, token, 10);
    };
    // An empty object means no filter to ensure(). The column looked up here is not in
    // candidate_fields(), so on a table without it the view is still created, but shows all
    // records.
    Json pending_filter = Json::object();
    if (std::string id = field_id("HR最终决定"); !id.empty())
      pending_filter = {
          {"filter_info",
           {{"conjunction", "and"},
            {"conditions",
             Json::array({{{"field_id", id}, {"operator", "isEmpty"}, {"value", ""}}})}}}};
    ensure("待HR决定", "grid", pending_filter);
    ensure("按状态", "kanban", Json::object());
    return Json{{"ok", true},
                {"created", created},
                {"renamed", renamed},
                {"msg", "视图已配置：新建 " + std::to_string(created.size()) + " 个"}};
  } catch (const std::exception& e) {
    return admin_fail(std::string("配置视图异常: ") + e.what());
  }
}

// The order of steps matters: the table rename, then the merge of the name columns, then the
// removal of empty default columns, and last the missing columns, judged by a fresh field list.
// Steps that are refused are mostly skipped and show in the result, while an exception ends the
// run with "ok" false and leaves the earlier changes in place.
Json cleanup_default_fields(const std::string& token, const std::string& app_token,
                            const std::string& table_id, const std::string& target_table_name) {
  // Only exact matches count as default columns, so a column named "文本 2" is not considered for
  // removal.
  static const std::set<std::string> default_columns = {
      "多行文本", "文本", "单选", "多选", "日期", "附件", "数字", "复选框", "人员"};
  try {
    bool renamed_table = false;
    if (!target_table_name.empty())
      renamed_table = json_bool(rename_table(token, app_token, table_id, target_table_name), "ok");
    const std::string fields_path = table_path(app_token, table_id) + "/fields";
    // Answers whether the platform accepted the deletion; callers list a column as removed only
    // then.
    auto drop_field = [&](const Json& f) {
      return admin_call("DELETE", fields_path + "/" + core::url_encode(json_str(f, "field_id")),
                        nullptr, token, 10)
          .ok();
    };
    // A snapshot taken before any column changes. The pointers primary and names point into it, so
    // it must not be reassigned or modified while they are in use.
    Json fields = admin_list_fields(token, app_token, table_id);
    Json removed = Json::array();
    std::string name_note;
    // The primary column carries the name. A separate "姓名" column is
    // merged into it: its names are copied into the primary column first,
    // and the column goes only when every name is there.
    const Json* primary = nullptr;
    for (const Json& f : fields)
      if (json_bool(f, "is_primary")) primary = &f;
    // When no field is flagged, the first one is taken as primary, which also protects it from
    // removal further down.
    if (!primary && !fields.empty()) primary = &fields[0];
    std::string primary_id = primary ? json_str(*primary, "field_id") : "";
    if (primary && json_str(*primary, "field_name") != "姓名") {
      const Json* names = nullptr;
      // Excluding the primary id makes sure that the column found here, which may be deleted, is
      // not the one receiving the names.
      for (const Json& f : fields)
        if (json_str(f, "field_id") != primary_id && json_str(f, "field_name") == "姓名") names = &f;
      std::string kept_why;
      // Without a separate 姓名 column there is nothing to copy, the reason stays empty and the
      // primary column is simply renamed.
      if (names) kept_why = admin_copy_names(token, app_token, table_id, json_str(*primary, "field_name"));
      if (!kept_why.empty()) {
        name_note = "姓名列未合并（" + kept_why + "），未删除任何姓名数据";
        admin_log()->warn("[feishu_admin] 表 {} {}", table_id, name_note);
      } else {
        // The old column goes before the primary one takes its name, so the two do not compete for
        // 姓名.
        if (names && drop_field(*names)) removed.push_back("姓名");
        admin_call("PUT", fields_path + "/" + core::url_encode(primary_id),
                   Json{{"field_name", "姓名"}, {"type", kText}}, token, 10);
      }
    }
    // A default-named column goes only when no record holds a value in it;
    // the records are read once, and when they cannot be read every such
    // column stays.
    Json kept = Json::array();
    // Together with unread this holds three states: not read yet, read, and failed with a reason.
    // The failure is remembered so that a table that cannot be read is not fetched again for each
    // column.
    std::optional<std::vector<Json>> records;
    std::string unread;
    for (const Json& f : fields) {
      std::string name = json_str(f, "field_name");
      // The primary column is left out by id, not by name, because the snapshot still shows its
      // old name, perhaps "文本", after the rename above.
      if (json_str(f, "field_id") == primary_id || !default_columns.count(name)) continue;
      // Reading all records can take many requests, so it waits until the first default-named
      // column turns up and is skipped when there is none.
      if (!records && unread.empty()) {
        try {
          records = admin_all_records(token, app_token, table_id);
        } catch (const std::exception& e) {
          unread = e.what();
        }
      }
      if (!records) {
        kept.push_back(
            {{"field_name", name}, {"reason", "无法确认列中没有数据（" + unread + "）"}});
        continue;
      }
      size_t holding = 0;
      for (const Json& r : *records) {
        const Json cells = r.value("fields", Json::object());
        // A record without the column gives null, which counts as empty. The lookup by the
        // snapshot's name works because the columns checked here have not been renamed.
        if (cells.is_object() && admin_cell_holds_value(cells.value(name, Json()))) ++holding;
      }
      if (holding > 0) {
        kept.push_back({{"field_name", name},
                        {"reason", "列中有数据（" + std::to_string(holding) + " 条记录）"}});
        continue;
      }
      if (drop_field(f)) removed.push_back(name);
    }
    for (const Json& k : kept)
      admin_log()->info("[feishu_admin] 表 {} 保留列 {}: {}", table_id, json_str(k, "field_name"),
                        json_str(k, "reason"));
    // The fields are listed again because the snapshot is out of date. If the primary column was
    // "文本" and is now 姓名, the old list would show no 姓名 and a second such column would be added.
    Json added =
        admin_add_missing(token, app_token, table_id, admin_list_fields(token, app_token, table_id),
                          candidate_fields());
    std::string msg = "清理完成：删除 " + std::to_string(removed.size()) + " 列 · 新增 " +
                      std::to_string(added.size()) + " 列";
    if (!name_note.empty()) msg += " · " + name_note;
    if (!kept.empty()) {
      std::vector<std::string> why;
      for (const Json& k : kept)
        why.push_back(json_str(k, "field_name") + "：" + json_str(k, "reason"));
      msg += " · 保留 " + std::to_string(kept.size()) + " 列（" + core::join(why, "；") + "）";
    }
    // "ok" stays true when columns were kept or a single request was refused; callers learn the
    // details from "kept", "removed" and "added".
    Json out = {{"ok", true},         {"renamed_table", renamed_table},
                {"removed", removed}, {"added", added},
                {"kept", kept},       {"msg", msg}};
    // Present only when the name columns were not merged, so callers should test for the key
    // before reading it.
    if (!name_note.empty()) out["name_columns_kept"] = name_note;
    return out;
  } catch (const std::exception& e) {
    return admin_fail(std::string("清理字段异常: ") + e.what());
  }
}

}  // namespace korvana::feishu
