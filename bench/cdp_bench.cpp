// DevTools client timings against a running headless chromium:
// attach (connect + attach to an open page) plus a first trivial
// evaluation, median of 9; then one page evaluation round trip, median and
// p99 of 200.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "src/browser/cdp/page/browser.hpp"
#include "tests/support/chromium_harness.hpp"

using namespace korvana;
namespace cdp = korvana::browser::cdp;
using Clock = std::chrono::steady_clock;

static double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

static double pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  size_t i = std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5));
  return v[i];
}

int main() {
  testing::Chromium chrome;
  auto limit = [] { return core::Deadline::after(std::chrono::seconds(30)); };
  std::string target;
  {
    auto b = cdp::Browser::connect(chrome.endpoint(), limit());
    auto p = b.new_page("about:blank", limit());
    p.evaluate("1", Json::array(), limit());
    target = p.target_id();
  }
  std::vector<double> attach;
  for (int i = 0; i < 9; ++i) {
    auto t = Clock::now();
    auto b = cdp::Browser::connect(chrome.endpoint(), limit());
    auto p = b.attach(target, limit());
    p.evaluate("1", Json::array(), limit());
    attach.push_back(ms_since(t));
  }
  auto b = cdp::Browser::connect(chrome.endpoint(), limit());
  auto p = b.attach(target, limit());
  for (int i = 0; i < 20; ++i) p.evaluate("(a) => a + 1", Json::array({i}), limit());
  std::vector<double> eval;
  for (int i = 0; i < 200; ++i) {
    auto t = Clock::now();
    p.evaluate("(a) => a + 1", Json::array({i}), limit());
    eval.push_back(ms_since(t));
  }
  std::printf("attach+first evaluate: median %.2f ms (min %.2f, max %.2f, n=9)\n", pct(attach, 0.5),
              pct(attach, 0), pct(attach, 1));
  std::printf("evaluate round trip:   median %.3f ms, p99 %.3f ms (n=200)\n", pct(eval, 0.5),
              pct(eval, 0.99));
  return 0;
}
