// Pacing, guarded page scripts and the selector configuration.
#include "src/browser/rpa/guarded_evaluate.hpp"
#include "src/browser/rpa/pacing.hpp"
#include "src/browser/rpa/selectors.hpp"
#include "src/config/config.hpp"
#include "tests/browser/browser_fixture.hpp"
#include "tests/support/env_guard.hpp"

namespace korvana::testing {
namespace {

using browser::Pacer;
using std::chrono::milliseconds;

// Replaces real sleeping: each requested wait is noted in order and returns at once, so paced code
// runs without delay and its waits can be counted.
struct RecordingSleep {
  std::vector<milliseconds> waits;
  core::SleepFn fn() {
    // The lambda holds this object's address, so the recorder must stay alive and in place for as
    // long as anything may call the function.
    return [this](milliseconds d, const core::CancelToken&) { waits.push_back(d); };
  }
};

TEST_F(BrowserTest, GuardedEvaluateTimesOutWithItsLabelAndIsAGeneralTimeout) {
  open("/g", "<p>g</p>");
  EXPECT_EQ(browser::guarded_evaluate(*page, "(a) => a * 2", Json::array({21}), 2, "double").value, 42);
  auto h = browser::guarded_evaluate(*page, "() => document.body", Json::array(), 2, "body", "evaluate_handle");
  EXPECT_TRUE(h.handle.has_value());
  EXPECT_THROW(browser::guarded_evaluate(*page, "() => 1", Json::array(), 2, "x", "evaluate_raw"),
               std::invalid_argument);
  try {
    // The promise never settles, so nothing but the 0.3 second limit can end the call.
    browser::guarded_evaluate(*page, "() => new Promise(() => {})", Json::array(), 0.3, "find_accept_btn");
    FAIL() << "no time-out";
  } catch (const core::DeadlineExceeded& e) {  // a general handler catches it
    // Caught through the base class and cast back: RpaEvaluateTimeout must keep deriving from
    // DeadlineExceeded, or callers that handle general time-outs would miss it.
    auto* rpa = dynamic_cast<const browser::RpaEvaluateTimeout*>(&e);
    ASSERT_NE(rpa, nullptr);
    EXPECT_EQ(std::string(e.what()), "[guarded_evaluate] find_accept_btn 超时(>0.3s)，疑似 CDP/IPC 半挂");
    EXPECT_EQ(rpa->label(), "find_accept_btn");
    EXPECT_EQ(browser::rpa_timeout_reason(*rpa), "rpa_evaluate_timeout_find_accept_btn");
  }
  // The page still answers afterwards.
  EXPECT_EQ(page->evaluate("1", Json::array(), limit()), 1);
}

// A first click failure is retried once only for the four texts.
TEST_F(BrowserTest, ClickBySelectorRetriesOnlyOnTheFourErrorTexts) {
  open("/r", "<button id=b style='width:100px;height:30px'>b</button>");
  struct Case {
    std::string first_error;
    bool retried;
  };
  // The first four rows carry a text that allows another attempt; the last has no such text and
  // must surface after a single click.
  std::vector<Case> cases = {
      {"Element is not attached to the DOM", true}, {"Target closed: gone", true},
      {"Node is detached from document", true},     {"Timeout 5000ms exceeded", true},
      {"Protocol error: something else", false},
  };
  for (const auto& c : cases) {
    RecordingSleep sleep;
    Pacer pacer(7, sleep.fn());
    int clicks = 0;
    // The hook replaces the real click and fails on the first call alone, so a count of 2 means
    // one failure and one successful retry.
    pacer.set_click_for_tests([&](const cdp::ElementHandle&, cdp::Point, milliseconds, int) {
      if (++clicks == 1) throw std::runtime_error(c.first_error);
    });
    if (c.retried) {
      pacer.human_click_selector(*page, "#b");
      EXPECT_EQ(clicks, 2) << c.first_error;
    } else {
      EXPECT_THROW(pacer.human_click_selector(*page, "#b"), std::runtime_error);
      EXPECT_EQ(clicks, 1) << c.first_error;
    }
  }
  RecordingSleep sleep;
  Pacer pacer(7, sleep.fn());
  pacer.set_click_for_tests([](const cdp::ElementHandle&, cdp::Point, milliseconds, int) {
    throw std::runtime_error("Timeout again");
  });
  EXPECT_THROW(pacer.human_click_selector(*page, "#b"), std::runtime_error);
  try {
    // The hook would throw "Timeout again", so the different message shows that a selector without
    // a match fails before a click is tried.
    pacer.human_click_selector(*page, "#missing");
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "未找到元素：#missing");
  }
}

TEST_F(BrowserTest, ClickTextSkipsNonClickableCandidates) {
  // All five elements carry the same text, and the usable one comes last. The others fail in turn
  // on a default cursor, a disabled parent, a width of 3 pixels and a disabled class of their own.
  open("/t", R"(
    <span id=plain style="cursor:default">确定</span>
    <div class="btns disabled"><span id=parent-disabled style="cursor:pointer">确定</span></div>
    <span id=narrow style="cursor:pointer;display:inline-block;width:3px;overflow:hidden">确定</span>
    <span id=off class=disabled style="cursor:pointer">确定</span>
    <a id=good style="cursor:pointer" onclick="window.hit = this.id">确定</a>)");
  RecordingSleep sleep;
  Pacer pacer(3, sleep.fn());
  pacer.human_click_text(*page, "确定");
  EXPECT_EQ(page->evaluate("window.hit", Json::array(), limit()), "good");
  try {
    pacer.human_click_text(*page, "没有");
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "未找到可点击的文本：没有");
  }
}

