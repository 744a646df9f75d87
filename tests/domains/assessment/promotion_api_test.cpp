// The paper bank routes on the real server over loopback: guards, uploads
// (versions, A/B papers, template files), proofreading, publishing,
// deletion, tenancy, the template download and re-parsing with the LLM on
// a fake provider.
#include "webapp/routers/promotion_api.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "src/ai/llm_client.hpp"
#include "src/context/tenant.hpp"
#include "src/core/http_client.hpp"
#include "src/core/reader_process.hpp"
#include "src/core/regex.hpp"
#include "src/core/text.hpp"
#include "src/domains/hr/assessment/docx.hpp"
#include "src/domains/hr/assessment/paper_tree.hpp"
#include "src/domains/hr/assessment/standard_template.hpp"
#include "src/domains/hr/tables/exam_tables.hpp"
#include "src/http/http.hpp"
#include "src/storage/auth_tables.hpp"
#include "src/storage/platform_tables.hpp"
#include "src/storage/table.hpp"
#include "tests/domains/assessment/paper_fixture.hpp"
#include "tests/domains/domains_fixture.hpp"
#include "src/storage/object_storage/storage.hpp"
#include "tests/support/fake_llm_provider.hpp"
#include "tests/support/hostile_docs.hpp"
#include "tests/support/linear_cost.hpp"
#include "tests/support/peak_memory.hpp"

namespace korvana::webapp {
namespace {

using korvana::testing::FakeLlmReply;
using korvana::testing::PaperFiles;
namespace assessment = domains::hr::assessment;

// A response that is not JSON leaves body null, and raw still holds its bytes. The template
// download is read from raw, and failed assertions print it.
struct Reply {
  int status = 0;
  Json body;
  std::string raw;
  std::string content_type;
  std::string disposition;
};

// The name is sent exactly as given, directories included, and the data may be empty; some tests
// depend on both.
struct Upload {
  std::string name;
  std::string data;
};

// Each test gets its own server and talks to it through call(), so middleware, routing and JSON
// encoding are exercised as well as the handlers. Two tenants exist: users 2 (hr) and 3 (viewer)
// belong to c1, and user 4 (hr) to c2.
class PromotionApiTest : public korvana::testing::HrDbTest {
 protected:
  // The environment is filled in before the configuration is reloaded, and the tables exist before
  // the server starts and the role rows are inserted. The model's base URL points at the fake
  // provider, so no test reaches a real one.
  void SetUp() override {
    HrDbTest::SetUp();
    env_.set("DEPLOY_MODE", "remote");
    env_.set("STORAGE_BACKEND", "local");
    env_.set("DEEPSEEK_API_KEY", "sk-test");
    env_.set("DEEPSEEK_BASE_URL", llm_.base_url());
    config::reload_for_tests();
    storage::init_db();
    storage::db().transaction([](storage::Connection& c) { storage::create_all(c); });
    ai::reset_llm_state_for_tests();
    // Retries follow one another without a pause, so a test in which the model fails three times
    // does not wait.
    ai::set_retry_sleep_for_tests([](std::chrono::milliseconds, const core::CancelToken&) {});
    // "X-Test-User" is "<user id>:<role>:<tenant>".
    app_.use([](http::Request& req, const http::Next& next) {
      // A header without exactly three parts sets no user, which is how the 401 case is produced.
      // "2:hr:c1" becomes user 2 with role hr in company c1.
      const auto parts = core::split(req.header("X-Test-User"), ":");
      if (parts.size() == 3) {
        req.context().current_user = Json{{"user_id", std::stoll(parts[0])},
                                          {"role", parts[1]},
                                          {"email", ""},
                                          {"company_id", parts[2]}};
        req.context().current_company_id = parts[2];
      }
      // The scope is a local that lives until next() returns, so the whole handler runs under the
      // request's company.
      context::TenantScope scope(req.context().current_company_id);
      return next(req);
    });
    PromotionApiDeps deps;
    // The hook is looked up at each model call, so a test can set or clear it long after the
    // server has started. It runs while the test is still blocked in call(), which lets it change
    // the database in the middle of a request.
    deps.chat = [this](const std::string& s, const std::string& u, int t, double temp) {
      if (during_llm_) during_llm_();
      return domains::hr::evaluation::grade_chat(s, u, t, temp);
    };
    app_.mount(promotion_router(deps));
    server_ = std::make_unique<http::Server>(app_);
    server_->start();
    // Both tenants have the product active, so a refusal of c2 in the tests below is about the
    // paper and not about the product.
    for (const char* tenant : {"c1", "c2"}) {
      storage::insert(storage::company_products_table(),
                      {{"company_id", tenant}, {"product", "hr"}, {"status", "active"}});
    }
    add_role(2, "hr", "c1");
    add_role(3, "viewer", "c1");
    add_role(4, "hr", "c2");
  }
  // The server goes first, so that no handler is left running when the model state and the
  // database fixture under it are taken down.
  void TearDown() override {
    server_.reset();
    ai::set_retry_sleep_for_tests(nullptr);
    ai::reset_llm_state_for_tests();
    HrDbTest::TearDown();
  }

