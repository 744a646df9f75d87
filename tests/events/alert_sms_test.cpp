/*
 * Checks the text messages sent when taking over a browser session fails, from choosing the number
 * to the signed request, and the verification codes that use the same service. An alert goes to a
 * gate, which finds a phone number the tenant holds, allows one message per owner and interval,
 * and calls a sender. The gate tests use a hand-moved clock and a recording sender, and later
 * tests let the built-in sender talk to a fake service. The rest covers the settings, the request
 * encoding and the local file with the alert phone.
 */
#include <gtest/gtest.h>

#include "src/auth/sms.hpp"
#include "src/core/clock.hpp"
#include "src/notify/cdp_alert.hpp"
#include "src/notify/local_alert_phone.hpp"
#include "src/notify/sms_notify.hpp"
#include "src/storage/platform_tables.hpp"
#include "src/storage/tenant_config.hpp"
#include "tests/storage/storage_fixture.hpp"
#include "tests/support/fake_sms.hpp"

namespace korvana::notify {
namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

// The site-account columns the label lookup reads (and the label, which the
// full table's declaration marks as a name should it meet this one first).
const storage::Table& site_accounts_table() {
  // The static reference makes the registration run once, however many tests call this function.
  static const storage::Table& t = storage::registry().add(storage::Table("boss_accounts")
                                                               .tenant()
                                                               .col("id", storage::Int)
                                                               .pk()
                                                               .autoinc()
                                                               .col("owner_user_id", storage::Int)
                                                               .col("phone", storage::Varchar(20))
                                                               .col("label", storage::Varchar(64)));
  return t;
}

// Sets up two companies with one user each, so that every rule about tenants can be tried with an
// owner from the wrong one.
class AlertSmsTest : public korvana::testing::StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    // Registered before the database is initialised, so that the table is already known at that
    // point.
    site_accounts_table();
    storage::init_db();
    reload_sms_settings_for_tests();
    // With the variable unset, mock mode is on, so a test has to switch it off before anything
    // reaches a service.
    env().unset("SMS_MOCK");
    env().unset("SMS_ALERT_TEMPLATE_HAS_ACCOUNT");
    storage::insert(storage::companies_table(), {{"id", "coA"}, {"name", "A"}, {"slug", "a"}});
    storage::insert(storage::companies_table(), {{"id", "coB"}, {"name", "B"}, {"slug", "b"}});
    owner_a_ = add_user("coA", "13800000001");
    owner_b_ = add_user("coB", "13900000002");
  }
  void TearDown() override {
    // Reloads the SMS settings so that values set by this test do not carry over to the next.
    reload_sms_settings_for_tests();
    StorageTest::TearDown();
  }
  // The email is built from the phone number, so different phones give different emails.
  int64_t add_user(const std::string& company, const std::string& phone) {
    return storage::insert(storage::users_table(), {{"company_id", company},
                                                    {"phone", phone},
                                                    {"email", phone + "@x.invalid"},
                                                    {"password_hash", "x"}});
  }
  // Builds an alert that the gate accepts as it stands. Keys in extra replace the defaults, which
  // lets a test spoil a single field.
  Json alert(int64_t owner, Json extra = Json::object()) {
    Json data = {{"level", "error"},
                 {"title", "t"},
                 {"message", "m"},
                 {"scope", "cdp_takeover"},
                 {"kind", "cdp_takeover_failed"},
                 {"owner_user_id", owner}};
    data.update(extra);
    return data;
  }

  int64_t owner_a_ = 0, owner_b_ = 0;
};

// ---- finding the number ----

struct PhoneCase {
  const char* name;
  bool tenant_setting;  // "cdp_alert_phone" of coA = 13700000003
  bool foreign_owner;   // the owner belongs to coB
  // Null leaves the key out of the alert altogether.
  const char* alert_phone;
  std::optional<std::string> expected;
};

// Combines the database fixture with one phone case per test.
class AlertPhoneTest : public AlertSmsTest, public ::testing::WithParamInterface<PhoneCase> {};

TEST_P(AlertPhoneTest, OnlyNumbersTheServerHoldsForTheTenant) {
  const PhoneCase& c = GetParam();
  // The blanks around the number are deliberate: the expected value has none, so the lookup has to
  // trim it.
  if (c.tenant_setting) storage::set_config("cdp_alert_phone", " 13700000003 ", "", "coA");
  Json data = alert(c.foreign_owner ? owner_b_ : owner_a_);
  if (c.alert_phone) data["alert_phone"] = c.alert_phone;
  // A number in the alert only selects among numbers already held for the tenant. Written with a
  // country code and dashes it is normalised first, and if it equals the owner's phone it wins
  // over the setting. A malformed or unknown one is ignored, and the setting and then the owner's
  // phone are used. An owner from another company yields nothing.
  EXPECT_EQ(find_alert_phone("coA", json_int(data, "owner_user_id"), data), c.expected);
}

