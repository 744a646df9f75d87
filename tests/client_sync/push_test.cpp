#include "src/client_sync/push.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "src/config/config.hpp"
#include "src/core/http_client.hpp"
#include "src/link/link_state.hpp"
#include "src/paths/paths.hpp"
#include "src/scheduler/runner.hpp"
#include "src/storage/object_storage/local_backend.hpp"
#include "tests/client_sync/client_sync_fixture.hpp"
#include "tests/support/fake_http_server.hpp"
#include "tests/support/log_capture.hpp"

namespace korvana::client_sync {
namespace {

using namespace std::chrono_literals;
namespace hr = domains::hr;
using korvana::testing::FakeAnswer;
using korvana::testing::FakeHttpServer;
using korvana::testing::read_file;
using korvana::testing::SyncDataTest;
using korvana::testing::write_file;

Json stats(int64_t cand, int64_t inter, int64_t prof, int64_t resumes = 0) {
  return {{"candidates", cand}, {"interactions", inter}, {"profiles", prof},
          {"resumes", resumes}, {"errors", 0},           {"error_detail", Json::array()}};
}

class PushTest : public SyncDataTest {};

TEST_F(PushTest, FirstPushSendsEveryRowThenOnlyWhatChanged) {
  seed(hr::candidates_table(), {{"data_id", "c1"}, {"name", "张三"}, {"has_unread", true}});
  seed(hr::candidates_table(), {{"data_id", "c2"}, {"name", "李四"}});
  seed(hr::interactions_table(),
       {{"data_id", "c1"}, {"status", "greeted"}, {"greeted_at", "2026-12-13T09:30:00"},
        {"ai_profile_json", Json{{"skill", "C++"}}}});
  seed(hr::candidate_profile_v2_table(),
       {{"data_id", "c1"}, {"summary", "资深"}, {"tags", Json::array({"cpp"})}});
  const core::Timestamp start = now_;

  EXPECT_EQ(push_once(), stats(2, 1, 1));
  auto cand = server_->row(hr::candidates_table(), "c1");
  ASSERT_TRUE(cand);
  EXPECT_EQ((*cand)["tenant_id"], "coA");  // from the credential, never from the body
  EXPECT_EQ((*cand)["owner_user_id"], 1);
  EXPECT_EQ((*cand)["has_unread"], true);
  auto inter = *server_->row(hr::interactions_table(), "c1");
  EXPECT_EQ(inter["greeted_at"], "2026-12-13 09:30:00.000000");
  EXPECT_EQ(inter["ai_profile_json"], (Json{{"skill", "C++"}}));
  EXPECT_EQ((*server_->row(hr::candidate_profile_v2_table(), "c1"))["tags"], Json::array({"cpp"}));

  // The watermark is the run's start; nothing changed since.
  Json state = Json::parse(read_file(push_state_path()));
  auto mark = core::parse_timestamp(state["last_sync_at"].get<std::string>());
  ASSERT_TRUE(mark);
  EXPECT_GT(*mark, start);
  EXPECT_LE(*mark, now_);
  EXPECT_EQ(state["retry"]["interaction"], Json::array());
  EXPECT_EQ(push_once(), stats(0, 0, 0));

  advance(1min);
  storage::update(hr::candidates_table(), {{"name", "张三丰"}},
                  storage::Where().eq("data_id", "c1"));
  EXPECT_EQ(push_once(), stats(1, 0, 0));
  EXPECT_EQ((*server_->row(hr::candidates_table(), "c1"))["name"], "张三丰");

  // A lost watermark file sends every row again; the server absorbs it.
  std::filesystem::remove(push_state_path());
  EXPECT_EQ(push_once(), stats(2, 1, 1));
  EXPECT_EQ(server_->select(hr::candidates_table()).size(), 2u);
}

// A client clock that went back: a stored watermark later than the run's
// start makes a full push; a step back between two runs of one process
// widens the selection by the step. The changed row arrives either way.
TEST_F(PushTest, AClockThatWentBackLosesNoChange) {
  seed(hr::interactions_table(), {{"data_id", "i1"}, {"status", "greeted"}});
  seed(hr::interactions_table(), {{"data_id", "i2"}, {"status", "greeted"}});
  EXPECT_EQ(push_once(), stats(0, 2, 0));

  // The watermark of a process whose clock ran an hour fast.
  write_file(push_state_path(),
             Json{{"last_sync_at", core::to_iso(now_ + std::chrono::hours(1))}}.dump(2));
  advance(1min);
  storage::update(hr::interactions_table(), {{"status", "replied"}},
                  storage::Where().eq("data_id", "i1"));
  korvana::testing::LogCapture logs;
  EXPECT_EQ(push_once(), stats(0, 2, 0));  // every row, as after a lost watermark
  EXPECT_EQ((*server_->row(hr::interactions_table(), "i1"))["status"], "replied");
  EXPECT_EQ(logs.count("本机时钟回拨，本次全量推送"), 1) << logs.text();
  EXPECT_EQ(push_once(), stats(0, 0, 0));  // the new watermark is this run's start
  advance(5min);
  EXPECT_EQ(push_once(), stats(0, 0, 0));

  // Between two runs the clock steps back 60 s, a row changes while it is
  // behind the watermark, and the clock moves on past the watermark.
  advance(30s);
  step_back(60s);
  storage::update(hr::interactions_table(), {{"status", "resume_requested"}},
                  storage::Where().eq("data_id", "i2"));
  advance(100s);
  EXPECT_EQ(push_once(), stats(0, 1, 0));
  EXPECT_EQ((*server_->row(hr::interactions_table(), "i2"))["status"], "resume_requested");
  EXPECT_EQ(push_once(), stats(0, 0, 0));
}

// A refused credential: the push says so once and then waits for the
// back-off instead of asking the server at every interval; a new token goes
// at once.
TEST_F(PushTest, ARefusedTokenBacksOffAndANewOneGoesAtOnce) {
  env().set("AGENT_TOKEN", "agt_revoked_token");
  EXPECT_EQ(push_once()["reason"].get<std::string>().rfind("server unreachable: HTTP 401", 0), 0u);
  Json held = push_once();
  EXPECT_EQ(held["reason"], "token_revoked");
  EXPECT_EQ(held["retry_in_seconds"], 30);
  env().set("AGENT_TOKEN", token_);
  seed(hr::candidates_table(), {{"data_id", "c1"}});
  EXPECT_EQ(push_once(), stats(1, 0, 0));
}

TEST_F(PushTest, TheServersJudgementWinsAndARefusedRowWaitsForALocalChange) {
  server_->insert(hr::interactions_table(),
                  {{"data_id", "held"}, {"tenant_id", "coA"}, {"status", "rejected"},
                   {"ai_score", 71.5}});
  server_->insert(hr::interactions_table(), {{"data_id", "theirs"}, {"tenant_id", "coB"}});
  seed(hr::interactions_table(), {{"data_id", "held"}, {"status", "greeted"}, {"ai_score", nullptr}});
  seed(hr::interactions_table(), {{"data_id", "theirs"}, {"status", "new"}});
  for (int i = 0; i < 8; ++i) seed(hr::interactions_table(), {{"data_id", "ok" + std::to_string(i)}});

  Json first = push_once();
  EXPECT_EQ(first["interactions"], 9);
  EXPECT_EQ(first["errors"], 1);
  ASSERT_EQ(first["error_detail"].size(), 1u);
  std::string detail = first["error_detail"][0];
  EXPECT_EQ(detail.rfind("interaction theirs: HTTP 403", 0), 0u) << detail;
  EXPECT_NE(detail.find("data_id belongs to another tenant"), std::string::npos);
  auto held = *server_->row(hr::interactions_table(), "held");
  EXPECT_EQ(held["status"], "rejected");  // never moved back
  EXPECT_EQ(held["ai_score"], 71.5);      // never cleared by a stale client
  EXPECT_EQ((*server_->row(hr::interactions_table(), "theirs"))["tenant_id"], "coB");
  // Sending the same row again cannot change a 403: it leaves the retry list.
  Json state = Json::parse(read_file(push_state_path()));
  EXPECT_EQ(state["retry"]["interaction"], Json::array());
  EXPECT_EQ(push_once(), stats(0, 0, 0));

  // Once it changes locally it goes again.
  server_->exec("UPDATE interactions SET tenant_id = 'coA' WHERE data_id = 'theirs'");
  advance(1min);
  storage::update(hr::interactions_table(), {{"status", "greeted"}},
                  storage::Where().eq("data_id", "theirs"));
  EXPECT_EQ(push_once(), stats(0, 1, 0));
  EXPECT_EQ(Json::parse(read_file(push_state_path()))["retry"]["interaction"], Json::array());
  EXPECT_EQ(push_once(), stats(0, 0, 0));
}

// Enough rows to go out over several connections at once: each row is
// stored once, and the refused ones are reported in the rows' own order,
// whichever answer came first.
TEST_F(PushTest, ManyRowsGoOutOnceEachOverSeveralConnections) {
  std::vector<std::string> refused;
  for (int i = 0; i < 150; ++i) {
    char id[8];
    std::snprintf(id, sizeof id, "n%03d", i);
    if (i % 31 == 7) {
      server_->insert(hr::interactions_table(), {{"data_id", id}, {"tenant_id", "coB"}});
      refused.push_back(id);
    }
    seed(hr::interactions_table(), {{"data_id", id}, {"status", "greeted"}});
  }
  Json first = push_once();
  EXPECT_EQ(first["interactions"], 150 - static_cast<int>(refused.size()));
  EXPECT_EQ(first["errors"], refused.size());
  ASSERT_EQ(first["error_detail"].size(), refused.size());
  for (size_t i = 0; i < refused.size(); ++i)
    EXPECT_EQ(first["error_detail"][i].get<std::string>().rfind("interaction " + refused[i] +
                                                                ": HTTP 403", 0),
              0u)
        << first["error_detail"][i];
  EXPECT_EQ(Json::parse(read_file(push_state_path()))["retry"]["interaction"], Json::array());
  auto rows = server_->select(hr::interactions_table());
  EXPECT_EQ(rows.size(), 150u);
  size_t ours = 0;
  for (const auto& r : rows) ours += r["tenant_id"] == "coA" && r["status"] == "greeted";
  EXPECT_EQ(ours, 150 - refused.size());
}

// A row the server itself refuses for good (its own 4xx other than 401,
// 408 and 429) leaves the retry list with one warning; one refused for a
// passing reason (503, a dropped connection) or answered by something in
// front of the server (a 404 page, a 2xx that does not name the row) stays
// on it and goes again unchanged.
TEST_F(PushTest, OnlyRowsRefusedForAPassingReasonStayOnTheRetryList) {
  FakeHttpServer fake;
  fake.on("GET", "/api/sync/stats", FakeAnswer::json({{"candidates", 0}}));
  std::map<std::string, std::vector<int>> script = {
      {"gone", {403}}, {"busy", {503, 200}}, {"slow", {429, 200}}, {"fine", {200}},
      {"paged", {1404, 200}}, {"shape", {1200, 200}}};
  std::map<std::string, size_t> seen;
  std::mutex mu;
  fake.on("POST", "/api/sync/interaction", [&](const korvana::testing::RecordedRequest& req) {
    std::lock_guard lock(mu);
    const std::string id = json_str(req.json(), "data_id");
    const auto& answers = script.at(id);
    const int status = answers[std::min(seen[id]++, answers.size() - 1)];
    if (status == 403) return FakeAnswer::json({{"detail", "data_id belongs to another tenant"}}, 403);
    if (status == 1404) return FakeAnswer::text("<html>404 Not Found</html>", 404, "text/html");
    if (status == 1200) return FakeAnswer::json({{"ok", true}});
    if (status != 200) return FakeAnswer::status_only(status);
    return FakeAnswer::json({{"ok", true}, {"data_id", id}});
  });
  env().set("SYNC_SERVER_URL", fake.base_url());
  for (const char* id : {"busy", "fine", "gone", "paged", "shape", "slow"})
    seed(hr::interactions_table(), {{"data_id", id}});

  korvana::testing::LogCapture logs;
  Json first = push_once();
  EXPECT_EQ(first["interactions"], 1);
  EXPECT_EQ(first["errors"], 5);
  EXPECT_EQ(Json::parse(read_file(push_state_path()))["retry"]["interaction"],
            Json::array({"busy", "paged", "shape", "slow"}));
  EXPECT_EQ(logs.count("[sync] interaction gone 被服务器拒绝（HTTP 403"), 1) << logs.text();
  EXPECT_EQ(logs.count("不再重试"), 1);

  // Unchanged rows: the passing refusals go again, the 403 does not.
  Json second = push_once();
  EXPECT_EQ(second, stats(0, 4, 0));
  EXPECT_EQ(seen["gone"], 1u);
  EXPECT_EQ(Json::parse(read_file(push_state_path()))["retry"]["interaction"], Json::array());
  EXPECT_EQ(logs.count("不再重试"), 1);
}

// Another HR's candidate: the row is kept with the server's answer in the
// push state on disk, counted on the console (also after a restart, before
// any push), sent again at every push with one warning in all, and leaves
// the list once the server takes it or the row is gone here.
TEST_F(PushTest, RowsRefusedAsOutOfSightAreKeptOnDiskCountedAfterARestartAndRetriedUntilTaken) {
  link::reset_link_state_for_tests();
  FakeHttpServer fake;
  fake.on("GET", "/api/sync/stats", FakeAnswer::json({{"candidates", 0}}));
  std::mutex mu;
  std::set<std::string> handed_over;
  std::map<std::string, int> sent;
  fake.on("POST", "/api/sync/interaction", [&](const korvana::testing::RecordedRequest& req) {
    std::lock_guard lock(mu);
    const std::string id = json_str(req.json(), "data_id");
    ++sent[id];
    if (id != "mine" && !handed_over.count(id))
      return FakeAnswer::json({{"detail", "你没有权限操作该候选人"}}, 403);
    return FakeAnswer::json({{"ok", true}, {"data_id", id}});
  });
  env().set("SYNC_SERVER_URL", fake.base_url());
  for (const char* id : {"mine", "theirs-1", "theirs-2", "theirs-3"})
    seed(hr::interactions_table(), {{"data_id", id}});

  korvana::testing::LogCapture logs;
  const core::Timestamp first_refusal = now_;
  Json first = push_once();
  EXPECT_EQ(first["interactions"], 1);
  EXPECT_EQ(first["errors"], 3);
  EXPECT_EQ(link::rows_refused(link::RowRefusal::kOutOfSight), 3u);
  EXPECT_EQ(logs.count("不在本机凭证用户的可见范围内"), 3) << logs.text();
  Json problems = link::link_problems();
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0]["code"], "out_of_sight");
  EXPECT_EQ(problems[0]["message"], "3 条改动因无权限未同步");
  Json state = Json::parse(read_file(push_state_path()));
  EXPECT_EQ(state["retry"]["interaction"], Json::array());
  ASSERT_EQ(state["refused"].size(), 3u);
  EXPECT_EQ(state["refused"][0]["table"], "interaction");
  EXPECT_EQ(state["refused"][0]["reason"], "out_of_sight");
  EXPECT_NE(state["refused"][0]["detail"].get<std::string>().find("你没有权限操作该候选人"),
            std::string::npos);

