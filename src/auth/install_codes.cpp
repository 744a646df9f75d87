/*
 * Manages the agent tokens a user holds and the one-time codes that create new ones. A code is a
 * database row that moves from unused to consumed: creating inserts it, peeking only reads it, and
 * consuming marks it and inserts the agent token in one transaction. Revoking and consuming both
 * use an update that matches only while the time column is still null, so of several concurrent
 * calls just one makes the change and writes the audit entries. Refusals leave as InstallRefusal
 * with the HTTP status to send.
 */
#include "src/auth/install_codes.hpp"

#include "src/auth/agent_tokens.hpp"
#include "src/auth/bearer_identity.hpp"
#include "src/auth/client_credentials.hpp"
#include "src/auth/security.hpp"
#include "src/core/clock.hpp"
#include "src/core/clean_name.hpp"
#include "src/core/text.hpp"
#include "src/storage/audit.hpp"
#include "src/storage/db.hpp"
#include "src/storage/platform_tables.hpp"
#include "src/storage/table.hpp"

namespace korvana::auth {
namespace {

Json install_codes_iso(const Json& stored) { return storage::iso_from_stored(stored); }

// ISO text of a stored UTC time followed by "Z".
Json install_codes_iso_z(const Json& stored) {
  Json iso = storage::iso_from_stored(stored);
  // A value that yields no ISO string, such as that of a token or code without the time, is passed
  // on unchanged instead of getting a "Z".
  return iso.is_string() ? Json(iso.get<std::string>() + "Z") : iso;
}

bool install_codes_expired(const Json& row) {
  auto expires = core::parse_timestamp(json_str(row, "expires_at"));
  // An expiry that is missing or cannot be parsed counts as expired. The comparison is strict, so
  // a code is still good at the exact instant of its expiry.
  return !expires || core::now_utc() > *expires;
}

// A code made at or before its user id's last retirement was made by a
// deleted user, whoever holds the id now: it names nobody.
bool install_codes_outlived_user(const Json& row) {
  const std::optional<int64_t> issued_at = stored_epoch_seconds(row.value("created_at", Json()));
  return !issued_after_retirement(issued_at, user_id_retired_at(json_int(row, "user_id"), issued_at));
}

void install_codes_audit(int64_t actor, const char* action, const std::string& role,
                         const std::string& company, int64_t target_user, Json detail,
                         const std::string& ip) {
  storage::AuditEntry e(actor, action);
  e.actor_role = role;
  e.target_company_id = company;
  e.target_user_id = target_user;
  e.detail = std::move(detail);
  // The entry gets the text "unknown" in place of an empty address.
  e.ip = ip.empty() ? "unknown" : ip;
  storage::write_audit(e);
}

}  // namespace

std::string new_install_code() { return base64url_encode(random_bytes(kInstallCodeBytes)); }

Json list_own_devices(const DeviceOwner& owner) {
  storage::SelectOptions opts;
  opts.order_by = "id DESC";
  auto rows = storage::select(
      storage::agent_tokens_table(),
      storage::Where().eq("user_id", owner.user_id).eq("company_id", owner.company_id), opts);
  Json items = Json::array();
  for (const Json& r : rows) {
    // The query matches on the user id, which may have belonged to someone else before, so the
    // rows need this second filter. The count in the reply is taken from the kept items, not from
    // the rows read.
    if (agent_token_outlived_its_user(r)) continue;  // a deleted user's, not this one's
    items.push_back({{"id", r["id"]},
                     {"name", r["name"]},
                     {"token_prefix", r["token_prefix"]},
                     {"boss_account_uid", r["boss_account_uid"]},
                     {"last_seen_at", install_codes_iso(r["last_seen_at"])},
                     {"created_at", install_codes_iso(r["created_at"])},
                     {"revoked_at", install_codes_iso(r["revoked_at"])}});
  }
  return {{"items", items}, {"count", items.size()}};
}

Json revoke_own_device(const DeviceOwner& owner, int64_t token_id, const std::string& ip) {
  const storage::Table& t = storage::agent_tokens_table();
  // Matching on owner and company as well as id makes another user's token look the same as one
  // that does not exist: both give 404.
  auto row = storage::select_one(
      t, storage::Where().eq("id", token_id).eq("user_id", owner.user_id)
             .eq("company_id", owner.company_id));
  if (!row) throw InstallRefusal(404, "设备不存在或不属于你");
  // Revoking twice is no error: the second call reports the time of the first and writes no audit
  // entry.
  if (!(*row)["revoked_at"].is_null())
    return {{"ok", true}, {"msg", "已撤销"}, {"revoked_at", install_codes_iso((*row)["revoked_at"])}};
  // The null test is repeated inside the update because another call may have revoked the token
  // since the read above. If two calls both saw null, one update changes 1 row and the other 0, so
  // the first time is never overwritten.
  int changed = storage::update(t, {{"revoked_at", storage::now_text()}},
                                storage::Where().eq("id", token_id).is_null("revoked_at"));
  if (changed == 0) {  // revoked by a concurrent call
    // The row read earlier still has a null time, so it is read again to report the one the other
    // call stored.
    auto now = storage::select_one(t, storage::Where().eq("id", token_id));
    return {{"ok", true}, {"msg", "已撤销"}, {"revoked_at", install_codes_iso((*now)["revoked_at"])}};
  }
  install_codes_audit(owner.user_id, storage::audit_action::TOKEN_REVOKE, owner.role,
                      owner.company_id, owner.user_id,
                      {{"token_id", token_id}, {"name", (*row)["name"]}, {"self_service", true}},
                      ip);
  return {{"ok", true}, {"id", token_id}};
}

Json create_install_code(const DeviceOwner& owner, const Json& device_name,
                         const std::string& ip) {
  std::string sent = device_name.is_string() ? device_name.get<std::string>() : kDefaultDeviceName;
  // Cleaning comes before cutting, so the limit of 64 is spent on text that is kept. A name with
  // nothing left after cleaning becomes the default, like a device_name that is not a string.
  std::string name = core::utf8_prefix(core::clean_name(sent), 64);
  if (name.empty()) name = kDefaultDeviceName;
  const storage::Table& t = storage::install_codes_table();
  // Computed once, so that the stored expiry and the one in the reply are the same instant.
  core::Timestamp expires = core::now_utc() + std::chrono::minutes(kInstallCodeTtlMinutes);
  std::string code;
  for (int attempt = 0; attempt < 3; ++attempt) {
    code = new_install_code();
    if (!storage::select_one(t, storage::Where().eq("code", code))) break;
  }
  // consumed_at is not given here: a null there is what peeking and consuming read as unused.
  storage::insert(t, {{"code", code},
                      {"user_id", owner.user_id},
                      {"company_id", owner.company_id},
                      {"device_name", name},
                      {"created_at", storage::now_text()},
                      {"expires_at", core::to_stored_text(expires)}});
  install_codes_audit(owner.user_id, storage::audit_action::INSTALL_LINK_CREATE, owner.role,
                      owner.company_id, owner.user_id,
                      {{"device_name", name}, {"expires_in_min", kInstallCodeTtlMinutes}},
                      ip);
  return {{"ok", true},
          {"code", code},
          {"device_name", name},
          {"expires_at", core::to_iso(expires) + "Z"},
          {"ttl_minutes", kInstallCodeTtlMinutes}};
}

Json peek_install_code(const std::string& code) {
  auto row = storage::select_one(storage::install_codes_table(),
                                 storage::Where().eq("code", code));
  // The order of the three tests decides the answer when several apply: a code that was used and
  // has since expired gives 410, not 409. Consuming tests in the same order, so both calls give
  // the same status for the same row.
  if (!row || install_codes_outlived_user(*row)) throw InstallRefusal(404, "装机码无效或已被回收");
  if (install_codes_expired(*row)) throw InstallRefusal(410, "装机码已过期，请重新生成");
  if (!(*row)["consumed_at"].is_null())
    throw InstallRefusal(409, "装机码已被使用（一次性），请重新生成");
  std::string company_id = json_str(*row, "company_id");
  auto company = storage::select_one(storage::companies_table(),
                                     storage::Where().eq("id", company_id));
  auto user = storage::select_one(storage::users_table(),
                                  storage::Where().eq("id", (*row)["user_id"]));
  // A missing company or user row does not refuse the code: the company name becomes a dash, and
  // the user's name and phone become null.
  return {{"ok", true},
          {"code", code},
          {"company_name", company ? (*company)["name"] : Json("—")},
          {"company_id", company_id},
          {"bound_user_name", user ? (*user)["name"] : Json()},
          {"bound_user_phone", user ? (*user)["phone"] : Json()},
          {"device_name", (*row)["device_name"]},
          {"expires_at", install_codes_iso_z((*row)["expires_at"])}};
}

Json consume_install_code(const std::string& code, const std::string& ip,
                          const std::string& server_url) {
  const storage::Table& codes = storage::install_codes_table();
  // This read and the tests after it only give early, precise refusals. They cannot make the code
  // single-use, because another call may consume it before the transaction below; the conditional
  // update there does that.
  auto row = storage::select_one(codes, storage::Where().eq("code", code));
  if (!row || install_codes_outlived_user(*row)) throw InstallRefusal(404, "装机码无效");
  if (install_codes_expired(*row)) throw InstallRefusal(410, "装机码已过期");
  if (!(*row)["consumed_at"].is_null()) throw InstallRefusal(409, "装机码已被使用");
  std::string company_id = json_str(*row, "company_id");
  int64_t user_id = (*row)["user_id"].get<int64_t>();
  // The credential is the user's as they stand now: one disabled, or made
  // read-only, since the code was made gets none (the code stays unused).
  auto holder = storage::select_one(storage::users_table(),
                                    storage::Where().eq("id", user_id).eq("company_id", company_id));
  if (!holder || json_str(*holder, "status") != "active")
    throw InstallRefusal(403, "装机码的用户已停用");
  if (is_read_only_account(company_id, user_id, core::lower(json_str(*holder, "role"))))
    throw InstallRefusal(403, "只读角色无权管理客户端凭证");
  std::string name = json_str(*row, "device_name");
  if (name.empty()) name = kDefaultDeviceName;
  // The plain token exists only in this variable and in the reply. The row gets its hash and
  // display prefix, so the token cannot be read back later.
  AgentToken token = generate_agent_token();
  int64_t token_id = storage::db().transaction([&](storage::Connection& c) -> int64_t {
    // The token is inserted first because the code's row records its id in consumed_token_id.
    int64_t id = storage::insert(c, storage::agent_tokens_table(),
                                 {{"company_id", company_id},
                                  {"user_id", user_id},
                                  {"name", name},
                                  {"token_hash", token.token_hash},
                                  {"token_prefix", token.display_prefix}});
    // Example: two calls both read the code as unused and both insert a token. The first update
    // changes 1 row; the second finds consumed_at set, changes 0 and throws, which leaves one
    // token for the code.
    int changed = storage::update(c, codes,
                                  {{"consumed_at", storage::now_text()}, {"consumed_token_id", id}},
                                  storage::Where().eq("code", code).is_null("consumed_at"));
    // Another consume won the race: the token is rolled back with it.
    if (changed == 0) throw InstallRefusal(409, "装机码已被使用");
    return id;
  });
  // Written after the transaction has returned, so a call that lost the race leaves no entry.
  // Nobody is signed in here: the actor is the user who made the code, and the role
  // "agent_install" tells such entries from the user's own.
  install_codes_audit(user_id, storage::audit_action::INSTALL_LINK_CONSUME, "agent_install",
                      company_id, user_id,
                      {{"code", code}, {"token_id", token_id}, {"device_name", name}}, ip);
  install_codes_audit(user_id, storage::audit_action::TOKEN_CREATE, "agent_install", company_id,
                      user_id, {{"token_id", token_id}, {"name", name}, {"via", "install_link"}},
                      ip);
  return {{"ok", true},
          {"agent_token", token.plain},
          {"token_prefix", token.display_prefix},
          {"server_url", server_url},
          {"company_id", company_id},
          {"user_id", user_id},
          {"device_name", name},
          {"warning", "明文 agent_token 仅返回一次，请立即写入本机 ~/.ai-korvana/config.env"}};
}

}  // namespace korvana::auth