  // Access is decided by this row and not by the role in the test header: user 9 claims hr in the
  // header, has no row and gets 403.
  static void add_role(int64_t user, const std::string& role, const std::string& tenant) {
    storage::insert(storage::user_product_roles_table(),
                    {{"company_id", tenant}, {"user_id", user}, {"product", "hr"}, {"role", role}});
  }

  // A null body sends no JSON, and an empty who sends no user header. Every upload goes under the
  // same form field, "files", in the order given.
  Reply call(const std::string& method, const std::string& target,
             const std::string& who = "2:hr:c1", const Json& body = nullptr,
             const std::vector<Upload>& files = {}) {
    core::HttpRequest req;
    req.method = method;
    req.url = server_->base_url() + target;
    req.timeout = std::chrono::seconds(60);
    if (!who.empty()) req.headers.emplace_back("X-Test-User", who);
    if (!body.is_null()) {
      req.headers.emplace_back("Content-Type", "application/json");
      req.body = dump_http(body);
    }
    for (const Upload& f : files) req.multipart.push_back({"files", f.data, f.name, "", ""});
    // An upload without files would otherwise have no form at all. The extra field keeps the
    // request multipart, so the route gets as far as counting the files and answers with its own
    // 400.
    if (method == "POST" && files.empty() && body.is_null() && target.ends_with("/upload"))
      req.multipart.push_back({"note", "x", "", "", ""});
    core::HttpResponse res = core::http_request(req);
    return {static_cast<int>(res.status), parse_json_or(res.body, nullptr), res.body,
            res.header("Content-Type"), res.header("Content-Disposition")};
  }

