// What the site worker is doing right now: one process-wide record written
// by the polling pass through cheap setters and read by the dashboard's live
// panel. Setters are plain assignments under a short lock; they never block
// on anything else and never fail. Overlapping passes simply overwrite each
// other (the last writer wins).
//
//   live::begin_poll(0);
//   live::begin_candidate(1, "张三", "c1", std::nullopt);
//   live::begin_step("打开候选人对话页");
//   live::end_step("打开候选人对话页", 2.345, "OK");
//   live::end_poll();
//   Json s = live::snapshot();   // record + now and the three elapsed values
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "src/core/json.hpp"

namespace korvana::domains::hr::pipeline::live {

void begin_poll(int total);
void begin_candidate(int index, std::string_view name, std::optional<std::string> data_id,
                     std::optional<std::string> status);
void begin_step(std::string_view step_text);
void end_step(std::string_view step_text, double seconds, std::string_view result = "");
void end_poll();
void begin_mail(int total);

// {worker, phase, candidate_name, candidate_data_id, current_step,
// step_started_at, candidate_started_at, poll_started_at, total_in_batch,
// current_index, last_action, last_action_at, now, step_elapsed_sec,
// candidate_elapsed_sec, poll_elapsed_sec}; times are epoch seconds, unset
// ones null, elapsed values rounded to one decimal (0 when unset).
Json snapshot();

// Test seam: puts the record back to its initial values.
void reset_for_tests();

}  // namespace korvana::domains::hr::pipeline::live
