// Refusal of browser-bound operations on the cloud server, where no site
// browser runs. The detail names the server's public host (SERVER_PUBLIC_HOST,
// default the host of CLOUD_WEB_ORIGIN) and the local web shell's address
// (LOCAL_WEB_ADDRESS, default "http://127.0.0.1:8765").
//
//   require_local_deployment();   // 503 with local_deployment_text() when remote
#pragma once
#include <string>

namespace korvana::webapp {

bool is_remote_deployment();
// "此操作需要本机 BOSS 浏览器。当前是远程部署（<host>）。请在本机 webapp（<address>）上完成。"
std::string local_deployment_text();
// Throws HttpException 503 with that text in remote mode; nothing locally.
void require_local_deployment();

}  // namespace korvana::webapp
