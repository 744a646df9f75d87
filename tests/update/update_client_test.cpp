#include "src/update/update_client.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "src/config/config.hpp"
#include "src/core/http_client.hpp"
#include "src/http/http.hpp"
#include "src/scheduler/job_bodies.hpp"
#include "src/update/bundle_archive.hpp"
#include "src/update/bundle_signature.hpp"
#include "src/update/bundle_store.hpp"
#include "tests/support/env_guard.hpp"
#include "webapp/routers/client_update_api.hpp"

namespace korvana::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using korvana::testing::read_file;
using korvana::testing::TempDir;
using korvana::testing::write_file;

// The server's bundle routes on loopback, an installed tree of version 1
// and a signed bundle of version 2 in the server's bundle folder.
class UpdateClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    iso_.env().set("CLIENT_BUNDLE_DIR", (dir_ / "bundles").string());
    iso_.env().set("SYNC_TOKEN", "legacy-secret");
    iso_.env().unset("AGENT_TOKEN");
    iso_.env().set("UPDATE_INSTALL_ROOT", root().string());
    iso_.env().set("UPDATE_PUBLIC_KEY", key_.public_base64);
    app_.mount(webapp::client_update_router());
    server_ = std::make_unique<http::Server>(app_);
    server_->start();
    iso_.env().set("SYNC_SERVER_URL", server_->base_url());

    write_file(root() / "ai-korvana", "binary v1");
    write_file(root() / "webapp/static/app.js", "v1");
    write_file(root() / "webapp/static/local-only.js", "kept");
    write_file(root() / "skills/hr/SKILL.md", "skill v1");
    write_file(root() / "schema_template.db", "template v1");
    write_file(root() / "schema_template.db.id", "id v1");
    write_file(tree() / "ai-korvana", "binary v2");
    fs::permissions(tree() / "ai-korvana", fs::perms(0755));
    write_file(tree() / "webapp/static/app.js", "v2");
    write_file(tree() / "webapp/static/new.js", "new");
    write_file(tree() / "skills/hr/SKILL.md", "skill v2");
    write_file(tree() / "schema_template.db", "template v2");
    write_file(tree() / "schema_template.db.id", "id v2");
    info_ = build_bundle(tree(), key_.private_pem, dir_ / "bundles", platform_word(), "2.0");
    set_restart_hook([this] { ++restarts_; });
  }
  void TearDown() override {
    set_restart_hook(nullptr);
    server_->stop(1s);
  }
  fs::path root() const { return dir_ / "installed"; }
  fs::path tree() const { return dir_ / "tree"; }
  fs::path bundle_folder() const { return dir_ / "bundles" / platform_word(); }
  std::string installed(const std::string& rel) { return read_file(root() / rel); }
  core::HttpResponse get(const std::string& path, core::Headers headers) {
    core::HttpRequest req;
    req.url = server_->base_url() + path;
    req.headers = std::move(headers);
    return core::http_request(req);
  }

  korvana::testing::IsolatedConfig iso_;
  TempDir dir_;
  SigningKey key_ = generate_signing_key();
  Json info_;
  http::App app_;
  std::unique_ptr<http::Server> server_;
  int restarts_ = 0;
};

TEST_F(UpdateClientTest, TheServerServesThePlatformsSignedBundle) {
  const std::string os = platform_word();
  EXPECT_EQ(get("/api/sync/client-bundle/info?os=" + os, {}).status, 401);  // no credential
  auto info = get("/api/sync/client-bundle/info?os=" + os, {{"X-Sync-Token", "legacy-secret"}});
  ASSERT_EQ(info.status, 200) << info.body;
  Json body = Json::parse(info.body);
  EXPECT_EQ(body, info_);
  EXPECT_EQ(body["version"], "2.0");
  auto download =
      get("/api/sync/client-bundle/download?os=" + os, {{"X-Sync-Token", "legacy-secret"}});
  ASSERT_EQ(download.status, 200);
  EXPECT_EQ(download.header("X-Bundle-Sha256"), body["sha256"]);
  EXPECT_EQ(download.header("X-Bundle-Signature"), body["signature"]);
  EXPECT_NE(download.header("Content-Disposition").find("kelm-bundle-2.0.tar.gz"),
            std::string::npos);
  EXPECT_TRUE(
      verify_bundle(download.body, body["signature"].get<std::string>(), key_.public_base64));
  for (std::string other : {"plan9", "..%2F..%2Fetc", "Linux"}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(
        get("/api/sync/client-bundle/info?os=" + other, {{"X-Sync-Token", "legacy-secret"}}).status,
        404);
  }
}

