// The list side of the chat-page driver: full scan of the virtual list,
// tabs, unread refresh, clearing an unread dot and opening one chat.
#include <fmt/format.h>

#include <set>

#include "src/browser/chat/chat_page.hpp"
#include "src/browser/chat/name_match_js.hpp"
#include "src/browser/rpa/guarded_evaluate.hpp"
#include "src/core/log.hpp"
#include "src/core/text.hpp"

namespace korvana::browser::chat {

namespace {

// Reads the candidate list, works its tabs and opens a single chat. Page scripts do the work
// inside the list, which renders only part of its rows, so scans and lookups scroll it and put it
// back when they end without a click. open_candidate goes from cheap to costly: the script that
// scrolls and clicks, a query after a lazy-loading nudge, then the site's name search. It clears
// the opened chat first and records a new one only on success; callers learn of failure by an
// exception. Cross-source candidates are known by name only, so two equal names lead to a refusal
// instead of a choice.
auto list_log() { return core::logger("src.browser.chat.list_nav"); }

using std::chrono::milliseconds;

// The preview is the row's last text line, but only when there are more than two: a row with just
// a name and a job gives ''. avatar_url is the attribute as written, not resolved against the page
// address. The line break is written '\\n' because this is an ordinary string literal; the raw
// strings elsewhere use '\n'.
#define KORVANA_CHAT_PARSE_ROW                                                                   \
  "const parseRow = (el) => {"                                                                   \
  "  const t = (sel) => { const n = el.querySelector(sel); return n ? (n.textContent || "        \
  "'').trim() : ''; };"                                                                          \
  "  const lines = (el.innerText || '').split('\\n').map(s => s.trim()).filter(Boolean);"        \
  "  const img = el.querySelector('img.image-square');"                                          \
  "  return {data_id: el.getAttribute('data-id') || '', name: t('.geek-name'), job: "            \
  "t('.source-job'),"                                                                            \
  "    time: t('.time'), preview: lines.length > 2 ? lines[lines.length - 1] : '', has_unread: " \
  "false,"                                                                                       \
  "    unread_count: '', avatar_url: img ? (img.getAttribute('src') || '') : ''};"               \
  "};"

// The list container.
#define KORVANA_CHAT_LIST_SHAPE                                                               \
  "const rows = () => Array.from(document.querySelectorAll('.geek-item'));"                     \
  "const scroller = () => {"                                                                    \
  "  const c = document.querySelector('.user-list.b-scroll-stable, .user-list, .geek-list, "     \
  ".chat-user-list');"                                                                          \
  "  if (c) return c;"                                                                          \
  "  const first = rows()[0];"                                                                  \
  "  if (!first || !first.parentElement) return null;"                                          \
  "  for (let n = first.parentElement; n && n !== document.body; n = n.parentElement) {"        \
  "    const oy = getComputedStyle(n).overflowY;"                                               \
  "    if (oy === 'auto' || oy === 'scroll') return n;"                                         \
  "  }"                                                                                         \
  "  return first.parentElement;"                                                               \
  "};"

// Reads the whole virtual list from its top, scrolling down; stops at
// maxItems rows, at the list's end, after stableRounds scrolls that add
// nothing, or when budgetMs have passed (the rows read so far come back
// with time_budget_hit), so that a long list never runs into the
// evaluation's own limit. The list is put back where it stood.
constexpr const char* kFetchListFullJs =
    "async ({maxItems, maxScrolls, stableRounds, budgetMs}) => {" KORVANA_CHAT_PARSE_ROW
    KORVANA_CHAT_LIST_SHAPE R"JS(
  const started = performance.now();
  const sleep = (ms) => new Promise(r => setTimeout(r, ms));
  const seen = new Set();
  const out = [];
  const collect = () => {
    let added = 0;
    for (const el of rows()) {
      if (out.length >= maxItems) break;
      if (el.offsetParent === null) continue;
      const id = el.getAttribute('data-id');
      if (!id || seen.has(id)) continue;
      seen.add(id);
      const r = parseRow(el);
      r.pos = out.length;
      out.push(r);
      added++;
    }
    return added;
  };
  const sc = scroller();
  if (!sc) {
    collect();
    return {ok: false, reason: 'no_scroller', rows: out, meta: {total: out.length}};
  }
  const orig = sc.scrollTop;
  sc.scrollTop = 0;
  await sleep(220);
  let stable = 0;
  let budgetHit = false;
  for (let i = 0; i < maxScrolls && out.length < maxItems; i++) {
    stable = collect() ? 0 : stable + 1;
    if (sc.scrollTop + sc.clientHeight >= sc.scrollHeight - 8 && stable >= 1) break;
    if (stable >= stableRounds) break;
    if (performance.now() - started >= budgetMs) { budgetHit = true; break; }
    const before = sc.scrollTop;
    sc.scrollTop = before + Math.max(260, sc.clientHeight * 0.85);
    await sleep(260);
    if (Math.abs(sc.scrollTop - before) < 3) stable++;
  }
  collect();
  const meta = {total: out.length, scroll_top: sc.scrollTop, scroll_height: sc.scrollHeight,
                client_height: sc.clientHeight, max_items_hit: out.length >= maxItems,
                time_budget_hit: budgetHit};
  sc.scrollTop = orig;
  return {ok: true, rows: out, meta};
})JS";

