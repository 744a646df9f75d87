/*
 * Checks how a client proves who it is, and which company its load is counted against. The first
 * test stores users, devices and agent tokens, then sends header values through check_token and
 * compares the resulting context or refusal. The second builds requests without stored rows and
 * looks at the capacity key, which gets more precise once a token has been resolved. Both depend
 * on environment variables, which must be set before the call that reads them.
 */
#include "src/auth/client_credentials.hpp"

#include <gtest/gtest.h>

#include "src/auth/agent_tokens.hpp"
#include "src/auth/bearer_identity.hpp"
#include "src/auth/security.hpp"
#include "src/http/request.hpp"
#include "src/http/response.hpp"
#include "tests/support/env_guard.hpp"
#include "tests/auth/authz_fixture.hpp"

namespace korvana::auth {
namespace {

using korvana::testing::AuthzTest;

TEST_F(AuthzTest, ClientCredentialOutcomes) {
  // Users 5 and 7 are active, 8 is disabled; user 9 does not exist. User 7
  // belongs to company c2, the others to c1.
  for (auto [id, status] : std::vector<std::pair<int, const char*>>{
           {5, "active"}, {6, "active"}, {7, "active"}, {8, "disabled"}}) {
    storage::insert(storage::users_table(), Json{{"id", id},
                                                 {"company_id", id == 7 ? "c2" : "c1"},
                                                 {"phone", "1380000000" + std::to_string(id)},
                                                 {"password_hash", "x"},
                                                 {"status", status}});
  }
  int64_t device = storage::insert(storage::devices_table(), Json{{"uuid", "dev-1"}});
  // The row gets only the hash, while the plain text goes into the header, so a lookup has to hash
  // what the client sent.
  AgentToken live = generate_agent_token();
  AgentToken revoked = generate_agent_token();
  AgentToken orphan = generate_agent_token();  // names a device that does not exist
  // The id is kept because the context returned by check_token must name this very row.
  int64_t live_id =
      storage::insert(storage::agent_tokens_table(), Json{{"company_id", "c1"},
                                                          {"user_id", 5},
                                                          {"token_hash", live.token_hash},
                                                          {"token_prefix", live.display_prefix},
                                                          {"device_id", device}});
  // User 6 is active and belongs to c1, so the revocation time is the only reason for refusing
  // this token.
  storage::insert(storage::agent_tokens_table(), Json{{"company_id", "c1"},
                                                      {"user_id", 6},
                                                      {"token_hash", revoked.token_hash},
                                                      {"revoked_at", storage::now_text()}});
  // No device has id 999. The token is accepted all the same: a device that cannot be found does
  // not cost the client its identity.
  storage::insert(storage::agent_tokens_table(), Json{{"company_id", "c2"},
                                                      {"user_id", 7},
                                                      {"token_hash", orphan.token_hash},
                                                      {"device_id", 999}});
  AgentToken disabled = generate_agent_token();
  AgentToken deleted = generate_agent_token();
  AgentToken left = generate_agent_token();  // names a company its user no longer belongs to
  // The user is active and the token is not revoked; only the companies differ, c2 in the token
  // and c1 for the user.
  storage::insert(storage::agent_tokens_table(),
                  Json{{"company_id", "c2"}, {"user_id", 5}, {"token_hash", left.token_hash}});
  storage::insert(storage::agent_tokens_table(),
                  Json{{"company_id", "c1"}, {"user_id", 8}, {"token_hash", disabled.token_hash}});
  storage::insert(storage::agent_tokens_table(),
                  Json{{"company_id", "c1"}, {"user_id", 9}, {"token_hash", deleted.token_hash}});

  // A status of 0 means the credentials are accepted, and the last field is then the expected
  // auth_type; otherwise it is the refusal text. The refused bearer cases also send a correct
  // x_sync value, which shows that a bad bearer token is not rescued by the sync token. "Basic
  // abc" is no bearer token, so that case is judged by its x_sync value, where "s3cre" is one
  // letter short.
  struct Case {
    const char* name;
    const char* sync_env;  // nullptr: unset
    std::string x_sync, authorization;
    int status;
    std::string detail_or_auth_type;
  } cases[] = {
      {"agent token", "s3cret", "", "Bearer " + live.plain + " ", 0, "agent_token"},
      {"agent token without device", nullptr, "", "Bearer " + orphan.plain, 0, "agent_token"},
      {"revoked token", "s3cret", "s3cret", "Bearer " + revoked.plain, 401,
       "invalid or revoked agent token"},
      {"token of a disabled user", "s3cret", "s3cret", "Bearer " + disabled.plain, 401,
       "invalid or revoked agent token"},
      {"token of a deleted user", "s3cret", "s3cret", "Bearer " + deleted.plain, 401,
       "invalid or revoked agent token"},
      {"token of a user who left its company", "s3cret", "s3cret", "Bearer " + left.plain, 401,
       "invalid or revoked agent token"},
      {"unknown bearer never falls back", "s3cret", "s3cret", "Bearer nope", 401,
       "invalid or revoked agent token"},
      {"legacy token", " s3cret ", "s3cret", "", 0, "legacy_sync_token"},
      {"legacy token wrong", "s3cret", "s3cre", "Basic abc", 401,
       "invalid sync token (use Authorization: Bearer kva_... preferred)"},
      {"server without sync token", nullptr, "", "", 503, "server SYNC_TOKEN not configured"},
      {"blank sync token", "  ", "  ", "", 503, "server SYNC_TOKEN not configured"},
  };
  for (const auto& c : cases) {
    // Set or unset for each case, since the value from the case before would otherwise still
    // apply. Blanks around the value do not count: " s3cret " matches "s3cret", and a value of
    // blanks alone is treated as not configured.
    if (c.sync_env)
      env().set("SYNC_TOKEN", c.sync_env);
    else
      env().unset("SYNC_TOKEN");
    try {
      Json ctx = check_token(c.x_sync, c.authorization);
      // Reached only when the credentials were accepted, so a case that expects a refusal fails
      // here instead of passing unnoticed.
      EXPECT_EQ(c.status, 0) << c.name;
      EXPECT_EQ(ctx["auth_type"], c.detail_or_auth_type) << c.name;
    } catch (const http::HttpException& e) {
      EXPECT_EQ(e.status(), c.status) << c.name;
      EXPECT_EQ(e.detail(), c.detail_or_auth_type) << c.name;
    }
  }

  // An agent token has to work on a server that has no sync token at all.
  env().unset("SYNC_TOKEN");
  Json ctx = check_token("", "Bearer " + live.plain);
  EXPECT_EQ(ctx.dump(), Json({{"company_id", "c1"},
                              {"user_id", 5},
                              {"auth_type", "agent_token"},
                              {"token_id", live_id},
                              {"device_id", device}})
                            .dump());
  env().set("SYNC_TOKEN", "s3cret");
  // The sync token names no person or company, so the context falls back to the company "default"
  // with a null user.
  EXPECT_EQ(check_token("s3cret", "").dump(),
            R"({"company_id":"default","user_id":null,"auth_type":"legacy_sync_token"})");

  auto token_row = find_active_agent_token(live.plain);
  ASSERT_TRUE(token_row);
  // The inserts above set no last_seen_at on the token or its device. Both have one now, so using
  // the token also marks the device as seen.
  EXPECT_FALSE((*token_row)["last_seen_at"].is_null());
  auto device_row =
      storage::select_one(storage::devices_table(), storage::Where().eq("id", device));
  EXPECT_FALSE((*device_row)["last_seen_at"].is_null());
  EXPECT_FALSE(find_active_agent_token(revoked.plain));
}

// The company a request's capacity counts against, known on the I/O thread
// without a database read: an access token's company, an agent token's
// once a resolver has read its row (until then the token alone), anyone
// else by address.
TEST_F(AuthzTest, ARequestCountsAgainstItsCompanyAsFarAsKnownWithoutADatabaseRead) {
  korvana::testing::EnvGuard env;
  // Has to come before the access token is issued, as the token is checked against the same secret
  // when the key is worked out.
  env.set("JWT_SECRET", "share-key-secret-0123456789-abcdefghijklmnopqrstuvwxyz");
  // Builds a request from just a header and an address, and leaves the header out when the text is
  // empty, so that "no header" is tested and not "empty header".
  auto key = [](const std::string& authorization, const std::string& address) {
    http::Headers headers;
    if (!authorization.empty()) headers.emplace_back("Authorization", authorization);
    http::Request req("POST", "/api/ai/llm/chat", headers);
    req.set_remote_address(address);
    return capacity_share_key(req);
  };
  const std::string access = issue_access_token(7, "coA", "hr", "");
  EXPECT_EQ(key("Bearer " + access, "10.0.0.1"), "company:coA");
  // The scheme name is matched without regard to case.
  EXPECT_EQ(key("bearer " + access, "10.0.0.1"), "company:coA");
  // A forged or expired token names no company: its address counts.
  EXPECT_EQ(key("Bearer " + access + "x", "10.0.0.1"), "address:10.0.0.1");
  EXPECT_EQ(key("", "10.0.0.2"), "address:10.0.0.2");
  // The prefix is what marks the text as an agent token; without it the request would not be
  // counted by token.
  const std::string agent = std::string(AGENT_TOKEN_PREFIX) + "share-key-test-token";
  const std::string unseen = key("Bearer " + agent, "10.0.0.3");
  EXPECT_EQ(unseen.rfind("token:", 0), 0u);
  // The key must not contain the token text, since the token is a credential and a key may end up
  // in places where a credential should not.
  EXPECT_EQ(unseen.find("share-key-test-token"), std::string::npos);
  // Answers from fixed values instead of the database. The token row and the user both name coB,
  // as a token whose user belongs to another company is refused.
  CredentialSource source;
  source.is_agent_token = [](std::string_view t) { return is_agent_token(t); };
  source.find_agent_token = [](std::string_view) -> std::optional<Json> {
    return Json{{"id", 1}, {"company_id", "coB"}, {"user_id", 9}, {"revoked_at", nullptr}};
  };
  source.read_user = [](int64_t) -> std::optional<UserState> {
    return UserState{"active", "hr", "coB", "", "", std::nullopt};
  };
  CredentialResolver resolver(source);
  BearerResolution r;
  // The key function never sees this resolver. That the next key names coB shows that the token's
  // company is remembered outside the resolver object.
  resolver.resolve(agent, r);
  EXPECT_EQ(key("Bearer " + agent, "10.0.0.3"), "company:coB");
}

}  // namespace
}  // namespace korvana::auth
