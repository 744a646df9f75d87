#include "src/browser/site_agent/primitives.hpp"

#include <chrono>
#include <filesystem>

#include "src/browser/cdp/page/network.hpp"
#include "src/browser/chat/click_guard.hpp"
#include "src/browser/cookies/cookie_owner.hpp"
#include "src/browser/guards/overlays.hpp"
#include "src/browser/guards/site_errors.hpp"
#include "src/browser/takeover/chrome_takeover.hpp"
#include "src/core/log.hpp"
#include "src/core/text.hpp"
#include "src/paths/paths.hpp"

namespace korvana::browser::site_agent {

namespace {

auto primitives_log() { return core::logger("src.browser.site_agent.primitives"); }

std::string primitives_str(const Json& p, const char* key, const std::string& def = "") {
  if (!p.is_object()) return def;
  auto it = p.find(key);
  return it != p.end() && it->is_string() ? it->get<std::string>() : def;
}

bool primitives_flag(const Json& p, const char* key, bool def) {
  if (!p.is_object()) return def;
  auto it = p.find(key);
  return it != p.end() && it->is_boolean() ? it->get<bool>() : def;
}

std::string primitives_lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

const char* kPrimitivesReadDomJs = R"JS((maxNodes) => {
  const sel = 'a, button, input, textarea, select, [role=button], [onclick], li[data-id]';
  const nodes = [];
  for (const el of document.querySelectorAll(sel)) {
    if (nodes.length >= maxNodes) break;
    const r = el.getBoundingClientRect();
    if (r.width < 2 || r.height < 2) continue;
    const cs = getComputedStyle(el);
    if (cs.visibility === 'hidden' || cs.display === 'none') continue;
    const text = ((el.innerText || '').trim() || (el.value || '') || (el.placeholder || '')).trim().slice(0, 60);
    nodes.push({idx: nodes.length, tag: el.tagName.toLowerCase(), role: el.getAttribute('role') || el.tagName.toLowerCase(),
                text, clickable: cs.cursor === 'pointer' || el.tagName === 'A' || el.tagName === 'BUTTON',
                data_id: el.getAttribute('data-id')});
  }
  return {count: nodes.length, nodes, url: location.href};
})JS";

// Whether an element looks like a send, invite or publish control: its
// marks (id, class, aria-label, title, type); its label, that is its own
// text, its whole text when short and held by at most one inner element,
// and a button's value (never the text of a field the user types into, nor
// the texts of a block such as a list row quoting a message); the marks of
// what lies inside it (the click lands anywhere in its box); the marks and
// own text of its ancestors. Answers {hint, where, value} or null.
const char* kPrimitivesElementCriticalJs = R"JS((el, hints) => {
  const low = (v) => String(v || '').toLowerCase();
  const find = (v) => { const t = low(v); return t ? (hints.find(h => t.includes(h)) || null) : null; };
  const attr = (n, a) => (n.getAttribute && n.getAttribute(a)) || '';
  const marks = (n) => [n.id, attr(n, 'class'), attr(n, 'aria-label'), attr(n, 'title'), attr(n, 'type')];
  const check = (where, values) => {
    for (const v of values) {
      const h = find(v);
      if (h) return {hint: h, where, value: String(v).trim().slice(0, 60)};
    }
    return null;
  };
  const field = el.isContentEditable || ['TEXTAREA', 'SELECT'].includes(el.tagName) ||
                (el.tagName === 'INPUT' && !['submit', 'button', 'image'].includes(low(el.type)));
  const ownText = (n) => {
    let t = '';
    for (const c of n.childNodes) if (c.nodeType === 3) t += c.textContent;
    return t;
  };
  let hit = check('element', marks(el));
  if (!hit && !field) {
    // A label is short and sits in one place (a button's span); a block
    // with several texts (a list row: name, time, job, message) has none.
    let texts = 0;
    for (const d of el.querySelectorAll('*')) if (ownText(d).trim() && ++texts > 1) break;
    const whole = String(el.innerText || el.textContent || '').trim();
    hit = check('element_text', [ownText(el), texts <= 1 && whole.length <= 24 ? whole : '', el.value]);
  }
  if (!hit) {
    let n = 0;
    for (const d of el.querySelectorAll('*')) {
      if (++n > 500) break;
      hit = check('inside', marks(d));
      if (hit) break;
    }
  }
  for (let a = el.parentElement; !hit && a && a !== document.body && a !== document.documentElement; a = a.parentElement)
    hit = check('ancestor', marks(a).concat([ownText(a)]));
  return hit;
})JS";

