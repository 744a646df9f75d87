#include "src/browser/publish/form_fields.hpp"

#include "src/browser/cdp/session/errors.hpp"
#include "src/browser/guards/overlays.hpp"
#include "src/browser/publish/publish_rules.hpp"
#include "src/browser/rpa/selectors.hpp"
#include "src/core/log.hpp"
#include "src/core/text.hpp"

namespace korvana::browser::publish {

namespace {

auto form_fields_log() { return core::logger("src.browser.publish.form_fields"); }

std::string form_fields_short(const std::exception& e, size_t n = 120) {
  return core::utf8_prefix(e.what(), n);
}

bool form_fields_wait_visible(const cdp::Locator& loc, int ms, const core::CancelToken& cancel) {
  try {
    loc.wait_for(cdp::WaitState::kVisible, publish_within(ms), cancel);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

std::vector<std::string> form_fields_frame_urls(const cdp::Page& page) {
  std::vector<std::string> out;
  for (const auto& fr : page.frames()) out.push_back(fr.url());
  return out;
}

const char* kFormFieldsDraftJs = R"JS(() => {
  const all = Array.from(document.querySelectorAll('body *'));
  const box = all.find(el => {
    const t = (el.innerText || '');
    return t.length < 300 && /未发布的职位|继续上次的编辑/.test(t);
  });
  if (!box) return 'none';
  const btn = Array.from(box.querySelectorAll('button,[class*=btn],span,a'))
      .find(b => (b.innerText || b.textContent || '').trim() === '重新发布');
  if (!btn) return 'no_button';
  btn.click();
  return 'clicked';
})JS";

const char* kFormFieldsHideBannersJs = R"JS(() => {
  const sel = '.payment-notification,[class*=payment-notification],[class*=vip-promote],[class*=batch-open-tip]';
  let n = 0;
  document.querySelectorAll(sel).forEach(el => {
    el.style.setProperty('display', 'none', 'important');
    el.style.setProperty('pointer-events', 'none', 'important');
    n++;
  });
  return n;
})JS";

}  // namespace

std::string publish_selector(const std::string& key) {
  Json v = selectors::job_publish(key);
  if (!v.is_string()) return "";
  return v.get<std::string>();
}

std::vector<std::string> publish_selector_list(const std::string& key) {
  Json v = selectors::job_publish(key);
  std::vector<std::string> out;
  if (v.is_array()) {
    for (const auto& item : v) {
      if (item.is_string() && !item.get<std::string>().empty()) out.push_back(item.get<std::string>());
    }
  }
  if (!out.empty()) return out;
  if (key == "success_indicators") return kDefaultSuccessIndicators;
  if (key == "list_iframe_patterns") return {"/web/frame/job/list", "/web/frame/job_v2/list"};
  if (key == "edit_iframe_patterns") return {"/web/frame/job/publish-edit", "/web/frame/job_v2/publish-edit"};
  return out;
}

