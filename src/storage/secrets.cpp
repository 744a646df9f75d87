/*
 * Seals text with AES-256-GCM and keeps the sealed bytes in a table with one row per tenant and
 * secret name. write_secret passes the text through encrypt, which takes the key from
 * load_master_key and a nonce from fresh_nonce, and stores ciphertext and nonce together because
 * decrypt needs both. read_secret goes the other way and reports a failed decryption as no value.
 * The cached key and the replaceable nonce source are process-wide and share one mutex. Rows
 * sealed under one master key do not open under another, so a changed key leaves the stored
 * secrets unreadable until they are written again.
 */
#include "src/storage/secrets.hpp"

#include <openssl/evp.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include "src/core/base64.hpp"
#include "src/core/env.hpp"
#include "src/core/log.hpp"
#include "src/core/random.hpp"
#include "src/core/text.hpp"

namespace korvana::storage {

namespace {

constexpr size_t kKeyBytes = 32;
constexpr size_t kNonceBytes = 12;
constexpr size_t kTagBytes = 16;

std::mutex g_key_mu;
// Empty until a load succeeds; guarded by g_key_mu, as is g_nonce_source.
std::optional<Bytes> g_key;
std::function<Bytes(size_t)> g_nonce_source;

// Standard Base64 with padding; characters outside the alphabet are
// skipped. Throws std::invalid_argument with the reason on bad padding.
Bytes base64_decode(std::string_view text) {
  const std::string bytes = core::base64_decode_checked(text);
  return Bytes(bytes.begin(), bytes.end());
}

std::string trimmed(std::string_view s) { return std::string(core::trim(s)); }

// The lock is not held while the environment and the file are read, so two threads may both load
// the key on first use; the later one stores its own result over the other's. A failed load is not
// remembered, so the next call tries again.
Bytes load_master_key() {
  {
    std::lock_guard lock(g_key_mu);
    if (g_key) return *g_key;
  }
  std::string text;
  std::string file = trimmed(env::get_or("APP_MASTER_KEY_FILE"));
  if (!file.empty()) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream buf;
    // Inserting a stream buffer that yields no characters sets failbit, so a zero-length file ends
    // here as a read error, while a file holding only blanks goes on to the variable below.
    if (!in || !(buf << in.rdbuf())) {
      std::string reason = in ? "read error" : "No such file or unreadable";
      throw MasterKeyError("无法读取 APP_MASTER_KEY_FILE=" + file + ": " + reason);
    }
    text = trimmed(buf.str());
  }
  if (text.empty()) text = trimmed(env::get_or("APP_MASTER_KEY"));
  if (text.empty()) {
    throw MasterKeyError(
        "APP_MASTER_KEY (或 APP_MASTER_KEY_FILE) 未配置。生成命令: openssl rand -base64 32");
  }
  Bytes key;
  try {
    key = base64_decode(text);
  } catch (const std::invalid_argument& e) {
    throw MasterKeyError(std::string("APP_MASTER_KEY 不是合法 base64: ") + e.what());
  }
  // AES-256 reads exactly 32 bytes through a bare pointer in encrypt and decrypt, so this check is
  // what keeps a shorter key from being read past its end.
  if (key.size() != kKeyBytes) {
    throw MasterKeyError("APP_MASTER_KEY 解码后必须是 32 字节（AES-256）, 实际 " +
                         std::to_string(key.size()));
  }
  std::lock_guard lock(g_key_mu);
  g_key = key;
  return key;
}

Bytes fresh_nonce() {
  std::function<Bytes(size_t)> source;
  {
    std::lock_guard lock(g_key_mu);
    // Copied under the lock and called after it is released, so a slow source does not block
    // load_master_key.
    source = g_nonce_source;
  }
  if (source) return source(kNonceBytes);
  Bytes nonce(kNonceBytes);
  if (!core::secure_random(nonce.data(), nonce.size())) {
    throw std::runtime_error("random source failed");
  }
  return nonce;
}

bool valid_utf8(const std::string& s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t len = 0;
    if (c < 0x80) {
      len = 1;
    } else if (c >= 0xc2 && c <= 0xdf) {
      len = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
      len = 3;
    } else if (c >= 0xf0 && c <= 0xf4) {
      len = 4;
    } else {
      return false;
    }
    // A sequence cut off at the end is refused before its bytes are read: for "e4 b8", len is 3
    // but n is 2.
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

// Frees the context on each way out, throws included. It must not be copied, since both copies
// would free the same context; users check ctx for null before the first call.
struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

// Carries a short kind such as "InvalidTag" to the log line in decrypt, so that no detail of the
// key or the data gets into the message.
class DecryptFailure : public std::runtime_error {
 public:
  explicit DecryptFailure(const char* kind) : std::runtime_error(kind) {}
};

// A value of another kind, NULL included, becomes empty bytes, which decrypt answers with no
// value.
Bytes binary_of(const Json& v) {
  if (v.is_binary()) return Bytes(v.get_binary().begin(), v.get_binary().end());
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    return Bytes(s.begin(), s.end());
  }
  return {};
}

}  // namespace

