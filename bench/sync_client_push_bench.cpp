// The client's data push against the program's own remote mode on loopback
// (a plain timing program): a client database with N changed rows (a third
// each of candidates, interactions and profiles; every interaction holds a
// resume already in object storage) is pushed in full, then the following
// passes find nothing to send (reachability call, indexed change queries,
// resume-address scan, watermark write).
//   sync_client_push_bench [rows] [no_change_passes]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "src/auth/security.hpp"
#include "src/client_sync/push.hpp"
#include "src/config/config.hpp"
#include "src/core/env.hpp"
#include "src/core/http_client.hpp"
#include "src/core/json.hpp"
#include "src/core/log.hpp"
#include "src/domains/hr/tables/core_tables.hpp"
#include "src/domains/hr/tables/hr_tables.hpp"
#include "src/storage/auth_tables.hpp"
#include "src/storage/db.hpp"
#include "src/storage/platform_tables.hpp"
#include "src/storage/table.hpp"

// Runs the server as a child process and the pushing client in this one, each with its own
// database under one temporary directory. Once the server answers, main points this process's
// settings at the client database, writes a user and an agent token straight into the server's
// database, fills the client's tables, and only then times push_once. The first push should carry
// all rows and the repeats none. The exit code is 0 when that holds, 1 when the counts differ or
// errors are reported, and 2 when the server does not start.
extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Binds to port 0 so that the kernel picks a free port, then reads the number back with
// getsockname. The socket is closed before returning so that the server can bind the port itself.
// Returns 0 if any step fails.
int client_push_bench_free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  if (fd >= 0) ::close(fd);
  return port;
}

