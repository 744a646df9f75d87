// The exam administration routes against the real route table: guards,
// session creation with interview linking, templates, links, QR images
// decoded back to their text, and the merge routes.
#include "webapp/routers/exam_api.hpp"

#include <png.h>
#include <zbar.h>

#include <atomic>

#include "src/context/tenant.hpp"
#include "src/core/http_client.hpp"
#include "src/domains/exam/exam_links.hpp"
#include "src/http/http.hpp"
#include "tests/domains/exam/exam_fixture.hpp"
#include "tests/support/wait.hpp"
#include "webapp/tunnel.hpp"

namespace korvana::webapp {
namespace {

using korvana::testing::ExamDbTest;
using korvana::testing::kExamTenant;

// Starts a real HTTP server over the exam routes and checks what comes back over loopback. The
// fixture mounts the router with replaceable dependencies: a tunnel whose program cannot be found,
// address sources a test may swap at will, and a sleep that counts instead of waiting. A test
// first stores users, candidates or interviews through the base fixture, then sends requests
// through one helper, which starts the server on first use. Replies keep both the parsed JSON and
// the raw bytes, because the QR tests need the image itself.
struct Reply {
  int status = 0;
  Json body;
  std::string raw;
  std::string content_type;
};

// The text of the first QR symbol in a PNG image ("" when none is found).
std::string decode_qr_png(const std::string& png) {
  // libpng's simplified reader refuses an image whose version field is not set, so this comes
  // before the first read call.
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return "";
  // The output format is set between the two read calls: it fixes one byte per pixel, and
  // PNG_IMAGE_SIZE depends on it. A 300 by 300 image then needs 90000 bytes.
  image.format = PNG_FORMAT_GRAY;
  std::vector<unsigned char> pixels(PNG_IMAGE_SIZE(image));
  // A row stride of 0 means tightly packed rows, which is the layout the Y800 frame below expects.
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) return "";
  zbar::ImageScanner scanner;
  // Switching off all symbologies before enabling QR keeps a chance bar code in the pixels from
  // being returned as the first symbol.
  scanner.set_config(zbar::ZBAR_NONE, zbar::ZBAR_CFG_ENABLE, 0);
  scanner.set_config(zbar::ZBAR_QRCODE, zbar::ZBAR_CFG_ENABLE, 1);
  zbar::Image frame(image.width, image.height, "Y800", pixels.data(), pixels.size());
  // The scan returns the number of symbols, or a negative value on error, so both "nothing found"
  // and "failed" end as an empty string and symbol_begin() is valid after this line.
  if (scanner.scan(frame) <= 0) return "";
  return frame.symbol_begin()->get_data();
}

// Runs requests against the exam router with the outside world replaced. Members are destroyed in
// reverse order, so the server goes before the app it serves, and the app before the tunnel and
// sources its router points to.
class ExamApiTest : public ExamDbTest {
 protected:
  // The middleware that turns the test header into a viewer is installed before the router is
  // mounted.
  void SetUp() override {
    ExamDbTest::SetUp();
    app_.use(viewer_from_header());
    ExamApiDeps deps;
    deps.tunnel = &tunnel_;
    // The sources are fetched through a function and not copied here, so a test can replace single
    // entries after mounting and see the change on its next request.
    deps.address_sources = [this] { return sources_; };
    // The requested pause is added up and returns at once, which lets a test check its length
    // without spending the time.
    deps.sleep = [this](std::chrono::milliseconds d, const core::CancelToken&) {
      slept_ms_ += static_cast<int>(d.count());
    };
    app_.mount(exam_router(deps));
  }

  // The server is dropped before the base fixture tears down, so it is gone when the state behind
  // its routes goes.
  void TearDown() override {
    server_.reset();
    ExamDbTest::TearDown();
  }

  // One request to the real server on loopback.
  Reply call(const std::string& method, const std::string& target, const std::string& who = "",
             const Json& body = nullptr) {
    // Starting on the first call means tests that send several requests share one server and one
    // port.
    if (!server_) {
      server_ = std::make_unique<http::Server>(app_);
      server_->start();
    }
    core::HttpRequest req;
    req.method = method;
    req.url = server_->base_url() + target;
    // The value has the form "id:role", such as "2:hr". An empty one sends no header, which makes
    // the request anonymous.
    if (!who.empty()) req.headers.emplace_back("X-Test-User", who);
    // A null body sends neither content nor a content type; an empty object is still sent as JSON,
    // so the two differ for the routes.
    if (!body.is_null()) {
      req.headers.emplace_back("Content-Type", "application/json");
      req.body = dump_http(body);
    }
    core::HttpResponse res = core::http_request(req);
    // A body that is not JSON, such as a PNG, parses to null instead of throwing, and its bytes
    // stay available in raw.
    return {static_cast<int>(res.status), parse_json_or(res.body, nullptr), res.body,
            res.header("Content-Type")};
  }

