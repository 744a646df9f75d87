// A fresh database with the HR and platform tables, the shipped question
// banks, a stopped clock and helpers that add the rows exam tests need.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "src/context/tenant.hpp"
#include "src/core/clock.hpp"
#include "src/domains/exam/question_bank.hpp"
#include "src/domains/hr/tables/core_tables.hpp"
#include "src/domains/hr/tables/exam_tables.hpp"
#include "src/domains/hr/tables/interview_tables.hpp"
#include "src/http/http.hpp"
#include "src/storage/auth_tables.hpp"
#include "src/storage/platform_tables.hpp"
#include "src/storage/table.hpp"
#include "tests/domains/domains_fixture.hpp"

namespace korvana::testing {

// Gives each exam test its own world: a stopped clock, freshly created tables and loaded question
// banks, all built in SetUp before the test body runs. The static helpers then insert rows
// straight into storage, under this tenant unless the caller passes another, so a test shapes its
// data without going through the services. Requests are covered by a middleware that turns a
// header into a viewer and a tenant scope. Every time the helpers write is an offset from the
// stopped clock, so time windows can be tested exactly at their edge.
inline const std::string kExamTenant = "c1";

class ExamDbTest : public HrDbTest {
 protected:
  void SetUp() override {
    HrDbTest::SetUp();
    // The clock has to be in place before the database work below, so that code which reads the
    // time during set-up already sees the fixed moment.
    clock_ = std::make_unique<core::ManualClock>(core::make_timestamp(2026, 12, 14, 2, 0, 0));
    // The lambda reads clock_ through `this` on each call, so clock_ must outlive the override. A
    // test that moves clock_ changes the time for all code that asks core for it.
    override_ = std::make_unique<core::ClockOverride>([this] { return clock_->now(); });
    storage::init_db();
    storage::db().transaction([](storage::Connection& c) { storage::create_all(c); });
    // Built from the source root, so the banks are found whatever directory the test binary is
    // started from.
    const auto dir = std::filesystem::path(KORVANA_SOURCE_ROOT) / "webapp" / "static" / "exam";
    domains::exam::load_crt_questions(dir);
    domains::exam::load_mbti_holland_questions(dir);
  }
  void TearDown() override {
    // The override goes first, while clock_ still exists, and the base class then tears down under
    // the real clock.
    override_.reset();
    HrDbTest::TearDown();
  }

