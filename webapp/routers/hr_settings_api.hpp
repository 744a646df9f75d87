// The HR API's settings routes (remote mode, under /api): the settings of
// the configuration file with connection tests, the site-cookie routes
// (refused on the cloud server) and the binding of the one Feishu bitable
// shared by every company.
//
//   GET  /config/schema            settings page entries
//   GET  /config                   saved values, passwords masked
//   POST /config                   save {updates}
//   POST /config/test              every connection test
//   POST /config/test/{which}      one test: deepseek, imap, smtp, feishu, cookie
//   GET  /config/mailbox           the company's own mailbox, passwords masked
//   POST /config/mailbox           save {updates} of mailbox keys for the company
//   POST /config/mailbox/test/{which}  imap or smtp with the company's values
//   GET  /cookie/status, POST /cookie/open-login, POST /cookie/save   503
//   POST /feishu/auth/start        Feishu user authorisation address
//   GET  /feishu/callback          the browser's return from Feishu (HTML)
//   GET  /feishu/bitable-info      {app_token, table_id, url}
//   POST /feishu/sync-now          full re-push on a background thread
//   POST /feishu/configure-views   views of the candidate table
//   POST /feishu/cleanup-schema    columns of the candidate table
//   POST /feishu/bootstrap         create the bitable
//   GET  /feishu/status            the stored authorisation, without tokens
//   POST /feishu/revoke            forget the authorisation
//   POST /feishu/parse-url         bind a pasted bitable address
//
// The mailbox keys (IMAP_*, SMTP_*) are each company's own: /config reads
// and writes them in the current tenant's settings (passwords as tenant
// secrets) and the mail tests use them, never the process environment.
//
// Every route but the callback and the /config/mailbox routes is for
// "super_admin"; /config/mailbox is for company administrators; the
// callback's check is its one-time OAuth state. The OAuth return address is the configured
// public origin (CLOUD_WEB_ORIGIN) + "/api/feishu/callback".
#pragma once
#include <functional>

#include "src/http/router.hpp"
#include "webapp/setup_checks.hpp"

namespace korvana::webapp {

struct HrSettingsDeps {
  // Where the connection tests go (the real services by default).
  setup_checks::CheckTargets check_targets;
  // Runs a background worker; a detached thread (in the caller's tenant) when empty.
  std::function<void(std::function<void()>)> spawn;
};

void register_hr_settings_routes(http::Router& router, HrSettingsDeps deps = {});

// The OAuth return address.
std::string feishu_redirect_uri();

}  // namespace korvana::webapp
