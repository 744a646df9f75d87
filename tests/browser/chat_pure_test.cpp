// Conversation facts, job-scope match, the job filter's matching and the
// pause between candidates: pure tables, no page.
#include <gtest/gtest.h>

#include "src/browser/chat/chat_page.hpp"
#include "src/browser/chat/conversation.hpp"
#include "src/browser/chat/scope_match.hpp"
#include "src/core/text.hpp"
#include "tests/support/env_guard.hpp"

namespace korvana::browser::chat {
namespace {

using std::chrono::milliseconds;
using testing::EnvGuard;

// Takes the role first so the tables read like a dialogue, whereas make wants the text first. Both
// are strings, so swapping them by mistake would still compile.
ConversationMessage M(const std::string& role, const std::string& text) {
  return ConversationMessage::make(text, role);
}

// Stands in for the keyword configuration as a lookup by name. An unknown name throws instead of
// returning an empty list, so a detector that asks for a list not given here fails the test rather
// than quietly finding no match.
StepKeywords test_keywords() {
  return {[](const std::string& name) -> std::vector<std::string> {
    if (name == "rejection_keywords") return {"不太合适", "很遗憾"};
    if (name == "invite_interview_keywords") return {"面试邀请", "来面试"};
    if (name == "greeting_keywords") return {"您好", "你好"};
    throw std::runtime_error("step_keywords." + name + " missing");
  }};
}

// An epoch is what follows the latest system notice of a job change. The boundary is that notice's
// index, or -1 without one, and the notice itself is not part of the epoch. In the row with two
// notices they sit at 0 and 2 of five messages, so the boundary is 2 and messages 3 and 4 remain.
TEST(ChatConversation, EpochCutsAtTheLatestJobChangeNotice) {
  struct Case {
    std::string name;
    Messages messages;
    int boundary;
    size_t epoch_size;
  };
  std::vector<Case> cases = {
      {"none", {M("self", "您好"), M("candidate", "在")}, -1, 2},
      {"one",
       {M("self", "您好"), M("system", "该牛人更换了与您沟通的职位"), M("candidate", "hi")},
       1,
       1},
      {"two, the second wins",
       {M("system", "沟通职位已更换"), M("self", "您好"), M("system", " 沟通的职位已更换 "),
        M("candidate", "a"), M("candidate", "b")},
       2,
       2},
      {"notice last", {M("self", "您好"), M("system", "更换了与您沟通的职位")}, 1, 0},
  };
  for (const auto& c : cases) {
    EpochInfo e = current_conversation_epoch_info(c.messages);
    EXPECT_EQ(e.boundary_index, c.boundary) << c.name;
    EXPECT_EQ(e.messages.size(), c.epoch_size) << c.name;
    if (c.boundary < 0) {
      EXPECT_EQ(e.boundary_text, "") << c.name;
    }
  }
  // The notice is 407 characters long and its stored text stops at 200. The limit is counted in
  // characters, not bytes, because each Chinese character takes three bytes in UTF-8.
  std::string long_notice = "沟通职位已更换" + std::string(400, 'x');
  EXPECT_EQ(
      core::utf8_length(current_conversation_epoch_info({M("system", long_notice)}).boundary_text),
      200u);
}

// One message of ours can match several steps but sets just the one that ranks higher: rejection
// over greeting, screening over invitation. Flags from different messages add up, so a greeting
// followed by a rejection leaves both set.
TEST(ChatConversation, StepFlagsFollowPrecedenceAndTheEpoch) {
  struct Case {
    std::string name;
    Messages messages;
    StepsDone want;
  };
  // The order is greeting, resume request, screening, invitation, rejection. With five adjacent
  // bools, a swapped pair compiles and merely tests the wrong flag.
  auto steps = [](bool g, bool r, bool s, bool i, bool rej) { return StepsDone{g, r, s, i, rej}; };
  std::vector<Case> cases = {
      {"greeting", {M("self", "您好，看了您的简历")}, steps(true, false, false, false, false)},
      {"rejection beats greeting",
       {M("self", "您好，很遗憾不太合适")},
       steps(false, false, false, false, true)},
      {"screening beats invitation",
       {M("self", "1. 能否来面试？2、是否接受出差？请回复是或否")},
       steps(false, false, true, false, false)},
      {"numbered without 是/否 or 回复 is an invitation",
       {M("self", "1. 面试邀请 2. 地点")},
       steps(false, false, false, true, false)},
      {"system notice sets request_resume",
       {M("system", "简历请求已发送")},
       steps(false, true, false, false, false)},
      {"candidate words never count",
       {M("candidate", "您好，很遗憾，面试邀请")},
       steps(false, false, false, false, false)},
      {"greeting before a job change is forgotten",
       {M("self", "您好"), M("system", "简历请求已发送"),
        M("system", "该牛人更换了与您沟通的职位")},
       steps(false, false, false, false, false)},
      {"flags only turn on",
       {M("self", "您好"), M("self", "很遗憾")},
       steps(true, false, false, false, true)},
  };
  for (const auto& c : cases) {
    // The epoch is cut before detection, so a greeting and a resume request made for the previous
    // job leave no flag behind.
    StepsDone got = detect_steps(current_conversation_epoch(c.messages), test_keywords());
    EXPECT_EQ(Json(got), Json(c.want)) << c.name;
  }
  // Without keyword lists, detection fails once a message of ours needs one.
  StepKeywords none{
      [](const std::string& n) -> std::vector<std::string> { throw std::runtime_error(n); }};
  // The resume request notice is recognised without the keyword lists. Loading the lists up front,
  // before looking at who spoke, would make this line throw.
  EXPECT_NO_THROW(detect_steps({M("candidate", "在吗"), M("system", "简历请求已发送")}, none));
  EXPECT_THROW(detect_steps({M("self", "您好")}, none), std::runtime_error);
}

TEST(ChatConversation, ScreeningPattern) {
  struct Case {
    std::string text;
    bool want;
  };
  // Numbering and a request for an answer are both needed: one numbered question with 请回复 fails,
  // and so do two numbered items with no such request. The second number need not be 2, as the row
  // with 1 and 3 shows.
  for (const auto& c : std::vector<Case>{{"1. 能到岗吗 2. 有经验吗 是/否", true},
                                         {"1、能到岗吗 3、请回复", true},
                                         {"1. 能到岗吗 请回复", false},
                                         {"2. 3. 是 否", false},
                                         {"1. x 2. y", false}}) {
    EXPECT_EQ(is_screening(c.text), c.want) << c.text;
  }
}

// A text may name several states, and arrival outranks cancellation. The phrase 面试邀请 inside a
// refusal does not turn it into an acceptance, and a question about the interview time gives no
// state.
TEST(ChatConversation, InterviewStateFromTextAndConversation) {
  struct TextCase {
    std::string text;
    std::string status;
  };
  for (const auto& c : std::vector<TextCase>{{"对方已到场，面试已取消", "arrived"},
                                             {"候选人拒绝了面试邀请", "declined"},
                                             {"面试邀请已取消", "cancelled"},
                                             {"已确认面试", "accepted"},
                                             {"   ", "none"},
                                             {"请问明天几点来面试？", "none"},
                                             {"好的", "none"}}) {
    InterviewState s = detect_interview_state_from_text(c.text);
    EXPECT_EQ(s.status, c.status) << c.text;
    EXPECT_EQ(s.role, "system");
  }
  // 503 characters go in and the evidence kept is 300, again counted in characters.
  EXPECT_EQ(core::utf8_length(
                detect_interview_state_from_text("已到场" + std::string(500, 'x')).evidence),
            300u);

  struct ConvCase {
    std::string name;
    Messages messages;
    std::string status;
    bool boundary_ignored;
  };
  // Within the epoch the newest system notice decides, so a cancellation after an acceptance gives
  // cancelled. In the last row the notice at index 1 leaves just the candidate's reply, which
  // gives none, and the flag tells that earlier messages were passed over.
  std::vector<ConvCase> cases = {
      {"newest first",
       {M("system", "同意了面试邀请"), M("system", "面试已取消")},
       "cancelled",
       false},
      {"our own words ignored",
       {M("system", "同意了面试邀请"), M("self", "面试已取消")},
       "accepted",
       false},
      {"the candidate's words are no fact",
       {M("candidate", "请问明天几点来面试？"), M("candidate", "我已到场，拒绝了面试邀请")},
       "none",
       false},
      {"before the job change ignored",
       {M("system", "同意了面试邀请"), M("system", "沟通职位已更换"), M("candidate", "好的")},
       "none",
       true},
  };
  for (const auto& c : cases) {
    InterviewState s = detect_interview_state_in_messages(c.messages);
    EXPECT_EQ(s.status, c.status) << c.name;
    EXPECT_EQ(s.source, "boss_detail_conversation") << c.name;
    EXPECT_EQ(s.epoch_boundary_ignored, c.boundary_ignored) << c.name;
  }
}

TEST(ChatConversation, ResumeRepliesAndRepeatChecks) {
  // This text holds a .pdf name but still asks for consent, so the file has not arrived. Counting
  // it as sent would take an unanswered offer for a received resume.
  Messages offer = {M("self", "您好"),
                    M("candidate", "想发送加密附件简历给您，您是否同意 张三.pdf")};
  EXPECT_FALSE(candidate_has_sent_resume(offer));
  // The extension matches in upper case too. The resume counts as sent even with a later message
  // after it, while the check on the last message looks at that later one.
  Messages sent = {M("self", "请发简历"), M("candidate", "张三_简历.PDF"),
                   M("candidate", "还有问题吗")};
  EXPECT_TRUE(candidate_has_sent_resume(sent));
  EXPECT_FALSE(candidate_last_msg_is_resume(sent));  // a question after the resume
  EXPECT_TRUE(candidate_last_msg_is_resume({M("candidate", "点击预览附件简历")}));
  EXPECT_FALSE(candidate_has_sent_resume({M("system", "x.pdf")}));

  // With no message of ours, a candidate's message counts as new. An empty chat has none, and a
  // system notice after our reply does not make the candidate's older words new again.
  EXPECT_TRUE(candidate_has_new_msg_after_me({M("candidate", "在")}));
  EXPECT_FALSE(candidate_has_new_msg_after_me({}));
  EXPECT_FALSE(
      candidate_has_new_msg_after_me({M("candidate", "在"), M("self", "好"), M("system", "x")}));
  EXPECT_TRUE(candidate_has_new_msg_after_me({M("self", "好"), M("candidate", "在")}));

  Messages mixed = {M("candidate", "a"), M("system", "简历请求已发送"), M("candidate", "b"),
                    M("candidate", "c")};
  EXPECT_EQ(last_candidate_message(mixed), "c");
  // The limit keeps the newest messages but returns them in chat order, so b comes before c.
  EXPECT_EQ(candidate_messages(mixed, 2), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(last_candidate_message({M("system", "x")}), std::nullopt);

  // The stray spaces are deliberate: the match ignores whitespace, so a text that the page shows
  // with extra spaces is still recognised.
  Messages mine = {M("self", "您好 ，我们 公司正在招聘Java开发工程师"),
                   M("candidate", "想问问薪资待遇怎么样呢")};
  struct Case {
    std::string keyword;
    bool want;
  };
  // The long keyword is cut to 您好，我们公司正在招聘J, its first 12 characters, so its missing tail does not
  // matter. Two texts that share such a start therefore count as the same one. A blank keyword
  // must answer false, since an empty string is contained in any message.
  for (const auto& c :
       std::vector<Case>{{"   ", false},
                         {"您好，我们公司正在招聘Java开发工程师，期待回复", true},  // first 12 only
                         {"我们公司", true},
                         {"想问问薪资", false}}) {  // candidate text does not count
    EXPECT_EQ(i_have_sent_containing(mine, c.keyword), c.want) << c.keyword;
  }
}

TEST(ChatConversation, SnapshotWithoutBoundaryAndWithCardFlags) {
  Messages ms = {M("self", "您好"), M("candidate", "想发送附件简历"), M("candidate", "  ")};
  // The two bools are the pending card and the handled card, in that order. The candidate's words
  // offer a resume, yet nothing is pending, because the flag comes from the argument and not from
  // the text.
  StateBundle b = build_state_bundle(ms, false, true, test_keywords());
  EXPECT_TRUE(b.snapshot.steps.greeting);
  EXPECT_TRUE(b.snapshot.encrypted_card_handled);
  EXPECT_FALSE(b.snapshot.has_pending_encrypted);
  EXPECT_TRUE(b.snapshot.has_new_msg);
  // The epoch is present even when no notice was found, with -1 as its boundary. ASSERT stops here
  // because the next lines dereference the optional.
  ASSERT_TRUE(b.snapshot.conversation_epoch);
  EXPECT_EQ(b.snapshot.conversation_epoch->boundary_index, -1);
  EXPECT_EQ(b.snapshot.conversation_epoch->boundary_text, "");
  Json j = b.to_json();
  EXPECT_EQ(j["messages"].size(), 2u);  // blank text left out
  EXPECT_EQ(j["interview_state"]["status"], "none");
}

TEST(ChatScope, ExpectedJob) {
  struct Case {
    std::optional<std::string> base;
    std::optional<std::string> want;
  };
  // The city before the dot and a trailing salary range are removed: 北京·Java开发 15-25K leaves
  // Java开发. A single amount such as 8千 is not a range and stays. When nothing is left the answer
  // is nullopt, not an empty string.
  std::vector<Case> cases = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"张三 28岁\n期望：北京·Java开发 15-25K\n工作经历", "Java开发"},
      {"期望: 上海 · 产品经理", "产品经理"},
      {"期望：深圳·3-8K", std::nullopt},  // only a place and a salary
      {"期望：  销售代表 8千", "销售代表 8千"},
      {"期望：运营 5万-8万", "运营"},
      {"期望：\n\n数据分析", "数据分析"},
      {"没有期望一行", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extract_expected_job(c.base), c.want) << c.base.value_or("<none>");
  }
}

TEST(ChatScope, MismatchTable) {
  ScopeJob java{"Java开发工程师", {"后端", "Spring"}};
  // A scope with an empty title differs from no scope at all: without a scope nothing is blocked,
  // but here a usable site job has nothing to match and is a mismatch.
  ScopeJob empty{"", {}};
  struct Case {
    std::string name;
    std::vector<std::string> jobs;
    std::optional<std::string> base;
    std::optional<ScopeJob> scope;
    bool mismatch;
    std::string reason_prefix;
  };
  // A hit on the site job settles the verdict, and a differing expectation is then merely noted in
  // the reason. The overlap rule needs three shared characters: 发工程部 shares 发, 工 and 程 with the
  // title and hits, while 开发经理 shares 开 and 发 and misses.
  std::vector<Case> cases = {
      {"no scope", {"销售"}, std::nullopt, std::nullopt, false, "no_scope"},
      {"generic site job, no info", {"不限"}, std::nullopt, java, false, "no_signal"},
      {"empty scope, site job",
       {"销售"},
       std::nullopt,
       empty,
       true,
       "all_boss_jobs_mismatch scope='' signals=['销售']"},
      {"empty scope, nothing usable", {"其他职位", ""}, std::nullopt, empty, false, "no_signal"},
      {"site job contains title, expectation differs",
       {"高级Java开发工程师"},
       "期望：北京·销售 5-8K",
       java,
       false,
       "boss_job_hit(scope_title_in_sig('高级java开发工程师')); "
       "expected_diff_but_not_blocking('销售')"},
      {"site job inside title",
       {"Java开发"},
       std::nullopt,
       java,
       false,
       "boss_job_hit(sig_in_scope_title('java开发'))"},
      {"three CJK characters in another order",
       {"发工程部"},
       std::nullopt,
       java,
       false,
       "boss_job_hit(char_overlap('发工程部', 3))"},
      {"two CJK characters miss", {"开发经理"}, std::nullopt, java, true, "all_boss_jobs_mismatch"},
      {"keyword containing the whole signal",
       {"后"},
       std::nullopt,
       java,
       false,
       "boss_job_hit(keyword_hit('后端' via '后'))"},
      {"case does not matter",
       {"SPRING工程"},
       std::nullopt,
       java,
       false,
       "boss_job_hit(keyword_hit('spring'"},
      {"expected hit without site job",
       {},
       "期望：Java开发",
       java,
       false,
       "expected_hit(sig_in_scope_title('java开发'))"},
      {"expected miss",
       {"销售"},
       "期望：杭州·会计 6-9K",
       java,
       true,
       "expected_mismatch scope='java开发工程师' expected='会计' boss_jobs=['销售']"},
      {"expected generic counts as absent",
       {"销售"},
       "期望：不限",
       java,
       true,
       "all_boss_jobs_mismatch"},
      {"both hit",
       {"Java开发"},
       "期望：后端开发",
       java,
       false,
       "boss_job_hit(sig_in_scope_title('java开发')); expected_hit(keyword_hit('后端' via "
       "'后端开发'))"},
  };
  for (const auto& c : cases) {
    ScopeVerdict v = is_scope_mismatch(c.jobs, c.base, c.scope);
    EXPECT_EQ(v.mismatch, c.mismatch) << c.name << ": " << v.reason;
    // rfind with position 0 can match only at the start, which makes this a prefix test. Rows may
    // thus give just the head of a long reason.
    EXPECT_EQ(v.reason.rfind(c.reason_prefix, 0), 0u) << c.name << ": " << v.reason;
  }
}

TEST(ChatJobFilter, SameJobOnlyOnEqualityAfterTheTail) {
  struct Case {
    std::string a, b;
    bool want;
  };
  // The part from the underscore on is dropped, then outer spaces and letter case are ignored:
  // "Java开发 _ 北京 20-30K" becomes java开发. Two empty names do not match, so a label that could not
  // be read never passes for the wanted job.
  for (const auto& c :
       std::vector<Case>{{"Java开发 _ 北京 20-30K", "java开发", true},
                         {"Java开发_北京", " Java开发 ", true},
                         {"Java开发 _ 北京", "Java", false},  // a prefix is another job
                         {"Java", "Java开发", false},
                         {"", "", false},
                         {"全部职位", "全部职位", true}}) {
    EXPECT_EQ(job_filter_matches(c.a, c.b), c.want) << c.a << " | " << c.b;
  }
}

TEST(ChatPacing, NaturalPauseTable) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    // The number of ranges is also the number of waits expected, in order: the base pause, then
    // the long one, then the break.
    std::vector<std::pair<double, double>> waits_s;  // the range of each wait
  };
  // Probabilities of 0 and 1 take chance out of whether an extra wait happens, leaving just its
  // length random. Rows that do not set the interval expect the default of 1.5 to 4 seconds.
  std::vector<Case> cases = {
      {"max below min gives exactly the min",
       {{"CANDIDATE_INTERVAL_MIN", "2"},
        {"CANDIDATE_INTERVAL_MAX", "1"},
        {"CANDIDATE_LONG_PROB", "0"},
        {"CANDIDATE_BREAK_PROB", "0"}},
       {{2, 2}}},
      {"no extras", {{"CANDIDATE_LONG_PROB", "0"}, {"CANDIDATE_BREAK_PROB", "0"}}, {{1.5, 4.0}}},
      {"both extras",
       {{"CANDIDATE_LONG_PROB", "1"},
        {"CANDIDATE_BREAK_PROB", "1"},
        {"CANDIDATE_LONG_MIN", "8"},
        {"CANDIDATE_LONG_MAX", "9"},
        {"CANDIDATE_BREAK_MIN", "15"},
        {"CANDIDATE_BREAK_MAX", "16"}},
       {{1.5, 4.0}, {8, 9}, {15, 16}}},
  };
  for (const auto& c : cases) {
    EnvGuard env;
    for (const auto& [k, v] : c.env) env.set(k, v);
    // The lengths are drawn from the seed, so several seeds are tried against the same range.
    for (int seed = 0; seed < 20; ++seed) {
      std::vector<milliseconds> waits;
      // The pacer's sleep is replaced by a recorder, so no real time passes. The recorder holds
      // waits by reference, so waits is declared first and outlives the pacer.
      browser::Pacer pacer(seed,
                           [&](milliseconds d, const core::CancelToken&) { waits.push_back(d); });
      natural_pause_delay(pacer);
      // ASSERT rather than EXPECT, because the loop below indexes both vectors by the same
      // position.
      ASSERT_EQ(waits.size(), c.waits_s.size()) << c.name;
      for (size_t i = 0; i < waits.size(); ++i) {
        // Ranges are in seconds and waits in milliseconds. Both ends are included, so the range
        // from 2 to 2 demands exactly 2000.
        EXPECT_GE(waits[i].count(), c.waits_s[i].first * 1000) << c.name;
        EXPECT_LE(waits[i].count(), c.waits_s[i].second * 1000) << c.name;
      }
    }
  }
}

// Digits and hyphens make an id of the site itself. A prefix with a colon is not required for a
// cross-source id, as abc123 shows.
TEST(ChatIds, CrossSourceIds) {
  for (const auto& [id, cross] : std::vector<std::pair<std::string, bool>>{{"12345", false},
                                                                           {"123-45", false},
                                                                           {"mail:abc", true},
                                                                           {"exam:9", true},
                                                                           {"abc123", true}}) {
    EXPECT_EQ(is_cross_source_id(id), cross) << id;
  }
}

}  // namespace
}  // namespace korvana::browser::chat
