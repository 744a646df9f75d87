#include "src/domains/hr/repository/write_hold.hpp"

#include <algorithm>

#include "src/core/text.hpp"
#include "src/domains/hr/repository/repo_common.hpp"
#include "src/domains/hr/tables/vocabulary.hpp"
#include "src/storage/db.hpp"

namespace korvana::domains::hr::repo {

bool is_held_status(std::string_view status) { return status == status::kNeedsHumanFollowup; }

Json hold_of(const Json& interaction) {
  if (!interaction.is_object()) return nullptr;
  const std::string status = as_text(interaction.value("status", Json()));
  if (!is_held_status(status)) return nullptr;
  std::string reason(core::trim(as_text(interaction.value("rejection_text", Json()))));
  const bool profile_failed = reason.starts_with(kProfileFailedReason);
  if (reason.empty()) reason = kHoldWithoutReason;
  return Json{{"status", status}, {"reason", reason}, {"profile_failed", profile_failed}};
}

std::optional<WriteHold> find_write_hold(const std::vector<std::string>& data_ids,
                                         std::string_view server_stage, std::string_view tenant_id) {
  std::vector<std::string> ids;
  for (const auto& id : data_ids)
    if (!id.empty() && std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  if (!ids.empty()) {
    const std::string tenant = tid(tenant_id);
    auto held = storage::db().read([&](storage::Connection& c) -> std::optional<std::string> {
      for (const auto& id : ids) {
        auto v = c.query_value("SELECT status FROM interactions WHERE tenant_id = ? AND data_id = ?",
                               {tenant, id});
        if (v && v->is_string() && is_held_status(v->get_ref<const std::string&>())) return id;
      }
      return std::nullopt;
    });
    if (held) return WriteHold{*held, "local"};
  }
  if (is_held_status(server_stage)) return WriteHold{"", "server"};
  return std::nullopt;
}

Json held_write_details(const WriteHold& hold) {
  return Json{{"sent", false},
              {"skip_reason", std::string(kHeldSkipReason)},
              {"needs_human_review", true},
              {"held_data_id", hold.data_id},
              {"held_by", hold.held_by}};
}

}  // namespace korvana::domains::hr::repo
