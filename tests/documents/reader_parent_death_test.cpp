// Children that read or convert outside documents never outlive the
// process that started them: killed with SIGKILL, the program leaves no
// reader or converter running on (each may hold 1.5 GB for minutes).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "src/core/reader_process.hpp"
#include "tests/documents/doc_fixtures.hpp"
#include "tests/support/env_guard.hpp"
#include "tests/support/wait.hpp"

namespace korvana::testing {
namespace {

namespace fs = std::filesystem;

// While alive, orphans of this test's children become this process's
// children, so the test can tell how they ended.
struct Subreaper {
  Subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
  ~Subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
};

pid_t spawn(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// The processes whose parent is `parent` and whose name is `comm` (the
// kernel's first 15 bytes of the program's name).
std::vector<pid_t> children_named(pid_t parent, const std::string& comm) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat;
    try {
      std::ifstream in(entry.path() / "stat");
      stat.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::exception&) {
      continue;  // the process ended while its stat was read
    }
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &ppid) != 2) continue;
    if (ppid == parent && stat.substr(open + 1, close - open - 1) == comm)
      out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

// Waits (under the hang guard) until `pid`, a child of ours, has ended;
// its wait status, or -1 when it still runs (then it is killed).
int end_of(pid_t pid) {
  int status = 0;
  const bool ended = wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; },
                                std::chrono::seconds(30));
  if (ended) return status;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return -1;
}

bool ended_by_kill(int status) {
  return status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

class ReaderParentDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(core::reader_program().empty()) << "no reader built"; }
  TempDir dir_;
};

// A reader in the middle of a long OCR (a page of noise takes about 18 s)
// ends when its parent is killed, not when it next writes its answer; so
// does each of several started at once from the parent's threads.
TEST_F(ReaderParentDeathTest, AReaderEndsWithTheParentThatStartedIt) {
  write_noise_pdf(dir_ / "noise.pdf", 3);
  EnvGuard env;
  env.set("READER_CHILDREN", "4");  // a company alone: three at once
  for (const int n : {1, 3}) {
    SCOPED_TRACE(std::to_string(n) + " at once");
    Subreaper subreaper;
    const pid_t parent = spawn(
        {KORVANA_READER_PARENT, "read", (dir_ / "noise.pdf").string(), std::to_string(n)});
    ASSERT_GT(parent, 0);
    std::vector<pid_t> readers;
    const bool started = wait_until([&] {
      readers = children_named(parent, "ai-korvana-read");
      return static_cast<int>(readers.size()) == n;
    });
    ::kill(parent, SIGKILL);
    int status = 0;
    ::waitpid(parent, &status, 0);
    ASSERT_TRUE(started) << readers.size() << " readers started";
    // Now children of this test (the subreaper): how did they end?
    for (const pid_t reader : readers)
      EXPECT_TRUE(ended_by_kill(end_of(reader))) << "reader " << reader << " outlived its parent";
  }
}

// The parent may end before the reader asks to die with it: the reader
// then ends at once, before any work.
TEST_F(ReaderParentDeathTest, AReaderWhoseParentIsAlreadyGoneEndsAtOnce) {
  write_text_pdf(dir_ / "text.pdf", {{"HELLO"}});
  struct Row {
    const char* name;
    std::string parent;
    bool killed;
  };
  const Row rows[] = {
      {"the parent named is this process: it reads", std::to_string(::getpid()), false},
      {"the parent named is gone (another process adopted it)", "1", true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const pid_t reader = spawn({core::reader_program().string(), "--parent", r.parent,
                                "pdf-text", (dir_ / "text.pdf").string(), "5"});
    ASSERT_GT(reader, 0);
    const int status = end_of(reader);
    EXPECT_EQ(ended_by_kill(status), r.killed);
    if (!r.killed) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
  }
}

// The Word converter starts children of its own (soffice runs soffice.bin):
// the whole conversion ends with the program that started it.
TEST_F(ReaderParentDeathTest, AConversionAndItsChildrenEndWithTheParentThatStartedIt) {
  write_docx(dir_ / "cv.docx", {"个人简历"});
  // The converter and its note in a folder of their own, which its jail
  // shows beside its output folder.
  fs::create_directories(dir_ / "bin");
  const fs::path converter = dir_ / "bin" / "converter";
  const fs::path pids = dir_ / "bin" / "pids";
  // It runs in a process namespace of its own: its processes are found
  // here by their command lines (the script's path, a sleep of 6007 s).
  write_file(converter, "#!/bin/sh\nsleep 6007 &\ntouch " + pids.string() + "\nwait\n");
  fs::permissions(converter, fs::perms::owner_all);
  Subreaper subreaper;
  const pid_t parent = spawn({KORVANA_READER_PARENT, "convert", converter.string(),
                              (dir_ / "cv.docx").string(), (dir_ / "out").string()});
  ASSERT_GT(parent, 0);
  const bool started = wait_until([&] { return fs::exists(pids); });
  const auto with_command_line = [](const std::string& part) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream in(entry.path() / "cmdline");
      std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (line.find(part) != std::string::npos) return static_cast<pid_t>(std::stol(name));
    }
    return pid_t{-1};
  };
  const pid_t shell = !started ? -1 : with_command_line(std::string("sh\0", 3) + converter.string());
  const pid_t sleeper = !started ? -1 : with_command_line(std::string("sleep\0" "6007", 10));
  ::kill(parent, SIGKILL);
  int status = 0;
  ::waitpid(parent, &status, 0);
  ASSERT_TRUE(started) << "the converter never started";
  ASSERT_GT(shell, 0);
  ASSERT_GT(sleeper, 0);
  // The guard between them and the parent is gone too; both are ours now.
  for (pid_t pid : {shell, sleeper}) {
    const bool gone = wait_until([&] {
      while (::waitpid(-1, nullptr, WNOHANG) > 0) {
      }  // reap what was handed to us
      return ::kill(pid, 0) != 0 && errno == ESRCH;
    }, std::chrono::seconds(30));
    if (!gone) ::kill(pid, SIGKILL);
    EXPECT_TRUE(gone) << "process " << pid << " outlived the program";
  }
}

}  // namespace
}  // namespace korvana::testing
