// edit_published_job: opens a published job from the job list by its site id
// and applies changed fields, the salary bounds included.
#include <algorithm>
#include <functional>

#include "src/browser/publish/publisher.hpp"
#include "src/browser/rpa/site_origin.hpp"
#include "src/core/log.hpp"
#include "src/core/text.hpp"

namespace korvana::browser::publish {

namespace {

auto edit_job_log() { return core::logger("src.browser.publish.edit_job"); }

// Gives the text typed into a field or matched against its options. Strings are trimmed, null
// becomes empty text, and any other JSON value becomes its serialized form, so the number 3 yields
// "3" and true yields "true".
std::string edit_job_value_text(const Json& v) {
  if (v.is_string()) return std::string(core::trim(v.get<std::string>()));
  if (v.is_null()) return "";
  return v.dump();
}

// Reads a salary bound leniently: integers pass through, floats lose their fraction (15.9 becomes
// 15), and strings are trimmed before parsing, so " 15 " reaches the parser as "15". Null,
// booleans, arrays and objects give no value, which the salary step treats like a bound that was
// not supplied.
std::optional<long long> edit_job_int(const Json& v) {
  if (v.is_number_integer() || v.is_number_unsigned()) return v.get<long long>();
  if (v.is_number_float()) return static_cast<long long>(v.get<double>());
  if (v.is_string()) return core::parse_int(core::trim(v.get<std::string>()));
  return std::nullopt;
}

// Watches, from just before the save click, every toast, message or dialog
// the page shows (in the top document and in the form frame): a short-lived
// toast is still seen when it is gone by the time the flow looks.
constexpr const char* kEditWatchJs = R"JS(() => {
  const key = Symbol.for('korvana.edit_save_watch');
  const old = window[key];
  if (old) old.obs.disconnect();
  const sel = '.boss-toast, .toast, [class*="toast"], [class*="message"], [role="alert"], [role="dialog"], [class*="dialog"]';
  const before = new Map();
  for (const el of document.querySelectorAll(sel)) before.set(el, (el.innerText || el.textContent || '').trim());
  const texts = [];
  const note = (el) => {
    if (!el) return;
    const t = (el.innerText || el.textContent || '').trim();
    if (t && before.get(el) !== t && !texts.includes(t)) texts.push(t.slice(0, 80));
  };
  const look = (n) => {
    const el = n.nodeType === 1 ? n : n.parentElement;
    if (!el) return;
    note(el.closest(sel));
    if (el.querySelectorAll) for (const inner of el.querySelectorAll(sel)) note(inner);
  };
  const handle = (ms) => {
    for (const m of ms) {
      if (m.type === 'childList') { for (const n of m.addedNodes) look(n); look(m.target); }
      else look(m.target);
    }
  };
  const obs = new MutationObserver(handle);
  obs.observe(document.documentElement, {childList: true, subtree: true, characterData: true});
  window[key] = {obs, texts, sel, before, handle};
  return true;
})JS";

// What the watch saw, plus what is shown now and was not before; stops it.
constexpr const char* kEditWatchReadJs = R"JS(() => {
  const w = window[Symbol.for('korvana.edit_save_watch')];
  if (!w) return [];
  w.handle(w.obs.takeRecords());
  w.obs.disconnect();
  for (const el of document.querySelectorAll(w.sel)) {
    const r = el.getBoundingClientRect();
    const t = (el.innerText || el.textContent || '').trim();
    if (r.width > 0 && r.height > 0 && t && w.before.get(el) !== t && !w.texts.includes(t)) w.texts.push(t.slice(0, 80));
  }
  delete window[Symbol.for('korvana.edit_save_watch')];
  return w.texts;
})JS";

// A plain substring test, so "保存失败，请重试" counts through 失败 wherever the word stands. The final
// verdict applies it to whatever the page showed after the last click.
bool edit_job_failure_text(const std::string& t) {
  return t.find("失败") != std::string::npos || t.find("错误") != std::string::npos;
}

// The form's own save control: a visible button-like element whose whole
// text (blanks dropped) is "保存" or "提交修改"; "保存草稿", "保存并预览" and
// the like are other controls.
constexpr const char* kEditSaveControlJs = R"JS(() => {
  const want = ['保存', '提交修改'];
  const norm = (e) => (e.innerText || e.textContent || '').replace(/\s+/g, '');
  const shown = (e) => { const r = e.getBoundingClientRect(); return r.width > 0 && r.height > 0; };
  const all = Array.from(document.querySelectorAll('button, a, [role="button"], [class*="btn"]'))
    .filter(e => want.includes(norm(e)) && shown(e));
  // The innermost of nested matches.
  const hits = all.filter(e => !all.some(o => o !== e && e.contains(o)));
  return hits.length ? hits[0] : null;
})JS";

