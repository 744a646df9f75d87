// One bitable table of a kind, however many requests need it at once: the
// code that checks for a stored table id, creates the table and saves its
// id runs under this guard, and re-reads the stored id once it holds it, so
// concurrent first uses make one table and every one of them writes to it.
//
// The guard is keyed by the scope the id is stored in (a tenant, or "" for
// the installation's configuration files) and the table kind. Waiting is
// bounded; past the deadline core::DeadlineExceeded is thrown and nothing
// is held.
//
//   feishu::TableCreationGuard guard("", "crt_summary");
//   if (auto id = stored_id(); !id.empty()) return id;   // made meanwhile
//   return create_and_save();
#pragma once
#include <chrono>
#include <memory>
#include <string>

#include "src/core/cancel.hpp"

namespace korvana::core {
class LoopAgnosticSemaphore;
}

namespace korvana::feishu {

// Long enough for a table and a dozen fields at 15-20 s per call.
inline constexpr std::chrono::seconds kTableCreationWait{240};

class TableCreationGuard {
 public:
  TableCreationGuard(const std::string& scope, const std::string& kind,
                     core::Deadline deadline = core::Deadline::after(kTableCreationWait),
                     const core::CancelToken& cancel = core::CancelToken::none());
  ~TableCreationGuard();
  TableCreationGuard(const TableCreationGuard&) = delete;
  TableCreationGuard& operator=(const TableCreationGuard&) = delete;

 private:
  std::shared_ptr<core::LoopAgnosticSemaphore> slot_;
};

}  // namespace korvana::feishu
