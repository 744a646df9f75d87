// A message the agent's boss.send_message queued on the server, claimed
// and run by this client's executor on the chat-page fixture in headless
// chromium: the real queue rows and claim, the executor's candidate path,
// the greeting handler and the site's send gate on the page.
#include <gtest/gtest.h>

#include "src/agent/orchestrator.hpp"
#include "src/agent/registry.hpp"
#include "src/browser/chat/chat_page.hpp"
#include "src/browser/cookies/cookie_owner.hpp"
#include "src/config/config.hpp"
#include "src/context/tenant.hpp"
#include "src/domains/hr/agent_tools/site_tools.hpp"
#include "src/domains/hr/agent_tools/tool_context.hpp"
#include "src/domains/hr/services/action_queue.hpp"
#include "src/domains/hr/tables/core_tables.hpp"
#include "src/scheduler/action_executor.hpp"
#include "src/scheduler/action_poller.hpp"
#include "src/site_pipeline/candidate_handlers.hpp"
#include "src/storage/platform_tables.hpp"
#include "src/storage/table.hpp"
#include "src/link/rpa_pause.hpp"
#include "tests/browser/browser_fixture.hpp"
#include "tests/browser/chat_fixture.hpp"
#include "tests/domains/domains_fixture.hpp"
#include "tests/scheduler/page_site.hpp"
#include "tests/site_pipeline/chat_page_agent.hpp"
#include "tests/support/wait.hpp"

namespace korvana::site_pipeline {
namespace {

namespace hr = domains::hr;

core::Deadline tool_exec_limit() { return core::Deadline::after(std::chrono::seconds(15)); }

class SiteToolExecutorTest : public testing::HrDbTest {
 protected:
  void SetUp() override {
    HrDbTest::SetUp();
    storage::init_db();
    storage::db().transaction([](storage::Connection& c) { storage::create_all(c); });
    iso_->env().set("BOSS_WEB_ORIGIN", site_.base_url());
    iso_->env().set("DRY_RUN", "false");
    // The send gate opens the candidate on the configured Chrome, as on a
    // real client: here that is the shared headless chromium.
    iso_->env().set("CHROME_CDP_URL", testing::Chromium::shared().endpoint());
    config::reload_for_tests();
    link::resume();
    for (const auto& make : hr::agent_tools::site_tool_factories()) tools_.register_tool(make());
    // The HR user who asks the agent; a company admin sees every candidate.
    storage::insert(storage::users_table(), {{"id", 12},
                                             {"company_id", "acme"},
                                             {"password_hash", "x"},
                                             {"role", "company_admin"}});
    scheduler::ExecutorHooks hooks;
    hooks.with_site = [this](std::optional<int64_t>, const std::string&, const core::CancelToken&,
                             const std::function<void(scheduler::ExecutorSite&)>& fn) {
      testing::PageSite s(*page_);
      fn(s);
    };
    // The greeting handler with the page's real send gate; the writes go
    // through the chat driver straight (the fixture has no site login to
    // establish an owner on).
    hooks.candidate_handler = [this](scheduler::ExecutorSite& site, browser::BrowserAgent&,
                                     const std::string& type, const std::string& data_id,
                                     const Json& payload, int64_t, const std::string& name,
                                     const core::CancelToken& cancel) {
      // This driver stands in for the executor's agent: it opens the chat
      // the executor opened, so its sends check against that candidate.
      agent_->open_candidate(data_id, name);
      return run_candidate_handler(page_handler_services(site.page(), cancel), *agent_, type,
                                   data_id, payload, name);
    };
    scheduler::set_executor_hooks(hooks);
  }
  void TearDown() override {
    scheduler::reset_executor_hooks_for_tests();
    agent_.reset();
    chat_.reset();
    if (page_) page_->close(tool_exec_limit());
    config::reload_for_tests();
    HrDbTest::TearDown();
  }
  void open_chat(const Json& conversation) {
    Json rows = Json::array({{{"id", "1001"},
                              {"name", "张三"},
                              {"job", "客服"},
                              {"msg", "你好"},
                              {"detail", "张三 28岁 本科"},
                              {"conversation", conversation}}});
    site_.on("GET", "/web/chat/index",
             testing::FakeAnswer::text(testing::chat_page_fixture({{"rows", rows}}), 200,
                                       "text/html; charset=utf-8"));
    page_.emplace(testing::shared_browser().new_page("about:blank", tool_exec_limit()));
    page_->set_default_timeout(testing::kPageGuard);
    page_->go_to(site_.base_url() + "/web/chat/index", tool_exec_limit());
    browser::chat::ChatPageOptions o;
    o.cdp_url = testing::Chromium::shared().endpoint();
    o.pacer = &pacer_;
    o.keywords = {[](const std::string&) -> std::vector<std::string> { return {"您好"}; }};
    chat_.emplace(*page_, o);
    agent_.emplace(*chat_);
  }

