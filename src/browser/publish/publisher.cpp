#include "src/browser/publish/publisher.hpp"

#include <filesystem>
#include <mutex>

#include "src/browser/cookies/cookie_owner.hpp"
#include "src/browser/rpa/site_origin.hpp"
#include "src/config/config.hpp"
#include "src/core/env.hpp"
#include "src/core/log.hpp"
#include "src/core/text.hpp"

namespace korvana::browser::publish {

namespace {

auto publisher_log() { return core::logger("src.browser.publish.publisher"); }

std::string publisher_text(const Json& job, const char* key) {
  if (!job.is_object() || !job.contains(key) || !job[key].is_string()) return "";
  return std::string(core::trim(job[key].get<std::string>()));
}

std::optional<long long> publisher_int(const Json& job, const char* key) {
  if (!job.is_object() || !job.contains(key)) return std::nullopt;
  const Json& v = job[key];
  if (v.is_number_integer() || v.is_number_unsigned()) return v.get<long long>();
  if (v.is_number_float()) return static_cast<long long>(v.get<double>());
  if (v.is_string()) {
    if (auto n = core::parse_int(core::trim(v.get<std::string>()))) return *n;
  }
  return std::nullopt;
}

// Focus emulation lets the category and preference dialogs open in a
// background window; it is switched off again however the flow ends.
class PublisherFocusEmulation {
 public:
  explicit PublisherFocusEmulation(const cdp::Page& page) : page_(page) {
    try {
      page_.send("Emulation.setFocusEmulationEnabled", {{"enabled", true}}, publish_within(5000));
      on_ = true;
    } catch (const std::exception& e) {
      publisher_log()->warn("[publish] 开启焦点模拟失败(继续): {}", core::utf8_prefix(e.what(), 80));
    }
  }
  ~PublisherFocusEmulation() {
    if (!on_) return;
    try {
      page_.send("Emulation.setFocusEmulationEnabled", {{"enabled", false}}, publish_within(5000));
    } catch (const std::exception&) {
      // A closed page has no emulation left to switch off.
    }
  }
  PublisherFocusEmulation(const PublisherFocusEmulation&) = delete;
  PublisherFocusEmulation& operator=(const PublisherFocusEmulation&) = delete;

 private:
  cdp::Page page_;
  bool on_ = false;
};

// Collects the page's candidate responses from submit to answer; the
// subscription ends with this object.
class PublisherResponseHook {
 public:
  explicit PublisherResponseHook(const cdp::Page& page) {
    std::string domain = site_domain();
    sub_ = page.on_response([this, domain](const cdp::Response& r) {
      try {
        if (!publish_response_examined(r.url(), r.request().method(), domain)) return;
        std::lock_guard lock(mu_);
        seen_.push_back(r);
      } catch (const std::exception&) {
        // A response that cannot be read carries nothing for us.
      }
    });
  }
  // The first usable id among the collected answers that the site
  // accepted (business code 0): {id, url, from}. A refusing answer is
  // never read for an id (its "jobId" may name anything); the first
  // refusal is kept for the error text.
  std::optional<std::array<std::string, 3>> capture(const core::CancelToken& cancel) {
    std::vector<cdp::Response> list;
    {
      std::lock_guard lock(mu_);
      list = seen_;
    }
    for (const auto& r : list) {
      try {
        Json body = Json::parse(r.body(publish_within(3000), cancel));
        if (!site_answer_accepted(body)) {
          std::string why = site_answer_refusal(body);
          if (!why.empty()) {
            publisher_log()->warn("[publish] BOSS 拒绝提交: {}", why);
            if (refusal_.empty()) refusal_ = why;
          }
          continue;
        }
        if (auto hit = find_encrypt_id(body)) {
          std::string url = r.url();
          publisher_log()->info("[publish] 🎯 抓到 encryptId={} (字段={}, API={})", hit->second, hit->first,
                                url.size() > 80 ? url.substr(url.size() - 80) : url);
          return std::array<std::string, 3>{hit->second, url, hit->first};
        }
      } catch (const std::exception&) {
        // Not JSON or no longer held by the browser: the next one may do.
      }
    }
    return std::nullopt;
  }
  // The site's first refusal read by capture(), "" when none.
  const std::string& refusal() const { return refusal_; }

