// The mail sync route end to end: the real route on loopback, the real
// mailbox on dovecot, the real resume store; only the profile queue and the
// live feed are recorded.
#include "webapp/routers/mail_sync_api.hpp"

#include <algorithm>
#include <filesystem>

#include "src/auth/authz.hpp"
#include "src/context/tenant.hpp"
#include "src/core/http_client.hpp"
#include "src/domains/hr/mail/settings.hpp"
#include "src/domains/hr/repository/repo.hpp"
#include "src/storage/auth_tables.hpp"
#include "src/storage/secrets.hpp"
#include "src/http/http.hpp"
#include "tests/domains/exam/exam_fixture.hpp"
#include "tests/domains/mail/mail_fixture.hpp"

namespace korvana::webapp {
namespace {

using korvana::testing::ExamDbTest;
using korvana::testing::kExamTenant;
using korvana::testing::raw_mail;
namespace repo = domains::hr::repo;
namespace mr = domains::hr::mail;

// Each test posts to the real route over loopback and then runs the captured background task by
// hand. The response can therefore be checked before any mail is read, and the alert and the
// database rows after it.
class MailSyncApiTest : public ExamDbTest {
 protected:
  static constexpr const char* kUser = "hr@corp.cn";
  static constexpr const char* kPass = "app-pass";

  void SetUp() override {
    ExamDbTest::SetUp();
    // Roles are rewritten for each test, so permission answers cached by an earlier one must not
    // decide for the users added below.
    auth::clear_authz_cache();
    add_user(2, "hr");
    add_user(3, "viewer");
    // The IMAP server has to be up before the settings are written, because its port and its CA
    // file are read from the running object.
    imap_ = std::make_unique<testing::DovecotImap>(kUser, kPass);
    domains::hr::mail::set_mail_ca_file(imap_->ca_file());
    env_.set("IMAP_HOST", "127.0.0.1");
    env_.set("IMAP_PORT", std::to_string(imap_->port()));
    env_.set("IMAP_USER", kUser);
    env_.set("IMAP_PASSWORD", kPass);
    env_.set("RESUME_SINCE_DATE", "2026-05-01");
    env_.unset("RESUME_SAVE_DIR");
    app_.use(viewer_from_header());
    MailSyncApiOptions options;
    // Starts from the server's own dependencies and replaces four of them. Mailbox reading and
    // resume storage stay real, while profile queueing and live events end up in vectors the tests
    // can inspect.
    options.deps = [this] {
      mr::MailSyncDeps deps = server_mail_sync_deps();
      deps.queue_profile = [this](const std::string& id) { queued_.push_back(id); };
      deps.publish = [this](const std::string& tenant, const Json& event) {
        alerts_.push_back({tenant, event});
      };
      // Every chat call gets the same "accept" answer, so a candidate's reply is treated as an
      // acceptance without a language model and the result does not vary between runs.
      deps.chat = [](const Json&, double, int, bool) {
        return std::string(R"({"intent":"accept"})");
      };
      // Answers that no position could be inferred, so a job id seen in a test has to come from
      // the mail and the jobs table.
      deps.infer_position = [](std::string_view) { return std::optional<std::string>(); };
      return deps;
    };
    // Keeps the task instead of starting it on another thread. A test calls tasks_[0]() itself,
    // and the recording vectors are complete when that call returns, with no waiting or locking.
    options.start = [this](std::function<void()> task) { tasks_.push_back(std::move(task)); };
    app_.mount(mail_sync_router(options));
    server_ = std::make_unique<http::Server>(app_);
    server_->start();
  }
  // Takes things down in reverse. The server goes first so that no request reaches a
  // half-dismantled fixture, and the CA path is cleared before the IMAP server that supplied the
  // file is destroyed.
  void TearDown() override {
    server_.reset();
    domains::hr::mail::set_mail_ca_file("");
    imap_.reset();
    auth::clear_authz_cache();
    ExamDbTest::TearDown();
  }

  // Posts as `who`, written "id:role" with an optional ":tenant" at the end, as in "2:hr:c2". An
  // empty string sends no identity header, which is the not-logged-in case. The second value is
  // null when the answer is not JSON.
  std::pair<int, Json> post(const std::string& who, const Json& body = Json::object()) {
    core::HttpRequest req;
    req.method = "POST";
    req.url = server_->base_url() + "/api/candidates/sync-from-mail";
    if (!who.empty()) req.headers.emplace_back("X-Test-User", who);
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = dump_http(body);
    auto res = core::http_request(req);
    return {static_cast<int>(res.status), parse_json_or(res.body, nullptr)};
  }

