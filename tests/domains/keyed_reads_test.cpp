// Keyed batch reads search by their key's index: what they cost follows the
// keys they ask for, never the number of rows the company holds.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "src/domains/exam/exam_board.hpp"
#include "src/domains/hr/access/client_sight.hpp"
#include "src/auth/rbac.hpp"
#include "src/core/clock.hpp"
#include "src/domains/hr/repository/agent_runs.hpp"
#include "src/domains/hr/repository/candidates.hpp"
#include "src/domains/hr/repository/interactions.hpp"
#include "src/domains/hr/repository/interviews.hpp"
#include "src/domains/hr/repository/invites.hpp"
#include "src/domains/hr/repository/jobs.hpp"
#include "src/domains/hr/repository/pending_actions.hpp"
#include "src/domains/hr/repository/work_queue_reads.hpp"
#include "src/domains/hr/services/sync_receiver.hpp"
#include "src/domains/hr/tables/core_tables.hpp"
#include "src/domains/hr/tables/exam_tables.hpp"
#include "src/domains/hr/tables/interview_tables.hpp"
#include "tests/domains/repo_fixture.hpp"
#include "tests/domains/statement_probe.hpp"

namespace korvana::domains::hr {
namespace {

using testing::RepoTest;
using testing::StatementProbe;

class KeyedReadsTest : public RepoTest {
 protected:
  // Candidates "coA-<i>" for i in [from, to) of company coA, each with an
  // interaction, a profile, a work-pool row, an interview record and an
  // invitation session; `other` rows of company coB alongside.
  void seed_company(size_t from, size_t to, size_t other = 0) {
    storage::db().transaction([&](storage::Connection& c) {
      auto add = [&](const std::string& tenant, const std::string& id, size_t i) {
        storage::insert(c, candidates_table(),
                        {{"tenant_id", tenant}, {"data_id", id}, {"name", "候选人"}});
        storage::insert(c, interactions_table(),
                        {{"tenant_id", tenant},
                         {"data_id", id},
                         {"status", "greeted"},
                         {"ai_score", static_cast<int64_t>(i % 100)}});
        storage::insert(c, candidate_profile_v2_table(),
                        {{"tenant_id", tenant}, {"data_id", id}, {"job_id", 1}});
        storage::insert(c, candidate_work_pool_table(),
                        {{"tenant_id", tenant}, {"data_id", id}, {"job_id", 1}});
        storage::insert(c, interview_record_table(),
                        {{"tenant_id", tenant},
                         {"data_id", id},
                         {"round", 1},
                         {"match_code", tenant + std::to_string(i)}});
        storage::insert(c, auto_invite_sessions_table(),
                        {{"tenant_id", tenant}, {"data_id", id}, {"status", "initiated"}});
      };
      for (size_t i = from; i < to; ++i) add("coA", "coA-" + std::to_string(i), i);
      for (size_t i = 0; i < other; ++i) add("coB", "coB-" + std::to_string(from + i), from + i);
    });
  }
  static std::vector<std::string> ids(size_t from, size_t to) {
    std::vector<std::string> out;
    for (size_t i = from; i < to; ++i) out.push_back("coA-" + std::to_string(i));
    return out;
  }
  static Json state_batch(const std::vector<std::string>& data_ids, bool with_sight) {
    services::SyncCaller caller{"coA", 1, std::nullopt, nullptr};
    if (with_sight)
      caller.sight =
          std::make_shared<const access::ClientSight>(access::ClientSight::company_wide("coA"));
    return services::sync_candidate_state_batch(caller, {{"data_ids", data_ids}});
  }
};

struct KeyedRead {
  const char* name;
  std::function<void()> read;
  const char* table;
  const char* key;
  bool integer_key;  // the key is the table's integer primary key (SQLite's rowid)
};

// Every keyed batch read of the repository and of the client's state batch
// searches its table by the key (not by the company's index, which would
// walk every row of the company for each batch of keys).
TEST_F(KeyedReadsTest, EachKeyedBatchReadSearchesByItsKey) {
  seed_company(0, 3);
  seed(jobs_table(), {{"id", 1}, {"tenant_id", "coA"}, {"title", "岗位"}});
  seed(exam_session_table(),
       {{"id", 10}, {"tenant_id", "coA"}, {"token", "t10"}, {"question_ids_json", "[]"}});
  seed(exam_attempt_table(),
       {{"id", 20}, {"tenant_id", "coA"}, {"session_id", 10}, {"candidate_name", "甲"}});
  // A board of many takers asks for many keys at once, where a search by
  // the company's index looks cheaper to a planner without statistics.
  for (int i = 0; i < 300; ++i)
    seed(exam_attempt_table(), {{"id", 100 + i},
                                {"tenant_id", "coA"},
                                {"session_id", 10},
                                {"candidate_name", "乙"},
                                {"data_id", "coA-" + std::to_string(i)}});
  const std::vector<std::string> asked = ids(0, 3);
  const std::vector<KeyedRead> reads = {
      {"candidates", [&] { repo::candidate_rows_by_data_id(asked, "coA"); }, "candidates",
       "data_id", false},
      {"interactions", [&] { repo::interaction_rows_by_data_id(asked, "coA"); }, "interactions",
       "data_id", false},
      {"profiles", [&] { repo::profile_rows_by_data_id(asked, {"signals_json"}, "coA"); },
       "candidate_profile_v2", "data_id", false},
      {"jobs",
       [] {
         repo::job_rows_by_id({1, 2}, "coA");
       },
       "jobs", "id", true},
      {"exam sessions",
       [] {
         repo::exam_session_rows_by_id({10, 11}, "coA");
       },
       "exam_session", "id", true},
      {"exam attempts",
       [] {
         repo::exam_attempt_rows_by_id({20, 21});
       },
       "exam_attempt", "id", true},
      {"pending actions", [&] { repo::actions_for("publish_job", asked, "coA"); }, "pending_action",
       "data_id", false},
      {"open invitations", [] { repo::open_invite_session_rows(50, "coA"); },
       "auto_invite_sessions", "id", true},
      {"state batch: candidates in sight", [&] { state_batch(asked, true); }, "candidates",
       "data_id", false},
      {"state batch: interactions", [&] { state_batch(asked, false); }, "interactions", "data_id",
       false},
      {"state batch: work pool", [&] { state_batch(asked, false); }, "candidate_work_pool",
       "data_id", false},
      {"state batch: interview records", [&] { state_batch(asked, false); }, "interview_record",
       "data_id", false},
      {"state batch: invitation sessions", [&] { state_batch(asked, false); },
       "auto_invite_sessions", "data_id", false},
      {"exam board: the takers' resume files",
       [] {
         exam::build_board(
             *storage::select_one(exam_session_table(), storage::Where().eq("id", 10)), {});
       },
       "interactions", "data_id", false},
  };
  for (const KeyedRead& r : reads) {
    SCOPED_TRACE(r.name);
    StatementProbe probe;
    r.read();
    const std::string table = r.table;
    std::vector<std::string> keyed;
    for (const std::string& sql : probe.statements("FROM " + table + " WHERE "))
      if (sql.find(std::string(" ") + r.key + " IN (?") != std::string::npos) keyed.push_back(sql);
    ASSERT_EQ(keyed.size(), 1u) << "one keyed read of " << table;
    const std::string& sql = keyed.front();
    bool searched = false;
    for (const std::string& line : probe.plan(sql)) {
      SCOPED_TRACE(sql + " => " + line);
      if (line.find(" " + table + " ") == std::string::npos) continue;
      const std::string key = r.key;
      const bool by_key = line.find("(" + key + "=?") != std::string::npos ||
                          line.find(" AND " + key + "=?") != std::string::npos ||
                          (r.integer_key && line.find("(rowid=?)") != std::string::npos);
      EXPECT_EQ(line.rfind("SEARCH " + table + " USING ", 0), 0u);
      EXPECT_TRUE(by_key);
      searched = true;
    }
    EXPECT_TRUE(searched) << sql;
  }
}

// Reading every candidate of a company by key (the workbench's queue) does
// work in proportion to the candidates: ten times the rows take at most
// twelve times the steps, where a search of the company's index per batch
// of keys takes about a hundred times.
TEST_F(KeyedReadsTest, ReadingEveryCandidateByKeyGrowsWithTheCandidates) {
  const size_t n = 400;
  auto steps_for_all = [&](size_t count) {
    const std::vector<std::string> all = ids(0, count);
    StatementProbe probe;
    const auto cands = repo::candidate_rows_by_data_id(all, "coA");
    const auto inters = repo::interaction_rows_by_data_id(all, "coA");
    const auto profiles = repo::profile_rows_by_data_id(all, {"job_id"}, "coA");
    EXPECT_EQ(cands.size(), count);
    EXPECT_EQ(inters.size(), count);
    EXPECT_EQ(profiles.size(), count);
    return std::vector<int64_t>{probe.steps("FROM candidates "), probe.steps("FROM interactions "),
                                probe.steps("FROM candidate_profile_v2 ")};
  };
  seed_company(0, n, n / 4);
  const auto small = steps_for_all(n);
  seed_company(n, 10 * n, n / 4);
  const auto large = steps_for_all(10 * n);
  const char* tables[] = {"candidates", "interactions", "candidate_profile_v2"};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(tables[i]);
    ASSERT_GT(small[i], 0);
    RecordProperty(std::string(tables[i]) + "_steps", std::to_string(small[i]) + " at " +
                                                          std::to_string(n) + " rows, " +
                                                          std::to_string(large[i]) + " at 10x");
    EXPECT_LE(large[i], 12 * small[i]) << small[i] << " steps at " << n << " rows";
  }
}

// The client's state batch examines what its ids name: at a fixed batch
// size its steps stay flat while the company's tables grow tenfold, with and
// without the sight check's read of the candidates.
TEST_F(KeyedReadsTest, StateBatchStepsStayFlatAsTheTablesGrow) {
  const size_t n = 300;
  const std::vector<std::string> batch = ids(100, 200);
  struct Measure {
    bool sight;
    int64_t small = 0;
  };
  std::vector<Measure> measures = {{false}, {true}};
  auto steps = [&](bool sight) {
    StatementProbe probe;
    const Json out = state_batch(batch, sight);
    EXPECT_EQ(out["items"].size(), batch.size());
    EXPECT_EQ(out["items"]["coA-150"]["interaction_status"], "greeted");
    return probe.steps();
  };
  seed_company(0, n, n);
  for (Measure& m : measures) m.small = steps(m.sight);
  seed_company(n, 10 * n, 9 * n);
  for (const Measure& m : measures) {
    SCOPED_TRACE(m.sight ? "with sight" : "company token");
    ASSERT_GT(m.small, 0);
    const int64_t large = steps(m.sight);
    RecordProperty(m.sight ? "with_sight_steps" : "company_token_steps",
                   std::to_string(m.small) + " at " + std::to_string(n) + " rows, " +
                       std::to_string(large) + " at 10x");
    EXPECT_LE(large, m.small + m.small / 4) << m.small << " steps at " << n << " rows";
  }
}

// The run list reads a page and its total from the list's indexes alone:
// with heavy traces stored, no statement of the list reads a row of the
// table, none sorts, and the page's work follows its limit, not the runs
// stored, whatever the filters and the viewer's sight.
TEST_F(KeyedReadsTest, TheRunListReadsThePageFromItsIndexAlone) {
  seed_company(0, 3);
  const std::string heavy(100000, 'h');
  auto add_runs = [&](int from, int to) {
    storage::db().transaction([&](storage::Connection& c) {
      for (int i = from; i < to; ++i) {
        const bool big = i % 40 == 0;
        storage::insert(c, agent_runs_table(),
                        {{"id", "run" + std::to_string(100000 + i)},
                         {"tenant_id", i % 5 == 4 ? "coB" : "coA"},
                         {"trigger", i % 2 ? "hr_adhoc" : "scheduled"},
                         {"data_id", "coA-" + std::to_string(i % 3)},
                         {"status", "done"},
                         {"owner_user_id", i % 4},
                         {"final_response", big ? heavy : "好"},
                         {"turns_json", Json::array({{{"assistant_content", big ? heavy : "看"}}})},
                         {"response_preview", "好"},
                         {"named_data_ids", Json::array({"coA-1"})},
                         {"started_at", core::to_stored_text(now() + std::chrono::seconds(i))}});
      }
    });
  };
  struct Case {
    const char* label;
    repo::AgentRunFilter filter;
    auth::SqlCondition visible;
  };
  const auth::SqlCondition everyone{"1=1", {}};
  const auth::SqlCondition own{
      "(candidates.owner_user_id = ? OR (candidates.data_id IS NULL AND "
      "agent_runs.owner_user_id = ?) OR agent_runs.owner_user_id = ?)",
      {7, 1, 1}};
  const std::vector<Case> cases = {
      {"every run", {}, everyone},
      {"one candidate's", {"coA-0", std::nullopt}, everyone},
      {"one trigger's", {std::nullopt, "hr_adhoc"}, everyone},
      {"both filters, an hr user's sight", {"coA-1", "hr_adhoc"}, own},
      {"an hr user's sight", {}, own},
  };
  auto measure = [&] {
    std::vector<int64_t> steps;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.label);
      StatementProbe probe;
      const repo::AgentRunPage page = repo::list_visible_agent_runs(c.filter, c.visible, 20, 0, "coA");
      EXPECT_FALSE(page.rows.empty());
      const std::vector<std::string> statements = probe.statements("FROM agent_runs");
      EXPECT_EQ(statements.size(), 2u);  // the page and its total
      for (const std::string& sql : statements)
        for (const std::string& line : probe.plan(sql)) {
          SCOPED_TRACE(sql + " => " + line);
          EXPECT_EQ(line.find("TEMP B-TREE"), std::string::npos);
          if (line.find(" agent_runs ") != std::string::npos) {
            EXPECT_NE(line.find("USING COVERING INDEX ix_agent_runs_list"), std::string::npos);
          }
        }
      steps.push_back(probe.steps("LIMIT ? OFFSET ?"));
    }
    return steps;
  };
  add_runs(0, 300);
  const std::vector<int64_t> small = measure();
  add_runs(300, 3000);
  const std::vector<int64_t> large = measure();
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].label);
    ASSERT_GT(small[i], 0);
    EXPECT_LE(large[i], small[i] + small[i] / 4) << small[i] << " steps at 300 runs";
  }

  // The pages of the file the list reads (the page and its total, overflow
  // pages included) do not follow how many candidates the runs name.
  sqlite3* const handle = static_cast<sqlite3*>(
      storage::db().read([](storage::Connection& c) { return c.raw_handle(); }));
  auto pages_read = [&] {
    std::vector<int64_t> pages;
    for (const Case& c : cases) {
      int hit = 0, miss = 0, high = 0;
      sqlite3_db_status(handle, SQLITE_DBSTATUS_CACHE_HIT, &hit, &high, 1);
      sqlite3_db_status(handle, SQLITE_DBSTATUS_CACHE_MISS, &miss, &high, 1);
      repo::list_visible_agent_runs(c.filter, c.visible, 1, 0, "coA");
      sqlite3_db_status(handle, SQLITE_DBSTATUS_CACHE_HIT, &hit, &high, 1);
      sqlite3_db_status(handle, SQLITE_DBSTATUS_CACHE_MISS, &miss, &high, 1);
      pages.push_back(hit + miss);
    }
    return pages;
  };
  auto name_candidates = [&](int count) {
    Json named = Json::array();
    for (int k = 0; k < count; ++k) named.push_back("coA-named-" + std::to_string(k));
    storage::db().transaction([&](storage::Connection& c) {
      storage::update(c, agent_runs_table(), {{"named_data_ids", named}},
                      storage::Where().eq("tenant_id", "coA"));
    });
  };
  name_candidates(20);
  const std::vector<int64_t> few = pages_read();
  name_candidates(200);
  const std::vector<int64_t> many = pages_read();
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].label);
    ASSERT_GT(few[i], 0);
    EXPECT_LE(many[i], few[i] + few[i] / 4) << few[i] << " pages with 20 named per run";
  }

  // A viewer who is not company-wide: the list walks the runs of the
  // candidates they see and their own runs without a candidate, so it
  // answers what the company's walk with their sight answers, and their
  // list's steps stay flat while the company's runs grow tenfold. User 7
  // owns one candidate (a third of the runs); user 8 owns none and sees
  // only their own runs without a candidate.
  storage::update(candidates_table(), {{"owner_user_id", 7}},
                  storage::Where().eq("tenant_id", "coA").eq("data_id", "coA-2"));
  storage::db().transaction([&](storage::Connection& c) {
    for (int i = 0; i < 6; ++i)
      storage::insert(c, agent_runs_table(),
                      {{"id", "own" + std::to_string(i)},
                       {"tenant_id", "coA"},
                       {"trigger", "hr_adhoc"},
                       {"data_id", i % 2 ? Json("gone-" + std::to_string(i)) : Json()},
                       {"status", "done"},
                       {"owner_user_id", 7 + i % 2},
                       {"response_preview", "好"},
                       {"named_data_ids", Json::array()},
                       {"started_at", core::to_stored_text(now() + std::chrono::seconds(7 * i))}});
  });
  auto seen_by = [](int64_t user) {
    return auth::SqlCondition{"candidates.owner_user_id = ?", {user}};
  };
  auto as_combined = [](int64_t user) {
    return auth::SqlCondition{"((candidates.data_id IS NOT NULL AND (candidates.owner_user_id = ?)) "
                              "OR (candidates.data_id IS NULL AND agent_runs.owner_user_id = ?))",
                              {user, user}};
  };
  const std::vector<repo::AgentRunFilter> filters = {
      {}, {"coA-2", std::nullopt}, {std::nullopt, "hr_adhoc"}, {"gone-1", std::nullopt}};
  for (const int64_t user : {7, 8}) {
    for (const repo::AgentRunFilter& f : filters) {
      for (const int64_t offset : {0, 5, 995}) {
        SCOPED_TRACE("user " + std::to_string(user) + " offset " + std::to_string(offset) +
                     " data_id " + f.data_id.value_or("-") + " trigger " + f.trigger.value_or("-"));
        const repo::AgentRunPage walked =
            repo::list_visible_agent_runs(f, as_combined(user), 20, offset, "coA");
        const repo::AgentRunPage seen =
            repo::list_agent_runs_in_sight(f, seen_by(user), user, 20, offset, "coA");
        EXPECT_EQ(seen.total, walked.total);
        EXPECT_EQ(seen.rows, walked.rows);
      }
    }
  }
  auto limited_steps = [&] {
    StatementProbe probe;
    const repo::AgentRunPage page = repo::list_agent_runs_in_sight({}, seen_by(8), 8, 20, 0, "coA");
    EXPECT_EQ(page.total, 3);
    EXPECT_EQ(page.rows.size(), 3u);
    return probe.steps("FROM agent_runs");
  };
  const int64_t at_3000 = limited_steps();
  storage::db().transaction([&](storage::Connection& c) {
    for (int i = 3000; i < 30000; ++i)
      storage::insert(c, agent_runs_table(),
                      {{"id", "run" + std::to_string(100000 + i)},
                       {"tenant_id", "coA"},
                       {"trigger", i % 2 ? "hr_adhoc" : "scheduled"},
                       {"data_id", "coA-" + std::to_string(i % 3)},
                       {"status", "done"},
                       {"owner_user_id", i % 4},
                       {"response_preview", "好"},
                       {"named_data_ids", Json::array({"coA-1"})},
                       {"started_at", core::to_stored_text(now() + std::chrono::seconds(i))}});
  });
  const int64_t at_30000 = limited_steps();
  ASSERT_GT(at_3000, 0);
  RecordProperty("limited_user_steps",
                 std::to_string(at_3000) + " at 3000 runs, " + std::to_string(at_30000) + " at 30000");
  EXPECT_LE(at_30000, at_3000 + at_3000 / 4);
}