 private:
  std::mutex mu_;
  std::vector<cdp::Response> seen_;
  std::string refusal_;
  cdp::Subscription sub_;
};

// The form lives on the job list page: only an address the page moved to
// after the click is an answer.
const char* kPublisherWaitAnswerJs = R"JS((texts, urls, start) => {
  const t = document.body ? document.body.innerText : '';
  return texts.some(x => t.includes(x)) || (location.href !== start && urls.some(u => location.href.includes(u)));
})JS";

std::string publisher_page_text(const cdp::Page& page, const core::CancelToken& cancel) {
  std::string out;
  const char* js = "() => (document.body ? document.body.innerText : '').slice(0, 4000)";
  try {
    Json t = page.main_frame().evaluate(js, Json::array(), publish_within(3000), cancel);
    if (t.is_string()) out = t.get<std::string>();
  } catch (const std::exception&) {
    // unreadable parts are left out
  }
  auto frames = live_frames(page);
  for (size_t i = 0; i < frames.size(); ++i) {
    if (frames[i].id() == page.main_frame().id()) continue;
    try {
      Json t = frames[i].evaluate(js, Json::array(), publish_within(3000), cancel);
      if (t.is_string() && !t.get<std::string>().empty()) out += "\n" + t.get<std::string>();
    } catch (const std::exception&) {
      // unreadable parts are left out
    }
  }
  return out;
}

bool publisher_validation_error(const cdp::Page& page, const core::CancelToken& cancel) {
  try {
    for (const auto& fr : live_frames(page)) {
      if (fr.url().find("publish-edit") == std::string::npos) continue;
      return fr.evaluate(R"JS(() => {
        if (document.querySelector('input.ipt.error, input.error')) return true;
        const words = ['请选择职位类型', '请选择或输入职位关键词', '请填写职位名称', '请选择经验', '请选择最低学历', '请选择薪资'];
        return Array.from(document.querySelectorAll('.publish-edit-form-row'))
          .some(r => words.some(w => (r.innerText || '').includes(w)));
      })JS", Json::array(), publish_within(3000), cancel).get<bool>();
    }
  } catch (const std::exception&) {
    // a failed read counts as no validation error
  }
  return false;
}

std::vector<std::string> publisher_error_texts(const cdp::Page& page, const core::CancelToken& cancel) {
  std::vector<std::string> out;
  try {
    Json list = page.main_frame().evaluate(R"JS(() => Array.from(document.querySelectorAll(
        '.error, .err-msg, [class*="error"], [class*="warning"], .toast, .ant-message-error'))
      .map(el => (el.innerText || '').trim()).filter(Boolean))JS", Json::array(), publish_within(3000), cancel);
    for (const auto& t : list) {
      if (t.is_string()) out.push_back(core::utf8_prefix(t.get<std::string>(), 80));
    }
  } catch (const std::exception&) {
    // no texts: the reason names the page address instead
  }
  return out;
}