  // A restart: the count is read back from disk before any push, with the
  // time of the first refusal.
  link::reset_link_state_for_tests();
  EXPECT_EQ(link::link_problems(), Json::array());
  load_refused_rows();
  problems = link::link_problems();
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0]["message"], "3 条改动因无权限未同步");
  auto since = core::parse_timestamp(problems[0]["since"].get<std::string>());
  ASSERT_TRUE(since);
  EXPECT_GE(*since, first_refusal);
  EXPECT_LE(*since, now_);

  // Unchanged, below the watermark: sent again at every push, no new warning.
  advance(5min);
  EXPECT_EQ(push_once()["errors"], 3);
  EXPECT_EQ(sent["theirs-1"], 2);
  EXPECT_EQ(sent["mine"], 1);
  EXPECT_EQ(logs.count("不在本机凭证用户的可见范围内"), 3);
  EXPECT_EQ(link::link_problems()[0]["since"], problems[0]["since"]);

  // One is handed to this user: taken unchanged at the next push. Another
  // is deleted here: it leaves the list without a request.
  {
    std::lock_guard lock(mu);
    handed_over.insert("theirs-1");
  }
  storage::remove(hr::interactions_table(), storage::Where().eq("data_id", "theirs-3"));
  Json third = push_once();
  EXPECT_EQ(third["interactions"], 1);
  EXPECT_EQ(third["errors"], 1);
  EXPECT_EQ(sent["theirs-3"], 2);
  EXPECT_EQ(link::link_problems()[0]["message"], "1 条改动因无权限未同步");
  state = Json::parse(read_file(push_state_path()));
  ASSERT_EQ(state["refused"].size(), 1u);
  EXPECT_EQ(state["refused"][0]["data_id"], "theirs-2");

  {
    std::lock_guard lock(mu);
    handed_over.insert("theirs-2");
  }
  EXPECT_EQ(push_once(), stats(0, 1, 0));
  EXPECT_EQ(link::link_problems(), Json::array());
  EXPECT_EQ(Json::parse(read_file(push_state_path()))["refused"], Json::array());
  EXPECT_EQ(push_once(), stats(0, 0, 0));
  link::reset_link_state_for_tests();
}