  // Members are destroyed in reverse order of declaration. The environment guard comes first here
  // so that the old variables return last, and app_ stands before server_ so that it outlives the
  // server built on it.
  testing::EnvGuard env_;
  http::App app_;
  std::unique_ptr<http::Server> server_;
  std::unique_ptr<testing::DovecotImap> imap_;
  // Sync tasks the route handed over but which have not run. The size shows whether a request was
  // accepted for work.
  std::vector<std::function<void()>> tasks_;
  std::vector<std::string> queued_;
  // Pairs of tenant and event, in the order they were published.
  std::vector<std::pair<std::string, Json>> alerts_;
};

// Covers three refusals in turn: no identity gives 401, a viewer gives 403, and an HR user with
// text where the job id should be a number gives 422. The empty task list shows that none of them
// scheduled a sync.
TEST_F(MailSyncApiTest, RefusesWithoutLoginOrPermissionAndChecksTheBody) {
  EXPECT_EQ(post("").first, 401);
  EXPECT_EQ(post("3:viewer").first, 403);
  EXPECT_EQ(post("2:hr", {{"priority_job_id", "x"}}).first, 422);
  EXPECT_TRUE(tasks_.empty());
}

// Puts three mails in one box: a job site forward, a direct application and a reply to an
// invitation. One sync must file the first two as resumes and attach the third to the existing
// candidate.
TEST_F(MailSyncApiTest, SyncsTheMailboxEndToEnd) {
  const int64_t job = add_job("跨境运营");
  // A site forward naming an existing job, and a self-application.
  imap_->append(kUser, kPass,
                raw_mail("BOSS直聘 <n@mail.zhipin.com>", "张三|3年应聘跨境运营|南京", "见附件",
                         {{"zs.pdf", "%PDF-zs"}}));
  imap_->append(
      kUser, kPass,
      raw_mail("王五 <WangWu@qq.com>", "王五，应聘运营", "您好", {{"ww.pdf", "%PDF-ww"}}));
  // An invited candidate's acceptance of the invitation we sent.
  add_candidate("c-inv", {{"name", "李四"}, {"email", "lisi@163.com"}});
  storage::insert(domains::hr::interactions_table(),
                  {{"tenant_id", kExamTenant},
                   {"data_id", "c-inv"},
                   {"invite_sent_at", "2026-05-20 00:00:00.000000"}});
  {
    // write_event is given no tenant and takes it from this scope. The braces close it before the
    // sync runs, so the task has to establish its own tenant.
    context::TenantScope scope(kExamTenant);
    repo::write_event(
        {.event_type = "interview_invite_email",
         .data_id = "c-inv",
         .payload = {{"time_text", "12月20日(周日) 10:00"}, {"message_id", "<inv@corp.cn>"}}});
  }
  // The reply comes from the address stored for c-inv, and its In-Reply-To header repeats the
  // message id saved in the invitation event.
  imap_->append(kUser, kPass,
                raw_mail("李四 <lisi@163.com>", "回复：面试邀请", "好的，准时到", {},
                         "Mon, 1 Jun 2026 10:00:00 +0800", "In-Reply-To: <inv@corp.cn>\r\n"));

  auto [status, body] = post("2:hr", {{"priority_job_id", job}});
  ASSERT_EQ(status, 200) << body.dump();
  EXPECT_EQ(body["ok"], true);
  EXPECT_EQ(body["msg"], "邮箱同步已开始（约 1-2 分钟），完成后页面会自动通知");
  const std::string task_id = body["task_id"];
  // The task id is 12 lower-case hexadecimal digits. It is checked by form, since its value
  // differs from run to run.
  EXPECT_EQ(task_id.size(), 12u);
  EXPECT_EQ(task_id.find_first_not_of("0123456789abcdef"), std::string::npos);
  ASSERT_EQ(tasks_.size(), 1u);
  // No mail has been read up to this point. The call does the whole sync on the test's thread.
  tasks_[0]();

  ASSERT_EQ(alerts_.size(), 1u);
  EXPECT_EQ(alerts_[0].first, kExamTenant);
  const Json& data = alerts_[0].second["data"];
  EXPECT_EQ(data["level"], "success");
  // The alert's scope carries the id from the HTTP answer, which lets a page match the finished
  // sync to the request that started it.
  EXPECT_EQ(data["scope"], "mail_sync:" + task_id);
  const std::string message = data["message"];
  // rfind with position 0 tests for a prefix. The count in brackets after it is left out of the
  // comparison.
  EXPECT_EQ(message.rfind("新增 2 份简历，1 个已入队画像（", 0), 0u) << message;
  // The three scanned mails split into 1 forward, 1 direct application and 1 ignored. The ignored
  // one is the reply: it brings no resume, yet the next check finds it counted as a candidate's
  // answer.
  EXPECT_NE(message.find("｜邮件：扫描 3 封，BOSS转发 1 / 自投 1，忽略 1 封干扰/通知"),
            std::string::npos)
      << message;
  EXPECT_NE(message.find("｜📨 收到 1 条候选人回信"), std::string::npos) << message;
  // Two resumes are new but a single profile is queued: the forward, whose subject names the
  // priority job.
  EXPECT_EQ(queued_, std::vector<std::string>{"mail:张三"});

  // The repository reads below name no tenant, so they need this scope.
  context::TenantScope scope(kExamTenant);
  auto zs = repo::get_interaction("mail:张三");
  ASSERT_TRUE(zs);
  EXPECT_EQ((*zs)["job_id"], job);
  // Stored through the resume store (the local object backend here).
  EXPECT_EQ(json_str(*zs, "resume_pdf_path").rfind("local://resumes/c1/", 0), 0u) << zs->dump();
  auto ww = repo::get_interaction("mail:sa:wangwu@qq.com");
  ASSERT_TRUE(ww);
  EXPECT_EQ((*ww)["mail_submissions"].size(), 1u);
  auto msgs = repo::list_candidate_messages("c-inv");
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0]["text"], "好的，准时到");
  // Nothing in the test creates an interview. The round 1 row comes from the accepted reply, with
  // the invitation event as its background.
  EXPECT_TRUE(repo::get_interview_by_round("c-inv", 1));
}

