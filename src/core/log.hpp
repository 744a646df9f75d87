// Logging: one spdlog logger per module, named by its path
// ("src.sync.event_pusher"), all writing to standard output as
// "2026-12-14 12:00:00,123 INFO name - message".
#pragma once
#include <memory>
#include <string>
#include <string_view>

#include <spdlog/logger.h>

namespace korvana::core {

// The logger called `name`, created on first use with the shared sink and
// the level that set_logger_level gave it (INFO otherwise).
std::shared_ptr<spdlog::logger> logger(std::string_view name);

// Sets up the shared sink and pattern; idempotent. INFO and up go to
// standard output; the job scheduler's logger ("apscheduler") stays at ERROR.
void configure_logging();

// Sets the level of one logger, now and for when it is first created.
void set_logger_level(std::string_view name, spdlog::level::level_enum level);

// Test seam: sends every logger's output to `sink` (nullptr restores stdout).
void set_log_sink_for_tests(std::shared_ptr<spdlog::sinks::sink> sink);

// Adds a sink that every logger, present and future, also writes to (the
// scheduler's in-memory log ring). It keeps its own formatter and survives
// set_log_sink_for_tests. Adding the same sink twice adds it once.
void add_observer_sink(std::shared_ptr<spdlog::sinks::sink> sink);

// Prints one line to standard output and flushes (the "[tag] ..." start-up
// lines that are not log records).
void print_line(std::string_view line);

}  // namespace korvana::core
