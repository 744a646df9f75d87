/*
 * Runs the site-account repository functions against rows seeded into the test database and checks
 * both what they return and what they leave stored. The first test needs no rows: it feeds cookie
 * text and a fixed time straight to the cookie summary. The others seed rows through the fixture,
 * call the repository, then read the row back by id. Owner, tenant and status run through all of
 * them, because they decide which rows a call may see, change or archive.
 */
#include "src/domains/hr/repository/site_accounts.hpp"
#include "src/domains/hr/tables/interview_tables.hpp"
#include "tests/domains/repo_fixture.hpp"

namespace korvana::domains::hr {
namespace {

using testing::LogLines;
using testing::RepoTest;

class RepoSiteAccountsTest : public RepoTest {
 protected:
  // The extra columns arrive by value and the owner and phone are written last, so a key of the
  // same name in extra is overridden. Returns the id of the new row.
  int64_t account(int64_t owner, const std::string& phone, Json extra = Json::object()) {
    extra["owner_user_id"] = owner;
    extra["phone"] = phone;
    return seed(boss_accounts_table(), extra);
  }
  // Dereferences the result without a check, so the id must belong to a stored row.
  Json row(int64_t id) {
    return *storage::select_one(boss_accounts_table(), storage::Where().eq("id", id));
  }
};

TEST_F(RepoSiteAccountsTest, LoginTokenNeedsAnUnexpiredSiteCookie) {
  // A fixed time makes the expiry cases exact: now + 60 is still ahead and now - 1 has just
  // passed.
  const double now = 1'800'000'000;
  struct Case {
    const char* what;
    Json cookies;
    int64_t count;
    bool token;
  };
  // The count covers every element of the list, whatever its kind or name: the mixed list of a
  // string, a number and one map counts 3. A token needs a map with a known login cookie name that
  // has not expired. An expiry that can't be read as a number leaves the cookie usable, while the
  // text "100" is read as a number and is long past.
  const std::vector<Case> cases = {
      {"session cookie by expires -1", Json::array({{{"name", "wt2"}, {"expires", -1}}}), 1, true},
      {"no expiry at all", Json::array({{{"name", "wt2"}}}), 1, true},
      {"session flag with a past expiry",
       Json::array({{{"name", "wbg"}, {"expires", 5}, {"session", true}}}), 1, true},
      {"future expiry", Json::array({{{"name", "zp_at"}, {"expires", now + 60}}}), 1, true},
      {"past expirationDate", Json::array({{{"name", "zp_at"}, {"expirationDate", now - 1}}}), 1,
       false},
      {"expirationDate looked at first",
       Json::array({{{"name", "zp_at"}, {"expirationDate", now - 1}, {"expires", now + 60}}}), 1,
       false},
      {"unreadable expiry", Json::array({{{"name", "wt2"}, {"expires", "soon"}}}), 1, true},
      {"numeric text expiry in the past", Json::array({{{"name", "wt2"}, {"expires", "100"}}}), 1,
       false},
      {"other cookie names only", Json::array({{{"name", "sid"}}, {{"name", "t"}}}), 2, false},
      {"non-map elements skipped", Json::array({"wt2", 3, {{"name", "wbg"}}}), 3, true},
      {"not JSON", "{{{", 0, false},
      {"not a list", Json{{"name", "wt2"}}.dump(), 0, false},
      {"missing", nullptr, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Lists are turned into text, the form in which the column holds them. The remaining cases are
    // already a string or null and go in unchanged.
    Json stored = c.cookies.is_array() ? Json(c.cookies.dump()) : c.cookies;
    auto summary = repo::summarize_cookies(stored, now);
    EXPECT_EQ(summary.count, c.count);
    EXPECT_EQ(summary.has_login_token, c.token);
  }
}

TEST_F(RepoSiteAccountsTest, RowsListInOrderAndTheRecordCarriesNoCookies) {
  int64_t a = account(1, "111", {{"last_used_at", "2026-12-01 00:00:00.000000"}});
  int64_t b = account(1, "222", {{"status", "archived"}});
  int64_t c =
      account(1, "333", {{"status", "expired"}, {"last_used_at", "2026-12-05 00:00:00.000000"}});
  int64_t d = account(2, "444", {{"is_active", true}, {"cookie_json", "[{\"name\": \"wt2\"}]"}});
  account(1, "555", {{"tenant_id", "other"}});
  std::vector<int64_t> ids;
  for (const auto& r : repo::list_boss_accounts()) ids.push_back(json_int(r, "id"));
  // The active row d leads although it has no last use. Then c, used on the 5th, comes before a,
  // used on the 1st, and b, never used, is last. The row of the other tenant is missing.
  EXPECT_EQ(ids, (std::vector<int64_t>{d, c, a, b}));
  EXPECT_EQ(repo::list_boss_accounts(1).size(), 3u);

  Json record = repo::boss_account_to_dict(row(d));
  std::vector<std::string> keys;
  for (const auto& [k, _] : record.items()) keys.push_back(k);
  // An exact comparison, order included, so any column added to the record has to be added here
  // too. The raw cookie_json column must stay out of it.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"id", "phone", "label", "owner_user_id", "server_account_id",
                                      "is_active", "status", "cookies_count", "has_login_token",
                                      "last_login_at", "last_used_at", "created_at"}));
  EXPECT_EQ(record["is_active"], true);
  EXPECT_EQ(record["cookies_count"], 1);
  EXPECT_EQ(record["has_login_token"], true);
  EXPECT_EQ(record["label"], "");
  // Searches the whole serialised record, so cookie content would be noticed under any key.
  EXPECT_EQ(record.dump().find("wt2"), std::string::npos);
}