std::string selector_text_arg(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

bool url_has_any(const std::string& url, const std::vector<std::string>& patterns) {
  std::string u = core::lower(url);
  for (const auto& p : patterns) {
    if (!p.empty() && u.find(core::lower(p)) != std::string::npos) return true;
  }
  return false;
}

std::vector<cdp::Frame> live_frames(const cdp::Page& page) {
  std::vector<cdp::Frame> frames;
  for (const auto& fr : page.frames()) {
    if (fr.is_detached()) continue;
    try {
      fr.evaluate("() => document.readyState", Json::array(), publish_within(1500));
      frames.push_back(fr);
    } catch (const std::exception&) {
      // not a live frame
    }
  }
  return frames;
}

std::optional<cdp::Frame> find_form_iframe(const cdp::Page& page, const std::string& role,
                                           const std::vector<std::string>& patterns,
                                           const std::function<bool(const cdp::Frame&)>& probe) {
  auto frames = live_frames(page);
  for (const auto& fr : frames) {
    if (url_has_any(fr.url(), patterns)) {
      form_fields_log()->info("[publish] ✓ {} iframe (已知 pattern 命中): {}", role, fr.url());
      return fr;
    }
  }
  if (!probe) return std::nullopt;
  form_fields_log()->warn("[publish] {} iframe 已知 pattern 未命中（BOSS 可能改版），按意图锚定查找", role);
  for (const auto& fr : frames) {
    std::string u = fr.url();
    if (u.empty() || u == "about:blank" || u == "about:srcdoc") continue;
    bool hit = false;
    try {
      hit = probe(fr);
    } catch (const std::exception&) {
      hit = false;  // a frame that cannot be probed is not the one
    }
    if (hit) {
      form_fields_log()->info("[publish] ✓ {} iframe (意图锚定命中): {}", role, u);
      return fr;
    }
  }
  return std::nullopt;
}

std::optional<cdp::Frame> enter_publish_form(const cdp::Page& page, Pacer& pacer,
                                             const core::CancelToken& cancel) {
  std::string list_url = publish_selector("list_page_url");
  form_fields_log()->info("[publish] (1) goto {}", list_url);
  page.go_to(list_url, publish_within(20000), cancel, cdp::LoadState::kDomContentLoaded);
  pacer.human_sleep(3.8, 5.5, cancel);
  auto close_overlays = [&] {
    int n = dismiss_overlays(page);
    if (n > 0) {
      form_fields_log()->info("[publish] 关闭推广浮层 {} 个", n);
      pacer.human_sleep(0.5, 0.9, cancel);
    }
  };
  close_overlays();

  std::string add_btn = publish_selector("add_btn_in_list_iframe");
  auto list_patterns = publish_selector_list("list_iframe_patterns");
  auto list = find_form_iframe(page, "list", list_patterns, [&](const cdp::Frame& fr) {
    return !fr.query_selector_all(add_btn, publish_within(2000), cancel).empty();
  });
  if (!list) {
    form_fields_log()->error("[publish] list iframe 没找到 patterns={} frames={}",
                             core::join(list_patterns, ","), core::join(form_fields_frame_urls(page), " , "));
    return std::nullopt;
  }
  try {
    Json n = list->evaluate(kFormFieldsHideBannersJs, Json::array(), publish_within(5000), cancel);
    form_fields_log()->info("[publish] 隐藏付费横幅 {} 个", n.dump());
  } catch (const std::exception& e) {
    form_fields_log()->debug("[publish] 隐藏付费横幅失败: {}", form_fields_short(e));
  }

  form_fields_log()->info("[publish] (2) 点击发布职位 (selector={})", add_btn);
  try {
    list->locator(add_btn).first().click({}, publish_within(8000), cancel);
  } catch (const std::exception& e) {
    form_fields_log()->warn("[publish] 发布按钮 selector 点击失败: {}，按文字兜底", form_fields_short(e));
    try {
      list->locator("text=" + selector_text_arg(publish_selector("add_btn_text"))).first().click(
          {}, publish_within(8000), cancel);
    } catch (const std::exception& e2) {
      form_fields_log()->error("[publish] 点击发布职位失败: {}", form_fields_short(e2));
      return std::nullopt;
    }
  }
  pacer.human_sleep(1.5, 2.5, cancel);

  for (const auto& fr : live_frames(page)) {
    try {
      Json r = fr.evaluate(kFormFieldsDraftJs, Json::array(), publish_within(3000), cancel);
      if (r == "clicked") {
        form_fields_log()->info("[publish] ✓ 检测到未发布草稿弹窗 → 点「重新发布」放弃旧草稿");
        pacer.human_sleep(1.0, 1.8, cancel);
        break;
      }
      if (r == "no_button") form_fields_log()->warn("[publish] 草稿弹窗没有「重新发布」按钮: {}", fr.url());
    } catch (const std::exception&) {
      // A frame that cannot run the probe holds no draft dialog we can answer.
    }
  }

  form_fields_log()->info("[publish] (3) 等待 edit iframe 加载...");
  pacer.human_sleep(4.2, 6.0, cancel);
  close_overlays();
  std::string edit_name = publish_selector("edit_iframe_name");
  auto form = find_form_iframe(page, "edit", publish_selector_list("edit_iframe_patterns"),
                               [&](const cdp::Frame& fr) {
                                 return std::string(core::trim(fr.name())) == edit_name;
                               });
  if (!form) {
    form_fields_log()->error("[publish] edit iframe 没出现 page={} frames={}", page.url(),
                             core::join(form_fields_frame_urls(page), " , "));
    return std::nullopt;
  }
  try {
    form->wait_for_load_state(cdp::LoadState::kDomContentLoaded, publish_within(8000), cancel);
  } catch (const std::exception&) {
    // the name input wait of the caller reports a form that never rendered
  }
  form_fields_log()->info("[publish] 表单 iframe={} page={}", form->url(), page.url());
  return form;
}

namespace {

// Clicks `el` within `first_ms`; a click the page intercepts is forced
// (noted under `label` when one is given).
void form_fields_click_or_force(const FormScope& f, cdp::Locator& el, int first_ms,
                                const std::string& label) {
  try {
    el.click({}, publish_within(first_ms), f.cancel);
  } catch (const std::exception& e) {
    if (!label.empty())
      form_fields_log()->info("[publish] {} 点击被拦截，强制点击: {}", label, form_fields_short(e, 60));
    cdp::ClickOptions forced;
    forced.force = true;
    el.click(forced, publish_within(3000), f.cancel);
  }
}

}  // namespace

bool fill_text(const FormScope& f, const std::string& selector, const std::string& value,
               const std::string& label) {
  if (value.empty()) return false;
  try {
    auto el = f.form.locator(selector).first();
    f.pause(0.4, 1.1);
    form_fields_click_or_force(f, el, 4000, "");
    f.pause(0.18, 0.42);
#ifdef __APPLE__
    f.page.press("Meta+a", {}, publish_within(2000), f.cancel);
#else
    f.page.press("Control+a", {}, publish_within(2000), f.cancel);
#endif
    f.pause(0.08, 0.18);
    f.page.press("Delete", {}, publish_within(2000), f.cancel);
    f.pause(0.12, 0.3);
    int since = 0;
    int threshold = f.pacer->rnd_int(6, 10);
    size_t i = 0;
    while (i < value.size()) {
      size_t len = 1;
      unsigned char c = static_cast<unsigned char>(value[i]);
      if (c >= 0xF0) len = 4;
      else if (c >= 0xE0) len = 3;
      else if (c >= 0xC0) len = 2;
      std::string ch = value.substr(i, len);
      i += len;
      f.page.keyboard_type(ch, std::chrono::milliseconds(f.pacer->rnd_int(50, 130)),
                           publish_within(3000), f.cancel);
      if (++since >= threshold) {
        if (f.pacer->rnd(0, 1) < 0.25) f.pause(0.2, 0.55);
        since = 0;
        threshold = f.pacer->rnd_int(6, 10);
      }
    }
    form_fields_log()->info("[publish] ✓ {} = {}", label, core::utf8_prefix(value, 40));
    return true;
  } catch (const std::exception& e) {
    form_fields_log()->warn("[publish] ✗ {} 填写失败: {}", label, form_fields_short(e));
    return false;
  }
}

bool fill_textarea_long(const FormScope& f, const std::string& selector, const std::string& value,
                        const std::string& label) {
  if (value.empty()) return false;
  try {
    auto el = f.form.locator(selector).first();
    f.pause(0.6, 1.4);
    form_fields_click_or_force(f, el, 2500, label);
    f.pause(0.4, 0.9);
    el.fill(value, publish_within(5000), f.cancel);
    f.pause(1.5, 3.5);
    form_fields_log()->info("[publish] ✓ {}（{} 字，粘贴模式）", label, core::utf8_length(value));
    return true;
  } catch (const std::exception& e) {
    form_fields_log()->warn("[publish] ✗ {} 填写失败: {}", label, form_fields_short(e));
    return false;
  }
}

bool click_recruitment_type(const FormScope& f, const std::string& tab) {
  try {
    std::string tabs = publish_selector("form.recruitment_type_tabs");
    auto el = f.form.locator(tabs + ":has-text(" + selector_text_arg(tab) + ")").first();
    if (!form_fields_wait_visible(el, 3000, f.cancel)) return false;
    el.click({}, publish_within(5000), f.cancel);
    form_fields_log()->info("[publish] ✓ 招聘类型 = {}", tab);
    f.pause(0.35, 0.65);
    return true;
  } catch (const std::exception& e) {
    form_fields_log()->warn("[publish] ✗ 招聘类型 {} 点击失败: {}", tab, form_fields_short(e));
    return false;
  }
}

void close_open_dropdowns(const FormScope& f) {
  try {
    f.page.press("Escape", {}, publish_within(2000), f.cancel);
    f.form.evaluate(R"JS(() => {
      document.querySelectorAll('.ui-select.open, .ui-select.show, .ui-select-open, .ui-select.active')
        .forEach(el => el.classList.remove('open', 'show', 'ui-select-open', 'active'));
    })JS", Json::array(), publish_within(3000), f.cancel);
  } catch (const std::exception&) {
    // Best effort: a popup left open only costs the next click a retry.
  }
}

