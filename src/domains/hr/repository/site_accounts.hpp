// Recruiting-site account rows (`boss_accounts`): one login of one HR user
// (the owner). Rows come back as Json objects in the table layer's read
// forms and hold the cookie copy; the site-account record of
// `boss_account_to_dict` never does.
//
// Invariants kept with the database: at most one live row (status neither
// "archived" nor "expired") per tenant and owner, by a partial unique index
// whose violation reaches the caller as storage::DbError; at most one active
// row per owner, kept by set_boss_account_active. A row of another owner or
// tenant counts as absent. Updates by id take the owner; only an
// administrator path may leave it out.
//
//   auto row = repo::upsert_boss_account(7, "138…", cookies_text);
//   repo::set_boss_account_active(json_int(row, "id"), 7);
//   Json record = repo::boss_account_to_dict(row);
#pragma once
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "src/core/json.hpp"

namespace korvana::domains::hr::repo {

// The tenant's rows (of one owner when given): active first, then by
// last_used_at newest first (never used last), then by id.
std::vector<Json> list_boss_accounts(std::optional<int64_t> owner_user_id = {},
                                     std::string_view tenant_id = {});
std::optional<Json> get_active_boss_account(int64_t owner_user_id, std::string_view tenant_id = {});
// Active rows with status "ok" of every owner, by owner then id.
std::vector<Json> list_active_boss_accounts(std::string_view tenant_id = {});
// Site accounts over every tenant (the operator's service levels).
struct SiteAccountCounts {
  int64_t active = 0;
  int64_t ok_active = 0;  // active with status "ok"
  int64_t all = 0;
};
SiteAccountCounts site_account_counts();
// The owner's first (by id) active account whose status is neither
// "archived" nor "expired".
std::optional<Json> get_usable_active_boss_account(int64_t owner_user_id,
                                                   std::string_view tenant_id = {});
// Owners, across all tenants, of a row whose device lock is active
// (is_lock_active of account_lock_rule.hpp).
std::set<int64_t> online_owner_ids();

std::optional<Json> get_boss_account(int64_t account_id, int64_t owner_user_id,
                                     std::string_view tenant_id = {});
std::optional<Json> find_boss_account_by_phone(std::string_view phone, int64_t owner_user_id,
                                               std::string_view tenant_id = {});
// The tenant's row of this id, whoever owns it.
std::optional<Json> get_tenant_boss_account(int64_t account_id, std::string_view tenant_id = {});
// The tenant's row bound to this server account.
std::optional<Json> find_boss_account_by_server_id(int64_t server_account_id,
                                                   std::string_view tenant_id = {});
// Binds the tenant's row to its server account; false when the row is absent.
bool set_boss_account_server_id(int64_t account_id, int64_t server_account_id,
                                std::string_view tenant_id = {});
// A fresh login on the owner's row, in one transaction: the cookie copy
// (`cookie_json` as given) with cookie_updated_at, last_login_at and
// last_used_at now, and status "ok" (as mark_boss_account_status). The row
// as it was before; nothing when the owner has no such row.
std::optional<Json> store_boss_account_login(int64_t account_id, int64_t owner_user_id,
                                             std::string_view cookie_json,
                                             std::string_view tenant_id = {});

// The (tenant, owner, phone) row with the new cookie copy, status "ok" and
// last_login_at now; the label only when given; a new row is inactive.
Json upsert_boss_account(int64_t owner_user_id, std::string_view phone,
                         std::string_view cookie_json,
                         std::optional<std::string> label = std::nullopt,
                         std::string_view tenant_id = {});

// Deactivates the owner's rows and activates this one (last_used_at now);
// false when the row is absent.
bool set_boss_account_active(int64_t account_id, int64_t owner_user_id,
                             std::string_view tenant_id = {});
// The number of the owner's rows that were active.
int clear_boss_account_active(int64_t owner_user_id, std::string_view tenant_id = {});

bool update_boss_account_phone(int64_t account_id, std::string_view phone,
                               std::optional<int64_t> owner_user_id,
                               std::string_view tenant_id = {});
// Sets what is given; true when the row exists.
bool update_boss_account_info(int64_t account_id, std::optional<int64_t> owner_user_id,
                              std::optional<std::string> phone, std::optional<std::string> label,
                              std::string_view tenant_id = {});

// Cookie write-back: stores `cookies` (a non-empty list) as the copy, stamps
// cookie_updated_at and last_used_at, and with `mark_status_ok` revives an
// "expired"/"pending_login" row to "ok". `source` only labels the log line.
// False for an empty or non-list value or an absent row.
bool update_boss_account_cookies(int64_t account_id, const Json& cookies,
                                 std::optional<int64_t> owner_user_id, bool mark_status_ok = true,
                                 std::string_view source = "rpa_writeback",
                                 std::string_view tenant_id = {});

// Stores `status` as given. Reviving a row to "ok" first archives the
// owner's other "ok" rows. False when the row is absent.
bool mark_boss_account_status(int64_t account_id, std::string_view status, int64_t owner_user_id,
                              std::string_view tenant_id = {});
bool touch_boss_account_health_check(int64_t account_id, int64_t owner_user_id,
                                     std::string_view tenant_id = {});
bool delete_boss_account(int64_t account_id, int64_t owner_user_id,
                         std::string_view tenant_id = {});

// The site-account record, keys in order: id, phone, label, owner_user_id,
// server_account_id, is_active, status, cookies_count, has_login_token,
// last_login_at, last_used_at, created_at.
Json boss_account_to_dict(const Json& row);

struct CookieSummary {
  int64_t count = 0;
  bool has_login_token = false;
};
// A cookie copy (JSON text of a list): its length and whether it holds an
// unexpired "wbg", "wt2" or "zp_at" cookie at `now_epoch`. A cookie without
// expiry, with an unreadable one, with `expires`/`expirationDate` ≤ 0 or
// with `session` true counts as unexpired.
CookieSummary summarize_cookies(const Json& cookie_json, double now_epoch);

}  // namespace korvana::domains::hr::repo
