// The live transcript of each interview in this process: recognised
// sentences de-duplicated by (voice id, index) and speaker roles per (voice
// id, speaker id). Each new sentence is stored as one row of its own and
// each role as one row per speaker; the labelled text on the interview
// record (transcript_text) is written after a change of roles (a swap, a
// speaker identified) and at the stop, which also writes the whole segment
// list (transcript_segments); never per sentence.
// An interview holds at most kTranscriptMaxChars characters of sentences,
// kTranscriptMaxSentences sentences, kTranscriptMaxSpeakers speakers and
// kTranscriptMaxStoredBytes bytes of stored sentences (keys included); a
// blank sentence is refused. One more sentence costs the same however many
// are held: a row, a key in a set, and the last few sentences for the
// live assistant (`tail`).
//
// An accumulator is created by `ensure` and hydrated from what is stored
// (rows, and the segment list of records made before the rows existed), so
// the transcript survives restarts and continues across devices;
// `finalize` writes the final form, marks the interview completed and runs
// the post-interview trigger. All functions are thread-safe: one lock
// guards the map, one lock per interview is held from a change through the
// store that follows it.
//
//   ensure(7, "c1");
//   if (append(7, {.voice_id = "v1", .index = 0, .speaker_id = 0, .text = "你好"})) ...
//   std::string text = finalize(7, "c1");
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "src/core/json.hpp"

namespace korvana::domains::hr::interview::asr {

inline constexpr const char* kDefaultTranscriptSource = "tencent_realtime_speaker";
// The stored labelled text is cut to this many characters.
inline constexpr size_t kTranscriptTextMaxChars = 50000;
// The sentences of one interview hold at most this many characters, as a
// pasted transcript.
inline constexpr size_t kTranscriptMaxChars = 200000;
// Sentences of one interview: a three-hour talk at one sentence every two
// seconds is 5,400.
inline constexpr size_t kTranscriptMaxSentences = 8000;
// Distinct speaker numbers of one interview, whatever the voice id: each
// reconnect of the recognizer starts a new voice id, and the same two people
// speak on every one of them.
inline constexpr size_t kTranscriptMaxSpeakers = 16;
// Bytes one interview's sentences take stored: each sentence's text and
// voice id, and kTranscriptRowBytes for its numbers.
inline constexpr size_t kTranscriptMaxStoredBytes = size_t{1} << 20;
inline constexpr size_t kTranscriptRowBytes = 32;
inline constexpr const char* kTranscriptFullText = "转写内容超过上限";

// A sentence that would take the interview past one of its bounds; it is
// not stored. The stop still finalises what was stored.
class TranscriptLimitError : public std::runtime_error {
 public:
  TranscriptLimitError() : std::runtime_error(kTranscriptFullText) {}
};
// A sentence without any text but white space; it is not stored.
class TranscriptBlankError : public std::invalid_argument {
 public:
  TranscriptBlankError() : std::invalid_argument("转写句子不能为空") {}
};
inline constexpr const char* kRoleInterviewer = "interviewer";
inline constexpr const char* kRoleCandidate = "candidate";

struct Segment {
  std::string voice_id;
  int64_t index = 0;
  std::optional<int64_t> speaker_id;
  std::string text;
  std::optional<int64_t> start_ms;
  std::optional<int64_t> end_ms;
};

using SpeakerKey = std::pair<std::string, int64_t>;  // (voice id, speaker id)
using RoleMap = std::map<SpeakerKey, std::string>;

struct TranscriptSnapshot {
  std::vector<Segment> segments;
  RoleMap roles;
};

// One line per segment: "面试官: " / "候选人: " before the text when its
// speaker key has that role, else the bare text; joined with "\n".
std::string build_transcript(const std::vector<Segment>& segments, const RoleMap& roles);
// The stored segment list: [{voice_id, index, speaker_id, role, text,
// start_ms, end_ms}].
Json segments_json(const std::vector<Segment>& segments, const RoleMap& roles);

// Creates and hydrates the interview's accumulator when it is not in memory.
void ensure(int64_t interview_id, const std::string& tenant_id,
            const std::string& source = kDefaultTranscriptSource);
bool has_accumulator(int64_t interview_id);
// True when stored; false for a sentence key already seen (or without an
// accumulator). The first new speaker of a voice session becomes the
// interviewer, every later new speaker of that session a candidate.
// Throws TranscriptBlankError for a blank text and TranscriptLimitError
// past a bound (nothing stored); a repeat is a repeat either way.
bool append(int64_t interview_id, const Segment& segment);
// The bytes `segment` takes stored (its text, its voice id and
// kTranscriptRowBytes).
size_t stored_bytes(const Segment& segment);
std::optional<std::string> role_of(int64_t interview_id, const std::string& voice_id,
                                   std::optional<int64_t> speaker_id);
std::optional<TranscriptSnapshot> snapshot(int64_t interview_id);
// The last `count` sentences and the roles; nothing without an accumulator.
std::optional<TranscriptSnapshot> tail(int64_t interview_id, size_t count);
// The interview's transcript as it stands: the accumulator's when one is
// in memory, else what `tenant_id` has stored (no accumulator is made).
TranscriptSnapshot read_transcript(int64_t interview_id, const std::string& tenant_id);
// "interviewer" makes every other speaker of that voice session a candidate.
void set_speaker_role(int64_t interview_id, const std::string& voice_id, int64_t speaker_id,
                      const std::string& role);
// Flips interviewer and candidate (of one voice session, or all).
void swap_roles(int64_t interview_id, const std::optional<std::string>& voice_id = std::nullopt);

// Removes the accumulator, stores the final form (transcript_pulled_at,
// status "completed", asr_status "done") and runs the post-interview
// trigger; answers the labelled text. Without an accumulator in memory the
// stored segments of `tenant_id` are read back first (a restart); when
// there are none, or the record is already final and no sentence came
// since (a repeated stop), or another stop of the interview is under way,
// nothing is written or triggered and the answer is empty text.
std::string finalize(int64_t interview_id, const std::string& tenant_id);

// The post-interview evaluation (data_id, tenant), run to completion by
// `finalize`; its failure is logged and ignored. The default re-runs the
// stage-3 synthesis.
using PostInterviewTrigger = std::function<void(const std::string&, const std::string&)>;
void set_post_interview_trigger(PostInterviewTrigger trigger);  // {} restores the default

// Drops every accumulator (tests; a restart of the process).
void reset_transcripts_for_tests();

}  // namespace korvana::domains::hr::interview::asr
