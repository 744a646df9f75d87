// The transcription and voiceprint routes against the real route table on
// loopback, with a fake Tencent Cloud API peer for the voiceprint calls.
#include "webapp/routers/interview_asr_api.hpp"

#include "src/auth/authz.hpp"
#include "src/context/tenant.hpp"
#include "src/core/http_client.hpp"
#include "src/domains/hr/interview/asr/config.hpp"
#include "src/domains/hr/interview/asr/sign.hpp"
#include "src/domains/hr/interview/asr/transcript_store.hpp"
#include "src/domains/hr/interview/asr/voiceprint.hpp"
#include "src/domains/hr/tables/interview_tables.hpp"
#include "src/events/event_bus.hpp"
#include "src/http/http.hpp"
#include "src/storage/auth_tables.hpp"
#include "src/storage/platform_tables.hpp"
#include "tests/domains/interview/interview_fixture.hpp"
#include "tests/support/fake_http_server.hpp"
#include "webapp/routers/voiceprint_api.hpp"

namespace korvana::webapp {
namespace {

using korvana::testing::FakeAnswer;
using korvana::testing::FakeHttpServer;
using korvana::testing::InterviewTest;
using korvana::testing::kExamTenant;
using korvana::testing::RecordedRequest;
namespace hrasr = domains::hr::interview::asr;

// Exercises the live interview routes over HTTP: consent, sentences, audio chunks, speaker roles,
// signing and the final stop, along with voiceprint enrolment and matching. The fixture replaces
// the outside services with a local voiceprint peer, a canned assistant and an upload hook that
// just returns an address. Requests carry the user in a header, and a middleware turns it into the
// user and tenant for that request. Tests compare replies with the stored record, because the
// transcript has to survive without the state held in memory. Assistant work runs in the
// background, so tests that depend on it wait until it is idle.
struct AsrReply {
  int status = 0;
  Json body;
};

class InterviewAsrApiTest : public InterviewTest {
 protected:
  // Sets credentials, peer and hooks before the server starts, so the first request already finds
  // them.
  void SetUp() override {
    InterviewTest::SetUp();
    env().set("TENCENT_ASR_APPID", "125000");
    env().set("TENCENT_SECRET_ID", "AKID1");
    env().set("TENCENT_SECRET_KEY", "key-1");
    hrasr::reset_settings_file_for_tests();
    // Sends the voiceprint calls to the local peer, where a test can choose the answers and count
    // the requests.
    hrasr::set_voiceprint_endpoint(tencent_.base_url());
    // Stored sentences wake the assistant, so it gets a fixed answer with no question and no score
    // updates. The tests then need no model, and the assistant changes no scores.
    domains::hr::interview::set_assist_chat(
        [](const std::string&, const std::string&, const core::CancelToken&) {
          return std::string(R"({"open_question": "", "dimension_updates": []})");
        });
    hrasr::ArchiveHooks hooks;
    hooks.temp_dir = tmp_.path();
    // Nothing is uploaded: the hook builds the address from its arguments, which makes the
    // recording address in the replies predictable.
    hooks.upload = [](const std::filesystem::path&, const std::string& tenant,
                      const std::string& name) -> std::optional<std::string> {
      return "local://audio/" + tenant + "/" + name;
    };
    hrasr::set_archive_hooks(hooks);
    storage::insert(storage::users_table(), {{"id", 1}, {"company_id", kExamTenant},
                                             {"email", "hr@x"}, {"password_hash", "x"}});
    storage::insert(storage::users_table(), {{"id", 2}, {"company_id", kExamTenant},
                                             {"email", "hr2@x"}, {"password_hash", "x"}});
    storage::insert(storage::users_table(), {{"id", 3}, {"company_id", kExamTenant},
                                             {"email", "viewer@x"}, {"password_hash", "x"},
                                             {"role", "viewer"}});
    storage::insert(storage::company_products_table(),
                    {{"company_id", kExamTenant}, {"product", "hr"}});
    // Users 1 and 2 hold the same role, so a refusal for user 2 alone comes from access to the
    // candidate. User 3 is the read-only viewer.
    for (const auto& [user, role] : {std::pair{1, "hr"}, std::pair{2, "hr"}, std::pair{3, "viewer"}})
      storage::insert(storage::user_product_roles_table(),
                      {{"company_id", kExamTenant}, {"user_id", user}, {"product", "hr"}, {"role", role}});
    auth::clear_authz_cache();
    // Stands in for the login. "1:hr" is split at the colon into user id 1 and role "hr", both in
    // the exam tenant. Without the header there is no user and the tenant is "default".
    app_.use([](http::Request& req, const http::Next& next) {
      const std::string who = req.header("X-Test-User");
      std::string tenant = "default";
      if (!who.empty()) {
        const auto colon = who.find(':');
        req.context().current_user = {{"user_id", std::stoll(who.substr(0, colon))},
                                      {"role", who.substr(colon + 1)},
                                      {"company_id", kExamTenant}};
        req.context().current_company_id = tenant = kExamTenant;
      }
      // The tenant holds while this object lives, so `next` has to be called inside its scope.
      context::TenantScope scope(tenant);
      return next(req);
    });
    // The routers are mounted after the middleware, and the server starts last, when the whole
    // chain is in place.
    app_.mount(interview_asr_router());
    app_.mount(voiceprint_router());
    server_ = std::make_unique<http::Server>(app_);
    server_->start();
  }
  // Stops the server before the endpoint, the settings and the base fixture are reset, so no
  // request is handled halfway through.
  void TearDown() override {
    server_.reset();
    hrasr::set_voiceprint_endpoint("");
    hrasr::reset_settings_file_for_tests();
    InterviewTest::TearDown();
  }