bool select_dropdown(const FormScope& f, const std::string& selector, const std::string& target,
                     const std::string& label, int index) {
  if (target.empty()) return false;
  try {
    f.pause(0.5, 1.2);
    try {
      f.form.locator(selector).nth(index).click({}, publish_within(4000), f.cancel);
    } catch (const std::exception&) {
      form_fields_log()->info("[publish] {} trigger click 超时,转 JS 兜底", label);
    }
    f.pause(0.45, 0.85);
    std::string arg = selector_text_arg(target);
    const std::string option_selectors[] = {
        ".ui-select-dropdown:visible .ui-select-item:has-text(" + arg + ")",
        ".ui-dropdown-menu:visible li:has-text(" + arg + ")",
        "[class*='select-dropdown']:visible [class*='select-item']:has-text(" + arg + ")"};
    for (const auto& sel : option_selectors) {
      try {
        auto opt = f.form.locator(sel).first();
        if (!form_fields_wait_visible(opt, 1500, f.cancel)) continue;
        f.pause(0.25, 0.55);
        opt.click({}, publish_within(3000), f.cancel);
        form_fields_log()->info("[publish] ✓ {} = {}", label, target);
        f.pause(0.35, 0.75);
        return true;
      } catch (const std::exception&) {
        // next option selector
      }
    }
    try {
      auto handles = f.form.query_selector_all(selector, publish_within(4000), f.cancel);
      if (index >= 0 && static_cast<size_t>(index) < handles.size()) {
        Json picked = handles[static_cast<size_t>(index)].evaluate(R"JS((el, target) => {
          const trigger = el.querySelector('.ui-select-selection') || el;
          trigger.click();
          const items = Array.from(el.querySelectorAll('li.ui-select-item, .ui-select-item'))
            .filter(li => (li.innerText || li.textContent || '').trim());
          const txt = li => (li.innerText || li.textContent || '').trim();
          const hit = items.find(li => txt(li) === target) || items.find(li => txt(li).includes(target)) ||
                      items.find(li => target.includes(txt(li)));
          if (!hit) return null;
          hit.click();
          return txt(hit);
        })JS", Json::array({target}), publish_within(4000), f.cancel);
        if (picked.is_string() && !picked.get<std::string>().empty()) {
          form_fields_log()->info("[publish] ✓ {} = {}（JS 兜底点 li.ui-select-item）", label,
                                  picked.get<std::string>());
          f.pause(0.35, 0.75);
          return true;
        }
      }
    } catch (const std::exception& e) {
      form_fields_log()->warn("[publish] {} JS 兜底失败: {}", label, form_fields_short(e));
    }
    form_fields_log()->warn("[publish] ✗ {} dropdown popup 里没找到 '{}'", label, target);
    f.page.press("Escape", {}, publish_within(2000), f.cancel);
    return false;
  } catch (const std::exception& e) {
    form_fields_log()->warn("[publish] ✗ {} 填写失败: {}", label, form_fields_short(e));
    return false;
  }
}

