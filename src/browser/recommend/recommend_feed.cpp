/*
 * Drives a recruiting site's recommendation feed through a Chrome page: opens it for a job, waits
 * for candidate cards, scrolls, reads them, and greets one candidate with a check of the result.
 * Page scripts run in the feed iframe when there is one, otherwise in the page itself, and most
 * reads turn a failure into a fallback value instead of an exception. Alongside the page, a
 * response listener collects candidate fields from the site's list responses into a mutex-guarded
 * sink, which merge_geek_fields later joins to scanned cards by id. The owner-level functions at
 * the end tie it together: find the account, borrow its page, attach the listener before
 * navigating, then work. Risk or logged-out pages end job navigation with a site error.
 */
#include "src/browser/recommend/recommend_feed.hpp"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "src/browser/cookies/cookie_owner.hpp"
#include "src/browser/guards/site_errors.hpp"
#include "src/browser/pool/chrome_pool.hpp"
#include "src/browser/rpa/guarded_evaluate.hpp"
#include "src/browser/rpa/site_origin.hpp"
#include "src/browser/session/browser_session.hpp"
#include "src/core/env.hpp"
#include "src/core/log.hpp"
#include "src/domains/hr/repository/site_accounts.hpp"

namespace korvana::browser::recommend {

const char* const RECOMMEND_URL = "/web/chat/recommend";

namespace {

auto recommend_log() { return core::logger("src.browser.recommend.recommend_feed"); }

// A frame counts as the feed when its address contains this text. recommend_frame_path must keep
// producing addresses that contain it, or feed_frame stops finding the iframe and scripts run in
// the outer page.
constexpr const char* kRecommendFrameMark = "frame/recommend";
constexpr const char* kGeekListHint = "geek/list";
// Each alias that holds a value becomes a key in the sink, so a card can be matched whichever of
// these ids its markup carries.
const std::vector<std::string> kGeekIdAliases = {"encryptGeekId", "securityId", "geekId", "geekid",
                                                 "friendId"};
// Order matters here: ingest_geek_list_response takes the first value that is not purely digits.
const std::vector<std::string> kGeekJobIdAliases = {"encryptJobId", "jobId", "expectId", "jid"};
// Each entry pairs the field name stored in the sink with the response keys tried for it, in
// order; the first non-empty one wins.
const std::vector<std::pair<std::string, std::vector<std::string>>> kGeekFieldAliases = {
    {"age", {"age", "geekAge"}},
    {"degree", {"degree", "eduLevel", "educationLevel", "highestDegree"}},
    {"city", {"city", "cityName", "geekCity", "locationName"}},
    {"fresh_graduate", {"freshGraduate", "isFreshGraduate", "fresh"}},
    {"work_years", {"workYears", "totalWorkYears", "experienceYears"}},
    {"desc", {"geekDesc", "expectDesc", "responsibility", "jobDesc"}},
};

// Counts the cards in the document the script runs in.
constexpr const char* kCountCardsJs =
    R"JS(() => document.querySelectorAll('li.geek-info-card, li.card-item').length)JS";

// Returns one object per card, with blank strings for parts that are absent. Salary falls back to
// the first base-info span that looks like pay when the salary element has no text. A card is
// greeted only when both buttons are gone: one with just the get-contact button yields greeted
// false and getcontact true.
constexpr const char* kScanCardsJs = R"JS(() => {
  const norm = (s) => (s || '').replace(/\s+/g, ' ').trim();
  const first = (card, sels) => {
    for (const sel of sels) {
      for (const el of card.querySelectorAll(sel)) {
        const t = norm(el.innerText || el.textContent);
        if (t) return t;
      }
    }
    return '';
  };
  const out = [];
  for (const card of document.querySelectorAll('li.geek-info-card, li.card-item')) {
    const idEl = card.querySelector('[data-geekid], [data-geek]');
    const ds = idEl ? idEl.dataset : {};
    const spans = Array.from(card.querySelectorAll('.base-info > span'))
      .map(s => norm(s.innerText || s.textContent)).filter(Boolean);
    let salary = first(card, ['.salary-wrap']);
    if (!salary) salary = spans.find(s => /[Kk万元]|面议/.test(s)) || '';
    const hasGreet = !!card.querySelector('button.btn-greet');
    const hasContact = !!card.querySelector('button.btn-getcontact');
    out.push({
      boss_id: ds.geekid || ds.geek || ds.suid || ds.eid || '',
      job_encrypt_id: ds.jid || '',
      name: first(card, ['.name-label', '.name']),
      active: first(card, ['.label-text', '.active-text']),
      base_info: spans.join(' · '),
      salary,
      advantage: first(card, ['.geek-desc-content', '.geek-desc .content']),
      tags: Array.from(card.querySelectorAll('.geek-tags .tag-item, .tags .tag-item'))
        .map(t => norm(t.innerText || t.textContent)).filter(Boolean),
      expect: first(card, ['.geek-expect .content', '.expect-wrap .content']),
      work_exps: first(card, ['.work-exps .content', '.work-exps']),
      edu_exps: first(card, ['.edu-exps .content', '.edu-exps']),
      greeted: !hasGreet && !hasContact,
      getcontact: hasContact,
    });
  }
  return out;
})JS";