  // The body is a raw string because audio is sent as plain bytes; `post_json` adds the encoding
  // and the content type for JSON.
  AsrReply call(const std::string& method, const std::string& target, const std::string& who,
                const std::string& body = "", korvana::core::Headers headers = {}) {
    core::HttpRequest req;
    req.method = method;
    req.url = server_->base_url() + target;
    req.headers = std::move(headers);
    // An empty `who` leaves the header out, which makes the request anonymous.
    if (!who.empty()) req.headers.emplace_back("X-Test-User", who);
    req.body = body;
    core::HttpResponse res = core::http_request(req);
    return {static_cast<int>(res.status), parse_json_or(res.body, nullptr)};
  }
  AsrReply post_json(const std::string& target, const Json& body, const std::string& who = "1:hr") {
    return call("POST", target, who, dump_http(body), {{"Content-Type", "application/json"}});
  }
  static std::string path(int64_t iv, const std::string& rest) {
    return "/api/interviews/" + std::to_string(iv) + "/asr/" + rest;
  }

  // The fake VoicePrint API: checks the TC3 signature, answers per action.
  void serve_voiceprint(Json enroll_answer, Json verify_answer) {
    // The answers are captured by value because the handler runs long after this function has
    // returned. Calling the function again puts new answers in place.
    tencent_.on("POST", "/", [enroll_answer, verify_answer](const RecordedRequest& r) {
      const std::string host = r.header("Host");
      // Signs the received request anew with the same key, from the host, content type, body and
      // timestamp that arrived. A difference in any of them gives an error answer, so a test that
      // expects success also proves the signature.
      const std::string expected = hrasr::tc3_authorization(
          "AKID1", "key-1", host, r.header("Content-Type"), r.body,
          std::stoll(r.header("X-TC-Timestamp")));
      if (r.header("Authorization") != expected || r.header("X-TC-Version") != "2019-06-14" ||
          r.header("X-TC-Region") != "ap-guangzhou")
        return FakeAnswer::json({{"Response", {{"Error", {{"Code", "AuthFailure"}, {"Message", "bad"}}}}}});
      const std::string action = r.header("X-TC-Action");
      // Anything other than an enrolment gets the verify answer.
      return FakeAnswer::json(action == "VoicePrintEnroll" ? enroll_answer : verify_answer);
    });
  }

