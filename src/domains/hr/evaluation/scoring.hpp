// Scoring of candidate profiles: the weighted radar total, the gate of a
// job's special dimensions, the calibration of raw scores, job types and
// recommendation words. Pure arithmetic: the model gives sub-scores, this
// code weights, clamps, rounds and bands them.
//
//   int64_t base = weighted_total_score(radar, weights);      // 0..100
//   Json gate = apply_special_dimensions(base, profile, special);
//   double score = calibrate(gate["final_score"], "c1", classify_job_type("后端", nullptr));
//   std::string word = fit_to_recommendation(score);           // "yes"
#pragma once
#include <cstdint>
#include <string>

#include "src/core/json.hpp"

namespace korvana::domains::hr::evaluation {

// The version text of the current profile format (stored in signal_version).
inline constexpr const char* kMegaProfileVersion = "mega_v2";

// The radar label of the job-match dimension.
inline constexpr const char* kJobMatchLabel = "岗位匹配";

// radar {slots, labels, scores}; weights slot -> weight (null or empty: the
// job-match score alone, else the mean of all scores). Weights that are not
// positive numbers and slots without a score are left out; the total is
// rounded half to even and clamped to 0..100.
int64_t weighted_total_score(const Json& radar, const Json& weights);

// special: list of {slot or label, min_score[, name]} (null: no gate). A
// dimension whose radar score lies below its min_score fails the gate with
// a reason. {final_score: base, gate_pass, reasons}.
// `profile` is a profile row (signals_json text or record) or the signals.
Json apply_special_dimensions(double base, const Json& profile, const Json& special);

// The raw score on the tenant's calibration for the job type (no
// calibration data: the raw score clamped to 0..100, one decimal).
double calibrate(double raw, const std::string& tenant_id, const std::string& job_type);
// Drops the tenant's cached calibration.
void invalidate_cache(const std::string& tenant_id);

// "tech", "sales", "operations", "design", "functional" or "general" from
// the title and the site's job category (null or text).
std::string classify_job_type(const std::string& title, const Json& category);

// ≥85 "strong_yes", ≥70 "yes", ≥55 "neutral", ≥40 "no", else "strong_no".
std::string fit_to_recommendation(double score);

}  // namespace korvana::domains::hr::evaluation