// The work queue classifies a whole company from index entries alone: for
// every sight, each of its walks, its interview records and the day's
// screened count read an index that holds what they ask (a covering one,
// or a partial one whose condition the query states), in key order without
// a sort, and never a table row: their cost follows the company's index
// entries, not the width of its rows (transcripts, analyses, resumes).
TEST_F(KeyedReadsTest, TheQueueWalksIndexesAloneForEverySight) {
  seed_company(0, 30, 10);
  // Owners 0 to 2 and teams 0 to 3 over coA's candidates (rows 1 to 30).
  storage::db().transaction([](storage::Connection& c) {
    c.exec_script("UPDATE candidates SET owner_user_id = rowid % 3, team_id = rowid % 4");
    return 0;
  });
  struct Case {
    const char* label;
    auth::SqlCondition visible;
    size_t rows;
  };
  const std::vector<Case> cases = {{"the whole company", {"1=1", {}}, 30},
                                   {"own candidates", {"c.owner_user_id = ?", {1}}, 10},
                                   {"teams", {"c.team_id IN (?, ?)", {1, 2}}, 16}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    StatementProbe probe;
    size_t rows = 0, with_inter = 0;
    repo::for_each_work_queue_fact("coA", c.visible, [&](const repo::WorkQueueFactView& f) {
      ++rows;
      with_inter += f.has_inter;
    });
    EXPECT_EQ(rows, c.rows);
    EXPECT_EQ(with_inter, c.rows);
    repo::screened_profile_rows("coA", c.visible, "2000-01-01 00:00:00", "2100-01-01 00:00:00", 0,
                                std::nullopt, true);
    const std::vector<std::string> statements = probe.statements("SELECT");
    EXPECT_EQ(statements.size(), 7u);  // five walks, the transcripts' ids and the count
    for (const std::string& sql : statements)
      for (const std::string& line : probe.plan(sql)) {
        SCOPED_TRACE(sql + " => " + line);
        EXPECT_EQ(line.find("TEMP B-TREE"), std::string::npos);
        const bool index_alone = line.find("USING COVERING INDEX") != std::string::npos ||
                                 line.find("USING INDEX ix_interactions_stage3 ") != std::string::npos ||
                                 line.find("USING INDEX ix_profile_v2_signals ") != std::string::npos ||
                                 line.find("USING INDEX ix_interview_record_transcript ") != std::string::npos;
        EXPECT_TRUE(index_alone);
      }
  }
}