// The element that has the keyboard focus (null: none or the page itself).
const char* kPrimitivesFocusedJs = R"JS(() => {
  const a = document.activeElement;
  return a && a !== document.body && a !== document.documentElement ? a : null;
})JS";

// Where a writing step would land, and the data-id of the list row it lies
// in. In the conversation pane: any editable element (contenteditable,
// textarea) in any frame, a frame that holds one or cannot be read, and
// everything inside the pane. The pane is found by structure, not by
// names: the smallest element that holds both the chat's message list
// (the element holding the newest messages) and an editor; a candidate
// that would also hold the chat list's rows is not the pane. The site's
// known class names of the pane count as well.
const char* kPrimitivesWhereJs = R"JS((el) => {
  const EDITOR = '.boss-chat-editor-input, .chat-input, [class*="chat-input"], [class*="chat-editor"], [class*="editor-input"]';
  const NAMED = '.chat-conversation, .conversation-main, .message-list, .chat-op, .chat-input-area, ' + EDITOR;
  const EDITABLE = '[contenteditable]:not([contenteditable="false"]), textarea';
  const editable = (n) => !!n && n.nodeType === 1 && (n.isContentEditable || n.tagName === 'TEXTAREA');
  const frameHolds = (f) => {
    let inner = null;
    try { inner = f.contentDocument; } catch (e) { inner = null; }
    return !inner || !!inner.querySelector(EDITABLE + ', ' + EDITOR);
  };
  const rowOf = (n) => (n.closest ? n.closest('.geek-item') : null);
  const answer = (inPane, n) => {
    const row = n && rowOf(n);
    return {in_pane: inPane, row_id: row ? (row.getAttribute('data-id') || '') : ''};
  };
  if (editable(el)) return answer(true, null);
  if ((el.tagName === 'IFRAME' || el.tagName === 'FRAME') && frameHolds(el)) return answer(true, null);
  // An element of a frame stands where its frame stands in the page.
  let node = el, doc = el.ownerDocument;
  try {
    while (doc.defaultView && doc.defaultView.frameElement) {
      node = doc.defaultView.frameElement;
      doc = node.ownerDocument;
    }
  } catch (e) {
    return answer(false, el);  // a frame of another site: no pane of ours
  }
  if (node.closest && node.closest(NAMED)) return answer(true, node);
  const items = doc.querySelectorAll('.message-item');
  const list = items.length ? items[items.length - 1].parentElement : doc.querySelector('.chat-conversation, .message-list');
  let pane = null;
  if (list) {
    const editors = Array.from(doc.querySelectorAll(EDITABLE))
      .concat(Array.from(doc.querySelectorAll('iframe, frame')).filter(frameHolds));
    for (const ed of editors) {
      let p = ed.parentElement;
      while (p && !p.contains(list)) p = p.parentElement;
      if (!p || p === doc.body || p === doc.documentElement || p.querySelector('.geek-item')) continue;
      if (!pane || pane.contains(p)) pane = p;
    }
  }
  return answer(!!pane && pane.contains(node), node);
})JS";

// The element that has the keyboard focus, followed into frames (an
// unreadable frame answers the frame element itself).
const char* kPrimitivesDeepFocusJs = R"JS(() => {
  let d = document, a = d.activeElement;
  while (a && (a.tagName === 'IFRAME' || a.tagName === 'FRAME')) {
    let inner = null;
    try { inner = a.contentDocument; } catch (e) { inner = null; }
    if (!inner) return a;
    d = inner;
    a = d.activeElement;
  }
  return a && a !== d.body && a !== d.documentElement ? a : null;
})JS";

