/*
 * Fills in the category and the keywords of a job posting by running clicks and scripts in the
 * page. The form fields are reached through `f.form`, while dialogs are looked for in the page's
 * main frame. fill_job_category accepts only exact matches and asks the language model for more
 * words when its own fail; fill_recruitment_preferences clicks the keyword "+" and handles
 * whichever popup appears. The steps answer with short words such as "ok", "fail", "no_match" or
 * "paywall", and choices made for want of a match are handed back for a person to check.
 */
#include "src/browser/publish/category_keywords.hpp"

#include <algorithm>

#include "src/ai/llm_client.hpp"
#include "src/core/log.hpp"
#include "src/core/text.hpp"

namespace korvana::browser::publish {

namespace {

auto category_log() { return core::logger("src.browser.publish.category_keywords"); }

// The key "terms" and its list of strings are what llm_category_terms reads; another shape in the
// prompt would leave it with no words.
const char* kCategoryTermsSystem =
    "你是 BOSS 直聘发岗助手。根据职位标题/描述, 输出 1-4 个用于在 BOSS 搜【职位类目】的搜索词, "
    "尽量贴近 BOSS 标准类目命名(如 电商运营/亚马逊运营/跨境电商运营/客服专员/行政专员/财务/采购)。"
    "只输出 JSON {\"terms\":[\"词1\",\"词2\"]}, 按可能性排序, 不要解释、不要编造无关词。";

// Visibility and payment-wall helpers shared by the main-document probes.
const char* kCategoryVisibleJs = R"JS(
  const vis = el => { const r = el.getBoundingClientRect(); return r.width > 1 && r.height > 1; };
  const wall = kws => Array.from(document.querySelectorAll(
      '.boss-dialog__body, .dialog-wrap.active, [class*="pay"], [class*="vip"], [class*="combo"]'))
    .some(el => vis(el) && kws.some(k => (el.innerText || '').includes(k)));
)JS";

// Wraps a script body in a function that first defines `vis` and `wall`. The body finds its values
// in `args`, in the order of the Json array given to evaluate, which is why such bodies open by
// unpacking `args`.
std::string category_script(const std::string& body) {
  return std::string("(...args) => {") + kCategoryVisibleJs + body + "}";
}

// Clicks the first card whose text equals a search word once white space and the "推荐" mark are
// removed. Words are tried in order, so an earlier word wins over a later one. Near matches are
// not clicked but reported in `refused`: the word 运营 does not pick a card 电商运营.
const char* kCategoryCardsJs = R"JS(
  const [needles] = args;
  const norm = s => String(s || '').replace(/推荐/g, '').replace(/\s+/g, '');
  const cards = Array.from(document.querySelectorAll('.job-recommend-content_item'))
    .map((el, i) => ({el, i, t: norm(el.innerText || el.textContent)})).filter(c => c.t);
  cards.sort((a, b) => a.t.length - b.t.length || a.i - b.i);
  const refused = [];
  for (const n of needles) {
    const nn = norm(n);
    if (!nn) continue;
    const hit = cards.find(c => c.t === nn);
    if (hit) { hit.el.click(); return {picked: hit.t, needle: n, refused}; }
    cards.filter(c => c.t.includes(nn) || nn.includes(c.t)).forEach(c => refused.push(c.t));
  }
  return {picked: null, refused};
)JS";

// The same exact-match rule for the older dialog, with one word against the entries of the active
// dialog. Blank entries are filtered out, so an empty word matches nothing, and the test of `want`
// keeps it from reporting each entry as refused.
const char* kCategoryLeafJs = R"JS(
  const [term] = args;
  const dlg = document.querySelector('.dialog-wrap.active');
  if (!dlg) return {picked: null, refused: []};
  const norm = s => String(s || '').replace(/\s+/g, '');
  const want = norm(term);
  const leaves = Array.from(dlg.querySelectorAll('.p-name')).map((el, i) => ({el, i, t: norm(el.innerText || el.textContent)}))
    .filter(c => c.t);
  leaves.sort((a, b) => a.t.length - b.t.length || a.i - b.i);
  const hit = leaves.find(c => c.t === want);
  if (hit) { hit.el.click(); return {picked: hit.t, refused: []}; }
  return {picked: null, refused: leaves.filter(c => want && (c.t.includes(want) || want.includes(c.t))).map(c => c.t)};
)JS";