// Takes the rows rendered right now, without scrolling. Unlike the full scan it also keeps rows
// that have no data-id.
constexpr const char* kFetchListJs = "() => {" KORVANA_CHAT_PARSE_ROW R"JS(
  return Array.from(document.querySelectorAll('.geek-item')).filter(el => el.offsetParent !== null).map(parseRow);
})JS";

// Looks in the known filter box first. Failing that, it searches the page for a visible element
// whose first own text equals the label, and demands that its parent hold both "全部" and "未读" as
// children; without this test the same word anywhere else on the page could be clicked. The answer
// words are what switch_chat_filter compares, so they must change together.
constexpr const char* kSwitchChatFilterJs = R"JS((label) => {
  const box = document.querySelector('.chat-message-filter-left');
  if (box) {
    for (const sp of box.querySelectorAll('span')) {
      if ((sp.textContent || '').trim() !== label) continue;
      if (sp.classList.contains('active')) return 'already_active';
      sp.click();
      return 'clicked_v1';
    }
  }
  const norm = (s) => (s || '').replace(/\s+/g, ' ').trim();
  for (const el of document.querySelectorAll('body *')) {
    let first = null;
    for (const n of el.childNodes) if (n.nodeType === 3) { first = n; break; }
    if (!first || norm(first.textContent) !== label) continue;
    if (el.offsetParent === null) continue;
    const p = el.parentElement;
    if (!p) continue;
    const texts = Array.from(p.children).map(c => (c.textContent || '').trim());
    if (!texts.includes('全部') || !texts.includes('未读')) continue;
    if (el.classList.contains('active')) return 'already_active';
    el.click();
    el.dispatchEvent(new MouseEvent('mousedown', {bubbles: true}));
    el.dispatchEvent(new MouseEvent('mouseup', {bubbles: true}));
    return 'clicked_v2';
  }
  return 'no_tab';
})JS";

// The label may be followed by a count: for the label "新招呼", both "新招呼(3)" and "新招呼 3" match,
// while a longer word that merely starts with it does not. A selected tab is not clicked again.
constexpr const char* kSwitchTopLabelJs = R"JS((label) => {
  for (const el of document.querySelectorAll('.chat-label .chat-label-item, .chat-label-item')) {
    const t = (el.textContent || '').trim();
    if (t === label || t.startsWith(label + '(') || t.startsWith(label + ' ')) {
      if (el.classList.contains('selected')) return 'already_selected';
      el.click();
      return 'clicked';
    }
  }
  return 'no_tab';
})JS";

// Clicks even when the tab is already active, unlike kSwitchChatFilterJs. force_refresh_unread
// depends on that.
constexpr const char* kClickFilterSpanJs = R"JS((label) => {
  for (const sp of document.querySelectorAll('.chat-message-filter-left span')) {
    if ((sp.textContent || '').trim() === label) { sp.click(); return true; }
  }
  return false;
})JS";

// Compares the attribute as a plain string, so the id needs no quoting as it would inside a CSS
// selector. It does not scroll: a row that is not rendered gives null.
constexpr const char* kFindRowJs = R"JS((id) =>
  Array.from(document.querySelectorAll('.geek-item')).find(el => el.getAttribute('data-id') === id) || null)JS";

