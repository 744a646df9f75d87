/*
 * Hands invite requests to replaceable callbacks and turns the outcome into a JSON object.
 * set_invite_outlets swaps in a new immutable snapshot under a mutex; a send copies the shared
 * pointer under that mutex and runs the callback after the lock is released. A slow send therefore
 * holds up neither a swap nor another send, and the callbacks it uses stay alive even if they are
 * replaced meanwhile.
 */
#include "src/domains/hr/pipeline/invite_dispatch.hpp"

#include <memory>
#include <mutex>

#include "src/core/log.hpp"

namespace korvana::domains::hr::pipeline {

namespace {

auto invite_dispatch_log() { return core::logger("src.domains.hr.pipeline.invite_dispatch"); }

std::mutex& invite_outlets_mutex() {
  static std::mutex mu;
  return mu;
}

// Starts with a default-constructed set, so the pointer is never null and a send may come before
// any set_invite_outlets call. Access it only with invite_outlets_mutex held.
std::shared_ptr<const InviteOutlets>& invite_outlets_slot() {
  static std::shared_ptr<const InviteOutlets> slot = std::make_shared<const InviteOutlets>();
  return slot;
}

std::shared_ptr<const InviteOutlets> invite_current_outlets() {
  std::lock_guard lock(invite_outlets_mutex());
  return invite_outlets_slot();
}

Json invite_dispatch_error(const std::string& reason) {
  return Json{{"ok", false}, {"status", "error"}, {"action_id", nullptr}, {"reason", reason}};
}

// An empty callback, a std::exception and a non-object answer all become ordinary records with ok
// false; an object answer passes through unchanged.
template <class Fn, class Req>
Json invite_dispatch_call(const Fn& fn, const Req& request, const char* what) {
  if (!fn) return invite_outlet_unavailable();
  try {
    Json r = fn(request);
    if (!r.is_object()) return invite_dispatch_error(std::string(what) + " 返回格式错误");
    return r;
  } catch (const std::exception& e) {
    invite_dispatch_log()->warn("[invite_dispatch] {} 异常: {}", what, e.what());
    return invite_dispatch_error(e.what());
  }
}

}  // namespace

void set_invite_outlets(InviteOutlets outlets) {
  std::lock_guard lock(invite_outlets_mutex());
  invite_outlets_slot() = std::make_shared<const InviteOutlets>(std::move(outlets));
}

void reset_invite_outlets() { set_invite_outlets({}); }

Json invite_outlet_unavailable() {
  return Json{{"ok", false},
              {"status", "unavailable"},
              {"action_id", nullptr},
              {"reason", "邀约发送通道未接入"}};
}

Json send_invite_message(const InviteMessageRequest& request) {
  auto outlets = invite_current_outlets();
  return invite_dispatch_call(outlets->send_message, request, "send_invite_message");
}

Json send_interview_invitation(const InterviewInvitationRequest& request) {
  auto outlets = invite_current_outlets();
  return invite_dispatch_call(outlets->send_invitation, request, "send_interview_invitation");
}

}  // namespace korvana::domains::hr::pipeline
