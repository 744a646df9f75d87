/*
 * Exercises the device's identity and its registration with the server, using a fake server and a
 * data directory of the test's own. Identity lives in small files (device_uuid, device_id,
 * primary_user_id) with cached ids in front of them; a missing or unusable device_id leads to a
 * registration request, whose reply fills files and caches. Failed registrations must store
 * nothing, hold back further requests and show up in link_problems() under the right code. Caches
 * and link state outlast a single call, so they are reset wherever a case has to start from
 * nothing.
 */
#include "src/link/device.hpp"

#include <gtest/gtest.h>

#include "src/link/link_state.hpp"
#include "tests/support/env_guard.hpp"
#include "tests/support/fake_http_server.hpp"
#include "tests/support/log_capture.hpp"

namespace korvana::link {
namespace {

using testing::FakeAnswer;

// Gives every test a server that accepts registrations, a configuration pointing at it and cleared
// process-wide state. Tests that need another answer replace the default with server.on before
// they call.
class DeviceTest : public ::testing::Test {
 protected:
  // The default reply hands out device 41 and user 7, the ids that later expectations look for.
  // State is cleared here as well as in TearDown, so a test does not depend on what ran before it
  // in the same process.
  void SetUp() override {
    reset_device_caches_for_tests();
    reset_link_state_for_tests();
    set_speed_profile_report(nullptr);
    server.on("POST", "/api/sync/device-register",
              FakeAnswer::json(
                  {{"ok", true}, {"device_id", 41}, {"primary_user_id", 7}, {"status", "active"}}));
    // The trailing slash is deliberate: requests are counted under /api/sync/device-register, so
    // joining address and path must not yield a double slash.
    cfg.env().set("SYNC_SERVER_URL", server.base_url() + "/");
    cfg.env().set("AGENT_TOKEN", "agt_device");
    cfg.env().unset("SYNC_TOKEN");
  }
  void TearDown() override {
    reset_device_caches_for_tests();
    reset_link_state_for_tests();
    set_speed_profile_report(nullptr);
  }
  std::filesystem::path file(const char* name) { return cfg.data_root() / name; }
  size_t registrations() { return server.count("POST", "/api/sync/device-register"); }

