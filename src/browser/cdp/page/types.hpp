// Plain records of the page model: boxes, points and action options.
#pragma once
#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace korvana::browser::cdp {

struct Point {
  double x = 0;
  double y = 0;
};

// CSS pixels relative to the top-left corner of the page's viewport.
struct Box {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

struct ClickOptions {
  // Relative to the element's top-left corner; the centre when absent.
  std::optional<Point> position;
  // Time between button down and button up, spent through the page's sleep.
  std::chrono::milliseconds press{0};
  std::string button = "left";  // "left", "right" or "middle"
  int click_count = 1;
  int steps = 1;       // intermediate mouse moves on the way to the point
  bool force = false;  // skip the visibility, enabled, stillness and hit-target checks
  // Runs once the pointer is on the point, right before the button goes
  // down; throwing stops the click with nothing pressed.
  std::function<void()> before_press{};
};

// What a wait for a selector waits for.
enum class WaitState { kAttached, kVisible, kHidden, kDetached };

// When a navigation counts as done.
enum class LoadState { kCommit, kDomContentLoaded, kLoad, kNetworkIdle };

}  // namespace korvana::browser::cdp
