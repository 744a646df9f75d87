#include "webapp/routers/events_api.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "src/auth/authz.hpp"
#include "src/auth/authz_write.hpp"
#include "src/auth/security.hpp"
#include "src/context/tenant.hpp"
#include "src/core/http_client.hpp"
#include "src/core/text.hpp"
#include "src/domains/hr/tables/core_tables.hpp"
#include "src/domains/hr/tables/hr_tables.hpp"
#include "src/domains/hr/tables/interview_tables.hpp"
#include "src/events/event_bus.hpp"
#include "src/events/remote_flags.hpp"
#include "src/http/http.hpp"
#include "src/notify/cdp_alert.hpp"
#include "src/storage/auth_tables.hpp"
#include "src/storage/platform_tables.hpp"
#include "tests/storage/storage_fixture.hpp"
#include "tests/support/wait.hpp"

namespace korvana::webapp {
namespace {

using namespace std::chrono_literals;

// Reads a streamed response on its own thread until stopped.
class StreamReader {
 public:
  StreamReader(std::string url, core::Headers headers) {
    thread_ = std::thread([this, url = std::move(url), headers = std::move(headers)] {
      core::HttpRequest req;
      req.url = url;
      req.headers = headers;
      req.timeout = 60s;
      req.cancel = cancel_;
      req.on_chunk = [this](std::string_view chunk) {
        std::lock_guard lock(mu_);
        text_ += chunk;
        cv_.notify_all();
        return true;
      };
      try {
        auto res = core::http_request(req);
        std::lock_guard lock(mu_);
        status_ = res.status;
        headers_ = res.headers;
        text_ += res.body;
      } catch (const core::Cancelled&) {
        // cancelled by stop()
      } catch (const std::exception&) {
        // the connection ended otherwise
      }
      std::lock_guard lock(mu_);
      done_ = true;
      cv_.notify_all();
    });
  }
  ~StreamReader() { stop(); }

  // Waits until the text holds `needle` `n` times; false when the stream
  // ended first or nothing came for a long while.
  bool wait_for(const std::string& needle, int n = 1) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return count(needle) >= n || done_; }) &&
           count(needle) >= n;
  }
  // Waits until the server ends the stream; false when it stays open.
  bool wait_end() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return done_; });
  }
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }
  void stop() {
    cancel_.cancel();
    if (thread_.joinable()) thread_.join();
  }

 private:
  int count(const std::string& needle) const {
    int n = 0;
    for (size_t p = text_.find(needle); p != std::string::npos; p = text_.find(needle, p + 1)) ++n;
    return n;
  }
  core::CancelToken cancel_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
  long status_ = 0;
  core::Headers headers_;
  bool done_ = false;
  std::thread thread_;
};

// Stands in for the shell's identity middleware: "X-Test-User" holds the
// current user as JSON.
http::Middleware test_identity() {
  return [](http::Request& req, const http::Next& next) {
    std::string user = req.header("X-Test-User");
    if (!user.empty()) {
      req.context().current_user = parse_json_or(user, nullptr);
      std::string company = json_str(req.context().current_user, "company_id");
      if (!company.empty()) req.context().current_company_id = company;
    }
    context::TenantScope scope(req.context().current_company_id);
    return next(req);
  };
}

core::Headers user_headers(const std::string& company, int64_t user_id = 7,
                           const std::string& role = "hr") {
  return {
      {"X-Test-User",
       dump_http({{"user_id", user_id}, {"role", role}, {"email", ""}, {"company_id", company}})}};
}