  // The server is declared last of these four and so is destroyed first, while the app, the peer
  // and the temporary directory still exist.
  korvana::testing::TempDir tmp_;
  FakeHttpServer tencent_;
  http::App app_;
  std::unique_ptr<http::Server> server_;
};

// One route stands for the guard: a missing interview, a candidate hidden from the user, a caller
// without login, and an interview whose candidate is gone.
TEST_F(InterviewAsrApiTest, GuardRefusesMissingInterviewHiddenCandidateAndAnonymous) {
  const int64_t iv = seed_candidate("c1");
  EXPECT_EQ(call("GET", path(iv + 50, "config"), "1:hr").status, 404);
  EXPECT_EQ(call("GET", path(iv, "config"), "2:hr").status, 403);
  EXPECT_EQ(call("GET", path(iv, "config"), "").status, 404);  // another tenant's record
  // The interview row stays while its candidate is removed. The guard then answers 404 and names
  // the candidate, not the interview.
  storage::remove(domains::hr::candidates_table(), storage::Where().eq("data_id", "c1"));
  AsrReply r = call("GET", path(iv, "config"), "1:hr");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body["detail"], "候选人 c1 不存在");
}

// A read-only viewer, who may read the interview, reads its transcript but
// writes nothing through these routes: no consent, sentence, audio, role
// change, speaker match, signature or stop; the record stays as it was.
TEST_F(InterviewAsrApiTest, AViewerReadsTheTranscriptAndWritesNothing) {
  const int64_t iv = seed_candidate("c1");
  // Stored by user 1, so the viewer has a transcript to read and there is something that a wrongly
  // allowed write could change.
  ASSERT_EQ(post_json(path(iv, "transcript"),
                      {{"voice_id", "v1"}, {"index", 0}, {"text", "你好"}, {"speaker_id", 0}})
                .status,
            200);
  // Taken before the refused calls and compared with the record after them.
  const Json before = record(iv);
  struct Case {
    const char* method;
    const char* rest;
    std::string body;
    korvana::core::Headers headers;
    int status;
  };
  // It has a new index, so it would be stored as a second sentence if the route let it in, and the
  // segment count below would be 2.
  const Json sentence = {{"voice_id", "v1"}, {"index", 1}, {"text", "伪造的一句"}, {"speaker_id", 1}};
  // The two reads answer 200 and the seven writes 403. The writes carry the headers and bodies
  // their routes ask for, so that a refusal is about the role and not about bad input.
  const std::vector<Case> cases = {
      {"GET", "config", "", {}, 200},
      {"GET", "transcript", "", {}, 200},
      {"POST", "consent", "", {}, 403},
      {"POST", "transcript", dump_http(sentence), {{"Content-Type", "application/json"}}, 403},
      {"POST", "audio", "PCM", {{"X-Seq", "1"}}, 403},
      {"POST", "swap-roles", "", {}, 403},
      {"POST", "identify-speaker", "PCM", {{"X-Speaker-Id", "1"}, {"X-Voice-Id", "v1"}}, 403},
      {"POST", "sign", dump_http(Json{{"sign_str", "x"}}), {{"Content-Type", "application/json"}}, 403},
      {"POST", "stop", "", {}, 403},
  };
  for (const Case& c : cases)
    EXPECT_EQ(call(c.method, path(iv, c.rest), "3:viewer", c.body, c.headers).status, c.status)
        << c.method << " " << c.rest;
  const Json after = record(iv);
  // These are the columns that consent, the stop and the role changes would touch.
  for (const char* col : {"status", "asr_status", "recording_consent_at", "transcript_text"})
    EXPECT_EQ(after[col], before[col]) << col;
  EXPECT_EQ(call("GET", path(iv, "transcript"), "3:viewer").body["segments"].size(), 1u);
  // The refused stop also started no evaluation.
  EXPECT_TRUE(triggered_.empty());
}

// A full transcript refuses the next sentence with 413 and its text; the
// stop still finalises everything stored, and a later reader sees it all.
TEST_F(InterviewAsrApiTest, AFullTranscriptRefusesSentencesAndStillStops) {
  const int64_t iv = seed_candidate("c1");
  // Written straight to the table, one character short of the limit, so a single further character
  // fits and two do not.
  storage::insert(domains::hr::interview_transcript_segment_table(),
                  {{"tenant_id", kExamTenant},
                   {"interview_id", iv},
                   {"voice_id", "v0"},
                   {"sentence_index", 0},
                   {"speaker_id", 0},
                   {"text", std::string(hrasr::kTranscriptMaxChars - 1, 'x')}});
  // Two characters with one place left: refused with 413.
  const AsrReply over = post_json(
      path(iv, "transcript"), {{"voice_id", "v1"}, {"index", 0}, {"text", "多了"}, {"speaker_id", 1}});
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.body["detail"], "转写内容超过上限");
  // A blank sentence is no sentence, full or not: 422 at its field.
  for (const char* blank : {"", "  ", "\u3000"}) {
    const AsrReply r = post_json(path(iv, "transcript"),
                                 {{"voice_id", "v1"}, {"index", 5}, {"text", blank}, {"speaker_id", 1}});
    EXPECT_EQ(r.status, 422) << r.body;
    EXPECT_EQ(r.body["detail"][0]["loc"], Json::array({"body", "text"})) << r.body;
  }
  // One character fills the last place exactly. It is three bytes in UTF-8, so the limit counts
  // characters and not bytes.
  EXPECT_EQ(post_json(path(iv, "transcript"),
                      {{"voice_id", "v1"}, {"index", 0}, {"text", "好"}, {"speaker_id", 1}})
                .body["added"],
            true);
  const AsrReply stop = call("POST", path(iv, "stop"), "1:hr");
  ASSERT_EQ(stop.status, 200) << stop.body;
  // The seeded sentence has no role yet; "好" opens its session as the interviewer.
  EXPECT_EQ(stop.body["transcript_len"], hrasr::kTranscriptMaxChars - 1 + 1 + 6);
  EXPECT_EQ(record(iv)["status"], "completed");
  // The sentence refused with 413 and the blank ones left no rows.
  EXPECT_EQ(call("GET", path(iv, "transcript"), "3:viewer").body["segments"].size(), 2u);
}

