// Names come in through many doors: a desktop client's push, the candidate
// upsert, registration, a job's save, a client token, an install link, the
// write primitive itself (mail, walk-ins, uploads), an alert a client
// relays. Each door, with each kind
// of invisible or direction-changing character, stores (or relays) the
// name without them; a name made only of them is refused as empty, or, on
// a client's push, leaves the stored name as it was.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "src/auth/agent_tokens.hpp"
#include "src/auth/security.hpp"
#include "src/auth/sms.hpp"
#include "src/core/clean_name.hpp"
#include "src/core/text_trim.hpp"
#include "src/domains/hr/repository/candidates.hpp"
#include "src/domains/hr/tables/core_tables.hpp"
#include "src/domains/hr/tables/exam_tables.hpp"
#include "src/domains/hr/tables/interview_tables.hpp"
#include "src/events/event_bus.hpp"
#include "src/events/remote_flags.hpp"
#include "src/http/http.hpp"
#include "src/storage/auth_tables.hpp"
#include "src/storage/platform_tables.hpp"
#include "tests/domains/repo_fixture.hpp"
#include "tests/support/wait.hpp"
#include "tests/webapp/test_identity.hpp"
#include "webapp/routers/auth_api.hpp"
#include "webapp/routers/auto_invite_api.hpp"
#include "webapp/routers/exam_api.hpp"
#include "webapp/routers/hr_api.hpp"
#include "webapp/routers/events_api.hpp"
#include "webapp/routers/jobs_api.hpp"
#include "webapp/routers/me_api.hpp"
#include "webapp/routers/promotion_api.hpp"
#include "webapp/routers/resume_library_api.hpp"
#include "webapp/routers/sync_api.hpp"

namespace korvana::webapp {
namespace {

namespace hr = domains::hr;

// Encodes one code point, so the table below can name characters by number instead of holding
// invisible text.
std::string utf8(char32_t cp) {
  std::string out;
  core::append_utf8(out, cp);
  return out;
}

// The label goes into the failure trace, since the text itself could not be seen there.
struct Character {
  const char* label;
  std::string text;
};

// Bidirectional embeddings, overrides and isolates, zero-width characters
// and marks, the Arabic letter mark, the byte order mark, the soft hyphen,
// a tag character, C0 and C1 controls.
std::vector<Character> characters() {
  // U+0001 is a single byte in UTF-8 and is written directly. U+009B has to go through utf8(),
  // because it takes two bytes there and a lone 0x9B byte would be invalid. U+E0041 and U+1D173
  // lie above U+FFFF and bring four-byte sequences into the test.
  return {{"U+202A", utf8(0x202A)}, {"U+202E", utf8(0x202E)}, {"U+2066", utf8(0x2066)},
          {"U+2069", utf8(0x2069)}, {"U+200B", utf8(0x200B)}, {"U+200F", utf8(0x200F)},
          {"U+061C", utf8(0x061C)}, {"U+FEFF", utf8(0xFEFF)}, {"U+00AD", utf8(0x00AD)},
          {"U+E0041", utf8(0xE0041)}, {"U+0001", std::string("\x01")}, {"U+009B", utf8(0x9B)},
          {"U+180E", utf8(0x180E)},   {"U+2060", utf8(0x2060)},          {"U+1D173", utf8(0x1D173)}};
}

// The body is null when the response was not JSON, so a test can still report the status.
struct Answer {
  int status = 0;
  Json body;
};

// Three apps share one database: accounts_ for registration and tokens, client_ for requests with
// a client token, and hr_ for requests whose user comes from a test header. The helpers send a
// request through one of them and then read the stored row, so a test compares what was kept and
// not just what was answered.
class NameIntakeTest : public korvana::testing::RepoTest {
 protected:
  // The base class goes first, as the steps below use its environment and database. The settings
  // are made before the credentials are reset and the tables created, and the routers are mounted
  // last.
  void SetUp() override {
    RepoTest::SetUp();
    env().set("SMS_MOCK", "true");
    env().set("SMS_MOCK_SHOW_CODE", "true");  // registration signs in with the code handed back
    env().set("JWT_SECRET", "name-intake-secret");
    env().set("DEPLOY_MODE", "remote");
    // The registration channel alone asks for 15 codes, one per character, so the limit is set far
    // beyond what the tests use.
    env().set("AUTH_SEND_CODE_PER_HOUR", "100000");
    env().unset("SYNC_TOKEN");
    auth::reset_credentials_for_tests();
    storage::init_db();
    // Company, product, user and token are inserted in the order in which they refer to each
    // other. User 1 of coA is the same one that as_hr() and the owner_user_id values name.
    storage::insert(storage::companies_table(), {{"id", "coA"}, {"name", "coA"}});
    storage::insert(storage::company_products_table(), {{"company_id", "coA"}, {"product", "hr"}});
    test_identity::insert_product_user(1, "coA", "hr");
    auto token = auth::generate_agent_token();
    storage::insert(storage::agent_tokens_table(), {{"company_id", "coA"},
                                                    {"user_id", 1},
                                                    {"name", "n"},
                                                    {"token_hash", token.token_hash},
                                                    {"token_prefix", token.display_prefix}});
    // The table receives only the hash and a display prefix, so the plain token must be kept here
    // for the Authorization header.
    client_token_ = token.plain;

    // The store reads its time from sms_now_ at each call, which lets sign_up move time forward
    // without waiting.
    sms_ = std::make_unique<auth::SmsCodeStore>([this] { return sms_now_; });
    accounts_.mount(auth_router({sms_.get(), nullptr}));
    SyncApiOptions sync;
    // The trigger does nothing, so a push in these tests ends with the stored row and starts no
    // profile work.
    sync.profile_trigger = [](const std::string&, const std::string&) { return std::string(); };
    client_.mount(sync_router(sync));
    EventsApiOptions relay;
    // The router publishes on the fixture's own bus, so a test that subscribes to bus_ sees what a
    // client relayed.
    relay.bus = &bus_;
    relay.flags = &flags_;
    client_.mount(sync_event_router(relay));
    // The middleware turns the X-Test-User header written by as_hr() into the signed-in user, so
    // the routers on hr_ need no real login.
    hr_.use(test_identity::from_header());
    hr_.mount(jobs_router(kJobsPrefix));
    hr_.mount(me_router());
    hr_.mount(hr_api_router());
    ResumeLibraryDeps library;
    // Neither callback has an outside effect: no profile is queued, and the file's local path is
    // handed back as if it were the stored one.
    library.queue_profile = [](const std::string&, const std::string&) {};
    library.store_file = [](const std::string& local, const std::string&) { return local; };
    hr_.mount(resume_library_router(library));
    hr_.mount(exam_router());
    hr_.mount(promotion_router());
    hr_.mount(auto_invite_router());
  }
  // Undoes SetUp from the inside out: credentials first, then the base class.
  void TearDown() override {
    auth::reset_credentials_for_tests();
    RepoTest::TearDown();
  }