  korvana::testing::EnvGuard env_;
  // A program name that does not exist, with no fixed paths to fall back on, gives the same "not
  // installed" result on every machine, even one that has a tunnel program.
  tunnel::Tunnel tunnel_{[] {
    tunnel::Options o;
    o.program = "korvana-no-such-tunnel-program";
    o.fixed_paths = {};
    return o;
  }()};
  domains::exam::AddressSources sources_;
  // Atomic because the restart route answers before its pause has run, so the addition can happen
  // on another thread than the test's read.
  std::atomic<int> slept_ms_{0};
  http::App app_;
  std::unique_ptr<http::Server> server_;
};

// User 3 claims the role hr in the header but is stored as none_role, and gets 403 where user 2
// gets 200: the stored role decides. Without a viewer the same route gives 401, while the module
// list and the QR image are open to anybody.
TEST_F(ExamApiTest, GuardsFollowTheProductPermissions) {
  add_user(2, "hr", 10);
  add_user(3, "none_role");
  struct Case {
    std::string method, target, who;
    int status;
  };
  for (const Case& c : {
           Case{"GET", "/api/exam/modules", "", 200},
           Case{"GET", "/api/exam/qr?url=x", "", 200},
           Case{"GET", "/api/exam/sessions", "", 401},
           Case{"GET", "/api/exam/sessions", "3:hr", 403},
           Case{"GET", "/api/exam/sessions", "2:hr", 200},
           Case{"GET", "/api/exam/templates", "2:hr", 200},
           Case{"GET", "/api/exam/merge-candidates", "", 401},
           Case{"GET", "/api/exam/merge-candidates", "3:hr", 403},
           Case{"POST", "/api/exam/tunnel/restart", "3:hr", 403},
           Case{"GET", "/api/exam/tunnel/status", "1:super_admin", 200},
       }) {
    SCOPED_TRACE(c.method + " " + c.target + " as " + c.who);
    EXPECT_EQ(call(c.method, c.target, c.who).status, c.status);
  }
  const Reply denied = call("GET", "/api/exam/sessions", "3:hr");
  EXPECT_EQ(denied.body["detail"], "无「hr:assessment:read」权限");
  const Reply modules = call("GET", "/api/exam/modules");
  // The size is asserted first because the promotion module is read at index 5, the last of the
  // six.
  ASSERT_EQ(modules.body["modules"].size(), 6u);
  const Json promotion_module = Json::parse(R"({"key":"promotion","label":"晋升题",
      "source_kind":"tenant_bank","answer_kind":"text","default_count":null,"needs":["paper_id"]})");
  EXPECT_EQ(modules.body["modules"][5], promotion_module);
}