// Pushes that overlap (the console's and the job's, many at once) each
// keep every refused row once; the last to finish leaves them on disk.
TEST_F(PushTest, PushesAtOnceKeepEveryRefusedRowOnce) {
  link::reset_link_state_for_tests();
  FakeHttpServer fake;
  fake.on("GET", "/api/sync/stats", FakeAnswer::json({{"candidates", 0}}));
  fake.on("POST", "/api/sync/interaction", [](const korvana::testing::RecordedRequest& req) {
    if (json_str(req.json(), "data_id").rfind("theirs", 0) == 0)
      return FakeAnswer::json({{"detail", "你没有权限操作该候选人"}}, 403);
    return FakeAnswer::json({{"ok", true}, {"data_id", json_str(req.json(), "data_id")}});
  });
  env().set("SYNC_SERVER_URL", fake.base_url());
  for (const char* id : {"mine", "theirs-1", "theirs-2", "theirs-3"})
    seed(hr::interactions_table(), {{"data_id", id}});
  // The test's clocks, read from every push at once.
  static std::mutex clock_mu;
  clock_.emplace([this] {
    std::lock_guard lock(clock_mu);
    return now_ += std::chrono::milliseconds(1);
  });
  set_push_steady_clock_for_tests([this] {
    std::lock_guard lock(clock_mu);
    return steady_base_ +
           std::chrono::duration_cast<std::chrono::steady_clock::duration>(now_ - wall_base_);
  });
  std::vector<std::thread> pushes;
  std::atomic<int> failed{0};
  for (int i = 0; i < 10; ++i)
    pushes.emplace_back([&] {
      try {
        push_once();
      } catch (const std::exception&) {
        ++failed;
      }
    });
  for (auto& t : pushes) t.join();
  EXPECT_EQ(failed, 0);
  Json refused = Json::parse(read_file(push_state_path()))["refused"];
  std::set<std::string> ids;
  for (const auto& r : refused) ids.insert(r["data_id"].get<std::string>());
  EXPECT_EQ(refused.size(), 3u);
  EXPECT_EQ(ids, (std::set<std::string>{"theirs-1", "theirs-2", "theirs-3"}));
  EXPECT_EQ(link::rows_refused(link::RowRefusal::kOutOfSight), 3u);
  link::reset_link_state_for_tests();
}

