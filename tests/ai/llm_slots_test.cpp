// The model's slots shared between companies: who gets a slot that frees,
// the reserve for requests, a company alone, and waits that end.
#include "src/ai/llm_slots.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "src/context/tenant.hpp"
#include "tests/support/wait.hpp"

namespace korvana::ai {
namespace {

using Kind = FairSlots::Kind;

// Calls that wait for a slot on their own threads and hold it until told
// to give it back; the order in which they got one is recorded.
class Calls {
 public:
  explicit Calls(std::shared_ptr<FairSlots> slots) : slots_(std::move(slots)) {}
  ~Calls() {
    // Every call gives back first: a call still waiting gets a slot freed
    // by a later one, then ends.
    for (auto& c : calls_) c->give_back.set_value();
    for (auto& c : calls_) c->thread.join();
  }
  // Starts a call and waits until it holds a slot or waits for one.
  size_t start(const std::string& company, Kind kind) {
    auto c = std::make_unique<Call>();
    c->label = company + (kind == Kind::kRequest ? ":req" : ":bg");
    Call* raw = c.get();
    const size_t waiting_before = slots_->waiting();
    const size_t held_before = slots_->held();
    std::shared_future<void> released = raw->give_back.get_future().share();
    raw->thread = std::thread([this, raw, company, kind, released] {
      FairSlots::Hold held = slots_->acquire(company, kind);
      {
        std::lock_guard lock(mu_);
        order_.push_back(raw->label);
        raw->holding = true;
      }
      released.wait();
    });
    calls_.push_back(std::move(c));
    EXPECT_TRUE(testing::wait_until([&] {
      return slots_->waiting() > waiting_before || slots_->held() > held_before;
    }));
    return calls_.size() - 1;
  }
  // Gives call `i`'s slot back and waits until it is gone.
  void finish(size_t i) {
    Call& c = *calls_[i];
    const size_t held_before = slots_->held();
    const size_t waiting_before = slots_->waiting();
    c.give_back.set_value();
    c.thread.join();
    c.give_back = std::promise<void>();
    c.done = true;
    // Either the slot is free again or a waiter took it.
    EXPECT_TRUE(testing::wait_until([&] {
      return slots_->held() < held_before || slots_->waiting() < waiting_before;
    }));
    c.thread = std::thread([] {});
  }
  bool holding(size_t i) {
    std::lock_guard lock(mu_);
    return calls_[i]->holding && !calls_[i]->done;
  }
  std::vector<std::string> order() {
    std::lock_guard lock(mu_);
    return order_;
  }
  // Waits until `n` calls in all got a slot.
  void wait_granted(size_t n) {
    EXPECT_TRUE(testing::wait_until([&] { return order().size() >= n; })) << n;
  }

