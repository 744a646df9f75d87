/*
 * Checks how the server address and the one credential header are built from three environment
 * variables, with a table of settings run in turn.
 */
#include "src/link/server_auth.hpp"

#include <gtest/gtest.h>

#include "tests/support/env_guard.hpp"

namespace korvana::link {
namespace {

TEST(ServerAuth, AddressAndCredentialHeaderTable) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string base;
    core::Headers headers;
  };
  // Trailing slashes and surrounding blanks are cut. An agent token is sent as a bearer token and
  // hides the legacy one.
  const std::vector<Case> cases = {
      {"nothing set", {}, "", {}},
      {"agent token wins",
       {{"SYNC_SERVER_URL", "https://cloud.example//"},
        {"AGENT_TOKEN", " agt_abc "},
        {"SYNC_TOKEN", "legacy"}},
       "https://cloud.example",
       {{"Authorization", "Bearer agt_abc"}}},
      {"legacy token only",
       {{"SYNC_SERVER_URL", "http://10.0.0.1:8000"}, {"SYNC_TOKEN", " legacy "}},
       "http://10.0.0.1:8000",
       {{"X-Sync-Token", "legacy"}}},
      {"blank tokens count as unset",
       {{"AGENT_TOKEN", "  "}, {"SYNC_TOKEN", ""}, {"SYNC_SERVER_URL", "  "}},
       "",
       {}},
  };
  for (const auto& c : cases) {
    testing::EnvGuard env;
    // Clears all three first, so values from the surrounding environment can't leak into a row
    // that leaves them out.
    for (const char* key : {"SYNC_SERVER_URL", "AGENT_TOKEN", "SYNC_TOKEN"}) env.unset(key);
    for (const auto& [k, v] : c.env) env.set(k, v);
    auto auth = server_auth();
    EXPECT_EQ(auth.base_url, c.base) << c.name;
    EXPECT_EQ(auth.headers, c.headers) << c.name;
    EXPECT_EQ(server_url().value_or(""), c.base) << c.name;
    // With no address, server_url() is nullopt while base_url is an empty string.
    EXPECT_EQ(server_url().has_value(), !c.base.empty()) << c.name;
  }
}

}  // namespace
}  // namespace korvana::link
