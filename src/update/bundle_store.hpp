// Prebuilt client bundles as the server keeps them and the build command
// writes them: one folder per client platform under the bundle folder
// (CLIENT_BUNDLE_DIR, default "client-bundles" in the user data root):
//   <dir>/<os>/bundle.tar.gz       the archive (see bundle_archive.hpp)
//   <dir>/<os>/bundle.tar.gz.sig   its Ed25519 signature, Base64
//   <dir>/<os>/bundle.json         {"version", "built_at"}
// The server never holds the signing key; it passes the signature on.
//
//   if (auto b = update::find_bundle("linux")) reply(b->info());
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "src/core/json.hpp"

namespace korvana::update {

inline constexpr const char* kExecutableName = "ai-korvana";
// Beside the program: the reader of outside documents it runs, and the mail
// module it loads.
inline constexpr const char* kReaderExecutableName = "ai-korvana-reader";
inline constexpr const char* kMailModuleFileName = "ai-korvana-mail.so";

std::filesystem::path bundle_dir();

// An operating-system word a client may ask for: 1 to 32 lowercase ASCII
// letters and digits.
bool is_platform_word(std::string_view os);

struct StoredBundle {
  std::filesystem::path archive;
  int64_t size = 0;
  std::string sha256;  // lower-case hex of the archive
  std::string signature;
  std::string version;
  double built_at = 0;
  // {version, size, sha256, built_at, signature, os}
  Json info(const std::string& os) const;
};

// The bundle for `os`, or nothing when the word is not a platform word or
// no complete bundle (archive, signature, description) is there. The
// digest is computed once per archive file state.
std::optional<StoredBundle> find_bundle(const std::string& os);

// Packs `tree` (see bundle_archive.hpp), signs it with the private key in
// `private_key_pem` and writes the three files for `os` under `out_dir`,
// each written whole. `version` empty: the local time as "%Y.%m.%d-%H:%M".
// Returns the bundle's info. Throws on any failure.
Json build_bundle(const std::filesystem::path& tree, const std::string& private_key_pem,
                  const std::filesystem::path& out_dir, const std::string& os,
                  std::string version = "");

}  // namespace korvana::update
