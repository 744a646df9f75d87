// What the run list reads: the preview and the named candidates written
// with the trace (and filled once for older rows), never the stored turns or
// the whole answer; and the stored trace's bounds as a whole.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "src/agent_service/run_records.hpp"
#include "src/auth/rbac.hpp"
#include "src/core/text.hpp"
#include "src/domains/hr/repository/agent_runs.hpp"
#include "src/domains/hr/tables/core_tables.hpp"
#include "src/storage/db.hpp"
#include "src/storage/table.hpp"
#include "src/storage/write_turns.hpp"
#include "tests/agent_service/agent_service_fixture.hpp"
#include "tests/support/wait.hpp"

namespace korvana::agent_service {
namespace {

namespace repo = domains::hr::repo;

agent_runtime::AgentTurn turn_with_calls(int index, std::vector<ai::LLMToolCall> calls) {
  agent_runtime::AgentTurn t;
  t.turn_index = index;
  for (const auto& c : calls)
    t.tool_results.push_back(
        {{"tool_use_id", c.id}, {"name", c.name}, {"success", true}, {"output", {{"ok", true}}}});
  t.assistant_tool_calls = std::move(calls);
  return t;
}

class RunListTest : public testing::AgentServiceTest {
 protected:
  void start(const std::string& id, const std::string& tenant = "acme") {
    RunRow row;
    row.id = id;
    row.trigger = "hr_adhoc";
    row.owner_user_id = 12;
    row.tenant_id = tenant;
    ASSERT_TRUE(persist_started(row));
  }
  Json stored(const std::string& id) {
    return *storage::select_one(domains::hr::agent_runs_table(), storage::Where().eq("id", id));
  }
  static auth::SqlCondition everyone() { return auth::SqlCondition{"1=1", {}}; }
};

TEST_F(RunListTest, NamedCandidatesAreReadFromTheCallsAndUnreadableCallsCountAsHidden) {
  struct Case {
    const char* label;
    Json calls;  // the turn's assistant_tool_calls
    Json named;
  };
  const Json cut = {{"_truncated", true}, {"_size", 9000}, {"_max", 4000}, {"_preview", "{"}};
  const std::vector<Case> cases = {
      {"none", Json::array(), Json::array()},
      {"each once, in order",
       Json::array({{{"arguments", {{"data_id", "b"}}}},
                    {{"arguments", {{"data_id", "a"}}}},
                    {{"arguments", {{"data_id", "b"}}}},
                    {{"arguments", {{"query", "x"}}}}}),
       Json::array({"b", "a"})},
      {"arguments as text", Json::array({{{"arguments", "{\"data_id\": \"t1\"}"}}}),
       Json::array({"t1"})},
      {"arguments stored cut", Json::array({{{"arguments", {{"data_id", "a"}}}}, {{"arguments", cut}}}),
       Json::array({"a", nullptr})},
      {"text that is not JSON", Json::array({{{"arguments", "{\"data_id\": "}}}),
       Json::array({nullptr})},
      {"a data_id that is not text", Json::array({{{"arguments", {{"data_id", 7}}}}}),
       Json::array({nullptr})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(repo::named_data_ids_of(Json::array({{{"assistant_tool_calls", c.calls}}})), c.named);
  }
  // Past the bound the list ends in the hidden entry.
  Json many = Json::array();
  for (size_t i = 0; i < repo::kNamedDataIdsMax + 5; ++i)
    many.push_back({{"arguments", {{"data_id", "m" + std::to_string(i)}}}});
  const Json named = repo::named_data_ids_of(Json::array({{{"assistant_tool_calls", many}}}));
  ASSERT_EQ(named.size(), repo::kNamedDataIdsMax + 1);
  EXPECT_TRUE(named.back().is_null());
}

// A heavy run (5,000 calls in one reply, a 100,000-character tool name, a
// 2 MB answer) is stored within its bounds, and the list still shows its
// preview once the trace and answer columns are gone altogether.
TEST_F(RunListTest, TheListReadsNeitherTheTraceNorTheAnswerAndTheTraceIsBounded) {
  const std::string long_name(100000, 'n');
  std::vector<ai::LLMToolCall> calls;
  for (int i = 0; i < 5000; ++i)
    calls.push_back({"c" + std::to_string(i), i == 0 ? long_name : "db.get_candidate",
                     {{"data_id", "d" + std::to_string(i % 3)}}});
  agent_runtime::AgentResult heavy;
  heavy.status = agent_runtime::RunStatus::kDone;
  heavy.turns.push_back(turn_with_calls(1, calls));
  agent_runtime::AgentTurn last;
  last.turn_index = 2;
  last.assistant_content = std::string(2000000, 'a');
  heavy.turns.push_back(last);
  heavy.final_response = std::string(2000000, 'a');
  start("heavy");
  persist_done("heavy", heavy);

  agent_runtime::AgentResult light;
  light.status = agent_runtime::RunStatus::kDone;
  light.turns.push_back(turn_with_calls(1, {{"x1", "db.get_candidate", {{"data_id", "d9"}}}}));
  light.final_response = "候选人 d9 的情况已整理";
  start("light");
  persist_done("light", light);

  const Json row = stored("heavy");
  const std::string turns_text = dump_stored(row["turns_json"]);
  EXPECT_LT(turns_text.size(), 4 * kStoredTraceChars);  // bytes of at most kStoredTraceChars characters
  const Json& first = row["turns_json"][0];
  EXPECT_EQ(first["assistant_tool_calls"].size(), kStoredCallsPerTurn);
  EXPECT_EQ(first["tool_results"].size(), kStoredCallsPerTurn);
  EXPECT_EQ(first["tool_calls_cut"]["calls"], 5000);
  EXPECT_LT(json_str(first["assistant_tool_calls"][0], "name").size(), 1000u);
  EXPECT_LT(json_str(first["tool_results"][0], "name").size(), 1000u);
  EXPECT_NE(json_str(row["turns_json"][1], "assistant_content").find("已截断"), std::string::npos);
  EXPECT_LT(json_str(row, "final_response").size(), kStoredAnswerChars * 4);
  EXPECT_NE(json_str(row, "final_response").find("已截断，共 2000000 字符"), std::string::npos);
  EXPECT_EQ(row["named_data_ids"], Json::array({"d0", "d1", "d2"}));

  // Sixteen turns of full outputs: the turns past the whole bound keep
  // their index only.
  agent_runtime::AgentResult wide;
  wide.status = agent_runtime::RunStatus::kMaxTurnsReached;
  for (int n = 1; n <= 16; ++n) {
    std::vector<ai::LLMToolCall> many;
    for (int i = 0; i < 32; ++i) many.push_back({"w" + std::to_string(i), "db.search", {{"q", "x"}}});
    agent_runtime::AgentTurn t = turn_with_calls(n, many);
    for (Json& r : t.tool_results) r["output"] = {{"text", std::string(5000, 'o')}};
    wide.turns.push_back(std::move(t));
  }
  start("wide");
  persist_done("wide", wide);
  const Json wide_turns = stored("wide")["turns_json"];
  ASSERT_EQ(wide_turns.size(), 16u);
  EXPECT_LE(core::utf8_length(dump_stored(wide_turns)), kStoredTraceChars + 16 * 300);
  EXPECT_EQ(wide_turns[0].value("trace_cut", false), false);
  EXPECT_EQ(wide_turns[15]["trace_cut"], true);
  EXPECT_EQ(wide_turns[15]["turn_index"], 16);
  storage::db().transaction(
      [](storage::Connection& c) { c.exec("DELETE FROM agent_runs WHERE id = 'wide'"); });

  storage::db().transaction([](storage::Connection& c) {
    c.exec("ALTER TABLE agent_runs DROP COLUMN turns_json");
    c.exec("ALTER TABLE agent_runs DROP COLUMN final_response");
  });
  const repo::AgentRunPage page = repo::list_visible_agent_runs({}, everyone(), 100, 0, "acme");
  ASSERT_EQ(page.total, 2);
  ASSERT_EQ(page.rows.size(), 2u);
  for (const Json& r : page.rows) {
    SCOPED_TRACE(json_str(r, "id"));
    EXPECT_FALSE(r.contains("turns_json"));
    EXPECT_FALSE(r.contains("final_response"));
    if (json_str(r, "id") == "heavy") {
      EXPECT_EQ(r["response_preview"], std::string(120, 'a') + "…");
      EXPECT_EQ(r["named_data_ids"], Json::array({"d0", "d1", "d2"}));
    } else {
      EXPECT_EQ(r["response_preview"], "候选人 d9 的情况已整理");
      EXPECT_EQ(r["named_data_ids"], Json::array({"d9"}));
    }
  }
}

// Rows written before the list columns existed are filled once, a few at
// a time; until then they read as not filled (null).
TEST_F(RunListTest, OlderRowsAreFilledOnceFromTheirTrace) {
  for (int i = 0; i < 5; ++i) {
    const Json turns = Json::array(
        {{{"assistant_tool_calls",
           Json::array({{{"id", "c"}, {"name", "db.get_candidate"},
                         {"arguments", {{"data_id", "old" + std::to_string(i)}}}}})}}});
    repo::insert_agent_run({{"id", "r" + std::to_string(i)},
                            {"tenant_id", "acme"},
                            {"trigger", "hr_adhoc"},
                            {"status", "done"},
                            {"final_response", i == 0 ? Json(std::string(300, 'z')) : Json("好")},
                            {"turns_json", turns}});
  }
  // A row already written with its columns is left as it is.
  start("fresh");
  const repo::AgentRunPage before = repo::list_visible_agent_runs({}, everyone(), 100, 0, "acme");
  int unfilled = 0;
  for (const Json& r : before.rows) unfilled += r["named_data_ids"].is_null() ? 1 : 0;
  EXPECT_EQ(unfilled, 5);

  EXPECT_EQ(repo::backfill_agent_run_list_columns(2), 5);
  EXPECT_EQ(repo::backfill_agent_run_list_columns(2), 0);
  for (int i = 0; i < 5; ++i) {
    const Json row = stored("r" + std::to_string(i));
    EXPECT_EQ(row["named_data_ids"], Json::array({"old" + std::to_string(i)}));
    EXPECT_EQ(row["response_preview"], i == 0 ? Json(std::string(120, 'z') + "…") : Json("好"));
  }
  EXPECT_EQ(stored("fresh")["named_data_ids"], Json::array());
}

// The start never waits for the back-fill: it runs on its own thread, a
// batch per transaction, and leaves every trace as it was.
TEST_F(RunListTest, TheBackfillRunsBesideTheStartNotBeforeIt) {
  const std::string heavy(60000, 'h');
  for (int i = 0; i < 700; ++i) {
    const Json turns = Json::array(
        {{{"assistant_content", i % 100 == 0 ? Json(heavy) : Json("看过")},
          {"assistant_tool_calls",
           Json::array({{{"id", "c"}, {"name", "db.get_candidate"},
                         {"arguments", {{"data_id", "old" + std::to_string(i)}}}}})}}});
    repo::insert_agent_run({{"id", "b" + std::to_string(1000 + i)},
                            {"tenant_id", "acme"},
                            {"trigger", "hr_adhoc"},
                            {"status", "done"},
                            {"final_response", "好"},
                            {"turns_json", turns}});
  }
  const Json trace_before = stored("b1000")["turns_json"];
  // The database is busy while the start goes on: the start still returns,
  // and nothing is filled yet.
  storage::db().transaction([&](storage::Connection& c) {
    c.exec("UPDATE agent_runs SET status = status WHERE id = 'b1000'");
    repo::start_agent_run_list_backfill(300);
    EXPECT_EQ(c.query_value("SELECT COUNT(*) FROM agent_runs WHERE named_data_ids IS NULL"), Json(700));
  });
  repo::wait_agent_run_list_backfill();
  for (int i : {0, 299, 300, 699}) {
    const Json row = stored("b" + std::to_string(1000 + i));
    EXPECT_EQ(row["named_data_ids"], Json::array({"old" + std::to_string(i)}));
    EXPECT_EQ(row["response_preview"], "好");
  }
  EXPECT_EQ(stored("b1000")["turns_json"], trace_before);
  // A second start finds nothing left.
  EXPECT_EQ(repo::backfill_agent_run_list_columns(), 0);
}

// The server's stop ends the pass between two batches and joins its
// thread; what was committed stays, and the next start fills the rest.
TEST_F(RunListTest, AStoppedBackfillResumesAtTheNextStart) {
  for (int i = 0; i < 25; ++i)
    repo::insert_agent_run({{"id", "s" + std::to_string(100 + i)},
                            {"tenant_id", "acme"},
                            {"trigger", "hr_adhoc"},
                            {"status", "done"},
                            {"final_response", "好"},
                            {"turns_json", Json::array()}});
  auto unfilled = [] {
    return storage::db().read([](storage::Connection& c) {
      return c.query_value("SELECT COUNT(*) FROM agent_runs WHERE named_data_ids IS NULL");
    });
  };
  // The pass waits before its third batch until it is told to stop.
  std::mutex mu;
  std::condition_variable cv;
  bool reached = false;
  repo::set_agent_run_list_backfill_hook([&](int64_t filled, const core::CancelToken& stop) {
    if (filled < 20) return;
    std::unique_lock lock(mu);
    reached = true;
    cv.notify_all();
    core::wait_for_condition(cv, lock, [] { return false; }, stop, core::Deadline::never());
  });
  repo::start_agent_run_list_backfill(10);
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return reached; });
  }
  repo::stop_agent_run_list_backfill();
  EXPECT_EQ(unfilled(), Json(5));

