// The resume library's mail side: conversation, replies, drafts, intended
// position and interview invitations by mail.
#include <map>

#include "src/ai/llm_client.hpp"
#include "src/auth/web_guard.hpp"
#include "src/context/tenant.hpp"
#include "src/core/cancel.hpp"
#include "src/core/clock.hpp"
#include "src/core/log.hpp"
#include "src/core/text.hpp"
#include "src/documents/resume_text.hpp"
#include "src/domains/hr/invite/slots.hpp"
#include "src/domains/hr/mail/mailer.hpp"
#include "src/domains/hr/repository/repo.hpp"
#include "src/domains/hr/services/intended_position.hpp"
#include "src/domains/hr/services/resume_library.hpp"
#include "src/domains/hr/access/visibility.hpp"
#include "src/http/http.hpp"
#include "src/http/validate.hpp"
#include "webapp/routers/resume_library_internal.hpp"

namespace korvana::webapp::rlib {
namespace {

namespace hr = domains::hr;
namespace repo = domains::hr::repo;
namespace mail = domains::hr::mail;
namespace svc = domains::hr::services;

// rlib_reply_draft only trims the model's answer before handing it on, so this prompt alone keeps
// signatures and explanations out of the draft and holds it to 150 characters.
constexpr const char* kRlibMailDraftSystem =
    "你是招聘 HR。请根据以下邮件往来，给候选人起草一条专业、友好、简洁的回复（不超过150字），"
    "不要署名，不要解释，只输出回复正文。若候选人已确认面试时间，表示欢迎并提醒准时到达、携带简历；"
    "若候选人希望改时间，礼貌协商；若候选人提出问题，如实回答或说明 HR 会跟进。";

std::shared_ptr<spdlog::logger> rlib_mail_log() {
  return core::logger("webapp.resume_library_mail");
}

// A missing key, a null, a number or a value that is no object all read as "", so callers have a
// single empty case to test.
std::string rlib_mail_text(const Json& obj, const char* key) {
  if (!obj.is_object() || !obj.contains(key) || !obj[key].is_string()) return "";
  return obj[key].get<std::string>();
}
std::string rlib_mail_trim(std::string_view s) { return std::string(core::trim(s)); }

// The contact block of an invitation. wechat_name is also the signature of the invitation text and
// the last argument of send_email and send_bulk; contact_name and phone are defaults that a
// request may replace.
struct RlibContact {
  std::string wechat_name, wechat_id, contact_name, phone;
  Json to_json() const {
    return {{"wechat_name", wechat_name},
            {"wechat_id", wechat_id},
            {"contact_name", contact_name},
            {"phone", phone}};
  }
};
RlibContact rlib_contact() {
  const svc::InviteContact c = svc::invite_contact();
  return {c.wechat_name, c.wechat_id, c.contact_name, c.phone};
}

// False for an empty text and for the three placeholder words that can stand where a position
// belongs. The match is on the whole trimmed text: " 相关 " is unknown, while "相关岗位" counts as a
// position. The invitation's subject and body use it to choose the wording that names no position.
bool rlib_known_position(const std::string& p) {
  std::string t = rlib_mail_trim(p);
  return !t.empty() && t != "相关" && t != "未明确" && t != "—";
}

// The interaction and candidate of the tenant, checked by the row rules.
struct RlibRow {
  // Present in each row that rlib_row returns, since a missing interaction ends in 404 there.
  Json inter;
  // Empty when the interaction has no candidate row; readers test it before taking the email or
  // job from it.
  std::optional<Json> cand;
};
// Gives the 404 and 403 answers of the routes for one candidate. `forbidden` is the 403 text, so
// that reading and replying can word the refusal differently.
RlibRow rlib_row(const Json& viewer, const std::string& data_id, const char* forbidden) {
  const std::string tenant = context::current_tenant();
  auto inter = repo::get_interaction(data_id, tenant);
  if (!inter) throw http::HttpException(404, "候选人不存在");
  auto cand = repo::get_candidate(data_id, tenant);
  if (cand && !svc::can_view_resume_candidate(viewer, *cand))
    throw http::HttpException(403, forbidden);
  return {*inter, cand};
}

// Uses the injected chat function when there is one, else ai::chat with the same temperature and
// token limit. Exceptions pass through to the caller.
std::string rlib_chat(const ResumeLibraryDeps& deps, const Json& messages, double temperature,
                      int max_tokens) {
  if (deps.chat) return deps.chat(messages, temperature, max_tokens);
  ai::ChatOptions o;
  o.temperature = temperature;
  o.max_tokens = max_tokens;
  return ai::chat(messages, o);
}

// Takes the first non-empty of the linked job's title, the interaction's boss_job_title and the
// candidate's own job. A job_id whose job is not found or has no title falls through to the next
// source. "" means no match, which lets rlib_position go on to the stored or inferred position.
std::string rlib_matched_position(const RlibRow& row, const std::string& tenant) {
  if (row.inter.contains("job_id") && row.inter["job_id"].is_number_integer())
    if (auto job = repo::get_job(row.inter["job_id"].get<int64_t>(), tenant))
      if (auto t = rlib_mail_text(*job, "title"); !t.empty()) return t;
  if (auto t = rlib_mail_trim(rlib_mail_text(row.inter, "boss_job_title")); !t.empty()) return t;
  if (row.cand) return rlib_mail_trim(rlib_mail_text(*row.cand, "job"));
  return "";
}

// Builds one text from the mails and the candidate's job, falls back to the resume when that text
// is too short, and lets the model name a position. nullopt means there was too little to ask
// about, or that the inference gave nothing.
std::optional<std::string> rlib_infer(const RlibRow& row, const ResumeLibraryDeps& deps) {
  std::vector<std::string> parts;
  // Keeps the order of arrival and drops blanks and exact repeats, so three mails with the same
  // subject add that subject once and do not use up the 3000 limit below.
  auto add = [&](const std::string& s) {
    std::string t = rlib_mail_trim(s);
    if (!t.empty() && std::find(parts.begin(), parts.end(), t) == parts.end()) parts.push_back(t);
  };
  Json subs = row.inter.contains("mail_submissions") && row.inter["mail_submissions"].is_array()
                  ? row.inter["mail_submissions"]
                  : Json::array();
  for (const auto& sub : subs) {
    add(rlib_mail_text(sub, "subject"));
    add(rlib_mail_text(sub, "body_text"));
  }
  if (row.cand) add(rlib_mail_text(*row.cand, "job"));
  std::string text = core::utf8_prefix(core::join(parts, "\n"), 3000);
  std::string uri = rlib_mail_text(row.inter, "resume_pdf_path");
  // Below 30 the mails say too little, so the resume text is tried. It replaces the collected text
  // instead of being added to it, and a blank result leaves the collected text as it was.
  if (core::utf8_length(text) < 30 && !uri.empty()) {
    // The Overloaded handler has to stand before the general one, which would otherwise log it and
    // go on with the short text.
    try {
      // An unreadable resume keeps the collected text.
      if (std::string resume = documents::parse_stored_resume(uri, context::current_tenant());
          !core::trim(resume).empty())
        text = core::utf8_prefix(resume, 3000);
    } catch (const core::Overloaded&) {
      throw;  // no reader free: 503, asked again later, never "no position"
    } catch (const std::exception& e) {
      rlib_mail_log()->warn("[resume_library] resume text of {} not read: {}", uri.substr(0, 80),
                            e.what());
    }
  }
  // Spares a model call on next to nothing: a lone subject "应聘" without a stored resume has length
  // 2 and ends here with nullopt.
  if (core::utf8_length(rlib_mail_trim(text)) < 10) return std::nullopt;
  // An injected chat function is used for the inference as well, so replacing it covers each model
  // call of these routes.
  if (deps.chat)
    return svc::infer_position_from_text(
        text, [&](const Json& m, double t, int n) { return deps.chat(m, t, n); });
  return svc::infer_position_from_text(text);
}

// Returns the messages with their times and the candidate's address, and as a side effect marks
// the reply as read.
Json rlib_conversation(const Json& viewer, const std::string& data_id) {
  RlibRow row = rlib_row(viewer, data_id, "无权查看");
  const std::string tenant = context::current_tenant();
  Json items = Json::array();
  for (const auto& m : repo::list_candidate_messages(data_id, 100000, false, tenant)) {
    // The message's own boss_ts wins; created_at stands in when it is null or empty.
    Json at = m["boss_ts"].is_string() && !m["boss_ts"].get<std::string>().empty()
                  ? m["boss_ts"]
                  : m["created_at"];
    // A time that cannot be parsed is returned as it was stored, so one odd value does not fail
    // the whole conversation.
    if (at.is_string())
      if (auto ts = core::parse_timestamp(at.get<std::string>())) at = core::to_iso(*ts);
    items.push_back({{"role", m["role"]}, {"text", m["text"]}, {"at", at}});
  }
  // Comes after the messages are read and converted, so a failure up to here leaves the reply
  // unread.
  repo::mark_reply_read(data_id, tenant);
  std::string email = row.cand ? rlib_mail_trim(rlib_mail_text(*row.cand, "email")) : "";
  // The email is null, not "", when there is no candidate row or no address.
  return {{"items", items}, {"email", email.empty() ? Json() : Json(email)}};
}

// Checks the text, then the right to the candidate, then the address, then the mail setup, and
// sends last. A failed send is an ordinary answer with ok false and a reason, not an HTTP error.
Json rlib_reply(const Json& viewer, const std::string& data_id, const http::Request& req) {
  Json body = http::validated_body(req, {http::Field::text("text").optional("").max_len(20000)});
  std::string text = body["text"].get<std::string>();
  // Trimming is for this test only; the text is sent and stored just as it was typed.
  if (rlib_mail_trim(text).empty()) throw http::HttpException(400, "回复内容不能为空");
  RlibRow row = rlib_row(viewer, data_id, "无权操作");
  std::string to = row.cand ? rlib_mail_trim(rlib_mail_text(*row.cand, "email")) : "";
  // Stands before the SMTP test, so a candidate without an address gets this answer even when no
  // sender is set up.
  if (to.find('@') == std::string::npos)
    return {{"ok", false}, {"status", "degraded"}, {"degrade_reason", "该候选人无可用邮箱"}};
  if (!mail::smtp_configured()) throw http::HttpException(503, "未配置发件邮箱");
  auto result = mail::send_email(to, "回复：您的面试事宜", text, rlib_contact().wechat_name);
  if (!result.ok)
    return {
        {"ok", false}, {"status", "degraded"}, {"degrade_reason", "发送失败：" + result.reason}};
  // Stored after a successful send only, so a failed reply does not show up in the conversation as
  // if it had gone out.
  repo::append_candidate_message({.data_id = data_id, .role = "bot", .text = text},
                                 context::current_tenant());
  return {{"ok", true}, {"status", "complete"}};
}

Json rlib_reply_draft(const Json& viewer, const std::string& data_id,
                      const ResumeLibraryDeps& deps) {
  // Called for its 404 and 403 checks; the row itself is not needed.
  rlib_row(viewer, data_id, "无权查看");
  auto msgs = repo::list_candidate_messages(data_id, 8, true, context::current_tenant());
  // With no messages there is nothing to answer, and the model is not asked.
  if (msgs.empty()) return {{"draft", ""}};
  std::vector<std::string> lines;
  // Each message becomes one speaker-marked line for the model. Any role other than "candidate"
  // counts as HR, which includes the "bot" role under which replies and invitations are stored.
  for (const auto& m : msgs)
    lines.push_back((rlib_mail_text(m, "role") == "candidate" ? "候选人：" : "HR：") +
                    rlib_mail_text(m, "text"));
  // A model failure yields an empty draft with the error text beside it, so the caller still gets
  // a normal JSON answer.
  try {
    Json messages = Json::array({Json{{"role", "system"}, {"content", kRlibMailDraftSystem}},
                                 Json{{"role", "user"}, {"content", core::join(lines, "\n")}}});
    return {{"draft", rlib_mail_trim(rlib_chat(deps, messages, 0.5, 300))}};
  } catch (const std::exception& e) {
    return {{"draft", ""}, {"error", e.what()}};
  }
}

// Matched, stored or inferred position (stored when inferred).
std::pair<std::string, std::string> rlib_position(const RlibRow& row, const std::string& data_id,
                                                  const ResumeLibraryDeps& deps) {
  const std::string tenant = context::current_tenant();
  // The sources run from cheap to costly: the model is reached only when there is neither a
  // matched nor a stored position.
  if (auto m = rlib_matched_position(row, tenant); !m.empty()) return {m, "matched"};
  // A stored position is reported as "inferred", the same source a fresh inference gets.
  if (auto s = rlib_mail_trim(rlib_mail_text(row.inter, "intended_position")); !s.empty())
    return {s, "inferred"};
  if (auto inferred = rlib_infer(row, deps)) {
    // Storing spares the model on the next call, which then finds the value above. A failed write
    // is only logged, because the position itself is still good to return.
    try {
      repo::update_interaction(data_id, {{"intended_position", *inferred}}, tenant);
    } catch (const std::exception& e) {
      rlib_mail_log()->warn("[resume_library] intended position of {} not stored: {}", data_id,
                            e.what());
    }
    return {*inferred, "inferred"};
  }
  return {"", "none"};
}

Json rlib_intended_position(const Json& viewer, const std::string& data_id,
                            const ResumeLibraryDeps& deps) {
  RlibRow row = rlib_row(viewer, data_id, "无权查看");
  auto [position, source] = rlib_position(row, data_id, deps);
  return {{"position", position}, {"source", source}};
}

// Formats a time for the dialog: month 5, day 6, weekday 1, 9:05 gives "5月6日(周二) 09:05". The table
// starts with 周一 at index 0, and % 7 maps a weekday of 7 to that first name.
std::string rlib_label(core::Timestamp t) {
  static const char* days[] = {"周一", "周二", "周三", "周四", "周五", "周六", "周日"};
  auto c = core::civil(t);
  char hm[8];
  std::snprintf(hm, sizeof hm, "%02d:%02d", c.hour, c.minute);
  return std::to_string(c.month) + "月" + std::to_string(c.day) + "日(" + days[c.weekday % 7] +
         ") " + hm;
}

// Gathers offered times, a default address and the contact block for the dialog. Each part may be
// empty without failing the others' answer.
Json rlib_invite_config() {
  const std::string tenant = context::current_tenant();
  std::vector<hr::invite::Anchor> anchors;
  // If the slots cannot be read, anchors stay empty and the dialog still gets its address and
  // contact, with has_slots false.
  try {
    auto slots = hr::invite::slots_from_records(repo::list_available_time_slots(true, tenant));
    anchors = hr::invite::generate_anchors(slots, {.days_ahead = 7, .anchor_step_minutes = 60});
  } catch (const std::exception& e) {
    rlib_mail_log()->warn("[resume_library] invitation times not read: {}", e.what());
  }
  Json times = Json::array();
  // At most 40 times are offered; iso is for the program, label for the reader.
  for (size_t i = 0; i < anchors.size() && i < 40; ++i)
    times.push_back({{"iso", core::to_iso(anchors[i])}, {"label", rlib_label(anchors[i])}});
  // Finds the work address that the most jobs share, or "" when no job has one.
  auto address_of = [&](bool active_only) {
    std::vector<std::string> order;
    std::map<std::string, int> counts;
    for (const auto& job : repo::list_job_rows(tenant)) {
      if (active_only && !json_bool(job, "is_active", false)) continue;
      std::string a = rlib_mail_trim(rlib_mail_text(job, "work_address"));
      if (a.empty()) continue;
      // The map sorts by address, so `order` keeps the sequence of first appearance for breaking
      // ties.
      if (!counts.count(a)) order.push_back(a);
      ++counts[a];
    }
    std::string best;
    // The strict > lets the earlier address win a tie: for A, B, B, A both count 2 and A stays.
    for (const auto& a : order)
      if (best.empty() || counts[a] > counts[best]) best = a;
    return best;
  };
  // Active jobs decide first; closed ones count only when no active job carries an address.
  std::string address = address_of(true);
  if (address.empty()) address = address_of(false);
  return {{"times", times},
          {"has_slots", !times.empty()},
          {"default_time", times.empty() ? "" : times[0]["label"].get<std::string>()},
          {"default_address", address},
          {"contact", rlib_contact().to_json()}};
}

// Builds the plain text of an invitation line by line; empty entries become blank lines when
// joined with "\n". Missing details get a visible filler such as 【待商定】 instead of an empty field.
std::string rlib_invite_body(const std::string& name, const std::string& position,
                             const std::string& time_text, const std::string& mode,
                             const std::string& location, const RlibContact& contact,
                             const std::string& person, const std::string& phone,
                             const std::string& note) {
  // Anything other than exactly "online" is an on-site interview. The mode also decides whether
  // `location` is printed as a meeting link or as an address.
  bool online = mode == "online";
  std::vector<std::string> l;
  l.push_back((name.empty() ? "您" : name) + "您好：");
  l.push_back("");
  l.push_back(rlib_known_position(position)
                  ? "感谢您投递我们的“" + position +
                        "”岗位，我们对您的经历很感兴趣，诚邀您参加面试。"
                  : "感谢您的投递，我们对您的经历很感兴趣，诚邀您参加面试。");
  l.push_back("");
  l.push_back("面试时间：" + (time_text.empty() ? std::string("【待商定】") : time_text));
  l.push_back(std::string("面试方式：") + (online ? "线上面试" : "现场面试"));
  if (online)
    l.push_back("会议链接：" + (location.empty() ? std::string("稍后发送") : location));
  else
    l.push_back("地址：" + (location.empty() ? std::string("稍后告知") : location));
  l.push_back("");
  l.push_back("微信名：" + contact.wechat_name);
  l.push_back("微信号：" + contact.wechat_id);
  l.push_back("联系人：" + person);
  l.push_back("手机：" + phone);
  // The separating blank line is added together with the note, so a blank note leaves no double
  // gap.
  if (!rlib_mail_trim(note).empty()) {
    l.push_back("");
    l.push_back(rlib_mail_trim(note));
  }
  l.push_back("");
  l.push_back("烦请确认是否方便参加，期待您的回复，谢谢！");
  l.push_back("");
  l.push_back("——" + contact.wechat_name);
  return core::join(l, "\n");
}

// Works in three passes: prepare a mail for each candidate, send them together, then record each
// success. A candidate who cannot be invited goes into `skipped` with a reason and does not stop
// the rest.
Json rlib_invite_email(const Json& viewer, const http::Request& req,
                       const ResumeLibraryDeps& deps) {
  Json body = http::validated_body(
      req, {http::Field::list("data_ids").optional(Json::array()).max_len(10000),
            http::Field::text("time_text").optional().allow_null().max_len(200),
            http::Field::text("mode").optional("offline").max_len(20),
            http::Field::text("location").optional().allow_null().max_len(500),
            http::Field::text("contact_name").optional().allow_null().max_len(100),
            http::Field::text("phone").optional().allow_null().max_len(50),
            http::Field::text("note").optional().allow_null().max_len(2000)});
  std::vector<std::string> ids;
  // Keeps the first 200 distinct, non-empty strings in the order given. ["a", "a", ""] leaves one
  // id, and `total` in the answer is then 1, since it counts the ids kept here.
  for (const auto& v : body["data_ids"])
    if (v.is_string() && !v.get<std::string>().empty() &&
        std::find(ids.begin(), ids.end(), v.get<std::string>()) == ids.end() && ids.size() < 200)
      ids.push_back(v.get<std::string>());
  if (ids.empty()) throw http::HttpException(400, "未选择候选人");
  // Tested before the loop, so no model call is spent on mails that could not be sent.
  if (!mail::smtp_configured())
    throw http::HttpException(503,
                              "未配置发件邮箱（系统设置 → 邮箱 → 填 SMTP/授权码，可复用收件邮箱）");
  auto opt = [&](const char* k) {
    return body[k].is_string() ? body[k].get<std::string>() : std::string();
  };
  const RlibContact contact = rlib_contact();
  // A blank name or phone in the request falls back to the configured contact, each on its own.
  std::string person = rlib_mail_trim(opt("contact_name"));
  if (person.empty()) person = contact.contact_name;
  std::string phone = rlib_mail_trim(opt("phone"));
  if (phone.empty()) phone = contact.phone;
  const std::string time_text = opt("time_text"), mode = opt("mode"), location = opt("location"),
                    note = opt("note");
  const std::string tenant = context::current_tenant();

  // Holds what the recording pass needs after sending, so nothing has to be looked up or built
  // again.
  struct Prepared {
    std::string data_id, name, to, position, subject, body, message_id;
  };
  std::vector<Prepared> prepared;
  Json skipped = Json::array();
  for (const auto& id : ids) {
    auto inter = repo::get_interaction(id, tenant);
    if (!inter) {
      skipped.push_back({{"data_id", id}, {"reason", "不存在"}});
      continue;
    }
    auto cand = repo::get_candidate(id, tenant);
    if (cand && !svc::can_view_resume_candidate(viewer, *cand)) {
      skipped.push_back({{"data_id", id}, {"reason", "无权"}});
      continue;
    }
    // Falls back from real_name to name to the id, so the greeting and the records have something
    // to show.
    std::string name = cand ? rlib_mail_text(*cand, "real_name") : "";
    if (name.empty() && cand) name = rlib_mail_text(*cand, "name");
    if (name.empty()) name = id;
    std::string to = cand ? rlib_mail_trim(rlib_mail_text(*cand, "email")) : "";
    if (to.find('@') == std::string::npos) {
      skipped.push_back({{"data_id", id}, {"name", name}, {"reason", "无邮箱（可微信手动邀约）"}});
      continue;
    }
    // May call the model and store what it infers. Whatever is thrown here ends the request before
    // any mail has left, because sending starts after this loop.
    auto [position, source] = rlib_position({*inter, cand}, id, deps);
    std::string subject = rlib_known_position(position) ? "【面试邀请】关于“" + position + "”岗位"
                                                        : "【面试邀请】诚邀您参加面试";
    // The message id is made now so that the mail and its event record carry the same one.
    prepared.push_back(
        {id, name, to, position, subject,
         rlib_invite_body(name, position, time_text, mode, location, contact, person, phone, note),
         mail::new_message_id()});
  }
  // Filled in the order of `prepared`; the results are matched back by index, so neither list may
  // be reordered or filtered on its own.
  std::vector<mail::OutgoingMail> outgoing;
  for (const auto& p : prepared) outgoing.push_back({p.to, p.subject, p.body, p.message_id});
  auto results = outgoing.empty() ? std::vector<mail::SendResult>{}
                                  : mail::send_bulk(outgoing, contact.wechat_name);
  int sent = 0;
  for (size_t i = 0; i < prepared.size(); ++i) {
    const auto& p = prepared[i];
    // A missing result counts as a failure, with no reason text to add.
    if (i >= results.size() || !results[i].ok) {
      skipped.push_back(
          {{"data_id", p.data_id},
           {"name", p.name},
           {"reason", "发送失败：" + (i < results.size() ? results[i].reason : std::string())}});
      continue;
    }
    ++sent;
    repo::update_interaction(p.data_id, {{"invite_sent_at", core::to_stored_text(core::now_utc())}},
                             tenant);
    // The conversation entry and the event are each caught separately: if one fails, it is logged,
    // the other is still tried and the mail stays counted as sent.
    try {
      repo::append_candidate_message({.data_id = p.data_id, .role = "bot", .text = p.body}, tenant);
    } catch (const std::exception& e) {
      rlib_mail_log()->warn("[resume_library] invitation text of {} not stored: {}", p.data_id,
                            e.what());
    }
    try {
      // rlib_invite_records reads this payload back by key, so a key renamed here has to be
      // renamed there too.
      repo::write_event({.event_type = "interview_invite_email",
                         .data_id = p.data_id,
                         .payload = {{"to", p.to},
                                     {"name", p.name},
                                     {"position", p.position},
                                     {"time_text", time_text},
                                     {"mode", mode},
                                     {"location", location},
                                     {"contact_name", person},
                                     {"phone", phone},
                                     {"subject", p.subject},
                                     {"message_id", p.message_id}},
                         .success = true},
                        tenant);
    } catch (const std::exception& e) {
      rlib_mail_log()->warn("[resume_library] invitation event of {} not written: {}", p.data_id,
                            e.what());
    }
  }
  // With three ids: 3 sent is "complete", 2 sent and 1 skipped "partial", 0 sent "degraded".
  std::string status = sent > 0 && skipped.empty() ? "complete" : sent > 0 ? "partial" : "degraded";
  // Each kept id ends up either sent or skipped, so sent plus the length of skipped equals total.
  return {{"ok", sent > 0},
          {"status", status},
          {"sent", sent},
          {"skipped", skipped},
          {"total", ids.size()}};
}

Json rlib_invite_records(const Json& viewer, const http::Request& req) {
  // limit=0 becomes 1 and limit=9999 becomes 500; a text that is no integer gives 422.
  int64_t limit = std::clamp<int64_t>(query_int(req, "limit", 100), 1, 500);
  const std::string tenant = context::current_tenant();
  // No row is tested for sight below; that rests on this filter being handed to the query.
  auto vis = hr::access::candidate_visibility_filter(viewer);
  auto rows = repo::list_invite_email_events(vis, limit, tenant);
  Json items = Json::array();
  for (const auto& r : rows) {
    // Parsing with exceptions off turns broken JSON into a value that is no object, which becomes
    // {} below. Such a row is still listed, with null fields.
    Json payload = r["payload"].is_string()
                       ? Json::parse(r["payload"].get<std::string>(), nullptr, false)
                       : Json();
    if (!payload.is_object()) payload = Json::object();
    // The name written at sending time comes first; the row's own name columns fill in when the
    // payload has none.
    std::string name = rlib_mail_text(payload, "name");
    if (name.empty()) name = rlib_mail_text(r, "real_name");
    if (name.empty()) name = rlib_mail_text(r, "cand_name");
    auto ts = r["created_at"].is_string()
                  ? core::parse_timestamp(r["created_at"].get<std::string>())
                  : std::nullopt;
    // A numeric success becomes a boolean (1 is true, 0 false), and a creation time that cannot be
    // parsed becomes a null sent_at.
    items.push_back({{"data_id", r["data_id"]},
                     {"name", name},
                     {"to", payload.value("to", Json())},
                     {"position", payload.value("position", Json())},
                     {"time_text", payload.value("time_text", Json())},
                     {"mode", payload.value("mode", Json())},
                     {"location", payload.value("location", Json())},
                     {"sent_at", ts ? Json(core::to_iso(*ts)) : Json()},
                     {"success", r["success"].is_number() ? Json(r["success"].get<int64_t>() != 0)
                                                          : r["success"]}});
  }
  return {{"items", items}};
}

}  // namespace

// Each handler that needs `deps` copies the shared pointer, so the dependencies live as long as
// the routes do.
void register_mail_routes(http::Router& router, std::shared_ptr<ResumeLibraryDeps> deps) {
  const auto read = auth::require_feature("hr", "candidate", "read");
  const auto update = auth::require_feature("hr", "candidate", "update");
  // The return type is spelled out to hand back a reference; a plain lambda would copy the user's
  // JSON. The reference lasts as long as the request.
  auto viewer = [](http::Request& req) -> const Json& { return req.context().current_user; };
  auto id = [](http::Request& req) { return req.path_param("data_id"); };
  // clang-format off
  router.get("/invite-config",  [=](http::Request&) { return http::Response::json(rlib_invite_config()); }).guard(read);
  // Routes that may wait for the mail server or the model are marked slow(), the intended-position
  // GET among them because it may have to infer.
  router.post("/invite-email",  [=](http::Request& r) { return http::Response::json(rlib_invite_email(viewer(r), r, *deps)); }).guard(update).slow();
  router.get("/invite-records", [=](http::Request& r) { return http::Response::json(rlib_invite_records(viewer(r), r)); }).guard(read);
  router.get("/{data_id}/conversation",       [=](http::Request& r) { return http::Response::json(rlib_conversation(viewer(r), id(r))); }).guard(read);
  router.post("/{data_id}/reply",             [=](http::Request& r) { return http::Response::json(rlib_reply(viewer(r), id(r), r)); }).guard(update).slow();
  router.post("/{data_id}/reply-draft",       [=](http::Request& r) { return http::Response::json(rlib_reply_draft(viewer(r), id(r), *deps)); }).guard(read).slow();
  router.get("/{data_id}/intended-position",  [=](http::Request& r) { return http::Response::json(rlib_intended_position(viewer(r), id(r), *deps)); }).guard(read).slow();
  // clang-format on
}

}  // namespace korvana::webapp::rlib