// Writes the words as a JSON array, so that words holding blanks or commas stay apart in the log.
std::string category_join(const std::vector<std::string>& v) {
  Json j = v;
  return dump_http(j);
}

// Takes the strings out of a page or model answer. Anything but an array gives an empty list and
// other items are dropped, so an unexpected answer does not throw here.
std::vector<std::string> category_strings(const Json& j) {
  std::vector<std::string> out;
  if (j.is_array()) {
    for (const auto& x : j) {
      if (x.is_string()) out.push_back(x.get<std::string>());
    }
  }
  return out;
}

// Tries an ordinary click first. If that throws, for instance because something lies over the
// input, the element's own click() is called inside the page, which needs no free spot on the
// screen. False means that both ways failed.
bool category_click_open(const FormScope& f, const cdp::Locator& input) {
  try {
    input.click({}, publish_within(3000), f.cancel);
    return true;
  } catch (const std::exception&) {
    try {
      auto h = f.form.query_selector("input[name='jobCategory']", publish_within(2000), f.cancel);
      if (!h) throw std::runtime_error("职位类型 input 不存在");
      h->evaluate("el => el.click()", Json::array(), publish_within(3000), f.cancel);
      return true;
    } catch (const std::exception& e) {
      category_log()->warn("[publish] 职位类型 input 点击失败: {}", core::utf8_prefix(e.what(), 80));
      return false;
    }
  }
}

// Keeps two cases apart: a missing input throws, while an empty string means that the input is
// there but no category is chosen yet.
std::string category_input_value(const FormScope& f) {
  Json v = f.form.evaluate(
      "() => { const el = document.querySelector(\"input[name='jobCategory']\"); return el ? el.value : null; }",
      Json::array(), publish_within(3000), f.cancel);
  if (!v.is_string()) throw std::runtime_error("职位类型 input 不存在");
  return std::string(core::trim(v.get<std::string>()));
}

// Clicks the first visible confirm button whose text is exactly 确定. Whether one was found is not
// passed on, so the callers check the page afterwards. The visibility test is written out because
// this script does not go through category_script.
void category_click_confirm(const FormScope& f) {
  f.page.main_frame().evaluate(R"JS(() => {
    const vis = el => { const r = el.getBoundingClientRect(); return r.width > 1 && r.height > 1; };
    const b = Array.from(document.querySelectorAll('.btn-sure-v2'))
      .find(el => vis(el) && (el.innerText || '').trim() === '确定');
    if (b) b.click();
    return !!b;
  })JS", Json::array(), publish_within(3000), f.cancel);
}

}  // namespace

// Temperature 0 and JSON mode suit an answer that is parsed by code, not read by a person.
PublishChatFn default_publish_chat() {
  return [](const Json& messages, int max_tokens) {
    ai::ChatOptions o;
    o.temperature = 0;
    o.max_tokens = max_tokens;
    o.json_mode = true;
    return ai::chat(messages, o);
  };
}

// A missing chat function, a failed call or an answer of the wrong shape is logged and gives an
// empty list, which callers take as no further words. The category step therefore goes on without
// a model.
std::vector<std::string> llm_category_terms(const PublishChatFn& chat, const std::string& title,
                                            const std::string& description) {
  try {
    if (!chat) throw std::runtime_error("no LLM");
    Json user = {{"title", title}, {"description", core::utf8_prefix(description, 200)}};
    Json messages = Json::array({{{"role", "system"}, {"content", kCategoryTermsSystem}},
                                 {{"role", "user"}, {"content", dump_http(user)}}});
    // Throws on text around the JSON, such as an explanation or a code fence; the catch below
    // turns that into an empty list.
    Json parsed = Json::parse(chat(messages, 120));
    if (!parsed.is_object()) throw std::runtime_error("LLM 输出不是 JSON 对象");
    std::vector<std::string> terms;
    if (parsed.contains("terms") && parsed["terms"].is_array()) {
      for (const auto& t : parsed["terms"]) {
        if (!t.is_string()) continue;
        std::string s(core::trim(t.get<std::string>()));
        if (!s.empty()) terms.push_back(s);
        // Holds the answer to the four words the prompt allows: of six usable strings the first
        // four stay. Blank ones do not count.
        if (terms.size() == 4) break;
      }
    }
    if (!terms.empty()) category_log()->info("[publish] LLM 类目兜底搜索词: {}", category_join(terms));
    return terms;
  } catch (const std::exception& e) {
    category_log()->warn("[publish] LLM 类目兜底失败(回退人工): {}", core::utf8_prefix(e.what(), 120));
    return {};
  }
}

