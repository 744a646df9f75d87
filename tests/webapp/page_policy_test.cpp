// No HTML document of the program may sit in another page's frame: every
// route of the whole application, in both modes, is asked once, and each
// answer of type text/html must refuse framing. The application's document
// is served only under /app.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "src/core/text.hpp"
#include "src/http/http.hpp"
#include "tests/domains/repo_fixture.hpp"
#include "webapp/app.hpp"

namespace korvana::webapp {
namespace {

// "/exam/s/{token}" -> "/exam/s/1"; a rest-of-path parameter becomes "a/b".
std::string concrete(const std::string& path_template) {
  std::string out;
  for (size_t i = 0; i < path_template.size(); ++i) {
    if (path_template[i] != '{') {
      out += path_template[i];
      continue;
    }
    const size_t end = path_template.find('}', i);
    const std::string param = path_template.substr(i, end - i);
    out += param.find(":path") != std::string::npos ? "a/b" : "1";
    i = end;
  }
  return out;
}

bool is_html(const http::Response& r) {
  std::string type = core::lower(r.header("Content-Type"));
  return type.rfind("text/html", 0) == 0;
}

std::string body_of(const http::Response& r) {
  return r.kind() == http::Response::Kind::kFile ? korvana::testing::read_file(r.file_path())
                                                 : r.body;
}

class PagePolicyTest : public korvana::testing::RepoTest {
 protected:
  void SetUp() override {
    RepoTest::SetUp();
    for (const char* f : {"console.html", "console_hr.html", "setup.html",
                          "install_landing.html", "favicon.svg", "exam/exam_page.html"})
      korvana::testing::write_file(static_.path() / f, std::string("<p>") + f + "</p>");
    korvana::testing::write_file(static_.path() / "_app/index.html", "<div id=app>index</div>");
  }

  std::unique_ptr<http::App> app(bool remote) {
    env().set("DEPLOY_MODE", remote ? "remote" : "local");
    AppOptions options;
    options.remote = remote;
    options.static_folder = static_.path();
    ::testing::internal::CaptureStdout();
    auto built = build_app(options);
    ::testing::internal::GetCapturedStdout();
    return built;
  }

  korvana::testing::TempDir static_;
};

void expect_refuses_framing(const http::Response& r) {
  EXPECT_EQ(r.header("X-Frame-Options"), "DENY");
  EXPECT_NE(r.header("Content-Security-Policy").find("frame-ancestors 'none'"), std::string::npos)
      << r.header("Content-Security-Policy");
}

TEST_F(PagePolicyTest, EveryHtmlAnswerRefusesFraming) {
  for (bool remote : {false, true}) {
    SCOPED_TRACE(remote ? "remote" : "local");
    auto application = app(remote);
    // Every route the application holds, as an anonymous caller would ask.
    std::set<std::string> html_routes;
    for (const auto& [method, path] : application->route_templates()) {
      if (method != "GET") continue;
      const std::string target = concrete(path);
      SCOPED_TRACE(target);
      for (const char* verb : {"GET", "HEAD"}) {
        http::Request req(verb, target);
        const http::Response r = application->handle(req);
        if (!is_html(r)) continue;
        html_routes.insert(path);
        expect_refuses_framing(r);
      }
    }
    // The walk reached the documents: the application, the shell pages and,
    // on the server, the exam taker's page.
    for (const char* expected :
         {"/app", "/app/{rest:path}", "/console", "/hr", "/setup", "/install/{code}"})
      EXPECT_TRUE(html_routes.count(expected)) << expected;
    EXPECT_EQ(html_routes.count("/exam/s/{token}"), remote ? 1u : 0u);

    // Addresses beside the route templates: deep links, static pages, media
    // types written in other cases.
    for (const char* target : {"/app/jobs/42?tab=1", "/static/console.html",
                               "/static/exam/exam_page.html", "/static/./setup.html"}) {
      SCOPED_TRACE(target);
      http::Request req("GET", target);
      const http::Response r = application->handle(req);
      ASSERT_EQ(r.status, 200);
      ASSERT_TRUE(is_html(r));
      expect_refuses_framing(r);
    }
    // The application's own policy keeps what it says and states no second
    // frame-ancestors.
    http::Request app_req("GET", "/app/jobs");
    const std::string csp = application->handle(app_req).header("Content-Security-Policy");
    EXPECT_NE(csp.find("default-src 'self'"), std::string::npos) << csp;
    EXPECT_EQ(csp.find("frame-ancestors"), csp.rfind("frame-ancestors")) << csp;

    // The bundle's index has one family of addresses: /app.
    for (const char* target :
         {"/static/_app/index.html", "/static/_app/./index.html", "/static//_app//index.html",
          "/static/_app%2Findex.html", "/static/%5Fapp/index%2Ehtml", "/static/_APP/INDEX.HTML",
          "/static/_app/", "/static/_app", "/static/_app/assets/../index.html",
          "/static/_app/index.html?x=1"}) {
      SCOPED_TRACE(target);
      http::Request req("GET", target);
      const http::Response r = application->handle(req);
      EXPECT_EQ(r.status, 404);
      EXPECT_EQ(body_of(r).find("index"), std::string::npos);
    }
  }
}

// A route's own text/html answer, whatever the case of its media type, and
// a policy that names no frame-ancestors: the middleware completes both.
TEST(PagePolicyMiddlewareTest, HtmlAnswersOfAnyCaseAreCompleted) {
  struct Case {
    const char* content_type;
    const char* policy;  // "" none
    bool html;
    const char* expected_policy;
  };
  for (const Case& c : {
           Case{"text/html; charset=utf-8", "", true, "frame-ancestors 'none'"},
           Case{"TEXT/HTML", "", true, "frame-ancestors 'none'"},
           Case{" Text/Html ;charset=UTF-8", "", true, "frame-ancestors 'none'"},
           Case{"text/html", "default-src 'self'", true,
                "default-src 'self'; frame-ancestors 'none'"},
           Case{"text/html", "default-src 'self'; frame-ancestors 'none'", true,
                "default-src 'self'; frame-ancestors 'none'"},
           Case{"application/json", "", false, ""},
           Case{"text/plain", "", false, ""},
           Case{"text/htmlx", "", false, ""},
       }) {
    SCOPED_TRACE(c.content_type);
    http::App application;
    application.use(security_headers());
    http::Router r;
    r.get("/page", [&](http::Request&) {
      http::Response out(200, "<p>x</p>", c.content_type);
      if (*c.policy) out.set_header("Content-Security-Policy", c.policy);
      return out;
    });
    application.mount(r);
    http::Request req("GET", "/page");
    const http::Response answer = application.handle(req);
    EXPECT_EQ(answer.header("X-Frame-Options"), c.html ? "DENY" : "");
    EXPECT_EQ(answer.header("Content-Security-Policy"), c.expected_policy);
  }
}

}  // namespace
}  // namespace korvana::webapp
