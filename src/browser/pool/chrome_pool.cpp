/*
 * Keeps a Chrome with an open DevTools port ready for each account id and records port, process
 * and profile in chrome_pool.json. A request tries in turn the recorded browser, one found by
 * scanning the port range, the shared browser on the base port and a new launch; the last three
 * end in a stored record. Operations that change records hold op_mu_ from load through commit,
 * because commit writes the whole list and a parallel change would be lost. cache_mu_ covers just
 * the cache and file inside those two calls. Liveness has two independent signs: the port answers
 * over HTTP, and the process exists.
 */
#include "src/browser/pool/chrome_pool.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include "src/browser/cdp/transport/discovery.hpp"
#include "src/browser/cdp/transport/raw_tcp.hpp"
#include "src/browser/rpa/site_origin.hpp"
#include "src/config/config.hpp"
#include "src/context/tenant.hpp"
#include "src/core/clock.hpp"
#include "src/core/http_client.hpp"
#include "src/core/log.hpp"
#include "src/core/text.hpp"

namespace korvana::browser {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

namespace {

auto pool_log() { return core::logger("src.browser.pool.chrome_pool"); }

std::string pool_opt_text(const std::optional<long long>& v) {
  return v ? std::to_string(*v) : "None";
}
std::string pool_opt_text(const std::optional<int>& v) { return v ? std::to_string(*v) : "None"; }

// An absent port or pid is written as null, so reading it back gives absent again rather than a
// port or pid of 0.
Json pool_entry_json(const PoolEntry& e) {
  Json j = Json::object();
  j["port"] = e.port ? Json(*e.port) : Json();
  j["pid"] = e.pid ? Json(*e.pid) : Json();
  j["profile_dir"] = e.profile_dir;
  j["started_at"] = e.started_at;
  j["label"] = e.label;
  return j;
}

// Throws for a non-object, which makes load reject the whole file. A port or pid that is missing
// or not an integer just stays absent.
PoolEntry pool_entry_from(const Json& j) {
  if (!j.is_object()) throw std::runtime_error("pool entry is not an object");
  PoolEntry e;
  if (j.contains("port") && j["port"].is_number_integer()) e.port = j["port"].get<int>();
  if (j.contains("pid") && j["pid"].is_number_integer()) e.pid = j["pid"].get<long long>();
  e.profile_dir = json_str(j, "profile_dir");
  e.started_at = json_num(j, "started_at");
  e.label = json_str(j, "label");
  return e;
}

// An absent port becomes 0. The flags telling how the browser was obtained keep their defaults;
// the caller sets them afterwards.
ChromeInfo pool_info(long long sid, const PoolEntry& e) {
  ChromeInfo info;
  info.sid = sid;
  info.port = e.port.value_or(0);
  info.pid = e.pid;
  info.profile_dir = e.profile_dir;
  info.started_at = e.started_at;
  info.label = e.label;
  return info;
}

}  // namespace

std::string devtools_address(int port) { return "http://127.0.0.1:" + std::to_string(port); }

// Gives two shapes. Without a sid, as for the shared browser answered for account 0, sid is null
// and started_at and label are left out. With a sid, recovered and fallback_reason appear only
// when they are set.
Json ChromeInfo::to_json() const {
  Json j = Json::object();
  if (!sid) {
    j["sid"] = Json();
    j["port"] = port;
    j["pid"] = pid ? Json(*pid) : Json();
    j["profile_dir"] = profile_dir;
    j["alive"] = alive;
    j["freshly_started"] = freshly_started;
    j["managed_by_pool"] = managed_by_pool;
    return j;
  }
  j["port"] = port;
  j["pid"] = pid ? Json(*pid) : Json();
  j["profile_dir"] = profile_dir;
  j["started_at"] = started_at.value_or(0);
  j["label"] = label.value_or("");
  j["sid"] = *sid;
  j["freshly_started"] = freshly_started;
  j["alive"] = alive;
  j["managed_by_pool"] = managed_by_pool;
  if (recovered) j["recovered"] = true;
  if (!fallback_reason.empty()) j["fallback_reason"] = fallback_reason;
  return j;
}

Json ActiveChrome::to_json() const {
  Json j = Json::object();
  j["sid"] = sid;
  j["port"] = entry.port ? Json(*entry.port) : Json();
  j["pid"] = entry.pid ? Json(*entry.pid) : Json();
  j["profile_dir"] = entry.profile_dir;
  j["started_at"] = entry.started_at;
  j["label"] = entry.label;
  j["cdp_alive"] = cdp_alive;
  j["pid_alive"] = pid_alive;
  return j;
}

// Raised when an account has no record, no running browser could be adopted for it, and the caller
// did not allow a launch. The id is kept as a field so a handler need not parse the message.
AccountNotManagedOnThisDevice::AccountNotManagedOnThisDevice(long long sid)
    : std::runtime_error(fmt::format(
          "BossAccount sid={} 在本机无受管 Chrome（账号可能锁在别的设备），懒路径不自动 spawn",
          sid)),
      server_account_id(sid) {}

MultiAccountOnSharedChromeUnsupported::MultiAccountOnSharedChromeUnsupported(long long sid,
                                                                             long long occupied,
                                                                             int base_port)
    : std::runtime_error(
          fmt::format("BossAccount sid={} 想复用单 HR 单机 Chrome(port={})，但已被 sid={} 占用；"
                      "本机单 Chrome 模式暂不支持第二个 BOSS 账号，绝不静默共用防跨账号串号。",
                      sid, base_port, occupied)),
      server_account_id(sid),
      occupied_by_sid(occupied) {}

ChromePool::ChromePool(ChromePoolOptions options) : opt_(std::move(options)) {}

fs::path ChromePool::state_file() const { return opt_.data_root / "chrome_pool.json"; }
// Holds one "account_<sid>" directory per launched account. It is a different directory from the
// shared profile below, whose name lacks the final "s".
fs::path ChromePool::profiles_dir() const { return opt_.data_root / "chrome-profiles"; }
fs::path ChromePool::shared_profile_dir() const { return opt_.data_root / "chrome-profile"; }

// Answers a copy of the cache after refreshing it from the file. A missing file empties the cache;
// an unreadable or malformed one is logged and the previous content stays.
ChromePool::Entries ChromePool::load() {
  std::lock_guard guard(cache_mu_);
  fs::path file = state_file();
  std::error_code ec;
  if (!fs::exists(file, ec)) {
    cache_.clear();
    return cache_;
  }
  try {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + file.string());
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Json doc = Json::parse(text);
    if (!doc.is_object()) throw std::runtime_error("not a JSON object");
    // Entries are collected aside first, so a bad one halfway through leaves cache_ as it was
    // instead of half replaced.
    Entries fresh;
    for (auto it = doc.begin(); it != doc.end(); ++it) {
      auto sid = core::parse_int(it.key());
      if (!sid) throw std::runtime_error("invalid account id '" + it.key() + "'");
      fresh.emplace_back(*sid, pool_entry_from(it.value()));
    }
    cache_.clear();
    for (auto& item : fresh) cache_.push_back(std::move(item));
  } catch (const std::exception& e) {
    pool_log()->warn("[chrome_pool] state file 读失败（保留内存 cache 不清空）：{}", e.what());
  }
  return cache_;
}

