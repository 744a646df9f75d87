// Score events, the projection in which HR corrections win, the live score
// and the trace lists, on a real database.
#include "src/domains/hr/interview/score_events.hpp"

#include "src/domains/hr/interview/dimension_scoring.hpp"
#include "tests/domains/interview/interview_fixture.hpp"

namespace korvana::domains::hr::interview {
namespace {

using korvana::testing::InterviewTest;
using korvana::testing::kExamTenant;

// Checks how score events become per-dimension results and a live score. The projection tests pass
// hand-built event rows from ev straight to project_dimensions, compute_live_score and
// merge_scores, so they need no database. The fixture tests go through storage instead:
// append_event writes events, rebuild_cache projects them into the interview record, and
// append_trace and list_trace keep numbered lists on that same record.
Json ev(int64_t id, const std::string& slot, int score, const std::string& actor,
        const std::string& at, const std::string& status = "applied",
        const std::string& kind = "realtime_update") {
  return {{"id", id},          {"dimension_slot", slot}, {"score", score}, {"actor", actor},
          {"created_at", at},  {"status", status},       {"event_kind", kind},
          {"evidence", "e"},   {"reason", ""}};
}

// The HR event of 02:01 beats the AI event of 02:02, so actor, score and time all come from the
// event with score 55. The evidence count is 2 for three events, so it is not simply the number of
// rows.
TEST(DimensionProjection, NewestHrEventWinsOverLaterAi) {
  Json events = Json::array({ev(1, "A", 70, "ai", "2026-12-14 02:00:00.000000"),
                             ev(2, "A", 55, "hr", "2026-12-14 02:01:00.000000"),
                             ev(3, "A", 90, "ai", "2026-12-14 02:02:00.000000")});
  Json dims = project_dimensions(events);
  EXPECT_EQ(dims["A"]["interview_score"], 55);
  EXPECT_EQ(dims["A"]["actor"], "hr");
  EXPECT_EQ(dims["A"]["evidence_count"], 2);
  EXPECT_EQ(dims["A"]["updated_at"], "2026-12-14T02:01:00");
}

// Events 8 and 4 share a timestamp, and 4 wins although it is listed second. C has only degraded
// and rejected events and gets no entry at all, while an empty status, as on D, is read as
// applied. The actor "bot" on E is not accepted as a source of scores.
TEST(DimensionProjection, TiesGoToLowerIdAndOnlyAppliedCount) {
  Json events = Json::array({ev(8, "B", 60, "ai", "2026-12-14 02:00:00.000000"),
                             ev(4, "B", 75, "ai", "2026-12-14 02:00:00.000000"),
                             ev(5, "C", 10, "ai", "2026-12-14 02:00:00.000000", "degraded"),
                             ev(6, "C", 20, "ai", "2026-12-14 02:00:00.000000", "rejected"),
                             ev(7, "D", 66, "ai", "2026-12-14 02:00:00.000000", ""),
                             ev(9, "E", 40, "bot", "2026-12-14 02:00:00.000000"),
                             ev(10, "F", 30, "ai", "2026-12-14 02:00:00.000000", "applied",
                                "manual_override")});
  Json dims = project_dimensions(events);
  EXPECT_EQ(dims["B"]["interview_score"], 75);
  EXPECT_FALSE(dims.contains("C"));
  EXPECT_EQ(dims["D"]["status"], "applied");
  EXPECT_FALSE(dims.contains("E"));
  // A manual override counts as a human event whatever its actor.
  EXPECT_EQ(dims["F"]["interview_score"], 30);
}

// With equal weights, overriding A gives (100 + 80) / 2 = 90. A score for slot Z, which the radar
// lacks, is ignored and leaves (60 + 80) / 2 = 70. Without any interview score, or without resume
// scores, there is no result rather than zero.
TEST(DimensionProjection, LiveScoreCases) {
  const Json radar = {{"slots", {"A", "B"}}, {"labels", {"a", "b"}}, {"scores", {60, 80}}};
  const Json weights = {{"A", 1}, {"B", 1}};
  struct Case {
    const char* name;
    Json radar;
    Json dims;
    std::optional<int64_t> want;
  } cases[] = {
      {"no interview score", radar, {{"A", {{"interview_score", nullptr}}}}, std::nullopt},
      {"no resume scores", Json{{"slots", {"A"}}, {"labels", {"a"}}, {"scores", Json::array()}},
       {{"A", {{"interview_score", 90}}}}, std::nullopt},
      {"slot the radar lacks", radar, {{"Z", {{"interview_score", 10}}}}, 70},
      {"override one slot", radar, {{"A", {{"interview_score", 100}}}}, 90},
  };
  for (const auto& c : cases) EXPECT_EQ(compute_live_score(c.radar, c.dims, weights), c.want) << c.name;
}

// C is the third slot but there are only two scores, so its interview score has no position to
// replace. The list keeps its length: A becomes 90 and B stays 70.
TEST(DimensionProjection, MergeStopsAtTheScoreList) {
  const Json radar = {{"slots", {"A", "B", "C"}}, {"labels", {"a", "b", "c"}}, {"scores", {60, 70}}};
  Json merged = merge_scores(radar, {{"A", {{"interview_score", 90}}}, {"C", {{"interview_score", 10}}}});
  EXPECT_EQ(merged["scores"], Json({90, 70}));
}

class ScoreEventsTest : public InterviewTest {};

// The 300-character evidence is stored as 240 characters. Empty kind and status are replaced by
// their defaults on writing, and the last check shows that events are read per tenant.
TEST_F(ScoreEventsTest, AppendStoresDefaultsAndCutsEvidence) {
  const int64_t iv = seed_candidate("c1");
  ScoreEventInput in;
  in.interview_id = iv;
  in.data_id = "c1";
  in.slot = "A";
  in.score = 70;
  in.actor = "ai";
  in.evidence = std::string(300, 'x');
  in.event_kind = "";
  in.status = "";
  append_event(in, kExamTenant);
  Json events = list_events(iv, kExamTenant);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["evidence"].get<std::string>().size(), 240u);
  EXPECT_EQ(events[0]["event_kind"], "realtime_update");
  EXPECT_EQ(events[0]["status"], "applied");
  EXPECT_EQ(events[0]["reason"], "");
  EXPECT_TRUE(list_events(iv, "other").empty());
}

TEST_F(ScoreEventsTest, RebuildCacheWritesProjectionWithResumeSnapshots) {
  const int64_t iv = seed_candidate("c1");
  // A radar of three slots with only two scores.
  storage::update(hr::candidate_profile_v2_table(),
                  {{"signals_json", Json{{"radar_data",
                                          {{"slots", {"A", "B", "C"}},
                                           {"labels", {"a", "b", "c"}},
                                           {"scores", {60, 70}}}}}}},
                  storage::Where().eq("data_id", "c1"));
  for (const auto& [slot, score, actor] :
       std::vector<std::tuple<std::string, int, std::string>>{{"A", 90, "ai"}, {"A", 50, "hr"}, {"C", 40, "ai"}}) {
    ScoreEventInput in;
    in.interview_id = iv;
    in.data_id = "c1";
    in.slot = slot;
    in.score = score;
    in.actor = actor;
    append_event(in, kExamTenant);
    // Moving the clock gives each event its own timestamp, so the order of events does not rest on
    // the tie rule.
    advance(1);
  }
  auto [dims, live] = rebuild_cache(iv, kExamTenant);
  EXPECT_EQ(dims["A"]["interview_score"], 50);
  EXPECT_EQ(dims["A"]["resume_score_snapshot"], 60);
  // C sits at index 2 of a two-entry score list, so its resume snapshot is null although it has an
  // interview score.
  EXPECT_TRUE(dims["C"]["resume_score_snapshot"].is_null());
  // Weights A1 B1 C2 over merged scores A 50, B 70 (C has no resume score).
  ASSERT_TRUE(live.has_value());
  // C's weight of 2 drops out of the divisor as well: (50 * 1 + 70 * 1) / 2 = 60.
  EXPECT_EQ(*live, 60);
  // The column holds JSON text. If it could not be parsed, the null fallback would differ from
  // dims and fail the comparison.
  const Json stored = parse_json_or(record(iv)["interview_dimensions_json"].get<std::string>(), nullptr);
  EXPECT_EQ(stored, dims);
}

TEST_F(ScoreEventsTest, TraceIdsFollowPositionAndBadColumnsStartAfresh) {
  const int64_t iv = seed_candidate("c1");
  append_trace(iv, "scoring", {{"n", 1}}, kExamTenant);
  append_trace(iv, "scoring", {{"n", 2}}, kExamTenant);
  EXPECT_EQ(append_trace(iv, "scoring", {{"n", 3}}, kExamTenant)["id"], 3);
  // Overwriting the column with unreadable text must not block later entries: the next append
  // begins a new list at id 1.
  storage::update(hr::interview_record_table(), {{"sentinel_trace_json", "not json"}},
                  storage::Where().eq("id", iv));
  Json entry = append_trace(iv, "sentinel", {{"n", 1}}, kExamTenant);
  EXPECT_EQ(entry["id"], 1);
  EXPECT_EQ(list_trace(iv, "sentinel", kExamTenant).size(), 1u);
  // Appending is strict where listing is lenient: an unknown list name or a missing interview
  // throws, but reading a missing interview gives an empty list.
  EXPECT_THROW(append_trace(iv, "bogus", {}, kExamTenant), TraceError);
  EXPECT_THROW(append_trace(iv + 99, "assist", {}, kExamTenant), std::runtime_error);
  EXPECT_TRUE(list_trace(iv + 99, "assist", kExamTenant).empty());
}

TEST_F(ScoreEventsTest, TraceListsKeepTheNewestEntriesAndTheirNumbers) {
  const int64_t iv = seed_candidate("c1");
  env().set("INTERVIEW_TRACE_MAX_ENTRIES", "3");
  // Five appends under a limit of 3 leave entries 3, 4 and 5. The next id is 6, not 4, so
  // numbering cannot be taken from the length of the trimmed list.
  for (int n = 1; n <= 5; ++n) append_trace(iv, "assist", {{"n", n}}, kExamTenant);
  Json list = list_trace(iv, "assist", kExamTenant);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list.front()["n"], 3);
  EXPECT_EQ(list.back()["id"], 5);
  EXPECT_EQ(append_trace(iv, "assist", {{"n", 6}}, kExamTenant)["id"], 6) << "numbers never repeat";
  // A value out of range keeps the default.
  for (const char* bad : {"0", "-4", "many", "999999"}) {
    env().set("INTERVIEW_TRACE_MAX_ENTRIES", bad);
    EXPECT_EQ(trace_keep_entries(), static_cast<size_t>(kTraceKeepDefault)) << bad;
  }
}

}  // namespace
}  // namespace korvana::domains::hr::interview
