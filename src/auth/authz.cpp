/*
 * Decides whether a viewer may perform an action on a product feature, and fills in missing "hr"
 * rows for companies and users. can_do narrows down step by step: platform role, the company's
 * product, the user's product role, then that role's permission set. The last two come from
 * expiring maps that share one mutex and one clock; the lock is taken for the lookup, released for
 * the query and taken again for the store. Writers must call clear_authz_cache after their commit,
 * because a reader between an early clear and the commit would cache the old rows again.
 */
#include "src/auth/authz.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <tuple>

#include "src/auth/rbac.hpp"
#include "src/core/log.hpp"
#include "src/storage/auth_tables.hpp"
#include "src/storage/platform_tables.hpp"

namespace korvana::auth {
namespace {

using storage::Where;

auto& authz_log() {
  static auto l = core::logger("src.auth.authz");
  return l;
}

// Values kept until their expiry, on the authorization clock.
template <class Key, class Value>
class TtlMap {
 public:
  // REQUIRES: the caches' mutex held.
  std::optional<Value> get(const Key& key, double now) const {
    // An entry stored at 100.0 is served until just before 110.0; at exactly 110.0 it is a miss.
    // Expired entries stay in the map until the same key is stored again or the map is cleared.
    auto it = entries_.find(key);
    if (it == entries_.end() || it->second.second <= now) return std::nullopt;
    return it->second.first;
  }
  void put(const Key& key, Value value, double now) {
    entries_[key] = {std::move(value), now + AUTHZ_CACHE_TTL_SECONDS};
  }
  void clear() { entries_.clear(); }