  // The counter gives each document its own file on disk. That name never reaches the server; a
  // test chooses the upload name separately.
  std::string docx(const std::vector<std::string>& lines) {
    const auto path = files_.write("f" + std::to_string(++n_files_) + ".docx", lines);
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // The result is dereferenced unchecked, so the row must exist. Tests use it to see what was
  // really stored, apart from what the route answered.
  Json row(int64_t id) {
    return *storage::select_one(domains::hr::promotion_paper_table(),
                                storage::Where().eq("id", id));
  }

  // A heuristic paper: two written questions of 50 points, total 100.
  std::string good_paper() {
    // Neither question line carries a mark of its own; both take their 50 from the section
    // heading. The sum then equals the declared 100, so an upload ends as "reviewing" and can be
    // published.
    return docx({"晋升考试", "总分：100分", "一、简答题（每题50分）", "1. 甲", "2. 乙"});
  }

  korvana::testing::EnvGuard env_;
  korvana::testing::FakeLlmProvider llm_;
  PaperFiles files_;
  int n_files_ = 0;
  // Empty unless a test sets it. A hook that captures a test's locals by reference has to be
  // cleared before they go out of scope.
  std::function<void()> during_llm_;
  http::App app_;
  // Declared after app_, from which it is built, so it is also destroyed before it.
  std::unique_ptr<http::Server> server_;
};

// The order of the checks shows in the table. The viewer's publish names paper 1 while no paper is
// stored and still gets 403 instead of 404, so the permission is checked before the paper is
// looked up.
TEST_F(PromotionApiTest, GuardsAndUploadRefusals) {
  struct Case {
    std::string method, target, who;
    std::vector<Upload> files;
    int status;
    std::string detail;
  };
  const std::string ok = good_paper();
  for (const Case& c : std::vector<Case>{
           {"GET", "/api/promotion/papers", "", {}, 401, "未登录"},
           {"GET", "/api/promotion/papers", "9:hr:c1", {}, 403, "无「测评·read」权限"},
           {"GET", "/api/promotion/papers", "3:viewer:c1", {}, 200, ""},
           {"POST",
            "/api/promotion/papers/upload",
            "3:viewer:c1",
            {{"a.docx", ok}},
            403,
            "无「测评·create」权限"},
           {"POST",
            "/api/promotion/papers/1/publish",
            "3:viewer:c1",
            {},
            403,
            "无「测评·publish」权限"},
           {"POST",
            "/api/promotion/papers/upload",
            "2:hr:c1",
            {},
            400,
            "请上传 1~2 个 docx 文件（试题 + 答案，或题答合一）"},
           {"POST",
            "/api/promotion/papers/upload",
            "2:hr:c1",
            {{"a.docx", ok}, {"b.docx", ok}, {"c.docx", ok}},
            400,
            "请上传 1~2 个 docx 文件（试题 + 答案，或题答合一）"},
           {"POST",
            "/api/promotion/papers/upload",
            "2:hr:c1",
            {{"a.docx", ok}, {"dir/b.docx", ""}},
            400,
            "文件为空: b.docx"},
       }) {
    SCOPED_TRACE(c.method + " " + c.target + " as " + c.who);
    const Reply r = call(c.method, c.target, c.who, nullptr, c.files);
    EXPECT_EQ(r.status, c.status);
    // An empty detail marks the one allowed request, whose body has none to compare.
    if (!c.detail.empty()) {
      EXPECT_EQ(r.body["detail"], c.detail);
    }
  }
  // Only the start of the message is compared, since what follows it comes from the reader.
  const Reply junk = call("POST", "/api/promotion/papers/upload", "2:hr:c1", nullptr,
                          {{"junk.docx", "not a zip"}});
  EXPECT_EQ(junk.status, 400);
  EXPECT_TRUE(json_str(junk.body, "detail").starts_with("docx 解析失败: "));
  // This also covers the upload that paired a good file with an empty one: the good half is not
  // kept.
  EXPECT_EQ(storage::count(domains::hr::promotion_paper_table()), 0);
  // An over-long name is shortened, keeping its extension.
  const Reply long_name = call("POST", "/api/promotion/papers/upload", "2:hr:c1", nullptr,
                               {{std::string(300, 'n') + ".docx", ok}});
  EXPECT_EQ(long_name.status, 200);
  // The 300 letters before the extension are cut to 50.
  EXPECT_TRUE(json_str(long_name.body["paper"], "source_doc_uri")
                  .ends_with("_1_" + std::string(50, 'n') + ".docx"));
}

// Hostile papers: each is refused with the route's 400 naming the bound,
// within a stated memory bound, and the server answers the next request.
// The same documents stored as a paper's source are refused by re-parse.
TEST_F(PromotionApiTest, HostilePapersAreRefusedWithTheBoundNamed) {
  namespace t = korvana::testing;
  // The members are written raw, so an entry can declare a size that differs from what it unpacks
  // to.
  auto packed = [this](const std::vector<t::RawZipMember>& members) {
    const auto file = files_.dir() / ("hostile" + std::to_string(++n_files_) + ".docx");
    t::write_raw_zip(file, members);
    return t::file_bytes(file);
  };
  // The loop includes the bound itself, so the paper has exactly one question more than is
  // allowed. The paragraph loop below does the same: 0 to 20000 makes 20,001 lines.
  std::vector<std::string> many = {"晋升考试", "一、简答题（每题1分）"};
  for (int i = 0; i <= assessment::kPaperMaxQuestions; ++i) many.push_back("1. 题");
  std::vector<std::string> lines;
  for (int i = 0; i <= 20000; ++i) lines.push_back("行");
  // Each attribute takes 7 bytes, so six million of them come to about 42 MB. That stays under the
  // 64 MB bound on unpacking, and the document is refused for its number of attributes instead.
  // XML also forbids repeating an attribute name, so the expected message shows that the count is
  // checked first.
  std::string attributes = "<w:document xmlns:w=\"" + std::string(t::kHostileWordNs) + "\"";
  for (int i = 0; i < 6000000; ++i) attributes += " w:a=\"\"";
  attributes += "><w:body/></w:document>";
  struct Case {
    std::string name;
    std::string bytes;
    std::string detail_part;
  };
  // The two bombs expect the same message although one declares only 1 MiB, so the bound must hold
  // for the bytes produced and not for the declared size. The long paragraph repeats nine
  // characters 11,112 times, which is 100,008; one repeat fewer would be 99,999 and pass.
  const std::vector<Case> cases = {
      {"nesting of 100,000 levels",
       packed({t::zip_member("word/document.xml", t::deep_document_xml(100000))}),
       "XML 嵌套超过上限 256 层"},
      {"1 GiB bomb", packed({t::zip_bomb_member("word/document.xml", 1024)}),
       "解压后超过上限 64 MB"},
      {"1 GiB bomb declaring 1 MiB",
       packed({t::zip_bomb_member("word/document.xml", 1024, 1 << 20)}), "解压后超过上限 64 MB"},
      {"1001 questions", packed({t::zip_member("word/document.xml",
                                               t::paragraphs_document_xml(many))}),
       "试卷题目超过上限 1000 题"},
      {"20,001 paragraphs",
       packed({t::zip_member("word/document.xml", t::paragraphs_document_xml(lines))}),
       "段落与表格行超过上限 20000 个"},
      {"one paragraph of 100,001 characters",
       packed({t::zip_member("word/document.xml",
                             t::paragraphs_document_xml({t::repeat_text("1. 问题（1分）", 11112)}))}),
       "docx 的段落超过上限 100000 字"},
      {"6,000,000 attributes on one element",
       packed({t::zip_member("word/document.xml", attributes)}), "XML 标签与属性超过上限 2000000 个"},
  };
  // One ordinary paper is stored first, to provide a row and a source file for the re-parse half
  // of each case.
  const Reply good =
      call("POST", "/api/promotion/papers/upload", "2:hr:c1", nullptr, {{"p.docx", good_paper()}});
  ASSERT_EQ(good.status, 200);
  const int64_t id = good.body["paper"]["id"];
  // The local path of the stored source is needed so that its bytes can be replaced without going
  // through the upload checks.
  const auto source =
      storage::object_storage::resolve_to_local_path(json_str(good.body["paper"], "source_doc_uri"), "c1");
  ASSERT_TRUE(source.has_value());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Constructed anew for each case, so one document's growth is not charged to the next. It is
    // read before the re-parse and so measures the upload alone. The limit is 160 MiB, far below
    // the 1 GiB a bomb would unpack to.
    t::PeakMemory peak;
    const Reply r =
        call("POST", "/api/promotion/papers/upload", "2:hr:c1", nullptr, {{"h.docx", c.bytes}});
    EXPECT_EQ(r.status, 400);
    const std::string detail = json_str(r.body, "detail");
    EXPECT_TRUE(detail.starts_with("docx 解析失败: ")) << detail;
    EXPECT_NE(detail.find(c.detail_part), std::string::npos) << detail;
    EXPECT_LT(peak.growth(), 160u << 20);
    // Re-parsing a stored source with the same bytes meets the same bounds.
    std::ofstream(*source, std::ios::binary | std::ios::trunc) << c.bytes;
    // This answer is not JSON, so no paper could come from the model, and the 400 expected below
    // has to come from reading the source.
    llm_.script(FakeLlmReply::text("无法解析"));
    const Reply again = call("POST", "/api/promotion/papers/" + std::to_string(id) + "/reparse");
    EXPECT_EQ(again.status, 400);
    EXPECT_NE(json_str(again.body, "detail").find(c.detail_part), std::string::npos)
        << again.raw;
    EXPECT_EQ(call("GET", "/api/promotion/papers").status, 200);
  }
  // Only the ordinary paper's row is left: neither the refused uploads nor the refused re-parses
  // added one.
  EXPECT_EQ(storage::count(domains::hr::promotion_paper_table()), 1);
}

// A paper whose text a pattern cannot decide (PCRE2 gives up) is refused
// as unreadable with the route's 400, never read as a paper without
// questions; nothing is stored.
TEST_F(PromotionApiTest, APatternThatGivesUpIsAnUnreadablePaper) {
  // The limit is static and would outlive this test. The destructor restores it even if the test
  // is left early; the explicit reset further down is needed because the second upload runs before
  // the destructor does.
  struct Reset {
    ~Reset() { core::Regex::set_match_limit_for_tests(0); }
  } reset;
  // A limit of 1 is so low that a perfectly ordinary paper already runs into it, so no special
  // document is needed.
  core::Regex::set_match_limit_for_tests(1);
  const Reply r =
      call("POST", "/api/promotion/papers/upload", "2:hr:c1", nullptr, {{"p.docx", good_paper()}});
  core::Regex::set_match_limit_for_tests(0);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(json_str(r.body, "detail"), "docx 解析失败: 试卷格式无法识别");
  EXPECT_EQ(storage::count(domains::hr::promotion_paper_table()), 0);
  // The same paper reads once the patterns decide.
  EXPECT_EQ(call("POST", "/api/promotion/papers/upload", "2:hr:c1", nullptr,
                 {{"p.docx", good_paper()}})
                .status,
            200);
}

// A NUL in a paper's file name is removed before the source is stored.
TEST_F(PromotionApiTest, NulInFileNameStillStoresTheSource) {
  // Written by hand: the client library ends a file name at its NUL.
  core::HttpRequest req;
  req.method = "POST";
  req.url = server_->base_url() + "/api/promotion/papers/upload";
  req.timeout = std::chrono::seconds(60);
  req.headers.emplace_back("X-Test-User", "2:hr:c1");
  req.headers.emplace_back("Content-Type", "multipart/form-data; boundary=nulbound");
  // The NUL is added as a one-character std::string, because inside a plain literal it would end
  // the text there. The delimiters in the body must match the boundary named in the Content-Type
  // header.
  req.body = "--nulbound\r\nContent-Disposition: form-data; name=\"files\"; filename=\"晋升" +
             std::string(1, '\0') + "卷.docx\"\r\nContent-Type: application/octet-stream\r\n\r\n" +
             good_paper() + "\r\n--nulbound--\r\n";
  const core::HttpResponse res = core::http_request(req);
  ASSERT_EQ(res.status, 200) << res.body;
  const Json r{{"body", parse_json_or(res.body, nullptr)}};
  // Only the NUL is gone; the character after it and the extension survive, so the name was not
  // cut off at that point.
  EXPECT_TRUE(json_str(r["body"]["paper"], "source_doc_uri").ends_with("_1_晋升卷.docx"));
  EXPECT_EQ(r["body"]["oss_uploaded"], true);
}

// Questions per paper are bounded on proofreading too (422).
TEST_F(PromotionApiTest, ProofreadingRefusesTooManyQuestions) {
  const Reply up =
      call("POST", "/api/promotion/papers/upload", "2:hr:c1", nullptr, {{"p.docx", good_paper()}});
  const std::string path = "/api/promotion/papers/" + up.body["paper"]["id"].dump();
  Json questions = Json::array();
  // Numbered from 1 up to one past the bound. Each question is well formed, so the number of them
  // is the only thing to refuse.
  for (int i = 0; i <= assessment::kPaperMaxQuestions; ++i)
    questions.push_back({{"seq", i + 1}, {"stem", "题"}, {"max_score", 1}});
  const Reply r = call("PUT", path, "2:hr:c1",
                       {{"sections", Json::array({{{"seq", 1}, {"title", "一"},
                                                   {"questions", questions}}})}});
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.body["detail"][0]["loc"], Json::array({"body", "sections"}));
  // The paper still has its two uploaded questions, so the refused edit replaced nothing.
  EXPECT_EQ(call("GET", path).body["paper"]["question_count"], 2);
}

TEST_F(PromotionApiTest, UploadVersionsVariantsAndTemplates) {
  const std::string paper = good_paper();
  const std::string other = docx({"另一份"});
  // The directories in the name try to climb out of the storage folder. The stored address must
  // end in the bare file name and contain no "..".
  const Reply first = call("POST", "/api/promotion/papers/upload", "2:hr:c1", nullptr,
                           {{"../../etc/晋升卷.docx", paper}});
  ASSERT_EQ(first.status, 200) << first.raw;
  EXPECT_EQ(first.body["count"], 1);
  EXPECT_EQ(first.body["status"], "reviewing");
  EXPECT_EQ(first.body["oss_uploaded"], true);
  const Json detail = first.body["paper"];
  EXPECT_EQ(detail["version"], 1);
  EXPECT_EQ(detail["title"], "晋升考试");
  EXPECT_EQ(detail["total_score"], 100);
  EXPECT_EQ(detail["question_count"], 2);
  const std::string uri = json_str(detail, "source_doc_uri");
  EXPECT_TRUE(uri.starts_with("local://")) << uri;
  EXPECT_TRUE(uri.ends_with("_1_晋升卷.docx")) << uri;
  EXPECT_EQ(uri.find(".."), std::string::npos);
  EXPECT_EQ(row(detail["id"])["created_by"], 2);

  // Returns the version given to one upload, after checking that the upload succeeded.
  auto version_of = [this](const std::vector<Upload>& files) {
    const Reply r = call("POST", "/api/promotion/papers/upload", "2:hr:c1", nullptr, files);
    EXPECT_EQ(r.status, 200) << r.raw;
    return r.body["paper"]["version"];
  };
  // The same name uploaded again gets version 2. The same file together with a second one starts a
  // count of its own at 1.
  EXPECT_EQ(version_of({{"晋升卷.docx", paper}}), 2);
  EXPECT_EQ(version_of({{"晋升卷.docx", paper}, {"x.docx", other}}), 1);
  // The first paper keeps version 1, so a later upload adds a row and leaves the earlier one
  // alone.
  EXPECT_EQ(call("GET", "/api/promotion/papers/" + detail["id"].dump()).body["paper"]["version"],
            1);

  // An A/B double paper: one row per variant, each with its own versions.
  const std::string ab = docx({"晋升考试", "一、简答题（每题50分）", "1. 甲", "2. 乙", "B卷",
                               "一、简答题（每题50分）", "1. 丙", "2. 丁"});
  // In the first round both variants are version 1 and in the second both are 2. With one count
  // shared between them, the B paper would already be 2 in the first round. Its title comes from
  // the "B卷" line that divides the document.
  for (int round = 1; round <= 2; ++round) {
    const Reply r =
        call("POST", "/api/promotion/papers/upload", "2:hr:c1", nullptr, {{"晋升AB卷.docx", ab}});
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.body["count"], 2);
    EXPECT_EQ(r.body["results"][0]["paper"]["title"], "晋升考试（A卷）");
    EXPECT_EQ(r.body["results"][1]["paper"]["title"], "B卷");
    EXPECT_EQ(r.body["results"][0]["paper"]["variant"], "A");
    EXPECT_EQ(r.body["results"][1]["paper"]["version"], round);
    // No declared total: inferred from the sum and stored.
    EXPECT_EQ(r.body["results"][0]["paper"]["total_score"], 100);
    EXPECT_EQ(r.body["results"][0]["status"], "reviewing");
  }