// One bounded scroll run; the pauses are random within [pmin, pmax] ms.
constexpr const char* kScrollJs = R"JS(async (targetNew, maxScrolls, stableRounds, pmin, pmax) => {
  const cards = () => document.querySelectorAll('li.geek-info-card, li.card-item');
  const fresh = () => document.querySelectorAll(
    'li.geek-info-card button.btn-greet, li.card-item button.btn-greet').length;
  const pause = () => new Promise(r => setTimeout(r, pmin + Math.random() * (pmax - pmin)));
  let prev = -1, stable = 0;
  for (let i = 0; i < maxScrolls; i++) {
    if (fresh() >= targetNew) return {scrolls: i, total: cards().length, new_cards: fresh(), exhausted: false};
    const se = document.scrollingElement || document.documentElement;
    se.scrollTop = se.scrollHeight;
    await pause();
    const n = cards().length;
    if (n === prev) {
      stable += 1;
      if (stable >= stableRounds) return {scrolls: i + 1, total: n, new_cards: fresh(), exhausted: true};
    } else { stable = 0; prev = n; }
  }
  return {scrolls: maxScrolls, total: cards().length, new_cards: fresh(), exhausted: false};
})JS";

// Reads one card's buttons by exact id. The continue flag needs an element whose whole trimmed
// text equals the label, so a longer sentence containing it does not count. A missing card returns
// only found=false, which is why callers read the other flags with defaults.
constexpr const char* kCardStateJs = R"JS((id) => {
  for (const card of document.querySelectorAll('li.geek-info-card, li.card-item')) {
    const idEl = card.querySelector('[data-geekid], [data-geek]');
    if (!idEl) continue;
    const v = idEl.getAttribute('data-geekid') || idEl.getAttribute('data-geek');
    if (v !== id) continue;
    const nameEl = card.querySelector('.name-label, .name');
    return {
      found: true,
      name: nameEl ? (nameEl.innerText || nameEl.textContent || '').replace(/\s+/g, ' ').trim() : '',
      has_greet: !!card.querySelector('button.btn-greet'),
      has_getcontact: !!card.querySelector('button.btn-getcontact'),
      has_continue: Array.from(card.querySelectorAll('*'))
        .some(e => (e.innerText || e.textContent || '').trim() === '继续沟通'),
    };
  }
  return {found: false};
})JS";

// Scrolls to the bottom at most 8 times and stops as soon as the id is present. greet_candidate
// runs this under a 10 s limit, so pauses averaging 1250 ms would already use it up (8 × 1250 ms)
// and the answer would become its false fallback.
constexpr const char* kScrollToCardJs = R"JS(async (id, pmin, pmax) => {
  const present = () => Array.from(document.querySelectorAll('[data-geekid], [data-geek]'))
    .some(e => e.getAttribute('data-geekid') === id || e.getAttribute('data-geek') === id);
  for (let i = 0; i < 8 && !present(); i++) {
    const se = document.scrollingElement || document.documentElement;
    se.scrollTop = se.scrollHeight;
    await new Promise(r => setTimeout(r, pmin + Math.random() * (pmax - pmin)));
  }
  return present();
})JS";

// The card's greet button, matching the id by attribute value (no selector
// is built from the id).
constexpr const char* kGreetButtonJs = R"JS((id) => {
  for (const li of document.querySelectorAll('li')) {
    const hit = Array.from(li.querySelectorAll('[data-geekid], [data-geek]'))
      .some(e => e.getAttribute('data-geekid') === id || e.getAttribute('data-geek') === id);
    if (hit) return li.querySelector('button.btn-greet');
  }
  return null;
})JS";

// Looks only at elements without children; otherwise an outer container would match first and
// return unrelated text. The result is cut to 40 characters, or null when no phrase is found.
constexpr const char* kConfirmTextJs = R"JS(() => {
  for (const el of document.querySelectorAll('div, span, p')) {
    if (el.children.length) continue;
    const t = (el.innerText || el.textContent || '').trim();
    if (/已向牛人发送|已发送招呼|发送成功/.test(t)) return t.slice(0, 40);
  }
  return null;
})JS";

constexpr const char* kGreetingNoticeCountJs =
    R"JS(() => document.querySelectorAll('.dialog-chat-greeting').length)JS";
// Matches the whole trimmed text within the first notice box and returns the first hit in document
// order, so a wrapper holding nothing but that label is chosen before the element inside it.
constexpr const char* kGreetingNoticeButtonJs = R"JS((text) => {
  const box = document.querySelector('.dialog-chat-greeting');
  if (!box) return null;
  return Array.from(box.querySelectorAll('*')).find(e => (e.innerText || e.textContent || '').trim() === text) || null;
})JS";

// Only the first 800 characters of visible text reach the risk check; a document without a body
// gives an empty string.
constexpr const char* kVisibleTextJs =
    R"JS(() => ((document.body && document.body.innerText) || '').slice(0, 800))JS";

