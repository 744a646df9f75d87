#include "src/client_sync/push.hpp"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "src/client_sync/link_call.hpp"
#include "src/config/config.hpp"
#include "src/context/tenant.hpp"
#include "src/core/clock.hpp"
#include "src/core/log.hpp"
#include "src/core/text.hpp"
#include "src/core/whole_file.hpp"
#include "src/domains/hr/tables/core_tables.hpp"
#include "src/link/link_state.hpp"
#include "src/link/server_auth.hpp"
#include "src/storage/db.hpp"
#include "src/storage/object_storage/direct_upload.hpp"
#include "src/storage/object_storage/local_backend.hpp"
#include "src/storage/table.hpp"

namespace korvana::client_sync {
namespace {

namespace fs = std::filesystem;
using storage::Connection;
using storage::Table;

auto push_log() { return core::logger("src.sync.push_client"); }

constexpr const char* kPushEpoch = "1970-01-01 00:00:00.000000";
constexpr size_t kPushInChunk = 500;

struct PushTable {
  const char* word;   // in error_detail and the retry list
  const char* stat;   // statistics key
  const char* path;   // endpoint under the server address
  const char* since;  // change column
  const Table& (*table)();
  std::vector<std::string> PushState::*retry;
};

const std::vector<PushTable>& push_tables() {
  static const std::vector<PushTable> tables = {
      {"candidate", "candidates", "/api/sync/candidate", "updated_at",
       &domains::hr::candidates_table, &PushState::retry_candidates},
      {"interaction", "interactions", "/api/sync/interaction", "updated_at",
       &domains::hr::interactions_table, &PushState::retry_interactions},
      {"profile", "profiles", "/api/sync/candidate_profile_v2", "extracted_at",
       &domains::hr::candidate_profile_v2_table, &PushState::retry_profiles},
  };
  return tables;
}

// The change columns and the local-resume scan read through indexes; a
// client file made before they were declared gets them on its first push.
void push_ensure_indexes(Connection& c) {
  static std::mutex mu;
  static std::set<fs::path> done;
  std::lock_guard lock(mu);
  if (done.count(c.file())) return;
  const std::vector<storage::IndexSpec> specs = {
      {"ix_candidates_updated_at", "candidates", {"updated_at"}, false, ""},
      {"ix_interactions_updated_at", "interactions", {"updated_at"}, false, ""},
      {"ix_candidate_profile_v2_extracted_at", "candidate_profile_v2", {"extracted_at"}, false, ""},
      {"ix_interactions_resume_pdf_path", "interactions", {"resume_pdf_path"}, false, ""},
  };
  for (const auto& spec : specs) storage::create_index(c, spec);
  done.insert(c.file());
}

// A raw row as the server takes it: every column by name, times as naive
// ISO text, booleans as booleans, JSON columns as their stored text.
Json push_record(const Table& t, const Json& raw) {
  Json out = Json::object();
  for (const auto& col : t.columns()) {
    auto it = raw.find(col.name);
    Json v = it == raw.end() ? Json(nullptr) : *it;
    if (col.type.kind == storage::Kind::kBoolean && v.is_number()) {
      v = v.get<double>() != 0;
    } else if (col.type.kind == storage::Kind::kDateTime) {
      v = storage::iso_from_stored(v);
    }
    out[col.name] = std::move(v);
  }
  return out;
}

// Rows changed after `since` (stored text) plus the rows of `retry`, each
// once.
std::vector<Json> push_select(Connection& c, const PushTable& pt, const std::string& since,
                              const std::vector<std::string>& retry) {
  const Table& t = pt.table();
  storage::Params params;
  std::string sql = t.select_all_sql();
  storage::Where().gt(pt.since, since).render_to(t, params, sql);
  std::vector<Json> rows = c.query(sql, params);
  if (retry.empty()) return rows;
  std::unordered_set<std::string> seen;
  for (const auto& r : rows) seen.insert(json_str(r, "data_id"));
  for (size_t i = 0; i < retry.size(); i += kPushInChunk) {
    std::vector<Json> ids;
    for (size_t j = i; j < std::min(retry.size(), i + kPushInChunk); ++j)
      if (!seen.count(retry[j])) ids.emplace_back(retry[j]);
    if (ids.empty()) continue;
    storage::Params more_params;
    std::string more = t.select_all_sql();
    storage::Where().in("data_id", ids).render_to(t, more_params, more);
    for (auto& r : c.query(more, more_params)) {
      if (seen.insert(json_str(r, "data_id")).second) rows.push_back(std::move(r));
    }
  }
  return rows;
}

core::HttpRequest push_request(const link::ServerAuth& auth, const std::string& method,
                               const std::string& path, std::chrono::seconds timeout) {
  core::HttpRequest req;
  req.method = method;
  req.url = auth.base_url + path;
  req.headers = auth.headers;
  req.timeout = timeout;
  return req;
}

Json push_post_json(core::HttpSession& session, const link::ServerAuth& auth,
                    const std::string& path, const Json& body) {
  core::HttpRequest req = push_request(auth, "POST", path, link::DEFAULT_TIMEOUT);
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = dump_http(body);
  return detail::link_json(session, std::move(req));
}

struct PushRun {
  Json stats = {{"candidates", 0}, {"interactions", 0}, {"profiles", 0},
                {"resumes", 0},    {"errors", 0},       {"error_detail", Json::array()}};
  void fail(const std::string& word, const std::string& data_id, const std::string& text) {
    stats["errors"] = stats["errors"].get<int64_t>() + 1;
    stats["error_detail"].push_back(word + " " + data_id + ": " + text);
  }
  void count(const char* key) { stats[key] = stats[key].get<int64_t>() + 1; }
};

// Uploads every "local://" resume straight into object storage and points
// the interaction (server and local row) at its new address.
void push_local_resumes(core::HttpSession& session, const link::ServerAuth& auth, PushRun& run) {
  const Table& t = domains::hr::interactions_table();
  std::vector<Json> rows = storage::db().read([&](Connection& c) {
    storage::SelectOptions o;
    o.columns = {"data_id", "resume_pdf_path"};
    return storage::select(
        c, t, storage::Where().ge("resume_pdf_path", "local://").lt("resume_pdf_path", "local:/0"),
        o);
  });
  storage::object_storage::LocalBackend local;
  for (const auto& row : rows) {
    const std::string data_id = json_str(row, "data_id");
    const std::string address = json_str(row, "resume_pdf_path");
    if (address.rfind("local://", 0) != 0) continue;
    try {
      auto file = local.to_local_path(address);
      std::error_code ec;
      if (!file || !fs::is_regular_file(*file, ec)) continue;  // tried again next run
      Json cred = push_post_json(session, auth, "/api/sync/resume-upload-token",
                                 {{"data_id", data_id}, {"filename", file->filename().string()}});
      const std::string token = json_str(cred, "token");
      const std::string key = json_str(cred, "key");
      const std::string uri = json_str(cred, "uri");
      if (token.empty() || key.empty() || uri.empty()) {
        run.fail("resume", data_id, "服务器未返上传凭证（对象存储未配置直传？）");
        continue;
      }
      long status = storage::object_storage::direct_upload_v2(*file, token, key);
      if (status != 200) {
        run.fail("resume", data_id, "七牛直传失败 status=" + std::to_string(status));
        continue;
      }
      push_post_json(session, auth, "/api/sync/interaction",
                     {{"data_id", data_id}, {"resume_pdf_path", uri}});
      storage::update(t, {{"resume_pdf_path", uri}}, storage::Where().eq("data_id", data_id));
      run.count("resumes");
    } catch (const std::exception& e) {
      run.fail("resume", data_id, e.what());
    }
  }
}

// Requests of one table's rows in flight at once, each lane on its own
// kept-alive connection: the server works one row while the next is on
// its way, which a one-at-a-time loop leaves idle.
constexpr size_t kPushLanes = 4;
// Fewer rows than this go out on the caller's connection alone.
constexpr size_t kPushRowsPerLane = 16;

// How one row fared: `text` empty when the server took it; `status` the
// answer's HTTP status (0 for transport failures); `meaning` what the link's
// reply reader made of it.
struct RowFailure {
  std::string text;
  long status = 0;
  link::ReplyMeaning meaning = link::ReplyMeaning::kTransient;
  bool unsent = false;  // not sent: the credential was found read-only
};

// Posts one row; only the server's own answer naming the row takes it.
// Throws for transport failures.
RowFailure push_post_row(core::HttpSession& session, const link::ServerAuth& auth,
                         const std::string& path, const Json& body) {
  core::HttpRequest req = push_request(auth, "POST", path, link::DEFAULT_TIMEOUT);
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = dump_http(body);
  req.use_env_proxy = false;
  const core::HttpResponse res = session.request(req);
  const link::ServerReply reply = link::read_server_reply(
      link::ReplyRoute::kPushRow, std::string(core::trim(json_str(body, "data_id"))), res.status,
      res.header("Content-Type"), res.body, res.header(link::kServerIdHeader));
  if (reply.meaning == link::ReplyMeaning::kTaken) return {};
  RowFailure f;
  f.status = res.status;
  f.meaning = reply.meaning;
  f.text = "HTTP " + std::to_string(res.status) +
           (reply.meaning == link::ReplyMeaning::kTransient && (res.status < 500 || res.status >= 600)
                ? "（非服务器应答）"
                : "") +
           ": " +
           core::utf8_prefix(res.body, 200);
  return f;
}

// A refusal that sending the same row again cannot change: the server's
// own refusal of the row (its 4xx other than 401, 408 and 429). Such a row
// goes again only once it changes locally; anything else, a page of
// something in front of the server included, is retried.
bool push_refusal_is_final(const RowFailure& f) {
  return f.meaning == link::ReplyMeaning::kRefused ||
         (f.meaning == link::ReplyMeaning::kRights && f.status == 403);
}

// Posts every row on its own request: over `session` alone for a few rows,
// else over up to kPushLanes connections that take the next unsent row in
// turn. How each row fared, in the rows' order whatever order the answers
// came in. Once a read-only refusal comes back (`read_only` set), the rows
// not yet sent stay unsent.
std::vector<RowFailure> push_rows(core::HttpSession& session, const link::ServerAuth& auth,
                                  const std::string& path, const Table& t,
                                  const std::vector<Json>& rows, std::atomic<bool>& read_only) {
  std::vector<RowFailure> failures(rows.size());
  std::atomic<size_t> next{0};
  auto lane = [&](core::HttpSession& own) {
    for (size_t i = next.fetch_add(1); i < rows.size(); i = next.fetch_add(1)) {
      if (read_only.load()) {
        failures[i].unsent = true;
        continue;
      }
      try {
        failures[i] = push_post_row(own, auth, path, push_record(t, rows[i]));
        if (failures[i].meaning == link::ReplyMeaning::kRights &&
            link::row_refusal_of(failures[i].status, failures[i].text) == link::RowRefusal::kReadOnly)
          read_only = true;
      } catch (const std::exception& e) {
        failures[i].text = e.what();
        if (failures[i].text.empty()) failures[i].text = "unknown error";
      }
    }
  };
  const size_t lanes = std::min(kPushLanes, std::max<size_t>(1, rows.size() / kPushRowsPerLane));
  std::vector<std::thread> helpers;
  helpers.reserve(lanes - 1);
  for (size_t k = 1; k < lanes; ++k) {
    try {
      helpers.push_back(context::spawn([&] {
        try {
          core::HttpSession own;
          lane(own);
        } catch (const std::exception&) {
          // No connection of its own: the other lanes take its rows.
        }
      }));
    } catch (const std::system_error&) {
      break;  // fewer lanes
    }
  }
  lane(session);
  for (auto& h : helpers) h.join();
  return failures;
}

// The wall clock can step back (a fast clock set right by NTP) while rows
// are chosen by their wall-clock change time. Beside the watermark this
// process keeps the steady-clock reading of the run that wrote it: when the
// wall clock advanced less than the steady clock since then, the
// difference is how far it went back.
struct PushClockMemory {
  std::mutex mu;
  std::optional<core::Timestamp> wall;
  std::optional<std::chrono::steady_clock::time_point> steady;
  PushSteadyClock clock;
};

PushClockMemory& push_clock_memory() {
  static PushClockMemory m;
  return m;
}

std::chrono::steady_clock::time_point push_steady_now() {
  auto& m = push_clock_memory();
  PushSteadyClock clock;
  {
    std::lock_guard lock(m.mu);
    clock = m.clock;
  }
  return clock ? clock() : std::chrono::steady_clock::now();
}

// Steps back of no more than this are clock jitter, not worth a wider
// selection.
constexpr auto kPushClockSlack = std::chrono::seconds(2);

// Where this run selects from: the watermark, the epoch when the watermark
// lies after the run's start (the clock went back between processes), or
// the watermark less a step back seen within this process.
std::string push_select_from(const std::string& watermark, core::Timestamp started,
                             std::chrono::steady_clock::time_point steady) {
  auto mark = core::parse_timestamp(watermark);
  if (mark && *mark > started) {
    push_log()->warn("[sync] 上次推送水位 {} 晚于本次开始时间 {}：本机时钟回拨，本次全量推送",
                     core::to_iso(*mark), core::to_iso(started));
    return kPushEpoch;
  }
  auto& m = push_clock_memory();
  std::optional<core::Timestamp> last_wall;
  std::optional<std::chrono::steady_clock::time_point> last_steady;
  {
    std::lock_guard lock(m.mu);
    last_wall = m.wall;
    last_steady = m.steady;
  }
  if (!mark || !last_wall || !last_steady) return watermark;
  const auto wall_advance = std::chrono::duration_cast<std::chrono::microseconds>(started - *last_wall);
  const auto steady_advance =
      std::chrono::duration_cast<std::chrono::microseconds>(steady - *last_steady);
  const auto back = steady_advance - wall_advance;
  if (back <= kPushClockSlack) return watermark;
  push_log()->warn("[sync] 本机时钟在两次推送之间回拨约 {} 秒，本次从水位前推 {} 秒起选",
                   std::chrono::duration_cast<std::chrono::seconds>(back).count(),
                   std::chrono::duration_cast<std::chrono::seconds>(back).count());
  return core::to_stored_text(*mark - back);
}

void remember_push_clock(core::Timestamp started, std::chrono::steady_clock::time_point steady) {
  auto& m = push_clock_memory();
  std::lock_guard lock(m.mu);
  m.wall = started;
  m.steady = steady;
}

void write_push_state(const PushState& state) {
  Json retry = {{"candidate", state.retry_candidates},
                {"interaction", state.retry_interactions},
                {"profile", state.retry_profiles}};
  Json refused = Json::array();
  for (const auto& r : state.refused)
    refused.push_back({{"table", r.table},
                       {"data_id", r.data_id},
                       {"reason", r.reason},
                       {"detail", r.detail},
                       {"since", storage::iso_from_stored(r.since)}});
  Json doc = {{"last_sync_at", storage::iso_from_stored(state.last_sync_at)},
              {"retry", retry},
              {"refused", refused}};
  core::write_file_whole(push_state_path(), doc.dump(2));
}

bool push_table_word(const std::string& word) {
  for (const auto& pt : push_tables())
    if (word == pt.word) return true;
  return false;
}

// The refused list as the console counts it.
std::vector<link::RefusedRow> push_refused_for_link(const std::vector<RefusedPushRow>& rows) {
  std::vector<link::RefusedRow> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    auto reason = link::row_refusal_from_code(r.reason);
    auto since = core::parse_timestamp(r.since);
    if (!reason) continue;
    out.push_back({r.table + " " + r.data_id, *reason, since ? *since : core::now_utc()});
  }
  return out;
}

}  // namespace

