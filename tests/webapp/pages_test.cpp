// Page routes and redirects through App::handle, without sockets.
#include "webapp/pages.hpp"

#include "src/http/http.hpp"
#include "tests/support/env_guard.hpp"

namespace korvana::webapp {
namespace {

using testing::EnvGuard;
using testing::TempDir;

// Fixture that runs page requests straight through App::handle. Each test gets its own temporary
// folder of small pages, and the router is mounted on it once, in the constructor. Tests may still
// change files and environment variables afterwards, and the next get() must reflect them. Members
// are destroyed in reverse order, so the application goes before the folder it serves.
class PagesTest : public ::testing::Test {
 protected:
  PagesTest() {
    for (const char* f :
         {"console.html", "console_hr.html", "setup.html", "install_landing.html", "favicon.svg"}) {
      // The body repeats the file name, so a test can tell from the answer which file was served:
      // /hr must give "<p>console_hr.html</p>".
      testing::write_file(dir_ / f, std::string("<p>") + f + "</p>");
    }
    // The folder must exist by now, because page_router throws on a missing one.
    app_.mount(page_router(dir_.path()));
  }

  http::Response get(const std::string& target) {
    http::Request req("GET", target);
    return app_.handle(req);
  }
  // The body of a served file.
  std::string file_body(const http::Response& r) {
    // A file answer carries a path instead of its content, so the bytes are read from disk; other
    // answers, such as the JSON of a 404, already hold their text in body.
    return r.kind() == http::Response::Kind::kFile ? testing::read_file(r.file_path()) : r.body;
  }

