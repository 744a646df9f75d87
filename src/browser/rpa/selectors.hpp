// The selector configuration "selectors.json": keyword lists and page
// selectors that follow the site's pages, kept as data. A default file
// ships under webapp/static/config; the user's copy under the user data
// root's config folder wins until a newer default file arrives.
//
// Readers fetch current() at every use and never keep it across operations,
// so a reload takes effect at their next access. Reloads are serialised and
// swap the whole tree; readers never lock.
#pragma once
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "src/core/json.hpp"

namespace korvana::browser::selectors {

// The current configuration; the first call loads it (throws the parse error
// when the chosen file is not valid JSON; a missing file gives an empty one).
std::shared_ptr<const Json> current();

// The value at a dotted key path ("step_keywords.greeting_keywords"), or
// null when any piece is missing.
Json at(std::string_view path);

// step_keywords.<name>: throws std::runtime_error naming the key when absent.
std::vector<std::string> step_keywords(const std::string& name);
// job_publish.<key> (also "form.<key>") with the documented fallbacks.
Json job_publish(const std::string& key);

// Reloads: {"ok": true, "version", "last_updated", "sections", "loaded_at"}
// or {"ok": false, "error"}; on failure the previous configuration stays.
Json reload_selectors();
// Seconds since the epoch of the last successful reload; 0 before any.
double get_loaded_at();
// The file chosen at the first load.
std::string get_path();

// The two places.
std::filesystem::path user_copy_path();
std::filesystem::path default_file_path();

// Freshness of a file: the digit-only pieces of _meta.version as integers,
// and _meta.last_updated; both empty for a missing or unreadable file.
struct Freshness {
  std::vector<long long> version;
  std::string last_updated;
};
Freshness freshness(const std::filesystem::path& file);
bool default_is_newer(const Freshness& bundled, const Freshness& user);
// Picks the file to read, refreshing the user copy as needed.
std::filesystem::path choose_file(const std::filesystem::path& user,
                                  const std::filesystem::path& bundled);

// Test seam: forgets the loaded configuration, path and loaded-at time.
void reset_for_tests();

}  // namespace korvana::browser::selectors