  // Two template files: two rows without variant, versions n and n+1.
  const auto blank = assessment::build_blank_template(files_.dir() / "blank.docx");
  std::ifstream in(blank, std::ios::binary);
  const std::string tpl((std::istreambuf_iterator<char>(in)), {});
  // The blank template declares 100 points while its sample questions add up to 19, so both rows
  // are stored as degraded and not refused.
  const Reply both = call("POST", "/api/promotion/papers/upload", "2:hr:c1", nullptr,
                          {{"t1.docx", tpl}, {"t2.docx", tpl}});
  ASSERT_EQ(both.status, 200) << both.raw;
  EXPECT_EQ(both.body["count"], 2);
  EXPECT_EQ(both.body["status"], "degraded");
  EXPECT_EQ(both.body["results"][0]["paper"]["doc_kind"], "standard");
  EXPECT_TRUE(both.body["results"][1]["paper"]["variant"].is_null());
  EXPECT_EQ(both.body["results"][0]["paper"]["version"], 1);
  EXPECT_EQ(both.body["results"][1]["paper"]["version"], 2);
  EXPECT_EQ(both.body["degrade_reason"], "分值不齐: 声明 100 分，实际 Σ=19.0 分");

  const Reply list = call("GET", "/api/promotion/papers?status=degraded");
  ASSERT_EQ(list.body["papers"].size(), 2u);
  // The nine are the first paper, its second version and the pair (3), two variants in each of two
  // rounds (4), and the two templates (2). The list shows every version, not just the latest.
  EXPECT_EQ(call("GET", "/api/promotion/papers").body["papers"].size(), 9u);
}

