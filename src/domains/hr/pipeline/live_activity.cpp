/*
 * Holds one mutex-guarded status record and turns it into JSON on request. A polling pass calls
 * begin_poll, then begin_candidate and a begin_step/end_step pair as it works, and end_poll to
 * return to the idle texts; begin_mail marks the record as mail work instead. A setter changes
 * just the fields it names, so values from earlier calls stay visible until something replaces
 * them. Elapsed times are worked out in snapshot from the stored start times, so nothing has to
 * update the record between calls.
 */
#include "src/domains/hr/pipeline/live_activity.hpp"

#include <cmath>
#include <mutex>

#include <fmt/format.h>

#include "src/core/clock.hpp"

namespace korvana::domains::hr::pipeline::live {
namespace {

// An empty optional marks a start that has not happened, which keeps it apart from a real time
// value. reset_for_tests restores these initializers.
struct LiveActivityRecord {
  std::string worker = "boss";
  std::string phase = "idle";
  std::string candidate_name;
  std::string candidate_data_id;
  std::string current_step;
  std::optional<double> step_started_at;
  std::optional<double> candidate_started_at;
  std::optional<double> poll_started_at;
  int total_in_batch = 0;
  int current_index = 0;
  std::string last_action;
  std::optional<double> last_action_at;
};

std::mutex live_activity_mu;
LiveActivityRecord live_activity_record;

Json live_activity_time(const std::optional<double>& t) { return t ? Json(*t) : Json(nullptr); }

// Scales to tenths, rounds, then scales back: 12.34 seconds becomes 123.4, then 123, then 12.3.
double live_activity_elapsed(double now, const std::optional<double>& start) {
  if (!start) return 0.0;
  return std::round((now - *start) * 10.0) / 10.0;
}

std::string live_activity_trim(std::string s) {
  auto b = s.find_first_not_of(" \t\r\n");
  // A blank or empty string has no first character to keep, so it ends here; past this point both
  // positions exist and the length counts both ends.
  if (b == std::string::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

}  // namespace

void begin_poll(int total) {
  double now = core::epoch_seconds();
  std::lock_guard lock(live_activity_mu);
  auto& r = live_activity_record;
  r.worker = "boss";
  r.phase = "运行中";
  r.poll_started_at = now;
  r.total_in_batch = total;
  r.current_index = 0;
  r.candidate_name.clear();
  r.current_step = "扫描候选人列表";
}

void begin_candidate(int index, std::string_view name, std::optional<std::string> data_id,
                     std::optional<std::string> status) {
  double now = core::epoch_seconds();
  std::lock_guard lock(live_activity_mu);
  auto& r = live_activity_record;
  r.candidate_name = std::string(name);
  // A missing id is stored as an empty string, so this JSON field stays a string rather than
  // becoming null.
  r.candidate_data_id = data_id.value_or("");
  r.candidate_started_at = now;
  r.current_index = index;
  r.phase = "处理候选人（状态=" + (status ? *status : std::string("新")) + "）";
}

void begin_step(std::string_view step_text) {
  double now = core::epoch_seconds();
  std::lock_guard lock(live_activity_mu);
  live_activity_record.current_step = std::string(step_text);
  live_activity_record.step_started_at = now;
}

void end_step(std::string_view step_text, double seconds, std::string_view result) {
  double now = core::epoch_seconds();
  // Formatted before the lock is taken, so the critical section stays short. A step of 2.345
  // seconds with result "OK" ends in "(2.3s) OK"; with an empty result the trim removes the blank
  // left after the bracket.
  std::string text = live_activity_trim(fmt::format("{} ({:.1f}s) {}", step_text, seconds, result));
  std::lock_guard lock(live_activity_mu);
  auto& r = live_activity_record;
  r.last_action = std::move(text);
  r.last_action_at = now;
  r.current_step.clear();
  r.step_started_at.reset();
}

void end_poll() {
  std::lock_guard lock(live_activity_mu);
  auto& r = live_activity_record;
  // The poll start, batch total and last action are left alone, so a snapshot taken between passes
  // still shows them.
  r.worker = "idle";
  r.phase = "等待下一轮";
  r.candidate_name.clear();
  r.candidate_data_id.clear();
  r.current_step.clear();
  r.step_started_at.reset();
  r.candidate_started_at.reset();
  r.current_index = 0;
}

void begin_mail(int total) {
  std::lock_guard lock(live_activity_mu);
  auto& r = live_activity_record;
  r.worker = "mail";
  r.phase = "邮件处理";
  r.total_in_batch = total;
  r.current_index = 0;
  r.current_step = "并发解析简历";
}

Json snapshot() {
  double now = core::epoch_seconds();
  LiveActivityRecord r;
  {
    // Copying under the lock gives one consistent state. The JSON is built from the copy after the
    // lock is released, so setters do not wait for it.
    std::lock_guard lock(live_activity_mu);
    r = live_activity_record;
  }
  return Json{{"worker", r.worker},
              {"phase", r.phase},
              {"candidate_name", r.candidate_name},
              {"candidate_data_id", r.candidate_data_id},
              {"current_step", r.current_step},
              {"step_started_at", live_activity_time(r.step_started_at)},
              {"candidate_started_at", live_activity_time(r.candidate_started_at)},
              {"poll_started_at", live_activity_time(r.poll_started_at)},
              {"total_in_batch", r.total_in_batch},
              {"current_index", r.current_index},
              {"last_action", r.last_action},
              {"last_action_at", live_activity_time(r.last_action_at)},
              {"now", now},
              {"step_elapsed_sec", live_activity_elapsed(now, r.step_started_at)},
              {"candidate_elapsed_sec", live_activity_elapsed(now, r.candidate_started_at)},
              {"poll_elapsed_sec", live_activity_elapsed(now, r.poll_started_at)}};
}

void reset_for_tests() {
  std::lock_guard lock(live_activity_mu);
  live_activity_record = LiveActivityRecord{};
}

}  // namespace korvana::domains::hr::pipeline::live