// A read-only user: the console says so, the rows wait on disk unsent (a
// push sends at most one row per connection before it stops, however many
// changed), no resume goes, one warning in all; once the user may write
// again (or a writable token is installed) every waiting change goes.
TEST_F(PushTest, AReadOnlyUsersChangesWaitUnsentAndShownUntilTheUserMayWriteAgain) {
  link::reset_link_state_for_tests();
  storage::object_storage::LocalBackend store;
  write_file(store.root() / "resumes/default/cv.pdf", "%PDF-1.4 resume");
  seed(hr::interactions_table(),
       {{"data_id", "r1"}, {"resume_pdf_path", "local://resumes/default/cv.pdf"}});
  for (int i = 0; i < 200; ++i)
    seed(hr::interactions_table(), {{"data_id", "i" + std::to_string(i)}});
  seed(hr::candidates_table(), {{"data_id", "c1"}});
  seed(hr::candidate_profile_v2_table(), {{"data_id", "c1"}, {"summary", "资深"}});
  const size_t changes = 203;

  // In front of the real server: a read-only user's token until `writable`.
  std::atomic<bool> writable{false};
  std::atomic<int> refused{0};
  FakeHttpServer gate;
  gate.on("GET", "/api/sync/stats", FakeAnswer::json({{"candidates", 0}}));
  for (const char* path : {"/api/sync/candidate", "/api/sync/interaction",
                           "/api/sync/candidate_profile_v2", "/api/sync/resume-upload-token"}) {
    gate.on("POST", path,
            [&, path = std::string(path)](const korvana::testing::RecordedRequest& req) {
              if (!writable) {
                ++refused;
                return FakeAnswer::json({{"detail", "只读角色无权管理客户端凭证"}}, 403);
              }
              core::HttpRequest pass;
              pass.method = "POST";
              pass.url = server_->base_url() + path;
              pass.headers = {{"Authorization", req.header("Authorization")},
                              {"Content-Type", "application/json"}};
              pass.body = req.body;
              auto res = core::http_request(pass);
              return FakeAnswer::json(parse_json_or(res.body, Json::object()),
                                      static_cast<int>(res.status));
            });
  }
  env().set("SYNC_SERVER_URL", gate.base_url());

  korvana::testing::LogCapture logs;
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    const int before = refused;
    Json r = push_once();
    const int sent = refused - before;
    EXPECT_GE(sent, 1);
    EXPECT_LE(sent, 4);  // one per connection at most
    EXPECT_EQ(r["errors"], sent);
    EXPECT_EQ(r["unsent"], static_cast<int64_t>(changes) - sent);
    EXPECT_EQ(r["resumes"], 0);
    Json problems = link::link_problems();
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0]["code"], "read_only");
    EXPECT_EQ(problems[0]["message"], "本机凭证的用户为只读，改动未同步");
    EXPECT_EQ(problems[0]["refusals"], changes);
  }
  EXPECT_EQ(gate.count("POST", "/api/sync/resume-upload-token"), 0u);
  EXPECT_EQ(logs.count("本机凭证的用户为只读，改动未同步"), 1) << logs.text();
  EXPECT_EQ(Json::parse(read_file(push_state_path()))["refused"].size(), changes);

  // After a restart the console still says so.
  link::reset_link_state_for_tests();
  load_refused_rows();
  ASSERT_EQ(link::link_problems().size(), 1u);
  EXPECT_EQ(link::link_problems()[0]["code"], "read_only");

  // The user may write again: every waiting change goes, unchanged.
  writable = true;
  Json r = push_once();
  EXPECT_EQ(r, stats(1, 201, 1, 1));
  EXPECT_EQ(link::link_problems(), Json::array());
  EXPECT_EQ(server_->select(hr::interactions_table()).size(), 201u);
  EXPECT_EQ(Json::parse(read_file(push_state_path()))["refused"], Json::array());
  link::reset_link_state_for_tests();
}

