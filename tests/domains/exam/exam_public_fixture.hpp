// The exam router on a loopback server, with the taker's side reachable:
// a stand-in identity middleware ("X-Test-User: <id>:<role>"), follow-ups
// that record their calls and run at once, and helpers that open sessions
// and start attempts through the public routes.
#pragma once
#include <future>
#include <mutex>
#include <vector>

#include "src/config/config.hpp"
#include "src/context/tenant.hpp"
#include "src/domains/exam/exam_access.hpp"
#include "src/core/http_client.hpp"
#include "src/domains/exam/exam_sessions.hpp"
#include "src/http/http.hpp"
#include "tests/domains/exam/exam_fixture.hpp"
#include "webapp/routers/exam_api.hpp"

namespace korvana::testing {

// Sets the promise as it leaves scope, unless the test did (`done`).
// Declared after the queues a test holds work in, so the held jobs end
// before a queue waits for them.
struct ReleaseAtExit {
  std::promise<void>& p;
  bool done = false;
  ~ReleaseAtExit() {
    if (!done) p.set_value();
  }
};

struct PublicReply {
  int status = 0;
  Json body;
  std::string raw;
  core::HttpResponse res;
};

struct Taker {
  int64_t id = 0;
  std::string secret;
  std::string token;
};

class ExamPublicTest : public ExamDbTest {
 protected:
  void SetUp() override {
    ExamDbTest::SetUp();
    services(true, true);
    domains::exam::reset_attempt_start_counts();
    app_.use([](http::Request& req, const http::Next& next) {
      const std::string who = req.header("X-Test-User");
      if (!who.empty()) {
        const auto colon = who.find(':');
        const std::string rest = who.substr(colon + 1);
        const auto at = rest.find('@');  // "<id>:<role>@<tenant>"
        const std::string tenant = at == std::string::npos ? kExamTenant : rest.substr(at + 1);
        req.context().current_user = viewer(std::stoll(who.substr(0, colon)), rest.substr(0, at));
        req.context().current_user["company_id"] = tenant;
        req.context().current_company_id = tenant;
      }
      context::TenantScope scope(req.context().current_company_id);
      return next(req);
    });
    webapp::ExamApiDeps deps;
    // Inline unless a test routes the follow-ups through a queue of its own.
    deps.public_deps.after_response = [this](const std::string& kind, const std::string& company,
                                             std::function<void()> job) {
      if (after_hook_) return after_hook_(kind, company, std::move(job));
      job();
      return true;
    };
    deps.public_deps.follow_ups = follow_ups();
    // Forwarded, so a test may set feishu_ after SetUp.
    deps.public_deps.feishu.rows = [this](const std::string& table) {
      return feishu_.rows ? feishu_.rows(table) : domains::exam::FeishuRows{};
    };
    deps.public_deps.feishu.download = [this](const std::string& file_token) {
      if (!feishu_.download) throw std::runtime_error("no attachment");
      return feishu_.download(file_token);
    };
    app_.mount(webapp::exam_router(deps));
    app_.mount(webapp::exam_page_router());
  }
  void TearDown() override {
    server_.reset();
    ExamDbTest::TearDown();
  }

  // Which outside services the installation has (the environment only):
  // Feishu settings naming an app and a bitable, and a model (a provider
  // key; its address is a loopback port nobody answers). Both by default.
  void services(bool feishu, bool model) {
    EnvGuard& env = iso_->env();
    for (const char* key : {"FEISHU_APP_ID", "FEISHU_BITABLE_APP_TOKEN"})
      feishu ? env.set(key, "set-for-test") : env.unset(key);
    for (const char* key : {"OPENROUTER_API_KEY", "SYNC_SERVER_URL", "AGENT_TOKEN"}) env.unset(key);
    env.set("LOCAL_AI_ENABLED", "true");
    env.set("DEEPSEEK_BASE_URL", "http://127.0.0.1:9");
    model ? env.set("DEEPSEEK_API_KEY", "set-for-test") : env.unset("DEEPSEEK_API_KEY");
    config::reload_for_tests();
  }