// Replaces the whole record list in memory and on disk, so the caller must pass every entry it
// wants kept. A failed write is logged and not raised.
void ChromePool::commit(Entries entries) {
  std::lock_guard guard(cache_mu_);
  cache_ = std::move(entries);
  Json doc = Json::object();
  for (const auto& [sid, e] : cache_) doc[std::to_string(sid)] = pool_entry_json(e);
  fs::path file = state_file();
  try {
    fs::create_directories(file.parent_path());
    // Written beside the target and then renamed over it, so a reader or a crash midway does not
    // meet a half-written state file.
    fs::path tmp = file;
    tmp += ".tmp";
    {
      // The inner scope closes the stream before the rename; Windows refuses to rename a file that
      // is still open this way.
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      if (!out) throw std::runtime_error("cannot write " + tmp.string());
      // The replace handler turns invalid UTF-8, such as in a label or path, into a substitute
      // character; the default handler would throw and lose the write.
      out << doc.dump(2, ' ', false, Json::error_handler_t::replace);
      if (!out.flush()) throw std::runtime_error("cannot write " + tmp.string());
    }
    fs::rename(tmp, file);
  } catch (const std::exception& e) {
    pool_log()->warn("[chrome_pool] state file 写失败：{}", e.what());
  }
}

// True only for an HTTP 200 from the version endpoint within the limit. Refusals, timeouts and
// other errors all count as not alive.
bool ChromePool::probe(int port, milliseconds limit) const {
  try {
    return cdp::read_devtools_version(devtools_address(port), core::Deadline::after(limit))
               .status == 200;
  } catch (const std::exception&) {
    return false;
  }
}

