/*
 * Builds the product objects from their entry points and gathers what they contribute: models,
 * tools, routers, jobs, hooks, policies and skills. One shared host is built on first use from the
 * factories installed by then, so factories have to be installed before anything asks for the
 * host. Products stay in entry-point order, which is also the order of collecting and starting;
 * stopping runs backwards. A std::exception from one product is usually logged and that product
 * skipped, so the others still work. g_mu guards the factory table and the host slot, but not the
 * work done with the host afterwards.
 */
#include "src/auth/product_host.hpp"

#include <mutex>
#include <set>

#include "src/agent/guards.hpp"
#include "src/core/log.hpp"
#include "src/storage/platform_tables.hpp"
#include "src/storage/table.hpp"

namespace korvana::auth {
namespace {

auto& product_host_log() {
  static auto l = core::logger("src.auth.product_host");
  return l;
}

std::mutex g_mu;
// Does no locking itself: callers hold g_mu while they use the returned reference, and the same
// goes for host_slot.
FactoryTable& factory_table() {
  static FactoryTable t;
  return t;
}
std::unique_ptr<ProductHost>& host_slot() {
  static std::unique_ptr<ProductHost> h;
  return h;
}

// Runs `fn` for every product; a product whose operation throws is logged
// and skipped.
template <class F>
void each(const std::vector<std::pair<std::string, std::shared_ptr<Product>>>& products,
          const char* operation, F&& fn) {
  for (const auto& [name, product] : products) {
    try {
      fn(*product);
    } catch (const std::exception& e) {
      product_host_log()->error("[product_host] {}.{} 收集失败(跳过): {}", name, operation,
                                e.what());
    }
  }
}

}  // namespace

const std::vector<std::string> PRODUCT_ENTRYPOINTS = {"src.domains.hr.product:HrProduct",
                                                      "src.domains.qln.product:QlnProduct"};

void install_product_factory(const std::string& entry_point, ProductFactory factory) {
  std::lock_guard lock(g_mu);
  // An empty factory removes the entry. A host that already exists is not changed by either
  // branch; the table is read again only when a new host is built after a reset.
  if (factory)
    factory_table()[entry_point] = std::move(factory);
  else
    factory_table().erase(entry_point);
}

// Returns a copy made under the lock, so the caller can go through it while other threads install
// factories.
FactoryTable installed_product_factories() {
  std::lock_guard lock(g_mu);
  return factory_table();
}

ProductHost::ProductHost(const std::vector<std::string>& entry_points,
                         const FactoryTable& factories) {
  for (const auto& entry : entry_points) {
    // The try is inside the loop, so an entry that fails is recorded in degraded_ with its reason
    // and the next one is still loaded.
    try {
      auto colon = entry.find(':');
      // Both sides of the colon must be non-empty: ":HrProduct" and "src.domains.hr.product:" are
      // refused.
      if (colon == std::string::npos || colon == 0 || colon + 1 == entry.size())
        throw std::runtime_error("entry-point 格式应为 'module:attr', 收到 '" + entry + "'");
      // Looked up by the whole entry text, including the part after the colon, although the
      // message below names only the part before it.
      auto it = factories.find(entry);
      if (it == factories.end())
        throw std::runtime_error("No module named '" + entry.substr(0, colon) + "'");
      // An empty factory and one that returns null end the same way, as a degraded entry.
      std::shared_ptr<Product> product = it->second ? it->second() : nullptr;
      if (!product) throw std::runtime_error(entry + " 不满足 Product 契约(缺方法/property)");
      std::string name = product->manifest().name;
      // The name comes from the manifest, not from the entry point, so two entries can clash. The
      // first one loaded keeps the name and the later one is degraded; lookups by name rely on
      // names being unique.
      for (const auto& [existing, _] : products_)
        if (existing == name)
          throw std::runtime_error("product name 冲突: '" + name + "' (" + entry + ")");
      products_.emplace_back(name, std::move(product));
    } catch (const std::exception& e) {
      product_host_log()->error("[product_host] {} 加载失败(degraded, 不阻塞其它 product): {}",
                                entry, e.what());
      degraded_.emplace_back(entry, e.what());
    }
  }
}

std::vector<ProductManifest> ProductHost::manifests() const {
  std::vector<ProductManifest> out;
  for (const auto& [_, p] : products_) out.push_back(p->manifest());
  return out;
}

std::vector<std::string> ProductHost::names() const {
  std::vector<std::string> out;
  for (const auto& [n, _] : products_) out.push_back(n);
  return out;
}

// Null for an unknown name, which includes a product that failed to load.
std::shared_ptr<Product> ProductHost::get(const std::string& name) const {
  for (const auto& [n, p] : products_)
    if (n == name) return p;
  return nullptr;
}

std::vector<ProductModels> ProductHost::collect_models() const {
  std::vector<ProductModels> out;
  each(products_, "models", [&](const Product& p) { out.push_back(p.models()); });
  return out;
}

int ProductHost::import_product_models() const {
  auto modules = storage::registry().modules();
  int imported = 0;
  for (const auto& models : collect_models()) {
    for (const auto& path : models.module_paths) {
      try {
        // A product names its model modules by path, and the code for a path is found in the
        // storage registry. A path that is not registered is logged like a module that throws, and
        // the remaining paths are still tried; neither is counted.
        auto it = std::find_if(modules.begin(), modules.end(),
                               [&](const auto& m) { return m.first == path; });
        if (it == modules.end()) throw std::runtime_error("No module named '" + path + "'");
        it->second();
        ++imported;
      } catch (const std::exception& e) {
        product_host_log()->error("[product_host] 注册 product model module 失败 {}: {}", path,
                                  e.what());
      }
    }
  }
  return imported;
}

std::vector<ProductTools> ProductHost::collect_tools() const {
  std::vector<ProductTools> out;
  each(products_, "tools", [&](const Product& p) { out.push_back(p.tools()); });
  return out;
}

std::vector<std::shared_ptr<http::Router>> ProductHost::collect_routers() const {
  std::vector<std::shared_ptr<http::Router>> out;
  each(products_, "routers", [&](const Product& p) {
    // The product's list is fetched completely before out is touched, so a product that throws
    // here contributes nothing rather than a part. The other collectors that merge lists work the
    // same way.
    auto more = p.routers();
    out.insert(out.end(), more.begin(), more.end());
  });
  return out;
}

std::vector<ScheduledJob> ProductHost::collect_scheduled_jobs() const {
  std::vector<ScheduledJob> out;
  each(products_, "scheduled_jobs", [&](const Product& p) {
    auto more = p.scheduled_jobs();
    out.insert(out.end(), more.begin(), more.end());
  });
  // Duplicates are only reported: both jobs stay in the result, so whoever schedules them still
  // receives the same job_id twice.
  std::set<std::string> seen;
  for (const auto& job : out)
    if (!seen.insert(job.job_id).second)
      product_host_log()->error("[product_host] job_id 跨 product 冲突: {}", job.job_id);
  return out;
}

std::vector<StartupHook> ProductHost::collect_startup_hooks() const {
  std::vector<StartupHook> out;
  each(products_, "startup_hooks", [&](const Product& p) {
    auto more = p.startup_hooks();
    out.insert(out.end(), more.begin(), more.end());
  });
  return out;
}

std::vector<ResourceVisibilityAdapter> ProductHost::collect_rbac_adapters() const {
  std::vector<ResourceVisibilityAdapter> out;
  each(products_, "rbac_adapters", [&](const Product& p) {
    auto more = p.rbac_adapters();
    out.insert(out.end(), more.begin(), more.end());
  });
  return out;
}

std::vector<QuotaPolicy> ProductHost::collect_quota_policies() const {
  std::vector<QuotaPolicy> out;
  each(products_, "quota_policies", [&](const Product& p) {
    auto more = p.quota_policies();
    out.insert(out.end(), more.begin(), more.end());
  });
  return out;
}

std::map<std::string, std::vector<std::string>> ProductHost::collect_read_only_prefixes() const {
  // Sets merge the prefixes that several products give for one key, drop repeats and sort them.
  // With "list_" and "get_" from one product and "get_" from another under the same key, the
  // result is "get_", "list_".
  std::map<std::string, std::set<std::string>> merged;
  each(products_, "read_only_tool_prefixes", [&](const Product& p) {
    for (const auto& [key, prefixes] : p.read_only_tool_prefixes())
      merged[key].insert(prefixes.begin(), prefixes.end());
  });
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [key, set] : merged) out[key] = {set.begin(), set.end()};
  return out;
}