TEST_F(PromotionApiTest, ProofreadPublishAndDelete) {
  const Reply up =
      call("POST", "/api/promotion/papers/upload", "2:hr:c1", nullptr, {{"p.docx", good_paper()}});
  const std::string id = up.body["paper"]["id"].dump();
  const std::string path = "/api/promotion/papers/" + id;

  // The questions add up to 100, so a total of 90 is refused. The new title in the same request is
  // dropped with it, as the next check of the row shows: an edit is applied whole or not at all.
  const Reply wrong = call("PUT", path, "2:hr:c1", {{"title", "新标题"}, {"total_score", 90}});
  EXPECT_EQ(wrong.status, 409);
  EXPECT_EQ(wrong.body["detail"],
            "总分须等于各题满分之和(Σ=100.0)，不能单独改成 90；要改满分请改题分。");
  EXPECT_EQ(row(std::stoll(id))["title"], "晋升考试");
  EXPECT_EQ(call("PUT", path, "2:hr:c1", {{"total_score", 100}}).status, 200);

  // A tree with a missing score degrades the paper; the reason is the
  // mismatch list as JSON text.
  Json sections = up.body["paper"]["sections"];
  // Without this score the sum falls to 50 against the declared 100. That gives two findings: the
  // paper's total, and the question without a score.
  sections[0]["questions"][1]["max_score"] = nullptr;
  const Reply degraded = call("PUT", path, "2:hr:c1", {{"sections", sections}});
  EXPECT_EQ(degraded.body["status"], "degraded");
  // Changing only the title neither clears the status nor loses the stored reason. The reason is
  // compared as exact text, including the blanks after commas and colons.
  const Reply titled = call("PUT", path, "2:hr:c1", {{"title", "改名"}});
  EXPECT_EQ(titled.body["status"], "degraded");
  EXPECT_EQ(
      titled.body["paper"]["degrade_reason"],
      R"([{"scope": "paper", "expected": 100, "got": 50.0}, {"scope": "questions_without_score", "items": ["sec1.q2"]}])");
  // Publishing a degraded paper answers with a reason written for the user and the full report,
  // and leaves the row's status as it was.
  const Reply refused = call("POST", path + "/publish");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body["detail"]["status"], "degraded");
  EXPECT_EQ(refused.body["detail"]["degrade_reason"],
            "分值未对齐 / 题目缺失，发布前请在校对页修订");
  EXPECT_EQ(refused.body["detail"]["report"]["question_count"], 2);
  EXPECT_EQ(row(std::stoll(id))["status"], "degraded");

  sections[0]["questions"][1]["max_score"] = 50;
  EXPECT_EQ(call("PUT", path, "2:hr:c1", {{"sections", sections}}).body["status"], "reviewing");
  // Publishing twice succeeds both times, so a repeated request does no harm.
  for (int i = 0; i < 2; ++i) {
    const Reply pub = call("POST", path + "/publish");
    EXPECT_EQ(pub.status, 200);
    EXPECT_EQ(pub.body["paper"]["status"], "published");
  }
  // After publishing, the title and duration can still be changed but the questions cannot. The
  // next request sends the same tree that is already stored and is refused all the same.
  const Reply retitled = call("PUT", path, "2:hr:c1", {{"title", "终版"}, {"duration_min", 60}});
  EXPECT_EQ(retitled.body["status"], "published");
  EXPECT_EQ(retitled.body["paper"]["title"], "终版");
  const Reply frozen = call("PUT", path, "2:hr:c1", {{"sections", sections}});
  EXPECT_EQ(frozen.status, 409);
  EXPECT_EQ(call("POST", path + "/reparse").status, 409);

  // The session is inactive and still blocks the deletion, because its row refers to the paper.
  // The row has to be removed before the second delete can succeed.
  storage::insert(domains::hr::exam_session_table(), {{"tenant_id", "c1"},
                                                      {"token", "tok"},
                                                      {"test_type", "promotion"},
                                                      {"question_ids_json", Json::array()},
                                                      {"paper_id", std::stoll(id)},
                                                      {"is_active", false}});
  const Reply used = call("DELETE", path);
  EXPECT_EQ(used.status, 409);
  EXPECT_EQ(used.body["detail"], "该试卷已被 1 个测评场次引用，不能删除（先关闭相关场次）");
  storage::remove(domains::hr::exam_session_table(), storage::Where().eq("token", "tok"));
  EXPECT_EQ(call("DELETE", path).body, Json::parse(R"({"ok":true})"));
  EXPECT_EQ(call("GET", path).status, 404);
}

