/*
 * Reads candidate records from a Feishu table and returns those the viewer may see, highest score
 * first. Settings and the job choose the app and table, one request fetches the records, and the
 * local database then decides which of their ids are visible. Setup problems and standard
 * exceptions do not reach the caller: they come back as an empty item list with a message. A
 * successful answer has a total in place of the message.
 */
#include "src/domains/hr/feishu/feishu_candidate_list.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "src/config/config_io.hpp"
#include "src/core/env.hpp"
#include "src/core/text.hpp"
#include "src/domains/hr/repository/jobs.hpp"
#include "src/domains/hr/repository/repo_common.hpp"
#include "src/domains/hr/tables/core_tables.hpp"
#include "src/domains/hr/access/visibility.hpp"
#include "src/feishu/bitable.hpp"
#include "src/feishu/open_api.hpp"
#include "src/storage/table.hpp"

namespace korvana::domains::hr::feishu {
namespace {

namespace hr = domains::hr;

Json candidate_list_empty(const std::string& msg) {
  return Json{{"items", Json::array()}, {"msg", msg}};
}

// The trimmed value from the config files wins. One that is missing or only blanks counts as unset
// and falls back to the environment variable of the same name.
std::string candidate_list_setting(const Json& files, const char* key) {
  std::string v(core::trim(json_str(files, key)));
  return v.empty() ? std::string(core::trim(env::get_or(key))) : v;
}

std::string candidate_list_text(const Json& fields, const char* column) {
  return korvana::feishu::flatten_field(fields.value(column, Json()));
}

// The record ids the viewer may see: the tenant's candidates allowed by
// the visibility rule; an id with an interaction but no candidate row only
// for the company-wide roles.
std::set<std::string> candidate_list_visible(const Json& viewer, const std::string& tenant,
                                             const std::vector<Json>& ids) {
  std::set<std::string> visible;
  if (ids.empty()) return visible;
  // Collects each id that has a candidate row, even when the viewer may not see it. The second
  // pass needs this to tell "no row" from "row not allowed".
  std::set<std::string> with_row;
  for (const Json& c :
       storage::select(hr::candidates_table(),
                       storage::keyed_where(hr::candidates_table(), "data_id", ids, tenant),
                       {{"data_id", "owner_user_id", "team_id"}, "", -1, 0})) {
    const std::string id = json_str(c, "data_id");
    with_row.insert(id);
    if (hr::access::can_view_candidate(viewer, hr::repo::as_int(c["owner_user_id"]),
                                       hr::repo::as_int(c["team_id"])))
      visible.insert(id);
  }
  // Asks the rule about a candidate with neither owner nor team. Only a viewer who passes that
  // gets the ids known from interactions alone.
  if (hr::access::can_view_candidate(viewer, std::nullopt, std::nullopt)) {
    for (const Json& r :
         storage::select(hr::interactions_table(),
                         storage::keyed_where(hr::interactions_table(), "data_id", ids, tenant),
                         {{"data_id"}, "", -1, 0}))
      if (!with_row.count(json_str(r, "data_id"))) visible.insert(json_str(r, "data_id"));
  }
  return visible;
}

// Drops the fraction, so 87.9 and 87.2 rank as equal. A score that is not a number, text included,
// ranks as 0.
long long candidate_list_sort_score(const Json& score) {
  if (!score.is_number()) return 0;
  return static_cast<long long>(std::trunc(score.get<double>()));
}

}  // namespace

Json feishu_candidate_list(const Json& viewer, const std::string& tenant_id,
                           std::optional<int64_t> job_id) {
  try {
    const Json files = config::config_io::load();
    // Checked before the job lookup and the token request, so an installation without Feishu gets
    // its answer without a network call.
    if (candidate_list_setting(files, "FEISHU_APP_ID").empty())
      return candidate_list_empty("飞书未配置");
    // Without a job_id the first active job is taken. An id that matches no active job leaves this
    // empty, and the table then comes from the settings.
    std::optional<Json> job;
    for (const Json& j : hr::repo::list_jobs({.only_active = true}, tenant_id)) {
      if (!job_id || json_int(j, "id") == *job_id) {
        job = j;
        break;
      }
    }
    std::string token;
    // Has its own handler so that a token failure is reported as such and not under the general
    // read error below.
    try {
      token = korvana::feishu::access_token();
    } catch (const std::exception& e) {
      return candidate_list_empty(std::string("飞书 token 获取失败: ") + e.what());
    }
    if (token.empty()) return candidate_list_empty("飞书 token 获取失败");
    std::string app;
    // A configured wiki node takes precedence over the app token. Resolving it needs the access
    // token, which is why that is fetched first.
    const std::string wiki = candidate_list_setting(files, "FEISHU_WIKI_NODE_TOKEN");
    if (!wiki.empty())
      app = korvana::feishu::resolve_wiki_node(wiki, token);
    else
      app = candidate_list_setting(files, "FEISHU_BITABLE_APP_TOKEN");
    if (app.empty()) return candidate_list_empty("未配置多维表 token");
    std::string table = job ? json_str(*job, "feishu_table_id") : "";
    // The job's own table comes first; the configured one serves jobs without a table and the case
    // of no job.
    if (table.empty()) table = candidate_list_setting(files, "FEISHU_CANDIDATE_TABLE_ID");
    if (table.empty()) return candidate_list_empty("未配置 TABLE_ID");

    korvana::feishu::FeishuReply r = korvana::feishu::call(
        "GET", korvana::feishu::table_path(app, table) + "/records?page_size=200", nullptr,
        korvana::feishu::CallOptions{.bearer = token, .timeout = std::chrono::seconds(15)});
    // These throws end in the catch at the bottom, so the caller sees the code and message as text
    // in `msg`.
    if (!r.ok())
      throw korvana::feishu::FeishuError("code=" + std::to_string(r.code()) + " " + r.msg());
    const Json records = r.data().value("items", Json::array());
    if (!records.is_array()) throw korvana::feishu::FeishuError("items 不是列表");

    // The ids are gathered ahead of the main loop so that visibility is looked up once for the
    // whole batch and not record by record.
    std::vector<Json> ids;
    for (const Json& rec : records) {
      std::string id = candidate_list_text(rec.value("fields", Json::object()), "BOSS_DATA_ID");
      if (!id.empty()) ids.push_back(id);
    }
    const std::set<std::string> visible = candidate_list_visible(viewer, tenant_id, ids);
    Json items = Json::array();
    for (const Json& rec : records) {
      const Json fields = rec.value("fields", Json::object());
      const std::string marked = candidate_list_text(fields, "租户");
      // A mark of another tenant excludes the record even if its id is visible here. An unmarked
      // record goes on to the visibility check, which is bound to the tenant as well.
      if (!marked.empty() && marked != tenant_id) continue;
      // A record without an id added nothing to the lookup, so it is left out here.
      if (!visible.count(candidate_list_text(fields, "BOSS_DATA_ID"))) continue;
      Json score = fields.value("匹配度", Json());
      // A missing, null or empty score is shown as 0; other values are passed on as they stand.
      if (score.is_null() || (score.is_string() && score.get_ref<const std::string&>().empty()))
        score = 0;
      // An empty attachment list counts as none: [] gives has_attach false, a list with one entry
      // gives true, and a missing field gives false.
      const Json attach = fields.value("简历附件", Json());
      items.push_back(
          {{"record_id", json_str(rec, "record_id")},
           {"name", candidate_list_text(fields, "姓名")},
           {"job", candidate_list_text(fields, "应聘岗位")},
           {"exp", candidate_list_text(fields, "工龄")},
           {"expect", candidate_list_text(fields, "期望")},
           {"score", score},
           {"recommend", candidate_list_text(fields, "推荐等级")},
           {"summary", candidate_list_text(fields, "AI画像")},
           {"highlights", candidate_list_text(fields, "亮点")},
           {"risks", candidate_list_text(fields, "风险")},
           {"questions", candidate_list_text(fields, "建议提问")},
           {"uid", candidate_list_text(fields, "邮件UID")},
           {"has_attach", (attach.is_array() || attach.is_object() || attach.is_string())
                              ? !attach.empty()
                              : !attach.is_null()}});
    }
    std::vector<Json> sorted(items.begin(), items.end());
    // The stable sort keeps records with equal whole scores in the order Feishu returned them:
    // 87.2 listed before 87.9 stays before it.
    std::stable_sort(sorted.begin(), sorted.end(), [](const Json& a, const Json& b) {
      return candidate_list_sort_score(a["score"]) > candidate_list_sort_score(b["score"]);
    });
    // The total counts the records left after filtering, not those in the Feishu table.
    return Json{{"items", sorted}, {"total", sorted.size()}};
  } catch (const std::exception& e) {
    return candidate_list_empty(std::string("读取失败: ") + e.what());
  }
}

}  // namespace korvana::domains::hr::feishu
