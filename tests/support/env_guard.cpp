/*
 * Gives tests a private environment, temporary folders and a configuration loaded from them.
 * IsolatedConfig combines the other two helpers: its folders become HOME and USER_DATA_ROOT
 * through an EnvGuard, which puts the old values back when destroyed.
 */
#include "tests/support/env_guard.hpp"

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <random>
#include <sstream>

#include "src/config/config.hpp"
#include "src/core/env.hpp"

namespace korvana::testing {
namespace fs = std::filesystem;

EnvGuard::~EnvGuard() {
  for (const auto& [k, v] : saved_) {
    if (v) env::set(k, *v);
    else env::unset(k);
  }
}

void EnvGuard::remember(const std::string& key) {
  // Keeps just the first value seen: with A=1, setting 2 and then 3 still restores 1. An empty
  // optional records that the key was unset.
  if (!saved_.count(key)) saved_[key] = env::get(key);
}

void EnvGuard::set(const std::string& key, const std::string& value) {
  remember(key);
  env::set(key, value);
}

void EnvGuard::unset(const std::string& key) {
  remember(key);
  env::unset(key);
}

TempDir::TempDir() {
  static std::atomic<int> counter{0};
  std::random_device rd;
  path_ = fs::temp_directory_path() /
          ("korvana-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" +
           std::to_string(rd()));
  fs::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports failures without throwing, as a destructor needs.
  fs::remove_all(path_, ec);
}

void write_file(const fs::path& path, const std::string& text) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string read_file(const fs::path& path) {
  // A file that cannot be opened gives an empty string, not an error.
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

IsolatedConfig::IsolatedConfig(const std::map<std::string, std::string>& extra) {
  env_.set("HOME", home_.path().string());
  env_.set("USER_DATA_ROOT", data_.path().string());
  env_.unset("DB_PATH");
  env_.unset("DEPLOY_MODE");
  for (const auto& key : config::mode_default_keys()) env_.unset(key);
  // Applied last, so a test's own values win over the unsets above.
  for (const auto& [k, v] : extra) env_.set(k, v);
  config::reload_for_tests();
}

IsolatedConfig::~IsolatedConfig() { config::reload_for_tests(); }

}  // namespace korvana::testing