// Opens the row of `did`, scrolling the list from its top when it is not
// rendered. A row not found answers how many distinct rows the scroll
// passed whose name equals `name` (folded), for a candidate that only a
// name identifies.
constexpr const char* kClickCandidateJs = "async ({did, name}) => {" KORVANA_CHAT_NAME_MATCH R"JS(
  const sleep = (ms) => new Promise(r => setTimeout(r, ms));
  const rows = () => Array.from(document.querySelectorAll('.geek-item'));
  const want = fold(name);
  const named = new Set();
  const countNamed = () => {
    if (!want) return;
    for (const el of rows()) {
      const n = el.querySelector('.geek-name');
      // A row without an id counts anew each time: a refusal rather than a guess.
      if (n && fold(n.textContent) === want) named.add(el.getAttribute('data-id') || ('#' + named.size));
    }
  };
  const selectedId = () => {
    const s = document.querySelector('.geek-item.selected, .geek-item.active, .geek-item.geek-item-active');
    return s ? (s.getAttribute('data-id') || '') : '';
  };
  const listing = () => rows().slice(0, 16).map(el => ({
    id: el.getAttribute('data-id') || '',
    name: ((el.querySelector('.geek-name') || {}).textContent || '').trim(),
    visible: el.offsetParent !== null,
    selected: el.matches('.selected, .active, .geek-item-active')}));
  const find = () => rows().find(el => el.getAttribute('data-id') === did);
  const clickRow = async (el) => {
    el.scrollIntoView({block: 'center'});
    await sleep(120);
    for (const t of ['mousedown', 'mouseup']) el.dispatchEvent(new MouseEvent(t, {bubbles: true, cancelable: true}));
    el.click();
    for (let i = 0; i < 10; i++) {
      await sleep(150);
      if (selectedId() === did) return {ok: true, selected_id: did};
    }
    return {ok: false, reason: 'clicked_but_not_selected', selected_id: selectedId(), rows: listing()};
  };
  let el = find();
  if (el) return await clickRow(el);
  countNamed();
  let sc = document.querySelector('.user-list.b-scroll-stable, .user-list');
  if (!sc) {
    const first = rows()[0];
    if (first && first.parentElement) {
      for (let n = first.parentElement; n && n !== document.body; n = n.parentElement) {
        const oy = getComputedStyle(n).overflowY;
        if (oy === 'auto' || oy === 'scroll') { sc = n; break; }
      }
      if (!sc) sc = first.parentElement;
    }
  }
  if (!sc) return {ok: false, reason: 'no_scroll_container', rows: listing(), named: named.size};
  const orig = sc.scrollTop;
  sc.scrollTop = 0;
  await sleep(180);
  for (let i = 0; i < 24; i++) {
    el = find();
    if (el) return await clickRow(el);
    countNamed();
    sc.scrollTop = sc.scrollTop + Math.max(240, sc.clientHeight * 0.85);
    await sleep(180);
  }
  sc.scrollTop = orig;
  return {ok: false, reason: 'not_found_after_scroll', selected_id: selectedId(), scroll_top: sc.scrollTop,
          scroll_height: sc.scrollHeight, rows: listing(), named: named.size};
})JS";

// Serves only the log written when a row is not found, hence the limit of 20 rows.
constexpr const char* kRowListingJs =
    R"JS(() => Array.from(document.querySelectorAll('.geek-item')).slice(0, 20).map(el => ({
  id: el.getAttribute('data-id') || '',
  name: ((el.querySelector('.geek-name') || {}).textContent || '').trim(),
  visible: el.offsetParent !== null})))JS";

// Jumps to the bottom of the list and back so that the page loads further rows. The two pauses
// last at most 560 + 320 = 880 ms, inside the 3 seconds the caller allows. If no ancestor of the
// first row scrolls, the document itself is used.
constexpr const char* kNudgeLazyLoadJs = R"JS(async () => {
  const sleep = (ms) => new Promise(r => setTimeout(r, ms));
  const first = document.querySelector('.geek-item');
  let sc = null;
  for (let n = first ? first.parentElement : null; n; n = n.parentElement) {
    const oy = getComputedStyle(n).overflowY;
    if (oy === 'auto' || oy === 'scroll') { sc = n; break; }
  }
  if (!sc) sc = document.scrollingElement || document.body;
  const orig = sc.scrollTop;
  sc.scrollTop = sc.scrollHeight;
  await sleep(360 + Math.random() * 200);
  sc.scrollTop = orig;
  await sleep(180 + Math.random() * 140);
  return true;
})JS";

