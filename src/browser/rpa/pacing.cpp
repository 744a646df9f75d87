#include "src/browser/rpa/pacing.hpp"

#include <algorithm>
#include <cmath>

#include "src/core/env.hpp"
#include "src/core/log.hpp"

namespace korvana::browser {

namespace {

constexpr auto kLookupLimit = std::chrono::seconds(8);

core::Deadline lookup_deadline() { return core::Deadline::after(kLookupLimit); }

bool retryable_click_error(const std::string& what) {
  for (const char* t : {"not attached to the DOM", "Target closed", "detached", "Timeout"}) {
    if (what.find(t) != std::string::npos) return true;
  }
  return false;
}

constexpr const char* kFindClickableText = R"JS((text) => {
  for (const el of document.querySelectorAll('*')) {
    let own = '';
    for (const n of el.childNodes) if (n.nodeType === 3) own += n.textContent.trim();
    if (own !== text) continue;
    const r = el.getBoundingClientRect();
    if (r.width < 5 || el.offsetParent === null) continue;
    if (getComputedStyle(el).cursor !== 'pointer') continue;
    if (el.classList.contains('disabled') || el.hasAttribute('disabled')) continue;
    const parent = el.parentElement;
    if (parent && (parent.getAttribute('class') || '').includes('disabled')) continue;
    return el;
  }
  return null;
})JS";

int env_int(const char* key, int def) {
  auto v = env::get(key);
  if (!v) return def;
  try {
    size_t used = 0;
    int n = std::stoi(*v, &used);
    while (used < v->size() && std::isspace(static_cast<unsigned char>((*v)[used]))) ++used;
    if (used != v->size()) throw std::invalid_argument("trailing text");
    return n;
  } catch (const std::exception&) {
    throw std::invalid_argument(std::string(key) + " is not a whole number: '" + *v + "'");
  }
}

double env_double(const char* key, double def) {
  auto v = env::get(key);
  if (!v) return def;
  try {
    size_t used = 0;
    double n = std::stod(*v, &used);
    while (used < v->size() && std::isspace(static_cast<unsigned char>((*v)[used]))) ++used;
    if (used != v->size()) throw std::invalid_argument("trailing text");
    return n;
  } catch (const std::exception&) {
    throw std::invalid_argument(std::string(key) + " is not a number: '" + *v + "'");
  }
}

// Splits UTF-8 text into code points.
std::vector<std::string> chars_of(const std::string& s) {
  std::vector<std::string> out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    out.push_back(s.substr(i, len));
    i += len;
  }
  return out;
}

}  // namespace

TypeCadence TypeCadence::from_env() {
  TypeCadence c;
  c.delay_min = env_int("TYPE_DELAY_MIN", 25);
  c.delay_max = env_int("TYPE_DELAY_MAX", 60);
  c.pause_every_min = env_int("TYPE_PAUSE_EVERY_MIN", 10);
  c.pause_every_max = env_int("TYPE_PAUSE_EVERY_MAX", 16);
  c.pause_sec_min = env_double("TYPE_PAUSE_SEC_MIN", 0.12);
  c.pause_sec_max = env_double("TYPE_PAUSE_SEC_MAX", 0.35);
  return c;
}

Pacer::Pacer() : rng_(std::random_device{}()), sleep_(core::real_sleep()) {}

Pacer::Pacer(uint64_t seed, core::SleepFn sleep) : rng_(seed), sleep_(std::move(sleep)) {}

double Pacer::rnd(double a, double b) {
  if (b < a) std::swap(a, b);
  std::lock_guard g(mu_);
  return std::uniform_real_distribution<double>(a, std::nextafter(b, b + 1))(rng_);
}

int Pacer::rnd_int(int a, int b) {
  if (b < a) std::swap(a, b);
  std::lock_guard g(mu_);
  return std::uniform_int_distribution<int>(a, b)(rng_);
}

void Pacer::sleep_ms(std::chrono::milliseconds d, const core::CancelToken& cancel) {
  if (d.count() > 0) sleep_(d, cancel);
}

void Pacer::human_sleep(double min_s, double max_s, const core::CancelToken& cancel) {
  sleep_ms(std::chrono::milliseconds(std::llround(rnd(min_s, max_s) * 1000)), cancel);
}

void Pacer::human_mouse_move(const cdp::Page& page, double x, double y, const core::CancelToken& cancel) {
  page.mouse_move(x, y, rnd_int(8, 18), core::Deadline::never(), cancel);
}

void Pacer::click_at(const cdp::ElementHandle& h, cdp::Point p, std::chrono::milliseconds press,
                     int timeout_ms, const core::CancelToken& cancel, const PressCheck& before_press) {
  if (click_) {
    if (before_press) before_press();
    return click_(h, p, press, timeout_ms);
  }
  cdp::ClickOptions o;
  o.position = p;
  o.press = press;
  o.before_press = before_press;
  h.click(o, core::Deadline::after(std::chrono::milliseconds(timeout_ms)), cancel);
}

