/*
 * Guards the actions that touch a candidate's chat: sending a message, asking for a resume and
 * accepting an encrypted one. Each gate runs its tests in a fixed order, dry run first, then the
 * right chat, then duplicates, and acts on the page after they have passed. The action log is
 * shared by the gates and written after the act, so later calls can recognise it. The conversation
 * hash lets a caller detect that the candidate has written since a baseline was taken.
 */
#include "src/site_pipeline/outbound_gates.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <vector>
#include <iterator>

#include <utf8.h>

#include "src/browser/rpa/pacing.hpp"
#include "src/client_sync/push_calls.hpp"
#include "src/core/digest.hpp"
#include "src/core/log.hpp"
#include "src/domains/hr/repository/events.hpp"
#include "src/domains/hr/repository/interactions.hpp"
#include "src/domains/hr/repository/repo_common.hpp"
#include "src/storage/object_storage/resume_object.hpp"

namespace korvana::site_pipeline {
namespace {

namespace repo = domains::hr::repo;

auto& gates_log() {
  static auto l = core::logger("src.site_pipeline.outbound_gates");
  return l;
}

// Covers Unicode spaces such as the no-break space and the ideographic space 0x3000, besides the
// ASCII ones. Zero-width characters like 0x200B are not included and still affect a hash.
bool gates_is_space(char32_t cp) {
  return cp == U' ' || (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x1F) || cp == 0x85 ||
         cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 ||
         cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// First `n` code points of a UTF-8 text (invalid bytes replaced).
std::string gates_head(const std::string& s, size_t n) {
  std::string valid = utf8::replace_invalid(s);
  auto it = valid.begin();
  size_t count = 0;
  while (it != valid.end() && count < n) {
    // Steps by code point, so the cut does not split a character: 30 Chinese characters of three
    // bytes each keep 90 bytes.
    utf8::next(it, valid.end());
    ++count;
  }
  return std::string(valid.begin(), it);
}

bool gates_step_done(const browser::StepsDone& s, const std::string& step) {
  if (step == "greeting") return s.greeting;
  if (step == "screening") return s.screening;
  if (step == "invite_interview") return s.invite_interview;
  if (step == "rejection") return s.rejection;
  // An unknown step reads as not done, which leaves the content test in safe_send_message as the
  // remaining duplicate check.
  return false;
}

void gates_event(const std::string& data_id, Json payload, bool success) {
  // By the time an event is written the page action has been attempted, so a failed write is
  // logged and does not change the gate's outcome.
  try {
    repo::write_event({.event_type = "rpa_action_executed",
                       .data_id = data_id,
                       .payload = std::move(payload),
                       .success = success});
  } catch (const std::exception& e) {
    gates_log()->warn("[gate] 事件写入失败: {}", e.what());
  }
}

// Asks the page, waits once, then re-opens the candidate once.
bool gates_align(browser::BrowserAgent& agent, const std::string& data_id, const std::string& name,
                 const GateServices& services) {
  // Up to three checks: at once, after a pause for a page that is still loading, and after
  // re-opening. Opening alone does not count as success; the page has to confirm the candidate.
  if (agent.assert_on_candidate(data_id)) return true;
  if (services.pause) services.pause(1.5, 2.0);
  if (agent.assert_on_candidate(data_id)) return true;
  gates_log()->info("[DOM对齐] 当前页非 {}，重新 open_candidate 对齐", name);
  try {
    agent.open_candidate(data_id, name);
  } catch (const std::exception& e) {
    gates_log()->warn("[DOM对齐] open_candidate 失败 {}: {}", data_id, e.what());
    return false;
  }
  return agent.assert_on_candidate(data_id);
}

GateOutcome gates_refuse(GateRefusal r) { return GateOutcome{false, r}; }

// The server's stored address of the file (its reply's `path`), or nothing
// when there is no server link or it did not take the file.
std::optional<std::string> gates_push_resume_to_server(const std::string& data_id,
                                                       const std::filesystem::path& file) {
  auto reply = client_sync::push_resume_file(data_id, file);
  // A missing reply, a reply that is not ok and an empty path all become nothing, which makes the
  // caller store the file itself.
  if (!reply || !json_bool(*reply, "ok")) return std::nullopt;
  std::string path = json_str(*reply, "path");
  if (path.empty()) return std::nullopt;
  return path;
}

}  // namespace

const GateServices& default_gate_services() {
  static const GateServices services{
      .pause =
          [](double a, double b) {
            // Created at the first pause and kept, so later pauses go through the same pacer.
            static browser::Pacer pacer;
            pacer.human_sleep(a, b);
          },
      .push_resume_file = gates_push_resume_to_server};
  return services;
}

// Whitespace is dropped before hashing, so "你好 吗" and "你好吗" followed by a line break give the same
// value. The result is the first 16 of 40 hex digits. Blank text still gives a non-empty hash,
// distinct from the empty string that means no message.
std::string msg_hash(const std::string& text) {
  std::string valid = utf8::replace_invalid(text);
  std::string packed;
  for (auto it = valid.begin(); it != valid.end();) {
    char32_t cp = utf8::next(it, valid.end());
    if (!gates_is_space(cp)) utf8::append(cp, std::back_inserter(packed));
  }
  return core::sha1_hex(packed).substr(0, 16);
}

std::pair<std::string, std::string> capture_last_candidate_hash(browser::BrowserAgent& agent) {
  auto messages = agent.fetch_conversation();
  // Walks from the end of the list to reach the last candidate entry, passing over messages of
  // other roles.
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->role == "candidate") return {it->text, msg_hash(it->text)};
  }
  return {"", ""};
}

