// The configuration files behind the settings page: the project `.env`
// (in the project root) and `config.env` (in ~/.ai-korvana), their line
// format and written form, the schema of the settings the page shows, a
// masked view, and saving.
//
// Line format: each line trimmed; empty lines, "#" lines and lines without
// "=" skipped; key before the first "=", value after it, both trimmed;
// nothing else interpreted (quotes stay, no expansion); a later line wins.
//
// Contract of `save`: only keys already in a file or in the update are
// written; each file keeps its own keys and values and takes the update on
// top, so nothing nobody set is ever written and a key given only in the
// environment is never blanked. Values are single lines: a line break or a
// NUL is refused (ConfigInputError), as is a key that is not an environment
// key name. Files are replaced whole through a temp file and a rename, mode
// 0600. Saves are serialised within the process.
//
//   Json values = config_io::load();           // files + schema defaults
//   config_io::save({{"JOB_CITY", "上海"}});     // both files, then the env
//   config_io::save_from_request(body);          // schema / known keys only
#pragma once
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "src/core/json.hpp"

namespace korvana::config::config_io {

// One setting of the settings page.
struct SchemaEntry {
  std::string key;
  std::string group;
  std::string type;  // "password", "text", "textarea", "number", "bool"
  std::string label;
  std::optional<std::string> default_value;
  bool required = false;
  bool cloud_managed = false;
  std::string hint;  // "" when none

  // {"key", "group", "type", "label", then "default", "required",
  //  "cloud_managed", "hint" where given}.
  Json to_json() const;
};

// The settings in page order.
extern const std::vector<SchemaEntry> SCHEMA;
// The schema entry of `key`, or nullptr.
const SchemaEntry* find_entry(std::string_view key);
// The keys whose values the server's speed profiles manage.
extern const std::vector<std::string> CLOUD_MANAGED_KEYS;

// Stands for a password-type value that is set.
inline constexpr const char* kMasked = "***FILLED***";

// Bad input to a save: an unknown key from a request, a key that is not an
// environment key name, a value with a line break or NUL, or a value that
// is not text, a number, a boolean or null. what() is the user-facing text.
class ConfigInputError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The two files.
std::filesystem::path project_env_path();  // <project root>/.env
std::filesystem::path config_env_path();   // ~/.ai-korvana/config.env

// Parses text in the line format: an object key → value, keys in the order
// they first appear.
Json parse_lines(std::string_view text);
// Reads a file in the line format; {} when missing or unreadable.
Json read_file(const std::filesystem::path& path);
// The written form of `values` (key → text): the header line, then each
// schema group holding at least one of the keys (schema order, keys in
// schema order), then "其他" with the remaining keys in their order.
std::string written_form(const Json& values);

// The project .env, config.env on top, then each schema default that
// neither file holds. Values only in the process environment are not seen.
// Creates the ~/.ai-korvana folder when missing.
Json load();
// load() with each non-empty password-type value (and SMTP_PASSWORD)
// replaced by kMasked.
Json load_masked();
// The page's entries: each entry's JSON plus "value" and "filled", and for
// cloud-managed entries "effective_source" ("cloud_profile" when the
// environment holds a value that differs from the file's, else "local";
// the environment's value is then shown) and "local_override".
Json schema();

// Whether the local speed-profile override is on
// (SPEED_PROFILE_LOCAL_OVERRIDE "1", "true", "yes" or "on").
bool local_override_enabled();

// Saves `updates` (an object key → text, number, boolean or null; null
// saves ""): drops the cloud-managed keys unless the local override is on
// (logged), writes config.env and then (not on the server, DEPLOY_MODE
// remote, where the project folder is the install tree) the project .env
// as laid down above, then sets each saved key in the process environment. Returns the
// dropped keys. Throws ConfigInputError before writing anything for bad
// input; a failed file write throws std::runtime_error and leaves the
// environment unchanged.
std::vector<std::string> save(const Json& updates);

// Throws ConfigInputError naming every key of `updates` that is neither a
// schema key nor present in either file.
void check_request_keys(const Json& updates);
// For routes that save what a person sent: drops every update whose value
// is kMasked (an untouched password), checks the keys, then save().
std::vector<std::string> save_from_request(const Json& updates);

}  // namespace korvana::config::config_io
