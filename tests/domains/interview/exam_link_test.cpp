// The exam link the cloud server hands out is one it serves: the session
// dialog's base (joined to the session's relative link) and the interview
// record's link are one text, and every link not written by the operator
// is fetched from the real server on loopback and opens the exam page.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "src/auth/authz.hpp"
#include "src/core/http_client.hpp"
#include "src/domains/exam/exam_links.hpp"
#include "src/domains/hr/tables/exam_tables.hpp"
#include "src/http/http.hpp"
#include "tests/domains/interview/interview_fixture.hpp"
#include "webapp/routers/exam_api.hpp"
#include "webapp/routers/exam_public_api.hpp"
#include "webapp/routers/hr_api.hpp"
#include "webapp/tunnel.hpp"

namespace korvana::webapp {
namespace {

using korvana::testing::InterviewTest;
using korvana::testing::kExamTenant;

class ExamLinkTest : public InterviewTest {
 protected:
  void SetUp() override {
    InterviewTest::SetUp();
    auth::clear_authz_cache();
    add_user(1, "hr");
    add_user(9, "admin");
    app_.use(viewer_from_header());
    HrApiDeps deps;
    deps.enqueue = [](std::string_view, std::string, Json) { return std::string("t"); };
    deps.spawn = [](std::function<void()> fn) { fn(); };
    // The machine's own addresses would be guessed here; the server never
    // asks them.
    auto sources = [this] {
      domains::exam::AddressSources s;
      s.tunnel_url = [this] { return tunnel_url_; };
      s.host_addresses = [] { return std::vector<std::string>{"192.168.1.20"}; };
      s.ifconfig_output = [] { return std::string("\tinet 192.168.1.20 netmask 0xffffff00\n"); };
      s.route_address = [] { return std::optional<std::string>("10.9.9.9"); };
      return s;
    };
    deps.exam_address_sources = sources;
    app_.mount(hr_api_router(deps));
    ExamApiDeps exam;
    exam.tunnel = &tunnel_;
    exam.address_sources = sources;
    app_.mount(exam_router(exam));
    app_.mount(exam_page_router());
    server_ = std::make_unique<http::Server>(app_);
    server_->start();
    port_ = server_->base_url().substr(server_->base_url().rfind(':') + 1);
  }
  void TearDown() override {
    server_.reset();
    auth::clear_authz_cache();
    InterviewTest::TearDown();
  }

  core::HttpResponse get(const std::string& target, const core::Headers& extra) {
    core::HttpRequest req;
    req.url = server_->base_url() + target;
    req.headers.emplace_back("X-Test-User", "9:admin");
    for (const auto& h : extra) req.headers.push_back(h);
    return core::http_request(req);
  }

