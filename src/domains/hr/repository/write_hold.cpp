/*
 * Finds, records and lifts the holds that stop writes to a candidate until a person has looked. A
 * hold lives in the `status` and `hold_mark` columns of interactions; one that could not be
 * written waits in g_unstored, so find_write_hold asks that list first, then the table, then the
 * caller's server stage. hold_misdirected_write writes holds through write_hold_of and passes
 * failed ones to keep_unstored, and store_unstored_holds later runs the same write_hold_of on
 * them. hold_reported_by_client takes over a client's hold and lift_released_hold ends a local
 * one. Both judge a release by the mark lists, which run from oldest to newest: the last mark
 * decides.
 */
#include "src/domains/hr/repository/write_hold.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <mutex>

#include "src/core/log.hpp"
#include "src/core/random.hpp"
#include "src/core/text.hpp"
#include "src/domains/hr/repository/candidates.hpp"
#include "src/domains/hr/repository/events.hpp"
#include "src/domains/hr/repository/interactions.hpp"
#include "src/domains/hr/repository/repo_common.hpp"
#include "src/domains/hr/tables/vocabulary.hpp"
#include "src/storage/db.hpp"

namespace korvana::domains::hr::repo {

bool is_held_status(std::string_view status) { return status == status::kNeedsHumanFollowup; }

Json hold_of(const Json& interaction) {
  if (!interaction.is_object()) return nullptr;
  const std::string status = as_text(interaction.value("status", Json()));
  if (!is_held_status(status)) return nullptr;
  // Trimmed before both tests below: text of blanks alone then counts as no reason, and leading
  // blanks do not hide the profile prefix.
  std::string reason(core::trim(as_text(interaction.value("rejection_text", Json()))));
  const bool profile_failed = reason.starts_with(kProfileFailedReason);
  if (reason.empty()) reason = kHoldWithoutReason;
  return Json{{"status", status}, {"reason", reason}, {"profile_failed", profile_failed}};
}

std::optional<WriteHold> find_write_hold(const std::vector<std::string>& data_ids,
                                         std::string_view server_stage, std::string_view tenant_id) {
  // Keeps the caller's order, which decides the record that is answered when several are held:
  // {"mail:u7", "", "1001", "mail:u7"} becomes {"mail:u7", "1001"}.
  std::vector<std::string> ids;
  for (const auto& id : data_ids)
    if (!id.empty() && std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  if (!ids.empty()) {
    const std::string tenant = tid(tenant_id);
    // Must come before the table read. This call may store a kept hold and drop it from the list;
    // the read below starts afterwards and finds it. The other way round, a hold stored between
    // the two looks would be missed by both.
    if (auto kept = unstored_write_hold(ids, tenant)) return kept;
    auto held = storage::db().read([&](storage::Connection& c) -> std::optional<WriteHold> {
      for (const auto& id : ids) {
        auto r = c.query_one("SELECT status, hold_mark FROM interactions WHERE tenant_id = ? AND data_id = ?",
                             {tenant, id});
        if (r && is_held_status(json_str(*r, "status"))) return WriteHold{id, "local", json_str(*r, "hold_mark")};
      }
      return std::nullopt;
    });
    if (held) return held;
  }
  // Reached with no usable id as well, so a server stage can hold on its own. Asked last because a
  // local answer carries the record's id and mark, and this one has neither.
  if (is_held_status(server_stage)) return WriteHold{"", "server"};
  return std::nullopt;
}

namespace {

auto hold_log() { return core::logger("src.domains.hr.repository.write_hold"); }

// The well-formed marks of `text`: runs of 1-32 hexadecimal digits split
// by spaces; anything else is dropped.
std::vector<std::string> marks_of(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    size_t j = i;
    while (j < text.size() && text[j] != ' ') ++j;
    std::string_view t = text.substr(i, j - i);
    // The token is empty after trailing spaces, when i has reached the end. The cast to unsigned
    // char is needed because text from outside may hold bytes above 127, and isxdigit is undefined
    // for negative values. With this test "a1  xyz b2 " gives {"a1", "b2"}.
    const bool hex = !t.empty() && t.size() <= 32 &&
                     std::all_of(t.begin(), t.end(), [](char ch) { return std::isxdigit(static_cast<unsigned char>(ch)); });
    if (hex) out.emplace_back(t);
    i = j;
  }
  return out;
}

}  // namespace

// Zero padding keeps small values at full width: 0xff becomes 00000000000000ff. The result has to
// pass the hexadecimal and length test of marks_of, or every later merge would drop it.
std::string new_hold_mark() { return fmt::format("{:016x}", core::random_bits()); }

// A mark that is added again moves to the end instead of staying in place: "a1 b2 c3" with "b2"
// gives "a1 c3 b2". The order matters, since hold_marks_released takes the last mark as the newest
// hold.
std::string merge_hold_marks(std::string_view have, std::string_view add) {
  std::vector<std::string> all = marks_of(have);
  for (auto& m : marks_of(add)) {
    all.erase(std::remove(all.begin(), all.end(), m), all.end());
    all.push_back(std::move(m));
  }
  constexpr size_t kKept = 8;
  // Cuts from the front, so a ninth mark pushes out the oldest one. The newest mark, which decides
  // a release, survives the cut.
  if (all.size() > kKept) all.erase(all.begin(), all.end() - kKept);
  std::string out;
  for (const auto& m : all) out += (out.empty() ? "" : " ") + m;
  return out;
}

// `mark` is compared as a whole with single marks, so text that lists several, such as "a1 b2",
// matches none.
bool hold_marks_contain(std::string_view marks, std::string_view mark) {
  if (mark.empty()) return false;
  for (const auto& m : marks_of(marks))
    if (m == mark) return true;
  return false;
}

// With marks "a1 b2", a release naming "b2" covers the record; one naming just "a1" does not,
// because b2 was added later. A record without a well-formed mark is never released this way.
bool hold_marks_released(std::string_view released, std::string_view marks) {
  const std::vector<std::string> all = marks_of(marks);
  return !all.empty() && hold_marks_contain(released, all.back());
}

Json hold_release_age_s(const Json& interaction, core::Timestamp now) {
  if (!interaction.is_object()) return nullptr;
  const auto at = core::parse_timestamp(as_text(interaction.value("hold_released_at", Json())));
  if (!at) return nullptr;
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now - *at).count();
  // A release stamped later than now (the clock went back since): its age
  // is unknown, and an unknown age lifts nothing.
  if (us < 0) return nullptr;
  // Fractions of a second are kept: 1,500,000 microseconds become 1.5.
  return static_cast<double>(us) / 1e6;
}

