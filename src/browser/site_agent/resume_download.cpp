/*
 * Saves the resume attached to the currently open chat to the tenant's folder and returns its
 * absolute path. A script clicks a button in the page while a request listener notes the address
 * the page then asks for. That address is fetched again over plain HTTP with the page's own
 * cookies, and the answer is judged by its size and leading bytes before it is written. The
 * listener must exist before the click, or a fast request is missed. Up to three such paths are
 * tried, sharing one context of page, candidate id, pacer and options, and a path that finds
 * nothing yields no value rather than an error.
 */
#include "src/browser/site_agent/resume_download.hpp"

#include <chrono>
#include <filesystem>
#include <mutex>
#include <vector>

#include "src/browser/rpa/guarded_evaluate.hpp"
#include "src/browser/rpa/site_origin.hpp"
#include "src/core/http_client.hpp"
#include "src/core/json.hpp"
#include "src/core/log.hpp"
#include "src/core/text.hpp"
#include "src/core/url.hpp"
#include "src/paths/paths.hpp"
#include "src/paths/private_files.hpp"

namespace korvana::browser::site_agent {

namespace {

auto resume_dl_log() { return core::logger("src.browser.site_agent.resume_download"); }

const char* kResumeBtnSelector = "a.btn.resume-btn-file, .resume-btn-file";

// Looks the button up again at click time, because the page may have redrawn since the wait found
// it. Throwing when it is gone makes that case a failed click, which the caller catches, instead
// of a silent success.
const char* kResumeClickBtnJs = R"JS((sel) => {
  const el = document.querySelector(sel);
  if (!el) throw new Error('attachment button gone');
  el.click();
  return true;
})JS";

// Walks the titles from last to first, so the lowest matching card in the document wins. A title
// counts only when its trimmed text ends in .pdf, .doc or .docx in either case. A card without a
// preview button is still returned, with has_preview_btn false; null means no such title.
const char* kResumeFindCardJs = R"JS(() => {
  const titles = Array.from(document.querySelectorAll(
      'h3.message-card-top-title, .message-card-top-text, [class*="message-card"] [class*="title"]'));
  const words = ['预览', '下载', '查看'];
  for (let i = titles.length - 1; i >= 0; i--) {
    const t = (titles[i].textContent || '').trim();
    if (!/\.(pdf|docx?)$/i.test(t)) continue;
    const card = titles[i].closest('.message-card-wrap, .message-card, [class*="message-card"]');
    let has = false;
    if (card) {
      for (const b of card.querySelectorAll('span.card-btn, [class*="card-btn"], .message-card-buttons *')) {
        const bt = (b.textContent || '').trim();
        if (words.some(w => bt.includes(w))) { has = true; break; }
      }
    }
    return {filename: t, has_preview_btn: has};
  }
  return null;
})JS";

// Tries three kinds of control, from most to least specific, and clicks just one. The last toolbar
// item is taken only when there are at least three tools, so a bare close button is not mistaken
// for a download. The answer's prefix is a contract with resume_path_v, which strips
// "download-attr:" and "link:" to get the address; "toolbar-last" carries none.
const char* kResumeViewerDownloadJs = R"JS(() => {
  const direct = Array.from(document.querySelectorAll(
      '.boss-dialog a[download], .resume-common-dialog a[download], [class*="pdf-viewer"] a[download], ' +
      '[class*="viewer"] a[download], .boss-dialog [class*="download"], [class*="pdf"] [class*="download"]'));
  if (direct.length) {
    const el = direct[direct.length - 1];
    el.click();
    return 'download-attr:' + (el.href || el.getAttribute('href') || '');
  }
  const tools = Array.from(document.querySelectorAll(
      '.boss-dialog .toolbar button, .boss-dialog .toolbar a, .resume-common-dialog .tools a, ' +
      '.resume-common-dialog .tools button, [class*="viewer-toolbar"] a, [class*="viewer-toolbar"] button'));
  if (tools.length >= 3) { tools[tools.length - 1].click(); return 'toolbar-last'; }
  for (const a of document.querySelectorAll('.boss-dialog a, .resume-common-dialog a')) {
    const label = (a.textContent || '').trim() || (a.title || '');
    if (a.hasAttribute('download') || label.includes('下载')) {
      a.click();
      return 'link:' + (a.href || a.getAttribute('href') || '');
    }
  }
  return null;
})JS";