  TempDir dir_;
  http::App app_;
  EnvGuard env_;
};

TEST_F(PagesTest, RedirectsAndPages) {
  // The first row depends on both settings: with no mode and a non-blank token, "/" leads to /hr.
  env_.unset("DEPLOY_MODE");
  env_.set("AGENT_TOKEN", "kva_x");
  struct Case {
    std::string target;
    int status;
    std::string location_or_body;  // Location for redirects, body text or detail otherwise
  };
  // Page paths gain the /app prefix and lose their query, so /jobs?x=1 becomes /app/jobs. The
  // encoded line break under /reports stays encoded, since decoding it would let a request add a
  // header line. /apples is a 404 because sharing its first letters with /app is not enough. The
  // /app rows are 404 as the fixture writes no bundle.
  const std::vector<Case> cases = {
      {"/", 307, "/hr"},
      {"/console", 200, "<p>console.html</p>"},
      {"/hr", 200, "<p>console_hr.html</p>"},
      {"/setup", 200, "<p>setup.html</p>"},
      {"/install/ABC123", 200, "<p>install_landing.html</p>"},
      {"/static/favicon.svg", 200, "<p>favicon.svg</p>"},
      {"/static/../setup.html", 404, R"({"detail":"Not Found"})"},
      {"/login", 307, "/app/login"},
      {"/resume-library", 307, "/app/resume-library"},
      {"/jobs", 307, "/app/jobs"},
      {"/jobs/42", 307, "/app/jobs/42"},
      {"/jobs?x=1", 307, "/app/jobs"},
      {"/workspace/a/b", 307, "/app/workspace/a/b"},
      {"/exam", 307, "/app/exam"},
      {"/exam/leaderboard/7", 307, "/app/exam/leaderboard/7"},
      {"/exam/other", 307, "/app/exam/other"},
      {"/promotion-papers", 307, "/app/promotion-papers"},
      {"/reports/week", 307, "/app/reports/week"},
      {"/reports/%0d%0aSet-Cookie:x", 307, "/app/reports/%0d%0aSet-Cookie:x"},
      {"/favicon.ico", 307, "/static/favicon.svg"},
      {"/apples", 404, R"({"detail":"Not Found"})"},
      {"/api/nothing", 404, R"({"detail":"Not Found"})"},
      {"/api/config/x", 404, R"({"detail":"Not Found"})"},
      {"/app", 404, ""},
      {"/app/some/route", 404, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    http::Response r = get(c.target);
    EXPECT_EQ(r.status, c.status);
    // The status decides how the third field is read; an empty one on another status leaves the
    // body unchecked.
    if (c.status == 307) {
      EXPECT_EQ(r.header("location"), c.location_or_body);
    } else if (!c.location_or_body.empty()) {
      EXPECT_EQ(file_body(r), c.location_or_body);
    }
  }
}

TEST_F(PagesTest, RootFollowsModeAndTokenAtEachRequest) {
  struct Case {
    // nullopt means the variable is unset, which is a different case from a blank value.
    std::optional<std::string> mode, token;
    std::string location;
  };
  // A token of spaces counts as none and leads to /setup. " Remote " still selects remote mode
  // despite its spaces and capital, and needs no token. An unknown mode such as "staging" behaves
  // like local.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, "/setup"},
      {"local", "   ", "/setup"},
      {"local", "kva_abc", "/hr"},
      {" Remote ", std::nullopt, "/app"},
      {"staging", "kva_abc", "/hr"},
  };
  for (const Case& c : cases) {
    // Both variables are set or unset on each pass, so no row inherits a value from the one
    // before. The router was mounted earlier, so it has to read them per request.
    c.mode ? env_.set("DEPLOY_MODE", *c.mode) : env_.unset("DEPLOY_MODE");
    c.token ? env_.set("AGENT_TOKEN", *c.token) : env_.unset("AGENT_TOKEN");
    EXPECT_EQ(get("/").header("location"), c.location);
  }
}

TEST_F(PagesTest, SinglePageBundleServedOnceBuilt) {
  // This request must come before the index is written, while the bundle is still absent.
  http::Response missing = get("/app/jobs");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(Json::parse(missing.body)["detail"],
            std::string("SPA bundle 未构建：") + kSpaBuildCommand);

  testing::write_file(dir_ / "_app/index.html", "<div id=app></div>");
  // A deep link gets the same index as /app.
  for (const char* target : {"/app", "/app/", "/app/jobs/42"}) {
    SCOPED_TRACE(target);
    http::Response r = get(target);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(file_body(r), "<div id=app></div>");
    // no-cache lets a browser keep the page but makes it revalidate before reuse, so a rebuilt
    // index is noticed.
    EXPECT_EQ(r.header("Cache-Control"), "no-cache");
  }
}

TEST_F(PagesTest, BundleAssetsAreCachedAndSentPrecompressed) {
  testing::write_file(dir_ / "_app/assets/index-AbC123.js", "console.log(1)");
  // Not real gzip data, just a marker that shows which of the two files was picked.
  testing::write_file(dir_ / "_app/assets/index-AbC123.js.gz", "packed-js");
  testing::write_file(dir_ / "_app/assets/logo-Xy9.png", "png");
  struct Case {
    const char* target;
    const char* accept_encoding;  // nullptr: no header
    const char* body;
    const char* encoding;
  };
  // The packed file is sent when gzip is accepted in any letter case or through "*", even if br
  // ranks higher, as no br file exists. "gzip;q=0" forbids it, and the image has no packed
  // sibling, so both get the plain file.
  for (const Case& c :
       {Case{"/static/_app/assets/index-AbC123.js", "gzip, deflate, br", "packed-js", "gzip"},
        Case{"/static/_app/assets/index-AbC123.js", "br;q=1.0, GZIP;q=0.5", "packed-js", "gzip"},
        Case{"/static/_app/assets/index-AbC123.js", "*", "packed-js", "gzip"},
        Case{"/static/_app/assets/index-AbC123.js", "gzip;q=0, br", "console.log(1)", ""},
        Case{"/static/_app/assets/index-AbC123.js", "identity", "console.log(1)", ""},
        Case{"/static/_app/assets/index-AbC123.js", nullptr, "console.log(1)", ""},
        Case{"/static/_app/assets/logo-Xy9.png", "gzip", "png", ""}}) {
    SCOPED_TRACE(std::string(c.target) + " " + (c.accept_encoding ? c.accept_encoding : "-"));
    http::Headers headers;
    if (c.accept_encoding) headers.emplace_back("Accept-Encoding", c.accept_encoding);
    http::Request req("GET", c.target, headers);
    http::Response r = app_.handle(req);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(file_body(r), c.body);
    EXPECT_EQ(r.header("Content-Encoding"), c.encoding);
    // 31536000 seconds is 365 days.
    EXPECT_EQ(r.header("Cache-Control"), "public, max-age=31536000, immutable");
    if (std::string(c.target).ends_with(".js")) {
      // The type must describe the script even when the bytes come from the .gz file. Vary is
      // expected on the plain answer too, so that a shared cache keeps the two forms apart.
      EXPECT_EQ(r.header("Content-Type").rfind("text/javascript", 0), 0u) << r.header("Content-Type");
      EXPECT_EQ(r.header("Vary"), "Accept-Encoding");
    }
  }
  // Missing files and escapes stay 404; other static files keep their plain answer.
  for (const char* target : {"/static/_app/assets/nothing.js", "/static/_app/assets/../index.html",
                             "/static/_app/assets/"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(get(target).status, 404);
  }
  http::Response plain = get("/static/favicon.svg");
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.header("Cache-Control"), "");
}

TEST_F(PagesTest, AnswerKeysAreNeverServed) {
  // The exam data files stay where the start-up loaders read them; no path
  // to them (aliases, links, encodings) serves their content.
  testing::write_file(dir_ / "exam/crt_data.json", R"({"answers":{"A1":3}})");
  testing::write_file(dir_ / "exam/mbti_holland_data.json", R"({"mbti":{}})");
  testing::write_file(dir_ / "exam/questions/q_01_A1.jpg", "jpg");
  testing::write_file(dir_ / "exam/exam_page.html", "<p>exam</p>");
  // Both links have harmless names outside exam/, so checking the requested name is not enough. A
  // hard link also has no target to resolve.
  std::filesystem::create_symlink(dir_ / "exam/crt_data.json", dir_ / "keys.json");
  std::filesystem::create_hard_link(dir_ / "exam/mbti_holland_data.json", dir_ / "copy.json");
  struct Case {
    std::string target;
    int status;
  };
  // %5F is "_" and %2F is "/", so these rows spell the same files differently. The last two rows
  // show that the exam folder as a whole stays open.
  for (const Case& c : {
           Case{"/static/exam/crt_data.json", 404},
           Case{"/static/exam/mbti_holland_data.json", 404},
           Case{"/static/exam/./crt_data.json", 404},
           Case{"/static//exam//crt_data.json", 404},
           Case{"/static/exam/crt%5Fdata.json", 404},
           Case{"/static/exam%2Fcrt_data.json", 404},
           Case{"/static/exam/questions/../crt_data.json", 404},
           Case{"/static/exam/crt_data.json?download=1", 404},
           Case{"/static/keys.json", 404},
           Case{"/static/copy.json", 404},
           Case{"/static/exam/questions/q_01_A1.jpg", 200},
           Case{"/static/exam/exam_page.html", 200},
       }) {
    SCOPED_TRACE(c.target);
    http::Response r = get(c.target);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 404) {
      EXPECT_EQ(file_body(r).find("answers"), std::string::npos);
    }
  }
}

// The failure comes when the router is built, before any request is made.
TEST(PageRouterTest, MissingStaticFolderRefused) {
  EXPECT_THROW(page_router("/nonexistent/korvana-static"), std::runtime_error);
}

}  // namespace
}  // namespace korvana::webapp
