#include "src/paths/paths.hpp"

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

std::string tenant_or_current(std::string_view tenant_id) {
  std::string t = tenant_id.empty() ? context::current_tenant() : std::string(tenant_id);
  check_folder_name(t);
  return t;
}

}  // namespace

void check_folder_name(std::string_view name) {
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of("/\\") != std::string_view::npos || name.find('\0') != std::string_view::npos)
    throw std::invalid_argument("invalid tenant id: " + std::string(name));
}

fs::path user_data_root() { return config::user_data_root(); }

fs::path tenant_data_dir(std::string_view tenant_id) {
  return made(user_data_root() / "data" / "tenants" / tenant_or_current(tenant_id));
}
fs::path resume_dir(std::string_view tenant_id) { return made(tenant_data_dir(tenant_id) / "resumes"); }
fs::path log_dir(std::string_view tenant_id) { return made(tenant_data_dir(tenant_id) / "logs"); }
fs::path manual_interventions_log(std::string_view tenant_id) {
  return log_dir(tenant_id) / "manual_interventions.log";
}
fs::path resume_probe_dir(std::string_view tenant_id) {
  return made(log_dir(tenant_id) / "resume_probe");
}
fs::path screenshots_dir(std::string_view tenant_id) {
  return made(tenant_data_dir(tenant_id) / "screenshots");
}
fs::path shared_config_dir() { return made(user_data_root() / "config"); }
fs::path shared_prompts_dir() { return made(shared_config_dir() / "prompts"); }

}  // namespace korvana::paths
