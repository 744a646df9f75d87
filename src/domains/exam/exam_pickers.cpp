/*
 * Decides which questions make up a test, as a list of bank name and id pairs. The CRT and essay
 * pickers compute ids from the count alone, while the MBTI and Holland ones load id and group from
 * the question tables and spread the picks over the groups. Combined tests split a total into
 * shares and join the pickers' results. The functions ending in _from take their banks as
 * arguments, so they run without the database.
 */
#include "src/domains/exam/exam_pickers.hpp"

#include <algorithm>
#include <set>

#include "src/domains/hr/tables/exam_tables.hpp"
#include "src/http/response.hpp"
#include "src/storage/table.hpp"

namespace korvana::domains::exam {

namespace {

const std::vector<std::string> pickers_kMbtiDimensions = {"EI", "SN", "TF", "JP"};
const std::vector<std::string> pickers_kHollandTypes = {"R", "I", "A", "S", "E", "C"};

// The id order set here is what makes pick_balanced take the lowest ids of each group and lets the
// full test list its ids ascending without sorting.
std::vector<BankEntry> pickers_load_bank_entries(const storage::Table& table,
                                                 const char* group_column) {
  storage::SelectOptions opts;
  opts.columns = {"id", group_column};
  opts.order_by = "id";
  std::vector<BankEntry> out;
  for (const Json& row : storage::select(table, {}, opts)) {
    out.push_back({row["id"].get<int64_t>(), json_str(row, group_column)});
  }
  return out;
}

[[noreturn]] void pickers_refuse(const std::string& text) { throw http::HttpException(400, text); }

}  // namespace

ItemList pick_crt(int64_t n) {
  ItemList items;
  if (n <= 0) return items;
  if (n >= 72) {
    for (int64_t id = 1; id <= 72; ++id) items.push_back({"crt", id});
  } else if (n == 36) {
    // The ids are treated as six groups of twelve; g = 1 yields 13, 15, 17, 19, 21 and 23, and the
    // six groups together give 36 items.
    for (int64_t g = 0; g < 6; ++g)
      for (int64_t k = 1; k <= 11; k += 2) items.push_back({"crt", 12 * g + k});
  } else {
    // Integer division keeps the last id within 72: n = 24 steps by 3 from 1 to 70. From n = 37
    // the step is 1, so the result is simply ids 1 to n.
    const int64_t step = 72 / n;
    for (int64_t i = 0; i < n; ++i) items.push_back({"crt", 1 + i * step});
  }
  return items;
}

ItemList pick_crt_adult(int64_t n) {
  ItemList items;
  if (n <= 0) return items;
  if (n >= 36) {
    for (int64_t id = kCrtAdultMinQid; id <= 72; ++id) items.push_back({"crt", id});
  } else {
    // With n = 10 the step is 3, giving 37, 40 and so on up to 64.
    const int64_t step = 36 / n;
    for (int64_t i = 0; i < n; ++i) items.push_back({"crt", kCrtAdultMinQid + i * step});
  }
  return items;
}

// `groups` must not be empty, because its size is a divisor. The result runs group by group, then
// the fill-ups, so it is not in id order overall. A bank with too few entries gives fewer than n
// items.
ItemList pick_balanced(const std::string& bank_name, const std::vector<BankEntry>& bank,
                       const std::vector<std::string>& groups, int64_t n) {
  ItemList items;
  if (n <= 0) return items;
  // With n = 18 over four groups, each gives up to 4, and the fill pass below adds the 2 lowest
  // ids left.
  const int64_t per = std::max<int64_t>(1, n / static_cast<int64_t>(groups.size()));
  std::set<int64_t> taken;
  for (const auto& g : groups) {
    int64_t got = 0;
    for (const auto& e : bank) {
      if (got >= per) break;
      if (e.group != g) continue;
      items.push_back({bank_name, e.id});
      taken.insert(e.id);
      ++got;
    }
  }
  // This pass ignores the group, so it also makes up for groups that ran short; `taken` keeps an
  // id from being picked twice.
  for (const auto& e : bank) {
    if (static_cast<int64_t>(items.size()) >= n) break;
    if (taken.count(e.id)) continue;
    items.push_back({bank_name, e.id});
    taken.insert(e.id);
  }
  // Needed when n is below the number of groups: n = 3 over six types collects one of each, and
  // the cut keeps the first three groups.
  if (static_cast<int64_t>(items.size()) > n) items.resize(static_cast<size_t>(n));
  return items;
}

// The ids are plain positions; no table is read.
ItemList pick_essay(int64_t n) {
  ItemList items;
  for (int64_t i = 1; i <= n; ++i) items.push_back({"essay", i});
  return items;
}

// Fixed splits add up to their threshold, as 36 + 40 + 48 + 3 = 127, so a total between two
// thresholds gets the lower one's size: 120 gives 111 items. The order of the tests matters, since
// each relies on the higher ones having failed.
CombinedSplit combined_split(int64_t t) {
  if (t >= 127) return {36, true, 40, 48, 3};
  if (t >= 111) return {72, false, 18, 18, 3};
  if (t >= 108) return {72, false, 18, 18, 0};
  if (t >= 72) return {36, false, 18, 18, 0};
  if (t == 36) return {24, false, 6, 6, 0};
  CombinedSplit s;
  s.crt = t / 2;
  s.mbti = (t - s.crt) / 2;
  // Holland takes the remainder so that the shares add up to t: 50 splits into 25, 12 and 13.
  s.holland = t - s.crt - s.mbti;
  return s;
}

// A share that its bank cannot fill is not made up from another bank, so the test can be shorter
// than the split.
ItemList pick_combined_from(int64_t total, const std::vector<BankEntry>& mbti,
                            const std::vector<BankEntry>& holland) {
  const CombinedSplit s = combined_split(total);
  ItemList items = s.crt_adult ? pick_crt_adult(s.crt) : pick_crt(s.crt);
  for (auto&& picked :
       {pick_balanced("mbti", mbti, pickers_kMbtiDimensions, s.mbti),
        pick_balanced("holland", holland, pickers_kHollandTypes, s.holland), pick_essay(s.essay)}) {
    items.insert(items.end(), picked.begin(), picked.end());
  }
  return items;
}

ItemList pick_combined_full_from(const std::vector<int64_t>& crt_ids,
                                 const std::vector<BankEntry>& mbti,
                                 const std::vector<BankEntry>& holland) {
  ItemList items;
  for (int64_t id : crt_ids) items.push_back({"crt", id});
  for (const auto& e : mbti) items.push_back({"mbti", e.id});
  for (const auto& e : holland) items.push_back({"holland", e.id});
  for (const auto& e : pick_essay(3)) items.push_back(e);
  return items;
}

std::vector<BankEntry> load_mbti_bank() {
  return pickers_load_bank_entries(hr::mbti_question_table(), "dimension");
}

std::vector<BankEntry> load_holland_bank() {
  return pickers_load_bank_entries(hr::holland_question_table(), "holland_type");
}

std::vector<int64_t> load_crt_ids() {
  std::vector<int64_t> ids;
  for (const auto& e : pickers_load_bank_entries(hr::crt_question_table(), "group_code"))
    ids.push_back(e.id);
  return ids;
}

ItemList pick_mbti(int64_t n) {
  // Returns before the bank is loaded, which spares a table read when nothing is wanted.
  if (n <= 0) return {};
  return pick_balanced("mbti", load_mbti_bank(), pickers_kMbtiDimensions, n);
}

ItemList pick_holland(int64_t n) {
  if (n <= 0) return {};
  return pick_balanced("holland", load_holland_bank(), pickers_kHollandTypes, n);
}

ItemList pick_combined(int64_t total) {
  return pick_combined_from(total, load_mbti_bank(), load_holland_bank());
}

ItemList pick_combined_full() {
  return pick_combined_full_from(load_crt_ids(), load_mbti_bank(), load_holland_bank());
}

ItemList pick_promotion(std::optional<int64_t> paper_id, const std::string& tenant_id) {
  if (!paper_id) pickers_refuse("晋升场次必须指定 paper_id（已发布的题库试卷）");
  // Id and tenant are matched in one query, so another company's paper gets the same refusal as a
  // missing one.
  auto paper = storage::select_one(hr::promotion_paper_table(),
                                   storage::Where().eq("id", *paper_id).eq("tenant_id", tenant_id));
  if (!paper) pickers_refuse("试卷 " + std::to_string(*paper_id) + " 不存在或不属于本企业");
  if (json_str(*paper, "status") != "published")
    pickers_refuse("试卷未发布，不能建场次（请先在校对页确认并发布）");
  // Unreadable section text falls back to an empty array and ends in the refusal for a paper
  // without questions.
  const Json sections = parse_json_or(json_str(*paper, "sections_json"), Json::array());
  ItemList items;
  if (sections.is_array()) {
    for (const Json& section : sections) {
      if (!section.is_object()) continue;
      auto qs = section.find("questions");
      if (qs == section.end() || !qs->is_array()) continue;
      // Numbering follows the items gathered so far, not the section: sections of 2 and 3
      // questions give 1 to 5, and a skipped section uses up no number. Only the number of
      // questions matters here; their content is not looked at.
      for (size_t i = 0; i < qs->size(); ++i)
        items.push_back({"promotion", static_cast<int64_t>(items.size()) + 1});
    }
  }
  if (items.empty()) pickers_refuse("试卷没有题目");
  return items;
}

}  // namespace korvana::domains::exam