class EventsApiTest : public korvana::testing::StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    storage::init_db();
    auth::clear_authz_cache();
    // The stream is for people with a product role: users 1 to 12 of each
    // company hold "hr".
    for (const char* co : {"coA", "coB", "coC"}) {
      storage::insert(storage::company_products_table(), {{"company_id", co}, {"product", "hr"}});
      for (int64_t user = 1; user <= 12; ++user)
        storage::insert(storage::user_product_roles_table(),
                        {{"company_id", co}, {"user_id", user}, {"product", "hr"}, {"role", "hr"}});
    }
    env().unset("SYNC_TOKEN");
    flags_ = std::make_unique<events::RemoteFlags>(bus_, [this] { return now_; });
    gate_ = std::make_unique<notify::AlertSmsGate>(
        3600, [this] { return now_; },
        [this](const std::string& phone, const std::string&) {
          sms_to_.push_back(phone);
          return notify::SmsResult{true, "sent"};
        });
    EventsApiOptions options;
    options.bus = &bus_;
    options.flags = flags_.get();
    options.sms_gate = gate_.get();
    options.ping_interval = ping_interval();
    configure(options);
    app_.use(test_identity());
    app_.mount(sync_event_router(options));
    app_.mount(events_router(options));
    server_ = std::make_unique<http::Server>(app_);
    server_->start();
  }
  void TearDown() override {
    server_->stop(1s);
    server_.reset();
    auth::clear_authz_cache();
    StorageTest::TearDown();
  }
  virtual std::chrono::milliseconds ping_interval() const { return 1h; }
  virtual void configure(EventsApiOptions&) const {}

  // A plain agent token of `company` held by an active user of that company
  // (user 1 for the first company asked), stored; revoked when asked.
  std::string agent_token(const std::string& company, bool revoked = false) {
    auto user = storage::select_one(storage::users_table(), storage::Where().eq("company_id", company));
    int64_t user_id = user ? json_int(*user, "id") : 0;
    if (!user)
      user_id = storage::insert(storage::users_table(),
                                {{"id", storage::select_one(storage::users_table(),
                                                            storage::Where().eq("id", 1))
                                            ? Json()
                                            : Json(1)},
                                 {"company_id", company},
                                 {"password_hash", "x"}});
    auto t = auth::generate_agent_token();
    Json row = {{"company_id", company},
                {"user_id", user_id},
                {"name", "n"},
                {"token_hash", t.token_hash},
                {"token_prefix", t.display_prefix}};
    if (revoked) row["revoked_at"] = storage::now_text();
    storage::insert(storage::agent_tokens_table(), row);
    return t.plain;
  }
  core::HttpResponse call(const std::string& method, const std::string& path,
                          core::Headers headers = {}, std::string body = "") {
    core::HttpRequest req;
    req.method = method;
    req.url = server_->base_url() + path;
    req.headers = std::move(headers);
    if (!body.empty()) req.headers.emplace_back("Content-Type", "application/json");
    req.body = std::move(body);
    return core::http_request(req);
  }
  core::HttpResponse relay(const std::string& token, Json body) {
    return call("POST", "/api/sync/rpa-event", {{"Authorization", "Bearer " + token}},
                dump_http(body));
  }

  double now_ = 1000;
  events::EventBus bus_;
  std::unique_ptr<events::RemoteFlags> flags_;
  std::unique_ptr<notify::AlertSmsGate> gate_;
  std::vector<std::string> sms_to_;
  http::App app_;
  std::unique_ptr<http::Server> server_;
};

TEST_F(EventsApiTest, StreamGreetsAndCarriesOnlyItsTenantsEvents) {
  std::string token_a = agent_token("coA");
  std::string token_b = agent_token("coB");
  StreamReader a(server_->base_url() + "/api/events/stream", user_headers("coA"));
  ASSERT_TRUE(a.wait_for("\"hello\""));
  ASSERT_EQ(bus_.stats().at("coA"), 1u);

  auto b_reply = relay(token_b, {{"type", "progress"}, {"data", {{"who", "B"}}}});
  EXPECT_EQ(parse_json_or(b_reply.body, nullptr), (Json{{"ok", true}, {"delivered", 0}}));
  auto a_reply = relay(token_a, {{"type", "progress"}, {"data", {{"who", "甲"}}}, {"ts", "T1"}});
  EXPECT_EQ(parse_json_or(a_reply.body, nullptr), (Json{{"ok", true}, {"delivered", 1}}));
  relay(token_a, {{"type", "task_done"}});
  ASSERT_TRUE(a.wait_for("task_done"));
  a.stop();

  std::string text = a.text();
  std::string expected_start =
      ": connected\n\n"
      "data: {\"type\":\"hello\",\"data\":{\"tenant\":\"coA\"}}\n\n"
      "data: "
      "{\"type\":\"progress\",\"ts\":\"T1\",\"data\":{\"who\":\"甲\"}}\n\n"
      "data: {\"type\":\"task_done\",\"ts\":\"";
  EXPECT_EQ(text.substr(0, expected_start.size()), expected_start);
  EXPECT_EQ(text.find("\"B\""), std::string::npos);
  EXPECT_EQ(text.find("event:"), std::string::npos);
  EXPECT_EQ(text.find("id:"), std::string::npos);
  EXPECT_NE(text.find("\"data\":{}}\n\n"),
            std::string::npos);  // missing data → {}
}

