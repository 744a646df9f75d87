// The local console's view of `config.env` (~/.ai-korvana): reading it with
// inline comments cut off, and updating single keys in place while every
// other line stays as it was.
//
// Values are single lines: CR, LF and NUL are refused with
// std::invalid_argument before anything is written. The file is replaced
// whole (temp file and rename), readable and writable by the owner only.
//
//   Json values = local_env::read(path);
//   local_env::update(path, {{"AGENT_TOKEN", "akt_..."}});
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "src/core/json.hpp"

namespace korvana::webapp::local_env {

// key → value of every "key=value" line: lines trimmed, "#" lines and lines
// without "=" skipped, the value cut at "  #" (else "\t#") and
// right-trimmed, quotes kept, the last occurrence winning. {} when the file
// is missing.
Json read(const std::filesystem::path& path);

// Replaces every line of an updated key by "key=value" and appends the keys
// that had none, in the order given; other lines are kept byte for byte.
// Throws std::invalid_argument for a value with CR, LF or NUL or a key that
// is not an environment key name, std::runtime_error when the file cannot
// be written.
void update(const std::filesystem::path& path,
            const std::vector<std::pair<std::string, std::string>>& updates);

// null for no value or "", "****" up to 8 characters, else the first 4
// characters, "****" and the last 4.
Json mask(const std::optional<std::string>& value);

}  // namespace korvana::webapp::local_env
