#include "src/domains/hr/product/product.hpp"

#include "src/auth/product_host.hpp"
#include "src/auth/products.hpp"
#include "src/domains/hr/agent_tools/db_tools.hpp"
#include "src/domains/hr/agent_tools/schedule_tools.hpp"
#include "src/domains/hr/agent_tools/site_tools.hpp"
#include "src/domains/hr/product/startup.hpp"
#include "src/domains/hr/repository/agent_runs.hpp"
#include "src/domains/hr/repository/candidates.hpp"
#include "src/domains/hr/tables/hr_tables.hpp"

namespace korvana::domains::hr::product {
namespace {

class HrProduct final : public auth::BaseProduct {
 public:
  HrProduct() {
    manifest_.name = "hr";
    for (const auto& spec : auth::PRODUCTS) {
      if (spec.name != "hr") continue;
      manifest_.display_name = spec.display_name;
      manifest_.roles = spec.roles;
    }
    manifest_.description = "招聘自动化";
  }
  const auth::ProductManifest& manifest() const override { return manifest_; }
  auth::ProductModels models() const override { return {{"hr"}}; }
  // The agent tools under the names the prompts and permission policies use.
  auth::ProductTools tools() const override {
    auth::ProductTools out{{}, "hr."};
    for (auto&& list : {agent_tools::db_tool_factories(), agent_tools::schedule_tool_factories(),
                        agent_tools::site_tool_factories()})
      out.tool_classes.insert(out.tool_classes.end(), list.begin(), list.end());
    return out;
  }
  // The daily quotas the guards enforce; boss.send_message and
  // boss.send_invite declare "send_message" as their quota action.
  std::vector<auth::QuotaPolicy> quota_policies() const override {
    return {{"send_message", "daily_send_message_limit", "对候选人发送的消息（打招呼、回复、面试邀请等）"},
            {"request_resume", "daily_request_resume_limit", "向候选人求简历"},
            {"active_greeting", "daily_active_greeting_limit", "主动打招呼"}};
  }
  // Query tools pass both the working-hours and the pause guard; the scene
  // scan only observes, so it may run after hours, but a paused client
  // drives nothing.
  std::map<std::string, std::vector<std::string>> read_only_tool_prefixes() const override {
    return {{"active_hours", {"db.", "boss.scan_state_bundle"}}, {"rpa_pause", {"db."}}};
  }
  // After the task-queue workers have started, on the server only; the
  // scheduler (and with it every agent tick) starts after them. Before the
  // listen only what costs nothing per stored row; every pass over stored
  // rows waits for it.
  std::vector<auth::StartupHook> startup_hooks() const override {
    return {{.name = "register_profile_handler",
             .fn = [] { register_profile_handler(); },
             .deploy_modes = {"remote"}},
            // Before any run of this process exists: the runs still
            // "running" are an earlier process's.
            {.name = "note_orphaned_agent_runs",
             .fn = [] { note_orphaned_agent_runs(); },
             .deploy_modes = {"remote"}},
            {.name = "recover_orphan_profiles",
             .fn = [] { recover_orphan_profiles(); },
             .deploy_modes = {"remote"},
             .after_listen = true},
            {.name = "sweep_orphaned_agent_runs",
             .fn = [] { start_orphaned_agent_run_sweep(); },
             .deploy_modes = {"remote"},
             .after_listen = true,
             .stop = [] { stop_orphaned_agent_run_sweep(); }},
            {.name = "backfill_agent_run_list",
             .fn = [] { repo::start_agent_run_list_backfill(); },
             .deploy_modes = {"remote"},
             .after_listen = true,
             .stop = [] { repo::stop_agent_run_list_backfill(); }},
            {.name = "fill_candidate_name_keys",
             .fn = [] { repo::start_candidate_name_key_fill(); },
             .deploy_modes = {"remote"},
             .after_listen = true,
             .stop = [] { repo::stop_candidate_name_key_fill(); }},
            // Until filled, self-only sight misses an ownerless candidate
            // (fails closed); team sight goes by the row's team as after.
            {.name = "fill_candidate_owners",
             .fn = [] { repo::start_candidate_owner_fill(); },
             .deploy_modes = {"remote"},
             .after_listen = true,
             .stop = [] { repo::stop_candidate_owner_fill(); }},
            {.name = "fill_interaction_job_titles",
             .fn = [] { repo::start_interaction_job_title_fill(); },
             .deploy_modes = {"remote"},
             .after_listen = true,
             .stop = [] { repo::stop_interaction_job_title_fill(); }}};
  }

 private:
  auth::ProductManifest manifest_;
};

}  // namespace

void install_hr_product() {
  hr_process_start();  // this process's start, for the orphaned-run rule
  install_hr_table_module();
  auth::install_product_factory(kHrProductEntryPoint,
                                [] { return std::make_shared<HrProduct>(); });
}

}  // namespace korvana::domains::hr::product
