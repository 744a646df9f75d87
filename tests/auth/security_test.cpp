#include "src/auth/security.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "src/config/config.hpp"
#include "src/core/clock.hpp"
#include "src/core/digest.hpp"
#include "tests/support/env_guard.hpp"

namespace korvana::auth {
namespace {

using korvana::testing::IsolatedConfig;

class CredentialsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_credentials_for_tests();
    iso_.env().unset("JWT_SECRET");
    iso_.env().unset("SYNC_TOKEN");
    iso_.env().unset("AUTH_TOKEN_TTL_SECONDS");
  }
  void TearDown() override { reset_credentials_for_tests(); }
  IsolatedConfig iso_;
};

TEST(Passwords, HashAndVerifyAcrossTheBcryptLimit) {
  const std::string exact72(72, 'a');
  const std::string long_a = std::string(72, 'x') + "tail-one";
  const std::string long_b = std::string(72, 'x') + "tail-two";
  const std::string chinese = "密码-中文-pass";

  std::string h72 = hash_password(exact72);
  EXPECT_TRUE(h72.starts_with("$2b$12$"));
  EXPECT_EQ(h72.size(), 60u);
  EXPECT_TRUE(verify_password(exact72, h72));
  EXPECT_FALSE(verify_password(exact72 + "b", h72));  // the 73rd byte counts

  std::string hlong = hash_password(long_a);
  EXPECT_TRUE(verify_password(long_a, hlong));
  EXPECT_FALSE(verify_password(long_b, hlong));  // same first 72 bytes
  // A long password is hashed through its SHA-256 hex text.
  EXPECT_TRUE(verify_password(core::sha256_hex(long_a), hlong));

  std::string hcn = hash_password(chinese);
  EXPECT_TRUE(verify_password(chinese, hcn));
  EXPECT_NE(hash_password(chinese), hcn);  // fresh salt
}

TEST(Passwords, MalformedStoredHashIsAMismatch) {
  for (const char* stored : {"", "plain-text", "$2b$12$short", "ab", "$1$salt$abcdefghijklmnop",
                             "$2b$04$*****************************************************"}) {
    EXPECT_FALSE(verify_password("secret", stored)) << stored;
  }
  EXPECT_FALSE(verify_password(std::string("a\0b", 3), hash_password("a")));
}

TEST_F(CredentialsTest, AccessTokenClaimsAndExpiry) {
  iso_.env().set("JWT_SECRET", "  test-secret-value  ");
  core::ManualClock clock(core::make_timestamp(2026, 3, 1, 8, 0, 0, 250000));
  core::ClockOverride over([&] { return clock.now(); });

  std::string token = issue_access_token(42, "0123456789abcdef0123456789abcdef", "company_admin");
  auto claims = decode_access_token(token);
  ASSERT_TRUE(claims);
  EXPECT_EQ(claims->dump(), Json::parse(R"({"sub":"42","cid":"0123456789abcdef0123456789abcdef",
      "role":"company_admin","email":"","iat":1772352000,"exp":1772956800})")
                                .dump());
  EXPECT_EQ((*claims)["exp"].get<int64_t>() - (*claims)["iat"].get<int64_t>(), 604800);

  clock.advance(std::chrono::seconds(604799));  // 0.75 s before exp
  EXPECT_TRUE(decode_access_token(token));
  clock.advance(std::chrono::milliseconds(750));  // exactly exp: expired, no leeway
  EXPECT_FALSE(decode_access_token(token));
}

TEST_F(CredentialsTest, TokenLifetimeSetting) {
  iso_.env().set("JWT_SECRET", "k");
  iso_.env().set("AUTH_TOKEN_TTL_SECONDS", "60");
  auto claims = decode_access_token(issue_access_token(1, "default", "hr", "a@b.c"));
  ASSERT_TRUE(claims);
  EXPECT_EQ((*claims)["exp"].get<int64_t>() - (*claims)["iat"].get<int64_t>(), 60);
  EXPECT_EQ((*claims)["email"], "a@b.c");
}

// Signs `header` and `payload` as given, with `key`.
std::string forge(const Json& header, const Json& payload, const std::string& key) {
  std::string input =
      base64url_encode(dump_http(header)) + "." + base64url_encode(dump_http(payload));
  return input + "." + base64url_encode(core::hmac_sha256(key, input));
}

TEST_F(CredentialsTest, TamperedOrForeignTokensDecodeToNothing) {
  iso_.env().set("JWT_SECRET", "right-key");
  std::string good = issue_access_token(7, "default", "hr");
  ASSERT_TRUE(decode_access_token(good));
  auto dot1 = good.find('.');
  auto dot2 = good.rfind('.');
  Json payload = Json::parse(*base64url_decode(good.substr(dot1 + 1, dot2 - dot1 - 1)));
  Json escalated = payload;
  escalated["role"] = "super_admin";
  Json no_exp = payload;
  no_exp.erase("exp");
  const Json hs256 = {{"alg", "HS256"}, {"typ", "JWT"}};
  // The same signature bytes spelt otherwise: the last of its 43 letters
  // carries two unused bits, and padding is no part of the encoding.
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string loose_bits = good;
  loose_bits.back() = kAlphabet[kAlphabet.find(good.back()) ^ 1];
  ASSERT_EQ(base64url_decode(loose_bits.substr(dot2 + 1)),
            base64url_decode(good.substr(dot2 + 1)));

  struct Case {
    const char* name;
    std::string token;
  } cases[] = {
      {"payload swapped",
       good.substr(0, dot1 + 1) + base64url_encode(dump_http(escalated)) + good.substr(dot2)},
      {"other key", forge(hs256, payload, "wrong-key")},
      {"alg none", forge({{"alg", "none"}, {"typ", "JWT"}}, payload, "right-key")},
      {"alg HS512 header", forge({{"alg", "HS512"}, {"typ", "JWT"}}, payload, "right-key")},
      {"no exp claim", forge(hs256, no_exp, "right-key")},
      {"signature cut", good.substr(0, good.size() - 2)},
      {"signature with its unused bits set", loose_bits},
      {"signature padded", good + "="},
      {"two parts", good.substr(0, dot2)},
      {"garbage", "not-a-token"},
      {"empty", ""},
  };
  for (const auto& c : cases) EXPECT_FALSE(decode_access_token(c.token)) << c.name;
  // The forging helper itself is right: same key and claims give a valid token.
  EXPECT_TRUE(decode_access_token(forge(hs256, payload, "right-key")));
}

