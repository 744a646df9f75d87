/*
 * Publishes what the agent is doing through two channels: a small JSON file that exists while an
 * action runs, and a process-wide callback that receives call metrics. ActionTag writes the file
 * when built and removes it when destroyed, while record_api_metric hands its argument to the sink
 * installed by set_api_metric_sink. The file has one fixed path, so a second tag opened meanwhile
 * replaces the first one's content.
 */
#include "src/browser/site_agent/trace_hooks.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "src/core/log.hpp"
#include "src/paths/paths.hpp"

namespace korvana::browser::site_agent {

namespace {

std::filesystem::path trace_hooks_action_file() {
  return paths::user_data_root() / "traffic" / "_current_action.json";
}

std::mutex& trace_hooks_sink_mutex() {
  static std::mutex mu;
  return mu;
}

// Built on first use, so it is ready even for callers that run during static initialisation.
// Access it with the mutex held.
ApiMetricSink& trace_hooks_sink() {
  static ApiMetricSink sink;
  return sink;
}

}  // namespace

ActionTag::ActionTag(const std::string& tag, const Json& meta) {
  try {
    auto file = trace_hooks_action_file();
    std::filesystem::create_directories(file.parent_path());
    long long now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    Json doc = {{"action_tag", tag}, {"started_at_ms", now_ms}, {"meta", meta}};
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << doc.dump();
    written_ = static_cast<bool>(out);
  } catch (...) {
    written_ = false;
  }
}

// The error_code overload keeps a failed removal from throwing; the try covers building the path.
ActionTag::~ActionTag() {
  if (!written_) return;
  std::error_code ec;
  try {
    std::filesystem::remove(trace_hooks_action_file(), ec);
  } catch (...) {
    // A stale tag file is overwritten by the next action.
  }
}

// An empty function switches recording off.
void set_api_metric_sink(ApiMetricSink sink) {
  std::lock_guard<std::mutex> lock(trace_hooks_sink_mutex());
  trace_hooks_sink() = std::move(sink);
}

void record_api_metric(const ApiMetric& metric) noexcept {
  try {
    ApiMetricSink sink;
    {
      // The sink is copied under the lock and called after its release, so a slow sink blocks
      // nobody and one that calls set_api_metric_sink does not deadlock.
      std::lock_guard<std::mutex> lock(trace_hooks_sink_mutex());
      sink = trace_hooks_sink();
    }
    if (sink) sink(metric);
  } catch (...) {
    // Metrics are advisory; a failing sink never fails the call it measures.
  }
}

}  // namespace korvana::browser::site_agent
