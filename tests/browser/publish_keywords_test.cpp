// The keyword dialogs of the job form: which dialog the probe sees, and the
// cascading recruitment-preference questionnaire answered in rounds.
#include <gtest/gtest.h>

#include <chrono>

#include "src/browser/publish/category_keywords.hpp"
#include "tests/browser/browser_fixture.hpp"

namespace korvana::testing {
namespace {

namespace pub = korvana::browser::publish;
using std::chrono::milliseconds;

class PublishKeywordsTest : public BrowserTest {
 protected:
  // Built anew on each call, so it takes whatever frame is the page's main one at that moment. It
  // points at the fixture's own pacer, which must therefore outlive the scope.
  pub::FormScope scope() { return pub::FormScope{*page, page->main_frame(), &pacer}; }
  // The pause callback is empty, so pauses taken through this pacer cost no test time.
  browser::Pacer pacer{5, [](milliseconds, const core::CancelToken&) {}};
};

TEST_F(PublishKeywordsTest, PopupProbeTellsTheDialogKinds) {
  struct Case {
    std::string body;
    std::string kind;
  };
  // The last two rows fix precedence and visibility: a plan box wins over a skill dialog on the
  // same page, and a dialog with display:none counts as absent although its text matches the first
  // row.
  const Case cases[] = {
      {"<div class='boss-dialog__body'>请选择职位关键词<span class='skill-item'>Java</span></div>", "skill"},
      {"<div class='boss-dialog__body'>招聘偏好<ul class='question-option'><li>是</li></ul></div>", "questionnaire"},
      {"<div class='boss-dialog__body'>输入关键词<input></div>", "input"},
      {"<div class='vip-box'>该职位需付费发布 选择套餐</div><div class='boss-dialog__body'>请选择职位关键词"
       "<span class='skill-item'>Java</span></div>",
       "paywall"},
      {"<div class='boss-dialog__body' style='display:none'>请选择职位关键词<span class='skill-item'>J</span></div>",
       "none"},
  };
  for (const auto& c : cases) {
    open("/kw", "<html><head><meta charset='utf-8'></head><body>" + c.body + "</body></html>");
    EXPECT_EQ(pub::detect_keyword_popup(scope()), c.kind) << c.body;
  }
}

// Each answer to the last group appends a new group until `rounds` groups
// exist; "确定" closes the dialog only when every group is answered.
std::string questionnaire_page(int rounds) {
  // With rounds = 3 the page starts at n = 1, the first two clicks raise n to 3, and the third
  // adds nothing, so three answers satisfy sure(). A negative count makes each click add a group.
  return R"HTML(<html><head><meta charset="utf-8"></head><body>
<div class="boss-dialog__body" id="dlg">招聘偏好<div id="groups"></div></div>
<button class="btn-sure-v2" onclick="sure()">确定</button>
<script>
  const max = )HTML" + std::to_string(rounds) +
         R"HTML(;
  let n = 0;
  window.answers = [];
  function add() {
    n++;
    const ul = document.createElement('ul');
    ul.className = 'question-option';
    ul.innerHTML = '<li>不要求</li><li>Python 优先</li><li>有团队管理经验</li>';
    ul.querySelectorAll('li').forEach(li => li.onclick = () => {
      window.answers.push(li.textContent);
      if (n < max || max < 0) add();
    });
    document.getElementById('groups').appendChild(ul);
  }
  add();
  function sure() {
    if (window.answers.length >= n) document.getElementById('dlg').style.display = 'none';
  }
</script></body></html>)HTML";
}

TEST_F(PublishKeywordsTest, QuestionnaireIsAnsweredInRoundsAndDefaultsAreListed) {
  open("/q", questionnaire_page(3));
  std::vector<std::string> defaulted;
  // "Python" is found inside the option "Python 优先", so no group falls back to its first option
  // and the list stays empty.
  EXPECT_EQ(pub::answer_recruitment_questionnaire(scope(), {"Python"}, &defaulted), "ok");
  EXPECT_EQ(page->evaluate("() => window.answers"), Json::array({"Python 优先", "Python 优先", "Python 优先"}));
  EXPECT_TRUE(defaulted.empty());

  open("/q2", questionnaire_page(2));
  // The list from the first half is reused, which works because it was just shown to be empty. Two
  // unmatched groups give two identical messages, so repeats are not merged.
  EXPECT_EQ(pub::answer_recruitment_questionnaire(scope(), {"Rust"}, &defaulted), "ok");
  EXPECT_EQ(page->evaluate("() => window.answers"), Json::array({"不要求", "不要求"}));
  EXPECT_EQ(defaulted, (std::vector<std::string>{"招聘偏好问题无匹配关键词，已默认选第一项「不要求」，请人工核对",
                                                 "招聘偏好问题无匹配关键词，已默认选第一项「不要求」，请人工核对"}));
}

TEST_F(PublishKeywordsTest, QuestionnaireThatNeverEndsFails) {
  // After k clicks there are k + 1 groups, so the confirm button can't close the dialog. The call
  // returns only because it gives up by itself.
  open("/q", questionnaire_page(-1));
  EXPECT_EQ(pub::answer_recruitment_questionnaire(scope(), {"Python"}), "fail");
}

}  // namespace
}  // namespace korvana::testing