// The case name becomes part of the test name, so it has to be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, AlertPhoneTest,
    ::testing::Values(
        PhoneCase{"setting_first", true, false, nullptr, "13700000003"},
        PhoneCase{"bad_alert_phone_falls_to_setting", true, false, "12345", "13700000003"},
        PhoneCase{"owner_phone_without_setting", false, false, "not a phone", "13800000001"},
        PhoneCase{"foreign_owner_gives_nothing", false, true, nullptr, std::nullopt},
        PhoneCase{"alert_phone_picks_owner_phone", true, false, "+86 138-0000-0001", "13800000001"},
        PhoneCase{"unknown_alert_phone_is_not_texted", false, false, "13612345678", "13800000001"},
        PhoneCase{"unknown_alert_phone_alone_is_not_texted", false, true, "13612345678",
                  std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AlertSmsTest, AccountLabelUsesOnlyTheTenantsSiteAccount) {
  int64_t own = storage::insert(
      site_accounts_table(),
      {{"tenant_id", "coA"}, {"owner_user_id", owner_a_}, {"phone", "13512345678"}});
  int64_t foreign = storage::insert(
      site_accounts_table(),
      {{"tenant_id", "coB"}, {"owner_user_id", owner_b_}, {"phone", "13599999999"}});
  // The label is the last four digits of the site account's phone.
  EXPECT_EQ(alert_account_label("coA", {{"server_account_id", own}}), "5678");
  // The account of the other tenant is treated as absent, so the label falls back to the account
  // id, here a number turned into text. With neither, a general word is used.
  EXPECT_EQ(alert_account_label("coA", {{"server_account_id", foreign}, {"account_id", 42}}), "42");
  EXPECT_EQ(alert_account_label("coA", {{"server_account_id", foreign}}), "账号");
  EXPECT_EQ(alert_account_label("coA", {{"account_id", "acc-7"}}), "acc-7");
}

// ---- the window ----

struct SenderLog {
  // Each call's phone and label, in order, so a test can check both how often and with what the
  // sender was called.
  std::vector<std::pair<std::string, std::string>> calls;
  std::vector<SmsResult> results;  // popped front; the last repeats
  // The returned function keeps a pointer to this object, so the log must outlive the gate that
  // holds the sender.
  AlertSmsGate::Sender sender() {
    return [this](const std::string& phone, const std::string& label) {
      calls.emplace_back(phone, label);
      // Copied before the front element is erased. The list must hold at least one result, since
      // front() on an empty vector is undefined.
      SmsResult r = results.front();
      if (results.size() > 1) results.erase(results.begin());
      return r;
    };
  }
};

TEST_F(AlertSmsTest, OneSmsPerOwnerAndInterval) {
  double now = 10000;
  SenderLog log{{}, {{true, "sent"}}};
  // The clock reads the local variable by reference, so adding to now moves the gate's time.
  AlertSmsGate gate(
      3600, [&] { return now; }, log.sender());
  EXPECT_TRUE(gate.handle_alert("coA", alert(owner_a_)));
  // 600 seconds into a window of 3600 the second alert is held back without reaching the sender.
  now += 600;
  EXPECT_FALSE(gate.handle_alert("coA", alert(owner_a_)));
  EXPECT_EQ(log.calls.size(), 1u);
  EXPECT_EQ(log.calls[0], (std::pair<std::string, std::string>{"13800000001", "账号"}));
  // This brings the clock to 13600, exactly 3600 after the first message, so a window is over as
  // soon as the full interval has passed.
  now += 3000;
  EXPECT_TRUE(gate.handle_alert("coA", alert(owner_a_)));
  EXPECT_EQ(log.calls.size(), 2u);
}

TEST_F(AlertSmsTest, FailedSendGivesTheWindowBack) {
  double now = 10000;
  SenderLog log{{}, {{false, "send failed: boom"}, {true, "sent"}}};
  AlertSmsGate gate(
      3600, [&] { return now; }, log.sender());
  EXPECT_FALSE(gate.handle_alert("coA", alert(owner_a_)));
  // The failed attempt leaves no time behind, so the alert 600 seconds later goes out and its own
  // time, 10600, is stored.
  EXPECT_FALSE(gate.last_sent(owner_a_).has_value());
  now += 600;
  EXPECT_TRUE(gate.handle_alert("coA", alert(owner_a_)));
  EXPECT_EQ(gate.last_sent(owner_a_), 10600.0);
  EXPECT_EQ(log.calls.size(), 2u);
}

TEST_F(AlertSmsTest, FailureAfterAnEarlierSmsRestoresThePreviousTime) {
  double now = 10000;
  SenderLog log{{}, {{true, "sent"}, {false, "send failed: x"}}};
  AlertSmsGate gate(
      3600, [&] { return now; }, log.sender());
  EXPECT_TRUE(gate.handle_alert("coA", alert(owner_a_)));
  // 4000 seconds are more than the interval, so the second alert does reach the sender and fails
  // there.
  now += 4000;
  EXPECT_FALSE(gate.handle_alert("coA", alert(owner_a_)));
  // The time goes back to that of the last message that was sent, neither to the failed attempt at
  // 14000 nor to nothing.
  EXPECT_EQ(gate.last_sent(owner_a_), 10000.0);
}

TEST_F(AlertSmsTest, ThrowingSenderGivesTheWindowBackAndPropagates) {
  double now = 10000;
  AlertSmsGate gate(
      3600, [&] { return now; },
      [](const std::string&, const std::string&) -> SmsResult {
        // An exception has to undo the window just as a failed result does. Otherwise the owner
        // would get no alert for a whole interval although none was sent.
        throw std::runtime_error("lookup failed");
      });
  EXPECT_THROW(gate.handle_alert("coA", alert(owner_a_)), std::runtime_error);
  EXPECT_FALSE(gate.last_sent(owner_a_).has_value());
}

TEST_F(AlertSmsTest, NothingHappensWithoutKindOwnerOrPhone) {
  // The sender would succeed if asked, so an empty call list proves that the alerts stopped before
  // it.
  SenderLog log{{}, {{true, "sent"}}};
  AlertSmsGate gate(
      3600, [] { return 1.0; }, log.sender());
  Json other_kind = alert(owner_a_, {{"kind", "other"}});
  Json no_owner = alert(0);
  Json text_owner = alert(owner_b_, {{"owner_user_id", std::to_string(owner_b_)}});
  EXPECT_FALSE(gate.handle_alert("coA", other_kind));
  EXPECT_FALSE(gate.handle_alert("coA", no_owner));
  EXPECT_FALSE(gate.handle_alert("coA", text_owner));  // owner of coB: no number held by coA
  EXPECT_TRUE(log.calls.empty());
  // Without a number no window is opened, so a later alert for this owner is not held back.
  EXPECT_FALSE(gate.last_sent(owner_b_).has_value());
}

TEST_F(AlertSmsTest, MockModePrintsAndUsesUpTheWindow) {
  env().set("SMS_SIGN_NAME", "Korvana");
  env().set("SMS_ALERT_TEMPLATE_CODE", "SMS_1");
  env().set("SMS_ALERT_TEMPLATE_HAS_ACCOUNT", "yes");
  double now = 500;
  // No sender is passed, so the gate uses its built-in one, which prints in mock mode.
  AlertSmsGate gate(3600, [&] { return now; });
  CaptureStdout();
  bool sent = gate.handle_alert("coA", alert(owner_a_, {{"account_id", "张三"}}));
  std::string out = GetCapturedStdout();
  EXPECT_TRUE(sent);
  // The account appears in the parameter because the template is declared to have one. Its
  // characters are printed as they are, without escapes.
  EXPECT_NE(
      out.find(
          R"([SMS-MOCK] cdp_alert phone=13800000001 sign=Korvana tmpl=SMS_1 param={"account":"张三"})"),
      std::string::npos)
      << out;
  // A printed message counts as sent and therefore starts the window.
  EXPECT_EQ(gate.last_sent(owner_a_), 500.0);
}

// ---- the real sender ----

class SmsSenderTest : public AlertSmsTest {
 protected:
  // The base setup has to run first because it unsets the mock switch, which is then turned off
  // here so that messages really go to the fake service.
  void SetUp() override {
    AlertSmsTest::SetUp();
    env().set("SMS_MOCK", "off");
    env().set("SMS_SIGN_NAME", "快速招聘");
    env().set("SMS_ALERT_TEMPLATE_CODE", "SMS_2");
    env().set("SMS_ACCESS_KEY_ID", "id-1");
    env().set("SMS_ACCESS_KEY_SECRET", "secret-1");
    env().set("SMS_ENDPOINT", sms_.endpoint());
  }
  // Holds the same key as the environment setting above, which lets the fake check each request's
  // signature. As a member it exists before SetUp asks for its endpoint.
  korvana::testing::FakeSms sms_{"secret-1"};
};

TEST_F(SmsSenderTest, SignedRequestCarriesTheAlert) {
  // Only with this switch does the request carry the account. The refusal tests leave it unset and
  // expect an empty parameter.
  env().set("SMS_ALERT_TEMPLATE_HAS_ACCOUNT", "1");
  SmsResult r = send_cdp_alert_sms("13800000001", "5678");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.detail, "sent");
  auto sends = sms_.sends();
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_TRUE(sends[0].signature_ok);
  EXPECT_EQ(sends[0].phone, "13800000001");
  EXPECT_EQ(sends[0].sign_name, "快速招聘");
  EXPECT_EQ(sends[0].template_code, "SMS_2");
  EXPECT_EQ(sends[0].template_param, R"({"account":"5678"})");
  EXPECT_EQ(sends[0].access_key_id, "id-1");
}

