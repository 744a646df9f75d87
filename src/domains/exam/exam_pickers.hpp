// Item picking for each bank and test type. The arithmetic pickers are pure;
// the bank pickers read the shared question tables (ascending id), and the
// promotion picker reads the tenant's paper.
//
// A count of zero or less picks nothing (promotion ignores the count).
// Refusals are http::HttpException 400 with the text the HR page shows.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "src/domains/exam/exam_items.hpp"

namespace korvana::domains::exam {

// One question of a choice bank: its id and its dimension (MBTI) or type
// (Holland).
struct BankEntry {
  int64_t id = 0;
  std::string group;
};

// n >= 72: ids 1..72; n == 36: the odd positions of every group; otherwise
// every (72 / n)-th id from 1, n of them.
ItemList pick_crt(int64_t n);
// The adult section: n >= 36: ids 37..72; otherwise every (36 / n)-th id
// from 37.
ItemList pick_crt_adult(int64_t n);
// Balanced over `groups` (in that order): the first max(1, n / groups) ids of
// each, then the remaining ids ascending, cut to n. `bank` is sorted by id.
ItemList pick_balanced(const std::string& bank_name, const std::vector<BankEntry>& bank,
                       const std::vector<std::string>& groups, int64_t n);
// {essay, 1} .. {essay, n}.
ItemList pick_essay(int64_t n);

// The combined test's split for a total t (CRT, MBTI, Holland, essay).
struct CombinedSplit {
  int64_t crt = 0;
  bool crt_adult = false;
  int64_t mbti = 0, holland = 0, essay = 0;
};
CombinedSplit combined_split(int64_t total);
// Builds a combined test over the given banks: CRT, MBTI, Holland, essay.
ItemList pick_combined_from(int64_t total, const std::vector<BankEntry>& mbti,
                            const std::vector<BankEntry>& holland);
// Every CRT, MBTI and Holland id ascending, then three essay placeholders.
ItemList pick_combined_full_from(const std::vector<int64_t>& crt_ids,
                                 const std::vector<BankEntry>& mbti,
                                 const std::vector<BankEntry>& holland);

// ---- over the stored banks ----

std::vector<BankEntry> load_mbti_bank();
std::vector<BankEntry> load_holland_bank();
std::vector<int64_t> load_crt_ids();

ItemList pick_mbti(int64_t n);     // dimensions EI, SN, TF, JP
ItemList pick_holland(int64_t n);  // types R, I, A, S, E, C
ItemList pick_combined(int64_t total);
ItemList pick_combined_full();
// The questions of the tenant's published paper, numbered 1, 2, 3 ...
// through its sections in order. 400 without a paper id, for a paper of
// another tenant or a missing one, for an unpublished paper and for a paper
// without questions.
ItemList pick_promotion(std::optional<int64_t> paper_id, const std::string& tenant_id);

}  // namespace korvana::domains::exam
