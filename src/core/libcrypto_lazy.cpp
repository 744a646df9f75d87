// libcrypto, opened when the first signature, cipher or random number
// is asked for (src/core/lazy_library.hpp): a start reaches none of them.
// A function a new caller needs gets one line below; the program is not
// linked with libcrypto, so a missing line fails the link.
//
// libcurl's TLS loads the same library when a request first needs it; the
// two share it, since the library is opened by its shared object name.
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/md5.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include "src/core/lazy_library.hpp"

namespace {
// The shared object name of OpenSSL 3's libcrypto.
constexpr const char* kCryptoSoname = "libcrypto.so.3";
}  // namespace

// The forwarders serve this program's own calls only: they are hidden, so a
// shared library that links libcrypto itself (the document reader's) is not
// routed through them.
#define KORVANA_CRYPTO(ret, name, params, args) \
  __attribute__((visibility("hidden")))         \
  KORVANA_LAZY_FUNCTION(kCryptoSoname, ret, name, params, args)

extern "C" {
// Memory and byte buffers.
KORVANA_CRYPTO(void, CRYPTO_free, (void* ptr, const char* file, int line), (ptr, file, line))
KORVANA_CRYPTO(int, CRYPTO_memcmp, (const void* a, const void* b, size_t len), (a, b, len))
KORVANA_CRYPTO(BIO*, BIO_new, (const BIO_METHOD* type), (type))
KORVANA_CRYPTO(BIO*, BIO_new_mem_buf, (const void* buf, int len), (buf, len))
KORVANA_CRYPTO(const BIO_METHOD*, BIO_s_mem, (void), ())
KORVANA_CRYPTO(long, BIO_ctrl, (BIO * bio, int cmd, long larg, void* parg), (bio, cmd, larg, parg))
KORVANA_CRYPTO(int, BIO_free, (BIO * bio), (bio))
KORVANA_CRYPTO(int, EVP_EncodeBlock, (unsigned char* t, const unsigned char* f, int n), (t, f, n))
KORVANA_CRYPTO(int, EVP_DecodeBlock, (unsigned char* t, const unsigned char* f, int n), (t, f, n))

// Digests (src/core/digest.hpp wraps them, MACs included, for the rest of
// the program). OpenSSL 3 marks them deprecated; digest.cpp says why they
// are used.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
KORVANA_CRYPTO(int, MD5_Init, (MD5_CTX * c), (c))
KORVANA_CRYPTO(int, MD5_Update, (MD5_CTX * c, const void* data, size_t len), (c, data, len))
KORVANA_CRYPTO(int, MD5_Final, (unsigned char* md, MD5_CTX* c), (md, c))
KORVANA_CRYPTO(int, SHA1_Init, (SHA_CTX * c), (c))
KORVANA_CRYPTO(int, SHA1_Update, (SHA_CTX * c, const void* data, size_t len), (c, data, len))
KORVANA_CRYPTO(int, SHA1_Final, (unsigned char* md, SHA_CTX* c), (md, c))
KORVANA_CRYPTO(int, SHA256_Init, (SHA256_CTX * c), (c))
KORVANA_CRYPTO(int, SHA256_Update, (SHA256_CTX * c, const void* data, size_t len), (c, data, len))
KORVANA_CRYPTO(int, SHA256_Final, (unsigned char* md, SHA256_CTX* c), (md, c))
#pragma GCC diagnostic pop
// Signed update bundles.
KORVANA_CRYPTO(EVP_MD_CTX*, EVP_MD_CTX_new, (void), ())
KORVANA_CRYPTO(void, EVP_MD_CTX_free, (EVP_MD_CTX * ctx), (ctx))

// AES-GCM.
KORVANA_CRYPTO(const EVP_CIPHER*, EVP_aes_256_gcm, (void), ())
KORVANA_CRYPTO(EVP_CIPHER_CTX*, EVP_CIPHER_CTX_new, (void), ())
KORVANA_CRYPTO(void, EVP_CIPHER_CTX_free, (EVP_CIPHER_CTX * ctx), (ctx))
KORVANA_CRYPTO(int, EVP_CIPHER_CTX_ctrl, (EVP_CIPHER_CTX * ctx, int type, int arg, void* ptr),
               (ctx, type, arg, ptr))
KORVANA_CRYPTO(int, EVP_EncryptInit_ex,
               (EVP_CIPHER_CTX * ctx, const EVP_CIPHER* cipher, ENGINE* impl,
                const unsigned char* key, const unsigned char* iv),
               (ctx, cipher, impl, key, iv))
KORVANA_CRYPTO(int, EVP_EncryptUpdate,
               (EVP_CIPHER_CTX * ctx, unsigned char* out, int* outl, const unsigned char* in,
                int inl),
               (ctx, out, outl, in, inl))
KORVANA_CRYPTO(int, EVP_EncryptFinal_ex, (EVP_CIPHER_CTX * ctx, unsigned char* out, int* outl),
               (ctx, out, outl))
KORVANA_CRYPTO(int, EVP_DecryptInit_ex,
               (EVP_CIPHER_CTX * ctx, const EVP_CIPHER* cipher, ENGINE* impl,
                const unsigned char* key, const unsigned char* iv),
               (ctx, cipher, impl, key, iv))
KORVANA_CRYPTO(int, EVP_DecryptUpdate,
               (EVP_CIPHER_CTX * ctx, unsigned char* out, int* outl, const unsigned char* in,
                int inl),
               (ctx, out, outl, in, inl))
KORVANA_CRYPTO(int, EVP_DecryptFinal_ex, (EVP_CIPHER_CTX * ctx, unsigned char* outm, int* outl),
               (ctx, outm, outl))

// Keys, signatures and certificates.
KORVANA_CRYPTO(EVP_PKEY_CTX*, EVP_PKEY_CTX_new_from_name,
               (OSSL_LIB_CTX * libctx, const char* name, const char* propquery),
               (libctx, name, propquery))
KORVANA_CRYPTO(void, EVP_PKEY_CTX_free, (EVP_PKEY_CTX * ctx), (ctx))
KORVANA_CRYPTO(int, EVP_PKEY_keygen_init, (EVP_PKEY_CTX * ctx), (ctx))
KORVANA_CRYPTO(int, EVP_PKEY_generate, (EVP_PKEY_CTX * ctx, EVP_PKEY** pkey), (ctx, pkey))
KORVANA_CRYPTO(void, EVP_PKEY_free, (EVP_PKEY * pkey), (pkey))
KORVANA_CRYPTO(int, EVP_PKEY_get_id, (const EVP_PKEY* pkey), (pkey))
KORVANA_CRYPTO(int, EVP_PKEY_get_raw_public_key,
               (const EVP_PKEY* pkey, unsigned char* pub, size_t* len), (pkey, pub, len))
KORVANA_CRYPTO(EVP_PKEY*, EVP_PKEY_new_raw_public_key,
               (int type, ENGINE* e, const unsigned char* pub, size_t len), (type, e, pub, len))
KORVANA_CRYPTO(int, EVP_DigestSignInit,
               (EVP_MD_CTX * ctx, EVP_PKEY_CTX** pctx, const EVP_MD* type, ENGINE* e,
                EVP_PKEY* pkey),
               (ctx, pctx, type, e, pkey))
KORVANA_CRYPTO(int, EVP_DigestSign,
               (EVP_MD_CTX * ctx, unsigned char* sigret, size_t* siglen, const unsigned char* tbs,
                size_t tbslen),
               (ctx, sigret, siglen, tbs, tbslen))
KORVANA_CRYPTO(int, EVP_DigestVerifyInit,
               (EVP_MD_CTX * ctx, EVP_PKEY_CTX** pctx, const EVP_MD* type, ENGINE* e,
                EVP_PKEY* pkey),
               (ctx, pctx, type, e, pkey))
KORVANA_CRYPTO(int, EVP_DigestVerify,
               (EVP_MD_CTX * ctx, const unsigned char* sigret, size_t siglen,
                const unsigned char* tbs, size_t tbslen),
               (ctx, sigret, siglen, tbs, tbslen))
KORVANA_CRYPTO(EVP_PKEY*, PEM_read_bio_PrivateKey,
               (BIO * bio, EVP_PKEY** x, pem_password_cb* cb, void* u), (bio, x, cb, u))
KORVANA_CRYPTO(int, PEM_write_bio_PrivateKey,
               (BIO * bio, const EVP_PKEY* x, const EVP_CIPHER* enc, const unsigned char* kstr,
                int klen, pem_password_cb* cb, void* u),
               (bio, x, enc, kstr, klen, cb, u))
KORVANA_CRYPTO(int, i2d_PUBKEY, (const EVP_PKEY* a, unsigned char** pp), (a, pp))
KORVANA_CRYPTO(X509*, PEM_read_X509, (FILE * fp, X509** x, pem_password_cb* cb, void* u),
               (fp, x, cb, u))
KORVANA_CRYPTO(EVP_PKEY*, X509_get0_pubkey, (const X509* x), (x))
KORVANA_CRYPTO(void, X509_free, (X509 * x), (x))
}