std::string release_time_here(const Json& server_record, core::Timestamp asked_at) {
  if (!server_record.is_object()) return {};
  const Json ago = server_record.value("hold_released_ago_s", Json());
  if (!ago.is_number()) return {};
  // The test below is written as !(s >= 0) so that NaN is refused too. The upper bound,
  // 316,224,000 seconds, also keeps the conversion to whole microseconds far inside the range of
  // long long.
  const double s = ago.get<double>();
  // Ten years bound the age: anything else is not an answer.
  if (!(s >= 0) || s > 10.0 * 366 * 86400) return {};
  // Rounded up so that the result is never later than the true lower bound; rounding down could
  // make a hold look older than the release. For example, asked at 12:00:00 with an age of 90
  // seconds gives 11:58:30.
  const auto age = std::chrono::microseconds(static_cast<long long>(std::ceil(s * 1e6)));
  return core::to_stored_text(asked_at - age);
}

bool lift_released_hold(const std::string& data_id, std::string_view server_status,
                        std::string_view released_marks, std::string_view released_not_before,
                        std::string_view tenant_id) {
  // An empty server status means there is no server record to follow, and a held one means the
  // server has not released the candidate; neither may end the local hold.
  if (data_id.empty() || server_status.empty() || is_held_status(server_status)) return false;
  if (released_marks.empty() && released_not_before.empty()) return false;
  if (dry_run()) return false;
  // Stored text compares as time; anything else names no time.
  const auto not_before = core::parse_timestamp(released_not_before);
  const std::string release_at = not_before ? core::to_stored_text(*not_before) : std::string();
  const std::string tenant = tid(tenant_id);
  // The hold is judged again from the row inside the transaction that clears it, so the decision
  // rests on the marks stored now and not on what a caller read earlier.
  const bool lifted = storage::db().transaction([&](storage::Connection& c) {
    auto row = c.query_one(
        "SELECT status, hold_mark, updated_at FROM interactions WHERE tenant_id = ? AND data_id = ?",
        {tenant, data_id});
    if (!row || !is_held_status(json_str(*row, "status"))) return false;
    const std::string mark = as_text((*row)["hold_mark"]);
    if (!mark.empty()) {
      // For a hold with a mark the marks alone decide; the release time is not consulted, even
      // when it is later than the hold.
      if (!hold_marks_released(released_marks, mark)) return false;
    } else {
      // No mark names this hold: it was made before the release only if
      // its record has not been written since (every write stamps
      // updated_at, so the hold is no later than that).
      const auto written = core::parse_timestamp(as_text((*row)["updated_at"]));
      // Strictly earlier, and each unknown time keeps the hold. A record written at 10:00:00 is
      // lifted by a release at 10:05:00; one written at 10:05:00 exactly stays held, because the
      // order of the two cannot be told.
      if (release_at.empty() || !written || !(core::to_stored_text(*written) < release_at)) return false;
    }
    // Goes through update_interaction because move_interaction_status keeps a held record held.
    update_interaction(c, data_id,
                       Json{{"status", std::string(server_status)},
                            {"wait_action", nullptr},
                            {"waiting_until", nullptr},
                            {"rejection_text", nullptr}},
                       tenant);
    return true;
  });
  if (lifted)
    hold_log()->info("[write_hold] {} 的待人工核对已在服务器上由 HR 解除，本机随之解除（{}）", data_id, server_status);
  return lifted;
}

