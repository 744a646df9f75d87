// The Chrome pool: one Chrome per site account with a server account id,
// each with its own profile folder, DevTools port and window, so that the
// recruiting site sees several browsers with one login each. Starts, finds,
// reuses, lists and stops those processes and keeps the map from server
// account id to port in `chrome_pool.json` under the user data root.
//
// Beside the pool runs one shared Chrome on the base port (9222, profile
// `chrome-profile`), started by the user or the local console. The pool
// never starts or stops it; it only probes it, and registers one account on
// it when that account has no Chrome of its own.
//
// Contract: ensure, kill, cleanup and the list snapshot are serialised by
// one pool mutex; the lookup of an address never waits for it. All calls
// block their caller (a launch up to `ChromePoolWaits::launch`, 10 s by
// default; a kill up to 10 s). Pooled
// Chromes are detached and outlive the program.
//
//   ChromeInfo info = ensure_chrome_for_account(sid, "hr-1");
//   auto page_address = get_cdp_url_for_account(sid);   // "http://127.0.0.1:9223"
//   kill_chrome_for_account(sid);
#pragma once
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "src/browser/pool/chrome_process.hpp"
#include "src/core/cancel.hpp"
#include "src/core/json.hpp"

namespace korvana::browser {

inline constexpr int BASE_PORT = 9222;
inline constexpr int POOL_PORT_START = 9223;
inline constexpr int POOL_PORT_END = 9271;

// "http://127.0.0.1:" + port: the text by which a pooled Chrome is reached
// and keyed everywhere (cookie owners, sessions, write-backs).
std::string devtools_address(int port);

// One pool entry, as stored in chrome_pool.json.
struct PoolEntry {
  std::optional<int> port;
  std::optional<long long> pid;  // absent on the shared Chrome and for unidentified recoveries
  std::string profile_dir;
  double started_at = 0;  // epoch seconds
  std::string label;
};

// What ensure_chrome_for_account answers: the entry plus how it came about.
struct ChromeInfo {
  std::optional<long long> sid;  // absent in the shared-Chrome answer for no id
  int port = 0;
  std::optional<long long> pid;
  std::string profile_dir;
  std::optional<double> started_at;  // absent in the answer for no id
  std::optional<std::string> label;  // absent in the answer for no id
  bool freshly_started = false;
  bool alive = true;
  bool managed_by_pool = true;
  bool recovered = false;       // a surviving Chrome was found
  std::string fallback_reason;  // "single_hr_local_mode" on the shared Chrome
  Json to_json() const;
};

struct KillResult {
  bool killed = false;
  std::string reason;  // "ok", "no live pid", "not in pool"
};

struct ActiveChrome {
  long long sid = 0;
  PoolEntry entry;
  bool cdp_alive = false;
  bool pid_alive = false;
  Json to_json() const;
};

// The account has no Chrome here and the caller forbade a launch.
class AccountNotManagedOnThisDevice : public std::runtime_error {
 public:
  explicit AccountNotManagedOnThisDevice(long long server_account_id);
  long long server_account_id;
};

// The account would go on the shared Chrome, which another account holds.
class MultiAccountOnSharedChromeUnsupported : public std::runtime_error {
 public:
  MultiAccountOnSharedChromeUnsupported(long long server_account_id, long long occupied_by_sid,
                                        int base_port = BASE_PORT);
  long long server_account_id;
  long long occupied_by_sid;
};

// How long the pool waits on a Chrome's DevTools port. The defaults suit a
// Chrome on the user's desktop: a Chrome that does not answer within them
// counts as dead or as not started.
struct ChromePoolWaits {
  // One probe of a recorded Chrome or of the shared Chrome (reuse,
  // registration on the shared Chrome, listing).
  std::chrono::milliseconds probe{1000};
  // One probe before an entry is dropped as dead.
  std::chrono::milliseconds cleanup_probe{2000};
  // One probe of a pool port while looking for a surviving Chrome, and of a
  // launched Chrome while it starts.
  std::chrono::milliseconds start_probe{500};
  // How long a launched Chrome has to answer on its port.
  std::chrono::milliseconds launch{10000};
  // A connection to a free pool port, to tell whether another program holds it.
  std::chrono::milliseconds port_check{300};
  // Reading a Chrome's targets, and opening the chat tab in a Chrome that
  // has no page.
  std::chrono::milliseconds page_list{3000};
  std::chrono::milliseconds page_open{5000};
};

struct ChromePoolOptions {
  std::filesystem::path data_root;  // the user data root
  int base_port = BASE_PORT;
  int port_start = POOL_PORT_START;
  int port_end = POOL_PORT_END;
  ChromePoolWaits waits;
  ProcessOps ops = ProcessOps::for_host();
  core::SleepFn sleep = core::real_sleep();
};

class ChromePool {
 public:
  explicit ChromePool(ChromePoolOptions options);

  // Makes sure the account's Chrome runs and answers its record. Id 0: the
  // shared Chrome's record, probed, never raising. Throws
  // AccountNotManagedOnThisDevice, MultiAccountOnSharedChromeUnsupported,
  // ChromeExecutableNotFound, std::runtime_error "端口池 A-B 全占用" and
  // "Chrome 启动失败 sid=N port=P".
  ChromeInfo ensure_chrome_for_account(long long server_account_id, const std::string& label = "",
                                       bool allow_spawn = true);
  // The entry's address; the base port's for id 0, no entry or no port.
  // Reads the state file; never probes and never waits for the pool mutex.
  std::string get_cdp_url_for_account(long long server_account_id);
  // Ends the account's Chrome (only a Chrome started with this entry's
  // profile folder is ever signalled) and drops the entry. Idempotent.
  KillResult kill_chrome_for_account(long long server_account_id);
  // Every entry in stored order, probed live.
  std::vector<ActiveChrome> list_active();
  // Drops entries whose endpoint and process are both gone; answers how many.
  int cleanup_dead();

  std::filesystem::path state_file() const;
  std::filesystem::path profiles_dir() const;
  std::filesystem::path shared_profile_dir() const;

 private:
  using Entries = std::vector<std::pair<long long, PoolEntry>>;

  Entries load();
  void commit(Entries entries);
  bool probe(int port, std::chrono::milliseconds limit) const;
  bool ensure_at_least_one_page(int port) const;
  std::optional<PoolEntry> discover(long long sid, const std::string& label);
  int allocate_port(const Entries& entries) const;
  bool process_alive(const std::optional<long long>& pid) const;

  ChromePoolOptions opt_;
  std::mutex op_mu_;     // serialises ensure, kill, cleanup and the list snapshot
  std::mutex cache_mu_;  // guards cache_ and the state file's reads and writes
  Entries cache_;
};

// The process-wide pool over the configured user data root.
ChromePool& chrome_pool();
ChromeInfo ensure_chrome_for_account(long long server_account_id, const std::string& label = "",
                                     bool allow_spawn = true);
std::string get_cdp_url_for_account(long long server_account_id);
KillResult kill_chrome_for_account(long long server_account_id);
std::vector<ActiveChrome> list_active();
int cleanup_dead();

}  // namespace korvana::browser