std::string read_dropdown_value(const FormScope& f, const std::string& selector, int index) {
  try {
    return std::string(core::trim(f.form.locator(selector).nth(index).inner_text(publish_within(2000), f.cancel)));
  } catch (const std::exception&) {
    return "";
  }
}

bool pick_salary_option(const FormScope& f, const cdp::Locator& scope, const cdp::Locator& dialog,
                        const std::string& target, const std::string& label) {
  try {
    try {
      scope.click({}, publish_within(3000), f.cancel);
    } catch (const std::exception& e) {
      form_fields_log()->warn("[publish] {} scope 点击失败: {}", label, form_fields_short(e));
      return false;
    }
    f.pause(0.4, 0.8);
    auto handles = scope.locator("li.ui-select-item:visible").count(publish_within(2000), f.cancel) > 0
                       ? scope.locator("li.ui-select-item:visible")
                       : dialog.locator("li.ui-select-item:visible");
    int n = handles.count(publish_within(2000), f.cancel);
    std::vector<std::string> texts;
    for (int i = 0; i < n; ++i) {
      try {
        texts.push_back(std::string(core::trim(handles.nth(i).inner_text(publish_within(800), f.cancel))));
      } catch (const std::exception&) {
        texts.emplace_back();
      }
    }
    // Pay-day options ("每月8日") share digits with salary targets.
    auto idx = match_salary_option(target, blank_non_salary_options(target, texts));
    if (!idx) {
      std::vector<std::string> shown;
      for (const auto& t : texts) {
        if (!t.empty() && shown.size() < 12) shown.push_back(t);
      }
      form_fields_log()->warn("[publish] ✗ {} 目标 {} 不在选项 [{}]", label, target, core::join(shown, ", "));
      return false;
    }
    handles.nth(static_cast<int>(*idx)).click({}, publish_within(2500), f.cancel);
    form_fields_log()->info("[publish] ✓ {} = {}", label, texts[*idx]);
    f.pause(0.3, 0.6);
    return true;
  } catch (const std::exception& e) {
    form_fields_log()->warn("[publish] ✗ {} 选择失败: {}", label, form_fields_short(e));
    return false;
  }
}