// User 4 holds the hr role in c2, so the permission check passes and the 404 comes from looking
// the paper up within the tenant. The answer does not reveal that the paper exists elsewhere.
TEST_F(PromotionApiTest, OtherTenantsPapersAreMissing) {
  const Reply up =
      call("POST", "/api/promotion/papers/upload", "2:hr:c1", nullptr, {{"p.docx", good_paper()}});
  const std::string path = "/api/promotion/papers/" + up.body["paper"]["id"].dump();
  for (const auto& [method, target, body] :
       std::vector<std::tuple<std::string, std::string, Json>>{{"GET", path, nullptr},
                                                               {"PUT", path, Json{{"title", "x"}}},
                                                               {"POST", path + "/reparse", nullptr},
                                                               {"POST", path + "/publish", nullptr},
                                                               {"DELETE", path, nullptr}}) {
    const Reply r = call(method, target, "4:hr:c2", body);
    EXPECT_EQ(r.status, 404) << method << " " << target;
    EXPECT_EQ(r.body["detail"], "试卷不存在");
  }
  EXPECT_TRUE(call("GET", "/api/promotion/papers", "4:hr:c2").body["papers"].empty());
  // Read straight from the table, to show that the other tenant's edit and delete had no effect
  // behind their 404.
  EXPECT_EQ(row(up.body["paper"]["id"])["title"], "晋升考试");
}

