// Prompt files and their versions.
//
// Each prompt is a pair of editable Markdown files, "<name>.system.md" and
// "<name>.user.md". Defaults ship in webapp/static/config/prompts and are
// copied (never over an existing file) into config/prompts under the user
// data root, where operators edit them. Texts are cached until
// reload_prompts(). Every text has a version: the first 12 hexadecimal
// characters of the SHA-1 of its UTF-8 bytes ("" for ""). The first time a
// tenant meets a (file, version) pair, the text is snapshotted into that
// tenant's prompts_history folder and listed in its "_meta.json".
#pragma once
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>

#include "src/core/json.hpp"

namespace korvana::ai::prompts {

// Neither the user folder nor the default folder holds the file. Text:
// "prompt file 不存在: <user path> 也不存在 <default path>".
class PromptFileNotFound : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A template placeholder without a value, a lone brace, or a placeholder
// that is not a plain name.
class PromptFormatError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

struct Versioned {
  std::string text;
  std::string version;
};

// Fills "{name}" placeholders from the object `values` ("{{" and "}}" are
// literal braces; unused values are ignored). Strings are inserted as they
// are, other values by their text form (true/false as True/False, null as
// None). Throws PromptFormatError.
std::string fill_template(std::string_view tmpl, const Json& values);

// The version of `text` (12 lowercase hex characters of its SHA-1, "" for
// the empty text).
std::string version_for_content(std::string_view text);

// One prompt store: the text cache of one user folder over one default
// folder, and the version cache and snapshot bookkeeping. Thread-safe.
class PromptLibrary {
 public:
  // Prepares `user_dir` at once (see prepare_user_dir); the folder it
  // yields becomes the chosen folder.
  PromptLibrary(std::filesystem::path user_dir, std::filesystem::path default_dir);

  // The stripped text of "<name>.system.md" / the filled "<name>.user.md".
  // Throws PromptFileNotFound, PromptFormatError.
  std::string system(std::string_view name);
  std::string user(std::string_view name, const Json& values);
  // As above, with the version of the system text / the unfilled template;
  // a new version is snapshotted into the current tenant's history.
  Versioned system_with_version(std::string_view name);
  Versioned user_with_version(std::string_view name, const Json& values);

  // Empties the text cache and the version bookkeeping; answers {"ok": true,
  // "loaded_at", "files": sorted ".md" names of the chosen folder, "count"}.
  Json reload();
  double loaded_at() const;
  const std::filesystem::path& dir() const { return chosen_dir_; }

  // The version of `text`, stored as the file's known version; takes a
  // snapshot into the current tenant's history when this tenant has not met
  // the (file, version) pair since the last clear. Snapshot failures are
  // logged, never raised.
  std::string get_version(std::string_view filename, std::string_view text);
  // Empties the version cache and the seen set.
  void clear_cache();
  std::map<std::string, std::string> all_known_versions() const;

  // Creates the user folder and copies every default ".md" file that is not
  // there yet. Returns the user folder, or the default folder when that
  // fails (logged).
  std::filesystem::path prepare_user_dir() const;

 private:
  std::string read_file(const std::string& filename);
  void snapshot(const std::string& filename, const std::string& version, std::string_view text);

  std::filesystem::path user_dir_;
  std::filesystem::path default_dir_;
  std::filesystem::path chosen_dir_;

  mutable std::mutex loader_mu_;
  std::map<std::string, std::string> texts_;
  double loaded_at_ = 0;

  mutable std::mutex version_mu_;
  std::map<std::string, std::string> versions_;
  std::set<std::tuple<std::string, std::string, std::string>> seen_;  // tenant, file, version
  std::mutex snapshot_mu_;
};

// The process-wide library over config/prompts of the user data root and
// webapp/static/config/prompts of the application root, built on first use.
PromptLibrary& library();
// Test seam: the next library() call builds the library again from the
// configuration as it is then.
void reset_library_for_tests();

// The process-wide library's operations.
std::string system(std::string_view name);
std::string user(std::string_view name, const Json& values);
Versioned system_with_version(std::string_view name);
Versioned user_with_version(std::string_view name, const Json& values);
Json reload_prompts();
double get_loaded_at();
std::string get_dir();
std::string get_version(std::string_view filename, std::string_view text);
void clear_cache();
std::map<std::string, std::string> all_known_versions();
// The current tenant's snapshot index ("_meta.json" of its history folder),
// or an empty array when missing or unreadable.
Json list_history();

// The current tenant's history folder (created).
std::filesystem::path history_dir();

}  // namespace korvana::ai::prompts
