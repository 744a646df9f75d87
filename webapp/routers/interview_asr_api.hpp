// The interview transcription routes (remote mode only), under
// /api/interviews:
//
//   GET  /{interview_id}/asr/config            the browser recogniser's settings
//   POST /{interview_id}/asr/sign              signs a real-time request string
//   POST /{interview_id}/asr/consent           records consent to recording
//   GET  /{interview_id}/asr/transcript        the stored transcript
//   POST /{interview_id}/asr/transcript        stores one recognised sentence
//   POST /{interview_id}/asr/audio             one raw PCM chunk (header X-Seq)
//   POST /{interview_id}/asr/stop              finalises transcript and audio
//   POST /{interview_id}/asr/identify-speaker  voiceprint check of one speaker
//   POST /{interview_id}/asr/swap-roles        HR swaps interviewer/candidate
//
// Every route runs the interview guard: the record of the current tenant
// (404 "面试记录不存在"), then its candidate, visible to the signed-in
// viewer (404 "候选人 x 不存在", 403 "你没有权限操作该候选人"). Bodies and
// headers are validated before the guard.
#pragma once
#include "src/http/router.hpp"

namespace korvana::webapp {

inline constexpr const char* kInterviewAsrPrefix = "/api/interviews";
// VOICEPRINT_MATCH_THRESHOLD's default: a score at or above it is a match.
inline constexpr double kVoiceprintDefaultThreshold = 60.0;

void register_interview_asr_routes(http::Router& router);
http::Router interview_asr_router();

}  // namespace korvana::webapp
