// Small physical steps LLM-driven browser tools take on a page of the
// recruiting site (click, type, navigate, scroll, wait, read the page's
// structure, screenshot, scan, and a short batch of these), built only from
// the paced operations and the site agent so they are paced like the
// system's own. Steps that look like sending, inviting or publishing are
// critical: their hint, or the element they would act on (its text, marks
// and those of what holds it), matches a critical word, or a typed line
// break would reach the chat editor (Enter sends there). A critical step
// runs only when the permission checker allows it; without a checker it is
// refused, so messages go out only through the guarded send operations.
// Without a checker, further: no click or typing inside the conversation
// pane (the chat editor and its send row, in any frame), no line break
// typed at all, and for an action's candidate the owner and open-chat
// checks of PrimitivesOptions::data_id; a batch refused after typing clears
// the chat editor. With a checker or without, a candidate on hold gets
// nothing: right before each click goes down and before any key is typed,
// the action's candidate and the chat open then are read again
// (chat::check_hold_before_press, with the check the runner of a queued
// write installed on this thread: the server's word). Held:
// HeldForReviewError, out of a batch too, and nothing of the step reached
// the page; could not tell: chat::ArmingGoneError ("hold_unknown").
//
//   BossPrimitives prims(page, owner_id);
//   Json r = prims.call("click", {{"selector", ".btn-chat"}});
#pragma once
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "src/browser/cdp/page/page.hpp"
#include "src/browser/rpa/pacing.hpp"
#include "src/browser/site_agent/local_agent.hpp"
#include "src/core/json.hpp"

namespace korvana::browser::site_agent {

// The permission checker refused a critical primitive.
class PrimitivePermissionDenied : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr int MAX_BATCH_STEPS = 5;
inline constexpr int MAX_WAIT_MS = 5000;
const std::vector<std::string>& critical_hints();
const std::vector<std::string>& batch_allowed_primitives();
// The hint, lower-cased, contains one of the critical hints.
bool is_critical_hint(const std::string& hint);

// (action, hint, owner id) -> {allow, reason}.
using PermissionChecker = std::function<Json(const std::string&, const std::string&, long long)>;

struct PrimitivesOptions {
  PermissionChecker checker;  // empty: none
  Pacer* pacer = nullptr;     // null: default_pacer()
  LocalAgentOptions agent;
  // The candidate of the action the steps run for. Without a checker a
  // writing step (click, type) then also needs this Chrome's login
  // established as the owner's and the open chat to be this candidate's;
  // only a click on the list row carrying this id may open it.
  std::optional<std::string> data_id;
  // (DevTools address, owner) -> established; empty: outbound_allowed.
  std::function<bool(const std::string&, long long)> owner_established;
};

class BossPrimitives {
 public:
  // Throws std::invalid_argument when the owner is absent.
  BossPrimitives(cdp::Page page, std::optional<long long> owner_user_id, PrimitivesOptions options = {});

  // Runs the named primitive with its parameters (an object or null).
  // Unknown names throw std::invalid_argument.
  Json call(const std::string& name, const Json& params);

  Json click(const Json& params);
  Json type(const Json& params);
  Json navigate(const Json& params);
  Json scroll(const Json& params);
  Json wait_for(const Json& params);
  Json read_dom(const Json& params);
  Json screenshot(const Json& params);
  Json scan(const Json& params);
  Json batch(const Json& params);
  void reset_refs() { refs_.clear(); }
  int dismiss_promos();

  // The screenshot file a path parameter gives: its last component under the
  // data folder, an image extension ensured.
  static std::string screenshot_name(const std::optional<std::string>& path, long long owner, int seq);

 private:
  // Raises PrimitivePermissionDenied unless the checker allows; `why` says
  // what made the step critical.
  void critical_verdict(const std::string& action, const std::string& hint, const std::string& why);
  // The hint test; true when the checker allowed a critical hint.
  bool critical_check(const std::string& action, const std::string& hint);
  // The element test, for a step not yet allowed.
  void element_check(const std::string& action, const std::string& hint, const cdp::ElementHandle& el);
  // Without a checker: the conversation pane, the owner and the open chat
  // (see PrimitivesOptions::data_id) for a writing step on `target` (none:
  // the keys go nowhere known).
  void write_gate(const std::string& action, const std::optional<cdp::ElementHandle>& target);
  // The hold checks right before a writing step touches the page (see the
  // top of this file).
  void hold_gate(const std::string& action);
  Pacer& pacer() const;

  cdp::Page page_;
  long long owner_;
  PrimitivesOptions options_;
  LocalBrowserAgent agent_;
  std::map<std::string, cdp::ElementHandle> refs_;
  int shot_seq_ = 0;
};

}  // namespace korvana::browser::site_agent
