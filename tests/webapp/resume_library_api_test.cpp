// The resume library routes against the real route table on loopback; the
// mail routes send through a real aiosmtpd.
#include "webapp/routers/resume_library_api.hpp"

#include <algorithm>

#include "src/auth/authz.hpp"
#include "src/context/tenant.hpp"
#include "src/core/http_client.hpp"
#include "src/core/reader_process.hpp"
#include "src/core/text.hpp"
#include "src/paths/paths.hpp"
#include "src/domains/exam/exam_scoring.hpp"
#include "src/domains/hr/mail/mime.hpp"
#include "src/domains/hr/mail/settings.hpp"
#include "src/domains/hr/mail/mailer.hpp"
#include "src/domains/hr/evaluation/profiling.hpp"
#include "src/domains/hr/services/ops_progress.hpp"
#include "src/domains/hr/repository/repo.hpp"
#include "src/domains/hr/tables/interview_tables.hpp"
#include "src/http/http.hpp"
#include "src/storage/object_storage/storage.hpp"
#include "tests/domains/exam/exam_fixture.hpp"
#include "tests/support/env_guard.hpp"
#include "tests/support/mail_servers.hpp"

namespace korvana::webapp {
namespace {

using korvana::testing::ExamDbTest;
using korvana::testing::kExamTenant;
namespace repo = domains::hr::repo;
namespace mr = domains::hr::mail;

// The HTTP status and the parsed body. A body that is not JSON becomes null rather than an
// exception, so the status can still be checked.
struct ResumeLibraryReply {
  int status = 0;
  Json body;
};

// Runs the routes on a real server for each test. The tests write rows straight into storage, send
// HTTP requests and read the rows back; the queue, Word conversion and chat model are replaced by
// callbacks that record their calls in the members below.
class ResumeLibraryTest : public ExamDbTest {
 protected:
  void SetUp() override {
    ExamDbTest::SetUp();
    // Cleared here and again in TearDown, because the tests reuse the user ids 2, 3 and 4 and a
    // cached permission must not outlive the rows it came from.
    auth::clear_authz_cache();
    add_user(2, "admin");  // company-wide, full access
    add_user(3, "viewer");
    add_user(4, "hr");  // own candidates only
    env_.set("STORAGE_BACKEND", "local");
    // Drops storage and mail settings inherited from the developer's environment. Tests that
    // expect an unconfigured mailbox depend on their absence, and the ones that send mail set them
    // again for the local server.
    for (const char* k : {"QINIU_AK", "QINIU_SK", "QINIU_BUCKET", "QINIU_DOMAIN", "SMTP_USER",
                          "SMTP_PASSWORD", "IMAP_USER", "IMAP_PASSWORD", "SMTP_HOST", "SMTP_PORT"})
      env_.unset(k);
    // These values come back in the tests: the first is the sender name of outgoing mail, and the
    // others appear in the invitation settings or the invitation text.
    env_.set("INVITE_WECHAT_NAME", "星河招聘");
    env_.set("INVITE_WECHAT_ID", "xinghe_hr");
    env_.set("INVITE_CONTACT_NAME", "李经理");
    env_.set("INVITE_CONTACT_PHONE", "13800000000");
    // Takes the caller from the X-Test-User header, written as id and role, for example 4:hr. The
    // users added above supply the matching rows.
    app_.use(viewer_from_header());
    ResumeLibraryDeps deps;
    // The name is recorded before the throw and the id after it, so a refused candidate appears in
    // names_ but not in queued_. The id "fail" triggers the refusal.
    deps.queue_profile = [this](const std::string& id, const std::string& name) {
      names_.push_back(name);
      if (id == "fail") throw std::runtime_error("queue full");
      queued_.push_back(id);
    };
    deps.convert = [this](const std::string& uri,
                          const std::string&) -> std::optional<std::string> {
      ++conversions_;
      return uri.substr(0, uri.rfind('.')) + ".pdf";
    };
    // Reads chat_answer_ at call time, so a test can change the model's answer while the server is
    // already running.
    deps.chat = [this](const Json& messages, double, int) {
      chats_.push_back(messages);
      return chat_answer_;
    };
    app_.mount(resume_library_router(deps));
    server_ = std::make_unique<http::Server>(app_);
    server_->start();
  }
  // The server stops first, since its handlers use the members and the database that go away
  // afterwards. The mail overrides are global, so they are reset or the next test would inherit
  // them.
  void TearDown() override {
    server_.reset();
    mr::set_mail_ca_file("");
    mr::set_implicit_tls_port_for_tests(0);
    mr::set_mailer_sleep_for_tests(nullptr);
    auth::clear_authz_cache();
    ExamDbTest::TearDown();
  }
  // Sends a request as the full-access admin unless another caller is named. The target is
  // appended to /api/resumes, so it starts with a slash and may carry a query string.
  ResumeLibraryReply call(const std::string& method, const std::string& target,
                          const Json& body = nullptr, const std::string& who = "2:admin") {
    core::HttpRequest req;
    req.method = method;
    req.url = server_->base_url() + "/api/resumes" + target;
    req.headers.emplace_back("X-Test-User", who);
    if (!body.is_null()) {
      req.headers.emplace_back("Content-Type", "application/json");
      req.body = dump_http(body);
    }
    auto res = core::http_request(req);
    return {static_cast<int>(res.status), parse_json_or(res.body, nullptr)};
  }
  // Posts a multipart form as user 2. The content type is a generic one, so the route has to judge
  // the format from the file name and the bytes.
  ResumeLibraryReply upload(const std::string& filename, const std::string& bytes,
                            const std::string& name = "") {
    core::HttpRequest req;
    req.method = "POST";
    req.url = server_->base_url() + "/api/resumes/upload";
    req.headers.emplace_back("X-Test-User", "2:admin");
    req.multipart.push_back({"file", bytes, filename, "application/octet-stream", ""});
    // An empty name is left out of the form altogether, which makes the route take the display
    // name from the file name.
    if (!name.empty()) req.multipart.push_back({"name", name, "", "", ""});
    auto res = core::http_request(req);
    return {static_cast<int>(res.status), parse_json_or(res.body, nullptr)};
  }
  // A candidate with an interaction holding `resume`.
  static void resume(const std::string& data_id, const std::string& uri, Json cand = Json::object(),
                     Json inter = Json::object(),
                     const std::string& received = "2026-12-01 10:00:00.000000") {
    // The default name contains the data_id, so a search for part of an id can also match through
    // the name.
    if (!cand.contains("name")) cand["name"] = "n_" + data_id;
    add_candidate(data_id, cand);
    // The row is inserted directly rather than through the repository, so the company must be
    // filled in by hand. These assignments overwrite the same keys in `inter`; pass the uri and
    // received time as arguments instead.
    inter["tenant_id"] = kExamTenant;
    inter["data_id"] = data_id;
    inter["resume_pdf_path"] = uri;
    inter["resume_received_at"] = received;
    storage::insert(domains::hr::interactions_table(), inter);
  }
  // Expects the interaction to exist; a candidate made with add_candidate alone has none, and
  // dereferencing the empty result would be undefined.
  static Json interaction(const std::string& data_id) {
    return *storage::select_one(domains::hr::interactions_table(),
                                storage::Where().eq("data_id", data_id));
  }
  // Keeps the page's order, so comparing with an expected list checks the sorting as well as the
  // filter.
  static std::vector<std::string> ids(const Json& page) {
    std::vector<std::string> out;
    for (const auto& i : page["items"]) out.push_back(i["data_id"]);
    return out;
  }
  // Object storage active (the settings only; nothing is contacted): a
  // local:// file then waits to be synced instead of being served here.
  void use_object_storage() {
    // Any non-empty value will do here, because the tests using this look at how a stored address
    // is classified and never open the bucket.
    for (const char* k : {"QINIU_AK", "QINIU_SK", "QINIU_BUCKET", "QINIU_DOMAIN"}) env_.set(k, "x");
    env_.set("STORAGE_BACKEND", "qiniu");
  }

