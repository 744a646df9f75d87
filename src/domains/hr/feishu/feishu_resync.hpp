// The full re-push of every profiled candidate (all companies) into the
// bound Feishu bitable, run on a background thread and reported through the
// "sync_now" progress record. HR decisions are pulled from the bitable
// first, so nothing HR wrote there is lost; records are then updated in
// place (by their stored record id, else by "BOSS_DATA_ID") or created,
// highest score first, in pages of the database; nothing is deleted.
//
//   if (!ops_progress::is_running(kResyncTask)) spawn(run_feishu_resync);
#pragma once
#include <functional>
#include <optional>
#include <string>

#include "src/core/json.hpp"

namespace korvana::domains::hr::feishu {

inline constexpr const char* kResyncTask = "sync_now";

struct ResyncHooks {
  // Pushes one candidate of the current tenant; nothing when not pushed.
  std::function<std::optional<Json>(const std::string& data_id)> push;
  // Pulls the HR decisions of one tenant before the push.
  std::function<Json(const std::string& tenant_id)> pull_decisions;
};
ResyncHooks default_resync_hooks();

// The worker: ends the progress record as done (with the counts) or failed.
void run_feishu_resync(const ResyncHooks& hooks = default_resync_hooks());

}  // namespace korvana::domains::hr::feishu