// Repoints the feed iframe at another job and returns true. Without an iframe it only scrolls the
// page to the top and returns false. goto_recommend_job ignores this answer and judges by the
// resulting address.
constexpr const char* kPointFrameJs = R"JS((src) => {
  const f = document.querySelector('iframe[src*="/web/frame/recommend"]');
  if (f) { f.src = src; return true; }
  (document.scrollingElement || document.documentElement).scrollTo(0, 0);
  return false;
})JS";

Pacer& feed_pacer(const FeedOptions& o) { return o.pacer ? *o.pacer : default_pacer(); }

void feed_sleep(const FeedOptions& o, double seconds) {
  // Fractions below a millisecond are cut off: 1.5 s becomes 1500 ms, 0.0004 s becomes 0.
  auto d = std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
  if (o.sleep)
    o.sleep(d, o.cancel);
  else
    core::real_sleep()(d, o.cancel);
}

// Callers look the frame up again for each script instead of keeping it, because
// goto_recommend_job can reload the iframe between calls.
std::optional<cdp::Frame> feed_frame(const cdp::Page& page) {
  return page.frame_by_url(
      [](const std::string& u) { return u.find(kRecommendFrameMark) != std::string::npos; });
}

// Runs a page script in the feed frame (or the page) under `limit_s`; on
// time-out or any error logs and answers `fallback`.
Json feed_eval(const cdp::Page& page, const std::string& js, const Json& args, double limit_s,
               const std::string& label, const Json& fallback,
               const core::CancelToken& cancel = core::CancelToken::none()) {
  try {
    auto frame = feed_frame(page);
    GuardedResult r = frame ? guarded_evaluate(*frame, js, args, limit_s, label, "evaluate", cancel)
                            : guarded_evaluate(page, js, args, limit_s, label, "evaluate", cancel);
    return r.value;
  } catch (const std::exception& e) {
    // The fallback is indistinguishable from a real answer of the same value, so this log line is
    // the only trace that a read failed.
    recommend_log()->warn("[boss_recommend] {} evaluate 超时/失败(>{}s)→降级返回 default: {}", label,
                          limit_s, fallback.dump());
    (void)e;
    return fallback;
  }
}

// Gives ids one textual form so that numbers and strings compare equal as map keys: 123 and "123"
// both become 123, and null becomes an empty string.
std::string json_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return v.dump();
}

// Only null and the empty string count as empty. Values such as 0 and false are kept, so an alias
// holding false still wins over later aliases.
bool non_empty(const Json& v) {
  return !v.is_null() && !(v.is_string() && v.get<std::string>().empty());
}

bool all_digits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

std::string lower_ascii(std::string s) {
  // The cast to unsigned char is required: tolower is undefined for negative values, which bytes
  // of non-ASCII text can be where char is signed.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string missing_account_text(int64_t owner) {
  return "owner=" + std::to_string(owner) + " 无 cloud BossAccount(server_account_id)";
}

}  // namespace

// The id goes into the query unescaped, so it must already be fit for a URL. jobid_from_url does
// no decoding either, which keeps the round trip exact.
std::string recommend_job_path(const std::string& id) {
  return std::string(RECOMMEND_URL) + "?jobid=" + id + "&status=0&source=0";
}

// The path has to satisfy three readers: kRecommendFrameMark, the iframe selector in
// kPointFrameJs, and jobid_from_url, which reads the id back to confirm the switch.
std::string recommend_frame_path(const std::string& id) {
  return "/web/frame/recommend/?jobid=" + id +
         "&status=0&filterParams=&t=&inspectFilterGuide=&source=0";
}

// Takes the job id from the query part only. For "/a?status=0&jobid=x7#top" the query is cut to
// "status=0&jobid=x7", the first pair is passed over and x7 is returned. The key must match
// exactly, including case.
std::optional<std::string> jobid_from_url(const std::string& url) {
  auto q = url.find('?');
  if (q == std::string::npos) return std::nullopt;
  std::string query = url.substr(q + 1);
  if (auto h = query.find('#'); h != std::string::npos) query.resize(h);
  size_t pos = 0;
  // The position may equal the length after a trailing "&"; substr then yields an empty pair and
  // the loop ends. It can never exceed the length, so substr does not throw.
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    std::string pair = query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    if (pair.rfind("jobid=", 0) == 0) {
      std::string v = pair.substr(6);
      // The first jobid decides. An empty value or "null" in any case means no job is selected,
      // and later pairs are not tried.
      if (v.empty() || lower_ascii(v) == "null") return std::nullopt;
      return v;
    }
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return std::nullopt;
}

Json RecommendCard::to_json() const {
  Json j = {{"boss_id", boss_id},     {"job_encrypt_id", job_encrypt_id},
            {"name", name},           {"active", active},
            {"base_info", base_info}, {"salary", salary},
            {"advantage", advantage}, {"tags", tags},
            {"expect", expect},       {"work_exps", work_exps},
            {"edu_exps", edu_exps},   {"greeted", greeted},
            {"getcontact", getcontact}};
  // The geek_ keys appear only after a successful merge, where a null value means the response
  // lacked that field. Cards that never went through merge_geek_fields carry neither these keys
  // nor the degraded mark.
  if (geek_merged) {
    j["geek_age"] = geek_age;
    j["geek_degree"] = geek_degree;
    j["geek_city"] = geek_city;
    j["geek_fresh_graduate"] = geek_fresh_graduate;
    j["geek_work_years"] = geek_work_years;
    if (geek_desc) j["geek_desc"] = *geek_desc;
  }
  if (geek_degraded) j["_geek_degraded"] = true;
  return j;
}

