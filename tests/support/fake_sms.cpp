/*
 * Answers each SMS call by recomputing its signature from the query it received. The handler
 * parses the query, keeps the signature apart from the other parameters, and records the call
 * whether or not the signature matches. Only a matching call gets the scripted reply; the others
 * get status 400. One mutex guards the scripted reply and the recorded calls.
 */
#include "tests/support/fake_sms.hpp"

#include <map>

#include "src/core/base64.hpp"
#include "src/core/digest.hpp"
#include "src/http/request.hpp"

namespace korvana::testing {
namespace {

// Percent-encodes with uppercase hex, so a space becomes "%20", not "+". Reading bytes as unsigned
// keeps the shifts and isalnum valid above 0x7F: 0xE4 gives "%E4".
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

// The map iterates in key order, which gives the sorted query the signature is defined over.
// Values end up encoded twice: "a b" is "a%20b" in the query and "a%2520b" in the signed text.
std::string expected_signature(const std::map<std::string, std::string>& params,
                               const std::string& secret) {
  std::string query;
  for (const auto& [k, v] : params) {
    if (!query.empty()) query += "&";
    query += encode(k) + "=" + encode(v);
  }
  std::string to_sign = "GET&%2F&" + encode(query);
  return core::base64_encode(core::hmac_sha1(secret + "&", to_sign));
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
  // Indexing would insert an absent key, and the empty entry would then enter the signed query.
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