TEST_F(PromotionApiTest, TemplateDownload) {
  const Reply r = call("GET", "/api/promotion/papers/template");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type,
            "application/vnd.openxmlformats-officedocument.wordprocessingml.document");
  EXPECT_EQ(r.disposition, "attachment; filename*=utf-8''" + core::url_encode("试卷标准模板.docx"));
  // The reader takes a path, so the downloaded bytes go to a file first. Uploading a filled-in
  // template depends on the same recognition that is checked here.
  korvana::testing::write_file(files_.dir() / "got.docx", r.raw);
  EXPECT_TRUE(assessment::looks_standard(assessment::read_blocks(core::ReaderSlot("paper"), files_.dir() / "got.docx")));
}

// A re-parse reads its source under a reader slot like an upload (none
// free: the 503 of a busy reader, nothing changed), and holds none while
// the model answers.
TEST_F(PromotionApiTest, AReparseReadsUnderAReaderSlotAndWaitsForTheModelWithout) {
  const Reply up =
      call("POST", "/api/promotion/papers/upload", "2:hr:c1", nullptr, {{"p.docx", good_paper()}});
  ASSERT_EQ(up.status, 200);
  const int64_t id = up.body["paper"]["id"];
  const std::string path = "/api/promotion/papers/" + std::to_string(id) + "/reparse";
  // With one slot and no waiting time, a second reader fails at once. These are set after the
  // upload, which needs a slot itself.
  env_.set("READER_CHILDREN", "1");
  env_.set("READER_SLOT_WAIT_MS", "0");
  const Json before = row(id);
  {
    // The scope and the slot both end with this block, so the later re-parse finds the slot free
    // again.
    context::TenantScope scope("c2");  // another company holds the one slot
    const core::ReaderSlot held("pdf-text");
    const Reply busy = call("POST", path);
    EXPECT_EQ(busy.status, 503) << busy.raw;
    EXPECT_EQ(json_str(busy.body, "detail"), core::kReaderBusyDetail);
  }
  EXPECT_EQ(row(id)["sections_json"], before["sections_json"]);
  // The busy re-parse never asked the model, so the slot is taken before any model call is made.
  EXPECT_EQ(llm_.count(), 0u);

  // While the model answers, another company's document finds the slot.
  int free_during_model = 0, asked = 0;
  // If the re-parse still held the only slot while waiting for the model, taking one here would
  // throw Overloaded, and free_during_model would fall behind asked.
  during_llm_ = [&] {
    ++asked;
    context::TenantScope scope("c2");
    try {
      const core::ReaderSlot slot("pdf-text");
      ++free_during_model;
    } catch (const core::Overloaded&) {
    }
  };
  llm_.script(FakeLlmReply::text("无法解析"));
  const Reply again = call("POST", path);
  // The hook refers to this test's locals, so it is cleared before an assertion can leave the
  // function.
  during_llm_ = nullptr;
  ASSERT_EQ(again.status, 200) << again.raw;
  EXPECT_EQ(again.body["parser"], "regex");
  // The scripted answer cannot be read as a paper, so the model is asked three times before the
  // pattern parser takes over. The slot was free on each of them.
  EXPECT_EQ(asked, 3);
  EXPECT_EQ(free_during_model, 3);
}

