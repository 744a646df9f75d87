// Login rate limits: at most 20 login requests per client address within
// 60 s, and a sliding 15-minute lockout after 5 failures of one phone.
// Times come from a monotonic clock; state lives in process memory.
#pragma once
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace korvana::auth {

inline constexpr int MAX_FAILURES_PER_PHONE = 5;
inline constexpr double PHONE_LOCKOUT_SECONDS = 900;
inline constexpr int MAX_REQUESTS_PER_IP = 20;
inline constexpr double IP_WINDOW_SECONDS = 60;
// Code requests (each may be a paid SMS) per client address within an hour;
// the setting AUTH_SEND_CODE_PER_HOUR overrides the default.
inline constexpr int SEND_CODE_PER_HOUR_DEFAULT = 20;
inline constexpr double SEND_CODE_WINDOW_SECONDS = 3600;

struct RateDecision {
  bool allowed = true;
  std::string message;  // empty when allowed
};

class LoginRateLimiter {
 public:
  // `clock`: monotonic seconds (default: the steady clock).
  explicit LoginRateLimiter(std::function<double()> clock = nullptr);

  // Refuses with "请求过于频繁，请稍后再试" when 20 requests of the address
  // lie within the last 60 s (the refusal is not counted); otherwise
  // counts this request and allows.
  RateDecision check_ip(const std::string& address);
  // Refuses with "登录失败次数过多，请 {m} 分钟后再试" when 5 failures lie
  // within the last 900 s; m is the whole minutes until the oldest of them
  // leaves the window, at least 1.
  RateDecision check_phone(const std::string& phone);
  void record_failure(const std::string& phone);
  void record_success(const std::string& phone);
  // Refuses with "请求过于频繁，请稍后再试" when `limit` code requests of the
  // address lie within the last hour (the refusal is not counted);
  // otherwise counts this request and allows.
  RateDecision check_send_code(const std::string& address, int limit);

 private:
  std::function<double()> clock_;
  std::mutex mu_;
  std::map<std::string, std::deque<double>> failures_;
  std::map<std::string, std::deque<double>> requests_;
  std::map<std::string, std::deque<double>> code_requests_;
};

// The process-wide limiter and its operations.
LoginRateLimiter& login_rate_limiter();
RateDecision check_ip(const std::string& address);
RateDecision check_phone(const std::string& phone);
void record_failure(const std::string& phone);
void record_success(const std::string& phone);

}  // namespace korvana::auth