// Covers a session's life from creation to deactivation. The two interviews differ in the owner of
// their candidate, so a linked count of 1 shows that user 8's interview was left out.
TEST_F(ExamApiTest, CreatingASessionLinksTheCreatorsInterviews) {
  add_user(2, "hr", 10);
  add_candidate("mine", {{"name", "周九"}, {"owner_user_id", 2}});
  add_candidate("theirs", {{"name", "吴十"}, {"owner_user_id", 8}});
  const int64_t iv = add_interview("mine", 1);
  add_interview("theirs", 1);

  Reply r =
      call("POST", "/api/exam/sessions", "2:hr", {{"test_type", "crt"}, {"question_count", 36}});
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["question_count"], 36);
  EXPECT_EQ(r.body["auto_linked_count"], 1);
  EXPECT_EQ(r.body["auto_linked_interviews"][0]["interview_id"], iv);
  EXPECT_EQ(session_row(r.body["id"])["team_id"], 10);  // the creator's team

  // From a template; a promotion session links nothing.
  const int64_t paper = add_paper("晋升", "published", 2);
  Reply tpl = call("POST", "/api/exam/templates", "2:hr",
                   {{"name", "晋升模板"},
                    {"composition", Json::array({{{"key", "promotion"}, {"paper_id", paper}}})}});
  ASSERT_EQ(tpl.status, 200) << tpl.raw;
  // A further interview of the creator's own candidate is added before the promotion session is
  // made, so the count of 0 below is not checked against an empty list of interviews.
  add_interview("mine", 2, 2);
  r = call("POST", "/api/exam/sessions", "2:hr", {{"template_id", tpl.body["template"]["id"]}});
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["test_type"], "promotion");
  EXPECT_EQ(r.body["auto_linked_count"], 0);

  struct Case {
    const char* name;
    Json body;
    int status;
  };
  // Badly shaped or out-of-range values give 422, a custom session that lists no modules gives
  // 400, and an unknown template gives 404.
  for (const Case& c : {
           Case{"missing template", {{"template_id", 999}}, 404},
           Case{"custom without modules", {{"test_type", "custom"}}, 400},
           Case{"count out of range", {{"question_count", 100000000}}, 422},
           Case{"negative ttl", {{"ttl_hours", -1}}, 422},
           Case{"module without key", {{"composition", Json::array({Json::object()})}}, 422},
           Case{"module not a record", {{"composition", Json::array({1})}}, 422},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(call("POST", "/api/exam/sessions", "2:hr", c.body).status, c.status);
  }

  const Reply list = call("GET", "/api/exam/sessions?include_inactive=true", "2:hr");
  // Two sessions were created with success above, so a size of 2 also shows that none of the
  // refused bodies left a row behind.
  ASSERT_EQ(list.body["items"].size(), 2u);
  const Json sid = list.body["items"][1]["id"];
  EXPECT_EQ(call("POST", "/api/exam/sessions/" + sid.dump() + "/deactivate", "2:hr").body,
            (Json{{"ok", true}}));
  // The default list drops the deactivated session, leaving one of the two.
  EXPECT_EQ(call("GET", "/api/exam/sessions", "2:hr").body["items"].size(), 1u);
  EXPECT_EQ(call("POST", "/api/exam/sessions/9999/deactivate", "2:hr").status, 404);
  // The template can be deleted although a session was created from it, and the list is then an
  // empty array, not null.
  EXPECT_EQ(call("DELETE", "/api/exam/templates/" + tpl.body["template"]["id"].dump(), "2:hr").body,
            (Json{{"ok", true}}));
  EXPECT_EQ(call("GET", "/api/exam/templates", "2:hr").body,
            (Json{{"ok", true}, {"templates", Json::array()}}));
}

TEST_F(ExamApiTest, QrImagesDecodeBackToTheLink) {
  for (const std::string& url :
       {std::string("http://192.168.1.20:8765/exam/s/AbCdEfGhIjK"),
        std::string("https://考试.example.com/exam/s/x-_y?a=1&b=2"), std::string(1500, 'q')}) {
    SCOPED_TRACE(url.substr(0, 40));
    std::string escaped;
    // Unsigned is needed here: a negative char would be widened and print as more than two hex
    // digits. Escaping each byte, so that ":" becomes "%3A", also keeps the "&" and "?" inside the
    // link from splitting the query.
    for (unsigned char ch : url) {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", ch);
      escaped += buf;
    }
    const Reply r = call("GET", "/api/exam/qr?url=" + escaped);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.content_type, "image/png");
    EXPECT_EQ(decode_qr_png(r.raw), url);
  }
  // 2049 characters are refused, while the 1500 in the loop, 4500 once escaped, are accepted. A
  // missing url gets the same status.
  EXPECT_EQ(call("GET", "/api/exam/qr?url=" + std::string(2049, 'a')).status, 422);
  EXPECT_EQ(call("GET", "/api/exam/qr").status, 422);
}

