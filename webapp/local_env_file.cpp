/*
 * Turns a file of key=value lines into a JSON object, rewrites chosen keys in it, and shortens a
 * value for display. Reading and updating share one line splitter and one key parser, so a line
 * reported under a key is also the line an update replaces. Nothing is cached: each read or update
 * opens the file again.
 */
#include "webapp/local_env_file.hpp"

#include <sys/stat.h>

#include <cctype>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "src/core/text.hpp"

namespace korvana::webapp::local_env {
namespace {

// The key of a "key=value" line, or nothing.
std::optional<std::string> local_env_line_key(std::string_view raw) {
  std::string_view line = core::trim(raw);
  if (line.empty() || line.front() == '#') return std::nullopt;
  auto eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  return std::string(core::trim(line.substr(0, eq)));
}

std::vector<std::string> local_env_lines(const std::filesystem::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path, std::ios::binary);
  if (!in) return lines;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// "A_1" passes; "", "1A" and "A-B" do not. The casts matter because the ctype functions are
// undefined for negative char values.
bool local_env_key_name(std::string_view key) {
  if (key.empty() || std::isdigit(static_cast<unsigned char>(key.front()))) return false;
  for (char c : key) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  }
  return true;
}

}  // namespace

Json read(const std::filesystem::path& path) {
  Json out = Json::object();
  for (const auto& raw : local_env_lines(path)) {
    auto key = local_env_line_key(raw);
    if (!key) continue;
    // A key was found, so '=' is present; only the first one splits, and "A=b=c" yields "b=c".
    std::string_view line = core::trim(raw);
    std::string value(core::trim(line.substr(line.find('=') + 1)));
    auto marker = value.find("  #");
    if (marker == std::string::npos) marker = value.find("\t#");
    if (marker != std::string::npos) {
      value = value.substr(0, marker);
      // With four spaces in "a    # note" the marker matches at index 3, leaving "a  " to be
      // trimmed to "a".
      while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back())))
        value.pop_back();
    }
    out[*key] = value;
  }
  return out;
}

void update(const std::filesystem::path& path,
            const std::vector<std::pair<std::string, std::string>>& updates) {
  for (const auto& [key, value] : updates) {
    if (!local_env_key_name(key)) throw std::invalid_argument("非法的配置键: " + key);
    // The explicit length 3 keeps the NUL in the set; without it the literal would end there.
    if (value.find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
      throw std::invalid_argument(key + " 的值不能含换行或 NUL");
  }
  std::vector<std::string> lines = local_env_lines(path);
  for (const auto& [key, value] : updates) {
    bool found = false;
    // No break on a match: a duplicate left with its old value further down would win in read.
    for (auto& line : lines) {
      if (local_env_line_key(line) == key) {
        line = key + "=" + value;
        found = true;
      }
    }
    if (!found) lines.push_back(key + "=" + value);
  }
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  std::filesystem::create_directories(path.parent_path());
  const std::string tmp = path.string() + ".tmp";
  {
    // The mask is narrowed before the file exists, so it is never created readable by others. It
    // is process-wide, hence the immediate restore.
    mode_t old = ::umask(077);
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    ::umask(old);
    if (!out) throw std::runtime_error("无法写入 " + tmp);
    out << text;
    if (!out.flush()) throw std::runtime_error("无法写入 " + tmp);
  }
  std::error_code ec;
  // A leftover temp file keeps its old mode when truncated, so the mode is also set explicitly.
  std::filesystem::permissions(
      tmp, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
      std::filesystem::perm_options::replace, ec);
  std::filesystem::rename(tmp, path, ec);
  if (ec) throw std::runtime_error("无法替换 " + path.string() + ": " + ec.message());
}

Json mask(const std::optional<std::string>& value) {
  if (!value || value->empty()) return nullptr;
  const size_t n = core::utf8_length(*value);
  if (n <= 8) return "****";
  // Code points, so a non-ASCII value is never cut inside a character.
  std::string head = core::utf8_prefix(*value, 4);
  std::string rest = *value;
  // For "abcdefghij" n is 10, skip is the byte size of "abcdef", and the result is "abcd****ghij".
  size_t skip = core::utf8_prefix(*value, n - 4).size();
  return head + "****" + rest.substr(skip);
}

}  // namespace korvana::webapp::local_env
