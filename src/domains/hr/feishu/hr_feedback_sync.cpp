/*
 * Copies HR's decisions from Feishu table records into rows of the interactions table.
 * pull_hr_decisions collects the distinct table ids of the tenant's jobs, reads each table page by
 * page, and only then opens a database transaction for that table, so none is held open during the
 * network calls. The normalize functions turn Feishu's varying JSON shapes into optionals, where
 * nullopt means no usable value. The results are compared with the stored row and written only
 * when they differ. Counters for the outcomes gather in one summary object, which is logged and
 * returned.
 */
#include "src/domains/hr/feishu/hr_feedback_sync.hpp"

#include <set>

#include "src/context/tenant.hpp"
#include "src/core/env.hpp"
#include "src/core/log.hpp"
#include "src/core/text.hpp"
#include "src/domains/hr/tables/decision_vocab.hpp"
#include "src/domains/hr/repository/jobs.hpp"
#include "src/domains/hr/tables/core_tables.hpp"
#include "src/feishu/bitable.hpp"
#include "src/feishu/open_api.hpp"
#include "src/storage/db.hpp"
#include "src/storage/table.hpp"

namespace korvana::domains::hr::feishu {
namespace {

auto& hr_feedback_log() {
  static auto l = core::logger("src.domains.hr.hr_feedback_sync");
  return l;
}

constexpr int kHrFeedbackPageSize = 500;
constexpr int kHrFeedbackMaxPages = 50;
constexpr size_t kHrReviewerWidth = 64;

// Integers are tested before numbers in general because is_number also holds for them: 7 becomes
// "7" without passing through format_float. Null, arrays and objects fall through to dump and come
// out as JSON text.
std::string hr_feedback_scalar(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer()) return std::to_string(v.get<long long>());
  if (v.is_number()) return core::format_float(v.get<double>());
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  return v.dump();
}

// Null, "", [] and {} count as no value. 0 and false do not, so they reach the conversions as real
// values.
bool hr_feedback_empty(const Json& v) {
  return v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty()) ||
         (v.is_array() && v.empty()) || (v.is_object() && v.empty());
}

// Every record of a table (pages of 500, at most 50 pages); a failure ends
// the reading with what was read and is named in `failure`.
std::vector<Json> hr_feedback_read_table(const std::string& app, const std::string& table,
                                         std::string& failure) {
  std::vector<Json> items;
  const std::string path = korvana::feishu::table_path(app, table) + "/records/search";
  std::string page_token;
  for (int page = 0; page < kHrFeedbackMaxPages; ++page) {
    Json body = {{"page_size", kHrFeedbackPageSize}};
    // The first request carries no token; each later one carries the token of the reply before it.
    if (!page_token.empty()) body["page_token"] = page_token;
    korvana::feishu::FeishuReply r;
    try {
      r = korvana::feishu::call_with_tenant_token("POST", path, body, std::chrono::seconds(20));
    } catch (const std::exception& e) {
      hr_feedback_log()->warn("[hr_feedback] 读表 {} 失败: {}", table, e.what());
      failure = std::string("读表失败: ") + e.what();
      break;
    }
    if (!r.ok()) {
      hr_feedback_log()->warn("[hr_feedback] 读表 {} 返回 code={} msg={}", table, r.code(),
                              r.msg());
      failure = "飞书返回 code=" + std::to_string(r.code()) + " msg=" + r.msg();
      break;
    }
    const Json& data = r.data();
    for (const Json& item : data.value("items", Json::array())) items.push_back(item);
    if (!json_bool(data, "has_more")) break;
    page_token = json_str(data, "page_token");
    // has_more without a token must also end the loop: the next request would go out without a
    // token and so ask for the first page again.
    if (page_token.empty()) break;
  }
  return items;
}

// A missing key and a stored null both read as "". The pull turns absent Feishu values into "" as
// well, so an empty note and an unset column compare as equal.
std::string hr_feedback_stored_text(const Json& row, const char* key) {
  auto it = row.find(key);
  return it == row.end() || it->is_null() ? "" : hr_feedback_scalar(*it);
}

}  // namespace

