/*
 * Fills the salary range of the job form, first by scripted steps for the known control layouts
 * and, if those fail, by a loop that asks a model for one action at a time. Each loop round reads
 * a short summary of the salary controls, passes it with the intent and the past actions to the
 * decide function, and carries out the click or pick that comes back. The loop's "done" is only a
 * claim: the range is then read back from the page and compared with the intent. Most page
 * failures become a false result or an "error" observation, so a failed fill ends as a degraded
 * result with a reason and a last observation.
 */
#include "src/browser/publish/salary_perception.hpp"

#include "src/browser/publish/publish_rules.hpp"
#include "src/core/digest.hpp"
#include "src/core/log.hpp"
#include "src/core/regex.hpp"
#include "src/core/text.hpp"

namespace korvana::browser::publish {

namespace {

auto perception_log() { return core::logger("src.browser.publish.salary_perception"); }

// The action names and keys listed here must match what fill_salary_field accepts and
// perception_act reads; a new action needs all three changed. The phase names are those returned
// by kPerceptionObserveJs. The ban in the last sentence is only an instruction to the model; in
// code, a click selector is checked by perception_selector_denied.
const char* kPerceptionDecideSystem =
    "你是 BOSS 直聘发岗 RPA 的填表助手。看「字段区域 DOM 骨架」决定**下一个**动作, 目标是把薪资填成 intent 指定的下限/上限。只输出一个 JSON 动作对象, 不要解释、不要 markdown。\n"
    "可用动作:\n"
    "  {\"op\":\"click\",\"selector\":\"<css>\",\"index\":0}  点开对话框/某个下拉; index 选第 N 个匹配(默认 0)\n"
    "  {\"op\":\"pick\",\"options_selector\":\"li.ui-select-item:visible\",\"target\":\"8k\"}  在已展开选项里选目标\n"
    "  {\"op\":\"done\"}  下限+上限都已选、对话框已点确定\n"
    "控件规律(BOSS 灰度中, 多版并存且同账号会轮换, 以 observation.phase 和真实结构为准):\n"
    "- phase=inline(v1 行内): 薪资行内直接是 .ui-select 下拉(下限/上限/月数), **没有**容器和对话框 — 不要点 .salary-detail-select-container! 用 selector \".publish-edit-form-row:has(.publish-title:has-text('薪资')) .ui-select\" index=0 点开选下限, 选完再 index=1 选上限, 无需确定按钮。\n"
    "- phase=collapsed/expanded(对话框): 点 .salary-detail-select-container 容器 → 弹对话框 → 点 .scope-select.low-sarlay 选下限 → 选上限: 老版(2026-06)是 .scope-select.high-sarlay; v3(2026-07「薪资详情」复合表单)上限**没有** high-sarlay 类, 用 .scope-select:not(.low-sarlay)。最后点 .btn-sure 确定。下限没选时上限 scope 不出现。v3 对话框里还有 发薪日/社保类型/提成方式/奖金补贴/薪资月数 等[选填]行 — **一律不要动**, 只填薪资范围。\n"
    "选项一律用 pick(系统会容错匹配), pick 前必须先 click 打开对应下拉(选项不可见时 pick 必失败)。history 里 ok:false 表示该动作失败 — 换个方式重试(通常是先 click 开下拉再 pick), 不要原样重发。**绝不点发岗提交按钮 btn-sure-v2**。";

// The root is chosen in a fixed order: a visible dialog, then the salary container, then a row
// with 薪资 in its first 30 characters. The dialog must come first, because the container can still
// be in the page behind it. Controls, rows and options are read inside that root only, and the
// counts and most text lengths are capped to keep the model's message small.
const char* kPerceptionObserveJs = R"JS(() => {
  const vis = el => { const r = el.getBoundingClientRect(); return r.width > 1 && r.height > 1; };
  const cut = (s, n) => String(s || '').trim().slice(0, n);
  let root = null, phase = 'none';
  const dlg = Array.from(document.querySelectorAll('.job-salary-detail-dialog, .job-dialog-wrapv2')).find(vis);
  if (dlg) { root = dlg; phase = 'expanded'; }
  else {
    const c = document.querySelector('.salary-detail-select-container');
    if (c) { root = c; phase = 'collapsed'; }
    else {
      const row = Array.from(document.querySelectorAll('.publish-edit-form-row, .form-row'))
        .find(r => (r.innerText || '').slice(0, 30).includes('薪资'));
      if (row) { root = row; phase = 'inline'; }
    }
  }
  if (!root) return {phase: 'none', skeleton: [], options: [], container_text: ''};
  const skeleton = Array.from(root.querySelectorAll('.scope-select, [class*=select], button, span[class*=btn], a[class*=btn]'))
    .slice(0, 20).map(el => ({tag: el.tagName.toLowerCase(), cls: String(el.className || '').slice(0, 48),
                              text: cut(el.innerText, 24)}));
  const rows = Array.from(root.querySelectorAll('.form-row > .title, .form-row .title')).slice(0, 8)
    .map(t => cut(t.innerText, 20)).filter(Boolean);
  const options = Array.from(root.querySelectorAll('li.ui-select-item')).filter(vis).slice(0, 40)
    .map(li => (li.innerText || '').trim()).filter(Boolean);
  return {phase, skeleton, rows, options, container_text: cut(root.innerText, 60)};
})JS";