// Rebuilds only the scanned part of a card: the geek_ keys written by to_json are not read back.
// The flags default to false when absent, but value() throws if j is not an object or a flag is
// not a boolean.
RecommendCard RecommendCard::from_json(const Json& j) {
  RecommendCard c;
  c.boss_id = json_str(j, "boss_id");
  c.job_encrypt_id = json_str(j, "job_encrypt_id");
  c.name = json_str(j, "name");
  c.active = json_str(j, "active");
  c.base_info = json_str(j, "base_info");
  c.salary = json_str(j, "salary");
  c.advantage = json_str(j, "advantage");
  if (j.contains("tags") && j["tags"].is_array())
    for (const auto& t : j["tags"])
      if (t.is_string()) c.tags.push_back(t.get<std::string>());
  c.expect = json_str(j, "expect");
  c.work_exps = json_str(j, "work_exps");
  c.edu_exps = json_str(j, "edu_exps");
  c.greeted = j.value("greeted", false);
  c.getcontact = j.value("getcontact", false);
  return c;
}

Json GreetResult::to_json() const {
  Json j = {{"ok", ok}, {"status", status}, {"boss_id", boss_id}, {"name", name}};
  // Three outcomes are kept apart: no key when the greeting stopped before the confirmation read,
  // null when that read found no text, and the text itself otherwise.
  if (sent_confirm) j["sent_confirm"] = *sent_confirm ? Json(**sent_confirm) : Json(nullptr);
  if (msg) j["msg"] = *msg;
  return j;
}

Json ScrollResult::to_json() const {
  return {{"scrolls", scrolls}, {"total", total}, {"new_cards", new_cards}, {"exhausted", exhausted}};
}

std::shared_ptr<GeekListSink> make_geek_list_sink() { return std::make_shared<GeekListSink>(); }

// Adds one candidate-list response to the sink. Other addresses, bodies that are not JSON and
// documents without a zpData.geekList array are dropped without marking the sink degraded; only an
// exception while reading the data does that.
void ingest_geek_list_response(GeekListSink& sink, const std::string& url, const std::string& body) {
  if (url.find(site_domain()) == std::string::npos || url.find("/wapi/") == std::string::npos ||
      url.find(kGeekListHint) == std::string::npos)
    return;
  Json doc = Json::parse(body, nullptr, false);
  if (doc.is_discarded()) return;
  try {
    if (!doc.is_object() || !doc.contains("zpData") || !doc["zpData"].is_object()) return;
    const Json& zp = doc["zpData"];
    if (!zp.contains("geekList") || !zp["geekList"].is_array()) return;
    std::string jobid;
    for (const auto& k : kGeekJobIdAliases) {
      if (!zp.contains(k) || !non_empty(zp[k])) continue;
      std::string v = json_text(zp[k]);
      // Purely numeric ids are passed over in favour of the encrypted form. With encryptJobId "",
      // jobId 123 and expectId "a9f", the first is empty, the second all digits, and a9f is taken.
      // If nothing qualifies, jobid stays empty.
      if (!all_digits(v)) {
        jobid = v;
        break;
      }
    }
    // Entries are gathered locally and copied over at the end, so the lock is held briefly and an
    // exception halfway through leaves by_id untouched.
    std::map<std::string, Json> found;
    for (const auto& item : zp["geekList"]) {
      if (!item.is_object()) continue;
      std::vector<std::string> ids;
      for (const auto& k : kGeekIdAliases)
        if (item.contains(k) && non_empty(item[k])) ids.push_back(json_text(item[k]));
      if (ids.empty()) continue;
      Json fields = Json::object();
      for (const auto& [field, keys] : kGeekFieldAliases) {
        Json v = nullptr;
        for (const auto& k : keys)
          if (item.contains(k) && non_empty(item[k])) {
            v = item[k];
            break;
          }
        fields[field] = v;
      }
      // The same fields are stored under every id of the candidate, so the size of by_id is not a
      // count of candidates.
      for (const auto& id : ids) found[id] = fields;
    }
    std::lock_guard g(sink.mu);
    // The first non-empty job id stays for the life of the sink, while candidate entries are
    // overwritten by later responses. Use a new sink for each job if resp_jobid_encrypt is to
    // describe it.
    if (sink.resp_jobid_encrypt.empty()) sink.resp_jobid_encrypt = jobid;
    for (auto& [id, f] : found) sink.by_id[id] = std::move(f);
  } catch (const std::exception& e) {
    // Unwinding has already released the guard taken inside the try block, so locking again here
    // cannot deadlock.
    std::lock_guard g(sink.mu);
    sink.degraded = true;
    sink.reason = e.what();
  }
}

