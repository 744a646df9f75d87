#include "src/scheduler/action_poller.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "src/browser/agent/browser_agent.hpp"
#include "src/browser/chat/click_guard.hpp"
#include "src/browser/cookies/lost_lock_watcher.hpp"
#include "src/browser/rpa/guarded_evaluate.hpp"
#include "src/config/config.hpp"
#include "src/context/tenant.hpp"
#include "src/core/clock.hpp"
#include "src/core/digest.hpp"
#include "src/core/http_client.hpp"
#include "src/core/log.hpp"
#include "src/core/text.hpp"
#include "src/core/url.hpp"
#include "src/core/whole_file.hpp"
#include "src/domains/hr/repository/candidates.hpp"
#include "src/domains/hr/repository/jobs.hpp"
#include "src/domains/hr/repository/write_actions.hpp"
#include "src/domains/hr/repository/write_hold.hpp"
#include "src/link/device.hpp"
#include "src/link/event_pusher.hpp"
#include "src/link/link_state.hpp"
#include "src/link/rpa_pause.hpp"
#include "src/link/server_auth.hpp"
#include "src/scheduler/action_executor.hpp"
#include "src/scheduler/job_bodies.hpp"
#include "src/scheduler/runner.hpp"
#include "src/scheduler/watchdog.hpp"