// A dialog that appeared after the save and asks before saving: its text
// and whether it has its own confirm control ("确定", "确认", "提交", "保存"
// as the whole text); given true, that control of the first dialog having
// one.
constexpr const char* kEditQuestionJs = R"JS((wantControl) => {
  const sel = '[role="dialog"], [class*="dialog"], [class*="modal"], [class*="confirm"]';
  const shown = (e) => { const r = e.getBoundingClientRect(); return r.width > 0 && r.height > 0; };
  const norm = (e) => (e.innerText || e.textContent || '').replace(/\s+/g, '');
  for (const d of document.querySelectorAll(sel)) {
    if (!shown(d)) continue;
    const ok = Array.from(d.querySelectorAll('button, a, [role="button"], [class*="btn"], span'))
      .find(b => ['确定', '确认', '提交', '保存'].includes(norm(b)) && shown(b));
    if (wantControl) { if (ok) return ok; continue; }
    return {text: (d.innerText || d.textContent || '').trim().slice(0, 80), has_confirm: !!ok};
  }
  return null;
})JS";

// A text that asks (a confirmation), not one that answers.
bool edit_job_question_text(const std::string& t) {
  // One hit is enough. The bare word 确定 is not in the list, because it is a common button label
  // that gets read along with a dialog's text: "保存成功 确定" is therefore not a question on that
  // account, while "确定要保存" is.
  for (const char* q : {"？", "?", "是否", "确认", "确定要"})
    if (t.find(q) != std::string::npos) return true;
  return false;
}

// A success text that answers this save: never one about a draft.
bool edit_job_success_text(const std::string& t) {
  // All three conditions must hold. "保存成功" passes, "草稿保存成功" fails on 草稿, and "是否保存成功" fails
  // because it asks. Without the last test, the wording of a confirmation dialog could be reported
  // as a finished save.
  return t.find("成功") != std::string::npos && t.find("草稿") == std::string::npos &&
         !edit_job_question_text(t);
}

}  // namespace

