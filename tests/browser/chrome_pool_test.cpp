// The Chrome pool on real headless chromium (launched through a wrapper
// that adds the flags this machine needs), and its Windows and macOS
// branches on canned command outputs.
#include "src/browser/pool/chrome_pool.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "src/core/env.hpp"
#include "src/core/http_client.hpp"
#include "src/core/text.hpp"
#include "tests/browser/browser_fixture.hpp"
#include "tests/support/env_guard.hpp"
#include "tests/support/wait.hpp"

namespace korvana::testing {
namespace {

namespace fs = std::filesystem;
using browser::ChromePool;
using browser::ChromePoolOptions;
using std::chrono::milliseconds;

// A socket listening on 127.0.0.1:port until destroyed (port 0: any).
class Listener {
 public:
  // Failure to bind or listen is reported through ok() instead of an exception, because the port
  // search below uses this class to ask whether a port is free.
  explicit Listener(int port = 0) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    // Lets a port be bound again while old connections on it are still winding down; a socket that
    // is listening there still makes bind fail.
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(fd_, 4) == 0;
    socklen_t len = sizeof addr;
    // For port 0 the system chooses the number during bind, so the real one has to be read back.
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~Listener() { close(fd_); }
  bool ok() const { return ok_; }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  bool ok_ = false;
};

// `n` consecutive loopback ports nobody uses right now.
int free_port_range(int n) {
  // The start depends on the pid so that test processes running side by side tend to search
  // different ranges. For pid 1234 it is 20000 + 34 * 50 = 21700, and with n = 3 the next try is
  // 21710.
  for (int start = 20000 + static_cast<int>(getpid() % 200) * 50; start < 60000; start += n + 7) {
    bool all = true;
    // The temporary Listener closes at the end of the statement, so the port is free again
    // afterwards but not reserved. The loop stops at the first port in use.
    for (int p = start; p < start + n && all; ++p) all = Listener(p).ok();
    if (all) return start;
  }
  throw std::runtime_error("no free port range");
}

// A port where nothing listens.
int dead_port() {
  int p = 0;
  {
    // The inner block closes the socket before the number is returned, so a connection to it is
    // refused at once instead of timing out.
    Listener l;
    p = l.port();
  }
  return p;
}

// A process that has ended but was not waited for still has a pid, so existence alone is not
// enough: zombies count as gone here.
bool pid_alive(long long pid) {
  // Collects the process if it is an ended child of this test. WNOHANG keeps the call from
  // blocking on a live one, and for a process that is no child it simply fails.
  waitpid(static_cast<pid_t>(pid), nullptr, WNOHANG);
  // Signal 0 sends nothing and just checks that the pid can be signalled.
  if (kill(static_cast<pid_t>(pid), 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The program name stands in parentheses and may itself contain spaces or a closing one, so the
  // search is for the last. In "12 (a) b) Z 1" the state letter is two characters after it.
  auto close = line.rfind(')');
  return !(close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z');
}

// Waits until `pid` is gone (false only after the hung-test guard).
bool wait_gone(long long pid) {
  return wait_until([pid] { return !pid_alive(pid); });
}

std::vector<std::string> command_line_args(long long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The arguments in cmdline each end with a zero byte. Dropping the last one keeps split from
  // adding an empty argument: "a\0b\0" becomes a and b. An empty file is left as it is.
  return core::split(raw.substr(0, raw.empty() ? 0 : raw.size() - 1), std::string(1, '\0'));
}

// A process that is not Chrome, ended with the object.
class Sleeper {
 public:
  Sleeper() {
    pid_ = fork();
    if (pid_ == 0) {
      execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
      // Reached only if exec fails. _exit leaves the child without running the exit handlers and
      // buffered output copied from the test process.
      _exit(127);
    }
  }
  // Waiting after the kill collects the process, so its pid is already gone when the destructor
  // returns; the cleanup test gets its dead pid this way.
  ~Sleeper() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// Each test gets its own data directory, port range and fake site, while the browsers are real.
// Pools made in one test share the data directory and so the same state file.
class ChromePoolTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { Chromium::shared(); }  // before CHROME_BIN points at the wrapper

  void SetUp() override {
    // Read before CHROME_BIN is changed below; otherwise the wrapper would name itself as the
    // program to run.
    std::string real = env::get_nonempty("CHROME_BIN", "/usr/bin/chromium");
    wrapper_ = dir_ / "chrome-wrapper.sh";
    // exec replaces the shell, so the pid the pool got from its launch is the browser's own, and
    // so is the command line read from it. "$@" hands on the pool's flags unchanged.
    write_file(
        wrapper_,
        "#!/bin/sh\nexec " + real +
            " --headless=new --no-sandbox --disable-gpu --disable-dev-shm-usage"
            " --disable-background-networking --disable-component-update --disable-sync \"$@\"\n");
    fs::permissions(wrapper_, fs::perms::owner_all);
    env_.set("CHROME_BIN", wrapper_.string());
    // Chat pages opened by the pool go to the fake site, where a test can wait for the request.
    env_.set("BOSS_WEB_ORIGIN", site_.base_url());
    start_ = free_port_range(3);
  }

  // Ends the browsers the tests left running. An entry without a pid has no process to end, and
  // the shared Chromium is spared because other tests use it, though a test may have put its pid
  // into an entry.
  void TearDown() override {
    for (auto& pool : pools_) {
      for (const auto& row : pool->list_active()) {
        if (row.entry.pid && *row.entry.pid != Chromium::shared().pid())
          pool->kill_chrome_for_account(row.sid);
      }
    }
  }

  // The pool over this test's ports, with waits no loaded machine outruns:
  // a Chrome that starts or answers late still counts as started or alive,
  // while a closed port fails a probe at once whatever its limit.
  ChromePoolOptions options(int base_port) {
    ChromePoolOptions o;
    o.data_root = dir_ / "data";
    o.base_port = base_port;
    o.port_start = start_;
    // The end of the range is included, so the pool has exactly the three ports found in SetUp.
    o.port_end = start_ + 2;
    const milliseconds patient = std::chrono::minutes(1);
    o.waits = {.probe = patient,
               .cleanup_probe = patient,
               .start_probe = patient,
               .launch = std::chrono::minutes(2),
               .port_check = patient,
               .page_list = patient,
               .page_open = patient};
    return o;
  }
  ChromePool& pool(ChromePoolOptions o) {
    // Each pool is held by pointer, so a reference returned earlier stays valid when the vector
    // grows; one test creates a second pool while still using the first.
    pools_.push_back(std::make_unique<ChromePool>(std::move(o)));
    return *pools_.back();
  }
  fs::path data() const { return dir_ / "data"; }
  std::string profile(long long sid) const {
    return (data() / "chrome-profiles" / ("account_" + std::to_string(sid))).string();
  }
  // Reads the file anew on each call, so the tests see what the pool has saved and not what it
  // holds in memory.
  Json state() const { return Json::parse(read_file(data() / "chrome_pool.json")); }
  void write_state(const Json& j) { write_file(data() / "chrome_pool.json", j.dump(2)); }
  static Json entry(std::optional<int> port, std::optional<long long> pid,
                    const std::string& profile_dir) {
    // A missing port or pid is written as null, not left out, the form the pool itself uses for an
    // account on the shared Chrome.
    return {{"port", port ? Json(*port) : Json()},
            {"pid", pid ? Json(*pid) : Json()},
            {"profile_dir", profile_dir},
            {"started_at", 1.5},
            {"label", ""}};
  }

  TempDir dir_;
  EnvGuard env_;
  FakeHttpServer site_;
  fs::path wrapper_;
  int start_ = 0;
  // Declared last and so destroyed first, while the directory and the fake site still exist.
  std::vector<std::unique_ptr<ChromePool>> pools_;
};

// Follows one account through its whole life: launch, reuse, reuse without a page, death, relaunch
// and kill. Each step builds on the state left by the one before.
TEST_F(ChromePoolTest, LaunchesReusesAndRelaunchesAnAccountsOwnChrome) {
  // No shared Chrome answers on the base port, so the account has to get one of its own.
  auto& p = pool(options(dead_port()));
  auto first = p.ensure_chrome_for_account(1, "hr-甲");
  ASSERT_TRUE(first.freshly_started);
  EXPECT_EQ(first.port, start_);
  ASSERT_TRUE(first.pid);
  EXPECT_EQ(first.profile_dir, profile(1));
  EXPECT_TRUE(first.alive && first.managed_by_pool && !first.recovered);
  EXPECT_EQ(fs::status(profile(1)).permissions(), fs::perms::owner_all);

  // Launched with the fixed flags, and no origin allow-list.
  auto args = command_line_args(*first.pid);
  for (const std::string& flag :
       {"--remote-debugging-port=" + std::to_string(start_), "--user-data-dir=" + profile(1),
        std::string("--no-first-run"), std::string("--no-default-browser-check"),
        std::string("--window-size=1280,800"), std::string("--window-position=120,80"),
        std::string("--disable-background-timer-throttling"),
        std::string("--disable-backgrounding-occluded-windows"),
        std::string("--disable-renderer-backgrounding"), std::string("--no-proxy-server"),
        std::string("about:blank")}) {
    EXPECT_NE(std::find(args.begin(), args.end(), flag), args.end()) << flag;
  }
  for (const auto& a : args) EXPECT_EQ(a.find("--remote-allow-origins"), std::string::npos) << a;

  // The state file: indented, non-ASCII as is, keyed by the id as text.
  std::string text = read_file(data() / "chrome_pool.json");
  // The expected text fixes the layout as well as the values: two spaces per level, and port as
  // the first field of the entry.
  EXPECT_NE(text.find("\n  \"1\": {\n    \"port\": " + std::to_string(start_)), std::string::npos)
      << text;
  EXPECT_NE(text.find("\"label\": \"hr-甲\""), std::string::npos) << text;
  EXPECT_EQ(p.get_cdp_url_for_account(1), "http://127.0.0.1:" + std::to_string(start_));

  // Reuse, then reuse of a Chrome whose last page was closed: the chat page
  // of the site is opened in a new tab.
  auto again = p.ensure_chrome_for_account(1);
  EXPECT_FALSE(again.freshly_started);
  EXPECT_EQ(again.pid, first.pid);
  // A function, because a deadline is a fixed point in time: each request gets a full minute, not
  // the rest of the first one's.
  auto limit = [] { return core::Deadline::after(std::chrono::minutes(1)); };
  auto endpoint = browser::devtools_address(start_);
  for (const auto& t : cdp::list_targets(endpoint, limit())) {
    if (t.type == "page") {
      core::HttpRequest close_req;
      close_req.url = endpoint + "/json/close/" + t.id;
      core::http_request(close_req);
    }
  }
  // A closed page can stay listed for a moment. Without this wait the next call might still find
  // it and see no reason to open a new tab.
  ASSERT_TRUE(wait_until([&] { return cdp::list_targets(endpoint, limit()).empty(); }));
  EXPECT_FALSE(p.ensure_chrome_for_account(1).freshly_started);
  EXPECT_TRUE(site_.wait_for("GET", "/web/chat/index", 1, std::chrono::minutes(1)));

  // A dead Chrome is relaunched; its stale entry does not lend its port.
  kill(static_cast<pid_t>(*first.pid), SIGKILL);
  ASSERT_TRUE(wait_gone(*first.pid));
  auto relaunched = p.ensure_chrome_for_account(1, "hr-甲");
  EXPECT_TRUE(relaunched.freshly_started);
  // The old entry still counts start_ as taken while the port is chosen, so the new Chrome gets
  // the next one. It is then saved under the same key, which keeps the state at one entry.
  EXPECT_EQ(relaunched.port, start_ + 1);
  EXPECT_NE(relaunched.pid, first.pid);
  EXPECT_EQ(state().size(), 1u);
  EXPECT_EQ(state()["1"]["port"], start_ + 1);

  auto rows = p.list_active();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].to_json()["sid"], 1);
  EXPECT_TRUE(rows[0].cdp_alive && rows[0].pid_alive);

  auto killed = p.kill_chrome_for_account(1);
  EXPECT_TRUE(killed.killed);
  EXPECT_EQ(killed.reason, "ok");
  // Checked without waiting: the kill returns after the process has gone.
  EXPECT_FALSE(pid_alive(*relaunched.pid));
  // Killing an account that is not in the pool is no error, however often it is repeated.
  for (int i = 0; i < 2; ++i) {
    auto none = p.kill_chrome_for_account(1);
    EXPECT_FALSE(none.killed);
    EXPECT_EQ(none.reason, "not in pool");
  }
  EXPECT_EQ(state(), Json::object());
}

TEST_F(ChromePoolTest, SharedChromeTakesOneAccountAndRefusesASecond) {
  // Held in an optional so that the test can end this browser halfway through, which it could not
  // do with the suite's shared one.
  std::optional<Chromium> shared_chrome(std::in_place);  // the user's own Chrome on the base port
  int shared_port = shared_chrome->port();
  auto& p = pool(options(shared_port));

  // Id 0 stands for no account: the answer describes the shared Chrome with a null sid, and the
  // pool does not claim to manage it.
  auto no_id = p.ensure_chrome_for_account(0);
  EXPECT_EQ(no_id.to_json(), Json({{"sid", nullptr},
                                   {"port", shared_port},
                                   {"pid", nullptr},
                                   {"profile_dir", (data() / "chrome-profile").string()},
                                   {"alive", true},
                                   {"freshly_started", false},
                                   {"managed_by_pool", false}}));
  // With nothing on the base port the same question still gets an answer, with alive false,
  // instead of an exception.
  EXPECT_FALSE(pool(options(dead_port())).ensure_chrome_for_account(0).alive);

  // The first account is registered on the shared Chrome. Its pid stays null because the pool did
  // not start that process, and this is what later keeps the pool from ending it.
  auto reg = p.ensure_chrome_for_account(7, "solo");
  EXPECT_EQ(reg.fallback_reason, "single_hr_local_mode");
  EXPECT_EQ(reg.port, shared_port);
  EXPECT_FALSE(reg.pid);
  EXPECT_FALSE(reg.freshly_started);
  EXPECT_EQ(reg.profile_dir, (data() / "chrome-profile").string());
  EXPECT_EQ(state()["7"]["pid"], nullptr);
  EXPECT_EQ(p.ensure_chrome_for_account(7).port,
            shared_port);  // kept while the shared Chrome answers

  // Two accounts in one browser would mix their logins, so the second is refused, and the error
  // carries both the id that asked and the one already there.
  try {
    p.ensure_chrome_for_account(8);
    ADD_FAILURE() << "second account on the shared Chrome";
  } catch (const browser::MultiAccountOnSharedChromeUnsupported& e) {
    EXPECT_EQ(e.server_account_id, 8);
    EXPECT_EQ(e.occupied_by_sid, 7);
    EXPECT_EQ(std::string(e.what()),
              "BossAccount sid=8 想复用单 HR 单机 Chrome(port=" + std::to_string(shared_port) +
                  ")，但已被 sid=7 占用；本机单 Chrome 模式暂不支持第二个 BOSS 账号，"
                  "绝不静默共用防跨账号串号。");
  }

  // Dropping the registration leaves the shared Chrome running.
  auto dropped = p.kill_chrome_for_account(7);
  EXPECT_FALSE(dropped.killed);
  EXPECT_EQ(dropped.reason, "no live pid");
  EXPECT_TRUE(pid_alive(shared_chrome->pid()));

  // Registered again; once the shared Chrome stops answering, the account
  // gets a Chrome of its own.
  EXPECT_EQ(p.ensure_chrome_for_account(7, "solo").fallback_reason, "single_hr_local_mode");
  shared_chrome.reset();
  auto own = p.ensure_chrome_for_account(7, "solo");
  EXPECT_TRUE(own.freshly_started);
  EXPECT_EQ(own.port, start_);
  // The entry has moved from the shared profile directory to the account's own.
  EXPECT_EQ(state()["7"]["profile_dir"], profile(7));

  try {
    // The last argument forbids a launch, and account 9 has no entry to reuse. The refusal must
    // leave none behind either.
    p.ensure_chrome_for_account(9, "", false);
    ADD_FAILURE() << "launched without leave";
  } catch (const browser::AccountNotManagedOnThisDevice& e) {
    EXPECT_EQ(std::string(e.what()),
              "BossAccount sid=9 在本机无受管 Chrome（账号可能锁在别的设备），懒路径不自动 spawn");
  }
  EXPECT_FALSE(state().contains("9"));
}

// Covers two failures, no free port and a program that never answers. In both the state file must
// end up as it was before the call.
TEST_F(ChromePoolTest, FailedLaunchesLeaveThePoolAsItWas) {
  // Every pool port taken: one by an entry, two by other programs.
  Listener a(start_), b(start_ + 1);
  // Nothing listens on the third port and the entry has no pid, so it is the entry alone that
  // makes the port count as taken.
  Json before = {{"50", entry(start_ + 2, std::nullopt, profile(50))}};
  write_state(before);
  auto& p = pool(options(dead_port()));
  try {
    p.ensure_chrome_for_account(1);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "端口池 " + std::to_string(start_) + "-" + std::to_string(start_ + 2) + " 全占用");
  }
  EXPECT_EQ(state(), before);

  // A program that never opens its DevTools port is asked to end.
  write_state(Json::object());
  fs::path pid_file = dir_ / "silent.pid";
  fs::path silent = dir_ / "silent-chrome.sh";
  // The script notes its pid before exec, which keeps the pid, so the file names the sleeping
  // process the pool has to end.
  write_file(silent, "#!/bin/sh\necho $$ > " + pid_file.string() + "\nexec sleep 60\n");
  fs::permissions(silent, fs::perms::owner_all);
  env_.set("CHROME_BIN", silent.string());
  auto o = options(dead_port());
  // The two listeners still hold the other ports, so the range is cut down to the one that became
  // free when the state was emptied.
  o.port_start = o.port_end = start_ + 2;
  // Here the wait is meant to run out, so it is short, unlike the patient limits of the other
  // tests.
  o.waits.launch = milliseconds(800);
  auto& q = pool(o);
  try {
    q.ensure_chrome_for_account(2);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Chrome 启动失败 sid=2 port=" + std::to_string(start_ + 2));
  }
  EXPECT_EQ(state(), Json::object());
  // The number is read from the script's own file, as the exception does not give the pid.
  long long silent_pid = std::stoll(read_file(pid_file));
  EXPECT_TRUE(wait_gone(silent_pid));
}

TEST_F(ChromePoolTest, CleanupKeepsAnEntryWhileItsEndpointOrItsProcessLives) {
  Sleeper sleeper;
  long long gone_pid = 0;
  {
    Sleeper s;
    // The pid is noted while the process lives; the end of the block kills and collects it,
    // leaving a number that no longer names this process.
    gone_pid = s.pid();
  }
  int alive_port = Chromium::shared().port();
  int closed = dead_port();
  struct Case {
    long long sid;
    std::optional<int> port;
    std::optional<long long> pid;
    bool kept, cdp_alive, pid_alive;
  };
  // One sign of life is enough to keep an entry. Account 3 shows that a live pid counts even when
  // the process is not Chrome, and account 4 that an entry with neither port nor pid is dead.
  std::vector<Case> cases = {
      {1, closed, gone_pid, false, false, false},     // both gone
      {2, alive_port, gone_pid, true, true, false},   // endpoint answers
      {3, closed, sleeper.pid(), true, false, true},  // process lives
      {4, std::nullopt, std::nullopt, false, false, false},
      {5, alive_port, std::nullopt, true, true, false},
  };
  Json file = Json::object();
  for (const auto& c : cases) file[std::to_string(c.sid)] = entry(c.port, c.pid, profile(c.sid));
  write_state(file);
  auto& p = pool(options(dead_port()));

  auto rows = p.list_active();
  // Listing removes nothing, so the dead entries are reported too. The rows come in order of id,
  // the same as the cases, and can be compared by index.
  ASSERT_EQ(rows.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(rows[i].sid, cases[i].sid);
    EXPECT_EQ(rows[i].cdp_alive, cases[i].cdp_alive) << cases[i].sid;
    EXPECT_EQ(rows[i].pid_alive, cases[i].pid_alive) << cases[i].sid;
  }
  // Accounts 1 and 4 go, which makes two; the second pass further down finds nothing more to
  // remove.
  EXPECT_EQ(p.cleanup_dead(), 2);
  Json left = state();
  for (const auto& c : cases) EXPECT_EQ(left.contains(std::to_string(c.sid)), c.kept) << c.sid;
  EXPECT_EQ(p.cleanup_dead(), 0);
}

TEST_F(ChromePoolTest, AnUnreadableStateFileLeavesTheKnownEntriesInForce) {
  int base = dead_port();
  auto& p = pool(options(base));
  auto first = p.ensure_chrome_for_account(1);
  ASSERT_TRUE(first.freshly_started);
  // Three ways to be unusable: text that is not JSON, a key that is not a number, and an array
  // where an object is expected.
  for (const std::string& bad :
       {std::string("{not json"), std::string(R"({"abc": {"port": 1}})"), std::string("[]")}) {
    write_file(data() / "chrome_pool.json", bad);
    // Had the entry been lost, the address would be that of the base port, as it is for the
    // missing file below.
    EXPECT_EQ(p.get_cdp_url_for_account(1), browser::devtools_address(start_)) << bad;
    auto again = p.ensure_chrome_for_account(1);
    EXPECT_FALSE(again.freshly_started) << bad;
    EXPECT_EQ(again.pid, first.pid) << bad;
  }
  // A missing file is an empty pool.
  fs::remove(data() / "chrome_pool.json");
  EXPECT_EQ(p.get_cdp_url_for_account(1), browser::devtools_address(base));
  write_state({{"1", entry(start_, first.pid, profile(1))}});  // so that the Chrome is ended
}

// A pid on file may by now belong to some other process, so the pool compares the command line
// with the entry's profile before it sends a signal.
TEST_F(ChromePoolTest, KillSignalsOnlyAChromeStartedWithTheEntrysProfile) {
  auto& p = pool(options(dead_port()));
  auto twelve = p.ensure_chrome_for_account(12);
  ASSERT_TRUE(twelve.pid);
  Sleeper sleeper;
  struct Case {
    std::string name;
    long long pid;
    std::string profile_dir;
  };
  // All three processes are alive, so only the profile check can spare them. In the last case
  // account_12 begins with account_1, which a comparison by prefix would take for a match.
  std::vector<Case> cases = {
      {"a program that is not Chrome", sleeper.pid(), profile(3)},
      {"a Chrome of another profile", Chromium::shared().pid(), profile(3)},
      {"a Chrome whose profile only starts with the entry's", *twelve.pid, profile(1)},
  };
  for (const auto& c : cases) {
    // Account 12 is written back in each round, because the file is replaced whole and its running
    // Chrome would otherwise be unknown to the pool.
    write_state({{"12", entry(twelve.port, twelve.pid, profile(12))},
                 {"3", entry(dead_port(), c.pid, c.profile_dir)}});
    auto r = p.kill_chrome_for_account(3);
    EXPECT_FALSE(r.killed) << c.name;
    EXPECT_EQ(r.reason, "no live pid") << c.name;
    EXPECT_TRUE(pid_alive(c.pid)) << c.name;
    // The entry goes even though its process was left alone, since it no longer describes a Chrome
    // of this account.
    EXPECT_FALSE(state().contains("3")) << c.name;
  }
  // The same check lets the rightful kill through: this entry's profile is the one its Chrome was
  // started with.
  EXPECT_TRUE(p.kill_chrome_for_account(12).killed);
}

}  // namespace
}  // namespace korvana::testing
