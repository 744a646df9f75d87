/*
 * Routes the engine's messages and interview invitations through a replaceable pair of functions,
 * by default the server's own dispatch. A send takes the current pair under a mutex, releases it,
 * then makes the call and turns missing functions, malformed results and standard exceptions into
 * an answer object.
 */
#include "src/domains/hr/invite/outlets.hpp"

#include <memory>
#include <mutex>

#include "src/core/log.hpp"
#include "src/domains/hr/invite/dispatch.hpp"

namespace korvana::domains::hr::invite {

namespace {

auto outlet_log() { return core::logger("src.domains.hr.pipeline.invite_dispatch"); }

std::mutex& invite_outlets_mutex() {
  static std::mutex mu;
  return mu;
}

// Returns a reference to the shared pointer itself, so the mutex must be held while it is read or
// replaced. The first use fills it with the server's functions.
std::shared_ptr<const InviteOutlets>& invite_outlets_slot() {
  static std::shared_ptr<const InviteOutlets> slot =
      std::make_shared<const InviteOutlets>(server_invite_outlets());
  return slot;
}

// The copied pointer keeps this pair alive for the whole send, even if another thread installs a
// new one meanwhile. Sending after the lock is gone also lets sends run side by side.
std::shared_ptr<const InviteOutlets> invite_current_outlets() {
  std::lock_guard lock(invite_outlets_mutex());
  return invite_outlets_slot();
}

// Uses the same four keys as a dispatch answer, so callers read both alike.
Json invite_dispatch_error(const std::string& reason) {
  return Json{{"ok", false}, {"status", "error"}, {"action_id", nullptr}, {"reason", reason}};
}

// Database failures, which dispatch lets propagate, end here as status "error" with the
// exception's text as reason. Only exceptions derived from std::exception are caught.
template <class Fn, class Req>
Json invite_dispatch_call(const Fn& fn, const Req& request, const char* what) {
  if (!fn) return invite_outlet_unavailable();
  try {
    Json r = fn(request);
    if (!r.is_object()) return invite_dispatch_error(std::string(what) + " 返回格式错误");
    return r;
  } catch (const std::exception& e) {
    outlet_log()->warn("[invite_dispatch] {} 异常: {}", what, e.what());
    return invite_dispatch_error(e.what());
  }
}

}  // namespace

InviteOutlets server_invite_outlets() {
  InviteOutlets outlets;
  outlets.send_message = [](const OutletMessageRequest& r) {
    InviteMessageRequest q;
    q.data_id = r.data_id;
    q.text = r.text;
    q.tenant_id = r.tenant_id;
    // An empty requester keeps the default "auto_invite", so the send still counts as the engine's
    // own and the session guard applies to it.
    if (!r.requester.empty()) q.requested_by = r.requester;
    q.session_id = r.session_id;
    q.skip_rate_check = r.skip_rate_check;
    q.boss_account_owner_user_id = r.boss_account_owner_user_id;
    return send_invite_message(q).to_json();
  };
  outlets.send_invitation = [](const InterviewInvitationRequest& r) {
    InvitationCardRequest q;
    q.data_id = r.data_id;
    q.tenant_id = r.tenant_id;
    q.job_title = r.job_title;
    q.date = r.date;
    q.start_time = r.start_time;
    q.end_time = r.end_time;
    q.location = r.location;
    q.note = r.note;
    q.online = r.online;
    if (!r.requester.empty()) q.requested_by = r.requester;
    q.session_id = r.session_id;
    q.prepare_only = r.prepare_only;
    q.boss_account_owner_user_id = r.boss_account_owner_user_id;
    return send_interview_invitation(q).to_json();
  };
  return outlets;
}

// Replaces both functions at once; one left empty answers "unavailable". Sends already under way
// finish with the previous pair.
void set_invite_outlets(InviteOutlets outlets) {
  std::lock_guard lock(invite_outlets_mutex());
  invite_outlets_slot() = std::make_shared<const InviteOutlets>(std::move(outlets));
}

void reset_invite_outlets() { set_invite_outlets(server_invite_outlets()); }

Json invite_outlet_unavailable() {
  return Json{{"ok", false},
              {"status", "unavailable"},
              {"action_id", nullptr},
              {"reason", "邀约发送通道未接入"}};
}

Json outlet_send_message(const OutletMessageRequest& request) {
  auto outlets = invite_current_outlets();
  return invite_dispatch_call(outlets->send_message, request, "send_invite_message");
}

Json outlet_send_invitation(const InterviewInvitationRequest& request) {
  auto outlets = invite_current_outlets();
  return invite_dispatch_call(outlets->send_invitation, request, "send_interview_invitation");
}

}  // namespace korvana::domains::hr::invite
