// Human-like pacing for the site drivers: randomised waits, stepped mouse
// moves, approach-and-click on a random point inside the target, and typing
// with an uneven cadence. Randomness and waiting go through a Pacer, so
// tests inject a seeded source and a sleep that records instead of waiting.
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <utility>

#include "src/browser/cdp/page/page.hpp"
#include "src/core/cancel.hpp"

namespace korvana::browser {

using Range = std::pair<double, double>;

class Pacer {
 public:
  // Production: a random seed and the real sleep.
  Pacer();
  Pacer(uint64_t seed, core::SleepFn sleep);

  // Uniform in [a, b].
  double rnd(double a, double b);
  // Uniform integer in [a, b], both included.
  int rnd_int(int a, int b);
  // Waits rnd(min_s, max_s) seconds.
  void human_sleep(double min_s, double max_s,
                   const core::CancelToken& cancel = core::CancelToken::none());
  void sleep_ms(std::chrono::milliseconds d, const core::CancelToken& cancel = core::CancelToken::none());

  // Moves from the current mouse position to (x, y) in rnd_int(8, 18) steps.
  void human_mouse_move(const cdp::Page& page, double x, double y,
                        const core::CancelToken& cancel = core::CancelToken::none());
  // Runs right before the button goes down; throwing stops the click there.
  using PressCheck = std::function<void()>;
  // Approach-and-click on an element; falls back to one plain click when the
  // element has no box even after scrolling it into view. `before_press`
  // (when given) runs once the pointer is on the point, before either.
  void human_click_handle(const cdp::Page& page, const cdp::ElementHandle& handle,
                          Range x_range = {0.3, 0.7}, Range y_range = {0.3, 0.7},
                          int click_timeout_ms = 5000,
                          const core::CancelToken& cancel = core::CancelToken::none(),
                          const PressCheck& before_press = {});
  // Called with the element a click is about to hit, before the mouse
  // moves; throwing stops the click.
  using ClickGuard = std::function<void(const cdp::ElementHandle&)>;

  // Looks the selector up once (8 s) and clicks it; retried once after
  // 0.4-0.8 s when the first click fails with "not attached to the DOM",
  // "Target closed", "detached" or "Timeout". Errors: "查找元素超时(疑似卡死,
  // >8s)：{selector}", "未找到元素：{selector}".
  // `guard` (when given) sees every element looked up, the retry's too;
  // `before_press` runs right before each press (human_click_handle).
  void human_click_selector(const cdp::Page& page, const std::string& selector,
                            Range x_range = {0.3, 0.7}, Range y_range = {0.3, 0.7},
                            int click_timeout_ms = 5000,
                            const core::CancelToken& cancel = core::CancelToken::none(),
                            const ClickGuard& guard = {}, const PressCheck& before_press = {});
  // Clicks the first clickable element whose own text equals `text`.
  // Errors: "点击文本超时(疑似卡死, >8s)：{text}", "未找到可点击的文本：{text}".
  void human_click_text(const cdp::Page& page, const std::string& text,
                        const core::CancelToken& cancel = core::CancelToken::none(),
                        const ClickGuard& guard = {}, const PressCheck& before_press = {});
  // Types into the focused element with the TYPE_ cadence read from the
  // environment at each call; a setting that is not a number throws
  // std::invalid_argument before any key is typed.
  void human_type(const cdp::Page& page, const std::string& text,
                  const core::CancelToken& cancel = core::CancelToken::none());
  // With probability one half, moves to a random point and waits 0.05-0.15 s.
  void random_wander(const cdp::Page& page, const core::CancelToken& cancel = core::CancelToken::none());

  // Test seam for the click step: replaces how an element is clicked at a
  // point (relative to its box) with a press duration.
  using ClickFn = std::function<void(const cdp::ElementHandle&, cdp::Point, std::chrono::milliseconds,
                                     int click_timeout_ms)>;
  void set_click_for_tests(ClickFn fn) { click_ = std::move(fn); }

 private:
  void click_at(const cdp::ElementHandle& h, cdp::Point p, std::chrono::milliseconds press,
                int timeout_ms, const core::CancelToken& cancel, const PressCheck& before_press);
  std::mutex mu_;
  std::mt19937_64 rng_;
  core::SleepFn sleep_;
  ClickFn click_;
};

// The process-wide pacer the site drivers use.
Pacer& default_pacer();

// The typing cadence settings (environment keys TYPE_DELAY_MIN ...).
struct TypeCadence {
  int delay_min = 25;
  int delay_max = 60;
  int pause_every_min = 10;
  int pause_every_max = 16;
  double pause_sec_min = 0.12;
  double pause_sec_max = 0.35;
  // Throws std::invalid_argument naming the key when a value is not a number.
  static TypeCadence from_env();
};

}  // namespace korvana::browser
