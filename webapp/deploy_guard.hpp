// The guard of operations that need the recruiter's own browser: on the
// cloud server (remote mode) they are refused with 503 and a detail that
// names the cloud host and the local web shell's address; in local mode
// they pass.
//
//   router.guard(require_local_deployment_guard);
//   void handler(Request&) { require_local_deployment(); ... }
#pragma once
#include <string>

#include "src/http/router.hpp"

namespace korvana::webapp {

// Whether this process runs as the cloud server.
bool is_remote_deployment();

// The 503 detail: "此操作需要本机 BOSS 浏览器。当前是远程部署（<host>）。请在本机
// webapp（<local>）上完成。" The host is CLOUD_PUBLIC_HOST, else the host of
// the cloud web address; the local address is http://127.0.0.1:<WEB_PORT>.
std::string local_deployment_detail();

// Throws HttpException 503 with that detail in remote mode.
void require_local_deployment();
// The same as a route or router guard.
void require_local_deployment_guard(http::Request& req);

}  // namespace korvana::webapp
