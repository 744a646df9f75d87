#include "webapp/deploy_guard.hpp"

#include "src/config/config.hpp"
#include "src/core/env.hpp"
#include "src/http/http.hpp"
#include "webapp/middleware.hpp"

namespace korvana::webapp {

bool is_remote_deployment() { return config::is_remote(); }

std::string local_deployment_text() {
  std::string host = env::get_nonempty("SERVER_PUBLIC_HOST");
  if (host.empty()) {
    host = env::get_nonempty("CLOUD_WEB_ORIGIN", kDefaultCloudWebOrigin);
    if (auto at = host.find("://"); at != std::string::npos) host = host.substr(at + 3);
    if (auto slash = host.find('/'); slash != std::string::npos) host.resize(slash);
  }
  const std::string local = env::get_nonempty("LOCAL_WEB_ADDRESS", "http://127.0.0.1:8765");
  return "此操作需要本机 BOSS 浏览器。当前是远程部署（" + host + "）。请在本机 webapp（" + local +
         "）上完成。";
}

void require_local_deployment() {
  if (is_remote_deployment()) throw http::HttpException(503, local_deployment_text());
}

}  // namespace korvana::webapp
