#include "src/browser/trace/page_recorder.hpp"

#include <fstream>
#include <deque>
#include <map>
#include <shared_mutex>
#include <sstream>
#include <thread>

#include "src/browser/rpa/site_origin.hpp"
#include "src/core/log.hpp"
#include "src/core/text.hpp"
#include "src/core/url.hpp"
#include "src/trace/trace_store.hpp"

namespace korvana::browser {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

auto page_recorder_log() { return core::logger("src.browser.trace.page_recorder"); }

constexpr size_t kPageRecorderBodyLimit = 65536;

trace::TraceStore& page_recorder_store(trace::TraceStore* store) {
  return store ? *store : trace::trace_store();
}

bool page_recorder_valid_utf8(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

struct PageRecorderBody {
  std::string text;
  bool truncated = false;
  bool binary = false;
};

PageRecorderBody page_recorder_cut(const std::string& raw) {
  PageRecorderBody b;
  b.truncated = raw.size() > kPageRecorderBodyLimit;
  std::string cut = b.truncated ? raw.substr(0, kPageRecorderBodyLimit) : raw;
  if (page_recorder_valid_utf8(cut)) {
    b.text = std::move(cut);
  } else {
    b.text = "<binary " + std::to_string(cut.size()) + " bytes>";
    b.binary = true;
  }
  return b;
}

Json page_recorder_zp(const Json& headers) {
  static const std::vector<std::string> names = {
      "zp_token", "zp-token", "__zp_stoken__", "x-zp-token", "traceid", "x-requested-with",
      "user-agent", "referer", "origin", "cookie"};
  Json out = Json::object();
  if (!headers.is_object()) return out;
  for (const auto& [k, v] : headers.items()) {
    const std::string n = core::lower(k);
    if (std::find(names.begin(), names.end(), n) == names.end() || !v.is_string()) continue;
    const std::string value = v.get<std::string>();
    out[n] = n == "cookie" ? value : core::utf8_prefix(value, 200);
  }
  return out;
}

std::string page_recorder_short_url(const std::string& url) {
  return core::utf8_length(url) > 120 ? core::utf8_prefix(url, 120) + "..." : url;
}

std::string page_recorder_host(const std::string& url) {
  auto u = core::parse_url(url);
  return u && !url.starts_with("//") ? u->bracketed_host() : "";
}

fs::path page_recorder_tag_file() {
  return trace::trace_store().root() / "_current_action.json";
}

std::mutex page_recorder_tag_mu;
std::optional<Json> page_recorder_tag_cache;
std::chrono::steady_clock::time_point page_recorder_tag_at;

}  // namespace

bool is_site_url(const std::string& url) {
  const std::string host = core::lower(page_recorder_host(url));
  const std::string domain = core::lower(site_domain());
  return !host.empty() && !domain.empty() && host.size() >= domain.size() &&
         host.compare(host.size() - domain.size(), domain.size(), domain) == 0;
}

// ---- Action tag ------------------------------------------------------------

void set_current_action(const std::optional<std::string>& tag, const Json& meta) {
  try {
    const fs::path file = page_recorder_tag_file();
    std::lock_guard lock(page_recorder_tag_mu);
    if (!tag) {
      std::error_code ec;
      fs::remove(file, ec);
      page_recorder_tag_cache.reset();
      return;
    }
    fs::create_directories(file.parent_path());
    Json rec = {{"action_tag", *tag},
                {"started_at_ms", trace::now_ms()},
                {"meta", meta.is_object() ? meta : Json::object()}};
    std::ofstream(file, std::ios::binary | std::ios::trunc) << rec.dump();
    page_recorder_tag_cache = rec;
    page_recorder_tag_at = std::chrono::steady_clock::now();
  } catch (const std::exception& e) {
    page_recorder_log()->debug("[action_tagger] set_current 失败: {}", e.what());
  }
}

std::optional<Json> get_current_action_full() {
  std::lock_guard lock(page_recorder_tag_mu);
  const auto now = std::chrono::steady_clock::now();
  if (page_recorder_tag_cache && now - page_recorder_tag_at < milliseconds(1000))
    return page_recorder_tag_cache;
  std::optional<Json> rec;
  try {
    std::ifstream in(page_recorder_tag_file(), std::ios::binary);
    if (in) {
      std::stringstream buf;
      buf << in.rdbuf();
      Json j = parse_json_or(buf.str(), Json());
      if (j.is_object()) rec = j;
    }
  } catch (const std::exception&) {
    rec.reset();
  }
  page_recorder_tag_cache = rec;
  page_recorder_tag_at = now;
  return rec;
}

std::optional<std::string> get_current_action() {
  auto rec = get_current_action_full();
  if (!rec || !(*rec).contains("action_tag") || !(*rec)["action_tag"].is_string())
    return std::nullopt;
  return (*rec)["action_tag"].get<std::string>();
}

ActionScope::ActionScope(const std::string& tag, const Json& meta) { set_current_action(tag, meta); }
ActionScope::~ActionScope() { set_current_action(std::nullopt); }

// ---- Page recorder ---------------------------------------------------------

// Each attach starts a new generation and each detach ends it. A listener
// and the recording threads it starts carry the generation they belong to
// and record only while it is the current one, so nothing the page did
// while the recorder was detached lands in a later attach's session, even
// when the page's events are delivered late. Writes hold `record_mu`
// shared and detach takes it exclusively: once detach returns, nothing
// more is written.
struct CdpRecorder::State {
  trace::TraceStore* store = nullptr;
  mutable std::mutex mu;
  std::shared_mutex record_mu;
  std::optional<cdp::Page> page;
  std::string session_id;
  bool active = false;
  uint64_t generation = 0;
  std::vector<cdp::Subscription> subs;
  std::map<std::string, double> started;       // request id -> epoch ms, this generation's
  std::map<std::string, std::string> ws_urls;  // request id -> socket URL
  std::map<std::string, std::string> urls;     // request id -> site URL (for Set-Cookie)
  // Set-Cookie lines whose response headers came before their request was
  // reported (the browser sends the two from different places), by
  // request id, oldest first.
  std::map<std::string, std::pair<Json, std::optional<std::string>>> early_cookies;
  std::deque<std::string> early_order;