// A search result is the candidate only when its name equals the wanted
// one (folded); with `unique`, two such results are refused unclicked.
constexpr const char* kSearchClickJs = "({name, unique}) => {" KORVANA_CHAT_NAME_MATCH R"JS(
  const want = fold(name);
  const hits = Array.from(document.querySelectorAll('.geek-search-list ul li')).filter(li => {
    const c = li.querySelector('.content-text');
    return !!c && fold(c.textContent) === want;
  });
  if (!hits.length) return {ok: false, reason: 'no_exact_match', count: 0};
  if (unique && hits.length > 1) return {ok: false, reason: 'ambiguous', count: hits.length};
  hits[0].click();
  return {ok: true, count: hits.length};
})JS";

// Accepts only the 'selected' class, the same one search_candidate_by_name waits for just before
// it runs this.
constexpr const char* kSelectedIdJs = R"JS(() => {
  const s = document.querySelector('.geek-item.selected');
  return s ? (s.getAttribute('data-id') || '') : '';
})JS";

// The selected row's name, folded ("" when none).
constexpr const char* kSelectedNameJs = "() => {" KORVANA_CHAT_NAME_MATCH R"JS(
  const s = document.querySelector('.geek-item.selected, .geek-item.active, .geek-item.geek-item-active');
  const n = s ? s.querySelector('.geek-name') : null;
  return n ? fold(n.textContent) : '';
})JS";

// Used as a wait condition, so it has to return a plain boolean and must be free of side effects,
// as it can run many times.
constexpr const char* kBaseInfoHasNameJs = "(name) => {" KORVANA_CHAT_NAME_MATCH R"JS(
  const b = document.querySelector('.base-info-content');
  return !!b && holdsName(b.textContent, name);
})JS";

// A name the site's search finds more than once for a candidate that only
// a name identifies: a person has to choose.
class AmbiguousName : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The full scan's evaluation limit, and the page script's own budget below
// it, so that a long list answers with what was read instead of timing out.
constexpr double kFullScanLimitS = 18;
// The budget is tested once per scroll round, so a scan can overrun it by the rest of a round and
// the final collect. The 3 seconds up to the limit above leave room for that.
constexpr int kFullScanBudgetMs = 15000;

core::Deadline list_after(double s) { return core::Deadline::after_seconds(s); }

// An attribute value inside a CSS selector's double quotes.
std::string list_css_value(const std::string& v) {
  std::string out;
  // A quote or backslash gets a backslash in front: a"b becomes a\"b. Without it, an id holding a
  // quote would end the attribute value early and break the selector.
  for (char c : v) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string list_row_selector(const std::string& id) {
  return ".geek-item[data-id=\"" + list_css_value(id) + "\"]";
}

UnreadItem list_item(const Json& r) {
  UnreadItem u;
  // The id is accepted under either spelling, with "data_id" first. The row's unread fields are
  // not carried over, as parseRow fills them with constants.
  u.data_id = json_str(r, "data_id", json_str(r, "dataId"));
  u.name = json_str(r, "name");
  u.job = json_str(r, "job");
  u.time = json_str(r, "time");
  u.preview = json_str(r, "preview");
  u.avatar_url = json_str(r, "avatar_url");
  return u;
}

#undef KORVANA_CHAT_PARSE_ROW
#undef KORVANA_CHAT_LIST_SHAPE

}  // namespace