 private:
  std::map<Key, std::pair<Value, double>> entries_;
};

struct Caches {
  std::mutex mu;
  std::function<double()> clock;
  // (company, user, product) -> role or nothing
  TtlMap<std::tuple<std::string, int64_t, std::string>, std::optional<std::string>> roles;
  // (company, product, role) -> permission set
  TtlMap<std::tuple<std::string, std::string, std::string>, PermissionSet> perms;
};

Caches& caches() {
  static Caches c;
  return c;
}

// The clock is copied under the mutex and called after its release, so a test clock may itself use
// these functions. Callers must not hold the caches' mutex here, since std::mutex cannot be locked
// twice by one thread.
double mono_now() {
  Caches& c = caches();
  std::function<double()> clock;
  {
    std::lock_guard lock(c.mu);
    clock = c.clock;
  }
  if (clock) return clock();
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

void set_authz_clock_for_tests(std::function<double()> clock) {
  std::lock_guard lock(caches().mu);
  caches().clock = std::move(clock);
}

namespace {
std::atomic<uint64_t> g_user_state_generation{0};
}  // namespace

uint64_t user_state_generation() { return g_user_state_generation.load(); }

// Both maps are emptied and the counter moves on under one lock. user_state_generation() reads the
// atomic without that lock, so checking it does not wait for cache users.
void clear_authz_cache() {
  Caches& c = caches();
  std::lock_guard lock(c.mu);
  c.roles.clear();
  c.perms.clear();
  g_user_state_generation.fetch_add(1);
}

std::optional<std::string> get_user_product_role(const std::string& company_id, int64_t user_id,
                                                 const std::string& product) {
  Caches& c = caches();
  auto key = std::make_tuple(company_id, user_id, product);
  // The time is taken before the query, so a slow read shortens the entry's life: a read begun at
  // 50 and finished at 52 still expires at 60.
  double now = mono_now();
  {
    std::lock_guard lock(c.mu);
    // The result is an optional inside an optional: the outer one says whether the cache had an
    // entry, the inner one whether the user holds a role. A cached "no role" is therefore returned
    // here without a query.
    if (auto hit = c.roles.get(key, now)) return *hit;
  }
  auto row = storage::select_one(
      storage::user_product_roles_table(),
      Where().eq("company_id", company_id).eq("user_id", user_id).eq("product", product),
      {{"role"}, "", -1, 0});
  std::optional<std::string> role;
  if (row && (*row)["role"].is_string()) role = (*row)["role"].get<std::string>();
  std::lock_guard lock(c.mu);
  c.roles.put(key, role, now);
  return role;
}

bool company_has_product(const std::string& company_id, const std::string& product) {
  // A suspended row is not counted, so suspending a product closes it while the users' role rows
  // remain in place.
  return storage::count(
             storage::company_products_table(),
             Where().eq("company_id", company_id).eq("product", product).eq("status", "active")) >
         0;
}

bool has_product_access(const std::string& company_id, int64_t user_id, const std::string& product,
                        const std::optional<std::string>& platform_role) {
  // A super admin passes even where the company lacks the product; everyone else needs both the
  // active product and a role in it.
  if (platform_role && *platform_role == "super_admin") return true;
  if (!company_has_product(company_id, product)) return false;
  return get_user_product_role(company_id, user_id, product).has_value();
}

std::vector<std::string> list_user_products(const std::string& company_id, int64_t user_id,
                                            const std::optional<std::string>& platform_role) {
  std::set<std::string> active;
  for (const auto& r : storage::select(storage::company_products_table(),
                                       Where().eq("company_id", company_id).eq("status", "active"),
                                       {{"product"}, "", -1, 0}))
    active.insert(r["product"].get<std::string>());
  // Unlike has_product_access, a super admin's list is still limited to the company's active
  // products.
  if (platform_role && *platform_role == "super_admin") return {active.begin(), active.end()};
  // Roles held in products that are not active are dropped. The set removes repeats and gives the
  // sorted order of the answer.
  std::set<std::string> held;
  for (const auto& r : storage::select(storage::user_product_roles_table(),
                                       Where().eq("company_id", company_id).eq("user_id", user_id),
                                       {{"product"}, "", -1, 0}))
    if (active.count(r["product"].get<std::string>())) held.insert(r["product"].get<std::string>());
  return {held.begin(), held.end()};
}

PermissionSet get_role_permissions(const std::string& company_id, const std::string& product,
                                   const std::string& role) {
  Caches& c = caches();
  auto key = std::make_tuple(company_id, product, role);
  double now = mono_now();
  {
    std::lock_guard lock(c.mu);
    if (auto hit = c.perms.get(key, now)) return *hit;
  }
  auto rows =
      storage::select(storage::role_permissions_table(),
                      Where().eq("company_id", company_id).eq("product", product).eq("role", role),
                      {{"feature", "action"}, "", -1, 0});
  PermissionSet set;
  // One explicit row replaces the defaults entirely; they are not merged. Zero rows means the
  // defaults, not an empty permission set, so removing a role's last row brings its defaults back.
  if (rows.empty()) {
    set = default_perms(product, role);
  } else {
    for (const auto& r : rows)
      set.emplace(r["feature"].get<std::string>(), r["action"].get<std::string>());
  }
  std::lock_guard lock(c.mu);
  c.perms.put(key, set, now);
  return set;
}

bool can_do(const Json& viewer, const std::string& product, const std::string& feature,
            const std::string& action) {
  if (!viewer.is_object()) return false;
  auto role_it = viewer.find("role");
  std::optional<std::string> role;
  // A role that is missing or not a string counts as no platform role; the product checks below
  // still run.
  if (role_it != viewer.end() && role_it->is_string()) role = role_it->get<std::string>();
  if (role && *role == "super_admin") return true;
  auto company = viewer_company_id(viewer);
  auto user = viewer_user_id(viewer);
  if (!company || !user) return false;
  if (!has_product_access(*company, *user, product, role)) return false;
  // has_product_access has just looked this role up, so the cache normally answers. The result is
  // tested again because the entry can expire or be cleared between the two calls.
  auto product_role = get_user_product_role(*company, *user, product);
  if (!product_role) return false;
  return get_role_permissions(*company, product, *product_role).count({feature, action}) > 0;
}

Json BackfillStats::to_json() const {
  return Json{{"companies", companies},
              {"company_products_created", company_products_created},
              {"company_products_existing", company_products_existing},
              {"users", users},
              {"user_roles_created", user_roles_created},
              {"user_roles_existing", user_roles_existing}};
}

// The same lambda serves both modes and the counters move in both, so a dry run reports what a
// real run would create. Companies and users that already have an "hr" row are skipped unchanged,
// which makes a second run create nothing for them.
BackfillStats backfill_product_authz(bool dry_run) {
  BackfillStats stats;
  auto run = [&](storage::Connection& c) {
    for (const auto& company : storage::select(c, storage::companies_table())) {
      ++stats.companies;
      std::string id = company["id"].get<std::string>();
      if (storage::count(c, storage::company_products_table(),
                         Where().eq("company_id", id).eq("product", "hr")) > 0) {
        ++stats.company_products_existing;
        continue;
      }
      ++stats.company_products_created;
      // Only an explicit false suspends the product; a null or otherwise non-boolean value counts
      // as active.
      bool active = !company["is_active"].is_boolean() || company["is_active"].get<bool>();
      if (!dry_run)
        storage::insert(c, storage::company_products_table(),
                        Json{{"company_id", id},
                             {"product", "hr"},
                             {"status", active ? "active" : "suspended"}});
    }
    for (const auto& user : storage::select(c, storage::users_table())) {
      ++stats.users;
      std::string company = user["company_id"].get<std::string>();
      int64_t uid = user["id"].get<int64_t>();
      if (storage::count(c, storage::user_product_roles_table(),
                         Where().eq("company_id", company).eq("user_id", uid).eq("product", "hr")) >
          0) {
        ++stats.user_roles_existing;
        continue;
      }
      ++stats.user_roles_created;
      std::string role = user["role"].is_string() ? user["role"].get<std::string>() : "";
      // A null or empty platform role becomes the product role "hr"; any other text is copied as
      // it stands.
      if (role.empty()) role = "hr";
      if (!dry_run)
        storage::insert(
            c, storage::user_product_roles_table(),
            Json{{"company_id", company}, {"user_id", uid}, {"product", "hr"}, {"role", role}});
    }
  };
  if (dry_run) {
    storage::db().read(run);
  } else {
    storage::db().transaction(run);
  }
  authz_log()->info("[authz.backfill] dry_run={} stats={}", dry_run ? "True" : "False",
              dump_python(stats.to_json()));
  return stats;
}

}  // namespace korvana::auth