TEST_F(PushTest, LocalResumesGoStraightToObjectStorage) {
  storage::object_storage::LocalBackend store;
  write_file(store.root() / "resumes/default/cv.pdf", "%PDF-1.4 resume");
  write_file(store.root() / "resumes/default/bad.pdf", "%PDF-1.4 other");
  seed(hr::interactions_table(),
       {{"data_id", "r1"}, {"resume_pdf_path", "local://resumes/default/cv.pdf"}});
  seed(hr::interactions_table(),
       {{"data_id", "r2"}, {"resume_pdf_path", "local://resumes/default/gone.pdf"}});
  seed(hr::interactions_table(),
       {{"data_id", "r3"}, {"resume_pdf_path", "local://resumes/default/bad.pdf"}});
  qiniu_.fail_next("complete", 579);  // the scan goes by address: bad.pdf first

  Json first = push_once();
  EXPECT_EQ(first["resumes"], 1);
  EXPECT_EQ(first["errors"], 1);
  EXPECT_EQ(first["error_detail"], Json::array({"resume r3: 七牛直传失败 status=579"}));
  EXPECT_EQ((*local(hr::interactions_table(), "r3"))["resume_pdf_path"],
            "local://resumes/default/bad.pdf");
  EXPECT_EQ((*local(hr::interactions_table(), "r2"))["resume_pdf_path"],
            "local://resumes/default/gone.pdf");  // no file: left for a later run
  // The server names the object (its tenant, a key of its own).
  std::string uri = (*local(hr::interactions_table(), "r1"))["resume_pdf_path"];
  EXPECT_EQ(uri.rfind("qiniu://resumes/coA/", 0), 0u) << uri;
  EXPECT_EQ(qiniu_.object(uri.substr(8)), "%PDF-1.4 resume");
  EXPECT_EQ((*server_->row(hr::interactions_table(), "r1"))["resume_pdf_path"], uri);

  // The next run retries r3 and sends r1 again in full (its address changed).
  Json second = push_once();
  EXPECT_EQ(second["resumes"], 1);
  EXPECT_EQ(second["interactions"], 1);
  EXPECT_EQ(second["errors"], 0);
  std::string uri3 = (*local(hr::interactions_table(), "r3"))["resume_pdf_path"];
  EXPECT_EQ(qiniu_.object(uri3.substr(8)), "%PDF-1.4 other");
  EXPECT_EQ((*server_->row(hr::interactions_table(), "r3"))["resume_pdf_path"], uri3);
  EXPECT_EQ(qiniu_.object_count(), 2u);
}

