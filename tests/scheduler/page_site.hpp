// The owner's Chrome as the action executor sees it in the browser tests:
// its login stands (every account switch is a cache hit), its page is the
// real one the test opened, and it publishes nothing. `cdp_url` is the
// DevTools address of the Chrome the page lives in ("": the configured
// one).
#pragma once
#include <string>

#include "src/browser/cookies/cookie_owner.hpp"
#include "src/scheduler/action_executor.hpp"

namespace korvana::testing {

class PageSite : public scheduler::ExecutorSite {
 public:
  explicit PageSite(const browser::cdp::Page& page, std::string cdp_url = "")
      : page_(page), cdp_url_(std::move(cdp_url)) {}
  browser::InjectResult ensure_account(int64_t owner, bool) override {
    return {"noop", owner, 0, "same_owner_cache_hit"};
  }
  void ensure_boss_chat() override {}
  void check_login_redirect() override {}
  Json publish_job(const Json&, bool, int64_t) override { return Json{{"ok", false}}; }
  Json edit_published_job(const std::string&, const Json&, int64_t) override { return Json{{"ok", false}}; }
  std::string current_url() override { return page_.url(); }
  const browser::cdp::Page* page() const override { return &page_; }
  std::string cdp_url() const override { return cdp_url_; }

 private:
  const browser::cdp::Page& page_;
  std::string cdp_url_;
};

}  // namespace korvana::testing
