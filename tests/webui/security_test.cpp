// The answers' security headers: the application's Content-Security-Policy
// (no framing by any page), nosniff and the referrer policy on every
// answer, no-store on API answers; and the resume previews (a PDF, a mail's
// HTML) still shown under that policy.
#include <gtest/gtest.h>

#include "src/core/http_client.hpp"
#include "src/domains/hr/tables/core_tables.hpp"
#include "src/storage/table.hpp"
#include "tests/support/env_guard.hpp"
#include "tests/webui/webui_fixture.hpp"

namespace korvana::webui {
namespace {

namespace hr = domains::hr;

// Checks headers by direct HTTP requests and their effect in a real browser. The two views
// complement each other: a header test shows what is sent, while the framing and preview tests
// show what the browser then refuses or displays.
class SecurityTest : public WebUiTest {
 protected:
  // Asks without the browser, so status and headers are seen as sent. Without a user no
  // Authorization header goes out, which is how the 401 case is made.
  core::HttpResponse raw(const std::string& path, std::optional<Who> who = std::nullopt) {
    core::HttpRequest req;
    req.method = "GET";
    req.url = base_url() + path;
    if (who) req.headers.emplace_back("Authorization", "Bearer " + token(*who));
    return core::http_request(req);
  }
  // Starts collecting the page's policy violations (until the next load).
  void watch_violations() {
    // The list lives on window, so this must run after a page has loaded and before the action
    // under watch; a full load discards both list and listener.
    eval("() => { window.__violations = []; document.addEventListener('securitypolicyviolation',"
         " (e) => window.__violations.push(e.violatedDirective + ' ' + e.blockedURI)); return true }");
  }
  Json violations() { return eval("() => window.__violations"); }
};

TEST_F(SecurityTest, EveryAnswerCarriesTheSecurityHeaders) {
  struct Case {
    std::string path;
    std::optional<Who> who;
    long status;
    bool api;
  };
  // Refusals are listed beside successes because they must carry the headers too: no token (401),
  // a missing job (404), a bad limit (422) and an unknown route (404).
  for (const Case& c : {Case{"/app/workspace", std::nullopt, 200, false},
                        Case{"/app", std::nullopt, 200, false},
                        Case{"/static/favicon.svg", std::nullopt, 200, false},
                        Case{"/api/jobs", Who::kHr, 200, true},
                        Case{"/api/jobs", std::nullopt, 401, true},
                        Case{"/api/jobs/99999", Who::kHr, 404, true},
                        Case{"/api/profiles/list?limit=-1", Who::kHr, 422, true},
                        Case{"/api/no-such-route", Who::kHr, 404, true}}) {
    SCOPED_TRACE(c.path);
    const core::HttpResponse r = raw(c.path, c.who);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.header("Referrer-Policy"), "same-origin");
    if (c.api) {
      EXPECT_EQ(r.header("Cache-Control"), "no-store");
    }
  }
  // The application's page: its policy, and still asked again each time.
  const core::HttpResponse app = raw("/app/jobs");
  const std::string csp = app.header("Content-Security-Policy");
  // Each directive is searched for by itself, so their order in the policy is free, but the order
  // of sources within one is fixed.
  for (const char* directive :
       {"default-src 'self'", "script-src 'self'", "style-src 'self' 'unsafe-inline'",
        "img-src 'self' data: blob:", "frame-src 'self' blob:", "frame-ancestors 'none'"})
    EXPECT_NE(csp.find(directive), std::string::npos) << directive << " in " << csp;
  // no-cache lets a browser keep the page but makes it revalidate before use, unlike the no-store
  // asked of API answers.
  EXPECT_EQ(app.header("Cache-Control"), "no-cache");
}

TEST_F(SecurityTest, TheStorageOriginJoinsImagesAndFramesOnlyWhenItIsAPlainHost) {
  struct Case {
    const char* domain;
    const char* scheme;
    const char* origin;  // "" when none may be added
  };
  // The last three must add nothing. A semicolon would end the directive and start a new
  // script-src, a space would add a second source, and javascript is no scheme for a host.
  for (const Case& c : {Case{"cdn.xinghe.cn", "https", "https://cdn.xinghe.cn"},
                        Case{"127.0.0.1:9000", "http", "http://127.0.0.1:9000"},
                        Case{"cdn.xinghe.cn; script-src *", "https", ""},
                        Case{"cdn.xinghe.cn 'unsafe-eval'", "https", ""},
                        Case{"cdn.xinghe.cn", "javascript", ""}}) {
    SCOPED_TRACE(c.domain);
    // Set while the server is running, so each case relies on the policy following the environment
    // at the next request.
    iso_->env().set("QINIU_DOMAIN", c.domain);
    iso_->env().set("QINIU_SCHEME", c.scheme);
    const std::string csp = raw("/app").header("Content-Security-Policy");
    if (*c.origin) {
      EXPECT_NE(csp.find(std::string("img-src 'self' data: blob: ") + c.origin + ";"), std::string::npos) << csp;
      EXPECT_NE(csp.find(std::string("frame-src 'self' blob: ") + c.origin + ";"), std::string::npos) << csp;
    } else {
      // Here the semicolon directly after blob: shows that no source was appended.
      EXPECT_NE(csp.find("img-src 'self' data: blob:;"), std::string::npos) << csp;
      EXPECT_EQ(csp.find("unsafe-eval"), std::string::npos) << csp;
      EXPECT_EQ(csp.find("script-src *"), std::string::npos) << csp;
    }
  }
}

TEST_F(SecurityTest, NoPageMayFrameTheApplication) {
  open(Who::kHr, "/app/jobs");
  wait_text("[data-test=job-table]", "Java 后端工程师");
  allow_console_error("frame-ancestors");
  allow_console_error("Refused to display");
  // Even the application itself, on the same origin, gets an error page.
  eval("() => { const f = document.createElement('iframe'); f.id = 'framed';"
       " f.onload = () => { f.dataset.loaded = '1' }; f.src = '/app/jobs'; document.body.appendChild(f); return true }");
  // A refused frame still fires load, for the browser's error page. Without this wait the next
  // check could pass merely because nothing had arrived yet.
  wait_for("() => document.querySelector('#framed')?.dataset.loaded === '1'");
  // A refused frame's document is null or unreadable from here, and both come out as false. Only a
  // readable document holding the application gives true.
  EXPECT_EQ(eval("() => { try { const d = document.querySelector('#framed').contentDocument;"
                 " return !!d && !!d.querySelector('[data-test=job-table], #app') } catch { return false } }"),
            false);
}

TEST_F(SecurityTest, EveryHtmlAnswerRefusesFraming) {
  open(Who::kHr, "/app/jobs");
  wait_text("[data-test=job-table]", "Java 后端工程师");
  allow_console_error("frame-ancestors");
  allow_console_error("Refused to display");
  allow_console_error("X-Frame-Options");
  // A page of the same site frames each address that answers HTML; every
  // frame ends on the browser's refusal, never on the document.
  for (const char* path : {"/app/jobs", "/app/workspace?x=1", "/console", "/hr", "/setup",
                           "/install/ABC123", "/static/console.html", "/exam/s/no-such-token"}) {
    SCOPED_TRACE(path);
    EXPECT_NE(raw(path).header("X-Frame-Options"), "") << path;
    // The previous frame is removed first; otherwise #framed would find the old one, whose loaded
    // flag is already set, and the wait would end at once.
    eval("(path) => { document.querySelector('#framed')?.remove();"
         " const f = document.createElement('iframe'); f.id = 'framed';"
         " f.onload = () => { f.dataset.loaded = '1' }; f.src = path; document.body.appendChild(f); return true }",
         Json::array({path}));
    wait_for("() => document.querySelector('#framed')?.dataset.loaded === '1'");
    // These addresses answer with different pages, so no common element can be looked for. Any
    // readable document that is neither about:blank nor a browser error page counts as framed.
    EXPECT_EQ(eval("() => { try { const d = document.querySelector('#framed').contentDocument;"
                   " return !!d && d.URL !== 'about:blank' && !d.URL.startsWith('chrome-error:') } catch { return false } }"),
              false);
  }
  // The bundle's index has no second address.
  EXPECT_EQ(raw("/static/_app/index.html").status, 404);
}

TEST_F(SecurityTest, APdfAndAMailsHtmlAreShownUnderThePolicy) {
  korvana::testing::write_file(iso_->data_root() / "data/storage/resumes/coA/zhang.pdf",
                               "%PDF-1.4\n1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n"
                               "2 0 obj << /Type /Pages /Kids [3 0 R] /Count 1 >> endobj\n"
                               "3 0 obj << /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >> endobj\n"
                               "trailer << /Root 1 0 R >>\n%%EOF\n");
  storage::update(hr::interactions_table(), {{"resume_pdf_path", "local://resumes/coA/zhang.pdf"}},
                  storage::Where().eq("data_id", "c-zhang"));
  // Carries an inline style, which a style-src without 'unsafe-inline' would block.
  korvana::testing::write_file(iso_->data_root() / "data/storage/resumes/coA/li.html",
                               "<p style=\"color:#333\">求职信：应聘 Java 后端</p>");
  storage::update(hr::interactions_table(), {{"resume_pdf_path", "local://resumes/coA/li.html"}},
                  storage::Where().eq("data_id", "c-li"));

  struct Case {
    const char* name;
    const char* path;
  };
  for (const Case& c : {Case{"张三", "/app/candidates/c-zhang"}, Case{"李四", "/app/candidates/c-li"}}) {
    SCOPED_TRACE(c.name);
    open(Who::kHr, "/app/eval");
    wait_text("[data-test=candidate-table]", c.name);
    // Placed between the load by open and the click, so that violations raised while the
    // candidate's page is built are caught.
    watch_violations();
    click_text("[data-test=candidate-name]", c.name);
    wait_for("(p) => location.pathname === p", Json::array({c.path}));
    wait_for("() => document.querySelector('[data-test=resume-frame]')?.dataset.state === 'ready'");
    // The preview is a blob: address, which is why frame-src has to list blob: beside 'self'.
    EXPECT_EQ(eval("() => document.querySelector('[data-test=resume-doc]').src.startsWith('blob:')"), true);
    // A null contentDocument means the frame's document cannot be read from the page, so there is
    // no readyState to wait for; a readable one must be complete.
    wait_for("() => { const f = document.querySelector('[data-test=resume-doc]');"
             " return f.contentDocument === null || f.contentDocument.readyState === 'complete' }");
    // Compared last, once the preview has settled. It also needs the click to have moved within
    // the page, since a reload would leave no list at all.
    EXPECT_EQ(violations(), Json::array());
  }
}

}  // namespace
}  // namespace korvana::webui
