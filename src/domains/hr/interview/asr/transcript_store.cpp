/*
 * Keeps the transcripts of running interviews in memory and mirrors them to the database. An
 * accumulator is created by ensure and filled from what is stored; append adds sentences and first
 * guesses at roles, which the role calls can correct; finalize takes the accumulator out of the
 * map, writes the whole transcript to the record and then fires the post-interview trigger. One
 * mutex guards the shared map, and each accumulator has its own for its content, so a slow
 * database write holds up only its own interview. Database write errors are logged and not passed
 * on, so memory can be ahead of the tables.
 */
#include "src/domains/hr/interview/asr/transcript_store.hpp"

#include <memory>
#include <mutex>
#include <set>

#include "src/core/clock.hpp"
#include "src/core/log.hpp"
#include "src/core/text.hpp"
#include "src/core/text_trim.hpp"
#include "src/domains/hr/evaluation/llm_grading.hpp"
#include "src/domains/hr/evaluation/stage3.hpp"
#include "src/domains/hr/repository/interviews.hpp"
#include "src/domains/hr/repository/repo_common.hpp"
#include "src/domains/hr/tables/interview_tables.hpp"
#include "src/storage/table.hpp"

namespace korvana::domains::hr::interview::asr {

namespace {

auto transcript_log() { return core::logger("src.domains.hr.interview.asr.transcript_store"); }

// One interview's transcript. `seen` holds the (voice_id, index) key of each sentence in `segs`,
// and `chars`, `bytes` and `speakers` are running totals that append compares with the limits, so
// all of them must change together with `segs`. The accumulator is shared by pointer, so a thread
// that already fetched it can finish its work after finalize has taken it out of the map.
struct TranscriptAcc {
  std::mutex mu;
  std::string tenant_id;
  std::string source;
  std::set<std::pair<std::string, int64_t>> seen;
  std::vector<Segment> segs;
  RoleMap roles;
  size_t chars = 0;  // code points of every sentence's text
  size_t bytes = 0;  // stored_bytes of every sentence
  std::set<int64_t> speakers;  // distinct speaker numbers, whatever the voice
};

// Lock order: this `mu` first, then an accumulator's. No path here takes this one while holding an
// accumulator's, and a new path that did could deadlock with ensure.
struct TranscriptState {
  std::mutex mu;
  std::map<int64_t, std::shared_ptr<TranscriptAcc>> accs;
  std::set<int64_t> finalizing;  // stops under way
  PostInterviewTrigger trigger;
};

TranscriptState& transcript_state() {
  static TranscriptState s;
  return s;
}

// The map lock is released on return, so the caller must lock the accumulator's own `mu` before
// touching its content.
std::shared_ptr<TranscriptAcc> transcript_find(int64_t interview_id) {
  auto& s = transcript_state();
  std::lock_guard g(s.mu);
  auto it = s.accs.find(interview_id);
  return it == s.accs.end() ? nullptr : it->second;
}

Json transcript_opt(const std::optional<int64_t>& v) { return v ? Json(*v) : Json(); }

const char* transcript_label(const std::string& role) {
  if (role == kRoleInterviewer) return "面试官: ";
  if (role == kRoleCandidate) return "候选人: ";
  return "";
}

// Roles are keyed by voice session and speaker number together, so speaker 0 of two sessions can
// have different roles. A sentence without a speaker number has none.
std::optional<std::string> transcript_role(const RoleMap& roles, const Segment& seg) {
  if (!seg.speaker_id) return std::nullopt;
  auto it = roles.find({seg.voice_id, *seg.speaker_id});
  if (it == roles.end()) return std::nullopt;
  return it->second;
}

// Caller holds acc.mu. One new sentence, as one row.
void transcript_store_segment(int64_t interview_id, const TranscriptAcc& acc, const Segment& seg) {
  try {
    storage::insert(interview_transcript_segment_table(),
                    {{"tenant_id", acc.tenant_id},
                     {"interview_id", interview_id},
                     {"voice_id", seg.voice_id},
                     {"sentence_index", seg.index},
                     {"speaker_id", transcript_opt(seg.speaker_id)},
                     {"text", seg.text},
                     {"start_ms", transcript_opt(seg.start_ms)},
                     {"end_ms", transcript_opt(seg.end_ms)}});
  } catch (const std::exception& e) {
    // The sentence stays in memory after a failed insert, so the segment list that finalize writes
    // still includes it.
    transcript_log()->error("[asr.transcript] 写入句子失败 iv={}: {}", interview_id, e.what());
  }
}

// Caller holds acc.mu. The roles that differ from `before`, one row each.
void transcript_store_roles(int64_t interview_id, const TranscriptAcc& acc, const RoleMap& before) {
  // Looks only for added or changed roles. A key dropped from acc.roles would keep its row, but no
  // caller here removes keys.
  for (const auto& [key, role] : acc.roles) {
    auto it = before.find(key);
    if (it != before.end() && it->second == role) continue;
    try {
      const storage::Where where = storage::Where()
                                       .eq("tenant_id", acc.tenant_id)
                                       .eq("interview_id", interview_id)
                                       .eq("voice_id", key.first)
                                       .eq("speaker_id", key.second);
      // Inserts only when the update touched no row, so a changed role replaces the stored one
      // instead of adding a second row.
      if (storage::update(interview_transcript_role_table(), {{"role", role}}, where) == 0)
        storage::insert(interview_transcript_role_table(), {{"tenant_id", acc.tenant_id},
                                                            {"interview_id", interview_id},
                                                            {"voice_id", key.first},
                                                            {"speaker_id", key.second},
                                                            {"role", role}});
    } catch (const std::exception& e) {
      transcript_log()->error("[asr.transcript] 写入角色失败 iv={}: {}", interview_id, e.what());
    }
  }
}

// Caller holds acc.mu. The labelled text on the record.
void transcript_store_text(int64_t interview_id, const TranscriptAcc& acc) {
  try {
    // Leaves transcript_segments alone: the role rows carry the change, and hydration applies them
    // over the roles in that list.
    repo::update_interview(
        interview_id,
        {{"transcript_text",
          core::utf8_prefix(build_transcript(acc.segs, acc.roles), kTranscriptTextMaxChars)},
         {"transcript_source", acc.source}},
        acc.tenant_id);
  } catch (const std::exception& e) {
    transcript_log()->error("[asr.transcript] 写入转写文本失败 iv={}: {}", interview_id, e.what());
  }
}

// Caller holds acc.mu. The final form: the whole segment list and text.
void transcript_persist(int64_t interview_id, TranscriptAcc& acc, bool final_write) {
  try {
    Json fields = {
        {"transcript_segments", dump_stored(segments_json(acc.segs, acc.roles))},
        {"transcript_text",
         core::utf8_prefix(build_transcript(acc.segs, acc.roles), kTranscriptTextMaxChars)},
        {"transcript_source", acc.source}};
    if (final_write) {
      // transcript_already_final looks for this value. It goes out in the same update as the
      // transcript, so when that update fails the mark is not set by it and a later stop can
      // finalise from the stored rows.
      fields["transcript_pulled_at"] = repo::now_stored();
      fields["status"] = "completed";
      fields["asr_status"] = "done";
    }
    repo::update_interview(interview_id, fields, acc.tenant_id);
  } catch (const std::exception& e) {
    transcript_log()->error("[asr.transcript] 写库失败 iv={}: {}", interview_id, e.what());
  }
}

std::optional<int64_t> transcript_int(const Json& v) { return repo::as_int(v); }

// Adds a stored sentence unless its key is already held.
void transcript_add_stored(TranscriptAcc& acc, Segment seg) {
  // The first copy wins: after a stop a sentence can be both in the record's list and in its own
  // row, and the list is read first. The limits are not applied here, so a stored transcript is
  // taken whole even if append would then refuse more. The totals are read from seg before it is
  // moved away.
  if (!acc.seen.insert({seg.voice_id, seg.index}).second) return;
  acc.chars += core::utf8_length(seg.text);
  acc.bytes += stored_bytes(seg);
  if (seg.speaker_id) acc.speakers.insert(*seg.speaker_id);
  acc.segs.push_back(std::move(seg));
}

// What is stored: the record's segment list (the final form of a stop, or
// the only form of records made before the sentence rows), then the rows
// in arrival order, then the role rows, which are the newest word on roles.
void transcript_hydrate(int64_t interview_id, TranscriptAcc& acc) {
  try {
    auto row = storage::select_one(
        interview_record_table(),
        storage::Where().eq("id", interview_id).eq("tenant_id", acc.tenant_id),
        storage::SelectOptions{{"transcript_segments"}, "", -1, 0});
    if (row && (*row)["transcript_segments"].is_array()) {
      for (const Json& e : (*row)["transcript_segments"]) {
        if (!e.is_object()) continue;
        Segment seg;
        seg.voice_id =
            e.value("voice_id", Json("")).is_string() ? e["voice_id"].get<std::string>() : "";
        // An index that gives no integer becomes 0, so of several such entries in one voice
        // session only the first is kept.
        seg.index = transcript_int(e.value("index", Json(0))).value_or(0);
        seg.speaker_id = transcript_int(e.value("speaker_id", Json()));
        seg.text = repo::as_text(e.value("text", Json("")));
        seg.start_ms = transcript_int(e.value("start_ms", Json()));
        seg.end_ms = transcript_int(e.value("end_ms", Json()));
        const Json role = e.value("role", Json());
        // Must come before the move below, which takes voice_id out of seg. Entries without a
        // speaker number or with an empty role add nothing to the map.
        if (seg.speaker_id && role.is_string() && !role.get<std::string>().empty())
          acc.roles[{seg.voice_id, *seg.speaker_id}] = role.get<std::string>();
        transcript_add_stored(acc, std::move(seg));
      }
    }
    const storage::Where mine =
        storage::Where().eq("tenant_id", acc.tenant_id).eq("interview_id", interview_id);
    for (const Json& r : storage::select(
             interview_transcript_segment_table(), mine,
             storage::SelectOptions{
                 {"voice_id", "sentence_index", "speaker_id", "text", "start_ms", "end_ms"},
                 "id", -1, 0})) {
      Segment seg;
      seg.voice_id = repo::as_text(r["voice_id"]);
      seg.index = transcript_int(r["sentence_index"]).value_or(0);
      seg.speaker_id = transcript_int(r["speaker_id"]);
      seg.text = repo::as_text(r["text"]);
      seg.start_ms = transcript_int(r["start_ms"]);
      seg.end_ms = transcript_int(r["end_ms"]);
      transcript_add_stored(acc, std::move(seg));
    }
    for (const Json& r :
         storage::select(interview_transcript_role_table(), mine,
                         storage::SelectOptions{{"voice_id", "speaker_id", "role"}, "", -1, 0})) {
      auto speaker = transcript_int(r["speaker_id"]);
      if (speaker) acc.roles[{repo::as_text(r["voice_id"]), *speaker}] = repo::as_text(r["role"]);
    }
  } catch (const std::exception& e) {
    // What was read before the error stays in the accumulator, so the interview goes on with a
    // partial or empty transcript.
    transcript_log()->error("[asr.transcript] 水化失败 iv={}: {}", interview_id, e.what());
  }
}

// True when the record carries the final write of an earlier stop. A
// failed read counts as not final (the stop then finalises as usual).
bool transcript_already_final(int64_t interview_id, const std::string& tenant) {
  try {
    auto row = storage::select_one(interview_record_table(),
                                   storage::Where().eq("id", interview_id).eq("tenant_id", tenant),
                                   storage::SelectOptions{{"transcript_pulled_at"}, "", -1, 0});
    return row && !repo::as_text((*row)["transcript_pulled_at"]).empty();
  } catch (const std::exception& e) {
    transcript_log()->warn("[asr.transcript] 读定稿状态失败 iv={}: {}", interview_id, e.what());
    return false;
  }
}

void transcript_default_trigger(const std::string& data_id, const std::string& tenant) {
  evaluation::maybe_trigger_stage3(data_id, tenant, evaluation::grade_chat);
}

}  // namespace

// One line per sentence, with a label only where the role is known: an interviewer's "你好" followed
// by "嗯" from an unknown speaker gives "面试官: 你好", a newline and "嗯".
std::string build_transcript(const std::vector<Segment>& segments, const RoleMap& roles) {
  std::string out;
  for (size_t i = 0; i < segments.size(); ++i) {
    if (i) out += "\n";
    auto role = transcript_role(roles, segments[i]);
    if (role) out += transcript_label(*role);
    out += segments[i].text;
  }
  return out;
}

// transcript_hydrate reads these same field names back, so a renamed field must change in both
// places. Absent numbers and roles are written as null.
Json segments_json(const std::vector<Segment>& segments, const RoleMap& roles) {
  Json out = Json::array();
  for (const Segment& s : segments) {
    auto role = transcript_role(roles, s);
    out.push_back({{"voice_id", s.voice_id},
                   {"index", s.index},
                   {"speaker_id", transcript_opt(s.speaker_id)},
                   {"role", role ? Json(*role) : Json()},
                   {"text", s.text},
                   {"start_ms", transcript_opt(s.start_ms)},
                   {"end_ms", transcript_opt(s.end_ms)}});
  }
  return out;
}

void ensure(int64_t interview_id, const std::string& tenant_id, const std::string& source) {
  auto& s = transcript_state();
  std::shared_ptr<TranscriptAcc> acc;
  {
    std::lock_guard g(s.mu);
    // A repeated call changes nothing: the tenant and source given first stay in force.
    if (s.accs.count(interview_id)) return;
    acc = std::make_shared<TranscriptAcc>();
    acc->tenant_id = repo::tid(tenant_id);
    acc->source = source.empty() ? kDefaultTranscriptSource : source;
    s.accs[interview_id] = acc;
    // Hydration runs under the accumulator's lock, so a concurrent append
    // waits for the stored segments.
    acc->mu.lock();
  }
  // Adopts the lock taken above. The map lock is already free here, so other interviews are not
  // held up by this database read, while a caller that finds this accumulator waits on its mutex.
  std::lock_guard held(acc->mu, std::adopt_lock);
  transcript_hydrate(interview_id, *acc);
}

bool has_accumulator(int64_t interview_id) { return transcript_find(interview_id) != nullptr; }

size_t stored_bytes(const Segment& segment) {
  return segment.text.size() + segment.voice_id.size() + kTranscriptRowBytes;
}

// True only for a sentence that was added; false when the interview has no accumulator or the key
// is already held. Blank text throws before either is looked at.
bool append(int64_t interview_id, const Segment& segment) {
  if (core::trim_unicode(segment.text).empty()) throw TranscriptBlankError();
  auto acc = transcript_find(interview_id);
  if (!acc) return false;
  std::lock_guard g(acc->mu);
  if (acc->seen.count({segment.voice_id, segment.index})) return false;
  const size_t chars = core::utf8_length(segment.text);
  const size_t bytes = stored_bytes(segment);
  const bool new_speaker =
      segment.speaker_id && !acc->speakers.count(*segment.speaker_id);
  // Everything is tested before anything changes, so a refused sentence leaves the key set and the
  // totals as they were. A text that brings `chars` exactly to kTranscriptMaxChars is still taken;
  // one code point more throws.
  if (acc->chars + chars > kTranscriptMaxChars || acc->segs.size() >= kTranscriptMaxSentences ||
      acc->bytes + bytes > kTranscriptMaxStoredBytes ||
      (new_speaker && acc->speakers.size() >= kTranscriptMaxSpeakers))
    throw TranscriptLimitError();
  acc->seen.insert({segment.voice_id, segment.index});
  acc->segs.push_back(segment);
  acc->chars += chars;
  acc->bytes += bytes;
  if (new_speaker) acc->speakers.insert(*segment.speaker_id);
  transcript_store_segment(interview_id, *acc, segment);
  // Sentences without a speaker number, or with a negative one, are stored but start no role.
  if (segment.speaker_id && *segment.speaker_id >= 0) {
    const SpeakerKey key{segment.voice_id, *segment.speaker_id};
    if (!acc->roles.count(key)) {
      const RoleMap before = acc->roles;
      bool session_has_interviewer = false;
      for (const auto& [k, role] : acc->roles)
        if (k.first == segment.voice_id && role == kRoleInterviewer) session_has_interviewer = true;
      // The first speaker heard in a voice session is taken for the interviewer and later ones for
      // candidates: if speaker 0 talks first, then 1 and 2, the roles are interviewer, candidate,
      // candidate. A new voice session starts the guess afresh, even for the same number.
      acc->roles[key] = session_has_interviewer ? kRoleCandidate : kRoleInterviewer;
      transcript_store_roles(interview_id, *acc, before);
    }
  }
  return true;
}

std::optional<std::string> role_of(int64_t interview_id, const std::string& voice_id,
                                   std::optional<int64_t> speaker_id) {
  auto acc = transcript_find(interview_id);
  if (!acc || !speaker_id) return std::nullopt;
  std::lock_guard g(acc->mu);
  auto it = acc->roles.find({voice_id, *speaker_id});
  if (it == acc->roles.end()) return std::nullopt;
  return it->second;
}

std::optional<TranscriptSnapshot> snapshot(int64_t interview_id) {
  auto acc = transcript_find(interview_id);
  if (!acc) return std::nullopt;
  std::lock_guard g(acc->mu);
  // Copies both members under the lock, so the caller can use them while new sentences arrive.
  return TranscriptSnapshot{acc->segs, acc->roles};
}

std::optional<TranscriptSnapshot> tail(int64_t interview_id, size_t count) {
  auto acc = transcript_find(interview_id);
  if (!acc) return std::nullopt;
  std::lock_guard g(acc->mu);
  // Of 10 sentences, a count of 3 starts at index 7 and a count of 20 at 0. The comparison is
  // needed because the unsigned subtraction would wrap. The role map is returned whole, not cut to
  // these sentences.
  const size_t from = acc->segs.size() > count ? acc->segs.size() - count : 0;
  return TranscriptSnapshot{
      std::vector<Segment>(acc->segs.begin() + static_cast<std::ptrdiff_t>(from), acc->segs.end()),
      acc->roles};
}

TranscriptSnapshot read_transcript(int64_t interview_id, const std::string& tenant_id) {
  if (auto live = snapshot(interview_id)) return *live;
  // A temporary accumulator that never enters the map: reading a stored transcript does not open
  // the interview for append, and no lock is needed because no other thread can see it.
  TranscriptAcc stored;
  stored.tenant_id = repo::tid(tenant_id);
  transcript_hydrate(interview_id, stored);
  return TranscriptSnapshot{std::move(stored.segs), std::move(stored.roles)};
}

// Naming an interviewer leaves that voice session with just that one: with speakers 0, 1 and 2,
// choosing 2 makes 0 and 1 candidates. Any other role changes only the given speaker. Without an
// accumulator the call does nothing.
void set_speaker_role(int64_t interview_id, const std::string& voice_id, int64_t speaker_id,
                      const std::string& role) {
  auto acc = transcript_find(interview_id);
  if (!acc) return;
  std::lock_guard g(acc->mu);
  const RoleMap before = acc->roles;
  acc->roles[{voice_id, speaker_id}] = role;
  if (role == kRoleInterviewer) {
    // Every other speaker heard in that voice session is a candidate.
    for (const Segment& seg : acc->segs)
      if (seg.voice_id == voice_id && seg.speaker_id && *seg.speaker_id != speaker_id &&
          *seg.speaker_id >= 0)
        acc->roles[{voice_id, *seg.speaker_id}] = kRoleCandidate;
    // The loop above also reaches speakers who had no role yet; this one covers keys of the
    // session that are in the map without a sentence in `segs`.
    for (auto& [key, r] : acc->roles)
      if (key.first == voice_id && key.second != speaker_id) r = kRoleCandidate;
  }
  transcript_store_roles(interview_id, *acc, before);
  transcript_store_text(interview_id, *acc);
}

// Without a voice_id every session is swapped. Each entry is flipped by itself, so one interviewer
// and two candidates become one candidate and two interviewers; any other role stays as it is.
void swap_roles(int64_t interview_id, const std::optional<std::string>& voice_id) {
  auto acc = transcript_find(interview_id);
  if (!acc) return;
  std::lock_guard g(acc->mu);
  const RoleMap before = acc->roles;
  for (auto& [key, role] : acc->roles) {
    if (voice_id && key.first != *voice_id) continue;
    if (role == kRoleInterviewer)
      role = kRoleCandidate;
    else if (role == kRoleCandidate)
      role = kRoleInterviewer;
  }
  transcript_store_roles(interview_id, *acc, before);
  transcript_store_text(interview_id, *acc);
}

// Returns the whole text, not cut to the stored maximum, or "" when another stop is under way, the
// record is already final or there is no sentence to read back.
std::string finalize(int64_t interview_id, const std::string& tenant_id) {
  auto& s = transcript_state();
  std::shared_ptr<TranscriptAcc> acc;
  {
    std::lock_guard g(s.mu);
    // A stop while another one is finalising has nothing left to do.
    if (s.finalizing.count(interview_id)) return "";
    auto it = s.accs.find(interview_id);
    if (it != s.accs.end()) {
      acc = it->second;
      // From here on append finds no accumulator and returns false until ensure creates a new one.
      s.accs.erase(it);
    }
    // Entered under the same lock as the test above, so of two stops arriving together only one
    // gets past it.
    s.finalizing.insert(interview_id);
  }
  // Clears the mark on every way out, exceptions included; a mark left behind would turn each
  // later stop of this interview away. Its destructor takes s.mu, so no return below may happen
  // with that lock held.
  struct Done {
    TranscriptState& s;
    int64_t id;
    ~Done() {
      std::lock_guard g(s.mu);
      s.finalizing.erase(id);
    }
  } done{s, interview_id};
  if (!acc) {
    // After a restart the sentences of this interview are only on the
    // record: read them back so that the stop finalises the whole talk,
    // unless a stop already did (no sentence came since): a repeated stop
    // neither rewrites the record nor runs the evaluation again.
    acc = std::make_shared<TranscriptAcc>();
    acc->tenant_id = repo::tid(tenant_id);
    acc->source = kDefaultTranscriptSource;
    // Asked only when there was no accumulator in memory; one that was there is finalised without
    // this test.
    if (transcript_already_final(interview_id, acc->tenant_id)) {
      transcript_log()->info("[asr.transcript] 已定稿，重复 stop 不再处理 iv={}", interview_id);
      return "";
    }
    std::lock_guard g(acc->mu);
    transcript_hydrate(interview_id, *acc);
    if (acc->segs.empty()) return "";
  }
  std::string text;
  std::string tenant;
  {
    // Needed although the accumulator has left the map: a thread that fetched it earlier may still
    // be appending. Text and tenant are copied out so that the trigger runs without this lock.
    std::lock_guard g(acc->mu);
    transcript_persist(interview_id, *acc, true);
    text = build_transcript(acc->segs, acc->roles);
    tenant = acc->tenant_id;
  }
  // Runs after the record is written, so the trigger can read the finished transcript from there.
  // A failure is logged and the text is still returned.
  try {
    auto record = repo::get_interview(interview_id, tenant);
    if (record) {
      PostInterviewTrigger trigger;
      {
        std::lock_guard g(s.mu);
        // Copied under the lock and called outside it, so a trigger may call back into this store
        // without deadlock.
        trigger = s.trigger;
      }
      const std::string data_id = repo::as_text((*record)["data_id"]);
      if (trigger)
        trigger(data_id, tenant);
      else
        transcript_default_trigger(data_id, tenant);
    }
  } catch (const std::exception& e) {
    transcript_log()->warn("[asr.transcript] stage3 触发失败(不致命)iv={}: {}", interview_id,
                           e.what());
  }
  return text;
}

// An empty trigger brings back the default, the stage 3 evaluation.
void set_post_interview_trigger(PostInterviewTrigger trigger) {
  auto& s = transcript_state();
  std::lock_guard g(s.mu);
  s.trigger = std::move(trigger);
}

// Drops only the accumulators. Stored rows and the trigger stay, so the next ensure reads the
// sentences back as it would after a restart.
void reset_transcripts_for_tests() {
  auto& s = transcript_state();
  std::lock_guard g(s.mu);
  s.accs.clear();
}

}  // namespace korvana::domains::hr::interview::asr