TEST_F(BrowserTest, HumanTypePausesAfterEveryNCharacters) {
  open("/ty", "<input id=i autofocus>");
  page->click("#i", {}, limit());
  EnvGuard env;
  // Equal bounds leave the interval one possible value, so a pause falls after every 10 characters
  // and the count below is exact.
  env.set("TYPE_PAUSE_EVERY_MIN", "10");
  env.set("TYPE_PAUSE_EVERY_MAX", "10");
  // Two recorders keep the waits apart: the pacer's longer pauses and the page's delay for each
  // key.
  RecordingSleep pacer_sleep, key_sleep;
  page->set_sleep(key_sleep.fn());
  Pacer pacer(11, pacer_sleep.fn());
  std::string text = "abcdefghijklmnopqrstuvwxy";  // 25 characters
  pacer.human_type(*page, text);
  EXPECT_EQ(page->evaluate("document.getElementById('i').value", Json::array(), limit()), text);
  // 25 characters give pauses after the 10th and the 20th; the last 5 do not fill another group.
  ASSERT_EQ(pacer_sleep.waits.size(), 2u);
  for (auto w : pacer_sleep.waits) EXPECT_TRUE(w >= milliseconds(120) && w <= milliseconds(350));
  EXPECT_EQ(key_sleep.waits.size(), 25u);
  // A setting that is not a number stops the call before a key is sent, so the field still holds
  // the first text.
  env.set("TYPE_DELAY_MIN", "fast");
  EXPECT_THROW(pacer.human_type(*page, "x"), std::invalid_argument);
  EXPECT_EQ(page->evaluate("document.getElementById('i').value", Json::array(), limit()), text);
}