TEST_F(PushTest, ServerWithoutDirectUploadCountsTheResumeAndKeepsItLocal) {
  // An older install sends the shared sync token instead of an agent token.
  env().unset("AGENT_TOKEN");
  env().set("SYNC_TOKEN", "legacy-secret");
  storage::object_storage::LocalBackend store;
  write_file(store.root() / "resumes/default/cv.pdf", "%PDF");
  seed(hr::interactions_table(),
       {{"data_id", "r1"}, {"resume_pdf_path", "local://resumes/default/cv.pdf"}});
  FakeHttpServer no_storage;
  no_storage.on("GET", "/api/sync/stats", FakeAnswer::json({{"candidates", 0}}));
  no_storage.on("POST", "/api/sync/interaction", [](const korvana::testing::RecordedRequest& req) {
    return FakeAnswer::json({{"ok", true}, {"data_id", json_str(req.json(), "data_id")}});
  });
  no_storage.on("POST", "/api/sync/resume-upload-token", FakeAnswer::json({{"ok", true}}));
  env().set("SYNC_SERVER_URL", no_storage.base_url());
  Json r = push_once();
  EXPECT_EQ(r["interactions"], 1);
  EXPECT_EQ(r["error_detail"],
            Json::array({"resume r1: 服务器未返上传凭证（对象存储未配置直传？）"}));
  auto req = no_storage.requests("GET", "/api/sync/stats").at(0);
  EXPECT_EQ(req.header("X-Sync-Token"), "legacy-secret");
  EXPECT_EQ(req.header("Authorization"), "");
  EXPECT_EQ((*local(hr::interactions_table(), "r1"))["resume_pdf_path"],
            "local://resumes/default/cv.pdf");
}

