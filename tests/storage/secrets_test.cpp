/*
 * Checks how the master key is loaded from the environment or a file, how strings are sealed and
 * opened with it, and how sealed values are kept per tenant. Each change of the key settings is
 * paired with reset_master_key_for_tests, so the next call loads the key again. Without a usable
 * key encrypt throws MasterKeyError, while a value that cannot be opened reads as no value.
 */
#include "src/storage/secrets.hpp"

#include "src/core/clock.hpp"
#include "src/storage/platform_tables.hpp"
#include "tests/storage/storage_fixture.hpp"

namespace korvana::storage {
namespace {

using korvana::testing::LogCapture;
using korvana::testing::StorageTest;
using korvana::testing::write_file;

// All four strings are 44 characters long, so only the decoded length can tell a good key from a
// bad one: 11 groups of 3 bytes make 33, less one byte for each padding sign.
const std::string kZeroKey = std::string(43, 'A') + "=";      // 32 zero bytes
const std::string kOtherKey = std::string(40, '/') + "//8=";  // 32 bytes of 0xff
const std::string kShortKey = std::string(40, 'A') + "AA==";  // 31 bytes
const std::string kLongKey = std::string(44, 'A');            // 33 bytes

class SecretsTest : public StorageTest {
 protected:
  // The base SetUp runs first because it creates the isolated configuration that env() reaches
  // into.
  void SetUp() override {
    StorageTest::SetUp();
    env().unset("APP_MASTER_KEY_FILE");
    env().set("APP_MASTER_KEY", kZeroKey);
    reset_master_key_for_tests();
  }
  // A key loaded by this test must not carry over into the next one.
  void TearDown() override {
    reset_master_key_for_tests();
    StorageTest::TearDown();
  }
};

TEST_F(SecretsTest, MasterKeyLoadingErrorsCarryTheirTexts) {
  auto key_file = iso_->data_root() / "key.txt";
  struct Case {
    std::optional<std::string> file_content;  // nullopt: no file variable
    bool file_missing = false;
    std::string env_key;
    std::string message_prefix;  // empty: loads
  };
  // Six letters hold four whole bytes and lack only their padding, while five leave a single
  // letter that cannot form a byte. A file that cannot be read is an error even though the
  // variable holds a good key; a blank file falls back to the variable.
  std::vector<Case> cases = {
      {std::nullopt, false, "", "APP_MASTER_KEY (或 APP_MASTER_KEY_FILE) 未配置。生成命令: "},
      {std::nullopt, false, "  " + kShortKey + " ",
       "APP_MASTER_KEY 解码后必须是 32 字节（AES-256）, 实际 31"},
      {std::nullopt, false, kLongKey, "APP_MASTER_KEY 解码后必须是 32 字节（AES-256）, 实际 33"},
      {std::nullopt, false, "AAAAA", "APP_MASTER_KEY 不是合法 base64: "},
      {std::nullopt, false, "AAAAAA", "APP_MASTER_KEY 不是合法 base64: Incorrect padding"},
      {std::nullopt, true, kZeroKey, "无法读取 APP_MASTER_KEY_FILE=" + key_file.string() + ": "},
      {"\n" + kZeroKey + "\n", false, kShortKey, ""},  // the file wins over the variable
      {"  \n", false, kZeroKey, ""},                   // an empty file: the variable
  };
  for (const auto& tc : cases) {
    reset_master_key_for_tests();
    // Removes the previous case's file, so that the missing file case finds none.
    std::filesystem::remove(key_file);
    if (tc.file_content || tc.file_missing) {
      env().set("APP_MASTER_KEY_FILE", key_file.string());
      if (tc.file_content) write_file(key_file, *tc.file_content);
    } else {
      env().unset("APP_MASTER_KEY_FILE");
    }
    env().set("APP_MASTER_KEY", tc.env_key);
    if (tc.message_prefix.empty()) {
      EXPECT_TRUE(is_master_key_configured()) << tc.env_key;
      EXPECT_NO_THROW(encrypt("x"));
      continue;
    }
    EXPECT_FALSE(is_master_key_configured());
    try {
      encrypt("x");
      ADD_FAILURE() << "sealed without a key: " << tc.message_prefix;
    } catch (const MasterKeyError& e) {
      // Searching from position 0 only makes this a prefix test; the rest of the message may vary.
      EXPECT_EQ(std::string(e.what()).rfind(tc.message_prefix, 0), 0u)
          << e.what() << " vs " << tc.message_prefix;
    }
  }
}

TEST_F(SecretsTest, SealedValuesRoundTripWithFreshNonces) {
  auto a = encrypt("飞书 secret");
  auto b = encrypt("飞书 secret");
  EXPECT_EQ(a.nonce.size(), 12u);
  // The text is 13 bytes in UTF-8, two characters of 3 bytes and 7 of one, so the sealed form has
  // 29 with its 16-byte tag.
  EXPECT_EQ(a.ciphertext.size(), std::string("飞书 secret").size() + 16);
  EXPECT_NE(a.nonce, b.nonce);
  EXPECT_NE(a.ciphertext, b.ciphertext);
  EXPECT_EQ(decrypt(a.ciphertext, a.nonce), "飞书 secret");
  EXPECT_EQ(decrypt(b.ciphertext, b.nonce), "飞书 secret");
  auto empty = encrypt("");
  EXPECT_EQ(decrypt(empty.ciphertext, empty.nonce), "");
  // A missing half gives no value and does not throw, unlike a sealed empty string, which opens to
  // an empty string.
  EXPECT_EQ(decrypt({}, a.nonce), std::nullopt);
  EXPECT_EQ(decrypt(a.ciphertext, {}), std::nullopt);
}

TEST_F(SecretsTest, TamperedDataGivesNoValueAndOneWarningWithTheKindOnly) {
  auto sealed = encrypt("value-that-must-not-leak");
  struct Case {
    const char* what;
    Sealed data;
  };
  std::vector<Case> cases;
  Sealed c1 = sealed;
  // One flipped bit is enough. The first byte belongs to the encrypted text, the last to the tag
  // appended after it.
  c1.ciphertext[0] ^= 0x01;
  cases.push_back({"ciphertext", c1});
  Sealed c2 = sealed;
  c2.ciphertext.back() ^= 0x80;
  cases.push_back({"tag", c2});
  Sealed c3 = sealed;
  c3.nonce[5] ^= 0x10;
  cases.push_back({"nonce", c3});
  for (const auto& tc : cases) {
    // A fresh capture for each case keeps the expected warning count at one.
    LogCapture log;
    EXPECT_EQ(decrypt(tc.data.ciphertext, tc.data.nonce), std::nullopt) << tc.what;
    EXPECT_EQ(log.count("[secret_box] decrypt 失败：InvalidTag"), 1) << log.text();
    EXPECT_EQ(log.text().find("must-not-leak"), std::string::npos);
  }
  // Another master key opens nothing.
  env().set("APP_MASTER_KEY", kOtherKey);
  reset_master_key_for_tests();
  EXPECT_EQ(decrypt(sealed.ciphertext, sealed.nonce), std::nullopt);
}

TEST_F(SecretsTest, StoreWritesReplacesListsAndDeletes) {
  init_db();
  {
    // The fixed clock covers only this first write, so the creation time checked below shows
    // whether the later overwrite kept it.
    core::ClockOverride clock([] { return core::make_timestamp(2026, 1, 1); });
    write_secret("FEISHU_APP_SECRET", "one", "t1", 7);
  }
  write_secret("FEISHU_APP_TOKEN", "tok", "t1");
  write_secret("FEISHU_APP_SECRET", "two", "t1");  // no user: the stored writer stays
  write_secret("FEISHU_APP_SECRET", "other", "t2");
  EXPECT_EQ(read_secret("FEISHU_APP_SECRET", "t1"), "two");
  EXPECT_EQ(read_secret("FEISHU_APP_SECRET", "t2"), "other");
  EXPECT_EQ(read_secret("MISSING", "t1"), std::nullopt);
  EXPECT_EQ(list_secret_names("t1"),
            (std::vector<std::string>{"FEISHU_APP_SECRET", "FEISHU_APP_TOKEN"}));
  auto row = db().read([](Connection& c) {
    return *c.query_one(
        "SELECT created_at, created_by_user_id, typeof(ciphertext) AS kind FROM tenant_secrets "
        "WHERE tenant_id='t1' AND secret_name='FEISHU_APP_SECRET'");
  });
  EXPECT_EQ(row["created_at"], "2026-01-01 00:00:00.000000");
  EXPECT_EQ(row["created_by_user_id"], 7);
  EXPECT_EQ(row["kind"], "blob");
  EXPECT_TRUE(delete_secret("FEISHU_APP_TOKEN", "t1"));
  EXPECT_FALSE(delete_secret("FEISHU_APP_TOKEN", "t1"));
  // A changed deployment key: stored values read as no value.
  env().set("APP_MASTER_KEY", kOtherKey);
  reset_master_key_for_tests();
  EXPECT_EQ(read_secret("FEISHU_APP_SECRET", "t1"), std::nullopt);
  // Without a key, writing throws before touching the database.
  env().set("APP_MASTER_KEY", "");
  reset_master_key_for_tests();
  EXPECT_THROW(write_secret("X", "v", "t1"), MasterKeyError);
  // Names can be listed without a key, and the refused write left no row behind.
  EXPECT_EQ(list_secret_names("t1"), std::vector<std::string>{"FEISHU_APP_SECRET"});
}

}  // namespace
}  // namespace korvana::storage
