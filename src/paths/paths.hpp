// One folder layout for per-tenant files under the user data root. Every
// function that returns a folder creates it (with its parents) first. A
// missing or empty tenant id means the current tenant; an id that is not a
// single plain folder name (a separator, "." or "..") is refused with
// std::invalid_argument.
#pragma once
#include <filesystem>
#include <string_view>

namespace korvana::paths {

std::filesystem::path user_data_root();
std::filesystem::path tenant_data_dir(std::string_view tenant_id = "");
std::filesystem::path resume_dir(std::string_view tenant_id = "");
std::filesystem::path log_dir(std::string_view tenant_id = "");
// The folder exists; the file is left to its writer.
std::filesystem::path manual_interventions_log(std::string_view tenant_id = "");
std::filesystem::path resume_probe_dir(std::string_view tenant_id = "");
std::filesystem::path screenshots_dir(std::string_view tenant_id = "");
std::filesystem::path shared_config_dir();
std::filesystem::path shared_prompts_dir();

// Throws std::invalid_argument unless `name` is one plain folder name.
void check_folder_name(std::string_view name);

}  // namespace korvana::paths