  http::App app_;
  std::unique_ptr<http::Server> server_;
  tunnel::Tunnel tunnel_;
  std::optional<std::string> tunnel_url_;
  std::string port_;
};

TEST_F(ExamLinkTest, EveryLinkTheServerHandsOutOpens) {
  const int64_t iv = seed_candidate("c1");
  const int64_t session = storage::insert(
      domains::hr::exam_session_table(),
      {{"tenant_id", kExamTenant}, {"token", "tokA"}, {"test_type", "crt"}, {"question_ids_json", "[]"},
       {"is_active", true}});
  storage::update(domains::hr::interview_record_table(), {{"exam_session_id", session}},
                  storage::Where().eq("id", iv));
  const std::string own = "127.0.0.1:" + port_;

  struct Case {
    std::string label;
    std::string public_base;  // EXAM_PUBLIC_BASE_URL ("" unset)
    std::string host_ip;      // EXAM_HOST_IP ("" unset)
    bool tunnel;              // the tunnel runs, at this server's own address
    std::string host;         // the Host header HR's browser sends ("" as is)
    std::string forwarded_host;
    bool proxy_trusted;       // the peer is in TRUSTED_PROXIES
    std::string base;         // the base every place gives
    std::string source;
    bool operators;           // written by the operator: not fetched
  };
  std::vector<Case> cases = {
      {"HR on 127.0.0.1", "", "", false, "", "", false, "http://" + own, "request", false},
      {"HR on localhost", "", "", false, "localhost:" + port_, "", false,
       "http://localhost:" + port_, "request", false},
      {"a trusted proxy's forwarded host", "", "", false, "localhost:" + port_, own, true,
       "http://" + own, "request", false},
      {"an untrusted peer's forwarded host", "", "", false, "localhost:" + port_,
       "evil.example.com", false, "http://localhost:" + port_, "request", false},
      {"EXAM_HOST_IP on the server's own port", "", "127.0.0.1", false, "", "", false,
       "http://" + own, "env", false},
      {"the running tunnel", "", "", true, "", "", false, "http://" + own, "tunnel", false},
      {"EXAM_PUBLIC_BASE_URL", "https://exam.example.com/", "", true, "", "", false,
       "https://exam.example.com", "public_url", true},
  };
  // A Host that names no host and port the server could serve on gives
  // this server's own loopback address, never the text as written.
  for (const char* malformed :
       {"127.0.0.1:99999", "127.0.0.1:0", "127.0.0.1:+80", "127.0.0.1:", "-bad.example.com",
        "a..b", "999.1.1.1", "1.2.3", "[zz]:80", ":80", "a_b.example.com"}) {
    cases.push_back({std::string("a malformed Host ") + malformed, "", "", false, malformed, "",
                     false, "http://" + own, "request", false});
  }
  cases.push_back({"a trusted proxy's malformed forwarded host", "", "", false, "", "bad host:1",
                   true, "http://" + own, "request", false});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    env().set("DEPLOY_MODE", "remote");
    env().set("WEB_PORT", port_);
    c.public_base.empty() ? env().unset("EXAM_PUBLIC_BASE_URL")
                          : env().set("EXAM_PUBLIC_BASE_URL", c.public_base);
    c.host_ip.empty() ? env().unset("EXAM_HOST_IP") : env().set("EXAM_HOST_IP", c.host_ip);
    c.proxy_trusted ? env().set("TRUSTED_PROXIES", "127.0.0.1") : env().unset("TRUSTED_PROXIES");
    tunnel_url_ = c.tunnel ? std::optional<std::string>("http://" + own) : std::nullopt;
    core::Headers headers;
    if (!c.host.empty()) headers.emplace_back("Host", c.host);
    if (!c.forwarded_host.empty()) {
      headers.emplace_back("X-Forwarded-Host", c.forwarded_host);
      headers.emplace_back("X-Forwarded-Proto", "http");
    }

    // The dialog: the base, joined to the session's relative link.
    const core::HttpResponse host = get("/api/exam/network-host", headers);
    ASSERT_EQ(host.status, 200) << host.body;
    const Json base = parse_json_or(host.body, nullptr);
    EXPECT_EQ(base["base_url"], c.base);
    EXPECT_EQ(base["source"], c.source);
    const Json sessions = parse_json_or(get("/api/exam/sessions", headers).body, nullptr);
    ASSERT_EQ(sessions["items"].size(), 1u) << sessions;
    // The page's join: the relative link, or the one the token names.
    const Json& item = sessions["items"][0];
    const std::string relative = item.contains("exam_url") ? json_str(item, "exam_url")
                                                           : "/exam/s/" + json_str(item, "token");
    EXPECT_EQ(relative, "/exam/s/tokA");
    const std::string dialog = json_str(base, "base_url") + relative;

    // The interview record gives the same link.
    const core::HttpResponse record =
        get("/api/interviews/" + std::to_string(iv) + "/console", headers);
    ASSERT_EQ(record.status, 200) << record.body;
    const Json console = parse_json_or(record.body, nullptr)["exam_session"];
    EXPECT_EQ(console["exam_url"], dialog);

    // Each `qr_url` handed out is served, and holds the dialog's link: the
    // same image as the dialog's QR code of that link.
    const core::HttpResponse dialog_qr =
        get("/api/exam/qr?url=" + core::url_encode(dialog), headers);
    ASSERT_EQ(dialog_qr.status, 200);
    // (The session list gives the token; creating a session answers the
    // same path.)
    const std::string listed = item.contains("qr_url") ? json_str(item, "qr_url")
                                                       : "/api/exam/qr/" + json_str(item, "token");
    for (const std::string& qr : {listed, json_str(console, "qr_url")}) {
      SCOPED_TRACE(qr);
      ASSERT_EQ(qr, "/api/exam/qr/tokA");
      const core::HttpResponse image = get(qr, headers);
      ASSERT_EQ(image.status, 200) << image.body;
      EXPECT_EQ(image.header("Content-Type"), "image/png");
      EXPECT_EQ(image.body, dialog_qr.body);
    }

    if (c.operators) continue;
    core::HttpRequest open;
    open.url = dialog;
    const core::HttpResponse page = core::http_request(open);
    EXPECT_EQ(page.status, 200) << dialog;
    EXPECT_NE(page.header("Content-Type").find("text/html"), std::string::npos) << dialog;
  }
}

}  // namespace
}  // namespace korvana::webapp