bool publisher_submit_click(const FormScope& f) {
  std::string sel = publish_selector("form.submit_button");
  try {
    auto h = f.form.locator(sel).first().wait_for(cdp::WaitState::kVisible, publish_within(5000), f.cancel);
    h.scroll_into_view(publish_within(3000), f.cancel);
    f.pause(0.4, 0.8);
    auto box = h.bounding_box(publish_within(3000), f.cancel);
    if (!box) throw std::runtime_error("提交按钮没有 box");
    double x = box->x + box->width / 2 + f.pacer->rnd(-3, 3);
    double y = box->y + box->height / 2 + f.pacer->rnd(-2, 2);
    f.page.mouse_move(x + f.pacer->rnd(-80, 80), y + f.pacer->rnd(-40, 40), f.pacer->rnd_int(8, 14),
                      publish_within(5000), f.cancel);
    f.pause(0.18, 0.32);
    f.page.mouse_move(x, y, f.pacer->rnd_int(6, 12), publish_within(5000), f.cancel);
    f.pause(0.2, 0.45);
    f.page.mouse_down("left", 1, publish_within(3000), f.cancel);
    f.pacer->sleep_ms(std::chrono::milliseconds(f.pacer->rnd_int(60, 120)), f.cancel);
    f.page.mouse_up("left", 1, publish_within(3000), f.cancel);
    return true;
  } catch (const std::exception& e) {
    publisher_log()->warn("[publish] 提交按钮拟人点击失败，直接点击: {}", core::utf8_prefix(e.what(), 80));
  }
  cdp::ClickOptions forced;
  forced.force = true;
  f.form.locator(sel).first().click(forced, publish_within(4000), f.cancel);
  return true;
}

void publisher_fill_address(const FormScope& f, std::vector<std::string>& errors) {
  try {
    auto input = f.form.locator("input[placeholder*='工作地点']").first();
    Json v = f.form.evaluate(
        "() => { const el = document.querySelector(\"input[placeholder*='工作地点']\"); return el ? el.value : ''; }",
        Json::array(), publish_within(3000), f.cancel);
    std::string value = v.is_string() ? std::string(core::trim(v.get<std::string>())) : "";
    if (!value.empty()) {
      publisher_log()->info("[publish] 工作地点已有默认: {}", value);
      return;
    }
    try {
      input.click({}, publish_within(4000), f.cancel);
    } catch (const std::exception&) {
      f.form.evaluate("() => { const el = document.querySelector(\"input[placeholder*='工作地点']\"); if (el) el.click(); }",
                      Json::array(), publish_within(3000), f.cancel);
    }
    f.pause(1.2, 1.8);
    auto main = f.page.main_frame();
    bool dialog = !main.query_selector_all(".dialog-job-address-select,.single-address-select-wrap",
                                           publish_within(3000), f.cancel).empty();
    if (!dialog) {
      publisher_log()->warn("[publish] 工作地址为空且未弹出地址对话框");
      errors.push_back("工作地址为空（账号无默认地址，请在测试服建岗时填写工作地址）");
      return;
    }
    main.locator(".address-item").first().click({}, publish_within(4000), f.cancel);
    f.pause(0.4, 0.8);
    main.evaluate(R"JS(() => {
      const b = Array.from(document.querySelectorAll('.btn-sure-v2,span,button'))
        .find(el => (el.innerText || el.textContent || '').trim() === '使用该地址');
      if (!b) throw new Error('没有「使用该地址」按钮');
      b.click();
    })JS", Json::array(), publish_within(4000), f.cancel);
    f.pause(0.6, 1.2);
  } catch (const std::exception& e) {
    errors.push_back("工作地址处理异常: " + core::utf8_prefix(e.what(), 50));
  }
}

PublishResult publisher_fail(std::string error, const std::vector<std::string>* errors = nullptr) {
  PublishResult r;
  r.error = std::move(error);
  if (errors) r.errors = *errors;
  return r;
}

std::string publisher_read_name(const FormScope& f) {
  Json v = f.form.evaluate(
      "() => { const el = document.querySelector(\"input[name='jobName']\"); return el ? el.value : ''; }",
      Json::array(), publish_within(3000), f.cancel);
  return v.is_string() ? std::string(core::trim(v.get<std::string>())) : "";
}

}  // namespace

std::string publish_outbound_refusal(const PublishOptions& options) {
  if (!options.owner_user_id)
    return "owner_unverified: 未指定 BOSS 账号 owner，已拒绝发布以避免用错账号。";
  if (!outbound_allowed(options.cdp_url, *options.owner_user_id))
    return "owner_unverified: 本机 Chrome 的 BOSS 登录未确认属于 owner=" +
           std::to_string(*options.owner_user_id) + "，已拒绝发布以避免用错账号。";
  return "";
}