// Returns the rows of a full scan or of the current view, without repeated ids. A full scan that
// gives no usable answer is replaced by the view, so a short result does not prove a short list.
// Exceptions from the evaluation are not caught here.
std::vector<UnreadItem> ChatPage::fetch_candidates(bool full_scan, std::optional<int> max_items,
                                                   std::optional<int> max_scrolls) {
  int mi = max_items.value_or(list_max_items());
  int ms = max_scrolls.value_or(list_max_scrolls());
  Json rows = Json::array();
  bool visible_only = !full_scan;
  if (full_scan) {
    // The option replaces the page script's budget only; the evaluation limit stays at 18 seconds,
    // so a larger setting has to remain below it.
    const int budget = options_.full_scan_budget_ms > 0 ? options_.full_scan_budget_ms : kFullScanBudgetMs;
    Json ans = cdp_eval(kFetchListFullJs,
                        {{"maxItems", mi}, {"maxScrolls", ms}, {"stableRounds", 4}, {"budgetMs", budget}},
                        kFullScanLimitS);
    // Only an answer that is empty or not an object counts as unusable. One with the reason
    // 'no_scroller' is kept, together with the rows it managed to read.
    if (!ans.is_object() || ans.empty()) {
      list_log()->warn("[fetch_candidates] full_scan 返回异常，退回当前视口扫描: {}",
                       dump_http(ans));
      visible_only = true;
    } else {
      if (ans.contains("rows") && ans["rows"].is_array()) rows = ans["rows"];
      Json meta = ans.contains("meta") && ans["meta"].is_object() ? ans["meta"] : Json::object();
      meta["max_items"] = mi;
      {
        // last_fetch_meta_ and stats_ are written under mu_; the inner block releases the lock
        // before the logging below. A scan of the view does not touch them, so the meta data keeps
        // describing the latest full scan.
        std::lock_guard g(mu_);
        last_fetch_meta_ = meta;
        ++stats_.full_scans;
      }
      list_log()->info("[fetch_candidates] full_scan total={} max_items_hit={} reason={}",
                       json_int(meta, "total"), json_bool(meta, "max_items_hit") ? "True" : "False",
                       json_str(ans, "reason", "None"));
      // Reaching the limit or the budget is not an error: the rows read so far are still returned,
      // and only the warnings and the stored meta data show that the list may go on.
      if (json_bool(meta, "max_items_hit"))
        list_log()->warn("[fetch_candidates] full_scan hit max_items={} — perception is partial",
                         mi);
      if (json_bool(meta, "time_budget_hit"))
        list_log()->warn("[fetch_candidates] full_scan hit its time budget ({} ms) after {} rows — perception is "
                         "partial",
                         budget, json_int(meta, "total"));
    }
  }
  if (visible_only) {
    Json ans = cdp_eval(kFetchListJs, nullptr, 5);
    // Any other answer leaves rows as it was, which at this point is an empty array.
    if (ans.is_array()) rows = ans;
  }
  std::vector<UnreadItem> out;
  std::set<std::string> seen;
  for (const auto& r : rows) {
    UnreadItem u = list_item(r);
    // The first row with an id wins. Rows without an id cannot be compared, so they are all kept.
    if (!u.data_id.empty() && !seen.insert(u.data_id).second) continue;
    out.push_back(std::move(u));
  }
  return out;
}

// True means that a tab was clicked. 'already_active' gives false, just as an absent tab or an
// exception does, and only the log tells them apart. switch_chat_top_label differs: there an
// already selected tab counts as true.
bool ChatPage::switch_chat_filter(const std::string& label) {
  try {
    Json r = cdp_eval(kSwitchChatFilterJs, label, 4);
    std::string word = r.is_string() ? r.get<std::string>() : "";
    if (word == "clicked_v1" || word == "clicked_v2") {
      pacer().human_sleep(0.4, 0.7, options_.cancel);
      return true;
    }
    list_log()->info("[switch_chat_filter] label={} result={}", label, word);
  } catch (const std::exception& e) {
    list_log()->warn("[switch_chat_filter] label={} failed: {}", label, e.what());
  }
  return false;
}

bool ChatPage::switch_chat_top_label(const std::string& label) {
  try {
    Json r = guarded_evaluate(page_, kSwitchTopLabelJs, Json::array({label}), 5,
                              "switch_chat_top_label", "evaluate", options_.cancel)
                 .value;
    // Nothing was clicked, so there is no page change to wait for and the pause is skipped.
    if (r == "already_selected") return true;
    if (r == "clicked") {
      pacer().human_sleep(0.8, 1.2, options_.cancel);
      return true;
    }
    list_log()->info("[switch_chat_top_label] no tab {}", label);
  } catch (const std::exception& e) {
    list_log()->warn("[switch_chat_top_label] {} failed: {}", label, e.what());
  }
  return false;
}