void Pacer::human_click_handle(const cdp::Page& page, const cdp::ElementHandle& handle, Range x_range,
                               Range y_range, int click_timeout_ms, const core::CancelToken& cancel,
                               const PressCheck& before_press) {
  auto box = handle.bounding_box(lookup_deadline(), cancel);
  if (!box) {
    handle.scroll_into_view(lookup_deadline(), cancel);
    box = handle.bounding_box(lookup_deadline(), cancel);
  }
  if (!box) {
    // No box to aim at: one plain click, no mouse movement.
    if (click_) {
      if (before_press) before_press();
      return click_(handle, cdp::Point{-1, -1}, std::chrono::milliseconds(0), click_timeout_ms);
    }
    cdp::ClickOptions o;
    o.before_press = before_press;
    handle.click(o, core::Deadline::after(std::chrono::milliseconds(click_timeout_ms)), cancel);
    return;
  }
  cdp::Point rel{box->width * rnd(x_range.first, x_range.second),
                 box->height * rnd(y_range.first, y_range.second)};
  double tx = box->x + rel.x, ty = box->y + rel.y;
  double dx = std::min(120.0, box->width * 0.5), dy = std::min(80.0, box->height * 0.5);
  double ax = tx + rnd(-dx, dx), ay = ty + rnd(-dy, dy);
  human_mouse_move(page, ax, ay, cancel);
  human_sleep(0.12, 0.28, cancel);
  human_mouse_move(page, tx, ty, cancel);
  human_sleep(0.18, 0.42, cancel);
  click_at(handle, rel, std::chrono::milliseconds(rnd_int(50, 110)), click_timeout_ms, cancel, before_press);
}

void Pacer::human_click_selector(const cdp::Page& page, const std::string& selector, Range x_range,
                                 Range y_range, int click_timeout_ms, const core::CancelToken& cancel,
                                 const ClickGuard& guard, const PressCheck& before_press) {
  for (int attempt = 1;; ++attempt) {
    std::optional<cdp::ElementHandle> h;
    try {
      h = page.query_selector(selector, lookup_deadline(), cancel);
    } catch (const core::DeadlineExceeded&) {
      throw std::runtime_error("查找元素超时(疑似卡死, >8s)：" + selector);
    }
    if (!h) throw std::runtime_error("未找到元素：" + selector);
    if (guard) guard(*h);
    try {
      human_click_handle(page, *h, x_range, y_range, click_timeout_ms, cancel, before_press);
      return;
    } catch (const std::exception& e) {
      if (attempt >= 2 || !retryable_click_error(e.what())) throw;
      core::logger("src.browser.rpa.pacing")
          ->debug("[human_click] retry {} after: {}", selector, e.what());
      human_sleep(0.4, 0.8, cancel);
    }
  }
}

void Pacer::human_click_text(const cdp::Page& page, const std::string& text,
                             const core::CancelToken& cancel, const ClickGuard& guard,
                             const PressCheck& before_press) {
  std::optional<cdp::ElementHandle> h;
  try {
    h = page.main_frame().evaluate_handle(kFindClickableText, Json::array({text}), lookup_deadline(),
                                          cancel);
  } catch (const core::DeadlineExceeded&) {
    throw std::runtime_error("点击文本超时(疑似卡死, >8s)：" + text);
  }
  if (!h) throw std::runtime_error("未找到可点击的文本：" + text);
  if (guard) guard(*h);
  human_click_handle(page, *h, {0.3, 0.7}, {0.3, 0.7}, 5000, cancel, before_press);
}

void Pacer::human_type(const cdp::Page& page, const std::string& text, const core::CancelToken& cancel) {
  TypeCadence c = TypeCadence::from_env();  // throws before any key
  int every = rnd_int(c.pause_every_min, c.pause_every_max);
  int count = 0;
  for (const auto& ch : chars_of(text)) {
    page.keyboard_type(ch, std::chrono::milliseconds(rnd_int(c.delay_min, c.delay_max)),
                       core::Deadline::never(), cancel);
    if (++count >= every) {
      human_sleep(c.pause_sec_min, c.pause_sec_max, cancel);
      count = 0;
      every = rnd_int(c.pause_every_min, c.pause_every_max);
    }
  }
}

void Pacer::random_wander(const cdp::Page& page, const core::CancelToken& cancel) {
  if (rnd(0, 1) >= 0.5) return;
  human_mouse_move(page, rnd_int(100, 1200), rnd_int(100, 700), cancel);
  human_sleep(0.05, 0.15, cancel);
}

Pacer& default_pacer() {
  static Pacer p;
  return p;
}

}  // namespace korvana::browser
