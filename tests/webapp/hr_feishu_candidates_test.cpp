// GET /api/candidates: the candidate list read from the bound Feishu
// bitable, against the fake open platform and the real route table.
#include "src/auth/authz.hpp"
#include "src/core/http_client.hpp"
#include "src/feishu/open_api.hpp"
#include "src/http/http.hpp"
#include "tests/domains/exam/exam_fixture.hpp"
#include "tests/support/fake_feishu.hpp"
#include "webapp/routers/hr_api.hpp"

namespace korvana::webapp {
namespace {

using korvana::testing::kExamTenant;

// Runs the HR route table on a loopback server whose Feishu settings point at a fake platform. A
// test puts candidate rows in the database and records in a bitable, then reads both back through
// list() as a chosen user. SetUp needs its order: settings and tables are in place before the
// server starts. TearDown clears the caches again for the next test.
class FeishuCandidatesTest : public testing::ExamDbTest {
 protected:
  void SetUp() override {
    ExamDbTest::SetUp();
    auth::clear_authz_cache();
    auto& env = iso_->env();
    env.set("AI_KORVANA_PROJECT_ROOT", project_.path().string());
    env.set("FEISHU_OPEN_BASE_URL", feishu_.base_url());
    env.set("FEISHU_APP_ID", feishu_.app_id());
    env.set("FEISHU_APP_SECRET", feishu_.app_secret());
    // "app1" is read while no wiki node token is set; a test that sets "wik1" moves the reads to
    // "appW".
    env.set("FEISHU_BITABLE_APP_TOKEN", "app1");
    env.unset("FEISHU_WIKI_NODE_TOKEN");
    // What an earlier test's fake platform left in the caches must not answer for this one.
    feishu::reset_caches_for_tests();
    feishu_.add_wiki_node("wik1", "appW");
    feishu_.add_wiki_node("wik_unused", "app1");
    default_table_ = feishu_.add_table("app1", "候选人", columns());
    env.set("FEISHU_CANDIDATE_TABLE_ID", default_table_);
    // "X-Test-User" is "<user id>:<role>[:<tenant>]".
    app_.use(viewer_from_header());
    HrApiDeps deps;
    // Queues nothing and hands back a fixed id, so no background work starts during a test.
    deps.enqueue = [](std::string_view, std::string, Json) { return std::string("t"); };
    app_.mount(hr_api_router(deps));
    server_ = std::make_unique<http::Server>(app_);
    server_->start();
    add_user(2, "hr");
    add_user(7, "admin");
  }
  void TearDown() override {
    // The server goes first, so that no handler is still using the caches or the database while
    // they are cleared.
    server_.reset();
    auth::clear_authz_cache();
    feishu::reset_caches_for_tests();
    ExamDbTest::TearDown();
  }
  static std::vector<std::string> columns() {
    return {"姓名", "BOSS_DATA_ID", "应聘岗位", "匹配度", "推荐等级", "AI画像",   "亮点",
            "风险", "建议提问",     "工龄",     "期望",   "邮件UID",  "简历附件", "租户"};
  }
  // The query carries its own "?". Status 200 is expected even where the list fails, because a
  // failure is told in the reply's "msg".
  Json list(const std::string& who, const std::string& query = "") {
    core::HttpRequest req;
    req.url = server_->base_url() + "/api/candidates" + query;
    req.headers.emplace_back("X-Test-User", who);
    core::HttpResponse res = core::http_request(req);
    EXPECT_EQ(res.status, 200) << res.body;
    return parse_json_or(res.body, nullptr);
  }
  // Keeps the page's order, so one comparison checks both which rows are shown and how they are
  // sorted.
  static std::vector<std::string> names(const Json& page) {
    std::vector<std::string> out;
    for (const Json& i : page.value("items", Json::array())) out.push_back(i["name"]);
    return out;
  }