TEST_F(PromotionApiTest, Reparse) {
  const Reply up =
      call("POST", "/api/promotion/papers/upload", "2:hr:c1", nullptr, {{"p.docx", good_paper()}});
  const int64_t id = up.body["paper"]["id"];
  const std::string path = "/api/promotion/papers/" + std::to_string(id) + "/reparse";
  // This paper has one question worth 100, unlike the uploaded one with two of 50. The question
  // count therefore tells which parser produced the stored tree.
  const std::string reply = R"({"papers":[{"title":"晋升考试","role":"店长","total_score":100,
    "sections":[{"title":"一、简答题","questions":[{"stem":"甲","question_type":"subjective",
    "max_score":100}]}]}]})";

  // The JSON is wrapped in a Markdown code fence, which has to be removed before it can be parsed.
  llm_.script(FakeLlmReply::text("```json\n" + reply + "\n```"));
  const Reply llm = call("POST", path);
  ASSERT_EQ(llm.status, 200) << llm.raw;
  EXPECT_EQ(llm.body["parser"], "llm");
  EXPECT_EQ(llm.body["status"], "reviewing");
  EXPECT_EQ(llm.body["paper"]["role"], "店长");
  EXPECT_EQ(llm.body["paper"]["question_count"], 1);
  const Json sent = llm_.bodies().front();
  EXPECT_EQ(sent["max_tokens"], 8000);
  EXPECT_TRUE(json_str(sent["messages"][1], "content").starts_with("待解析试卷全文："));

  // The model fails three times: the heuristic parser takes over.
  llm_.script(FakeLlmReply::text("无法解析"));
  // The provider's count runs on from the earlier re-parse, so only the difference is compared.
  const size_t before = llm_.count();
  const Reply regex = call("POST", path);
  EXPECT_EQ(regex.body["parser"], "regex");
  // Back to two questions: the source file was read again, and the tree from the model's earlier
  // answer was replaced.
  EXPECT_EQ(regex.body["paper"]["question_count"], 2);
  EXPECT_EQ(llm_.count() - before, 3u);

  // Published while the model was parsing: refused, nothing stored.
  llm_.script(FakeLlmReply::text(reply));
  // The row is still unpublished when the request arrives and becomes published only during the
  // model call. A check made at the start alone would miss this, so the status has to be checked
  // again before storing.
  during_llm_ = [id] {
    storage::update(domains::hr::promotion_paper_table(), {{"status", "published"}},
                    storage::Where().eq("id", id));
  };
  const Reply raced = call("POST", path);
  EXPECT_EQ(raced.status, 409);
  EXPECT_EQ(raced.body["detail"],
            "已发布试卷不可重新解析（题树已是答卷快照）。改题请重新上传为新版本。");
  EXPECT_EQ(row(id)["status"], "published");
  // The model's valid answer had one question. Two are still stored, so that answer was discarded.
  EXPECT_EQ(storage::parse_json_list(row(id)["sections_json"])[0]["questions"].size(), 2u);
  // Cleared so that the re-parses below do not run the update again.
  during_llm_ = nullptr;

  // A template source is read by the template parser; a row without a
  // stored source cannot be re-parsed.
  const auto blank = assessment::build_blank_template(files_.dir() / "blank.docx");
  std::ifstream in(blank, std::ios::binary);
  const std::string tpl_bytes((std::istreambuf_iterator<char>(in)), {});
  const Reply tpl =
      call("POST", "/api/promotion/papers/upload", "2:hr:c1", nullptr, {{"t.docx", tpl_bytes}});
  const std::string tpl_path =
      "/api/promotion/papers/" + tpl.body["paper"]["id"].dump() + "/reparse";
  EXPECT_EQ(call("POST", tpl_path).body["parser"], "standard");
  // The address is set to null directly in the table. The same route that has just succeeded for
  // this paper must now refuse with a 400.
  storage::update(domains::hr::promotion_paper_table(), {{"source_doc_uri", nullptr}},
                  storage::Where().eq("id", tpl.body["paper"]["id"]));
  const Reply no_source = call("POST", tpl_path);
  EXPECT_EQ(no_source.status, 400);
  EXPECT_EQ(no_source.body["detail"], "本卷没有源文件，无法重新解析（请重新上传 docx）");
}

}  // namespace
}  // namespace korvana::webapp