// The data-id of the chat list's selected row ("" when none).
const char* kPrimitivesSelectedRowJs = R"JS(() => {
  const s = document.querySelector('.geek-item.selected, .geek-item.active, .geek-item.geek-item-active');
  return s ? (s.getAttribute('data-id') || '') : '';
})JS";

// Whether an element is, or lies in, the chat editor.
const char* kPrimitivesIsChatEditorJs = R"JS((el) =>
  !!(el.isContentEditable || (el.closest && el.closest('.boss-chat-editor-input'))))JS";

constexpr std::chrono::seconds kPrimitivesCheckLimit{5};

bool primitives_has_line_break(const std::string& text) {
  return text.find('\n') != std::string::npos || text.find('\r') != std::string::npos;
}

}  // namespace

const std::vector<std::string>& critical_hints() {
  static const std::vector<std::string> v = {"send", "发送", "invite", "邀请", "邀面",
                                             "publish", "发布", "btn-sure", "submit", "确定发送"};
  return v;
}

const std::vector<std::string>& batch_allowed_primitives() {
  static const std::vector<std::string> v = {"scan", "type", "click", "scroll",
                                             "navigate", "read_dom", "wait_for", "screenshot"};
  return v;
}

bool is_critical_hint(const std::string& hint) {
  std::string h = primitives_lower(hint);
  for (const auto& k : critical_hints())
    if (h.find(k) != std::string::npos) return true;
  return false;
}

BossPrimitives::BossPrimitives(cdp::Page page, std::optional<long long> owner_user_id, PrimitivesOptions options)
    : page_(page),
      owner_([&] {
        if (!owner_user_id) throw std::invalid_argument("BossPrimitives 需要 owner_user_id");
        return *owner_user_id;
      }()),
      options_(std::move(options)),
      agent_(page, [&] {
        LocalAgentOptions o = options_.agent;
        if (!o.owner_user_id) o.owner_user_id = owner_;
        return o;
      }()) {}

Pacer& BossPrimitives::pacer() const { return options_.pacer ? *options_.pacer : default_pacer(); }

void BossPrimitives::critical_verdict(const std::string& action, const std::string& hint,
                                      const std::string& why) {
  if (!options_.checker) {
    primitives_log()->warn("[primitives] critical {} on '{}' refused ({}): no permission check", action, hint,
                           why);
    throw PrimitivePermissionDenied("critical " + action + " 被拒: " + why +
                                    "; 未配置权限校验, 发送/邀请/发布类动作只能走带发送闸门和配额的业务操作");
  }
  Json verdict = options_.checker(action, hint, owner_);
  if (verdict.is_object() && verdict.value("allow", false) == true) return;
  std::string reason = primitives_str(verdict, "reason");
  throw PrimitivePermissionDenied("critical " + action + " 被拒: " + (reason.empty() ? "permission denied" : reason));
}

bool BossPrimitives::critical_check(const std::string& action, const std::string& hint) {
  if (!is_critical_hint(hint)) return false;
  critical_verdict(action, hint, "hint '" + hint + "' 含关键词");
  return true;
}

void BossPrimitives::element_check(const std::string& action, const std::string& hint,
                                   const cdp::ElementHandle& el) {
  Json hit = el.evaluate(kPrimitivesElementCriticalJs, Json::array({critical_hints()}),
                         core::Deadline::after(kPrimitivesCheckLimit));
  if (!hit.is_object()) return;
  const std::string value = primitives_str(hit, "value");
  critical_verdict(action, hint.empty() ? value : hint,
                   "目标元素(" + primitives_str(hit, "where") + ": '" + value + "') 含 '" +
                       primitives_str(hit, "hint") + "'");
}