// Prefers the last button whose text holds one of the words, then falls back to the first
// button-like element of the last card that has one. The returned string only feeds the log; what
// matters to resume_path_b is string or null.
const char* kResumeCardClickJs = R"JS(() => {
  const words = ['预览', '下载', '查看'];
  const btns = Array.from(document.querySelectorAll(
      'span.card-btn, [class*="card-btn"], .message-card-buttons span, .message-card-buttons a'));
  for (let i = btns.length - 1; i >= 0; i--) {
    const t = (btns[i].textContent || '').trim();
    if (words.some(w => t.includes(w))) { btns[i].click(); return 'btn:' + t; }
  }
  const cards = Array.from(document.querySelectorAll('.message-card-wrap, [class*="message-card"]'));
  for (let i = cards.length - 1; i >= 0; i--) {
    const b = cards[i].querySelector('span[class*="btn"], a[class*="btn"], [role="button"]');
    if (b) { b.click(); return 'fallback:' + (cards[i].textContent || '').trim().slice(0, 30); }
  }
  return null;
})JS";

// An element whose offsetParent is null is normally not rendered, so a hidden close button left in
// the page is not clicked.
const char* kResumeCloseViewerJs = R"JS(() => {
  const el = document.querySelector('.boss-popup__close, .resume-common-dialog .boss-popup__close');
  if (el && el.offsetParent !== null) { el.click(); return true; }
  return false;
})JS";

const char* kResumeProbeHtmlJs = R"JS(() => {
  const el = document.querySelector('.conversation-main,.chat-conversation') || document.body;
  return el ? el.outerHTML : '';
})JS";

enum class ResumePath { kA, kV, kB };

bool resume_contains(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }

