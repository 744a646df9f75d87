/*
 * Describes the HR product to the product host and installs it. The constructor fills a manifest
 * once from the built-in product list, and the host reads it through the overrides. Two start-up
 * hooks, both limited to the "remote" deploy mode, register the profile handler before orphaned
 * profiles are queued for it.
 */
#include "src/domains/hr/product.hpp"

#include "src/auth/product_host.hpp"
#include "src/auth/products.hpp"
#include "src/domains/hr/startup.hpp"
#include "src/domains/hr/tables/hr_tables.hpp"

namespace korvana::domains::hr {
namespace {

class HrProduct final : public auth::BaseProduct {
 public:
  HrProduct() {
    manifest_.name = "hr";
    // Display name and roles come from the shared product list; with no "hr" entry there, both
    // keep their default values.
    for (const auto& spec : auth::PRODUCTS) {
      if (spec.name != "hr") continue;
      manifest_.display_name = spec.display_name;
      manifest_.roles = spec.roles;
    }
    manifest_.description = "招聘自动化";
  }
  const auth::ProductManifest& manifest() const override { return manifest_; }
  auth::ProductModels models() const override { return {{"hr"}}; }
  // After the task-queue workers have started, on the server only.
  std::vector<auth::StartupHook> startup_hooks() const override {
    return {{.name = "register_profile_handler",
             .fn = [] { register_profile_handler(); },
             .deploy_modes = {"remote"}},
            {.name = "recover_orphan_profiles",
             .fn = [] { recover_orphan_profiles(); },
             .deploy_modes = {"remote"}}};
  }

 private:
  auth::ProductManifest manifest_;
};

}  // namespace

void install_hr_product() {
  install_hr_table_module();
  auth::install_product_factory(kHrProductEntryPoint,
                                [] { return std::make_shared<HrProduct>(); });
}

}  // namespace korvana::domains::hr
