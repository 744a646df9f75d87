// Tenant secrets: AES-256-GCM sealing under the application master key and a
// per-tenant store of named secrets (`tenant_secrets`).
//
// The master key is Base64 of 32 bytes, read from the file named by
// APP_MASTER_KEY_FILE, else from APP_MASTER_KEY; it is cached after the
// first successful load. Each value gets a fresh 12-byte nonce; the
// ciphertext carries the 16-byte tag at its end; no associated data.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "src/storage/table.hpp"

namespace korvana::storage {

using Bytes = std::vector<uint8_t>;

const Table& tenant_secrets_table();

// A master key that cannot be loaded; what() is the user-facing text.
class MasterKeyError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// True when the master key loads; never throws.
bool is_master_key_configured();

struct Sealed {
  Bytes ciphertext;  // encrypted bytes followed by the tag
  Bytes nonce;       // 12 bytes
};

// Throws MasterKeyError without a usable key.
Sealed encrypt(std::string_view plaintext);
// Nothing when either input is empty or on any failure (no key, another
// key, altered data, bytes that are not UTF-8); failures log one warning
// naming only the error kind.
std::optional<std::string> decrypt(const Bytes& ciphertext, const Bytes& nonce);

// Seals first (a key error throws before the database is touched), then
// inserts or replaces; `user_id` replaces the stored writer when given.
void write_secret(const std::string& secret_name, std::string_view plaintext,
                  const std::string& tenant_id, std::optional<int64_t> user_id = std::nullopt);
// Nothing when there is no row or it does not decrypt.
std::optional<std::string> read_secret(const std::string& secret_name,
                                       const std::string& tenant_id);
bool delete_secret(const std::string& secret_name, const std::string& tenant_id);
std::vector<std::string> list_secret_names(const std::string& tenant_id);

// Test seams: forget the cached key; replace the nonce source.
void reset_master_key_for_tests();
void set_nonce_source_for_tests(std::function<Bytes(size_t)> source);

}  // namespace korvana::storage