std::vector<ProductSkills> ProductHost::collect_skills() const {
  std::vector<ProductSkills> out;
  each(products_, "skills", [&](const Product& p) {
    // A product may have no skills; it then adds no element, so the result can be shorter than the
    // list of products.
    if (auto s = p.skills()) out.push_back(*s);
  });
  return out;
}

std::map<std::string, int> ProductHost::run_startup_hooks(const std::string& deploy_mode) const {
  return run_hooks(deploy_mode, false);
}

std::map<std::string, int> ProductHost::run_after_listen_hooks(const std::string& deploy_mode) const {
  return run_hooks(deploy_mode, true);
}

void ProductHost::stop_startup_hooks() const {
  // Reverse of the start order, so a later hook may rely on an earlier one until it has stopped.
  // If the first product has hooks a1 and a2 and the second b1, the order is b1, a2, a1.
  for (auto p = products_.rbegin(); p != products_.rend(); ++p) {
    std::vector<StartupHook> hooks;
    try {
      // The hooks are asked for anew, not kept from the start, so stop has to reach what fn
      // started through state that outlives the StartupHook object.
      hooks = p->second->startup_hooks();
    } catch (const std::exception&) {
      continue;  // logged when the hooks ran
    }
    for (auto h = hooks.rbegin(); h != hooks.rend(); ++h) {
      // Neither the deploy mode nor the success of fn is looked at here, so a stop function must
      // cope with a hook that never ran.
      if (!h->stop) continue;
      try {
        h->stop();
      } catch (const std::exception& e) {
        product_host_log()->error("[product_host] {} startup hook {} 停止失败: {}", p->first,
                                  h->name, e.what());
      }
    }
  }
}

