/*
 * Checks, without a browser, the decisions behind filling in a job posting and judging whether it
 * went through. Free text is turned into the site's option labels and search terms, salary options
 * are picked and the shown salary is read back, and the site's responses are filtered and searched
 * for a job id. Those signals then meet in one verdict that weighs address, page text, recorded
 * refusal and payment wall against each other. Many tests walk a table and stream the input or row
 * name, so a failure names its row. The tests share no data, but the linear-cost test changes
 * global regex settings and puts them back through destructors.
 */
#include <gtest/gtest.h>

#include "src/browser/publish/publish_rules.hpp"
#include "src/core/regex.hpp"
#include "tests/support/linear_cost.hpp"

namespace korvana::browser::publish {
namespace {

using Strings = std::vector<std::string>;

TEST(PublishRules, ExperienceAndEducationTables) {
  struct Case {
    std::string in;
    Strings exp;
    Strings edu;
  };
  // Each input goes through both functions, so a row also shows what a function does with text
  // meant for the other: it comes back trimmed as a single entry. "3年以上" opens into two experience
  // bands, "2-3年" lands in the wider "1-3年", and empty input gives an empty list rather than a
  // list with an empty string.
  const Case cases[] = {
      {"3年以上", {"3-5年", "5-10年"}, {"3年以上"}},
      {"5年以上", {"5-10年", "10年以上"}, {"5年以上"}},
      {" 应届毕业生 ", {"1年以内"}, {"应届毕业生"}},
      {"2-3年", {"1-3年"}, {"2-3年"}},
      {"经验不限", {"不限"}, {"经验不限"}},
      {"研究生", {"研究生"}, {"硕士"}},
      {"中技", {"中技"}, {"中专/中技"}},
      {"学历不限", {"学历不限"}, {"不限"}},
      {"MBA", {"MBA"}, {"MBA"}},
      {"", {}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_experience(c.in), c.exp) << c.in;
    EXPECT_EQ(normalize_education(c.in), c.edu) << c.in;
  }
}

TEST(PublishRules, RecruitmentTypeFallbacks) {
  // Text that isn't recognised falls back to "社招全职". "校招" and "社招兼职" take that way too, so
  // containing "兼职" is not enough to be taken as part-time.
  const std::pair<std::string, std::string> cases[] = {
      {"", "社招全职"},         {"实习", "实习生招聘"},     {"全职", "社招全职"},
      {"校招", "社招全职"},     {"应届生", "应届校园招聘"}, {"兼职招聘", "兼职招聘"},
      {" 实习生招聘 ", "实习生招聘"}, {"社招兼职", "社招全职"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(recruitment_type_for(in), want) << in;
}

TEST(PublishRules, CategoryTermsDropOnePrefixAtATime) {
  // Only "高级" goes; the "AI" now in front stays, although the next line shows that "AI" is itself
  // a removable prefix. The full title comes first, so it is the first term to try.
  EXPECT_EQ(category_search_terms("高级AI开发工程师"), (Strings{"高级AI开发工程师", "AI开发工程师"}));
  EXPECT_EQ(category_search_terms("AI产品经理"), (Strings{"AI产品经理", "产品经理"}));
  EXPECT_EQ(category_search_terms("ai产品经理"), (Strings{"ai产品经理", "产品经理"}));
  EXPECT_EQ(category_search_terms("  电商运营 "), (Strings{"电商运营"}));
  // Removing the prefix would leave nothing to search for, so the title is kept as the single
  // term.
  EXPECT_EQ(category_search_terms("资深"), (Strings{"资深"}));
  // Hint segments come back deepest first, trimmed, and without the empty one after the last ">".
  // The slash in "互联网/AI" does not split. Title terms are appended after them, so the hint ranks
  // ahead of the title.
  Strings needles = category_hint_segments("互联网/AI> 人工智能 >机器学习>");
  for (const auto& t : category_search_terms("资深数据分析师")) needles.push_back(t);
  EXPECT_EQ(needles, (Strings{"机器学习", "人工智能", "互联网/AI", "资深数据分析师", "数据分析师"}));
}

TEST(PublishRules, SalaryOptionMatching) {
  struct Case {
    std::string target;
    Strings options;
    std::optional<size_t> want;
  };
  // The wanted value is an index into the options. A number must match whole, so "8k" passes over
  // "18k" to reach "8K" at index 1. Letter case, a currency sign, blanks and "千" for k make no
  // difference, and a suffix such as "以上" is accepted. A range target matches no single figure.
  const Case cases[] = {
      {"8k", {"18k", "8K"}, 1},
      {"8k", {"18k", "28k"}, std::nullopt},
      {"8k", {"¥ 8 千"}, 0},
      {"13k", {"12k", "13k以上"}, 1},
      {"", {"8k"}, std::nullopt},
      {"8k", {}, std::nullopt},
      {"8-9k", {"8k"}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(match_salary_option(c.target, c.options), c.want) << c.target;
}

TEST(PublishRules, SalaryClampKeepsLowerPlusFive) {
  // The upper end may exceed the lower by at most 5: 8 + 5 = 13, so 20 is cut to 13 and the cut is
  // reported in clamp_error.
  auto b = clamp_salary(8, 20);
  EXPECT_EQ(b.low, 8);
  EXPECT_EQ(b.high, 13);
  EXPECT_EQ(b.clamp_error, "薪资上限 20k 超 BOSS 范围(最大 13k), 已截断");
  // Exactly lower plus 5 is still within range, so nothing is cut and no message is set.
  auto same = clamp_salary(8, 13);
  EXPECT_EQ(same.high, 13);
  EXPECT_FALSE(same.clamp_error);
  // Without a lower end there is nothing to measure the span from, so the upper end passes
  // unchanged.
  EXPECT_EQ(clamp_salary(std::nullopt, 30).high, 30);
}

TEST(PublishRules, KeywordsFromListOrJsonText) {
  Strings want{"Python", "SQL"};
  EXPECT_EQ(decode_keywords(Json::array({"Python", " SQL ", ""})), want);
  // This constructor makes a JSON string that holds the text, not a parsed array, so
  // decode_keywords has to parse it itself.
  EXPECT_EQ(decode_keywords(Json("[\"Python\", \"SQL\"]")), want);
  // A wrong type, broken JSON text and JSON text of another shape all give an empty list instead
  // of an exception.
  EXPECT_TRUE(decode_keywords(Json(5)).empty());
  EXPECT_TRUE(decode_keywords(Json("[broken")).empty());
  EXPECT_TRUE(decode_keywords(Json("{\"a\": 1}")).empty());
}

TEST(PublishRules, ResponseFilterAndIdSearch) {
  const std::string d = "zhipin.com";
  // The rejected calls below each differ from this accepted one in method, host or path. The chat
  // path is refused although it also contains "/job/".
  EXPECT_TRUE(publish_response_examined("https://www.zhipin.com/wapi/zpjob/job/add", "POST", d));
  EXPECT_FALSE(publish_response_examined("https://www.zhipin.com/wapi/zpjob/job/add", "GET", d));
  EXPECT_FALSE(publish_response_examined("https://www.zhipin.com/wapi/zpchat/job/x", "POST", d));
  EXPECT_FALSE(publish_response_examined("https://www.zhipin.com/wapi/geek/job", "POST", d));
  EXPECT_FALSE(publish_response_examined("https://other.com/wapi/zpjob/job", "POST", d));
  EXPECT_FALSE(publish_response_examined("https://www.zhipin.com/wapi/user/info", "POST", d));

  struct Case {
    Json body;
    std::optional<std::pair<std::string, std::string>> want;
  };
  // Zero-like values are not ids: 0 and "00" are passed over and the search goes on into the
  // nested list to find "x9". A numeric id comes back as text under the key as spelled in the
  // body. Depth is bounded: an id inside six nested objects is found, one inside seven is not.
  const Case cases[] = {
      {Json::parse(R"({"code":0,"zpData":{"encryptJobId":"abc-1"}})"), std::make_pair("encryptJobId", "abc-1")},
      {Json::parse(R"({"jobId":0,"data":{"encryptId":"00","list":[{"encryptJobId":"x9"}]}})"),
       std::make_pair("encryptJobId", "x9")},
      {Json::parse(R"({"jobid":12345})"), std::make_pair("jobid", "12345")},
      {Json::parse(R"({"a":{"b":{"c":{"d":{"e":{"f":{"encryptId":"deep6"}}}}}}})"),
       std::make_pair("encryptId", "deep6")},
      {Json::parse(R"({"a":{"b":{"c":{"d":{"e":{"f":{"g":{"encryptId":"deep7"}}}}}}}})"), std::nullopt},
      {Json::parse(R"({"encryptUserId":"","title":"x"})"), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(find_encrypt_id(c.body), c.want) << c.body.dump();
  // The address follows the same rule as the body: a captured "0" counts as no id.
  EXPECT_EQ(job_id_from_url("https://x/job?encryptId=0", "encryptId=([A-Za-z0-9_-]+)"), std::nullopt);
  EXPECT_EQ(job_id_from_url("https://x/job?encryptId=ab_9", "encryptId=([A-Za-z0-9_-]+)"), "ab_9");
}

TEST(PublishRules, OutcomeClassification) {
  struct Case {
    std::string name;
    OutcomeInput in;
    bool ok;
    bool needs_payment;
    std::string id;
  };
  OutcomeInput base;
  base.site_origin = "https://www.zhipin.com";
  base.page_url = "https://www.zhipin.com/web/chat/job/list";
  // Each row changes its own copy of the base input, so settings can't leak from one row to the
  // next.
  auto with = [&](auto fn) {
    OutcomeInput i = base;
    fn(i);
    return i;
  };
  // The rows mainly fix which signal wins. A payment wall beats a captured id and a red row, a red
  // row beats having landed on the job list, and landing there counts only if the address differs
  // from the one the form was submitted on.
  const Case cases[] = {
      {"payment wall beats a captured id",
       with([](OutcomeInput& i) { i.captured_id = "E1"; i.page_text = "该职位需付费发布，选择套餐 立即购买"; }),
       false, true, ""},
      {"still on the address the form lives on",
       with([](OutcomeInput& i) { i.submit_url = i.page_url; }), false, false, ""},
      {"moved from the form to the job list",
       with([](OutcomeInput& i) { i.submit_url = "https://www.zhipin.com/web/chat/job/edit"; }), true, false,
       ""},
      {"landing with red salary row",
       with([](OutcomeInput& i) { i.validation_error = true; }), false, false, ""},
      {"landing, red row, plan picker",
       with([](OutcomeInput& i) { i.validation_error = true; i.page_text = "选择套餐"; }), false, true, ""},
      {"success text on edit page",
       with([](OutcomeInput& i) { i.page_url = "https://x/publish-edit"; i.page_text = "审核中"; }), true,
       false, ""},
      {"id 0 in address ignored",
       with([](OutcomeInput& i) { i.page_url = "https://x/edit?encryptId=0"; }), false, false, ""},
      {"id in address",
       with([](OutcomeInput& i) { i.page_url = "https://x/edit?encryptId=Q7"; }), true, false, "Q7"},
      {"a recorded refusal beats a success text",
       with([](OutcomeInput& i) {
         // The text says the job is online, yet the recorded refusal decides the verdict.
         i.page_url = "https://x/publish-edit";
         i.page_text = "已上线";
         i.site_refusal = "code=7 职位名称含违规词";
       }),
       false, false, ""},
      {"a success text already there before the click",
       with([](OutcomeInput& i) {
         // The text is the same before and after the click, so it belongs to an older job and
         // proves nothing about this one.
         i.page_url = "https://x/publish-edit";
         i.page_text_before = "旧职位 已上线";
         i.page_text = "旧职位 已上线";
       }),
       false, false, ""},
      {"a success text that appeared after the click",
       with([](OutcomeInput& i) {
         // Only the last line is new compared with the text before the click, and that new part
         // carries the success.
         i.page_url = "https://x/publish-edit";
         i.page_text_before = "旧职位 已上线";
         i.page_text = "旧职位 已上线\n审核中";
       }),
       true, false, ""},
  };
  for (const auto& c : cases) {
    auto r = classify_outcome(c.in);
    EXPECT_EQ(r.ok, c.ok) << c.name;
    // An unset flag is read as false, and an unset id below as "", so the table does not tell
    // unset from an explicit false or empty value.
    EXPECT_EQ(r.needs_payment.value_or(false), c.needs_payment) << c.name;
    EXPECT_EQ(r.boss_part_time_job_id.value_or(""), c.id) << c.name;
  }
  // The job address is built from site_origin and the captured id: the origin, then /job_detail/,
  // then E1.html.
  auto captured = classify_outcome(with([](OutcomeInput& i) { i.captured_id = "E1"; }));
  EXPECT_EQ(captured.boss_job_url, "https://www.zhipin.com/job_detail/E1.html");
  auto unconfirmed = classify_outcome(with([](OutcomeInput& i) {
    i.page_url = "https://x/publish-edit";
    i.page_text = "表单";
  }));
  EXPECT_EQ(*unconfirmed.error,
            "发布未确认成功: URL 还在编辑页 (https://x/publish-edit)，无成功业务标识，且没看到付费弹窗。可能 BOSS 校验未过。");
  EXPECT_EQ(unconfirmed.page_text_head, "表单");
  // Error texts found on the page replace the general explanation about the address and are joined
  // with " | ".
  auto toast = classify_outcome(with([](OutcomeInput& i) {
    i.page_url = "https://x/publish-edit";
    i.error_texts = {"请选择薪资", "名称过长"};
  }));
  EXPECT_EQ(*toast.error, "发布未确认成功: 请选择薪资 | 名称过长");
  // The page has not moved either, but the message gives the site's own reason, which tells the
  // user more than the unchanged address.
  auto refused = classify_outcome(with([](OutcomeInput& i) {
    i.submit_url = i.page_url;
    i.site_refusal = "code=7 职位名称含违规词";
  }));
  EXPECT_EQ(*refused.error, "发布未确认成功: BOSS 拒绝提交 (code=7 职位名称含违规词)");
}

TEST(PublishRules, OnlyAnAcceptedAnswerNamesAJob) {
  EXPECT_TRUE(site_answer_accepted(Json::parse(R"({"code":0,"zpData":{}})")));
  EXPECT_TRUE(site_answer_accepted(Json::parse(R"({"code":"0"})")));
  // An id without a code is not an acceptance, and neither is a null code or a body that is not an
  // object. Only a code of 0, as number or text, was accepted above.
  for (const char* body : {R"({"code":7,"message":"职位名称含违规词"})", R"({"zpData":{"encryptJobId":"E"}})", "[]",
                           R"({"code":null})"}) {
    EXPECT_FALSE(site_answer_accepted(Json::parse(body))) << body;
  }
  // The reason is the code followed by the site's text, taken from "message" here and from "msg"
  // in the next case.
  EXPECT_EQ(site_answer_refusal(Json::parse(R"({"code":7,"message":"职位名称含违规词"})")), "code=7 职位名称含违规词");
  EXPECT_EQ(site_answer_refusal(Json::parse(R"({"code":"121","msg":"额度不足"})")), "code=121 额度不足");
  EXPECT_EQ(site_answer_refusal(Json::parse(R"({"code":0})")), "");
  // An answer without a code is neither accepted nor refused, so an empty refusal must not be read
  // as success.
  EXPECT_EQ(site_answer_refusal(Json::parse(R"({"zpData":{}})")), "");
}

TEST(PublishRules, SalaryReadbackAndDeniedSelectors) {
  EXPECT_TRUE(salary_readback_matches("8-13K · 12薪", 8, 13));
  // 8 must not be found inside 18: the figures are compared whole, and in order, as the next case
  // shows.
  EXPECT_FALSE(salary_readback_matches("18-13K", 8, 13));
  EXPECT_FALSE(salary_readback_matches("13-8K", 8, 13)) << "both numbers present, ends swapped";
  EXPECT_FALSE(salary_readback_matches("8-15K", 8, 13));
  EXPECT_TRUE(salary_readback_matches("薪资 | 8k | 13k", 8, 13));
  // With no expected salary there is nothing to compare, so even an empty text passes.
  EXPECT_TRUE(salary_readback_matches("", std::nullopt, std::nullopt));
  // Matching ignores letter case (".BTN-V2") and looks at the whole selector, so a harmless last
  // part does not help ".x-cancel .y".
  for (std::string s : {"button.btn-sure-v2", ".BTN-V2", "a[href*='/web/']", ".dialog .close",
                        "[data-x=submit]", ".x-cancel .y"}) {
    EXPECT_TRUE(perception_selector_denied(s)) << s;
  }
  // Near misses stay allowed: "closed" is not taken for "close", nor "backend" for "back".
  for (std::string s : {".scope-select.low-sarlay", ".closed-list", ".backend", ".btn-sure"}) {
    EXPECT_FALSE(perception_selector_denied(s)) << s;
  }
}

// The shown salary is read in time linear in the page text: long runs of
// digits, blanks or half ranges meet no match limit, and 8 times the text
// costs about 8 times as much.
TEST(PublishRules, SalaryReadbackIsLinearOnLongRuns) {
  // Under the JIT and the interpreter (where no JIT exists, or a match
  // outgrows its stack): the JIT hides some backtracking.
  for (const bool interpreter : {false, true})
  for (const std::string unit : {"1", " ", "1-", "1 - ", "-1", "1-1 "}) {
    SCOPED_TRACE("repeats of \"" + unit + "\"" + (interpreter ? " (interpreter)" : ""));
    // The switch is global, so the Engine object below turns the interpreter off again at the end
    // of each iteration, also when an exception leaves it early.
    core::Regex::set_interpreter_for_tests(interpreter);
    struct Engine {
      ~Engine() { core::Regex::set_interpreter_for_tests(false); }
    } engine;
    // The closing "x" ends the run with something that is not part of a salary, so a pattern can't
    // simply succeed at the end of the text.
    const auto text = [&](size_t n) { return korvana::testing::repeat_text(unit, n) + "x"; };
    {
      // At 20'000 repeats, work that grows with the square would need hundreds of millions of
      // steps and pass this limit. The inner block puts the limit back to 0 before the timing
      // below, which must run without it.
      core::Regex::set_match_limit_for_tests(100'000);
      struct Reset {
        ~Reset() { core::Regex::set_match_limit_for_tests(0); }
      } reset;
      EXPECT_NO_THROW(salary_readback_matches(text(20'000), 8, 13));
    }
    const std::string small = text(4'000), large = text(32'000);
    // Adding up the results keeps the calls from being optimised away, and the + 1 changes the sum
    // even when the answer is false.
    size_t sink = 0;
    EXPECT_TRUE(korvana::testing::costs_linearly(
        [&](size_t k) { sink += salary_readback_matches(k == 1 ? small : large, 8, 13) + 1; }));
  }
  // The range is still read from its first digit.
  EXPECT_TRUE(salary_readback_matches("月薪 8 ～ 13 千", 8, 13));
  // The number is read from its first digit, so 108 does not count as 8.
  EXPECT_FALSE(salary_readback_matches("108-13K", 8, 13));
}

}  // namespace
}  // namespace korvana::browser::publish

namespace korvana::browser::publish {
namespace {

TEST(PublishRules, PayDayOptionsNeverMatchSalaryTargets) {
  // Pay-day and duration options contain an 8 as well. They are blanked in place and not removed,
  // so "8k" keeps index 3 and that index still fits the site's own list.
  auto opts = blank_non_salary_options("8k", {"每月8日", "8个月", "8号", "8k"});
  EXPECT_EQ(match_salary_option("8k", opts), 3u);
  // When the target is itself a pay-day text, its option has to stay, or it could no longer be
  // chosen.
  EXPECT_EQ(blank_non_salary_options("每月8日", {"每月8日"}), (std::vector<std::string>{"每月8日"}));
}

}  // namespace
}  // namespace korvana::browser::publish