// Each candidate's latest interview record is the last one in round order
// that is not "needs_review", whatever order the records were made in; a
// sight that sees a few candidates far apart gets the very facts the whole
// company's walk gives them, and its walks jump between them: their steps
// stay near flat while the company grows tenfold (stepping through it
// would grow them tenfold).
TEST_F(KeyedReadsTest, ASparseSightSeesTheCompanysFactsWithoutWalkingTheCompany) {
  struct Facts {
    bool has_inter, profiled, has_latest, transcript;
    int64_t latest_id;
    std::string latest_status;
    bool operator==(const Facts&) const = default;
  };
  const std::vector<std::string> seen = {"coA-1", "coA-150", "coA-299"};
  const auth::SqlCondition sparse{"c.data_id IN (?, ?, ?)", {seen[0], seen[1], seen[2]}};
  const auto walk = [](const auth::SqlCondition& visible) {
    std::map<std::string, Facts> out;
    repo::for_each_work_queue_fact("coA", visible, [&](const repo::WorkQueueFactView& f) {
      out[std::string(f.data_id)] = {f.has_inter, f.profiled, f.has_latest, f.latest_transcript,
                                     f.latest_id, std::string(f.latest_status)};
    });
    return out;
  };
  const auto walk_steps = [&] {
    StatementProbe probe;
    EXPECT_EQ(walk(sparse).size(), seen.size());
    return probe.steps("ORDER BY data_id");  // every walk but the candidates'
  };
  seed_company(0, 300);
  auto record_id = [](const std::string& data_id, int64_t round) {
    return storage::db().read([&](storage::Connection& c) {
      return c.query_value("SELECT id FROM interview_record WHERE data_id = ? AND round = ?",
                           {data_id, round})->get<int64_t>();
    });
  };
  storage::db().transaction([](storage::Connection& c) {
    // coA-1: a later round under review leaves round 1 the latest.
    c.exec("INSERT INTO interview_record (tenant_id, data_id, round, status) VALUES "
           "('coA', 'coA-1', 2, 'needs_review')");
    // coA-150: round 3 made before round 2, with a transcript.
    c.exec("INSERT INTO interview_record (tenant_id, data_id, round, status, transcript_text) "
           "VALUES ('coA', 'coA-150', 3, 'completed', 'HR: 你好')");
    c.exec("INSERT INTO interview_record (tenant_id, data_id, round, status) VALUES "
           "('coA', 'coA-150', 2, 'no_show')");
    // coA-299: its only record under review: none counts.
    c.exec("UPDATE interview_record SET status = 'needs_review' WHERE data_id = 'coA-299'");
    return 0;
  });
  const std::map<std::string, Facts> company = walk({"1=1", {}});
  const std::map<std::string, Facts> expected = {
      {"coA-1", {true, false, true, false, record_id("coA-1", 1), "scheduled"}},
      {"coA-150", {true, false, true, true, record_id("coA-150", 3), "completed"}},
      {"coA-299", {true, false, false, false, 0, ""}}};
  for (const auto& [data_id, facts] : expected) {
    SCOPED_TRACE(data_id);
    EXPECT_TRUE(company.at(data_id) == facts);
  }
  const std::map<std::string, Facts> few = walk(sparse);
  for (const std::string& data_id : seen) {
    SCOPED_TRACE(data_id);
    EXPECT_TRUE(few.at(data_id) == company.at(data_id));
  }
  const int64_t small = walk_steps();
  seed_company(300, 3000);
  const int64_t large = walk_steps();
  ASSERT_GT(small, 0);
  EXPECT_LE(large, 2 * small) << small << " steps at 300 candidates";
  EXPECT_TRUE(walk(sparse) == few);
}

}  // namespace
}  // namespace korvana::domains::hr