// Runs one of the two phases: a hook belongs to the phase its after_listen names, so calling both
// phases runs it once. The result maps each product to the number of its hooks that completed in
// this phase, or to -1 when its hook list could not be obtained. With three hooks for the current
// mode and phase, one of which throws, the number is 2.
std::map<std::string, int> ProductHost::run_hooks(const std::string& deploy_mode,
                                                  bool after_listen) const {
  std::map<std::string, int> out;
  for (const auto& [name, product] : products_) {
    std::vector<StartupHook> hooks;
    try {
      hooks = product->startup_hooks();
    } catch (const std::exception& e) {
      product_host_log()->error("[product_host] {} startup_hooks 收集失败: {}", name, e.what());
      out[name] = -1;
      continue;
    }
    int done = 0;
    for (const auto& hook : hooks) {
      if (std::find(hook.deploy_modes.begin(), hook.deploy_modes.end(), deploy_mode) ==
          hook.deploy_modes.end())
        continue;
      if (hook.after_listen != after_listen) continue;
      try {
        // A hook without a function still counts as done.
        if (hook.fn) hook.fn();
        ++done;
      } catch (const std::exception& e) {
        product_host_log()->error("[product_host] {} startup hook {} 失败(不阻塞): {}", name,
                                  hook.name, e.what());
      }
    }
    out[name] = done;
  }
  return out;
}

// Only the collecting is shielded per product. An exception from making or registering a tool
// leaves this function, with the tools before it already registered.
int ProductHost::register_tools_into(agent::Registry& registry) const {
  int n = 0;
  for (const auto& tools : collect_tools())
    for (const auto& make : tools.tool_classes) {
      registry.register_tool(make());
      ++n;
    }
  return n;
}