TEST_F(PushTest, UnreachableOrUnconfiguredServerSkipsAndKeepsTheWatermark) {
  seed(hr::candidates_table(), {{"data_id", "c1"}});
  FakeHttpServer down;
  down.on("GET", "/api/sync/stats", FakeAnswer::status_only(500));
  env().set("SYNC_SERVER_URL", down.base_url());
  Json r = push_once();
  EXPECT_EQ(r["skipped"], true);
  EXPECT_EQ(r["reason"].get<std::string>().rfind("server unreachable: ", 0), 0u);
  EXPECT_FALSE(std::filesystem::exists(push_state_path()));
  EXPECT_EQ(down.count("POST", "/api/sync/candidate"), 0u);

  env().unset("AGENT_TOKEN");
  EXPECT_EQ(push_once(), (Json{{"skipped", true}, {"reason", "env not set"}}));
  env().set("AGENT_TOKEN", token_);
  env().unset("SYNC_SERVER_URL");
  EXPECT_EQ(push_once(), (Json{{"skipped", true}, {"reason", "env not set"}}));
  EXPECT_EQ(down.count("GET", "/api/sync/stats"), 1u);
}

TEST_F(PushTest, AnUnreadableWatermarkSendsEverything) {
  seed(hr::candidates_table(), {{"data_id", "c1"}});
  seed(hr::candidates_table(), {{"data_id", "c2"}, {"updated_at", nullptr}});  // no time: never
  for (std::string text : {"not json", "{\"last_sync_at\": \"yesterday\"}", "[]"}) {
    SCOPED_TRACE(text);
    write_file(push_state_path(), text);
    EXPECT_EQ(push_once(), stats(1, 0, 0));
  }
  PushState state = read_push_state();
  EXPECT_NE(state.last_sync_at, "1970-01-01 00:00:00.000000");
}