  // The session to record into while `gen` is the current generation.
  std::optional<std::string> sid(uint64_t gen) const {
    std::lock_guard lock(mu);
    if (!active || generation != gen || session_id.empty()) return std::nullopt;
    return session_id;
  }
  std::optional<std::string> sid() const {
    std::lock_guard lock(mu);
    if (!active || session_id.empty()) return std::nullopt;
    return session_id;
  }
  // Records one event of generation `gen`; false when it has ended.
  bool record(uint64_t gen, const std::string& kind, const Json& payload, const trace::EventMeta& meta) {
    std::shared_lock lock(record_mu);
    auto s = sid(gen);
    if (!s) return false;
    page_recorder_store(store).record(*s, kind, payload, meta);
    return true;
  }
};

namespace {

void page_recorder_record_response(const std::shared_ptr<CdpRecorder::State>& state, uint64_t gen,
                                   const cdp::Response& resp, std::optional<std::string> tag) {
  try {
    if (!state->sid(gen)) return;
    cdp::Request req = resp.request();
    const std::string url = resp.url();
    const std::string method = core::upper(req.method());
    std::string raw_body;
    try {
      raw_body = resp.body(core::Deadline::after(std::chrono::seconds(10)));
    } catch (const std::exception&) {
      raw_body.clear();
    }
    PageRecorderBody req_body = page_recorder_cut(req.post_data());
    PageRecorderBody resp_body = page_recorder_cut(raw_body);
    std::optional<int64_t> ts;
    Json duration;
    {
      std::lock_guard lock(state->mu);
      if (state->generation != gen) return;
      auto it = state->started.find(req.id());
      if (it != state->started.end()) {
        ts = static_cast<int64_t>(it->second);
        duration = static_cast<int64_t>(static_cast<double>(trace::now_ms()) - it->second);
        state->started.erase(it);
      }
    }
    const int status = resp.status();
    Json payload = {
        {"request",
         {{"method", method},
          {"url", url},
          {"headers", req.headers()},
          {"body", req_body.text},
          {"body_truncated", req_body.truncated},
          {"body_binary", req_body.binary},
          {"zp", page_recorder_zp(req.headers())}}},
        {"response",
         {{"status_code", status},
          {"headers", resp.headers()},
          {"body", resp_body.text},
          {"body_truncated", resp_body.truncated},
          {"body_binary", resp_body.binary}}},
        {"duration_ms", duration}};
    trace::EventMeta meta;
    meta.action_tag = tag;
    meta.url = url;
    meta.method = method;
    meta.status_code = status;
    meta.summary = method + " " + page_recorder_short_url(url) + " → " + std::to_string(status);
    meta.ts_ms = ts;
    state->record(gen, status >= 400 ? "error" : "api", payload, meta);
  } catch (const std::exception& e) {
    page_recorder_log()->debug("[cdp_rec] _record_response 异常: {}", e.what());
  }
}

void page_recorder_ws_frame(const std::shared_ptr<CdpRecorder::State>& state, uint64_t gen,
                            const Json& params, const std::string& direction) {
  try {
    if (!state->sid(gen)) return;
    std::string url;
    {
      std::lock_guard lock(state->mu);
      auto it = state->ws_urls.find(json_str(params, "requestId"));
      if (it == state->ws_urls.end()) return;
      url = it->second;
    }
    const Json& frame = params.contains("response") ? params["response"] : Json::object();
    const bool has_data = frame.contains("payloadData") && frame["payloadData"].is_string();
    const std::string data = has_data ? frame["payloadData"].get<std::string>() : "";
    PageRecorderBody b = page_recorder_cut(data);
    trace::EventMeta meta;
    meta.action_tag = get_current_action();
    meta.url = url;
    meta.method = "WS-" + core::upper(direction);
    meta.summary = "WS " + direction + " " +
                   (has_data ? std::to_string(core::utf8_length(data)) : std::string("?")) + "B";
    state->record(gen, "api",
                  {{"type", "ws-message"},
                   {"direction", direction},
                   {"url", url},
                   {"content", b.text},
                   {"truncated", b.truncated},
                   {"binary", b.binary}},
                  meta);
  } catch (const std::exception& e) {
    page_recorder_log()->debug("[cdp_rec] ws frame 异常: {}", e.what());
  }
}

// Records the Set-Cookie lines of a site response at `url`.
void page_recorder_cookies(const std::shared_ptr<CdpRecorder::State>& state, uint64_t gen,
                           const std::string& url, const Json& cookies,
                           const std::optional<std::string>& tag) {
  trace::EventMeta cm;
  cm.action_tag = tag;
  cm.url = url;
  cm.summary = "Set-Cookie (" + std::to_string(cookies.size()) + ") @ " + page_recorder_host(url);
  state->record(gen, "cookie", {{"source", "set-cookie"}, {"url", url}, {"set_cookie", cookies}}, cm);
}

constexpr size_t kPageRecorderEarlyCookies = 200;

}  // namespace

CdpRecorder::CdpRecorder(trace::TraceStore* store) : state_(std::make_shared<State>()) {
  state_->store = store;
}

CdpRecorder::~CdpRecorder() { detach(); }

void CdpRecorder::attach(const cdp::Page& page, const std::string& session_id) {
  // A closed page would record nothing while reporting itself active.
  if (page.is_closed()) throw std::runtime_error("page 已关闭，无法挂载抓包");
  {
    std::lock_guard lock(state_->mu);
    if (state_->page && state_->page->target_id() == page.target_id() && !state_->subs.empty()) {
      state_->session_id = session_id;
      state_->active = true;
      page_recorder_log()->info("[cdp_rec] re-active on same page; sid={}", session_id);
      return;
    }
  }
  detach();
  uint64_t gen = 0;
  {
    std::lock_guard lock(state_->mu);
    gen = ++state_->generation;
  }
  std::weak_ptr<State> weak = state_;
  std::vector<cdp::Subscription> subs;
  subs.push_back(page.on_request([weak, gen](const cdp::Request& req) {
    try {
      auto s = weak.lock();
      if (!s) return;
      const bool site = is_site_url(req.url());
      std::optional<std::pair<Json, std::optional<std::string>>> early;
      {
        std::lock_guard lock(s->mu);
        if (!s->active || s->generation != gen) return;
        if (auto it = s->early_cookies.find(req.id()); it != s->early_cookies.end()) {
          if (site) early = std::move(it->second);
          s->early_cookies.erase(it);
          std::erase(s->early_order, req.id());
        }
        if (!site) return;
        s->started[req.id()] = static_cast<double>(trace::now_ms());
        if (!early) s->urls[req.id()] = req.url();
      }
      if (early) page_recorder_cookies(s, gen, req.url(), early->first, early->second);
    } catch (...) {
      // A request that cannot be stamped is not recorded.
    }
  }));
  subs.push_back(page.on_response([weak, gen](const cdp::Response& resp) {
    try {
      auto s = weak.lock();
      if (!s || !is_site_url(resp.url())) return;
      {
        // Only the responses that reach this attach. One whose request came
        // before it has no start stamp: the store stamps it.
        std::lock_guard lock(s->mu);
        if (!s->active || s->generation != gen) return;
      }
      // The tag of the moment the response arrived, not of when its body
      // has been read.
      std::optional<std::string> tag;
      try {
        tag = get_current_action();
      } catch (...) {
        tag.reset();
      }
      std::thread([s, gen, resp, tag] { page_recorder_record_response(s, gen, resp, tag); }).detach();
    } catch (const std::exception& e) {
      page_recorder_log()->debug("[cdp_rec] _on_response 异常: {}", e.what());
    }
  }));
  // Chrome reports Set-Cookie only with the raw response headers.
  subs.push_back(page.on_event("Network.responseReceivedExtraInfo", [weak, gen](const Json& p) {
    try {
      auto s = weak.lock();
      if (!s || !s->sid(gen)) return;
      Json cookies = Json::array();
      const Json& headers = p.contains("headers") ? p["headers"] : Json::object();
      if (headers.is_object()) {
        for (const auto& [k, v] : headers.items()) {
          if (core::lower(k) != "set-cookie" || !v.is_string()) continue;
          for (const auto& line : core::split(v.get<std::string>(), "\n")) {
            if (!core::trim(line).empty()) cookies.push_back(line);
          }
        }
      }
      if (cookies.empty()) return;
      const std::string id = json_str(p, "requestId");
      const std::optional<std::string> tag = get_current_action();
      std::string url;
      {
        std::lock_guard lock(s->mu);
        if (s->generation != gen) return;
        auto it = s->urls.find(id);
        if (it == s->urls.end()) {
          // The request is reported later: its listener records these.
          if (!s->early_cookies.count(id)) s->early_order.push_back(id);
          s->early_cookies[id] = {cookies, tag};
          while (s->early_order.size() > kPageRecorderEarlyCookies) {
            s->early_cookies.erase(s->early_order.front());
            s->early_order.pop_front();
          }
          return;
        }
        url = it->second;
        s->urls.erase(it);
      }
      page_recorder_cookies(s, gen, url, cookies, tag);
    } catch (const std::exception& e) {
      page_recorder_log()->debug("[cdp_rec] set-cookie 异常: {}", e.what());
    }
  }));
  subs.push_back(page.on_event("Network.webSocketCreated", [weak, gen](const Json& p) {
    try {
      auto s = weak.lock();
      const std::string url = json_str(p, "url");
      if (!s || !is_site_url(url)) return;
      {
        // Sockets stay known across attaches: their frames are events of
        // their own.
        std::lock_guard lock(s->mu);
        s->ws_urls[json_str(p, "requestId")] = url;
      }
      trace::EventMeta meta;
      meta.url = url;
      meta.method = "WS";
      meta.summary = "WS handshake → " + url;
      s->record(gen, "api", {{"type", "ws-handshake"}, {"url", url}}, meta);
    } catch (...) {
      // Handshakes that cannot be recorded are lost.
    }
  }));
  subs.push_back(page.on_event("Network.webSocketFrameSent", [weak, gen](const Json& p) {
    if (auto s = weak.lock()) page_recorder_ws_frame(s, gen, p, "out");
  }));
  subs.push_back(page.on_event("Network.webSocketFrameReceived", [weak, gen](const Json& p) {
    if (auto s = weak.lock()) page_recorder_ws_frame(s, gen, p, "in");
  }));
  std::lock_guard lock(state_->mu);
  state_->page = page;
  state_->session_id = session_id;
  state_->active = true;
  state_->subs = std::move(subs);
  page_recorder_log()->info("[cdp_rec] attached to page; sid={}", session_id);
}

void CdpRecorder::detach() {
  std::vector<cdp::Subscription> subs;
  bool had = false;
  {
    // Waits for writes in progress; later ones see the generation ended.
    std::unique_lock write_lock(state_->record_mu);
    std::lock_guard lock(state_->mu);
    state_->active = false;
    ++state_->generation;
    had = state_->page.has_value() && !state_->subs.empty();
    subs = std::move(state_->subs);
    state_->subs.clear();
    state_->page.reset();
    state_->session_id.clear();
    state_->started.clear();
    state_->urls.clear();
    state_->early_cookies.clear();
    state_->early_order.clear();
  }
  subs.clear();  // removes the listeners, outside the lock
  if (had) page_recorder_log()->info("[cdp_rec] detached");
}

bool CdpRecorder::active() const {
  std::lock_guard lock(state_->mu);
  return state_->active && state_->page.has_value() && !state_->page->is_closed();
}

std::optional<std::string> CdpRecorder::session_id() const { return state_->sid(); }

CdpRecorder& trace_recorder() {
  static CdpRecorder recorder;
  return recorder;
}

// ---- Input recorder --------------------------------------------------------

namespace {

const char* kPageRecorderListenerJs = R"JS((() => {
  if (window.__kelmRpaInstalled) return;
  window.__kelmRpaInstalled = true;
  const desc = (el) => {
    if (!el || !el.tagName) return null;
    let s = el.tagName.toLowerCase();
    if (el.id) s += '#' + el.id;
    const c = el.getAttribute ? el.getAttribute('class') : null;
    if (typeof c === 'string' && c.trim()) s += '.' + c.trim().split(/\s+/).slice(0, 2).join('.');
    const t = ((el.innerText || '') + '').trim();
    if (t) s += ' [' + t.slice(0, 24) + ']';
    return s;
  };
  const send = (kind, fields) => {
    const id = window.__kelmRpaRecording;
    if (id === null || id === undefined) return;
    try {
      window.__kelmRpaRecord(JSON.stringify(Object.assign({kind, ts_ms: Date.now(), recording_id: id}, fields)));
    } catch (e) {}
  };
  document.addEventListener('mousedown', e => send('mousedown', {x: e.clientX, y: e.clientY, button: e.button, target: desc(e.target)}), true);
  document.addEventListener('mouseup', e => send('mouseup', {x: e.clientX, y: e.clientY, button: e.button}), true);
  document.addEventListener('click', e => {
    const a = e.target && e.target.closest ? e.target.closest('a') : null;
    send('click', {x: e.clientX, y: e.clientY, target: desc(e.target), href: a ? a.href : null});
  }, true);
  document.addEventListener('keydown', e => {
    const secret = e.target && e.target.type === 'password';
    send('keydown', {key: secret ? '' : e.key, code: secret ? '' : e.code, ctrl: e.ctrlKey, alt: e.altKey,
                     shift: e.shiftKey, meta: e.metaKey, target: desc(e.target)});
  }, true);
  document.addEventListener('input', e => send('input_change', {target: desc(e.target),
      value_len: e.target && e.target.value ? e.target.value.length : 0}), true);
  let last = 0;
  document.addEventListener('mousemove', e => {
    const now = Date.now();
    if (now - last < 50) return;
    last = now;
    send('mousemove', {x: e.clientX, y: e.clientY});
  }, true);
})())JS";