// Asks the health route until it answers 200. An HttpError counts as "not up yet", since
// connections are refused until the server listens. The 60 seconds are checked between tries only,
// so a last slow request can run slightly past them.
bool client_push_bench_wait_ready(const std::string& url) {
  auto until = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < until) {
    korvana::core::HttpRequest req;
    req.url = url + "/api/sync/health";
    req.timeout = std::chrono::seconds(2);
    try {
      if (korvana::core::http_request(req).status == 200) return true;
    } catch (const korvana::core::HttpError&) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

double client_push_bench_ms(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace korvana;
  const int rows = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int passes = argc > 2 ? std::atoi(argv[2]) : 20;
  const fs::path dir =
      fs::temp_directory_path() / ("korvana_client_push_bench_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "server");
  fs::create_directories(dir / "client");

  // The server: this program's executable in remote mode.
  const int port = client_push_bench_free_port();
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  const fs::path server_db = dir / "server" / "server.db";
  // `env -i` clears the inherited environment, so the server sees just the variables listed here
  // and none of the caller's settings. env then replaces itself with the program, which keeps the
  // same pid, so signals sent to that pid reach the server.
  std::vector<std::string> args = {"/usr/bin/env", "-i", "PATH=/usr/bin:/bin",
                                   "HOME=" + (dir / "server").string(),
                                   "USER_DATA_ROOT=" + (dir / "server").string(),
                                   "DB_PATH=" + server_db.string(), "DEPLOY_MODE=remote",
                                   "WEB_HOST=127.0.0.1", "WEB_PORT=" + std::to_string(port),
                                   "WEB_OPEN_BROWSER=0", "TUNNEL_ENABLED=0",
                                   "AUTO_START_SCHEDULER=false",
                                   "JWT_SECRET=client-push-bench-secret-0123456789",
                                   "STORAGE_BACKEND=local", KORVANA_PROGRAM};
  // Holds pointers into the strings of `args`, so `args` must not change or go away before the
  // spawn. The closing null ends the list.
  std::vector<char*> argvv;
  for (auto& a : args) argvv.push_back(a.data());
  argvv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string log = (dir / "server" / "server.log").string();
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Sends stderr to wherever stdout points, so it has to follow the action that opens the log as
  // descriptor 1.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  // posix_spawn returns an error number, not -1, and does not search PATH, hence the full path of
  // env. It reports only on starting env: if env cannot run the program, that shows up below as a
  // server that never gets ready.
  if (posix_spawn(&pid, argvv[0], &actions, nullptr, argvv.data(), environ) != 0) {
    std::fprintf(stderr, "cannot start %s\n", KORVANA_PROGRAM);
    return 2;
  }
  posix_spawn_file_actions_destroy(&actions);
  // Waits for the child after the signal, so that the server has ended before its directory is
  // removed.
  auto stop_server = [&] {
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
  };
  // Must succeed before server_db is opened below, as this process creates no tables in that file.
  // On failure the directory is kept, so the log named in the message can be read.
  if (!client_push_bench_wait_ready(url)) {
    std::fprintf(stderr, "server did not come up; see %s\n", log.c_str());
    stop_server();
    return 2;
  }

  // Quiet logs: the push logs one line per run, the bench prints its own.
  core::set_logger_level("src.sync.push_client", spdlog::level::warn);
  // The paths have to be set and the config reloaded before init_db, which opens the database they
  // name.
  env::set("USER_DATA_ROOT", (dir / "client").string());
  env::set("DB_PATH", (dir / "client" / "client.db").string());
  config::reload_for_tests();
  domains::hr::register_hr_tables();
  storage::init_db();

  std::string token;
  {
    // A direct connection to the server's file; storage::db() in this process is the client's
    // database. The block closes it before the pushes begin.
    storage::Connection c(server_db);
    storage::insert(c, storage::users_table(),
                    {{"id", 1}, {"company_id", "bench"}, {"password_hash", "x"}});
    // A recruiter: a user without a product role holds a read-only credential.
    storage::insert(c, storage::user_product_roles_table(),
                    {{"company_id", "bench"}, {"user_id", 1}, {"product", "hr"}, {"role", "hr"}});
    // The server's table gets just the hash and the display prefix. The plain token is kept for
    // AGENT_TOKEN, which the client pushes with.
    auto t = auth::generate_agent_token();
    storage::insert(c, storage::agent_tokens_table(),
                    {{"company_id", "bench"},
                     {"user_id", 1},
                     {"name", "bench"},
                     {"token_hash", t.token_hash},
                     {"token_prefix", t.display_prefix}});
    token = t.plain;
  }
  env::set("SYNC_SERVER_URL", url);
  env::set("AGENT_TOKEN", token);

  // With 10000 rows, `third` is 3333: candidates take i from 0 to 3332, interactions 3333 to 6665,
  // and profiles the other 3334.
  const int third = rows / 3;
  storage::db().transaction([&](storage::Connection& c) {
    for (int i = 0; i < rows; ++i) {
      // The remainder restarts the numbering in each third, so interaction 3333 gets "bench-0",
      // the id of candidate 0. Profiles use `i` itself, as in "bench-p6666".
      std::string id = "bench-" + std::to_string(i % third);
      if (i < third) {
        storage::insert(c, domains::hr::candidates_table(),
                        {{"data_id", id}, {"name", "候选人" + std::to_string(i)},
                         {"preview", "你好，我对这个岗位感兴趣"}, {"source", "boss"}});
      } else if (i < 2 * third) {
        storage::insert(c, domains::hr::interactions_table(),
                        {{"data_id", id}, {"status", "greeted"},
                         {"greeting_text", "您好，看了您的经历很匹配"},
                         {"resume_pdf_path", "qiniu://resumes/bench/" + id + ".pdf"}});
      } else {
        storage::insert(c, domains::hr::candidate_profile_v2_table(),
                        {{"data_id", "bench-p" + std::to_string(i)}, {"summary", "五年 C++"},
                         {"tags", Json::array({"cpp", "linux"})}});
      }
    }
  });

  auto t0 = Clock::now();
  Json full = client_sync::push_once();
  double full_ms = client_push_bench_ms(t0);
  std::vector<double> idle;
  Json last;
  for (int i = 0; i < passes; ++i) {
    t0 = Clock::now();
    last = client_sync::push_once();
    idle.push_back(client_push_bench_ms(t0));
  }
  std::sort(idle.begin(), idle.end());
  const int64_t sent = json_int(full, "candidates") + json_int(full, "interactions") +
                       json_int(full, "profiles");
  const int64_t errors = json_int(full, "errors");
  // The check for zero also keeps the time per row below from dividing by zero.
  if (errors > 0 || sent == 0) {
    // A refused push is no timing: say what happened instead.
    std::printf("FAILED: full push sent %lld of %d rows, errors %lld: %s\n",
                static_cast<long long>(sent), rows, static_cast<long long>(errors),
                dump_http(full).c_str());
  } else {
    std::printf("full push: %lld rows in %.0f ms (%.3f ms per row)\n", static_cast<long long>(sent),
                full_ms, full_ms / static_cast<double>(sent));
  }
  // `idle` is sorted by now, so its middle element is the median (index 10 of 20 passes) and its
  // last the maximum. With no passes both print as 0.
  std::printf("no-change pass: median %.2f ms, max %.2f ms over %d passes (sent %lld)\n",
              idle.empty() ? 0 : idle[idle.size() / 2], idle.empty() ? 0 : idle.back(), passes,
              static_cast<long long>(json_int(last, "candidates") +
                                     json_int(last, "interactions") + json_int(last, "profiles")));
  // Taken from the last pass alone; what the earlier repeats sent is not looked at.
  const int64_t resent =
      json_int(last, "candidates") + json_int(last, "interactions") + json_int(last, "profiles");
  stop_server();
  fs::remove_all(dir);
  // Every row goes out once (profiles take the remainder of the thirds),
  // and the passes after it send nothing.
  return errors == 0 && sent == rows && resent == 0 ? 0 : 1;
}
