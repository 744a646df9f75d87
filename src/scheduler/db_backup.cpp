/*
 * Copies the database into a sibling folder, prunes older copies, then runs an optional operator
 * command on the new file. backup_database drives these steps in that order and the helpers keep
 * no state between calls. Pruning relies on file names sorting by time, which the stamp format
 * provides. A failure up to and including pruning gives a degraded record, while a failed operator
 * command only adds offsite fields to a successful one.
 */
#include "src/scheduler/db_backup.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <stdexcept>
#include <vector>

#include "src/core/child_descriptors.hpp"
#include "src/core/clock.hpp"
#include "src/core/env.hpp"
#include "src/core/log.hpp"
#include "src/core/text.hpp"
#include "src/storage/online_backup.hpp"

namespace korvana::scheduler {
namespace {

namespace fs = std::filesystem;

auto db_backup_log() { return core::logger("src.scheduler.jobs"); }

// Fields run from year to second with fixed widths, so sorting the names as text sorts them by
// local time: 5 March 2024 07:08:09 gives 20240305-070809. Fractions of a second are dropped, so
// two calls within one second return the same stamp.
std::string db_backup_stamp(core::Timestamp t) {
  std::time_t secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

// "app-" and ".db" take 7 characters together, so a name needs at least one more between them. The
// length test must come first, because size() - 3 would wrap around on a shorter name. The middle
// part is not checked: app-old.db also counts as a backup and can be pruned.
bool db_backup_is_backup_name(const std::string& name) {
  return name.size() > 7 && name.rfind("app-", 0) == 0 &&
         name.compare(name.size() - 3, 3, ".db") == 0;
}

// A type of its own lets backup_database catch the time limit ahead of std::exception and label it
// differently in the record.
class DbBackupTimeout : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct DbBackupCommandResult {
  int exit_status = 0;
  std::string stderr_text;
};

// Runs `command` through /bin/sh with the process environment plus
// BACKUP_PATH, capturing its output; the whole process group is killed at
// the time limit.
DbBackupCommandResult db_backup_run_shell(const std::string& command, const fs::path& backup,
                                          std::chrono::milliseconds limit) {
  // Everything the child needs is built before fork. In a process with several threads the child
  // may not allocate memory, since another thread could have held the allocator's lock at the
  // fork.
  std::map<std::string, std::string> vars = env::snapshot();
  vars["BACKUP_PATH"] = backup.string();
  std::vector<std::string> env_lines;
  for (const auto& [k, v] : vars) env_lines.push_back(k + "=" + v);
  // The pointers refer into env_lines, so that vector must be complete by now: a later push_back
  // could move the strings and leave envp dangling.
  std::vector<char*> envp;
  for (auto& line : env_lines) envp.push_back(line.data());
  envp.push_back(nullptr);
  std::string sh = "/bin/sh", dash_c = "-c", cmd = command;
  char* argv[] = {sh.data(), dash_c.data(), cmd.data(), nullptr};

  int out_pipe[2], err_pipe[2];
  // Close-on-exec keeps these ends out of programs other threads start meanwhile; a stray copy of
  // a write end would hold back end-of-file. The dup2 copies on 1 and 2 do not carry the flag.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    throw std::runtime_error("pipe failed");
  }
  pid_t pid = ::fork();
  if (pid < 0) {
    for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) ::close(fd);
    throw std::runtime_error("fork failed");
  }
  // Parent and child both call setpgid, so the group exists whichever of them runs first and
  // kill(-pid) can rely on it.
  if (pid == 0) {
    ::setpgid(0, 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    // With an empty input, a command that reads stdin gets end-of-file instead of waiting on this
    // process's own input.
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    core::close_inherited_from(3);
    ::execve(argv[0], argv, envp.data());
    ::_exit(127);
  }
  ::setpgid(pid, pid);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  DbBackupCommandResult result;
  std::string out_text;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  // The loop runs until both pipes reach end-of-file, which needs every holder of a write end to
  // close it. A background process that keeps the command's output open therefore holds the loop
  // until the deadline.
  int open_fds = 2;
  bool timed_out = false;
  char buf[4096];
  while (open_fds > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    int n = ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      // Reading goes on after the shared 1 MiB cap is reached and the surplus is dropped; if
      // reading stopped, the command would block on a full pipe.
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got <= 0) {
        ::close(fds[i].fd);
        // poll skips entries with a negative descriptor, and the cleanup below uses the same mark
        // to avoid closing twice.
        fds[i].fd = -1;
        --open_fds;
      } else if (result.stderr_text.size() + out_text.size() < (1u << 20)) {
        (i == 0 ? out_text : result.stderr_text).append(buf, static_cast<size_t>(got));
      }
    }
  }
  int status = 0;
  if (!timed_out) {
    // Output closed; the shell may still be finishing.
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        timed_out = true;
        break;
      }
      ::usleep(10000);
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  // The negative pid kills the whole group, including programs the shell started. The blocking
  // waitpid then reaps the shell so that no zombie stays behind.
  if (timed_out) {
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    throw DbBackupTimeout("Command '" + command + "' timed out after " +
                          std::to_string(limit.count() / 1000) + " seconds");
  }
  // Follows the shell's convention for signals: a command ended by SIGTERM (15) reports 143.
  result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

}  // namespace

