#include "src/browser/cookies/cookie_context.hpp"

#include "src/browser/cdp/session/errors.hpp"

namespace korvana::browser {

std::vector<cdp::Page> attach_open_pages(const cdp::Browser& browser, core::Deadline deadline) {
  std::vector<cdp::Page> out;
  for (const auto& target : browser.page_targets(deadline)) {
    try {
      cdp::Page page = browser.attach(target.id, deadline);
      if (!page.is_closed()) out.push_back(std::move(page));
    } catch (const cdp::ProtocolError&) {
      // The target went away after the listing.
    } catch (const cdp::TargetClosedError&) {
      // Same: closed while attaching.
    }
  }
  return out;
}

}  // namespace korvana::browser
