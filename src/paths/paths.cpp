/*
 * Builds the per-tenant and shared folders, and writes files that only their owner may read. The
 * folder functions nest, each starting from its parent's function, so a tenant id is resolved and
 * checked before its folders are created. File writes go through a temporary file, and the version
 * taking bytes only supplies a write loop to the version taking a callback.
 */
#include "src/paths/paths.hpp"
#include "src/paths/private_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>

#include "src/config/config.hpp"
#include "src/context/tenant.hpp"

namespace korvana::paths {
namespace fs = std::filesystem;
namespace {

fs::path made(const fs::path& p) {
  fs::create_directories(p);
  return p;
}

// A folder of candidates' files: the owner's only.
fs::path made_private(const fs::path& p) {
  fs::create_directories(p);
  // Set every time, because create_directories leaves an existing folder's mode alone and a new
  // one's depends on the umask.
  fs::permissions(p, fs::perms::owner_all, fs::perm_options::replace);
  return p;
}

std::string tenant_or_current(std::string_view tenant_id) {
  std::string t = tenant_id.empty() ? context::current_tenant() : std::string(tenant_id);
  check_folder_name(t);
  return t;
}

}  // namespace

void check_folder_name(std::string_view name) {
  // A NUL is refused because C path calls would stop at it and see a shorter name.
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of("/\\") != std::string_view::npos || name.find('\0') != std::string_view::npos)
    throw std::invalid_argument("invalid tenant id: " + std::string(name));
}

void write_private_file_from(const fs::path& file, const std::function<bool(int fd)>& write) {
  fs::path tmp = file;
  tmp += ".part";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot write " + file.string());
  // The mode given to open applies only to a file it creates, so a leftover .part file needs this.
  bool ok = ::fchmod(fd, 0600) == 0;
  try {
    ok = ok && write(fd);
  } catch (const std::exception&) {
    ok = false;
  }
  // The call stands left of && so that it runs even after a failed write; the same order below
  // makes sure the descriptor is closed.
  ok = ::fsync(fd) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  std::error_code ec;
  if (ok) fs::rename(tmp, file, ec);
  if (!ok || ec) {
    fs::remove(tmp, ec);
    throw std::runtime_error("cannot write " + file.string());
  }
}

void write_private_file(const fs::path& file, std::string_view bytes) {
  write_private_file_from(file, [&](int fd) {
    size_t done = 0;
    // write may take fewer bytes than asked: if it accepts 4 of 10, done is 4 and the next round
    // offers the other 6.
    while (done < bytes.size()) {
      ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  });
}

fs::path user_data_root() { return config::user_data_root(); }

fs::path tenant_data_dir(std::string_view tenant_id) {
  return made(user_data_root() / "data" / "tenants" / tenant_or_current(tenant_id));
}
fs::path resume_dir(std::string_view tenant_id) { return made_private(tenant_data_dir(tenant_id) / "resumes"); }
fs::path log_dir(std::string_view tenant_id) { return made(tenant_data_dir(tenant_id) / "logs"); }
fs::path manual_interventions_log(std::string_view tenant_id) {
  return log_dir(tenant_id) / "manual_interventions.log";
}
fs::path resume_probe_dir(std::string_view tenant_id) {
  return made_private(log_dir(tenant_id) / "resume_probe");
}
fs::path screenshots_dir(std::string_view tenant_id) {
  return made(tenant_data_dir(tenant_id) / "screenshots");
}
fs::path shared_config_dir() { return made(user_data_root() / "config"); }
fs::path shared_prompts_dir() { return made(shared_config_dir() / "prompts"); }

}  // namespace korvana::paths
