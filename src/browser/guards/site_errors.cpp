/*
 * Sorts a page into one of two failures, a lost login or an inline risk prompt, and raises the
 * matching exception. The detector looks at the address before the text, so a login or
 * verification address decides the result even when the body is empty. The redirect guard shares
 * the login address markers with the detector but leaves the text alone. The logged-in check asks
 * the live page instead and turns failures into false.
 */
#include "src/browser/guards/site_errors.hpp"

#include "src/browser/cdp/page/page.hpp"

namespace korvana::browser {

namespace {

constexpr std::string_view kSiteLoginMarkers[] = {"/user/?ka=bticket", "/web/user/login"};
constexpr std::string_view kSiteVerifyMarkers[] = {"verify.html", "/passport/zp/verify"};
constexpr std::string_view kSiteLoginPageTexts[] = {"APP扫码登录", "验证码登录", "我要找工作"};

bool site_errors_contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

bool site_errors_is_login_address(std::string_view url) {
  for (auto m : kSiteLoginMarkers) {
    if (site_errors_contains(url, m)) return true;
  }
  return false;
}

}  // namespace

void throw_site_error(SiteErrorKind kind, const std::string& msg) {
  if (kind == SiteErrorKind::kCookieExpired) throw BossCookieExpired(msg);
  throw BossRiskTriggered(msg);
}

const std::vector<std::string>& risk_inline_phrases() {
  static const std::vector<std::string> phrases = {
      "请完成验证", "请完成滑动验证", "拖动滑块",   "安全验证", "拼图验证",
      "图形验证",   "操作过于频繁",   "请稍后再试", "账号异常", "您的账号存在风险"};
  return phrases;
}

std::optional<SiteErrorKind> detect_risk_in_body(std::string_view body_text, std::string_view url) {
  if (site_errors_is_login_address(url)) return SiteErrorKind::kCookieExpired;
  for (auto m : kSiteVerifyMarkers) {
    if (site_errors_contains(url, m)) return SiteErrorKind::kCookieExpired;
  }
  // Starts true and stays true only while each text is found, so a page that shows 验证码登录 without
  // the other two is not taken for the login page.
  bool login_page = true;
  for (auto t : kSiteLoginPageTexts) login_page = login_page && site_errors_contains(body_text, t);
  if (login_page) return SiteErrorKind::kCookieExpired;
  if (!body_text.empty()) {
    for (const auto& p : risk_inline_phrases()) {
      if (site_errors_contains(body_text, p)) return SiteErrorKind::kRiskTriggered;
    }
  }
  return std::nullopt;
}

void check_for_bticket_redirect(const cdp::Page& page) {
  std::string url = page.url();
  if (site_errors_is_login_address(url)) {
    throw BossCookieExpired("mid-action: BOSS 页面 redirect 到登录页 url='" + url +
                            "'，cookie 已失效");
  }
}

bool is_logged_in(const cdp::Page& page) {
  try {
    auto deadline = core::Deadline::after(std::chrono::milliseconds(8000));
    // The selector list matches either outcome, so a logged-out page ends the wait when its button
    // shows instead of using up the 8 s. The lookup after it tells which of the two appeared,
    // within the same deadline.
    page.wait_for_selector(".geek-item, .login-btn", cdp::WaitState::kVisible, deadline);
    return page.query_selector(".geek-item", deadline).has_value();
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace korvana::browser
