#include "webapp/middleware.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <typeinfo>

#include "src/auth/agent_tokens.hpp"
#include "src/auth/authz.hpp"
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

// Users' states, each kept for at most the cache time and only while no
// write of this program changed a user since it was read.
class UserCache {
 public:
  UserCache(std::function<std::optional<UserState>(int64_t)> read, std::chrono::seconds ttl)
      : read_(std::move(read)), ttl_(ttl) {}

  // Nothing for a missing user; throws when the read fails.
  std::optional<UserState> get(int64_t user_id) {
    if (!read_) return std::nullopt;
    const core::Timestamp now = core::now_utc();
    // Taken before the read: a write landing during the read leaves the
    // entry stale for the next request.
    const uint64_t generation = auth::user_state_generation();
    {
      std::lock_guard g(mu_);
      auto it = entries_.find(user_id);
      if (it != entries_.end() && it->second.generation == generation &&
          now - it->second.read_at < ttl_)
        return it->second.state;
    }
    std::optional<UserState> state = read_(user_id);
    std::lock_guard g(mu_);
    entries_[user_id] = Entry{state, now, generation};
    return state;
  }

 private:
  struct Entry {
    std::optional<UserState> state;
    core::Timestamp read_at;
    uint64_t generation = 0;
  };
  std::function<std::optional<UserState>(int64_t)> read_;
  std::chrono::seconds ttl_;
  std::mutex mu_;
  std::map<int64_t, Entry> entries_;
};

int64_t as_user_id(const Json& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_string()) return core::parse_int(v.get<std::string>()).value_or(0);
  return 0;
}

bool active(UserCache& users, int64_t user_id, UserState* state) {
  std::optional<UserState> s = users.get(user_id);
  if (!s || s->status != "active") return false;
  if (state) *state = *s;
  return true;
}

struct Identity {
  Json user;  // null: anonymous
  std::string tenant = std::string(context::DEFAULT_TENANT_ID);
  bool refused = false;  // a signed token that names another company
  // The bearer value was looked at (an agent token, or decoded as an
  // access token without a failure of the signing key); `claims` are its
  // valid access-token claims, null otherwise.
  bool bearer_decoded = false;
  Json claims;
};

Identity from_bearer(const std::string& token, const IdentitySource& src, UserCache& users) {
  Identity id;
  if (src.is_agent_token && src.is_agent_token(token)) {
    id.bearer_decoded = true;  // an agent token is never an access token
    try {
      if (!src.find_agent_token) return id;
      std::optional<Json> row = src.find_agent_token(token);
      if (!row || !(*row)["revoked_at"].is_null()) return id;
      const Json& user_id = (*row)["user_id"];
      if (!active(users, as_user_id(user_id), nullptr)) return id;
      std::string company = json_str(*row, "company_id");
      if (company.empty()) return id;
      id.user =
          Json{{"agent_token_id", (*row)["id"]}, {"company_id", company}, {"user_id", user_id}};
      id.tenant = company;
    } catch (...) {
      // A failed lookup leaves the request anonymous.
      Identity anonymous;
      anonymous.bearer_decoded = true;
      return anonymous;
    }
    return id;
  }
  try {
    if (!src.decode_access_token) return id;
    std::optional<Json> claims = src.decode_access_token(token);
    id.bearer_decoded = true;
    if (!claims || !claims->is_object()) return id;
    id.claims = *claims;
    std::string cid = json_str(*claims, "cid");
    if (cid.empty()) return id;
    int64_t user_id = as_user_id(claims->value("sub", Json()));
    UserState state;
    if (!active(users, user_id, &state)) return id;
    // The signature proves who issued the token, not that its company is
    // still the user's: a token naming another company is refused.
    if (state.company_id != cid) {
      middleware_log()->warn("[tenant_mw] token 的 cid 与用户所属公司不符 user={}", user_id);
      id.refused = true;
      return id;
    }
    id.user = Json{{"user_id", user_id},
                   {"role", state.role},
                   {"email", claims->value("email", Json())},
                   {"company_id", cid}};
    id.tenant = cid;
  } catch (const std::exception&) {
    middleware_log()->warn("[tenant_mw] JWT 解析失败，按匿名处理(不视为合法租户)");
    Identity anonymous;
    // Decoded but its user could not be read: the claims still stand for
    // routes that read the user themselves. A signing-key failure leaves
    // the token undecoded, so such a route meets the failure itself.
    anonymous.bearer_decoded = id.bearer_decoded;
    anonymous.claims = std::move(id.claims);
    return anonymous;
  }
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

bool forwarded(const Request& req) {
  return req.has_header("x-forwarded-for") || req.has_header("forwarded") ||
         req.has_header("cf-connecting-ip");
}

}  // namespace

bool is_loopback_address(std::string_view a) {
  if (a.substr(0, 7) == "::ffff:") a.remove_prefix(7);
  return a == "::1" || a.substr(0, 4) == "127.";
}

IdentitySource default_identity_source() {
  IdentitySource s;
  s.is_agent_token = [](std::string_view t) { return auth::is_agent_token(t); };
  s.find_agent_token = [](std::string_view t) { return auth::find_active_agent_token(t); };
  s.decode_access_token = [](std::string_view t) { return auth::decode_access_token(t); };
  s.read_user = [](int64_t user_id) -> std::optional<UserState> {
    auto row = storage::db().read([&](storage::Connection& c) {
      return c.query_one("SELECT status, role, company_id FROM users WHERE id = ?", {user_id});
    });
    if (!row) return std::nullopt;
    auto text = [&](const char* k) {
      const Json& v = (*row)[k];
      return v.is_string() ? v.get<std::string>() : std::string();
    };
    return UserState{text("status"), text("role"), text("company_id")};
  };
  return s;
}

http::Middleware tenant_middleware(bool remote, IdentitySource source) {
  auto users = std::make_shared<UserCache>(source.read_user, source.user_cache_ttl);
  auto src = std::make_shared<IdentitySource>(std::move(source));
  return [remote, users, src](Request& req, const http::Next& next) -> Response {
    Identity id;
    const std::string authorization = req.header("authorization");
    constexpr std::string_view kBearer = "Bearer ";
    if (authorization.compare(0, kBearer.size(), kBearer) == 0) {
      id = from_bearer(std::string(core::trim(authorization.substr(kBearer.size()))), *src, *users);
      if (id.refused) return Response::detail(401, "未登录或 token 无效");
    } else if (!remote) {
      std::string wanted = req.header("x-tenant-id");
      if (!wanted.empty() && context::is_valid_tenant_id(wanted) &&
          is_loopback_address(req.remote_address()) && !forwarded(req)) {
        id.tenant = wanted;
      }
    }
    http::RequestContext& ctx = req.context();
    ctx.current_user = std::move(id.user);
    ctx.current_company_id = id.tenant;
    ctx.tenant = id.tenant;
    ctx.bearer_decoded = id.bearer_decoded;
    ctx.access_claims = std::move(id.claims);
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