// Switches to "全部" and then back to "未读", which makes the site build the unread list again. The
// order matters, because the second click decides which tab stays open.
bool ChatPage::force_refresh_unread() {
  try {
    page_.evaluate(kClickFilterSpanJs, Json::array({"全部"}), core::Deadline::never(),
                   options_.cancel);
    pacer().human_sleep(0.5, 0.8, options_.cancel);
    // The script's answer is not looked at, so true means that both evaluations ran, not that both
    // tabs were found. There is no time limit here, only the cancel signal.
    page_.evaluate(kClickFilterSpanJs, Json::array({"未读"}), core::Deadline::never(),
                   options_.cancel);
    pacer().human_sleep(0.5, 0.8, options_.cancel);
    return true;
  } catch (const std::exception& e) {
    list_log()->warn("[force_refresh_unread] failed: {}", e.what());
    return false;
  }
}

// Clears the dot by clicking the row, which needs the row to be rendered already; if it is not,
// the answer is false. The lookup stands outside the try blocks, so its exceptions reach the
// caller, while a failed click is logged and gives false.
bool ChatPage::dismiss_unread(const std::string& data_id) {
  auto row = page_.main_frame().evaluate_handle(kFindRowJs, Json::array({data_id}), list_after(8),
                                                options_.cancel);
  if (!row) return false;
  try {
    row->scroll_into_view(list_after(2), options_.cancel);
  } catch (const std::exception&) {
    // A row already in view may refuse the scroll; the click decides.
  }
  try {
    cdp::ClickOptions o;
    o.position = cdp::Point{20, 20};
    o.press = milliseconds(pacer().rnd_int(40, 90));
    row->click(o, list_after(5), options_.cancel);
    return true;
  } catch (const std::exception& e) {
    list_log()->warn("[dismiss_unread] {} click failed: {}", data_id, e.what());
    return false;
  }
}