// Adds the sources from the weakest rule to the strongest, so each step shows the new one beating
// those still in place: local addresses, then EXAM_HOST_IP, then a running tunnel, then
// EXAM_PUBLIC_BASE_URL. The last step takes them away to reach the routed address.
TEST_F(ExamApiTest, NetworkHostTakesTheFirstRuleThatApplies) {
  add_user(2, "hr");
  int ifconfig_runs = 0;
  std::optional<std::string> tunnel_url;
  sources_.tunnel_url = [&] { return tunnel_url; };
  sources_.host_addresses = [] { return std::vector<std::string>{"127.0.0.1", "10.0.0.5"}; };
  sources_.ifconfig_output = [&] {
    ++ifconfig_runs;
    return std::string(
        "lo0: flags=8049<UP>\n\tinet 127.0.0.1 netmask 0xff000000\n"
        "en0: flags=8863<UP>\n\tinet 192.168.1.20 netmask 0xffffff00 broadcast 192.168.1.255\n"
        "utun4: flags=8051<UP>\n\tinet 198.18.0.1 --> 198.18.0.1 netmask 0xffffffff\n"
        "bridge0:\n\tinet 172.17.0.1 netmask 0xffff0000\n\tinet 10.0.0.5 netmask 0xff000000\n");
  };
  sources_.route_address = [] { return std::optional<std::string>("10.9.9.9"); };

  Reply r = call("GET", "/api/exam/network-host", "2:hr");
  const Json want1 = Json::parse(R"({"host":"192.168.1.20","port":8765,
      "base_url":"http://192.168.1.20:8765","candidates":["192.168.1.20","10.0.0.5","172.17.0.1"],
      "source":"auto"})");
  EXPECT_EQ(r.body, want1);

  // The blanks around the value are trimmed before the base URL is built; the port stays 8765.
  env_.set("EXAM_HOST_IP", " 10.1.2.3 ");
  r = call("GET", "/api/exam/network-host", "2:hr");
  EXPECT_EQ(r.body["base_url"], "http://10.1.2.3:8765");
  EXPECT_EQ(r.body["source"], "env");

  tunnel_url = "https://quiet-lake.trycloudflare.com";
  r = call("GET", "/api/exam/network-host", "2:hr");
  // An https URL yields port 443 and a host without the scheme, and the candidates hold the full
  // URL instead of addresses.
  const Json want2 = Json::parse(R"({"host":"quiet-lake.trycloudflare.com","port":443,
      "base_url":"https://quiet-lake.trycloudflare.com",
      "candidates":["https://quiet-lake.trycloudflare.com"],"source":"tunnel","tunnel_running":true})");
  EXPECT_EQ(r.body, want2);

  // Blanks and the trailing slash are both removed, otherwise a path appended to the base URL
  // would contain a double slash.
  env_.set("EXAM_PUBLIC_BASE_URL", " https://exam.example.com/ ");
  sources_.tunnel_url = []() -> std::optional<std::string> { throw std::runtime_error("unused"); };
  const int runs_before = ifconfig_runs;
  r = call("GET", "/api/exam/network-host", "2:hr");
  const Json want3 = Json::parse(R"({"host":"exam.example.com","port":443,
      "base_url":"https://exam.example.com","candidates":["https://exam.example.com"],
      "source":"public_url"})");
  EXPECT_EQ(r.body, want3);
  // An unchanged count shows that a configured public URL is answered without running the address
  // search.
  EXPECT_EQ(ifconfig_runs, runs_before);

  // Nothing usable locally: the routed address, and a failing tunnel is skipped.
  env_.unset("EXAM_PUBLIC_BASE_URL");
  env_.unset("EXAM_HOST_IP");
  // 169.254.x.x is link-local and 100.64.x.x is shared carrier space, so neither is offered to
  // takers. The tunnel source still throws from the step above.
  sources_.host_addresses = [] { return std::vector<std::string>{"169.254.3.3", "100.64.1.1"}; };
  sources_.ifconfig_output = [] { return std::string(); };
  r = call("GET", "/api/exam/network-host", "2:hr");
  EXPECT_EQ(r.body["host"], "10.9.9.9");
  EXPECT_EQ(r.body["source"], "auto");
}

// Uses the real sources of the machine running the test, so it checks the shape of the answer and
// how its parts agree, not a particular address.
TEST(ExamLinks, TheMachinesOwnSourcesAlwaysAnswer) {
  korvana::testing::EnvGuard env;
  env.unset("EXAM_PUBLIC_BASE_URL");
  env.unset("EXAM_HOST_IP");
  const Json host = domains::exam::resolve_network_host(domains::exam::default_address_sources(
      [] { return std::optional<std::string>(); }, std::chrono::milliseconds(500)));
  EXPECT_EQ(host["source"], "auto");
  EXPECT_EQ(host["port"], 8765);
  ASSERT_FALSE(host["candidates"].empty());
  EXPECT_EQ(host["base_url"], "http://" + json_str(host, "host") + ":8765");
  EXPECT_EQ(domains::exam::parse_ifconfig_inet("eth0 inet addr:10.2.3.4  Bcast\n inet 6.6.6.6"),
            (std::vector<std::string>{"10.2.3.4", "6.6.6.6"}));
}