namespace {

// Builds the chat's label for the reason text: an id without a name reads "?（1001）", and without
// an id the name is ignored.
std::string who_of(const std::string& name, const std::string& id) {
  if (id.empty()) return "（没有选中的聊天）";
  return (name.empty() ? std::string("?") : name) + "（" + id + "）";
}

}  // namespace

Json MisdirectHold::to_json() const {
  Json m = Json::object();
  for (const auto& [id, mark] : marks) m[id] = mark;
  return Json{{"held", held}, {"created", created}, {"failed", failed}, {"reason", reason}, {"marks", m}};
}

namespace {

// One record's hold of a misdirected write: written at once, or kept
// unstored until it is.
struct HoldWrite {
  std::string tenant;
  std::string id;
  std::string name;
  bool other = false;  // the other chat's row (always held; made when unknown)
  std::string mark;
  std::string reason;
  MisdirectedWrite write;
};

// What write_hold_of did: `skipped` wrote nothing, `held` found an interaction row already there,
// `created` found none before its write.
enum class HoldDone { skipped, held, created };

// A key another company holds: nothing to write here, now or later.
struct ForeignKeyRefused : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Opens no transaction itself: the caller must have one open, since the candidate, the status and
// the event have to be stored together or not at all. The refusal of another company's key is
// thrown before the first write.
HoldDone write_hold_of(storage::Connection& c, const HoldWrite& h) {
  auto row = c.query_one("SELECT status, hold_mark FROM interactions WHERE tenant_id = ? AND data_id = ?",
                         {h.tenant, h.id});
  // The open's own row is held only when this computer keeps a record of
  // it; the other chat always is.
  if (!row && !h.other && h.id != h.write.data_id) return HoldDone::skipped;
  // Asked just when the tenant has no row, as a row found above already belongs to it. It must
  // precede upsert_candidate, which would otherwise write under the foreign key.
  if (!row && key_held_by_other_company(c, h.id, h.tenant))
    throw ForeignKeyRefused("该候选人的记录属于另一家公司，未写入");
  // A candidate already on file is left alone; the minimal record with id and name is for a chat
  // that has none.
  if (!row && h.other &&
      !c.query_one("SELECT data_id FROM candidates WHERE tenant_id = ? AND data_id = ?", {h.tenant, h.id})) {
    Json record = {{"data_id", h.id}, {"name", h.name}, {"source", "boss"}};
    upsert_candidate(c, record, h.tenant);
  }
  const std::string from = row ? json_str(*row, "status") : std::string();
  // A record held already keeps its marks beside this hold's.
  const std::string marks = is_held_status(from) ? merge_hold_marks(json_str(*row, "hold_mark"), h.mark) : h.mark;
  move_interaction_status(c, h.id, status::kNeedsHumanFollowup,
                          Json{{"wait_action", "escalate"}, {"rejection_text", h.reason}, {"hold_mark", marks}},
                          h.tenant);
  const MisdirectedWrite& w = h.write;
  // Both chats are named in each record's event, so the history of either one is enough to find
  // the other. `from` is empty when no row existed, and the event then carries no starting stage.
  write_event(c,
              {.event_type = "human_takeover_requested",
               .data_id = h.id,
               .payload = Json{{"reason", "write_may_have_reached_another_chat"},
                               {"action", w.action},
                               {"intended_data_id", w.data_id},
                               {"intended_name", w.name},
                               {"other_row_id", w.other_id},
                               {"other_name", w.other_name},
                               {"detail", core::utf8_prefix(w.detail, 300)}},
               .target = "interaction",
               .from_stage = from.empty() ? std::nullopt : std::optional<std::string>(from),
               .to_stage = std::string(status::kNeedsHumanFollowup)},
              h.tenant);
  return row ? HoldDone::held : HoldDone::created;
}

// The holds kept unstored, by company and record (a few at most: one per
// record a misdirected write met while the database failed).
std::mutex g_unstored_mu;
// Guarded by g_unstored_mu. keep_unstored merges by tenant and id, so a record has one entry at
// most. No database work runs under this mutex: store_unstored_holds works on a copy, which lets
// write checks go on meanwhile.
std::vector<HoldWrite> g_unstored;
// One thread tries to store them at a time; the others answer from the
// keeping meanwhile.
std::mutex g_storing_mu;

void keep_unstored(const HoldWrite& h) {
  std::lock_guard lock(g_unstored_mu);
  for (auto& k : g_unstored) {
    if (k.tenant != h.tenant || k.id != h.id) continue;
    // Both marks stay, "a1" and then "b2" giving "a1 b2", so a release that knows just the first
    // does not cover the second.
    k.mark = merge_hold_marks(k.mark, h.mark);
    k.reason = h.reason;
    k.write = h.write;
    // Once a record was met as the other chat it stays so; losing the flag could make
    // write_hold_of skip it or leave out its candidate record.
    k.other = k.other || h.other;
    if (!h.name.empty()) k.name = h.name;
    return;
  }
  g_unstored.push_back(h);
}

bool any_unstored() {
  std::lock_guard lock(g_unstored_mu);
  return !g_unstored.empty();
}

}  // namespace