std::pair<bool, std::string> select_salary_v2(const FormScope& f, std::optional<long long> low,
                                              std::optional<long long> high) {
  try {
    f.form.locator(".salary-detail-select-container").first().click({}, publish_within(5000), f.cancel);
  } catch (const std::exception& e) {
    return {false, "点薪资容器开对话框失败: " + core::utf8_prefix(e.what(), 50)};
  }
  f.pause(0.9, 1.5);
  auto dialog = f.form.locator(".job-salary-detail-dialog").first();
  try {
    dialog.wait_for(cdp::WaitState::kVisible, publish_within(3000), f.cancel);
  } catch (const cdp::TimeoutError&) {
    return {false, "薪资对话框未弹出"};
  } catch (const std::exception&) {
    return {false, "薪资对话框未弹出(超时)"};
  }
  if (low) {
    auto scope = dialog.locator(".scope-select.low-sarlay").first();
    if (!pick_salary_option(f, scope, dialog, std::to_string(*low) + "k", "薪资下限")) {
      return {false, "下限选择失败"};
    }
  }
  if (high) {
    f.pause(0.5, 0.9);
    std::optional<cdp::Locator> upper;
    for (const char* sel : {".scope-select.high-sarlay", ".scope-select:not(.low-sarlay)"}) {
      auto cand = dialog.locator(sel).first();
      if (form_fields_wait_visible(cand, 1500, f.cancel)) {
        upper = cand;
        break;
      }
    }
    if (!upper) upper = dialog.locator(".scope-select").nth(1);
    if (!pick_salary_option(f, *upper, dialog, std::to_string(*high) + "k", "薪资上限")) {
      return {false, "上限选择失败"};
    }
  }
  try {
    dialog.locator(".btn-sure, span.btn-sure").first().click({}, publish_within(2500), f.cancel);
    f.pause(0.4, 0.8);
    form_fields_log()->info("[publish] ✓ 薪资对话框已确定");
  } catch (const std::exception&) {
    if (form_fields_wait_visible(dialog, 800, f.cancel) && dialog.is_visible(publish_within(800), f.cancel)) {
      return {false, "确定按钮点不到且对话框未关(值未确认)"};
    }
    form_fields_log()->warn("[publish] 薪资对话框确定按钮点不到，但对话框已自行关闭，视为已生效");
  }
  return {true, "ok"};
}

