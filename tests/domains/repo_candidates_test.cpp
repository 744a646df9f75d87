/*
 * Exercises how candidate rows are written and how people are found again by name. Writing through
 * upsert_candidate completes job, owner and team from the jobs table, protects a source once
 * stored, and marks chat rows that stem from an earlier greeting. The name readers then decide
 * whether somebody was already engaged, resolve a name to a row, or list the names that hold a
 * text. The last of these relies on search keys stored beside each name, so its test changes names
 * through the table layer and through raw SQL and compares what becomes of the keys.
 */
#include <algorithm>

#include "src/context/tenant.hpp"
#include "src/core/cancel.hpp"
#include "src/core/name_fold.hpp"
#include "src/domains/hr/repository/candidates.hpp"
#include "src/domains/hr/tables/core_tables.hpp"
#include "src/domains/hr/tables/interview_tables.hpp"
#include "tests/domains/repo_fixture.hpp"

namespace korvana::domains::hr {
namespace {

using testing::RepoTest;

// Both helpers insert through the table layer and bypass the repository, so a test can set up
// states that upsert_candidate would complete or refuse. Rows land in the default tenant unless
// the extra fields name another.
class RepoCandidatesTest : public RepoTest {
 protected:
  // The id and name are set last and win over equal keys in extra; everything else in extra, such
  // as tenant_id or source, goes into the row as given.
  void candidate(const std::string& id, const std::string& name, Json extra = Json::object()) {
    extra["data_id"] = id;
    extra["name"] = name;
    seed(candidates_table(), extra);
  }
  void interaction(const std::string& id, Json fields) {
    fields["data_id"] = id;
    seed(interactions_table(), fields);
  }
};

TEST_F(RepoCandidatesTest, UpsertCompletesTheRecordAndKeepsFillOnceFields) {
  // Jobs 1 and 2 are both active and share a title, so the title alone cannot decide: owner 7 has
  // to lead to job 2 with team 3, not to job 1. Job 3 exists only to show that an inactive title
  // match leaves job_id null.
  seed(jobs_table(), {{"id", 1}, {"title", "Java 工程师"}, {"owner_user_id", 5}, {"team_id", 2}});
  seed(jobs_table(), {{"id", 2}, {"title", "Java 工程师"}, {"owner_user_id", 7}, {"team_id", 3}});
  seed(jobs_table(), {{"id", 3}, {"title", "已关闭岗位"}, {"is_active", false}});
  struct Case {
    const char* what;
    Json record;
    Json expected;  // columns of the stored row
  };
  const std::vector<Case> cases = {
      {"title placed on the owner's own job, team from it",
       {{"job", "Java 工程师"}, {"owner_user_id", 7}},
       {{"job_id", 2}, {"owner_user_id", 7}, {"team_id", 3}}},
      {"owner and team follow the job", {{"job_id", 2}}, {{"owner_user_id", 7}, {"team_id", 3}}},
      {"a given owner stays, the missing team is filled",
       {{"job_id", 2}, {"owner_user_id", 9}},
       {{"owner_user_id", 9}, {"team_id", 3}}},
      {"an inactive job is not a match",
       {{"job", "已关闭岗位"}},
       {{"job_id", nullptr}, {"job", "已关闭岗位"}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Json record = c.record;
    // A fresh id per case makes each upsert create a row, which keeps the rules for known rows,
    // tested further down, out of these results.
    record["data_id"] = "u" + std::to_string(++n);
    repo::upsert_candidate(record);
    auto row = repo::get_candidate(record["data_id"].get<std::string>());
    ASSERT_TRUE(row);
    // Only the columns named in expected are compared; the rest of the stored row is left open.
    for (const auto& [k, v] : c.expected.items()) EXPECT_EQ((*row)[k], v) << k;
  }

  // Known rows: a stored source is never replaced, an empty one is filled,
  // a null value clears, keys that are no column are ignored.
  candidate("k1", "甲", {{"source", "boss"}, {"job", "旧岗位"}});
  candidate("k2", "乙", {{"source", ""}});
  Json r1 = {{"data_id", "k1"}, {"source", "mail"}, {"job", nullptr}, {"not_a_column", 1}};
  repo::upsert_candidate(r1);
  Json r2 = {{"data_id", "k2"}, {"source", "mail"}};
  repo::upsert_candidate(r2);
  EXPECT_EQ((*repo::get_candidate("k1"))["source"], "boss");
  EXPECT_TRUE((*repo::get_candidate("k1"))["job"].is_null());
  EXPECT_EQ((*repo::get_candidate("k2"))["source"], "mail");
  // A new row with such a key is refused.
  Json bad = {{"data_id", "k3"}, {"not_a_column", 1}};
  EXPECT_THROW(repo::upsert_candidate(bad), std::invalid_argument);
}

// A chat row is marked when its name belongs to exactly one recommend row and that row was
// greeted. Two recommend rows are called 李娜 and just one of them was greeted, yet chat2 stays
// unmarked: the doubt is about which person it is, so the ungreeted namesake counts too.
TEST_F(RepoCandidatesTest, ChatRowOfTheSingleGreetedRecommendRowIsMarked) {
  candidate("geek:1", "王伟", {{"source", "recommend"}});
  interaction("geek:1", {{"greeted_at", "2026-12-13 02:00:00.000000"}});
  candidate("geek:2", "李娜", {{"source", "recommend"}});
  candidate("geek:3", "李娜", {{"source", "recommend"}});
  interaction("geek:2", {{"greeted_at", "2026-12-13 02:00:00.000000"}});
  Json one = {{"data_id", "chat1"}, {"name", "王伟"}, {"source", "boss"}};
  Json two = {{"data_id", "chat2"}, {"name", "李娜"}, {"source", "boss"}};
  repo::upsert_candidate(one);
  repo::upsert_candidate(two);
  EXPECT_EQ((*repo::get_candidate("chat1"))["via_active_sourcing"], true);
  EXPECT_EQ((*repo::get_candidate("chat2"))["via_active_sourcing"], false);
  // The mark is a column of its own and does not rewrite where the chat row came from.
  EXPECT_EQ((*repo::get_candidate("chat1"))["source"], "boss");
}

// Each seeded person stands for one kind of evidence: a greeting time without a status, a replied
// status, or an interview record without an interaction. The counterparts are a row that is merely
// new, a row of another tenant, and a masked name whose greeting must not count because many
// people share it.
TEST_F(RepoCandidatesTest, PriorEngagementLeansTowardsEngagedButIgnoresMaskedNames) {
  candidate("m1", "张女士");
  interaction("m1", {{"status", "greeted"}, {"greeted_at", "2026-12-13 02:00:00.000000"}});
  candidate("n1", "赵六");
  interaction("n1", {{"status", "new"}});
  candidate("g1", "钱七");
  interaction("g1", {{"greeted_at", "2026-12-13 02:00:00.000000"}});
  candidate("s1", "孙八");
  interaction("s1", {{"status", "replied"}});
  candidate("i1", "周九");
  seed(interview_record_table(), {{"data_id", "i1"}});
  candidate("o1", "吴十", {{"tenant_id", "other"}});
  interaction("o1", {{"tenant_id", "other"}, {"status", "greeted"}});
  struct Case {
    const char* name;
    bool engaged;
  };
  // Names are compared after trimming, so " 钱七" matches and " 张女士 " is still recognised as masked.
  // An empty name answers false instead of matching something.
  for (const Case& c : std::vector<Case>{{"张女士", false},
                                         {" 张女士 ", false},
                                         {"赵六", false},
                                         {"钱七", true},
                                         {" 钱七", true},
                                         {"孙八", true},
                                         {"周九", true},
                                         {"吴十", false},
                                         {"", false},
                                         {"无此人", false}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(repo::name_has_prior_engagement(c.name), c.engaged);
  }
  // The title counts as a mask behind a bare surname, whether 张 or 欧阳. Behind the full name 欧阳修 it
  // does not, and the title alone is no masked name either.
  EXPECT_TRUE(repo::is_masked_name("欧阳女士"));
  EXPECT_FALSE(repo::is_masked_name("欧阳修女士"));
  EXPECT_FALSE(repo::is_masked_name("女士"));
}

TEST_F(RepoCandidatesTest, NameLookupsRefuseAmbiguity) {
  candidate("a", "陈先生", {{"job_id", 4}});
  candidate("b", "陈先生", {{"job_id", 4}});
  candidate("c", "陈先生", {{"job_id", 5}});
  // Rows a and b share both name and job 4, so no single row can be meant and the answer is empty;
  // job 5 leaves just c. A job id of 0 and an empty name find nothing.
  EXPECT_FALSE(repo::find_data_id_by_name_and_job("陈先生", 4));
  EXPECT_EQ(repo::find_data_id_by_name_and_job("陈先生", 5), "c");
  EXPECT_FALSE(repo::find_data_id_by_name_and_job("陈先生", 0));
  EXPECT_FALSE(repo::find_data_id_by_name_and_job("", 5));
  // Without a job the lookup still answers although three rows share the name. Which of them it
  // picks is not checked here, so callers should not depend on it.
  EXPECT_TRUE(repo::find_data_id_by_name("陈先生"));
  EXPECT_FALSE(repo::find_data_id_by_name(""));
  // An empty tenant means the current one.
  context::TenantScope scope("acme");
  // The scope stays in force until the test ends. The rows belong to the default tenant, so the
  // empty argument now looks in acme and finds none, while naming the tenant outright overrides
  // the scope.
  EXPECT_FALSE(repo::find_data_id_by_name("陈先生", ""));
  EXPECT_TRUE(repo::find_data_id_by_name("陈先生", "default"));
}

TEST_F(RepoCandidatesTest, EngagedBySurnameStopsAtTheLimitAndMatchesTheLiteralPrefix) {
  for (int i = 0; i < 7; ++i) {
    std::string id = "l" + std::to_string(i);
    candidate(id, "刘" + std::to_string(i), {{"base_info", "info" + std::to_string(i)}});
    interaction(id, {{"status", "greeted"}});
  }
  candidate("l-new", "刘新", {});
  interaction("l-new", {{"status", "new"}});
  // Seven greeted rows exist and the default limit cuts the answer to five, starting with the row
  // seeded first.
  auto five = repo::engaged_records_by_surname("刘");
  ASSERT_EQ(five.size(), 5u);
  EXPECT_EQ(five[0].base_info, "info0");
  // A limit of 10 leaves room for all eight people called 刘, but l-new is only new and not
  // engaged, so seven remain.
  EXPECT_EQ(repo::engaged_records_by_surname("刘", {}, 10).size(), 7u);

  // "%" and "_" in the surname are literal.
  candidate("p1", "%x", {});
  seed(interview_record_table(), {{"data_id", "p1"}});
  candidate("p2", "_y", {});
  seed(interview_record_table(), {{"data_id", "p2"}});
  auto percent = repo::engaged_records_by_surname("%");
  ASSERT_EQ(percent.size(), 1u);
  EXPECT_EQ(percent[0].data_id, "p1");
  auto underscore = repo::engaged_records_by_surname("_");
  ASSERT_EQ(underscore.size(), 1u);
  EXPECT_EQ(underscore[0].data_id, "p2");
  // A blank surname trims to an empty prefix, which would fit every name, so it has to return
  // nothing.
  EXPECT_TRUE(repo::engaged_records_by_surname(" ").empty());
}

// The company's names that hold a name are found however either is written
// (letter case, marks composed or apart, compatibility and full-width
// forms), also on rows stored before names had search keys, which the
// start's fill then keys; a key a writer hands in is never stored.
TEST_F(RepoCandidatesTest, NamesHoldingANameAreFoundHoweverTheyAreWritten) {
  candidate("t1", "Tom");
  candidate("t2", "汤姆", {{"real_name", "TÖM LEE"}});
  // An o followed by the combining diaeresis U+0308, the decomposed spelling of ö.
  candidate("t3", "To\u0308m Ng");
  // U+212A is the Kelvin sign, which Unicode compatibility folding turns into a plain k; that is
  // why Kai finds this row.
  candidate("t4", "\u212Aai Wu");
  candidate("t5", "ＴＯＭＭＹ");
  candidate("t6", "Bo");
  // A client's push naming the key column: the key follows the name.
  candidate("t7", "Anna", {{"name_key", "tom"}});
  candidate("old", "BÖ LI");
  // Names that are not text, as a client may push them: stored as their
  // JSON text, keyed by exactly that text.
  seed(candidates_table(), {{"data_id", "t8"}, {"name", Json::array({"Tom Lee"})}});
  seed(candidates_table(),
       {{"data_id", "t9"}, {"name", "Cy"}, {"real_name", Json{{"n", "Töm"}}}});
  // Raw SQL clears both keys, because an insert through the table layer has just computed them.
  // This puts the row into the state from before keys existed.
  storage::db().transaction([](storage::Connection& c) {
    return c.exec("UPDATE candidates SET name_key = NULL, real_name_key = NULL "
                  "WHERE data_id = 'old'");
  });
  struct Case {
    const char* text;
    std::vector<std::string> found;
  };
  // A row matching by either of its names contributes both: t2 matches through TÖM LEE and also
  // lists 汤姆. Anna appears only under her own name, which shows that the pushed key tom was not
  // used.
  const std::vector<Case> cases = {
      {"Töm",
       {"Tom", "汤姆", "TÖM LEE", "To\u0308m Ng", "ＴＯＭＭＹ", "[\"Tom Lee\"]", "Cy",
        "{\"n\": \"Töm\"}"}},
      {"tom",
       {"Tom", "汤姆", "TÖM LEE", "To\u0308m Ng", "ＴＯＭＭＹ", "[\"Tom Lee\"]", "Cy",
        "{\"n\": \"Töm\"}"}},
      {"Kai", {"\u212Aai Wu"}},
      {"bo li", {"BÖ LI"}},  // a row without keys yet
      {"Anna", {"Anna"}},
  };
  // Runs once before and once after the fill, so the same answers are required from a row folded
  // while reading and from one found by its stored key. Both sides are sorted because the order of
  // the names is not what is tested.
  auto check = [&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.text);
      repo::NamesHolding got = repo::candidate_names_holding(c.text, "none", 20);
      EXPECT_TRUE(got.complete);
      std::sort(got.names.begin(), got.names.end());
      std::vector<std::string> want = c.found;
      std::sort(want.begin(), want.end());
      EXPECT_EQ(got.names, want);
    }
  };
  check();
  // Only old lacks the keys it should have, so the first fill counts 1 and the second 0. Rows
  // without a real name keep a null real_name_key and are not counted. BÖ LI becomes bo li: lower
  // case, without the mark.
  EXPECT_EQ(repo::fill_candidate_name_keys(2, core::CancelToken()), 1);
  EXPECT_EQ(storage::db().read([](storage::Connection& c) {
    return c.query_value("SELECT name_key FROM candidates WHERE data_id = 'old'");
  }),
            Json("bo li"));
  check();
  EXPECT_EQ(repo::fill_candidate_name_keys(2, core::CancelToken()), 0);
  // A rename keeps the key with the name.
  storage::update(candidates_table(), {{"name", "Tomás"}}, storage::Where().eq("data_id", "t6"));
  // Tomás folds to tomas and so holds toma; tom, tom lee and tommy do not.
  EXPECT_EQ(repo::candidate_names_holding("TOMA", "none", 20).names,
            std::vector<std::string>{"Tomás"});
  // Every stored key is the key of exactly the stored name.
  auto keys = [] {
    return storage::db().read([](storage::Connection& c) {
      return c.query("SELECT data_id, name, name_key, real_name, real_name_key FROM candidates "
                     "ORDER BY data_id");
    });
  };
  for (const Json& row : keys()) {
    SCOPED_TRACE(row.dump());
    for (const char* col : {"name", "real_name"}) {
      const Json& key = row[std::string(col) + "_key"];
      // A null key makes no statement about its name, for example where there is no real name, so
      // only keys that are present are compared.
      if (key.is_null()) continue;
      EXPECT_EQ(key, core::name_search_key(row[col].is_string() ? row[col].get<std::string>() : ""));
    }
  }
  // A name changed behind the application (the operator's sqlite3) loses
  // its key and is folded as read; the application's own rename keeps its
  // key when the key changes, and is folded as read when it does not.
  storage::db().transaction([](storage::Connection& c) {
    c.exec("UPDATE candidates SET name = 'Zed' WHERE data_id = 't1'");
    return c.exec("UPDATE candidates SET real_name = 'Ann' WHERE data_id = 't2'");
  });
  // ＴＯＭＭＹ and Tommy both fold to tommy, so the key does not change and this rename ends with a
  // null key. The next one goes from tomas to bo, and its new key stays.
  storage::update(candidates_table(), {{"name", "Tommy"}}, storage::Where().eq("data_id", "t5"));
  storage::update(candidates_table(), {{"name", "Bo"}}, storage::Where().eq("data_id", "t6"));
  auto key_of = [](const char* id) {
    return storage::db().read([&](storage::Connection& c) {
      return c.query_value("SELECT name_key FROM candidates WHERE data_id = ?", {std::string(id)})
          .value_or(Json());
    });
  };
  EXPECT_TRUE(key_of("t1").is_null());
  EXPECT_TRUE(storage::db().read([](storage::Connection& c) {
    return c.query_value("SELECT real_name_key FROM candidates WHERE data_id = 't2'").value_or(Json());
  }).is_null());
  EXPECT_TRUE(key_of("t5").is_null());
  EXPECT_EQ(key_of("t6"), Json("bo"));
  std::vector<std::string> zed = repo::candidate_names_holding("zed", "none", 20).names;
  EXPECT_EQ(zed, std::vector<std::string>{"Zed"});
  std::vector<std::string> tom = repo::candidate_names_holding("tom", "none", 20).names;
  // binary_search needs a sorted range. Tommy is found although t5 has no key now; Zed is gone
  // from the answer with the old key of t1, and 汤姆 is gone because the real name of t2 is now Ann.
  std::sort(tom.begin(), tom.end());
  EXPECT_TRUE(std::binary_search(tom.begin(), tom.end(), "Tommy"));
  EXPECT_FALSE(std::binary_search(tom.begin(), tom.end(), "Zed"));
  EXPECT_FALSE(std::binary_search(tom.begin(), tom.end(), "汤姆"));
}

}  // namespace
}  // namespace korvana::domains::hr