TEST_F(RepoSiteAccountsTest, UpsertActivateAndTheOneLiveRowPerOwner) {
  Json first = repo::upsert_boss_account(7, "138", "[]", "工作号");
  int64_t id = json_int(first, "id");
  // Activated before the second upsert, so that the upsert can be seen to keep the flag.
  ASSERT_TRUE(repo::set_boss_account_active(id, 7));
  // Same owner and phone, so the existing row is updated: the cookies are replaced, while the
  // label, not passed this time, keeps its earlier value.
  Json again = repo::upsert_boss_account(7, "138", "[{\"name\": \"wt2\"}]");
  EXPECT_EQ(json_int(again, "id"), id);
  EXPECT_EQ(again["is_active"], true);
  EXPECT_EQ(again["label"], "工作号");
  EXPECT_EQ(again["cookie_json"], "[{\"name\": \"wt2\"}]");
  EXPECT_EQ(storage::count(boss_accounts_table()), 1);
  // A second live row of the owner is refused by the database.
  EXPECT_THROW(repo::upsert_boss_account(7, "139", "[]"), storage::DbError);
  // An expired row no longer counts as the owner's live one, which makes room for the second
  // number. It keeps its active flag, as the lookup of the active account below still returns it.
  ASSERT_TRUE(repo::mark_boss_account_status(id, "expired", 7));
  Json second = repo::upsert_boss_account(7, "139", "[]");
  EXPECT_EQ(second["is_active"], false);

  // Another owner's id is absent for every owner-checked call.
  EXPECT_FALSE(repo::set_boss_account_active(id, 8));
  EXPECT_FALSE(repo::get_boss_account(id, 8));
  EXPECT_FALSE(repo::mark_boss_account_status(id, "ok", 8));
  EXPECT_FALSE(repo::touch_boss_account_health_check(id, 8));
  EXPECT_FALSE(repo::delete_boss_account(id, 8));
  EXPECT_FALSE(repo::update_boss_account_phone(id, "000", 8));
  EXPECT_FALSE(repo::update_boss_account_info(id, 8, "000", std::nullopt));
  EXPECT_FALSE(repo::update_boss_account_cookies(id, Json::array({{{"name", "a"}}}), 8));
  // Reading the row back shows that the refused calls wrote nothing, besides reporting failure.
  EXPECT_EQ(row(id)["phone"], "138");
  EXPECT_EQ(json_int(*repo::get_active_boss_account(7), "id"), id);

  // Activating one account takes the flag from the owner's other one, so the clearing call
  // afterwards finds a single row to change.
  ASSERT_TRUE(repo::set_boss_account_active(json_int(second, "id"), 7));
  EXPECT_EQ(row(id)["is_active"], false);
  EXPECT_EQ(repo::clear_boss_account_active(7), 1);
  EXPECT_FALSE(repo::get_active_boss_account(7));
  EXPECT_TRUE(repo::update_boss_account_info(id, std::nullopt, std::nullopt, "新标签"));
  EXPECT_EQ(row(id)["label"], "新标签");
}

