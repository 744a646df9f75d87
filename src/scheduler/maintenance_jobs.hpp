// The maintenance jobs' links to pieces outside the scheduler: the pull of
// HR decisions from the Feishu bitables and the Feishu upsert of one
// candidate. They default to the Feishu modules; a hook set empty makes its
// job skip with a reason instead of failing.
//
//   scheduler::set_maintenance_hooks({.pull_hr_decisions = fake_pull});
#pragma once
#include <functional>
#include <string>

#include "src/core/json.hpp"

namespace korvana::scheduler {

struct MaintenanceHooks {
  // Pulls HR decisions from the current tenant's bitables; its summary
  // record. Throws on failure.
  std::function<Json()> pull_hr_decisions;
  // Writes one candidate (by its key) into the current tenant's candidate
  // bitable; whether a row was written. Throws on failure.
  std::function<bool(const std::string& data_id)> feishu_upsert_candidate;
};
void set_maintenance_hooks(MaintenanceHooks hooks);
// The Feishu modules' pull and upsert, the hooks a process starts with.
MaintenanceHooks default_maintenance_hooks();

}  // namespace korvana::scheduler
