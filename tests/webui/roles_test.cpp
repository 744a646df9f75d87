// What a role is offered: a user signed in without any product role gets
// one page that says whom to ask, and nothing that would only be refused
// (no menu, no event stream asked again and again).
#include <gtest/gtest.h>

#include "src/auth/security.hpp"
#include "src/storage/auth_tables.hpp"
#include "src/storage/platform_tables.hpp"
#include "src/storage/table.hpp"
#include "tests/webui/webui_fixture.hpp"

namespace korvana::webui {
namespace {

class RolesTest : public WebUiTest {
 protected:
  static constexpr int64_t kNoRoleId = 77;
  void seed_world() override {
    WebUiTest::seed_world();
    storage::insert(storage::users_table(), {{"id", kNoRoleId},
                                             {"company_id", World::kCompanyA},
                                             {"password_hash", "x"},
                                             {"role", "member"},
                                             {"name", "新同事"},
                                             {"email", "new@example.com"},
                                             {"status", "active"},
                                             {"phone", "13900000077"}});
  }
  void open_without_role(const std::string& path) {
    page().go_to(base_url() + "/static/favicon.svg", limit());
    eval("(t) => { localStorage.setItem('korvana.access_token', t); return true }",
         Json::array({auth::issue_access_token(kNoRoleId, World::kCompanyA, "member",
                                               "new@example.com")}));
    go(path);
  }
};

TEST_F(RolesTest, AUserWithoutARoleIsToldWhomToAskAndNothingElse) {
  allow_console_error("403");
  for (const char* path : {"/app/workspace", "/app/eval", "/app/jobs/1", "/app/system"}) {
    SCOPED_TRACE(path);
    open_without_role(path);
    wait_text("[data-test=no-role]", "请联系公司管理员");
    wait_text("[data-test=user]", "新同事");
    EXPECT_FALSE(exists(".frame__menu"));
    EXPECT_FALSE(exists("[data-test=queue-table], [data-test=candidate-table], [data-test=job-form]"));
    // The event stream is never asked for.
    EXPECT_EQ(eval("() => performance.getEntriesByType('resource')"
                   ".filter(e => e.name.includes('/api/events/stream')).length"),
              0);
  }
}

}  // namespace
}  // namespace korvana::webui