// Gets the suggestion list of the job title out of the way by pressing Escape and then hiding it
// by style. Each of the two rounds has its own try, so a failure in the first does not cost the
// second.
void dismiss_name_suggest(const FormScope& f) {
  for (int i = 0; i < 2; ++i) {
    try {
      f.page.press("Escape", {}, publish_within(2000), f.cancel);
      // A class containing "suggest" is not enough to be hidden: the element must also hold a
      // suggestion entry or be named as a list, wrap, panel, dropdown or box. Otherwise an
      // ordinary field with such a class could disappear too.
      f.form.evaluate(R"JS(() => {
        document.querySelectorAll('[class*="suggest"]').forEach(el => {
          const cls = String(el.className || '');
          if (el.querySelector('.suggest-item') || /suggest-(list|wrap|panel|dropdown|box)/.test(cls)) {
            el.style.setProperty('display', 'none', 'important');
          }
        });
      })JS", Json::array(), publish_within(3000), f.cancel);
    } catch (const std::exception&) {
      // The suggestions only cover the next input; the category step retries.
    }
    f.pause(0.3, 0.6);
  }
}

// Clicks the close mark of the active dialog, or of the first dialog when none is active, and then
// presses Escape, which also serves where no close mark was found.
void close_category_dialog(const FormScope& f) {
  try {
    f.page.main_frame().evaluate(R"JS(() => {
      const d = document.querySelector('.dialog-wrap.active') || document.querySelector('.dialog-wrap');
      const c = d && d.querySelector('.dialog-close, .close, [class*="close"], .icon-close');
      if (c) c.click();
    })JS", Json::array(), publish_within(3000), f.cancel);
    f.pause(0.3, 0.6);
    f.page.press("Escape", {}, publish_within(2000), f.cancel);
    f.pause(0.3, 0.6);
  } catch (const std::exception&) {
    // Best effort: an open dialog only hides the rest of the form from a person.
  }
}