  repo::set_agent_run_list_backfill_hook({});
  repo::start_agent_run_list_backfill(10);
  repo::wait_agent_run_list_backfill();
  EXPECT_EQ(unfilled(), Json(0));
  EXPECT_EQ(stored("s124")["response_preview"], "好");
}

// Another program holding the write lock past the busy timeout (an
// operator's sqlite3 session) neither ends the pass nor loses a row: the
// pass waits its retry time and goes on from the rows still unfilled, as
// often as the lock is taken from it, at the first write or mid-way.
TEST_F(RunListTest, TheBackfillWaitsOutAnotherProgramsWriteLockAndResumes) {
  using namespace std::chrono_literals;
  for (int i = 0; i < 30; ++i)
    repo::insert_agent_run(
        {{"id", "w" + std::to_string(1000 + i)},
         {"tenant_id", "acme"},
         {"trigger", "hr_adhoc"},
         {"status", "done"},
         {"final_response", "好"},
         {"turns_json", Json::array({{{"assistant_tool_calls",
                                       Json::array({{{"id", "c"},
                                                     {"name", "db.get_candidate"},
                                                     {"arguments", {{"data_id", "p" + std::to_string(i)}}}}})}}})}});
  // The other program: a connection of its own to the file.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(storage::db().file().c_str(), &other), SQLITE_OK);
  auto hold = [&] { EXPECT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK); };
  auto release = [&] { EXPECT_EQ(sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK); };
  // The pass runs on this thread, whose connection gives up at once rather
  // than after its 30 s.
  storage::db().read([](storage::Connection& c) { c.exec("PRAGMA busy_timeout = 0"); });
  repo::BackfillPacing pacing;
  pacing.rows_per_write = 10;
  pacing.yield_wait = 0ms;
  pacing.pause = [](std::chrono::steady_clock::duration) {};
  std::vector<int64_t> committed;
  std::vector<std::chrono::milliseconds> waits;
  pacing.on_write = [&](const repo::BackfillWrite& w) {
    committed.push_back(w.rows);
    if (committed.size() == 1) hold();  // mid-way
  };
  pacing.busy_wait = [&](std::chrono::milliseconds d, const core::CancelToken&) {
    waits.push_back(d);
    release();  // the program ends its session while the pass waits
  };
  hold();  // before the first write
  EXPECT_EQ(repo::run_agent_run_list_backfill(300, core::CancelToken::none(), pacing), 30);
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{30s, 30s}));
  EXPECT_EQ(committed, (std::vector<int64_t>{10, 10, 10}));
  for (int i = 0; i < 30; ++i)
    EXPECT_EQ(stored("w" + std::to_string(1000 + i))["named_data_ids"],
              Json::array({"p" + std::to_string(i)}));
  sqlite3_close(other);
}

