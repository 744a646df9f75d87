// A loopback stand-in for the Alibaba Cloud SMS service: checks the
// signature of each SendSms call with the secret it was given and answers
// with the scripted reply code.
//
//   FakeSms sms("secret");
//   env.set("SMS_ENDPOINT", sms.endpoint());
//   ... send ...
//   EXPECT_EQ(sms.sends().at(0).phone, "13800138000");
#pragma once
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/fake_http_server.hpp"

namespace korvana::testing {

struct FakeSmsSend {
  std::string phone;
  std::string sign_name;
  std::string template_code;
  std::string template_param;  // "" when absent
  std::string access_key_id;
  bool signature_ok = false;
};

class FakeSms {
 public:
  explicit FakeSms(std::string access_key_secret);

  // "http://127.0.0.1:<port>/".
  std::string endpoint() const;
  // The reply of later calls: Code `code` ("OK" for success) with
  // `message` (omitted when empty). A call with a bad signature always
  // gets Code "SignatureDoesNotMatch".
  void reply(std::string code, std::string message = "");
  std::vector<FakeSmsSend> sends() const;

 private:
  FakeAnswer answer(const RecordedRequest& req);

  std::string secret_;
  mutable std::mutex mu_;
  std::string code_ = "OK";
  std::string message_ = "OK";
  std::vector<FakeSmsSend> sends_;
  FakeHttpServer server_;
};

}  // namespace korvana::testing