TEST_F(ExamApiTest, TunnelStatusRestartAndMergeRoutes) {
  const Reply status = call("GET", "/api/exam/tunnel/status", "1:super_admin");
  EXPECT_EQ(status.body["available"], false);
  EXPECT_EQ(status.body["running"], false);
  EXPECT_TRUE(status.body["last_error"].is_null());

  // Restart answers at once; the start that follows the pause records that
  // the program is missing.
  const Reply restart = call("POST", "/api/exam/tunnel/restart", "1:super_admin");
  EXPECT_EQ(restart.body, (Json{{"ok", true}, {"msg", "已请求重启，URL 几秒后可见"}}));
  // The start runs after the reply, so the test polls the tunnel itself before asking the status
  // route for the same error.
  korvana::testing::wait_until(
      [&] { return tunnel_.get_status().last_error == std::string(tunnel::kNotInstalled); });
  EXPECT_EQ(call("GET", "/api/exam/tunnel/status", "1:super_admin").body["last_error"],
            tunnel::kNotInstalled);
  // The pause comes before the start, so once the error is visible the full second has been
  // counted.
  EXPECT_EQ(slept_ms_, 1000);

  add_user(2, "hr");
  // k and m share name, phone and owner, while t has the name but belongs to user 5. User 2
  // therefore sees a group of two, and merging t is refused with 403.
  add_candidate("k", {{"name", "甲"}, {"phone", "1"}, {"owner_user_id", 2}});
  add_candidate("m", {{"name", "甲"}, {"phone", "1"}, {"owner_user_id", 2}});
  add_candidate("t", {{"name", "甲"}, {"owner_user_id", 5}});
  Reply dup = call("GET", "/api/exam/merge-candidates", "2:hr");
  EXPECT_EQ(dup.body["name_duplicates"][0]["candidates"].size(), 2u);
  EXPECT_EQ(call("POST", "/api/exam/merge", "2:hr", {{"keep_data_id", "k"}, {"merge_data_id", "t"}})
                .status,
            403);
  EXPECT_EQ(call("POST", "/api/exam/merge", "2:hr", {{"keep_data_id", "k"}}).status, 422);
  // No attempts exist for either candidate, so merged_attempts is 0 while m is still removed.
  Reply merged =
      call("POST", "/api/exam/merge", "2:hr", {{"keep_data_id", "k"}, {"merge_data_id", "m"}});
  EXPECT_EQ(merged.body,
            (Json{{"ok", true}, {"merged_attempts", 0}, {"kept", "k"}, {"removed", "m"}}));
}

// Attempt 999 does not exist, so a 403, 422 or 400 shows that the check behind it ran before the
// lookup. Valid input from the same viewer gets as far as 404.
TEST_F(ExamApiTest, AnalysisAndPromotionRoutesCheckInputBeforeLookingUp) {
  add_user(3, "none_role");
  struct Case {
    std::string method, target, who;
    Json body;
    int status;
    // Null means the message is not compared, which is used where the status alone matters.
    Json detail;
  };
  const std::string base = "/api/exam/attempts/999";
  for (const Case& c : {
           Case{"GET", base + "/analysis", "3:hr", nullptr, 403, nullptr},
           Case{"GET", base + "/analysis", "1:super_admin", nullptr, 404, "attempt 不存在"},
           Case{"POST", base + "/analyze?force=perhaps", "1:super_admin", nullptr, 422, nullptr},
           Case{"POST", base + "/analyze?force=true", "1:super_admin", nullptr, 404, "attempt 不存在"},
           Case{"POST", base + "/promotion-reeval", "1:super_admin", nullptr, 404, "attempt 不存在"},
           Case{"POST", base + "/promotion-decision", "1:super_admin", Json::object(), 422, nullptr},
           Case{"POST", base + "/promotion-decision", "1:super_admin", {{"decision", "approve"}}, 400,
                "decision 非法（须 ∈ approved/deferred/rejected）"},
           Case{"POST", base + "/promotion-decision", "1:super_admin", {{"decision", "approved"}}, 404,
                "attempt 不存在"},
       }) {
    SCOPED_TRACE(c.method + " " + c.target + " as " + c.who);
    const Reply r = call(c.method, c.target, c.who, c.body);
    EXPECT_EQ(r.status, c.status);
    if (!c.detail.is_null()) {
      EXPECT_EQ(r.body["detail"], c.detail);
    }
  }
}

}  // namespace
}  // namespace korvana::webapp