// An event that names a candidate reaches only the streams of users who
// may see that candidate; an interview's events follow its candidate;
// other events reach the whole company. The stream is the web
// application's: no client credential, no user without a product role.
TEST_F(EventsApiTest, CandidateEventsReachOnlyThoseWhoSeeTheCandidate) {
  domains::hr::register_hr_tables();
  storage::db().transaction([](storage::Connection& c) { storage::create_all(c); });
  for (const auto& [data_id, owner, team] :
       {std::tuple{"c-7", 7, 11}, std::tuple{"c-8", 8, 12}}) {
    storage::insert(domains::hr::candidates_table(), {{"data_id", data_id},
                                                      {"tenant_id", "coA"},
                                                      {"name", data_id},
                                                      {"owner_user_id", owner},
                                                      {"team_id", team}});
  }
  storage::insert(storage::team_memberships_table(),
                  {{"tenant_id", "coA"}, {"team_id", 12}, {"user_id", 9}});
  storage::insert(domains::hr::interview_record_table(),
                  {{"id", 5}, {"tenant_id", "coA"}, {"data_id", "c-8"}, {"round", 1}});

  struct Reader {
    const char* who;
    int64_t user;
    const char* role;
    std::vector<std::string> gets, misses;
  };
  const std::vector<Reader> readers = {
      {"hr owning c-7", 7, "hr", {"for-c7", "company-wide"}, {"for-c8", "transcript-c8"}},
      {"hr owning c-8", 8, "hr", {"for-c8", "transcript-c8", "company-wide"}, {"for-c7"}},
      {"leader of team 12", 9, "hr_leader", {"for-c8", "transcript-c8"}, {"for-c7"}},
      {"viewer", 10, "viewer", {"for-c7", "for-c8", "transcript-c8"}, {}},
      {"company admin", 11, "company_admin", {"for-c7", "for-c8", "transcript-c8"}, {}},
  };
  std::vector<std::unique_ptr<StreamReader>> streams;
  for (const Reader& r : readers) {
    streams.push_back(std::make_unique<StreamReader>(server_->base_url() + "/api/events/stream",
                                                     user_headers("coA", r.user, r.role)));
    ASSERT_TRUE(streams.back()->wait_for("\"hello\"")) << r.who;
  }
  bus_.publish("coA", events::make_alert("warning", "转人工", "for-c8"));  // text only: everyone
  bus_.publish("coA", events::make_event("alert", {{"message", "for-c8"}, {"data_id", "c-8"}}));
  bus_.publish("coA", events::make_event("alert", {{"message", "for-c7"},
                                                   {"candidate_data_id", "c-7"}}));
  bus_.publish("coA", events::make_event("interview_transcript",
                                         {{"interview_id", 5}, {"text", "transcript-c8"}}));
  bus_.publish("coA", events::make_event("progress", {{"message", "company-wide"}}));
  for (size_t i = 0; i < readers.size(); ++i) {
    SCOPED_TRACE(readers[i].who);
    ASSERT_TRUE(streams[i]->wait_for("company-wide"));
    const std::string text = streams[i]->text();
    for (const std::string& piece : readers[i].gets)
      EXPECT_NE(text.find(piece), std::string::npos) << text;
    for (const std::string& piece : readers[i].misses) {
      // The text-only alert names c-8 for everyone; the keyed one does not.
      if (piece == "for-c8") {
        EXPECT_EQ(text.find("\"data_id\":\"c-8\""), std::string::npos) << text;
        continue;
      }
      EXPECT_EQ(text.find(piece), std::string::npos) << text;
    }
  }

  // Not the web application's users: refused before any stream opens.
  EXPECT_EQ(call("GET", "/api/events/stream", user_headers("coA", 13, "hr")).status, 403);
  core::Headers client = {
      {"X-Test-User", dump_http({{"agent_token_id", 1}, {"user_id", 7}, {"company_id", "coA"}})}};
  EXPECT_EQ(call("GET", "/api/events/stream", client).status, 403);
}

// The raw response head and first bytes of a stream, read over a plain
// socket that is then closed.
std::string raw_stream_start(uint16_t port, const std::string& user_json) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return "";
  std::string request =
      "GET /api/events/stream HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Test-User: " + user_json +
      "\r\n\r\n";
  ::send(fd, request.data(), request.size(), 0);
  std::string got;
  char buf[4096];
  while (got.find("hello") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return got;
}

