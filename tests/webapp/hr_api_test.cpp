// The HR API's candidate cards, progress records and feedback routes against
// the real route table on loopback.
#include "webapp/routers/hr_api.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <thread>
#include <tuple>

#include "src/auth/authz.hpp"
#include "src/core/http_client.hpp"
#include "src/context/tenant.hpp"
#include "src/domains/hr/evaluation/profiling.hpp"
#include "src/domains/hr/evaluation/scoring.hpp"
#include "src/domains/hr/repository/candidates.hpp"
#include "src/domains/hr/services/ops_progress.hpp"
#include "src/domains/hr/services/profile_list.hpp"
#include "src/http/http.hpp"
#include "src/paths/paths.hpp"
#include "tests/domains/exam/exam_fixture.hpp"

namespace korvana::webapp {
namespace {

using korvana::testing::ExamDbTest;
using korvana::testing::kExamTenant;
namespace progress = domains::hr::ops_progress;

// The answer of one request. The body is null when it isn't JSON, as with a PDF, so tests that
// need raw bytes or headers send the request themselves.
struct HrReply {
  int status = 0;
  Json body;
};

// Mounts the HR router with its outside dependencies replaced by lambdas on the fixture: queued
// work is recorded and not run, spawned work runs at once, and the chat model returns a fixed
// text. A test can therefore check what a route would queue and play the worker's part itself.
class HrApiTest : public ExamDbTest {
 protected:
  void SetUp() override {
    ExamDbTest::SetUp();
    // Authorisation results are cached process-wide, so roles left from an earlier test would
    // otherwise apply to users here with the same ids.
    auth::clear_authz_cache();
    app_.use(viewer_from_header());
    HrApiDeps deps;
    // Records a job as "channel/type/data_id" and keeps its payload at the same index, so
    // queued_[i] and payloads_[i] describe one job. The id it returns counts from t1.
    deps.enqueue = [this](std::string_view channel, std::string type, Json payload) -> std::string {
      const std::string data_id = payload["data_id"];
      // Throws before anything is recorded, so a refused job shows up neither in queued_ nor in
      // payloads_.
      if (data_id == refuse_) throw std::runtime_error("queue full");
      queued_.push_back(std::string(channel) + "/" + type + "/" + data_id);
      payloads_.push_back(payload);
      return "t" + std::to_string(queued_.size());
    };
    // Runs the function in the calling thread, so a route's background work is finished when its
    // answer arrives and tests need no waiting.
    deps.spawn = [](std::function<void()> fn) { fn(); };
    // Ignores the prompts and settings. The call count lets a test prove that a cached answer
    // didn't ask the model again.
    deps.chat = [this](const std::string&, const std::string&, int, double) {
      ++chats_;
      return chat_reply_;
    };
    app_.mount(hr_api_router(deps));
  }
  void TearDown() override {
    // The server goes first because its handlers use lambdas that refer to this fixture, and
    // because a late request could fill the cache cleared below.
    server_.reset();
    // Roles given here must not outlive the test in the process-wide cache.
    auth::clear_authz_cache();
    ExamDbTest::TearDown();
  }

  // `who` is the user id and role, with an optional company, as in "2:hr" or "9:super_admin:c2". A
  // null body sends neither a body nor a content type.
  HrReply call(const std::string& method, const std::string& target, const std::string& who,
               const Json& body = nullptr) {
    // The server starts with the first call, so tests that only use the progress functions run
    // none. Code that reads server_ directly must come after a call().
    if (!server_) {
      server_ = std::make_unique<http::Server>(app_);
      server_->start();
    }
    core::HttpRequest req;
    req.method = method;
    req.url = server_->base_url() + target;
    req.headers.emplace_back("X-Test-User", who);
    if (!body.is_null()) {
      req.headers.emplace_back("Content-Type", "application/json");
      req.body = dump_http(body);
    }
    core::HttpResponse res = core::http_request(req);
    return {static_cast<int>(res.status), parse_json_or(res.body, nullptr)};
  }

  // A candidate with a profile of `job` extracted `minute` minutes past 02:00.
  static void add_profiled(const std::string& data_id, int64_t job, int minute, Json radar,
                           std::optional<int64_t> owner, std::optional<int64_t> team,
                           std::optional<double> ai_score = std::nullopt, int tags = 0) {
    // Owner and team are written only when given, so a test can have a candidate without either.
    // The name differs from the id, which shows when a route returns one for the other.
    Json cand = {{"name", "site_" + data_id}};
    if (owner) cand["owner_user_id"] = *owner;
    if (team) cand["team_id"] = *team;
    add_candidate(data_id, cand);
    Json tag_list = Json::array();
    for (int i = 0; i < tags; ++i) tag_list.push_back("t" + std::to_string(i));
    storage::insert(domains::hr::candidate_profile_v2_table(),
                    {{"tenant_id", kExamTenant},
                     {"data_id", data_id},
                     {"job_id", job},
                     {"signals_json", Json{{"radar_data", radar}}},
                     {"tags", tag_list},
                     {"summary", "s"},
                     {"extracted_at", core::to_stored_text(
                                          core::make_timestamp(2026, 12, 14, 2, minute, 0))}});
    // Without a score there is no interaction row at all, which is a different case from an
    // interaction whose score is null.
    if (ai_score)
      storage::insert(domains::hr::interactions_table(),
                      {{"tenant_id", kExamTenant}, {"data_id", data_id}, {"ai_score", *ai_score}});
  }
  // Uses the same names as slots and labels. The score list may be shorter than the labels; one
  // test relies on that.
  static Json radar(std::vector<std::string> labels, std::vector<int> scores) {
    return {{"slots", labels}, {"labels", labels}, {"scores", scores}};
  }
  // Keeps the order of the page, so comparing the result checks sorting as well as membership.
  static std::vector<std::string> ids(const Json& page) {
    std::vector<std::string> out;
    for (const Json& item : page["items"]) out.push_back(item["data_id"]);
    return out;
  }

  // Updates the row if there is one and otherwise inserts it, so columns not named in `fields`
  // keep their values. A score set by add_profiled() survives a later call that sets just the
  // resume path.
  static void set_interaction(const std::string& data_id, Json fields) {
    const storage::Where where = storage::Where().eq("data_id", data_id);
    if (storage::update(domains::hr::interactions_table(), fields, where) == 0) {
      fields["data_id"] = data_id;
      fields["tenant_id"] = kExamTenant;
      storage::insert(domains::hr::interactions_table(), fields);
    }
  }
  // The row must exist, as the result of the select is dereferenced directly.
  static Json interaction(const std::string& data_id) {
    return *storage::select_one(domains::hr::interactions_table(),
                                storage::Where().eq("data_id", data_id));
  }

