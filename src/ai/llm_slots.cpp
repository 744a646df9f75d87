#include "src/ai/llm_slots.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <tuple>
#include <utility>

namespace korvana::ai {

FairSlots::FairSlots(long long capacity, long long share)
    : capacity_(static_cast<size_t>(std::max(1LL, capacity))),
      share_(share >= 1 ? std::min(capacity_, static_cast<size_t>(share))
                        : std::max<size_t>(1, capacity_ / 2)) {}

void FairSlots::set_several_companies(std::function<bool()> several) {
  std::lock_guard lock(mu_);
  several_ = std::move(several);
}

FairSlots::Hold::Hold(Hold&& other) noexcept
    : slots_(std::move(other.slots_)), company_(std::move(other.company_)) {
  other.slots_ = nullptr;
}

FairSlots::Hold& FairSlots::Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
    reset();
    slots_ = std::move(other.slots_);
    company_ = std::move(other.company_);
    other.slots_ = nullptr;
  }
  return *this;
}

FairSlots::Hold::~Hold() { reset(); }

void FairSlots::Hold::reset() {
  if (!slots_) return;
  std::shared_ptr<FairSlots> slots = std::move(slots_);
  slots_ = nullptr;
  slots->release(company_);
}

FairSlots::Hold FairSlots::acquire(const std::string& company, Kind kind,
                                   const core::CancelToken& cancel, core::Deadline deadline) {
  std::function<bool()> several;
  {
    std::lock_guard lock(mu_);
    several = several_;
  }
  // Asked outside the lock: the answer may read what it caches.
  const bool several_now = several && several();
  std::unique_lock lock(mu_);
  several_now_ = several_now;
  if (several_now_ && kind == Kind::kRequest) {
    size_t waiting = 0;
    for (const Waiter& w : waiters_)
      waiting += !w.granted && w.company == company && w.kind == Kind::kRequest ? 1 : 0;
    if (waiting >= share_) throw core::Overloaded("LLM busy, retry later");
  }
  waiters_.push_back(Waiter{company, kind, next_seq_++});
  auto me = std::prev(waiters_.end());
  dispatch_locked();
  try {
    core::wait_for_condition(cv_, lock, [&] { return me->granted; }, cancel, deadline);
  } catch (...) {
    const bool granted = me->granted;
    waiters_.erase(me);
    if (granted) {
      --held_;
      if (--held_by_[company] == 0) held_by_.erase(company);
    }
    // A waiter gone may let another take a slot (a company at its half).
    dispatch_locked();
    throw;
  }
  waiters_.erase(me);
  return Hold(shared_from_this(), company);
}

void FairSlots::release(const std::string& company) {
  std::lock_guard lock(mu_);
  if (held_ > 0) --held_;
  auto it = held_by_.find(company);
  if (it != held_by_.end() && --it->second == 0) held_by_.erase(it);
  dispatch_locked();
}

size_t FairSlots::held() const {
  std::lock_guard lock(mu_);
  return held_;
}

size_t FairSlots::held_by(const std::string& company) const {
  std::lock_guard lock(mu_);
  auto it = held_by_.find(company);
  return it == held_by_.end() ? 0 : it->second;
}

size_t FairSlots::waiting() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const Waiter& w : waiters_) n += w.granted ? 0 : 1;
  return n;
}

FairSlots::Waiter* FairSlots::pick_locked() {
  const size_t free = capacity_ - held_;
  const size_t half = share_;
  auto holds = [&](const std::string& company) {
    auto it = held_by_.find(company);
    return it == held_by_.end() ? size_t{0} : it->second;
  };
  // The first waiter of each company that may take this slot: its
  // requests before its background work, then in arrival order.
  std::map<std::string, Waiter*> first;
  for (Waiter& w : waiters_) {
    if (w.granted) continue;
    // Background work leaves the last free slot to requests.
    if (w.kind == Kind::kBackground && capacity_ > 1 && free < 2) continue;
    // Several companies: none above its share, whoever waits.
    if (several_now_ && holds(w.company) >= share_) continue;
    Waiter*& best = first[w.company];
    if (!best || (w.kind == Kind::kRequest && best->kind == Kind::kBackground)) best = &w;
  }
  if (first.empty()) return nullptr;
  // A company below its half goes before any company at it; then the
  // fewest slots held, then the longest wait (a company's oldest call).
  auto oldest = [&](const std::string& company) {
    uint64_t seq = UINT64_MAX;
    for (const Waiter& w : waiters_)
      if (!w.granted && w.company == company) seq = std::min(seq, w.seq);
    return seq;
  };
  Waiter* chosen = nullptr;
  std::tuple<bool, size_t, uint64_t> chosen_key{};
  for (const auto& [company, w] : first) {
    const size_t n = holds(company);
    const std::tuple<bool, size_t, uint64_t> key{n >= half, n, oldest(company)};
    if (!chosen || key < chosen_key) {
      chosen = w;
      chosen_key = key;
    }
  }
  return chosen;
}

void FairSlots::dispatch_locked() {
  bool granted = false;
  while (held_ < capacity_) {
    Waiter* w = pick_locked();
    if (!w) break;
    w->granted = true;
    ++held_;
    ++held_by_[w->company];
    granted = true;
  }
  if (granted) cv_.notify_all();
}

}  // namespace korvana::ai
