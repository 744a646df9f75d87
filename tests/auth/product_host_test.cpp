/*
 * Checks how the host loads products from entry points, gathers what they offer and runs their
 * hooks, and that one broken product does not stop the others. Fake products with adjustable
 * fields are handed to the host through factories, and results are compared together with the
 * captured log lines. Later tests use the process-wide host, factories and guard tables; that
 * state outlives a test, so they reset it before they start and undo their changes at the end.
 */
#include "src/auth/product_host.hpp"

#include <gtest/gtest.h>

#include "src/agent/guards.hpp"
#include "src/auth/products.hpp"
#include "src/storage/platform_tables.hpp"
#include "tests/storage/storage_fixture.hpp"

namespace korvana::auth {
namespace {

using korvana::testing::LogCapture;

// The methods read the public fields at the time of the call. A test keeps its own pointer and can
// change a product after the host has loaded it, for example to make its hooks fail from then on.
class FakeProduct : public BaseProduct {
 public:
  explicit FakeProduct(std::string name) { m_.name = std::move(name); }
  const ProductManifest& manifest() const override { return m_; }
  std::vector<ScheduledJob> scheduled_jobs() const override { return jobs; }
  std::vector<StartupHook> startup_hooks() const override {
    if (hooks_fail) throw std::runtime_error("no hooks");
    return hooks;
  }
  std::map<std::string, std::vector<std::string>> read_only_tool_prefixes() const override {
    return prefixes;
  }
  std::vector<QuotaPolicy> quota_policies() const override {
    if (quota_fail) throw std::runtime_error("broken");
    return {{"send_message", "daily_send_message_limit", ""}};
  }
  ProductManifest m_;
  std::vector<ScheduledJob> jobs;
  std::vector<StartupHook> hooks;
  bool hooks_fail = false;
  bool quota_fail = false;
  std::map<std::string, std::vector<std::string>> prefixes;
};

// Seven entries go in: two load, and five fail in different ways. The products then contribute
// overlapping or failing parts, and the host has to merge or skip them without throwing.
TEST(ProductHost, DegradedEntriesAndCollections) {
  auto hr = std::make_shared<FakeProduct>("hr");
  hr->jobs = {{"sync", IntervalTrigger{300}, [] {}},
              {"daily", CronTrigger{3, 0, std::nullopt, std::nullopt}, [] {}}};
  hr->prefixes = {{"rpa_pause", {"job.", "candidate.get"}}};
  int ran = 0;
  hr->hooks = {{"remote only", [&] { ++ran; }, {"remote"}},
               {"fails", [] { throw std::runtime_error("boom"); }},
               {"both", [&] { ++ran; }}};
  auto other = std::make_shared<FakeProduct>("crm");
  // Uses the job id "sync" a second time, on purpose, to provoke the conflict message.
  other->jobs = {{"sync", IntervalTrigger{60}, [] {}}};
  other->prefixes = {{"rpa_pause", {"crm.", "job."}}, {"active_hours", {"crm.list"}}};
  other->quota_fail = true;

  // The first two factories return the very objects held by the test, so later changes to them
  // reach the host. The last entry given to the host has no factory here and must be reported as a
  // module that cannot be found.
  FactoryTable table = {
      {"a.hr:Hr", [&] { return hr; }},
      {"a.crm:Crm", [&] { return other; }},
      {"a.dup:Dup", [] { return std::make_shared<FakeProduct>("hr"); }},
      {"a.null:Null", [] { return std::shared_ptr<Product>(); }},
      {"a.throws:T", []() -> std::shared_ptr<Product> { throw std::runtime_error("ctor failed"); }},
  };
  // Must exist before the host, because the entries are loaded, and the failures logged, while the
  // host is constructed.
  LogCapture log;
  ProductHost host({"a.hr:Hr", "no-colon", "a.crm:Crm", "a.dup:Dup", "a.null:Null", "a.throws:T",
                    "src.domains.qln.product:QlnProduct"},
                   table);
  // The names keep the order of the entries, and the second product called hr does not push out
  // the first.
  EXPECT_EQ(host.names(), (std::vector<std::string>{"hr", "crm"}));
  std::vector<std::pair<std::string, std::string>> degraded = {
      {"no-colon", "entry-point 格式应为 'module:attr', 收到 'no-colon'"},
      {"a.dup:Dup", "product name 冲突: 'hr' (a.dup:Dup)"},
      {"a.null:Null", "a.null:Null 不满足 Product 契约(缺方法/property)"},
      {"a.throws:T", "ctor failed"},
      {"src.domains.qln.product:QlnProduct", "No module named 'src.domains.qln.product'"},
  };
  EXPECT_EQ(host.degraded(), degraded);
  EXPECT_EQ(log.count("加载失败(degraded, 不阻塞其它 product)"), 5);

  // Two jobs from hr and one from crm: the clash over "sync" is logged, but neither job is
  // dropped.
  EXPECT_EQ(host.collect_scheduled_jobs().size(), 3u);
  EXPECT_EQ(log.count("[product_host] job_id 跨 product 冲突: sync"), 1);
  auto prefixes = host.collect_read_only_prefixes();
  // The prefixes of both products are joined and sorted, and "job.", given by both, appears once.
  EXPECT_EQ(prefixes["rpa_pause"], (std::vector<std::string>{"candidate.get", "crm.", "job."}));
  EXPECT_EQ(prefixes["active_hours"], (std::vector<std::string>{"crm.list"}));
  EXPECT_EQ(host.collect_quota_policies().size(), 1u);  // the failing product contributes nothing
  EXPECT_EQ(log.count("[product_host] crm.quota_policies 收集失败(跳过): broken"), 1);

  auto tools = host.collect_tools();
  // A product without tools still gets an entry, with an empty class list and its name plus a dot
  // as the namespace.
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_TRUE(tools[0].tool_classes.empty());
  EXPECT_EQ(tools[0].namespace_, "hr.");
  EXPECT_TRUE(host.collect_routers().empty());
  EXPECT_TRUE(host.collect_skills().empty());

  other->hooks_fail = true;
  auto local = host.run_startup_hooks("local");
  // For hr only "both" counts: "remote only" does not apply to this mode, and "fails" throws,
  // which does not keep the hook after it from running. The -1 for crm means that its hooks could
  // not even be listed, unlike 0 for none run.
  EXPECT_EQ(local, (std::map<std::string, int>{{"hr", 1}, {"crm", -1}}));
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(log.count("[product_host] hr startup hook fails 失败(不阻塞): boom"), 1);
  // In remote mode "remote only" and "both" succeed, which makes 2; the failing hook is again not
  // counted.
  EXPECT_EQ(host.run_startup_hooks("remote")["hr"], 2);
}

// A hook that waits for the listen runs only with the after-listen hooks;
// every hook's stop runs at the stop, last first.
TEST(ProductHost, HooksThatWaitForTheListenRunOnlyOnceItListens) {
  auto hr = std::make_shared<FakeProduct>("hr");
  std::vector<std::string> ran;
  hr->hooks = {{.name = "before", .fn = [&] { ran.push_back("before"); }},
               {.name = "after",
                .fn = [&] { ran.push_back("after"); },
                .after_listen = true,
                .stop = [&] { ran.push_back("stop after"); }},
               {.name = "first", .fn = [] {}, .stop = [&] { ran.push_back("stop first"); }}};
  ProductHost host({"a.hr:Hr"}, {{"a.hr:Hr", [&] { return hr; }}});
  // Counts "before" and "first". The function of "first" does nothing, so only "before" shows up
  // in the record.
  EXPECT_EQ(host.run_startup_hooks("remote")["hr"], 2);
  EXPECT_EQ(ran, std::vector<std::string>{"before"});
  EXPECT_EQ(host.run_after_listen_hooks("remote")["hr"], 1);
  host.stop_startup_hooks();
  // The stops go backwards through the list of hooks, not through the order in which they ran.
  // "after" ran last, yet "first" stands behind it in the list and is stopped before it.
  EXPECT_EQ(ran, (std::vector<std::string>{"before", "after", "stop first", "stop after"}));
}

TEST(ProductHost, ProcessWideHostWithoutProductsStillServes) {
  korvana::testing::EnvGuard env;
  // Drops a host left by an earlier test, so that the next call builds one from the factories
  // installed now.
  reset_product_host();
  ProductHost& host = get_product_host();
  // Without installed factories both entry points are degraded.
  if (installed_product_factories().empty()) {
    // Having no products at all is a valid state: the two entries are recorded as degraded, and
    // the collecting calls return empty results instead of throwing.
    EXPECT_EQ(host.degraded().size(), 2u);
    EXPECT_TRUE(register_all_product_tools().empty());
    EXPECT_EQ(host.import_product_models(), 0);
  }
  EXPECT_EQ(host.degraded().back().first, "src.domains.qln.product:QlnProduct");
  reset_product_host();
}

TEST(ProductHost, GuardsLoadThePrefixesAndQuotaActionsOfTheProducts) {
  auto hr = std::make_shared<FakeProduct>("hr");
  hr->prefixes = {{"rpa_pause", {"hr.list_"}}, {"active_hours", {"hr.get_"}}};
  // The factory outlives this scope until it is replaced, so it holds its own copy of the pointer
  // and not a reference. It must be installed before the reset, as the next host is built from it.
  install_product_factory(PRODUCT_ENTRYPOINTS.front(), [hr] { return hr; });
  reset_product_host();
  // Empties what the guards already know, so that the answers below can only come from the fake
  // product.
  agent::clear_read_only_prefixes();
  agent::clear_quota_policies();
  install_guard_loaders();
  EXPECT_TRUE(agent::is_read_only_tool("rpa_pause", "hr.list_jobs"));
  // The prefixes belong to one guard each: "hr.get_" was given for active_hours and must not count
  // for rpa_pause.
  EXPECT_FALSE(agent::is_read_only_tool("rpa_pause", "hr.get_job"));
  EXPECT_TRUE(agent::is_read_only_tool("active_hours", "hr.get_job"));
  EXPECT_TRUE(agent::is_quota_enforced("send_message"));
  EXPECT_FALSE(agent::is_quota_enforced("greet"));
  agent::clear_read_only_prefixes();
  agent::clear_quota_policies();
  // Takes the factory out again. The database test further down asserts that no factory is
  // installed and would fail otherwise.
  install_product_factory(PRODUCT_ENTRYPOINTS.front(), nullptr);
  reset_product_host();
}

class ProductModelStepTest : public korvana::testing::StorageTest {
 protected:
  // The model step is kept for the whole process. If it stayed, creating the database in a later
  // test would load products and log their failures there too.
  void TearDown() override {
    storage::set_product_model_step(nullptr);
    reset_product_host();
    StorageTest::TearDown();
  }
};

TEST_F(ProductModelStepTest, DatabaseCreationLogsTheDegradedProducts) {
  ASSERT_TRUE(installed_product_factories().empty());  // this program holds no product here
  reset_product_host();
  // Has to be set before init_db, which runs the step while it creates the database.
  install_product_model_step();
  LogCapture log;
  storage::init_db();
  EXPECT_EQ(log.count("[init_db] ⚠️ product 入口加载降级, 以下 product 的 ORM "
                      "表可能未建(将丢表): "
                      "[('src.domains.hr.product:HrProduct', "
                      "\"No module named 'src.domains.hr.product'\"), "
                      "('src.domains.qln.product:QlnProduct', "
                      "\"No module named 'src.domains.qln.product'\")]"),
            1)
      << log.text();
  // The degraded products cost only their own tables; the platform tables are still created.
  EXPECT_TRUE(
      storage::db().read([](storage::Connection& c) { return storage::table_exists(c, "users"); }));
}

TEST(ProductRegistryTable, RolesAndReplacement) {
  auto hr = get_product_registry().get("hr");
  ASSERT_TRUE(hr);
  EXPECT_EQ(hr->roles, (std::vector<std::string>{"hr_leader", "hr", "viewer"}));
  EXPECT_EQ(hr->display_name, "AI Korvana");
  EXPECT_FALSE(get_product_registry().get("unknown"));
  EXPECT_EQ(get_product_registry().names(), (std::vector<std::string>{"hr", "qln"}));
  // A registry of its own, so that the test entries do not leak into the shared one. Adding "a"
  // again replaces its data but keeps its place, so the order stays a, b.
  ProductRegistry r;
  r.add({"a", "A", {}});
  r.add({"b", "B", {}});
  r.add({"a", "A2", {"x"}});
  EXPECT_EQ(r.names(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r.get("a")->display_name, "A2");
}

}  // namespace
}  // namespace korvana::auth