// Answers "ok", "no_match" when the dialog worked but held no exact entry, so that a person has to
// choose, or "fail". Recommendation cards are used when they appear, the older search box
// otherwise. On both ways the words of the hint come first, then those of the title, then the
// model's.
std::string fill_job_category(const FormScope& f, const std::string& title, const std::string& hint,
                              const std::string& description, const PublishChatFn& chat) {
  try {
    auto input = f.form.locator("input[name='jobCategory']").first();
    std::string current = category_input_value(f);
    // A category that is already set is kept, even where it differs from the hint.
    if (!current.empty()) {
      category_log()->info("[publish] ✓ 职位类型已是「{}」，跳过", current);
      return "ok";
    }
    // Has to come before the click, since the title's suggestions can cover the category input.
    dismiss_name_suggest(f);
    if (!category_click_open(f, input)) {
      category_log()->warn("[publish] ✗ 职位类型 input 点不开（疑被联想浮层挡，JS 兜底也失败）");
      return "fail";
    }
    f.pause(1.5, 2.5);
    int cards = 0;
    // An empty set of cards is not final: the dialog is closed and opened again, up to seven
    // times, before the older search box is tried.
    for (int round = 1; round <= 7; ++round) {
      cards = f.page.main_frame()
                  .evaluate("() => document.querySelectorAll('.job-recommend-content_item').length",
                            Json::array(), publish_within(3000), f.cancel)
                  .get<int>();
      category_log()->info("[publish] v2 类目推荐卡片(第{}轮重开) = {} 个", round, cards);
      if (cards > 0) break;
      // The seventh pass reopens the dialog as well, so it stands open for the search box further
      // down. A failed reopening only shows as zero cards in the next count.
      close_category_dialog(f);
      f.pause(5.0, 7.0);
      category_click_open(f, input);
      f.pause(1.5, 2.5);
    }
    auto segments = category_hint_segments(hint);
    auto title_terms = category_search_terms(title);
    if (cards > 0) {
      // The card script goes through the words in order, so an exact card for the hint is clicked
      // before one for the title.
      std::vector<std::string> needles = segments;
      needles.insert(needles.end(), title_terms.begin(), title_terms.end());
      // Tries a whole list of words in one page call and answers the text of the clicked card, or
      // an empty string. The outer Json array is the argument list; the words are a single
      // argument in it.
      auto match = [&](const std::vector<std::string>& words) {
        Json r = f.page.main_frame().evaluate(category_script(kCategoryCardsJs), Json::array({words}),
                                              publish_within(5000), f.cancel);
        auto refused = category_strings(r.value("refused", Json::array()));
        if (!refused.empty()) {
          category_log()->info("[publish] 类目卡片拒绝非精确子串匹配: {} (搜索词 {})", category_join(refused),
                               category_join(words));
        }
        return r.value("picked", Json()).is_string() ? r["picked"].get<std::string>() : std::string();
      };
      std::string picked = match(needles);
      if (!picked.empty()) {
        // The min keeps the range valid when there are fewer than two words.
        std::vector<std::string> first_two(needles.begin(), needles.begin() + std::min<size_t>(2, needles.size()));
        category_log()->info("[publish] ✓ 职位类型(v2 推荐卡片) = {}（按 {} 匹配）", picked, category_join(first_two));
        f.pause(1.0, 1.8);
        return "ok";
      }
      // Asked only once the hint and title words have failed, so a posting with a matching card
      // costs no model call.
      auto llm = llm_category_terms(chat, title, description);
      if (!llm.empty()) {
        picked = match(llm);
        if (!picked.empty()) {
          category_log()->info("[publish] ✓ 职位类型(v2 推荐卡片·LLM 兜底) = {}（LLM 词 {}）", picked, category_join(llm));
          f.pause(1.0, 1.8);
          return "ok";
        }
      }
      category_log()->warn("[publish] ⚠️ v2 推荐卡片无匹配(确定性 {} + LLM {})→ 需人工指定 boss_job_category",
                           category_join(needles), category_join(llm));
      // Where cards were on offer the search box is not tried; the step ends here.
      return "no_match";
    }
    // The older dialog with a search box.
    auto search = f.page.main_frame().locator(".dialog-wrap.active input.ui-select-input").first();
    // When the search box is not there, the click throws and the outer catch turns that into
    // "fail".
    search.click({}, publish_within(5000), f.cancel);
    std::vector<std::string> terms = segments;
    // Title words that the hint already gave are left out, so the same search is not typed twice.
    for (const auto& t : title_terms) {
      if (std::find(terms.begin(), terms.end(), t) == terms.end()) terms.push_back(t);
    }
    // Types one word, gives the dialog time to filter and lets the leaf script click an exact
    // entry. An empty answer means that the next word may be tried.
    auto try_term = [&](const std::string& term) -> std::string {
      search.fill(term, publish_within(5000), f.cancel);
      f.pause(2.0, 3.0);
      Json r = f.page.main_frame().evaluate(category_script(kCategoryLeafJs), Json::array({term}),
                                            publish_within(5000), f.cancel);
      auto refused = category_strings(r.value("refused", Json::array()));
      if (!refused.empty()) {
        category_log()->info("[publish] 类目拒绝非精确子串匹配: {} (搜索词 {})", category_join(refused), term);
      }
      return r.value("picked", Json()).is_string() ? r["picked"].get<std::string>() : std::string();
    };
    // The click alone is not taken as success: the form's input must hold a value afterwards,
    // otherwise the step fails.
    auto settle = [&]() {
      f.pause(1.0, 1.8);
      return category_input_value(f).empty() ? std::string("fail") : std::string("ok");
    };
    for (const auto& term : terms) {
      std::string picked = try_term(term);
      if (!picked.empty()) {
        category_log()->info("[publish] ✓ 职位类型 = {}（搜索词「{}」）", picked, term);
        return settle();
      }
    }
    auto llm = llm_category_terms(chat, title, description);
    for (const auto& term : llm) {
      // A word that found nothing before would find nothing again, so only the model's new words
      // are searched.
      if (std::find(terms.begin(), terms.end(), term) != terms.end()) continue;
      std::string picked = try_term(term);
      if (!picked.empty()) {
        category_log()->info("[publish] ✓ 职位类型 = {}（LLM 兜底搜索词「{}」）", picked, term);
        return settle();
      }
    }
    category_log()->warn("[publish] ⚠️ 职位类型无匹配类目（试过 {} + LLM {}）→ 需人工指定 boss_job_category",
                         category_join(terms), category_join(llm));
    return "no_match";
  } catch (const std::exception& e) {
    category_log()->warn("[publish] ✗ 选职位类型失败: {}", core::utf8_prefix(e.what(), 120));
    return "fail";
  }
}

