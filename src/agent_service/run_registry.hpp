// The runs of this process that can be stopped: each registered under its
// run id with the cancel token its loop checks between turns. Background
// runs (the client's batch, HR's ad-hoc questions) are started here on
// their own threads; the ticks register the run they execute in place.
//
//   run_registry().start(run_id, [req](const core::CancelToken& t) { ... });
//   bool reached = run_registry().cancel(run_id);
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "src/core/cancel.hpp"

namespace korvana::agent_service {

class RunRegistry {
 public:
  using Body = std::function<void(const core::CancelToken&)>;

  // Runs `body` on a new thread under the caller's tenant, registered until
  // it returns; an exception it throws is logged and dropped.
  void start(const std::string& run_id, Body body);

  // Registers a run the calling thread executes, until the entry ends.
  class Entry {
   public:
    Entry(RunRegistry& registry, std::string run_id, core::CancelToken token);
    ~Entry();
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

   private:
    RunRegistry& registry_;
    std::string run_id_;
  };

  // Cancels the registered run: true when a live run was reached.
  bool cancel(const std::string& run_id);
  size_t active() const;
  // Waits until no run is registered; false when `timeout` passed first.
  bool wait_idle(std::chrono::milliseconds timeout) const;

 private:
  void add(const std::string& run_id, core::CancelToken token);
  void remove(const std::string& run_id);

  mutable std::mutex mu_;
  mutable std::condition_variable idle_;
  std::multimap<std::string, core::CancelToken> runs_;
};

// The process-wide registry.
RunRegistry& run_registry();

// Places of HR's ad-hoc runs in flight, per user and per company, so that
// one company's questions cannot take every model slot. Caps:
// AGENT_ADHOC_RUNS_PER_USER (default 3) and AGENT_ADHOC_RUNS_PER_COMPANY
// (default 10), read at each take, each at least 1.
//
//   auto taken = adhoc_run_places().take("acme", 12);
//   if (!taken.place) refuse(taken.full_cap);   // 429
//   start the run, holding taken.place until it ends
class AdhocRunPlaces {
 public:
  // Held while the run goes on; the last copy gives the place back.
  using Place = std::shared_ptr<void>;
  struct Taken {
    Place place;       // null when a cap is reached
    int full_cap = 0;  // then: the value of the cap that is full
  };
  Taken take(const std::string& tenant_id, int64_t user_id);

 private:
  std::shared_ptr<std::mutex> mu_ = std::make_shared<std::mutex>();
  std::shared_ptr<std::map<std::string, int>> counts_ = std::make_shared<std::map<std::string, int>>();
};

// The process-wide places.
AdhocRunPlaces& adhoc_run_places();

}  // namespace korvana::agent_service
