#include "src/storage/docx_convert.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <iterator>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "src/core/cancel.hpp"
#include "src/core/child_descriptors.hpp"
#include "src/core/document_bounds.hpp"
#include "src/core/env.hpp"
#include "src/core/log.hpp"
#include "src/core/reader_process.hpp"
#include "src/core/text.hpp"
#include "src/storage/docx_clean.hpp"
#include "src/storage/object_storage/storage.hpp"

namespace korvana::storage {
namespace fs = std::filesystem;
namespace {

constexpr const char* kDocxConvertProgram = "/usr/bin/soffice";
constexpr std::chrono::seconds kDocxConvertLimit{120};

std::shared_ptr<spdlog::logger> docx_convert_log() {
  return core::logger("src.storage.docx_convert");
}

std::mutex& docx_convert_mutex() {
  static std::mutex m;
  return m;
}
std::string& docx_convert_program() {
  static std::string p = kDocxConvertProgram;
  return p;
}
fs::path& docx_convert_jail_folder() {
  static fs::path p;
  return p;
}
std::chrono::seconds& docx_convert_limit() {
  static std::chrono::seconds s = kDocxConvertLimit;
  return s;
}

std::string docx_convert_head(std::string_view uri) { return std::string(uri.substr(0, 80)); }

constexpr const char* kDocxConvertUnshare = "/usr/bin/unshare";
constexpr const char* kDocxConvertPrlimit = "/usr/bin/prlimit";
// The converter's address space: Debian 12's soffice converts a resume in
// well under it.
constexpr size_t kDocxConvertMemory = size_t{3} << 29;  // 1.5 GiB

// What happens to Word files where the converter cannot be jailed.
constexpr const char* kDocxConvertUnjailed =
    "Word files (.docx and .doc) are not converted, the preview offers the Word file";

// Sources whose conversion a bound ended: not tried again.
std::mutex& docx_convert_refused_mutex() {
  static std::mutex m;
  return m;
}
std::set<std::string>& docx_convert_refused() {
  static std::set<std::string> s;
  return s;
}

// Whether a new user and network namespace can be made here (asked once):
// the converter then runs in one, where the only network is a loopback of
// its own that is down, so a document's linked picture or field reaches
// nothing. Where none can be made, nothing is converted.
std::optional<bool>& docx_convert_isolation_override() {
  static std::optional<bool> o;
  return o;
}

// Runs `args` (a program and its arguments) with no input and no output
// and waits for it: true when it ends with status 0.
bool docx_convert_probe(std::vector<std::string> args) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  core::add_close_inherited(&actions);
  pid_t pid = -1;
  const int rc = core::spawn_document_child(&pid, args, &actions, nullptr,
                                            core::DocumentChild::kConverter);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  return rc == 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

bool docx_convert_can_isolate() {
  {
    std::lock_guard<std::mutex> lock(docx_convert_mutex());
    if (docx_convert_isolation_override()) return *docx_convert_isolation_override();
  }
  static const bool can = [] {
    const std::string unshare = kDocxConvertUnshare;
    std::vector<std::string> args = {unshare, "--user", "--map-root-user",
                                     "--net", "--",     "/bin/true"};
    const bool ok = docx_convert_probe(args);
    if (!ok) docx_convert_log()->warn("[docx2pdf] no user and network namespace can be made: {}", kDocxConvertUnjailed);
    return ok;
  }();
  return can;
}

// A fresh folder under the system temp folder, removed with the object.
class DocxConvertTempDir {
 public:
  explicit DocxConvertTempDir(const char* stem) {
    std::string tmpl = (fs::temp_directory_path() / (std::string(stem) + "XXXXXX")).string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~DocxConvertTempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The namespaces of a jail: a user (as its root), its own network (a
// loopback that is down), mount table and processes.
const std::vector<std::string>& docx_convert_jail_unshare() {
  static const std::vector<std::string> args = {
      kDocxConvertUnshare, "--user", "--map-root-user", "--net", "--mount", "--pid", "--fork", "--"};
  return args;
}

// Whether the converter can run in a file system of its own here (asked
// once): `ai-korvana-reader --jail` in new user, mount and PID namespaces
// (see src/main/reader.cpp). Where it can, a legacy .doc is converted too.
bool docx_convert_can_jail(const fs::path& reader) {
  static std::mutex mu;
  static std::optional<bool> can;
  std::lock_guard<std::mutex> lock(mu);
  if (can) return *can;
  DocxConvertTempDir root("korvana_soffice_probe_");
  std::vector<std::string> args = docx_convert_jail_unshare();
  args.insert(args.end(), {reader.string(), "--jail", root.path().string(), "--", "/bin/true"});
  can = docx_convert_probe(args);
  if (!*can)
    docx_convert_log()->warn("[docx2pdf] no file system of its own can be made for the converter: {}",
                             kDocxConvertUnjailed);
  return *can;
}

// The CPU seconds of the processes of group `pgid` (the converter's
// group) and of their children they waited for, read from /proc.
double docx_convert_group_cpu(pid_t pgid) {
  double ticks = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // After the command's closing parenthesis: state (3rd field), ppid,
    // pgrp (5th), ... utime, stime, cutime, cstime (14th to 17th).
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    long long pgrp = -1;
    double used = 0;
    for (int i = 3; i <= 17 && (fields >> field); ++i) {
      if (i == 5) pgrp = std::atoll(field.c_str());
      if (i >= 14) used += std::atof(field.c_str());
    }
    if (pgrp == pgid) ticks += used;
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::string docx_convert_read(const fs::path& p, size_t max) {
  std::ifstream in(p, std::ios::binary);
  std::string s(max, '\0');
  in.read(s.data(), static_cast<std::streamsize>(max));
  s.resize(static_cast<size_t>(in.gcount()));
  return s;
}

// Error output read after a failed run: soffice reports a refused
// allocation near the end of a short log.
constexpr size_t kDocxConvertErrorBytes = 64 * 1024;

double docx_convert_seconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

// The part before any "?".
std::string_view docx_convert_path_part(std::string_view uri) {
  return uri.substr(0, uri.find('?'));
}

bool docx_convert_stored(const std::string& uri, const std::string& tenant_id) {
  if (uri.rfind("local://", 0) == 0) {
    auto local = object_storage::resolve_to_local_path(uri, tenant_id);
    std::error_code ec;
    return local && fs::is_regular_file(*local, ec);
  }
  return object_storage::head_exists(uri);
}

}  // namespace

bool is_docx_uri(std::string_view uri) {
  if (uri.empty()) return false;
  std::string path = core::lower(docx_convert_path_part(uri));
  bool word = path.ends_with(".doc") || path.ends_with(".docx");
  return word && object_storage::is_storage_uri(uri);
}

std::string converted_uri(std::string_view docx_uri) {
  std::string lower = core::lower(docx_uri);
  for (std::string_view ext : {".docx", ".doc"})
    if (lower.ends_with(ext))
      return std::string(docx_uri.substr(0, docx_uri.size() - ext.size())) + ".pdf";
  return std::string(docx_uri);
}

std::optional<fs::path> soffice_convert(const fs::path& source, const fs::path& out_dir,
                                        std::chrono::seconds limit, bool* bound_hit) {
  if (bound_hit) *bound_hit = false;
  std::string program;
  {
    std::lock_guard<std::mutex> lock(docx_convert_mutex());
    program = docx_convert_program();
  }
  DocxConvertTempDir profile("korvana_soffice_profile_");
  fs::create_directories(out_dir);
  fs::path errors = profile.path() / "soffice.err";
  // The converter runs only in a jail: new user, network, mount and PID
  // namespaces and a file system of its own (its input, profile and output,
  // the system's read-only files). Where that cannot be made, no Word file
  // is converted and the preview offers the Word file. A .docx is always
  // given as the cleaned copy (only what is known to be inert); a legacy
  // .doc, which cannot be cleaned so, as it is.
  const bool isolated = docx_convert_can_isolate();
  const fs::path reader = core::reader_program();
  const bool jailed = isolated && !reader.empty() && docx_convert_can_jail(reader);
  const std::string extension = core::lower(source.extension().string());
  if (extension != ".docx" && extension != ".doc") {
    docx_convert_log()->info("[docx2pdf] {} is no Word file: not converted",
                             source.filename().string());
    return std::nullopt;
  }
  if (!jailed) {
    docx_convert_log()->info("[docx2pdf] {}: the converter cannot be jailed here: {}",
                             source.filename().string(), kDocxConvertUnjailed);
    return std::nullopt;
  }
  // The slot bounds the cleaning as well as the run: no byte of the
  // document is parsed before it is held.
  const core::ReaderSlot slot("soffice");
  const fs::path clean_dir = profile.path() / "source";
  fs::create_directories(clean_dir);
  fs::path input;
  if (extension == ".docx") {
    const auto clean = docx_convert_stripped(slot, source, clean_dir);
    if (!clean) return std::nullopt;
    input = *clean;
  } else {
    input = clean_dir / source.filename();
    fs::copy_file(source, input);
  }
  DocxConvertTempDir jail_root("korvana_soffice_root_");
  // The reader program leads the converter's process group and ends it
  // with this process (the converter starts children of its own). It is
  // started from this thread, which waits for it.
  std::vector<std::string> args = {reader.string(), "--parent", std::to_string(::getpid()),
                                   "--guard-group", "--"};
  // The limits bind the converter alone (the jail's own program is set up
  // before them).
  const std::vector<std::string> limits = {kDocxConvertPrlimit,
                                           "--as=" + std::to_string(kDocxConvertMemory),
                                           "--cpu=" + std::to_string(limit.count()), "--core=0",
                                           "--"};
  const auto& unshare = docx_convert_jail_unshare();
  args.insert(args.end(), unshare.begin(), unshare.end());
  args.insert(args.end(), {reader.string(), "--jail", jail_root.path().string(),
                           profile.path().string(), fs::absolute(out_dir).string()});
  {
    std::lock_guard<std::mutex> lock(docx_convert_mutex());
    if (!docx_convert_jail_folder().empty()) args.push_back(docx_convert_jail_folder().string());
  }
  args.push_back("--");
  args.insert(args.end(), limits.begin(), limits.end());
  args.insert(args.end(),
              {program, "--headless", "-env:UserInstallation=file://" + profile.path().string(),
               "--convert-to", "pdf", "--outdir", fs::absolute(out_dir).string(), input.string()});
  // Only what the converter needs to find its programs, fonts and locale
  // (the server's keys and passwords stay out of a process that reads
  // outside documents); its home and temporary files in the run's own
  // folder, removed after every run (a killed run leaves no lu*.tmp folder
  // behind).
  const std::vector<std::pair<std::string, std::string>> own = {
      {"HOME", profile.path().string()}, {"TMPDIR", profile.path().string()}};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  core::add_close_inherited(&actions);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  pid_t pid = -1;
  int rc = core::spawn_document_child(&pid, args, &actions, &attr, core::DocumentChild::kConverter,
                                      own);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    docx_convert_log()->warn("[docx2pdf] cannot start {}: {}", program, std::strerror(rc));
    return std::nullopt;
  }
  // The wall clock sits well above the CPU limit: it measures the machine
  // as much as the document.
  const auto wall = limit * core::kReaderWallClockFactor;
  const auto deadline = std::chrono::steady_clock::now() + wall;
  int status = 0;
  struct rusage usage {};
  while (true) {
    pid_t done = ::wait4(pid, &status, WNOHANG, &usage);
    if (done == pid) break;
    if (done < 0) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) {
      // What the group spent, read before it is ended: a run that used
      // little CPU waited for the machine, and is tried again later.
      const double cpu = docx_convert_group_cpu(pid);
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      const bool bound = conversion_hit_bound("", cpu, limit);
      docx_convert_log()->warn("[docx2pdf] timed out after {}s with {:.1f}s of CPU{}: {}",
                               wall.count(), cpu, bound ? " (a limit)" : "",
                               source.filename().string());
      if (bound_hit) *bound_hit = bound;
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (WIFSIGNALED(status)) {
    // The CPU limit (SIGXCPU, SIGKILL), or an allocation the address-space
    // limit refused (SIGSEGV, SIGABRT, SIGBUS).
    const int sig = WTERMSIG(status);
    const bool bound =
        sig == SIGXCPU || sig == SIGKILL || sig == SIGSEGV || sig == SIGABRT || sig == SIGBUS;
    if (bound_hit) *bound_hit = bound;
    docx_convert_log()->warn("[docx2pdf] soffice ended by signal {}{}: {}", sig,
                             bound ? " (a limit)" : "", source.filename().string());
    return std::nullopt;
  }
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  fs::path pdf = out_dir / (source.stem().string() + ".pdf");
  std::error_code ec;
  if (code != 0 || !fs::is_regular_file(pdf, ec)) {
    // Read before the profile folder (which holds it) is removed.
    const std::string err = docx_convert_read(errors, kDocxConvertErrorBytes);
    const double cpu = docx_convert_seconds(usage.ru_utime) + docx_convert_seconds(usage.ru_stime);
    const bool bound = conversion_hit_bound(err, cpu, limit);
    if (bound_hit) *bound_hit = bound;
    docx_convert_log()->warn("[docx2pdf] soffice rc={}{} cpu={:.1f}s stderr={}", code,
                             bound ? " (a limit)" : "", cpu, err.substr(0, 200));
    return std::nullopt;
  }
  return pdf;
}

bool conversion_hit_bound(std::string_view error_output, double cpu_seconds,
                          std::chrono::seconds limit) {
  return error_output.find("bad_alloc") != std::string_view::npos ||
         cpu_seconds >= 0.9 * static_cast<double>(limit.count());
}

std::optional<std::string> to_pdf_uri(const std::string& docx_uri, const std::string& tenant_id) {
  if (!is_docx_uri(docx_uri)) return std::nullopt;
  // Only the company's own documents are converted.
  if (!object_storage::tenant_owns_uri(docx_uri, tenant_id, "resumes")) return std::nullopt;
  std::string target = converted_uri(docx_uri);
  if (target == docx_uri) return std::nullopt;
  {
    std::lock_guard<std::mutex> lock(docx_convert_refused_mutex());
    if (docx_convert_refused().count(docx_uri)) return std::nullopt;
  }
  try {
    if (docx_convert_stored(target, tenant_id)) return target;
    std::chrono::seconds limit;
    {
      std::lock_guard<std::mutex> lock(docx_convert_mutex());
      limit = docx_convert_limit();
    }
    const auto started = std::chrono::steady_clock::now();
    DocxConvertTempDir work("korvana_docx2pdf_");
    std::string name(docx_convert_path_part(docx_uri));
    name = name.substr(name.rfind('/') + 1);
    fs::path local = work.path() / name;
    if (name.empty() || !object_storage::download(docx_uri, local, tenant_id)) {
      docx_convert_log()->warn("[docx2pdf] download failed: {}", docx_convert_head(docx_uri));
      return std::nullopt;
    }
    bool bound_hit = false;
    auto pdf = soffice_convert(local, work.path() / "out", limit, &bound_hit);
    if (!pdf && bound_hit) {
      std::lock_guard<std::mutex> lock(docx_convert_refused_mutex());
      docx_convert_refused().insert(docx_uri);
    }
    if (!pdf) {
      docx_convert_log()->warn("[docx2pdf] conversion failed: {}", docx_convert_head(docx_uri));
      return std::nullopt;
    }
    auto uploaded = object_storage::upload(*pdf, tenant_id, pdf->filename().string());
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (!uploaded) {
      // No stored PDF: the derived address would name nothing.
      docx_convert_log()->warn("[docx2pdf] upload of the PDF failed: {}",
                               docx_convert_head(docx_uri));
      return std::nullopt;
    }
    docx_convert_log()->info("[docx2pdf] {} → {} in {:.1f}s", name, *uploaded, secs);
    return uploaded;
  } catch (const core::Overloaded&) {
    throw;  // no converter free: asked again later
  } catch (const std::exception& e) {
    docx_convert_log()->warn("[docx2pdf] failed for {}: {}", docx_convert_head(docx_uri), e.what());
    return std::nullopt;
  }
}

void set_soffice_program_for_tests(std::string program) {
  {
    std::lock_guard<std::mutex> lock(docx_convert_refused_mutex());
    docx_convert_refused().clear();
  }
  std::lock_guard<std::mutex> lock(docx_convert_mutex());
  docx_convert_program() = program.empty() ? kDocxConvertProgram : std::move(program);
}

void set_soffice_isolation_for_tests(std::optional<bool> can) {
  std::lock_guard<std::mutex> lock(docx_convert_mutex());
  docx_convert_isolation_override() = can;
}

void set_soffice_jail_folder_for_tests(fs::path folder) {
  std::lock_guard<std::mutex> lock(docx_convert_mutex());
  docx_convert_jail_folder() = std::move(folder);
}

void set_soffice_limit_for_tests(std::chrono::seconds limit) {
  std::lock_guard<std::mutex> lock(docx_convert_mutex());
  docx_convert_limit() = limit.count() == 0 ? kDocxConvertLimit : limit;
}

}  // namespace korvana::storage
