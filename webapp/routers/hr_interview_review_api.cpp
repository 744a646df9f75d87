// The HR API's interview console and score review: the console record of
// one interview, the per-dimension score review, the raw score-event
// export, one event's traces, and HR's score correction (an "hr" score
// event that wins over the assistant's in the projection).
#include "src/auth/rbac.hpp"
#include "src/auth/web_guard.hpp"
#include "src/context/tenant.hpp"
#include "src/core/text.hpp"
#include "src/domains/exam/exam_links.hpp"
#include "src/domains/exam/exam_sessions.hpp"
#include "src/domains/hr/interview/dimension_scoring.hpp"
#include "src/domains/hr/interview/score_events.hpp"
#include "src/domains/hr/repository/candidates.hpp"
#include "src/domains/hr/repository/interactions.hpp"
#include "src/domains/hr/repository/interviews.hpp"
#include "src/domains/hr/repository/jobs.hpp"
#include "src/domains/hr/repository/repo_common.hpp"
#include "src/domains/hr/services/exam_interview_link.hpp"
#include "src/events/event_bus.hpp"
#include "src/http/http.hpp"
#include "webapp/hr_request_guards.hpp"
#include "webapp/request_guards.hpp"
#include "webapp/routers/hr_api.hpp"
#include "webapp/tunnel.hpp"