// The job body: three failed pushes in a row leave one line for a person.
TEST_F(PushTest, RepeatedFailuresOfTheJobAreWrittenDown) {
  scheduler::reset_run_state_for_tests();
  storage::db().read([](storage::Connection& c) { c.exec("DROP TABLE candidates"); });
  for (int i = 0; i < 4; ++i) {
    Json r = scheduler::run_sync_push_once();
    EXPECT_EQ(r["ok"], false);
  }
  EXPECT_EQ(scheduler::consecutive_sync_failures(), 4);
  std::string text = read_file(paths::manual_interventions_log("default"));
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
  EXPECT_NE(text.find(" | sync_push_failure | consecutive=3 | reason="), std::string::npos) << text;
  EXPECT_EQ(text.size() > 19 && text[4] == '-' && text[10] == ' ', true) << text;

  storage::db().transaction([](storage::Connection& c) { storage::create_all(c); });
  Json ok = scheduler::run_sync_push_once();
  EXPECT_EQ(ok["ok"], true);
  EXPECT_EQ(ok["stats"]["errors"], 0);
  EXPECT_EQ(scheduler::consecutive_sync_failures(), 0);
  EXPECT_EQ(scheduler::status()["last_result"]["sync_push"]["ok"], true);

  // A skipped push (server down) also counts as a run that did not fail.
  scheduler::set_consecutive_sync_failures(2);
  env().set("SYNC_SERVER_URL", "http://127.0.0.1:9");
  EXPECT_EQ(scheduler::run_sync_push_once()["stats"]["skipped"], true);
  EXPECT_EQ(scheduler::consecutive_sync_failures(), 0);
  scheduler::reset_run_state_for_tests();
}

}  // namespace
}  // namespace korvana::client_sync