// Selected values are added separately from the row text, so an inline choice that falls after the
// 60-character cut is still read back. With neither container nor row the result is an empty
// string.
const char* kPerceptionVerifyJs = R"JS(() => {
  const parts = [];
  let scope = null;
  const c = document.querySelector('.salary-detail-select-container');
  if (c) { parts.push((c.innerText || '').trim()); scope = c.parentElement || c; }
  else {
    const row = Array.from(document.querySelectorAll('.publish-edit-form-row, .form-row'))
      .find(r => (r.innerText || '').slice(0, 30).includes('薪资'));
    if (row) { scope = row; parts.push((row.innerText || '').trim().slice(0, 60)); }
  }
  if (scope) scope.querySelectorAll('.ui-select-selected-value, .ui-select-selection')
    .forEach(el => parts.push((el.innerText || '').trim()));
  return parts.join(' | ');
})JS";

std::string perception_md5_prefix(const std::string& text) {
  return core::md5_hex(text).substr(0, 12);
}

// The dialog container is tested first, so it wins when both layouts match. The result picks the
// scripted path in fill_salary_field; "unknown" skips that path altogether.
std::string perception_detect_style(const FormScope& f) {
  auto count = [&](const std::string& sel) {
    try {
      return f.form.locator(sel).count(publish_within(3000), f.cancel);
    } catch (const std::exception&) {
      // A count that fails or times out is treated as no match, so a slow page can also end as
      // "unknown".
      return 0;
    }
  };
  if (count(".salary-detail-select-container") > 0) return "dialog";
  if (count(kSalaryInlineSelector) > 0) return "inline";
  return "unknown";
}

// Gives the loop a closed dialog to start from, since a scripted attempt may stop halfway with it
// open. The close controls are tried in order and the first visible one is clicked; Escape is
// pressed only if the dialog shows and none of them does.
void perception_reset(const FormScope& f) {
  try {
    auto dialog = f.form.locator(".job-salary-detail-dialog").first();
    if (!dialog.is_visible(publish_within(800), f.cancel)) return;
    for (const char* sel : {".job-salary-detail-dialog .btn-cancel", ".job-salary-detail-dialog .icon-close",
                            ".job-salary-detail-dialog [class*=close]"}) {
      auto b = f.form.locator(sel).first();
      if (b.is_visible(publish_within(400), f.cancel)) {
        b.click({}, publish_within(1500), f.cancel);
        f.pause(0.3, 0.6);
        perception_log()->info("[perception] 复位: 关闭 tier-① 残留对话框 ({})", sel);
        return;
      }
    }
    f.page.press("Escape", {}, publish_within(2000), f.cancel);
    f.pause(0.3, 0.6);
    perception_log()->info("[perception] 复位: Escape 关对话框");
  } catch (const std::exception&) {
    // Best effort: the loop sees whatever state is left.
  }
}

