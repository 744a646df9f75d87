/*
 * Sends requests to the sign-up, login, SMS-code, company and agent-token routes inside the test
 * process, then checks the status, the JSON and the rows left in the database. Most tests go
 * through AuthApiTest::call, which builds the request, hands it to the app and parses the answer
 * into a Reply. The code store and the login limiter read the fixture's clock, so a test steps
 * over a resend interval or a lockout by adding seconds. A phone needs a requested code before it
 * can register, and the helpers that fetch one move that clock. Later tests also call the
 * client-address functions directly, or put the routes behind the identity middleware.
 */
#include "webapp/routers/auth_api.hpp"

#include <gtest/gtest.h>

#include <latch>
#include <set>
#include <thread>

#include "src/auth/client_address.hpp"
#include "src/auth/rate_limit.hpp"
#include "src/auth/security.hpp"
#include "src/auth/sms.hpp"
#include "src/core/text.hpp"
#include "src/http/http.hpp"
#include "src/storage/auth_tables.hpp"
#include "src/storage/db.hpp"
#include "src/storage/platform_tables.hpp"
#include "tests/storage/storage_fixture.hpp"
#include "tests/support/log_capture.hpp"
#include "webapp/middleware.hpp"
#include "webapp/signed_in_user.hpp"

namespace korvana::webapp {
namespace {

// One parsed answer. The body is null when the response was not JSON. Status 0 means no answer was
// stored, which is how the slots of the racing test start out. detail() suits refusals whose
// detail is one message; the 422 for an over-wide company name carries a list there, so that test
// indexes body directly.
struct Reply {
  int status = 0;
  Json body;
  std::string detail() const { return json_str(body, "detail"); }
};

// Base of the route tests: a database from StorageTest, the settings the routes read, and an app
// with the auth router mounted on a store and a limiter the tests can reach. Tests may call sms_
// directly to ask whether a code is still outstanding, which no route reveals without a side
// effect.
class AuthApiTest : public korvana::testing::StorageTest {
 protected:
  // The settings are written before the credentials are reset and the router is mounted, so
  // nothing built here works from values left by an earlier test.
  void SetUp() override {
    StorageTest::SetUp();
    env().set("SMS_MOCK", "true");
    env().set("SMS_MOCK_SHOW_CODE", "true");  // the suites sign in with the code handed back
    // A signing key is mandatory under the remote mode set on the next line: without one,
    // registration answers 500, as the test that unsets it shows.
    env().set("JWT_SECRET", "test-secret-for-access-tokens");
    env().set("DEPLOY_MODE", "remote");
    // The suites below ask many codes from one address; the cap has its own test.
    env().set("AUTH_SEND_CODE_PER_HOUR", "1000");
    // With no proxy named here, an X-Forwarded-For header changes nothing and requests are counted
    // by their peer address. Tests that need a proxy name one themselves.
    env().unset("AUTH_TRUSTED_PROXIES");
    auth::reset_credentials_for_tests();
    storage::init_db();
    // The lambda reads now_ at each call instead of copying it, so adding to now_ moves the store
    // at once. The limiter below shares the same clock, and both therefore stay in step.
    sms_ = std::make_unique<auth::SmsCodeStore>([this] { return now_; });
    limiter_ = std::make_unique<auth::LoginRateLimiter>([this] { return now_; });
    // The router receives raw pointers; the fixture keeps ownership, so both objects must outlive
    // app_.
    app_.mount(auth_router({sms_.get(), limiter_.get()}));
  }
  // Credentials are reset again so the test key does not carry over into whatever runs next in
  // this process.
  void TearDown() override {
    auth::reset_credentials_for_tests();
    StorageTest::TearDown();
  }

  // Runs one request through app_ on the caller's own thread, with no socket. A null body sends
  // neither content nor Content-Type, and an empty token sends no Authorization header. The
  // default peer is loopback, which together with the absence of proxy headers lets the mock code
  // come back. Several threads may call this at once, provided none of them changes now_.
  Reply call(const std::string& method, const std::string& path, const Json& body = nullptr,
             const std::string& token = "", const std::string& address = "127.0.0.1",
             http::Headers headers = {}) {
    // Added after the caller's own headers, and with the exact "Bearer " scheme. A test that needs
    // another scheme has to build its request itself.
    if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
    if (!body.is_null()) headers.emplace_back("Content-Type", "application/json");
    http::Request req(method, "/api/auth" + path, headers, body.is_null() ? "" : dump_http(body));
    // The peer address belongs to the connection, not to the headers, so it is set apart. This is
    // what lets a test pair any peer with any X-Forwarded-For.
    req.set_remote_address(address);
    http::Response res = app_.handle(req);
    return {res.status, parse_json_or(res.body, nullptr)};
  }

  // Requests a code and returns it, leaving the clock 61 seconds later. Codes live 300 seconds, so
  // five calls (305 seconds) after a code was issued it has expired: fetch a code close to where
  // it is used. Since now_ is a plain double, this must not run on several threads.
  std::string code_for(const std::string& phone) {
    // Sent from loopback without headers, the one kind of request that gets dev_code back when
    // SMS_MOCK_SHOW_CODE is on.
    Reply r = call("POST", "/send-code", {{"phone", phone}});
    EXPECT_EQ(r.status, 200) << r.body;
    now_ += 61;  // past the resend interval for the next request
    return json_str(r.body, "dev_code");
  }

  // Registers a company; returns the reply.
  Reply sign_up(const std::string& phone, const std::string& company = "Acme",
                Json extra = Json::object()) {
    // Building the body already requests the code, so each sign_up moves the clock by 61 seconds
    // before it registers.
    Json body = {{"company_name", company},
                 {"phone", phone},
                 {"code", code_for(phone)},
                 {"password", "secret1"}};
    // Keys in extra replace the defaults or add to them. Replacing "phone" here would leave a code
    // that was issued for the other number.
    body.update(extra);
    return call("POST", "/register", body);
  }