 private:
  struct Call {
    std::string label;
    std::promise<void> give_back;
    std::thread thread;
    bool holding = false;
    bool done = false;
  };
  std::shared_ptr<FairSlots> slots_;
  std::mutex mu_;
  std::vector<std::string> order_;
  std::vector<std::unique_ptr<Call>> calls_;
};

struct Start {
  std::string company;
  Kind kind;
};

// Every slot held, then calls wait, then slots free one by one: who gets
// each freed slot.
TEST(FairSlots, AFreedSlotGoesToTheWaitingCompanyHoldingFewest) {
  struct Case {
    const char* label;
    long long capacity;
    std::vector<Start> holders;  // fill the slots, in this order
    std::vector<Start> waiters;  // then wait, in this order
    std::vector<size_t> freed;   // holders whose slots free, in order
    std::vector<std::string> served;  // the waiters served, in order
  };
  const Kind R = Kind::kRequest;
  const Kind B = Kind::kBackground;
  const std::vector<Case> cases = {
      {"fewest held first", 4, {{"a", R}, {"a", R}, {"a", R}, {"b", R}}, {{"a", R}, {"b", R}}, {0},
       {"b:req"}},
      {"a tie goes to the longest wait", 4, {{"a", R}, {"b", R}, {"c", R}, {"c", R}},
       {{"a", R}, {"b", R}}, {2, 3}, {"a:req", "b:req"}},
      {"requests of a company before its background", 1, {{"a", R}}, {{"a", B}, {"a", R}}, {0},
       {"a:req"}},
      {"background never takes the last free slot", 3, {{"a", R}, {"a", R}, {"a", R}},
       {{"a", B}, {"b", B}}, {0}, {}},
      {"one company alone takes a freed slot", 2, {{"a", R}, {"a", R}}, {{"a", R}}, {0},
       {"a:req"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto slots = std::make_shared<FairSlots>(c.capacity);
    Calls calls(slots);
    std::vector<size_t> holders;
    for (const Start& s : c.holders) holders.push_back(calls.start(s.company, s.kind));
    calls.wait_granted(c.holders.size());
    ASSERT_EQ(slots->held(), static_cast<size_t>(c.capacity));
    for (const Start& s : c.waiters) calls.start(s.company, s.kind);
    EXPECT_EQ(slots->waiting(), c.waiters.size());
    // The slot is handed over when it frees, but the waiter records it when
    // its thread wakes: each grant is seen before the next slot frees, so the
    // order recorded is the order granted.
    for (size_t k = 0; k < c.freed.size(); ++k) {
      calls.finish(holders[c.freed[k]]);
      calls.wait_granted(c.holders.size() + std::min(k + 1, c.served.size()));
    }
    const std::vector<std::string> order = calls.order();
    const std::vector<std::string> served(order.begin() + c.holders.size(), order.end());
    EXPECT_EQ(served, c.served);
    EXPECT_EQ(slots->waiting(), c.waiters.size() - c.served.size());
  }
}

// One company's six runs stall on the model: they hold cap − 1 slots, and
// five other companies' requests are each served within one model turn of
// the stalled runs, ahead of the runs still waiting.
TEST(FairSlots, OtherCompaniesAreServedAheadOfAStalledCompanysRuns) {
  auto slots = std::make_shared<FairSlots>(5);
  Calls calls(slots);
  std::vector<size_t> runs;
  for (int i = 0; i < 6; ++i) runs.push_back(calls.start("a", Kind::kBackground));
  calls.wait_granted(4);
  EXPECT_EQ(slots->held_by("a"), 4u);
  EXPECT_EQ(slots->waiting(), 2u);
  // The kept slot serves the first request at once.
  calls.start("b", Kind::kRequest);
  calls.wait_granted(5);
  for (const char* company : {"c", "d", "e", "f"}) calls.start(company, Kind::kRequest);
  // Each model turn of a's runs that ends frees a slot for the next company.
  size_t granted = 5;
  for (size_t i = 0; i < 4; ++i) {
    calls.finish(runs[i]);
    calls.wait_granted(++granted);
  }
  const std::vector<std::string> order = calls.order();
  EXPECT_EQ(std::vector<std::string>(order.begin() + 4, order.end()),
            (std::vector<std::string>{"b:req", "c:req", "d:req", "e:req", "f:req"}));
  EXPECT_EQ(slots->held_by("a"), 0u);
  EXPECT_EQ(slots->waiting(), 2u);  // a's two runs still wait: nobody holds fewer
}

TEST(FairSlots, ACompanyAloneHasItsRequestsServedWhileItsRunsUseAllButOne) {
  auto slots = std::make_shared<FairSlots>(5);
  Calls calls(slots);
  for (int i = 0; i < 6; ++i) calls.start("a", Kind::kBackground);
  calls.wait_granted(4);
  const size_t ask = calls.start("a", Kind::kRequest);
  calls.wait_granted(5);
  EXPECT_TRUE(calls.holding(ask));
  EXPECT_EQ(slots->held(), 5u);
  // A company at its half takes free slots while nobody else waits.
  auto wide = std::make_shared<FairSlots>(4);
  Calls alone(wide);
  for (int i = 0; i < 4; ++i) alone.start("solo", Kind::kRequest);
  alone.wait_granted(4);
  EXPECT_EQ(wide->held_by("solo"), 4u);
}

// A server of several companies: one company floods the model with calls
// of one kind (its desktop clients' proxy calls and HR's questions are
// requests; ad-hoc, batch and scheduled runs are background work) and
// never holds more than its share, even before anyone else asks; the
// other companies' calls of every kind then get a slot at once. Its
// requests waiting beyond its share are refused at once. A server of one
// company keeps every slot.
TEST(FairSlots, NoCompanyHoldsMoreThanItsShareWhileSeveralAreServed) {
  struct Case {
    const char* label;
    Kind busy;                 // the flooding company's calls
    std::vector<Start> others; // then, one each
    bool several = true;
    size_t busy_holds;         // what the flooding company holds
  };
  const Kind R = Kind::kRequest;
  const Kind B = Kind::kBackground;
  const std::vector<Case> cases = {
      {"proxy calls beside a proxy call", R, {{"b", R}}, true, 2},
      {"proxy calls beside a run", R, {{"b", B}}, true, 2},
      {"runs beside a proxy call", B, {{"b", R}}, true, 2},
      {"runs beside a batch run", B, {{"b", B}}, true, 2},
      {"runs beside two companies' calls", B, {{"b", R}, {"c", B}}, true, 2},
      {"proxy calls beside two companies' runs", R, {{"b", B}, {"c", B}}, true, 2},
      {"proxy calls beside two companies' calls", R, {{"b", R}, {"c", R}, {"c", R}}, true, 2},
      {"one company's requests take every slot", R, {}, false, 5},
      {"one company's runs leave one slot to requests", B, {}, false, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto slots = std::make_shared<FairSlots>(5);
    const bool several = c.several;
    slots->set_several_companies([several] { return several; });
    Calls calls(slots);
    // The busy company first, on an idle server: as many calls as it may
    // have held and waiting.
    const size_t waiting = c.busy == R ? slots->share() : 4;
    for (size_t i = 0; i < c.busy_holds + (c.several ? waiting : 1); ++i)
      calls.start("a", c.busy);
    calls.wait_granted(c.busy_holds);
    EXPECT_EQ(slots->held_by("a"), c.busy_holds);
    if (c.busy == R && c.several) {
      // Its requests beyond the share's wait are refused, holding nothing.
      EXPECT_THROW(slots->acquire("a", R), core::Overloaded);
      EXPECT_EQ(slots->waiting(), waiting);
    }
    // Every other company's call is served without a slot of a's freeing.
    for (const Start& s : c.others) calls.start(s.company, s.kind);
    calls.wait_granted(c.busy_holds + c.others.size());
    EXPECT_EQ(slots->held_by("a"), c.busy_holds);
    EXPECT_LE(slots->held_by("b"), slots->share());
    EXPECT_LE(slots->held_by("c"), slots->share());
  }
}

// The share follows the setting, at least 1 and at most the slots.
TEST(FairSlots, AShareIsHalfTheSlotsUnlessSet) {
  EXPECT_EQ(FairSlots(5).share(), 2u);
  EXPECT_EQ(FairSlots(1).share(), 1u);
  EXPECT_EQ(FairSlots(5, 3).share(), 3u);
  EXPECT_EQ(FairSlots(5, 9).share(), 5u);
}

TEST(FairSlots, AWaitThatEndsTakesNothingAndLetsOthersOn) {
  auto slots = std::make_shared<FairSlots>(1);
  FairSlots::Hold held = slots->acquire("a", Kind::kRequest);
  EXPECT_THROW(slots->acquire("b", Kind::kRequest, core::CancelToken::none(),
                              core::Deadline(core::SteadyClock::now())),
               core::DeadlineExceeded);
  core::CancelToken cancelled;
  cancelled.cancel();
  EXPECT_THROW(slots->acquire("c", Kind::kBackground, cancelled), core::Cancelled);
  EXPECT_EQ(slots->waiting(), 0u);
  EXPECT_EQ(slots->held(), 1u);
  held = FairSlots::Hold();
  EXPECT_EQ(slots->held(), 0u);
  FairSlots::Hold next = slots->acquire("b", Kind::kRequest);
  EXPECT_TRUE(next);
}

}  // namespace
}  // namespace korvana::ai
