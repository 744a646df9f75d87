// The model's slots on the cloud server, shared fairly between companies.
//
// A fixed number of calls may be with the model at once. The slots are
// work-conserving: a slot is never left free while a call that may take it
// waits. Who may take a free slot:
// - background work (agent runs, scheduled jobs) never takes the last free
//   slot, so a request (a desktop client's call on the LLM proxy, HR's
//   question) always finds one that no background work holds; with one
//   slot in all there is no such reserve;
// - when several companies wait, the slot goes to the waiting company that
//   holds the fewest slots (ties: the one waiting longest); within one
//   company requests come before background work, then first come first
//   served;
// - while the server serves several companies, no company holds more than
//   its share (by default half of the slots, rounded down, at least 1),
//   requests and background work together, even while nobody else waits:
//   a call may hold a slot for a whole model turn, and the next company
//   must find one free. A company's requests waiting at once are bounded
//   by its share too; one beyond is refused at once (core::Overloaded).
// - a server of one company keeps every slot; there a company holding
//   half or more takes a further slot only while no other caller (the
//   "default" tenant) waits for one it could take.
// Calls without a company count as one company of their own (the
// "default" tenant).
//
//   FairSlots slots(5);
//   FairSlots::Hold held = slots.acquire("acme", FairSlots::Kind::kRequest, cancel, deadline);
//   ... call the model; the slot goes back when `held` ends
#pragma once
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "src/core/cancel.hpp"

namespace korvana::ai {

class FairSlots : public std::enable_shared_from_this<FairSlots> {
 public:
  enum class Kind { kRequest, kBackground };

  // Capacity is the larger of 1 and `capacity`; a company's share is
  // `share` when it is 1 or more (at most the capacity), else half the
  // capacity rounded down, at least 1. Made with make_shared: each Hold
  // keeps its slots alive.
  explicit FairSlots(long long capacity, long long share = 0);

  // Whether the server serves several companies now, asked at each call
  // (the answer should be cheap: cached). Unset: one company.
  void set_several_companies(std::function<bool()> several);

  // One slot held; given back when the last move of it ends.
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& other) noexcept;
    Hold& operator=(Hold&& other) noexcept;
    ~Hold();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    explicit operator bool() const { return slots_ != nullptr; }

   private:
    friend class FairSlots;
    Hold(std::shared_ptr<FairSlots> slots, std::string company)
        : slots_(std::move(slots)), company_(std::move(company)) {}
    void reset();
    std::shared_ptr<FairSlots> slots_;
    std::string company_;
  };

  // Waits for a slot under the rules above and holds it. Throws
  // core::Cancelled or core::DeadlineExceeded, taking nothing, and
  // core::Overloaded for a request beyond its company's waiting bound.
  Hold acquire(const std::string& company, Kind kind,
               const core::CancelToken& cancel = core::CancelToken::none(),
               core::Deadline deadline = core::Deadline::never());

  size_t capacity() const { return capacity_; }
  size_t share() const { return share_; }
  // Slots held now, in all and by one company.
  size_t held() const;
  size_t held_by(const std::string& company) const;
  // Calls waiting now.
  size_t waiting() const;

 private:
  struct Waiter {
    std::string company;
    Kind kind;
    uint64_t seq;
    bool granted = false;
  };

  void release(const std::string& company);
  // Grants free slots to the waiters that may take them; mu_ held.
  void dispatch_locked();
  Waiter* pick_locked();

  const size_t capacity_;
  const size_t share_;
  std::function<bool()> several_;
  bool several_now_ = false;  // asked at the last acquire; mu_ held
  mutable std::mutex mu_;
  std::condition_variable cv_;
  size_t held_ = 0;
  std::map<std::string, size_t> held_by_;
  std::list<Waiter> waiters_;  // in arrival order
  uint64_t next_seq_ = 0;
};

}  // namespace korvana::ai