// clang-format off
const Table& tenant_secrets_table() {
  static const Table& t = registry().add(
      Table("tenant_secrets")
          .col("tenant_id", Varchar(32)).pk()
          .col("secret_name", Varchar(64)).pk()
          .col("ciphertext", Blob).not_null()
          .col("nonce", Blob).not_null()
          .col("created_at", DateTime).default_now()
          .col("updated_at", DateTime).on_update_now()
          .col("created_by_user_id", Int));
  return t;
}
// clang-format on

bool is_master_key_configured() {
  try {
    load_master_key();
    return true;
  } catch (...) {
    return false;
  }
}

Sealed encrypt(std::string_view plaintext) {
  Bytes key = load_master_key();
  Sealed out;
  out.nonce = fresh_nonce();
  CipherCtx c;
  // The order matters: the cipher is chosen first, then the nonce length is set, and only then are
  // key and nonce given, because the length decides how many nonce bytes are read.
  if (!c.ctx || EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceBytes), nullptr) !=
          1 ||
      EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, key.data(), out.nonce.data()) != 1) {
    throw std::runtime_error("cipher setup failed");
  }
  // GCM output is as long as its input, so 5 bytes of text need 5 + 16 = 21: the text's bytes at 0
  // to 4 and the tag at 5 to 20.
  out.ciphertext.resize(plaintext.size() + kTagBytes);
  int len = 0;
  if (!plaintext.empty() &&
      EVP_EncryptUpdate(c.ctx, out.ciphertext.data(), &len,
                        reinterpret_cast<const unsigned char*>(plaintext.data()),
                        static_cast<int>(plaintext.size())) != 1) {
    throw std::runtime_error("encryption failed");
  }
  int total = len;
  if (EVP_EncryptFinal_ex(c.ctx, out.ciphertext.data() + total, &len) != 1) {
    throw std::runtime_error("encryption failed");
  }
  total += len;
  // The tag exists only after the final step, so it cannot be fetched earlier.
  if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes),
                          out.ciphertext.data() + total) != 1) {
    throw std::runtime_error("encryption failed");
  }
  out.ciphertext.resize(static_cast<size_t>(total) + kTagBytes);
  return out;
}

