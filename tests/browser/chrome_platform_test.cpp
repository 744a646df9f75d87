// The pool's operating-system branches on canned command outputs: finding
// Chrome, reading a process's command line (ps on macOS, PowerShell on
// Windows), recovering a surviving Chrome on Windows and the forced end.
#include <gtest/gtest.h>

#include <map>
#include <set>

#ifndef _WIN32
#include <sys/wait.h>
#endif

#include "src/browser/pool/chrome_pool.hpp"
#include "src/core/text.hpp"
#include "tests/support/env_guard.hpp"
#include "tests/support/fake_http_server.hpp"

namespace korvana::testing {
namespace {

namespace fs = std::filesystem;
using browser::CommandOutput;
using browser::HostOs;
using browser::ProcessOps;

// Canned command outputs by program name, and every call made.
struct CannedCommands {
  // A program with no entry here answers with a default CommandOutput, which the cases below use
  // for a command that failed or did not run.
  std::map<std::string, CommandOutput> by_program;
  std::vector<std::vector<std::string>> calls;
  // The returned function keeps a pointer to this object, so the object has to stay in place for
  // as long as the runner is in use. The call is recorded before the lookup, so a program with no
  // canned output still shows up in calls. The time limit is ignored.
  browser::CommandRunner runner() {
    return [this](const std::vector<std::string>& argv, std::chrono::milliseconds) {
      calls.push_back(argv);
      auto it = by_program.find(argv.at(0));
      return it == by_program.end() ? CommandOutput{} : it->second;
    };
  }
};

CommandOutput printed(std::string out) { return CommandOutput{true, 0, std::move(out)}; }

// The environment is replaced first, so the expected lists do not depend on the machine that runs
// the test. Passing HostOs explicitly lets one machine go through the branches of all three
// systems.
TEST(ChromePlatform, ChromeIsFoundThroughChromeBinOrThePlacesOfEachSystem) {
  TempDir dir;
  EnvGuard env;
  fs::path bin_dir = dir / "bin";
  write_file(bin_dir / "chromium", "#!/bin/sh\n");
  // Of the two files on PATH this one alone gets the execute permission. The Linux search must
  // return it and pass over google-chrome, which exists but cannot be run.
  fs::permissions(bin_dir / "chromium", fs::perms::owner_all);
  write_file(bin_dir / "google-chrome", "not executable");
  // The first directory is never created, so the search also has to get past a PATH element that
  // does not exist.
  env.set("PATH", (dir / "empty").string() + ":" + bin_dir.string());
  env.set("PROGRAMFILES", "C:\\Program Files");
  // An unset variable adds no candidate: the Windows list below has two paths, one for each of the
  // two variables that are set.
  env.unset("PROGRAMFILES(X86)");
  env.set("LOCALAPPDATA", "C:\\Users\\hr\\AppData\\Local");

  EXPECT_EQ(browser::chrome_candidates(HostOs::kLinux),
            std::vector<std::string>{(bin_dir / "chromium").string()});
  EXPECT_EQ(browser::chrome_candidates(HostOs::kWindows),
            (std::vector<std::string>{
                "C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe",
                "C:\\Users\\hr\\AppData\\Local\\Google\\Chrome\\Application\\chrome.exe"}));
  // These are fixed places, and like the Windows paths they are listed without asking whether the
  // files exist.
  EXPECT_EQ(
      browser::chrome_candidates(HostOs::kMac),
      (std::vector<std::string>{"/Applications/Google Chrome.app/Contents/MacOS/Google Chrome",
                                "/Applications/Chromium.app/Contents/MacOS/Chromium"}));

  // An empty error means that found is the expected path; otherwise the search must throw with
  // exactly this message.
  struct Case {
    std::string name;
    std::optional<std::string> chrome_bin;
    HostOs os;
    std::string found;  // or
    std::string error;
  };
  std::string own = (dir / "own-chrome").string();
  // The file gets no execute permission, unlike chromium above, so the first case shows that a
  // CHROME_BIN path is accepted because it exists.
  write_file(own, "");
  // The Windows case fails although chromium is still on PATH, because that branch looks at its
  // own candidates and names each of them in the message.
  std::vector<Case> cases = {
      {"CHROME_BIN wins", own, HostOs::kLinux, own, ""},
      {"CHROME_BIN naming nothing is passed over", (dir / "nothing").string(), HostOs::kLinux,
       (bin_dir / "chromium").string(), ""},
      {"nothing on Windows", std::nullopt, HostOs::kWindows, "",
       "未找到 Chrome 可执行文件（已查: ['C:\\Program "
       "Files\\Google\\Chrome\\Application\\chrome.exe', "
       "'C:\\Users\\hr\\AppData\\Local\\Google\\Chrome\\Application\\chrome.exe']）。设 CHROME_BIN "
       "环境变量"},
  };
  // CHROME_BIN is set or removed in every round, so that no case sees the value of the one before.
  for (const auto& c : cases) {
    if (c.chrome_bin)
      env.set("CHROME_BIN", *c.chrome_bin);
    else
      env.unset("CHROME_BIN");
    if (c.error.empty()) {
      EXPECT_EQ(browser::find_chrome_executable(c.os), c.found) << c.name;
      continue;
    }
    try {
      browser::find_chrome_executable(c.os);
      // Reached when nothing was thrown; without it a search that wrongly succeeds would pass
      // unnoticed.
      ADD_FAILURE() << c.name;
    } catch (const browser::ChromeExecutableNotFound& e) {
      EXPECT_EQ(std::string(e.what()), c.error) << c.name;
    }
  }
  // With neither CHROME_BIN nor a browser on PATH, the Linux search throws as well.
  env.set("PATH", (dir / "empty").string());
  env.unset("CHROME_BIN");
  EXPECT_THROW(browser::find_chrome_executable(HostOs::kLinux), browser::ChromeExecutableNotFound);
}

#ifndef _WIN32
// Both streams of a child started in its own session land, appended, in an
// owner-only log; a program that cannot start answers its error number.
TEST(ChromePlatform, SpawnInNewSessionAppendsBothStreamsToTheLog) {
  TempDir dir;
  const std::string log = (dir / "spawn.log").string();
  // Text already in the log shows whether the child's output is appended or replaces the file.
  write_file(dir / "spawn.log", "before\n");
  long long pid = -1;
  // The last shell command sets the exit status. Field 6 of /proc/<pid>/stat is the session id,
  // and it equals the process's own pid just when that process leads its session, so status 0
  // proves the new session.
  ASSERT_EQ(
      browser::spawn_in_new_session(
          {"/bin/sh", "-c", "echo out; echo err >&2; [ \"$(cut -d' ' -f6 /proc/$$/stat)\" = $$ ]"},
          log, pid),
      0);
  ASSERT_GT(pid, 0);
  int status = -1;
  // The wait also orders the test: once the shell has ended, both of its lines are in the log and
  // can be read without a race.
  ASSERT_EQ(waitpid(static_cast<pid_t>(pid), &status, 0), static_cast<pid_t>(pid));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "not a session leader";
  EXPECT_EQ(read_file(dir / "spawn.log"), "before\nout\nerr\n");

  // This log does not exist yet, so its permissions are those given by the spawn itself: read and
  // write for the owner, nothing for others.
  const std::string fresh = (dir / "fresh.log").string();
  ASSERT_EQ(browser::spawn_in_new_session({"/bin/true"}, fresh, pid), 0);
  waitpid(static_cast<pid_t>(pid), nullptr, 0);
  EXPECT_EQ(fs::status(fresh).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // A failed start must return ENOENT and leave the pid argument alone; -7 is a value no real
  // process has, so a write to it would show.
  long long unchanged = -7;
  EXPECT_EQ(browser::spawn_in_new_session({(dir / "missing").string()}, "", unchanged), ENOENT);
  EXPECT_EQ(unchanged, -7);
}
#endif

// Ownership is decided from the process's command line alone. The cases vary the flag's value, its
// quoting and the kind of process, and an answer that cannot be read counts as not owned.
TEST(ChromePlatform, OnlyABrowserProcessStartedWithTheProfileCounts) {
  const std::string mac_profile = "/Users/hr/.ai-korvana/chrome-profiles/account_7";
  const std::string win_profile = "C:\\Users\\hr\\.ai-korvana\\chrome-profiles\\account_7";
  struct Case {
    std::string name;
    HostOs os;
    std::string program;  // the command asked
    CommandOutput output;
    std::string profile;
    bool owned;
  };
  const std::string mac_chrome = "/Applications/Google Chrome.app/Contents/MacOS/Google Chrome";
  // A renderer carries the same profile flag as its browser but also --type=, so it must not
  // count. The profile has to match as a whole: account_71 begins with account_7 and is still
  // another account. On Windows, slashes and letter case make no difference, and the path has to
  // be the flag's own value, not merely appear somewhere on the line.
  std::vector<Case> cases = {
      {"macOS browser process", HostOs::kMac, "ps",
       printed(mac_chrome + " --remote-debugging-port=9223 --user-data-dir=" + mac_profile +
               " --no-first-run\n"),
       mac_profile, true},
      {"macOS renderer of that profile", HostOs::kMac, "ps",
       printed(mac_chrome + " Helper --type=renderer --user-data-dir=" + mac_profile + "\n"),
       mac_profile, false},
      {"macOS profile that only starts with ours", HostOs::kMac, "ps",
       printed(mac_chrome + " --user-data-dir=" + mac_profile + "1 --no-first-run\n"), mac_profile,
       false},
      {"macOS process gone", HostOs::kMac, "ps", CommandOutput{true, 1, ""}, mac_profile, false},
      {"Windows, quoted path with other slashes and case", HostOs::kWindows, "powershell",
       printed(
           R"({"ProcessId":4242,"CommandLine":"\"C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe\" )"
           R"(--remote-debugging-port=9223 \"--user-data-dir=c:/users/HR/.ai-korvana/chrome-profiles/account_7\" )"
           R"(--no-first-run"})"),
       win_profile, true},
      {"Windows, the flag names another folder", HostOs::kWindows, "powershell",
       printed(
           R"({"ProcessId":4242,"CommandLine":"chrome.exe --user-data-dir=C:\\other C:\\Users\\hr\\.ai-korvana\\chrome-profiles\\account_7"})"),
       win_profile, false},
      {"Windows, PowerShell fails", HostOs::kWindows, "powershell", CommandOutput{}, win_profile,
       false},
      {"Windows, not JSON", HostOs::kWindows, "powershell", printed("Access denied"), win_profile,
       false},
  };
  for (const auto& c : cases) {
    CannedCommands commands;
    // The output is filed under the expected program only; a branch that asked another one would
    // get the empty default.
    commands.by_program[c.program] = c.output;
    ProcessOps ops;
    ops.os = c.os;
    ops.run = commands.runner();
    EXPECT_EQ(browser::is_chrome_of_profile(ops, 4242, c.profile), c.owned) << c.name;
    // One question per check. Being an ASSERT, it also stops the test before calls[0] is read from
    // an empty list.
    ASSERT_EQ(commands.calls.size(), 1u) << c.name;
    if (c.os == HostOs::kMac) {
      // With -ww ps does not cut long command lines at the screen width, which could lose the
      // profile flag, and the = after command drops the header line.
      EXPECT_EQ(commands.calls[0],
                (std::vector<std::string>{"ps", "-ww", "-o", "command=", "-p", "4242"}));
    } else {
      // Element 3 is the script that follows powershell, -NoProfile and -Command; it has to ask
      // for this very pid.
      EXPECT_NE(commands.calls[0].at(3).find("\"ProcessId=4242\""), std::string::npos)
          << commands.calls[0].at(3);
    }
  }
}

// A Windows machine where the pool's only port is served by a fake DevTools
// endpoint and PowerShell answers with the canned record.
class WindowsPool : public ::testing::Test {
 protected:
  // The version answer makes the port look like a living Chrome, and the list already holds a
  // page, so there is no need to open one.
  void SetUp() override {
    devtools.on("GET", "/json/version", FakeAnswer::json({{"Browser", "Chrome/120"}}));
    devtools.on("GET", "/json/list",
                FakeAnswer::json(Json::array({{{"type", "page"}, {"id", "p1"}}})));
  }
  // The lambdas refer to the fixture's members, so a pool built from these options must not
  // outlive the fixture; the tests keep their pools as locals.
  browser::ChromePoolOptions options() {
    browser::ChromePoolOptions o;
    o.data_root = dir.path();
    // With nothing answering on the base port there is no shared Chrome to fall back on, which
    // leaves the fake endpoint as the one thing to find.
    o.base_port = dead_base;
    o.port_start = o.port_end = devtools.port();
    // The fake endpoint answers late on a loaded machine, never not at all.
    o.waits.probe = o.waits.start_probe = o.waits.page_list = std::chrono::minutes(1);
    o.ops.os = HostOs::kWindows;
    o.ops.run = commands.runner();
    // A process lives exactly as long as the test keeps its pid in the set. Terminate merely
    // records the request, so it never ends anything by itself.
    o.ops.alive = [this](long long pid) { return alive.count(pid) > 0; };
    o.ops.terminate = [this](long long pid) { terminated.push_back(pid); };
    o.ops.kill_hard = [](long long) { FAIL() << "no kill signal on Windows"; };
    o.ops.read_command_line = nullptr;
    // Throwing here keeps a wrong decision to launch from going unnoticed.
    o.ops.spawn_detached = [](const std::vector<std::string>&) -> long long {
      throw std::runtime_error("no launch in this test");
    };
    // Waiting is added up instead of done, so the kill test can check the total without spending
    // the time.
    o.sleep = [this](std::chrono::milliseconds d, const core::CancelToken&) { slept += d; };
    return o;
  }
  std::string profile(long long sid) const {
    return (dir.path() / "chrome-profiles" / ("account_" + std::to_string(sid))).string();
  }