  // Seconds on the fake clock. Only differences matter; the starting value is arbitrary. Declared
  // before the store and the limiter, it is destroyed after them, so their clock lambdas never
  // outlive it.
  double now_ = 100000;
  std::unique_ptr<auth::SmsCodeStore> sms_;
  std::unique_ptr<auth::LoginRateLimiter> limiter_;
  // Declared last so that it is destroyed first, while the store and limiter its router points to
  // still exist.
  http::App app_;
};

// The phone is stored and answered in its bare 11-digit form: "+86 138-0013-8000" loses the
// country code and the separators.
TEST_F(AuthApiTest, SendCodeInMockModeHandsTheCodeBack) {
  Reply r = call("POST", "/send-code", {{"phone", "+86 138-0013-8000"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body["phone"], "13800138000");
  EXPECT_EQ(r.body["ttl_seconds"], 300);
  EXPECT_EQ(r.body["mock"], true);
  EXPECT_EQ(json_str(r.body, "dev_code").size(), 6u);
  // call, unlike code_for, leaves the clock alone, so this second request falls inside the resend
  // interval. It also spells the phone differently, which shows the interval is kept per
  // normalized number.
  Reply again = call("POST", "/send-code", {{"phone", "13800138000"}});
  EXPECT_EQ(again.status, 429);
  EXPECT_NE(again.detail().find("等待"), std::string::npos);
  Reply bad = call("POST", "/send-code", {{"phone", "12345"}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.detail(), "手机号格式不正确");
  // A missing field is refused by body validation with 422, whereas a phone that is present but
  // malformed gets 400 from the route's own check.
  EXPECT_EQ(call("POST", "/send-code", Json::object()).status, 422);
}

// A mock code is handed back only when the operator opted in
// (SMS_MOCK_SHOW_CODE), and then only to a request straight from this
// machine: a loopback peer whose every header is one a browser or an HTTP
// client sends itself. Any other header, a proxy's in any case or spelling,
// even empty, or one nobody knows, keeps the code back. A same-machine
// forwarder that adds no header cannot be told from a browser here: it is
// shown the code only when opted in. Every code, shown or not, is in the
// server's log.
TEST_F(AuthApiTest, AMockCodeReachesOnlyAnOptedInDirectRequest) {
  // What chromium sends with the sign-in page's request.
  const http::Headers kChromiumHeaders = {
      {"Host", "127.0.0.1:8000"},
      {"Connection", "keep-alive"},
      {"Content-Length", "25"},
      {"sec-ch-ua", "\"Chromium\";v=\"131\", \"Not_A Brand\";v=\"24\""},
      {"sec-ch-ua-platform", "\"Linux\""},
      {"sec-ch-ua-mobile", "?0"},
      {"User-Agent", "Mozilla/5.0 (X11; Linux x86_64) Chrome/131.0.0.0 Safari/537.36"},
      {"Accept", "application/json"},
      {"Origin", "http://127.0.0.1:8000"},
      {"Sec-Fetch-Site", "same-origin"},
      {"Sec-Fetch-Mode", "cors"},
      {"Sec-Fetch-Dest", "empty"},
      {"Referer", "http://127.0.0.1:8000/login"},
      {"Accept-Encoding", "gzip, deflate, br, zstd"},
      {"Accept-Language", "zh-CN,zh;q=0.9"},
      {"Cookie", "theme=light"},
      {"Priority", "u=1, i"},
      {"Cache-Control", "no-cache"},
      {"Pragma", "no-cache"},
      {"DNT", "1"},
      {"If-None-Match", "\"abc\""},
  };
  // Appends without replacing: a name already in the first list ends up in the request twice. The
  // nginx case below therefore carries two Host and two Connection headers, as the header list
  // allows.
  auto with = [](http::Headers headers, const http::Headers& more) {
    headers.insert(headers.end(), more.begin(), more.end());
    return headers;
  };
  // One way a request can reach the server, with direct holding the expected verdict. The label
  // appears in the failure trace, so it should tell the case apart from its neighbours.
  struct Arrival {
    std::string label, peer;
    http::Headers headers;
    bool direct;
  };
  std::vector<Arrival> arrivals = {
      {"IPv4 loopback", "127.0.0.1", {}, true},
      {"another IPv4 loopback address", "127.0.0.2", {}, true},
      {"IPv6 loopback", "::1", {}, true},
      {"IPv6 loopback, long form", "0:0:0:0:0:0:0:1", {}, true},
      {"IPv4-mapped loopback", "::ffff:127.0.0.1", {}, true},
      {"IPv4-mapped loopback, upper case", "::FFFF:127.0.0.1", {}, true},
      {"a header-less forwarder on this machine", "127.0.0.1", {}, true},
      {"a private address", "10.0.0.1", {}, false},
      {"a public address", "203.0.113.5", {}, false},
      {"a public IPv6 address", "2001:db8::5", {}, false},
      {"a local proxy forwarding loopback", "127.0.0.1", {{"X-Forwarded-For", "127.0.0.1"}},
       false},
      {"IPv4-mapped public address", "::ffff:203.0.113.5", {}, false},
      {"chromium on this machine", "127.0.0.1", kChromiumHeaders, true},
      {"chromium on this machine over IPv6", "::1", kChromiumHeaders, true},
      {"chromium elsewhere", "203.0.113.5", kChromiumHeaders, false},
      {"curl on this machine", "127.0.0.1",
       {{"Host", "127.0.0.1:8000"}, {"User-Agent", "curl/8.5.0"}, {"Accept", "*/*"},
        {"Content-Length", "25"}},
       true},
      {"nginx adding the client's address under names of its own", "127.0.0.1",
       with(kChromiumHeaders, {{"Host", "127.0.0.1:8000"}, {"Connection", "close"},
                               {"Proxy-Client-IP", "203.0.113.5"},
                               {"X-Real-Client-IP", "203.0.113.5"}}),
       false},
      {"a header nobody knows", "127.0.0.1", with(kChromiumHeaders, {{"X-Hop", "1"}}), false},
      {"a client header spelled with '_'", "127.0.0.1", {{"User_Agent", "curl/8.5.0"}}, false},
  };
  // Headers a proxy, a CDN or a gateway may add, whether or not anything
  // here knows them: each one alone keeps the code back.
  for (const char* header :
       {"CF-Connecting-IPv6", "Fly-Client-IP", "X-Vercel-Forwarded-For", "WL-Proxy-Client-IP",
        "Proxy-Client-IP", "X-Real-Client-IP", "X-Client-Address", "X-ARR-ClientIP",
        "X-Azure-SocketIP", "X-Amzn-Source-IP", "X-Scheme", "CDN-Loop", "CF-Ray",
        "Akamai-Origin-Hop", "X-Original-URI", "X-Original-URL", "X-Rewrite-URL", "X-Coming-From",
        "X-Bluecoat-Via", "X-Nginx-Proxy", "X-Envoy-Internal", "Remote-Addr",
        "Sec-Forwarded-For", "Sec-Client-IP"}) {
    // The empty value matters: a check that looked at the header's content rather than its
    // presence would let it through. With 24 names this loop adds 48 cases.
    for (const char* value : {"203.0.113.5", ""}) {
      arrivals.push_back({"a proxy on this machine with " + std::string(header) + ": '" + value +
                              "'",
                          "127.0.0.1",
                          with(kChromiumHeaders, {{header, value}}),
                          false});
    }
  }
  // These names are sent alone, without the browser's headers, so the refusal cannot come from
  // some other header in the request. Thirteen names, two spellings, two values and two peers give
  // 104 cases.
  for (const char* header : {"X-Forwarded-For", "Forwarded", "X-Real-IP", "CF-Connecting-IP",
                             "X-Forwarded-Host", "X-Forwarded-Proto", "True-Client-IP", "Via",
                             "X-Client-IP", "X-Forwarded-Server", "X_Forwarded_For",
                             "X-Original-Forwarded-For", "X-Original-Host"}) {
    // Header names are case-insensitive in HTTP, so the lower-case form has to be recognised as
    // the same header.
    for (const std::string& name : {std::string(header), core::lower(header)}) {
      for (const char* value : {"203.0.113.5", ""}) {
        for (const char* peer : {"127.0.0.1", "::1"}) {
          arrivals.push_back({"nginx on " + std::string(peer) + " with " + name + ": '" + value +
                                  "'",
                              peer,
                              {{name, value}},
                              false});
        }
      }
    }
  }
  // The name a request asks for: a proxy passing on the client's
  // (`proxy_set_header Host $host`) names something other than this machine.
  struct Host {
    // The raw Host header, including forms that do not parse: an empty or non-numeric port, two
    // ports, an unclosed bracket, or nothing at all. Those count as not naming this machine.
    const char* value;
    bool names_this_machine;
  };
  for (const Host& h : std::vector<Host>{{"localhost", true},
                                         {"localhost:8000", true},
                                         {"LocalHost:8000", true},
                                         {"127.0.0.1", true},
                                         {"127.0.0.1:8000", true},
                                         {"127.0.0.2:8000", true},
                                         {"[::1]", true},
                                         {"[::1]:8000", true},
                                         {"[::ffff:127.0.0.1]:8000", true},
                                         {"hr.example.com", false},
                                         {"hr.example.com:443", false},
                                         {"203.0.113.5:8000", false},
                                         {"10.0.0.1", false},
                                         {"0.0.0.0:8000", false},
                                         {"[2001:db8::5]:8000", false},
                                         {"localhost.example.com", false},
                                         {"127.0.0.1.nip.io:8000", false},
                                         {"localhost:8000:8000", false},
                                         {"localhost:", false},
                                         {"localhost:http", false},
                                         {"[::1]x", false},
                                         {"[::1", false},
                                         {"", false}}) {
    // Both peers are loopback and the other headers are ones curl sends, so the Host value alone
    // decides the outcome of these cases.
    for (const char* peer : {"127.0.0.1", "::1"}) {
      arrivals.push_back({"Host '" + std::string(h.value) + "' from " + peer, peer,
                          {{"Host", h.value}, {"User-Agent", "curl/8.5.0"}, {"Accept", "*/*"}},
                          h.names_this_machine});
    }
  }
  // The first Host still names this machine. One further Host naming something else is enough to
  // keep the code back, so reading only the first would not do.
  arrivals.push_back({"chromium's request with a second Host naming a site", "127.0.0.1",
                      with(kChromiumHeaders, {{"Host", "hr.example.com"}}), false});
  // A peer the operator named a proxy is one, whatever it sends.
  env().set("TRUSTED_PROXIES", "127.0.0.20, ::ffff:127.0.0.21");
  env().set("AUTH_TRUSTED_PROXIES", "127.0.0.23");
  for (const char* peer : {"127.0.0.20", "127.0.0.21", "::ffff:127.0.0.20", "127.0.0.23"})
    arrivals.push_back({"a peer named in the trusted proxies: " + std::string(peer), peer,
                        {{"Host", "127.0.0.1:8000"}, {"User-Agent", "curl/8.5.0"}},
                        false});
  // Runs on across the three settings, so no phone is asked twice and the resend interval never
  // interferes while the clock stands still.
  int n = 0;
  // Only "true" opts in. The empty and the "false" setting must both hide the code, even from a
  // direct request.
  for (const char* opted_in : {"true", "", "false"}) {
    env().set("SMS_MOCK_SHOW_CODE", opted_in);
    const bool shown_at_all = std::string(opted_in) == "true";
    for (const Arrival& a : arrivals) {
      SCOPED_TRACE(a.label + " / SMS_MOCK_SHOW_CODE=" + opted_in);
      // Seven digits plus a four-digit number make the 11 digits of a phone. The table's 222 cases
      // under three settings make 666 requests, which keeps the suffix at four digits and stays
      // below the fixture's cap of 1000 an hour for one address.
      const std::string phone = "1370013" + std::to_string(1000 + n++);
      // A fresh capture for each request, so the count of 1 below speaks of this request alone.
      testing::LogCapture logs;
      Reply r = call("POST", "/send-code", {{"phone", phone}}, "", a.peer, a.headers);
      ASSERT_EQ(r.status, 200) << r.body;
      EXPECT_EQ(r.body["mock"], true);
      const bool shown = shown_at_all && a.direct;
      // The key itself has to be absent when the code is withheld; an empty dev_code would still
      // fail here.
      EXPECT_EQ(r.body.contains("dev_code"), shown);
      if (shown) {
        EXPECT_EQ(json_str(r.body, "dev_code").size(), 6u);
      }
      // The code is in the log either way, and the phone only in part.
      EXPECT_EQ(logs.count("[sms] 开发模式验证码"), 1);
      EXPECT_EQ(logs.text().find(phone), std::string::npos);
      if (shown) {
        // The logged code must be the very one handed back. When it is withheld the test has no
        // value to compare and checks only that the log line is there.
        EXPECT_NE(logs.text().find(json_str(r.body, "dev_code")), std::string::npos);
      }
    }
  }
}

// One registration has to leave a consistent set behind: the company, its administrator, a token
// whose claims match, the enabled product, the administrator's role in it and two audit entries.
TEST_F(AuthApiTest, RegistrationCreatesCompanyAdminWithHrLeaderRole) {
  Reply r = sign_up("13800138000", "Acme Corp");
  ASSERT_EQ(r.status, 200) << r.body;
  const Json& user = r.body["user"];
  std::string company_id = r.body["company"]["id"];
  EXPECT_EQ(company_id.size(), 32u);
  EXPECT_EQ(r.body["company"],
            (Json{{"id", company_id}, {"name", "Acme Corp"}, {"slug", "acme-corp"}}));
  EXPECT_EQ(user["role"], "company_admin");
  // With no name given, the account is named after the last four digits of the phone: 13800138000
  // becomes "8000". The e-mail is likewise built from the phone when none is sent.
  EXPECT_EQ(user["name"], "8000");
  EXPECT_EQ(user["email"], "13800138000@phone.korvana.invalid");
  // The claims are checked against the reply because later requests are resolved from the token:
  // its cid must be the new company's id.
  auto claims = auth::decode_access_token(r.body["access_token"].get<std::string>());
  ASSERT_TRUE(claims);
  EXPECT_EQ((*claims)["email"], "13800138000@phone.korvana.invalid");
  EXPECT_EQ((*claims)["cid"], company_id);
  EXPECT_EQ((*claims)["role"], "company_admin");

  EXPECT_EQ(
      storage::count(
          storage::company_products_table(),
          storage::Where().eq("company_id", company_id).eq("product", "hr").eq("status", "active")),
      1);
  auto role = storage::select_one(storage::user_product_roles_table(),
                                  storage::Where().eq("user_id", user["id"]));
  ASSERT_TRUE(role);
  EXPECT_EQ((*role)["role"], "hr_leader");
  // Rows are ordered by id so that the audit entries come back in the order they were written: the
  // product is enabled first, then the role in it is granted.
  storage::SelectOptions by_id;
  by_id.order_by = "id";
  auto audits = storage::select(storage::audit_logs_table(), {}, by_id);
  ASSERT_EQ(audits.size(), 2u);
  EXPECT_EQ(audits[0]["action"], "product.enable");
  EXPECT_EQ(audits[1]["action"], "product.grant");
  // The new user is recorded as the actor of both entries, although the account came into being in
  // the same registration.
  for (const Json& a : audits) EXPECT_EQ(a["actor_user_id"], user["id"]);
}

// One refused registration. The name becomes part of the test's name, so it may hold only letters,
// digits and underscores and must be unique in the suite.
struct RegisterCase {
  const char* name;
  Json body;  // merged over a valid body (its code is fresh)
  int status;
  const char* detail;
  bool code_still_usable;
};

class RegisterRefusalTest : public AuthApiTest,
                            public ::testing::WithParamInterface<RegisterCase> {};

// Two cases are wrong in two ways, and the message shows which check comes first: a short password
// is reported before a blank company, and a blank company before a malformed phone. The code is
// issued afresh for each case.
TEST_P(RegisterRefusalTest, ChecksRunInOrder) {
  const RegisterCase& c = GetParam();
  std::string code = code_for("13900139000");
  Json body = {
      {"company_name", "Acme"}, {"phone", "13900139000"}, {"code", code}, {"password", "secret1"}};
  body.update(c.body);
  Reply r = call("POST", "/register", body);
  EXPECT_EQ(r.status, c.status) << r.body;
  EXPECT_EQ(r.detail(), c.detail);
  // Asks the store directly with the genuine code, whatever the request carried. Success means the
  // refused registration did not spend it, and a wrong guess did not void it either, so the user
  // can correct the form and send it again.
  auth::CodeCheck after = sms_->verify_code("13900139000", code);
  EXPECT_EQ(after.ok, c.code_still_usable) << after.message;
}

// The NUL case passes the length 8 explicitly; without it the string would end at "abc" and be
// refused as too short instead. "000000x" has seven characters and a real code has six, so it can
// never be right by chance. The lambda at the end turns each case's name into the test's suffix.
INSTANTIATE_TEST_SUITE_P(
    Cases, RegisterRefusalTest,
    ::testing::Values(
        RegisterCase{"short_password",
                     {{"password", "12345"}, {"company_name", " "}},
                     400,
                     "密码至少 6 位",
                     true},
        RegisterCase{"nul_in_password",
                     {{"password", std::string("abc\0defg", 8)}},
                     400,
                     "密码不能包含空字符",
                     true},
        RegisterCase{
            "blank_company", {{"company_name", "  "}, {"phone", "1"}}, 400, "公司名必填", true},
        RegisterCase{"bad_phone", {{"phone", "2390013900"}}, 400, "手机号格式不正确", true},
        RegisterCase{"wrong_code", {{"code", "000000x"}}, 400, "验证码不正确", true},
        RegisterCase{"empty_code", {{"code", ""}}, 400, "手机号或验证码为空", true}),
    [](const auto& info) { return std::string(info.param.name); });

// Whether the phone or the e-mail is taken is looked at only after the code was accepted, so a 409
// costs the code, unlike the 400 refusals above.
TEST_F(AuthApiTest, TakenPhoneOrEmailUseUpTheCode) {
  ASSERT_EQ(sign_up("13800138000", "A", {{"email", "boss@a.example"}}).status, 200);
  Reply taken = sign_up("13800138000", "B");
  EXPECT_EQ(taken.status, 409);
  EXPECT_EQ(taken.detail(), "该手机号已注册");
  // The address is sent with spaces around it and still collides with the stored one, so it is
  // trimmed before the comparison.
  Reply mail = sign_up("13800138001", "C", {{"email", " boss@a.example "}});
  EXPECT_EQ(mail.status, 409);
  EXPECT_EQ(mail.detail(), "该邮箱已绑定其它账号");
  // The message says that no code is outstanding for this phone. That answer does not depend on
  // the code passed in, so any value serves here.
  EXPECT_EQ(sms_->verify_code("13800138001", "123456").message, "请先获取验证码");
}

// Checks uniqueness under contention. A lookup made before the transaction could let two racers
// both see a free e-mail or slug; here exactly one may get the e-mail, and companies of the same
// name must end up with different slugs.
TEST_F(AuthApiTest, ParallelRegistrationsAreDecidedInsideTheTransaction) {
  constexpr int kRacers = 16;
  // Expected outcome of one race. Sharing a company name makes nobody lose, since the slug gets a
  // suffix; sharing an e-mail leaves one winner. An empty e-mail counts as none given, otherwise
  // the first race would collide on it.
  struct Race {
    const char* name;
    const char* email;  // the same for every racer ("" for none)
    int winners;
    const char* loser_detail;
  } races[] = {
      {"one company name", "", kRacers, ""},
      {"one e-mail", "race@b.example", 1, "该邮箱已绑定其它账号"},
  };
  // Shared by both races, so the second does not reuse phones the first has registered.
  int next_phone = 0;
  for (const Race& race : races) {
    SCOPED_TRACE(race.name);
    std::vector<Json> bodies;
    for (int i = 0; i < kRacers; ++i) {
      // Uses call rather than code_for: sixteen steps of 61 seconds would add up to 976, and the
      // first codes, good for 300, would have expired before the race began.
      std::string phone = "1370000" + std::to_string(1000 + next_phone++);
      // Distinct phones: no resend interval to wait for, no code expires.
      Reply sent = call("POST", "/send-code", {{"phone", phone}});
      ASSERT_EQ(sent.status, 200) << sent.body;
      bodies.push_back({{"company_name", "Racing Co"},
                        {"phone", phone},
                        {"code", sent.body["dev_code"]},
                        {"password", "secret1"},
                        {"email", race.email}});
    }
    // Sized up front so that each thread writes only its own element. No lock is needed, and the
    // vector never reallocates while the threads run.
    std::vector<Reply> replies(kRacers);
    // Holds the threads back until the sixteenth has arrived, so that the registrations overlap
    // instead of running one after another as the threads are created.
    std::latch start(kRacers);
    std::vector<std::thread> threads;
    for (int i = 0; i < kRacers; ++i) {
      // The index is captured by value because the loop goes on changing it. The rest is captured
      // by reference and stays alive until the join below.
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        replies[i] = call("POST", "/register", bodies[i]);
      });
    }
    // The replies may be read only after this point; joining makes the threads' writes visible
    // here.
    for (auto& t : threads) t.join();
    int won = 0;
    // Collects the winners' slugs. A duplicate would collapse in the set and make its size smaller
    // than the number of winners.
    std::set<std::string> slugs;
    for (int i = 0; i < kRacers; ++i) {
      if (replies[i].status == 200) {
        ++won;
        slugs.insert(replies[i].body["company"]["slug"].get<std::string>());
      } else {
        EXPECT_EQ(replies[i].status, 409) << replies[i].body;
        EXPECT_EQ(replies[i].detail(), race.loser_detail);
      }
      // Every racer's code is spent, winner or loser.
      EXPECT_EQ(sms_->verify_code(bodies[i]["phone"], bodies[i]["code"]).message, "请先获取验证码");
    }
    EXPECT_EQ(won, race.winners);
    EXPECT_EQ(static_cast<int>(slugs.size()), won);  // no two companies share a slug
  }
  // Of the 17 companies the two races create, just one holds the plain slug. The winner of the
  // e-mail race has the same company name and so gets a suffixed slug as well.
  EXPECT_EQ(storage::count(storage::companies_table(), storage::Where().eq("slug", "racing-co")),
            1);
}

// How a company name becomes a slug, and what happens when it yields nothing usable or something
// already taken.
TEST_F(AuthApiTest, SlugsForChineseAndRepeatedNames) {
  Reply cn = sign_up("13800138000", "快速招聘有限公司");
  // A name without Latin letters or digits leaves nothing to build on, so the slug is "co-"
  // followed by six characters, nine in all.
  std::string slug = cn.body["company"]["slug"];
  EXPECT_EQ(slug.size(), 9u);
  EXPECT_EQ(slug.rfind("co-", 0), 0u);
  Reply first = sign_up("13800138001", "Same Name");
  // Differs from the first name in case, spacing and punctuation but reduces to the same
  // "same-name". The second company therefore gets the first six characters of its own id
  // appended.
  Reply second = sign_up("13800138002", "same  name!");
  EXPECT_EQ(first.body["company"]["slug"], "same-name");
  std::string id = second.body["company"]["id"];
  EXPECT_EQ(second.body["company"]["slug"], "same-name-" + id.substr(0, 6));
  // Upper case is lowered, each run of other characters becomes a single hyphen, and hyphens at
  // either end are dropped. The next line shows the cut at 32 characters.
  EXPECT_EQ(company_slug("--A_b  C--"), "a-b-c");
  EXPECT_EQ(company_slug(std::string(40, 'x')), std::string(32, 'x'));
}

// Login takes a password or a code. When both are sent the code decides, and a correct password
// does not make up for a wrong code.
TEST_F(AuthApiTest, LoginByPasswordOrCodeWithTheCodeDeciding) {
  ASSERT_EQ(sign_up("13800138000").status, 200);
  Reply ok = call("POST", "/login", {{"phone", "138 0013 8000"}, {"password", "secret1"}});
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body["user"]["phone"], "13800138000");
  EXPECT_TRUE(auth::decode_access_token(ok.body["access_token"].get<std::string>()));

  std::string code = code_for("13800138000");
  // Picks a value that cannot be the real code; a fixed "000000" would fail the test on the rare
  // run where that is the code issued.
  std::string wrong = code == "000000" ? "111111" : "000000";
  Reply wrong_code =
      call("POST", "/login", {{"phone", "13800138000"}, {"password", "secret1"}, {"code", wrong}});
  EXPECT_EQ(wrong_code.status, 401);
  EXPECT_EQ(wrong_code.detail(), "验证码不正确");
  // The same code still works after one wrong guess, so a mistyped code does not force the user to
  // request a new one.
  Reply by_code = call("POST", "/login", {{"phone", "13800138000"}, {"code", code}});
  EXPECT_EQ(by_code.status, 200);
}

// One refused login with the message it must give. The name is used as the test's suffix, as in
// the registration cases.
struct LoginCase {
  const char* name;
  Json body;
  int status;
  const char* detail;
};

class LoginRefusalTest : public AuthApiTest, public ::testing::WithParamInterface<LoginCase> {};

// Each case runs against one active account and one disabled account, so a case can tell a wrong
// secret from an account that may not log in.
TEST_P(LoginRefusalTest, Refusals) {
  ASSERT_EQ(sign_up("13800138000").status, 200);
  // Written straight to the table so that it starts out disabled. Its hash belongs to "secret1",
  // the password the disabled case sends, so the refusal is due to the status and not to the
  // password.
  storage::insert(storage::users_table(), {{"company_id", "x"},
                                           {"phone", "13700137000"},
                                           {"email", "d@x.invalid"},
                                           {"password_hash", auth::hash_password("secret1")},
                                           {"status", "disabled"}});
  Reply r = call("POST", "/login", GetParam().body);
  EXPECT_EQ(r.status, GetParam().status) << r.body;
  EXPECT_EQ(r.detail(), GetParam().detail);
}

// " - " has no digits left after normalization and counts as no phone. An unknown phone and a
// disabled account share one message, so the answer does not tell them apart. In the last case the
// sign-up has already spent its code, which leaves none outstanding for the phone.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoginRefusalTest,
    ::testing::Values(
        LoginCase{"no_phone", {{"phone", " - "}, {"password", "x"}}, 400, "请输入手机号"},
        LoginCase{"no_secret", {{"phone", "13800138000"}}, 400, "请输入密码或验证码"},
        LoginCase{"unknown",
                  {{"phone", "13600136000"}, {"password", "secret1"}},
                  401,
                  "账号不存在或被禁用"},
        LoginCase{"disabled",
                  {{"phone", "13700137000"}, {"password", "secret1"}},
                  401,
                  "账号不存在或被禁用"},
        LoginCase{"wrong_password",
                  {{"phone", "13800138000"}, {"password", "secret2"}},
                  401,
                  "手机号或密码错误"},
        LoginCase{"unrequested_code",
                  {{"phone", "13800138000"}, {"code", "123456"}},
                  401,
                  "请先获取验证码"}),
    [](const auto& info) { return std::string(info.param.name); });

// Failures are counted per phone even when no account has it, so the lockout does not reveal which
// numbers are registered.
TEST_F(AuthApiTest, UnknownPhoneLocksOutAfterFiveFailures) {
  Json attempt = {{"phone", "13600136000"}, {"password", "whatever"}};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(call("POST", "/login", attempt).status, 401);
  // The sixth attempt. Only six requests have come from this address so far, well under the limit
  // of 20, so the 429 comes from the phone's lockout, as its message confirms.
  Reply locked = call("POST", "/login", attempt);
  EXPECT_EQ(locked.status, 429);
  EXPECT_EQ(locked.detail(), "登录失败次数过多，请 15 分钟后再试");
  // The lockout lasts 15 minutes, or 900 seconds; one second more and the attempt is judged on its
  // merits again.
  now_ += 901;
  EXPECT_EQ(call("POST", "/login", attempt).status, 401);
}

TEST_F(AuthApiTest, TooManyRequestsFromOneAddress) {
  Json attempt = {{"phone", "13600136000"}, {"password", "x"}};
  // The statuses are not checked: after five failures the phone itself is locked and answers 429
  // too. The refused requests still count towards the address, which brings it to 20.
  for (int i = 0; i < 20; ++i) call("POST", "/login", attempt, "", "10.9.9.9");
  Reply refused = call("POST", "/login", attempt, "", "10.9.9.9");
  EXPECT_EQ(refused.status, 429);
  // The message has to be compared because the locked phone would give 429 as well. Its wording
  // differs, so this text shows that the address limit answered, ahead of the phone's.
  EXPECT_EQ(refused.detail(), "请求过于频繁，请稍后再试");
  // Needs another phone as well as another address, since the first phone is locked whichever
  // address asks.
  EXPECT_NE(
      call("POST", "/login", {{"phone", "13600136001"}, {"password", "x"}}, "", "10.1.1.1").status,
      429);
}

// Follows one account through reading and changing its company, then alters its rows underneath a
// token that stays the same, to show what is read from the database and what from the token.
TEST_F(AuthApiTest, MeAndCompanyPatch) {
  Reply reg = sign_up("13800138000", "Acme");
  std::string token = reg.body["access_token"];
  Reply me = call("GET", "/me", nullptr, token);
  ASSERT_EQ(me.status, 200) << me.body;
  EXPECT_EQ(me.body["user"]["id"], reg.body["user"]["id"]);
  // Registration signs the user in, so the time of the last login is already set before any call
  // to /login.
  EXPECT_TRUE(me.body["user"]["last_login_at"].is_string());
  EXPECT_EQ(me.body["company"]["ai_data_share_consent"], false);

  // A name of only spaces is treated as not sent: the request succeeds and the old name stays,
  // instead of being blanked or refused.
  Reply unchanged = call("PATCH", "/company", {{"name", "  "}}, token);
  EXPECT_EQ(unchanged.status, 200);
  EXPECT_EQ(unchanged.body["company"]["name"], "Acme");
  Reply changed =
      call("PATCH", "/company", {{"name", " Acme 2 "}, {"ai_data_share_consent", true}}, token);
  EXPECT_EQ(changed.body["company"]["name"], "Acme 2");
  EXPECT_EQ(changed.body["company"]["ai_data_share_consent"], true);
  // The name column is 128 characters wide; characters, not bytes, count.
  std::string widest;
  // The character takes three bytes in UTF-8, so 128 of them are 384 bytes. A limit counted in
  // bytes would already refuse this name; counted in characters, only the 129th below is too many.
  for (int i = 0; i < 128; ++i) widest += "公";
  EXPECT_EQ(call("PATCH", "/company", {{"name", widest}}, token).status, 200);
  Reply too_long = call("PATCH", "/company", {{"name", widest + "司"}}, token);
  EXPECT_EQ(too_long.status, 422);
  // Validation failures carry a list of entries, each with the path of the field and an error
  // type, not the single message that detail() reads.
  EXPECT_EQ(too_long.body["detail"][0]["loc"], (Json{"body", "name"}));
  EXPECT_EQ(too_long.body["detail"][0]["type"], "value_error.any_str.max_length");
  // The refused name must not have been stored, not even cut to fit.
  EXPECT_EQ(call("GET", "/me", nullptr, token).body["company"]["name"], widest);

  // The token still claims the administrator role, yet the next request is refused: the role that
  // counts is the one in the user's row.
  storage::update(storage::users_table(), {{"role", "hr"}},
                  storage::Where().eq("id", reg.body["user"]["id"]));
  Reply not_admin = call("PATCH", "/company", {{"name", "x"}}, token);
  EXPECT_EQ(not_admin.status, 403);
  EXPECT_EQ(not_admin.detail(), "仅公司管理员可改公司设置");
  // The role "admin" may change company settings too: the request gets past the role check and
  // fails only because the company is gone, with 404 instead of 403.
  storage::update(storage::users_table(), {{"role", "admin"}},
                  storage::Where().eq("id", reg.body["user"]["id"]));
  storage::remove(storage::companies_table(),
                  storage::Where().eq("id", reg.body["company"]["id"]));
  Reply missing = call("PATCH", "/company", {{"name", "x"}}, token);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.detail(), "公司不存在");
  // A signed-in user whose company row is missing still gets an answer, with a null company, so
  // clients have to expect that.
  EXPECT_TRUE(call("GET", "/me", nullptr, token).body["company"].is_null());
  // A user moved to another company: the token naming the old one is no
  // longer the user's.
  storage::update(storage::users_table(), {{"company_id", "gone"}},
                  storage::Where().eq("id", reg.body["user"]["id"]));
  // The row now says "gone" while the token's cid names the former company. That mismatch alone
  // ends the session; the user is still active.
  EXPECT_EQ(call("GET", "/me", nullptr, token).status, 401);
}