void BossPrimitives::write_gate(const std::string& action,
                                const std::optional<cdp::ElementHandle>& target) {
  if (options_.checker) return;
  auto refuse = [&](const std::string& why) {
    primitives_log()->warn("[primitives] {} refused: {}", action, why);
    throw PrimitivePermissionDenied("critical " + action + " 被拒: " + why +
                                    "; 未配置权限校验, 发送类动作只能走带发送闸门的业务操作");
  };
  std::string row_id;
  if (target) {
    Json where = target->evaluate(kPrimitivesWhereJs, Json::array(), core::Deadline::after(kPrimitivesCheckLimit));
    if (!where.is_object() || where.value("in_pane", true))
      refuse("目标在聊天会话区(输入框/发送栏)内");
    row_id = primitives_str(where, "row_id");
  }
  if (!options_.data_id) return;
  const std::string cdp_url = agent_.chat_page().cdp_url();
  const bool established = options_.owner_established ? options_.owner_established(cdp_url, owner_)
                                                      : outbound_allowed(cdp_url, owner_);
  if (!established) refuse("owner_unverified: 这个 Chrome 的登录未确认属于 owner " + std::to_string(owner_));
  // Opening the action's own candidate is the one click the open chat
  // does not decide.
  if (action == "click" && !row_id.empty() && row_id == *options_.data_id) return;
  Json selected = page_.main_frame().evaluate(kPrimitivesSelectedRowJs, Json::array(),
                                              core::Deadline::after(kPrimitivesCheckLimit));
  const std::string open = selected.is_string() ? selected.get<std::string>() : "";
  if (open != *options_.data_id)
    refuse("当前打开的聊天(" + (open.empty() ? std::string("无") : open) + ")不是本动作的候选人 " +
           *options_.data_id);
}

void BossPrimitives::hold_gate(const std::string& action) {
  chat::GuardTarget target;
  target.data_id = options_.data_id.value_or("");
  Json selected = page_.main_frame().evaluate(kPrimitivesSelectedRowJs, Json::array(),
                                              core::Deadline::after(kPrimitivesCheckLimit));
  target.row = selected.is_string() ? selected.get<std::string>() : "";
  try {
    chat::check_hold_before_press(target);
  } catch (const HeldForReviewError& e) {
    primitives_log()->warn("[primitives] {} not run, candidate on hold: {}", action, e.what());
    throw;
  }
}

Json BossPrimitives::call(const std::string& name, const Json& params) {
  const Json p = params.is_object() ? params : Json::object();
  if (name == "click") return click(p);
  if (name == "type") return type(p);
  if (name == "navigate") return navigate(p);
  if (name == "scroll") return scroll(p);
  if (name == "wait_for") return wait_for(p);
  if (name == "read_dom") return read_dom(p);
  if (name == "screenshot") return screenshot(p);
  if (name == "scan") return scan(p);
  if (name == "batch") return batch(p);
  if (name == "reset_refs") {
    reset_refs();
    return nullptr;
  }
  if (name == "dismiss_promos") return dismiss_promos();
  throw std::invalid_argument("未知原语: " + name);
}

Json BossPrimitives::click(const Json& p) {
  std::string ref = primitives_str(p, "ref"), selector = primitives_str(p, "selector"),
              text = primitives_str(p, "text");
  const std::string hint = !selector.empty() ? selector : text;
  const bool allowed = critical_check("click", hint);
  // The element the click would hit is tested too, so a neutral selector
  // on a send button is as critical as its label.
  auto guard = [&](const cdp::ElementHandle& el) {
    if (!allowed) element_check("click", hint, el);
    write_gate("click", el);
  };
  // The hold is read again with the pointer on the point, right before the
  // button goes down.
  const Pacer::PressCheck before_press = [&] { hold_gate("click"); };
  Range xr = primitives_flag(p, "narrow_card", false) ? Range{0.05, 0.4} : Range{0.3, 0.7};
  if (!ref.empty()) {
    auto it = refs_.find(ref);
    if (it == refs_.end()) return {{"ok", false}, {"status", "failed"}, {"error", "ref 失效: " + ref}};
    guard(it->second);
    pacer().human_click_handle(page_, it->second, xr, {0.3, 0.7}, 5000, core::CancelToken::none(), before_press);
  } else if (!selector.empty()) {
    pacer().human_click_selector(page_, selector, xr, {0.3, 0.7}, 5000, core::CancelToken::none(), guard,
                                 before_press);
  } else if (!text.empty()) {
    pacer().human_click_text(page_, text, core::CancelToken::none(), guard, before_press);
  } else {
    throw std::invalid_argument("click 需要 ref / selector / text 之一");
  }
  check_for_bticket_redirect(page_);
  return {{"ok", true}, {"status", "complete"}, {"clicked", true}};
}

