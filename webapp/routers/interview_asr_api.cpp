/*
 * Serves the HTTP routes behind a live interview's recording and transcription: request signing,
 * consent, sentences, audio chunks, speaker roles and the final stop. Each handler passes
 * asr_api_guard before it touches interview data, and several check their headers or body even
 * earlier. The transcript store and the audio archive are keyed by interview id, and handlers call
 * ensure or ensure_archive before writing to them. Audio is archived only once consent is on the
 * record. Stop finalises the transcript, closes the archive and writes the outcome back to the
 * interview record.
 */
#include "webapp/routers/interview_asr_api.hpp"

#include <atomic>

#include "src/auth/accounts.hpp"
#include "src/auth/rbac.hpp"
#include "src/auth/web_guard.hpp"
#include "src/context/tenant.hpp"
#include "src/core/clock.hpp"
#include "src/core/env.hpp"
#include "src/core/log.hpp"
#include "src/core/text.hpp"
#include "src/domains/hr/interview/asr/audio_archive.hpp"
#include "src/domains/hr/interview/asr/config.hpp"
#include "src/domains/hr/interview/asr/sign.hpp"
#include "src/domains/hr/interview/asr/transcript_store.hpp"
#include "src/domains/hr/interview/asr/voiceprint.hpp"
#include "src/domains/hr/interview/assist.hpp"
#include "src/domains/hr/repository/candidates.hpp"
#include "src/domains/hr/repository/interviews.hpp"
#include "src/domains/hr/repository/repo_common.hpp"
#include "src/domains/hr/access/visibility.hpp"
#include "src/events/event_bus.hpp"
#include "src/http/http.hpp"

