/*
 * Keeps the stored candidates of the HR domain: saving them, looking them up by name or data id,
 * and running the passes that complete older rows after start-up. upsert_candidate first completes
 * the record from the jobs table and from earlier outreach, then updates or inserts the row of
 * that tenant and data_id. Searches for part of a name use folded keys stored beside the names;
 * while g_keys_of_another_fold is set, they fold the names they read instead. The passes read a
 * batch outside the write and repeat their condition inside it, so a row changed in between is
 * left alone. start_fill runs a pass on its own thread and retries while the database is busy;
 * stop_fill cancels and joins it.
 */
#include "src/domains/hr/repository/candidates.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <array>
#include <functional>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "src/context/tenant.hpp"
#include "src/core/cancel.hpp"
#include "src/core/log.hpp"
#include "src/core/name_fold.hpp"
#include "src/core/text.hpp"
#include "src/core/clean_name.hpp"
#include "src/core/text_trim.hpp"
#include "src/domains/hr/repository/jobs.hpp"
#include "src/domains/hr/repository/repo_common.hpp"
#include "src/domains/hr/tables/core_tables.hpp"
#include "src/storage/db.hpp"
#include "src/storage/table.hpp"

namespace korvana::domains::hr::repo {

using storage::Connection;

namespace {

auto candidates_log() { return core::logger("src.domains.hr.repo"); }

// Candidate fields an update may fill but never overwrite.
constexpr std::array<std::string_view, 1> kFillOnceFields = {"source"};

// An interaction row that shows contact with the candidate (alias i).
constexpr const char* kContactCondition =
    "(i.greeted_at IS NOT NULL OR i.resume_received_at IS NOT NULL "
    "OR (i.resume_pdf_path IS NOT NULL AND i.resume_pdf_path != '') "
    "OR i.screening_sent_at IS NOT NULL OR i.ai_score IS NOT NULL "
    "OR (i.status IS NOT NULL AND i.status != '' AND i.status != 'new'))";

// Unicode-aware trim of the blanks a display name may carry.
std::string trim_name(std::string_view name) {
  std::string s(core::trim(name));
  for (std::string_view blank : {"\u3000", "\u00a0"}) {
    // Blanks are compared and erased as whole UTF-8 sequences, three bytes for U+3000 and two for
    // U+00A0, so no character is cut in half; the size test keeps the compare inside the string.
    while (s.size() >= blank.size() && s.compare(0, blank.size(), blank) == 0)
      s.erase(0, blank.size());
    while (s.size() >= blank.size() && s.compare(s.size() - blank.size(), blank.size(), blank) == 0)
      s.erase(s.size() - blank.size());
  }
  return std::string(core::trim(s));
}

// Tests for a usable value, not for the mere presence of the key: a missing key, null, "", 0,
// false and an empty array or object all count as no value. An owner_user_id of 0 is therefore
// treated as not given, and upsert_candidate fills it from the job.
bool record_has_value(const Json& record, std::string_view key) {
  auto it = record.find(std::string(key));
  if (it == record.end() || it->is_null()) return false;
  if (it->is_string()) return !it->get_ref<const std::string&>().empty();
  if (it->is_number()) return it->get<double>() != 0;
  if (it->is_boolean()) return it->get<bool>();
  return !it->empty();
}

// A LIKE pattern matching text that starts with `prefix` literally.
std::string literal_prefix_pattern(std::string_view prefix) {
  std::string out;
  for (char ch : prefix) {
    // Wildcards and the backslash itself get a backslash in front, so "a_b" becomes "a\_b%" and
    // does not match "axb". The query that uses the pattern has to declare ESCAPE '\'.
    if (ch == '%' || ch == '_' || ch == '\\') out += '\\';
    out += ch;
  }
  out += '%';
  return out;
}

// Tells whether this name belongs to exactly one candidate with source 'recommend' who has been
// greeted. The name is compared exactly, so the caller does any cleaning beforehand.
bool active_sourcing_match(Connection& c, const std::string& tenant, const std::string& name) {
  if (name.empty()) return false;
  auto rows = c.query(
      "SELECT data_id FROM candidates WHERE tenant_id = ? AND name = ? AND source = 'recommend' "
      "LIMIT 2",
      {tenant, name});
  // LIMIT 2 is enough to tell one match from several. With two namesakes it is unclear which of
  // them was greeted, so the answer is no.
  if (rows.size() != 1) return false;
  return c
      .query_value(
          "SELECT 1 FROM interactions WHERE tenant_id = ? AND data_id = ? AND greeted_at IS NOT "
          "NULL",
          {tenant, rows.front()["data_id"]})
      .has_value();
}

}  // namespace

// Recognises a name that shows just one or two characters before a form of address. "张先生" has one
// character before the suffix and "欧阳女士" two, so both are masked; "王小明先生" has three and is not,
// and "先生" alone fails the size test. Lengths are counted in characters, since each of these takes
// three bytes.
bool is_masked_name(std::string_view name) {
  const std::string s = trim_name(name);
  for (std::string_view suffix : {"先生", "女士", "小姐"}) {
    if (s.size() <= suffix.size() || s.compare(s.size() - suffix.size(), suffix.size(), suffix))
      continue;
    size_t head = core::utf8_length(std::string_view(s).substr(0, s.size() - suffix.size()));
    if (head >= 1 && head <= 2) return true;
  }
  return false;
}

// Runs on the caller's connection and so inside whatever transaction the caller has open. The
// record is completed in place: job_id, owner_user_id, team_id and via_active_sourcing found here
// are visible to the caller afterwards. The steps build on each other, since the job found by
// title in step 1 supplies the owner and team in step 2.
void upsert_candidate(Connection& c, Json& record, std::string_view tenant_id) {
  if (!record.is_object() || json_str(record, "data_id").empty())
    throw std::invalid_argument("upsert_candidate: record without data_id");
  const std::string tenant = tid(tenant_id);
  const std::string data_id = json_str(record, "data_id");
  const auto& table = candidates_table();
  // 1. Job from its title.
  if (record_has_value(record, "job") && !record_has_value(record, "job_id") &&
      record["job"].is_string()) {
    try {
      std::optional<int64_t> owner;
      // An owner already in the record is handed to the title lookup; without one the lookup gets
      // nothing for it.
      if (record_has_value(record, "owner_user_id")) owner = as_int(record["owner_user_id"]);
      if (auto job = find_job_by_title(c, record["job"].get<std::string>(), tenant, owner)) {
        record["job_id"] = (*job)["id"];
      }
    } catch (const std::exception&) {
      // The title lookup only completes the record; the upsert goes on.
    }
  }
  // 2. Owner and team follow the job.
  if (record_has_value(record, "job_id") &&
      (!record_has_value(record, "owner_user_id") || !record_has_value(record, "team_id"))) {
    // A job_id that does not convert to an integer skips this step, and the record is saved
    // without an owner or team from the job.
    if (auto job_id = as_int(record["job_id"])) {
      auto job =
          c.query_one("SELECT owner_user_id, team_id FROM jobs WHERE tenant_id = ? AND id = ?",
                      {tenant, *job_id});
      if (job) {
        for (const char* key : {"owner_user_id", "team_id"}) {
          // Each field is filled on its own, so a record with an owner but no team takes just the
          // job's team. A null job column is not copied, because a key added with null would be
          // passed on to the update below and could clear a stored value.
          if (!record_has_value(record, key) && !(*job)[key].is_null()) record[key] = (*job)[key];
        }
      }
    }
  }
  // 3. The existing row.
  auto existing = c.query_one(
      "SELECT source, via_active_sourcing FROM candidates WHERE tenant_id = ? AND data_id = ?",
      {tenant, data_id});
  // 4. Chat rows of people that proactive sourcing greeted.
  if (json_str(record, "source") == "boss" &&
      !(existing && json_int(*existing, "via_active_sourcing") != 0)) {
    try {
      // Skipped once the stored row carries the flag. A lookup that finds nothing leaves the
      // record's own via_active_sourcing as it came, so this step can raise the flag but does not
      // lower it.
      if (active_sourcing_match(c, tenant, core::clean_name(json_str(record, "name"))))
        record["via_active_sourcing"] = true;
    } catch (const std::exception& e) {
      candidates_log()->warn(
          "[upsert_candidate] via_active_sourcing 反查失败(fail-open,不阻断): {}", e.what());
    }
  }
  if (existing) {
    // 5. Update: every known key, fill-once fields only while empty.
    Json values = Json::object();
    for (const auto& [key, value] : record.items()) {
      // The two keys that identify the row are not rewritten, and keys that are not columns of the
      // table are dropped. A key present with a null or empty value is still passed on, so a
      // caller who wants a field left alone must leave its key out.
      if (key == "tenant_id" || key == "data_id" || !table.has(key)) continue;
      bool fill_once = false;
      for (auto f : kFillOnceFields) fill_once = fill_once || key == f;
      // Looks at the row read in step 3, which holds just source and via_active_sourcing. A field
      // added to kFillOnceFields must be added to that SELECT as well, or it will look empty here
      // and be overwritten.
      if (fill_once && record_has_value(*existing, key)) continue;
      values[key] = value;
    }
    // Set after the loop so that it replaces any updated_at the record brought along.
    values["updated_at"] = now_stored();
    storage::update(c, table, values,
                    storage::Where().eq("tenant_id", tenant).eq("data_id", data_id));
    return;
  }
  // 6. Insert.
  Json values = record;
  if (!record_has_value(values, "tenant_id")) values["tenant_id"] = tenant;
  storage::insert(c, table, values);
}

// For callers without a connection: the lookups and the write share one transaction.
void upsert_candidate(Json& record, std::string_view tenant_id) {
  storage::db().transaction([&](Connection& c) { upsert_candidate(c, record, tenant_id); });
}

std::optional<Json> get_candidate(std::string_view data_id, std::string_view tenant_id) {
  return storage::select_one(
      candidates_table(),
      storage::Where().eq("tenant_id", tid(tenant_id)).eq("data_id", std::string(data_id)));
}

// With several namesakes this gives whichever row the database returns first, as the query has no
// order. find_data_id_by_name_and_job answers nothing in that case.
std::optional<std::string> find_data_id_by_name(std::string_view name, std::string_view tenant_id) {
  if (name.empty()) return std::nullopt;
  auto v = storage::db().read([&](Connection& c) {
    return c.query_value("SELECT data_id FROM candidates WHERE tenant_id = ? AND name = ? LIMIT 1",
                         {tid(tenant_id), std::string(name)});
  });
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

namespace {

// Rows without search keys (stored before names had them) read by one
// search; with more, the search is not sure to have seen every name.
constexpr int64_t kUnkeyedNamesRead = 2000;

// Set while the stored keys are of another fold (until the fill has
// written them again).
std::atomic<bool> g_keys_of_another_fold{false};

}  // namespace

NamesHolding candidate_names_holding(std::string_view text, std::string_view except_data_id,
                                     size_t limit, std::string_view tenant_id) {
  NamesHolding out;
  if (text.empty() || limit == 0) return out;
  const std::string key = core::name_search_key(text);
  // A text whose fold leaves nothing cannot be searched for, since an empty key is found in every
  // name. `complete` is cleared so that the caller does not read the empty list as "no such name".
  if (key.empty()) {
    out.complete = false;
    return out;
  }
  const std::string tenant = tid(tenant_id);
  const std::string except(except_data_id);
  // Both names of a row that holds the text, as the keyed search gives them.
  auto add = [&](const Json& row, bool check) {
    // Only rows from the unkeyed read need this test; for the keyed ones the SQL has already
    // compared the same key. A hit in either name is enough to keep the row.
    if (check && core::name_search_key(json_str(row, "name")).find(key) == std::string::npos &&
        core::name_search_key(json_str(row, "real_name")).find(key) == std::string::npos)
      return;
    for (const char* field : {"name", "real_name"}) {
      const std::string n = json_str(row, field);
      // `limit` counts names, not rows, and one row can add two, so with a limit of 3 the second
      // row may give only its first name. Reaching the limit does not clear `complete`.
      if (!n.empty() && out.names.size() < limit) out.names.push_back(n);
    }
  };
  // Keys of another fold say nothing: every row is then folded as read.
  const bool keys_stale = g_keys_of_another_fold.load();
  storage::db().read([&](Connection& c) {
    if (!keys_stale)
      for (const Json& row : c.query(
               "SELECT name, real_name FROM candidates WHERE tenant_id = ?1 AND data_id != ?2 AND "
               "(instr(name_key, ?3) > 0 OR instr(real_name_key, ?3) > 0) LIMIT ?4",
               {tenant, except, key, static_cast<int64_t>(limit)}))
        add(row, false);
    // Rows whose keys are not filled yet are folded here.
    const std::vector<Json> unkeyed = c.query(
        std::string("SELECT name, real_name FROM candidates WHERE tenant_id = ?1 AND data_id != ?2") +
            (keys_stale ? "" : " AND (name_key IS NULL OR real_name_key IS NULL)") + " LIMIT ?3",
        {tenant, except, kUnkeyedNamesRead + 1});
    // One row more than the cap is asked for, so 2001 rows back means that more than 2000 exist
    // and some names may not have been seen. While the keys are stale this read covers the whole
    // tenant, so a tenant with more than 2000 other candidates gets an incomplete answer until the
    // rewrite is done.
    if (static_cast<int64_t>(unkeyed.size()) > kUnkeyedNamesRead) out.complete = false;
    for (const Json& row : unkeyed) add(row, true);
  });
  return out;
}

namespace {

// Rowids of candidates looked at per read by the pass over names stored
// as JSON text: a read stays short whatever the table holds.
constexpr int64_t kNonTextNameWindow = 2000;

// Rows whose name (or real name) is not blank but whose key is the key of
// no name: names once stored as their JSON text.
constexpr const char* kNonTextNameKeyRows =
    "((name_key = '' AND trim(coalesce(name, '')) <> '') OR "
    "(real_name_key = '' AND trim(coalesce(real_name, '')) <> ''))";

// A null or non-string name is keyed like an empty one, so the result is a string and not null.
// Rows without a name thus stop matching the "key IS NULL" search of the fill.
std::string key_of_stored(const Json& name) {
  return core::name_search_key(name.is_string() ? name.get<std::string>() : std::string());
}

// The once-per-file pass that gives such rows the key of their stored
// text; records its marker when every row up to the last one present at
// its start was looked at (rows written since got their keys with their
// names). Returns the keys written.
int64_t rewrite_non_text_name_keys(int64_t batch, const core::CancelToken& cancel) {
  // Nothing means there is no work: the marker table or a key column is missing, or the marker is
  // already there. Zero means an empty table, for which the loop is skipped but the marker is
  // still recorded.
  const std::optional<int64_t> last = storage::db().read([](Connection& c) -> std::optional<int64_t> {
    if (!storage::table_exists(c, "migration_markers") ||
        !storage::column_exists(c, "candidates", "name_key") ||
        !storage::column_exists(c, "candidates", "real_name_key"))
      return std::nullopt;
    if (c.query_value("SELECT 1 FROM migration_markers WHERE name = ?",
                      {std::string(core::kNameSearchKeyNonTextNames)}))
      return std::nullopt;
    return as_int(c.query_value("SELECT MAX(rowid) FROM candidates").value_or(Json())).value_or(0);
  });
  if (!last) return 0;
  int64_t written = 0;
  // Walks fixed ranges of rowids: with a last rowid of 4500 the reads cover 1 to 2000, 2001 to
  // 4000 and 4001 to 4500. Rows added after `last` was read are left out.
  for (int64_t after = 0; after < *last;) {
    cancel.check();
    const int64_t upto = std::min(*last, after + kNonTextNameWindow);
    const std::vector<Json> rows = storage::db().read([&](Connection& c) {
      return c.query(std::string("SELECT rowid AS row_id, name, real_name, name_key, "
                                 "real_name_key FROM candidates WHERE rowid > ? AND rowid <= ? "
                                 "AND ") + kNonTextNameKeyRows + " ORDER BY rowid",
                     {after, upto});
    });
    // A window's rows are written in slices of `batch`, each in its own transaction, so other
    // writers get a turn in between. 1200 rows with a batch of 500 make slices of 500, 500 and
    // 200.
    for (size_t from = 0; from < rows.size(); from += static_cast<size_t>(batch)) {
      if (from > 0) cancel.check();
      const size_t to = std::min(rows.size(), from + static_cast<size_t>(batch));
      written += storage::db().transaction([&](Connection& c) {
        int64_t n = 0;
        for (size_t i = from; i < to; ++i) {
          const Json& row = rows[i];
          for (const auto& [name_col, key_col] :
               {std::pair<const char*, const char*>{"name", "name_key"},
                std::pair<const char*, const char*>{"real_name", "real_name_key"}}) {
            const Json name = row.value(name_col, Json());
            const std::string key = key_of_stored(name);
            // The two name columns are judged separately, because a row is read when either of
            // them needs a key. A column whose key is already filled, or whose name still folds to
            // nothing, is left as it is.
            if (key.empty() || row.value(key_col, Json()) != Json("")) continue;
            // A row written meanwhile got its key with its name.
            n += c.exec(std::string("UPDATE candidates SET ") + key_col + " = ? WHERE rowid = ? AND " +
                            name_col + " IS ? AND " + key_col + " = ''",
                        {key, row["row_id"], name});
          }
        }
        return n;
      });
    }
    // Advances by the window and not by the last row found, so a window without matching rows
    // still moves the pass on.
    after = upto;
  }
  // Recorded after the last window. A pass that is cancelled or fails earlier starts again from
  // the first rowid next time; rows it has already given a key no longer match and cost no second
  // write.
  storage::db().transaction([](Connection& c) {
    c.exec("INSERT OR IGNORE INTO migration_markers (name, applied_at) VALUES (?, ?)",
           {std::string(core::kNameSearchKeyNonTextNames), storage::now_text()});
    return 0;
  });
  return written;
}

}  // namespace

namespace {

// Writes every row's keys again under the current fold when it is not
// recorded yet, `batch` rows per write, then records it. Rows written
// meanwhile got keys of the current fold with their names (rewritten here
// to the same keys unless renamed since the read). Returns the rows whose
// keys changed.
int64_t rekey_under_the_current_fold(int64_t batch, const core::CancelToken& cancel) {
  const bool due = storage::db().read([](Connection& c) {
    return storage::table_exists(c, "migration_markers") &&
           storage::column_exists(c, "candidates", "name_key") &&
           storage::column_exists(c, "candidates", "real_name_key") &&
           !c.query_value("SELECT 1 FROM migration_markers WHERE name = ?",
                          {std::string(core::kNameSearchKeyFold)});
  });
  // With nothing to rewrite the keyed search is allowed again, also when name_keys_of_another_fold
  // had set the flag before this pass started.
  if (!due) {
    g_keys_of_another_fold = false;
    return 0;
  }
  // Set before the first write, because keys of both folds are mixed in the table while the pass
  // runs. If the pass is cancelled or throws, the flag stays set and searches keep folding the
  // names themselves.
  g_keys_of_another_fold = true;
  int64_t written = 0;
  int64_t after = 0;
  for (;;) {
    cancel.check();
    const std::vector<Json> rows = storage::db().read([&](Connection& c) {
      return c.query(
          "SELECT rowid AS row_id, name, real_name, name_key, real_name_key FROM candidates "
          "WHERE rowid > ? ORDER BY rowid LIMIT ?",
          {after, batch});
    });
    if (rows.empty()) break;
    // Pages by rowid, so a row that was skipped because it changed since the read is not fetched
    // again in this run.
    after = as_int(rows.back()["row_id"]).value_or(after);
    written += storage::db().transaction([&](Connection& c) {
      int64_t n = 0;
      for (const Json& row : rows) {
        const Json name = row.value("name", Json());
        const Json real_name = row.value("real_name", Json());
        const Json key = key_of_stored(name), real_key = key_of_stored(real_name);
        // Rows whose keys are already right are not written. A pass taken up again after a stop
        // reads the table from the start but writes just what is left.
        if (row.value("name_key", Json()) == key && row.value("real_name_key", Json()) == real_key)
          continue;
        // `IS` matches null with null, which `=` does not; a candidate without a real_name would
        // otherwise never be updated. Comparing both names also keeps keys of an old name off a
        // row renamed since the read.
        n += c.exec(
            "UPDATE candidates SET name_key = ?, real_name_key = ? WHERE rowid = ? AND "
            "name IS ? AND real_name IS ?",
            {key, real_key, row["row_id"], name, real_name});
      }
      return n;
    });
  }
  // The marker is written before the flag is cleared. If this write throws, searches go on folding
  // names as they read them and the pass is due again next time.
  storage::db().transaction([](Connection& c) {
    c.exec("INSERT OR IGNORE INTO migration_markers (name, applied_at) VALUES (?, ?)",
           {std::string(core::kNameSearchKeyFold), storage::now_text()});
    return 0;
  });
  g_keys_of_another_fold = false;
  if (written > 0)
    candidates_log()->info("[migrate] 候选人姓名检索键换了折叠，已重写 {} 行", written);
  return written;
}

}  // namespace

// Makes searches ignore the stored keys before the fill has begun. The flag is cleared by the
// rewrite inside fill_candidate_name_keys, so that pass has to run afterwards.
void name_keys_of_another_fold() { g_keys_of_another_fold = true; }

// Runs three passes in order: a rewrite of all keys if the fold changed, the one-time pass for
// names stored as JSON text, then the rows whose keys are still null. The first also fills null
// keys, so after it the last one usually finds little to do. The sum is of updates and not of
// distinct rows, since the second pass writes each key column separately.
int64_t fill_candidate_name_keys(int64_t batch, const core::CancelToken& cancel) {
  // A batch of 0 would leave the slice loop of rewrite_non_text_name_keys on the same slice for
  // ever, and SQLite reads a negative LIMIT as no limit.
  if (batch <= 0) throw std::invalid_argument("fill_candidate_name_keys: batch must be positive");
  int64_t filled = rekey_under_the_current_fold(batch, cancel);
  filled += rewrite_non_text_name_keys(batch, cancel);
  int64_t after = 0;
  for (;;) {
    cancel.check();
    const std::vector<Json> rows = storage::db().read([&](Connection& c) {
      return c.query(
          "SELECT rowid AS row_id, name, real_name FROM candidates WHERE rowid > ? AND "
          "(name_key IS NULL OR real_name_key IS NULL) ORDER BY rowid LIMIT ?",
          {after, batch});
    });
    if (rows.empty()) return filled;
    after = as_int(rows.back()["row_id"]).value_or(after);
    filled += storage::db().transaction([&](Connection& c) {
      int64_t n = 0;
      for (const Json& row : rows) {
        const Json name = row.value("name", Json());
        const Json real_name = row.value("real_name", Json());
        // A row written meanwhile got its keys with its names.
        n += c.exec(
            "UPDATE candidates SET name_key = ?, real_name_key = ? WHERE rowid = ? AND "
            "name IS ? AND real_name IS ? AND (name_key IS NULL OR real_name_key IS NULL)",
            {key_of_stored(name), key_of_stored(real_name), row["row_id"], name, real_name});
      }
      return n;
    });
  }
}

// Gives candidates without an owner to the first administrator of their company, a batch at a
// time. A company's id is compared directly with the candidates' tenant_id. On a database that
// lacks the needed columns or the companies table the list of companies is empty and the result is
// 0.
int64_t fill_candidate_owners(int64_t batch, const core::CancelToken& cancel) {
  if (batch <= 0) throw std::invalid_argument("fill_candidate_owners: batch must be positive");
  const std::vector<Json> companies = storage::db().read([](Connection& c) {
    if (!storage::column_exists(c, "candidates", "owner_user_id") ||
        !storage::column_exists(c, "users", "company_id") ||
        !storage::table_exists(c, "companies"))
      return std::vector<Json>();
    return c.query("SELECT id FROM companies ORDER BY id");
  });
  const auto log = candidates_log();
  int64_t total = 0;
  for (const Json& company : companies) {
    const Json company_id = company["id"];
    Json owner;        // who this pass gave the company's rows to
    int64_t rows = 0;  // how many
    // Writes one log line for the rows given to the current owner, if there are any, and resets
    // the count so that the next line covers just what follows.
    auto note = [&] {
      if (rows > 0)
        log->info("[migrate v3 S3] backfill candidates owner: company={} user={} rows={}",
                  company_id.is_string() ? company_id.get<std::string>() : company_id.dump(),
                  owner.dump(), rows);
      rows = 0;
    };
    // The earliest created administrator, with the lowest id deciding between equal times, or null
    // when the company has none. Called both before and inside the write, so that both apply the
    // same choice.
    auto first_admin = [&](Connection& c) {
      return c
          .query_value(
              "SELECT id FROM users WHERE company_id = ? AND role IN ('admin', 'company_admin') "
              "ORDER BY created_at ASC, id ASC LIMIT 1",
              {company_id})
          .value_or(Json());
    };
    try {
      // No rowid cursor is needed: rows that get an owner drop out of the "IS NULL" condition, so
      // each read finds those still left, and the loop ends when none are.
      for (;;) {
        cancel.check();
        // The batch is looked up outside the write; a company without an
        // administrator, or without such rows, opens no write at all.
        const std::vector<Json> batch_rows = storage::db().read([&](Connection& c) {
          if (first_admin(c).is_null()) return std::vector<Json>();
          return c.query(
              "SELECT rowid AS row_id FROM candidates WHERE tenant_id = ? AND owner_user_id IS "
              "NULL LIMIT ?",
              {company_id, batch});
        });
        if (batch_rows.empty()) break;
        // The administrator is asked again inside the write, and only rows
        // still without an owner are given one.
        const auto [admin, n] = storage::db().transaction([&](Connection& c) {
          const Json who = first_admin(c);
          int64_t given = 0;
          if (!who.is_null())
            for (const Json& row : batch_rows)
              given += c.exec(
                  "UPDATE candidates SET owner_user_id = ? WHERE rowid = ? AND owner_user_id "
                  "IS NULL",
                  {who, row["row_id"]});
          return std::pair<Json, int64_t>(who, given);
        });
        // The administrator can disappear between the read and the write. Nothing was given in
        // that case, and reading the same rows again would not help.
        if (admin.is_null()) break;
        if (n > 0) {
          if (rows > 0 && admin != owner) note();  // another administrator came first
          owner = admin;
          rows += n;
          total += n;
        }
      }
    } catch (...) {
      // Batches already committed stay in place, so their count is logged before a cancel or a
      // database error is passed on.
      note();
      throw;
    }
    note();
  }
  return total;
}

namespace {

// The interactions whose job title the fill gives, by how the title is
// missing: a null title takes the candidate's job whenever it has one (an
// empty job too); an empty title only a job that is not empty (else the
// write would change nothing, at every start).
struct UntitledKind {
  const char* title;  // the missing title
  const char* job;    // the candidate's job that fills it
};
constexpr UntitledKind kUntitledKinds[] = {
    {"boss_job_title IS NULL", "candidates.job IS NOT NULL"},
    {"boss_job_title = ''", "candidates.job IS NOT NULL AND candidates.job <> ''"},
};

// Refers to interactions.data_id of the surrounding statement, so it fits only a SELECT or UPDATE
// on interactions under that name. Read and write both build their condition here and therefore
// cannot drift apart.
std::string fillable_by_job(const UntitledKind& kind) {
  return std::string("EXISTS (SELECT 1 FROM candidates WHERE candidates.data_id = "
                     "interactions.data_id AND ") + kind.job + ")";
}

}  // namespace

int64_t fill_interaction_job_titles(int64_t batch, const core::CancelToken& cancel) {
  if (batch <= 0) throw std::invalid_argument("fill_interaction_job_titles: batch must be positive");
  if (!storage::db().read([](Connection& c) {
        return storage::column_exists(c, "interactions", "boss_job_title") &&
               storage::column_exists(c, "candidates", "job");
      }))
    return 0;
  int64_t filled = 0;
  auto note = [&] {
    candidates_log()->info("[migrate v3.x B] interactions.boss_job_title backfill: {} rows",
                           filled);
  };
  try {
    // Each kind of missing title is walked through the title index in
    // rowid order: a read looks at `batch` untitled rows, fillable or not.
    for (const UntitledKind& kind : kUntitledKinds) {
      // Starts below the usual rowids so that even negative ones are seen, and starts afresh for
      // each kind of missing title.
      int64_t after = std::numeric_limits<int64_t>::min();
      for (;;) {
        cancel.check();
        const std::vector<Json> rows = storage::db().read([&](Connection& c) {
          return c.query("SELECT rowid AS row_id, " + fillable_by_job(kind) +
                             " AS fillable FROM interactions WHERE " + kind.title +
                             " AND rowid > ? ORDER BY rowid LIMIT ?",
                         {after, batch});
        });
        if (rows.empty()) break;
        // Moves past rows that cannot be filled as well. They still match the title condition, so
        // without this the same batch would come back again and again.
        after = as_int(rows.back()["row_id"]).value_or(after);
        std::vector<Json> fillable;
        for (const Json& row : rows)
          if (as_int(row["fillable"]).value_or(0) != 0) fillable.push_back(row["row_id"]);
        if (!fillable.empty()) {
          // Asked again inside the write: a row titled meanwhile keeps its title.
          filled += storage::db().transaction([&](Connection& c) {
            int64_t n = 0;
            for (const Json& id : fillable)
              n += c.exec(std::string("UPDATE interactions SET boss_job_title = (SELECT "
                                      "candidates.job FROM candidates WHERE candidates.data_id = "
                                      "interactions.data_id) WHERE rowid = ? AND ") +
                              kind.title + " AND " + fillable_by_job(kind),
                          {id});
            return n;
          });
        }
        // A page that is not full was the last one, which saves a read that would find nothing.
        if (static_cast<int64_t>(rows.size()) < batch) break;
      }
    }
  } catch (const core::Cancelled&) {
    // A stopped pass still reports what it has written. Other errors leave without this line and
    // are reported by start_fill when the pass runs on its thread.
    note();
    throw;
  }
  note();
  return filled;
}

namespace {

// A pass over stored rows on a thread of its own, started after the
// listen and stopped with the server.
struct BackgroundFill {
  // Guards `thread` and `stop` against a start and a stop at the same time. The pass does not take
  // it; it works on its own copy of the token, so stopping relies on copies of a token sharing one
  // state.
  std::mutex mu;
  std::thread thread;
  core::CancelToken stop;
};

BackgroundFill& name_key_fill() {
  // Never destroyed: the pass may still run while statics go away.
  static auto* f = new BackgroundFill();
  return *f;
}

BackgroundFill& owner_fill() {
  static auto* f = new BackgroundFill();
  return *f;
}

BackgroundFill& job_title_fill() {
  static auto* f = new BackgroundFill();
  return *f;
}

// What a background pass says when it ends: done (with the rows; nullptr
// for nothing), stopped, waiting on a busy file, broken off.
struct FillTexts {
  const char* done;
  const char* stopped;
  const char* busy;
  const char* failed;
};

void start_fill(BackgroundFill& f, std::function<int64_t(const core::CancelToken&)> pass,
                FillTexts texts) {
  std::lock_guard lock(f.mu);
  // A thread that has finished stays joinable until stop_fill joins it, so a second start does
  // nothing until the first has been stopped, even if its pass ended long ago.
  if (f.thread.joinable()) return;
  // A fresh token, because the one from an earlier stop stays cancelled and would end the new pass
  // at its first check.
  f.stop = core::CancelToken();
  f.thread = context::spawn([pass = std::move(pass), texts, stop = f.stop] {
    const auto log = candidates_log();
    for (;;) {
      try {
        // After a busy database the pass is called again from its beginning. That works because
        // the passes search for rows still in need of a value, so batches already committed are
        // not written twice.
        const int64_t filled = pass(stop);
        if (filled > 0 && texts.done) log->info(fmt::runtime(texts.done), filled);
        break;
      } catch (const core::Cancelled&) {
        log->info(texts.stopped);
        break;
      } catch (const storage::DbError& e) {
        // Only a busy database is worth another try; any other database error ends the thread with
        // a warning and leaves the remaining rows for a later start.
        if (!e.is_busy()) {
          log->warn(fmt::runtime(texts.failed), e.what());
          break;
        }
        // Another program holds the file past the wait: carry on later.
        log->warn(fmt::runtime(texts.busy), e.what());
      } catch (const std::exception& e) {
        log->warn(fmt::runtime(texts.failed), e.what());
        break;
      }
      try {
        // Waits five seconds before the next try, but a stop cuts the wait short, so shutting down
        // does not have to sit it out.
        core::sleep_for(std::chrono::seconds(5), stop);
      } catch (const core::Cancelled&) {
        break;
      }
    }
    // Each `break` above leads here, so the caches are released whether the pass was done, stopped
    // or broken off.
    storage::release_connection_caches();
  });
}

void stop_fill(BackgroundFill& f) {
  std::thread t;
  {
    std::lock_guard lock(f.mu);
    f.stop.cancel();
    // The thread is moved out under the lock and joined after it is released, so the wait does not
    // block others who need the mutex. The empty thread left behind lets a later start through and
    // makes a second stop harmless. The join can last until the pass reaches its next cancel
    // check, at least one batch.
    t = std::move(f.thread);
  }
  if (t.joinable()) t.join();
}

}  // namespace

// `batch` is captured by value because the pass outlives this call. A batch of zero or less throws
// on the background thread, where it is logged as a broken-off pass; the caller does not see it.
void start_candidate_name_key_fill(int64_t batch) {
  start_fill(
      name_key_fill(),
      [batch](const core::CancelToken& stop) { return fill_candidate_name_keys(batch, stop); },
      {"[candidates] 候选人姓名检索键已补齐 {} 行", "[candidates] 姓名检索键补齐已停，余下的下次启动再补",
       "[candidates] 姓名检索键补齐遇到数据库忙，稍后继续: {}", "[candidates] 姓名检索键补齐中断: {}"});
}

void stop_candidate_name_key_fill() { stop_fill(name_key_fill()); }

void start_candidate_owner_fill(int64_t batch) {
  // Each company's line is logged by the pass itself.
  start_fill(
      owner_fill(),
      [batch](const core::CancelToken& stop) { return fill_candidate_owners(batch, stop); },
      {nullptr, "[migrate v3 S3] 候选人归属补齐已停，余下的下次启动再补",
       "[migrate v3 S3] 候选人归属补齐遇到数据库忙，稍后继续: {}",
       "[migrate v3 S3] 候选人归属补齐中断: {}"});
}

void stop_candidate_owner_fill() { stop_fill(owner_fill()); }

void start_interaction_job_title_fill(int64_t batch) {
  // The pass logs its own count.
  start_fill(
      job_title_fill(),
      [batch](const core::CancelToken& stop) { return fill_interaction_job_titles(batch, stop); },
      {nullptr, "[migrate v3.x B] 岗位名补齐已停，余下的下次启动再补",
       "[migrate v3.x B] 岗位名补齐遇到数据库忙，稍后继续: {}",
       "[migrate v3.x B] backfill 失败（不致命）: {}"});
}

void stop_interaction_job_title_fill() { stop_fill(job_title_fill()); }

std::optional<std::string> find_data_id_by_name_and_job(std::string_view name,
                                                        std::optional<int64_t> job_id,
                                                        std::string_view tenant_id) {
  // A job id of 0 counts as no job, the same as a missing one.
  if (name.empty() || !job_id || *job_id == 0) return std::nullopt;
  auto rows = storage::db().read([&](Connection& c) {
    return c.query(
        "SELECT data_id FROM candidates WHERE tenant_id = ? AND name = ? AND job_id = ? LIMIT 2",
        {tid(tenant_id), std::string(name), *job_id});
  });
  // The name and job have to point to a single candidate. Two rows are enough to show that they do
  // not, and the answer is then nothing rather than a guess.
  if (rows.size() != 1) return std::nullopt;
  return json_str(rows.front(), "data_id");
}

// Tells whether any candidate of this name has been in contact or has an interview record.
// Namesakes are not told apart: one engaged row among them is enough. A masked name such as "张先生"
// could stand for many people, so it answers false without a query.
bool name_has_prior_engagement(std::string_view name, std::string_view tenant_id) {
  const std::string n = trim_name(name);
  if (n.empty() || is_masked_name(n)) return false;
  const std::string tenant = tid(tenant_id);
  return storage::db().read([&](Connection& c) {
    // The subquery has its own tenant placeholder, so the tenant is bound twice, first for the
    // outer table and then here, followed by the name.
    const std::string namesakes = "SELECT data_id FROM candidates WHERE tenant_id = ? AND name = ?";
    if (c.query_value("SELECT 1 FROM interactions i WHERE i.tenant_id = ? AND i.data_id IN (" +
                          namesakes + ") AND " + kContactCondition + " LIMIT 1",
                      {tenant, tenant, n})
            .has_value())
      return true;
    return c
        .query_value("SELECT 1 FROM interview_record WHERE tenant_id = ? AND data_id IN (" +
                         namesakes + ") LIMIT 1",
                     {tenant, tenant, n})
        .has_value();
  });
}

std::vector<EngagedRecord> engaged_records_by_surname(std::string_view surname,
                                                      std::string_view tenant_id, int limit) {
  const std::string s = trim_name(surname);
  // An empty surname would turn into the pattern "%", which matches every name.
  if (s.empty() || limit <= 0) return {};
  const std::string tenant = tid(tenant_id);
  auto rows = storage::db().read([&](Connection& c) {
    return c.query(
        std::string("SELECT c.data_id, c.name, c.base_info, c.work_items FROM candidates c "
                    "WHERE c.tenant_id = ? AND c.name LIKE ? ESCAPE '\\' AND ("
                    "EXISTS (SELECT 1 FROM interactions i WHERE i.tenant_id = c.tenant_id "
                    "AND i.data_id = c.data_id AND ") +
            kContactCondition +
            ") OR EXISTS (SELECT 1 FROM interview_record r WHERE r.tenant_id = c.tenant_id "
            "AND r.data_id = c.data_id)) LIMIT ?",
        {tenant, literal_prefix_pattern(s), limit});
  });
  std::vector<EngagedRecord> out;
  for (const auto& row : rows) {
    EngagedRecord r;
    r.data_id = json_str(row, "data_id");
    r.name = json_str(row, "name");
    // A column that is null or not text leaves the record's field at its default.
    if (row["base_info"].is_string()) r.base_info = row["base_info"].get<std::string>();
    if (row["work_items"].is_string()) r.work_items = row["work_items"].get<std::string>();
    out.push_back(std::move(r));
  }
  return out;
}

// Uses the name exactly as given, whereas upsert_candidate runs clean_name before the same lookup.
bool find_active_sourcing_match(std::string_view name, std::string_view tenant_id) {
  if (name.empty()) return false;
  return storage::db().read(
      [&](Connection& c) { return active_sourcing_match(c, tid(tenant_id), std::string(name)); });
}

// Three tables are searched, so a key that another tenant holds in just one of them is still
// found. LIMIT 1 applies to the whole union. tenant_id is used literally and does not go through
// tid() as in get_candidate, so the caller has to pass the actual tenant.
bool key_held_by_other_company(storage::Connection& c, std::string_view data_id,
                               std::string_view tenant_id) {
  const std::string id(data_id), tenant(tenant_id);
  return c
      .query_one(
          "SELECT 1 FROM candidates WHERE data_id = ? AND tenant_id <> ? "
          "UNION ALL SELECT 1 FROM interactions WHERE data_id = ? AND tenant_id <> ? "
          "UNION ALL SELECT 1 FROM candidate_profile_v2 WHERE data_id = ? AND tenant_id <> ? "
          "LIMIT 1",
          {id, tenant, id, tenant, id, tenant})
      .has_value();
}

bool key_held_by_other_company(std::string_view data_id, std::string_view tenant_id) {
  return storage::db().read(
      [&](storage::Connection& c) { return key_held_by_other_company(c, data_id, tenant_id); });
}

namespace {

std::vector<Json> candidate_key_list(const std::vector<std::string>& data_ids) {
  return std::vector<Json>(data_ids.begin(), data_ids.end());
}

// Rows by their data id; the first row of a data id wins.
std::map<std::string, Json> rows_by_candidate_key(std::vector<Json> rows) {
  std::map<std::string, Json> out;
  for (Json& row : rows) {
    // The key is taken in a statement of its own, before the row is moved; inside the emplace call
    // the row could already have been moved from.
    std::string key = json_str(row, "data_id");
    out.emplace(std::move(key), std::move(row));
  }
  return out;
}

}  // namespace

// Both tables change in one transaction, so the profile and the candidate cannot end up on
// different jobs. The profile's signals_json is cleared along with the move.
void move_candidate_to_job(std::string_view data_id, int64_t job_id,
                           std::optional<int64_t> owner_user_id, std::string_view tenant_id) {
  const std::string tenant = tid(tenant_id);
  const auto which = storage::Where().eq("tenant_id", tenant).eq("data_id", std::string(data_id));
  storage::db().transaction([&](Connection& c) {
    storage::update(c, candidate_profile_v2_table(),
                    Json{{"job_id", job_id}, {"signals_json", nullptr}}, which);
    Json cand{{"job_id", job_id}};
    // Without a new owner the key is left out, which keeps the stored owner instead of clearing
    // it.
    if (owner_user_id) cand["owner_user_id"] = *owner_user_id;
    storage::update(c, candidates_table(), cand, which);
  });
}

std::optional<Json> get_profile_row(std::string_view data_id, std::string_view tenant_id) {
  return storage::select_one(
      candidate_profile_v2_table(),
      storage::Where().eq("data_id", std::string(data_id)).eq("tenant_id", tid(tenant_id)));
}

// Counts over all tenants, as none of the conditions names one. created_since itself is included,
// and an empty resume path counts as no PDF just like a null one.
RecordCounts record_counts(core::Timestamp created_since) {
  RecordCounts out;
  out.candidates_total = storage::count(candidates_table());
  out.candidates_since =
      storage::count(candidates_table(), storage::Where().ge("created_at", stored(created_since)));
  out.interactions_with_pdf = storage::count(
      interactions_table(), storage::Where().not_null("resume_pdf_path").ne("resume_pdf_path", ""));
  return out;
}

std::vector<Json> list_candidate_rows(std::string_view tenant_id) {
  return storage::select(candidates_table(), storage::Where().eq("tenant_id", tid(tenant_id)));
}

std::map<std::string, Json> candidate_rows_by_data_id(const std::vector<std::string>& data_ids,
                                                      std::string_view tenant_id) {
  // An id without a row has no entry in the map, so callers must look ids up and not assume that
  // they are present.
  return rows_by_candidate_key(
      rows_with_keys(candidates_table(), "data_id", candidate_key_list(data_ids), tid(tenant_id)));
}

std::map<std::string, Json> profile_rows_by_data_id(const std::vector<std::string>& data_ids,
                                                    const std::vector<std::string>& columns,
                                                    std::string_view tenant_id) {
  std::vector<std::string> cols = columns;
  // The map is built from data_id, so it is fetched even when the caller did not list it. Without
  // it the rows could not be told apart and would fall together under one key; an empty `columns`
  // gives just data_id.
  if (std::find(cols.begin(), cols.end(), "data_id") == cols.end()) cols.push_back("data_id");
  return rows_by_candidate_key(rows_with_keys(candidate_profile_v2_table(), "data_id",
                                              candidate_key_list(data_ids), tid(tenant_id), cols));
}

// `from` is included and `to` is not, so adjoining ranges such as 08:00 to 09:00 and 09:00 to
// 10:00 do not both return a profile extracted at 09:00. Profiles with a null extracted_at fail
// both comparisons and are left out.
std::vector<Json> profiles_extracted_between(core::Timestamp from, core::Timestamp to,
                                             std::string_view tenant_id) {
  storage::SelectOptions newest_first;
  newest_first.order_by = "extracted_at DESC";
  return storage::select(candidate_profile_v2_table(),
                         storage::Where()
                             .eq("tenant_id", tid(tenant_id))
                             .ge("extracted_at", stored(from))
                             .lt("extracted_at", stored(to)),
                         newest_first);
}

}  // namespace korvana::domains::hr::repo