namespace korvana::webapp {

namespace {

using http::Field;
using http::Request;
using http::Response;
namespace hr = domains::hr;
namespace hiv = hr_interview;
namespace hri = domains::hr::interview;

// JSON text (or an already decoded value) decoded; `fallback` when it is
// empty or unreadable.
Json hr_review_decode(const Json& v, Json fallback) {
  // Accepts both forms a column can arrive in: containers that are already decoded pass through,
  // and text is parsed. Null, numbers and booleans give the fallback.
  if (v.is_object() || v.is_array()) return v;
  if (!v.is_string() || v.get<std::string>().empty()) return fallback;
  // Parsed text can hold any JSON type, for example "3" gives a number, so callers still have to
  // check the shape of the result before they use it as an object or array.
  return parse_json_or(v.get<std::string>(), fallback);
}

// Gathers what the interview console shows into one answer. The interview row leads to the
// candidate, whose interaction and profile rows supply the analysis, while the row itself points
// to the exam session. The live score is computed last, from the radar, the stored dimensions and
// the job's weights. Apart from the interview and the candidate, a part that is missing becomes
// null or empty and does not fail the request.
Response hr_console_route(Request& req,
                          const std::function<domains::exam::AddressSources()>& sources) {
  hiv::viewer_user_id(req);
  const int64_t iv = req.path_int("interview_id");
  const std::string tenant = context::current_tenant();
  // The row has to be read before access can be decided, because the candidate's id is in it.
  // Nothing from the row is returned until require_candidate below has passed.
  auto row = hr::repo::get_interview_row(iv, tenant);
  if (!row) throw http::HttpException(404, "面试记录不存在");
  const Json& r = *row;
  const std::string data_id = hr::repo::as_text(r["data_id"]);
  const Json cand = hiv::require_candidate(req, data_id, "你没有权限查看该候选人");
  // Either of these two may be absent, so every later use of them is guarded.
  auto inter = hr::repo::get_interaction(data_id, tenant);
  auto profile = hr::repo::get_profile_row(data_id, tenant);

  Json interview = Json::object();
  // Columns are copied by name, so a new column stays out of the answer until it is listed here.
  // The JSON columns for dimensions and cards are left out, as they are decoded further down and
  // returned under keys of their own.
  for (const char* k : {"id", "data_id", "round", "round_label", "scheduled_at", "started_at",
                        "ended_at", "duration_min", "location", "interviewer", "match_code",
                        "status", "pass_decision", "feedback_text", "feedback_score",
                        "feishu_minute_url", "transcript_text", "transcript_summary",
                        "transcript_pulled_at", "transcript_source", "asr_status", "notes"})
    interview[k] = r[k];
  // Overwrites the raw time values copied just above with ISO text, or null, so it has to run
  // after that loop.
  for (const char* k : {"scheduled_at", "started_at", "ended_at", "transcript_pulled_at"})
    interview[k] = hr::repo::iso_or_null(r[k]);

  // The real name is shown when there is one and the listed name otherwise. The listed name is
  // returned separately as well, so the client can show both.
  const std::string real_name = hr::repo::as_text(cand["real_name"]);
  const Json candidate = {{"data_id", data_id},
                          {"name", real_name.empty() ? cand["name"] : Json(real_name)},
                          {"boss_nickname", cand["name"]},
                          {"phone", hr::repo::as_text(cand["phone"])},
                          {"email", hr::repo::as_text(cand["email"])},
                          {"job", hr::repo::as_text(cand["job"])},
                          {"source", cand["source"]}};

  Json profile_out;
  // Kept outside the profile block because the live score needs it too. Without a profile it stays
  // an empty object.
  Json radar = Json::object();
  if (profile) {
    Json signals = (*profile)["signals_json"].is_object() ? (*profile)["signals_json"] : Json::object();
    Json tags = (*profile)["tags"].is_array() ? (*profile)["tags"] : Json::array();
    // Keeps the first eight tags in their stored order: of twelve tags, the last four are dropped.
    if (tags.size() > 8) tags = Json(std::vector<Json>(tags.begin(), tags.begin() + 8));
    radar = signals.value("radar_data", Json()).is_object() ? signals["radar_data"] : Json::object();
    std::string summary = hr::repo::as_text((*profile)["summary"]);
    // The profile's own summary comes first, and the interaction's ai_summary fills in when it is
    // empty. The score and recommendation below come from the interaction alone and are null
    // without one.
    if (summary.empty() && inter) summary = hr::repo::as_text((*inter)["ai_summary"]);
    profile_out = {{"summary", summary},
                   {"tags", tags},
                   {"ai_score", inter ? (*inter)["ai_score"] : Json()},
                   {"ai_recommendation", inter ? (*inter)["ai_recommendation"] : Json()},
                   {"radar_data", radar},
                   {"extracted_at", hr::repo::iso_or_null((*profile)["extracted_at"])}};
  }

  Json exam_session;
  if (auto sid = hr::repo::as_int(r["exam_session_id"])) {
    auto s = hr::repo::get_exam_session(*sid, tenant);
    // An interview can name a session that this lookup does not find. exam_session then stays null
    // and the console still loads.
    if (s) {
      const std::string token = hr::repo::as_text((*s)["token"]);
      // The base the session dialog gives too.
      const Json base = exam_link_base(
          req, sources ? sources() : domains::exam::default_address_sources([] {
            return tunnel::default_tunnel().get_status().url;
          }));
      exam_session = {{"id", (*s)["id"]},
                      {"token", token},
                      {"test_type", (*s)["test_type"]},
                      {"question_count", (*s)["question_count"]},
                      {"is_active", (*s)["is_active"].is_boolean() ? (*s)["is_active"].get<bool>() : false},
                      {"exam_url", json_str(base, "base_url") + "/exam/s/" + token},
                      {"qr_url", domains::exam::qr_url(token)},
                      {"leaderboard_url", "/exam/leaderboard/" + token}};
    }
  }

  // Stays null unless the column decodes to an object, so the client has two shapes to handle and
  // no more.
  Json stage3 = inter ? hr_review_decode((*inter)["stage3_analysis_json"], nullptr) : Json();
  if (!stage3.is_object()) stage3 = nullptr;
  Json questions = inter ? hr_review_decode((*inter)["pre_interview_questions_json"], nullptr) : Json();
  // Brings two stored shapes into one. A bare list such as ["a", "b"] becomes {"questions": ["a",
  // "b"]}, and an object that already has a questions array is kept. The next line turns whatever
  // is left, for example {"x": 1}, into null.
  if (questions.is_array()) questions = {{"questions", questions}};
  if (!questions.is_object() || !questions.value("questions", Json()).is_array()) questions = nullptr;

  Json dims = hr_review_decode(r["interview_dimensions_json"], Json::object());
  if (!dims.is_object()) dims = Json::object();
  // Two shapes are valid: a plain array of cards, or an object whose kind is "scores". Other
  // content is replaced by an empty array. build_score_review reads the same column, but only uses
  // an object with a "list" array.
  Json cards = hr_review_decode(r["assist_cards_json"], Json::array());
  if (!(cards.is_array() || (cards.is_object() && cards.value("kind", Json()) == "scores")))
    cards = Json::array();

  // Stays null when there is no interaction, no job or no weights on the job. An empty weights
  // object counts as none.
  Json weights;
  if (inter)
    if (auto job_id = hr::repo::as_int((*inter)["job_id"])) {
      auto job = hr::repo::get_job_row(*job_id, tenant);
      if (job && (*job)["dimension_weights"].is_object() && !(*job)["dimension_weights"].empty())
        weights = (*job)["dimension_weights"];
    }
  const auto live = hri::compute_live_score(radar, dims, weights);

  return Response::json({{"interview", interview},
                         {"candidate", candidate},
                         {"profile", profile_out},
                         {"exam_session", exam_session},
                         {"exam_attempt", hr::services::get_attempt_for_interview(iv, tenant)},
                         {"stage3", stage3},
                         {"pre_interview_questions", questions},
                         {"interaction_status", inter ? (*inter)["status"] : Json()},
                         {"hr_final_decision", inter ? (*inter)["hr_final_decision"] : Json()},
                         {"interview_dimensions", dims},
                         {"interview_live_score", live ? Json(*live) : Json()},
                         {"assist_cards", cards}});
}

// Gives the default for a missing key, for null and for empty text alike, so the reader of a
// timeline entry finds a value in that field.
Json hr_review_or(const Json& e, const char* key, const char* def) {
  const std::string v = hr::repo::as_text(e.value(key, Json()));
  return v.empty() ? Json(def) : Json(v);
}

}  // namespace

// Builds the score review in three passes: it groups the events by slot into timelines, joins each
// slot with its label, resume score and projected score, and then computes the live score from
// those projected scores. It does not check access itself, so a caller must first establish that
// the viewer may see the interview, as the score-review route does with require_interview.
Json build_score_review(int64_t interview_id, const std::string& tenant) {
  Json events, radar, weights;
  try {
    events = hri::list_events(interview_id, tenant);
    std::tie(radar, weights) = hri::load_radar_and_weights(interview_id, tenant);
  } catch (const std::exception& e) {
    // Failing to load the events or the radar gives a normal answer marked "degraded" with no
    // dimensions. It lacks trace_summary, so clients should look at status before reading that
    // key. Errors from the steps after this point are passed on to the caller.
    return {{"ok", true}, {"status", "degraded"}, {"degrade_reason", core::utf8_prefix(e.what(), 120)},
            {"dimensions", Json::object()}, {"live_score", nullptr}};
  }
  // Works on the complete event list, including the baseline events that the timelines skip below.
  const Json projected = hri::project_dimensions(events);
  std::map<int64_t, std::string> round_questions;
  auto row = hr::repo::get_interview_row(interview_id, tenant);
  if (row) {
    // Maps round numbers to the questions asked, to fill in events that lack their own. If two
    // cards carry the same round number, the later one wins.
    const Json cards = hr_review_decode((*row)["assist_cards_json"], Json::object());
    if (cards.is_object() && cards.value("list", Json()).is_array())
      for (const Json& l : cards["list"])
        if (l.is_object())
          if (auto n = hr::repo::as_int(l.value("round", Json())))
            round_questions[*n] = hr::repo::as_text(l.value("question", Json()));
  }
  // Keeps the slots in the order of their first event, which the sorted map of timelines would
  // lose.
  std::vector<std::string> order;
  std::map<std::string, Json> timelines;
  for (const Json& e : events) {
    // Baseline events are recognised by this exact evidence text, so the code that writes them
    // must use the same wording. They are left out of the timeline only and have already counted
    // in the projection.
    if (hr::repo::as_text(e["evidence"]) == "简历基线") continue;
    const std::string slot = hr::repo::as_text(e["dimension_slot"]);
    std::string q = hr::repo::as_text(e["source_question"]);
    // The event's own question has priority. An event with source_round 3 and no question takes
    // the question of the card for round 3; with no such card, it stays empty.
    if (q.empty())
      if (auto n = hr::repo::as_int(e["source_round"]))
        if (round_questions.count(*n)) q = round_questions[*n];
    if (!timelines.count(slot)) {
      timelines[slot] = Json::array();
      order.push_back(slot);
    }
    // The question is given under two keys with the same value. Events without an event_kind or
    // status are shown as "realtime_update" and "applied".
    timelines[slot].push_back({{"id", e["id"]},
                               {"actor", e["actor"]},
                               {"score", e["score"]},
                               {"evidence", e["evidence"]},
                               {"source_round", e["source_round"]},
                               {"source_question", q},
                               {"question", q},
                               {"confidence", e["confidence"]},
                               {"actor_user_id", e["actor_user_id"]},
                               {"event_kind", hr_review_or(e, "event_kind", "realtime_update")},
                               {"previous_score", e["previous_score"]},
                               {"reason", hr::repo::as_text(e["reason"])},
                               {"status", hr_review_or(e, "status", "applied")},
                               {"created_at", hr::repo::iso_or_null(e["created_at"])}});
  }
  // Adds slots that have a projected score but no visible event, such as those with baseline
  // events alone. They appear with an empty timeline instead of being missing.
  for (const auto& [slot, entry] : projected.items())
    if (!timelines.count(slot)) {
      timelines[slot] = Json::array();
      order.push_back(slot);
    }
  // Three parallel arrays: the same index in each belongs to the same slot.
  const Json slots = radar.value("slots", Json::array());
  const Json labels = radar.value("labels", Json::array());
  const Json scores = radar.value("scores", Json::array());
  Json dims = Json::object();
  Json current = Json::object();
  for (const std::string& slot : order) {
    // Falls back to the slot's own key as label and to null as resume score. With slots ["A",
    // "B"], labels ["x", "y"] and scores [70], slot B gets the label "y" and no resume score,
    // because each array is bounds-checked on its own.
    Json label = slot, resume;
    if (slots.is_array())
      for (size_t i = 0; i < slots.size(); ++i)
        if (slots[i] == slot) {
          if (labels.is_array() && i < labels.size()) label = labels[i];
          if (scores.is_array() && i < scores.size()) resume = scores[i];
          break;
        }
    const Json proj = projected.value(slot, Json());
    // A slot that the projection does not hold, or holds as something other than an object, gets a
    // null score and a null actor.
    const Json score = proj.is_object() ? proj["interview_score"] : Json();
    dims[slot] = {{"label", label},
                  {"current_score", score},
                  {"current_actor", proj.is_object() ? proj["actor"] : Json()},
                  {"resume_score", resume},
                  {"events", timelines[slot]}};
    // Collects the scores in the shape compute_live_score expects for its dimensions, so the live
    // score rests on the very numbers shown per slot.
    current[slot] = {{"interview_score", score}};
  }
  const auto live = hri::compute_live_score(radar, current, weights);
  const Json sentinel = hri::list_trace(interview_id, "sentinel", tenant);
  const Json scoring = hri::list_trace(interview_id, "scoring", tenant);
  // Counts only the entries marked as triggered or degraded. The totals beside them are the full
  // lengths of the two trace lists, so the client can work out a share.
  int64_t triggered = 0, degraded = 0;
  for (const Json& s : sentinel)
    if (s.is_object() && s.value("decision", Json()) == "trigger") ++triggered;
  for (const Json& s : scoring)
    if (s.is_object() && s.value("validation_status", Json()) == "degraded") ++degraded;
  return {{"ok", true},
          {"status", "complete"},
          {"dimensions", dims},
          {"live_score", live ? Json(*live) : Json()},
          {"trace_summary", {{"sentinel_total", sentinel.size()},
                             {"sentinel_triggered", triggered},
                             {"scoring_calls", scoring.size()},
                             {"degraded_count", degraded}}}};
}

void register_hr_interview_review_routes(
    http::Router& router, std::function<domains::exam::AddressSources()> exam_address_sources) {
  // The lambda captures its own copy of the address sources, because the routes outlive this
  // function's parameter.
  auto console_route = [exam_address_sources](Request& req) {
    return hr_console_route(req, exam_address_sources);
  };
  auto iv_read = auth::require_feature("hr", "interview", "read");
  auto iv_update = auth::require_feature("hr", "interview", "update");

  auto review_route = [](Request& req) {
    hiv::viewer_user_id(req);
    const int64_t iv = req.path_int("interview_id");
    // This is the access check that build_score_review leaves to its caller, so it must stay ahead
    // of that call.
    hiv::require_interview(req, iv);
    return Response::json(build_score_review(iv, context::current_tenant()));
  };
  // Exports the events as they are stored, one entry each. Nothing is grouped or projected, and
  // baseline events are included, unlike in the score review. The fields are picked by name, so
  // the reason and the previous score do not appear here.
  auto export_route = [](Request& req) {
    hiv::viewer_user_id(req);
    const int64_t iv = req.path_int("interview_id");
    hiv::require_interview(req, iv);
    Json out = Json::array();
    for (const Json& e : hri::list_events(iv, context::current_tenant()))
      out.push_back({{"id", e["id"]},
                     {"dimension_slot", e["dimension_slot"]},
                     {"score", e["score"]},
                     {"evidence", e["evidence"]},
                     {"source_round", e["source_round"]},
                     {"actor", e["actor"]},
                     {"actor_user_id", e["actor_user_id"]},
                     {"confidence", e["confidence"]},
                     {"created_at", hr::repo::iso_or_null(e["created_at"])}});
    return Response::json({{"ok", true}, {"interview_id", iv}, {"events", out}});
  };
  // Shows what led to one score event. Scoring traces are narrowed to those that list the event's
  // id among the ids they emitted, while the sentinel traces are returned for the whole interview.
  // The event itself is not looked up, so an unknown id gives an empty scoring_trace and not a
  // 404.
  auto trace_route = [](Request& req) {
    hiv::viewer_user_id(req);
    const int64_t iv = req.path_int("interview_id");
    hiv::require_interview(req, iv);
    const int64_t event_id = req.path_int("event_id");
    const std::string tenant = context::current_tenant();
    Json scoring = Json::array();
    for (const Json& s : hri::list_trace(iv, "scoring", tenant)) {
      if (!s.is_object() || !s.value("emitted_score_event_ids", Json()).is_array()) continue;
      for (const Json& id : s["emitted_score_event_ids"])
        if (id == event_id) {
          scoring.push_back(s);
          // One match is enough: without the break, a trace that lists the id twice would be
          // returned twice.
          break;
        }
    }
    return Response::json({{"ok", true},
                           {"interview_id", iv},
                           {"event_id", event_id},
                           {"sentinel_trace", hri::list_trace(iv, "sentinel", tenant)},
                           {"scoring_trace", scoring}});
  };
  // Lets HR override a score by appending a new event; earlier events stay in the history. The
  // checks on status, range and slot all come before the first write, so a refused correction
  // leaves no trace. After the event is stored, the cached scores are rebuilt and the change is
  // announced to listeners.
  auto correction_route = [](Request& req) {
    const Json body = http::validated_body(
        req, {Field::text("slot").max_len(8), Field::integer("score"),
              Field::text("reason").optional("").allow_null().max_len(2000)});
    const int64_t user = hiv::viewer_user_id(req);
    const int64_t iv = req.path_int("interview_id");
    const Json record = hiv::require_interview(req, iv);
    const std::string tenant = context::current_tenant();
    const std::string slot = body["slot"];
    const int64_t score = body["score"];
    // Corrections are open only once the interview is completed; in any other status the request
    // is refused with a 400.
    if (hr::repo::as_text(record["status"]) != "completed")
      throw http::HttpException(400, "仅面试结束后(completed)可纠正");
    // Both ends are valid: 0 and 100 pass, while -1 and 101 are refused.
    if (score < 0 || score > 100) throw http::HttpException(400, "score 必须 0-100");
    const auto [radar, weights] = hri::load_radar_and_weights(iv, tenant);
    const Json slots = radar.value("slots", Json::array());
    // The slot is compared with the interview's rubric when there is one. Without slots there is
    // nothing to compare with, and the slot is taken as sent. The quoted list is collected along
    // the way so that the error can name the valid slots.
    if (slots.is_array() && !slots.empty()) {
      bool known = false;
      std::vector<std::string> quoted;
      for (const Json& s : slots) {
        if (s == slot) known = true;
        quoted.push_back("'" + hr::repo::as_text(s) + "'");
      }
      if (!known)
        throw http::HttpException(400, "非法维度 slot: " + slot + "（不在 rubric 集 [" +
                                           core::join(quoted, ", ") + "]）");
    }
    hri::ScoreEventInput in;
    in.interview_id = iv;
    // Taken from the stored interview and not from the request, so the event cannot be attached to
    // a different candidate.
    in.data_id = hr::repo::as_text(record["data_id"]);
    in.slot = slot;
    in.score = score;
    // The reason that HR gives is stored as the event's evidence, which is where the review and
    // the export show it. It may be empty.
    in.evidence = hr::repo::as_text(body["reason"]);
    in.actor = "hr";
    in.actor_user_id = user;
    hri::append_event(in, tenant);
    // Must follow the append: the call gets only the interview and the tenant, so the new score
    // reaches the cache through the stored event.
    const auto [dims, live] = hri::rebuild_cache(iv, tenant);
    // Published after the rebuild because the message carries the new live score. A listener told
    // any earlier would receive the old figure.
    try {
      events::publish(tenant, events::make_event("interview_dimension_update",
                                                 {{"interview_id", iv},
                                                  {"slot", slot},
                                                  {"interview_score", score},
                                                  {"live_score", live ? Json(*live) : Json()},
                                                  {"actor", "hr"},
                                                  {"status", "complete"}}));
    } catch (const std::exception&) {
      // The correction is stored; the live page reloads it on its next read.
    }
    // new_score repeats the submitted value, while live_score is the figure across all dimensions
    // after the rebuild, or null when none could be computed.
    return Response::json(
        {{"ok", true}, {"slot", slot}, {"new_score", score}, {"live_score", live ? Json(*live) : Json()}});
  };

  // The four reading routes share one guard, and the correction needs the "update" right, since it
  // changes the scores of an existing interview.
  router.get( "/interviews/{interview_id:int}/console",      console_route).guard(iv_read);
  router.get( "/interviews/{interview_id:int}/score-review", review_route).guard(iv_read);
  router.get( "/interviews/{interview_id:int}/score-events", export_route).guard(iv_read);
  router.get( "/interviews/{interview_id:int}/score-events/{event_id:int}/trace", trace_route)
      .guard(iv_read);
  router.post("/interviews/{interview_id:int}/score-correction", correction_route).guard(iv_update);
}

}  // namespace korvana::webapp
