// A fake of the Feishu open platform on loopback: tenant tokens, user
// OAuth, wiki nodes, bitable apps, tables, fields, views and records, and
// drive attachments, kept in memory. Point FEISHU_OPEN_BASE_URL at
// base_url(). Every request is also recorded by the underlying server.
//
//   FakeFeishu feishu;                       // app "cli_test" / "secret"
//   auto table = feishu.add_table("app1", "候选人", {"姓名", "BOSS_DATA_ID"});
//   feishu.add_record("app1", table, {{"姓名", "张三"}});
//   env.set("FEISHU_OPEN_BASE_URL", feishu.base_url());
#pragma once
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "src/core/json.hpp"
#include "tests/support/fake_http_server.hpp"

namespace korvana::testing {

class FakeFeishu {
 public:
  FakeFeishu(std::string app_id = "cli_test", std::string app_secret = "secret");
  ~FakeFeishu();

  std::string base_url() const;
  FakeHttpServer& http();
  const std::string& app_id() const;
  const std::string& app_secret() const;

  // Seconds a new tenant token lives (the `expire` answered).
  void set_token_lifetime(long long seconds);
  // Every issued tenant and user access token stops being accepted.
  void expire_all_tokens();
  int tenant_tokens_issued() const;

  // Wiki node -> bitable app token.
  void add_wiki_node(const std::string& wiki_token, const std::string& app_token);
  // A table with text fields of these names (the first is primary); its id.
  std::string add_table(const std::string& app_token, const std::string& name,
                        const std::vector<std::string>& field_names);
  // A record; its id.
  std::string add_record(const std::string& app_token, const std::string& table_id,
                         const Json& fields);
  // The records of a table ({record_id, fields} each), in insertion order.
  std::vector<Json> records(const std::string& app_token, const std::string& table_id) const;
  // The tables of an app ({table_id, name}).
  std::vector<Json> tables(const std::string& app_token) const;
  // The fields of a table ({field_id, field_name, type, is_primary}).
  std::vector<Json> fields(const std::string& app_token, const std::string& table_id) const;
  // An attachment that download serves.
  void add_media(const std::string& file_token, std::string bytes, std::string content_type,
                 std::string file_name);
  // Bytes uploaded under a file token ("" when none).
  std::string media(const std::string& file_token) const;

  // User OAuth: the code the token route accepts, and what it answers.
  void set_oauth_code(const std::string& code, Json token_answer);
  // The refresh token the token route accepts, and what it answers.
  void set_refresh(const std::string& refresh_token, Json token_answer);
  // A user access token the bitable routes accept.
  void accept_user_token(const std::string& token);

  // Consulted first for every request: an answer returned here is sent
  // instead of the fake's own.
  void set_intercept(std::function<std::optional<FakeAnswer>(const RecordedRequest&)> intercept);

 private:
  struct State;
  std::shared_ptr<State> state_;
  FakeHttpServer http_;
};

}  // namespace korvana::testing
