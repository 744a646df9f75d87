// Resume profiling of one candidate: the "v2_profile" task that asks the
// model for per-dimension scores against the candidate's job, stores the
// profile and writes the interaction's AI score with the job's weights.
//
//   std::string id = trigger("c1", enqueue);            // queued on "ai"
//   // later, on a worker:  run_profile_task({{"data_id", "c1"}}, grade_chat);
#pragma once
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "src/core/json.hpp"
#include "src/domains/hr/evaluation/llm_grading.hpp"

namespace korvana::domains::hr::evaluation {

inline constexpr const char* kProfileTaskType = "v2_profile";
inline constexpr const char* kProfileChannel = "ai";

// Hands a task to the queue and returns its id.
using EnqueueFn =
    std::function<std::string(std::string_view channel, std::string task_type, Json payload)>;

// Queues the profiling of `data_id` (current tenant) and returns the task id.
// std::runtime_error when the candidate has no interaction. `counted_as`:
// the name under which run `run` of the company's profiling runs
// (profile_run_key) counts the outcome; empty for a profiling outside one.
std::string trigger(const std::string& data_id, const EnqueueFn& enqueue,
                    const std::string& counted_as = "", int64_t run = 0);

// trigger() counted in run `run` of the company's profiling runs under
// `name`: the run expects the profile first, and a queueing refused counts
// as failed ("未能排队：…") before the error is thrown on.
std::string trigger_counted(const std::string& data_id, const EnqueueFn& enqueue,
                            const std::string& name, int64_t run);

// The progress record of a company's profiling run: the outcomes of the
// profiles queued by a rescoring or from the resume library are counted
// there (ops_progress's counted run), as the page's task "rescore".
std::string profile_run_key(const std::string& tenant);

// The outcome of a profiling task for the run that counts it: nothing when
// the payload is not counted.
void count_profile_outcome(const Json& payload, bool ok, const std::string& reason = "");

// The score of stored signals for a job record (null: no job):
// {raw, score, recommendation, gate_pass, reasons, weights (null when none),
// degraded}. Gate failure: raw score and "no"; degraded: raw score with its
// own recommendation; else the calibrated score.
Json score_signals_for_job(const Json& signals, const Json& job, const std::string& tenant_id);

// A JSON column value as a record: text is parsed, a record taken as it is;
// anything else (or a parse failure) gives null.
Json decode_json_record(const Json& value);

// Why a profiling did not happen. `for_good`: nothing will change by
// trying again (no text in the document, a refused document, an unusable
// answer); the candidate is then marked for human follow-up with the
// reason. Otherwise the next round of the back-fill tries again (no reader
// free, storage or model unreachable).
class ProfileError : public std::runtime_error {
 public:
  ProfileError(bool for_good, const std::string& reason)
      : std::runtime_error(reason), for_good_(for_good) {}
  bool for_good() const { return for_good_; }

 private:
  bool for_good_;
};

// Reads a stored resume document ("local://…", a storage address or a
// file) as text: documents::parse_resume unless a test gives its own.
using ReadResumeFn = std::function<std::string(const std::string& path)>;

// Runs one profiling task ({data_id}): the stored resume text, or else the
// text of the candidate's stored resume document (stored as the profile's
// resume text; read only when it is the company's: a storage address that
// storage::object_storage::tenant_owns_uri grants, or a file in the
// company's resume folder); the job; asks the model, writes candidate_profile_v2 and
// the interaction's score. Returns {data_id, ai_score, ai_recommendation}.
// Throws ProfileError when it cannot; a failure for good first marks the
// candidate "needs_human_followup" with the reason.
Json run_profile_task(const Json& payload, const GradeChatFn& chat,
                      const ReadResumeFn& read_resume = {});

}  // namespace korvana::domains::hr::evaluation