bool resume_ends_pdf(const std::string& url) {
  // Without this test size() - 4 would wrap around for a shorter address and substr would throw.
  // The match is on the very end, so an address such as "a.pdf?x=1" does not count.
  if (url.size() < 4) return false;
  std::string tail = url.substr(url.size() - 4);
  for (auto& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return tail == ".pdf";
}

bool resume_url_counts(ResumePath path, const std::string& u) {
  // The check addresses answer a question about the file rather than deliver it, so paths V and B
  // must not take them for the resume. For example "/download/check.json" contains "/download/"
  // and would otherwise count for V.
  bool check = resume_contains(u, "/check.json") || resume_contains(u, "/check?");
  switch (path) {
    case ResumePath::kA:
      return resume_contains(u, "/preview4boss/");
    case ResumePath::kV:
      return !check && (resume_contains(u, "/preview4boss/") || resume_contains(u, "/download/") ||
                        resume_ends_pdf(u));
    case ResumePath::kB:
      return !check && (resume_contains(u, "/preview4boss/") || resume_contains(u, "/download/preview") ||
                        resume_contains(u, "/wflow/zpgeek/download/") || resume_ends_pdf(u));
  }
  return false;
}

// The addresses one path captured, in the order the page sent them.
class ResumeCapture {
 public:
  // The callback holds a pointer to this object, so the capture must stay where it was built; the
  // mutex member already rules out copying and moving.
  ResumeCapture(const cdp::Page& page, ResumePath path) {
    sub_ = page.on_request([this, path](const cdp::Request& r) {
      if (!resume_url_counts(path, r.url())) return;
      std::lock_guard<std::mutex> lock(mu_);
      urls_.push_back(r.url());
    });
  }
  ~ResumeCapture() { stop(); }
  void stop() { sub_.reset(); }
  void add(const std::string& url) {
    std::lock_guard<std::mutex> lock(mu_);
    urls_.push_back(url);
  }
  // The newest address wins when the page sent several. The copy is made under the lock because
  // the request callback may append at the same time.
  std::optional<std::string> last() {
    std::lock_guard<std::mutex> lock(mu_);
    if (urls_.empty()) return std::nullopt;
    return urls_.back();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> urls_;
  cdp::Subscription sub_;
};

// Holds references only, so it must not outlive the call to try_download_resume_from_chat that
// builds it.
struct ResumeCtx {
  const cdp::Page& page;
  const std::string& data_id;
  Pacer& pacer;
  const ResumeDownloadOptions& options;

  long long now_s() const {
    // An injected clock replaces the system one, which makes the time part of the saved file names
    // predictable.
    if (options.now_s) return options.now_s();
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
};

// Checks for a captured address until one is there or `limit_s` of waits
// have passed.
std::optional<std::string> resume_wait_capture(ResumeCtx& c, ResumeCapture& cap, double limit_s,
                                               double min_s, double max_s) {
  // Adds up the sleeps asked for, not the time really elapsed, so slow calls do not eat into the
  // limit. The capture is tested before the limit, which gives the final sleep one last look. With
  // limit 4.0 and waited at 3.9, a step of 0.5 is still slept, the capture is read once more, and
  // only then does 4.4 end the loop.
  double waited = 0;
  while (true) {
    if (auto u = cap.last()) return u;
    if (waited >= limit_s) return std::nullopt;
    double step = c.pacer.rnd(min_s, max_s);
    c.pacer.sleep_ms(std::chrono::milliseconds(static_cast<long long>(step * 1000)));
    waited += step;
  }
}

// Must not throw, since it runs inside the destructor of ResumePathEnd, possibly while another
// exception is unwinding. The two attempts have separate try blocks so that a failed key press
// does not skip the close button.
void resume_close_viewer(ResumeCtx& c) noexcept {
  try {
    c.page.press("Escape", {}, core::Deadline::after(std::chrono::seconds(5)));
  } catch (...) {
    // Closing is best effort; the script below tries another way.
  }
  try {
    c.pacer.human_sleep(0.25, 0.5);
    guarded_evaluate(c.page, kResumeCloseViewerJs, Json::array(), 5, "close_resume_modal");
  } catch (...) {
    // A viewer left open is closed with the chat; never fails the download.
  }
}

// `reason` goes into the file name unchanged, so pass only plain text such as "http-404". The
// page's HTML and the optional details share one stem and can be paired by name.
void resume_save_probe(ResumeCtx& c, const std::string& reason, const std::optional<Json>& details) noexcept {
  try {
    std::string html;
    try {
      Json v = guarded_evaluate(c.page, kResumeProbeHtmlJs, Json::array(), 5, "save_probe_html").value;
      if (v.is_string()) html = v.get<std::string>();
    } catch (...) {
      // No HTML: the probe is saved without it.
    }
    auto dir = paths::resume_probe_dir(c.options.tenant_id);
    std::string stem = resume_safe_id(c.data_id) + "_" + std::to_string(c.now_s()) + "_" + reason;
    auto file = dir / (stem + ".html");
    paths::write_private_file(file, html);
    if (details) paths::write_private_file(dir / (stem + ".json"), details->dump(2));
    resume_dl_log()->info("[resume_download] probe 现场已保存：{}", file.string());
  } catch (const std::exception& e) {
    resume_dl_log()->warn("[resume_download] 保存 probe 现场失败: {}", e.what());
  } catch (...) {
    // The probe is a diagnostic aid; it never fails the download.
  }
}

// The host of an absolute address, lower case, without port; empty when none.
std::string resume_url_host(const std::string& url, std::string* scheme) {
  auto u = core::parse_url(url);
  if (!u || u->scheme.empty()) return "";
  if (scheme) *scheme = u->scheme;
  if (u->has_userinfo) return "";  // no credentials in addresses
  if (u->ipv6) return "";
  return core::lower(u->host);
}

std::string resume_cookie_header(const cdp::Page& page, const std::string& host) {
  std::string header;
  Json cookies = page.cookies(core::Deadline::after(std::chrono::seconds(10)));
  if (!cookies.is_array()) return header;
  for (const auto& ck : cookies) {
    std::string domain = ck.value("domain", "");
    while (!domain.empty() && domain.front() == '.') domain.erase(0, 1);
    if (domain.empty()) continue;
    // A cookie goes along when its domain equals the host or is a parent of it on a dot boundary.
    // With domain "ab.cd" the host "x.ab.cd" matches, while "xab.cd" does not, because the
    // character before the suffix is "x" and not a dot.
    bool match = host == domain ||
                 (host.size() > domain.size() && host.compare(host.size() - domain.size(), domain.size(),
                                                              domain) == 0 &&
                  host[host.size() - domain.size() - 1] == '.');
    if (!match) continue;
    if (!header.empty()) header += "; ";
    header += ck.value("name", "") + "=" + ck.value("value", "");
  }
  return header;
}

struct ResumeFetched {
  bool requested = false;  // the request went out and answered
  long status = 0;
  std::string body;
  std::string error;
};

// A refusal or a standard exception leaves `requested` false with the reason in `error`. Any HTTP
// answer sets it true, even a 404, so callers have to test the status as well.
ResumeFetched resume_fetch(ResumeCtx& c, const std::string& url) {
  ResumeFetched f;
  // The address comes from the page, so it is tested before the cookies are read; otherwise the
  // login could be sent to a foreign host.
  if (!resume_url_allowed(url)) {
    f.error = "address not on the site";
    return f;
  }
  try {
    core::HttpRequest req;
    req.url = url;
    req.timeout = std::chrono::milliseconds(30000);
    std::string cookie = resume_cookie_header(c.page, resume_url_host(url, nullptr));
    if (!cookie.empty()) req.headers.push_back({"Cookie", cookie});
    req.headers.push_back({"Referer", site_origin() + "/"});
    auto resp = core::http_request(req);
    f.requested = true;
    f.status = resp.status;
    f.body = std::move(resp.body);
  } catch (const std::exception& e) {
    f.error = e.what();
  }
  return f;
}

// Names the file from prefix, cleaned id, time and kind: id "ab1" at second 1700000000 gives
// "boss_ab1_1700000000.pdf". Two writes with the same parts in the same second share one name.
// Failures throw, and nothing in this code catches them.
std::string resume_write(ResumeCtx& c, const std::string& prefix, const std::string& kind,
                         const std::string& body) {
  auto dir = paths::resume_dir(c.options.tenant_id);
  std::filesystem::create_directories(dir);
  std::string name = prefix + resume_safe_id(c.data_id) + "_" + std::to_string(c.now_s()) + "." + kind;
  // A second barrier behind resume_safe_id: should a separator ever get into the prefix or kind,
  // the normalised parent would differ from the folder and nothing is written.
  auto file = (dir / name).lexically_normal();
  if (file.parent_path() != dir.lexically_normal()) throw std::runtime_error("resume file outside its folder");
  paths::write_private_file(file, body);
  return std::filesystem::absolute(file).string();
}

// Shows at most the first eight bytes as hex, so binary content cannot garble the log; "%PDF"
// becomes \x25\x50\x44\x46.
std::string resume_head_repr(const std::string& body) {
  static const char* hex = "0123456789abcdef";
  std::string r;
  for (size_t i = 0; i < body.size() && i < 8; ++i) {
    unsigned char ch = static_cast<unsigned char>(body[i]);
    r += "\\x";
    r += hex[ch >> 4];
    r += hex[ch & 15];
  }
  return r;
}

// Stops listening, then closes the viewer, when a path ends in any way.
struct ResumePathEnd {
  ResumeCtx& c;
  ResumeCapture& cap;
  // Declare it after the capture, as the paths do, so that it is destroyed first while `cap` still
  // exists. Stopping first keeps requests caused by closing the viewer out of the capture.
  ~ResumePathEnd() {
    cap.stop();
    resume_close_viewer(c);
  }
};

std::optional<std::string> resume_path_b(ResumeCtx& c) {
  ResumeCapture cap(c.page, ResumePath::kB);
  ResumePathEnd end{c, cap};
  Json clicked = guarded_evaluate(c.page, kResumeCardClickJs, Json::array(), 5, "click_chat_card_preview").value;
  if (!clicked.is_string()) {
    resume_dl_log()->warn("[resume_download] {} [chat-card] 未找到可点击的预览按钮", c.data_id);
    return std::nullopt;
  }
  resume_dl_log()->info("[resume_download] {} [chat-card] 点击 {}", c.data_id, clicked.get<std::string>());
  // This wait is the longest of the three paths, up to 8 seconds of sleeps plus part of a step.
  auto url = resume_wait_capture(c, cap, 8.0, 0.3, 0.6);
  if (!url) {
    resume_dl_log()->warn("[resume_download] {} [chat-card] 点击 preview 后未捕获 URL", c.data_id);
    resume_save_probe(c, "chat-preview-no-url", std::nullopt);
    return std::nullopt;
  }
  auto f = resume_fetch(c, *url);
  if (!f.requested || f.status < 200 || f.status > 299) return std::nullopt;
  std::string kind = resume_kind(f.body);
  if (kind.empty()) return std::nullopt;
  // Stricter than the other two paths: an old-style "doc" is refused here along with "bin".
  if (kind != "pdf" && kind != "docx") {
    resume_dl_log()->warn("[resume_download] {} [chat-card] 文件头异常 {}", c.data_id, resume_head_repr(f.body));
    return std::nullopt;
  }
  // The separate prefix tells files that came from a chat card from those of the attachment
  // button.
  std::string path = resume_write(c, "boss_chat_", kind, f.body);
  resume_dl_log()->info("[resume_download] {} [chat-card] 简历已保存 → {} ({} KB)", c.data_id, path,
                        f.body.size() / 1024);
  return path;
}

std::optional<std::string> resume_path_v(ResumeCtx& c) {
  ResumeCapture cap(c.page, ResumePath::kV);
  ResumePathEnd end{c, cap};
  c.pacer.human_sleep(1.5, 2.5);
  Json clicked = guarded_evaluate(c.page, kResumeViewerDownloadJs, Json::array(), 5, "click_viewer_download_btn").value;
  if (!clicked.is_string()) {
    resume_dl_log()->info("[resume_download] {} viewer内未找到下载按钮", c.data_id);
    return std::nullopt;
  }
  std::string answer = clicked.get<std::string>();
  resume_dl_log()->info("[resume_download] {} viewer 点击 {}", c.data_id, core::utf8_prefix(answer, 200));
  // A link the script could read is added as if the page had requested it, which lets the wait
  // below return at its first check. Only absolute addresses qualify: "link:/x.pdf" is skipped,
  // and then a request seen by the listener must supply the address.
  for (const char* prefix : {"download-attr:", "link:"}) {
    std::string p = prefix;
    if (answer.rfind(p, 0) == 0 && answer.compare(p.size(), 4, "http") == 0) cap.add(answer.substr(p.size()));
  }
  auto url = resume_wait_capture(c, cap, 6.0, 0.3, 0.5);
  if (!url) {
    resume_dl_log()->info("[resume_download] {} viewer下载点击后仍未捕获PDF URL", c.data_id);
    return std::nullopt;
  }
  auto f = resume_fetch(c, *url);
  if (!f.requested || f.status < 200 || f.status > 299) return std::nullopt;
  std::string kind = resume_kind(f.body);
  if (kind.empty()) return std::nullopt;
  if (kind == "bin") {
    // Not a resume file (often an error page): kept as a probe, not as the resume.
    resume_save_probe(c, "bin-refused", Json{{"url", *url}, {"head", resume_head_repr(f.body)}});
    return std::nullopt;
  }
  std::string path = resume_write(c, "boss_", kind, f.body);
  resume_dl_log()->info("[resume_download] {} viewer下载成功 → {} ({} KB)", c.data_id, path, f.body.size() / 1024);
  return path;
}

std::optional<Json> resume_find_card(ResumeCtx& c) {
  Json card = guarded_evaluate(c.page, kResumeFindCardJs, Json::array(), 8, "find_chat_pdf_card").value;
  if (!card.is_object()) return std::nullopt;
  return card;
}

}  // namespace

// Judges by content, since an error page can arrive with status 200. Under 1024 bytes the answer
// is empty whatever the signature, so callers test for empty before comparing kinds. "bin" means
// large enough but with no known signature, and "PK" is the general zip signature, which docx
// files carry.
std::string resume_kind(std::string_view body) {
  if (body.size() < 1024) return "";
  if (body.substr(0, 4) == "%PDF") return "pdf";
  if (body.substr(0, 2) == "PK") return "docx";
  if (body.substr(0, 4) == std::string_view("\xD0\xCF\x11\xE0", 4)) return "doc";
  return "bin";
}

bool resume_url_allowed(const std::string& url) {
  std::string origin = site_origin();
  // The slash after the origin matters: without it, a longer host that merely begins with the
  // origin's text would pass.
  if (url.rfind(origin + "/", 0) == 0) return true;
  std::string scheme;
  std::string host = resume_url_host(url, &scheme);
  if (scheme != "https" || host.empty()) return false;
  std::string domain = site_domain();
  // The extra one in the size test demands at least one character before the dot. With domain
  // "ab.cd", "x.ab.cd" passes, while ".ab.cd" (6 is not above 5 + 1) and "xab.cd" fail.
  return host == domain || (host.size() > domain.size() + 1 &&
                            host.compare(host.size() - domain.size(), domain.size(), domain) == 0 &&
                            host[host.size() - domain.size() - 1] == '.');
}

// Makes an id fit for a file name: "../x" becomes "___x", an empty id becomes "_", and the result
// is cut to 120 characters. Iterating as unsigned char keeps isalnum defined for bytes above 127.
std::string resume_safe_id(std::string_view data_id) {
  std::string out;
  for (unsigned char ch : data_id) out += (std::isalnum(ch) || ch == '-' || ch == '_') ? static_cast<char>(ch) : '_';
  if (out.empty()) out = "_";
  return out.substr(0, 120);
}

// An empty result covers the expected failures, but page scripts outside the try blocks and file
// writes can still throw to the caller. The chat of `data_id` must already be open, because the id
// is used only for file names and logs, never to find the chat.
std::optional<std::string> try_download_resume_from_chat(const cdp::Page& page, const std::string& data_id,
                                                         const ResumeDownloadOptions& options) {
  ResumeCtx c{page, data_id, options.pacer ? *options.pacer : default_pacer(), options};
  std::optional<cdp::ElementHandle> btn;
  try {
    // A timeout and other standard exceptions are treated alike, as no button, which leaves the
    // chat card as the only way left.
    btn = page.wait_for_selector(kResumeBtnSelector, cdp::WaitState::kVisible,
                                 core::Deadline::after(std::chrono::seconds(5)));
  } catch (const std::exception&) {
    btn.reset();
  }
  if (!btn) {
    auto card = resume_find_card(c);
    if (!card) {
      resume_dl_log()->info("[resume_download] {} 无'附件简历'按钮 + 聊天气泡也无 PDF 卡片", data_id);
      return std::nullopt;
    }
    resume_dl_log()->info("[resume_download] {} 简报区无附件按钮，发现聊天气泡 PDF: {}", data_id,
                          card->value("filename", ""));
    if (auto r = resume_path_b(c)) return r;
    resume_dl_log()->info("[resume_download] {} 聊天气泡 PDF 下载也失败", data_id);
    return std::nullopt;
  }

  std::optional<std::string> url;
  {
    ResumeCapture cap(page, ResumePath::kA);
    ResumePathEnd end{c, cap};
    try {
      guarded_evaluate(page, kResumeClickBtnJs, Json::array({kResumeBtnSelector}), 5, "click_attach_resume_btn");
    } catch (const std::exception& e) {
      resume_dl_log()->warn("[resume_download] {} 点击附件简历按钮失败: {}", data_id, e.what());
      return std::nullopt;
    }
    url = resume_wait_capture(c, cap, 4.0, 0.3, 0.55);
    // Once an address is captured, this path decides the outcome: a failed request, a bad status
    // or a wrong body returns at once. The later paths run only when the click produced no address
    // at all.
    if (url) {
      resume_dl_log()->info("[resume_download] {} 捕获 {}", data_id, core::utf8_prefix(*url, 200));
      auto f = resume_fetch(c, *url);
      if (!f.requested) {
        resume_dl_log()->warn("[resume_download] {} GET 失败: {}", data_id, f.error);
        return std::nullopt;
      }
      if (f.status < 200 || f.status > 299) {
        resume_dl_log()->warn("[resume_download] {} GET → HTTP {}", data_id, f.status);
        resume_save_probe(c, "http-" + std::to_string(f.status), Json{{"url", *url}});
        return std::nullopt;
      }
      std::string kind = resume_kind(f.body);
      // Tested ahead of "bin" because a body too small to judge has no kind; it is logged with its
      // size, and no probe is kept.
      if (kind.empty()) {
        resume_dl_log()->warn("[resume_download] {} 响应体太小（{} 字节），可能不是真 PDF", data_id, f.body.size());
        return std::nullopt;
      }
      if (kind == "bin") {
        resume_dl_log()->warn("[resume_download] {} 文件头异常 {}，不是简历文件", data_id, resume_head_repr(f.body));
        resume_save_probe(c, "bin-refused", Json{{"url", *url}, {"head", resume_head_repr(f.body)}});
        return std::nullopt;
      }
      std::string path = resume_write(c, "boss_", kind, f.body);
      resume_dl_log()->info("[resume_download] {} 简历已保存 → {} ({} KB)", data_id, path, f.body.size() / 1024);
      return path;
    }
  }
  resume_dl_log()->info("[resume_download] {} 路径A直接拦截未命中，尝试viewer内下载按钮", data_id);
  if (auto r = resume_path_v(c)) return r;
  resume_dl_log()->info("[resume_download] {} viewer下载失败，尝试路径B（聊天卡片）", data_id);
  resume_close_viewer(c);
  // Looks for a card first, so that path B does not click some other message's button in a chat
  // that shows no resume file.
  if (resume_find_card(c)) {
    if (auto r = resume_path_b(c)) return r;
    resume_dl_log()->info("[resume_download] {} 路径B也失败", data_id);
  }
  // Reached only when the attachment button existed, since the branch without it returns earlier.
  // Path B may already have left a probe of its own under a different reason.
  resume_save_probe(c, "all-paths-failed", std::nullopt);
  return std::nullopt;
}

}  // namespace korvana::browser::site_agent