// Sets needs_payment and category_paywall together, so a caller can tell that the category is what
// costs money and that another one may still be free. The errors gathered so far go along.
PublishResult category_paywall_result(const std::vector<std::string>& errors) {
  PublishResult r;
  r.ok = false;
  r.needs_payment = true;
  r.category_paywall = true;
  r.error = "该职位类型需付费才能发布（BOSS 对此类目无免费额度，其他类目可能仍可免费发）。请换类目/账号，或在浏览器内完成付费。";
  r.boss_job_url = "";
  r.boss_part_time_job_id = "";
  r.errors = errors;
  return r;
}

// Looks for the payment words only in visible dialogs and in elements whose class speaks of pay,
// vip or combo, so the same words elsewhere on the page do not count.
bool detect_paywall(const FormScope& f) {
  try {
    return f.page.main_frame()
        .evaluate(category_script("const [kws] = args; return wall(kws);"), Json::array({kPaywallKeywords}),
                  publish_within(3000), f.cancel)
        .get<bool>();
  } catch (const std::exception&) {
    return false;  // an unreadable page is treated as no wall; the outcome check still sees one
  }
}

// The order of the tests decides. A payment wall comes first because it outranks whatever else is
// open, and the input test comes last because a visible input in some other dialog would satisfy
// it too. Unlike detect_paywall, a page failure goes on to the caller.
std::string detect_keyword_popup(const FormScope& f) {
  Json r = f.page.main_frame().evaluate(category_script(R"JS(
    const [kws] = args;
    if (wall(kws)) return 'paywall';
    const txt = el => el.innerText || '';
    const skill = Array.from(document.querySelectorAll('.boss-dialog__body, .job-skill-select-new-dialog'))
      .some(el => vis(el) && (txt(el).includes('请选择职位关键词') || txt(el).includes('职位关键词')) && el.querySelector('.skill-item'));
    if (skill) return 'skill';
    const q = Array.from(document.querySelectorAll('.boss-dialog__body'))
      .some(el => vis(el) && txt(el).includes('招聘偏好') && el.querySelector('ul.question-option li'));
    if (q) return 'questionnaire';
    const inp = Array.from(document.querySelectorAll(
      '.boss-dialog__body input, .boss-dialog__body textarea, .add-skill-wrap input, .skill-input input, .keyword-input input'))
      .some(vis);
    if (inp) return 'input';
    return 'none';
  )JS"), Json::array({kPaywallKeywords}), publish_within(5000), f.cancel);
  return r.is_string() ? r.get<std::string>() : "none";
}

// Answers -1 when the keyword row is missing or the page cannot be read, and 0 when the row is
// there without a tag. The patterns are wide and nested elements can count twice, so the number
// tells zero from some but is no exact count.
int keyword_filled(const FormScope& f) {
  try {
    return f.form.evaluate(R"JS(() => {
      const row = Array.from(document.querySelectorAll('.publish-edit-form-row')).find(r => {
        const t = r.querySelector('.publish-title');
        return t && (t.innerText || t.textContent || '').includes('关键词');
      });
      if (!row) return -1;
      return Array.from(row.querySelectorAll('.tag-item, .skill-item, [class*="tag"], [class*="skill-name"], .label-text'))
        .filter(el => (el.innerText || el.textContent || '').trim() && !String(el.className || '').includes('add-skill')).length;
    })JS", Json::array(), publish_within(3000), f.cancel).get<int>();
  } catch (const std::exception&) {
    return -1;
  }
}