  TempDir dir;
  FakeHttpServer devtools;
  int dead_base = 1;  // nothing answers on port 1
  CannedCommands commands;
  std::set<long long> alive;
  std::vector<long long> terminated;
  std::chrono::milliseconds slept{0};
};

TEST_F(WindowsPool, RecoversASurvivingChromeOnlyForItsOwnProfile) {
  // Builds the record PowerShell would print for pid 5150. Only the profile differs between cases;
  // dump() escapes the quotes and backslashes of the command line.
  auto record = [&](const std::string& profile_text) {
    return printed(
        Json({{"ProcessId", 5150},
              {"CommandLine",
               "\"C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe\" "
               "--remote-debugging-port=" +
                   std::to_string(devtools.port()) + " --user-data-dir=" + profile_text}})
            .dump());
  };
  std::string upper_slashes = core::upper(profile(7));
  struct Case {
    std::string name;
    CommandOutput output;
    bool recovered;
  };
  // In the array case the second record names account 8, so a pool that read past the first would
  // see the wrong profile. The third case asks for account_7 and gets account_71.
  std::vector<Case> cases = {
      {"same profile, other case", record(upper_slashes), true},
      {"an array answer counts by its first record",
       printed("[" + record(profile(7)).out + "," + record(profile(8)).out + "]"), true},
      {"a profile that only starts with the account's", record(profile(7) + "1"), false},
      {"PowerShell did not run", CommandOutput{}, false},
  };
  for (const auto& c : cases) {
    // Each case starts from an empty pool; an entry recovered by an earlier case would otherwise
    // still be on file.
    fs::remove(dir.path() / "chrome_pool.json");
    commands.calls.clear();
    commands.by_program["powershell"] = c.output;
    browser::ChromePool pool(options());
    if (!c.recovered) {
      // The last argument forbids a launch, so a Chrome that cannot be recovered has to end in
      // this exception.
      EXPECT_THROW(pool.ensure_chrome_for_account(7, "", false),
                   browser::AccountNotManagedOnThisDevice)
          << c.name;
      continue;
    }
    auto info = pool.ensure_chrome_for_account(7, "hr", false);
    EXPECT_TRUE(info.recovered) << c.name;
    EXPECT_EQ(info.pid, 5150) << c.name;
    EXPECT_EQ(info.port, devtools.port()) << c.name;
    EXPECT_EQ(info.profile_dir, profile(7)) << c.name;
    EXPECT_EQ(info.to_json()["recovered"], true);
    ASSERT_EQ(commands.calls.size(), 1u);
    const auto& call = commands.calls[0];
    ASSERT_EQ(call.size(), 4u);
    EXPECT_EQ(call[0], "powershell");
    EXPECT_EQ(call[1], "-NoProfile");
    EXPECT_EQ(call[2], "-Command");
    EXPECT_NE(call[3].find("Win32_Process"), std::string::npos);
    // The query selects by debugging port, since the pid is not known yet, and has to mention
    // --type=, the flag that marks Chrome's child processes.
    EXPECT_NE(call[3].find("--remote-debugging-port=" + std::to_string(devtools.port())),
              std::string::npos);
    EXPECT_NE(call[3].find("--type="), std::string::npos);
  }
}

// The polite request is recorded but has no effect, so the pool has to wait out its checks and
// then turn to taskkill.
TEST_F(WindowsPool, KillEndsTheProcessAndForcesItWithTaskkill) {
  Json entry = {{"port", devtools.port()},
                {"pid", 5150},
                {"profile_dir", profile(7)},
                {"started_at", 1.0},
                {"label", ""}};
  // The entry is written before the pool exists, as if left by an earlier run. The key is the
  // account id as text.
  write_file(dir.path() / "chrome_pool.json", Json({{"7", entry}}).dump(2));
  // The command line names the entry's own profile, which is what allows the pool to end pid 5150
  // at all.
  commands.by_program["powershell"] = printed(
      Json({{"ProcessId", 5150}, {"CommandLine", "chrome.exe --user-data-dir=" + profile(7)}})
          .dump());
  alive = {5150};
  commands.by_program["taskkill"] = printed("SUCCESS");
  browser::CommandRunner canned = commands.runner();
  auto o = options();
  // Wraps the canned runner so that taskkill has an effect. It refers to locals of this test,
  // which is fine because the pool is declared after them and destroyed first.
  o.ops.run = [&](const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
    if (argv.at(0) == "taskkill") alive.clear();  // only the forced end works
    return canned(argv, limit);
  };
  browser::ChromePool pool(o);
  auto r = pool.kill_chrome_for_account(7);
  EXPECT_TRUE(r.killed);
  EXPECT_EQ(r.reason, "ok");
  EXPECT_EQ(terminated, std::vector<long long>{5150});
  // /F forces the end and /T includes the child processes. Checking the last call also shows that
  // no command follows it.
  EXPECT_EQ(commands.calls.back(),
            (std::vector<std::string>{"taskkill", "/F", "/T", "/PID", "5150"}));
  EXPECT_EQ(slept, std::chrono::milliseconds(5000));  // ten checks, half a second apart
  EXPECT_EQ(Json::parse(read_file(dir.path() / "chrome_pool.json")), Json::object());
}

}  // namespace
}  // namespace korvana::testing