// An error or a timeout gives the same empty result as an absent element. That suits
// open_candidate, which goes on to its next attempt in either case.
std::optional<cdp::ElementHandle> ChatPage::query(const std::string& selector,
                                                  double timeout_s) const {
  try {
    return page_.query_selector(selector, list_after(timeout_s), options_.cancel);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Returns normally only when the chat has been opened, and throws otherwise. Name and id play
// different roles: the id finds the row, while the name is needed for the search, for telling
// cross-source candidates apart and for the final look at the detail area.
void ChatPage::open_candidate(const std::string& data_id, const std::optional<std::string>& name) {
  // Cleared before anything is tried, so that after an exception no earlier chat is still recorded
  // as the open one.
  set_opened(std::nullopt);
  const std::string tag =
      "[open_cand " + core::utf8_prefix(data_id, 12) + " " + name.value_or("?") + "]";
  const auto started = core::SteadyClock::now();
  auto stage = [&](const std::string& what) {
    double s = std::chrono::duration<double>(core::SteadyClock::now() - started).count();
    list_log()->info("{} +{:.2f}s {}", tag, s, what);
  };
  // The destructor runs on each way out, including the throws below. It sets a fixed 30 seconds
  // and not the value that was in force before the call.
  struct RestoreTimeout {
    cdp::Page& p;
    ~RestoreTimeout() { p.set_default_timeout(std::chrono::milliseconds(30000)); }
  } restore{page_};
  page_.set_default_timeout(milliseconds(8000));

  stage("direct");
  Json ans;
  try {
    // The script's sleeps stay below this limit even when the row turns up in the last round: 180
    // + 23 × 180 + 120 + 10 × 150 = 5940 ms.
    ans = cdp_eval(kClickCandidateJs, {{"did", data_id}, {"name", name.value_or("")}}, 8);
  } catch (const std::exception& e) {
    throw std::runtime_error("CDP 打开候选人失败：" + error_type(e) + ": " + e.what());
  }
  if (ans.is_object() && json_bool(ans, "ok")) {
    pacer().human_sleep(0.35, 0.6, options_.cancel);
    stage("direct ok");
    set_opened(OpenedChat{data_id, name.value_or(""), json_str(ans, "selected_id", data_id)});
    return;
  }
  std::string reason = json_str(ans, "reason");
  // Only the two "row not found" reasons lead on to the other attempts. Any other one, such as
  // 'clicked_but_not_selected', means the row was there and did not react, so trying to find it
  // again would not help.
  if (ans.is_object() && reason != "no_scroll_container" && reason != "not_found_after_scroll") {
    throw std::runtime_error("CDP 点击候选人未生效：" + dump_http(ans));
  }
  // For a cross-source id only the name can identify the row. With two or more rows of that name
  // the method stops before any click; with none or one, the search below still has to confirm the
  // person.
  if (is_cross_source_id(data_id) && name && ans.is_object() && ans.value("named", 0) > 1) {
    const int n = ans.value("named", 0);
    list_log()->warn("{} {} rows named {} in the chat list", tag, n, *name);
    throw AmbiguousName("聊天列表里有 " + std::to_string(n) + " 位名为「" + *name +
                        "」的候选人，无法确定是哪一位（" + data_id + "），请人工选择；未打开、未发送");
  }
  stage("query " + reason);
  const std::string sel = list_row_selector(data_id);
  auto row = query(sel, 2.5);
  bool via_search = false;
  std::optional<std::string> found_id;
  if (!row) {
    try {
      Json listing = page_.evaluate(kRowListingJs, Json::array(), list_after(2), options_.cancel);
      // Marks the wanted row for the log only. The outcome of the listing has no effect on what
      // follows.
      for (auto& r : listing) r["wanted"] = json_str(r, "id") == data_id;
      list_log()->info("{} rows: {}", tag, dump_http(listing));
    } catch (const std::exception& e) {
      list_log()->info("{} row listing failed: {}", tag, e.what());
    }
    try {
      page_.evaluate(kNudgeLazyLoadJs, Json::array(), list_after(3), options_.cancel);
    } catch (const std::exception&) {
      // The nudge only helps lazy loading along; the second query decides.
    }
    // The same query again, now that the nudge may have made the list render more rows.
    row = query(sel, 2.5);
    if (!row && name && !name->empty()) {
      stage("search");
      try {
        found_id = search_candidate_by_name(*name, data_id);
      } catch (const AmbiguousName&) {
        // AmbiguousName is itself a std::exception, so its handler has to stand before the general
        // one. Otherwise the refusal would be logged as a failed search and reported as a row not
        // found.
        throw;
      } catch (const std::exception& e) {
        list_log()->warn("[open_candidate] 搜索兜底异常: {}", e.what());
      }
      if (found_id) {
        row = query(".geek-item.selected", 2.5);
        // The search may have selected a row with another id, which happens for cross-source
        // candidates. If it selected the wanted id, the flag stays false and the usual click
        // follows.
        via_search = *found_id != data_id;
      }
    }
    if (!row) {
      throw std::runtime_error("未找到元素：" + sel +
                               "（候选人不在当前列表窗口，本轮跳过，下轮重新抓全列表）");
    }
  }
  try {
    // Sent before the click, so that whatever Escape closes is gone by then.
    page_.press("Escape", {}, list_after(1), options_.cancel);
  } catch (const std::exception&) {
    // Nothing open to close.
  }
  // The click goes by selector, so the handle in row only served to prove that the element exists.
  // After a search that ended on another id, that selector would find nothing, and the chat is
  // already open, so the click is left out.
  if (!via_search) {
    stage("click");
    pacer().human_click_selector(page_, sel, {0.05, 0.4}, {0.25, 0.75}, 5000, options_.cancel);
    pacer().human_sleep(0.15, 0.3, options_.cancel);
  } else {
    list_log()->info("[open_candidate] 走搜索兜底路径，BOSS 已切换到目标候选人，跳过 click");
    pacer().human_sleep(0.3, 0.6, options_.cancel);
  }
  if (name && !name->empty()) {
    try {
      // Waits up to 0.8 seconds for the detail area to show the name. A timeout is only logged and
      // does not undo the opening, so the caller cannot conclude from a normal return that the
      // details have loaded.
      page_.main_frame().wait_for_function(kBaseInfoHasNameJs, Json::array({*name}),
                                           list_after(0.8), options_.cancel);
    } catch (const std::exception&) {
      list_log()->info("{} detail does not show the name yet", tag);
    }
  }
  pacer().human_sleep(0.2, 0.4, options_.cancel);
  // Records both ids: the requested one and that of the row actually selected. They differ when a
  // cross-source candidate was found by name.
  set_opened(OpenedChat{data_id, name.value_or(""), found_id.value_or(data_id)});
  stage("done");
}

// Types the name into the site's search, clicks an exactly equal result and returns the id of the
// row this selects. Nothing is returned when the input fails, no result equals the name, or the
// selected row is somebody else. It throws AmbiguousName for namesakes it cannot tell apart, and
// errors other than the expected timeouts also pass through to open_candidate.
std::optional<std::string> ChatPage::search_candidate_by_name(const std::string& name,
                                                              const std::string& data_id) {
  list_log()->info("[search] 兜底搜索 name={} for data_id={}", name, data_id);
  try {
    page_.click(".chat-search-btn", {}, list_after(2), options_.cancel);
    pacer().sleep_ms(milliseconds(600), options_.cancel);
  } catch (const std::exception& e) {
    // A failed click on the search button does not end the search, because the next block tries
    // the input field itself and gives up only if that fails.
    list_log()->info("[search] search button: {}", e.what());
  }
  try {
    auto input =
        page_.locator(".chat-top-filter .search-input, input.search-input[placeholder*=\"搜索\"]")
            .first();
    // Emptied first so that text from an earlier search does not mix with the new name.
    input.fill("", list_after(8), options_.cancel);
    pacer().sleep_ms(milliseconds(200), options_.cancel);
    // The site's search matches what it shows: the folded name ("Ｌｉｎａ"
    // is shown and found as "Lina").
    input.fill(fold_name(name), list_after(8), options_.cancel);
    pacer().sleep_ms(milliseconds(300), options_.cancel);
    page_.press("End", {}, list_after(2), options_.cancel);
  } catch (const std::exception& e) {
    list_log()->warn("[search] search input failed: {}", e.what());
    return std::nullopt;
  }
  try {
    page_.wait_for_selector(".geek-search-list ul li", cdp::WaitState::kAttached, list_after(3),
                            options_.cancel);
  } catch (const core::DeadlineExceeded&) {
    list_log()->warn("[search] no results for {}", name);
    return std::nullopt;
  }
  const bool cross = is_cross_source_id(data_id);
  // For a site id, namesakes are allowed: the first equal result is clicked and the id comparison
  // below catches a wrong one. A cross-source id has no such later check, so two equal results are
  // refused before the click.
  Json clicked = guarded_evaluate(page_, kSearchClickJs, Json::array({{{"name", name}, {"unique", cross}}}),
                                  8, "search_click", "evaluate", options_.cancel)
                     .value;
  if (json_str(clicked, "reason") == "ambiguous") {
    list_log()->warn("[search] {} results named {} for {}", clicked.value("count", 0), name, data_id);
    throw AmbiguousName("按姓名「" + name + "」搜到 " + std::to_string(clicked.value("count", 0)) +
                        " 位同名候选人，无法确定是哪一位（" + data_id + "），请人工选择；未打开、未发送");
  }
  if (!json_bool(clicked, "ok")) {
    list_log()->warn("[search] no result named exactly {}", name);
    return std::nullopt;
  }
  try {
    page_.wait_for_selector(".geek-item.selected", cdp::WaitState::kAttached, list_after(2.5),
                            options_.cancel);
  } catch (const core::DeadlineExceeded&) {
    list_log()->warn("[search] no row selected after the search click");
    return std::nullopt;
  }
  Json sel_id = guarded_evaluate(page_, kSelectedIdJs, Json::array(), 8, "search_selected_id",
                                 "evaluate", options_.cancel)
                    .value;
  std::string got = sel_id.is_string() ? sel_id.get<std::string>() : "";
  if (got.empty()) return std::nullopt;
  // An equal id settles the matter, and the name is not compared again.
  if (got == data_id) return got;
  if (cross) {
    // Accepted by name only: the row must bear exactly that name.
    Json row_name = guarded_evaluate(page_, kSelectedNameJs, Json::array(), 8, "search_selected_id",
                                     "evaluate", options_.cancel)
                        .value;
    // Both sides are folded, one by the page script and one by fold_name, so the two foldings must
    // give the same text for the same name. A full-width "Ｌｉｎａ" and a plain "Lina" then count as
    // equal.
    if (row_name.is_string() && row_name.get<std::string>() == fold_name(name)) return got;
    list_log()->warn("[search] 选中行的姓名与目标不符 want={} got={}", name, dump_http(row_name));
    return std::nullopt;
  }
  // A site id must match exactly, so a namesake's row is rejected although its chat is now on
  // screen. open_candidate then throws, and no chat is recorded as open.
  list_log()->warn("[search] 搜到的候选人与目标不符 want={} got={}", data_id, got);
  return std::nullopt;
}

}  // namespace korvana::browser::chat