std::vector<RecommendCard> merge_geek_fields(const std::vector<RecommendCard>& cards,
                                             const GeekListSink& sink) {
  // The listener may be writing from the page's event thread, so the lock is held for the whole
  // pass and every card sees the same state of the sink.
  std::lock_guard g(sink.mu);
  std::vector<RecommendCard> out;
  out.reserve(cards.size());
  // Works on a copy of each card: the input stays unchanged, and the output has the same length
  // and order, with unmatched cards marked rather than removed.
  for (RecommendCard c : cards) {
    // A card without an id is treated as a miss without searching the map.
    auto it = c.boss_id.empty() ? sink.by_id.end() : sink.by_id.find(c.boss_id);
    if (it == sink.by_id.end()) {
      c.geek_degraded = true;
    } else {
      const Json& f = it->second;
      c.geek_merged = true;
      c.geek_age = f.value("age", Json(nullptr));
      c.geek_degree = f.value("degree", Json(nullptr));
      c.geek_city = f.value("city", Json(nullptr));
      c.geek_fresh_graduate = f.value("fresh_graduate", Json(nullptr));
      c.geek_work_years = f.value("work_years", Json(nullptr));
      Json d = f.value("desc", Json(nullptr));
      if (non_empty(d)) c.geek_desc = json_text(d);
    }
    out.push_back(std::move(c));
  }
  return out;
}

// Safe to repeat: once detached, sub_ is empty and a further call does nothing. Errors must be
// absorbed here because an exception leaving a noexcept function ends the process.
void GeekListListener::detach() noexcept {
  try {
    if (sub_) sub_->reset();
    sub_.reset();
  } catch (const std::exception& e) {
    recommend_log()->debug(
        "[active_sourcing] _detach_geek_list_listener 摘除失败(best-effort，忽略): {}", e.what());
  }
}

GeekListListener attach_geek_list_listener(const cdp::Page& page, std::shared_ptr<GeekListSink> sink) {
  GeekListListener l;
  // The callback holds its own shared_ptr, so the sink stays alive for a response still being
  // handled after the caller has dropped its copy.
  l.sub_ = std::make_unique<cdp::Subscription>(page.on_response([sink](const cdp::Response& r) {
    // Runs on the page's event thread; the body read waits for the browser
    // only for candidate-list addresses.
    const std::string& url = r.url();
    // A cheap test on the address before the costly body read; ingest_geek_list_response repeats
    // it and also checks the site's domain.
    if (url.find("/wapi/") == std::string::npos || url.find(kGeekListHint) == std::string::npos)
      return;
    try {
      std::string body = r.body(core::Deadline::after(std::chrono::seconds(10)));
      ingest_geek_list_response(*sink, url, body);
    } catch (const std::exception& e) {
      std::lock_guard g(sink->mu);
      // A failed body read is recorded in the sink instead of thrown, since no caller is waiting
      // on the event thread. Entries from earlier responses remain usable.
      sink->degraded = true;
      sink->reason = e.what();
    }
  }));
  return l;
}

bool goto_recommend(const cdp::Page& page, const std::string& reason) {
  return goto_boss(page, site_url(RECOMMEND_URL), reason);
}

