#include "src/auth/product_host.hpp"
#include "src/domains/hr/product.hpp"
#include "src/storage/table.hpp"

namespace korvana::domains::hr {
namespace {

TEST(HrProduct, LoadsThroughTheHostWhileTheSiblingProductStaysDegraded) {
  install_hr_product();
  auth::ProductHost host(auth::PRODUCT_ENTRYPOINTS, auth::installed_product_factories());
  EXPECT_EQ(host.names(), std::vector<std::string>{"hr"});
  auto hr = host.get("hr");
  ASSERT_TRUE(hr);
  EXPECT_EQ(hr->manifest().display_name, "AI Korvana");
  EXPECT_EQ(hr->manifest().roles, (std::vector<std::string>{"hr_leader", "hr", "viewer"}));
  EXPECT_TRUE(host.collect_routers().empty());
  ASSERT_EQ(host.collect_models().size(), 1u);
  EXPECT_EQ(host.collect_models()[0].module_paths, std::vector<std::string>{"hr"});
  ASSERT_EQ(host.degraded().size(), 1u);
  EXPECT_EQ(host.degraded()[0].first, "src.domains.qln.product:QlnProduct");
}

}  // namespace
}  // namespace korvana::domains::hr
