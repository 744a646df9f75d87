// A record's id names that record for good: once a job, an interview
// record, an exam session or a promotion paper is removed, no later record
// of its kind is given its id, so a page left open on the removed one (or
// an address kept from it) finds nothing to act on instead of acting on a
// newer record. The rule holds whoever removed the row (a route, the
// operator's sqlite3) and across a restart between removal and the next
// record.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "src/domains/hr/repository/candidates.hpp"
#include "src/domains/hr/tables/core_tables.hpp"
#include "src/domains/hr/tables/exam_tables.hpp"
#include "src/domains/hr/tables/interview_tables.hpp"
#include "src/http/http.hpp"
#include "src/storage/platform_tables.hpp"
#include "tests/domains/repo_fixture.hpp"
#include "tests/webapp/test_identity.hpp"
#include "webapp/routers/exam_api.hpp"
#include "webapp/routers/hr_api.hpp"
#include "webapp/routers/jobs_api.hpp"
#include "webapp/routers/promotion_api.hpp"

namespace korvana::webapp {
namespace {

namespace hr = domains::hr;

// What a page of one record kind can do to its record.
struct Action {
  const char* method;
  std::string path;  // "{id}" stands for the record's id
  Json body;
};

struct Kind {
  const char* label;
  const storage::Table& (*table)();
  Json row;  // a new record of the kind (company coA)
  std::vector<Action> actions;
  // How HR removes one (empty: no route removes it; the table layer does).
  std::string remove_path;
  // The column that tells records of the kind apart (unique with the
  // company), or none.
  const char* distinct = nullptr;
};

enum class Removal { kNewest, kMiddle, kNewestThenRestart, kRawSql };

class RecordIdTest : public korvana::testing::RepoTest {
 protected:
  void SetUp() override {
    RepoTest::SetUp();
    storage::init_db();
    storage::insert(storage::companies_table(), {{"id", "coA"}, {"name", "coA"}});
    storage::insert(storage::company_products_table(), {{"company_id", "coA"}, {"product", "hr"}});
    test_identity::insert_product_user(1, "coA", "admin");
    Json candidate = {{"data_id", "upload:rid"}, {"name", "候选人"}, {"owner_user_id", 1}};
    hr::repo::upsert_candidate(candidate, "coA");
    JobsApiDeps jobs;
    jobs.spawn = [](std::function<void()>) {};
    jobs.feishu_sync = [](const Json&, const Json&) { return std::string(); };
    http::Router interviews(kHrApiPrefix);
    register_hr_interview_routes(interviews);
    app_.use(test_identity::from_header());
    app_.mount(jobs_router(kJobsPrefix, jobs));
    app_.mount(std::move(interviews));
    app_.mount(exam_router());
    app_.mount(promotion_router());
  }

  http::Response call(const std::string& method, const std::string& path,
                      const Json& body = nullptr) {
    http::Headers headers = {
        {"X-Test-User", dump_http({{"user_id", 1},
                                   {"role", "admin"},
                                   {"email", ""},
                                   {"company_id", "coA"}})}};
    if (!body.is_null()) headers.emplace_back("Content-Type", "application/json");
    http::Request req(method, path, headers, body.is_null() ? std::string() : dump_http(body));
    return app_.handle(req);
  }
  static std::string at(std::string path, int64_t id) {
    const size_t mark = path.find("{id}");
    return mark == std::string::npos ? path : path.replace(mark, 4, std::to_string(id));
  }
  static Json with_id(Json body, int64_t id) {
    if (body.is_object() && body.contains("id")) body["id"] = id;
    return body;
  }
  std::optional<Json> row_of(const Kind& k, int64_t id) {
    return storage::select_one(k.table(), storage::Where().eq("id", id));
  }