// Covers what the browser may be told, which strings are signed, and how both routes answer when
// the secret key is missing.
TEST_F(InterviewAsrApiTest, ConfigAndSignNeverExposeTheKey) {
  const int64_t iv = seed_candidate("c1");
  AsrReply cfg = call("GET", path(iv, "config"), "1:hr");
  // The whole object is compared, so an extra field, such as the secret key, would fail the test.
  EXPECT_EQ(cfg.body, (Json{{"ok", true}, {"appid", "125000"}, {"secretid", "AKID1"},
                            {"engine_model_type", "16k_zh_en_speaker"}}));
  // The text to be signed carries the current time and an expiry one hour later, so it is built on
  // each run.
  const auto now = static_cast<int64_t>(core::epoch_seconds());
  const std::string sign_str = "asr.cloud.tencent.com/asr/v2/125000?engine_model_type=16k_zh_en_speaker"
                               "&expired=" + std::to_string(now + 3600) + "&nonce=7&secretid=AKID1"
                               "&timestamp=" + std::to_string(now) + "&voice_id=v1";
  AsrReply ok = post_json(path(iv, "sign"), {{"sign_str", sign_str}});
  // The expected value is worked out here with the key, while the route returns the signature
  // alone.
  EXPECT_EQ(ok.body["signature"], hrasr::sign_with_key(sign_str, "key-1"));
  // The route does not sign arbitrary text: this string does not have the form of the service's
  // address and is refused.
  EXPECT_EQ(post_json(path(iv, "sign"), {{"sign_str", "GET /anything"}}).status, 400);
  // The string is the one accepted above, so the 501 is due to the provider alone.
  AsrReply other = post_json(path(iv, "sign"), {{"sign_str", sign_str}, {"provider", "xfyun"}});
  EXPECT_EQ(other.status, 501);
  EXPECT_EQ(other.body["detail"], "provider 暂未实现: xfyun(当前支持 tencent/tencentSpeaker)");
  EXPECT_EQ(post_json(path(iv, "sign"), {{"provider", "tencent"}}).status, 422);
  // With the key gone, signing fails with 503, but the configuration still answers 200 and gives
  // the reason, so a page can show it.
  env().unset("TENCENT_SECRET_KEY");
  EXPECT_EQ(post_json(path(iv, "sign"), {{"sign_str", sign_str}}).status, 503);
  AsrReply missing = call("GET", path(iv, "config"), "1:hr");
  EXPECT_EQ(missing.status, 200);
  EXPECT_EQ(missing.body["reason"], "creds_missing");
}

