/*
 * Folds interaction rows whose id starts with "mail:" into the row the same tenant holds for the
 * same person under a site id. Each mail row is matched by phone, then email, then the name inside
 * its id. A match fills only the blanks of the site row, after which the mail row is deleted.
 * Hooks carry the outside effects: the mail row's remote record is deleted before the database
 * transaction, and the site row is pushed after it. Rows without a clear match stay untouched and
 * are reported with a reason.
 */
#include "src/domains/hr/mail/orphan_merge.hpp"

#include "src/context/tenant.hpp"
#include "src/core/env.hpp"
#include "src/core/log.hpp"
#include "src/core/text.hpp"
#include "src/domains/hr/feishu/feishu_sync.hpp"
#include "src/domains/hr/repository/repo_common.hpp"
#include "src/domains/hr/tables/core_tables.hpp"
#include "src/feishu/bitable.hpp"
#include "src/feishu/open_api.hpp"
#include "src/storage/db.hpp"
#include "src/storage/table.hpp"

namespace korvana::domains::hr::mail {
namespace {

auto& mail_merge_log() {
  static auto l = core::logger("src.domains.hr.services.mail_orphan_merge");
  return l;
}

// Zero counts as empty, so a site score of 0 is replaced by a mail score of 85, while a mail score
// of 0 is never copied. A boolean false is a value, not a blank.
bool mail_merge_empty(const Json& v) {
  return v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty()) ||
         (v.is_number() && v.get<double>() == 0) || (v.is_array() && v.empty()) ||
         (v.is_object() && v.empty());
}

// Columns never copied: the row's identity and bookkeeping.
bool mail_merge_kept_column(const std::string& name) {
  return name == "data_id" || name == "tenant_id" || name == "created_at" || name == "updated_at" ||
         name == "status";
}

// An empty `data_id` means no match, and only then does `reason` hold text.
struct MailMergeMatch {
  std::optional<std::string> data_id;
  std::string reason;  // when none
};

// The one site candidate of the tenant with `column` = `value`.
std::vector<std::string> mail_merge_site_ids(const std::string& tenant, const char* column,
                                             const std::string& value) {
  std::vector<std::string> ids;
  for (const Json& c : storage::select(candidates_table(),
                                       storage::Where().eq("tenant_id", tenant).eq(column, value),
                                       {{"data_id"}, "", -1, 0})) {
    const std::string id = json_str(c, "data_id");
    // The mail candidate can carry the very phone or email searched for, so mail ids are dropped;
    // otherwise it would count as a second hit and spoil the single match.
    if (id.rfind("mail:", 0) != 0) ids.push_back(id);
  }
  return ids;
}

MailMergeMatch mail_merge_find(const std::string& tenant, const std::string& mail_id,
                               const std::string& name) {
  auto mail_candidate = storage::select_one(
      candidates_table(), storage::Where().eq("tenant_id", tenant).eq("data_id", mail_id));
  if (mail_candidate) {
    // A key decides only when exactly one site candidate has it. With none or several, the search
    // moves on to the next key and finally to the name, the one step that reports why it failed.
    for (const char* key : {"phone", "email"}) {
      const std::string v(core::trim(json_str(*mail_candidate, key)));
      if (v.empty()) continue;
      auto ids = mail_merge_site_ids(tenant, key, v);
      if (ids.size() == 1) return {ids[0], ""};
    }
  }
  // The name is what follows "mail:" in the id; the word "none" in any case is treated as no name.
  if (name.empty() || core::lower(name) == "none") return {std::nullopt, "邮件里没姓名"};
  auto ids = mail_merge_site_ids(tenant, "name", name);
  if (ids.empty()) return {std::nullopt, "BOSS 找不到 " + name};
  if (ids.size() > 1) return {std::nullopt, "BOSS 同名候选人不唯一: " + name};
  return {ids[0], ""};
}

}  // namespace

const std::vector<std::string> MAIL_MERGE_FIELDS = {"ai_summary",        "ai_score",
                                                    "ai_recommendation", "ai_profile_json",
                                                    "resume_pdf_path",   "resume_received_at"};

MailMergeHooks default_mail_merge_hooks() {
  return {
      [](const std::string& record_id) {
        const std::string app = std::string(core::trim(env::get_or("FEISHU_BITABLE_APP_TOKEN")));
        const std::string table = std::string(core::trim(env::get_or("FEISHU_CANDIDATE_TABLE_ID")));
        // With either setting blank the hook returns normally, so the merge goes on without a
        // remote call.
        if (app.empty() || table.empty()) return;
        korvana::feishu::FeishuReply r = korvana::feishu::call_with_tenant_token(
            "DELETE",
            korvana::feishu::table_path(app, table) + "/records/" + core::url_encode(record_id),
            nullptr, std::chrono::seconds(15));
        if (!r.ok()) throw korvana::feishu::FeishuError(r.msg());
      },
      [](const std::string& data_id) { feishu::upsert_candidate(data_id, true); }};
}