TEST_F(EventsApiTest, StreamHeadersAndLeavingRemovesTheSubscriber) {
  std::string head = core::lower(raw_stream_start(
      server_->port(), R"({"user_id":7,"role":"hr","email":"","company_id":"coA"})"));
  EXPECT_EQ(head.rfind("http/1.1 200", 0), 0u) << head;
  for (const char* line :
       {"content-type: text/event-stream\r\n", "cache-control: no-cache, no-transform\r\n",
        "connection: keep-alive\r\n", "x-accel-buffering: no\r\n"})
    EXPECT_NE(head.find(line), std::string::npos) << line << head;
  EXPECT_TRUE(korvana::testing::wait_until([&] { return bus_.stats().empty(); }));
}

TEST_F(EventsApiTest, StreamAndStatsNeedAUser) {
  for (const char* path : {"/api/events/stream", "/api/events/stats"}) {
    for (const core::Headers& headers :
         {core::Headers{}, core::Headers{{"X-Test-User", R"({"user_id":0,"company_id":"coA"})"}},
          core::Headers{{"X-Test-User", R"({"agent":1,"company_id":"coA"})"}}}) {
      auto res = call("GET", path, headers);
      EXPECT_EQ(res.status, 401) << path;
      EXPECT_EQ(parse_json_or(res.body, nullptr), (Json{{"detail", "login required"}})) << path;
    }
  }
}

TEST_F(EventsApiTest, StatsShowTheCallersTenantUnlessSuperAdmin) {
  auto a1 = bus_.subscribe("coA");
  auto a2 = bus_.subscribe("coA");
  auto b = bus_.subscribe("coB");
  auto own = call("GET", "/api/events/stats", user_headers("coA"));
  EXPECT_EQ(parse_json_or(own.body, nullptr), (Json{{"ok", true}, {"subscribers", {{"coA", 2}}}}));
  auto none = call("GET", "/api/events/stats", user_headers("coC"));
  EXPECT_EQ(parse_json_or(none.body, nullptr),
            (Json{{"ok", true}, {"subscribers", Json::object()}}));
  auto all = call("GET", "/api/events/stats", user_headers("coC", 1, "super_admin"));
  EXPECT_EQ(parse_json_or(all.body, nullptr),
            (Json{{"ok", true}, {"subscribers", {{"coA", 2}, {"coB", 1}}}}));
}

struct CredentialCase {
  const char* name;
  const char* sync_token_setting;  // nullptr: unset
  const char* credential;          // "agent", "revoked", "unknown", or an X-Sync-Token value
  int status;
  std::string detail;  // for refusals; the tenant for successes
};

class RelayCredentialTest : public EventsApiTest,
                            public ::testing::WithParamInterface<CredentialCase> {};