// The same person writes twice, first with a PDF and a day later with text alone. Both are kept as
// submissions of one candidate, but the later text must not replace the PDF as the resume.
TEST_F(MailSyncApiTest, ABodyOnlyMailAfterAPdfLeavesThePdfTheResume) {
  imap_->append(kUser, kPass,
                raw_mail("王五 <wangwu@qq.com>", "王五，应聘运营", "您好", {{"ww.pdf", "%PDF-ww"}},
                         "Mon, 1 Jun 2026 10:00:00 +0800"));
  imap_->append(kUser, kPass,
                raw_mail("王五 <wangwu@qq.com>", "王五，补充简历",
                         "您好，我是王五，想再补充一下我的求职意向：我希望应聘贵公司的运营岗位，"
                         "有三年跨境电商运营经验，熟悉店铺运营、广告投放与数据分析，期待您的回复。",
                         {}, "Tue, 2 Jun 2026 10:00:00 +0800"));
  ASSERT_EQ(post("2:hr").first, 200);
  ASSERT_EQ(tasks_.size(), 1u);
  tasks_[0]();
  ASSERT_EQ(alerts_.size(), 1u);
  EXPECT_EQ(alerts_[0].second["data"]["level"], "success") << alerts_[0].second.dump();

  context::TenantScope scope(kExamTenant);
  auto ww = repo::get_interaction("mail:sa:wangwu@qq.com");
  ASSERT_TRUE(ww);
  const Json subs = (*ww)["mail_submissions"];
  // Guards the two index reads below: with fewer entries they would fail in a less readable way.
  ASSERT_EQ(subs.size(), 2u) << subs.dump();
  // Newest first: the body document keeps its marker ending when stored.
  const std::string body_doc = json_str(subs[0], "pdf_uri");
  const std::string pdf = json_str(subs[1], "pdf_uri");
  EXPECT_TRUE(body_doc.ends_with("_自投正文.html")) << body_doc;
  EXPECT_TRUE(pdf.ends_with(".pdf")) << pdf;
  // Although the text document is newer and stands first in the list, the resume path still equals
  // the PDF's address.
  EXPECT_EQ(json_str(*ww, "resume_pdf_path"), pdf);
}

// Two companies on one server, each with its own mailbox on one dovecot.
class MailSyncTenantsTest : public MailSyncApiTest {
 protected:
  static constexpr const char* kOther = "c2";
  static constexpr const char* kBare = "c3";  // has no mailbox of its own