// Copies the list, writes each hold in a transaction of its own, then removes the finished ones
// from the list. The result counts what is left, including holds added while it ran.
size_t store_unstored_holds() {
  std::vector<HoldWrite> todo;
  {
    std::lock_guard lock(g_unstored_mu);
    if (g_unstored.empty()) return 0;
    todo = g_unstored;
  }
  // A thread that finds another one storing does not wait: it returns the size of its copy and its
  // caller goes on with the list as it is. In a dry run nothing is written and the holds remain
  // kept.
  std::unique_lock storing(g_storing_mu, std::try_to_lock);
  if (!storing.owns_lock() || dry_run()) return todo.size();
  // Declared outside the try so that holds stored before a later failure are still removed from
  // the list.
  std::vector<HoldWrite> done;  // stored, or nothing to store
  try {
    // A connection of its own that never waits: a file locked elsewhere
    // fails at once and the holds stay kept for the next check.
    storage::Connection c(storage::db().file());
    c.exec_script("PRAGMA busy_timeout=0");
    for (const auto& h : todo) {
      try {
        // Takes SQLite's write lock at the start, so with the zero timeout a busy file fails here,
        // before write_hold_of has read or written anything.
        c.exec_script("BEGIN IMMEDIATE");
        const HoldDone d = write_hold_of(c, h);
        c.exec_script("COMMIT");
        // Comes after COMMIT: if the commit throws, the hold is not counted as done and stays
        // kept.
        done.push_back(h);
        if (d != HoldDone::skipped)
          hold_log()->warn("[write_hold] {} 的待人工核对已补写入（此前写入失败，本进程一直按待人工核对处理）", h.id);
      } catch (const ForeignKeyRefused& e) {
        if (c.in_transaction()) c.exec_script("ROLLBACK");
        // Counts as done although nothing was stored, since each retry would meet the same
        // refusal.
        done.push_back(h);
        hold_log()->error("[write_hold] {} 标记待人工核对失败: {}", h.id, e.what());
      } catch (const std::exception& e) {
        // A rollback that fails as well must not replace the first error, which is the one logged
        // below.
        try {
          if (c.in_transaction()) c.exec_script("ROLLBACK");
        } catch (const std::exception&) {
        }
        hold_log()->warn("[write_hold] {} 的待人工核对仍未写入（稍后重试）: {}", h.id, e.what());
        break;  // the file is busy or failing: the rest waits too
      }
    }
  } catch (const std::exception& e) {
    hold_log()->warn("[write_hold] 未写入的待人工核对重试失败（稍后重试）: {}", e.what());
  }
  // The mark takes part in the match: if "a1" was stored while the entry grew to "a1 b2", the
  // entry stays. Its next write merges with the row's "a1" and adds no duplicate.
  std::lock_guard lock(g_unstored_mu);
  for (const auto& d : done) {
    // A hold kept again meanwhile (another mark) stays for the next try.
    std::erase_if(g_unstored,
                  [&](const HoldWrite& k) { return k.tenant == d.tenant && k.id == d.id && k.mark == d.mark; });
  }
  return g_unstored.size();
}

