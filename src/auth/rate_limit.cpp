/*
 * Limits logins with sliding windows: a deque of timestamps is kept per address or phone, old
 * entries are dropped at each check, and the rest are counted. Address checks count the request
 * themselves, while check_phone only reads, so the caller must report each outcome through
 * record_failure or record_success. One mutex covers all three maps.
 */
#include "src/auth/rate_limit.hpp"

#include <chrono>
#include <cmath>

namespace korvana::auth {
namespace {

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Times are appended in clock order, so the oldest is in front and the loop can stop at the first
// recent one. An entry exactly at the cutoff is dropped.
void drop_older(std::deque<double>& times, double cutoff) {
  while (!times.empty() && times.front() <= cutoff) times.pop_front();
}

}  // namespace

LoginRateLimiter::LoginRateLimiter(std::function<double()> clock)
    : clock_(clock ? std::move(clock) : std::function<double()>(steady_seconds)) {}

RateDecision LoginRateLimiter::check_ip(const std::string& address) {
  std::lock_guard lock(mu_);
  // The clock is read under the lock to keep each deque in time order; it must not call back into
  // the limiter.
  double now = clock_();
  auto& times = requests_[address];
  drop_older(times, now - IP_WINDOW_SECONDS);
  if (static_cast<int>(times.size()) >= MAX_REQUESTS_PER_IP)
    return {false, "请求过于频繁，请稍后再试"};
  times.push_back(now);
  return {};
}

RateDecision LoginRateLimiter::check_phone(const std::string& phone) {
  std::lock_guard lock(mu_);
  // find() rather than [] avoids an entry for a phone without failures.
  auto it = failures_.find(phone);
  if (it == failures_.end() || it->second.empty()) return {};
  double now = clock_();
  drop_older(it->second, now - PHONE_LOCKOUT_SECONDS);
  if (static_cast<int>(it->second.size()) < MAX_FAILURES_PER_PHONE) return {};
  // Failures at 0, 10, 20, 30 and 40 s checked at 100 s leave 900 - 100 = 800 s, reported as 13
  // minutes.
  double left = PHONE_LOCKOUT_SECONDS - (now - it->second.front());
  long minutes = std::max(1L, static_cast<long>(std::floor(left)) / 60);
  return {false, "登录失败次数过多，请 " + std::to_string(minutes) + " 分钟后再试"};
}

RateDecision LoginRateLimiter::check_send_code(const std::string& address, int limit) {
  std::lock_guard lock(mu_);
  double now = clock_();
  auto& times = code_requests_[address];
  drop_older(times, now - SEND_CODE_WINDOW_SECONDS);
  if (static_cast<int>(times.size()) >= limit) return {false, "请求过于频繁，请稍后再试"};
  times.push_back(now);
  return {};
}

void LoginRateLimiter::record_failure(const std::string& phone) {
  std::lock_guard lock(mu_);
  failures_[phone].push_back(clock_());
}

void LoginRateLimiter::record_success(const std::string& phone) {
  std::lock_guard lock(mu_);
  failures_.erase(phone);
}

LoginRateLimiter& login_rate_limiter() {
  static LoginRateLimiter limiter;
  return limiter;
}

RateDecision check_ip(const std::string& address) { return login_rate_limiter().check_ip(address); }
RateDecision check_phone(const std::string& phone) {
  return login_rate_limiter().check_phone(phone);
}
void record_failure(const std::string& phone) { login_rate_limiter().record_failure(phone); }
void record_success(const std::string& phone) { login_rate_limiter().record_success(phone); }

}  // namespace korvana::auth
