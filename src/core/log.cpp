/*
 * Hands out one spdlog logger per name from a process-wide registry, whose mutex is held for each
 * lookup and change. A logger writes to the shared main sink first and then to the observers;
 * since it holds its own list of sinks, a change to the main sink or the observers is also written
 * into the loggers that already exist. Levels are stored by name apart from the loggers, so one
 * may be set before its logger is created.
 */
#include "src/core/log.hpp"

#include <cstdio>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace korvana::core {
namespace {

// Python-style level names.
class LevelName final : public spdlog::custom_flag_formatter {
 public:
  // Appends the name for the "%*" flag; trace has no name of its own and prints as DEBUG.
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    std::string_view name;
    switch (msg.level) {
      case spdlog::level::trace:
      case spdlog::level::debug: name = "DEBUG"; break;
      case spdlog::level::info: name = "INFO"; break;
      case spdlog::level::warn: name = "WARNING"; break;
      case spdlog::level::err: name = "ERROR"; break;
      case spdlog::level::critical: name = "CRITICAL"; break;
      default: name = "NOTSET";
    }
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelName>();
  }
};

struct Registry {
  std::mutex mu;
  std::shared_ptr<spdlog::sinks::sink> sink;
  std::vector<std::shared_ptr<spdlog::sinks::sink>> observers;
  std::unordered_map<std::string, std::shared_ptr<spdlog::logger>> loggers;
  std::unordered_map<std::string, spdlog::level::level_enum> levels{
      {"apscheduler", spdlog::level::err}};

  void ensure_sink() {
    if (sink) return;
    sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    apply_pattern(sink);
  }
  // The flag is added before set_pattern, which compiles the pattern at once and must already know
  // '*'. Each sink gets a formatter of its own because set_formatter takes ownership.
  static void apply_pattern(const std::shared_ptr<spdlog::sinks::sink>& s) {
    auto formatter = std::make_unique<spdlog::pattern_formatter>();
    formatter->add_flag<LevelName>('*').set_pattern("%Y-%m-%d %H:%M:%S,%e %* %n - %v");
    s->set_formatter(std::move(formatter));
  }
};

// Built on first use, so a logger asked for during another source file's static initialisation
// still finds a constructed registry.
Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

std::shared_ptr<spdlog::logger> logger(std::string_view name) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  std::string key(name);
  auto it = r.loggers.find(key);
  if (it != r.loggers.end()) return it->second;
  r.ensure_sink();
  auto lg = std::make_shared<spdlog::logger>(key, r.sink);
  for (const auto& o : r.observers) lg->sinks().push_back(o);
  auto lv = r.levels.find(key);
  lg->set_level(lv != r.levels.end() ? lv->second : spdlog::level::info);
  // Trace is the lowest level, so each record that is written is also flushed.
  lg->flush_on(spdlog::level::trace);
  r.loggers.emplace(key, lg);
  return lg;
}

void configure_logging() {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.ensure_sink();
}

void set_logger_level(std::string_view name, spdlog::level::level_enum level) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  std::string key(name);
  r.levels[key] = level;
  auto it = r.loggers.find(key);
  if (it != r.loggers.end()) it->second->set_level(level);
}

void set_log_sink_for_tests(std::shared_ptr<spdlog::sinks::sink> sink) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.sink = std::move(sink);
  // A null `sink` has just emptied r.sink, so ensure_sink builds a fresh stdout sink.
  if (r.sink) Registry::apply_pattern(r.sink);
  else r.ensure_sink();
  for (auto& [_, lg] : r.loggers) {
    // Clearing drops the observers too, hence they are added again after the main sink.
    lg->sinks().clear();
    lg->sinks().push_back(r.sink);
    for (const auto& o : r.observers) lg->sinks().push_back(o);
  }
}

void add_observer_sink(std::shared_ptr<spdlog::sinks::sink> sink) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  for (const auto& o : r.observers) {
    if (o == sink) return;
  }
  r.observers.push_back(sink);
  for (auto& [_, lg] : r.loggers) lg->sinks().push_back(sink);
}

void print_line(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace korvana::core
