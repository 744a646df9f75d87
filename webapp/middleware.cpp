#include "webapp/middleware.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <typeinfo>

#include "src/auth/agent_tokens.hpp"
#include "src/auth/authz.hpp"
#include "src/auth/client_address.hpp"
#include "src/auth/security.hpp"
#include "src/auth/web_guard.hpp"
#include "src/context/tenant.hpp"
#include "src/core/cancel.hpp"
#include "src/core/env.hpp"
#include "src/core/log.hpp"
#include "src/core/text.hpp"
#include "src/storage/db.hpp"

namespace korvana::webapp {
namespace {

using http::Request;
using http::Response;

auto middleware_log() { return core::logger("webapp.server"); }

// The dynamic type of `e` as written in source ("std::runtime_error"), or
// the compiler's name when it cannot be demangled.
std::string readable_exception_type(const std::exception& e) {
  const char* mangled = typeid(e).name();
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> plain(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  return status == 0 && plain ? std::string(plain.get()) : std::string(mangled);
}

struct Identity {
  Json user;  // null: anonymous
  std::string tenant = std::string(context::DEFAULT_TENANT_ID);
  bool refused = false;  // a signed access token whose user left its company
  // The bearer value was looked at (an agent token, or decoded as an
  // access token without a failure of the signing key); `claims` are its
  // valid access-token claims, null otherwise.
  bool bearer_decoded = false;
  Json claims;
  // The access token's user account, read with it when asked.
  std::optional<auth::UserAndCompany> account;
};

// The account routes answer with the signed-in user's account: under
// them the one read of the user takes the account too.
bool answers_with_account(const Request& req) {
  return std::string_view(req.path()).starts_with("/api/auth/");
}

Identity from_bearer(std::string_view token, auth::CredentialResolver& credentials,
                     bool with_account) {
  Identity id;
  auth::BearerResolution r;
  try {
    credentials.resolve(token, r, with_account);
  } catch (const std::exception&) {
    middleware_log()->warn("[tenant_mw] JWT 解析失败，按匿名处理(不视为合法租户)");
    // Decoded but its user could not be read: the claims still stand for
    // routes that read the user themselves. A signing-key failure leaves
    // the token undecoded, so such a route meets the failure itself.
    id.bearer_decoded = r.decoded;
    id.claims = std::move(r.claims);
    return id;
  }
  id.bearer_decoded = r.decoded;
  id.claims = std::move(r.claims);
  id.account = std::move(r.account);
  if (r.verdict == auth::BearerVerdict::kLeftCompany && id.claims.is_object()) {
    // The signature proves who issued the token, not that its company is
    // still the user's: a token naming another company is refused.
    middleware_log()->warn("[tenant_mw] token 的 cid 与用户所属公司不符 user={}",
                           auth::access_token_subject(id.claims).value_or(0));
    id.refused = true;
    return id;
  }
  if (r.verdict != auth::BearerVerdict::kIdentity) return id;
  const auth::BearerIdentity& who = *r.identity;
  if (who.agent_token) {
    id.user = Json{{"agent_token_id", who.token_row["id"]},
                   {"company_id", who.company_id},
                   {"user_id", who.user_id}};
  } else {
    id.user = Json{{"user_id", who.user_id},
                   {"role", who.role},
                   {"email", id.claims.value("email", Json())},
                   {"company_id", who.company_id}};
  }
  id.tenant = who.company_id;
  return id;
}

// True when a Content-Type value names an HTML document ("text/html",
// any case, parameters aside).
bool is_html_media_type(std::string_view content_type) {
  const size_t semicolon = content_type.find(';');
  if (semicolon != std::string_view::npos) content_type = content_type.substr(0, semicolon);
  return core::lower(std::string(core::trim(content_type))) == "text/html";
}

// True when a policy already names who may frame the document.
bool names_frame_ancestors(std::string_view policy) {
  for (const auto& directive : core::split(policy, ";")) {
    const std::string d = core::lower(std::string(core::trim(directive)));
    if (d == "frame-ancestors" || d.rfind("frame-ancestors ", 0) == 0) return true;
  }
  return false;
}

}  // namespace

bool is_loopback_address(std::string_view a) { return auth::is_loopback_address(a); }

IdentitySource default_identity_source() { return auth::default_credential_source(); }

http::Middleware tenant_middleware(bool remote, IdentitySource source) {
  auto credentials = std::make_shared<auth::CredentialResolver>(std::move(source));
  return [remote, credentials](Request& req, const http::Next& next) -> Response {
    Identity id;
    const std::string authorization = req.header("authorization");
    constexpr std::string_view kBearer = "Bearer ";
    // A signed-in read of the account routes reads the identity and then
    // what it answers (the agent-token list) in one snapshot: the file's
    // read locks are taken once per request, and the answer is of the
    // same moment as the identity it was judged by. It ends with the
    // request, so the next request sees every commit made meanwhile.
    std::optional<storage::ReadSnapshot> snapshot;
    if (authorization.compare(0, kBearer.size(), kBearer) == 0) {
      const bool with_account = answers_with_account(req);
      if (with_account && req.method() == "GET") snapshot.emplace(storage::db());
      id = from_bearer(core::trim(std::string_view(authorization).substr(kBearer.size())),
                       *credentials, with_account);
      if (id.refused) return Response::detail(401, "未登录或 token 无效");
    } else if (!remote) {
      std::string wanted = req.header("x-tenant-id");
      if (!wanted.empty() && context::is_valid_tenant_id(wanted) &&
          auth::is_direct_loopback_request(req)) {
        id.tenant = wanted;
      }
    }
    http::RequestContext& ctx = req.context();
    ctx.current_user = std::move(id.user);
    ctx.current_company_id = id.tenant;
    ctx.tenant = id.tenant;
    ctx.bearer_decoded = id.bearer_decoded;
    ctx.access_claims = std::move(id.claims);
    if (id.account) {
      ctx.account_read = true;
      if (id.account->user) ctx.account_user = std::move(*id.account->user);
      if (id.account->company) ctx.account_company = std::move(*id.account->company);
      ctx.account_retired_at = std::move(id.account->retired_at);
    }
    auth::shadow_check(req);
    context::TenantScope scope(id.tenant);
    return next(req);
  };
}

http::Middleware exception_logger() {
  return [](Request& req, const http::Next& next) -> Response {
    try {
      return next(req);
    } catch (const http::HttpException&) {
      throw;
    } catch (const core::Cancelled& e) {
      core::print_line("\n[ERROR] " + req.method() + " " + req.path() + "\n" +
                       "korvana::core::Cancelled: " + e.what());
      throw;
    } catch (const std::exception& e) {
      core::print_line("\n[ERROR] " + req.method() + " " + req.path() + "\n" +
                       readable_exception_type(e) + ": " + e.what());
      throw;
    } catch (...) {
      core::print_line("\n[ERROR] " + req.method() + " " + req.path() + "\nunknown exception");
      throw;
    }
  };
}

http::Middleware security_headers() {
  return [](Request& req, const http::Next& next) -> Response {
    const bool api = req.path().rfind("/api/", 0) == 0;
    Response r = [&] {
      try {
        return next(req);
      } catch (const http::HttpException& e) {
        return http::to_response(e);
      }
    }();
    if (!r.has_header("X-Content-Type-Options")) r.set_header("X-Content-Type-Options", "nosniff");
    if (!r.has_header("Referrer-Policy")) r.set_header("Referrer-Policy", "same-origin");
    if (api && !r.has_header("Cache-Control")) r.set_header("Cache-Control", "no-store");
    // No page of this program is meant to sit in another's frame.
    if (is_html_media_type(r.header("Content-Type"))) {
      r.set_header("X-Frame-Options", "DENY");
      const std::string policy = r.header("Content-Security-Policy");
      if (policy.empty()) {
        r.set_header("Content-Security-Policy", "frame-ancestors 'none'");
      } else if (!names_frame_ancestors(policy)) {
        r.set_header("Content-Security-Policy", policy + "; frame-ancestors 'none'");
      }
    }
    return r;
  };
}

bool is_loopback_web_origin(std::string_view origin) {
  constexpr std::string_view scheme = "http://";
  if (origin.substr(0, scheme.size()) != scheme) return false;
  std::string_view rest = origin.substr(scheme.size());
  std::string_view host;
  for (std::string_view h : {"localhost", "127.0.0.1", "[::1]"}) {
    if (rest.substr(0, h.size()) == h) {
      host = h;
      break;
    }
  }
  if (host.empty()) return false;
  rest.remove_prefix(host.size());
  if (rest.empty()) return true;
  if (rest.front() != ':' || rest.size() < 2 || rest.size() > 6) return false;
  rest.remove_prefix(1);
  if (rest.front() == '0') return false;
  int port = 0;
  for (char ch : rest) {
    if (ch < '0' || ch > '9') return false;
    port = port * 10 + (ch - '0');
  }
  return port >= 1 && port <= 65535;
}

http::CorsOptions shell_cors_options() {
  http::CorsOptions o;
  for (int port : {8765, 8766, 8767}) {
    for (const char* host : {"127.0.0.1", "localhost"}) {
      o.allow_origins.push_back(std::string("http://") + host + ":" + std::to_string(port));
    }
  }
  o.allow_origins.push_back(env::get_nonempty("CLOUD_WEB_ORIGIN", kDefaultCloudWebOrigin));
  o.allow_credentials = true;
  // A client's setup page, whatever port its web shell listens on, looks
  // at and consumes an install code here: the code is the credential, so
  // these routes take this computer's own pages (never with cookies).
  o.allow_for_path = [](std::string_view path, std::string_view origin) {
    return path.substr(0, kInstallRoutesPrefix.size()) == kInstallRoutesPrefix &&
           is_loopback_web_origin(origin);
  };
  return o;
}

std::vector<std::pair<std::string, http::Middleware>> shell_middleware(bool remote,
                                                                       IdentitySource source) {
  return {{"tenant", tenant_middleware(remote, std::move(source))},
          {"exception_logger", exception_logger()},
          {"cors", http::cors(shell_cors_options())}};
}

}  // namespace korvana::webapp
