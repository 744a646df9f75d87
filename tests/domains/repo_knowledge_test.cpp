/*
 * Exercises the recruiting knowledge store: one default company profile per tenant, and per job a
 * supplement that carries a copy of the company content. Stored content is merged over a fixed
 * shape when read, so readers find the expected sections even if the stored text is partial or
 * unreadable. The tests also separate lookups that only read from those asked to create a missing
 * row, by counting rows afterwards.
 */
#include "src/domains/hr/repository/knowledge.hpp"
#include "src/domains/hr/tables/exam_tables.hpp"
#include "tests/domains/repo_fixture.hpp"

namespace korvana::domains::hr {
namespace {

using testing::RepoTest;

class RepoKnowledgeTest : public RepoTest {
 protected:
  // Content may be given as a string, which is how text that is not valid JSON gets into the
  // column.
  int64_t profile(const Json& content, const std::string& tenant = "default") {
    return seed(company_recruiting_profiles_table(),
                {{"tenant_id", tenant}, {"is_default", true}, {"content_json", content}});
  }
};

TEST_F(RepoKnowledgeTest, StoredContentIsLaidOverTheFixedShape) {
  struct Case {
    const char* what;
    Json stored;
    Json expect_city;
  };
  for (const Case& c : std::vector<Case>{
           {"only the city", "{\"workplace\": {\"city\": \"杭州\"}}", "杭州"},
           {"not JSON", "{broken", ""},
           {"a list", "[1, 2]", ""},
       }) {
    SCOPED_TRACE(c.what);
    // The empty condition clears the table, so each case sees just its own profile as the default.
    storage::remove(company_recruiting_profiles_table(), {});
    profile(c.stored);
    // Passing false turns creation off, so a result here can only come from the seeded row.
    auto rec = repo::get_default_company_recruiting_profile({}, false);
    ASSERT_TRUE(rec);
    const Json& content = (*rec)["content_json"];
    EXPECT_EQ(content["workplace"]["city"], c.expect_city);
    // None of the cases stores this section, so it must come from the fixed shape.
    EXPECT_EQ(content["benefits"], repo::default_company_content()["benefits"]);
    EXPECT_EQ(content["do_not_say"], Json::array());
  }
  // Extra keys are kept; lists are replaced whole.
  Json merged =
      repo::merge_default_dict(repo::default_job_content(),
                               {{"role", {{"requirements", Json::array({"本科"})}, {"extra", 1}}},
                                {"kpi", Json::array({"A"})}});
  EXPECT_EQ(merged["role"]["requirements"], Json::array({"本科"}));
  EXPECT_EQ(merged["role"]["extra"], 1);
  // The summary was not given and keeps its default, which shows that merging goes into nested
  // objects and does not swap the whole role section.
  EXPECT_EQ(merged["role"]["summary"], "");
  EXPECT_EQ(merged["kpi"], Json::array({"A"}));
  // The shapes themselves are never changed by a caller.
  Json copy = repo::default_company_content();
  copy["business"]["summary"] = "changed";
  EXPECT_EQ(repo::default_company_content()["business"]["summary"], "");
}

TEST_F(RepoKnowledgeTest, DefaultProfileIsCreatedOnlyWhenAskedAndSavedWhole) {
  // A plain lookup must leave no trace: nothing is found and the table stays empty.
  EXPECT_FALSE(repo::get_default_company_recruiting_profile({}, false));
  EXPECT_EQ(storage::count(company_recruiting_profiles_table()), 0);
  auto created = repo::get_default_company_recruiting_profile({}, true, 4);
  ASSERT_TRUE(created);
  EXPECT_EQ((*created)["name"], "默认公司资料");
  EXPECT_EQ((*created)["is_default"], true);
  EXPECT_EQ((*created)["created_by"], 4);
  EXPECT_EQ((*repo::get_default_company_recruiting_profile())["id"], (*created)["id"]);

  // Each save starts again from the empty shape, not from the content already stored. The city set
  // here is therefore lost in the next save, which sends only benefits. User 9 does not replace
  // creator 4.
  repo::upsert_default_company_recruiting_profile(
      {{"content_json", {{"workplace", {{"city", "上海"}}}}}}, {}, 9);
  auto saved = repo::upsert_default_company_recruiting_profile(
      {{"name", ""}, {"content_json", {{"benefits", {{"bonus", "年终两个月"}}}}}});
  EXPECT_EQ(saved["id"], (*created)["id"]);
  // The save sent an empty name, which does not blank out the existing one.
  EXPECT_EQ(saved["name"], "默认公司资料");
  EXPECT_EQ(saved["content_json"]["benefits"]["bonus"], "年终两个月");
  EXPECT_EQ(saved["content_json"]["workplace"]["city"], "");  // a section left out comes back empty
  EXPECT_EQ(saved["created_by"], 4);                          // kept once set
  EXPECT_FALSE(saved["updated_at"].is_null());
  EXPECT_EQ(storage::count(company_recruiting_profiles_table()), 1);
  // A first save in another tenant creates its profile there.
  auto other = repo::upsert_default_company_recruiting_profile({{"name", "B 公司"}}, "other", 2);
  EXPECT_EQ(other["tenant_id"], "other");
  EXPECT_EQ(other["created_by"], 2);
}

TEST_F(RepoKnowledgeTest, SupplementsSnapshotTheCompanyProfileWhenMade) {
  const int64_t company = profile("{\"workplace\": {\"city\": \"杭州\"}}");
  // A draft is filled in like a real supplement but has no id and is not stored; the count of 0
  // and the empty lookup below confirm it.
  auto draft = repo::new_job_supplement_profile_draft(5);
  EXPECT_TRUE(draft["id"].is_null());
  EXPECT_EQ(draft["company_profile_id"], company);
  EXPECT_EQ(draft["company_snapshot_json"]["workplace"]["city"], "杭州");
  EXPECT_EQ(storage::count(job_supplement_profiles_table()), 0);
  EXPECT_FALSE(repo::get_job_supplement_profile(5));

  auto made = repo::get_job_supplement_profile(5, {}, true, 3);
  ASSERT_TRUE(made);
  EXPECT_EQ((*made)["company_profile_id"], company);
  EXPECT_EQ((*made)["faq_json"], Json::array());
  EXPECT_EQ((*made)["job_content_json"], repo::default_job_content());
  // The company profile changes later; the supplement keeps its snapshot.
  repo::upsert_default_company_recruiting_profile(
      {{"content_json", {{"workplace", {{"city", "北京"}}}}}});
  EXPECT_EQ((*repo::get_job_supplement_profile(5))["company_snapshot_json"]["workplace"]["city"],
            "杭州");

  auto saved =
      repo::upsert_job_supplement_profile(5, {{"faq_json", nullptr},
                                              {"todo_json", Json::array({"问薪资", "问地址"})},
                                              {"job_template_id", 8}});
  EXPECT_EQ(saved["faq_json"], Json::array());
  EXPECT_EQ(saved["todo_json"].size(), 2u);
  EXPECT_EQ(saved["job_template_id"], 8);
  auto raw = storage::db().read([&](storage::Connection& c) {
    return c.query_one(
        "SELECT faq_json, job_content_json FROM job_supplement_profiles WHERE job_id = 5");
  });
  EXPECT_EQ((*raw)["faq_json"], "[]");
  // An empty string stands for no content and reads back as the full default shape.
  saved = repo::upsert_job_supplement_profile(5, {{"job_content_json", ""}});
  EXPECT_EQ(saved["job_content_json"], repo::default_job_content());

  // First save without a supplement creates it with the current company content.
  auto fresh = repo::upsert_job_supplement_profile(
      6, {{"job_content_json", {{"kpi", Json::array({"x"})}}}}, {}, 2);
  // Job 6 gets the city as it is now, while job 5 was created earlier and still holds 杭州.
  EXPECT_EQ(fresh["company_snapshot_json"]["workplace"]["city"], "北京");
  EXPECT_EQ(fresh["job_content_json"]["kpi"], Json::array({"x"}));
  EXPECT_EQ(fresh["created_by"], 2);

  auto summaries = repo::list_job_supplement_summaries({0, 5, 7});
  ASSERT_EQ(summaries.size(), 1u);
  EXPECT_EQ(summaries.at(5), (repo::SupplementSummary{true, 2}));
  EXPECT_TRUE(repo::list_job_supplement_summaries({0}).empty());

  // Job 7 has no supplement, yet the company part is still delivered and the missing half is null.
  auto knowledge = repo::get_recruiting_knowledge_for_job(7);
  EXPECT_EQ(knowledge["company_profile"]["id"], company);
  EXPECT_TRUE(knowledge["job_supplement"].is_null());
  // Asking for a tenant without a profile gives null and must not create one, which the unchanged
  // count of 1 confirms.
  EXPECT_TRUE(repo::get_recruiting_knowledge_for_job(5, "other")["company_profile"].is_null());
  EXPECT_EQ(storage::count(company_recruiting_profiles_table()), 1);
}

}  // namespace
}  // namespace korvana::domains::hr
