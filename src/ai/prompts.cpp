/*
 * Loads prompt texts from Markdown files, fills their placeholders and identifies each text by a
 * hash of its content. A read goes through the library's text cache, then the user directory, then
 * the default directory. The versioned calls also pass the unfilled text to get_version, which has
 * a snapshot written to the tenant's history when that tenant first uses that content. The free
 * functions forward to one process-wide library. Its text cache, version records and snapshot
 * files each have their own mutex, and no method here holds two of these at once.
 */
#include "src/ai/prompts.hpp"

#include <algorithm>
#include <ctime>
#include <fstream>
#include <sstream>
#include <vector>

#include "src/config/config.hpp"
#include "src/context/tenant.hpp"
#include "src/core/clock.hpp"
#include "src/core/digest.hpp"
#include "src/core/log.hpp"
#include "src/core/text.hpp"
#include "src/paths/paths.hpp"

namespace korvana::ai::prompts {
namespace fs = std::filesystem;
namespace {

auto loader_log() { return core::logger("src.ai.prompt_loader"); }
auto versioning_log() { return core::logger("src.ai.prompt_versioning"); }

std::string strip(std::string_view s) {
  const char* ws = " \t\n\r\f\v";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  std::ostringstream ss;
  // For an empty file this insertion sets the fail bit on `ss`, but str() still returns "", so an
  // empty prompt is not an error.
  ss << in.rdbuf();
  return ss.str();
}

void write_whole(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Closing flushes the buffer, so the check below also catches a write that fails only at that
  // point, such as on a full disk.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

// Strings go in without quotes, while booleans and null take their Python spelling. Integers,
// arrays and objects are written as JSON.
std::string value_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_null()) return "None";
  if (v.is_number_float()) return core::format_float(v.get<double>());
  return dump_http(v);
}

// Bytes from 0x80 up count as name characters, so placeholder names may hold non-ASCII UTF-8
// letters. The cast matters because isalnum is undefined for negative char values.
bool is_name_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}

std::string local_wall_clock() {
  std::time_t t = static_cast<std::time_t>(core::epoch_seconds());
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

std::mutex g_library_mu;
std::unique_ptr<PromptLibrary> g_library;

}  // namespace

// Makes a single pass over the template, so braces inside an inserted value are copied as they are
// and never expanded. With n = 3, "{{x}} {n}" becomes "{x} 3".
std::string fill_template(std::string_view tmpl, const Json& values) {
  std::string out;
  out.reserve(tmpl.size());
  for (size_t i = 0; i < tmpl.size(); ++i) {
    char c = tmpl[i];
    if (c == '}') {
      if (i + 1 < tmpl.size() && tmpl[i + 1] == '}') {
        out += '}';
        ++i;
        continue;
      }
      throw PromptFormatError("Single '}' encountered in format string");
    }
    if (c != '{') {
      out += c;
      continue;
    }
    if (i + 1 < tmpl.size() && tmpl[i + 1] == '{') {
      out += '{';
      ++i;
      continue;
    }
    // The first closing brace ends the name, so "{a{b}" yields the name "a{b", which the character
    // check rejects. Format forms such as "{n:2}" and the empty "{}" are rejected there too.
    size_t close = tmpl.find('}', i + 1);
    if (close == std::string_view::npos)
      throw PromptFormatError("Single '{' encountered in format string");
    std::string name(tmpl.substr(i + 1, close - i - 1));
    if (name.empty() || !std::all_of(name.begin(), name.end(), is_name_char))
      throw PromptFormatError("unsupported placeholder {" + name + "}");
    // This check must come before the lookup below: indexing a const JSON object with a missing
    // key is undefined.
    if (!values.is_object() || !values.contains(name))
      throw PromptFormatError("missing value for placeholder {" + name + "}");
    out += value_text(values[name]);
    // Leaves `i` on the closing brace; the loop's increment then steps past it.
    i = close;
  }
  return out;
}

std::string version_for_content(std::string_view text) {
  // Empty text has no version, and get_version relies on that to keep it out of the history.
  if (text.empty()) return "";
  return core::sha1_hex(text).substr(0, 12);
}

// ---- PromptLibrary ----------------------------------------------------------

PromptLibrary::PromptLibrary(fs::path user_dir, fs::path default_dir)
    : user_dir_(std::move(user_dir)), default_dir_(std::move(default_dir)) {
  chosen_dir_ = prepare_user_dir();
}

