// The product registry: code, display name and legal role codes of each
// product, used by permission checks and authorization writes.
#pragma once
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace korvana::auth {

struct ProductSpec {
  std::string name;
  std::string display_name;
  std::vector<std::string> roles;
};

// "hr" (AI Korvana) and "qln" (AI Quillon), in this order.
extern const std::vector<ProductSpec> PRODUCTS;

// Specs by name in registration order; registering a name again replaces
// the earlier spec in place. Thread-safe.
class ProductRegistry {
 public:
  void add(ProductSpec spec);
  std::optional<ProductSpec> get(const std::string& name) const;
  std::vector<ProductSpec> all() const;
  std::vector<std::string> names() const;

 private:
  mutable std::mutex mu_;
  std::vector<ProductSpec> specs_;
};

// The process-wide registry, filled from PRODUCTS at first use.
ProductRegistry& get_product_registry();

}  // namespace korvana::auth
