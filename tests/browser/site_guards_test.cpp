// Site errors and page guards: risk detection, the login redirect check,
// the chat-list check, the promotion-box scripts and the WebSocket endpoint
// behind a DevTools address.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "src/browser/guards/overlays.hpp"
#include "src/browser/guards/site_errors.hpp"
#include "src/browser/guards/ws_endpoint.hpp"
#include "src/core/text.hpp"
#include "tests/browser/browser_fixture.hpp"

namespace korvana::testing {
namespace {

using browser::SiteErrorKind;
using std::chrono::milliseconds;

// Each row goes through the detector once and is compared with the kind it must return. Rows that
// hold evidence of both kinds fix the precedence: login evidence, whether in the address or the
// page text, yields the expired kind even when a risk phrase is present too.
TEST(SiteErrors, DetectRiskInBodyNamesTheErrorToRaise) {
  struct Case {
    std::string name, text, url;
    // An empty optional means the page gives no reason to raise an error.
    std::optional<SiteErrorKind> want;
  };
  const auto expired = SiteErrorKind::kCookieExpired;
  const auto risk = SiteErrorKind::kRiskTriggered;
  // The login texts count only as a full set: all three give the expired kind although 请完成验证
  // stands beside them, while two of the three give nothing. The last two rows make sure that
  // ordinary chat text and wholly empty input stay without a finding.
  std::vector<Case> cases = {
      {"ticket login address wins over a risk phrase", "操作过于频繁",
       "https://www.zhipin.com/user/?ka=bticket", expired},
      {"login page address", "", "https://www.zhipin.com/web/user/login?x=1", expired},
      {"verification page", "", "https://www.zhipin.com/web/common/security-check/verify.html",
       expired},
      {"passport verification", "", "https://www.zhipin.com/passport/zp/verify?x", expired},
      {"login page texts, all three", "APP扫码登录 | 验证码登录 | 我要找工作 | 请完成验证",
       "https://x/web/chat", expired},
      {"two of the three login texts only", "APP扫码登录 验证码登录", "https://x/web/chat",
       std::nullopt},
      {"first risk phrase", "请完成验证后继续", "", risk},
      {"last risk phrase", "提示：您的账号存在风险", "https://x/web/chat/index", risk},
      {"busy phrase", "操作过于频繁，请稍后再试", "", risk},
      {"ordinary chat page", "你好，方便发一份简历吗", "https://x/web/chat/index", std::nullopt},
      {"both empty", "", "", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(browser::detect_risk_in_body(c.text, c.url), c.want) << c.name;
  }
  // The count is pinned, so adding or dropping a phrase must be accompanied by a change here.
  EXPECT_EQ(browser::risk_inline_phrases().size(), 10u);
  // The two kinds must surface as different exception types, because callers tell them apart by
  // what they catch.
  EXPECT_THROW(browser::throw_site_error(expired, "m"), browser::BossCookieExpired);
  EXPECT_THROW(browser::throw_site_error(risk, "m"), browser::BossRiskTriggered);
}

// The verification page marks the boundary with the detector tested above: there its address alone
// means an expired cookie, here the same path must pass without an exception.
TEST_F(BrowserTest, LoginRedirectCheckLooksOnlyAtTheTwoLoginAddresses) {
  struct Case {
    std::string path;  // served path + query
    bool raises;
  };
  std::vector<Case> cases = {{"/user/?ka=bticket", true},
                             {"/web/user/login?redirect=chat", true},
                             {"/web/common/security-check/verify.html", false},
                             {"/web/chat/index", false}};
  for (const auto& c : cases) {
    // The route is registered without the query, while the browser is sent to the full address:
    // "/user/?ka=bticket" is served as "/user/". For a path with no '?', find gives npos and
    // substr keeps the whole string.
    std::string path = c.path.substr(0, c.path.find('?'));
    site.on("GET", path, FakeAnswer::text("<p>x</p>", 200, "text/html"));
    page->go_to(site.base_url() + c.path, limit());
    if (!c.raises) {
      EXPECT_NO_THROW(browser::check_for_bticket_redirect(*page)) << c.path;
      continue;
    }
    try {
      browser::check_for_bticket_redirect(*page);
      ADD_FAILURE() << "no error for " << c.path;
    } catch (const browser::BossCookieExpired& e) {
      // The message must carry the page's full address including its query, so the comparison uses
      // c.path and not the shortened path.
      EXPECT_EQ(std::string(e.what()), "mid-action: BOSS 页面 redirect 到登录页 url='" +
                                           site.base_url() + c.path + "'，cookie 已失效");
    }
  }
}

// The third row adds its element 400 ms after the script runs, so a check that looked at the page
// just once on arrival would report false. The login button row covers the negative answer on a
// loaded page.
TEST_F(BrowserTest, LoggedInMeansAChatListRowShows) {
  struct Case {
    std::string name, html;
    bool logged_in;
  };
  std::vector<Case> cases = {
      {"chat list row", "<div class='geek-item'>张三</div>", true},
      {"login button", "<a class='login-btn'>登录</a>", false},
      {"row rendered later",
       "<script>setTimeout(() => { const d = document.createElement('div'); d.className = "
       "'geek-item';"
       " d.textContent = '李四'; document.body.appendChild(d); }, 400);</script>",
       true},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    open("/list" + std::to_string(i), "<body>" + cases[i].html + "</body>");
    EXPECT_EQ(browser::is_logged_in(*page), cases[i].logged_in) << cases[i].name;
  }
  // Closing has to come after the loop, since all its cases share this one page.
  page->close(limit());
  EXPECT_FALSE(browser::is_logged_in(*page));  // a closed page is no failure
}

// A promotion box of the given size and content, as page markup.
std::string promo_box(const std::string& id, const std::string& cls, int w, int h,
                      const std::string& inner) {
  // The size is set inline and the box is positioned absolutely, so its content does not stretch
  // it and a test can place it just above or below a size limit. The inner text is inserted
  // unescaped, which lets callers pass a close button as markup; id and cls must not contain a
  // single quote.
  return "<div id='" + id + "' class='" + cls +
         "' style='position:absolute;top:0;left:0;width:" + std::to_string(w) +
         "px;height:" + std::to_string(h) + "px'>" + inner + "</div>";
}

bool present(const cdp::Page& page, const std::string& id) {
  // Tells whether the element is still in the main document, not whether it is visible: a box
  // hidden with display none counts as present, and one inside an iframe is not found. The double
  // negation yields a real boolean, which get<bool> requires.
  return page.evaluate("(id) => !!document.getElementById(id)", Json::array({id})).get<bool>();
}

// The signed 290x190 box must go and the 270x190 one must stay, so the width limit lies between
// them. The large box with only general wording must stay as well, which shows that size alone is
// not enough for removal.
TEST_F(BrowserTest, PersistentKillerRemovesSignedBoxesOnceInstalledAndOnLaterChanges) {
  site.on("GET", "/inner",
          FakeAnswer::text(
              "<body>" + promo_box("in-frame", "modal", 300, 200, "BOSS直聘客户端下载") + "</body>",
              200, "text/html; charset=utf-8"));
  open("/killer",
       "<body style='width:1200px;height:900px'>" +
           promo_box("small-sig", "popup", 290, 190, "BOSS直聘Mac客户端 立即下载") +
           promo_box("too-small", "popup", 270, 190, "会员限时优惠") +
           promo_box("generic", "dialog", 400, 300, "保持在线 我知道了") +
           "<iframe id='f' src='/inner' style='width:600px;height:400px'></iframe></body>");
  // An iframe first holds an empty document that can already report itself complete. Asking for
  // the box inside as well ensures the script later meets the served content.
  page->main_frame().wait_for_function(
      "() => { const d = document.getElementById('f').contentDocument;"
      " return d && d.readyState === 'complete' && d.getElementById('in-frame'); }",
      Json::array(), limit());
  // The counting subclass must be in place before the script runs, or the observer it creates
  // would go unseen. It counts only constructions through the main window's constructor.
  page->evaluate(
      "() => { window.__observers = 0; const Base = window.MutationObserver;"
      " window.MutationObserver = class extends Base { constructor(cb) { super(cb); "
      "window.__observers++; } }; }");
  EXPECT_EQ(page->evaluate(browser::overlay_killer_js()),
            Json({{"ok", true}, {"installed", true}}));
  // Running the script again on the same page must report the earlier installation and leave the
  // observer count at one.
  EXPECT_EQ(page->evaluate(browser::overlay_killer_js()), Json({{"ok", true}, {"already", true}}));
  EXPECT_EQ(page->evaluate("() => window.__observers"), 1);

  // Removal is awaited rather than expected at once. Only after the signed boxes have gone does
  // the survival of the other two say anything about the script's choice.
  page->main_frame().wait_for_function(
      "() => !document.getElementById('small-sig') &&"
      " !document.getElementById('f').contentDocument.getElementById('in-frame')",
      Json::array(), limit());
  EXPECT_TRUE(present(*page, "too-small"));
  EXPECT_TRUE(present(*page, "generic"));

  // A box added later, with a close button that answers the click.
  page->evaluate(
      "(html) => { document.body.insertAdjacentHTML('beforeend', html);"
      " document.querySelector('#late .icon-close').onclick = () => { window.__closed = true;"
      " document.getElementById('late').style.display = 'none'; }; }",
      Json::array({promo_box("late", "dialog-vip-promote", 320, 220,
                             "<span class='icon-close' "
                             "style='display:inline-block;width:10px;height:10px'></span>")}));
  // Only the button's handler sets this flag, so it proves a click took place. The handler is
  // attached in the same script run that inserts the box, before observer callbacks get their
  // turn. The button's fixed 10x10 size matters because an empty inline span would have no width.
  page->main_frame().wait_for_function("() => window.__closed === true", Json::array(), limit());
  EXPECT_TRUE(present(*page, "late"));  // closed through its button, not removed
}

// Runs in two stages: first the bare script in the main document, then the C++ pass over the
// frames. The 290x190 box that the persistent script removes must survive here, while the 310x210
// one is closed, so this script's size limit is higher.
TEST_F(BrowserTest, OneShotDismissClosesOnlyLargeSignedBoxesInEveryFrame) {
  site.on("GET", "/inner2",
          FakeAnswer::text(
              "<body>" + promo_box("in-frame", "layer", 320, 240, "内测名额限量发放") + "</body>",
              200, "text/html; charset=utf-8"));
  open("/one",
       "<body style='width:1200px;height:900px'>" +
           promo_box("small-sig", "popup", 290, 190, "BOSS直聘Mac客户端") +
           promo_box("with-button", "x dialog-vip-promote", 310, 210,
                     "<span class='icon-close' style='display:inline-block;width:10px;height:10px'"
                     " onclick=\"this.parentNode.style.display='none'\"></span>") +
           promo_box("no-button", "mask", 400, 300,
                     "会员限时优惠 <span class='close-x' "
                     "style='display:none'>x</span>") +
           promo_box("generic", "dialog", 400, 300, "我知道了 立即下载") +
           "<iframe id='f' src='/inner2' style='width:600px;height:400px'></iframe></body>");
  page->main_frame().wait_for_function(
      "() => { const d = document.getElementById('f').contentDocument;"
      " return d && d.readyState === 'complete' && d.getElementById('in-frame'); }",
      Json::array(), limit());

  Json boxes = page->evaluate(browser::dismiss_overlays_js());
  // Two boxes, not three: the one in the iframe is large and signed too, but the bare script
  // handles only the document it runs in.
  ASSERT_EQ(boxes.size(), 2u) << boxes.dump();
  // A match on the class name is reported with the prefix "class:", a match on text with the bare
  // phrase, as the next entry shows.
  EXPECT_EQ(boxes[0], Json({{"kw", "class:dialog-vip-promote"},
                            {"cls", "x dialog-vip-promote"},
                            {"w", 310},
                            {"h", 210}}));
  EXPECT_EQ(json_str(boxes[1], "kw"), "会员限时优惠");
  // This box was hidden by its own button and so remains in the document. The other one's close
  // element is not displayed, so that box is removed instead.
  EXPECT_TRUE(present(*page, "with-button"));
  EXPECT_FALSE(present(*page, "no-button"));
  EXPECT_TRUE(present(*page, "small-sig"));
  EXPECT_TRUE(present(*page, "generic"));

  // The whole pass: the frame's box too, one printed line per box.
  ::testing::internal::CaptureStdout();
  int closed = browser::dismiss_overlays(*page);
  std::string printed = ::testing::internal::GetCapturedStdout();
  // The box hidden in the first stage is still in the document; counting it again would make this
  // 2.
  EXPECT_EQ(closed, 1);  // the main page has nothing left to close
  // The line must name the address of the frame that held the box, not that of the page around it.
  EXPECT_NE(printed.find("[chrome] ✓ 关闭浮层 (320x240, kw='内测名额限量发放') @ " +
                         site.base_url() + "/inner2"),
            std::string::npos)
      << printed;
}

// A TCP peer that answers one connection with canned pieces, recording
// what it was sent.
class CannedPeer {
 public:
  // The port stays zero in the address, so the system picks a free one and getsockname reads it
  // back. Listening starts before the thread does, so a client may connect as soon as the
  // constructor returns, even if accept has not been reached yet.
  CannedPeer(std::vector<FakeChunk> pieces, bool hold_open) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    listen(fd_, 1);
    thread_ = std::thread([this, pieces = std::move(pieces), hold_open] {
      int c = accept(fd_, nullptr, nullptr);
      // Taken when the destructor shuts the listening socket down before anybody has connected.
      if (c < 0) return;
      char buf[1024];
      // The request may arrive in several reads, so it is collected up to the empty line that ends
      // its head. Nothing is sent before that, unless the client closes or the read fails.
      while (request_.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        request_.append(buf, static_cast<size_t>(n));
      }
      for (const auto& p : pieces) {
        // The pause precedes its piece, so a delay on the second piece makes the client see the
        // first one alone.
        std::this_thread::sleep_for(p.delay);
        (void)!write(c, p.data.data(), p.data.size());
      }
      while (hold_open && !stop_) std::this_thread::sleep_for(milliseconds(10));
      // For a reply without a length, this close is what marks the end of the body. With hold_open
      // it waits until the destructor sets the stop flag.
      close(c);
    });
  }
  // The order matters: the flag ends the hold loop, the shutdown wakes a pending accept, and the
  // join then waits for the thread, which uses this object's members. Destroying a thread that is
  // still joinable would end the program.
  ~CannedPeer() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  int port() const { return port_; }
  // Ask only after some of the reply has arrived: the thread has finished appending by then, and
  // no lock guards the string.
  std::string request() const { return request_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  // Written by the test's thread while the peer's thread polls it, hence atomic.
  std::atomic<bool> stop_{false};
  std::string request_;
  std::thread thread_;
};

TEST(WsEndpoint, ResolvesFromWellAndBadlyFormedReplies) {
  const std::string ok_body =
      R"({"Browser":"Chrome/120","webSocketDebuggerUrl":"ws://127.0.0.1:1/devtools/browser/abc"})";
  const std::string ws = "ws://127.0.0.1:1/devtools/browser/abc";
  // Builds the head only, so a case can send the body separately, cut it short or add bytes after
  // it. The lower-case header name complements the split-head case, which spells it
  // Content-Length.
  auto with_length = [](const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\ncontent-length: " +
           std::to_string(body.size()) + "\r\n\r\n";
  };
  struct Case {
    std::string name;
    std::vector<FakeChunk> pieces;
    bool hold_open;
    // Exactly one of the two strings is filled in each case, and an empty error selects the
    // success branch in the loop below.
    std::string want;   // the endpoint, or
    std::string error;  // the start of the error text
  };
  // In the case where the peer keeps the connection, the endpoint must be found without waiting
  // for a close, and between stray bytes on both sides. In the large reply, the re-printed JSON
  // opens with 13 characters up to the first x, so 187 x follow to make 200, and then the
  // ellipsis.
  std::vector<Case> cases = {
      {"length, head and body apart",
       {{with_length(ok_body)}, {ok_body, milliseconds(50)}},
       false,
       ws,
       ""},
      {"head itself split",
       {{"HTTP/1.1 200 OK\r\nConte"},
        {"nt-Length: " + std::to_string(ok_body.size()) + "\r\n\r\n" + ok_body, milliseconds(50)}},
       false,
       ws,
       ""},
      {"length shorter than what follows",
       {{with_length(ok_body) + ok_body + "GARBAGE"}},
       false,
       ws,
       ""},
      {"no length, chunked body",
       {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5a\r\n" + ok_body +
         "\r\n0\r\n\r\n"}},
       false,
       ws,
       ""},
      {"no length, peer keeps the connection",
       {{"HTTP/1.1 200 OK\r\n\r\nxx" + ok_body + "yy"}},
       true,
       ws,
       ""},
      {"no empty line",
       {{"HTTP/1.1 200 OK\r\nContent-Length: 5"}},
       false,
       "",
       "CDP /json/version 返回不规范"},
      {"no socket in the reply",
       {{with_length(R"({"Browser":"Chrome/120"})") + R"({"Browser":"Chrome/120"})"}},
       false,
       "",
       R"(CDP 返回缺 webSocketDebuggerUrl: {"Browser": "Chrome/120"})"},
      // Something else on the port with a large document: the error names
      // its first 200 characters only.
      {"no socket in a large reply",
       {{with_length(R"({"Browser":")" + std::string(3000, 'x') + R"("})") + R"({"Browser":")" +
         std::string(3000, 'x') + R"("})"}},
       false,
       "",
       R"(CDP 返回缺 webSocketDebuggerUrl: {"Browser": ")" + std::string(200 - 13, 'x') + "…"},
      {"body is not JSON",
       {{"HTTP/1.1 502 Bad Gateway\r\n\r\n<html>bad</html>"}},
       false,
       "",
       "CDP /json/version"},
      {"body cut short and closed",
       {{with_length(ok_body) + ok_body.substr(0, 20)}},
       false,
       "",
       "CDP /json/version"},
  };
  // Every canned peer answers by itself: the limit only guards against a hung test.
  const auto guard = std::chrono::minutes(2);
  for (const auto& c : cases) {
    // A peer serves a single connection, so each case needs its own; it is joined at the end of
    // the iteration.
    CannedPeer peer(c.pieces, c.hold_open);
    std::string address = "http://127.0.0.1:" + std::to_string(peer.port());
    if (c.error.empty()) {
      EXPECT_EQ(browser::resolve_ws_endpoint(address, guard), c.want) << c.name;
    } else {
      try {
        browser::resolve_ws_endpoint(address, guard);
        ADD_FAILURE() << "no error: " << c.name;
      } catch (const core::DeadlineExceeded& e) {
        // Caught ahead of the general handler so that a timeout is reported as one and not
        // compared with the expected text.
        ADD_FAILURE() << c.name << " timed out: " << e.what();
      } catch (const std::runtime_error& e) {
        // Searching backwards from position 0 can match only at the very start, so this is a
        // prefix test; the rest of the message is left open.
        EXPECT_EQ(std::string(e.what()).rfind(c.error, 0), 0u) << c.name << ": " << e.what();
        // The large reply gives the longest text: 30 characters of introduction, 200 of JSON and
        // the ellipsis make 231. Quoting the whole document would run past 3000.
        EXPECT_LE(core::utf8_length(e.what()), 260u) << c.name;
      }
    }
    // The request is compared in full, including the port in the Host line.
    EXPECT_EQ(peer.request(), "GET /json/version HTTP/1.1\r\nHost: 127.0.0.1:" +
                                  std::to_string(peer.port()) + "\r\nConnection: close\r\n\r\n")
        << c.name;
  }

  // A peer that never completes the body (it holds the connection until the
  // test ends) runs into the limit: only the limit can end the call.
  CannedPeer silent({{with_length(ok_body) + "{"}}, true);
  EXPECT_THROW(browser::resolve_ws_endpoint("http://127.0.0.1:" + std::to_string(silent.port()),
                                            milliseconds(300)),
               core::DeadlineExceeded);

  // Nothing listening, and a real Chrome.
  int closed_port = 0;
  {
    // Leaving the block destroys the peer and closes its listener, which yields a port number that
    // was just in use and now has nobody listening.
    CannedPeer gone({}, false);
    closed_port = gone.port();
  }
  EXPECT_THROW(browser::resolve_ws_endpoint("http://127.0.0.1:" + std::to_string(closed_port)),
               std::runtime_error);
  auto& chrome = Chromium::shared();
  // The address read from a live browser must agree with the one that the DevTools client finds
  // for itself.
  EXPECT_EQ(browser::resolve_ws_endpoint(chrome.endpoint(), guard),
            cdp::fetch_version(chrome.endpoint(), core::Deadline::after(guard)).ws_url);
}

}  // namespace
}  // namespace korvana::testing
