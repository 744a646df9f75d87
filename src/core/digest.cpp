#include "src/core/digest.hpp"

#include <openssl/evp.h>

#include <fstream>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

#include "src/core/text.hpp"

namespace korvana::core {

namespace {

// One algorithm object per digest, fetched on first use and kept for the
// process: the one-shot calls look the algorithm up again on every call,
// which costs more than hashing a token.
const EVP_MD* fetched_md5() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "MD5", nullptr);
  return md;
}
const EVP_MD* fetched_sha1() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  return md;
}
const EVP_MD* fetched_sha256() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

struct DigestKind {
  const EVP_MD* (*fetch)();
  const char* label;  // for the error text
};
constexpr DigestKind kMd5{fetched_md5, "MD5"};
constexpr DigestKind kSha1{fetched_sha1, "SHA-1"};
constexpr DigestKind kSha256{fetched_sha256, "SHA-256"};

const EVP_MD* digest_algorithm(const DigestKind& kind) {
  const EVP_MD* md = kind.fetch();
  if (!md) throw std::runtime_error(std::string(kind.label) + " unavailable");
  return md;
}

std::string digest_raw(const DigestKind& kind, std::string_view bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), out, &len, digest_algorithm(kind), nullptr) != 1)
    throw std::runtime_error(std::string(kind.label) + " failed");
  return std::string(reinterpret_cast<const char*>(out), len);
}

// HMAC (RFC 2104) over the kept algorithm object. The one-shot HMAC() of
// OpenSSL 3 looks the MAC and digest up by name on every call, which cost
// more than the hashing of a short token.
std::string hmac_raw(const DigestKind& kind, std::string_view key, std::string_view data) {
  constexpr size_t kBlock = 64;  // the block of MD5, SHA-1 and SHA-256 alike
  const EVP_MD* md = digest_algorithm(kind);
  std::string k = key.size() > kBlock ? digest_raw(kind, key) : std::string(key);
  k.resize(kBlock, '\0');
  std::string inner_pad(kBlock, '\0'), outer_pad(kBlock, '\0');
  for (size_t i = 0; i < kBlock; ++i) {
    inner_pad[i] = static_cast<char>(k[i] ^ 0x36);
    outer_pad[i] = static_cast<char>(k[i] ^ 0x5c);
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  auto hash = [&](std::string_view pad, std::string_view message) {
    if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), pad.data(), pad.size()) != 1 ||
        EVP_DigestUpdate(ctx.get(), message.data(), message.size()) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), out, &len) != 1)
      throw std::runtime_error(std::string("HMAC-") + kind.label + " failed");
  };
  hash(inner_pad, data);
  hash(outer_pad, std::string_view(reinterpret_cast<const char*>(out), len));
  return std::string(reinterpret_cast<const char*>(out), len);
}

}  // namespace

std::string md5_hex(std::string_view bytes) { return to_hex(digest_raw(kMd5, bytes)); }
std::string sha1_hex(std::string_view bytes) { return to_hex(digest_raw(kSha1, bytes)); }
std::string sha256_hex(std::string_view bytes) { return to_hex(digest_raw(kSha256, bytes)); }
std::string sha256(std::string_view bytes) { return digest_raw(kSha256, bytes); }

std::string sha256_file_hex(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + file.string());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), digest_algorithm(kSha256), nullptr) != 1)
    throw std::runtime_error("SHA-256 unavailable");
  std::vector<char> buf(65536);
  while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
    if (EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(in.gcount())) != 1)
      throw std::runtime_error("SHA-256 failed");
  }
  if (in.bad()) throw std::runtime_error("cannot read " + file.string());
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), out, &len) != 1) throw std::runtime_error("SHA-256 failed");
  return to_hex(std::string_view(reinterpret_cast<const char*>(out), len));
}

std::string hmac_sha1(std::string_view key, std::string_view data) {
  return hmac_raw(kSha1, key, data);
}

std::string hmac_sha256(std::string_view key, std::string_view data) {
  return hmac_raw(kSha256, key, data);
}

}  // namespace korvana::core