std::pair<bool, std::string> select_salary_inline(const FormScope& f, std::optional<long long> low,
                                                  std::optional<long long> high) {
  if (low) {
    if (!select_dropdown(f, kSalaryInlineSelector, std::to_string(*low) + "k", "薪资下限", 0)) {
      return {false, "下限选择失败"};
    }
    f.pause(0.8, 1.6);
  }
  if (high) {
    std::string target = std::to_string(*high) + "k";
    if (read_dropdown_value(f, kSalaryInlineSelector, 1) == target) {
      form_fields_log()->info("[publish] ✓ 薪资上限默认已是 {}, 跳过", target);
    } else if (!select_dropdown(f, kSalaryInlineSelector, target, "薪资上限", 1)) {
      return {false, "上限选择失败"};
    }
  }
  return {true, "ok"};
}

void dump_salary_area(const FormScope& f) {
  try {
    try {
      f.form.locator(".salary-detail-select-container").first().click({}, publish_within(3000), f.cancel);
    } catch (const std::exception& e) {
      form_fields_log()->warn("[publish][DIAG] 点薪资容器失败: {}", form_fields_short(e));
    }
    f.pause(1.0, 1.5);
    Json rec = f.form.evaluate(R"JS(() => {
      const d = document.querySelector('.job-salary-detail-dialog, .job-dialog-wrapv2');
      if (!d) return {error: '无薪资对话框'};
      const scopes = Array.from(d.querySelectorAll('.scope-select'));
      const cut = (s, n) => String(s || '').slice(0, n);
      return {
        cls: cut(d.className, 45),
        scope_count: scopes.length,
        scopes: scopes.map((s, i) => ({
          i, cls: cut(s.className, 42),
          placeholder: cut((s.querySelector('.ui-select-placeholder') || {}).innerText, 20),
          value: cut((s.querySelector('.ui-select-selected-value, .ui-select-selection') || {}).innerText, 8)})),
        buttons: Array.from(d.querySelectorAll('button, a[class*=btn], [class*=btn-sure]')).slice(0, 6)
          .map(b => b.tagName.toLowerCase() + '.' + cut(b.className, 28) + '{' + cut((b.innerText || '').trim(), 8) + '}')
      };
    })JS", Json::array(), publish_within(5000), f.cancel);
    form_fields_log()->warn("[publish][DIAG] 薪资对话框骨架: {}", dump_http(rec));
  } catch (const std::exception& e) {
    form_fields_log()->warn("[publish][DIAG] 薪资对话框 dump 失败: {}", form_fields_short(e));
  }
}

}  // namespace korvana::browser::publish