Json BossPrimitives::type(const Json& p) {
  std::string ref = primitives_str(p, "ref"), selector = primitives_str(p, "selector"),
              text = primitives_str(p, "text");
  const bool allowed = critical_check("type", selector);
  // Enter sends in a chat editor, in any frame and of any shape: without a
  // checker no line break is typed anywhere.
  if (!options_.checker && primitives_has_line_break(text))
    critical_verdict("type", selector.empty() ? "line break" : selector, "换行可能直接发送消息");
  if (!ref.empty() || !selector.empty()) {
    Json focus = {{"ref", ref}, {"selector", selector}};
    Json r = click(focus);
    if (!r.value("ok", false)) return r;
  }
  // The keys go to the focused element: it must not be a send control, and
  // a line break must not reach the chat editor.
  {
    auto focused = page_.main_frame().evaluate_handle(kPrimitivesDeepFocusJs, Json::array(),
                                                      core::Deadline::after(kPrimitivesCheckLimit));
    write_gate("type", focused);
  }
  if (!allowed) {
    auto target = page_.main_frame().evaluate_handle(kPrimitivesFocusedJs, Json::array(),
                                                     core::Deadline::after(kPrimitivesCheckLimit));
    if (target) {
      element_check("type", selector, *target);
      if (primitives_has_line_break(text) &&
          target->evaluate(kPrimitivesIsChatEditorJs, Json::array(), core::Deadline::after(kPrimitivesCheckLimit)) ==
              true)
        critical_verdict("type", selector.empty() ? "chat editor" : selector, "换行会在聊天输入框里直接发送");
    }
  }
  // The hold is read again right before the first key.
  hold_gate("type");
  if (primitives_flag(p, "clear", true)) {
#ifdef __APPLE__
    page_.press("Meta+a");
#else
    page_.press("Control+a");
#endif
    pacer().human_sleep(0.05, 0.12);
    page_.press("Delete");
    pacer().human_sleep(0.08, 0.18);
  }
  pacer().human_type(page_, text);
  check_for_bticket_redirect(page_);
  return {{"ok", true}, {"status", "complete"}, {"typed_len", static_cast<long long>(core::utf8_length(text))}};
}

Json BossPrimitives::navigate(const Json& p) {
  std::string target = primitives_str(p, "target", "chat");
  if (target != "chat") throw std::logic_error("navigate 只支持 target=\"chat\"，收到: " + target);
  ensure_boss_chat(page_);
  check_for_bticket_redirect(page_);
  return {{"ok", true}, {"status", "complete"}, {"url", agent_.current_url()}};
}

