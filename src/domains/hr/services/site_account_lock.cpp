/*
 * Lends a site account to one device at a time and keeps its cookies encrypted in the account's
 * row. A claim reads the row, judges caller, lock, status and cookies, and writes the lock only if
 * nobody changed it meanwhile; renewals, cookie pushes and releases write only while the row still
 * names the device. An administrator's forced claim overwrites the lock, publishes an event and
 * leaves a notice in process memory for the device that lost it. Client functions act for a
 * LockCaller built from the token's identity, administration functions for an AccountViewer, and
 * both look up rows within their own tenant.
 */
#include "src/domains/hr/services/site_account_lock.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>

#include "src/auth/agent_tokens.hpp"
#include "src/auth/rbac.hpp"
#include "src/core/clock.hpp"
#include "src/core/log.hpp"
#include "src/core/text.hpp"
#include "src/domains/hr/access/client_sight.hpp"
#include "src/domains/hr/repository/account_lock_rule.hpp"
#include "src/domains/hr/tables/interview_tables.hpp"
#include "src/events/event_bus.hpp"
#include "src/http/response.hpp"
#include "src/storage/db.hpp"
#include "src/storage/platform_tables.hpp"
#include "src/storage/secrets.hpp"
#include "src/storage/table.hpp"

namespace korvana::domains::hr::services {
namespace {

using http::HttpException;
using storage::Where;

auto account_lock_log() { return core::logger("src.domains.hr.services.site_account_lock"); }

const char* const kAccountMissingText = "BossAccount 不存在";
const char* const kForceClaimRefusedText = "force-claim 仅限 hr_leader / admin / company_admin";

std::string account_lock_now_text() { return core::to_stored_text(core::now_utc()); }

Json account_lock_iso(const Json& row, const char* column) {
  return storage::iso_from_stored(row.value(column, Json()));
}

// A missing column, null or any value that is not an integer gives nothing. A free account's
// holder therefore compares unequal to every device id, which the holder checks below count on.
std::optional<int64_t> account_lock_int(const Json& row, const char* column) {
  auto it = row.find(column);
  if (it == row.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<int64_t>();
}

// An empty value becomes an explicit null, so an update clears the column instead of leaving the
// former user or device in it.
Json account_lock_opt(std::optional<int64_t> v) { return v ? Json(*v) : Json(); }

// The tenant is part of the key: an account id of another tenant matches no row, and the caller
// gets the same 404 as for an id that does not exist.
Where account_lock_where(const std::string& tenant, int64_t account_id) {
  return Where().eq("id", account_id).eq("tenant_id", tenant);
}

std::optional<Json> account_lock_find(const std::string& tenant, int64_t account_id) {
  return storage::select_one(boss_accounts_table(), account_lock_where(tenant, account_id));
}

Json account_lock_require(const std::string& tenant, int64_t account_id) {
  auto row = account_lock_find(tenant, account_id);
  if (!row) throw HttpException(404, kAccountMissingText);
  return *row;
}

// Users carry their tenant in `company_id`, devices and accounts in `tenant_id`. A caller without
// a user id gets nothing, without a query.
std::optional<Json> account_lock_user(const std::string& tenant, std::optional<int64_t> user_id) {
  if (!user_id) return std::nullopt;
  return storage::select_one(storage::users_table(),
                             Where().eq("id", *user_id).eq("company_id", tenant));
}

std::optional<Json> account_lock_device(const std::string& tenant,
                                        std::optional<int64_t> device_id) {
  if (!device_id) return std::nullopt;
  return storage::select_one(storage::devices_table(),
                             Where().eq("id", *device_id).eq("tenant_id", tenant));
}

// The credential's user is one of the tenant's leaders.
bool account_lock_caller_leads(const LockCaller& caller) {
  // The role is read from the users table on each call and not from the token, so a change of role
  // counts from the next request. A user of another tenant is not found and leads nobody.
  auto user = account_lock_user(caller.tenant, caller.user_id);
  return user && is_account_leader(core::lower(json_str(*user, "role")));
}

// Whether a credential bound to no device names a device that is another
// user's: one a live token of another user is bound to. A company
// administrator's token (and the shared sync token) may name any device
// of the tenant.
bool account_lock_device_of_another(const LockCaller& caller, int64_t device_id) {
  // The shared sync token belongs to no user, so there is no "other user" to compare with.
  if (caller.legacy) return false;
  auto user = account_lock_user(caller.tenant, caller.user_id);
  if (user && auth::COMPANY_ADMIN_ROLES.count(core::lower(json_str(*user, "role")))) return false;
  return storage::db().read([&](storage::Connection& c) {
    return auth::device_bound_to_other_user(c, caller.tenant, device_id, caller.user_id,
                                            std::nullopt);
  });
}

// The device named in a body must be the one the agent token is bound to;
// a token bound to no device (an older client) may name only a device of
// its own tenant that is not another user's.
void account_lock_check_device(const LockCaller& caller, int64_t device_id) {
  // A bound token needs no lookup, as equal ids settle it. A token bound to device 3 that names
  // device 4 is refused here even when both devices belong to the same user.
  if (caller.device_id) {
    if (*caller.device_id != device_id)
      throw HttpException(403, "device_id does not match the device of this agent token");
    return;
  }
  // Tenancy is tested first, so the question of who else uses the device is asked only about a
  // device of the caller's own tenant.
  if (!account_lock_device(caller.tenant, device_id))
    throw HttpException(403, "device_id is not a device of this company");
  if (account_lock_device_of_another(caller, device_id)) {
    account_lock_log()->warn("[boss-account] refused device={}: 已绑定其他用户的有效凭证 user={}",
                             device_id, caller.user_id ? std::to_string(*caller.user_id) : "None");
    throw HttpException(403, "device_id is bound to another user's credential");
  }
}

// Cookies go only to the account's owner or a leader of the tenant, from
// whichever machine they ask; never to the shared sync token. A device
// gives nothing of its own: the account's home device is a record of
// where the account usually lives, not a right of whoever uses it now.
// The same rule lets a lock's holder act through the lock: renew it, push
// cookies, see the phone (access::may_have_account_cookies).
bool account_lock_may_have_cookies(const LockCaller& caller, const Json& row) {
  if (caller.legacy || !caller.user_id) return false;
  auto user = account_lock_user(caller.tenant, caller.user_id);
  // The user's status is read afresh as well: once a user is no longer active, the next claim,
  // renewal or push with their agent token is refused, even if their device still holds the lock.
  if (!user || json_str(*user, "status") != "active") return false;
  return access::may_have_account_cookies(core::lower(json_str(*user, "role")), caller.read_only,
                                          *caller.user_id, account_lock_int(row, "owner_user_id"));
}

// The shared sync token fails this check too. A function that means to let it through has to test
// `legacy` first, as account_lock_check_holder_acts does.
void account_lock_check_cookie_access(const LockCaller& caller, const Json& row) {
  if (!account_lock_may_have_cookies(caller, row))
    throw HttpException(403, "this credential may not receive the cookies of this BossAccount");
}

// Whether a client answer about the account may carry its phone number:
// the phone is for those who work the account, its owner and whoever sees
// the owner and may write (a leader of the owner's team, company-wide
// roles, the shared sync token), and the device holding it (`holder`: the
// row's, or the one the answer makes the holder) while its user may have
// the account's cookies.
bool account_lock_sees_phone(const LockCaller& caller, const Json& row,
                             std::optional<int64_t> holder) {
  if (caller.legacy) return true;
  // The first test is needed because two empty optionals compare equal: without it, a token bound
  // to no device would pass as the holder of an account that nobody holds.
  if (caller.device_id && holder == caller.device_id && account_lock_may_have_cookies(caller, row))
    return true;
  const auto owner = account_lock_int(row, "owner_user_id");
  // An account without an owner shows its phone only through the two cases above, since there is
  // no owner whose visibility could be judged.
  if (!owner) return false;
  // A read-only credential works no account but its user's own.
  if (caller.read_only) return owner == caller.user_id;
  return access::ClientSight::for_user(caller.tenant, caller.user_id, caller.device_id)
      .sees_owner(*owner);
}

// The account's phone for this caller, or null.
Json account_lock_phone_for(const LockCaller& caller, const Json& row,
                            std::optional<int64_t> holder) {
  return account_lock_sees_phone(caller, row, holder) ? row.value("phone", Json()) : Json();
}

// Conditional update of one account's lock columns: changes the row only
// while its holder device and lock time are still those read in `seen`.
int account_lock_swap(const std::string& tenant, const Json& seen, const Json& values) {
  // Of two devices that both read a free account, the first update changes one row; the second no
  // longer finds the null holder it read and changes 0. The lock time is compared too, so a
  // renewal by the same holder also counts as a change. The comparison with JSON null has to match
  // a NULL column, or a free account could not be claimed.
  Where where = account_lock_where(tenant, json_int(seen, "id"));
  where.eq("locked_by_device_id", seen.value("locked_by_device_id", Json()));
  where.eq("locked_at", seen.value("locked_at", Json()));
  return storage::update(boss_accounts_table(), values, where);
}

// Null stands both for an empty column and for a user who is no longer found in the tenant, so a
// listing still works when a row refers to a deleted user.
Json account_lock_user_brief(const std::string& tenant, const Json& id) {
  if (!id.is_number_integer()) return nullptr;
  auto user = account_lock_user(tenant, id.get<int64_t>());
  if (!user) return nullptr;
  return {{"name", (*user)["name"]}, {"phone", (*user)["phone"]}, {"role", (*user)["role"]}};
}

Json account_lock_device_brief(const std::string& tenant, const Json& id) {
  if (!id.is_number_integer()) return nullptr;
  auto device = account_lock_device(tenant, id.get<int64_t>());
  if (!device) return nullptr;
  return {{"hostname", (*device)["hostname"]},
          {"label", (*device)["label"]},
          {"status", (*device)["status"]},
          {"last_seen_at", account_lock_iso(*device, "last_seen_at")}};
}

// A live row (neither archived nor expired) of the owner in the tenant.
std::optional<Json> account_lock_live_row(const std::string& tenant, int64_t owner_user_id) {
  return storage::select_one(boss_accounts_table(), Where()
                                                        .eq("tenant_id", tenant)
                                                        .eq("owner_user_id", owner_user_id)
                                                        .not_in("status", {"archived", "expired"}));
}

// Guards lost_locks_buffer(): hold it for the lookup and for as long as a reference to one of the
// lists is in use.
std::mutex lost_locks_mu;
// Notices by device id, oldest first. They live in this process only, so a restart drops those not
// yet fetched. The map is built on first use.
std::map<int64_t, std::deque<Json>>& lost_locks_buffer() {
  static std::map<int64_t, std::deque<Json>> buffer;
  return buffer;
}

// Writes the columns `make_values()` gives only while `device_id` holds the
// account's lock (one conditional update); otherwise a 409 naming the holder.
template <class MakeValues>
void account_lock_update_as_holder(const std::string& tenant, int64_t account_id, int64_t device_id,
                                   const char* code, const char* message,
                                   MakeValues&& make_values) {
  auto refuse = [&](const Json& current) {
    return HttpException(
        409, Json{{"code", code}, {"message", message}, {"current_holder_device_id", current}});
  };
  // This first read gives the 404 for a missing account and refuses most wrong callers before
  // make_values() runs, so cookies are not encrypted for a device that does not hold the lock.
  Json row = account_lock_require(tenant, account_id);
  if (account_lock_int(row, "locked_by_device_id") != device_id)
    throw refuse(row.value("locked_by_device_id", Json()));
  // The holder is tested again inside the update, because the lock can change hands after the read
  // above. The condition and the write are one statement, so a device that lost the lock in
  // between changes nothing.
  int changed =
      storage::update(boss_accounts_table(), make_values(),
                      account_lock_where(tenant, account_id).eq("locked_by_device_id", device_id));
  if (changed == 0) {
    // Read again only to name the device that took over; `row` still shows the caller as holder.
    // If the account was deleted meanwhile, the holder in the answer is null.
    auto now_row = account_lock_find(tenant, account_id);
    throw refuse(now_row ? now_row->value("locked_by_device_id", Json()) : Json());
  }
}

}  // namespace

// ---- Vault ----

Json vault_columns(const Json& cookies) {
  storage::Sealed sealed = storage::encrypt(dump_stored(cookies));
  // The plain-text column is emptied in the same write that stores the encrypted copy. Otherwise
  // the old cookies would stay readable in the row, and read_vault would fall back to them if
  // decryption ever failed. The result is a set of columns for the caller to write; nothing is
  // stored here.
  return {{"cookie_ciphertext", Json::binary(sealed.ciphertext)},
          {"cookie_nonce", Json::binary(sealed.nonce)},
          {"cookie_updated_at", account_lock_now_text()},
          {"cookie_json", ""}};
}

std::optional<Json> read_vault(const Json& row) {
  const Json& cipher = row.value("cookie_ciphertext", Json());
  const Json& nonce = row.value("cookie_nonce", Json());
  // Both parts must be present and non-empty, as neither can be decrypted without the other. A row
  // without them goes straight to the plain-text column, with no warning logged.
  if (cipher.is_binary() && nonce.is_binary() && !cipher.get_binary().empty() &&
      !nonce.get_binary().empty()) {
    storage::Bytes c(cipher.get_binary().begin(), cipher.get_binary().end());
    storage::Bytes n(nonce.get_binary().begin(), nonce.get_binary().end());
    auto text = storage::decrypt(c, n);
    std::string error = "decrypt returned nothing";
    if (text) {
      try {
        return Json::parse(*text);
      } catch (const std::exception& e) {
        error = e.what();
      }
    }
    // Reached when decryption gave nothing or its text was not JSON. This is not final: the
    // plain-text column is tried next. For rows written by vault_columns that column is empty, so
    // the result is nothing and a claim answers that the cookies are missing or damaged.
    account_lock_log()->warn("[boss-account #{}] decrypt 失败: {}", json_int(row, "id"), error);
  }
  const std::string legacy = json_str(row, "cookie_json");
  if (!legacy.empty()) {
    // Text that cannot be parsed comes back as null, and so does a stored "null"; both count as
    // having no cookies.
    Json parsed = parse_json_or(legacy, Json());
    if (!parsed.is_null()) return parsed;
  }
  return std::nullopt;
}

// Needs a complete account row, because operator[] on a const object does not supply missing keys.
// `is_active` may arrive as a boolean or as an integer and leaves as a boolean. The phone is
// copied as stored, so an answer to a client must replace it, as lock_state does. The TTL shown is
// the effective one, which can differ from the raw column.
Json account_record(const Json& row) {
  const core::Timestamp now = core::now_utc();
  return {{"id", row["id"]},
          {"tenant_id", row["tenant_id"]},
          {"owner_user_id", row["owner_user_id"]},
          {"phone", row["phone"]},
          {"label", row["label"]},
          {"status", row["status"]},
          {"is_active", row.value("is_active", Json(false)).is_boolean()
                            ? row["is_active"].get<bool>()
                            : json_int(row, "is_active") != 0},
          {"home_device_id", row["home_device_id"]},
          {"locked_by_device_id", row["locked_by_device_id"]},
          {"locked_by_user_id", row["locked_by_user_id"]},
          {"locked_at", account_lock_iso(row, "locked_at")},
          {"lock_ttl_seconds", repo::effective_lock_ttl(row.value("lock_ttl_seconds", Json()))},
          {"last_login_at", account_lock_iso(row, "last_login_at")},
          {"last_used_at", account_lock_iso(row, "last_used_at")},
          {"cookie_updated_at", account_lock_iso(row, "cookie_updated_at")},
          {"last_health_check_at", account_lock_iso(row, "last_health_check_at")},
          {"created_at", account_lock_iso(row, "created_at")},
          {"is_locked", repo::is_lock_active(row, now)}};
}

bool is_account_leader(const std::string& role) { return access::leads_site_accounts(role); }

LockCaller lock_caller_from_identity(const Json& identity) {
  LockCaller caller;
  caller.tenant = json_str(identity, "company_id");
  if (caller.tenant.empty()) caller.tenant = "default";
  caller.user_id = account_lock_int(identity, "user_id");
  caller.device_id = account_lock_int(identity, "device_id");
  // An identity that is not an agent token stands for the shared sync token. The functions here
  // treat it apart: it may name any device of its tenant and see phones, but it is refused
  // cookies, and with them claims and refreshes.
  caller.legacy = json_str(identity, "auth_type") != "agent_token";
  // Worked out once per request from the user's present rights. For the shared sync token the
  // field keeps its default.
  if (!caller.legacy)
    caller.read_only =
        access::ClientSight::for_user(caller.tenant, caller.user_id, std::nullopt).read_only();
  return caller;
}

// ---- Client routes ----

Json claim_account(const LockCaller& caller, int64_t account_id, int64_t device_id,
                   std::optional<int64_t> user_id, bool force) {
  // The checks that do not depend on the account come before the loop and run once. Those that
  // read the row are inside it, since every new attempt has to judge a fresh row.
  if (caller.read_only) throw HttpException(403, access::kReadOnlyCredentialText);
  account_lock_check_device(caller, device_id);
  if (user_id && !account_lock_user(caller.tenant, user_id))
    throw HttpException(403, "user_id is not a user of this company");
  // Two users are recorded. When the token of user 5 names user 7, `locked_by_user_id` becomes 7
  // while `last_holder_user_id` becomes 5, the user whose credential made the claim.
  std::optional<int64_t> holder_user = user_id ? user_id : caller.user_id;
  if (force && !account_lock_caller_leads(caller)) throw HttpException(403, kForceClaimRefusedText);

  for (int attempt = 0;; ++attempt) {
    Json row = account_lock_require(caller.tenant, account_id);
    // Comes before the lock is judged, so a caller without a right to the cookies is not told who
    // holds the account.
    account_lock_check_cookie_access(caller, row);
    const core::Timestamp now = core::now_utc();
    auto holder = account_lock_int(row, "locked_by_device_id");
    // Only another device's running lock stands in the way. If device 3 holds it, device 3 may
    // claim again and thereby renew, device 4 gets the 409 unless it forces, and once the lock has
    // lapsed device 4 may take it without force. The message reads `*holder`, so an active lock
    // must imply a holder.
    if (repo::is_lock_active(row, now) && holder != device_id && !force) {
      throw HttpException(409,
                          Json{{"code", "boss_account_locked"},
                               {"message", "BossAccount " + std::to_string(account_id) +
                                               " 被 device=" + std::to_string(*holder) + " 占用"},
                               {"locked_by_device_id", row["locked_by_device_id"]},
                               {"locked_by_user_id", row["locked_by_user_id"]},
                               {"locked_at", account_lock_iso(row, "locked_at")},
                               {"lock_ttl_seconds", row.value("lock_ttl_seconds", Json())}});
    }
    // `force` skips the lock test only. An archived or expired account is refused to a leader as
    // well.
    const std::string status = json_str(row, "status");
    if (status == "archived")
      throw HttpException(409, "BossAccount #" + std::to_string(account_id) + " 已归档");
    if (status == "expired")
      throw HttpException(409, "BossAccount #" + std::to_string(account_id) +
                                   " cookie 已过期，请到 /console 重新扫码");
    // The cookies are decrypted before the lock is written. The other way round, an account with
    // damaged cookies would end up locked by a device that cannot use it, and others would have to
    // wait for the lock to lapse.
    auto cookies = read_vault(row);
    if (!cookies) {
      account_lock_log()->warn("[boss-account #{}] claim refused: no usable cookies", account_id);
      throw HttpException(
          409, Json{{"code", "boss_account_cookies_corrupted"},
                    {"message", "BossAccount #" + std::to_string(account_id) +
                                    " 服务端 cookie 缺失或损坏，请到本机 /console 重新扫码"},
                    {"phone", account_lock_phone_for(caller, row,
                                                     account_lock_int(row, "locked_by_device_id"))}});
    }
    const std::string stamp = core::to_stored_text(now);
    // The `last_holder_*` columns are written with the lock but not cleared by release_account, so
    // they still tell who had the account last when it is free.
    int changed = account_lock_swap(caller.tenant, row,
                                    {{"locked_by_device_id", device_id},
                                     {"last_holder_device_id", device_id},
                                     {"last_holder_user_id", account_lock_opt(caller.user_id)},
                                     {"locked_by_user_id", account_lock_opt(holder_user)},
                                     {"locked_at", stamp},
                                     {"last_used_at", stamp}});
    // Attempts 0 to 7 start over with a fresh row; the ninth failure in a row, at attempt 8, gives
    // up with a 409. The bound keeps a request from looping without end on an account that many
    // devices want.
    if (changed == 0) {
      // Another claim or renewal changed the lock since it was read: judge
      // the lock again as it stands now.
      if (attempt < 8) continue;
      throw HttpException(409, Json{{"code", "boss_account_locked"},
                                    {"message", "BossAccount " + std::to_string(account_id) +
                                                    " 被其他 device 占用"}});
    }
    account_lock_log()->info("[boss-account #{}] CLAIM device={} user={} force={}", account_id,
                             device_id, holder_user ? std::to_string(*holder_user) : "None", force);
    // The answer uses the row read before the swap, which changed only lock and usage columns, so
    // phone, owner and cookie time did not need a second read.
    return {{"ok", true},
            {"boss_account_id", account_id},
            {"phone", row["phone"]},
            {"owner_user_id", row["owner_user_id"]},
            {"cookies", *cookies},
            {"cookie_updated_at", account_lock_iso(row, "cookie_updated_at")},
            {"lock_ttl_seconds", repo::effective_lock_ttl(row.value("lock_ttl_seconds", Json()))}};
  }
}

// A lock's renewal and its cookie push act only while the caller's user may
// have the account's cookies now, whoever took the lock: a user lowered
// after the claim, or another user's credential naming the holding device,
// writes nothing. A lapsed lock is renewed only for a caller that could
// claim the account now. The shared sync token renews and pushes for a
// device's held lock, as before.
void account_lock_check_holder_acts(const LockCaller& caller, int64_t account_id,
                                    int64_t device_id, const char* code) {
  auto row = account_lock_find(caller.tenant, account_id);
  if (!row) return;  // the conditional write answers a missing account
  // The shared sync token skips this block because the cookie check would refuse it. For other
  // callers the right is checked even when the device holds a running lock.
  if (!caller.legacy) {
    if (caller.read_only) throw HttpException(403, access::kReadOnlyCredentialText);
    account_lock_check_cookie_access(caller, *row);
  }
  // Another device's lock, or none: the conditional write answers it.
  if (account_lock_int(*row, "locked_by_device_id") != device_id) return;
  if (repo::is_lock_active(*row, core::now_utc())) return;
  // Reached only when the device's own lock has lapsed and nobody else has taken it. An agent
  // token on an account with status "ok" passes, and the caller's write goes ahead; the shared
  // sync token, or an archived or expired account, gets a 409. The code in it is the caller's:
  // "lock_lost" for a heartbeat, "not_lock_holder" for a push.
  const std::string status = json_str(*row, "status");
  if (caller.legacy || status == "archived" || status == "expired")
    throw HttpException(409, Json{{"code", code},
                                  {"message", "锁已过期，请重新 claim"},
                                  {"current_holder_device_id", row->value("locked_by_device_id", Json())}});
}

Json heartbeat_account(const LockCaller& caller, int64_t account_id, int64_t device_id) {
  account_lock_check_device(caller, device_id);
  // Judges the caller's rights and a lapsed lock, while the update below judges who holds the
  // lock. The update alone would accept any caller that names the holding device.
  account_lock_check_holder_acts(caller, account_id, device_id, "lock_lost");
  // Declared outside the lambda so that the answer reports exactly the time that was written. It
  // is filled only once the holder check has passed.
  std::string stamp;
  account_lock_update_as_holder(caller.tenant, account_id, device_id, "lock_lost",
                                "锁已被其他 device 接管", [&] {
                                  // A renewal is nothing but a new lock time; holder and user stay
                                  // as the claim set them. A claim that read the older time then
                                  // fails its swap and judges the lock again.
                                  stamp = account_lock_now_text();
                                  return Json{{"locked_at", stamp}};
                                });
  return {{"ok", true}, {"renewed_at", storage::iso_from_stored(stamp)}};
}

Json release_account(const LockCaller& caller, int64_t account_id, int64_t device_id) {
  // Only the device is checked, not the right to the cookies, so a user who lost that right after
  // the claim can still give the account back.
  account_lock_check_device(caller, device_id);
  auto row = account_lock_find(caller.tenant, account_id);
  // A missing account counts as released, so a client that cleans up late does not have to handle
  // an error.
  if (!row) return {{"ok", true}, {"skipped", "not_found"}};
  // The holder is part of the condition: if device 3 releases after device 4 has taken over, no
  // row changes and device 4 keeps its lock. Device 3 still gets "ok", so releasing twice does no
  // harm.
  int changed = storage::update(
      boss_accounts_table(),
      {{"locked_by_device_id", nullptr},
       {"locked_by_user_id", nullptr},
       {"locked_at", nullptr},
       {"last_used_at", account_lock_now_text()}},
      account_lock_where(caller.tenant, account_id).eq("locked_by_device_id", device_id));
  if (changed > 0)
    account_lock_log()->info("[boss-account #{}] RELEASE device={}", account_id, device_id);
  return {{"ok", true}};
}

Json push_account_cookies(const LockCaller& caller, int64_t account_id, int64_t device_id,
                          const Json& cookies) {
  // An empty list is refused because storing it would replace working cookies with none.
  if (!cookies.is_array() || cookies.empty()) throw HttpException(400, "cookies 必须是非空 list");
  if (caller.read_only) throw HttpException(403, access::kReadOnlyCredentialText);
  account_lock_check_device(caller, device_id);
  account_lock_check_holder_acts(caller, account_id, device_id, "not_lock_holder");
  Json values;
  account_lock_update_as_holder(caller.tenant, account_id, device_id, "not_lock_holder",
                                "仅锁持有者可 push cookies", [&] {
                                  values = vault_columns(cookies);
                                  // Copies the stamp that vault_columns made, so both columns
                                  // carry the same time. The lock time is not among the values: a
                                  // push does not prolong the lock, and the device still has to
                                  // send heartbeats.
                                  values["last_health_check_at"] = values["cookie_updated_at"];
                                  return values;
                                });
  account_lock_log()->info("[boss-account #{}] PUSH cookies count={} device={}", account_id,
                           cookies.size(), device_id);
  return {{"ok", true},
          {"cookie_updated_at", storage::iso_from_stored(values["cookie_updated_at"])}};
}

Json users_for_picker(const LockCaller& caller) {
  // Looked up once for the whole list. Whoever is not a leader still gets the names to choose
  // from, but with null in place of each phone.
  const bool leader = account_lock_caller_leads(caller);
  storage::SelectOptions opts;
  opts.order_by = "id";
  Json items = Json::array();
  for (const Json& user :
       storage::select(storage::users_table(), Where().eq("company_id", caller.tenant), opts)) {
    const std::string role = json_str(user, "role");
    // Filtered here and not in the query: inactive users are left out, then every role other than
    // "hr" and the leading ones.
    if (json_str(user, "status") != "active") continue;
    if (role != "hr" && !is_account_leader(role)) continue;
    items.push_back({{"id", user["id"]},
                     {"name", user["name"]},
                     {"phone", leader ? user["phone"] : Json()},
                     {"role", user["role"]},
                     {"status", user["status"]}});
  }
  return {{"items", items}};
}

Json my_accounts(const LockCaller& caller) {
  // Without a user "mine" has no meaning, and the owner filter below dereferences this id.
  if (!caller.user_id) throw HttpException(400, "agent token 未绑定 user_id，无法判断 mine");
  auto user = account_lock_user(caller.tenant, caller.user_id);
  const std::string role = user ? json_str(*user, "role") : "";
  // These roles get the accounts of the whole tenant, the others only their own. `owner_user_id`
  // at the top of the answer is the caller in both cases, so in the wide view it need not match
  // the items.
  const bool admin_view = role == "super_admin" || role == "company_admin" || role == "hr_leader";
  // Expired accounts stay in the list, so their owners can see which ones need a new login;
  // archived ones are left out.
  Where where = Where().eq("tenant_id", caller.tenant).ne("status", "archived");
  if (!admin_view) where.eq("owner_user_id", *caller.user_id);
  storage::SelectOptions opts;
  opts.order_by = "id";
  const core::Timestamp now = core::now_utc();
  Json items = Json::array();
  // Seeing an account does not imply seeing its phone, which is decided row by row against the
  // current holder and may be null. One `now` serves all rows, so their lock states refer to the
  // same moment.
  for (const Json& row : storage::select(boss_accounts_table(), where, opts)) {
    items.push_back({{"server_account_id", row["id"]},
                     {"phone", account_lock_phone_for(
                                   caller, row, account_lock_int(row, "locked_by_device_id"))},
                     {"label", row["label"]},
                     {"status", row["status"]},
                     {"owner_user_id", row["owner_user_id"]},
                     {"cookie_updated_at", account_lock_iso(row, "cookie_updated_at")},
                     {"last_used_at", account_lock_iso(row, "last_used_at")},
                     {"is_locked", repo::is_lock_active(row, now)},
                     {"locked_by_device_id", row["locked_by_device_id"]}});
  }
  return {{"ok", true},
          {"owner_user_id", *caller.user_id},
          {"is_admin_view", admin_view},
          {"items", items}};
}

Json refresh_account_cookies(const LockCaller& caller, int64_t account_id, const Json& cookies,
                             const std::string& phone_in) {
  if (!cookies.is_array() || cookies.empty()) throw HttpException(400, "cookies 必须非空 list");
  if (caller.read_only) throw HttpException(403, access::kReadOnlyCredentialText);
  const std::string phone(core::trim(phone_in));
  // Unlike a push, a refresh asks for no lock and names no device; the right to the account's
  // cookies is enough. That lets an owner log in again on an account whose cookies have expired,
  // which could not be claimed.
  Json row = account_lock_require(caller.tenant, account_id);
  account_lock_check_cookie_access(caller, row);
  Json values = vault_columns(cookies);
  const std::string account_phone = json_str(row, "phone");
  // Guards against storing the cookies of one account under another. The phones are compared only
  // when both are known; if either is empty, the refresh goes on and the stored phone stays as it
  // is.
  if (!phone.empty() && !account_phone.empty() && phone != account_phone) {
    // A stored phone that starts with this prefix is a placeholder, so the real number replaces
    // it. With "待识别_7" stored, any given phone is adopted; with a real number stored, a different
    // one is a 409 and nothing is written.
    if (account_phone.rfind("待识别_", 0) != 0) {
      throw HttpException(409, Json{{"code", "phone_mismatch"},
                                    {"message", "传入 phone=" + phone + " 跟 BossAccount #" +
                                                    std::to_string(account_id) + " (phone=" +
                                                    account_phone + ") 不匹配，拒绝刷新"},
                                    {"existing_phone", account_phone}});
    }
    values["phone"] = phone;
    account_lock_log()->info("[boss-account #{}] REFRESH adopts phone {} (was a placeholder)",
                             account_id, phone);
  }
  const std::string stamp = account_lock_now_text();
  const std::string status = json_str(row, "status");
  // Only an account that was not "ok" counts as newly logged in and gets the login and usage
  // times. For one that was already "ok", the cookies and the health check time change, and
  // perhaps the phone.
  if (status != "ok") {
    values["status"] = "ok";
    values["last_login_at"] = stamp;
    values["last_used_at"] = stamp;
  }
  values["last_health_check_at"] = stamp;
  try {
    storage::db().transaction([&](storage::Connection& c) {
      // Reviving this account would give the owner two live ones, so the other "ok" account is
      // archived first; in the reverse order the unique index would refuse the second live row.
      // Example: with #4 "ok" and #9 expired, refreshing #9 archives #4 and makes #9 "ok". The
      // transaction ties both steps together, so a failed revival does not leave the owner with #4
      // archived.
      if (status != "ok") {
        storage::update(c, boss_accounts_table(), {{"status", "archived"}},
                        Where()
                            .eq("tenant_id", caller.tenant)
                            .eq("owner_user_id", row["owner_user_id"])
                            .eq("status", "ok")
                            .ne("id", account_id));
      }
      storage::update(c, boss_accounts_table(), values,
                      account_lock_where(caller.tenant, account_id));
    });
  } catch (const storage::DbError& e) {
    // Only a broken constraint becomes a 409. It can still happen after the archiving step, which
    // covers rows with status "ok" only: another live row of the owner with a different status
    // stays and trips the index.
    if (!e.is_constraint()) throw;
    throw HttpException(409, Json{{"code", "owner_already_has_account"},
                                  {"message",
                                   "the owner already has another live BossAccount; "
                                   "archive it before refreshing this one"}});
  }
  account_lock_log()->info("[boss-account #{}] REFRESH cookies count={} device={}", account_id,
                           cookies.size(),
                           caller.device_id ? std::to_string(*caller.device_id) : "None");
  // Read again after the commit, so the answer shows the status and phone as stored and judges the
  // phone by the present holder.
  Json fresh = account_lock_require(caller.tenant, account_id);
  return {{"ok", true},
          {"server_account_id", account_id},
          {"phone", account_lock_phone_for(caller, fresh,
                                           account_lock_int(fresh, "locked_by_device_id"))},
          {"status", fresh["status"]},
          {"cookie_updated_at", account_lock_iso(fresh, "cookie_updated_at")}};
}

namespace {

// Inserts a new account row for the owner. An owner holds at most one live
// account: a live row found first, or one that makes the insert trip the
// unique index, is refused with `refuse_taken(existing)`.
template <typename Refuse>
int64_t account_lock_insert_for_owner(const std::string& tenant, int64_t owner_id, Json values,
                                      const Json& cookies, const Refuse& refuse_taken) {
  if (auto existing = account_lock_live_row(tenant, owner_id)) throw refuse_taken(*existing);
  // Cookies are optional. Without them the row has no encrypted copy, and claims are refused until
  // a refresh supplies some.
  if (cookies.is_array() && !cookies.empty()) values.update(vault_columns(cookies));
  try {
    return storage::insert(boss_accounts_table(), values);
  } catch (const storage::DbError& e) {
    if (!e.is_constraint()) throw;
    // The search above can miss a row that another request inserts a moment later; then the index
    // refuses this insert, and a second look finds the row to name in the answer. If there is
    // still none, some other constraint failed, and the original error goes on to the caller.
    if (auto existing = account_lock_live_row(tenant, owner_id)) throw refuse_taken(*existing);
    throw;
  }
}

}  // namespace

Json upload_account(const LockCaller& caller, const Json& body) {
  if (caller.read_only) throw HttpException(403, access::kReadOnlyCredentialText);
  const Json& owner_value = body.value("owner_user_id", Json());
  // Zero is refused along with missing and non-integer values, so it cannot pass for a user id.
  if (!owner_value.is_number_integer() || owner_value.get<int64_t>() == 0)
    throw HttpException(400, "owner_user_id 必填");
  const int64_t owner_id = owner_value.get<int64_t>();
  const std::string phone(core::trim(json_str(body, "phone")));
  if (phone.empty()) throw HttpException(400, "phone 必填");
  // Uploading for oneself needs no special role. The comparison also fails for a caller without a
  // user id, who then has to be a leader and, having no user, is not one.
  if (caller.user_id != owner_id && !account_lock_caller_leads(caller))
    throw HttpException(403, "only a leader may upload a BossAccount for another user");
  auto owner = account_lock_user(caller.tenant, owner_id);
  if (!owner) {
    throw HttpException(
        400, Json{{"code", "owner_not_found"},
                  {"message", "server 端 user_id=" + std::to_string(owner_id) +
                                  " 不在当前公司 (tenant_id=" + caller.tenant + ")"},
                  {"hint",
                   "扫码 UI 上「归属 HR」下拉框选错了，或者本机 owner_user_id 没对齐到 server"}});
  }
  // Built only when the owner turns out to have a live account. It captures `owner` by reference
  // and so must not outlive this call. A user without a name is shown by phone.
  auto refuse_taken = [&](const Json& existing) {
    std::string name = json_str(*owner, "name");
    if (name.empty()) name = json_str(*owner, "phone");
    return HttpException(
        409,
        Json{{"code", "owner_already_has_account"},
             {"message", "HR " + name + " (user_id=" + std::to_string(owner_id) +
                             ") 已有 BossAccount #" + std::to_string(json_int(existing, "id")) +
                             " (phone=" + json_str(existing, "phone") +
                             ")。若想换号请先把老账号归档（PATCH status=archived）或转交给别人。"},
             {"existing_account_id", existing["id"]}});
  };
  // An uploaded account starts active, while create_account starts it inactive. The values are
  // passed without cookies; the helper adds the encrypted columns if the body brought any.
  const int64_t id = account_lock_insert_for_owner(caller.tenant, owner_id,
                                                   {{"tenant_id", caller.tenant},
                                                    {"owner_user_id", owner_id},
                                                    {"phone", phone},
                                                    {"label", body.value("label", Json())},
                                                    {"status", body.value("status", Json("ok"))},
                                                    {"is_active", true},
                                                    {"cookie_json", ""}},
                                                   body.value("cookies", Json()), refuse_taken);
  account_lock_log()->info("[boss-account] UPLOAD from local id={} owner={} phone={} device={}", id,
                           owner_id, phone,
                           caller.device_id ? std::to_string(*caller.device_id) : "None");
  return {{"ok", true},
          {"server_account_id", id},
          {"id", id},
          {"phone", phone},
          {"owner_user_id", owner_id}};
}

Json take_lost_locks(const LockCaller& caller, int64_t device_id) {
  // A bound token fetches notices for its own device only. An unbound one may ask for a device of
  // its tenant that is not another user's. Anybody else gets an empty list and not an error, and
  // the notices stay queued for the right device.
  bool speaks_for = caller.device_id ? *caller.device_id == device_id
                                     : account_lock_device(caller.tenant, device_id).has_value() &&
                                           !account_lock_device_of_another(caller, device_id);
  Json items = Json::array();
  if (speaks_for) {
    std::lock_guard g(lost_locks_mu);
    auto it = lost_locks_buffer().find(device_id);
    if (it != lost_locks_buffer().end()) {
      for (auto& notice : it->second) items.push_back(std::move(notice));
      // Each notice is handed out once: the list is removed under the same lock that read it, so
      // two requests at once cannot both get it. A notice whose answer is lost on the way is not
      // repeated.
      lost_locks_buffer().erase(it);
    }
  }
  // Taken before `items` is moved into the answer, where its size could no longer be relied on.
  const size_t count = items.size();
  return {{"items", std::move(items)}, {"count", count}};
}

Json lock_state(const LockCaller& caller, int64_t account_id) {
  const Json row = account_lock_require(caller.tenant, account_id);
  Json record = account_record(row);
  // account_record copies the phone unfiltered; this replaces it with what the caller may see,
  // which can be null. The rest of the record is the same for every caller of the tenant.
  record["phone"] = account_lock_phone_for(caller, row, account_lock_int(row, "locked_by_device_id"));
  return record;
}

// ---- Administration ----

Json list_accounts(const AccountViewer& viewer) {
  Where where = Where().eq("tenant_id", viewer.tenant);
  if (!is_account_leader(viewer.role)) {
    // Without a user there is no owner to filter by, and going on without the filter would list
    // the whole tenant, so the answer is empty.
    if (!viewer.user_id) return {{"items", Json::array()}};
    where.eq("owner_user_id", *viewer.user_id);
  }
  storage::SelectOptions opts;
  opts.order_by = "id";
  Json items = Json::array();
  for (const Json& row : storage::select(boss_accounts_table(), where, opts)) {
    Json record = account_record(row);
    // The four lookups run for each account, so the number of queries grows with the list. An
    // empty column costs none and gives null.
    record["owner"] = account_lock_user_brief(viewer.tenant, row["owner_user_id"]);
    record["locker_user"] = account_lock_user_brief(viewer.tenant, row["locked_by_user_id"]);
    record["locker_device"] = account_lock_device_brief(viewer.tenant, row["locked_by_device_id"]);
    record["home_device"] = account_lock_device_brief(viewer.tenant, row["home_device_id"]);
    items.push_back(std::move(record));
  }
  return {{"items", items}};
}

Json create_account(const AccountViewer& viewer, const Json& body) {
  const int64_t owner_id = json_int(body, "owner_user_id");
  // Whoever is not a leader may create an account only for themselves. A viewer without a user id
  // compares unequal to any owner and is refused.
  if (!is_account_leader(viewer.role) && viewer.user_id != owner_id)
    throw HttpException(403, "普通 HR 只能创建归属自己的 BossAccount");
  if (!account_lock_user(viewer.tenant, owner_id))
    throw HttpException(400, "user_id=" + std::to_string(owner_id) + " 不在当前公司");
  auto refuse_taken = [&](const Json& existing) {
    return HttpException(
        409, Json{{"code", "owner_already_has_account"},
                  {"message", "user_id=" + std::to_string(owner_id) + " 已有 BossAccount #" +
                                  std::to_string(json_int(existing, "id")) + " (phone=" +
                                  json_str(existing, "phone") + ")；改 owner 用 PUT /{id}/owner"},
                  {"existing_account_id", existing["id"]}});
  };
  // Goes through the same helper as an upload, so the limit of one live account per owner holds on
  // both paths. The account starts inactive.
  const int64_t id = account_lock_insert_for_owner(viewer.tenant, owner_id,
                                                   {{"tenant_id", viewer.tenant},
                                                    {"owner_user_id", owner_id},
                                                    {"phone", body["phone"]},
                                                    {"label", body.value("label", Json())},
                                                    {"status", body.value("status", Json("ok"))},
                                                    {"is_active", false},
                                                    {"cookie_json", ""}},
                                                   body.value("cookies", Json()), refuse_taken);
  account_lock_log()->info("[boss-account] CREATE id={} owner={} phone={} by={}", id, owner_id,
                           json_str(body, "phone"),
                           viewer.user_id ? std::to_string(*viewer.user_id) : "None");
  // Read back from the table, so the record also contains the columns that were not given in the
  // insert.
  return account_record(account_lock_require(viewer.tenant, id));
}

Json set_account_owner(const AccountViewer& viewer, int64_t account_id, int64_t owner_user_id) {
  if (owner_user_id == 0) throw HttpException(400, "owner_user_id 必填");
  // Read before the update because the old owner is needed for the log line and the answer; it
  // also gives the 404 for a missing account.
  Json row = account_lock_require(viewer.tenant, account_id);
  if (!account_lock_user(viewer.tenant, owner_user_id))
    throw HttpException(400, "user_id=" + std::to_string(owner_user_id) + " 不在当前公司");
  try {
    // There is no search for an existing account first: the unique index decides, and its refusal
    // becomes the 409 below. The lock columns stay as they are, so a device may go on holding the
    // account, but its next renewal with an agent token is judged against the new owner.
    storage::update(boss_accounts_table(), {{"owner_user_id", owner_user_id}},
                    account_lock_where(viewer.tenant, account_id));
  } catch (const storage::DbError& e) {
    if (!e.is_constraint()) throw;
    throw HttpException(409, Json{{"code", "owner_already_has_account"},
                                  {"message", "user_id=" + std::to_string(owner_user_id) +
                                                  " 已有未归档的 BossAccount，请先归档再转交"}});
  }
  account_lock_log()->info("[boss-account #{}] OWNER {} -> {} by={}", account_id,
                           json_int(row, "owner_user_id"), owner_user_id,
                           viewer.user_id ? std::to_string(*viewer.user_id) : "None");
  return {{"ok", true}, {"old_owner", row["owner_user_id"]}, {"new_owner", owner_user_id}};
}

Json force_claim(const AccountViewer& viewer, int64_t account_id,
                 std::optional<int64_t> device_id) {
  if (!is_account_leader(viewer.role)) throw HttpException(403, kForceClaimRefusedText);
  account_lock_require(viewer.tenant, account_id);
  int64_t new_device = 0;
  // Zero means the same as no device: one of the viewer's own is chosen. A named device only has
  // to belong to the tenant, so a leader can hand the account to somebody else's machine.
  if (device_id && *device_id != 0) {
    if (!account_lock_device(viewer.tenant, device_id))
      throw HttpException(400, "device_id 在当前企业下不存在");
    new_device = *device_id;
  } else {
    if (!viewer.user_id) throw HttpException(400, "无法从 JWT 解析 viewer.user_id");
    // Only active devices whose primary user is the viewer come into question, so the choice does
    // not land on a colleague's machine.
    auto devices =
        storage::select(storage::devices_table(), Where()
                                                      .eq("tenant_id", viewer.tenant)
                                                      .eq("primary_user_id", *viewer.user_id)
                                                      .eq("status", "active"));
    if (devices.empty()) {
      throw HttpException(
          400, Json{{"code", "no_device_for_viewer"},
                    {"message", "你（user_id=" + std::to_string(*viewer.user_id) +
                                    "）没有注册的 Device。先到本机 webapp 启动一次（自动 "
                                    "device-register），或显式 POST 时带 device_id"}});
    }
    // The most recently seen first; never-seen devices last.
    auto seen = [](const Json& d) {
      auto at = d.value("last_seen_at", Json());
      return at.is_string() ? at.get<std::string>() : std::string();
    };
    // Stored times compare as text, and an empty one is smaller than any other. Of device 4 seen
    // on the 1st, device 6 not seen yet and device 8 seen on the 2nd, device 8 comes first and is
    // taken.
    std::stable_sort(devices.begin(), devices.end(),
                     [&](const Json& a, const Json& b) { return seen(a) > seen(b); });
    new_device = json_int(devices.front(), "id");
  }

  Json previous;
  const core::Timestamp now = core::now_utc();
  const std::string stamp = core::to_stored_text(now);
  // The read and the write share one transaction, so `previous` is the lock this update replaces.
  // With a row read earlier, the notice below could go to a device that had already given the
  // account up. Unlike claim_account, there is no test of lock, status or cookies and no retry:
  // the new holder is written whatever the row says.
  storage::db().transaction([&](storage::Connection& c) {
    auto row = storage::select_one(c, boss_accounts_table(),
                                   account_lock_where(viewer.tenant, account_id));
    if (!row) throw HttpException(404, kAccountMissingText);
    previous = *row;
    storage::update(c, boss_accounts_table(),
                    {{"locked_by_device_id", new_device},
                     {"last_holder_device_id", new_device},
                     {"last_holder_user_id", account_lock_opt(viewer.user_id)},
                     {"locked_by_user_id", account_lock_opt(viewer.user_id)},
                     {"locked_at", stamp}},
                    account_lock_where(viewer.tenant, account_id));
  });
  auto prev_device = account_lock_int(previous, "locked_by_device_id");
  const Json prev_user = previous.value("locked_by_user_id", Json());
  account_lock_log()->info("[force-claim] FORCE-CLAIM #{} leader={} device={} prev_device={}",
                           account_id, viewer.user_id ? std::to_string(*viewer.user_id) : "None",
                           new_device, prev_device ? std::to_string(*prev_device) : "None");
  // The lock has already changed hands at this point, so a failure of the event bus is only
  // logged; an error here would tell the leader that the takeover failed.
  try {
    events::publish(
        viewer.tenant,
        events::make_event("boss_account_taken", {{"boss_account_id", account_id},
                                                  {"prev_device_id", account_lock_opt(prev_device)},
                                                  {"prev_user_id", prev_user},
                                                  {"new_device_id", new_device},
                                                  {"new_user_id", account_lock_opt(viewer.user_id)},
                                                  {"by_role", viewer.role}}));
  } catch (const std::exception& e) {
    account_lock_log()->warn("[force-claim] event_bus 推送失败：{}", e.what());
  }
  // No notice when the account was free or already with the chosen device. A holder whose lock had
  // lapsed gets one too, because a lapsed lock keeps its device in the row until it is released or
  // taken.
  if (prev_device && *prev_device != new_device) {
    size_t length =
        queue_lost_lock(*prev_device, {{"boss_account_id", account_id},
                                       {"taken_at", core::to_event_ts(now)},
                                       {"taken_by_user_id", account_lock_opt(viewer.user_id)},
                                       {"taken_by_device_id", new_device},
                                       {"by_role", viewer.role}});
    account_lock_log()->info("[force-claim] lost-lock notice queued for device={} (queue={})",
                             *prev_device, length);
  }
  return {
      {"ok", true}, {"prev_device_id", account_lock_opt(prev_device)}, {"prev_user_id", prev_user}};
}

// ---- Lost-lock notices ----

size_t queue_lost_lock(int64_t device_id, Json notice) {
  std::lock_guard g(lost_locks_mu);
  // operator[] creates the list on a device's first notice. The device id is not checked here; the
  // caller passes one read from an account row.
  auto& list = lost_locks_buffer()[device_id];
  list.push_back(std::move(notice));
  while (list.size() > kLostLocksMaxPerDevice) list.pop_front();
  // Taken after the trimming above, so it does not exceed the cap. When a full list gets one more
  // notice, the oldest goes and the size stays the same: a device that stops fetching loses its
  // oldest notices and does not fill the memory.
  return list.size();
}

void reset_lost_locks_for_tests() {
  // Clears the notices of all devices, as the buffer is shared by the whole process and would
  // otherwise carry over from one test to the next.
  std::lock_guard g(lost_locks_mu);
  lost_locks_buffer().clear();
}

}  // namespace korvana::domains::hr::services