const std::map<std::string, std::string, std::less<>>& hr_decision_map() {
  // Built and checked once, on the first call. If a code is not in HR_CANONICAL the initialiser
  // throws, the static stays uninitialised, and the next call runs the check again.
  static const std::map<std::string, std::string, std::less<>> map = [] {
    std::map<std::string, std::string, std::less<>> m = {
        {"已录用", "hire"},   {"hired", "hire"},      {"hire", "hire"},     {"通过", "hire"},
        {"已拒绝", "reject"}, {"rejected", "reject"}, {"reject", "reject"}, {"不通过", "reject"},
        {"待定", "pending"},  {"pending", "pending"}, {"放弃", "dropped"},  {"dropped", "dropped"},
    };
    for (const auto& [label, code] : m)
      if (!HR_CANONICAL.count(code))
        throw std::logic_error("HR_DECISION_MAP: " + code + " 不是规范决定");
    return m;
  }();
  return map;
}

// An unknown label gives nullopt just as an empty cell does, so the pull counts both under
// no_hr_decision and leaves the stored row alone.
std::optional<std::string> normalize_decision(const Json& value) {
  if (hr_feedback_empty(value)) return std::nullopt;
  std::string label;
  // In an object the presence of the key decides, not its content: with a "text" key present,
  // "name" is not consulted even if the text is empty.
  if (value.is_object())
    label = value.contains("text") ? json_str(value, "text") : json_str(value, "name");
  else
    label = hr_feedback_scalar(value);
  auto it = hr_decision_map().find(core::trim(label));
  if (it == hr_decision_map().end()) return std::nullopt;
  return it->second;
}

// Takes the first member of a list and ignores the rest. Within it the first non-empty key wins:
// [{"name": "", "en_name": "hr1"}] gives "hr1".
std::optional<std::string> normalize_member(const Json& value) {
  if (hr_feedback_empty(value)) return std::nullopt;
  auto from_map = [](const Json& m, std::initializer_list<const char*> keys) -> std::string {
    for (const char* k : keys) {
      std::string v = json_str(m, k);
      if (!v.empty()) return v;
    }
    return "";
  };
  std::string out;
  if (value.is_array()) {
    const Json& first = value[0];
    out = first.is_object() ? from_map(first, {"name", "en_name", "email"})
                            : hr_feedback_scalar(first);
  } else if (value.is_object()) {
    out = from_map(value, {"name", "text"});
  } else {
    out = hr_feedback_scalar(value);
  }
  if (out.empty()) return std::nullopt;
  // The cut happens before the pull compares values, so an over-long name is compared in the same
  // shortened form in which it is written.
  return core::utf8_prefix(out, kHrReviewerWidth);
}

std::optional<core::Timestamp> normalize_time(const Json& value) {
  if (hr_feedback_empty(value)) return std::nullopt;
  if (value.is_number()) {
    // Numbers are read as milliseconds since the epoch: 86400000 is exactly one day after it.
    auto ms = static_cast<long long>(value.get<double>());
    return core::Timestamp(std::chrono::milliseconds(ms));
  }
  if (!value.is_string()) return std::nullopt;
  std::string text(core::trim(value.get<std::string>()));
  // Only text shaped like a date with a four-digit year goes on to the parser. The length test
  // comes first so that text[4] exists; a digit string such as "86400000000" is turned away
  // because its fifth character is not a dash.
  if (text.size() < 10 || text[4] != '-') return std::nullopt;
  return core::parse_timestamp(text);
}

std::optional<std::string> normalize_text(const Json& value) {
  if (hr_feedback_empty(value)) return std::nullopt;
  std::string out;
  if (value.is_array()) {
    // The segments of a rich text are joined without a separator, and trimming waits until the
    // whole is assembled: [{"text": "ab "}, {"text": "c "}] gives "ab c".
    for (const Json& e : value) out += e.is_object() ? json_str(e, "text") : hr_feedback_scalar(e);
  } else {
    out = hr_feedback_scalar(value);
  }
  out = std::string(core::trim(out));
  if (out.empty()) return std::nullopt;
  return out;
}