std::optional<std::string> current_scan_jobid(const cdp::Page& page) {
  try {
    // When a feed frame exists, its address alone decides; the page's own address is not consulted
    // even if the frame's has no job id.
    if (auto f = feed_frame(page)) return jobid_from_url(f->url());
    return jobid_from_url(page.url());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Checks in turn the page address, the page text and the feed frame's text, and throws at the
// first hit. A read that fails leaves its string empty and the remaining checks still run. The
// throws stay outside the try blocks, which would otherwise swallow them.
void detect_recommend_risk(const cdp::Page& page) {
  std::string url;
  try {
    url = page.url();
  } catch (const std::exception&) {
  }
  auto raise = [&](SiteErrorKind kind, const char* where) {
    throw_site_error(kind, std::string("[主动外联] 推荐页风控/掉登录探测命中(") + where + ") url='" +
                               url + "'");
  };
  if (auto k = detect_risk_in_body("", url)) raise(*k, "URL");
  std::string body;
  try {
    body = guarded_evaluate(page, kVisibleTextJs, Json::array(), 3, "recommend_risk_body").value.get<std::string>();
  } catch (const std::exception&) {
  }
  if (auto k = detect_risk_in_body(body, url)) raise(*k, "body");
  if (auto f = feed_frame(page)) {
    std::string fbody;
    try {
      fbody = guarded_evaluate(*f, kVisibleTextJs, Json::array(), 3, "recommend_risk_iframe").value.get<std::string>();
    } catch (const std::exception&) {
    }
    // The address is passed as empty because the page's address has already been checked, and the
    // message names the frame body as the source.
    if (auto k = detect_risk_in_body(fbody, "")) raise(*k, "iframe body");
  }
}

// Returns true only once the address shows the requested job; false covers a blank id, a failed
// navigation and a feed that never switched. Site errors from the risk check pass through to the
// caller.
bool goto_recommend_job(const cdp::Page& page, const std::string& boss_job_id_in,
                        const std::string& reason, const FeedOptions& options) {
  std::string id = boss_job_id_in;
  // An id made only of blanks is emptied by this erase, since find_first_not_of returns npos. The
  // next line then computes npos + 1 = 0 and erases nothing.
  id.erase(0, id.find_first_not_of(" \t\r\n"));
  id.erase(id.find_last_not_of(" \t\r\n") + 1);
  if (id.empty()) return false;
  if (!goto_boss(page, site_url(recommend_job_path(id)), reason)) return false;
  detect_recommend_risk(page);
  const std::string src = site_url(recommend_frame_path(id));
  // Each round sets the iframe address again, waits a second and compares. A script error uses up
  // a round but does not end the loop. Where there is no feed frame, the comparison uses the
  // page's address, which was opened with the same id.
  for (int round = 0; round < 3; ++round) {
    try {
      guarded_evaluate(page, kPointFrameJs, Json::array({src}), 10, "recommend_point_frame",
                       "evaluate", options.cancel);
    } catch (const std::exception& e) {
      recommend_log()->warn("[boss_recommend] 切换 feed 岗位失败: {}", e.what());
    }
    feed_sleep(options, 1.0);
    if (current_scan_jobid(page) == id) return true;
  }
  return current_scan_jobid(page) == id;
}

// Returns the number of cards, or 0 when none appeared in time. The limit comes from the argument,
// then from ACTIVE_SOURCING_FEED_WAIT, then 20.
int wait_recommend_feed(const cdp::Page& page, std::optional<double> timeout_s,
                        const FeedOptions& options) {
  double limit = 20;
  if (timeout_s) {
    limit = *timeout_s;
  } else {
    std::string v = env::get_or("ACTIVE_SOURCING_FEED_WAIT");
    if (!v.empty()) {
      try {
        // stod reads a leading number and ignores the rest, so "15s" gives 15; text without a
        // leading number throws and falls back to 20.
        limit = std::stod(v);
      } catch (const std::exception&) {
        limit = 20;
      }
    }
  }
  // Counts only the one-second sleeps, not the time spent in scripts. A limit of 20 means up to 21
  // counts with 20 sleeps between them, and a limit of 0 still counts once.
  double waited = 0;
  for (;;) {
    Json n = feed_eval(page, kCountCardsJs, Json::array(), 10, "recommend_count_cards", 0, options.cancel);
    int count = n.is_number_integer() ? n.get<int>() : 0;
    if (count > 0) {
      if (waited > 0)
        recommend_log()->info("[boss_recommend] feed 渲染完成: {} 卡(等了 {:.0f}s)", count, waited);
      return count;
    }
    if (waited >= limit) {
      recommend_log()->info("[boss_recommend] 等 feed 超时({:.0f}s)仍 0 卡(真空 feed 或接口慢)", limit);
      return 0;
    }
    feed_sleep(options, 1.0);
    waited += 1;
  }
}

std::vector<RecommendCard> scan_recommend_cards(const cdp::Page& page) {
  // A failed script gives an empty array, so the caller gets an empty list both for a failure and
  // for a feed without cards.
  Json raw = feed_eval(page, kScanCardsJs, Json::array(), 10, "recommend_scan_cards", Json::array());
  std::vector<RecommendCard> out;
  if (raw.is_array())
    for (const auto& j : raw) {
      RecommendCard c = RecommendCard::from_json(j);
      // Cards whose name is blank are left out, so the result can be shorter than the count from
      // wait_recommend_feed.
      if (!c.name.empty()) out.push_back(std::move(c));
    }
  recommend_log()->info("[boss_recommend] 扫描推荐卡片: {} 张", out.size());
  return out;
}

// Scrolls until target_new cards show a greet button, the card count stops changing, or
// max_scrolls is reached. The target covers all such cards on the page, not just those loaded by
// this call. With stable_rounds 2 and counts 15, 30, 30, 30, the run ends after scroll 4 as
// exhausted.
ScrollResult scroll_recommend_to_accumulate(const cdp::Page& page, int target_new, int max_scrolls,
                                            int stable_rounds, const FeedOptions& options) {
  // A failed or timed-out run reports exhausted with zero counts. The 10 s limit covers the whole
  // run, pauses included, so raising max_scrolls or the pauses can produce this result even though
  // the page did scroll.
  Json fallback = {{"scrolls", 0}, {"total", 0}, {"new_cards", 0}, {"exhausted", true}};
  Json r = feed_eval(page, kScrollJs,
                     Json::array({target_new, max_scrolls, stable_rounds, options.scroll_pause_min_ms,
                                  options.scroll_pause_max_ms}),
                     10, "recommend_scroll", fallback, options.cancel);
  if (!r.is_object()) r = fallback;
  ScrollResult s{static_cast<int>(json_int(r, "scrolls")), static_cast<int>(json_int(r, "total")),
                 static_cast<int>(json_int(r, "new_cards")), r.value("exhausted", true)};
  recommend_log()->info("[boss_recommend] 滚动累积: scrolls={} total={} new_cards={} exhausted={}",
                        s.scrolls, s.total, s.new_cards, s.exhausted ? "True" : "False");
  return s;
}

namespace {

// Closes the site's greeting notice when it shows ("不再显示", then "知道了");
// every failure is ignored.
void dismiss_recommend_greeting_notice(const cdp::Page& page, const FeedOptions& options) {
  try {
    Json n = feed_eval(page, kGreetingNoticeCountJs, Json::array(), 3, "recommend_notice_count", 0,
                       options.cancel);
    if (!n.is_number_integer() || n.get<int>() == 0) return;
    // Each label has its own try block, so a missing or unclickable first button does not prevent
    // the attempt on the second.
    for (const char* text : {"不再显示", "知道了"}) {
      try {
        auto frame = feed_frame(page);
        GuardedResult h = frame ? guarded_evaluate(*frame, kGreetingNoticeButtonJs, Json::array({text}),
                                                   3, "recommend_notice_button", "evaluate_handle",
                                                   options.cancel)
                                : guarded_evaluate(page, kGreetingNoticeButtonJs, Json::array({text}), 3,
                                                   "recommend_notice_button", "evaluate_handle",
                                                   options.cancel);
        if (!h.handle) continue;
        cdp::ClickOptions co;
        h.handle->click(co, core::Deadline::after(std::chrono::milliseconds(2500)), options.cancel);
      } catch (const std::exception&) {
      }
    }
  } catch (const std::exception&) {
  }
}

Json recommend_card_state(const cdp::Page& page, const std::string& id, const FeedOptions& o) {
  Json s = feed_eval(page, kCardStateJs, Json::array({id}), 8, "recommend_card_state",
                     Json{{"found", false}}, o.cancel);
  // Always returns an object, because value() in greet_candidate would throw on any other JSON
  // type.
  return s.is_object() ? s : Json{{"found", false}};
}

}  // namespace

// Greets one candidate and reports the outcome in status. The card is located first, scrolling if
// needed; its buttons then decide whether to stop early or click, and a second read of the card
// decides whether the greeting counts as sent. A card that is already greeted returns ok without a
// click.
GreetResult greet_candidate(const cdp::Page& page, const std::string& boss_id,
                            const std::optional<std::string>& name, double settle_sec,
                            const FeedOptions& options) {
  GreetResult res;
  res.boss_id = boss_id;
  res.name = name.value_or("");
  Json st = recommend_card_state(page, boss_id, options);
  if (!st.value("found", false)) {
    Json appeared = feed_eval(page, kScrollToCardJs,
                              Json::array({boss_id, options.scroll_pause_min_ms, options.scroll_pause_max_ms}),
                              10, "recommend_scroll_to_card", false, options.cancel);
    if (appeared == true) st = recommend_card_state(page, boss_id, options);
  }
  const bool found = st.value("found", false);
  // The name shown on the card replaces the one passed in, which remains only as a fallback.
  if (found && !json_str(st, "name").empty()) res.name = json_str(st, "name");
  const bool has_greet = st.value("has_greet", false);
  auto fail = [&](const char* status) {
    res.ok = false;
    res.status = status;
    return res;
  };
  if (!found) return fail("not_found");
  // A greet button takes precedence over both other signs: a card showing it is clicked even if
  // the continue label or the get-contact button is present too.
  if (st.value("has_continue", false) && !has_greet) {
    res.ok = true;
    res.status = "already_greeted";
    return res;
  }
  if (st.value("has_getcontact", false) && !has_greet) {
    res.msg = "热搜牛人(联系Ta 耗畅聊卡)，本模块跳过";
    return fail("skipped_getcontact");
  }
  if (!has_greet) return fail("no_button");

  // Done before the click because an open dialog can cover the card and receive the click instead.
  dismiss_recommend_greeting_notice(page, options);
  try {
    auto frame = feed_frame(page);
    GuardedResult h = frame ? guarded_evaluate(*frame, kGreetButtonJs, Json::array({boss_id}), 8,
                                               "recommend_greet_button", "evaluate_handle", options.cancel)
                            : guarded_evaluate(page, kGreetButtonJs, Json::array({boss_id}), 8,
                                               "recommend_greet_button", "evaluate_handle", options.cancel);
    if (!h.handle) throw std::runtime_error("未找到打招呼按钮");
    // The handle was looked up after the notice was dismissed. Any standard exception from the
    // lookup or the click ends as click_failed with its text in msg.
    feed_pacer(options).human_click_handle(page, *h.handle, {0.3, 0.7}, {0.3, 0.7}, 8000, options.cancel);
  } catch (const std::exception& e) {
    recommend_log()->warn("[boss_recommend] greet {} 点击失败: {}", boss_id, e.what());
    res.msg = e.what();
    return fail("click_failed");
  }

  // The card needs time to change its button; reading it at once could still show the greet button
  // and report verify_failed.
  feed_sleep(options, settle_sec);
  Json after = feed_eval(page, kCardStateJs, Json::array({boss_id}), 8, "recommend_card_state",
                         Json::object(), options.cancel);
  // The confirmation text is only recorded for the caller; it has no part in deciding success.
  Json confirm = feed_eval(page, kConfirmTextJs, Json::array(), 8, "recommend_confirm_text", nullptr,
                           options.cancel);
  res.sent_confirm = confirm.is_string() ? std::optional<std::string>(confirm.get<std::string>())
                                         : std::optional<std::string>();
  // Success needs both signs: the greet button gone and the continue label present. The defaults
  // lean towards failure, so a card that has vanished or a failed read counts as not sent.
  const bool sent = after.is_object() && !after.value("has_greet", true) &&
                    after.value("has_continue", false);
  if (sent) {
    res.ok = true;
    res.status = "sent";
  } else {
    recommend_log()->warn("[boss_recommend] greet {} 点了但 verify 未确认(按钮没变继续沟通)", boss_id);
    res.ok = false;
    // Means the click went through but its effect was not confirmed; the greeting may still have
    // gone out, so a caller should not treat this as proof that nothing was sent.
    res.status = "verify_failed";
  }
  // Sending can bring up the notice as well, so it is cleared again to leave the page usable for
  // the next card.
  dismiss_recommend_greeting_notice(page, options);
  return res;
}

OwnerFeedEnv default_owner_feed_env() {
  OwnerFeedEnv e;
  e.server_account_id = [](int64_t owner) -> std::optional<int64_t> {
    auto row = domains::hr::repo::get_active_boss_account(owner);
    if (!row) return std::nullopt;
    long long sid = json_int(*row, "server_account_id");
    // Zero and negative ids are treated like a missing account, so callers have a single case to
    // handle.
    if (sid <= 0) return std::nullopt;
    return sid;
  };
  // The order matters: Chrome is ensured for the account before its session is fetched, the page
  // is leased next, and the account check must pass before work touches the page. The lease is
  // local, so work must not keep the page reference after returning.
  e.with_account_page = [](int64_t owner, int64_t sid, const std::function<void(const cdp::Page&)>& work) {
    ensure_chrome_for_account(sid, "sourcing_owner_" + std::to_string(owner));
    auto session = session_pool().get_for_account(sid);
    auto lease = session->acquire("sourcing_owner_" + std::to_string(owner));
    session->require_account(owner, "boss_recommend");
    work(lease.page());
  };
  return e;
}

namespace {

const OwnerFeedEnv& owner_feed_env(const OwnerFeedOptions& o) {
  // The default is built once, on first use, and shared; initialisation of a local static is
  // thread-safe. An environment supplied in the options takes its place.
  static const OwnerFeedEnv def = default_owner_feed_env();
  return o.env ? *o.env : def;
}

}  // namespace

// Runs body on the owner's page with the job's feed open. Unlike scan_recommend_for_owner, it
// throws when the account is missing or the job cannot be opened, so body never starts on the
// wrong feed.
void with_recommend_page_for_owner(int64_t owner, const std::string& boss_job_id,
                                   const std::function<void(const cdp::Page&)>& body,
                                   const OwnerFeedOptions& options) {
  const OwnerFeedEnv& env = owner_feed_env(options);
  auto sid = env.server_account_id(owner);
  if (!sid) throw std::runtime_error(missing_account_text(owner));
  env.with_account_page(owner, *sid, [&](const cdp::Page& page) {
    GeekListListener listener;
    // Attached before navigation because loading the feed triggers the list responses; a later
    // listener would miss the first ones.
    if (options.geek_sink) listener = attach_geek_list_listener(page, options.geek_sink);
    if (!goto_recommend_job(page, boss_job_id, "active_sourcing.job", options.feed))
      throw std::runtime_error("进入推荐页失败 boss_job_id=" + boss_job_id);
    // The count is not used: body also runs after a wait that found no cards and must cope with an
    // empty feed.
    wait_recommend_feed(page, std::nullopt, options.feed);
    feed_sleep(options.feed, options.settle_sec);
    body(page);
    // The listener is detached here and on every exception by its destructor.
  });
}

// Scans the feed once and returns JSON. A missing account is answered with ok=false, while errors
// from the browser or the risk check are thrown. Cards come back as scanned: fields collected in
// geek_sink are not merged here, so a caller who wants them applies merge_geek_fields.
Json scan_recommend_for_owner(int64_t owner, const std::optional<std::string>& boss_job_id,
                              const OwnerFeedOptions& options) {
  const OwnerFeedEnv& env = owner_feed_env(options);
  auto sid = env.server_account_id(owner);
  if (!sid)
    return {{"ok", false},
            {"owner_user_id", owner},
            {"count", 0},
            {"cards", Json::array()},
            {"msg", missing_account_text(owner) + "，Phase 0 仅支持 cloud 多账号模式"}};
  Json out;
  env.with_account_page(owner, *sid, [&](const cdp::Page& page) {
    GeekListListener listener;
    if (options.geek_sink) listener = attach_geek_list_listener(page, options.geek_sink);
    if (boss_job_id)
      goto_recommend_job(page, *boss_job_id, "active_sourcing.job", options.feed);
    else
      goto_recommend(page);
    feed_sleep(options.feed, options.settle_sec);
    // Reports the job the feed's address actually shows, not the one requested. Since the result
    // of the navigation is not examined here, comparing this value with boss_job_id tells the
    // caller whether the switch took effect.
    auto jobid = current_scan_jobid(page);
    Json cards = Json::array();
    for (const auto& c : scan_recommend_cards(page)) cards.push_back(c.to_json());
    out = {{"ok", true},
           {"owner_user_id", owner},
           {"count", cards.size()},
           {"cards", cards},
           {"jobid", jobid ? Json(*jobid) : Json(nullptr)}};
  });
  return out;
}

}  // namespace korvana::browser::recommend
