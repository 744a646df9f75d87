// Digests and MACs over libcrypto (opened on first use, see
// libcrypto_lazy.cpp). Every function throws std::runtime_error when the
// library cannot compute the answer; none answers an empty text instead.
//
// - `md5_hex`, `sha1_hex`, `sha256_hex`: lower-case hexadecimal digests,
//   for fingerprints, content versions and stored token hashes.
// - `sha256`: the 32 raw bytes, for comparisons and pins that encode the
//   digest themselves.
// - `sha256_file_hex`: the hexadecimal SHA-256 of a file's bytes, read in
//   blocks; throws "cannot read <path>" when the file does not open.
// - `hmac_sha1`, `hmac_sha256`: the raw MAC of `data` under `key` (any
//   length); callers encode it as their peer expects (Base64 for vendor
//   signatures, URL-safe Base64 for JWT).
//
//   core::sha256_hex("abc");  // "ba7816bf...f20015ad"
//   core::base64_encode(core::hmac_sha1(secret + "&", to_sign));
#pragma once
#include <filesystem>
#include <string>
#include <string_view>

namespace korvana::core {

std::string md5_hex(std::string_view bytes);
std::string sha1_hex(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);
std::string sha256(std::string_view bytes);
std::string sha256_file_hex(const std::filesystem::path& file);

std::string hmac_sha1(std::string_view key, std::string_view data);
std::string hmac_sha256(std::string_view key, std::string_view data);

}  // namespace korvana::core
