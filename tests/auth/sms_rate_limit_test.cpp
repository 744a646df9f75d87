#include <gtest/gtest.h>

#include "src/auth/rate_limit.hpp"
#include "src/auth/sms.hpp"
#include "tests/support/env_guard.hpp"

namespace korvana::auth {
namespace {

TEST(Phones, NormaliseAndValidate) {
  struct Case {
    std::string raw, normalised;
    bool valid;
  } cases[] = {
      {" +86 138-0013-8000 ", "13800138000", true},
      {"0086 13800138000", "13800138000", true},
      {"8613800138000", "13800138000", true},       // 13 characters: "86" removed
      {"86 13800138000", "13800138000", true},      // blanks go first
      {"86138001380001", "86138001380001", false},  // 14 characters: kept
      {"1380013800", "1380013800", false},          // 10 digits
      {"1380013800a", "1380013800a", false},
      {"23800138000", "23800138000", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_phone(c.raw), c.normalised) << c.raw;
    EXPECT_EQ(looks_like_phone(c.raw), c.valid) << c.raw;
  }
  EXPECT_EQ(normalize_phone(std::nullopt), "");
}

struct SmsFixture : ::testing::Test {
  void SetUp() override { env.unset("SMS_MOCK"); }
  double now = 1000.0;
  std::vector<std::pair<std::string, std::string>> sent;
  std::string fail_with;
  int drawn = 0;
  SmsCodeStore store{[this] { return now; },
                     [this](const std::string& phone, const std::string& code) {
                       if (!fail_with.empty()) throw std::runtime_error(fail_with);
                       sent.emplace_back(phone, code);
                     },
                     [this] { return "12345" + std::to_string(drawn++ % 10); }};
  korvana::testing::EnvGuard env;
};

TEST_F(SmsFixture, RequestWaitReplaceAndSingleUse) {
  const std::string phone = "13800138000";
  EXPECT_EQ(store.request_code("12345").message, "手机号格式不正确");
  auto first = store.request_code(phone);
  EXPECT_TRUE(first.ok);
  EXPECT_EQ(first.message, "验证码已发送");
  EXPECT_EQ(first.dev_code, "");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].second, "123450");

  now += 30.5;
  auto early = store.request_code(phone);
  EXPECT_FALSE(early.ok);
  EXPECT_EQ(early.message, "请等待 29s 后再获取");
  now += 29.25;  // 0.25 s before the minute
  EXPECT_EQ(store.request_code(phone).message, "请等待 0s 后再获取");
  now += 0.25;
  EXPECT_TRUE(store.request_code(phone).ok);  // replaces the first code
  EXPECT_EQ(store.verify_code(phone, "123450").message, "验证码不正确");
  EXPECT_EQ(store.verify_code(phone, " 123451 ").message, "ok");
  EXPECT_EQ(store.verify_code(phone, "123451").message, "请先获取验证码");
  EXPECT_EQ(store.verify_code("", "1").message, "手机号或验证码为空");
  EXPECT_EQ(store.verify_code(phone, "").message, "手机号或验证码为空");
}

TEST_F(SmsFixture, ExpiryAtThreeHundredSeconds) {
  const std::string phone = "13900139000";
  store.request_code(phone);
  now += 300;
  EXPECT_TRUE(store.verify_code(phone, "123450").ok);
  now += 61;
  store.request_code(phone);
  now += 301;
  EXPECT_EQ(store.verify_code(phone, "123451").message, "验证码已过期，请重新获取");
  EXPECT_EQ(store.verify_code(phone, "123451").message, "请先获取验证码");
}

TEST_F(SmsFixture, FiveWrongTriesVoidTheCode) {
  const std::string phone = "13700137000";
  store.request_code(phone);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(store.verify_code(phone, "000000").message, "验证码不正确");
  EXPECT_TRUE(store.verify_code(phone, "123450").ok);  // four wrong tries leave it usable

  now += 60;
  store.request_code(phone);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(store.verify_code(phone, "000000").message, "验证码不正确");
  EXPECT_EQ(store.verify_code(phone, "123451").message, "请先获取验证码");
  // The void code still holds the resend interval.
  EXPECT_FALSE(store.request_code(phone).ok);
  now += 60;
  EXPECT_TRUE(store.request_code(phone).ok);
  EXPECT_TRUE(store.verify_code(phone, "123452").ok);
}

TEST_F(SmsFixture, MockModeAndSenderFailure) {
  env.set("SMS_MOCK", " Yes ");
  EXPECT_TRUE(is_mock_mode());
  auto mocked = store.request_code("13800138000");
  EXPECT_EQ(mocked.message, "验证码已发送（开发模式）");
  EXPECT_EQ(mocked.dev_code, "123450");
  EXPECT_TRUE(sent.empty());
  for (const char* off : {"", "maybe", "0"}) {
    env.set("SMS_MOCK", off);
    EXPECT_FALSE(is_mock_mode()) << off;
  }
  fail_with = "isv.BUSINESS_LIMIT_CONTROL";
  auto failed = store.request_code("13600136000");
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.message, "短信发送失败: isv.BUSINESS_LIMIT_CONTROL");
  EXPECT_EQ(store.request_code("13600136000").message, "请等待 60s 后再获取");
}

TEST(LoginRateLimits, AddressWindow) {
  double now = 0;
  LoginRateLimiter limiter([&] { return now; });
  for (int i = 0; i < 20; ++i) {
    EXPECT_TRUE(limiter.check_ip("10.0.0.1").allowed);
    now += 1;
  }
  auto refused = limiter.check_ip("10.0.0.1");
  EXPECT_FALSE(refused.allowed);
  EXPECT_EQ(refused.message, "请求过于频繁，请稍后再试");
  EXPECT_TRUE(limiter.check_ip("10.0.0.2").allowed);
  now = 60;  // the request at t=0 is no longer newer than now - 60
  EXPECT_TRUE(limiter.check_ip("10.0.0.1").allowed);
  EXPECT_FALSE(limiter.check_ip("10.0.0.1").allowed);
}

TEST(LoginRateLimits, PhoneLockoutSlides) {
  double now = 0;
  LoginRateLimiter limiter([&] { return now; });
  const std::string phone = "13800138000";
  for (int i = 0; i < 4; ++i) limiter.record_failure(phone);
  EXPECT_TRUE(limiter.check_phone(phone).allowed);
  limiter.record_success(phone);  // success before the fifth failure clears
  limiter.record_failure(phone);
  EXPECT_TRUE(limiter.check_phone(phone).allowed);

  for (int i = 0; i < 4; ++i) {
    now += 10;
    limiter.record_failure(phone);  // failures at 0, 10, 20, 30, 40
  }
  auto locked = limiter.check_phone(phone);
  EXPECT_FALSE(locked.allowed);
  EXPECT_EQ(locked.message, "登录失败次数过多，请 14 分钟后再试");  // 860 s left
  now = 890;
  EXPECT_EQ(limiter.check_phone(phone).message, "登录失败次数过多，请 1 分钟后再试");
  now = 900;  // the failure at 0 leaves the window
  EXPECT_TRUE(limiter.check_phone(phone).allowed);
  limiter.record_failure(phone);
  EXPECT_FALSE(limiter.check_phone(phone).allowed);
}

}  // namespace
}  // namespace korvana::auth