  // Builds on the base fixture, so its IMAP server and IMAP_ variables stay in place. They act as
  // a decoy: a sync that read them would reach a mailbox belonging to neither company.
  void SetUp() override {
    MailSyncApiTest::SetUp();
    boxes_ = std::make_unique<testing::DovecotImap>(
        std::vector<std::pair<std::string, std::string>>{{"a@corp.cn", "pa"}, {"b@corp.cn", "pb"}});
    // Removes the CA path the base SetUp installed for the first IMAP server, so that the variable
    // set next is what counts for this one.
    domains::hr::mail::set_mail_ca_file("");
    // The server trusts the mail CA through the standard variable.
    env_.set("SSL_CERT_FILE", boxes_->ca_file());
    env_.set("DEPLOY_MODE", "remote");
    env_.set("MAIL_ALLOW_PRIVATE_HOSTS", "true");  // the test mailboxes are on loopback
    env_.unset("APP_MASTER_KEY_FILE");
    // The value has 44 base64 characters with one padding sign, which gives 44 / 4 * 3 - 1 = 32
    // bytes.
    env_.set("APP_MASTER_KEY", std::string(43, 'A') + "=");
    // Drops a master key loaded earlier in the process so that the next use picks up the variables
    // set above.
    storage::reset_master_key_for_tests();
    // Called for its effect, not its result: the table must be known before create_all runs on the
    // next line, and the mailboxes saved afterwards depend on it.
    storage::tenant_secrets_table();
    storage::db().transaction([](storage::Connection& c) { storage::create_all(c); });
    // The process environment still names the mailbox of the base fixture.
    mailbox(kExamTenant, "a@corp.cn", "pa");
    mailbox(kOther, "b@corp.cn", "pb");
    // User 2 becomes an HR user in both further companies, so a sync can be requested for each.
    // The third company gets the product and the role but no mailbox, so its sync can fail for
    // that reason alone.
    for (const char* t : {kOther, kBare}) {
      storage::insert(storage::company_products_table(),
                      {{"company_id", t}, {"product", "hr"}, {"status", "active"}});
      storage::insert(storage::user_product_roles_table(),
                      {{"company_id", t}, {"user_id", 2}, {"product", "hr"}, {"role", "hr"}});
    }
  }
  void TearDown() override {
    storage::reset_master_key_for_tests();
    boxes_.reset();
    MailSyncApiTest::TearDown();
  }
  // Saves a company's own settings. Both companies share host and port and differ in login, so a
  // mix-up would show as the wrong applicant and not as a connection error.
  void mailbox(const std::string& tenant, const std::string& user, const std::string& pass) {
    namespace mr = domains::hr::mail;
    mr::save_company_mailbox(tenant,
                             {{"IMAP_HOST", "127.0.0.1"},
                              {"IMAP_PORT", std::to_string(boxes_->port())},
                              {"IMAP_USER", user},
                              {"IMAP_PASSWORD", pass}},
                             "***FILLED***");
  }
  // Runs one sync as the tenant's HR user; its alert.
  Json sync_as(const std::string& tenant) {
    // Clears what an earlier sync in the same test left behind, so that the checks for exactly one
    // task and one alert hold per call.
    tasks_.clear();
    alerts_.clear();
    auto [status, body] = post("2:hr:" + tenant);
    EXPECT_EQ(status, 200) << body.dump();
    // EXPECT does not stop the function, so the size is tested again before indexing. A caller
    // then sees null instead of reading past the end.
    if (tasks_.size() != 1) return nullptr;
    tasks_[0]();
    EXPECT_EQ(alerts_.size(), 1u);
    if (alerts_.empty()) return nullptr;
    EXPECT_EQ(alerts_[0].first, tenant);
    return alerts_[0].second["data"];
  }
  // Names the tenant in the query, so it works outside a tenant scope and can look at either
  // company.
  static std::vector<std::string> keys_of(const std::string& tenant) {
    std::vector<std::string> out;
    for (const Json& c : storage::select(domains::hr::candidates_table(),
                                         storage::Where().eq("tenant_id", tenant)))
      out.push_back(json_str(c, "data_id"));
    // Sorting makes the comparison independent of row order. It goes by bytes: "mail:sa:" comes
    // before "mail:u3", and both come before "mail:张三", whose UTF-8 bytes are above ASCII.
    std::sort(out.begin(), out.end());
    return out;
  }

