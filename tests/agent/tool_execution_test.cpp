/*
 * Tests how tool calls are judged and run. The permission gate, evaluate, is checked on its own
 * against a table of definitions and policies; the other tests send ToolUse lists through
 * run_tools with fake tools held in a local Registry and read back the results. Guard probes,
 * read-only prefixes and quota policies are set through free functions and outlive a test, so the
 * run_tools tests hold a NoGuardState. Time-outs are driven by JumpingClock and concurrency by
 * condition variables, so the expected outcomes do not rest on sleeping for a guessed time.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "src/agent/guards.hpp"
#include "src/agent/orchestrator.hpp"
#include "src/agent/permission.hpp"
#include "src/core/text.hpp"
#include "tests/support/wait.hpp"

namespace korvana::agent {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A tool whose behaviour is a function; checks may be replaced too.
class FnTool : public Tool {
 public:
  using Body = std::function<Json(const Json&, const ToolContext&)>;
  FnTool(Json def, Body body) : Tool(ToolDef::from_json(def)), body_(std::move(body)) {}
  Json call(const Json& args, const ToolContext& ctx, const ProgressFn&) override {
    return body_(args, ctx);
  }
  // An unset validate falls through to the base check, so a test replaces only the check it is
  // about.
  Check validate_input(const Json& args, const ToolContext& ctx) override {
    return validate ? validate(args) : Tool::validate_input(args, ctx);
  }
  // A permit function replaces the base check altogether; the two are not combined. With none set
  // the base check decides, which EveryOutcomeIsAResult relies on for x.ask.
  Check check_permissions(const Json& args, const ToolContext& ctx) override {
    return permit ? permit(args) : Tool::check_permissions(args, ctx);
  }
  std::function<Check(const Json&)> validate, permit;

 private:
  Body body_;
};

// Builds a tool from a minimal definition: the name doubles as the description and the schema asks
// only for an object. Without a body the tool returns its arguments, so the output shows what
// run_tools passed in after parsing.
std::shared_ptr<FnTool> fn_tool(const std::string& name, Json extra = Json::object(),
                                FnTool::Body body = nullptr) {
  Json def = {{"name", name}, {"description", name}, {"input_schema", {{"type", "object"}}}};
  // Keys in extra overwrite the defaults, which is how a test swaps in its own input_schema. A {}
  // passed for extra arrives as a null Json, whose items() is empty, so it adds nothing.
  for (const auto& [k, v] : extra.items()) def[k] = v;
  if (!body) body = [](const Json& args, const ToolContext&) { return args; };
  return std::make_shared<FnTool>(def, std::move(body));
}

// Lets a table row set one field of a policy inline and leave the others at their defaults.
PermissionPolicy make_policy(const std::function<void(PermissionPolicy&)>& fill) {
  PermissionPolicy p;
  fill(p);
  return p;
}

// Clears the guard state on entry and again on exit. The exit matters because probes may capture a
// test's locals by reference, and a probe left installed would be called with those locals gone.
// The entry keeps a test independent of whatever ran before it.
struct NoGuardState {
  NoGuardState() { reset(); }
  ~NoGuardState() { reset(); }
  static void reset() {
    set_rpa_pause_probe(nullptr);
    set_active_hours_probe(nullptr);
    set_quota_probe(nullptr);
    clear_read_only_prefixes();
    clear_quota_policies();
  }
};

// Jumps straight to the limit when a call has parked itself, so a time-out
// needs no real waiting.
class JumpingClock : public ExecClock {
 public:
  core::SteadyClock::time_point now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  // Called with the caller's lock held. A finished call wins over a parked one: done() is tested
  // first after the loop, so true means finished and false means the limit was reached. In the
  // second case now_ moves to until, so the elapsed time comes out as exactly the limit. The
  // cancel token is ignored.
  bool wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                  const std::function<bool()>& done, core::SteadyClock::time_point until,
                  const core::CancelToken&) override {
    while (!done() && !parked_) cv.wait_for(lock, milliseconds(1));
    if (done()) return true;
    // The flag is used up here, so one park() causes one jump.
    parked_ = false;
    // now_ has its own mutex because now() may be called from another thread, and the lock passed
    // in belongs to the caller.
    std::lock_guard g(mu_);
    now_ = until;
    return false;
  }
  // Called from inside the tool body, so time jumps only once the call is really running.
  void park() { parked_ = true; }

 private:
  std::mutex mu_;
  core::SteadyClock::time_point now_{};
  std::atomic<bool> parked_{false};
};

// Each row pairs a definition with a policy and names the rule expected to decide. A null reason
// means the call was allowed by default rather than by a named rule.
TEST(PermissionGate, FirstMatchingRuleDecides) {
  const ToolDef plain = ToolDef::from_json(
      {{"name", "job.list"}, {"description", ""}, {"input_schema", Json::object()}});
  // Both copies share one name, so the rows differ only in their flags and policy.
  ToolDef destructive = plain, approval = plain;
  destructive.name = approval.name = "candidate.reject";
  destructive.is_destructive = true;
  approval.requires_human_approval = true;
  // Destructive as well, so that the last row shows always_allow_destructive lifting the
  // destructive rule but not the need for human approval.
  approval.is_destructive = true;
  struct Case {
    const char* label;
    // A reference, so the definitions above must outlive the table; they are locals of the same
    // test.
    const ToolDef& def;
    std::optional<PermissionPolicy> policy;
    PermissionDecision decision;
    std::optional<std::string> reason;
    Json detail;
  };
  // The order of the rules shows where two apply at once: job.list in both lists is denied, so
  // deny is looked at before allow. An only_allow that is set but empty refuses the tool, while an
  // unset one restricts nothing. Names are compared as registered, so "job__list" does not admit
  // "job.list".
  const std::vector<Case> cases = {
      {"default policy", plain, std::nullopt, PermissionDecision::kAllow, std::nullopt, nullptr},
      {"deny wins over allow", plain,
       make_policy([](auto& p) { p.always_allow = p.always_deny = {"job.list"}; }),
       PermissionDecision::kDeny, "policy_deny", nullptr},
      {"empty only_allow refuses all",
       plain,
       make_policy([](auto& p) { p.only_allow.emplace(); }),
       PermissionDecision::kDeny,
       "not_in_only_allow",
       {{"tool", "job.list"}, {"allowed", Json::array()}}},
      {"exported spelling is not the name",
       plain,
       make_policy([](auto& p) { p.only_allow = std::vector<std::string>{"job__list"}; }),
       PermissionDecision::kDeny,
       "not_in_only_allow",
       {{"tool", "job.list"}, {"allowed", {"job__list"}}}},
      {"always_allow", destructive,
       make_policy([](auto& p) { p.always_allow = {"candidate.reject"}; }),
       PermissionDecision::kAllow, "policy_allow", nullptr},
      {"destructive under the default",
       destructive,
       PermissionPolicy{},
       PermissionDecision::kAsk,
       "destructive_requires_approval",
       {{"tool", "candidate.reject"}}},
      {"destructive allowed by the policy", destructive,
       make_policy([](auto& p) { p.always_allow_destructive = true; }), PermissionDecision::kAllow,
       std::nullopt, nullptr},
      {"approval needed under every destructive policy",
       approval,
       make_policy([](auto& p) { p.always_allow_destructive = true; }),
       PermissionDecision::kAsk,
       "requires_human_approval",
       {{"tool", "candidate.reject"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    PermissionResult r = evaluate(c.def, ToolContext{}, c.policy);
    // Compared as text so that a failure prints the decision's name rather than a number.
    EXPECT_STREQ(decision_value(r.decision), decision_value(c.decision));
    EXPECT_EQ(r.reason, c.reason);
    EXPECT_EQ(r.detail, c.detail);
  }
}

// A refused call's arguments come back cut: a model that sends a huge
// argument does not get it echoed whole, nor stored with the run.
TEST(RunTools, RefusedArgumentsAreEchoedCut) {
  NoGuardState guards;
  Registry registry;
  registry.register_tool(fn_tool("x.echo", {{"input_schema",
                                             {{"type", "object"},
                                              {"properties", {{"n", {{"type", "integer"}}}}},
                                              {"additionalProperties", false}}}}));
  // Valid JSON whose n is a string where the schema wants an integer, so both calls fail on
  // validation and not on parsing.
  const std::string huge = R"({"n": ")" + std::string(1000000, 'x') + R"("})";
  RunToolsOptions options;
  options.registry = &registry;
  auto results = run_tools({ToolUse{"1", "x.echo", huge}, ToolUse{"2", "x.echo", R"({"n": "短"})"}},
                           ToolContext{}, options);
  ASSERT_EQ(results.size(), 2u);
  ASSERT_FALSE(results[0].success);
  // raw_args holds the text as sent, not the parsed object, because the arguments came as a
  // string.
  const Json echoed = results[0].error->detail["raw_args"];
  ASSERT_TRUE(echoed.is_string());
  // The first 300 characters are the 7 of the opening {"n": " and 293 of the x run. The limit of
  // 400 below leaves fewer than 100 bytes for whatever marks the cut.
  EXPECT_TRUE(echoed.get<std::string>().starts_with(huge.substr(0, 300)));
  EXPECT_LT(echoed.get<std::string>().size(), 400u);
  // The message for the model is bounded as a whole too, so the long text cannot slip in through
  // another field such as the error message.
  EXPECT_LT(results[0].to_llm_message().dump().size(), 2000u);
  // Short arguments come back as they were sent.
  EXPECT_EQ(results[1].error->detail["raw_args"], R"({"n": "短"})");
}

// Sends one call per outcome through a single run_tools and matches results to rows by position.
// No failure, whether an unknown name, a refusal or an exception in the tool, may throw or drop
// the calls after it.
TEST(RunTools, EveryOutcomeIsAResult) {
  NoGuardState guards;
  Registry registry;
  // Registered first, and more than the 20 names an unknown-tool error lists, so the end of the
  // test can check both the cap and the order.
  for (int i = 0; i < 25; ++i) registry.register_tool(fn_tool("t" + std::to_string(i)));
  registry.register_tool(fn_tool("x.echo", {{"aliases", {"echo"}},
                                            {"input_schema",
                                             {{"type", "object"},
                                              {"properties", {{"n", {{"type", "integer"}}}}},
                                              {"additionalProperties", false}}}}));
  registry.register_tool(fn_tool("x.drop", {{"is_destructive", true}}));
  registry.register_tool(fn_tool("x.ask", {{"requires_human_approval", true}}));
  registry.register_tool(
      fn_tool("x.scalar", {}, [](const Json&, const ToolContext&) { return Json(42); }));
  registry.register_tool(fn_tool("x.throws", {}, [](const Json&, const ToolContext&) -> Json {
    throw std::out_of_range("index 7");
  }));
  auto picky = fn_tool("x.picky");
  // A refusal without a message, to reach the default text "validate_input rejected".
  picky->validate = [](const Json&) { return Check{false, std::nullopt}; };
  registry.register_tool(picky);
  auto owner = fn_tool("x.owner");
  // A refusal with its own message, which must come through unchanged as the error message.
  owner->permit = [](const Json&) { return Check{false, "not your candidate"}; };
  registry.register_tool(owner);

  struct Case {
    ToolUse use;
    bool success;
    std::string kind;     // failures
    // A "*" here skips the comparison, for texts whose ending depends on the validator.
    std::string message;  // failures
    Json detail;          // failures; "*" skips the check
    Json output;          // successes
  };
  // The successes cover how a call is normalised: a name may be an alias or the "__" spelling,
  // arguments may be JSON text, blank text counts as an empty object, and a scalar result is
  // wrapped, 42 becoming {"value": 42}. Among the failures, raw_args keeps the form it was sent
  // in: a string in row 7, an object in row 11.
  const std::vector<Case> cases = {
      {{"1", "echo", {{"n", 1}}}, true, "", "", nullptr, {{"n", 1}}},
      {{"2", "x__echo", R"({"n": 2})"}, true, "", "", nullptr, {{"n", 2}}},
      {{"3", "x.echo", "  "}, true, "", "", nullptr, Json::object()},
      {{"4", "x.scalar", Json::object()}, true, "", "", nullptr, {{"value", 42}}},
      {{"5", "nope", Json::object()}, false, "not_found", "未知工具 name=nope", "*", nullptr},
      {{"6", "x.drop", Json::object()},
       false,
       "permission_denied",
       "destructive_requires_approval",
       {{"tool", "x.drop"}},
       nullptr},
      {{"7", "x.echo", R"({"n": "two"})"},
       false,
       "invalid_input",
       "*",
       {{"raw_args", R"({"n": "two"})"}},
       nullptr},
      {{"8", "x.picky", Json::object()},
       false,
       "invalid_input",
       "validate_input rejected",
       nullptr,
       nullptr},
      {{"9", "x.owner", Json::object()},
       false,
       "permission_denied",
       "not your candidate",
       nullptr,
       nullptr},
      {{"10", "x.ask", Json::object()},
       false,
       "permission_denied",
       "tool requires human approval",
       nullptr,
       nullptr},
      {{"11", "x.throws", {{"k", "v"}}},
       false,
       "internal",
       "out_of_range: index 7",
       {{"raw_args", {{"k", "v"}}}},
       nullptr},
  };
  std::vector<ToolUse> uses;
  for (const auto& c : cases) uses.push_back(c.use);
  RunToolsOptions options;
  options.registry = &registry;
  // Naming x.ask here gets it past the policy, so row 10 fails on the tool's own check with a
  // message different from the gate's "requires_human_approval".
  options.policy = make_policy(
      [](auto& p) { p.always_allow = {"x.ask"}; });  // approval still refused by the tool
  auto results = run_tools(uses, ToolContext{}, options);
  ASSERT_EQ(results.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const auto& r = results[i];
    SCOPED_TRACE(c.use.name + " #" + c.use.id);
    EXPECT_EQ(r.tool_use_id, c.use.id);
    EXPECT_EQ(r.name, c.use.name);  // the name as called
    // Stops the test on a mismatch, since the lines below read r.error, which a success need not
    // have.
    ASSERT_EQ(r.success, c.success);
    if (c.success) {
      EXPECT_EQ(r.output, c.output);
      continue;
    }
    EXPECT_EQ(kind_value(r.error->kind), c.kind);
    if (c.message != "*") {
      EXPECT_EQ(r.error->message, c.message);
    }
    if (c.detail != "*") {
      EXPECT_EQ(r.error->detail, c.detail);
    }
  }
  // Index 6 is the row with id 7, whose message the loop skipped; only its fixed opening is
  // checked.
  EXPECT_TRUE(results[6].error->message.starts_with("参数校验失败: ")) << results[6].error->message;
  // The list follows registration order: sorted by name, "t10" would come before "t2" and the 20th
  // entry would be "t4" instead of "t19".
  const Json& available = results[4].error->detail["available"];
  ASSERT_EQ(available.size(), 20u);
  EXPECT_EQ(available.front(), "t0");
  EXPECT_EQ(available.back(), "t19");
}

// Runs the same payload at exactly its length and at one character less, so the limit is shown to
// be inclusive and counted in characters, not bytes.
TEST(RunTools, OutputIsCutToTheToolsLimitInCharacters) {
  NoGuardState guards;
  const Json payload = {{"text", "候选人简历摘要"}, {"n", 7}};
  // The limit applies to the stored form of the output, so the test measures that form rather than
  // a plain dump.
  const std::string text = dump_stored(payload);
  const size_t chars = core::utf8_length(text);
  // The seven Chinese characters take three bytes each, so the byte size is 14 above the character
  // count. Were the two equal, the test could not tell which one is used.
  ASSERT_LT(chars, text.size());  // multi-byte characters are counted once
  for (size_t limit : {chars, chars - 1}) {
    SCOPED_TRACE(limit);
    Registry registry;
    registry.register_tool(fn_tool("x.big", {{"max_result_size_chars", limit}},
                                   [&](const Json&, const ToolContext&) { return payload; }));
    RunToolsOptions options;
    options.registry = &registry;
    auto r = run_tools({{"c1", "x.big", Json::object()}}, ToolContext{}, options).at(0);
    ASSERT_TRUE(r.success);
    if (limit == chars) {
      EXPECT_FALSE(r.truncated);
      EXPECT_EQ(r.output, payload);
      continue;
    }
    EXPECT_TRUE(r.truncated);
    // A cut output is replaced by an object: the full length, the limit and the first limit
    // characters as a string. The extra parentheses keep the macro from splitting the braces at
    // their commas.
    EXPECT_EQ(r.output, (Json{{"_truncated", true},
                              {"_size", chars},
                              {"_max", limit},
                              {"_preview", core::utf8_prefix(text, limit)}}));
    EXPECT_EQ(core::utf8_length(r.output["_preview"].get<std::string>()), limit);
  }
}

// The tool parks the clock and then blocks, so run_tools sees its limit reached at once. The test
// checks both sides: the caller gets a timeout error, and the abandoned call is told to stop
// through its token.
TEST(RunTools, ACallOverItsLimitTimesOutAndIsToldToStop) {
  NoGuardState guards;
  struct Case {
    Json timeout_ms;
    std::string message;
    int64_t duration_ms;
  };
  // No timeout_ms gives the default of 60 s, 100 ms is raised to a floor of 0.5 s, and 2500 ms is
  // used as it stands.
  const std::vector<Case> cases = {{nullptr, "tool call timeout after 60.0s", 60000},
                                   {100, "tool call timeout after 0.5s", 500},
                                   {2500, "tool call timeout after 2.5s", 2500}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    JumpingClock clock;
    std::atomic<bool> stopped{false};
    Json extra = Json::object();
    if (!c.timeout_ms.is_null()) extra["timeout_ms"] = c.timeout_ms;
    Registry registry;
    registry.register_tool(
        fn_tool("x.slow", extra, [&](const Json&, const ToolContext& ctx) -> Json {
          // Parking comes before the sleep, because nothing after it would run in time to move the
          // clock.
          clock.park();
          try {
            core::sleep_for(seconds(30), ctx.cancel, ctx.deadline);
          } catch (const core::Cancelled&) {
            // Set only on Cancelled, so a sleep that ended in another way leaves it false and the
            // last check fails.
            stopped = true;
          }
          return Json::object();
        }));
    RunToolsOptions options;
    options.registry = &registry;
    options.clock = &clock;
    auto r = run_tools({{"c1", "x.slow", Json::object()}}, ToolContext{}, options).at(0);
    ASSERT_FALSE(r.success);
    EXPECT_STREQ(kind_value(r.error->kind), "timeout");
    EXPECT_EQ(r.error->message, c.message);
    EXPECT_EQ(r.duration_ms, c.duration_ms);
    // run_tools returns while the call may still be unwinding on its own thread, so the flag is
    // awaited rather than read once. The wait also keeps the locals the tool refers to in place
    // until it has written the flag.
    EXPECT_TRUE(korvana::testing::wait_until([&] { return stopped.load(); }))
        << "the abandoned call's token was not cancelled";
  }
}

// Cancelling the whole run differs from a time-out: run_tools throws Cancelled instead of
// returning results. A helper thread cancels once a call is known to be waiting.
TEST(RunTools, CancellingTheRunStopsTheCallAndReachesTheCaller) {
  NoGuardState guards;
  std::mutex mu;
  std::condition_variable cv;
  bool parked = false, stopped = false;
  Registry registry;
  registry.register_tool(fn_tool("x.wait", {}, [&](const Json&, const ToolContext& ctx) -> Json {
    {
      std::lock_guard lock(mu);
      parked = true;
      cv.notify_all();
    }
    try {
      core::sleep_for(seconds(30), ctx.cancel);
    } catch (const core::Cancelled&) {
      std::lock_guard lock(mu);
      stopped = true;
      cv.notify_all();
      // Rethrown so that the call ends as cancelled and not as a normal result.
      throw;
    }
    return Json::object();
  }));
  RunToolsOptions options;
  options.registry = &registry;
  std::thread canceller([&] {
    std::unique_lock lock(mu);
    // Waiting for parked makes sure the cancel hits a running call; an earlier one could end the
    // run before the tool had started. The time limit keeps a failure from hanging the test.
    cv.wait_for(lock, korvana::testing::kHangGuard, [&] { return parked; });
    // Released before cancelling because the tool takes mu in its catch block.
    lock.unlock();
    options.cancel.cancel();
  });
  EXPECT_THROW(run_tools({{"1", "x.wait", Json::object()}, {"2", "x.wait", Json::object()}},
                         ToolContext{}, options),
               core::Cancelled);
  canceller.join();
  std::unique_lock lock(mu);
  // The exception may reach this thread before the tool's catch block has finished, so stopped is
  // awaited.
  EXPECT_TRUE(cv.wait_for(lock, korvana::testing::kHangGuard, [&] { return stopped; }));
}

// Four calls, safe, safe, unsafe, safe, must run as a pair, then one, then one. The last is safe
// but comes after an unsafe call, so it may not join the first batch.
TEST(RunTools, ConsecutiveSafeCallsRunTogetherAndOthersAlone) {
  NoGuardState guards;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> events;
  bool b_done = false;
  // Takes mu itself, so it must not be called with mu held. The bodies that hold the lock push to
  // events directly.
  auto note = [&](std::string e) {
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
    cv.notify_all();
  };
  Registry registry;
  // "s.a" waits for "s.b" to finish, which only works when both run at once.
  registry.register_tool(
      fn_tool("s.a", {{"is_concurrency_safe", true}}, [&](const Json&, const ToolContext&) {
        note("start a");
        std::unique_lock lock(mu);
        // If the calls ran one after the other, b could not start while a waits; the wait would
        // time out and saw_b would be false.
        bool seen = cv.wait_for(lock, korvana::testing::kHangGuard, [&] { return b_done; });
        events.push_back("end a");
        return Json{{"saw_b", seen}};
      }));
  registry.register_tool(
      fn_tool("s.b", {{"is_concurrency_safe", true}}, [&](const Json&, const ToolContext&) {
        note("start b");
        std::lock_guard lock(mu);
        b_done = true;
        events.push_back("end b");
        cv.notify_all();
        return Json::object();
      }));
  for (const char* name : {"u.c", "s.d"}) {
    // The letter before the dot says whether the tool is safe, and name[2] is the letter after it:
    // "u.c" is unsafe and logs as c.
    bool safe = name[0] == 's';
    registry.register_tool(
        fn_tool(name, {{"is_concurrency_safe", safe}}, [&, name](const Json&, const ToolContext&) {
          note(std::string("start ") + name[2]);
          note(std::string("end ") + name[2]);
          return Json::object();
        }));
  }
  RunToolsOptions options;
  options.registry = &registry;
  auto results = run_tools({{"1", "s.a", Json::object()},
                            {"2", "s.b", Json::object()},
                            {"3", "u.c", Json::object()},
                            {"4", "s.d", Json::object()}},
                           ToolContext{}, options);
  // Within the parallel batch results come as they complete; then one by one.
  ASSERT_EQ(results.size(), 4u);
  // Compared without order. Here b finishes before a, so id 2 may well come first.
  std::multiset<std::string> batch = {results[0].tool_use_id, results[1].tool_use_id};
  EXPECT_EQ(batch, (std::multiset<std::string>{"1", "2"}));
  EXPECT_EQ(results[2].tool_use_id, "3");
  EXPECT_EQ(results[3].tool_use_id, "4");
  for (const auto& r : results) {
    if (r.tool_use_id == "1") {
      EXPECT_EQ(r.output, (Json{{"saw_b", true}}));
    }
  }
  ASSERT_EQ(events.size(), 8u);
  // The first four events belong to a and b and may interleave, so only the last four are compared
  // in order.
  EXPECT_EQ(std::vector<std::string>(events.begin() + 4, events.end()),
            (std::vector<std::string>{"start c", "end c", "start d", "end d"}));
}

// Holds calls inside the tool until the limit has been reached, then checks the highest number
// that were in at once.
TEST(RunTools, SafeBatchesRespectTheConcurrencyLimit) {
  NoGuardState guards;
  struct Case {
    int calls, limit;
    int expected_peak;
  };
  // The limits are 10 for 12 calls, 2 for 5 calls, and 0, which must act as 1 and not block for
  // ever or lift the limit.
  for (const Case& c : std::vector<Case>{{12, 10, 10}, {5, 2, 2}, {3, 0, 1}}) {
    SCOPED_TRACE(std::to_string(c.calls) + " calls, limit " + std::to_string(c.limit));
    std::mutex mu;
    std::condition_variable cv;
    int in_flight = 0, started = 0, peak = 0;
    bool released = false;
    // Mirrors the rule that a limit below 1 counts as 1, so that the third row's calls release
    // themselves.
    const int cap = std::max(1, c.limit);
    Registry registry;
    registry.register_tool(
        fn_tool("s.wait", {{"is_concurrency_safe", true}}, [&](const Json&, const ToolContext&) {
          std::unique_lock lock(mu);
          ++in_flight;
          ++started;
          // Updated under mu along with in_flight, so a call beyond the limit would show in peak.
          peak = std::max(peak, in_flight);
          if (in_flight >= cap) released = true;  // the limit was reached once: let everyone go
          cv.notify_all();
          // With a limit of 2 the first call waits here until the second arrives and sets
          // released. If too few ran together, the wait would time out and peak would stay too
          // low.
          cv.wait_for(lock, korvana::testing::kHangGuard,
                      [&] { return released || started == c.calls; });
          --in_flight;
          return Json::object();
        }));
    RunToolsOptions options;
    options.registry = &registry;
    options.max_concurrency = c.limit;
    std::vector<ToolUse> uses;
    for (int i = 0; i < c.calls; ++i) uses.push_back({std::to_string(i), "s.wait", Json::object()});
    auto results = run_tools(uses, ToolContext{}, options);
    EXPECT_EQ(results.size(), static_cast<size_t>(c.calls));
    EXPECT_EQ(peak, c.expected_peak);
  }
}

// Sends the same two calls twice, first with both guards ready to refuse and then with only the
// quota. The message of the first run shows that the pause is checked before the quota.
TEST(RunTools, GuardsRunBeforeEveryCall) {
  NoGuardState guards;
  std::atomic<int> sends{0};
  Registry registry;
  registry.register_tool(fn_tool("hr.send_message",
                                 {{"is_destructive", true}, {"quota_action", "send_message"}},
                                 [&](const Json&, const ToolContext&) {
                                   ++sends;
                                   return Json::object();
                                 }));
  registry.register_tool(fn_tool("hr.list_jobs", {{"is_read_only", true}}));
  // Exempts names starting with "hr.list_" from the pause guard alone.
  register_read_only_prefixes({{"rpa_pause", {"hr.list_"}}});
  // Ties the action to the quota guard; the tool names the same action in its quota_action.
  register_quota_policies({"send_message"});
  std::string asked_tenant;
  set_quota_probe([&](const std::string&, const std::string& tenant) {
    asked_tenant = tenant;
    // Reports a full quota, 30 used of 30, and these numbers reappear in the message and detail
    // below.
    return QuotaState{false, 30, 30};
  });
  bool paused = true;
  set_rpa_pause_probe([&] { return paused; });

  RunToolsOptions options;
  options.registry = &registry;
  // Lets the destructive tool through the permission gate, which would otherwise ask and hide the
  // guards' answers.
  options.policy = make_policy([](auto& p) { p.always_allow_destructive = true; });
  ToolContext ctx;
  ctx.tenant_id = "acme";
  const std::vector<ToolUse> uses = {{"1", "hr.send_message", Json::object()},
                                     {"2", "hr.list_jobs", Json::object()}};

  auto results = run_tools(uses, ctx, options);
  ASSERT_FALSE(results[0].success);
  EXPECT_STREQ(kind_value(results[0].error->kind), "permission_denied");
  EXPECT_EQ(results[0].error->message, "RPA 当前处于风控暂停状态。请在 SPA 处理风控提示后恢复。");
  EXPECT_EQ(results[0].error->detail, (Json{{"guard", "rpa_pause"}}));
  EXPECT_TRUE(results[1].success);  // exempt from the pause

  paused = false;
  results = run_tools(uses, ctx, options);
  EXPECT_EQ(results[0].error->message,
            "日配额已满（action=send_message 已用 30/30）。明天 0 点重置。");
  EXPECT_EQ(results[0].error->detail,
            (Json{{"guard", "quota"}, {"action", "send_message"}, {"used", 30}, {"cap", 30}}));
  // The tenant handed to the probe comes from the ToolContext.
  EXPECT_EQ(asked_tenant, "acme");
  // The refused tool's body ran in neither round.
  EXPECT_EQ(sends.load(), 0);
}

}  // namespace
}  // namespace korvana::agent