// Answers whether a page tab exists or could be opened. Other target types, such as workers, do
// not count. The callers here ignore the answer, so a failure does not spoil an otherwise live
// browser.
bool ChromePool::ensure_at_least_one_page(int port) const {
  try {
    core::HttpRequest list;
    list.url = devtools_address(port) + "/json/list";
    list.timeout = list.connect_timeout = opt_.waits.page_list;
    auto resp = core::http_request(list);
    if (resp.status != 200) return false;
    // An unparsable list is treated as empty, which leads to opening a tab.
    Json targets = parse_json_or(resp.body, Json::array());
    if (targets.is_array()) {
      for (const auto& t : targets) {
        if (json_str(t, "type") == "page") return true;
      }
    }
    pool_log()->info("[chrome_pool] port={} 无 page，主动新建 zhipin chat tab", port);
    core::HttpRequest open;
    // Recent Chrome versions refuse /json/new with GET.
    open.method = "PUT";
    open.url =
        devtools_address(port) + "/json/new?" + core::url_encode(site_url("/web/chat/index"));
    open.timeout = open.connect_timeout = opt_.waits.page_open;
    return core::http_request(open).status == 200;
  } catch (const std::exception& e) {
    pool_log()->warn("[chrome_pool] _ensure_at_least_one_page port={} 异常: {}", port, e.what());
    return false;
  }
}

// Absent, zero and negative pids count as dead. On POSIX systems such values address process
// groups rather than one process, so they must not reach the hook.
bool ChromePool::process_alive(const std::optional<long long>& pid) const {
  return pid && *pid > 0 && opt_.ops.alive && opt_.ops.alive(*pid);
}

// Looks for a running browser of this account that the record does not know, and answers the first
// match in port order.
std::optional<PoolEntry> ChromePool::discover(long long sid, const std::string& label) {
  // Only Windows lets a browser process be matched to its profile here.
  if (opt_.ops.os != HostOs::kWindows) return std::nullopt;
  std::vector<int> ports;
  for (int p = opt_.port_start; p <= opt_.port_end; ++p) ports.push_back(p);
  // One char per port, since the workers write neighbouring elements at the same time;
  // vector<bool> packs them into shared bits and would race.
  std::vector<char> answered(ports.size(), 0);
  // Workers draw the next index from this counter until the range is used up. A range of 40 ports
  // gets 16 threads, one of 5 ports gets 5.
  std::atomic<size_t> next{0};
  std::vector<std::thread> workers;
  size_t count = std::min<size_t>(16, ports.size());
  for (size_t w = 0; w < count; ++w) {
    workers.push_back(context::spawn([&] {
      for (size_t i = next++; i < ports.size(); i = next++)
        answered[i] = probe(ports[i], opt_.waits.start_probe);
    }));
  }
  // All workers must end before answered is read, and before the locals they hold by reference go
  // out of scope.
  for (auto& t : workers) t.join();

  std::string profile = (profiles_dir() / ("account_" + std::to_string(sid))).string();
  for (size_t i = 0; i < ports.size(); ++i) {
    if (!answered[i]) continue;
    // An answering port only shows that some DevTools browser is there. The command line must also
    // name this account's profile, or another account's login would be adopted.
    auto found = windows_chrome_on_port(opt_.ops, ports[i]);
    if (!found || !command_line_names_profile(found->command_line, profile)) continue;
    PoolEntry e;
    e.port = ports[i];
    e.pid = found->pid;
    e.profile_dir = profile;
    // The time of discovery, not the time the process started.
    e.started_at = core::epoch_seconds();
    e.label = label;
    pool_log()->info("[chrome_pool] recovered live Chrome sid={} port={} pid={}", sid, ports[i],
                     pool_opt_text(found->pid));
    return e;
  }
  return std::nullopt;
}

