// Test helpers for the environment and temporary folders.
#pragma once
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace korvana::testing {

// Sets or unsets environment keys for a test and restores them afterwards.
class EnvGuard {
 public:
  EnvGuard() = default;
  ~EnvGuard();
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;
  void set(const std::string& key, const std::string& value);
  void unset(const std::string& key);

 private:
  void remember(const std::string& key);
  std::map<std::string, std::optional<std::string>> saved_;
};

// A fresh folder under the system temp folder, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Writes `text` to `path`, creating the folders.
void write_file(const std::filesystem::path& path, const std::string& text);
std::string read_file(const std::filesystem::path& path);

// Points HOME and USER_DATA_ROOT at fresh folders and reloads the
// configuration, so a test never touches the real ~/.ai-korvana.
class IsolatedConfig {
 public:
  explicit IsolatedConfig(const std::map<std::string, std::string>& extra = {});
  ~IsolatedConfig();
  const std::filesystem::path& home() const { return home_.path(); }
  std::filesystem::path data_root() const { return data_.path(); }
  EnvGuard& env() { return env_; }

 private:
  TempDir home_;
  TempDir data_;
  EnvGuard env_;
};

}  // namespace korvana::testing