// Follows one sentence through storage, the event to listeners and the assistant, and checks that
// sending it again repeats none of this.
TEST_F(InterviewAsrApiTest, TranscriptStoresPublishesOnceAndNudgesTheAssistant) {
  const int64_t iv = seed_candidate("c1");
  // Subscribed before the first sentence is posted, so that its event cannot be missed.
  auto sub = events::subscribe(kExamTenant);
  const Json sentence = {{"voice_id", "v1"}, {"index", 0}, {"text", "请介绍一下你自己"}, {"speaker_id", 0}};
  EXPECT_EQ(post_json(path(iv, "transcript"), sentence).body["added"], true);
  // The same voice id and index mark the same sentence. The repeat succeeds but reports that
  // nothing was added, so a client may resend.
  EXPECT_EQ(post_json(path(iv, "transcript"), sentence).body["added"], false);
  // Without an index a repeat could not be recognised, so the field is required.
  EXPECT_EQ(post_json(path(iv, "transcript"), {{"voice_id", "v1"}, {"text", "x"}}).status, 422);
  // A "sentence" longer than any speech is refused, not stored and rewritten forever.
  EXPECT_EQ(post_json(path(iv, "transcript"), {{"voice_id", "v1"}, {"index", 1}, {"text", std::string(2001, 'a')}})
                .status,
            422);
  auto event = sub.next(std::chrono::seconds(2));
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ((*event)["type"], "interview_transcript");
  // The first speaker heard in a session is taken to be the interviewer.
  EXPECT_EQ((*event)["data"]["role"], "interviewer");
  // The assistant publishes from the background. Waiting here puts its event in the queue before
  // the loop below drains it.
  domains::hr::interview::wait_assist_idle();
  // Only the assistant's own event follows; the duplicate published nothing.
  while (auto more = sub.next(std::chrono::milliseconds(100)))
    EXPECT_EQ((*more)["type"], "interview_assist");
  AsrReply got = call("GET", path(iv, "transcript"), "1:hr");
  // Each line of the text is the role, a colon, a space and the sentence.
  EXPECT_EQ(got.body["text"], "面试官: 请介绍一下你自己");
  EXPECT_EQ(got.body["segments"].size(), 1u);
}