Json merge_mail_orphans(const MailMergeHooks& hooks) {
  Json merged = Json::array(), skipped = Json::array(), failed = Json::array();
  const storage::Table& t = interactions_table();
  const auto mail_rows = storage::select(t, storage::Where().like("data_id", "mail:%"));
  const bool dry = repo::dry_run();
  for (const Json& mail : mail_rows) {
    const std::string mail_id = json_str(mail, "data_id");
    // The exact prefix is checked again because the name is cut out below by its fixed length of
    // five characters.
    if (mail_id.rfind("mail:", 0) != 0) continue;
    const std::string tenant = json_str(mail, "tenant_id");
    // Lives until the end of this pass, so the lookups, the transaction and both hooks run under
    // the row's own tenant.
    context::TenantScope scope(tenant);
    if (dry) {
      skipped.push_back({{"data_id", mail_id}, {"reason", "DRY_RUN"}});
      continue;
    }
    const std::string name(core::trim(mail_id.substr(5)));
    MailMergeMatch match = mail_merge_find(tenant, mail_id, name);
    if (!match.data_id) {
      skipped.push_back({{"data_id", mail_id}, {"reason", match.reason}});
      continue;
    }
    const std::string site_id = *match.data_id;
    const storage::Where site_where =
        storage::Where().eq("tenant_id", tenant).eq("data_id", site_id);
    auto site = storage::select_one(t, site_where);
    if (!site) {
      skipped.push_back({{"data_id", mail_id}, {"reason", "BOSS 端无 interaction"}});
      continue;
    }
    Json patch = Json::object();
    // The listed fields come first, then the table's other columns, so a column added to the table
    // is merged without a change here unless it is excluded by name.
    std::vector<std::string> order = MAIL_MERGE_FIELDS;
    for (const auto& col : t.columns())
      if (std::find(order.begin(), order.end(), col.name) == order.end() &&
          !mail_merge_kept_column(col.name))
        order.push_back(col.name);
    for (const std::string& field : order) {
      if (field == "feishu_record_id") continue;  // the mail row's own record goes away
      const Json mine = site->value(field, Json());
      const Json theirs = mail.value(field, Json());
      // The site's value wins: 70 against a mail's 85 stays 70. A missing field reads as null and
      // so counts as blank.
      if (mail_merge_empty(mine) && !mail_merge_empty(theirs)) patch[field] = theirs;
    }
    const std::string record = json_str(mail, "feishu_record_id");
    if (!record.empty() && hooks.delete_feishu_record) {
      // A failed remote delete is recorded but does not stop the merge; the local row is still
      // removed below.
      try {
        hooks.delete_feishu_record(record);
      } catch (const std::exception& e) {
        failed.push_back(
            {{"data_id", mail_id}, {"error", std::string("飞书删除失败: ") + e.what()}});
      }
    }
    // Copy and removal share one transaction, so the mail row does not vanish without its values
    // being kept. An exception here is not caught and ends the whole run, leaving later rows
    // unprocessed.
    storage::db().transaction([&](storage::Connection& c) {
      if (!patch.empty()) storage::update(c, t, patch, site_where);
      storage::remove(c, t, storage::Where().eq("tenant_id", tenant).eq("data_id", mail_id));
    });
    // Runs after the transaction because the hook gets only the id and has to find the merged
    // values itself. A failure is listed under the site id, and the row still counts as merged.
    if (hooks.push) {
      try {
        hooks.push(site_id);
      } catch (const std::exception& e) {
        failed.push_back(
            {{"data_id", site_id}, {"error", std::string("飞书重推失败: ") + e.what()}});
      }
    }
    Json fields = Json::array();
    for (const auto& [k, _] : patch.items()) fields.push_back(k);
    mail_merge_log()->info("[merge] {} → {} ({} 个字段)", mail_id, site_id, fields.size());
    merged.push_back(
        {{"mail", mail_id}, {"boss", site_id}, {"name", name}, {"patched_fields", fields}});
  }
  // `ok` is true even when hooks failed; callers must look at `failed`, where one mail can appear
  // twice, once for each hook.
  return Json{{"ok", true},
              {"merged", merged.size()},
              {"skipped", skipped.size()},
              {"failed", failed.size()},
              {"details", {{"merged", merged}, {"skipped", skipped}, {"failed", failed}}}};
}

}  // namespace korvana::domains::hr::mail