Json edit_published_job(const cdp::Page& page, const std::string& boss_part_time_job_id, const Json& updates,
                        const PublishOptions& options) {
  Pacer& pacer = options.pacer ? *options.pacer : default_pacer();
  const auto& cancel = options.cancel;
  // Expected failures come back as a JSON answer with ok false and an error text. These early
  // answers lack keys such as saved, success_signal and errors, so a caller has to treat those as
  // optional.
  if (boss_part_time_job_id.empty()) {
    return {{"ok", false}, {"error", "缺 boss_part_time_job_id（岗位还没发布过）"}};
  }
  if (!updates.is_object() || updates.empty()) {
    return {{"ok", false}, {"error", "updates 为空"}, {"applied_updates", Json::object()}};
  }
  std::vector<std::string> keys;
  // Only the field names are collected for the log line, which keeps the new values, such as a
  // whole description, out of it.
  for (auto it = updates.begin(); it != updates.end(); ++it) keys.push_back(it.key());
  edit_job_log()->info("[edit_job] === 修订岗位 encryptId={}, updates={} ===", boss_part_time_job_id,
                       dump_http(Json(keys)));
  // An edit is as public as a publication: only under the owner's own login.
  if (auto refusal = publish_outbound_refusal(options); !refusal.empty()) {
    edit_job_log()->warn("[edit_job] ✗ {}", refusal);
    return {{"ok", false}, {"error", refusal}, {"applied_updates", Json::object()}};
  }

  // The first step that uses the page: the argument checks and the login refusal above return
  // before any navigation.
  std::string list_url = site_url("/web/chat/job/list");
  try {
    page.go_to(list_url, publish_within(15000), cancel, cdp::LoadState::kDomContentLoaded);
  } catch (const std::exception& e) {
    return {{"ok", false}, {"error", std::string("goto 我的岗位列表失败: ") + e.what()}};
  }
  pacer.human_sleep(1.5, 2.5, cancel);

  // Finds the card whose id attribute equals the requested id after trimming, then clicks the
  // control inside it that reads exactly "编辑". Looking for the button within the matched card
  // keeps another job's form from being opened. A matching card without that button does not end
  // the search, so both cases finish as no_match. The call has no try block, so a script error or
  // timeout leaves this function as an exception.
  Json found = page.main_frame().evaluate(R"JS((id) => {
    const cards = Array.from(document.querySelectorAll('[data-job-id], [data-encrypt-id], .job-list-item, .ka-list li'));
    for (const c of cards) {
      const attr = c.getAttribute('data-job-id') || c.getAttribute('data-encrypt-id') || '';
      if (attr.trim() !== id) continue;
      const btn = Array.from(c.querySelectorAll('button, a, span[class*="btn"]'))
        .find(b => (b.innerText || b.textContent || '').trim() === '编辑');
      if (btn) { btn.click(); return {ok: true}; }
    }
    return {ok: false, reason: 'no_match'};
  })JS", Json::array({boss_part_time_job_id}), publish_within(5000), cancel);
  if (!found.value("ok", false)) {
    return {{"ok", false},
            {"error", "在我的岗位列表里没找到 encryptId=" + boss_part_time_job_id + " 对应的岗位卡 或编辑按钮（reason=" +
                          found.value("reason", std::string("no_match")) +
                          "）。这块 selector 还需要在真实BOSS「我的岗位」页 probe 一次实际 DOM 后补全。"},
            {"applied_updates", Json::object()},
            {"scaffold", true}};
  }
  pacer.human_sleep(2.0, 3.5, cancel);
  try {
    // Waits for attachment, not visibility, since the frame is needed even before it is drawn. A
    // timeout is tolerated because the loop below polls on its own for up to 8 more seconds.
    page.main_frame().wait_for_selector("iframe[src*='/web/chat/job/edit'], iframe[name*='boss-iframe']",
                                        cdp::WaitState::kAttached, publish_within(8000), cancel);
  } catch (const std::exception&) {
    // the frame look-up below decides
  }
  std::optional<cdp::Frame> form;
  auto frame_deadline = publish_within(8000);
  while (!form) {
    // The frame list is fetched anew on every pass, because the form frame may attach or change
    // its URL between passes. Requiring a parent rules out the top document, even if its own URL
    // contains "edit". The deadline is checked after the scan, so at least one look is always
    // taken.
    for (const auto& fr : live_frames(page)) {
      if (fr.url().find("edit") != std::string::npos && fr.parent()) {
        form = fr;
        break;
      }
    }
    if (form || frame_deadline.expired()) break;
    pacer.sleep_ms(std::chrono::milliseconds(200), cancel);
  }
  if (!form) return {{"ok", false}, {"error", "编辑表单 iframe 未出现"}};
  try {
    form->wait_for_load_state(cdp::LoadState::kDomContentLoaded, publish_within(8000), cancel);
  } catch (const std::exception&) {
    // the field steps report what they cannot reach
  }
  // Bundles the page, the form frame, the pacer and the cancel token, so the field steps act in
  // the same frame and with the same pacing as this function.
  FormScope f{page, *form, &pacer, cancel};

  // Each requested field handled below ends in applied or in not_applied. The errors list holds
  // readable details and does not block the save by itself; only a non-empty not_applied does.
  Json applied = Json::object();
  std::vector<std::string> errors;
  std::vector<std::string> not_applied;
  auto has = [&](const char* k) { return updates.contains(k); };
  // Fields missing from updates are left as the form shows them. The has() check must come before
  // the indexing, since updates is const and cannot gain a missing key.
  if (has("title")) {
    if (fill_text(f, publish_selector("form.job_name_input"), edit_job_value_text(updates["title"]), "职位名称")) {
      applied["title"] = updates["title"];
    } else {
      errors.push_back("title 填写失败");
      not_applied.push_back("title");
    }
    f.pause(1.0, 2.0);
  }
  if (has("description")) {
    if (fill_textarea_long(f, publish_selector("form.description_textarea"),
                           edit_job_value_text(updates["description"]), "职位描述")) {
      applied["description"] = updates["description"];
    } else {
      errors.push_back("description 填写失败");
      not_applied.push_back("description");
    }
    f.pause(1.5, 3.0);
  }
  // Experience and education share one procedure; the flag in the tuple picks which normalizer
  // turns the requested value into candidate option texts.
  for (const auto& [key, sel_key, experience] :
       {std::tuple<const char*, const char*, bool>{"experience", "form.experience_dropdown", true},
        std::tuple<const char*, const char*, bool>{"education", "form.education_dropdown", false}}) {
    if (!has(key)) continue;
    std::string value = edit_job_value_text(updates[key]);
    auto cands = experience ? normalize_experience(value) : normalize_education(value);
    std::string sel = publish_selector(sel_key);
    bool ok = false;
    // Candidates are tried in order and the first one the dropdown accepts wins. If there are no
    // candidates or the selector is empty, nothing is selected and the field counts as not
    // applied.
    for (const auto& c : cands) {
      if (!sel.empty() && select_dropdown(f, sel, c, std::string(key) + "(" + c + ")")) {
        ok = true;
        break;
      }
    }
    if (ok) {
      applied[key] = updates[key];
    } else {
      errors.push_back(std::string(key) + " '" + value + "' 没匹配选项");
      not_applied.push_back(key);
    }
    f.pause(0.7, 1.5);
  }
  // Either bound may come alone: with only salary_min "15", low is 15 and high has no value. Both
  // go through clamp_salary together, and the form is touched only if at least one bound is left
  // afterwards.
  if (has("salary_min") || has("salary_max")) {
    auto low = has("salary_min") ? edit_job_int(updates["salary_min"]) : std::nullopt;
    auto high = has("salary_max") ? edit_job_int(updates["salary_max"]) : std::nullopt;
    SalaryBounds b = clamp_salary(low, high);
    if (b.clamp_error) errors.push_back(*b.clamp_error);
    // These are the defaults for the case where no usable bound remains: the salary step is
    // skipped and this reason goes into the error. Otherwise both are overwritten by the result of
    // the field step.
    bool ok = false;
    std::string why = "薪资值无效";
    if (b.low || b.high) {
      auto r = fill_salary_field(f, SalaryIntent{b.low, b.high, "k"}, options.decide,
                                 options.chat ? options.chat : default_publish_chat());
      ok = r.ok;
      why = r.degrade_reason;
    }
    // The two bounds are set by one field step, so they share its outcome: whichever of the two
    // keys was requested is recorded as applied or not applied together with the other.
    for (const char* k : {"salary_min", "salary_max"}) {
      if (!has(k)) continue;
      if (ok) {
        applied[k] = updates[k];
      } else {
        not_applied.push_back(k);
      }
    }
    if (!ok) errors.push_back("salary 修改失败: " + why);
  }

  // Built after the last field step because it copies applied and errors; later changes to those
  // locals would not reach the answer. ok starts false and turns true only when a success text is
  // seen at the end.
  Json out = {{"ok", false},
              {"boss_part_time_job_id", boss_part_time_job_id},
              {"applied_updates", applied},
              {"errors", errors},
              {"scaffold", false}};
  // A change that could not be applied is not saved half-done: the form
  // stays unsaved and the answer names what did not go in.
  if (!not_applied.empty()) {
    edit_job_log()->warn("[edit_job] ✗ 有修改未能应用，不保存: {}", core::join(not_applied, ", "));
    out["saved"] = false;
    out["success_signal"] = Json{{"ok", false}, {"txt", ""}};
    out["not_applied"] = not_applied;
    out["error"] = "以下修改未能应用: " + core::join(not_applied, ", ");
    return out;
  }

  std::optional<cdp::ElementHandle> save;
  try {
    // The script returns the element itself, so a handle is needed rather than a JSON value.
    // Cancellation is rethrown ahead of the general handler, which would otherwise turn it into a
    // missing button.
    save = f.form.evaluate_handle(kEditSaveControlJs, Json::array(), publish_within(5000), cancel);
  } catch (const core::Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    edit_job_log()->warn("[edit_job] 查找保存按钮失败: {}", e.what());
  }
  if (!save) {
    out["saved"] = false;
    out["success_signal"] = Json{{"ok", false}, {"txt", ""}};
    out["error"] = "编辑表单里没有文字恰为「保存」或「提交修改」的按钮，未保存";
    return out;
  }
  // Both documents are watched because a toast or dialog may be drawn in the top page as well as
  // inside the form frame.
  std::vector<cdp::Frame> watched{page.main_frame(), f.form};
  // Every text the page shows from just before `click` until the flow
  // reads it.
  auto watch_click = [&](const std::function<void()>& click) {
    // The watch has to be in place before the click, since it records the texts already on the
    // page and later reports only new or changed ones. If it cannot be installed in a frame, the
    // click still goes ahead.
    for (const auto& fr : watched) {
      try {
        fr.evaluate(kEditWatchJs, Json::array(), publish_within(3000), cancel);
      } catch (const std::exception& e) {
        edit_job_log()->warn("[edit_job] 提示监听装载失败: {}", e.what());
      }
    }
    click();
    // Gives the site time to respond before the texts are read; the observers keep collecting
    // meanwhile, so a toast that vanishes during the pause is still recorded.
    pacer.human_sleep(2.0, 3.5, cancel);
    std::vector<std::string> texts;
    for (const auto& fr : watched) {
      try {
        // Reading also stops and removes the watch in that frame, so a second watched click starts
        // from a fresh baseline and an empty list.
        Json got = fr.evaluate(kEditWatchReadJs, Json::array(), publish_within(3000), cancel);
        if (got.is_array())
          for (const auto& t : got)
            if (t.is_string()) texts.push_back(t.get<std::string>());
      } catch (const std::exception& e) {
        // A form frame that closed with the save has nothing more to say.
        edit_job_log()->info("[edit_job] 提示读取失败（忽略该 frame）: {}", e.what());
      }
    }
    return texts;
  };
  std::vector<std::string> shown =
      watch_click([&] { save->click({}, publish_within(5000), cancel); });
  // A confirmation the save opened is answered with its own confirm
  // control, and the site's answer to that is read.
  auto question = [&]() -> std::optional<std::pair<std::string, std::optional<cdp::Frame>>> {
    // The main document is asked before the form frame, and the first visible dialog that asks
    // something wins. The frame is returned only if the dialog has a confirm control, so a
    // question without a frame means there is nothing to click.
    for (const auto& fr : watched) {
      try {
        Json q = fr.evaluate(kEditQuestionJs, Json::array({false}), publish_within(3000), cancel);
        if (q.is_object() && edit_job_question_text(json_str(q, "text")))
          return std::make_pair(json_str(q, "text"),
                                json_bool(q, "has_confirm") ? std::optional<cdp::Frame>(fr) : std::nullopt);
      } catch (const std::exception&) {
        // A frame gone with the save shows no dialog.
      }
    }
    return std::nullopt;
  };
  if (auto q = question()) {
    edit_job_log()->info("[edit_job] 保存后弹出确认: {}", q->first);
    std::optional<cdp::ElementHandle> confirm;
    // Runs the same script in the frame that showed the question, this time to get the control
    // itself. It can still come back empty if the dialog changed in between, which is handled like
    // a missing control.
    if (q->second) confirm = q->second->evaluate_handle(kEditQuestionJs, Json::array({true}), publish_within(3000), cancel);
    if (!confirm) {
      out["saved"] = false;
      out["success_signal"] = Json{{"ok", false}, {"txt", core::utf8_prefix(q->first, 50)}};
      out["error"] = "点击保存后站点弹出确认「" + core::utf8_prefix(q->first, 60) + "」，找不到它的确认按钮，未保存";
      return out;
    }
    // Replaces the texts from the first click, so the verdict below rests on the answer to the
    // confirmation alone. Only one confirmation is ever accepted; a further question ends the edit
    // and is handed to a person.
    shown = watch_click([&] { confirm->click({}, publish_within(5000), cancel); });
    if (auto again = question()) {
      out["saved"] = false;
      out["success_signal"] = Json{{"ok", false}, {"txt", core::utf8_prefix(again->first, 50)}};
      out["error"] = "确认后站点又弹出「" + core::utf8_prefix(again->first, 60) + "」，未保存，请人工核对";
      return out;
    }
  }
  // A failure text outranks any success text next to it.
  std::optional<std::string> failure, success;
  // Keeps the first text of each kind and ignores the rest. With "保存成功" followed by "薪资错误", both
  // are found and the failure decides the outcome.
  for (const auto& t : shown) {
    if (!failure && edit_job_failure_text(t)) failure = t;
    if (!success && edit_job_success_text(t)) success = t;
  }
  if (failure) {
    out["success_signal"] = Json{{"ok", false}, {"txt", core::utf8_prefix(*failure, 50)}};
    out["saved"] = false;
    out["error"] = "保存被站点拒绝: " + core::utf8_prefix(*failure, 80);
  } else if (success) {
    out["success_signal"] = Json{{"ok", true}, {"txt", core::utf8_prefix(*success, 50)}};
    out["saved"] = true;
    out["ok"] = true;
  } else {
    // Here saved is left unset, unlike in the other outcomes: the button was clicked, but nothing
    // shown tells whether the site accepted the change. Callers should not read its absence as
    // false.
    out["success_signal"] = Json{{"ok", false}, {"txt", ""}};
    out["error"] = "点击保存后没有看到保存成功的提示，修改是否生效未知，请人工核对";
  }
  edit_job_log()->info("[edit_job] 保存结果 ok={} 提示={}", out["ok"].get<bool>(), dump_http(Json(shown)));
  return out;
}

}  // namespace korvana::browser::publish