// Runs the whole recording path: refusal before consent, then consent, a chunk, a sentence, the
// stop, and a second stop.
TEST_F(InterviewAsrApiTest, AudioNeedsConsentAndStopArchivesAndCompletes) {
  const int64_t iv = seed_candidate("c1");
  EXPECT_EQ(call("POST", path(iv, "audio"), "1:hr", "PCM").status, 422);  // no X-Seq
  AsrReply before = call("POST", path(iv, "audio"), "1:hr", "PCM", {{"X-Seq", "1"}});
  // Missing consent is told in the body, by `ok` and a reason, unlike the missing header above,
  // which is a 422.
  EXPECT_EQ(before.body, (Json{{"ok", false}, {"archived", false}, {"reason", "no_consent"}}));
  // The refused chunk was not kept anywhere, so a later consent cannot bring it into the
  // recording.
  EXPECT_FALSE(hrasr::has_pending_audio(iv));
  EXPECT_EQ(call("POST", path(iv, "consent"), "1:hr").body["ok"], true);
  EXPECT_EQ(record(iv)["asr_status"], "streaming");
  // The same chunk with the same number is accepted now that consent is recorded.
  EXPECT_EQ(call("POST", path(iv, "audio"), "1:hr", "PCM", {{"X-Seq", "1"}}).body["archived"], true);
  post_json(path(iv, "transcript"), {{"voice_id", "v1"}, {"index", 0}, {"text", "你好"}, {"speaker_id", 0}});
  AsrReply stop = call("POST", path(iv, "stop"), "1:hr");
  // "面试官: 你好" is 7 characters: 3 for the role, 2 for the colon and space, 2 for the sentence.
  EXPECT_EQ(stop.body["transcript_len"], 7);
  EXPECT_EQ(stop.body["audio_uri"], "local://audio/c1/interview_" + std::to_string(iv) + ".wav");
  const Json row = record(iv);
  EXPECT_EQ(row["status"], "completed");
  EXPECT_EQ(row["asr_status"], "done");
  EXPECT_EQ(row["recording_uri"], stop.body["audio_uri"]);
  // The stop starts the evaluation, and the count is checked again after the second stop to show
  // that it is not started twice.
  EXPECT_EQ(triggered_.size(), 1u);
  // A second stop answers as for an interview without a transcript under
  // way and starts no second evaluation.
  AsrReply again = call("POST", path(iv, "stop"), "1:hr");
  EXPECT_EQ(again.body["ok"], true);
  EXPECT_EQ(again.body["transcript_len"], 0);
  EXPECT_EQ(triggered_.size(), 1u);
  // The second stop has no audio to archive and must not overwrite the address from the first.
  EXPECT_EQ(record(iv)["recording_uri"], stop.body["audio_uri"]);
}

// The chunk that would take the interview past its audio bound is refused
// with 413 naming the bound; what was stored stays and is archived.
TEST_F(InterviewAsrApiTest, AudioPastTheBoundIsRefusedAndStoredAudioStays) {
  // Small enough to reach with two chunks: 3 bytes fit, and 3 more would make 6.
  env().set("ASR_AUDIO_MAX_BYTES", "5");
  const int64_t iv = seed_candidate("c1");
  EXPECT_EQ(call("POST", path(iv, "consent"), "1:hr").body["ok"], true);
  EXPECT_EQ(call("POST", path(iv, "audio"), "1:hr", "PCM", {{"X-Seq", "1"}}).status, 200);
  const AsrReply over = call("POST", path(iv, "audio"), "1:hr", "PCM", {{"X-Seq", "2"}});
  EXPECT_EQ(over.status, 413);
  EXPECT_NE(json_str(over.body, "detail").find("上限 5 字节"), std::string::npos) << over.body;
  // The refused chunk leaves no file, so its number is free for another try.
  EXPECT_FALSE(std::filesystem::exists(hrasr::chunk_dir(iv) / "2.pcm"));
  // Two bytes bring the total to exactly 5, which is still allowed. It also shows that the refused
  // chunk was not added to the total.
  EXPECT_EQ(call("POST", path(iv, "audio"), "1:hr", "PC", {{"X-Seq", "2"}}).status, 200);
  const AsrReply stop = call("POST", path(iv, "stop"), "1:hr");
  EXPECT_EQ(stop.body["audio_uri"], "local://audio/c1/interview_" + std::to_string(iv) + ".wav");
  EXPECT_EQ(record(iv)["asr_status"], "done");
}

