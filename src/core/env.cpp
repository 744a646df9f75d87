/*
 * Serves environment variables from a process-wide map guarded by one mutex. The first access
 * copies environ into the map; later reads answer from it, and writes change the process
 * environment and the map under the same lock. A variable changed elsewhere with setenv after that
 * copy is therefore not seen here. The typed readers go through get and fall back to the caller's
 * default, while the dotenv loader parses a whole file before applying it through set or
 * set_default.
 */
#include "src/core/env.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <utility>
#include <vector>

#include "src/core/text.hpp"

extern char** environ;

namespace korvana::env {
namespace {

struct Overlay {
  std::mutex mu;
  std::map<std::string, std::string, std::less<>> values;
  bool loaded = false;

  // The caller holds mu. Entries split at the first "=", so "A=b=c" gives A the value "b=c".
  void ensure_loaded() {
    if (loaded) return;
    loaded = true;
    for (char** e = environ; e && *e; ++e) {
      std::string_view entry(*e);
      auto eq = entry.find('=');
      if (eq == std::string_view::npos) continue;
      values.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
  }
};

Overlay& overlay() {
  static Overlay o;
  return o;
}

}  // namespace

std::optional<std::string> get(std::string_view key) {
  auto& o = overlay();
  std::lock_guard lock(o.mu);
  o.ensure_loaded();
  auto it = o.values.find(key);
  if (it == o.values.end()) return std::nullopt;
  return it->second;
}

std::string get_or(std::string_view key, std::string_view def) {
  auto v = get(key);
  return v ? *v : std::string(def);
}

// A value of blanks alone counts as unset, but any other value comes back untrimmed.
std::string get_nonempty(std::string_view key, std::string_view def) {
  auto v = get(key);
  if (!v || core::trim(*v).empty()) return std::string(def);
  return *v;
}

bool is_set(std::string_view key) { return get(key).has_value(); }

void set(std::string_view key, std::string_view value) {
  auto& o = overlay();
  std::lock_guard lock(o.mu);
  o.ensure_loaded();
  std::string k(key), v(value);
  ::setenv(k.c_str(), v.c_str(), 1);
  o.values[k] = v;
}

void unset(std::string_view key) {
  auto& o = overlay();
  std::lock_guard lock(o.mu);
  o.ensure_loaded();
  std::string k(key);
  ::unsetenv(k.c_str());
  o.values.erase(k);
}

bool set_default(std::string_view key, std::string_view value) {
  auto& o = overlay();
  std::lock_guard lock(o.mu);
  o.ensure_loaded();
  // A variable set to empty text counts as present. Test and write share one lock, so two callers
  // cannot both win; calling set() here would lock the non-recursive mutex twice.
  if (o.values.find(key) != o.values.end()) return false;
  std::string k(key), v(value);
  ::setenv(k.c_str(), v.c_str(), 1);
  o.values[k] = v;
  return true;
}

std::map<std::string, std::string> snapshot() {
  auto& o = overlay();
  std::lock_guard lock(o.mu);
  o.ensure_loaded();
  // Copied by iterators because the overlay's map has another comparator type.
  return {o.values.begin(), o.values.end()};
}

// Only words against the default change it: "maybe" is true when default_on is true and false
// otherwise.
bool parse_flag(std::optional<std::string_view> value, bool default_on) {
  if (!value) return default_on;
  std::string v = core::lower(core::trim(*value));
  if (default_on) return !(v == "false" || v == "0" || v == "no" || v == "off");
  return v == "true" || v == "1" || v == "yes" || v == "on";
}

bool flag(std::string_view key, bool default_on) {
  auto v = get(key);
  if (!v) return default_on;
  return parse_flag(std::string_view(*v), default_on);
}

long long get_int(std::string_view key, long long def) {
  auto v = get(key);
  if (!v) return def;
  // Text that does not parse gives the default too, just like a missing variable.
  return core::parse_int(*v).value_or(def);
}

double get_double(std::string_view key, double def) {
  auto v = get(key);
  if (!v) return def;
  return core::parse_double(*v).value_or(def);
}

namespace {

std::string unquote_value(std::string_view raw) {
  std::string_view v = core::trim(raw);
  if (v.size() >= 2 && v.front() == '\'' ) {
    // Single quotes know no escapes, and text after the closing one is dropped. Without a closing
    // quote the value is read as unquoted and keeps its quote.
    auto end = v.find('\'', 1);
    if (end != std::string_view::npos) return std::string(v.substr(1, end - 1));
  }
  if (v.size() >= 2 && v.front() == '"') {
    std::string out;
    for (size_t i = 1; i < v.size(); ++i) {
      char c = v[i];
      if (c == '"') return out;
      if (c == '\\' && i + 1 < v.size()) {
        char n = v[++i];
        switch (n) {
          case 'n': out += '\n'; break;
          case 't': out += '\t'; break;
          case 'r': out += '\r'; break;
          case '"': out += '"'; break;
          case '\\': out += '\\'; break;
          // An unknown escape keeps its backslash, so "\d" stays "\d".
          default: out += '\\'; out += n;
        }
        continue;
      }
      out += c;
    }
    return out;  // unterminated: take the rest
  }
  // Unquoted: a " #" starts a comment.
  auto hash = v.find(" #");
  // The blank is required: "a#b" stays whole, "a #b" becomes "a".
  if (hash != std::string_view::npos) v = v.substr(0, hash);
  return std::string(core::trim(v));
}

}  // namespace

int load_dotenv(const std::string& path, bool override) {
  std::ifstream in(path);
  if (!in) return 0;
  // A key given twice takes its later line, as in every environment file;
  // the keys are applied once the whole file is read.
  std::vector<std::pair<std::string, std::string>> entries;
  std::string line;
  while (std::getline(in, line)) {
    std::string_view l = core::trim(line);
    if (l.empty() || l.front() == '#') continue;
    if (l.substr(0, 7) == "export ") l = core::trim(l.substr(7));
    auto eq = l.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key(core::trim(l.substr(0, eq)));
    if (key.empty()) continue;
    std::string value = unquote_value(l.substr(eq + 1));
    // Merging here matters when override is false: set_default would otherwise keep the first of
    // two lines.
    auto same =
        std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.first == key; });
    if (same != entries.end()) {
      same->second = std::move(value);
    } else {
      entries.emplace_back(std::move(key), std::move(value));
    }
  }
  int written = 0;
  // The lock is taken per key, so other threads can see a partly applied file. Keys that
  // set_default leaves alone are not counted.
  for (const auto& [key, value] : entries) {
    if (override) {
      set(key, value);
      ++written;
    } else if (set_default(key, value)) {
      ++written;
    }
  }
  return written;
}

}  // namespace korvana::env
