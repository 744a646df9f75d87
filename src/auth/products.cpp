/*
 * Keeps a mutex-guarded list of product specs, searched linearly by name, and seeds the shared
 * instance from a built-in table.
 */
#include "src/auth/products.hpp"

namespace korvana::auth {

const std::vector<ProductSpec> PRODUCTS = {
    {"hr", "AI Korvana", {"hr_leader", "hr", "viewer"}},
    {"qln", "AI Quillon", {"qln_admin", "qln_purchase", "qln_ops", "qln_logistics", "qln_viewer"}},
};

void ProductRegistry::add(ProductSpec spec) {
  std::lock_guard lock(mu_);
  for (auto& s : specs_) {
    if (s.name == spec.name) {
      // Overwriting in place keeps the product's position, so all() and names() do not reorder.
      s = std::move(spec);
      return;
    }
  }
  specs_.push_back(std::move(spec));
}

std::optional<ProductSpec> ProductRegistry::get(const std::string& name) const {
  std::lock_guard lock(mu_);
  for (const auto& s : specs_)
    if (s.name == name) return s;
  return std::nullopt;
}

std::vector<ProductSpec> ProductRegistry::all() const {
  std::lock_guard lock(mu_);
  return specs_;
}

std::vector<std::string> ProductRegistry::names() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& s : specs_) out.push_back(s.name);
  return out;
}

// Built once even when threads race to the first call, and never deleted, so it outlives other
// statics. Calling it from another file's static initialiser could find PRODUCTS still empty.
ProductRegistry& get_product_registry() {
  static ProductRegistry* registry = [] {
    auto* r = new ProductRegistry();
    for (const auto& spec : PRODUCTS) r->add(spec);
    return r;
  }();
  return *registry;
}

}  // namespace korvana::auth