Json BossPrimitives::scroll(const Json& p) {
  double x = pacer().rnd_int(400, 900), y = pacer().rnd_int(300, 500);
  pacer().human_mouse_move(page_, x, y);
  long long px = 0;
  const Json amount = p.is_object() && p.contains("amount") ? p["amount"] : Json("page");
  if (amount.is_string() && amount.get<std::string>() == "page") {
    px = pacer().rnd_int(600, 800);
  } else if (amount.is_string() && amount.get<std::string>() == "half") {
    px = pacer().rnd_int(300, 420);
  } else if (amount.is_number()) {
    px = static_cast<long long>(amount.get<double>());
  } else if (amount.is_string()) {
    try {
      size_t used = 0;
      px = std::stoll(amount.get<std::string>(), &used);
      if (used != amount.get<std::string>().size()) throw std::invalid_argument("x");
    } catch (const std::exception&) {
      throw std::invalid_argument("scroll amount 无效: " + amount.get<std::string>());
    }
  } else {
    throw std::invalid_argument("scroll amount 无效");
  }
  if (px < 0) px = -px;
  if (px > 100000) throw std::invalid_argument("scroll amount 过大");
  if (primitives_str(p, "direction", "down") != "down") px = -px;
  page_.send("Input.dispatchMouseEvent",
             {{"type", "mouseWheel"}, {"x", x}, {"y", y}, {"deltaX", 0}, {"deltaY", px}});
  pacer().human_sleep(0.4, 0.9);
  check_for_bticket_redirect(page_);
  return {{"ok", true}, {"status", "complete"}, {"scrolled_px", px}};
}

Json BossPrimitives::wait_for(const Json& p) {
  std::string kind = primitives_str(p, "kind", "selector");
  std::string value = primitives_str(p, "value");
  long long ms = p.is_object() && p.contains("timeout_ms") && p["timeout_ms"].is_number()
                     ? p["timeout_ms"].get<long long>()
                     : 0;
  if (ms <= 0 || ms > MAX_WAIT_MS) ms = MAX_WAIT_MS;
  if (kind != "selector" && kind != "text" && kind != "url_change")
    throw std::invalid_argument("未知 wait kind: " + kind);
  auto deadline = core::Deadline::after(std::chrono::milliseconds(ms));
  bool satisfied = false;
  try {
    if (kind == "selector") {
      satisfied = page_.wait_for_selector(value, cdp::WaitState::kVisible, deadline).has_value();
    } else if (kind == "text") {
      satisfied = page_.wait_for_selector("text=" + value, cdp::WaitState::kVisible, deadline).has_value();
    } else {
      page_.main_frame().wait_for_url(
          [&](const std::string& u) { return u == value || cdp::url_pattern_matches(value, u); }, deadline);
      satisfied = true;
    }
  } catch (const std::exception&) {
    satisfied = false;
  }
  return {{"ok", true}, {"status", satisfied ? "complete" : "degraded"}, {"satisfied", satisfied}};
}

Json BossPrimitives::read_dom(const Json& p) {
  long long max_nodes = p.is_object() && p.contains("max_nodes") && p["max_nodes"].is_number_integer()
                            ? p["max_nodes"].get<long long>()
                            : 120;
  if (max_nodes < 0 || max_nodes > 2000) throw std::invalid_argument("max_nodes 超出范围 0..2000");
  Json snap = agent_.evaluate(kPrimitivesReadDomJs, Json::array({max_nodes}));
  return {{"ok", true}, {"status", "complete"}, {"snapshot", snap}, {"url", agent_.current_url()}};
}

std::string BossPrimitives::screenshot_name(const std::optional<std::string>& path, long long owner, int seq) {
  std::string name;
  if (path) name = std::filesystem::path(*path).filename().string();
  if (name.empty() || name == "." || name == "..")
    name = "primitive_shot_" + std::to_string(owner) + "_" + std::to_string(seq) + ".png";
  std::string low = primitives_lower(name);
  auto ends = [&](const std::string& ext) {
    return low.size() >= ext.size() && low.compare(low.size() - ext.size(), ext.size(), ext) == 0;
  };
  if (!ends(".png") && !ends(".jpg") && !ends(".jpeg")) name += ".png";
  return name;
}

Json BossPrimitives::screenshot(const Json& p) {
  ++shot_seq_;
  auto dir = paths::user_data_root() / "data";
  std::filesystem::create_directories(dir);
  std::optional<std::string> given;
  if (p.is_object() && p.contains("path") && p["path"].is_string()) given = p["path"].get<std::string>();
  std::string full = (dir / screenshot_name(given, owner_, shot_seq_)).string();
  bool ok = agent_.take_screenshot(full, primitives_str(p, "scope", "viewport") == "full", 5000);
  return {{"ok", ok}, {"status", ok ? "complete" : "failed"}, {"path", full}};
}

