// What a client's push may not undo: values another device or the server
// wrote stay when the pushed value is blank (null, "", an empty list or
// object, or the text of one), the server's "escalate" mark stays against
// a client's own wait word, and a name HR gave a candidate stays against
// the site's name.
#include <gtest/gtest.h>

#include "src/domains/hr/services/resume_library.hpp"
#include "src/domains/hr/services/sync_receiver.hpp"
#include "src/domains/hr/tables/core_tables.hpp"
#include "src/storage/platform_tables.hpp"
#include "src/storage/table.hpp"
#include "tests/domains/repo_fixture.hpp"

namespace korvana::webapp {
namespace {

namespace hr = domains::hr;
namespace svc = domains::hr::services;

class SyncBlankPushTest : public korvana::testing::RepoTest {
 protected:
  void SetUp() override {
    RepoTest::SetUp();
    storage::init_db();
  }
  Json row(const storage::Table& t, const std::string& data_id) {
    auto r = storage::select_one(t, storage::Where().eq("data_id", data_id).eq("tenant_id", "coA"));
    return r ? *r : Json();
  }
  const svc::SyncCaller caller_{"coA", std::nullopt, std::nullopt, nullptr};
};

TEST_F(SyncBlankPushTest, ABlankPushedValueNeverClearsAStoredOne) {
  struct Case {
    const char* name;
    const storage::Table& (*table)();
    const char* column;
    Json stored;
    Json pushed;
  };
  const Json two_items = Json::array({Json{{"company", "甲"}}, Json{{"company", "乙"}}});
  const std::vector<Case> cases = {
      {"work items, text of an empty list", &hr::candidates_table, "work_items", two_items, "[]"},
      {"work items, an empty list", &hr::candidates_table, "work_items", two_items, Json::array()},
      {"work items, spaced text", &hr::candidates_table, "work_items", two_items, " [] "},
      {"signals, text of an empty object", &hr::candidate_profile_v2_table, "signals_json",
       Json{{"java", 5}}, "{}"},
      {"signals, an empty object", &hr::candidate_profile_v2_table, "signals_json",
       Json{{"java", 5}}, Json::object()},
      {"tags, text of an empty list", &hr::candidate_profile_v2_table, "tags",
       Json::array({"稳定"}), "[]"},
      {"summary, empty text", &hr::candidate_profile_v2_table, "summary", "能干", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "blank-" + std::to_string(++n);
    seed(hr::candidates_table(), {{"tenant_id", "coA"}, {"data_id", id}, {"name", "张三"}});
    const storage::Table& t = c.table();
    if (&t != &hr::candidates_table())
      seed(t, {{"tenant_id", "coA"}, {"data_id", id}, {c.column, c.stored}});
    else
      storage::update(t, {{c.column, c.stored}}, storage::Where().eq("data_id", id));
    const Json body{{"data_id", id}, {c.column, c.pushed}};
    if (&t == &hr::candidates_table())
      svc::sync_upsert_candidate(caller_, body);
    else
      svc::sync_upsert_profile(caller_, body);
    EXPECT_EQ(row(t, id)[c.column], c.stored);
  }
  // A real value still replaces.
  svc::sync_upsert_profile(caller_, {{"data_id", "blank-4"}, {"signals_json", {{"go", 3}}}});
  EXPECT_EQ(row(hr::candidate_profile_v2_table(), "blank-4")["signals_json"], (Json{{"go", 3}}));
}

TEST_F(SyncBlankPushTest, TheServersEscalateMarkStaysUntilAPushClosesTheCandidate) {
  struct Case {
    const char* name;
    Json push;  // besides data_id
    std::string wait_action_after;
  };
  const std::vector<Case> cases = {
      {"a client's own wait word", {{"wait_action", "remind"}}, "escalate"},
      {"a blank", {{"wait_action", ""}}, "escalate"},
      {"with a status that does not close", {{"wait_action", "remind"}, {"status", "replied"}},
       "escalate"},
      {"a push that closes the candidate", {{"wait_action", "none"}, {"status", "rejected"}}, "none"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "esc-" + std::to_string(++n);
    seed(hr::candidates_table(), {{"tenant_id", "coA"}, {"data_id", id}, {"name", "李四"}});
    seed(hr::interactions_table(), {{"tenant_id", "coA"},
                                    {"data_id", id},
                                    {"status", "greeted"},
                                    {"wait_action", "escalate"}});
    Json body = c.push;
    body["data_id"] = id;
    svc::sync_upsert_interaction(caller_, body, nullptr);
    EXPECT_EQ(row(hr::interactions_table(), id)["wait_action"], c.wait_action_after);
  }
}

// HR renames a candidate in the resume library; the client knows only the
// site's name and pushes it with every change. The name HR gave stays (and
// who gave it), the other fields of the push are taken; a candidate HR
// never named follows the site's name; a client cannot claim the mark.
TEST_F(SyncBlankPushTest, ANameHrGaveOnTheServerStaysAgainstTheClientsPush) {
  const Json hr_user{{"user_id", 7}, {"company_id", "coA"}, {"role", "company_admin"}};
  seed(hr::candidates_table(), {{"tenant_id", "coA"}, {"data_id", "named"}, {"name", "王先生"}});
  seed(hr::candidates_table(), {{"tenant_id", "coA"}, {"data_id", "site"}, {"name", "李先生"}});
  svc::update_resume_candidate(hr_user, "coA", "named", std::string("王小明"), std::nullopt);
  EXPECT_EQ(row(hr::candidates_table(), "named")["name_set_by_user_id"], 7);

  struct Case {
    const char* name;
    const char* data_id;
    Json push;  // besides data_id
    const char* name_after;
    Json real_name_after;
    Json set_by_after;
  };
  const std::vector<Case> cases = {
      {"the site's name over HR's",
       "named",
       {{"name", "王先生"}, {"real_name", "王先生"}, {"phone", "13800000001"}},
       "王小明",
       "王小明",
       7},
      {"a push that claims the mark",
       "named",
       {{"name", "王先生"}, {"name_set_by_user_id", nullptr}},
       "王小明",
       "王小明",
       7},
      {"a name HR never gave", "site", {{"name", "李经理"}}, "李经理", nullptr, nullptr},
      {"a client naming the mark itself",
       "site",
       {{"name", "李总"}, {"name_set_by_user_id", 7}},
       "李总",
       nullptr,
       nullptr},
      {"after the client's claim, still the site's",
       "site",
       {{"name", "李先生"}},
       "李先生",
       nullptr,
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json body = c.push;
    body["data_id"] = c.data_id;
    svc::sync_upsert_candidate(caller_, body);
    Json after = row(hr::candidates_table(), c.data_id);
    EXPECT_EQ(after["name"], c.name_after);
    EXPECT_EQ(after["real_name"], c.real_name_after);
    EXPECT_EQ(after["name_set_by_user_id"], c.set_by_after);
  }
  EXPECT_EQ(row(hr::candidates_table(), "named")["phone"], "13800000001");

  // HR renames again: the newest HR name and its author.
  const Json other_hr{{"user_id", 8}, {"company_id", "coA"}, {"role", "company_admin"}};
  svc::update_resume_candidate(other_hr, "coA", "named", std::string("王晓明"), std::nullopt);
  svc::sync_upsert_candidate(caller_, {{"data_id", "named"}, {"name", "王先生"}});
  EXPECT_EQ(row(hr::candidates_table(), "named")["name"], "王晓明");
  EXPECT_EQ(row(hr::candidates_table(), "named")["name_set_by_user_id"], 8);
}

}  // namespace
}  // namespace korvana::webapp
