/*
 * Turns the newest line of a chat into stored rows and merges those rows back into one history. A
 * preview is trimmed, classed as a site notice, a receipt of the account's own message or the
 * candidate's words, and then fingerprinted, so that seeing the same line again does not store it
 * twice. Reading back takes the newest messages and events separately, then sorts them together
 * and cuts the result to the limit. Accepting a resume writes its event through the same insert
 * helper, but in a transaction of its own.
 */
#include "src/domains/hr/services/session_timeline.hpp"

#include <algorithm>
#include <array>
#include <chrono>

#include "src/core/clock.hpp"
#include "src/core/digest.hpp"
#include "src/core/log.hpp"
#include "src/core/text.hpp"
#include "src/domains/hr/repository/repo_common.hpp"
#include "src/domains/hr/tables/core_tables.hpp"
#include "src/storage/db.hpp"
#include "src/storage/table.hpp"

namespace korvana::domains::hr::services {

const std::vector<std::string> SELF_SYS_PREFIX = {
    "[送达]", "[已读]", "[草稿]", "送达", "已读", "简历请求已发送", "[面试拒绝]", "[面试超时]",
    "[面试取消]"};

namespace {

auto timeline_log() { return core::logger("hr.session_timeline"); }

struct TimelineSignal {
  const char* event_type;
  std::vector<std::string_view> needles;
};

// Order matters: preview_signal returns the type of the first needle it finds, so a text that fits
// two entries gets the upper one. Built once, on first use.
const std::vector<TimelineSignal>& timeline_signals() {
  static const std::vector<TimelineSignal> s = {
      {"candidate_pushed_resume_card",
       {"对方想发送附件简历给您", "对方发送了附件简历", "想发送附件简历"}},
      {"candidate_invite_accepted", {"对方已接受面试邀请", "接受了您的面试邀请"}},
      {"candidate_invite_declined", {"对方已拒绝面试邀请", "拒绝了您的面试邀请"}},
      {"candidate_invite_reschedule", {"对方希望改期", "对方调整面试时间", "对方申请改期"}},
      {"candidate_interview_arrived", {"对方已到达面试", "候选人到面", "签到成功"}},
  };
  return s;
}

// Prefixes that turn a preview into a "bot" message and are cut from the stored text. The longer
// SELF_SYS_PREFIX list is not consulted here.
constexpr std::array<std::string_view, 3> kTimelineReceiptPrefixes = {"[送达]", "[已读]", "[草稿]"};

// Python json.dumps with its default separators and ASCII escapes.
std::string timeline_ascii_json(const Json& obj) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : obj.items()) {
    if (!first) out += ", ";
    first = false;
    // The third argument of dump escapes non-ASCII characters. The separators with spaces are
    // added by hand at the top level only, as in {"a": 1, "b": null}; a nested object would come
    // out in dump's compact form.
    out += Json(k).dump(-1, ' ', true) + ": " + v.dump(-1, ' ', true);
  }
  return out + "}";
}

// Runs on the caller's connection, so the event commits or rolls back with whatever else that
// transaction does. The payload must already be JSON text.
void timeline_insert_event(storage::Connection& c, const std::string& tenant,
                           std::string_view data_id, const std::string& type,
                           const std::string& payload) {
  storage::insert(c, events_table(),
                  {{"tenant_id", tenant},
                   {"data_id", std::string(data_id)},
                   {"event_type", type},
                   {"payload", payload},
                   {"success", true}});
}

}  // namespace

std::optional<std::string> preview_signal(std::string_view text) {
  for (const auto& s : timeline_signals())
    for (auto n : s.needles)
      if (text.find(n) != std::string_view::npos) return std::string(s.event_type);
  return std::nullopt;
}

std::string timeline_fingerprint(std::string_view role, std::string_view text) {
  std::string material(role);
  // The NUL marks where the role ends. Without it role "bot" with text "x" and role "bo" with text
  // "tx" would give the same material and the same hash.
  material.push_back('\0');
  material.append(text);
  return core::sha1_hex(material).substr(0, 16);
}

PreviewEmission emit_preview_to_timeline(storage::Connection& c, const PreviewInput& in) {
  const std::string text(core::trim(in.preview));
  if (text.empty()) return {};
  const auto signal = preview_signal(text);
  std::string role = "candidate";
  std::string stored = text;
  // A notice wins over a receipt prefix: a text holding a signal needle is stored whole as
  // "system", even if it starts with "[送达]". Otherwise "[送达] hello" becomes role "bot" with text
  // "hello".
  if (signal) {
    role = "system";
  } else {
    for (auto prefix : kTimelineReceiptPrefixes) {
      if (text.rfind(prefix, 0) == 0) {
        role = "bot";
        stored = std::string(core::trim(std::string_view(text).substr(prefix.size())));
        break;
      }
    }
  }
  // A receipt prefix with nothing after it leaves no message to store.
  if (stored.empty()) return {};

  const std::string tenant = repo::tid(in.tenant_id);
  const std::string hash = timeline_fingerprint(role, stored);
  // MAX gives the newest copy, and one row with NULL when there is none, so the test below is for
  // a string and not just for a value.
  auto created = c.query_value(
      "SELECT MAX(created_at) FROM candidate_messages WHERE tenant_id = ? AND data_id = ? AND "
      "msg_hash = ?",
      {tenant, in.data_id, hash});
  const bool known = created && created->is_string();
  if (known) {
    const std::string cutoff = repo::stored(core::now_utc() - std::chrono::hours(24 * 30));
    // Both sides are timestamps in the stored text form, so comparing the strings compares the
    // times. A copy from 10 days ago ends the call here; one from 40 days ago goes on to the
    // signal step with `known` set.
    if (created->get<std::string>() >= cutoff) return {false, std::nullopt, true};
  }

  PreviewEmission out;
  if (!known) {
    storage::insert(c, candidate_messages_table(),
                    {{"tenant_id", tenant},
                     {"data_id", in.data_id},
                     {"role", role},
                     {"text", stored},
                     {"msg_hash", hash},
                     {"boss_ts", in.boss_ts ? Json(*in.boss_ts) : Json(nullptr)}});
    out.message_inserted = true;
  }
  if (signal) {
    // The payload keeps the full trimmed text, while the log line below is cut to 80.
    timeline_insert_event(c, tenant, in.data_id, *signal,
                          timeline_ascii_json({{"text", text}, {"source", "preview_perception"}}));
    timeline_log()->info("[session_timeline.emit] data_id={} tenant={} event_type={} text={}",
                         in.data_id, tenant, *signal, dump_python(core::utf8_prefix(text, 80)));
    out.event_type = signal;
  }
  return out;
}