int ProductHost::mount_routers_into(http::App& app) const {
  int n = 0;
  for (const auto& router : collect_routers()) {
    app.mount(*router);
    ++n;
  }
  return n;
}

ProductHost& get_product_host() {
  ProductHost* host = nullptr;
  {
    std::lock_guard lock(g_mu);
    auto& slot = host_slot();
    // The products are constructed while g_mu is held, and the mutex is not recursive, so a
    // factory or product constructor must not ask for the host or install a factory.
    if (!slot) slot = std::make_unique<ProductHost>(PRODUCT_ENTRYPOINTS, factory_table());
    host = slot.get();
  }
  // Outside g_mu: the guards call these loaders under their own locks.
  static std::once_flag guard_loaders_once;
  // Runs once per process, not once per host. That is enough after a reset too, because the
  // loaders ask for the current host each time they are called.
  std::call_once(guard_loaders_once, install_guard_loaders);
  return *host;
}

void install_guard_loaders() {
  try {
    // The loader looks up the host when it runs instead of capturing it, so it holds no reference
    // that a reset would leave dangling. The two loaders have separate try blocks, so a failure to
    // set this one does not keep the other from being set.
    agent::set_quota_policy_loader([] {
      std::vector<std::string> actions;
      for (const auto& policy : get_product_host().collect_quota_policies())
        actions.push_back(policy.action);
      return actions;
    });
  } catch (const std::exception& e) {
    product_host_log()->warn("[product_host] quota policy loader 注入失败(不阻塞): {}", e.what());
  }
  try {
    agent::set_read_only_prefix_loader(
        [] { return get_product_host().collect_read_only_prefixes(); });
  } catch (const std::exception& e) {
    product_host_log()->warn("[product_host] read-only prefix loader 注入失败(不阻塞): {}", e.what());
  }
}

void reset_product_host() {
  std::lock_guard lock(g_mu);
  // Destroys the host, so references obtained from get_product_host must no longer be used. The
  // installed factories stay, and the next request builds a new host from them.
  host_slot().reset();
}

void install_product_model_step() {
  storage::set_product_model_step([] {
    ProductHost& host = get_product_host();
    // Failed model modules are only logged, and the returned count is dropped. What the step
    // reports is the list of entries that failed when the host was built.
    host.import_product_models();
    return host.degraded();
  });
}

std::map<std::string, int> register_all_product_tools() {
  ProductHost& host = get_product_host();
  std::map<std::string, int> out;
  for (const auto& name : host.names()) {
    try {
      for (const auto& make : host.get(name)->tools().tool_classes)
        agent::default_registry().register_tool(make());
      // This is the size of the whole registry after this product, not the number of tools it
      // added. If the registry holds 10 and two products add 5 and 3 new tools, the values are 15
      // and 18.
      out[name] = static_cast<int>(agent::default_registry().size());
    } catch (const std::exception& e) {
      product_host_log()->warn("[product_host] {} 注册 tool 失败 (不阻塞): {}", name, e.what());
      // Tools registered before the exception stay in the registry, so -1 means incomplete rather
      // than absent.
      out[name] = -1;
    }
  }
  return out;
}

std::map<std::string, int> register_all_product_routers(http::App& app) {
  ProductHost& host = get_product_host();
  std::map<std::string, int> out;
  for (const auto& name : host.names()) {
    try {
      // Fetched before the first mount, so a product that throws while making its routers has none
      // mounted. If a mount throws, those mounted before it remain and the value is still -1. On
      // success the value is this product's own number of routers, not a running total as for
      // tools.
      auto routers = host.get(name)->routers();
      for (const auto& r : routers) app.mount(*r);
      out[name] = static_cast<int>(routers.size());
    } catch (const std::exception& e) {
      product_host_log()->warn("[product_host] {} router 挂载失败 (不阻塞): {}", name, e.what());
      out[name] = -1;
    }
  }
  return out;
}

}  // namespace korvana::auth
