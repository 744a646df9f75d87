#include "src/storage/docx_convert.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <pugixml.hpp>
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
#include "src/storage/object_storage/storage.hpp"

extern char** environ;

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
bool docx_convert_passes_env(std::string_view key) {
  for (std::string_view exact : {"PATH", "LANG", "LANGUAGE", "TZ"})
    if (key == exact) return true;
  for (std::string_view prefix : {"LC_", "SAL_", "FONTCONFIG_"})
    if (key.substr(0, prefix.size()) == prefix) return true;
  return false;
}

std::optional<bool>& docx_convert_isolation_override() {
  static std::optional<bool> o;
  return o;
}

// Runs `args` (a program and its arguments) with no input and no output
// and waits for it: true when it ends with status 0.
bool docx_convert_probe(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  core::add_close_inherited(&actions);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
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
    if (!ok)
      docx_convert_log()->warn(
          "[docx2pdf] no user and network namespace can be made: Word files are converted "
          "without what they link to, legacy .doc files not at all");
    return ok;
  }();
  return can;
}

// One XML part (or relationship part) of a Word file without what makes
// the converter load something: see docx_convert_stripped. Throws
// DocumentLimitError past the markup or nesting bound; a part that does not
// parse is left out (the converter then does without it).
std::string docx_convert_strip_part(std::string& bytes, bool rels);

// Whether an attribute may name a file or an address for the converter to
// load (VML pictures' `o:href` and `src`, a `r:link` of any element).
bool docx_convert_linking_attribute(std::string_view name) {
  const size_t colon = name.find(':');
  const std::string_view local = colon == std::string_view::npos ? name : name.substr(colon + 1);
  return local == "href" || local == "src" || name == "r:link";
}

std::string docx_convert_strip_part(std::string& bytes, bool rels) {
  core::check_xml_markup(bytes);
  pugi::xml_document doc;
  // Parsed in place: the part is not copied a second time.
  if (!doc.load_buffer_inplace(bytes.data(), bytes.size(),
                               pugi::parse_default | pugi::parse_ws_pcdata))
    return "";
  core::check_xml_depth(doc);
  std::vector<pugi::xml_node> drop, unwrap;
  std::vector<pugi::xml_node> todo{doc.document_element()};
  while (!todo.empty()) {  // no recursion: nesting is outside data
    pugi::xml_node node = todo.back();
    todo.pop_back();
    const std::string_view tag = node.name();
    if (rels) {
      if (tag == "Relationship" && core::iequals(node.attribute("TargetMode").value(), "External"))
        drop.push_back(node);
    } else if (tag.ends_with("instrText") || tag.ends_with("delInstrText")) {
      node.text().set("");
      continue;
    } else if (tag.ends_with("fldSimple")) {
      unwrap.push_back(node);
    }
    for (pugi::xml_attribute a = node.first_attribute(); a;) {
      const pugi::xml_attribute next = a.next_attribute();
      if (!rels && docx_convert_linking_attribute(a.name())) node.remove_attribute(a);
      a = next;
    }
    for (pugi::xml_node child : node.children())
      if (child.type() == pugi::node_element) todo.push_back(child);
  }
  for (pugi::xml_node node : drop) node.parent().remove_child(node);
  // Innermost first: a simple field inside another is moved out with it.
  for (auto it = unwrap.rbegin(); it != unwrap.rend(); ++it) {
    pugi::xml_node node = *it;
    pugi::xml_node parent = node.parent();
    while (pugi::xml_node child = node.first_child()) parent.insert_move_before(child, node);
    parent.remove_child(node);
  }
  std::ostringstream out;
  doc.save(out, "", pugi::format_raw);
  return out.str();
}