TEST_P(RelayCredentialTest, RefusedOrRoutedToTheCredentialsTenant) {
  const CredentialCase& c = GetParam();
  if (c.sync_token_setting) env().set("SYNC_TOKEN", c.sync_token_setting);
  core::Headers headers;
  std::string cred = c.credential;
  if (cred == "agent")
    headers = {{"Authorization", "Bearer " + agent_token("coA")}};
  else if (cred == "revoked")
    headers = {{"Authorization", "Bearer " + agent_token("coA", true)}};
  else if (cred == "unknown")
    headers = {{"Authorization", "Bearer kva_unknownunknownunknown"}};
  else
    headers = {{"X-Sync-Token", cred}};
  auto sub_a = bus_.subscribe("coA");
  auto sub_default = bus_.subscribe("default");
  for (const auto& [method, path] :
       std::vector<std::pair<std::string, std::string>>{{"POST", "/api/sync/rpa-event"},
                                                        {"GET", "/api/sync/should-stop"},
                                                        {"POST", "/api/sync/stop-ack"},
                                                        {"GET", "/api/sync/should-resume"},
                                                        {"POST", "/api/sync/resume-ack"}}) {
    auto res = call(method, path, headers, method == "POST" ? R"({"type":"progress"})" : "");
    EXPECT_EQ(res.status, c.status) << path << " " << res.body;
    if (c.status != 200) {
      EXPECT_EQ(json_str(parse_json_or(res.body, nullptr), "detail"), c.detail) << path;
    }
  }
  size_t expected_events = c.status == 200 ? 3 : 0;  // rpa-event, stop-ack, resume-ack
  EXPECT_EQ((c.detail == "coA" ? sub_a : sub_default).pending(), expected_events);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RelayCredentialTest,
    ::testing::Values(CredentialCase{"agent_token", nullptr, "agent", 200, "coA"},
                      CredentialCase{"unknown_agent_token", "s3cret", "unknown", 401,
                                     "invalid or revoked agent token"},
                      CredentialCase{"revoked_agent_token", "s3cret", "revoked", 401,
                                     "invalid or revoked agent token"},
                      CredentialCase{"legacy_without_server_token", nullptr, "s3cret", 503,
                                     "server SYNC_TOKEN not configured"},
                      CredentialCase{"legacy_right", "s3cret", "s3cret", 200, "default"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EventsApiTest, RelayBodyIsValidatedAfterTheCredential) {
  std::string token = agent_token("coA");
  auto no_cred = call("POST", "/api/sync/rpa-event", {}, R"({"data":{}})");
  EXPECT_EQ(no_cred.status, 503);
  auto missing_type = relay(token, {{"data", Json::object()}});
  EXPECT_EQ(missing_type.status, 422);
  auto bad_data = relay(token, {{"type", "x"}, {"data", "text"}});
  EXPECT_EQ(bad_data.status, 422);
  // An alert whose title is only a direction override and a zero-width
  // space would reach pages with no title at all.
  auto invisible_title =
      relay(token, {{"type", "alert"}, {"data", {{"title", "\u202E\u200B "}, {"level", "error"}}}});
  EXPECT_EQ(invisible_title.status, 422) << invisible_title.body;
  EXPECT_NE(invisible_title.body.find("告警标题"), std::string::npos) << invisible_title.body;
}

TEST_F(EventsApiTest, StopAndResumeFlagsAndAcknowledgements) {
  std::string token = agent_token("coA");
  core::Headers auth = {{"Authorization", "Bearer " + token}};
  auto flag = [&](const std::string& path, const std::string& key) {
    return parse_json_or(call("GET", path, auth).body, nullptr)[key].get<bool>();
  };
  auto sub = bus_.subscribe("coA");

  // An acknowledgement without a raised flag still reports the stop.
  EXPECT_EQ(parse_json_or(call("POST", "/api/sync/stop-ack", auth).body, nullptr),
            (Json{{"ok", true}}));
  auto done = sub.next(0ms);
  ASSERT_TRUE(done);
  EXPECT_EQ((*done)["type"], "task_done");
  EXPECT_EQ((*done)["data"], (Json{{"reason", "stopped_by_user"}}));

  flags_->request_stop("coB");
  EXPECT_FALSE(flag("/api/sync/should-stop", "should_stop"));
  flags_->request_stop("coA");
  EXPECT_TRUE(flag("/api/sync/should-stop", "should_stop"));
  call("POST", "/api/sync/stop-ack", auth);
  EXPECT_FALSE(flag("/api/sync/should-stop", "should_stop"));

  flags_->request_resume("coA");
  EXPECT_TRUE(flag("/api/sync/should-resume", "should_resume"));
  now_ += 301;
  EXPECT_FALSE(flag("/api/sync/should-resume", "should_resume"));
  flags_->request_resume("coA");
  call("POST", "/api/sync/resume-ack", auth);
  EXPECT_FALSE(flag("/api/sync/should-resume", "should_resume"));

  std::vector<Json> seen;
  while (auto e = sub.next(0ms)) seen.push_back((*e)["data"]);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), (Json{{"level", "info"},
                               {"title", "RPA 已恢复"},
                               {"message", "BOSS 风控已解除，自动化恢复运行。"}}));
}

// The pause a client reports after a risk prompt is kept for the server's
// agent until the client reports it resumed, acknowledges a resume, or the
// reported end passes.
TEST_F(EventsApiTest, AReportedClientPauseLastsUntilResumedOrOver) {
  const std::string token = agent_token("coA");
  auto pause_alert = [](double until) {
    return Json{{"type", "alert"},
                {"data", {{"level", "warning"}, {"scope", "rpa_paused"}, {"paused_until_ts", until}}}};
  };
  ASSERT_EQ(relay(token, pause_alert(now_ + 300)).status, 200);
  EXPECT_EQ(flags_->client_paused_until("coA"), now_ + 300);
  EXPECT_FALSE(flags_->client_paused_until("coB"));
  // Other alerts change nothing; "rpa_resumed" ends it.
  relay(token, {{"type", "alert"}, {"data", {{"scope", "cdp_takeover"}}}});
  EXPECT_TRUE(flags_->client_paused_until("coA"));
  relay(token, {{"type", "alert"}, {"data", {{"scope", "rpa_resumed"}}}});
  EXPECT_FALSE(flags_->client_paused_until("coA"));

  relay(token, pause_alert(now_ + 300));
  ASSERT_EQ(call("POST", "/api/sync/resume-ack", {{"Authorization", "Bearer " + token}}).status, 200);
  EXPECT_FALSE(flags_->client_paused_until("coA"));

  relay(token, pause_alert(now_ + 300));
  now_ += 300;
  EXPECT_FALSE(flags_->client_paused_until("coA"));
}