// For the log only: records the options, their classes and whether the confirm button is disabled.
// It looks at the last matching dialog, as the questionnaire step does, and swallows its own
// failures so that the caller's result stands.
void dump_recruitment_preferences(const FormScope& f) {
  try {
    Json rec = f.page.main_frame().evaluate(R"JS(() => {
      const ds = Array.from(document.querySelectorAll('.boss-dialog__body')).filter(d => (d.innerText || '').includes('招聘偏好'));
      const d = ds[ds.length - 1];
      if (!d) return {error: '无招聘偏好对话框'};
      const groups = Array.from(d.querySelectorAll('ul.question-option'));
      const btn = Array.from(document.querySelectorAll('.btn-sure-v2')).find(b => (b.innerText || '').trim() === '确定');
      return {
        groups: groups.length,
        detail: groups.map((g, i) => ({i, items: Array.from(g.querySelectorAll('li')).map(li => ({
          t: (li.innerText || '').trim().slice(0, 16), cls: String(li.className || '').slice(0, 40)}))})),
        sure_disabled: btn ? (!!btn.disabled || String(btn.className || '').includes('disabled')) : null
      };
    })JS", Json::array(), publish_within(5000), f.cancel);
    category_log()->warn("[publish][DIAG] 招聘偏好问卷骨架: {}", dump_http(rec));
  } catch (const std::exception& e) {
    category_log()->warn("[publish][DIAG] 招聘偏好 dump 失败: {}", core::utf8_prefix(e.what(), 120));
  }
}

// Works in rounds, because an answer can bring up further questions. `seen` is the number of
// groups dealt with and the index where the next round starts. With two groups and a third
// appearing later, round one answers 0 and 1, round two answers 2, and round three finds a total
// of 3, no more than `seen`, and stops. This relies on new groups being added at the end.
std::string answer_recruitment_questionnaire(const FormScope& f, const std::vector<std::string>& keywords,
                                             std::vector<std::string>* defaulted) {
  int seen = 0;
  std::vector<std::string> chosen;
  bool stopped = false;
  for (int round = 0; round < 5; ++round) {
    // An option fits when it equals a keyword, contains one or is contained in one. Without a fit
    // the first option of the group is clicked and named in `defaulted`; groups without options
    // are skipped.
    Json r = f.page.main_frame().evaluate(R"JS((kws, seen) => {
      const ds = Array.from(document.querySelectorAll('.boss-dialog__body')).filter(d => (d.innerText || '').includes('招聘偏好'));
      const d = ds[ds.length - 1];
      if (!d) return {total: 0, chosen: []};
      const groups = Array.from(d.querySelectorAll('ul.question-option'));
      const chosen = [];
      const defaulted = [];
      const txt = li => (li.innerText || li.textContent || '').trim();
      for (let i = seen; i < groups.length; i++) {
        const items = Array.from(groups[i].querySelectorAll('li'));
        if (!items.length) continue;
        let hit = items.find(li => kws.some(k => txt(li) === k || txt(li).includes(k) || (txt(li) && k.includes(txt(li)))));
        if (!hit) { hit = items[0]; defaulted.push(txt(hit)); }
        hit.click();
        chosen.push(txt(hit));
      }
      return {total: groups.length, chosen, defaulted};
    })JS", Json::array({keywords, seen}), publish_within(5000), f.cancel);
    auto now = category_strings(r.value("chosen", Json::array()));
    // The pointer may be null when the caller does not want the notes.
    if (defaulted) {
      for (const auto& t : category_strings(r.value("defaulted", Json::array()))) {
        defaulted->push_back("招聘偏好问题无匹配关键词，已默认选第一项「" + t + "」，请人工核对");
      }
    }
    int total = r.value("total", 0);
    chosen.insert(chosen.end(), now.begin(), now.end());
    // Also true when the dialog is gone, as the script then reports a total of 0; whether anything
    // was answered is tested after the loop.
    if (total <= seen) {
      stopped = true;
      break;
    }
    seen = total;
    // The new groups held no options, so nothing was clicked that could bring up more.
    if (now.empty()) {
      stopped = true;
      break;
    }
    f.pause(0.4, 0.8);
  }
  // One of the five rounds has to find nothing new, so at most four can answer questions. A form
  // that still grows in the fifth ends here, without a click on confirm.
  if (!stopped) {
    category_log()->warn("[publish] ✗ 招聘偏好问卷循环 5 轮仍不断出现新问题组，dump 现场");
    dump_recruitment_preferences(f);
    return "fail";
  }
  if (chosen.empty()) {
    category_log()->warn("[publish] ✗ 招聘偏好问卷无问题组");
    return "fail";
  }
  category_log()->info("[publish] 招聘偏好勾选: {}", category_join(chosen));
  f.pause(0.6, 1.2);
  category_click_confirm(f);
  f.pause(1.5, 2.5);
  // The dialog closing is the sign that the answers were accepted; one that stays open probably
  // still lacks an answer.
  bool still_open = f.page.main_frame()
                        .evaluate(category_script(R"JS(
      return Array.from(document.querySelectorAll('.boss-dialog__body')).some(el => vis(el) && (el.innerText || '').includes('招聘偏好'));
    )JS"), Json::array(), publish_within(3000), f.cancel)
                        .get<bool>();
  if (still_open) {
    category_log()->warn("[publish] ✗ 招聘偏好弹窗点确定后仍未关闭（可能还有必填题没填），dump 现场");
    dump_recruitment_preferences(f);
    return "fail";
  }
  return "ok";
}

