// Scoring at the hand-in: the adult-section percentile, the MBTI and
// Holland results, the duration, and whole hand-ins per module.
#include "src/domains/exam/exam_scoring.hpp"

#include <algorithm>
#include <thread>

#include "src/core/cancel.hpp"
#include "src/domains/exam/attempt_analysis.hpp"
#include "src/domains/exam/candidate_merge.hpp"
#include "src/domains/exam/exam_board.hpp"
#include "src/domains/exam/exam_items.hpp"
#include "src/domains/exam/exam_sessions.hpp"
#include "src/http/response.hpp"
#include "tests/domains/exam/exam_fixture.hpp"

namespace korvana::domains::exam {
namespace {

using korvana::testing::ExamDbTest;
using korvana::testing::kExamTenant;

TEST(ExamPercentile, BandsAndLabels) {
  struct Case {
    const char* name;
    std::vector<int64_t> refs;
    int64_t raw;
    std::string band, label;
  };
  std::vector<int64_t> twenty(15, 10);
  twenty.insert(twenty.end(), 5, 25);
  for (const Case& c : {
           Case{"nine references", {1, 2, 3, 4, 5, 6, 7, 8, 9}, 30, "",
                "成人段 30/36（参照组不足，暂不出百分位）"},
           Case{"middle", {10, 20, 20, 30, 30, 30, 31, 32, 33, 35}, 30, "前55%",
                "申请者前 55% · 推理中等（参照组 n=10）"},
           // 100 - 87.5 = 12.5: halves go to the even neighbour.
           Case{"half to even", twenty, 25, "前12%", "申请者前 12% · 推理优秀（参照组 n=20）"},
           Case{"below all", {10, 10, 10, 10, 10, 10, 10, 10, 10, 10}, 5, "前99%",
                "申请者前 99% · 推理偏下（参照组 n=10）"},
           Case{"above all", {10, 10, 10, 10, 10, 10, 10, 10, 10, 10}, 36, "前1%",
                "申请者前 1% · 推理卓越（参照组 n=10）"},
       }) {
    SCOPED_TRACE(c.name);
    const CrtAdultScore s = crt_adult_percentile(c.raw, c.refs);
    EXPECT_EQ(s.raw, c.raw);
    EXPECT_EQ(s.band, c.band);
    EXPECT_EQ(s.label, c.label);
  }
}

TEST(ExamTypeResults, TiesAndOrder) {
  EXPECT_EQ(mbti_result({{"E", 5}, {"I", 5}, {"S", 3}, {"N", 1}, {"T", 0}, {"F", 2}, {"J", 4}})["type"],
            "ISFJ");
  const Json holland = holland_result({{"R", 0}, {"I", 4}, {"A", 4}, {"S", 2}, {"E", 0}, {"C", 0}});
  EXPECT_EQ(holland["top3"], Json::array({"I", "A", "S"}));
  EXPECT_EQ(holland["code"], "IAS");
  EXPECT_EQ(holland_result({{"C", 1}})["top3"], Json::array({"C"}));
  struct D {
    int64_t elapsed, paused, duration;
  };
  for (const D& d : {D{100, 35, 65}, D{10, 50, 0}, D{10, -5, 10}, D{0, 0, 0}})
    EXPECT_EQ(duration_seconds(d.elapsed, d.paused), d.duration) << d.elapsed << "/" << d.paused;
}

class ExamScoringTest : public ExamDbTest {
 protected:
  void SetUp() override {
    ExamDbTest::SetUp();
    for (const Json& q : storage::select(hr::crt_question_table()))
      keys_[q["id"].get<int64_t>()] = q["correct_answer"].get<int64_t>();
  }
  // A session of `type` and `count` and its items.
  std::pair<int64_t, ItemList> session(const std::string& type, int64_t count,
                                       const std::string& tenant = kExamTenant) {
    CreateSessionArgs a;
    a.tenant_id = tenant;
    a.test_type = type;
    a.question_count = count;
    const Json s = create_session_internal(a);
    return {s["id"].get<int64_t>(), items_of(session_row(s["id"].get<int64_t>()))};
  }
  // `pick(item)` gives the answer (nothing: unanswered).
  // Started ten minutes ago (a pace no speed check flags); `extra` columns
  // replace the defaults.
  int64_t attempt(int64_t sid, const ItemList& items,
                  const std::function<std::optional<int64_t>(const ExamItem&)>& pick,
                  bool finished = false, const Json& extra = Json::object()) {
    Json answers = Json::object();
    for (size_t i = 0; i < items.size(); ++i)
      if (auto v = pick(items[i]))
        answers[std::to_string(i + 1)] = {{"bank", items[i].bank}, {"qid", items[i].qid}, {"answer", *v}};
    Json row = {{"tenant_id", kExamTenant},
                {"session_id", sid},
                {"candidate_name", "考生"},
                {"answers_json", dump_stored(answers)},
                {"started_at", core::to_stored_text(core::now_utc() - std::chrono::minutes(10))}};
    if (finished) row["finished_at"] = core::to_stored_text(core::now_utc());
    for (const auto& [k, v] : extra.items()) row[k] = v;
    return storage::insert(hr::exam_attempt_table(), row);
  }
  // A wrong option for the CRT item (never its key; varies with the key).
  int64_t wrong(const ExamItem& it) { return keys_[it.qid] % 6 + 1; }
  static Json row_of(int64_t id) {
    return *storage::select_one(hr::exam_attempt_table(), storage::Where().eq("id", id));
  }
  std::map<int64_t, int64_t> keys_;
};

TEST_F(ExamScoringTest, CombinedTestScoresEachPartOnlyWhenEnoughIsAnswered) {
  const auto [sid, items] = session("combined", 127);
  struct Case {
    int adult_answered, mbti_answered;
    bool reasoning, mbti;
  };
  for (const Case& c : {Case{33, 32, true, true}, Case{32, 31, false, false}}) {
    SCOPED_TRACE(std::to_string(c.adult_answered) + "/" + std::to_string(c.mbti_answered));
    int adult = 0, mbti = 0;
    const int64_t id = attempt(sid, items, [&](const ExamItem& it) -> std::optional<int64_t> {
      if (it.bank == "crt" && adult < c.adult_answered) return ++adult, keys_[it.qid];
      if (it.bank == "mbti" && mbti < c.mbti_answered) return ++mbti, 1;
      if (it.bank == "holland") return 1;
      return std::nullopt;
    });
    const HandIn h = hand_in(id, 0);
    ASSERT_TRUE(h.scored_now);
    const Json row = row_of(id);
    if (c.reasoning) {
      EXPECT_EQ(row["raw_score"], c.adult_answered);
      EXPECT_EQ(row["iq_label"], "成人段 33/36（参照组不足，暂不出百分位）");
      EXPECT_EQ(h.answer["iq_label"], row["iq_label"]);
    } else {
      EXPECT_TRUE(row["raw_score"].is_null());
      EXPECT_EQ(row["iq_band"], "");
      EXPECT_EQ(row["iq_label"], "");
    }
    EXPECT_EQ(row["mbti_result_json"].is_string(), c.mbti);
    EXPECT_EQ(h.answer["mbti_type"].get<std::string>().size(), c.mbti ? 4u : 0u);
    EXPECT_EQ(h.answer["holland_code"].get<std::string>().empty(), false);
    EXPECT_EQ(h.answer["crt_total"], 36);
    EXPECT_FALSE(row["mbti_finished_at"].is_null());
    EXPECT_FALSE(row["essay_finished_at"].is_null());
  }
}

TEST_F(ExamScoringTest, FullCrtAnswersTheWholePartAndStoresTheAdultSection) {
  const auto [sid, items] = session("crt", 72);
  int young_right = 0, adult_right = 0;
  const int64_t id = attempt(sid, items, [&](const ExamItem& it) -> std::optional<int64_t> {
    int& right = it.qid >= kCrtAdultMinQid ? adult_right : young_right;
    if (right < 30) return ++right, keys_[it.qid];
    return 0;  // answered, never a key
  });
  const HandIn h = hand_in(id, 0);
  EXPECT_EQ(h.answer["raw_score"], 60);
  EXPECT_EQ(h.answer["crt_total"], 72);
  EXPECT_EQ(row_of(id)["raw_score"], 30);
}

TEST_F(ExamScoringTest, TheBoardGivesARowWithoutAnAdultScoreTheCountItsTakerWasTold) {
  struct Case {
    const char* type;
    int64_t count;
    int right;          // reasoning answers given with their key
    int answered;       // reasoning answers given at all
    bool as_text;       // answers stored as text ("3"), as some clients send
    bool adult_scored;  // the row has a score of its adult section
  };
  // The last two: too few adult answers for a score, and a whole section.
  for (const Case& c : {Case{"crt", 3, 2, 3, false, false}, Case{"crt", 10, 0, 10, false, false},
                        Case{"crt", 10, 7, 10, true, false}, Case{"combined", 127, 20, 30, false, false},
                        Case{"crt", 72, 40, 72, false, true}}) {
    SCOPED_TRACE(std::string(c.type) + " " + std::to_string(c.count) + " right " + std::to_string(c.right));
    const auto [sid, items] = session(c.type, c.count);
    int given = 0;
    const int64_t id = attempt(sid, items, [&](const ExamItem& it) -> std::optional<int64_t> {
      if (it.bank != "crt") return 1;
      if (given >= c.answered) return std::nullopt;
      return given++ < c.right ? keys_[it.qid] : wrong(it);
    });
    if (c.as_text) {
      Json answers = parse_json_or(json_str(row_of(id), "answers_json"), Json::object());
      for (auto& [k, v] : answers.items()) v["answer"] = std::to_string(v["answer"].get<int64_t>());
      storage::update(hr::exam_attempt_table(), {{"answers_json", dump_stored(answers)}},
                      storage::Where().eq("id", id));
    }
    // Not handed in: nothing to show.
    EXPECT_FALSE(build_board(session_row(sid), {})["crt_correct"].contains(std::to_string(id)));
    const Json told = hand_in(id, 0).answer;
    const Json board = build_board(session_row(sid), {});
    ASSERT_EQ(board["attempts"].size(), 1u);
    EXPECT_EQ(board["attempts"][0]["raw_score"].is_null(), !c.adult_scored);
    if (c.adult_scored) {
      EXPECT_FALSE(board["crt_correct"].contains(std::to_string(id)));
      continue;
    }
    EXPECT_EQ(board["crt_correct"][std::to_string(id)],
              (Json{{"correct", told["raw_score"]}, {"total", told["crt_total"]}}));
    EXPECT_EQ(told["raw_score"], c.right);
  }
}

TEST_F(ExamScoringTest, EarlierApplicantsFormTheReferenceGroupFromTen) {
  const auto [sid, items] = session("crt", 72);
  int applicant = 0;  // each attempt is another applicant's
  auto adult_right = [&](int right, int entries) {
    int n = 0;
    return attempt(
        sid, items,
        [&, right, entries](const ExamItem& it) -> std::optional<int64_t> {
          if (it.qid < kCrtAdultMinQid || n >= entries) return std::nullopt;
          return n++ < right ? keys_[it.qid] : 0;
        },
        true, {{"data_id", "cv:" + std::to_string(++applicant)}});
  };
  for (int i = 0; i < 9; ++i) adult_right(20, 36);
  adult_right(35, 29);  // too few adult entries to count
  // Attempts handed in before the reference rows existed enter the pool
  // through the start-up fill, once.
  EXPECT_EQ(backfill_crt_references(), 10);
  EXPECT_EQ(backfill_crt_references(), 0);
  const auto take = [&](int right) {
    int n = 0;
    return attempt(
        sid, items,
        [&](const ExamItem& it) -> std::optional<int64_t> {
          if (it.qid < kCrtAdultMinQid) return std::nullopt;
          return n++ < right ? keys_[it.qid] : 0;
        },
        false, {{"data_id", "cv:" + std::to_string(++applicant)}});
  };
  const int64_t ninth = take(30);
  EXPECT_EQ(hand_in(ninth, 0).answer["iq_band"], "");
  // The attempt handed in above now counts too: ten references.
  const int64_t tenth = take(25);
  const Json answer = hand_in(tenth, 0).answer;
  EXPECT_EQ(answer["iq_band"], "前10%");
  EXPECT_EQ(answer["iq_label"], "申请者前 10% · 推理优秀（参照组 n=10）");
}

TEST_F(ExamScoringTest, OnlyEachCandidatesFirstValidAttemptEntersThePool) {
  const auto [sid, items] = session("crt", 72);
  // `right` of the 36 adult items right, the others wrong (varied options).
  auto adult = [&](int right) {
    return [&, right, n = 0](const ExamItem& it) mutable -> std::optional<int64_t> {
      if (it.qid < kCrtAdultMinQid) return std::nullopt;
      return n++ < right ? keys_[it.qid] : wrong(it);
    };
  };
  const std::string earlier = core::to_stored_text(core::now_utc() - std::chrono::minutes(1));
  // Ten honest first attempts, one per candidate.
  for (int i = 0; i < 10; ++i)
    attempt(sid, items, adult(20 + i), true,
            {{"data_id", "d" + std::to_string(i)}, {"finished_at", earlier}});
  // Attempts that must not count: a retake, answers all on one option, all
  // wrong, and one handed in faster than anyone can read (even with a
  // reported pause that took the stored duration to 0).
  attempt(sid, items, adult(36), true, {{"data_id", "d0"}});
  for (int i = 0; i < 11; ++i) {
    attempt(sid, items, [](const ExamItem&) { return 1; }, true,
            {{"data_id", "same" + std::to_string(i)}});
    attempt(sid, items, adult(0), true, {{"data_id", "wrong" + std::to_string(i)}});
  }
  attempt(sid, items, adult(36), true,
          {{"data_id", "fast"},
           {"started_at", core::to_stored_text(core::now_utc() - std::chrono::milliseconds(550))},
           {"duration_sec", 0}});

  backfill_crt_references();
  std::vector<int64_t> refs = crt_adult_reference_scores(kExamTenant);
  std::sort(refs.begin(), refs.end());
  EXPECT_EQ(refs, (std::vector<int64_t>{20, 21, 22, 23, 24, 25, 26, 27, 28, 29}));

  // A 12/36 taker elsewhere is placed among the honest applicants only.
  int n = 0;
  const int64_t taker = attempt(
      sid, items,
      [&](const ExamItem& it) -> std::optional<int64_t> {
        if (it.qid < kCrtAdultMinQid) return std::nullopt;
        return n++ < 12 ? keys_[it.qid] : wrong(it);
      },
      false, {{"data_id", "taker"}});
  const Json answer = hand_in(taker, 0).answer;
  EXPECT_EQ(answer["iq_band"], "前99%");
  EXPECT_EQ(answer["iq_label"], "申请者前 99% · 推理偏下（参照组 n=10）");

  // A retake handed in through the hand-in does not enter the pool either.
  const int64_t retake = attempt(sid, items, adult(36), false, {{"data_id", "d1"}});
  ASSERT_TRUE(hand_in(retake, 0).scored_now);
  EXPECT_EQ(crt_adult_reference_scores(kExamTenant).size(), 11u);  // the 12/36 taker joined
}

// Walk-ins of a company's own link are no reference until HR merges them
// into candidates: ten throw-away 9/36 walk-ins move nobody's band.
TEST_F(ExamScoringTest, WalkInsEnterThePoolOnlyOnceMerged) {
  const auto [sid, items] = session("crt", 72);
  auto adult = [&](int right) {
    return [&, right, n = 0](const ExamItem& it) mutable -> std::optional<int64_t> {
      if (it.qid < kCrtAdultMinQid) return std::nullopt;
      return n++ < right ? keys_[it.qid] : wrong(it);
    };
  };
  for (int i = 0; i < 10; ++i) {
    const int64_t w = attempt(sid, items, adult(9), false,
                              {{"data_id", "exam:00000000000" + std::to_string(i)}});
    ASSERT_TRUE(hand_in(w, 0).scored_now);
  }
  const int64_t taker = attempt(sid, items, adult(12), false, {{"data_id", "cv:taker"}});
  EXPECT_EQ(hand_in(taker, 0).answer["iq_label"], "成人段 12/36（参照组不足，暂不出百分位）");
  EXPECT_TRUE(crt_adult_reference_scores(kExamTenant).size() == 1u);  // the taker alone
  // HR merges the walk-ins into candidates: they count from then on.
  for (int i = 0; i < 10; ++i)
    storage::update(hr::exam_crt_reference_table(), {{"data_id", "cv:m" + std::to_string(i)}},
                    storage::Where().eq("data_id", "exam:00000000000" + std::to_string(i)));
  EXPECT_EQ(crt_adult_reference_scores(kExamTenant).size(), 11u);
  EXPECT_EQ(crt_reference_counts(kExamTenant, 12).below, 10);
}

TEST_F(ExamScoringTest, EachCompanyIsPlacedAmongItsOwnApplicantsOnly) {
  const std::string jia = kExamTenant, yi = "c2";
  const auto [sid_jia, items_jia] = session("crt", 72, jia);
  const auto [sid_yi, items_yi] = session("crt", 72, yi);
  auto adult = [&](int right) {
    return [&, right, n = 0](const ExamItem& it) mutable -> std::optional<int64_t> {
      if (it.qid < kCrtAdultMinQid) return std::nullopt;
      return n++ < right ? keys_[it.qid] : wrong(it);
    };
  };
  int next = 0;
  // A taker of the company handing in `right`/36; the answer given.
  auto take = [&](const std::string& tenant, int64_t sid, const ItemList& items, int right) {
    const int64_t id = attempt(sid, items, adult(right), false,
                               {{"tenant_id", tenant}, {"data_id", "t" + std::to_string(++next)}});
    return hand_in(id, 0).answer;
  };
  // Twelve takers of 乙 with 9/36: the tenth is the first placed, among 乙 only.
  for (int i = 1; i <= 12; ++i) {
    const Json a = take(yi, sid_yi, items_yi, 9);
    SCOPED_TRACE(i);
    EXPECT_EQ(a["iq_band"].get<std::string>().empty(), i <= 10);
  }
  struct Case {
    const char* name;
    std::string tenant;
    int right;
    std::string band, label;
  };
  for (const Case& c : {
           Case{"甲 has no pool of its own yet", jia, 12, "",
                "成人段 12/36（参照组不足，暂不出百分位）"},
           Case{"乙 among its twelve", yi, 12, "前1%", "申请者前 1% · 推理卓越（参照组 n=12）"},
       }) {
    SCOPED_TRACE(c.name);
    const Json a = c.tenant == jia ? take(jia, sid_jia, items_jia, c.right)
                                   : take(yi, sid_yi, items_yi, c.right);
    EXPECT_EQ(a["iq_band"], c.band);
    EXPECT_EQ(a["iq_label"], c.label);
  }
  // 甲's own ten applicants (the 12/36 above among them) place 甲's takers;
  // 乙's thirteen leave 甲's bands alone, and the other way round.
  for (int i = 0; i < 9; ++i) take(jia, sid_jia, items_jia, 20);
  EXPECT_EQ(take(jia, sid_jia, items_jia, 12)["iq_label"],
            "申请者前 95% · 推理偏下（参照组 n=10）");
  EXPECT_EQ(take(yi, sid_yi, items_yi, 9)["iq_label"], "申请者前 54% · 推理中等（参照组 n=13）");
  EXPECT_EQ(crt_adult_reference_scores(jia).size(), 11u);
  EXPECT_EQ(crt_adult_reference_scores(yi).size(), 14u);
}

// The counts the hand-in reads, against a scan of the company's reference
// rows, for every adult score: equal everywhere, and no count below zero.
void expect_counts_are_the_scans(const std::string& tenant) {
  SCOPED_TRACE(tenant);
  const std::vector<int64_t> scan = crt_adult_reference_scores(tenant);
  for (int64_t raw = 0; raw <= 36; ++raw) {
    ReferenceCounts want;
    want.n = static_cast<int64_t>(scan.size());
    for (int64_t r : scan) {
      want.below += r < raw;
      want.equal += r == raw;
    }
    const ReferenceCounts got = crt_reference_counts(tenant, raw);
    EXPECT_EQ(got.n, want.n) << raw;
    EXPECT_EQ(got.below, want.below) << raw;
    EXPECT_EQ(got.equal, want.equal) << raw;
  }
  EXPECT_EQ(storage::count(hr::exam_crt_score_count_table(),
                           storage::Where().eq("tenant_id", tenant).lt("n", 0)),
            0);
}

std::vector<Json> count_rows(const std::string& tenant) {
  storage::SelectOptions by_score;
  by_score.order_by = "score";
  return storage::select(hr::exam_crt_score_count_table(),
                         storage::Where().eq("tenant_id", tenant).gt("n", 0), by_score);
}

TEST_F(ExamScoringTest, TheCountsTheHandInReadsAreTheReferenceRowsAfterEveryChange) {
  const std::string other = "c2";
  const auto [sid, items] = session("crt", 72);
  const auto [sid_other, items_other] = session("crt", 72, other);
  auto adult = [&](int right) {
    return [&, right, n = 0](const ExamItem& it) mutable -> std::optional<int64_t> {
      if (it.qid < kCrtAdultMinQid) return std::nullopt;
      return n++ < right ? keys_[it.qid] : wrong(it);
    };
  };
  // A hand-in of `data_id` with `right`/36; its attempt id.
  auto take = [&](const std::string& data_id, int right, const std::string& tenant = kExamTenant) {
    const int64_t id = tenant == kExamTenant
                           ? attempt(sid, items, adult(right), false, {{"data_id", data_id}})
                           : attempt(sid_other, items_other, adult(right), false,
                                     {{"data_id", data_id}, {"tenant_id", tenant}});
    EXPECT_TRUE(hand_in(id, 0).scored_now) << data_id;
    return id;
  };
  for (int i = 0; i < 6; ++i) take("o" + std::to_string(i), 10 + i, other);
  const std::vector<Json> others_counts = count_rows(other);
  ASSERT_EQ(others_counts.size(), 6u);

  std::map<std::string, int64_t> ids;
  for (int i = 0; i < 12; ++i) ids["cv:" + std::to_string(i)] = take("cv:" + std::to_string(i), 14 + i % 5);
  ids["exam:w1"] = take("exam:w1", 30);
  ids["exam:w2"] = take("exam:w2", 31);
  ids["cv:0#retake"] = take("cv:0", 36);  // a retake: no second reference
  for (const auto& id : {"cv:a", "cv:b", "cv:c", "cv:d"}) add_candidate(id, {{"name", "某"}});
  for (const auto& id : {"cv:0", "cv:1", "exam:w1", "exam:w2"}) add_candidate(id, {{"name", "某"}});

  struct Step {
    const char* name;
    std::function<void()> act;
    int64_t pool;  // the company's pool after the step
  };
  const Json admin = viewer(1, "admin");
  // A promotion exam with the 36 adult reasoning items: its takers are
  // employees, bound to no candidate.
  const int64_t paper = add_paper("晋升卷", "published", 2);
  CreateSessionArgs promotion;
  promotion.tenant_id = kExamTenant;
  promotion.composition = Json::array({Json{{"key", "promotion"}, {"paper_id", paper}},
                                       Json{{"key", "crt_adult"}, {"count", 36}}});
  const int64_t sid_promotion = create_session_internal(promotion)["id"].get<int64_t>();
  const ItemList items_promotion = items_of(session_row(sid_promotion));
  auto employees = [&] {
    for (int i = 0; i < 10; ++i) {
      const int64_t id = attempt(sid_promotion, items_promotion, adult(5), false,
                                 {{"subject_type", "employee"},
                                  {"employee_id", "E" + std::to_string(i)}});
      EXPECT_TRUE(hand_in(id, 0).scored_now);
    }
  };

  for (const Step& step : std::vector<Step>{
           {"hand-ins: twelve candidates; walk-ins and a retake are no reference", [] {}, 12},
           {"ten employees of a promotion exam with reasoning items are no reference", employees,
            12},
           {"a walk-in merged into a candidate joins the pool",
            [&] { merge_candidates(admin, kExamTenant, "cv:a", "exam:w1"); }, 13},
           {"two candidates with a reference each merge into one person: the later goes",
            [&] { merge_candidates(admin, kExamTenant, "cv:1", "cv:0"); }, 12},
           {"a candidate merged into a walk-in leaves the pool",
            [&] { merge_candidates(admin, kExamTenant, "exam:w2", "cv:1"); }, 11},
           {"a deleted attempt takes its reference along",
            [&] {
              storage::remove(hr::exam_attempt_table(),
                              storage::Where().eq("id", ids["cv:5"]));
            },
            10},
           {"a deleted walk-in attempt changes nothing",
            [&] {
              storage::remove(hr::exam_attempt_table(),
                              storage::Where().eq("id", ids["exam:w2"]));
            },
            10},
           {"a restart counts the rows again: the same counts",
            [&] { EXPECT_EQ(rebuild_crt_score_counts(), 10 + 6); }, 10},
       }) {
    SCOPED_TRACE(step.name);
    step.act();
    EXPECT_EQ(crt_reference_counts(kExamTenant, 0).n, step.pool);
    expect_counts_are_the_scans(kExamTenant);
    expect_counts_are_the_scans(other);
    EXPECT_EQ(count_rows(other), others_counts);
  }
  // The hand-in's percentile comes from the counts: a 20/36 taker among
  // nine of 14..18 right and the merged walk-in's 30.
  const int64_t last = attempt(sid, items, adult(20), false, {{"data_id", "cv:last"}});
  EXPECT_EQ(hand_in(last, 0).answer["iq_label"], "申请者前 10% · 推理优秀（参照组 n=10）");
}

// A file written by a program without the counting triggers: rows it
// added are not counted until the next start counts them again, and the
// triggers are back from then on.
TEST_F(ExamScoringTest, AStartCountsRowsWrittenWithoutTheTriggers) {
  const auto [sid, items] = session("crt", 72);
  auto adult = [&](int right) {
    return [&, right, n = 0](const ExamItem& it) mutable -> std::optional<int64_t> {
      if (it.qid < kCrtAdultMinQid) return std::nullopt;
      return n++ < right ? keys_[it.qid] : wrong(it);
    };
  };
  ASSERT_TRUE(hand_in(attempt(sid, items, adult(20), false, {{"data_id", "cv:0"}}), 0).scored_now);
  storage::db().transaction([](storage::Connection& c) {
    for (const char* t : {"trg_exam_crt_pool_insert", "trg_exam_crt_pool_delete",
                          "trg_exam_crt_pool_update", "trg_exam_attempt_drop_reference"})
      c.exec_script(std::string("DROP TRIGGER ") + t);
  });
  for (int i = 1; i <= 3; ++i)
    storage::insert(hr::exam_crt_reference_table(), {{"attempt_id", 1000 + i},
                                                     {"tenant_id", kExamTenant},
                                                     {"data_id", "old" + std::to_string(i)},
                                                     {"score", 20 + i},
                                                     {"valid", true}});
  EXPECT_EQ(crt_reference_counts(kExamTenant, 0).n, 1);  // this process's triggers were dropped
  EXPECT_EQ(rebuild_crt_score_counts(), 4);
  expect_counts_are_the_scans(kExamTenant);
  ASSERT_TRUE(hand_in(attempt(sid, items, adult(25), false, {{"data_id", "cv:1"}}), 0).scored_now);
  EXPECT_EQ(crt_reference_counts(kExamTenant, 0).n, 5);
  expect_counts_are_the_scans(kExamTenant);
}

// Ten takers hand in at the same moment: every one is counted once, and no
// more of them score at once than the hand-ins' places (half the cores), so
// a class handing in together leaves CPUs to the others' answers.
TEST_F(ExamScoringTest, TenHandInsAtOnceAreEachCountedOnceAndScoreAFewAtATime) {
  const auto [sid, items] = session("crt", 72);
  auto adult = [&](int right) {
    return [&, right, n = 0](const ExamItem& it) mutable -> std::optional<int64_t> {
      if (it.qid < kCrtAdultMinQid) return std::nullopt;
      return n++ < right ? keys_[it.qid] : wrong(it);
    };
  };
  for (int i = 0; i < 10; ++i)
    attempt(sid, items, adult(10 + i), true, {{"data_id", "early" + std::to_string(i)}});
  backfill_crt_references();
  std::vector<int64_t> ids;
  for (int i = 0; i < 10; ++i)
    ids.push_back(attempt(sid, items, adult(20 + i), false, {{"data_id", "now" + std::to_string(i)}}));
  std::vector<Json> answers(ids.size());
  std::vector<std::thread> takers;
  reset_hand_ins_scoring_peak_for_tests();
  for (size_t i = 0; i < ids.size(); ++i)
    takers.emplace_back([&, i] { answers[i] = hand_in(ids[i], 0).answer; });
  for (auto& t : takers) t.join();
  EXPECT_GE(hand_ins_scoring_peak(), 1u);
  EXPECT_LE(hand_ins_scoring_peak(), hand_ins_at_once());
  // Each was placed among at least the ten earlier applicants.
  for (const Json& a : answers) EXPECT_FALSE(a["iq_band"].get<std::string>().empty()) << a.dump();
  EXPECT_EQ(crt_reference_counts(kExamTenant, 0).n, 20);
  expect_counts_are_the_scans(kExamTenant);
}

// A hand-in not begun while a server's stop runs is refused (503 with
// Retry-After) and writes nothing: scored after the stop closed its
// connection, it would be stored with no answer to the taker. The attempt
// stays open with its answers and hands in once no stop runs; stops may
// overlap.
TEST_F(ExamScoringTest, AHandInNotBegunWhileAServerStopsIsRefusedAndTheAttemptStaysOpen) {
  const auto [sid, items] = session("crt", 72);
  const int64_t id =
      attempt(sid, items, [&](const ExamItem& it) -> std::optional<int64_t> { return keys_[it.qid]; });
  const Json before = row_of(id);
  struct Row {
    const char* what;
    int begin, end;  // stops begun, then ended, before the hand-in
    bool refused;
  };
  const std::vector<Row> rows = {
      {"a stop runs", 1, 0, true},
      {"two overlap, one ended", 1, 1, true},
      {"both ended", 0, 1, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    for (int i = 0; i < row.begin; ++i) core::begin_serving_stop();
    for (int i = 0; i < row.end; ++i) core::end_serving_stop();
    if (!row.refused) {
      EXPECT_FALSE(hand_in(id, 0).answer["iq_band"].is_null());
      EXPECT_FALSE(row_of(id)["finished_at"].is_null());
      continue;
    }
    try {
      hand_in(id, 0);
      ADD_FAILURE() << "handed in while a stop runs";
    } catch (const http::HttpException& e) {
      EXPECT_EQ(e.status(), 503);
      EXPECT_FALSE(e.headers().empty());
    }
    EXPECT_EQ(row_of(id), before);
  }
}

TEST_F(ExamScoringTest, AZeroDurationHandInIsFlaggedTooFast) {
  const auto [sid, items] = session("combined", 127);
  const int64_t id = attempt(sid, items, [](const ExamItem&) { return 1; }, false,
                             {{"started_at", core::to_stored_text(core::now_utc())}});
  clock_->advance(std::chrono::milliseconds(550));
  hand_in(id, 100);  // the reported pause brings the stored duration to 0
  const Json row = row_of(id);
  EXPECT_EQ(row["duration_sec"], 0);
  const Json answers = Json::parse(row["answers_json"].get<std::string>());
  const Json v = compute_validity(row, items, answers, resolve_crt_total(row, session_row(sid)), 0);
  EXPECT_EQ(v["status"], "invalid");
  bool fast = false;
  for (const Json& sig : v["signals"])
    if (sig["code"] == "impossible_speed") {
      fast = true;
      EXPECT_EQ(sig["label"], "总用时 0.55s 低于 127 题的物理下限（2s/题）");
    }
  EXPECT_TRUE(fast) << v.dump();
}

TEST_F(ExamScoringTest, APromotionHandInAnswersBriefly) {
  const int64_t paper = add_paper("晋升卷", "published", 2);
  CreateSessionArgs a;
  a.tenant_id = kExamTenant;
  a.test_type = "promotion";
  a.paper_id = paper;
  const int64_t sid = create_session_internal(a)["id"].get<int64_t>();
  const int64_t id = attempt(sid, items_of(session_row(sid)), [](const ExamItem&) { return 1; });
  const HandIn h = hand_in(id, 0);
  EXPECT_TRUE(h.promotion);
  EXPECT_EQ(h.answer, (Json{{"ok", true}, {"promotion", true}}));
  EXPECT_FALSE(row_of(id)["promotion_finished_at"].is_null());
  EXPECT_EQ(hand_in(id, 0).answer, (Json{{"ok", true}, {"already_finished", true}}));
}

}  // namespace
}  // namespace korvana::domains::exam