TEST_F(EventsApiTest, TakeoverAlertIsRelayedAndTextsTheOwnersNumberOnce) {
  storage::insert(storage::companies_table(), {{"id", "coA"}, {"name", "A"}, {"slug", "a"}});
  int64_t owner = storage::insert(storage::users_table(), {{"company_id", "coA"},
                                                           {"phone", "13800000001"},
                                                           {"email", "o@x.invalid"},
                                                           {"password_hash", "x"}});
  std::string token = agent_token("coA");
  auto sub = bus_.subscribe("coA");
  Json alert = {{"type", "alert"},
                {"data",
                 {{"level", "error"},
                  {"title", "接管失败"},
                  {"message", "m"},
                  {"scope", "cdp_takeover"},
                  {"kind", "cdp_takeover_failed"},
                  {"owner_user_id", owner},
                  {"alert_phone", "13999999999"}}}};
  EXPECT_EQ(parse_json_or(relay(token, alert).body, nullptr),
            (Json{{"ok", true}, {"delivered", 1}}));
  now_ += 600;
  EXPECT_EQ(relay(token, alert).status, 200);
  EXPECT_EQ(sms_to_, std::vector<std::string>{"13800000001"});
  EXPECT_EQ(sub.pending(), 2u);
}

// A relayed take-over alert texts its owner only when the owner is in the
// relaying credential's sight; the alert itself reaches the page either way.
TEST_F(EventsApiTest, TakeoverAlertTextsOnlyAnOwnerInTheCredentialsSight) {
  for (const auto& [id, role] :
       {std::pair{1, "hr"}, std::pair{2, "hr"}, std::pair{3, "company_admin"}})
    storage::insert(storage::users_table(), {{"id", id},
                                             {"company_id", "coA"},
                                             {"phone", "1380000000" + std::to_string(id)},
                                             {"password_hash", "x"},
                                             {"role", role}});
  auto token_of = [](int64_t user) {
    auto t = auth::generate_agent_token();
    storage::insert(storage::agent_tokens_table(), {{"company_id", "coA"},
                                                    {"user_id", user},
                                                    {"name", "n"},
                                                    {"token_hash", t.token_hash},
                                                    {"token_prefix", t.display_prefix}});
    return t.plain;
  };
  const std::string hr1 = token_of(1), admin = token_of(3);
  auto alert = [](Json owner) {
    return Json{{"type", "alert"},
                {"data",
                 {{"level", "error"},
                  {"title", "接管失败"},
                  {"message", "m"},
                  {"kind", "cdp_takeover_failed"},
                  {"owner_user_id", owner}}}};
  };
  struct Case {
    const char* label;
    std::string token;
    Json owner;
    std::vector<std::string> texted;  // every number texted so far
  };
  const std::vector<Case> cases = {
      {"a colleague's number through an hr token", hr1, 2, {}},
      {"the same, the owner written as text", hr1, "2", {}},
      {"a user of no company of the token's", hr1, 99, {}},
      {"the token's own user", hr1, 1, {"13800000001"}},
      {"a colleague through the company admin's token", admin, 2, {"13800000001", "13800000002"}},
  };
  auto sub = bus_.subscribe("coA");
  size_t published = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(parse_json_or(relay(c.token, alert(c.owner)).body, nullptr)["delivered"], 1) << c.label;
    EXPECT_EQ(sub.pending(), ++published) << c.label;
    EXPECT_EQ(sms_to_, c.texted) << c.label;
  }
}

class PingTest : public EventsApiTest {
 protected:
  std::chrono::milliseconds ping_interval() const override { return 30ms; }
};

TEST_F(PingTest, IdleStreamPingsAndStillDeliversLaterEvents) {
  StreamReader reader(server_->base_url() + "/api/events/stream", user_headers("coA"));
  ASSERT_TRUE(reader.wait_for(": ping\n\n", 2));
  bus_.publish("coA", {{"type", "progress"}, {"ts", "T"}, {"data", {{"n", 1}}}});
  ASSERT_TRUE(reader.wait_for("\"n\":1"));
  reader.stop();
  std::string text = reader.text();
  EXPECT_EQ(text.rfind(": connected\n\ndata: {\"type\":\"hello\"", 0), 0u);
  EXPECT_LT(text.find(": ping"), text.find("\"n\":1"));
}