// A copy of the Word file `source` in `dir` without anything that makes
// the converter load a file or an address: every relationship with
// TargetMode="External" (linked pictures, OLE links, attached templates,
// frames and sub-documents; hyperlinks lose their address too), every field
// instruction (a complex field keeps its shown result, a simple field is
// replaced by its result, so INCLUDEPICTURE, INCLUDETEXT and LINK fetch
// nothing however their instruction is split over runs) and attributes
// that name a picture's source. One part at a time, each under the markup
// and nesting bounds of the Word readers, within the archive bounds;
// nothing when it is no such file or a part is past a bound.
std::optional<fs::path> docx_convert_stripped(const fs::path& source, const fs::path& dir) {
  std::vector<std::pair<std::string, std::string>> members;
  try {
    core::visit_zip_entries(
        source, [](std::string_view) { return true; },
        [&](std::string_view name, std::string& bytes) {
          const bool rels = name.ends_with(".rels");
          const bool part = name.ends_with(".xml");
          if (rels || part) bytes = docx_convert_strip_part(bytes, rels);
          members.emplace_back(std::string(name), std::move(bytes));
          return true;
        });
  } catch (const core::DocumentLimitError& e) {
    docx_convert_log()->warn("[docx2pdf] refused: {}", e.what());
    return std::nullopt;
  } catch (const std::exception& e) {
    docx_convert_log()->warn("[docx2pdf] not a Word file to convert: {}", e.what());
    return std::nullopt;
  }
  const fs::path copy = dir / source.filename();
  int err = 0;
  zip_t* z = zip_open(copy.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!z) return std::nullopt;
  for (const auto& [name, bytes] : members) {
    zip_source_t* src = zip_source_buffer(z, bytes.data(), bytes.size(), 0);
    if (!src || zip_file_add(z, name.c_str(), src, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8) < 0) {
      if (src) zip_source_free(src);
      zip_discard(z);
      return std::nullopt;
    }
  }
  if (zip_close(z) != 0) {
    zip_discard(z);
    return std::nullopt;
  }
  return copy;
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
    docx_convert_log()->warn(
        "[docx2pdf] no file system of its own can be made for the converter: legacy .doc "
        "files are not converted");
  return *can;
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
  // The converter always gets a .docx as a copy that names nothing outside
  // it: a user and network namespace keeps it off the network but not off
  // the files of this machine. Where it can, it also runs in a file system
  // of its own (its input, profile and output, and the system's read-only
  // files): only there is a legacy .doc, which cannot be cleaned so,
  // converted; elsewhere the preview offers the Word file.
  const bool isolated = docx_convert_can_isolate();
  const fs::path reader = core::reader_program();
  const bool jailed = isolated && !reader.empty() && docx_convert_can_jail(reader);
  const std::string extension = core::lower(source.extension().string());
  if (extension != ".docx" && !(extension == ".doc" && jailed)) {
    docx_convert_log()->info("[docx2pdf] {} is no .docx: not converted", source.filename().string());
    return std::nullopt;
  }
  const fs::path clean_dir = profile.path() / "source";
  fs::create_directories(clean_dir);
  fs::path input;
  if (extension == ".docx") {
    const auto clean = docx_convert_stripped(source, clean_dir);
    if (!clean) return std::nullopt;
    input = *clean;
  } else {
    input = clean_dir / source.filename();
    fs::copy_file(source, input);
  }
  DocxConvertTempDir jail_root("korvana_soffice_root_");
  const core::ReaderSlot slot("soffice");
  std::vector<std::string> args;
  // The reader program leads the converter's process group and ends it
  // with this process (the converter starts children of its own). It is
  // started from this thread, which waits for it.
  if (!reader.empty())
    args = {reader.string(), "--parent", std::to_string(::getpid()), "--guard-group", "--"};
  else
    docx_convert_log()->warn("[docx2pdf] no reader program: the converter may outlive us");
  // The limits bind the converter alone (the jail's own program is set up
  // before them).
  const std::vector<std::string> limits = {kDocxConvertPrlimit,
                                           "--as=" + std::to_string(kDocxConvertMemory),
                                           "--cpu=" + std::to_string(limit.count()), "--core=0",
                                           "--"};
  if (jailed) {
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
  } else {
    args.insert(args.end(), limits.begin(), limits.end());
    if (isolated)
      args.insert(args.end(), {kDocxConvertUnshare, "--user", "--map-root-user", "--net", "--"});
  }
  args.insert(args.end(),
              {program, "--headless", "-env:UserInstallation=file://" + profile.path().string(),
               "--convert-to", "pdf", "--outdir", fs::absolute(out_dir).string(), input.string()});
  // Only what the converter needs to find its programs, fonts and locale:
  // the server's keys and passwords stay out of a process that reads
  // outside documents.
  std::vector<std::string> env_entries;
  for (const auto& [k, v] : env::snapshot())
    if (docx_convert_passes_env(k)) env_entries.push_back(k + "=" + v);
  // Its home and temporary files in the run's own folder, removed after
  // every run (a killed run leaves no lu*.tmp folder behind).
  env_entries.push_back("HOME=" + profile.path().string());
  env_entries.push_back("TMPDIR=" + profile.path().string());
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_entries) envp.push_back(e.data());
  envp.push_back(nullptr);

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
  int rc = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    docx_convert_log()->warn("[docx2pdf] cannot start {}: {}", program, std::strerror(rc));
    return std::nullopt;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  struct rusage usage {};
  while (true) {
    pid_t done = ::wait4(pid, &status, WNOHANG, &usage);
    if (done == pid) break;
    if (done < 0) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      docx_convert_log()->warn("[docx2pdf] timed out after {}s: {}", limit.count(),
                               source.filename().string());
      if (bound_hit) *bound_hit = true;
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
