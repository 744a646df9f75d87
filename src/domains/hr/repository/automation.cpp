/*
 * Keeps the automation switches of owners and tenants (full-auto mode, active greeting,
 * monitoring) and works out the score an invitation needs. Switches are rows in auto_invite_rules
 * and auto_process_settings, told apart by name, each with an enabled flag and a job list; the
 * full-auto switch lives in both tables and is written to both in one transaction. When jobs
 * disappear, their ids are pruned from those lists, a full-auto row left without jobs goes off,
 * and an event is written that auto_mode_notice later turns into a message. Functions that take a
 * Connection work inside whatever transaction the caller holds.
 */
#include "src/domains/hr/repository/automation.hpp"

#include <functional>
#include <map>
#include <stdexcept>

#include "src/config/config.hpp"
#include "src/core/clock.hpp"
#include "src/core/env.hpp"
#include "src/core/text.hpp"
#include "src/domains/hr/repository/events.hpp"
#include "src/domains/hr/repository/repo_common.hpp"
#include "src/domains/hr/repository/switch_jobs.hpp"
#include "src/domains/hr/tables/interview_tables.hpp"
#include "src/storage/db.hpp"
#include "src/storage/table.hpp"

namespace korvana::domains::hr::repo {

using storage::Connection;
using storage::Params;

namespace {

// The job ids of a stored list; nothing when it does not parse.
std::optional<JobIdSet> parse_job_ids(const Json& stored_value) {
  // Null and blank text mean a valid empty list, while a value that cannot be read gives nullopt.
  // The pruning depends on this difference, because it leaves unreadable lists as they are.
  if (stored_value.is_null()) return JobIdSet{};
  Json list = stored_value;
  if (stored_value.is_string()) {
    const auto& text = stored_value.get_ref<const std::string&>();
    if (core::trim(text).empty()) return JobIdSet{};
    // A parse failure yields the discarded value, which is not an array and so ends as nullopt in
    // the check below.
    list = parse_json_or(text, Json(Json::value_t::discarded));
  }
  if (!list.is_array()) return std::nullopt;
  JobIdSet out;
  for (const auto& element : list) {
    auto id = as_int(element);
    // One element that is not an id rejects the whole list, so a caller never works from part of
    // it.
    if (!id) return std::nullopt;
    out.insert(*id);
  }
  return out;
}

// The flag may come back as a boolean or as a number, where anything but 0 is on. Null and text
// count as off, even the text "1".
bool switch_on(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  return false;
}

// The newest "__auto_mode__" invitation rule of a tenant.
constexpr const char* kNewestAutoModeRule =
    "SELECT enabled, job_ids, min_ai_score FROM auto_invite_rules WHERE tenant_id = ? AND name = ? "
    "ORDER BY updated_at IS NULL, updated_at DESC, id DESC LIMIT 1";

// Each owner can have a full-auto rule, so a tenant may hold several; the one updated last speaks
// for the tenant. Rows without an updated_at sort last, and a tie goes to the higher id.
std::optional<Json> newest_auto_mode_rule(Connection& c, const std::string& tenant) {
  return c.query_one(kNewestAutoModeRule, {tenant, std::string(kAutoModeRuleName)});
}

// Without an owner the database is not asked. Should an owner have duplicate rows, the lowest id
// wins, the same choice owner_switch_row makes for the writers.
std::optional<Json> greeting_row(std::optional<int64_t> owner, std::string_view tenant_id) {
  if (!owner) return std::nullopt;
  return storage::db().read([&](Connection& c) {
    return c.query_one(
        "SELECT enabled, job_ids FROM auto_process_settings WHERE tenant_id = ? AND "
        "owner_user_id = ? AND name = ? ORDER BY id LIMIT 1",
        {tid(tenant_id), *owner, std::string(kActiveGreetingRuleName)});
  });
}

// The tenant clause ("" for every tenant) and its parameters.
std::string switch_tenant_clause(const std::optional<std::string>& tenant_id, Params& params) {
  // The clause starts with AND, so it must follow an existing condition, and the parameters before
  // it must already be in `params` when this is called.
  if (!tenant_id) return "";
  params.push_back(*tenant_id);
  return " AND tenant_id = ?";
}

// Looks at the tenant's newest full-auto rule, then the environment variable, then the built-in
// default. If the newest rule has no score, older rules are not searched.
double threshold_fallback(Connection& c, const std::string& tenant) {
  if (auto rule = newest_auto_mode_rule(c, tenant); rule && (*rule)["min_ai_score"].is_number()) {
    return (*rule)["min_ai_score"].get<double>();
  }
  auto raw = env::get("AUTO_INVITE_MIN_SCORE");
  if (!raw) return kDefaultInviteMinScore;
  auto v = core::parse_double(*raw);
  // A malformed setting throws instead of quietly falling back to the default. This shows only
  // when no rule supplied a score, since the variable is not read before that.
  if (!v) throw std::invalid_argument("AUTO_INVITE_MIN_SCORE is not a number: " + *raw);
  return *v;
}

}  // namespace

bool in_active_hours() {
  // The flag overrides both the weekday and the hour test.
  if (env::parse_flag(env::get("ACTIVE_HOURS_ALWAYS_ON"), false)) return true;
  core::CivilTime cn = core::civil(core::now_cn());
  if (cn.weekday >= 5) return false;
  const auto& cfg = config::config();
  // The start hour is included and the end hour is not: with 9 and 18, 17:59 is inside and 18:00
  // is outside. A start later than the end matches no hour, so the window cannot run past
  // midnight.
  return cfg.active_hour_start <= cn.hour && cn.hour < cfg.active_hour_end;
}

// Nothing means the owner has no greeting row, which a caller can tell from a row that is switched
// off.
std::optional<bool> active_greeting_setting(std::optional<int64_t> owner_user_id,
                                            std::string_view tenant_id) {
  auto row = greeting_row(owner_user_id, tenant_id);
  if (!row) return std::nullopt;
  return switch_on((*row)["enabled"]);
}

bool active_greeting_enabled(std::optional<int64_t> owner_user_id, std::string_view tenant_id) {
  // The environment flag is a master switch, off by default. While it is off, the owner's row is
  // not even read.
  if (!env::flag("AGENT_ACTIVE_GREETING_ENABLED", false) || !owner_user_id) return false;
  return active_greeting_setting(owner_user_id, tenant_id).value_or(false);
}

// The enabled flag is not looked at, so the list of a switched-off greeting is returned too. A
// missing owner, a missing row and an unreadable list all give the empty set.
JobIdSet active_greeting_job_ids_for_owner(std::optional<int64_t> owner_user_id,
                                           std::string_view tenant_id) {
  auto row = greeting_row(owner_user_id, tenant_id);
  if (!row) return {};
  return parse_job_ids((*row)["job_ids"]).value_or(JobIdSet{});
}

JobUnion local_auto_mode_job_ids_union(std::string_view tenant_id) {
  auto rows = storage::db().read([&](Connection& c) {
    return c.query(
        "SELECT enabled, job_ids FROM auto_process_settings WHERE tenant_id = ? AND name = ?",
        {tid(tenant_id), std::string(kAutoModeRuleName)});
  });
  JobUnion out;
  // Counts switched-off rows as well, so a caller can tell a tenant that never set the switch from
  // one where it is off or names no jobs.
  out.any_row = !rows.empty();
  for (const auto& row : rows) {
    if (!switch_on(row["enabled"])) continue;
    // An unreadable list adds nothing, and the other rows still count.
    if (auto ids = parse_job_ids(row["job_ids"])) out.job_ids.insert(ids->begin(), ids->end());
  }
  return out;
}

std::optional<int64_t> upsert_auto_process_setting_sync(std::optional<int64_t> owner_user_id,
                                                        std::string_view name, bool enabled,
                                                        std::optional<std::string> job_ids,
                                                        std::string_view tenant_id) {
  if (!owner_user_id) return std::nullopt;
  const std::string tenant = tid(tenant_id);
  const auto& table = auto_process_settings_table();
  // The lookup and the write share one transaction, so the choice between update and insert rests
  // on the row as that transaction sees it.
  return storage::db().transaction([&](Connection& c) -> std::optional<int64_t> {
    Json values = {{"enabled", enabled}};
    // Without `job_ids` an update keeps the stored list, so a switch can be toggled without losing
    // its jobs; an insert then leaves the column unset.
    if (job_ids) values["job_ids"] = *job_ids;
    auto id = c.query_value(
        "SELECT id FROM auto_process_settings WHERE tenant_id = ? AND owner_user_id = ? AND name = "
        "? "
        "ORDER BY id LIMIT 1",
        {tenant, *owner_user_id, std::string(name)});
    if (id) {
      storage::update(c, table, values, storage::Where().eq("id", *id));
      return id->get<int64_t>();
    }
    values["tenant_id"] = tenant;
    values["owner_user_id"] = *owner_user_id;
    values["name"] = std::string(name);
    return storage::insert(c, table, values);
  });
}

AutoModeSetting auto_mode_setting(std::string_view tenant_id) {
  const std::string tenant = tenant_id.empty() ? "default" : std::string(tenant_id);
  auto rule = storage::db().read([&](Connection& c) { return newest_auto_mode_rule(c, tenant); });
  // Without a rule the result is the default-made setting; `exists` is set to true only for a rule
  // that was found.
  if (!rule) return {};
  AutoModeSetting out;
  out.exists = true;
  out.enabled = switch_on((*rule)["enabled"]);
  out.job_ids = parse_job_ids((*rule)["job_ids"]).value_or(JobIdSet{});
  return out;
}

// Reads the invitation rules, where local_auto_mode_job_ids_union reads the process settings.
// Without a tenant the union spans all of them.
JobUnion auto_mode_job_whitelist_union(std::optional<std::string> tenant_id) {
  // The name is bound first because its question mark comes before the tenant clause that is
  // appended.
  Params params{std::string(kAutoModeRuleName)};
  std::string sql = "SELECT enabled, job_ids FROM auto_invite_rules WHERE name = ?" +
                    switch_tenant_clause(tenant_id, params);
  auto rows = storage::db().read([&](Connection& c) { return c.query(sql, params); });
  JobUnion out;
  out.any_row = !rows.empty();
  for (const auto& row : rows) {
    if (!switch_on(row["enabled"])) continue;
    if (auto ids = parse_job_ids(row["job_ids"])) out.job_ids.insert(ids->begin(), ids->end());
  }
  return out;
}

// Rows come back undecoded and include rules that are switched off; the caller has to test
// `enabled` and parse `job_ids` itself.
std::vector<Json> auto_mode_rule_rows() {
  return storage::db().read([](Connection& c) {
    return c.query("SELECT tenant_id, enabled, job_ids FROM auto_invite_rules WHERE name = ?",
                   {std::string(kAutoModeRuleName)});
  });
}

std::map<int64_t, JobIdSet> auto_mode_whitelist_by_owner(std::optional<std::string> tenant_id) {
  Params params{std::string(kAutoModeRuleName)};
  std::string sql =
      "SELECT owner_user_id, enabled, job_ids FROM auto_process_settings WHERE name = ?" +
      switch_tenant_clause(tenant_id, params);
  auto rows = storage::db().read([&](Connection& c) { return c.query(sql, params); });
  std::map<int64_t, JobIdSet> out;
  for (const auto& row : rows) {
    auto owner = as_int(row["owner_user_id"]);
    if (!owner || !switch_on(row["enabled"])) continue;
    JobIdSet ids = parse_job_ids(row["job_ids"]).value_or(JobIdSet{});
    // An owner gets an entry only with at least one job, so no entry can mean off, empty or
    // unreadable. Without a tenant filter, rows of the same owner id in different tenants merge
    // into one set.
    if (!ids.empty()) out[*owner].insert(ids.begin(), ids.end());
  }
  return out;
}

double get_invite_score_threshold(std::optional<int64_t> job_id, std::string_view tenant_id) {
  const std::string tenant = tid(tenant_id);
  return storage::db().read([&](Connection& c) {
    if (job_id) {
      auto v = c.query_value("SELECT invite_min_score FROM jobs WHERE tenant_id = ? AND id = ?",
                             {tenant, *job_id});
      // A job's own score wins, including 0, which is a number and not a missing value. With 70 on
      // the job and 60 on the tenant's rule the result is 70; a null score or an unknown job gives
      // 60.
      if (v && v->is_number()) return v->get<double>();
    }
    return threshold_fallback(c, tenant);
  });
}

ThresholdMap get_invite_score_threshold_map(std::string_view tenant_id) {
  const std::string tenant = tid(tenant_id);
  return storage::db().read([&](Connection& c) {
    ThresholdMap out;
    // Worked out even when each job has its own score, so a malformed AUTO_INVITE_MIN_SCORE can
    // throw here although no job would need the fallback.
    out.default_threshold = threshold_fallback(c, tenant);
    for (const auto& row : c.query("SELECT id, invite_min_score FROM jobs WHERE tenant_id = ? AND "
                                   "invite_min_score IS NOT NULL",
                                   {tenant})) {
      // Only jobs with a score of their own enter the map; for the others the reader uses
      // default_threshold, which gives the same answer as get_invite_score_threshold.
      if (row["invite_min_score"].is_number())
        out.by_job[json_int(row, "id")] = row["invite_min_score"].get<double>();
    }
    return out;
  });
}

namespace {

// Takes the connection so that, inside a transaction, it sees rows that transaction has just
// written. Ordering by id makes repeated calls settle on the same row if there are duplicates.
std::optional<Json> owner_switch_row(Connection& c, const storage::Table& table,
                                     const std::string& tenant, int64_t owner,
                                     std::string_view name) {
  storage::SelectOptions by_id;
  by_id.order_by = "id";
  return storage::select_one(c, table,
                             storage::Where()
                                 .eq("tenant_id", tenant)
                                 .eq("owner_user_id", owner)
                                 .eq("name", std::string(name)),
                             by_id);
}

}  // namespace

std::optional<Json> owner_invite_rule(int64_t owner_user_id, std::string_view name,
                                      std::string_view tenant_id) {
  const std::string tenant = tid(tenant_id);
  return storage::db().read([&](Connection& c) {
    return owner_switch_row(c, auto_invite_rules_table(), tenant, owner_user_id, name);
  });
}

std::optional<Json> owner_process_setting(int64_t owner_user_id, std::string_view name,
                                          std::string_view tenant_id) {
  const std::string tenant = tid(tenant_id);
  return storage::db().read([&](Connection& c) {
    return owner_switch_row(c, auto_process_settings_table(), tenant, owner_user_id, name);
  });
}

// The monitoring setting is the owner's row without a name, stored as an empty string or as null;
// both forms are matched.
std::optional<Json> owner_monitor_setting(int64_t owner_user_id, std::string_view tenant_id) {
  return storage::select_one(auto_process_settings_table(),
                             storage::Where()
                                 .eq("tenant_id", tid(tenant_id))
                                 .eq("owner_user_id", owner_user_id)
                                 .raw("(name = '' OR name IS NULL)"));
}

void save_owner_monitor_setting(int64_t owner_user_id, const Json& values,
                                std::string_view tenant_id) {
  const std::string tenant = tid(tenant_id);
  if (auto row = owner_monitor_setting(owner_user_id, tenant)) {
    storage::update(auto_process_settings_table(), values,
                    storage::Where().eq("id", (*row)["id"]).eq("tenant_id", tenant));
    return;
  }
  // The identity columns are set after the copy, so they win over the same keys in `values`. The
  // empty name is what lets owner_monitor_setting find the row again.
  Json row = values;
  row["tenant_id"] = tenant;
  row["owner_user_id"] = owner_user_id;
  row["name"] = "";
  storage::insert(auto_process_settings_table(), row);
}

// Writes the owner's full-auto switch to the invitation rule and the process setting in one
// transaction, so that the two cannot end up with different flags or job lists. The score belongs
// to the rule alone.
AutoModeWrite set_owner_auto_mode(int64_t owner_user_id, bool enabled,
                                  const std::string& job_ids_text,
                                  std::optional<int64_t> min_ai_score, std::string_view tenant_id) {
  const std::string tenant = tid(tenant_id);
  const std::string name(kAutoModeRuleName);
  AutoModeWrite out;
  storage::db().transaction([&](Connection& c) {
    const auto& rules = auto_invite_rules_table();
    const auto& settings = auto_process_settings_table();
    auto rule = owner_switch_row(c, rules, tenant, owner_user_id, name);
    out.threshold_changed = false;
    if (!rule) {
      Json values = {{"tenant_id", tenant},
                     {"owner_user_id", owner_user_id},
                     {"name", name},
                     {"enabled", enabled},
                     {"job_ids", job_ids_text}};
      // A new rule given a score counts as a changed threshold; without one the column is left
      // unset and nothing is reported as changed.
      if (min_ai_score) {
        values["min_ai_score"] = *min_ai_score;
        out.threshold_changed = true;
      }
      storage::insert(c, rules, values);
    } else {
      Json values = {{"enabled", enabled}, {"job_ids", job_ids_text}};
      // With 70 stored, passing 70 leaves the score alone and passing 75 writes it and reports a
      // change. Passing none keeps the stored score, so this call cannot clear it.
      if (min_ai_score && as_int((*rule)["min_ai_score"]) != min_ai_score) {
        values["min_ai_score"] = *min_ai_score;
        out.threshold_changed = true;
      }
      storage::update(c, rules, values, storage::Where().eq("id", (*rule)["id"]));
    }
    auto setting = owner_switch_row(c, settings, tenant, owner_user_id, name);
    if (!setting) {
      // The interval and work hours are starting values for a new row only. The update branch does
      // not name them, so later toggles keep what the row holds.
      storage::insert(c, settings,
                      {{"tenant_id", tenant},
                       {"owner_user_id", owner_user_id},
                       {"name", name},
                       {"enabled", enabled},
                       {"job_ids", job_ids_text},
                       {"interval_min", 15},
                       {"work_hour_start", 8},
                       {"work_hour_end", 22}});
    } else {
      storage::update(c, settings, {{"enabled", enabled}, {"job_ids", job_ids_text}},
                      storage::Where().eq("id", (*setting)["id"]));
    }
    // Both rows are read again because after an insert the local copies are still empty. The
    // returned ids and score are therefore the stored ones, whichever branches ran.
    rule = owner_switch_row(c, rules, tenant, owner_user_id, name);
    setting = owner_switch_row(c, settings, tenant, owner_user_id, name);
    out.rule_id = (*rule)["id"];
    out.setting_id = (*setting)["id"];
    out.min_ai_score = (*rule).value("min_ai_score", Json());
  });
  return out;
}

// The greeting switch has a process setting only, so no invitation rule is touched. The returned
// id is that of the row updated or inserted.
Json set_owner_active_greeting(int64_t owner_user_id, bool enabled, const std::string& job_ids_text,
                               std::string_view tenant_id) {
  const std::string tenant = tid(tenant_id);
  const std::string name(kActiveGreetingRuleName);
  Json setting_id;
  storage::db().transaction([&](Connection& c) {
    const auto& settings = auto_process_settings_table();
    auto row = owner_switch_row(c, settings, tenant, owner_user_id, name);
    if (row) {
      storage::update(c, settings, {{"enabled", enabled}, {"job_ids", job_ids_text}},
                      storage::Where().eq("id", (*row)["id"]));
      setting_id = (*row)["id"];
    } else {
      setting_id = storage::insert(c, settings,
                                   {{"tenant_id", tenant},
                                    {"owner_user_id", owner_user_id},
                                    {"name", name},
                                    {"enabled", enabled},
                                    {"job_ids", job_ids_text}});
    }
  });
  return setting_id;
}

// ---- Switches follow their jobs ----

namespace {

// Removes from the job lists of the switch rows (of `tenant`, or every
// tenant when empty) each id `gone` names. A full-auto row left with no
// job is switched off; the owners whose full-auto process setting went
// off are added to `switched_off`. Returns the rows changed.
int prune_switch_jobs(Connection& c, const std::string& tenant,
                      const std::function<bool(const std::string&, int64_t)>& gone,
                      std::vector<std::pair<std::string, int64_t>>& switched_off) {
  const std::string auto_mode(kAutoModeRuleName);
  const std::string greeting(kActiveGreetingRuleName);
  int changed = 0;
  struct Kind {
    // Held by reference because the code below recognises the table by its address; a copy would
    // never compare equal.
    const storage::Table& table;
    std::vector<Json> names;
  };
  for (const Kind& kind : {Kind{auto_invite_rules_table(), {auto_mode}},
                           Kind{auto_process_settings_table(), {auto_mode, greeting}}}) {
    // The continuous-monitoring setting (the row without a name) names
    // jobs too.
    const bool monitor = &kind.table == &auto_process_settings_table();
    storage::Where where;
    if (monitor) {
      where.raw("(name IN (?, ?) OR name = '' OR name IS NULL)", {auto_mode, greeting});
    } else {
      where.in("name", kind.names);
    }
    // An empty tenant adds no condition, which is how mend_switch_job_lists covers every tenant in
    // one pass.
    if (!tenant.empty()) where.eq("tenant_id", tenant);
    storage::SelectOptions columns;
    columns.columns = {"id", "tenant_id", "owner_user_id", "name", "enabled", "job_ids"};
    for (const Json& row : storage::select(c, kind.table, where, columns)) {
      const std::string row_tenant = json_str(row, "tenant_id");
      auto ids = parse_job_ids(row["job_ids"]);
      // An unreadable list is left as stored, and a list that was already empty does not switch
      // its row off: only losing the last job here does.
      if (!ids || ids->empty()) continue;
      Json kept = Json::array();
      for (int64_t id : *ids)
        if (!gone(row_tenant, id)) kept.push_back(id);
      // Equal sizes mean no id was gone, so the row is neither rewritten nor counted.
      if (kept.size() == ids->size()) continue;
      // If job 7 is gone, [3, 7] becomes [3] and the switch stays as it was, while [7] becomes [].
      // A greeting row emptied this way keeps its enabled flag.
      Json values = {{"job_ids", kept}};
      // The monitoring row goes off with its last job too, but its owner is not added to
      // `switched_off`.
      if (kept.empty() && monitor && json_str(row, "name").empty()) values["enabled"] = false;
      if (kept.empty() && json_str(row, "name") == auto_mode) {
        values["enabled"] = false;
        // Only a process setting that was on is reported. Its matching invitation rule is pruned
        // in the same pass, and reporting both would give the owner two notes.
        if (switch_on(row["enabled"]) && &kind.table == &auto_process_settings_table())
          if (auto owner = as_int(row["owner_user_id"]))
            switched_off.emplace_back(row_tenant, *owner);
      }
      changed += storage::update(c, kind.table, values, storage::Where().eq("id", row["id"]));
    }
  }
  return changed;
}

// The note an owner's workbench shows after the switch went off.
void note_switched_off(Connection& c, const std::string& tenant, int64_t owner,
                       const Json& job_id, const std::string& job_title) {
  // The owner id goes into `target` as text because auto_mode_notice searches by that column. An
  // empty title is stored as null.
  write_event(c,
              NewEvent{.event_type = std::string(kAutoModeSwitchedOffEvent),
                       .payload = {{"owner_user_id", owner},
                                   {"job_id", job_id},
                                   {"job_title", job_title.empty() ? Json() : Json(job_title)}},
                       .target = std::to_string(owner)},
              tenant);
}

}  // namespace

// Uses the caller's connection, so the pruned lists and the notes stand or fall with the caller's
// transaction. The owners returned are only those whose full-auto setting was on and lost its last
// job, not everyone whose list got shorter.
std::vector<int64_t> drop_job_from_switches(Connection& c, int64_t job_id,
                                            const std::string& job_title,
                                            std::string_view tenant_id) {
  const std::string tenant = tid(tenant_id);
  std::vector<std::pair<std::string, int64_t>> off;
  prune_switch_jobs(c, tenant, [job_id](const std::string&, int64_t id) { return id == job_id; },
                    off);
  std::vector<int64_t> owners;
  for (const auto& [row_tenant, owner] : off) {
    note_switched_off(c, row_tenant, owner, job_id, job_title);
    owners.push_back(owner);
  }
  return owners;
}

int mend_switch_job_lists(Connection& c) {
  // Remembers each (tenant, job id) answer, so a job named by many switch rows is looked up once.
  // The tenant is part of the key because a job counts as existing only within the tenant of the
  // row that names it.
  std::map<std::pair<std::string, int64_t>, bool> exists;
  auto gone = [&](const std::string& tenant, int64_t id) {
    auto key = std::make_pair(tenant, id);
    auto it = exists.find(key);
    if (it == exists.end()) {
      const bool found =
          c.query_value("SELECT 1 FROM jobs WHERE tenant_id = ? AND id = ?", {tenant, id})
              .has_value();
      it = exists.emplace(key, found).first;
    }
    return !it->second;
  };
  std::vector<std::pair<std::string, int64_t>> off;
  const int changed = prune_switch_jobs(c, "", gone, off);
  // The lookup only shows that jobs are absent, so there is no title to pass on and the notice
  // falls back to its general wording.
  for (const auto& [tenant, owner] : off) note_switched_off(c, tenant, owner, Json(), "");
  return changed;
}

// Gives the owner a message only while the full-auto setting is off, has no jobs, and has not been
// updated since the latest switch-off note. Each early return below rules out one case where the
// note would mislead.
std::optional<std::string> auto_mode_notice(int64_t owner_user_id, std::string_view tenant_id) {
  const std::string tenant = tid(tenant_id);
  return storage::db().read([&](Connection& c) -> std::optional<std::string> {
    auto setting = owner_switch_row(c, auto_process_settings_table(), tenant, owner_user_id,
                                    kAutoModeRuleName);
    if (!setting || switch_on((*setting)["enabled"])) return std::nullopt;
    // Chosen jobs again (paused by hand): the note no longer applies.
    auto chosen = parse_job_ids((*setting)["job_ids"]);
    // An unreadable list does not count as chosen jobs, so the note can still be shown.
    if (chosen && !chosen->empty()) return std::nullopt;
    auto note = c.query_one(
        "SELECT payload, created_at FROM events WHERE tenant_id = ? AND event_type = ? AND "
        "target = ? ORDER BY id DESC LIMIT 1",
        {tenant, std::string(kAutoModeSwitchedOffEvent), std::to_string(owner_user_id)});
    if (!note) return std::nullopt;
    // A change of the switch after the note (turned on again, or off by
    // hand) makes it old news.
    const std::string noted = json_str(*note, "created_at");
    const std::string updated = json_str(*setting, "updated_at");
    // The stamps are compared as text, so their stored forms must sort by time. The pruning
    // updates the setting before it writes the note, and this test needs that order: a setting
    // stamped later than the note hides it, while equal stamps still show it.
    if (!updated.empty() && updated > noted) return std::nullopt;
    const Json payload = storage::parse_json_object((*note)["payload"]);
    const std::string title = json_str(payload, "job_title");
    // A note with a title names the deleted job; one from mend_switch_job_lists has none and says
    // only that the chosen job was deleted.
    return (title.empty() ? std::string("所选岗位已删除") : "岗位「" + title + "」已删除") +
           "，端到端全自动已自动关闭；请重新选择岗位后再启用。";
  });
}

}  // namespace korvana::domains::hr::repo
