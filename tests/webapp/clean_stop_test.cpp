// The built program stopped by a signal while it serves: with the scheduler
// on and requests in flight it answers what it took, ends with status 0, and
// every account it said it stored is in the database.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "src/core/http_client.hpp"
#include "src/core/json.hpp"
#include "tests/support/env_guard.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/wait.hpp"

// Runs the built program as a child process on a free loopback port and checks how it starts and
// stops. One helper builds the child's environment and sends its output to a log, one drives the
// two-step sign-up over HTTP, and one reads the phones from the SQLite file after the child has
// exited. The stop test keeps four client threads signing up while the signal arrives, then looks
// up the acknowledged phones among the stored ones. The start test reads the child's memory map
// before and after a single sign-up.
extern char** environ;

namespace korvana::testing {
namespace {

namespace fs = std::filesystem;

// Starts the program with the scheduler on (its default) and the given
// settings; its output goes to `log`.
pid_t clean_stop_spawn(const fs::path& root, int port, const std::vector<std::string>& settings,
                       const fs::path& log) {
  std::vector<std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    // A value inherited from the caller would replace the program's default, and the stop test
    // expects the scheduler's start line in the log.
    if (kv.rfind("AUTO_START_SCHEDULER=", 0) == 0) continue;
    vars.push_back(kv);
  }
  for (std::string kv : {"TUNNEL_ENABLED=0", "WEB_OPEN_BROWSER=0", "WEB_HOST=127.0.0.1",
                         "SMS_MOCK=true", "SMS_MOCK_SHOW_CODE=true"})
    vars.push_back(kv);
  for (const auto& kv : settings) vars.push_back(kv);
  vars.push_back("WEB_PORT=" + std::to_string(port));
  vars.push_back("USER_DATA_ROOT=" + root.string());
  vars.push_back("HOME=" + root.string());
  // The array holds pointers into the strings of vars, so vars must be complete before this loop
  // and outlive the spawn call; a later push_back could move the strings. The null at the end
  // marks the end of the array.
  std::vector<char*> envp;
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::string path = KORVANA_PROGRAM;
  char* argv[] = {path.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The actions run in the order they are added: descriptor 1 is opened on the log first, then 2
  // is made a copy of it. Both share one file offset, so errors and normal output do not overwrite
  // each other.
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  // posix_spawn returns an error number instead of setting errno. It is turned into -1 here, which
  // the tests catch with ASSERT_GT(pid, 0).
  int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Registers one company account by phone (text code in mock mode); true
// when the server answered that it is stored.
bool clean_stop_register(const std::string& base, const std::string& phone) {
  try {
    core::HttpRequest code;
    code.method = "POST";
    code.url = base + "/api/auth/send-code";
    code.headers.emplace_back("Content-Type", "application/json");
    code.body = Json{{"phone", phone}, {"purpose", "register"}}.dump();
    code.timeout = std::chrono::seconds(120);
    auto sent = core::http_request(code);
    if (sent.status != 200) return false;
    // With SMS_MOCK_SHOW_CODE set, the answer itself carries the code. If the key is absent the
    // code is an empty string and the sign-up is still sent; a body that is not JSON throws and
    // counts as not acknowledged.
    const std::string dev_code = Json::parse(sent.body).value("dev_code", "");
    core::HttpRequest reg;
    reg.method = "POST";
    reg.url = base + "/api/auth/register";
    reg.headers.emplace_back("Content-Type", "application/json");
    reg.body = Json{{"company_name", "公司" + phone}, {"phone", phone}, {"code", dev_code},
                    {"password", "secret-" + phone}}
                   .dump();
    reg.timeout = std::chrono::seconds(120);
    // A status other than 200 gives false, so a phone is recorded as acknowledged on the server's
    // explicit success alone.
    return core::http_request(reg).status == 200;
  } catch (const std::exception&) {
    return false;  // refused or cut off by the stop: not acknowledged
  }
}

// Returns an empty set when the file cannot be opened or the query cannot be prepared, so a
// missing database shows up as a failure for the acknowledged phones. Rows with a null phone are
// skipped.
std::set<std::string> clean_stop_stored_phones(const fs::path& db_file) {
  std::set<std::string> phones;
  sqlite3* db = nullptr;
  // Opened read-only, SQLite does not create a missing file, so the check cannot make the database
  // it looks for.
  if (sqlite3_open_v2(db_file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT phone FROM users", -1, &st, nullptr) == SQLITE_OK) {
      while (sqlite3_step(st) == SQLITE_ROW)
        if (auto* text = sqlite3_column_text(st, 0)) phones.insert(reinterpret_cast<const char*>(text));
    }
    // Finalizing a null statement and closing a null handle are harmless no-ops, so both calls
    // stand outside the success branches. A handle has to be closed even when opening it failed.
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return phones;
}

// One run of the stop test: mode becomes DEPLOY_MODE and signal is what the child is sent.
struct CleanStopCase {
  const char* mode;
  int signal;
};

class CleanStopTest : public ::testing::TestWithParam<CleanStopCase> {};

TEST_P(CleanStopTest, ASignalUnderLoadStopsInOrderAndKeepsWhatWasAcknowledged) {
  const CleanStopCase c = GetParam();
  TempDir dir;
  const fs::path root = dir / "root";
  fs::create_directories(root);
  const fs::path log = dir / "run.log";
  const int port = free_loopback_port();
  std::vector<std::string> settings = {std::string("DEPLOY_MODE=") + c.mode};
  // Only the remote cases are given a JWT_SECRET, 56 characters long: 16 of prefix and 40 of
  // padding.
  if (std::string(c.mode) == "remote") settings.push_back("JWT_SECRET=clean-stop-test-" + std::string(40, 'k'));
  const pid_t pid = clean_stop_spawn(root, port, settings, log);
  ASSERT_GT(pid, 0);
  // The child needs time to come up, so the clients start once its port accepts. On a timeout the
  // log is printed with the failure.
  ASSERT_TRUE(wait_until([&] { return accepts_on_loopback(port); })) << read_file(log);

  // Clients that keep registering accounts until the server goes away.
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  // Guards acknowledged, which the four clients append to while the main thread polls its size.
  std::mutex mu;
  std::vector<std::string> acknowledged;
  std::atomic<bool> ended{false};
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t)
    clients.emplace_back([&, t] {
      for (int i = 0; !ended.load(); ++i) {
        // The threads use separate number ranges, so no phone is tried twice: t = 2 and i = 5 give
        // 10000000 + 2000000 + 5, thus "13912000005". The ranges would meet only after a million
        // tries in one thread.
        const std::string phone = "139" + std::to_string(10000000 + t * 1000000 + i);
        if (clean_stop_register(base, phone)) {
          std::lock_guard lock(mu);
          acknowledged.push_back(phone);
        } else if (!accepts_on_loopback(port)) {
          return;  // the server no longer listens
        }
      }
    });
  // Four acknowledgements in total, not one per thread, must exist before the signal is sent.
  // Otherwise the comparison at the end could pass on an empty list.
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lock(mu);
    return acknowledged.size() >= 4;
  })) << read_file(log);