// Copies in only the default files that the user directory lacks, so edited prompts are kept.
// read_file calls this on every cache miss, which also brings back a default file deleted since.
// On an exception the default directory itself is returned.
fs::path PromptLibrary::prepare_user_dir() const {
  try {
    fs::create_directories(user_dir_);
    if (fs::is_directory(default_dir_)) {
      for (const auto& entry : fs::directory_iterator(default_dir_)) {
        if (!entry.is_regular_file() || entry.path().extension() != ".md") continue;
        fs::path target = user_dir_ / entry.path().filename();
        if (fs::exists(target)) continue;
        // skip_existing covers a file that appears between the check above and this copy, which
        // would otherwise raise an error.
        fs::copy_file(entry.path(), target, fs::copy_options::skip_existing);
      }
    }
    return user_dir_;
  } catch (const std::exception& e) {
    loader_log()->warn("[prompts] 拷贝默认失败: {}（fallback 读 bundled）", e.what());
    return default_dir_;
  }
}

std::string PromptLibrary::read_file(const std::string& filename) {
  {
    // The lock is released before the disk is touched, so two threads missing on the same name may
    // both read the file; the later store wins.
    std::lock_guard lock(loader_mu_);
    if (auto it = texts_.find(filename); it != texts_.end()) return it->second;
  }
  fs::path folder = prepare_user_dir();
  fs::path first = folder / filename;
  fs::path second = default_dir_ / filename;
  fs::path found;
  if (fs::is_regular_file(first))
    found = first;
  else if (fs::is_regular_file(second))
    found = second;
  else
    throw PromptFileNotFound("prompt file 不存在: " + first.string() + " 也不存在 " +
                             second.string());
  // Stripping comes before caching and versioning, so a change in the outer whitespace alone gives
  // the same version.
  std::string text = strip(slurp(found));
  std::lock_guard lock(loader_mu_);
  texts_[filename] = text;
  return text;
}

std::string PromptLibrary::system(std::string_view name) {
  return read_file(std::string(name) + ".system.md");
}

std::string PromptLibrary::user(std::string_view name, const Json& values) {
  return fill_template(read_file(std::string(name) + ".user.md"), values);
}

Versioned PromptLibrary::system_with_version(std::string_view name) {
  std::string filename = std::string(name) + ".system.md";
  std::string text = read_file(filename);
  std::string version = get_version(filename, text);
  // The version has to be computed before this line, since `text` is moved from here.
  return {std::move(text), std::move(version)};
}

Versioned PromptLibrary::user_with_version(std::string_view name, const Json& values) {
  std::string filename = std::string(name) + ".user.md";
  std::string tmpl = read_file(filename);
  // The version is that of the unfilled template, so calls with different values share it.
  std::string version = get_version(filename, tmpl);
  return {fill_template(tmpl, values), std::move(version)};
}

Json PromptLibrary::reload() {
  double now;
  {
    std::lock_guard lock(loader_mu_);
    texts_.clear();
    loaded_at_ = now = core::epoch_seconds();
  }
  // This also forgets which versions were seen, so the next versioned call tries its snapshot
  // again and stops if the file already exists.
  clear_cache();
  loader_log()->info("[prompts] 缓存已清空，下次访问时重读");
  std::vector<std::string> files;
  std::error_code ec;
  // The error_code forms make an unreadable directory end the listing early instead of throwing.
  // The result names the files on disk, not the texts in the cache.
  for (fs::directory_iterator it(chosen_dir_, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".md") files.push_back(it->path().filename().string());
  }
  std::sort(files.begin(), files.end());
  Json out;
  out["ok"] = true;
  out["loaded_at"] = now;
  out["files"] = files;
  out["count"] = files.size();
  return out;
}

double PromptLibrary::loaded_at() const {
  std::lock_guard lock(loader_mu_);
  return loaded_at_;
}

std::string PromptLibrary::get_version(std::string_view filename, std::string_view text) {
  std::string version = version_for_content(text);
  std::string file(filename);
  bool fresh = false;
  {
    std::lock_guard lock(version_mu_);
    // This map is shared by all tenants and keeps the last version asked for per file; only
    // `seen_` is kept by tenant.
    versions_[file] = version;
    // emplace reports true only for a new tenant, file and version triple, so of several threads
    // with the same text just one goes on to the snapshot.
    if (!version.empty()) fresh = seen_.emplace(context::current_tenant(), file, version).second;
  }
  // Runs after version_mu_ is released, so slow disk writes do not hold up other version lookups.
  if (fresh && !text.empty()) snapshot(file, version, text);
  return version;
}