TEST_F(UpdateClientTest, UpdateLaysTheBundleOverTheTreeAndRollbackRestoresIt) {
  Json check = check_update();
  EXPECT_EQ(check["ok"], true);
  EXPECT_EQ(check["current_version"], "fresh-install");
  EXPECT_EQ(check["has_update"], true);
  EXPECT_EQ(check["latest_version"], "2.0");

  Json applied = apply_update();
  ASSERT_EQ(applied["ok"], true) << applied.dump();
  EXPECT_EQ(applied["need_manual_restart"], true);
  EXPECT_EQ(applied["msg"], "已更新到 2.0，重启程序后生效。");
  EXPECT_EQ(installed("ai-korvana"), "binary v2");
  EXPECT_EQ(installed("webapp/static/app.js"), "v2");
  EXPECT_EQ(installed("webapp/static/new.js"), "new");
  EXPECT_EQ(installed("webapp/static/local-only.js"), "kept");  // files the bundle lacks stay
  EXPECT_EQ(installed("skills/hr/SKILL.md"), "skill v2");
  EXPECT_EQ(installed("schema_template.db"), "template v2");
  EXPECT_EQ(installed("schema_template.db.id"), "id v2");
  EXPECT_EQ(fs::status(root() / "ai-korvana").permissions() & fs::perms::owner_exec,
            fs::perms::owner_exec);
  EXPECT_FALSE(fs::exists(root() / ".update_staging"));
  EXPECT_EQ(read_file(config::user_data_root() / "client.version"),
            "2.0|" + info_["sha256"].get<std::string>());
  EXPECT_EQ(read_file(config::user_data_root() / ".update_pending"), "2.0");
  EXPECT_EQ(get_current_version()["sha256"], info_["sha256"]);

  // The same digest under a new version text is no update.
  write_file(bundle_folder() / "bundle.json", R"({"version": "2.0-repacked", "built_at": 1})");
  EXPECT_EQ(check_update()["has_update"], false);

  Json back = rollback_update();
  EXPECT_EQ(back, (Json{{"ok", true}, {"msg", "已回滚；请手动重启 webapp"}}));
  EXPECT_EQ(installed("ai-korvana"), "binary v1");
  EXPECT_EQ(installed("webapp/static/app.js"), "v1");
  EXPECT_FALSE(fs::exists(root() / "webapp/static/new.js"));
  EXPECT_EQ(installed("skills/hr/SKILL.md"), "skill v1");
  EXPECT_EQ(installed("schema_template.db"), "template v1");
  EXPECT_EQ(installed("schema_template.db.id"), "id v1");
  EXPECT_EQ(get_current_version()["version"], "2.0");  // the record stays
}