  std::unique_ptr<testing::DovecotImap> boxes_;
};

// Each box holds a different applicant, so one key per company proves both that the right box was
// read and that nothing leaked across.
TEST_F(MailSyncTenantsTest, EachCompanyReadsOnlyItsOwnMailbox) {
  boxes_->append("a@corp.cn", "pa",
                 raw_mail("甲 <jia@qq.com>", "甲，应聘运营", "您好", {{"jia.pdf", "%PDF-jia"}}));
  boxes_->append("b@corp.cn", "pb",
                 raw_mail("乙 <yi@qq.com>", "乙，应聘运营", "您好", {{"yi.pdf", "%PDF-yi"}}));

  Json a = sync_as(kExamTenant);
  EXPECT_EQ(a["level"], "success") << a.dump();
  EXPECT_EQ(keys_of(kExamTenant), std::vector<std::string>{"mail:sa:jia@qq.com"});
  Json b = sync_as(kOther);
  EXPECT_EQ(b["level"], "success") << b.dump();
  EXPECT_EQ(keys_of(kOther), std::vector<std::string>{"mail:sa:yi@qq.com"});

  // A company without its own mailbox never falls back to the process one.
  Json bare = sync_as(kBare);
  EXPECT_EQ(bare["level"], "error");
  EXPECT_EQ(bare["title"], "邮箱同步失败");
  // The message is compared by its beginning, the part that says IMAP is not configured. The rest
  // may list details.
  EXPECT_EQ(json_str(bare, "message").rfind("IMAP 未配置：", 0), 0u) << bare.dump();
  EXPECT_TRUE(keys_of(kBare).empty());
}

// Both companies receive the same three mails, so every candidate key the first sync creates is
// wanted again by the second. The test pins how such keys are told apart and that they stay
// stable.
TEST_F(MailSyncTenantsTest, OneApplicantWritingToTwoCompaniesIsFiledInBoth) {
  for (const auto& [user, pass] : {std::pair{"a@corp.cn", "pa"}, std::pair{"b@corp.cn", "pb"}}) {
    boxes_->append(user, pass,
                   raw_mail("王五 <wangwu@qq.com>", "王五，应聘运营", "您好", {{"ww.pdf", "%PDF-ww"}}));
    boxes_->append(user, pass,
                   raw_mail("BOSS直聘 <n@mail.zhipin.com>", "张三|3年应聘跨境运营|南京", "见附件",
                            {{"zs.pdf", "%PDF-zs"}}));
    // This subject names no applicant. The expected key is mail:u3, since this is the third
    // message in a fresh box and IMAP numbers them 1, 2, 3. Both boxes therefore produce the same
    // number.
    boxes_->append(user, pass,
                   raw_mail("BOSS直聘 <n@mail.zhipin.com>", "跨境运营简历", "见附件",
                            {{"x.pdf", "%PDF-x"}}));
  }
  Json a = sync_as(kExamTenant);
  EXPECT_EQ(json_str(a, "message").rfind("新增 3 份简历", 0), 0u) << a.dump();
  EXPECT_EQ(keys_of(kExamTenant),
            (std::vector<std::string>{"mail:sa:wangwu@qq.com", "mail:u3", "mail:张三"}));

  // The second company gets the same keys with its own id appended.
  Json b = sync_as(kOther);
  EXPECT_EQ(b["level"], "success") << b.dump();
  EXPECT_EQ(json_str(b, "message").rfind("新增 3 份简历", 0), 0u) << b.dump();
  const std::vector<std::string> second = {"mail:sa:wangwu@qq.com#c2", "mail:u3#c2",
                                           "mail:张三#c2"};
  EXPECT_EQ(keys_of(kOther), second);
  // The same keys on the next sync: everything is already there.
  Json again = sync_as(kOther);
  // A repeated sync finds the suffixed keys again and reports 3 existing mails as a warning. If it
  // looked for the plain keys alone, it would file the three applicants anew.
  EXPECT_EQ(again["level"], "warning") << again.dump();
  EXPECT_EQ(json_str(again, "message").rfind("没有新简历（3 封已存在）", 0), 0u) << again.dump();
  EXPECT_EQ(keys_of(kOther), second);
  EXPECT_EQ(keys_of(kExamTenant).size(), 3u);
}

}  // namespace
}  // namespace korvana::webapp