void set_push_steady_clock_for_tests(PushSteadyClock clock) {
  auto& m = push_clock_memory();
  std::lock_guard lock(m.mu);
  m.clock = std::move(clock);
  m.wall.reset();
  m.steady.reset();
}

fs::path push_state_path() { return config::user_data_root() / "sync_state.json"; }

PushState read_push_state() {
  PushState state{kPushEpoch, {}, {}, {}, {}};
  try {
    std::ifstream in(push_state_path(), std::ios::binary);
    if (!in) return state;
    std::ostringstream ss;
    ss << in.rdbuf();
    Json doc = parse_json_or(ss.str(), nullptr);
    if (!doc.is_object()) return state;
    if (auto ts = core::parse_timestamp(json_str(doc, "last_sync_at")))
      state.last_sync_at = core::to_stored_text(*ts);
    Json retry = doc.value("retry", Json::object());
    if (retry.is_object()) {
      for (const auto& pt : push_tables()) {
        for (const auto& id : retry.value(pt.word, Json::array()))
          if (id.is_string() && !id.get<std::string>().empty())
            (state.*(pt.retry)).push_back(id.get<std::string>());
      }
    }
    Json refused = doc.value("refused", Json::array());
    if (!refused.is_array()) return state;
    for (const auto& r : refused) {
      if (!r.is_object()) continue;
      RefusedPushRow row{json_str(r, "table"), json_str(r, "data_id"), json_str(r, "reason"),
                         json_str(r, "detail"), ""};
      if (!push_table_word(row.table) || row.data_id.empty() ||
          !link::row_refusal_from_code(row.reason))
        continue;
      auto since = core::parse_timestamp(json_str(r, "since"));
      row.since = core::to_stored_text(since ? *since : core::now_utc());
      state.refused.push_back(std::move(row));
    }
  } catch (const std::exception& e) {
    push_log()->warn("[sync] 读 sync_state.json 失败（按全量处理）: {}", e.what());
    return PushState{kPushEpoch, {}, {}, {}, {}};
  }
  return state;
}