std::vector<UnstoredHold> unstored_holds() {
  std::lock_guard lock(g_unstored_mu);
  std::vector<UnstoredHold> out;
  for (const auto& k : g_unstored) out.push_back({k.tenant, k.id, k.mark});
  return out;
}

std::optional<WriteHold> unstored_write_hold(const std::vector<std::string>& data_ids, std::string_view tenant_id) {
  // Leaves early in the usual case of an empty list, without touching the database.
  if (!any_unstored()) return std::nullopt;
  store_unstored_holds();
  const std::string tenant = tid(tenant_id);
  std::lock_guard lock(g_unstored_mu);
  // Looks at the list as it is after the attempt. A hold stored just now is no longer found here;
  // find_write_hold gets it from the table.
  for (const auto& id : data_ids) {
    if (id.empty()) continue;
    for (const auto& k : g_unstored)
      if (k.tenant == tenant && k.id == id) return WriteHold{id, "local", k.mark};
  }
  return std::nullopt;
}

void forget_unstored_holds_for_tests() {
  std::lock_guard lock(g_unstored_mu);
  g_unstored.clear();
}

// Each record is written in its own transaction, so a failure on one candidate does not undo the
// hold on the other.
MisdirectHold hold_misdirected_write(const MisdirectedWrite& w, std::string_view tenant_id) {
  MisdirectHold out;
  out.reason = w.intended_reached
                   ? "可能重复发到另一聊天（" + w.action + "）：已发给 " + who_of(w.name, w.data_id) + "，" +
                         who_of(w.other_name, w.other_id) + " 的聊天也显示这条为我方最新消息；请人工核对两位候选人的聊天后再解除"
                   : "可能发错聊天（" + w.action + "）：原本发给 " + who_of(w.name, w.data_id) + "，点击前后打开的是 " +
                         who_of(w.other_name, w.other_id) + "；请人工核对两位候选人的聊天后再解除";
  // The intended record, the row its open reached when that is another
  // record (a `mail:` candidate's site row), and the other chat's row.
  struct One {
    std::string id;
    std::string name;
    bool other;
  };
  std::vector<One> ids;
  // The first entry for an id wins, so an id that is also the intended one keeps other = false.
  // For a `mail:u7` candidate opened through row 1001 while 1002 was showing, three records are
  // held; with intended_reached just 1002 is.
  auto add = [&](const std::string& id, const std::string& name, bool other) {
    if (id.empty()) return;
    for (const auto& o : ids)
      if (o.id == id) return;
    ids.push_back({id, name, other});
  };
  if (!w.intended_reached) {
    add(w.data_id, w.name, false);
    add(w.row_id, w.name, false);
  }
  add(w.other_id, w.other_name, true);
  if (dry_run()) {
    hold_log()->warn("[write_hold] DRY_RUN: {} 可能发错聊天，未写入待人工核对", w.data_id);
    return out;
  }
  const std::string tenant = tid(tenant_id);
  for (const auto& one : ids) {
    // Every record gets a mark of its own. The same HoldWrite is used for the direct write and for
    // the kept copy, so a later retry stores the very mark reported in `marks`, and a release can
    // name it.
    const HoldWrite h{.tenant = tenant,
                      .id = one.id,
                      .name = one.name,
                      .other = one.other,
                      .mark = new_hold_mark(),
                      .reason = out.reason,
                      .write = w};
    try {
      const HoldDone done = storage::db().transaction([&](storage::Connection& c) { return write_hold_of(c, h); });
      if (done != HoldDone::skipped) {
        out.held.push_back(one.id);
        out.marks[one.id] = h.mark;
      }
      if (done == HoldDone::created) out.created.push_back(one.id);
    } catch (const ForeignKeyRefused& e) {
      // Listed as failed but given no mark and not kept, unlike the failure below, which does both
      // because its write can still succeed later.
      hold_log()->error("[write_hold] {} 标记待人工核对失败: {}", one.id, e.what());
      out.failed.push_back(one.id);
    } catch (const std::exception& e) {
      // Still a hold: kept in this process (every write check answers it)
      // and written at a later check.
      hold_log()->error("[write_hold] {} 标记待人工核对失败（本进程仍按待人工核对处理，稍后重试写入）: {}", one.id,
                        e.what());
      out.failed.push_back(one.id);
      out.marks[one.id] = h.mark;
      keep_unstored(h);
    }
  }
  hold_log()->error("[write_hold] {} 可能发错聊天: 原本 {} 打开的是 {}; held={} failed={}", w.action, w.data_id,
                    w.other_id.empty() ? "(none)" : w.other_id, out.held.size(), out.failed.size());
  return out;
}

