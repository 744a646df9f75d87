// Whether a candidate's job signals clearly miss the job scope being worked:
// the site's job of the conversation (one text or several) and the job the
// candidate expects (the "期望" line of the summary) against the scope's
// title and keywords. Conservative: missing or generic signals never block,
// and a site job that fits wins over a differing expectation. Pure.
#pragma once
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace korvana::browser::chat {

struct ScopeJob {
  std::string title;
  std::vector<std::string> keywords;
};

// (mismatch, reason); the reason quotes values like 'x' and lists like ['a'].
struct ScopeVerdict {
  bool mismatch = false;
  std::string reason;
};

// The job of the summary's "期望：" line without a leading place ("城市·")
// and a trailing salary range ("3-8K"); absent when nothing is left.
std::optional<std::string> extract_expected_job(const std::optional<std::string>& base_info);

// One signal against the scope; `scope_title` lower-cased and trimmed,
// `scope_kw` lower-cased trimmed keywords, `scope_chars` the title's CJK
// characters (UTF-8, one per entry).
std::pair<bool, std::string> signal_overlaps_scope(const std::string& sig,
                                                   const std::string& scope_title,
                                                   const std::set<std::string>& scope_kw,
                                                   const std::set<std::string>& scope_chars);

ScopeVerdict is_scope_mismatch(const std::vector<std::string>& candidate_jobs,
                               const std::optional<std::string>& base_info,
                               const std::optional<ScopeJob>& scope_job);

}  // namespace korvana::browser::chat
