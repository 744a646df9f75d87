// Item picking, time limits, promotion numbering and attempt counting.
#include "src/domains/exam/exam_items.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "src/domains/exam/exam_pickers.hpp"
#include "tests/support/log_capture.hpp"

namespace korvana::domains::exam {
namespace {

// Pins down, with exact ids and numbers, how exam items are chosen, timed, stored and counted. No
// database is involved: small banks are built in memory, passed to the pickers, and the resulting
// item lists go on to the time limit and numbering functions. An item is a bank name plus an id,
// and ids repeat across banks, so tests compare ids within one bank or look at both parts. The
// order of a list matters as well, because an item's place in it becomes its question number.
std::vector<int64_t> qids(const ItemList& items) {
  std::vector<int64_t> out;
  for (const auto& it : items) out.push_back(it.qid);
  return out;
}

// For picks that come out group by group, where only the set of ids matters.
std::vector<int64_t> sorted_qids(const ItemList& items) {
  auto out = qids(items);
  std::sort(out.begin(), out.end());
  return out;
}

// Both ends are included: 1 to 70 in steps of 3 gives 1, 4, and so on up to 70, which is 24 ids.
std::vector<int64_t> id_range(int64_t from, int64_t to, int64_t step = 1) {
  std::vector<int64_t> out;
  for (int64_t i = from; i <= to; i += step) out.push_back(i);
  return out;
}

// `per` entries of each group, ids interleaved the way a real file mixes them.
std::vector<BankEntry> bank_of(const std::vector<std::string>& groups, int per) {
  std::vector<BankEntry> bank;
  // Counts across the groups, so with four groups the first owns 1, 5, 9 and the second 2, 6, 10.
  int64_t id = 0;
  for (int i = 0; i < per; ++i)
    for (const auto& g : groups) bank.push_back({++id, g});
  return bank;
}

// The order counts: balanced picks visit the groups in this sequence, and the expected lists rely
// on it.
const std::vector<std::string> kDims = {"EI", "SN", "TF", "JP"};
const std::vector<std::string> kTypes = {"R", "I", "A", "S", "E", "C"};

std::map<std::string, int> per_bank(const ItemList& items) {
  std::map<std::string, int> n;
  // A bank with no items gets no entry, so the expected maps must leave it out instead of listing
  // it with 0.
  for (const auto& it : items) ++n[it.bank];
  return n;
}

TEST(ExamPickers, CrtByCountFollowsTheStepRule) {
  std::vector<int64_t> odd;
  // Yields the 36 odd ids from 1 to 71, six from each block of twelve.
  for (int g = 0; g < 6; ++g)
    for (int k = 1; k <= 11; k += 2) odd.push_back(12 * g + k);
  struct Case {
    int64_t n;
    std::vector<int64_t> want;
  };
  // A count of 36 takes every second of the 72 questions and 24 every third, which spreads the
  // pick over the whole test. Counts such as 50 and 37 take the first ones in order. More than 72
  // is cut to 72, and zero or less gives an empty list.
  for (const Case& c : {Case{72, id_range(1, 72)}, Case{100, id_range(1, 72)}, Case{36, odd},
                        Case{24, id_range(1, 70, 3)}, Case{50, id_range(1, 50)},
                        Case{37, id_range(1, 37)}, Case{1, {1}}, Case{0, {}}, Case{-4, {}}}) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(qids(pick_crt(c.n)), c.want);
  }
  // The adult form draws on ids 37 to 72 alone, so 40 is capped at 36, and 12 takes every third id
  // starting from 37.
  for (const Case& c : {Case{36, id_range(37, 72)}, Case{40, id_range(37, 72)},
                        Case{12, id_range(37, 70, 3)}, Case{0, {}}}) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(qids(pick_crt_adult(c.n)), c.want);
  }
}

TEST(ExamPickers, BalancedPickTakesEachGroupThenFillsAscending) {
  // Ids 1..40: EI 1,5,9.. SN 2,6,10.. TF 3,7,.. JP 4,8,..
  const auto bank = bank_of(kDims, 10);
  // Two items over four dimensions would be a share of 0, which is raised to 1. That gives 1, 2,
  // 3, 4, and the cut to two leaves only the first two dimensions.
  EXPECT_EQ(qids(pick_balanced("mbti", bank, kDims, 2)), (std::vector<int64_t>{1, 2}));
  // 18: four of each dimension in dimension order, then the two lowest not yet taken.
  EXPECT_EQ(qids(pick_balanced("mbti", bank, kDims, 18)),
            (std::vector<int64_t>{1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15, 4, 8, 12, 16, 17, 18}));
  EXPECT_TRUE(pick_balanced("mbti", bank, kDims, -1).empty());

  // A lopsided bank: the groups come first, in group order, then the fill.
  std::vector<BankEntry> lopsided = {{1, "EI"}, {2, "EI"}, {3, "EI"}, {4, "SN"},
                                     {5, "XX"}, {6, "TF"}, {7, "EI"}};
  // With a share of one, the groups give 1, 4 and 6, and JP has nothing to give. The last place
  // goes to the lowest id not yet taken, which is 2.
  EXPECT_EQ(qids(pick_balanced("mbti", lopsided, kDims, 4)), (std::vector<int64_t>{1, 4, 6, 2}));
}

