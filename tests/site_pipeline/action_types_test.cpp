// The server's queue accepts only action types that this client runs.
#include <gtest/gtest.h>

#include <algorithm>

#include "src/domains/hr/services/action_queue.hpp"
#include "src/scheduler/action_executor.hpp"
#include "src/site_pipeline/candidate_handlers.hpp"

namespace korvana::site_pipeline {
namespace {

TEST(ActionTypes, EveryTypeTheQueueAcceptsHasAnExecutorOnTheClient) {
  std::vector<std::string> runs = scheduler::executor_job_action_types();
  for (const auto& t : candidate_action_types()) runs.push_back(t);
  auto run_here = [&](const std::string& type) {
    return std::find(runs.begin(), runs.end(), type) != runs.end();
  };
  const auto& accepted = domains::hr::services::allowed_queue_actions();
  EXPECT_FALSE(accepted.empty());
  for (const auto& type : accepted) EXPECT_TRUE(run_here(type)) << type;
  // The types that nothing on the client runs stay out of the queue.
  for (const char* type : {"reject", "send_exam", "custom_reply"}) {
    EXPECT_FALSE(run_here(type)) << type;
    EXPECT_EQ(std::count(accepted.begin(), accepted.end(), type), 0) << type;
  }
}

}  // namespace
}  // namespace korvana::site_pipeline