// Answers the lowest port that is neither recorded nor accepting connections, and throws when none
// is left. Recorded ports are skipped even if their browser is dead, the requesting account's own
// included: with 9300 recorded for it in a range starting there, a relaunch gets 9301 if that is
// free.
int ChromePool::allocate_port(const Entries& entries) const {
  std::set<int> taken;
  for (const auto& [sid, e] : entries) {
    if (e.port) taken.insert(*e.port);
  }
  for (int p = opt_.port_start; p <= opt_.port_end; ++p) {
    if (taken.count(p)) continue;
    // The connection test catches listeners the record does not know, including programs that are
    // not Chrome.
    if (!cdp::tcp_connects("127.0.0.1", p, opt_.waits.port_check)) return p;
  }
  throw std::runtime_error(fmt::format("端口池 {}-{} 全占用", opt_.port_start, opt_.port_end));
}

// Throws when the account may not be launched here, when the shared browser belongs to another
// account, when no port is free or when the launch fails. op_mu_ is held throughout, the launch
// wait included, so requests for other accounts queue behind a slow start.
ChromeInfo ChromePool::ensure_chrome_for_account(long long sid, const std::string& label,
                                                 bool allow_spawn) {
  // Account 0 means the shared browser on the base port. It is reported whether alive or not,
  // without a launch, a record or the lock.
  if (sid == 0) {
    ChromeInfo shared;
    shared.port = opt_.base_port;
    shared.profile_dir = shared_profile_dir().string();
    shared.alive = probe(opt_.base_port, opt_.waits.probe);
    shared.managed_by_pool = false;
    return shared;
  }
  std::lock_guard op(op_mu_);
  Entries entries = load();
  auto find_entry = [&](long long id) {
    return std::find_if(entries.begin(), entries.end(),
                        [&](const auto& item) { return item.first == id; });
  };
  // Updates this account's slot in the local list, or appends one, and writes the full list back.
  // It relies on op_mu_ being held since the list was loaded.
  auto store = [&](const PoolEntry& e) {
    auto it = find_entry(sid);
    if (it != entries.end()) {
      it->second = e;
    } else {
      entries.emplace_back(sid, e);
    }
    commit(entries);
  };
  auto existing = find_entry(sid);
  bool has_entry = existing != entries.end();

  if (has_entry && existing->second.port) {
    const PoolEntry& e = existing->second;
    // With a recorded pid both signs must hold, because another browser may have taken over the
    // port. A record without a pid, as the shared fallback stores it, is accepted on the port
    // alone.
    if (probe(*e.port, opt_.waits.probe) && (!e.pid || process_alive(e.pid))) {
      ensure_at_least_one_page(*e.port);
      return pool_info(sid, e);
    }
    pool_log()->info("[chrome_pool] sid={} 记录在但 Chrome 已死（port={} pid={}），重启", sid,
                     pool_opt_text(e.port), pool_opt_text(e.pid));
  }

  // Must come before a launch: a Chrome started on a profile already in use hands over to the
  // running process and exits, so the new port would not answer.
  if (auto found = discover(sid, label)) {
    ensure_at_least_one_page(*found->port);
    store(*found);
    ChromeInfo info = pool_info(sid, *found);
    info.recovered = true;
    return info;
  }

  // Only an account without a record may take the shared browser; one with a dead record goes on
  // to a relaunch with its own profile.
  if (!has_entry && probe(opt_.base_port, opt_.waits.probe)) {
    for (const auto& [other, e] : entries) {
      if (e.port && *e.port == opt_.base_port) {
        throw MultiAccountOnSharedChromeUnsupported(sid, other, opt_.base_port);
      }
    }
    // No pid is stored, so a later kill removes just the record and leaves the user's own browser
    // running.
    PoolEntry shared;
    shared.port = opt_.base_port;
    shared.profile_dir = shared_profile_dir().string();
    shared.started_at = core::epoch_seconds();
    shared.label = label;
    store(shared);
    pool_log()->info(
        "[chrome_pool] sid={} 但 chrome_pool.json 无映射 + {} user Chrome 活 → 复用 {} 并登记进 "
        "pool (单 HR 单机模式 "
        "fallback)",
        sid, opt_.base_port, opt_.base_port);
    ChromeInfo info = pool_info(sid, shared);
    info.fallback_reason = "single_hr_local_mode";
    return info;
  }

  // A recorded account passes even when allow_spawn is false, so its dead browser is restarted.
  if (!has_entry && !allow_spawn) throw AccountNotManagedOnThisDevice(sid);

  int port = allocate_port(entries);
  std::string exe = find_chrome_executable(opt_.ops.os);
  fs::path profile = profiles_dir() / ("account_" + std::to_string(sid));
  // Read before create_directories, which also creates the parent. A parent that already existed
  // keeps its permissions.
  bool parent_existed = fs::exists(profiles_dir());
  fs::create_directories(profile);
  // The profile holds the account's login: readable by its owner only.
  std::error_code perm_ec;
  // Errors land in perm_ec and do not stop the launch.
  fs::permissions(profile, fs::perms::owner_all, fs::perm_options::replace, perm_ec);
  if (!parent_existed)
    fs::permissions(profiles_dir(), fs::perms::owner_all, fs::perm_options::replace, perm_ec);

  // The user-data-dir path is the one discover later looks for in the command line. The three
  // background switches keep timers and rendering at normal speed while the window is covered, and
  // no-proxy-server makes the browser ignore the system proxy settings.
  std::vector<std::string> argv = {exe,
                                   "--remote-debugging-port=" + std::to_string(port),
                                   "--user-data-dir=" + profile.string(),
                                   "--no-first-run",
                                   "--no-default-browser-check",
                                   "--window-size=1280,800",
                                   "--window-position=120,80",
                                   "--disable-background-timer-throttling",
                                   "--disable-backgrounding-occluded-windows",
                                   "--disable-renderer-backgrounding",
                                   "--no-proxy-server",
                                   "about:blank"};
  long long pid = opt_.ops.spawn_detached(argv);
  pool_log()->info("[chrome_pool] spawn Chrome port={} profile={} label={}", port,
                   profile.filename().string(), label.empty() ? "<none>" : label);

  auto until = std::chrono::steady_clock::now() + opt_.waits.launch;
  bool up = false;
  // Probes before checking the time, so at least one probe runs whatever the limit. With a limit
  // of 1000 ms and probes failing at once, they run at about 0, 400, 800 and 1200 ms, and the last
  // one ends the wait.
  for (;;) {
    if (probe(port, opt_.waits.start_probe)) {
      up = true;
      break;
    }
    if (std::chrono::steady_clock::now() >= until) break;
    opt_.sleep(milliseconds(400), core::CancelToken::none());
  }
  // Nothing has been stored at this point, so a failed launch leaves no new record. The process
  // gets about half a second to exit before the error is raised.
  if (!up) {
    pool_log()->error("[chrome_pool] sid={} Chrome 启动超时 (port={} pid={})", sid, port, pid);
    try {
      opt_.ops.terminate(pid);
      for (int i = 0; i < 5 && process_alive(pid); ++i)
        opt_.sleep(milliseconds(100), core::CancelToken::none());
    } catch (const std::exception&) {
      // The launch failed either way; a Chrome that is already gone is fine.
    }
    throw std::runtime_error(fmt::format("Chrome 启动失败 sid={} port={}", sid, port));
  }
  ensure_at_least_one_page(port);
  PoolEntry fresh;
  fresh.port = port;
  fresh.pid = pid;
  fresh.profile_dir = profile.string();
  fresh.started_at = core::epoch_seconds();
  fresh.label = label;
  // Stored only once the port has answered, with the profile and pid that a later kill compares.
  store(fresh);
  pool_log()->info("[chrome_pool] ✓ Chrome ready sid={} port={} pid={}", sid, port, pid);
  ChromeInfo info = pool_info(sid, fresh);
  info.freshly_started = true;
  return info;
}