TEST(ExamPickers, BalancedPickHoldsOnRandomBanks) {
  // A fixed seed makes a failing round come back on the next run.
  std::mt19937 rng(20261214);
  for (int round = 0; round < 300; ++round) {
    std::vector<BankEntry> bank;
    const int size = std::uniform_int_distribution<int>(0, 60)(rng);
    // Ids run from 1 without gaps, so entry `id` sits at index id - 1; the lookup of an item's
    // group below depends on that.
    for (int id = 1; id <= size; ++id)
      bank.push_back({id, kTypes[std::uniform_int_distribution<size_t>(0, 5)(rng)]});
    // The range covers negative counts, zero, and counts beyond the largest bank of 60.
    const int64_t n = std::uniform_int_distribution<int64_t>(-3, 80)(rng);
    SCOPED_TRACE("round " + std::to_string(round) + " n=" + std::to_string(n));
    const ItemList items = pick_balanced("holland", bank, kTypes, n);
    // A short bank gives all it has, with no repeats to make up the number.
    const int64_t want = n <= 0 ? 0 : std::min<int64_t>(n, size);
    // The size is exact, so together with the check for repeated ids it proves that a request at
    // least as large as the bank returns every entry once.
    ASSERT_EQ(static_cast<int64_t>(items.size()), want);
    std::set<int64_t> seen;
    std::map<std::string, int64_t> by_type;
    for (const auto& it : items) {
      EXPECT_EQ(it.bank, "holland");
      EXPECT_TRUE(seen.insert(it.qid).second) << "repeated id " << it.qid;
      ++by_type[bank[static_cast<size_t>(it.qid - 1)].group];
    }
    // Every type gets its share (or all it has) unless the cut took it.
    const int64_t per = std::max<int64_t>(1, n / 6);
    // Below six, one item per type is already more than was asked for, and the cut drops whole
    // types, so no share can be promised. For n = 20 the share is 3, and a type with only 2
    // entries need supply just those 2.
    if (n >= 6) {
      for (const auto& t : kTypes) {
        int64_t have = std::count_if(bank.begin(), bank.end(),
                                     [&](const BankEntry& e) { return e.group == t; });
        EXPECT_GE(by_type[t], std::min(per, have)) << t;
      }
    }
  }
}

TEST(ExamPickers, CombinedSplitsByThresholdAndTimesItsItems) {
  // 23 per dimension makes 92 entries and 15 per type makes 90, enough for every split below to be
  // filled without running short.
  const auto mbti = bank_of(kDims, 23);
  const auto holland = bank_of(kTypes, 15);
  struct Case {
    int64_t total;
    std::map<std::string, int> counts;
    int minutes;
  };
  // The total chooses a split and is not always met: 100 and 72 both give 36 + 18 + 18 = 72 items,
  // and 200 gives the same 127 as 127 does. Going from 108 to 111 adds the three essays and ten
  // minutes. At 1 the single item comes from holland.
  for (const Case& c :
       {Case{127, {{"crt", 36}, {"mbti", 40}, {"holland", 48}, {"essay", 3}}, 55},
        Case{200, {{"crt", 36}, {"mbti", 40}, {"holland", 48}, {"essay", 3}}, 55},
        Case{111, {{"crt", 72}, {"mbti", 18}, {"holland", 18}, {"essay", 3}}, 65},
        Case{108, {{"crt", 72}, {"mbti", 18}, {"holland", 18}}, 55},
        Case{100, {{"crt", 36}, {"mbti", 18}, {"holland", 18}}, 30},
        Case{72, {{"crt", 36}, {"mbti", 18}, {"holland", 18}}, 30},
        Case{36, {{"crt", 24}, {"mbti", 6}, {"holland", 6}}, 20},
        Case{10, {{"crt", 5}, {"mbti", 2}, {"holland", 3}}, 10}, Case{1, {{"holland", 1}}, 10}}) {
    SCOPED_TRACE(c.total);
    const ItemList items = pick_combined_from(c.total, mbti, holland);
    EXPECT_EQ(per_bank(items), c.counts);
    EXPECT_EQ(resolve_time_limit_minutes(items), c.minutes);
  }
  // 127: the adult section, ten of each dimension, eight of each type, in bank order.
  const ItemList full = pick_combined_from(127, mbti, holland);
  // The slices follow the bank order: 36 crt items at 0 to 35, 40 mbti at 36 to 75, 48 holland at
  // 76 to 123, then the three essays.
  EXPECT_EQ(qids(ItemList(full.begin(), full.begin() + 36)), id_range(37, 72));
  // Sorted, because the picker lists one dimension after another. Ten from each of four
  // interleaved dimensions are exactly ids 1 to 40, and eight from each of six types are 1 to 48.
  EXPECT_EQ(sorted_qids(ItemList(full.begin() + 36, full.begin() + 76)), id_range(1, 40));
  EXPECT_EQ(sorted_qids(ItemList(full.begin() + 76, full.begin() + 124)), id_range(1, 48));
  EXPECT_EQ(qids(ItemList(full.end() - 3, full.end())), (std::vector<int64_t>{1, 2, 3}));

  const ItemList everything =
      pick_combined_full_from(id_range(1, 72), bank_of(kDims, 23), bank_of(kTypes, 15));
  // The full form takes whole banks: 72 + 92 + 90 + 3 = 257 items.
  EXPECT_EQ(everything.size(), 72u + 92 + 90 + 3);
}

