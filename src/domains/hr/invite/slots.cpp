/*
 * Turns weekly interview hours into concrete start times and weighs them against what is already
 * booked. A caller first converts slot records and loads a map of counts, then passes both to the
 * pick, check or nearby functions, which touch neither the database nor the map. The slot-mode
 * functions share the anchor generator and the over-booking limit, while quick mode builds its own
 * two times a day and ignores the slots. The key of the map is the exact anchor, so counts must be
 * loaded with the same step, or the same quick times, as the later choice. Nothing is reserved
 * here: a pick changes no count, so a caller placing several candidates must update the map
 * between picks.
 */
#include "src/domains/hr/invite/slots.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <set>

#include "src/core/text.hpp"
#include "src/domains/hr/repository/repo_common.hpp"
#include "src/storage/db.hpp"

namespace korvana::domains::hr::invite {

namespace {

// Weekdays count from Monday as 0, so a value below this one means Monday to Friday.
constexpr int kAnchorSaturday = 5;
constexpr int kAnchorSunday = 6;

// Minutes after midnight of "H:MM"/"HH:MM" text; nothing otherwise.
std::optional<int> anchor_clock_minutes(std::string_view text) {
  auto colon = text.find(':');
  // One or two characters before the colon and exactly two after it: "9:30" and "09:30" pass,
  // "9:5" and "09:30:00" do not.
  if (colon == std::string_view::npos || colon == 0 || colon > 2 || text.size() - colon - 1 != 2)
    return std::nullopt;
  auto digits = [](std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  std::string_view h = text.substr(0, colon), m = text.substr(colon + 1);
  if (!digits(h) || !digits(m)) return std::nullopt;
  // The digit and length checks above leave one or two digits on each side, so stoi can neither
  // throw nor overflow.
  int hour = std::stoi(std::string(h)), minute = std::stoi(std::string(m));
  // "24:00" gives nothing, so generate_anchors skips a slot that ends with it.
  if (hour > 23 || minute > 59) return std::nullopt;
  return hour * 60 + minute;
}

core::Timestamp anchor_now(const std::optional<core::Timestamp>& given) {
  return given ? *given : core::now_cn();
}

core::Timestamp anchor_midnight(core::Timestamp t) {
  return std::chrono::floor<std::chrono::days>(t);
}

int anchor_weekday(core::Timestamp t) { return core::civil(t).weekday; }

bool anchor_day_open(core::Timestamp day, bool allow_saturday) {
  int wd = anchor_weekday(day);
  return wd != kAnchorSunday && (wd != kAnchorSaturday || allow_saturday);
}

bool anchor_slot_applies(const TimeSlot& slot, int weekday) {
  if (!slot.enabled) return false;
  // A Saturday anchor therefore needs both allow_saturday and a slot whose weekday is 5.
  if (!slot.weekday) return weekday < kAnchorSaturday;
  return *slot.weekday == weekday;
}

// A zero step would divide by zero in align_to_anchor, and a step of zero or less would keep the
// loop in generate_anchors from ending; both become 60.
int anchor_step(int step) { return step > 0 ? step : 60; }

// The two quick-mode times (defaults for empty text; both defaults when
// either does not read).
std::pair<int, int> anchor_quick_times(const QuickOptions& o) {
  auto m = anchor_clock_minutes(o.morning_time.empty() ? "10:00" : o.morning_time);
  auto a = anchor_clock_minutes(o.afternoon_time.empty() ? "14:00" : o.afternoon_time);
  // With "25:00" and "15:00" the result is 10:00 and 14:00: the readable 15:00 is dropped too.
  if (!m || !a) return {10 * 60, 14 * 60};
  return {*m, *a};
}

// A stored China wall-clock time within [from, to], or nothing.
std::optional<core::Timestamp> anchor_stored_time(const Json& v, core::Timestamp from,
                                                  core::Timestamp to) {
  if (!v.is_string()) return std::nullopt;
  auto t = core::parse_timestamp(v.get_ref<const std::string&>());
  // Both bounds are included. Null or unreadable times give nothing, so one bad row is left out of
  // the counts instead of failing the load.
  if (!t || *t < from || *t > to) return std::nullopt;
  return t;
}

// The booked times of a tenant: open dialogues (quick ones only when asked)
// and the active interview records not tied to a dialogue.
std::vector<Json> anchor_booked_times(const std::string& tenant, bool quick_only) {
  // The confirmed time wins over the suggested one. The IS NULL test is needed because NOT IN
  // yields NULL for a null status, which would drop a dialogue that has to count as open.
  std::string sessions =
      "SELECT COALESCE(confirmed_time, suggested_time) AS t FROM auto_invite_sessions "
      "WHERE tenant_id = ? AND (status IS NULL OR status NOT IN ('abandoned', 'failed', "
      "'human_takeover_done'))";
  if (quick_only) sessions += " AND mode = 'quick'";
  // Records tied to a dialogue are left out because the dialogue's own row stands for that person,
  // who would otherwise take two places.
  const std::string interviews =
      "SELECT scheduled_at AS t FROM interview_record WHERE tenant_id = ? AND status IN "
      "('scheduled', 'exam_done', 'interview_active') AND (auto_invite_session_id IS NULL OR "
      "auto_invite_session_id = 0)";
  std::vector<Json> out;
  storage::db().read([&](storage::Connection& c) {
    for (auto& row : c.query(sessions, {tenant})) out.push_back(row["t"]);
    for (auto& row : c.query(interviews, {tenant})) out.push_back(row["t"]);
  });
  return out;
}

// An anchor missing from the map has nobody booked; find leaves the map as it is, where operator[]
// would insert an entry.
int anchor_count(const BookedCounts& booked, Anchor a) {
  auto it = booked.find(a);
  return it == booked.end() ? 0 : it->second;
}

}  // namespace

std::vector<TimeSlot> slots_from_records(const std::vector<Json>& records) {
  std::vector<TimeSlot> out;
  for (const auto& r : records) {
    TimeSlot s;
    s.enabled = json_bool(r, "enabled", true);
    // The test asks whether a number was read, not what it is, so 0 (Monday) is kept. Without one
    // the weekday stays empty, which anchor_slot_applies takes as Monday to Friday.
    if (auto wd = repo::as_int(r.value("weekday", Json()))) s.weekday = static_cast<int>(*wd);
    s.start_time = json_str(r, "start_time");
    s.end_time = json_str(r, "end_time");
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<Anchor> generate_anchors(const std::vector<TimeSlot>& slots, const AnchorWindow& w) {
  const core::Timestamp now = anchor_now(w.now_cn);
  core::Timestamp cutoff = w.cutoff ? *w.cutoff : now + std::chrono::hours(4);
  core::Timestamp first_day = anchor_midnight(now);
  // A desired day that is today or past changes nothing. A later one moves the whole window, so
  // days_ahead is counted from that day.
  if (w.desired_date && anchor_midnight(*w.desired_date) > first_day) {
    first_day = anchor_midnight(*w.desired_date);
    // The maximum matters late in the evening: at 22:00 with tomorrow desired, the cut-off stays
    // at 02:00 tomorrow rather than falling back to midnight.
    cutoff = std::max(cutoff, first_day);
  }
  const std::chrono::minutes step(anchor_step(w.anchor_step_minutes));
  std::vector<Anchor> out;
  // Closed days use up the count as well: seven days from a Monday include the Sunday, which
  // yields no anchors.
  for (int i = 0; i < w.days_ahead; ++i) {
    const core::Timestamp day = first_day + std::chrono::days(i);
    if (!anchor_day_open(day, w.allow_saturday)) continue;
    const int wd = anchor_weekday(day);
    for (const auto& slot : slots) {
      if (!anchor_slot_applies(slot, wd)) continue;
      auto start = anchor_clock_minutes(slot.start_time), end = anchor_clock_minutes(slot.end_time);
      if (!start || !end) continue;
      const core::Timestamp slot_end = day + std::chrono::minutes(*end);
      // The whole step must fit: 09:00 to 12:00 in steps of 60 gives 09:00, 10:00 and 11:00, since
      // 12:00 would run to 13:00. A slot ending at or before its start gives none.
      for (core::Timestamp t = day + std::chrono::minutes(*start); t + step <= slot_end;
           t += step) {
        // At 10:20 the default cut-off is 14:20, so 14:00 is dropped and 15:00 is kept.
        if (t >= cutoff) out.push_back(t);
      }
    }
  }
  // Overlapping slots can yield the same time twice and out of order. unique removes only
  // neighbouring duplicates, so the sort must come first; callers also rely on the order to find
  // the earliest anchor.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

Anchor align_to_anchor(core::Timestamp t, int anchor_step_minutes) {
  const int step = anchor_step(anchor_step_minutes);
  const core::Timestamp hour = std::chrono::floor<std::chrono::hours>(t);
  const int minute = core::civil(t).minute;
  // Integer division drops the remainder: 14:47 with step 30 gives 47 / 30 * 30 = 30, so 14:30;
  // with step 60 or more it gives 14:00.
  return hour + std::chrono::minutes(minute / step * step);
}

BookedCounts load_booked_anchors(std::string_view tenant_id, int days_ahead,
                                 int anchor_step_minutes) {
  const std::string tenant = tenant_id.empty() ? "default" : std::string(tenant_id);
  const core::Timestamp now = core::now_cn();
  // Uses the real clock, not a caller's now_cn. The extra day takes the range past the last anchor
  // of a window that starts today.
  const core::Timestamp from = now - std::chrono::hours(2),
                        to = now + std::chrono::days(days_ahead + 1);
  BookedCounts out;
  for (const Json& v : anchor_booked_times(tenant, false)) {
    if (auto t = anchor_stored_time(v, from, to)) ++out[align_to_anchor(*t, anchor_step_minutes)];
  }
  return out;
}

int tier_to_capacity(std::optional<std::string_view> tier) {
  std::string t = tier ? core::upper(*tier) : "";
  if (t.empty()) t = "T2";
  if (t == "T1") return 10;
  if (t == "T3") return 30;
  return 20;
}

std::optional<Anchor> pick_quick_anchor(const BookedCounts& booked, const QuickOptions& o) {
  const core::Timestamp now = anchor_now(o.now_cn);
  const auto [morning, afternoon] = anchor_quick_times(o);
  const core::Timestamp today = anchor_midnight(now);
  std::vector<Anchor> offered;
  // With the default 14:00 the noon test decides: 11:59 still offers today, 12:00 does not. The
  // hour's notice matters for an earlier setting: at 11:30 an afternoon time of 12:15 is not
  // offered.
  if (now < today + std::chrono::hours(12) && anchor_day_open(today, o.allow_saturday) &&
      now + std::chrono::minutes(60) < today + std::chrono::minutes(afternoon))
    offered.push_back(today + std::chrono::minutes(afternoon));
  for (int i = 1; i <= o.max_days_ahead; ++i) {
    const core::Timestamp day = today + std::chrono::days(i);
    if (!anchor_day_open(day, o.allow_saturday)) continue;
    offered.push_back(day + std::chrono::minutes(morning));
    offered.push_back(day + std::chrono::minutes(afternoon));
  }
  // The list runs day by day, morning time before afternoon time, so the first anchor with room is
  // taken; one with 20 booked at capacity 20 is passed over.
  for (Anchor a : offered) {
    if (anchor_count(booked, a) < o.tier_capacity) return a;
  }
  return std::nullopt;
}

BookedCounts load_booked_anchors_quick(std::string_view tenant_id, const QuickOptions& o) {
  const std::string tenant = tenant_id.empty() ? "default" : std::string(tenant_id);
  const core::Timestamp now = anchor_now(o.now_cn);
  const auto [morning, afternoon] = anchor_quick_times(o);
  const core::Timestamp today = anchor_midnight(now);
  std::set<Anchor> valid;
  // Runs one day further than pick_quick_anchor offers, to cover the loading range below, which
  // ends at now plus max_days_ahead + 1 days.
  for (int i = 0; i <= o.max_days_ahead + 1; ++i) {
    const core::Timestamp day = today + std::chrono::days(i);
    if (!anchor_day_open(day, o.allow_saturday)) continue;
    valid.insert(day + std::chrono::minutes(morning));
    valid.insert(day + std::chrono::minutes(afternoon));
  }
  const core::Timestamp from = now - std::chrono::hours(2),
                        to = now + std::chrono::days(o.max_days_ahead + 1);
  BookedCounts out;
  for (const Json& v : anchor_booked_times(tenant, true)) {
    auto t = anchor_stored_time(v, from, to);
    if (!t) continue;
    // 10:00:30 counts for the 10:00 anchor, while 10:01 matches none and is ignored.
    const Anchor a = std::chrono::floor<std::chrono::minutes>(*t);
    if (valid.count(a)) ++out[a];
  }
  return out;
}

int oversend_capacity(int slot_capacity, double oversend_ratio) {
  // 8 at ratio 1.5 gives 12, and 5 at 1.3 gives 6 (6.5 rounded down). A ratio below 1 never lowers
  // the limit: 8 at 0.5 stays 8.
  return std::max(slot_capacity, static_cast<int>(std::floor(slot_capacity * oversend_ratio)));
}

std::pair<std::optional<Anchor>, std::string> pick_anchor_for_candidate(
    const std::vector<TimeSlot>& slots, const BookedCounts& booked, const SlotOptions& o) {
  AnchorWindow w;
  w.days_ahead = o.days_ahead;
  w.anchor_step_minutes = o.anchor_step_minutes;
  w.now_cn = o.now_cn;
  w.desired_date = o.desired_date;
  w.allow_saturday = o.allow_saturday;
  const auto anchors = generate_anchors(slots, w);
  if (anchors.empty()) return {std::nullopt, "none"};
  // Every anchor is tried at normal capacity before any is over-booked. With capacity 8, a later
  // anchor holding 7 is chosen over an earlier one holding 8; only when all hold 8 or more does
  // the second pass look for the earliest below 12.
  for (Anchor a : anchors)
    if (anchor_count(booked, a) < o.slot_capacity) return {a, "available"};
  const int over = oversend_capacity(o.slot_capacity, o.oversend_ratio);
  for (Anchor a : anchors)
    if (anchor_count(booked, a) < over) return {a, "oversend"};
  return {std::nullopt, "none"};
}

std::pair<bool, std::string> is_anchor_available_for_proposal(core::Timestamp proposed,
                                                              const std::vector<TimeSlot>& slots,
                                                              const BookedCounts& booked,
                                                              const SlotOptions& o) {
  // Only past times are refused here; the four-hour cut-off of generate_anchors does not apply to
  // a time the candidate proposed.
  if (proposed < anchor_now(o.now_cn)) return {false, "out_of_window"};
  if (!anchor_day_open(proposed, o.allow_saturday)) return {false, "out_of_window"};
  const auto ct = core::civil(proposed);
  // Both parts are padded to two digits so that text order is time order: "09:30" sorts before
  // "10:00", as "9:30" would not.
  const std::string hhmm = std::string(1, char('0' + ct.hour / 10)) + char('0' + ct.hour % 10) +
                           ':' + char('0' + ct.minute / 10) + char('0' + ct.minute % 10);
  bool inside = false;
  for (const auto& slot : slots) {
    if (!anchor_slot_applies(slot, ct.weekday)) continue;
    if (slot.start_time <= hhmm && hhmm <= slot.end_time) {
      inside = true;
      break;
    }
  }
  if (!inside) return {false, "out_of_window"};
  const Anchor a = align_to_anchor(proposed, o.anchor_step_minutes);
  // The over-booking limit applies at once, without trying normal capacity first: with the
  // defaults a proposal of 14:47 is accepted while the 14:00 anchor holds fewer than 12.
  if (anchor_count(booked, a) < oversend_capacity(o.slot_capacity, o.oversend_ratio))
    return {true, "ok"};
  return {false, "anchor_full"};
}

std::vector<Anchor> find_nearby_available_anchors(core::Timestamp around,
                                                  const std::vector<TimeSlot>& slots,
                                                  const BookedCounts& booked, const SlotOptions& o,
                                                  int max_count) {
  // desired_date is not passed on, so the search starts from today even when `around` is days
  // away.
  AnchorWindow w;
  w.days_ahead = o.days_ahead;
  w.anchor_step_minutes = o.anchor_step_minutes;
  w.now_cn = o.now_cn;
  w.allow_saturday = o.allow_saturday;
  const int over = oversend_capacity(o.slot_capacity, o.oversend_ratio);
  std::vector<Anchor> free;
  for (Anchor a : generate_anchors(slots, w))
    if (anchor_count(booked, a) < over) free.push_back(a);
  // The anchors arrive in time order and a stable sort keeps it for equal distances: around 14:00,
  // 13:00 comes before 15:00.
  std::stable_sort(free.begin(), free.end(), [&](Anchor x, Anchor y) {
    return std::chrono::abs(x - around) < std::chrono::abs(y - around);
  });
  // Must precede the cast: a negative count would become a huge size_t and the list would not be
  // cut.
  if (max_count < 0) max_count = 0;
  if (free.size() > static_cast<size_t>(max_count)) free.resize(static_cast<size_t>(max_count));
  return free;
}

}  // namespace korvana::domains::hr::invite
