/*
 * Turns loosely written job requirements into fixed options with word lists, substring tests and
 * digit patterns. coerce_boss_fields tries the parsed field first and scans the raw posting only
 * when that gives nothing; scan_experience_in_text hands the numbers it finds back to
 * coerce_experience, so both routes share the same year bands. coerce_weights stands apart and
 * lays readable numbers over the neutral defaults. Unreadable values give nothing or a default,
 * which callers must expect.
 */
#include "src/domains/hr/pipeline/jd_fields.hpp"

#include <cmath>

#include "src/core/text.hpp"
#include "src/domains/hr/pipeline/llm_task_common.hpp"
#include "src/domains/hr/pipeline/pattern.hpp"

namespace korvana::domains::hr::pipeline {

namespace {

bool jd_contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

template <size_t N>
bool jd_contains_any(std::string_view text, const std::array<std::string_view, N>& parts) {
  for (auto p : parts)
    if (jd_contains(text, p)) return true;
  return false;
}

// Compares the whole text, unlike jd_contains_any: the word lists hold "无", which as a substring
// would also turn "无锡3年" into "不限".
template <size_t N>
bool jd_is_one_of(std::string_view text, const std::array<std::string_view, N>& words) {
  for (auto w : words)
    if (text == w) return true;
  return false;
}

// The stripped text of a value that is a non-empty text other than
// "null"/"none"; else nothing.
std::optional<std::string> jd_usable_text(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  std::string s = strip_answer(value.get<std::string>(), "");
  if (s.empty()) return std::nullopt;
  std::string low = core::lower(s);
  if (low == "null" || low == "none") return std::nullopt;
  return s;
}

// The reference points into `obj` or at a static null, so it is good only while `obj` lives
// unchanged. A missing key and an explicit null look the same to callers.
const Json& jd_member(const Json& obj, const char* key) {
  static const Json kNull;
  auto it = obj.find(key);
  return it == obj.end() ? kNull : *it;
}

}  // namespace

Json default_weights() {
  Json w = Json::object();
  for (auto name : DIMENSION_NAMES) w[std::string(name)] = 5.0;
  return w;
}

std::optional<std::string> coerce_experience(const Json& value) {
  auto text = jd_usable_text(value);
  if (!text) return std::nullopt;
  const std::string& s = *text;
  static constexpr std::array<std::string_view, 5> kNone = {"不限", "无", "无要求", "经验不限",
                                                            "不限制"};
  if (jd_is_one_of(s, kNone)) return "不限";
  if (jd_is_one_of(s, EXP_ENUM)) return s;
  static constexpr std::array<std::string_view, 3> kFresh = {"应届", "在校", "实习"};
  // Tested before the digits, so "应届或3年" gives "1年以内" and not "3-5年".
  if (jd_contains_any(s, kFresh)) return "1年以内";
  static const Pattern number(R"(([0-9０-９]+))");
  auto m = number.search(s);
  // Years written in words, such as "三年", hold no digit run and end here with nothing.
  if (!m) {
    if (jd_contains(s, "半年") || jd_contains(s, "数月")) return "1年以内";
    return std::nullopt;
  }
  // Only the first digit run counts, and each band includes its lower bound: "3-4年" reads 3 and
  // gives "3-5年", "5年" gives "5-10年", "1年" gives "1-3年" unless the text also holds 以下 or 以内.
  long long n = digit_run_value((*m)[1]);
  if (n == 0) return "1年以内";
  if (n == 1 && (jd_contains(s, "以下") || jd_contains(s, "以内"))) return "1年以内";
  if (n < 3) return "1-3年";
  if (n < 5) return "3-5年";
  if (n < 10) return "5-10年";
  return "10年以上";
}

std::optional<std::string> coerce_education(const Json& value) {
  auto text = jd_usable_text(value);
  if (!text) return std::nullopt;
  const std::string& s = *text;
  static constexpr std::array<std::string_view, 5> kNone = {"不限", "无", "无要求", "学历不限",
                                                            "不限制"};
  if (jd_is_one_of(s, kNone)) return "不限";
  if (jd_is_one_of(s, EDU_ENUM)) return s;
  // The tests run from the highest level down, so the order decides when several are named:
  // "大专或本科" gives "本科". Lower-casing lets "PhD" match however it is capitalised.
  if (jd_contains(s, "博士") || jd_contains(core::lower(s), "ph")) return "博士";
  if (jd_contains(s, "硕士") || jd_contains(s, "研究生")) return "硕士";
  if (jd_contains(s, "本科") || jd_contains(s, "学士")) return "本科";
  if (jd_contains(s, "大专") || jd_contains(s, "专科") || jd_contains(s, "高职")) return "大专";
  if (jd_contains(s, "高中")) return "高中";
  if (jd_contains(s, "中专") || jd_contains(s, "中技") || jd_contains(s, "中职"))
    return "中专/中技";
  if (jd_contains(s, "初中")) return "初中及以下";
  return std::nullopt;
}

std::optional<std::string> scan_experience_in_text(std::string_view text) {
  if (text.empty()) return std::nullopt;
  static constexpr std::array<std::string_view, 3> kFresh = {"应届", "在校", "实习生"};
  if (jd_contains_any(text, kFresh)) return "应届";
  // Numbers as written in job texts: ASCII or full-width digits.
  static const Pattern range(R"(([0-9０-９]+)\s*[-至到~]\s*([0-9０-９]+)\s*年)");
  // Must come before the single-number patterns, which see only the number next to 年: they would
  // read "3-5年" as 5 and give "5-10年". The rebuilt text has no blanks, so "3 - 5 年" becomes "3-5年"
  // and matches an option exactly.
  if (auto m = range.search(text)) return coerce_experience((*m)[1] + "-" + (*m)[2] + "年");
  static const Pattern at_least(R"(([0-9０-９]+)\s*年\s*(?:以上|及以上|\+))");
  if (auto m = at_least.search(text)) return coerce_experience((*m)[1] + "年以上");
  if (jd_contains(text, "半年") || jd_contains(text, "数月")) return "1-3年";
  static const Pattern years(R"(([0-9０-９]+)\s*年)");
  if (auto m = years.search(text)) return coerce_experience((*m)[1] + "年");
  return std::nullopt;
}

std::optional<std::string> scan_education_in_text(std::string_view text) {
  if (jd_contains(text, "博士")) return "博士";
  if (jd_contains(text, "硕士") || jd_contains(text, "研究生")) return "硕士";
  if (jd_contains(text, "本科") || jd_contains(text, "学士")) return "本科";
  if (jd_contains(text, "大专") || jd_contains(text, "专科") || jd_contains(text, "高职"))
    return "大专";
  return std::nullopt;
}

std::optional<std::string> extract_work_address_fallback(std::string_view description,
                                                         std::string_view raw_text) {
  static const Pattern labelled(
      R"((?:工作地点|工作地址|办公地点|办公地址|公司地址|地址|上班地点)[：:\s]*([^\n。；;]{6,80}))");
  static const Pattern street(
      R"([^\s。；,，]{2,15}[市省][^\s。；,，]{2,30}[区县][^\s。；,，]{2,40}[楼室号])");
  // Both patterns are tried on one source before the next, so a street-shaped run in the
  // description wins over a labelled address in the raw text.
  for (std::string_view source : {description, raw_text}) {
    if (source.empty()) continue;
    if (auto m = labelled.search(source)) {
      std::string address = strip_answer((*m)[1], "。；;,，");
      // Measured again in characters because stripping can shorten the capture below six. A
      // capture refused here still leaves the street pattern to try on the same source.
      size_t n = core::utf8_length(address);
      if (n >= 6 && n <= 100) return address;
    }
    if (auto m = street.search(source)) return (*m)[0];
  }
  return std::nullopt;
}

Json coerce_boss_fields(const Json& fields, std::string_view raw_text) {
  if (!fields.is_object()) return Json::object();
  Json out = fields;
  auto experience = coerce_experience(jd_member(fields, "experience"));
  // A field that says "不限" is already an answer and is not overridden by the posting. The scan's
  // "应届" is stored as it stands, so this key can hold a value outside EXP_ENUM.
  if (!experience) experience = scan_experience_in_text(raw_text);
  out["experience"] = experience ? Json(*experience) : Json(nullptr);
  auto education = coerce_education(jd_member(fields, "education"));
  if (!education) education = scan_education_in_text(raw_text);
  out["education"] = education ? Json(*education) : Json(nullptr);
  const Json& address = jd_member(fields, "work_address");
  // Null, a missing key, false and an empty text count as no address; another value is kept and
  // the texts are not searched.
  bool has_address = address.is_string() ? !address.get<std::string>().empty()
                                         : !address.is_null() && address != false;
  if (!has_address) {
    if (auto found = extract_work_address_fallback(json_str(fields, "description"), raw_text))
      out["work_address"] = *found;
  }
  return out;
}

Json coerce_weights(const Json& weights) {
  // Starting from the defaults fixes the key set: the loop only overwrites these six names, so the
  // result is complete even for a null or partial map.
  Json out = default_weights();
  if (!weights.is_object()) return out;
  for (auto name : DIMENSION_NAMES) {
    auto it = weights.find(std::string(name));
    if (it == weights.end()) continue;
    std::optional<double> v;
    if (it->is_number()) {
      v = it->get<double>();
    } else if (it->is_boolean()) {
      v = it->get<bool>() ? 1.0 : 0.0;
    } else if (it->is_string()) {
      v = core::parse_double(it->get<std::string>());
    }
    // NaN must stop here because std::clamp would let it through. Infinity is dropped too and
    // leaves 5.0, not the upper limit.
    if (!v || !std::isfinite(*v)) continue;  // unreadable: stays neutral
    // For example 7.26 becomes 7.3, 12 becomes 10.0 and -3 becomes 0.0.
    out[std::string(name)] = std::clamp(round_to_tenth(*v), 0.0, 10.0);
  }
  return out;
}

}  // namespace korvana::domains::hr::pipeline