TEST(ExamItems, TimeLimitRules) {
  // Numbers the items from 1 within the one bank.
  auto many = [](const char* bank, int n) {
    ItemList items;
    for (int i = 1; i <= n; ++i) items.push_back({bank, i});
    return items;
  };
  auto join = [](std::initializer_list<ItemList> parts) {
    ItemList out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  struct Case {
    const char* name;
    ItemList items;
    int minutes;
  };
  // The limit is not a flat rate per item. CRT gets 20 minutes for 36 and 40 for 72, yet 8 for
  // just 5; one essay gets 5 minutes and three get 12. An empty list still yields 10 minutes, so a
  // session never ends up with no time here.
  for (const Case& c : {
           Case{"full combined",
                join({many("crt", 72), many("mbti", 90), many("holland", 90), many("essay", 3)}),
                95},
           Case{"crt 36 alone", many("crt", 36), 20},
           Case{"crt 72 alone", many("crt", 72), 40},
           Case{"crt 5 alone", many("crt", 5), 8},
           Case{"three essays", many("essay", 3), 12},
           Case{"one essay", many("essay", 1), 5},
           Case{"promotion 3", many("promotion", 3), 30},
           Case{"promotion 5 after crt 24", join({many("crt", 24), many("promotion", 5)}), 55},
           Case{"empty", {}, 10},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resolve_time_limit_minutes(c.items), c.minutes);
  }
}

TEST(ExamItems, StoredListsAndAdultForm) {
  // A list of bare numbers carries no bank, and such ids are read as crt.
  EXPECT_EQ(items_of({{"question_ids_json", "[3, 5, 7]"}}),
            (ItemList{{"crt", 3}, {"crt", 5}, {"crt", 7}}));
  // The column may also arrive as parsed JSON instead of text. An entry with an unknown bank or
  // one that is not an object is dropped, and the good ones around it stay.
  EXPECT_EQ(items_of({{"question_ids_json",
                       Json::parse(R"([{"bank":"mbti","qid":4},{"bank":"bogus","qid":1},"x"])")}}),
            (ItemList{{"mbti", 4}}));
  // Text that does not parse counts as no items and must not throw.
  EXPECT_TRUE(items_of({{"question_ids_json", "not json"}}).empty());
  // Writing and reading back keeps both the bank and the order, which is not sorted here.
  EXPECT_EQ(items_from_json(items_to_json({{"essay", 2}, {"crt", 9}})),
            (ItemList{{"essay", 2}, {"crt", 9}}));

  // `none` has no crt item at all, and that must answer false rather than pass because nothing
  // contradicts it.
  ItemList adult, whole, none = {{"mbti", 1}};
  for (int i = 37; i <= 72; ++i) adult.push_back({"crt", i});
  for (int i = 1; i <= 72; ++i) whole.push_back({"crt", i});
  // Shows that only crt items are judged: an mbti item with id 1 does not spoil the adult form,
  // while crt ids below 37 in `whole` do.
  adult.push_back({"mbti", 1});
  EXPECT_TRUE(is_crt_adult_form(adult));
  EXPECT_FALSE(is_crt_adult_form(whole));
  EXPECT_FALSE(is_crt_adult_form(none));
  // The type is compared without regard to case.
  EXPECT_TRUE(is_promotion("Promotion"));
  EXPECT_FALSE(is_promotion(""));
}

TEST(ExamItems, PromotionAnswersFollowTheGlobalNumber) {
  const ItemList mixed = {
      {"crt", 1}, {"mbti", 2}, {"holland", 3}, {"promotion", 1}, {"promotion", 2}};
  // The key is the item's place in the whole session, counted from 1, and the value its number
  // within the promotion bank: places 4 and 5 map to 1 and 2.
  EXPECT_EQ(promotion_seq_to_gseq(mixed), (std::map<std::string, int64_t>{{"4", 1}, {"5", 2}}));
  // Must exist before the call below, or the message about the skipped answer would not be
  // captured.
  korvana::testing::LogCapture logs;
  // An answer may be plain text or an object, where "text" is preferred to "answer". Place 2 holds
  // an mbti item, so its answer is left out and logged.
  const Json raw = {{"4", "答一"},
                    {"5", {{"text", "答二"}, {"answer", "ignored"}}},
                    {"2", "not a promotion item"}};
  EXPECT_EQ(promotion_answers_by_gseq(raw, mixed),
            (std::map<std::string, std::string>{{"1", "答一"}, {"2", "答二"}}));
  EXPECT_TRUE(logs.has("[promotion] 答案 seq=2 映射不到 gseq(本场 2 个 promotion 题),跳过"))
      << logs.text();

  // Older pure promotion sessions: no map, seq is the number.
  const Json legacy = {{"3", {{"answer", 7}}}, {"x", "kept as is"}};
  EXPECT_EQ(promotion_answers_by_gseq(legacy, {}),
            (std::map<std::string, std::string>{{"3", "7"}, {"x", "kept as is"}}));
}

TEST(ExamItems, AttemptCounting) {
  // The first and third entries have crt ids in the adult range 37 to 72. The third has a null
  // answer, so it counts as an adult item but not as answered. The fourth is a bare value without
  // a bank, which still counts as answered.
  const Json answers = {{"1", {{"bank", "crt"}, {"qid", 37}, {"answer", 2}}},
                        {"2", {{"bank", "crt"}, {"qid", 12}, {"answer", 1}}},
                        {"3", {{"bank", "crt"}, {"qid", 40}, {"answer", nullptr}}},
                        {"4", 3}};
  const Json finished = {{"answers_json", dump_stored(answers)},
                         {"finished_at", "2026-12-14 10:00:00.000000"},
                         {"subject_type", "candidate"}};
  EXPECT_EQ(count_crt_adult_in_attempt(finished), 2);
  EXPECT_EQ(count_answered(finished), 3);
  // Unreadable answers count as none given.
  EXPECT_EQ(count_answered({{"answers_json", "{broken"}}), 0);

  struct Case {
    const char* name;
    Json attempt;
    int64_t total;
    bool incomplete;
  };
  // Each copy differs from the finished attempt in a single field, so that field alone explains
  // the different result.
  Json employee = finished;
  employee["subject_type"] = "employee";
  Json running = finished;
  running["finished_at"] = nullptr;
  // 3 of 5 is enough and 3 of 6 is not, so exactly half is still incomplete. Employees and running
  // attempts are not flagged even at 3 of 100, and a total of 0 is not flagged either.
  for (const Case& c :
       {Case{"3 of 5 answered", finished, 5, false}, Case{"3 of 6 answered", finished, 6, true},
        Case{"employee", employee, 100, false}, Case{"not finished", running, 100, false},
        Case{"no items", finished, 0, false}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_recruit_incomplete(c.attempt, c.total), c.incomplete);
  }

  // Without adult answers to go by, the total has to come from the session.
  const Json no_adult = {{"answers_json", "{}"}};
  struct Total {
    Json attempt;
    Json session;
    int64_t want;
  };
  // Adult items found in the attempt win: 2, although the session says 72. Otherwise a combined
  // session counts only its crt part, 36 of 127 or 24 of 36, matching the picker's split, and the
  // full form counts 72. The "crt" and "custom" rows return question_count as it is.
  for (const Total& t :
       {Total{finished, {{"test_type", "crt"}, {"question_count", 72}}, 2},
        Total{no_adult, {{"test_type", "crt"}, {"question_count", 24}}, 24},
        Total{no_adult, {{"test_type", "combined_full"}, {"question_count", 255}}, 72},
        Total{no_adult, {{"test_type", "combined"}, {"question_count", 127}}, 36},
        Total{no_adult, {{"test_type", "combined"}, {"question_count", 36}}, 24},
        Total{no_adult, {{"test_type", "custom"}, {"question_count", 9}}, 9}}) {
    EXPECT_EQ(resolve_crt_total(t.attempt, t.session), t.want) << t.session;
  }
}

}  // namespace
}  // namespace korvana::domains::exam
