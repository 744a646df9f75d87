// edit_published_job: opens a published job from the job list by its site id
// and applies changed fields, the salary bounds included.
#include <algorithm>

#include "src/browser/publish/publisher.hpp"
#include "src/browser/rpa/site_origin.hpp"
#include "src/core/log.hpp"
#include "src/core/text.hpp"

namespace korvana::browser::publish {

namespace {

auto edit_job_log() { return core::logger("src.browser.publish.edit_job"); }

std::string edit_job_value_text(const Json& v) {
  if (v.is_string()) return std::string(core::trim(v.get<std::string>()));
  if (v.is_null()) return "";
  return v.dump();
}

std::optional<long long> edit_job_int(const Json& v) {
  if (v.is_number_integer() || v.is_number_unsigned()) return v.get<long long>();
  if (v.is_number_float()) return static_cast<long long>(v.get<double>());
  if (v.is_string()) return core::parse_int(core::trim(v.get<std::string>()));
  return std::nullopt;
}

}  // namespace

Json edit_published_job(const cdp::Page& page, const std::string& boss_part_time_job_id, const Json& updates,
                        const PublishOptions& options) {
  Pacer& pacer = options.pacer ? *options.pacer : default_pacer();
  const auto& cancel = options.cancel;
  if (boss_part_time_job_id.empty()) {
    return {{"ok", false}, {"error", "缺 boss_part_time_job_id（岗位还没发布过）"}};
  }
  if (!updates.is_object() || updates.empty()) {
    return {{"ok", false}, {"error", "updates 为空"}, {"applied_updates", Json::object()}};
  }
  std::vector<std::string> keys;
  for (auto it = updates.begin(); it != updates.end(); ++it) keys.push_back(it.key());
  edit_job_log()->info("[edit_job] === 修订岗位 encryptId={}, updates={} ===", boss_part_time_job_id,
                       dump_http(Json(keys)));

  std::string list_url = site_url("/web/chat/job/list");
  try {
    page.go_to(list_url, publish_within(15000), cancel, cdp::LoadState::kDomContentLoaded);
  } catch (const std::exception& e) {
    return {{"ok", false}, {"error", std::string("goto 我的岗位列表失败: ") + e.what()}};
  }
  pacer.human_sleep(1.5, 2.5, cancel);

  Json found = page.main_frame().evaluate(R"JS((id) => {
    const cards = Array.from(document.querySelectorAll('[data-job-id], [data-encrypt-id], .job-list-item, .ka-list li'));
    for (const c of cards) {
      const attr = c.getAttribute('data-job-id') || c.getAttribute('data-encrypt-id') || '';
      if (!attr.includes(id)) continue;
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
    page.main_frame().wait_for_selector("iframe[src*='/web/chat/job/edit'], iframe[name*='boss-iframe']",
                                        cdp::WaitState::kAttached, publish_within(8000), cancel);
  } catch (const std::exception&) {
    // the frame look-up below decides
  }
  std::optional<cdp::Frame> form;
  auto frame_deadline = publish_within(8000);
  while (!form) {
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
  FormScope f{page, *form, &pacer, cancel};

  Json applied = Json::object();
  std::vector<std::string> errors;
  std::vector<std::string> not_applied;
  auto has = [&](const char* k) { return updates.contains(k); };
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
  for (const auto& [key, sel_key, experience] :
       {std::tuple<const char*, const char*, bool>{"experience", "form.experience_dropdown", true},
        std::tuple<const char*, const char*, bool>{"education", "form.education_dropdown", false}}) {
    if (!has(key)) continue;
    std::string value = edit_job_value_text(updates[key]);
    auto cands = experience ? normalize_experience(value) : normalize_education(value);
    std::string sel = publish_selector(sel_key);
    bool ok = false;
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
  if (has("salary_min") || has("salary_max")) {
    auto low = has("salary_min") ? edit_job_int(updates["salary_min"]) : std::nullopt;
    auto high = has("salary_max") ? edit_job_int(updates["salary_max"]) : std::nullopt;
    SalaryBounds b = clamp_salary(low, high);
    if (b.clamp_error) errors.push_back(*b.clamp_error);
    bool ok = false;
    std::string why = "薪资值无效";
    if (b.low || b.high) {
      auto r = fill_salary_field(f, SalaryIntent{b.low, b.high, "k"}, options.decide,
                                 options.chat ? options.chat : default_publish_chat());
      ok = r.ok;
      why = r.degrade_reason;
    }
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

  f.form.locator("button:has-text('保存'), button:has-text('提交修改')").first().click({}, publish_within(5000),
                                                                                    cancel);
  pacer.human_sleep(2.0, 3.5, cancel);
  Json signal = page.main_frame().evaluate(R"JS(() => {
    const t = Array.from(document.querySelectorAll('.boss-toast, .toast, [class*="toast"]')).find(el => {
      const r = el.getBoundingClientRect();
      const s = el.innerText || '';
      return r.width > 0 && r.height > 0 && (s.includes('成功') || s.includes('保存'));
    });
    return t ? {ok: true, txt: (t.innerText || '').trim().slice(0, 50)} : {ok: false, txt: ''};
  })JS", Json::array(), publish_within(3000), cancel);
  bool saved = signal.value("ok", false);
  Json out = {{"ok", saved && not_applied.empty()},
              {"boss_part_time_job_id", boss_part_time_job_id},
              {"applied_updates", applied},
              {"errors", errors},
              {"scaffold", false},
              {"success_signal", signal}};
  if (!not_applied.empty()) {
    out["not_applied"] = not_applied;
    out["error"] = "以下修改未能应用: " + core::join(not_applied, ", ");
  }
  return out;
}

}  // namespace korvana::browser::publish