  testing::FakeHttpServer server;
  testing::IsolatedConfig cfg;
};

// Describes a freshly made value: exactly 32 lowercase hex digits. Values read from the file are
// not held to this, as the cases with capitals and with 16 characters show.
bool lower_hex(const std::string& s) {
  return s.size() == 32 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST_F(DeviceTest, DeviceUuidFromTheFileOrFresh) {
  struct Case {
    const char* name;
    std::optional<std::string> content;
    std::optional<std::string> expected;  // empty: a fresh value written back
  };
  // The first value has 36 characters and keeps its capitals while losing four dashes, which
  // leaves 32. The second loses its surrounding spaces and passes with 16. "abc" is treated like a
  // missing file and gets replaced.
  const std::vector<Case> cases = {
      {"dashed uuid loses its dashes", "3F2504E0-4F89-11D3-9A0C-0305E82C3301\n",
       "3F2504E04F8911D39A0C0305E82C3301"},
      {"sixteen characters are enough", " 0123456789abcdef ", "0123456789abcdef"},
      {"too short", "abc", std::nullopt},
      {"no file", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // Clears what the previous case left, or "no file" would find a value. There is no cache reset
    // between cases, so get_device_uuid has to follow what is on disk now.
    std::filesystem::remove(file("device_uuid"));
    if (c.content) testing::write_file(file("device_uuid"), *c.content);
    std::string uuid = get_device_uuid();
    if (c.expected) {
      EXPECT_EQ(uuid, *c.expected) << c.name;
    } else {
      EXPECT_TRUE(lower_hex(uuid)) << c.name << ": " << uuid;
      EXPECT_EQ(testing::read_file(file("device_uuid")), uuid) << c.name;
      EXPECT_EQ(get_device_uuid(), uuid) << c.name << ": kept once written";
    }
  }
}

TEST_F(DeviceTest, RegistrationSendsIdentityAndStoresWhatComesBack) {
  // The report set here has to travel inside the registration body as speed_profile, with its
  // owners still keyed by the user id as a string.
  set_speed_profile_report([] {
    return std::optional<Json>(Json{{"name", "aggressive"},
                                    {"state", "applied"},
                                    {"applied_at", "2026-12-14T10:00:00"},
                                    {"owners", {{"7", "standard"}}}});
  });
  Json reply = register_with_server();
  EXPECT_EQ(reply["device_id"], 41);
  ASSERT_EQ(registrations(), 1u);
  auto req = server.requests("POST", "/api/sync/device-register").at(0);
  EXPECT_EQ(req.header("Authorization"), "Bearer agt_device");
  Json body = req.json();
  // Asking again after the request must give the uuid that was sent, which holds because a fresh
  // value is written to its file on first use.
  EXPECT_EQ(body["device_uuid"], get_device_uuid());
  EXPECT_FALSE(body["hostname"].get<std::string>().empty());
  EXPECT_EQ(body["os"], "linux");
  EXPECT_EQ(body["speed_profile"]["owners"]["7"], "standard");
  EXPECT_EQ(testing::read_file(file("device_id")), "41");
  EXPECT_EQ(testing::read_file(file("primary_user_id")), "7");
  // Cached now: no further request.
  EXPECT_EQ(get_local_device_id(), 41);
  EXPECT_EQ(get_local_primary_user_id(), 7);
  EXPECT_EQ(registrations(), 1u);
}

TEST_F(DeviceTest, DeviceIdFileDecidesWhetherToRegister) {
  // The trailing newline is tolerated, and a usable file answers without any request.
  testing::write_file(file("device_id"), "12\n");
  EXPECT_EQ(get_local_device_id(), 12);
  EXPECT_EQ(registrations(), 0u);

  // Without this reset the 12 from above could be answered from memory and the new file content
  // would go unread.
  reset_device_caches_for_tests();
  // "12a" must not be read as 12. The whole file is rejected, so the device registers and takes 41
  // from the server.
  testing::write_file(file("device_id"), "12a");
  EXPECT_EQ(get_local_device_id(), 41);
  EXPECT_EQ(registrations(), 1u);
}

TEST_F(DeviceTest, RefusedOrEmptyRegistrations) {
  struct Case {
    const char* name;
    std::map<std::string, std::optional<std::string>> env;
    FakeAnswer answer;
    Json expected;  // null: only checked for no ids
    size_t requests;
    // Requests added by the follow-up question, not the total. A refused token has 1 and 0, so the
    // count stays at 1; the cases without settings leave it out and expect 0 + 0. The default
    // initialiser lets a case omit it.
    std::optional<size_t> requests_again{};  // absent: `requests` again
  };
  const std::vector<Case> cases = {
      {"only the older sync token",
       {{"AGENT_TOKEN", std::nullopt}, {"SYNC_TOKEN", "legacy"}},
       FakeAnswer::json({}),
       Json{{"skipped", true}, {"reason", "env not set"}},
       0},
      {"no address",
       {{"SYNC_SERVER_URL", std::nullopt}},
       FakeAnswer::json({}),
       Json{{"skipped", true}, {"reason", "env not set"}},
       0},
      // A refused token is asked again only after its back-off.
      {"token refused", {}, FakeAnswer::json({{"detail", "invalid or revoked agent token"}}, 401),
       Json{{"ok", false}, {"status", 401}}, 1, 0},
      // Another user's valid token is bound to this computer: asked again
      // only after the back-off too.
      {"device held by another user",
       {},
       FakeAnswer::json({{"detail", "device_uuid 已绑定其他用户的有效凭证，请先撤销该设备的凭证"}}, 403),
       Json{{"ok", false}, {"status", 403}},
       1,
       0},
      // Not the server's own answer: a failed try, nothing kept, shown on the
      // console and tried again only after its back-off.
      {"reply not JSON", {}, FakeAnswer::text("<html>"), Json(), 1, 0},
      {"reply without ids", {}, FakeAnswer::json({{"ok", true}, {"device_id", nullptr}}), Json(), 1, 0},
      {"reply with an id of another shape", {}, FakeAnswer::json({{"ok", true}, {"device_id", "x"}}),
       Json(), 1, 0},
      {"a 404 page", {}, FakeAnswer::text("<html>404</html>", 404, "text/html"),
       Json{{"ok", false}, {"status", 404}}, 1, 0},
      {"401 of another shape", {}, FakeAnswer::json({{"error", "unauthorized"}}, 401),
       Json{{"ok", false}, {"status", 401}}, 1, 0},
  };
  // Every pass starts with empty caches, no back-off and a request count of zero; a back-off left
  // by the previous case would suppress the request this one counts. The EnvGuard lives for one
  // pass, so a token or address removed by one case is back for the next.
  for (const auto& c : cases) {
    reset_device_caches_for_tests();
    reset_link_state_for_tests();
    server.reset();
    server.on("POST", "/api/sync/device-register", c.answer);
    testing::EnvGuard env;
    for (const auto& [k, v] : c.env) {
      if (v)
        env.set(k, *v);
      else
        env.unset(k);
    }
    Json got = register_with_server();
    // Failures without a fixed reply must still say ok: false and carry an error text, whose
    // wording is left open.
    if (c.expected.is_null()) {
      EXPECT_EQ(got["ok"], false) << c.name;
      EXPECT_TRUE(got["error"].is_string()) << c.name;
    } else {
      EXPECT_EQ(got, c.expected) << c.name;
    }
    EXPECT_EQ(server.count("POST", "/api/sync/device-register"), c.requests) << c.name;
    EXPECT_FALSE(std::filesystem::exists(file("device_id"))) << c.name;
    // Nothing was cached, so the next question registers again.
    EXPECT_EQ(get_local_device_id(), std::nullopt) << c.name;
    EXPECT_EQ(server.count("POST", "/api/sync/device-register"),
              c.requests + c.requests_again.value_or(c.requests))
        << c.name;
    // Only an answer of the server's own is a refusal; anything else is a
    // registration not completed, on the console.
    bool pending = false;
    for (const Json& p : link_problems()) pending = pending || p["code"] == "registration_pending";
    // The genuine token refusal and the 401 of another shape both expect status 401, so the latter
    // is told apart by its case name; renaming it in the table means renaming it here. is_null()
    // comes first because value() needs an object. The "env not set" replies have no status, fall
    // back to 0 and count as not pending.
    const bool foreign = c.expected.is_null() || c.expected.value("status", 0) == 404 ||
                         std::string(c.name) == "401 of another shape";
    EXPECT_EQ(pending, foreign) << c.name << link_problems().dump();
  }
}

// A token written anew without a restart registers this device again at
// once, once; a refusal because another user's token holds the device is
// said once and does not stop the next token.
TEST_F(DeviceTest, AChangedCredentialRegistersAgainAtOnce) {
  // The question itself must not register anything. The first register_if_link_changed() does so,
  // and the second finds the link unchanged and returns true without a request, hence one
  // registration.
  EXPECT_FALSE(device_registered_for_current_link());
  EXPECT_TRUE(register_if_link_changed());
  EXPECT_TRUE(register_if_link_changed());
  EXPECT_EQ(registrations(), 1u);

  cfg.env().set("AGENT_TOKEN", "agt_other_user");
  server.on("POST", "/api/sync/device-register",
            FakeAnswer::json({{"detail", "device_uuid 已绑定其他用户的有效凭证，请先撤销该设备的凭证"}},
                             403));
  testing::LogCapture logs;
  // The new token causes one request, the second so far, and the 403 makes the result false.
  // Asking again with the same token stays false but sends nothing, so the log line also appears
  // once.
  EXPECT_FALSE(register_if_link_changed());
  EXPECT_FALSE(register_if_link_changed());  // held back, no request
  EXPECT_EQ(registrations(), 2u);
  EXPECT_EQ(logs.count("本机 device_uuid 已绑定其他用户的有效凭证（HTTP 403）"), 1) << logs.text();
  ASSERT_EQ(link_problems().size(), 1u);
  EXPECT_EQ(link_problems()[0]["code"], "device_held");

  // The back-off belongs to the refused credential. A different token is tried at once, although
  // the previous one is still being held back.
  cfg.env().set("AGENT_TOKEN", "agt_third");
  server.on("POST", "/api/sync/device-register",
            FakeAnswer::json({{"ok", true}, {"device_id", 41}, {"primary_user_id", 9}}));
  EXPECT_TRUE(register_if_link_changed());
  EXPECT_EQ(registrations(), 3u);
  EXPECT_EQ(server.requests("POST", "/api/sync/device-register").back().header("Authorization"),
            "Bearer agt_third");
  // User 9 has to replace the 7 kept from the first registration; a stale cache or file would show
  // here.
  EXPECT_EQ(get_local_primary_user_id(), 9);
  // A successful registration also withdraws the device_held problem.
  EXPECT_EQ(link_problems(), Json::array());

  // Only the older sync token: nothing to register.
  cfg.env().unset("AGENT_TOKEN");
  // The result true means that nothing is left to do, not that a registration took place: the
  // count stays at 3.
  cfg.env().set("SYNC_TOKEN", "legacy");
  EXPECT_TRUE(register_if_link_changed());
  EXPECT_EQ(registrations(), 3u);
}

}  // namespace
}  // namespace korvana::link