// The code and message are what the fake service answers, and detail is what the caller should get
// back.
struct FailCase {
  const char* name;
  const char* code;
  const char* message;
  const char* detail;
};

class SmsFailureTest : public SmsSenderTest, public ::testing::WithParamInterface<FailCase> {};

TEST_P(SmsFailureTest, RefusalsBecomeSendFailed) {
  sms_.reply(GetParam().code, GetParam().message);
  SmsResult r = send_cdp_alert_sms("13800000001", "x");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.detail, GetParam().detail);
  // The refused request did arrive at the service, and at() would throw if none had been recorded.
  EXPECT_TRUE(sms_.sends().at(0).template_param.empty());
}

// The service's own message is passed on when there is one. If it is empty, the code takes its
// place, so the failure still has a reason.
INSTANTIATE_TEST_SUITE_P(
    Replies, SmsFailureTest,
    ::testing::Values(FailCase{"with_message", "isv.BUSINESS_LIMIT_CONTROL", "触发分钟级流控",
                               "send failed: 触发分钟级流控"},
                      FailCase{"code_only", "isv.MOBILE_NUMBER_ILLEGAL", "",
                               "send failed: sms code=isv.MOBILE_NUMBER_ILLEGAL"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SmsSenderTest, WrongSecretAndMissingTemplateFail) {
  // The fake still checks with the original key, so the signature no longer matches.
  env().set("SMS_ACCESS_KEY_SECRET", "other");
  SmsResult wrong = send_cdp_alert_sms("13800000001", "x");
  EXPECT_FALSE(wrong.ok);
  // Only the start is compared, since the rest is the service's wording.
  EXPECT_EQ(wrong.detail.rfind("send failed: ", 0), 0u);
  env().set("SMS_ALERT_TEMPLATE_CODE", "");
  // The first send has already used the settings, so they are reloaded for the emptied template
  // code to count.
  reload_sms_settings_for_tests();
  EXPECT_EQ(send_cdp_alert_sms("13800000001", "x").detail,
            "send failed: SMS_ALERT_TEMPLATE_CODE 未配置");
  // The template is still missing here, so this answer also shows that the phone is checked before
  // the template.
  EXPECT_EQ(send_cdp_alert_sms("", "x").detail, "no phone");
}

// Sign-up and login codes go out through the same service, with mock off.
TEST_F(SmsSenderTest, VerificationCodesAreSentThroughTheService) {
  env().set("SMS_VERIFY_TEMPLATE_CODE", "SMS_9");
  // Connects the verification codes to the SMS service for the whole process, which is why the end
  // of the test removes the sender again.
  install_verification_code_sender();
  struct Case {
    const char* why;
    const char* reply_code;
    const char* reply_message;
    const char* template_code;
    std::string message;  // of request_code
  } cases[] = {
      {"sent", "OK", "OK", "SMS_9", "验证码已发送"},
      {"refused by the service", "isv.BUSINESS_LIMIT_CONTROL", "触发分钟级流控", "SMS_9",
       "短信发送失败: 触发分钟级流控"},
      {"no template", "OK", "OK", "", "短信发送失败: SMS_VERIFY_TEMPLATE_CODE 未配置"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    sms_.reply(c.reply_code, c.reply_message);
    env().set("SMS_VERIFY_TEMPLATE_CODE", c.template_code);
    // The fake keeps the requests of earlier cases, so each case is judged by how many were added.
    size_t before = sms_.sends().size();
    // A new store for each case keeps the codes and request times of the previous one out of it.
    // The fixed clock and code make the sent parameter predictable.
    auth::SmsCodeStore store([] { return 1000.0; }, nullptr, [] { return std::string("424242"); });
    auth::CodeRequest r = store.request_code("13800000001");
    EXPECT_EQ(r.message, c.message);
    EXPECT_EQ(r.ok, c.message == "验证码已发送");
    EXPECT_EQ(r.dev_code, "");  // never handed back outside mock mode
    auto sends = sms_.sends();
    // A missing template is noticed before any request is made. A refusal by the service, in
    // contrast, still counts as one request.
    if (std::string(c.template_code).empty()) {
      EXPECT_EQ(sends.size(), before);
      continue;
    }
    ASSERT_EQ(sends.size(), before + 1);
    EXPECT_TRUE(sends.back().signature_ok);
    EXPECT_EQ(sends.back().phone, "13800000001");
    EXPECT_EQ(sends.back().sign_name, "快速招聘");
    EXPECT_EQ(sends.back().template_code, "SMS_9");
    EXPECT_EQ(sends.back().template_param, R"({"code":"424242"})");
  }
  auth::set_sms_sender(nullptr);
}

TEST_F(SmsSenderTest, FailedRealSendLeavesTheWindowOpen) {
  sms_.reply("isv.DAY_LIMIT_CONTROL", "日限流");
  double now = 100;
  AlertSmsGate gate(3600, [&] { return now; });
  EXPECT_FALSE(gate.handle_alert("coA", alert(owner_a_)));
  EXPECT_FALSE(gate.last_sent(owner_a_).has_value());
  sms_.reply("OK", "OK");
  // One minute is far inside the interval, so the second alert passes only because the refused one
  // gave its window back. The service has seen both requests.
  now += 60;
  EXPECT_TRUE(gate.handle_alert("coA", alert(owner_a_)));
  EXPECT_EQ(sms_.sends().size(), 2u);
}

TEST(AliyunSignature, PercentEncodingFollowsRfc3986) {
  // A space becomes %20 and not a plus sign, the asterisk is encoded and the tilde is not, which
  // is where this differs from form encoding. The accented letter is encoded as its two UTF-8
  // bytes, C3 and A9.
  EXPECT_EQ(aliyun_percent_encode("a b*c~d/é+"), "a%20b%2Ac~d%2F%C3%A9%2B");
}

TEST(SmsSettings, MockModeIsOnUnlessSwitchedOff) {
  korvana::testing::EnvGuard env;
  // Null stands for an unset variable. Letter case and surrounding blanks do not matter, and an
  // unknown word keeps mock mode on, so a mistyped value does not start sending real messages.
  for (auto [value, mock] : std::vector<std::pair<const char*, bool>>{{nullptr, true},
                                                                      {"", true},
                                                                      {"true", true},
                                                                      {"FALSE", false},
                                                                      {"0", false},
                                                                      {"no", false},
                                                                      {" off ", false},
                                                                      {"whatever", true}}) {
    if (value)
      env.set("SMS_MOCK", value);
    else
      env.unset("SMS_MOCK");
    EXPECT_EQ(is_mock_mode(), mock) << (value ? value : "unset");
  }
  EXPECT_EQ(build_alert_param("张三"), R"({"account":"张三"})");
}

// ---- the client's alert phone file ----

TEST_F(AlertSmsTest, LocalAlertPhoneFile) {
  // No file exists yet, which reads as no number and not as an error.
  EXPECT_FALSE(get_alert_phone().has_value());
  // The country code and dashes are removed before the number is stored, and the result hands back
  // the stored form.
  auto ok = set_alert_phone("+86 138-0013-8000");
  EXPECT_TRUE(ok.ok);
  EXPECT_EQ(ok.value, "13800138000");
  EXPECT_EQ(get_alert_phone(), "13800138000");
  auto bad = set_alert_phone("12345");
  EXPECT_FALSE(bad.ok);
  // On failure the same field holds the error text, so callers must look at ok before using it as
  // a number.
  EXPECT_EQ(bad.value, "手机号格式不正确");
  // The refused number leaves the stored one in place.
  EXPECT_EQ(get_alert_phone(), "13800138000");
  // An empty phone and, below, text that is not JSON both read as no number, so a damaged file
  // does not make the lookup fail.
  korvana::testing::write_file(alert_phone_path(), "{\"phone\": \"\"}");
  EXPECT_FALSE(get_alert_phone().has_value());
  korvana::testing::write_file(alert_phone_path(), "not json");
  EXPECT_FALSE(get_alert_phone().has_value());
  clear_alert_phone();
  // The second call finds no file and must still go through without an error.
  clear_alert_phone();
  EXPECT_FALSE(std::filesystem::exists(alert_phone_path()));
}

}  // namespace
}  // namespace korvana::notify