// The access-token routes give the same 401 and message for a disabled user's genuine token, an
// agent token, a string that is no token and no credential at all.
TEST_F(AuthApiTest, AccessTokenRoutesRefuseBadCredentials) {
  Reply reg = sign_up("13800138000");
  std::string token = reg.body["access_token"];
  auto agent = auth::generate_agent_token();
  // The token was issued while the account was active and has not expired. Only the status in the
  // row makes it unacceptable.
  storage::update(storage::users_table(), {{"status", "disabled"}},
                  storage::Where().eq("id", reg.body["user"]["id"]));
  for (const std::string& t : {token, agent.plain, std::string("garbage"), std::string()}) {
    for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
             {"GET", "/me"}, {"GET", "/agent-tokens"}, {"DELETE", "/agent-tokens/1"}}) {
      Reply r = call(method, path, nullptr, t);
      EXPECT_EQ(r.status, 401) << path;
      EXPECT_EQ(r.detail(), "未登录或 token 无效");
    }
  }
  EXPECT_FALSE(resolve_user("bearer " + token));
}

// The life of an agent token: its plain text is shown once at creation, its hash is stored, and
// revoking marks the row rather than deleting it.
TEST_F(AuthApiTest, AgentTokensCreateListRevoke) {
  std::string mine = sign_up("13800138000", "A").body["access_token"];
  std::string theirs = sign_up("13800138001", "B").body["access_token"];
  // A blank name falls back to "default-agent" instead of being refused.
  Reply created = call("POST", "/agent-tokens", {{"name", "  "}}, mine);
  ASSERT_EQ(created.status, 200) << created.body;
  std::string plain = created.body["token"];
  EXPECT_EQ(plain.size(), 47u);
  EXPECT_EQ(created.body["name"], "default-agent");
  // The first 12 of the token's 47 characters are kept as a prefix, so a token can be recognised
  // in the list after its plain text is gone.
  EXPECT_EQ(created.body["prefix"], plain.substr(0, 12));
  EXPECT_EQ(created.body["warning"], "明文 token 只显示这一次，关闭页面后只能撤销重发，无法恢复");
  auto row = storage::select_one(storage::agent_tokens_table(),
                                 storage::Where().eq("id", created.body["id"]));
  ASSERT_TRUE(row);
  // The row holds the hash of the plain token, so a presented token has to be hashed before it can
  // be looked up.
  EXPECT_EQ((*row)["token_hash"], auth::hash_agent_token(plain));
  Reply second = call("POST", "/agent-tokens", {{"name", " laptop "}}, mine);
  // A token of the other company, there so the list below would show three entries if it were not
  // limited to the caller's company.
  call("POST", "/agent-tokens", nullptr, theirs);

  Reply list = call("GET", "/agent-tokens", nullptr, mine);
  ASSERT_EQ(list.body["items"].size(), 2u);
  // The newest comes first, so "laptop", trimmed of its spaces, is at index 0 and the token
  // created first at index 1.
  EXPECT_EQ(list.body["items"][0]["name"], "laptop");
  EXPECT_EQ(list.body["items"][1]["revoked"], false);

  std::string id = std::to_string(created.body["id"].get<int64_t>());
  EXPECT_EQ(call("DELETE", "/agent-tokens/" + id, nullptr, mine).body["msg"], "已撤销");
  // Revoking twice is no error: the second call succeeds and only the message differs, so a client
  // may repeat the request.
  EXPECT_EQ(call("DELETE", "/agent-tokens/" + id, nullptr, mine).body["msg"], "已经撤销过");
  // The caller is administrator of another company. The answer is the same 404 as for an id that
  // does not exist, so it gives no hint that the token is there.
  Reply foreign = call("DELETE", "/agent-tokens/" + id, nullptr, theirs);
  EXPECT_EQ(foreign.status, 404);
  EXPECT_EQ(foreign.detail(), "token 不存在或不属于你公司");
  EXPECT_EQ(call("DELETE", "/agent-tokens/99999", nullptr, mine).status, 404);
  // A revoked token stays in the list with its flag set, still at its old place.
  EXPECT_EQ(call("GET", "/agent-tokens", nullptr, mine).body["items"][1]["revoked"], true);
  (void)second;
}