bool effective_dry_run(bool requested) { return requested || config::is_dry_run(); }

PublishResult publish_job(const cdp::Page& page, const Json& job, const PublishOptions& options) {
  Pacer& pacer = options.pacer ? *options.pacer : default_pacer();
  const auto& cancel = options.cancel;
  std::string title = publisher_text(job, "title");
  std::string description = publisher_text(job, "description");
  if (title.empty()) return publisher_fail("岗位 title 为空");
  if (description.empty()) return publisher_fail("岗位 description 为空（招聘文案必填）");
  std::string job_id = job.contains("id") && !job["id"].is_null()
                           ? (job["id"].is_string() ? job["id"].get<std::string>() : job["id"].dump())
                           : "unknown";
  publisher_log()->info("[publish] === 发布岗位 #{} 「{}」 ===", job_id, title);
  if (auto refusal = publish_outbound_refusal(options); !refusal.empty()) {
    publisher_log()->warn("[publish] ✗ {}", refusal);
    return publisher_fail(refusal);
  }
  // Bounds the form cannot take fail here, in words, not in the salary
  // control after a minute of filling.
  if (auto bad = salary_bounds_error(job.value("salary_min", Json()), job.value("salary_max", Json()))) {
    publisher_log()->warn("[publish] ✗ {}", *bad);
    return publisher_fail(*bad);
  }
  PublishChatFn chat = options.chat ? options.chat : default_publish_chat();

  PublisherFocusEmulation focus(page);
  auto form = enter_publish_form(page, pacer, cancel);
  if (!form) return publisher_fail("进入发布表单失败（list iframe 没找到 / 点击发布按钮失败 / edit iframe 没出现）");
  FormScope f{page, *form, &pacer, cancel};
  std::string name_sel = publish_selector("form.job_name_input");
  try {
    f.form.locator(name_sel).first().wait_for(cdp::WaitState::kVisible, publish_within(10000), cancel);
  } catch (const std::exception& e) {
    return publisher_fail(std::string("表单关键字段（职位名称 input）没渲染出来: ") + e.what());
  }
  f.pause(1.2, 2.6);

  std::vector<std::string> errors;
  std::string job_type = publisher_text(job, "job_type");
  std::string tab = recruitment_type_for(job_type);
  if (!click_recruitment_type(f, tab)) {
    errors.push_back("招聘类型 " + (job_type.empty() ? tab : job_type) + " 切换失败（默认 active 是社招全职，可能无影响）");
  }
  f.pause(1.0, 2.5);

  if (!fill_text(f, name_sel, title, "职位名称")) return publisher_fail("职位名称填写失败", &errors);
  dismiss_name_suggest(f);
  f.pause(1.5, 3.5);
  if (!fill_textarea_long(f, publish_selector("form.description_textarea"), description, "职位描述")) {
    return publisher_fail("职位描述填写失败", &errors);
  }
  f.pause(1.2, 2.5);

  std::string cat = fill_job_category(f, title, publisher_text(job, "boss_job_category"), description, chat);
  bool category_for_human = false;
  if (cat == "no_match") {
    category_for_human = true;
    publisher_log()->warn("[publish] 职位类型无精确匹配，留给人工选择，继续填其余字段");
    close_category_dialog(f);
  } else if (cat != "ok") {
    return publisher_fail("职位类型类目选择失败（BOSS 改版后必填，input/modal 异常）", &errors);
  }
  f.pause(1.0, 2.2);
  f.pause(1.8, 4.0);

  auto choose = [&](const std::string& value, const char* row_title, bool experience) {
    if (value.empty()) return;
    auto cands = experience ? normalize_experience(value) : normalize_education(value);
    std::string sel = std::string(".publish-edit-form-row:has(.publish-title:has-text('") + row_title + "')) .ui-select";
    for (const auto& c : cands) {
      if (select_dropdown(f, sel, c, std::string(row_title) + "(" + c + ")")) return;
    }
    errors.push_back(std::string(experience ? "经验 '" : "学历 '") + value + "' 没找到匹配 dropdown 选项");
  };
  choose(publisher_text(job, "experience"), "经验", true);
  f.pause(0.7, 1.6);
  if (detect_paywall(f)) return category_paywall_result(errors);
  choose(publisher_text(job, "education"), "学历", false);

  auto smin = publisher_int(job, "salary_min");
  auto smax = publisher_int(job, "salary_max");
  if (smin || smax) {
    SalaryBounds b = clamp_salary(smin, smax);
    if (b.clamp_error) {
      publisher_log()->warn("[publish] {}", *b.clamp_error);
      errors.push_back(*b.clamp_error);
    }
    bool ok = false;
    std::string why;
    if (env::get("PERCEPTION_SALARY").value_or("1") != "0") {
      auto r = fill_salary_field(f, SalaryIntent{b.low, b.high, "k"}, options.decide, chat);
      ok = r.ok;
      why = r.degrade_reason.empty() ? "感知层失败" : r.degrade_reason;
    } else {
      std::tie(ok, why) = select_salary_v2(f, b.low, b.high);
    }
    if (!ok) {
      dump_salary_area(f);
      return publisher_fail("薪资选择失败(" + why + ")——必填, 已中止避免卡 BOSS 表单校验。", &errors);
    }
  }
  f.pause(0.8, 1.8);

  if (category_for_human) {
    publisher_log()->info("[publish] 职位类型待人工,跳过职位关键词(随类目一起由人工补)");
  } else {
    std::string kw = fill_recruitment_preferences(f, decode_keywords(job.value("keywords", Json())), &errors);
    if (kw == "paywall") return category_paywall_result(errors);
    if (kw != "ok") return publisher_fail("职位关键词填写失败（BOSS 改版后必填，弹窗未识别/回填失败）", &errors);
  }

  publisher_fill_address(f, errors);

  if (category_for_human) {
    PublishResult r = publisher_fail("岗位『" + title +
                                         "』找不到匹配的 BOSS 职位类型。其余字段已自动填好,请在岗位编辑页指定 "
                                         "boss_job_category 为 BOSS 标准类目(如『互联网/AI>人工智能』),或人工到 BOSS "
                                         "手动选择职位类型后再发布。",
                                     &errors);
    r.needs_human = true;
    r.boss_job_url = "";
    r.boss_part_time_job_id = "";
    return r;
  }
  f.pause(2.0, 5.0);

  if (effective_dry_run(options.dry_run)) {
    std::filesystem::path dir = options.screenshot_dir.empty()
                                    ? config::user_data_root() / "data"
                                    : std::filesystem::path(options.screenshot_dir);
    std::string path = (dir / ("publish_dryrun_" + job_id + ".png")).string();
    PublishResult r;
    r.ok = true;
    r.dry_run = true;
    r.boss_job_url = "";
    r.boss_part_time_job_id = "";
    try {
      // The filled form shows the company's job and salary: owner-only,
      // the folder we make and the picture alike.
      if (std::filesystem::create_directories(dir))
        std::filesystem::permissions(dir, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::replace);
      cdp::ScreenshotOptions shot;
      shot.full_page = true;
      page.screenshot_to(path, shot, publish_within(15000), cancel);
      std::filesystem::permissions(path,
                                   std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                   std::filesystem::perm_options::replace);
      r.screenshot = path;
    } catch (const std::exception& e) {
      publisher_log()->warn("[publish] DRY_RUN 截图失败: {}", core::utf8_prefix(e.what(), 120));
      errors.push_back("DRY_RUN 截图失败: " + core::utf8_prefix(e.what(), 80));
    }
    r.errors = errors;
    r.msg = "DRY_RUN：表单已填写，未点提交。检查截图后关闭 DRY_RUN 重跑。";
    return r;
  }

  PublisherResponseHook hook(page);
  try {
    std::string kept = publisher_read_name(f);
    if (!kept.empty() && kept != title) {
      publisher_log()->warn("[publish] 职位名称被 BOSS 改为「{}」(目标「{}」)，强制校正", kept, title);
      f.form.evaluate(R"JS((title) => {
        const el = document.querySelector("input[name='jobName']");
        if (!el) return;
        el.value = title;
        el.dispatchEvent(new Event('input', {bubbles: true}));
        el.dispatchEvent(new Event('change', {bubbles: true}));
      })JS", Json::array({title}), publish_within(3000), cancel);
      dismiss_name_suggest(f);
      f.pause(0.4, 0.8);
      std::string fixed = publisher_read_name(f);
      if (fixed == title) {
        publisher_log()->info("[publish] ✓ 职位名称已强制校正为「{}」", title);
      } else {
        errors.push_back("职位名称被 BOSS 改为「" + fixed + "」(目标「" + title + "」)，强制校正无效");
        PublishResult r = publisher_fail("职位名称被 BOSS 改写为「" + fixed + "」(目标「" + title +
                                             "」)且强制校正无效，已中止提交，请人工到 BOSS 核对后发布。",
                                         &errors);
        r.needs_human = true;
        r.boss_job_url = "";
        r.boss_part_time_job_id = "";
        return r;
      }
    }
  } catch (const std::exception& e) {
    errors.push_back("提交前名称校验异常(已放行): " + core::utf8_prefix(e.what(), 50));
  }

  std::string submit_url;
  try {
    submit_url = page.url();
  } catch (const std::exception&) {
    // unknown: any address after the click counts as moved
  }
  // What the page says before the click: the success texts of an old job
  // list must not count for this submission.
  const std::string text_before = publisher_page_text(page, cancel);
  try {
    publisher_submit_click(f);
  } catch (const std::exception& e) {
    return publisher_fail(std::string("提交按钮点击失败: ") + e.what(), &errors);
  }

  pacer.human_sleep(4.0, 6.5, cancel);
  try {
    Json texts = Json::array({"发布成功", "已上线", "审核中", "需付费发布", "请使用扫码支付", "二维码有效期", "选择套餐",
                              "立即购买", "操作过于频繁", "请稍后再试"});
    Json urls = Json::array({"/job/list", "/job_detail", "/login", "/passport"});
    page.main_frame().wait_for_function(kPublisherWaitAnswerJs, Json::array({texts, urls, submit_url}),
                                        publish_within(4000), cancel);
  } catch (const std::exception&) {
    // running out of time is not an error: the outcome reading decides
  }
  pacer.human_sleep(0.6, 1.2, cancel);

  OutcomeInput in;
  if (auto cap = hook.capture(cancel)) {
    in.captured_id = (*cap)[0];
    in.captured_url = (*cap)[1];
    publisher_log()->info("[publish] encryptId 来源: 网络 hook ({})", (*cap)[2]);
  }
  in.site_refusal = hook.refusal();
  in.submit_url = submit_url;
  in.page_url = page.url();
  in.page_text = publisher_page_text(page, cancel);
  in.page_text_before = text_before;
  in.success_indicators = publish_selector_list("success_indicators");
  std::string pattern = publish_selector("job_url_pattern");
  if (!pattern.empty()) in.job_url_pattern = pattern;
  in.site_origin = site_origin();
  in.validation_error = publisher_validation_error(page, cancel);
  in.errors = errors;
  if (in.captured_id.empty() && job_id_from_url(in.page_url, in.job_url_pattern)) {
    publisher_log()->info("[publish] encryptId 来源: URL regex");
  }
  PublishResult r = classify_outcome(in);
  if (!r.ok && !r.needs_payment) {
    in.error_texts = publisher_error_texts(page, cancel);
    r = classify_outcome(in);
  }
  if (r.ok) {
    publisher_log()->info("[publish] ✓ 发布成功: {} (encryptId={})", r.boss_job_url.value_or(""),
                          r.boss_part_time_job_id.value_or(""));
  } else {
    publisher_log()->warn("[publish] ✗ {}", r.error.value_or(""));
  }
  return r;
}

}  // namespace korvana::browser::publish
