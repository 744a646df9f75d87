/*
 * Checks how per-tenant settings are stored, decoded and looked up. Values go in through
 * set_config, or through plain SQL where a test needs a row of a particular shape, and come back
 * through get_config, which tries the tenant's row, then the environment, then the caller's
 * default. A row is decoded by its stored type when it has one, environment text by the type the
 * caller asks for. The last two tests cover config::config() reading rows through an installed
 * reader, and the import that copies environment values into rows.
 */
#include "src/storage/tenant_config.hpp"

#include "src/config/config.hpp"
#include "src/context/tenant.hpp"
#include "src/storage/platform_tables.hpp"
#include "tests/storage/storage_fixture.hpp"

namespace korvana::storage {
namespace {

using korvana::testing::StorageTest;

class TenantConfigTest : public StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    init_db();
  }
  // Reads the columns as stored, past get_config's decoding. A missing row gives a null Json,
  // which the import test uses to show that a key was not written.
  Json raw_row(const std::string& tenant, const std::string& key) {
    return db().read([&](Connection& c) {
      return c
          .query_one(
              "SELECT value, value_type, updated_by FROM tenant_configs "
              "WHERE tenant_id=? AND key=?",
              {tenant, key})
          .value_or(Json());
    });
  }
};

TEST_F(TenantConfigTest, TypedValuesRoundTripWithStoredTextAndType) {
  struct Case {
    Json value;
    std::string text, type;
  };
  std::vector<Case> cases = {
      {true, "true", "bool"},
      {1, "1", "int"},
      {68.0, "68.0", "float"},
      {0.1, "0.1", "float"},
      {Json{{"城市", "上海"}, {"n", 1}}, "{\"城市\": \"上海\", \"n\": 1}", "json"},
      {Json{1, "a"}, "[1, \"a\"]", "json"},
      {"text", "text", "str"},
  };
  // Each pass overwrites the same key, so after the loop the row still has the writer "tester",
  // which the updated_by check below builds on. The caller type is "str" throughout, so a typed
  // result such as true for "true" can come from the stored type alone.
  for (const auto& tc : cases) {
    set_config("K", tc.value, "", "t1", "tester");
    Json row = raw_row("t1", "K");
    EXPECT_EQ(row["value"], tc.text);
    EXPECT_EQ(row["value_type"], tc.type);
    EXPECT_EQ(get_config("K", nullptr, "str", "t1"), tc.value) << tc.text;
  }
  // An empty writer keeps the stored one; an explicit type replaces the
  // inferred name only.
  set_config("K", 5, "str", "t1");
  EXPECT_EQ(raw_row("t1", "K")["updated_by"], "tester");
  // The stored type is now "str" and wins over the caller's "int", so the result is the string
  // "5", not the number.
  EXPECT_EQ(get_config("K", nullptr, "int", "t1"), "5");
}

TEST_F(TenantConfigTest, PrecedenceRowThenEnvironmentThenDefault) {
  env().set("SETTING_X", "from-env");
  EXPECT_EQ(get_config("SETTING_X", "def", "str", "t1"), "from-env");
  EXPECT_EQ(get_config("SETTING_MISSING", "def", "str", "t1"), "def");
  set_config("SETTING_X", "from-row", "", "t1");
  EXPECT_EQ(get_config("SETTING_X", "def", "str", "t1"), "from-row");
  EXPECT_EQ(get_config("SETTING_X", "def", "str", "t2"), "from-env");  // other tenant
  {
    context::TenantScope scope("t1");  // empty tenant id: the current one
    EXPECT_EQ(get_config("SETTING_X"), "from-row");
  }
  // A row holding null is ignored.
  db().read(
      [](Connection& c) { c.exec("UPDATE tenant_configs SET value=NULL WHERE key='SETTING_X'"); });
  EXPECT_EQ(get_config("SETTING_X", "def", "str", "t1"), "from-env");
  // The row is still there with its null value, so the first delete finds it and the second does
  // not.
  EXPECT_TRUE(delete_config("SETTING_X", "t1"));
  EXPECT_FALSE(delete_config("SETTING_X", "t1"));
}

