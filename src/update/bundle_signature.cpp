/*
 * Creates Ed25519 keys, signs bytes with them and checks such signatures through OpenSSL's EVP
 * interface. Private keys travel as PEM text, while public keys and signatures travel as Base64 of
 * their raw bytes, so the helpers here convert at the borders. Generating a key, signing and
 * deriving a public key throw on failure; verifying answers false for input it cannot use. No
 * state is kept between calls.
 */
#include "src/update/bundle_signature.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>
#include <optional>
#include <stdexcept>

#include "src/core/base64.hpp"
#include "src/core/text.hpp"

namespace korvana::update {
namespace {

struct BundleKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct BundleMdFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct BundleBioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BundleKey = std::unique_ptr<EVP_PKEY, BundleKeyFree>;

std::string bundle_b64(const unsigned char* data, size_t n) {
  return core::base64_encode(std::string_view(reinterpret_cast<const char*>(data), n));
}

std::optional<std::string> bundle_unb64(std::string_view text) {
  const std::string_view in = core::trim(text);
  if (in.empty()) return std::nullopt;
  return core::base64_decode(in);
}

BundleKey bundle_private_key(const std::string& pem) {
  // The BIO reads straight from `pem` without copying it, so the string has to outlive it.
  std::unique_ptr<BIO, BundleBioFree> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  // With no password callback given, OpenSSL's default one asks on the terminal when the PEM is
  // encrypted.
  BundleKey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519)
    throw std::invalid_argument("not an Ed25519 private key");
  return key;
}

std::string bundle_raw_public(EVP_PKEY* key) {
  unsigned char raw[32];
  size_t len = sizeof raw;
  // `len` goes in as the buffer's capacity and comes back as the bytes written.
  if (EVP_PKEY_get_raw_public_key(key, raw, &len) != 1 || len != 32)
    throw std::runtime_error("cannot read the public key");
  return bundle_b64(raw, len);
}

}  // namespace

SigningKey generate_signing_key() {
  EVP_PKEY* raw = nullptr;
  EVP_PKEY_CTX* gen = EVP_PKEY_CTX_new_from_name(nullptr, "ED25519", nullptr);
  const bool made = gen && EVP_PKEY_keygen_init(gen) == 1 && EVP_PKEY_generate(gen, &raw) == 1;
  // Freed before the check below, so the throw leaks nothing; a null context is accepted.
  EVP_PKEY_CTX_free(gen);
  if (!made || !raw) throw std::runtime_error("Ed25519 key generation failed");
  BundleKey key(raw);
  std::unique_ptr<BIO, BundleBioFree> bio(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    throw std::runtime_error("cannot write the private key");
  char* data = nullptr;
  // The pointer refers to memory the BIO owns, so the text is copied into the result before `bio`
  // goes.
  long n = BIO_get_mem_data(bio.get(), &data);
  return SigningKey{std::string(data, static_cast<size_t>(n)), bundle_raw_public(key.get())};
}

std::string public_key_of(const std::string& private_pem) {
  return bundle_raw_public(bundle_private_key(private_pem).get());
}

std::string sign_bundle(std::string_view bytes, const std::string& private_pem) {
  BundleKey key = bundle_private_key(private_pem);
  std::unique_ptr<EVP_MD_CTX, BundleMdFree> ctx(EVP_MD_CTX_new());
  unsigned char sig[64];
  size_t len = sizeof sig;
  // Ed25519 does its own hashing, so no digest is named and the message goes in as one piece.
  if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig, &len, reinterpret_cast<const unsigned char*>(bytes.data()),
                     bytes.size()) != 1)
    throw std::runtime_error("signing failed");
  return bundle_b64(sig, len);
}

bool verify_bundle(std::string_view bytes, std::string_view signature_base64,
                   std::string_view public_base64) {
  auto sig = bundle_unb64(signature_base64);
  auto pub = bundle_unb64(public_base64);
  // Lengths are checked on the decoded bytes: 64 bytes are 88 Base64 characters, 32 are 44.
  if (!sig || !pub || sig->size() != 64 || pub->size() != 32) return false;
  BundleKey key(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(pub->data()), pub->size()));
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, BundleMdFree> ctx(EVP_MD_CTX_new());
  // A mismatch gives 0 and other errors may give a negative value, so only exactly 1 counts as
  // valid.
  return EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
         EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig->data()),
                          sig->size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                          bytes.size()) == 1;
}

}  // namespace korvana::update
