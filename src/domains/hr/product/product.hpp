// The HR product as the platform's product host sees it: manifest "hr" with
// its built-in roles and the HR table module. Its routes are mounted by the
// web shell, so it declares no routers.
#pragma once

namespace korvana::domains::hr::product {

// The entry-point text under which the product host finds the HR product.
inline constexpr const char* kHrProductEntryPoint = "src.domains.hr.product:HrProduct";

// Installs the HR product's factory into the product host's table and its
// table module into the table registry. Call once at start-up, before the
// product host is first used. Idempotent.
void install_hr_product();

}  // namespace korvana::domains::hr::product
