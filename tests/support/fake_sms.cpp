#include "tests/support/fake_sms.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <map>

#include "src/http/request.hpp"

namespace korvana::testing {
namespace {

std::string encode(std::string_view text) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char ch : text) {
    if (isalnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
      out += static_cast<char>(ch);
    } else {
      out += '%';
      out += kHex[ch >> 4];
      out += kHex[ch & 15];
    }
  }
  return out;
}

std::string expected_signature(const std::map<std::string, std::string>& params,
                               const std::string& secret) {
  std::string query;
  for (const auto& [k, v] : params) {
    if (!query.empty()) query += "&";
    query += encode(k) + "=" + encode(v);
  }
  std::string to_sign = "GET&%2F&" + encode(query);
  std::string key = secret + "&";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(to_sign.data()), to_sign.size(), digest, &len);
  std::string b64(4 * ((len + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), digest, static_cast<int>(len));
  return b64;
}

}  // namespace

FakeSms::FakeSms(std::string access_key_secret) : secret_(std::move(access_key_secret)) {
  server_.on("GET", "/", [this](const RecordedRequest& req) { return answer(req); });
}

std::string FakeSms::endpoint() const { return server_.base_url() + "/"; }

void FakeSms::reply(std::string code, std::string message) {
  std::lock_guard lock(mu_);
  code_ = std::move(code);
  message_ = std::move(message);
}

std::vector<FakeSmsSend> FakeSms::sends() const {
  std::lock_guard lock(mu_);
  return sends_;
}

FakeAnswer FakeSms::answer(const RecordedRequest& req) {
  std::map<std::string, std::string> params;
  std::string signature;
  for (const auto& [k, v] : http::parse_query(req.query)) {
    if (k == "Signature")
      signature = v;
    else
      params[k] = v;
  }
  FakeSmsSend send;
  send.phone = params["PhoneNumbers"];
  send.sign_name = params["SignName"];
  send.template_code = params["TemplateCode"];
  send.template_param = params.count("TemplateParam") ? params["TemplateParam"] : "";
  send.access_key_id = params["AccessKeyId"];
  send.signature_ok = params["Action"] == "SendSms" && params["SignatureMethod"] == "HMAC-SHA1" &&
                      !signature.empty() && signature == expected_signature(params, secret_);
  std::lock_guard lock(mu_);
  sends_.push_back(send);
  if (!send.signature_ok)
    return FakeAnswer::json(
        {{"Code", "SignatureDoesNotMatch"},
         {"Message", "Specified signature is not matched with our calculation."}},
        400);
  Json body = {{"RequestId", "fake-request"}, {"Code", code_}};
  if (!message_.empty()) body["Message"] = message_;
  return FakeAnswer::json(body);
}

}  // namespace korvana::testing
