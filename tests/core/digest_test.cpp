// Digests and MACs against the published vectors: RFC 1321 (MD5), RFC 3174
// and FIPS 180 (SHA-1, SHA-256), RFC 2202 (HMAC-SHA1) and RFC 4231
// (HMAC-SHA256), with empty input, empty keys and keys longer than the
// hash's block.
#include "src/core/digest.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <functional>
#include <random>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "src/core/text.hpp"
#include "tests/support/peak_memory.hpp"
#include "tests/support/env_guard.hpp"

namespace korvana {
namespace {

// Each function answering lower-case hex of (key, data); the digests
// ignore the key.
using DigestCall = std::function<std::string(std::string_view key, std::string_view data)>;

std::string file_sha256_hex(std::string_view data) {
  testing::TempDir dir;
  testing::write_file(dir / "bytes", std::string(data));
  return core::sha256_file_hex(dir / "bytes");
}

TEST(DigestTest, PublishedVectors) {
  const DigestCall md5 = [](auto, auto d) { return core::md5_hex(d); };
  const DigestCall sha1 = [](auto, auto d) { return core::sha1_hex(d); };
  const DigestCall sha256_hex = [](auto, auto d) { return core::sha256_hex(d); };
  const DigestCall sha256_raw = [](auto, auto d) { return core::to_hex(core::sha256(d)); };
  const DigestCall sha256_file = [](auto, auto d) { return file_sha256_hex(d); };
  const DigestCall hmac_sha1 = [](auto k, auto d) { return core::to_hex(core::hmac_sha1(k, d)); };
  const DigestCall hmac_sha256 = [](auto k, auto d) {
    return core::to_hex(core::hmac_sha256(k, d));
  };

  const std::string two_blocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  // Longer than the file reader's block, so the file is read in pieces.
  const std::string million_a(1000000, 'a');
  const std::string key_0b(20, '\x0b');
  const std::string long_key_sha1(80, '\xaa');     // block size 64
  const std::string long_key_sha256(131, '\xaa');  // block size 64
  const std::string long_key_data = "Test Using Larger Than Block-Size Key - Hash Key First";

  struct Case {
    const char* name;
    const DigestCall& call;
    std::string_view key;
    std::string_view data;
    const char* want;
  };
  const Case cases[] = {
      {"md5 empty", md5, {}, "", "d41d8cd98f00b204e9800998ecf8427e"},
      {"md5 abc", md5, {}, "abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"md5 message digest", md5, {}, "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"sha1 empty", sha1, {}, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"sha1 abc", sha1, {}, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"sha1 two blocks", sha1, {}, two_blocks, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {"sha256 empty", sha256_hex, {}, "",
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"sha256 abc", sha256_hex, {}, "abc",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"sha256 two blocks", sha256_hex, {}, two_blocks,
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"sha256 raw abc", sha256_raw, {}, "abc",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"sha256 raw empty", sha256_raw, {}, "",
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"sha256 file empty", sha256_file, {}, "",
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"sha256 file million a", sha256_file, {}, million_a,
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {"sha256 million a", sha256_hex, {}, million_a,
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {"hmac-sha1 case 1", hmac_sha1, key_0b, "Hi There",
       "b617318655057264e28bc0b6fb378c8ef146be00"},
      {"hmac-sha1 case 2", hmac_sha1, "Jefe", "what do ya want for nothing?",
       "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {"hmac-sha1 key past the block", hmac_sha1, long_key_sha1, long_key_data,
       "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
      {"hmac-sha1 empty key and data", hmac_sha1, "", "",
       "fbdb1d1b18aa6c08324b7d64b71fb76370690e1d"},
      {"hmac-sha1 null key", hmac_sha1, std::string_view(), "",
       "fbdb1d1b18aa6c08324b7d64b71fb76370690e1d"},
      {"hmac-sha256 case 1", hmac_sha256, key_0b, "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"hmac-sha256 case 2", hmac_sha256, "Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"hmac-sha256 key past the block", hmac_sha256, long_key_sha256, long_key_data,
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"hmac-sha256 empty key and data", hmac_sha256, "", "",
       "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
      {"hmac-sha256 null key", hmac_sha256, std::string_view(), "",
       "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.call(c.key, c.data), c.want) << c.name;
}

TEST(DigestTest, MissingFileThrowsNamingIt) {
  testing::TempDir dir;
  try {
    core::sha256_file_hex(dir / "absent.bin");
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "cannot read " + (dir / "absent.bin").string());
  }
}

// libcrypto's answer, for comparison.
std::string libcrypto_hex(const char* algorithm, std::string_view data) {
  EVP_MD* md = EVP_MD_fetch(nullptr, algorithm, nullptr);
  if (!md) return "unavailable";
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  const int ok = EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
  EVP_MD_free(md);
  return ok == 1 ? core::to_hex(std::string_view(reinterpret_cast<const char*>(out), len))
                 : "failed";
}

// Every length around the block and padding edges (55, 56, 63, 64 bytes and
// their multiples), and texts longer than a file block, each as libcrypto
// hashes it.
TEST(DigestTest, EachLengthHashesAsLibcryptoDoes) {
  std::mt19937 random(7);
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 200; ++n) lengths.push_back(n);
  for (size_t n : {447u, 448u, 511u, 512u, 513u, 65535u, 65536u, 65537u, 200003u})
    lengths.push_back(n);
  for (size_t n : lengths) {
    std::string data(n, '\0');
    for (char& c : data) c = static_cast<char>(random());
    SCOPED_TRACE("length " + std::to_string(n));
    ASSERT_EQ(core::md5_hex(data), libcrypto_hex("MD5", data));
    ASSERT_EQ(core::sha1_hex(data), libcrypto_hex("SHA1", data));
    ASSERT_EQ(core::sha256_hex(data), libcrypto_hex("SHA256", data));
    if (n % 50 == 3) {
      ASSERT_EQ(file_sha256_hex(data), libcrypto_hex("SHA256", data));
    }
  }
}

long resident_kb() { return static_cast<long>(testing::proc_status_bytes("VmRSS:") / 1024); }

// Run in a fresh copy of the test program (the death-test child re-runs
// only this test), where libcrypto is mapped but was never asked for an
// algorithm: the first hashes and MACs touch only the hashes' own code.
// Through EVP they would load OpenSSL's provider tables, about 2 MB that
// stay resident in an otherwise idle server once the minute's pool sync
// has hashed a fingerprint.
TEST(DigestDeathTest, TheFirstHashesLoadNoAlgorithmTables) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const long before = resident_kb();
        const bool right = core::md5_hex("abc") == "900150983cd24fb0d6963f7d28e17f72" &&
                           core::sha1_hex("abc") == "a9993e364706816aba3e25717850c26c9cd0d89d" &&
                           core::to_hex(core::hmac_sha256("Jefe", "what do ya want for nothing?")) ==
                               "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843" &&
                           core::hmac_sha1("k", "d").size() == 20;
        const long grown = resident_kb() - before;
        std::fprintf(stderr, "grown %ld KB\n", grown);
        std::exit(before > 0 && right && grown < 1024 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace korvana
