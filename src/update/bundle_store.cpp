/*
 * Writes a signed bundle for one platform and looks up stored ones for handing out. build_bundle
 * packs the tree, signs the bytes and stores three files; find_bundle reads such files from
 * bundle_dir(), taking version and build time from the description but size and digest from the
 * archive itself. Both refuse a word that fails is_platform_word before it becomes part of a path.
 * The digest cache is the only state shared between calls, and a mutex guards it.
 */
#include "src/update/bundle_store.hpp"

#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "src/config/config.hpp"
#include "src/core/clock.hpp"
#include "src/core/digest.hpp"
#include "src/core/env.hpp"
#include "src/core/text.hpp"
#include "src/core/whole_file.hpp"
#include "src/update/bundle_archive.hpp"
#include "src/update/bundle_signature.hpp"

namespace korvana::update {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> bundle_store_read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Digest per archive path, valid while its size and time stamp stay.
std::string bundle_store_cached_sha256(const fs::path& p) {
  static std::mutex mu;
  static std::map<fs::path, std::tuple<uintmax_t, fs::file_time_type, std::string>> cache;
  const auto size = fs::file_size(p);
  const auto stamp = fs::last_write_time(p);
  {
    std::lock_guard lock(mu);
    auto it = cache.find(p);
    // A change in size or time stamp leads to a new hash, which replaces the entry.
    if (it != cache.end() && std::get<0>(it->second) == size && std::get<1>(it->second) == stamp)
      return std::get<2>(it->second);
  }
  // Hashing runs outside the lock so that a large archive does not hold up other lookups; two
  // threads may then hash the same file, and the later one just stores its entry again.
  std::string digest = core::sha256_file_hex(p);
  std::lock_guard lock(mu);
  cache[p] = {size, stamp, digest};
  return digest;
}

}  // namespace

fs::path bundle_dir() {
  std::string dir(core::trim(env::get_or("CLIENT_BUNDLE_DIR")));
  return dir.empty() ? config::user_data_root() / "client-bundles" : fs::path(dir);
}

bool is_platform_word(std::string_view os) {
  if (os.empty() || os.size() > 32) return false;
  // As only a-z and 0-9 pass, `linux` is accepted while `Linux`, `..` and `a/b` are not, which
  // keeps the word a single folder name.
  for (char ch : os)
    if (!((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9'))) return false;
  return true;
}

Json StoredBundle::info(const std::string& os) const {
  return Json{{"version", version},   {"size", size},           {"sha256", sha256},
              {"built_at", built_at}, {"signature", signature}, {"os", os}};
}

std::optional<StoredBundle> find_bundle(const std::string& os) {
  if (!is_platform_word(os)) return std::nullopt;
  const fs::path folder = bundle_dir() / os;
  StoredBundle b;
  b.archive = folder / "bundle.tar.gz";
  std::error_code ec;
  if (!fs::is_regular_file(b.archive, ec)) return std::nullopt;
  auto sig = bundle_store_read(folder / "bundle.tar.gz.sig");
  auto desc = bundle_store_read(folder / "bundle.json");
  if (!sig || !desc) return std::nullopt;
  // Malformed text parses to null, which the object check then turns into no bundle.
  Json d = parse_json_or(*desc, nullptr);
  if (!d.is_object()) return std::nullopt;
  b.signature = std::string(core::trim(*sig));
  b.version = json_str(d, "version");
  b.built_at = json_num(d, "built_at");
  b.size = static_cast<int64_t>(fs::file_size(b.archive));
  b.sha256 = bundle_store_cached_sha256(b.archive);
  return b;
}

Json build_bundle(const fs::path& tree, const std::string& private_key_pem, const fs::path& out_dir,
                  const std::string& os, std::string version) {
  if (!is_platform_word(os)) throw std::invalid_argument("not a platform word: " + os);
  std::error_code ec;
  // Checked before packing, so a wrong folder leaves no files behind.
  if (!fs::is_regular_file(tree / kExecutableName, ec) || !fs::is_directory(tree / "webapp", ec))
    throw std::invalid_argument("not an installed program tree: " + tree.string());
  const std::string bytes = pack_tree(tree, kExecutableName);
  const std::string signature = sign_bundle(bytes, private_key_pem);
  const core::Timestamp now = core::now_utc();
  if (version.empty()) {
    std::time_t secs = std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count();
    std::tm tm{};
    localtime_r(&secs, &tm);
    char buf[32];
    // The text takes 16 characters for a four-digit year, so it fits `buf`; a build at 9:05 ends
    // in `-09:05`.
    std::strftime(buf, sizeof buf, "%Y.%m.%d-%H:%M", &tm);
    version = buf;
  }
  const fs::path folder = out_dir / os;
  // The description comes last: for a platform without a bundle so far, find_bundle reports
  // nothing until all three files are there.
  core::write_file_whole(folder / "bundle.tar.gz", bytes);
  core::write_file_whole(folder / "bundle.tar.gz.sig", signature);
  Json desc = {{"version", version}, {"built_at", core::epoch_seconds()}};
  core::write_file_whole(folder / "bundle.json", desc.dump(2));
  StoredBundle b;
  b.size = static_cast<int64_t>(bytes.size());
  b.sha256 = core::sha256_file_hex(folder / "bundle.tar.gz");
  b.signature = signature;
  b.version = version;
  b.built_at = desc["built_at"];
  return b.info(os);
}

}  // namespace korvana::update
