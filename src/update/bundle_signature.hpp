// Signatures of client bundles: Ed25519 over the archive bytes. The private
// key stays with whoever builds bundles (a PEM file given to the build
// command); servers only pass the signature on; clients verify it with the
// public key of their settings (UPDATE_PUBLIC_KEY: Base64 of the 32 raw key
// bytes) before unpacking anything.
//
//   auto keys = update::generate_signing_key();   // {private PEM, public Base64}
//   std::string sig = update::sign_bundle(bytes, keys.private_pem);
//   bool good = update::verify_bundle(bytes, sig, keys.public_base64);
#pragma once
#include <string>
#include <string_view>

namespace korvana::update {

struct SigningKey {
  std::string private_pem;    // PKCS#8 PEM
  std::string public_base64;  // Base64 of the raw 32-byte public key
};

SigningKey generate_signing_key();
// Base64 of the 64-byte signature. Throws std::invalid_argument for a key
// that is not an Ed25519 private key.
std::string sign_bundle(std::string_view bytes, const std::string& private_pem);
// The public key (Base64 raw) of a private key PEM.
std::string public_key_of(const std::string& private_pem);
// False for a bad signature, a malformed signature or key, or empty input.
bool verify_bundle(std::string_view bytes, std::string_view signature_base64,
                   std::string_view public_base64);

}  // namespace korvana::update