Json pull_hr_decisions(const std::optional<std::string>& tenant_id) {
  // An empty tenant id counts as not given and falls back to the current tenant.
  const std::string tenant =
      tenant_id && !tenant_id->empty() ? *tenant_id : context::current_tenant();
  if (!env::flag("FEISHU_SYNC_ENABLED", false))
    return Json{{"skipped", true}, {"reason", "FEISHU_SYNC_ENABLED 未开"}};
  // Several jobs may name the same table; the set makes sure it is read once.
  std::set<std::string> tables;
  for (const Json& job : repo::list_jobs({}, tenant)) {
    std::string t = json_str(job, "feishu_table_id");
    if (!t.empty()) tables.insert(t);
  }
  if (tables.empty())
    return Json{{"skipped", true}, {"reason", "没有任何岗位绑定 feishu_table_id"}};

  Json summary = {{"tenant_id", tenant}, {"tables_scanned", 0}, {"records_seen", 0},
                  {"updated", 0},        {"no_change", 0},      {"no_local_match", 0},
                  {"no_hr_decision", 0}, {"tables_failed", 0},  {"failures", Json::array()}};
  // The key must already stand in the summary with a number. An unknown key would be created as
  // null, and reading it as an integer would throw.
  auto bump = [&](const char* key) { summary[key] = summary[key].get<int64_t>() + 1; };
  const std::string app = korvana::feishu::app_token();
  const storage::Table& interactions = interactions_table();
  for (const std::string& table : tables) {
    // A table that could not be read is not a table without decisions.
    std::string failure;
    std::vector<Json> records;
    if (app.empty())
      failure = "FEISHU_BITABLE_APP_TOKEN 未配置";
    else
      records = hr_feedback_read_table(app, table, failure);
    // Counts attempts, including the unreadable tables: three tables of which one fails give
    // tables_scanned 3 and tables_failed 1.
    bump("tables_scanned");
    if (!failure.empty()) {
      bump("tables_failed");
      summary["failures"].push_back({{"table_id", table}, {"error", failure}});
    }
    // Runs after a failed read too, on whatever records arrived before the failure. An exception
    // in here is not caught and ends the whole pull.
    storage::db().transaction([&](storage::Connection& c) {
      for (const Json& item : records) {
        bump("records_seen");
        const Json fields = item.value("fields", Json::object());
        std::string data_id(
            core::trim(normalize_text(fields.value("BOSS_DATA_ID", Json())).value_or("")));
        // Such a record shows up in records_seen alone, so the outcome counters can add up to less
        // than records_seen.
        if (data_id.empty()) continue;
        auto decision = normalize_decision(fields.value("HR最终决定", Json()));
        if (!decision) {
          bump("no_hr_decision");
          continue;
        }
        auto note = normalize_text(fields.value("HR备注", Json()));
        auto when = normalize_time(fields.value("HR决定时间", Json()));
        auto reviewer = normalize_member(fields.value("HR操作人", Json()));
        auto row = storage::select_one(
            c, interactions, storage::Where().eq("tenant_id", tenant).eq("data_id", data_id));
        if (!row) {
          bump("no_local_match");
          continue;
        }
        // The stored time is parsed so that the comparison is between points in time and not
        // between two ways of writing them.
        auto stored_time = core::parse_timestamp(hr_feedback_stored_text(*row, "hr_reviewed_at"));
        // A missing time in Feishu is not a change in itself, whereas a missing note or reviewer
        // is one when the row still holds a value.
        bool changed = hr_feedback_stored_text(*row, "hr_final_decision") != *decision ||
                       hr_feedback_stored_text(*row, "hr_override_reason") != note.value_or("") ||
                       hr_feedback_stored_text(*row, "hr_reviewer") != reviewer.value_or("") ||
                       (when && (!stored_time || *stored_time != *when));
        if (!changed) {
          bump("no_change");
          continue;
        }
        // A note or reviewer emptied in Feishu is written as null and so clears the column.
        Json set = {{"hr_final_decision", *decision},
                    {"hr_override_reason", note ? Json(*note) : Json()},
                    {"hr_reviewer", reviewer ? Json(*reviewer) : Json()}};
        // Feishu's own time wins. Without one, the current time is written only if the row has no
        // readable time yet; otherwise the key is left out of the update and the stored time
        // stays.
        if (when)
          set["hr_reviewed_at"] = core::to_stored_text(*when);
        else if (!stored_time)
          set["hr_reviewed_at"] = core::to_stored_text(core::now_utc());
        storage::update(c, interactions, set,
                        storage::Where().eq("tenant_id", tenant).eq("data_id", data_id));
        bump("updated");
        hr_feedback_log()->info("[hr_feedback] tenant={} data_id={} decision={} reviewer={}",
                                tenant, data_id, *decision, reviewer.value_or(""));
      }
    });
  }
  if (summary["tables_failed"].get<int64_t>() > 0)
    hr_feedback_log()->warn("[hr_feedback] {} 张表读取失败，结果不完整: {}",
                            summary["tables_failed"].get<int64_t>(), dump_http(summary["failures"]));
  hr_feedback_log()->info("[hr_feedback] {}", dump_http(summary));
  return summary;
}

}  // namespace korvana::domains::hr::feishu