std::pair<bool, std::string> conversation_unchanged(browser::BrowserAgent& agent,
                                                    const std::string& baseline) {
  // No baseline means nothing to compare, so this passes without reading the page and returns an
  // empty current hash. With a baseline, a page showing no candidate message counts as changed.
  if (baseline.empty()) return {true, ""};
  auto current = capture_last_candidate_hash(agent).second;
  return {current == baseline, current};
}

GateOutcome safe_send_message(browser::BrowserAgent& agent, const std::string& data_id,
                              const std::string& name, const std::string& text,
                              const std::optional<std::string>& step,
                              const std::optional<std::string>& dedup_key,
                              const GateServices& services) {
  (void)services;
  // Comes before any page call, so a dry run leaves both the browser and the action log untouched.
  if (repo::dry_run()) {
    gates_log()->info("[DRY-RUN] 拟发给 {}({}) step={}: {}", name, data_id, step.value_or("None"),
                      text);
    return gates_refuse(GateRefusal::dry_run);
  }
  // Refuses at once on a wrong page; unlike the two resume gates, this one does not try to re-open
  // the candidate.
  if (!agent.assert_on_candidate(data_id)) {
    gates_log()->error("[防错] 当前对话页非 {}({})，拒绝发送", name, data_id);
    return gates_refuse(GateRefusal::wrong_chat);
  }
  // The page outranks the log. If a step was given and the page shows it is not done, the log test
  // below is skipped, so a logged message that is absent from the page can still go out. Without a
  // step, the log decides.
  bool page_confirmed_not_done = false;
  if (step) {
    if (gates_step_done(agent.detect_steps_done(), *step)) {
      gates_log()->warn("[防重·BOSS对话已存在] {}({}) 的 {} 已存在 → 跳过 + 同步 DB", name, data_id,
                        *step);
      // Records the step found on the page under the caller's key, unless the key is logged
      // already, so later calls without a step are stopped by the log.
      if (dedup_key && !repo::has_action(data_id, *dedup_key))
        repo::log_action(data_id, *dedup_key, true, "DETECTED_EXISTING:" + *step);
      return gates_refuse(GateRefusal::step_on_page);
    }
    page_confirmed_not_done = true;
  }
  if (!page_confirmed_not_done && dedup_key && repo::has_action(data_id, *dedup_key)) {
    gates_log()->warn("[防重·DB] {}({}) 的 {} 已成功执行过 → 跳过", name, data_id, *dedup_key);
    return gates_refuse(GateRefusal::logged_before);
  }
  // Applies with or without a step or key, and catches a text that is already in the chat although
  // neither test above knew of it. The key is then logged as done.
  if (agent.i_have_sent_containing(text)) {
    gates_log()->warn("[防重·内容] {}({}) 对话区已含相同片段 → 跳过", name, data_id);
    if (dedup_key) repo::log_action(data_id, *dedup_key, true, "DEDUP_CONTENT:" + gates_head(text, 30));
    return gates_refuse(GateRefusal::already_sent);
  }
  agent.send_message(text);
  // Logged straight after sending and ahead of the message record, so a failure to record the
  // message does not lose the duplicate mark. If sending throws, nothing is logged.
  if (dedup_key) repo::log_action(data_id, *dedup_key, true, text);
  try {
    repo::append_candidate_message({.data_id = data_id,
                                    .role = std::string(repo::kRoleBot),
                                    .text = text,
                                    .msg_hash = msg_hash(text)});
  } catch (const std::exception& e) {
    gates_log()->warn("[gate] 消息记录失败 {}: {}", data_id, e.what());
  }
  gates_event(data_id,
              Json{{"action", "send_message"},
                   {"step", step ? Json(*step) : Json(nullptr)},
                   {"dedup_key", dedup_key ? Json(*dedup_key) : Json(nullptr)},
                   {"text_preview", gates_head(text, 200)}},
              true);
  return GateOutcome{true, GateRefusal::none};
}