// Failures are logged and not thrown, so a history that cannot be written does not stop the prompt
// from being served.
void PromptLibrary::snapshot(const std::string& filename, const std::string& version,
                             std::string_view text) {
  fs::path dir;
  try {
    dir = history_dir();
  } catch (const std::exception& e) {
    versioning_log()->debug("[prompt_versioning] history dir 解析失败: {}", e.what());
    return;
  }
  // For "greet.system.md" the stem is "greet.system", so system and user prompts of one name get
  // separate snapshot files.
  std::string stem = fs::path(filename).stem().string();  // drops the last suffix
  std::string snap_name = stem + "." + version + ".md";
  // Held over the whole read, append and rewrite of _meta.json; without it two threads could each
  // drop the other's entry.
  std::lock_guard lock(snapshot_mu_);
  try {
    fs::path snap = dir / snap_name;
    // `seen_` lives only in memory, so after a restart this check is what prevents a second
    // metadata entry for the same content.
    if (fs::exists(snap)) return;
    write_whole(snap, text);
    fs::path meta_path = dir / "_meta.json";
    Json meta = Json::array();
    if (fs::exists(meta_path)) {
      meta = parse_json_or(slurp(meta_path), Json::array());
      if (!meta.is_array()) meta = Json::array();
    }
    Json entry;
    entry["filename"] = filename;
    entry["version"] = version;
    entry["snapshot_path"] = snap_name;
    entry["captured_at"] = local_wall_clock();
    // Counted in characters, not bytes, so it can be smaller than the file size.
    entry["size"] = core::utf8_length(text);
    meta.push_back(std::move(entry));
    // The replace handler substitutes invalid UTF-8, where the default one would throw.
    write_whole(meta_path, meta.dump(2, ' ', false, Json::error_handler_t::replace));
    versioning_log()->info("[prompt_versioning] snapshot {} → {}", filename, snap_name);
  } catch (const std::exception& e) {
    versioning_log()->warn("[prompt_versioning] snapshot {} 失败: {}", filename, e.what());
  }
}

void PromptLibrary::clear_cache() {
  std::lock_guard lock(version_mu_);
  versions_.clear();
  seen_.clear();
}

std::map<std::string, std::string> PromptLibrary::all_known_versions() const {
  std::lock_guard lock(version_mu_);
  return versions_;
}

// ---- process-wide -----------------------------------------------------------

PromptLibrary& library() {
  // Held during construction too, so concurrent first callers wait for the default files to be
  // copied and then share one library.
  std::lock_guard lock(g_library_mu);
  if (!g_library) {
    g_library = std::make_unique<PromptLibrary>(
        config::user_data_root() / "config" / "prompts",
        config::root() / "webapp" / "static" / "config" / "prompts");
  }
  return *g_library;
}

// Destroys the library, so references obtained earlier from library() must no longer be in use.
void reset_library_for_tests() {
  std::lock_guard lock(g_library_mu);
  g_library.reset();
}

std::string system(std::string_view name) { return library().system(name); }
std::string user(std::string_view name, const Json& values) { return library().user(name, values); }
Versioned system_with_version(std::string_view name) { return library().system_with_version(name); }
Versioned user_with_version(std::string_view name, const Json& values) {
  return library().user_with_version(name, values);
}
Json reload_prompts() { return library().reload(); }
double get_loaded_at() { return library().loaded_at(); }
std::string get_dir() { return library().dir().string(); }
std::string get_version(std::string_view filename, std::string_view text) {
  return library().get_version(filename, text);
}
void clear_cache() { library().clear_cache(); }
std::map<std::string, std::string> all_known_versions() { return library().all_known_versions(); }

fs::path history_dir() {
  fs::path dir = paths::tenant_data_dir() / "prompts_history";
  fs::create_directories(dir);
  return dir;
}

Json list_history() {
  try {
    // Builds the path without history_dir(), so that listing does not create the prompts_history
    // directory.
    fs::path meta_path = paths::tenant_data_dir() / "prompts_history" / "_meta.json";
    if (!fs::exists(meta_path)) return Json::array();
    Json meta = parse_json_or(slurp(meta_path), Json::array());
    return meta.is_array() ? meta : Json::array();
  } catch (const std::exception&) {
    return Json::array();
  }
}

}  // namespace korvana::ai::prompts
