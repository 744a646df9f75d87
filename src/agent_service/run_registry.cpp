/*
 * Tracks work in flight in this process: the cancel tokens of live runs, and the counts of ad-hoc
 * runs per user and company. A run is registered before its body starts and unregistered when it
 * ends, by the worker thread of start or by the lifetime of an Entry; cancel and wait_idle read
 * that same map under one mutex. The ad-hoc counts are separate: take counts a run, and releasing
 * the handle it returns uncounts it.
 */
#include "src/agent_service/run_registry.hpp"

#include <algorithm>
#include <exception>
#include <thread>
#include <utility>

#include "src/context/tenant.hpp"
#include "src/core/background_work.hpp"
#include "src/core/env.hpp"
#include "src/core/log.hpp"

namespace korvana::agent_service {

namespace {

std::shared_ptr<spdlog::logger> run_registry_log() {
  return core::logger("src.agent_service.run_registry");
}

}  // namespace

void RunRegistry::start(const std::string& run_id, Body body) {
  core::CancelToken token;
  // Registered before the thread exists, so a cancel that comes right after start returns can
  // already find the run.
  add(run_id, token);
  std::thread worker = context::spawn([this, run_id, token, body = std::move(body)] {
    core::BackgroundWork busy;
    try {
      body(token);
    } catch (const core::Cancelled&) {
      run_registry_log()->info("[agent_runner] run cancelled agent_run={}", run_id);
    } catch (const std::exception& e) {
      run_registry_log()->error("[agent_runner] background run failed agent_run={} err={}", run_id,
                                e.what());
    }
    // Placed after the handlers so that a cancelled or failed body is unregistered too; otherwise
    // wait_idle would keep waiting for it.
    remove(run_id);
  });
  // No one joins the worker, and it reaches the registry through `this`, so the registry must
  // outlive it.
  worker.detach();
}

RunRegistry::Entry::Entry(RunRegistry& registry, std::string run_id, core::CancelToken token)
    : registry_(registry), run_id_(std::move(run_id)) {
  registry_.add(run_id_, std::move(token));
}

RunRegistry::Entry::~Entry() { registry_.remove(run_id_); }

bool RunRegistry::cancel(const std::string& run_id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto [begin, end] = runs_.equal_range(run_id);
  bool reached = false;
  for (auto it = begin; it != end; ++it) {
    it->second.cancel();
    reached = true;
  }
  return reached;
}

size_t RunRegistry::active() const {
  std::lock_guard<std::mutex> lock(mu_);
  return runs_.size();
}

bool RunRegistry::wait_idle(std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return idle_.wait_for(lock, timeout, [this] { return runs_.empty(); });
}

void RunRegistry::add(const std::string& run_id, core::CancelToken token) {
  std::lock_guard<std::mutex> lock(mu_);
  runs_.emplace(run_id, std::move(token));
}

void RunRegistry::remove(const std::string& run_id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = runs_.find(run_id);
  // Erasing by iterator drops one registration; erasing by key would drop every run under the same
  // id.
  if (it != runs_.end()) runs_.erase(it);
  if (runs_.empty()) idle_.notify_all();
}

RunRegistry& run_registry() {
  static RunRegistry registry;
  return registry;
}

AdhocRunPlaces::Taken AdhocRunPlaces::take(const std::string& tenant_id, int64_t user_id) {
  const int per_user = static_cast<int>(
      std::clamp<long long>(env::get_int("AGENT_ADHOC_RUNS_PER_USER", 3), 1, 1000000));
  const int per_company = static_cast<int>(
      std::clamp<long long>(env::get_int("AGENT_ADHOC_RUNS_PER_COMPANY", 10), 1, 1000000));
  const std::string company = "company:" + tenant_id;
  const std::string user = "user:" + tenant_id + ":" + std::to_string(user_id);
  std::lock_guard lock(*mu_);
  auto& counts = *counts_;
  auto count_of = [&](const std::string& key) {
    auto it = counts.find(key);
    return it == counts.end() ? 0 : it->second;
  };
  // Both caps are checked before either count moves, so a refusal changes nothing. With the
  // default caps, a user's fourth run in flight gets {nullptr, 3}.
  if (count_of(user) >= per_user) return {nullptr, per_user};
  if (count_of(company) >= per_company) return {nullptr, per_company};
  ++counts[user];
  ++counts[company];
  // Gives both places back when the last copy goes.
  struct Held {
    // Shared with AdhocRunPlaces, so a place can be given back even after that object is gone.
    std::shared_ptr<std::mutex> mu;
    std::shared_ptr<std::map<std::string, int>> counts;
    std::string user, company;
    ~Held() {
      std::lock_guard lock(*mu);
      for (const std::string& key : {user, company}) {
        if (--(*counts)[key] <= 0) counts->erase(key);
      }
    }
  };
  return {std::make_shared<Held>(mu_, counts_, user, company), 0};
}

AdhocRunPlaces& adhoc_run_places() {
  static AdhocRunPlaces* places = new AdhocRunPlaces();
  return *places;
}

}  // namespace korvana::agent_service