  ::kill(pid, c.signal);
  int status = 0;
  // The clients are still sending while this waits, because ended is set only afterwards; the stop
  // therefore happens under load. Waiting for the exit also means the database is read when the
  // child no longer writes to it.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ended = true;
  // Once the threads are joined, acknowledged can be read below without the mutex.
  for (auto& t : clients) t.join();

  const std::string output = read_file(log);
  // WEXITSTATUS means something only after a normal exit, so this check has to end the test when
  // the child was killed by a signal.
  ASSERT_TRUE(WIFEXITED(status)) << "signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0) << "\n" << output;
  EXPECT_EQ(WEXITSTATUS(status), 0) << output;
  EXPECT_EQ(output.find("terminate called"), std::string::npos) << output;
  EXPECT_NE(output.find("scheduler auto-started"), std::string::npos) << output;
  const std::set<std::string> stored = clean_stop_stored_phones(root / "data" / "app.db");
  // The check goes one way. A phone may be stored without being acknowledged, when the stop cut
  // off the answer after the write, and that is no failure.
  for (const std::string& phone : acknowledged) EXPECT_TRUE(stored.count(phone)) << phone;
}

// Looks for the name among the files mapped into the process. The dot matters: "libcrypt.so" does
// not match a line with "libcrypto.so", so the two libraries are told apart.
bool clean_stop_maps_library(pid_t pid, const std::string& name) {
  return read_file("/proc/" + std::to_string(pid) + "/maps").find(name) != std::string::npos;
}

// libcrypto and libcrypt are opened by the first request that needs them,
// not at start: the program listens without them, and a sign-up (which
// hashes the password and signs a token) still succeeds and brings them in.
TEST(CleanStartTest, CryptoLibrariesAreOpenedByTheFirstRequestThatNeedsThem) {
  TempDir dir;
  const fs::path root = dir / "root";
  fs::create_directories(root);
  const fs::path log = dir / "run.log";
  const int port = free_loopback_port();
  const pid_t pid = clean_stop_spawn(
      root, port, {"DEPLOY_MODE=remote", "JWT_SECRET=clean-start-test-" + std::string(40, 'k')},
      log);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(wait_until([&] { return accepts_on_loopback(port); })) << read_file(log);
  // These two checks must come before the sign-up, which is what loads the libraries.
  EXPECT_FALSE(clean_stop_maps_library(pid, "libcrypto.so"));
  EXPECT_FALSE(clean_stop_maps_library(pid, "libcrypt.so"));
  EXPECT_TRUE(clean_stop_register("http://127.0.0.1:" + std::to_string(port), "13900000001"))
      << read_file(log);
  EXPECT_TRUE(clean_stop_maps_library(pid, "libcrypto.so"));
  EXPECT_TRUE(clean_stop_maps_library(pid, "libcrypt.so"));
  ::kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_file(log);
}

INSTANTIATE_TEST_SUITE_P(BothModes, CleanStopTest,
                         ::testing::Values(CleanStopCase{"local", SIGINT}, CleanStopCase{"remote", SIGTERM},
                                           CleanStopCase{"local", SIGTERM}, CleanStopCase{"remote", SIGINT}),
                         [](const auto& info) {
                           // The suffix keeps the four names distinct, as in "local_sigint" and
                           // "remote_sigterm"; gtest requires unique names made of letters, digits
                           // and underscores.
                           return std::string(info.param.mode) + (info.param.signal == SIGINT ? "_sigint" : "_sigterm");
                         });

}  // namespace
}  // namespace korvana::testing