namespace korvana::webapp {

namespace {

using http::Field;
using http::Request;
using http::Response;
namespace hr = domains::hr;
namespace hrasr = domains::hr::interview::asr;

// Widths of the free-text inputs of these routes.
constexpr size_t kAsrVoiceIdMax = 128;
// One recognised sentence; longer text is not speech (and every sentence
// sits in the assistant's window).
constexpr size_t kAsrSentenceMax = 2000;
constexpr size_t kAsrSignStrMax = 4096;
constexpr size_t kAsrProviderMax = 32;

auto asr_api_log() { return core::logger("webapp.routers.interview_asr_api"); }

// The interview guard: the record of the current tenant whose candidate
// the viewer may see. Returns the record's columns these routes read (not
// the transcript).
Json asr_api_guard(Request& req) {
  const int64_t iv = req.path_int("interview_id");
  const std::string tenant = context::current_tenant();
  // The handlers read their columns from this row, so a column that a route starts to use must be
  // added to this list too.
  auto row = hr::repo::get_interview_fields(
      iv, tenant, {"id", "data_id", "asr_status", "recording_consent_at", "recording_uri"});
  if (!row) throw http::HttpException(404, "面试记录不存在");
  const std::string data_id = hr::repo::as_text((*row)["data_id"]);
  auto cand = hr::repo::get_candidate(data_id, tenant);
  if (!cand) throw http::HttpException(404, "候选人 " + data_id + " 不存在");
  const Json& viewer = req.context().current_user;
  // A request without a viewer id is refused before the visibility check runs. Visibility rests on
  // the candidate's owner and team, not on anything stored in the interview, and both 404 cases
  // are decided before this 403.
  if (!auth::viewer_user_id(viewer) ||
      !hr::access::can_view_candidate(viewer, hr::repo::as_int((*cand)["owner_user_id"]),
                              hr::repo::as_int((*cand)["team_id"])))
    throw http::HttpException(403, "你没有权限操作该候选人");
  return *row;
}

// A required integer header; 422 at ["header", name] otherwise.
int64_t asr_api_int_header(Request& req, const char* name, const char* loc) {
  // Absent and malformed headers give different error types, so a client can tell them apart. The
  // value is trimmed first, so " 12 " is read as 12. The name argument is used for the lookup,
  // while loc is only the spelling reported in the error.
  if (!req.has_header(name))
    throw http::validation_error({"header", loc}, "field required", "value_error.missing");
  auto v = core::parse_int(core::trim(req.header(name)));
  if (!v) throw http::validation_error({"header", loc}, "value is not a valid integer", "type_error.integer");
  return *v;
}

// VOICEPRINT_MATCH_THRESHOLD as read when the routes were registered.
std::atomic<double> asr_api_threshold_value{kVoiceprintDefaultThreshold};

// The value is atomic because it is shared by the whole process and may be stored by a
// registration while requests read it.
double asr_api_threshold() { return asr_api_threshold_value.load(); }

// Keeps "not given" apart from zero: null becomes an empty optional, while speaker 0 or a start at
// 0 ms stays a real value.
std::optional<int64_t> asr_api_opt_int(const Json& v) {
  if (v.is_null()) return std::nullopt;
  return hr::repo::as_int(v);
}

// Missing credentials are answered as JSON with a reason instead of an HTTP error, unlike the sign
// route, which answers 503. The fields are copied one by one, so anything added to public_config
// stays on the server until it is listed here.
Response asr_config_route(Request& req) {
  asr_api_guard(req);
  try {
    const Json pub = hrasr::public_config();
    return Response::json({{"ok", true},
                           {"appid", pub["appid"]},
                           {"secretid", pub["secretid"]},
                           {"engine_model_type", pub["engine_model_type"]}});
  } catch (const hrasr::CredsMissing& e) {
    return Response::json({{"ok", false},
                           {"status", "failed"},
                           {"reason", "creds_missing"},
                           {"error", core::utf8_prefix(e.what(), 200)}});
  }
}

// Signs a string built by the client, so that the secret key itself never has to be sent: only the
// signature is returned. The body is validated before the guard, so a malformed request fails
// without a lookup of the record.
Response asr_sign_route(Request& req) {
  const Json body = http::validated_body(
      req, {Field::text("sign_str").max_len(kAsrSignStrMax),
            Field::text("provider").optional("tencent").max_len(kAsrProviderMax)});
  asr_api_guard(req);
  const std::string provider = body["provider"];
  if (provider != "tencent" && provider != "tencentSpeaker")
    throw http::HttpException(501, "provider 暂未实现: " + provider + "(当前支持 tencent/tencentSpeaker)");
  const std::string sign_str = body["sign_str"];
  hrasr::AsrCreds creds;
  try {
    creds = hrasr::get_creds();
  } catch (const hrasr::CredsMissing& e) {
    throw http::HttpException(503, std::string("签名失败(凭据缺失): ") + e.what());
  }
  // The string is checked against the configured appid, the secret id and the current time before
  // the key is used. Without this step the route would sign whatever text a caller sent.
  if (auto why = hrasr::check_realtime_sign_str(sign_str, creds.appid, creds.secret_id,
                                                static_cast<int64_t>(core::epoch_seconds())))
    throw http::HttpException(400, "签名串不合法: " + *why);
  return Response::json({{"ok", true}, {"signature", hrasr::sign_with_key(sign_str, creds.secret_key)}});
}

// Records the consent time that asr_audio_route requires before it stores any chunk, and sets the
// status in the same update. Earlier state is not consulted, so a repeated call sends a new time
// and "streaming" again.
Response asr_consent_route(Request& req) {
  asr_api_guard(req);
  hr::repo::update_interview(req.path_int("interview_id"),
                             {{"recording_consent_at", hr::repo::now_stored()},
                              {"asr_status", "streaming"}},
                             context::current_tenant());
  return Response::json({{"ok", true}});
}

Response asr_get_transcript_route(Request& req) {
  const Json row = asr_api_guard(req);
  const int64_t iv = req.path_int("interview_id");
  // The stored list reads as [] when it does not decode; tell that apart
  // from an empty transcript for the log.
  auto raw = hr::repo::stored_transcript_segments(iv);
  // Null and empty values pass quietly, since they only mean that nothing is stored yet. Text that
  // fails to parse becomes null through the fallback and is logged, as is valid JSON that is not a
  // list: "[]" passes, "{}" warns. The response is built either way.
  if (raw && raw->is_string() && !raw->get<std::string>().empty() &&
      !parse_json_or(raw->get<std::string>(), nullptr).is_array())
    asr_api_log()->warn("[asr.transcript] segments 解析失败 iv={}", iv);
  // Segments and roles come from one snapshot, so the list and the joined text in the response
  // agree with each other. The status is the one the guard read earlier.
  const hrasr::TranscriptSnapshot t = hrasr::read_transcript(iv, context::current_tenant());
  return Response::json({{"ok", true},
                         {"segments", hrasr::segments_json(t.segments, t.roles)},
                         {"text", hrasr::build_transcript(t.segments, t.roles)},
                         {"asr_status", row["asr_status"]}});
}

// Stores one recognised sentence, then tells listeners and the interview assistant about it. The
// order matters: the sentence is stored before anyone hears of it, and when append reports nothing
// added, neither the event nor the assistant is triggered.
Response asr_post_transcript_route(Request& req) {
  const Json body = http::validated_body(
      req, {Field::text("voice_id").max_len(kAsrVoiceIdMax), Field::integer("index"),
            Field::text("text").max_len(kAsrSentenceMax),
            Field::integer("speaker_id").optional().allow_null(),
            Field::integer("start_ms").optional().allow_null(),
            Field::integer("end_ms").optional().allow_null()});
  asr_api_guard(req);
  const int64_t iv = req.path_int("interview_id");
  const std::string tenant = context::current_tenant();
  hrasr::Segment seg;
  seg.voice_id = body["voice_id"];
  seg.index = body["index"];
  seg.text = body["text"];
  seg.speaker_id = asr_api_opt_int(body["speaker_id"]);
  seg.start_ms = asr_api_opt_int(body["start_ms"]);
  seg.end_ms = asr_api_opt_int(body["end_ms"]);
  // Must come before append, which receives the interview id but no tenant.
  hrasr::ensure(iv, tenant);
  bool added = false;
  // Field validation limits only the maximum length, so a text of nothing but spaces gets as far
  // as append. It is refused there and reported as a validation error on the text field, while a
  // full transcript becomes a 413.
  try {
    added = hrasr::append(iv, seg);
  } catch (const hrasr::TranscriptLimitError& e) {
    asr_api_log()->warn("[asr.transcript] 转写超过上限,句子拒收 iv={}", iv);
    throw http::HttpException(413, e.what());
  } catch (const hrasr::TranscriptBlankError&) {
    throw http::validation_error({"body", "text"},
                                 "ensure this value has at least 1 non-blank character",
                                 "value_error.any_str.min_length");
  }
  if (added) {
    // The role may still be unknown for this voice and speaker. The event then carries null and
    // the assistant receives an empty string.
    const auto role = hrasr::role_of(iv, seg.voice_id, seg.speaker_id);
    // The sentence is already stored, so a failed broadcast is only logged; failing the request
    // would report a saved sentence as lost. The assistant has its own try block below, so a
    // broadcast error does not keep it from being called.
    try {
      events::publish(tenant, events::make_event(
                                  "interview_transcript",
                                  {{"interview_id", iv},
                                   {"voice_id", seg.voice_id},
                                   {"index", seg.index},
                                   {"speaker_id", body["speaker_id"]},
                                   {"role", role ? Json(*role) : Json()},
                                   {"text", seg.text}}));
    } catch (const std::exception& e) {
      asr_api_log()->warn("[asr.transcript] SSE 广播失败(不致命) iv={}: {}", iv, e.what());
    }
    try {
      domains::hr::interview::note_bubble(iv, tenant, role.value_or(""), seg.text);
    } catch (const std::exception& e) {
      asr_api_log()->warn("[asr.transcript] 辅助触发失败(不致命) iv={}: {}", iv, e.what());
    }
  }
  return Response::json({{"ok", true}, {"added", added}});
}

// Archives one audio chunk under the sequence number from its header; the body is the raw audio.
// Both ends of the range, 0 and 100000000, are accepted.
Response asr_audio_route(Request& req) {
  const int64_t seq = asr_api_int_header(req, "X-Seq", "x-seq");
  if (seq < 0 || seq > 100000000)
    throw http::validation_error({"header", "x-seq"}, "ensure this value is within 0..100000000",
                                 "value_error.number.not_in_range");
  const Json row = asr_api_guard(req);
  // Without consent the chunk is dropped before ensure_archive runs, so no archive is prepared for
  // it. The client gets a normal answer with the reason no_consent, not an HTTP error.
  if (row["recording_consent_at"].is_null() ||
      hr::repo::as_text(row["recording_consent_at"]).empty())
    return Response::json({{"ok", false}, {"archived", false}, {"reason", "no_consent"}});
  const int64_t iv = req.path_int("interview_id");
  hrasr::ensure_archive(iv, context::current_tenant());
  try {
    hrasr::append_chunk(iv, seq, req.body());
  } catch (const hrasr::AudioLimitError& e) {
    asr_api_log()->warn("[asr.audio] 录音超过上限,分片拒收 iv={} seq={} limit={}", iv, seq,
                        e.limit());
    throw http::HttpException(413, e.what());
  }
  return Response::json({{"ok", true}, {"archived", true}});
}

// Ends the session in a fixed order: finalise the transcript, reset the assistant, close the
// archive, then update the record.
Response asr_stop_route(Request& req) {
  const Json row = asr_api_guard(req);
  const int64_t iv = req.path_int("interview_id");
  const std::string tenant = context::current_tenant();
  const std::string text = hrasr::finalize(iv, tenant);
  try {
    domains::hr::interview::reset_session(iv);
  } catch (const std::exception&) {
    // The assistant keeps nothing that the stop depends on.
  }
  // Asked before the archive is closed, because the answer is needed to interpret a close that
  // yields no address.
  const bool pending = hrasr::has_pending_audio(iv);
  const std::string prev = hr::repo::as_text(row["recording_uri"]);
  const auto uri = hrasr::close_archive(iv, tenant, hrasr::kArchiveSampleRate,
                                        prev.empty() ? std::nullopt : std::optional(prev));
  // An address means "done". No address although audio was pending means "failed". No address and
  // no pending audio is also "done", since an interview without a recording is not an error.
  const std::string status = uri ? "done" : (pending ? "failed" : "done");
  try {
    Json fields = {{"asr_status", status}};
    // Written only when there is a new address, so a stop without one leaves the earlier
    // recording_uri in place. A failed update is logged and the client still gets its answer, as
    // the transcript and archive steps have already run.
    if (uri) fields["recording_uri"] = *uri;
    hr::repo::update_interview(iv, fields, tenant);
  } catch (const std::exception& e) {
    asr_api_log()->error("[asr.stop] 回填 recording_uri/asr_status 失败 iv={}: {}", iv, e.what());
  }
  return Response::json({{"ok", true},
                         {"transcript_len", core::utf8_length(text)},
                         {"audio_uri", uri ? Json(*uri) : Json()}});
}

// Compares the audio in the body with the voiceprint of the signed-in viewer, so a match can only
// mark that viewer's own voice as the interviewer.
Response asr_identify_route(Request& req) {
  const int64_t speaker = asr_api_int_header(req, "X-Speaker-Id", "x-speaker-id");
  if (!req.has_header("X-Voice-Id"))
    throw http::validation_error({"header", "x-voice-id"}, "field required", "value_error.missing");
  const std::string voice_id = req.header("X-Voice-Id");
  if (core::utf8_length(voice_id) > kAsrVoiceIdMax)
    throw http::validation_error({"header", "x-voice-id"},
                                 "ensure this value has at most 128 characters",
                                 "value_error.any_str.max_length");
  asr_api_guard(req);
  const int64_t iv = req.path_int("interview_id");
  const std::string tenant = context::current_tenant();
  auto user_id = auth::viewer_user_id(req.context().current_user);
  std::optional<Json> user;
  if (user_id) user = auth::find_user_by_id(*user_id);
  // The guard has already refused viewers without an id, so an empty value here means that the
  // account was not found or has no voiceprint. Either way the answer is not_enrolled and verify
  // is not called.
  const std::string vp = user ? hr::repo::as_text((*user)["voiceprint_id"]) : "";
  if (vp.empty()) return Response::json({{"ok", false}, {"reason", "not_enrolled"}});
  double score = 0;
  try {
    score = hrasr::verify(vp, req.body());
  } catch (const std::exception& e) {
    asr_api_log()->error("[asr.identify] verify 失败 iv={} sp={}: {}", iv, speaker, e.what());
    return Response::json({{"ok", false},
                           {"reason", "verify_error"},
                           {"error", core::utf8_prefix(e.what(), 200)}});
  }
  // The threshold itself counts as a match: with a setting of 70, a score of 70 passes and 69.9
  // does not. The role is stored for the pair of voice id and speaker number. A lower score writes
  // nothing, so a role set earlier stays.
  if (score >= asr_api_threshold()) {
    hrasr::ensure(iv, tenant);
    hrasr::set_speaker_role(iv, voice_id, speaker, hrasr::kRoleInterviewer);
    return Response::json(
        {{"ok", true}, {"speaker_id", speaker}, {"role", "interviewer"}, {"score", score}});
  }
  return Response::json(
      {{"ok", false}, {"reason", "below_threshold"}, {"speaker_id", speaker}, {"score", score}});
}

// The body is optional. An empty or blank one skips validation and acts like {"voice_id": null}:
// swap_roles then gets no voice id. A given string is passed on as it is.
Response asr_swap_route(Request& req) {
  Json body = Json::object();
  if (!core::trim(req.body()).empty())
    body = http::validated_body(
        req, {Field::text("voice_id").optional().allow_null().max_len(kAsrVoiceIdMax)});
  asr_api_guard(req);
  const int64_t iv = req.path_int("interview_id");
  hrasr::ensure(iv, context::current_tenant());
  const Json voice = body.value("voice_id", Json());
  hrasr::swap_roles(iv, voice.is_string() ? std::optional(voice.get<std::string>()) : std::nullopt);
  return Response::json({{"ok", true}});
}

}  // namespace

void register_interview_asr_routes(http::Router& router) {
  asr_api_threshold_value.store(
      env::get_double("VOICEPRINT_MATCH_THRESHOLD", kVoiceprintDefaultThreshold));
  // Reading the transcript needs sight of the candidate; writing to the
  // interview (recording, sentences, roles, the stop that finalises it)
  // also the right to update interviews, as the record's own update route.
  auto iv_update = auth::require_feature("hr", "interview", "update");
  // The placeholder must keep the name interview_id, because the guard and the handlers read it
  // with path_int under that name.
  router.get( "/{interview_id:int}/asr/config",           asr_config_route);
  router.post("/{interview_id:int}/asr/sign",             asr_sign_route).guard(iv_update);
  router.post("/{interview_id:int}/asr/consent",          asr_consent_route).guard(iv_update);
  router.get( "/{interview_id:int}/asr/transcript",       asr_get_transcript_route);
  router.post("/{interview_id:int}/asr/transcript",       asr_post_transcript_route).guard(iv_update);
  router.post("/{interview_id:int}/asr/audio",            asr_audio_route).guard(iv_update);
  router.post("/{interview_id:int}/asr/stop",             asr_stop_route).slow().guard(iv_update);
  router.post("/{interview_id:int}/asr/identify-speaker", asr_identify_route).slow().guard(iv_update);
  router.post("/{interview_id:int}/asr/swap-roles",       asr_swap_route).guard(iv_update);
}

// Each call also reads the match threshold again and stores it for the whole process, so it
// affects routers built earlier as well.
http::Router interview_asr_router() {
  http::Router router(kInterviewAsrPrefix);
  register_interview_asr_routes(router);
  return router;
}

}  // namespace korvana::webapp
