#include "src/core/digest.hpp"

// The hashes' own functions, not the EVP interface: EVP looks each
// algorithm up through OpenSSL's provider tables, whose first use loads and
// keeps about 2 MB of the library and its state; the plain functions touch
// only the hash's own code. They are marked deprecated in OpenSSL 3 in
// favour of EVP, and stay in its 3.x series.
#include <openssl/md5.h>
#include <openssl/sha.h>

#include <fstream>
#include <stdexcept>
#include <vector>

#include "src/core/text.hpp"

namespace korvana::core {

namespace {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

// One hash: its context, its three calls and the length of its digest.
template <typename Ctx, int (*Init)(Ctx*), int (*Update)(Ctx*, const void*, size_t),
          int (*Final)(unsigned char*, Ctx*), size_t Length>
struct Hash {
  static constexpr size_t kLength = Length;
  Ctx ctx;
  const char* label;
  explicit Hash(const char* l) : label(l) {
    if (Init(&ctx) != 1) throw std::runtime_error(std::string(label) + " unavailable");
  }
  void add(std::string_view bytes) {
    if (Update(&ctx, bytes.data(), bytes.size()) != 1)
      throw std::runtime_error(std::string(label) + " failed");
  }
  std::string finish() {
    unsigned char out[Length];
    if (Final(out, &ctx) != 1) throw std::runtime_error(std::string(label) + " failed");
    return std::string(reinterpret_cast<const char*>(out), Length);
  }
};
struct Md5 : Hash<MD5_CTX, MD5_Init, MD5_Update, MD5_Final, MD5_DIGEST_LENGTH> {
  Md5() : Hash("MD5") {}
};
struct Sha1 : Hash<SHA_CTX, SHA1_Init, SHA1_Update, SHA1_Final, SHA_DIGEST_LENGTH> {
  Sha1() : Hash("SHA-1") {}
};
struct Sha256 : Hash<SHA256_CTX, SHA256_Init, SHA256_Update, SHA256_Final, SHA256_DIGEST_LENGTH> {
  Sha256() : Hash("SHA-256") {}
};

#pragma GCC diagnostic pop

template <typename H>
std::string digest_raw(std::string_view bytes) {
  H h;
  h.add(bytes);
  return h.finish();
}

// HMAC (RFC 2104) over the hash's own functions.
template <typename H>
std::string hmac_raw(std::string_view key, std::string_view data) {
  constexpr size_t kBlock = 64;  // the block of MD5, SHA-1 and SHA-256 alike
  std::string k = key.size() > kBlock ? digest_raw<H>(key) : std::string(key);
  k.resize(kBlock, '\0');
  std::string inner_pad(kBlock, '\0'), outer_pad(kBlock, '\0');
  for (size_t i = 0; i < kBlock; ++i) {
    inner_pad[i] = static_cast<char>(k[i] ^ 0x36);
    outer_pad[i] = static_cast<char>(k[i] ^ 0x5c);
  }
  H inner;
  inner.add(inner_pad);
  inner.add(data);
  H outer;
  outer.add(outer_pad);
  outer.add(inner.finish());
  return outer.finish();
}

}  // namespace

std::string md5_hex(std::string_view bytes) { return to_hex(digest_raw<Md5>(bytes)); }
std::string sha1_hex(std::string_view bytes) { return to_hex(digest_raw<Sha1>(bytes)); }
std::string sha256_hex(std::string_view bytes) { return to_hex(digest_raw<Sha256>(bytes)); }
std::string sha256(std::string_view bytes) { return digest_raw<Sha256>(bytes); }

std::string sha256_file_hex(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + file.string());
  Sha256 h;
  std::vector<char> buf(65536);
  while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0)
    h.add(std::string_view(buf.data(), static_cast<size_t>(in.gcount())));
  if (in.bad()) throw std::runtime_error("cannot read " + file.string());
  return to_hex(h.finish());
}

std::string hmac_sha1(std::string_view key, std::string_view data) {
  return hmac_raw<Sha1>(key, data);
}

std::string hmac_sha256(std::string_view key, std::string_view data) {
  return hmac_raw<Sha256>(key, data);
}

}  // namespace korvana::core