// Opens the keyword popup, handles it by its kind and then counts the tags on the form. Answers
// "ok", "fail" or "paywall"; `defaulted`, which may be null, collects the choices made without a
// match. Exceptions outside the inner try blocks go on to the caller.
std::string fill_recruitment_preferences(const FormScope& f, const std::vector<std::string>& raw_keywords,
                                         std::vector<std::string>* defaulted) {
  std::vector<std::string> keywords;
  for (const auto& k : raw_keywords) {
    std::string s(core::trim(k));
    // Blank keywords must go: in JavaScript every text includes the empty string, so one of them
    // would match each option.
    if (!s.empty()) keywords.push_back(s);
  }
  // The wall can be up as soon as the category is chosen and would cover the "+", so it is looked
  // for before any click.
  if (detect_paywall(f)) {
    category_log()->warn("[publish] ⚠️ 关键词步检出付费墙（选完类目即弹，盖住表单）");
    return "paywall";
  }
  close_open_dropdowns(f);
  auto add = f.form.locator(".publish-edit-form-row:has(.publish-title:has-text('关键词')) .add-skill").first();
  std::string kind = "none";
  // A pass that clicks but sees no popup clicks again. One whose click fails looks for the wall
  // first, since that may be what blocks the button.
  for (int attempt = 1; attempt <= 3; ++attempt) {
    bool clicked = false;
    std::string why;
    try {
      add.click({}, publish_within(4000), f.cancel);
      clicked = true;
    } catch (const std::exception& e) {
      why = e.what();
      try {
        // This selector is wider than the first: it takes the first add button in any row. If
        // there is none, `why` keeps the message of the first click.
        auto h = f.form.query_selector(".publish-edit-form-row .add-skill", publish_within(3000), f.cancel);
        if (h) {
          h->evaluate("el => el.click()", Json::array(), publish_within(3000), f.cancel);
          clicked = true;
        }
      } catch (const std::exception& e2) {
        why = e2.what();
      }
    }
    if (!clicked) {
      category_log()->warn("[publish] 关键词「+」点击失败(第{}次): {}", attempt, core::utf8_prefix(why, 80));
      if (detect_paywall(f)) return "paywall";
      close_open_dropdowns(f);
      f.pause(0.8, 1.5);
      continue;
    }
    // The upper bound grows with each attempt, 2.5, 3.5 and 4.5, which gives a slow popup more
    // time.
    f.pause(1.5, 1.5 + attempt);
    kind = detect_keyword_popup(f);
    if (kind != "none") break;
    category_log()->info("[publish] 关键词弹窗未出现，重试({}/3)", attempt);
  }
  if (kind == "paywall") {
    category_log()->warn("[publish] ⚠️ 点关键词「+」撞付费墙（该类目/账号无免费发布额度）");
    return "paywall";
  }
  if (kind == "skill") {
    // Clicks up to eight items that match a keyword in either direction. Below three, it fills up
    // from the top of the list: one match brings two fillers, three or more bring none. Null means
    // that the dialog or its items were not there.
    Json r = f.page.main_frame().evaluate(R"JS((kws) => {
      const d = Array.from(document.querySelectorAll('.boss-dialog__body, .job-skill-select-new-dialog')).find(el =>
        el.getBoundingClientRect().width > 1 && ((el.innerText || '').includes('请选择职位关键词') || (el.innerText || '').includes('职位关键词')));
      if (!d) return null;
      const txt = el => (el.innerText || el.textContent || '').trim();
      const items = Array.from(d.querySelectorAll('.skill-item')).filter(txt);
      if (!items.length) return null;
      const picked = [];
      const used = new Set();
      for (const it of items) {
        if (picked.length >= 8) break;
        const t = txt(it);
        if (kws.some(k => t.includes(k) || k.includes(t))) { it.click(); used.add(it); picked.push(t); }
      }
      const filler = [];
      for (const it of items) {
        if (picked.length >= 3) break;
        if (used.has(it)) continue;
        it.click(); used.add(it); picked.push(txt(it)); filler.push(txt(it));
      }
      return {picked, filler};
    })JS", Json::array({keywords}), publish_within(5000), f.cancel);
    if (!r.is_object()) {
      category_log()->warn("[publish] ✗ 技能关键词对话框无可选 skill-item");
      return "fail";
    }
    category_log()->info("[publish] 职位关键词(技能)选中: {}", dump_http(r["picked"]));
    // Fillers match no keyword, so each is reported for a person to check.
    if (defaulted) {
      for (const auto& t : category_strings(r["filler"])) {
        defaulted->push_back("职位关键词无匹配，已默认选「" + t + "」，请人工核对");
      }
    }
    f.pause(0.6, 1.2);
    category_click_confirm(f);
    f.pause(1.5, 2.5);
  } else if (kind == "questionnaire") {
    std::string q = answer_recruitment_questionnaire(f, keywords, defaulted);
    // Only "ok" goes on to the tag count below; a failed questionnaire ends the step.
    if (q != "ok") return q;
  } else if (kind == "input") {
    // The same limit of eight as in the skill dialog.
    std::vector<std::string> first8(keywords.begin(), keywords.begin() + std::min<size_t>(8, keywords.size()));
    // Setting `value` from a script raises no events, so the script sends the input event and the
    // Enter key itself; without them the page would not take notice. The answer is the number of
    // keywords typed, 0 when no visible box was found.
    Json n = f.page.main_frame().evaluate(R"JS((kws) => {
      const sels = ['.boss-dialog__body input', '.boss-dialog__body textarea', '.add-skill-wrap input', '.skill-input input', '.keyword-input input'];
      let el = null;
      for (const s of sels) {
        el = Array.from(document.querySelectorAll(s)).find(x => x.getBoundingClientRect().width > 1);
        if (el) break;
      }
      if (!el) return 0;
      let n = 0;
      for (const k of kws) {
        el.focus();
        el.value = k;
        el.dispatchEvent(new Event('input', {bubbles: true}));
        el.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', keyCode: 13, bubbles: true}));
        el.dispatchEvent(new KeyboardEvent('keyup', {key: 'Enter', keyCode: 13, bubbles: true}));
        n++;
      }
      return n;
    })JS", Json::array({first8}), publish_within(5000), f.cancel);
    category_log()->info("[publish] 关键词自由输入: 敲入 {} 个", n.dump());
    f.pause(0.8, 1.5);
    category_click_confirm(f);
    f.pause(1.0, 1.8);
  } else {
    category_log()->warn("[publish] ✗ 关键词弹窗 3 次未弹出（非付费/非问卷/非输入框）");
    return "fail";
  }
  int tags = keyword_filled(f);
  // Only a row known to be empty fails. A count of -1 means that the tags could not be read, and
  // passes with the number logged as unknown.
  if (tags == 0) {
    category_log()->warn("[publish] ⚠️ 关键词回填后标签数=0，可能未填上");
    return "fail";
  }
  category_log()->info("[publish] ✓ 关键词已填（标签数={}）", tags < 0 ? std::string("未知") : std::to_string(tags));
  return "ok";
}

}  // namespace korvana::browser::publish
