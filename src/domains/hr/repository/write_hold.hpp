// The hold on a candidate: a person must look before anything more is
// written to them. A candidate is held while its interaction's status is
// "needs_human_followup"; only a person (HR's decisions, through
// update_interaction) releases it. Every writing click asks find_write_hold
// right before it is armed, and nothing automatic moves a held record to
// another status (move_interaction_status keeps it).
//
//   if (auto held = repo::find_write_hold({"mail:u7", "1001"}, server_stage))
//     return skip(held->data_id);   // nothing is clicked
//   arm_and_click();
#pragma once
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/core/clock.hpp"
#include "src/core/json.hpp"

namespace korvana::domains::hr::repo {

// The skip reason every write answers for a held candidate.
inline constexpr std::string_view kHeldSkipReason = "held_for_human_review";

struct WriteHold {
  std::string data_id;  // the held record's key ("" when the server holds it)
  std::string held_by;  // "local" or "server"
  std::string mark{};   // the local hold's mark ("" for a hold from before the marks)
};

// True for the held status.
bool is_held_status(std::string_view status);

// The reason a holder stores with the hold is the interaction's
// `rejection_text`; a profile run that failed for good writes it after
// this prefix. A hold without a stored reason reads kHoldWithoutReason.
inline constexpr std::string_view kProfileFailedReason = "AI 画像失败：";
inline constexpr std::string_view kHoldWithoutReason = "未记录原因";
// What a failed profile run's reason starts with, after kProfileFailedReason,
// when the resume file itself could not be read (damaged, locked, not the
// kind of document its name says).
inline constexpr std::string_view kUnreadableFileReason = "简历文件无法读取";

// The hold as every answer about a candidate carries it (the candidate
// page, a library row, a work-queue item), from the interaction row the
// answer read: null when it holds nothing, else {status, reason,
// profile_failed} (profile_failed: the resume could not be profiled, so a
// new upload or another profile run is offered beside the release).
Json hold_of(const Json& interaction);

// Reads the tenant's records of `data_ids` now (empty and repeated ids are
// skipped; a `mail:` record and the site row it was opened through are
// passed together and count together) and answers the first held one; a
// `server_stage` that is the held status holds too (another computer's
// hold). A hold this process keeps unstored (below) holds as the stored
// one does, and is tried again first. Nothing when none is held. Read
// failures pass through: a caller that cannot tell clicks nothing.
std::optional<WriteHold> find_write_hold(const std::vector<std::string>& data_ids,
                                         std::string_view server_stage = {},
                                         std::string_view tenant_id = {});

// A hold that could not be written (the database locked by another
// program, or failing) is still a hold. This process keeps it, by company
// and record with its mark, until it is stored: find_write_hold (and
// unstored_write_hold) answer it held, and each of those checks first
// tries again to store every hold kept, on a connection of its own that
// never waits for a busy file (a lock held elsewhere leaves them for the
// next check; no I/O thread waits on it). Only a stored hold leaves the
// keeping. A restart loses what was not stored yet: the server, which
// takes every hold a write's result lists (hold_reported_by_client), still
// hands out no queued write for either candidate.
struct UnstoredHold {
  std::string tenant_id;
  std::string data_id;
  std::string mark;  // its marks, space-separated
};
// Tries now to store the holds kept unstored; the number still kept.
size_t store_unstored_holds();
// The holds kept unstored now.
std::vector<UnstoredHold> unstored_holds();
// The first of `data_ids` kept unstored for the tenant, after a try to
// store them all (held_by "local", its mark); nothing when none is kept.
std::optional<WriteHold> unstored_write_hold(const std::vector<std::string>& data_ids,
                                             std::string_view tenant_id = {});
// Test seam: drops every hold kept unstored.
void forget_unstored_holds_for_tests();

// A write that may have reached another chat: the candidate it was meant
// for (`data_id`, the list row its open reached `row_id`, its `name`) and
// the chat that was open instead (`other_id`, the list row's id, "" when no
// row was selected; `other_name`).
struct MisdirectedWrite {
  std::string action;  // "send_message", "request_resume", "accept_encrypted_resume", "invite", ...
  std::string data_id;
  std::string row_id;
  std::string name;
  std::string other_id;
  std::string other_name;
  std::string detail;  // what was seen, for the events
  // The write was confirmed in the intended chat; only the other chat,
  // which shows it too, is held.
  bool intended_reached = false;
};

// What the hold of a misdirected write did: the records it holds now, the
// ones it made (another chat this computer had no record of), the ids it
// could not write (each kept unstored until it is, see above, unless
// another company holds the key), the reason written into each record, and
// the mark of each hold, held or kept (the server takes the holds with
// their marks from the write's result).
struct MisdirectHold {
  std::vector<std::string> held;
  std::vector<std::string> created;
  std::vector<std::string> failed;
  std::string reason;
  std::map<std::string, std::string> marks;
  bool complete() const { return failed.empty(); }
  // {held, created, failed, reason, marks: {id: mark}}
  Json to_json() const;
};

// The one handler of a write that may have reached another chat, called
// where it is found, before anything is raised: both candidates stop being
// worked automatically until a person releases them. Each record (the
// intended one, the row its open reached when that is another record, and
// the other chat's) gets status "needs_human_followup", wait action
// "escalate" and the reason naming both chats in `rejection_text`, with a
// "human_takeover_requested" event. Another chat this computer has no
// record of gets one (its site id and the row's name) so that the next pass
// meets it held; a key another company holds is not written. Never throws:
// a failed write is logged and listed in `failed` (the caller's answer
// still asks for a person). Each call is a new event: a record held
// already takes one more mark (a release that came before it does not
// lift it).
MisdirectHold hold_misdirected_write(const MisdirectedWrite& write, std::string_view tenant_id = {});

// A new hold's mark: 16 hexadecimal digits.
std::string new_hold_mark();
// `have` with the well-formed marks of `add` appended (each once), the
// last eight kept: the marks of one record, space-separated.
std::string merge_hold_marks(std::string_view have, std::string_view add);
// True when `marks` holds `mark` (a non-empty one).
bool hold_marks_contain(std::string_view marks, std::string_view mark);
// True when the newest of a record's marks (`marks`, oldest first) is one
// that `released` names: every hold the record took by then was known to
// the release (a record's marks travel together), and a hold it took
// since has a mark of its own that the release cannot name.
bool hold_marks_released(std::string_view released, std::string_view marks);

// The age of a record's last release at `now` (seconds, this side's clock
// only) from its `hold_released_at`: what a server answers as
// `hold_released_ago_s` beside `released_hold_marks`; null when the record
// was never released.
Json hold_release_age_s(const Json& interaction, core::Timestamp now);

// When the server's last release happened, on this computer's clock, at
// the earliest: `server_record` is the server's answer about the record
// (its `hold_released_ago_s`, seconds between that release and the
// answer), `asked_at` this computer's time taken right before the request.
// The answer came after `asked_at`, so the release was no earlier than
// `asked_at` less the age; the clocks of the two sides are never compared.
// Stored text, "" when the server names no release.
std::string release_time_here(const Json& server_record, core::Timestamp asked_at);

// A person released on the server the hold this computer keeps: the
// server's record is no longer held (`server_status`) and its release
// ended this record's own hold. Then the local record takes the server's
// status, its wait and reason cleared, and true is answered. Which hold
// the release ended:
//  - a hold with a mark: the one whose mark `released_marks` holds;
//  - a hold from before the marks (none to name it): one whose record was
//    last written before `released_not_before` (release_time_here), so
//    the hold is older than the release.
// A hold made after the release (its mark unknown there, or its record
// written since), a server that never held or released the record, or a
// release of unknown time for a hold without a mark are kept: false.
bool lift_released_hold(const std::string& data_id, std::string_view server_status,
                        std::string_view released_marks, std::string_view released_not_before = {},
                        std::string_view tenant_id = {});

// The server's own record of a write this computer refused for its hold
// (a queued action answered held_for_human_review, held_by "local"): the
// server's record of `data_id` is held too (wait action "escalate", the
// reason in `rejection_text`, the local hold's `mark` kept with it, a
// "human_takeover_requested" event), so that its queue hands out no more
// writes for the candidate and HR's release there names this computer's
// hold. `mark` may be the hold of another record the write reached
// (`involved`, e.g. the site row a `mail:` candidate's open reached). Not
// held again: a record held already (the mark is added), a hold whose mark
// a person released already on this record or on any of `involved` (this
// computer lifts it at its next look), a key another company holds. True
// when it held the record now. `reason` is the client's reason for the
// hold (a misdirected write's, naming both chats); empty: the refused
// write's.
bool hold_reported_by_client(const std::string& data_id, std::string_view mark,
                             const std::vector<std::string>& involved = {}, std::string_view tenant_id = {},
                             std::string_view reason = {});

// The details of a write answered for a held candidate: {sent: false,
// skip_reason: "held_for_human_review", needs_human_review: true,
// held_data_id, held_by[, hold_mark]} (the mark of a local hold, which the
// server keeps when it takes the hold from the answer).
Json held_write_details(const WriteHold& hold);

}  // namespace korvana::domains::hr::repo