  // Handles the request in process, from a loopback peer. The headers are taken by value because
  // the content type is appended to them. A GET passes nullptr as its body, which is sent as the
  // JSON text null.
  static Answer send(const http::App& app, const std::string& method, const std::string& path,
                     const Json& body, http::Headers headers = {}) {
    headers.emplace_back("Content-Type", "application/json");
    http::Request req(method, path, headers, dump_http(body));
    req.set_remote_address("127.0.0.1");
    http::Response r = app.handle(req);
    return {r.status, parse_json_or(r.body, nullptr)};
  }
  Answer push(const Json& body) {
    return send(client_, "POST", "/api/sync/candidate", body,
                {{"Authorization", "Bearer " + client_token_}});
  }
  // Runs the whole registration: it asks for a code, takes it from dev_code in the answer, and
  // registers with it. This relies on the two SMS_MOCK settings made in SetUp.
  Answer sign_up(const std::string& phone, const std::string& company, const std::string& name) {
    Answer code = send(accounts_, "POST", "/api/auth/send-code", {{"phone", phone}});
    EXPECT_EQ(code.status, 200) << code.body;
    // Time moves on by 61 for each sign-up, so from 100000 successive calls stand at 100061,
    // 100122 and so on. The step comes before the registration, so the code just issued must still
    // be valid 61 later.
    sms_now_ += 61;
    return send(accounts_, "POST", "/api/auth/register",
                {{"company_name", company},
                 {"phone", phone},
                 {"code", json_str(code.body, "dev_code")},
                 {"password", "secret1"},
                 {"name", name}});
  }
  // The user id and company must match the rows made in SetUp, and the candidates these tests edit
  // are owned by the same user 1.
  static http::Headers as_hr() {
    return {{"X-Test-User",
             dump_http({{"user_id", 1}, {"role", "hr"}, {"email", ""}, {"company_id", "coA"}})}};
  }
  Answer save_job(const std::string& title) {
    return send(hr_, "POST", kJobsPrefix, {{"title", title}, {"owner_user_id", 1}}, as_hr());
  }
  // A resume uploaded as `file_name`, with `name` typed beside it unless
  // null.
  Answer upload(const std::string& file_name, const std::optional<std::string>& name) {
    // The multipart body is built by hand so that the file name carries its characters unchanged.
    // Each part opens with two dashes and the boundary, and the end has two more dashes after it.
    const std::string b = "nameintakeboundary";
    std::string body = "--" + b +
                       "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
                       file_name + "\"\r\nContent-Type: application/pdf\r\n\r\n%PDF-1.4 x\r\n";
    // Without a value the part is left out altogether. That is a different request from one whose
    // name field holds just invisible characters, and the tests use both.
    if (name)
      body += "--" + b + "\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\n" + *name +
              "\r\n";
    body += "--" + b + "--\r\n";
    http::Headers headers = as_hr();
    headers.emplace_back("Content-Type", "multipart/form-data; boundary=" + b);
    // send() cannot be used here, because it appends a JSON content type.
    http::Request req("POST", "/api/resumes/upload", headers, body);
    req.set_remote_address("127.0.0.1");
    http::Response r = hr_.handle(req);
    Answer a{r.status, parse_json_or(r.body, nullptr)};
    if (a.status == 200)  // the answer names the candidate as stored
      EXPECT_EQ(json_str(a.body, "name"), candidate_name(json_str(a.body, "data_id"))) << a.body;
    return a;
  }
  // Writes the row directly, as a draft without sections. The channel that needs a published paper
  // updates the row afterwards.
  static int64_t add_paper() {
    return storage::insert(hr::promotion_paper_table(),
                           {{"tenant_id", "coA"},
                            {"title", "卷"},
                            {"status", "draft"},
                            {"sections_json", "[]"}});
  }
  static Json paper(int64_t id) {
    auto row = storage::select_one(hr::promotion_paper_table(), storage::Where().eq("id", id));
    // A missing row gives an empty object, so the caller's comparison fails instead of the test
    // crashing.
    return row ? *row : Json::object();
  }
  // A client token named `name` by a company administrator; its stored row.
  Json make_client_token(const std::string& name) {
    // The administrator is registered at the first call and reused afterwards, so the same phone
    // number is not registered twice. Each test has its own fixture object and so its own
    // administrator.
    if (admin_token_.empty())
      admin_token_ = json_str(sign_up("13900008888", "令牌公司", "管理员").body, "access_token");
    Answer a = send(accounts_, "POST", "/api/auth/agent-tokens", {{"name", name}},
                    {{"Authorization", "Bearer " + admin_token_}});
    EXPECT_EQ(a.status, 200) << a.body;
    auto row = storage::select_one(storage::agent_tokens_table(),
                                   storage::Where().eq("id", json_int(a.body, "id")));
    EXPECT_TRUE(row);
    if (!row) return Json::object();
    // The answer must show the name as stored, not as typed.
    EXPECT_EQ(json_str(a.body, "name"), json_str(*row, "name"));
    return *row;
  }
  // An install link for a computer named `name`; its stored row.
  Json make_install_link(const std::string& name) {
    Answer a = send(hr_, "POST", "/api/me/install-link", {{"device_name", name}}, as_hr());
    EXPECT_EQ(a.status, 200) << a.body;
    auto row = storage::select_one(storage::install_codes_table(),
                                   storage::Where().eq("code", json_str(a.body, "code")));
    EXPECT_TRUE(row);
    if (!row) return Json::object();
    // The answer and the audit row name the computer as it was stored.
    EXPECT_EQ(json_str(a.body, "device_name"), json_str(*row, "device_name"));
    // Earlier calls in the same test left audit rows with the same action. Sorting by falling id
    // picks the one just written.
    storage::SelectOptions newest;
    newest.order_by = "id DESC";
    auto audit = storage::select_one(storage::audit_logs_table(),
                                     storage::Where().eq("action", "install_link.create"), newest);
    EXPECT_TRUE(audit);
    if (audit) EXPECT_EQ(json_str((*audit)["detail"], "device_name"), json_str(*row, "device_name"));
    return *row;
  }
  // An event a client relays; the name at `key` of what reached the page.
  std::string relayed(const std::string& type, const std::string& key, const std::string& raw) {
    // The subscription has to exist before the request is sent, or the event could be published
    // with nobody listening.
    auto sub = bus_.subscribe("coA");
    Json data = {{key, raw}, {"candidate_data_id", "d1"}};
    // An alert needs a title of its own, because one without a usable title is answered with 422.
    // With this fixed title the candidate name is the one value under test.
    if (type == "alert") data["title"] = "客户端告警";
    EXPECT_EQ(send(client_, "POST", "/api/sync/rpa-event", {{"type", type}, {"data", data}},
                   {{"Authorization", "Bearer " + client_token_}})
                  .status,
              200);
    auto event = sub.next(korvana::testing::kHangGuard);
    return event ? json_str((*event)["data"], key) : "<none>";
  }
  // An interview booked for a candidate of HR's (batch) with `interviewer`,
  // or booked plainly and then renamed to it (PATCH); the stored name.
  std::string book_interview(const std::string& interviewer, int n, bool patch) {
    // The candidate id is built from n, so each call needs a number not used before in the test.
    const std::string id = "iv-" + std::to_string(n);
    storage::insert(hr::candidates_table(),
                    {{"tenant_id", "coA"}, {"data_id", id}, {"name", "x"}, {"owner_user_id", 1}});
    // With patch set, the booking uses a harmless name, so the later PATCH is the only way the raw
    // one can get in.
    Answer booked = send(hr_, "POST", "/api/interviews/batch",
                         {{"data_ids", {id}},
                          {"scheduled_at", "2026-12-20T10:00:00"},
                          {"exam_session_id", 0},
                          {"interviewer", patch ? std::string("张三") : interviewer}},
                         as_hr());
    EXPECT_EQ(booked.status, 200) << booked.body;
    EXPECT_EQ(json_int(booked.body, "count"), 1) << booked.body;
    // Leaves before items[0] is read when nothing was booked.
    if (booked.body["items"].empty()) return "<none>";
    const int64_t iv = json_int(booked.body["items"][0], "interview_id");
    if (patch) {
      Answer a = send(hr_, "PATCH", "/api/interviews/" + std::to_string(iv),
                      {{"interviewer", interviewer}}, as_hr());
      EXPECT_EQ(a.status, 200) << a.body;
      // The PATCH answer has to agree with the row, which catches an answer that merely repeats
      // the input.
      EXPECT_EQ(json_str(a.body["interview"], "interviewer"), interviewer_of(iv));
    }
    return interviewer_of(iv);
  }
  static std::string interviewer_of(int64_t interview_id) {
    auto row = storage::select_one(hr::interview_record_table(),
                                   storage::Where().eq("id", interview_id));
    return row ? json_str(*row, "interviewer") : "<missing>";
  }
  // A missing row gives a text that no expected name equals, so it cannot be mistaken for an empty
  // name.
  static std::string candidate_name(const std::string& data_id) {
    auto row = storage::select_one(hr::candidates_table(), storage::Where().eq("data_id", data_id));
    return row ? json_str(*row, "name") : "<missing>";
  }