GateOutcome safe_request_resume(browser::BrowserAgent& agent, const std::string& data_id,
                                const std::string& name, const GateServices& services) {
  if (repo::dry_run()) {
    gates_log()->info("[DRY-RUN] 拟对 {}({}) 点求简历", name, data_id);
    return gates_refuse(GateRefusal::dry_run);
  }
  if (!gates_align(agent, data_id, name, services)) {
    gates_log()->error("[防错] 当前对话页非 {}({})，拒绝点求简历", name, data_id);
    return gates_refuse(GateRefusal::wrong_chat);
  }
  // The page itself shows an earlier request, so it is asked here and the log is merely brought in
  // line with it.
  if (agent.detect_steps_done().request_resume) {
    gates_log()->warn("[防重·BOSS] {}({}) 已有简历请求 → 跳过 + 同步 DB", name, data_id);
    if (!repo::has_action(data_id, "request_resume"))
      repo::log_action(data_id, "request_resume", true, "DETECTED_EXISTING");
    return gates_refuse(GateRefusal::step_on_page);
  }
  bool ok = agent.request_resume();
  // Logged with its real result, so a failed click is recorded as a failure and returned as
  // action_failed.
  repo::log_action(data_id, "request_resume", ok);
  gates_event(data_id, Json{{"action", "request_resume"}}, ok);
  return ok ? GateOutcome{true, GateRefusal::none} : gates_refuse(GateRefusal::action_failed);
}

GateOutcome safe_accept_encrypted_resume(browser::BrowserAgent& agent,
                                         const std::string& data_id, const std::string& name,
                                         const GateServices& services) {
  if (repo::dry_run()) {
    gates_log()->info("[DRY-RUN] 拟对 {}({}) 点「同意」接收加密简历", name, data_id);
    return gates_refuse(GateRefusal::dry_run);
  }
  if (!gates_align(agent, data_id, name, services)) {
    gates_log()->error("[防错] 当前对话页非 {}({})，拒绝点同意", name, data_id);
    return gates_refuse(GateRefusal::wrong_chat);
  }
  // Acceptance is checked against the action log alone; no page state is consulted for it here.
  if (repo::has_action(data_id, "accept_encrypted_resume")) {
    gates_log()->warn("[防重·DB] {}({}) 已同意过加密简历", name, data_id);
    return gates_refuse(GateRefusal::logged_before);
  }
  bool ok = agent.accept_encrypted_resume();
  repo::log_action(data_id, "accept_encrypted_resume", ok);
  gates_event(data_id, Json{{"action", "accept_encrypted_resume"}}, ok);
  if (!ok) return gates_refuse(GateRefusal::action_failed);
  // The acceptance has already happened and been logged, so download and storage trouble is caught
  // and the gate still reports success.
  try {
    auto download = agent.try_download_resume(data_id);
    if (download.success && download.path && !download.path->empty()) {
      std::optional<std::string> stored;
      if (services.push_resume_file) {
        try {
          stored = services.push_resume_file(data_id, *download.path);
        } catch (const std::exception& e) {
          gates_log()->warn("[{}] 简历上传服务端失败：{}", data_id, e.what());
        }
      }
      // Falls back to persisting the file from here when no uploader is set, the upload threw or
      // it returned no address. `stored` therefore holds a value before it is dereferenced below.
      if (!stored || stored->empty())
        stored = storage::object_storage::persist_resume_pdf(*download.path, data_id);
      repo::update_interaction(data_id, Json{{"resume_pdf_path", *stored}});
      gates_log()->info("[{}] 简历 PDF 已入库：{}", data_id, *stored);
    }
  } catch (const std::exception& e) {
    gates_log()->warn("[{}] 简历下载流程异常（非阻塞）：{}", data_id, e.what());
  }
  return GateOutcome{true, GateRefusal::none};
}

}  // namespace korvana::site_pipeline