// Answers from the record without probing, so the address may belong to a browser that has
// stopped. An unknown account, or a record whose port is absent or 0, gets the base port.
std::string ChromePool::get_cdp_url_for_account(long long sid) {
  if (sid == 0) return devtools_address(opt_.base_port);
  Entries entries = load();
  for (const auto& [id, e] : entries) {
    if (id == sid && e.port && *e.port) return devtools_address(*e.port);
  }
  return devtools_address(opt_.base_port);
}

// Ends the account's browser if it is still the recorded one, and drops the record whatever the
// outcome. The reason "no live pid" stands for every recorded case in which no exit was confirmed,
// a mismatched process or an exception included.
KillResult ChromePool::kill_chrome_for_account(long long sid) {
  std::lock_guard op(op_mu_);
  Entries entries = load();
  auto it = std::find_if(entries.begin(), entries.end(),
                         [&](const auto& item) { return item.first == sid; });
  if (it == entries.end()) return {false, "not in pool"};
  PoolEntry e = it->second;
  bool killed = false;
  if (process_alive(e.pid)) {
    try {
      if (!is_chrome_of_profile(opt_.ops, *e.pid, e.profile_dir)) {
        // A recycled pid or a Chrome of another profile: never signalled.
        pool_log()->warn(
            "[chrome_pool] kill sid={} pid={} 不是以该 profile 启动的 Chrome，只删记录", sid,
            *e.pid);
      } else {
        opt_.ops.terminate(*e.pid);
        // Up to 5 seconds (10 times 500 ms) for a normal exit, which lets Chrome write its
        // profile; after the forced kill, up to 1 second (10 times 100 ms).
        for (int i = 0; i < 10 && process_alive(e.pid); ++i) {
          opt_.sleep(milliseconds(500), core::CancelToken::none());
        }
        if (process_alive(e.pid)) {
          force_kill(opt_.ops, *e.pid);
          for (int i = 0; i < 10 && process_alive(e.pid); ++i) {
            opt_.sleep(milliseconds(100), core::CancelToken::none());
          }
        }
        // Judged by whether the process is gone, not by whether the signal was accepted.
        killed = !process_alive(e.pid);
      }
    } catch (const std::exception& ex) {
      pool_log()->warn("[chrome_pool] kill sid={} pid={} 失败: {}", sid, *e.pid, ex.what());
    }
  }
  entries.erase(std::find_if(entries.begin(), entries.end(),
                             [&](const auto& item) { return item.first == sid; }));
  commit(entries);
  return {killed, killed ? "ok" : "no live pid"};
}