// Each code may be a paid SMS: one address gets only so many an hour.
TEST_F(AuthApiTest, SendCodeIsCappedPerAddress) {
  // Lowered after the app was set up; the route reads the setting when it handles a request, so no
  // new router is needed.
  env().set("AUTH_SEND_CODE_PER_HOUR", "3");
  // Each call uses another phone, so the resend interval cannot be the cause of a 429 and only the
  // address cap is tested.
  auto ask = [&](int phone, const std::string& address, http::Headers headers = {}) {
    return call("POST", "/send-code", {{"phone", "1370000" + std::to_string(2000 + phone)}}, "",
                address, std::move(headers));
  };
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ask(i, "10.5.5.5").status, 200) << i;
  Reply refused = ask(3, "10.5.5.5");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.detail(), "请求过于频繁，请稍后再试");
  EXPECT_EQ(ask(4, "10.5.5.6").status, 200);
  // A forwarded address means nothing from a peer that is not a trusted proxy.
  EXPECT_EQ(ask(5, "10.5.5.5", {{"X-Forwarded-For", "203.0.113.7"}}).status, 429);
  // One second past the hour, when the three earlier requests no longer count.
  now_ += 3601;
  EXPECT_EQ(ask(6, "10.5.5.5").status, 200);
}

// Behind a trusted reverse proxy each client has its own login bucket; the
// proxy's own address is no shared bucket.
TEST_F(AuthApiTest, LoginLimitCountsClientsBehindTrustedProxies) {
  // Two proxies, so a header can show a chain: a client, then one proxy that passed it on to the
  // other, which is the peer.
  env().set("AUTH_TRUSTED_PROXIES", "10.0.0.9, 10.0.0.8");
  int phone = 0;  // a new phone each time: no phone lockout in the way
  auto from = [&](const std::string& peer, const std::string& forwarded) {
    Json attempt = {{"phone", "1360013" + std::to_string(6000 + phone++)}, {"password", "x"}};
    return call("POST", "/login", attempt, "", peer, {{"X-Forwarded-For", forwarded}});
  };
  for (int i = 0; i < 20; ++i) EXPECT_EQ(from("10.0.0.9", "198.51.100.1").status, 401);
  Reply refused = from("10.0.0.9", "198.51.100.1");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.detail(), "请求过于频繁，请稍后再试");
  // Another client through the same proxy has its own bucket; a client that
  // writes its own header in front of the proxies' entries gains nothing.
  EXPECT_EQ(from("10.0.0.9", "198.51.100.2").status, 401);
  EXPECT_EQ(from("10.0.0.9", "198.51.100.2, 198.51.100.1, 10.0.0.8").status, 429);
  // Nor one whose own header line arrives above the proxy's line.
  Json attempt = {{"phone", "1360013" + std::to_string(6000 + phone++)}, {"password", "x"}};
  EXPECT_EQ(call("POST", "/login", attempt, "", "10.0.0.9",
                 {{"X-Forwarded-For", "198.51.100.3"}, {"X-Forwarded-For", "198.51.100.1"}})
                .status,
            429);
}

