/*
 * Checks how weekly interview slots become concrete start times, called anchors, and how one is
 * chosen from them. generate_anchors expands the slots over a range of days, and the pickers
 * compare those anchors with a map of booked counts, taking the first with free capacity and, in
 * standard mode, then the first that may be overbooked. These functions receive the current time
 * and the counts as arguments, so their tests need no database. The last test seeds sessions and
 * interviews and checks how the loaders turn them into such counts.
 */
#include "src/domains/hr/invite/slots.hpp"

#include "src/domains/hr/tables/interview_tables.hpp"
#include "tests/domains/repo_fixture.hpp"

namespace korvana::domains::hr::invite {
namespace {

using invite::Anchor;
using invite::BookedCounts;
using invite::TimeSlot;
using testing::RepoTest;

// December 2026: the 11th is a Friday, the 14th a Monday.
core::Timestamp cn(int day, int hour, int minute = 0) {
  return core::make_timestamp(2026, 12, day, hour, minute);
}

// Gives five hourly anchors a day: 09:00 and 10:00, then 14:00, 15:00 and 16:00. 11:00 and 17:00
// drop out because a full hour from there would pass the slot's end at 11:30 or 17:30.
const std::vector<TimeSlot> kWorkingDays = {{true, std::nullopt, "09:00", "11:30"},
                                            {true, std::nullopt, "14:00", "17:30"}};

TEST(InviteAnchorsTest, AnchorsFollowSlotsCutOffAndWeekdays) {
  struct Case {
    const char* what;
    std::vector<TimeSlot> slots;
    core::Timestamp now;
    std::optional<core::Timestamp> desired;
    bool allow_saturday;
    std::vector<Anchor> first;  // the first anchors, in order
  };
  // An anchor must lie beyond a cut-off four hours after now. At Tuesday 08:00 that is 12:00,
  // which removes the morning; at 15:00 it is 19:00, which removes the day. The 45-minute slot
  // yields nothing because an hour does not fit, and a desired day in the past gives the same
  // result as none.
  for (const Case& c : std::vector<Case>{
           {"Tuesday 08:00: morning before the cut-off",
            kWorkingDays,
            cn(15, 8),
            {},
            false,
            {cn(15, 14), cn(15, 15), cn(15, 16), cn(16, 9), cn(16, 10)}},
           {"Tuesday 15:00: next morning", kWorkingDays, cn(15, 15), {}, false, {cn(16, 9)}},
           {"Friday 15:00: weekend skipped", kWorkingDays, cn(11, 15), {}, false, {cn(14, 9)}},
           {"a step that does not fit",
            {{true, std::nullopt, "09:00", "09:45"}},
            cn(15, 8),
            {},
            false,
            {}},
           {"disabled and unreadable slots",
            {{false, std::nullopt, "09:00", "11:00"}, {true, std::nullopt, "9h", "11:00"}},
            cn(15, 8),
            {},
            false,
            {}},
           {"weekday-less slot never on Saturday",
            {{true, std::nullopt, "09:00", "10:00"}},
            cn(11, 15),
            {},
            true,
            {cn(14, 9)}},
           {"Saturday slot when allowed",
            {{true, 5, "09:00", "10:00"}},
            cn(11, 15),
            {},
            true,
            {cn(12, 9)}},
           {"Saturday slot when not allowed",
            {{true, 5, "09:00", "10:00"}},
            cn(11, 15),
            {},
            false,
            {}},
           {"desired later day",
            kWorkingDays,
            cn(14, 8),
            cn(17, 0),
            false,
            {cn(17, 9), cn(17, 10)}},
           {"desired day in the past", kWorkingDays, cn(15, 15), cn(14, 0), false, {cn(16, 9)}},
       }) {
    SCOPED_TRACE(c.what);
    invite::AnchorWindow w;
    w.now_cn = c.now;
    w.desired_date = c.desired;
    w.allow_saturday = c.allow_saturday;
    auto anchors = invite::generate_anchors(c.slots, w);
    // Guards the iterator arithmetic below, which would run past the end if fewer anchors came
    // back than expected.
    ASSERT_GE(anchors.size(), c.first.size());
    if (c.first.empty()) {
      EXPECT_TRUE(anchors.empty());
      continue;
    }
    EXPECT_EQ(std::vector<Anchor>(anchors.begin(), anchors.begin() + c.first.size()), c.first);
    EXPECT_TRUE(std::is_sorted(anchors.begin(), anchors.end()));
  }
  // Duplicated slots give each anchor once; 7 days from Monday hold 5 working days.
  auto slots = kWorkingDays;
  // Without removal of duplicates, the repeated morning would give 7 anchors a day and 35 in
  // total, not the expected 25.
  slots.push_back(kWorkingDays[0]);
  invite::AnchorWindow w;
  w.now_cn = cn(13, 12);  // Sunday noon: cut-off 16:00 that Sunday
  EXPECT_EQ(invite::generate_anchors(slots, w).size(), 5u * 5u);
}

TEST(InviteAnchorsTest, PickingFillsCapacityThenOverbooks) {
  invite::SlotOptions o;
  o.now_cn = cn(15, 8);
  o.days_ahead = 2;  // Tuesday and Wednesday
  // Built with the same clock and range that the picker gets, so fill() covers every anchor the
  // picker can see. An anchor missing from the map would count as empty and be offered.
  auto anchors = [&] {
    invite::AnchorWindow w;
    w.now_cn = o.now_cn;
    w.days_ahead = o.days_ahead;
    return invite::generate_anchors(kWorkingDays, w);
  }();
  ASSERT_EQ(anchors.front(), cn(15, 14));
  auto fill = [&](int n) {
    BookedCounts b;
    for (Anchor a : anchors) b[a] = n;
    return b;
  };
  struct Case {
    const char* what;
    BookedCounts booked;
    int capacity;
    double ratio;
    std::optional<Anchor> anchor;
    const char* mode;
  };
  // Eight bookings equal the capacity of 8, so the first anchor is full for normal use and the
  // picker moves on to 15:00.
  BookedCounts first_full = {{cn(15, 14), 8}};
  // With capacity 8 and ratio 1.5 the upper limit is 12. At 8 everywhere the picker starts again
  // from the first anchor as "oversend", and at 12 nothing is left. For 5 and 1.1 the product 5.5
  // is cut to 5, so there is no room to overbook.
  for (const Case& c : std::vector<Case>{
           {"empty", {}, 8, 1.5, cn(15, 14), "available"},
           {"first full", first_full, 8, 1.5, cn(15, 15), "available"},
           {"all at capacity", fill(8), 8, 1.5, cn(15, 14), "oversend"},
           {"all over-booked", fill(12), 8, 1.5, std::nullopt, "none"},
           {"ratio too small to over-book", fill(5), 5, 1.1, std::nullopt, "none"},
       }) {
    SCOPED_TRACE(c.what);
    o.slot_capacity = c.capacity;
    o.oversend_ratio = c.ratio;
    auto [anchor, mode] = invite::pick_anchor_for_candidate(kWorkingDays, c.booked, o);
    EXPECT_EQ(anchor, c.anchor);
    EXPECT_EQ(mode, c.mode);
  }
  EXPECT_EQ(invite::oversend_capacity(8, 1.5), 12);
  EXPECT_EQ(invite::oversend_capacity(5, 1.1), 5);
  // The range holds only a Sunday, so the answer is "none" even with no bookings at all.
  o.now_cn = cn(13, 23);
  o.days_ahead = 1;  // Sunday only
  EXPECT_EQ(invite::pick_anchor_for_candidate(kWorkingDays, {}, o).second, "none");
}

TEST(InviteAnchorsTest, QuickModeOffersTodaysAfternoonOnlyInTime) {
  struct Case {
    const char* what;
    core::Timestamp now;
    const char* afternoon;
    BookedCounts booked;
    std::optional<Anchor> anchor;
  };
  // Today can offer only its afternoon, and only with enough lead: 11:30 still gets 14:00, 13:30
  // does not. Monday 08:00 gets 14:00 and not that day's 10:00, after the text "late" is replaced
  // by the default time. Twenty bookings fill an anchor, which moves the Friday case to Monday
  // 10:00.
  for (const Case& c : std::vector<Case>{
           {"Friday 11:30", cn(11, 11, 30), "14:00", {}, cn(11, 14)},
           {"Friday 11:30, afternoon full",
            cn(11, 11, 30),
            "14:00",
            {{cn(11, 14), 20}},
            cn(14, 10)},
           {"Friday 13:30", cn(11, 13, 30), "14:00", {}, cn(14, 10)},
           {"Monday 11:30, afternoon at noon", cn(14, 11, 30), "12:00", {}, cn(15, 10)},
           {"unreadable time falls back", cn(14, 8), "late", {}, cn(14, 14)},
           {"Sunday morning", cn(13, 9), "14:00", {}, cn(14, 10)},
       }) {
    SCOPED_TRACE(c.what);
    invite::QuickOptions o;
    o.now_cn = c.now;
    o.afternoon_time = c.afternoon;
    EXPECT_EQ(invite::pick_quick_anchor(c.booked, o), c.anchor);
  }
  // Everything full: nothing.
  invite::QuickOptions o;
  // At Monday 13:00 the afternoon is too close, and the one further day in range has both of its
  // anchors full.
  o.now_cn = cn(14, 13);
  o.max_days_ahead = 1;
  EXPECT_EQ(invite::pick_quick_anchor({{cn(15, 10), 20}, {cn(15, 14), 20}}, o), std::nullopt);

  // The tier's letter case does not matter. An unknown, empty or missing tier falls back to 20.
  for (auto [tier, capacity] : std::vector<std::pair<std::optional<std::string_view>, int>>{
           {"t3", 30}, {"T1", 10}, {"T2", 20}, {"T9", 20}, {"", 20}, {std::nullopt, 20}}) {
    EXPECT_EQ(invite::tier_to_capacity(tier), capacity) << (tier ? *tier : "none");
  }
}

TEST(InviteAnchorsTest, ProposalsNeedAFutureTimeInAnOpenSlot) {
  const std::vector<TimeSlot> afternoon = {{true, std::nullopt, "14:00", "17:30"}};
  struct Case {
    const char* what;
    core::Timestamp proposed;
    BookedCounts booked;
    bool ok;
    const char* answer;
  };
  // The window check uses the exact proposed time, but the count is looked up at its anchor: 15:20
  // belongs to 15:00, where 12 bookings refuse it and 11 do not. December 11 at 15:00 is a working
  // day inside the slot, so only being in the past rules it out.
  for (const Case& c : std::vector<Case>{
           {"slot end included", cn(14, 17, 30), {}, true, "ok"},
           {"after the slot", cn(14, 17, 31), {}, false, "out_of_window"},
           {"later today", cn(14, 14), {}, true, "ok"},
           {"earlier today", cn(14, 9, 30), {}, false, "out_of_window"},
           {"yesterday inside a slot", cn(11, 15), {}, false, "out_of_window"},
           {"Sunday", cn(20, 15), {}, false, "out_of_window"},
           {"anchor over-booked", cn(15, 15, 20), {{cn(15, 15), 12}}, false, "anchor_full"},
           {"anchor at capacity only", cn(15, 15, 20), {{cn(15, 15), 11}}, true, "ok"},
       }) {
    SCOPED_TRACE(c.what);
    invite::SlotOptions o;
    o.now_cn = cn(14, 10);
    auto [ok, answer] =
        invite::is_anchor_available_for_proposal(c.proposed, afternoon, c.booked, o);
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(answer, c.answer);
  }
}

TEST(InviteAnchorsTest, NearbyAnchorsAreFreeAndNearestFirst) {
  invite::SlotOptions o;
  o.now_cn = cn(15, 8);
  o.days_ahead = 2;
  BookedCounts booked = {{cn(15, 15), 12}};
  auto near = invite::find_nearby_available_anchors(cn(15, 15), kWorkingDays, booked, o);
  // 15:00 itself is full. 14:00 and 16:00 are equally near and the earlier comes first, followed
  // by the next morning. The list ends at three by default, although Wednesday has more free
  // anchors.
  EXPECT_EQ(near, (std::vector<Anchor>{cn(15, 14), cn(15, 16), cn(16, 9)}));
  EXPECT_EQ(invite::find_nearby_available_anchors(cn(15, 15), kWorkingDays, booked, o, 1).size(),
            1u);
  EXPECT_EQ(invite::align_to_anchor(cn(15, 10, 40), 30), cn(15, 10, 30));
}

class InviteBookingTest : public RepoTest {};

TEST_F(InviteBookingTest, LoadersCountDialoguesAndUntiedInterviews) {
  at_cn(2026, 12, 14, 9, 0);
  // The confirmed time takes precedence over the suggested one: the first session below counts at
  // 10:00, not 14:00. The tied session has neither and adds nothing.
  auto session = [&](const char* status, const char* mode, Json confirmed, Json suggested,
                     const std::string& tenant = "default") {
    return seed(auto_invite_sessions_table(), {{"tenant_id", tenant},
                                               {"data_id", "c"},
                                               {"status", status},
                                               {"mode", mode},
                                               {"confirmed_time", confirmed},
                                               {"suggested_time", suggested}});
  };
  session("interview_created", "quick", "2026-12-15 10:00:00.000000", "2026-12-15 14:00:00.000000");
  session("waiting_reply", "slow", nullptr, "2026-12-15 10:40:00.000000");
  session("abandoned", "quick", "2026-12-15 10:00:00.000000", nullptr);
  session("waiting_reply", "quick", nullptr, "2026-12-30 10:00:00.000000");  // beyond the window
  session("waiting_reply", "quick", nullptr, "2026-12-15 10:00:00.000000", "other");
  const int64_t tied = session("interview_created", "quick", nullptr, nullptr);
  // The rows name no tenant and are counted under "default". A session id marks an interview as
  // belonging to a dialogue, so it is not counted a second time.
  auto interview = [&](const char* data_id, const char* status, const char* at, Json session_id) {
    seed(interview_record_table(), {{"data_id", data_id},
                                    {"status", status},
                                    {"scheduled_at", at},
                                    {"auto_invite_session_id", session_id}});
  };
  interview("i1", "scheduled", "2026-12-15 14:00:00.000000", nullptr);
  interview("i2", "exam_done", "2026-12-15 14:00:00.000000", tied);  // counted through its dialogue
  interview("i3", "completed", "2026-12-15 14:00:00.000000", nullptr);
  interview("i4", "scheduled", "2026-12-14 06:00:00.000000", nullptr);  // before now - 2 h

  // 10:00 holds the confirmed quick session and the slow one at 10:40, which is rounded down to
  // the hour. 14:00 holds only i1: i2 is tied to a session, i3 is completed and i4 is too old.
  EXPECT_EQ(invite::load_booked_anchors(), (BookedCounts{{cn(15, 10), 2}, {cn(15, 14), 1}}));
  // With 30-minute steps 10:40 falls to 10:30, so the pair at 10:00 splits into two anchors.
  EXPECT_EQ(invite::load_booked_anchors("default", 7, 30),
            (BookedCounts{{cn(15, 10), 1}, {cn(15, 10, 30), 1}, {cn(15, 14), 1}}));
  EXPECT_EQ(invite::load_booked_anchors("other"), (BookedCounts{{cn(15, 10), 1}}));
  // Quick mode: quick dialogues and interviews exactly on an anchor.
  EXPECT_EQ(invite::load_booked_anchors_quick(), (BookedCounts{{cn(15, 10), 1}, {cn(15, 14), 1}}));
  invite::QuickOptions o;
  o.morning_time = "10:40";
  // Once the morning anchor moves to 10:40, the quick session at 10:00 matches no anchor and is
  // dropped, not rounded. The session that is at 10:40 has mode "slow" and does not count either.
  EXPECT_EQ(invite::load_booked_anchors_quick("default", o), (BookedCounts{{cn(15, 14), 1}}));
}

}  // namespace
}  // namespace korvana::domains::hr::invite
