/*
 * Keeps the recruiting site accounts of each tenant's users: their login cookies, status, active
 * flag and timestamps. Writers that must look before they change resolve the tenant, find the row
 * through find_account inside a transaction, and only then update by bare id. Two rules span
 * several rows of one owner: set_boss_account_active leaves one account active, and
 * mark_boss_account_status archives the other "ok" accounts when it brings one back to "ok".
 * Readers return stored rows, which boss_account_to_dict turns into a form without the cookies
 * themselves.
 */
#include "src/domains/hr/repository/site_accounts.hpp"

#include "src/core/clock.hpp"
#include "src/core/log.hpp"
#include "src/core/text.hpp"
#include "src/domains/hr/repository/account_lock_rule.hpp"
#include "src/domains/hr/repository/repo_common.hpp"
#include "src/domains/hr/tables/interview_tables.hpp"
#include "src/storage/db.hpp"
#include "src/storage/table.hpp"

namespace korvana::domains::hr::repo {

using storage::Connection;
using storage::Where;

namespace {

auto accounts_log() { return core::logger("src.domains.hr.repo"); }

const storage::Table& site_account_table() { return boss_accounts_table(); }

// The row of this id in the tenant, of this owner when given.
Where account_where(const std::string& tenant, int64_t id, std::optional<int64_t> owner) {
  // The tenant is part of the condition even though the id is given, so an id from another tenant
  // matches nothing.
  Where w;
  w.eq("tenant_id", tenant).eq("id", id);
  if (owner) w.eq("owner_user_id", *owner);
  return w;
}

// Runs on the caller's connection, so the check and the writes that follow it belong to one
// transaction. Those writes may go by id alone because this lookup has already matched tenant and
// owner.
std::optional<Json> find_account(Connection& c, const std::string& tenant, int64_t id,
                                 std::optional<int64_t> owner) {
  return storage::select_one(c, site_account_table(), account_where(tenant, id, owner));
}

// A cookie's expiry as a number; nothing when absent or unreadable.
std::optional<double> cookie_expiry(const Json& cookie) {
  const Json* v = nullptr;
  // "expirationDate" wins whenever the key is present: if it holds null, "expires" is not
  // consulted and the cookie has no expiry.
  if (cookie.contains("expirationDate")) {
    v = &cookie["expirationDate"];
  } else if (cookie.contains("expires")) {
    v = &cookie["expires"];
  }
  if (!v || v->is_null()) return std::nullopt;
  if (v->is_number()) return v->get<double>();
  if (v->is_string()) return core::parse_double(v->get_ref<const std::string&>());
  return std::nullopt;
}

// Anything without a usable expiry counts as unexpired: an explicit session flag, a missing or
// unreadable date, or a value of zero or less. Otherwise the expiry must lie strictly after now:
// at 1000, a cookie expiring at 1000 is expired and one expiring at 1001 is not.
bool cookie_unexpired(const Json& cookie, double now_epoch) {
  if (cookie.contains("session") && cookie["session"].is_boolean() && cookie["session"].get<bool>())
    return true;
  auto expiry = cookie_expiry(cookie);
  if (!expiry) return true;
  if (*expiry <= 0) return true;  // a session cookie
  return *expiry > now_epoch;
}

}  // namespace

// Accepts the cookies as a JSON list or as the text of one. Null, unreadable text or any other
// shape gives a count of 0 and no login token.
CookieSummary summarize_cookies(const Json& cookie_json, double now_epoch) {
  CookieSummary out;
  Json list = cookie_json.is_array() ? cookie_json : Json(nullptr);
  if (cookie_json.is_string()) {
    list = parse_json_or(cookie_json.get_ref<const std::string&>(), nullptr);
  }
  if (!list.is_array()) return out;
  // Counts every entry, including those that are not objects or have expired; only the token flag
  // depends on names and expiry.
  out.count = static_cast<int64_t>(list.size());
  for (const auto& cookie : list) {
    if (!cookie.is_object()) continue;
    std::string name = json_str(cookie, "name");
    if (name != "wbg" && name != "wt2" && name != "zp_at") continue;
    // One unexpired cookie with a listed name is enough. An expired one does not end the search,
    // as a later entry may still qualify.
    if (cookie_unexpired(cookie, now_epoch)) {
      out.has_login_token = true;
      break;
    }
  }
  return out;
}

Json boss_account_to_dict(const Json& row) {
  // The cookies are reduced to a count and a flag, so their values do not reach the record. The
  // flag is judged against the current time, so the same row can give a different answer later.
  CookieSummary cookies =
      summarize_cookies(row.value("cookie_json", Json(nullptr)), core::epoch_seconds());
  std::string status = json_str(row, "status");
  return Json{{"id", row.value("id", Json(nullptr))},
              {"phone", json_str(row, "phone")},
              {"label", json_str(row, "label")},
              {"owner_user_id", row.value("owner_user_id", Json(nullptr))},
              {"server_account_id", row.value("server_account_id", Json(nullptr))},
              {"is_active", json_bool(row, "is_active", false) || json_int(row, "is_active") != 0},
              {"status", status.empty() ? "ok" : status},
              {"cookies_count", cookies.count},
              {"has_login_token", cookies.has_login_token},
              {"last_login_at", iso_or_null(row.value("last_login_at", Json(nullptr)))},
              {"last_used_at", iso_or_null(row.value("last_used_at", Json(nullptr)))},
              {"created_at", iso_or_null(row.value("created_at", Json(nullptr)))}};
}

std::vector<Json> list_boss_accounts(std::optional<int64_t> owner_user_id,
                                     std::string_view tenant_id) {
  // The placeholders and the bound values grow together: the tenant comes first, then the owner if
  // one is given.
  std::string sql = site_account_table().select_all_sql() + " WHERE tenant_id = ?";
  storage::Params params{tid(tenant_id)};
  if (owner_user_id) {
    sql += " AND owner_user_id = ?";
    params.push_back(*owner_user_id);
  }
  // Active accounts come first. "last_used_at IS NULL" is 0 for used accounts and 1 for unused
  // ones, so within each group the unused follow the used, and the id settles ties.
  sql += " ORDER BY is_active DESC, last_used_at IS NULL, last_used_at DESC, id ASC";
  auto rows = storage::db().read([&](Connection& c) { return c.query(sql, params); });
  // The hand-written query returns raw rows, which map_row converts using the table's declaration.
  for (auto& row : rows) row = storage::map_row(site_account_table(), std::move(row));
  return rows;
}

// Goes by the flag alone, so an account whose status is "expired" is returned as well;
// get_usable_active_boss_account leaves those out.
std::optional<Json> get_active_boss_account(int64_t owner_user_id, std::string_view tenant_id) {
  return storage::select_one(site_account_table(), Where()
                                                       .eq("tenant_id", tid(tenant_id))
                                                       .eq("owner_user_id", owner_user_id)
                                                       .eq("is_active", true));
}

// Covers all tenants. Of three accounts, one active and "ok", one active and "expired" and one
// inactive, the counts are active 2, ok_active 1 and all 3.
SiteAccountCounts site_account_counts() {
  const auto& t = site_account_table();
  SiteAccountCounts out;
  out.active = storage::count(t, Where().eq("is_active", true));
  out.ok_active = storage::count(t, Where().eq("is_active", true).eq("status", "ok"));
  out.all = storage::count(t);
  return out;
}

std::optional<Json> get_usable_active_boss_account(int64_t owner_user_id,
                                                   std::string_view tenant_id) {
  // If several rows qualify, the lowest id is taken, which keeps the choice stable between calls.
  storage::SelectOptions by_id;
  by_id.order_by = "id";
  return storage::select_one(site_account_table(),
                             Where()
                                 .eq("tenant_id", tid(tenant_id))
                                 .eq("owner_user_id", owner_user_id)
                                 .eq("is_active", true)
                                 .not_in("status", {"archived", "expired"}),
                             by_id);
}

// Stricter than get_usable_active_boss_account: the status must be exactly "ok", so an active
// account in "pending_login" is left out here but accepted there.
std::vector<Json> list_active_boss_accounts(std::string_view tenant_id) {
  storage::SelectOptions opts;
  opts.order_by = "owner_user_id, id";
  return storage::select(
      site_account_table(),
      Where().eq("tenant_id", tid(tenant_id)).eq("is_active", true).eq("status", "ok"), opts);
}

std::set<int64_t> online_owner_ids() {
  // The query only narrows the rows to those with a lock holder and an owner. Whether a lock still
  // holds depends on its time and lifetime, which is_lock_active decides below.
  auto rows = storage::db().read([](Connection& c) {
    return c.query(
        "SELECT owner_user_id, locked_by_device_id, locked_at, lock_ttl_seconds FROM boss_accounts "
        "WHERE locked_by_device_id IS NOT NULL AND owner_user_id IS NOT NULL");
  });
  // Taken once, so every lock is judged against the same moment.
  const core::Timestamp now = core::now_utc();
  // A set, so an owner with two locked accounts appears once.
  std::set<int64_t> out;
  for (const auto& row : rows)
    if (is_lock_active(row, now)) out.insert(json_int(row, "owner_user_id"));
  return out;
}

std::optional<Json> get_boss_account(int64_t account_id, int64_t owner_user_id,
                                     std::string_view tenant_id) {
  return storage::select_one(site_account_table(),
                             account_where(tid(tenant_id), account_id, owner_user_id));
}

std::optional<Json> get_tenant_boss_account(int64_t account_id, std::string_view tenant_id) {
  return storage::select_one(site_account_table(),
                             account_where(tid(tenant_id), account_id, std::nullopt));
}

std::optional<Json> find_boss_account_by_server_id(int64_t server_account_id,
                                                   std::string_view tenant_id) {
  return storage::select_one(
      site_account_table(),
      Where().eq("tenant_id", tid(tenant_id)).eq("server_account_id", server_account_id));
}

// False means no account with this id exists in the tenant.
bool set_boss_account_server_id(int64_t account_id, int64_t server_account_id,
                                std::string_view tenant_id) {
  return storage::update(site_account_table(), {{"server_account_id", server_account_id}},
                         account_where(tid(tenant_id), account_id, std::nullopt)) > 0;
}

// The cookies and the status change commit together, so a failure in either leaves the account as
// it was. The row handed back is the one read before the update, with the previous cookies, times
// and status.
std::optional<Json> store_boss_account_login(int64_t account_id, int64_t owner_user_id,
                                             std::string_view cookie_json,
                                             std::string_view tenant_id) {
  const std::string tenant = tid(tenant_id);
  return storage::db().transaction([&](Connection& c) -> std::optional<Json> {
    auto current = find_account(c, tenant, account_id, owner_user_id);
    if (!current) return std::nullopt;
    const std::string now = now_stored();
    storage::update(c, site_account_table(),
                    {{"cookie_json", std::string(cookie_json)},
                     {"cookie_updated_at", now},
                     {"last_login_at", now},
                     {"last_used_at", now}},
                    Where().eq("id", account_id));
    // Called without the connection, yet part of the same transaction, because a call on a thread
    // that already holds one joins it. Going through this function also archives the owner's other
    // "ok" accounts if this one was not "ok" before.
    mark_boss_account_status(account_id, "ok", owner_user_id, tenant);
    return current;
  });
}

std::optional<Json> find_boss_account_by_phone(std::string_view phone, int64_t owner_user_id,
                                               std::string_view tenant_id) {
  return storage::select_one(site_account_table(), Where()
                                                       .eq("tenant_id", tid(tenant_id))
                                                       .eq("owner_user_id", owner_user_id)
                                                       .eq("phone", std::string(phone)));
}

Json upsert_boss_account(int64_t owner_user_id, std::string_view phone,
                         std::string_view cookie_json, std::optional<std::string> label,
                         std::string_view tenant_id) {
  const std::string tenant = tid(tenant_id);
  return storage::db().transaction([&](Connection& c) {
    // Tenant, owner and phone together identify the account, so the same phone under another owner
    // is a separate row.
    Where key;
    key.eq("tenant_id", tenant).eq("owner_user_id", owner_user_id).eq("phone", std::string(phone));
    Json values = {{"cookie_json", std::string(cookie_json)},
                   {"status", "ok"},
                   {"last_login_at", now_stored()}};
    if (auto row = storage::select_one(c, site_account_table(), key)) {
      // A label left out keeps the stored one; only a new row gets null in its place.
      if (label) values["label"] = *label;
      storage::update(c, site_account_table(), values, Where().eq("id", (*row)["id"]));
      // Read back by id so that the caller sees the whole stored row and not just the values
      // written.
      return *storage::select_one(c, site_account_table(), Where().eq("id", (*row)["id"]));
    }
    values["tenant_id"] = tenant;
    values["owner_user_id"] = owner_user_id;
    values["phone"] = std::string(phone);
    values["label"] = label ? Json(*label) : Json(nullptr);
    // A new account starts inactive; set_boss_account_active is the call that selects it.
    values["is_active"] = false;
    int64_t id = storage::insert(c, site_account_table(), values);
    return *storage::select_one(c, site_account_table(), Where().eq("id", id));
  });
}

bool set_boss_account_active(int64_t account_id, int64_t owner_user_id,
                             std::string_view tenant_id) {
  const std::string tenant = tid(tenant_id);
  return storage::db().transaction([&](Connection& c) {
    // Must come before the updates: with an id that is not the owner's, the next step would
    // otherwise switch off all of the owner's accounts and select none.
    if (!find_account(c, tenant, account_id, owner_user_id)) return false;
    // Clears the flag on all of the owner's accounts, the chosen one included, so the order
    // matters: the chosen account has to be switched on afterwards. Both updates share the
    // transaction, so no half-done switch is committed.
    storage::update(c, site_account_table(), {{"is_active", false}},
                    Where().eq("tenant_id", tenant).eq("owner_user_id", owner_user_id));
    storage::update(c, site_account_table(), {{"is_active", true}, {"last_used_at", now_stored()}},
                    Where().eq("id", account_id));
    return true;
  });
}

int clear_boss_account_active(int64_t owner_user_id, std::string_view tenant_id) {
  // Matching only active rows makes the answer the number of accounts switched off, 0 when none
  // was active.
  return storage::update(site_account_table(), {{"is_active", false}},
                         Where()
                             .eq("tenant_id", tid(tenant_id))
                             .eq("owner_user_id", owner_user_id)
                             .eq("is_active", true));
}

bool update_boss_account_phone(int64_t account_id, std::string_view phone,
                               std::optional<int64_t> owner_user_id, std::string_view tenant_id) {
  return storage::update(site_account_table(), {{"phone", std::string(phone)}},
                         account_where(tid(tenant_id), account_id, owner_user_id)) > 0;
}

bool update_boss_account_info(int64_t account_id, std::optional<int64_t> owner_user_id,
                              std::optional<std::string> phone, std::optional<std::string> label,
                              std::string_view tenant_id) {
  const std::string tenant = tid(tenant_id);
  return storage::db().transaction([&](Connection& c) {
    if (!find_account(c, tenant, account_id, owner_user_id)) return false;
    Json values = Json::object();
    if (phone) values["phone"] = *phone;
    if (label) values["label"] = *label;
    // With neither field given there is nothing to write, but the answer is still true because the
    // account exists. An empty string counts as given and is stored.
    if (!values.empty())
      storage::update(c, site_account_table(), values, Where().eq("id", account_id));
    return true;
  });
}

bool update_boss_account_cookies(int64_t account_id, const Json& cookies,
                                 std::optional<int64_t> owner_user_id, bool mark_status_ok,
                                 std::string_view source, std::string_view tenant_id) {
  // Refused before any database work, so an empty or malformed list cannot replace cookies already
  // stored.
  if (!cookies.is_array() || cookies.empty()) return false;
  const std::string tenant = tid(tenant_id);
  return storage::db().transaction([&](Connection& c) {
    auto row = find_account(c, tenant, account_id, owner_user_id);
    if (!row) return false;
    std::string text;
    // A list that cannot be turned into text is logged and answered with false, before anything
    // has been written.
    try {
      text = dump_stored(cookies);
    } catch (const std::exception& e) {
      accounts_log()->warn("[update_boss_account_cookies] dump cookies 失败 BA#{}: {}", account_id,
                           e.what());
      return false;
    }
    const std::string now = now_stored();
    Json values = {{"cookie_json", text}, {"cookie_updated_at", now}, {"last_used_at", now}};
    const std::string old_status = json_str(*row, "status");
    // Only "expired" and "pending_login" are lifted to "ok", and only on request. An "archived"
    // account gets the new cookies but stays archived.
    if (mark_status_ok && (old_status == "expired" || old_status == "pending_login")) {
      values["status"] = "ok";
      // Fills in a missing login time only; an earlier one is kept, since writing cookies back is
      // not recorded as a new login.
      if ((*row)["last_login_at"].is_null()) values["last_login_at"] = now;
      accounts_log()->info(
          "[update_boss_account_cookies] BA#{} status {} → ok (fresh cookies 写入复活)", account_id,
          old_status);
    }
    storage::update(c, site_account_table(), values, Where().eq("id", account_id));
    accounts_log()->info("[update_boss_account_cookies] BA#{} 反写 {} 条 cookies (source={})",
                         account_id, cookies.size(), source);
    return true;
  });
}

bool mark_boss_account_status(int64_t account_id, std::string_view status, int64_t owner_user_id,
                              std::string_view tenant_id) {
  const std::string tenant = tid(tenant_id);
  return storage::db().transaction([&](Connection& c) {
    auto row = find_account(c, tenant, account_id, owner_user_id);
    if (!row) return false;
    // Applies only when the status really changes to "ok". Suppose an owner has #3 "ok" and #5
    // "expired": marking #5 "ok" first archives #3, then updates #5. Marking #5 "ok" again skips
    // this step, and so does any other status.
    if (status == "ok" && json_str(*row, "status") != "ok") {
      auto others = storage::select(c, site_account_table(),
                                    Where()
                                        .eq("tenant_id", tenant)
                                        .eq("owner_user_id", owner_user_id)
                                        .eq("status", "ok")
                                        .ne("id", account_id));
      for (const auto& other : others) {
        accounts_log()->warn(
            "[boss_account] EX-2: reactivate #{} → force-archive 同 owner #{} (防 partial unique "
            "漏洞)",
            account_id, json_int(other, "id"));
        // Done before the account itself is set to "ok", so the two are not "ok" side by side even
        // within the transaction.
        storage::update(c, site_account_table(), {{"status", "archived"}},
                        Where().eq("id", other["id"]));
      }
    }
    storage::update(c, site_account_table(), {{"status", std::string(status)}},
                    Where().eq("id", account_id));
    return true;
  });
}

// Records only the time of the check; its outcome has to be stored separately through
// mark_boss_account_status.
bool touch_boss_account_health_check(int64_t account_id, int64_t owner_user_id,
                                     std::string_view tenant_id) {
  return storage::update(site_account_table(), {{"last_health_check_at", now_stored()}},
                         account_where(tid(tenant_id), account_id, owner_user_id)) > 0;
}

// Removes the row itself, unlike the "archived" status, which keeps it. False means nothing
// matched the id, owner and tenant.
bool delete_boss_account(int64_t account_id, int64_t owner_user_id, std::string_view tenant_id) {
  return storage::remove(site_account_table(),
                         account_where(tid(tenant_id), account_id, owner_user_id)) > 0;
}

}  // namespace korvana::domains::hr::repo