// One setting names the trusted proxies for every reader; the older
// per-area names still add theirs.
TEST_F(AuthApiTest, TrustedProxiesIsOneSettingAndTheOlderNamesStillCount) {
  // The two settings, and the lists expected when they are read under the auth and the exam name.
  // The older value is written to both of the older settings.
  struct Case {
    const char* shared;
    const char* older;
    const char* auth_list;
    const char* exam_list;
  };
  // The shared list comes first and the older one is appended after a comma. When one is empty no
  // stray comma remains, and when both are empty so is the result.
  for (const Case& c : {Case{"10.0.0.9", "", "10.0.0.9", "10.0.0.9"},
                        Case{"", "10.0.0.8", "10.0.0.8", "10.0.0.8"},
                        Case{"10.0.0.9", "10.0.0.8", "10.0.0.9,10.0.0.8", "10.0.0.9,10.0.0.8"},
                        Case{"", "", "", ""}}) {
    env().set("TRUSTED_PROXIES", c.shared);
    env().set("AUTH_TRUSTED_PROXIES", c.older);
    env().set("EXAM_TRUSTED_PROXIES", c.older);
    EXPECT_EQ(auth::trusted_proxies("AUTH_TRUSTED_PROXIES"), c.auth_list);
    EXPECT_EQ(auth::trusted_proxies("EXAM_TRUSTED_PROXIES"), c.exam_list);
  }
  // Through the login limit: a client behind the proxy named only in the
  // shared setting has a bucket of its own.
  env().set("TRUSTED_PROXIES", "10.0.0.9");
  env().unset("AUTH_TRUSTED_PROXIES");
  int phone = 0;
  auto from = [&](const std::string& forwarded) {
    Json attempt = {{"phone", "1360014" + std::to_string(6000 + phone++)}, {"password", "x"}};
    return call("POST", "/login", attempt, "", "10.0.0.9", {{"X-Forwarded-For", forwarded}});
  };
  for (int i = 0; i < 20; ++i) EXPECT_EQ(from("198.51.100.1").status, 401);
  EXPECT_EQ(from("198.51.100.1").status, 429);
  EXPECT_EQ(from("198.51.100.2").status, 401);
  // Cleared so that the proxy names set here do not reach later tests.
  env().unset("TRUSTED_PROXIES");
  env().unset("EXAM_TRUSTED_PROXIES");
}

