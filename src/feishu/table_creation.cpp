/*
 * Lets one caller at a time create a table of a given scope and kind: the guard takes a one-place
 * semaphore from a process-wide map and gives it back when destroyed.
 */
#include "src/feishu/table_creation.hpp"

#include <map>
#include <mutex>
#include <utility>

#include "src/core/concurrency.hpp"

namespace korvana::feishu {

namespace {

// Slots live as long as the process: there is one per scope and kind.
std::shared_ptr<core::LoopAgnosticSemaphore> table_creation_slot(const std::string& scope,
                                                                 const std::string& kind) {
  static std::mutex mu;
  static std::map<std::pair<std::string, std::string>, std::shared_ptr<core::LoopAgnosticSemaphore>> slots;
  // Covers only the map lookup; waiting for the slot happens after this lock is released, so one
  // kind does not hold up another.
  std::lock_guard g(mu);
  auto& slot = slots[{scope, kind}];
  if (!slot) slot = std::make_shared<core::LoopAgnosticSemaphore>(1, "feishu_table_creation:" + kind);
  return slot;
}

}  // namespace

TableCreationGuard::TableCreationGuard(const std::string& scope, const std::string& kind,
                                       core::Deadline deadline, const core::CancelToken& cancel)
    : slot_(table_creation_slot(scope, kind)) {
  // If this throws, the destructor does not run, so a place that was never taken is not released.
  slot_->acquire(cancel, deadline);
}

TableCreationGuard::~TableCreationGuard() { slot_->release(); }

}  // namespace korvana::feishu
