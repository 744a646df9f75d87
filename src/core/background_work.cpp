/*
 * Keeps two process-wide atomic counts, moved by the constructor and destructor of a scope object:
 * one falls back when the object dies, the other only grows.
 */
#include "src/core/background_work.hpp"

#include <atomic>

#include "src/core/startup_pages.hpp"

namespace korvana::core {
namespace {

std::atomic<size_t> g_running{0};
std::atomic<uint64_t> g_started{0};

}  // namespace

BackgroundWork::BackgroundWork() noexcept {
  g_started.fetch_add(1);
  g_running.fetch_add(1);
  leave_quiet_heap();
}

BackgroundWork::~BackgroundWork() { g_running.fetch_sub(1); }

size_t background_work_running() noexcept { return g_running.load(); }

uint64_t background_work_started() noexcept { return g_started.load(); }

}  // namespace korvana::core