class StreamCapTest : public EventsApiTest {
 protected:
  void configure(EventsApiOptions& o) const override {
    o.max_streams_per_tenant = 3;
    o.max_streams_per_credential = 2;
  }
};

TEST_F(StreamCapTest, StreamsPastTheTenantOrCredentialCapAreRefusedUntilOneCloses) {
  auto open = [&](const std::string& company, int64_t user) {
    return std::make_unique<StreamReader>(server_->base_url() + "/api/events/stream",
                                          user_headers(company, user));
  };
  auto first = open("coA", 7);
  auto second = open("coA", 7);
  auto other_user = open("coA", 8);
  for (auto* r : {first.get(), second.get(), other_user.get()}) ASSERT_TRUE(r->wait_for("hello"));

  struct Case {
    const char* what;
    std::string company;
    int64_t user;
    long status;
  };
  const std::vector<Case> cases = {
      {"third stream of one credential", "coA", 7, 429},
      {"fourth stream of one tenant", "coA", 9, 429},
      {"another tenant", "coB", 10, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.status == 429) {
      auto res = call("GET", "/api/events/stream", user_headers(c.company, c.user));
      EXPECT_EQ(res.status, 429);
      EXPECT_EQ(parse_json_or(res.body, nullptr),
                (Json{{"detail", "too many open event streams"}}));
    } else {
      auto r = open(c.company, c.user);
      EXPECT_TRUE(r->wait_for("hello"));
    }
  }
  // A closed stream gives its place back.
  first->stop();
  std::unique_ptr<StreamReader> again;
  EXPECT_TRUE(korvana::testing::wait_until([&] {
    again = open("coA", 7);
    return again->wait_for("hello");
  }));
  EXPECT_NE(again->text().find("hello"), std::string::npos);
}

class StreamCredentialTest : public EventsApiTest {
 protected:
  std::chrono::milliseconds ping_interval() const override { return 20ms; }
};

