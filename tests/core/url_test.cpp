// Addresses split by core::parse_url, and each former hand-written split
// against the same question asked of parse_url: the same answer for every
// address the callers are given, and the named inputs whose answer was a
// fault (userinfo read as the host, a half IPv6 literal, a port that is
// not a number, an address hidden in a query).
#include "src/core/url.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>

#include "src/core/text.hpp"

namespace korvana {
namespace {

using core::parse_url;

// Each row gives a text, whether a missing scheme is allowed, and either the nine expected parts
// or nullopt where parse_url must refuse the text. The rows pin the fine points: "host:" is
// accepted with an empty port and an authority of "host", an empty path stays "" while target()
// becomes "/", the fragment never enters target(), and the host keeps its letter case, as in
// "Example.COM".
TEST(Url, SplitsEveryPart) {
  struct Case {
    std::string text;
    bool scheme_optional;
    // An empty string inside the vector means the part is absent or blank, while nullopt means the
    // whole address is refused.
    std::optional<std::vector<std::string>>
        parts;  // scheme, userinfo, host, port, path, query, fragment, authority, target
  };
  const std::vector<Case> cases = {
      {"http://localhost:9222", false,
       std::vector<std::string>{"http", "", "localhost", "9222", "", "", "", "localhost:9222",
                                "/"}},
      {"https://u:p@Example.COM/a/b?x=1&y#top", false,
       std::vector<std::string>{"https", "u:p", "Example.COM", "", "/a/b", "x=1&y", "top",
                                "Example.COM", "/a/b?x=1&y"}},
      {"ws://[::1]:9222/devtools/browser/ab-c", false,
       std::vector<std::string>{"ws", "", "::1", "9222", "/devtools/browser/ab-c", "", "",
                                "[::1]:9222", "/devtools/browser/ab-c"}},
      {"//cdn.example.com/x", false,
       std::vector<std::string>{"", "", "cdn.example.com", "", "/x", "", "", "cdn.example.com",
                                "/x"}},
      {"127.0.0.1:9333/json", true,
       std::vector<std::string>{"", "", "127.0.0.1", "9333", "/json", "", "", "127.0.0.1:9333",
                                "/json"}},
      {"host:", true, std::vector<std::string>{"", "", "host", "", "", "", "", "host", "/"}},
      {"", true, std::vector<std::string>{"", "", "", "", "", "", "", "", "/"}},
      {"127.0.0.1:9333", false, std::nullopt},        // no scheme where one is required
      {"/r?u=http://evil.com", false, std::nullopt},  // an address inside a query
      {"http://h:abc/", false, std::nullopt},         // a port that is not a number
      {"ws://h:abc/x", false, std::nullopt},
      {"http://[::1]x/", false, std::nullopt},  // text after a literal
      {"http://127.0.0.1.evil.com", false,
       std::vector<std::string>{"http", "", "127.0.0.1.evil.com", "", "", "", "",
                                "127.0.0.1.evil.com", "/"}},
      {"http://u@127.0.0.1.evil.com:81/x", false,
       std::vector<std::string>{"http", "u", "127.0.0.1.evil.com", "81", "/x", "", "",
                                "127.0.0.1.evil.com:81", "/x"}},
      {"http://127.0.0.1:82/x", false,
       std::vector<std::string>{"http", "", "127.0.0.1", "82", "/x", "", "", "127.0.0.1:82", "/x"}},
      {"http://[::1/", false, std::nullopt},     // an unclosed literal
      {"http://a b/", false, std::nullopt},      // a blank
      {"http://例子.cn/", false, std::nullopt},  // raw non-ASCII
  };
  for (const auto& c : cases) {
    auto u = parse_url(c.text, {.scheme_optional = c.scheme_optional});
    // This has to stop the test on a mismatch: were an address accepted against expectation, the
    // comparison below would dereference an empty optional.
    ASSERT_EQ(u.has_value(), c.parts.has_value()) << c.text;
    if (!u) continue;
    // The order must match the list beside Case::parts, since the two vectors are compared by
    // position. The last two entries are put together by methods, so a row also checks how the
    // parts are joined again.
    std::vector<std::string> got = {u->scheme, u->userinfo, u->host,        u->port,    u->path,
                                    u->query,  u->fragment, u->authority(), u->target()};
    EXPECT_EQ(got, *c.parts) << c.text;
  }
  // The host field holds a literal without its brackets ("::1"), so callers that build an address
  // again need bracketed_host(), and callers that must tell a literal from a name need the ipv6
  // flag.
  EXPECT_TRUE(parse_url("ws://[::1]/")->ipv6);
  EXPECT_EQ(parse_url("ws://[::1]/")->bracketed_host(), "[::1]");
  // An empty userinfo before the '@' still counts as present. The userinfo string is "" for both
  // addresses here, so only the flag tells them apart.
  EXPECT_TRUE(parse_url("http://@h/")->has_userinfo);
  EXPECT_FALSE(parse_url("http://h/")->has_userinfo);
}

// ---- each former split beside the same question asked of parse_url ----

using Rule = std::function<std::string(const std::string&)>;
// One replaced split. Both rules turn their answer into text, whatever the caller really needs (a
// host, a yes or no, several parts joined), so that one loop can compare them all.
struct Former {
  const char* name;
  Rule before;
  Rule now;
  std::vector<std::string> same;                             // answers kept
  // Only the new answer is written down. The old one is computed by the test and merely has to
  // differ from it.
  std::vector<std::pair<std::string, std::string>> changed;  // input, answer now
};

// Shared by two entries below. parse_url accepts "//host/x" without a scheme, but the former
// splits looked for "://" and answered "" there, so that form is turned away here to keep their
// answer.
std::string host_of_trace(const std::string& url) {  // trace noise filter, page recorder
  auto u = parse_url(url);
  return u && !url.starts_with("//") ? u->bracketed_host() : "";
}

// In each entry the first lambda is the old split, kept word for word in behaviour, and the second
// asks parse_url. Changing a first lambda would change what the test measures against.
std::vector<Former> formers() {
  std::vector<Former> out;
  out.push_back({"trace protocol host",
                 [](const std::string& url) -> std::string {
                   auto scheme = url.find("://");
                   if (scheme == std::string::npos) return "";
                   std::string rest = url.substr(scheme + 3);
                   std::string authority = rest.substr(0, rest.find_first_of("/?#"));
                   if (auto at = authority.rfind('@'); at != std::string::npos)
                     authority = authority.substr(at + 1);
                   // A literal is cut at its bracket because its own colons would otherwise be
                   // taken for the port mark. With no ']' the find result plus one wraps to 0 and
                   // the answer is "".
                   if (!authority.empty() && authority.front() == '[')
                     return authority.substr(0, authority.find(']') + 1);
                   return authority.substr(0, authority.find(':'));
                 },
                 host_of_trace,
                 {"https://www.zhipin.com/web/chat?x=1", "http://127.0.0.1:8765/api",
                  "https://u:p@static.example.com:8443/a", "http://[::1]:9222/json", "about:blank",
                  "data:text/plain,x", "wss://h#f", "chrome-extension://abc/x.js"},
                 {{"http://a b/", ""}}});
  out.push_back({"trace protocol path",
                 [](const std::string& url) -> std::string {
                   auto scheme = url.find("://");
                   if (scheme == std::string::npos) return "";
                   std::string rest = url.substr(scheme + 3);
                   auto slash = rest.find_first_of("/?#");
                   if (slash == std::string::npos || rest[slash] != '/') return "";
                   std::string tail = rest.substr(slash);
                   return tail.substr(0, tail.find_first_of("?#"));
                 },
                 [](const std::string& url) -> std::string {
                   auto u = parse_url(url);
                   return u && !url.starts_with("//") ? u->path : "";
                 },
                 {"https://www.zhipin.com/wapi/zpgeek/list.json?page=2", "https://h/a/b#frag",
                  "https://h?q=/x", "https://h", "about:blank"},
                 {}});
  out.push_back({"page recorder host",
                 [](const std::string& url) -> std::string {
                   auto scheme = url.find("://");
                   if (scheme == std::string::npos) return "";
                   std::string rest = url.substr(scheme + 3);
                   rest = rest.substr(0, rest.find_first_of("/?#"));
                   return rest.substr(0, rest.find(':'));
                 },
                 host_of_trace,
                 {"https://www.zhipin.com/web/chat", "http://127.0.0.1:8765/x", "about:blank"},
                 {{"http://u:p@h/", "h"}, {"http://[::1]:9222/", "[::1]"}}});
  out.push_back({"resume download host",
                 [](const std::string& url) -> std::string {
                   auto p = url.find("://");
                   if (p == std::string::npos) return "";
                   std::string rest = url.substr(p + 3);
                   rest = rest.substr(0, rest.find_first_of("/?#"));
                   if (rest.find('@') != std::string::npos) return "";
                   if (!rest.empty() && rest.front() == '[') return "";
                   rest = rest.substr(0, rest.find(':'));
                   for (auto& ch : rest) ch = static_cast<char>(std::tolower(ch));
                   return rest;
                 },
                 [](const std::string& url) -> std::string {
                   auto u = parse_url(url);
                   // The empty scheme check covers "//host/x", which parse_url accepts but the old
                   // search for "://" did not. The flag is asked rather than the userinfo text, so
                   // a bare '@' is refused too.
                   if (!u || u->scheme.empty() || u->has_userinfo || u->ipv6) return "";
                   return core::lower(u->host);
                 },
                 {"https://Img.BOSSzhipin.com:443/a.pdf", "http://127.0.0.1:5000/r.pdf?x=1",
                  "https://user@h/x", "http://[::1]/x", "/relative.pdf"},
                 // Scheme "blob:https" was refused by the only caller that reads hosts.
                 {{"/r?u=http://evil.com", ""}, {"blob:https://h/uuid", ""}}});
  out.push_back({"raw evaluator endpoint",
                 [](const std::string& cdp_url) -> std::string {
                   auto scheme = cdp_url.find("://");
                   std::string rest =
                       scheme == std::string::npos ? cdp_url : cdp_url.substr(scheme + 3);
                   rest = rest.substr(0, rest.find('/'));
                   std::string host = rest, port = "9222";
                   auto colon = rest.rfind(':');
                   if (colon != std::string::npos) {
                     host = rest.substr(0, colon);
                     if (colon + 1 < rest.size()) port = rest.substr(colon + 1);
                   }
                   if (host.empty()) host = "127.0.0.1";
                   return "http://" + host + ":" + port;
                 },
                 [](const std::string& cdp_url) -> std::string {
                   auto u = parse_url(cdp_url, {.scheme_optional = true});
                   // A refused address leaves the host empty here, so it ends up at the same
                   // default endpoint as an empty one.
                   std::string host = u ? u->bracketed_host() : "";
                   std::string port = u && !u->port.empty() ? u->port : "9222";
                   if (host.empty()) host = "127.0.0.1";
                   return "http://" + host + ":" + port;
                 },
                 {"http://localhost:9222", "http://127.0.0.1:9333/", "127.0.0.1:9444", "localhost",
                  "", "http://h:", "http://[::1]:9222/json"},
                 {{"http://[::1]", "http://[::1]:9222"}, {"http://u@h:1/", "http://h:1"}}});
  out.push_back({"DevTools socket address",
                 [](const std::string& url) -> std::string {
                   if (url.rfind("ws://", 0) != 0) return "!";
                   std::string rest = url.substr(5);
                   auto slash = rest.find('/');
                   std::string hostport = rest.substr(0, slash), host, port;
                   std::string target = slash == std::string::npos ? "/" : rest.substr(slash);
                   auto colon = hostport.rfind(':');
                   if (colon == std::string::npos) {
                     host = hostport;
                     port = "80";
                   } else {
                     host = hostport.substr(0, colon);
                     port = hostport.substr(colon + 1);
                   }
                   // The length test keeps size() - 2 from wrapping around when the host is a
                   // single bracket.
                   if (host.size() > 1 && host.front() == '[')
                     host = host.substr(1, host.size() - 2);
                   return host + " " + port + " " + target;
                 },
                 [](const std::string& url) -> std::string {
                   auto u = url.rfind("ws://", 0) == 0 ? parse_url(url) : std::nullopt;
                   if (!u) return "!";
                   return u->host + " " + (u->port.empty() ? "80" : u->port) + " " + u->target();
                 },
                 {"ws://127.0.0.1:9222/devtools/browser/2f1c-77",
                  "ws://localhost:39411/devtools/page/AB12?x=1", "ws://[::1]:9222/devtools/page/1",
                  "ws://h", "http://127.0.0.1:9222/", "wss://h/x"},
                 {{"ws://h:abc/x", "!"}}});
  out.push_back(
      {"update loopback",
       [](const std::string& url) -> std::string {
         auto scheme_end = url.find("://");
         std::string rest = scheme_end == std::string::npos ? url : url.substr(scheme_end + 3);
         std::string host = rest.substr(0, rest.find('/'));
         if (!host.empty() && host[0] == '[')
           host = host.substr(1, host.find(']') - 1);
         else
           host = host.substr(0, host.find(':'));
         return host == "127.0.0.1" || host == "localhost" || host == "::1" ? "yes" : "no";
       },
       [](const std::string& url) -> std::string {
         auto u = parse_url(url, {.scheme_optional = true});
         if (!u || u->has_userinfo) return "no";
         return u->host == "127.0.0.1" || u->host == "localhost" || (u->ipv6 && u->host == "::1")
                    ? "yes"
                    : "no";
       },
       {"http://127.0.0.1:8765", "http://localhost/x", "http://[::1]:8000", "127.0.0.1:1",
        "https://update.example.com", "http://127.0.0.1.evil.com", "http://u@127.0.0.1/",
        "http://localhost@evil.com/"},
       {{"http://127.0.0.1?x", "yes"}}});
  out.push_back({"host for messages and signing",  // controlled chrome, deploy guard, voiceprint
                 [](const std::string& url) -> std::string {
                   auto start = url.find("://");
                   start = start == std::string::npos ? 0 : start + 3;
                   auto end = url.find('/', start);
                   return url.substr(start,
                                     end == std::string::npos ? std::string::npos : end - start);
                 },
                 [](const std::string& url) -> std::string {
                   auto u = parse_url(url, {.scheme_optional = true});
                   // A text that parse_url refuses is handed back whole, not as an empty string.
                   return u ? u->authority() : url;
                 },
                 {"https://app.ai-korvana.com", "https://a.example.com:8443/x",
                  "https://vpr.tencentcloudapi.com", "http://127.0.0.1:9/v", "localhost:8765",
                  "http://[::1]:8080/x"},
                 {{"https://u:p@h/x", "h"}}});
  out.push_back({"site domain",
                 [](const std::string& o) -> std::string {
                   auto scheme = o.find("://");
                   std::string host = scheme == std::string::npos ? o : o.substr(scheme + 3);
                   host = host.substr(0, host.find('/'));
                   // Cutting at the last colon drops a port, but turned "[::1]" into "[:". The new
                   // rule keeps the literal whole.
                   host = host.substr(
                       0, host.rfind(':') == std::string::npos ? host.size() : host.rfind(':'));
                   if (host.rfind("www.", 0) == 0) host = host.substr(4);
                   return host;
                 },
                 [](const std::string& o) -> std::string {
                   auto u = parse_url(o, {.scheme_optional = true});
                   std::string host = u ? u->bracketed_host() : "";
                   if (host.rfind("www.", 0) == 0) host = host.substr(4);
                   return host;
                 },
                 {"https://www.zhipin.com", "http://127.0.0.1:41234", "www.zhipin.com",
                  "https://zhipin.com:443"},
                 {{"http://[::1]", "[::1]"}}});
  out.push_back({"recruiting site link host",  // action queue
                 [](const std::string& url) -> std::string {
                   // The search is for "//" and not "://", so a link such as
                   // "//static.zhipin.com/x.js" has a host. Links with no "//" at all,
                   // "javascript:alert(1)" among them, answer "(relative)", which stays distinct
                   // from the empty answer.
                   auto scheme = url.find("//");
                   if (scheme == std::string::npos) return "(relative)";
                   std::string rest = core::lower(url.substr(scheme + 2));
                   std::string host = rest.substr(0, rest.find_first_of("/?#"));
                   if (auto at = host.rfind('@'); at != std::string::npos)
                     host = host.substr(at + 1);
                   return host.substr(0, host.find(':'));
                 },
                 [](const std::string& url) -> std::string {
                   // This must come before parsing, because a relative link and a refused address
                   // have different answers. "/a//zhipin.com" passes this line, is refused by
                   // parse_url and gives "", where the old split gave "zhipin.com".
                   if (url.find("//") == std::string::npos) return "(relative)";
                   auto u = parse_url(url);
                   return u ? core::lower(u->bracketed_host()) : "";
                 },
                 {"https://www.ZHIPIN.com/web/geek/chat", "//static.zhipin.com/x.js",
                  "https://zhipin.com.evil.com/", "https://zhipin.com@evil.com/",
                  "https://evil.com#@zhipin.com", "/web/chat/index", "javascript:alert(1)",
                  "https://evil.com:443"},
                 {{"/a//zhipin.com", ""}}});
  // Any https address answers "yes" without being parsed, and a plain http one only for a loopback
  // host. The prefix tests are case-sensitive, so the text must already be in lower case.
  out.push_back(
      {"cookie-safe server address",  // account lock (after lower and trim)
       [](const std::string& url) -> std::string {
         if (url.rfind("https://", 0) == 0) return "yes";
         if (url.rfind("http://", 0) != 0) return "no";
         std::string host = url.substr(7);
         host = host.substr(0, host.find_first_of("/?#"));
         // What follows the literal must be a colon or nothing, so "[::1]:8000" passes and
         // "[::1]x" does not.
         if (host.rfind("[::1]", 0) == 0) return host.size() == 5 || host[5] == ':' ? "yes" : "no";
         host = host.substr(0, host.find(':'));
         return host == "127.0.0.1" || host == "localhost" ? "yes" : "no";
       },
       [](const std::string& url) -> std::string {
         if (url.rfind("https://", 0) == 0) return "yes";
         if (url.rfind("http://", 0) != 0) return "no";
         auto u = parse_url(url);
         if (!u || u->has_userinfo) return "no";
         if (u->ipv6) return u->host == "::1" ? "yes" : "no";
         return u->host == "127.0.0.1" || u->host == "localhost" ? "yes" : "no";
       },
       {"https://korvana.example.com", "http://127.0.0.1:8765", "http://localhost",
        "http://[::1]:8000/x", "http://korvana.example.com", "http://127.0.0.1.evil.com",
        "ftp://127.0.0.1", "http://localhost@evil.com", "http://u@127.0.0.1/", "http://[::1]x/"},
       {{"http://127.0.0.1:abc", "no"}}});
  return out;
}

// Kept inputs are compared rule against rule, with no expected text of their own, so the old
// lambdas serve as the reference.
TEST(Url, EachFormerSplitKeepsItsAnswers) {
  for (const auto& f : formers()) {
    for (const auto& in : f.same) EXPECT_EQ(f.now(in), f.before(in)) << f.name << ": " << in;
    for (const auto& [in, now] : f.changed) {
      // Guards the table itself: an input whose old and new answers agree fails here and belongs
      // in the kept list instead.
      EXPECT_NE(f.before(in), now) << f.name << ": " << in;
      EXPECT_EQ(f.now(in), now) << f.name << ": " << in;
    }
  }
}

}  // namespace
}  // namespace korvana