  testing::EnvGuard env_;
  // Declared before server_, which was built on it, so it is also destroyed after the server.
  http::App app_;
  std::unique_ptr<http::Server> server_;
  std::vector<std::string> queued_;
  std::vector<std::string> names_;
  // Counts calls to the converter; the preview test uses it to tell a cached conversion from a new
  // one.
  int conversions_ = 0;
  std::vector<Json> chats_;
  // Serves both as the text of a reply draft and as an inferred position, depending on the route
  // that asks.
  std::string chat_answer_ = "跨境电商运营";
};

TEST_F(ResumeLibraryTest, ChannelsCategoriesAndPaging) {
  // No ingest channel is set on this row, yet it must still be listed among the automatic ones,
  // under the boss_mail transport.
  resume("mail:张三", "qiniu://resumes/c1/a.pdf", {}, {}, "2026-12-01 10:00:00.000000");
  resume("mail:sa:w@qq.com", "qiniu://resumes/c1/b.html", {{"source", "mail"}},
         {{"resume_ingest_channel", "mail_imap"}, {"mail_subtype", "self_apply"}},
         "2026-12-02 10:00:00.000000");
  resume("mail:x", "local://resumes/c1/c.docx", {}, {{"resume_ingest_channel", "manual_upload"}},
         "2026-12-03 10:00:00.000000");
  // Combines several list features in one row: a pooled status with its reason, a job title padded
  // with spaces that must still match the job "运营", and an absolute path to a file that is not
  // there, reported as missing.
  resume(
      "boss:1", "/old/abs.pdf", {{"phone", "139"}},
      {{"status", "resume_pooled"}, {"rejection_text", "岗位下架"}, {"boss_job_title", " 运营 "}},
      "2026-12-04 10:00:00.000000");
  const int64_t job = add_job("运营");
  // A profile row with nothing but its keys is enough for has_profile and for the profiled count.
  storage::insert(domains::hr::candidate_profile_v2_table(),
                  {{"tenant_id", kExamTenant}, {"data_id", "boss:1"}});

  struct Case {
    std::string query;
    std::vector<std::string> ids;
  };
  // Expected ids run from newest to oldest by received time. Without a category the list shows the
  // automatic tab, so the self-applied and the manual resume are absent from the first case. The
  // last query is the URL-encoded form of 张.
  const Case cases[] = {
      {"", {"boss:1", "mail:张三"}},
      {"?transport=rpa", {"boss:1"}},
      {"?transport=boss_mail", {"mail:张三"}},
      {"?category=self_apply", {"mail:sa:w@qq.com"}},
      {"?category=manual", {"mail:x"}},
      {"?category=all&limit=2", {"boss:1", "mail:x"}},
      {"?category=all&pooled=only", {"boss:1"}},
      {"?category=all&profile=unprofiled&pooled=exclude",
       {"mail:x", "mail:sa:w@qq.com", "mail:张三"}},
      {"?category=all&q=%E5%BC%A0", {"mail:张三"}},
  };
  for (const auto& c : cases) {
    auto r = call("GET", "/list" + c.query);
    ASSERT_EQ(r.status, 200) << c.query << r.body.dump();
    EXPECT_EQ(ids(r.body), c.ids) << c.query;
  }
  auto page = call("GET", "/list?category=all&limit=2").body;
  EXPECT_EQ(page["has_more"], true);
  // The edge case: four resumes exist and the limit is four, so the page is full and yet nothing
  // follows it.
  EXPECT_EQ(call("GET", "/list?category=all&limit=4").body["has_more"], false);
  // A limit that is too large is lowered to 200 rather than refused, unlike the non-numeric one
  // below, which answers 422.
  EXPECT_EQ(call("GET", "/list?limit=1000").body["limit"], 200);
  const Json pooled = call("GET", "/list?category=all&pooled=only").body["items"][0];
  EXPECT_EQ(pooled["channel"], "boss_rpa");
  EXPECT_EQ(pooled["resume_kind"], "pdf");
  EXPECT_EQ(pooled["resume_status"], "missing");
  EXPECT_EQ(pooled["pooled_reason"], "岗位下架");
  EXPECT_EQ(pooled["requeue_job_id"], job);
  EXPECT_EQ(pooled["has_profile"], true);
  // The row has no mail_submissions, so the main resume itself counts as the one submission.
  EXPECT_EQ(pooled["submission_count"], 1);
  // Stored as 2026-12-04 10:00:00.000000; the route returns it with a T and without the fraction.
  EXPECT_EQ(pooled["received_at"], "2026-12-04T10:00:00");
  const Json manual = call("GET", "/list?category=manual").body["items"][0];
  EXPECT_EQ(manual["resume_kind"], "doc");
  EXPECT_EQ(manual["resume_status"], "ok");  // the server keeps it and serves it
  use_object_storage();
  // The same row changes from ok to unsynced once the settings change, so the status is worked out
  // per request and not stored with the resume.
  EXPECT_EQ(call("GET", "/list?category=manual").body["items"][0]["resume_status"], "unsynced");
  env_.set("STORAGE_BACKEND", "local");

  EXPECT_EQ(call("GET", "/list?category=x").body["detail"], "category 非法");
  // A word outside the allowed set is answered with 400 by this filter, while text where a number
  // is expected gives 422, as the next two lines check.
  EXPECT_EQ(call("GET", "/list?pooled=x").status, 400);
  EXPECT_EQ(call("GET", "/list?limit=ten").status, 422);
  EXPECT_EQ(call("GET", "/list?job_id=x").status, 422);
  auto counts = call("GET", "/counts").body;
  // The tabs split all four resumes as 2, 1 and 1. The figures below cover the automatic tab
  // alone: total 2 is boss:1, profiled and pooled, plus mail:张三, unprofiled.
  EXPECT_EQ(counts["tabs"], (Json{{"auto", 2}, {"self_apply", 1}, {"manual", 1}}));
  EXPECT_EQ(counts["total"], 2);
  EXPECT_EQ(counts["profiled"], 1);
  EXPECT_EQ(counts["unprofiled"], 1);
  EXPECT_EQ(counts["pooled"], 1);
}

TEST_F(ResumeLibraryTest, UploadStoresANewCandidate) {
  // The folder part is dropped and the upper-case extension accepted; what remains without the
  // extension becomes the candidate's name.
  auto r = upload("dir/张三简历.PDF", "%PDF-1.4 x");
  ASSERT_EQ(r.status, 200) << r.body.dump();
  const std::string id = r.body["data_id"];
  EXPECT_EQ(id.rfind("upload:", 0), 0u);
  // The prefix "upload:" takes 7 characters, which leaves 12 for the generated part.
  EXPECT_EQ(id.size(), 19u);
  EXPECT_EQ(r.body["name"], "张三简历");
  EXPECT_EQ(r.body["channel"], "manual_upload");
  EXPECT_EQ(r.body["pdf_url"], "/api/profiles/" + id + "/pdf");
  auto inter = interaction(id);
  EXPECT_EQ(json_str(inter, "resume_pdf_path").rfind("local://resumes/c1/", 0), 0u);
  EXPECT_EQ(inter["status"], "resume_received");
  context::TenantScope scope(kExamTenant);
  // The uploader becomes the owner, here user 2, whom upload() always sends. Ownership decides
  // which candidates a role limited to its own may see.
  EXPECT_EQ((*repo::get_candidate(id))["owner_user_id"], 2);
  // Uploading stores the resume and stops there: the route does not queue a profile through this
  // callback.
  EXPECT_TRUE(queued_.empty());

  // A path keeps only its base name.
  auto win = upload("../../简历/李四.docx", "PK\x03\x04");
  ASSERT_EQ(win.status, 200) << win.body.dump();
  EXPECT_EQ(win.body["name"], "李四");
  auto stored = interaction(win.body["data_id"].get<std::string>());
  // No parent step may survive in the stored address, or it could lead out of the company's
  // folder.
  EXPECT_EQ(json_str(stored, "resume_pdf_path").find(".."), std::string::npos);

  EXPECT_EQ(upload("cv.txt", "x").body["detail"], "仅支持 .pdf/.doc/.docx");
  // One byte over the limit: 20 * 1024 * 1024 is 20971520. The message rounds the size, so it
  // shows 20MB on both sides.
  auto big = upload("big.pdf", std::string(20971521, 'a'));
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.body["detail"], "文件过大（20MB），上限 20MB");
}

// Names and bytes from outside: names shortened and cleaned (never a bare
// 500), the typed name bounded, the bytes deciding the stored format.
TEST_F(ResumeLibraryTest, UploadCleansNamesAndChecksTheBytes) {
  // Ninety characters of three bytes each. A cut at a byte offset that is not a multiple of three
  // would leave half a character, so shortening has to respect character borders.
  std::string cjk;
  for (int i = 0; i < 90; ++i) cjk += "简";  // 270 bytes
  struct Case {
    std::string label, filename, bytes, name;
    int status;
    std::string detail;      // "" = not checked
    std::string local_name;  // the written file's name after "<hex>_" on success
    std::string shown;       // display name on success
  };
  // The leading bytes beat the extension: %PDF is stored as .pdf, PK as .docx and the OLE header
  // as .doc, whatever the upload was called. Bytes of no known kind are refused even under a
  // permitted extension. The last two cases sit on either side of the 255-character limit for a
  // typed name.
  const std::vector<Case> cases = {
      {"300-byte name", std::string(300, 'n') + ".pdf", "%PDF-1.4 x", "", 200, "",
       std::string(50, 'n') + ".pdf", std::string(50, 'n')},
      {"270-byte Chinese name", cjk + ".docx", "PK\x03\x04 x", "", 200, "",
       core::utf8_prefix(cjk, 50) + ".docx", core::utf8_prefix(cjk, 50)},
      {"empty file", "a.pdf", "", "", 400, "文件为空: a.pdf", "", ""},
      {"PNG bytes named .pdf", "cv.pdf", "\x89PNG\r\n\x1a\n", "", 400,
       "不支持的文档格式（仅支持 PDF/DOC/DOCX）：cv.pdf", "", ""},
      {"PDF bytes named .docx", "cv.docx", "%PDF-1.7", "", 200, "", "cv.pdf", "cv"},
      {"ZIP bytes named .doc", "cv.doc", "PK\x03\x04 x", "", 200, "", "cv.docx", "cv"},
      {"OLE bytes named .pdf", "cv.pdf", std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8),
       "", 200, "", "cv.doc", "cv"},
      {"typed name of 256 characters", "cv.pdf", "%PDF-1.4", std::string(256, 'x'), 422, "", "",
       ""},
      {"typed name of 255 characters", "cv.pdf", "%PDF-1.4", std::string(255, 'x'), 200, "",
       "cv.pdf", std::string(255, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const auto r = upload(c.filename, c.bytes, c.name);
    ASSERT_EQ(r.status, c.status) << r.body.dump();
    if (!c.detail.empty()) {
      EXPECT_EQ(r.body["detail"], c.detail);
    }
    // A validation error carries a list of problems, each with its location, instead of the plain
    // text used for the 400 answers.
    if (c.status == 422) {
      EXPECT_EQ(r.body["detail"][0]["loc"], Json::array({"body", "name"}));
    }
    // Refused uploads have no data_id, so the checks on the stored file apply to accepted ones
    // alone.
    if (c.status != 200) continue;
    EXPECT_EQ(r.body["name"], c.shown);
    const std::string id = r.body["data_id"];
    // Dropping the 7 characters of "upload:" gives the hex part that also prefixes the file on
    // disk, so an id and its file can be matched.
    EXPECT_TRUE(std::filesystem::exists(paths::resume_dir(kExamTenant) /
                                        (id.substr(7) + "_" + c.local_name)));
    const std::string stored = json_str(interaction(id), "resume_pdf_path");
    // The stored address must end in the format found from the bytes, as the file on disk does;
    // later readers see the address, not the original name.
    EXPECT_TRUE(stored.ends_with(std::filesystem::path(c.local_name).extension().string()))
        << stored;
  }

  // A NUL in the file name is removed before anything is stored or named
  // (written by hand: the client library ends a file name at its NUL).
  core::HttpRequest req;
  req.method = "POST";
  req.url = server_->base_url() + "/api/resumes/upload";
  req.headers.emplace_back("X-Test-User", "2:admin");
  req.headers.emplace_back("Content-Type", "multipart/form-data; boundary=nulbound");
  // The NUL is added as a one-character std::string, because text converted from a plain literal
  // would end at it and the rest of the form would be lost.
  req.body = "--nulbound\r\nContent-Disposition: form-data; name=\"file\"; filename=\"张" +
             std::string(1, '\0') + "三.pdf\"\r\n\r\n%PDF-1.4\r\n--nulbound--\r\n";
  const auto res = core::http_request(req);
  ASSERT_EQ(res.status, 200) << res.body;
  const Json body = parse_json_or(res.body, nullptr);
  EXPECT_EQ(body["name"], "张三");
  const std::string id = body["data_id"];
  EXPECT_TRUE(std::filesystem::exists(paths::resume_dir(kExamTenant) / (id.substr(7) + "_张三.pdf")));
}

TEST_F(ResumeLibraryTest, BatchProfilingSkipsWithReasons) {
  use_object_storage();
  const int64_t job = add_job("运营");
  // The accepted candidates show different ways to have a target: a job_id here, an
  // intended_position on "intent" and a job title on "fail". "nojob" has none of them and is
  // skipped for it.
  resume("ok1", "qiniu://resumes/c1/a.pdf", {{"job_id", job}});
  resume("unsynced", "local://resumes/c1/b.pdf", {{"job_id", job}});
  resume("nojob", "qiniu://resumes/c1/c.pdf");
  resume("intent", "qiniu://resumes/c1/d.pdf", {}, {{"intended_position", "运营"}});
  resume("hidden", "qiniu://resumes/c1/e.pdf", {{"owner_user_id", 9}});
  resume("fail", "qiniu://resumes/c1/f.pdf", {{"job", "运营"}});
  // ok1 is listed twice and must be queued once: seven ids, six distinct, hence the total of 6
  // made of 2 queued and 4 skipped.
  auto r = call("POST", "/profile",
                {{"data_ids", {"ok1", "ok1", "unsynced", "nojob", "intent", "ghost", "fail"}}});
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(queued_, (std::vector<std::string>{"ok1", "intent"}));
  EXPECT_EQ(r.body["queued"], 2);
  EXPECT_EQ(r.body["total"], 6);
  EXPECT_EQ(r.body["skipped"], Json::parse(R"([{"data_id":"unsynced","reason":"简历未同步"},
              {"data_id":"nojob","reason":"无岗位也无意向岗位（点候选人让 AI 先推断意向岗位）"},
              {"data_id":"ghost","reason":"不存在"},{"data_id":"fail","reason":"入队失败: queue full"}])"));
  EXPECT_EQ(r.body["task"], "rescore");
  EXPECT_EQ(names_.size(), 3u);  // the refused one was named too
  // The queued profiles are counted in the company's run until each has run;
  // the one the queue refused counts as failed at once.
  namespace progress = domains::hr::ops_progress;
  const std::string run = domains::hr::evaluation::profile_run_key(kExamTenant);
  // The run's total of 3 covers the candidates offered to the queue: ok1, intent and the refused
  // one. Those skipped beforehand, such as nojob and ghost, are not part of it.
  Json s = progress::status(run);
  EXPECT_EQ(s["status"], "running");
  EXPECT_EQ(s["total"], 3);
  EXPECT_EQ(s["failed"], 1);
  ASSERT_EQ(s["failures"].size(), 1u);
  EXPECT_EQ(s["failures"][0]["data_id"], "fail");
  EXPECT_EQ(s["failures"][0]["reason"], "未能排队：queue full");
  // Outcomes are reported against this run number, so it has to be read before the test plays the
  // worker's part below.
  const int64_t id = s["run"];
  // The queue callback merely records, so the test reports the results itself. names_ follows the
  // order of the queue calls: index 0 is ok1 and index 1 is intent.
  progress::outcome(run, id, "ok1", names_[0], true);
  progress::outcome(run, id, "intent", names_[1], false, "简历文件中没有可识别的文字");
  s = progress::status(run);
  EXPECT_EQ(s["status"], "done");
  // With the refused candidate already counted, the two outcomes bring the run to 3 of 3: one
  // success, and two failures from fail and intent.
  EXPECT_EQ(s["result"]["msg"], "已完成 1/3，失败 2");
  progress::clear(run);
  EXPECT_EQ(call("POST", "/profile", {{"data_ids", Json::array()}}).body["detail"], "未选择候选人");
  // Without object storage the server's own file is the resume.
  env_.set("STORAGE_BACKEND", "local");
  EXPECT_EQ(call("POST", "/profile", {{"data_ids", {"unsynced"}}}).body["queued"], 1);
  // Nothing reports an outcome for this last profile, so the run is cleared by hand instead of
  // being left open.
  progress::clear(run);
}

TEST_F(ResumeLibraryTest, UpdateRequeueAndAttach) {
  const int64_t active = add_job("运营");
  const int64_t old_job = add_job("旧岗");
  // Retires the job directly in storage. Resumes pooled under its title then have no active job to
  // return to.
  storage::update(domains::hr::jobs_table(), {{"is_active", false}},
                  storage::Where().eq("id", old_job));
  resume("p1", "qiniu://resumes/c1/a.pdf", {},
         {{"status", "resume_pooled"}, {"boss_job_title", "旧岗"}});
  // The name is trimmed before the check, so spaces alone count as empty.
  EXPECT_EQ(call("POST", "/p1/update", {{"name", "  "}}).body["detail"], "姓名不能为空");
  EXPECT_EQ(call("POST", "/p1/update", {{"job_id", 999}}).body["detail"], "岗位不存在");
  EXPECT_EQ(call("POST", "/nobody/update", {{"name", "x"}}).status, 404);
  // Assigning an active job to a pooled resume also puts it back in play: the status, job title
  // and job_id change together and an event is recorded. The trimmed name goes into real_name.
  ASSERT_EQ(call("POST", "/p1/update", {{"name", " 王五 "}, {"job_id", active}}).status, 200);
  auto inter = interaction("p1");
  EXPECT_EQ(inter["status"], "resume_received");
  EXPECT_EQ(inter["boss_job_title"], "运营");
  EXPECT_EQ(inter["job_id"], active);
  {
    context::TenantScope scope(kExamTenant);
    EXPECT_EQ((*repo::get_candidate("p1"))["real_name"], "王五");
    EXPECT_EQ(repo::list_events({.data_id = "p1", .event_type = "resume_requeued"}).size(), 1u);
  }

  // One more than the limit of 50. None of these ids exists, so the answer also shows that the
  // size is checked before the candidates are looked up.
  Json many = Json::array();
  for (int i = 0; i < 51; ++i) many.push_back("id" + std::to_string(i));
  EXPECT_EQ(call("POST", "/requeue", {{"data_ids", many}}).body["detail"],
            "单次归队上限 50 条（当前 51）");
  EXPECT_EQ(call("POST", "/requeue", Json::object()).body["detail"],
            "data_ids 与 job_id 至少提供其一");
  EXPECT_EQ(call("POST", "/requeue", {{"job_id", old_job}}).body["detail"],
            "目标岗位未在架，不能归队");
  // p1 has already left the pool through the update above, so an active job with nothing pooled
  // gives a note rather than an error.
  EXPECT_EQ(call("POST", "/requeue", {{"job_id", active}}).body["note"], "该岗位没有待岗简历");
  resume("p2", "qiniu://resumes/c1/b.pdf", {},
         {{"status", "resume_pooled"}, {"boss_job_title", " 运营"}});
  resume("p3", "qiniu://resumes/c1/c.pdf", {},
         {{"status", "resume_pooled"}, {"boss_job_title", "旧岗"}});
  // One request with three results: p2 matches the active job despite its leading space, p3
  // belongs to the retired one, and p1 is no longer pooled.
  auto rq = call("POST", "/requeue", {{"data_ids", {"p2", "p3", "p1"}}}).body;
  EXPECT_EQ(rq["requeued"], Json({"p2"}));
  EXPECT_EQ(rq["skipped"],
            Json::parse(R"([{"data_id":"p3","reason":"岗位未在架（可先在简历库改派到在架岗位）"},
                                           {"data_id":"p1","reason":"非入库待岗状态"}])"));

  // Attach-to: a target without submissions keeps none; with them, one is added first.
  resume("t1", "qiniu://resumes/c1/t1.pdf");
  EXPECT_EQ(call("POST", "/p3/attach-to", {{"target_data_id", "p3"}}).body["detail"],
            "不能关联到自身");
  // The source's resume replaces the target's, and the source candidate disappears. p3 no longer
  // exists after this line.
  ASSERT_EQ(call("POST", "/p3/attach-to", {{"target_data_id", "t1"}}).status, 200);
  EXPECT_EQ(interaction("t1")["resume_pdf_path"], "qiniu://resumes/c1/c.pdf");
  EXPECT_TRUE(interaction("t1")["mail_submissions"].is_null() ||
              interaction("t1")["mail_submissions"].empty());
  EXPECT_FALSE(
      storage::select_one(domains::hr::candidates_table(), storage::Where().eq("data_id", "p3")));
  // This target already has one submission, uid 5, so attaching must add to the list and not
  // merely replace the main resume.
  resume("t2", "qiniu://resumes/c1/t2.pdf", {{"job", "运营"}},
         {{"mail_submissions", R"([{"uid": 5}])"}});
  // t2 has no phone, so this one should be carried over; the name, which t2 does have, should not
  // be.
  storage::update(domains::hr::candidates_table(), {{"phone", "13900000000"}},
                  storage::Where().eq("data_id", "p2"));
  {
    context::TenantScope scope(kExamTenant);
    repo::append_candidate_message(
        {.data_id = "p2", .role = "candidate", .text = "附件是我的简历"});
    // Both candidates get a first-round interview, and a candidate can hold one record per round,
    // so re-keying p2's would clash with t2's.
    repo::create_interview("p2", {{"round", 1}});
    repo::create_interview("t2", {{"round", 1}});
  }
  // Two first-round interviews would collide: nothing moves.
  EXPECT_EQ(call("POST", "/p2/attach-to", {{"target_data_id", "t2"}}).status, 409);
  // The refused request must leave the source in place; removing it before noticing the clash
  // would lose the candidate.
  EXPECT_TRUE(
      storage::select_one(domains::hr::candidates_table(), storage::Where().eq("data_id", "p2")));
  // With t2's interview gone the identical request succeeds, so the clash was the sole obstacle.
  storage::remove(domains::hr::interview_record_table(), storage::Where().eq("data_id", "t2"));
  ASSERT_EQ(call("POST", "/p2/attach-to", {{"target_data_id", "t2"}}).status, 200);
  {
    context::TenantScope scope(kExamTenant);
    EXPECT_EQ(repo::list_candidate_messages("t2").size(), 1u);  // re-keyed
    EXPECT_TRUE(repo::get_interview_by_round("t2", 1));
    EXPECT_EQ((*repo::get_candidate("t2"))["phone"], "13900000000");  // taken from the source
    EXPECT_EQ((*repo::get_candidate("t2"))["name"], "n_t2");          // kept
  }
  // The added entry comes ahead of the existing uid 5, and its uid is built from the source's
  // data_id, which keeps a trace of the candidate that was merged away.
  Json subs = interaction("t2")["mail_submissions"];
  ASSERT_EQ(subs.size(), 2u);
  EXPECT_EQ(subs[0]["uid"], "manual:p2");
  EXPECT_EQ(subs[0]["subject"], "手动上传补全");
  EXPECT_EQ(subs[0]["job_title"], "运营");
  // Has a candidate row but no interaction, so there is no resume to hand over.
  add_candidate("bare");
  EXPECT_EQ(call("POST", "/bare/attach-to", {{"target_data_id", "t2"}}).body["detail"],
            "本条没有可关联的简历文件");
}

// Attaching one candidate to another moves its exam attempts, and their
// reference scores go with them: one per person, the first.
TEST_F(ResumeLibraryTest, AttachingCarriesTheReferenceScoresWithTheAttempts) {
  // Ages are given in minutes before now, because which score counts as a person's first depends
  // on created_at and not on the order of insertion.
  auto reference = [](int64_t attempt, const std::string& data_id, int score, int minutes_ago) {
    storage::insert(domains::hr::exam_crt_reference_table(),
                    {{"attempt_id", attempt},
                     {"tenant_id", kExamTenant},
                     {"data_id", data_id},
                     {"score", score},
                     {"valid", true},
                     {"created_at",
                      core::to_stored_text(core::now_utc() - std::chrono::minutes(minutes_ago))}});
  };
  resume("exam:13900000000", "qiniu://resumes/c1/w.pdf");
  resume("t", "qiniu://resumes/c1/t.pdf");
  resume("u", "qiniu://resumes/c1/u.pdf");
  resume("v", "qiniu://resumes/c1/v.pdf");
  reference(1, "exam:13900000000", 20, 60);  // a walk-in: not in the pool yet
  reference(2, "u", 25, 50);
  reference(3, "v", 30, 10);
  // Three scores are stored but two are counted: u and v. The one under the exam: id stays out
  // until it belongs to an ordinary candidate.
  EXPECT_EQ(domains::exam::crt_reference_counts(kExamTenant, 26).n, 2);
  ASSERT_EQ(call("POST", "/exam:13900000000/attach-to", {{"target_data_id", "t"}}).status, 200);
  // v now holds two scores, 25 from 50 minutes ago and 30 from 10 minutes ago. The earlier one
  // stays, which gives 20 and 25 as the pool.
  ASSERT_EQ(call("POST", "/u/attach-to", {{"target_data_id", "v"}}).status, 200);
  std::vector<int64_t> pool = domains::exam::crt_adult_reference_scores(kExamTenant);
  // Sorted because the order in which the scores come back is not part of what is checked.
  std::sort(pool.begin(), pool.end());
  EXPECT_EQ(pool, (std::vector<int64_t>{20, 25}));
  // Measured against 25: the 20 lies below and the 25 is equal, which makes up the two.
  const domains::exam::ReferenceCounts at = domains::exam::crt_reference_counts(kExamTenant, 25);
  EXPECT_EQ(at.n, 2);
  EXPECT_EQ(at.below, 1);
  EXPECT_EQ(at.equal, 1);
}

TEST_F(ResumeLibraryTest, PreviewConvertsWordOnceAndFollowsANewResume) {
  // Two different Word files, the main resume and a mail attachment, so the first preview needs
  // two conversions.
  resume(
      "w1", "local://resumes/c1/cv.docx", {},
      {{"mail_submissions",
        R"([{"subject":"应聘","pdf_uri":"local://resumes/c1/s.doc","received_at":"2026-12-01T10:00:00"}])"}});
  auto first = call("GET", "/w1/preview-data").body;
  EXPECT_EQ(first["resume_kind"], "pdf");
  EXPECT_EQ(first["resume_status"], "ok");
  // The server serves its own main document (as the converted PDF); the
  // other mail document has no route of its own.
  EXPECT_EQ(first["resume_url"], "/api/profiles/w1/pdf");
  EXPECT_EQ(first["submissions"][0]["url"], nullptr);
  EXPECT_EQ(first["submissions"][0]["kind"], "pdf");
  EXPECT_EQ(first["submissions"][0]["body_text"], "");
  EXPECT_EQ(conversions_, 2);
  // The result is kept in its own column beside the original address, and the next preview reads
  // it from there.
  EXPECT_EQ(interaction("w1")["resume_pdf_converted"], "local://resumes/c1/cv.pdf");
  call("GET", "/w1/preview-data");
  EXPECT_EQ(conversions_, 2);  // cached
  // Changes the resume but deliberately leaves the old resume_pdf_converted in the row, so a cache
  // that ignored its source would show the previous document.
  storage::update(domains::hr::interactions_table(),
                  {{"resume_pdf_path", "local://resumes/c1/new.docx"}},
                  storage::Where().eq("data_id", "w1"));
  call("GET", "/w1/preview-data");
  // Three and not four: the main document is converted again, while the attachment did not change
  // and its conversion is reused.
  EXPECT_EQ(conversions_, 3);  // the old conversion is not shown for a new resume
  EXPECT_EQ(call("GET", "/ghost/preview-data").body["detail"], "简历不存在");
  // Owned by a user who is none of the callers. The viewer role reads company-wide and gets it;
  // the hr role is limited to its own candidates, so it is refused here and sees an empty list
  // below.
  resume("hid", "qiniu://x/a.pdf", {{"owner_user_id", 9}});
  EXPECT_EQ(call("GET", "/hid/preview-data", nullptr, "3:viewer").status,
            200);  // company-wide read role
  EXPECT_EQ(call("GET", "/hid/preview-data", nullptr, "4:hr").body["detail"], "无权查看");
  EXPECT_EQ(call("GET", "/list?category=all", nullptr, "4:hr").body["items"].size(), 0u);
}

TEST_F(ResumeLibraryTest, ConversationRepliesAndDrafts) {
  // The address is stored with spaces around it and must come back trimmed, since it is used as a
  // mail recipient.
  resume("c-mail", "qiniu://resumes/c1/a.pdf", {{"email", " cand@qq.com "}});
  {
    context::TenantScope scope(kExamTenant);
    // A fixed message time, so the conversation's timestamp can be compared exactly.
    repo::append_candidate_message({.data_id = "c-mail",
                                    .role = "candidate",
                                    .text = "我下周三有空吗？",
                                    .boss_ts = "2026-12-10 02:00:00"});
  }
  auto conv = call("GET", "/c-mail/conversation").body;
  EXPECT_EQ(conv["email"], "cand@qq.com");
  ASSERT_EQ(conv["items"].size(), 1u);
  EXPECT_EQ(conv["items"][0]["at"], "2026-12-10T02:00:00");
  // Opening the conversation has a side effect: it marks the candidate's replies as read, although
  // the request is a GET.
  EXPECT_FALSE(interaction("c-mail")["reply_read_at"].is_null());

  auto draft = call("POST", "/c-mail/reply-draft").body;
  EXPECT_EQ(draft["draft"], "跨境电商运营");
  // Index 1 is the message after the first one; it holds the conversation, with each line prefixed
  // by its speaker.
  EXPECT_EQ(chats_.back()[1]["content"], "候选人：我下周三有空吗？");

  // No mailbox is set up yet, so getting the complaint about the text shows that it is checked
  // before the mail settings.
  EXPECT_EQ(call("POST", "/c-mail/reply", {{"text", "  "}}).body["detail"], "回复内容不能为空");
  EXPECT_EQ(call("POST", "/c-mail/reply", {{"text", "好的"}}).body["detail"], "未配置发件邮箱");
  resume("no-mail", "qiniu://resumes/c1/b.pdf");
  // The mailbox is still missing here too, so naming the candidate's address as the reason shows
  // that the address is checked first.
  EXPECT_EQ(call("POST", "/no-mail/reply", {{"text", "好的"}}).body["degrade_reason"],
            "该候选人无可用邮箱");

  testing::AiosmtpdServer smtp(testing::AiosmtpdServer::Mode::kStartTls, "hr@corp.cn", "pw");
  // The client has to accept the local server's own certificate for STARTTLS; TearDown removes
  // this setting again.
  mr::set_mail_ca_file(smtp.ca_file());
  // SMTP_USER and SMTP_PASSWORD stay unset: sending falls back to the IMAP account for its login
  // and sender address.
  env_.set("IMAP_USER", "hr@corp.cn");
  env_.set("IMAP_PASSWORD", "pw");
  env_.set("SMTP_HOST", "127.0.0.1");
  env_.set("SMTP_PORT", std::to_string(smtp.port()));
  auto sent = call("POST", "/c-mail/reply", {{"text", "欢迎来面试"}});
  EXPECT_EQ(sent.body, (Json{{"ok", true}, {"status", "complete"}}));
  auto got = smtp.received();
  ASSERT_EQ(got.size(), 1u);
  // Headers with Chinese text travel encoded, so they are decoded before comparison.
  auto m = mr::parse_mail(got[0]);
  EXPECT_EQ(mr::decode_header_text(m.header("Subject")), "回复：您的面试事宜");
  EXPECT_EQ(mr::decode_header_text(m.header("From")), "星河招聘 <hr@corp.cn>");
}

// No reader free for the company's stored resume (its one slot held, no
// wait set): the route answers 503 and nothing is remembered, never "no
// position"; once a reader is free the same request is answered.
TEST_F(ResumeLibraryTest, IntendedPositionWithoutAFreeReaderIs503) {
  // One slot and no waiting make the busy answer certain rather than a matter of timing.
  env_.set("READER_CHILDREN", "1");
  env_.set("READER_SLOT_WAIT_MS", "0");
  testing::TempDir dir;
  testing::write_file(dir.path() / "cv.pdf", "%PDF-1.4 no pages");
  const auto uri = storage::object_storage::upload(dir.path() / "cv.pdf", kExamTenant, "cv.pdf");
  ASSERT_TRUE(uri);
  resume("busy", *uri);
  // Taken before the refused request, so the comparison afterwards shows that a busy reader stored
  // no position.
  const Json before = interaction("busy");
  {
    context::TenantScope scope(kExamTenant);
    // Holds the single slot until the block ends; the request inside therefore finds none free,
    // and the one after the block does.
    const core::ReaderSlot held("pdf-text");
    const auto busy = call("GET", "/busy/intended-position");
    EXPECT_EQ(busy.status, 503) << busy.body.dump();
    EXPECT_EQ(busy.body["detail"], "文档读取繁忙，请稍后重试");
  }
  EXPECT_EQ(interaction("busy")["intended_position"], before["intended_position"]);
  const auto answered = call("GET", "/busy/intended-position");
  EXPECT_EQ(answered.status, 200);
  // The file yields no text, so this time "none" is a real answer. The model's prepared answer
  // names a position, and the empty result shows it was not used.
  EXPECT_EQ(answered.body, (Json{{"position", ""}, {"source", "none"}}));
}

// A stored file the readers would refuse is not offered as previewable, in
// the list and in the preview, before any profile run has read it.
TEST_F(ResumeLibraryTest, AnUnreadableFileIsNotPreviewableBeforeItIsProfiled) {
  testing::TempDir dir;
  struct Case {
    const char* data_id;
    const char* file;
    std::string bytes;
    const char* status;
  };
  // One file that should pass and three that should not: a PDF that stops in the middle of an
  // object, plain text under a .pdf name, and a file with no bytes.
  const Case cases[] = {
      {"whole", "whole.pdf", "%PDF-1.4\n1 0 obj\n<< /Type /Catalog >>\nendobj\n%%EOF\n", "ok"},
      {"cut", "cut.pdf", "%PDF-1.4\n1 0 obj\n<< /Type /Cata", "unreadable"},
      {"renamed", "renamed.pdf", "孙七 Java 后端\n", "unreadable"},
      {"empty", "empty.docx", "", "unreadable"},
  };
  for (const Case& c : cases) {
    testing::write_file(dir.path() / c.file, c.bytes);
    const auto uri = storage::object_storage::upload(dir.path() / c.file, kExamTenant, c.file);
    ASSERT_TRUE(uri);
    resume(c.data_id, *uri);
  }
  // Asks for the largest page, so all the candidates made above are on it and a missing one is a
  // real absence.
  const Json page = call("GET", "/list?category=all&limit=200").body;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data_id);
    // Stays null when the candidate is not listed; the assertion below then stops with the whole
    // page printed.
    Json row;
    for (const Json& item : page["items"])
      if (item["data_id"] == c.data_id) row = item;
    ASSERT_TRUE(row.is_object()) << page;
    EXPECT_EQ(row["resume_status"], c.status);
    // The list and the preview must agree, or a resume offered in one would fail to open in the
    // other.
    EXPECT_EQ(call("GET", std::string("/") + c.data_id + "/preview-data").body["resume_status"],
              c.status);
    EXPECT_EQ(json_str(interaction(c.data_id), "status"), "new");  // no profile run, no hold
  }
}

TEST_F(ResumeLibraryTest, IntendedPositionAndInvitations) {
  const int64_t job = add_job("跨境运营");
  // The invitation settings later return this address as their default, although no address was
  // configured for the company.
  storage::update(domains::hr::jobs_table(), {{"work_address", "南京市鼓楼区"}},
                  storage::Where().eq("id", job));
  // A candidate with a job takes the position from the job's title, and the source "matched" says
  // so; no inference is needed.
  resume("matched", "qiniu://resumes/c1/a.pdf", {{"email", "a@qq.com"}, {"real_name", "张三"}},
         {{"job_id", job}});
  // Has no job, so the position is inferred from the mail's text by the model. The result is
  // stored on the interaction, as checked below.
  resume(
      "infer", "qiniu://resumes/c1/b.pdf", {{"email", "b@qq.com"}},
      {{"mail_submissions",
        R"([{"subject":"求职","body_text":"您好，我想应聘贵公司的电商运营岗位，有三年经验"}])"}});
  resume("nomail", "qiniu://resumes/c1/c.pdf");
  EXPECT_EQ(call("GET", "/matched/intended-position").body,
            (Json{{"position", "跨境运营"}, {"source", "matched"}}));
  EXPECT_EQ(call("GET", "/infer/intended-position").body,
            (Json{{"position", "跨境电商运营"}, {"source", "inferred"}}));
  EXPECT_EQ(interaction("infer")["intended_position"], "跨境电商运营");
  // This answer means that the model found no position. It must be turned into an empty position
  // with source "none", not shown as if it were a job title.
  chat_answer_ = "未明确";
  resume("none", "qiniu://resumes/c1/d.pdf");
  EXPECT_EQ(call("GET", "/none/intended-position").body,
            (Json{{"position", ""}, {"source", "none"}}));

  {
    context::TenantScope scope(kExamTenant);
    // Makes has_slots true and supplies the 09:00 start seen in the offered times.
    repo::create_time_slot(std::nullopt, "09:00", "11:00");
  }
  auto cfg = call("GET", "/invite-config").body;
  EXPECT_EQ(cfg["has_slots"], true);
  EXPECT_EQ(cfg["default_address"], "南京市鼓楼区");
  EXPECT_EQ(cfg["contact"]["wechat_id"], "xinghe_hr");
  ASSERT_FALSE(cfg["times"].empty());
  EXPECT_EQ(cfg["default_time"], cfg["times"][0]["label"]);
  EXPECT_EQ(cfg["times"][0]["label"], "12月15日(周二) 09:00");  // the next working day, 09:00

  // Without a mailbox the whole request fails with 503, even though the candidate could be
  // invited.
  EXPECT_EQ(call("POST", "/invite-email", {{"data_ids", {"matched"}}}).status, 503);
  testing::AiosmtpdServer smtp(testing::AiosmtpdServer::Mode::kStartTls, "hr@corp.cn", "pw");
  mr::set_mail_ca_file(smtp.ca_file());
  // Makes the mailer's waits return at once, so sending to two people does not slow the test.
  mr::set_mailer_sleep_for_tests([](double) {});
  env_.set("IMAP_USER", "hr@corp.cn");
  env_.set("IMAP_PASSWORD", "pw");
  env_.set("SMTP_HOST", "127.0.0.1");
  env_.set("SMTP_PORT", std::to_string(smtp.port()));
  // Four ids of which two can be mailed: nomail has no address and ghost does not exist. The total
  // of 4 includes the skipped ones, which is why the status is partial.
  auto r = call("POST", "/invite-email",
                {{"data_ids", {"matched", "nomail", "ghost", "infer"}},
                 {"time_text", "12月15日(周二) 09:00"},
                 {"location", "南京市鼓楼区"},
                 {"note", " 请带作品集 "}});
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.body["status"], "partial");
  EXPECT_EQ(r.body["sent"], 2);
  EXPECT_EQ(r.body["total"], 4);
  // ghost comes without a name because there is no row to take one from.
  EXPECT_EQ(
      r.body["skipped"],
      Json::parse(R"([{"data_id":"nomail","name":"n_nomail","reason":"无邮箱（可微信手动邀约）"},
                                               {"data_id":"ghost","reason":"不存在"}])"));
  auto got = smtp.received();
  ASSERT_EQ(got.size(), 2u);
  // Mails arrive in the order of the request, so the first belongs to "matched"; the checks on its
  // subject, body and event depend on that.
  auto first = mr::parse_mail(got[0]);
  EXPECT_EQ(mr::decode_header_text(first.header("Subject")), "【面试邀请】关于“跨境运营”岗位");
  const std::string body = mr::body_text_of(first);
  // The greeting uses real_name, 张三, and not the stored name n_matched.
  EXPECT_NE(body.find("张三您好：\n\n感谢您投递我们的“跨境运营”岗位"), std::string::npos) << body;
  EXPECT_NE(body.find("面试时间：12月15日(周二) 09:00\n面试方式：现场面试\n地址：南京市鼓楼区"),
            std::string::npos);
  // The note is trimmed and placed between the contact details and the closing request for
  // confirmation.
  EXPECT_NE(body.find("联系人：李经理\n手机：13800000000\n\n请带作品集\n\n烦请确认"),
            std::string::npos);

  // The invitation event carries the Message-ID the mail went out with.
  context::TenantScope scope(kExamTenant);
  auto events = repo::list_events({.data_id = "matched", .event_type = "interview_invite_email"});
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["payload"]["message_id"], first.header("Message-Id"));
  EXPECT_EQ(events[0]["payload"]["time_text"], "12月15日(周二) 09:00");
  // Besides the event, a sent invitation stamps the interaction and joins the candidate's
  // conversation as one message.
  EXPECT_FALSE(interaction("matched")["invite_sent_at"].is_null());
  EXPECT_EQ(repo::list_candidate_messages("matched").size(), 1u);
  // Two invitations went out, so the single record shows that the limit is applied.
  auto records = call("GET", "/invite-records?limit=1").body["items"];
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["success"], true);
}

}  // namespace
}  // namespace korvana::webapp