TEST_F(TenantConfigTest, DecodingByStoredTypeAndCallerType) {
  struct Case {
    const char* value;
    const char* stored_type;  // nullptr: NULL in the row
    const char* caller_type;
    Json expected;
  };
  std::vector<Case> cases = {
      {"5", "int", "str", 5},        // stored type wins
      {" 7 ", "INT", "str", 7},      // case and blanks
      {"x", "int", "str", nullptr},  // undecodable: no value, env not consulted
      {"2.5", "float", "str", 2.5},    {"Yes", "bool", "str", true},
      {"nope", "bool", "str", false},  {"{bad", "json", "str", nullptr},
      {"9", nullptr, "int", 9},  // no stored type: the caller's
      {"9", "", "int", "9"},     // empty stored type counts as str
      {"abc", "custom", "int", "abc"},
  };
  // Makes a wrong fallback visible: "x" stored as int must give null, neither "env-value" nor
  // "def".
  env().set("DEC", "env-value");
  for (const auto& tc : cases) {
    db().read([&](Connection& c) {
      // Plain SQL allows text and type that disagree, such as "x" marked int, and a type column
      // that is NULL rather than empty.
      c.exec(
          "INSERT OR REPLACE INTO tenant_configs (tenant_id, key, value, value_type) "
          "VALUES ('t', 'DEC', ?, ?)",
          {tc.value, tc.stored_type ? Json(tc.stored_type) : Json()});
    });
    EXPECT_EQ(get_config("DEC", "def", tc.caller_type, "t"), tc.expected)
        << tc.value << " / " << (tc.stored_type ? tc.stored_type : "NULL");
  }
  // Each pass replaced the same row, so the listing holds just the last case.
  EXPECT_EQ(list_configs("t"), Json({{"DEC", "abc"}}));
}

TEST_F(TenantConfigTest, EnvironmentValuesDecodeByCallerType) {
  env().set("E_EMPTY", "");
  env().set("E_JSON", "{\"a\": 1}");
  // A variable set to empty text counts as present, so the default true is not used.
  EXPECT_EQ(get_config("E_EMPTY", true, "bool", "t"), false);
  EXPECT_EQ(get_config("E_EMPTY", 3, "int", "t"), nullptr);             // no value, not the default
  EXPECT_EQ(get_config("E_JSON", nullptr, "json", "t"), "{\"a\": 1}");  // never JSON from env
}

TEST_F(StorageTest, ReadsFallBackToEnvironmentWhenDatabaseFails) {
  env().set("FALLBACK_KEY", "42");
  // No init_db: the table does not exist.
  EXPECT_EQ(get_config("FALLBACK_KEY", nullptr, "int", "t"), 42);
  // A database file that cannot be opened at all.
  env().set("DB_PATH", (iso_->data_root() / "a-folder").string());
  // A folder at DB_PATH makes opening the database fail, a different failure from the missing
  // table above.
  std::filesystem::create_directories(iso_->data_root() / "a-folder");
  config::reload_for_tests();
  EXPECT_EQ(get_config("FALLBACK_KEY", nullptr, "int", "t"), 42);
  EXPECT_THROW(set_config("FALLBACK_KEY", 1, "", "t"), std::exception);  // writes raise
}

TEST_F(TenantConfigTest, BusinessReaderReadsCurrentTenantSettings) {
  env().set("JOB_TITLE", "env title");
  install_business_reader();
  set_config("JOB_TITLE", "row title", "", "acme");
  {
    context::TenantScope scope("acme");
    EXPECT_EQ(config::config().job_title(), "row title");
  }
  EXPECT_EQ(config::config().job_title(), "env title");
  // Removes the reader so that it does not outlive this test.
  config::set_business_reader(nullptr);
}

TEST_F(TenantConfigTest, ImportCopiesMissingKeysOnly) {
  // Starts from no business keys at all, because the exact comparison of `written` would fail on
  // any value inherited from the machine.
  for (const auto& bk : initial_business_keys()) env().unset(bk.key);
  env().set("JOB_TITLE", "工程师");
  env().set("JOB_CITY", "env city");
  env().set("PIPELINE_AUTO_GREETING", "on");
  env().set("CANDIDATE_INTERVAL_MIN", "not a number");
  env().set("CANDIDATE_INTERVAL_MAX", "3");
  env().set("FEISHU_APP_SECRET", "s3cret");
  env().unset("APP_MASTER_KEY");
  env().unset("APP_MASTER_KEY_FILE");
  set_config("JOB_CITY", "row city", "", "default");
  Json written = import_env_to_tenant_config();
  // The result lists just what was written: JOB_CITY already had a row, "not a number" does not
  // decode, and the secret has no master key to encrypt it with.
  EXPECT_EQ(written, Json({{"JOB_TITLE", "工程师"},
                           {"PIPELINE_AUTO_GREETING", true},
                           {"CANDIDATE_INTERVAL_MAX", 3.0}}));
  EXPECT_EQ(get_config("JOB_CITY", nullptr, "str", "default"), "row city");
  EXPECT_EQ(raw_row("default", "JOB_TITLE")["updated_by"], "env-import");
  EXPECT_EQ(raw_row("default", "CANDIDATE_INTERVAL_MAX")["value"], "3.0");
  EXPECT_TRUE(raw_row("default", "FEISHU_APP_SECRET").is_null());  // never stored in clear
  // A second run writes nothing: the imported keys now have rows, and the skipped ones are skipped
  // for the same reasons.
  EXPECT_EQ(import_env_to_tenant_config(), Json::object());
}

}  // namespace
}  // namespace korvana::storage
