// Recognises a candidate saying they are not interested, in two tiers:
// "strong" (a final refusal, on which a candidate may be closed
// automatically) and "weak" (offers, "not now", vague refusals: for HR
// only, never an automatic close). The one source of these keywords.
//
//   if (auto tier = services::detect_no_interest(text); tier == "strong") close();
#pragma once
#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace korvana::domains::hr::services {

inline constexpr std::array<std::string_view, 13> kStrongKeywords = {
    "不适合",   "不太合适", "不感兴趣", "没有兴趣", "已经找到",     "已找到工作", "已入职",
    "已经入职", "拒绝",     "无意向",   "另请高明", "祝您早日找到", "祝早日找到"};

inline constexpr std::array<std::string_view, 16> kWeakKeywords = {
    "不再考虑",  "暂时不考虑",    "现在不考虑", "暂时不", "再说吧",   "暂不考虑",
    "暂不打算",  "取消",          "不方便参加", "不想换", "不打算换", "不打算跳槽",
    "拿到offer", "已经拿到offer", "已经签了",   "已签"};

// The strong keywords followed by the weak ones.
inline constexpr std::array<std::string_view, 29> kNoInterestKeywords = {
    "不适合",     "不太合适",  "不感兴趣",      "没有兴趣",   "已经找到", "已找到工作",
    "已入职",     "已经入职",  "拒绝",          "无意向",     "另请高明", "祝您早日找到",
    "祝早日找到", "不再考虑",  "暂时不考虑",    "现在不考虑", "暂时不",   "再说吧",
    "暂不考虑",   "暂不打算",  "取消",          "不方便参加", "不想换",   "不打算换",
    "不打算跳槽", "拿到offer", "已经拿到offer", "已经签了",   "已签"};

// The text with every whitespace character removed (ASCII blanks and
// controls, line breaks, the full-width blank and the other Unicode
// spaces).
std::string remove_whitespace(std::string_view text);

// "strong" when a strong keyword occurs in the whitespace-free text, else
// "weak" when a weak one does, else nothing (also for empty or blank text).
// Exact, case-sensitive substring matching: no context is considered.
std::optional<std::string> detect_no_interest(std::string_view text);

// Whether the raw text (whitespace kept) contains any keyword of either tier.
bool contains_no_interest_keyword(std::string_view text);

}  // namespace korvana::domains::hr::services