namespace korvana::scheduler {
namespace {

namespace hr_repo = domains::hr::repo;

auto poller_log() { return core::logger("src.sync.action_poller"); }
auto poller_job_log() { return core::logger("src.scheduler.action_poll"); }

std::mutex& poller_hooks_mu() {
  static std::mutex m;
  return m;
}
ActionPollHooks& poller_installed_hooks() {
  static ActionPollHooks h;
  return h;
}

ActionPollHooks poller_hooks() {
  ActionPollHooks h;
  {
    std::lock_guard g(poller_hooks_mu());
    h = poller_installed_hooks();
  }
  if (!h.execute) h.execute = execute_action;
  if (!h.time_limit)
    h.time_limit = [](std::string_view t) {
      return std::chrono::milliseconds(action_time_limit(t));
    };
  if (!h.steady_now) h.steady_now = [] { return std::chrono::steady_clock::now(); };
  if (!h.poll_lost_locks) h.poll_lost_locks = [] { return browser::poll_lost_locks(); };
  if (!h.handle_lost_locks) h.handle_lost_locks = [](const Json& n) { browser::handle_lost_locks(n); };
  return h;
}

// A positive integer from a number or numeric text; nothing otherwise.
std::optional<int64_t> poller_positive_id(const Json& v) {
  try {
    if (v.is_number_integer() && v.get<int64_t>() != 0) return v.get<int64_t>();
    if (v.is_number_float() && v.get<double>() != 0) return static_cast<int64_t>(v.get<double>());
    if (v.is_string() && !v.get<std::string>().empty()) {
      size_t pos = 0;
      const std::string& s = v.get_ref<const std::string&>();
      long long n = std::stoll(s, &pos);
      if (pos == s.size() && n != 0) return n;
    }
  } catch (...) {
    // Not a number: no id.
  }
  return std::nullopt;
}

Json poller_skip(std::string reason) { return Json{{"skipped", true}, {"reason", std::move(reason)}}; }

core::HttpRequest poller_request(const link::ServerAuth& auth, std::string method, std::string path,
                                 std::chrono::milliseconds limit) {
  core::HttpRequest r;
  r.method = std::move(method);
  r.url = auth.base_url + path;
  r.headers = auth.headers;
  r.timeout = limit;
  r.connect_timeout = std::min(r.connect_timeout, limit);
  r.use_env_proxy = false;
  return r;
}

// Runs `fn` on a thread of its own under the caller's tenant; when `limit`
// passes first, cancels it and waits for it to unwind (so the session it
// holds is released before the next action starts). Answers whether the
// limit passed.
bool poller_run_limited(std::chrono::milliseconds limit,
                        const std::function<void(const core::CancelToken&)>& fn) {
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  auto shared = std::make_shared<Shared>();
  core::CancelToken token;
  std::thread worker = context::spawn([shared, token, &fn] {
    try {
      fn(token);
    } catch (...) {
      // `fn` turns its own failures into the action's result.
    }
    std::lock_guard g(shared->mu);
    shared->done = true;
    shared->cv.notify_all();
  });
  bool timed_out = false;
  {
    std::unique_lock lock(shared->mu);
    if (!shared->cv.wait_for(lock, limit, [&] { return shared->done; })) {
      timed_out = true;
      token.cancel();
    }
  }
  worker.join();
  return timed_out;
}

struct PollCounters {
  std::mutex mu;
  int executed = 0;
  int errors = 0;
  Json actions = Json::array();
  void delivered(const Json& id, const std::string& type, const std::string& data_id,
                 const Json& success) {
    std::lock_guard g(mu);
    ++executed;
    actions.push_back(
        Json{{"id", id}, {"type", type}, {"data_id", data_id}, {"success", success}});
  }
};

// ---- The record of actions started here ----
//
// `action_results_pending.json` in the user data root is this computer's
// one record of the actions it started: an entry is written (fsync, then
// rename) after the claim and before the run, with the server (its id from
// the registration, else its normalised address), the company, the action's
// id, type and data_id and the time it started; the report is added once it
// is made. Every execution consults it first: an action with an entry here
// is never run again; its kept report is sent instead, or, when the run was
// cut short (the process killed, the power gone), a failed report saying
// the result is unknown. An entry leaves when the server has the action's
// end (its own 2xx for the id, or `action_finished` / `action_unknown`), or
// when it passes the record's bounds (kRecordMaxEntries, kRecordMaxAge).
// After `action_not_claimed_here` the report is no longer sent, but the
// entry stays, so the action is not run here again. Whatever waits is sent
// again at the start of a poll, before the pending list (whose stale sweep
// would hand the action out again), also after a restart. When the file
// cannot be written the entries stay in this process's memory and the log
// says they were not saved. A file that cannot be read is kept aside, never
// overwritten. Entries written before the record kept start times go to the
// current link as before.

// How the console names the pending list's call when something other than
// the server answers it.
constexpr const char* kPendingCall = "拉取待执行动作";

// What a failed call logs: its status, and whether the answer was not the
// server's own (a 5xx is transient whoever sent it).
std::string reply_failure_text(int status, const link::ServerReply& reply) {
  const bool foreign =
      reply.meaning == link::ReplyMeaning::kTransient && (status < 500 || status >= 600);
  return "HTTP " + std::to_string(status) + (foreign ? "（非服务器应答）" : "");
}

// A report that did not get through is tried again after a back-off on the
// steady clock: the first step, then each one doubled, up to the last;
// whatever the answer (a cut request, 5xx, 401 / 403, a page of something
// in front of the server), and never stopping.
constexpr std::chrono::seconds kResultRetryFirst{10};
constexpr std::chrono::seconds kResultRetryMax{300};

// The record's bounds: entries beyond the count, oldest first, and entries
// started longer ago than the age leave with one warning each.
constexpr size_t kRecordMaxEntries = 500;
constexpr std::chrono::hours kRecordMaxAge{24 * 14};

struct PollerOutbox {
  std::mutex mu;
  // Entries the file could not take: kept in memory by this process.
  Json unsaved = Json::array();
  // The file as last parsed, with its time and size then: the record is
  // read at every poll, and parsed again only once the file has changed.
  Json parsed_list;
  std::filesystem::file_time_type parsed_time{};
  std::uintmax_t parsed_size = 0;
  bool warned_unwritable = false;
  bool warned_unreadable = false;
  // Entries whose failed resend was already logged (one warning each).
  std::set<std::string> warned_ids;
  // Entries whose run is under way in this process.
  std::set<std::string> running;
  // The back-off of each entry whose report failed (kept in memory: after
  // a restart every entry is tried at the first poll).
  struct Retry {
    std::chrono::steady_clock::time_point next{};
    int failures = 0;
    core::Timestamp since{};
    std::string last_answer;
  };
  std::map<std::string, Retry> retries;
};

PollerOutbox& poller_outbox_state() {
  static PollerOutbox o;
  return o;
}

std::filesystem::path poller_outbox_path() {
  return config::user_data_root() / "action_results_pending.json";
}

// One entry's identity in the record: the action's id on one server for
// one company.
std::string poller_entry_key(const Json& e) {
  return e.value("id", Json()).dump() + "\n" + json_str(e, "server") + "\n" +
         json_str(e, "server_id") + "\n" + json_str(e, "company");
}

// Writes `text` to a temporary file beside `path`, flushes it to the disk
// and renames it over `path`. Throws with the system's reason.
void poller_write_durably(const std::filesystem::path& path, const std::string& text) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  fs::path tmp = path;
  tmp += ".tmp." + std::to_string(::getpid());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error(std::string(std::strerror(errno)) + ": " + tmp.string());
  size_t done = 0;
  bool ok = true;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  const int saved_errno = errno;
  if (ok && ::fsync(fd) != 0) ok = false;
  ::close(fd);
  if (!ok) {
    fs::remove(tmp, ec);
    throw std::runtime_error(std::string(std::strerror(saved_errno ? saved_errno : EIO)) + ": " +
                             tmp.string());
  }
  fs::rename(tmp, path, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    throw std::runtime_error(ec.message() + ": " + path.string());
  }
  const int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

// The kept entries: the file's, then those only this process holds. A file
// that is not a JSON list (cut short, damaged) is renamed aside to
// `<name>.corrupt-<time>` with one warning, so its entries can still be
// recovered by hand; something else in its place (a folder) is left alone,
// with one warning.
Json poller_outbox_read_locked(PollerOutbox& o) {
  namespace fs = std::filesystem;
  const fs::path path = poller_outbox_path();
  Json list = Json::array();
  std::error_code ec;
  const auto st = fs::status(path, ec);
  std::error_code tec, sec;
  const auto file_time = fs::is_regular_file(st) ? fs::last_write_time(path, tec) : fs::file_time_type{};
  const auto file_size = fs::is_regular_file(st) ? fs::file_size(path, sec) : 0;
  if (fs::is_regular_file(st) && !tec && !sec && o.parsed_list.is_array() &&
      file_time == o.parsed_time && file_size == o.parsed_size) {
    list = o.parsed_list;
  } else if (fs::is_regular_file(st)) {
    o.parsed_list = Json();
    std::string text;
    bool read = false;
    try {
      std::ifstream in(path, std::ios::binary);
      if (in) {
        std::ostringstream ss;
        ss << in.rdbuf();
        text = ss.str();
        read = true;
      }
    } catch (const std::exception&) {
    }
    Json parsed = read ? parse_json_or(text, nullptr) : Json();
    if (parsed.is_array()) {
      if (!tec && !sec) {
        o.parsed_list = parsed;
        o.parsed_time = file_time;
        o.parsed_size = file_size;
      }
      list = std::move(parsed);
    } else if (read) {
      fs::path aside = path;
      std::string stamp = core::to_stored_text(core::now_utc());
      for (char& ch : stamp)
        if (ch == ' ' || ch == ':') ch = '-';
      aside += ".corrupt-" + stamp;
      fs::rename(path, aside, ec);
      poller_log()->warn("[action_poller] 待补报结果文件无法解析，已另存为 {}{}，其中的结果需人工核对",
                         aside.string(), ec ? "（另存失败: " + ec.message() + "）" : "");
    } else if (!o.warned_unreadable) {
      o.warned_unreadable = true;
      poller_log()->warn("[action_poller] 待补报结果文件无法读取: {}", path.string());
    }
  } else if (fs::exists(st)) {
    if (!o.warned_unreadable) {
      o.warned_unreadable = true;
      poller_log()->warn("[action_poller] 待补报结果文件的位置被占用（不是普通文件）: {}",
                         path.string());
    }
  }
  for (const Json& e : o.unsaved) {
    bool present = false;
    for (const Json& f : list)
      if (f.is_object() && poller_entry_key(f) == poller_entry_key(e)) present = true;
    if (!present) list.push_back(e);
  }
  return list;
}

// Answers whether the list is on disk.
bool poller_outbox_write_locked(PollerOutbox& o, const Json& list) {
  namespace fs = std::filesystem;
  try {
    std::error_code ec;
    if (list.empty()) {
      if (fs::is_regular_file(poller_outbox_path(), ec)) fs::remove(poller_outbox_path(), ec);
    } else {
      poller_write_durably(poller_outbox_path(), dump_stored(list));
    }
    o.unsaved = Json::array();
    o.warned_unwritable = false;
    return true;
  } catch (const std::exception& e) {
    o.unsaved = list;
    if (!o.warned_unwritable) {
      o.warned_unwritable = true;
      poller_log()->warn("[action_poller] 写待补报结果失败（结果只保留在本进程内，重启即丢失）: {}",
                         e.what());
    }
    return false;
  }
}

Json poller_outbox() {
  auto& o = poller_outbox_state();
  std::lock_guard g(o.mu);
  return poller_outbox_read_locked(o);
}

// Whether the entry's report was closed (taken or ended by the server).
bool poller_entry_closed(const Json& e) {
  const std::string unsent = json_str(e, "unsent");
  return unsent == "delivered" || unsent == "ended";
}

// Drops what is past the record's bounds (one warning per entry); entries
// running here stay.
void poller_outbox_prune_locked(PollerOutbox& o, Json& list) {
  const core::Timestamp oldest = core::now_utc() - kRecordMaxAge;
  Json kept = Json::array();
  std::vector<Json> dropped;
  for (Json& e : list) {
    const auto started = core::parse_timestamp(json_str(e, "started_at"));
    if (started && *started < oldest && !o.running.count(poller_entry_key(e)))
      dropped.push_back(std::move(e));
    else
      kept.push_back(std::move(e));
  }
  while (kept.size() > kRecordMaxEntries) {
    auto victim = kept.begin();
    while (victim != kept.end() && o.running.count(poller_entry_key(*victim))) ++victim;
    if (victim == kept.end()) break;
    dropped.push_back(std::move(*victim));
    kept.erase(victim);
  }
  for (const Json& e : dropped)
    if (!poller_entry_closed(e))
      poller_log()->warn("[action_poller] action {} 的本机执行记录超出保留上限（{} 条 / {} 天），已移除",
                       e.value("id", Json()).dump(), kRecordMaxEntries, kRecordMaxAge.count() / 24);
  list = std::move(kept);
}

// Reads the record, lets `change` edit it and writes it back. Answers
// whether it is on disk.
bool poller_outbox_change(const std::function<void(Json&)>& change) {
  auto& o = poller_outbox_state();
  std::lock_guard g(o.mu);
  Json list = poller_outbox_read_locked(o);
  change(list);
  poller_outbox_prune_locked(o, list);
  return poller_outbox_write_locked(o, list);
}

// Adds the entry or replaces the one of the same action, server and company.
bool poller_outbox_put(const Json& entry) {
  const std::string key = poller_entry_key(entry);
  return poller_outbox_change([&](Json& list) {
    for (Json& e : list) {
      if (e.is_object() && poller_entry_key(e) == key) {
        e = entry;
        return;
      }
    }
    list.push_back(entry);
  });
}

void poller_outbox_close(Json& entry, const char* how) {
  const std::string key = poller_entry_key(entry);
  {
    auto& o = poller_outbox_state();
    std::lock_guard g(o.mu);
    o.warned_ids.erase(key);
    o.retries.erase(key);
  }
  entry["unsent"] = how;
  entry.erase("held_for");
  poller_outbox_put(entry);
}

void poller_outbox_running(const Json& entry, bool running) {
  auto& o = poller_outbox_state();
  std::lock_guard g(o.mu);
  if (running)
    o.running.insert(poller_entry_key(entry));
  else
    o.running.erase(poller_entry_key(entry));
}

bool poller_outbox_is_running(const Json& entry) {
  auto& o = poller_outbox_state();
  std::lock_guard g(o.mu);
  return o.running.count(poller_entry_key(entry)) > 0;
}

std::chrono::seconds poller_retry_step(int failures) {
  auto step = kResultRetryFirst;
  for (int i = 1; i < failures && step < kResultRetryMax; ++i) step *= 2;
  return std::min(step, kResultRetryMax);
}

// Whether the entry's back-off has passed (or it has none).
bool poller_retry_due(const Json& entry, std::chrono::steady_clock::time_point now) {
  auto& o = poller_outbox_state();
  std::lock_guard g(o.mu);
  auto it = o.retries.find(poller_entry_key(entry));
  return it == o.retries.end() || now >= it->second.next;
}

// Records a failed report; answers the wait before the next try.
std::chrono::seconds poller_retry_failed(const Json& entry, std::chrono::steady_clock::time_point now,
                                         const std::string& answer) {
  auto& o = poller_outbox_state();
  std::lock_guard g(o.mu);
  auto& r = o.retries[poller_entry_key(entry)];
  if (r.failures == 0)
    r.since = core::parse_timestamp(json_str(entry, "waiting_since")).value_or(core::now_utc());
  ++r.failures;
  r.last_answer = core::utf8_prefix(answer, 200);
  const auto step = poller_retry_step(r.failures);
  r.next = now + step;
  return step;
}

void poller_retry_clear(const Json& entry) {
  auto& o = poller_outbox_state();
  std::lock_guard g(o.mu);
  o.retries.erase(poller_entry_key(entry));
}

// The link an action is run for: the server (the id it gave at
// registration, else its address: scheme, host and port, lower case, no
// trailing "/"), the company named at registration ("" when unknown) and a
// fingerprint of the credential.
struct PollerLink {
  std::string server;
  std::string server_id;
  std::string company;
  std::string token;
};

std::string poller_normal_server(const std::string& base_url) {
  auto u = core::parse_url(base_url);
  if (!u || u->host.empty()) {
    std::string s = core::lower(base_url);
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
  }
  const std::string scheme = core::lower(u->scheme);
  std::string port = u->port;
  if ((scheme == "http" && port == "80") || (scheme == "https" && port == "443")) port.clear();
  std::string out = scheme + "://" + core::lower(u->bracketed_host());
  if (!port.empty()) out += ":" + port;
  std::string path = u->path;
  while (!path.empty() && path.back() == '/') path.pop_back();
  return out + path;
}

PollerLink poller_current_link(const link::ServerAuth& auth) {
  PollerLink l;
  l.server = poller_normal_server(auth.base_url);
  if (auto id = link::registered_server_id()) l.server_id = *id;
  if (auto company = link::registered_company()) l.company = *company;
  std::string credential;
  for (const auto& [name, value] : auth.headers) credential += name + ":" + value + "\n";
  l.token = core::sha256_hex(credential).substr(0, 16);
  return l;
}

// Whether an entry was made for the server of `l`: the same server id when
// both have one (whatever the address's spelling), else the same address.
bool poller_same_server(const Json& e, const PollerLink& l) {
  const std::string id = json_str(e, "server_id");
  if (!id.empty() && !l.server_id.empty()) return id == l.server_id;
  const std::string server = json_str(e, "server");
  return server.empty() || server == l.server;
}

// Whether an entry was made for the company of `l` (an unknown company on
// either side does not tell them apart).
bool poller_same_company(const Json& e, const PollerLink& l) {
  const std::string company = json_str(e, "company");
  return company.empty() || l.company.empty() || company == l.company;
}

// The record's entry for action `id` on the link, if this computer started it.
std::optional<Json> poller_started_here(const PollerLink& l, const Json& id) {
  for (const Json& e : poller_outbox())
    if (e.is_object() && e.value("id", Json()) == id && poller_same_server(e, l) &&
        poller_same_company(e, l))
      return e;
  return std::nullopt;
}

Json poller_new_entry(const PollerLink& l, const Json& id, const std::string& type,
                      const std::string& data_id) {
  Json e{{"id", id}, {"type", type}, {"data_id", data_id}, {"server", l.server}};
  if (!l.server_id.empty()) e["server_id"] = l.server_id;
  e["company"] = l.company;
  e["token"] = l.token;
  e["started_at"] = core::to_stored_text(core::now_utc());
  return e;
}

// The report of a run that was cut short before its result was kept.
Json poller_unknown_report(const std::string& type) {
  return action_result_report(
      type, Json{{"success", false}, {"error", "本机已执行过，结果未知，未重试"}});
}

ResultReply poller_post_report(const link::ServerAuth& auth, const std::string& id,
                               const Json& report, std::string& error, int& status) {
  status = 0;
  try {
    auto req = poller_request(auth, "POST", "/api/action-queue/" + id + "/result",
                              link::DEFAULT_TIMEOUT);
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = dump_http(bounded_result_report(report));
    auto res = core::http_request(req);
    status = res.status;
    const int64_t numeric = core::parse_int(id).value_or(0);
    const ResultReply outcome = result_reply_outcome(res.status, res.body, numeric,
                                                     res.header("Content-Type"),
                                                     res.header(link::kServerIdHeader));
    if (outcome == ResultReply::kTaken) {
      link::note_result_reply_ok();
      return outcome;
    }
    error = "HTTP " + std::to_string(res.status);
    if (auto d = parse_json_or(res.body, nullptr); d.is_object() && d.contains("detail"))
      error += " " + core::utf8_prefix(d["detail"].is_string() ? d["detail"].get<std::string>()
                                                               : dump_http(d["detail"]),
                                       300);
    // An answer that is not the server's own (a proxy's page, another
    // shape): shown on the console until a result is taken again.
    if (outcome == ResultReply::kTransient && res.status != 0 &&
        (res.status < 500 || res.status >= 600) && res.status != 408 && res.status != 429)
      link::note_foreign_result_reply(static_cast<int>(res.status));
    if (outcome != ResultReply::kTransient) link::note_result_reply_ok();
    return outcome;
  } catch (const std::exception& e) {
    error = e.what();
  }
  return ResultReply::kTransient;
}

// Sends the entry's report once and applies the answer to the record: the
// server's end of the action removes the entry; a report the server refuses
// for good is replaced by a minimal failed one (sent at once) so that the
// action still ends; `action_not_claimed_here` stops the report but keeps
// the entry.
ResultReply poller_deliver(const link::ServerAuth& auth, Json& entry, std::string& error,
                           int& status) {
  const std::string id = entry["id"].dump();
  ResultReply outcome = poller_post_report(auth, id, entry["report"], error, status);
  if (outcome == ResultReply::kRejected && !json_bool(entry, "minimal", false)) {
    poller_log()->warn("[action_poller] report {} 被服务器拒收（{}），改报最小失败结果以结束动作", id,
                       error);
    entry["report"] = action_result_report(
        json_str(entry, "type"),
        Json{{"success", false},
             {"error", "结果被服务器拒收（HTTP " + std::to_string(status) + "）"}});
    entry["minimal"] = true;
    poller_outbox_put(entry);
    outcome = poller_post_report(auth, id, entry["report"], error, status);
  }
  switch (outcome) {
    case ResultReply::kTaken:
    case ResultReply::kEnded:
      // Kept, no longer sent, until the record's bounds drop it: an answer
      // that closed the report (even one not the server's own) never lets
      // the same action run here again if it is offered once more.
      poller_outbox_close(entry, outcome == ResultReply::kTaken ? "delivered" : "ended");
      if (outcome == ResultReply::kEnded)
        poller_log()->warn("[action_poller] report {} 不再上报：动作已在服务器结束（{}）", id, error);
      break;
    case ResultReply::kNotClaimedHere:
    case ResultReply::kRejected:
      entry["unsent"] = outcome == ResultReply::kRejected ? "refused" : "not_claimed_here";
      poller_outbox_put(entry);
      poller_log()->warn(
          "[action_poller] report {} 不再上报：{}（{}）；本机不会再执行该动作", id,
          outcome == ResultReply::kRejected ? "最小失败结果也被服务器拒收" : "服务器称动作未被本设备领取",
          error);
      break;
    case ResultReply::kHeld:
    case ResultReply::kTransient:
      break;
  }
  return outcome;
}

// Tells the console which results wait, since when and what last answered:
// the back-off this process keeps, else what the record kept of the last
// failed try (after a restart). One publisher at a time, so a list read
// earlier never replaces a later one.
void poller_show_waiting(const ActionPollHooks& hooks, const link::ServerAuth& auth) {
  static std::mutex publishing;
  std::lock_guard one_at_a_time(publishing);
  const PollerLink current = poller_current_link(auth);
  const auto now = hooks.steady_now();
  std::vector<link::WaitingResult> waiting;
  for (const Json& entry : poller_outbox()) {
    if (!entry.is_object() || entry.contains("unsent") || poller_outbox_is_running(entry)) continue;
    if (!poller_same_server(entry, current) || !poller_same_company(entry, current)) continue;
    link::WaitingResult w;
    w.action_id = entry.value("id", Json()).dump();
    w.since = core::parse_timestamp(json_str(entry, "waiting_since"))
                  .value_or(core::parse_timestamp(json_str(entry, "started_at"))
                                .value_or(core::now_utc()));
    w.last_answer = json_str(entry, "last_answer");
    if (w.last_answer.empty())
      w.last_answer = entry.contains("report") ? "尚未补报" : "本机执行被中断，结果未知，尚未补报";
    w.attempts = static_cast<int>(json_int(entry, "attempts"));
    auto& o = poller_outbox_state();
    std::lock_guard g(o.mu);
    if (auto it = o.retries.find(poller_entry_key(entry)); it != o.retries.end()) {
      w.since = it->second.since;
      w.last_answer = it->second.last_answer;
      w.attempts = it->second.failures;
      if (it->second.next > now)
        w.retry_in = std::chrono::ceil<std::chrono::seconds>(it->second.next - now);
    }
    waiting.push_back(std::move(w));
  }
  link::set_results_waiting(std::move(waiting));
}

// A try of the entry's report failed (no answer, or one that is not the
// server's taking of it): the entry waits from now on. Its back-off
// starts (the next try after the first step), the record keeps since when
// it waits and the last answer (shown again after a restart), and the
// console shows it at once. Answers the wait before the next try.
std::chrono::seconds poller_note_waiting(const ActionPollHooks& hooks, const link::ServerAuth& auth,
                                         Json& entry, const std::string& answer) {
  const auto wait = poller_retry_failed(entry, hooks.steady_now(), answer);
  {
    auto& o = poller_outbox_state();
    std::lock_guard g(o.mu);
    if (auto it = o.retries.find(poller_entry_key(entry)); it != o.retries.end()) {
      if (!entry.contains("waiting_since"))
        entry["waiting_since"] = core::to_stored_text(it->second.since);
      entry["last_answer"] = it->second.last_answer;
    }
  }
  entry["attempts"] = json_int(entry, "attempts") + 1;
  poller_outbox_put(entry);
  poller_show_waiting(hooks, auth);
  return wait;
}

// Sends every waiting entry of the current link whose back-off has passed,
// in the order they were kept. Entries of another server or company are
// kept and not sent here. No entry's failure, whatever the answer, holds
// back the entries behind it; it only lengthens its own back-off.
void poller_resend_results(const ActionPollHooks& hooks, const link::ServerAuth& auth,
                           PollCounters& counters) {
  const PollerLink current = poller_current_link(auth);
  for (Json entry : poller_outbox()) {
    if (!entry.is_object() || !entry.contains("id")) continue;
    if (!poller_same_server(entry, current) || !poller_same_company(entry, current)) continue;
    if (entry.contains("unsent") || poller_outbox_is_running(entry)) continue;
    const std::string id = entry["id"].dump();
    const std::string company = json_str(entry, "company");
    const std::string token = json_str(entry, "token");
    // Another credential whose company is not known yet (its registration
    // has not gone through): kept until it is.
    if (!token.empty() && token != current.token && !company.empty() && current.company.empty())
      continue;
    if (!poller_retry_due(entry, hooks.steady_now())) continue;
    // Entries kept before every refusal was retried may say which
    // credential refused them; they go again like the others.
    if (entry.contains("held_for")) {
      entry.erase("held_for");
      poller_outbox_put(entry);
    }
    if (!entry.contains("report")) {
      poller_log()->warn("[action_poller] action {} 在本机的执行被中断（进程退出），结果未知：报为失败，不重试",
                         id);
      entry["report"] = poller_unknown_report(json_str(entry, "type"));
      poller_outbox_put(entry);
    }
    std::string error;
    int status = 0;
    const ResultReply outcome = poller_deliver(auth, entry, error, status);
    if (outcome == ResultReply::kTransient || outcome == ResultReply::kHeld) {
      const auto wait = poller_note_waiting(hooks, auth, entry, error);
      bool first = false;
      {
        auto& o = poller_outbox_state();
        std::lock_guard g(o.mu);
        first = o.warned_ids.insert(poller_entry_key(entry)).second;
      }
      if (first)
        poller_log()->warn("[action_poller] 补报 report {} 仍失败（{}），{}s 后再报，之后按退避重试", id,
                           error, wait.count());
      else
        poller_log()->debug("[action_poller] 补报 report {} 仍失败（{}），{}s 后再报", id, error,
                            wait.count());
      continue;
    }
    poller_retry_clear(entry);
    if (outcome != ResultReply::kTaken) continue;
    poller_log()->info("[action_poller] 补报 report {} 已送达", id);
    counters.delivered(entry["id"], json_str(entry, "type"), json_str(entry, "data_id"),
                       entry["report"].value("success", Json(false)));
  }
}

// How many entries still wait to go to the current link (entries of
// another server or company, and those no longer sent, do not count).
size_t poller_results_waiting(const link::ServerAuth& auth) {
  const PollerLink current = poller_current_link(auth);
  size_t n = 0;
  for (const Json& entry : poller_outbox()) {
    if (!entry.is_object() || entry.contains("unsent")) continue;
    if (!poller_same_server(entry, current) || !poller_same_company(entry, current)) continue;
    ++n;
  }
  return n;
}

// How long the ask about a candidate's hold right before a press may take.
// The press waits on it and trusts its answer, so it is short: the server's
// "not held" is at most this old when the button goes down. One that takes
// longer (or is lost on the way) is asked once more; a second late answer
// presses nothing.
constexpr long long kPressHoldAskLimitMs = 2000;
std::atomic<long long> press_hold_ask_limit_ms{kPressHoldAskLimitMs};
constexpr int kPressHoldAsks = 2;

// The server's word on the candidate right before each press of a queued
// write: another computer may have held the candidate after this client's
// claim. One round trip per press, on the route the claim path asks about
// other records with, about the action's record and the press's own (the
// requested id and the row its open reached). Held there:
// HeldForReviewError (nothing pressed, the skip answer). No answer of the
// server's own: throws, and nothing is pressed either.
browser::chat::PressHoldCheck poller_press_hold_check(const link::ServerAuth& auth, const std::string& data_id,
                                                      const core::CancelToken& cancel) {
  return [auth, data_id, cancel](const browser::chat::GuardTarget& target) {
    Json ids = Json::array();
    for (const std::string* id : {&data_id, &target.data_id, &target.row})
      if (!id->empty() && std::find(ids.begin(), ids.end(), Json(*id)) == ids.end()) ids.push_back(*id);
    if (ids.empty()) return;
    core::HttpResponse res;
    for (int ask = 1;; ++ask) {
      auto req = poller_request(auth, "POST", "/api/sync/candidate-state-batch",
                                std::chrono::milliseconds(press_hold_ask_limit_ms.load()));
      req.headers.emplace_back("Content-Type", "application/json");
      req.body = dump_http(Json{{"data_ids", ids}});
      req.cancel = cancel;
      try {
        res = core::http_request(req);
        break;
      } catch (const core::HttpError& e) {
        if (e.kind() == core::HttpError::kCancelled || ask == kPressHoldAsks) throw;
        poller_log()->warn("[action_poller] {}: 按下前询问服务器未及时得到回答，再问一次: {}", data_id, e.what());
      }
    }
    if (res.status != 200) throw std::runtime_error("服务器回答 HTTP " + std::to_string(res.status));
    const Json reply = Json::parse(res.body, nullptr, false);
    if (!reply.is_object() || !reply.contains("items") || !reply["items"].is_object())
      throw std::runtime_error("服务器的回答不是候选人状态");
    const Json& items = reply["items"];
    for (const auto& id : ids) {
      const auto it = items.find(id.get<std::string>());
      if (it == items.end() || !it->is_object()) continue;
      if (hr_repo::is_held_status(json_str(*it, "interaction_status")) ||
          hr_repo::is_held_status(json_str(*it, "current_stage"))) {
        poller_log()->warn("[action_poller] {}: 服务器上候选人 {} 待人工核对，不按下", data_id, id.get<std::string>());
        throw browser::HeldForReviewError(
            "[action_poller] 服务器上候选人 " + id.get<std::string>() + " 待人工核对，HR 解除前不再发送，未点击", "",
            "server");
      }
    }
  };
}

// Runs one action under its time limit. `ask_server` (a write's): every
// guarded press the action makes first asks the server about the
// candidate's hold (poller_press_hold_check).
Json poller_execute_one(const ActionPollHooks& hooks, const std::string& id, const std::string& type,
                        const std::string& data_id, const Json& payload,
                        const link::ServerAuth* ask_server = nullptr) {
  const auto limit = hooks.time_limit(type);
  Json result;
  std::string failure;
  bool evaluate_timeout = false;
  std::string timeout_label;
  double timeout_s = 0;
  const bool timed_out = poller_run_limited(limit, [&](const core::CancelToken& cancel) {
    std::optional<browser::chat::ScopedPressHoldCheck> ask;
    if (ask_server) ask.emplace(poller_press_hold_check(*ask_server, data_id, cancel));
    try {
      result = hooks.execute(type, data_id, payload, cancel);
    } catch (const browser::RpaEvaluateTimeout& e) {
      evaluate_timeout = true;
      timeout_label = e.label();
      timeout_s = e.timeout();
    } catch (const core::Cancelled&) {
      failure = "cancelled";
    } catch (const std::exception& e) {
      failure = e.what();
      if (!cancel.cancelled())
        poller_log()->error("[action_poller] action {} 异常: {}", id, e.what());
    } catch (...) {
      failure = "unknown error";
    }
  });
  if (evaluate_timeout && !timed_out) {
    poller_log()->error(
        "[action_poller] action {} ({}) RPA 单步超时 {}(>{:.0f}s) — 疑似 CDP 半挂，强制失败让队列继续",
        id, type, timeout_label, timeout_s);
    return Json{{"success", false},
                {"error", "rpa_evaluate_timeout_" + timeout_label + " (" + type + ")"}};
  }
  if (timed_out) {
    const long long secs = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
    poller_log()->error("[action_poller] action {} ({}) 超时 {}s — 强制失败让队列继续", id, type,
                        secs);
    return Json{{"success", false},
                {"error", "execution timeout " + std::to_string(secs) + "s (" + type + ")"}};
  }
  if (!failure.empty() || !result.is_object())
    return Json{{"success", false},
                {"error", "execution exception: " + (failure.empty() ? std::string("no result") : failure)}};
  return result;
}

// The answer of a write refused because the server holds the candidate
// (the claim's own state says so): nothing runs.
Json poller_server_held_result() {
  return Json{{"success", true},
              {"error", nullptr},
              {"details", hr_repo::held_write_details(hr_repo::WriteHold{"", "server"})}};
}

// A write refused for a hold this computer keeps on another record than
// the action's (the site row a `mail:` candidate's open reached): the
// server is asked about that record, and a hold HR released there (or on
// the action's own record, whose state the claim answered) lifts. True
// when it lifted, so that the write may try once more.
bool poller_lift_other_released(const link::ServerAuth& auth, const std::string& data_id, const Json& result,
                                const Json& hold_state) {
  const Json details = result.is_object() ? result.value("details", Json::object()) : Json::object();
  if (!details.is_object() || json_str(details, "skip_reason") != hr_repo::kHeldSkipReason ||
      json_str(details, "held_by") != "local")
    return false;
  const std::string other = json_str(details, "held_data_id");
  if (other.empty() || other == data_id) return false;
  try {
    const core::Timestamp asked_at = core::now_utc();
    auto req = poller_request(auth, "POST", "/api/sync/candidate-state-batch", link::DEFAULT_TIMEOUT);
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = dump_http(Json{{"data_ids", Json::array({other})}});
    auto res = core::http_request(req);
    if (res.status != 200) return false;
    const Json reply = Json::parse(res.body, nullptr, false);
    const Json items = reply.is_object() ? reply.value("items", Json::object()) : Json::object();
    const Json state = items.is_object() ? items.value(other, Json::object()) : Json::object();
    if (!state.is_object()) return false;
    std::string status = json_str(state, "interaction_status");
    if (status.empty()) status = json_str(hold_state, "interaction_status");
    if (status.empty() || hr_repo::is_held_status(status) ||
        hr_repo::is_held_status(json_str(hold_state, "interaction_status")))
      return false;
    const std::string released =
        hr_repo::merge_hold_marks(json_str(hold_state, "released_hold_marks"), json_str(state, "released_hold_marks"));
    return hr_repo::lift_released_hold(other, status, released, hr_repo::release_time_here(state, asked_at));
  } catch (const std::exception& e) {
    poller_log()->warn("[action_poller] {} 询问服务器 {} 的待人工核对失败（保持）: {}", data_id, other, e.what());
    return false;
  }
}

void poller_run_group(const ActionPollHooks& hooks, const link::ServerAuth& auth,
                      const std::vector<Json>& items, PollCounters& counters) {
  for (const Json& item : items) {
    const std::string id = item.value("id", Json()).dump();
    const std::string type = json_str(item, "action_type");
    const std::string data_id = item.contains("data_id") && item["data_id"].is_string()
                                    ? item["data_id"].get<std::string>()
                                    : std::string();
    Json payload = item.contains("payload") && item["payload"].is_object() ? item["payload"]
                                                                           : Json::object();
    // Claim: only the server's own reply naming this action is a claim.
    Json hold_state;
    core::Timestamp asked_at{};
    try {
      asked_at = core::now_utc();
      auto res = core::http_request(poller_request(auth, "POST", "/api/action-queue/" + id + "/claim",
                                                   link::DEFAULT_TIMEOUT));
      const link::ServerReply reply =
          link::read_server_reply(link::ReplyRoute::kClaim, id, res.status, res.header("Content-Type"),
                                  res.body, res.header(link::kServerIdHeader));
      if (reply.meaning == link::ReplyMeaning::kEnded) continue;  // no longer pending
      if (reply.meaning == link::ReplyMeaning::kRights && reply.code == "not_lock_holder") {
        poller_log()->info(
            "[action_poller] claim {} 被拒(403 not_lock_holder)：本设备无该 BOSS 号活跃锁，跳过让持锁设备执行",
            id);
        continue;
      }
      if (reply.meaning != link::ReplyMeaning::kTaken)
        throw std::runtime_error(reply_failure_text(res.status, reply));
      Json body = Json::parse(res.body, nullptr, false);
      if (body.is_object() && body.contains("hold_state") && body["hold_state"].is_object())
        hold_state = body["hold_state"];
    } catch (const std::exception& e) {
      poller_log()->warn("[action_poller] claim {} 失败: {}", id, e.what());
      std::lock_guard g(counters.mu);
      ++counters.errors;
      continue;
    }
    // HR released on the server a hold this computer keeps on the
    // candidate: it lifts before the action runs (the server's record is
    // not held, or the claim would have ended).
    if (!data_id.empty() && hold_state.is_object()) {
      try {
        if (hr_repo::lift_released_hold(data_id, json_str(hold_state, "interaction_status"),
                                           json_str(hold_state, "released_hold_marks"),
                                           hr_repo::release_time_here(hold_state, asked_at)))
          poller_log()->info("[action_poller] {} 的待人工核对已由 HR 在服务器上解除，本机随之解除", data_id);
      } catch (const std::exception& e) {
        poller_log()->warn("[action_poller] {} 解除本机待人工核对失败（保持）: {}", data_id, e.what());
      }
    }
    // The record first: an action started here is never run again.
    const PollerLink made = poller_current_link(auth);
    Json entry;
    bool saved = true;
    if (auto kept = poller_started_here(made, item.value("id", Json()))) {
      entry = std::move(*kept);
      entry.erase("unsent");  // claimed here again: the kept report may end it now
      entry.erase("held_for");
      if (!entry.contains("report")) entry["report"] = poller_unknown_report(json_str(entry, "type"));
      poller_log()->warn("[action_poller] action {} 本机已执行过，不再执行，改报本机的结果", id);
      saved = poller_outbox_put(entry);
    } else {
      entry = poller_new_entry(made, item.value("id", Json()), type, data_id);
      saved = poller_outbox_put(entry);
      poller_outbox_running(entry, true);
      poller_log()->info("[action_poller] 执行 action id={} type={} data_id={}", id, type, data_id);
      const bool write = hr_repo::is_writing_action(type, payload);
      Json result;
      if (write && hold_state.is_object() && hr_repo::is_held_status(json_str(hold_state, "interaction_status"))) {
        // The claim's own answer says the server holds the candidate.
        poller_log()->warn("[action_poller] action {} {}: 服务器上候选人待人工核对，不执行", id, data_id);
        result = poller_server_held_result();
      } else {
        // The server holds the candidate after the claim: each press asks it.
        const link::ServerAuth* ask = write ? &auth : nullptr;
        result = poller_execute_one(hooks, id, type, data_id, payload, ask);
        if (write && poller_lift_other_released(auth, data_id, result, hold_state)) {
          poller_log()->info("[action_poller] action {}: 打开所到记录的待人工核对已由 HR 解除，再试一次", id);
          result = poller_execute_one(hooks, id, type, data_id, payload, ask);
        }
      }
      entry["report"] = action_result_report(type, result);
      // Kept before the first attempt: a client that stops now still reports.
      saved = poller_outbox_put(entry);
      poller_outbox_running(entry, false);
    }
    // One try now; a report that does not get through waits on the one
    // back-off with every other waiting result, shown on the console from
    // this moment.
    std::string last_error;
    int status = 0;
    const ResultReply outcome = poller_deliver(auth, entry, last_error, status);
    if (outcome != ResultReply::kTaken) {
      if (outcome == ResultReply::kTransient || outcome == ResultReply::kHeld) {
        const auto wait = poller_note_waiting(hooks, auth, entry, last_error);
        poller_log()->error("[action_poller] report {} 未送达: {}（{}，{}s 后补报，之后按退避重试；"
                            "送达前，下一轮起本机不领取新动作）",
                            id, last_error,
                            saved ? "结果已保存" : "结果未保存到磁盘，仅本进程内补报，重启即丢失",
                            wait.count());
      }
      std::lock_guard g(counters.mu);
      ++counters.errors;
      continue;
    }
    counters.delivered(item.value("id", Json()), json_str(entry, "type"), json_str(entry, "data_id"),
                       entry["report"]["success"]);
  }
}

}  // namespace

std::chrono::seconds action_time_limit(std::string_view t) {
  if (t == "process_candidates") return std::chrono::seconds(1800);
  if (t == "process_one_candidate") return std::chrono::seconds(360);
  if (t == "publish_job" || t == "edit_published_job") return std::chrono::seconds(300);
  if (t == "scan_state_bundle") return std::chrono::seconds(240);
  return std::chrono::seconds(120);
}

Json action_result_report(std::string_view action_type, const Json& result) {
  const bool ok = result.is_object() && result.contains("success") && !result["success"].is_null() &&
                  (result["success"].is_boolean() ? result["success"].get<bool>()
                   : result["success"].is_number() ? result["success"].get<double>() != 0
                   : result["success"].is_string() ? !result["success"].get<std::string>().empty()
                                                   : !result["success"].empty());
  Json body{{"success", ok},
            {"error", result.is_object() && result.contains("error") ? result["error"] : Json()},
            {"details", result.is_object() && result.contains("details") && result["details"].is_object()
                            ? result["details"]
                            : Json::object()}};
  if (action_type == "publish_job") {
    auto pick = [&](const char* key, Json def) {
      return result.is_object() && result.contains(key) && !result[key].is_null() ? result[key] : def;
    };
    body["boss_job_url"] = pick("boss_job_url", "");
    body["boss_part_time_job_id"] = pick("boss_part_time_job_id", "");
    body["needs_payment"] = json_bool(result, "needs_payment", false);
    body["dry_run"] = json_bool(result, "dry_run", false);
    body["errors"] = pick("errors", Json::array());
  }
  return bounded_result_report(std::move(body));
}

Json bounded_result_report(Json report) {
  constexpr size_t kErrorMax = 2048;
  constexpr size_t kErrorsMax = 200;
  if (!report.is_object()) return report;
  std::vector<std::string> dropped;
  for (auto [key, max] : {std::pair<const char*, size_t>{"boss_part_time_job_id", 64},
                          std::pair<const char*, size_t>{"boss_job_url", 2048}}) {
    auto it = report.find(key);
    if (it == report.end() || !it->is_string()) continue;
    const size_t n = core::utf8_length(it->get_ref<const std::string&>());
    if (n <= max) continue;
    dropped.push_back(std::string(key) + " 过长（" + std::to_string(n) + " 字符），未上报");
    *it = nullptr;
  }
  if (!dropped.empty()) {
    std::string error = report.value("error", Json()).is_string() ? report["error"].get<std::string>()
                                                                  : std::string();
    for (const std::string& d : dropped) error = d + (error.empty() ? "" : "; ") + error;
    report["error"] = error;
  }
  if (auto it = report.find("error"); it != report.end() && it->is_string() &&
                                      core::utf8_length(it->get_ref<const std::string&>()) > kErrorMax)
    *it = core::utf8_prefix(it->get_ref<const std::string&>(), kErrorMax);
  if (auto it = report.find("errors"); it != report.end() && it->is_array() && it->size() > kErrorsMax)
    it->erase(it->begin() + kErrorsMax, it->end());
  return report;
}

ResultReply result_reply_outcome(int status, std::string_view body, int64_t action_id,
                                 std::string_view content_type, std::string_view server_id) {
  const link::ServerReply reply =
      link::read_server_reply(link::ReplyRoute::kResult, std::to_string(action_id), status,
                              std::string(content_type), std::string(body), std::string(server_id));
  switch (reply.meaning) {
    case link::ReplyMeaning::kTaken: return ResultReply::kTaken;
    case link::ReplyMeaning::kEnded:
      return reply.code == "action_not_claimed_here" ? ResultReply::kNotClaimedHere
                                                     : ResultReply::kEnded;
    case link::ReplyMeaning::kRefused: return ResultReply::kRejected;
    case link::ReplyMeaning::kRights: return ResultReply::kHeld;
    case link::ReplyMeaning::kTransient: break;
  }
  return ResultReply::kTransient;
}

int64_t action_group_owner(const Json& payload, const std::string& data_id) {
  if (payload.is_object() && payload.contains("boss_account_owner_user_id"))
    if (auto o = poller_positive_id(payload["boss_account_owner_user_id"])) return *o;
  try {
    auto cand = hr_repo::get_candidate(data_id);
    if (!cand) return 1;
    auto job_id = poller_positive_id(cand->value("job_id", Json()));
    if (!job_id) return 1;
    auto job = hr_repo::get_job(*job_id);
    if (!job) return 1;
    if (auto owner = poller_positive_id(job->value("owner_user_id", Json()))) return *owner;
  } catch (const std::exception&) {
  }
  return 1;
}

void set_action_poll_hooks(ActionPollHooks hooks) {
  std::lock_guard g(poller_hooks_mu());
  poller_installed_hooks() = std::move(hooks);
}
void reset_action_poll_hooks_for_tests() {
  set_action_poll_hooks({});
  auto& o = poller_outbox_state();
  std::lock_guard g(o.mu);
  o.unsaved = Json::array();
  o.warned_unwritable = false;
  o.warned_unreadable = false;
  o.warned_ids.clear();
  o.running.clear();
  o.retries.clear();
  press_hold_ask_limit_ms = kPressHoldAskLimitMs;
}

void show_results_waiting() {
  const link::ServerAuth auth = link::server_auth();
  if (auth.base_url.empty()) return;
  poller_show_waiting(poller_hooks(), auth);
}

Json poll_actions_once() {
  const ActionPollHooks hooks = poller_hooks();
  const link::ServerAuth auth = link::server_auth();
  if (auth.base_url.empty() || auth.headers.empty()) return poller_skip("env not set");
  // A refused credential is asked again only after its back-off (a new
  // token goes at once).
  if (auto wait = link::link_backoff(link::LinkProblem::kTokenRevoked)) {
    Json skip = poller_skip("token_revoked");
    skip["retry_in_seconds"] = wait->count();
    return skip;
  }

  // A token or address written anew registers this device at once, before
  // anything is claimed or reported with it.
  const bool registered = link::register_if_link_changed();

  // Results that earlier polls could not hand over go first, before the
  // pending list's stale sweep could hand their actions out again; also
  // while the registration is refused (the server takes them by the
  // claiming credential).
  PollCounters counters;
  poller_resend_results(hooks, auth, counters);
  poller_show_waiting(hooks, auth);
  // Nothing new is claimed while results wait (their actions must not run
  // again) or while this device's registration is refused (it would run
  // actions without a device).
  std::string hold_claims;
  if (!registered)
    hold_claims = "device_not_registered";
  else if (poller_results_waiting(auth) > 0)
    hold_claims = "results_waiting";

  // Pause handshake.
  bool paused = false;
  try {
    paused = link::is_paused();
  } catch (...) {
    paused = false;
  }
  if (paused) {
    Json remaining;
    try {
      if (auto info = link::pause_info(); info && info->contains("remaining_seconds"))
        remaining = (*info)["remaining_seconds"];
    } catch (...) {
      // The remaining time is shown when known.
    }
    Json skip = poller_skip("rpa_paused");
    skip["remaining_seconds"] = remaining;
    bool signal = false;
    try {
      auto res = core::http_request(poller_request(auth, "GET", "/api/sync/should-resume",
                                                   link::SHORT_TIMEOUT));
      if (res.status == 200) {
        Json body = Json::parse(res.body);
        signal = body.is_object() && json_bool(body, "should_resume", false);
      }
    } catch (const std::exception& e) {
      poller_log()->warn("[rpa_pause] 检查 should-resume 失败: {}", e.what());
      return skip;
    }
    if (!signal) return skip;
    poller_log()->info("[rpa_pause] 服务器下发 resume 信号，解除本地 pause");
    link::resume();
    std::string ack_error;
    bool acked = false;
    for (int attempt = 0; attempt < 3 && !acked; ++attempt) {
      try {
        core::http_request(poller_request(auth, "POST", "/api/sync/resume-ack", link::SHORT_TIMEOUT));
        acked = true;
      } catch (const std::exception& e) {
        ack_error = e.what();
      }
    }
    if (!acked)
      poller_log()->warn("[rpa_pause] resume-ack 上报失败（已本地恢复，不影响）: {}", ack_error);
  }

  // Lost locks.
  try {
    Json notices = hooks.poll_lost_locks();
    if (notices.is_array() && !notices.empty()) {
      hooks.handle_lost_locks(notices);
      poller_log()->warn("[action_poller] 本轮检测到 {} 个被主管强制接管的 BOSS 锁", notices.size());
    }
  } catch (const std::exception& e) {
    poller_log()->warn("[action_poller] lock_watcher tick 异常（不致命）: {}", e.what());
  }

  // Fetch.
  Json items;
  try {
    auto req = poller_request(auth, "GET",
                              "/api/action-queue/pending?limit=" + std::to_string(kActionPollLimit),
                              link::DEFAULT_TIMEOUT);
    auto res = core::http_request(req);
    // Only the server's own refusal of this credential holds the link back;
    // a page of something in front of it is a failed poll like a cut one.
    const link::ServerReply reply =
        link::read_server_reply(link::ReplyRoute::kPending, "", res.status, res.header("Content-Type"),
                                res.body, res.header(link::kServerIdHeader));
    if (reply.meaning == link::ReplyMeaning::kTransient && res.status != 0 &&
        (res.status < 500 || res.status >= 600) && res.status != 408 && res.status != 429)
      link::note_foreign_reply(kPendingCall, res.status);
    else
      link::note_reply_ok(kPendingCall);
    if (reply.meaning == link::ReplyMeaning::kRights && res.status == 401)
      link::note_link_refused(link::LinkProblem::kTokenRevoked);
    if (reply.meaning != link::ReplyMeaning::kTaken)
      throw std::runtime_error(reply_failure_text(res.status, reply));
    link::note_link_ok(link::LinkProblem::kTokenRevoked);
    items = Json::parse(res.body)["items"];
  } catch (const std::exception& e) {
    poller_log()->warn("[action_poller] 拉取失败: {}", e.what());
    return poller_skip(std::string("fetch failed: ") + e.what());
  }
  auto finish = [&](Json record) {
    record["executed"] = counters.executed;
    record["errors"] = counters.errors;
    record["actions"] = counters.actions;
    const size_t waiting = poller_results_waiting(auth);
    if (waiting > 0) record["results_waiting"] = waiting;
    poller_show_waiting(hooks, auth);
    if (!hold_claims.empty()) record["claims_held"] = hold_claims;
    return record;
  };
  Json record{{"fetched", items.size()}, {"executed", 0}, {"errors", 0}, {"actions", Json::array()}};
  if (items.empty()) return finish(record);
  if (!hold_claims.empty()) {
    poller_log()->debug("[action_poller] 本轮不领取新动作: {}", hold_claims);
    return finish(record);
  }

  // Group by owner, in order of first appearance.
  std::vector<int64_t> order;
  std::map<int64_t, std::vector<Json>> groups;
  for (const Json& item : items) {
    if (!item.is_object()) continue;
    const Json payload = item.contains("payload") && item["payload"].is_object() ? item["payload"]
                                                                                 : Json::object();
    const int64_t owner = action_group_owner(payload, json_str(item, "data_id"));
    if (!groups.count(owner)) order.push_back(owner);
    groups[owner].push_back(item);
  }
  if (order.size() > 1) {
    Json sizes = Json::object();
    for (int64_t o : order) sizes[std::to_string(o)] = groups[o].size();
    poller_log()->info("[action_poller] {} 个 PA 按 owner 分组并行：{}", items.size(), dump_http(sizes));
  }

  if (order.size() == 1) {
    poller_run_group(hooks, auth, groups[order.front()], counters);
  } else {
    std::vector<std::thread> threads;
    for (int64_t o : order)
      threads.push_back(context::spawn([&, o] { poller_run_group(hooks, auth, groups[o], counters); }));
    for (auto& t : threads) t.join();
  }
  try {
    update_rpa_progress(Json());
  } catch (...) {
    // The progress record is a display; the next pass rewrites it.
  }
  return finish(record);
}

}  // namespace korvana::scheduler

