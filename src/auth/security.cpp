#include "src/auth/security.hpp"

#include <crypt.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>

#include "src/config/config.hpp"
#include "src/core/clock.hpp"
#include "src/core/digest.hpp"
#include "src/core/env.hpp"
#include "src/core/log.hpp"
#include "src/core/random.hpp"
#include "src/core/text.hpp"

namespace korvana::auth {
namespace {

auto& security_log() {
  static auto l = core::logger("src.auth.security");
  return l;
}

constexpr const char* kKeyFileName = ".jwt_signing_key";

struct KeyState {
  std::mutex mu;
  std::string key;  // empty until resolved
  std::optional<int64_t> ttl;
  // Changes whenever `key` does (under `mu`), so a copy made from a key
  // knows whether it still stands.
  std::atomic<uint64_t> generation{1};
};

KeyState& key_state() {
  static KeyState s;
  return s;
}

// Reads the installation's signing key, creating it (mode 0600) when the
// file is missing. False when the file can be neither read nor made.
// The trimmed content of a key file; empty when missing or unreadable.
std::string read_key_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string_view t = core::trim(raw);
  return std::string(t.data(), t.size());
}

bool installation_key(std::string& out) {
  std::filesystem::path file = config::user_data_root() / kKeyFileName;
  for (int attempt = 0; attempt < 2; ++attempt) {
    out = read_key_file(file);
    if (out.size() >= 32) return true;
    std::string fresh = base64url_encode(random_bytes(32));
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    // The key is written to a fresh file of mode 0600 and then linked into
    // place, so it is never readable by others and never half-written.
    std::filesystem::path tmp = file;
    tmp += ".tmp" + std::to_string(::getpid());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    ::fchmod(fd, 0600);
    bool ok = ::write(fd, fresh.data(), fresh.size()) == static_cast<ssize_t>(fresh.size());
    ok = (::fsync(fd) == 0) && ok;
    ::close(fd);
    if (!ok) {
      std::filesystem::remove(tmp, ec);
      return false;
    }
    // link() never replaces: when another process made the key meanwhile,
    // the next round reads the winner's key. A short (damaged) file is
    // replaced.
    if (::link(tmp.c_str(), file.c_str()) == 0) {
      std::filesystem::remove(tmp, ec);
      out = fresh;
      return true;
    }
    if (std::filesystem::exists(file, ec) && read_key_file(file).size() < 32) {
      std::filesystem::rename(tmp, file, ec);
      if (!ec) {
        out = fresh;
        return true;
      }
    }
    std::filesystem::remove(tmp, ec);
  }
  return false;
}

// The signing key, resolved at its first use; `s.mu` held.
const std::string& signing_key_locked(KeyState& s) {
  if (!s.key.empty()) return s.key;
  std::string secret{core::trim(env::get_or("JWT_SECRET"))};
  if (!secret.empty()) {
    s.key = secret;
    s.generation.fetch_add(1, std::memory_order_release);
    return s.key;
  }
  std::string mode = core::lower(core::trim(env::get_or("DEPLOY_MODE", "local")));
  if (mode == "remote") {
    throw std::runtime_error(
        "DEPLOY_MODE=remote 时必须设置 JWT_SECRET 环境变量（长随机串）。"
        "可用 `openssl rand -base64 48 | tr '+/' '-_' | tr -d '='` 生成 48 字节的 URL "
        "安全随机串。");
  }
  if (!installation_key(s.key)) {
    security_log()->warn(
        "[auth] 无法读写本机签名密钥文件，使用随机 secret（重启后所有 token 失效）");
    s.key = base64url_encode(random_bytes(32));
  }
  s.generation.fetch_add(1, std::memory_order_release);
  return s.key;
}

std::string signing_key() {
  KeyState& s = key_state();
  std::lock_guard lock(s.mu);
  return signing_key_locked(s);
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

// HMAC-SHA-256 (RFC 2104) under the signing key with the key's two pads
// hashed once: each signature then costs the hashing of its own bytes.
// One per thread, made again when the key changes; every signed-in request
// checks a signature, without a lock or an allocation for the key.
struct SigningMac {
  uint64_t generation = 0;  // the key's; 0: none yet
  SHA256_CTX inner{}, outer{};

  void key(std::string_view key) {
    constexpr size_t kBlock = SHA256_CBLOCK;
    unsigned char k[kBlock] = {};
    if (key.size() > kBlock) {
      SHA256_CTX c;
      SHA256_Init(&c);
      SHA256_Update(&c, key.data(), key.size());
      SHA256_Final(k, &c);
    } else {
      std::memcpy(k, key.data(), key.size());
    }
    unsigned char pad[kBlock];
    for (size_t i = 0; i < kBlock; ++i) pad[i] = static_cast<unsigned char>(k[i] ^ 0x36);
    SHA256_Init(&inner);
    SHA256_Update(&inner, pad, kBlock);
    for (size_t i = 0; i < kBlock; ++i) pad[i] = static_cast<unsigned char>(k[i] ^ 0x5c);
    SHA256_Init(&outer);
    SHA256_Update(&outer, pad, kBlock);
    explicit_bzero(k, kBlock);
    explicit_bzero(pad, kBlock);
  }

  std::string sign(std::string_view data) const {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256_CTX c = inner;
    SHA256_Update(&c, data.data(), data.size());
    SHA256_Final(digest, &c);
    c = outer;
    SHA256_Update(&c, digest, sizeof digest);
    SHA256_Final(digest, &c);
    return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
  }
};

#pragma GCC diagnostic pop

// This thread's MAC under the current signing key (key failures reach the
// caller).
const SigningMac& signing_mac() {
  thread_local SigningMac mac;
  KeyState& s = key_state();
  if (mac.generation != 0 && mac.generation == s.generation.load(std::memory_order_acquire))
    return mac;
  std::lock_guard lock(s.mu);
  mac.key(signing_key_locked(s));
  mac.generation = s.generation.load(std::memory_order_relaxed);
  return mac;
}

bool is_bcrypt_text(std::string_view h) {
  return h.size() == 60 &&
         (h.starts_with("$2a$") || h.starts_with("$2b$") || h.starts_with("$2y$"));
}

// The bytes bcrypt sees for a password.
std::string bcrypt_input(std::string_view password) {
  if (password.size() <= BCRYPT_MAX) return std::string(password);
  return core::sha256_hex(password);
}

}  // namespace

void require_signing_key() { signing_key(); }

int64_t access_token_ttl_seconds() {
  KeyState& s = key_state();
  std::lock_guard lock(s.mu);
  if (!s.ttl) s.ttl = env::get_int("AUTH_TOKEN_TTL_SECONDS", 604800);
  return *s.ttl;
}

std::string hash_password(std::string_view password) {
  if (password.find('\0') != std::string_view::npos)
    throw std::invalid_argument("password may not contain NUL bytes");
  std::string input = bcrypt_input(password);
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (!crypt_gensalt_rn("$2b$", 12, nullptr, 0, setting, sizeof setting))
    throw std::runtime_error("bcrypt salt generation failed");
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  const char* out = crypt_rn(input.c_str(), setting, data.get(), sizeof(crypt_data));
  if (!out || out[0] == '*') throw std::runtime_error("bcrypt hashing failed");
  return out;
}

bool verify_password(std::string_view password, std::string_view stored_hash) noexcept {
  try {
    if (!is_bcrypt_text(stored_hash)) return false;
    if (password.find('\0') != std::string_view::npos) return false;
    std::string input = bcrypt_input(password);
    std::string setting(stored_hash);
    auto data = std::make_unique<crypt_data>();
    std::memset(data.get(), 0, sizeof(crypt_data));
    const char* out = crypt_rn(input.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
    if (!out || out[0] == '*') return false;
    std::string_view got(out);
    return got.size() == stored_hash.size() &&
           CRYPTO_memcmp(got.data(), stored_hash.data(), got.size()) == 0;
  } catch (...) {
    return false;
  }
}

std::string issue_access_token(int64_t user_id, const std::string& company_id,
                               const std::string& role, const std::string& email) {
  const std::string key = signing_key();
  int64_t iat = static_cast<int64_t>(core::epoch_seconds());
  Json header = {{"alg", JWT_ALGORITHM}, {"typ", "JWT"}};
  Json claims = {{"sub", std::to_string(user_id)},
                 {"cid", company_id},
                 {"role", role},
                 {"email", email},
                 {"iat", iat},
                 {"exp", iat + access_token_ttl_seconds()}};
  std::string signing_input =
      base64url_encode(dump_http(header)) + "." + base64url_encode(dump_http(claims));
  return signing_input + "." + base64url_encode(core::hmac_sha256(key, signing_input));
}

std::optional<Json> decode_access_token(std::string_view token) {
  const SigningMac& mac = signing_mac();  // key failures reach the caller
  size_t d1 = token.find('.');
  if (d1 == std::string_view::npos) return std::nullopt;
  size_t d2 = token.find('.', d1 + 1);
  if (d2 == std::string_view::npos || token.find('.', d2 + 1) != std::string_view::npos)
    return std::nullopt;
  // The header this program issues passes as it is; any other is read.
  static const std::string issued_header =
      base64url_encode(dump_http(Json{{"alg", JWT_ALGORITHM}, {"typ", "JWT"}}));
  if (token.substr(0, d1) != issued_header) {
    auto header_bytes = base64url_decode(token.substr(0, d1));
    if (!header_bytes) return std::nullopt;
    Json header = parse_json_or(*header_bytes, nullptr);
    if (!header.is_object() || !header.contains("alg") || header["alg"] != JWT_ALGORITHM)
      return std::nullopt;
  }
  auto payload_bytes = base64url_decode(token.substr(d1 + 1, d2 - d1 - 1));
  if (!payload_bytes) return std::nullopt;
  // The signature counts only in its one canonical text (unpadded
  // base64url, unused bits zero): another spelling of the same bytes is not
  // the token that was issued.
  const std::string expected = base64url_encode(mac.sign(token.substr(0, d2)));
  const std::string_view signature = token.substr(d2 + 1);
  if (signature.size() != expected.size() ||
      CRYPTO_memcmp(signature.data(), expected.data(), expected.size()) != 0)
    return std::nullopt;
  Json claims = parse_json_or(*payload_bytes, nullptr);
  if (!claims.is_object()) return std::nullopt;
  auto exp = claims.find("exp");
  if (exp == claims.end() || !exp->is_number()) return std::nullopt;
  if (exp->get<double>() <= core::epoch_seconds()) return std::nullopt;
  return claims;
}

AgentToken generate_agent_token() {
  AgentToken t;
  t.plain = std::string(AGENT_TOKEN_PREFIX) + base64url_encode(random_bytes(32));
  t.token_hash = hash_agent_token(t.plain);
  t.display_prefix = t.plain.substr(0, 12);
  return t;
}

std::string hash_agent_token(std::string_view plain) { return core::sha256_hex(plain); }

bool is_agent_token(std::string_view credential) {
  return credential.starts_with(AGENT_TOKEN_PREFIX);
}

std::string random_bytes(size_t n) {
  std::string out(n, '\0');
  if (!core::secure_random(out.data(), n))
    throw std::runtime_error("secure random source failed");
  return out;
}

bool constant_time_equals(std::string_view a, std::string_view b) {
  const std::string da = core::sha256(a);
  const std::string db = core::sha256(b);
  return CRYPTO_memcmp(da.data(), db.data(), da.size()) == 0;
}

void reset_credentials_for_tests() {
  KeyState& s = key_state();
  std::lock_guard lock(s.mu);
  s.key.clear();
  s.ttl.reset();
  s.generation.fetch_add(1, std::memory_order_release);
}

}  // namespace korvana::auth