Json held_write_details(const WriteHold& hold) {
  Json d{{"sent", false},
         {"skip_reason", std::string(kHeldSkipReason)},
         {"needs_human_review", true},
         {"held_data_id", hold.data_id},
         {"held_by", hold.held_by}};
  std::string mark = hold.mark;
  if (mark.empty() && hold.held_by == "local" && !hold.data_id.empty()) {
    // Found by the guard at the click: the mark is read now (a hold from
    // before the marks has none).
    try {
      // A failed read costs just the mark: the refusal itself must still be answered.
      if (auto r = get_interaction(hold.data_id)) mark = json_str(*r, "hold_mark");
    } catch (const std::exception& e) {
      hold_log()->warn("[write_hold] {} 读取待人工核对标记失败: {}", hold.data_id, e.what());
    }
  }
  if (!mark.empty()) d["hold_mark"] = mark;
  return d;
}

// Answers true for a new hold only; adding a mark to a record already held answers false. The
// checks run in this order: foreign key, already held, released on this record, released on an
// involved one, and then the hold is set.
bool hold_reported_by_client(const std::string& data_id, std::string_view mark,
                             const std::vector<std::string>& involved, std::string_view tenant_id,
                             std::string_view reason) {
  if (data_id.empty() || dry_run()) return false;
  const std::string tenant = tid(tenant_id);
  const std::string given = merge_hold_marks("", mark);  // the well-formed marks, or ""
  const bool held = storage::db().transaction([&](storage::Connection& c) {
    auto row = c.query_one(
        "SELECT status, hold_mark, released_hold_marks FROM interactions WHERE tenant_id = ? AND data_id = ?",
        {tenant, data_id});
    if (!row && key_held_by_other_company(c, data_id, tenant)) return false;
    const std::string from = row ? json_str(*row, "status") : std::string();
    if (row && is_held_status(from)) {
      // The record stays held and just its marks grow, so that a release has to know the client's
      // hold too.
      if (!given.empty() && !hold_marks_contain(json_str(*row, "hold_mark"), given))
        update_interaction(c, data_id, Json{{"hold_mark", merge_hold_marks(json_str(*row, "hold_mark"), given)}},
                           tenant);
      return false;
    }
    // With released marks "a1 b2", a late report of "b2" does not hold the record again, while
    // "c3" does. A report without a mark matches no release and goes on to hold.
    if (row && hold_marks_released(json_str(*row, "released_hold_marks"), given)) return false;
    // The mark may have been released on the other record of the pair: a report for "mail:u7" is
    // checked against the release stored on "1001" as well.
    for (const auto& other : involved) {
      if (other.empty() || other == data_id) continue;
      auto o = c.query_one("SELECT released_hold_marks FROM interactions WHERE tenant_id = ? AND data_id = ?",
                           {tenant, other});
      if (o && hold_marks_released(json_str(*o, "released_hold_marks"), given)) return false;
    }
    Json fields{{"wait_action", "escalate"},
                {"rejection_text", reason.empty() ? std::string("客户端本机待人工核对，动作未执行；请人工核对后再解除")
                                                  : std::string(reason)}};
    // Left out when the client sent no well-formed mark, so no empty mark is passed on.
    if (!given.empty()) fields["hold_mark"] = given;
    move_interaction_status(c, data_id, status::kNeedsHumanFollowup, fields, tenant);
    write_event(c,
                {.event_type = "human_takeover_requested",
                 .data_id = data_id,
                 .payload = Json{{"reason", "held_on_client"}, {"hold_mark", given}},
                 .target = "interaction",
                 .from_stage = from.empty() ? std::nullopt : std::optional<std::string>(from),
                 .to_stage = std::string(status::kNeedsHumanFollowup)},
                tenant);
    return true;
  });
  if (held) hold_log()->warn("[write_hold] {} 在客户端待人工核对：服务器记录随之标记", data_id);
  return held;
}

}  // namespace korvana::domains::hr::repo