// Walks the command once, tracking the shell quoting at each position. Outside quotes, the path
// /b/it's.db becomes '/b/it'\''s.db'. Each insertion leaves the quoting as it found it, so `quote`
// stays valid after a replacement.
std::string fill_backup_command(const std::string& command, const std::string& path) {
  static constexpr std::string_view kPlaceholder = "{path}";
  enum class Quote { kNone, kSingle, kDouble };
  Quote quote = Quote::kNone;
  std::string out;
  out.reserve(command.size() + path.size());
  for (size_t i = 0; i < command.size();) {
    if (command.compare(i, kPlaceholder.size(), kPlaceholder) == 0) {
      if (quote == Quote::kNone) {
        out += '\'';
        out += core::replace_all(path, "'", "'\\''");
        out += '\'';
      } else if (quote == Quote::kSingle) {
        out += core::replace_all(path, "'", "'\\''");
      } else {
        for (char c : path) {
          // These four characters keep a special meaning inside double quotes; others can stand as
          // they are.
          if (c == '"' || c == '\\' || c == '$' || c == '`') out += '\\';
          out += c;
        }
      }
      i += kPlaceholder.size();
      continue;
    }
    const char c = command[i];
    out += c;
    ++i;
    // Must precede the backslash test, because a backslash is an ordinary character inside single
    // quotes.
    if (quote == Quote::kSingle) {
      if (c == '\'') quote = Quote::kNone;
    } else if (c == '\\' && i < command.size()) {
      out += command[i++];  // an escaped character starts or ends nothing
    } else if (quote == Quote::kDouble) {
      if (c == '"') quote = Quote::kNone;
    } else if (c == '\'') {
      quote = Quote::kSingle;
    } else if (c == '"') {
      quote = Quote::kDouble;
    }
  }
  return out;
}

Json backup_database(const fs::path& db_path, const DbBackupOptions& options) {
  std::error_code ec;
  if (db_path.empty() || !fs::exists(db_path, ec)) {
    Json r = {{"ok", false},
              {"status", "degraded"},
              {"degrade_reason", "db not found: " + db_path.string()}};
    db_backup_log()->error("[db_backup] degraded: {}", r["degrade_reason"].get<std::string>());
    return r;
  }
  try {
    const fs::path folder = db_path.parent_path() / "backups";
    fs::create_directories(folder);
    const fs::path target = folder / ("app-" + db_backup_stamp(core::now_utc()) + ".db");
    storage::online_backup(db_path, target);
    const auto size = fs::file_size(target);

    // Listed after the copy is written, so the new file counts towards the number to keep.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
      std::string name = entry.path().filename().string();
      if (entry.is_regular_file(ec) && db_backup_is_backup_name(name)) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    int64_t pruned = 0;
    int64_t kept = static_cast<int64_t>(names.size());
    std::optional<std::string> warning;
    std::string keep_text(core::trim(env::get_or("DB_BACKUP_KEEP")));
    // Empty text means 14. Zero or a negative number turns pruning off, and `kept` then stays the
    // full count.
    std::optional<long long> keep = keep_text.empty() ? 14 : core::parse_int(keep_text);
    if (!keep) {
      warning = "DB_BACKUP_KEEP 不是整数: '" + keep_text + "'，本次未清理旧备份";
      db_backup_log()->warn("[db_backup] {}", *warning);
    } else if (*keep > 0) {
      kept = std::min<int64_t>(kept, *keep);
      if (static_cast<long long>(names.size()) > *keep) {
        // Removes from the oldest end: with 16 names and 14 to keep, i takes 0 and 1. Adding on
        // the left avoids an unsigned subtraction.
        for (size_t i = 0; i + static_cast<size_t>(*keep) < names.size(); ++i) {
          // The error_code overload does not throw on a file that cannot be removed; the file is
          // just not counted as pruned.
          if (fs::remove(folder / names[i], ec)) ++pruned;
        }
      }
    }

    Json r = {{"ok", true},         {"status", "complete"}, {"path", target.string()},
              {"size_bytes", size}, {"kept", kept},         {"pruned", pruned}};
    if (warning) r["retention_warning"] = *warning;
    std::string command(core::trim(env::get_or("DB_BACKUP_OFFSITE_CMD")));
    if (!command.empty()) {
      command = fill_backup_command(command, target.string());
      // This inner try keeps command failures away from the outer catch, which would report the
      // finished backup as degraded.
      try {
        auto run = db_backup_run_shell(command, target, options.offsite_timeout);
        if (run.exit_status == 0) {
          r["offsite"] = "ok";
        } else {
          r["offsite"] = "failed";
          r["offsite_error"] = core::utf8_prefix(run.stderr_text, 200);
        }
      } catch (const DbBackupTimeout& e) {
        r["offsite"] = "failed";
        r["offsite_error"] = std::string("TimeoutExpired: ") + e.what();
      } catch (const std::exception& e) {
        r["offsite"] = "failed";
        r["offsite_error"] = std::string("OSError: ") + e.what();
      }
    }
    db_backup_log()->info("[db_backup] ok path={} size={} pruned={}", target.string(), size,
                          pruned);
    return r;
  } catch (const std::exception& e) {
    std::string reason = std::string("DbError: ") + e.what();
    db_backup_log()->error("[db_backup] FAILED: {}", reason);
    return Json{{"ok", false}, {"status", "degraded"}, {"degrade_reason", reason}};
  }
}

}  // namespace korvana::scheduler
