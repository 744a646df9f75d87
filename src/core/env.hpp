// The process environment. All reads and writes go through this overlay:
// a locked map, loaded from the real environment on first use, whose writes
// are mirrored to the real environment so child processes see them.
#pragma once
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace korvana::env {

// The value of `key`, or nothing when unset. An empty value counts as set.
std::optional<std::string> get(std::string_view key);
// The value of `key`, or `def` when unset.
std::string get_or(std::string_view key, std::string_view def = "");
// Like get_or, but also gives `def` when the value is empty after trimming.
std::string get_nonempty(std::string_view key, std::string_view def = "");
bool is_set(std::string_view key);

void set(std::string_view key, std::string_view value);
void unset(std::string_view key);
// Sets `key` only when unset; returns whether it wrote.
bool set_default(std::string_view key, std::string_view value);

std::map<std::string, std::string> snapshot();

// A switch that defaults to on: on unless "false", "0", "no" or "off".
// A switch that defaults to off: off unless "true", "1", "yes" or "on".
// Case and surrounding blanks are ignored; unset gives the default.
bool flag(std::string_view key, bool default_on);
// The same rules applied to a value that is already at hand.
bool parse_flag(std::optional<std::string_view> value, bool default_on);

// A whole number (surrounding blanks allowed); unset or unparsable gives `def`.
long long get_int(std::string_view key, long long def);
double get_double(std::string_view key, double def);

// Loads a dotenv file: KEY=VALUE lines, optional "export ", comment lines
// starting with "#", single or double quotes (double quotes take \n, \t,
// \" and \\ escapes), " #" comments after unquoted values. With `override`
// false, keys already set keep their values. Returns the keys written;
// a missing or unreadable file writes nothing. A key given on two lines
// takes the later value.
int load_dotenv(const std::string& path, bool override);

}  // namespace korvana::env
