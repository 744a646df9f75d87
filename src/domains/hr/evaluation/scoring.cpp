/*
 * Turns radar sub-scores into a total, gates radar scores against per-dimension minimums, rescales
 * raw scores by tenant and job type, and maps titles and scores to fixed words. The total and the
 * gate read the radar through the same index, so both skip malformed entries in the same way. The
 * steps do not call one another; the caller hands each result on. The only mutable shared state is
 * the calibration cache, which calibrate and invalidate_cache reach under one mutex.
 */
#include "src/domains/hr/evaluation/scoring.hpp"

#include <algorithm>
#include <cstdio>
#include <cmath>
#include <map>
#include <mutex>

#include "src/core/text.hpp"

namespace korvana::domains::hr::evaluation {

namespace {

double scoring_clamp(double v) { return std::clamp(v, 0.0, 100.0); }

// The radar's scores by slot and by label.
struct ScoringRadarIndex {
  std::map<std::string, double> by_slot;
  std::map<std::string, double> by_label;
  std::vector<double> all;
};

// Pairs scores, slots and labels by position. A score that is not a number is skipped without
// shifting the later ones, and a missing slot or label only leaves that map without the entry. For
// a repeated slot or label emplace keeps the first score, while `all` holds both.
ScoringRadarIndex scoring_index(const Json& radar) {
  ScoringRadarIndex idx;
  if (!radar.is_object()) return idx;
  const Json scores = radar.value("scores", Json::array());
  const Json slots = radar.value("slots", Json::array());
  const Json labels = radar.value("labels", Json::array());
  if (!scores.is_array()) return idx;
  for (size_t i = 0; i < scores.size(); ++i) {
    if (!scores[i].is_number()) continue;
    const double s = scores[i].get<double>();
    idx.all.push_back(s);
    if (slots.is_array() && i < slots.size() && slots[i].is_string())
      idx.by_slot.emplace(slots[i].get<std::string>(), s);
    if (labels.is_array() && i < labels.size() && labels[i].is_string())
      idx.by_label.emplace(labels[i].get<std::string>(), s);
  }
  return idx;
}

// 72 or 72.5: whole scores without a fraction.
std::string scoring_number_text(double v) {
  if (v == std::floor(v)) return std::to_string(static_cast<int64_t>(v));
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

// Under the default rounding mode halves go to the even neighbour: 72.5 gives 72, 73.5 gives 74.
// The clamp comes first, so 104 gives 100.
int64_t scoring_round(double v) { return static_cast<int64_t>(std::nearbyint(scoring_clamp(v))); }

std::mutex& scoring_cache_mutex() {
  static std::mutex m;
  return m;
}
// Per tenant and job type: the calibration in use (scale, shift).
std::map<std::string, std::map<std::string, std::pair<double, double>>>& scoring_cache() {
  // Built on first use, like the mutex. The caller must hold scoring_cache_mutex() for as long as
  // it uses the returned reference.
  static std::map<std::string, std::map<std::string, std::pair<double, double>>> cache;
  return cache;
}

}  // namespace

int64_t weighted_total_score(const Json& radar, const Json& weights) {
  const ScoringRadarIndex idx = scoring_index(radar);
  if (idx.all.empty()) return 0;
  double sum = 0, total_weight = 0;
  if (weights.is_object()) {
    for (const auto& [slot, w] : weights.items()) {
      if (!w.is_number() || w.get<double>() <= 0) continue;
      auto it = idx.by_slot.find(slot);
      if (it == idx.by_slot.end()) continue;
      sum += it->second * w.get<double>();
      total_weight += w.get<double>();
    }
  }
  // Dividing by the weights really used means they need not sum to 1, and a slot without a score
  // does not pull the total down. Scores 80 and 60 with weights 2 and 1 give 220 / 3, so 73.
  if (total_weight > 0) return scoring_round(sum / total_weight);
  // Also reached when weights were given but none of them met a scored slot.
  auto match = idx.by_label.find(kJobMatchLabel);
  if (match != idx.by_label.end()) return scoring_round(match->second);
  double all = 0;
  for (double s : idx.all) all += s;
  return scoring_round(all / static_cast<double>(idx.all.size()));
}

Json apply_special_dimensions(double base, const Json& profile, const Json& special) {
  Json reasons = Json::array();
  Json signals = profile;
  // Unwraps a profile row first, then parses text, so a row with a record, a row with text and
  // bare signals all end as the same object.
  if (signals.is_object() && signals.contains("signals_json")) signals = signals["signals_json"];
  if (signals.is_string()) signals = parse_json_or(signals.get<std::string>(), Json::object());
  const ScoringRadarIndex idx =
      scoring_index(signals.is_object() ? signals.value("radar_data", Json::object()) : Json());
  if (special.is_array()) {
    for (const Json& dim : special) {
      if (!dim.is_object() || !dim.value("min_score", Json()).is_number()) continue;
      const double min = dim["min_score"].get<double>();
      std::optional<double> score;
      const std::string slot = dim.value("slot", "");
      const std::string label = dim.value("label", "");
      // The slot wins; the label is tried only when the slot is empty or has no score in the
      // radar.
      if (auto it = idx.by_slot.find(slot); !slot.empty() && it != idx.by_slot.end())
        score = it->second;
      else if (auto jt = idx.by_label.find(label); !label.empty() && jt != idx.by_label.end())
        score = jt->second;
      const std::string name = dim.value("name", label.empty() ? slot : label);
      // A missing score fails the gate just as a low one does; a score equal to the minimum
      // passes.
      if (!score) {
        reasons.push_back("「" + name + "」缺少评分，未过门槛");
      } else if (*score < min) {
        reasons.push_back("「" + name + "」" + scoring_number_text(*score) + " 低于门槛 " +
                          scoring_number_text(min));
      }
    }
  }
  return {{"final_score", base}, {"gate_pass", reasons.empty()}, {"reasons", reasons}};
}

double calibrate(double raw, const std::string& tenant_id, const std::string& job_type) {
  std::pair<double, double> cal{1.0, 0.0};
  {
    std::lock_guard lock(scoring_cache_mutex());
    auto& per_type = scoring_cache()[tenant_id];
    // The first call for a job type stores the neutral pair (1, 0), later calls find it. The pair
    // is copied out, so the arithmetic runs after the lock is released.
    cal = per_type.emplace(job_type, cal).first->second;
  }
  // Clamped before rounding to one decimal: with the pair (1, 0), 72.46 becomes 724.6, then 725,
  // then 72.5.
  return std::round(scoring_clamp(raw * cal.first + cal.second) * 10.0) / 10.0;
}

void invalidate_cache(const std::string& tenant_id) {
  std::lock_guard lock(scoring_cache_mutex());
  scoring_cache().erase(tenant_id);
}

std::string classify_job_type(const std::string& title, const Json& category) {
  // Lowered because the word list is in lower case; the space keeps a word from forming across the
  // end of the title and the start of the category.
  const std::string text =
      core::lower(title + " " + (category.is_string() ? category.get<std::string>() : ""));
  struct Kind {
    const char* type;
    std::vector<const char*> words;
  };
  static const std::vector<Kind> kinds = {
      {"tech", {"开发", "工程师", "算法", "后端", "前端", "测试", "运维", "数据", "java",
                "python", "c++", "golang", "技术", "架构"}},
      {"sales", {"销售", "客户经理", "商务", "bd", "渠道", "大客户"}},
      {"design", {"设计", "ui", "ux", "视觉", "美术"}},
      {"operations", {"运营", "市场", "推广", "新媒体", "策划"}},
      {"functional", {"人事", "hr", "招聘", "行政", "财务", "会计", "法务"}},
  };
  // The first kind with a matching substring wins, so the order of the list matters: "数据运营" holds
  // words of both tech and operations and gives "tech".
  for (const Kind& k : kinds)
    for (const char* w : k.words)
      if (text.find(w) != std::string::npos) return k.type;
  return "general";
}

std::string fit_to_recommendation(double score) {
  // The bands are tested from the top down, so each line needs only its lower bound: 84.9 fails
  // the first test and gives "yes".
  if (score >= 85) return "strong_yes";
  if (score >= 70) return "yes";
  if (score >= 55) return "neutral";
  if (score >= 40) return "no";
  return "strong_no";
}

}  // namespace korvana::domains::hr::evaluation
