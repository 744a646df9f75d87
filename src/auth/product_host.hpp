// The product host: finds the product objects from fixed entry-point texts,
// keeps those that load, records those that fail in `degraded`, and offers
// collections of their capabilities. A product that is missing or broken
// leaves the rest of the system running.
//
// An entry point is "module:attr"; the factory for it is looked up in a
// static table that product libraries fill through install_product_factory
// at start-up (before the first get_product_host()). "qln" lies outside
// this program and never has a factory, so it is always degraded.
#pragma once
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "src/agent/registry.hpp"
#include "src/auth/product_spec.hpp"
#include "src/http/router.hpp"

namespace korvana::auth {

// "src.domains.hr.product:HrProduct", "src.domains.qln.product:QlnProduct".
extern const std::vector<std::string> PRODUCT_ENTRYPOINTS;

// Builds the product; may throw. A null result does not meet the contract.
using ProductFactory = std::function<std::shared_ptr<Product>()>;
using FactoryTable = std::map<std::string, ProductFactory>;

// Adds (or replaces) the factory of one entry-point text in the static table.
// An empty factory removes the entry point.
void install_product_factory(const std::string& entry_point, ProductFactory factory);
FactoryTable installed_product_factories();

class ProductHost {
 public:
  ProductHost(const std::vector<std::string>& entry_points, const FactoryTable& factories);

  std::vector<ProductManifest> manifests() const;
  std::vector<std::string> names() const;
  std::shared_ptr<Product> get(const std::string& name) const;
  // Entry-point text -> error text, in entry-point order.
  const std::vector<std::pair<std::string, std::string>>& degraded() const { return degraded_; }

  std::vector<ProductModels> collect_models() const;
  // Runs the registration function of every collected table module found in
  // storage::registry().modules(); the number that succeeded.
  int import_product_models() const;
  std::vector<ProductTools> collect_tools() const;
  std::vector<std::shared_ptr<http::Router>> collect_routers() const;
  // All jobs; an id used by an earlier job is logged as an error.
  std::vector<ScheduledJob> collect_scheduled_jobs() const;
  std::vector<StartupHook> collect_startup_hooks() const;
  std::vector<ResourceVisibilityAdapter> collect_rbac_adapters() const;
  std::vector<QuotaPolicy> collect_quota_policies() const;
  // Guard key -> sorted prefixes of all products, each once.
  std::map<std::string, std::vector<std::string>> collect_read_only_prefixes() const;
  std::vector<ProductSkills> collect_skills() const;
  // Product -> hooks completed (hooks of other modes skipped; a failing
  // hook is logged and not counted; -1 when the hooks cannot be collected).
  // Hooks that run after the listen are left out here.
  std::map<std::string, int> run_startup_hooks(const std::string& deploy_mode) const;
  // The same for the hooks that run once the server listens.
  std::map<std::string, int> run_after_listen_hooks(const std::string& deploy_mode) const;
  // The stop of every hook that has one, last hook first; failures logged.
  void stop_startup_hooks() const;
  // Errors here are not isolated.
  int register_tools_into(agent::Registry& registry) const;
  int mount_routers_into(http::App& app) const;

 private:
  std::map<std::string, int> run_hooks(const std::string& deploy_mode, bool after_listen) const;
  std::vector<std::pair<std::string, std::shared_ptr<Product>>> products_;
  std::vector<std::pair<std::string, std::string>> degraded_;
};

// The process-wide host over PRODUCT_ENTRYPOINTS and the installed
// factories, created at first use.
ProductHost& get_product_host();
// Forgets the host; the next use discovers the products again.
void reset_product_host();

// Installs the pre-tool guards' loaders: the read-only tool prefixes and the
// quota-managed actions of the process-wide host's products. Done once when
// the host is first made; a failure is logged and ignored.
void install_guard_loaders();

// Installs, as init_db's products' step, the process-wide host's
// import_product_models with its degraded entry points as the result.
void install_product_model_step();

// Product -> size of the process-wide tool registry after its tools were
// registered, or -1 after a logged failure.
std::map<std::string, int> register_all_product_tools();
// Product -> routers mounted, or -1 after a logged failure.
std::map<std::string, int> register_all_product_routers(http::App& app);

}  // namespace korvana::auth