// The lock covers only the load. The probes run on a copy, so silent ports do not hold up other
// operations, but a row may be outdated by the time it is returned.
std::vector<ActiveChrome> ChromePool::list_active() {
  Entries snapshot;
  {
    std::lock_guard op(op_mu_);
    snapshot = load();
  }
  std::vector<ActiveChrome> rows;
  for (const auto& [sid, e] : snapshot) {
    ActiveChrome row;
    row.sid = sid;
    row.entry = e;
    row.cdp_alive = e.port && probe(*e.port, opt_.waits.probe);
    row.pid_alive = process_alive(e.pid);
    rows.push_back(std::move(row));
  }
  return rows;
}

// Drops a record only when both signs fail, and answers how many were dropped. A hung browser with
// a live process stays, and so does a shared entry without a pid while its port answers.
int ChromePool::cleanup_dead() {
  std::lock_guard op(op_mu_);
  Entries entries = load();
  Entries kept;
  std::vector<std::string> removed;
  for (auto& [sid, e] : entries) {
    bool endpoint_dead = !e.port || !probe(*e.port, opt_.waits.cleanup_probe);
    bool process_dead = !process_alive(e.pid);
    if (endpoint_dead && process_dead) {
      removed.push_back(std::to_string(sid));
    } else {
      kept.emplace_back(sid, std::move(e));
    }
  }
  // With nothing removed the file is not rewritten; the moved-from entries are a local copy, so
  // the cache is unaffected.
  if (!removed.empty()) {
    commit(std::move(kept));
    pool_log()->info("[chrome_pool] cleanup_dead removed [{}]", core::join(removed, ", "));
  }
  return static_cast<int>(removed.size());
}

// Built on first use, which C++ makes thread-safe. The data root is read at that moment, so a
// later change to it does not move this pool.
ChromePool& chrome_pool() {
  static ChromePool pool([] {
    ChromePoolOptions o;
    o.data_root = config::user_data_root();
    return o;
  }());
  return pool;
}

ChromeInfo ensure_chrome_for_account(long long sid, const std::string& label, bool allow_spawn) {
  return chrome_pool().ensure_chrome_for_account(sid, label, allow_spawn);
}
std::string get_cdp_url_for_account(long long sid) {
  return chrome_pool().get_cdp_url_for_account(sid);
}
KillResult kill_chrome_for_account(long long sid) {
  return chrome_pool().kill_chrome_for_account(sid);
}
std::vector<ActiveChrome> list_active() { return chrome_pool().list_active(); }
int cleanup_dead() { return chrome_pool().cleanup_dead(); }

}  // namespace korvana::browser
