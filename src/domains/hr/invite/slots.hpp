// Interview-time anchors: turns the tenant's weekly interview hours into
// possible interview start times (anchors), counts the people already booked
// on each, and picks an anchor for the next candidate, checks a time a
// candidate proposed, or lists free anchors near a time.
//
// Two modes, after the invitation rule's `mode`: the slot mode ("slow"),
// with anchors every `anchor_step_minutes` inside the slots, a capacity per
// anchor and an over-booking ratio; and the quick mode, with a morning and
// an afternoon anchor per day and a capacity by tier. Sundays never have
// anchors; Saturdays only when allowed.
//
// Every time here is China wall-clock time without a zone (the slots, the
// anchors, "now", and the stored interview and dialogue times). Pure
// functions except the two loaders, which read a tenant's dialogues and
// interview records; "now" defaults to core::now_cn().
//
//   auto slots = invite::slots_from_records(repo::list_available_time_slots(true, tenant));
//   auto booked = invite::load_booked_anchors(tenant);
//   auto [anchor, mode] = invite::pick_anchor_for_candidate(slots, booked);
#pragma once
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/core/clock.hpp"
#include "src/core/json.hpp"

namespace korvana::domains::hr::invite {

using Anchor = core::Timestamp;  // China wall clock, seconds zero
using BookedCounts = std::map<Anchor, int>;

struct TimeSlot {
  bool enabled = true;
  std::optional<int> weekday;  // 0 Monday … 6 Sunday; nothing: Monday to Friday
  std::string start_time;      // "HH:MM"
  std::string end_time;
};
// Slot records of the repository as slots.
std::vector<TimeSlot> slots_from_records(const std::vector<Json>& records);

struct AnchorWindow {
  int days_ahead = 7;
  int anchor_step_minutes = 60;
  std::optional<Anchor> cutoff{};  // default: now + 4 hours
  std::optional<core::Timestamp> now_cn{};
  std::optional<core::Timestamp> desired_date{};  // start on this day when later than today
  bool allow_saturday = false;
};
// Anchors in time order without duplicates: for each day, each enabled slot
// that applies, from its start in steps while the step ends by the slot's
// end, none before the cut-off. A slot without weekday never applies on a
// Saturday; a slot whose times are not "HH:MM" is skipped.
std::vector<Anchor> generate_anchors(const std::vector<TimeSlot>& slots,
                                     const AnchorWindow& window = {});

// A time aligned down to its anchor: the minute to the largest multiple of
// the step not above it (within the hour), seconds dropped.
Anchor align_to_anchor(core::Timestamp t, int anchor_step_minutes);

// Slot mode: one place per dialogue of the tenant not "abandoned", "failed"
// or "human_takeover_done" (at its confirmed time, else its suggested time)
// and per "scheduled"/"exam_done"/"interview_active" interview record not
// tied to a dialogue, aligned to its anchor, within now - 2 h … now +
// days_ahead + 1 days. Database errors propagate.
BookedCounts load_booked_anchors(std::string_view tenant_id = "default", int days_ahead = 7,
                                 int anchor_step_minutes = 60);

// Quick mode: people per anchor by tier ("T1" 10, "T2" 20, "T3" 30; case
// ignored; empty is "T2"; unknown 20).
int tier_to_capacity(std::optional<std::string_view> tier);

struct QuickOptions {
  std::optional<core::Timestamp> now_cn{};
  int tier_capacity = 20;
  std::string morning_time = "10:00";
  std::string afternoon_time = "14:00";
  int max_days_ahead = 14;
  bool allow_saturday = false;
};
// Today's afternoon anchor when now is before 12:00 and an hour before it;
// then each following day's morning and afternoon anchor. The first below
// the tier capacity, or nothing when all are full.
std::optional<Anchor> pick_quick_anchor(const BookedCounts& booked,
                                        const QuickOptions& options = {});

// Quick mode's counts: only "quick" dialogues (same statuses as the slot
// mode) and the same interview records, each counted only when its time
// (seconds dropped) is exactly a morning or afternoon anchor.
BookedCounts load_booked_anchors_quick(std::string_view tenant_id = "default",
                                       const QuickOptions& options = {});

struct SlotOptions {
  int slot_capacity = 8;
  double oversend_ratio = 1.5;
  int anchor_step_minutes = 60;
  int days_ahead = 7;
  std::optional<core::Timestamp> now_cn{};
  std::optional<core::Timestamp> desired_date{};
  bool allow_saturday = false;
};
// max(capacity, floor(capacity × ratio)).
int oversend_capacity(int slot_capacity, double oversend_ratio);

// (earliest anchor below capacity, "available"), else (earliest below the
// over-booking capacity, "oversend"), else (nothing, "none").
std::pair<std::optional<Anchor>, std::string> pick_anchor_for_candidate(
    const std::vector<TimeSlot>& slots, const BookedCounts& booked,
    const SlotOptions& options = {});

// (true, "ok") when the time is not before now, on an allowed day, within an
// enabled slot of its weekday (start and end included, compared as "HH:MM"
// text) and its anchor is below the over-booking capacity; (false,
// "out_of_window") or (false, "anchor_full") otherwise.
std::pair<bool, std::string> is_anchor_available_for_proposal(core::Timestamp proposed,
                                                              const std::vector<TimeSlot>& slots,
                                                              const BookedCounts& booked,
                                                              const SlotOptions& options = {});

// Up to `max_count` anchors from now (default cut-off) below the
// over-booking capacity, nearest to `around` first (ties in time order).
std::vector<Anchor> find_nearby_available_anchors(core::Timestamp around,
                                                  const std::vector<TimeSlot>& slots,
                                                  const BookedCounts& booked,
                                                  const SlotOptions& options = {},
                                                  int max_count = 3);

}  // namespace korvana::domains::hr::invite