// Tests the address choice on its own, as a function of peer, header and proxy list, with no
// settings, request or limiter involved.
TEST(ClientAddressTest, ForwardedAddressesOnlyFromTrustedProxies) {
  struct Case {
    const char* peer;
    const char* forwarded;
    const char* trusted;
    const char* client;
  };
  for (const Case& c : {Case{"10.0.0.1", "1.1.1.1", "", "10.0.0.1"},
                        Case{"10.0.0.1", "1.1.1.1", "10.0.0.2", "10.0.0.1"},
                        Case{"10.0.0.2", "1.1.1.1", "10.0.0.2", "1.1.1.1"},
                        Case{"10.0.0.2", "", "10.0.0.2", "10.0.0.2"},
                        Case{"10.0.0.2", "6.6.6.6, 1.1.1.1", "10.0.0.2", "1.1.1.1"},
                        Case{"10.0.0.2", "6.6.6.6, 1.1.1.1, 10.0.0.3", "10.0.0.2,10.0.0.3",
                             "1.1.1.1"},
                        Case{"10.0.0.2", "10.0.0.3", "10.0.0.2,10.0.0.3", "10.0.0.3"}}) {
    SCOPED_TRACE(std::string(c.peer) + " | " + c.forwarded + " | " + c.trusted);
    EXPECT_EQ(auth::client_address(c.peer, c.forwarded, c.trusted), c.client);
  }
}