TEST(SelectorFile, ChoiceTable) {
  struct Case {
    std::string name;
    std::optional<std::string> bundled_meta;  // absent: no default file
    std::optional<std::string> user_meta;     // absent: no user copy
    std::string expect_file;                  // "user" or "bundled"
    bool user_overwritten;
  };
  // Versions compare part by part as numbers, so 1.10 is above 1.9 though it sorts lower as text.
  // A date on the user's side alone outranks even a default with version 9.0.
  std::vector<Case> cases = {
      {"first start copies", R"({"version":"1.0"})", std::nullopt, "user", true},
      {"1.10 beats 1.9", R"({"version":"1.10"})", R"({"version":"1.9"})", "user", true},
      {"older default keeps user", R"({"version":"1.2"})", R"({"version":"1.9"})", "user", false},
      {"user date, default none", R"({"version":"9.0"})", R"({"version":"1.0","last_updated":"2026-01-01"})",
       "user", false},
      {"later date wins", R"({"last_updated":"2026-02-01"})", R"({"last_updated":"2026-01-01"})", "user", true},
      {"earlier date loses", R"({"last_updated":"2025-12-01"})", R"({"last_updated":"2026-01-01"})", "user",
       false},
      {"no default, user kept", std::nullopt, R"({"version":"1.0"})", "user", false},
      {"neither", std::nullopt, std::nullopt, "bundled", false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto bundled = dir / "static/selectors.json";
    auto user = dir / "user/config/selectors.json";
    // The from field tells the two files apart after the default has been copied over the user's
    // file.
    if (c.bundled_meta) write_file(bundled, "{\"_meta\":" + *c.bundled_meta + ",\"from\":\"bundled\"}");
    if (c.user_meta) write_file(user, "{\"_meta\":" + *c.user_meta + ",\"from\":\"user\"}");
    // Choosing also writes: a missing or older user file is replaced with the default before its
    // path is returned.
    auto chosen = browser::selectors::choose_file(user, bundled);
    EXPECT_EQ(chosen, c.expect_file == "user" ? user : bundled) << c.name;
    if (c.expect_file == "user" && std::filesystem::exists(user)) {
      bool overwritten = read_file(user).find("\"bundled\"") != std::string::npos;
      EXPECT_EQ(overwritten, c.user_overwritten) << c.name;
    }
  }
}

TEST(SelectorFile, ReloadKeepsTheOldTreeOnBadJson) {
  // A program root without a shipped default: the user copy is read as is.
  TempDir root;
  IsolatedConfig cfg({{"AI_KORVANA_PROJECT_ROOT", root.path().string()}});
  browser::selectors::reset_for_tests();
  auto user = browser::selectors::user_copy_path();
  // A user copy dated after the shipped default stays in force.
  write_file(user, R"({"_meta":{"version":"99","last_updated":"2099-01-01"},"step_keywords":{"greeting_keywords":["你好"]}})");
  // Nothing has been read yet; the getter on the next line loads the file on demand.
  EXPECT_EQ(browser::selectors::get_loaded_at(), 0.0);
  EXPECT_EQ(browser::selectors::step_keywords("greeting_keywords"), std::vector<std::string>{"你好"});
  EXPECT_EQ(browser::selectors::get_path(), user.string());
  // The file has no job_publish section, so this value comes from a fallback outside it, whereas a
  // missing keyword list throws.
  EXPECT_EQ(browser::selectors::job_publish("edit_iframe_name"), "jobEditFrame");
  EXPECT_THROW(browser::selectors::step_keywords("rejection_keywords"), std::runtime_error);

  write_file(user, R"({"_meta":{"version":"99","last_updated":"2099-01-01"},"step_keywords":{"greeting_keywords":["您好"]},"x":{}})");
  Json ok = browser::selectors::reload_selectors();
  EXPECT_EQ(ok["ok"], true);
  EXPECT_EQ(ok["version"], "99");
  // The _meta block is left out of the sections, while an empty section such as x still counts.
  EXPECT_EQ(ok["sections"], Json::array({"step_keywords", "x"}));
  double loaded = browser::selectors::get_loaded_at();
  EXPECT_GT(loaded, 0.0);

  write_file(user, "{ not json");
  // A parse failure is reported in the result instead of thrown, and neither the old tree nor its
  // load time changes.
  Json bad = browser::selectors::reload_selectors();
  EXPECT_EQ(bad["ok"], false);
  EXPECT_EQ(browser::selectors::step_keywords("greeting_keywords"), std::vector<std::string>{"您好"});
  EXPECT_EQ(browser::selectors::get_loaded_at(), loaded);
  // The loaded state outlives this test, so without the reset later tests could be served keywords
  // from this test's file.
  browser::selectors::reset_for_tests();
}

TEST(SelectorFile, ShippedDefaultHoldsTheRequiredKeys) {
  auto path = config::find_project_root() / "webapp/static/config/selectors.json";
  Json j = Json::parse(read_file(path));
  // Indexing a missing key gives null, which counts as empty, so an absent list fails the same
  // check as an empty one.
  for (const char* k : {"rejection_keywords", "invite_interview_keywords", "greeting_keywords"}) {
    EXPECT_FALSE(j["step_keywords"][k].empty()) << k;
  }
  for (const char* k : {"job_name_input", "description_textarea", "experience_dropdown", "education_dropdown"}) {
    EXPECT_FALSE(j["job_publish"]["form"][k].get<std::string>().empty()) << k;
  }
}

}  // namespace
}  // namespace korvana::testing