std::optional<std::string> decrypt(const Bytes& ciphertext, const Bytes& nonce) {
  if (ciphertext.empty() || nonce.empty()) return std::nullopt;
  try {
    Bytes key;
    try {
      key = load_master_key();
    } catch (const MasterKeyError&) {
      throw DecryptFailure("MasterKeyError");
    }
    // Without this check the subtraction below would wrap around for input shorter than a tag.
    // Exactly 16 bytes is valid and stands for an empty text.
    if (ciphertext.size() < kTagBytes) throw DecryptFailure("InvalidTag");
    size_t body = ciphertext.size() - kTagBytes;
    CipherCtx c;
    // The nonce length comes from the stored nonce, not from kNonceBytes.
    if (!c.ctx || EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()),
                            nullptr) != 1 ||
        EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, key.data(), nonce.data()) != 1) {
      throw DecryptFailure("CipherError");
    }
    std::string plain(body, '\0');
    int len = 0;
    // The bytes written here are not yet authenticated. They must not leave this function before
    // the final step below has accepted the tag.
    if (body > 0 && EVP_DecryptUpdate(c.ctx, reinterpret_cast<unsigned char*>(plain.data()), &len,
                                      ciphertext.data(), static_cast<int>(body)) != 1) {
      throw DecryptFailure("InvalidTag");
    }
    Bytes tag(ciphertext.end() - kTagBytes, ciphertext.end());
    // The expected tag has to be set before the final call, which compares it with the one
    // computed over the data.
    if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), tag.data()) !=
        1) {
      throw DecryptFailure("InvalidTag");
    }
    int fin = 0;
    if (EVP_DecryptFinal_ex(c.ctx, reinterpret_cast<unsigned char*>(plain.data()) + len, &fin) !=
        1) {
      throw DecryptFailure("InvalidTag");
    }
    plain.resize(static_cast<size_t>(len + fin));
    if (!valid_utf8(plain)) throw DecryptFailure("UnicodeDecodeError");
    return plain;
  } catch (const DecryptFailure& e) {
    core::logger("src.storage.secrets")->warn("[secret_box] decrypt 失败：{}", e.what());
  } catch (const std::exception&) {
    core::logger("src.storage.secrets")->warn("[secret_box] decrypt 失败：{}", "Error");
  }
  return std::nullopt;
}

void write_secret(const std::string& secret_name, std::string_view plaintext,
                  const std::string& tenant_id, std::optional<int64_t> user_id) {
  Sealed sealed = encrypt(plaintext);
  const Table& t = tenant_secrets_table();
  // Shared by both paths below: the update uses it as it is, the insert adds the key columns to a
  // copy.
  Json set = {{"ciphertext", Json::binary(sealed.ciphertext)},
              {"nonce", Json::binary(sealed.nonce)}};
  if (user_id) set["created_by_user_id"] = *user_id;
  // Update first, insert only when no row matched, both in one transaction call. The update also
  // refreshes updated_at, and it leaves the stored writer alone when no user_id is given.
  db().transaction([&](Connection& c) {
    if (update(c, t, set, Where().eq("tenant_id", tenant_id).eq("secret_name", secret_name)) > 0)
      return;
    Json row = set;
    row["tenant_id"] = tenant_id;
    row["secret_name"] = secret_name;
    if (!user_id) row["created_by_user_id"] = nullptr;
    insert(c, t, row);
  });
}

std::optional<std::string> read_secret(const std::string& secret_name,
                                       const std::string& tenant_id) {
  auto row = select_one(tenant_secrets_table(),
                        Where().eq("tenant_id", tenant_id).eq("secret_name", secret_name),
                        {{"ciphertext", "nonce"}, "", -1, 0});
  if (!row) return std::nullopt;
  return decrypt(binary_of((*row)["ciphertext"]), binary_of((*row)["nonce"]));
}

// True only when a row was removed; a name that was not stored gives false.
bool delete_secret(const std::string& secret_name, const std::string& tenant_id) {
  return remove(tenant_secrets_table(),
                Where().eq("tenant_id", tenant_id).eq("secret_name", secret_name)) > 0;
}

std::vector<std::string> list_secret_names(const std::string& tenant_id) {
  std::vector<std::string> out;
  for (const auto& row : select(tenant_secrets_table(), Where().eq("tenant_id", tenant_id),
                                {{"secret_name"}, "secret_name", -1, 0})) {
    out.push_back(row["secret_name"].get<std::string>());
  }
  return out;
}

// The next load reads the file and the environment again.
void reset_master_key_for_tests() {
  std::lock_guard lock(g_key_mu);
  g_key.reset();
}

// An empty function brings back the secure random source, since fresh_nonce calls the replacement
// only when one is set.
void set_nonce_source_for_tests(std::function<Bytes(size_t)> source) {
  std::lock_guard lock(g_key_mu);
  g_nonce_source = std::move(source);
}

}  // namespace korvana::storage