  testing::TempDir project_;
  testing::FakeFeishu feishu_;
  std::string default_table_;
  http::App app_;
  std::unique_ptr<http::Server> server_;
};

// Six records go in and three come out for the administrator: 90.7, then 60, then the one whose
// score is no number.
TEST_F(FeishuCandidatesTest, ListsOnlyTheCompanysVisibleRowsByScore) {
  add_candidate("own", {{"owner_user_id", 2}});
  add_candidate("colleague", {{"owner_user_id", 3}});
  add_candidate("foreign", {{"owner_user_id", 2}}, "other");
  // An interaction without a candidate row, as a mailed application leaves it.
  storage::insert(domains::hr::interactions_table(),
                  {{"tenant_id", kExamTenant}, {"data_id", "mail:x"}});
  auto add = [&](const std::string& name, const std::string& id, Json score,
                 Json extra = Json::object()) {
    extra["姓名"] = name;
    if (!id.empty()) extra["BOSS_DATA_ID"] = id;
    extra["匹配度"] = score;
    feishu_.add_record("app1", default_table_, extra);
  };
  add("自己的", "own", 60, {{"亮点", "稳定"}, {"简历附件", Json::array({{{"file_token", "b"}}})}});
  add("同事的", "colleague", 90.7);
  add("别家的", "foreign", 99);
  add("无编号", "", 95);
  add("邮件来的", "mail:x", "高");
  // Same id as the company's own row, but the tenant column names another company. If the id alone
  // decided, it would stand between 90.7 and 60.
  add("冒名的", "own", 80, {{"租户", "other"}});

  Json admin = list("7:admin");
  EXPECT_EQ(names(admin), (std::vector<std::string>{"同事的", "自己的", "邮件来的"}));
  EXPECT_EQ(admin["total"], 3);
  // The second row is "自己的"; its missing risk column has to read as an empty string, not as null.
  const Json& mine = admin["items"][1];
  EXPECT_EQ(mine["highlights"], "稳定");
  EXPECT_EQ(mine["has_attach"], true);
  EXPECT_EQ(mine["risks"], "");
  EXPECT_EQ(admin["items"][0]["has_attach"], false);

  // "hr" sees the candidates they own; a record without candidate row only
  // reaches the company-wide roles.
  EXPECT_EQ(names(list("2:hr")), (std::vector<std::string>{"自己的"}));
}

TEST_F(FeishuCandidatesTest, TheSelectedJobsTableAndTheWikiNodeAreUsed) {
  // One candidate has a record in both tables, so the name that comes back tells which table was
  // read.
  add_candidate("c1");
  const std::string job_table = feishu_.add_table("appW", "Java", columns());
  feishu_.add_record("appW", job_table, {{"姓名", "岗位表的"}, {"BOSS_DATA_ID", "c1"}});
  feishu_.add_record("app1", default_table_, {{"姓名", "默认表的"}, {"BOSS_DATA_ID", "c1"}});
  int64_t job = add_job("Java");
  storage::update(domains::hr::jobs_table(), {{"feishu_table_id", job_table}},
                  storage::Where().eq("id", job));
  // The app token still says "app1" here, so the expected name shows that the wiki node takes
  // precedence.
  iso_->env().set("FEISHU_WIKI_NODE_TOKEN", "wik1");
  EXPECT_EQ(names(list("7:admin")), (std::vector<std::string>{"岗位表的"}));
  EXPECT_EQ(names(list("7:admin", "?job_id=" + std::to_string(job))),
            (std::vector<std::string>{"岗位表的"}));
  // Another company's job id selects nothing of theirs: the default table.
  int64_t foreign = add_job("Go", std::nullopt, "other");
  iso_->env().unset("FEISHU_WIKI_NODE_TOKEN");
  EXPECT_EQ(names(list("7:admin", "?job_id=" + std::to_string(foreign))),
            (std::vector<std::string>{"默认表的"}));
}

TEST_F(FeishuCandidatesTest, FailuresAreEmptyListsWithAMessage) {
  struct Case {
    std::function<void()> setup;
    std::string msg_prefix;
  };
  auto& env = iso_->env();
  const Case cases[] = {
      {[&] { env.unset("FEISHU_APP_ID"); }, "飞书未配置"},
      {[&] { env.set("FEISHU_APP_SECRET", "wrong"); }, "飞书 token 获取失败: "},
      {[&] { env.unset("FEISHU_BITABLE_APP_TOKEN"); }, "未配置多维表 token"},
      {[&] { env.unset("FEISHU_CANDIDATE_TABLE_ID"); }, "未配置 TABLE_ID"},
      {[&] { env.set("FEISHU_CANDIDATE_TABLE_ID", "tbl_gone"); }, "读取失败: "},
  };
  for (const Case& c : cases) {
    // All four settings are restored first, so that each case breaks exactly one of them.
    env.set("FEISHU_APP_ID", feishu_.app_id());
    env.set("FEISHU_APP_SECRET", feishu_.app_secret());
    env.set("FEISHU_BITABLE_APP_TOKEN", "app1");
    env.set("FEISHU_CANDIDATE_TABLE_ID", default_table_);
    // A token or table cached by an earlier case could hide the failure this one sets up.
    feishu::reset_caches_for_tests();
    c.setup();
    Json r = list("7:admin");
    EXPECT_EQ(r["items"], Json::array()) << c.msg_prefix;
    // rfind with position 0 is a starts-with test; some messages go on with a detail that is not
    // fixed here.
    EXPECT_EQ(json_str(r, "msg").rfind(c.msg_prefix, 0), 0u) << json_str(r, "msg");
  }
}

}  // namespace
}  // namespace korvana::webapp