TEST_F(UpdateClientTest, UnsignedForeignOrTamperedBundlesAreRefused) {
  struct Case {
    std::string what;
    std::function<void()> arrange;
    std::string reason;
  };
  const std::string good_sig = read_file(bundle_folder() / "bundle.tar.gz.sig");
  std::vector<Case> cases = {
      {"no public key", [this] { iso_.env().unset("UPDATE_PUBLIC_KEY"); },
       "未配置更新公钥 UPDATE_PUBLIC_KEY，拒绝安装"},
      {"unsigned", [this] { write_file(bundle_folder() / "bundle.tar.gz.sig", ""); },
       "签名校验失败，拒绝安装"},
      {"another key",
       [this] { iso_.env().set("UPDATE_PUBLIC_KEY", generate_signing_key().public_base64); },
       "签名校验失败，拒绝安装"},
      {"tampered",
       [this] {
         std::string bytes = read_file(bundle_folder() / "bundle.tar.gz");
         bytes[bytes.size() / 2] ^= 0x55;
         write_file(bundle_folder() / "bundle.tar.gz", bytes);
       },
       "签名校验失败，拒绝安装"},
      {"plain http elsewhere",
       [this] { iso_.env().set("SYNC_SERVER_URL", "http://updates.example.com"); },
       "更新服务器必须使用 https: http://updates.example.com"},
  };
  const std::string pristine = read_file(bundle_folder() / "bundle.tar.gz");
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    tc.arrange();
    EXPECT_EQ(apply_update(), (Json{{"ok", false}, {"reason", tc.reason}}));
    EXPECT_EQ(installed("ai-korvana"), "binary v1");
    EXPECT_FALSE(fs::exists(root() / ".update_staging"));
    EXPECT_FALSE(fs::exists(config::user_data_root() / "client.version"));
    // Back to the good bundle and settings.
    write_file(bundle_folder() / "bundle.tar.gz", pristine);
    write_file(bundle_folder() / "bundle.tar.gz.sig", good_sig);
    iso_.env().set("UPDATE_PUBLIC_KEY", key_.public_base64);
    iso_.env().set("SYNC_SERVER_URL", server_->base_url());
  }
  for (const auto& e : fs::directory_iterator(fs::temp_directory_path()))
    EXPECT_EQ(e.path().filename().string().rfind("kelm_bundle_", 0), std::string::npos);
}

TEST_F(UpdateClientTest, ABundleWithoutTheProgramOrAFailedBackupChangesNothing) {
  // A signed bundle that lacks `webapp`.
  TempDir partial;
  write_file(partial / "ai-korvana", "binary v3");
  write_file(bundle_folder() / "bundle.tar.gz", pack_tree(partial.path(), "ai-korvana"));
  write_file(bundle_folder() / "bundle.tar.gz.sig",
             sign_bundle(read_file(bundle_folder() / "bundle.tar.gz"), key_.private_pem));
  EXPECT_EQ(apply_update(),
            (Json{{"ok", false}, {"reason", "bundle 结构异常 (缺 ai-korvana 或 webapp)"}}));
  EXPECT_EQ(installed("ai-korvana"), "binary v1");

  // A tree that cannot be copied (a fifo in it) is not overwritten.
  build_bundle(tree(), key_.private_pem, dir_ / "bundles", platform_word(), "2.0");
  ASSERT_EQ(::mkfifo((root() / "webapp/static/pipe").c_str(), 0600), 0);
  Json r = apply_update();
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["reason"].get<std::string>().rfind("备份失败: ", 0), 0u) << r.dump();
  EXPECT_EQ(installed("ai-korvana"), "binary v1");
  EXPECT_EQ(installed("webapp/static/app.js"), "v1");
  EXPECT_EQ(rollback_update(), (Json{{"ok", false}, {"reason", "无备份可回滚"}}));
}

TEST_F(UpdateClientTest, TheUpdateJobInstallsAndRestartsIntoTheNewProgram) {
  EXPECT_EQ(scheduler::run_hot_update_check()["ok"], true);
  EXPECT_EQ(installed("ai-korvana"), "binary v2");
  EXPECT_EQ(restarts_, 1);
  // Nothing new: no install, no restart.
  EXPECT_EQ(scheduler::run_hot_update_check()["has_update"], false);
  EXPECT_EQ(restarts_, 1);
  iso_.env().unset("SYNC_SERVER_URL");
  EXPECT_EQ(scheduler::run_hot_update_check(),
            (Json{{"ok", false}, {"reason", "SYNC_SERVER_URL / AGENT_TOKEN 未配置"}}));
}

}  // namespace
}  // namespace korvana::update