  // The company is fixed to the exam tenant; viewer_from_header overwrites it when the header
  // names another one.
  static Json viewer(int64_t user_id, const std::string& role) {
    return {{"user_id", user_id}, {"role", role}, {"email", ""}, {"company_id", kExamTenant}};
  }
  // Stands in for the shell's identity middleware: "X-Test-User" is
  // "<user id>:<role>[:<tenant>]", a viewer of the tenant (the exam tenant
  // when none is given).
  static http::Middleware viewer_from_header() {
    return [](http::Request& req, const http::Next& next) {
      const std::string who = req.header("X-Test-User");
      if (!who.empty()) {
        const auto first = who.find(':');
        // For "7:hr:c2" the colons are at 1 and 4, which gives user 7, role "hr" and tenant "c2".
        // For "7:hr" the second search finds nothing, so the tenant is "c1" and the role's length
        // becomes a huge number that substr cuts at the end of the string.
        const auto second = who.find(':', first + 1);
        const std::string tenant =
            second == std::string::npos ? kExamTenant : who.substr(second + 1);
        Json v =
            viewer(std::stoll(who.substr(0, first)), who.substr(first + 1, second - first - 1));
        v["company_id"] = tenant;
        req.context().current_user = v;
        req.context().current_company_id = tenant;
      }
      // The scope must stay alive until next returns, because the handlers read the current tenant
      // from it. Without the header it takes whatever tenant the request already carries.
      context::TenantScope scope(req.context().current_company_id);
      return next(req);
    };
  }
  // A platform user with the "hr" product role `product_role` and membership
  // in `team` (when given).
  static void add_user(int64_t user_id, const std::string& product_role,
                       std::optional<int64_t> team = std::nullopt) {
    // The company's product row is added with the first user only, so a test can call this
    // repeatedly without storing duplicates. The check counts rows of the company for any product,
    // not just "hr".
    if (storage::count(storage::company_products_table(),
                       storage::Where().eq("company_id", kExamTenant)) == 0)
      storage::insert(storage::company_products_table(),
                      {{"company_id", kExamTenant}, {"product", "hr"}, {"status", "active"}});
    storage::insert(storage::user_product_roles_table(), {{"company_id", kExamTenant},
                                                          {"user_id", user_id},
                                                          {"product", "hr"},
                                                          {"role", product_role}});
    if (team)
      storage::insert(storage::team_memberships_table(),
                      {{"tenant_id", kExamTenant}, {"team_id", *team}, {"user_id", user_id}});
  }
  static int64_t add_job(const std::string& title, std::optional<int64_t> team = std::nullopt,
                         const std::string& tenant = kExamTenant) {
    Json row = {{"tenant_id", tenant}, {"title", title}};
    // Without a team the column is left out of the insert altogether rather than set to some
    // number.
    if (team) row["team_id"] = *team;
    return storage::insert(domains::hr::jobs_table(), row);
  }
  static void add_candidate(const std::string& data_id, Json fields = Json::object(),
                            const std::string& tenant = kExamTenant) {
    // Set after the caller's fields, so these two win over anything passed under the same keys.
    // `fields` is a copy, and the caller's object stays as it was.
    fields["data_id"] = data_id;
    fields["tenant_id"] = tenant;
    storage::insert(domains::hr::candidates_table(), fields);
  }
  // An interview scheduled `hours` from now (China wall clock).
  static int64_t add_interview(const std::string& data_id, double hours, int round = 1,
                               const std::string& status = "scheduled") {
    // Going through microseconds keeps fractions of an hour: 0.1 becomes 360,000,000 microseconds,
    // or six minutes. A negative value puts the interview in the past.
    const auto at =
        core::now_cn() + std::chrono::microseconds(static_cast<int64_t>(hours * 3600 * 1000000));
    // The match code joins candidate and round, as in "Mlate2", so a second interview for the same
    // candidate needs another round to get a code of its own.
    return storage::insert(domains::hr::interview_record_table(),
                           {{"tenant_id", kExamTenant},
                            {"data_id", data_id},
                            {"round", round},
                            {"status", status},
                            {"match_code", "M" + data_id + std::to_string(round)},
                            {"scheduled_at", core::to_stored_text(at)}});
  }
  static int64_t add_paper(const std::string& title, const std::string& status, int questions,
                           const std::string& tenant = kExamTenant) {
    Json sections = Json::array();
    Json first = {{"seq", 1}, {"title", "一"}, {"questions", Json::array()}};
    Json second = {{"seq", 2}, {"title", "二"}, {"questions", Json::array()}};
    // Even numbers go to the first section and odd ones to the second. Three questions give 0 and
    // 2 in the first and 1 in the second, so reading the sections in turn yields 0, 2, 1.
    for (int i = 0; i < questions; ++i)
      (i % 2 ? second : first)["questions"].push_back({{"stem", "题" + std::to_string(i)}});
    sections.push_back(first);
    sections.push_back(second);
    return storage::insert(domains::hr::promotion_paper_table(),
                           {{"tenant_id", tenant},
                            {"title", title},
                            {"status", status},
                            {"sections_json", dump_stored(sections)}});
  }
  static int64_t add_attempt(int64_t session_id, const std::string& data_id, bool finished) {
    Json row = {{"tenant_id", kExamTenant},
                {"session_id", session_id},
                {"data_id", data_id},
                {"candidate_name", "考生"}};
    // An unfinished attempt has no finished_at at all. The time is UTC, unlike the China time that
    // add_interview stores.
    if (finished) row["finished_at"] = core::to_stored_text(core::now_utc());
    return storage::insert(domains::hr::exam_attempt_table(), row);
  }
  static Json session_row(int64_t id) {
    // The result is dereferenced unchecked, so the id must belong to a stored session.
    return *storage::select_one(domains::hr::exam_session_table(), storage::Where().eq("id", id));
  }

  // Declared before override_, so that even without TearDown the members are destroyed in the
  // right order: the override first, then the clock it reads.
  std::unique_ptr<core::ManualClock> clock_;
  std::unique_ptr<core::ClockOverride> override_;
};

}  // namespace korvana::testing