TEST_F(InterviewAsrApiTest, SwapRolesWorksWithoutAnAccumulatorInThisProcess) {
  const int64_t iv = seed_candidate("c1");
  // Speaker 0 speaks first and becomes the interviewer, speaker 1 the candidate.
  post_json(path(iv, "transcript"), {{"voice_id", "v1"}, {"index", 0}, {"text", "问"}, {"speaker_id", 0}});
  post_json(path(iv, "transcript"), {{"voice_id", "v1"}, {"index", 1}, {"text", "答"}, {"speaker_id", 1}});
  // The background work may still be using the transcript, so it has to end before the state is
  // dropped.
  domains::hr::interview::wait_assist_idle();
  // Drops what this process holds in memory, as if the next request had reached another process.
  // The swap then has to rebuild the sentences and roles from storage.
  hrasr::reset_transcripts_for_tests();
  EXPECT_EQ(post_json(path(iv, "swap-roles"), {{"voice_id", nullptr}}).body["ok"], true);
  EXPECT_EQ(record(iv)["transcript_text"], "候选人: 问\n面试官: 答");
  // A null voice id and no body at all are both accepted. This second swap returns the roles to
  // where they started.
  EXPECT_EQ(call("POST", path(iv, "swap-roles"), "1:hr").status, 200);  // empty body
  EXPECT_EQ(record(iv)["transcript_text"], "面试官: 问\n候选人: 答");
}

// Takes user 1 from no voiceprint through enrolment to a match that settles who the interviewer
// is.
TEST_F(InterviewAsrApiTest, VoiceprintEnrolStatusAndIdentify) {
  const int64_t iv = seed_candidate("c1");
  // The score of 60 is exactly the threshold and has to count as a match; the next test uses 59.9
  // for the other side.
  serve_voiceprint({{"Response", {{"Data", {{"VoicePrintId", "vp-1"}}}, {"RequestId", "r"}}}},
                   {{"Response", {{"Data", {{"Score", 60}}}}}});
  AsrReply status = call("GET", "/api/hr/voiceprint/status", "1:hr");
  EXPECT_EQ(status.body, (Json{{"enrolled", false}, {"enrolled_at", nullptr}}));
  EXPECT_EQ(call("GET", "/api/hr/voiceprint/status", "").status, 401);
  // Not enrolled: the service is not called.
  AsrReply not_enrolled =
      call("POST", path(iv, "identify-speaker"), "1:hr", "PCM", {{"X-Speaker-Id", "2"}, {"X-Voice-Id", "v1"}});
  EXPECT_EQ(not_enrolled.body["reason"], "not_enrolled");
  EXPECT_EQ(tencent_.requests().size(), 0u);
  // Empty audio is refused before the service is called, which the unchanged request count
  // confirms.
  EXPECT_EQ(call("POST", "/api/hr/voiceprint/enroll", "1:hr", "").body["reason"], "empty_audio");
  EXPECT_EQ(tencent_.requests().size(), 0u);
  // The length is given because these are raw bytes and not text.
  AsrReply enrolled = call("POST", "/api/hr/voiceprint/enroll", "1:hr", std::string("\x01\x02", 2));
  EXPECT_EQ(enrolled.body, (Json{{"ok", true}, {"voiceprint_id", "vp-1"}}));
  // The two bytes 01 02 in Base64 are "AQI=", so the audio reached the service complete and
  // encoded.
  EXPECT_EQ(tencent_.requests().at(0).json()["Data"], "AQI=");
  EXPECT_EQ(call("GET", "/api/hr/voiceprint/status", "1:hr").body["enrolled"], true);

  // Three speakers, so the match has to move the interviewer's role to speaker 2 and also settle
  // the other two.
  for (int i = 0; i < 3; ++i)
    post_json(path(iv, "transcript"),
              {{"voice_id", "v1"}, {"index", i}, {"text", "句" + std::to_string(i)}, {"speaker_id", i}});
  AsrReply match =
      call("POST", path(iv, "identify-speaker"), "1:hr", "PCM", {{"X-Speaker-Id", "2"}, {"X-Voice-Id", "v1"}});
  EXPECT_EQ(match.body, (Json{{"ok", true}, {"speaker_id", 2}, {"role", "interviewer"}, {"score", 60.0}}));
  // Speaker 0 was the interviewer by speaking first. After the match speaker 2 is, and both others
  // are candidates, also in sentences stored earlier.
  EXPECT_EQ(record(iv)["transcript_text"], "候选人: 句0\n候选人: 句1\n面试官: 句2");
  // Without a speaker id there is nobody to give the role to.
  EXPECT_EQ(call("POST", path(iv, "identify-speaker"), "1:hr", "PCM", {{"X-Voice-Id", "v1"}}).status, 422);
}