// A token is checked under the key in force when it is decoded: one made
// under a key since replaced is refused on the same thread, whatever that
// thread checked before. Keys of every length sign as HMAC does (a key
// longer than the hash's block is hashed first), and a header spelt
// otherwise than the issued one is still read.
TEST_F(CredentialsTest, TheSignatureFollowsTheKeyInForce) {
  const Json payload = {{"sub", "7"}, {"cid", "default"}, {"exp", 4102444800}};
  const std::vector<std::string> keys = {"short-key", std::string(64, 'b'),
                                         "a-key-longer-than-one-block-" + std::string(80, 'c')};
  std::string before;  // a token of the key in force before
  for (const std::string& key : keys) {
    SCOPED_TRACE(key.size());
    reset_credentials_for_tests();
    iso_.env().set("JWT_SECRET", key);
    EXPECT_TRUE(decode_access_token(forge({{"alg", "HS256"}, {"typ", "JWT"}}, payload, key)));
    EXPECT_TRUE(decode_access_token(forge({{"typ", "JWT"}, {"alg", "HS256"}}, payload, key)));
    EXPECT_TRUE(decode_access_token(issue_access_token(7, "default", "hr")));
    if (!before.empty()) {
      EXPECT_FALSE(decode_access_token(before));
    }
    before = issue_access_token(7, "default", "hr");
  }
}

TEST_F(CredentialsTest, RemoteModeRequiresJwtSecret) {
  iso_.env().set("DEPLOY_MODE", " Remote ");
  iso_.env().set("SYNC_TOKEN", "shared");
  for (int i = 0; i < 2; ++i) {  // every attempt fails the same way
    try {
      issue_access_token(1, "default", "hr");
      FAIL() << "issued without JWT_SECRET";
    } catch (const std::runtime_error& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with(
          "DEPLOY_MODE=remote 时必须设置 JWT_SECRET 环境变量（长随机串）。"));
    }
    EXPECT_THROW(decode_access_token("a.b.c"), std::runtime_error);
  }
  iso_.env().set("JWT_SECRET", "now-set");
  EXPECT_TRUE(decode_access_token(issue_access_token(1, "default", "hr")));
}

TEST_F(CredentialsTest, LocalKeyIsPerInstallationAndOwnerOnly) {
  iso_.env().set("SYNC_TOKEN", "shared-sync-token");
  std::string token = issue_access_token(3, "default", "hr");
  auto key_file = config::user_data_root() / ".jwt_signing_key";
  struct stat st {};
  ASSERT_EQ(::stat(key_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_EQ(korvana::testing::read_file(key_file).find("shared-sync-token"), std::string::npos);

  reset_credentials_for_tests();  // a restart keeps the installation's key
  EXPECT_TRUE(decode_access_token(token));

  // The sync token is not the key: a token signed with anything derived
  // from it alone does not pass.
  EXPECT_FALSE(
      decode_access_token(forge({{"alg", "HS256"}, {"typ", "JWT"}},
                                {{"sub", "3"}, {"exp", 4102444800}}, "shared-sync-token")));

  std::filesystem::remove(key_file);
  reset_credentials_for_tests();  // a new installation key invalidates old tokens
  EXPECT_FALSE(decode_access_token(token));
}

TEST(AgentTokens, FormatHashAndDisplayPrefix) {
  AgentToken a = generate_agent_token();
  AgentToken b = generate_agent_token();
  EXPECT_NE(a.plain, b.plain);
  for (const auto& t : {a, b}) {
    EXPECT_EQ(t.plain.size(), 47u);
    EXPECT_TRUE(t.plain.starts_with(AGENT_TOKEN_PREFIX));
    EXPECT_EQ(t.plain.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", 4),
              std::string::npos);
    EXPECT_EQ(t.display_prefix, t.plain.substr(0, 12));
    EXPECT_EQ(t.token_hash, hash_agent_token(t.plain));
    EXPECT_EQ(t.token_hash.size(), 64u);
    EXPECT_EQ(t.token_hash.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_TRUE(is_agent_token(t.plain));
  }
  EXPECT_EQ(hash_agent_token("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_FALSE(is_agent_token("eyJhbGciOiJIUzI1NiJ9.x.y"));
}

TEST(Base64Url, RoundTripAndRejects) {
  for (const std::string& s : std::vector<std::string>{"", "f", "fo", "foo", "foob", "fooba",
                                                       "foobar", std::string("\xff\xfe\x00", 3)})
    EXPECT_EQ(base64url_decode(base64url_encode(s)), s);
  EXPECT_EQ(base64url_encode("\xfb\xff"), "-_8");
  EXPECT_FALSE(base64url_decode("ab+c"));
  EXPECT_FALSE(base64url_decode("a"));
}

}  // namespace
}  // namespace korvana::auth
