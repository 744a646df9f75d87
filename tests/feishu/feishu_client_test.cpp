/*
 * Drives the Feishu client through the fixture's fake platform, checking both what the client
 * returns and what the fake recorded or now holds. The first tests cover the tenant token, the
 * choice of bitable, record lookups and attachments; the next ones follow the user's OAuth path
 * from state to code to sealed token. The later tests build and clean up tables on a user token,
 * then read columns and rows straight from the fake rather than trusting the returned JSON.
 * Credentials and targets come from environment variables, so a test changes behaviour by setting
 * them between calls. Time moves through advance(), which makes expiry checks exact and free of
 * sleeps.
 */
#include <algorithm>
#include <set>

#include "src/feishu/bitable.hpp"
#include "src/feishu/bitable_admin.hpp"
#include "src/feishu/oauth.hpp"
#include "src/feishu/open_api.hpp"
#include "tests/feishu/feishu_fixture.hpp"

namespace korvana::feishu {
namespace {

using testing::FakeAnswer;
using testing::FeishuTest;

// With a lifetime of 600 s, 530 s leave 70 and the cached token is returned; 20 s more leave 50,
// which is under a minute, so the next call fetches a new one.
TEST_F(FeishuTest, TenantTokenIsCachedUntilShortlyBeforeItsExpiry) {
  feishu_.set_token_lifetime(600);
  std::string first = tenant_access_token();
  EXPECT_EQ(tenant_access_token(), first);
  advance(std::chrono::seconds(530));  // 70 s left: still good
  EXPECT_EQ(tenant_access_token(), first);
  advance(std::chrono::seconds(20));  // within the last minute: fetched again
  EXPECT_NE(tenant_access_token(), first);
  // One for the first call and one for the refetch; the two calls in between cost no request.
  EXPECT_EQ(feishu_.tenant_tokens_issued(), 2);
}

// The clock does not move here, so by its expiry the cached token still looks good to the client.
// The platform's refusal is what has to trigger the new fetch, and the caller sees a normal result
// instead of an error.
TEST_F(FeishuTest, ARefusedTokenIsFetchedAgainAndTheCallRepeatedOnce) {
  std::string table = bind_table({"姓名"});
  feishu_.add_record("app1", table, {{"姓名", "张三"}});
  EXPECT_EQ(find_record_by("姓名", "张三").empty(), false);
  feishu_.expire_all_tokens();
  EXPECT_FALSE(find_record_by("姓名", "张三").empty());
  // One token served the first lookup and one replaced it after the refusal. A higher count would
  // mean the client fetched more often than the single repeat needs.
  EXPECT_EQ(feishu_.tenant_tokens_issued(), 2);
}

// Three causes end in the same exception type: a refused secret, a missing app id, and an answer
// that is not JSON. No call in this test succeeds, so no cached token can hide a later failure.
TEST_F(FeishuTest, WrongCredentialsAndUnreadableAnswersAreErrors) {
  env().set("FEISHU_APP_SECRET", "wrong");
  try {
    tenant_access_token();
    // Without this line the test would pass when nothing is thrown, as the check in the handler
    // would simply be skipped.
    FAIL() << "expected a refusal";
  } catch (const FeishuError& e) {
    EXPECT_NE(std::string(e.what()).find("飞书 token 获取失败"), std::string::npos);
  }
  env().unset("FEISHU_APP_ID");
  EXPECT_THROW(tenant_access_token(), FeishuError);

  // Good credentials go back in first, so the HTML answer below is the one remaining reason to
  // fail.
  env().set("FEISHU_APP_ID", feishu_.app_id());
  env().set("FEISHU_APP_SECRET", feishu_.app_secret());
  feishu_.set_intercept([](const testing::RecordedRequest&) {
    return std::optional<FakeAnswer>(FakeAnswer::text("<html>bad gateway</html>", 502));
  });
  EXPECT_THROW(tenant_access_token(), FeishuError);
}

// With both variables set the wiki node decides, so the answer changes from appX to appW although
// FEISHU_BITABLE_APP_TOKEN stays as it was.
TEST_F(FeishuTest, TheWikiNodeWinsOverTheAppTokenAndIsResolvedOnce) {
  feishu_.add_wiki_node("wik1", "appW");
  env().set("FEISHU_BITABLE_APP_TOKEN", "appX");
  EXPECT_EQ(app_token(), "appX");
  env().set("FEISHU_WIKI_NODE_TOKEN", "wik1");
  EXPECT_EQ(app_token(), "appW");
  EXPECT_EQ(app_token(), "appW");
  // Two calls returned appW but the node was looked up once, so the second came from the cache.
  EXPECT_EQ(feishu_.http().count("GET", "/open-apis/wiki/v2/spaces/get_node"), 1u);
  // A different node must not be answered from the entry kept for wik1, nor fall back to appX: a
  // node that cannot be resolved is an error, which keeps writes from landing in another bitable.
  env().set("FEISHU_WIKI_NODE_TOKEN", "wik_missing");
  EXPECT_THROW(app_token(), FeishuError);
}

// Cell values arrive in several JSON shapes, and callers compare and store plain text. Text
// segments are joined with nothing between them (张 and 三 give 张三), while plain strings in a list
// are joined with a comma. In an object the text wins over the link, and the link is used when it
// stands alone.
TEST_F(FeishuTest, FlattenFieldTurnsEveryValueShapeIntoText) {
  struct Case {
    Json value;
    std::string text;
  };
  const Case cases[] = {
      {nullptr, ""},
      {"plain", "plain"},
      {42, "42"},
      {68.5, "68.5"},
      {true, "true"},
      {Json::array({{{"type", "text"}, {"text", "张"}}, {{"type", "text"}, {"text", "三"}}}),
       "张三"},
      {Json::array({"a", "b"}), "a,b"},
      {{{"text", "链接"}, {"link", "https://x"}}, "链接"},
      {{{"name", "李四"}}, "李四"},
      {Json::array({{{"link", "https://x"}}}), "https://x"},
  };
  // The dumped value in the message tells which row of the table failed, since all rows share this
  // one line.
  for (const Case& c : cases) EXPECT_EQ(flatten_field(c.value), c.text) << c.value.dump();
}

// A search without a match is an ordinary result and gives an empty id, whereas asking for a field
// of a record that does not exist throws. Callers can therefore test for empty without catching
// anything.
TEST_F(FeishuTest, RecordLookupsAnswerEmptyWhenNothingMatches) {
  std::string table = bind_table({"姓名", "BOSS_DATA_ID", "简历附件"});
  std::string other = feishu_.add_table("app1", "岗位表", {"姓名", "BOSS_DATA_ID"});
  std::string rid = feishu_.add_record("app1", table, {{"姓名", "张三"}, {"BOSS_DATA_ID", "c1"}});
  feishu_.add_record("app1", other, {{"姓名", "王五"}, {"BOSS_DATA_ID", "c9"}});

  // With no table argument the search runs in the table that bind_table put in the environment;
  // the fourth argument used below selects another one.
  EXPECT_EQ(find_record_by("BOSS_DATA_ID", "c1"), rid);
  EXPECT_EQ(find_record_by("BOSS_DATA_ID", "c2"), "");
  // An empty value finds nothing, so a candidate without an id is not matched to some unrelated
  // row.
  EXPECT_EQ(find_record_by("BOSS_DATA_ID", ""), "");
  // c1 exists in the bound table but not in this one, and c9 the other way round, which shows that
  // the search stays inside the table it was given.
  EXPECT_EQ(find_record_by("BOSS_DATA_ID", "c1", other), "");
  EXPECT_FALSE(find_record_by("BOSS_DATA_ID", "c9", other).empty());

  EXPECT_EQ(get_record_field(table, rid, "姓名"), "张三");
  // The record exists and the column has no value, which reads as null; the next line shows that a
  // missing record is told apart from this by an exception.
  EXPECT_TRUE(get_record_field(table, rid, "简历附件").is_null());
  EXPECT_THROW(get_record_field(table, "rec_gone", "姓名"), FeishuError);
}

// The upload gets nothing but a path, so the name and content type that come back have to follow
// from the file itself. A missing remote token and a missing local file both surface as
// FeishuError, leaving callers one type to catch.
TEST_F(FeishuTest, AttachmentsGoUpAndComeBackWithTheirNames) {
  bind_table({"姓名"});
  testing::TempDir dir;
  testing::write_file(dir / "简历.pdf", "%PDF-1.4 resume");
  std::string token = upload_attachment((dir / "简历.pdf").string());
  EXPECT_EQ(feishu_.media(token), "%PDF-1.4 resume");
  Attachment a = download_attachment(token);
  EXPECT_EQ(a.bytes, "%PDF-1.4 resume");
  EXPECT_EQ(a.content_type, "application/pdf");
  EXPECT_EQ(a.file_name, "简历.pdf");

  EXPECT_THROW(download_attachment("box_missing"), FeishuError);
  EXPECT_THROW(upload_attachment((dir / "missing.pdf").string()), FeishuError);
}

// The state ties the callback to the request that started it. Consuming it hands back the stored
// values and removes it, so a replayed callback finds nothing.
TEST_F(FeishuTest, AnOauthStateIsGoodOnceAndForTenMinutes) {
  auto [url, state] =
      build_auth_url("cli_test", "secret", "https://hr.example/api/feishu/callback");
  // rfind with position 0 can match at the start alone, which makes this a prefix test.
  EXPECT_EQ(url.rfind(feishu_.base_url() + "/open-apis/authen/v1/authorize?", 0), 0u);
  EXPECT_NE(url.find("state=" + state), std::string::npos);
  auto values = consume_state(state);
  ASSERT_TRUE(values);
  EXPECT_EQ(json_str(*values, "redirect_uri"), "https://hr.example/api/feishu/callback");
  EXPECT_FALSE(consume_state(state));

  // This second state has not been consumed, so its age is the sole reason for the refusal: 601 s
  // is one second past ten minutes.
  auto [url2, late] = build_auth_url("cli_test", "secret", "r");
  advance(std::chrono::seconds(601));
  EXPECT_FALSE(consume_state(late));
  EXPECT_FALSE(consume_state("unknown"));
}

// The fake's answer carries nothing but an access token, so the other values come from the client:
// 7200 s is two hours, 2592000 s is 30 days, and a missing refresh token reads as empty text.
TEST_F(FeishuTest, ExchangeFillsDefaultsAndRefusalsRaise) {
  feishu_.set_oauth_code("code1", {{"access_token", "u-1"}});
  Json t = exchange_code("cli_test", "secret", "code1", "r");
  EXPECT_EQ(json_str(t, "access_token"), "u-1");
  EXPECT_EQ(json_int(t, "expires_in"), 7200);
  EXPECT_EQ(json_int(t, "refresh_token_expires_in"), 2592000);
  EXPECT_EQ(json_str(t, "refresh_token"), "");
  EXPECT_THROW(exchange_code("cli_test", "secret", "code1", "r"), FeishuError);  // used up
}

// Follows one token through its life. Saved at second 0 with 7200 s to live, it is refreshed at
// 7150, which makes the new one end at 14350; the last jump reaches 15150, past that end.
TEST_F(FeishuTest, TheUserTokenIsSealedRefreshedAndCleared) {
  EXPECT_EQ(get_valid_user_access_token("cli_test", "secret"), "");
  EXPECT_FALSE(json_bool(status(), "authorized"));
  save_tokens({{"app_id", "cli_test"},
               {"access_token", "u-1"},
               {"refresh_token", "r-1"},
               {"expires_at", epoch() + 7200},
               {"refresh_expires_at", epoch() + 86400},
               {"scope", "bitable:app"}});
  // Nothing of the token is readable in the database.
  auto row = storage::db().read([](storage::Connection& c) {
    return c.query_one(
        "SELECT ciphertext FROM tenant_secrets WHERE secret_name = 'feishu_user_token'");
  });
  ASSERT_TRUE(row);
  // The row is read around the token functions, as someone with the database file would see it.
  // The whole row is dumped so that the search covers whatever the column holds.
  EXPECT_EQ(dump_http(*row).find("u-1"), std::string::npos);

  EXPECT_EQ(get_valid_user_access_token("cli_test", "secret"), "u-1");
  // The stored token belongs to the app id it was saved with; asking for another app gives empty
  // text even though the token is still valid.
  EXPECT_EQ(get_valid_user_access_token("cli_other", "secret"), "");
  Json st = status();
  EXPECT_TRUE(json_bool(st, "authorized"));
  // The clock stands still between advance() calls, so epoch() gives the same value here as it did
  // when the token was saved.
  EXPECT_EQ(json_int(st, "user_access_token_expires_at"), static_cast<long long>(epoch() + 7200));
  EXPECT_EQ(st.dump().find("u-1"), std::string::npos);

  // Tells the fake which refresh token to honour. Nothing is registered for r-2, which is what
  // makes the later refresh fail.
  feishu_.set_refresh("r-1",
                      {{"access_token", "u-2"}, {"refresh_token", "r-2"}, {"expires_in", 7200}});
  advance(std::chrono::seconds(7150));  // less than a minute left
  EXPECT_EQ(get_valid_user_access_token("cli_test", "secret"), "u-2");
  EXPECT_EQ(get_valid_user_access_token("cli_test", "secret"), "u-2");  // stored, no second refresh

  advance(std::chrono::seconds(8000));
  EXPECT_EQ(get_valid_user_access_token("cli_test", "secret"), "");  // r-2 unknown to the platform
  clear_tokens();
  EXPECT_FALSE(json_bool(status(), "authorized"));
}

// Parsing takes the token after /wiki/ or /base/ and the table from the query, dropping other
// parameters and the fragment. Text that is no address gives three empty parts instead of an
// exception.
TEST_F(FeishuTest, BitableAddressesParseAndPrint) {
  struct Case {
    std::string url, wiki, app, table;
  };
  const Case cases[] = {
      {"https://x.feishu.cn/wiki/wikABC?table=tblQ&view=vew1", "wikABC", "", "tblQ"},
      {"https://x.feishu.cn/base/basXYZ?table=tbl1#x", "", "basXYZ", "tbl1"},
      {"https://x.feishu.cn/base/basXYZ", "", "basXYZ", ""},
      {"not an address", "", "", ""},
  };
  for (const Case& c : cases) {
    Json p = parse_bitable_url(c.url);
    EXPECT_EQ(json_str(p, "wiki_node_token"), c.wiki) << c.url;
    EXPECT_EQ(json_str(p, "app_token"), c.app) << c.url;
    EXPECT_EQ(json_str(p, "table_id"), c.table) << c.url;
  }
  // The host comes from FEISHU_WEB_BASE_URL as the fixture set it. A wiki node is preferred to the
  // app token, an empty table leaves the query out, and with neither token there is no address to
  // print.
  EXPECT_EQ(fetch_bitable_url("", "bas1", "tbl1"),
            "https://example.feishu.cn/base/bas1?table=tbl1");
  EXPECT_EQ(fetch_bitable_url("wik1", "bas1", ""), "https://example.feishu.cn/wiki/wik1");
  EXPECT_EQ(fetch_bitable_url("", "", "tbl1"), "");
}

TEST_F(FeishuTest, BootstrapMakesACandidateTableThatCleanupAndViewsKeepInShape) {
  feishu_.accept_user_token("u-1");
  Json made = bootstrap_bitable("u-1");
  ASSERT_TRUE(json_bool(made, "ok")) << made.dump();
  std::string app = json_str(made, "app_token");
  std::string table = json_str(made, "table_id");
  EXPECT_EQ(json_str(made, "url"), "https://example.feishu.cn/base/" + app + "?table=" + table);
  // Compared with candidate_fields() instead of a fixed number, so adding a column there does not
  // break this test.
  EXPECT_EQ(feishu_.fields(app, table).size(), candidate_fields().size());

  // The platform's default table: its default columns go, the candidate ones come.
  std::string default_table = json_str(feishu_.tables(app).front(), "table_id");
  Json cleaned = cleanup_default_fields("u-1", app, default_table, "Java 工程师");
  ASSERT_TRUE(json_bool(cleaned, "ok")) << cleaned.dump();
  EXPECT_TRUE(json_bool(cleaned, "renamed_table"));
  // Reading the name back from the fake shows that the rename reached the platform; the flag in
  // the answer alone would not prove it.
  EXPECT_EQ(json_str(feishu_.tables(app).front(), "name"), "Java 工程师");
  auto fields = feishu_.fields(app, default_table);
  EXPECT_EQ(fields.size(), candidate_fields().size());
  // The first field is the primary column. It has to end up as 姓名 by renaming, because the total
  // on the line above leaves no room for an extra column.
  EXPECT_EQ(json_str(fields.front(), "field_name"), "姓名");
  for (const Json& f : fields) EXPECT_NE(json_str(f, "field_name"), "单选");

  Json views = configure_views("u-1", app, table);
  ASSERT_TRUE(json_bool(views, "ok")) << views.dump();
  EXPECT_EQ(views["created"], Json::array({"待HR决定", "按状态"}));
  EXPECT_EQ(configure_views("u-1", app, table)["created"], Json::array());  // idempotent

  // The fake accepts u-1 and no other user token here. The refusal comes back as ok = false and
  // does not throw, unlike the token functions tested above.
  EXPECT_FALSE(json_bool(bootstrap_bitable("u-unknown"), "ok"));
}

// A table bound by its address whose primary column has another name
// beside a separate "姓名" column: the clean-up never loses a name.
TEST_F(FeishuTest, CleanupMergesNameColumnsWithoutLosingNames) {
  feishu_.accept_user_token("u-1");
  // Lists the names in record order. A record without one gives empty text, so a lost name and a
  // lost record look different in the comparison.
  auto names_of = [&](const std::string& table) {
    std::vector<std::string> out;
    for (const Json& r : feishu_.records("app1", table)) out.push_back(json_str(r["fields"], "姓名"));
    return out;
  };

  // An empty primary column takes the names; the separate column goes.
  std::string table = feishu_.add_table("app1", "导入表", {"多行文本", "姓名", "手机号"});
  feishu_.add_record("app1", table, {{"姓名", "张三"}, {"手机号", "138"}});
  feishu_.add_record("app1", table, {{"姓名", "李四"}});
  // This record has no name at all; it must come through the merge as an empty entry and not be
  // dropped.
  feishu_.add_record("app1", table, {{"手机号", "139"}});
  Json merged = cleanup_default_fields("u-1", "app1", table, "");
  ASSERT_TRUE(json_bool(merged, "ok")) << merged.dump();
  // This key appears when the merge was declined, so its absence means that the columns really
  // were merged.
  EXPECT_FALSE(merged.contains("name_columns_kept")) << merged.dump();
  auto fields = feishu_.fields("app1", table);
  EXPECT_EQ(json_str(fields.front(), "field_name"), "姓名");
  EXPECT_EQ(std::count_if(fields.begin(), fields.end(),
                          [](const Json& f) { return json_str(f, "field_name") == "姓名"; }),
            1);
  EXPECT_EQ(names_of(table), (std::vector<std::string>{"张三", "李四", ""}));

  // A primary column that holds something else: both stay, and the answer says why.
  std::string numbered = feishu_.add_table("app1", "编号表", {"编号", "姓名"});
  // A-1 and 王五 differ, so copying the name into the primary column would destroy the number, and
  // deleting 姓名 would destroy the name.
  feishu_.add_record("app1", numbered, {{"编号", "A-1"}, {"姓名", "王五"}});
  Json kept = cleanup_default_fields("u-1", "app1", numbered, "");
  ASSERT_TRUE(json_bool(kept, "ok")) << kept.dump();
  EXPECT_NE(json_str(kept, "name_columns_kept").find("主列「编号」与「姓名」列内容不一致"), std::string::npos)
      << kept.dump();
  EXPECT_NE(json_str(kept, "msg").find("未删除任何姓名数据"), std::string::npos);
  EXPECT_EQ(names_of(numbered), (std::vector<std::string>{"王五"}));
  EXPECT_EQ(json_str(feishu_.fields("app1", numbered).front(), "field_name"), "编号");
}

// A default name alone does not condemn a column; its contents are looked at first. The empty
// primary 文本 takes over the names, which is why the separate 姓名 column is listed among the removed
// ones although no name is lost.
TEST_F(FeishuTest, CleanupKeepsDefaultNamedColumnsThatHoldValues) {
  feishu_.accept_user_token("u-1");
  const std::string table =
      feishu_.add_table("app1", "绑定表", {"文本", "姓名", "数字", "单选", "备注"});
  // Fills three rows with 100, 200 and 300 under 数字 and leaves 文本 and 单选 empty.
  for (int i = 1; i <= 3; ++i)
    feishu_.add_record("app1", table,
                       {{"姓名", "候选人" + std::to_string(i)},
                        {"数字", std::to_string(i * 100)},
                        {"备注", "第" + std::to_string(i) + "位"}});
  const Json cleaned = cleanup_default_fields("u-1", "app1", table, "");
  ASSERT_TRUE(json_bool(cleaned, "ok")) << cleaned.dump();
  // 单选 held nothing and went; 数字 holds three values and stays.
  EXPECT_EQ(cleaned["removed"], Json::array({"姓名", "单选"}));
  ASSERT_EQ(cleaned["kept"].size(), 1u);
  EXPECT_EQ(cleaned["kept"][0]["field_name"], "数字");
  EXPECT_EQ(cleaned["kept"][0]["reason"], "列中有数据（3 条记录）");
  EXPECT_NE(json_str(cleaned, "msg").find("保留 1 列（数字：列中有数据（3 条记录））"),
            std::string::npos)
      << cleaned.dump();
  std::set<std::string> names;
  for (const Json& f : feishu_.fields("app1", table)) names.insert(json_str(f, "field_name"));
  EXPECT_TRUE(names.count("数字"));
  EXPECT_FALSE(names.count("单选"));
  const auto rows = feishu_.records("app1", table);
  ASSERT_EQ(rows.size(), 3u);
  // The loop index ties value and name together: row 0 must still hold 100 beside 候选人1, so a
  // mix-up between rows would show.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(json_str(rows[i]["fields"], "数字"), std::to_string((i + 1) * 100));
    EXPECT_EQ(json_str(rows[i]["fields"], "姓名"), "候选人" + std::to_string(i + 1));
  }

