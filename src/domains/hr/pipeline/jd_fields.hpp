// Bringing a parsed job description onto the recruiting site's own publish
// fields: experience and education onto the site's option lists, a work
// address found in free text, and the six dimension weights.
//
//   coerce_experience("3年以上")                 // "3-5年"
//   scan_education_in_text("统招本科及以上学历")  // "本科"
#pragma once
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "src/core/json.hpp"

namespace korvana::domains::hr::pipeline {

// The six evaluation dimensions of a job, in order.
inline constexpr std::array<std::string_view, 6> DIMENSION_NAMES = {
    "经历相关度", "项目真实度", "技术深度", "成长性", "诚实感", "岗位匹配"};
// The site's experience and education options.
inline constexpr std::array<std::string_view, 6> EXP_ENUM = {"不限",  "1年以内", "1-3年",
                                                             "3-5年", "5-10年",  "10年以上"};
inline constexpr std::array<std::string_view, 8> EDU_ENUM = {
    "不限", "初中及以下", "中专/中技", "高中", "大专", "本科", "硕士", "博士"};

// Every dimension at the neutral 5.0.
Json default_weights();

// A value (any JSON) onto an experience option; nothing when it says
// nothing usable. Ranges and "N年以上" go by their first number.
std::optional<std::string> coerce_experience(const Json& value);
// A value onto an education option; nothing when it says nothing usable.
std::optional<std::string> coerce_education(const Json& value);

// The experience a raw description asks for, or nothing. Students and
// fresh graduates give "应届", which is not a site option: the job publisher
// maps it onto the first-year option.
std::optional<std::string> scan_experience_in_text(std::string_view text);
// The highest education a raw description names (博士 down to 大专), or
// nothing.
std::optional<std::string> scan_education_in_text(std::string_view text);

// A work address in the description, else in the raw text: a labelled
// address ("工作地点：…", 6–100 characters), else a street-shaped run
// ("…市…区…号"). Nothing when neither text holds one.
std::optional<std::string> extract_work_address_fallback(std::string_view description,
                                                         std::string_view raw_text);

// The publish fields as the site takes them: a value that is not a map gives
// {}; "experience" and "education" are always present (null when nothing
// was found in the value nor in `raw_text`); an empty "work_address" is
// filled from the text when an address is found. Other keys pass through.
Json coerce_boss_fields(const Json& fields, std::string_view raw_text);

// The six weights from the model's map: each rounded to one decimal and
// held within 0–10; missing or unreadable values 5.0; other names dropped.
Json coerce_weights(const Json& weights);

}  // namespace korvana::domains::hr::pipeline