TEST_F(StreamCredentialTest, StreamEndsAtTheNextKeepAliveOnceItsCredentialIsWithdrawn) {
  storage::insert(storage::users_table(), {{"id", 7},
                                           {"company_id", "coA"},
                                           {"phone", "13800000007"},
                                           {"password_hash", "x"},
                                           {"status", "active"}});
  struct Case {
    const char* what;
    std::function<std::string()> credential;  // the Authorization header
    std::function<void(const std::string&)> withdraw;
  };
  std::string plain;
  auto agent = [&] {
    auto t = auth::generate_agent_token();
    storage::insert(storage::agent_tokens_table(), {{"company_id", "coA"},
                                                    {"user_id", 7},
                                                    {"name", "n"},
                                                    {"token_hash", t.token_hash},
                                                    {"token_prefix", t.display_prefix}});
    plain = t.plain;
    return "Bearer " + t.plain;
  };
  auto access = [] { return "Bearer " + auth::issue_access_token(7, "coA", "hr", ""); };
  auto set_status = [](const char* status) {
    storage::update(storage::users_table(), {{"status", status}}, storage::Where().eq("id", 7));
  };
  const std::vector<Case> cases = {
      {"agent token revoked", agent,
       [&](const std::string&) {
         storage::update(storage::agent_tokens_table(), {{"revoked_at", storage::now_text()}},
                         storage::Where().eq("token_hash", auth::hash_agent_token(plain)));
       }},
      {"access token of a disabled user", access, [&](const std::string&) { set_status("disabled"); }},
      {"access token of a user gone", access,
       [&](const std::string&) {
         storage::remove(storage::users_table(), storage::Where().eq("id", 7));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (!storage::select_one(storage::users_table(), storage::Where().eq("id", 7))) {
      storage::insert(storage::users_table(), {{"id", 7},
                                               {"company_id", "coA"},
                                               {"phone", "13800000007"},
                                               {"password_hash", "x"}});
    }
    set_status("active");
    std::string authorization = c.credential();
    core::Headers headers = user_headers("coA");
    headers.emplace_back("Authorization", authorization);
    StreamReader reader(server_->base_url() + "/api/events/stream", headers);
    // Still valid: the stream lives through several keep-alive checks.
    ASSERT_TRUE(reader.wait_for(": ping\n\n", 3));
    c.withdraw(authorization);
    EXPECT_TRUE(reader.wait_end());
    EXPECT_TRUE(korvana::testing::wait_until([&] { return bus_.stats().empty(); }));
  }
}

// A stream follows today's rights: once its reader's sight changes (a
// leader leaves the team, a viewer loses the product role, a super
// administrator is demoted, a user moves company) it ends at the next
// keep-alive; a change to someone else, or none, leaves it open.
TEST_F(StreamCredentialTest, StreamEndsAtTheNextKeepAliveOnceItsReadersSightChanged) {
  struct Case {
    const char* what;
    int64_t user;
    const char* role;
    std::function<void()> change;
    bool ends;
  };
  auto set_user = [](int64_t id, const Json& values) {
    storage::update(storage::users_table(), values, storage::Where().eq("id", id));
  };
  const std::vector<Case> cases = {
      {"leader removed from the team", 9, "hr_leader",
       [] {
         storage::remove(storage::team_memberships_table(),
                         storage::Where().eq("user_id", 9).eq("team_id", 12));
       },
       true},
      {"leader given a second team", 9, "hr_leader",
       [] {
         storage::insert(storage::team_memberships_table(),
                         {{"tenant_id", "coA"}, {"team_id", 13}, {"user_id", 9}});
       },
       true},
      {"viewer stripped of the product role", 10, "viewer",
       [] { auth::revoke_product_role(auth::Actor{.user_id = 11, .role = std::nullopt, .ip = std::nullopt}, "coA", 10, "hr"); }, true},
      {"super administrator demoted", 11, "super_admin",
       [&] { set_user(11, {{"role", "hr"}}); }, true},
      {"hr moved to another company", 7, "hr", [&] { set_user(7, {{"company_id", "coB"}}); },
       true},
      {"another user's team changed", 7, "hr",
       [] {
         storage::remove(storage::team_memberships_table(), storage::Where().eq("user_id", 9));
       },
       false},
      {"nothing changed", 9, "hr_leader", [] {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Users 7 (hr), 9 (leader of team 12), 10 (viewer), 11 (operator) of
    // company A, as the case starts.
    storage::remove(storage::users_table(), storage::Where());
    storage::remove(storage::team_memberships_table(), storage::Where());
    for (const auto& [id, role] : {std::pair{7, "hr"}, std::pair{9, "hr_leader"},
                                   std::pair{10, "viewer"}, std::pair{11, "super_admin"}})
      storage::insert(storage::users_table(), {{"id", id},
                                               {"company_id", "coA"},
                                               {"phone", "1380000000" + std::to_string(id)},
                                               {"password_hash", "x"},
                                               {"role", role}});
    // The same people as before, not new holders of deleted users' ids.
    storage::remove(storage::user_id_retirements_table(), storage::Where());
    storage::insert(storage::team_memberships_table(),
                    {{"tenant_id", "coA"}, {"team_id", 12}, {"user_id", 9}});
    // (Deleting a user takes its product roles with it.)
    for (int64_t id : {7, 9, 10, 11})
      if (!storage::select_one(storage::user_product_roles_table(),
                               storage::Where().eq("company_id", "coA").eq("user_id", id)))
        storage::insert(storage::user_product_roles_table(),
                        {{"company_id", "coA"}, {"user_id", id}, {"product", "hr"}, {"role", "hr"}});
    auth::clear_authz_cache();

    StreamReader reader(server_->base_url() + "/api/events/stream",
                        user_headers("coA", c.user, c.role));
    ASSERT_TRUE(reader.wait_for(": ping\n\n", 2));
    c.change();
    if (c.ends) {
      EXPECT_TRUE(reader.wait_end());
    } else {
      // Several keep-alives later the stream still carries events.
      const std::string text = reader.text();
      int pings = 0;
      for (size_t p = text.find(": ping\n\n"); p != std::string::npos;
           p = text.find(": ping\n\n", p + 1))
        ++pings;
      EXPECT_TRUE(reader.wait_for(": ping\n\n", pings + 3));
      bus_.publish("coA", events::make_event("progress", {{"message", "still-open"}}));
      EXPECT_TRUE(reader.wait_for("still-open"));
    }
    reader.stop();
    EXPECT_TRUE(korvana::testing::wait_until([&] { return bus_.stats().empty(); }));
  }
}

}  // namespace
}  // namespace korvana::webapp