// Carries out one model action and returns whether it worked; the caller stores that in the
// history, so the model can try another way. The caller must have checked that op is "click" or
// "pick": anything other than "click" runs as a pick, and a non-string op would throw here,
// outside the try blocks.
bool perception_act(const FormScope& f, const Json& act) {
  std::string op = act.value("op", "");
  if (op == "click") {
    std::string sel = act.contains("selector") && act["selector"].is_string() ? act["selector"].get<std::string>() : "";
    // This check must stay ahead of the locator call, because the selector is free text from the
    // model.
    if (sel.empty() || perception_selector_denied(sel)) {
      perception_log()->warn("[perception] 拒绝越界/空 click: '{}'", sel);
      return false;
    }
    try {
      int index = 0;
      if (act.contains("index") && !act["index"].is_null()) {
        // A missing or null index means 0, but "1" or 1.0 is rejected. The throw is caught below
        // and counts as a failed click.
        if (!act["index"].is_number_integer()) throw std::invalid_argument("index 不是整数");
        index = act["index"].get<int>();
      }
      f.form.locator(sel).nth(index).click({}, publish_within(4000), f.cancel);
      f.pause(0.4, 0.8);
      return true;
    } catch (const std::exception& e) {
      perception_log()->warn("[perception] click '{}' 失败: {}", sel, core::utf8_prefix(e.what(), 80));
      return false;
    }
  }
  // "pick"
  try {
    std::string opts = act.contains("options_selector") && act["options_selector"].is_string()
                           ? act["options_selector"].get<std::string>()
                           : "li.ui-select-item:visible";
    if (opts.empty()) opts = "li.ui-select-item:visible";
    std::string target = act.contains("target") && act["target"].is_string() ? act["target"].get<std::string>() : "";
    // An open dialog narrows the search to its own options, so an equal entry in another list of
    // the form cannot be picked. If the visibility check fails, the whole form is searched.
    auto dialog = f.form.locator(".job-salary-detail-dialog").first();
    bool in_dialog = false;
    try {
      in_dialog = dialog.is_visible(publish_within(300), f.cancel);
    } catch (const std::exception&) {
      in_dialog = false;
    }
    cdp::Locator options = in_dialog ? dialog.locator(opts) : f.form.locator(opts);
    int n = options.count(publish_within(2000), f.cancel);
    std::vector<std::string> texts;
    for (int i = 0; i < n; ++i) {
      try {
        texts.push_back(std::string(core::trim(options.nth(i).inner_text(publish_within(800), f.cancel))));
      } catch (const std::exception&) {
        // The empty entry keeps texts aligned with the locator's positions. If the second of three
        // options cannot be read, the list is "8k", "", "9k", and "9k" keeps index 2; skipping the
        // entry would make the later click hit the wrong option.
        texts.emplace_back();
      }
    }
    // The index found in candidates is used directly on the options locator, so blanked entries
    // must keep their places in the list.
    std::vector<std::string> candidates = blank_non_salary_options(target, texts);
    auto idx = match_salary_option(target, candidates);
    if (!idx) {
      std::vector<std::string> shown;
      for (const auto& t : texts) {
        if (!t.empty() && shown.size() < 12) shown.push_back(t);
      }
      perception_log()->warn("[perception] pick 目标 '{}' 不在选项 [{}]", target, core::join(shown, ", "));
      return false;
    }
    options.nth(static_cast<int>(*idx)).click({}, publish_within(2500), f.cancel);
    f.pause(0.3, 0.6);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Judges success by what the page shows, whatever the model or the action results say. A failed
// read or a non-string answer is not taken as a success by itself: an exception returns false, and
// a non-string is compared as empty text.
bool perception_verify(const FormScope& f, const SalaryIntent& intent) {
  try {
    Json text = f.form.evaluate(kPerceptionVerifyJs, Json::array(), publish_within(2000), f.cancel);
    std::string s = text.is_string() ? text.get<std::string>() : "";
    if (salary_readback_matches(s, intent.low, intent.high)) return true;
    perception_log()->warn("[perception] verify 读回 '{}' 不含目标 low={} high={}", core::utf8_prefix(s, 60),
                           intent.low ? std::to_string(*intent.low) : "None",
                           intent.high ? std::to_string(*intent.high) : "None");
    return false;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

// Both bounds are always present as keys, with null for an unset one: low 8 and no high gives low
// 8, high null.
Json SalaryIntent::to_json() const {
  return Json{{"low", low ? Json(*low) : Json()}, {"high", high ? Json(*high) : Json()}, {"unit", unit}};
}

// Only the class names count, in page order, so a changed label or chosen value leaves the
// fingerprint as it was, while an added, removed or reordered control changes it. Anything but an
// array is hashed as an empty list.
std::string salary_fingerprint(const Json& skeleton) {
  Json classes = Json::array();
  if (skeleton.is_array()) {
    for (const auto& s : skeleton) classes.push_back(s.value("cls", ""));
  }
  return perception_md5_prefix(dump_stored(classes));
}

// Script failures do not reach the caller; they come back as a record with the phase "error" and
// empty lists. That phase differs from "none", which means the script ran and found no salary
// control, and only "none" makes the loop stop after an action.
Json observe_salary(const FormScope& f, const std::string& field) {
  Json obs;
  try {
    obs = f.form.evaluate(kPerceptionObserveJs, Json::array(), publish_within(5000), f.cancel);
    if (!obs.is_object()) throw std::runtime_error("observation is not a record");
    obs["fp"] = salary_fingerprint(obs.value("skeleton", Json::array()));
  } catch (const std::exception& e) {
    perception_log()->warn("[perception] observe 失败: {}", core::utf8_prefix(e.what(), 120));
    obs = Json{{"phase", "error"}, {"skeleton", Json::array()}, {"rows", Json::array()},
               {"options", Json::array()}, {"container_text", ""}, {"fp", ""}};
  }
  obs["field"] = field;
  return obs;
}

// Each call builds a fresh two-message conversation, so the history is the model's only memory of
// earlier rounds. An exception from chat passes through to fill_salary_field, which turns it into
// the degrade reason.
DecideFn llm_decide(PublishChatFn chat) {
  return [chat = std::move(chat)](const std::string&, const Json& observation, const SalaryIntent& intent,
                                  const Json& history) -> Json {
    Json obs = Json::object();
    for (const char* k : {"phase", "skeleton", "rows", "options", "container_text"}) {
      // The check is needed because the script's "none" record has no rows key. The fingerprint
      // and field name are not sent to the model.
      if (observation.contains(k)) obs[k] = observation[k];
    }
    Json hist = Json::array();
    for (const auto& h : history) hist.push_back({{"act", h.value("act", Json())}, {"ok", h.value("ok", false)}});
    Json user = {{"intent", intent.to_json()}, {"observation", obs}, {"history", hist}};
    Json messages = Json::array({{{"role", "system"}, {"content", kPerceptionDecideSystem}},
                                 {{"role", "user"}, {"content", dump_http(user)}}});
    std::string answer = chat(messages, 300);
    // With these arguments a bad answer gives a discarded value instead of an exception.
    Json parsed = Json::parse(answer, nullptr, false);
    if (parsed.is_discarded()) {
      perception_log()->warn("[perception] LLM 输出非 JSON: {}", core::utf8_prefix(answer, 80));
      // An unreadable answer, such as JSON wrapped in a markdown fence, ends the loop as "done".
      // That is not a success in itself: the read-back still decides, and it passes if the earlier
      // actions had already set the range.
      return Json{{"op", "done"}};
    }
    if (!parsed.is_object()) return Json{{"op", "done"}};
    return parsed;
  };
}

// The two outcomes carry different keys: tier appears only on success, the degrade keys only on
// failure. Rounds is written only when set, which fill_salary_field does for the model path alone.
Json FieldFillResult::to_json() const {
  Json j = {{"ok", ok}, {"status", status}};
  if (ok) {
    j["tier"] = tier;
    if (rounds) j["rounds"] = *rounds;
  } else {
    j["degraded"] = true;
    j["degrade_reason"] = degrade_reason;
    j["observation"] = observation;
  }
  return j;
}

// Tries the scripted path, then the model loop. The loop is left with either done set or a reason
// filled in, or with neither when the cap is reached, and the code after it relies on that.
FieldFillResult fill_salary_field(const FormScope& f, const SalaryIntent& intent, const DecideFn& decide_in,
                                  const PublishChatFn& chat) {
  FieldFillResult out;
  try {
    std::string style = perception_detect_style(f);
    perception_log()->info("[perception] 薪资控件样式探测 = {}", style);
    if (style != "unknown") {
      auto [ok, why] = style == "dialog" ? select_salary_v2(f, intent.low, intent.high)
                                         : select_salary_inline(f, intent.low, intent.high);
      if (ok) {
        out.ok = true;
        out.status = "complete";
        out.tier = "known";
        return out;
      }
      perception_log()->info("[perception] 已知路径失败: {}", why);
    }
  } catch (const std::exception& e) {
    // An exception here is handled like a refused fill: both fall through to the loop.
    perception_log()->warn("[perception] 已知路径异常: {}", core::utf8_prefix(e.what(), 120));
  }
  perception_log()->info("[perception] 已知路径未成 → 进 LLM 自适应循环(结构可能已变)");
  perception_reset(f);

  // A decide function from the caller comes first, and chat is then unused; otherwise the caller's
  // chat is wrapped, or the default one if that is empty.
  DecideFn decide = decide_in ? decide_in : llm_decide(chat ? chat : default_publish_chat());
  Json history = Json::array();
  std::string reason;
  bool done = false;
  // The "done" answer uses up a round too, so at most one action fewer than the cap can lead to a
  // success.
  for (int round = 0; round < kPerceptionLoopCap && reason.empty() && !done; ++round) {
    Json obs = observe_salary(f);
    Json act;
    try {
      act = decide("salary", obs, intent, history);
    } catch (const std::exception& e) {
      reason = "decide 异常: " + core::utf8_prefix(e.what(), 50);
      break;
    }
    if (act.is_null()) act = Json::object();
    Json op = act.is_object() && act.contains("op") ? act["op"] : Json();
    if (op == "done") {
      done = true;
      break;
    }
    // An answer that is not an object or lacks op gives the "no action" reason; an unknown op such
    // as "submit" is quoted in the reason. Either way nothing is done on the page.
    if (!(op == "click" || op == "pick")) {
      reason = op.is_null() ? std::string("LLM 未给出动作")
                            : "LLM 越界动作 " + (op.is_string() ? "'" + op.get<std::string>() + "'" : op.dump());
      break;
    }
    bool ok = perception_act(f, act);
    history.push_back({{"act", act}, {"ok", ok}});
    // Looks again straight after the action, so that no further click is sent once the salary
    // controls are gone, for example because the form closed.
    if (observe_salary(f).value("phase", "") == "none") {
      reason = "薪资锚点消失(表单可能已关), 已中止";
      break;
    }
  }
  if (!done && reason.empty()) reason = "迭代超上限(未收敛)";
  if (done && perception_verify(f, intent)) {
    out.ok = true;
    out.status = "complete";
    out.tier = "llm";
    // Counts actions, failed ones included, but not the closing "done": click, pick, click, pick,
    // done gives 4.
    out.rounds = static_cast<int>(history.size());
    return out;
  }
  if (done) reason = "verify 读回与目标不符";
  out.ok = false;
  out.status = "degraded";
  out.degrade_reason = reason;
  // Observed anew, so the result shows the form as the last action left it, not as the model last
  // saw it.
  out.observation = observe_salary(f);
  perception_log()->warn("[perception] 薪资感知层降级: {}", reason);
  return out;
}

}  // namespace korvana::browser::publish