// A proxy is recognised however its address and the peer are spelt, for
// every reader of TRUSTED_PROXIES: the install link's client address, the
// public base address and the sign-in limits. An entry the server cannot
// honour stops the start instead of being ignored.
TEST_F(AuthApiTest, TrustedProxiesMatchEveryPeerSpelling) {
  // A proxy as the operator wrote it in the setting and as the connection reports it. The pair
  // must match despite brackets, spaces, case, IPv4 mapping or written-out zeros.
  struct Spelling {
    const char* setting;
    const char* peer;
  };
  const std::vector<Spelling> spellings = {
      {"10.0.0.9", "10.0.0.9"},
      {" 10.0.0.9 ", "::ffff:10.0.0.9"},
      {"::ffff:10.0.0.9", "10.0.0.9"},
      {"10.0.0.8,10.0.0.9", "::FFFF:10.0.0.9"},
      {"10.0.0.8 , 10.0.0.9", "10.0.0.9"},
      {"[2001:db8::9]", "2001:db8::9"},
      {"2001:DB8:0:0:0:0:0:9", "2001:db8::9"},
      {"2001:db8::9", "[2001:DB8::9]"},
      {"::1", "0:0:0:0:0:0:0:1"},
  };
  // Separate from the fixture's limiter and its clock, so earlier requests do not count towards
  // the limit tested further down.
  auth::LoginRateLimiter limiter;
  for (const Spelling& s : spellings) {
    SCOPED_TRACE(std::string(s.setting) + " / peer " + s.peer);
    env().set("TRUSTED_PROXIES", s.setting);
    // No value means the setting is acceptable; a refusal would carry its text here.
    EXPECT_EQ(auth::trusted_proxies_refusal(), std::nullopt);
    http::Request req("GET", "/", {{"X-Forwarded-For", "198.51.100.7"},
                                   {"X-Forwarded-Host", "hr.example.com"},
                                   {"X-Forwarded-Proto", "https"},
                                   {"Host", "127.0.0.1:8780"}});
    req.set_remote_address(s.peer);
    // The install link's client address, the public base address's proxy
    // test and the sign-in limits.
    EXPECT_EQ(auth::client_address(req.remote_address(), req.header_joined("X-Forwarded-For"),
                                   auth::trusted_proxies()),
              "198.51.100.7");
    EXPECT_TRUE(auth::is_trusted_proxy(req.remote_address()));
    EXPECT_EQ(auth::request_client_address(req), "198.51.100.7");
    // Not the proxy: the peer itself, normalized, and the request's own Host.
    req.set_remote_address("::ffff:203.0.113.1");
    // The same headers from a peer that is not listed: the forwarded address is now ignored, and
    // the peer comes back in plain IPv4 form without its ::ffff: prefix.
    EXPECT_EQ(auth::client_address(req.remote_address(), req.header_joined("X-Forwarded-For"),
                                   auth::trusted_proxies()),
              "203.0.113.1");
    EXPECT_FALSE(auth::is_trusted_proxy(req.remote_address()));
    EXPECT_EQ(auth::request_client_address(req), "203.0.113.1");
  }
  // One client counted once however its address is spelt.
  env().unset("TRUSTED_PROXIES");
  // The two spellings alternate, ten times each. Each check_ip call counts as a request, so
  // together they use up the allowance of 20; kept as separate clients, each would still have half
  // of it left.
  for (int i = 0; i < 20; ++i) {
    http::Request req("POST", "/api/auth/login", {});
    req.set_remote_address(i % 2 ? "::ffff:198.51.100.8" : "198.51.100.8");
    EXPECT_TRUE(limiter.check_ip(auth::request_client_address(req)).allowed);
  }
  // The twenty-first check, made with the plain address, finds the bucket filled by both
  // spellings.
  EXPECT_FALSE(limiter.check_ip("198.51.100.8").allowed);

  for (const char* key : {"TRUSTED_PROXIES", "AUTH_TRUSTED_PROXIES", "EXAM_TRUSTED_PROXIES"}) {
    for (const char* entry : {"10.0.0.0/8", "proxy.internal", "10.0.0.9:8080", "10.0.0.*"}) {
      SCOPED_TRACE(std::string(key) + "=" + entry);
      env().set(key, std::string("10.0.0.1, ") + entry);
      auto refusal = auth::trusted_proxies_refusal();
      ASSERT_TRUE(refusal);
      // The message has to name both the setting and the entry, so the operator can find which of
      // the three lists to correct.
      EXPECT_NE(refusal->find(key), std::string::npos) << *refusal;
      EXPECT_NE(refusal->find(entry), std::string::npos) << *refusal;
      // Cleared before the next round, otherwise the message could be about the previous setting
      // instead of the one under test.
      env().unset(key);
    }
  }
  EXPECT_EQ(auth::trusted_proxies_refusal(), std::nullopt);
}

// A server without a signing key refuses sign-up before it writes or
// spends anything.
TEST_F(AuthApiTest, RegistrationWithoutSigningKeyWritesNothing) {
  // Fetched while the key is still set, so the request below has nothing wrong with it except the
  // missing key.
  const std::string code = code_for("13800138000");
  env().unset("JWT_SECRET");
  // Unsetting the variable is followed by a reset so that a key already taken from it is no longer
  // used.
  auth::reset_credentials_for_tests();
  Reply r = call("POST", "/register", {{"company_name", "Acme"},
                                       {"phone", "13800138000"},
                                       {"code", code},
                                       {"password", "secret1"}});
  EXPECT_EQ(r.status, 500);
  // rfind with position 0 tests for a prefix: the message must begin with this sentence, and may
  // go on after it.
  EXPECT_EQ(r.detail().rfind("DEPLOY_MODE=remote 时必须设置 JWT_SECRET 环境变量（长随机串）。", 0),
            0u)
      << r.detail();
  EXPECT_EQ(storage::count(storage::companies_table(), storage::Where()), 0);
  EXPECT_EQ(storage::count(storage::users_table(), storage::Where()), 0);
  EXPECT_TRUE(sms_->verify_code("13800138000", code).ok);  // still unspent
}

// Typed text past its column's width is refused, nothing stored.
TEST_F(AuthApiTest, TypedTextBeyondItsColumnIsRefused) {
  // What is added to a valid registration, and the status it must give. Only the first case fits
  // its column.
  struct Case {
    const char* what;
    Json extra;
    int status;
  };
  const std::string wide(129, 'c');
  for (const Case& c : {Case{"company name of 128", {{"company_name", std::string(128, 'c')}}, 200},
                        Case{"company name of 129", {{"company_name", wide}}, 422},
                        Case{"huge company name", {{"company_name", std::string(2000000, 'c')}}, 422},
                        Case{"name of 65", {{"name", std::string(65, 'n')}}, 422},
                        Case{"e-mail of 129", {{"email", std::string(120, 'e') + "@x.example"}}, 422}}) {
    SCOPED_TRACE(c.what);
    // The suffix follows the number of users, so it moves on only after a success: 13800138100
    // registers, then 13800138101 serves the refused cases. It can be reused because no account
    // was created for it, and code_for steps past the resend interval each time.
    const std::string phone = "1380013" + std::to_string(8100 + storage::count(storage::users_table(), storage::Where()));
    Json body = {{"company_name", "Acme"}, {"phone", phone}, {"code", code_for(phone)},
                 {"password", "secret1"}};
    body.update(c.extra);
    EXPECT_EQ(call("POST", "/register", body).status, c.status);
  }
  // Only the name of exactly 128 characters was stored; the refused bodies left no company behind.
  EXPECT_EQ(storage::count(storage::companies_table(), storage::Where()), 1);
  std::string token = sign_up("13900139000", "B").body["access_token"];
  // Agent token names end at 64 characters: a million and 65 are refused, 64 passes, and the count
  // below confirms that only that one was stored.
  EXPECT_EQ(call("POST", "/agent-tokens", {{"name", std::string(1000000, 'x')}}, token).status, 422);
  EXPECT_EQ(call("POST", "/agent-tokens", {{"name", std::string(65, 'x')}}, token).status, 422);
  EXPECT_EQ(call("POST", "/agent-tokens", {{"name", std::string(64, 'x')}}, token).status, 200);
  EXPECT_EQ(storage::count(storage::agent_tokens_table(), storage::Where()), 1);
}

// An agent token writes through the sync routes: read-only accounts may
// list the company's tokens but neither make nor revoke one.
TEST_F(AuthApiTest, ReadOnlyAccountsManageNoAgentTokens) {
  std::string admin = sign_up("13800138000", "A").body["access_token"];
  // The company's id is taken from the token's cid claim, so that the accounts inserted below join
  // the same company.
  const std::string company = json_str(*auth::decode_access_token(admin), "cid");
  Reply made = call("POST", "/agent-tokens", Json::object(), admin);
  ASSERT_EQ(made.status, 200);
  const std::string id = std::to_string(made.body["id"].get<int64_t>());
  // An account's platform role and its role in the hr product, with the status expected both for
  // creating and for revoking a token.
  struct Case {
    const char* what;
    const char* platform_role;
    const char* product_role;  // nullptr: none
    int status;
  };
  int64_t next = 100;
  // The product role decides for ordinary accounts: "hr" on the platform alone is not enough. A
  // company administrator needs none.
  for (const Case& c : {Case{"product viewer", "hr", "viewer", 403},
                        Case{"platform viewer without product role", "viewer", nullptr, 403},
                        Case{"hr without product role", "hr", nullptr, 403},
                        Case{"company admin without product role", "company_admin", nullptr, 200},
                        Case{"hr", "hr", "hr", 200}}) {
    SCOPED_TRACE(c.what);
    const int64_t user = ++next;
    storage::insert(storage::users_table(), {{"id", user},
                                             {"company_id", company},
                                             {"password_hash", "x"},
                                             {"role", c.platform_role},
                                             {"phone", "1500000" + std::to_string(1000 + user)}});
    // A null role writes no row at all, which is a different situation from a row that says
    // "viewer".
    if (c.product_role)
      storage::insert(storage::user_product_roles_table(), {{"company_id", company},
                                                            {"user_id", user},
                                                            {"product", "hr"},
                                                            {"role", c.product_role}});
    // Issued directly because these accounts cannot log in: their password hash is only a
    // placeholder. The role claim matches the row, so the two never disagree here.
    const std::string token = auth::issue_access_token(user, company, c.platform_role);
    // Listing stays open to read-only accounts as well; only creating and revoking are restricted.
    EXPECT_EQ(call("GET", "/agent-tokens", nullptr, token).status, 200);
    Reply create = call("POST", "/agent-tokens", Json::object(), token);
    EXPECT_EQ(create.status, c.status) << create.body;
    // A token of one's own: revoked by whoever may hold one.
    const std::string own =
        c.status == 200 ? std::to_string(create.body["id"].get<int64_t>()) : id;
    // An account that may create tokens revokes the one it just made. A refused account has none,
    // so it tries the administrator's token, which stays unrevoked for the next case.
    EXPECT_EQ(call("DELETE", "/agent-tokens/" + own, nullptr, token).status, c.status);
    if (c.status == 403) {
      EXPECT_EQ(create.detail(), "只读角色无权管理客户端凭证");
    }
  }
}