struct PageRecorderBinding {
  cdp::Subscription sub;
  std::shared_ptr<std::string> session_id;
  trace::TraceStore* store = nullptr;
};
std::mutex page_recorder_bind_mu;
std::map<std::string, PageRecorderBinding> page_recorder_bindings;  // by target id

std::string page_recorder_num(const Json& v) { return v.is_null() ? "" : v.dump(); }

}  // namespace

std::string input_summary(const Json& e) {
  const std::string kind = json_str(e, "kind");
  const std::string target = e.contains("target") && e["target"].is_string() ? e["target"].get<std::string>() : "";
  if (kind == "click")
    return core::utf8_prefix("click (" + page_recorder_num(e.value("x", Json())) + "," +
                                 page_recorder_num(e.value("y", Json())) + ") " + target,
                             120);
  if (kind == "keydown") {
    std::string mods;
    if (json_bool(e, "ctrl")) mods += "C";
    if (json_bool(e, "alt")) mods += "A";
    if (json_bool(e, "shift")) mods += "S";
    if (json_bool(e, "meta")) mods += "M";
    return core::utf8_prefix("key " + mods + json_str(e, "key"), 80);
  }
  if (kind == "mousemove")
    return "move (" + page_recorder_num(e.value("x", Json())) + "," +
           page_recorder_num(e.value("y", Json())) + ")";
  if (kind == "input_change")
    return core::utf8_prefix("input '" + target + "' len=" + page_recorder_num(e.value("value_len", Json(0))), 120);
  return core::utf8_prefix((kind.empty() ? std::string("?") : kind) + " " + target, 120);
}