  // When the records cannot be read, no default-named column goes.
  const std::string unread = feishu_.add_table("app1", "读不了", {"姓名", "数字"});
  // Fails the record search of this one table through an error code in the body; nullopt hands
  // other requests to the fake's normal handling, so reading the fields still works.
  feishu_.set_intercept(
      [&](const testing::RecordedRequest& req) -> std::optional<testing::FakeAnswer> {
        if (req.path.find(unread) == std::string::npos || !req.path.ends_with("/records/search"))
          return std::nullopt;
        testing::FakeAnswer busy;
        busy.body = R"({"code":1254607,"msg":"Data not ready, please try again later"})";
        return busy;
      });
  const Json kept = cleanup_default_fields("u-1", "app1", unread, "");
  ASSERT_TRUE(json_bool(kept, "ok")) << kept.dump();
  EXPECT_EQ(kept["removed"], Json::array());
  ASSERT_EQ(kept["kept"].size(), 1u);
  // 数字 is in fact empty here. It stays because its emptiness could not be confirmed, and the
  // clean-up still reports ok.
  EXPECT_EQ(kept["kept"][0]["field_name"], "数字");
}

// The job tables live in the bitable that bootstrap made, so its app token is passed on. Renaming
// an unknown table is reported as ok = false.
TEST_F(FeishuTest, JobTablesAreCreatedAndRenamed) {
  feishu_.accept_user_token("u-1");
  std::string app = json_str(bootstrap_bitable("u-1"), "app_token");
  Json job = create_table_for_job("u-1", app, "前端工程师");
  ASSERT_TRUE(json_bool(job, "ok"));
  EXPECT_TRUE(json_bool(rename_table("u-1", app, json_str(job, "table_id"), "资深前端"), "ok"));
  EXPECT_FALSE(json_bool(rename_table("u-1", app, "tbl_missing", "x"), "ok"));
  Json config = create_job_config_table("u-1", app);
  ASSERT_TRUE(json_bool(config, "ok"));
  auto fields = feishu_.fields(app, json_str(config, "table_id"));
  ASSERT_EQ(fields.size(), job_config_fields().size());
  EXPECT_EQ(json_str(fields.front(), "field_name"), "岗位名称");
}

}  // namespace
}  // namespace korvana::feishu
