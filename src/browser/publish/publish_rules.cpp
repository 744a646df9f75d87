#include "src/browser/publish/publish_rules.hpp"

#include <algorithm>
#include <map>

#include "src/core/regex.hpp"
#include "src/core/text.hpp"

namespace korvana::browser::publish {

const std::vector<std::string> kTitlePrefixNoise = {"ai",   "资深", "高级", "中级", "初级",
                                                    "实习", "见习", "助理", "首席", "主任"};
const std::vector<std::string> kPaywallKeywords = {"需付费发布", "商品需付", "请使用扫码支付",
                                                   "二维码有效期", "选择套餐", "立即购买",
                                                   "VIP账号", "畅聊版", "基础版"};
const std::vector<std::string> kHardPaymentTexts = {
    "请使用扫码支付", "二维码有效期", "付费即表", "需付费发布", "直豆 基础版", "直豆 畅聊版",
    "畅聊版",         "基础版（30天）", "选择套餐", "立即购买", "选择购买套餐"};
const std::vector<std::string> kUpsellTexts = {"曝光刷新", "限时升级", "曝光加速",
                                               "加曝光",   "商品需付", "直豆抵扣"};
const std::vector<std::string> kDefaultSuccessIndicators = {"发布成功", "已上线",     "审核中",
                                                            "审核通过", "审核已通过", "通过审核"};

namespace {

bool publish_rules_contains(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

std::vector<std::string> publish_rules_digit_runs(const std::string& s) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (c >= '0' && c <= '9') {
      cur.push_back(c);
    } else if (!cur.empty()) {
      out.push_back(cur);
      cur.clear();
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

bool publish_rules_usable_id(const Json& v) {
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    return !s.empty() && s != "0" && s != "00";
  }
  if (v.is_number_integer() || v.is_number_unsigned()) return v.get<long long>() != 0;
  return false;
}

bool publish_rules_id_key(const std::string& key) {
  std::string k = core::lower(key);
  if (k == "jobid" || k == "encryptjobid" || k == "encryptid") return true;
  return publish_rules_contains(k, "encrypt") &&
         (publish_rules_contains(k, "job") || publish_rules_contains(k, "id"));
}

std::optional<std::pair<std::string, std::string>> publish_rules_search(const Json& node,
                                                                       int depth) {
  if (node.is_object()) {
    for (auto it = node.begin(); it != node.end(); ++it) {
      const Json& v = it.value();
      if (v.is_object() || v.is_array()) {
        if (depth < 6) {
          if (auto hit = publish_rules_search(v, depth + 1)) return hit;
        }
      } else if (publish_rules_id_key(it.key()) && publish_rules_usable_id(v)) {
        return std::make_pair(it.key(), v.is_string() ? v.get<std::string>() : v.dump());
      }
    }
  } else if (node.is_array()) {
    for (const auto& item : node) {
      if ((item.is_object() || item.is_array()) && depth < 6) {
        if (auto hit = publish_rules_search(item, depth + 1)) return hit;
      }
    }
  }
  return std::nullopt;
}

}  // namespace

Json PublishResult::to_json() const {
  Json j = Json::object();
  j["ok"] = ok;
  if (dry_run) j["dry_run"] = *dry_run;
  if (boss_job_url) j["boss_job_url"] = *boss_job_url;
  if (boss_part_time_job_id) j["boss_part_time_job_id"] = *boss_part_time_job_id;
  if (errors) j["errors"] = *errors;
  if (error) j["error"] = *error;
  if (needs_payment) j["needs_payment"] = *needs_payment;
  if (category_paywall) j["category_paywall"] = *category_paywall;
  if (needs_human) j["needs_human"] = *needs_human;
  if (screenshot) j["screenshot"] = *screenshot;
  if (msg) j["msg"] = *msg;
  if (page_text_head) j["page_text_head"] = *page_text_head;
  return j;
}

std::vector<std::string> normalize_experience(const std::string& text) {
  static const std::map<std::string, std::vector<std::string>> table = {
      {"半年以上", {"1年以内"}},  {"半年以内", {"1年以内"}}, {"1年以内", {"1年以内"}},
      {"1年以下", {"1年以内"}},   {"应届", {"1年以内"}},     {"应届毕业生", {"1年以内"}},
      {"1-3年", {"1-3年"}},       {"1-2年", {"1-3年"}},      {"2-3年", {"1-3年"}},
      {"3-5年", {"3-5年"}},       {"3年以上", {"3-5年", "5-10年"}},
      {"5-10年", {"5-10年"}},     {"5年以上", {"5-10年", "10年以上"}},
      {"10年以上", {"10年以上"}}, {"不限", {"不限"}},        {"经验不限", {"不限"}}};
  std::string t(core::trim(text));
  if (t.empty()) return {};
  auto it = table.find(t);
  return it != table.end() ? it->second : std::vector<std::string>{t};
}

std::vector<std::string> normalize_education(const std::string& text) {
  static const std::map<std::string, std::string> table = {
      {"不限", "不限"},   {"学历不限", "不限"},       {"初中", "初中及以下"},
      {"初中及以下", "初中及以下"}, {"中专", "中专/中技"}, {"中技", "中专/中技"},
      {"中专/中技", "中专/中技"},   {"高中", "高中"},       {"大专", "大专"},
      {"本科", "本科"},   {"硕士", "硕士"},           {"博士", "博士"},
      {"研究生", "硕士"}};
  std::string t(core::trim(text));
  if (t.empty()) return {};
  auto it = table.find(t);
  return {it != table.end() ? it->second : t};
}

std::string recruitment_type_for(const std::string& job_type) {
  static const std::vector<std::pair<std::string, std::string>> types = {
      {"社招全职", "社招"}, {"应届校园招聘", "应届"}, {"实习生招聘", "实习"}, {"兼职招聘", "兼职"}};
  std::string t(core::trim(job_type));
  if (t.empty()) return "社招全职";
  for (const auto& [name, head] : types) {
    if (t == name) return name;
  }
  for (const auto& [name, head] : types) {
    if (publish_rules_contains(t, head)) return name;
  }
  return "社招全职";
}

std::vector<std::string> category_search_terms(const std::string& title) {
  std::string t(core::trim(title));
  std::vector<std::string> out;
  if (t.empty()) return out;
  out.push_back(t);
  std::string low = core::lower(t);
  for (const auto& prefix : kTitlePrefixNoise) {
    if (low.rfind(prefix, 0) != 0) continue;
    std::string rest(core::trim(std::string_view(t).substr(prefix.size())));
    if (!rest.empty() && std::find(out.begin(), out.end(), rest) == out.end()) out.push_back(rest);
  }
  return out;
}

std::vector<std::string> category_hint_segments(const std::string& hint) {
  std::vector<std::string> out;
  for (const auto& piece : core::split(hint, ">")) {
    std::string s(core::trim(piece));
    if (!s.empty()) out.push_back(s);
  }
  std::reverse(out.begin(), out.end());
  return out;
}

std::string salary_normal_form(const std::string& text) {
  std::string s = core::lower(core::trim(text));
  s = core::replace_all(s, "¥", "");
  s = core::replace_all(s, "￥", "");
  s = core::replace_all(s, " ", "");
  s = core::replace_all(s, "千", "k");
  return s;
}

std::optional<size_t> match_salary_option(const std::string& target,
                                          const std::vector<std::string>& options) {
  if (core::trim(target).empty() || options.empty()) return std::nullopt;
  std::string want = salary_normal_form(target);
  for (size_t i = 0; i < options.size(); ++i) {
    if (salary_normal_form(options[i]) == want) return i;
  }
  auto runs = publish_rules_digit_runs(want);
  if (runs.size() != 1) return std::nullopt;
  for (size_t i = 0; i < options.size(); ++i) {
    auto r = publish_rules_digit_runs(options[i]);
    if (!r.empty() && r.front() == runs.front()) return i;
  }
  return std::nullopt;
}

std::vector<std::string> blank_non_salary_options(const std::string& target, std::vector<std::string> options) {
  static const core::Regex salary_target(R"(\d\s*k)");
  if (!salary_target.contains(core::lower(target))) return options;
  for (auto& t : options) {
    if (publish_rules_contains(t, "日") || publish_rules_contains(t, "月") || publish_rules_contains(t, "号")) t.clear();
  }
  return options;
}

SalaryBounds clamp_salary(const std::optional<long long>& salary_min,
                          const std::optional<long long>& salary_max) {
  SalaryBounds b{salary_min, salary_max, std::nullopt};
  if (salary_min && salary_max && *salary_max > *salary_min + 5) {
    b.high = *salary_min + 5;
    b.clamp_error = "薪资上限 " + std::to_string(*salary_max) + "k 超 BOSS 范围(最大 " +
                    std::to_string(*b.high) + "k), 已截断";
  }
  return b;
}

std::optional<std::string> salary_bounds_error(const Json& salary_min, const Json& salary_max) {
  std::optional<long long> bound[2];
  const std::pair<const char*, const Json*> given[2] = {{"最低", &salary_min}, {"最高", &salary_max}};
  for (int i = 0; i < 2; ++i) {
    const Json& v = *given[i].second;
    if (v.is_null() || (v.is_string() && core::trim(v.get<std::string>()).empty())) continue;
    std::optional<long long> n;
    if (v.is_number_integer() || v.is_number_unsigned()) {
      n = v.get<long long>();
    } else if (v.is_number_float() && v.get<double>() == static_cast<double>(static_cast<long long>(v.get<double>()))) {
      n = static_cast<long long>(v.get<double>());
    } else if (v.is_string()) {
      n = core::parse_int(core::trim(v.get<std::string>()));
    }
    std::string shown = v.is_string() ? v.get<std::string>() : v.dump();
    if (!n) return std::string("薪资") + given[i].first + "值「" + shown + "」不是整数（单位 K/月）";
    if (*n < 1 || *n > kSalaryMaxK)
      return std::string("薪资") + given[i].first + " " + std::to_string(*n) + "K 不在 1-" +
             std::to_string(kSalaryMaxK) + "K 之间";
    bound[i] = n;
  }
  if (bound[0] && bound[1] && *bound[0] > *bound[1])
    return "薪资最低 " + std::to_string(*bound[0]) + "K 高于最高 " + std::to_string(*bound[1]) + "K";
  return std::nullopt;
}

std::vector<std::string> decode_keywords(const Json& value) {
  Json list = value;
  if (value.is_string()) {
    list = Json::parse(value.get<std::string>(), nullptr, false);
  }
  std::vector<std::string> out;
  if (!list.is_array()) return out;
  for (const auto& item : list) {
    std::string s;
    if (item.is_string()) {
      s = item.get<std::string>();
    } else if (item.is_null()) {
      continue;
    } else {
      s = item.dump();
    }
    s = std::string(core::trim(s));
    if (!s.empty()) out.push_back(s);
  }
  return out;
}

bool publish_response_examined(const std::string& url, const std::string& method,
                               const std::string& site_domain) {
  if (method != "POST") return false;
  if (site_domain.empty() || !publish_rules_contains(url, site_domain)) return false;
  if (!publish_rules_contains(url, "/wapi/")) return false;
  std::string u = core::lower(url);
  for (const char* bad : {"relation", "friend", "geek", "chat", "message", "filterbylabel"}) {
    if (publish_rules_contains(u, bad)) return false;
  }
  for (const char* good : {"job", "position", "zpjob", "publish"}) {
    if (publish_rules_contains(u, good)) return true;
  }
  return false;
}

std::optional<std::pair<std::string, std::string>> find_encrypt_id(const Json& body) {
  return publish_rules_search(body, 0);
}

namespace {

std::optional<std::string> publish_rules_code(const Json& body) {
  if (!body.is_object() || !body.contains("code")) return std::nullopt;
  const Json& c = body["code"];
  if (c.is_number_integer() || c.is_number_unsigned()) return std::to_string(c.get<long long>());
  if (c.is_string()) return std::string(core::trim(c.get<std::string>()));
  return c.dump();
}

}  // namespace

bool site_answer_accepted(const Json& body) { return publish_rules_code(body) == std::string("0"); }

std::string site_answer_refusal(const Json& body) {
  auto code = publish_rules_code(body);
  if (!code || *code == "0") return "";
  std::string message;
  for (const char* key : {"message", "msg"}) {
    if (body.contains(key) && body[key].is_string() && !body[key].get<std::string>().empty()) {
      message = body[key].get<std::string>();
      break;
    }
  }
  return "code=" + *code + (message.empty() ? "" : " " + core::utf8_prefix(message, 80));
}

std::optional<std::string> job_id_from_url(const std::string& url, const std::string& pattern) {
  try {
    core::Regex re(pattern);
    auto m = re.search(url);
    if (!m || !m->has(1)) return std::nullopt;
    std::string id = m->group(1);
    if (id.empty() || id == "0" || id == "00" || id == "null" || id == "undefined") return std::nullopt;
    return id;
  } catch (const std::exception&) {
    return std::nullopt;  // a broken pattern in the selector file finds nothing
  }
}

PublishResult classify_outcome(const OutcomeInput& in) {
  std::string id;
  std::string url;
  if (!in.captured_id.empty()) {
    id = in.captured_id;
    url = in.site_origin + "/job_detail/" + id + ".html";
  } else if (auto from_url = job_id_from_url(in.page_url, in.job_url_pattern)) {
    id = *from_url;
    url = in.page_url;
  }
  const auto& indicators =
      in.success_indicators.empty() ? kDefaultSuccessIndicators : in.success_indicators;
  auto occurrences = [](const std::string& text, const std::string& s) {
    size_t n = 0;
    for (size_t at = text.find(s); at != std::string::npos; at = text.find(s, at + s.size())) ++n;
    return n;
  };
  bool success_text = std::any_of(indicators.begin(), indicators.end(), [&](const std::string& s) {
    if (s.empty()) return false;
    if (!in.page_text_before) return publish_rules_contains(in.page_text, s);
    return occurrences(in.page_text, s) > occurrences(*in.page_text_before, s);
  });
  bool hard_payment = std::any_of(kHardPaymentTexts.begin(), kHardPaymentTexts.end(),
                                  [&](const std::string& s) { return publish_rules_contains(in.page_text, s); });
  // The form itself lives on the job list page: only a page that moved
  // after the click has landed somewhere.
  bool moved = !in.page_url.empty() && in.page_url != in.submit_url;
  bool landing = moved && (publish_rules_contains(in.page_url, "/job/list") ||
                           publish_rules_contains(in.page_url, "/job_detail"));
  const bool refused = !in.site_refusal.empty();
  bool success = !hard_payment && !refused &&
                 (!id.empty() || ((success_text || landing) && !in.validation_error));

  PublishResult r;
  r.errors = in.errors;
  if (success) {
    r.ok = true;
    r.dry_run = false;
    r.boss_job_url = url;
    r.boss_part_time_job_id = id;
    return r;
  }
  r.boss_job_url = "";
  r.boss_part_time_job_id = "";
  if (hard_payment) {
    r.needs_payment = true;
    r.error = "BOSS 必须付费才能发布此岗位。请在浏览器里完成付款，或换一个有发布额度的账号。";
    return r;
  }
  std::string reason = core::join(in.error_texts, " | ");
  if (refused) reason = "BOSS 拒绝提交 (" + in.site_refusal + ")" + (reason.empty() ? "" : " | " + reason);
  if (reason.empty()) {
    reason = "URL 还在编辑页 (" + core::utf8_prefix(in.page_url, 80) +
             ")，无成功业务标识，且没看到付费弹窗。可能 BOSS 校验未过。";
  }
  r.error = "发布未确认成功: " + reason;
  r.page_text_head = core::utf8_prefix(in.page_text, 300);
  return r;
}

bool salary_readback_matches(const std::string& text, const std::optional<long long>& low,
                             const std::optional<long long>& high) {
  // A shown range ("8-13K") must hold the bounds at its own ends; without
  // one (separate dropdown values) every bound must be among the numbers.
  // A number is read whole from its first digit (never from inside a run of
  // digits) and no part gives back what it took: linear on long runs.
  static const core::Regex range(R"((?<!\d)(\d++)\s*+[-~～至]\s*+(\d++)\s*+(?:k|K|千))");
  if (auto m = range.search(text)) {
    return (!low || m->group(1) == std::to_string(*low)) && (!high || m->group(2) == std::to_string(*high));
  }
  auto runs = publish_rules_digit_runs(text);
  auto has = [&](long long v) {
    return std::find(runs.begin(), runs.end(), std::to_string(v)) != runs.end();
  };
  return (!low || has(*low)) && (!high || has(*high));
}

bool perception_selector_denied(const std::string& selector) {
  static const core::Regex deny_words(R"(\b(cancel|close|back)\b)");
  std::string s = core::lower(selector);
  for (const char* bad : {"btn-sure-v2", "btn-v2", "submit", "/web/"}) {
    if (publish_rules_contains(s, bad)) return true;
  }
  return deny_words.contains(s);
}

}  // namespace korvana::browser::publish