Json BossPrimitives::scan(const Json& p) {
  std::string bundle = primitives_str(p, "bundle", "candidate_state");
  Json data;
  if (bundle == "candidate_state") {
    data = agent_.scan_state_bundle();
  } else if (bundle == "unread_list") {
    data = agent_.fetch_unread_list();
  } else {
    throw std::invalid_argument("未知 scan bundle: " + bundle);
  }
  Json out = {{"ok", true}, {"status", "complete"}, {"bundle", bundle}, {"data", data}};
  // A list read that stopped at its time budget or row cap is a part of
  // the list, and says so.
  if (bundle == "unread_list") {
    const Json meta = agent_.last_fetch_meta();
    const long long rows = data.is_array() ? static_cast<long long>(data.size()) : 0;
    if (meta.is_object() && meta.value("time_budget_hit", false) == true) {
      const int budget = options_.agent.chat.full_scan_budget_ms > 0 ? options_.agent.chat.full_scan_budget_ms : 15000;
      out["status"] = "degraded";
      out["degrade_reason"] = "列表全量扫描达到时间预算 " + std::to_string(budget) + " ms，只读到 " +
                              std::to_string(rows) + " 行，列表可能不完整";
    } else if (meta.is_object() && meta.value("max_items_hit", false) == true) {
      out["status"] = "degraded";
      out["degrade_reason"] = "列表全量扫描达到行数上限 " + std::to_string(meta.value("max_items", 0)) +
                              "，只读到 " + std::to_string(rows) + " 行，列表可能不完整";
    }
  }
  return out;
}

Json BossPrimitives::batch(const Json& p) {
  const Json steps = p.is_object() && p.contains("steps") ? p["steps"] : Json(nullptr);
  if (!steps.is_array()) throw std::invalid_argument("steps 必须是 list");
  if (steps.size() > static_cast<size_t>(MAX_BATCH_STEPS))
    throw std::invalid_argument("batch 最多 " + std::to_string(MAX_BATCH_STEPS) + " 步，收到 " +
                                std::to_string(steps.size()) + " 步，请拆成多个 batch");
  const auto& allowed = batch_allowed_primitives();
  Json out = Json::array();
  bool ended = false;
  bool typed = false;
  for (size_t i = 0; i < steps.size() && !ended; ++i) {
    std::string t = primitives_str(steps[i], "type");
    if (std::find(allowed.begin(), allowed.end(), t) == allowed.end()) {
      out.push_back({{"step", i}, {"type", t}, {"ok", false}, {"error", "未知/不允许的原语: " + t}});
      ended = true;
      break;
    }
    Json params = steps[i].is_object() && steps[i].contains("params") ? steps[i]["params"] : Json::object();
    const bool typed_before = typed;
    try {
      if (t == "type") typed = true;
      out.push_back({{"step", i}, {"type", t}, {"ok", true}, {"result", call(t, params)}});
    } catch (const HeldForReviewError&) {
      // Held since the batch began: this step touched nothing, no step
      // after it runs, and the batch answers as the held write it now is
      // (what an earlier step typed is cleared first).
      if (typed_before && !agent_.chat_page().clear_editor())
        primitives_log()->warn("[primitives] 批量因候选人待人工核对中止后清空聊天输入框失败");
      throw;
    } catch (const std::exception& e) {
      out.push_back({{"step", i}, {"type", t}, {"ok", false}, {"error", std::string(e.what())}});
      ended = true;
    }
  }
  // Half a batch must not leave a text in the chat editor for anyone to
  // send by hand.
  if (ended && typed && !agent_.chat_page().clear_editor())
    primitives_log()->warn("[primitives] 批量中止后清空聊天输入框失败");
  return {{"ok", !ended}, {"status", ended ? "partial" : "complete"}, {"steps", out}};
}

int BossPrimitives::dismiss_promos() { return dismiss_overlays(page_); }

}  // namespace korvana::browser::site_agent