  testing::FakeHttpServer site_;
  std::optional<browser::cdp::Page> page_;
  browser::Pacer pacer_{7, [](std::chrono::milliseconds, const core::CancelToken&) {}};
  std::optional<browser::chat::ChatPage> chat_;
  std::optional<test::ChatPageAgent> agent_;
  agent::Registry tools_;
};

TEST_F(SiteToolExecutorTest, QueuedMessageIsClaimedAndSentThroughTheSendGate) {
  struct Case {
    const char* label;
    Json conversation;  // what the site shows before the action runs
    bool sent;
    const char* reason;  // the gate's reason when it stops the send
  };
  const std::vector<Case> cases = {
      {"the candidate wrote last",
       Json::array({{{"role", "candidate"}, {"text", "这个岗位还招人吗"}}}), true, nullptr},
      // Our message already answers the candidate's latest one on the site,
      // though the server's conversation did not know it yet.
      {"ours is the latest on the site",
       Json::array({{{"role", "candidate"}, {"text", "你好"}},
                    {{"role", "self"}, {"text", "您好，岗位还在招"}}}),
       false, "already_replied_to_latest_msg"},
  };
  context::TenantScope tenant("acme");
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ++n;
    storage::remove(hr::candidates_table(), storage::Where().eq("data_id", "1001"));
    // The server's conversation starts empty: the previous case's sent
    // message would otherwise stop this one's greeting on the server.
    storage::remove(hr::candidate_messages_table(), storage::Where().eq("data_id", "1001"));
    storage::insert(hr::candidates_table(),
                    {{"tenant_id", "acme"}, {"data_id", "1001"}, {"name", "张三"}});
    open_chat(c.conversation);

    // The agent's call on the server: one pending "send_greeting".
    agent::ToolContext ctx;
    ctx.agent_run_id = "exec" + std::to_string(n);
    ctx.tenant_id = "acme";
    ctx.owner_user_id = 12;
    ctx.extras = Json{{"boss_account_owner_user_id", 2}};
    const std::string text = "您好，方便聊聊这个岗位吗？";
    agent::RunToolsOptions o;
    o.registry = &tools_;
    agent::PermissionPolicy policy;
    policy.always_allow_destructive = true;
    o.policy = policy;
    const hr::agent_tools::RunReadScope reads("acme", *ctx.agent_run_id);
    agent::ToolResult queued = agent::run_tools(
        {agent::ToolUse{"call_1", "boss.send_message", {{"data_id", "1001"}, {"text", text}}}}, ctx,
        o)[0];
    ASSERT_TRUE(queued.success) << queued.to_llm_message();
    const int64_t id = queued.output["action_id"].get<int64_t>();

    // The client: pending list, claim, execution, report.
    const hr::services::QueueCaller caller{"acme", std::nullopt, nullptr, std::nullopt};
    Json pending = hr::services::pending_actions(caller, 10);
    ASSERT_EQ(pending["items"].size(), 1u);
    EXPECT_EQ(pending["items"][0]["id"], id);
    Json claim = hr::services::claim_action(caller, id);
    ASSERT_EQ(claim["action_type"], "send_greeting");
    Json result = scheduler::execute_action(json_str(claim, "action_type"),
                                            json_str(claim, "data_id"), claim["payload"],
                                            core::CancelToken::none());
    ASSERT_EQ(result["success"], true) << result.dump();
    hr::services::report_result(caller, id,
                                scheduler::action_result_report("send_greeting", result));

    const Json log = page_->evaluate("() => window.log", Json::array(), tool_exec_limit());
    const Json conv = page_->evaluate("() => S.conversation", Json::array(), tool_exec_limit());
    if (c.sent) {
      EXPECT_EQ(log["sendClicks"], 1);
      EXPECT_EQ(conv.back()["role"], "self");
      EXPECT_EQ(conv.back()["text"], text);
      EXPECT_EQ(result["details"]["sent_text"], text);
    } else {
      EXPECT_EQ(log["sendClicks"], 0);
      EXPECT_EQ(conv.size(), c.conversation.size());
      EXPECT_EQ(result["details"]["skipped_preflight"], true);
      EXPECT_EQ(result["details"]["skip_decision"], "skip_already_done");
      EXPECT_EQ(result["details"]["skip_reason"], c.reason);
    }
    auto row = storage::select_one(hr::pending_action_table(), storage::Where().eq("id", id));
    EXPECT_EQ((*row)["status"], "done");
    agent_.reset();
    chat_.reset();
    page_->close(tool_exec_limit());
    page_.reset();
    storage::remove(hr::pending_action_table(), storage::Where().eq("id", id));
  }
}

}  // namespace
}  // namespace korvana::site_pipeline