void load_refused_rows() {
  if (link::push_refused_rows_known()) return;
  link::set_push_refused_rows(push_refused_for_link(read_push_state().refused), false);
}

Json push_once() {
  link::ServerAuth auth = link::server_auth();
  if (auth.base_url.empty() || auth.headers.empty()) {
    push_log()->warn("[sync] SYNC_SERVER_URL 或 AGENT_TOKEN/SYNC_TOKEN 未配置，跳过");
    return Json{{"skipped", true}, {"reason", "env not set"}};
  }
  // A refused credential is asked again only after its back-off (a new
  // token goes at once).
  if (auto wait = link::link_backoff(link::LinkProblem::kTokenRevoked)) {
    return Json{{"skipped", true}, {"reason", "token_revoked"}, {"retry_in_seconds", wait->count()}};
  }
  load_refused_rows();
  PushState previous = read_push_state();
  const core::Timestamp started = core::now_utc();
  const auto started_steady = push_steady_now();

  // Every request of the run shares one client and its connections.
  core::HttpSession session;
  try {
    Json counts = detail::link_json(
        session, push_request(auth, "GET", "/api/sync/stats", link::DEFAULT_TIMEOUT));
    link::note_link_ok(link::LinkProblem::kTokenRevoked);
    push_log()->info("[sync] 服务器现有: candidates={} interactions={} profiles_v2={}",
                     counts.value("candidates", Json()).dump(),
                     counts.value("interactions", Json()).dump(),
                     counts.value("profiles_v2", Json()).dump());
  } catch (const detail::LinkStatusError& e) {
    // Only the server's own 401 is a refused token; a proxy's is a failed try.
    if (e.status() == 401 && e.from_server())
      link::note_link_refused(link::LinkProblem::kTokenRevoked);
    push_log()->warn("[sync] 服务器不通（{}），放弃本次", e.what());
    return Json{{"skipped", true}, {"reason", std::string("server unreachable: ") + e.what()}};
  } catch (const std::exception& e) {
    push_log()->warn("[sync] 服务器不通（{}），放弃本次", e.what());
    return Json{{"skipped", true}, {"reason", std::string("server unreachable: ") + e.what()}};
  }

  PushRun run;
  PushState next{core::to_stored_text(started), {}, {}, {}, {}};
  const std::string since = push_select_from(previous.last_sync_at, started, started_steady);
  // The rows refused for the credential's user last time, by table word and
  // data_id: they go again now.
  std::map<std::string, const RefusedPushRow*> was_refused;
  bool was_read_only = false;
  for (const auto& r : previous.refused) {
    was_refused[r.table + " " + r.data_id] = &r;
    was_read_only = was_read_only || r.reason == "read_only";
  }
  const std::string now_text = core::to_stored_text(started);
  // Keeps a row on the refused list, with the time of its first refusal
  // for this reason.
  auto keep_refused = [&](const PushTable& pt, const std::string& data_id, const char* reason,
                          const std::string& detail) {
    auto it = was_refused.find(std::string(pt.word) + " " + data_id);
    const bool again = it != was_refused.end() && it->second->reason == reason;
    next.refused.push_back({pt.word, data_id, reason, core::utf8_prefix(detail, 200),
                            again ? it->second->since : now_text});
    return !again;
  };
  std::atomic<bool> read_only{false};
  int64_t unsent = 0;
  bool taken_any = false;
  for (const auto& pt : push_tables()) {
    std::vector<std::string> again = previous.*(pt.retry);
    for (const auto& r : previous.refused)
      if (r.table == pt.word) again.push_back(r.data_id);
    std::vector<Json> rows = storage::db().read([&](Connection& c) {
      push_ensure_indexes(c);
      return push_select(c, pt, since, again);
    });
    const Table& t = pt.table();
    std::vector<RowFailure> failures = push_rows(session, auth, pt.path, t, rows, read_only);
    for (size_t i = 0; i < rows.size(); ++i) {
      const std::string data_id = json_str(rows[i], "data_id");
      if (failures[i].unsent) {
        keep_refused(pt, data_id, "read_only", "本机凭证的用户为只读，未发送");
        ++unsent;
        continue;
      }
      if (failures[i].text.empty()) {
        run.count(pt.stat);
        taken_any = true;
        continue;
      }
      run.fail(pt.word, data_id, failures[i].text);
      auto why = failures[i].meaning == link::ReplyMeaning::kRights
                     ? link::row_refusal_of(failures[i].status, failures[i].text)
                     : std::nullopt;
      if (why == link::RowRefusal::kOutOfSight) {
        // Another HR's candidate: kept and counted for the console, sent
        // again at every push until the server takes it (one warning).
        if (keep_refused(pt, data_id, "out_of_sight", failures[i].text))
          push_log()->warn(
              "[sync] {} {} 被服务器拒绝：不在本机凭证用户的可见范围内，"
              "改动保留，每次推送重试",
              pt.word, data_id);
      } else if (why == link::RowRefusal::kReadOnly) {
        keep_refused(pt, data_id, "read_only", failures[i].text);
      } else if (push_refusal_is_final(failures[i])) {
        push_log()->warn("[sync] {} {} 被服务器拒绝（{}），不再重试；本地再有改动时重新推送",
                         pt.word, data_id, failures[i].text);
      } else {
        (next.*(pt.retry)).push_back(data_id);
      }
    }
  }
  if (read_only) {
    // One warning when the user turns read-only, not one per row or run.
    if (!was_read_only)
      push_log()->warn("[sync] 本机凭证的用户为只读，改动未同步：改动保留在本机，每次推送重试");
    else
      push_log()->debug("[sync] 本机凭证的用户仍为只读，{} 条改动未发送", unsent);
  }
  if (unsent > 0) run.stats["unsent"] = unsent;

  // A read-only user cannot take a resume either: they wait, still local.
  if (!read_only) {
    try {
      push_local_resumes(session, auth, run);
    } catch (const std::exception& e) {
      push_log()->warn("[sync] local:// 简历直传七牛失败（忽略）：{}", e.what());
    }
  }

  write_push_state(next);
  link::set_push_refused_rows(push_refused_for_link(next.refused), taken_any);
  remember_push_clock(started, started_steady);
  const Json& s = run.stats;
  push_log()->info("[sync] done: cand={} inter={} prof={} resume={} errors={}",
                   s["candidates"].get<int64_t>(), s["interactions"].get<int64_t>(),
                   s["profiles"].get<int64_t>(), s["resumes"].get<int64_t>(),
                   s["errors"].get<int64_t>());
  return run.stats;
}

}  // namespace korvana::client_sync
