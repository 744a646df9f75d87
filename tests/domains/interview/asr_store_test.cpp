// Request signing, the transcript store (roles, de-duplication, hydration
// after a restart) and the audio archive, on a real database and folders.
#include <fstream>
#include <thread>
#include <atomic>

#include "src/config/config.hpp"
#include "src/domains/hr/interview/asr/audio_archive.hpp"
#include "src/domains/hr/interview/asr/config.hpp"
#include "src/domains/hr/interview/asr/sign.hpp"
#include "src/domains/hr/interview/asr/transcript_store.hpp"
#include "src/domains/hr/tables/interview_tables.hpp"
#include "src/storage/db.hpp"
#include "tests/domains/interview/interview_fixture.hpp"
#include "tests/support/peak_memory.hpp"
#include "tests/support/env_guard.hpp"

namespace korvana::domains::hr::interview::asr {
namespace {

using korvana::testing::InterviewTest;
using korvana::testing::kExamTenant;

TEST(AsrSign, KnownHmacSha1Vector) {
  // RFC 2202, test case 2.
  const std::string sig = sign_with_key("what do ya want for nothing?", "Jefe");
  EXPECT_EQ(sig, "7/zfauXrL6LSdBbV8YTfnCWafHk=");
  EXPECT_EQ(sig.size(), 28u);
}

TEST(AsrSign, OnlyFreshRealtimeRequestsOfThisAppAreSigned) {
  const int64_t now = 1700000000;
  const std::string ok_query =
      "engine_model_type=16k_zh_en_speaker&expired=1700003600&nonce=42&secretid=AKID1"
      "&timestamp=1700000000&voice_format=1&voice_id=abc-1";
  const std::string base = "asr.cloud.tencent.com/asr/v2/125000?";
  struct Case {
    std::string sign_str;
    bool accepted;
  } cases[] = {
      {base + ok_query, true},
      {"asr.cloud.tencent.com/asr/v2/999?" + ok_query, false},        // another app
      {"evil.example.com/asr/v2/125000?" + ok_query, false},          // another host
      {base + ok_query + "&callback_url=x", false},                   // unknown parameter
      {base + "engine_model_type=16k_zh&expired=1700003600&nonce=42&secretid=OTHER"
              "&timestamp=1700000000&voice_id=v", false},             // another secret id
      {base + "engine_model_type=16k_zh&expired=1700003600&nonce=42&secretid=AKID1"
              "&timestamp=1699990000&voice_id=v", false},             // stale timestamp
      {base + "engine_model_type=16k_zh&expired=1800000000&nonce=42&secretid=AKID1"
              "&timestamp=1700000000&voice_id=v", false},             // expiry too far
      {base + "engine_model_type=16k_zh&expired=1700003600&secretid=AKID1"
              "&timestamp=1700000000&voice_id=v", false},             // no nonce
      {base + "engine_model_type=16k_zh&expired=1700003600&nonce=1&nonce=2&secretid=AKID1"
              "&timestamp=1700000000&voice_id=v", false},             // repeated key
      {"POST\nanything", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(!check_realtime_sign_str(c.sign_str, "125000", "AKID1", now).has_value(), c.accepted)
        << c.sign_str;
}

class AsrSettingsTest : public InterviewTest {
 protected:
  void TearDown() override {
    reset_settings_file_for_tests();
    InterviewTest::TearDown();
  }
};

TEST_F(AsrSettingsTest, SettingsFileIsLoadedOnceAndKeptOwnerOnly) {
  iso_->env().unset("TENCENT_ASR_APPID");
  iso_->env().set("TENCENT_SECRET_ID", "from-env");
  iso_->env().unset("TENCENT_SECRET_KEY");
  const auto file = config::home_app_dir() / kSettingsFileName;
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file) << "TENCENT_ASR_APPID=125000\nTENCENT_SECRET_ID=from-file\nTENCENT_SECRET_KEY=k\n";
  std::filesystem::permissions(file, std::filesystem::perms(0644));
  reset_settings_file_for_tests();
  const AsrCreds creds = get_creds();
  EXPECT_EQ(creds.appid, "125000");
  EXPECT_EQ(creds.secret_id, "from-env");  // the environment wins
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(public_config(), (Json{{"appid", "125000"}, {"secretid", "from-env"},
                                   {"engine_model_type", "16k_zh_en_speaker"}}));
  iso_->env().unset("TENCENT_SECRET_KEY");
  EXPECT_THROW(get_creds(), CredsMissing);
}

class TranscriptStoreTest : public InterviewTest {
 protected:
  static Segment seg(const std::string& voice, int64_t index, std::optional<int64_t> speaker,
                     const std::string& text) {
    return Segment{voice, index, speaker, text, std::nullopt, std::nullopt};
  }
};

TEST_F(TranscriptStoreTest, FirstSpeakerOfEachVoiceSessionIsTheInterviewer) {
  const int64_t iv = seed_candidate("c1");
  ensure(iv, kExamTenant);
  EXPECT_TRUE(append(iv, seg("v1", 0, 0, "你好")));
  EXPECT_TRUE(append(iv, seg("v1", 1, 1, "您好")));
  EXPECT_FALSE(append(iv, seg("v1", 1, 1, "您好")));
  EXPECT_TRUE(append(iv, seg("v2", 0, 1, "继续")));
  EXPECT_TRUE(append(iv, seg("v2", 1, 0, "好的")));
  EXPECT_TRUE(append(iv, seg("v2", 2, -1, "噪音")));
  EXPECT_EQ(role_of(iv, "v1", 0), "interviewer");
  EXPECT_EQ(role_of(iv, "v1", 1), "candidate");
  EXPECT_EQ(role_of(iv, "v2", 1), "interviewer");
  EXPECT_EQ(role_of(iv, "v2", -1), std::nullopt);
  const std::string text = "面试官: 你好\n候选人: 您好\n面试官: 继续\n候选人: 好的\n噪音";
  // Stored as they came (read back as after a restart), the record itself
  // untouched until the stop.
  EXPECT_TRUE(json_str(record(iv), "transcript_text").empty());
  EXPECT_TRUE(record(iv)["transcript_segments"].empty());
  reset_transcripts_for_tests();
  const TranscriptSnapshot stored = read_transcript(iv, kExamTenant);
  EXPECT_EQ(build_transcript(stored.segments, stored.roles), text);
  EXPECT_EQ(finalize(iv, kExamTenant), text);
  const Json row = record(iv);
  EXPECT_EQ(row["transcript_text"], text);
  EXPECT_EQ(row["transcript_segments"].size(), 5u);
  EXPECT_TRUE(row["transcript_segments"][4]["role"].is_null());
  EXPECT_EQ(row["transcript_source"], "tencent_realtime_speaker");
}

TEST_F(TranscriptStoreTest, SetRoleAndSwapStayWithinTheirVoiceSession) {
  const int64_t iv = seed_candidate("c1");
  ensure(iv, kExamTenant);
  append(iv, seg("v1", 0, 0, "a"));
  append(iv, seg("v1", 1, 1, "b"));
  append(iv, seg("v2", 0, 0, "c"));
  append(iv, seg("v2", 1, 1, "d"));
  append(iv, seg("v2", 2, 2, "e"));
  set_speaker_role(iv, "v2", 2, "interviewer");
  EXPECT_EQ(role_of(iv, "v2", 0), "candidate");
  EXPECT_EQ(role_of(iv, "v2", 1), "candidate");
  EXPECT_EQ(role_of(iv, "v1", 0), "interviewer");
  swap_roles(iv, "v1");
  EXPECT_EQ(role_of(iv, "v1", 0), "candidate");
  EXPECT_EQ(role_of(iv, "v2", 2), "interviewer");
  swap_roles(iv);
  EXPECT_EQ(role_of(iv, "v1", 0), "interviewer");
  EXPECT_EQ(role_of(iv, "v2", 2), "candidate");
  EXPECT_EQ(record(iv)["transcript_text"], "面试官: a\n候选人: b\n面试官: c\n面试官: d\n候选人: e");
}

TEST_F(TranscriptStoreTest, LongTextIsCutButSegmentsStayWhole) {
  const int64_t iv = seed_candidate("c1");
  ensure(iv, kExamTenant);
  for (int i = 0; i < 6; ++i) append(iv, seg("v1", i, std::nullopt, std::string(10000, 'a' + i)));
  finalize(iv, kExamTenant);
  const Json row = record(iv);
  EXPECT_EQ(row["transcript_text"].get<std::string>().size(), kTranscriptTextMaxChars);
  EXPECT_EQ(row["transcript_segments"].size(), 6u);
}

TEST_F(TranscriptStoreTest, RestartHydratesRolesWithoutDuplicates) {
  const int64_t iv = seed_candidate("c1");
  ensure(iv, kExamTenant);
  append(iv, seg("v1", 0, 0, "问"));
  append(iv, seg("v1", 1, 1, "答"));
  reset_transcripts_for_tests();  // the process restarts
  ensure(iv, kExamTenant);
  EXPECT_FALSE(append(iv, seg("v1", 1, 1, "答")));
  EXPECT_TRUE(append(iv, seg("v1", 2, 2, "新人")));
  EXPECT_EQ(role_of(iv, "v1", 0), "interviewer");
  EXPECT_EQ(role_of(iv, "v1", 2), "candidate");
  reset_transcripts_for_tests();
  EXPECT_EQ(read_transcript(iv, kExamTenant).segments.size(), 3u);
}

// Each sentence is one row and each speaker's role one row; a record made
// before them, whose sentences sit in its segment list, is read as before
// and goes on with rows; roles changed later win over the list's.
TEST_F(TranscriptStoreTest, SentencesAndRolesAreRowsAndOlderRecordsStillRead) {
  const int64_t iv = seed_candidate("c1");
  storage::update(interview_record_table(),
                  {{"transcript_segments",
                    Json::array({Json{{"voice_id", "v0"}, {"index", 0}, {"speaker_id", 0},
                                      {"role", "interviewer"}, {"text", "旧问"}},
                                 Json{{"voice_id", "v0"}, {"index", 1}, {"speaker_id", 1},
                                      {"role", "candidate"}, {"text", "旧答"}}})}},
                  storage::Where().eq("id", iv));
  ensure(iv, kExamTenant);
  EXPECT_FALSE(append(iv, seg("v0", 1, 1, "旧答")));
  EXPECT_TRUE(append(iv, seg("v1", 0, 0, "新问")));
  EXPECT_TRUE(append(iv, seg("v1", 1, 1, "新答")));
  const storage::Where mine = storage::Where().eq("interview_id", iv);
  EXPECT_EQ(storage::count(interview_transcript_segment_table(), mine), 2);
  EXPECT_EQ(storage::count(interview_transcript_role_table(), mine), 2);
  swap_roles(iv, "v0");
  EXPECT_EQ(record(iv)["transcript_text"], "候选人: 旧问\n面试官: 旧答\n面试官: 新问\n候选人: 新答");
  reset_transcripts_for_tests();
  EXPECT_EQ(finalize(iv, kExamTenant), "候选人: 旧问\n面试官: 旧答\n面试官: 新问\n候选人: 新答");
  // The final list holds every sentence once; read again, nothing doubles.
  EXPECT_EQ(record(iv)["transcript_segments"].size(), 4u);
  EXPECT_EQ(read_transcript(iv, kExamTenant).segments.size(), 4u);
}

// An interview holds at most kTranscriptMaxChars characters of sentences,
// counted in characters (not bytes), across restarts and in older records;
// a sentence past it is refused and not stored, a repeat of a stored one
// is still only a repeat, and the stop still finalises what is stored.
TEST_F(TranscriptStoreTest, SentencesPastTheBoundAreRefusedAndTheStopStillFinalises) {
  struct Case {
    const char* label;
    size_t legacy_chars;  // in the record's segment list before the rows
    size_t row_chars;     // already stored as one row
    bool restart;         // the process restarts before the next sentence
    std::string next;
    bool accepted;
  };
  const std::string han = "字";
  auto repeat = [](const std::string& s, size_t n) {
    std::string out;
    out.reserve(s.size() * n);
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  const std::vector<Case> cases = {
      {"up to the bound", 0, kTranscriptMaxChars - 2, false, "ab", true},
      {"one past it", 0, kTranscriptMaxChars - 2, false, "abc", false},
      {"counted in characters", 0, kTranscriptMaxChars - 2, false, han + han, true},
      {"after a restart", 0, kTranscriptMaxChars - 1, true, "ab", false},
      {"an older record", kTranscriptMaxChars, 0, true, "a", false},
      {"an older record of ten times the bound", 10 * kTranscriptMaxChars, 0, true, "a", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string data_id = "bound" + std::to_string(n++);
    const int64_t iv = seed_candidate(data_id);
    if (c.legacy_chars)
      storage::update(interview_record_table(),
                      {{"transcript_segments",
                        Json::array({Json{{"voice_id", "v0"}, {"index", 0}, {"speaker_id", 0},
                                          {"text", repeat(han, c.legacy_chars)}}})}},
                      storage::Where().eq("id", iv));
    ensure(iv, kExamTenant);
    if (c.row_chars) {
      ASSERT_TRUE(append(iv, seg("v1", 0, 0, std::string(c.row_chars, 'x'))));
    }
    if (c.restart) {
      reset_transcripts_for_tests();
      ensure(iv, kExamTenant);
    }
    if (c.accepted) {
      EXPECT_TRUE(append(iv, seg("v1", 1, 1, c.next)));
    } else {
      EXPECT_THROW(append(iv, seg("v1", 1, 1, c.next)), TranscriptLimitError);
    }
    EXPECT_EQ(storage::count(interview_transcript_segment_table(),
                             storage::Where().eq("interview_id", iv).eq("sentence_index", 1)),
              c.accepted ? 1 : 0);
    if (c.row_chars) {
      EXPECT_FALSE(append(iv, seg("v1", 0, 0, "x")));  // a repeat stays a repeat
    }
    EXPECT_FALSE(finalize(iv, kExamTenant).empty());
    EXPECT_EQ(record(iv)["status"], "completed");
  }
}

// Each bound of an interview's transcript at its edge: what is held (some
// stored before a restart), the next sentence, and whether it is taken.
// A blank sentence is refused whatever is held; posters at once at the
// bound get one place between them; the stop still finalises.
TEST_F(TranscriptStoreTest, ATranscriptRefusesPastItsBounds) {
  // `count` sentences of `speakers` speakers stored as rows (one
  // transaction), each `text` with voice id `voice`.
  auto hold = [](int64_t iv, size_t count, size_t speakers, const std::string& voice,
                 const std::string& text) {
    storage::db().transaction([&](storage::Connection& c) {
      for (size_t i = 0; i < count; ++i)
        storage::insert(c, interview_transcript_segment_table(),
                        {{"tenant_id", kExamTenant},
                         {"interview_id", iv},
                         {"voice_id", voice},
                         {"sentence_index", static_cast<int64_t>(i)},
                         {"speaker_id", static_cast<int64_t>(i % std::max<size_t>(1, speakers))},
                         {"text", text}});
    });
  };
  const std::string long_voice(128, 'v');
  std::string held_text;
  for (int i = 0; i < 20; ++i) held_text += "字";
  const size_t per_row = stored_bytes(seg(long_voice, 0, 0, held_text));
  const size_t room = kTranscriptMaxStoredBytes % per_row;  // left after the held rows
  ASSERT_GT(room, 1 + kTranscriptRowBytes);
  struct Case {
    const char* label;
    size_t held, speakers;
    std::string voice;  // of the held sentences and the next one
    std::string text;   // of each held sentence
    Segment next;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"one character, nothing held", 0, 1, "v", "嗯", seg("v", 0, 0, "嗯"), true},
      {"sentences up to the bound", kTranscriptMaxSentences - 1, 1, "v", "嗯",
       seg("v", 1000000, 0, "嗯"), true},
      {"one sentence past it", kTranscriptMaxSentences, 1, "v", "嗯", seg("v", 1000000, 0, "嗯"),
       false},
      {"speakers up to the bound", kTranscriptMaxSpeakers - 1, kTranscriptMaxSpeakers - 1, "v",
       "嗯", seg("v", 1000000, 100000, "嗯"), true},
      {"a new speaker past it", kTranscriptMaxSpeakers, kTranscriptMaxSpeakers, "v", "嗯",
       seg("v", 1000000, 100000, "嗯"), false},
      {"a known speaker at the speaker bound", kTranscriptMaxSpeakers, kTranscriptMaxSpeakers, "v",
       "嗯", seg("v", 1000000, 3, "嗯"), true},
      {"a sentence with no speaker at the speaker bound", kTranscriptMaxSpeakers,
       kTranscriptMaxSpeakers, "v", "嗯", seg("v", 1000000, std::nullopt, "嗯"), true},
      // Long keys fill the stored bytes before the characters: 128-byte
      // voice ids with 20-character sentences.
      {"stored bytes up to the bound", kTranscriptMaxStoredBytes / per_row, 1, long_voice, held_text,
       seg("v", 1000000, 0, std::string(room - 1 - kTranscriptRowBytes, 'y')), true},
      {"one byte past it", kTranscriptMaxStoredBytes / per_row, 1, long_voice, held_text,
       seg("v", 1000000, 0, std::string(room - 1 - kTranscriptRowBytes + 1, 'y')), false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const int64_t iv = seed_candidate("tb" + std::to_string(n++));
    hold(iv, c.held, c.speakers, c.voice, c.text);
    ensure(iv, kExamTenant);  // a restart reads what is held
    if (c.accepted) {
      EXPECT_TRUE(append(iv, c.next));
    } else {
      EXPECT_THROW(append(iv, c.next), TranscriptLimitError);
    }
    EXPECT_EQ(storage::count(interview_transcript_segment_table(),
                             storage::Where().eq("interview_id", iv)),
              static_cast<int64_t>(c.held + (c.accepted ? 1 : 0)));
    for (const char* blank : {"", " ", "\u3000\n"})
      EXPECT_THROW(append(iv, seg("v", 2000000, 0, blank)), TranscriptBlankError);
    if (c.held > 0) {
      EXPECT_FALSE(append(iv, seg(c.voice, 0, 0, "x")));  // a repeat stays a repeat
    }
    EXPECT_FALSE(finalize(iv, kExamTenant).empty());
    EXPECT_EQ(record(iv)["status"], "completed");
  }

  // A two-person talk whose recognizer reconnected five hundred times (a
  // new voice id each time) is no flood of speakers.
  {
    const int64_t talk = seed_candidate("tb-reconnects");
    ensure(talk, kExamTenant);
    for (int v = 0; v < 500; ++v)
      for (int64_t speaker : {0, 1})
        EXPECT_TRUE(append(talk, seg("v" + std::to_string(v), speaker, speaker, "嗯")))
            << "voice " << v << " speaker " << speaker;
  }

  // Eight posters at once, one place left: one sentence is taken.
  const int64_t iv = seed_candidate("tb-race");
  hold(iv, kTranscriptMaxSentences - 1, 2, "v", "嗯");
  ensure(iv, kExamTenant);
  std::atomic<int> taken{0}, refused{0};
  std::vector<std::thread> posters;
  for (int i = 0; i < 8; ++i)
    posters.emplace_back([&, i] {
      try {
        if (append(iv, seg("w", i, 0, "好"))) ++taken;
      } catch (const TranscriptLimitError&) {
        ++refused;
      }
    });
  for (auto& p : posters) p.join();
  EXPECT_EQ(taken.load(), 1);
  EXPECT_EQ(refused.load(), 7);
  EXPECT_EQ(storage::count(interview_transcript_segment_table(),
                           storage::Where().eq("interview_id", iv)),
            static_cast<int64_t>(kTranscriptMaxSentences));
}

TEST_F(TranscriptStoreTest, FinalizeAfterRestartRebuildsFromStoredSegments) {
  const int64_t iv = seed_candidate("c1");
  ensure(iv, kExamTenant);
  append(iv, seg("v1", 0, 0, "问"));
  append(iv, seg("v1", 1, 1, "答"));
  reset_transcripts_for_tests();
  EXPECT_EQ(finalize(iv, kExamTenant), "面试官: 问\n候选人: 答");
  const Json row = record(iv);
  EXPECT_EQ(row["status"], "completed");
  EXPECT_EQ(row["asr_status"], "done");
  EXPECT_FALSE(row["transcript_pulled_at"].is_null());
  EXPECT_EQ(triggered_, std::vector<std::string>{"c1/c1"});
  // A stop of an interview that never heard a sentence finalises nothing.
  const int64_t quiet = seed_candidate("c2");
  EXPECT_EQ(finalize(quiet, kExamTenant), "");
  EXPECT_EQ(record(quiet)["status"], "scheduled");
  EXPECT_EQ(triggered_.size(), 1u);
}

TEST_F(TranscriptStoreTest, ARepeatedStopFinalisesNothingAgain) {
  const int64_t iv = seed_candidate("c1");
  ensure(iv, kExamTenant);
  append(iv, seg("v1", 0, 0, "问"));
  append(iv, seg("v1", 1, 1, "答"));
  EXPECT_EQ(finalize(iv, kExamTenant), "面试官: 问\n候选人: 答");
  ASSERT_EQ(triggered_.size(), 1u);
  const std::string pulled = json_str(record(iv), "transcript_pulled_at");
  // A second stop (a double click, another device, or after a restart).
  EXPECT_EQ(finalize(iv, kExamTenant), "");
  reset_transcripts_for_tests();
  EXPECT_EQ(finalize(iv, kExamTenant), "");
  EXPECT_EQ(triggered_.size(), 1u) << "the evaluation ran once";
  EXPECT_EQ(json_str(record(iv), "transcript_pulled_at"), pulled) << "the record was not rewritten";
  // Sentences after the stop start again; their stop finalises the whole talk.
  ensure(iv, kExamTenant);
  append(iv, seg("v1", 2, 1, "补充"));
  EXPECT_EQ(finalize(iv, kExamTenant), "面试官: 问\n候选人: 答\n候选人: 补充");
  EXPECT_EQ(triggered_.size(), 2u);
}

class AudioArchiveTest : public InterviewTest {
 protected:
  void SetUp() override {
    InterviewTest::SetUp();
    ArchiveHooks hooks;
    hooks.temp_dir = tmp_.path();
    hooks.upload = [this](const std::filesystem::path& file, const std::string& tenant,
                          const std::string& name) -> std::optional<std::string> {
      uploads_.push_back(tenant + "/" + name);
      if (fail_uploads_ > 0) {
        --fail_uploads_;
        return std::nullopt;
      }
      std::ifstream in(file, std::ios::binary);
      uploaded_.assign(std::istreambuf_iterator<char>(in), {});
      return "local://audio/" + tenant + "/" + name;
    };
    hooks.download = [this](const std::string&, const std::filesystem::path& dst) {
      std::ofstream(dst, std::ios::binary) << prev_wav_;
      return true;
    };
    hooks.sleep = [this](std::chrono::milliseconds d) { waits_.push_back(d.count()); };
    set_archive_hooks(hooks);
  }
  korvana::testing::TempDir tmp_;
  std::vector<std::string> uploads_;
  std::vector<long long> waits_;
  std::string uploaded_;
  std::string prev_wav_;
  int fail_uploads_ = 0;
};

TEST_F(AudioArchiveTest, ChunksJoinInNumberOrderAndRepeatsAreRefused) {
  ensure_archive(7, kExamTenant);
  EXPECT_TRUE(append_chunk(7, 10, "CC"));
  EXPECT_TRUE(append_chunk(7, 2, "BB"));
  EXPECT_FALSE(append_chunk(7, 2, "XX"));
  EXPECT_TRUE(append_chunk(7, 1, "AA"));
  EXPECT_TRUE(has_pending_audio(7));
  auto uri = close_archive(7, "ignored");
  ASSERT_TRUE(uri.has_value());
  EXPECT_EQ(*uri, "local://audio/c1/interview_7.wav");
  EXPECT_EQ(uploaded_, make_wav("AABBCC", 16000));
  EXPECT_EQ(uploaded_.substr(0, 4), "RIFF");
  EXPECT_FALSE(std::filesystem::exists(chunk_dir(7)));
  EXPECT_FALSE(has_pending_audio(7));
}

TEST_F(AudioArchiveTest, ChunkPastTheBoundIsRefusedAndStoredAudioStays) {
  korvana::testing::EnvGuard env;
  env.set("ASR_AUDIO_MAX_BYTES", "10");
  ensure_archive(12, kExamTenant);
  EXPECT_TRUE(append_chunk(12, 1, "AAAA"));
  EXPECT_TRUE(append_chunk(12, 2, "BBBB"));
  EXPECT_THROW(append_chunk(12, 3, "CCC"), AudioLimitError);
  EXPECT_FALSE(std::filesystem::exists(chunk_dir(12) / "3.pcm"));
  EXPECT_TRUE(append_chunk(12, 3, "CC"));
  // After a restart the bound counts the chunks already on disk.
  reset_archive_tenants_for_tests();
  EXPECT_THROW(append_chunk(12, 4, "D"), AudioLimitError);
  ASSERT_TRUE(close_archive(12, kExamTenant).has_value());
  EXPECT_EQ(uploaded_, make_wav("AAAABBBBCC", 16000));
  // A stored stop starts the count again.
  EXPECT_TRUE(append_chunk(12, 5, "DDDDDDDDDD"));
}

// The stop joins 64 MiB of chunks after a 16 MiB earlier recording in one
// pass through a small buffer: its peak memory stays below half the audio,
// so the audio is never held whole, let alone twice.
TEST_F(AudioArchiveTest, TheStopHoldsTheAudioOnceAtMost) {
  constexpr size_t kChunk = 2u << 20, kChunks = 32, kPrev = 16u << 20;
  std::string chunk(kChunk, 'n');
  {
    std::string prev_pcm(kPrev, 'p');
    prev_wav_ = make_wav(prev_pcm, 16000);
  }
  uint64_t uploaded_size = 0;
  std::string head, seam, tail;
  ArchiveHooks hooks;
  hooks.upload = [&](const std::filesystem::path& file, const std::string& tenant,
                     const std::string& name) -> std::optional<std::string> {
    uploaded_size = std::filesystem::file_size(file);
    std::ifstream in(file, std::ios::binary);
    head.resize(44);
    in.read(head.data(), 44);
    seam.resize(2);
    in.seekg(static_cast<std::streamoff>(44 + kPrev - 1));
    in.read(seam.data(), 2);
    tail.resize(1);
    in.seekg(-1, std::ios::end);
    in.read(tail.data(), 1);
    return "local://audio/" + tenant + "/" + name;
  };
  hooks.download = [this](const std::string&, const std::filesystem::path& dst) {
    std::ofstream(dst, std::ios::binary) << prev_wav_;
    return true;
  };
  hooks.temp_dir = tmp_.path();
  set_archive_hooks(hooks);
  ensure_archive(13, kExamTenant);
  for (size_t i = 1; i <= kChunks; ++i) ASSERT_TRUE(append_chunk(13, static_cast<int64_t>(i), chunk));

  korvana::testing::PeakMemory peak;
  ASSERT_TRUE(close_archive(13, kExamTenant, 16000, std::string("local://prev.wav")).has_value());
  const size_t audio = kPrev + kChunk * kChunks;
  EXPECT_LT(peak.growth(), audio / 2);
  EXPECT_EQ(uploaded_size, 44 + audio);
  // 80 MiB is 0x05000000 bytes of samples.
  EXPECT_EQ(head, "RIFF" + std::string("\x24\x00\x00\x05", 4) + "WAVEfmt " +
                      make_wav("", 16000).substr(16, 20) + "data" +
                      std::string("\x00\x00\x00\x05", 4));
  EXPECT_EQ(seam, "pn");
  EXPECT_EQ(tail, "n");
  set_archive_hooks({});  // the hooks above refer to this test's locals
}

TEST_F(AudioArchiveTest, NothingNewKeepsTheEarlierAddress) {
  EXPECT_EQ(close_archive(8, kExamTenant, 16000, std::string("local://old.wav")), "local://old.wav");
  ensure_archive(8, kExamTenant);
  EXPECT_EQ(close_archive(8, kExamTenant), std::nullopt);
  EXPECT_TRUE(uploads_.empty());
}

TEST_F(AudioArchiveTest, FailedUploadsKeepEverythingForTheNextStop) {
  ensure_archive(9, kExamTenant);
  append_chunk(9, 1, "AA");
  fail_uploads_ = 3;
  EXPECT_EQ(close_archive(9, kExamTenant), std::nullopt);
  EXPECT_EQ(waits_, (std::vector<long long>{1000, 2000}));
  EXPECT_TRUE(has_pending_audio(9));
  // After a restart the kept chunks go out under the stop request's tenant.
  reset_archive_tenants_for_tests();
  append_chunk(9, 2, "BB");
  auto uri = close_archive(9, "c9");
  ASSERT_TRUE(uri.has_value());
  EXPECT_EQ(uploads_.back(), "c9/interview_9.wav");
  EXPECT_EQ(uploaded_, make_wav("AABB", 16000));
}

TEST_F(AudioArchiveTest, EarlierRecordingIsPrependedOnlyWhenItsFormatFits) {
  ensure_archive(11, kExamTenant);
  append_chunk(11, 1, "NEW!");
  prev_wav_ = make_wav("OLD!", 8000);
  EXPECT_EQ(close_archive(11, kExamTenant, 16000, std::string("local://prev.wav")), std::nullopt);
  EXPECT_TRUE(has_pending_audio(11));
  EXPECT_TRUE(uploads_.empty());
  prev_wav_ = make_wav("OLD!", 16000);
  ASSERT_TRUE(close_archive(11, kExamTenant, 16000, std::string("local://prev.wav")).has_value());
  EXPECT_EQ(uploaded_, make_wav("OLD!NEW!", 16000));
  EXPECT_FALSE(std::filesystem::exists(tmp_.path() / "asr_prev_11.wav"));
}

}  // namespace
}  // namespace korvana::domains::hr::interview::asr