// Three ways for the voiceprint to fail, each answered with a reason in the body, and none may
// change the roles.
TEST_F(InterviewAsrApiTest, VoiceprintBelowThresholdAndServiceErrorsChangeNothing) {
  const int64_t iv = seed_candidate("c1");
  // Sets the voiceprint on the user directly, so no enrolment call is needed.
  storage::update(storage::users_table(), {{"voiceprint_id", "vp-1"}}, storage::Where().eq("id", 1));
  post_json(path(iv, "transcript"), {{"voice_id", "v1"}, {"index", 0}, {"text", "a"}, {"speaker_id", 0}});
  post_json(path(iv, "transcript"), {{"voice_id", "v1"}, {"index", 1}, {"text", "b"}, {"speaker_id", 1}});
  // The score comes as text here and as a number in the test above, and both must be read. The
  // answer returns it as the number 59.9.
  serve_voiceprint({}, {{"Response", {{"Data", {{"Score", "59.9"}}}}}});
  AsrReply below =
      call("POST", path(iv, "identify-speaker"), "1:hr", "PCM", {{"X-Speaker-Id", "1"}, {"X-Voice-Id", "v1"}});
  EXPECT_EQ(below.body, (Json{{"ok", false}, {"reason", "below_threshold"}, {"speaker_id", 1}, {"score", 59.9}}));
  // Now the enrolment answer lacks the voiceprint id and the verification answers with an error.
  // Both arrive as ordinary HTTP answers, so the body has to be examined.
  serve_voiceprint({{"Response", {{"Data", Json::object()}}}},
                   {{"Response", {{"Error", {{"Code", "FailedOperation"}, {"Message", "boom"}}}}}});
  AsrReply err =
      call("POST", path(iv, "identify-speaker"), "1:hr", "PCM", {{"X-Speaker-Id", "1"}, {"X-Voice-Id", "v1"}});
  EXPECT_EQ(err.body["reason"], "verify_error");
  AsrReply bad_enroll = call("POST", "/api/hr/voiceprint/enroll", "1:hr", "PCM");
  EXPECT_EQ(bad_enroll.body["reason"], "enroll_error");
  EXPECT_NE(bad_enroll.body["error"].get<std::string>().find("VoicePrintEnroll 无 VoicePrintId"),
            std::string::npos);
  // Read from the store and not from a reply: speaker 0 is still the interviewer and speaker 1 the
  // candidate, as first assigned.
  const hrasr::TranscriptSnapshot kept = hrasr::read_transcript(iv, kExamTenant);
  EXPECT_EQ(hrasr::build_transcript(kept.segments, kept.roles), "面试官: a\n候选人: b");
}

// Checks the signature against fixed inputs and a fixed result, which the fake peer cannot do
// because it signs with the same function. The day in the credential is the UTC day of the
// timestamp. At 22:13 UTC it is already the next day in China, so using local time would fail
// here.
TEST(Tc3Signature, KnownVector) {
  EXPECT_EQ(hrasr::tc3_authorization("AKIDEXAMPLE", "secretKeyExample", "asr.tencentcloudapi.com",
                                     "application/json; charset=utf-8", R"({"VoiceFormat":0})",
                                     1700000000),
            "TC3-HMAC-SHA256 Credential=AKIDEXAMPLE/2023-11-14/asr/tc3_request, "
            "SignedHeaders=content-type;host, "
            "Signature=ee1ea59084d0f297f4090107f12ac44bb01f3004707bc363346549c884cf7acb");
}

}  // namespace
}  // namespace korvana::webapp