TEST_F(RepoSiteAccountsTest, FreshCookiesAndRevivalArchiveTheOwnersOtherLiveRow) {
  LogLines logs;
  // Owner 3 has one expired and one live row. Owner 4 has two rows that can coexist because they
  // are in different tenants.
  int64_t old_row = account(3, "100", {{"status", "expired"}});
  int64_t live = account(3, "200");
  int64_t waiting = account(4, "300", {{"status", "pending_login"}});
  int64_t spent = account(4, "400", {{"status", "quota_exhausted"}, {"tenant_id", "x"}});

  // An empty list and a map in place of a list are both refused, and the column stays null.
  EXPECT_FALSE(repo::update_boss_account_cookies(waiting, Json::array(), 4));
  EXPECT_FALSE(repo::update_boss_account_cookies(waiting, Json{{"name", "a"}}, 4));
  EXPECT_TRUE(row(waiting)["cookie_json"].is_null());
  // Fresh cookies move a row waiting for login to "ok" and stamp the login time. The source text
  // ends up in the log line.
  ASSERT_TRUE(repo::update_boss_account_cookies(waiting, Json::array({{{"name", "wt2"}}}), 4, true,
                                                "health_check"));
  EXPECT_EQ(row(waiting)["status"], "ok");
  EXPECT_FALSE(row(waiting)["last_login_at"].is_null());
  EXPECT_TRUE(logs.has("(source=health_check)"));
  // New cookies do not lift an exhausted quota, so this status survives the write. The row is in
  // tenant "x", which is why the tenant is passed.
  ASSERT_TRUE(repo::update_boss_account_cookies(spent, Json::array({{{"name", "wt2"}}}),
                                                std::nullopt, true, "rpa_writeback", "x"));
  EXPECT_EQ(row(spent)["status"], "quota_exhausted");

  // Reviving the expired row archives the owner's live one.
  ASSERT_TRUE(repo::mark_boss_account_status(old_row, "ok", 3));
  EXPECT_EQ(row(old_row)["status"], "ok");
  EXPECT_EQ(row(live)["status"], "archived");
  EXPECT_TRUE(logs.has("EX-2: reactivate #" + std::to_string(old_row)));
  // Setting "ok" on an "ok" row archives nothing.
  int64_t third = account(3, "500", {{"status", "archived"}});
  ASSERT_TRUE(repo::mark_boss_account_status(old_row, "ok", 3));
  EXPECT_EQ(row(third)["status"], "archived");
}

TEST_F(RepoSiteAccountsTest, OnlineOwnersHoldALiveDeviceLockInAnyTenant) {
  // Builds a stored-format time the given number of seconds before the test clock.
  auto stamp = [&](int seconds_ago) {
    return core::to_stored_text(now() - std::chrono::seconds(seconds_ago));
  };
  account(1, "a", {{"locked_by_device_id", 9}, {"locked_at", stamp(10)}});
  account(2, "b", {{"locked_by_device_id", 9}, {"locked_at", stamp(3 * 86400)}});
  account(3, "c",
          {{"locked_by_device_id", 9},
           {"locked_at", stamp(100)},
           {"lock_ttl_seconds", 300},
           {"tenant_id", "other"}});
  account(4, "d", {{"locked_at", stamp(1)}});
  account(5, "e", {{"locked_by_device_id", 9}});
  // Owner 1 locked 10 seconds ago and owner 3 locked 100 seconds ago with a 300 second lifetime,
  // so both count. Owner 2's lock is three days old, owner 4 has no device and owner 5 has no lock
  // time.
  EXPECT_EQ(repo::online_owner_ids(), (std::set<int64_t>{1, 3}));
}

}  // namespace
}  // namespace korvana::domains::hr