namespace korvana::scheduler {

Json run_action_poll_once() {
  try {
    mark_tick("action_poll");
  } catch (...) {
    // A missed tick only delays the watchdog's view of this job.
  }
  const auto tenant = enter_tenant_context();
  Json result;
  try {
    try {
      // A refused token waits for its back-off here too (see poll_actions_once).
      if (!current_task() && !link::link_backoff(link::LinkProblem::kTokenRevoked)) {
        if (link::check_should_stop() && !current_task()) {
          poller_job_log()->info("[action_poll] server 标 should_stop 但本机已空闲 → 主动 ack 清 flag");
          link::ack_stop();
        }
      }
    } catch (...) {
      // The stop flag is checked again on the next poll.
    }
    Json stats = poll_actions_once();
    result = Json{{"ok", true}, {"ts", core::epoch_seconds()}, {"stats", stats}};
    if (json_int(stats, "executed") > 0 || json_int(stats, "errors") > 0)
      poller_job_log()->info("[action_poll] {}", dump_http(stats));
  } catch (const std::exception& e) {
    poller_job_log()->error("action_poll 失败: {}", e.what());
    result = Json{{"ok", false}, {"error", e.what()}, {"ts", core::epoch_seconds()}};
  }
  exit_tenant_context(tenant);
  try {
    record_run("action_poll", result);
  } catch (...) {
    poller_job_log()->warn("[action_poll] 记录本轮结果失败");
  }
  return result;
}

void set_press_hold_ask_limit_for_tests(std::chrono::milliseconds limit) {
  press_hold_ask_limit_ms = limit.count();
}

}  // namespace korvana::scheduler