// The back-fill never keeps other writers waiting: each of its write
// transactions ends at its bound of rows, bytes or time (passing it by one
// row at most), and a write of another company or a run's started row that
// waits for the lock meanwhile goes before the back-fill's next
// transaction, and completes. Every row is filled, batch after batch.
TEST_F(RunListTest, TheBackfillNeverHoldsOthersWritesPastTheirWait) {
  using namespace std::chrono_literals;
  using Clock = std::chrono::steady_clock;
  struct Case {
    const char* label;
    int rows;
    size_t trace_chars;
    Clock::duration per_read;  // what the clock moves each time it is read
    int64_t widest;            // rows of the widest write
  };
  const repo::BackfillPacing bounds;  // the pass's own
  const std::vector<Case> cases = {
      {"many light rows: the rows bound", 2000, 300, 100us, bounds.rows_per_write},
      {"100 KB traces: the bytes bound", 300, 100000, 100us, 21},
      {"a slow disk: the time bound", 300, 300, 10ms, 5},
  };
  const std::string file = storage::db().file().native();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    storage::db().transaction([&](storage::Connection& conn) {
      conn.exec("DELETE FROM agent_runs");
      conn.exec("DELETE FROM candidates");
      // Ids as long as real ones (past any short-string buffer), so the
      // pass's cursor from one batch to the next is a real string.
      char id[32];
      for (int i = 0; i < c.rows; ++i) {
        std::snprintf(id, sizeof id, "run-4f6e7c914c55%05d", i);
        const Json turns = Json::array(
            {{{"assistant_content", std::string(c.trace_chars, 'h')},
              {"assistant_tool_calls",
               Json::array({{{"id", "c"}, {"name", "db.get_candidate"},
                             {"arguments", {{"data_id", "old" + std::to_string(i)}}}}})}}});
        repo::insert_agent_run({{"id", id},
                                {"tenant_id", "acme"},
                                {"trigger", "hr_adhoc"},
                                {"status", "done"},
                                {"final_response", "好"},
                                {"turns_json", turns}});
      }
    });
    const Json trace_before = stored("run-4f6e7c914c5500001")["turns_json"];
    int64_t row_bytes = 0;  // the largest row as the pass counts it
    storage::db().read([&](storage::Connection& conn) {
      row_bytes = conn.query_value(
                          "SELECT MAX(length(CAST(turns_json AS BLOB)) + length(id) + "
                          "length(CAST(final_response AS BLOB))) FROM agent_runs")
                      ->get<int64_t>();
    });

    Clock::time_point now{};
    bool starting = true;  // the next read of the clock opens a write
    std::vector<repo::BackfillWrite> writes;
    std::vector<Clock::duration> pauses;
    std::vector<std::thread> others;
    std::mutex mu;
    std::vector<std::string> failures;  // of the other writers
    int sent = 0, ahead = 0, waiting = 0;
    repo::BackfillPacing pacing;
    // However slow this machine, the pass waits for the writers it lets go
    // first.
    pacing.yield_wait = testing::kHangGuard;
    pacing.clock = [&] {
      if (starting) {
        starting = false;
        // The writers sent while the last write held the lock have
        // committed before this one began.
        if (waiting > 0) {
          if (storage::select_one(domains::hr::candidates_table(),
                                  storage::Where().eq("data_id", "beta" + std::to_string(waiting))) &&
              storage::select_one(domains::hr::agent_runs_table(),
                                  storage::Where().eq("id", "adhoc" + std::to_string(waiting))))
            ++ahead;
          waiting = 0;
        }
        // Every fifth write, two writers come while it holds the lock.
        if (writes.size() % 5 == 0) {
          const int n = waiting = ++sent;
          const size_t queued = storage::queued_write_transactions(file);
          others.emplace_back([&, n] {
            try {
              storage::insert(domains::hr::candidates_table(),
                              {{"data_id", "beta" + std::to_string(n)},
                               {"tenant_id", "beta"},
                               {"name", "另一家"}});
            } catch (const std::exception& e) {
              std::lock_guard lock(mu);
              failures.push_back(e.what());
            }
          });
          others.emplace_back([&, n] {
            RunRow row;
            row.id = "adhoc" + std::to_string(n);
            row.trigger = "hr_adhoc";
            row.tenant_id = "acme";
            const bool written = persist_started(row);
            std::lock_guard lock(mu);
            if (!written) failures.push_back("started row of " + row.id);
          });
          EXPECT_TRUE(testing::wait_until(
              [&] { return storage::queued_write_transactions(file) >= queued + 2; }));
        }
      }
      now += c.per_read;
      return now;
    };
    pacing.pause = [&](Clock::duration held) { pauses.push_back(held); };
    pacing.on_write = [&](const repo::BackfillWrite& w) {
      writes.push_back(w);
      starting = true;
    };
    EXPECT_EQ(repo::backfill_agent_run_list_columns(300, core::CancelToken::none(), pacing),
              c.rows);
    for (std::thread& t : others) t.join();

    EXPECT_TRUE(failures.empty()) << failures.front();
    EXPECT_GT(sent, 1);
    // The last writers may have come during the pass's last write.
    EXPECT_GE(ahead, sent - 1);
    for (int n = 1; n <= sent; ++n) {
      EXPECT_TRUE(run_row("adhoc" + std::to_string(n)).has_value()) << n;
      EXPECT_TRUE(storage::select_one(domains::hr::candidates_table(),
                                      storage::Where().eq("data_id", "beta" + std::to_string(n))))
          << n;
    }
    ASSERT_FALSE(writes.empty());
    int64_t widest = 0;
    for (const repo::BackfillWrite& w : writes) {
      widest = std::max(widest, w.rows);
      EXPECT_LE(w.rows, bounds.rows_per_write);
      EXPECT_LT(w.bytes, bounds.bytes_per_write + row_bytes);
      EXPECT_LT(w.held, bounds.write_time + c.per_read);
    }
    EXPECT_EQ(widest, c.widest);
    // After each write the pass leaves the lock as long as it held it.
    ASSERT_EQ(pauses.size(), writes.size());
    for (size_t i = 0; i < writes.size(); ++i) EXPECT_EQ(pauses[i], writes[i].held);

    EXPECT_EQ(storage::db().read([](storage::Connection& conn) {
      return conn.query_value(
          "SELECT COUNT(*) FROM agent_runs WHERE named_data_ids IS NULL AND id LIKE 'o%'");
    }),
              Json(0));
    EXPECT_EQ(stored("run-4f6e7c914c5500001")["named_data_ids"], Json::array({"old1"}));
    EXPECT_EQ(stored("run-4f6e7c914c5500001")["turns_json"], trace_before);
  }
}

}  // namespace
}  // namespace korvana::agent_service