// Revoking cuts off a client: one's own token, or as a company
// administrator any of the company's; a colleague's is refused.
TEST_F(AuthApiTest, OnlyOwnersAndAdministratorsRevokeAToken) {
  std::string admin = sign_up("13800138000", "A").body["access_token"];
  const std::string company = json_str(*auth::decode_access_token(admin), "cid");
  std::vector<std::string> hr;
  // Two colleagues with equal rights in one company, so that ownership of the token is the only
  // difference between them.
  for (int64_t user : {201, 202}) {
    storage::insert(storage::users_table(), {{"id", user},
                                             {"company_id", company},
                                             {"password_hash", "x"},
                                             {"role", "hr"},
                                             {"phone", "1500000" + std::to_string(user)}});
    storage::insert(storage::user_product_roles_table(),
                    {{"company_id", company}, {"user_id", user}, {"product", "hr"}, {"role", "hr"}});
    hr.push_back(auth::issue_access_token(user, company, "hr"));
  }
  // Creates a token for the given account and returns its id as text, ready to be put in a path.
  // It relies on the creation succeeding, since a refusal has no id to read.
  auto make = [&](const std::string& token) {
    return std::to_string(call("POST", "/agent-tokens", Json::object(), token).body["id"].get<int64_t>());
  };
  const std::string first = make(hr[0]);
  Reply colleague = call("DELETE", "/agent-tokens/" + first, nullptr, hr[1]);
  EXPECT_EQ(colleague.status, 403);
  EXPECT_EQ(colleague.detail(), "只能撤销自己的客户端凭证");
  // The refusal must come before any write: the time of revocation is still null.
  EXPECT_TRUE(storage::select_one(storage::agent_tokens_table(), storage::Where().eq("id", first))
                  ->at("revoked_at")
                  .is_null());
  EXPECT_EQ(call("DELETE", "/agent-tokens/" + first, nullptr, hr[0]).body["msg"], "已撤销");
  // The token belongs to the second colleague. The administrator may revoke it without being its
  // owner.
  EXPECT_EQ(call("DELETE", "/agent-tokens/" + make(hr[1]), nullptr, admin).body["msg"], "已撤销");
  // Also an already revoked colleague's token is not the caller's to touch.
  EXPECT_EQ(call("DELETE", "/agent-tokens/" + first, nullptr, hr[1]).status, 403);
}

// Behind the identity middleware the routes read the claims it decoded
// (the token is decoded once per request) and the user as read for this
// very request: a user disabled a moment ago, by this program or by
// another writing the file, is refused at the next request.
TEST_F(AuthApiTest, BehindTheMiddlewareTheTokenIsDecodedOnceAndTheUserReadAfresh) {
  Reply a = sign_up("13800138000", "A");
  Reply b = sign_up("13800138001", "B");
  const std::string token_a = a.body["access_token"], token_b = b.body["access_token"];
  // The middleware's decoder, counted; it also knows one credential that
  // is no JWT at all, so a route that decoded the header again would
  // refuse it.
  int decodes = 0;
  // Takes the usual source and replaces only its decoder, so the rest of the middleware's lookups
  // work as they normally do.
  IdentitySource source = default_identity_source();
  source.decode_access_token = [&](std::string_view t) -> std::optional<Json> {
    ++decodes;
    // The claims a real token of the first user would give: the user's id as a string in sub, and
    // the company in cid. Other credentials go to the real decoder below.
    if (t == "opaque-credential-of-a")
      return Json{{"sub", std::to_string(json_int(a.body["user"], "id"))},
                  {"cid", json_str(a.body["company"], "id")}};
    return auth::decode_access_token(t);
  };
  // A second app over the same store and limiter. The fixture's app_ has no middleware, so the
  // requests above did not touch the counter.
  http::App shell;
  shell.use(tenant_middleware(true, source));
  shell.mount(auth_router({sms_.get(), limiter_.get()}));
  // Takes the whole Authorization value, unlike call, so that a test can send another scheme or
  // leave the header out.
  auto me = [&](const std::string& authorization) {
    http::Headers headers;
    if (!authorization.empty()) headers.emplace_back("Authorization", authorization);
    http::Request req("GET", "/api/auth/me", headers, "");
    req.set_remote_address("127.0.0.1");
    http::Response res = shell.handle(req);
    return Reply{res.status, parse_json_or(res.body, nullptr)};
  };

  Reply opaque = me("Bearer opaque-credential-of-a");
  ASSERT_EQ(opaque.status, 200) << opaque.body;
  EXPECT_EQ(opaque.body["user"]["id"], a.body["user"]["id"]);
  EXPECT_EQ(opaque.body["company"]["name"], "A");
  // Success shows the route used the claims the middleware had decoded, and the count shows that
  // nobody asked the decoder a second time.
  EXPECT_EQ(decodes, 1);
  // Two users in turn each get their own answer.
  for (int round = 0; round < 3; ++round) {
    // The two users alternate, so claims or a user kept from the previous request would show up as
    // the wrong id.
    EXPECT_EQ(me("Bearer " + token_a).body["user"]["id"], a.body["user"]["id"]);
    EXPECT_EQ(me("Bearer " + token_b).body["user"]["id"], b.body["user"]["id"]);
  }
  // One for the opaque credential and two in each of three rounds: 1 + 3 × 2 = 7.
  EXPECT_EQ(decodes, 7);

  auto agent = auth::generate_agent_token();
  std::string forged = token_a;
  // A character inside the signature: the last one also holds padding
  // bits, and a change there may leave the signature's bytes as they were.
  char& flipped = forged[forged.size() - 10];
  // Always a different character, and one that is valid in the encoding, so the token still parses
  // and fails on its signature.
  flipped = flipped == 'A' ? 'B' : 'A';
  struct Case {
    const char* what;
    std::string authorization;
  };
  // The first user is active at this point, so these refusals are due to the credential alone. The
  // scheme has to be spelt "Bearer" exactly.
  for (const Case& c : {Case{"agent token", "Bearer " + agent.plain},
                        Case{"forged signature", "Bearer " + forged},
                        Case{"lower-case scheme", "bearer " + token_a},
                        Case{"no credential", ""}}) {
    Reply r = me(c.authorization);
    EXPECT_EQ(r.status, 401) << c.what;
    EXPECT_EQ(r.detail(), "未登录或 token 无效") << c.what;
  }

  // Disabled by a write outside the account layer (no cache is told).
  EXPECT_EQ(me("Bearer " + token_b).status, 200);
  storage::update(storage::users_table(), {{"status", "disabled"}},
                  storage::Where().eq("id", b.body["user"]["id"]));
  EXPECT_EQ(me("Bearer " + token_b).status, 401);
  // Only the second user was disabled; the first must still be served.
  EXPECT_EQ(me("Bearer " + token_a).status, 200);
  // Disabled through a connection of its own, as another program writing
  // the file would (the sqlite3 shell, say).
  {
    // A second connection to the same database file, so the change bypasses the program's own
    // connection and anything it might remember. The block closes it before the next request.
    storage::Connection other(storage::db().file());
    other.exec("UPDATE users SET status = 'disabled' WHERE id = ?", {a.body["user"]["id"]});
  }
  // The token was accepted a moment ago and has not changed; the new status is found because the
  // row is read again for this request.
  EXPECT_EQ(me("Bearer " + token_a).status, 401);
}

}  // namespace
}  // namespace korvana::webapp
