// The product contract: what a business product declares to the platform
// (tables, tools, routes, scheduled jobs, start-up hooks, visibility rules,
// quota rules, skills and read-only tool prefixes). The platform never
// names a product's business things; it reads these records.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "src/agent/tool.hpp"
#include "src/auth/rbac.hpp"
#include "src/auth/visibility.hpp"
#include "src/http/router.hpp"

namespace korvana::auth {

struct ProductManifest {
  std::string name;  // product code; the `product` value of the authorization tables
  std::string display_name;
  std::vector<std::string> roles;
  std::string route_prefix;
  std::optional<std::string> skills_dir;
  std::string description;
  // route_prefix, or "/api/" + name when empty.
  std::string effective_route_prefix() const {
    return route_prefix.empty() ? "/api/" + name : route_prefix;
  }
};

// Names of table modules registered with storage::registry().add_module.
struct ProductModels {
  std::vector<std::string> module_paths;
};

using ToolFactory = std::function<std::shared_ptr<agent::Tool>()>;
struct ProductTools {
  std::vector<ToolFactory> tool_classes;  // each builds one tool without arguments
  std::string namespace_;                 // the product's tool-name prefix
};

struct IntervalTrigger {
  int64_t seconds = 0;
};
struct CronTrigger {
  std::optional<int> hour, minute, day;
  std::optional<std::string> day_of_week;
};

using EnvMap = std::map<std::string, std::string>;

struct ScheduledJob {
  std::string job_id;
  std::variant<IntervalTrigger, CronTrigger> trigger;
  std::function<void()> fn;
  std::function<bool(const EnvMap&)> enabled = [](const EnvMap&) { return true; };
  bool run_in_tenant_context = true;
  int max_instances = 1;
  bool coalesce = true;
  int misfire_grace_s = 60;
};

struct StartupHook {
  std::string name;
  std::function<void()> fn;
  std::vector<std::string> deploy_modes = {"local", "remote"};
  bool blocking = false;
  // Runs once the server listens, not before: work whose cost grows with
  // the stored rows (it starts its own thread and returns).
  bool after_listen = false;
  // Called at the server's stop: ends and joins what `fn` started.
  std::function<void()> stop{};
};

struct Viewer {
  std::optional<int64_t> user_id;
  std::string tenant_id;
  std::string role;
};

struct RowOwnership {
  std::optional<int64_t> owner_user_id;
  std::optional<int64_t> team_id;
};

struct ResourceRef {
  std::string resource_type;
  std::string resource_id;
};

struct ResourceVisibilityAdapter {
  std::string resource_type;
  std::function<VisibilityScope(const std::string& role)> scope_for_role;
  std::function<SqlCondition(const Viewer&, VisibilityScope, const std::string& table)> sql_filter;
  std::function<bool(const Viewer&, const RowOwnership&)> can_view_row;
};

struct QuotaPolicy {
  std::string action;
  std::string daily_cap_config_key;
  std::string description;
};

struct ProductSkills {
  std::string root_dir;
  std::map<std::string, std::string> autoload_conditions;
};

// A business product as the platform sees it.
class Product {
 public:
  virtual ~Product() = default;
  virtual const ProductManifest& manifest() const = 0;
  virtual ProductModels models() const = 0;
  virtual ProductTools tools() const = 0;
  virtual std::vector<std::shared_ptr<http::Router>> routers() const = 0;
  virtual std::vector<ScheduledJob> scheduled_jobs() const = 0;
  virtual std::vector<StartupHook> startup_hooks() const = 0;
  virtual std::vector<ResourceVisibilityAdapter> rbac_adapters() const = 0;
  virtual std::vector<QuotaPolicy> quota_policies() const = 0;
  virtual std::optional<ProductSkills> skills() const = 0;
  // Guard key -> tool-name prefixes.
  virtual std::map<std::string, std::vector<std::string>> read_only_tool_prefixes() const = 0;
};

// Empty defaults; subclasses give the manifest and override what they offer.
class BaseProduct : public Product {
 public:
  ProductModels models() const override { return {}; }
  ProductTools tools() const override { return {{}, manifest().name + "."}; }
  std::vector<std::shared_ptr<http::Router>> routers() const override { return {}; }
  std::vector<ScheduledJob> scheduled_jobs() const override { return {}; }
  std::vector<StartupHook> startup_hooks() const override { return {}; }
  std::vector<ResourceVisibilityAdapter> rbac_adapters() const override { return {}; }
  std::vector<QuotaPolicy> quota_policies() const override { return {}; }
  std::optional<ProductSkills> skills() const override { return std::nullopt; }
  std::map<std::string, std::vector<std::string>> read_only_tool_prefixes() const override {
    return {};
  }
};

}  // namespace korvana::auth
