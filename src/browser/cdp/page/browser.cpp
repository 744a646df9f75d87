/*
 * Drives one Chrome over a single DevTools connection: lists and opens tabs, attaches to them and
 * manages cookies. Browser-wide commands go through send, while each attached page gets its own
 * session on the same connection. Attached pages are remembered by target id, so asking again for
 * a tab still in use gives the same page object. That memory is the state the mutex guards; the
 * lock is not held while Chrome is being asked.
 */
#include "src/browser/cdp/page/browser.hpp"

#include "src/browser/cdp/page/page_impl.hpp"

namespace korvana::browser::cdp {

using detail::PageImpl;

struct Browser::Impl {
  std::string endpoint;
  std::shared_ptr<Connection> conn;
  std::mutex mu;
  // Weak pointers, so this map does not keep a page alive once its last user lets go; an expired
  // entry is treated like a missing one.
  std::map<std::string, std::weak_ptr<PageImpl>> pages;
};

Browser Browser::connect(const std::string& endpoint, Deadline deadline, const CancelToken& cancel) {
  auto impl = std::make_shared<Impl>();
  impl->endpoint = endpoint;
  std::string ws = endpoint;
  if (endpoint.rfind("ws://", 0) != 0) ws = fetch_version(endpoint, deadline, cancel).ws_url;
  impl->conn = Connection::open(ws, deadline, cancel);
  return Browser(impl);
}

const std::string& Browser::endpoint() const { return impl_->endpoint; }

bool Browser::connected() const { return !impl_->conn->closed(); }

// Attached pages share this connection, so they lose it too.
void Browser::disconnect() { impl_->conn->close(); }

Json Browser::send(const std::string& method, const Json& params, Deadline deadline,
                   const CancelToken& cancel) const {
  return impl_->conn->browser_session()->call(method, params, deadline, cancel);
}

std::vector<TargetInfo> Browser::page_targets(Deadline deadline, const CancelToken& cancel) const {
  Json r = send("Target.getTargets", Json::object(), deadline, cancel);
  std::vector<TargetInfo> out;
  for (const auto& t : r.value("targetInfos", Json::array())) {
    if (json_str(t, "type") != "page") continue;
    TargetInfo info;
    info.id = json_str(t, "targetId");
    info.type = "page";
    info.title = json_str(t, "title");
    info.url = json_str(t, "url");
    out.push_back(info);
  }
  return out;
}

Page Browser::attach(const std::string& target_id, Deadline deadline,
                     const CancelToken& cancel) const {
  {
    std::lock_guard g(impl_->mu);
    if (auto it = impl_->pages.find(target_id); it != impl_->pages.end()) {
      // A page that was released or has closed falls through to a new attach, whose result
      // replaces the old entry.
      if (auto p = it->second.lock(); p && !p->closed) return Page(p);
    }
  }
  // Flat mode carries the session's messages over the existing socket, marked with the session id,
  // which is what lets the connection address it below.
  Json r = send("Target.attachToTarget", {{"targetId", target_id}, {"flatten", true}}, deadline, cancel);
  auto impl = std::make_shared<PageImpl>();
  impl->conn = impl_->conn;
  impl->target_id = target_id;
  impl->session = impl_->conn->session(json_str(r, "sessionId"));
  impl->watch(impl->session);
  impl->init_session(impl->session, true, deadline, cancel);
  {
    // Stored only after the setup succeeded: if a step above throws, no half-prepared page can be
    // handed out later.
    std::lock_guard g(impl_->mu);
    impl_->pages[target_id] = impl;
  }
  return Page(impl);
}

std::vector<Page> Browser::pages(Deadline deadline, const CancelToken& cancel) const {
  std::vector<Page> out;
  // One tab that cannot be attached, for example because it closed after the listing, makes the
  // whole call throw.
  for (auto& t : page_targets(deadline, cancel)) out.push_back(attach(t.id, deadline, cancel));
  return out;
}

Page Browser::new_page(const std::string& url, Deadline deadline, const CancelToken& cancel) const {
  Json r = send("Target.createTarget", {{"url", url}}, deadline, cancel);
  return attach(json_str(r, "targetId"), deadline, cancel);
}

Json Browser::cookies(Deadline deadline, const CancelToken& cancel) const {
  Json r = send("Storage.getCookies", Json::object(), deadline, cancel);
  return r.value("cookies", Json::array());
}

void Browser::add_cookies(const Json& cookies, Deadline deadline, const CancelToken& cancel) const {
  // Everything is checked before the single send after the loop, so one bad cookie means none of
  // the list is set.
  if (!cookies.is_array()) throw std::invalid_argument("cookies must be a list");
  Json list = Json::array();
  for (const auto& c : cookies) {
    if (!c.is_object() || !c.contains("name") || !c.contains("value") ||
        (!c.contains("url") && !c.contains("domain"))) {
      throw std::invalid_argument("cookie needs name, value and url or domain: " +
                                  (c.is_object() ? json_str(c, "name") : c.dump()));
    }
    Json one = c;
    // A non-positive expiry means a session cookie.
    if (one.contains("expires") && one["expires"].is_number() && one["expires"].get<double>() <= 0) {
      // An expires of -1 or 0 is removed, since Chrome treats a cookie without the field as one
      // for the session. The change is made on a copy, leaving the caller's list as it was.
      one.erase("expires");
    }
    list.push_back(std::move(one));
  }
  send("Storage.setCookies", {{"cookies", list}}, deadline, cancel);
}

void Browser::clear_cookies(Deadline deadline, const CancelToken& cancel) const {
  send("Storage.clearCookies", Json::object(), deadline, cancel);
}

}  // namespace korvana::browser::cdp