  // The text the next chat call returns. Set it before the request that needs it.
  std::string chat_reply_;
  int chats_ = 0;
  std::vector<std::string> queued_;
  std::vector<Json> payloads_;
  // The data_id whose jobs the queue refuses, used to reach the routes' failure paths.
  std::string refuse_;
  http::App app_;
  std::unique_ptr<http::Server> server_;
};

// Follows one plain progress record through its states on the fixture's clock, which moves only
// when the test advances it.
TEST_F(HrApiTest, ProgressRecordsFollowTheirRun) {
  const std::string key = "test_task";
  progress::clear(key);
  // A key without a record is not an error: it reads as unknown and names the task asked for.
  EXPECT_EQ(progress::status(key), (Json{{"status", "unknown"}, {"task", key}}));
  progress::start(key, 10, "note");
  progress::step(key, 3, "甲");
  // A step without an item moves the position and keeps the last item, so 甲 is still current at 7.
  progress::step(key, 7);
  clock_->advance(std::chrono::milliseconds(2349));
  Json s = progress::status(key);
  EXPECT_EQ(s["current_item"], "甲");
  // 2349 ms reads as 2.3: elapsed time is given to one decimal.
  EXPECT_EQ(s["elapsed"], 2.3);
  // try_start() doesn't take over a running record. Once the record is done, it succeeds, as it
  // does further down.
  EXPECT_FALSE(progress::try_start(key, 5));
  // done() moves the position to the total, 10, although the last step said 7. It also freezes the
  // elapsed time, so the 30 seconds that follow don't add to 2.3.
  progress::done(key, {{"n", 1}});
  clock_->advance(std::chrono::seconds(30));
  s = progress::status(key);
  EXPECT_EQ(s["status"], "done");
  EXPECT_EQ(s["current"], 10);
  EXPECT_EQ(s["elapsed"], 2.3);
  EXPECT_EQ(s["result"], (Json{{"n", 1}}));
  // A run over zero items is allowed. Finishing it leaves the position at 0.
  EXPECT_TRUE(progress::try_start(key, 0));
  progress::done(key);
  EXPECT_EQ(progress::status(key)["current"], 0);
  progress::start(key, 4);
  progress::fail(key, "boom");
  EXPECT_EQ(progress::status(key)["error"], "boom");
  EXPECT_FALSE(progress::is_running(key));
  progress::clear(key);
  // A step for a cleared key must not bring a record back, or a worker finishing late would show a
  // task that nobody started.
  progress::step(key, 1);
  EXPECT_EQ(progress::status(key)["status"], "unknown");
}

TEST_F(HrApiTest, ProgressRouteKeepsRescoreRecordsPerTenant) {
  add_user(2, "hr");
  // Rescore records are stored under a key that includes the company, while callers ask for plain
  // "rescore". The route adds the caller's company and answers with the short name.
  progress::start("rescore:" + kExamTenant, 3, "mine");
  progress::start("sync_now", 1, "sync");
  const HrReply own = call("GET", "/api/ops/progress?task=rescore", "2:hr");
  EXPECT_EQ(own.body["note"], "mine");
  EXPECT_EQ(own.body["task"], "rescore");
  // The same request from another company finds nothing, because it maps to the key of c2. Even a
  // super_admin reads the record of the company it acts for.
  const HrReply other = call("GET", "/api/ops/progress?task=rescore", "9:super_admin:c2");
  EXPECT_EQ(other.body, (Json{{"status", "unknown"}, {"task", "rescore"}}));
  // Tasks that aren't per company are open to the super_admin and closed to hr. A request that
  // names no task is a 422.
  EXPECT_EQ(call("GET", "/api/ops/progress?task=sync_now", "2:hr").status, 403);
  EXPECT_EQ(call("GET", "/api/ops/progress?task=sync_now", "9:super_admin").body["note"], "sync");
  EXPECT_EQ(call("GET", "/api/ops/progress", "9:super_admin").status, 422);
  // Removes the records so that a later test doesn't find them under the same keys.
  progress::clear("rescore:" + kExamTenant);
  progress::clear("sync_now");
}

// Checks who sees which profile, the three sort orders, paging and the card fields on six
// profiles. One of them belongs to an inactive job and must not appear for anyone.
TEST_F(HrApiTest, ProfileListAppliesVisibilityActiveJobsAndSort) {
  add_user(2, "hr", 10);
  // A leader of team 10 and, next, a leader without a team. The second must see nothing rather
  // than the candidates that have no team either.
  add_user(3, "hr_leader", 10);
  add_user(4, "hr_leader");
  add_user(7, "admin");
  const int64_t job = add_job("后端");
  const int64_t closed = add_job("旧岗");
  storage::update(domains::hr::jobs_table(), {{"is_active", false}},
                  storage::Where().eq("id", closed));
  const std::vector<std::string> labels = {"经验", "技能", "稳定", "沟通", "学历", "岗位匹配"};
  // Job fit: truncated ai_score; 0.4 falls back to the 岗位匹配 score, then to the average.
  add_profiled("a", job, 1, radar({"x", "y"}, {70, 75}), 2, 10, 72.9, 12);  // fit 72, avg 72
  // The score 0.4 truncates to 0 and counts as none, so the 岗位匹配 value 90 is used. The average is
  // (5 * 60 + 90) / 6 = 65, which puts b first by job fit and last by average.
  add_profiled("b", job, 2, radar(labels, {60, 60, 60, 60, 60, 90}), 5, 10, 0.4);  // fit 90
  // 73.5 rounds to 74 while a's 72.5 rounds to 72: halves go to the even number. Having no team, c
  // is visible to its owner and the admins but not to the team leader.
  add_profiled("c", job, 3, radar({"x", "y"}, {70, 77}), 2, std::nullopt);  // fit 74 = avg
  // Five scores for six labels leave 岗位匹配 without a value, so the job fit falls back to the
  // average.
  add_profiled("d", job, 4, radar(labels, {70, 70, 70, 70, 70}), 5, 11);  // short scores: fit 70
  add_profiled("e", closed, 5, radar({"x"}, {99}), 2, 10);                 // inactive job
  add_profiled("f", job, 6, radar({"x", "y"}, {70, 75}), 2, 10, 72.0);     // ties a, newer

  struct Case {
    std::string query, who;
    std::vector<std::string> ids;
  };
  // With the default sort the fits are b 90, c 74, f 72, a 72 and d 70; f and a tie on fit and
  // average, and the newer f goes first. An unknown sort falls back to this order. User 2 sees its
  // own three, and the leader sees team 10. A job_id of 0 means no job filter.
  for (const Case& c : {
           Case{"", "1:super_admin", {"b", "c", "f", "a", "d"}},
           Case{"?sort=weird", "7:admin", {"b", "c", "f", "a", "d"}},
           Case{"?sort=avg", "7:admin", {"c", "f", "a", "d", "b"}},
           Case{"?sort=recent&limit=3", "7:admin", {"f", "d", "c"}},
           Case{"?sort=recent&limit=2&offset=1", "7:admin", {"d", "c"}},
           Case{"?offset=3", "7:admin", {"a", "d"}},
           Case{"?offset=5", "7:admin", {}},
           Case{"", "2:hr", {"c", "f", "a"}},
           Case{"?offset=1&limit=1", "2:hr", {"f"}},
           Case{"", "3:hr_leader", {"b", "f", "a"}},
           Case{"", "4:hr_leader", {}},
           Case{"?job_id=" + std::to_string(closed), "1:super_admin", {}},
           // A page holds at least one row.
           Case{"?job_id=0&limit=0", "1:super_admin", {"b"}},
       }) {
    SCOPED_TRACE(c.query + " as " + c.who);
    const HrReply r = call("GET", "/api/profiles/list" + c.query, c.who);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(ids(r.body), c.ids);
    // The count is the number of rows on this page, not the total: with offset 5 it is 0.
    EXPECT_EQ(r.body["count"], c.ids.size());
  }
  const HrReply weird = call("GET", "/api/profiles/list?sort=weird", "7:admin");
  // The answer repeats the sort as it was asked for, although the rows are in the default order.
  EXPECT_EQ(weird.body["sort"], "weird");
  // Index 3 is a, after b, c and f.
  const Json& first = weird.body["items"][3];
  EXPECT_EQ(first["data_id"], "a");
  // The profile has twelve tags and the card shows the first eight at most.
  EXPECT_EQ(first["tags"].size(), 8u);
  EXPECT_EQ(first["job_title"], "后端");
  EXPECT_EQ(first["name"], "site_a");
  EXPECT_EQ(first["extracted_at"], "2026-12-14T02:01:00");
  // Index 1 is c, which has no interaction, so the decision is present as null.
  EXPECT_EQ(weird.body["items"][1]["hr_final_decision"], nullptr);
  // Negative paging values are refused with 422, unlike a limit of zero, which is raised to one. A
  // role outside the allowed ones gets 403.
  EXPECT_EQ(call("GET", "/api/profiles/list?limit=-1", "7:admin").status, 422);
  EXPECT_EQ(call("GET", "/api/profiles/list?offset=-1", "7:admin").status, 422);
  EXPECT_EQ(call("GET", "/api/profiles/list", "8:intern").status, 403);

  // The figure 5 covers a, b, c, d and f, more than the three user 2 may open, so it counts the
  // company's profiles of the job. The inactive job isn't offered.
  const HrReply jobs = call("GET", "/api/profiles/jobs", "2:hr");
  EXPECT_EQ(jobs.body, (Json{{"jobs", {{{"id", job}, {"title", "后端"}, {"profiled", 5}}}}}));
}

TEST_F(HrApiTest, AProfilePageHoldsOneToTwoHundredRows) {
  add_user(7, "admin");
  const int64_t job = add_job("后端");
  // The minute is taken modulo 60 to stay a valid time. 203 rows are just enough for one full page
  // and a short second one.
  for (int i = 0; i < 203; ++i)
    add_profiled("p" + std::to_string(i), job, i % 60, radar({"x"}, {50 + i % 40}), 7, std::nullopt);
  struct Case {
    std::string query;
    size_t rows;
  };
  // Limits above 200 are cut to 200, up to the largest 64-bit number, and zero becomes 1. Offset
  // 200 leaves 203 - 200 = 3 rows.
  for (const Case& c : {Case{"?limit=20001", 200}, Case{"?limit=200", 200}, Case{"?limit=201", 200},
                        Case{"?limit=9223372036854775807", 200}, Case{"?limit=0", 1},
                        Case{"?limit=199", 199}, Case{"?limit=200&offset=200", 3}}) {
    SCOPED_TRACE(c.query);
    const HrReply r = call("GET", "/api/profiles/list" + c.query, "7:admin");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body["items"].size(), c.rows);
  }
}

// Stores names through the repository's upsert, reads the column back, and stores a dirty form
// again to check the update path as well as the insert.
TEST_F(HrApiTest, ACandidatesNameIsTakenInWithoutControlOrFormatCharacters) {
  add_user(7, "admin");
  struct Case {
    const char* given;
    const char* stored;
  };
  int n = 0;
  // Characters that are removed leave no gap: a tab between two characters joins them. Outer
  // blanks are trimmed, and a name made only of format characters becomes empty. Full-width
  // letters are ordinary text and stay as typed.
  for (const Case& c : {Case{"王\u202e五", "王五"},                      // right-to-left override
                        Case{"\u2066李四\u2069", "李四"},                // isolates
                        Case{"\u200b赵\u200d六\ufeff ", "赵六"},        // zero widths, BOM, blank
                        Case{"孙\t七\u0085", "孙七"},                    // C0 and C1
                        Case{"Ｌｉｎａ Chen", "Ｌｉｎａ Chen"},            // width kept as typed
                        Case{"\u200f\u200e", ""}}) {
    SCOPED_TRACE(c.given);
    const std::string id = "bidi" + std::to_string(n++);
    Json record = {{"data_id", id}, {"name", c.given}, {"owner_user_id", 7}};
    domains::hr::repo::upsert_candidate(record, kExamTenant);
    auto row = storage::select_one(domains::hr::candidates_table(), storage::Where().eq("data_id", id));
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(json_str(*row, "name"), c.stored);
    // An update through the same intake cleans the name again.
    Json again = {{"data_id", id}, {"name", std::string("\u202e") + c.stored}};
    // The second upsert finds an existing row. The override in front of the clean name must not
    // reach the column, so the stored value has to be the same as before.
    domains::hr::repo::upsert_candidate(again, kExamTenant);
    EXPECT_EQ(json_str(*storage::select_one(domains::hr::candidates_table(),
                                            storage::Where().eq("data_id", id)),
                       "name"),
              c.stored);
  }
}

// The list sorts by keys kept in the profile row. Changes to the signals or to the interaction
// score must reach those keys, or the order would go on showing old values.
TEST_F(HrApiTest, ProfileListSortKeysFollowChangedSignalsAndScores) {
  add_user(7, "admin");
  const int64_t job = add_job("后端");
  const std::vector<std::string> labels = {"经验", "岗位匹配"};
  // By job fit a has 80, b has 90 and c has 85 from its interaction; the averages are 70, 75 and
  // 65.
  add_profiled("a", job, 1, radar(labels, {60, 80}), 2, 10);
  add_profiled("b", job, 2, radar(labels, {60, 90}), 2, 10);
  add_profiled("c", job, 3, radar(labels, {60, 70}), 2, 10, 85.0);
  // Asks the route anew on each use, so the order reflects whatever was stored just before.
  auto order = [&](const std::string& query = "") {
    return ids(call("GET", "/api/profiles/list" + query, "7:admin").body);
  };
  EXPECT_EQ(order(), (std::vector<std::string>{"b", "c", "a"}));
  // New signals clear the stored keys; the next read computes them again.
  storage::update(domains::hr::candidate_profile_v2_table(),
                  {{"signals_json", Json{{"radar_data", radar(labels, {95, 10})}}}},
                  storage::Where().eq("data_id", "b"));
  // b now has a fit of 10 and an average of 52.5, kept as 52, so it comes last under both sorts.
  EXPECT_EQ(order(), (std::vector<std::string>{"c", "a", "b"}));
  EXPECT_EQ(order("?sort=avg"), (std::vector<std::string>{"a", "c", "b"}));
  // A new interaction score moves the stored job-fit key.
  set_interaction("a", {{"ai_score", 99.5}});
  // 99.5 is truncated to 99, not rounded, and takes a from the middle to the top.
  EXPECT_EQ(order(), (std::vector<std::string>{"a", "c", "b"}));
  const Json page = call("GET", "/api/profiles/list", "7:admin").body;
  EXPECT_EQ(page["items"][0]["job_fit_score"], 99);
  EXPECT_EQ(page["items"][2]["avg_score"], 52);
}

// The stored job-fit key of a profile, as the list's index holds it.
Json hr_api_stored_fit(const std::string& data_id) {
  // Null stands both for a key that has been cleared and for a profile that doesn't exist. Reading
  // the column directly doesn't compute it, so a test can tell whether a key was updated by the
  // write or by a later list request.
  return storage::db().read([&](storage::Connection& c) {
    return c
        .query_value("SELECT job_fit_score FROM candidate_profile_v2 WHERE data_id = ?", {data_id})
        .value_or(Json());
  });
}

// Takes one interaction through arriving, changing, being cleared, being removed and moving to
// another candidate. After most steps the stored key is read before the list is requested, which
// shows that the write itself moved it.
TEST_F(HrApiTest, ProfileListJobFitKeyFollowsItsInteraction) {
  add_user(7, "admin");
  const int64_t job = add_job("后端");
  const std::vector<std::string> labels = {"经验", "岗位匹配"};
  // Starting fits are a 80, b 90 and c 85. Without its interaction score, c would have 70 from the
  // radar.
  add_profiled("a", job, 1, radar(labels, {60, 80}), 2, 10);
  add_profiled("b", job, 2, radar(labels, {60, 90}), 2, 10);
  add_profiled("c", job, 3, radar(labels, {60, 70}), 2, 10, 85.0);
  auto page = [&] { return call("GET", "/api/profiles/list", "7:admin").body; };
  // Every card's job-fit score is the key its place was sorted by.
  auto check = [&](const std::vector<std::string>& expected) {
    // The list is requested first because reading it fills in missing keys. Only then are the
    // cards compared with the column.
    const Json body = page();
    EXPECT_EQ(ids(body), expected);
    for (const Json& item : body["items"])
      EXPECT_EQ(item["job_fit_score"].get<double>(),
                hr_api_stored_fit(item["data_id"]).get<double>())
          << item["data_id"];
  };
  check({"b", "c", "a"});
  // An interaction that arrives with a score.
  set_interaction("a", {{"ai_score", 95.2}});
  // 95.2 is kept as 95, the truncated score, before any list has been read.
  EXPECT_EQ(hr_api_stored_fit("a"), 95.0);
  check({"a", "b", "c"});
  // A score below 1 counts as none: the 岗位匹配 score again.
  set_interaction("a", {{"ai_score", 0.4}});
  // The key returns to a's radar value 80 and must not stay at 95 or fall to 0.
  EXPECT_EQ(hr_api_stored_fit("a"), 80.0);
  check({"b", "c", "a"});
  // A score cleared, then the interaction removed.
  set_interaction("c", {{"ai_score", nullptr}});
  // With the score null, c falls back to its radar value 70. Removing the whole interaction
  // further down has to give the same result.
  EXPECT_EQ(hr_api_stored_fit("c"), 70.0);
  set_interaction("c", {{"ai_score", 99.0}});
  check({"c", "b", "a"});
  storage::remove(domains::hr::interactions_table(), storage::Where().eq("data_id", "c"));
  EXPECT_EQ(hr_api_stored_fit("c"), 70.0);
  check({"b", "a", "c"});
  // An interaction moved to another candidate (as a merge does) takes its
  // score along.
  set_interaction("b", {{"ai_score", 50.0}});
  // a's own interaction goes first, so the moved row is the only one it has afterwards.
  storage::remove(domains::hr::interactions_table(), storage::Where().eq("data_id", "a"));
  storage::update(domains::hr::interactions_table(), {{"data_id", "a"}},
                  storage::Where().eq("data_id", "b"));
  // Both sides of the move change: b loses the 50 and returns to its radar value 90, while a goes
  // from its radar value to 50.
  EXPECT_EQ(hr_api_stored_fit("b"), 90.0);
  EXPECT_EQ(hr_api_stored_fit("a"), 50.0);
  check({"b", "c", "a"});
}

TEST_F(HrApiTest, ProfileListKeysAreStoredWithTheProfileAndNeverTakenFromTheWriter) {
  domains::hr::ensure_profile_sort_key_schema();  // as the start-up migration does
  add_user(7, "admin");
  const int64_t job = add_job("后端");
  add_candidate("w", {{"name", "w"}});
  // The 岗位匹配 score of 0 counts as missing, so the fit falls back to the average (50 + 0) / 2 = 25.
  // The writer's 99 would be easy to tell from this.
  const Json signals = {{"radar_data", radar({"经验", "岗位匹配"}, {50, 0})}};
  // An insert that carries keys of its own has them cleared; storing the keys
  // in the writer's transaction computes them from the row.
  storage::db().transaction([&](storage::Connection& c) {
    // The three keys given here are deliberately wrong. They must be dropped on insert, because a
    // list sorted by a writer's values would no longer match the signals.
    storage::insert(c, domains::hr::candidate_profile_v2_table(),
                    {{"tenant_id", kExamTenant},
                     {"data_id", "w"},
                     {"job_id", job},
                     {"signals_json", signals},
                     {"avg_score", 99},
                     {"radar_fit_score", 99.0},
                     {"job_fit_score", 99.0}});
    // The keys are null within the same transaction, before they are computed. The table holds a
    // single profile here, so the query needs no condition.
    EXPECT_TRUE(c.query_value("SELECT job_fit_score FROM candidate_profile_v2")->is_null());
    // Computing inside the transaction means that other readers see the profile together with its
    // keys once it commits.
    domains::hr::store_profile_sort_keys(c, kExamTenant, "w");
  });
  const Json row = *storage::select_one(domains::hr::candidate_profile_v2_table(),
                                        storage::Where().eq("data_id", "w"));
  EXPECT_EQ(row["avg_score"], 25);  // 25 exactly: no rounding
  EXPECT_EQ(row["radar_fit_score"], 25.0);
  EXPECT_EQ(row["job_fit_score"], 25.0);
  // A profile moved to another candidate (as a merge does) loses its keys,
  // and the next list computes them with that candidate's interaction.
  add_candidate("keep", {{"name", "keep"}});
  set_interaction("keep", {{"ai_score", 77.0}});
  // The row keeps its signals but changes its candidate. The old fit of 25 can't be kept, as
  // "keep" has an interaction with a score of 77.
  storage::update(domains::hr::candidate_profile_v2_table(), {{"data_id", "keep"}},
                  storage::Where().eq("data_id", "w"));
  // The key is cleared by the move and not recomputed at once. The list request below does that
  // and stores the result, which the last line reads back.
  EXPECT_TRUE(hr_api_stored_fit("keep").is_null());
  const Json body = call("GET", "/api/profiles/list", "7:admin").body;
  EXPECT_EQ(ids(body), (std::vector<std::string>{"keep"}));
  EXPECT_EQ(body["items"][0]["job_fit_score"], 77);
  EXPECT_EQ(hr_api_stored_fit("keep"), 77.0);
}

// One damaged row must not make the whole list fail. The answer stays 200, and the damaged fields
// are shown as empty objects, empty lists and zeros.
TEST_F(HrApiTest, ProfileListShowsUnparsableProfileDataAsEmpty) {
  add_user(7, "admin");
  const int64_t job = add_job("后端");
  // Each profile starts out valid and is damaged below. "bad" has an interaction score, which is
  // what it is sorted by once its radar is gone.
  add_profiled("bad", job, 1, radar({"x"}, {10}), 2, 10, 33.0);
  add_profiled("text", job, 2, radar({"x"}, {10}), 2, 10);
  add_profiled("ok", job, 3, radar({"x", "岗位匹配"}, {20, 40}), 2, 10);
  storage::db().read([](storage::Connection& c) {
    c.exec(
        "UPDATE candidate_profile_v2 SET signals_json = '{oops', tags = '[1,' "
        "WHERE data_id = 'bad'");
    // radar_data as text that itself reads as JSON is no radar record.
    c.exec("UPDATE candidate_profile_v2 SET signals_json = ? WHERE data_id = 'text'",
           {std::string(R"({"radar_data": "{\"scores\": [90]}"})")});
  });
  const HrReply r = call("GET", "/api/profiles/list", "7:admin");
  ASSERT_EQ(r.status, 200);
  // The fits are 40 for "ok" from its 岗位匹配 score, 33 for "bad" from its interaction and 0 for
  // "text".
  EXPECT_EQ(ids(r.body), (std::vector<std::string>{"ok", "bad", "text"}));
  const Json& bad = r.body["items"][1];
  EXPECT_EQ(bad["radar"], Json::object());
  EXPECT_EQ(bad["tags"], Json::array());
  EXPECT_EQ(bad["avg_score"], 0);
  // The interaction score doesn't depend on the signals, so it still counts when they can't be
  // parsed. The average has no such source and is 0.
  EXPECT_EQ(bad["job_fit_score"], 33);
  const Json& text = r.body["items"][2];
  EXPECT_EQ(text["radar"], Json::object());
  // The 90 inside the quoted text must not be picked up: radar_data has to be an object, not a
  // string containing one.
  EXPECT_EQ(text["job_fit_score"], 0);
  EXPECT_EQ(r.body["items"][0]["radar"]["scores"], Json::array({20, 40}));
}

// Visible sets above and below the size at which the list starts from the
// candidates instead of walking the profiles in order: both give the page
// that sorting every visible card would give.
TEST_F(HrApiTest, ProfileListPagesAgreeWithAFullSortForManyAndFewVisible) {
  // Users 2 and 5 own all the cards between them, in teams 10 and 11. The leader of team 10
  // therefore sees exactly what user 2 sees, and the admin sees everything.
  add_user(2, "hr", 10);
  add_user(5, "hr", 11);
  add_user(6, "hr_leader", 10);
  add_user(7, "admin");
  const int64_t job = add_job("后端");
  const int64_t other = add_job("前端");
  // What the test itself expects of a profile, computed from the same inputs without using the
  // list's own code.
  struct Card {
    std::string id;
    int64_t owner, job;
    double fit, avg;
    std::string extracted;
    size_t order;  // insertion order: the last tie-break, newest row first
  };
  std::vector<Card> cards;
  // One transaction for all rows, as committing more than five thousand inserts one by one would
  // be slow.
  storage::db().transaction([&](storage::Connection& c) {
    for (int i = 0; i < 2150; ++i) {
      const std::string id = "m" + std::to_string(i);
      // Every 43rd candidate belongs to user 5, which gives 2150 / 43 = 50 cards against 2100 for
      // user 2.
      const int64_t owner = i % 43 == 0 ? 5 : 2;
      const int64_t card_job = i % 3 == 0 ? other : job;
      // The multipliers spread the scores while staying repeatable. s2 is 0 at multiples of 50 and
      // ai at multiples of 101, so both fallbacks of the job fit occur.
      const int s1 = (i * 7) % 100, s2 = (i * 13) % 50;
      const int ai = (i * 37) % 101;
      // Day and minute repeat together every 140 candidates, so m0 and m140 have the same time and
      // only the insertion order separates them.
      const std::string extracted =
          core::to_stored_text(core::make_timestamp(2026, 12, 1 + i % 20, 3, i % 7, 0));
      storage::insert(c, domains::hr::candidates_table(),
                      {{"tenant_id", kExamTenant},
                       {"data_id", id},
                       {"name", id},
                       {"owner_user_id", owner},
                       {"team_id", owner == 5 ? 11 : 10}});
      storage::insert(c, domains::hr::candidate_profile_v2_table(),
                      {{"tenant_id", kExamTenant},
                       {"data_id", id},
                       {"job_id", card_job},
                       {"signals_json", Json{{"radar_data", radar({"x", "岗位匹配"}, {s1, s2})}}},
                       {"extracted_at", extracted}});
      // Every fourth candidate has no interaction, so its fit comes from the radar.
      if (i % 4 != 0)
        storage::insert(c, domains::hr::interactions_table(),
                        {{"tenant_id", kExamTenant}, {"data_id", id}, {"ai_score", ai}});
      // nearbyint() rounds halves to even by default, as the list does: 72.5 becomes 72.
      // std::round() would give 73 and a different order.
      const double avg = std::nearbyint((s1 + s2) / 2.0);
      const double radar_fit = s2 != 0 ? s2 : avg;
      // For i = 5 the scores are 35 and 15 and ai is 84, so the fit is 84. For i = 4 there is no
      // interaction and s2 is 2, so the fit is 2 and the average 15.
      const double fit = i % 4 != 0 && ai != 0 ? ai : radar_fit;
      cards.push_back({id, owner, card_job, fit, avg, extracted, static_cast<size_t>(i)});
    }
  });
  // The plain way to get a page: filter, sort everything, cut. An owner or job of 0 means no
  // filter on it.
  auto expected = [&](int64_t owner, int64_t only_job, const std::string& sort, size_t limit) {
    std::vector<Card> visible;
    for (const Card& c : cards)
      if ((owner == 0 || c.owner == owner) && (only_job == 0 || c.job == only_job))
        visible.push_back(c);
    std::sort(visible.begin(), visible.end(), [&](const Card& a, const Card& b) {
      // Comparing with > puts the largest first in each position, and so the last inserted first
      // among equals. "recent" fills the two score places with zeros because the returns must
      // share one tuple type.
      auto key = [&](const Card& c) {
        if (sort == "recent") return std::make_tuple(0.0, 0.0, c.extracted, c.order);
        if (sort == "avg") return std::make_tuple(c.avg, c.fit, c.extracted, c.order);
        return std::make_tuple(c.fit, c.avg, c.extracted, c.order);
      };
      return key(a) > key(b);
    });
    std::vector<std::string> out;
    for (size_t k = 0; k < visible.size() && k < limit; ++k) out.push_back(visible[k].id);
    return out;
  };
  // `owner` is whose cards the viewer sees, with 0 for all of them. The leader is given owner 2
  // because team 10 consists of that user's candidates.
  struct Case {
    std::string who;
    int64_t owner;
  };
  for (const Case& v :
       {Case{"7:admin", 0}, Case{"2:hr", 2}, Case{"6:hr_leader", 2}, Case{"5:hr", 5}}) {
    // Runs each viewer against each sort, with and without a job filter. The filter narrows the
    // visible set further, to roughly a third.
    for (const std::string& sort : std::vector<std::string>{"job_fit", "avg", "recent"}) {
      for (const int64_t only_job : {int64_t{0}, other}) {
        SCOPED_TRACE(v.who + " " + sort + " job " + std::to_string(only_job));
        std::string query = "?limit=30&sort=" + sort;
        if (only_job) query += "&job_id=" + std::to_string(only_job);
        const HrReply r = call("GET", "/api/profiles/list" + query, v.who);
        ASSERT_EQ(r.status, 200);
        // Compares the exact order of the thirty rows, so a wrong tie-break fails as well as a
        // missing row.
        EXPECT_EQ(ids(r.body), expected(v.owner, only_job, sort, 30));
      }
    }
  }
}

// Checks who may give feedback on an AI score and that a second answer replaces the first instead
// of adding a row.
TEST_F(HrApiTest, FeedbackKeepsOneRowAndTheLastAnswer) {
  add_user(2, "hr");
  add_user(1, "admin");
  add_user(5, "admin");
  add_profiled("a", add_job("后端"), 1, radar({"x"}, {80}), 2, std::nullopt, 81.5);
  // Takes a away from user 2 after its creation, so the hr user is refused while the admins still
  // reach it.
  storage::update(domains::hr::candidates_table(), {{"owner_user_id", nullptr}},
                  storage::Where().eq("data_id", "a"));
  // Owned by user 2 but without an interaction, so the request gets past the permission check and
  // fails on the missing row.
  add_candidate("own", {{"owner_user_id", 2}});
  struct Case {
    std::string target, who;
    int status;
    std::string detail;
  };
  // The three refusals differ in text as well as status: an unknown candidate and a missing
  // interaction are both 404, while one that exists but isn't the caller's is 403.
  for (const Case& c : {
           Case{"/api/candidates/zz/hr-feedback", "2:hr", 404, "候选人 zz 不存在"},
           Case{"/api/candidates/a/hr-feedback", "2:hr", 403, "你没有权限操作该候选人"},
           Case{"/api/candidates/own/hr-feedback", "2:hr", 404, "候选人 own 没有 interaction"},
       }) {
    SCOPED_TRACE(c.target);
    const HrReply r = call("POST", c.target, c.who, {{"agree", true}});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body["detail"], c.detail);
  }
  // No feedback yet is a normal answer with a null value, not an error.
  EXPECT_EQ(call("GET", "/api/candidates/a/hr-feedback", "1:admin").body["feedback"], nullptr);
  ASSERT_EQ(call("POST", "/api/candidates/a/hr-feedback", "1:admin", {{"agree", true}}).status, 200);
  const HrReply second = call("POST", "/api/candidates/a/hr-feedback", "5:admin",
                              {{"agree", false}, {"correction_text", "偏高"}});
  // The answer echoes the new choice. The count of one row below shows that the first admin's
  // answer was replaced.
  EXPECT_EQ(second.body, (Json{{"ok", true}, {"data_id", "a"}, {"agree", false}}));
  EXPECT_EQ(storage::count(domains::hr::hr_feedback_table()), 1);
  const Json fb = call("GET", "/api/candidates/a/hr-feedback", "1:admin").body["feedback"];
  EXPECT_EQ(fb["agree"], false);
  EXPECT_EQ(fb["correction_text"], "偏高");
  // The score the feedback refers to is copied into the feedback row, here the 81.5 of the
  // interaction.
  EXPECT_EQ(fb["ai_score_snapshot"], 81.5);
  // The row now names the second admin, so the author changes along with the answer.
  EXPECT_EQ(storage::select_one(domains::hr::hr_feedback_table())->at("hr_user_id"), 5);
}

// Queues a rescoring of one job and then reports the outcomes as the workers would. Of five
// candidates three count: a and e are queued, b is refused by the queue. c belongs to another job,
// and d's resume path leads to no usable file.
TEST_F(HrApiTest, ARescoringIsDoneOnlyWhenEveryProfileHasToldHowItWent) {
  add_user(2, "hr");
  const int64_t job = add_job("后端");
  for (const char* id : {"a", "b", "c", "d"}) add_candidate(id, {{"owner_user_id", 2}});
  // The file name contains 张三, which the route takes as the name to count this profile under. b's
  // file name offers none, so b is listed by its data_id.
  set_interaction("a", {{"job_id", job}, {"resume_pdf_path", std::string("qiniu://resumes/") + kExamTenant + "/x_1_2_3_张三_f.pdf"}});
  set_interaction("b", {{"job_id", job}, {"resume_pdf_path", std::string("qiniu://resumes/") + kExamTenant + "/b.pdf"}});
  set_interaction("c", {{"job_id", job + 1}, {"resume_pdf_path", std::string("qiniu://resumes/") + kExamTenant + "/c.pdf"}});
  set_interaction("d", {{"job_id", job}, {"resume_pdf_path", "/nowhere/d.pdf"}});
  // A colleague's candidate: rescored, but not named to the caller.
  add_user(5, "hr");
  add_user(6, "admin");
  add_candidate("e", {{"owner_user_id", 5}, {"name", "王五"}});
  set_interaction("e", {{"job_id", job}, {"resume_pdf_path", std::string("qiniu://resumes/") + kExamTenant + "/e.pdf"}});
  // Set before the request, so that queueing b throws while the others go through.
  refuse_ = "b";
  const std::string key = domains::hr::evaluation::profile_run_key(kExamTenant);
  // Opens a run under the company's key by hand. The route must then decline with ok false instead
  // of starting a second run.
  ASSERT_TRUE(progress::open_counted(key, "其它", false));
  EXPECT_EQ(call("POST", "/api/candidates/rescore", "2:hr").body,
            (Json{{"ok", false}, {"msg", "已有 AI 画像任务在进行，请等它结束后再开始"}}));
  progress::clear(key);
  const HrReply started = call("POST", "/api/candidates/rescore?job_id=" + std::to_string(job), "2:hr");
  EXPECT_EQ(started.body, (Json{{"ok", true}, {"task", "rescore"}, {"msg", "已开始重新 AI 画像"}}));
  // e is queued although user 5 owns it: the rescoring covers the job, and ownership limits only
  // which failures are shown.
  EXPECT_EQ(queued_, (std::vector<std::string>{"ai/v2_profile/a", "ai/v2_profile/e"}));
  // The payload carries the name with it. count_profile_outcome() is given this payload below and
  // counts by it.
  EXPECT_EQ(payloads_[0]["counted_as"], "张三");

  // Queued is not done: only the refused one has an outcome yet.
  Json s = call("GET", "/api/ops/progress?task=rescore", "2:hr").body;
  EXPECT_EQ(s["status"], "running");
  // The refused job is part of the total and already counts as an outcome, so the run stands at 1
  // of 3 before any worker has spoken.
  EXPECT_EQ(s["total"], 3);
  EXPECT_EQ(s["current"], 1);
  EXPECT_EQ(s["note"], "重新 AI 画像 · 仅岗位「后端」");
  EXPECT_EQ(s["failures"], Json::parse(R"([{"data_id":"b","name":"b","reason":"未能排队：queue full"}])"));

  // The profiles report as the queue runs them: one profiled, one failed.
  {
    // count_profile_outcome() has no company argument, so the tenant has to be set for it by this
    // scope.
    context::TenantScope scope(kExamTenant);
    domains::hr::evaluation::count_profile_outcome(payloads_[0], true);
    // Two of three outcomes are in, so the run must still be going. The next one ends it.
    EXPECT_EQ(progress::status(key)["status"], "running");
    domains::hr::evaluation::count_profile_outcome(payloads_[1], false, "简历文件中没有可识别的文字");
    // A profiling outside the run counts nothing.
    domains::hr::evaluation::count_profile_outcome(Json{{"data_id", "c"}}, false, "x");
  }
  s = call("GET", "/api/ops/progress?task=rescore", "2:hr").body;
  // The finished figures are one success, a, and two failures, b and e. The later word about c,
  // whose payload wasn't queued by the run, changes none of them.
  EXPECT_EQ(s["status"], "done");
  EXPECT_EQ(s["current"], 3);
  EXPECT_EQ(s["succeeded"], 1);
  EXPECT_EQ(s["failed"], 2);
  EXPECT_EQ(s["result"]["msg"], "已完成 1/3，失败 2");
  // Each reader sees the failures of the candidates it may see.
  EXPECT_EQ(s["failures"].size(), 1u);
  // The admin sees both failures, and e appears under the candidate's own name.
  const Json wide = call("GET", "/api/ops/progress?task=rescore", "6:admin").body;
  ASSERT_EQ(wide["failures"].size(), 2u);
  EXPECT_EQ(wide["failures"][1],
            (Json{{"data_id", "e"}, {"name", "王五"}, {"reason", "简历文件中没有可识别的文字"}}));

  // A job that is not the company's is not rescored.
  progress::clear(key);
  const HrReply foreign = call("POST", "/api/candidates/rescore?job_id=999", "2:hr");
  EXPECT_EQ(foreign.status, 404);
  EXPECT_EQ(foreign.body["detail"], "岗位 999 不存在");
  progress::clear(key);
}

// Outcomes may come before the last item is handed out, from many workers
// at once, and from a second opener joining the run: the run ends once,
// with every outcome counted; a word of another run changes nothing.
TEST_F(HrApiTest, ACountedRunEndsWithItsLastOutcomeAfterEveryOpenerClosed) {
  const std::string key = "counted-test";
  progress::clear(key);
  // The last argument says whether the opener may join a run already in progress. The value
  // returned identifies the run, and 0 means that none was opened.
  const int64_t run = progress::open_counted(key, "n", false);
  ASSERT_GT(run, 0);
  // Without a number, expect() announces one more item. Together with the 20 below, the total
  // becomes 21.
  progress::expect(key, run);
  progress::outcome(key, run, "x", "甲", true);
  EXPECT_EQ(progress::status(key)["status"], "running");  // its opener still hands out
  // Joining returns the number of the existing run, so both openers report into the same record.
  // Refusing to join while it is in progress gives 0.
  EXPECT_EQ(progress::open_counted(key, "other", true), run);
  EXPECT_EQ(progress::open_counted(key, "other", false), 0);
  progress::expect(key, run, 20);
  progress::outcome(key, run + 1, "stray", "外", false, "坏");  // not this run's
  std::vector<std::thread> workers;
  // Ten threads report two outcomes each. The k items succeed for even i, so five fail, and the m
  // items all succeed. With the earlier x that makes 1 + 5 + 10 = 16 successes of 21.
  for (int i = 0; i < 10; ++i)
    workers.emplace_back([&, i] {
      progress::outcome(key, run, "k" + std::to_string(i), "乙", i % 2 == 0, "坏");
      progress::outcome(key, run, "m" + std::to_string(i), "丙", true);
    });
  for (auto& w : workers) w.join();
  // There were two opens, so two closes are needed. All 21 outcomes are in at this point, and the
  // run still waits for the second close.
  progress::close_counted(key, run);
  EXPECT_EQ(progress::status(key)["status"], "running");  // the joiner is still open
  progress::close_counted(key, run);
  Json s = progress::status(key);
  EXPECT_EQ(s["status"], "done");
  // The note is the first opener's. The one the joiner passed is dropped.
  EXPECT_EQ(s["note"], "n");
  EXPECT_EQ(s["current"], 21);
  EXPECT_EQ(s["result"]["msg"], "已完成 16/21，失败 5");
  EXPECT_EQ(s["failures"].size(), 5u);
  // A late outcome changes nothing; nothing to count is done at once.
  progress::outcome(key, run, "late", "丁", false, "坏");
  // Still 5: a finished run takes no further outcomes, even under its own number.
  EXPECT_EQ(progress::status(key)["failed"], 5);
  const int64_t empty = progress::open_counted(key, "n", false);
  // Run numbers grow, so a late word for an old run can't be mistaken for one of the new run.
  EXPECT_GT(empty, run);
  progress::close_counted(key, empty);
  EXPECT_EQ(progress::status(key)["result"]["msg"], "已完成 0/0");
  // The list of failures is bounded; the count is not.
  const int64_t big = progress::open_counted(key, "n", false);
  // Seven more failures than the list can hold, so the cut shows whatever the constant is.
  const int many = static_cast<int>(progress::kMaxListedFailures) + 7;
  progress::expect(key, big, many);
  for (int i = 0; i < many; ++i) progress::outcome(key, big, std::to_string(i), "戊", false, "坏");
  progress::close_counted(key, big);
  s = progress::status(key);
  EXPECT_EQ(s["failed"], many);
  EXPECT_EQ(s["failures"].size(), progress::kMaxListedFailures);
  progress::clear(key);
}

// A run whose items were lost (a queue stopped before they ran) does not
// hold the key for ever: after the idle bound the next opener starts anew,
// and the lost run's late words count nowhere.
TEST_F(HrApiTest, ARunThatHearsNothingForItsIdleBoundGivesWayToTheNext) {
  const std::string key = "idle-test";
  progress::clear(key);
  const int64_t lost = progress::open_counted(key, "n", false);
  // Three items are announced and the opener closes, but no outcome comes. Without the idle bound
  // this run would block the key.
  progress::expect(key, lost, 3);
  progress::close_counted(key, lost);
  // The constant is cut to whole seconds, so that one second less and one second more can be
  // tested exactly.
  const auto bound = std::chrono::seconds(static_cast<int64_t>(progress::kCountedRunIdleSeconds));
  clock_->advance(bound - std::chrono::seconds(1));
  EXPECT_EQ(progress::open_counted(key, "n", false), 0);  // still alive
  progress::outcome(key, lost, "a", "甲", true);          // and heard from
  clock_->advance(bound - std::chrono::seconds(1));
  // Nearly two bounds have passed since the opening, but less than one since the outcome above.
  // The bound is measured from the last word, not from the start.
  EXPECT_EQ(progress::open_counted(key, "n", false), 0);
  // Now bound + 1 seconds after the last outcome. The refused attempts to open in between didn't
  // extend the lost run's life.
  clock_->advance(std::chrono::seconds(2));
  const int64_t next = progress::open_counted(key, "n", false);
  ASSERT_GT(next, lost);
  progress::expect(key, next);
  progress::outcome(key, lost, "b", "乙", false, "坏");
  // The failure came with the old run's number and must not show in the new record.
  EXPECT_EQ(progress::status(key)["failed"], 0);
  progress::outcome(key, next, "c", "丙", true);
  progress::close_counted(key, next);
  EXPECT_EQ(progress::status(key)["result"]["msg"], "已完成 1/1");
  progress::clear(key);
}

// Checks which candidates of a job are profiled again: by default those with an outdated profile
// or none, with force all that have a resume. It also checks how single requests fail.
TEST_F(HrApiTest, ReprofileRoutesQueueOnlyWhatNeedsIt) {
  add_user(2, "hr");
  const int64_t job = add_job("后端");
  const std::string j = std::to_string(job);
  for (const char* id : {"new", "old", "none", "noresume"})
    add_candidate(id, {{"owner_user_id", 2}, {"job_id", job}});
  for (const char* id : {"new", "old", "none"})
    set_interaction(id, {{"job_id", job}, {"resume_pdf_path", std::string("qiniu://resumes/") + kExamTenant + "/" + id}});
  // Belongs to the job but has no resume path, so no bulk request picks it, forced or not.
  set_interaction("noresume", {{"job_id", job}});
  storage::insert(domains::hr::candidate_profile_v2_table(),
                  {{"tenant_id", kExamTenant}, {"data_id", "new"}, {"job_id", job},
                   {"signal_version", domains::hr::evaluation::kMegaProfileVersion}});
  storage::insert(domains::hr::candidate_profile_v2_table(),
                  {{"tenant_id", kExamTenant}, {"data_id", "old"}, {"job_id", job},
                   {"signal_version", "v1"}});
  const HrReply diff = call("POST", "/api/jobs/" + j + "/reprofile-all", "2:hr");
  // "old" has an outdated version and "none" has no profile. "new" is current and is skipped.
  EXPECT_EQ(diff.body["count"], 2);
  EXPECT_EQ(diff.body["details"]["enqueued"][0]["old_version"], "v1");
  // A candidate without a profile has no old version to name, so the list gives (无).
  EXPECT_EQ(diff.body["details"]["enqueued"][1]["old_version"], "(无)");
  EXPECT_EQ(diff.body["msg"], "已开始为 2 位候选人重画画像（岗位无权重，按默认 100% 岗位匹配）（只重画旧版本画像）");
  // The queued profiles are counted in the company's run until each has run.
  const std::string run = domains::hr::evaluation::profile_run_key(kExamTenant);
  EXPECT_EQ(progress::status(run)["status"], "running");
  EXPECT_EQ(progress::status(run)["total"], 2);
  // Force adds "new" to the two. The earlier run is still open, and these three join it, which
  // makes five in total.
  EXPECT_EQ(call("POST", "/api/jobs/" + j + "/reprofile-all?force=true", "2:hr").body["count"], 3);
  // An empty condition matches every profile. "none" still has no row to update, so its current
  // profile is inserted afterwards.
  storage::update(domains::hr::candidate_profile_v2_table(),
                  {{"signal_version", domains::hr::evaluation::kMegaProfileVersion}}, storage::Where());
  storage::insert(domains::hr::candidate_profile_v2_table(),
                  {{"tenant_id", kExamTenant}, {"data_id", "none"}, {"job_id", job},
                   {"signal_version", domains::hr::evaluation::kMegaProfileVersion}});
  const HrReply current = call("POST", "/api/jobs/" + j + "/reprofile-all", "2:hr");
  EXPECT_EQ(current.body["count"], 0);
  EXPECT_EQ(current.body["msg"], "该岗位下所有候选人的画像都是最新版本，无需重画");

  struct Case {
    std::string target;
    int status;
    Json detail;
  };
  // The bulk route refuses a job that doesn't exist. The single route tells an unknown candidate,
  // 404, from one without a resume, 400.
  for (const Case& c : {
           Case{"/api/jobs/999/reprofile-all", 404, "岗位 999 不存在"},
           Case{"/api/candidates/noresume/reprofile", 400, "候选人 noresume 没有简历 PDF，无法画像"},
           Case{"/api/candidates/zz/reprofile", 404, "候选人 zz 不存在"},
       }) {
    SCOPED_TRACE(c.target);
    const HrReply r = call("POST", c.target, "2:hr");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body["detail"], c.detail);
  }
  refuse_ = "old";
  // The single route passes the queue's error on to the caller, whereas a bulk rescoring only
  // records it in the run.
  EXPECT_EQ(call("POST", "/api/candidates/old/reprofile", "2:hr").body["detail"], "入队失败: queue full");
  // Asking for one candidate queues it even though its profile is current: the version check
  // belongs to the bulk route.
  const HrReply one = call("POST", "/api/candidates/new/reprofile", "2:hr");
  EXPECT_EQ(one.body["msg"], "已开始重新 AI 画像");
  EXPECT_EQ(queued_.back(), "ai/v2_profile/new");
  // Five queued by the job's two runs and one here, one refused here.
  const Json s = progress::status(run);
  // The total is 2 + 3 from the bulk requests, 1 accepted and 1 refused here. The refused one
  // counts as the single failure, and the other six still wait for a worker.
  EXPECT_EQ(s["total"], 7);
  EXPECT_EQ(s["failed"], 1);
  EXPECT_EQ(s["failures"][0]["reason"], "未能排队：queue full");
  progress::clear(run);
}

// Recomputes scores from stored radar values without calling the model, using the job's weights
// and its minimum scores. Nine regular profiles and a damaged one cover the rules.
TEST_F(HrApiTest, RecomputeScoresUsesWeightsGateAndSkipsDrift) {
  add_user(2, "hr");
  const int64_t job = add_job("Java 后端开发");
  // skill weighs 3 and job_match 1, so a score is (3 * skill + match) / 4. edu has no weight and
  // only acts as a gate at 60.
  storage::update(domains::hr::jobs_table(),
                  {{"dimension_weights", Json{{"skill", 3}, {"job_match", 1}}},
                   {"special_dimensions", Json::parse(R"([{"slot":"edu","min_score":60,"name":"学历"}])")}},
                  storage::Where().eq("id", job));
  // Builds the radar by hand because the slots, which the weights refer to, differ here from the
  // labels shown to people. The helper radar() would make them equal.
  auto profile = [&](const std::string& id, int skill, int match, int edu, bool degraded = false) {
    Json signals = {{"radar_data", {{"slots", {"skill", "job_match", "edu"}},
                                    {"labels", {"技能", "岗位匹配", "学历"}},
                                    {"scores", {skill, match, edu}}}}};
    if (degraded) signals["data_quality"] = {{"status", "degraded"}};
    storage::insert(domains::hr::candidate_profile_v2_table(),
                    {{"tenant_id", kExamTenant}, {"data_id", id}, {"job_id", job}, {"signals_json", signals}});
    // The caller owns them all but n0, a colleague's.
    add_candidate(id, {{"owner_user_id", id == "n0" ? 5 : 2}});
  };
  profile("pass", 90, 70, 80);    // (270+70)/4 = 85 -> strong_yes
  profile("gate", 90, 70, 50);    // edu below 60: raw 85, "no"
  // (180 + 40) / 4 = 55, on data marked as degraded.
  profile("deg", 60, 40, 80, true);
  profile("drift", 90, 90, 90);
  // Five equal fillers with a score of 50 and edu above the gate. They bring the rescored profiles
  // to eight, more than the sample holds.
  for (int i = 0; i < 5; ++i) profile("n" + std::to_string(i), 50, 50, 70);
  // Signals that can't be parsed: the profile is counted but not updated, and the request must not
  // fail.
  storage::insert(domains::hr::candidate_profile_v2_table(),
                  {{"tenant_id", kExamTenant}, {"data_id", "bad"}, {"job_id", job}, {"signals_json", "{oops"}});
  set_interaction("pass", {{"job_id", job}, {"ai_score", 80.0}});
  // The interaction now points to another job, so its score of 11 belongs to that job and must
  // stay.
  set_interaction("drift", {{"job_id", job + 7}, {"ai_score", 11.0}});

  const HrReply r = call("POST", "/api/jobs/" + std::to_string(job) + "/recompute-scores", "2:hr");
  ASSERT_EQ(r.status, 200);
  // The count of 10 is all profiles of the job. "drift" and "bad" are skipped, which leaves 8
  // updated.
  EXPECT_EQ(r.body["count"], 10);
  EXPECT_EQ(r.body["updated"], 8);
  ASSERT_EQ(r.body["sample"].size(), 5u);
  // The difference is 85 - 80 = 5. A profile that passes the gates has null reasons, not an empty
  // list.
  EXPECT_EQ(r.body["sample"][0],
            (Json{{"data_id", "pass"}, {"old_score", 80.0}, {"new_score", 85.0}, {"delta", 5.0}, {"gate_reasons", nullptr}}));
  // The message names the dimension by the name in the job's settings, with the actual value and
  // the minimum.
  EXPECT_EQ(r.body["sample"][1]["gate_reasons"], Json::array({"「学历」50 低于门槛 60"}));
  // The colleague's candidate is rescored but not named to the caller.
  for (const Json& item : r.body["sample"]) EXPECT_NE(item["data_id"], "n0");
  EXPECT_EQ(interaction("n0")["ai_score"], 50);
  struct Expect {
    std::string id;
    double score;
    std::string recommendation;
  };
  // "gate" keeps its computed 85 and only the recommendation becomes "no". "gate", "deg" and "n0"
  // had no interaction before, so reading one here shows that the run created it.
  for (const Expect& e : {Expect{"pass", 85, "strong_yes"}, Expect{"gate", 85, "no"},
                          Expect{"deg", 55, "neutral"}, Expect{"n0", 50, "no"}}) {
    SCOPED_TRACE(e.id);
    const Json row = interaction(e.id);
    EXPECT_EQ(row["ai_score"], e.score);
    EXPECT_EQ(row["ai_recommendation"], e.recommendation);
    // The weights are stored with the score, so it can later be seen how it came about.
    EXPECT_EQ(row["weights_used"], (Json{{"skill", 3}, {"job_match", 1}}));
  }
  // Unchanged, although its radar values would give 90.
  EXPECT_EQ(interaction("drift")["ai_score"], 11.0);
  // A job without profiles is not an error and gets a message of its own.
  EXPECT_EQ(call("POST", "/api/jobs/" + std::to_string(add_job("空岗")) + "/recompute-scores", "2:hr").body["msg"],
            "该岗位下无画像");
}

// Checks who may open a single profile, and how the criteria of the stored answer get their names
// from the job's rubric.
TEST_F(HrApiTest, ProfileDetailGuardsAndNamesRubricCriteria) {
  add_user(2, "hr");
  add_user(3, "admin");
  add_user(5, "hr");
  const int64_t job = add_job("后端");
  // The rubric names criterion k only in dimension s1. The same id in s2 must therefore stay
  // without a name.
  storage::update(domains::hr::jobs_table(),
                  {{"dynamic_rubric", R"({"dimensions":{"s1":{"criteria":[{"id":"k","name":"深度"}]}}})"}},
                  storage::Where().eq("id", job));
  // The cases are: an id found in the rubric, one that isn't, one that brings its own name, a
  // known id in the wrong dimension, and a dimension without criteria.
  const Json dims = Json::parse(
      R"({"s1":{"criteria":[{"id":"k"},{"id":"q"},{"id":"k","name":"自带"}]},"s2":{"criteria":[{"id":"k"}]},"s3":{}})");
  add_profiled("a", job, 1, radar({"x"}, {80}), 2, std::nullopt, 66.0);
  // Replaces the signals as a whole, so the radar written by add_profiled() is gone after this.
  storage::update(domains::hr::candidate_profile_v2_table(),
                  {{"signals_json", Json{{"agents_raw", {{"_mega_raw", {{"dimensions", dims}}}}}}}},
                  storage::Where().eq("data_id", "a"));
  // Updates the row that add_profiled() made, so the score of 66 stays. The analysis is cut-off
  // JSON and has to come back as null.
  set_interaction("a", {{"job_id", job}, {"stage3_analysis_json", "{broken"}});
  // "orphan" is a profile without a candidate row, and "far" belongs to another company.
  storage::insert(domains::hr::candidate_profile_v2_table(),
                  {{"tenant_id", kExamTenant}, {"data_id", "orphan"}, {"job_id", job}});
  storage::insert(domains::hr::candidate_profile_v2_table(),
                  {{"tenant_id", "c2"}, {"data_id", "far"}, {"job_id", job}});
  add_candidate("far", {}, "c2");
  struct Case {
    std::string id, who;
    int status;
    std::string detail;
  };
  // Another company's profile reads as not profiled, even to a super_admin. The orphan has no
  // owner to match, so hr gets the same 404 while the admin may open it. A colleague's candidate
  // is a 403.
  for (const Case& c : {
           Case{"far", "1:super_admin", 404, "data_id far 未画像"},
           Case{"orphan", "2:hr", 404, "data_id orphan 未画像"},
           Case{"orphan", "3:admin", 200, ""},
           Case{"a", "5:hr", 403, "你没有权限查看该候选人"},
       }) {
    SCOPED_TRACE(c.id + " as " + c.who);
    const HrReply r = call("GET", "/api/profiles/" + c.id, c.who);
    EXPECT_EQ(r.status, c.status);
    if (!c.detail.empty()) {
      EXPECT_EQ(r.body["detail"], c.detail);
    }
  }
  // The profile is delivered without its candidate, shown as null.
  EXPECT_EQ(call("GET", "/api/profiles/orphan", "3:admin").body["candidate"], nullptr);
  const Json d = call("GET", "/api/profiles/a", "2:hr").body;
  // k in s1 takes 深度 from the rubric, q gets an empty name, and the given name 自带 is kept. s3
  // receives an empty criteria list, so readers can loop over each dimension.
  EXPECT_EQ(d["mega_dimensions"], Json::parse(
      R"({"s1":{"criteria":[{"id":"k","name":"深度"},{"id":"q","name":""},{"id":"k","name":"自带"}]},"s2":{"criteria":[{"id":"k","name":""}]},"s3":{"criteria":[]}})"));
  EXPECT_EQ(d["name"], "site_a");
  EXPECT_EQ(d["interaction"]["job_title"], "后端");
  EXPECT_EQ(d["interaction"]["ai_score"], 66.0);
  EXPECT_EQ(d["interaction"]["stage3_analysis"], nullptr);
  // The stored name appears both at the top level and as boss_nickname within the candidate.
  EXPECT_EQ(d["candidate"]["boss_nickname"], "site_a");
  EXPECT_EQ(d["candidate"]["work_items"], nullptr);
}

TEST_F(HrApiTest, ResumeRoutesServeOnlyFilesInsideTheTenantFolders) {
  add_user(2, "hr");
  add_user(3, "admin");
  add_user(5, "hr");
  // The company's own resume folder. A path stored as absolute is served when it lies in here.
  const auto inside = paths::resume_dir(kExamTenant) / "cv.pdf";
  std::filesystem::create_directories(inside.parent_path());
  std::ofstream(inside) << "%PDF-1.4";
  // Under the same data root but outside the resume folders, so being below the root isn't enough
  // to be served.
  const auto outside = paths::user_data_root() / "elsewhere.pdf";
  std::ofstream(outside) << "%PDF-1.4";
  // Another company's upload in the server's own store, named by its
  // absolute path (as an older writer or a restored backup leaves it), and
  // this company's own upload named the same way.
  const auto store = paths::user_data_root() / "data" / "storage" / "resumes";
  // The two paths differ only in the company's folder. This shows that the check looks at the
  // company and not just at the store.
  const auto foreign = store / "another-company" / "b.pdf";
  const auto own_upload = store / kExamTenant / "a.pdf";
  for (const auto& f : {foreign, own_upload}) {
    std::filesystem::create_directories(f.parent_path());
    std::ofstream(f) << "%PDF-1.4";
  }
  for (const char* id : {"in", "out", "gone", "none", "foreign", "own"})
    add_candidate(id, {{"owner_user_id", 2}});
  set_interaction("foreign", {{"resume_pdf_path", foreign.string()}});
  set_interaction("own", {{"resume_pdf_path", own_upload.string()}});
  set_interaction("in", {{"resume_pdf_path", inside.string()}});
  set_interaction("out", {{"resume_pdf_path", outside.string()}});
  // A path in the right folder whose file doesn't exist.
  set_interaction("gone", {{"resume_pdf_path", (inside.parent_path() / "x.pdf").string()}});
  // An interaction without a candidate row. As with profiles, hr gets a 404 and the admin may
  // still open the file.
  set_interaction("orphan", {{"resume_pdf_path", inside.string()}});
  struct Case {
    std::string target, who;
    int status;
    std::string detail;
  };
  // The path check holds for the admin as well, so "foreign" is 404 for both roles. Files outside
  // the folders get the same text as missing ones, which doesn't tell the caller that they exist.
  // Only a colleague's candidate is a 403. An empty detail means that only the status is compared.
  for (const Case& c : {
           Case{"/api/profiles/in/pdf", "2:hr", 200, ""},
           Case{"/api/profiles/in/pdf", "5:hr", 403, "无权查看此候选人简历"},
           Case{"/api/profiles/out/pdf", "2:hr", 404, "PDF 文件不存在"},
           Case{"/api/profiles/foreign/pdf", "2:hr", 404, "PDF 文件不存在"},
           Case{"/api/profiles/foreign/pdf", "3:admin", 404, "PDF 文件不存在"},
           Case{"/api/profiles/own/pdf", "2:hr", 200, ""},
           Case{"/api/profiles/gone/pdf", "2:hr", 404, ""},
           Case{"/api/profiles/none/pdf", "2:hr", 404, "无简历 PDF"},
           Case{"/api/profiles/none/pdf-url", "2:hr", 404, "无简历文件"},
           Case{"/api/profiles/orphan/pdf", "2:hr", 404, "候选人 orphan 不存在"},
           Case{"/api/profiles/orphan/pdf", "3:admin", 200, ""},
       }) {
    SCOPED_TRACE(c.target + " as " + c.who);
    const HrReply r = call("GET", c.target, c.who);
    EXPECT_EQ(r.status, c.status);
    if (!c.detail.empty()) {
      EXPECT_EQ(r.body["detail"], c.detail);
    }
  }
  // The address route points to the route that serves the file and doesn't check that the file is
  // there. Opening that address gives the 404 above.
  EXPECT_EQ(call("GET", "/api/profiles/gone/pdf-url", "2:hr").body,
            (Json{{"ok", true}, {"url", "/api/profiles/gone/pdf"}}));
}

// Without object storage the server keeps resumes as local:// files and
// serves them itself; with object storage active such a file cannot be
// signed and stays unserved.
TEST_F(HrApiTest, LocalResumesAreServedWhileTheServerKeepsThemItself) {
  add_user(2, "hr");
  korvana::testing::EnvGuard& env = iso_->env();
  env.set("STORAGE_BACKEND", "local");
  env.set("LOCAL_STORAGE_ROOT", (iso_->data_root() / "store").string());
  korvana::testing::write_file(iso_->data_root() / "store/resumes/c1/cv.pdf", "%PDF-1.4 local");
  korvana::testing::write_file(iso_->data_root() / "store/resumes/c1/w.docx", "PK word");
  korvana::testing::write_file(iso_->data_root() / "store/resumes/c1/w.pdf", "%PDF-1.4 converted");
  for (const char* id : {"pdf", "word", "lost"}) add_candidate(id, {{"owner_user_id", 2}});
  set_interaction("pdf", {{"resume_pdf_path", "local://resumes/c1/cv.pdf"}});
  // A Word resume with a converted PDF next to it. The converted one is preferred, because the
  // route is meant to deliver something a browser can show.
  set_interaction("word", {{"resume_pdf_path", "local://resumes/c1/w.docx"},
                           {"resume_pdf_converted", "local://resumes/c1/w.pdf"}});
  set_interaction("lost", {{"resume_pdf_path", "local://resumes/c1/gone.pdf"}});
  // call() drops bodies that aren't JSON as well as the headers, and both are needed here. The
  // server must already run, which the call() below takes care of before raw() is first used.
  auto raw = [&](const std::string& id) {
    core::HttpRequest req;
    req.url = server_->base_url() + "/api/profiles/" + id + "/pdf";
    req.headers.emplace_back("X-Test-User", "2:hr");
    return core::http_request(req);
  };
  EXPECT_EQ(call("GET", "/api/profiles/pdf/pdf-url", "2:hr").body,
            (Json{{"ok", true}, {"url", "/api/profiles/pdf/pdf"}}));
  const core::HttpResponse pdf = raw("pdf");
  EXPECT_EQ(pdf.status, 200);
  EXPECT_EQ(pdf.body, "%PDF-1.4 local");
  EXPECT_EQ(pdf.header("content-type"), "application/pdf");
  EXPECT_EQ(raw("word").body, "%PDF-1.4 converted");
  // In the company's folder, but never written, so it is reported as missing.
  EXPECT_EQ(call("GET", "/api/profiles/lost/pdf", "2:hr").body["detail"], "PDF 文件不存在");

  // Another company's file, named outright or by a step out of this
  // company's folder, or converted from one, is missing; the answer does
  // not repeat the stored address.
  korvana::testing::write_file(iso_->data_root() / "store/resumes/c2/theirs.pdf", "%PDF-1.4 theirs");
  struct Foreign {
    const char* id;
    Json interaction;
  };
  // The second and third addresses reach c2 only after the ".." is resolved, and the second begins
  // with this company's own folder. Comparing the start of the stored text would therefore not be
  // enough. In the last one the resume itself is the company's and only the converted file isn't.
  for (const Foreign& f :
       {Foreign{"f-named", {{"resume_pdf_path", "local://resumes/c2/theirs.pdf"}}},
        Foreign{"f-step", {{"resume_pdf_path", "local://resumes/c1/../c2/theirs.pdf"}}},
        Foreign{"f-root", {{"resume_pdf_path", "local://c2/../resumes/c2/theirs.pdf"}}},
        Foreign{"f-converted", {{"resume_pdf_path", "local://resumes/c1/w.docx"},
                                {"resume_pdf_converted", "local://resumes/c2/theirs.pdf"}}}}) {
    add_candidate(f.id, {{"owner_user_id", 2}});
    set_interaction(f.id, f.interaction);
    const core::HttpResponse r = raw(f.id);
    // Both the other file's content and its name contain "theirs", so one search covers a served
    // file and an address repeated in the error.
    EXPECT_EQ(r.body.find("theirs"), std::string::npos) << f.id << ": " << r.body;
    if (std::string(f.id) == "f-converted") {
      EXPECT_EQ(r.body, "PK word") << "the Word file itself, not the other company's PDF";
      // Falling back to the company's own Word file is a successful answer, so the 404 checks
      // below don't apply to this case.
      continue;
    }
    EXPECT_EQ(r.status, 404) << f.id;
    EXPECT_EQ(parse_json_or(r.body, nullptr)["detail"], "PDF 文件不存在") << f.id;
    // Here the address route refuses too, unlike for a missing file in the company's own folder.
    EXPECT_EQ(call("GET", "/api/profiles/" + std::string(f.id) + "/pdf-url", "2:hr").status, 404)
        << f.id;
  }

  // The four settings are filled in before the backend is switched, so that object storage counts
  // as configured. The server keeps running, which shows that the settings are read while requests
  // are handled.
  for (const char* k : {"QINIU_AK", "QINIU_SK", "QINIU_BUCKET", "QINIU_DOMAIN"}) env.set(k, "x");
  env.set("STORAGE_BACKEND", "qiniu");
  EXPECT_EQ(call("GET", "/api/profiles/pdf/pdf", "2:hr").body["detail"], "签名 URL 生成失败");
  EXPECT_EQ(call("GET", "/api/profiles/pdf/pdf-url", "2:hr").body["detail"], "签名 URL 生成失败");
}

// The timeline joins two tables, events and chat messages, into one list ordered by time.
TEST_F(HrApiTest, TimelineMergesOldestEventsAndMessages) {
  add_user(2, "hr");
  add_candidate("a", {{"owner_user_id", 2}, {"real_name", "李四"}});
  add_candidate("nointer", {{"owner_user_id", 2}});
  set_interaction("a", {{"status", "greeted"}});
  const std::string t0 = "2026-12-14 01:00:00.000000";
  // e0 shares its time with the message below, and e1 and e2 share a later one, so both kinds of
  // tie occur. The payload of e1 is text that isn't JSON.
  for (int i = 0; i < 3; ++i)
    storage::insert(domains::hr::events_table(),
                    {{"tenant_id", kExamTenant}, {"data_id", "a"}, {"event_type", "e" + std::to_string(i)},
                     {"payload", i == 1 ? Json("{not json") : Json{{"n", i}}},
                     {"created_at", i == 0 ? t0 : "2026-12-14 03:00:00.000000"}});
  storage::insert(domains::hr::candidate_messages_table(),
                  {{"tenant_id", kExamTenant}, {"data_id", "a"}, {"role", "candidate"}, {"text", "你好"},
                   {"boss_ts", t0}});
  const Json all = call("GET", "/api/candidates/a/timeline", "2:hr").body;
  std::vector<std::string> kinds;
  // Writes each entry as its kind and then the event type or the message text, which makes the
  // mixed order readable in one comparison.
  for (const Json& item : all["timeline"])
    kinds.push_back(item["kind"].get<std::string>() + ":" + item.value("event_type", item.value("text", std::string())));
  // At equal times the event comes before the message, and events keep the order in which they
  // were stored.
  EXPECT_EQ(kinds, (std::vector<std::string>{"event:e0", "message:你好", "event:e1", "event:e2"}));
  // A payload that can't be parsed is passed on under _raw instead of being lost or failing the
  // request.
  EXPECT_EQ(all["timeline"][2]["payload"], (Json{{"_raw", "{not json"}}));
  // The real name is shown.
  EXPECT_EQ(all["candidate"]["name"], "李四");
  EXPECT_EQ(all["counts"], (Json{{"events", 3}, {"messages", 1}}));
  // A limit of 0 is raised to 1. The one event returned is e0, so a limited timeline keeps the
  // oldest entries and not the latest. A limit of 5000 is accepted without an error.
  const Json one = call("GET", "/api/candidates/a/timeline?limit_events=0&limit_messages=5000", "2:hr").body;
  EXPECT_EQ(one["counts"], (Json{{"events", 1}, {"messages", 1}}));
  EXPECT_EQ(one["timeline"][0]["event_type"], "e0");
  // A candidate without an interaction gets a text that covers both absence and lack of access, so
  // the caller can't tell which of them applies.
  EXPECT_EQ(call("GET", "/api/candidates/nointer/timeline", "2:hr").body["detail"], "候选人不存在或无权访问");
  EXPECT_EQ(call("GET", "/api/candidates/zz/timeline", "2:hr").status, 404);
}

// Follows the combined analysis from its preconditions to its cache, then the interview questions.
// The model's part is played by chat_reply_, set before the requests that use it.
TEST_F(HrApiTest, Stage3AnalysisIsCachedByVersionAndQuestionsAreStored) {
  add_user(2, "hr");
  add_candidate("raw", {{"owner_user_id", 2}});
  // Has an interaction but no profile, so the analysis is refused for want of its first stage.
  set_interaction("raw", {{"status", "new"}});
  add_profiled("a", add_job("后端"), 1, radar({"x"}, {80}), 2, std::nullopt, 70.0);
  add_interview("a", -2.0, 1, "completed");

  EXPECT_EQ(call("POST", "/api/candidates/raw/stage3-analyze", "2:hr").body["detail"],
            "候选人尚未画像（stage_1 缺失），无法做综合分析");
  // Text without JSON makes the analysis fail. The read that follows shows that nothing was stored
  // from the failed attempt.
  chat_reply_ = "无法评估";
  EXPECT_EQ(call("POST", "/api/candidates/a/stage3-analyze", "2:hr").body["detail"],
            "stage3 综合分析失败（LLM 输出无效）");
  EXPECT_EQ(call("GET", "/api/candidates/a/stage3-analysis", "2:hr").body,
            (Json{{"data_id", "a"}, {"analysis", nullptr}}));
  // One of the three sub-scores isn't a number. It is left out, so the mean is taken over two
  // values and not three.
  chat_reply_ = R"({"sub_scores":{"resume":88,"interview":71.4,"screening":"n/a"},"strengths":["稳"],"risks":[]})";
  const HrReply fresh = call("POST", "/api/candidates/a/stage3-analyze", "2:hr");
  EXPECT_EQ(fresh.body["cached"], false);
  // 159.4 / 2 = 79.7, rounded to 80. The reply contains neither a final score nor a
  // recommendation, so both are worked out from the sub-scores.
  EXPECT_EQ(fresh.body["analysis"]["final_score"], 80.0);  // (88 + 71.4) / 2 rounded
  EXPECT_EQ(fresh.body["analysis"]["final_recommendation"], "yes");
  EXPECT_EQ(fresh.body["analysis"]["status"], "complete");
  EXPECT_EQ(fresh.body["trace_id"].get<std::string>().size(), 16u);
  // Remembered so that the next request can be shown to answer from the stored analysis, without
  // another call to the model.
  const int calls = chats_;
  EXPECT_EQ(call("POST", "/api/candidates/a/stage3-analyze", "2:hr").body["cached"], true);
  EXPECT_EQ(chats_, calls);
  // force skips the stored analysis even though its version is current.
  EXPECT_EQ(call("POST", "/api/candidates/a/stage3-analyze?force=true", "2:hr").body["cached"], false);
  // Marks the stored analysis as made by another version. The next request must not use it and
  // analyses anew without being forced.
  storage::update(domains::hr::interactions_table(), {{"stage3_signal_version", "stage3_v3"}},
                  storage::Where().eq("data_id", "a"));
  EXPECT_EQ(call("POST", "/api/candidates/a/stage3-analyze", "2:hr").body["cached"], false);
  // The new analysis has replaced the marker set above with the version that made it.
  EXPECT_EQ(call("GET", "/api/candidates/a/stage3-analysis", "2:hr").body["signal_version"],
            "stage3_v4_incremental_selection_system");

  chat_reply_ = "没有";
  // A reply without JSON is reported through ok false in the body.
  EXPECT_EQ(call("POST", "/api/candidates/a/pre-interview-questions", "2:hr").body["ok"], false);
  // The second entry has a purpose but no question text and is dropped, so the count is 1.
  chat_reply_ = R"({"questions":[{"question":"为何离职？","purpose":"稳定性"},{"purpose":"空"}]})";
  const HrReply q = call("POST", "/api/candidates/a/pre-interview-questions", "2:hr");
  EXPECT_EQ(q.body["ok"], true);
  EXPECT_EQ(q.body["count"], 1);
  // The column holds the questions as text, so it is parsed here to show that what was stored is
  // complete JSON with the questions under their key.
  const Json stored = Json::parse(interaction("a")["pre_interview_questions_json"].get<std::string>());
  EXPECT_EQ(stored["questions"][0]["question"], "为何离职？");
}

}  // namespace
}  // namespace korvana::webapp