  std::string client_token_, admin_token_;
  double sms_now_ = 100000;
  // The order of these members matters. flags_ is built from bus_, and the auth router holds a
  // bare pointer into sms_. Members are destroyed in reverse, so the apps go before the objects
  // their routers point to.
  std::unique_ptr<auth::SmsCodeStore> sms_;
  events::EventBus bus_;
  events::RemoteFlags flags_{bus_};
  http::App accounts_, client_, hr_;
};

TEST_F(NameIntakeTest, EveryChannelStripsFormatCharacters) {
  // Each door stores `raw` and answers what it kept; "" stands for a
  // refusal.
  struct Channel {
    const char* label;
    // n is new for each call, for channels that need a fresh id or phone number. The others ignore
    // it.
    std::function<std::string(const std::string& raw, int n)> store;
  };
  const std::vector<Channel> channels = {
      {"client push",
       [&](const std::string& raw, int n) {
         const std::string id = "push-" + std::to_string(n);
         // Both name fields get the same raw text, so one comparison of the row shows that they
         // are cleaned alike.
         EXPECT_EQ(push({{"data_id", id}, {"name", raw}, {"real_name", raw}}).status, 200);
         auto row = storage::select_one(hr::candidates_table(), storage::Where().eq("data_id", id));
         EXPECT_EQ(json_str(*row, "real_name"), json_str(*row, "name"));
         return json_str(*row, "name");
       }},
      {"client push of the site's job title",
       [&](const std::string& raw, int n) {
         const std::string id = "title-" + std::to_string(n);
         // The candidate is pushed first with a plain name, so the interaction has someone to
         // belong to and the job title is the only raw value.
         EXPECT_EQ(push({{"data_id", id}, {"name", "x"}}).status, 200);
         EXPECT_EQ(send(client_, "POST", "/api/sync/interaction",
                        {{"data_id", id}, {"boss_job_title", raw}, {"status", "greeted"}},
                        {{"Authorization", "Bearer " + client_token_}})
                       .status,
                   200);
         auto row = storage::select_one(hr::interactions_table(), storage::Where().eq("data_id", id));
         return row ? json_str(*row, "boss_job_title") : "<none>";
       }},
      {"candidate upsert",
       [&](const std::string& raw, int n) {
         const std::string id = "upsert-" + std::to_string(n);
         Json record = {{"data_id", id}, {"name", raw}};
         // Calls the repository directly inside a transaction, so no router can have cleaned the
         // name beforehand.
         storage::db().transaction(
             [&](storage::Connection& c) { hr::repo::upsert_candidate(c, record, "coA"); });
         return candidate_name(id);
       }},
      {"registration",
       [&](const std::string& raw, int n) {
         // Adding 1000 keeps the suffix at four digits: n = 46 gives 1046. The phone number is
         // therefore of constant length and differs from call to call.
         const std::string phone = "1390000" + std::to_string(1000 + n);
         Answer a = sign_up(phone, raw + "公司", raw);
         EXPECT_EQ(a.status, 200) << a.body;
         auto user = storage::select_one(storage::users_table(), storage::Where().eq("phone", phone));
         auto company = storage::select_one(storage::companies_table(),
                                            storage::Where().eq("id", (*user)["company_id"]));
         // The raw text ends in a space, and appending 公司 puts that space inside the name.
         // Cleaning trims the ends but keeps inner spaces, so the user 王五 belongs to 王五 公司.
         EXPECT_EQ(json_str(*company, "name"), json_str(*user, "name") + " 公司");
         return json_str(*user, "name");
       }},
      {"job save",
       [&](const std::string& raw, int) {
         Answer a = save_job(raw);
         EXPECT_EQ(a.status, 200) << a.body;
         auto job = storage::select_one(hr::jobs_table(),
                                        storage::Where().eq("id", json_int(a.body, "id")));
         return json_str(*job, "title");
       }},
      {"write primitive (mail, walk-ins, uploads)",
       [&](const std::string& raw, int n) {
         const std::string id = "mail-" + std::to_string(n);
         // The row starts with a plain name and the raw one arrives by update. No router or
         // repository is involved, so the storage layer itself must do the cleaning.
         storage::insert(hr::candidates_table(),
                         {{"tenant_id", "coA"}, {"data_id", id}, {"name", "x"}});
         storage::update(hr::candidates_table(), {{"name", raw}},
                         storage::Where().eq("data_id", id));
         return candidate_name(id);
       }},
      {"client token name",
       [&](const std::string& raw, int) { return json_str(make_client_token(raw), "name"); }},
      {"install link device name",
       [&](const std::string& raw, int) {
         return json_str(make_install_link(raw), "device_name");
       }},
      {"alert relay",
       [&](const std::string& raw, int) {
         // Here the title itself is raw, so relayed(), which sets a fixed title for alerts, would
         // not serve.
         auto sub = bus_.subscribe("coA");
         EXPECT_EQ(send(client_, "POST", "/api/sync/rpa-event",
                        {{"type", "alert"}, {"data", {{"title", raw}, {"level", "info"}}}},
                        {{"Authorization", "Bearer " + client_token_}})
                       .status,
                   200);
         auto event = sub.next(korvana::testing::kHangGuard);
         return event ? json_str((*event)["data"], "title") : "<none>";
       }},
      {"alert relay, candidate name",
       [&](const std::string& raw, int) { return relayed("alert", "candidate_name", raw); }},
      {"progress relay, candidate name",
       [&](const std::string& raw, int) { return relayed("progress", "candidate_name", raw); }},
      {"candidate action relay, candidate name",
       [&](const std::string& raw, int) {
         return relayed("candidate_action", "candidate_name", raw);
       }},
      {"resume rename",
       [&](const std::string& raw, int n) {
         const std::string id = "rename-" + std::to_string(n);
         storage::insert(hr::candidates_table(), {{"tenant_id", "coA"},
                                                  {"data_id", id},
                                                  {"name", "x"},
                                                  {"owner_user_id", 1}});
         Answer a = send(hr_, "POST", "/api/resumes/" + id + "/update", {{"name", raw}}, as_hr());
         EXPECT_EQ(a.status, 200) << a.body;
         return candidate_name(id);
       }},
      {"resume upload, typed name",
       [&](const std::string& raw, int) {
         Answer a = upload("cv.pdf", raw);
         EXPECT_EQ(a.status, 200) << a.body;
         return json_str(a.body, "name");
       }},
      {"resume upload, file name",
       [&](const std::string& raw, int) {
         // The file name is the only source of a name here. Taking off ".pdf" leaves the raw text
         // with its trailing space, which still has to be cleaned and trimmed.
         Answer a = upload(raw + ".pdf", std::nullopt);
         EXPECT_EQ(a.status, 200) << a.body;
         return json_str(a.body, "name");
       }},
      {"promotion paper title",
       [&](const std::string& raw, int) {
         const int64_t id = add_paper();
         // Title and role are sent with the same raw text and must come back equal, so the role is
         // covered without a channel of its own.
         Answer a = send(hr_, "PUT", "/api/promotion/papers/" + std::to_string(id),
                         {{"title", raw}, {"role", raw}}, as_hr());
         EXPECT_EQ(a.status, 200) << a.body;
         EXPECT_EQ(json_str(paper(id), "role"), json_str(paper(id), "title"));
         return json_str(paper(id), "title");
       }},
      {"exam session from a published paper",
       [&](const std::string& raw, int) {
         const int64_t id = add_paper();
         // The paper is published by a direct update and holds one question, giving the session
         // something to be made from.
         storage::update(hr::promotion_paper_table(),
                         {{"title", raw},
                          {"status", "published"},
                          {"sections_json", R"([{"seq": 1, "questions": [{"stem": "题"}]}])"}},
                         storage::Where().eq("id", id));
         Answer made = send(hr_, "POST", "/api/exam/sessions",
                            {{"test_type", "promotion"}, {"paper_id", id}, {"target_grade", raw}},
                            as_hr());
         EXPECT_EQ(made.status, 200) << made.body;
         Answer list = send(hr_, "GET", "/api/exam/sessions", nullptr, as_hr());
         EXPECT_EQ(list.status, 200) << list.body;
         // Accepts the list either as a bare array or under "items", so the channel does not
         // depend on which shape is answered.
         const Json& items = list.body.is_array() ? list.body : list.body["items"];
         for (const Json& item : items)
           if (item["id"] == made.body["id"]) {
             // The raw target_grade shows up at the start of the subtitle, so this checks a second
             // field of the same session.
             EXPECT_TRUE(json_str(item, "subtitle").starts_with("王五 · ")) << item;
             return json_str(item, "name");
           }
         // The text is wrapped in std::string because the returns of a lambda without a stated
         // type must all deduce the same one.
         return std::string("<none>");
       }},
      {"exam template",
       [&](const std::string& raw, int) {
         // The composition is valid, so a refusal could come only from the name. The next test
         // sends the same composition with an invisible name.
         Answer a = send(hr_, "POST", "/api/exam/templates",
                         {{"name", raw}, {"composition", Json::array({{{"key", "crt"}, {"count", 2}}})}},
                         as_hr());
         EXPECT_EQ(a.status, 200) << a.body;
         auto row = storage::select_one(hr::exam_template_table(),
                                        storage::Where().eq("id", a.body["template"]["id"]));
         return row ? json_str(*row, "name") : "<none>";
       }},
      {"auto-invite rule",
       [&](const std::string& raw, int) {
         Answer a = send(hr_, "POST", "/api/auto-invite/rules", {{"name", raw}}, as_hr());
         EXPECT_EQ(a.status, 200) << a.body;
         storage::SelectOptions newest;
         // The rule is found as the row with the highest id, which is the one this call has just
         // added.
         newest.order_by = "id DESC";
         auto row = storage::select_one(hr::auto_invite_rules_table(), storage::Where(), newest);
         return row ? json_str(*row, "name") : "<none>";
       }},
      {"interview booking, interviewer",
       [&](const std::string& raw, int n) { return book_interview(raw, n, false); }},
      {"interview edit, interviewer",
       [&](const std::string& raw, int n) { return book_interview(raw, n, true); }},
      {"interview edit, round label",
       [&](const std::string& raw, int n) {
         // Books with a plain interviewer, so the round label is the only raw value. The candidate
         // id is unique to this call, so looking it up by data_id finds this very interview.
         book_interview("张三", n, false);
         auto row = storage::select_one(hr::interview_record_table(),
                                        storage::Where().eq("data_id", "iv-" + std::to_string(n)));
         if (!row) return std::string("<none>");
         Answer a = send(hr_, "PATCH", "/api/interviews/" + std::to_string(json_int(*row, "id")),
                         {{"round_label", raw}}, as_hr());
         EXPECT_EQ(a.status, 200) << a.body;
         row = storage::select_one(hr::interview_record_table(), storage::Where().eq("id", (*row)["id"]));
         return row ? json_str(*row, "round_label") : "<none>";
       }},
      {"device registration, host name",
       [&](const std::string& raw, int n) {
         // A new uuid each time makes every call register another device instead of updating an
         // earlier one.
         const std::string uuid = "dev-name-" + std::to_string(n);
         Answer a = send(client_, "POST", "/api/sync/device-register",
                         {{"device_uuid", uuid}, {"hostname", raw}, {"os", "win"}},
                         {{"Authorization", "Bearer " + client_token_}});
         EXPECT_EQ(a.status, 200) << a.body;
         auto row = storage::select_one(storage::devices_table(), storage::Where().eq("uuid", uuid));
         return row ? json_str(*row, "hostname") : "<none>";
       }},
  };
  // The counter runs on across channels and does not restart. Three channels build candidate ids
  // of the form iv-n, and a restart would make them insert the same candidate again.
  int n = 0;
  for (const Channel& channel : channels) {
    for (const Character& ch : characters()) {
      SCOPED_TRACE(std::string(channel.label) + " " + ch.label);
      // The character stands at the start, between the two letters and at the end, inside an outer
      // pair of spaces. With U+200B the text has seven characters, of which the two letters must
      // remain. A check that cleaned only the ends would leave the middle one.
      const std::string raw = " " + ch.text + "王" + ch.text + "五" + ch.text + " ";
      EXPECT_EQ(channel.store(raw, ++n), "王五");
    }
  }
}

TEST_F(NameIntakeTest, ANameOfOnlyInvisibleCharactersIsNoName) {
  std::string invisible;
  // Joins the 15 characters and adds a space below, so removing the characters without trimming
  // would leave " ", which is not empty.
  for (const Character& ch : characters()) invisible += ch.text;
  invisible += " ";

  // Registration and a job's save refuse it as empty.
  Answer company = sign_up("13900009999", invisible, "");
  EXPECT_EQ(company.status, 400) << company.body;
  EXPECT_EQ(json_str(company.body, "detail"), "公司名必填");
  Answer job = save_job(invisible);
  // This refusal is a validation error that points at the field, while registration above answers
  // 400 with a message. Callers see both forms, so each is pinned separately.
  EXPECT_EQ(job.status, 422) << job.body;
  EXPECT_EQ(job.body["detail"][0]["loc"], Json::array({"body", "title"}));
  // The table was empty before, so a count of zero proves that the refusal came before any write.
  EXPECT_EQ(storage::count(hr::jobs_table()), 0);

  // A rename, a paper's title and a template refuse it as empty; the
  // stored names hold.
  storage::insert(hr::candidates_table(),
                  {{"tenant_id", "coA"}, {"data_id", "named"}, {"name", "王五"}, {"owner_user_id", 1}});
  Answer rename = send(hr_, "POST", "/api/resumes/named/update", {{"name", invisible}}, as_hr());
  EXPECT_EQ(rename.status, 400) << rename.body;
  EXPECT_EQ(json_str(rename.body, "detail"), "姓名不能为空");
  EXPECT_EQ(candidate_name("named"), "王五");
  const int64_t pid = add_paper();
  Answer title = send(hr_, "PUT", "/api/promotion/papers/" + std::to_string(pid),
                      {{"title", invisible}}, as_hr());
  EXPECT_EQ(title.status, 422) << title.body;
  EXPECT_EQ(title.body["detail"][0]["loc"], Json::array({"body", "title"}));
  // 卷 is the title add_paper() gave the row, so the refused request changed nothing.
  EXPECT_EQ(json_str(paper(pid), "title"), "卷");
  Answer tpl = send(hr_, "POST", "/api/exam/templates",
                    {{"name", invisible}, {"composition", Json::array({{{"key", "crt"}, {"count", 2}}})}},
                    as_hr());
  EXPECT_EQ(tpl.status, 400) << tpl.body;
  EXPECT_EQ(json_str(tpl.body, "detail"), "模板名不能为空");
  // A reserved rule name does not pass hidden among them, and a rule named
  // by them alone is refused as one named "".
  EXPECT_EQ(send(hr_, "POST", "/api/auto-invite/rules", {{"name", utf8(0x200B) + "__auto_mode__"}},
                 as_hr())
                .status,
            400);
  // The reserved name before this one was answered with 400 and this one gets 422 at the name
  // field, so two separate checks are at work.
  Answer rule = send(hr_, "POST", "/api/auto-invite/rules", {{"name", invisible}}, as_hr());
  EXPECT_EQ(rule.status, 422) << rule.body;
  EXPECT_EQ(rule.body["detail"][0]["loc"], Json::array({"body", "name"}));
  // One count covers both refused rules above.
  EXPECT_EQ(storage::count(hr::auto_invite_rules_table()), 0);

  // An upload with no name but them takes the file's name; a file named
  // only by them names nobody and is refused.
  Answer by_file = upload("张三.pdf", invisible);
  EXPECT_EQ(by_file.status, 200) << by_file.body;
  EXPECT_EQ(json_str(by_file.body, "name"), "张三");
  // The typed name is empty once cleaned, so the file name is tried next, and that is empty too
  // after ".pdf" is taken off.
  Answer nameless = upload(invisible + ".pdf", invisible);
  EXPECT_EQ(nameless.status, 400) << nameless.body;
  EXPECT_EQ(json_str(nameless.body, "detail"), "姓名不能为空");

  // A client token and an install link take their default name.
  EXPECT_EQ(json_str(make_client_token(invisible), "name"), "default-agent");
  // Both helpers compare the answer with the stored row, so the default name has to be in the
  // table as well and not merely shown.
  EXPECT_EQ(json_str(make_install_link(invisible), "device_name"), "我的本机");

  // An alert with only such a title is refused; the next one is relayed.
  auto sub = bus_.subscribe("coA");
  const http::Headers client = {{"Authorization", "Bearer " + client_token_}};
  Answer alert = send(client_, "POST", "/api/sync/rpa-event",
                      {{"type", "alert"}, {"data", {{"title", invisible}, {"level", "info"}}}}, client);
  EXPECT_EQ(alert.status, 422) << alert.body;
  EXPECT_EQ(alert.body["detail"][0]["loc"], Json::array({"body", "data", "title"}));
  // An assertion, because the wait below would run to its time limit if this alert were not
  // accepted.
  ASSERT_EQ(send(client_, "POST", "/api/sync/rpa-event",
                 {{"type", "alert"}, {"data", {{"title", "客户端已恢复"}, {"level", "info"}}}}, client)
                .status,
            200);
  auto relayed = sub.next(korvana::testing::kHangGuard);
  ASSERT_TRUE(relayed);
  // The subscription was opened before either alert was sent. Had the refused one been relayed, it
  // would have arrived first and its title would be seen here.
  EXPECT_EQ(json_str((*relayed)["data"], "title"), "客户端已恢复");

  // A client's push gives no name: the stored one holds, or none is made.
  ASSERT_EQ(push({{"data_id", "held"}, {"name", "李四"}}).status, 200);
  // The push still carries a preview, so it is accepted as a whole and only the name is passed
  // over.
  ASSERT_EQ(push({{"data_id", "held"}, {"name", invisible}, {"preview", "新消息"}}).status, 200);
  EXPECT_EQ(candidate_name("held"), "李四");
  ASSERT_EQ(push({{"data_id", "fresh"}, {"name", invisible}}).status, 200);
  auto fresh = storage::select_one(hr::candidates_table(), storage::Where().eq("data_id", "fresh"));
  ASSERT_TRUE(fresh);
  // The candidate is created all the same, with a null name and not an empty text, so a name that
  // was never given stays distinguishable.
  EXPECT_TRUE((*fresh)["name"].is_null()) << (*fresh)["name"];
}

}  // namespace
}  // namespace korvana::webapp