std::vector<Json> build_timeline_for_data_id(std::string_view data_id, std::string_view tenant_id,
                                             int limit) {
  return storage::db().read([&](storage::Connection& c) {
    return build_timeline_for_data_id(c, data_id, tenant_id, limit);
  });
}

std::vector<Json> build_timeline_for_data_id(storage::Connection& c, std::string_view data_id,
                                             std::string_view tenant_id, int limit) {
  const std::string tenant = repo::tid(tenant_id);
  const std::string id(data_id);
  std::vector<Json> entries;
  // Descending order with LIMIT picks the newest rows; the reverse afterwards puts them oldest
  // first. Ascending order with LIMIT would return the start of the conversation instead. The id
  // breaks ties between equal times.
  auto messages = c.query(
      "SELECT role, text, created_at FROM candidate_messages WHERE tenant_id = ? AND data_id = ? "
      "ORDER BY created_at DESC, id DESC LIMIT ?",
      {tenant, id, limit});
  std::reverse(messages.begin(), messages.end());
  for (const auto& m : messages) {
    entries.push_back(Json{{"ts", repo::iso_or_null(m["created_at"])},
                           {"kind", "message"},
                           {"role", m["role"]},
                           {"text", core::utf8_prefix(repo::as_text(m["text"]), 600)},
                           {"event_type", nullptr},
                           {"success", true}});
  }
  auto events = c.query(
      "SELECT event_type, payload, success, created_at FROM events WHERE tenant_id = ? AND "
      "data_id = ? ORDER BY created_at DESC, id DESC LIMIT ?",
      {tenant, id, limit});
  std::reverse(events.begin(), events.end());
  for (const auto& e : events) {
    const std::string type = repo::as_text(e["event_type"]);
    // Dropped after the LIMIT was applied, so these events use up places: 80 rows read with 30 of
    // them skipped leave 50.
    if (type == "ai_decision_made" || type == "rpa_action_executed") continue;
    entries.push_back(Json{{"ts", repo::iso_or_null(e["created_at"])},
                           {"kind", "event"},
                           {"role", nullptr},
                           {"text", core::utf8_prefix(repo::as_text(e["payload"]), 600)},
                           {"event_type", type},
                           {"success", repo::as_int(e["success"]).value_or(0) != 0}});
  }
  // The sort is stable, so at equal times messages stay ahead of events and each group keeps its
  // id order. An entry without a time compares as an empty string and goes to the front, where the
  // cut below takes it first.
  std::stable_sort(entries.begin(), entries.end(), [](const Json& a, const Json& b) {
    const std::string ta = a["ts"].is_string() ? a["ts"].get<std::string>() : "";
    const std::string tb = b["ts"].is_string() ? b["ts"].get<std::string>() : "";
    return ta < tb;
  });
  // Each query may return up to `limit` rows, so the merge can hold twice as many. With limit 80,
  // 80 messages and 50 events make 130 entries, and the oldest 50 are erased.
  if (limit >= 0 && entries.size() > static_cast<size_t>(limit))
    entries.erase(entries.begin(), entries.end() - limit);
  return entries;
}

void emit_event_accept_success(std::string_view data_id, std::string_view tenant_id,
                               std::optional<std::string> agent_run_id) {
  // Finding the tenant is inside the try block too, so its errors are logged like those of the
  // insert and the caller's work goes on. A missing run id is stored as null but logged as "None".
  try {
    const std::string tenant = repo::tid(tenant_id);
    storage::db().transaction([&](storage::Connection& c) {
      timeline_insert_event(
          c, tenant, data_id, "accept_encrypted_resume_success",
          timeline_ascii_json({{"source", "boss_tools.accept"},
                               {"agent_run_id", agent_run_id ? Json(*agent_run_id) : Json(nullptr)}}));
    });
    timeline_log()->info("[session_timeline.emit_accept] data_id={} agent_run_id={}", data_id,
                         agent_run_id.value_or("None"));
  } catch (const std::exception& e) {
    timeline_log()->warn("[session_timeline.emit_accept] 写 Event 失败 data_id={} err={}", data_id,
                         e.what());
  }
}

}  // namespace korvana::domains::hr::services