  // The follow-ups note "<name>:<attempt id>" with the tenant they ran in.
  webapp::ExamFollowUps follow_ups() {
    auto note = [this](const char* what) {
      return [this, what](int64_t aid) {
        std::lock_guard lock(mu_);
        ran_.push_back(std::string(what) + ":" + std::to_string(aid) + "@" +
                       context::current_tenant());
      };
    };
    webapp::ExamFollowUps f;
    f.feishu_summary = [this, feishu = note("feishu")](int64_t aid) {
      if (feishu_hook_) feishu_hook_(aid);
      feishu(aid);
    };
    f.essay_evaluation = note("essay");
    f.ai_analysis = note("analysis");
    f.promotion_grading = note("promotion");
    return f;
  }
  std::vector<std::string> ran() {
    std::lock_guard lock(mu_);
    return ran_;
  }

  std::string base_url() {
    if (!server_) {
      server_ = std::make_unique<http::Server>(app_, server_options_);
      server_->start();
    }
    return server_->base_url();
  }

  PublicReply call(const std::string& method, const std::string& target, const Json& body = nullptr,
                   const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    core::HttpRequest req;
    req.method = method;
    req.url = base_url() + target;
    for (const auto& h : headers) req.headers.push_back(h);
    if (!body.is_null()) {
      req.headers.emplace_back("Content-Type", "application/json");
      req.body = dump_http(body);
    }
    core::HttpResponse res = core::http_request(req);
    return {static_cast<int>(res.status), parse_json_or(res.body, nullptr), res.body, res};
  }
  // An attempt route of `t`: "/api/exam/public/attempts/<id><tail>?token=...".
  PublicReply on(const Taker& t, const std::string& method, const std::string& tail,
                 const Json& body = nullptr) {
    const std::string sep = tail.find('?') == std::string::npos ? "?" : "&";
    return call(method,
                "/api/exam/public/attempts/" + std::to_string(t.id) + tail + sep + "token=" + t.token,
                body, {{"X-Attempt-Secret", t.secret}});
  }

  // A session of the given modules ({key, count}) in the exam tenant.
  static Json open_session(Json composition, std::optional<int64_t> job = std::nullopt,
                           std::optional<int64_t> ttl_hours = std::nullopt) {
    domains::exam::CreateSessionArgs a;
    a.tenant_id = kExamTenant;
    a.composition = std::move(composition);
    a.linked_job_id = job;
    a.ttl_hours = ttl_hours;
    return domains::exam::create_session_internal(a);
  }
  // The token of a 36-item reasoning session of another company.
  static std::string other_company_session() {
    domains::exam::CreateSessionArgs a;
    a.tenant_id = "other-co";
    a.test_type = "crt";
    a.question_count = 36;
    return json_str(domains::exam::create_session_internal(a), "token");
  }
  static Json open_typed(const std::string& type, int64_t count,
                         std::optional<int64_t> job = std::nullopt) {
    domains::exam::CreateSessionArgs a;
    a.tenant_id = kExamTenant;
    a.test_type = type;
    a.question_count = count;
    a.linked_job_id = job;
    return domains::exam::create_session_internal(a);
  }

  Taker start(const std::string& token, const std::string& name, const std::string& phone = "",
              Json extra = Json::object()) {
    extra["token"] = token;
    extra["name"] = name;
    extra["phone"] = phone;
    PublicReply r = call("POST", "/api/exam/public/attempts", extra);
    EXPECT_EQ(r.status, 200) << r.raw;
    if (r.status != 200) return {};
    return {r.body["attempt_id"].get<int64_t>(), json_str(r.body, "attempt_secret"), token};
  }

  static Json attempt_row(int64_t id) {
    return *storage::select_one(domains::hr::exam_attempt_table(), storage::Where().eq("id", id));
  }

  domains::exam::FeishuResumes feishu_;
  http::App app_;
  http::ServerOptions server_options_;  // set by a test before its first call
  std::unique_ptr<http::Server> server_;
  std::mutex mu_;
  std::vector<std::string> ran_;
  // Set by a test before its calls: where the follow-ups go, and what the
  // Feishu summary does before it notes itself.
  webapp::ExamAfterResponse after_hook_;
  std::function<void(int64_t)> feishu_hook_;
};

}  // namespace korvana::testing
