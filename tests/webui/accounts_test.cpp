// Site accounts: the list with owner, lock holder and cookie state, creating
// one with the route's refusal shown, moving an account to another owner
// (company administrators) and a leader's forced claim.
#include <gtest/gtest.h>

#include "src/core/clock.hpp"
#include "src/domains/hr/tables/interview_tables.hpp"
#include "src/storage/platform_tables.hpp"
#include "src/storage/table.hpp"
#include "tests/webui/webui_fixture.hpp"

namespace korvana::webui {
namespace {

namespace hr = domains::hr;

class AccountsTest : public WebUiTest {
 protected:
  void seed_world() override {
    WebUiTest::seed_world();
    // 韩梅's account, held by her own computer right now.
    const int64_t device = storage::insert(storage::devices_table(),
                                           {{"tenant_id", World::kCompanyA},
                                            {"uuid", "dev-hr"},
                                            {"hostname", "hr-laptop"},
                                            {"primary_user_id", seeded(Who::kHr).id},
                                            {"status", "active"}});
    storage::insert(hr::boss_accounts_table(),
                    {{"tenant_id", World::kCompanyA},
                     {"owner_user_id", seeded(Who::kHr).id},
                     {"phone", "13911112222"},
                     {"label", "招聘主号"},
                     {"status", "ok"},
                     {"is_active", true},
                     {"locked_by_device_id", device},
                     {"locked_by_user_id", seeded(Who::kHr).id},
                     {"locked_at", core::to_stored_text(core::now_utc())}});
  }
  void leader_device() {
    storage::insert(storage::devices_table(), {{"tenant_id", World::kCompanyA},
                                               {"uuid", "dev-leader"},
                                               {"hostname", "leader-pc"},
                                               {"primary_user_id", seeded(Who::kLeader).id},
                                               {"status", "active"}});
  }
  std::string owner_of_first() {
    auto row = storage::select_one(hr::boss_accounts_table(),
                                   storage::Where().eq("phone", "13911112222"));
    return row ? std::to_string((*row)["owner_user_id"].get<int64_t>()) : "";
  }
};

TEST_F(AccountsTest, AnHrUserSeesTheirAccountAndTheRefusalOfASecond) {
  open(Who::kHr, "/app/boss-accounts");
  wait_text("[data-test=account-table]", "13911112222");
  EXPECT_NE(text("[data-test=account-owner]").find("韩梅"), std::string::npos);
  EXPECT_NE(text("[data-test=account-locker]").find("韩梅"), std::string::npos);
  EXPECT_NE(text("[data-test=account-table]").find("hr-laptop"), std::string::npos);
  EXPECT_FALSE(exists("[data-test=account-move]"));
  EXPECT_FALSE(exists("[data-test=account-force]"));

  click("[data-test=account-new]");
  // A phone is required: said under the field before anything is sent.
  click("[data-test=account-create]");
  wait_text("[data-test=account-phone-item] .el-form-item__error", "请填写账号的手机号");
  fill("[data-test=account-phone]", "13933334444");
  allow_console_error("409");
  click("[data-test=account-create]");
  wait_text(".api-error", "已有 BossAccount #1 (phone=13911112222)");
}

// A refusal whose text names internals ("BossAccount #1", "phone=",
// "user_id=") is told in HR's words, with the server's own text in the
// details line under them.
TEST_F(AccountsTest, ARefusalNamingInternalsIsShownInHrWordsWithTheServersTextBelow) {
  struct Case {
    Who who;
    const char* server;  // the route's text, kept whole in the details
    const char* page;    // what HR reads
  };
  const Case cases[] = {
      {Who::kHr, "已有 BossAccount #1 (phone=13911112222)",
       "这位 HR 已有一个招聘站账号；如需换号，请先将旧账号归档，或转交给其他同事"},
      {Who::kAdmin, "user_id=999 不在当前公司", "所选同事不在本公司"},
  };
  allow_console_error("409");
  allow_console_error("400");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server);
    open(c.who, "/app/boss-accounts");
    wait_text("[data-test=account-table]", "13911112222");
    if (c.who == Who::kHr) {
      click("[data-test=account-new]");
      fill("[data-test=account-phone]", "13933334444");
      click("[data-test=account-create]");
    } else {
      click("[data-test=account-move]");
      fill("[data-test=user-choice-id]", "999");
      click("[data-test=account-move-submit]");
    }
    wait_text(".api-error .ok-detail", c.server);
    EXPECT_EQ(eval("() => document.querySelector('.api-error .ok-detail')"
                   ".previousElementSibling.textContent"),
              c.page);
    eval("() => document.querySelectorAll('.el-message').forEach((m) => m.remove())");
  }
  EXPECT_EQ(storage::count(hr::boss_accounts_table()), 1);
}

TEST_F(AccountsTest, ACompanyAdminMovesAnAccountToAnotherOwner) {
  open(Who::kAdmin, "/app/boss-accounts");
  wait_text("[data-test=account-table]", "13911112222");
  EXPECT_TRUE(exists("[data-test=account-force]"));

  // An id outside the company is refused with the route's text.
  click("[data-test=account-move]");
  fill("[data-test=user-choice-id]", "999");
  allow_console_error("400");
  click("[data-test=account-move-submit]");
  wait_text(".api-error", "user_id=999 不在当前公司");

  fill("[data-test=user-choice-id]", std::to_string(seeded(Who::kLeader).id));
  click("[data-test=account-move-submit]");
  wait_text(".el-message--success", "已转交");
  wait_text("[data-test=account-owner]", "李雷");
  EXPECT_EQ(owner_of_first(), std::to_string(seeded(Who::kLeader).id));

  // The new account goes to a user the page knows (the lock holder 韩梅 is
  // no owner any more, so she may have one).
  click("[data-test=account-new]");
  fill("[data-test=account-phone]", "13955556666");
  choose("[data-test=account-create-dialog] [data-test=user-choice-select]", "韩梅");
  click("[data-test=account-create]");
  wait_for("() => !!document.querySelector('.api-error, .el-message--success')");
  wait_text(".el-message--success", "已添加");
  wait_text("[data-test=account-table]", "13955556666");
}

TEST_F(AccountsTest, ALeaderTakesTheLockWithTheirOwnComputer) {
  open(Who::kLeader, "/app/boss-accounts");
  wait_text("[data-test=account-table]", "13911112222");
  EXPECT_FALSE(exists("[data-test=account-move]"));  // company administrators only

  allow_console_error("400");
  click("[data-test=account-force]");
  click_text(".el-message-box__btns button", "确定");
  wait_text(".api-error", "没有注册的 Device");

  leader_device();
  click("[data-test=account-force]");
  click_text(".el-message-box__btns button", "确定");
  wait_text(".el-message--success", "已接管");
  wait_text("[data-test=account-locker]", "李雷");
  EXPECT_NE(text("[data-test=account-table]").find("leader-pc"), std::string::npos);
}

TEST_F(AccountsTest, AViewerSeesNoAccountsAndNoActions) {
  open(Who::kViewer, "/app/boss-accounts");
  wait_text("[data-test=account-table]", "暂无账号");
  EXPECT_FALSE(exists("[data-test=account-new]"));
}

}  // namespace
}  // namespace korvana::webui
