/*
 * Reads and writes user and company rows through the storage layer, mostly as single-table queries
 * filtered by id or by id plus company. Two paths do more: find_user_and_company joins user,
 * company and retirement in one prepared statement whose column order the reading code relies on,
 * and create_company_account registers a company with its first user in one transaction. Writes
 * that can change what a user may do are followed by clearing the shared authorization cache, and
 * that clearing has to come after the write.
 */
#include "src/auth/accounts.hpp"

#include <iterator>

#include "src/auth/authz.hpp"
#include "src/storage/audit.hpp"
#include "src/storage/auth_tables.hpp"
#include "src/storage/db.hpp"
#include "src/storage/platform_tables.hpp"
#include "src/storage/table.hpp"

namespace korvana::auth {

using storage::Where;

namespace {

// Shared by the three single-column look-ups below; the column name comes from those callers, not
// from a request.
std::optional<Json> accounts_user_by(const std::string& column, const Json& value) {
  return storage::select_one(storage::users_table(), Where().eq(column, value));
}

}  // namespace

std::optional<Json> find_user_by_id(int64_t user_id) { return accounts_user_by("id", user_id); }

std::optional<Json> find_user_by_phone(const std::string& phone) {
  return accounts_user_by("phone", phone);
}

std::optional<Json> find_user_by_email(const std::string& email) {
  return accounts_user_by("email", email);
}

std::vector<Json> find_company_users(const std::vector<int64_t>& user_ids,
                                     const std::string& company_id) {
  // No ids means no matches, so the query is skipped instead of being built with an empty IN list.
  if (user_ids.empty()) return {};
  return storage::select(storage::users_table(),
                         Where()
                             .in("id", std::vector<Json>(user_ids.begin(), user_ids.end()))
                             .eq("company_id", company_id));
}

// Both conditions sit in the query, so a user of another company looks the same to the caller as a
// user who does not exist.
std::optional<Json> find_company_user(int64_t user_id, const std::string& company_id) {
  return storage::select_one(storage::users_table(),
                             Where().eq("id", user_id).eq("company_id", company_id));
}

bool company_has_team(int64_t team_id, const std::string& company_id) {
  // The teams table keeps the company id in tenant_id, unlike users, which uses company_id.
  return storage::select_one(storage::teams_table(),
                             Where().eq("id", team_id).eq("tenant_id", company_id))
      .has_value();
}

void update_user(int64_t user_id, const Json& changes) {
  storage::update(storage::users_table(), changes, Where().eq("id", user_id));
  // A status or role read by a request must not outlive this write.
  clear_authz_cache();
}

// Changes only the sign-in time, so unlike update_user it leaves the authorization cache as it is.
void touch_user_login(int64_t user_id) {
  storage::update(storage::users_table(), {{"last_login_at", storage::now_text()}},
                  Where().eq("id", user_id));
}

std::optional<Json> find_company(const std::string& company_id) {
  return storage::select_one(storage::companies_table(), Where().eq("id", company_id));
}

namespace {

// What a signed-in account answer shows of the user and of its company.
constexpr const char* kAccountUserColumns[] = {
    "id", "company_id", "phone", "email", "name", "role", "status", "last_login_at", "created_at"};
// The id must stay first: find_user_and_company tests that column for null to tell whether the
// join found a company.
constexpr const char* kAccountCompanyColumns[] = {"id", "name", "slug", "ai_data_share_consent"};

// Those columns of the user with the one parameter's id, then of its
// company, then the id's last retirement: one statement, so one snapshot
// and one read transaction of its own (none when the thread has one open
// already).
const std::string& user_and_company_sql() {
  // Built once, on the first call; C++ makes this initialization safe when several threads arrive
  // together. The text never changes afterwards, which suits the cached statement it is used for.
  static const std::string sql = [] {
    std::string list;
    // Appends the columns in array order, each with its table alias, as in "u.id, u.company_id".
    // The positions computed in find_user_and_company depend on this order.
    auto add = [&list](const char* alias, const storage::Table& t, const auto& names) {
      for (const char* name : names) {
        if (!list.empty()) list += ", ";
        list += alias;
        list += '.';
        list += t.column(name).name;
      }
    };
    add("u", storage::users_table(), kAccountUserColumns);
    add("c", storage::companies_table(), kAccountCompanyColumns);
    const storage::Table& retirements = storage::user_id_retirements_table();
    // LEFT JOINs keep the user row when the company or the retirement is absent; those columns
    // then arrive as null. With inner joins such a user would seem not to exist.
    return "SELECT " + list + ", r." + retirements.column("retired_at").name + " FROM " +
           storage::users_table().name() + " u LEFT JOIN " + storage::companies_table().name() +
           " c ON c.id = u.company_id LEFT JOIN " + retirements.name() + " r ON r." +
           retirements.column("user_id").name + " = u.id WHERE u.id = ?";
  }();
  return sql;
}

// The named columns of `t` from the statement's columns `first` onward, in
// the table's read forms.
template <size_t N>
Json table_row(const storage::Statement& st, const storage::Table& t, const char* const (&names)[N],
               int first) {
  Json row = Json::object();
  // Fields are appended straight to the object's underlying storage, without a search for an
  // existing key, so the names in the array must be distinct.
  auto& fields = row.get_ref<Json::object_t&>();
  fields.reserve(N);
  int at = first;
  for (const char* name : names) fields.emplace_back(name, st.get(at++));
  return storage::map_row(t, std::move(row));
}

}  // namespace

UserAndCompany find_user_and_company(int64_t user_id) {
  // Columns run user, company, retirement: nine user columns take 0 to 8, four company columns 9
  // to 12, and retired_at is 13. Deriving the offsets from the array sizes keeps them right when a
  // column is added to either list.
  constexpr int kCompanyAt = static_cast<int>(std::size(kAccountUserColumns));
  constexpr int kRetiredAt = kCompanyAt + static_cast<int>(std::size(kAccountCompanyColumns));
  UserAndCompany out;
  storage::db().read([&](storage::Connection& c) {
    c.run_cached(user_and_company_sql(), {user_id}, [&](const storage::Statement& st) {
      // Only the first row fills the answer; later ones are ignored. With no row at all, both
      // optionals stay empty and retired_at stays "".
      if (out.user) return;
      out.user = table_row(st, storage::users_table(), kAccountUserColumns, 0);
      // The company's id comes first: null when there is no such company.
      if (!st.is_null(kCompanyAt))
        out.company = table_row(st, storage::companies_table(), kAccountCompanyColumns, kCompanyAt);
      if (!st.is_null(kRetiredAt)) out.retired_at = st.get_text(kRetiredAt);
    });
  });
  return out;
}

void update_company(const std::string& company_id, const Json& changes) {
  storage::update(storage::companies_table(), changes, Where().eq("id", company_id));
}

// Takes the limits from the table declarations, so a column that is widened there changes the
// limit here too.
AccountWidths account_widths() {
  AccountWidths w;
  w.company_name = storage::companies_table().column("name").type.width;
  w.user_name = storage::users_table().column("name").type.width;
  w.user_email = storage::users_table().column("email").type.width;
  w.agent_token_name = storage::agent_tokens_table().column("name").type.width;
  return w;
}

Json create_company_account(Json& company, const Json& user, bool check_email) {
  // The checks and the inserts share one transaction, so no parallel registration can take the
  // phone or e-mail between them. AccountTaken leaves the callback before anything has been
  // inserted.
  int64_t user_id = storage::db().transaction([&](storage::Connection& c) {
    if (storage::select_one(c, storage::users_table(), Where().eq("phone", user["phone"])))
      throw AccountTaken(AccountTaken::What::kPhone);
    if (check_email &&
        storage::select_one(c, storage::users_table(), Where().eq("email", user["email"])))
      throw AccountTaken(AccountTaken::What::kEmail);
    // With slug "acme" and company id "4f9c21ab", a taken slug becomes "acme-4f9c21". The caller's
    // object is changed before the insert, so it and the stored row carry the same slug.
    if (storage::count(c, storage::companies_table(), Where().eq("slug", company["slug"])) > 0)
      company["slug"] =
          company["slug"].get<std::string>() + "-" + company["id"].get<std::string>().substr(0, 6);
    storage::insert(c, storage::companies_table(), company);
    // The role row below needs this generated id, both as the user and as the one who granted the
    // role.
    int64_t id = storage::insert(c, storage::users_table(), user);
    storage::insert(c, storage::company_products_table(),
                    {{"company_id", company["id"]}, {"product", "hr"}, {"status", "active"}});
    storage::insert(c, storage::user_product_roles_table(),
                    {{"company_id", company["id"]},
                     {"user_id", id},
                     {"product", "hr"},
                     {"role", "hr_leader"},
                     {"granted_by", id}});
    return id;
  });
  // Runs after the commit; cleared earlier, the cache could be filled again from the state before
  // the registration.
  clear_authz_cache();
  // Audit entries are written only once the transaction has succeeded, so a refused registration
  // leaves none. The new user is the actor in both, and for the grant also the target.
  storage::AuditEntry enable(user_id, storage::audit_action::PRODUCT_ENABLE);
  enable.target_company_id = company["id"].get<std::string>();
  enable.detail = {{"product", "hr"}, {"created", true}};
  storage::write_audit(enable);
  storage::AuditEntry grant(user_id, storage::audit_action::PRODUCT_GRANT);
  grant.target_company_id = company["id"].get<std::string>();
  grant.target_user_id = user_id;
  grant.detail = {{"product", "hr"}, {"role", "hr_leader"}, {"new", true}};
  storage::write_audit(grant);
  return *storage::select_one(storage::users_table(), Where().eq("id", user_id));
}

}  // namespace korvana::auth