  http::App app_;
};

const std::vector<Kind>& kinds() {
  static const std::vector<Kind> list = {
      {"job",
       hr::jobs_table,
       {{"tenant_id", "coA"}, {"title", "后端工程师"}, {"owner_user_id", 1}},
       {{"POST", "/api/jobs", {{"id", 0}, {"title", "旧页面的改名"}, {"owner_user_id", 1}}},
        {"DELETE", "/api/jobs/{id}", nullptr}},
       "/api/jobs/{id}"},
      {"interview record",
       hr::interview_record_table,
       {{"tenant_id", "coA"}, {"data_id", "upload:rid"}, {"location", "三楼"}, {"round", 1}},
       {{"PATCH", "/api/interviews/{id}", {{"location", "旧页面的地点"}}},
        {"DELETE", "/api/interviews/{id}", nullptr}},
       "/api/interviews/{id}",
       "round"},
      {"exam session",
       hr::exam_session_table,
       {{"tenant_id", "coA"}, {"token", "tok"}, {"question_ids_json", Json::array()}},
       {{"POST", "/api/exam/sessions/{id}/deactivate", nullptr}},
       "",
       "token"},
      {"promotion paper",
       hr::promotion_paper_table,
       {{"tenant_id", "coA"}, {"title", "晋升试卷"}, {"status", "reviewing"},
        {"sections_json", "[]"}},
       {{"PUT", "/api/promotion/papers/{id}", {{"title", "旧页面的标题"}}},
        {"DELETE", "/api/promotion/papers/{id}", nullptr}},
       "/api/promotion/papers/{id}"},
  };
  return list;
}

TEST_F(RecordIdTest, ADeletedRecordsIdIsNeverGivenAgain) {
  struct Case {
    const char* label;
    Removal removal;
  };
  const Case cases[] = {{"the newest removed", Removal::kNewest},
                        {"a middle one removed, then the newest", Removal::kMiddle},
                        {"the newest removed, a restart before the next", Removal::kNewestThenRestart},
                        {"the newest removed by the operator's sqlite3", Removal::kRawSql}};
  int serial = 0;
  for (const Kind& k : kinds()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(k.label) + ": " + c.label);
      auto make = [&] {
        Json row = k.row;
        ++serial;
        if (k.distinct) row[k.distinct] = row[k.distinct].is_string()
                                              ? Json("tok" + std::to_string(serial))
                                              : Json(serial);
        return storage::insert(k.table(), row);
      };
      auto remove = [&](int64_t id) {
        if (c.removal == Removal::kRawSql) {
          // Not through this program: the file's own triggers keep the mark.
          storage::db().transaction([&](storage::Connection& conn) {
            conn.exec("DELETE FROM " + k.table().name() + " WHERE id = ?", {id});
          });
        } else if (!k.remove_path.empty()) {
          const http::Response r = call("DELETE", at(k.remove_path, id));
          ASSERT_EQ(r.status, 200) << r.body;
        } else {
          storage::remove(k.table(), storage::Where().eq("id", id));
        }
        ASSERT_FALSE(row_of(k, id));
      };
      const int64_t first = make(), middle = make(), newest = make();
      std::vector<int64_t> stale = {newest};
      if (c.removal == Removal::kMiddle) {
        remove(middle);
        stale.push_back(middle);
      }
      remove(newest);
      if (c.removal == Removal::kNewestThenRestart) {
        storage::reset_connections_for_tests();
        storage::init_db();
      }
      const int64_t fresh = make();
      for (int64_t gone : stale) EXPECT_GT(fresh, gone);
      const Json before = *row_of(k, fresh);
      // The stale page's every action answers that its record is missing.
      for (int64_t gone : stale) {
        for (const Action& a : k.actions) {
          const http::Response r = call(a.method, at(a.path, gone), with_id(a.body, gone));
          EXPECT_EQ(r.status, 404) << a.method << " " << at(a.path, gone) << " " << r.body;
        }
      }
      EXPECT_EQ(*row_of(k, fresh), before);
      EXPECT_TRUE(row_of(k, first));
    }
  }
}

}  // namespace
}  // namespace korvana::webapp