int64_t start_input_recording(const cdp::Page& page, const std::string& session_id,
                              const std::string& name, trace::TraceStore* store) {
  trace::TraceStore& st = page_recorder_store(store);
  const int64_t id = st.start_recording(session_id, name);
  {
    std::lock_guard lock(page_recorder_bind_mu);
    auto it = page_recorder_bindings.find(page.target_id());
    if (it != page_recorder_bindings.end()) {
      *it->second.session_id = session_id;
      it->second.store = store;
    } else {
      try {
        page.send("Runtime.addBinding", {{"name", "__kelmRpaRecord"}});
        auto sid = std::make_shared<std::string>(session_id);
        PageRecorderBinding b;
        b.session_id = sid;
        b.store = store;
        b.sub = page.on_event("Runtime.bindingCalled", [sid, store](const Json& p) {
          if (json_str(p, "name") != "__kelmRpaRecord") return;
          try {
            Json ev = Json::parse(json_str(p, "payload"));
            if (!ev.is_object()) return;
            trace::EventMeta meta;
            meta.summary = input_summary(ev);
            if (ev.contains("ts_ms") && ev["ts_ms"].is_number())
              meta.ts_ms = static_cast<int64_t>(ev["ts_ms"].get<double>());
            page_recorder_store(store).record(*sid, "input", ev, meta);
          } catch (const std::exception& e) {
            page_recorder_log()->debug("[recorder] _on_input_event 写入失败: {}", e.what());
          }
        });
        page_recorder_bindings[page.target_id()] = std::move(b);
      } catch (const std::exception& e) {
        page_recorder_log()->warn("[recorder] expose_function 失败（可能已挂）: {}", e.what());
      }
    }
  }
  try {
    page.evaluate(std::string("() => ") + kPageRecorderListenerJs, Json::array(),
                  core::Deadline::after(std::chrono::seconds(10)));
  } catch (const std::exception& e) {
    page_recorder_log()->warn("[recorder] evaluate listener 失败: {}", e.what());
  }
  try {
    page.evaluate("(id) => { window.__kelmRpaRecording = id; }", Json::array({id}),
                  core::Deadline::after(std::chrono::seconds(10)));
  } catch (const std::exception& e) {
    page_recorder_log()->warn("[recorder] 设录制 flag 失败: {}", e.what());
  }
  page_recorder_log()->info("[recorder] 开始录制 id={} name={}", id, name);
  return id;
}

void stop_input_recording(const cdp::Page& page, int64_t recording_id, const std::string& notes,
                          trace::TraceStore* store) {
  try {
    page.evaluate("() => { window.__kelmRpaRecording = null; }", Json::array(),
                  core::Deadline::after(std::chrono::seconds(10)));
  } catch (const std::exception& e) {
    page_recorder_log()->warn("[recorder] 关录制 flag 失败: {}", e.what());
  }
  page_recorder_store(store).end_recording(recording_id, notes);
  page_recorder_log()->info("[recorder] 停止录制 id={}", recording_id);
}

}  // namespace korvana::browser
